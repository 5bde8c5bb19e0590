#pragma once

// What the tests of the local copy share: a target of each provider and the mode bits
// of a file.

#include "LocalCopy.h"

#include <QFile>

#include <sys/stat.h>

inline int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

inline StorageConfig target(const QString& provider, const QString& api, const QString& vault = QStringLiteral("default"))
{
    StorageConfig c;
    c.provider = provider;
    c.vault = vault;
    c.gitee.api = c.github.api = c.gitea.api = api;
    c.http.read = api + QStringLiteral("/vault.json");
    return c;
}
