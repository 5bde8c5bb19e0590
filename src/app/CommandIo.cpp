/*
 * Writes bytes or single lines to standard output and standard error through one helper, which
 * flushes after each write so that nothing waits in a buffer.
 */
#include "CommandIo.h"

#include <cstdio>

namespace CommandIo {

namespace {

void writeTo(FILE* stream, const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void writeOut(const QByteArray& bytes)
{
    writeTo(stdout, bytes);
}

void out(const QString& line)
{
    writeTo(stdout, (line + u'\n').toUtf8());
}

void err(const QString& line)
{
    writeTo(stderr, (line + u'\n').toUtf8());
}

} // namespace CommandIo
