// Saves and deletes of the open vault: applied by the journal once what other programs
// on this machine left is folded in, then a write round is started.
#include "VaultSession.h"

#include "Errors.h"
#include "SessionTexts.h"
#include "SharedTexts.h"

#include <QHash>
#include <QSet>

using SessionText::kWaiting;

void VaultSession::saveRecord(const VaultRecord& record)
{
    if (!m_unlocked)
        throw AppError(SharedText::kLocked);
    // Applied by the journal once what other programs left is folded in: until then the
    // records hold only what is on disk.
    if (m_journal.record(ChangeJournal::kPut, record))
        ++m_foldedChanges;
    emit recordsChanged();
    setSyncState(SyncState::Pending, kWaiting);
    kick();
}

void VaultSession::saveRecords(const QList<VaultRecord>& put, const QStringList& removeIds)
{
    if (!m_unlocked)
        throw AppError(SharedText::kLocked);
    if (put.isEmpty() && removeIds.isEmpty())
        return;
    auto& records = m_state.records;
    // What each touched id held before, to undo by id if the disk refuses.
    QHash<QString, std::optional<VaultRecord>> before;
    // Applied once what other programs left is folded in: until then the records hold
    // only what is on disk.
    auto change = [&] {
        before.reserve(put.size() + removeIds.size());
        QHash<QString, qsizetype> at;
        at.reserve(records.size());
        for (qsizetype i = 0; i < records.size(); ++i)
            at.insert(records.at(i).id, i);
        auto remember = [&](const QString& id) {
            if (before.contains(id))
                return;
            const auto it = at.constFind(id);
            before.insert(id, it == at.constEnd() ? std::nullopt : std::optional<VaultRecord>(records.at(*it)));
        };
        for (const VaultRecord& r : put)
            remember(r.id);
        for (const QString& id : removeIds)
            remember(id);
        // Applied through an index: ten thousand records must not cost a search each.
        const QSet<QString> removing(removeIds.cbegin(), removeIds.cend());
        if (!removing.isEmpty())
            records.removeIf([&](const VaultRecord& r) { return removing.contains(r.id); });
        at.clear();
        for (qsizetype i = 0; i < records.size(); ++i)
            at.insert(records.at(i).id, i);
        for (const VaultRecord& r : put) {
            if (const auto it = at.constFind(r.id); it != at.constEnd()) {
                records[*it] = r;
            } else {
                at.insert(r.id, records.size());
                records.append(r);
            }
        }
    };
    try {
        if (m_journal.recordAll(change))
            ++m_foldedChanges;
    } catch (...) {
        // Not on disk: not done. Each touched id goes back to what it held.
        QSet<QString> gone;
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (!it.value())
                gone.insert(it.key());
        records.removeIf([&](const VaultRecord& r) { return gone.contains(r.id); });
        QSet<QString> present;
        for (VaultRecord& r : records) {
            if (const auto it = before.constFind(r.id); it != before.constEnd() && it.value()) {
                r = *it.value();
                present.insert(r.id);
            }
        }
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (it.value() && !present.contains(it.key()))
                records.append(*it.value());
        throw;
    }
    emit recordsChanged();
    setSyncState(SyncState::Pending, kWaiting);
    kick();
}

std::optional<VaultRecord> VaultSession::deleteRecord(const QString& id)
{
    if (!m_unlocked)
        throw AppError(SharedText::kLocked);
    const auto& records = std::as_const(m_state.records);
    const auto it = std::find_if(records.begin(), records.end(), [&](const VaultRecord& r) { return r.id == id; });
    if (it == records.end())
        return std::nullopt;
    // Every record under the id goes: duplicates only come from a vault written elsewhere.
    const VaultRecord removed = *it;
    if (m_journal.record(ChangeJournal::kDelete, removed))
        ++m_foldedChanges;
    emit recordsChanged();
    setSyncState(SyncState::Pending, kWaiting);
    kick();
    return removed;
}
