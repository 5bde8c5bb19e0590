// `kestrune passwd` run as the real program: the new master password reaching every
// machine, and the change killed at each step of its way to the server.

#include "CliFixture.h"
#include "VaultSession.h"

#include <algorithm>

namespace {
const QByteArray kNewMaster = "new staple ⚡ orchard";
const QString kChangedElsewhere = QStringLiteral("主密码已在其他设备上修改，请输入新的主密码");
}

class TestCliPasswd : public QObject, private CliServer {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void passwdReachesEveryMachine();
    void passwdKilledAtEachStep_data();
    void passwdKilledAtEachStep();
};

void TestCliPasswd::initTestCase()
{
    checkProgram();
}

void TestCliPasswd::init()
{
    startServer();
}

// A changes the master password from the terminal; B had saved while offline.
void TestCliPasswd::passwdReachesEveryMachine()
{
    Machine a, b, c;
    for (const Machine* m : {&a, &b, &c})
        m->configure(githubConfig());
    QCOMPARE(RUN_OK(a, {"add", "--title", "Alpha"}).code, 0);
    QCOMPARE(titlesOf(RUN_OK(b, {"list", "--json"})), QStringList {"Alpha"});
    QCOMPARE(titlesOf(RUN_OK(c, {"list", "--json"})), QStringList {"Alpha"});
    // B and C save while the provider refuses writes: the changes stay on each machine.
    m_server->injectStatus("PATCH", QString(), 500, 1000);
    QCOMPARE(RUN_OK(b, {"add", "--title", "FromB"}).code, 0);
    QCOMPARE(RUN_OK(c, {"add", "--title", "FromC"}).code, 0);
    m_server->clearInjections();

    // Two new passwords that differ change nothing.
    const QString before = storedEnvelope();
    const Result mismatch = a.run({"passwd"}, kMaster + "\n" + kNewMaster + "\nother\n");
    QCOMPARE(mismatch.code, 1);
    QVERIFY2(mismatch.errText().contains(QStringLiteral("两次输入不一致")), mismatch.err.constData());
    QCOMPARE(storedEnvelope(), before);
    // Current, then new twice, from standard input's lines.
    const Result changed = RUN_OK(a, {"passwd"}, kMaster + "\n" + kNewMaster + "\n" + kNewMaster + "\n");
    QCOMPARE(changed.code, 0);
    QCOMPARE(changed.lines(), QStringList {QStringLiteral("主密码已修改")});
    QCOMPARE(VaultSession::checkEnvelope(storedEnvelope(), QString::fromUtf8(kNewMaster)).size(), 1);
    QCOMPARE(RUN_OK(a, {"list", "--json"}, kNewMaster + "\n").code, 0);
    QCOMPARE(a.run({"list"}, kMaster + "\n").code, 1);

    // B with its former password, piped: said, and nothing written.
    const QString changedText = storedEnvelope();
    const Result former = b.run({"list", "--json"}, kMaster + "\n");
    QCOMPARE(former.code, 1);
    QVERIFY2(former.errText().contains(kChangedElsewhere), former.err.constData());
    QCOMPARE(storedEnvelope(), changedText);
    // On a terminal B is asked for the new one, and its unsent change goes out with it.
    const TerminalRun online = runOnTerminal(b, {"sync"}, {{"主密码：", kMaster}, {"新主密码：", kNewMaster}});
    QCOMPARE(online.code, 0);
    QVERIFY2(QString::fromUtf8(online.transcript).contains(kChangedElsewhere), online.transcript.constData());
    QCOMPARE(titlesOf(RUN_OK(a, {"list", "--json"}, kNewMaster + "\n")), (QStringList {"Alpha", "FromB"}));

    // C types the new password at once: its change, sealed with the former one, is kept
    // and said when piped, and merged once the former password is given on a terminal.
    const Result kept = RUN_OK(c, {"list", "--json"}, kNewMaster + "\n");
    QCOMPARE(kept.code, 0);
    QCOMPARE(titlesOf(kept), (QStringList {"Alpha", "FromB"}));
    QVERIFY2(kept.errText().contains(QStringLiteral("尚未合并的更改")), kept.err.constData());
    const TerminalRun merged = runOnTerminal(c, {"sync"}, {{"主密码：", kNewMaster}, {"原主密码：", kMaster}});
    QCOMPARE(merged.code, 0);
    QVERIFY2(QString::fromUtf8(merged.transcript).contains(QStringLiteral("本机有未同步的更改，请输入原主密码以合并")),
             merged.transcript.constData());
    QCOMPARE(titlesOf(RUN_OK(a, {"list", "--json"}, kNewMaster + "\n")), (QStringList {"Alpha", "FromB", "FromC"}));
    QCOMPARE(titlesOf(RUN_OK(c, {"list", "--json"}, kNewMaster + "\n")), (QStringList {"Alpha", "FromB", "FromC"}));
}

