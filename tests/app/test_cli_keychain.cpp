// The keychain probe of the real program against a private GNOME keyring.
#include "KeychainTesting.h"

#include <QTest>

using namespace kctest;

namespace {

// Runs the program's keychain probe as a child process, then looks into the same keyring through
// the kctest helpers to see what was left behind. Tests put items in place first where needed,
// call runProgram(), and compare the printed text and the number of items. The keyring is shared
// by all tests and the last one locks it, so the slots must keep their order; Qt Test runs them as
// declared.
struct Run {
    bool finished = false;
    int exitCode = -1;
    QString out;
};

Run runProgram(const QStringList& args)
{
    QProcess p;
    // Keeps warnings on standard error out of the text that is compared character by character.
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(qEnvironmentVariable("KR_BINARY"), args);
    Run r;
    // A guard against a hang, not a speed check.
    r.finished = p.waitForStarted() && p.waitForFinished(120000);
    if (!r.finished)
        p.kill();
    // Means something only when finished is true.
    r.exitCode = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    return r;
}

} // namespace

class CliKeychainTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A failure here stops the whole class, so a missing variable gives one clear message.
        QVERIFY2(!qEnvironmentVariable("KR_BINARY").isEmpty(), "KR_BINARY is not set");
    }

    void probeSucceedsAndLeavesNoItem_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("alone") << QStringList{QStringLiteral("--selftest-keychain")};
        // The keychain option stands last and still wins over both others.
        QTest::newRow("before other modes") << QStringList{QStringLiteral("--selftest"), QStringLiteral("--make-envelope"),
                                                           QStringLiteral("--selftest-keychain")};
    }

    void probeSucceedsAndLeavesNoItem()
    {
        QFETCH(QStringList, args);
        const Run r = runProgram(args);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        // Whole-text equality, newline included, so no second line can slip in.
        QCOMPARE(r.out, QStringLiteral("keychain roundtrip: true\n"));
        QCOMPARE(itemCount(kProbeService), 0);
    }

    void staleProbeItemDoesNotDisturb_data()
    {
        QTest::addColumn<bool>("ours");
        QTest::addColumn<bool>("foreign");
        QTest::newRow("left by an interrupted probe") << true << false;
        QTest::newRow("left by another client") << false << true;
        QTest::newRow("both") << true << true;
    }

    void staleProbeItemDoesNotDisturb()
    {
        QFETCH(bool, ours);
        QFETCH(bool, foreign);
        // Puts the item in place by another route than set(), as a different client would have
        // stored it.
        if (foreign)
            storeForeign(kProbeService, "stale");
        if (ours)
            QVERIFY(!set(QStringLiteral("stale"), kProbeService));
        // Makes sure the stale item is really there; otherwise the test would pass without testing
        // anything. With both kinds stored the count may be more than 1.
        QVERIFY(itemCount(kProbeService) >= 1);

        const Run r = runProgram({QStringLiteral("--selftest-keychain")});
        QVERIFY(r.finished);
        QCOMPARE(r.out, QStringLiteral("keychain roundtrip: true\n"));
        // The stale items have to be gone too, not only the one the probe stored itself.
        QCOMPARE(itemCount(kProbeService), 0);
    }

    void probeLeavesMasterItemAlone()
    {
        // Stored under the other service name, with text outside ASCII, to show that the probe's
        // cleanup is limited to its own service. It is removed at the end so later tests do not
        // find it.
        QVERIFY(!set(QStringLiteral("主密码 stays"), kMasterService));
        const Run r = runProgram({QStringLiteral("--selftest-keychain")});
        QCOMPARE(r.out, QStringLiteral("keychain roundtrip: true\n"));
        QCOMPARE(get(kMasterService).text, std::optional<QString>(QStringLiteral("主密码 stays")));
        QVERIFY(!remove(kMasterService));
    }

    // Last: the collection cannot be unlocked again without a prompt.
    void lockedCollectionGivesOneFailLine()
    {
        const QString lockError = lockDefaultCollection();
        QVERIFY2(lockError.isEmpty(), qPrintable(lockError));
        const Run r = runProgram({QStringLiteral("--selftest-keychain")});
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 1); // it printed a FAIL line
        // One newline, and at the very end by the next check: exactly one complete line.
        QCOMPARE(r.out.count(u'\n'), 1);
        QVERIFY2(r.out.endsWith(u'\n'), qPrintable(r.out));
        QVERIFY2(r.out.startsWith(QStringLiteral("FAIL: KeychainError(status: ")), qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral("钥匙串保存失败（")), qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral("钥匙串已锁定")), qPrintable(r.out));
        // A save refused by the locked keyring must not end up in a file under the home folder
        // instead.
        QCOMPARE(filesContaining(qEnvironmentVariable("HOME"), "probe"), QStringList());
    }
};

QTEST_GUILESS_MAIN(CliKeychainTest)
#include "test_cli_keychain.moc"
