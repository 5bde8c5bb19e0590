/*
 * Checks which settings files and folders the store accepts, tightens or refuses, depending on
 * owner, mode and symbolic links. Each data row names a layout; loadAndSave() builds it in a
 * temporary folder, then has the probe program load, save and, if the save was accepted, load
 * again. The probe answers in JSON, while the test looks at modes, owners, content and links on
 * disk itself. The steps build on each other: modes after the first load are compared with those
 * from before it, and the save meets the files as that load left them.
 */
#include "StorageConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// The settings file as a user meets it on disk after an upgrade or with a dotfile
// manager. Each case lays out real files with real owners and modes, then the
// store runs in a child process as an unprivileged user (dropped with setpriv when
// the tests run as root, as in CI); cases that need a second user's files run
// only as root.
class TestConfigPermissions : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void loadAndSave_data();
    void loadAndSave();

private:
    // base holds the copy of the probe, and home belongs to the user the store runs as. dotfiles
    // lies inside home beside dir, which is why the relative links can start with "../".
    struct Layout {
        QString base;
        QString home; // XDG_CONFIG_HOME of the child
        QString dir;  // home + "/Kestrune"
        QString file; // dir + "/config.json"
        QString dotfiles;
    };

    QJsonObject probe(const Layout& at, const QStringList& args) const;
    void makeDir(const QString& path, mode_t mode, uid_t owner) const;
    void makeFile(const QString& path, mode_t mode, uid_t owner, const QByteArray& bytes) const;
    void makeLink(const QString& target, const QString& path) const;
    static mode_t modeOf(const QString& path);
    static uid_t ownerOf(const QString& path);
    static QByteArray configText(const QString& token);

    bool m_root = false;
    uid_t m_user = 0;   // who the store runs as
    uid_t m_other = 0;  // somebody else (root only)
    QString m_probe;
};

void TestConfigPermissions::initTestCase()
{
    m_root = ::geteuid() == 0;
    m_user = m_root ? 65534 : ::geteuid(); // nobody
    // Without root, files can get no owner but the current user, so this id goes unused:
    // loadAndSave() skips the rows that need it. As root, neither number has to belong to an
    // existing account.
    m_other = 65533;
    m_probe = qEnvironmentVariable("KR_CONFIG_PROBE");
    QVERIFY2(QFileInfo(m_probe).isExecutable(), qPrintable(m_probe));
    if (m_root)
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty(), "setpriv (util-linux) is needed");
}

QByteArray TestConfigPermissions::configText(const QString& token)
{
    // Has to set the same fields as the save branch of config_probe, because loadAndSave()
    // compares the saved file with this text byte by byte.
    StorageConfig cfg;
    cfg.provider = QStringLiteral("github");
    cfg.github.token = token;
    return QJsonDocument(cfg.toJson()).toJson(QJsonDocument::Compact);
}

mode_t TestConfigPermissions::modeOf(const QString& path)
{
    struct stat st {};
    // lstat looks at a link itself, not at what it points to. The mask drops the file type bits,
    // so 0100644 gives 0644, and the mode_t(-1) of a missing path cannot be mistaken for a masked
    // mode.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

uid_t TestConfigPermissions::ownerOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_uid : uid_t(-1);
}

void TestConfigPermissions::makeDir(const QString& path, mode_t mode, uid_t owner) const
{
    const QByteArray name = QFile::encodeName(path);
    QVERIFY(::mkdir(name.constData(), 0700) == 0 || errno == EEXIST);
    // chown also sets the group to the owner's number, which an ordinary user may not be allowed
    // to do. That failure is accepted when the wanted owner is the current user anyway.
    QVERIFY(::chown(name.constData(), owner, owner) == 0 || owner == ::geteuid());
    // A mode passed to mkdir is cut by the umask: under 022, a request for 0775 gives 0755. chmod
    // sets exactly what the case needs.
    QVERIFY(::chmod(name.constData(), mode) == 0);
}

void TestConfigPermissions::makeFile(const QString& path, mode_t mode, uid_t owner, const QByteArray& bytes) const
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
    f.close();
    const QByteArray name = QFile::encodeName(path);
    QVERIFY(::chown(name.constData(), owner, owner) == 0 || owner == ::geteuid());
    QVERIFY(::chmod(name.constData(), mode) == 0);
}

void TestConfigPermissions::makeLink(const QString& target, const QString& path) const
{
    const QByteArray name = QFile::encodeName(path);
    // The target is stored as given and need not exist; a relative one is resolved from the folder
    // that holds the link.
    QVERIFY(::symlink(QFile::encodeName(target).constData(), name.constData()) == 0);
    QVERIFY(::lchown(name.constData(), m_user, m_user) == 0 || m_user == ::geteuid());
}

