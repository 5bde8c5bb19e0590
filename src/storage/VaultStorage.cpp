#include "VaultStorage.h"

#include "Errors.h"
#include "HttpClient.h"
#include "RecordsJson.h"
#include "WorkerTask.h"

#include "VaultEnvelope.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QStringView>
#include <QTextBoundaryFinder>

#include <cmath>
#include <exception>
#include <utility>

namespace {

const QString kMissingApi = QStringLiteral("请先配置 Gist API 地址");

// A gist answer is read two ways with one decoder: as a QJsonObject, and as the
// light tree of records_json, which does not build a QJsonDocument of a body whose
// file content runs to megabytes.
struct QtJson {
    using Object = QJsonObject;
    using Value = QJsonValue;
    using Array = QJsonArray;
};
struct TreeJson {
    using Object = records_json::Value;
    using Value = records_json::Value;
    using Array = records_json::Value;
};

template <typename F>
void forEachMember(const QJsonObject& obj, F&& f)
{
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it)
        f(it.key(), it.value());
}

template <typename F>
void forEachMember(const records_json::Value& obj, F&& f)
{
    for (const records_json::Value::Member& member : obj.members())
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

QJsonDocument parseBody(const QByteArray& body, const QString& what)
{
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError)
        throw DecodingError(QStringLiteral("%1不是有效的 JSON：%2（位置 %3）").arg(what, err.errorString()).arg(err.offset));
    return doc;
}

// The tree of a body when it is the wanted kind and decodes; nullopt otherwise.
// Whatever it refuses is read again through QJsonDocument, whose wording and
// positions are the messages users have always seen; that costs only on a bad answer.
template <typename Decode>
auto decodeByTree(const QByteArray& body, records_json::Value::Type kind, Decode&& decode)
    -> std::optional<decltype(decode(std::declval<const records_json::Value&>()))>
{
    try {
        const records_json::Value root = records_json::readValue(body.constData(), body.size(), QString());
        if (root.type() == kind)
            return decode(root);
    } catch (const DecodingError&) {
    }
    return std::nullopt;
}

} // namespace

QList<Gist> VaultStorage::decodeGistList(const QByteArray& body)
{
    if (auto gists = decodeByTree(body, records_json::Value::Type::Array, gistListFromJson<TreeJson>))
        return std::move(*gists);
    const QJsonDocument doc = parseBody(body, QStringLiteral("Gist 列表"));
    if (!doc.isArray())
        throw DecodingError(QStringLiteral("Gist 列表格式无效：应为数组"));
    return gistListFromJson<QtJson>(doc.array());
}

Gist VaultStorage::decodeGist(const QByteArray& body)
{
    if (auto gist = decodeByTree(body, records_json::Value::Type::Object, gistFromJson<TreeJson>))
        return std::move(*gist);
    const QJsonDocument doc = parseBody(body, QStringLiteral("Gist"));
    if (!doc.isObject())
        throw DecodingError(QStringLiteral("Gist 格式无效：应为对象"));
    return Gist::fromJson(doc.object());
}

