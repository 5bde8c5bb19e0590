#include "GistServer.h"

#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Runs `kestrune --selftest-storage` while this process serves the gist API.
class TestCliStorage : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void freshAccountThenSecondRun();
    void listWithoutContent();
    void apiUnset();
    void badToken();
    void nothingStoredAfterWrite();
    void readBackIsNoEnvelope();

private:
    // The program's standard output lines; the server keeps answering while it runs.
    QStringList run(bool withApi = true, const QString& token = QStringLiteral("gt_cli"))
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("KR_TEST_API"));
        env.remove(QStringLiteral("KR_TEST_TOKEN"));
        if (withApi)
            env.insert(QStringLiteral("KR_TEST_API"), m_server->baseUrl());
        env.insert(QStringLiteral("KR_TEST_TOKEN"), token);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
        env.insert(QStringLiteral("HOME"), m_config.path());
        QProcess proc;
        proc.setProcessEnvironment(env);
        QSignalSpy finished(&proc, &QProcess::finished);
        proc.start(qEnvironmentVariable("KR_BINARY"), {QStringLiteral("--selftest-storage")});
        if (!proc.waitForStarted())
            return {QStringLiteral("<not started>")};
        // A safety net only: a hung program must not hang the suite.
        if (!finished.wait(240000)) {
            proc.kill();
            proc.waitForFinished();
            return {QStringLiteral("<did not finish>")};
        }
        m_exitCode = proc.exitCode();
        m_exitStatus = proc.exitStatus();
        const QString out = QString::fromUtf8(proc.readAllStandardOutput());
        QStringList lines = out.split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        else
            lines << QStringLiteral("<no final line feed>");
        return lines;
    }
    void verifyCleanExit() const
    {
        QCOMPARE(m_exitStatus, QProcess::NormalExit);
        QCOMPARE(m_exitCode, 0);
        // The mode neither reads nor writes the user's settings.
        QVERIFY(!QFileInfo::exists(m_config.filePath(QStringLiteral("Kestrune"))));
    }
    QStringList methods() const
    {
        QStringList out;
        for (const auto& r : m_server->requests())
            out << QString::fromLatin1(r.method) + u' ' + r.path;
        return out;
    }

    std::unique_ptr<GistServer> m_server;
    QTemporaryDir m_config;
    int m_exitCode = -1;
    QProcess::ExitStatus m_exitStatus = QProcess::CrashExit;
};

void TestCliStorage::init()
{
    QVERIFY(QFileInfo(qEnvironmentVariable("KR_BINARY")).isExecutable());
    m_server = std::make_unique<GistServer>(GistServer::Mode::Gitee);
    m_server->setToken(QStringLiteral("gt_cli"));
    QVERIFY(m_server->start());
}

void TestCliStorage::cleanup()
{
    m_server.reset();
}

void TestCliStorage::freshAccountThenSecondRun()
{
    QCOMPARE(run(), (QStringList {"exists before: false", "exists after: true", "roundtrip via storage: true"}));
    verifyCleanExit();
    QCOMPARE(methods(), (QStringList {"GET /api/v5/gists", "GET /api/v5/gists", "POST /api/v5/gists", "GET /api/v5/gists"}));
    QCOMPARE(m_server->gists().size(), 1);
    const auto first = m_server->gists().first();
    QCOMPARE(first.description, QStringLiteral("KR-933b5bde"));
    QVERIFY(!first.isPublic);
    const QJsonObject envelope = QJsonDocument::fromJson(first.files.value("kestrune-default.enc.json").toUtf8()).object();
    QCOMPARE(envelope.value("v").toInt(), 1);
    QCOMPARE(envelope.value("iterations").toInt(), 600000);
    QVERIFY(!envelope.value("data").toString().isEmpty());

    m_server->clearRequests();
    QCOMPARE(run(), (QStringList {"exists before: true", "exists after: true", "roundtrip via storage: true"}));
    verifyCleanExit();
    QCOMPARE(methods(), (QStringList {"GET /api/v5/gists", "GET /api/v5/gists", "PATCH /api/v5/gists/" + first.id,
                                      "GET /api/v5/gists"}));
    QCOMPARE(m_server->gists().size(), 1);
    QVERIFY(m_server->gists().first().files.value("kestrune-default.enc.json") != first.files.value("kestrune-default.enc.json"));
}

void TestCliStorage::listWithoutContent()
{
    m_server->setListIncludesContent(false);
    QCOMPARE(run(), (QStringList {"exists before: false", "exists after: true", "roundtrip via storage: true"}));
    QCOMPARE(methods().last(), "GET /api/v5/gists/" + m_server->gists().first().id);
}

void TestCliStorage::apiUnset()
{
    QCOMPARE(run(false), QStringList {"FAIL: 请先配置 Gist API 地址"});
    verifyCleanExit();
    QVERIFY(m_server->requests().isEmpty());
}

void TestCliStorage::badToken()
{
    QCOMPARE(run(true, QStringLiteral("wrong")),
             QStringList {"FAIL: Gitee 私人令牌无效或缺少gists 和 user_info 权限（HTTP 401）"});
    verifyCleanExit();
}

void TestCliStorage::nothingStoredAfterWrite()
{
    // The create is acknowledged but not kept.
    m_server->injectStatus("POST", "/gists", 201);
    QCOMPARE(run(), (QStringList {"exists before: false", "exists after: false"}));
    verifyCleanExit();
}

void TestCliStorage::readBackIsNoEnvelope()
{
    m_server->addGist(QStringLiteral("KR-933b5bde"), {{"kestrune-default.enc.json", "not an envelope"}});
    m_server->injectStatus("PATCH", QString(), 200); // acknowledged, not applied
    QCOMPARE(run(), (QStringList {"exists before: true", "exists after: true"}));
    verifyCleanExit();
}

QTEST_GUILESS_MAIN(TestCliStorage)
#include "test_cli_storage.moc"
