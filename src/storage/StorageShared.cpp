/*
 * Builds request addresses and headers from the storage config, turns HTTP answers into parsed
 * data or thrown errors, and takes version strings apart. A request's address comes from
 * makeURL(), which joins the trimmed API root, the path and the query parts. Its answer goes
 * through checkResponse(), which looks for a rate limit first, then for a refused gist write, and
 * leaves the bare status to VaultStorage::check(). No state is kept between calls: the config is
 * handed in each time, and the only globals are the two version markers.
 */
#include "StorageShared.h"

#include "Errors.h"
#include "VaultStorage.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

#include <cmath>

// Every choice by provider in the code below goes through here, so the later comparisons never
// meet Unknown and need no branch for it.
Provider StorageShared::providerOf(const StorageConfig& cfg)
{
    const Provider provider = cfg.kind();
    return provider == Provider::Unknown ? Provider::Github : provider;
}

// ---- addresses ----

namespace StorageShared {

// Walks the UTF-16 text by code point and escapes the UTF-8 bytes of whatever is not a letter or
// digit: "a-b" becomes "a%2Db", while "é" stays as it is because it counts as a letter.
QString encodeToken(const QString& token)
{
    QString out;
    for (qsizetype i = 0; i < token.size(); ++i) {
        char32_t cp = token.at(i).unicode();
        qsizetype len = 1;
        // A surrogate pair is taken as one code point, so an emoji is classified once and escaped
        // as its four UTF-8 bytes. Taken in halves, neither would encode properly. The size check
        // keeps a high surrogate at the end from reading past the text.
        if (QChar::isHighSurrogate(cp) && i + 1 < token.size() && token.at(i + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(token.at(i), token.at(i + 1));
            len = 2;
        }
        const QString piece = token.mid(i, len);
        if (QChar::isLetterOrNumber(cp)) {
            out += piece;
        } else {
            // The byte is unsigned so that values above 0x7F do not turn into huge numbers in
            // uint(). The width of 2 pads with zero: a line feed gives "%0A", not "%A".
            for (unsigned char byte : piece.toUtf8())
                out += QStringLiteral("%%1").arg(uint(byte), 2, 16, QLatin1Char('0')).toUpper();
        }
        // The loop's own increment covers one unit; this skips the second half of a pair.
        i += len - 1;
    }
    return out;
}

// Can be called repeatedly on the same address: "/gists" with "a=1" gives "/gists?a=1", and then
// "b=2" gives "/gists?a=1&b=2". The query is added as it stands, so its values must already be
// encoded.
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
    // StrictMode rejects malformed text; the default tolerant mode would quietly correct some of
    // it and the request could go to an address the user did not type.
    const QUrl url(text, QUrl::StrictMode);
    if (!isHttpUrl(url))
        throw AppError(invalidMessage);
    return url;
}

QString pathSegment(const QString& text)
{
    // A slash in the text becomes "%2F" and a question mark "%3F". The result is plain ASCII, so
    // the Latin-1 conversion loses nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace StorageShared

using namespace StorageShared;

QString VaultStorage::apiBase(const StorageConfig& cfg)
{
    // The custom HTTP store has no API root: GitHub's stands in.
    const Provider provider = providerOf(cfg);
    const QString& api = provider == Provider::Gitee ? cfg.gitee.api
                       : provider == Provider::Gitea ? cfg.gitea.api
                                                     : cfg.github.api;
    qsizetype begin = 0;
    qsizetype end = api.size();
    while (begin < end && api.at(begin) == u'/')
        ++begin;
    while (end > begin && api.at(end - 1) == u'/')
        --end;
    return api.mid(begin, end - begin);
}

// Differs from apiBase() only for the custom HTTP store, where it gives the read address instead
// of GitHub's root.
QString VaultStorage::apiRoot(const StorageConfig& cfg)
{
    return providerOf(cfg) == Provider::Http ? cfg.http.read : apiBase(cfg);
}

// `path` should start with a slash, since apiBase() ends without one. `extra` must already be
// encoded. On Gitee with token T, "/gists" and "page=2" end in "/gists?access_token=T&page=2".
QUrl VaultStorage::makeURL(const StorageConfig& cfg, const QString& path, const std::optional<QString>& extra)
{
    QString text = apiBase(cfg) + path;
    if (providerOf(cfg) == Provider::Gitee)
        text = appendQuery(text, QStringLiteral("access_token=") + encodeToken(cfg.gitee.token));
    if (extra)
        text = appendQuery(text, *extra);
    const QUrl url(text, QUrl::StrictMode);
    if (!isHttpUrl(url))
        throw AppError(QStringLiteral("Gist API 地址无效：无法组成 http(s) 请求地址"));
    return url;
}

HeaderMap VaultStorage::authHeaders(const StorageConfig& cfg)
{
    // Gitee's token travels in the address; the custom HTTP store sends GitHub's token
    // here, but its requests take the user's headers instead.
    const Provider provider = providerOf(cfg);
    if (provider == Provider::Gitee)
        return {{QStringLiteral("Accept"), QStringLiteral("application/json")}};
    const QString& token = provider == Provider::Gitea ? cfg.gitea.token : cfg.github.token;
    // Without a token the list is empty, Accept included, so a bare "token " is never sent.
    if (token.isEmpty())
        return {};
    return {
        {QStringLiteral("Authorization"), QStringLiteral("token ") + token},
        {QStringLiteral("Accept"), QStringLiteral("application/vnd.github+json")},
    };
}

// Text that is empty, malformed or not a JSON object gives an empty list, not an error. Values
// that are not strings are flattened to text: true becomes "1", and arrays and objects become
// compact JSON.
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
            // Whole numbers below 2^53 are exact in a double and print as integers, so 3.0 gives
            // "3". Others, such as 1.5, take the shortest form that reads back as the same double.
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
        // A null keeps its header: the name is still appended below, with an empty value.
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            break;
        }
        headers.append({it.key(), value});
    }
    return headers;
}

