// What each terminal command and check mode loads, read from the process's own memory
// map at its exit: Qt Core, Network and D-Bus at most, never a graphics, QML or widget
// library, OpenGL or a display connection; --help and --version no Qt at all. The same
// `kestrune` without arguments is the tray panel, and the same reading finds the graphics
// libraries there.

#include "GistServer.h"
#include "StorageConfig.h"
#include "VaultCrypto.h"
#include "GistStorage.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/stat.h>

namespace {

// The GitHub server and the config.json written in initTestCase both carry this token, so the two
// agree and the program's requests are accepted.
const QString kToken = QStringLiteral("ghp_maps_token");
const QString kMaster = QStringLiteral("maps master");

// Libraries and plugins that only drawing needs.
const QRegularExpression kGraphics(QStringLiteral(
    R"(/(libQt6(Gui|Widgets|OpenGL\w*|Qml\w*|Quick\w*|Svg\w*|XcbQpa|WaylandClient|EglFSDeviceIntegration)|)"
    R"(libGLX?|libEGL|libOpenGL|libGLdispatch|libX11|libX11-xcb|libxcb(-\w+)?|libwayland-\w+|libxkbcommon)\.so)"
    R"(|/plugins/(platforms|platformthemes|imageformats|iconengines|xcbglintegrations|egldeviceintegrations)/)"));

// The mapped files of a maps text, one each.
QStringList mappedFiles(const QByteArray& maps)
{
    QStringList files;
    for (const QByteArray& line : maps.split('\n')) {
        // A line of the map has address range, mode, offset, device and inode before the path, as
        // in "7f10-7f20 r-xp 0000 08:01 42   /usr/lib/libc.so.6", so the first space followed by a
        // slash marks where the path starts. Anonymous memory, [heap] and [stack] give -1 and are
        // left out.
        const qsizetype slash = line.indexOf(" /");
        if (slash < 0)
            continue;
        const QString file = QString::fromUtf8(line.mid(slash + 1));
        if (!files.contains(file))
            files << file;
    }
    return files;
}

QStringList graphicsAmong(const QStringList& files)
{
    QStringList out;
    for (const QString& f : files) {
        // match() searches anywhere in the path, and the slash in the pattern pins a name to the
        // start of a path component: "/usr/lib/libQt6Gui.so.6" matches, "/usr/lib/libQt6Core.so.6"
        // does not.
        if (kGraphics.match(f).hasMatch())
            out << f;
    }
    return out;
}

bool mapsLibrary(const QStringList& files, const QString& name)
{
    // The slash and the dot pin both ends of the name: with "libc.so", "/usr/lib/libc.so.6" counts
    // and "/usr/lib/libcrypt.so.1" does not. A path that ends in "libc.so" without a version is
    // not found either, and an empty list gives false.
    return std::any_of(files.cbegin(), files.cend(), [&](const QString& f) { return f.contains(u'/' + name + u'.'); });
}

// QVERIFY and QCOMPARE return from this helper alone: a failure marks the test as failed, but the
// caller still runs on to its next line.
void writePrivate(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
    f.close();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0600) == 0);
}

} // namespace

// The test functions share one temporary home and two servers that initTestCase fills, and rows of
// commandMapsNoGraphics change that state as they run. The order of the rows therefore counts: a
// new one belongs after whatever it needs.
class TestCliMaps : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void probeReadsTheMap();
    void commandMapsNoGraphics_data();
    void commandMapsNoGraphics();
    void withoutArgumentsThePanelStarts();

private:
    QProcessEnvironment environment(const QString& mapsOut) const;
    QString path(const QString& name) const { return m_home.filePath(name); }

    QTemporaryDir m_home;
    std::unique_ptr<GistServer> m_github;
    std::unique_ptr<GistServer> m_gitee;
};

