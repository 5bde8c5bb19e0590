// The main screen inside a real panel, bound to a real view model that talks to a
// loopback gist provider and the private keyring: what a row shows, the one-time codes,
// the effect of every button, import and export, and a large vault whose list and cipher
// view build only what is in sight.

#include "ScreensFixture.h"

#include <QFile>
#include <QFileInfo>

using namespace ui;

// Drives a real panel by mouse and keyboard and checks the result in four places: the items on
// screen, the view model, the clipboard and the envelope stored at the provider. A test seeds that
// envelope before it starts the harness, because the unlock that follows reads it with the same
// password. Items are looked up by name and some pointers are kept across later steps, so those
// steps have to update the items in place. Actions that finish at once are checked directly; those
// that go through the network, a worker or a timer are awaited with waitFor.
class MainScreenTest : public ScreensFixture {
    Q_OBJECT

private slots:
    void recordRowsShowWhatTheRecordHolds();
    void oneTimeCodeInTheListAndEditor();
    void mainScreenButtons();
    void importFromAnotherProgramThroughThePanel();
    void largeVaultBuildsOnlyTheShownRowsAndLines();
    void cipherLinesStartAt_data();
    void cipherLinesStartAt();
};

// Sets a record with all fields empty beside a filled one, so that the optional parts of a row are
// tested both missing and present. The same two records then serve the search, and a third is
// saved later to test how ids are matched.
void MainScreenTest::recordRowsShowWhatTheRecordHolds()
{
    const VaultRecord bare = makeRecord("", "", "", "", "");
    const VaultRecord full = makeRecord("邮箱", "工作", "li", "pw-1", "https://mail.example.com");
    seedEnvelope(m_server, sealText({bare, full}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockThroughScreen(h, kPassword);

    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 2);
    // A record without a title is listed under a placeholder, and the row can be looked up by that
    // text.
    QQuickItem* bareRow = rowTitled(w, QStringLiteral("(无标题)"));
    QQuickItem* fullRow = rowTitled(w, QStringLiteral("邮箱"));
    QVERIFY(bareRow && fullRow);

    // What one row should show, so that both rows run through the same checks. The url is compared
    // only if urlShown is true, which is why the bare row leaves it empty.
    struct Expect {
        QQuickItem* row;
        QString subtitle;
        bool urlShown;
        QString url;
        QString secret;
    };
    // No category and no account: an empty line, not a lone blank.
    for (const Expect& e : {Expect {bareRow, QString(), false, {}, {}},
                            Expect {fullRow, QStringLiteral("工作 li"), true, full.url, full.secret}}) {
        QCOMPARE(textOf(child(e.row, QStringLiteral("recordSubtitle"))), e.subtitle);
        QCOMPARE(child(e.row, QStringLiteral("recordUrl"))->isVisible(), e.urlShown);
        if (e.urlShown) {
            QCOMPARE(textOf(child(e.row, QStringLiteral("recordUrl"))), e.url);
            QCOMPARE(colorOf(child(e.row, QStringLiteral("recordUrl"))), QColor(QStringLiteral("#0a5fd1")));
        }
        QQuickItem* secret = child(e.row, QStringLiteral("recordSecret"));
        // Always eight bullets while masked, whatever the secret's length (also empty).
        QCOMPARE(textOf(secret), QString(8, QChar(0x2022)));
        // The first click shows the secret and the second masks it again. For the bare record the
        // shown text is empty, which differs from the eight bullets, so the change can be seen
        // there too. The button keeps its label while the secret is in clear.
        QVERIFY(clickIn(w, e.row, QStringLiteral("revealButton")));
        QCOMPARE(textOf(secret), e.secret);
        QCOMPARE(textOf(child(e.row, QStringLiteral("revealButton"))), QStringLiteral("显示"));
        QVERIFY(clickIn(w, e.row, QStringLiteral("revealButton")));
        QCOMPARE(textOf(secret), QString(8, QChar(0x2022)));
        for (const char* b : {"revealButton", "copyButton", "editButton", "deleteButton"})
            QVERIFY(child(e.row, QString::fromLatin1(b)));
    }
    QCOMPARE(textOf(child(fullRow, QStringLiteral("copyButton"))), QStringLiteral("复制"));
    QCOMPARE(textOf(child(fullRow, QStringLiteral("editButton"))), QStringLiteral("编辑"));
    QCOMPARE(textOf(child(fullRow, QStringLiteral("deleteButton"))), QStringLiteral("删除"));

    // Search follows every keystroke; no match leaves an empty list.
    QVERIFY(type(w, QStringLiteral("searchField"), QStringLiteral("邮")));
    // The character occurs in one title only, so one of the two rows stays. The text must have
    // reached the view model as well as the field.
    QCOMPARE(vm.search(), QStringLiteral("邮"));
    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 1);
    QVERIFY(type(w, QStringLiteral("searchField"), QStringLiteral("zzz")));
    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 0);
    QVERIFY(retype(w, QStringLiteral("searchField"), QString()));
    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 2);

    // An id revealed under an equivalent spelling shows that row's secret in clear.
    VaultRecord accented = makeRecord(QStringLiteral("咖啡"), "", "", QStringLiteral("pw-accent"), "");
    // This id ends in a plain e followed by a combining accent, five code units in all; the id
    // revealed below has the single character é and four units. An ordinary QString comparison
    // calls them different, so the row is shown in clear only if ids are matched by canonical
    // equivalence.
    accented.id = QStringLiteral("Cafe\u0301");
    vm.saveRecord(accented);
    settle(w);
    QQuickItem* accentedRow = rowTitled(w, QStringLiteral("咖啡"));
    QVERIFY(accentedRow);
    QCOMPARE(textOf(child(accentedRow, QStringLiteral("recordSecret"))), QString(8, QChar(0x2022)));
    vm.toggleReveal(QStringLiteral("Caf\u00e9"));
    settle(w);
    QCOMPARE(textOf(child(accentedRow, QStringLiteral("recordSecret"))), accented.secret);
    // saveRecord started an upload; the test waits for it so that no request is still running when
    // the harness goes out of scope.
    QVERIFY(waitFor([&] { return !vm.syncing(); }));
}

