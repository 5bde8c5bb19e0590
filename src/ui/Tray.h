#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

class Panel;

// The tray item: our icon, the tooltip "芸笥", left click toggles the panel, right click
// offers "退出".
class Tray : public QObject {
    Q_OBJECT
public:
    explicit Tray(Panel* panel, QObject* parent = nullptr);

    QSystemTrayIcon* icon() { return &m_icon; }
    QMenu* menu() { return &m_menu; }

private:
    Panel* m_panel;
    QMenu m_menu;
    QSystemTrayIcon m_icon;
};

// The shield-and-lock icon, drawn from SVG at whatever size is asked.
QIcon kestruneIcon();
