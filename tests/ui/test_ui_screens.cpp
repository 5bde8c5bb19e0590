// The four screens inside a real panel, bound to a real view model that talks to a
// loopback gist provider and the private keyring: routing, the elements of every state
// and the effect of every button.

#include "UiFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QTemporaryDir>

using namespace ui;

namespace {

// Shared by the sealing of the seeded envelopes and by the typing on the unlock screen, which have
// to agree or unlockThroughScreen() stops at a vault that stays locked. Tests about another
// password use their own, such as "other pass" or "walk pass".
const QString kPassword = QStringLiteral("correct horse");

// Gives an item only when the name occurs exactly once under root. Two matches return null just as
// none does, so an ambiguous name fails the test instead of picking one at random. Hidden items
// count too, which is why callers such as the recordUrl and otpRow checks ask isVisible()
// themselves.
QQuickItem* child(QQuickItem* root, const QString& name)
{
    QList<QQuickItem*> found;
    collect(root, name, found);
    return found.size() == 1 ? found.first() : nullptr;
}

// Compares the text on screen, not the record's own title, so a record without a title is found
// under its placeholder "(无标题)". Rows out of sight are not considered, and of two rows with the
// same title the first one found is returned.
QQuickItem* rowTitled(QQuickWindow* w, const QString& shownTitle)
{
    for (QQuickItem* row : findVisible(w, QStringLiteral("recordRow")))
        if (textOf(child(row, QStringLiteral("recordTitle"))) == shownTitle)
            return row;
    return nullptr;
}

// Takes the result of rowTitled() directly: a null row is passed on as a null item, because
// child() needs a real root to search.
bool clickIn(QQuickWindow* w, QQuickItem* row, const QString& name)
{
    return click(w, row ? child(row, name) : nullptr);
}

// The rows the list holds for its records now; a row handed back for reuse lingers,
// culled, among the visible items until the list needs it again.
QList<QQuickItem*> liveRows(QQuickWindow* w)
{
    // The rows are asked for by index from the list itself, so a row kept for reuse, which no
    // longer has an index, cannot slip in. With no list on screen the count is 0 and the result is
    // empty.
    QQuickItem* list = item(w, QStringLiteral("recordList"));
    QList<QQuickItem*> out;
    const int n = list ? list->property("count").toInt() : 0;
    for (int i = 0; i < n; ++i) {
        QQuickItem* r = nullptr;
        // itemAtIndex gives null for an index whose row has not been built, so the result can be
        // shorter than the list's count. Since r starts as null in each round, a call that fails
        // also adds nothing.
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, r), Q_ARG(int, i));
        if (r && r->isVisible())
            out << r;
    }
    return out;
}

// A missing item gives an invalid QColor. That differs from the opaque colours the tests compare
// with, so the comparison fails instead of dereferencing null.
QColor colorOf(QQuickItem* i)
{
    return i ? i->property("color").value<QColor>() : QColor();
}

// Only the top left corner is mapped; width and height are taken as they stand. The result is
// therefore right for items that are neither scaled nor rotated, and the item must not be null.
QRectF sceneRect(QQuickItem* i)
{
    return QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height()));
}

} // namespace

// Drives the screens through real clicks and keys, then checks three places against each other:
// the visible items, the view model, and what the loopback server or the disk holds. A test builds
// its own PanelHarness, but the server and the folder for files are shared by the whole run. Tests
// usually seed the server before starting the harness, because the start decides between the forms
// for a new and an existing vault.
class ScreensTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase() once before the first test and init() before each test
    // function, and also before each row of a data-driven one. The eight rows of unlockForms()
    // thus start from an empty server eight times.
    void initTestCase();
    void init();
    // Runs once, after the last test and while m_server still exists. A test with a server of its
    // own has to call releaseConnections() itself before that server goes away.
    void cleanupTestCase() { releaseConnections(); }

    void routingFollowsTheFlagsInOrder();
    void unlockForms_data();
    void unlockForms();
    void unlockErrorLineAndFootnote();
    void unlockButtonsAndKeys();
    void newVaultFromTheUnlockScreen();
    void quickUnlockButtonUnlocksWithTheKeyringPassword();
    void recordRowsShowWhatTheRecordHolds();
    void oneTimeCodeInTheListAndEditor();
    void mainScreenButtons();
    void importFromAnotherProgramThroughThePanel();
    void largeVaultBuildsOnlyTheShownRowsAndLines();
    void cipherLinesStartAt_data();
    void cipherLinesStartAt();
    void settingsToAnEmptyProviderCarryTheOpenVault();
    void editorEditsSavesAndCancels();
    void editorWithoutRecordDoesNothing();
    void settingsInputsPerProvider_data();
    void settingsInputsPerProvider();
    void settingsBindingsAndButtons();
    void fullWalk();

private:
    // Expects the unlock form of an existing vault on screen and ends on the main screen.
    void unlockThroughScreen(PanelHarness& h, const QString& password);

    // One server for the whole run. What it stores would outlive a test, so init() clears it.
    GistServer m_server {GistServer::Mode::GitHub};
    // Not emptied between tests, so the file names in it have to differ from test to test:
    // backup.enc.json in one, walk.enc.json in another. A leftover out.xml would break the check
    // that a refused export writes nothing.
    QTemporaryDir m_files;
};

// The token is the one providerConfig() puts into the settings, as settingsBindingsAndButtons()
// checks. A different one here would have the server turn the tests' own requests away.
void ScreensTest::initTestCase()
{
    m_server.setToken(kToken);
    QVERIFY(m_server.start());
}

// A gist left by an earlier test would turn the form for a new vault into the one for an existing
// vault. A text left on the clipboard could satisfy a copy check although the button did nothing.
void ScreensTest::init()
{
    m_server.clearGists();
    m_server.clearRequests();
    QApplication::clipboard()->clear();
}

// The field is retyped, not typed into, because it may still hold text from an earlier step. By
// default a failed check inside leaves this helper alone, and the calling test runs on into its
// own next check.
void ScreensTest::unlockThroughScreen(PanelHarness& h, const QString& password)
{
    QVERIFY(retype(h.window(), QStringLiteral("passwordField"), password));
    QVERIFY(click(h.window(), QStringLiteral("unlockButton")));
    // This wait ends on success and also as soon as the view model is not busy, which may already
    // be so right after the click. It therefore proves nothing by itself; the next wait is the one
    // that demands an open vault.
    QVERIFY(waitFor([&] { return !h.vm->locked() || !h.vm->busy(); }));
    QVERIFY(waitFor([&] { return !h.vm->locked(); }));
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
}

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

// The eight rows cover the combinations of the three conditions. The button is expected in one of
// them, "new=0 touch=1 bio=1": a new vault has no password to fetch, and the switch and the reader
// are both needed.
void ScreensTest::unlockForms_data()
{
    QTest::addColumn<bool>("isNew");
    QTest::addColumn<bool>("useTouchID");
    QTest::addColumn<bool>("biometry");
    QTest::addColumn<bool>("touchButton");

    for (bool isNew : {false, true})
        for (bool touch : {false, true})
            for (bool bio : {false, true})
                QTest::addRow("new=%d touch=%d bio=%d", isNew, touch, bio)
                    << isNew << touch << bio << (!isNew && touch && bio);
}

