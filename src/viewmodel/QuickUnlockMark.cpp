/*
 * Keeps a small file whose content is the machine's id. set() writes it and isSet() compares it
 * with the id of the running machine, so both must get the id from thisMachine().
 */
#include "QuickUnlockMark.h"

#include "VaultSession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSysInfo>

namespace {
QByteArray thisMachine()
{
    const QByteArray id = QSysInfo::machineUniqueId();
    // With an empty id, an empty mark file would count as set.
    return id.isEmpty() ? QByteArrayLiteral("unknown") : id;
}
}

namespace QuickUnlockMark {

QString filePath(const QString& dataDir)
{
    return QDir(dataDir.isEmpty() ? VaultSession::defaultDataDir() : dataDir).filePath(QStringLiteral("quick-unlock"));
}

bool isSet(const QString& dataDir)
{
    QFile f(filePath(dataDir));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    return f.read(256).trimmed() == thisMachine();
}

void set(const QString& dataDir)
{
    const QString path = filePath(dataDir);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return;
    // The old mark stays until commit() replaces it whole.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return;
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    f.write(thisMachine() + '\n');
    f.commit();
}

void clear(const QString& dataDir)
{
    QFile::remove(filePath(dataDir));
}

}
