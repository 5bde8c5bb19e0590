// The tray item, the panel window and the single-instance guard.

#include "DesktopSettings.h"
#include "Look.h"
#include "Panel.h"
#include "Rendering.h"
#include "SingleInstance.h"
#include "Translations.h"
#include "Tray.h"
#include "VaultViewModel.h"
#include "ViewModelTestKit.h"

#include <QAction>
#include <QPainter>
#include <cmath>
#include <QApplication>
#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QScopeGuard>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>
#include <QThread>
#include <QQuickWindow>
#include <QQuickItem>
#include <QDir>
#include <QFile>

// Qt Test runs the private slots in the order declared here, all in one process, so files,
// environment variables and the chosen graphics API carry over from one test to the next. A test
// that changes any of them puts it back or removes it at its end. Nearly all tests build their own
// view model, panel or settings object on the stack rather than sharing one as a member.
class ShellTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its table by the _data suffix: the table is filled first, then the
    // slot of the plain name runs once per row. Renaming one of the two breaks the pair.
    void placement_data();
    void placement();
    void panelIsFixedSizeAndFramelessInTrayMode();
    void windowModePanelIsTitledAndReportsClose();
    void trayOffersIconTooltipAndQuit();
    void escapeHidesTheTrayPanel();
    void trayIconShowsTheState();
    void trayIconFollowsTheViewModel();
    void qtTranslationsSpeakChinese();
    void fileDialogsStayAboveThePanel_data();
    void fileDialogsStayAboveThePanel();
    void desktopSettingsArePrivate();
    void settingsScreenOffersTheDesktopSettings();
    void secondStartShowsTheFirst();
    void staleSocketDoesNotBlockListening();
    void programSecondStartEndsAndFirstKeepsRunning();
    void sceneBackendChoice_data();
    void sceneBackendChoice();
    void sceneBackendFollowsTheMachineAndTheOverride();
};

// The rows hold worked results for a 660x560 panel: half of it is 330 by 280, and a gap of 6
// pixels separates it from the icon or cursor. For the first row the icon's centre is x = 1890, so
// centring gives 1560; the panel would then end at 2220, so x is pulled back to 1920 - 660 = 1260.
// Its y is the icon's lower edge plus the gap, 4 + 22 + 6 = 32.
void ShellTest::placement_data()
{
    // The column types and names must match the QFETCH calls in placement(), and every row must
    // stream its values in this order.
    QTest::addColumn<QRect>("anchor");
    QTest::addColumn<QPoint>("cursor");
    QTest::addColumn<QPoint>("expected");

    // One 1920x1080 screen whose top 30 pixels are a panel bar.
    // Tray at the top right: below the icon, pushed back inside the right edge.
    QTest::newRow("tray top right") << QRect(1880, 4, 22, 22) << QPoint(5, 5) << QPoint(1920 - 660, 32);
    // Tray in the middle of the top bar: centred under the icon.
    QTest::newRow("tray top middle") << QRect(950, 4, 21, 22) << QPoint(5, 5) << QPoint(960 - 330, 32);
    // Tray at the bottom: above the icon.
    QTest::newRow("tray bottom") << QRect(800, 1050, 24, 24) << QPoint(5, 5)
                                 << QPoint(811 - 330, 1050 - 6 - 560);
    // Tray on the left edge: beside it, centred on the icon.
    QTest::newRow("tray left") << QRect(2, 600, 24, 24) << QPoint(5, 5) << QPoint(32, 611 - 280);
    // No tray geometry: under the cursor in the upper half.
    QTest::newRow("cursor upper") << QRect() << QPoint(1000, 200) << QPoint(1000 - 330, 206);
    // No tray geometry: above the cursor in the lower half.
    QTest::newRow("cursor lower") << QRect() << QPoint(400, 900) << QPoint(400 - 330, 900 - 6 - 560);
    // Cursor near a corner: clamped to the available area.
    QTest::newRow("cursor corner") << QRect() << QPoint(1919, 31) << QPoint(1920 - 660, 37);
    // Neither tray geometry nor a cursor on any screen: top-right corner of the first screen.
    QTest::newRow("corner") << QRect() << QPoint(-5000, -5000) << QPoint(1920 - 660 - 6, 30 + 6);
}

