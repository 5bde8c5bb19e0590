// Search, record changes, the editor, one-time codes and serialised writes of the view
// model, end to end against a loopback gist provider.
#include "RecordsFixture.h"

#include <QClipboard>
#include <QDateTime>
#include <QImage>
#include <QStandardPaths>
#include <QProcess>
#include <QDir>
#include <QGuiApplication>
#include <QSignalSpy>

// Drives the view model through the calls its screens make and checks each change in up to three
// places: the list in memory, the variant maps made for QML, and the vault text the provider
// holds, opened again. QtTest runs the private slots, with search() repeated for each row of
// search_data(). A saving call returns while its write is still under way, so a test compares
// provider data only after syncing() has turned false; an earlier look could find the old vault.
// The tests that need special contents reseed the server before the view model reads it.
class TestViewModelRecords : public RecordsFixture {
    Q_OBJECT

private slots:
    // ---- search and order ----

    void search_data()
    {
        // A row pairs the text as typed with the ids it must leave on show, in display order. The
        // rows named "never searched" use text that belongs to a member kept out of the search, so
        // a hit there would mean that member had been let in.
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("expected");
        // Newest first; R3 and R4 share a stamp and keep their list order.
        QTest::newRow("empty shows all") << "" << QStringList {"R2", "R3", "R4", "R1", "R5"};
        // A blank is ordinary text to look for. It finds R2 alone, where treating it as an empty
        // search would show five records.
        QTest::newRow("one blank") << " " << QStringList {"R2"};
        QTest::newRow("title, any case") << "GIT" << QStringList {"R1"};
        QTest::newRow("username upper-case stored") << "alice" << QStringList {"R3"};
        QTest::newRow("url") << "github.com" << QStringList {"R1"};
        QTest::newRow("notes") << "words" << QStringList {"R2"};
        QTest::newRow("category") << "finance" << QStringList {"R3"};
        QTest::newRow("chinese category") << "开发" << QStringList {"R1"};
        QTest::newRow("secret is never searched") << "zebra" << QStringList {};
        QTest::newRow("id is never searched") << "r1" << QStringList {};
        QTest::newRow("updated is never searched") << "2024" << QStringList {};
        // The leading blank is part of what is looked for. Trimming it would turn this row into a
        // search for "bank".
        QTest::newRow("not trimmed") << " bank" << QStringList {};
        // Letter case is ignored by lower-casing, not by full case folding. Lower-casing leaves
        // "strasse" and "straße" different, so this row finds nothing; folding would turn ß into
        // ss and make them match. The next row keeps the ß and finds R5.
        QTest::newRow("non-ASCII lower-case mapping") << "STRASSE" << QStringList {};
        QTest::newRow("non-ASCII letter case") << "STRAßE" << QStringList {"R5"};
        QTest::newRow("one letter") << "a" << QStringList {"R2", "R3", "R5"};
    }

