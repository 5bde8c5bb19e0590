#include "Tray.h"

#include "Panel.h"

#include <QCoreApplication>

QIcon kestruneIcon()
{
    return QIcon(QStringLiteral(":/qt/qml/Kestrune/Ui/icons/kestrune.svg"));
}

Tray::Tray(Panel* panel, QObject* parent)
    : QObject(parent)
    , m_panel(panel)
{
    QAction* quit = m_menu.addAction(QStringLiteral("退出"));
    quit->setObjectName(QStringLiteral("quitAction"));
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    m_icon.setIcon(kestruneIcon());
    m_icon.setToolTip(QStringLiteral("芸笥"));
    m_icon.setContextMenu(&m_menu);
    connect(&m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    m_panel->toggleAt(m_icon.geometry());
            });
    m_icon.show();
}
