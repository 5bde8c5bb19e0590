// Whole envelopes in and out of a session: an import checked before it replaces the
// vault, an export of what is held, and the envelopes a write replaced kept in the
// local history.
#include "SessionKit.h"

#include "Errors.h"

#include <QtTest>

using testing::await;

class TestSessionImport : public QObject, protected GistFixture {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void replacedEnvelopesGoToTheHistory();
    void importChecksAndKeepsTheReplacedVault();
    void exportSealsTheCurrentRecords();
};

void TestSessionImport::init()
{
    startServer();
}

void TestSessionImport::cleanup()
{
    stopServer();
}

void TestSessionImport::replacedEnvelopesGoToTheHistory()
{
    Machine a;
    seedWith(a, {});
    QStringList remotes;
    for (int i = 0; i < LocalCopy::kHistoryLimit + 3; ++i) {
        remotes.prepend(*remoteText(*m_server));
        a->saveRecord(makeRecord(QStringLiteral("r%1").arg(i)));
        a.sync();
    }
    const QList<QString> history = a->localCopy().history();
    QCOMPARE(history.size(), LocalCopy::kHistoryLimit);
    // Newest first, exactly the envelopes the writes replaced.
    QCOMPARE(QStringList(history), remotes.mid(0, LocalCopy::kHistoryLimit));
}

void TestSessionImport::importChecksAndKeepsTheReplacedVault()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    const QString before = *remoteText(*m_server);
    const QString backup = sealed({makeRecord(QStringLiteral("restored"))}, QStringLiteral("old pass"));
    // Not an envelope, or the wrong password: nothing changes.
    for (const auto& [text, pass] : QList<QPair<QString, QString>> {{QStringLiteral("{\"v\":1}"), QStringLiteral("old pass")},
                                                                    {QStringLiteral("not json"), QStringLiteral("old pass")},
                                                                    {backup, QStringLiteral("wrong")}}) {
        bool threw = false;
        try {
            await(a->importEnvelope(text, pass));
        } catch (const KrError&) {
            threw = true;
        }
        QVERIFY(threw);
        QCOMPARE(*remoteText(*m_server), before);
        QVERIFY(a->isUnlocked());
    }
    // A failed upload is reported and leaves the vault as it was.
    m_server->injectStatus("PATCH", {}, 500, 1);
    bool failed = false;
    try {
        await(a->importEnvelope(backup, QStringLiteral("old pass")));
    } catch (const KrError&) {
        failed = true;
    }
    QVERIFY(failed);
    QCOMPARE(*remoteText(*m_server), before);
    // Success: the replaced vault is in the history and the session is locked.
    await(a->importEnvelope(backup, QStringLiteral("old pass")));
    QCOMPARE(*remoteText(*m_server), backup);
    QVERIFY(!a->isUnlocked());
    QVERIFY(a->localCopy().history().contains(before));
    a.unlock(QStringLiteral("old pass"));
    QCOMPARE(titles(a->records()), QStringList {"restored"});
}

void TestSessionImport::exportSealsTheCurrentRecords()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    m_server->injectStatus("PATCH", {}, 500, 1);
    a->saveRecord(makeRecord(QStringLiteral("unsent")));
    a.sync();
    QVERIFY(a->hasPending());
    const QString text = a->exportEnvelope();
    QCOMPARE(titles(VaultSession::checkEnvelope(text, kPass)), (QStringList {"one", "unsent"}));
}

QTEST_GUILESS_MAIN(TestSessionImport)
#include "test_session_import.moc"
