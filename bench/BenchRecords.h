#pragma once

// The vault the benchmarks measure: `n` records of realistic lengths, secrets from
// the panel's generator, dates spread over a year.

#include "PasswordGenerator.h"
#include "VaultRecord.h"

#include <QList>

inline QList<VaultRecord> benchRecords(int n)
{
    QList<VaultRecord> out;
    out.reserve(n);
    static const char* words[] = {"mail", "bank", "forum", "shop", "cloud", "git", "vpn", "wiki"};
    for (int i = 0; i < n; ++i) {
        VaultRecord r;
        r.id = newRecordId();
        r.title = QStringLiteral("%1 account %2").arg(QLatin1String(words[i % 8])).arg(i);
        r.category = QLatin1String(words[(i / 8) % 8]);
        r.username = QStringLiteral("user%1@example.org").arg(i);
        r.secret = PasswordGenerator::generate();
        r.url = QStringLiteral("https://%1.example.org/login").arg(QLatin1String(words[(i / 3) % 8]));
        r.notes = i % 5 ? QString() : QStringLiteral("recovery codes kept offline");
        r.updated = QStringLiteral("2024-%1-%2T10:00:00Z").arg(1 + i % 12, 2, 10, QChar('0')).arg(1 + i % 28, 2, 10, QChar('0'));
        out.append(r);
    }
    return out;
}
