/*
 * Runs ConfigStore against a real folder to check where its file lies, who may read it, how a save
 * replaces it and what a load does with content it cannot use. main() fixes the folder's base
 * before the test object exists, and the tests then share one folder, which cleanup() empties
 * between them together with the hook and the pending notice. writeRaw() and readRaw() go around
 * the store's load and save, so its results are held against the bytes on disk. The tests run in
 * the order of their declaration, and the first one needs a folder that is not there yet.
 */
#include "ConfigStore.h"
#include "Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// The store works out its folder once from XDG_CONFIG_HOME, so main() points
// that at a private temporary folder before anything runs.
class TestConfigStore : public QObject {
    Q_OBJECT
public:
    explicit TestConfigStore(QString configHome) : m_home(std::move(configHome)) {}

private slots:
    void init();
    void cleanup();
    // Has to stay the first test: cleanup() makes the folder again after each one, so in a later
    // place the check that it is missing would fail.
    void firstUseCreatesFolderOnly();
    void saveSetsOwnerOnlyPermission();
    void saveReplacesAtomically();
    void saveIsCompactAndRoundTrips();
    void loadFallsBackToDefaults_data();
    void loadFallsBackToDefaults();
    void vaultIsForced();
    void removeNeverThrows();
    void failedSaveLeavesNoTemporaryFile();

private:
    // Keeps the setuid, setgid and sticky bits, so an unexpected one fails a comparison too. A
    // path that cannot be examined gives mode_t(-1), which no masked value equals, as those end at
    // 07777.
    static mode_t modeOf(const QString& path)
    {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return mode_t(-1);
        // Drops the file type: 0100600 for a plain file becomes 0600, 040700 for a folder becomes
        // 0700.
        return st.st_mode & 07777;
    }
    // As the program leaves it: the user's alone (the umask here is 0).
    static void writeRaw(const QByteArray& bytes)
    {
        QFile f(ConfigStore::filePath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    static QByteArray readRaw()
    {
        QFile f(ConfigStore::filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static StorageConfig sample()
    {
        // The members set here differ from a default StorageConfig, so a load that fell back to
        // defaults cannot pass for a round trip. The texts include non-ASCII characters and quotes
        // that JSON has to escape.
        StorageConfig c;
        c.provider = QStringLiteral("github");
        c.github.token = QStringLiteral("ghp_secret");
        c.gitee.token = QStringLiteral("令牌 +1");
        c.http.headers = QStringLiteral("{\"X-Key\":\"v\"}");
        c.useTouchID = true;
        return c;
    }
    QStringList entries() const
    {
        // Hidden names and folders are listed too, so a leftover temporary file is seen even if
        // its name starts with a dot.
        return QDir(ConfigStore::directory()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // The folder in which the store is expected to make its own; main() passes a different one on
    // macOS.
    QString m_home;
    // The mask found by init(), put back by cleanup() so that it does not leak out of a test.
    mode_t m_umask = 0;
};

void TestConfigStore::init()
{
    // The most permissive umask: the store alone must keep the file private.
    m_umask = ::umask(0);
}

void TestConfigStore::cleanup()
{
    // The hooks capture locals of their test by reference. Left in place, the next save would
    // write to variables that are gone.
    ConfigStore::setBeforeReplaceHook({});
    ::umask(m_umask);
    // Takes along the file set aside by a failed load and the folder that one test puts at the
    // file's path. The folder itself is made again at once, with 0700, for the next test.
    QDir(ConfigStore::directory()).removeRecursively();
    ::mkdir(QFile::encodeName(ConfigStore::directory()).constData(), 0700);
    // Taking the notice clears it, so one test's failed load is not reported in another.
    ConfigStore::takeLoadNotice();
}

void TestConfigStore::firstUseCreatesFolderOnly()
{
    // Runs first: nothing has asked for the folder yet.
    const QString expected = m_home + QStringLiteral("/Kestrune");
    QVERIFY(!QFileInfo::exists(expected));
    QCOMPARE(ConfigStore::filePath(), expected + QStringLiteral("/config.json"));
    // Asking for the path was enough to create the folder; no load or save has run yet.
    QVERIFY(QFileInfo(expected).isDir());
    QCOMPARE(ConfigStore::directory(), expected);
    const StorageConfig loaded = ConfigStore::load();
    QCOMPARE(loaded, StorageConfig());
    QCOMPARE(loaded.vault, QStringLiteral("default"));
    QVERIFY(entries().isEmpty());
    QCOMPARE(modeOf(expected), mode_t(0700)); // even under umask 0
    // A missing file is an ordinary first start and leaves no notice, unlike a file that cannot be
    // read.
    QCOMPARE(ConfigStore::takeLoadNotice(), QString());
}

void TestConfigStore::saveSetsOwnerOnlyPermission()
{
    writeRaw("{}");
    // Opens the old file to others first. A save that wrote into it, or copied its mode, would
    // leave 0644 behind.
    QVERIFY(::chmod(QFile::encodeName(ConfigStore::filePath()).constData(), 0644) == 0);
    QCOMPARE(modeOf(ConfigStore::filePath()), mode_t(0644));

    QStringList seen;
    mode_t tempMode = 0;
    // The hook runs while the temporary file still stands beside the target, so this is its mode
    // before the rename, when a later chmod could not yet have hidden a wider one.
    ConfigStore::setBeforeReplaceHook([&](const QString& temp) {
        seen << temp;
        tempMode = modeOf(temp);
    });
    ConfigStore::save(sample());
    QCOMPARE(seen.size(), 1);
    QCOMPARE(QFileInfo(seen[0]).absolutePath(), ConfigStore::directory()); // same folder: rename is atomic
    QCOMPARE(tempMode, mode_t(0600));
    QCOMPARE(modeOf(ConfigStore::filePath()), mode_t(0600));

    // A fresh file too, and again after a second save.
    ConfigStore::remove();
    ConfigStore::save(sample());
    QCOMPARE(tempMode, mode_t(0600));
    QCOMPARE(modeOf(ConfigStore::filePath()), mode_t(0600));
    QCOMPARE(entries(), QStringList {"config.json"});
}

void TestConfigStore::saveReplacesAtomically()
{
    StorageConfig first = sample();
    ConfigStore::save(first);
    const QByteArray before = readRaw();

    StorageConfig second = first;
    second.github.token = QStringLiteral("ghp_new");
    QByteArray atReplace;
    QByteArray tempContent;
    // Reads both files at the one moment when the new content is finished and the old file is
    // still in place.
    ConfigStore::setBeforeReplaceHook([&](const QString& temp) {
        atReplace = readRaw();
        QFile f(temp);
        if (f.open(QIODevice::ReadOnly))
            tempContent = f.readAll();
    });
    ConfigStore::save(second);
    // Until the rename, readers see the whole old file; the new one is complete beside it.
    QCOMPARE(atReplace, before);
    QCOMPARE(StorageConfig::fromJson(QJsonDocument::fromJson(tempContent).object()), second);
    // The same bytes seen in the temporary file are now at the final path, so nothing was
    // rewritten after the rename.
    QCOMPARE(readRaw(), tempContent);
    QCOMPARE(entries(), QStringList {"config.json"});
}

void TestConfigStore::saveIsCompactAndRoundTrips()
{
    StorageConfig cfg = sample();
    ConfigStore::save(cfg);
    const QByteArray bytes = readRaw();
    QVERIFY(!bytes.contains('\n'));
    // The sample's own texts hold no two blanks in a row, so a pair could only come from
    // indentation.
    QVERIFY(!bytes.contains("  "));
    QVERIFY(bytes.contains("\"useTouchID\":true"));
    QCOMPARE(ConfigStore::load(), cfg);
    ConfigStore::save(ConfigStore::load());
    QCOMPARE(StorageConfig::fromJson(QJsonDocument::fromJson(readRaw()).object()), cfg);
}

void TestConfigStore::loadFallsBackToDefaults_data()
{
    QTest::addColumn<QByteArray>("content");
    StorageConfig cfg = sample();
    // Starts from a valid object and spoils one member, so the refusal has a single cause. These
    // two rows still carry the sample's token, which must not survive the load.
    QJsonObject obj = cfg.toJson();
    QJsonObject http = obj.value("http").toObject();
    http.remove("headers");
    obj.insert("http", http);
    QTest::newRow("http lacks headers") << QJsonDocument(obj).toJson(QJsonDocument::Compact);
    obj = cfg.toJson();
    obj.insert("useTouchID", "yes");
    QTest::newRow("wrong type") << QJsonDocument(obj).toJson(QJsonDocument::Compact);
    QTest::newRow("not JSON") << QByteArray("provider=github");
    QTest::newRow("JSON array") << QByteArray("[1,2]");
    QTest::newRow("empty file") << QByteArray();
}

void TestConfigStore::loadFallsBackToDefaults()
{
    QFETCH(QByteArray, content);
    writeRaw(content);
    const StorageConfig loaded = ConfigStore::load();
    QCOMPARE(loaded, StorageConfig());
    QVERIFY(loaded.github.token.isEmpty()); // the file's token is not used
    // The file is kept aside, never replaced by the next save, and the user is told once.
    const QString aside = ConfigStore::filePath() + QStringLiteral(".unreadable");
    QFile kept(aside);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), content);
    // Moved, not copied: nothing is left at the usual path for the next load to stumble over.
    QVERIFY(!QFileInfo::exists(ConfigStore::filePath()));
    QCOMPARE(ConfigStore::takeLoadNotice(), QStringLiteral("配置文件无法读取，已另存为 %1，请重新填写设置").arg(aside));
    QCOMPARE(ConfigStore::takeLoadNotice(), QString());
    ConfigStore::save(sample());
    QVERIFY(kept.seek(0));
    QCOMPARE(kept.readAll(), content);
}

void TestConfigStore::vaultIsForced()
{
    StorageConfig cfg = sample();
    cfg.vault = QStringLiteral("work");
    writeRaw(QJsonDocument(cfg.toJson()).toJson(QJsonDocument::Compact));
    const StorageConfig loaded = ConfigStore::load();
    QCOMPARE(loaded.vault, QStringLiteral("default"));
    // Tells a forced vault from a fallback to defaults, where this token would be empty.
    QCOMPARE(loaded.github.token, cfg.github.token); // the rest is read
    ConfigStore::save(loaded);
    QCOMPARE(QJsonDocument::fromJson(readRaw()).object().value("vault").toString(), QStringLiteral("default"));
}

void TestConfigStore::removeNeverThrows()
{
    QVERIFY(!QFileInfo::exists(ConfigStore::filePath()));
    ConfigStore::remove(); // nothing there
    QCOMPARE(ConfigStore::load(), StorageConfig());

    ConfigStore::save(sample());
    QVERIFY(QFileInfo::exists(ConfigStore::filePath()));
    ConfigStore::remove();
    QVERIFY(!QFileInfo::exists(ConfigStore::filePath()));
    QVERIFY(QFileInfo(ConfigStore::directory()).isDir()); // the folder stays
    QCOMPARE(ConfigStore::load(), StorageConfig());
}

void TestConfigStore::failedSaveLeavesNoTemporaryFile()
{
    // A folder in the file's place: the replace step cannot succeed.
    QVERIFY(QDir().mkpath(ConfigStore::filePath()));
    QVERIFY_THROWS_EXCEPTION(FileError, ConfigStore::save(sample()));
    // This one entry is the folder made above; a temporary file left behind would be a second.
    QCOMPARE(entries(), QStringList {"config.json"});
    QVERIFY(QFileInfo(ConfigStore::filePath()).isDir());
    QString message;
    try {
        ConfigStore::save(sample());
    } catch (const FileError& e) {
        // If nothing is thrown the message stays empty, and the prefix check below fails.
        message = e.description();
    }
    QVERIFY2(message.startsWith(QStringLiteral("无法写入配置文件：")), qPrintable(message));
}

int main(int argc, char** argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Set before the test object exists and before a ConfigStore call, as a later change would not
    // move the folder.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    QCoreApplication app(argc, argv);
#ifdef Q_OS_MACOS
    // There the folder sits in Application Support, which has no variable of
    // its own; test mode keeps it out of the real one.
    QStandardPaths::setTestModeEnabled(true);
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // This location outlives the run, unlike the temporary folder, so what an earlier run left
    // would break the first test.
    QDir(base + QStringLiteral("/Kestrune")).removeRecursively();
    TestConfigStore test(base);
#else
    TestConfigStore test(home.path());
#endif
    return QTest::qExec(&test, argc, argv);
}
#include "test_config_store.moc"
