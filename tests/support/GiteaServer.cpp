/*
 * Answers a small part of Gitea's REST API from repositories held in memory: the user call,
 * creating a repository, listing its commits, and reading, creating and updating single files.
 * Each request goes through serve(), which tries the injected answers first, then the path prefix
 * and the token, and then routes to a handler that builds the JSON reply. A repository keeps its
 * state twice: the current bytes by path, and an append-only list of commits, oldest first.
 * Whatever writes a file must update both, since plain reads use the first while the commit list
 * and reads at an older commit use the second.
 */
#include "GiteaServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QTimeZone>
#include <QUrlQuery>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

// The handler captures this, so every request m_http hands over is answered from this object's own
// repositories, token and injections.
GiteaServer::GiteaServer(QObject* parent)
    : QObject(parent)
    , m_http([this](const HttpRequest& r) { return serve(r); })
{
}

bool GiteaServer::start()
{
    return m_http.start();
}

QString GiteaServer::origin() const
{
    return m_http.origin();
}

// serve() accepts only paths under this same prefix and cuts it off by length, so the two have to
// change together.
QString GiteaServer::baseUrl() const
{
    return origin() + QStringLiteral("/api/v1");
}

// Git's own blob id: SHA-1 over a header with the size, a NUL byte, and then the content. Five
// bytes "hello" are hashed as "blob 5", NUL, "hello". The result depends on the content alone, so
// equal files share a sha and writing identical bytes leaves it unchanged.
QString GiteaServer::blobSha(const QByteArray& bytes)
{
    const QByteArray blob = "blob " + QByteArray::number(bytes.size()) + '\0' + bytes;
    return QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha1).toHex());
}

// A repository that brings its own commits keeps them as they are. Otherwise each file gets one
// commit in the map's key order, so "a.txt" and "b.txt" become two commits with "b.txt" the
// newest. With neither files nor commits it stays empty, which the commit list answers with 409.
void GiteaServer::addRepo(const Repo& repo)
{
    m_repos.append(repo);
    Repo& added = m_repos.last();
    const QMap<QString, QByteArray> files = added.files;
    if (added.commits.isEmpty())
        for (auto it = files.constBegin(); it != files.constEnd(); ++it)
            commit(added, it.key(), it.value());
}

// Records one change of one file at the end of the history. It leaves repo.files alone, so callers
// that change a file store the bytes there themselves.
void GiteaServer::commit(Repo& repo, const QString& path, const QByteArray& bytes)
{
    Repo::Commit c;
    c.path = path;
    c.bytes = bytes;
    // The clock moves on a second for every commit, across all repositories, so no two commits
    // made here share a time.
    c.when = ++m_clock;
    c.author = repo.owner;
    // The number of earlier commits is part of the hashed text ("me/notes#0..." for the first,
    // "me/notes#1..." for the next), so saving the same bytes twice still gives two different
    // commit shas.
    c.sha = QString::fromLatin1(QCryptographicHash::hash(
        (repo.owner + u'/' + repo.name + u'#' + QString::number(repo.commits.size()) + blobSha(bytes)).toUtf8(),
        QCryptographicHash::Sha1).toHex());
    repo.commits.append(c);
}

