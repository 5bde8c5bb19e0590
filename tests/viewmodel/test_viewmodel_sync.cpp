// Two machines on one vault through the view model: each a view model on its own data
// folder, both against one loopback gist provider or one WebDAV nginx.
#include "VaultSession.h"
#include "NginxDav.h"
#include "VmFixture.h"

#include <QSignalSpy>
#include <QStandardPaths>

namespace {
const QString kPw = QStringLiteral("correct horse");

QStringList titlesOf(const QList<VaultRecord>& list)
{
    QStringList out;
    for (const auto& r : list)
        out << r.title;
    out.sort();
    return out;
}

VaultRecord titled(const QString& title)
{
    VaultRecord r = VaultRecord::make();
    r.title = title;
    r.secret = QStringLiteral("s-") + title;
    return r;
}

struct Machine {
    QTemporaryDir data;
    VmHarness h;

    VaultViewModel& start(const StorageConfig& cfg)
    {
        h.vm = startViewModel(h.bio, h.dialogs, 30000, data.path());
        h.vm->setConfig(cfg);
        QCoro::waitFor(h.vm->loadEnvelope());
        return *h.vm;
    }
    VaultViewModel& vm() { return *h.vm; }
    bool unlock(const QString& pw = kPw)
    {
        vm().setPassword(pw);
        vm().setConfirm(pw);
        QCoro::waitFor(vm().unlockTask());
        return !vm().locked();
    }
    bool settle() { return QCoro::waitFor(vm().flushTask(30000)); }
};
} // namespace

class TestViewModelSync : public QObject {
    Q_OBJECT

    std::unique_ptr<GistServer> server;
    StorageConfig cfg() const { return providerConfig(*server); }

    // Machine A makes the vault with these records and waits for the write.
    void seed(Machine& a, const QStringList& titles)
    {
        a.start(cfg());
        QVERIFY(a.vm().isNew());
        QVERIFY(a.unlock());
        for (const auto& t : titles)
            a.vm().saveRecord(titled(t));
        QVERIFY(a.settle());
        QCOMPARE(a.vm().syncState(), QStringLiteral("synced"));
    }

private slots:
    void init()
    {
        QVERIFY(restartProvider(server));
    }
    void cleanupTestCase()
    {
        releaseConnections();
        server.reset();
    }

    // 1. A failed first read on the second machine never offers "create".
    void failedFirstReadNeverCreates()
    {
        Machine a, b;
        seed(a, {QStringLiteral("one"), QStringLiteral("two")});
        server->injectStatus("GET", QStringLiteral("/gists"), 500, 1);
        b.start(cfg());
        QVERIFY(!b.vm().isNew());
        QVERIFY(b.vm().readFailed());
        QVERIFY(!b.vm().canUnlock());
        QVERIFY(b.vm().errorMessage().contains(QStringLiteral("500")));
        // "解锁" reads again and opens what is there.
        QVERIFY(b.unlock());
        QCOMPARE(titlesOf(b.vm().recordList()), (QStringList {"one", "two"}));
        QVERIFY(b.settle());
        QCOMPARE(titlesOf(openText(*storedEnvelope(*server), kPw)), (QStringList {"one", "two"}));
    }

    // A command's change on this machine reaches the panel with its next save, so an edit
    // made from the panel's list never undoes it.
    void aCommandsChangeIsNotUndoneByThePanel()
    {
        Machine a;
        seed(a, {QStringLiteral("r"), QStringLiteral("gone")});
        auto byTitle = [](const QList<VaultRecord>& list, const QString& title) {
            for (const VaultRecord& r : list)
                if (r.title == title)
                    return r;
            return VaultRecord {};
        };
        const QString url = QStringLiteral("https://new.example");
        {
            // As `kestrune edit` and `kestrune rm` run: a session of their own on the same folder.
            VaultSession command(cfg(), a.data.path());
            QCoro::waitFor(command.load());
            QCoro::waitFor(command.unlock(kPw));
            VaultRecord r = byTitle(command.records(), QStringLiteral("r"));
            r.url = url;
            command.saveRecord(r);
            QVERIFY(command.deleteRecord(byTitle(command.records(), QStringLiteral("gone")).id));
            QVERIFY(QCoro::waitFor(command.flush(30000)));
        }
        a.vm().saveRecord(titled(QStringLiteral("t")));
        QCOMPARE(titlesOf(a.vm().recordList()), (QStringList {"r", "t"}));
        VaultRecord shown = byTitle(a.vm().recordList(), QStringLiteral("r"));
        QCOMPARE(shown.url, url);
        shown.notes = QStringLiteral("edited in the panel");
        a.vm().saveRecord(shown);
        QVERIFY(a.settle());
        const QList<VaultRecord> stored = openText(*storedEnvelope(*server), kPw);
        QCOMPARE(titlesOf(stored), (QStringList {"r", "t"}));
        QCOMPARE(byTitle(stored, QStringLiteral("r")).url, url);
        QCOMPARE(byTitle(stored, QStringLiteral("r")).notes, QStringLiteral("edited in the panel"));
    }

