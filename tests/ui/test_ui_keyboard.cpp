// The panel driven from the keyboard and the texts that tell the user what happened:
// focus on every screen, Return and Escape, the shortcuts, the list under the arrow keys,
// the clipboard countdown, the empty search, the settings' token help and connection test.

#include "UiFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QTemporaryDir>

using namespace ui;

namespace {

const QString kPassword = QStringLiteral("correct horse");

QString focused(QQuickWindow* w)
{
    QQuickItem* f = w->activeFocusItem();
    return f ? f->objectName() : QString();
}

void press(QQuickWindow* w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    QTest::keyClick(w, key, mods);
    settle(w);
}

} // namespace

class KeyboardTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_server.setToken(kToken);
        QVERIFY(m_server.start());
    }
    void init()
    {
        m_server.clearGists();
        QApplication::clipboard()->clear();
    }
    void cleanupTestCase() { releaseConnections(); }

    void everyScreenFocusesItsFirstField();
    void returnSubmitsEveryForm();
    void wrongPasswordIsSelectedForRetyping();
    void escapeCancelsClearsThenHides();
    void shortcutsAndTheListUnderTheArrowKeys();
    void emptySearchSaysSo();
    void settingsExplainTokensAndShowTheTest_data();
    void settingsExplainTokensAndShowTheTest();
    void focusComesBackToTheSearch();
    void rowKeysRevealEditDeleteAndUndo();
    void ctrlQQuitsFromEveryScreen();
    void editorTabGoesFromFieldToField();
    void providerBoxKeepsTheKeyboard();

private:
    void unlockByKeyboard(PanelHarness& h);
    GistServer m_server {GistServer::Mode::GitHub};
};

void KeyboardTest::unlockByKeyboard(PanelHarness& h)
{
    QQuickWindow* w = h.window();
    QCOMPARE(focused(w), QStringLiteral("passwordField"));
    keyText(w, kPassword);
    press(w, Qt::Key_Return);
    QVERIFY(waitFor([&] { return !h.vm->locked(); }));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
}