// The commit must be an element of repo.commits itself, not a copy, because its position is worked
// out from its address.
QJsonObject GiteaServer::commitJson(const Repo& repo, const Repo::Commit& c) const
{
    const QString base = baseUrl() + QStringLiteral("/repos/%1/%2").arg(repo.owner, repo.name);
    // Times are written with a fixed offset of eight hours, so second 0 reads
    // "1970-01-01T08:00:00+08:00". A client has to honour the offset to get the right moment.
    const QString date = QDateTime::fromSecsSinceEpoch(c.when, QTimeZone(8 * 3600)).toString(Qt::ISODate);
    const QJsonObject person {{QStringLiteral("name"), c.author},
                              {QStringLiteral("email"), c.author + QStringLiteral("@noreply.localhost")},
                              {QStringLiteral("date"), date}};
    const QJsonObject user {{QStringLiteral("id"), 1}, {QStringLiteral("login"), c.author}};
    QJsonArray parents;
    // Pointer distance from the start of the list gives the index. The parent is the entry just
    // before it in the whole history, even when the list being answered is filtered by path; index
    // 0 has no parent.
    const qsizetype at = &c - repo.commits.constData();
    if (at > 0) {
        const Repo::Commit& p = repo.commits.at(at - 1);
        parents.append(QJsonObject {{QStringLiteral("url"), base + QStringLiteral("/git/commits/") + p.sha},
                                    {QStringLiteral("sha"), p.sha}});
    }
    return QJsonObject {
        {QStringLiteral("url"), base + QStringLiteral("/git/commits/") + c.sha},
        {QStringLiteral("sha"), c.sha},
        {QStringLiteral("created"), date},
        {QStringLiteral("html_url"), origin() + QStringLiteral("/%1/%2/commit/%3").arg(repo.owner, repo.name, c.sha)},
        {QStringLiteral("commit"), QJsonObject {
             {QStringLiteral("url"), base + QStringLiteral("/git/commits/") + c.sha},
             {QStringLiteral("author"), person},
             {QStringLiteral("committer"), person},
             {QStringLiteral("message"), QStringLiteral("Update ") + c.path + u'\n'},
             {QStringLiteral("tree"), QJsonObject {{QStringLiteral("sha"), blobSha(c.sha.toUtf8())}}},
         }},
        {QStringLiteral("author"), user},
        {QStringLiteral("committer"), user},
        {QStringLiteral("parents"), parents},
        {QStringLiteral("files"), QJsonValue::Null},
        {QStringLiteral("stats"), QJsonValue::Null},
    };
}

// Lists a repository's commits newest first, optionally only those that changed one path, and
// describes the paging in both the count headers and a Link header.
HttpReply GiteaServer::commits(const HttpRequest& request, const QString& owner, const QString& name)
{
    Repo* repo = findRepo(owner, name);
    // A private repository of another owner gets the same answer as one that does not exist, so
    // the reply does not reveal it.
    if (!repo || (repo->isPrivate && repo->owner != m_login))
        return apiError(404, QStringLiteral("The target couldn't be found."));
    if (repo->commits.isEmpty())
        return apiError(409, QStringLiteral("Git Repository is empty."));
    const QUrlQuery query = request.queryItems();
    const QString path = query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
    // A missing or unreadable number parses as 0, which gives page 1 here and the default of 30
    // entries below. A limit of 120 is cut to 50.
    const int page = qMax(1, query.queryItemValue(QStringLiteral("page")).toInt());
    int limit = query.queryItemValue(QStringLiteral("limit")).toInt();
    limit = limit <= 0 ? 30 : qMin(limit, 50);
    QList<const Repo::Commit*> matching;
    // The history is stored oldest first, so it is walked backwards. Pointers are kept instead of
    // copies because commitJson() needs the address within the list.
    for (qsizetype i = repo->commits.size() - 1; i >= 0; --i) {
        if (path.isEmpty() || repo->commits[i].path == path)
            matching.append(&repo->commits[i]);
    }
    QJsonArray items;
    // Page 2 with a limit of 30 starts at index 30. The product is computed in qsizetype so that a
    // huge page number does not overflow int; a page past the end gives an empty array.
    for (qsizetype i = qsizetype(page - 1) * limit; i < matching.size() && items.size() < limit; ++i)
        items.append(commitJson(*repo, *matching[i]));
    HttpReply reply;
    reply.body = QJsonDocument(items).toJson(QJsonDocument::Compact);
    const qsizetype total = matching.size();
    // Rounds up: 31 commits at 30 a page give (31 + 29) / 30 = 2 pages, and no matching commits
    // give 0.
    const int pages = int((total + limit - 1) / limit);
    reply.headers.append({"X-Total-Count", QByteArray::number(total)});
    reply.headers.append({"X-Total", QByteArray::number(total)});
    reply.headers.append({"X-Page", QByteArray::number(page)});
    reply.headers.append({"X-PerPage", QByteArray::number(limit)});
    reply.headers.append({"X-PageCount", QByteArray::number(pages)});
    // The total headers are sent either way; only this one can be switched off, which leaves a
    // client to tell from the others whether more pages follow.
    if (m_sendsHasMore)
        reply.headers.append({QByteArray("X-HasMore"), QByteArray(page < pages ? "true" : "false")});
    // Keeps the caller's other query items, such as path and limit, so following a link stays
    // within the same filtered list. The old page item is removed first, as adding alone would
    // leave two of them.
    const auto pageUrl = [&](int n) {
        QUrlQuery q(query);
        q.removeAllQueryItems(QStringLiteral("page"));
        q.addQueryItem(QStringLiteral("page"), QString::number(n));
        return "<" + (origin() + request.path + u'?' + q.toString(QUrl::FullyEncoded)).toUtf8() + ">";
    };
    QList<QByteArray> links;
    if (page < pages)
        links << pageUrl(page + 1) + "; rel=\"next\"" << pageUrl(pages) + "; rel=\"last\"";
    if (page > 1)
        links << pageUrl(1) + "; rel=\"first\"" << pageUrl(page - 1) + "; rel=\"prev\"";
    if (!links.isEmpty())
        reply.headers.append({"Link", links.join(",")});
    return reply;
}

