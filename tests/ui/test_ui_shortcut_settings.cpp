// The global shortcut on the settings screen, on a real X server (a private Xvfb): keys
// another X client holds, a Wayland session and a key without Ctrl, Alt or Super are said
// there; the shortcut is recorded from a key press, off by default and given back when
// turned off.

#include "ShortcutFixture.h"

using namespace ui;

namespace {

const QString kTakenText = QStringLiteral("已被其他程序占用，请换一个快捷键。");
const QString kNotX11Text = QStringLiteral("不是 X11 会话，无法注册全局快捷键；可在桌面的键盘设置里为 kestrune 设快捷键。");

// Reads the file from disk on each call, so a comparison tests what was written and not what a
// DesktopSettings object holds in memory. An unreadable file, broken JSON or a missing entry gives
// an empty object, and the caller's comparison then fails in the ordinary way.
QJsonObject storedShortcut()
{
    QFile f(DesktopSettings::filePath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("showPanelShortcut")).toObject();
}

} // namespace

// Key grabs belong to one X connection, so the tests open a second client, XClient, both to take
// keys away from DesktopSettings and to ask from outside whether it holds them.
class ShortcutSettingsTest : public ShortcutFixture {
    Q_OBJECT

private slots:
    void settingsScreenSaysWhyTheShortcutFails_data();
    void settingsScreenSaysWhyTheShortcutFails();
    void settingsScreenRecordsTheKeys();
    void offByDefaultAndReleasedWhenTurnedOff();
    void keyPressMakesAShortcut_data();
    void keyPressMakesAShortcut();
};

void ShortcutSettingsTest::settingsScreenSaysWhyTheShortcutFails_data()
{
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<QString>("keys");
    // The modifier mask with which the other client grabs K before the settings are built.
    QTest::addColumn<uint16_t>("heldByOther");
    QTest::addColumn<QString>("text");
    // 0xffff: nobody else holds anything.
    QTest::newRow("free") << QByteArray("x11") << "Ctrl+Alt+K" << uint16_t(0xffff) << QString();
    QTest::newRow("held by another program") << QByteArray("x11") << "Ctrl+Alt+K" << kCtrlAlt << kTakenText;
    // X matches a grab's modifiers exactly, so Ctrl+Alt+K with NumLock on is a grab of its own.
    // Losing just that variant must count as taken, or the keys would work only while NumLock is
    // off.
    QTest::newRow("held with NumLock on only") << QByteArray("x11") << "Ctrl+Alt+K" << uint16_t(kCtrlAlt | kNumLockMask)
                                               << kTakenText;
    QTest::newRow("held with CapsLock on only") << QByteArray("x11") << "Ctrl+Alt+K"
                                                << uint16_t(kCtrlAlt | XCB_MOD_MASK_LOCK) << kTakenText;
    QTest::newRow("Wayland session") << QByteArray("wayland") << "Ctrl+Alt+K" << uint16_t(0xffff) << kNotX11Text;
    QTest::newRow("no Ctrl, Alt or Super (file edited by hand)")
        << QByteArray("x11") << "Shift+K" << uint16_t(0xffff)
        << QStringLiteral("须带 Ctrl、Alt 或 Super 键，请换一个快捷键。");
}