    void search()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, expected);
        auto& vm = unlocked();
        QVERIFY(!vm.locked());
        // The spy is attached after the unlock, so signals from loading the records are not
        // counted.
        QSignalSpy changed(&vm, &VaultViewModel::filteredRecordsChanged);
        vm.setSearch(search);
        // The search starts out empty, so setting it to empty again is no change and must not
        // signal. Any other row signals once.
        QCOMPARE(changed.count(), search.isEmpty() ? 0 : 1);
        QCOMPARE(ids(vm.filteredRecordList()), expected);
        // The screens get variant maps while C++ callers get the typed list. Both must give the
        // same ids in the same order.
        QStringList fromQml;
        for (const QVariant& v : vm.filteredRecords())
            fromQml << v.toMap().value("id").toString();
        QCOMPARE(fromQml, expected);
        // Filtering and sorting work on a view. The underlying list keeps its stored order, which
        // is also the order later tests index into: at(2) is R3.
        QCOMPARE(ids(vm.recordList()), (QStringList {"R1", "R2", "R3", "R4", "R5"}));
    }

    // ---- changes ----

    void saveReplacesInPlaceOrAppends()
    {
        auto& vm = unlocked();
        vm.setShowingEditor(true);
        // Only the title differs from the stored R3, so the id decides which entry is replaced.
        // The comparison of the whole record below also shows that saveRecord() leaves the
        // "updated" stamp as the caller gave it.
        VaultRecord changed = sampleRecords().at(2);
        changed.title = QStringLiteral("Bank 2");
        vm.saveRecord(changed);
        QVERIFY(!vm.showingEditor());
        QCOMPARE(vm.recordList().size(), 5);
        QCOMPARE(vm.recordList().at(2), changed);

        // The stamp is older than the date of a normal edit on purpose: a new id goes to the end
        // of the list whatever its stamp says.
        const VaultRecord added = rec("R9", "", "2020-01-01T00:00:00Z");
        vm.saveRecord(added); // empty title is stored as it is
        QCOMPARE(vm.recordList().size(), 6);
        QCOMPARE(vm.recordList().last(), added);
        // The screens' view follows the change: the new title is found, the old one gone.
        vm.setSearch(QStringLiteral("BANK 2"));
        QCOMPARE(ids(vm.filteredRecordList()), QStringList {"R3"});
        QCOMPARE(vm.filteredRecords().value(0).toMap().value("title").toString(), QStringLiteral("Bank 2"));
        // One hit means the filtered view holds R3 once. Had the entry from before the change
        // stayed beside the new one, both could match.
        vm.setSearch(QStringLiteral("bank"));
        QCOMPARE(vm.filteredRecords().size(), 1);
        QCOMPARE(vm.records().value(5).toMap().value("id").toString(), QStringLiteral("R9"));

        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QCOMPARE(vm.status(), QStringLiteral("已同步"));
        // The provider's text is opened again and compared as records, then the envelope itself is
        // compared. The second check matters because the view model must hold the very text that
        // was stored, not another sealing of the same records.
        QCOMPARE(providerRecords(), vm.recordList());
        QCOMPARE(vm.envelope(), *storedEnvelope(*server));
    }

    void saveFromQmlMap()
    {
        auto& vm = unlocked();
        // The map is a full copy of the row, id included, with one value changed. The id is what
        // leads the save back to R1 instead of adding a sixth record.
        QVariantMap m = vm.records().at(0).toMap();
        m["notes"] = QStringLiteral("from the screen");
        vm.saveRecord(m);
        QCOMPARE(vm.recordList().at(0).notes, QStringLiteral("from the screen"));
        QCOMPARE(vm.recordList().at(0).id, QStringLiteral("R1"));
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
    }

    // Members a newer version wrote stay with their records through the editor, a record
    // map from the screens and a merge with another machine's change to one of them.
    void unknownMembersSurviveEditsAndMerges()
    {
        QList<VaultRecord> seeded = sampleRecords();
        // The member holds raw JSON text without the outer braces. R3's has uneven blanks and the
        // number 1.50, which parsing and writing out again would normally turn into tighter text
        // and 1.5, so the comparisons further down notice anything but a verbatim copy.
        seeded[0].unknown = R"("note2":"keep me")";
        seeded[1].unknown = R"("ext":{"a":[1,2],"b":{"c":null}})";
        seeded[2].unknown = R"("tags":["x", 1.50 ,{"y":true}],"z":"last")";
        // The seeded vault has to be in place before unlocked() opens it. The comparison after the
        // unlock proves that these records, unknown members included, are the ones being edited.
        server->clearGists();
        seedEnvelope(*server, sealText(seeded, kPw));
        auto& vm = unlocked();
        QCOMPARE(vm.recordList(), seeded);

        // The editor: open by id, change a field, save.
        vm.editRecord(QStringLiteral("R1"));
        vm.setEditingField("title", "GitHub 2");
        vm.saveEditing();
        // A map from the screens: "编辑" with the row's map, and a save of a map.
        vm.editRecord(QVariant(vm.records().at(2).toMap()));
        vm.setEditingField("notes", "edited");
        vm.saveEditing();
        QVariantMap m = vm.records().at(1).toMap();
        m["username"] = QStringLiteral("other@example.org");
        vm.saveRecord(m);
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QList<VaultRecord> stored = providerRecords();
        QCOMPARE(stored.size(), 5);
        // Three ways of saving were used, one for each of the first three records: editor by id
        // for R1, plain map for R2, editor by map for R3. Each could lose the unknown member at a
        // different conversion.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(stored[i].unknown, seeded[i].unknown);
        QCOMPARE(stored[0].title, QStringLiteral("GitHub 2"));
        QCOMPARE(stored[1].username, QStringLiteral("other@example.org"));
        QCOMPARE(stored[2].notes, QStringLiteral("edited"));

        // Another machine changes only R2's unknown member; we change R1 meanwhile.
        QList<VaultRecord> theirs = stored;
        // Starting from the list just stored makes this the one difference on the other side. The
        // view model still takes the stored list for the latest, so its next save has to notice
        // the changed file and merge.
        theirs[1].unknown = R"("ext":{"a":[3]})";
        const auto gists = server->gists();
        QCOMPARE(gists.size(), 1);
        server->editFile(gists.first().id, VaultStorage::fileName(QStringLiteral("default")), sealText(theirs, kPw));
        vm.editRecord(QStringLiteral("R1"));
        vm.setEditingField("url", "https://github.com/ours");
        vm.saveEditing();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        // Their change to the unknown member counts as a change of the record.
        QCOMPARE(vm.status(), QStringLiteral("已合并其他设备的更改：修改 1"));
        stored = providerRecords();
        QCOMPARE(stored.size(), 5);
        // The merge goes record by record: R1 keeps our url, R2 takes their member, and R3,
        // changed by neither side, stays as it was. The view model must then show the merged list
        // too, or its next save would undo their change.
        QCOMPARE(stored[0].url, QStringLiteral("https://github.com/ours"));
        QCOMPARE(stored[0].unknown, seeded[0].unknown);
        QCOMPARE(stored[1].unknown, theirs[1].unknown);
        QCOMPARE(stored[2].unknown, seeded[2].unknown);
        QCOMPARE(vm.recordList(), stored);
    }

    // The editor takes a URI or a bare key, refuses what cannot be read beside the field
    // without saving, and reads QR code images; the list's code and its copy follow.
    void oneTimeCodeInTheEditor()
    {
        auto& vm = unlocked();
        vm.editRecord(QStringLiteral("R1"));
        // Three different reasons to refuse: characters outside Base32, a counter-based hotp
        // address, and a period of 45 seconds.
        for (const QString& bad : {QStringLiteral("not base32!"), QStringLiteral("otpauth://hotp/x?secret=GEZDGNBV"),
                                   QStringLiteral("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=45")}) {
            vm.setEditingField("otp", bad);
            // Setting the field does not judge it; the check comes with saveEditing(). From the
            // second value on, this also shows that the message left by the value before has gone.
            QVERIFY(vm.otpError().isEmpty());
            vm.saveEditing();
            QVERIFY2(vm.otpError().startsWith(QStringLiteral("两步验证")), qPrintable(vm.otpError()));
            QVERIFY(vm.showingEditor());
        }
        QCOMPARE(vm.recordList().at(0), sampleRecords().at(0)); // nothing saved
        // A bare key may be typed in lower case and in groups. Saving removes the blanks, turns it
        // to upper case and wraps it in a full otpauth address, so a stored code has the same form
        // whichever way it was entered.
        vm.setEditingField("otp", QStringLiteral("gezd gnbv gy3t qojq gezd gnbv gy3t qojq"));
        QVERIFY(vm.otpError().isEmpty()); // typing again takes the message away
        vm.saveEditing();
        QVERIFY(!vm.showingEditor());
        const VaultRecord saved = vm.recordList().at(0);
        QCOMPARE(saved.otp, QStringLiteral("otpauth://totp/GitHub?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
        // A fixed time makes the code predictable. With the usual 30 second period, 59 lies in
        // step 59 / 30 = 1, and 30 - 59 % 30 leaves 1 second.
        QCOMPARE(vm.otpCode(QStringLiteral("R1"), 59), QStringLiteral("287082"));
        QCOMPARE(vm.otpSecondsLeft(QStringLiteral("R1"), 59), 1);
        QCOMPARE(vm.otpCode(QStringLiteral("R2"), 59), QString());
        // The list's model must tell a screen that a record has a code without handing over the
        // address, since that contains the key.
        QVERIFY(!vm.recordModel()->index(0).data(RecordListModel::OtpRole).toString().contains(u"secret"));
        QVERIFY(vm.recordModel()->index(0).data(RecordListModel::HasOtpRole).toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QCOMPARE(providerRecords().at(0).otp, saved.otp);

        // QR codes made by qrencode: an otpauth URI is taken; other texts and images are not.
        const QString qrencode = QStandardPaths::findExecutable(QStringLiteral("qrencode"));
        QVERIFY2(!qrencode.isEmpty(), "qrencode is not installed (scripts/install-deps.sh)");
        // Gives the picture's path, or an empty string when qrencode fails or takes over ten
        // seconds. QVERIFY cannot be used here because it returns without a value, so the loop
        // below checks the path instead. The arguments are passed as a list with no shell between,
        // which keeps the & signs of the address intact.
        auto qr = [&](const QString& name, const QString& text) {
            const QString path = dir.filePath(name);
            QProcess p;
            p.start(qrencode, {QStringLiteral("-o"), path, text});
            return p.waitForFinished(10000) && p.exitCode() == 0 ? path : QString();
        };
        const QString uri = QStringLiteral("otpauth://totp/ACME:bob?secret=GEZDGNBVGY3TQOJQ&algorithm=SHA256&digits=8&period=60");
        const QString blank = dir.filePath(QStringLiteral("blank.png"));
        // A picture that opens but holds no code, and next to it a text file with a picture's name
        // that does not open at all. The two must give different messages.
        QImage white(64, 64, QImage::Format_RGB32);
        white.fill(Qt::white);
        QVERIFY(white.save(blank));
        const QString notImage = writeFile(QStringLiteral("not-an-image.png"), "not an image");
        vm.editRecord(QStringLiteral("R2"));
        struct Case { QString path; QString otp; QString error; };
        // The one good picture comes last. The refused ones must leave the field empty, which
        // could not be seen once an address had been taken, and the good one must also clear the
        // message of the failure before it.
        const QList<Case> cases {
            {qr(QStringLiteral("web.png"), QStringLiteral("https://example.org")), QString(),
             QStringLiteral("二维码里不是两步验证地址（otpauth://totp/…）")},
            {qr(QStringLiteral("bad.png"), QStringLiteral("otpauth://totp/x?secret=GEZD&digits=9")), QString(),
             QStringLiteral("两步验证位数只支持 6 或 8")},
            {blank, QString(), QStringLiteral("图片中没有找到二维码")},
            {notImage, QString(), QStringLiteral("无法读取二维码：图片无法打开")},
            {qr(QStringLiteral("otp.png"), uri), uri, QString()},
        };
        for (const Case& c : cases) {
            QVERIFY(!c.path.isEmpty());
            h.dialogs->imagePath = c.path;
            vm.readOtpQr();
            // Reading runs in the background: the flag is up as soon as the call returns, and the
            // result may be looked at only after it drops.
            QVERIFY(vm.readingQr());
            QTRY_VERIFY_WITH_TIMEOUT(!vm.readingQr(), 30000);
            QCOMPARE(vm.otpError(), c.error);
            QCOMPARE(VaultViewModelProbe::editingRecord(vm)->otp, c.otp);
        }
        // An address read from a picture is stored unchanged, unlike a bare key. Its digits=8
        // shows in the length of the code.
        vm.saveEditing();
        QCOMPARE(vm.recordList().at(1).otp, uri);
        QCOMPARE(vm.otpCode(QStringLiteral("R2"), 1111111109).size(), 8);
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
    }

    // The code's copy is cleared like a copied secret; the codes tick only while the panel
    // is shown and the vault open.
    void oneTimeCodeCopyAndTicker()
    {
        QList<VaultRecord> seeded = sampleRecords();
        seeded[2].otp = QStringLiteral("otpauth://totp/Bank?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
        // The digit 1 is not in the Base32 alphabet, so this key cannot be decoded. It gets in
        // through the seeded vault because the editor would refuse it.
        seeded[3].otp = QStringLiteral("otpauth://totp/x?secret=broken1");
        server->clearGists();
        seedEnvelope(*server, sealText(seeded, kPw));
        auto& vm = unlocked(1500);
        QClipboard* clipboard = QGuiApplication::clipboard();
        vm.copyOtpOf(QStringLiteral("R3"));
        const QString code = clipboard->text();
        QCOMPARE(code.size(), 6);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The clock may move into the next period between the copy and the reading of the time. If
        // the code was copied at second 29 and now is 30, only the code for now - 1 matches.
        QVERIFY(code == vm.otpCode(QStringLiteral("R3"), now) || code == vm.otpCode(QStringLiteral("R3"), now - 1));
        QVERIFY2(vm.status().startsWith(QStringLiteral("已复制验证码，")), qPrintable(vm.status()));
        QTRY_VERIFY_WITH_TIMEOUT(clipboard->text().isEmpty(), 5000);
        QCOMPARE(vm.status(), QStringLiteral("剪贴板已清空"));
        // A key that cannot be read shows as such and copies nothing.
        QCOMPARE(vm.otpCode(QStringLiteral("R4"), now), QStringLiteral("无效"));
        // Set after the timed clearing has happened, so that a late clearing cannot remove it.
        // Copying a code that cannot be made must leave what the user has on the clipboard alone.
        clipboard->setText(QStringLiteral("mine"));
        vm.copyOtpOf(QStringLiteral("R4"));
        vm.copyOtpOf(QStringLiteral("R1")); // no code at all
        QCOMPARE(clipboard->text(), QStringLiteral("mine"));

        // Two conditions have to hold. Here the vault is open but the panel hidden; below, the
        // lock stops the ticking with the panel still shown, and the unlock starts it again
        // without another setPanelShown() because the panel's state is remembered.
        QVERIFY(!vm.otpTicking());
        vm.setPanelShown(true);
        QVERIFY(vm.otpTicking());
        // The time is brought up to date when the ticking starts, not at the first tick, so codes
        // on a panel just opened are not computed for an old moment.
        QVERIFY(qAbs(vm.otpTime() - QDateTime::currentSecsSinceEpoch()) <= 1);
        QSignalSpy ticks(&vm, &VaultViewModel::otpTimeChanged);
        QVERIFY(ticks.wait(2500));
        vm.setPanelShown(false);
        QVERIFY(!vm.otpTicking());
        vm.setPanelShown(true);
        vm.lock();
        QVERIFY(!vm.otpTicking());
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(vm.otpTicking());
        vm.setPanelShown(false);
        QVERIFY(!vm.otpTicking());
    }

    // Deleting goes by id, not by position: it takes out each record with that id. With R2 present
    // twice, six records become four.
    void deleteRemovesEverySharedId()
    {
        auto& vm = unlocked();
        VaultRecord twin = rec("R2", "twin", "2024-05-01T00:00:00Z");
        vm.saveRecord(twin);
        vm.saveRecord(twin); // replaces the first R2, no third copy
        // Let those writes land before the provider is reseeded below.
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QList<VaultRecord> list = vm.recordList();
        list.append(twin);
        // Duplicates can only come from a vault written elsewhere; put one in place.
        vm.lock();
        server->clearGists();
        // The order matters: the new vault is seeded while locked, loadEnvelope() fetches it, and
        // only then is it unlocked. Unlocking without the fetch could open the envelope held from
        // before.
        seedEnvelope(*server, sealText(list, kPw));
        QCoro::waitFor(vm.loadEnvelope());
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QCOMPARE(vm.recordList().size(), 6);

        // Reveal state and the open editor are set up for the record about to go. The checks after
        // the delete pin down that deleteRecord() touches neither of them.
        vm.toggleReveal("R2");
        vm.setEditingRecord(twin);
        vm.setShowingEditor(true);
        vm.deleteRecord(QStringLiteral("R2"));
        QCOMPARE(ids(vm.recordList()), (QStringList {"R1", "R3", "R4", "R5"}));
        vm.setSearch(QStringLiteral("twin"));
        QVERIFY(vm.filteredRecords().isEmpty());
        vm.setSearch(QString());
        QCOMPARE(vm.records().size(), 4);
        QVERIFY(vm.isRevealed("R2"));
        QVERIFY(vm.showingEditor());
        QVERIFY(vm.hasEditingRecord());
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QCOMPARE(ids(providerRecords()), (QStringList {"R1", "R3", "R4", "R5"}));

        // An unknown id changes nothing and writes nothing.
        const int writes = writeRequests(*server);
        // The guard time has to run out first. Otherwise the next delete could be ignored for
        // coming too soon after the last one, and the test would pass without trying the unknown
        // id.
        QTest::qWait(VaultViewModel::kDeleteGuardMs);
        vm.deleteRecord(QVariant(QVariantMap {{"id", "nobody"}}));
        // A real change raises syncing() before the call returns, so finding it down right here
        // already means that no write was started. The count of write requests confirms it.
        QVERIFY(!vm.syncing());
        QCOMPARE(vm.status(), QStringLiteral("已同步"));
        QCOMPARE(writeRequests(*server), writes);
        QCOMPARE(vm.recordList().size(), 4);
    }

    void revealToggles()
    {
        auto& vm = unlocked();
        QSignalSpy spy(&vm, &VaultViewModel::revealedChanged);
        vm.toggleReveal("R1");
        // Ids are not checked against the vault. The revealed list simply holds what was toggled,
        // in that order, and each toggle signals once, giving three signals here.
        vm.toggleReveal("no-such-record");
        QCOMPARE(vm.revealed(), (QStringList {"R1", "no-such-record"}));
        vm.toggleReveal("R1");
        QCOMPARE(vm.revealed(), (QStringList {"no-such-record"}));
        QVERIFY(!vm.isRevealed("R1"));
        QCOMPARE(spy.count(), 3);

        // Canonically equivalent spellings of an id are the same id.
        const QString composed = QStringLiteral("Caf\u00e9");
        const QString decomposed = QStringLiteral("Cafe\u0301");
        // Revealed under one spelling and hidden under the other. A plain comparison of the
        // strings sees different code units, so the second toggle would add an entry instead of
        // removing the first.
        vm.toggleReveal(decomposed);
        QVERIFY(vm.isRevealed(composed));
        QVERIFY(vm.isRevealed(decomposed));
        vm.toggleReveal(composed);
        QVERIFY(!vm.isRevealed(decomposed));
        QCOMPARE(vm.revealed(), (QStringList {"no-such-record"}));
    }

    // ---- editor ----

    void editorFlow()
    {
        auto& vm = unlocked();
        vm.setEditingField("title", "dropped"); // nothing is edited yet
        QVERIFY(!vm.hasEditingRecord());
        QVERIFY(vm.editingRecordMap().isEmpty());

        vm.newRecord();
        QVERIFY(vm.showingEditor());
        const QString id = vm.editingRecordMap().value("id").toString();
        QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$").match(id).hasMatch());
        vm.setEditingField("title", "Wiki");
        vm.setEditingField("username", "bob");
        // The call is ignored without an error. The check of saved.id further down proves it; a
        // changed id could make the save overwrite another record.
        vm.setEditingField("id", "HIJACK"); // not an input
        vm.generateIntoEditing();
        const QString secret = vm.editingRecordMap().value("secret").toString();
        QCOMPARE(secret.size(), 20);
        vm.cancelEditing();
        QVERIFY(!vm.showingEditor());
        QCOMPARE(vm.recordList().size(), 5); // cancelled: the vault is unchanged
        // Cancelling hides the editor but keeps the edited record. That is why showing the editor
        // again and saving still adds the complete new record, with the same id and generated
        // secret.
        QCOMPARE(vm.editingRecordMap().value("title").toString(), QStringLiteral("Wiki"));

        vm.setShowingEditor(true);
        vm.saveEditing();
        QVERIFY(!vm.showingEditor());
        QCOMPARE(vm.recordList().size(), 6);
        const VaultRecord saved = vm.recordList().last();
        QCOMPARE(saved.id, id);
        QCOMPARE(saved.title, QStringLiteral("Wiki"));
        QCOMPARE(saved.secret, secret);
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(saved.updated).hasMatch());

        vm.editRecord(QStringLiteral("R3"));
        QCOMPARE(VaultViewModelProbe::editingRecord(vm), std::optional<VaultRecord>(sampleRecords().at(2)));
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
    }

    // ---- writes ----

    void manyQuickChangesEndWithTheLastListInOneGist()
    {
        auto& vm = unlocked();
        // The provider lost the vault: the first write creates it, every later one must update it.
        server->clearGists();
        // Requests made by the unlock are dropped from the log, so the counts at the end cover the
        // saves and the delete alone.
        server->clearRequests();
        for (int i = 0; i < 20; ++i)
            vm.saveRecord(rec(QStringLiteral("N%1").arg(i), QStringLiteral("n%1").arg(i), "2025-01-01T00:00:00Z"));
        vm.deleteRecord(QStringLiteral("R1"));
        QVERIFY(vm.syncing());
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 60000);
        QCOMPARE(vm.status(), QStringLiteral("已同步"));
        QCOMPARE(server->gists().size(), 1);
        QCOMPARE(providerRecords(), vm.recordList());
        // Five samples plus twenty new records, less the deleted R1.
        QCOMPARE(vm.recordList().size(), 24);
        QCOMPARE(vm.envelope(), *storedEnvelope(*server));
        // The vault is made once; changes made while a write runs share the next one.
        int posts = 0, patches = 0;
        for (const auto& r : server->requests()) {
            posts += r.method == "POST";
            patches += r.method == "PATCH";
        }
        QCOMPARE(posts, 1);
        // There were 21 changes but at most two writes: the POST that creates the gist, and one
        // PATCH with whatever came in while it ran. No PATCH is needed if the POST already carried
        // the final list.
        QVERIFY(patches <= 1);
    }

    void failedWriteShowsInStatusAndNextChangeWritesAll()
    {
        auto& vm = unlocked();
        const QString before = vm.envelope();
        // The failure is set for one request, and that is enough to end in the failed state: the
        // write is not tried again by itself.
        server->injectStatus("PATCH", QString(), 500, 1);
        vm.saveRecord(rec("F1", "first", "2025-01-01T00:00:00Z"));
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QVERIFY2(vm.status().startsWith(QStringLiteral("同步失败：")), qPrintable(vm.status()));
        QVERIFY(vm.status().size() > QStringLiteral("同步失败：").size());
        // A failed write is reported in the status line with its reason, and the separate error
        // message stays empty.
        QVERIFY(vm.errorMessage().isEmpty());
        QVERIFY(vm.envelope() != before); // the local copy holds the change
        QCOMPARE(vm.syncState(), QStringLiteral("failed"));
        QCOMPARE(vm.recordList().size(), 6);
        QCOMPARE(providerRecords().size(), 5);

        // The server answers normally again. Each write carries the whole list, so saving F2 also
        // delivers F1, and 5 + 2 = 7 records match on both sides.
        vm.saveRecord(rec("F2", "second", "2025-01-01T00:00:00Z"));
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QCOMPARE(vm.status(), QStringLiteral("已同步"));
        QCOMPARE(providerRecords(), vm.recordList());
        QCOMPARE(vm.recordList().size(), 7);
    }

    void lockKeepsQueuedChangesForTheNextUnlock()
    {
        auto& vm = unlocked();
        server->clearRequests();
        vm.saveRecord(rec("L1", "first", "2025-01-01T00:00:00Z")); // this write starts
        vm.saveRecord(rec("L2", "second", "2025-01-01T00:00:00Z")); // this one waits
        vm.lock();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        // The write that was running ends after the lock. Its success text must not replace the
        // locked status.
        QCOMPARE(vm.status(), QStringLiteral("已锁定"));
        // Locked: no change is taken any more.
        vm.saveRecord(rec("L3", "after lock", "2025-01-01T00:00:00Z"));
        QVERIFY(!vm.syncing());
        // Both queued changes go out after the next unlock, none dropped.
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        // L2 is the telling one: it was still waiting when the vault was locked, so it arrives
        // only if the queue outlives the lock. L3 was refused, not queued, and must be missing
        // even now.
        const QStringList stored = ids(providerRecords());
        QVERIFY(stored.contains("L1"));
        QVERIFY(stored.contains("L2"));
        QVERIFY(!stored.contains("L3"));
        QCOMPARE(vm.status(), QStringLiteral("已同步"));
    }
};

// The class has Q_OBJECT inside a .cpp file, so the code moc generates for it has to be included
// after the class definition. Without that include the program would not link.
KR_VIEWMODEL_TEST_MAIN(TestViewModelRecords)
#include "test_viewmodel_records.moc"
#include "moc_RecordsFixture.cpp"