// Compares the form with the row's flags, then takes the envelope away under the running panel and
// expects the form for a new vault in the same window.
void ScreensTest::unlockForms()
{
    QFETCH(bool, isNew);
    QFETCH(bool, useTouchID);
    QFETCH(bool, biometry);
    QFETCH(bool, touchButton);

    // An envelope with no records in it is enough. The form depends on whether an envelope exists,
    // not on what it holds.
    if (!isNew)
        seedEnvelope(m_server, sealText({}, kPassword));
    StorageConfig cfg = providerConfig(m_server);
    cfg.useTouchID = useTouchID;
    PanelHarness h;
    // Set before start(), so that the view model meets the row's state from its first look on.
    h.bio->available = biometry;
    VaultViewModel& vm = h.start(cfg);
    QCOMPARE(vm.isNew(), isNew);
    QQuickWindow* w = h.window();

    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    // The second argument chooses masked or plain inputs. A new vault shows password and
    // confirmation, an existing one the password; the next line makes sure that neither of them is
    // shown in clear.
    QCOMPARE(visibleFields(w, true), isNew ? 2 : 1);
    QCOMPARE(visibleFields(w, false), 0);
    QCOMPARE(textOf(item(w, QStringLiteral("unlockHeading"))), isNew ? QStringLiteral("创建芸笥") : QStringLiteral("解锁芸笥"));
    QCOMPARE(textOf(item(w, QStringLiteral("unlockButton"))), isNew ? QStringLiteral("创建并解锁") : QStringLiteral("解锁"));
    QCOMPARE(textOf(item(w, QStringLiteral("unlockNotice"))), QStringLiteral("主密码只在本机参与派生，不会上传或保存。"));
    QCOMPARE(item(w, QStringLiteral("passwordField"))->property("placeholderText").toString(), QStringLiteral("主密码"));
    if (isNew)
        QCOMPARE(item(w, QStringLiteral("confirmField"))->property("placeholderText").toString(), QStringLiteral("确认主密码"));
    // item() gives null for an item that is not shown, so the comparison with null tests whether
    // the button is visible.
    QCOMPARE(item(w, QStringLiteral("quickUnlockButton")) != nullptr, touchButton);
    if (touchButton)
#ifdef Q_OS_MACOS
        QCOMPARE(textOf(item(w, QStringLiteral("quickUnlockButton"))), QStringLiteral("Touch ID 解锁"));
#else
        QCOMPARE(textOf(item(w, QStringLiteral("quickUnlockButton"))), QStringLiteral("系统验证解锁"));
#endif
    QCOMPARE(textOf(item(w, QStringLiteral("storageSettingsButton"))), QStringLiteral("存储设置"));

    // The form follows isNew without any action: the provider loses the envelope and is asked again.
    m_server.clearGists();
    // Waits until the coroutine has finished while events go on being handled, so isNew() already
    // reflects the answer of the emptied server when it is checked below.
    QCoro::waitFor(vm.loadEnvelope());
    settle(w);
    QVERIFY(vm.isNew());
    QCOMPARE(visibleFields(w, true), 2);
    // Holds in the row where the button was shown a moment ago too: becoming a new vault takes it
    // away.
    QVERIFY(!item(w, QStringLiteral("quickUnlockButton")));
}

// The error line may appear and disappear, but it must not move the rest. The footnote's bottom
// edge is therefore measured before and after the message is set.
void ScreensTest::unlockErrorLineAndFootnote()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();

    // No message: no error line at all.
    QCOMPARE(vm.errorMessage(), QString());
    QVERIFY(!item(w, QStringLiteral("unlockError")));
    // item() finds nothing while findAll() finds one: the error line exists but is hidden, so it
    // takes effect as soon as a message is set.
    QCOMPARE(findAll(w, QStringLiteral("unlockError")).size(), 1);
    QQuickItem* footnote = item(w, QStringLiteral("unlockFootnote"));
    QVERIFY(footnote);
    const qreal footBottom = sceneRect(footnote).bottom();
    // The window is 560 high and the footnote ends 20 above its lower edge, at 540. The value is
    // kept to show at the end that the error line has not pushed it.
    QCOMPARE(footBottom, 560.0 - 20);
    QCOMPARE(textOf(item(w, QStringLiteral("footnoteKdfText"))), QStringLiteral("PBKDF2 60万次"));
    QCOMPARE(textOf(item(w, QStringLiteral("footnoteCipherText"))), QStringLiteral("AES-256-GCM"));
    for (const char* icon : {"footnoteKdfIcon", "footnoteCipherIcon"})
        QCOMPARE(item(w, QString::fromLatin1(icon))->property("status").toInt(), 1); // Image.Ready

    // A message (even a success text) is shown in red between the buttons and the footnote.
    vm.setErrorMessage(QStringLiteral("导入成功，请用该备份的主密码解锁"));
    settle(w);
    QQuickItem* error = item(w, QStringLiteral("unlockError"));
    QVERIFY(error);
    QCOMPARE(textOf(error), vm.errorMessage());
    // The unlock screen has one colour for the message line. The settings screen shows the same
    // property in grey, as settingsBindingsAndButtons() checks.
    QCOMPARE(colorOf(error), QColor(QStringLiteral("#d70015")));
    QVERIFY(sceneRect(error).top() >= sceneRect(item(w, QStringLiteral("unlockButtons"))).bottom());
    QVERIFY(sceneRect(error).bottom() <= sceneRect(footnote).top());
    QCOMPARE(sceneRect(footnote).bottom(), footBottom);
}