void ShortcutSettingsTest::settingsScreenSaysWhyTheShortcutFails()
{
    QFETCH(QByteArray, session);
    QFETCH(QString, keys);
    QFETCH(uint16_t, heldByOther);
    QFETCH(QString, text);

    XClient other;
    QVERIFY(other.ok());
    // The other client has to grab first: X gives a combination to whoever asks first, and the
    // problem text is compared right after DesktopSettings is constructed.
    if (heldByOther != 0xffff)
        QVERIFY(other.grab(kK, heldByOther));
    qputenv("XDG_SESSION_TYPE", session);
    QVERIFY(writeDesktopFile(keys, true));

    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    vm.setShowingSettings(true);
    {
        // The scope ends the panel before the settings it points to, and both before the other
        // client lets go of its keys.
        DesktopSettings desktop;
        QCOMPARE(desktop.showShortcutProblem(), text);
        Panel panel(&vm, Panel::Mode::Window, &desktop);
        panel.present();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        // The label has to exist in every row, also in "free", where it is merely invisible with
        // an empty text. value(0) yields null when nothing is found, which the next check catches.
        QQuickItem* label = findAll(&panel, QStringLiteral("showShortcutProblem")).value(0);
        QVERIFY(label);
        QCOMPARE(textOf(label), text);
        QCOMPARE(label->isVisible(), !text.isEmpty());
        QVERIFY(findAll(&panel, QStringLiteral("showShortcutToggle")).value(0)->property("checked").toBool());
        QCOMPARE(textOf(findAll(&panel, QStringLiteral("showShortcutKeys")).value(0)), keys);
        // Held by this program exactly when nothing stood in the way.
        if (heldByOther == 0xffff)
            QCOMPARE(other.heldElsewhere(kK, kCtrlAlt), text.isEmpty());
        // A failed grab keeps no part of the combination: the other variants stay free.
        if (heldByOther != 0xffff && heldByOther != kCtrlAlt)
            QVERIFY(!other.heldElsewhere(kK, kCtrlAlt));
    }
    if (heldByOther != 0xffff)
        other.ungrab(kK, heldByOther);
}