// Returns a copy, so later requests do not change what the caller holds. Unlike findRepo(), it
// compares owner and name with exact case.
std::optional<GiteaServer::Repo> GiteaServer::repo(const QString& owner, const QString& name) const
{
    for (const Repo& r : m_repos) {
        if (r.owner == owner && r.name == name)
            return r;
    }
    return std::nullopt;
}

// Ignores case, so "Me/Notes" finds "me/notes". The pointer leads into m_repos and must not be
// used after another repository has been appended, which may move the elements.
GiteaServer::Repo* GiteaServer::findRepo(const QString& owner, const QString& name)
{
    for (Repo& r : m_repos) {
        if (r.owner.compare(owner, Qt::CaseInsensitive) == 0 && r.name.compare(name, Qt::CaseInsensitive) == 0)
            return &r;
    }
    return nullptr;
}

// Changes a file without going through the API. A client that read the file before now holds an
// outdated sha, so its next PUT is refused if the bytes differ. An unknown repository is ignored.
void GiteaServer::putFile(const QString& owner, const QString& repo, const QString& path, const QByteArray& bytes)
{
    if (Repo* r = findRepo(owner, repo)) {
        r->files.insert(path, bytes);
        commit(*r, path, bytes);
    }
}

void GiteaServer::inject(const QByteArray& method, const QString& pathSuffix, int status, const QByteArray& body,
                         int times)
{
    // Entries are tried in the order they were added, so of two that match the same request the
    // earlier one is used up first.
    m_injections.append({method, pathSuffix, status, body, times});
}

HttpReply GiteaServer::json(int status, const QJsonObject& obj)
{
    HttpReply r;
    r.status = status;
    r.body = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    return r;
}

// Gitea's APIError: {"message": ..., "url": ...}
HttpReply GiteaServer::apiError(int status, const QString& message)
{
    return json(status, QJsonObject {{QStringLiteral("message"), message},
                                     {QStringLiteral("url"), QStringLiteral("https://gitea.example/api/swagger")}});
}