void ShellTest::placement()
{
    QFETCH(QRect, anchor);
    QFETCH(QPoint, cursor);
    QFETCH(QPoint, expected);
    // The available area starts at y = 30 and is 1050 high, so it ends at the screen's lower edge,
    // 1080. The two lists describe the same screens by index, here just one.
    const QList<QRect> avail {QRect(0, 30, 1920, 1050)};
    const QList<QRect> full {QRect(0, 0, 1920, 1080)};
    const QPoint p = Panel::placement(QSize(660, 560), anchor, cursor, avail, full);
    QCOMPARE(p, expected);
    // Independent of the expected value: wherever the panel lands, all of it must lie inside the
    // available area, which also guards against a wrong number in the table.
    QVERIFY(avail.first().contains(QRect(p, QSize(660, 560))));
}

void ShellTest::panelIsFixedSizeAndFramelessInTrayMode()
{
    VaultViewModel::Options o;
    // The tests leave automatic initialisation off; those that need a loaded vault call
    // loadEnvelope() themselves, so the starting state is known and locked.
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    // The panel gets a plain pointer to the view model. Declaring the model first means it is
    // destroyed last, after the panel that uses it; the other tests keep the same order.
    Panel panel(&vm, Panel::Mode::Tray);
    QVERIFY(panel.flags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(panel.size(), QSize(660, 560));
    // Equal minimum and maximum sizes are what make the window fixed: checking the current size
    // alone would still pass for a resizable one.
    QCOMPARE(panel.minimumSize(), QSize(660, 560));
    QCOMPARE(panel.maximumSize(), QSize(660, 560));
    QVERIFY(panel.rootObject());
    QCOMPARE(panel.rootObject()->objectName(), QStringLiteral("rootView"));

    // A null rectangle means no tray geometry, so the panel is placed from the cursor or a screen
    // corner. The same call shows a hidden panel and hides a visible one, while present() below
    // shows it after it was hidden.
    panel.toggleAt(QRect());
    QVERIFY(panel.isVisible());
    panel.toggleAt(QRect());
    QVERIFY(!panel.isVisible());
    panel.present();
    QVERIFY(panel.isVisible());
}

void ShellTest::windowModePanelIsTitledAndReportsClose()
{
    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    Panel panel(&vm, Panel::Mode::Window);
    QCOMPARE(panel.title(), QStringLiteral("芸笥"));
    QVERIFY(!panel.flags().testFlag(Qt::FramelessWindowHint));
    // The spy must be attached before close(), as it records only emissions after its
    // construction. Exactly one emission is expected, so a close that reports twice fails as well.
    QSignalSpy closed(&panel, &Panel::closeRequested);
    panel.present();
    // Wait until the window system has really shown the window, so that close() acts on an open
    // window.
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.close();
    QCOMPARE(closed.count(), 1);
}

void ShellTest::trayOffersIconTooltipAndQuit()
{
    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    Panel panel(&vm, Panel::Mode::Tray);
    Tray tray(&panel, &vm);
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("芸笥 · 已锁定"));
    // The menu is checked by position: 0 shows the panel, 1 locks, 2 quits. An entry added in
    // front of these shifts the indexes used below.
    const QList<QAction*> actions = tray.menu()->actions();
    QStringList texts;
    for (QAction* a : actions)
        texts << a->text();
    QCOMPARE(texts, QStringList({QStringLiteral("显示"), QStringLiteral("锁定"), QStringLiteral("退出")}));
    QAction* lockAction = actions.at(1);
    // Nothing to lock while locked.
    QVERIFY(!lockAction->isVisible());

    // "显示" brings up the panel.
    QVERIFY(!panel.isVisible());
    actions.at(0)->trigger();
    QVERIFY(panel.isVisible());

    // Unlocked: the tooltip says so and "锁定" locks.
    GistServer server(GistServer::Mode::GitHub);
    // The server, the sealed envelope and the view model have to agree: the server accepts kToken,
    // holds an empty vault sealed with the password "pw", and the model then loads it and unlocks
    // with the same password.
    server.setToken(kToken);
    QVERIFY(server.start());
    seedEnvelope(server, sealText({}, QStringLiteral("pw")));
    vm.setConfig(providerConfig(server));
    // waitFor() runs the event loop until the coroutine is done, so the server in this same thread
    // can answer. The envelope has to be loaded before the password can open it.
    QCoro::waitFor(vm.loadEnvelope());
    vm.setPassword(QStringLiteral("pw"));
    QCoro::waitFor(vm.unlockTask());
    QVERIFY(!vm.locked());
    // The sync line follows the lock state in the tooltip.
    QCOMPARE(vm.syncMessage(), QStringLiteral("已同步"));
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("芸笥 · 已解锁 · 已同步"));
    QVERIFY(lockAction->isVisible());
    lockAction->trigger();
    QVERIFY(vm.locked());
    // Locking may or may not leave a sync message behind, so the expected tooltip is built from
    // the model's current one: the bare state without a message, otherwise the message after a
    // separator.
    const QString lockedTip = vm.syncMessage().isEmpty() ? QStringLiteral("芸笥 · 已锁定")
                                                         : QStringLiteral("芸笥 · 已锁定 · ") + vm.syncMessage();
    QCOMPARE(tray.icon()->toolTip(), lockedTip);
    QVERIFY(!lockAction->isVisible());
    releaseConnections();

    // The SVG icon draws at every size the tray may ask for.
    const QIcon icon = tray.icon()->icon();
    // The pixmap must have exactly the size asked for, and one pixel in the middle must have some
    // opacity; an icon that fails to render gives an empty or fully transparent image.
    for (int size : {16, 22, 32, 64, 128}) {
        const QImage img = icon.pixmap(size, size).toImage();
        QCOMPARE(img.size(), QSize(size, size));
        // The centre of the shield is not transparent.
        QVERIFY2(qAlpha(img.pixel(size / 2, size / 2)) > 0, qPrintable(QString::number(size)));
    }
}

