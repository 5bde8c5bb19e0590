/*
 * Answers gist API requests from memory over loopback HTTP, in the manner of GitHub or Gitee
 * depending on the mode. A request first meets the queue of injected answers; if none matches, it
 * is authenticated, routed and turned into JSON, and in GitHub mode a successful API answer then
 * gets an ETag. Creating or changing a gist's files through a request or a test call stores a
 * snapshot of the files and a time under the revision number, and history, old revisions and their
 * raw files are rebuilt from those. The gists sit in one list that creates and updates reorder, so
 * a pointer into it is good only until the next such change.
 */
#include "GistServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QTimeZone>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrl>

// Depends on nothing but the id and the revision number, so the code below names an older revision
// by copying the gist and setting that number in the copy.
QString GistServer::StoredGist::version() const
{
    // A commit-like 40-digit name per revision, as GitHub's history gives.
    return QString::fromLatin1(QCryptographicHash::hash((id + u'#' + QString::number(revision)).toUtf8(),
                                                        QCryptographicHash::Sha1).toHex());
}

GistServer::GistServer(Mode mode, QObject* parent)
    : QObject(parent)
    , m_http([this](const HttpRequest& r) { return serve(r); })
    , m_mode(mode)
{
    // The prefix and the list flag follow from the mode and are set only in setMode(), so the
    // initialiser for m_mode is not enough.
    setMode(mode);
}

GistServer::~GistServer() = default;

void GistServer::setMode(Mode mode)
{
    m_mode = mode;
    m_prefix = mode == Mode::Gitee ? QStringLiteral("/api/v5") : QString();
    m_listContent = mode == Mode::Gitee;
}

bool GistServer::start()
{
    return m_http.start();
}

quint16 GistServer::port() const
{
    return m_http.port();
}

QString GistServer::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QString GistServer::baseUrl() const
{
    return origin() + m_prefix;
}

QString GistServer::addGist(const QString& description, const QMap<QString, QString>& files,
                            const QString& owner, bool isPublic)
{
    StoredGist g;
    // The counter is padded to six digits: with m_nextId at 7 the id is a1b2c3000007.
    g.id = QStringLiteral("a1b2c3%1").arg(m_nextId++, 6, 10, QLatin1Char('0'));
    g.description = description;
    g.owner = owner;
    g.isPublic = isPublic;
    g.files = files;
    g.updatedAt = stampChange();
    // The first revision needs its snapshot too, or revision() and handleRaw() could not find it
    // once the gist has changed.
    g.past.insert(g.revision, g.files);
    g.committedAt.insert(g.revision, g.updatedAt);
    m_gists.prepend(g);
    return g.id;
}

// Makes the gist's JSON show this name with null in place of a file object. The revision does not
// move and no snapshot is taken; an unknown id is ignored.
void GistServer::addNullFile(const QString& id, const QString& name)
{
    if (StoredGist* g = findGist(id))
        g->nullFiles.append(name);
}

// Stands for a change made behind the client's back. It records a revision as a PATCH does, but
// leaves the gist at its place in the list; an unknown id is ignored.
void GistServer::editFile(const QString& id, const QString& name, const QString& content)
{
    if (StoredGist* g = findGist(id)) {
        g->files.insert(name, content);
        // The number goes up before the snapshot is stored, so that past always has an entry for
        // the current revision as well.
        ++g->revision;
        g->updatedAt = stampChange();
        g->past.insert(g->revision, g->files);
        g->committedAt.insert(g->revision, g->updatedAt);
    }
}

// m_nextId keeps counting, so a gist added afterwards does not take the id of one removed here.
void GistServer::clearGists()
{
    m_gists.clear();
}

// The JSON shows null until a PATCH that contains a description turns hasDescription on again.
void GistServer::setDescriptionNull(const QString& id)
{
    if (StoredGist* g = findGist(id))
        g->hasDescription = false;
}

QList<GistServer::StoredGist> GistServer::gists() const
{
    return m_gists;
}

std::optional<GistServer::StoredGist> GistServer::gist(const QString& id) const
{
    for (const auto& g : m_gists) {
        if (g.id == id)
            return g;
    }
    return std::nullopt;
}

