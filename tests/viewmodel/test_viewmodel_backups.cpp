// Export and import of encrypted backups and the import of other programs' exports by
// the view model, end to end against a loopback gist provider.
#include "RecordsFixture.h"

#include <QDir>
#include <QScopeGuard>
#include <sys/stat.h>

// Each test opens the sample vault with unlocked() or starts the harness itself, and answers the
// file dialogs through h.dialogs: savePath and openPath hold the answer the user would give, while
// saveCalls and openCalls count how often a dialog came up. Results are read back from the disk or
// from the loopback server, not only from the view model.
class TestViewModelBackups : public RecordsFixture {
    Q_OBJECT

private slots:
    // ---- backups ----

    void exportWithoutEnvelopeOpensNoDialog()
    {
        // With the gists cleared before start(), the view model finds no envelope, which is the
        // state this test is about.
        server->clearGists();
        auto& vm = h.start();
        QVERIFY(!vm.hasEnvelope());
        // A usable path is set on purpose: if the dialog were opened after all, both the call
        // count and a written file would give it away.
        h.dialogs->savePath = dir.filePath("never.json");
        vm.exportBackup();
        QCOMPARE(h.dialogs->saveCalls, 0);
        QVERIFY(!QFile::exists(dir.filePath("never.json")));
    }