QJsonObject TestConfigPermissions::probe(const Layout& at, const QStringList& args) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), at.home);
    env.insert(QStringLiteral("HOME"), at.home);
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(at.base);
    // The probe is copied beside the fixture: the build folder may be closed to the user.
    const QString program = at.base + QStringLiteral("/config_probe");
    // --clear-groups drops the supplementary groups of root, which could otherwise open files to
    // the child that the user's own uid and gid do not.
    if (m_root)
        p.start(QStringLiteral("setpriv"), QStringList {QStringLiteral("--reuid=%1").arg(m_user),
                                                        QStringLiteral("--regid=%1").arg(m_user),
                                                        QStringLiteral("--clear-groups"), program} + args);
    else
        p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        qWarning() << "probe failed:" << p.readAllStandardError();
        return {};
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

void TestConfigPermissions::loadAndSave_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("othersFiles"); // needs a second user: root only
    QTest::addColumn<QString>("loaded");   // token read, empty: the defaults
    QTest::addColumn<QString>("notice");   // how the load notice begins, empty: none
    QTest::addColumn<QString>("saveError"); // how the save error begins, empty: saved

    const QString refusedRead = QStringLiteral("已拒绝读取配置：");
    const QString refusedSave = QStringLiteral("拒绝保存配置：");
    QTest::newRow("own folder 0775 from the previous version") << "folder0775" << false << "from-file" << "" << "";
    QTest::newRow("own folder 0777") << "folder0777" << false << "from-file" << "" << "";
    QTest::newRow("folder of someone else") << "othersFolder" << true << ""
                                            << refusedRead + "配置文件夹不属于当前用户"
                                            << refusedSave + "配置文件夹不属于当前用户";
    QTest::newRow("folder of someone else, writable by all") << "othersFolder0777" << true << ""
                                                             << refusedRead + "配置文件夹不属于当前用户"
                                                             << refusedSave + "配置文件夹不属于当前用户";
    QTest::newRow("old 0644 file") << "file0644" << false << "from-file"
                                   << "配置文件曾可被其他用户读取（权限 0644），已改为仅本人可读写（0600）" << "";
    // Reading is refused but saving works: the folder is the user's own, so the store can put a
    // new file in place of the other one. The test later expects the user as its owner.
    QTest::newRow("file of someone else") << "othersFile" << true << "" << refusedRead + "配置文件不属于当前用户" << "";
    QTest::newRow("link to an own 0600 file (stow)") << "link" << false << "from-file" << "" << "";
    QTest::newRow("link to an own 0644 file") << "link0644" << false << "from-file"
                                              << "配置文件曾可被其他用户读取（权限 0644）" << "";
    // The folder holding the link is fine here; the refusal comes from the 0775 of the folder the
    // link leads to.
    QTest::newRow("link into a folder others may write") << "linkOpenFolder" << false << ""
                                                         << refusedRead + "配置文件链接所指的文件夹可被其他用户写入"
                                                         << refusedSave + "配置文件链接所指的文件夹可被其他用户写入";
    QTest::newRow("link to a file of someone else") << "linkOthersFile" << true << ""
                                                    << refusedRead + "配置文件不属于当前用户" << "";
    // A missing target is no error: the load gives the defaults without a notice, and the save
    // creates the file where the link points.
    QTest::newRow("link to a file not made yet") << "linkDangling" << false << "" << "" << "";
    QTest::newRow("links in a loop") << "linkLoop" << false << "" << refusedRead + "配置文件的链接层数过多"
                                     << refusedSave + "配置文件的链接层数过多";
}