// Describes the file as repo.files holds it. A path that is not there would come out as an empty
// file, so callers check for it or insert it first.
QJsonObject GiteaServer::contentsJson(const Repo& repo, const QString& path) const
{
    const QByteArray bytes = repo.files.value(path);
    const QString sha = blobSha(bytes);
    const QString base = baseUrl() + QStringLiteral("/repos/%1/%2").arg(repo.owner, repo.name);
    const QString self = base + QStringLiteral("/contents/") + path + QStringLiteral("?ref=main");
    const QString html = origin() + QStringLiteral("/%1/%2/src/branch/main/%3").arg(repo.owner, repo.name, path);
    const QString git = base + QStringLiteral("/git/blobs/") + sha;
    return QJsonObject {
        {QStringLiteral("name"), path.section(u'/', -1)},
        {QStringLiteral("path"), path},
        {QStringLiteral("sha"), sha},
        {QStringLiteral("last_commit_sha"), QString(sha).replace(0, 4, QStringLiteral("c0de"))},
        {QStringLiteral("type"), QStringLiteral("file")},
        {QStringLiteral("size"), bytes.size()},
        {QStringLiteral("encoding"), QStringLiteral("base64")},
        {QStringLiteral("content"), QString::fromLatin1(bytes.toBase64())},
        {QStringLiteral("target"), QJsonValue::Null},
        {QStringLiteral("url"), self},
        {QStringLiteral("html_url"), html},
        {QStringLiteral("git_url"), git},
        {QStringLiteral("download_url"), origin() + QStringLiteral("/%1/%2/raw/branch/main/%3").arg(repo.owner, repo.name, path)},
        {QStringLiteral("submodule_git_url"), QJsonValue::Null},
        {QStringLiteral("_links"), QJsonObject {{QStringLiteral("self"), self}, {QStringLiteral("git"), git}, {QStringLiteral("html"), html}}},
    };
}

// Reads the stored file to build the answer, so it has to be called after the new bytes are in
// repo.files; called earlier it would report the previous content and sha.
QJsonObject GiteaServer::fileResponse(const Repo& repo, const QString& path) const
{
    const QString sha = blobSha(repo.files.value(path));
    return QJsonObject {
        {QStringLiteral("content"), contentsJson(repo, path)},
        {QStringLiteral("commit"), QJsonObject {
             {QStringLiteral("sha"), QString(sha).replace(0, 4, QStringLiteral("c0de"))},
             {QStringLiteral("message"), QStringLiteral("commit")},
             {QStringLiteral("author"), QJsonObject {{QStringLiteral("name"), repo.owner}}},
         }},
        {QStringLiteral("verification"), QJsonObject {{QStringLiteral("verified"), false},
                                                      {QStringLiteral("reason"), QStringLiteral("gpg.error.not_signed_commit")}}},
    };
}