    // 2. Two machines unlocked at once keep each other's additions; a lock re-reads.
    void twoMachinesKeepEachOthersAdditions()
    {
        Machine a, b;
        seed(a, {QStringLiteral("one")});
        b.start(cfg());
        QVERIFY(b.unlock());
        a.vm().saveRecord(titled(QStringLiteral("from-a")));
        QVERIFY(a.settle());
        b.vm().saveRecord(titled(QStringLiteral("from-b")));
        QVERIFY(b.settle());
        const QStringList all {"from-a", "from-b", "one"};
        QCOMPARE(titlesOf(b.vm().recordList()), all);
        QVERIFY(b.vm().syncMessage().contains(QStringLiteral("新增 1")));
        QCOMPARE(titlesOf(openText(*storedEnvelope(*server), kPw)), all);
        // A locks and unlocks: the remote is read again.
        a.vm().lock();
        QVERIFY(a.unlock());
        QVERIFY(a.settle()); // the merge that follows an unlock
        QCOMPARE(titlesOf(a.vm().recordList()), all);
    }

    // 3. A failed write stays visible, is not wiped by a copy, survives a lock and goes out later.
    void failedWriteIsKeptAndRetried()
    {
        Machine a;
        seed(a, {QStringLiteral("one")});
        server->injectStatus("PATCH", {}, 500, 1);
        a.vm().saveRecord(titled(QStringLiteral("two")));
        QVERIFY(a.settle());
        QCOMPARE(a.vm().syncState(), QStringLiteral("failed"));
        QVERIFY(a.vm().syncMessage().startsWith(QStringLiteral("同步失败：")));
        a.vm().copySecret(QStringLiteral("x"));
        QVERIFY(a.vm().status().startsWith(QStringLiteral("已复制密码")));
        QCOMPARE(a.vm().syncState(), QStringLiteral("failed"));
        QVERIFY(a.vm().syncMessage().startsWith(QStringLiteral("同步失败：")));
        a.vm().lock();
        QVERIFY(a.unlock());
        QVERIFY(a.settle());
        QCOMPARE(a.vm().syncState(), QStringLiteral("synced"));
        QCOMPARE(titlesOf(openText(*storedEnvelope(*server), kPw)), (QStringList {"one", "two"}));
        // The retry action too.
        server->injectStatus("PATCH", {}, 503, 1);
        a.vm().saveRecord(titled(QStringLiteral("three")));
        QVERIFY(a.settle());
        QCOMPARE(a.vm().syncState(), QStringLiteral("failed"));
        a.vm().retrySync();
        QVERIFY(a.settle());
        QCOMPARE(a.vm().syncState(), QStringLiteral("synced"));
        QCOMPARE(titlesOf(openText(*storedEnvelope(*server), kPw)), (QStringList {"one", "three", "two"}));
    }

    // 5. Lock while a write runs, unlock during the upload: nothing queued is dropped.
    void lockDuringUploadKeepsEverything()
    {
        Machine a;
        seed(a, {QStringLiteral("one")});
        a.vm().saveRecord(titled(QStringLiteral("two")));
        a.vm().saveRecord(titled(QStringLiteral("three")));
        QVERIFY(a.vm().syncing());
        a.vm().lock();
        QVERIFY(a.unlock());
        QCOMPARE(titlesOf(a.vm().recordList()), (QStringList {"one", "three", "two"}));
        a.vm().saveRecord(titled(QStringLiteral("four")));
        QVERIFY(a.settle());
        QCOMPARE(titlesOf(openText(*storedEnvelope(*server), kPw)), (QStringList {"four", "one", "three", "two"}));
    }