// Walks one locked vault through leaving and returning, a wrong password and the right one. The
// typed text must survive the visit to the settings and must be gone after the unlock.
void ScreensTest::unlockButtonsAndKeys()
{
    seedEnvelope(m_server, sealText({makeRecord("邮箱", "", "", "pw", "")}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();

    QVERIFY(type(w, QStringLiteral("passwordField"), kPassword));

    // "存储设置" shows the settings while locked; "取消" comes back with the typed text.
    QVERIFY(click(w, QStringLiteral("storageSettingsButton")));
    QCOMPARE(h.screen(), QStringLiteral("settingsView"));
    QVERIFY(vm.locked());
    // The text in the password field has to come back with the screen, so "取消" must neither clear
    // nor reload what was typed.
    QVERIFY(click(w, QStringLiteral("settingsCancelButton")));
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QCOMPARE(textOf(item(w, QStringLiteral("passwordField"))), kPassword);

    // A wrong password: the error line tells, the vault stays locked.
    QVERIFY(retype(w, QStringLiteral("passwordField"), QStringLiteral("wrong")));
    QVERIFY(click(w, QStringLiteral("unlockButton")));
    QVERIFY(waitFor([&] { return !vm.errorMessage().isEmpty(); }));
    settle(w);
    QVERIFY(vm.locked());
    QVERIFY(item(w, QStringLiteral("unlockError")));

    // While the unlock works, its buttons are disabled and the busy mark shows.
    bool sawBusy = false, buttonsOffWhileBusy = true, markWhileBusy = true;
    // The busy state can pass between two polls, so the buttons are looked at inside the signal,
    // at the moment busy becomes true. With w as the context object the connection ends with the
    // window. The lambda refers to local variables, so the signal must not fire after the test has
    // left this scope.
    QObject::connect(&vm, &VaultViewModel::busyChanged, w, [&] {
        if (!vm.busy())
            return;
        // The two other flags start as true and can only be turned off. Without sawBusy they would
        // pass even if the signal had never come.
        sawBusy = true;
        for (const char* b : {"unlockButton", "storageSettingsButton"})
            buttonsOffWhileBusy &= !item(w, QString::fromLatin1(b))->isEnabled();
        markWhileBusy &= item(w, QStringLiteral("unlockBusy")) != nullptr;
    });
    // The field still holds "wrong" from the refused attempt, so it is replaced and not added to.
    QVERIFY(retype(w, QStringLiteral("passwordField"), kPassword));
    QVERIFY(click(w, QStringLiteral("unlockButton")));
    QVERIFY(waitFor([&] { return !vm.locked(); }));
    QVERIFY(sawBusy);
    QVERIFY(buttonsOffWhileBusy);
    QVERIFY(markWhileBusy);
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    // Once the vault is open the typed master password must no longer be held in the form's
    // property.
    QCOMPARE(vm.password(), QString());
}

// Creates a vault with no record in it. The server's content is checked on both sides: nothing is
// stored after the mismatch, and a complete envelope is there after the success.
void ScreensTest::newVaultFromTheUnlockScreen()
{
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    QVERIFY(vm.isNew());

    // Tab goes from the password to the confirmation field.
    item(w, QStringLiteral("passwordField"))->forceActiveFocus();
    // Tab has to reach the confirmation directly, without stopping at anything between the two
    // fields.
    QTest::keyClick(w, Qt::Key_Tab);
    QVERIFY(item(w, QStringLiteral("confirmField"))->hasActiveFocus());

    QVERIFY(type(w, QStringLiteral("passwordField"), QStringLiteral("one")));
    QVERIFY(type(w, QStringLiteral("confirmField"), QStringLiteral("two")));
    // Return in the confirmation field creates, as the button does.
    QTest::keyClick(w, Qt::Key_Return);
    QVERIFY(waitFor([&] { return !vm.errorMessage().isEmpty(); }));
    settle(w);
    QCOMPARE(textOf(item(w, QStringLiteral("unlockError"))), QStringLiteral("两次输入不一致"));
    // The mismatch is found before anything is sent, so an abandoned creation leaves no gist
    // behind.
    QVERIFY(m_server.gists().isEmpty());

    // Only the confirmation is corrected. The password field has kept "one" through the failed
    // attempt, otherwise the two would differ again.
    QVERIFY(retype(w, QStringLiteral("confirmField"), QStringLiteral("one")));
    QVERIFY(click(w, QStringLiteral("unlockButton")));
    QVERIFY(waitFor([&] { return !vm.locked(); }));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    const auto stored = storedEnvelope(m_server);
    QVERIFY(stored);
    // The envelope is written at creation, not with the first record, and it opens to an empty
    // list under the new password.
    QCOMPARE(openText(*stored, QStringLiteral("one")), QList<VaultRecord>());
}

// Follows the remembered password from the first unlock to its use, counting how often the
// identity check is asked, and then lets that check fail.
void ScreensTest::quickUnlockButtonUnlocksWithTheKeyringPassword()
{
    seedEnvelope(m_server, sealText({makeRecord("t", "", "", "s", "")}, kPassword));
    StorageConfig cfg = providerConfig(m_server);
    // The switch in the settings and an available check are both needed for the button to appear
    // on the unlock screen.
    cfg.useTouchID = true;
    PanelHarness h;
    h.bio->available = true;
    VaultViewModel& vm = h.start(cfg);
    QQuickWindow* w = h.window();

    // The first password unlock on this installation asks the gate once, then puts the
    // password into the keyring.
    unlockThroughScreen(h, kPassword);
    QCOMPARE(h.bio->evaluations, 1);
    QVERIFY(click(w, QStringLiteral("lockButton")));
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QVERIFY(click(w, QStringLiteral("quickUnlockButton")));
    QVERIFY(waitFor([&] { return !vm.locked(); }));
    // The count goes from 1 to 2: the quick unlock asks again and does not rely on the check
    // passed at the password unlock.
    QCOMPARE(h.bio->evaluations, 2);
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QCOMPARE(vm.recordList().size(), 1);

    // A failed check keeps the vault locked and says why.
    vm.lock();
    settle(w);
    // Changes the outcome for the next request while the password stays remembered, so the vault
    // can remain locked only because of the failed check.
    h.bio->outcome = FakeBiometricState::Outcome::Fail;
    QVERIFY(click(w, QStringLiteral("quickUnlockButton")));
    QVERIFY(waitFor([&] { return vm.errorMessage() == QStringLiteral("系统身份验证未通过"); }));
    QVERIFY(vm.locked());
    // Waited for to its end, so that no settings work is still running when the harness is
    // destroyed.
    QCoro::waitFor(vm.clearSettingsTask());
}

// Uses one record with nothing in it and one with nearly everything, so the empty case of a row's
// fields is seen beside the filled one. Search and reveal are then tried on the same list.
void ScreensTest::recordRowsShowWhatTheRecordHolds()
{
    const VaultRecord bare = makeRecord("", "", "", "", "");
    const VaultRecord full = makeRecord("邮箱", "工作", "li", "pw-1", "https://mail.example.com");
    seedEnvelope(m_server, sealText({bare, full}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockThroughScreen(h, kPassword);

    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 2);
    // The record's title is empty; the row shows a placeholder, and that is what the lookup goes
    // by.
    QQuickItem* bareRow = rowTitled(w, QStringLiteral("(无标题)"));
    QQuickItem* fullRow = rowTitled(w, QStringLiteral("邮箱"));
    QVERIFY(bareRow && fullRow);

    // Holds item pointers, so the rows have to stay built while the loop runs. That is the case
    // here, as neither the records nor the search change until it is over.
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
        QVERIFY(clickIn(w, e.row, QStringLiteral("revealButton")));
        // For the bare record the revealed text is empty, so it differs from the eight bullets and
        // does not give the length away before the click.
        QCOMPARE(textOf(secret), e.secret);
        // The button's label stays the same while the secret is shown, unlike the editor's button,
        // which changes to "隐藏".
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
    QCOMPARE(vm.search(), QStringLiteral("邮"));
    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 1);
    // type() adds to what is in the field, so the search is now "邮zzz", which neither record
    // contains.
    QVERIFY(type(w, QStringLiteral("searchField"), QStringLiteral("zzz")));
    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 0);
    QVERIFY(retype(w, QStringLiteral("searchField"), QString()));
    QCOMPARE(findVisible(w, QStringLiteral("recordRow")).size(), 2);

    // An id revealed under an equivalent spelling shows that row's secret in clear.
    VaultRecord accented = makeRecord(QStringLiteral("咖啡"), "", "", QStringLiteral("pw-accent"), "");
    // The id is stored as e followed by a combining accent, five code units, and later revealed
    // with the single character é, four code units. The two are canonically equivalent but not
    // equal code unit by code unit, so a plain comparison would leave the row masked.
    accented.id = QStringLiteral("Cafe\u0301");
    vm.saveRecord(accented);
    settle(w);
    QQuickItem* accentedRow = rowTitled(w, QStringLiteral("咖啡"));
    QVERIFY(accentedRow);
    QCOMPARE(textOf(child(accentedRow, QStringLiteral("recordSecret"))), QString(8, QChar(0x2022)));
    vm.toggleReveal(QStringLiteral("Caf\u00e9"));
    settle(w);
    QCOMPARE(textOf(child(accentedRow, QStringLiteral("recordSecret"))), accented.secret);
    // Saving the record started a sync. It is waited for so that it does not run into the end of
    // the test or the next clearing of the server.
    QVERIFY(waitFor([&] { return !vm.syncing(); }));
}

// "导入" → "从其他密码管理器导入…": the preview on the main screen, then one change and one "撤销";
// "导出" → KeePass XML asks for the master password first.
void ScreensTest::importFromAnotherProgramThroughThePanel()
{
    // Matches the first line of the file below in title, address and account but not in password,
    // so the import has one record to match and one to add.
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
    f.close();
    h.dialogs->openPath = csv;
    QVERIFY(click(w, QStringLiteral("importButton")));
    QVERIFY(click(w, QStringLiteral("importOtherItem")));
    QVERIFY(waitFor([&] { return vm.importPreviewPending(); }));
    settle(w);
    const QString preview = textOf(item(w, QStringLiteral("importPreviewText")));
    QVERIFY2(preview.contains(QStringLiteral("将新增 1 条记录")) && preview.contains(QStringLiteral("第 4 行")), qPrintable(preview));
    // The choice to update matches is offered but not taken, so the password "new" from the file
    // must not replace "old" below.
    QVERIFY(item(w, QStringLiteral("importUpdateMatches")));
    QVERIFY(click(w, QStringLiteral("importPreviewConfirm")));
    QVERIFY(!item(w, QStringLiteral("importPreview")));
    QCOMPARE(vm.recordList().size(), 2);
    QCOMPARE(vm.recordList().first().secret, QStringLiteral("old")); // the match was skipped
    QVERIFY(textOf(item(w, QStringLiteral("mainMessage"))).contains(QStringLiteral("明文")));
    QCOMPARE(textOf(item(w, QStringLiteral("undoText"))), QStringLiteral("已导入 1 条记录"));
    QVERIFY(click(w, QStringLiteral("undoButton")));
    // One press takes back the whole import and leaves the record that was there before it.
    QCOMPARE(vm.recordList().size(), 1);

    QVERIFY(click(w, QStringLiteral("exportButton")));
    QVERIFY(click(w, QStringLiteral("exportXmlItem")));
    QCOMPARE(textOf(item(w, QStringLiteral("plainExportWarning"))), QStringLiteral("导出的文件不加密"));
    const QString out = m_files.filePath(QStringLiteral("out.xml"));
    h.dialogs->savePath = out;
    QVERIFY(type(w, QStringLiteral("plainExportPassword"), QStringLiteral("wrong")));
    QVERIFY(click(w, QStringLiteral("plainExportConfirm")));
    QVERIFY(waitFor([&] { return vm.noticeIsError(); }));
    // The password is checked before the file is opened for writing; a refused export leaves not
    // even an empty file.
    QVERIFY(!QFile::exists(out));
    // type() adds to the text in the field, so the right password can only be accepted if the
    // refusal has emptied it.
    QVERIFY(type(w, QStringLiteral("plainExportPassword"), kPassword));
    QVERIFY(click(w, QStringLiteral("plainExportConfirm")));
    QVERIFY(waitFor([&] { return QFile::exists(out); }));
    // The file holds the secrets in clear, so neither the group nor others may read it. The mask
    // keeps just those two bits, and the result must be empty.
    QCOMPARE(QFileInfo(out).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    QVERIFY(vm.notice().contains(QStringLiteral("不加密")));
}

// A row with a code shows the code and its seconds (never the key), ticking only while the
// panel is shown and the vault open; its button and Ctrl+T copy the code. The editor says
// beside the field why a key is refused and saves nothing.
void ScreensTest::oneTimeCodeInTheListAndEditor()
{
    // One record with a key and one without, so that the code line can be seen and missed in the
    // same list. The second record later gets its key through the editor.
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
    QVERIFY(!child(plainRow, QStringLiteral("otpRow"))->isVisible());
    QVERIFY(child(codedRow, QStringLiteral("otpRow"))->isVisible());
    // The six digits are shown in two groups with a space between them. The space belongs to the
    // display; the copied code has none.
    const QRegularExpression shown(QStringLiteral("^\\d{3} \\d{3}$"));
    auto codeText = [&] { return textOf(child(codedRow, QStringLiteral("otpCode"))); };
    QVERIFY2(shown.match(codeText()).hasMatch(), qPrintable(codeText()));
    // The expected code is computed for the view model's own otpTime(), not for the clock. No
    // events run between the two readings, so the comparison cannot fall across a change of code.
    QCOMPARE(QString(codeText()).remove(u' '), vm.otpCode(coded.id, vm.otpTime()));
    QVERIFY(textOf(child(codedRow, QStringLiteral("otpSeconds"))).endsWith(QStringLiteral(" 秒")));
    // The seconds move on while shown.
    const qint64 t0 = vm.otpTime();
    // Waits for the tick itself. The line after it then checks that the row shows the seconds that
    // belong to the new time, not those of the last one.
    QVERIFY(waitFor([&] { return vm.otpTime() > t0; }));
    QCOMPARE(textOf(child(codedRow, QStringLiteral("otpSeconds"))),
             QStringLiteral("%1 秒").arg(vm.otpSecondsLeft(coded.id, vm.otpTime())));
    // Goes through the hidden items too, so the row without a code is included. The text looked
    // for is the beginning of the key.
    for (QQuickItem* i : findAll(w, QStringLiteral("otpCode")))
        QVERIFY(!textOf(i).contains(QStringLiteral("GEZD")));

    QVERIFY(clickIn(w, codedRow, QStringLiteral("copyOtpButton")));
    const QString copied = QApplication::clipboard()->text();
    QCOMPARE(copied.size(), 6);
    QVERIFY(vm.status().startsWith(QStringLiteral("已复制验证码")));
    // Emptied so that the six characters checked after Ctrl+T must come from the key and not from
    // the button pressed before.
    QApplication::clipboard()->clear();
    // Ctrl+T on the selected row.
    QVERIFY(click(w, QStringLiteral("searchField")));
    QTest::keyClick(w, Qt::Key_Down);
    QQuickItem* list = item(w, QStringLiteral("recordList"));
    QVERIFY(list->hasActiveFocus());
    // The row index counts in the filtered list, whose order need not be that of recordList(), so
    // the record is looked up there.
    const int codedIndex = vm.filteredRecordList().indexOf(vm.recordList().at(0));
    list->setProperty("currentIndex", codedIndex);
    QTest::keyClick(w, Qt::Key_T, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text().size(), 6);

    // Hidden or locked, no timer runs.
    h.panel->hide();
    // Hiding stops the ticking through the panel's own notification, hence the wait. The vault
    // stays open, so showing the panel again is enough to start it.
    QVERIFY(waitFor([&] { return !vm.otpTicking(); }));
    QVERIFY(!vm.panelShown());
    h.panel->show();
    QVERIFY(waitFor([&] { return vm.otpTicking(); }));

    // The editor: a refused key is said beside the field and nothing is saved.
    vm.editRecord(plain.id);
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QCOMPARE(textOf(item(w, QStringLiteral("otpFieldLabel"))), QStringLiteral("两步验证"));
    // The error text is present once but hidden, the same pattern as the error line on the unlock
    // screen.
    QVERIFY(findVisible(w, QStringLiteral("otpError")).isEmpty() && findAll(w, QStringLiteral("otpError")).size() == 1);
    // Well formed except for the number of digits: 7 is refused because 6 and 8 are the supported
    // lengths, so the message below is about that and not about the key.
    QVERIFY(type(w, QStringLiteral("otpField"), QStringLiteral("otpauth://totp/x?secret=GEZDGNBV&digits=7")));
    QVERIFY(click(w, QStringLiteral("editorSaveButton")));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QVERIFY(item(w, QStringLiteral("otpError"))->isVisible());
    QCOMPARE(textOf(item(w, QStringLiteral("otpError"))), QStringLiteral("两步验证位数只支持 6 或 8"));
    // Compares the whole record, so a refused save must not have changed its time or another field
    // either.
    QCOMPARE(vm.recordList().at(1), plain);
    QVERIFY(retype(w, QStringLiteral("otpField"), QStringLiteral("GEZD GNBV GY3T QOJQ")));
    // The message goes as soon as the text is changed, before saving is tried again.
    QVERIFY(findVisible(w, QStringLiteral("otpError")).isEmpty() && findAll(w, QStringLiteral("otpError")).size() == 1);
    QVERIFY(click(w, QStringLiteral("editorSaveButton")));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    // A bare key is stored as an otpauth address: the spaces are dropped and the record's title
    // becomes the label. "GEZD GNBV GY3T QOJQ" under "Wiki" gives the text below.
    QCOMPARE(vm.recordList().at(1).otp, QStringLiteral("otpauth://totp/Wiki?secret=GEZDGNBVGY3TQOJQ"));
    QVERIFY(child(rowTitled(w, QStringLiteral("Wiki")), QStringLiteral("otpRow"))->isVisible());

    vm.lock();
    // Checked without a wait: locking stops the ticking at once.
    QVERIFY(!vm.otpTicking());
    QVERIFY(waitFor([&] { return !vm.syncing(); }));
}

// Presses the main screen's buttons one after the other on the same vault, so later steps rely on
// earlier ones: after the deletion one record is left, and after the import the vault opens with a
// different password.
void ScreensTest::mainScreenButtons()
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
    // The view may be at most 100 high. With the long envelope seeded above, the rest has to be
    // reached by scrolling, as the content height shows.
    QVERIFY(cipher->height() <= 100);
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
    // 36 characters are a UUID in text form without braces: 32 hex digits and 4 hyphens. The next
    // line requires upper case.
    QCOMPARE(fresh->id.size(), 36);
    QCOMPARE(fresh->id, fresh->id.toUpper());
    for (const char* f : {"titleField", "categoryField", "usernameField", "secretField", "urlField", "notesField"})
        QCOMPARE(textOf(item(w, QString::fromLatin1(f))), QString());
    QVERIFY(click(w, QStringLiteral("editorCancelButton")));
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QCOMPARE(vm.recordList().size(), 2);
    // Neither opening the editor nor cancelling it may contact the server, so the number of
    // requests has to be unchanged.
    QCOMPARE(m_server.requests().size(), writesBefore);

    // "删除" removes at once and stores the rest.
    QVERIFY(clickIn(w, rowTitled(w, QStringLiteral("甲")), QStringLiteral("deleteButton")));
    // Uses liveRows() because the deleted record's row may remain among the visible items until
    // the list reuses it.
    QCOMPARE(liveRows(w).size(), 1);
    QCOMPARE(textOf(child(liveRows(w).first(), QStringLiteral("recordTitle"))), QStringLiteral("乙"));
    // Both conditions are needed: before the write has begun, syncing() can be false already, and
    // the status text tells that it has gone through.
    QVERIFY(waitFor([&] { return !vm.syncing() && vm.status() == QStringLiteral("已同步"); }));
    QCOMPARE(openText(*storedEnvelope(m_server), kPassword), QList<VaultRecord>({b}));

    // Export writes the records on screen, sealed with the session password.
    const QString backup = m_files.filePath(QStringLiteral("backup.enc.json"));
    h.dialogs->savePath = backup;
    QVERIFY(click(w, QStringLiteral("exportButton")));
    QVERIFY(click(w, QStringLiteral("exportBackupItem"))); // "导出" offers the backup first
    // One dialog for one export: choosing the menu entry must not ask for the path twice.
    QCOMPARE(h.dialogs->saveCalls, 1);
    QFile f(backup);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The backup is opened with the session password and compared with the whole list, so it is a
    // sealed copy and not the plain records.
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
    // The folder in the path does not exist, so the file cannot be created. The same message item
    // is read again, which shows that its text and colour follow the result.
    QVERIFY(click(w, QStringLiteral("exportButton")));
    QVERIFY(click(w, QStringLiteral("exportBackupItem"))); // "导出" offers the backup first
    QVERIFY(textOf(message).startsWith(QStringLiteral("导出失败：")));
    QCOMPARE(colorOf(message), QColor(QStringLiteral("#d70015")));

    const QString other = m_files.filePath(QStringLiteral("other.enc.json"));
    // Sealed under a different password and holding a record that was just deleted, so the
    // replaced vault cannot be taken for the old one.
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
    // The cancelled question must leave no trace: nothing pending and the vault still open, so the
    // second attempt starts from the beginning.
    QVERIFY(!vm.importPending());
    QVERIFY(!vm.locked());
    QVERIFY(click(w, QStringLiteral("importButton")));
    QVERIFY(click(w, QStringLiteral("importBackupItem"))); // "导入" offers the backup first
    QVERIFY(waitFor([&] { return vm.importPending(); }));
    settle(w);
    QVERIFY(click(w, QStringLiteral("importConfirmButton")));
    QVERIFY(waitFor([&] { return vm.errorMessage() == QStringLiteral("导入成功，请用该备份的主密码解锁"); }));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QCOMPARE(textOf(item(w, QStringLiteral("unlockError"))), vm.errorMessage());
    // The imported text is stored exactly as it was in the file. It is not sealed again, which is
    // why the vault now opens with the backup's password.
    QCOMPARE(*storedEnvelope(m_server), otherText);
    unlockThroughScreen(h, QStringLiteral("other pass"));

    // "设置" and "锁定".
    QVERIFY(click(w, QStringLiteral("settingsButton")));
    QCOMPARE(h.screen(), QStringLiteral("settingsView"));
    // Going to the settings leaves the vault open, so cancelling returns to the main screen and
    // not to the unlock screen.
    QVERIFY(!vm.locked());
    QVERIFY(click(w, QStringLiteral("settingsCancelButton")));
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QVERIFY(click(w, QStringLiteral("lockButton")));
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QCOMPARE(vm.status(), QStringLiteral("已锁定"));
}

// Changes the storage address while a vault is open. The new server holds nothing, and the test
// expects the envelope to arrive there, the vault to stay open and the cipher view to show what
// was stored.
void ScreensTest::settingsToAnEmptyProviderCarryTheOpenVault()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockThroughScreen(h, kPassword);

    // Saved settings that point at an empty provider carry the open vault there.
    GistServer empty(GistServer::Mode::GitHub);
    // Given the same token as the first server, so that the address is the one setting that has to
    // change.
    empty.setToken(kToken);
    QVERIFY(empty.start());
    vm.settings()->setGithubApi(empty.baseUrl());
    QCoro::waitFor(vm.saveSettingsTask());
    // Saving the settings and writing the envelope are two steps. The flush waits up to 30 seconds
    // for the write and reports whether it went through, so the server can be read right after it.
    QVERIFY(QCoro::waitFor(vm.flushTask(30000)));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QVERIFY(vm.hasEnvelope());
    QVERIFY(storedEnvelope(empty));
    QCOMPARE(openText(*storedEnvelope(empty), kPassword), vm.recordList());
    QVERIFY(click(w, QStringLiteral("cipherButton")));
    QCOMPARE(textOf(item(w, QStringLiteral("cipherText"))), vm.envelope());
    // The local server was declared after the harness and is therefore destroyed before it. The
    // connections are released here, while both still exist.
    releaseConnections();
}