// Serves reading, creating and updating one file. Every check comes before the first change, so a
// refused write leaves both the files and the history untouched.
HttpReply GiteaServer::contents(const HttpRequest& request, const QString& owner, const QString& name, const QString& path)
{
    Repo* repo = findRepo(owner, name);
    if (!repo || (repo->isPrivate && repo->owner != m_login))
        return apiError(404, QStringLiteral("The target couldn't be found."));
    const QJsonObject body = request.json();
    if (request.method == "GET") {
        const QString ref = request.queryItems().queryItemValue(QStringLiteral("ref"), QUrl::FullyDecoded);
        // No ref, or "main", means the current files; anything else has to be the full sha of a
        // commit in this repository.
        if (!ref.isEmpty() && ref != u"main") {
            // The file as that commit left it: the newest change of it up to there.
            qsizetype at = -1;
            for (qsizetype i = 0; i < repo->commits.size(); ++i)
                if (repo->commits[i].sha == ref)
                    at = i;
            if (at < 0)
                return apiError(404, QStringLiteral("object does not exist [id: %1, rel_path: ]").arg(ref));
            // Walks back from that commit to the latest change of this path. With commits a=v1,
            // b=x, a=v2 and the second one as ref, the search for a starts at index 1 and finds v1
            // at index 0.
            for (qsizetype i = at; i >= 0; --i) {
                if (repo->commits[i].path == path) {
                    // The old bytes go into a copy of the repository, so contentsJson() can
                    // describe them while the stored files keep their current content.
                    Repo then = *repo;
                    then.files.insert(path, repo->commits[i].bytes);
                    return json(200, contentsJson(then, path));
                }
            }
            return apiError(404, QStringLiteral("object does not exist [id: %1, rel_path: %2]").arg(ref, path));
        }
        if (!repo->files.contains(path))
            return apiError(404, QStringLiteral("GetContentsOrList"));
        return json(200, contentsJson(*repo, path));
    }
    const QJsonValue content = body.value(QStringLiteral("content"));
    // Strict decoding: a stray character fails instead of being skipped. An empty string decodes
    // to an empty file and is accepted, which is why the type is tested separately, since a
    // missing value would also turn into an empty string.
    const auto bytes = QByteArray::fromBase64Encoding(content.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!content.isString() || !bytes)
        return apiError(422, QStringLiteral("[Content]: Required"));
    // POST only creates. An existing path is refused rather than overwritten, and needs a PUT with
    // its sha.
    if (request.method == "POST") {
        if (repo->files.contains(path))
            return apiError(422, QStringLiteral("repository file already exists [path: %1]").arg(path));
        repo->files.insert(path, *bytes);
        commit(*repo, path, *bytes);
        return json(201, fileResponse(*repo, path));
    }
    if (request.method == "PUT") {
        const QJsonValue sha = body.value(QStringLiteral("sha"));
        if (!sha.isString() || sha.toString().isEmpty())
            return apiError(422, QStringLiteral("[SHA]: Required"));
        if (!repo->files.contains(path))
            return apiError(404, QStringLiteral("repository file does not exist [path: %1]").arg(path));
        // Guards against lost updates. If two clients read the same version and the first one's
        // PUT changes the bytes, the second still sends the old sha, gets m_staleStatus and
        // changes nothing; it has to read the file again.
        if (sha.toString() != blobSha(repo->files.value(path)))
            return apiError(m_staleStatus, QStringLiteral("sha does not match [given: %1, expected: %2]")
                                               .arg(sha.toString(), blobSha(repo->files.value(path))));
        repo->files.insert(path, *bytes);
        commit(*repo, path, *bytes);
        return json(200, fileResponse(*repo, path));
    }
    return apiError(405, QStringLiteral("Method Not Allowed"));
}