HeaderMap VaultStorage::userHeaders(const QString& text)
{
    const HeaderMap headers = parseHeaders(text);
    // One bad entry rejects the whole list. A line break in a value would end the header early and
    // let the rest be read as another one, so it is refused here, before a request is built.
    for (const auto& [name, value] : headers) {
        const QByteArray v = value.toUtf8();
        if (!HttpClient::isToken(name.toUtf8()) || v.contains('\r') || v.contains('\n') || v.contains('\0'))
            throw AppError(QStringLiteral("自定义请求头无效：名称或取值含有不允许的字符"));
    }
    return headers;
}

// ---- answers and their errors ----

QJsonDocument StorageShared::parseBody(const QByteArray& body, const QString& what)
{
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError)
        throw DecodingError(QStringLiteral("%1不是有效的 JSON：%2（位置 %3）").arg(what, err.errorString()).arg(err.offset));
    return doc;
}

// A syntax error is raised by parseBody(); valid JSON of another shape, such as an array, gets the
// second message.
QJsonObject StorageShared::jsonObject(const QByteArray& body, const QString& what)
{
    const QJsonDocument doc = parseBody(body, what);
    if (!doc.isObject())
        throw DecodingError(QStringLiteral("%1格式无效：应为对象").arg(what));
    return doc.object();
}

