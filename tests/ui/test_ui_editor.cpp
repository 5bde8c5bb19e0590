// The record editor inside a real panel, bound to a real view model that talks to a
// loopback gist provider and the private keyring: its inputs, labels and buttons, and
// an editor shown without a record.

#include "ScreensFixture.h"

#include <QFont>

using namespace ui;

// Drives the record editor with clicks and keystrokes and checks each step twice where it can: on
// the visible inputs and on the record the view model holds behind them. Both tests seed the
// server with a sealed vault, start a panel of their own and unlock it through the screen, in that
// order, because the unlock needs an envelope to open. Edits reach the view model's editing record
// at once, but the vault list changes only on a save, and the server follows later through a sync.
// VaultViewModelProbe gives the tests sight of that editing record.
class EditorTest : public ScreensFixture {
    Q_OBJECT

private slots:
    void editorEditsSavesAndCancels();
    void editorWithoutRecordDoesNothing();
};

// One panel runs through the whole sequence, so later steps lean on earlier ones: the generate and
// save part expects the cancelled edit to have left exactly r in the vault.
void EditorTest::editorEditsSavesAndCancels()
{
    VaultRecord r = makeRecord("路由器", "网络", "admin", "old-pass", "http://192.168.1.1", "二楼");
    // A fixed old stamp gives the save at the end something to be later than. Stamps of this form
    // compare correctly as plain text.
    r.updated = QStringLiteral("2020-01-01T00:00:00Z");
    seedEnvelope(m_server, sealText({r}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockThroughScreen(h, kPassword);

    QVERIFY(clickIn(w, rowTitled(w, r.title), QStringLiteral("editButton")));
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QCOMPARE(textOf(item(w, QStringLiteral("editorHeading"))), QStringLiteral("编辑记录"));
    const QList<QPair<QString, QString>> fields {
        {QStringLiteral("titleField"), r.title},       {QStringLiteral("categoryField"), r.category},
        {QStringLiteral("usernameField"), r.username}, {QStringLiteral("secretField"), r.secret},
        {QStringLiteral("urlField"), r.url},           {QStringLiteral("notesField"), r.notes},
    };
    for (const auto& [name, value] : fields)
        QCOMPARE(textOf(item(w, name)), value);
    // Each input has its label beside it.
    for (const auto& [name, label] : QList<QPair<QString, QString>> {
             {QStringLiteral("titleField"), QStringLiteral("标题")}, {QStringLiteral("categoryField"), QStringLiteral("分类")},
             {QStringLiteral("usernameField"), QStringLiteral("账号")}, {QStringLiteral("secretField"), QStringLiteral("密码")},
             {QStringLiteral("urlField"), QStringLiteral("网址")}, {QStringLiteral("notesField"), QStringLiteral("备注")}}) {
        QQuickItem* l = item(w, name + QStringLiteral("Label"));
        QVERIFY2(l, qPrintable(name));
        QCOMPARE(textOf(l), label);
        // The label has to end before its input begins, and their vertical centres may differ by
        // less than 4 units, so a label that slipped to another line fails.
        QVERIFY(sceneRect(l).right() <= sceneRect(item(w, name)).left());
        QVERIFY(qAbs(sceneRect(l).center().y() - sceneRect(item(w, name)).center().y()) < 4);
    }
    // The secret is masked until "显示", in a monospaced font.
    QQuickItem* secret = item(w, QStringLiteral("secretField"));
    // Echo mode 0 is TextInput.Normal, which shows plain text; a nonzero mode hides it in some
    // way, so the exact mask style is left open.
    QVERIFY(secret->property("echoMode").toInt() != 0);
    // So is the one-time code's key beside it.
    QCOMPARE(visibleFields(w, true), 2);
    QVERIFY(item(w, QStringLiteral("otpField"))->property("echoMode").toInt() != 0);
    QCOMPARE(secret->property("font").value<QFont>().family(), QStringLiteral("monospace"));
    QCOMPARE(textOf(item(w, QStringLiteral("showSecretButton"))), QStringLiteral("显示"));
    QVERIFY(click(w, QStringLiteral("showSecretButton")));
    QCOMPARE(secret->property("echoMode").toInt(), 0);
    QCOMPARE(textOf(item(w, QStringLiteral("showSecretButton"))), QStringLiteral("隐藏"));
    QVERIFY(click(w, QStringLiteral("showSecretButton")));
    QVERIFY(secret->property("echoMode").toInt() != 0);

    // Tab walks the inputs in order.
    item(w, QStringLiteral("titleField"))->forceActiveFocus();
    QTest::keyClick(w, Qt::Key_Tab);
    QVERIFY(item(w, QStringLiteral("categoryField"))->hasActiveFocus());

    // Typing goes straight into the edited record.
    QVERIFY(type(w, QStringLiteral("titleField"), QStringLiteral("X")));
    // The typed letter is added to the old title, and it is in the editing record before any save.
    QCOMPARE(VaultViewModelProbe::editingRecord(vm)->title, r.title + "X");

    // "取消" closes and leaves the vault as it was.
    const int requests = m_server.requests().size();
    QVERIFY(click(w, QStringLiteral("editorCancelButton")));
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    // The whole record is compared, so a cancel that kept the X or touched the stamp would fail
    // here.
    QCOMPARE(vm.recordList(), QList<VaultRecord>({r}));
    QCOMPARE(m_server.requests().size(), requests);

    // "生成" replaces the secret with a fresh, visible password every time.
    QVERIFY(clickIn(w, rowTitled(w, r.title), QStringLiteral("editButton")));
    // The reopened editor starts from the vault's record, not from the abandoned draft.
    QCOMPARE(textOf(item(w, QStringLiteral("titleField"))), r.title);
    QVERIFY(click(w, QStringLiteral("generateButton")));
    const QString first = textOf(item(w, QStringLiteral("secretField")));
    QVERIFY(click(w, QStringLiteral("generateButton")));
    const QString second = textOf(item(w, QStringLiteral("secretField")));
    QCOMPARE(first.size(), 20);
    QCOMPARE(second.size(), 20);
    // A generated password is shown at once.
    QCOMPARE(item(w, QStringLiteral("secretField"))->property("echoMode").toInt(), 0);
    QVERIFY(first != second && first != r.secret);
    QCOMPARE(VaultViewModelProbe::editingRecord(vm)->secret, second);

    // "保存": same id, new time, editor closed, provider updated.
    QVERIFY(retype(w, QStringLiteral("notesField"), QStringLiteral("三楼")));
    QVERIFY(click(w, QStringLiteral("editorSaveButton")));
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QCOMPARE(vm.recordList().size(), 1);
    const VaultRecord saved = vm.recordList().first();
    QCOMPARE(saved.id, r.id);
    QCOMPARE(saved.secret, second);
    QCOMPARE(saved.notes, QStringLiteral("三楼"));
    QVERIFY(saved.updated > r.updated);
    // The list is updated as soon as the editor closes, but the upload runs on. Reading the server
    // before it ends could still find the seeded envelope.
    QVERIFY(waitFor([&] { return !vm.syncing() && vm.status() == QStringLiteral("已同步"); }));
    QCOMPARE(openText(*storedEnvelope(m_server), kPassword), QList<VaultRecord>({saved}));
}

void EditorTest::editorWithoutRecordDoesNothing()
{
    // The vault starts empty, so an empty list at the end proves that the save button added no
    // blank record.
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockThroughScreen(h, kPassword);
    // The record is cleared before the editor opens, so the inputs have nothing behind them from
    // the start.
    vm.setEditingRecord(std::nullopt);
    vm.setShowingEditor(true);
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QVERIFY(type(w, QStringLiteral("titleField"), QStringLiteral("abc")));
    // The keystrokes are delivered, yet the input stays empty because there is no record to take
    // them.
    QCOMPARE(textOf(item(w, QStringLiteral("titleField"))), QString());
    QVERIFY(click(w, QStringLiteral("generateButton")));
    QCOMPARE(textOf(item(w, QStringLiteral("secretField"))), QString());
    QVERIFY(click(w, QStringLiteral("editorSaveButton")));
    // Unlike a save with a record, this one leaves the editor open.
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QVERIFY(vm.recordList().isEmpty());
    QVERIFY(!vm.hasEditingRecord());
}

int main(int argc, char** argv)
{
    return runPanelTest<EditorTest>(argc, argv);
}

#include "moc_ScreensFixture.cpp"
#include "test_ui_editor.moc"
