#pragma once

#include "LoopbackHttp.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QUrlQuery>
#include <optional>

class QTcpSocket;

// A loopback gist service speaking minimal HTTP/1.1 (Content-Length bodies,
// keep-alive). It behaves like the real providers in the ways the client
// relies on:
//  GitHub mode: token in "Authorization: token X"; the list without a token is
//    everybody's public gists, with the token the owner's gists; listed files
//    carry no content; a single gist carries content, files above the
//    truncation limit come truncated with a raw_url; 201 on create, 200 on
//    update, 401 for a bad token.
//    A single gist, and the answers to create and update, carry a weak ETag (a
//    digest of the answer); a GET whose If-None-Match names it gets 304.
//  Gitee mode: token in the "access_token" query; no token or a bad one is
//    401; the list carries content unless switched off; no answer carries
//    "history" or an ETag, and "updated_at" counts whole seconds.
// Lists are paged as each service pages them: GitHub by "page"/"per_page" with a
// Link header (rel="next", rel="last"), Gitee by "page"/"per_page" with the
// total_count and total_page headers. A single gist carries "updated_at" and, at
// GitHub, "history" (newest first); every update makes a new history version, and
// GET /gists/{id}/{sha} serves the gist as it was at that version (404 for an
// unknown one). GET /gists/{id}/commits lists the history as "List gist commits" does:
// [{url, version, user, change_status, committed_at}], newest first, paged by
// "page"/"per_page" (default 30, at most 100) with a Link header; Gitee has no such call
// (404). A single gist's "history" holds the newest 10 entries.
// Every request is recorded for assertions.
class GistServer : public QObject {
    Q_OBJECT
public:
    enum class Mode { GitHub, Gitee };

    struct StoredGist {
        QString id;
        QString description;
        bool isPublic = false;
        QString owner;
        QMap<QString, QString> files; // name -> content
        bool hasDescription = true;   // false: "description" is sent as null
        QStringList nullFiles;        // sent as "name": null in "files"
        int revision = 1;             // history length; the newest version is derived from it
        QMap<int, QMap<QString, QString>> past; // revision -> its files, as "Get a gist revision" serves them
        qint64 updatedAt = 0;         // seconds since the epoch
        QMap<int, qint64> committedAt; // revision -> when it was made
        QString version() const;      // history[0].version
    };

    using Request = HttpRequest;

    // The user the valid token belongs to; gists of other owners are "someone-else".
    static inline const QString kOwner = QStringLiteral("me");
    static inline const QString kOtherOwner = QStringLiteral("someone-else");

    explicit GistServer(Mode mode = Mode::GitHub, QObject* parent = nullptr);
    ~GistServer() override;

    // Listens on 127.0.0.1 with a free port.
    bool start();
    quint16 port() const;
    // Largest page the list gives (GitHub and Gitee: 100).
    void setMaxPerPage(int n) { m_maxPerPage = n; }
    // The API root to configure: "http://127.0.0.1:<port>" plus the path prefix.
    QString baseUrl() const;
    // "http://127.0.0.1:<port>" without the prefix.
    QString origin() const;

    Mode mode() const { return m_mode; }
    void setMode(Mode mode); // also resets the path prefix to the mode's default
    // Default: "" for GitHub, "/api/v5" for Gitee.
    void setPathPrefix(const QString& prefix) { m_prefix = prefix; }
    void setToken(const QString& token) { m_token = token; }
    QString token() const { return m_token; }
    // Whether listed files carry their content. Default: false for GitHub, true for Gitee.
    void setListIncludesContent(bool on) { m_listContent = on; }
    // Files longer than this many bytes come truncated in a single gist; -1: never.
    void setTruncateAbove(int bytes) { m_truncateAbove = bytes; }
    // Off: GitHub's answers carry `updated_at` but no "history" (Gitee's never carry one).
    void setSendsHistory(bool on) { m_sendsHistory = on; }
    // Frozen: every change is stamped with the same second until advanceClock().
    void setClockFrozen(bool on) { m_clockFrozen = on; }
    void advanceClock(int seconds) { m_clock += seconds; }

