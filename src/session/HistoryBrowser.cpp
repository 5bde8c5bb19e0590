/*
 * Lists the past sealed versions of a vault, from the storage's history and from the local history
 * folder, and opens, compares and restores them. loadMore() appends batches to m_entries; open()
 * fetches an entry's text and decrypts it, and its records then feed describe(), trash() and the
 * restore helpers. Reading is lazy, so an entry stays Unopened until open() reaches it. The
 * coroutines hold the session through a QPointer and look entries up again after a wait, since
 * either may have changed meanwhile. Restoring goes through the session's normal save and delete
 * calls, so it adds new changes and rewrites no old version.
 */
#include "HistoryBrowser.h"

#include "Errors.h"
#include "VaultEnvelope.h"
#include "VaultHistory.h"
#include "VaultSession.h"
#include "VaultStorage.h"
#include "WorkerTask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>
#include <algorithm>

namespace {

const QString kLocalPrefix = QStringLiteral("local-");
// Matches a stem such as 20240131T120000123-001: date, time down to milliseconds, then a
// three-digit number. Only the first capture is used, as the entry's time.
const QRegularExpression kLocalStem(QStringLiteral("^(\\d{8}T\\d{9})-(\\d{3})$"));

QString storageName(const StorageConfig& cfg)
{
    return cfg.provider == u"gitea" ? QStringLiteral("Gitea") : QStringLiteral("GitHub");
}

// Equality with the timestamp set aside: `updated` is copied across first, so two records that
// differ in nothing else count as the same.
bool sameContent(const VaultRecord& a, const VaultRecord& b)
{
    VaultRecord x = a;
    x.updated = b.updated;
    return x == b;
}

} // namespace

QString HistoryBrowser::summaryText(int added, int changed, int removed)
{
    if (!added && !changed && !removed)
        return QStringLiteral("无变化");
    return QStringLiteral("新增 %1，修改 %2，删除 %3").arg(added).arg(changed).arg(removed);
}

// Without a diff an opened entry reports its record count; describe() sets hasDiff once a
// comparison was possible.
QString HistoryEntry::summary() const
{
    switch (state) {
    case State::Opened:
        return hasDiff ? HistoryBrowser::summaryText(int(added.size()), int(changed.size()), int(removed.size()))
                       : QStringLiteral("%1 条记录").arg(records.size());
    case State::OtherPassword:
        return QStringLiteral("不能用当前主密码打开");
    case State::Unreadable:
        return QStringLiteral("无法读取：不是密文");
    case State::Missing:
        return QStringLiteral("此版本中没有密文文件");
    case State::Failed:
        return QStringLiteral("读取失败：") + error;
    case State::Unopened:
        break;
    }
    return QStringLiteral("未读取");
}

QString HistoryEntry::stateText() const
{
    return summary();
}

QString HistoryEntry::shortId() const
{
    return source == Source::Storage ? id.left(10) : id;
}

// The page size is clamped to 1..kMaxPerPage. A non-empty reason from unsupportedReason() becomes
// the note and turns storage listing off from the start, leaving the local versions.
HistoryBrowser::HistoryBrowser(VaultSession& session, int perPage)
    : m_session(&session)
    , m_perPage(qBound(1, perPage, VaultHistory::kMaxPerPage))
{
    m_storageNote = VaultHistory::unsupportedReason(session.config());
    m_storageMore = m_storageNote.isEmpty();
}

// Stays true until listLocal() has run, because before that an empty waiting list says nothing
// about the folder.
bool HistoryBrowser::hasMore() const
{
    return m_storageMore || !m_localWaiting.isEmpty() || !m_localListed;
}

