#pragma once

#include "StorageConfig.h"

#include <QString>
#include <functional>

// The private settings file "config.json" in the per-user config folder "Kestrune".
namespace ConfigStore {
// Created (with parents) the first time it is asked for; failures surface on save.
QString directory();
QString filePath();
// "config.json" may be a link (dotfile managers): it is followed to a file in a
// folder that is the user's and closed to others' writes, else refused. The
// user's own config folder, if others may write it, is closed to 0700 first.
// Atomic, 0600 before the file takes its name and after; through a link, at its
// target, and the link stays. Throws FileError/EncodingError.
void save(const StorageConfig& cfg);
// Defaults when the file is missing or invalid; `vault` is always "default".
// A file that does not decode is kept as "config.json.unreadable"; a file of
// another user, or in a folder others may write, is not read; a file others may
// read is closed to 0600 and read. Each time takeLoadNotice() says so, once.
StorageConfig load();
QString takeLoadNotice();
// Removes the file; never throws.
void remove();

// Called with the path of the fully written temporary file just before it
// replaces "config.json"; lets tests look at the file in that moment.
void setBeforeReplaceHook(std::function<void(const QString& tempPath)> hook);
}
