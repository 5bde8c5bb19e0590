#include "Application.h"

#include "Look.h"
#include "Panel.h"
#include "QuitHandling.h"
#include "SingleInstance.h"
#include "Tray.h"
#include "VaultViewModel.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <memory>

int runApplication(int& argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setApplicationDisplayName(QStringLiteral("芸笥"));
    QApplication::setApplicationVersion(QStringLiteral(KR_VERSION));
    QApplication::setWindowIcon(kestruneIcon());

    // A second start only brings up the running program's panel.
    SingleInstance instance(SingleInstance::defaultName());
    if (instance.askRunningToShow())
        return 0;
    if (!instance.listen() && instance.askRunningToShow())
        return 0;

    applyPanelLook();
    quitOnTerminationSignals(app);

    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    QApplication::setQuitOnLastWindowClosed(!trayAvailable);

    VaultViewModel vm;
    Panel panel(&vm, trayAvailable ? Panel::Mode::Tray : Panel::Mode::Window);
    QObject::connect(&panel, &Panel::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&panel, &Panel::closeRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&instance, &SingleInstance::showRequested, &panel, &Panel::present);

    std::unique_ptr<Tray> tray;
    if (trayAvailable)
        tray = std::make_unique<Tray>(&panel);
    else
        panel.present();

    const int status = app.exec();
    waitForRunningWrite(vm, kQuitWaitMs);
    return status;
}
