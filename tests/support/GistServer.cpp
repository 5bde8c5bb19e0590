#include "GistServer.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrl>

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

QList<QByteArray> GistServer::Request::headerValues(const QByteArray& name) const
{
    QList<QByteArray> values;
    for (const auto& [n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            values.append(v);
    }
    return values;
}

std::optional<QByteArray> GistServer::Request::header(const QByteArray& name) const
{
    const auto values = headerValues(name);
    if (values.isEmpty())
        return std::nullopt;
    return values.first();
}

QUrlQuery GistServer::Request::queryItems() const
{
    return QUrlQuery(query);
}

QJsonObject GistServer::Request::json() const
{
    return QJsonDocument::fromJson(body).object();
}

GistServer::GistServer(Mode mode, QObject* parent)
    : QObject(parent)
    , m_mode(mode)
{
    setMode(mode);
    connect(&m_server, &QTcpServer::newConnection, this, &GistServer::onNewConnection);
}

GistServer::~GistServer()
{
    // The sockets are the listener's children; drop them while this object is whole.
    const auto sockets = m_server.findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets) {
        socket->disconnect(this);
        delete socket;
    }
    m_server.close();
}

void GistServer::setMode(Mode mode)
{
    m_mode = mode;
    m_prefix = mode == Mode::Gitee ? QStringLiteral("/api/v5") : QString();
    m_listContent = mode == Mode::Gitee;
}

bool GistServer::start()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 GistServer::port() const
{
    return m_server.serverPort();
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
    g.id = QStringLiteral("a1b2c3%1").arg(m_nextId++, 6, 10, QLatin1Char('0'));
    g.description = description;
    g.owner = owner;
    g.isPublic = isPublic;
    g.files = files;
    m_gists.prepend(g);
    return g.id;
}

void GistServer::clearGists()
{
    m_gists.clear();
}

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

GistServer::StoredGist* GistServer::findGist(const QString& id)
{
    for (auto& g : m_gists) {
        if (g.id == id)
            return &g;
    }
    return nullptr;
}

void GistServer::injectStatus(const QByteArray& method, const QString& path, int status, int times)
{
    m_injections.append({method, path, status, times, std::nullopt});
}

void GistServer::injectResponse(const QByteArray& method, const QString& path, int status, const QByteArray& body,
                                int times)
{
    m_injections.append({method, path, status, times, body});
}

void GistServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void GistServer::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        Request request;
        request.method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const qsizetype q = target.indexOf('?');
        request.path = QString::fromLatin1(q < 0 ? target : target.left(q));
        request.query = q < 0 ? QString() : QString::fromLatin1(target.mid(q + 1));
        qsizetype length = 0;
        bool close = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
            if (name.compare("Connection", Qt::CaseInsensitive) == 0 && value.compare("close", Qt::CaseInsensitive) == 0)
                close = true;
        }
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        buffer.remove(0, headerEnd + 4 + length);

        m_requests.append(request);
        const Response response = handle(request);
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
        if (response.status != 204) {
            out += "Content-Type: " + response.contentType + "\r\n";
            out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        }
        out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        if (response.status != 204)
            out += response.body;
        socket->write(out);
        if (close) {
            socket->disconnectFromHost();
            return;
        }
    }
}

GistServer::Response GistServer::error(int status, const QString& message)
{
    return json(status, QJsonObject {{QStringLiteral("message"), message}});
}

GistServer::Response GistServer::json(int status, const QJsonValue& value)
{
    Response r;
    r.status = status;
    r.body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return r;
}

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
        if (!auth->startsWith("token "))
            return std::nullopt;
        presented = QString::fromUtf8(auth->mid(6));
    }
    if (m_token.isEmpty() || presented != m_token)
        return std::nullopt;
    return kOwner;
}

QString GistServer::rawUrl(const StoredGist& gist, const QString& file) const
{
    return origin() + QStringLiteral("/raw/") + gist.id + u'/'
        + QString::fromLatin1(QUrl::toPercentEncoding(file));
}

QJsonObject GistServer::gistJson(const StoredGist& gist, bool withContent, bool mayTruncate) const
{
    QJsonObject files;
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
    const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    return QJsonObject {
        {QStringLiteral("id"), gist.id},
        {QStringLiteral("description"), gist.hasDescription ? QJsonValue(gist.description) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("public"), gist.isPublic},
        {QStringLiteral("owner"), QJsonObject {{QStringLiteral("login"), gist.owner}}},
        {QStringLiteral("files"), files},
        {QStringLiteral("created_at"), stamp},
        {QStringLiteral("updated_at"), stamp},
    };
}

