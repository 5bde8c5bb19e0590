/*
 * Feeds the history and trash screens from a HistoryBrowser made for the unlocked session, and
 * carries out restores on that session. Loads are coroutines that share the m_loading flag, so one
 * runs at a time, and they compare m_epoch after each wait to notice a reset(). A restore goes
 * from askRestore() through confirmRestore(), which keeps the records from before in m_undo until
 * undoRestore(), the timer or reset() drops them. Errors of type KrError end up as the message
 * text.
 */
#include "HistoryModel.h"

#include "Errors.h"
#include "VaultSession.h"

#include <QPointer>
#include <QSet>

namespace {

// QML sees these names, so changing one changes the interface. The switch has no default, which
// lets the compiler warn about a state that was added but not named here.
QString stateName(HistoryEntry::State s)
{
    switch (s) {
    case HistoryEntry::State::Opened: return QStringLiteral("opened");
    case HistoryEntry::State::OtherPassword: return QStringLiteral("otherPassword");
    case HistoryEntry::State::Unreadable: return QStringLiteral("unreadable");
    case HistoryEntry::State::Missing: return QStringLiteral("missing");
    case HistoryEntry::State::Failed: return QStringLiteral("failed");
    case HistoryEntry::State::Unopened: break;
    }
    return QStringLiteral("unopened");
}

// Converted to local time: 23:30 UTC reads 07:30 of the next day at UTC+8.
QString shown(const QDateTime& t)
{
    return t.isValid() ? t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("时间未知");
}

// An empty list drops the label as well, so that entries() can leave the whole line out.
QString titles(const QString& label, const QStringList& list)
{
    return list.isEmpty() ? QString() : label + list.join(QStringLiteral("、"));
}

} // namespace

HistoryModel::HistoryModel(std::function<VaultSession*()> session, QObject* parent)
    : QObject(parent)
    , m_sessionOf(std::move(session))
{
    m_undoTimer.setSingleShot(true);
    connect(&m_undoTimer, &QTimer::timeout, this, &HistoryModel::clearUndo);
}

HistoryModel::~HistoryModel() = default;

// Null while there is no session or it is locked. A browser belongs to one session and is replaced
// when m_sessionOf returns another.
HistoryBrowser* HistoryModel::browser()
{
    VaultSession* s = m_sessionOf ? m_sessionOf() : nullptr;
    if (!s || !s->isUnlocked())
        return nullptr;
    if (!m_browser || m_browserSession != s) {
        m_browser = std::make_unique<HistoryBrowser>(*s, 10);
        m_browserSession = s;
    }
    return m_browser.get();
}

void HistoryModel::setShowing(bool on)
{
    if (m_showing == on)
        return;
    m_showing = on;
    // A question left open must not be waiting when the screen is shown again.
    if (!on)
        cancelRestore();
    emit showingChanged();
}

void HistoryModel::setTab(const QString& tab)
{
    if (m_tab == tab)
        return;
    m_tab = tab;
    emit tabChanged();
    // Fetched on the first visit; later visits reuse the list unless it is empty.
    if (tab == u"trash" && m_trash.isEmpty() && !m_loading)
        loadTrash();
}

void HistoryModel::setTrashDays(int days)
{
    // Clamped before the comparison: 0 becomes 1 and 5000 becomes 3650. The list is not reloaded;
    // the next loadTrash() uses the new value.
    days = qBound(1, days, 3650);
    if (days == m_trashDays)
        return;
    m_trashDays = days;
    emit trashDaysChanged();
}

void HistoryModel::setLoading(bool on)
{
    if (m_loading != on) {
        m_loading = on;
        emit loadingChanged();
    }
}

void HistoryModel::setNote(const QString& note)
{
    if (m_note != note) {
        m_note = note;
        emit noteChanged();
    }
}

void HistoryModel::setMessage(const QString& message)
{
    if (m_message != message) {
        m_message = message;
        emit messageChanged();
    }
}

