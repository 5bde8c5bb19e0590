/*
 * Draws the tray icon and keeps it, its tooltip and its menu in step with a view model known only
 * as a QObject, whose properties and lock method are reached by name. The constructor connects the
 * change signals of "locked" and "syncMessage" to refresh(), which reads the state anew and
 * redraws only when the look differs from m_look. Clicks go the other way, to the panel, the view
 * model or the application.
 */
#include "Tray.h"

#include "Panel.h"

#include <QAction>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPainter>
#include <QSvgRenderer>

namespace {
// The view model's sync line ("已同步", "同步失败：…"); the tooltip shows it and follows
// its change signal.
constexpr const char* kSyncStateProperty = "syncMessage";
}

QIcon kestruneIcon()
{
    return QIcon(QStringLiteral(":/qt/qml/Kestrune/Ui/icons/kestrune.svg"));
}

// Every size is drawn in advance into one QIcon, which then picks the fitting pixmap. Locked or
// not selects the pair of SVG files; the mark is painted on top.
QIcon trayIcon(bool locked, TrayMark mark)
{
    const QString base = QStringLiteral(":/qt/qml/Kestrune/Ui/icons/tray-") + (locked ? QStringLiteral("locked") : QStringLiteral("unlocked"));
    QSvgRenderer small(base + QStringLiteral("-16.svg"));
    QSvgRenderer large(base + QStringLiteral(".svg"));
    QIcon icon;
    for (const int size : kTrayIconSizes) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so it is cleared before drawing.
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // The detailed drawing turns to mush below 24 pixels.
        (size <= 22 ? small : large).render(&p, QRectF(0, 0, size, size));
        if (mark != TrayMark::None) {
            // A dot in the lower right corner, ringed so that it stands off the shield.
            const qreal d = size * 0.5;
            // At size 64 the dot's square is 32 wide and starts at (32, 32).
            const QRectF dot(size - d, size - d, d, d);
            p.setPen(QPen(QColor(0x1d, 0x1d, 0x1f), std::max<qreal>(1.0, size / 16.0)));
            p.setBrush(mark == TrayMark::Failed ? QColor(0xe5, 0x30, 0x2a) : QColor(0xf5, 0xa5, 0x0b));
            // Half the pen width, as the pen straddles the outline: at 64 the ring is 4 wide and
            // the inset 2, so the ring ends at the image's edge instead of being cut off.
            const qreal inset = std::max<qreal>(0.5, size / 32.0);
            p.drawEllipse(dot.adjusted(inset, inset, -inset, -inset));
        }
        p.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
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
        // Connecting to a signal found at run time needs the slot as a QMetaMethod too, so
        // refresh() must stay declared as a slot with exactly this signature.
        const QMetaMethod refreshSlot = metaObject()->method(metaObject()->indexOfSlot("refresh()"));
        for (const char* name : {"locked", kSyncStateProperty}) {
            const int i = mo->indexOfProperty(name);
            // A view model without the property or its change signal is accepted; that property
            // then triggers no refresh.
            if (i >= 0 && mo->property(i).hasNotifySignal())
                connect(m_vm, mo->property(i).notifySignal(), this, refreshSlot);
        }
    }

    QAction* quit = m_menu.addAction(QStringLiteral("退出"));
    quit->setObjectName(QStringLiteral("quitAction"));
    // Queued, so that the menu finishes handling the click before the application quits.
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    // Set here because refresh() skips the icon when the look equals the initial m_look, as it
    // does for a locked vault without a mark.
    m_icon.setIcon(trayIcon(m_look.first, m_look.second));
    // The icon does not own the menu; m_menu is declared before m_icon and so outlives it.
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

// Being offline counts as failed. An unknown state, or a view model without "syncState", gives no
// mark.
TrayMark Tray::mark() const
{
    if (!m_vm)
        return TrayMark::None;
    const QString state = m_vm->property("syncState").toString();
    if (state == u"failed" || state == u"offline")
        return TrayMark::Failed;
    if (state == u"pending")
        return TrayMark::Waiting;
    return TrayMark::None;
}

void Tray::refresh()
{
    // Without a view model the icon shows the closed lock.
    const bool locked = !m_vm || m_vm->property("locked").toBool();
    if (m_lock)
        m_lock->setVisible(!locked);
    const std::pair<bool, TrayMark> look {locked, mark()};
    // Drawn again only when it changes: a new icon makes some trays flicker.
    if (look != m_look) {
        m_look = look;
        m_icon.setIcon(trayIcon(look.first, look.second));
    }
    m_icon.setToolTip(toolTipText());
}