namespace {

// WCAG relative luminance of an opaque colour.
double luminance(QColor c)
{
    // Undoes the sRGB curve: the lowest values are linear, the rest follow a power law. The
    // channel 0x20 is 0.125 as a fraction and about 0.014 as linear light, which is why channels
    // can't be weighted before this step.
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// The order of the arguments does not matter, since the lighter colour always goes on top. The
// result runs from 1 for equal luminance to 21 for black and white, (1 + 0.05) / (0 + 0.05).
double contrast(QColor a, QColor b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The icon drawn over a panel of colour `panel`.
QImage onPanel(const QIcon& icon, int size, QColor panel)
{
    QImage out(size, size, QImage::Format_ARGB32);
    // Filling with an opaque colour first makes the half-transparent pixels of the icon blend with
    // it, so contrast is measured on what a user sees and not on raw icon colours.
    out.fill(panel);
    QPainter p(&out);
    p.drawPixmap(0, 0, icon.pixmap(size, size));
    // The painter has to finish before the image is handed back, as an image must not be left with
    // an active painter on it.
    p.end();
    return out;
}

// Pixels whose colours are clearly apart (blue and green of equal lightness count).
int differingPixels(const QImage& a, const QImage& b)
{
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            // Compares the squared distance in RGB with 48 squared, 2304, which avoids a square
            // root. A difference of 28 in all three channels gives 2352 and counts; 27 gives 2187
            // and does not. The second image must be at least as large as the first, since only
            // the first sets the loop limits.
            const int dr = p.red() - q.red(), dg = p.green() - q.green(), db = p.blue() - q.blue();
            n += dr * dr + dg * dg + db * db > 48 * 48;
        }
    return n;
}

} // namespace

void ShellTest::trayIconShowsTheState()
{
    // The two panels pull in opposite directions. Their luminances are about 0.015 and 0.89, so a
    // single outline colour reaches 3:1 on both only with a luminance between roughly 0.15 and
    // 0.26. Changing the icon's colours towards lighter or darker soon fails one of them.
    const QColor dark(0x20, 0x21, 0x24), light(0xf2, 0xf2, 0xf2);
    for (const int size : kTrayIconSizes) {
        const QIcon locked = trayIcon(true, TrayMark::None);
        const QIcon unlocked = trayIcon(false, TrayMark::None);
        // Drawn for the size asked, not scaled from another.
        QCOMPARE(locked.pixmap(size, size).size(), QSize(size, size));
        for (const QColor& panel : {dark, light}) {
            const QImage l = onPanel(locked, size, panel), u = onPanel(unlocked, size, panel);
            // Legible on a dark and a light panel: the shield's outline stands out from the
            // panel (3:1, as for the parts of a control), and a good part of the square does.
            for (const QIcon* icon : {&locked, &unlocked}) {
                // The raw pixmap gives the icon's own alpha, needed to find the outline; the
                // composed image is opaque everywhere and serves only for the contrast.
                const QImage raw = icon->pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
                const QImage img = onPanel(*icon, size, panel);
                auto alpha = [&](int x, int y) {
                    // Outside the square counts as transparent, so a solid pixel on the image
                    // border is part of the outline too and the neighbour lookups never read out
                    // of range.
                    return x < 0 || y < 0 || x >= size || y >= size ? 0 : qAlpha(raw.pixel(x, y));
                };
                int edge = 0, edgeStandsOut = 0, standsOut = 0;
                for (int y = 0; y < size; ++y) {
                    for (int x = 0; x < size; ++x) {
                        const bool outs = contrast(img.pixelColor(x, y), panel) >= 3.0;
                        standsOut += outs;
                        // An outline pixel is nearly opaque itself and has at least one of its
                        // four direct neighbours below 245. The antialiased rim is thereby left
                        // out: its blend with the panel would have low contrast whatever the
                        // icon's colour.
                        if (alpha(x, y) >= 245
                            && std::min({alpha(x - 1, y), alpha(x + 1, y), alpha(x, y - 1), alpha(x, y + 1)}) < 245) {
                            ++edge;
                            edgeStandsOut += outs;
                        }
                    }
                }
                const QString what = QStringLiteral("%1 px on %2: outline %3 of %4, area %5")
                                         .arg(size).arg(panel.name()).arg(edgeStandsOut).arg(edge).arg(standsOut);
                // Nine in ten outline pixels must stand out, in integer arithmetic: of 40 pixels,
                // 36 are enough. The test for more than zero matters because an empty icon would
                // otherwise pass with 0 >= 0.
                QVERIFY2(edge > 0 && edgeStandsOut * 10 >= edge * 9, qPrintable(what));
                // At least a quarter of the square has to stand out, which is 64 of the 256 pixels
                // at size 16.
                QVERIFY2(standsOut * 100 >= size * size * 25, qPrintable(what));
            }
            // Inside the shield the lock stands out from it (the white lock body's centre).
            for (const QImage& img : {l, u}) {
                // The sample points scale with the icon on a grid of sixteenths. At 16 pixels the
                // lock body is read at (6, 10), left of the centre line, and the shield at (8,
                // 14), below the lock. Moving the lock in the drawing means moving these points.
                const int cx = size / 2, cy = size * 10 / 16;
                const QColor body = img.pixelColor(cx - size / 8, cy), shield = img.pixelColor(cx, size * 14 / 16);
                QVERIFY2(contrast(body, shield) >= 3.0, qPrintable(QStringLiteral("%1: %2 on %3").arg(size).arg(body.name(), shield.name())));
            }
            // Locked and unlocked differ over a good part of the icon, also at 16 pixels.
            QVERIFY2(differingPixels(l, u) >= size * size * 30 / 100, qPrintable(QString::number(size)));
            // A mark changes the lower right corner and leaves the upper left as it was.
            for (const TrayMark mark : {TrayMark::Waiting, TrayMark::Failed}) {
                const QImage m = onPanel(trayIcon(false, mark), size, panel);
                const int half = size / 2;
                // Only the quarters are compared. At size 16 each is 8x8, and at least 64 / 3 = 21
                // pixels must change in the lower right, while none may in the upper left.
                QVERIFY(differingPixels(m.copy(half, half, half, half), u.copy(half, half, half, half)) >= half * half / 3);
                QCOMPARE(differingPixels(m.copy(0, 0, half, half), u.copy(0, 0, half, half)), 0);
            }
        }
        // The two marks are told apart: red for a failure, amber for waiting changes.
        const QColor failed = onPanel(trayIcon(true, TrayMark::Failed), size, light).pixelColor(size * 3 / 4, size * 3 / 4);
        const QColor waiting = onPanel(trayIcon(true, TrayMark::Waiting), size, light).pixelColor(size * 3 / 4, size * 3 / 4);
        QVERIFY2(failed.red() > 180 && failed.green() < 90, qPrintable(failed.name()));
        QVERIFY2(waiting.red() > 200 && waiting.green() > 130 && waiting.blue() < 80, qPrintable(waiting.name()));
    }
}

void ShellTest::trayIconFollowsTheViewModel()
{
    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    Panel panel(&vm, Panel::Mode::Tray);
    Tray tray(&panel, &vm);
    // Compares the tray's picture pixel by pixel with a freshly drawn one at 22 pixels. This works
    // because trayIcon() draws the same picture for the same state, and different states look
    // different, as trayIconShowsTheState() checks.
    auto shows = [&](bool locked, TrayMark mark) {
        return tray.icon()->icon().pixmap(22, 22).toImage() == trayIcon(locked, mark).pixmap(22, 22).toImage();
    };
    QVERIFY(shows(true, TrayMark::None));

    GistServer server(GistServer::Mode::GitHub);
    server.setToken(kToken);
    QVERIFY(server.start());
    seedEnvelope(server, sealText({}, QStringLiteral("pw")));
    vm.setConfig(providerConfig(server));
    QCoro::waitFor(vm.loadEnvelope());
    vm.setPassword(QStringLiteral("pw"));
    QCoro::waitFor(vm.unlockTask());
    QVERIFY(!vm.locked());
    QCOMPARE(tray.mark(), TrayMark::None);
    QVERIFY(shows(false, TrayMark::None));

    // A write that fails: the red mark; while it is being sent again: amber.
    server.injectStatus("PATCH", QString(), 500, 1000);
    // A new record in the unlocked vault gives the model something to write, and that write goes
    // to the server that now refuses it.
    VaultRecord r = VaultRecord::make();
    r.title = QStringLiteral("t");
    vm.saveRecord(r);
    // The wait is long because the state turns to failed only once the model gives up on the
    // write, not necessarily at the first error answer.
    QVERIFY(QTest::qWaitFor([&] { return vm.syncState() == QStringLiteral("failed"); }, 60000));
    QCOMPARE(tray.mark(), TrayMark::Failed);
    QVERIFY(shows(false, TrayMark::Failed));
    // The injected errors have to go before the retry, or the retry would meet the same status
    // again and never reach "synced".
    server.clearInjections();
    vm.retrySync();
    QVERIFY(QTest::qWaitFor([&] { return vm.syncState() == QStringLiteral("synced"); }, 60000));
    QVERIFY(shows(false, TrayMark::None));
    // Locking also has to redraw the icon with no mark, which is checked straight away without
    // waiting.
    vm.lock();
    QVERIFY(shows(true, TrayMark::None));
    releaseConnections();
}

void ShellTest::escapeHidesTheTrayPanel()
{
    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    Panel panel(&vm, Panel::Mode::Tray);
    panel.present();
    // The key is sent to the window itself, so the window has to be on the screen first.
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QTest::keyClick(&panel, Qt::Key_Escape);
    QVERIFY(!panel.isVisible());
}

// Strings are looked up by context and English source text. translate() returns the source text
// when nothing matches, so a missing catalogue shows up here as English text and not as an empty
// string.
void ShellTest::qtTranslationsSpeakChinese()
{
    // Installed by the dependency script; the program is all Chinese, so are Qt's dialogs.
    QCOMPARE(installQtTranslations(qApp), 2);
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Save"), QStringLiteral("保存"));
    QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("查找范围："));
    const QString copy = QCoreApplication::translate("QWidgetTextControl", "&Copy");
    // Only the start is compared, because a translated menu text may carry its shortcut letter
    // after the word.
    QVERIFY2(copy.startsWith(QStringLiteral("复制")), qPrintable(copy));
}

