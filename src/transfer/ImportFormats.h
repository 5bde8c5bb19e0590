#pragma once

#include "VaultRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Files other password managers and browsers export, read into records.
namespace Transfer {

enum class Format { Auto, KeePassXcCsv, KeePassXml, BitwardenJson, BitwardenCsv, ChromiumCsv, FirefoxCsv };

// The names `--from` takes: "keepassxc-csv", "keepass-xml", ...; "auto" detects.
QString formatName(Format format);
std::optional<Format> formatFromName(const QString& name);
QStringList formatNames();
// What the user reads: "KeePassXC CSV", "Bitwarden JSON", ...
QString formatTitle(Format format);

// The largest file read: a password export of 50000 records is a few megabytes.
inline constexpr qint64 kMaxImportBytes = 64 * 1024 * 1024;

struct Entry {
    VaultRecord record; // id and updated left empty: given when the import is made
    int line = 0;       // where the entry starts in the file (0: not known)
};

// A row or item that could not become a record, and why.
struct Problem {
    int line = 0;
    QString why;
};

struct Parsed {
    Format format = Format::Auto;
    QList<Entry> entries;
    QList<Problem> problems;
};

// The format of `bytes` from its header or structure; throws ImportError when none fits.
Format detect(const QByteArray& bytes);
// Reads `bytes` as `format` (Auto: detected). Bad UTF-8, a broken quote, XML or JSON that
// does not parse, a header that is not the format's: ImportError with the line, nothing read.
Parsed parse(const QByteArray& bytes, Format format);
// parse() of a file, refused before reading when it is larger than kMaxImportBytes.
Parsed parseFile(const QString& path, Format format);

// The one place a one-time code secret (an otpauth:// address or a bare secret) goes into a record.
void applyTotp(VaultRecord& record, const QString& totp);
// A "name: value" line at the end of the notes, so no field of the source is dropped.
void appendNoteLine(VaultRecord& record, const QString& name, const QString& value);
// The title a record without one gets: the host of its address, else its account.
QString fallbackTitle(const VaultRecord& record);

} // namespace Transfer
