/*
 * Turns the storage settings into JSON and back, and judges whether the chosen provider is usable
 * and whether its address would send tokens unencrypted. Reading is strict: the first member that
 * is absent or of the wrong type raises DecodingError, so no half-filled settings are returned.
 * Writing and reading must name the same members, since whatever toJson leaves out makes fromJson
 * refuse the result. The two checks look only at the section of the selected provider.
 */
#include "StorageConfig.h"

#include <QRegularExpression>
#include <QUrl>

#include "Errors.h"

#include <QJsonValue>

namespace {

// An absent member reads as an undefined value and fails the same test as null or a number. An
// empty string passes; whether it is acceptable is left to isConfigured. `where` only names the
// section in the message.
QString requireString(const QJsonObject& obj, const QString& key, const QString& where)
{
    const QJsonValue v = obj.value(key);
    if (!v.isString())
        throw DecodingError(QStringLiteral("配置格式无效：%1 缺少字符串成员 \"%2\"").arg(where, key));
    return v.toString();
}

bool requireBool(const QJsonObject& obj, const QString& key, const QString& where)
{
    const QJsonValue v = obj.value(key);
    if (!v.isBool())
        throw DecodingError(QStringLiteral("配置格式无效：%1 缺少布尔成员 \"%2\"").arg(where, key));
    return v.toBool();
}

QJsonObject requireObject(const QJsonObject& obj, const QString& key)
{
    const QJsonValue v = obj.value(key);
    if (!v.isObject())
        throw DecodingError(QStringLiteral("配置格式无效：缺少对象成员 \"%1\"").arg(key));
    return v.toObject();
}

template <typename T>
QJsonObject apiJson(const T& c)
{
    return QJsonObject {{QStringLiteral("api"), c.api}, {QStringLiteral("token"), c.token}};
}

// T needs string members `api` and `token`, which lets one template serve the three token-based
// providers.
template <typename T>
T apiFromJson(const QJsonObject& parent, const QString& key)
{
    const QJsonObject o = requireObject(parent, key);
    T c;
    c.api = requireString(o, QStringLiteral("api"), key);
    c.token = requireString(o, QStringLiteral("token"), key);
    return c;
}

} // namespace

// The match is exact and case-sensitive: "gitee" gives Gitee, "Gitee" gives Unknown.
Provider providerFromName(QStringView name)
{
    if (name == u"gitee")
        return Provider::Gitee;
    if (name == u"github")
        return Provider::Github;
    if (name == u"gitea")
        return Provider::Gitea;
    if (name == u"http")
        return Provider::Http;
    return Provider::Unknown;
}

// Tests only for emptiness, so a malformed address still counts as configured.
bool StorageConfig::isConfigured(const StorageConfig& cfg)
{
    switch (cfg.kind()) {
    case Provider::Gitee:
        return !cfg.gitee.api.isEmpty() && !cfg.gitee.token.isEmpty();
    case Provider::Github:
        return !cfg.github.api.isEmpty() && !cfg.github.token.isEmpty();
    case Provider::Gitea:
        return !cfg.gitea.api.isEmpty() && !cfg.gitea.token.isEmpty();
    case Provider::Http:
        // Both addresses are needed; method and headers may stay empty.
        return !cfg.http.read.isEmpty() && !cfg.http.write.isEmpty();
    case Provider::Unknown:
        break;
    }
    return false;
}

// Sections of providers not in use are written too, so their tokens survive a change of provider.
QJsonObject StorageConfig::toJson() const
{
    const QJsonObject httpObj {
        {QStringLiteral("read"), http.read},
        {QStringLiteral("write"), http.write},
        {QStringLiteral("method"), http.method},
        {QStringLiteral("headers"), http.headers},
    };
    return QJsonObject {
        {QStringLiteral("provider"), provider},
        {QStringLiteral("vault"), vault},
        {QStringLiteral("gitee"), apiJson(gitee)},
        {QStringLiteral("github"), apiJson(github)},
        {QStringLiteral("gitea"), apiJson(gitea)},
        {QStringLiteral("http"), httpObj},
        {QStringLiteral("useTouchID"), useTouchID},
    };
}

// A newly required member would make files saved without it fail here, even if it belongs to a
// provider not in use. The provider's name is taken as it stands, without a check that it is
// known.
StorageConfig StorageConfig::fromJson(const QJsonObject& obj)
{
    const QString top = QStringLiteral("顶层");
    StorageConfig cfg;
    cfg.provider = requireString(obj, QStringLiteral("provider"), top);
    cfg.vault = requireString(obj, QStringLiteral("vault"), top);
    cfg.gitee = apiFromJson<GiteeConfig>(obj, QStringLiteral("gitee"));
    cfg.github = apiFromJson<GithubConfig>(obj, QStringLiteral("github"));
    cfg.gitea = apiFromJson<GiteaConfig>(obj, QStringLiteral("gitea"));
    const QString httpKey = QStringLiteral("http");
    const QJsonObject h = requireObject(obj, httpKey);
    cfg.http.read = requireString(h, QStringLiteral("read"), httpKey);
    cfg.http.write = requireString(h, QStringLiteral("write"), httpKey);
    cfg.http.method = requireString(h, QStringLiteral("method"), httpKey);
    cfg.http.headers = requireString(h, QStringLiteral("headers"), httpKey);
    cfg.useTouchID = requireBool(obj, QStringLiteral("useTouchID"), top);
    return cfg;
}

namespace {

// Plain http to anything but the loopback interface.
bool inClear(const QString& address)
{
    const QUrl url(address.trimmed());
    if (url.scheme().compare(QStringLiteral("http"), Qt::CaseInsensitive) != 0 || url.host().isEmpty())
        return false;
    const QString host = url.host().toLower();
    if (host == u"localhost" || host.endsWith(QStringLiteral(".localhost")))
        return false;
    // 127.0.0.0/8 and ::1 (the host of a URL comes without brackets).
    static const QRegularExpression v4(QStringLiteral("^127(\\.\\d{1,3}){3}$"));
    return !(v4.match(host).hasMatch() || host == u"::1" || host == u"0:0:0:0:0:0:0:1");
}

} // namespace

QString StorageConfig::clearTextWarning(const StorageConfig& cfg)
{
    QStringList addresses;
    switch (cfg.kind()) {
    case Provider::Gitee:
        addresses << cfg.gitee.api;
        break;
    case Provider::Github:
        addresses << cfg.github.api;
        break;
    case Provider::Gitea:
        addresses << cfg.gitea.api;
        break;
    case Provider::Http:
        // Read and write may point to different hosts, so either one can cause the warning.
        addresses << cfg.http.read << cfg.http.write;
        break;
    case Provider::Unknown:
        break;
    }
    for (const QString& a : std::as_const(addresses)) {
        if (inClear(a))
            return QStringLiteral("注意：该地址使用未加密的 http://，令牌和请求头会以明文传输");
    }
    // Empty means nothing to warn about, which includes an unknown provider.
    return {};
}
