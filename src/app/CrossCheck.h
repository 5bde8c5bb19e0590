#pragma once

#include <QString>

// --make-envelope and --open-envelope: envelopes for another implementation to
// check, and envelopes it made opened here.
void makeEnvelope();
void openEnvelope(const QString& path);
