#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

class Panel;
class QAction;

// The tray item: our icon, a tooltip that tells whether the vault is locked, left click
// toggles the panel, right click offers "显示", "锁定" (while unlocked) and "退出".
class Tray : public QObject {
    Q_OBJECT
public:
    // `viewModel` may be null (no lock entry, plain tooltip).
    explicit Tray(Panel* panel, QObject* viewModel = nullptr, QObject* parent = nullptr);

    QSystemTrayIcon* icon() { return &m_icon; }
    QMenu* menu() { return &m_menu; }
    // "芸笥 · 已锁定" or "芸笥 · 已解锁", then the view model's sync state text when it has one.
    QString toolTipText() const;

private slots:
    void refresh();

private:

    Panel* m_panel;
    QObject* m_vm;
    QMenu m_menu;
    QAction* m_lock = nullptr;
    QSystemTrayIcon m_icon;
};

// The shield-and-lock icon, drawn from SVG at whatever size is asked.
QIcon kestruneIcon();
