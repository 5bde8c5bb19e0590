// Record operations, serialised writes, clipboard, generator and backups of the
// view model, end to end against a loopback gist provider.
#include "VmFixture.h"

#include <QClipboard>
#include <QDateTime>
#include <QImage>
#include <QStandardPaths>
#include <QProcess>
#include <QDir>
#include <QGuiApplication>
#include <QMimeData>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <sys/stat.h>

namespace {
// Seals the seeded vaults and unlocks them. The import test seals its backup with "other" instead,
// so that this password must fail on it.
const QString kPw = QStringLiteral("pw");

// Keeps list order and repeated ids, so a comparison checks the order and any duplicates as well
// as which records are present.
QStringList ids(const QList<VaultRecord>& records)
{
    QStringList out;
    for (const auto& r : records)
        out << r.id;
    return out;
}

// The list order differs from the date order on purpose, which lets a test tell the stored list
// from the sorted view. Each record also serves a search case: R2's notes hold the only blank in a
// searched field, R3 has an upper-case username, R4 is empty apart from its id and stamp, and R5
// has a letter whose upper-case form is special. Changing a field here can change the expected ids
// in search_data().
QList<VaultRecord> sampleRecords()
{
    return {
        rec("R1", "GitHub", "2024-01-01T00:00:00Z", "octo", "s3cret-zebra", "https://github.com", "", "开发"),
        rec("R2", "邮箱", "2024-03-01T00:00:00Z", "me@example.org", "pw2", "", "two words", "mail"),
        rec("R3", "Bank", "2024-02-01T00:00:00Z", "ALICE", "pin", "", "", "Finance"),
        rec("R4", "", "2024-02-01T00:00:00Z", "", "", "", "", ""),
        rec("R5", "Straße", "2023-12-31T23:59:59Z", "", "", "", "", ""),
    };
}
} // namespace

class TestViewModelRecords : public QObject {
    Q_OBJECT

    std::unique_ptr<GistServer> server;
    // Owns the view model under test and the fake dialogs, whose paths a test sets before it calls
    // an import, an export or the QR reader.
    VmHarness h;
    // Sealed once for the whole class and seeded before each test. Import tests compare the
    // provider's text with this exact string to show that nothing was written.
    QString sampleText;

    // A started, unlocked view model over the sample records.
    VaultViewModel& unlocked(int clipboardClearMs = 30000)
    {
        // The reference points into the harness and is good only until h.vm is reset or replaced.
        auto& vm = h.start(clipboardClearMs);
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        return vm;
    }

    // Reads the server directly and opens the text with kPw, so it shows what was really uploaded
    // and not what the view model believes. No stored envelope and an empty vault both give an
    // empty list. Wait for syncing() to end before calling it, since writes run in the background.
    QList<VaultRecord> providerRecords()
    {
        const auto text = storedEnvelope(*server);
        return text ? openText(*text, kPw) : QList<VaultRecord> {};
    }

