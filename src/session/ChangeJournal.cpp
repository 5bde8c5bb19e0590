#include "ChangeJournal.h"

#include "Errors.h"
#include "SecureRandom.h"
#include "RecordsJson.h"
#include "SessionKeys.h"
#include "VaultCrypto.h"
#include "VaultEnvelope.h"
#include "VaultMerge.h"
#include "WorkerTask.h"

#include <QScopeGuard>


namespace {

// A change log this long is folded into the pending envelope: an unlock replays it all.
constexpr int kLogCompactAt = 200;

// A change log line as written; nullopt for a line torn by a crash mid-append (that
// save never returned).
struct LogEntry {
    VaultEnvelope envelope;
    std::optional<QByteArray> salt;
};

std::optional<LogEntry> readLogEntry(const QByteArray& line)
{
    LogEntry entry;
    try {
        entry.envelope = VaultEnvelope::fromJson(line);
    } catch (const KrError&) {
        return std::nullopt;
    }
    entry.salt = base64DecodeStrict(entry.envelope.salt);
    return entry;
}

// The key that sealed an entry, derived from the password (the full key derivation).
QByteArray deriveEntryKey(const LogEntry& entry, const QString& password)
{
    const int iterations = entry.envelope.iterations;
    if (!entry.salt || iterations <= 0 || iterations > VaultCrypto::kMaxIterations)
        throw AppError(QStringLiteral("密文格式不完整"));
    return VaultCrypto::deriveKey(password, *entry.salt, quint32(iterations));
}

} // namespace

std::optional<QString> ChangeJournal::envelopeIv(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    static const QList<QLatin1String> names = {QLatin1String("iv")};
    std::optional<QList<RecordsJson::MemberValue>> members;
    try {
        members = RecordsJson::readObjectMembers(utf8.constData(), utf8.size(), names, QString());
    } catch (const KrError&) {
        return std::nullopt;
    }
    if (!members || (*members)[0].kind != RecordsJson::MemberValue::Kind::String)
        return std::nullopt;
    return (*members)[0].string;
}

void ChangeJournal::apply(QList<VaultRecord>& records, char op, const QList<VaultRecord>& changed)
{
    for (const VaultRecord& r : changed) {
        if (op == kDelete) {
            records.removeIf([&](const VaultRecord& x) { return x.id == r.id; });
            continue;
        }
        const auto it = std::find_if(records.begin(), records.end(), [&](const VaultRecord& x) { return x.id == r.id; });
        if (it != records.end())
            *it = r;
        else
            records.append(r);
    }
}

void ChangeJournal::reset(LocalCopy* local)
{
    m_local = local;
    m_ownPending.clear();
    m_seenBaseStamp.reset();
    m_seenPendingStamp.reset();
    forget();
}

void ChangeJournal::forget()
{
    m_anchor.reset();
    m_seenLogStamp.reset();
    m_logEntries = 0;
    m_heldOnDisk = false;
}

void ChangeJournal::adopt(const std::optional<QString>& pending, std::optional<LocalCopy::FileStamp> logStamp,
                          int entries)
{
    m_ownPending = pending.value_or(QString());
    m_seenLogStamp = logStamp;
    m_logEntries = entries;
    m_heldOnDisk = pending || logStamp;
}

void ChangeJournal::sent()
{
    m_seenLogStamp.reset();
    m_logEntries = 0;
    m_heldOnDisk = false;
}

bool ChangeJournal::foreignChange() const
{
    const std::optional<QString> pending = m_local->pending();
    return (pending && *pending != m_ownPending) || m_local->changeLogStamp() != m_seenLogStamp;
}

void ChangeJournal::sealAll()
{
    const auto guard = m_local->lockPending();
    sealAllLocked();
}

void ChangeJournal::sealAllLocked()
{
    catchUp();
    const QByteArray& key = m_keys.sealKey();
    const QByteArray nonce = SecureRandom::bytes(VaultCrypto::kNonceLength);
    const QByteArray text = VaultCrypto::sealWithKeyToJson(m_state.records, key, m_keys.sealSalt(), nonce);
    const LocalCopy::FileStamp stamp = m_local->setPending(text);
    m_ownPending = QString::fromUtf8(text);
    m_seenPendingStamp = stamp;
    m_seenLogStamp.reset(); // folded in and removed with the write
    m_logEntries = 0;
    m_heldOnDisk = true;
    m_anchor = Anchor {base64Encode(nonce), true, stamp};
}