namespace {

QList<VaultRecord> manyRecords(int n)
{
    QList<VaultRecord> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i)
        out << makeRecord(QStringLiteral("记录 %1").arg(i), QStringLiteral("分类"), QStringLiteral("user%1").arg(i),
                          QStringLiteral("secret-%1").arg(i), i % 2 ? QStringLiteral("https://example.com/%1").arg(i) : QString());
    return out;
}

// Functions declared in QML take and return QVariant when untyped, so the arguments are passed on
// as such. The number of arguments is fixed in each invokeMethod call, hence the switch: it covers
// none to two. More arguments, or a call that fails, give an invalid QVariant.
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

// A value that is not a list gives an empty result. Since even an empty text has one line starting
// at 0, a failed call() shows up as a difference in cipherLinesStartAt().
QList<int> intsOf(const QVariant& v)
{
    QList<int> out;
    for (const QVariant& e : v.toList())
        out << e.toInt();
    return out;
}

} // namespace

// Guards against building an item for every record or every line of text. It counts the items that
// exist, hidden ones included, and at the same time checks that the whole text can still be read,
// selected and copied although few of its lines are there.
void ScreensTest::largeVaultBuildsOnlyTheShownRowsAndLines()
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
    QCOMPARE(list->property("count").toInt(), kRecords);
    // Rounded up by adding one: a list 400 high with rows of 60 gives 6 + 1 = 7, and up to 21 rows
    // may then exist. The factor of three leaves room for rows built ahead and for rows kept for
    // reuse.
    const int rowsInSight = int(list->height() / findVisible(w, QStringLiteral("recordRow")).first()->height()) + 1;
    auto rowsBuilt = [&] { return int(findAll(w, QStringLiteral("recordRow")).size()); };
    QVERIFY2(rowsBuilt() <= 3 * rowsInSight, qPrintable(QString::number(rowsBuilt())));
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    settle(w);
    QVERIFY2(rowsBuilt() <= 3 * rowsInSight, qPrintable(QString::number(rowsBuilt())));
    // The accounts containing "user2" are user2, 20 to 29, 200 to 299 and 2000 to 2999, which
    // makes 1111.
    QVERIFY(type(w, QStringLiteral("searchField"), QStringLiteral("user2")));
    // The result must still be longer than the view, otherwise the limit checked next would hold
    // for a list that builds all its rows.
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
    // Makes the limit of 60 lines below mean something: a short envelope would stay under it even
    // with all its lines built.
    QVERIFY(envelope.size() > 100000);
    QCOMPARE(textOf(cipher), envelope);
    const QList<int> starts = intsOf(cipher->property("starts"));
    const int columns = cipher->property("columns").toInt();
    QVERIFY(columns > 20);
    // Division rounded up, right for a text without line breaks. With 80 columns, 100001
    // characters need (100001 + 79) / 80 = 1251 lines, the last one holding a single character.
    QCOMPARE(starts.size(), (envelope.size() + columns - 1) / columns);
    QString joined;
    // The lines are joined by their computed limits and not by the items, because most of them
    // have no item. A character lost or doubled at a line's edge would show here.
    for (int i = 0; i < starts.size(); ++i)
        joined += envelope.mid(starts[i], call(cipher, "lineEnd", {i}).toInt() - starts[i]);
    QCOMPARE(joined, envelope);
    const auto lines = findAll(w, QStringLiteral("cipherLineText"));
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.size() <= 60, qPrintable(QString::number(lines.size())));
    for (QQuickItem* line : lines) {
        QVERIFY(textOf(line).size() <= columns);
        // Leaves 12 units free at the right edge and allows one for rounding of the text width.
        QVERIFY(line->x() + line->property("implicitWidth").toReal() <= cipher->width() - 12 + 1);
    }

    // Dragging from the first line into the third selects across lines; the copy key puts
    // exactly that on the clipboard; select-all then copy gives the whole envelope.
    QQuickItem* area = item(w, QStringLiteral("cipherSelectArea"));
    QVERIFY(area);
    const qreal charWidth = cipher->property("charWidth").toReal();
    const qreal lineHeight = lines.first()->height();
    const qreal left = cipher->property("leftPadding").toReal();
    // The middle of the first line, so that small differences in line height do not move the press
    // into its neighbour.
    const qreal top = 4 + lineHeight / 2;
    const QPoint from = area->mapToScene(QPointF(left + 3 * charWidth, top)).toPoint();
    // Two line heights further down and at the seventh column, so the drag ends in the third line.
    const QPoint to = area->mapToScene(QPointF(left + 7 * charWidth, top + 2 * lineHeight)).toPoint();
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, from);
    // A stop halfway makes it a drag with several positions, as a hand would make it, before the
    // pointer reaches its end.
    QTest::mouseMove(w, (from + to) / 2);
    QTest::mouseMove(w, to);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, to);
    settle(w);
    QCOMPARE(cipher->property("selectionStart").toInt(), 3);
    // Positions count through the whole text. With 80 columns the drag from column 3 of the first
    // line to column 7 of the third goes from 3 to 167, which is 164 characters, or 2 * 80 + 4.
    QCOMPARE(cipher->property("selectionEnd").toInt(), 2 * columns + 7);
    QCOMPARE(cipher->property("selectedText").toString(), envelope.mid(3, 2 * columns + 4));
    QApplication::clipboard()->clear();
    QTest::keySequence(w, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), envelope.mid(3, 2 * columns + 4));
    QTest::keySequence(w, QKeySequence::SelectAll);
    QTest::keySequence(w, QKeySequence::Copy);
    // Copies far more than the built lines hold, so the selection has to be taken from the text
    // and not from the items.
    QCOMPARE(QApplication::clipboard()->text(), envelope);

    // Scrolled to the end, the last line ends the text and still only a few lines exist.
    QMetaObject::invokeMethod(cipher, "positionViewAtEnd");
    settle(w);
    QVERIFY(findAll(w, QStringLiteral("cipherLineText")).size() <= 60);
    bool lastShown = false;
    // Empty texts are excluded, because endsWith() is true for an empty string and any blank line
    // would pass.
    for (QQuickItem* line : findVisible(w, QStringLiteral("cipherLineText")))
        lastShown |= !textOf(line).isEmpty() && envelope.endsWith(textOf(line));
    QVERIFY(lastShown);
    QVERIFY(click(w, QStringLiteral("cipherButton")));
    // Hiding the view removes its lines altogether; findAll() would still count lines that were
    // merely hidden.
    QVERIFY(findAll(w, QStringLiteral("cipherLineText")).isEmpty());
}

