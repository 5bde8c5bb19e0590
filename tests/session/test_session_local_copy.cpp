#include "Errors.h"
#include "LocalCopy.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

StorageConfig target(const QString& provider, const QString& api, const QString& vault = QStringLiteral("default"))
{
    StorageConfig c;
    c.provider = provider;
    c.vault = vault;
    c.gitee.api = c.github.api = c.gitea.api = api;
    c.http.read = api + QStringLiteral("/vault.json");
    return c;
}

} // namespace

class TestSessionLocalCopy : public QObject {
    Q_OBJECT
private slots:
    void targetsGetTheirOwnFolder();
    void filesArePrivateAndAtomic();
    void baseAndPendingRoundTrip();
    void historyKeepsTheNewestTwenty();
    void lockExcludesAnotherHolder();
    void unwritableFolderRaises();
};

void TestSessionLocalCopy::targetsGetTheirOwnFolder()
{
    const QList<StorageConfig> distinct {
        target("github", "https://api.example.test"),
        target("gitee", "https://api.example.test"),
        target("github", "https://other.example.test"),
        target("github", "https://api.example.test", "work"),
        target("http", "https://dav.example.test"),
    };
    QSet<QString> keys;
    for (const auto& c : distinct)
        keys.insert(LocalCopy::targetKey(c));
    QCOMPARE(keys.size(), distinct.size());
    // A new token is the same vault.
    StorageConfig a = target("github", "https://api.example.test"), b = a;
    a.github.token = QStringLiteral("one");
    b.github.token = QStringLiteral("two");
    QCOMPARE(LocalCopy::targetKey(a), LocalCopy::targetKey(b));
    QVERIFY(!LocalCopy::targetKey(a).contains(QStringLiteral("one")));
}

void TestSessionLocalCopy::filesArePrivateAndAtomic()
{
    QTemporaryDir data;
    ::umask(022); // a permissive umask must not leak into the copy
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    copy.setBase({QStringLiteral("{\"sealed\":1}"), QStringLiteral("v1"), QStringLiteral("gist-1")});
    copy.setPending(QStringLiteral("{\"sealed\":2}"));
    copy.addHistory(QStringLiteral("{\"sealed\":0}"));
    QCOMPARE(modeOf(copy.folder()), 0700);
    QCOMPARE(modeOf(QFileInfo(copy.folder()).path()), 0700);
    int files = 0;
    QDirIterator it(copy.folder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QCOMPARE(modeOf(path), 0600);
        QVERIFY2(!path.contains(QStringLiteral(".tmp")) && !path.endsWith(u'~'), qPrintable(path));
        ++files;
    }
    QCOMPARE(files, 3);
}

void TestSessionLocalCopy::baseAndPendingRoundTrip()
{
    QTemporaryDir data;
    const StorageConfig cfg = target("gitea", "https://git.example.test/api/v1");
    {
        LocalCopy copy(data.path(), cfg);
        QVERIFY(!copy.exists());
        QVERIFY(!copy.base());
        copy.setBase({QStringLiteral("E1"), QStringLiteral("ver"), QStringLiteral("loc")});
        copy.setPending(QStringLiteral("E2"));
    }
    LocalCopy again(data.path(), cfg);
    QVERIFY(again.exists());
    QCOMPARE(again.base()->envelope, QStringLiteral("E1"));
    QCOMPARE(again.base()->version, QStringLiteral("ver"));
    QCOMPARE(again.base()->location, QStringLiteral("loc"));
    QCOMPARE(*again.pending(), QStringLiteral("E2"));
    again.clearPending();
    QVERIFY(!again.pending());
    QVERIFY(again.exists());
}

void TestSessionLocalCopy::historyKeepsTheNewestTwenty()
{
    QTemporaryDir data;
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    for (int i = 0; i < LocalCopy::kHistoryLimit + 5; ++i)
        copy.addHistory(QStringLiteral("E%1").arg(i));
    const QList<QString> h = copy.history();
    QCOMPARE(h.size(), LocalCopy::kHistoryLimit);
    QCOMPARE(h.first(), QStringLiteral("E%1").arg(LocalCopy::kHistoryLimit + 4));
    QCOMPARE(h.last(), QStringLiteral("E5"));
}

void TestSessionLocalCopy::lockExcludesAnotherHolder()
{
    QTemporaryDir data;
    const StorageConfig cfg = target("github", "https://api.example.test");
    LocalCopy one(data.path(), cfg), two(data.path(), cfg);
    QVERIFY(one.tryLock());
    QVERIFY(one.tryLock()); // nested in one holder
    QVERIFY(!two.tryLock());
    one.unlock();
    QVERIFY(!two.tryLock());
    one.unlock();
    QVERIFY(two.tryLock());
    QVERIFY(!one.tryLock());
    two.unlock();
}

void TestSessionLocalCopy::unwritableFolderRaises()
{
    QTemporaryDir data;
    // A file where the folder of copies should be: no folder can be made there.
    QFile blocker(data.filePath(QStringLiteral("vaults")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    bool raised = false;
    try {
        copy.setPending(QStringLiteral("E"));
    } catch (const FileError&) {
        raised = true;
    }
    QVERIFY(raised);
    QVERIFY(!copy.pending());
}

QTEST_APPLESS_MAIN(TestSessionLocalCopy)
#include "test_session_local_copy.moc"