void ShellTest::fileDialogsStayAboveThePanel_data()
{
    QTest::addColumn<bool>("save");
    QTest::newRow("export") << true;
    QTest::newRow("import") << false;
}

void ShellTest::fileDialogsStayAboveThePanel()
{
    // Both rows run the same checks, once through saveFile() and once through openFile().
    QFETCH(bool, save);
    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    Panel panel(&vm, Panel::Mode::Tray);
    panel.present();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QtFileDialogs dialogs;
    dialogs.setParentWindow(&panel);

    QWindow* transientParent = nullptr;
    Qt::WindowFlags flags;
    bool seen = false;
    QString folder;
    // The dialog call below blocks in its own event loop, so the checks on the open dialog must be
    // scheduled beforehand. The timer fires inside that loop, copies what is needed into the
    // locals captured by reference, and closes the dialog so that the call returns.
    QTimer::singleShot(300, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // With no modal widget the callback leaves "seen" false, which the check after the dialog
        // call reports.
        if (!modal)
            return;
        seen = true;
        // Everything is read before close(), as the dialog may be gone by the time saveFile() or
        // openFile() returns.
        transientParent = modal->windowHandle()->transientParent();
        flags = modal->windowFlags();
        if (auto* dialog = qobject_cast<QFileDialog*>(modal))
            folder = dialog->directory().absolutePath();
        // While the dialog is open the panel stays.
        QVERIFY(panel.isVisible());
        modal->close();
    });
    const std::optional<QString> path = save ? dialogs.saveFile(QStringLiteral("kestrune-default.enc.json"))
                                             : dialogs.openFile();
    QVERIFY(seen);
    // Closing the dialog without a choice counts as cancelled and gives no path, for saving as
    // well as for opening.
    QVERIFY(!path);
    QCOMPARE(transientParent, &panel);
    // A transient parent and the stay-on-top hint are both required of the dialog, so that the
    // panel does not cover it.
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    // In the user's home, not in the folder the program happened to start from.
    QVERIFY(QDir::currentPath() != QDir::homePath());
    // The check above gives this one its meaning: if the test ran from the home folder, a dialog
    // that opens in the current folder would pass too.
    QCOMPARE(folder, QDir::homePath());
}

