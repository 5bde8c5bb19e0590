#pragma once

// Imported entries as text rows, for table comparisons in the transfer tests.

#include "ImportFormats.h"

#include <QStringList>

// title|category|username|secret|url|notes, and otp=… when the record has a one-time code.
inline QString rowOf(const VaultRecord& r)
{
    QStringList parts {r.title, r.category, r.username, r.secret, r.url, r.notes};
    if (!r.otp.isEmpty())
        parts << QStringLiteral("otp=") + r.otp;
    return parts.join(u'|');
}

// One row per entry, in the order read.
inline QStringList describe(const QList<Transfer::Entry>& entries)
{
    QStringList out;
    for (const Transfer::Entry& e : entries)
        out.append(rowOf(e.record));
    return out;
}
