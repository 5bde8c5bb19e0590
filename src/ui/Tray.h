#pragma once

#include <QIcon>
#include <QString>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <utility>

class Panel;
class QAction;

// The shield-and-lock icon, drawn from SVG at whatever size is asked.
QIcon kestruneIcon();

// What the tray icon shows: the lock's state, and a mark while changes wait to be sent
// (amber) or the last sync failed (red).
enum class TrayMark { None, Waiting, Failed };
// Blue shield with a closed lock when locked, green with the lock open when unlocked;
// drawn for each of the hicolor sizes, a simpler drawing at 16 to 22 pixels.
QIcon trayIcon(bool locked, TrayMark mark);
// The sizes trayIcon() draws.
inline constexpr int kTrayIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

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
    // The mark the icon carries now.
    TrayMark mark() const;

private slots:
    void refresh();

private:

    Panel* m_panel;
    QObject* m_vm;
    QMenu m_menu;
    QAction* m_lock = nullptr;
    QSystemTrayIcon m_icon;
    std::pair<bool, TrayMark> m_look {true, TrayMark::None};
};