void KeyboardTest::everyScreenFocusesItsFirstField()
{
    seedEnvelope(m_server, sealText({makeRecord("a", "", "", "s", "")}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();

    // Each screen as it appears, however it was reached.
    const QList<std::pair<std::function<void()>, QString>> steps {
        {[] {}, QStringLiteral("passwordField")},
        {[&] { vm.setShowingSettings(true); }, QStringLiteral("githubApiField")},
        {[&] { vm.setShowingSettings(false); }, QStringLiteral("passwordField")},
        {[&] { unlockByKeyboard(h); }, QStringLiteral("searchField")},
        {[&] { vm.newRecord(); }, QStringLiteral("titleField")},
        {[&] { vm.cancelEditing(); }, QStringLiteral("searchField")},
        {[&] { vm.setShowingSettings(true); }, QStringLiteral("githubApiField")},
        {[&] { vm.settings()->setProvider(QStringLiteral("http")); vm.setShowingSettings(false); vm.setShowingSettings(true); },
         QStringLiteral("httpReadField")},
        {[&] { vm.settings()->setProvider(QStringLiteral("github")); vm.setShowingSettings(false); }, QStringLiteral("searchField")},
        {[&] { vm.lock(); }, QStringLiteral("passwordField")},
    };
    for (const auto& [step, expected] : steps) {
        step();
        settle(w);
        QCOMPARE(focused(w), expected);
    }
    // Keystrokes right after showing land in the field.
    keyText(w, QStringLiteral("abc"));
    QCOMPARE(vm.password(), QStringLiteral("abc"));
}

void KeyboardTest::returnSubmitsEveryForm()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockByKeyboard(h);

    // Editor: Ctrl+N, type the title, Return saves a new record.
    press(w, Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QCOMPARE(textOf(item(w, QStringLiteral("editorHeading"))), QStringLiteral("新增记录"));
    keyText(w, QStringLiteral("mail"));
    press(w, Qt::Key_Tab);
    keyText(w, QStringLiteral("work"));
    press(w, Qt::Key_Return);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QCOMPARE(vm.recordList().size(), 1);
    QCOMPARE(vm.recordList().first().title, QStringLiteral("mail"));
    QCOMPARE(vm.recordList().first().category, QStringLiteral("work"));
    QVERIFY(waitFor([&] { return !vm.syncing() && vm.status() == QStringLiteral("已同步"); }));

    // Editing an existing record keeps the heading "编辑记录"; Enter on the keypad saves too.
    vm.editRecord(QVariant(vm.recordList().first().id));
    settle(w);
    QCOMPARE(textOf(item(w, QStringLiteral("editorHeading"))), QStringLiteral("编辑记录"));
    keyText(w, QStringLiteral("2"));
    press(w, Qt::Key_Enter);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QCOMPARE(vm.recordList().first().title, QStringLiteral("mail2"));

    // Settings: Return saves and leaves.
    vm.setShowingSettings(true);
    settle(w);
    QFile::remove(ConfigStore::filePath());
    press(w, Qt::Key_Return);
    QVERIFY(waitFor([&] { return !vm.showingSettings(); }));
    QVERIFY(QFile::exists(ConfigStore::filePath()));
}

void KeyboardTest::wrongPasswordIsSelectedForRetyping()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();

    // Return with nothing typed asks for the password; typing takes the request away.
    press(w, Qt::Key_Return);
    QVERIFY(waitFor([&] { return vm.errorMessage() == QStringLiteral("请输入主密码"); }));
    keyText(w, QStringLiteral("wrong"));
    settle(w);
    QCOMPARE(vm.errorMessage(), QString());
    QVERIFY(!item(w, QStringLiteral("unlockError")));

    press(w, Qt::Key_Return);
    QVERIFY(waitFor([&] { return !vm.busy() && !vm.errorMessage().isEmpty(); }));
    settle(w);
    QVERIFY(vm.locked());
    QQuickItem* field = item(w, QStringLiteral("passwordField"));
    QVERIFY(field->hasActiveFocus());
    QCOMPARE(field->property("selectionStart").toInt(), 0);
    QCOMPARE(field->property("selectionEnd").toInt(), 5);
    // Typing replaces the refused password.
    keyText(w, kPassword);
    QCOMPARE(vm.password(), kPassword);
    press(w, Qt::Key_Return);
    QVERIFY(waitFor([&] { return !vm.locked(); }));
}

void KeyboardTest::escapeCancelsClearsThenHides()
{
    seedEnvelope(m_server, sealText({makeRecord("邮箱", "", "", "pw", "")}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    QSignalSpy hide(h.panel->rootObject(), SIGNAL(hideRequested()));

    // Settings over the unlock screen: Escape cancels them.
    vm.setShowingSettings(true);
    settle(w);
    press(w, Qt::Key_Escape);
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QCOMPARE(hide.count(), 0);
    unlockByKeyboard(h);

    // The editor: Escape cancels without saving.
    press(w, Qt::Key_N, Qt::ControlModifier);
    keyText(w, QStringLiteral("draft"));
    press(w, Qt::Key_Escape);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QCOMPARE(vm.recordList().size(), 1);

    // A search: the first Escape clears it, the next hides the panel.
    keyText(w, QStringLiteral("zzz"));
    QCOMPARE(vm.search(), QStringLiteral("zzz"));
    press(w, Qt::Key_Escape);
    QCOMPARE(vm.search(), QString());
    QCOMPARE(textOf(item(w, QStringLiteral("searchField"))), QString());
    QCOMPARE(hide.count(), 0);
    press(w, Qt::Key_Escape);
    QCOMPARE(hide.count(), 1);
    QVERIFY(!vm.locked());
}

void KeyboardTest::shortcutsAndTheListUnderTheArrowKeys()
{
    VaultRecord a = makeRecord("甲", "c", "alice", "secret-a", "");
    a.updated = QStringLiteral("2024-03-03T00:00:00Z");
    VaultRecord b = makeRecord("乙", "c", "bob", "secret-b", "");
    b.updated = QStringLiteral("2024-02-02T00:00:00Z");
    seedEnvelope(m_server, sealText({a, b}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockByKeyboard(h);
    QQuickItem* list = item(w, QStringLiteral("recordList"));
    QVERIFY(list);

    // Down leaves the search for the first row, Down again selects the second.
    press(w, Qt::Key_Down);
    QVERIFY(list->hasActiveFocus());
    QCOMPARE(list->property("currentIndex").toInt(), 0);
    press(w, Qt::Key_Down);
    QCOMPARE(list->property("currentIndex").toInt(), 1);

    // Ctrl+C copies the selected row's secret with its countdown; Ctrl+B the account.
    press(w, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), b.secret);
    QCOMPARE(vm.status(), QStringLiteral("已复制密码，30 秒后清除"));
    QCOMPARE(textOf(item(w, QStringLiteral("statusText"))), vm.status());
    press(w, Qt::Key_Up);
    press(w, Qt::Key_B, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), a.username);
    QCOMPARE(vm.status(), QStringLiteral("已复制账号"));
    // The secret's copy was replaced, so no countdown goes on.
    QCOMPARE(vm.clipboardSecondsLeft(), 0);

    // Up from the first row goes back to the search; Ctrl+F from anywhere does too.
    press(w, Qt::Key_Up);
    QCOMPARE(focused(w), QStringLiteral("searchField"));
    press(w, Qt::Key_Down);
    QVERIFY(list->hasActiveFocus());
    press(w, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(focused(w), QStringLiteral("searchField"));

    // Ctrl+L locks, also with a copied secret and an edited record: both go.
    press(w, Qt::Key_Down);
    press(w, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), a.secret);
    vm.editRecord(QVariant(a.id));
    vm.setShowingEditor(false);
    settle(w);
    press(w, Qt::Key_L, Qt::ControlModifier);
    QVERIFY(vm.locked());
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QVERIFY(QApplication::clipboard()->text().isEmpty());
    QVERIFY(!vm.hasEditingRecord());
    QCOMPARE(focused(w), QStringLiteral("passwordField"));
    // Ctrl+N and Ctrl+L mean nothing while locked.
    press(w, Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
}

void KeyboardTest::emptySearchSaysSo()
{
    seedEnvelope(m_server, sealText({makeRecord("邮箱", "", "", "pw", "")}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockByKeyboard(h);
    QVERIFY(!item(w, QStringLiteral("emptyListText")));

    keyText(w, QStringLiteral("nothing"));
    settle(w);
    QVERIFY(vm.filteredRecordList().isEmpty());
    QCOMPARE(textOf(item(w, QStringLiteral("emptyListText"))), QStringLiteral("没有匹配“nothing”的记录"));
    press(w, Qt::Key_Escape);
    QVERIFY(!item(w, QStringLiteral("emptyListText")));
    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 1);
}

void KeyboardTest::settingsExplainTokensAndShowTheTest_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("gitee") << "gitee" << "user_info";
    QTest::newRow("github") << "github" << "gist 权限";
    QTest::newRow("gitea") << "gitea" << "Access Token";
    QTest::newRow("http") << "http" << "PUT";
    QTest::newRow("unknown value") << "s3" << "PUT";
}

void KeyboardTest::settingsExplainTokensAndShowTheTest()
{
    QFETCH(QString, provider);
    QFETCH(QString, mentions);
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    vm.setShowingSettings(true);
    vm.settings()->setProvider(provider);
    settle(w);

    // One line of help that names where the token comes from and what it needs.
    const QString help = textOf(item(w, QStringLiteral("tokenHelp")));
    QVERIFY2(help.contains(mentions), qPrintable(help));
    QVERIFY(!help.contains(QLatin1Char('\n')));
#ifndef Q_OS_MACOS
    QVERIFY(textOf(item(w, QStringLiteral("quickUnlockToggle"))).startsWith(QStringLiteral("用系统身份验证记住主密码")));
#endif

    if (provider != u"github")
        return;
    // The test shows that it runs, drops the old verdict and cannot be pressed again.
    vm.setErrorMessage(QStringLiteral("old verdict"));
    bool sawTesting = false;
    QObject::connect(&vm, &VaultViewModel::testingConnectionChanged, w, [&] {
        if (!vm.testingConnection())
            return;
        settle(w);
        QQuickItem* button = item(w, QStringLiteral("testConnectionButton"));
        sawTesting = !button->isEnabled() && textOf(button) == QStringLiteral("正在测试…")
            && textOf(item(w, QStringLiteral("settingsMessage"))) == QStringLiteral("正在测试连接…");
    });
    QVERIFY(click(w, QStringLiteral("testConnectionButton")));
    QVERIFY(waitFor([&] { return !vm.testingConnection() && !vm.errorMessage().isEmpty(); }));
    settle(w);
    QVERIFY(sawTesting);
    QCOMPARE(textOf(item(w, QStringLiteral("settingsMessage"))), QStringLiteral("连接成功，已找到密文"));
    QVERIFY(item(w, QStringLiteral("testConnectionButton"))->isEnabled());
}

void KeyboardTest::focusComesBackToTheSearch()
{
    VaultRecord a = makeRecord("甲", "c", "alice", "secret-a", "");
    a.updated = QStringLiteral("2024-03-03T00:00:00Z");
    VaultRecord b = makeRecord("乙", "c", "bob", "secret-b", "");
    b.updated = QStringLiteral("2024-02-02T00:00:00Z");
    seedEnvelope(m_server, sealText({a, b}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockByKeyboard(h);

    // Each way of leaving the main screen and coming back, with the keyboard in the list
    // before: the search takes the typing afterwards.
    struct Way {
        const char* name;
        std::function<void()> away;
        std::function<void()> back;
    };
    const QList<Way> ways {
        {"editor by Return, Escape", [&] { press(w, Qt::Key_Return); }, [&] { press(w, Qt::Key_Escape); }},
        {"editor by Ctrl+E, saved by Return", [&] { press(w, Qt::Key_E, Qt::ControlModifier); },
         [&] { press(w, Qt::Key_Return); }},
        {"editor by its button, 取消",
         [&] { QVERIFY(click(w, findVisible(w, QStringLiteral("editButton")).value(0))); },
         [&] { QVERIFY(click(w, QStringLiteral("editorCancelButton"))); }},
        {"settings, Escape", [&] { QVERIFY(click(w, QStringLiteral("settingsButton"))); },
         [&] { press(w, Qt::Key_Escape); }},
        {"settings, 保存", [&] { QVERIFY(click(w, QStringLiteral("settingsButton"))); },
         [&] { QVERIFY(click(w, QStringLiteral("settingsSaveButton"))); QVERIFY(waitFor([&] { return !vm.showingSettings(); })); }},
        {"new record, saved", [&] { press(w, Qt::Key_N, Qt::ControlModifier); keyText(w, QStringLiteral("x")); },
         [&] { QVERIFY(click(w, QStringLiteral("editorSaveButton"))); }},
        {"panel hidden and shown",
         [&] { h.panel->hide(); settle(w); },
         [&] { h.panel->present(); QVERIFY(QTest::qWaitForWindowActive(w)); }},
    };
    for (const Way& way : ways) {
        vm.setSearch(QString());
        settle(w);
        h.panel->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(w));
        // Into the list first: the keyboard was not in the search when the screen was left.
        item(w, QStringLiteral("searchField"))->forceActiveFocus();
        press(w, Qt::Key_Down);
        QVERIFY2(item(w, QStringLiteral("recordList"))->hasActiveFocus(), way.name);
        way.away();
        settle(w);
        QVERIFY2(h.screen() != QStringLiteral("mainView") || !h.panel->isVisible() || QByteArray(way.name).startsWith("panel"),
                 way.name);
        way.back();
        settle(w);
        QCOMPARE(h.screen(), QStringLiteral("mainView"));
        QVERIFY2(focused(w) == QStringLiteral("searchField"), qPrintable(QString::fromLatin1(way.name) + u' ' + focused(w)));
        keyText(w, QStringLiteral("甲"));
        QVERIFY2(vm.search() == QStringLiteral("甲"), way.name);
    }
}

void KeyboardTest::rowKeysRevealEditDeleteAndUndo()
{
    QList<VaultRecord> records;
    for (int i = 0; i < 4; ++i) {
        VaultRecord r = makeRecord(QStringLiteral("r%1").arg(i), "", QStringLiteral("u%1").arg(i), QStringLiteral("s%1").arg(i), "");
        r.updated = QStringLiteral("2024-01-0%1T00:00:00Z").arg(9 - i);
        records << r;
    }
    seedEnvelope(m_server, sealText(records, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockByKeyboard(h);
    QQuickItem* list = item(w, QStringLiteral("recordList"));
    press(w, Qt::Key_Down);
    QCOMPARE(list->property("currentIndex").toInt(), 0);

    // Space and Ctrl+R show and hide the selected row's secret.
    press(w, Qt::Key_Space);
    QVERIFY(vm.isRevealed(records[0].id));
    press(w, Qt::Key_R, Qt::ControlModifier);
    QVERIFY(!vm.isRevealed(records[0].id));
    press(w, Qt::Key_Down);
    press(w, Qt::Key_R, Qt::ControlModifier);
    QVERIFY(vm.isRevealed(records[1].id));
    QVERIFY(!vm.isRevealed(records[0].id));

    // Ctrl+E edits the selected row.
    press(w, Qt::Key_E, Qt::ControlModifier);
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QCOMPARE(VaultViewModelProbe::editingRecord(vm)->id, records[1].id);
    press(w, Qt::Key_Escape);
    QCOMPARE(focused(w), QStringLiteral("searchField"));

    // Delete deletes the selected row and offers "撤销"; a second Delete right after is
    // the guard's, as a second click is. Down from the search comes back to the same row.
    press(w, Qt::Key_Down);
    QVERIFY(list->hasActiveFocus());
    QCOMPARE(list->property("currentIndex").toInt(), 1);
    press(w, Qt::Key_Delete);
    QCOMPARE(vm.recordList().size(), 3);
    QVERIFY(vm.canUndo());
    QCOMPARE(vm.undoText(), QStringLiteral("已删除“r1”"));
    press(w, Qt::Key_Delete);
    QCOMPARE(vm.recordList().size(), 3);
    // Ctrl+Z brings it back.
    press(w, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(vm.recordList().size(), 4);
    QVERIFY(!vm.canUndo());

    // From the search too, once the search has nothing of its own to undo.
    QTest::qWait(VaultViewModel::kDeleteGuardMs + 50);
    press(w, Qt::Key_Delete);
    QCOMPARE(vm.recordList().size(), 3);
    press(w, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(focused(w), QStringLiteral("searchField"));
    press(w, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(vm.recordList().size(), 4);
    // Typing in the search first: Ctrl+Z takes the typing back, then the delete.
    QTest::qWait(VaultViewModel::kDeleteGuardMs + 50);
    press(w, Qt::Key_Down);
    press(w, Qt::Key_Delete);
    QCOMPARE(vm.recordList().size(), 3);
    press(w, Qt::Key_F, Qt::ControlModifier);
    keyText(w, QStringLiteral("r"));
    QCOMPARE(vm.search(), QStringLiteral("r"));
    press(w, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(vm.search(), QString());
    QCOMPARE(vm.recordList().size(), 3);
    press(w, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(vm.recordList().size(), 4);
    QVERIFY(waitFor([&] { return !vm.syncing(); }));
    QCOMPARE(openText(*storedEnvelope(m_server), kPassword).size(), 4);
}

void KeyboardTest::ctrlQQuitsFromEveryScreen()
{
    seedEnvelope(m_server, sealText({makeRecord("a", "", "", "s", "")}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    // The program quits on this signal as on the tray's "退出", then waits for a running write.
    QSignalSpy quit(h.panel.get(), &Panel::quitRequested);
    const QList<std::pair<std::function<void()>, QString>> screens {
        {[] {}, QStringLiteral("unlockView")},
        {[&] { unlockByKeyboard(h); }, QStringLiteral("mainView")},
        {[&] { press(w, Qt::Key_N, Qt::ControlModifier); }, QStringLiteral("recordEditorView")},
        {[&] { vm.setShowingSettings(true); }, QStringLiteral("settingsView")},
    };
    int expected = 0;
    for (const auto& [show, screen] : screens) {
        show();
        settle(w);
        QCOMPARE(h.screen(), screen);
        // With the keyboard in a text field of the screen.
        QVERIFY(w->activeFocusItem() && w->activeFocusItem()->inherits("QQuickTextInput"));
        press(w, Qt::Key_Q, Qt::ControlModifier);
        QVERIFY(waitFor([&] { return quit.count() == expected + 1; }, 2000));
        ++expected;
    }
}

void KeyboardTest::editorTabGoesFromFieldToField()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockByKeyboard(h);
    press(w, Qt::Key_N, Qt::ControlModifier);
    const QStringList order {"titleField", "categoryField", "usernameField", "secretField", "urlField", "notesField"};
    QCOMPARE(focused(w), order.first());
    for (qsizetype i = 1; i < order.size(); ++i) {
        press(w, Qt::Key_Tab);
        QCOMPARE(focused(w), order.at(i));
    }
    for (qsizetype i = order.size() - 2; i >= 0; --i) {
        press(w, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focused(w), order.at(i));
    }
    // The buttons still work by pointer, and leave the keyboard in the field.
    item(w, QStringLiteral("secretField"))->forceActiveFocus();
    QVERIFY(click(w, QStringLiteral("generateButton")));
    QCOMPARE(focused(w), QStringLiteral("secretField"));
    QCOMPARE(textOf(item(w, QStringLiteral("secretField"))).size(), 20);
}

void KeyboardTest::providerBoxKeepsTheKeyboard()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    StorageConfig cfg = providerConfig(m_server);
    cfg.provider = QStringLiteral("gitee");
    VaultViewModel& vm = h.start(cfg);
    QQuickWindow* w = h.window();
    vm.setShowingSettings(true);
    settle(w);
    QCOMPARE(focused(w), QStringLiteral("giteeApiField"));
    QQuickItem* picker = item(w, QStringLiteral("providerPicker"));
    QVERIFY(picker);
    press(w, Qt::Key_Backtab, Qt::ShiftModifier);
    QVERIFY(picker->hasActiveFocus());
    // Down and Up move one provider at a time, and the keyboard stays in the box.
    for (const char* expected : {"github", "gitea", "http", "http", "gitea"}) {
        const bool down = QByteArray(expected) != "gitea" || vm.settings()->provider() != u"http";
        press(w, down ? Qt::Key_Down : Qt::Key_Up);
        QCOMPARE(vm.settings()->provider(), QString::fromLatin1(expected));
        QVERIFY2(picker->hasActiveFocus(), qPrintable(focused(w)));
    }
    // Tab goes on to the chosen provider's first input.
    press(w, Qt::Key_Tab);
    QCOMPARE(focused(w), QStringLiteral("giteaApiField"));
}

int main(int argc, char** argv)
{
    return runPanelTest<KeyboardTest>(argc, argv);
}

#include "test_ui_keyboard.moc"