namespace {

bool isGitee(const StorageConfig& cfg)
{
    return cfg.provider == u"gitee";
}

bool isGitea(const StorageConfig& cfg)
{
    return cfg.provider == u"gitea";
}

// Every value but "gitee", "gitea" and "http" means GitHub.
bool isGithub(const StorageConfig& cfg)
{
    return !isGitee(cfg) && !isGitea(cfg) && cfg.provider != u"http";
}

// Percent-encoding that keeps only letters and digits (Unicode classes).
QString encodeToken(const QString& token)
{
    QString out;
    for (qsizetype i = 0; i < token.size(); ++i) {
        char32_t cp = token.at(i).unicode();
        qsizetype len = 1;
        if (QChar::isHighSurrogate(cp) && i + 1 < token.size() && token.at(i + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(token.at(i), token.at(i + 1));
            len = 2;
        }
        const QString piece = token.mid(i, len);
        if (QChar::isLetterOrNumber(cp)) {
            out += piece;
        } else {
            for (unsigned char byte : piece.toUtf8())
                out += QStringLiteral("%%1").arg(uint(byte), 2, 16, QLatin1Char('0')).toUpper();
        }
        i += len - 1;
    }
    return out;
}

QString appendQuery(const QString& text, const QString& query)
{
    return text + (text.contains(u'?') ? u'&' : u'?') + query;
}

bool isHttpUrl(const QUrl& url)
{
    return url.isValid() && (url.scheme() == u"http" || url.scheme() == u"https") && !url.host().isEmpty();
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(a.scheme() == u"https" ? 443 : 80) == b.port(b.scheme() == u"https" ? 443 : 80);
}

QUrl parseHttpUrl(const QString& text, const QString& emptyMessage, const QString& invalidMessage)
{
    if (text.isEmpty())
        throw AppError(emptyMessage);
    const QUrl url(text, QUrl::StrictMode);
    if (!isHttpUrl(url))
        throw AppError(invalidMessage);
    return url;
}

// Headers of every gist request: Gitee's token is in the address, the others
// authenticate; GitHub is told which version of its API we speak.
HeaderMap gistHeaders(const StorageConfig& cfg, bool write = false)
{
    HeaderMap headers = isGitee(cfg) && !write ? HeaderMap {} : VaultStorage::authHeaders(cfg);
    if (isGithub(cfg))
        headers.append({QStringLiteral("X-GitHub-Api-Version"), QStringLiteral("2022-11-28")});
    return headers;
}

QString gistPath(const QString& id)
{
    // An id is an opaque name from the server; it must stay one path segment.
    return QStringLiteral("/gists/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

// The user's header entries, refused when one could reshape the request.
HeaderMap userHeaders(const StorageConfig& cfg)
{
    const HeaderMap headers = VaultStorage::parseHeaders(cfg.http.headers);
    for (const auto& [name, value] : headers) {
        const QByteArray v = value.toUtf8();
        if (!HttpClient::isToken(name.toUtf8()) || v.contains('\r') || v.contains('\n') || v.contains('\0'))
            throw AppError(QStringLiteral("自定义请求头无效：名称或取值含有不允许的字符"));
    }
    return headers;
}

std::optional<QString> utf8Text(const QByteArray& body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Seconds until a rate-limited request may be retried, -1 when the answer does not say.
qint64 retryAfterSeconds(const HttpClient::Response& r)
{
    const QByteArray after = r.header("Retry-After").trimmed();
    if (!after.isEmpty()) {
        bool ok = false;
        const qint64 seconds = after.toLongLong(&ok);
        if (ok)
            return qMax<qint64>(0, seconds);
        const QDateTime at = QDateTime::fromString(QString::fromLatin1(after), Qt::RFC2822Date);
        if (at.isValid())
            return qMax<qint64>(0, QDateTime::currentDateTimeUtc().secsTo(at));
    }
    bool ok = false;
    const qint64 reset = r.header("X-RateLimit-Reset").trimmed().toLongLong(&ok);
    if (ok)
        return qMax<qint64>(0, reset - QDateTime::currentSecsSinceEpoch());
    return -1;
}

bool isRateLimited(const HttpClient::Response& r)
{
    if (r.status != 403 && r.status != 429)
        return false;
    return r.header("X-RateLimit-Remaining").trimmed() == "0" || !r.header("Retry-After").isEmpty()
        || r.status == 429;
}

enum class Request { Read, Write };

// check() with what only the whole answer tells: a rate limit is not a bad
// token, and a gist write refused with 404 by a valid token lacks the gist scope.
void checkResponse(const HttpClient::Response& r, const StorageConfig& cfg, const QString& action,
                   Request kind = Request::Read, bool notFoundIsAnAnswer = false)
{
    if (notFoundIsAnAnswer && r.status == 404)
        return;
    if (isRateLimited(r)) {
        const qint64 wait = retryAfterSeconds(r);
        const QString when = wait < 0 ? QStringLiteral("稍后")
            : wait < 120              ? QStringLiteral("%1 秒后").arg(wait)
                                      : QStringLiteral("%1 分钟后").arg((wait + 59) / 60);
        throw AppError(QStringLiteral("请求过于频繁，服务器暂时限制了访问，请在%1重试（HTTP %2）").arg(when).arg(r.status));
    }
    if (kind == Request::Write && r.status == 404 && !isGitea(cfg) && cfg.provider != u"http")
        throw AppError(QStringLiteral("令牌没有创建或修改 Gist 的权限（需要 gist 权限，HTTP 404）"));
    VaultStorage::check(r.status, cfg, action);
}

QCoro::Task<HttpClient::Response> sendChecked(QNetworkRequest request, QByteArray method, QByteArray body,
                                              StorageConfig cfg, QString action, Request kind = Request::Read)
{
    HttpClient::Response r = co_await HttpClient::send(std::move(request), std::move(method), std::move(body));
    checkResponse(r, cfg, action, kind);
    co_return r;
}

// ---- gists ----

// A raw address gets the token only on the API's origin or on the provider's own raw host over https.
bool rawUrlMayCarryToken(const StorageConfig& cfg, const QUrl& raw)
{
    const QUrl api(VaultStorage::apiBase(cfg));
    if (sameOrigin(api, raw))
        return true;
    if (raw.scheme() != u"https")
        return false;
    const QString host = raw.host().toLower();
    if (isGitee(cfg))
        return host == u"gitee.com";
    if (isGithub(cfg))
        return host == u"gist.githubusercontent.com";
    return false;
}

// The envelope from a file of a fetched single gist; a truncated file is read in full from raw_url.
QCoro::Task<std::optional<QString>> fileContent(StorageConfig cfg, GistFile file)
{
    if (!file.truncated || file.rawUrl.isEmpty())
        co_return file.content;
    const QUrl plain = parseHttpUrl(file.rawUrl, QStringLiteral("Gist 文件地址无效"), QStringLiteral("Gist 文件地址无效"));
    const bool withToken = rawUrlMayCarryToken(cfg, plain);
    QString raw = file.rawUrl;
    if (withToken && isGitee(cfg))
        raw = appendQuery(raw, QStringLiteral("access_token=") + encodeToken(cfg.gitee.token));
    const QUrl url = parseHttpUrl(raw, QStringLiteral("Gist 文件地址无效"), QStringLiteral("Gist 文件地址无效"));
    const QNetworkRequest request = withToken
        ? HttpClient::makeRequest(url, gistHeaders(cfg))
        : HttpClient::makeRequest(url, {}, HttpClient::Redirects::Any);
    const auto response = co_await sendChecked(request, "GET", {}, cfg, QStringLiteral("读取 Gist 文件"));
    co_return QString::fromUtf8(response.body);
}

QCoro::Task<Gist> decodeGistOnWorker(QByteArray body)
{
    // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
    QCoro::Task<Gist> decoding = runOnWorker([body = std::move(body)] { return VaultStorage::decodeGist(body); });
    co_return co_await std::move(decoding);
}

// ---- versions ----

// A version is an identity that follows the content, then optionally ";etag:" and the
// provider's validator of it, sent back on the next conditional request.
const QString kEtagPart = QStringLiteral(";etag:");
// Versions before the content decided: the custom HTTP store's ETag alone.
const QString kOldEtag = QStringLiteral("etag:");

struct VersionParts {
    QString identity;
    QByteArray etag;
};

VersionParts splitVersion(const QString& version)
{
    const qsizetype at = version.indexOf(kEtagPart);
    if (at >= 0)
        return {version.left(at), version.mid(at + kEtagPart.size()).toLatin1()};
    if (version.startsWith(kOldEtag))
        return {QString(), version.mid(kOldEtag.size()).toLatin1()};
    return {version, {}};
}

QString withEtag(const QString& identity, const QByteArray& etag)
{
    // A validator with a line break could not travel back in a header.
    if (etag.isEmpty() || etag.contains('\r') || etag.contains('\n'))
        return identity;
    return identity + kEtagPart + QString::fromLatin1(etag);
}

// A gist's version: its newest history entry (a commit, so it pins the content), or,
// where the answer has no history (Gitee), the hash of the file's text: Gitee's
// updated_at counts whole seconds and two writes in one second share it.
QString gistVersion(const Gist& gist, const QString& text, const QByteArray& etag)
{
    if (!gist.historyVersion.isEmpty())
        return withEtag(QStringLiteral("h:") + gist.historyVersion, etag);
    return VaultStorage::contentVersion(text.toUtf8());
}

// The history entry an "h:" version names; empty for every other version.
// Whether two versions name the same text: the validators riding along may differ
// (GitHub's answer to an update and to a read of it carry different ETags).
bool sameText(const QString& known, const QString& version)
{
    const QString identity = splitVersion(known).identity;
    return !identity.isEmpty() && identity == splitVersion(version).identity;
}

QString historyOf(const QString& version)
{
    const QString identity = splitVersion(version).identity;
    return identity.startsWith(u"h:") ? identity.mid(2) : QString();
}

// A gist's location: its id, then "/" and the envelope's file name when that is not
// the vault's usual one (a gist id never holds "/"), so a write needs no read first.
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

// One answer of GET /gists/{id}.
struct FetchedGist {
    bool notModified = false;
    std::optional<Gist> gist; // none: 404
    QByteArray etag;
};

// The single gist of `id`. With `ifNoneMatch` GitHub may answer 304: its ETag is a
// digest of the answer, and a wrong 304 would still be caught by the history a later
// update answers with. Other providers are never asked conditionally.
QCoro::Task<FetchedGist> fetchGistAt(StorageConfig cfg, QString id, QByteArray ifNoneMatch = {})
{
    const QUrl url = VaultStorage::makeURL(cfg, gistPath(id));
    HeaderMap headers = gistHeaders(cfg);
    const bool conditional = !ifNoneMatch.isEmpty() && isGithub(cfg);
    if (conditional)
        headers.append({QStringLiteral("If-None-Match"), QString::fromLatin1(ifNoneMatch)});
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, headers), "GET");
    FetchedGist fetched;
    if (response.status == 304 && conditional) {
        fetched.notModified = true;
        co_return fetched;
    }
    if (response.status == 404)
        co_return fetched;
    checkResponse(response, cfg, isGitee(cfg) ? QStringLiteral("读取 Gitee Gist") : QStringLiteral("读取 Gist"));
    fetched.gist = co_await decodeGistOnWorker(response.body);
    if (isGithub(cfg))
        fetched.etag = response.header("ETag").trimmed();
    co_return fetched;
}

// The single gist of `id`, or none when the provider answers 404.
QCoro::Task<std::optional<Gist>> fetchGist(StorageConfig cfg, QString id)
{
    FetchedGist fetched = co_await fetchGistAt(std::move(cfg), std::move(id));
    co_return std::move(fetched.gist);
}

bool describesVault(const Gist& g, const QString& vault)
{
    const QString d = g.description.value_or(QString());
    return d.contains(VaultStorage::vaultTag(vault)) || d.contains(QStringLiteral("Kestrune:") + vault);
}

bool isOtherVaultTag(const QString& description);

bool mayBeVault(const Gist& g)
{
    const QString d = g.description.value_or(QString());
    return d.startsWith(QStringLiteral("KR-")) && !isOtherVaultTag(d);
}

// Whether a file of the gist holds an envelope (strict reader, nothing decrypted).
bool holdsEnvelope(const Gist& g)
{
    if (!g.files)
        return false;
    for (const GistFile& f : *g.files) {
        if (!f.content || f.truncated)
            continue;
        try {
            VaultEnvelope::fromJson(f.content->toUtf8());
            return true;
        } catch (const KrError&) {
        }
    }
    return false;
}

// The next page of a list: GitHub's Link rel="next", or Gitee's page counter.
std::optional<QUrl> nextPage(const StorageConfig& cfg, const HttpClient::Response& r, int page, qsizetype items)
{
    if (isGitee(cfg)) {
        bool ok = false;
        const int total = r.header("total_page").trimmed().toInt(&ok);
        const bool more = ok ? page < total : items >= 100;
        if (!more)
            return std::nullopt;
        return VaultStorage::makeURL(cfg, QStringLiteral("/gists"), QStringLiteral("per_page=100&page=%1").arg(page + 1));
    }
    // Link: <https://…?page=2>; rel="next", <…>; rel="last"
    const QByteArray link = r.header("Link");
    for (const QByteArray& part : link.split(',')) {
        const qsizetype open = part.indexOf('<');
        const qsizetype close = part.indexOf('>', open + 1);
        if (open < 0 || close < 0)
            continue;
        const QByteArray params = part.mid(close + 1);
        bool isNext = false;
        for (const QByteArray& param : params.split(';')) {
            const QByteArray p = param.trimmed();
            if (p.startsWith("rel=")) {
                const QList<QByteArray> rels = p.mid(4).replace('"', "").split(' ');
                isNext = rels.contains("next");
            }
        }
        if (!isNext)
            continue;
        const QUrl next(QString::fromUtf8(part.mid(open + 1, close - open - 1).trimmed()), QUrl::StrictMode);
        // The token goes with it: only to the API's own origin.
        if (!isHttpUrl(next) || !sameOrigin(next, VaultStorage::makeURL(cfg, QStringLiteral("/gists"))))
            throw AppError(QStringLiteral("读取 Gist 列表失败：下一页地址不在 API 服务器上"));
        return next;
    }
    return std::nullopt;
}

// "KR-" and eight hex digits is the tag of some vault; when not ours, that vault's
// gist is never taken (the self test's vault must not take the user's). A
// "Kestrune:" marker names its vault outright.
bool isOtherVaultTag(const QString& description)
{
    static const QRegularExpression tag(QStringLiteral("^KR-[0-9a-f]{8}$"));
    return tag.match(description).hasMatch();
}

// Takes a gist found only by the "KR-"/"Kestrune:" prefix when one of its files is an envelope.
QCoro::Task<std::optional<Gist>> confirmCandidate(StorageConfig cfg, Gist candidate)
{
    if (holdsEnvelope(candidate))
        co_return candidate;
    const std::optional<Gist> full = co_await fetchGist(cfg, candidate.id);
    if (full && holdsEnvelope(*full))
        co_return full;
    co_return std::nullopt;
}

// The gist of the vault as listed, or read directly from the remembered id.
struct FoundGist {
    Gist gist;
    bool complete = false; // a single-gist answer, not a list item
    QByteArray etag;       // of a single-gist answer
};

struct Located {
    bool notModified = false; // the remembered gist answered 304
    std::optional<FoundGist> found;
};

QCoro::Task<Located> locateGist(StorageConfig cfg, QString location, QByteArray ifNoneMatch = {})
{
    if (!location.isEmpty()) {
        const FetchedGist direct = co_await fetchGistAt(cfg, gistIdOf(location), ifNoneMatch);
        // The validator came from this gist when it was the vault's: still the same answer.
        if (direct.notModified)
            co_return Located {true, std::nullopt};
        if (direct.gist
            && (describesVault(*direct.gist, cfg.vault) || (mayBeVault(*direct.gist) && holdsEnvelope(*direct.gist))))
            co_return Located {false, FoundGist {*direct.gist, true, direct.etag}};
        // Gone or no longer ours: search as if nothing were remembered.
    }
    const std::optional<Gist> found = co_await VaultStorage::findGist(cfg);
    if (!found)
        co_return Located {};
    co_return Located {false, FoundGist {*found, false, {}}};
}

QCoro::Task<RemoteRead> readGist(StorageConfig cfg, QString knownVersion, QString location)
{
    if (VaultStorage::apiBase(cfg).isEmpty())
        throw AppError(kMissingApi);
    // Only a commit version with its own validator is asked for conditionally.
    const QByteArray validator = historyOf(knownVersion).isEmpty() ? QByteArray() : splitVersion(knownVersion).etag;
    Located located = co_await locateGist(cfg, location, validator);
    if (located.notModified)
        co_return RemoteRead {std::nullopt, knownVersion, true, location};
    RemoteRead read;
    if (!located.found)
        co_return read;
    FoundGist& found = *located.found;

    const QString name = VaultStorage::gistFileName(found.gist, cfg.vault);
    Gist source = found.gist;
    QByteArray etag = found.etag;
    const auto listed = source.files ? source.files->constFind(name) : QMap<QString, GistFile>::const_iterator {};
    const bool inList = source.files && listed != source.files->constEnd() && listed->content && !listed->truncated;
    if (!found.complete && !inList) {
        // Lists may leave out file content (GitHub's always does): ask for the gist itself.
        const FetchedGist full = co_await fetchGistAt(cfg, source.id);
        if (!full.gist)
            throw AppError(isGitee(cfg) ? QStringLiteral("读取 Gitee Gist失败：HTTP 404")
                                        : QStringLiteral("读取 Gist失败：HTTP 404"));
        source = *full.gist;
        etag = full.etag;
    }
    const QString fileName = found.gist.files ? name : VaultStorage::gistFileName(source, cfg.vault);
    read.location = gistLocation(source.id, fileName, cfg.vault);
    if (!source.files)
        co_return read;
    const auto it = source.files->constFind(fileName);
    if (it == source.files->constEnd())
        co_return read;
    read.text = co_await fileContent(cfg, *it);
    if (!read.text)
        co_return read;
    read.version = gistVersion(source, *read.text, etag);
    read.unchanged = sameText(knownVersion, read.version);
    co_return read;
}

// {"description":…,"files":{name:{"content":…}},"public":false} in compact JSON, members
// in QJsonObject's (sorted) order. Written by hand: the content is megabytes long and
// this runs on the GUI thread.
QByteArray gistWriteBody(const QString& description, const QString& fileName, const QString& content,
                         bool withPublic)
{
    QByteArray out;
    out.reserve(content.size() + description.size() + fileName.size() + 64);
    out += "{\"description\":";
    records_json::appendString(out, description);
    out += ",\"files\":{";
    records_json::appendString(out, fileName);
    out += ":{\"content\":";
    records_json::appendString(out, content);
    out += "}}";
    if (withPublic)
        out += ",\"public\":false";
    out += '}';
    return out;
}

// The versions our update replaced: in the answer's history (newest first, ours on
// top), those between ours and the one the check before the write saw. Oldest first.
QStringList versionsBetween(const QStringList& history, const QString& base)
{
    QStringList between;
    if (history.isEmpty() || history.first() == base)
        return between;
    for (qsizetype i = 1; i < history.size() && history.at(i) != base; ++i)
        between.prepend(history.at(i));
    return between;
}

// Each replaced version as the gist held it. A version that cannot be read is reported,
// not raised: the write itself has landed and must be recorded.
QCoro::Task<QList<MissedVersion>> missedVersions(StorageConfig cfg, Gist written, QString base, QString fileName)
{
    QList<MissedVersion> missed;
    for (const QString& version : versionsBetween(written.history, base)) {
        MissedVersion m {QStringLiteral("h:") + version, std::nullopt, {}};
        try {
            const QUrl url = VaultStorage::makeURL(
                cfg, gistPath(written.id) + u'/' + QString::fromLatin1(QUrl::toPercentEncoding(version)));
            const auto response = co_await sendChecked(HttpClient::makeRequest(url, gistHeaders(cfg)), "GET", {},
                                                       cfg, QStringLiteral("读取 Gist 历史版本"));
            const Gist at = co_await decodeGistOnWorker(response.body);
            const auto it = at.files ? at.files->constFind(fileName) : QMap<QString, GistFile>::const_iterator {};
            if (at.files && it != at.files->constEnd())
                m.text = co_await fileContent(cfg, *it);
        } catch (const KrError& e) {
            m.error = e.description();
        }
        missed.append(m);
    }
    co_return missed;
}

// Our file's text at one version of the gist (GET /gists/{id}/{version}); none when
// that version does not hold it.
QCoro::Task<std::optional<QString>> textAtVersion(StorageConfig cfg, QString id, QString version, QString fileName)
{
    const QUrl url = VaultStorage::makeURL(cfg, gistPath(id) + u'/' + QString::fromLatin1(QUrl::toPercentEncoding(version)));
    const auto response = co_await sendChecked(HttpClient::makeRequest(url, gistHeaders(cfg)), "GET", {}, cfg,
                                               QStringLiteral("读取 Gist 历史版本"));
    const Gist at = co_await decodeGistOnWorker(response.body);
    const auto it = at.files ? at.files->constFind(fileName) : QMap<QString, GistFile>::const_iterator {};
    if (!at.files || it == at.files->constEnd())
        co_return std::nullopt;
    co_return co_await fileContent(cfg, *it);
}

QCoro::Task<RemoteWrite> writeGist(StorageConfig cfg, QString envelopeText, std::optional<QString> expected,
                                   QString location)
{
    if (VaultStorage::apiBase(cfg).isEmpty())
        throw AppError(kMissingApi);
    // An update of the version just read goes straight to the gist: gists have no
    // conditional write, so a check before it would only shorten the window, at the
    // price of downloading the whole vault once more. What landed in between is
    // reported (GitHub) or taken back by its writer, whose write stays unconfirmed.
    const bool direct = expected && !expected->isEmpty() && !location.isEmpty();
    QString id, name;
    if (direct) {
        id = gistIdOf(location);
        name = gistFileOf(location, cfg.vault);
    } else {
        const Located located = co_await locateGist(cfg, location);
        const std::optional<FoundGist>& found = located.found;
        name = VaultStorage::gistFileName(found ? std::optional<Gist>(found->gist) : std::nullopt, cfg.vault);
        if (found)
            id = found->gist.id;
        if (expected) {
            const bool holds = found && found->gist.files && found->gist.files->contains(name);
            // "" expects no envelope; a version expects one.
            if (holds == expected->isEmpty())
                throw ConflictError();
        }
    }

    const bool update = !id.isEmpty();
    // "public" only on a create: an update's published body has no such member.
    const QByteArray payload = gistWriteBody(VaultStorage::vaultTag(cfg.vault), name, envelopeText, !update);
    const QUrl url = VaultStorage::makeURL(cfg, update ? gistPath(id) : QStringLiteral("/gists"));
    HeaderMap headers {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
    headers.append(gistHeaders(cfg, true));
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, headers),
                                                    update ? QByteArrayLiteral("PATCH") : QByteArrayLiteral("POST"),
                                                    payload);
    if (direct && response.status == 404) {
        // Deleted since the read (the next read finds where the vault is now), or a
        // token that may read but not write.
        if (!(co_await fetchGist(cfg, id)))
            throw ConflictError();
    }
    checkResponse(response, cfg, QStringLiteral("写入 Gist"), Request::Write);

    // A 2xx alone is not proof: the answer must be the gist holding what we sent.
    const QString unconfirmed = QStringLiteral("写入 Gist 未得到确认：服务器的回答中没有刚写入的文件");
    Gist written;
    try {
        written = co_await decodeGistOnWorker(response.body);
    } catch (const KrError&) {
        throw AppError(unconfirmed);
    }
    if (!written.files || (update && written.id != id))
        throw AppError(unconfirmed);
    const auto it = written.files->constFind(name);
    if (it == written.files->constEnd())
        throw AppError(unconfirmed);
    const QString base = expected ? historyOf(*expected) : QString();
    const QStringList between = versionsBetween(written.history, base);
    // The answer shows the gist right after our change. Another text there is a writer
    // right after us: read and merge again. A created gist is ours alone.
    if (it->content && !it->truncated) {
        if (*it->content != envelopeText) {
            if (update && expected)
                throw ConflictError();
            throw AppError(unconfirmed);
        }
    } else if (update && (written.history.isEmpty() || base.isEmpty() || !between.isEmpty())) {
        // Content left out or cut short, and the history does not show ours right above
        // the version we replaced: look at what is stored now.
        std::optional<QString> stored;
        if (!written.history.isEmpty()) {
            stored = co_await textAtVersion(cfg, id, written.history.first(), name);
        } else if (it->content && !it->rawUrl.isEmpty()) {
            stored = co_await fileContent(cfg, *it);
        } else {
            const std::optional<Gist> now = co_await fetchGist(cfg, id);
            const auto there = now && now->files ? now->files->constFind(name) : QMap<QString, GistFile>::const_iterator {};
            if (now && now->files && there != now->files->constEnd())
                stored = co_await fileContent(cfg, *there);
        }
        if (stored != envelopeText) {
            if (expected)
                throw ConflictError();
            throw AppError(QStringLiteral("写入 Gist 未得到确认：读回的内容不是刚写入的"));
        }
    }
    RemoteWrite result {gistVersion(written, envelopeText, isGithub(cfg) ? response.header("ETag").trimmed() : QByteArray()),
                        gistLocation(written.id, name, cfg.vault)};
    // Gitee's update answer lists no history: it cannot tell, and its writer takes its
    // change back at its next read.
    if (update && !base.isEmpty() && !between.isEmpty())
        result.missed = co_await missedVersions(cfg, written, base, name);
    co_return result;
}

// ---- Gitea: one file in a private repository of the token's user ----

struct GiteaTarget {
    QString owner;
    QString repo;
    QString file;

    QString location() const { return owner + u'/' + repo + u'/' + file; }
    static std::optional<GiteaTarget> fromLocation(const QString& text)
    {
        const QStringList parts = text.split(u'/');
        if (parts.size() != 3 || parts.contains(QString()))
            return std::nullopt;
        return GiteaTarget {parts[0], parts[1], parts[2]};
    }
};

QString segment(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QUrl giteaUrl(const StorageConfig& cfg, const QString& path)
{
    return VaultStorage::makeURL(cfg, path);
}

QString contentsPath(const GiteaTarget& t)
{
    return QStringLiteral("/repos/%1/%2/contents/%3").arg(segment(t.owner), segment(t.repo), segment(t.file));
}

HeaderMap giteaHeaders(const StorageConfig& cfg, bool json = false)
{
    HeaderMap headers;
    if (json)
        headers.append({QStringLiteral("Content-Type"), QStringLiteral("application/json")});
    headers.append({QStringLiteral("Accept"), QStringLiteral("application/json")});
    if (!cfg.gitea.token.isEmpty())
        headers.append({QStringLiteral("Authorization"), QStringLiteral("token ") + cfg.gitea.token});
    return headers;
}

QJsonObject jsonObject(const QByteArray& body, const QString& what)
{
    const QJsonDocument doc = parseBody(body, what);
    if (!doc.isObject())
        throw DecodingError(QStringLiteral("%1格式无效：应为对象").arg(what));
    return doc.object();
}

QCoro::Task<GiteaTarget> giteaOwnTarget(StorageConfig cfg)
{
    const auto response = co_await sendChecked(HttpClient::makeRequest(giteaUrl(cfg, QStringLiteral("/user")), giteaHeaders(cfg)),
                                               "GET", {}, cfg, QStringLiteral("读取 Gitea 用户"));
    const QJsonValue login = jsonObject(response.body, QStringLiteral("Gitea 用户")).value(QStringLiteral("login"));
    if (!login.isString() || login.toString().isEmpty())
        throw DecodingError(QStringLiteral("Gitea 用户格式无效：缺少 \"login\""));
    co_return GiteaTarget {login.toString(), QString::fromLatin1(VaultStorage::kGiteaRepository),
                           VaultStorage::fileName(cfg.vault)};
}

struct GiteaFile {
    QString text;
    QString sha;
};

// The file's text and sha, or none when the repository or the file is missing.
QCoro::Task<std::optional<GiteaFile>> giteaGet(StorageConfig cfg, GiteaTarget target)
{
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(giteaUrl(cfg, contentsPath(target)), giteaHeaders(cfg)), "GET");
    if (response.status == 404)
        co_return std::nullopt;
    checkResponse(response, cfg, QStringLiteral("读取 Gitea 文件"));
    const QJsonObject obj = jsonObject(response.body, QStringLiteral("Gitea 文件"));
    const QJsonValue sha = obj.value(QStringLiteral("sha"));
    const QJsonValue content = obj.value(QStringLiteral("content"));
    if (obj.value(QStringLiteral("type")).toString(QStringLiteral("file")) != u"file" || !sha.isString())
        throw DecodingError(QStringLiteral("Gitea 文件格式无效：\"%1\" 不是文件").arg(target.file));
    // No content is not an empty vault: read as "", the next save would create over it.
    // Gitea leaves it out of files above its API blob size limit.
    if (!content.isString())
        throw DecodingError(content.isNull() || content.isUndefined()
                                ? QStringLiteral("Gitea 文件格式无效：回答中没有文件内容（文件可能超过服务器 API 的大小上限）")
                                : QStringLiteral("Gitea 文件格式无效：内容不是 Base64"));
    QByteArray encoded = content.toString().toLatin1();
    encoded.replace('\n', "").replace('\r', "");
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw DecodingError(QStringLiteral("Gitea 文件格式无效：内容不是 Base64"));
    std::optional<QString> text = utf8Text(*decoded);
    if (!text)
        throw DecodingError(QStringLiteral("Gitea 文件的内容不是 UTF-8 文本"));
    co_return GiteaFile {*text, sha.toString()};
}

QCoro::Task<RemoteRead> readGitea(StorageConfig cfg, QString knownVersion, QString location)
{
    if (VaultStorage::apiBase(cfg).isEmpty())
        throw AppError(QStringLiteral("请先配置 Gitea API 地址"));
    std::optional<GiteaTarget> target = GiteaTarget::fromLocation(location);
    std::optional<GiteaFile> file;
    if (target)
        file = co_await giteaGet(cfg, *target);
    if (!file) {
        const GiteaTarget own = co_await giteaOwnTarget(cfg);
        if (!target || own.location() != target->location())
            file = co_await giteaGet(cfg, own);
        target = own;
    }
    RemoteRead read;
    if (!file)
        co_return read;
    read.location = target->location();
    read.version = file->sha;
    read.unchanged = !knownVersion.isEmpty() && knownVersion == file->sha;
    read.text = file->text;
    co_return read;
}

QByteArray giteaFileBody(const QString& text, const std::optional<QString>& sha)
{
    QJsonObject body {
        {QStringLiteral("content"), QString::fromLatin1(text.toUtf8().toBase64())},
        {QStringLiteral("message"), sha ? QStringLiteral("Update vault") : QStringLiteral("Create vault")},
    };
    if (sha)
        body.insert(QStringLiteral("sha"), *sha);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// The sha of the file a FileResponse answer describes; anything else is a failed write.
QString confirmedSha(const QByteArray& body, const GiteaTarget& target)
{
    const QString unconfirmed = QStringLiteral("写入 Gitea 文件未得到确认：服务器的回答中没有刚写入的文件");
    QJsonObject content;
    try {
        content = jsonObject(body, QStringLiteral("Gitea 写入结果")).value(QStringLiteral("content")).toObject();
    } catch (const KrError&) {
        throw AppError(unconfirmed);
    }
    const QString sha = content.value(QStringLiteral("sha")).toString();
    const QString path = content.value(QStringLiteral("path")).toString(content.value(QStringLiteral("name")).toString());
    if (sha.isEmpty() || path != target.file)
        throw AppError(unconfirmed);
    return sha;
}

bool isShaConflict(int status)
{
    return status == 409 || status == 422;
}

// Creates the file; the repository too when it is missing.
QCoro::Task<QString> giteaCreate(StorageConfig cfg, GiteaTarget target, QString text)
{
    const QUrl url = giteaUrl(cfg, contentsPath(target));
    auto response = co_await HttpClient::send(HttpClient::makeRequest(url, giteaHeaders(cfg, true)), "POST",
                                              giteaFileBody(text, std::nullopt));
    if (response.status == 404) {
        const QJsonObject repo {
            {QStringLiteral("name"), target.repo},
            {QStringLiteral("private"), true},
            {QStringLiteral("auto_init"), true},
            {QStringLiteral("description"), QStringLiteral("Kestrune vault (encrypted)")},
        };
        const auto made = co_await HttpClient::send(
            HttpClient::makeRequest(giteaUrl(cfg, QStringLiteral("/user/repos")), giteaHeaders(cfg, true)), "POST",
            QJsonDocument(repo).toJson(QJsonDocument::Compact));
        if (made.status != 409) // 409: made by another device a moment ago
            checkResponse(made, cfg, QStringLiteral("创建 Gitea 仓库"));
        response = co_await HttpClient::send(HttpClient::makeRequest(url, giteaHeaders(cfg, true)), "POST",
                                             giteaFileBody(text, std::nullopt));
    }
    if (isShaConflict(response.status))
        throw ConflictError(); // the file exists: someone wrote first
    checkResponse(response, cfg, QStringLiteral("写入 Gitea 文件"));
    co_return confirmedSha(response.body, target);
}

QCoro::Task<QString> giteaUpdate(StorageConfig cfg, GiteaTarget target, QString text, QString sha)
{
    const auto response = co_await HttpClient::send(
        HttpClient::makeRequest(giteaUrl(cfg, contentsPath(target)), giteaHeaders(cfg, true)), "PUT",
        giteaFileBody(text, sha));
    // A stale sha: the file changed since it was read. Never retried blindly.
    if (isShaConflict(response.status))
        throw ConflictError();
    // Not a conflict: reading again would not explain it. Gitea answers 404 for a
    // repository or file that is gone and for a private repository the token may not see.
    if (response.status == 404)
        throw AppError(QStringLiteral("写入 Gitea 文件失败：仓库或文件已不存在，或令牌无权访问该仓库（HTTP 404）"));
    checkResponse(response, cfg, QStringLiteral("写入 Gitea 文件"));
    co_return confirmedSha(response.body, target);
}

QCoro::Task<RemoteWrite> writeGitea(StorageConfig cfg, QString text, std::optional<QString> expected, QString location)
{
    if (VaultStorage::apiBase(cfg).isEmpty())
        throw AppError(QStringLiteral("请先配置 Gitea API 地址"));
    std::optional<GiteaTarget> target = GiteaTarget::fromLocation(location);
    if (!target)
        target = co_await giteaOwnTarget(cfg);

    QString sha;
    if (expected && expected->isEmpty()) {
        sha = co_await giteaCreate(cfg, *target, text);
    } else if (expected) {
        // The sha is the condition: one round trip, refused by Gitea when stale.
        sha = co_await giteaUpdate(cfg, *target, text, *expected);
    } else {
        std::optional<GiteaFile> current = co_await giteaGet(cfg, *target);
        if (!current && !location.isEmpty()) {
            const GiteaTarget own = co_await giteaOwnTarget(cfg);
            if (own.location() != target->location()) {
                target = own;
                current = co_await giteaGet(cfg, *target);
            }
        }
        if (current)
            sha = co_await giteaUpdate(cfg, *target, text, current->sha);
        else
            sha = co_await giteaCreate(cfg, *target, text);
    }
    co_return RemoteWrite {sha, target->location()};
}

// ---- custom HTTP ----

// The version of a custom store's answer: the hash of the body decides, the ETag rides
// along for If-Match. An ETag alone is not trusted: nginx makes it from the modification
// second and the size, so a same-size change within one second keeps it.
QString httpVersion(const HttpClient::Response& r)
{
    return withEtag(VaultStorage::contentVersion(r.body), r.header("ETag").trimmed());
}

// Always the whole body: a 304 to an ETag says nothing about the content (above), so
// no If-None-Match is sent.
QCoro::Task<RemoteRead> readHttp(StorageConfig cfg, QString knownVersion)
{
    const QUrl url = parseHttpUrl(cfg.http.read, QStringLiteral("请先配置 HTTP 读取地址"),
                                  QStringLiteral("HTTP 读取地址无效"));
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, userHeaders(cfg)), "GET");
    RemoteRead read;
    if (response.status == 404)
        co_return read;
    checkResponse(response, cfg, QStringLiteral("读取"));
    const std::optional<QString> text = utf8Text(response.body);
    // Bytes that are not text are not "no vault": a create would overwrite them.
    if (!text)
        throw DecodingError(QStringLiteral("读取的内容不是 UTF-8 文本"));
    if (text->trimmed().isEmpty())
        co_return read;
    read.text = text;
    read.version = httpVersion(response);
    read.unchanged = sameText(knownVersion, read.version);
    co_return read;
}

const QString kWriteAddressTaken = QStringLiteral("写入地址已有内容，读取地址却没有：为免覆盖，未写入");

// A GET refused by an address that only takes writes: there is nothing to look at.
bool refusesReading(int status)
{
    return status == 405 || status == 501;
}

// Before a create: the write address must hold nothing. Many stores ignore
// "If-None-Match: *" (nginx's WebDAV does) and would put a new vault over one there.
QCoro::Task<> ensureNothingAt(StorageConfig cfg, QUrl url, bool isReadAddress)
{
    const auto there = co_await HttpClient::send(HttpClient::makeRequest(url, userHeaders(cfg)), "GET");
    // A write-only endpoint has only its own precondition.
    if (there.status == 404 || there.status == 410 || refusesReading(there.status))
        co_return;
    checkResponse(there, cfg, QStringLiteral("读取"));
    const std::optional<QString> text = utf8Text(there.body);
    if (text && text->trimmed().isEmpty())
        co_return;
    // At the read address a read shows it and the merge takes it in.
    if (isReadAddress)
        throw ConflictError();
    throw AppError(kWriteAddressTaken);
}

QCoro::Task<RemoteWrite> writeHttp(StorageConfig cfg, QString envelopeText, std::optional<QString> expected)
{
    const QUrl url = parseHttpUrl(cfg.http.write, QStringLiteral("请先配置 HTTP 写入地址"),
                                  QStringLiteral("HTTP 写入地址无效"));
    const QByteArray method = cfg.http.method.toUtf8();
    if (!HttpClient::isToken(method))
        throw AppError(QStringLiteral("HTTP 写入方法无效"));
    HeaderMap headers = userHeaders(cfg);
    const auto readUrl = [&cfg] {
        return parseHttpUrl(cfg.http.read, QStringLiteral("请先配置 HTTP 读取地址"), QStringLiteral("HTTP 读取地址无效"));
    };
    // The write address is the document itself with PUT, or when it is the read address;
    // another method at another address is an endpoint, and the read address shows the document.
    const bool document = method == "PUT" || url == readUrl();
    QByteArray ifMatch;
    if (expected) {
        if (expected->isEmpty()) {
            if (document)
                co_await ensureNothingAt(cfg, url, url == readUrl());
            headers.append({QStringLiteral("If-None-Match"), QStringLiteral("*")});
        } else {
            // Stores that keep it refuse a stale write with 412; the read-back below covers the others.
            ifMatch = splitVersion(*expected).etag;
        }
    }
    headers.append({QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8")});
    const QByteArray body = envelopeText.toUtf8();
    HttpClient::Response response;
    for (int attempt = 0;; ++attempt) {
        HeaderMap sent = headers;
        if (!ifMatch.isEmpty())
            sent.append({QStringLiteral("If-Match"), QString::fromLatin1(ifMatch)});
        response = co_await HttpClient::send(HttpClient::makeRequest(url, sent), method, body);
        if (response.status == 412 && expected) {
            // An ETag also changes when the same text is written again: once, look whether
            // the text is still the one expected, and send the ETag it has now.
            if (attempt == 0 && !ifMatch.isEmpty()) {
                const RemoteRead now = co_await readHttp(cfg, *expected);
                const QByteArray fresh = splitVersion(now.version).etag;
                if (now.unchanged && !fresh.isEmpty() && fresh != ifMatch) {
                    ifMatch = fresh;
                    continue;
                }
            }
            throw ConflictError();
        }
        checkResponse(response, cfg, QStringLiteral("写入"));
        break;
    }
    // A 2xx says neither that a precondition was kept nor that the text was stored: read
    // the document back.
    const QUrl back = document ? url : readUrl();
    const auto stored = co_await HttpClient::send(HttpClient::makeRequest(back, userHeaders(cfg)), "GET");
    if (refusesReading(stored.status)) {
        // A write-only endpoint: its answer is all there is to go by.
        co_return RemoteWrite {withEtag(VaultStorage::contentVersion(body), response.header("ETag").trimmed()), QString()};
    }
    checkResponse(stored, cfg, QStringLiteral("读取"), Request::Read, true);
    const std::optional<QString> text = stored.status == 404 ? std::nullopt : utf8Text(stored.body);
    if (!text || text->trimmed() != envelopeText.trimmed()) {
        // Read, merge and write again; an unconditional write has nothing to merge with.
        if (expected)
            throw ConflictError();
        throw AppError(QStringLiteral("写入未得到确认：读回的内容不是刚写入的"));
    }
    co_return RemoteWrite {httpVersion(stored), QString()};
}

} // namespace

Gist Gist::fromJson(const QJsonObject& obj)
{
    return gistFromJson<QtJson>(obj);
}

Gist Gist::fromJson(const records_json::Value& obj)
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

QString VaultStorage::apiBase(const StorageConfig& cfg)
{
    const QString& api = cfg.provider == u"gitee" ? cfg.gitee.api
                       : cfg.provider == u"gitea" ? cfg.gitea.api
                                                  : cfg.github.api;
    qsizetype begin = 0;
    qsizetype end = api.size();
    while (begin < end && api.at(begin) == u'/')
        ++begin;
    while (end > begin && api.at(end - 1) == u'/')
        --end;
    return api.mid(begin, end - begin);
}

QString VaultStorage::apiRoot(const StorageConfig& cfg)
{
    return cfg.provider == u"http" ? cfg.http.read : apiBase(cfg);
}

QUrl VaultStorage::makeURL(const StorageConfig& cfg, const QString& path, const std::optional<QString>& extra)
{
    QString text = apiBase(cfg) + path;
    if (isGitee(cfg))
        text = appendQuery(text, QStringLiteral("access_token=") + encodeToken(cfg.gitee.token));
    if (extra)
        text = appendQuery(text, *extra);
    const QUrl url(text, QUrl::StrictMode);
    if (!isHttpUrl(url))
        throw AppError(QStringLiteral("Gist API 地址无效：无法组成 http(s) 请求地址"));
    return url;
}

QString VaultStorage::fileName(const QString& vault)
{
    // Whole user-perceived characters, so a letter keeps its combining marks.
    QString kept;
    int count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, vault);
    qsizetype start = 0;
    while (count < 32) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        const QStringView cluster = QStringView(vault).mid(start, next - start);
        start = next;
        if (cluster.isEmpty())
            continue;
        char32_t first = cluster.at(0).unicode();
        if (cluster.size() > 1 && cluster.at(0).isHighSurrogate() && cluster.at(1).isLowSurrogate())
            first = QChar::surrogateToUcs4(cluster.at(0), cluster.at(1));
        if (QChar::isLetterOrNumber(first) || cluster == u"-" || cluster == u"_") {
            kept += cluster;
            ++count;
        }
    }
    if (kept.isEmpty())
        kept = QStringLiteral("default");
    return QStringLiteral("kestrune-") + kept + QStringLiteral(".enc.json");
}