// `kestrune passwd` killed at each step: the remote and this machine hold the old vault
// or the new one, whole, and the next command says which password opens it.
void TestCliPasswd::passwdKilledAtEachStep_data()
{
    using Fault = HttpReply::Fault;
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("landed");
    QTest::addColumn<QString>("notice");
    // While it reads the vault before sealing it anew: nothing of the change exists yet.
    QTest::newRow("killed before the write") << QByteArray("GET") << Fault::Silent << false << QString();
    // While the new vault is on the wire and never arrives.
    QTest::newRow("killed writing, not landed")
        << QByteArray("PATCH") << Fault::Silent << false << QStringLiteral("上次修改主密码没有完成：请用原主密码解锁");
    // While the new vault is on the wire and arrives after the program died.
    QTest::newRow("killed writing, landed")
        << QByteArray("PATCH") << Fault::Held << true << QStringLiteral("上次修改主密码已完成：请用新主密码解锁");
}

void TestCliPasswd::passwdKilledAtEachStep()
{
    QFETCH(QByteArray, method);
    QFETCH(HttpReply::Fault, fault);
    QFETCH(bool, landed);
    QFETCH(QString, notice);
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Alpha"}).code, 0);
    QCOMPARE(RUN_OK(m, {"add", "--title", "Beta"}).code, 0);
    const QString before = storedEnvelope();
    const QString id = m_server->gists().first().id;
    m_server->clearRequests();
    if (fault == HttpReply::Fault::Held)
        m_server->injectHold(method, "/gists/" + id);
    else
        m_server->injectFault(method, "/gists/" + id, fault);
    QProcess killed;
    m.start(killed, {"passwd"}, kMaster + "\n" + kNewMaster + "\n" + kNewMaster + "\n");
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(m_server->requests().cbegin(), m_server->requests().cend(),
                                         [&](const auto& r) { return r.method == method; })
                                 || m_server->heldCount() == 1,
                             120000);
    QVERIFY(::kill(pid_t(killed.processId()), SIGKILL) == 0);
    QVERIFY(killed.waitForFinished());
    m_server->releaseHeld();
    m_server->clearInjections();

    const QByteArray opens = landed ? kNewMaster : kMaster, refused = landed ? kMaster : kNewMaster;
    const QString remote = storedEnvelope();
    QCOMPARE(VaultSession::checkEnvelope(remote, QString::fromUtf8(opens)).size(), 2);
    if (!landed)
        QCOMPARE(remote, before);
    const Result next = m.run({"list", "--json"}, opens + "\n");
    QCOMPARE(next.code, 0);
    QCOMPARE(titlesOf(next), (QStringList {"Alpha", "Beta"}));
    if (notice.isEmpty())
        QVERIFY2(!next.errText().contains(QStringLiteral("修改主密码")), next.err.constData());
    else
        QVERIFY2(next.errText().contains(notice), next.err.constData());
    QCOMPARE(m.run({"list"}, refused + "\n").code, 1);
    // Settled: the next command says nothing more, and saves go on under that password.
    const Result added = RUN_OK(m, {"add", "--title", "Gamma"}, opens + "\n");
    QCOMPARE(added.code, 0);
    QVERIFY2(!added.errText().contains(QStringLiteral("修改主密码")), added.err.constData());
    QCOMPARE(VaultSession::checkEnvelope(storedEnvelope(), QString::fromUtf8(opens)).size(), 3);
}

QTEST_GUILESS_MAIN(TestCliPasswd)
#include "test_cli_passwd.moc"