    // Offline: the local copy opens when the provider cannot be reached.
    void offlineUnlockFromLocalCopy()
    {
        Machine a;
        seed(a, {QStringLiteral("one")});
        a.h.vm.reset();
        const StorageConfig reachable = cfg();
        releaseConnections();
        server.reset();
        a.start(reachable);
        QVERIFY(a.vm().readFailed());
        QVERIFY(a.vm().canUnlock());
        QVERIFY(!a.vm().isNew());
        QVERIFY(a.unlock());
        QCOMPARE(titlesOf(a.vm().recordList()), QStringList {"one"});
        QCOMPARE(a.vm().syncState(), QStringLiteral("offline"));
        QVERIFY(!a.vm().syncMessage().isEmpty());
        server = std::make_unique<GistServer>(GistServer::Mode::GitHub);
        QVERIFY(server->start());
    }

    // Settings changed while unlocked: a vault at the new target is merged, not replaced.
    void newTargetWhileUnlockedMerges()
    {
        Machine a;
        seed(a, {QStringLiteral("here")});
        GistServer other(GistServer::Mode::GitHub);
        other.setToken(kToken);
        QVERIFY(other.start());
        seedEnvelope(other, sealText({titled(QStringLiteral("there"))}, kPw));
        a.vm().setConfig(providerConfig(other));
        QCoro::waitFor(a.vm().saveSettingsTask());
        QVERIFY(a.settle());
        a.vm().saveRecord(titled(QStringLiteral("after")));
        QVERIFY(a.settle());
        QCOMPARE(titlesOf(openText(*storedEnvelope(other), kPw)), (QStringList {"after", "here", "there"}));
        a.h.vm.reset();
        releaseConnections();
    }