static bool onlyOwnerMayRead(QFileDevice::Permissions p)
{
    // Mode 0600 passes and 0640 fails on the group's read bit. 0400 fails as well, since the owner
    // must also be able to write; the owner's execute bit is not looked at.
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    return (p & others) == 0 && p.testFlag(QFileDevice::ReadOwner) && p.testFlag(QFileDevice::WriteOwner);
}

void ShellTest::desktopSettingsArePrivate()
{
    QTemporaryDir home;
    const QByteArray before = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    // Runs on every way out, also when a check fails and returns early. It is declared after the
    // temporary folder and so runs before that folder is deleted, which keeps the variable from
    // naming a folder that is gone.
    auto restore = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", before); });
    // The folder of the storage settings was fixed at start; the autostart folder follows the variable.
    QFile::remove(DesktopSettings::filePath());
    {
        DesktopSettings d;
        QCOMPARE(d.autoLockMinutes(), 10);
        QVERIFY(!d.startAtLogin());
        QSignalSpy minutes(&d, &DesktopSettings::autoLockMinutesChanged);
        d.setAutoLockMinutes(3);
        // Setting the same value again must not signal a change, hence a count of one after two
        // calls.
        d.setAutoLockMinutes(3);
        QCOMPARE(minutes.count(), 1);
        QVERIFY(onlyOwnerMayRead(QFile::permissions(DesktopSettings::filePath())));

        d.setStartAtLogin(true);
        QVERIFY(d.startAtLogin());
        const QString entry = home.filePath(QStringLiteral("autostart/kestrune.desktop"));
        QCOMPARE(DesktopSettings::autostartPath(), entry);
        QFile f(entry);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        // The newlines on both sides make this match a whole line: the program's full path with no
        // arguments after it.
        QVERIFY(text.contains("\nExec=" + QCoreApplication::applicationFilePath().toUtf8() + "\n"));
        // No Hidden=true: this entry overrides the installed one that is off.
        QVERIFY(!text.contains("Hidden"));
        QVERIFY(onlyOwnerMayRead(f.permissions()));
    }
    // A later start reads the minutes back; out-of-range values are clamped.
    {
        DesktopSettings d;
        // A new object has no memory of the first one, so the 3 can only come from the stored
        // file.
        QCOMPARE(d.autoLockMinutes(), 3);
        QVERIFY(d.startAtLogin());
        d.setStartAtLogin(false);
        // Switching off deletes the entry; it is not rewritten as a disabled one.
        QVERIFY(!QFile::exists(DesktopSettings::autostartPath()));
        // The range is 0 to 1440, the minutes of one day: -5 becomes 0 and 100000 becomes 1440.
        d.setAutoLockMinutes(-5);
        QCOMPARE(d.autoLockMinutes(), 0);
        d.setAutoLockMinutes(100000);
        QCOMPARE(d.autoLockMinutes(), 1440);
    }
    // The settings file lies outside this test's temporary folder, so it is removed by hand;
    // otherwise a later test would start from 1440 and not from the default of 10.
    QFile::remove(DesktopSettings::filePath());
}

