#include "GistJson.h"

#include "Errors.h"
#include "RecordsJson.h"
#include "StorageShared.h"
#include "VaultStorage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using StorageShared::parseBody;

namespace {

// A gist answer is read two ways with one decoder: as a QJsonObject, and as the
// light tree of RecordsJson, which does not build a QJsonDocument of a body whose
// file content runs to megabytes.
struct QtJson {
    using Object = QJsonObject;
    using Value = QJsonValue;
    using Array = QJsonArray;
};
struct TreeJson {
    using Object = RecordsJson::Value;
    using Value = RecordsJson::Value;
    using Array = RecordsJson::Value;
};

template <typename F>
void forEachMember(const QJsonObject& obj, F&& f)
{
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it)
        f(it.key(), it.value());
}

template <typename F>
void forEachMember(const RecordsJson::Value& obj, F&& f)
{
    for (const RecordsJson::Value::Member& member : obj.members())
        f(member.name, member.value);
}

template <typename Value>
QString describeJsonType(const Value& v)
{
    if (v.isNull())
        return QStringLiteral("null");
    if (v.isBool())
        return QStringLiteral("布尔值");
    if (v.isDouble())
        return QStringLiteral("数字");
    if (v.isString())
        return QStringLiteral("字符串");
    if (v.isArray())
        return QStringLiteral("数组");
    if (v.isObject())
        return QStringLiteral("对象");
    return QStringLiteral("缺失");
}

// Optional string member: missing or null is absent, any other non-string fails.
template <typename Json>
std::optional<QString> optionalString(const typename Json::Object& obj, const QString& key, const QString& where)
{
    const typename Json::Value& v = obj.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        throw DecodingError(QStringLiteral("Gist 数据格式无效：%1 的 \"%2\" 应为字符串，实际为%3")
                                .arg(where, key, describeJsonType(v)));
    return v.toString();
}

template <typename Json>
GistFile fileFromJson(const typename Json::Value& value, const QString& name)
{
    if (!value.isObject())
        throw DecodingError(QStringLiteral("Gist 数据格式无效：文件 \"%1\" 应为对象，实际为%2")
                                .arg(name, describeJsonType(value)));
    const typename Json::Object& obj = value.toObject();
    GistFile file;
    file.content = optionalString<Json>(obj, QStringLiteral("content"), QStringLiteral("文件 \"%1\"").arg(name));
    // GitHub may send a file's content as Base64 ("encoding": "base64").
    if (file.content && obj.value(QStringLiteral("encoding")).toString() == u"base64") {
        const auto bytes = QByteArray::fromBase64Encoding(file.content->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!bytes)
            throw DecodingError(QStringLiteral("Gist 数据格式无效：文件 \"%1\" 的 Base64 内容无效").arg(name));
        file.content = QString::fromUtf8(*bytes);
    }
    // GitHub's own extras; read leniently since other servers do not send them.
    file.truncated = obj.value(QStringLiteral("truncated")).toBool(false);
    file.rawUrl = obj.value(QStringLiteral("raw_url")).toString();
    return file;
}

template <typename Json>
Gist gistFromJson(const typename Json::Object& obj)
{
    const typename Json::Value& id = obj.value(QStringLiteral("id"));
    if (!id.isString())
        throw DecodingError(QStringLiteral("Gist 数据格式无效：\"id\" 应为字符串，实际为%1").arg(describeJsonType(id)));
    Gist gist;
    gist.id = id.toString();
    gist.description = optionalString<Json>(obj, QStringLiteral("description"), QStringLiteral("Gist"));
    const typename Json::Value& files = obj.value(QStringLiteral("files"));
    if (files.isObject()) {
        QMap<QString, GistFile> map;
        forEachMember(files.toObject(), [&](const QString& name, const typename Json::Value& value) {
            // GitHub's schema lets a file entry be null: there is no file to read. (A
            // repeated name counts by its last entry, as QJsonObject keeps it.)
            if (value.isNull())
                map.remove(name);
            else
                map.insert(name, fileFromJson<Json>(value, name));
        });
        gist.files = std::move(map);
    } else if (!files.isUndefined() && !files.isNull()) {
        throw DecodingError(QStringLiteral("Gist 数据格式无效：\"files\" 应为对象，实际为%1").arg(describeJsonType(files)));
    }
    // Versions are read leniently: servers that send none leave them empty.
    const typename Json::Array& history = obj.value(QStringLiteral("history")).toArray();
    for (const typename Json::Value& entry : history)
        gist.history.append(entry.toObject().value(QStringLiteral("version")).toString());
    gist.historyVersion = gist.history.value(0);
    gist.updatedAt = obj.value(QStringLiteral("updated_at")).toString();
    return gist;
}