// A line ends when it is full or at a line break, and the break itself belongs to no line. In
// "abc\ndefghijk" with 5 columns the break at 3 puts the next start at 4, and "defgh" fills up to
// 9. A break right after a full line is swallowed, so "abcde\nf" gives 0 and 6 without an empty
// line between them, while a trailing break does open an empty last line.
void ScreensTest::cipherLinesStartAt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QList<int>>("starts");
    QTest::newRow("empty") << QString() << 5 << QList<int> {0};
    QTest::newRow("shorter than a line") << QStringLiteral("abc") << 5 << QList<int> {0};
    QTest::newRow("exactly a line") << QStringLiteral("abcde") << 5 << QList<int> {0};
    QTest::newRow("one past a line") << QStringLiteral("abcdef") << 5 << QList<int> {0, 5};
    QTest::newRow("break inside") << QStringLiteral("abc\ndefghijk") << 5 << QList<int> {0, 4, 9};
    QTest::newRow("break after a full line") << QStringLiteral("abcde\nf") << 5 << QList<int> {0, 6};
    QTest::newRow("empty line between") << QStringLiteral("ab\n\ncd") << 5 << QList<int> {0, 3, 4};
    QTest::newRow("trailing break") << QStringLiteral("abc\n") << 5 << QList<int> {0, 4};
    QTest::newRow("one column") << QStringLiteral("密文") << 1 << QList<int> {0, 1};
}

