/*
 * Lists the stored versions of the vault and fetches the text of one of them, from a GitHub gist's
 * commits or from the commits of a file in a Gitea repository. The two public coroutines pick the
 * provider's helper, which builds the address, sends through get() and turns the JSON answer into
 * version entries or text. A 404 to a list or version request becomes an empty page or no text,
 * while other refused or malformed answers are raised as errors. Nothing is kept between calls:
 * config and location come in anew each time.
 */
#include "VaultHistory.h"

#include "Errors.h"
#include "GistJson.h"
#include "HttpClient.h"
#include "StorageShared.h"
#include "VaultStorage.h"
#include "WorkerTask.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrlQuery>

namespace {

using StorageShared::pathSegment;
using StorageShared::providerOf;

// Gitea returns early with its own "token " scheme; the other providers take what
// VaultStorage::authHeaders() builds. An empty Gitea token sends no Authorization header at all,
// so the request goes out anonymously instead of with a blank credential.
HeaderMap headersFor(const StorageConfig& cfg)
{
    HeaderMap headers;
    if (providerOf(cfg) == Provider::Gitea) {
        headers.append({QStringLiteral("Accept"), QStringLiteral("application/json")});
        if (!cfg.gitea.token.isEmpty())
            headers.append({QStringLiteral("Authorization"), QStringLiteral("token ") + cfg.gitea.token});
        return headers;
    }
    headers = VaultStorage::authHeaders(cfg);
    headers.append({QStringLiteral("X-GitHub-Api-Version"), QStringLiteral("2022-11-28")});
    return headers;
}

// The order matters: a rate limit can arrive as 403, so it is ruled out before 401 and 403 are
// reported as missing permission. The statuses left after that are judged by
// VaultStorage::check().
void checkAnswer(const HttpClient::Response& r, const StorageConfig& cfg, const QString& action)
{
    StorageShared::throwIfRateLimited(r);
    if (r.status == 401 || r.status == 403) {
        throw AppError(providerOf(cfg) == Provider::Gitea
                           ? QStringLiteral("Gitea 令牌无权读取仓库的提交历史（需要仓库读取权限，HTTP %1）").arg(r.status)
                           : QStringLiteral("Token 无权读取 Gist 的历史版本（需要 gist 权限，HTTP %1）").arg(r.status));
    }
    VaultStorage::check(r.status, cfg, action);
}

QJsonDocument parseJson(const QByteArray& body, const QString& what)
{
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(QStringLiteral("%1格式无效：%2").arg(what, error.errorString()));
    return doc;
}

// Looks only for a rel=next relation, quoted or not, and leaves the address in it unused, because
// callers count pages themselves.
bool linksNext(const HttpClient::Response& r)
{
    static const QRegularExpression next(QStringLiteral(R"(rel\s*=\s*"?next"?)"));
    return next.match(QString::fromLatin1(r.header("Link"))).hasMatch();
}

// Gives UTC, so entries with different offsets compare and sort alike: 10:00 at +08:00 becomes
// 02:00 UTC. A missing or unreadable date gives an invalid QDateTime and does not fail the list.
QDateTime stamp(const QJsonValue& v)
{
    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODate);
    return t.isValid() ? t.toUTC() : QDateTime();
}

struct GiteaPlace {
    QString owner, repo, file;
};

// Exactly three non-empty parts are accepted. "me/repo/vault.json" passes; "me//vault.json" has an
// empty part and "me/repo/dir/vault.json" has four, so both give none, and callers then answer
// without sending a request.
std::optional<GiteaPlace> giteaPlace(const QString& location)
{
    const QStringList parts = location.split(u'/');
    if (parts.size() != 3 || parts.contains(QString()))
        return std::nullopt;
    return GiteaPlace {parts[0], parts[1], parts[2]};
}