QString VaultStorage::vaultTag(const QString& vault)
{
    quint32 hash = 2166136261u;
    for (unsigned char byte : vault.toUtf8()) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return QStringLiteral("KR-%1").arg(hash, 8, 16, QLatin1Char('0'));
}

QString VaultStorage::gistFileName(const std::optional<Gist>& gist, const QString& vault)
{
    const QString name = fileName(vault);
    if (!gist || !gist->files)
        return name;
    if (gist->files->contains(name))
        return name;
    for (auto it = gist->files->constBegin(); it != gist->files->constEnd(); ++it) {
        if (it.key().endsWith(QStringLiteral(".enc.json")))
            return it.key();
    }
    return name;
}

HeaderMap VaultStorage::authHeaders(const StorageConfig& cfg)
{
    if (isGitee(cfg))
        return {{QStringLiteral("Accept"), QStringLiteral("application/json")}};
    const QString& token = cfg.provider == u"gitea" ? cfg.gitea.token : cfg.github.token;
    if (token.isEmpty())
        return {};
    return {
        {QStringLiteral("Authorization"), QStringLiteral("token ") + token},
        {QStringLiteral("Accept"), QStringLiteral("application/vnd.github+json")},
    };
}

HeaderMap VaultStorage::parseHeaders(const QString& text)
{
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    HeaderMap headers;
    const QJsonObject obj = doc.object();
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) {
        const QJsonValue v = it.value();
        QString value;
        switch (v.type()) {
        case QJsonValue::String:
            value = v.toString();
            break;
        case QJsonValue::Bool:
            value = v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
            break;
        case QJsonValue::Double: {
            const double d = v.toDouble();
            // Range first: converting a double outside qint64 is undefined.
            if (qAbs(d) < 9007199254740992.0 && d == std::trunc(d))
                value = QString::number(qint64(d));
            else
                value = QString::number(d, 'g', QLocale::FloatingPointShortest);
            break;
        }
        case QJsonValue::Array:
            value = QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
            break;
        case QJsonValue::Object:
            value = QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
            break;
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            break;
        }
        headers.append({it.key(), value});
    }
    return headers;
}