bool ChangeJournal::record(char op, const VaultRecord& record)
{
    const auto guard = m_local->lockPending();
    auto& records = m_state.records;
    auto valuesOf = [&records](const QString& id) {
        QList<std::pair<qsizetype, VaultRecord>> found;
        for (qsizetype i = 0; i < records.size(); ++i)
            if (std::as_const(records).at(i).id == id)
                found.append({i, std::as_const(records).at(i)});
        return found;
    };
    // The record as the change was made on it: another program's change to it that is
    // folded in below was not seen, so the two are merged, never overwritten.
    const auto seen = valuesOf(record.id);
    // Something another program left is folded in first, and then all of it sealed.
    const bool folded = catchUp();
    const auto replaced = folded ? valuesOf(record.id) : seen;
    QList<VaultRecord> changed {record};
    QStringList added;
    auto only = [](const QList<std::pair<qsizetype, VaultRecord>>& values) {
        return values.isEmpty() ? QList<VaultRecord>() : QList<VaultRecord> {values.first().second};
    };
    if (folded && only(seen) != only(replaced)) {
        const QList<VaultRecord> ours = op == kDelete ? QList<VaultRecord>() : changed;
        changed = mergeRecords(only(seen), ours, only(replaced)).records;
        records.removeIf([&](const VaultRecord& r) { return r.id == record.id; });
        for (const VaultRecord& r : std::as_const(changed)) {
            records.append(r);
            if (r.id != record.id)
                added << r.id; // a conflict copy
        }
    } else {
        apply(records, op, changed);
    }
    try {
        if (folded || !append(op, record))
            sealAllLocked();
    } catch (...) {
        // Not on disk: not done.
        records.removeIf([&](const VaultRecord& r) { return r.id == record.id || added.contains(r.id); });
        for (const auto& [at, r] : std::as_const(replaced))
            records.insert(qMin(at, records.size()), r);
        throw;
    }
    return folded;
}

bool ChangeJournal::recordAll(const std::function<void()>& change)
{
    const auto guard = m_local->lockPending();
    const bool folded = catchUp();
    change();
    sealAllLocked();
    return folded;
}

bool ChangeJournal::append(char op, const VaultRecord& record)
{
    if (!m_anchor || m_logEntries >= kLogCompactAt || m_local->changeLogStamp() != m_seenLogStamp)
        return false;
    // Another envelope in the anchor's place, or a pending one above the base: the log
    // would apply to something our records are not.
    const auto pendingStamp = m_local->pendingStamp();
    const auto held = m_anchor->pending ? pendingStamp : m_local->baseStamp();
    if (held != m_anchor->stamp || (!m_anchor->pending && pendingStamp))
        return false;
    QByteArray plain = RecordsJson::write({record});
    plain.prepend(op);
    const QByteArray& key = m_keys.sealKey();
    const QByteArray entry = VaultCrypto::sealBytesWithKeyToJson(
        std::move(plain), key, m_keys.sealSalt(), SecureRandom::bytes(VaultCrypto::kNonceLength));
    m_local->appendChange(m_anchor->iv, entry);
    m_seenLogStamp = m_local->changeLogStamp();
    ++m_logEntries;
    m_heldOnDisk = true;
    return true;
}

void ChangeJournal::fold()
{
    if (!m_local->changeLogStamp())
        return;
    try {
        sealAll();
    } catch (const KrError&) {
        // It stays valid as it is: the next unlock replays it.
    }
}

bool ChangeJournal::applyLog(QList<VaultRecord>& records, const std::optional<LocalCopy::ChangeLog>& log,
                             const QString& anchorText, const QString& password)
{
    if (!log)
        return false;
    const std::optional<QString> anchor = envelopeIv(anchorText);
    if (!anchor || !log->anchors.contains(*anchor))
        return false; // left by a crash after the envelope it named was replaced: folded in there
    for (const QByteArray& line : log->entries) {
        const std::optional<LogEntry> entry = readLogEntry(line);
        if (!entry)
            continue;
        QByteArray key = entry->salt ? m_keys.known(*entry->salt) : QByteArray();
        const bool derived = key.isEmpty();
        if (derived)
            key = deriveEntryKey(*entry, password);
        QByteArray plain = VaultCrypto::openBytesWithKey(entry->envelope, key);
        if (derived)
            m_keys.remember(*entry->salt, key);
        const auto wipe = qScopeGuard([&plain] { plain.fill('\0'); });
        if (plain.isEmpty() || (plain[0] != kPut && plain[0] != kDelete))
            throw AppError(QStringLiteral("密文格式不完整"));
        apply(records, plain[0], RecordsJson::read(plain.constData() + 1, plain.size() - 1));
    }
    return true;
}

QCoro::Task<QList<std::pair<QByteArray, QByteArray>>> ChangeJournal::deriveKeys(QList<QByteArray> entries,
                                                                                 QString password)
{
    QList<std::pair<QByteArray, QByteArray>> keys;
    for (const QByteArray& line : entries) {
        const std::optional<LogEntry> entry = readLogEntry(line);
        if (!entry || !entry->salt)
            continue;
        if (std::any_of(keys.cbegin(), keys.cend(), [&](const auto& k) { return k.first == *entry->salt; }))
            continue;
        auto derive = [entry = *entry, password]() {
            QByteArray key;
            try {
                key = deriveEntryKey(entry, password);
                QByteArray plain = VaultCrypto::openBytesWithKey(entry.envelope, key);
                plain.fill('\0');
            } catch (const KrError&) {
                key.fill('\0');
                key.clear();
            }
            return key;
        };
        const QByteArray key = co_await runOnWorker(std::move(derive));
        if (!key.isEmpty())
            keys.append({*entry->salt, key});
    }
    co_return keys;
}

