#include "DesktopSettings.h"

#include "ConfigStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace {
constexpr auto kPrivate = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

bool writePrivate(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // 0600 before the text is written and the file takes its name.
    file.setPermissions(kPrivate);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit() && QFile::setPermissions(path, kPrivate);
}
}

DesktopSettings::DesktopSettings(QObject* parent)
    : QObject(parent)
{
    QFile file(filePath());
    if (file.open(QIODevice::ReadOnly)) {
        const QJsonValue v = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("autoLockMinutes"));
        if (v.isDouble())
            m_autoLockMinutes = std::clamp(v.toInt(), 0, 1440);
    }
}

QString DesktopSettings::filePath()
{
    return ConfigStore::directory() + QStringLiteral("/desktop.json");
}

QString DesktopSettings::autostartPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/kestrune.desktop");
}

QByteArray DesktopSettings::autostartEntry(const QString& program)
{
    return QByteArrayLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Kestrune\n"
                             "Name[zh_CN]=芸笥\n"
                             "Comment=Password vault in the system tray\n"
                             "Comment[zh_CN]=系统托盘中的密码库\n"
                             "Exec=")
        + program.toUtf8()
        + QByteArrayLiteral("\nIcon=kestrune\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

void DesktopSettings::setAutoLockMinutes(int minutes)
{
    minutes = std::clamp(minutes, 0, 1440);
    if (minutes == m_autoLockMinutes)
        return;
    m_autoLockMinutes = minutes;
    QJsonObject obj;
    obj.insert(QStringLiteral("autoLockMinutes"), minutes);
    writePrivate(filePath(), QJsonDocument(obj).toJson(QJsonDocument::Compact));
    emit autoLockMinutesChanged();
}

bool DesktopSettings::startAtLogin() const
{
    return QFile::exists(autostartPath());
}

void DesktopSettings::setStartAtLogin(bool on)
{
    if (on == startAtLogin())
        return;
    if (on) {
        // The installed program is found on PATH; a build tree names itself.
        const QString self = QCoreApplication::applicationFilePath();
        const QString program = self.startsWith(QStringLiteral("/usr/")) ? QStringLiteral("kestrune") : self;
        writePrivate(autostartPath(), autostartEntry(program));
    } else {
        QFile::remove(autostartPath());
    }
    emit startAtLoginChanged();
}
