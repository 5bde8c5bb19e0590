/*
 * Writing joins the members by hand to control their order and leaves the escaping of values to
 * Qt. Reading lets Qt judge syntax and types, then takes the integers from the raw text of the
 * same document, so no digit is lost to a double. The raw scan does no checking of its own and may
 * only run on text Qt has accepted. Failures in reading are thrown as DecodingError, the first one
 * found ending the read.
 */
#pragma once

// VaultEnvelope's JSON text written and read through QJsonDocument, as the
// reference the hand-written writer and reader are held against.

#include "Errors.h"
#include "VaultEnvelope.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QHash>

#include <optional>

namespace QtJsonEnvelope {

namespace detail {

// One JSON value in its compact, escaped form.
inline QByteArray jsonValue(const QJsonValue& value)
{
    // A QJsonDocument holds an array or object, not a bare value, so the value is wrapped in an
    // array and the two brackets are cut off again.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

inline QJsonValue member(const QJsonObject& obj, const char* key)
{
    const auto it = obj.constFind(QLatin1String(key));
    // Only an absent key counts as missing. A key set to null is returned and then fails the
    // caller's type check.
    if (it == obj.constEnd())
        throw DecodingError(QStringLiteral("密文信封缺少键 \"%1\"").arg(QLatin1String(key)));
    return it.value();
}

inline QString stringMember(const QJsonObject& obj, const char* key)
{
    const QJsonValue value = member(obj, key);
    if (!value.isString())
        throw DecodingError(QStringLiteral("密文信封的键 \"%1\" 不是字符串").arg(QLatin1String(key)));
    return value.toString();
}

// Raw text of the top-level members' values of a document Qt has already
// accepted, by key; a later duplicate replaces an earlier one, as in Qt.
// Needed because Qt turns whole doubles into integers, so its values no longer
// tell "-9223372036854775809" from "-9223372036854775808".
inline QHash<QString, QByteArray> topLevelLiterals(const QByteArray& json)
{
    QHash<QString, QByteArray> literals;
    const qsizetype n = json.size();
    // A UTF-8 byte order mark takes three bytes and is stepped over so that the scan begins at the
    // object.
    qsizetype i = json.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    auto skipBlanks = [&] {
        while (i < n && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r'))
            ++i;
    };
    // Starts on the opening quote and ends just past the closing one. A backslash skips the
    // character after it, so an escaped quote does not end the string.
    auto skipString = [&] {
        for (++i; i < n && json[i] != '"'; ++i)
            if (json[i] == '\\')
                ++i;
        ++i;
    };
    auto skipValue = [&] {
        if (i < n && json[i] == '"') {
            skipString();
        } else if (i < n && (json[i] == '{' || json[i] == '[')) {
            int depth = 0;
            do {
                if (json[i] == '"') {
                    skipString();
                    // This goes to the loop's condition, not to the ++i below; skipString() has
                    // already moved past the string. Brackets inside strings therefore never
                    // change the depth.
                    continue;
                }
                if (json[i] == '{' || json[i] == '[')
                    ++depth;
                else if (json[i] == '}' || json[i] == ']')
                    --depth;
                ++i;
            } while (i < n && depth > 0);
        } else {
            // Numbers, true, false and null have no closing mark, so they run up to the next
            // delimiter.
            while (i < n && !QByteArrayView(",}] \t\r\n").contains(json[i]))
                ++i;
        }
    };

    skipBlanks();
    if (i >= n || json[i] != '{')
        return literals;
    ++i;
    while (true) {
        skipBlanks();
        if (i >= n || json[i] != '"')
            break;
        const qsizetype keyStart = i;
        skipString();
        const QByteArray keyLiteral = json.mid(keyStart, i - keyStart);
        skipBlanks();
        ++i; // ':'
        skipBlanks();
        const qsizetype valueStart = i;
        skipValue();
        const QString key = QJsonDocument::fromJson('[' + keyLiteral + ']').array().at(0).toString();
        literals.insert(key, json.mid(valueStart, i - valueStart));
        skipBlanks();
        if (i >= n || json[i] != ',')
            break;
        ++i;
    }
    return literals;
}

// The exact value of a JSON number literal when it is a whole number that fits
// 64 bits ("600000", "6e5" and "600000.0" alike), worked out on its digits.
inline std::optional<qint64> exactInteger(QByteArrayView literal)
{
    qsizetype i = 0;
    const qsizetype n = literal.size();
    const bool negative = i < n && literal[i] == '-';
    if (negative)
        ++i;
    // Digits from both sides of the point are gathered in one string, and the point's place is
    // kept as a count. "600000.0" gives 6000000 with one fraction digit, and "6e5" gives 6 with
    // exponent 5.
    QByteArray digits;
    for (; i < n && literal[i] >= '0' && literal[i] <= '9'; ++i)
        digits += literal[i];
    qint64 fractionDigits = 0;
    if (i < n && literal[i] == '.') {
        for (++i; i < n && literal[i] >= '0' && literal[i] <= '9'; ++i, ++fractionDigits)
            digits += literal[i];
    }
    qint64 exponent = 0;
    if (i < n && (literal[i] == 'e' || literal[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < n && (literal[i] == '+' || literal[i] == '-'))
            negativeExponent = literal[i++] == '-';
        // The cap keeps a very long exponent from overflowing.
        for (; i < n && literal[i] >= '0' && literal[i] <= '9'; ++i)
            exponent = qMin<qint64>(exponent * 10 + (literal[i] - '0'), 1000000);
        if (negativeExponent)
            exponent = -exponent;
    }
    // Leftover characters or a literal without digits, the empty one included, are refused.
    if (i != n || digits.isEmpty())
        return std::nullopt;

    qsizetype lead = 0;
    while (lead < digits.size() && digits[lead] == '0')
        ++lead;
    // Without leading zeros the digit count reflects the size of the number, which the length
    // checks below rely on. If nothing remains the value is zero, whatever its sign or exponent.
    digits.remove(0, lead);
    if (digits.isEmpty())
        return 0;
    const qint64 shift = exponent - fractionDigits;
    if (shift < 0) {
        // With a nonzero first digit, this means a value between 0 and 1: "0.5" leaves the digit 5
        // and a shift of -1.
        if (-shift >= digits.size())
            return std::nullopt;
        // The digits behind the point must all be zero. "1.5" fails on its 5, while "600000.0"
        // passes and loses one zero.
        for (qsizetype k = digits.size() + shift; k < digits.size(); ++k)
            if (digits[k] != '0')
                return std::nullopt;
        digits.chop(-shift);
    } else if (shift > 0) {
        // Tested before the zeros are appended, so a huge exponent allocates nothing. "9e18" makes
        // 19 digits and goes on; "1e19" would make 20 and is refused.
        if (digits.size() + shift > 19)
            return std::nullopt;
        digits.append(QByteArray(shift, '0'));
    }
    // For strings of equal length, text order is numeric order, so the 19-digit case can be
    // compared without overflow. The negative limit is one larger.
    const QByteArray limit = negative ? "9223372036854775808" : "9223372036854775807";
    if (digits.size() > 19 || (digits.size() == 19 && digits > limit))
        return std::nullopt;
    quint64 magnitude = 0;
    for (char c : digits)
        magnitude = magnitude * 10 + quint64(c - '0');
    // Negating as unsigned keeps the lowest value, -9223372036854775808, free of signed overflow.
    return negative ? qint64(0 - magnitude) : qint64(magnitude);
}

inline qint64 integerMember(const QJsonObject& obj, const QHash<QString, QByteArray>& literals, const char* key)
{
    const QJsonValue value = member(obj, key);
    // The type is checked first, so a string holding digits is reported as not being a number.
    if (!value.isDouble())
        throw DecodingError(QStringLiteral("密文信封的键 \"%1\" 不是数字").arg(QLatin1String(key)));
    const auto exact = exactInteger(literals.value(QLatin1String(key)));
    if (!exact)
        throw DecodingError(QStringLiteral("密文信封的键 \"%1\" 不是 64 位整数").arg(QLatin1String(key)));
    return *exact;
}

} // namespace detail

using namespace detail;

inline QByteArray write(const VaultEnvelope& e, bool sortedKeys)
{
    const std::pair<const char*, QJsonValue> members[] = {
        {"v", QJsonValue(e.v)},
        {"kdf", QJsonValue(e.kdf)},
        {"iterations", QJsonValue(e.iterations)},
        {"salt", QJsonValue(e.salt)},
        {"iv", QJsonValue(e.iv)},
        {"cipher", QJsonValue(e.cipher)},
        {"data", QJsonValue(e.data)},
    };
    // Declaration order by default; ascending key order on request.
    static constexpr int kDeclared[] = {0, 1, 2, 3, 4, 5, 6};
    // Indices into members: cipher, data, iterations, iv, kdf, salt, v. A new member needs an
    // entry in both tables and a higher loop bound.
    static constexpr int kSorted[] = {5, 6, 2, 4, 1, 3, 0};
    const int* order = sortedKeys ? kSorted : kDeclared;

    QByteArray out = "{";
    for (int i = 0; i < 7; ++i) {
        const auto& [key, value] = members[order[i]];
        if (i > 0)
            out += ',';
        out += '"';
        out += key;
        out += "\":";
        out += jsonValue(value);
    }
    out += '}';
    return out;
}

inline VaultEnvelope read(const QByteArray& json)
{
    if (json.trimmed().isEmpty())
        throw DecodingError(QStringLiteral("密文信封为空"));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(
            QStringLiteral("密文信封不是有效的 JSON（位置 %1：%2）").arg(error.offset).arg(error.errorString()));
    if (!doc.isObject())
        throw DecodingError(QStringLiteral("密文信封不是 JSON 对象"));
    const QJsonObject obj = doc.object();

    // Both views keep the last of duplicate keys, so the type check and the digits concern the
    // same value.
    const QHash<QString, QByteArray> literals = topLevelLiterals(json);

    VaultEnvelope envelope;
    // The order of these reads decides which error is reported when several members are bad.
    // Members with other names are ignored.
    envelope.v = integerMember(obj, literals, "v");
    envelope.kdf = stringMember(obj, "kdf");
    envelope.iterations = integerMember(obj, literals, "iterations");
    envelope.salt = stringMember(obj, "salt");
    envelope.iv = stringMember(obj, "iv");
    envelope.cipher = stringMember(obj, "cipher");
    envelope.data = stringMember(obj, "data");
    return envelope;
}

} // namespace QtJsonEnvelope