// Fills the waiting list once, newest first; loadMore() takes from its front and relies on that
// order. Files whose names do not fit the pattern are skipped.
void HistoryBrowser::listLocal()
{
    m_localListed = true;
    if (!m_session)
        return;
    // The history folder's names sort in the order written; their stamp is the time.
    const QDir dir(m_session->localCopy().folder() + QStringLiteral("/history"));
    const QStringList names = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name | QDir::Reversed);
    for (const QString& name : names) {
        const QString stem = QFileInfo(name).completeBaseName();
        const auto match = kLocalStem.match(stem);
        if (!match.hasMatch())
            continue;
        HistoryEntry e;
        e.source = HistoryEntry::Source::Local;
        e.id = kLocalPrefix + stem;
        e.sourceName = QStringLiteral("本机");
        e.when = QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMdd'T'HHmmsszzz"));
        // The digits in the name are UTC. Parsing yields local time, and setTimeZone() relabels it
        // without shifting the clock reading, so 12:00 stays 12:00.
        e.when.setTimeZone(QTimeZone::utc());
        m_localWaiting.append(e);
    }
}

// Resolves where the vault lives and caches the answer, trying the local base before asking the
// storage. An empty result is cached too; loadMore() takes it to mean there is no storage history.
QCoro::Task<QString> HistoryBrowser::location()
{
    // A copy: co_return moves from what it is given.
    if (m_location)
        co_return QString(*m_location);
    QPointer<VaultSession> session = m_session;
    if (!session)
        throw AppError(QStringLiteral("保险库已锁定"));
    const auto base = session->localCopy().base();
    if (base && !base->location.isEmpty()) {
        m_location = base->location;
        co_return QString(*m_location);
    }
    // No base here yet (a copy removed, a first start): the storage says where the vault lives.
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await expression twice.
    QCoro::Task<RemoteRead> reading = VaultStorage::readVersioned(session->config(), QString(), QString());
    const RemoteRead read = co_await std::move(reading);
    m_location = read.location;
    co_return QString(*m_location);
}

// Adds one storage page plus the local versions that belong beside it, and returns how many
// entries were added. Zero does not mean the end, as a page may be empty while more follow;
// callers also check hasMore().
QCoro::Task<int> HistoryBrowser::loadMore()
{
    if (!m_localListed)
        listLocal();
    QList<HistoryEntry> batch;
    QDateTime oldestStorage;
    if (m_storageMore && m_session) {
        const StorageConfig cfg = m_session->config();
        try {
            QCoro::Task<QString> locating = location();
            const QString where = co_await std::move(locating);
            if (where.isEmpty()) {
                m_storageMore = false;
            } else {
                QCoro::Task<VaultHistory::VersionPage> listing = VaultHistory::listVersions(cfg, where, m_nextPage, m_perPage);
                const VaultHistory::VersionPage page = co_await std::move(listing);
                ++m_nextPage;
                m_storageMore = page.hasMore;
                for (const VaultHistory::StoredVersion& v : page.versions) {
                    HistoryEntry e;
                    e.source = HistoryEntry::Source::Storage;
                    e.id = v.id;
                    e.sourceName = storageName(cfg);
                    e.when = v.when;
                    e.author = v.author;
                    batch.append(e);
                    // Ends up as the time of the page's last version, which is the oldest because
                    // pages are taken as newest first.
                    oldestStorage = v.when;
                }
            }
        } catch (const KrError& e) {
            // The local versions are still worth showing; the note says what is missing.
            m_storageNote = e.description();
            m_storageMore = false;
        }
    }
    // Local versions as new as the page's oldest, or all of them once the storage is done.
    while (!m_localWaiting.isEmpty()
           && (!m_storageMore || !oldestStorage.isValid() || m_localWaiting.first().when >= oldestStorage))
        batch.append(m_localWaiting.takeFirst());
    // Only the new batch is sorted, then appended, so indexes callers already hold stay valid. On
    // equal times the storage version comes first, having been added first.
    std::stable_sort(batch.begin(), batch.end(),
                     [](const HistoryEntry& a, const HistoryEntry& b) { return a.when > b.when; });
    m_entries += batch;
    co_return int(batch.size());
}

// Compares within one source, since storage and local versions are separate series; -1 when no
// older one is loaded yet.
int HistoryBrowser::olderNeighbour(int index) const
{
    for (int j = index + 1; j < m_entries.size(); ++j) {
        if (m_entries[j].source == m_entries[index].source)
            return j;
    }
    return -1;
}

