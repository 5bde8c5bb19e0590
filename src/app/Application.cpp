/*
 * Builds the desktop program's objects in order of dependence, runs the event loop and waits for a
 * running write before returning. A process that finds another one running asks it to show its
 * panel and leaves with 0 before a view model exists. Otherwise one view model is shared by the
 * panel, the auto-lock and the tray, with signals joining them. Whether a system tray is available
 * decides the panel's mode and whether closing the last window ends the program.
 */
#include "Application.h"

#include "AutoLock.h"
#include "ConfigStore.h"
#include "DesktopSettings.h"
#include "GlobalShortcut.h"
#include "Look.h"
#include "Panel.h"
#include "PolkitGate.h"
#include "Rendering.h"
#include "QuitHandling.h"
#include "SingleInstance.h"
#include "Translations.h"
#include "Tray.h"
#include "VaultViewModel.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QSystemTrayIcon>
#include <memory>

// QApplication keeps the reference to argc, so the caller's variable must outlive this call.
int runApplication(int& argc, char** argv)
{
    chooseSceneGraphBackend();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setApplicationDisplayName(QStringLiteral("芸笥"));
    QApplication::setApplicationVersion(QStringLiteral(KR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("kestrune"));
    QApplication::setWindowIcon(kestruneIcon());

    // A second start only brings up the running program's panel.
    SingleInstance instance(SingleInstance::defaultName());
    if (instance.askRunningToShow())
        return 0;
    // Listening can fail because another start took the name after the first question, so that one
    // is asked too. If nobody answers, this process carries on without listening.
    if (!instance.listen() && instance.askRunningToShow())
        return 0;

    installQtTranslations(&app);
    applyPanelLook();
    quitOnTerminationSignals(app);

    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    QApplication::setQuitOnLastWindowClosed(!trayAvailable);
    // Before the view model writes anything: no settings yet means the first start.
    const bool firstStart = !QFile::exists(ConfigStore::filePath());

    VaultViewModel::Options options;
#ifdef Q_OS_LINUX
    // The remembered master password is released after the system's own authentication.
    options.biometrics = std::make_unique<PolkitGate>(QDBusConnection::systemBus());
#endif
    VaultViewModel vm(std::move(options));
    DesktopSettings desktop;
    Panel panel(&vm, trayAvailable ? Panel::Mode::Tray : Panel::Mode::Window, &desktop);
    vm.setDialogParent(&panel);
    // Queued, so quit runs from the event loop after the panel's emitting code has returned.
    QObject::connect(&panel, &Panel::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&panel, &Panel::closeRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&instance, &SingleInstance::showRequested, &panel, &Panel::present);

    AutoLock autoLock(&vm);
    autoLock.setIdleMinutes(desktop.autoLockMinutes());
    QObject::connect(&desktop, &DesktopSettings::autoLockMinutesChanged, &autoLock,
                     [&] { autoLock.setIdleMinutes(desktop.autoLockMinutes()); });
    autoLock.watch(QDBusConnection::sessionBus(), QDBusConnection::systemBus());

    std::unique_ptr<Tray> tray;
    if (trayAvailable)
        tray = std::make_unique<Tray>(&panel, &vm);
    // Without a tray the panel is summoned with an empty rectangle instead of the icon's position.
    QObject::connect(&desktop, &DesktopSettings::showPanelRequested, &panel,
                     [&] { panel.summon(tray ? tray->icon()->geometry() : QRect(), GlobalShortcut::hasKeyboard(&panel)); });
    // A bare tray icon invites nobody: the first start opens the panel once.
    if (!trayAvailable || firstStart)
        panel.present();

    const int status = app.exec();
    // The event loop has ended but the view model is still alive, which a write in progress needs.
    waitForRunningWrite(vm, kQuitWaitMs);
    return status;
}