std::optional<QString> utf8(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end count as an error; otherwise the decoder would
    // hold it back for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding runs when the result is converted to QString, so hasError() means something
    // only after this line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Statuses in `answers` are handed back, not raised.
QCoro::Task<HttpClient::Response> get(StorageConfig cfg, QUrl url, QString action, QList<int> answers)
{
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await expression twice.
    QNetworkRequest request = HttpClient::makeRequest(url, headersFor(cfg));
    QCoro::Task<HttpClient::Response> sending = HttpClient::send(std::move(request), "GET");
    HttpClient::Response r = co_await std::move(sending);
    // A status in the list skips the rate limit and permission checks too, so the caller has to
    // handle each one it names before it reads the body.
    if (!answers.contains(r.status))
        checkAnswer(r, cfg, action);
    co_return r;
}

// GitHub's "List gist commits": an array of {version, committed_at, user, ...}, paged by
// page/per_page with a Link header.
QCoro::Task<VaultHistory::VersionPage> listGist(StorageConfig cfg, QString location, int page, int perPage)
{
    const QUrl url = VaultStorage::makeURL(cfg, QStringLiteral("/gists/") + pathSegment(gistIdOf(location)) + QStringLiteral("/commits"),
                                           QStringLiteral("per_page=%1&page=%2").arg(perPage).arg(page));
    QCoro::Task<HttpClient::Response> asking = get(cfg, url, QStringLiteral("读取 Gist 历史版本列表"), {404});
    const HttpClient::Response r = co_await std::move(asking);
    VaultHistory::VersionPage out;
    if (r.status == 404)
        co_return out;
    const QJsonDocument doc = parseJson(r.body, QStringLiteral("Gist 历史版本列表"));
    if (!doc.isArray())
        throw DecodingError(QStringLiteral("Gist 历史版本列表格式无效：应为数组"));
    for (const QJsonValue& item : doc.array()) {
        const QJsonObject c = item.toObject();
        const QString version = c.value(QStringLiteral("version")).toString();
        // An entry without an id could never be fetched later, so the whole answer is refused
        // rather than shown with a gap. Date and user are optional: a null "user" yields an empty
        // name through the empty object toObject() returns.
        if (version.isEmpty())
            throw DecodingError(QStringLiteral("Gist 历史版本列表格式无效：缺少 \"version\""));
        out.versions.append({version, stamp(c.value(QStringLiteral("committed_at"))),
                             c.value(QStringLiteral("user")).toObject().value(QStringLiteral("login")).toString()});
    }
    // An empty page ends the list whatever the Link header says, so a caller that pages on while
    // hasMore is set cannot go round for ever.
    out.hasMore = linksNext(r) && !out.versions.isEmpty();
    co_return out;
}

// Gitea's "Get a list of all commits from a repository" with `path`: an array of Commit,
// paged by page/limit; X-HasMore (newer servers), a Link header and X-Total-Count tell
// whether more follow. Stat, verification and the file list are asked away: they cost
// the server a diff per commit.
QCoro::Task<VaultHistory::VersionPage> listGitea(StorageConfig cfg, QString location, int page, int perPage)
{
    const auto place = giteaPlace(location);
    if (!place)
        co_return VaultHistory::VersionPage {};
    const QString path = QStringLiteral("/repos/%1/%2/commits").arg(pathSegment(place->owner), pathSegment(place->repo));
    const QString query = QStringLiteral("path=%1&page=%2&limit=%3&stat=false&verification=false&files=false")
                              .arg(pathSegment(place->file)).arg(page).arg(perPage);
    QCoro::Task<HttpClient::Response> asking = get(cfg, VaultStorage::makeURL(cfg, path, query), QStringLiteral("读取 Gitea 提交历史"), {404, 409});
    const HttpClient::Response r = co_await std::move(asking);
    VaultHistory::VersionPage out;
    // A repository without commits answers 409 ("empty"), a missing one 404.
    if (r.status == 404 || r.status == 409)
        co_return out;
    const QJsonDocument doc = parseJson(r.body, QStringLiteral("Gitea 提交历史"));
    if (!doc.isArray())
        throw DecodingError(QStringLiteral("Gitea 提交历史格式无效：应为数组"));
    for (const QJsonValue& item : doc.array()) {
        const QJsonObject c = item.toObject();
        const QString sha = c.value(QStringLiteral("sha")).toString();
        if (sha.isEmpty())
            throw DecodingError(QStringLiteral("Gitea 提交历史格式无效：缺少 \"sha\""));
        const QJsonObject commit = c.value(QStringLiteral("commit")).toObject();
        const QJsonObject committer = commit.value(QStringLiteral("committer")).toObject();
        // The committer's date comes first, and "created" stands in only when that is absent or
        // unreadable.
        QDateTime when = stamp(committer.value(QStringLiteral("date")));
        if (!when.isValid())
            when = stamp(c.value(QStringLiteral("created")));
        // The top-level author is the server account, which is null when the commit matches none;
        // the name written in the commit itself is used then.
        QString author = c.value(QStringLiteral("author")).toObject().value(QStringLiteral("login")).toString();
        if (author.isEmpty())
            author = commit.value(QStringLiteral("author")).toObject().value(QStringLiteral("name")).toString();
        out.versions.append({sha, when, author});
    }
    // The signs are asked in order of directness, and an X-HasMore header settles it even when it
    // says false. The Link header comes next and the total last.
    const QByteArray hasMore = r.header("X-HasMore").trimmed().toLower();
    if (!hasMore.isEmpty()) {
        out.hasMore = hasMore == "true";
    } else if (linksNext(r)) {
        out.hasMore = true;
    } else {
        bool ok = false;
        const qint64 total = r.header("X-Total-Count").trimmed().toLongLong(&ok);
        // The total is compared with the entries covered up to this page: page 2 of 30 covers 60,
        // so a total of 61 means more and 60 means the end. The widening to qint64 keeps a large
        // page number from overflowing the product. Without a readable total there is no further
        // page.
        out.hasMore = ok && qint64(page) * perPage < total;
    }
    out.hasMore = out.hasMore && !out.versions.isEmpty();
    co_return out;
}

// Decides whether the raw file's address may receive the credential. Scheme, whole host and port
// must equal those of the API, with a missing port read as 443 or 80, so an explicit 443 on https
// still matches. The one other host allowed is GitHub's raw gist host, and only over https.
bool mayCarryToken(const StorageConfig& cfg, const QUrl& raw)
{
    const QUrl api(VaultStorage::apiBase(cfg));
    const auto port = [](const QUrl& u) { return u.port(u.scheme() == u"https" ? 443 : 80); };
    if (api.scheme() == raw.scheme() && api.host().compare(raw.host(), Qt::CaseInsensitive) == 0 && port(api) == port(raw))
        return true;
    return raw.scheme() == u"https" && raw.host().toLower() == u"gist.githubusercontent.com";
}

QCoro::Task<std::optional<QString>> fetchGist(StorageConfig cfg, QString location, QString id)
{
    const QUrl url = VaultStorage::makeURL(cfg, QStringLiteral("/gists/") + pathSegment(gistIdOf(location)) + u'/' + pathSegment(id));
    QCoro::Task<HttpClient::Response> asking = get(cfg, url, QStringLiteral("读取 Gist 历史版本"), {404});
    const HttpClient::Response r = co_await std::move(asking);
    if (r.status == 404)
        co_return std::nullopt;
    QCoro::Task<Gist> decoding = runOnWorker([body = r.body] { return VaultStorage::decodeGist(body); });
    const Gist gist = co_await std::move(decoding);
    const QString name = gistFileOf(location, cfg.vault);
    // The name comes from the location, so a revision in which the file was called something else
    // counts as having no text.
    if (!gist.files || !gist.files->contains(name))
        co_return std::nullopt;
    const GistFile file = gist.files->value(name);
    if (!file.truncated || file.rawUrl.isEmpty())
        co_return file.content;
    // A large file comes truncated: its whole text is at raw_url.
    const QUrl raw(file.rawUrl, QUrl::StrictMode);
    if (!raw.isValid() || (raw.scheme() != u"https" && raw.scheme() != u"http"))
        throw AppError(QStringLiteral("Gist 文件地址无效"));
    const bool withToken = mayCarryToken(cfg, raw);
    // The open redirect policy is used only for the request without headers; one that carries the
    // token keeps the same-origin default, so a redirect cannot take the token to another host.
    QNetworkRequest request = withToken ? HttpClient::makeRequest(raw, headersFor(cfg))
                                        : HttpClient::makeRequest(raw, {}, HttpClient::Redirects::Any);
    QCoro::Task<HttpClient::Response> sending = HttpClient::send(std::move(request), "GET");
    const HttpClient::Response rr = co_await std::move(sending);
    checkAnswer(rr, cfg, QStringLiteral("读取 Gist 文件"));
    co_return QString::fromUtf8(rr.body);
}

// The file at a commit: "Gets the metadata and contents of a file" with `ref`.
QCoro::Task<std::optional<QString>> fetchGitea(StorageConfig cfg, QString location, QString id)
{
    const auto place = giteaPlace(location);
    if (!place)
        co_return std::nullopt;
    // The multi-argument arg() fills all markers in one pass, so percent escapes inside an encoded
    // name are not mistaken for markers.
    const QString path = QStringLiteral("/repos/%1/%2/contents/%3").arg(pathSegment(place->owner), pathSegment(place->repo), pathSegment(place->file));
    QCoro::Task<HttpClient::Response> asking =
        get(cfg, VaultStorage::makeURL(cfg, path, QStringLiteral("ref=") + pathSegment(id)), QStringLiteral("读取 Gitea 历史版本"), {404});
    const HttpClient::Response r = co_await std::move(asking);
    if (r.status == 404)
        co_return std::nullopt;
    const QJsonDocument doc = parseJson(r.body, QStringLiteral("Gitea 文件"));
    const QJsonValue content = doc.object().value(QStringLiteral("content"));
    // Also catches a path that is a directory: the answer is then an array, object() is empty, and
    // "content" is missing.
    if (!content.isString())
        throw DecodingError(QStringLiteral("Gitea 文件格式无效：回答中没有文件内容"));
    QByteArray encoded = content.toString().toLatin1();
    // The strict decoding below refuses any character outside the alphabet, line breaks included,
    // so wrapped Base64 has to be joined first.
    encoded.replace('\n', "").replace('\r', "");
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw DecodingError(QStringLiteral("Gitea 文件格式无效：内容不是 Base64"));
    const std::optional<QString> text = utf8(*decoded);
    if (!text)
        throw DecodingError(QStringLiteral("Gitea 文件的内容不是 UTF-8 文本"));
    co_return text;
}

} // namespace