void TestCliMaps::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(!qEnvironmentVariable("KR_BINARY").isEmpty());
    QVERIFY(QFile::exists(qEnvironmentVariable("KR_MAPS_PROBE")));

    VaultRecord alpha = VaultRecord::make();
    alpha.title = QStringLiteral("Alpha");
    alpha.secret = QStringLiteral("alpha-secret");
    m_github = std::make_unique<GistServer>(GistServer::Mode::GitHub);
    m_github->setToken(kToken);
    QVERIFY(m_github->start());
    // The gist has the form the program looks for: the vault's tag as description and the sealed
    // envelope under the vault's file name. The show row expects this record's secret back.
    m_github->addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                      {{VaultStorage::fileName(QStringLiteral("default")),
                        QString::fromUtf8(VaultCrypto::seal({alpha}, kMaster).toJson(true))}});
    // The storage self test's own account.
    m_gitee = std::make_unique<GistServer>(GistServer::Mode::Gitee);
    m_gitee->setToken(QStringLiteral("gt_maps"));
    QVERIFY(m_gitee->start());

    StorageConfig cfg;
    cfg.provider = QStringLiteral("github");
    cfg.github.api = m_github->baseUrl();
    cfg.github.token = kToken;
    writePrivate(path(QStringLiteral("config/Kestrune/config.json")),
                 QJsonDocument(cfg.toJson()).toJson(QJsonDocument::Compact));
    // The show row gets at Alpha's secret through this file, so the closing line feed must not
    // count as part of the password.
    writePrivate(path(QStringLiteral("pw")), kMaster.toUtf8() + '\n');
    VaultRecord cross = VaultRecord::make();
    cross.title = QStringLiteral("Cross");
    // The --open-envelope row passes no password option and stdin carries a different line, so
    // that mode has to know the password used here by itself.
    writePrivate(path(QStringLiteral("cross.json")),
                 VaultCrypto::seal({cross}, QStringLiteral("lumen frog")).toJson());
    QDir().mkpath(path(QStringLiteral("run")));
    // Qt expects the runtime folder to be closed to other users, and mkpath leaves the mode to the
    // umask. The panel's socket appears in this folder as well.
    QFile::setPermissions(path(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QProcessEnvironment TestCliMaps::environment(const QString& mapsOut) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
    env.insert(QStringLiteral("KR_TEST_API"), m_gitee->baseUrl());
    env.insert(QStringLiteral("KR_TEST_TOKEN"), QStringLiteral("gt_maps"));
    env.insert(QStringLiteral("LD_PRELOAD"), qEnvironmentVariable("KR_MAPS_PROBE"));
    // Processes that overlap need a separate name each, or the map of one would replace the
    // other's.
    env.insert(QStringLiteral("KR_MAPS_OUT"), mapsOut);
    // A sanitizer build wants its runtime first among the preloaded libraries.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    // Options already set stay in front: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0". With none set there is no leading colon.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + u':') + QStringLiteral("verify_asan_link_order=0"));
    return env;
}

void TestCliMaps::probeReadsTheMap()
{
    // The probe itself: a plain program's map, with the C library in it.
    const QString out = path(QStringLiteral("true.maps"));
    QProcess proc;
    proc.setProcessEnvironment(environment(out));
    proc.start(QStringLiteral("/bin/true"), {});
    QVERIFY(proc.waitForFinished(60000));
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList files = mappedFiles(f.readAll());
    // The C library has to be found first: an empty or unreadable map holds no graphics library
    // either and would let the next check pass.
    QVERIFY2(mapsLibrary(files, QStringLiteral("libc.so")), qPrintable(files.join(u'\n')));
    QVERIFY(graphicsAmong(files).isEmpty());
    // And the pattern: each of these is a graphics library.
    for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libQt6Gui.so.6.4.2", "/usr/lib/libQt6QuickControls2.so.6",
                            "/usr/lib/x86_64-linux-gnu/libQt6Qml.so.6", "/usr/lib/x86_64-linux-gnu/libQt6Widgets.so.6",
                            "/usr/lib/x86_64-linux-gnu/libQt6OpenGL.so.6", "/usr/lib/x86_64-linux-gnu/libGLX.so.0",
                            "/usr/lib/x86_64-linux-gnu/libEGL.so.1", "/usr/lib/x86_64-linux-gnu/libxcb.so.1",
                            "/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqoffscreen.so"})
        QVERIFY2(kGraphics.match(QLatin1String(lib)).hasMatch(), lib);
    for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libQt6Core.so.6", "/usr/lib/x86_64-linux-gnu/libQt6Network.so.6",
                            "/usr/lib/x86_64-linux-gnu/libQt6DBus.so.6", "/usr/lib/x86_64-linux-gnu/libqt6keychain.so.1",
                            "/usr/lib/x86_64-linux-gnu/libglib-2.0.so.0"})
        QVERIFY2(!kGraphics.match(QLatin1String(lib)).hasMatch(), lib);
}

