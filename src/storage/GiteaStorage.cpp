/*
 * Stores the envelope as one base64 file through a Gitea server's contents API. Reading and
 * writing first try the location remembered by the caller; without a usable one they ask the
 * server for the token's user and aim at that user's own repository. The file's sha doubles as the
 * version handed out by a read and as the condition of the next update, and a refused condition
 * surfaces as ConflictError. A write returns the new sha and the location it used, which the
 * caller passes back on the next call.
 */
#include "GiteaStorage.h"

#include "Errors.h"
#include "StorageShared.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace StorageShared;

namespace {

const QString kMissingApi = QStringLiteral("请先配置 Gitea API 地址");

// Where the vault is: one file in a repository.
struct GiteaTarget {
    QString owner;
    QString repo;
    QString file;

    QString location() const { return owner + u'/' + repo + u'/' + file; }
    // Takes exactly three non-empty parts: "a/b/c" gives a target, while "", "a/b" and "a//c" give
    // none. Callers treat none as "no remembered place" and look up the user's own repository, so
    // an empty or foreign location is not an error.
    static std::optional<GiteaTarget> fromLocation(const QString& text)
    {
        const QStringList parts = text.split(u'/');
        if (parts.size() != 3 || parts.contains(QString()))
            return std::nullopt;
        return GiteaTarget {parts[0], parts[1], parts[2]};
    }
};

QString contentsPath(const GiteaTarget& t)
{
    // The three-argument arg() substitutes in one pass. Chained calls could take a "%2F" inside an
    // already encoded segment for the placeholder %2.
    return QStringLiteral("/repos/%1/%2/contents/%3").arg(pathSegment(t.owner), pathSegment(t.repo), pathSegment(t.file));
}

HeaderMap giteaHeaders(const StorageConfig& cfg, bool json = false)
{
    HeaderMap headers;
    if (json)
        headers.append({QStringLiteral("Content-Type"), QStringLiteral("application/json")});
    headers.append({QStringLiteral("Accept"), QStringLiteral("application/json")});
    // With an empty token the header is left out altogether, so the request goes out anonymously.
    if (!cfg.gitea.token.isEmpty())
        headers.append({QStringLiteral("Authorization"), QStringLiteral("token ") + cfg.gitea.token});
    return headers;
}

// Costs one request, because the account name is not in the configuration and only the server can
// tell whose token it is. Like the other coroutines here it takes its arguments by value: a
// reference could dangle once the coroutine is suspended.
QCoro::Task<GiteaTarget> giteaOwnTarget(StorageConfig cfg)
{
    const auto response = co_await sendChecked(HttpClient::makeRequest(VaultStorage::makeURL(cfg, QStringLiteral("/user")), giteaHeaders(cfg)),
                                               "GET", {}, cfg, QStringLiteral("读取 Gitea 用户"));
    const QJsonValue login = jsonObject(response.body, QStringLiteral("Gitea 用户")).value(QStringLiteral("login"));
    // An empty login would produce a path without an owner, and a location that fromLocation
    // refuses on the next call.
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
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(VaultStorage::makeURL(cfg, contentsPath(target)), giteaHeaders(cfg)), "GET");
    // Tested before checkResponse, so that a missing file is an ordinary result which leads to the
    // fallback or to a create.
    if (response.status == 404)
        co_return std::nullopt;
    checkResponse(response, cfg, QStringLiteral("读取 Gitea 文件"));
    const QJsonObject obj = jsonObject(response.body, QStringLiteral("Gitea 文件"));
    const QJsonValue sha = obj.value(QStringLiteral("sha"));
    const QJsonValue content = obj.value(QStringLiteral("content"));
    // An answer without a "type" string counts as a file. A missing sha is refused because no
    // later update could name the version it replaces.
    if (obj.value(QStringLiteral("type")).toString(QStringLiteral("file")) != u"file" || !sha.isString())
        throw DecodingError(QStringLiteral("Gitea 文件格式无效：\"%1\" 不是文件").arg(target.file));
    // No content is not an empty vault: read as "", the next save would create over it.
    // Gitea leaves it out of files above its API blob size limit.
    if (!content.isString())
        throw DecodingError(content.isNull() || content.isUndefined()
                                ? QStringLiteral("Gitea 文件格式无效：回答中没有文件内容（文件可能超过服务器 API 的大小上限）")
                                : QStringLiteral("Gitea 文件格式无效：内容不是 Base64"));
    QByteArray encoded = content.toString().toLatin1();
    // The strict decoder below stops at any character outside the Base64 alphabet, line breaks
    // included, so wrapped content is joined first: "QUJD", a line break and "REVG" become
    // "QUJDREVG", which decodes to "ABCDEF".
    encoded.replace('\n', "").replace('\r', "");
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw DecodingError(QStringLiteral("Gitea 文件格式无效：内容不是 Base64"));
    std::optional<QString> text = utf8Text(*decoded);
    if (!text)
        throw DecodingError(QStringLiteral("Gitea 文件的内容不是 UTF-8 文本"));
    co_return GiteaFile {*text, sha.toString()};
}