// The function under test belongs to the cipher view, so a vault has to be opened and the view
// shown to reach it. The envelope on screen plays no part; the row's text and columns are passed
// in directly.
void ScreensTest::cipherLinesStartAt()
{
    QFETCH(QString, text);
    QFETCH(int, columns);
    QFETCH(QList<int>, starts);
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    h.start(providerConfig(m_server));
    unlockThroughScreen(h, kPassword);
    QVERIFY(click(h.window(), QStringLiteral("cipherButton")));
    QQuickItem* cipher = item(h.window(), QStringLiteral("cipherText"));
    QVERIFY(cipher);
    QCOMPARE(intsOf(call(cipher, "sliceStarts", {text, columns})), starts);
}

// Edits one record twice, first cancelled and then saved. The cancelled round shows that typing
// changes a copy and not the stored record; the saved round shows what is kept, the id, and what
// is renewed, the time.
void ScreensTest::editorEditsSavesAndCancels()
{
    VaultRecord r = makeRecord("路由器", "网络", "admin", "old-pass", "http://192.168.1.1", "二楼");
    // Far in the past, so that the time set by saving is later. Times in this one ISO form sort as
    // text in the order of time, which is what the comparison near the end relies on.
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
        QVERIFY(sceneRect(l).right() <= sceneRect(item(w, name)).left());
        // Labels and inputs may differ in height, so their centres are compared, with less than 4
        // units between them.
        QVERIFY(qAbs(sceneRect(l).center().y() - sceneRect(item(w, name)).center().y()) < 4);
    }
    // The secret is masked until "显示", in a monospaced font.
    QQuickItem* secret = item(w, QStringLiteral("secretField"));
    // 0 is TextInput.Normal, which shows the text as typed; any other mode hides it in some way.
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
    // type() adds to the existing text, so the title is the old one followed by X. The record
    // being edited already holds it although nothing has been saved.
    QCOMPARE(VaultViewModelProbe::editingRecord(vm)->title, r.title + "X");

    // "取消" closes and leaves the vault as it was.
    const int requests = m_server.requests().size();
    QVERIFY(click(w, QStringLiteral("editorCancelButton")));
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    // The whole record is compared, so neither the title with its X nor a new time may have
    // reached the list.
    QCOMPARE(vm.recordList(), QList<VaultRecord>({r}));
    QCOMPARE(m_server.requests().size(), requests);

    // "生成" replaces the secret with a fresh, visible password every time.
    QVERIFY(clickIn(w, rowTitled(w, r.title), QStringLiteral("editButton")));
    // Opened again, the editor starts from the stored record; the X of the cancelled round is
    // gone.
    QCOMPARE(textOf(item(w, QStringLiteral("titleField"))), r.title);
    QVERIFY(click(w, QStringLiteral("generateButton")));
    const QString first = textOf(item(w, QStringLiteral("secretField")));
    QVERIFY(click(w, QStringLiteral("generateButton")));
    const QString second = textOf(item(w, QStringLiteral("secretField")));
    QCOMPARE(first.size(), 20);
    QCOMPARE(second.size(), 20);
    // A generated password is shown at once.
    QCOMPARE(item(w, QStringLiteral("secretField"))->property("echoMode").toInt(), 0);
    // Two presses must give two different passwords, and neither may simply leave the old one in
    // place.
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
    // The saving sets the time by itself; nothing in the editor was typed for it.
    QVERIFY(saved.updated > r.updated);
    QVERIFY(waitFor([&] { return !vm.syncing() && vm.status() == QStringLiteral("已同步"); }));
    // Compares the server's envelope with the record from the list, so the stored copy has the
    // same new time and password and not just the same id.
    QCOMPARE(openText(*storedEnvelope(m_server), kPassword), QList<VaultRecord>({saved}));
}