void TestCliMaps::commandMapsNoGraphics_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said"); // a line the run prints, so it went all the way
    QTest::addColumn<bool>("qt");      // Qt Core is mapped: else no Qt library at all
    const QString pw = path(QStringLiteral("pw"));
    const QString backup = path(QStringLiteral("backup.json"));
    QTest::newRow("--version") << QStringList {"--version"} << 0 << "kestrune " KR_VERSION << false;
    QTest::newRow("--help") << QStringList {"--help"} << 0 << "用法：kestrune [命令 [选项]]" << false;
    QTest::newRow("help") << QStringList {"help"} << 0 << "用法：kestrune [命令 [选项]]" << false;
    QTest::newRow("usage error") << QStringList {"frobnicate"} << 2 << "" << true;
    QTest::newRow("generate") << QStringList {"generate"} << 0 << "" << true;
    QTest::newRow("list") << QStringList {"list", "--password-file", pw} << 0 << "" << true;
    QTest::newRow("list --json") << QStringList {"list", "--json", "--password-file", pw} << 0 << "" << true;
    QTest::newRow("show") << QStringList {"show", "Alpha", "--field", "secret", "--password-file", pw} << 0
                          << "alpha-secret" << true;
    QTest::newRow("add") << QStringList {"add", "--title", "Beta", "--generate", "--password-file", pw} << 0 << "" << true;
    // Beta comes from the add row above and the rm row takes it away, so edit or rm run on its own
    // has no such record.
    QTest::newRow("edit") << QStringList {"edit", "Beta", "--notes", "n", "--password-file", pw} << 0 << "" << true;
    QTest::newRow("rm") << QStringList {"rm", "Beta", "--password-file", pw} << 0 << "" << true;
    QTest::newRow("sync") << QStringList {"sync", "--password-file", pw} << 0 << "已同步" << true;
    // No password file is given and stdin offers a wrong password, yet status 0 is expected: an
    // export has to work without the master password. The import row then reads the file written
    // here.
    QTest::newRow("export") << QStringList {"export", backup} << 0 << "" << true;
    QTest::newRow("import") << QStringList {"import", backup, "--yes", "--password-file", pw} << 0
                            << "导入成功，请用该备份的主密码解锁" << true;
    // Without --password-file, what the program gets is the line that commandMapsNoGraphics writes
    // to stdin. That is not the master password, so the command must end with 1.
    QTest::newRow("wrong password") << QStringList {"list"} << 1 << "" << true;
    QTest::newRow("--selftest") << QStringList {"--selftest"} << 0 << "roundtrip: true" << true;
    QTest::newRow("--make-envelope") << QStringList {"--make-envelope"} << 0 << "" << true;
    QTest::newRow("--open-envelope") << QStringList {"--open-envelope", path(QStringLiteral("cross.json"))} << 0
                                     << "title=Cross secret=" << true;
    QTest::newRow("--selftest-keychain") << QStringList {"--selftest-keychain"} << 0 << "keychain roundtrip: true" << true;
    // Talks to m_gitee through KR_TEST_API and KR_TEST_TOKEN, not to the server named in
    // config.json. The expected line follows two others in the output, so it is found among the
    // split lines, not as a prefix.
    QTest::newRow("--selftest-storage") << QStringList {"--selftest-storage"} << 0 << "roundtrip via storage: true" << true;
}

