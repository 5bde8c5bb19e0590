#pragma once

#include <QByteArray>
#include <QString>

// Standard output and standard error of the user commands, UTF-8, flushed at once.
namespace CommandIo {
void writeOut(const QByteArray& bytes);
// One line each; the line feed is added.
void out(const QString& line);
void err(const QString& line);
}
