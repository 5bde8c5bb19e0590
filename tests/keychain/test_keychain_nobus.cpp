// KeychainStore with no D-Bus session bus at all: clear failures, no plaintext.
#include "KeychainTesting.h"

#include <QTemporaryDir>
#include <QTest>

using namespace kctest;

// Runs the kctest helpers set, get and remove in a process whose bus address leads nowhere, and
// checks the outcome of each. The slots depend on order: Qt Test calls initTestCase first, so the
// environment is in place before a helper runs. noFileWritten comes last, so its scan of the
// private home covers what the earlier calls did.
class KeychainNoBusTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Before anything opens a bus connection: a socket that does not exist,
        // no display to autolaunch a bus on, and a private HOME to inspect.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + m_home.filePath("no-bus").toUtf8());
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        // HOME and the three XDG folders all lie under m_home, so one recursive look there covers
        // a fallback file written through any of them.
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(".config").toUtf8());
        qputenv("XDG_DATA_HOME", m_home.filePath(".local/share").toUtf8());
        qputenv("XDG_CACHE_HOME", m_home.filePath(".cache").toUtf8());
    }

    void setFailsWithSaveError()
    {
        const auto error = keychainError(set(QStringLiteral("kr-nobus-canary"), kMasterService));
        QVERIFY2(error.has_value(), "set without a bus did not fail");
        QCOMPARE(error->status(), 5);
        QCOMPARE(error->description(), QStringLiteral("钥匙串保存失败（5）"));
        // Only the beginning is compared, so further detail may follow the fixed wording.
        QVERIFY2(error->reason().startsWith(QStringLiteral("无法连接系统钥匙串服务：没有 D-Bus 会话总线")),
                 qPrintable(error->reason()));
        QVERIFY(error->diagnostic().startsWith(
            QStringLiteral("KeychainError(status: 5, 钥匙串保存失败（5）, 无法连接系统钥匙串服务")));
    }

    void getFailsWithReadError()
    {
        const Read r = get(kMasterService);
        const auto error = keychainError(r.error);
        QVERIFY2(error.has_value(), "get without a bus did not fail");
        QCOMPARE(error->status(), 5);
        QCOMPARE(error->description(), QStringLiteral("钥匙串读取失败（5）"));
    }

    void removeRaisesNothing()
    {
        // Unlike set and get, a removal that cannot reach the bus must end without an exception.
        const auto error = remove(kMasterService);
        QVERIFY2(!error, describe(error));
    }

    void noFileWritten()
    {
        QCOMPARE(filesUnder(m_home.path()), QStringList());
    }
};

QTEST_GUILESS_MAIN(KeychainNoBusTest)
#include "test_keychain_nobus.moc"