    void exportWritesTheRecordsOnScreen()
    {
        auto& vm = unlocked();
        const QString path = dir.filePath("out.enc.json");
        // Something already lies at the path, so the export has to replace it completely; any
        // leftover text would keep the result from opening below.
        QVERIFY(!writeFile("out.enc.json", "old content").isEmpty());
        h.dialogs->savePath = path;
        const QString status = vm.status();
        vm.exportBackup();
        QCOMPARE(h.dialogs->saveCalls, 1);
        QCOMPARE(h.dialogs->lastSuggestedName, QStringLiteral("kestrune-default.enc.json"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Opening the file with kPw shows that the backup is sealed with the master password, and
        // the comparison that it holds the same records as the list.
        QCOMPARE(openText(QString::fromUtf8(f.readAll()), kPw), vm.recordList());
        // The status line stays the sync's; the outcome goes to the message line.
        QCOMPARE(vm.status(), status);
        QVERIFY(vm.errorMessage().isEmpty());
        // The main screen's message line tells where it went.
        QCOMPARE(vm.notice(), QStringLiteral("已导出到 ") + QDir::toNativeSeparators(path));
        QVERIFY(!vm.noticeIsError());
    }

    void exportIsTheUsersAlone_data()
    {
        QTest::addColumn<bool>("overOld");
        QTest::newRow("new file") << false;
        QTest::newRow("over a file of mode 0644") << true;
    }

    // The same as the terminal's export: 0600 whatever the umask or the file it replaces.
    void exportIsTheUsersAlone()
    {
        QFETCH(bool, overOld);
        auto& vm = unlocked();
        // The umask belongs to the whole process, and a failing QVERIFY returns early, so a scope
        // guard puts it back rather than a last statement. With 022 a file created as 0666 ends up
        // as 0644.
        const mode_t umaskBefore = ::umask(022); // the usual one: a plain write gives 0644
        auto restore = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
        const QString path = dir.filePath("private.enc.json");
        // Makes the "new file" row start without a file at the path, whatever an earlier run of
        // this function left there.
        QFile::remove(path);
        if (overOld) {
            QVERIFY(!writeFile("private.enc.json", "old backup").isEmpty());
            // The mode is set explicitly, so the row does not depend on how writeFile() creates
            // its files.
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        }
        h.dialogs->savePath = path;
        vm.exportBackup();
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
        // regular file of mode 0600 has st_mode 0100600, which leaves 0600.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(openText(QString::fromUtf8(f.readAll()), kPw), vm.recordList());
    }

    void exportCancelledOrUnwritable_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("cancelled") << true;
        QTest::newRow("folder missing") << false;
    }

    void exportCancelledOrUnwritable()
    {
        QFETCH(bool, cancel);
        auto& vm = unlocked();
        // nullopt is the cancelled dialog. In the other row the dialog does return a path, but its
        // folder does not exist, so the failure comes from the write.
        h.dialogs->savePath = cancel ? std::nullopt : std::optional<QString>(dir.filePath("missing/x.json"));
        vm.exportBackup();
        QCOMPARE(h.dialogs->saveCalls, 1);
        QVERIFY(!QFile::exists(dir.filePath("missing/x.json")));
        // A cancel says nothing; a failure says so.
        QCOMPARE(vm.errorMessage().isEmpty(), cancel);
        if (!cancel)
            QVERIFY(vm.errorMessage().startsWith(QStringLiteral("导出失败：")));
        QVERIFY(!vm.locked());
        // A cancel is no result; a failed write says so in red on the main screen.
        QCOMPARE(vm.notice().isEmpty(), cancel);
        QCOMPARE(vm.noticeIsError(), !cancel);
        if (!cancel)
            QVERIFY2(vm.notice().startsWith(QStringLiteral("导出失败：")), qPrintable(vm.notice()));
        // The settings screen does not show the main screen's result as its own message.
        const QString notice = vm.notice();
        // Showing the settings empties errorMessage() but must leave notice() as it was. Only the
        // "folder missing" row has a text to lose here; after a cancel both are already empty.
        vm.setShowingSettings(true);
        QCOMPARE(vm.errorMessage(), QString());
        QCOMPARE(vm.notice(), notice);
        // Nor does the unlock screen after a lock.
        vm.cancelSettings();
        // The settings have emptied the error, so a second export brings it back; otherwise the
        // lock below would have nothing to clear.
        vm.exportBackup();
        QCOMPARE(vm.errorMessage().isEmpty(), cancel);
        vm.lock();
        QCOMPARE(vm.errorMessage(), QString());
    }

    void importRefusesWhatIsNoEnvelope_data()
    {
        QTest::addColumn<QByteArray>("content"); // "<cancel>" / "<missing>" for the dialog cases
        QTest::newRow("dialog cancelled") << QByteArray("<cancel>");
        QTest::newRow("file unreadable") << QByteArray("<missing>");
        // The byte 0xff cannot occur in UTF-8, so this content fails before its JSON matters.
        QTest::newRow("not UTF-8") << QByteArray("{\"v\":1,\xff}");
        QTest::newRow("not JSON") << QByteArray("hello");
        // Valid JSON with the right version and cipher, so only the absent members can be the
        // reason to refuse it.
        QTest::newRow("missing members") << QByteArray("{\"v\":1,\"cipher\":\"AES-256-GCM\"}");
        // This row and the next start from a properly sealed envelope and alter one value, so the
        // refusal can only rest on that value. The replacement counts on sealText() writing the
        // member without a space after the colon.
        QByteArray v2 = sealText({}, kPw).toUtf8();
        v2.replace("\"v\":1", "\"v\":2");
        QTest::newRow("version 2") << v2;
        QByteArray other = sealText({}, kPw).toUtf8();
        other.replace("AES-256-GCM", "AES-128-GCM");
        QTest::newRow("other cipher") << other;
    }

    void importRefusesWhatIsNoEnvelope()
    {
        QFETCH(QByteArray, content);
        auto& vm = unlocked();
        if (content == "<cancel>")
            h.dialogs->openPath = std::nullopt;
        else if (content == "<missing>")
            h.dialogs->openPath = dir.filePath("does-not-exist.json");
        else
            h.dialogs->openPath = writeFile("refused.json", content);
        // Forgets the requests made while unlocking, so that the count below covers the import
        // alone.
        server->clearRequests();
        const QString envelope = vm.envelope();
        QCoro::waitFor(vm.importBackupTask());
        QCOMPARE(h.dialogs->openCalls, 1);
        QCOMPARE(writeRequests(*server), 0);
        QVERIFY(!vm.locked());
        QVERIFY(!vm.importPending());
        // A cancelled dialog says nothing; a refused file says why.
        QCOMPARE(vm.errorMessage().isEmpty(), content == "<cancel>");
        if (content != "<cancel>")
            QVERIFY(vm.errorMessage().startsWith(QStringLiteral("导入失败：")));
        QCOMPARE(vm.envelope(), envelope);
    }

    void importUploadsTheFileUnchangedAndLocks()
    {
        auto& vm = unlocked();
        // Another password, other whitespace, an extra member: all accepted as they are.
        QByteArray backup = sealText({rec("B1", "from backup", "2025-01-01T00:00:00Z")}, "other").toUtf8();
        // The added line breaks and member would be lost if the import parsed the file and wrote
        // it anew, so the later comparison with the stored text holds only for an upload of the
        // text as read.
        backup.replace("{", "{\n  \"extra\": true,\n  ");
        backup.append("\n");
        h.dialogs->openPath = writeFile("backup.enc.json", backup);
        vm.setShowingEditor(false);

        // Goes through the call that returns at once, as the screen would, hence the polling
        // below; other tests await importBackupTask() instead.
        vm.importBackup();
        // Nothing is replaced before the user says yes.
        QTRY_VERIFY_WITH_TIMEOUT(vm.importPending(), 30000);
        QCOMPARE(storedEnvelope(*server), std::optional<QString>(sampleText));
        vm.confirmImport();
        QTRY_COMPARE_WITH_TIMEOUT(vm.errorMessage(), QStringLiteral("导入成功，请用该备份的主密码解锁"), 30000);
        QCOMPARE(storedEnvelope(*server), std::optional<QString>(QString::fromUtf8(backup)));
        // The import writes into the vault's existing gist and does not create a second one.
        QCOMPARE(server->gists().size(), 1);
        QVERIFY(vm.locked());
        QVERIFY(vm.recordList().isEmpty());
        QVERIFY(vm.password().isEmpty());
        QVERIFY(vm.confirm().isEmpty());
        QCOMPARE(vm.status(), QStringLiteral("已锁定"));
        QCOMPARE(vm.envelope(), QString::fromUtf8(backup));
        QVERIFY(!vm.isNew());

        // The replaced vault is kept in the local history.
        QVERIFY(vm.session()->localCopy().history().contains(sampleText));

        // Only the backup's own password opens it now.
        vm.setPassword(kPw);
        // A wrong password leaves the view model locked, which shows that the old master password
        // went out with the old envelope.
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(vm.locked());
        vm.setPassword("other");
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(!vm.locked());
        QCOMPARE(ids(vm.recordList()), QStringList {"B1"});
    }

    void importUploadFailsKeepsTheVaultOpen()
    {
        auto& vm = unlocked();
        h.dialogs->openPath = writeFile("fine.enc.json", sealText({}, kPw).toUtf8());
        // Makes the provider answer one PATCH with status 500. It is set up before the import is
        // read, but takes effect only at confirmImportTask(), since nothing is uploaded until
        // then.
        server->injectStatus("PATCH", QString(), 500, 1);
        QCoro::waitFor(vm.importBackupTask());
        QCoro::waitFor(vm.confirmImportTask());
        QVERIFY(vm.notice().startsWith(QStringLiteral("导入失败：")));
        QVERIFY(!vm.errorMessage().isEmpty());
        QVERIFY(vm.errorMessage() != QStringLiteral("导入成功，请用该备份的主密码解锁"));
        QVERIFY(!vm.locked());
        // Unlike a successful import, a failed one neither locks nor replaces: the five sample
        // records stay on screen and the provider keeps its envelope.
        QCOMPARE(vm.recordList().size(), 5);
        QCOMPARE(storedEnvelope(*server), std::optional<QString>(sampleText));
    }

    // Another program's export: a preview first, then one change (one write), taken back
    // as a whole with one "撤销".
    void importFromOtherProgramIsOneChangeUndoneAsOne()
    {
        auto& vm = unlocked();
        // The sync begun by the unlock has to end first, or its requests could mix with those
        // counted after clearRequests().
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        const QByteArray csv = "\xEF\xBB\xBFname,url,username,password,note\r\n"
                               "GitHub,https://github.com,octo,changed,\r\n"
                               "New one,https://new.example,u,p1,\r\n"
                               "New two,,u2,p2,\"a\r\nb\"\r\n"
                               "bad row\r\n";
        h.dialogs->openPath = writeFile("export.csv", csv);
        server->clearRequests();
        QCoro::waitFor(vm.importFromOtherTask());
        QVERIFY(vm.importPreviewPending());
        // "New one" and "New two" are additions; the GitHub row matches the sample record R1, and
        // the bad row counts as neither.
        QCOMPARE(vm.importPreviewAdded(), 2);
        QCOMPARE(vm.importPreviewMatches(), 1);
        QVERIFY2(vm.importPreviewText().contains(QStringLiteral("第 6 行")), qPrintable(vm.importPreviewText()));
        QCOMPARE(writeRequests(*server), 0);
        QCOMPARE(vm.recordList().size(), 5);

        // With this on, the matching record takes the file's password. The list grows from 5 to 7
        // for the two additions, while the undo text counts 3 because it includes the update.
        vm.setImportUpdateMatches(true);
        vm.confirmOtherImport();
        QVERIFY(!vm.importPreviewPending());
        QCOMPARE(vm.recordList().size(), 7);
        // An unknown id gives an empty string, which differs from both expected secrets, so a lost
        // R1 fails the comparison.
        const auto secretOf = [&vm](const QString& id) {
            for (const VaultRecord& r : vm.recordList())
                if (r.id == id)
                    return r.secret;
            return QString();
        };
        QCOMPARE(secretOf(QStringLiteral("R1")), QStringLiteral("changed"));
        QVERIFY(vm.canUndo());
        QCOMPARE(vm.undoText(), QStringLiteral("已导入 3 条记录"));
        QVERIFY2(vm.notice().contains(QStringLiteral("明文")), qPrintable(vm.notice()));
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QCOMPARE(vm.syncState(), QStringLiteral("synced"));
        // Three records changed, yet a single write went out: the import is saved as one change.
        QCOMPARE(writeRequests(*server), 1);
        QCOMPARE(providerRecords().size(), 7);

        // The undo of a deletion also takes back an import. It removes the two additions and
        // returns R1's old secret together.
        vm.undoDelete();
        QVERIFY(!vm.canUndo());
        QCOMPARE(ids(vm.recordList()), ids(sampleRecords()));
        QCOMPARE(secretOf(QStringLiteral("R1")), QStringLiteral("s3cret-zebra"));
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        // Taking back is itself a change to be saved, so it adds the second write.
        QCOMPARE(writeRequests(*server), 2);
        QCOMPARE(providerRecords(), vm.recordList());
    }

    // A file that is no export, and a lock while the preview waits: nothing changes, nothing stays.
    void importFromOtherRefusesAndForgets()
    {
        auto& vm = unlocked();
        h.dialogs->openPath = writeFile("broken.csv", "name,url,username,password\nA,u,a,\"open\n");
        server->clearRequests();
        QCoro::waitFor(vm.importFromOtherTask());
        QVERIFY(!vm.importPreviewPending());
        QVERIFY2(vm.notice().contains(QStringLiteral("第 2 行")), qPrintable(vm.notice()));
        QVERIFY(vm.noticeIsError());

        // The second file is a good one, so that a preview is really waiting when the lock comes.
        h.dialogs->openPath = writeFile("fine.csv", "name,url,username,password\nA,u,a,p\n");
        QCoro::waitFor(vm.importFromOtherTask());
        QVERIFY(vm.importPreviewPending());
        vm.lock();
        QVERIFY(!vm.importPreviewPending());
        QCOMPARE(writeRequests(*server), 0);
    }
};

// The macro's main() redirects the config and data folders before the fixture is built, since the
// config folder is fixed on first use.
KR_VIEWMODEL_TEST_MAIN(TestViewModelBackups)
#include "test_viewmodel_backups.moc"
#include "moc_RecordsFixture.cpp"
