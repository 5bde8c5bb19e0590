#pragma once

#include "ImportFormats.h"

#include <QList>
#include <QString>

// What an import would do to a vault, shown before anything changes.
namespace Transfer {

struct Match {
    VaultRecord existing; // the record in the vault
    Entry incoming;
};

struct Plan {
    Format format = Format::Auto;
    QList<Entry> added;      // new to the vault
    QList<Match> matches;    // same title, account and address as a record in the vault
    QList<Entry> repeated;   // the same as an earlier row of the file: skipped
    QList<Problem> problems; // could not be read
};

// Same title, account and address (spaces around them aside): the record is already there.
bool sameRecord(const VaultRecord& a, const VaultRecord& b);

Plan plan(const QList<VaultRecord>& vault, const Parsed& parsed);

// The records the import saves: the added ones with fresh ids, and with `updateMatches`
// the matched ones carrying the file's fields under the vault's ids; every one stamped now.
QList<VaultRecord> changes(const Plan& plan, bool updateMatches);

// The preview in the user's words, one fact a line; at most `maxProblems` problems are listed.
QString previewText(const Plan& plan, int maxProblems = 20);

} // namespace Transfer