// Searches depth first through the visual children and returns the first item with that name, or
// null. A null root is accepted, so a window without content just gives no match.
static QQuickItem* findItem(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

void ShellTest::settingsScreenOffersTheDesktopSettings()
{
    QTemporaryDir home;
    const QByteArray before = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    auto restore = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", before); });
    QFile::remove(DesktopSettings::filePath());

    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    // Set before any panel exists, so the settings screen is what both panels show from the start.
    vm.setShowingSettings(true);
    DesktopSettings desktop;
    {
        // Without them (tests, benchmarks) the row is not there at all.
        Panel bare(&vm, Panel::Mode::Window);
        QVERIFY(!findItem(bare.contentItem(), QStringLiteral("desktopRow")));
    }
    Panel panel(&vm, Panel::Mode::Window, &desktop);
    panel.present();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QQuickItem* minutes = findItem(panel.contentItem(), QStringLiteral("autoLockMinutes"));
    QQuickItem* login = findItem(panel.contentItem(), QStringLiteral("startAtLoginToggle"));
    // Both items must be found before their properties are read below; a renamed objectName in the
    // QML ends the test here.
    QVERIFY(minutes && login);
    QCOMPARE(minutes->property("value").toInt(), 10);
    QVERIFY(!login->property("checked").toBool());

    // Clicking the toggle writes the autostart entry; the spin box's arrows change the minutes.
    QTest::mouseClick(&panel, Qt::LeftButton, Qt::NoModifier,
                      login->mapToScene(QPointF(10, login->height() / 2)).toPoint());
    QTRY_VERIFY(QFile::exists(DesktopSettings::autostartPath()));
    QVERIFY(desktop.startAtLogin());
    // The key goes to whichever item has the focus, so the spin box must take it first. One step
    // up turns the default 10 into 11.
    minutes->forceActiveFocus();
    QTest::keyClick(&panel, Qt::Key_Up);
    QTRY_COMPARE(desktop.autoLockMinutes(), 11);
    // A second settings object reads the file anew, which shows that the change was stored and not
    // just kept in the first object.
    QCOMPARE(DesktopSettings().autoLockMinutes(), 11);
    desktop.setStartAtLogin(false);
    QFile::remove(DesktopSettings::filePath());
}

void ShellTest::secondStartShowsTheFirst()
{
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("kr.sock"));
    SingleInstance first(name);
    SingleInstance second(name);
    QVERIFY(!second.askRunningToShow(300)); // nobody runs yet
    // Only now does the name have a listener. The request above had to come earlier to show the
    // answer when none is there.
    QVERIFY(first.listen());
    QSignalSpy shown(&first, &SingleInstance::showRequested);

    bool answered = false;
    // The asking side blocks, so it runs on its own thread while this one serves.
    QThread* t = QThread::create([&] {
        // Created inside the thread function so that the object and what it opens belong to the
        // thread that uses them.
        SingleInstance asker(name);
        answered = asker.askRunningToShow(5000);
    });
    t->start();
    // wait() runs this thread's event loop, which lets the first instance take the connection and
    // answer. Joining the thread directly would leave the asker without an answer until its 5
    // seconds are over.
    QVERIFY(shown.wait(10000));
    // The thread must have ended before it is deleted and before "answered" is read; the join is
    // what makes reading that plain bool from here correct.
    QVERIFY(t->wait(10000));
    delete t;
    QVERIFY(answered);
    QCOMPARE(shown.count(), 1);
}

