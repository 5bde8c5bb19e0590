/*
 * Turns an envelope into compact JSON text and back. Writing walks a table of pointers to the
 * members in one of two fixed orders. Reading has RecordsJson gather the values for the names in
 * kNames, then takes them by position, so the order of that list and the indices in fromJson must
 * agree. Integers are judged on their digits, and a member that is missing, of the wrong type or
 * outside 64 bits ends in a DecodingError.
 */
#include "VaultEnvelope.h"

#include "Errors.h"
#include "RecordsJson.h"

#include <optional>

namespace {

// The exact value of a JSON number literal when it is a whole number that fits
// 64 bits ("600000", "6e5" and "600000.0" alike), worked out on its digits.
std::optional<qint64> exactInteger(QByteArrayView literal)
{
    qsizetype i = 0;
    const qsizetype n = literal.size();
    const bool negative = i < n && literal[i] == '-';
    if (negative)
        ++i;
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
        // The cap keeps a long run of exponent digits from overflowing the accumulator.
        for (; i < n && literal[i] >= '0' && literal[i] <= '9'; ++i)
            exponent = qMin<qint64>(exponent * 10 + (literal[i] - '0'), 1000000);
        if (negativeExponent)
            exponent = -exponent;
    }
    // Leftover characters or a literal without digits are refused.
    if (i != n || digits.isEmpty())
        return std::nullopt;

    qsizetype lead = 0;
    while (lead < digits.size() && digits[lead] == '0')
        ++lead;
    // Without leading zeros the digit count measures the magnitude, which the length checks below
    // rely on. A literal of zeros alone is 0 whatever its exponent.
    digits.remove(0, lead);
    if (digits.isEmpty())
        return 0;
    // The value is now digits times ten to the shift: "6e5" is "6" shifted by 5, "600000.0" is
    // "6000000" shifted by -1.
    const qint64 shift = exponent - fractionDigits;
    if (shift < 0) {
        // The first digit is not zero here, so cutting off every digit would leave a fraction:
        // "0.5" is "5" shifted by -1.
        if (-shift >= digits.size())
            return std::nullopt;
        for (qsizetype k = digits.size() + shift; k < digits.size(); ++k)
            if (digits[k] != '0')
                return std::nullopt;
        digits.chop(-shift);
    } else if (shift > 0) {
        // Tested before the zeros are appended, so a huge exponent allocates nothing: "1e19" would
        // need 20 digits.
        if (digits.size() + shift > 19)
            return std::nullopt;
        digits.append(QByteArray(shift, '0'));
    }
    // Between texts of the same length, byte order is numeric order. The negative side reaches one
    // further.
    const QByteArray limit = negative ? "9223372036854775808" : "9223372036854775807";
    if (digits.size() > 19 || (digits.size() == 19 && digits > limit))
        return std::nullopt;
    quint64 magnitude = 0;
    for (char c : digits)
        magnitude = magnitude * 10 + quint64(c - '0');
    // Negating in unsigned arithmetic lets 9223372036854775808 become the smallest qint64 without
    // signed overflow.
    return negative ? qint64(0 - magnitude) : qint64(magnitude);
}

using Kind = RecordsJson::MemberValue::Kind;

// Declaration order: the first member that is missing or of the wrong type is the one reported.
const QList<QLatin1String> kNames = {
    QLatin1String("v"),    QLatin1String("kdf"), QLatin1String("iterations"), QLatin1String("salt"),
    QLatin1String("iv"),   QLatin1String("cipher"), QLatin1String("data"),
};

void requirePresent(const RecordsJson::MemberValue& value, QLatin1String key)
{
    if (value.kind == Kind::Absent)
        throw DecodingError(QStringLiteral("密文信封缺少键 \"%1\"").arg(key));
}