GistServer::Response GistServer::handleRaw(const Request& request, const QString& path)
{
    // /raw/<id>/<file>
    const QStringList parts = path.split(u'/');
    if (parts.size() != 4 || request.method != "GET")
        return error(404, QStringLiteral("Not Found"));
    const auto who = identify(request);
    if (!who)
        return error(401, QStringLiteral("Bad credentials"));
    const StoredGist* g = findGist(parts.at(2));
    const QString file = QUrl::fromPercentEncoding(parts.at(3).toLatin1());
    if (!g || (!g->isPublic && g->owner != *who) || !g->files.contains(file))
        return error(404, QStringLiteral("Not Found"));
    Response r;
    r.contentType = "text/plain; charset=utf-8";
    r.body = g->files.value(file).toUtf8();
    return r;
}

GistServer::Response GistServer::handle(const Request& request)
{
    QString path = request.path;
    if (path.startsWith(QStringLiteral("/raw/")))
        return handleRaw(request, path);
    if (!path.startsWith(m_prefix))
        return error(404, QStringLiteral("Not Found"));
    path = path.mid(m_prefix.size());

    for (qsizetype i = 0; i < m_injections.size(); ++i) {
        Injection& inj = m_injections[i];
        if ((inj.method.isEmpty() || inj.method == request.method) && (inj.path.isEmpty() || inj.path == path)) {
            Response response = error(inj.status, QStringLiteral("injected"));
            if (inj.body)
                response.body = *inj.body;
            if (inj.times > 0 && --inj.times == 0)
                m_injections.removeAt(i);
            return response;
        }
    }

    const auto who = identify(request);
    if (!who)
        return error(401, QStringLiteral("Bad credentials"));
    const bool anonymous = who->isEmpty();
    if (m_mode == Mode::Gitee && anonymous)
        return error(401, QStringLiteral("401 Unauthorized: Access token does not exist"));

    if (path == u"/gists") {
        if (request.method == "GET") {
            int perPage = 30;
            const QUrlQuery query = request.queryItems();
            if (query.hasQueryItem(QStringLiteral("per_page")))
                perPage = qBound(1, query.queryItemValue(QStringLiteral("per_page")).toInt(), 100);
            QJsonArray list;
            for (const StoredGist& g : std::as_const(m_gists)) {
                const bool visible = anonymous ? g.isPublic : g.owner == *who;
                if (!visible)
                    continue;
                if (list.size() >= perPage)
                    break;
                list.append(gistJson(g, m_listContent, false));
            }
            return json(200, list);
        }
        if (request.method == "POST") {
            if (anonymous)
                return error(401, QStringLiteral("Requires authentication"));
            const QJsonObject body = request.json();
            const QJsonObject files = body.value(QStringLiteral("files")).toObject();
            if (files.isEmpty())
                return error(422, QStringLiteral("Validation Failed"));
            QMap<QString, QString> stored;
            for (auto it = files.constBegin(); it != files.constEnd(); ++it)
                stored.insert(it.key(), it.value().toObject().value(QStringLiteral("content")).toString());
            const QString id = addGist(body.value(QStringLiteral("description")).toString(), stored, *who,
                                       body.value(QStringLiteral("public")).toBool(false));
            return json(201, gistJson(*findGist(id), true, false));
        }
        return error(404, QStringLiteral("Not Found"));
    }

    if (path.startsWith(QStringLiteral("/gists/"))) {
        const QString id = QUrl::fromPercentEncoding(path.mid(7).toLatin1());
        StoredGist* g = findGist(id);
        if (!g || (!g->isPublic && g->owner != *who))
            return error(404, QStringLiteral("Not Found"));
        if (request.method == "GET")
            return json(200, gistJson(*g, true, true));
        if (request.method == "PATCH") {
            if (anonymous)
                return error(401, QStringLiteral("Requires authentication"));
            if (g->owner != *who)
                return error(403, QStringLiteral("Forbidden"));
            const QJsonObject body = request.json();
            if (body.contains(QStringLiteral("description"))) {
                g->description = body.value(QStringLiteral("description")).toString();
                g->hasDescription = true;
            }
            const QJsonObject files = body.value(QStringLiteral("files")).toObject();
            for (auto it = files.constBegin(); it != files.constEnd(); ++it)
                g->files.insert(it.key(), it.value().toObject().value(QStringLiteral("content")).toString());
            // An update moves the gist to the top, as a list sorted by update time does.
            StoredGist copy = *g;
            m_gists.removeIf([&](const StoredGist& s) { return s.id == id; });
            m_gists.prepend(copy);
            return json(200, gistJson(copy, true, false));
        }
    }
    return error(404, QStringLiteral("Not Found"));
}
