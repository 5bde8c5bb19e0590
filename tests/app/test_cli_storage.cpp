/*
 * Starts the program in its storage self-test mode against a gist server living in the test
 * process, then compares the printed lines and, where it matters, the exit code, the recorded
 * requests and the stored gists. init() gives a test function its own server; run() starts the
 * program, waits in the event loop so that the server can answer, and keeps the exit values that
 * verifyCleanExit() reads afterwards. The cases differ in what is set up before the run: stored
 * gists, injected answers, a missing address or a wrong token. The program's settings folder is a
 * temporary one and has to stay unused.
 */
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
    void userVaultIsLeftAlone();

private:
    // The program's standard output lines; the server keeps answering while it runs.
    QStringList run(bool withApi = true, const QString& token = QStringLiteral("gt_cli"))
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Removed first so that values from the surrounding shell cannot reach the program;
        // apiUnset() depends on the address being truly absent.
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
        // Kept for verifyCleanExit(), which therefore has to follow run(). A run that did not
        // finish leaves the earlier values in place; its marker line is what fails the comparison.
        m_exitCode = proc.exitCode();
        m_exitStatus = proc.exitStatus();
        const QString out = QString::fromUtf8(proc.readAllStandardOutput());
        // Output of two ended lines splits into three parts, the last one empty, and that part is
        // dropped. If the final line feed is missing, a marker line is added instead, so the
        // result matches no expected list. Empty output gives an empty list.
        QStringList lines = out.split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        else
            lines << QStringLiteral("<no final line feed>");
        return lines;
    }
    // Status 1 when a FAIL line was printed, else 0.
    void verifyCleanExit(int code = 0) const
    {
        QCOMPARE(m_exitStatus, QProcess::NormalExit);
        QCOMPARE(m_exitCode, code);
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
    // The self test's own vault "selftest".
    const QString kSelfTestTag = QStringLiteral("KR-%1").arg(fnv1a("selftest"), 8, 16, QLatin1Char('0'));
    const QString kSelfTestFile = QStringLiteral("kestrune-selftest.enc.json");
    static quint32 fnv1a(const QByteArray& bytes)
    {
        // Each byte is XORed in before the multiplication, and quint32 wraps modulo 2^32 as the
        // hash needs. The tag shows the result as eight lowercase hex digits with leading zeros:
        // 0x1a2b becomes KR-00001a2b. It is worked out here, not asked of the program's code, so a
        // changed tag makes the tests fail.
        quint32 h = 2166136261u;
        for (unsigned char b : bytes)
            h = (h ^ b) * 16777619u;
        return h;
    }
    int m_exitCode = -1;
    QProcess::ExitStatus m_exitStatus = QProcess::CrashExit;
};

void TestCliStorage::init()
{
    QVERIFY(QFileInfo(qEnvironmentVariable("KR_BINARY")).isExecutable());
    // A new server for each test function: gists, recorded requests and injected answers do not
    // carry over from one to the next.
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
    // The listings already hold the file contents, so no gist is fetched by its id;
    // listWithoutContent() covers the other case.
    QCOMPARE(methods(), (QStringList {"GET /api/v5/gists", "GET /api/v5/gists", "POST /api/v5/gists", "GET /api/v5/gists"}));
    QCOMPARE(m_server->gists().size(), 1);
    const auto first = m_server->gists().first();
    QCOMPARE(first.description, kSelfTestTag);
    QVERIFY(!first.isPublic);
    const QJsonObject envelope = QJsonDocument::fromJson(first.files.value(kSelfTestFile).toUtf8()).object();
    QCOMPARE(envelope.value("v").toInt(), 1);
    QCOMPARE(envelope.value("iterations").toInt(), 600000);
    QVERIFY(!envelope.value("data").toString().isEmpty());

    m_server->clearRequests();
    QCOMPARE(run(), (QStringList {"exists before: true", "exists after: true", "roundtrip via storage: true"}));
    verifyCleanExit();
    QCOMPARE(methods(), (QStringList {"GET /api/v5/gists", "GET /api/v5/gists", "PATCH /api/v5/gists/" + first.id,
                                      "GET /api/v5/gists"}));
    QCOMPARE(m_server->gists().size(), 1);
    // first is a copy taken before the second run, so this compares old content with new and shows
    // that the PATCH was applied.
    QVERIFY(m_server->gists().first().files.value(kSelfTestFile) != first.files.value(kSelfTestFile));
}

