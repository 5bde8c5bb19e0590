#include "Tray.h"

#include "Panel.h"

#include <QAction>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaProperty>

namespace {
// The view model's sync line ("已同步", "同步失败：…"); the tooltip shows it and follows
// its change signal.
constexpr const char* kSyncStateProperty = "syncMessage";
}

QIcon kestruneIcon()
{
    return QIcon(QStringLiteral(":/qt/qml/Kestrune/Ui/icons/kestrune.svg"));
}

Tray::Tray(Panel* panel, QObject* viewModel, QObject* parent)
    : QObject(parent)
    , m_panel(panel)
    , m_vm(viewModel)
{
    QAction* show = m_menu.addAction(QStringLiteral("显示"));
    show->setObjectName(QStringLiteral("showAction"));
    connect(show, &QAction::triggered, this, [this] { m_panel->showAt(m_icon.geometry()); });

    if (m_vm) {
        m_lock = m_menu.addAction(QStringLiteral("锁定"));
        m_lock->setObjectName(QStringLiteral("lockAction"));
        connect(m_lock, &QAction::triggered, this,
                [this] { QMetaObject::invokeMethod(m_vm, "lock"); });
        const QMetaObject* mo = m_vm->metaObject();
        const QMetaMethod refreshSlot = metaObject()->method(metaObject()->indexOfSlot("refresh()"));
        for (const char* name : {"locked", kSyncStateProperty}) {
            const int i = mo->indexOfProperty(name);
            if (i >= 0 && mo->property(i).hasNotifySignal())
                connect(m_vm, mo->property(i).notifySignal(), this, refreshSlot);
        }
    }

    QAction* quit = m_menu.addAction(QStringLiteral("退出"));
    quit->setObjectName(QStringLiteral("quitAction"));
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    m_icon.setIcon(kestruneIcon());
    m_icon.setContextMenu(&m_menu);
    connect(&m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    m_panel->toggleAt(m_icon.geometry());
            });
    refresh();
    m_icon.show();
}

QString Tray::toolTipText() const
{
    QString text = QStringLiteral("芸笥");
    if (!m_vm)
        return text;
    text += m_vm->property("locked").toBool() ? QStringLiteral(" · 已锁定") : QStringLiteral(" · 已解锁");
    const QString sync = m_vm->property(kSyncStateProperty).toString();
    if (!sync.isEmpty())
        text += QStringLiteral(" · ") + sync;
    return text;
}

void Tray::refresh()
{
    if (m_lock)
        m_lock->setVisible(!m_vm->property("locked").toBool());
    m_icon.setToolTip(toolTipText());
}