std::optional<QString> StorageShared::utf8Text(const QByteArray& body)
{
    // Stateless makes a sequence cut off at the end of the body an error instead of something held
    // over for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy proxy and the conversion to QString runs the decoder, so hasError()
    // has to be asked after this line.
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

namespace {

// Seconds until a rate-limited request may be retried, -1 when the answer does not say.
qint64 retryAfterSeconds(const HttpClient::Response& r)
{
    // Retry-After is preferred and comes in two forms, a count of seconds or an HTTP date; the
    // date is tried only when the number does not parse.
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
    // X-RateLimit-Reset is a moment in epoch seconds, so the wait is its distance from the local
    // clock: a reset at 1000 seen at 940 gives 60. Moments already past give 0, which keeps -1
    // free to mean "unknown".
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
    // A 403 counts only with one of the two headers, since it can also mean a refused token; a 429
    // needs no further sign.
    return r.header("X-RateLimit-Remaining").trimmed() == "0" || !r.header("Retry-After").isEmpty()
        || r.status == 429;
}

} // namespace

void StorageShared::throwIfRateLimited(const HttpClient::Response& r)
{
    if (!isRateLimited(r))
        return;
    const qint64 wait = retryAfterSeconds(r);
    // Below 120 seconds the text gives seconds. From there minutes are rounded up so that nobody
    // retries too early: 120 gives 2 and 121 gives 3.
    const QString when = wait < 0 ? QStringLiteral("稍后")
        : wait < 120              ? QStringLiteral("%1 秒后").arg(wait)
                                  : QStringLiteral("%1 分钟后").arg((wait + 59) / 60);
    throw AppError(QStringLiteral("请求过于频繁，服务器暂时限制了访问，请在%1重试（HTTP %2）").arg(when).arg(r.status));
}

void StorageShared::checkResponse(const HttpClient::Response& r, const StorageConfig& cfg, const QString& action,
                                  Request kind, bool notFoundIsAnAnswer)
{
    if (notFoundIsAnAnswer && r.status == 404)
        return;
    // Has to come before check(), which would report a rate limit's 403 as a bad token.
    throwIfRateLimited(r);
    const Provider provider = providerOf(cfg);
    // With Gitea and the HTTP store excluded, this concerns GitHub and Gitee writes; a 404 on a
    // read falls through to check().
    if (kind == Request::Write && r.status == 404 && provider != Provider::Gitea && provider != Provider::Http)
        throw AppError(QStringLiteral("令牌没有创建或修改 Gist 的权限（需要 gist 权限，HTTP 404）"));
    VaultStorage::check(r.status, cfg, action);
}

// The parameters are taken by value because the coroutine suspends while the request runs, and
// `cfg` and `action` are used after it resumes. A 404 throws here, as checkResponse() keeps its
// default.
QCoro::Task<HttpClient::Response> StorageShared::sendChecked(QNetworkRequest request, QByteArray method,
                                                             QByteArray body, StorageConfig cfg, QString action,
                                                             Request kind)
{
    HttpClient::Response r = co_await HttpClient::send(std::move(request), std::move(method), std::move(body));
    checkResponse(r, cfg, action, kind);
    co_return r;
}

// Judges by the status alone: 2xx returns, and anything else throws, including a redirect status
// that gets this far.
void VaultStorage::check(int status, const StorageConfig& cfg, const QString& action)
{
    if (status >= 200 && status <= 299)
        return;
    const Provider provider = providerOf(cfg);
    if ((status == 401 || status == 403) && provider == Provider::Gitea)
        throw AppError(QStringLiteral("Gitea 令牌无效或缺少仓库权限（HTTP %1）").arg(status));
    if ((status == 401 || status == 403) && provider == Provider::Http)
        throw AppError(QStringLiteral("HTTP 存储拒绝访问：请检查自定义请求头中的凭据（HTTP %1）").arg(status));
    // Gitea and the HTTP store have thrown above, so only GitHub and Gitee are left to tell apart.
    if (status == 401 || status == 403) {
        const bool gitee = provider == Provider::Gitee;
        const QString label = gitee ? QStringLiteral("Gitee 私人令牌") : QStringLiteral("Token");
        const QString scope = gitee ? QStringLiteral("gists 和 user_info 权限") : QStringLiteral("gist 写入权限");
        throw AppError(label + QStringLiteral("无效或缺少") + scope + QStringLiteral("（HTTP %1）").arg(status));
    }
    throw AppError(action + QStringLiteral("失败：HTTP %1").arg(status));
}

// ---- versions ----

namespace {

const QString kEtagPart = QStringLiteral(";etag:");
// Versions before the content decided: the custom HTTP store's ETag alone.
const QString kOldEtag = QStringLiteral("etag:");

} // namespace

StorageShared::VersionParts StorageShared::splitVersion(const QString& version)
{
    // The first marker splits, so an identity must not contain ";etag:" itself. "sha256:ab;etag:X"
    // gives the identity "sha256:ab" and the etag "X".
    const qsizetype at = version.indexOf(kEtagPart);
    if (at >= 0)
        return {version.left(at), version.mid(at + kEtagPart.size()).toLatin1()};
    // The old form has no identity, only a validator, so sameText() never matches it.
    if (version.startsWith(kOldEtag))
        return {QString(), version.mid(kOldEtag.size()).toLatin1()};
    return {version, {}};
}

// Without a usable validator the identity is returned bare, which splitVersion() reads back with
// an empty etag. Latin-1 in both directions keeps the etag's bytes unchanged.
QString StorageShared::withEtag(const QString& identity, const QByteArray& etag)
{
    // A validator with a line break could not travel back in a header.
    if (etag.isEmpty() || etag.contains('\r') || etag.contains('\n'))
        return identity;
    return identity + kEtagPart + QString::fromLatin1(etag);
}

bool StorageShared::sameText(const QString& known, const QString& version)
{
    const QString identity = splitVersion(known).identity;
    // Two empty identities prove nothing about the content, so they do not count as the same text.
    return !identity.isEmpty() && identity == splitVersion(version).identity;
}

// Hashes the exact bytes, so a change of whitespace alone gives a new version. The result is
// "sha256:" and 64 hex digits, which cannot contain the etag marker.
QString VaultStorage::contentVersion(const QByteArray& body)
{
    return QStringLiteral("sha256:")
        + QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
}