void ShortcutSettingsTest::settingsScreenRecordsTheKeys()
{
    XClient other;
    QVERIFY(other.ok());
    // Starting from a taken combination puts the problem text on the screen, so that recording
    // free keys can be seen to clear it.
    QVERIFY(other.grab(kK, kCtrlAlt));
    QVERIFY(writeDesktopFile(QStringLiteral("Ctrl+Alt+K"), true));

    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    vm.setShowingSettings(true);
    DesktopSettings desktop;
    Panel panel(&vm, Panel::Mode::Window, &desktop);
    panel.present();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QQuickItem* keys = findAll(&panel, QStringLiteral("showShortcutKeys")).value(0);
    QQuickItem* problem = findAll(&panel, QStringLiteral("showShortcutProblem")).value(0);
    QVERIFY(keys && problem);
    QCOMPARE(textOf(problem), kTakenText);

    // Clicked, the button listens; a key without Ctrl, Alt or Super is not taken, Escape
    // stops listening and changes nothing.
    QVERIFY(click(&panel, keys));
    QCOMPARE(textOf(keys), QStringLiteral("请按下快捷键…"));
    QTest::keyClick(&panel, Qt::Key_J);
    // Control pressed alone carries the Control modifier but is no complete combination, so the
    // button must go on listening.
    QTest::keyClick(&panel, Qt::Key_Control, Qt::ControlModifier);
    QCOMPARE(textOf(keys), QStringLiteral("请按下快捷键…"));
    QTest::keyClick(&panel, Qt::Key_Escape);
    QCOMPARE(textOf(keys), QStringLiteral("Ctrl+Alt+K"));
    QVERIFY(vm.showingSettings()); // Escape went to the recorder, not to the screen

    // Another combination: taken at once, said nowhere as a problem, written to the file.
    QVERIFY(click(&panel, keys));
    // keyClick hands the event straight to the window inside this process. It doesn't pass through
    // the X server, so no grab can swallow it.
    QTest::keyClick(&panel, Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
    QCOMPARE(desktop.showShortcut(), QStringLiteral("Ctrl+Alt+J"));
    QCOMPARE(textOf(keys), QStringLiteral("Ctrl+Alt+J"));
    QCOMPARE(desktop.showShortcutProblem(), QString());
    QTRY_VERIFY(!problem->isVisible());
    QCOMPARE(storedShortcut().value(QStringLiteral("keys")).toString(), QStringLiteral("Ctrl+Alt+J"));
    // All three are checked because each lock state needs its own grab; holding only the first
    // would lose the shortcut under NumLock or CapsLock.
    QVERIFY(other.heldElsewhere(kJ, kCtrlAlt));
    QVERIFY(other.heldElsewhere(kJ, kCtrlAlt | kNumLockMask));
    QVERIFY(other.heldElsewhere(kJ, kCtrlAlt | XCB_MOD_MASK_LOCK));
    other.ungrab(kK, kCtrlAlt);

    // A later start reads them back.
    QCOMPARE(DesktopSettings().showShortcut(), QStringLiteral("Ctrl+Alt+J"));
}

void ShortcutSettingsTest::offByDefaultAndReleasedWhenTurnedOff()
{
    XClient other;
    QVERIFY(other.ok());
    // Without this, a file left by an earlier test would hide the defaults.
    QFile::remove(DesktopSettings::filePath());
    DesktopSettings desktop;
    QVERIFY(!desktop.showShortcutOn());
    QCOMPARE(desktop.showShortcut(), QStringLiteral("Ctrl+Alt+K"));
    QVERIFY(!other.heldElsewhere(kK, kCtrlAlt));

    desktop.setShowShortcutOn(true);
    QVERIFY(other.heldElsewhere(kK, kCtrlAlt));
    // Comparing the whole object also proves that nothing besides these two entries is stored
    // under the shortcut.
    QCOMPARE(storedShortcut(), QJsonObject({{QStringLiteral("on"), true}, {QStringLiteral("keys"), QStringLiteral("Ctrl+Alt+K")}}));
    // The auto-lock minutes written later keep the shortcut in the file.
    desktop.setAutoLockMinutes(5);
    QVERIFY(storedShortcut().value(QStringLiteral("on")).toBool());

    desktop.setShowShortcutOn(false);
    QVERIFY(!other.heldElsewhere(kK, kCtrlAlt));
    // A fresh object shows that the off state reached the file, not just the object that was
    // changed.
    QVERIFY(!DesktopSettings().showShortcutOn());
}

// An empty string in the last column means that the press gives no shortcut.
void ShortcutSettingsTest::keyPressMakesAShortcut_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("keys");
    const int ctrl = Qt::ControlModifier, alt = Qt::AltModifier, shift = Qt::ShiftModifier, meta = Qt::MetaModifier;
    QTest::newRow("Ctrl+Alt+K") << int(Qt::Key_K) << (ctrl | alt) << "Ctrl+Alt+K";
    // Qt reports the Super key as its Meta modifier on X11, and the stored text uses that name.
    QTest::newRow("Super+Space") << int(Qt::Key_Space) << meta << "Meta+Space";
    QTest::newRow("Ctrl+Shift+digit") << int(Qt::Key_5) << (ctrl | shift) << "Ctrl+Shift+5";
    // The keypad flag is dropped from the text: Key_1 with Control and Keypad becomes "Ctrl+1",
    // the same as the digit row.
    QTest::newRow("keypad digit counts as the digit") << int(Qt::Key_1) << (ctrl | int(Qt::KeypadModifier)) << "Ctrl+1";
    QTest::newRow("function key alone") << int(Qt::Key_F7) << 0 << "F7";
    QTest::newRow("Ctrl+Alt+Home") << int(Qt::Key_Home) << (ctrl | alt) << "Ctrl+Alt+Home";
    QTest::newRow("letter alone: typing") << int(Qt::Key_K) << 0 << "";
    QTest::newRow("Shift+letter: typing") << int(Qt::Key_K) << shift << "";
    QTest::newRow("modifier alone, still pressing") << int(Qt::Key_Control) << ctrl << "";
    QTest::newRow("Alt held, then Shift") << int(Qt::Key_Shift) << (alt | shift) << "";
    // Ctrl is held here, so the modifier rule is met and it's the key itself that is refused.
    QTest::newRow("a key the X table lacks") << int(Qt::Key_VolumeUp) << ctrl << "";
}

void ShortcutSettingsTest::keyPressMakesAShortcut()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, keys);
    // With no file the shortcut starts off, so the result depends on the key and modifiers passed
    // in, not on stored keys.
    QFile::remove(DesktopSettings::filePath());
    DesktopSettings desktop;
    QCOMPARE(desktop.shortcutFor(key, modifiers), keys);
}

int main(int argc, char** argv)
{
    return runOnXvfb<ShortcutSettingsTest>(argc, argv);
}

#include "moc_ShortcutFixture.cpp"
#include "test_ui_shortcut_settings.moc"