void ShellTest::staleSocketDoesNotBlockListening()
{
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("kr.sock"));
    QFile stale(name);
    // An ordinary file at the socket's path stands for what a crashed run leaves behind: the name
    // is taken but nobody listens. listen() has to get past it.
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance instance(name);
    QVERIFY(instance.listen());
}

void ShellTest::programSecondStartEndsAndFirstKeepsRunning()
{
    // The path of the built program comes from the environment, so the test must be started with
    // KR_BINARY set; it fails at once otherwise.
    const QString binary = qEnvironmentVariable("KR_BINARY");
    QVERIFY(!binary.isEmpty());
    QTemporaryDir home;
    QDir(home.path()).mkpath(QStringLiteral("run"));
    // The XDG rules want the runtime folder open to its owner only, so it gets mode 0700 before a
    // program uses it.
    QFile::setPermissions(home.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Both processes get the same environment with every folder moved into the temporary home. The
    // shared runtime folder lets the second find the first, and a copy already running for the
    // user is not touched.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(binary, {});
    QVERIFY(first.waitForStarted());
    const QString socket = home.filePath(QStringLiteral("run/kestrune.sock"));
    // The process being started does not mean it is listening yet. The socket file is the sign
    // that it is, and starting the second earlier could make it the first.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(socket); }, 30000));

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(binary, {});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput(), QByteArray()); // no lines on standard output
    // Checked after the second has ended, so being asked to show itself did not stop the first.
    QCOMPARE(first.state(), QProcess::Running);

    first.terminate();
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.readAllStandardOutput(), QByteArray());
}