// Brings up the editor with no record behind it, a state the buttons do not lead to. Typing,
// generating and saving must each come to nothing: no text stays, no record appears and the screen
// remains.
void ScreensTest::editorWithoutRecordDoesNothing()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockThroughScreen(h, kPassword);
    vm.setEditingRecord(std::nullopt);
    // The flag alone brings the editor up; it does not depend on a record being there.
    vm.setShowingEditor(true);
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QVERIFY(type(w, QStringLiteral("titleField"), QStringLiteral("abc")));
    // The field shows what the record holds, so without a record the typed letters do not stay.
    QCOMPARE(textOf(item(w, QStringLiteral("titleField"))), QString());
    QVERIFY(click(w, QStringLiteral("generateButton")));
    QCOMPARE(textOf(item(w, QStringLiteral("secretField"))), QString());
    QVERIFY(click(w, QStringLiteral("editorSaveButton")));
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QVERIFY(vm.recordList().isEmpty());
    QVERIFY(!vm.hasEditingRecord());
}

// Each row names the inputs in the order they have on screen, which the test checks by their
// height. For the three gist or repository providers the token is the masked one; the custom HTTP
// inputs are all shown in clear.
void ScreensTest::settingsInputsPerProvider_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<int>("pickerIndex");
    QTest::addColumn<QStringList>("inputs");      // objectNames, top to bottom
    QTest::addColumn<QStringList>("placeholders");
    QTest::addColumn<int>("masked");

    QTest::newRow("gitee") << "gitee" << 0 << QStringList {"giteeApiField", "giteeTokenField"}
                           << QStringList {"API 地址", "私人令牌（gists + user_info）"} << 1;
    QTest::newRow("github") << "github" << 1 << QStringList {"githubApiField", "githubTokenField"}
                            << QStringList {"API 地址", "Token（gist 权限）"} << 1;
    QTest::newRow("gitea") << "gitea" << 2 << QStringList {"giteaApiField", "giteaTokenField"}
                           << QStringList {"API 地址", "Token"} << 1;
    const QStringList http {"httpReadField", "httpWriteField", "httpHeadersField"};
    const QStringList httpTexts {"读取地址", "写入地址", "请求头 JSON"};
    QTest::newRow("http") << "http" << 3 << http << httpTexts << 0;
    // A provider the program does not know selects nothing in the picker, index -1, and gets the
    // same inputs as custom HTTP.
    QTest::newRow("unknown value") << "ftp" << -1 << http << httpTexts << 0;
}

// Starts without a stored configuration, which opens the settings at once with the default
// provider. The row's provider is then set on the settings and the inputs must follow.
void ScreensTest::settingsInputsPerProvider()
{
    QFETCH(QString, provider);
    QFETCH(int, pickerIndex);
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, placeholders);
    QFETCH(int, masked);

    PanelHarness h;
    VaultViewModel& vm = h.start(std::nullopt);
    QQuickWindow* w = h.window();
    // No settings at all: the settings screen opens with the Gitee inputs.
    QCOMPARE(h.screen(), QStringLiteral("settingsView"));
    QCOMPARE(vm.settings()->provider(), QStringLiteral("gitee"));
    QVERIFY(item(w, QStringLiteral("giteeApiField")) && item(w, QStringLiteral("giteeTokenField")));

    vm.settings()->setProvider(provider);
    settle(w);
    QCOMPARE(item(w, QStringLiteral("providerPicker"))->property("currentIndex").toInt(), pickerIndex);
    // The screen's only text inputs are the provider group's (the picker holds none of them).
    QQuickItem* group = item(w, QStringLiteral("providerInputs"));
    QVERIFY(group);
    // Masked and plain inputs together must come to the expected number, so an input left over
    // from another provider would be noticed even if its name is not looked up below.
    QCOMPARE(visibleFields(group, true) + visibleFields(group, false), inputs.size());
    QCOMPARE(visibleFields(group, true), masked);
    qreal lastY = -1;
    for (int i = 0; i < inputs.size(); ++i) {
        QQuickItem* field = item(w, inputs[i]);
        QVERIFY2(field, qPrintable(inputs[i]));
        QCOMPARE(field->property("placeholderText").toString(), placeholders[i]);
        // Each input has to start lower than the one before. Beginning at -1 lets the first one
        // sit at the very top.
        QVERIFY(sceneRect(field).top() > lastY);
        lastY = sceneRect(field).top();
    }
}

