// SIGTERM and SIGINT while a write runs: the program waits for it a few seconds; a write
// that cannot land in time stays in the local copy.
#include "GistServer.h"
#include "LocalCopy.h"
#include "VaultCrypto.h"
#include "VaultEnvelope.h"
#include "VaultStorage.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

class TestAppQuit : public QObject {
    Q_OBJECT
private slots:
    void signalWaitsForTheRunningWrite_data();
    void signalWaitsForTheRunningWrite();
    void writeThatCannotLandStaysLocal();

private:
    // Starts the probe and brings it to the point where it holds an unlocked vault.
    bool startProbe(QProcess& p, const QString& api, const QString& data, const QString& title)
    {
        p.setProgram(QString::fromLocal8Bit(qgetenv("KR_QUIT_PROBE")));
        p.setArguments({api, data, title});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), data + QStringLiteral("/config"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start();
        if (!p.waitForStarted())
            return false;
        // The event loop runs here so that the loopback provider answers the unlock.
        QElapsedTimer t;
        t.start();
        while (!p.canReadLine() && t.elapsed() < 30000)
            QTest::qWait(20);
        return p.readLine().trimmed() == "unlocked";
    }

    QString remoteTitles(const GistServer& server)
    {
        const auto gists = server.gists();
        if (gists.size() != 1)
            return {};
        const auto records = VaultCrypto::open(VaultEnvelope::fromJson(gists.first().files.first().toUtf8()),
                                               QStringLiteral("correct horse"));
        QStringList titles;
        for (const auto& r : records)
            titles << r.title;
        titles.sort();
        return titles.join(u',');
    }
};

void TestAppQuit::signalWaitsForTheRunningWrite_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestAppQuit::signalWaitsForTheRunningWrite()
{
    QFETCH(int, signal);
    GistServer server(GistServer::Mode::GitHub);
    server.setToken(QStringLiteral("tok-test"));
    QVERIFY(server.start());
    QTemporaryDir data;
    QProcess p;
    QVERIFY(startProbe(p, server.baseUrl(), data.path(), QStringLiteral("quit-proof")));
    p.write("save\n");
    // No event loop here: the provider cannot answer, so the write is still running
    // when the signal arrives.
    QVERIFY(p.waitForReadyRead(10000));
    QCOMPARE(p.readLine().trimmed(), QByteArray("saved"));
    QVERIFY(::kill(pid_t(p.processId()), signal) == 0);
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < 20000)
        QTest::qWait(20);
    QCOMPARE(p.state(), QProcess::NotRunning);
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAll().trimmed(), QByteArray("idle synced"));
    QCOMPARE(remoteTitles(server), QStringLiteral("quit-proof"));
}

void TestAppQuit::writeThatCannotLandStaysLocal()
{
    GistServer server(GistServer::Mode::GitHub);
    server.setToken(QStringLiteral("tok-test"));
    QVERIFY(server.start());
    QTemporaryDir data;
    QProcess p;
    QVERIFY(startProbe(p, server.baseUrl(), data.path(), QStringLiteral("kept-local")));
    p.write("save\n");
    QVERIFY(p.waitForReadyRead(10000));
    QCOMPARE(p.readLine().trimmed(), QByteArray("saved"));
    QVERIFY(::kill(pid_t(p.processId()), SIGTERM) == 0);
    // The provider never answers while the program quits: it gives up after a few seconds.
    QElapsedTimer t;
    t.start();
    QVERIFY(p.waitForFinished(20000));
    QVERIFY(t.elapsed() < 15000);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(p.readAll().trimmed().startsWith("gave up"));
    // The change is sealed in the local copy, and nowhere in plain text.
    StorageConfig cfg;
    cfg.provider = QStringLiteral("github");
    cfg.github.api = server.baseUrl();
    LocalCopy copy(data.path(), cfg);
    const auto pending = copy.pending();
    QVERIFY(pending);
    QVERIFY(!pending->contains(QStringLiteral("kept-local")));
    const auto records = VaultCrypto::open(VaultEnvelope::fromJson(pending->toUtf8()), QStringLiteral("correct horse"));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().title, QStringLiteral("kept-local"));
}

QTEST_MAIN(TestAppQuit)
#include "test_app_quit.moc"