// The pointer leads into m_gists itself, so changes through it are stored, but adding or removing
// gists may leave it dangling. gist() returns a copy instead.
GistServer::StoredGist* GistServer::findGist(const QString& id)
{
    for (auto& g : m_gists) {
        if (g.id == id)
            return &g;
    }
    return nullptr;
}

// Injections are tried in the order they were added and the first match is used. An empty method
// or path matches anything, and a count of zero or less never runs out.
void GistServer::injectStatus(const QByteArray& method, const QString& path, int status, int times)
{
    m_injections.append({method, path, status, times, std::nullopt, {}});
}

void GistServer::injectResponse(const QByteArray& method, const QString& path, int status, const QByteArray& body,
                                int times, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    m_injections.append({method, path, status, times, body, headers});
}

// The status of 0 is not sent: with a positive interval serve() takes the real answer from
// handle() and only adds the delay to it.
void GistServer::injectTrickle(const QByteArray& method, const QString& path, int intervalMs)
{
    m_injections.append({method, path, 0, 1, std::nullopt, {}, intervalMs});
}

void GistServer::injectHold(const QByteArray& method, const QString& path)
{
    m_injections.append({method, path, 0, 1, std::nullopt, {}, 0, HttpReply::Fault::Held});
}

void GistServer::injectFault(const QByteArray& method, const QString& path, HttpReply::Fault fault, int times)
{
    m_injections.append({method, path, 0, times, std::nullopt, {}, 0, fault});
}

GistServer::Response GistServer::error(int status, const QString& message)
{
    return json(status, QJsonObject {{QStringLiteral("message"), message}});
}

// A value that is neither an array nor an object becomes an empty object, since toObject() yields
// one.
GistServer::Response GistServer::json(int status, const QJsonValue& value)
{
    Response r;
    r.status = status;
    r.body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return r;
}

// There are three results: kOwner for the right token, an empty string when no credentials were
// sent, and nullopt when they are wrong. Callers must keep the last two apart, because in GitHub
// mode an anonymous request may still read public gists.
std::optional<QString> GistServer::identify(const Request& request) const
{
    QString presented;
    if (m_mode == Mode::Gitee) {
        const QUrlQuery query = request.queryItems();
        if (!query.hasQueryItem(QStringLiteral("access_token")))
            return QString();
        presented = query.queryItemValue(QStringLiteral("access_token"), QUrl::FullyDecoded);
    } else {
        const auto auth = request.header("Authorization");
        if (!auth)
            return QString();
        // Only the "token " scheme is accepted, and mid(6) drops exactly those six characters:
        // "token ghp_1" gives "ghp_1".
        if (!auth->startsWith("token "))
            return std::nullopt;
        presented = QString::fromUtf8(auth->mid(6));
    }
    // With no token set, credentials are refused whatever they are; otherwise an empty
    // access_token would equal the empty m_token.
    if (m_token.isEmpty() || presented != m_token)
        return std::nullopt;
    return kOwner;
}

QString GistServer::rawUrl(const StoredGist& gist, const QString& file) const
{
    // An older revision's file has an address of its own, naming the revision.
    const auto stored = this->gist(gist.id);
    // revision() passes a copy that carries an older number, and the difference from the stored
    // gist is what adds the version segment here.
    const QString at = stored && stored->revision != gist.revision ? gist.version() + u'/' : QString();
    // Encoding the name keeps a slash inside it from adding a path segment, which handleRaw()
    // would count: "a/b" is sent as "a%2Fb".
    return origin() + QStringLiteral("/raw/") + gist.id + u'/' + at
        + QString::fromLatin1(QUrl::toPercentEncoding(file));
}