template <typename Json>
QList<Gist> gistListFromJson(const typename Json::Array& array)
{
    QList<Gist> gists;
    for (const typename Json::Value& v : array) {
        if (!v.isObject())
            throw DecodingError(QStringLiteral("Gist 列表格式无效：元素应为对象，实际为%1").arg(describeJsonType(v)));
        gists.append(gistFromJson<Json>(v.toObject()));
    }
    return gists;
}


// The tree of a body when it is the wanted kind and decodes; nullopt otherwise.
// Whatever it refuses is read again through QJsonDocument, whose wording and
// positions are the messages users have always seen; that costs only on a bad answer.
template <typename Decode>
auto decodeByTree(const QByteArray& body, RecordsJson::Value::Type kind, Decode&& decode)
    -> std::optional<decltype(decode(std::declval<const RecordsJson::Value&>()))>
{
    try {
        const RecordsJson::Value root = RecordsJson::readValue(body.constData(), body.size(), QString());
        if (root.type() == kind)
            return decode(root);
    } catch (const DecodingError&) {
    }
    return std::nullopt;
}

} // namespace

QList<Gist> VaultStorage::decodeGistList(const QByteArray& body)
{
    if (auto gists = decodeByTree(body, RecordsJson::Value::Type::Array, gistListFromJson<TreeJson>))
        return std::move(*gists);
    const QJsonDocument doc = parseBody(body, QStringLiteral("Gist 列表"));
    if (!doc.isArray())
        throw DecodingError(QStringLiteral("Gist 列表格式无效：应为数组"));
    return gistListFromJson<QtJson>(doc.array());
}

Gist VaultStorage::decodeGist(const QByteArray& body)
{
    if (auto gist = decodeByTree(body, RecordsJson::Value::Type::Object, gistFromJson<TreeJson>))
        return std::move(*gist);
    const QJsonDocument doc = parseBody(body, QStringLiteral("Gist"));
    if (!doc.isObject())
        throw DecodingError(QStringLiteral("Gist 格式无效：应为对象"));
    return Gist::fromJson(doc.object());
}

Gist Gist::fromJson(const QJsonObject& obj)
{
    return gistFromJson<QtJson>(obj);
}

Gist Gist::fromJson(const RecordsJson::Value& obj)
{
    return gistFromJson<TreeJson>(obj);
}

QString Gist::version() const
{
    if (!historyVersion.isEmpty())
        return QStringLiteral("h:") + historyVersion;
    if (!updatedAt.isEmpty())
        return QStringLiteral("u:") + updatedAt;
    return QString();
}

bool Gist::hasVersion(const QString& expected) const
{
    if (expected.isEmpty())
        return false;
    if (expected.startsWith(u"h:"))
        return !historyVersion.isEmpty() && expected.mid(2) == historyVersion;
    if (expected.startsWith(u"u:"))
        return !updatedAt.isEmpty() && expected.mid(2) == updatedAt;
    return false;
}

QString gistLocation(const QString& id, const QString& file, const QString& vault)
{
    return file.isEmpty() || file == VaultStorage::fileName(vault) ? id : id + u'/' + file;
}

QString gistIdOf(const QString& location)
{
    return location.section(u'/', 0, 0);
}

QString gistFileOf(const QString& location, const QString& vault)
{
    const qsizetype slash = location.indexOf(u'/');
    return slash < 0 ? VaultStorage::fileName(vault) : location.mid(slash + 1);
}
