#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>

// Settings of the desktop side, apart from the storage settings: minutes without input
// before the vault locks (in "desktop.json" beside the storage settings, 0600) and whether
// the program starts at login (an entry in the user's XDG autostart folder).
class DesktopSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the program makes the one desktop settings object")
    Q_PROPERTY(int autoLockMinutes READ autoLockMinutes WRITE setAutoLockMinutes NOTIFY autoLockMinutesChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY startAtLoginChanged)
public:
    static constexpr int kDefaultAutoLockMinutes = 10;

    explicit DesktopSettings(QObject* parent = nullptr);

    int autoLockMinutes() const { return m_autoLockMinutes; }
    // Clamped to 0 (off) .. 1440; written to the file at once.
    void setAutoLockMinutes(int minutes);
    bool startAtLogin() const;
    // Writes or removes the autostart entry.
    void setStartAtLogin(bool on);

    static QString filePath();
    static QString autostartPath();
    // The autostart entry's text for the program at `program`.
    static QByteArray autostartEntry(const QString& program);

signals:
    void autoLockMinutesChanged();
    void startAtLoginChanged();

private:
    int m_autoLockMinutes = kDefaultAutoLockMinutes;
};