// Tries the remembered location, then the user's own repository. An empty RemoteRead comes back
// only when no file was found at either; other failures raise.
QCoro::Task<RemoteRead> readGitea(StorageConfig cfg, QString knownVersion, QString location)
{
    if (VaultStorage::apiBase(cfg).isEmpty())
        throw AppError(kMissingApi);
    std::optional<GiteaTarget> target = GiteaTarget::fromLocation(location);
    std::optional<GiteaFile> file;
    if (target)
        file = co_await giteaGet(cfg, *target);
    if (!file) {
        const GiteaTarget own = co_await giteaOwnTarget(cfg);
        // When the remembered place is the own place, its absence is already known and a second
        // request would tell nothing new.
        if (!target || own.location() != target->location())
            file = co_await giteaGet(cfg, own);
        target = own;
    }
    RemoteRead read;
    if (!file)
        co_return read;
    read.location = target->location();
    read.version = file->sha;
    // An empty knownVersion means the caller has nothing to compare with, so it never counts as
    // unchanged. The text is filled in either way.
    read.unchanged = !knownVersion.isEmpty() && knownVersion == file->sha;
    read.text = file->text;
    co_return read;
}

// The presence of a sha turns the body from a create into an update. The text travels as Base64 of
// its UTF-8 bytes: "{}" becomes "e30=".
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
        // An answer that is no JSON object, or whose "content" is no object, ends in the same
        // "unconfirmed" error as a missing sha. A parse error would hide that the write may have
        // taken place.
        content = jsonObject(body, QStringLiteral("Gitea 写入结果")).value(QStringLiteral("content")).toObject();
    } catch (const KrError&) {
        throw AppError(unconfirmed);
    }
    const QString sha = content.value(QStringLiteral("sha")).toString();
    // "name" stands in only when "path" is not a string. The result must equal the file asked for,
    // so a sha of some other file is never returned as the new version.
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
    // Posts the file straight away and creates the repository only after a 404, so the usual case
    // costs one request. The same post is then repeated once; a second 404 goes to checkResponse
    // instead of starting another round.
    const QUrl url = VaultStorage::makeURL(cfg, contentsPath(target));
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
            HttpClient::makeRequest(VaultStorage::makeURL(cfg, QStringLiteral("/user/repos")), giteaHeaders(cfg, true)), "POST",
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
        HttpClient::makeRequest(VaultStorage::makeURL(cfg, contentsPath(target)), giteaHeaders(cfg, true)), "PUT",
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

// The expected version selects one of three modes: an empty string demands that the file does not
// exist yet, a sha demands that exact version, and no value writes over whatever is there.
QCoro::Task<RemoteWrite> writeGitea(StorageConfig cfg, QString text, std::optional<QString> expected, QString location)
{
    if (VaultStorage::apiBase(cfg).isEmpty())
        throw AppError(kMissingApi);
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
        // Even an unconditional write needs the current sha for Gitea's update call. A change
        // between this read and the write therefore still raises ConflictError.
        std::optional<GiteaFile> current = co_await giteaGet(cfg, *target);
        if (!current && !location.isEmpty()) {
            const GiteaTarget own = co_await giteaOwnTarget(cfg);
            if (own.location() != target->location()) {
                // Moves the target even if the own file turns out to be missing, so that the
                // create below and the returned location both refer to the user's own repository.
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

} // namespace

// Not a coroutine itself: the configuration is copied into the one it starts, which then no longer
// depends on this object.
QCoro::Task<RemoteRead> GiteaStorage::read(QString knownVersion, QString location)
{
    return readGitea(m_cfg, std::move(knownVersion), std::move(location));
}

QCoro::Task<RemoteWrite> GiteaStorage::write(QString envelopeText, std::optional<QString> expectedVersion,
                                             QString location)
{
    return writeGitea(m_cfg, std::move(envelopeText), std::move(expectedVersion), std::move(location));
}