    // Returns the full path, or an empty string when the file cannot be opened or takes fewer
    // bytes than given; callers that care check for the empty string. An existing file of that
    // name is truncated first.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return path;
    }

    // One folder serves the whole class, so files left by one test are still there for the next.
    // Tests that need a file to be absent use a name of their own or remove it first.
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        sampleText = sealText(sampleRecords(), kPw);
    }

    void init()
    {
        // The old connections go before the server they talk to. After that the order is server,
        // config, seeded vault, harness, so that everything is in place by the time a test calls
        // start().
        releaseConnections();
        server.reset();
        server = std::make_unique<GistServer>(GistServer::Mode::GitHub);
        server->setToken(kToken);
        QVERIFY(server->start());
        ConfigStore::save(providerConfig(*server));
        seedEnvelope(*server, sampleText);
        h = VmHarness {};
    }

    void cleanup()
    {
        // Only the view model goes here. The server stays up until the next init() or
        // cleanupTestCase(), so it is still there while the view model is being destroyed.
        h.vm.reset();
    }

    void cleanupTestCase()
    {
        releaseConnections();
        server.reset();
    }

    // ---- search and order ----

    void search_data()
    {
        // The column names and types must match the QFETCH lines in search(), which look them up
        // by name at run time.
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("expected");
        // Newest first; R3 and R4 share a stamp and keep their list order.
        QTest::newRow("empty shows all") << "" << QStringList {"R2", "R3", "R4", "R1", "R5"};
        // A single blank is a real search term and not an empty search: it finds the blank in R2's
        // notes "two words".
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
        // With trimming this would find R3's title "Bank"; since the leading blank counts, no
        // field contains the term.
        QTest::newRow("not trimmed") << " bank" << QStringList {};
        // Lower-casing "STRASSE" gives "strasse", while the stored title stays "straße" because ß
        // does not expand to ss. The next row passes because "STRAßE" lower-cases to exactly that
        // title.
        QTest::newRow("non-ASCII lower-case mapping") << "STRASSE" << QStringList {};
        QTest::newRow("non-ASCII letter case") << "STRAßE" << QStringList {"R5"};
        // Matches through different fields: R2 by "mail" and its address, R3 by "Bank", R5 by
        // "Straße". R1 has the letter only in its secret, so its absence also shows that secrets
        // are left out.
        QTest::newRow("one letter") << "a" << QStringList {"R2", "R3", "R5"};
    }

    void search()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, expected);
        auto& vm = unlocked();
        QVERIFY(!vm.locked());
        // Created after the unlock, so that signals from loading the records are not counted.
        QSignalSpy changed(&vm, &VaultViewModel::filteredRecordsChanged);
        vm.setSearch(search);
        // The search is already empty after an unlock, so setting it to empty again is no change
        // and must not signal.
        QCOMPARE(changed.count(), search.isEmpty() ? 0 : 1);
        QCOMPARE(ids(vm.filteredRecordList()), expected);
        QStringList fromQml;
        for (const QVariant& v : vm.filteredRecords())
            fromQml << v.toMap().value("id").toString();
        // The list for C++ and the one for the screens must agree in content and in order.
        QCOMPARE(fromQml, expected);
        // Filtering and sorting work on a view. The underlying list keeps its stored order, which
        // is also the order that gets written to the provider.
        QCOMPARE(ids(vm.recordList()), (QStringList {"R1", "R2", "R3", "R4", "R5"}));
    }

    // ---- changes ----

    void saveReplacesInPlaceOrAppends()
    {
        auto& vm = unlocked();
        vm.setShowingEditor(true);
        VaultRecord changed = sampleRecords().at(2);
        changed.title = QStringLiteral("Bank 2");
        // The record is found by its id, R3, so the change stays at index 2 and the size stays 5.
        vm.saveRecord(changed);
        QVERIFY(!vm.showingEditor());
        QCOMPARE(vm.recordList().size(), 5);
        QCOMPARE(vm.recordList().at(2), changed);

        const VaultRecord added = rec("R9", "", "2020-01-01T00:00:00Z");
        vm.saveRecord(added); // empty title is stored as it is
        QCOMPARE(vm.recordList().size(), 6);
        QCOMPARE(vm.recordList().last(), added);
        // The screens' view follows the change: the new title is found, the old one gone.
        vm.setSearch(QStringLiteral("BANK 2"));
        QCOMPARE(ids(vm.filteredRecordList()), QStringList {"R3"});
        QCOMPARE(vm.filteredRecords().value(0).toMap().value("title").toString(), QStringLiteral("Bank 2"));
        vm.setSearch(QStringLiteral("bank"));
        QCOMPARE(vm.filteredRecords().size(), 1);
        QCOMPARE(vm.records().value(5).toMap().value("id").toString(), QStringLiteral("R9"));

        // saveRecord() returns before the upload is done. The provider can be compared only once
        // syncing() has gone false.
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QCOMPARE(vm.status(), QStringLiteral("已同步"));
        QCOMPARE(providerRecords(), vm.recordList());
        // The texts must be identical, not just open to the same records: the envelope the view
        // model holds is the very one it uploaded.
        QCOMPARE(vm.envelope(), *storedEnvelope(*server));
    }

    void saveFromQmlMap()
    {
        auto& vm = unlocked();
        // Starts from the full map the screens get and changes one member. The id inside the map
        // decides which record is replaced.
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
        // The fragments are raw JSON members without the outer braces. Spacing and the number 1.50
        // are deliberately irregular: parsing and writing them again could turn 1.50 into 1.5, and
        // the exact string comparisons below would catch that.
        QList<VaultRecord> seeded = sampleRecords();
        seeded[0].unknown = R"("note2":"keep me")";
        seeded[1].unknown = R"("ext":{"a":[1,2],"b":{"c":null}})";
        seeded[2].unknown = R"("tags":["x", 1.50 ,{"y":true}],"z":"last")";
        // init() has already seeded the plain samples. They are removed first so that the server
        // holds a single gist, and this must happen before unlocked() starts the view model.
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
        // The three saves have to land first, because the stored result is the base on which the
        // other machine's change is built.
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QList<VaultRecord> stored = providerRecords();
        QCOMPARE(stored.size(), 5);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(stored[i].unknown, seeded[i].unknown);
        QCOMPARE(stored[0].title, QStringLiteral("GitHub 2"));
        QCOMPARE(stored[1].username, QStringLiteral("other@example.org"));
        QCOMPARE(stored[2].notes, QStringLiteral("edited"));

        // Another machine changes only R2's unknown member; we change R1 meanwhile.
        QList<VaultRecord> theirs = stored;
        theirs[1].unknown = R"("ext":{"a":[3]})";
        const auto gists = server->gists();
        QCOMPARE(gists.size(), 1);
        // Edits the gist behind the view model's back. Its next save therefore starts from an
        // older version than the provider holds and has to merge instead of overwriting.
        server->editFile(gists.first().id, VaultStorage::fileName(QStringLiteral("default")), sealText(theirs, kPw));
        vm.editRecord(QStringLiteral("R1"));
        vm.setEditingField("url", "https://github.com/ours");
        vm.saveEditing();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        // Their change to the unknown member counts as a change of the record.
        QCOMPARE(vm.status(), QStringLiteral("已合并其他设备的更改：修改 1"));
        stored = providerRecords();
        QCOMPARE(stored.size(), 5);
        QCOMPARE(stored[0].url, QStringLiteral("https://github.com/ours"));
        QCOMPARE(stored[0].unknown, seeded[0].unknown);
        // R2 takes the other machine's member while R1 keeps our new url, so each side's change
        // survives. R3, which nobody touched, keeps its original text.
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
        // Three different reasons to refuse: characters outside base32, a counter-based hotp
        // address, and a period of 45 seconds.
        for (const QString& bad : {QStringLiteral("not base32!"), QStringLiteral("otpauth://hotp/x?secret=GEZDGNBV"),
                                   QStringLiteral("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=45")}) {
            vm.setEditingField("otp", bad);
            // Setting the field does not check it; the message appears only when a save is tried.
            // A refused save also leaves the editor open with the input still in it.
            QVERIFY(vm.otpError().isEmpty());
            vm.saveEditing();
            QVERIFY2(vm.otpError().startsWith(QStringLiteral("两步验证")), qPrintable(vm.otpError()));
            QVERIFY(vm.showingEditor());
        }
        QCOMPARE(vm.recordList().at(0), sampleRecords().at(0)); // nothing saved
        vm.setEditingField("otp", QStringLiteral("gezd gnbv gy3t qojq gezd gnbv gy3t qojq"));
        QVERIFY(vm.otpError().isEmpty()); // typing again takes the message away
        vm.saveEditing();
        QVERIFY(!vm.showingEditor());
        const VaultRecord saved = vm.recordList().at(0);
        // The bare key was typed in lower case with blanks. It is stored as a full address, with
        // the key upper-cased and joined and the record's title as the label.
        QCOMPARE(saved.otp, QStringLiteral("otpauth://totp/GitHub?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
        // With the default step of 30 seconds, second 59 is the last one of the step from 30 to
        // 59, so one second remains. A fixed time makes the expected code a constant.
        QCOMPARE(vm.otpCode(QStringLiteral("R1"), 59), QStringLiteral("287082"));
        QCOMPARE(vm.otpSecondsLeft(QStringLiteral("R1"), 59), 1);
        // A record without a key gives an empty code, unlike an unreadable key, which gives a
        // visible "无效".
        QCOMPARE(vm.otpCode(QStringLiteral("R2"), 59), QString());
        // The list model must not hand the key to the screens: its code role gives no address
        // containing "secret", and a separate role tells whether a code exists.
        QVERIFY(!vm.recordModel()->index(0).data(RecordListModel::OtpRole).toString().contains(u"secret"));
        QVERIFY(vm.recordModel()->index(0).data(RecordListModel::HasOtpRole).toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QCOMPARE(providerRecords().at(0).otp, saved.otp);

        // QR codes made by qrencode: an otpauth URI is taken; other texts and images are not.
        const QString qrencode = QStandardPaths::findExecutable(QStringLiteral("qrencode"));
        // A missing tool fails the test instead of skipping it, so that the QR cases cannot
        // silently go unrun.
        QVERIFY2(!qrencode.isEmpty(), "qrencode is not installed (scripts/install-deps.sh)");
        // Gives the image's path, or an empty string if the tool does not start, takes longer than
        // 10 seconds or exits with an error. The loop below checks for the empty string before
        // using a path.
        auto qr = [&](const QString& name, const QString& text) {
            const QString path = dir.filePath(name);
            QProcess p;
            p.start(qrencode, {QStringLiteral("-o"), path, text});
            return p.waitForFinished(10000) && p.exitCode() == 0 ? path : QString();
        };
        const QString uri = QStringLiteral("otpauth://totp/ACME:bob?secret=GEZDGNBVGY3TQOJQ&algorithm=SHA256&digits=8&period=60");
        const QString blank = dir.filePath(QStringLiteral("blank.png"));
        QImage white(64, 64, QImage::Format_RGB32);
        white.fill(Qt::white);
        QVERIFY(white.save(blank));
        const QString notImage = writeFile(QStringLiteral("not-an-image.png"), "not an image");
        vm.editRecord(QStringLiteral("R2"));
        struct Case { QString path; QString otp; QString error; };
        // The order matters, because all cases share one open editor on R2, whose code field
        // starts empty. The four refused images come first and must leave it empty; the accepted
        // one comes last, so that its address is still there for the save after the loop.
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
            // Decoding runs in the background: the flag is up as soon as readOtpQr() returns, and
            // the results may be read only after it drops.
            QVERIFY(vm.readingQr());
            QTRY_VERIFY_WITH_TIMEOUT(!vm.readingQr(), 30000);
            QCOMPARE(vm.otpError(), c.error);
            QCOMPARE(VaultViewModelProbe::editingRecord(vm)->otp, c.otp);
        }
        vm.saveEditing();
        // An address read from an image is stored as it stands, including its algorithm, digits
        // and period. The code then has 8 digits because the address asks for 8.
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
        // "1" is not in the base32 alphabet, so this key cannot be decoded. It arrives from the
        // provider and so does not pass the editor's check.
        seeded[3].otp = QStringLiteral("otpauth://totp/x?secret=broken1");
        server->clearGists();
        seedEnvelope(*server, sealText(seeded, kPw));
        // Short enough for the clearing to be seen within the wait below, and long enough to read
        // the clipboard before it happens.
        auto& vm = unlocked(1500);
        QClipboard* clipboard = QGuiApplication::clipboard();
        vm.copyOtpOf(QStringLiteral("R3"));
        const QString code = clipboard->text();
        QCOMPARE(code.size(), 6);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The clock is read after the copy. If a second, and with it a code step, turned in
        // between, the copied code belongs to the second before, so both are accepted.
        QVERIFY(code == vm.otpCode(QStringLiteral("R3"), now) || code == vm.otpCode(QStringLiteral("R3"), now - 1));
        QVERIFY2(vm.status().startsWith(QStringLiteral("已复制验证码，")), qPrintable(vm.status()));
        QTRY_VERIFY_WITH_TIMEOUT(clipboard->text().isEmpty(), 5000);
        QCOMPARE(vm.status(), QStringLiteral("剪贴板已清空"));
        // A key that cannot be read shows as such and copies nothing.
        QCOMPARE(vm.otpCode(QStringLiteral("R4"), now), QStringLiteral("无效"));
        // Text of our own goes in first, so that a copy that wrongly put anything there, even an
        // empty string, would show.
        clipboard->setText(QStringLiteral("mine"));
        vm.copyOtpOf(QStringLiteral("R4"));
        vm.copyOtpOf(QStringLiteral("R1")); // no code at all
        QCOMPARE(clipboard->text(), QStringLiteral("mine"));

        QVERIFY(!vm.otpTicking());
        vm.setPanelShown(true);
        QVERIFY(vm.otpTicking());
        QVERIFY(qAbs(vm.otpTime() - QDateTime::currentSecsSinceEpoch()) <= 1);
        QSignalSpy ticks(&vm, &VaultViewModel::otpTimeChanged);
        // Waits for at least one tick; 2.5 seconds leaves room for a ticker that runs once a
        // second.
        QVERIFY(ticks.wait(2500));
        vm.setPanelShown(false);
        QVERIFY(!vm.otpTicking());
        vm.setPanelShown(true);
        // The panel is still shown here, so it is the lock alone that stops the ticking.
        vm.lock();
        QVERIFY(!vm.otpTicking());
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        // The view model remembers across the lock that the panel is shown, so the unlock starts
        // the ticker again without another setPanelShown(true).
        QVERIFY(vm.otpTicking());
        vm.setPanelShown(false);
        QVERIFY(!vm.otpTicking());
    }

    void deleteRemovesEverySharedId()
    {
        auto& vm = unlocked();
        VaultRecord twin = rec("R2", "twin", "2024-05-01T00:00:00Z");
        vm.saveRecord(twin);
        vm.saveRecord(twin); // replaces the first R2, no third copy
        // Let those writes land before the provider is reseeded below.
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QList<VaultRecord> list = vm.recordList();
        // The list now holds R1, twin, R3, R4, R5 and the twin once more: six entries, two of them
        // with the id R2. saveRecord() could not produce this, since it replaces by id.
        list.append(twin);
        // Duplicates can only come from a vault written elsewhere; put one in place.
        vm.lock();
        server->clearGists();
        seedEnvelope(*server, sealText(list, kPw));
        // The view model still holds the envelope from before the reseeding. Without this fetch
        // the unlock could open the old text with its five records.
        QCoro::waitFor(vm.loadEnvelope());
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        // Six, so loading keeps duplicates as they are and does not fold them together.
        QCOMPARE(vm.recordList().size(), 6);

        // Reveal state and an open editor are set for the record about to be deleted. The checks
        // after the deletion show that deleteRecord() touches neither of them.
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
        // Lets the guard interval after the first deletion run out, so that it cannot be the
        // reason why the next call changes nothing.
        QTest::qWait(VaultViewModel::kDeleteGuardMs);
        // deleteRecord() takes a record map as well as a plain id; here only the map's id member
        // is given.
        vm.deleteRecord(QVariant(QVariantMap {{"id", "nobody"}}));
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
        vm.toggleReveal("no-such-record");
        // Ids are not checked against the vault, so an unknown one is kept like any other, in the
        // order of toggling.
        QCOMPARE(vm.revealed(), (QStringList {"R1", "no-such-record"}));
        vm.toggleReveal("R1");
        QCOMPARE(vm.revealed(), (QStringList {"no-such-record"}));
        QVERIFY(!vm.isRevealed("R1"));
        // One signal for each of the three toggles, whether an id was added or taken out.
        QCOMPARE(spy.count(), 3);

        // Canonically equivalent spellings of an id are the same id.
        const QString composed = QStringLiteral("Caf\u00e9");
        // The first spelling has é as one code unit, the second has e followed by a combining
        // accent. A plain QString comparison calls them different, so the view model has to
        // compare them in a normalised form.
        const QString decomposed = QStringLiteral("Cafe\u0301");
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
        // New ids are UUIDs in upper case without braces. A lower-case id would fail here.
        QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$").match(id).hasMatch());
        vm.setEditingField("title", "Wiki");
        vm.setEditingField("username", "bob");
        // The attempt is silently ignored. The saved record is compared below with the id read
        // before this line.
        vm.setEditingField("id", "HIJACK"); // not an input
        vm.generateIntoEditing();
        const QString secret = vm.editingRecordMap().value("secret").toString();
        QCOMPARE(secret.size(), 20);
        vm.cancelEditing();
        QVERIFY(!vm.showingEditor());
        QCOMPARE(vm.recordList().size(), 5); // cancelled: the vault is unchanged
        // Cancelling hides the editor but keeps the draft. That is why showing the editor again
        // and saving stores the same title, secret and id without any new input.
        QCOMPARE(vm.editingRecordMap().value("title").toString(), QStringLiteral("Wiki"));

        vm.setShowingEditor(true);
        vm.saveEditing();
        QVERIFY(!vm.showingEditor());
        QCOMPARE(vm.recordList().size(), 6);
        const VaultRecord saved = vm.recordList().last();
        QCOMPARE(saved.id, id);
        QCOMPARE(saved.title, QStringLiteral("Wiki"));
        QCOMPARE(saved.secret, secret);
        // The time of saving in UTC, to the whole second, in the same form as the stamps of the
        // samples.
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(saved.updated).hasMatch());

        vm.editRecord(QStringLiteral("R3"));
        // Compared through the probe as a whole record, so that a field lost on the way into the
        // editor would show.
        QCOMPARE(VaultViewModelProbe::editingRecord(vm), std::optional<VaultRecord>(sampleRecords().at(2)));
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
    }

    // ---- writes ----

    void manyQuickChangesEndWithTheLastListInOneGist()
    {
        auto& vm = unlocked();
        // The provider lost the vault: the first write creates it, every later one must update it.
        server->clearGists();
        // Forgets the requests made by the unlock, so that the counts at the end cover only the
        // writes of this test.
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
        // There are 21 changes but at most two requests. The first write creates the gist, and
        // whatever was changed while it ran goes out together in one PATCH. A second POST would
        // mean that a later write had made another gist instead of updating the first.
        QCOMPARE(posts, 1);
        QVERIFY(patches <= 1);
    }

    void failedWriteShowsInStatusAndNextChangeWritesAll()
    {
        auto& vm = unlocked();
        const QString before = vm.envelope();
        // The next PATCH is answered with status 500. The following save succeeds, so the failure
        // applies once.
        server->injectStatus("PATCH", QString(), 500, 1);
        vm.saveRecord(rec("F1", "first", "2025-01-01T00:00:00Z"));
        // syncing() goes false after a failure too, so this waits for the end of the attempt and
        // not for success.
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QVERIFY2(vm.status().startsWith(QStringLiteral("同步失败：")), qPrintable(vm.status()));
        // Some reason must follow the prefix.
        QVERIFY(vm.status().size() > QStringLiteral("同步失败：").size());
        QVERIFY(vm.errorMessage().isEmpty());
        QVERIFY(vm.envelope() != before); // the local copy holds the change
        QCOMPARE(vm.syncState(), QStringLiteral("failed"));
        QCOMPARE(vm.recordList().size(), 6);
        // The two sides differ now: six records locally, five at the provider. The failed change
        // is not rolled back.
        QCOMPARE(providerRecords().size(), 5);

        vm.saveRecord(rec("F2", "second", "2025-01-01T00:00:00Z"));
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QCOMPARE(vm.status(), QStringLiteral("已同步"));
        // A write carries the whole list and not just the latest change, so F1 reaches the
        // provider along with F2: 5 + 2 = 7 records.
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
        // The write already under way may finish after the lock, and its outcome must not replace
        // the "已锁定" status.
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QCOMPARE(vm.status(), QStringLiteral("已锁定"));
        // Locked: no change is taken any more.
        vm.saveRecord(rec("L3", "after lock", "2025-01-01T00:00:00Z"));
        QVERIFY(!vm.syncing());
        // Both queued changes go out after the next unlock, none dropped.
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        // Checked at the provider: L1 and L2 were saved before the lock, while L3 came during it
        // and was dropped for good, not queued.
        const QStringList stored = ids(providerRecords());
        QVERIFY(stored.contains("L1"));
        QVERIFY(stored.contains("L2"));
        QVERIFY(!stored.contains("L3"));
        QCOMPARE(vm.status(), QStringLiteral("已同步"));
    }

    // ---- clipboard ----

    void copyMarksTheSecretAndClearsItLater()
    {
        auto& vm = unlocked(200);
        QClipboard* cb = QGuiApplication::clipboard();
        // A whole record map is passed and the secret is taken out of it. Other tests pass the
        // secret itself as a string.
        vm.copySecret(QVariant(vm.records().at(0)));
        // 200 ms left reads as the whole second it falls in.
        QCOMPARE(vm.status(), QStringLiteral("已复制密码，1 秒后清除"));
        QCOMPARE(vm.clipboardSecondsLeft(), 1);
        QCOMPARE(cb->text(), QStringLiteral("s3cret-zebra"));
        // Clipboard managers that know this KDE hint keep the text out of their history.
        QCOMPARE(cb->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret"));
        QTRY_VERIFY_WITH_TIMEOUT(cb->text().isEmpty(), 5000);
        // The copy message does not outlive the copy.
        QCOMPARE(vm.status(), QStringLiteral("剪贴板已清空"));
        QCOMPARE(vm.clipboardSecondsLeft(), 0);
    }

    void clipboardCountdownCountsDown()
    {
        auto& vm = unlocked(2500);
        QStringList seen;
        // Collects every status change from here on. Comparing the complete list below also rules
        // out repeated messages and any other message in between.
        connect(&vm, &VaultViewModel::statusChanged, this, [&] { seen << vm.status(); });
        vm.copySecret(QStringLiteral("tick"));
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->text().isEmpty(), 8000);
        // 2500 ms left is rounded up to 3. The number then drops to 2 and to 1 as whole seconds
        // are passed, and the last entry comes from the clearing itself.
        QCOMPARE(seen, QStringList({QStringLiteral("已复制密码，3 秒后清除"), QStringLiteral("已复制密码，2 秒后清除"),
                                    QStringLiteral("已复制密码，1 秒后清除"), QStringLiteral("剪贴板已清空")}));
    }

    void copyAccountIsPlainAndEndsTheSecretCountdown()
    {
        auto& vm = unlocked(200);
        QClipboard* cb = QGuiApplication::clipboard();
        vm.copySecret(QStringLiteral("s3cret"));
        QVERIFY(vm.clipboardSecondsLeft() > 0);
        QVariantMap record = vm.records().at(0).toMap();
        vm.copyAccount(QVariant(record));
        QCOMPARE(cb->text(), record.value("username").toString());
        // An account name is no secret, so it goes on the clipboard without the hint.
        QVERIFY(!cb->mimeData()->hasFormat("x-kde-passwordManagerHint"));
        QCOMPARE(vm.status(), QStringLiteral("已复制账号"));
        QCOMPARE(vm.clipboardSecondsLeft(), 0);
        // No timer clears the account later.
        QTest::qWait(400);
        QCOMPARE(cb->text(), record.value("username").toString());
        QCOMPARE(vm.status(), QStringLiteral("已复制账号"));
    }

    void lockClearsOurSecretFromTheClipboardAtOnce()
    {
        // One minute is far longer than the test, so an empty clipboard after lock() can only be
        // the lock's doing and not the timer's.
        auto& vm = unlocked(60000);
        QClipboard* cb = QGuiApplication::clipboard();
        vm.copySecret(QStringLiteral("must not outlive the lock"));
        vm.lock();
        QVERIFY(cb->text().isEmpty());
        QCOMPARE(vm.clipboardSecondsLeft(), 0);
        QCOMPARE(vm.status(), QStringLiteral("已锁定"));
        // Text the user copied afterwards is theirs and survives the next lock.
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        vm.copySecret(QStringLiteral("ours"));
        // Replaces our secret from outside the view model. The lock has to notice that the
        // clipboard no longer holds our text and leave it alone.
        cb->setText(QStringLiteral("theirs"));
        vm.lock();
        QCOMPARE(cb->text(), QStringLiteral("theirs"));
    }

    void clipboardTakenOverIsLeftAlone()
    {
        auto& vm = unlocked(200);
        QClipboard* cb = QGuiApplication::clipboard();
        QSignalSpy statusSpy(&vm, &VaultViewModel::statusChanged);
        vm.copySecret(QStringLiteral("s3cret"));
        cb->setText(QStringLiteral("the user's own text"));
        // Goes past the 200 ms limit, so the moment at which the secret would have been cleared
        // has come and gone.
        QTest::qWait(400);
        QCOMPARE(cb->text(), QStringLiteral("the user's own text"));
        // Nothing was cleared by us, so nothing says so; nor does the countdown go on.
        QCOMPARE(vm.clipboardSecondsLeft(), 0);
        QVERIFY2(vm.status() != QStringLiteral("剪贴板已清空"), qPrintable(vm.status()));
        QVERIFY2(!vm.status().startsWith(QStringLiteral("已复制密码")), qPrintable(vm.status()));
    }

    void deleteLeavesTheCopyCountdown()
    {
        auto& vm = unlocked(3000);
        // Any write left from the unlock ends first, so that the only sync during the countdown is
        // the one for the deletion.
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        vm.copySecret(QStringLiteral("s3cret"));
        QCOMPARE(vm.status(), QStringLiteral("已复制密码，3 秒后清除"));
        // The delete's write runs and ends while our secret is on the clipboard.
        vm.deleteRecord(QStringLiteral("R2"));
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        // syncState() reports the finished write while status() still shows the countdown: the two
        // are separate, and the copy message has precedence on the status line.
        QCOMPARE(vm.syncState(), QStringLiteral("synced"));
        QVERIFY2(vm.status().startsWith(QStringLiteral("已复制密码，")), qPrintable(vm.status()));
        QTRY_COMPARE_WITH_TIMEOUT(vm.status(), QStringLiteral("剪贴板已清空"), 8000);
        QVERIFY(QGuiApplication::clipboard()->text().isEmpty());
        // Afterwards the sync has the line again.
        vm.saveRecord(rec("R9", "new", "2025-01-01T00:00:00Z"));
        QTRY_COMPARE_WITH_TIMEOUT(vm.status(), QStringLiteral("已同步"), 30000);
    }

    void copyEmptySecretStillReports()
    {
        auto& vm = unlocked();
        vm.setErrorMessage(QString());
        vm.copySecret(QStringLiteral(""));
        QVERIFY2(vm.status().startsWith(QStringLiteral("已复制密码，")), qPrintable(vm.status()));
    }

    void destructionClearsOurSecret()
    {
        auto& vm = unlocked();
        QClipboard* cb = QGuiApplication::clipboard();
        vm.copySecret(QStringLiteral("leaves with the program"));
        QCOMPARE(cb->text(), QStringLiteral("leaves with the program"));
        // With the default limit of 30 seconds the timer cannot have fired yet, so the destructor
        // does the clearing. The vm reference is dead after this line; only the clipboard may be
        // used.
        h.vm.reset();
        QVERIFY(cb->text().isEmpty());
    }

    // ---- backups ----

    void exportWithoutEnvelopeOpensNoDialog()
    {
        // The gist is removed before start(), so the view model finds no vault and there is
        // nothing to export.
        server->clearGists();
        auto& vm = h.start();
        QVERIFY(!vm.hasEnvelope());
        // A usable path is set all the same. If the dialog did open, both the call count and the
        // file would show it.
        h.dialogs->savePath = dir.filePath("never.json");
        vm.exportBackup();
        QCOMPARE(h.dialogs->saveCalls, 0);
        QVERIFY(!QFile::exists(dir.filePath("never.json")));
    }

    void exportWritesTheRecordsOnScreen()
    {
        auto& vm = unlocked();
        const QString path = dir.filePath("out.enc.json");
        // The target already exists with other content, and the export must replace all of it.
        // Leftover bytes would keep the text from opening.
        QVERIFY(!writeFile("out.enc.json", "old content").isEmpty());
        h.dialogs->savePath = path;
        const QString status = vm.status();
        vm.exportBackup();
        QCOMPARE(h.dialogs->saveCalls, 1);
        QCOMPARE(h.dialogs->lastSuggestedName, QStringLiteral("kestrune-default.enc.json"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The file opens with the vault's own password, so an export is sealed just as the vault
        // is and is not plain text.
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
        const mode_t umaskBefore = ::umask(022); // the usual one: a plain write gives 0644
        // The umask belongs to the whole process. The guard puts it back even when a failing check
        // returns early, so later tests do not inherit it.
        auto restore = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
        const QString path = dir.filePath("private.enc.json");
        // The folder is shared by all rows and tests, so the file may be left from another row.
        // Without this the "new file" row could test a replacement instead.
        QFile::remove(path);
        if (overOld) {
            QVERIFY(!writeFile("private.enc.json", "old backup").isEmpty());
            // Sets the mode explicitly. It is wider than 0600, so an export that kept the old
            // file's mode would fail the check.
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        }
        h.dialogs->savePath = path;
        vm.exportBackup();
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
        // The mask removes the file type bits and keeps all the permission bits, including setuid,
        // setgid and sticky.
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
        // An empty optional stands for a cancelled dialog. The other path lies in a folder that
        // does not exist, so the dialog succeeds and the write fails.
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
        // Opening the settings empties the error message but leaves the notice, which belongs to
        // the main screen.
        vm.setShowingSettings(true);
        QCOMPARE(vm.errorMessage(), QString());
        QCOMPARE(vm.notice(), notice);
        // Nor does the unlock screen after a lock.
        vm.cancelSettings();
        // The error message was emptied above, so a second export is needed to set it again before
        // the lock is tested.
        vm.exportBackup();
        QCOMPARE(vm.errorMessage().isEmpty(), cancel);
        vm.lock();
        QCOMPARE(vm.errorMessage(), QString());
    }

    void importRefusesWhatIsNoEnvelope_data()
    {
        // The contents in angle brackets are markers and are not written to a file;
        // importRefusesWhatIsNoEnvelope() turns them into dialog answers.
        QTest::addColumn<QByteArray>("content"); // "<cancel>" / "<missing>" for the dialog cases
        QTest::newRow("dialog cancelled") << QByteArray("<cancel>");
        QTest::newRow("file unreadable") << QByteArray("<missing>");
        // The byte 0xff cannot occur in UTF-8.
        QTest::newRow("not UTF-8") << QByteArray("{\"v\":1,\xff}");
        QTest::newRow("not JSON") << QByteArray("hello");
        QTest::newRow("missing members") << QByteArray("{\"v\":1,\"cipher\":\"AES-256-GCM\"}");
        // Starts from a valid envelope and changes one member, so that this member is the only
        // reason to refuse it. The replacement relies on sealText() writing "v":1 without a blank;
        // otherwise the row would hold a valid envelope. The cipher row below works the same way.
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
        // Starts the count afresh, so that any write counted below was made by the import.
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
        // A refused file must not replace the envelope in memory either, and the vault stays open.
        QCOMPARE(vm.envelope(), envelope);
    }

    void importUploadsTheFileUnchangedAndLocks()
    {
        auto& vm = unlocked();
        // Another password, other whitespace, an extra member: all accepted as they are.
        QByteArray backup = sealText({rec("B1", "from backup", "2025-01-01T00:00:00Z")}, "other").toUtf8();
        // The result is still a valid envelope but no longer the text sealText() gives. Parsing
        // and writing it again would lose the layout, which the exact comparisons below would
        // notice.
        backup.replace("{", "{\n  \"extra\": true,\n  ");
        backup.append("\n");
        h.dialogs->openPath = writeFile("backup.enc.json", backup);
        vm.setShowingEditor(false);

        vm.importBackup();
        // Nothing is replaced before the user says yes.
        QTRY_VERIFY_WITH_TIMEOUT(vm.importPending(), 30000);
        // While the question is open the provider still has the original text, byte for byte.
        QCOMPARE(storedEnvelope(*server), std::optional<QString>(sampleText));
        vm.confirmImport();
        QTRY_COMPARE_WITH_TIMEOUT(vm.errorMessage(), QStringLiteral("导入成功，请用该备份的主密码解锁"), 30000);
        // The provider gets the file's own text, with the extra member, the line breaks and the
        // trailing newline. The gist count shows that the existing gist was updated and no second
        // one made.
        QCOMPARE(storedEnvelope(*server), std::optional<QString>(QString::fromUtf8(backup)));
        QCOMPARE(server->gists().size(), 1);
        QVERIFY(vm.locked());
        // After the import the session is locked: records and typed passwords are gone, because
        // the old password does not fit the new envelope.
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
        QCoro::waitFor(vm.unlockTask());
        // The old password must fail here, which also shows that the view model is working with
        // the imported envelope and not the previous one.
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
        // Makes the upload after the confirmation fail. The file itself is valid, so the import
        // gets past its checks and stops only at the provider.
        server->injectStatus("PATCH", QString(), 500, 1);
        QCoro::waitFor(vm.importBackupTask());
        QCoro::waitFor(vm.confirmImportTask());
        QVERIFY(vm.notice().startsWith(QStringLiteral("导入失败：")));
        QVERIFY(!vm.errorMessage().isEmpty());
        QVERIFY(vm.errorMessage() != QStringLiteral("导入成功，请用该备份的主密码解锁"));
        QVERIFY(!vm.locked());
        QCOMPARE(vm.recordList().size(), 5);
        // The upload comes before any change to the open vault, so a failure leaves the five
        // records open and the provider's text as it was.
        QCOMPARE(storedEnvelope(*server), std::optional<QString>(sampleText));
    }

    // Another program's export: a preview first, then one change (one write), taken back
    // as a whole with one "撤销".
    void importFromOtherProgramIsOneChangeUndoneAsOne()
    {
        auto& vm = unlocked();
        // Any write from the unlock must end before the request log is cleared, or the exact
        // counts below could include it.
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        // Covers the awkward parts of CSV: a byte order mark before the header, CRLF line ends, a
        // line break inside quotes, and a row with too few fields. The GitHub row has the same url
        // and username as R1, so it counts as a match and not as a new record.
        const QByteArray csv = "\xEF\xBB\xBFname,url,username,password,note\r\n"
                               "GitHub,https://github.com,octo,changed,\r\n"
                               "New one,https://new.example,u,p1,\r\n"
                               "New two,,u2,p2,\"a\r\nb\"\r\n"
                               "bad row\r\n";
        h.dialogs->openPath = writeFile("export.csv", csv);
        server->clearRequests();
        QCoro::waitFor(vm.importFromOtherTask());
        QVERIFY(vm.importPreviewPending());
        QCOMPARE(vm.importPreviewAdded(), 2);
        QCOMPARE(vm.importPreviewMatches(), 1);
        // Lines are counted as they stand in the file: header 1, GitHub 2, "New one" 3, "New two"
        // 4 and 5 because of its quoted line break, bad row 6. Counting rows would give 5.
        QVERIFY2(vm.importPreviewText().contains(QStringLiteral("第 6 行")), qPrintable(vm.importPreviewText()));
        QCOMPARE(writeRequests(*server), 0);
        QCOMPARE(vm.recordList().size(), 5);

        // With this set, the matching row updates R1's secret as well. The two new rows make 5 + 2
        // = 7 records, and with the update the import counts as 3.
        vm.setImportUpdateMatches(true);
        vm.confirmOtherImport();
        QVERIFY(!vm.importPreviewPending());
        QCOMPARE(vm.recordList().size(), 7);
        // Searches the list as it is at each call, so the same helper serves before and after the
        // undo. An unknown id gives an empty string.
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
        // Two additions and an update went out in a single write, because the import is applied to
        // the list as one change.
        QCOMPARE(writeRequests(*server), 1);
        QCOMPARE(providerRecords().size(), 7);

        // The undo step is shared with deletions; here it takes back the whole import, the
        // additions and the changed secret alike.
        vm.undoDelete();
        QVERIFY(!vm.canUndo());
        QCOMPARE(ids(vm.recordList()), ids(sampleRecords()));
        QCOMPARE(secretOf(QStringLiteral("R1")), QStringLiteral("s3cret-zebra"));
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        // The undo is a change of its own and is uploaded as the second write.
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

        h.dialogs->openPath = writeFile("fine.csv", "name,url,username,password\nA,u,a,p\n");
        QCoro::waitFor(vm.importFromOtherTask());
        QVERIFY(vm.importPreviewPending());
        // The preview holds secrets read from the file, so a lock has to drop it along with the
        // vault's records.
        vm.lock();
        QVERIFY(!vm.importPreviewPending());
        // Covers both halves of the test: neither the refused file nor the forgotten preview led
        // to a write.
        QCOMPARE(writeRequests(*server), 0);
    }
};

// As the class is declared in this .cpp file, its moc output is included after the class, below
// the macro.
KR_VIEWMODEL_TEST_MAIN(TestViewModelRecords)
#include "test_viewmodel_records.moc"
