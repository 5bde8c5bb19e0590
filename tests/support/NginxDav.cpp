/*
 * Writes a private nginx configuration into a temporary directory, runs nginx on it as a child
 * process and reads back its access log. start() must come first, since it creates the directory
 * the other paths hang from. Stopping ends the process but keeps the directory, so the log and the
 * stored files stay readable until the next start() or destruction.
 */
#include "NginxDav.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <unistd.h>

namespace {

const QString kNginx = QStringLiteral("/usr/sbin/nginx");

// The probe's listener closes on return, which frees the port for nginx. 0 means that no port
// could be had.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// nginx exposes a request header as $http_ plus its lower-case name with underscores, so X-Api-Key
// becomes x_api_key.
QString variableName(const QString& header)
{
    return header.toLower().replace(u'-', u'_');
}

} // namespace

NginxDav::NginxDav(QStringList loggedHeaders)
    : m_loggedHeaders(std::move(loggedHeaders))
{
}

NginxDav::~NginxDav()
{
    // Runs before the members are destroyed, so nginx has ended by the time its directory is
    // deleted.
    stop();
}

QString NginxDav::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString NginxDav::rootDir() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("root")) : QString();
}

bool NginxDav::start(QString* error)
{
    // Common exit for failures: it also ends an nginx that may be running, and is harmless when
    // none is.
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        stop();
        return false;
    };
    if (!QFile::exists(kNginx))
        return fail(QStringLiteral("nginx is not installed at %1").arg(kNginx));
    // Replaces the directory of an earlier start(), whose files and logs are deleted with it.
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return fail(QStringLiteral("no temporary directory"));
    const QString base = m_dir->path();
    for (const char* sub : {"root", "logs", "tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"})
        QDir(base).mkpath(QString::fromLatin1(sub));

    QString logFormat = QStringLiteral("'{\"method\":\"$request_method\",\"uri\":\"$request_uri\",\"status\":\"$status\","
                                       "\"content_type\":\"$content_type\"");
    // For X-Api-Key this appends a member "x_api_key" whose value is $http_x_api_key. The format's
    // escape=json setting keeps quotes in header values from breaking the line.
    for (const QString& h : std::as_const(m_loggedHeaders))
        logFormat += QStringLiteral(",\"%1\":\"$http_%1\"").arg(variableName(h));
    logFormat += QStringLiteral("}'");

    // A few attempts: the free port is only free until someone else takes it.
    QString lastError;
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        if (m_port == 0)
            return fail(QStringLiteral("no free port"));
        // "daemon off" keeps nginx in the foreground, so m_process is the master itself and stop()
        // can signal it. The log, pid and temporary paths all point below the base directory. The
        // three texts are filled in by one arg() call, so a percent sign inside one of them is not
        // taken for a placeholder of another.
        const QString conf = QStringLiteral(
            "%1"
            "daemon off;\n"
            "worker_processes 1;\n"
            "pid %2/nginx.pid;\n"
            "error_log %2/logs/error.log info;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  default_type application/octet-stream;\n"
            "  log_format dav escape=json %3;\n"
            "  access_log %2/logs/access.log dav;\n"
            "  client_body_temp_path %2/tmp/body;\n"
            "  proxy_temp_path %2/tmp/proxy;\n"
            "  fastcgi_temp_path %2/tmp/fastcgi;\n"
            "  uwsgi_temp_path %2/tmp/uwsgi;\n"
            "  scgi_temp_path %2/tmp/scgi;\n"
            "  server {\n"
            "    listen 127.0.0.1:%4;\n"
            "    root %2/root;\n"
            "    location /locked/ { return 401; }\n"
            "    location / {\n"
            "      dav_methods PUT DELETE;\n"
            "      create_full_put_path on;\n"
            "      dav_access user:rw;\n"
            "      client_max_body_size 16m;\n"
            "    }\n"
            "  }\n"
            "}\n")
            // Workers leave root for "nobody" unless told otherwise, and could not write the root then.
            .arg(::geteuid() == 0 ? QStringLiteral("user root;\n") : QString(), base, logFormat)
            .arg(m_port);
        QFile file(base + QStringLiteral("/nginx.conf"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(conf.toUtf8()) < 0)
            return fail(QStringLiteral("cannot write nginx.conf"));
        // Closing flushes the buffered text to disk before nginx reads it.
        file.close();
        // The error text collected below then belongs to this attempt alone.
        QFile::remove(base + QStringLiteral("/logs/error.log"));

        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // -e names the error log for messages written before the configuration is read.
        m_process.start(kNginx, {QStringLiteral("-p"), base, QStringLiteral("-c"), base + QStringLiteral("/nginx.conf"),
                                 QStringLiteral("-e"), base + QStringLiteral("/logs/error.log")});
        if (!m_process.waitForStarted())
            return fail(QStringLiteral("nginx did not start: %1").arg(m_process.errorString()));

        // Ready once it accepts a connection, or failed once it exits.
        for (int tries = 0; tries < 300; ++tries) {
            if (m_process.state() != QProcess::Running)
                break;
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(200))
                return true;
            // Serves as the pause between tries but returns early when nginx exits, and lets
            // QProcess notice that exit for the state check above.
            m_process.waitForFinished(100);
        }
        QFile log(base + QStringLiteral("/logs/error.log"));
        log.open(QIODevice::ReadOnly);
        // Joins what nginx printed with its log, since a failure may show up in either. Only the
        // last attempt's text is reported.
        lastError = QString::fromUtf8(m_process.readAll() + log.readAll());
    }
    return fail(lastError);
}

void NginxDav::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate(); // SIGTERM: nginx's fast shutdown
        // nginx gets ten seconds to end by itself before it is killed; the second wait collects
        // the killed process.
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
}

QList<QJsonObject> NginxDav::accessLog() const
{
    QList<QJsonObject> entries;
    if (!m_dir)
        return entries;
    QFile log(m_dir->filePath(QStringLiteral("logs/access.log")));
    if (!log.open(QIODevice::ReadOnly))
        return entries;
    const QList<QByteArray> lines = log.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // The log ends in a newline, so the split leaves an empty last piece, which is not an
        // entry.
        if (!line.trimmed().isEmpty())
            entries.append(QJsonDocument::fromJson(line).object());
    }
    return entries;
}
