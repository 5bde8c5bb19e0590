#pragma once

#include <QString>

// Random passwords for the editor's "生成" and the terminal's `generate` and --generate.
namespace PasswordGenerator {
// Lower case, upper case, digits, then symbols: 81 characters.
extern const QString kAlphabet;
inline constexpr int kLength = 20;

inline constexpr int kMinLength = 8;
inline constexpr int kMaxLength = 128;

// Uniform over kAlphabet with at least one character of each class, from the system's
// secure random source.
QString generate();
// The same with `length` characters (kMinLength to kMaxLength; clamped), and without the
// symbol class when `symbols` is false.
QString generate(int length, bool symbols);
}