// Brings an entry to its final state; failures land in `state` instead of being thrown. An empty
// password means the session's own keys, and an entry already opened is then left alone. A given
// password makes it try again even on an opened entry.
QCoro::Task<> HistoryBrowser::open(int index, QString password)
{
    QPointer<VaultSession> session = m_session;
    if (!session || index < 0 || index >= m_entries.size())
        co_return;
    if (m_entries[index].state == HistoryEntry::State::Opened && password.isEmpty())
        co_return;
    const QString id = m_entries[index].id;
    // Finds the entry by id after each wait: a batch appended meanwhile can reallocate the list,
    // so a pointer taken earlier would dangle.
    const auto at = [this, id]() -> HistoryEntry* {
        for (HistoryEntry& e : m_entries)
            if (e.id == id)
                return &e;
        return nullptr;
    };
    // The text is kept after the first fetch, so trying another password costs no second download.
    if (!m_entries[index].text) {
        std::optional<QString> text;
        try {
            if (m_entries[index].source == HistoryEntry::Source::Local) {
                // The id minus its prefix is the file's stem: local-20240131T120000123-001 reads
                // history/20240131T120000123-001.json. A file that does not open leaves `text`
                // unset and ends as Missing.
                QFile file(session->localCopy().folder() + QStringLiteral("/history/") + id.mid(kLocalPrefix.size())
                           + QStringLiteral(".json"));
                if (file.open(QIODevice::ReadOnly))
                    text = QString::fromUtf8(file.readAll());
            } else {
                QCoro::Task<QString> locating = location();
                const QString where = co_await std::move(locating);
                QCoro::Task<std::optional<QString>> fetching = VaultHistory::fetchVersion(session->config(), where, id);
                text = co_await std::move(fetching);
            }
        } catch (const KrError& e) {
            if (HistoryEntry* entry = at()) {
                entry->state = HistoryEntry::State::Failed;
                entry->error = e.description();
            }
            co_return;
        }
        HistoryEntry* entry = at();
        if (!entry)
            co_return;
        if (!text || text->trimmed().isEmpty()) {
            entry->state = HistoryEntry::State::Missing;
            co_return;
        }
        entry->text = text;
    }
    if (!session)
        co_return;
    const QString text = *m_entries[index].text;
    // Only an envelope is ever opened, let alone merged.
    bool envelope = false;
    try {
        envelope = VaultEnvelope::fromJson(text.toUtf8()).isSupported();
    } catch (const KrError&) {
    }
    if (!envelope) {
        m_entries[index].state = HistoryEntry::State::Unreadable;
        co_return;
    }
    HistoryEntry::State state = HistoryEntry::State::Opened;
    QList<VaultRecord> records;
    QString error;
    try {
        if (password.isEmpty()) {
            // The session's keys: versions sealed in one unlock share a salt, derived once.
            QCoro::Task<SessionKeys::Opened> opening = session->keys().open(text, session->keys().password());
            SessionKeys::Opened opened = co_await std::move(opening);
            records = std::move(opened.records);
        } else {
            // The lambda holds copies of the text and password, so the work does not depend on
            // this object or the session.
            QCoro::Task<QList<VaultRecord>> opening =
                runOnWorker([text, password] { return VaultSession::checkEnvelope(text, password); });
            records = co_await std::move(opening);
        }
    } catch (const CipherError& e) {
        // Failed authentication is reported as another password; other cipher errors mean the text
        // cannot be read as a vault.
        state = e.kind() == CipherError::Kind::AuthenticationFailure ? HistoryEntry::State::OtherPassword
                                                                     : HistoryEntry::State::Unreadable;
    } catch (const KrError& e) {
        state = HistoryEntry::State::Unreadable;
        error = e.description();
    }
    HistoryEntry* entry = at();
    if (!entry)
        co_return;
    entry->state = state;
    // After a failed attempt this list is empty, so records from an earlier success do not linger
    // under a failure state.
    entry->records = std::move(records);
    entry->error = error;
}

