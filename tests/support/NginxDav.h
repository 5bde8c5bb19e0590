#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// A real nginx with WebDAV PUT/DELETE on 127.0.0.1, serving a temporary root.
// Every request is written to an access log as one JSON object per line with
// the method, address, status, Content-Type and the headers named at
// construction, so tests can see what reached the server.
class NginxDav {
public:
    // `loggedHeaders`: request header names to log, e.g. {"X-Api-Key"}.
    explicit NginxDav(QStringList loggedHeaders = {});
    ~NginxDav();
    NginxDav(const NginxDav&) = delete;
    NginxDav& operator=(const NginxDav&) = delete;

    // Starts nginx and waits until it accepts connections. On failure returns
    // false and fills `error` with nginx's own words.
    bool start(QString* error = nullptr);
    void stop();

    quint16 port() const { return m_port; }
    QString baseUrl() const; // http://127.0.0.1:<port>
    QString rootDir() const; // files served at baseUrl()/...
    // Everything under baseUrl()/locked/ answers 401.

    // Entries of the access log, oldest first. Keys: "method", "uri", "status",
    // "content_type", and each logged header under its lower-case name with "-" as "_".
    QList<QJsonObject> accessLog() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    QStringList m_loggedHeaders;
    quint16 m_port = 0;
};
