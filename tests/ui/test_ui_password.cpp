// Changing the master password in the panel: the settings screen's form, the password
// the keyring remembers, and the main screen of a machine whose vault was re-sealed
// elsewhere. A real view model, the loopback gist provider and the private keyring.

#include "UiFixture.h"

#include "KeychainStore.h"
#include "VaultSession.h"

#include <QApplication>
#include <QTemporaryDir>

using namespace ui;

namespace {
const QString kPassword = QStringLiteral("correct horse");
const QString kNew = QStringLiteral("Plum-Orchard-42-staple");

// Tells whether the sealed text opens, and drops the records. Every KrError counts as a no,
// whatever its cause, so a false result is best paired with a true one for another password, as
// the form test does.
bool opensWith(const QString& text, const QString& password)
{
    try {
        openText(text, password);
        return true;
    } catch (const KrError&) {
        return false;
    }
}

// Returns without waiting for what the key sets off; callers follow it with waitFor.
void pressReturn(QQuickWindow* w)
{
    QTest::keyClick(w, Qt::Key_Return);
}
} // namespace

// One provider serves all the tests, while each test builds its own PanelHarness. The expected
// state is read in several places: the window's items, the view model, the keyring and the
// envelope held by the provider.
class PasswordTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_server.setToken(kToken);
        QVERIFY(m_server.start());
    }
    void init()
    {
        // Runs before every test. The form test leaves a vault sealed with kNew, and the next one
        // seeds its own with kPassword.
        m_server.clearGists();
        m_server.clearRequests();
    }

    void formOnlyWhileUnlockedAndReturnSubmits();
    void rememberedPasswordFollowsAndAStaleOneIsDropped();
    void mainScreenAsksForTheNewPassword();

private:
    // Unlocks through the visible field and button. A QVERIFY that fails in here marks the test as
    // failed but returns from this helper alone, so the caller's next lines still run.
    void unlock(PanelHarness& h, const QString& password)
    {
        QVERIFY(retype(h.window(), QStringLiteral("passwordField"), password));
        QVERIFY(click(h.window(), QStringLiteral("unlockButton")));
        // Waiting for busy to fall as well keeps the next step from starting while the unlock is
        // still finishing its work.
        QVERIFY(waitFor([&] { return !h.vm->locked() && !h.vm->busy(); }));
    }
    GistServer m_server {GistServer::Mode::GitHub};
};