void TestCliStorage::listWithoutContent()
{
    m_server->setListIncludesContent(false);
    QCOMPARE(run(), (QStringList {"exists before: false", "exists after: true", "roundtrip via storage: true"}));
    QCOMPARE(methods().last(), "GET /api/v5/gists/" + m_server->gists().first().id);
}

void TestCliStorage::apiUnset()
{
    // The token is still set, so the address alone is missing. The empty request list shows that
    // the program gives up before contacting the server.
    QCOMPARE(run(false), QStringList {"FAIL: 请先配置 Gist API 地址"});
    verifyCleanExit(1);
    QVERIFY(m_server->requests().isEmpty());
}

void TestCliStorage::badToken()
{
    QCOMPARE(run(true, QStringLiteral("wrong")),
             QStringList {"FAIL: Gitee 私人令牌无效或缺少gists 和 user_info 权限（HTTP 401）"});
    verifyCleanExit(1);
}

void TestCliStorage::nothingStoredAfterWrite()
{
    // The create is acknowledged (with our file in the answer) but not kept.
    m_server->injectResponse("POST", "/gists", 201,
                             "{\"id\":\"lost1\",\"files\":{\"" + kSelfTestFile.toUtf8() + "\":{\"size\":9}}}");
    // The listing after the create finds nothing, so the run stops after two lines. No FAIL line
    // is printed, hence status 0.
    QCOMPARE(run(), (QStringList {"exists before: false", "exists after: false"}));
    verifyCleanExit();
}

void TestCliStorage::readBackIsNoEnvelope()
{
    const QString id = m_server->addGist(kSelfTestTag, {{kSelfTestFile, "not an envelope"}});
    // Acknowledged with our file in the answer, not applied: the write is read back and
    // the failure said, not taken for a write.
    m_server->injectResponse("PATCH", QString(), 200,
                             "{\"id\":\"" + id.toUtf8() + "\",\"files\":{\"" + kSelfTestFile.toUtf8() + "\":{\"size\":9}}}");
    QCOMPARE(run(), (QStringList {"exists before: true", "FAIL: 写入 Gist 未得到确认：读回的内容不是刚写入的"}));
    QCOMPARE(m_server->gist(id)->files.value(kSelfTestFile), QStringLiteral("not an envelope"));
    verifyCleanExit(1);
}

// Run against a real account, the test never touches the user's "default" vault.
void TestCliStorage::userVaultIsLeftAlone()
{
    const QByteArray sealed = R"({"v":1,"kdf":"PBKDF2-SHA256","iterations":600000,"salt":"AAAAAAAAAAAAAAAAAAAAAA==","iv":"AAAAAAAAAAAAAAAA","cipher":"AES-256-GCM","data":"AAAAAAAAAAAAAAAAAAAAAA=="})";
    const QString users = m_server->addGist(QStringLiteral("KR-933b5bde"), {{"kestrune-default.enc.json", sealed}});
    QCOMPARE(run(), (QStringList {"exists before: false", "exists after: true", "roundtrip via storage: true"}));
    verifyCleanExit();
    QCOMPARE(m_server->gists().size(), 2);
    // The file maps are compared whole, so an added file would be noticed as well as a changed
    // one.
    QCOMPARE(m_server->gist(users)->files, (QMap<QString, QString> {{"kestrune-default.enc.json", sealed}}));
    QCOMPARE(m_server->gist(users)->description, QStringLiteral("KR-933b5bde"));
}

QTEST_GUILESS_MAIN(TestCliStorage)
#include "test_cli_storage.moc"