QVariantList HistoryModel::entries() const
{
    QVariantList out;
    if (!m_browser)
        return out;
    const auto& list = m_browser->entries();
    for (int i = 0; i < list.size(); ++i) {
        const HistoryEntry& e = list[i];
        QString details;
        if (m_details.contains(i) && e.hasDiff) {
            QStringList parts {titles(QStringLiteral("新增："), e.added), titles(QStringLiteral("修改："), e.changed),
                               titles(QStringLiteral("删除："), e.removed)};
            // Removes the empty kinds, so a version that only added A and B gives the single line
            // "新增：A、B".
            parts.removeAll(QString());
            details = parts.join(u'\n');
        }
        out.append(QVariantMap {
            {QStringLiteral("index"), i},
            {QStringLiteral("id"), e.id},
            {QStringLiteral("shortId"), e.shortId()},
            {QStringLiteral("when"), shown(e.when)},
            {QStringLiteral("source"), e.sourceName},
            {QStringLiteral("author"), e.author},
            {QStringLiteral("summary"), e.summary()},
            {QStringLiteral("state"), stateName(e.state)},
            {QStringLiteral("details"), details},
            {QStringLiteral("canRestore"), e.state == HistoryEntry::State::Opened},
        });
    }
    return out;
}

// Passes on what the list shows; the rest of each record stays in m_trash for undelete().
QVariantList HistoryModel::trash() const
{
    QVariantList out;
    for (const TrashItem& t : m_trash)
        out.append(QVariantMap {
            {QStringLiteral("id"), t.record.id},
            {QStringLiteral("title"), t.record.title},
            {QStringLiteral("username"), t.record.username},
            {QStringLiteral("deleted"), shown(t.deleted)},
        });
    return out;
}

void HistoryModel::open()
{
    setShowing(true);
    if (!m_browser || m_browser->entries().isEmpty())
        loadMore();
}

void HistoryModel::loadMore()
{
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    loadMoreTask();
}

// Loads the next page, then describes its versions one by one, with entriesChanged after each so
// the list fills in gradually. After every wait it checks that this object still exists and that
// no reset() came between, because reset() deletes the browser b points to. A load that finds
// itself outdated leaves m_loading alone, since reset() has cleared it and a newer load may have
// set it again.
QCoro::Task<> HistoryModel::loadMoreTask()
{
    HistoryBrowser* b = browser();
    if (!b || m_loading)
        co_return;
    QPointer<HistoryModel> self(this);
    const quint64 epoch = m_epoch;
    setLoading(true);
    const int from = int(b->entries().size());
    try {
        QCoro::Task<int> loading = b->loadMore();
        co_await std::move(loading);
        if (!self || epoch != m_epoch)
            co_return;
        setNote(b->storageNote());
        emit entriesChanged();
        // What each listed version changed: one fetch and open each, never beyond the page.
        for (int i = qMax(0, from - 1); i < int(b->entries().size()); ++i) {
            QCoro::Task<> describing = b->describe(i);
            co_await std::move(describing);
            if (!self || epoch != m_epoch)
                co_return;
            emit entriesChanged();
        }
    } catch (const KrError& e) {
        if (self && epoch == m_epoch)
            setMessage(e.description());
    }
    if (self && epoch == m_epoch)
        setLoading(false);
}

// The password is taken by value because a reference could dangle once the coroutine is suspended.
// After the wait only this object is used, not the browser, so the QPointer check is enough
// without the epoch.
QCoro::Task<> HistoryModel::describeTask(int index, QString password)
{
    HistoryBrowser* b = browser();
    if (!b)
        co_return;
    QPointer<HistoryModel> self(this);
    QCoro::Task<> describing = b->describe(index, password);
    co_await std::move(describing);
    if (self)
        emit entriesChanged();
}

void HistoryModel::showDetails(int index)
{
    // Fetches nothing: entries() adds the titles for marked indexes once the entry has its diff.
    m_details.insert(index);
    emit entriesChanged();
}

void HistoryModel::openWithPassword(int index, const QString& password)
{
    if (!password.isEmpty())
        describeTask(index, password);
}

QString HistoryModel::restoreQuestion() const
{
    if (m_pendingIndex < 0 || !m_browser || m_pendingIndex >= m_browser->entries().size())
        return {};
    const HistoryEntry& e = m_browser->entries().at(m_pendingIndex);
    return m_pendingExact
        ? QStringLiteral("完全回到 %1 的版本？之后新增的记录也会删除。").arg(shown(e.when))
        : QStringLiteral("恢复到 %1 的版本？之后新增的记录会保留。").arg(shown(e.when));
}

// Records the choice without touching the vault. Versions that are not opened are refused, as
// confirmRestore() needs their records. Asking again replaces the earlier question.
void HistoryModel::askRestore(int index, bool exact)
{
    if (!m_browser || index < 0 || index >= m_browser->entries().size()
        || m_browser->entries().at(index).state != HistoryEntry::State::Opened)
        return;
    m_pendingIndex = index;
    m_pendingExact = exact;
    emit restorePendingChanged();
}

