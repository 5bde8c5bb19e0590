// The four screens inside a real panel, bound to a real view model that talks to a
// loopback gist provider and the private keyring: which screen the view model's flags show,
// and a walk through every screen from a new vault to changed settings.

#include "ScreensFixture.h"

#include <QFile>

using namespace ui;

class ScreensTest : public ScreensFixture {
    Q_OBJECT

private slots:
    void routingFollowsTheFlagsInOrder();
    void fullWalk();
};

// Sets the flags on the view model directly, so that combinations are covered which the buttons do
// not lead to, such as the editor over a locked vault. The order that comes out is settings, then
// editor, then the unlock screen while locked, then the main screen.
void ScreensTest::routingFollowsTheFlagsInOrder()
{
    seedEnvelope(m_server, sealText({makeRecord("a", "", "", "s", "")}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();

    // Settles first, because a flag changes at once while the screen and its layout follow later.
    // A failed check inside returns from the lambda, not from the test.
    auto check = [&](const QString& expected) {
        settle(w);
        QCOMPARE(h.screen(), expected);
        // The window keeps its size whichever screen is shown; a narrower screen is centred in it
        // instead of shrinking it.
        QCOMPARE(w->size(), QSize(660, 560));
        QQuickItem* screen = item(w, expected);
        QVERIFY(screen);
        const QRectF r = sceneRect(screen);
        // Unlock and main fill the frame; editor and settings keep their own width, centred.
        const qreal width = expected == "recordEditorView" ? 480 : expected == "settingsView" ? 520 : 660;
        QCOMPARE(r.width(), width);
        // Half of 660. The editor at 480 leaves 90 on either side and the settings at 520 leave
        // 70, so the centre is the same for all three widths.
        QCOMPARE(r.center().x(), 330.0);
        // Heights differ between screens, and an item of odd height placed on a whole pixel has
        // its centre half a pixel off 280.
        QVERIFY(qAbs(r.center().y() - 280.0) <= 0.5);
    };

    // Locked at start: the unlock screen for an existing vault.
    check(QStringLiteral("unlockView"));
    // Settings win over the lock.
    vm.setShowingSettings(true);
    // The vault is still locked here, so this shows the settings coming before the unlock screen.
    check(QStringLiteral("settingsView"));
    // ... and over the editor; clearing them shows the editor, even while locked.
    vm.setShowingEditor(true);
    check(QStringLiteral("settingsView"));
    vm.setShowingSettings(false);
    // The editor flag was set while the settings covered it. It has to be remembered and take
    // effect once the settings close.
    check(QStringLiteral("recordEditorView"));
    vm.setShowingEditor(false);
    check(QStringLiteral("unlockView"));

    // Typing redraws in place: same screen object, the text stays.
    QQuickItem* before = item(w, QStringLiteral("unlockView"));
    QVERIFY(type(w, QStringLiteral("passwordField"), QStringLiteral("abc")));
    // The same pointer means the screen was not rebuilt by the keystrokes. A rebuilt one would
    // lose its focus and cursor position even if the text were put back.
    QCOMPARE(item(w, QStringLiteral("unlockView")), before);
    QCOMPARE(vm.password(), QStringLiteral("abc"));
    QCOMPARE(textOf(item(w, QStringLiteral("passwordField"))), QStringLiteral("abc"));

    unlockThroughScreen(h, kPassword);
    check(QStringLiteral("mainView"));
    vm.setShowingEditor(true);
    check(QStringLiteral("recordEditorView"));
    vm.setShowingSettings(true);
    check(QStringLiteral("settingsView"));
    vm.setShowingSettings(false);
    vm.setShowingEditor(false);
    check(QStringLiteral("mainView"));
    // Both flags were cleared just before. Either one still set would cover the unlock screen, as
    // the steps above show.
    vm.lock();
    check(QStringLiteral("unlockView"));
}

// Takes one vault through its whole life, from creation over editing, locking, export and import
// to a change of settings. Every step starts from the state the last one left, and the end is
// judged by what the server holds.
void ScreensTest::fullWalk()
{
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    const QString pass = QStringLiteral("walk pass");

    // Create the vault.
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QVERIFY(type(w, QStringLiteral("passwordField"), pass));
    QVERIFY(type(w, QStringLiteral("confirmField"), pass));
    QVERIFY(click(w, QStringLiteral("unlockButton")));
    QVERIFY(waitFor([&] { return !vm.locked(); }));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));

    // Two records through the editor.
    struct Input {
        QString title, category, username, secret, url, notes;
    };
    // The second record leaves address and notes empty, so both a full and a partly filled editor
    // are saved.
    const QList<Input> inputs {
        {QStringLiteral("Mail"), QStringLiteral("work"), QStringLiteral("li@example.com"),
         QStringLiteral("m-secret"), QStringLiteral("https://mail.example.com"), QStringLiteral("n1")},
        {QStringLiteral("Bank"), QStringLiteral("money"), QStringLiteral("li"), QStringLiteral("b-secret"),
         QString(), QString()},
    };
    for (const Input& in : inputs) {
        QVERIFY(click(w, QStringLiteral("addButton")));
        QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
        const QList<QPair<QString, QString>> typed {
            {QStringLiteral("titleField"), in.title},       {QStringLiteral("categoryField"), in.category},
            {QStringLiteral("usernameField"), in.username}, {QStringLiteral("secretField"), in.secret},
            {QStringLiteral("urlField"), in.url},           {QStringLiteral("notesField"), in.notes},
        };
        // Empty values are left out, as the fields of a new record are empty to begin with.
        for (const auto& [name, value] : typed)
            if (!value.isEmpty())
                QVERIFY(type(w, name, value));
        QVERIFY(click(w, QStringLiteral("editorSaveButton")));
        QCOMPARE(h.screen(), QStringLiteral("mainView"));
    }
    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 2);

    // Search, reveal, copy.
    QVERIFY(type(w, QStringLiteral("searchField"), QStringLiteral("bank")));
    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 1);
    QQuickItem* bank = rowTitled(w, QStringLiteral("Bank"));
    QVERIFY(bank);
    QVERIFY(clickIn(w, bank, QStringLiteral("revealButton")));
    QCOMPARE(textOf(child(bank, QStringLiteral("recordSecret"))), QStringLiteral("b-secret"));
    QVERIFY(clickIn(w, bank, QStringLiteral("copyButton")));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("b-secret"));
    // Emptied again, because the record edited next is hidden by the search for the other one.
    QVERIFY(retype(w, QStringLiteral("searchField"), QString()));

    // Edit one, delete the other.
    QVERIFY(clickIn(w, rowTitled(w, QStringLiteral("Mail")), QStringLiteral("editButton")));
    QVERIFY(retype(w, QStringLiteral("titleField"), QStringLiteral("Mailbox")));
    QVERIFY(click(w, QStringLiteral("editorSaveButton")));
    QVERIFY(rowTitled(w, QStringLiteral("Mailbox")));
    QVERIFY(clickIn(w, rowTitled(w, QStringLiteral("Bank")), QStringLiteral("deleteButton")));
    // Counts through the list's own indexes, since the deleted row can stay visible for a while.
    QCOMPARE(liveRows(w).size(), 1);
    QCOMPARE(textOf(child(liveRows(w).first(), QStringLiteral("recordTitle"))), QStringLiteral("Mailbox"));
    // The copied secret's countdown keeps the status line; the write lands all the same.
    QVERIFY(vm.status().startsWith(QStringLiteral("已复制密码，")));
    QVERIFY(waitFor([&] { return !vm.syncing() && vm.syncState() == QStringLiteral("synced"); }));

    // Lock and unlock.
    QVERIFY(click(w, QStringLiteral("lockButton")));
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    // One masked input is the form for an existing vault; the creation earlier in this test showed
    // two.
    QCOMPARE(visibleFields(w, true), 1);
    unlockThroughScreen(h, pass);
    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 1);

    // Export, then import the same backup.
    const QString backup = m_files.filePath(QStringLiteral("walk.enc.json"));
    h.dialogs->savePath = backup;
    QVERIFY(click(w, QStringLiteral("exportButton")));
    QVERIFY(click(w, QStringLiteral("exportBackupItem"))); // "导出" offers the backup first
    QVERIFY(QFile::exists(backup));
    QFile exportedFile(backup);
    QVERIFY(exportedFile.open(QIODevice::ReadOnly));
    // Kept as text to be compared with the server after the import, which must store it unchanged.
    const QString exported = QString::fromUtf8(exportedFile.readAll());
    h.dialogs->openPath = backup;
    QVERIFY(click(w, QStringLiteral("importButton")));
    QVERIFY(click(w, QStringLiteral("importBackupItem"))); // "导入" offers the backup first
    // Asked first; the import runs on the yes.
    QVERIFY(waitFor([&] { return vm.importPending(); }));
    settle(w);
    QVERIFY(click(w, QStringLiteral("importConfirmButton")));
    QVERIFY(waitFor([&] { return vm.errorMessage() == QStringLiteral("导入成功，请用该备份的主密码解锁"); }));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QCOMPARE(*storedEnvelope(m_server), exported);
    unlockThroughScreen(h, pass);

    // Change the settings: back to the provider through the picker, token retyped, saved.
    QVERIFY(click(w, QStringLiteral("settingsButton")));
    QQuickItem* picker = item(w, QStringLiteral("providerPicker"));
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 3));
    settle(w);
    // Typed while custom HTTP is selected, then left behind by the change back to GitHub. The
    // saved file must still hold it, because a provider's values are kept when another one is
    // chosen.
    QVERIFY(retype(w, QStringLiteral("httpHeadersField"), QStringLiteral("{\"X-Test\": \"1\"}")));
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 1));
    settle(w);
    QVERIFY(retype(w, QStringLiteral("githubTokenField"), kToken));
    QVERIFY(click(w, QStringLiteral("settingsSaveButton")));
    QVERIFY(waitFor([&] { return !vm.showingSettings(); }));
    settle(w);
    // The vault was open before saving and its provider is the same as before, so the program
    // returns to the main screen without asking for the password.
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    const StorageConfig saved = ConfigStore::load();
    QCOMPARE(saved.provider, QStringLiteral("github"));
    QCOMPARE(saved.http.headers, QStringLiteral("{\"X-Test\": \"1\"}"));

    // The provider holds one envelope that opens to the edited record.
    const auto stored = storedEnvelope(m_server);
    QVERIFY(stored);
    // The vault was created, edited, exported and imported under the same password, so it has to
    // open with it. The deleted record must be gone and the renamed one must have kept its other
    // fields.
    const QList<VaultRecord> records = openText(*stored, pass);
    QCOMPARE(records.size(), 1);
    const VaultRecord& r = records.first();
    QCOMPARE(r.title, QStringLiteral("Mailbox"));
    QCOMPARE(r.category, QStringLiteral("work"));
    QCOMPARE(r.username, QStringLiteral("li@example.com"));
    QCOMPARE(r.secret, QStringLiteral("m-secret"));
    QCOMPARE(r.url, QStringLiteral("https://mail.example.com"));
    QCOMPARE(r.notes, QStringLiteral("n1"));
    QCOMPARE(r.id.size(), 36);
}

int main(int argc, char** argv)
{
    return runPanelTest<ScreensTest>(argc, argv);
}

#include "moc_ScreensFixture.cpp"
#include "test_ui_screens.moc"
