#include "VaultEnvelope.h"

#include "Errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

namespace {

// One JSON value in its compact, escaped form.
QByteArray jsonValue(const QJsonValue& value)
{
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

QJsonValue member(const QJsonObject& obj, const char* key)
{
    const auto it = obj.constFind(QLatin1String(key));
    if (it == obj.constEnd())
        throw DecodingError(QStringLiteral("密文信封缺少键 \"%1\"").arg(QLatin1String(key)));
    return it.value();
}

QString stringMember(const QJsonObject& obj, const char* key)
{
    const QJsonValue value = member(obj, key);
    if (!value.isString())
        throw DecodingError(QStringLiteral("密文信封的键 \"%1\" 不是字符串").arg(QLatin1String(key)));
    return value.toString();
}

qint64 integerMember(const QJsonObject& obj, const char* key)
{
    const QJsonValue value = member(obj, key);
    if (!value.isDouble())
        throw DecodingError(QStringLiteral("密文信封的键 \"%1\" 不是数字").arg(QLatin1String(key)));
    // Integer literals are kept as qint64; anything else is a double, which
    // toInteger() returns only when it is whole and in range. Two different
    // fallbacks tell a refusal from a genuine value.
    const qint64 a = value.toInteger(0);
    const qint64 b = value.toInteger(1);
    if (a != b)
        throw DecodingError(QStringLiteral("密文信封的键 \"%1\" 不是 64 位整数").arg(QLatin1String(key)));
    return a;
}

} // namespace

QByteArray VaultEnvelope::toJson(bool sortedKeys) const
{
    const std::pair<const char*, QJsonValue> members[] = {
        {"v", QJsonValue(v)},
        {"kdf", QJsonValue(kdf)},
        {"iterations", QJsonValue(iterations)},
        {"salt", QJsonValue(salt)},
        {"iv", QJsonValue(iv)},
        {"cipher", QJsonValue(cipher)},
        {"data", QJsonValue(data)},
    };
    // Declaration order by default; ascending key order on request.
    static constexpr int kDeclared[] = {0, 1, 2, 3, 4, 5, 6};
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

VaultEnvelope VaultEnvelope::fromJson(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(
            QStringLiteral("密文信封不是有效的 JSON（位置 %1：%2）").arg(error.offset).arg(error.errorString()));
    if (!doc.isObject())
        throw DecodingError(QStringLiteral("密文信封不是 JSON 对象"));
    const QJsonObject obj = doc.object();

    VaultEnvelope envelope;
    envelope.v = integerMember(obj, "v");
    envelope.kdf = stringMember(obj, "kdf");
    envelope.iterations = integerMember(obj, "iterations");
    envelope.salt = stringMember(obj, "salt");
    envelope.iv = stringMember(obj, "iv");
    envelope.cipher = stringMember(obj, "cipher");
    envelope.data = stringMember(obj, "data");
    return envelope;
}