void HistoryModel::cancelRestore()
{
    if (m_pendingIndex < 0)
        return;
    m_pendingIndex = -1;
    emit restorePendingChanged();
}

void HistoryModel::confirmRestore()
{
    VaultSession* s = m_sessionOf ? m_sessionOf() : nullptr;
    if (m_pendingIndex < 0 || !m_browser || !s || !s->isUnlocked())
        return;
    // Copied before cancelRestore(), which sets the index to -1 and signals listeners.
    const HistoryEntry e = m_browser->entries().at(m_pendingIndex);
    const bool exact = m_pendingExact;
    cancelRestore();
    try {
        const auto target = HistoryBrowser::restoredRecords(s->records(), e.records, exact);
        const HistoryBrowser::Applied applied = HistoryBrowser::apply(*s, target);
        // Reached only if apply() did not throw, so a failed restore leaves an earlier undo in
        // place. A second restore replaces the saved records and restarts the full 30 seconds.
        m_undo = applied.before;
        m_undoTimer.start(kUndoMs);
        emit canUndoChanged();
        setMessage(QStringLiteral("已恢复：") + HistoryBrowser::summaryText(applied.added, applied.changed, applied.removed));
    } catch (const KrError& err) {
        setMessage(err.description());
    }
}

void HistoryModel::undoRestore()
{
    VaultSession* s = m_sessionOf ? m_sessionOf() : nullptr;
    if (!m_undo || !s || !s->isUnlocked())
        return;
    // Copied first because clearUndo() empties m_undo. The offer is used up even if apply() then
    // throws.
    const QList<VaultRecord> before = *m_undo;
    clearUndo();
    try {
        HistoryBrowser::apply(*s, before);
        setMessage(QStringLiteral("已撤销恢复"));
    } catch (const KrError& err) {
        setMessage(err.description());
    }
}

void HistoryModel::clearUndo()
{
    // Stopped so that an old timeout cannot end a later restore's undo early.
    m_undoTimer.stop();
    if (m_undo) {
        m_undo.reset();
        emit canUndoChanged();
    }
}

void HistoryModel::loadTrash()
{
    loadTrashTask();
}

// Works like loadMoreTask(), with the same flag and epoch checks. The old list stays until the new
// one has arrived, so a failed load does not empty it.
QCoro::Task<> HistoryModel::loadTrashTask()
{
    HistoryBrowser* b = browser();
    if (!b || m_loading)
        co_return;
    QPointer<HistoryModel> self(this);
    const quint64 epoch = m_epoch;
    setLoading(true);
    try {
        QCoro::Task<QList<TrashItem>> looking = b->trash(m_trashDays);
        QList<TrashItem> items = co_await std::move(looking);
        if (!self || epoch != m_epoch)
            co_return;
        m_trash = std::move(items);
        setNote(b->storageNote());
        emit trashChanged();
        // hasMore is announced through this signal too.
        emit entriesChanged();
    } catch (const KrError& e) {
        if (self && epoch == m_epoch)
            setMessage(e.description());
    }
    if (self && epoch == m_epoch)
        setLoading(false);
}

void HistoryModel::undelete(const QString& id)
{
    VaultSession* s = m_sessionOf ? m_sessionOf() : nullptr;
    if (!s || !s->isUnlocked())
        return;
    for (qsizetype i = 0; i < m_trash.size(); ++i) {
        if (m_trash[i].record.id != id)
            continue;
        try {
            const VaultRecord back = HistoryBrowser::undelete(*s, m_trash[i]);
            // Removed only after the record is back; on an error it stays listed for another try.
            // The return below ends the loop, whose indexes have shifted by now.
            m_trash.removeAt(i);
            emit trashChanged();
            setMessage(QStringLiteral("已恢复：") + back.title);
        } catch (const KrError& e) {
            setMessage(e.description());
        }
        return;
    }
}

void HistoryModel::reset()
{
    // Raised first, so that a load resuming later sees it is outdated. Tab and trash days are
    // kept.
    ++m_epoch;
    m_browser.reset();
    m_browserSession = nullptr;
    m_trash.clear();
    m_details.clear();
    // Cleared directly, so setShowing(false) finds no question to cancel; the signal follows at
    // the end, when all state is consistent.
    m_pendingIndex = -1;
    clearUndo();
    setLoading(false);
    setNote({});
    setMessage({});
    setShowing(false);
    emit entriesChanged();
    emit trashChanged();
    emit restorePendingChanged();
}
