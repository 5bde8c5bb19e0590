/*
 * Keeps the desktop preferences in a small JSON file and carries them out. The constructor loads
 * the file into m_file and the members; after that a setter checks its value, returns early when
 * nothing changes, and otherwise writes the file and signals the change. The global shortcut is
 * also grabbed or released through applyShortcut(). Starting at login is not in the JSON: the
 * autostart entry on disk is itself the state.
 */
#include "DesktopSettings.h"

#include "ConfigStore.h"
#include "GlobalShortcut.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QSaveFile>
#include <QStandardPaths>

namespace {
constexpr auto kPrivate = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QString kAutoLockKey = QStringLiteral("autoLockMinutes");
// {"on": false, "keys": "Ctrl+Alt+K"}
const QString kShortcutKey = QStringLiteral("showPanelShortcut");

// QSaveFile writes to a temporary file that takes the real name only in commit(), so a failed or
// short write leaves the previous file as it was.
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
    // A file that is missing or does not parse leaves m_file empty, and the members keep their
    // defaults.
    if (file.open(QIODevice::ReadOnly))
        m_file = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonValue minutes = m_file.value(kAutoLockKey);
    // A value that is not a number is ignored, while one out of range is pulled in: 2000 becomes
    // 1440 and -5 becomes 0, a day at most.
    if (minutes.isDouble())
        m_autoLockMinutes = std::clamp(minutes.toInt(), 0, 1440);
    const QJsonObject shortcut = m_file.value(kShortcutKey).toObject();
    m_shortcutOn = shortcut.value(QStringLiteral("on")).toBool(false);
    const QString keys = shortcut.value(QStringLiteral("keys")).toString();
    if (!keys.isEmpty())
        m_shortcut = keys;
    applyShortcut();
}

DesktopSettings::~DesktopSettings() = default;

QString DesktopSettings::filePath()
{
    return ConfigStore::directory() + QStringLiteral("/desktop.json");
}

QString DesktopSettings::autostartPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/kestrune.desktop");
}

// The program lands between "Exec=" and the next line's key, so it must not contain a line break.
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

// The whole object is written again, so keys in the file that this class does not use are kept.
void DesktopSettings::store(const QString& key, const QJsonValue& value)
{
    m_file.insert(key, value);
    writePrivate(filePath(), QJsonDocument(m_file).toJson(QJsonDocument::Compact));
}

void DesktopSettings::setAutoLockMinutes(int minutes)
{
    // Clamped before the comparison, so asking for 2000 when 1440 is set neither writes the file
    // nor sends the signal.
    minutes = std::clamp(minutes, 0, 1440);
    if (minutes == m_autoLockMinutes)
        return;
    m_autoLockMinutes = minutes;
    store(kAutoLockKey, minutes);
    emit autoLockMinutesChanged();
}

void DesktopSettings::setShowShortcutOn(bool on)
{
    if (on == m_shortcutOn)
        return;
    m_shortcutOn = on;
    // insert() replaces the whole shortcut object, so the keys are written along with the switch;
    // otherwise turning it off would lose them.
    store(kShortcutKey, QJsonObject {{QStringLiteral("on"), on}, {QStringLiteral("keys"), m_shortcut}});
    applyShortcut();
}

void DesktopSettings::setShowShortcut(const QString& keys)
{
    const QKeySequence sequence = QKeySequence::fromString(keys, QKeySequence::PortableText);
    // Comparing the normal form makes "ctrl+alt+k" equal to a stored "Ctrl+Alt+K". Keys that are
    // not acceptable leave the current shortcut in place.
    const QString normal = sequence.toString(QKeySequence::PortableText);
    if (normal == m_shortcut || !GlobalShortcut::acceptable(sequence))
        return;
    m_shortcut = normal;
    store(kShortcutKey, QJsonObject {{QStringLiteral("on"), m_shortcutOn}, {QStringLiteral("keys"), m_shortcut}});
    applyShortcut();
}

// Takes Qt::Key and Qt::KeyboardModifiers values as plain numbers and gives the text form that
// setShowShortcut() reads, or an empty string when the combination is not acceptable.
QString DesktopSettings::shortcutFor(int key, int modifiers) const
{
    // The keypad's own flag would make Ctrl+Alt+1 on the keypad another shortcut.
    const auto mods = Qt::KeyboardModifiers(modifiers) & ~Qt::KeypadModifier;
    const QKeySequence sequence(QKeyCombination(mods, Qt::Key(key)));
    return GlobalShortcut::acceptable(sequence) ? sequence.toString(QKeySequence::PortableText) : QString();
}

void DesktopSettings::applyShortcut()
{
    if (m_shortcutOn) {
        // The grab object is created and connected once, then reused when the keys change;
        // connecting again on each call would send showPanelRequested several times for one press.
        if (!m_grab) {
            m_grab = std::make_unique<GlobalShortcut>();
            connect(m_grab.get(), &GlobalShortcut::activated, this, &DesktopSettings::showPanelRequested);
        }
        m_grab->grab(QKeySequence::fromString(m_shortcut, QKeySequence::PortableText));
        // Read after grab(), so it tells about the keys just tried.
        m_shortcutProblem = m_grab->problem();
    } else {
        m_grab.reset();
        m_shortcutProblem.clear();
    }
    emit showShortcutChanged();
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
        // A program at /usr/bin/kestrune is entered as "kestrune", one at /home/me/build/kestrune
        // with its full path.
        const QString program = self.startsWith(QStringLiteral("/usr/")) ? QStringLiteral("kestrune") : self;
        writePrivate(autostartPath(), autostartEntry(program));
    } else {
        QFile::remove(autostartPath());
    }
    // Sent whatever came of the file operation; startAtLogin() looks at the disk again, so a
    // listener that calls it gets the actual state.
    emit startAtLoginChanged();
}