// Goes through the settings of one harness in order, with the vault locked throughout. It keeps
// apart what is typed, what the memory holds and what the file holds: "取消" drops the typed values,
// "保存" writes them and "清除配置" removes the file.
void ScreensTest::settingsBindingsAndButtons()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    StorageConfig cfg = providerConfig(m_server);
    cfg.useTouchID = true;
    PanelHarness h; // no fingerprint reader
    VaultViewModel& vm = h.start(cfg);
    QQuickWindow* w = h.window();
    QVERIFY(click(w, QStringLiteral("storageSettingsButton")));
    QCOMPARE(h.screen(), QStringLiteral("settingsView"));

    QCOMPARE(textOf(item(w, QStringLiteral("settingsHeading"))), QStringLiteral("存储配置"));
    QCOMPARE(textOf(item(w, QStringLiteral("providerLabel"))), QStringLiteral("存储方式"));
    QQuickItem* picker = item(w, QStringLiteral("providerPicker"));
    // The index follows the order of the texts below, counted from 0, so GitHub is 1.
    QCOMPARE(picker->property("currentIndex").toInt(), 1);
    QCOMPARE(picker->property("count").toInt(), 4);
    const QStringList optionTexts {"Gitee 私有 Gist", "GitHub 私有 Gist", "Gitea 私有仓库", "自定义 HTTP"};
    for (int i = 0; i < 4; ++i) {
        QString t;
        QMetaObject::invokeMethod(picker, "textAt", Q_RETURN_ARG(QString, t), Q_ARG(int, i));
        QCOMPARE(t, optionTexts[i]);
    }

    // Toggle: shows the stored value but cannot change without a fingerprint reader.
    QQuickItem* toggle = item(w, QStringLiteral("quickUnlockToggle"));
#ifdef Q_OS_MACOS
    QCOMPARE(textOf(toggle), QStringLiteral("用 Touch ID 记住主密码（存钥匙串，读取前验证 Touch ID）"));
#else
    QCOMPARE(textOf(toggle), QStringLiteral("用系统身份验证记住主密码（存密钥环，读取前验证系统身份）"));
#endif
    QVERIFY(toggle->property("checked").toBool());
    QVERIFY(!toggle->isEnabled());
    // The result of the click is left unchecked on purpose: what counts is that the setting has
    // not changed.
    click(w, toggle);
    QVERIFY(vm.settings()->useTouchID());

    // Each provider keeps its own address: typed for Gitee, not shown under GitHub.
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 0));
    settle(w);
    QCOMPARE(vm.settings()->provider(), QStringLiteral("gitee"));
    QVERIFY(retype(w, QStringLiteral("giteeApiField"), QStringLiteral("https://gitee.example/api/v5")));
    QCOMPARE(vm.settings()->giteeApi(), QStringLiteral("https://gitee.example/api/v5"));
    // The signal is sent the way a choice by the user sends it. Setting currentIndex from code
    // would not emit activated, and the settings would keep the old provider.
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 1));
    settle(w);
    QCOMPARE(vm.settings()->provider(), QStringLiteral("github"));
    QCOMPARE(textOf(item(w, QStringLiteral("githubApiField"))), m_server.baseUrl());
    QCOMPARE(vm.settings()->giteeApi(), QStringLiteral("https://gitee.example/api/v5"));

    // "测试连接" reports in the message line, not in red.
    QVERIFY(!item(w, QStringLiteral("settingsMessage")));
    QVERIFY(click(w, QStringLiteral("testConnectionButton")));
    QVERIFY(waitFor([&] { return vm.errorMessage() == QStringLiteral("连接成功，已找到密文"); }));
    settle(w);
    QCOMPARE(textOf(item(w, QStringLiteral("settingsMessage"))), vm.errorMessage());
    // The success text travels in errorMessage() too, so the colour is what tells the user that
    // nothing went wrong.
    QCOMPARE(colorOf(item(w, QStringLiteral("settingsMessage"))), QColor(QStringLiteral("#6e6e73")));

    // A token edited and cancelled is dropped: memory and file keep the saved one, and the
    // next test uses it.
    QVERIFY(retype(w, QStringLiteral("githubTokenField"), QStringLiteral("bad-token")));
    QVERIFY(click(w, QStringLiteral("settingsCancelButton")));
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QCOMPARE(vm.settings()->githubToken(), kToken);
    // Read from the file and not from the view model, to show that the cancelled token was not
    // written either.
    QCOMPARE(ConfigStore::load().github.token, kToken);
    QVERIFY(click(w, QStringLiteral("storageSettingsButton")));
    // Reopening the screen starts without the message of the previous test.
    QVERIFY(!item(w, QStringLiteral("settingsMessage")));
    QVERIFY(click(w, QStringLiteral("testConnectionButton")));
    // Waits for the end of the test as well as for the text, so that the next steps do not meet
    // one that is still running.
    QVERIFY(waitFor([&] { return !vm.testingConnection() && vm.errorMessage() == QStringLiteral("连接成功，已找到密文"); }));
    // With a bad token typed, the test tells.
    QVERIFY(retype(w, QStringLiteral("githubTokenField"), QStringLiteral("bad-token")));
    QVERIFY(click(w, QStringLiteral("testConnectionButton")));
    // A different text alone would not do, because the message may change while the test is still
    // running; the test must be finished with something other than success.
    QVERIFY(waitFor([&] { return !vm.testingConnection() && vm.errorMessage() != QStringLiteral("连接成功，已找到密文"); }));

    // "保存" writes the file and leaves the screen.
    QVERIFY(retype(w, QStringLiteral("githubTokenField"), kToken));
    QVERIFY(click(w, QStringLiteral("settingsSaveButton")));
    QVERIFY(waitFor([&] { return !vm.showingSettings(); }));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    // Loaded again from disk, so the checks below are about what the next start of the program
    // would find.
    const StorageConfig stored = ConfigStore::load();
    // The Gitee address was typed before a "取消", which dropped it.
    QCOMPARE(stored.gitee.api, kDefaultGiteeApi);
    QCOMPARE(stored.provider, QStringLiteral("github"));
    QCOMPARE(stored.github.token, kToken);

    // "清除配置" resets to the defaults, stays on the screen and removes the file.
    QVERIFY(click(w, QStringLiteral("storageSettingsButton")));
    QVERIFY(click(w, QStringLiteral("clearSettingsButton")));
    QCOMPARE(h.screen(), QStringLiteral("settingsView"));
    QCOMPARE(vm.settings()->provider(), QStringLiteral("gitee"));
    QCOMPARE(textOf(item(w, QStringLiteral("giteeApiField"))), QStringLiteral("https://gitee.com/api/v5"));
    QCOMPARE(textOf(item(w, QStringLiteral("giteeTokenField"))), QString());
    // Clearing removes the file rather than writing the defaults into it.
    QVERIFY(!QFile::exists(ConfigStore::filePath()));
    QVERIFY(vm.locked());

    // "退出" asks the program to end, whatever the vault's state.
    QSignalSpy quit(h.panel.get(), &Panel::quitRequested);
    QVERIFY(click(w, QStringLiteral("quitButton")));
    // The signal may already have come during the click. wait() looks for a further one and would
    // then run into its time limit, so the count is checked first.
    QVERIFY(quit.count() == 1 || quit.wait(5000));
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

// Written out by hand because prepareProcess() has to run before the QApplication exists, which
// the ready-made Qt Test macro creates itself.
int main(int argc, char** argv)
{
    // Declared first and so destroyed last: the folder is removed after the test object and the
    // application that may still use it.
    QTemporaryDir configHome;
    prepareProcess(configHome.path());
    QApplication app(argc, argv);
    applyPanelLook();
    // Created after the application and destroyed before it, together with its server and its
    // folder of files.
    ScreensTest t;
    // The result is the number of failed tests, so 0 tells the caller that the run passed.
    return QTest::qExec(&t, argc, argv);
}

#include "test_ui_screens.moc"
