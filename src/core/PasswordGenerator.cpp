/*
 * Draws random passwords through SecureRandom: one character from each wanted class first, then
 * the rest from the joined pool, then a shuffle so that position does not reveal the class picks.
 * The version without arguments hands fixed settings to the other.
 */
#include "PasswordGenerator.h"

#include "SecureRandom.h"

#include <QList>
#include <algorithm>
#include <utility>

namespace {

const QString kLower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
const QString kUpper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
const QString kDigits = QStringLiteral("0123456789");
const QString kSymbols = QStringLiteral("!@#$%^&*()-_=+[]{}?");

QChar pick(const QString& from)
{
    return from.at(static_cast<qsizetype>(SecureRandom::uniformBelow(static_cast<quint64>(from.size()))));
}

} // namespace

// Must stay below the four class strings: globals in one file are initialized in order.
const QString PasswordGenerator::kAlphabet = kLower + kUpper + kDigits + kSymbols;

QString PasswordGenerator::generate()
{
    return generate(kLength, true);
}

QString PasswordGenerator::generate(int length, bool symbols)
{
    // At least 8 characters leave room for the four class picks; a request for 3 gives 8.
    length = std::clamp(length, kMinLength, kMaxLength);
    static const QString withoutSymbols = kLower + kUpper + kDigits;
    const QString& pool = symbols ? kAlphabet : withoutSymbols;
    QList<QChar> chars;
    chars.reserve(length);
    for (const QString* cls : {&kLower, &kUpper, &kDigits, &kSymbols}) {
        if (cls != &kSymbols || symbols)
            chars.append(pick(*cls));
    }
    while (chars.size() < length)
        chars.append(pick(pool));
    // The class picks sit in front until shuffled.
    for (qsizetype i = chars.size() - 1; i > 0; --i)
        std::swap(chars[i], chars[static_cast<qsizetype>(SecureRandom::uniformBelow(static_cast<quint64>(i) + 1))]);
    return QString(chars.constData(), chars.size());
}
