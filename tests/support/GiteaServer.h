#pragma once

#include "LoopbackHttp.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <optional>

// A loopback stand-in for the parts of a Gitea server's API (v1) the vault uses,
// with the request and answer shapes of Gitea's published API description:
//  GET  /api/v1/user                                  User (login, id, ...)
//  POST /api/v1/user/repos                            CreateRepoOption -> 201 Repository, 409 when it exists
//  GET  /api/v1/repos/{owner}/{repo}/contents/{path}  ContentsResponse (base64 content, sha), 404
//  POST /api/v1/repos/{owner}/{repo}/contents/{path}  CreateFileOptions -> 201 FileResponse, 422 when it exists
//  PUT  /api/v1/repos/{owner}/{repo}/contents/{path}  UpdateFileOptions -> 200 FileResponse, 409 on a stale sha
//  GET  /api/v1/repos/{owner}/{repo}/contents/{path}?ref=X  the file as commit X left it, 404 for an
//       unknown ref or a file that commit did not hold
//  GET  /api/v1/repos/{owner}/{repo}/commits          [Commit], newest first; `path` keeps the commits
//       that touched that file, `page` (from 1) and `limit` (default 30, at most 50) page it; the
//       answer carries X-Total-Count, X-Total, X-Page, X-PerPage, X-PageCount, X-HasMore and a Link
//       header (rel="next", "last", "first", "prev"); 409 for a repository without commits
// Every change of a file is one commit, by the token's user, stamped a second after the last
// in the server's own zone (+08:00).
// Tokens arrive as "Authorization: token X" (or "Bearer X"); none or a wrong one
// is 401. Repositories of other owners are invisible (404) unless public.
class GiteaServer : public QObject {
    Q_OBJECT
public:
    explicit GiteaServer(QObject* parent = nullptr);

    bool start();
    QString baseUrl() const; // http://127.0.0.1:<port>/api/v1
    QString origin() const;

    void setToken(const QString& token, const QString& login) { m_token = token; m_login = login; }
    // Status Gitea gives a stale sha on update: 409 (its usual answer) or 422.
    void setStaleShaStatus(int status) { m_staleStatus = status; }

    struct Repo {
        QString owner;
        QString name;
        bool isPrivate = true;
        bool autoInit = false;
        QString description;
        QMap<QString, QByteArray> files; // path -> bytes
        struct Commit {
            QString sha;
            QString path;     // the file it changed
            QByteArray bytes; // that file after it
            qint64 when = 0;  // seconds since the epoch
            QString author;
        };
        QList<Commit> commits; // oldest first
    };
    void addRepo(const Repo& repo);
    std::optional<Repo> repo(const QString& owner, const QString& name) const;
    // Writes a file as another client would (a new sha).
    void putFile(const QString& owner, const QString& repo, const QString& path, const QByteArray& bytes);
    static QString blobSha(const QByteArray& bytes); // git's blob id
    // Off: answers to the commit list leave out X-HasMore, as servers before it did.
    void setSendsHasMore(bool on) { m_sendsHasMore = on; }

    // The next `times` requests of `method` whose path ends with `pathSuffix` get `status`
    // and `body` (Gitea's APIError shape when empty).
    void inject(const QByteArray& method, const QString& pathSuffix, int status, const QByteArray& body = {},
                int times = 1);

    QList<HttpRequest> requests() const { return m_http.requests(); }
    void clearRequests() { m_http.clearRequests(); }
    qint64 bodyBytesSent() const { return m_http.bodyBytesSent(); }

private:
    HttpReply serve(const HttpRequest& request);
    HttpReply contents(const HttpRequest& request, const QString& owner, const QString& repo, const QString& path);
    QJsonObject contentsJson(const Repo& repo, const QString& path) const;
    QJsonObject fileResponse(const Repo& repo, const QString& path) const;
    static HttpReply apiError(int status, const QString& message);
    static HttpReply json(int status, const QJsonObject& obj);
    Repo* findRepo(const QString& owner, const QString& name);
    void commit(Repo& repo, const QString& path, const QByteArray& bytes);
    HttpReply commits(const HttpRequest& request, const QString& owner, const QString& repo);
    QJsonObject commitJson(const Repo& repo, const Repo::Commit& c) const;

    struct Injection {
        QByteArray method;
        QString suffix;
        int status;
        QByteArray body;
        int times;
    };

    LoopbackHttp m_http;
    QString m_token;
    QString m_login;
    int m_staleStatus = 409;
    QList<Repo> m_repos;
    QList<Injection> m_injections;
    int m_nextId = 1;
    qint64 m_clock = 1700000000;
    bool m_sendsHasMore = true;
};
