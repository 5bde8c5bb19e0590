#pragma once

// Standard-alphabet Base64 with padding, the codec behind base64Encode and
// base64DecodeStrict, for callers that write into or read from their own buffers.
// The envelope's data is most of a save's text: on CPUs with AVX2 both directions
// run 32 characters at a time, elsewhere a table-driven loop; both give the same
// output and refuse the same input.

#include <QByteArray>
#include <QtGlobal>

namespace base64 {

constexpr qsizetype encodedLength(qsizetype bytes) { return (bytes + 2) / 3 * 4; }

// Writes encodedLength(n) characters of the encoding of [in, in + n) to `out`.
void encode(const uchar* in, qsizetype n, char* out);
void encode(const uchar* in, qsizetype n, char16_t* out);

// Decodes `length` UTF-16 units: padding to a multiple of four, nothing else (no
// blanks, no line breaks, no padding inside), and the unused low bits of the last
// group zero, so that each byte string has exactly one text. False on anything else.
bool decode(const char16_t* text, qsizetype length, QByteArray& out);

} // namespace base64