// "导入" → "从其他密码管理器导入…": the preview on the main screen, then one change and one "撤销";
// "导出" → KeePass XML asks for the master password first.
void MainScreenTest::importFromAnotherProgramThroughThePanel()
{
    // Shares its title, account and address with the first line of the file below but has another
    // secret, so the import has one match to decide about.
    const VaultRecord a = makeRecord("Mail", "", "ann", "old", "https://mail.example");
    seedEnvelope(m_server, sealText({a}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockThroughScreen(h, kPassword);

    const QString csv = m_files.filePath(QStringLiteral("browser.csv"));
    QFile f(csv);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("name,url,username,password\nMail,https://mail.example,ann,new\nShop,https://shop.example,bo,s\nbad\n");
    // Closing flushes the buffered text, so the import finds the whole file on disk.
    f.close();
    h.dialogs->openPath = csv;
    QVERIFY(click(w, QStringLiteral("importButton")));
    QVERIFY(click(w, QStringLiteral("importOtherItem")));
    QVERIFY(waitFor([&] { return vm.importPreviewPending(); }));
    settle(w);
    const QString preview = textOf(item(w, QStringLiteral("importPreviewText")));
    QVERIFY2(preview.contains(QStringLiteral("将新增 1 条记录")) && preview.contains(QStringLiteral("第 4 行")), qPrintable(preview));
    // The choice to update matches is offered but left untouched here, so the confirm runs with
    // its default and the secret in the vault stays "old".
    QVERIFY(item(w, QStringLiteral("importUpdateMatches")));
    QVERIFY(click(w, QStringLiteral("importPreviewConfirm")));
    QVERIFY(!item(w, QStringLiteral("importPreview")));
    QCOMPARE(vm.recordList().size(), 2);
    QCOMPARE(vm.recordList().first().secret, QStringLiteral("old")); // the match was skipped
    QVERIFY(textOf(item(w, QStringLiteral("mainMessage"))).contains(QStringLiteral("明文")));
    QCOMPARE(textOf(item(w, QStringLiteral("undoText"))), QStringLiteral("已导入 1 条记录"));
    // One undo takes back the whole import and leaves the record that was there before.
    QVERIFY(click(w, QStringLiteral("undoButton")));
    QCOMPARE(vm.recordList().size(), 1);

    QVERIFY(click(w, QStringLiteral("exportButton")));
    QVERIFY(click(w, QStringLiteral("exportXmlItem")));
    QCOMPARE(textOf(item(w, QStringLiteral("plainExportWarning"))), QStringLiteral("导出的文件不加密"));
    const QString out = m_files.filePath(QStringLiteral("out.xml"));
    h.dialogs->savePath = out;
    // A refused password must end in an error notice with nothing written. The absence of the file
    // is checked before the right password is typed, as the same path is used for the successful
    // export.
    QVERIFY(type(w, QStringLiteral("plainExportPassword"), QStringLiteral("wrong")));
    QVERIFY(click(w, QStringLiteral("plainExportConfirm")));
    QVERIFY(waitFor([&] { return vm.noticeIsError(); }));
    QVERIFY(!QFile::exists(out));
    QVERIFY(type(w, QStringLiteral("plainExportPassword"), kPassword));
    QVERIFY(click(w, QStringLiteral("plainExportConfirm")));
    QVERIFY(waitFor([&] { return QFile::exists(out); }));
    // Masks out all but the read bits of group and others, which must both be off. A file with
    // mode 0600 gives an empty set; 0644 would leave both bits and fail.
    QCOMPARE(QFileInfo(out).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    QVERIFY(vm.notice().contains(QStringLiteral("不加密")));
}

// A row with a code shows the code and its seconds (never the key), ticking only while the
// panel is shown and the vault open; its button and Ctrl+T copy the code. The editor says
// beside the field why a key is refused and saves nothing.
void MainScreenTest::oneTimeCodeInTheListAndEditor()
{
    VaultRecord coded = makeRecord("GitHub", "", "lin", "pw-gh", "");
    coded.otp = QStringLiteral("otpauth://totp/GitHub?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    const VaultRecord plain = makeRecord("Wiki", "", "", "pw-wiki", "");
    seedEnvelope(m_server, sealText({coded, plain}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    QVERIFY(vm.panelShown());
    QVERIFY(!vm.otpTicking()); // locked
    unlockThroughScreen(h, kPassword);
    QVERIFY(vm.otpTicking());

    QQuickItem* codedRow = rowTitled(w, QStringLiteral("GitHub"));
    QQuickItem* plainRow = rowTitled(w, QStringLiteral("Wiki"));
    QVERIFY(codedRow && plainRow);
    // The code line exists in a row without a key too, but is hidden, so visibility is tested and
    // not presence.
    QVERIFY(!child(plainRow, QStringLiteral("otpRow"))->isVisible());
    QVERIFY(child(codedRow, QStringLiteral("otpRow"))->isVisible());
    // The code is shown in two groups, such as "123 456". The blank is for display: it is removed
    // before the comparison with otpCode, and the copied text below has 6 characters.
    const QRegularExpression shown(QStringLiteral("^\\d{3} \\d{3}$"));
    auto codeText = [&] { return textOf(child(codedRow, QStringLiteral("otpCode"))); };
    QVERIFY2(shown.match(codeText()).hasMatch(), qPrintable(codeText()));
    // The expected code is computed for vm.otpTime(), the view model's own time, and not for the
    // system clock. A code that changes between two ticks therefore can't make the row and the
    // expectation differ.
    QCOMPARE(QString(codeText()).remove(u' '), vm.otpCode(coded.id, vm.otpTime()));
    QVERIFY(textOf(child(codedRow, QStringLiteral("otpSeconds"))).endsWith(QStringLiteral(" 秒")));
    // The seconds move on while shown.
    const qint64 t0 = vm.otpTime();
    QVERIFY(waitFor([&] { return vm.otpTime() > t0; }));
    QCOMPARE(textOf(child(codedRow, QStringLiteral("otpSeconds"))),
             QStringLiteral("%1 秒").arg(vm.otpSecondsLeft(coded.id, vm.otpTime())));
    // findAll also returns hidden items, so the code item of the plain row is covered. The text
    // looked for is the beginning of the key.
    for (QQuickItem* i : findAll(w, QStringLiteral("otpCode")))
        QVERIFY(!textOf(i).contains(QStringLiteral("GEZD")));

    QVERIFY(clickIn(w, codedRow, QStringLiteral("copyOtpButton")));
    const QString copied = QApplication::clipboard()->text();
    QCOMPARE(copied.size(), 6);
    QVERIFY(vm.status().startsWith(QStringLiteral("已复制验证码")));
    // Emptied so that the six characters found after Ctrl+T can't be left over from the button.
    QApplication::clipboard()->clear();
    // Ctrl+T on the selected row.
    QVERIFY(click(w, QStringLiteral("searchField")));
    // Down in the search field moves the keyboard focus to the list, which the shortcut needs for
    // its selected row.
    QTest::keyClick(w, Qt::Key_Down);
    QQuickItem* list = item(w, QStringLiteral("recordList"));
    QVERIFY(list->hasActiveFocus());
    // currentIndex counts the rows shown, so the position is taken from the filtered list. Setting
    // it directly keeps the test independent of which row the Down key selected.
    const int codedIndex = vm.filteredRecordList().indexOf(vm.recordList().at(0));
    list->setProperty("currentIndex", codedIndex);
    QTest::keyClick(w, Qt::Key_T, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text().size(), 6);

    // Hidden or locked, no timer runs.
    h.panel->hide();
    // Hiding reaches the view model through window events, so the stop is awaited; lock() at the
    // end must stop the ticking before it returns.
    QVERIFY(waitFor([&] { return !vm.otpTicking(); }));
    QVERIFY(!vm.panelShown());
    h.panel->show();
    QVERIFY(waitFor([&] { return vm.otpTicking(); }));

    // The editor: a refused key is said beside the field and nothing is saved.
    vm.editRecord(plain.id);
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QCOMPARE(textOf(item(w, QStringLiteral("otpFieldLabel"))), QStringLiteral("两步验证"));
    // The error item must exist exactly once and be hidden. Without the count, a renamed or
    // missing item would pass as "no error shown".
    QVERIFY(findVisible(w, QStringLiteral("otpError")).isEmpty() && findAll(w, QStringLiteral("otpError")).size() == 1);
    // Seven digits is the only thing to refuse here: codes of 6 or 8 digits are accepted.
    QVERIFY(type(w, QStringLiteral("otpField"), QStringLiteral("otpauth://totp/x?secret=GEZDGNBV&digits=7")));
    QVERIFY(click(w, QStringLiteral("editorSaveButton")));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QVERIFY(item(w, QStringLiteral("otpError"))->isVisible());
    QCOMPARE(textOf(item(w, QStringLiteral("otpError"))), QStringLiteral("两步验证位数只支持 6 或 8"));
    QCOMPARE(vm.recordList().at(1), plain);
    // A bare key typed in groups is accepted. Editing the field already hides the error, before
    // the next save.
    QVERIFY(retype(w, QStringLiteral("otpField"), QStringLiteral("GEZD GNBV GY3T QOJQ")));
    QVERIFY(findVisible(w, QStringLiteral("otpError")).isEmpty() && findAll(w, QStringLiteral("otpError")).size() == 1);
    QVERIFY(click(w, QStringLiteral("editorSaveButton")));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    // The stored form is a full otpauth address: the blanks are gone from the key and the record's
    // title, Wiki, has become the label.
    QCOMPARE(vm.recordList().at(1).otp, QStringLiteral("otpauth://totp/Wiki?secret=GEZDGNBVGY3TQOJQ"));
    QVERIFY(child(rowTitled(w, QStringLiteral("Wiki")), QStringLiteral("otpRow"))->isVisible());

    vm.lock();
    QVERIFY(!vm.otpTicking());
    QVERIFY(waitFor([&] { return !vm.syncing(); }));
}

// Runs through the buttons in one session, and the order matters. The delete leaves one record,
// the export is compared with that remainder, and the import then replaces the vault with one
// under another password, which the last steps unlock with.
void MainScreenTest::mainScreenButtons()
{
    // Long notes make an envelope taller than the cipher view.
    const VaultRecord a = makeRecord("甲", "c", "u", "secret-a", "", QString(1500, QChar('n')));
    const VaultRecord b = makeRecord("乙", "c", "u", "secret-b", "");
    seedEnvelope(m_server, sealText({a, b}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockThroughScreen(h, kPassword);

    // Copy puts the secret on the clipboard.
    QVERIFY(clickIn(w, rowTitled(w, QStringLiteral("乙")), QStringLiteral("copyButton")));
    QCOMPARE(QApplication::clipboard()->text(), b.secret);
    // The screen must repeat the view model's status; the next check rules out that both are
    // merely empty.
    QCOMPARE(textOf(item(w, QStringLiteral("statusText"))), vm.status());
    QVERIFY(!vm.status().isEmpty());
    // So does the account, from its own button.
    QVERIFY(clickIn(w, rowTitled(w, QStringLiteral("甲")), QStringLiteral("copyAccountButton")));
    QCOMPARE(QApplication::clipboard()->text(), a.username);
    QCOMPARE(vm.status(), QStringLiteral("已复制账号"));

    // The cipher view shows the envelope, at most 100 high, selectable.
    QCOMPARE(textOf(item(w, QStringLiteral("cipherButton"))), QStringLiteral("查看密文"));
    QVERIFY(!item(w, QStringLiteral("cipherView")));
    QVERIFY(click(w, QStringLiteral("cipherButton")));
    QVERIFY(vm.showingCipher());
    QCOMPARE(textOf(item(w, QStringLiteral("cipherButton"))), QStringLiteral("隐藏密文"));
    QQuickItem* cipher = item(w, QStringLiteral("cipherView"));
    QVERIFY(cipher);
    QVERIFY(cipher->height() <= 100);
    // An item with no height would also meet the limit of 100, so it must be shown to have some.
    QVERIFY(cipher->height() > 0);
    QQuickItem* cipherText = item(w, QStringLiteral("cipherText"));
    QCOMPARE(textOf(cipherText), vm.envelope());
    QVERIFY(cipherText->property("selectByMouse").toBool());
    QVERIFY(cipherText->property("contentHeight").toReal() > cipherText->height()); // long text scrolls inside
    QVERIFY(click(w, QStringLiteral("cipherButton")));
    QVERIFY(!vm.showingCipher());

    // "新增" opens an empty record; "取消" leaves the vault as it was.
    const int writesBefore = m_server.requests().size();
    QVERIFY(click(w, QStringLiteral("addButton")));
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    const auto fresh = VaultViewModelProbe::editingRecord(vm);
    QVERIFY(fresh);
    // The length of a UUID written without braces: 32 hex digits and 4 hyphens. The letters must
    // be upper case.
    QCOMPARE(fresh->id.size(), 36);
    QCOMPARE(fresh->id, fresh->id.toUpper());
    for (const char* f : {"titleField", "categoryField", "usernameField", "secretField", "urlField", "notesField"})
        QCOMPARE(textOf(item(w, QString::fromLatin1(f))), QString());
    QVERIFY(click(w, QStringLiteral("editorCancelButton")));
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QCOMPARE(vm.recordList().size(), 2);
    QCOMPARE(m_server.requests().size(), writesBefore);

    // "删除" removes at once and stores the rest.
    QVERIFY(clickIn(w, rowTitled(w, QStringLiteral("甲")), QStringLiteral("deleteButton")));
    QCOMPARE(liveRows(w).size(), 1);
    QCOMPARE(textOf(child(liveRows(w).first(), QStringLiteral("recordTitle"))), QStringLiteral("乙"));
    // The end of syncing alone would also be reached by a failed upload, so the status has to
    // report success before the stored envelope is opened.
    QVERIFY(waitFor([&] { return !vm.syncing() && vm.status() == QStringLiteral("已同步"); }));
    QCOMPARE(openText(*storedEnvelope(m_server), kPassword), QList<VaultRecord>({b}));

    // Export writes the records on screen, sealed with the session password.
    const QString backup = m_files.filePath(QStringLiteral("backup.enc.json"));
    h.dialogs->savePath = backup;
    QVERIFY(click(w, QStringLiteral("exportButton")));
    QVERIFY(click(w, QStringLiteral("exportBackupItem"))); // "导出" offers the backup first
    // The earlier steps opened no save dialog and this export opens exactly one.
    QCOMPARE(h.dialogs->saveCalls, 1);
    QFile f(backup);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Compared with the list at this moment, which is the one record left after the delete.
    QCOMPARE(openText(QString::fromUtf8(f.readAll()), kPassword), vm.recordList());
    f.close();
    QVERIFY(vm.notice().contains(backup));
    // The export's result on the main screen's message line, in the normal colour.
    QQuickItem* message = item(w, QStringLiteral("mainMessage"));
    QVERIFY(message);
    QCOMPARE(textOf(message), vm.notice());
    QVERIFY(textOf(message).startsWith(QStringLiteral("已导出到 ")));
    QCOMPARE(colorOf(message), QColor(QStringLiteral("#6e6e73")));
    // A failed export: the same line in red.
    h.dialogs->savePath = m_files.filePath(QStringLiteral("no/such/folder/x.json"));
    QVERIFY(click(w, QStringLiteral("exportButton")));
    QVERIFY(click(w, QStringLiteral("exportBackupItem"))); // "导出" offers the backup first
    QVERIFY(textOf(message).startsWith(QStringLiteral("导出失败：")));
    QCOMPARE(colorOf(message), QColor(QStringLiteral("#d70015")));

    const QString other = m_files.filePath(QStringLiteral("other.enc.json"));
    // Sealed with a password other than the session's, so that after the import the old password
    // no longer fits and the vault has to be locked.
    const QString otherText = sealText({a}, QStringLiteral("other pass"));
    QFile o(other);
    QVERIFY(o.open(QIODevice::WriteOnly));
    o.write(otherText.toUtf8());
    o.close();
    h.dialogs->openPath = other;
    QVERIFY(click(w, QStringLiteral("importButton")));
    QVERIFY(click(w, QStringLiteral("importBackupItem"))); // "导入" offers the backup first
    // The question first: "取消" keeps the vault, "导入" replaces it.
    QVERIFY(waitFor([&] { return vm.importPending(); }));
    settle(w);
    QVERIFY(click(w, QStringLiteral("importCancelButton")));
    QVERIFY(!vm.importPending());
    QVERIFY(!vm.locked());
    QVERIFY(click(w, QStringLiteral("importButton")));
    QVERIFY(click(w, QStringLiteral("importBackupItem"))); // "导入" offers the backup first
    QVERIFY(waitFor([&] { return vm.importPending(); }));
    settle(w);
    QVERIFY(click(w, QStringLiteral("importConfirmButton")));
    // The success text arrives through errorMessage, because the import locks the vault and the
    // unlock screen shows that property.
    QVERIFY(waitFor([&] { return vm.errorMessage() == QStringLiteral("导入成功，请用该备份的主密码解锁"); }));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QCOMPARE(textOf(item(w, QStringLiteral("unlockError"))), vm.errorMessage());
    // The provider holds the backup's text exactly as it was in the file; it was not opened and
    // sealed again.
    QCOMPARE(*storedEnvelope(m_server), otherText);
    unlockThroughScreen(h, QStringLiteral("other pass"));

    // "设置" and "锁定".
    QVERIFY(click(w, QStringLiteral("settingsButton")));
    QCOMPARE(h.screen(), QStringLiteral("settingsView"));
    QVERIFY(!vm.locked());
    QVERIFY(click(w, QStringLiteral("settingsCancelButton")));
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QVERIFY(click(w, QStringLiteral("lockButton")));
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QCOMPARE(vm.status(), QStringLiteral("已锁定"));
}

namespace {

// Builds n records with distinct titles, accounts and secrets. Odd numbers get an address and even
// ones none, so rows with and without the address line alternate in the list.
QList<VaultRecord> manyRecords(int n)
{
    QList<VaultRecord> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i)
        out << makeRecord(QStringLiteral("记录 %1").arg(i), QStringLiteral("分类"), QStringLiteral("user%1").arg(i),
                          QStringLiteral("secret-%1").arg(i), i % 2 ? QStringLiteral("https://example.com/%1").arg(i) : QString());
    return out;
}

// Calls a QML function by name and returns its result. Arguments and result travel as QVariant,
// the type an untyped QML function exposes. It handles up to two arguments; with more, or if the
// call fails, the result is an invalid QVariant, which toInt reads as 0 and toList as an empty
// list.
QVariant call(QObject* o, const char* method, const QVariantList& args = {})
{
    QVariant out;
    bool ok = false;
    switch (args.size()) {
    case 0:
        ok = QMetaObject::invokeMethod(o, method, Q_RETURN_ARG(QVariant, out));
        break;
    case 1:
        ok = QMetaObject::invokeMethod(o, method, Q_RETURN_ARG(QVariant, out), Q_ARG(QVariant, args[0]));
        break;
    case 2:
        ok = QMetaObject::invokeMethod(o, method, Q_RETURN_ARG(QVariant, out), Q_ARG(QVariant, args[0]),
                                       Q_ARG(QVariant, args[1]));
        break;
    }
    return ok ? out : QVariant();
}

// Turns a list handed over by QML into integers that QCOMPARE can match against a QList. An
// invalid value gives an empty list, so a failed call can't equal an expected list, as those begin
// with 0.
QList<int> intsOf(const QVariant& v)
{
    QList<int> out;
    for (const QVariant& e : v.toList())
        out << e.toInt();
    return out;
}

} // namespace

void MainScreenTest::largeVaultBuildsOnlyTheShownRowsAndLines()
{
    constexpr int kRecords = 3000;
    seedEnvelope(m_server, sealText(manyRecords(kRecords), kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockThroughScreen(h, kPassword);

    // Rows exist for the part of the list in sight (and a short stretch around it), at the
    // top, at the end and after a search.
    QQuickItem* list = item(w, QStringLiteral("recordList"));
    QVERIFY(list);
    // The view knows about all 3000 records; the checks that follow are about how many of them
    // have a row built.
    QCOMPARE(list->property("count").toInt(), kRecords);
    // The whole rows that fit, plus one for a row cut off at the edge. A list 400 high with rows
    // of 60 gives 6 + 1 = 7, so up to 21 rows may be built.
    const int rowsInSight = int(list->height() / findVisible(w, QStringLiteral("recordRow")).first()->height()) + 1;
    auto rowsBuilt = [&] { return int(findAll(w, QStringLiteral("recordRow")).size()); };
    QVERIFY2(rowsBuilt() <= 3 * rowsInSight, qPrintable(QString::number(rowsBuilt())));
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    settle(w);
    QVERIFY2(rowsBuilt() <= 3 * rowsInSight, qPrintable(QString::number(rowsBuilt())));
    QVERIFY(type(w, QStringLiteral("searchField"), QStringLiteral("user2")));
    // If the search matches accounts by substring, "user2" finds 2, 20 to 29, 200 to 299 and 2000
    // to 2999, which is 1111 records. The filtered list is thus still far longer than the view,
    // and the limit on built rows still means something.
    QVERIFY(list->property("count").toInt() > rowsInSight);
    QVERIFY2(rowsBuilt() <= 3 * rowsInSight, qPrintable(QString::number(rowsBuilt())));
    QVERIFY(retype(w, QStringLiteral("searchField"), QString()));
    QCOMPARE(list->property("count").toInt(), kRecords);

    // The cipher view: the whole envelope is its text, only a few of its lines are built,
    // and the lines put together give the text back, each one fitting the view's width.
    QVERIFY(click(w, QStringLiteral("cipherButton")));
    QQuickItem* cipher = item(w, QStringLiteral("cipherText"));
    QVERIFY(cipher);
    const QString envelope = vm.envelope();
    // Makes sure the text is long enough for the limit on built lines to be a real test.
    QVERIFY(envelope.size() > 100000);
    QCOMPARE(textOf(cipher), envelope);
    const QList<int> starts = intsOf(cipher->property("starts"));
    const int columns = cipher->property("columns").toInt();
    QVERIFY(columns > 20);
    // Rounds the division up, which is the right count for text without line breaks: 100001
    // characters at 50 columns make 2001 lines, the last with a single character.
    QCOMPARE(starts.size(), (envelope.size() + columns - 1) / columns);
    QString joined;
    // A line runs from its start up to lineEnd, which is exclusive, so the difference is its
    // length. A gap or an overlap between lines would make the joined text differ from the
    // envelope.
    for (int i = 0; i < starts.size(); ++i)
        joined += envelope.mid(starts[i], call(cipher, "lineEnd", {i}).toInt() - starts[i]);
    QCOMPARE(joined, envelope);
    const auto lines = findAll(w, QStringLiteral("cipherLineText"));
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.size() <= 60, qPrintable(QString::number(lines.size())));
    for (QQuickItem* line : lines) {
        QVERIFY(textOf(line).size() <= columns);
        // implicitWidth is the width the text itself asks for, so a line too long for the view is
        // noticed even where it would be clipped.
        QVERIFY(line->x() + line->property("implicitWidth").toReal() <= cipher->width() - 12 + 1);
    }

    // Dragging from the first line into the third selects across lines; the copy key puts
    // exactly that on the clipboard; select-all then copy gives the whole envelope.
    QQuickItem* area = item(w, QStringLiteral("cipherSelectArea"));
    QVERIFY(area);
    const qreal charWidth = cipher->property("charWidth").toReal();
    const qreal lineHeight = lines.first()->height();
    const qreal left = cipher->property("leftPadding").toReal();
    const qreal top = 4 + lineHeight / 2;
    const QPoint from = area->mapToScene(QPointF(left + 3 * charWidth, top)).toPoint();
    const QPoint to = area->mapToScene(QPointF(left + 7 * charWidth, top + 2 * lineHeight)).toPoint();
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, from);
    // A stop halfway gives the area a move with the button held before the final position, as in a
    // real drag.
    QTest::mouseMove(w, (from + to) / 2);
    QTest::mouseMove(w, to);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, to);
    settle(w);
    QCOMPARE(cipher->property("selectionStart").toInt(), 3);
    // Two full lines and 7 more characters. At 50 columns the selection runs from 3 to 107 and has
    // 104 characters, which is 2 * columns + 4.
    QCOMPARE(cipher->property("selectionEnd").toInt(), 2 * columns + 7);
    QCOMPARE(cipher->property("selectedText").toString(), envelope.mid(3, 2 * columns + 4));
    // Emptied so that the comparison can only succeed through the copy key.
    QApplication::clipboard()->clear();
    QTest::keySequence(w, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), envelope.mid(3, 2 * columns + 4));
    QTest::keySequence(w, QKeySequence::SelectAll);
    QTest::keySequence(w, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), envelope);

    // Scrolled to the end, the last line ends the text and still only a few lines exist.
    QMetaObject::invokeMethod(cipher, "positionViewAtEnd");
    settle(w);
    QVERIFY(findAll(w, QStringLiteral("cipherLineText")).size() <= 60);
    // Looks for one visible line that ends the envelope. Empty lines are left out, because
    // endsWith is true for an empty string and would prove nothing.
    bool lastShown = false;
    for (QQuickItem* line : findVisible(w, QStringLiteral("cipherLineText")))
        lastShown |= !textOf(line).isEmpty() && envelope.endsWith(textOf(line));
    QVERIFY(lastShown);
    QVERIFY(click(w, QStringLiteral("cipherButton")));
    // Hiding the view must also destroy the lines it had built, not just make them invisible.
    QVERIFY(findAll(w, QStringLiteral("cipherLineText")).isEmpty());
}

// The offsets at which lines start for a text and a line width. A line ends when it is full or at
// a line break; the break itself takes no column, and the next line starts after it.
void MainScreenTest::cipherLinesStartAt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QList<int>>("starts");
    // Even an empty text has one line, starting at 0.
    QTest::newRow("empty") << QString() << 5 << QList<int> {0};
    QTest::newRow("shorter than a line") << QStringLiteral("abc") << 5 << QList<int> {0};
    // A text that fills its line exactly doesn't open an empty second one at 5.
    QTest::newRow("exactly a line") << QStringLiteral("abcde") << 5 << QList<int> {0};
    QTest::newRow("one past a line") << QStringLiteral("abcdef") << 5 << QList<int> {0, 5};
    // The break is at 3, so the next line starts at 4; "defgh" fills it, and the rest starts at 9.
    QTest::newRow("break inside") << QStringLiteral("abc\ndefghijk") << 5 << QList<int> {0, 4, 9};
    // The break at 5 directly follows a full line and ends that same line. The next start is 6,
    // with no empty line between.
    QTest::newRow("break after a full line") << QStringLiteral("abcde\nf") << 5 << QList<int> {0, 6};
    QTest::newRow("empty line between") << QStringLiteral("ab\n\ncd") << 5 << QList<int> {0, 3, 4};
    // A break at the end opens a last, empty line whose start equals the length of the text.
    QTest::newRow("trailing break") << QStringLiteral("abc\n") << 5 << QList<int> {0, 4};
    QTest::newRow("one column") << QStringLiteral("密文") << 1 << QList<int> {0, 1};
}

// Calls the slicing function directly with its own text and width, so the result doesn't depend on
// the envelope or the window size. The vault is opened only because the cipher item exists once
// its view is shown.
void MainScreenTest::cipherLinesStartAt()
{
    QFETCH(QString, text);
    QFETCH(int, columns);
    QFETCH(QList<int>, starts);
    // A vault with no records still seals to an envelope, which is enough to unlock.
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    h.start(providerConfig(m_server));
    unlockThroughScreen(h, kPassword);
    QVERIFY(click(h.window(), QStringLiteral("cipherButton")));
    QQuickItem* cipher = item(h.window(), QStringLiteral("cipherText"));
    QVERIFY(cipher);
    QCOMPARE(intsOf(call(cipher, "sliceStarts", {text, columns})), starts);
}

int main(int argc, char** argv)
{
    return runPanelTest<MainScreenTest>(argc, argv);
}

#include "moc_ScreensFixture.cpp"
#include "test_ui_main_screen.moc"