void TestConfigPermissions::loadAndSave()
{
    QFETCH(QString, layout);
    QFETCH(bool, othersFiles);
    QFETCH(QString, loaded);
    QFETCH(QString, notice);
    QFETCH(QString, saveError);
    if (othersFiles && !m_root)
        QSKIP("needs files of a second user: runs as root");

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    Layout at;
    at.base = tmp.path();
    at.home = at.base + QStringLiteral("/home");
    at.dir = at.home + QStringLiteral("/Kestrune");
    at.file = at.dir + QStringLiteral("/config.json");
    at.dotfiles = at.home + QStringLiteral("/dotfiles");
    // QTemporaryDir opens the folder to its creator alone. When that is root, the unprivileged
    // user could neither reach home nor start the probe copy.
    QVERIFY(::chmod(QFile::encodeName(at.base).constData(), 0755) == 0);
    QVERIFY(QFile::copy(m_probe, at.base + QStringLiteral("/config_probe")));
    QVERIFY(::chmod(QFile::encodeName(at.base + QStringLiteral("/config_probe")).constData(), 0755) == 0);
    makeDir(at.home, 0700, m_user);
    const QByteArray original = configText(QStringLiteral("from-file"));

    // What the case lays out, and which file should carry a save.
    QString target = at.file;
    mode_t dirMode = 0700;
    uid_t dirOwner = m_user;
    if (layout.startsWith(u"folder")) {
        dirMode = layout.endsWith(u"0775") ? 0775 : 0777;
    } else if (layout.startsWith(u"othersFolder")) {
        dirOwner = m_other;
        // Others may read this folder in both cases, so a refusal has to come from the owner check
        // and not from a permission error. The config file placed inside belongs to the user.
        dirMode = layout.endsWith(u"0777") ? 0777 : 0755;
    }
    makeDir(at.dir, dirMode, dirOwner);
    if (layout == u"othersFile") {
        makeFile(at.file, 0644, m_other, original);
    } else if (layout.startsWith(u"link")) {
        makeDir(at.dotfiles, layout == u"linkOpenFolder" ? 0775 : 0755, m_user);
        target = at.dotfiles + QStringLiteral("/config.json");
        if (layout == u"linkLoop") {
            makeLink(QStringLiteral("../Kestrune/config.json"), target);
        } else if (layout != u"linkDangling") {
            // Someone else's file is readable: it is its owner, not the kernel, that refuses it.
            const bool others = layout == u"linkOthersFile";
            makeFile(target, layout == u"link0644" || others ? 0644 : 0600, others ? m_other : m_user, original);
        }
        makeLink(QStringLiteral("../dotfiles/config.json"), at.file); // relative, as stow makes them
    } else {
        makeFile(at.file, layout == u"file0644" ? 0644 : 0600, m_user, original);
    }
    const QByteArray targetName = QFile::encodeName(target);
    // Taken before the load. linkDangling has no target yet and gives mode_t(-1), which leaves it
    // out of the comparison after the load.
    const mode_t targetModeBefore = modeOf(target);

    const QJsonObject load = probe(at, {QStringLiteral("load")});
    QVERIFY(!load.isEmpty());
    QCOMPARE(load.value("token").toString(), loaded);
    const QString told = load.value("notice").toString();
    if (notice.isEmpty())
        QVERIFY2(told.isEmpty(), qPrintable(told));
    else
        QVERIFY2(told.startsWith(notice), qPrintable(told));

    // Our own folder is closed to 0700; anybody else's is left as it was.
    QCOMPARE(modeOf(at.dir), dirOwner == m_user ? mode_t(0700) : dirMode);
    // Settings that were read must end up closed: the load turns the 0644 of file0644 and link0644
    // into 0600, in the second case through the link.
    if (!loaded.isEmpty())
        QCOMPARE(modeOf(target), mode_t(0600));
    else if (targetModeBefore != mode_t(-1) && layout != u"linkLoop")
        QCOMPARE(modeOf(target), targetModeBefore); // refused: untouched

    const QJsonObject save = probe(at, {QStringLiteral("save"), QStringLiteral("saved")});
    QVERIFY(!save.isEmpty());
    const QString error = save.value("error").toString();
    if (!saveError.isEmpty()) {
        QVERIFY2(error.startsWith(saveError), qPrintable(error));
        if (layout.startsWith(u"link"))
            QVERIFY(QFileInfo(at.file).isSymLink()); // never replaced by a plain file
        // The loop has no file to open. In the other refused layouts the old settings must still
        // be there byte for byte.
        if (layout != u"linkLoop") {
            QFile kept(target);
            QVERIFY(!kept.exists() || (kept.open(QIODevice::ReadOnly) && kept.readAll() == original));
        }
        return;
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Saved where the settings really live; a link stays a link.
    QCOMPARE(QFileInfo(at.file).isSymLink(), layout.startsWith(u"link"));
    QFile written(target);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), configText(QStringLiteral("saved")));
    QCOMPARE(modeOf(target), mode_t(0600));
    // For othersFile and linkOthersFile this shows that the file was replaced: writing into the
    // old one would have left m_other as its owner.
    QCOMPARE(ownerOf(target), m_user);
    const QJsonObject again = probe(at, {QStringLiteral("load")});
    QCOMPARE(again.value("token").toString(), QStringLiteral("saved"));
    QCOMPARE(again.value("notice").toString(), QString());
    // Nothing left behind beside either file.
    for (const QString& folder : {at.dir, QFileInfo(target).absolutePath()}) {
        // Hidden and System make the listing include dot files and broken links. In a link layout
        // the two folders are Kestrune and dotfiles; otherwise the same folder is looked at twice.
        const QStringList names = QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden);
        QVERIFY2(names.filter(QStringLiteral(".tmp-")).isEmpty(), qPrintable(names.join(u' ')));
    }
}

QTEST_GUILESS_MAIN(TestConfigPermissions)
#include "test_config_permissions.moc"
