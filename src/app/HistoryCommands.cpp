/*
 * Lists past versions of the vault, restores one, or brings back a deleted record. Each command
 * makes its own HistoryBrowser over the caller's session. Entries are first loaded or found, then
 * described, and only then are their state, records and summary used. Bad input and versions that
 * cannot be opened are raised as AppError; results go to standard output and notes to standard
 * error.
 */
#include "HistoryCommands.h"

#include "CommandIo.h"
#include "Errors.h"
#include "HistoryBrowser.h"
#include "RecordQuery.h"
#include "UserCommands.h"
#include "VaultSession.h"

#include <QDateTime>
#include <QTimeZone>

using CommandIo::err;
using CommandIo::out;

namespace {

QString localTime(const QDateTime& t)
{
    return t.isValid() ? t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("时间未知");
}

bool isYes(const QString& answer)
{
    // " Y " counts as yes after trimming and lowering; an empty answer is a no, as the [y/N] in
    // the questions promises.
    const QString a = answer.trimmed().toLower();
    return a == u"y" || a == u"yes" || a == u"是";
}

QCoro::Task<int> history(const CommandArgs& cmd, VaultSession& session)
{
    bool ok = true;
    // A missing option gives page 1. Text that is no number sets ok to false, so it is refused by
    // the same test as 0 or -2.
    const int page = cmd.value(QStringLiteral("page")).value_or(QStringLiteral("1")).toInt(&ok);
    if (!ok || page < 1)
        throw AppError(QStringLiteral("--page 应为从 1 起的整数"));
    HistoryBrowser browser(session);
    int from = 0;
    // A page is reached by loading all those before it: for page 3, loadMore() runs three times
    // and `from` ends as the entry count before the third. If a load yields 0 and no more are
    // left, the loop stops early, and the comparison of `from` and `to` below reports that nothing
    // is left to list.
    for (int p = 1; p <= page; ++p) {
        from = int(browser.entries().size());
        QCoro::Task<int> loading = browser.loadMore();
        if (co_await std::move(loading) == 0 && !browser.hasMore())
            break;
    }
    if (!browser.storageNote().isEmpty())
        err(browser.storageNote() + QStringLiteral("；下面只有本机保留的版本"));
    const int to = int(browser.entries().size());
    if (from >= to) {
        out(QStringLiteral("没有更多历史版本"));
        co_return kExitOk;
    }
    // Only the entries of the requested page are described; those of earlier pages are just loaded
    // and skipped. Each entry is read after its describe() has finished.
    for (int i = from; i < to; ++i) {
        QCoro::Task<> describing = browser.describe(i);
        co_await std::move(describing);
        const HistoryEntry& e = browser.entries().at(i);
        out(e.shortId() + u'\t' + localTime(e.when) + u'\t' + e.sourceName + u'\t' + e.summary());
    }
    if (browser.hasMore())
        err(QStringLiteral("更早的版本：kestrune history --page %1").arg(page + 1));
    co_return kExitOk;
}

QCoro::Task<int> restore(const CommandArgs& cmd, TerminalInput& input, VaultSession& session)
{
    const QString wanted = cmd.operands.first();
    HistoryBrowser browser(session);
    QCoro::Task<int> finding = browser.find(wanted);
    const int index = co_await std::move(finding);
    if (index < 0)
        throw AppError(QStringLiteral("找不到版本 %1（kestrune history 列出可用的版本）").arg(wanted));
    // The newest version before the restore holds what it replaces: the way back.
    QString undoId;
    // Only the first entry from storage is kept. If there is none, undoId stays empty and no undo
    // hint is printed at the end.
    for (const HistoryEntry& e : browser.entries())
        if (e.source == HistoryEntry::Source::Storage && undoId.isEmpty())
            undoId = e.shortId();
    QCoro::Task<> describing = browser.describe(index);
    co_await std::move(describing);
    // A copy, so it stays valid through the question and the apply() below whatever happens to the
    // browser's list.
    const HistoryEntry entry = browser.entries().at(index);
    if (entry.state != HistoryEntry::State::Opened)
        throw AppError(QStringLiteral("不能恢复版本 %1：%2").arg(entry.shortId(), entry.summary()));
    const bool exact = cmd.has(QStringLiteral("exact"));
    // The target is worked out before the question, but the session receives it only in apply(),
    // so a refusal leaves the records as they are.
    const QList<VaultRecord> target = HistoryBrowser::restoredRecords(session.records(), entry.records, exact);
    err(QStringLiteral("版本 %1（%2，%3 条记录）").arg(entry.shortId(), localTime(entry.when)).arg(entry.records.size()));
    if (!cmd.has(QStringLiteral("yes"))) {
        // A script without --yes ends with kExitUsage before anything is asked. On a terminal, end
        // of input or an answer other than yes ends with kExitFailed.
        if (!input.isTerminal()) {
            err(QStringLiteral("kestrune：restore 会改动记录；标准输入不是终端，无法询问，确认时请加 --yes"));
            co_return kExitUsage;
        }
        const QString question = exact ? QStringLiteral("完全回到此版本（之后新增的记录也会删除）？[y/N] ")
                                       : QStringLiteral("恢复到此版本（保留之后新增的记录）？[y/N] ");
        const auto answer = input.askVisible(question);
        if (!answer || !isYes(*answer)) {
            err(QStringLiteral("未恢复"));
            co_return kExitFailed;
        }
    }
    const HistoryBrowser::Applied applied = HistoryBrowser::apply(session, target);
    out(QStringLiteral("已恢复到版本 %1：%2").arg(entry.shortId(), HistoryBrowser::summaryText(applied.added, applied.changed, applied.removed)));
    // The hint includes --exact because a plain restore keeps records added later, so those this
    // restore brought in could stay.
    if (!undoId.isEmpty())
        err(QStringLiteral("撤销：kestrune restore %1 --exact").arg(undoId));
    co_return kExitOk;
}

QCoro::Task<int> undelete(const CommandArgs& cmd, VaultSession& session)
{
    HistoryBrowser browser(session);
    QCoro::Task<QList<TrashItem>> looking = browser.trash(kTrashDays);
    const QList<TrashItem> trash = co_await std::move(looking);
    if (!browser.storageNote().isEmpty())
        err(browser.storageNote() + QStringLiteral("；只在本机保留的版本中查找"));
    // matchRecords takes plain records, so they are lifted out of their trash items for the
    // search.
    QList<VaultRecord> deleted;
    for (const TrashItem& item : trash)
        deleted << item.record;
    const QueryResult hits = matchRecords(deleted, cmd.operands.first());
    if (hits.hits.isEmpty())
        throw AppError(QStringLiteral("最近删除中没有“%1”").arg(cmd.operands.first()));
    // The ids are listed beside the titles because a query may also be an id, which settles the
    // choice between records of the same title.
    if (!hits.unique()) {
        QStringList names;
        for (const VaultRecord& r : hits.hits)
            names << r.title + QStringLiteral("  ") + r.id;
        throw AppError(QStringLiteral("最近删除中有多条记录符合“%1”：\n").arg(cmd.operands.first()) + names.join(u'\n'));
    }
    // The hit is a bare record, so its id leads back to the trash item that undelete() needs. The
    // break restores one item even if an id occurs twice in the list.
    for (const TrashItem& item : trash) {
        if (item.record.id == hits.hits.first().id) {
            const VaultRecord back = HistoryBrowser::undelete(session, item);
            out(QStringLiteral("已恢复：") + back.title + QStringLiteral("  ") + back.id);
            break;
        }
    }
    co_return kExitOk;
}

} // namespace

QCoro::Task<int> runHistoryCommand(const CommandArgs& cmd, TerminalInput& input, VaultSession& session)
{
    if (cmd.name == u"history") {
        QCoro::Task<int> t = history(cmd, session);
        co_return co_await std::move(t);
    }
    if (cmd.name == u"restore") {
        QCoro::Task<int> t = restore(cmd, input, session);
        co_return co_await std::move(t);
    }
    // Any name other than history and restore ends up here, so a further command needs its own
    // branch above.
    QCoro::Task<int> t = undelete(cmd, session);
    co_return co_await std::move(t);
}
