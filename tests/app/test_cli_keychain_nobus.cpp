// The keychain probe of the real program with no secret service reachable.
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Runs the keychain probe with the session bus taken away and checks that it ends by itself with
// code 1, prints one FAIL line and writes no file. One row points to a socket that does not exist,
// the other gives no address at all. Home, runtime, config, data and cache paths all lie below one
// temporary folder, which is searched after the run.
class CliKeychainNoBusTest : public QObject {
    Q_OBJECT

private slots:
    void oneFailLineNoHangNoFile_data()
    {
        QTest::addColumn<bool>("withAddress");
        QTest::newRow("bus socket missing") << true;
        QTest::newRow("no bus address, no display") << false;
    }

    void oneFailLineNoHangNoFile()
    {
        QFETCH(bool, withAddress);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString home = root.filePath(QStringLiteral("home"));
        const QString runtime = root.filePath(QStringLiteral("run"));
        QVERIFY(QDir().mkpath(home) && QDir().mkpath(runtime));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without an address, a display can let D-Bus start a bus of its own, and the desktop
        // variables can steer which keychain backend is picked. With any of them left, the result
        // would depend on the machine running the test.
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
                                 "KDE_FULL_SESSION", "GNOME_KEYRING_CONTROL"})
            env.remove(QString::fromLatin1(name));
        // Nothing creates this path in the fresh folder, so connecting has to fail.
        if (withAddress)
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + root.filePath(QStringLiteral("no-such-bus")));
        env.insert(QStringLiteral("HOME"), home);
        // D-Bus clients commonly look for a socket named "bus" here when no address is set; the
        // folder is new and empty.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));

        QProcess p;
        p.setProcessEnvironment(env);
        p.start(qEnvironmentVariable("KR_BINARY"), {QStringLiteral("--selftest-keychain")});
        QVERIFY(p.waitForStarted());
        // A guard against a hang, not a speed check.
        const bool finished = p.waitForFinished(120000);
        // Comes before the check, because a failing QVERIFY2 returns at once and would leave the
        // child running.
        if (!finished)
            p.kill();
        QVERIFY2(finished, "the probe did not end");
        // The exit code is valid only after a normal exit, so this is checked first.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1); // it printed a FAIL line

        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        QCOMPARE(out.count(u'\n'), 1);
        // Both rows expect the same text: a dead address is reported just like a missing one.
        QVERIFY2(out.startsWith(QStringLiteral("FAIL: KeychainError(status: 5, 钥匙串保存失败（5）, "
                                               "无法连接系统钥匙串服务：没有 D-Bus 会话总线")),
                 qPrintable(out));
        QVERIFY2(out.endsWith(QStringLiteral(")\n")), qPrintable(out));

        // Nothing fell back to a file: not a config, not a cache, nothing.
        QStringList files;
        // Hidden is needed to enter folders such as .config, and System to list sockets and broken
        // links. Empty folders do not count.
        QDirIterator it(root.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        QCOMPARE(files, QStringList());
    }
};

QTEST_GUILESS_MAIN(CliKeychainNoBusTest)
#include "test_cli_keychain_nobus.moc"
