// KeychainStore when the keyring daemon stops answering or its collection is
// locked (run by with-keyring.sh, which shows no unlock prompt).
#include "KeychainTesting.h"

#include <QTest>

#include <csignal>
#include <sys/types.h>

using namespace kctest;
using namespace std::chrono_literals;

class KeychainUnavailableTest : public QObject {
    Q_OBJECT

private slots:
    void silentDaemonEndsInFailureNotHang()
    {
        const pid_t daemon = pid_t(qEnvironmentVariableIntValue("KR_KEYRING_PID"));
        QVERIFY2(daemon > 0, "KR_KEYRING_PID is not set");
        const QString service = QStringLiteral("kr.test.silent");
        QVERIFY(!set(QStringLiteral("before"), service));

        const auto limit = KeychainStore::timeout();
        KeychainStore::setTimeout(1s);
        QCOMPARE(::kill(daemon, SIGSTOP), 0);

        const auto saved = keychainError(set(QStringLiteral("during"), service));
        const Read read = get(service);
        const auto readError = keychainError(read.error);
        const auto removeError = remove(service);

        QCOMPARE(::kill(daemon, SIGCONT), 0);
        KeychainStore::setTimeout(limit);

        QVERIFY2(saved.has_value(), "set did not fail");
        QCOMPARE(saved->status(), 5);
        QCOMPARE(saved->description(), QStringLiteral("钥匙串保存失败（5）"));
        QVERIFY2(saved->reason().contains(QStringLiteral("没有响应")), qPrintable(saved->reason()));
        QVERIFY2(readError.has_value(), "get did not fail");
        QCOMPARE(readError->description(), QStringLiteral("钥匙串读取失败（5）"));
        QVERIFY2(!removeError, describe(removeError));

        // The calls left waiting finish once the daemon answers again, and
        // the store is usable afterwards.
        QVERIFY(!set(QStringLiteral("after"), service));
        QCOMPARE(get(service).text, std::optional<QString>(QStringLiteral("after")));
        QCOMPARE(itemCount(service), 1);
        QVERIFY(!remove(service));
    }

    // Last: the collection cannot be unlocked again without a prompt.
    void lockedCollectionFailsWithStatus()
    {
        const QString service = QStringLiteral("kr.test.locked");
        QVERIFY(!set(QStringLiteral("kept"), service));
        const QString lockError = lockDefaultCollection();
        QVERIFY2(lockError.isEmpty(), qPrintable(lockError));

        const auto saved = keychainError(set(QStringLiteral("kr-locked-canary"), service));
        QVERIFY2(saved.has_value(), "set into a locked collection did not fail");
        QCOMPARE(saved->description(), QStringLiteral("钥匙串保存失败（%1）").arg(saved->status()));
        QVERIFY(saved->status() != 0);
        QVERIFY(saved->diagnostic().startsWith(QStringLiteral("KeychainError(status: ")));

        // Reading a locked item either fails with the read error or finds nothing.
        const Read read = get(service);
        if (read.error) {
            const auto readError = keychainError(read.error);
            QVERIFY2(readError.has_value(), describe(read.error));
            QCOMPARE(readError->description(), QStringLiteral("钥匙串读取失败（%1）").arg(readError->status()));
        } else {
            QVERIFY(!read.text.has_value());
        }
        QVERIFY(!remove(service));

        // No plaintext copy of the refused secret anywhere.
        QCOMPARE(filesContaining(qEnvironmentVariable("HOME"), "kr-locked-canary"), QStringList());
    }
};

QTEST_GUILESS_MAIN(KeychainUnavailableTest)
#include "test_keychain_unavailable.moc"