// The order matters: injected answers come before the prefix and token checks, so they also reach
// requests that would otherwise end in 404 or 401.
HttpReply GiteaServer::serve(const HttpRequest& request)
{
    for (qsizetype i = 0; i < m_injections.size(); ++i) {
        Injection& inj = m_injections[i];
        // An empty method matches any method, and an empty suffix any path, since every string
        // ends with the empty one.
        if ((inj.method.isEmpty() || inj.method == request.method) && request.path.endsWith(inj.suffix)) {
            HttpReply reply = apiError(inj.status, QStringLiteral("injected"));
            // Without a body of its own, the injection keeps the usual error JSON with the message
            // "injected".
            if (!inj.body.isEmpty())
                reply.body = inj.body;
            // The reply is complete by now, because inj refers to the list element and is no
            // longer valid once that is removed. Returning at once also keeps the loop from going
            // on over the shortened list.
            if (--inj.times == 0)
                m_injections.removeAt(i);
            return reply;
        }
    }
    if (!request.path.startsWith(QStringLiteral("/api/v1/")))
        return apiError(404, QStringLiteral("Not Found"));
    const QByteArray auth = request.header("Authorization").value_or(QByteArray());
    QString presented;
    if (auth.startsWith("token "))
        presented = QString::fromUtf8(auth.mid(6));
    else if (auth.startsWith("Bearer "))
        presented = QString::fromUtf8(auth.mid(7));
    // Covers a missing header, another scheme and a scheme with nothing after it. A wrong token
    // gets 401 too, but with a different message.
    if (presented.isEmpty())
        return apiError(401, QStringLiteral("token is required"));
    if (m_token.isEmpty() || presented != m_token)
        return apiError(401, QStringLiteral("user does not exist [uid: 0, name: ]"));

    // The prefix is 7 characters long, so the leading slash stays: "/api/v1/user" becomes "/user".
    const QString path = request.path.mid(7); // after "/api/v1"
    if (path == u"/user" && request.method == "GET") {
        return json(200, QJsonObject {
            {QStringLiteral("id"), 1},
            {QStringLiteral("login"), m_login},
            {QStringLiteral("login_name"), QString()},
            {QStringLiteral("full_name"), QString()},
            {QStringLiteral("email"), m_login + QStringLiteral("@noreply.localhost")},
            {QStringLiteral("avatar_url"), origin() + QStringLiteral("/avatars/1")},
            {QStringLiteral("is_admin"), false},
            {QStringLiteral("restricted"), false},
            {QStringLiteral("visibility"), QStringLiteral("public")},
        });
    }
    if (path == u"/user/repos" && request.method == "POST") {
        const QJsonObject body = request.json();
        const QString name = body.value(QStringLiteral("name")).toString();
        if (name.isEmpty())
            return apiError(422, QStringLiteral("[Name]: Required"));
        // The lookup ignores case, so "Notes" is refused when "notes" exists.
        if (findRepo(m_login, name))
            return apiError(409, QStringLiteral("The repository with the same name already exists."));
        Repo repo;
        repo.owner = m_login;
        repo.name = name;
        repo.isPrivate = body.value(QStringLiteral("private")).toBool(false);
        repo.autoInit = body.value(QStringLiteral("auto_init")).toBool(false);
        repo.description = body.value(QStringLiteral("description")).toString();
        // The README has to be in place before addRepo(), which turns it into the first commit.
        // Without auto_init the new repository has no commits until a file is written.
        if (repo.autoInit)
            repo.files.insert(QStringLiteral("README.md"), "# " + name.toUtf8() + "\n");
        addRepo(repo);
        return json(201, QJsonObject {
            {QStringLiteral("id"), m_nextId++},
            {QStringLiteral("name"), name},
            {QStringLiteral("full_name"), m_login + u'/' + name},
            {QStringLiteral("owner"), QJsonObject {{QStringLiteral("login"), m_login}}},
            {QStringLiteral("private"), repo.isPrivate},
            {QStringLiteral("empty"), !repo.autoInit},
            {QStringLiteral("default_branch"), QStringLiteral("main")},
            {QStringLiteral("description"), repo.description},
        });
    }
    // /repos/{owner}/{repo}/contents/{filepath}
    const QStringList parts = path.split(u'/');
    // The leading slash makes the first part empty, so "/repos/me/notes/commits" splits into five
    // parts with the owner at 2 and the name at 3. Parts are decoded only after the split, so an
    // encoded slash within one does not divide it.
    if (parts.size() == 5 && parts[1] == u"repos" && parts[4] == u"commits" && request.method == "GET") {
        auto dec = [](const QString& s) { return QUrl::fromPercentEncoding(s.toLatin1()); };
        return commits(request, dec(parts[2]), dec(parts[3]));
    }
    // Everything after "contents" is joined again, so "/repos/me/notes/contents/a/b%20c.md" asks
    // for the file "a/b c.md". At least one part must follow; the bare folder ends in the 404
    // below.
    if (parts.size() >= 6 && parts[1] == u"repos" && parts[4] == u"contents") {
        auto dec = [](const QString& s) { return QUrl::fromPercentEncoding(s.toLatin1()); };
        return contents(request, dec(parts[2]), dec(parts[3]), dec(parts.mid(5).join(u'/')));
    }
    return apiError(404, QStringLiteral("Not Found"));
}
