#pragma once

// Looks for texts in the memory of this very process, as a reader of /proc/PID/mem (a
// debugger, a core dump) would: every readable mapping, the heap and the stacks included.
// The texts are held masked, so the scan does not find the copy it was given.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace memscan {

constexpr unsigned char kMask = 0x5a;

struct Needle {
    QString name;
    QByteArray masked;
};

inline QByteArray masked(const QByteArray& plain)
{
    QByteArray m = plain;
    for (char& c : m)
        c = char(c ^ kMask);
    return m;
}

// The text as UTF-8 and as UTF-16 (how QString holds it).
inline void add(std::vector<Needle>& out, const QString& name, const QString& text)
{
    out.push_back({name + QStringLiteral(" (UTF-8)"), masked(text.toUtf8())});
    out.push_back({name + QStringLiteral(" (UTF-16)"),
                   masked(QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2))});
}

// The plain text of a needle added from UTF-16.
inline QString unmaskUtf16(const Needle& n)
{
    QByteArray bytes = n.masked;
    for (char& c : bytes)
        c = char(c ^ kMask);
    QString text(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2);
    bytes.fill('\0');
    return text;
}

// "name at 0x... in [mapping]" for every place a needle occurs.
inline QStringList scan(const std::vector<Needle>& needles)
{
    constexpr size_t kChunk = 1 << 20;
    size_t longest = 0;
    for (const Needle& n : needles)
        longest = std::max(longest, size_t(n.masked.size()));
    // The window the scan reads through lies outside everything it scans.
    auto* window = static_cast<unsigned char*>(
        mmap(nullptr, kChunk + longest, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (window == MAP_FAILED)
        return {QStringLiteral("<no scan window>")};
    const uintptr_t windowStart = uintptr_t(window);
    const uintptr_t windowEnd = windowStart + kChunk + longest;

    QStringList hits;
    QFile maps(QStringLiteral("/proc/self/maps"));
    const int mem = ::open("/proc/self/mem", O_RDONLY);
    if (!maps.open(QIODevice::ReadOnly) || mem < 0)
        return {QStringLiteral("<cannot read /proc/self>")};
    const QList<QByteArray> lines = maps.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 5 || !f.at(1).startsWith('r'))
            continue;
        const QByteArray where = f.size() > 5 ? f.at(5) : QByteArrayLiteral("[anonymous]");
        if (where == "[vvar]" || where == "[vsyscall]")
            continue;
        // What the program wrote lies in writable or anonymous memory; files mapped only
        // for reading (libraries, fonts) hold what came from disk.
        if (f.at(1).at(1) != 'w' && f.size() > 5 && !where.startsWith('['))
            continue;
        const QList<QByteArray> range = f.at(0).split('-');
        const uintptr_t start = range.at(0).toULongLong(nullptr, 16);
        const uintptr_t end = range.at(1).toULongLong(nullptr, 16);
        if (start >= windowStart && end <= windowEnd)
            continue;
        size_t carried = 0; // bytes of the previous chunk kept for a match across the seam
        for (uintptr_t at = start; at < end; at += kChunk) {
            const size_t want = std::min<size_t>(kChunk, end - at);
            const ssize_t got = pread(mem, window + carried, want, off_t(at));
            if (got <= 0)
                break;
            const size_t total = carried + size_t(got);
            for (const Needle& n : needles) {
                const size_t len = size_t(n.masked.size());
                const auto* pat = reinterpret_cast<const unsigned char*>(n.masked.constData());
                const unsigned char first = pat[0] ^ kMask;
                for (size_t i = 0; i + len <= total; ++i) {
                    const void* next = std::memchr(window + i, first, total - len + 1 - i);
                    if (!next)
                        break;
                    i = size_t(static_cast<const unsigned char*>(next) - window);
                    size_t k = 1;
                    while (k < len && (window[i + k] ^ kMask) == pat[k])
                        ++k;
                    if (k == len)
                        hits << QStringLiteral("%1 at 0x%2 in %3")
                                    .arg(n.name)
                                    .arg(qulonglong(at - carried + i), 0, 16)
                                    .arg(QString::fromUtf8(where));
                }
            }
            carried = std::min(longest > 0 ? longest - 1 : 0, total);
            std::memmove(window, window + total - carried, carried);
        }
    }
    ::close(mem);
    explicit_bzero(window, kChunk + longest);
    munmap(window, kChunk + longest);
    return hits;
}

} // namespace memscan