// Opens the entry and its older neighbour, then records the titles that differ. With {a, b} before
// and {b edited, c} now: c added, b changed, a removed. When either one cannot be opened, hasDiff
// stays false.
QCoro::Task<> HistoryBrowser::describe(int index, QString password)
{
    if (index < 0 || index >= m_entries.size())
        co_return;
    QCoro::Task<> opening = open(index, password);
    co_await std::move(opening);
    const int older = olderNeighbour(index);
    // Having no older neighbour is not enough: more may still be waiting to be listed. Only when
    // its source has nothing further is the entry taken as the first version, with every record
    // counted as added.
    const bool oldest = older < 0 && !(m_entries[index].source == HistoryEntry::Source::Storage ? m_storageMore
                                                                                                 : !m_localWaiting.isEmpty());
    if (older >= 0)
    {
        // The given password applies to the chosen entry alone; the neighbour is opened with the
        // session's keys.
        QCoro::Task<> openingOlder = open(older, QString());
        co_await std::move(openingOlder);
    }
    if (index >= m_entries.size())
        co_return;
    HistoryEntry& e = m_entries[index];
    e.hasDiff = false;
    e.added.clear();
    e.changed.clear();
    e.removed.clear();
    if (e.state != HistoryEntry::State::Opened)
        co_return;
    if (older >= 0 && m_entries[older].state != HistoryEntry::State::Opened)
        co_return;
    if (older < 0 && !oldest)
        co_return;
    // Pointers into the neighbour's records: no wait may come between here and the last lookup, or
    // the list could move under them.
    QHash<QString, const VaultRecord*> before;
    if (older >= 0)
        for (const VaultRecord& r : m_entries[older].records)
            before.insert(r.id, &r);
    QSet<QString> now;
    for (const VaultRecord& r : e.records) {
        now.insert(r.id);
        const auto it = before.constFind(r.id);
        if (it == before.constEnd())
            e.added << r.title;
        else if (!(**it == r))
            e.changed << r.title;
    }
    if (older >= 0)
        for (const VaultRecord& r : m_entries[older].records)
            if (!now.contains(r.id))
                e.removed << r.title;
    e.hasDiff = true;
}

// Returns the entry's index, or -1 after at most maxPages further loads. A storage id may be
// shortened to seven or more characters in either case, while a local id must be complete.
QCoro::Task<int> HistoryBrowser::find(QString id, int maxPages)
{
    const auto matchIn = [this, &id]() {
        int found = -1;
        for (int i = 0; i < m_entries.size(); ++i) {
            const HistoryEntry& e = m_entries[i];
            const bool hit = e.id == id
                || (e.source == HistoryEntry::Source::Storage && id.size() >= 7 && e.id.startsWith(id, Qt::CaseInsensitive));
            if (hit) {
                // The scan goes on after a hit so that a prefix fitting two different ids throws
                // instead of picking one. Only loaded entries are compared.
                if (found >= 0 && m_entries[found].id != e.id)
                    throw AppError(QStringLiteral("版本 %1 不唯一，请多写几位").arg(id));
                found = i;
            }
        }
        return found;
    };
    int found = matchIn();
    for (int page = 0; found < 0 && hasMore() && page < maxPages; ++page) {
        QCoro::Task<int> loading = loadMore();
        if (co_await std::move(loading) == 0 && !hasMore())
            break;
        found = matchIn();
    }
    co_return found;
}

// Builds the target list for apply(). With current {a2, b} and version {a1, c}, the result is {a1,
// c, b}; with `exact` it is {a1, c}, and apply() then deletes b.
QList<VaultRecord> HistoryBrowser::restoredRecords(const QList<VaultRecord>& current, const QList<VaultRecord>& version,
                                                   bool exact)
{
    QList<VaultRecord> out = version;
    if (exact)
        return out;
    QSet<QString> ids;
    for (const VaultRecord& r : version)
        ids.insert(r.id);
    for (const VaultRecord& r : current)
        if (!ids.contains(r.id))
            out.append(r);
    return out;
}