    // 6. Custom HTTP: bytes that are not text, or a 404 with a local copy, never lead to "create".
    void customHttpOddReadsNeverCreate()
    {
        NginxDav dav;
        QString why;
        QVERIFY2(dav.start(&why), qPrintable(why));
        StorageConfig c;
        c.provider = QStringLiteral("http");
        c.http.read = c.http.write = dav.baseUrl() + QStringLiteral("/vault.json");
        Machine a;
        a.start(c);
        QVERIFY(a.vm().isNew());
        QVERIFY(a.unlock());
        a.vm().saveRecord(titled(QStringLiteral("kept")));
        QVERIFY(a.settle());
        QCOMPARE(a.vm().syncState(), QStringLiteral("synced"));
        const QString path = dav.rootDir() + QStringLiteral("/vault.json");
        // Not UTF-8.
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("\xff\xfe\x00garbage", 10));
        }
        Machine b;
        b.start(c);
        QVERIFY(!b.vm().isNew());
        QVERIFY(b.vm().readFailed());
        // 404 on a machine that holds a local copy: the copy opens and is written back.
        QVERIFY(QFile::remove(path));
        a.h.vm.reset();
        a.start(c);
        QVERIFY(!a.vm().isNew());
        QVERIFY(a.unlock());
        QCOMPARE(titlesOf(a.vm().recordList()), QStringList {"kept"});
        a.vm().saveRecord(titled(QStringLiteral("new")));
        QVERIFY(a.settle());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(titlesOf(openText(QString::fromUtf8(f.readAll()), kPw)), (QStringList {"kept", "new"}));
        a.h.vm.reset();
        releaseConnections();
    }

    // 7. Import: checked, asked, the replaced vault kept; export: the records on screen.
    void importAsksAndKeepsHistoryExportWritesCurrent()
    {
        Machine a;
        seed(a, {QStringLiteral("one")});
        QTemporaryDir files;
        const QString before = *storedEnvelope(*server);
        // Not an envelope: refused, nothing asked.
        const QString junk = files.filePath(QStringLiteral("junk.json"));
        {
            QFile f(junk);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{\"hello\":1}");
        }
        a.h.dialogs->openPath = junk;
        QCoro::waitFor(a.vm().importBackupTask());
        QVERIFY(!a.vm().importPending());
        QVERIFY(a.vm().errorMessage().startsWith(QStringLiteral("导入失败：")));
        // A real backup: asked first; "cancel" changes nothing.
        const QString backupPath = files.filePath(QStringLiteral("backup.json"));
        {
            QFile f(backupPath);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(sealText({titled(QStringLiteral("restored"))}, QStringLiteral("old")).toUtf8());
        }
        a.h.dialogs->openPath = backupPath;
        QCoro::waitFor(a.vm().importBackupTask());
        QVERIFY(a.vm().importPending());
        QVERIFY(a.vm().importQuestion().contains(QStringLiteral("backup.json")));
        a.vm().cancelImport();
        QVERIFY(!a.vm().importPending());
        QCOMPARE(*storedEnvelope(*server), before);
        // A failed upload is reported and keeps the vault.
        QCoro::waitFor(a.vm().importBackupTask());
        server->injectStatus("PATCH", {}, 500, 1);
        QCoro::waitFor(a.vm().confirmImportTask());
        QVERIFY(a.vm().notice().startsWith(QStringLiteral("导入失败：")));
        QCOMPARE(*storedEnvelope(*server), before);
        QVERIFY(!a.vm().locked());
        // Export writes the records on screen, including a change not yet uploaded.
        server->injectStatus("PATCH", {}, 500, 1);
        a.vm().saveRecord(titled(QStringLiteral("unsent")));
        QVERIFY(a.settle());
        const QString exported = files.filePath(QStringLiteral("export.json"));
        a.h.dialogs->savePath = exported;
        a.vm().exportBackup();
        QVERIFY(a.vm().notice().contains(exported));
        QVERIFY(!a.vm().noticeIsError());
        QFile ef(exported);
        QVERIFY(ef.open(QIODevice::ReadOnly));
        QCOMPARE(titlesOf(openText(QString::fromUtf8(ef.readAll()), kPw)), (QStringList {"one", "unsent"}));
        // A failed export says so.
        a.h.dialogs->savePath = files.filePath(QStringLiteral("missing/dir/export.json"));
        a.vm().exportBackup();
        QVERIFY(a.vm().errorMessage().startsWith(QStringLiteral("导出失败：")));
        QCOMPARE(a.vm().notice(), a.vm().errorMessage());
        QVERIFY(a.vm().noticeIsError());
        // Confirmed: replaced, the old vault in the history, locked for the backup's password.
        QCoro::waitFor(a.vm().importBackupTask());
        const QString current = *storedEnvelope(*server);
        QCoro::waitFor(a.vm().confirmImportTask());
        QVERIFY(a.vm().locked());
        QCOMPARE(a.vm().errorMessage(), QStringLiteral("导入成功，请用该备份的主密码解锁"));
        QVERIFY(a.vm().session()->localCopy().history().contains(current));
        QVERIFY(a.unlock(QStringLiteral("old")));
        QCOMPARE(titlesOf(a.vm().recordList()), QStringList {"restored"});
    }

    // 8. Delete: a second click right after cannot delete the next row; "撤销" brings it back.
    void deleteGuardAndUndo()
    {
        Machine a;
        seed(a, {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")});
        const QList<VaultRecord> rows = a.vm().filteredRecordList();
        a.vm().deleteRecord(rows.at(0).id);
        a.vm().deleteRecord(rows.at(1).id); // the row that slid under the pointer
        QCOMPARE(a.vm().recordList().size(), 2);
        QVERIFY(a.vm().canUndo());
        QVERIFY(a.vm().undoText().contains(rows.at(0).title));
        a.vm().undoDelete();
        QVERIFY(!a.vm().canUndo());
        QCOMPARE(a.vm().recordList().size(), 3);
        QVERIFY(a.settle());
        QCOMPARE(titlesOf(openText(*storedEnvelope(*server), kPw)), (QStringList {"one", "three", "two"}));
        // After the guard a delete works again; the offer ends after its time.
        QTest::qWait(VaultViewModel::kDeleteGuardMs + 50);
        a.vm().deleteRecord(rows.at(1).id);
        QCOMPARE(a.vm().recordList().size(), 2);
        QVERIFY(a.vm().canUndo());
        QTRY_VERIFY_WITH_TIMEOUT(!a.vm().canUndo(), VaultViewModel::kUndoMs + 2000);
        QVERIFY(a.settle());
        QCOMPARE(openText(*storedEnvelope(*server), kPw).size(), 2);
    }
};

KR_VIEWMODEL_TEST_MAIN(TestViewModelSync)
#include "test_viewmodel_sync.moc"