void ChangeJournal::anchor(const QString& text, bool pending, std::optional<LocalCopy::FileStamp> written,
                           std::optional<QString> iv)
{
    m_anchor.reset();
    // The file must hold `text` now, and the log (if any) must be the one our records hold.
    auto current = [&] { return pending ? m_local->pendingStamp() : m_local->baseStamp(); };
    const auto stamp = written ? written : current();
    if (!stamp || current() != stamp || m_local->changeLogStamp() != m_seenLogStamp)
        return;
    if (!iv)
        iv = envelopeIv(text);
    if (!iv)
        return;
    if (!written) {
        // Not written by us: read back, and stamped before the read.
        std::optional<QString> held;
        if (pending) {
            held = m_local->pending();
        } else if (const auto b = m_local->base()) {
            held = b->envelope;
        }
        if (!held || *held != text || current() != stamp)
            return;
    }
    if (m_seenLogStamp) {
        const auto log = m_local->changeLog();
        if (!log || !log->anchors.contains(*iv))
            return;
    }
    m_anchor = Anchor {*iv, pending, *stamp};
}

bool ChangeJournal::catchUp()
{
    // Neither file replaced since the last look: nothing to read (a save stays cheap).
    const auto baseStamp = m_local->baseStamp(), pendingStamp = m_local->pendingStamp();
    const auto logStamp = m_local->changeLogStamp();
    if (baseStamp == m_seenBaseStamp && pendingStamp == m_seenPendingStamp && logStamp == m_seenLogStamp)
        return false;
    const bool logMoved = logStamp && logStamp != m_seenLogStamp;
    const bool held = m_heldOnDisk;
    m_heldOnDisk = pendingStamp || logStamp;
    m_seenBaseStamp = baseStamp;
    m_seenPendingStamp = pendingStamp;
    m_seenLogStamp = logStamp;
    const QList<VaultRecord>& ours = m_state.records;
    QList<VaultRecord> diskBase = m_state.baseRecords;
    // A write by the other program: its base is the remote as that program last saw it.
    const std::optional<LocalCopy::Base> disk = m_local->base();
    const auto& base = m_state.base;
    std::optional<LocalCopy::Base> adopted;
    if (disk && (!base || disk->version != base->version || disk->envelope != base->envelope)) {
        try {
            diskBase = m_keys.openNow(disk->envelope);
            adopted = disk; // what that program read or wrote: the base of our next merge too
        } catch (const KrError&) {
            diskBase = m_state.baseRecords;
        }
    }
    // What the other program made. While our pending envelope or log held all of our
    // records (every save is on disk before it returns), a program that replaced those
    // files folded ours in first: what it made is made from ours, removals included.
    std::optional<QList<VaultRecord>> theirs;
    bool fromOurs = false;
    const std::optional<QString> pending = m_local->pending();
    const bool foreignPending = pending && *pending != m_ownPending;
    if (foreignPending || logMoved) {
        m_anchor.reset(); // our records are no longer one envelope plus our own log
        try {
            QList<VaultRecord> made = pending ? m_keys.openNow(*pending) : diskBase;
            fromOurs = held;
            try {
                applyLog(made, m_local->changeLog(), pending ? *pending : disk ? disk->envelope : QString(),
                         m_keys.password());
            } catch (const KrError&) {
                m_local->setChangeLogAside(); // sealed with another password: kept aside, not lost
                m_seenLogStamp.reset();
                fromOurs = false;
            }
            theirs = std::move(made);
        } catch (const KrError&) {
            if (foreignPending)
                m_local->addHistory(*pending);
        }
        if (pending)
            m_ownPending = *pending;
    } else if (held && adopted && !pendingStamp && !logStamp) {
        // Both gone under a new base: that program sent ours with its own changes.
        theirs = diskBase;
        fromOurs = true;
    }
    QList<VaultRecord> records = ours;
    if (fromOurs) {
        records = mergeRecords(ours, ours, *theirs).records;
    } else {
        // Made on that same base: merged, never replaced.
        if (adopted)
            records = mergeRecords(m_state.baseRecords, records, diskBase).records;
        if (theirs)
            records = mergeRecords(diskBase, records, *theirs).records;
    }
    if (adopted) {
        m_state.base = adopted;
        m_state.baseRecords = diskBase;
    }
    if (records == m_state.records)
        return false;
    m_state.records = std::move(records);
    return true;
}