// Moves the text out of the value, which spares a copy of the long data member but means each
// value can be read only once.
QString stringMember(RecordsJson::MemberValue& value, QLatin1String key)
{
    requirePresent(value, key);
    if (value.kind != Kind::String)
        throw DecodingError(QStringLiteral("密文信封的键 \"%1\" 不是字符串").arg(key));
    return std::move(value.string);
}

qint64 integerMember(const RecordsJson::MemberValue& value, QLatin1String key)
{
    requirePresent(value, key);
    if (value.kind != Kind::Number)
        throw DecodingError(QStringLiteral("密文信封的键 \"%1\" 不是数字").arg(key));
    const auto exact = exactInteger(value.literal);
    if (!exact)
        throw DecodingError(QStringLiteral("密文信封的键 \"%1\" 不是 64 位整数").arg(key));
    return *exact;
}

} // namespace

QByteArray VaultEnvelope::toJson(bool sortedKeys) const
{
    // Written by hand: the data member is megabytes long, and a QJsonDocument
    // would copy and convert it several times over.
    enum Kind { Integer, Text };
    // Points into the envelope instead of copying it. The pointer that matches `kind` is set and
    // the other is null; the size estimate below depends on that null.
    struct Member {
        const char* key;
        Kind kind;
        const qint64* integer;
        const QString* text;
    };
    const Member members[] = {
        {"v", Integer, &v, nullptr},
        {"kdf", Text, nullptr, &kdf},
        {"iterations", Integer, &iterations, nullptr},
        {"salt", Text, nullptr, &salt},
        {"iv", Text, nullptr, &iv},
        {"cipher", Text, nullptr, &cipher},
        {"data", Text, nullptr, &data},
    };
    // Declaration order by default; ascending key order on request.
    static constexpr int kDeclared[] = {0, 1, 2, 3, 4, 5, 6};
    // Indices into `members`: 5 is cipher, 6 data, 2 iterations, 4 iv, 1 kdf, 3 salt, 0 v. A new
    // member needs a place in both orders and a higher loop bound below.
    static constexpr int kSorted[] = {5, 6, 2, 4, 1, 3, 0};
    const int* order = sortedKeys ? kSorted : kDeclared;

    QByteArray out;
    // Room for the syntax, the numbers and every value written as ASCII.
    qsizetype room = 128;
    for (const Member& m : members)
        room += m.text ? m.text->size() : 0;
    out.reserve(room);
    out += '{';
    for (int i = 0; i < 7; ++i) {
        const Member& m = members[order[i]];
        if (i > 0)
            out += ',';
        out += '"';
        out += m.key;
        out += "\":";
        if (m.kind == Integer)
            out += QByteArray::number(*m.integer);
        else
            RecordsJson::appendString(out, *m.text);
    }
    out += '}';
    return out;
}

VaultEnvelope VaultEnvelope::fromJson(const QByteArray& json)
{
    // Blank input gets a message of its own instead of a parse error with a position.
    if (json.trimmed().isEmpty())
        throw DecodingError(QStringLiteral("密文信封为空"));
    // Numbers are judged on their literal: a double no longer tells
    // "-9223372036854775809" from "-9223372036854775808".
    std::optional<QList<RecordsJson::MemberValue>> members =
        RecordsJson::readObjectMembers(json.constData(), json.size(), kNames, QStringLiteral("密文信封"));
    if (!members)
        throw DecodingError(QStringLiteral("密文信封不是 JSON 对象"));
    QList<RecordsJson::MemberValue>& m = *members;

    VaultEnvelope envelope;
    envelope.v = integerMember(m[0], kNames[0]);
    envelope.kdf = stringMember(m[1], kNames[1]);
    envelope.iterations = integerMember(m[2], kNames[2]);
    envelope.salt = stringMember(m[3], kNames[3]);
    envelope.iv = stringMember(m[4], kNames[4]);
    envelope.cipher = stringMember(m[5], kNames[5]);
    envelope.data = stringMember(m[6], kNames[6]);
    return envelope;
}