void PasswordTest::formOnlyWhileUnlockedAndReturnSubmits()
{
    seedEnvelope(m_server, sealText({makeRecord("a", "", "", "s", "")}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    // Locked: the settings screen offers no change.
    vm.setShowingSettings(true);
    settle(w);
    QVERIFY(!item(w, QStringLiteral("changePasswordButton")));
    vm.setShowingSettings(false);
    settle(w);
    unlock(h, kPassword);

    vm.setShowingSettings(true);
    settle(w);
    QVERIFY(click(w, QStringLiteral("changePasswordButton")));
    QVERIFY(item(w, QStringLiteral("passwordForm")));
    // The form takes the place of the provider picker, which comes back once the form is left.
    QVERIFY(!item(w, QStringLiteral("providerPicker")));
    // Three masked fields, the cursor in the first.
    QCOMPARE(visibleFields(w, true), 3);
    QVERIFY(item(w, QStringLiteral("currentPasswordField"))->hasActiveFocus());

    // The strength line follows the new password.
    QVERIFY(!item(w, QStringLiteral("passwordStrength")));
    QVERIFY(type(w, QStringLiteral("newPasswordField"), QStringLiteral("abc")));
    // For the weak verdict just the beginning is compared, so more text may follow it; the strong
    // verdict below must match whole.
    QVERIFY(textOf(item(w, QStringLiteral("passwordStrength"))).startsWith(QStringLiteral("强度：弱")));
    QVERIFY(retype(w, QStringLiteral("newPasswordField"), kNew));
    QCOMPARE(textOf(item(w, QStringLiteral("passwordStrength"))), QStringLiteral("强度：强"));

    // Two new passwords that differ: refused, nothing written.
    QVERIFY(type(w, QStringLiteral("currentPasswordField"), kPassword));
    // Typing here last leaves the cursor in the repeat field, where Return is pressed next. One
    // extra letter is enough to make the two differ.
    QVERIFY(type(w, QStringLiteral("againPasswordField"), kNew + QStringLiteral("x")));
    // Drops the requests made by the unlock, so the empty log checked below speaks for this submit
    // alone.
    m_server.clearRequests();
    pressReturn(w);
    QVERIFY(waitFor([&] { return vm.passwordMessage() == QStringLiteral("两次输入不一致"); }));
    QCOMPARE(textOf(item(w, QStringLiteral("passwordMessage"))), QStringLiteral("两次输入不一致"));
    QVERIFY(m_server.requests().isEmpty());

    // Return in the last field submits: the vault is sealed with the new password.
    QVERIFY(retype(w, QStringLiteral("againPasswordField"), kNew));
    pressReturn(w);
    QVERIFY(waitFor([&] { return vm.passwordMessage() == QStringLiteral("主密码已修改"); }));
    // Reads the provider's copy, not the view model. The new password must open it and the old one
    // must fail, which rules out a change that stayed local.
    QVERIFY(opensWith(*storedEnvelope(m_server), kNew));
    QVERIFY(!opensWith(*storedEnvelope(m_server), kPassword));
    // After a successful change the form no longer holds the typed password.
    QVERIFY(textOf(item(w, QStringLiteral("currentPasswordField"))).isEmpty());
    QVERIFY(!vm.locked());
    QVERIFY(click(w, QStringLiteral("passwordBackButton")));
    QVERIFY(item(w, QStringLiteral("providerPicker")));

    // The next unlock takes the new password only.
    vm.setShowingSettings(false);
    vm.lock();
    settle(w);
    QVERIFY(retype(w, QStringLiteral("passwordField"), kPassword));
    QVERIFY(click(w, QStringLiteral("unlockButton")));
    // Before the attempt starts busy may also be false, so the error text is what marks the
    // attempt as finished.
    QVERIFY(waitFor([&] { return !vm.busy() && !vm.errorMessage().isEmpty(); }));
    QVERIFY(vm.locked());
    unlock(h, kNew);
    QCOMPARE(vm.recordList().size(), 1);
}

// Follows the keyring entry through three stages: stored by an unlock, replaced by a change made
// here, and dropped after a change made by another session.
void PasswordTest::rememberedPasswordFollowsAndAStaleOneIsDropped()
{
    seedEnvelope(m_server, sealText({makeRecord("t", "", "", "s", "")}, kPassword));
    StorageConfig cfg = providerConfig(m_server);
    cfg.useTouchID = true;
    PanelHarness h;
    // Set before start, so the view model finds quick unlock available from the beginning.
    h.bio->available = true;
    VaultViewModel& vm = h.start(cfg);
    unlock(h, kPassword);
    QCOMPARE(QCoro::waitFor(KeychainStore::get(kMasterService)), std::optional<QString>(kPassword));

    // Changed here: the remembered password follows once the remote holds the new vault.
    QCoro::waitFor(vm.changePasswordTask(kPassword, kNew, kNew));
    QCOMPARE(vm.passwordMessage(), QStringLiteral("主密码已修改"));
    // The entry must hold kNew already, because the quick unlock that follows types nothing and
    // depends on it.
    QCOMPARE(QCoro::waitFor(KeychainStore::get(kMasterService)), std::optional<QString>(kNew));
    vm.lock();
    QCoro::waitFor(vm.unlockWithTouchIDTask());
    QVERIFY(!vm.locked());

    // Changed on another machine: the remembered password opens the local copy only. It
    // is dropped, and the screen asks for the new one.
    QTemporaryDir otherData;
    // A second session plays the other machine: same provider, but its own data directory, so the
    // two share no local copy.
    VaultSession other(cfg, otherData.path());
    QCoro::waitFor(other.load());
    QCoro::waitFor(other.unlock(kNew));
    QCoro::waitFor(other.changePassword(kNew, QStringLiteral("third one")));
    // The view model has not been told of the change, and the keyring still holds kNew while the
    // provider's vault needs the third password.
    vm.lock();
    QCoro::waitFor(vm.unlockWithTouchIDTask());
    QVERIFY(vm.locked());
    QCOMPARE(vm.errorMessage(), QStringLiteral("主密码已在其他设备上修改，请输入新的主密码"));
    // An empty optional means that no entry is left, so the outdated password cannot be offered
    // again.
    QCOMPARE(QCoro::waitFor(KeychainStore::get(kMasterService)), std::optional<QString>());
    unlock(h, QStringLiteral("third one"));
    QCoro::waitFor(vm.clearSettingsTask());
}

void PasswordTest::mainScreenAsksForTheNewPassword()
{
    seedEnvelope(m_server, sealText({makeRecord("one", "", "", "s", "")}, kPassword));
    const StorageConfig cfg = providerConfig(m_server);
    PanelHarness h;
    VaultViewModel& vm = h.start(cfg);
    QQuickWindow* w = h.window();
    unlock(h, kPassword);
    // The row must be absent first, so that its later appearance is due to the change elsewhere.
    QVERIFY(!item(w, QStringLiteral("passwordAskRow")));

    // Offline, this machine saves a record; meanwhile another one changes the password.
    m_server.injectStatus("PATCH", {}, 503, 20);
    VaultRecord mine = makeRecord("mine", "", "", "s", "");
    vm.saveRecord(mine);
    // The failed state confirms that the record has not reached the provider before the other
    // session steps in.
    QVERIFY(waitFor([&] { return vm.syncState() == QStringLiteral("failed"); }));
    // The other session writes to the same server, so the injected failures have to end before it
    // changes the password.
    m_server.clearInjections();
    QTemporaryDir otherData;
    VaultSession other(cfg, otherData.path());
    QCoro::waitFor(other.load());
    // The provider still holds the envelope without the new record, sealed with the old password.
    QCoro::waitFor(other.unlock(kPassword));
    QCoro::waitFor(other.changePassword(kPassword, kNew));

    vm.retrySync();
    QVERIFY(waitFor([&] { return vm.passwordChangedElsewhere(); }));
    settle(w);
    QVERIFY(item(w, QStringLiteral("passwordAskRow")));
    QCOMPARE(textOf(item(w, QStringLiteral("passwordAskText"))), QStringLiteral("主密码已在其他设备上修改，请输入新的主密码"));
    QVERIFY(type(w, QStringLiteral("passwordAskField"), kNew));
    pressReturn(w);
    QVERIFY(waitFor([&] { return !vm.passwordChangedElsewhere() && !vm.busy(); }));
    // Accepting the password is not the end: the waiting record still has to be pushed before the
    // provider's copy is read.
    QVERIFY(waitFor([&] { return vm.syncState() == QStringLiteral("synced"); }));
    settle(w);
    QVERIFY(!item(w, QStringLiteral("passwordAskRow")));
    QStringList titles;
    // Opening the stored envelope with kNew proves two things at once: the offline record was
    // merged with the existing one, and the push did not bring the old password back.
    for (const VaultRecord& r : openText(*storedEnvelope(m_server), kNew))
        titles << r.title;
    // Sorted because the order in the vault is not what this test is about.
    titles.sort();
    QCOMPARE(titles, (QStringList {"mine", "one"}));
    QCOMPARE(vm.recordList().size(), 2);
}

int main(int argc, char** argv)
{
    return runPanelTest<PasswordTest>(argc, argv);
}

#include "test_ui_password.moc"