// withContent adds the file texts, and mayTruncate applies the size limit to them. A single read
// sets both, the answers to create and update set only the first, and a list goes by m_listContent
// without a limit.
QJsonObject GistServer::gistJson(const StoredGist& gist, bool withContent, bool mayTruncate) const
{
    QJsonObject files;
    // Null entries go in first, so a real file of the same name replaces its null.
    for (const QString& name : gist.nullFiles)
        files.insert(name, QJsonValue::Null);
    for (auto it = gist.files.constBegin(); it != gist.files.constEnd(); ++it) {
        const QByteArray bytes = it.value().toUtf8();
        QJsonObject file {
            {QStringLiteral("filename"), it.key()},
            {QStringLiteral("type"), QStringLiteral("application/json")},
            {QStringLiteral("language"), QStringLiteral("JSON")},
            {QStringLiteral("raw_url"), rawUrl(gist, it.key())},
            {QStringLiteral("size"), bytes.size()},
        };
        if (withContent) {
            // A negative limit turns truncation off. With a limit of 10, a file of 10 bytes is
            // sent whole, while one of 25 sends its first 10 bytes with truncated true and size
            // still 25. The cut counts UTF-8 bytes, so it can fall inside a character.
            if (mayTruncate && m_truncateAbove >= 0 && bytes.size() > m_truncateAbove) {
                file.insert(QStringLiteral("content"), QString::fromUtf8(bytes.left(m_truncateAbove)));
                file.insert(QStringLiteral("truncated"), true);
            } else {
                file.insert(QStringLiteral("content"), it.value());
                file.insert(QStringLiteral("truncated"), false);
            }
        }
        files.insert(it.key(), file);
    }
    const QString stamp = QDateTime::fromSecsSinceEpoch(gist.updatedAt, Qt::UTC).toString(Qt::ISODate);
    QJsonObject out {
        {QStringLiteral("id"), gist.id},
        {QStringLiteral("description"), gist.hasDescription ? QJsonValue(gist.description) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("public"), gist.isPublic},
        {QStringLiteral("owner"), QJsonObject {{QStringLiteral("login"), gist.owner}}},
        {QStringLiteral("files"), files},
        {QStringLiteral("created_at"), stamp},
        {QStringLiteral("updated_at"), stamp},
    };
    if (mayTruncate || withContent) {
        // Single-gist answers (and the answers to create and update) carry the history, newest first.
        QJsonArray history;
        // At most ten entries: a gist at revision 12 lists 12 down to 3.
        for (int r = gist.revision; r >= 1 && history.size() < 10; --r)
            history.append(historyEntry(gist, r));
        if (m_mode == Mode::GitHub && m_sendsHistory)
            out.insert(QStringLiteral("history"), history);
    }
    return out;
}

QJsonObject GistServer::historyEntry(const StoredGist& gist, int revision) const
{
    StoredGist at = gist;
    at.revision = revision;
    // A revision without a recorded time falls back to the gist's last change.
    const qint64 when = gist.committedAt.value(revision, gist.updatedAt);
    // The change counts are fixed figures, not worked out from the files.
    return QJsonObject {
        {QStringLiteral("url"), origin() + m_prefix + QStringLiteral("/gists/") + gist.id + u'/' + at.version()},
        {QStringLiteral("version"), at.version()},
        {QStringLiteral("user"), QJsonObject {{QStringLiteral("login"), gist.owner}, {QStringLiteral("id"), 1}}},
        {QStringLiteral("change_status"), QJsonObject {{QStringLiteral("total"), 2},
                                                       {QStringLiteral("additions"), 1},
                                                       {QStringLiteral("deletions"), 1}}},
        {QStringLiteral("committed_at"), QDateTime::fromSecsSinceEpoch(when, QTimeZone::utc()).toString(Qt::ISODate)},
    };
}

GistServer::Response GistServer::commits(const Request& request, const StoredGist& gist) const
{
    const QUrlQuery query = request.queryItems();
    int perPage = 30;
    // A per_page that is not a number reads as 0 and is raised to 1; without the parameter a page
    // holds 30.
    if (query.hasQueryItem(QStringLiteral("per_page")))
        perPage = qBound(1, query.queryItemValue(QStringLiteral("per_page")).toInt(), 100);
    const int page = qMax(1, query.queryItemValue(QStringLiteral("page")).toInt());
    QJsonArray items;
    // At revision 7 with per_page 3, page 2 starts at 7 - 3 = 4 and lists 4, 3 and 2. Past the
    // last page first drops below 1 and the array stays empty.
    const int first = gist.revision - (page - 1) * perPage; // newest first
    for (int r = first; r >= 1 && items.size() < perPage; --r)
        items.append(historyEntry(gist, r));
    Response response = json(200, items);
    // Rounds up: 7 revisions at 3 a page make (7 + 2) / 3 = 3 pages.
    const int pages = (gist.revision + perPage - 1) / perPage;
    // Only page is replaced, so a client that follows the links keeps its per_page.
    auto pageUrl = [&](int n) {
        QUrlQuery q(query);
        q.removeAllQueryItems(QStringLiteral("page"));
        q.addQueryItem(QStringLiteral("page"), QString::number(n));
        return "<" + (origin() + m_prefix + QStringLiteral("/gists/") + gist.id + QStringLiteral("/commits?")
                      + q.toString(QUrl::FullyEncoded)).toUtf8() + ">";
    };
    QList<QByteArray> links;
    if (page < pages)
        links << pageUrl(page + 1) + "; rel=\"next\"" << pageUrl(pages) + "; rel=\"last\"";
    if (page > 1)
        links << pageUrl(1) + "; rel=\"first\"" << pageUrl(page - 1) + "; rel=\"prev\"";
    if (!links.isEmpty())
        response.headers.append({"Link", links.join(", ")});
    return response;
}

