#pragma once

// Standard-alphabet Base64 with "=" padding, on one line. The decoder refuses
// everything else: blanks, line breaks, padding inside, a length that is not a
// multiple of four, and set bits in the unused low bits of the last group, so
// that each byte string has exactly one text.

#include <QByteArray>
#include <QString>

#include <optional>

QString base64Encode(const QByteArray& bytes);
std::optional<QByteArray> base64DecodeStrict(const QString& text);

// Characters of the encoding of `bytes` bytes.
constexpr qsizetype base64EncodedLength(qsizetype bytes) { return (bytes + 2) / 3 * 4; }

// Appends the encoding of `bytes` to `out`, one byte a character.
void base64Append(QByteArray& out, const QByteArray& bytes);