// Turns the difference between the session and `target` into saves and deletes. Whatever `target`
// lacks is deleted, so a partial list must first go through restoredRecords(). `before` keeps the
// earlier records for the caller, and is a copy so the loops do not walk a list being changed.
HistoryBrowser::Applied HistoryBrowser::apply(VaultSession& session, const QList<VaultRecord>& target)
{
    Applied applied;
    applied.before = session.records();
    QHash<QString, VaultRecord> current;
    for (const VaultRecord& r : applied.before)
        current.insert(r.id, r);
    QSet<QString> kept;
    const QString now = nowTimestamp();
    for (VaultRecord r : target) {
        kept.insert(r.id);
        const auto it = current.constFind(r.id);
        // Unchanged records are skipped, which keeps their timestamps and avoids a needless save.
        if (it != current.constEnd() && sameContent(*it, r))
            continue;
        (it == current.constEnd() ? applied.added : applied.changed) += 1;
        r.updated = now;
        session.saveRecord(r);
    }
    for (const VaultRecord& r : applied.before) {
        if (!kept.contains(r.id)) {
            session.deleteRecord(r.id);
            ++applied.removed;
        }
    }
    return applied;
}

VaultRecord HistoryBrowser::undelete(VaultSession& session, const TrashItem& item)
{
    VaultRecord r = item.record;
    r.updated = nowTimestamp();
    session.saveRecord(r);
    return r;
}

// Finds records that older versions hold and the session no longer does. A window below one day is
// raised to one, and maxVersions limits both the loading and the number of versions opened.
QCoro::Task<QList<TrashItem>> HistoryBrowser::trash(int days, int maxVersions, int* scanned)
{
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addDays(-qMax(1, days));
    // Versions back to the first one older than the cutoff: that one may hold a record
    // deleted inside the window.
    const auto reachedCutoff = [&] {
        return !m_entries.isEmpty() && m_entries.constLast().when.isValid() && m_entries.constLast().when < cutoff;
    };
    while (!reachedCutoff() && m_entries.size() < maxVersions && hasMore()) {
        QCoro::Task<int> loading = loadMore();
        if (co_await std::move(loading) == 0 && !hasMore())
            break;
    }
    QList<TrashItem> items;
    if (!m_session)
        co_return items;
    QSet<QString> present;
    for (const VaultRecord& r : m_session->records())
        present.insert(r.id);
    // Walking from newest to oldest, the first sighting wins, so each record is offered in its
    // latest surviving form.
    QSet<QString> seen;
    QDateTime newer = QDateTime::currentDateTimeUtc(); // the time of the version after this one
    int looked = 0;
    for (int i = 0; i < m_entries.size() && looked < maxVersions; ++i) {
        // Anything first seen from here on was gone by `newer`, which already lies before the
        // window. A version older than the cutoff is still read while the one after it is inside.
        if (newer < cutoff)
            break;
        QCoro::Task<> opening = open(i, QString());
        co_await std::move(opening);
        if (!m_session || i >= m_entries.size())
            break;
        ++looked;
        const HistoryEntry& e = m_entries[i];
        // Skipping also leaves `newer` as it was. If x is absent at 12:00, the 11:00 version does
        // not open and 10:00 holds x, then x is dated 12:00, the earliest time it is known to be
        // gone.
        if (e.state != HistoryEntry::State::Opened)
            continue;
        for (const VaultRecord& r : e.records) {
            if (present.contains(r.id) || seen.contains(r.id))
                continue;
            seen.insert(r.id);
            items.append({r, newer, e.id});
        }
        if (e.when.isValid())
            newer = e.when;
    }
    if (scanned)
        *scanned = looked;
    std::stable_sort(items.begin(), items.end(), [](const TrashItem& a, const TrashItem& b) { return a.deleted > b.deleted; });
    co_return items;
}