void VaultStorage::check(int status, const StorageConfig& cfg, const QString& action)
{
    if (status >= 200 && status <= 299)
        return;
    if ((status == 401 || status == 403) && isGitea(cfg))
        throw AppError(QStringLiteral("Gitea 令牌无效或缺少仓库权限（HTTP %1）").arg(status));
    if ((status == 401 || status == 403) && cfg.provider == u"http")
        throw AppError(QStringLiteral("HTTP 存储拒绝访问：请检查自定义请求头中的凭据（HTTP %1）").arg(status));
    if (status == 401 || status == 403) {
        const bool gitee = isGitee(cfg);
        const QString label = gitee ? QStringLiteral("Gitee 私人令牌") : QStringLiteral("Token");
        const QString scope = gitee ? QStringLiteral("gists 和 user_info 权限") : QStringLiteral("gist 写入权限");
        throw AppError(label + QStringLiteral("无效或缺少") + scope + QStringLiteral("（HTTP %1）").arg(status));
    }
    throw AppError(action + QStringLiteral("失败：HTTP %1").arg(status));
}

QCoro::Task<std::optional<Gist>> VaultStorage::findGist(StorageConfig cfg)
{
    const QString tag = vaultTag(cfg.vault);
    const QString marker = QStringLiteral("Kestrune:") + cfg.vault;
    QList<Gist> candidates; // prefix matches, in list order
    QUrl url = makeURL(cfg, QStringLiteral("/gists"), QStringLiteral("per_page=100"));
    // Only a complete listing may say "none": every page is read until the vault
    // turns up, and a page that fails is an error.
    for (int page = 1;; ++page) {
        const auto response = co_await sendChecked(HttpClient::makeRequest(url, gistHeaders(cfg)), "GET", {}, cfg,
                                                   QStringLiteral("读取 Gist 列表"));
        QCoro::Task<QList<Gist>> decoding = runOnWorker([body = response.body] { return VaultStorage::decodeGistList(body); });
        const QList<Gist> gists = co_await std::move(decoding);
        for (const Gist& g : gists) {
            const QString d = g.description.value_or(QString());
            if (d.contains(tag) || d.contains(marker))
                co_return g;
            if (d.startsWith(QStringLiteral("KR-")) && !isOtherVaultTag(d))
                candidates.append(g);
        }
        const std::optional<QUrl> next = nextPage(cfg, response, page, gists.size());
        if (!next || gists.isEmpty())
            break;
        url = *next;
    }
    // A gist described only "KR-…" is taken only when it holds an envelope: "KR-2023
    // tax scans" is somebody's files.
    for (const Gist& g : std::as_const(candidates)) {
        std::optional<Gist> confirmed = co_await confirmCandidate(cfg, g);
        if (confirmed)
            co_return confirmed;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> VaultStorage::readEnvelope(StorageConfig cfg)
{
    const RemoteRead read = co_await readVersioned(std::move(cfg));
    co_return read.text;
}

QCoro::Task<> VaultStorage::writeEnvelope(StorageConfig cfg, QString envelopeText)
{
    co_await writeVersioned(std::move(cfg), std::move(envelopeText), std::nullopt);
}

QString VaultStorage::contentVersion(const QByteArray& body)
{
    return QStringLiteral("sha256:")
        + QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
}

QCoro::Task<RemoteRead> VaultStorage::readVersioned(StorageConfig cfg, QString knownVersion, QString location)
{
    if (cfg.provider == u"http")
        co_return co_await readHttp(std::move(cfg), std::move(knownVersion));
    if (isGitea(cfg))
        co_return co_await readGitea(std::move(cfg), std::move(knownVersion), std::move(location));
    co_return co_await readGist(std::move(cfg), std::move(knownVersion), std::move(location));
}

QCoro::Task<RemoteWrite> VaultStorage::writeVersioned(StorageConfig cfg, QString envelopeText,
                                                      std::optional<QString> expectedVersion, QString location)
{
    if (cfg.provider == u"http")
        co_return co_await writeHttp(std::move(cfg), std::move(envelopeText), std::move(expectedVersion));
    if (isGitea(cfg))
        co_return co_await writeGitea(std::move(cfg), std::move(envelopeText), std::move(expectedVersion),
                                      std::move(location));
    co_return co_await writeGist(std::move(cfg), std::move(envelopeText), std::move(expectedVersion),
                                 std::move(location));
}