GistServer::Response GistServer::handleRaw(const Request& request, const QString& path)
{
    // /raw/<id>/<file>, or /raw/<id>/<version>/<file> for an older revision
    const QStringList parts = path.split(u'/');
    // The leading slash makes an empty first part, so the short form splits into four parts and
    // the one with a version into five.
    if ((parts.size() != 4 && parts.size() != 5) || request.method != "GET")
        return error(404, QStringLiteral("Not Found"));
    const auto who = identify(request);
    if (!who)
        return error(401, QStringLiteral("Bad credentials"));
    const StoredGist* g = findGist(parts.at(2));
    // A private gist of someone else gets the same answer as a missing one. An anonymous request
    // can fetch from a public gist in both modes, since handle() comes here before it demands a
    // token for Gitee.
    if (!g || (!g->isPublic && g->owner != *who))
        return error(404, QStringLiteral("Not Found"));
    QMap<QString, QString> files = g->files;
    if (parts.size() == 5) {
        // Emptied first, so a version that matches no snapshot ends in the 404 below and not in
        // the current files.
        files.clear();
        for (auto it = g->past.constBegin(); it != g->past.constEnd(); ++it) {
            StoredGist at = *g;
            at.revision = it.key();
            if (at.version() == parts.at(3))
                files = it.value();
        }
    }
    const QString file = QUrl::fromPercentEncoding(parts.constLast().toLatin1());
    if (!files.contains(file))
        return error(404, QStringLiteral("Not Found"));
    Response r;
    r.contentType = "text/plain; charset=utf-8";
    r.body = files.value(file).toUtf8();
    return r;
}

GistServer::Response GistServer::serve(const Request& request)
{
    QString path = request.path;
    // Injected paths are compared without the prefix, so "/gists" fits both modes.
    if (path.startsWith(m_prefix))
        path = path.mid(m_prefix.size());
    for (qsizetype i = 0; i < m_injections.size(); ++i) {
        Injection& inj = m_injections[i];
        // A path given without a query matches whatever the query is; one given with a query must
        // match it exactly.
        const bool pathMatches = inj.path.isEmpty() || inj.path == path
            || (!request.query.isEmpty() && inj.path == path + u'?' + request.query);
        if ((inj.method.isEmpty() || inj.method == request.method) && pathMatches) {
            // A copy, because removeAt() destroys the element that inj refers to.
            const Injection used = inj;
            if (inj.times > 0 && --inj.times == 0)
                m_injections.removeAt(i);
            // These faults return before handle() runs, so a write that meets one leaves the gists
            // unchanged.
            if (used.fault == HttpReply::Fault::Silent || used.fault == HttpReply::Fault::Held) {
                Response silent;
                silent.fault = used.fault;
                return silent;
            }
            // For a trickled or reset answer the request is really carried out: a PATCH changes
            // the gist even if the client never gets the whole reply.
            const bool served = used.trickleMs > 0 || used.fault == HttpReply::Fault::Reset;
            Response response = served ? handle(request) : error(used.status, QStringLiteral("injected"));
            response.fault = used.fault;
            if (used.body)
                response.body = *used.body;
            response.headers += used.headers;
            response.trickleMs = used.trickleMs;
            return response;
        }
    }
    // Only answers that were not injected get a validator.
    return withValidator(request, handle(request));
}

