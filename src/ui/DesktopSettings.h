#pragma once

#include <QJsonObject>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <memory>

class GlobalShortcut;

// Settings of the desktop side, apart from the storage settings, in "desktop.json" beside
// them (0600): minutes without input before the vault locks, and the global shortcut that
// shows the panel (off by default). Whether the program starts at login is an entry in the
// user's XDG autostart folder.
class DesktopSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the program makes the one desktop settings object")
    Q_PROPERTY(int autoLockMinutes READ autoLockMinutes WRITE setAutoLockMinutes NOTIFY autoLockMinutesChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY startAtLoginChanged)
    Q_PROPERTY(bool showShortcutOn READ showShortcutOn WRITE setShowShortcutOn NOTIFY showShortcutChanged)
    Q_PROPERTY(QString showShortcut READ showShortcut WRITE setShowShortcut NOTIFY showShortcutChanged)
    Q_PROPERTY(QString showShortcutProblem READ showShortcutProblem NOTIFY showShortcutChanged)
public:
    static constexpr int kDefaultAutoLockMinutes = 10;
    static inline const QString kDefaultShowShortcut = QStringLiteral("Ctrl+Alt+K");

    explicit DesktopSettings(QObject* parent = nullptr);
    ~DesktopSettings() override;

    int autoLockMinutes() const { return m_autoLockMinutes; }
    // Clamped to 0 (off) .. 1440; written to the file at once.
    void setAutoLockMinutes(int minutes);
    bool startAtLogin() const;
    // Writes or removes the autostart entry.
    void setStartAtLogin(bool on);

    // The shortcut that shows the panel, as "Ctrl+Alt+K"; taken from the X server while on.
    bool showShortcutOn() const { return m_shortcutOn; }
    void setShowShortcutOn(bool on);
    QString showShortcut() const { return m_shortcut; }
    // Ignored unless GlobalShortcut::acceptable(); written to the file at once.
    void setShowShortcut(const QString& keys);
    // Why the shortcut does not work while it is on; empty when it does, or when off.
    QString showShortcutProblem() const { return m_shortcutProblem; }
    // The shortcut a key press makes (a QML key event's key and modifiers), empty when
    // that press cannot be one.
    Q_INVOKABLE QString shortcutFor(int key, int modifiers) const;

    static QString filePath();
    static QString autostartPath();
    // The autostart entry's text for the program at `program`.
    static QByteArray autostartEntry(const QString& program);

signals:
    void autoLockMinutesChanged();
    void startAtLoginChanged();
    void showShortcutChanged();
    // The shortcut was pressed.
    void showPanelRequested();

private:
    void store(const QString& key, const QJsonValue& value);
    void applyShortcut();

    // The file as read, so members this version does not know are written back.
    QJsonObject m_file;
    int m_autoLockMinutes = kDefaultAutoLockMinutes;
    bool m_shortcutOn = false;
    QString m_shortcut = kDefaultShowShortcut;
    QString m_shortcutProblem;
    std::unique_ptr<GlobalShortcut> m_grab;
};