void TestCliMaps::commandMapsNoGraphics()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, said);
    QFETCH(bool, qt);
    const QString out = path(QStringLiteral("command.maps"));
    // The rows share this file name. Without the removal, a program that left no map would be
    // judged by the map of the row before.
    QFile::remove(out);
    QProcess proc;
    proc.setProcessEnvironment(environment(out));
    QSignalSpy finished(&proc, &QProcess::finished);
    proc.start(qEnvironmentVariable("KR_BINARY"), args);
    QVERIFY(proc.waitForStarted());
    // Each row gets this line, whether it reads stdin or not. Closing the channel afterwards gives
    // end of file, so a program that asks for more input does not wait for it.
    proc.write("not the master password\n");
    proc.closeWriteChannel();
    // The loopback servers answer from this thread: wait with the event loop running.
    QVERIFY(finished.wait(240000));
    const QString stdOut = QString::fromUtf8(proc.readAllStandardOutput());
    QVERIFY2(proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == status,
             qPrintable(QStringLiteral("exit %1; %2").arg(proc.exitCode()).arg(QString::fromUtf8(proc.readAllStandardError()))));
    // Either a whole line equals the expected text or the output begins with it. The second form
    // lets a line go on, as with a value after "title=Cross secret=". An empty text skips the
    // check.
    if (!said.isEmpty())
        QVERIFY2(stdOut.split(u'\n').contains(said) || stdOut.startsWith(said), qPrintable(stdOut));

    QFile f(out);
    QVERIFY2(f.open(QIODevice::ReadOnly), "the program left no map behind");
    const QStringList files = mappedFiles(f.readAll());
    QVERIFY2(mapsLibrary(files, QStringLiteral("libc.so")), qPrintable(files.join(u'\n')));
    // Compared with qt instead of simply required: a row with false fails as soon as Qt Core is
    // mapped, a row with true fails when it is missing.
    QVERIFY2(mapsLibrary(files, QStringLiteral("libQt6Core.so")) == qt, qPrintable(files.join(u'\n')));
    if (!qt) {
        // Answered by `kestrune` itself: not one Qt library, nor anything Qt would bring.
        for (const QString& f : files)
            QVERIFY2(!f.contains(QStringLiteral("Qt6")) && !f.contains(QStringLiteral("libglib")), qPrintable(f));
    }
    const QStringList graphics = graphicsAmong(files);
    QVERIFY2(graphics.isEmpty(), qPrintable(QStringLiteral("mapped: ") + graphics.join(QStringLiteral(", "))));
}

void TestCliMaps::withoutArgumentsThePanelStarts()
{
    // The same program without arguments hands over to the panel in the same process,
    // which maps the graphics libraries and keeps one instance: a second start asks the
    // first to show itself and ends.
    const QString firstMaps = path(QStringLiteral("panel.maps"));
    const QString secondMaps = path(QStringLiteral("second.maps"));
    QProcessEnvironment env = environment(firstMaps);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(qEnvironmentVariable("KR_BINARY"), {});
    QVERIFY(first.waitForStarted());
    const QString socket = path(QStringLiteral("run/kestrune.sock"));
    // The socket is the sign that the panel can take a second start. An early end stops the wait
    // too, instead of using up the sixty seconds, and the next line tells the two apart. qWaitFor
    // runs the event loop, which the servers need to answer and QProcess needs to notice the end.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(socket) || first.state() == QProcess::NotRunning; }, 60000));
    QVERIFY2(first.state() == QProcess::Running, first.readAllStandardError().constData());

    // The first process already has its own copy of the environment, so this changes nothing for
    // it. XDG_RUNTIME_DIR stays the same and leads the second start to the first one's socket.
    env.insert(QStringLiteral("KR_MAPS_OUT"), secondMaps);
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(qEnvironmentVariable("KR_BINARY"), {});
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);

    // The first one took the request in its event loop, so its quit handling is in place.
    first.terminate();
    // terminate() sends SIGTERM. Unhandled, it would end the panel as CrashExit, without the
    // regular exit at which the map is written, so the checks below depend on the panel catching
    // it and quitting by itself.
    QVERIFY(first.waitForFinished(60000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);

    for (const QString& out : {firstMaps, secondMaps}) {
        QFile f(out);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(out + QStringLiteral(": no map left behind")));
        const QStringList files = mappedFiles(f.readAll());
        for (const char* lib : {"libQt6Gui.so", "libQt6Quick.so", "libQt6Widgets.so"})
            QVERIFY2(mapsLibrary(files, QLatin1String(lib)), lib);
        // Shows that kGraphics matches the paths of a real process too, so the empty results for
        // the commands do not come from a pattern that finds nothing.
        QVERIFY(!graphicsAmong(files).isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestCliMaps)
#include "test_cli_maps.moc"