GistServer::Response GistServer::withValidator(const Request& request, Response response) const
{
    if (m_mode != Mode::GitHub || request.path.startsWith(QStringLiteral("/raw/"))
        || (response.status != 200 && response.status != 201))
        return response;
    // The tag covers the whole body, so a new revision or timestamp changes it. The answer to a
    // create or update has the same body as a later read of the unchanged gist, and so the same
    // tag, unless the read truncates a file.
    const QByteArray etag = "W/\"" + QCryptographicHash::hash(response.body, QCryptographicHash::Sha1).toHex() + '"';
    response.headers.append({"ETag", etag});
    if (request.method == "GET") {
        // Weak comparison, as for every If-None-Match.
        const auto strip = [](QByteArray t) { return t.startsWith("W/") ? t.mid(2) : t; };
        // A missing header becomes one empty item, which equals no tag.
        for (const QByteArray& item : request.header("If-None-Match").value_or(QByteArray()).split(',')) {
            if (strip(item.trimmed()) == strip(etag)) {
                response.status = 304;
                response.body.clear();
                break;
            }
        }
    }
    return response;
}

GistServer::Response GistServer::list(const Request& request, const QString& who, bool anonymous)
{
    const QUrlQuery query = request.queryItems();
    int perPage = 30;
    if (query.hasQueryItem(QStringLiteral("per_page")))
        perPage = qBound(1, query.queryItemValue(QStringLiteral("per_page")).toInt(), m_maxPerPage);
    const int page = qMax(1, query.queryItemValue(QStringLiteral("page")).toInt());
    // Pointers into m_gists are good here because nothing below changes the list.
    QList<const StoredGist*> visible;
    for (const StoredGist& g : std::as_const(m_gists)) {
        // An anonymous caller sees the public gists of all owners, a signed-in one only their own,
        // public or private.
        if (anonymous ? g.isPublic : g.owner == who)
            visible.append(&g);
    }
    QJsonArray items;
    // With 5 gists at 2 a page, page 3 starts at index 4 and holds one item; a page past the end
    // is an empty array. The cast comes before the multiplication so that a large page number is
    // not multiplied as int.
    for (qsizetype i = qsizetype(page - 1) * perPage; i < visible.size() && items.size() < perPage; ++i)
        items.append(gistJson(*visible[i], m_listContent, false));
    Response response = json(200, items);
    const int pages = int((visible.size() + perPage - 1) / perPage);
    if (m_mode == Mode::Gitee) {
        // In this mode the totals travel as headers, and no Link header is sent.
        response.headers.append({"total_count", QByteArray::number(visible.size())});
        response.headers.append({"total_page", QByteArray::number(pages)});
    } else {
        // GitHub: absolute page addresses that keep the other query members.
        auto pageUrl = [&](int n) {
            QUrlQuery q(query);
            q.removeAllQueryItems(QStringLiteral("page"));
            q.addQueryItem(QStringLiteral("page"), QString::number(n));
            return "<" + (origin() + m_prefix + QStringLiteral("/gists?") + q.toString(QUrl::FullyEncoded)).toUtf8() + ">";
        };
        QList<QByteArray> links;
        if (page < pages) {
            links << pageUrl(page + 1) + "; rel=\"next\"" << pageUrl(pages) + "; rel=\"last\"";
        }
        if (page > 1)
            links << pageUrl(1) + "; rel=\"first\"" << pageUrl(page - 1) + "; rel=\"prev\"";
        if (!links.isEmpty())
            response.headers.append({"Link", links.join(", ")});
    }
    return response;
}

