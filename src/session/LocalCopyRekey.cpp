// The local copy's files of a master password change: the new envelope until the remote
// holds it, and the changes sealed with a former password, kept aside until it is given.
#include "LocalCopy.h"
#include "LocalCopyFiles.h"

#include "Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace LocalCopyFiles;

// Gives the text of the marker file as it was written, or none when no change is under way.
// settlePasswordChange() compares it character for character with the remote text to tell whether
// the new vault landed.
std::optional<QString> LocalCopy::passwordChange() const
{
    const auto bytes = readFile(kPasswordChange);
    if (!bytes)
        return std::nullopt;
    return QString::fromUtf8(*bytes);
}

void LocalCopy::setPasswordChange(const QString& envelope)
{
    writeFile(kPasswordChange, envelope.toUtf8());
}

void LocalCopy::clearPasswordChange()
{
    const QString path = m_folder + u'/' + kPasswordChange;
    // A marker that is already gone counts as cleared, so a repeated call does no harm; any other
    // refusal throws.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throw systemError(QStringLiteral("删除"), path);
    // Until the folder is synced, a power loss could bring the name back, and the next start would
    // settle a finished change again.
    syncFolder();
}

bool LocalCopy::setUnmergedAside()
{
    const QString pendingPath = m_folder + u'/' + kPending;
    const QString logPath = m_folder + u'/' + kChangeLog;
    // A base alone holds nothing unsent, so it makes no set.
    if (!QFile::exists(pendingPath) && !QFile::exists(logPath))
        return false;
    ensureFolder();
    const QString dir = m_folder + u'/' + kUnmergedDir;
    // From the second set on the folder is already there, hence EEXIST passes.
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST)
        throw systemError(QStringLiteral("创建文件夹"), dir);
    // One stem for the three files; the history's naming keeps stems in the order written.
    const QString stem = QFileInfo(historyName(QString())).fileName();
    // The base first: the log may apply to it. Then the log, then the pending envelope:
    // a stop in between leaves each file either here or there, never gone.
    if (const auto b = base())
        placeFile(kUnmergedDir + u'/' + stem + QStringLiteral("-base.json"), b->envelope.toUtf8(), true);
    // Both files are moved, not copied. A name already taken at the target throws and leaves the
    // source where it was.
    for (const auto& [from, suffix] : {std::pair {logPath, QStringLiteral("-changes.log")},
                                       std::pair {pendingPath, QStringLiteral("-pending.json")}}) {
        if (!QFile::exists(from))
            continue;
        const QString to = dir + u'/' + stem + suffix;
        if (!renameNew(QFile::encodeName(from), QFile::encodeName(to)))
            throw systemError(QStringLiteral("写入"), to);
    }
    syncFolder();
    return true;
}

QList<LocalCopy::Unmerged> LocalCopy::unmerged() const
{
    QList<Unmerged> out;
    const QDir dir(m_folder + u'/' + kUnmergedDir);
    // The stem lands in group 1 for envelopes and in group 3 for logs: "7-base.json" gives "7" and
    // "base", "7-changes.log" gives only group 3, "7".
    static const QRegularExpression name(QStringLiteral("^(.+)-(base|pending)\\.json$|^(.+)-changes\\.log$"));
    for (const QString& file : dir.entryList(QDir::Files, QDir::Name)) {
        const QRegularExpressionMatch m = name.match(file);
        if (!m.hasMatch())
            continue;
        const QString stem = m.captured(1).isEmpty() ? m.captured(3) : m.captured(1);
        auto it = std::find_if(out.begin(), out.end(), [&](const Unmerged& u) { return u.stem == stem; });
        if (it == out.end()) {
            out.append(Unmerged {stem, {}, {}, {}});
            // The append may move the list's storage, so the iterator is taken again.
            it = out.end() - 1;
        }
        const auto bytes = readFile(kUnmergedDir + u'/' + file);
        // A file that vanished after the listing leaves its member empty; mergeUnmerged() copes
        // with a set that lacks one.
        if (!bytes)
            continue;
        if (!m.captured(3).isEmpty())
            it->log = parseChangeLog(bytes);
        else if (m.captured(2) == u"base")
            it->base = QString::fromUtf8(*bytes);
        else
            it->pending = QString::fromUtf8(*bytes);
    }
    return out;
}

// Only names are listed and nothing is opened; a folder that was never made lists as empty.
bool LocalCopy::hasUnmerged() const
{
    return !QDir(m_folder + u'/' + kUnmergedDir).entryList(QDir::Files).isEmpty();
}

void LocalCopy::dropUnmerged(const QString& stem)
{
    const QDir dir(m_folder + u'/' + kUnmergedDir);
    // The dash ends the stem: "7-*" takes "7-base.json" but not "70-base.json".
    for (const QString& file : dir.entryList({stem + QStringLiteral("-*")}, QDir::Files, QDir::Name)) {
        const QString from = dir.filePath(file);
        const QString suffix = file.endsWith(QStringLiteral(".log")) ? QStringLiteral(".log") : QStringLiteral(".json");
        // Another writer may take the history name between choosing it and the rename; EEXIST then
        // asks for a fresh one.
        for (;;) {
            const QString to = m_folder + u'/' + historyName(suffix);
            if (renameNew(QFile::encodeName(from), QFile::encodeName(to)))
                break;
            if (errno != EEXIST)
                throw systemError(QStringLiteral("写入"), to);
        }
    }
    syncFolder();
}
