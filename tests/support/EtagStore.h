#pragma once

#include "LoopbackHttp.h"

#include <QMap>
#include <QObject>

// A loopback document store with HTTP validators and preconditions as RFC 9110
// describes them: GET answers with a strong ETag and 304 to a matching
// If-None-Match; PUT honours If-Match and "If-None-Match: *" with 412, and
// answers 201 or 204 with the new ETag. Without ETags (setSendsEtags(false)) it
// is a plain store that ignores validators, as many servers are.
class EtagStore : public QObject {
    Q_OBJECT
public:
    explicit EtagStore(QObject* parent = nullptr);
    bool start();
    QString url(const QString& path) const; // http://127.0.0.1:<port><path>

    void setSendsEtags(bool on) { m_etags = on; }
    void put(const QString& path, const QByteArray& bytes); // as another client would
    std::optional<QByteArray> get(const QString& path) const;
    QByteArray etagOf(const QString& path) const;

    QList<HttpRequest> requests() const { return m_http.requests(); }
    void clearRequests() { m_http.clearRequests(); }
    qint64 bodyBytesSent() const { return m_http.bodyBytesSent(); }

private:
    HttpReply serve(const HttpRequest& request);
    static bool listMatches(const QByteArray& header, const QByteArray& etag);

    LoopbackHttp m_http;
    bool m_etags = true;
    QMap<QString, QByteArray> m_docs;
    QMap<QString, int> m_generation;
};