GistServer::Response GistServer::handle(const Request& request)
{
    QString path = request.path;
    // Must come before the prefix test, since raw addresses lack the prefix and would get a 404 in
    // Gitee mode.
    if (path.startsWith(QStringLiteral("/raw/")))
        return handleRaw(request, path);
    if (!path.startsWith(m_prefix))
        return error(404, QStringLiteral("Not Found"));
    path = path.mid(m_prefix.size());

    const auto who = identify(request);
    if (!who)
        return error(401, QStringLiteral("Bad credentials"));
    const bool anonymous = who->isEmpty();
    // Gitee mode needs a token even to read, while in GitHub mode an anonymous caller goes on and
    // is refused only when writing.
    if (m_mode == Mode::Gitee && anonymous)
        return error(401, QStringLiteral("401 Unauthorized: Access token does not exist"));

    if (path == u"/gists") {
        if (request.method == "GET")
            return list(request, *who, anonymous);
        if (request.method == "POST") {
            if (anonymous)
                return error(401, QStringLiteral("Requires authentication"));
            const QJsonObject body = request.json();
            const QJsonObject files = body.value(QStringLiteral("files")).toObject();
            if (files.isEmpty())
                return error(422, QStringLiteral("Validation Failed"));
            // An entry whose content is missing or not a string is stored as empty text.
            QMap<QString, QString> stored;
            for (auto it = files.constBegin(); it != files.constEnd(); ++it)
                stored.insert(it.key(), it.value().toObject().value(QStringLiteral("content")).toString());
            const QString id = addGist(body.value(QStringLiteral("description")).toString(), stored, *who,
                                       body.value(QStringLiteral("public")).toBool(false));
            // findGist() cannot return null here, as addGist() has just put the gist into the
            // list.
            return json(201, gistJson(*findGist(id), true, false));
        }
        return error(404, QStringLiteral("Not Found"));
    }

    if (path.startsWith(QStringLiteral("/gists/"))) {
        // Seven is the length of "/gists/": "/gists/abc/commits" leaves "abc" and "commits".
        const QStringList segments = path.mid(7).split(u'/');
        const QString id = QUrl::fromPercentEncoding(segments.first().toLatin1());
        if (segments.size() > 2)
            return error(404, QStringLiteral("Not Found"));
        // Two segments are read-only. The second is either "commits", served in GitHub mode only,
        // or the name of a revision.
        if (segments.size() == 2) {
            const StoredGist* g = findGist(id);
            if (!g || (!g->isPublic && g->owner != *who) || request.method != "GET")
                return error(404, QStringLiteral("Not Found"));
            if (segments.at(1) == u"commits")
                return m_mode == Mode::GitHub ? commits(request, *g) : error(404, QStringLiteral("Not Found"));
            return revision(*g, QUrl::fromPercentEncoding(segments.at(1).toLatin1()));
        }
        StoredGist* g = findGist(id);
        if (!g || (!g->isPublic && g->owner != *who))
            return error(404, QStringLiteral("Not Found"));
        if (request.method == "GET")
            return json(200, gistJson(*g, true, true));
        if (request.method == "PATCH") {
            if (anonymous)
                return error(401, QStringLiteral("Requires authentication"));
            // Reached only for a public gist of another owner, because a private one has already
            // been answered with 404.
            if (g->owner != *who)
                return error(403, QStringLiteral("Forbidden"));
            const QJsonObject body = request.json();
            // A body without a description leaves the old one alone; a null description becomes an
            // empty string, not null.
            if (body.contains(QStringLiteral("description"))) {
                g->description = body.value(QStringLiteral("description")).toString();
                g->hasDescription = true;
            }
            // Files that the body does not name stay as they are.
            const QJsonObject files = body.value(QStringLiteral("files")).toObject();
            for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
                // null deletes the file, as GitHub does
                if (it.value().isNull())
                    g->files.remove(it.key());
                else
                    g->files.insert(it.key(), it.value().toObject().value(QStringLiteral("content")).toString());
            }
            // A PATCH makes a new revision even when its body changes nothing.
            ++g->revision;
            g->updatedAt = stampChange();
            g->past.insert(g->revision, g->files);
            g->committedAt.insert(g->revision, g->updatedAt);
            // An update moves the gist to the top, as a list sorted by update time does.
            StoredGist copy = *g;
            // Removing the element invalidates g, which is why the copy is taken first and used
            // for the answer.
            m_gists.removeIf([&](const StoredGist& s) { return s.id == id; });
            m_gists.prepend(copy);
            return json(200, gistJson(copy, true, false));
        }
    }
    // Other methods on a single gist, DELETE among them, end here, as do paths outside /gists.
    return error(404, QStringLiteral("Not Found"));
}

// A version name cannot be turned back into a number, so the name of each stored revision is
// computed again until one equals sha.
GistServer::Response GistServer::revision(const StoredGist& gist, const QString& sha) const
{
    for (auto it = gist.past.constBegin(); it != gist.past.constEnd(); ++it) {
        StoredGist at = gist;
        at.revision = it.key();
        if (at.version() != sha)
            continue;
        // The gist as it was: that revision's files, its history from there down.
        at.files = it.value();
        // Null files are not part of the snapshots, so none can be shown for a past revision.
        at.nullFiles.clear();
        return json(200, gistJson(at, true, true));
    }
    return error(404, QStringLiteral("Not Found"));
}