    // Seeds a gist; returns its id. Newer gists are listed first.
    QString addGist(const QString& description, const QMap<QString, QString>& files,
                    const QString& owner = kOwner, bool isPublic = false);
    void clearGists();
    // Sends the gist's "description" as JSON null from now on.
    void setDescriptionNull(const QString& id);
    // Lists `name` as a null entry of the gist's "files" (GitHub's schema allows it).
    void addNullFile(const QString& id, const QString& name);
    // Changes a file as another device would: a new history version.
    void editFile(const QString& id, const QString& name, const QString& content);
    QList<StoredGist> gists() const; // newest first
    std::optional<StoredGist> gist(const QString& id) const;

    // The next `times` requests matching `method` (empty: any) and `path`
    // (relative to the prefix, e.g. "/gists", or with its query,
    // "/gists?per_page=100&page=2"; empty: any) are answered with
    // `status` and a small JSON body, instead of being served.
    void injectStatus(const QByteArray& method, const QString& path, int status, int times = 1);
    // The same with a body of the test's choosing (e.g. JSON that does not decode).
    void injectResponse(const QByteArray& method, const QString& path, int status, const QByteArray& body,
                        int times = 1, const QList<QPair<QByteArray, QByteArray>>& headers = {});
    // The next matching request is served as usual, but its answer trickles one byte every `intervalMs`.
    void injectTrickle(const QByteArray& method, const QString& path, int intervalMs);

    // The next `times` matching requests fail at the connection: Reset serves the request
    // (a write lands) and cuts the answer mid-way; Silent never answers and changes nothing.
    void injectFault(const QByteArray& method, const QString& path, HttpReply::Fault fault, int times = 1);

    // The next matching request is held unanswered and unserved until releaseHeld(): a
    // write held so lands after whatever other clients do meanwhile.
    void injectHold(const QByteArray& method, const QString& path);
    int heldCount() const { return m_http.heldCount(); }
    void releaseHeld() { m_http.releaseHeld(); }

    // Drops every injected answer not yet used: the service is healthy again.
    void clearInjections() { m_injections.clear(); }

    QList<Request> requests() const { return m_http.requests(); }
    void clearRequests() { m_http.clearRequests(); }
    qint64 bodyBytesSent() const { return m_http.bodyBytesSent(); }

private:
    struct Injection {
        QByteArray method;
        QString path;
        int status;
        int times;
        std::optional<QByteArray> body;
        QList<QPair<QByteArray, QByteArray>> headers;
        int trickleMs = 0;
        HttpReply::Fault fault = HttpReply::Fault::None;
    };
    using Response = HttpReply;

    Response serve(const Request& request);
    Response handle(const Request& request);
    Response list(const Request& request, const QString& who, bool anonymous);
    Response handleRaw(const Request& request, const QString& path);
    // The caller's identity: kOwner, empty for anonymous, or nullopt for a bad token.
    std::optional<QString> identify(const Request& request) const;
    QJsonObject gistJson(const StoredGist& gist, bool withContent, bool mayTruncate) const;
    QString rawUrl(const StoredGist& gist, const QString& file) const;
    static Response error(int status, const QString& message);
    static Response json(int status, const QJsonValue& value);
    StoredGist* findGist(const QString& id);
    Response revision(const StoredGist& gist, const QString& sha) const;
    Response commits(const Request& request, const StoredGist& gist) const;
    QJsonObject historyEntry(const StoredGist& gist, int revision) const;
    // GitHub's validator on an answer, and 304 to a GET that names it.
    Response withValidator(const Request& request, Response response) const;

    LoopbackHttp m_http;
    Mode m_mode;
    int m_maxPerPage = 100;
    qint64 m_clock = 1700000000;
    bool m_clockFrozen = false;
    bool m_sendsHistory = true;
    // `updated_at` of a change made now.
    qint64 stampChange() { return m_clockFrozen ? m_clock : ++m_clock; }
    QString m_prefix;
    QString m_token;
    bool m_listContent = false;
    int m_truncateAbove = -1;
    QList<StoredGist> m_gists; // newest first
    int m_nextId = 1;
    QList<Injection> m_injections;
};
