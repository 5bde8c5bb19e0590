// After Ctrl+L nothing of the vault is left in the panel's memory: a scan of the whole
// process (what a debugger or a core dump would see) finds neither the master password nor
// any secret of the records, after a session that showed, copied and edited records.

#include "MemoryScan.h"
#include "UiFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThreadPool>

using namespace ui;

namespace {

constexpr int kRecords = 40;

void press(QQuickWindow* w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    QTest::keyClick(w, key, mods);
    settle(w);
}

QString randomText(int length)
{
    static const QString kLetters = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789");
    QString out;
    for (int i = 0; i < length; ++i)
        out += kLetters.at(QRandomGenerator::global()->bounded(int(kLetters.size())));
    return out;
}

// A vault of kRecords records at the provider; the master password and every secret as
// needles only, the plain texts gone when this returns.
std::vector<memscan::Needle> seedVault(GistServer& server, memscan::Needle& master)
{
    std::vector<memscan::Needle> needles;
    QString password = QStringLiteral("Mstr-") + randomText(20);
    QList<VaultRecord> records;
    for (int i = 0; i < kRecords; ++i) {
        VaultRecord r = makeRecord(QStringLiteral("记录 %1").arg(i, 2, 10, QChar(u'0')), QStringLiteral("c"),
                                   QStringLiteral("user%1").arg(i), QStringLiteral("Sec%1-").arg(i) + randomText(18),
                                   QStringLiteral("https://example.org/%1").arg(i));
        r.updated = QStringLiteral("2024-01-%1T00:00:00Z").arg(i % 28 + 1, 2, 10, QChar(u'0'));
        memscan::add(needles, QStringLiteral("secret of record %1").arg(i), r.secret);
        records << r;
    }
    seedEnvelope(server, sealText(records, password));
    std::vector<memscan::Needle> pw;
    memscan::add(pw, QStringLiteral("master password"), password);
    master = pw.at(1);
    needles.insert(needles.end(), pw.begin(), pw.end());
    return needles;
}

} // namespace

class LockMemoryTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_server.setToken(kToken);
        QVERIFY(m_server.start());
    }
    void cleanupTestCase() { releaseConnections(); }

    void lockLeavesNoSecretInMemory();
    void lockDuringUnlockLeavesNoSecretInMemory_data();
    void lockDuringUnlockLeavesNoSecretInMemory();

private:
    GistServer m_server {GistServer::Mode::GitHub};
};

void LockMemoryTest::lockLeavesNoSecretInMemory()
{
    memscan::Needle master;
    const std::vector<memscan::Needle> needles = seedVault(m_server, master);
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();

    // Unlock from the keyboard, select a row, copy its secret, open and leave the editor.
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    keyText(w, memscan::unmaskUtf16(master));
    press(w, Qt::Key_Return);
    QVERIFY(waitFor([&] { return !vm.locked(); }));
    settle(w);
    QCOMPARE(vm.recordList().size(), kRecords);
    press(w, Qt::Key_Down);
    press(w, Qt::Key_C, Qt::ControlModifier);
    QVERIFY(vm.clipboardSecondsLeft() > 0);
    // The scan sees what is there: the copied secret, while unlocked.
    QVERIFY(!memscan::scan(needles).isEmpty());
    press(w, Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    press(w, Qt::Key_Escape);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));

    press(w, Qt::Key_L, Qt::ControlModifier);
    QVERIFY(vm.locked());
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    // And a wrong password after it.
    keyText(w, QStringLiteral("not the password"));
    press(w, Qt::Key_Return);
    QVERIFY(waitFor([&] { return !vm.busy() && !vm.errorMessage().isEmpty(); }));
    QVERIFY(vm.locked());
    settle(w);

    const QStringList hits = memscan::scan(needles);
    QVERIFY2(hits.isEmpty(), qPrintable(QStringLiteral("%1 found after the lock:\n").arg(hits.size())
                                        + hits.mid(0, 20).join(u'\n')));
}

void LockMemoryTest::lockDuringUnlockLeavesNoSecretInMemory_data()
{
    QTest::addColumn<bool>("listStage");
    QTest::newRow("as soon as it starts") << false;
    QTest::newRow("while the list is prepared") << true;
}

// A lock that comes before the unlock has shown the list (the screen locks at once) leaves
// nothing behind either: not the records a worker decrypted or prepared, not the password.
void LockMemoryTest::lockDuringUnlockLeavesNoSecretInMemory()
{
    QFETCH(bool, listStage);
    m_server.clearGists();
    memscan::Needle master;
    const std::vector<memscan::Needle> needles = seedVault(m_server, master);
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    VaultSession* session = VaultViewModelProbe::session(vm);
    QVERIFY(session);
    // The session open, the list not yet shown: the lock runs on the next turn of the loop.
    const auto atOpen = QObject::connect(session, &VaultSession::lockedChanged, &vm, [&] {
        if (listStage && session->isUnlocked())
            QMetaObject::invokeMethod(&vm, "lock", Qt::QueuedConnection);
    });
    keyText(w, memscan::unmaskUtf16(master));
    QTest::keyClick(w, Qt::Key_Return);
    QVERIFY(vm.unlocking());
    if (!listStage)
        vm.lock();
    QVERIFY(waitFor([&] { return !vm.busy(); }));
    QObject::disconnect(atOpen);
    QVERIFY(vm.locked());
    QThreadPool::globalInstance()->waitForDone();
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));

    const QStringList hits = memscan::scan(needles);
    QVERIFY2(hits.isEmpty(), qPrintable(QStringLiteral("%1 found after the lock:\n").arg(hits.size())
                                        + hits.mid(0, 20).join(u'\n')));
}

int main(int argc, char** argv)
{
    return runPanelTest<LockMemoryTest>(argc, argv);
}

#include "test_ui_lock_memory.moc"