// An empty result means history is available. A provider text that is not known gives no reason
// either, in keeping with providerOf(), which treats it as GitHub.
QString VaultHistory::unsupportedReason(const StorageConfig& cfg)
{
    if (cfg.provider == u"gitee")
        return QStringLiteral("Gitee 的 Gist 接口不提供历史版本");
    if (cfg.provider == u"http")
        return QStringLiteral("自定义 HTTP 存储不保留历史版本");
    return {};
}

QCoro::Task<VaultHistory::VersionPage> VaultHistory::listVersions(StorageConfig cfg, QString location, int page, int perPage)
{
    // Both values are clamped before they reach a query or the page arithmetic: perPage 0 becomes
    // 1, a too large one becomes kMaxPerPage, and page 0 or below becomes 1, since pages count
    // from 1.
    perPage = qBound(1, perPage, kMaxPerPage);
    page = qMax(1, page);
    switch (providerOf(cfg)) {
    case Provider::Github:
        {
        QCoro::Task<VersionPage> t = listGist(std::move(cfg), std::move(location), page, perPage);
        co_return co_await std::move(t);
    }
    case Provider::Gitea:
        {
        QCoro::Task<VersionPage> t = listGitea(std::move(cfg), std::move(location), page, perPage);
        co_return co_await std::move(t);
    }
    // Providers without history give an empty page, not an error; the text to show for them comes
    // from unsupportedReason(). With no default label, a compiler that checks switches can point
    // out a newly added provider.
    case Provider::Gitee:
    case Provider::Http:
    case Provider::Unknown:
        break;
    }
    co_return VersionPage {};
}

// None means the version, its file or the place was not found, or the provider has no history.
// Text that was found but cannot be decoded at Gitea raises DecodingError instead, so the two
// cases stay apart.
QCoro::Task<std::optional<QString>> VaultHistory::fetchVersion(StorageConfig cfg, QString location, QString id)
{
    switch (providerOf(cfg)) {
    case Provider::Github:
        {
        QCoro::Task<std::optional<QString>> t = fetchGist(std::move(cfg), std::move(location), std::move(id));
        co_return co_await std::move(t);
    }
    case Provider::Gitea:
        {
        QCoro::Task<std::optional<QString>> t = fetchGitea(std::move(cfg), std::move(location), std::move(id));
        co_return co_await std::move(t);
    }
    case Provider::Gitee:
    case Provider::Http:
    case Provider::Unknown:
        break;
    }
    co_return std::nullopt;
}