// The rows amount to one rule: software is wanted if no variable is set and there is either no
// render node or software OpenGL is forced. The last row has both a GPU and forced software OpenGL
// and still gives false, because the variable comes first.
void ShellTest::sceneBackendChoice_data()
{
    QTest::addColumn<bool>("variableSet");
    QTest::addColumn<bool>("renderNode");
    QTest::addColumn<bool>("softwareGl");
    QTest::addColumn<bool>("software");
    QTest::newRow("no GPU") << false << false << false << true;
    QTest::newRow("GPU") << false << true << false << false;
    QTest::newRow("GPU but software OpenGL forced") << false << true << true << true;
    QTest::newRow("no GPU, backend chosen by variable") << true << false << false << false;
    QTest::newRow("GPU, backend chosen by variable") << true << true << true << false;
}

void ShellTest::sceneBackendChoice()
{
    QFETCH(bool, variableSet);
    QFETCH(bool, renderNode);
    QFETCH(bool, softwareGl);
    QFETCH(bool, software);
    QCOMPARE(wantsSoftwareScene(variableSet, renderNode, softwareGl), software);
}

void ShellTest::sceneBackendFollowsTheMachineAndTheOverride()
{
    // The choice as reported; the test process keeps drawing with the software renderer.
    const QByteArray saved = qgetenv("QT_QUICK_BACKEND");
    const QByteArray savedRhi = qgetenv("QSG_RHI_BACKEND");
    const QByteArray savedGl = qgetenv("LIBGL_ALWAYS_SOFTWARE");
    // All three variables are cleared so that the first check depends on the machine alone; each
    // later check then sets a single one.
    qunsetenv("QT_QUICK_BACKEND");
    qunsetenv("QSG_RHI_BACKEND");
    qunsetenv("LIBGL_ALWAYS_SOFTWARE");
    // Render nodes are device files, which QDir lists only with the System filter; without it the
    // list would be empty on every machine. A missing /dev/dri gives an empty list as well and
    // counts as no GPU.
    const bool gpu = !QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty();
    QCOMPARE(chooseSceneGraphBackend(), gpu ? QStringLiteral("default") : QStringLiteral("software"));
    qputenv("QSG_RHI_BACKEND", "opengl");
    QCOMPARE(chooseSceneGraphBackend(), QStringLiteral("default"));
    qunsetenv("QSG_RHI_BACKEND");
    qputenv("QT_QUICK_BACKEND", "software");
    QCOMPARE(chooseSceneGraphBackend(), QStringLiteral("default")); // left to Qt, which reads it
    qunsetenv("QT_QUICK_BACKEND");
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    QCOMPARE(chooseSceneGraphBackend(), QStringLiteral("software"));
    auto restore = [](const char* name, const QByteArray& value) {
        // A null value means the variable was not set before, so it is removed again. Writing it
        // back as empty would leave it set, which is a different state.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("QT_QUICK_BACKEND", saved);
    restore("QSG_RHI_BACKEND", savedRhi);
    restore("LIBGL_ALWAYS_SOFTWARE", savedGl);
    // Chooses the software renderer again, as main() did, so that windows created after this test
    // do not depend on the choices tried here.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

int main(int argc, char** argv)
{
    QTemporaryDir configHome;
    // The folders are redirected before the application object and any settings exist, so the
    // tests do not read or change the user's own files. The temporary folder is declared first and
    // therefore outlives the application.
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    qputenv("XDG_DATA_HOME", (configHome.path() + QStringLiteral("/data")).toUtf8());
    // The graphics API has to be chosen before the first Quick window is created. The software
    // renderer lets the tests run on machines without a GPU.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    applyPanelLook();
    ShellTest t;
    // The result is the number of failed tests, so the process exits with 0 only if all passed.
    return QTest::qExec(&t, argc, argv);
}

#include "test_ui_shell.moc"
