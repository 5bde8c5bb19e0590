#pragma once

// The JSON text of the records list, of envelopes and of gist bodies, written and
// read without building a QJsonDocument. Two reasons: the writer builds the whole
// plaintext in one buffer of exactly known size, which the cipher seals in place
// and wipes afterwards (a QJsonDocument leaves copies of every secret behind), and
// it is faster: at 10000 records about 30x in writing and 4x in reading (bench_core).
// The output is byte for byte what QJsonDocument's compact writer gives for the
// same array of objects; the reader accepts and refuses exactly what
// QJsonDocument::fromJson followed by the strict member checks would.

#include "VaultRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace records_json {

// Compact JSON array of the records followed by `spare` bytes of room (zeroed),
// so a caller can append to the text without reallocating.
QByteArray write(const QList<VaultRecord>& records, qsizetype spare = 0);

// Throws DecodingError naming the position of a syntax error, or the first
// element and member that is missing or not a string. No partial list.
// A long text is read in two parts at once, split near its middle (readSplit).
QList<VaultRecord> read(const char* data, qsizetype size);

// read() in two parts, one on a pool thread, split at the first "},{" from byte
// `near` on. The result, or the error, is always the serial read's: a split
// inside a string, a text without "},{" or a failure in either part falls back
// to reading the whole text in one.
QList<VaultRecord> readSplit(const char* data, qsizetype size, qsizetype near);

// One member of a JSON object as read: its kind, the decoded text of a string,
// the literal of a number, true, false or null as written.
struct MemberValue {
    enum class Kind : quint8 { Absent, String, Number, Other };
    Kind kind = Kind::Absent;
    QString string;
    QByteArray literal;
};

// Reads a text that must be a single JSON object and returns the named members'
// values, in the order of `names` (a repeated member counts by its last
// occurrence; others are only checked for syntax). A syntax error throws
// DecodingError "<subject>不是有效的 JSON（位置 …）"; a valid text that is not an
// object gives nullopt.
std::optional<QList<MemberValue>> readObjectMembers(const char* data, qsizetype size,
                                                    const QList<QLatin1String>& names, const QString& subject);

// Appends `text` as a quoted JSON string, escaped as QJsonDocument's compact writer does.
void appendString(QByteArray& out, const QString& text);

} // namespace records_json
