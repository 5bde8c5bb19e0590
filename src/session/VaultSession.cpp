#include "VaultSession.h"

#include "Errors.h"
#include "RecordsJson.h"
#include "SharedTexts.h"
#include "VaultCrypto.h"
#include "VaultCryptoInternal.h"
#include "VaultEnvelope.h"
#include "WorkerTask.h"

#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QHash>
#include <QPointer>
#include <QStandardPaths>
#include <chrono>

#include <openssl/rand.h>

namespace {

using SharedText::kNoEnvelope;
using SharedText::kSyncFailedPrefix;
using SharedText::kUnknownError;
const QString kOfflinePrefix = QStringLiteral("离线：");
const QString kRemoteForeign = QStringLiteral("远端密文无法用当前主密码打开，已保留本地副本，未覆盖远端");
const QString kBusyFolder = QStringLiteral("另一个程序正在写入本地副本");

// Backoff of failed writes: 5 s, 30 s, 2 min, then every 5 min.
constexpr int kRetryDelaysMs[] = {5000, 30000, 120000, 300000};
constexpr int kConflictRounds = 5;

// A change log this long is folded into the pending envelope: an unlock replays it all.
constexpr int kLogCompactAt = 200;
// What a change log entry holds, in front of the record's JSON.
constexpr char kPut = 'p', kDelete = 'd';

// An envelope's nonce names it: read without decoding its data.
std::optional<QString> envelopeIv(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    static const QList<QLatin1String> names = {QLatin1String("iv")};
    std::optional<QList<records_json::MemberValue>> members;
    try {
        members = records_json::readObjectMembers(utf8.constData(), utf8.size(), names, QString());
    } catch (const KrError&) {
        return std::nullopt;
    }
    if (!members || (*members)[0].kind != records_json::MemberValue::Kind::String)
        return std::nullopt;
    return (*members)[0].string;
}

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

// What a save or a delete does to the list, live and when a change log is replayed.
void applyChange(QList<VaultRecord>& records, char op, const QList<VaultRecord>& changed)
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

// The same records, each as often, in any order.
bool sameRecords(const QList<VaultRecord>& a, const QList<VaultRecord>& b)
{
    if (a.size() != b.size())
        return false;
    if (a == b)
        return true;
    QHash<VaultRecord, int> count;
    count.reserve(a.size());
    for (const VaultRecord& r : a)
        ++count[r];
    for (const VaultRecord& r : b)
        if (--count[r] < 0)
            return false;
    return true;
}

QString envelopeText(const VaultEnvelope& e)
{
    return QString::fromUtf8(e.toJson(/*sortedKeys=*/true));
}

QByteArray randomBytes(int n)
{
    QByteArray out(n, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1)
        throw EncodingError(QStringLiteral("系统随机源不可用"));
    return out;
}

QString mergeSummary(const MergeCounts& c)
{
    QStringList parts;
    if (c.added)
        parts << QStringLiteral("新增 %1").arg(c.added);
    if (c.changed)
        parts << QStringLiteral("修改 %1").arg(c.changed);
    if (c.deleted)
        parts << QStringLiteral("删除 %1").arg(c.deleted);
    if (c.conflicts)
        parts << QStringLiteral("冲突 %1").arg(c.conflicts);
    return QStringLiteral("已合并其他设备的更改：") + parts.join(QStringLiteral("，"));
}

} // namespace

VaultSession::VaultSession(StorageConfig cfg, QString dataDir, QObject* parent)
    : QObject(parent), m_cfg(std::move(cfg)), m_dataDir(dataDir.isEmpty() ? defaultDataDir() : std::move(dataDir))
{
    m_local = std::make_unique<LocalCopy>(m_dataDir, m_cfg);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { sync(); });
}

VaultSession::~VaultSession() = default;

QString VaultSession::defaultDataDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("Kestrune"));
}

bool VaultSession::hasLocalCopy() const
{
    try {
        return m_local->exists();
    } catch (const KrError&) {
        return false;
    }
}

bool VaultSession::canUnlock() const
{
    return m_readOutcome == ReadOutcome::Found || hasLocalCopy();
}

bool VaultSession::isBusy() const
{
    return m_writing;
}

void VaultSession::setSyncState(SyncState s, const QString& message)
{
    if (s == m_syncState && message == m_syncMessage)
        return;
    m_syncState = s;
    m_syncMessage = message;
    emit syncStateChanged();
}

void VaultSession::resetRemote()
{
    m_readOutcome = ReadOutcome::NotRead;
    m_readError.clear();
    m_remote = RemoteRead {};
    m_readSinceLock = false;
}

QCoro::Task<> VaultSession::setConfig(StorageConfig cfg)
{
    if (cfg == m_cfg)
        co_return;
    const bool sameTarget = LocalCopy::targetKey(cfg) == LocalCopy::targetKey(m_cfg);
    m_cfg = std::move(cfg);
    if (sameTarget)
        co_return; // a new token or a switch of fingerprint unlock: same vault
    // Wait for a write to the old target to end before the target changes under it.
    QPointer<VaultSession> self(this);
    co_await flush(10000);
    if (!self)
        co_return;
    m_local = std::make_unique<LocalCopy>(m_dataDir, m_cfg);
    resetRemote();
    m_base.reset();
    m_baseRecords.clear();
    m_baseConfirmed = true;
    m_remoteUnreadable = false;
    if (!m_unlocked) {
        co_await load();
        co_return;
    }
    // The open records go to the new target as local changes against an empty base:
    // the merge keeps whatever the new target holds and adds ours.
    try {
        m_base = m_local->base();
        if (m_base) {
            // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
            const QString text = m_base->envelope;
            Opened b = co_await openText(text, m_password);
            if (!self)
                co_return;
            m_baseRecords = b.records;
        }
    } catch (...) {
        if (!self)
            co_return;
        m_base.reset();
        m_baseRecords.clear();
        m_baseConfirmed = true;
    }
    if (!self)
        co_return;
    sealPending();
    co_await load();
    if (self)
        kick();
}

QCoro::Task<VaultSession::ReadOutcome> VaultSession::load()
{
    QPointer<VaultSession> self(this);
    const StorageConfig cfg = m_cfg;
    QString known, location;
    try {
        if (auto b = m_local->base()) {
            location = b->location;
        }
    } catch (const KrError&) {
    }
    RemoteRead read;
    QString failure;
    bool failed = false;
    try {
        read = co_await VaultStorage::readVersioned(cfg, known, location);
    } catch (...) {
        failed = true;
        failure = describeCurrentError(std::current_exception(), kUnknownError);
    }
    if (!self || !(cfg == m_cfg))
        co_return ReadOutcome::NotRead;
    if (failed) {
        m_readOutcome = ReadOutcome::Failed;
        m_readError = failure;
        if (!m_unlocked)
            setSyncState(SyncState::Offline, kOfflinePrefix + failure);
        co_return m_readOutcome;
    }
    m_remote = read;
    m_readError.clear();
    m_readOutcome = read.text ? ReadOutcome::Found : ReadOutcome::None;
    m_readSinceLock = true;
    co_return m_readOutcome;
}

QCoro::Task<VaultSession::Opened> VaultSession::openText(QString text, QString password)
{
    // Envelopes this session sealed or opened before cost no key derivation.
    const VaultEnvelope env = VaultEnvelope::fromJson(text.toUtf8());
    const std::optional<QByteArray> salt = base64DecodeStrict(env.salt);
    QByteArray key = salt ? m_keys.value(*salt) : QByteArray();
    auto job = [env, password, key]() mutable {
        Opened o;
        o.salt = base64DecodeStrict(env.salt).value_or(QByteArray());
        if (key.isEmpty()) {
            o.records = VaultCrypto::openKeepingKey(env, password, key); // format checks, one derivation
        } else {
            o.records = VaultCrypto::internal::openWithKey(env, key);
        }
        o.key = key;
        return o;
    };
    QPointer<VaultSession> self(this);
    Opened opened = co_await runOnWorker(std::move(job));
    // The session may have ended while the worker ran; callers check for that themselves.
    if (self && !opened.salt.isEmpty())
        m_keys.insert(opened.salt, opened.key);
    co_return opened;
}

QCoro::Task<> VaultSession::unlock(QString password)
{
    QPointer<VaultSession> self(this);
    if (!m_readSinceLock || m_readOutcome != ReadOutcome::Found) {
        co_await load();
        if (!self)
            co_return;
    }
    // Stamped before the read: an entry appended meanwhile shows as another program's.
    const auto logStamp = m_local->changeLogStamp();
    const std::optional<QString> pending = m_local->pending();
    const std::optional<LocalCopy::Base> base = m_local->base();
    const bool remoteFound = m_readOutcome == ReadOutcome::Found && m_remote.text;
    // Saves logged on top of the base, with no pending envelope: a local change.
    const auto log = logStamp ? m_local->changeLog() : std::nullopt;
    const std::optional<QString> baseIv = base && log && !pending ? envelopeIv(base->envelope) : std::nullopt;
    const bool loggedOnBase = baseIv && log->anchors.contains(*baseIv);

    // The newest of ours first: what is not yet stored remotely, else the remote, else the base.
    // A write of ours that no read has seen, and the remote moved on: ours may have been
    // replaced by a writer that never saw it, so it counts as a local change.
    const bool ourWriteUnseen = base && !base->confirmed && remoteFound && base->version != m_remote.version;
    QString source;
    if (pending)
        source = *pending;
    else if (ourWriteUnseen || loggedOnBase)
        source = base->envelope;
    else if (remoteFound)
        source = *m_remote.text;
    else if (base)
        source = base->envelope;
    else if (m_readOutcome == ReadOutcome::Failed)
        throw AppError(m_readError); // unknown is not empty
    else
        throw AppError(kNoEnvelope);

    m_keys.clear();
    Opened opened = co_await openText(source, password); // a wrong password throws here, nothing written
    if (!self)
        co_return;
    QList<VaultRecord> records = opened.records;
    bool logged = false;
    if (log) {
        const QList<QByteArray> entries = log->entries;
        co_await deriveChangeLogKeys(entries, password);
        if (!self)
            co_return;
    }
    try {
        logged = applyChangeLog(records, log, source, password);
    } catch (const KrError&) {
        m_local->setChangeLogAside(); // sealed with another password: kept aside, not lost
    }
    QList<VaultRecord> baseRecords;
    if (base) {
        if (base->envelope == source) {
            baseRecords = opened.records;
        } else {
            try {
                const QString text = base->envelope;
                Opened b = co_await openText(text, password);
                baseRecords = b.records;
            } catch (...) {
                // A base sealed with another password is no base: merge against nothing.
            }
        }
    }
    if (!self)
        co_return;

    // The sealing key (fresh salt) is derived later: ahead on a worker, or at the first
    // seal, so an unlock that only reads costs one key derivation.
    m_password = password;
    m_key.fill('\0');
    m_key.clear();
    m_salt.clear();
    m_sealKeyJob.reset();
    m_records = std::move(records);
    m_base = base;
    m_baseRecords = baseRecords;
    m_baseConfirmed = true;
    if (base && !base->confirmed) {
        // No prior: our unseen write made the vault.
        m_priorBaseRecords.clear();
        m_baseConfirmed = false;
        if (!base->prior.isEmpty()) {
            try {
                const QString prior = base->prior;
                Opened p = co_await openText(prior, password);
                if (!self)
                    co_return;
                m_priorBaseRecords = p.records;
            } catch (...) {
            }
        }
    }
    m_remoteUnreadable = false;
    m_ownPending = pending.value_or(QString());
    m_seenLogStamp = logged ? logStamp : m_local->changeLogStamp();
    m_logEntries = logged ? int(log ? log->entries.size() : 0) : 0;
    m_unlocked = true;
    m_retryStep = 0;
    if (m_sealKeyAhead)
        startSealKey();
    emit recordsChanged();
    emit lockedChanged();

    if (remoteFound && !pending && !ourWriteUnseen && !logged && (!base || base->version != m_remote.version || base->envelope == source)) {
        // Opened straight from the remote: it is the new base.
        LocalCopy::Base fresh {*m_remote.text, m_remote.version, m_remote.location};
        if (!base || base->envelope != fresh.envelope || base->version != fresh.version)
            m_seenBaseStamp = m_local->setBase(fresh);
        m_base = fresh;
        m_baseRecords = opened.records;
        m_baseConfirmed = true;
    }
    if (pending)
        anchorChangeLog(*pending, true);
    else if (m_base && m_base->envelope == source)
        anchorChangeLog(source, false);
    if (m_readOutcome == ReadOutcome::Failed) {
        setSyncState(SyncState::Offline, kOfflinePrefix + m_readError);
        if (pending || logged)
            scheduleRetry();
        co_return;
    }
    if (pending || logged || (m_readOutcome == ReadOutcome::Found && m_base && m_base->version != m_remote.version)) {
        // Something of ours is not at the remote, or the remote moved on: merge and write.
        setSyncState(SyncState::Pending, QStringLiteral("等待同步"));
        kick();
        co_return;
    }
    setSyncState(SyncState::Synced, SharedText::kSynced);
}

QCoro::Task<> VaultSession::create(QString password)
{
    if (m_readOutcome != ReadOutcome::None)
        throw AppError(m_readOutcome == ReadOutcome::Failed ? m_readError : QStringLiteral("远端已有密文，不能新建"));
    QPointer<VaultSession> self(this);
    const QByteArray salt = randomBytes(VaultCrypto::kSaltLength);
    auto derive = [password, salt] { return VaultCrypto::deriveKey(password, salt, VaultCrypto::kIterations); };
    const QByteArray key = co_await runOnWorker(std::move(derive));
    if (!self)
        co_return;
    m_keys.clear();
    m_sealKeyJob.reset();
    m_password = password;
    m_salt = salt;
    m_key = key;
    m_keys.insert(salt, key);
    m_records.clear();
    m_base.reset();
    m_baseRecords.clear();
    m_baseConfirmed = true;
    // A local copy left from a vault the remote no longer holds is not merged into the new one.
    if (const auto old = m_local->pending()) {
        m_local->addHistory(*old);
        m_ownPending = *old;
    }
    m_local->setChangeLogAside();
    if (const auto oldBase = m_local->base())
        m_base = oldBase;
    m_unlocked = true;
    emit recordsChanged();
    emit lockedChanged();
    sealPending();
    setSyncState(SyncState::Pending, QStringLiteral("等待同步"));
    // The first write is awaited: a vault that never reached the provider is not made.
    kick();
    co_await flush();
    if (!self)
        co_return;
    if (m_syncState == SyncState::Failed || m_syncState == SyncState::Offline) {
        const QString why = m_lastError;
        m_local->clearPending();
        m_retryTimer.stop();
        lock();
        throw AppError(why);
    }
}

void VaultSession::startSealKey() const
{
    if (!m_key.isEmpty() || m_sealKeyJob)
        return;
    m_salt = randomBytes(VaultCrypto::kSaltLength);
    m_sealKeyJob = QtConcurrent::run([password = m_password, salt = m_salt] {
        WorkerOutcome<QByteArray> o;
        try {
            o.value.emplace(VaultCrypto::deriveKey(password, salt, VaultCrypto::kIterations));
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    });
}

const QByteArray& VaultSession::sealKey() const
{
    if (m_key.isEmpty()) {
        startSealKey();
        // Waits only when a change comes before the derivation started at unlock ends.
        WorkerOutcome<QByteArray> derived = m_sealKeyJob->result();
        m_sealKeyJob.reset();
        if (derived.error) {
            m_salt.clear();
            std::rethrow_exception(derived.error);
        }
        m_key = std::move(*derived.value);
        m_keys.insert(m_salt, m_key);
    }
    return m_key;
}

void VaultSession::setSealKeyAhead(bool ahead)
{
    m_sealKeyAhead = ahead;
}

void VaultSession::sealPending()
{
    const auto guard = m_local->lockPending();
    sealPendingLocked();
}

void VaultSession::sealPendingLocked()
{
    catchUpOnDisk();
    const QByteArray& key = sealKey();
    const QByteArray nonce = randomBytes(VaultCrypto::kNonceLength);
    const QByteArray text = VaultCrypto::internal::sealWithKeyToJson(m_records, key, m_salt, nonce);
    const LocalCopy::FileStamp stamp = m_local->setPending(text);
    m_ownPending = QString::fromUtf8(text);
    m_seenPendingStamp = stamp;
    m_seenLogStamp.reset(); // folded in and removed with the write
    m_logEntries = 0;
    m_anchor = LogAnchor {base64Encode(nonce), true, stamp};
}

void VaultSession::recordChange(char op, const VaultRecord& record)
{
    const auto guard = m_local->lockPending();
    // Something another program left is folded in first, and then all of it sealed.
    if (catchUpOnDisk() || !appendToChangeLog(op, record))
        sealPendingLocked();
}

bool VaultSession::appendToChangeLog(char op, const VaultRecord& record)
{
    if (!m_anchor || m_logEntries >= kLogCompactAt || m_local->changeLogStamp() != m_seenLogStamp)
        return false;
    // Another envelope in the anchor's place, or a pending one above the base: the log
    // would apply to something our records are not.
    const auto pendingStamp = m_local->pendingStamp();
    const auto held = m_anchor->pending ? pendingStamp : m_local->baseStamp();
    if (held != m_anchor->stamp || (!m_anchor->pending && pendingStamp))
        return false;
    QByteArray plain = records_json::write({record});
    plain.prepend(op);
    const QByteArray& key = sealKey();
    const QByteArray entry = VaultCrypto::internal::sealBytesWithKeyToJson(std::move(plain), key, m_salt,
                                                                           randomBytes(VaultCrypto::kNonceLength));
    m_local->appendChange(m_anchor->iv, entry);
    m_seenLogStamp = m_local->changeLogStamp();
    ++m_logEntries;
    return true;
}

bool VaultSession::applyChangeLog(QList<VaultRecord>& records, const std::optional<LocalCopy::ChangeLog>& log,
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
        QByteArray key = entry->salt ? m_keys.value(*entry->salt) : QByteArray();
        const bool derived = key.isEmpty();
        if (derived)
            key = deriveEntryKey(*entry, password);
        QByteArray plain = VaultCrypto::internal::openBytesWithKey(entry->envelope, key);
        if (derived)
            m_keys.insert(*entry->salt, key);
        const auto wipe = qScopeGuard([&plain] { plain.fill('\0'); });
        if (plain.isEmpty() || (plain[0] != kPut && plain[0] != kDelete))
            throw AppError(QStringLiteral("密文格式不完整"));
        applyChange(records, plain[0], records_json::read(plain.constData() + 1, plain.size() - 1));
    }
    return true;
}

QCoro::Task<> VaultSession::deriveChangeLogKeys(QList<QByteArray> entries, QString password)
{
    // Entries are sealed with the key of the session that wrote them: derived here on a
    // worker, once per salt, and kept only when it opens the entry.
    QPointer<VaultSession> self(this);
    for (const QByteArray& line : entries) {
        const std::optional<LogEntry> entry = readLogEntry(line);
        if (!entry || !entry->salt || m_keys.contains(*entry->salt))
            continue;
        auto derive = [entry = *entry, password]() {
            QByteArray key;
            try {
                key = deriveEntryKey(entry, password);
                QByteArray plain = VaultCrypto::internal::openBytesWithKey(entry.envelope, key);
                plain.fill('\0');
            } catch (const KrError&) {
                key.fill('\0');
                key.clear();
            }
            return key;
        };
        const QByteArray key = co_await runOnWorker(std::move(derive));
        if (!self)
            co_return;
        if (!key.isEmpty())
            m_keys.insert(*entry->salt, key);
    }
}

void VaultSession::anchorChangeLog(const QString& text, bool pending,
                                   std::optional<LocalCopy::FileStamp> written)
{
    m_anchor.reset();
    // The file must hold `text` now, and the log (if any) must be the one our records hold.
    auto current = [&] { return pending ? m_local->pendingStamp() : m_local->baseStamp(); };
    const auto stamp = written ? written : current();
    if (!stamp || current() != stamp || m_local->changeLogStamp() != m_seenLogStamp)
        return;
    const std::optional<QString> iv = envelopeIv(text);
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
    m_anchor = LogAnchor {*iv, pending, *stamp};
}


QList<VaultRecord> VaultSession::openNow(const QString& text)
{
    const VaultEnvelope env = VaultEnvelope::fromJson(text.toUtf8());
    const std::optional<QByteArray> salt = base64DecodeStrict(env.salt);
    QByteArray key = salt ? m_keys.value(*salt) : QByteArray();
    if (!key.isEmpty())
        return VaultCrypto::internal::openWithKey(env, key);
    QList<VaultRecord> records = VaultCrypto::openKeepingKey(env, m_password, key);
    if (salt)
        m_keys.insert(*salt, key);
    return records;
}

bool VaultSession::catchUpOnDisk()
{
    // Neither file replaced since the last look: nothing to read (a save stays cheap).
    const auto baseStamp = m_local->baseStamp(), pendingStamp = m_local->pendingStamp();
    const auto logStamp = m_local->changeLogStamp();
    if (baseStamp == m_seenBaseStamp && pendingStamp == m_seenPendingStamp && logStamp == m_seenLogStamp)
        return false;
    const bool logMoved = logStamp && logStamp != m_seenLogStamp;
    m_seenBaseStamp = baseStamp;
    m_seenPendingStamp = pendingStamp;
    m_seenLogStamp = logStamp;
    QList<VaultRecord> records = m_records;
    QList<VaultRecord> diskBase = m_baseRecords;
    // A write by the other program: its base is the remote as that program last saw it.
    const std::optional<LocalCopy::Base> disk = m_local->base();
    if (disk && (!m_base || disk->version != m_base->version || disk->envelope != m_base->envelope)) {
        try {
            diskBase = openNow(disk->envelope);
            records = mergeRecords(m_baseRecords, records, diskBase).records;
        } catch (const KrError&) {
            diskBase = m_baseRecords;
        }
    }
    // Its unsent change, made on that same base: merged, never replaced.
    const std::optional<QString> pending = m_local->pending();
    const bool foreignPending = pending && *pending != m_ownPending;
    if (foreignPending || logMoved) {
        m_anchor.reset(); // our records are no longer one envelope plus our own log
        try {
            QList<VaultRecord> theirs = pending ? openNow(*pending) : diskBase;
            try {
                applyChangeLog(theirs, m_local->changeLog(), pending ? *pending : disk ? disk->envelope : QString(),
                               m_password);
            } catch (const KrError&) {
                m_local->setChangeLogAside(); // sealed with another password: kept aside, not lost
                m_seenLogStamp.reset();
            }
            records = mergeRecords(diskBase, records, theirs).records;
        } catch (const KrError&) {
            if (foreignPending)
                m_local->addHistory(*pending);
        }
        if (pending)
            m_ownPending = *pending;
    }
    if (records == m_records)
        return false;
    m_records = std::move(records);
    return true;
}

void VaultSession::saveRecord(const VaultRecord& record)
{
    if (!m_unlocked)
        throw AppError(SharedText::kLocked);
    // Undone by id, not by copying the list: a copy of thousands of records would make
    // every save pay for a deep copy on its first write to the list.
    auto find = [this](const QString& id) {
        const auto& all = std::as_const(m_records);
        return std::find_if(all.begin(), all.end(), [&](const VaultRecord& r) { return r.id == id; }) - all.begin();
    };
    std::optional<VaultRecord> previous;
    if (const qsizetype at = find(record.id); at < m_records.size())
        previous = m_records.at(at);
    applyChange(m_records, kPut, {record});
    try {
        recordChange(kPut, record);
    } catch (...) {
        // Not on disk: not done (the list may meanwhile hold another program's changes).
        const qsizetype at = find(record.id);
        if (at < m_records.size()) {
            if (previous)
                m_records[at] = *previous;
            else
                m_records.removeAt(at);
        }
        throw;
    }
    emit recordsChanged();
    setSyncState(SyncState::Pending, QStringLiteral("等待同步"));
    kick();
}

std::optional<VaultRecord> VaultSession::deleteRecord(const QString& id)
{
    if (!m_unlocked)
        throw AppError(SharedText::kLocked);
    // Every record under the id: duplicates only come from a vault written elsewhere.
    QList<std::pair<qsizetype, VaultRecord>> removed;
    for (qsizetype i = 0; i < m_records.size(); ++i)
        if (m_records.at(i).id == id)
            removed.append({i, m_records.at(i)});
    if (removed.isEmpty())
        return std::nullopt;
    applyChange(m_records, kDelete, {removed.first().second});
    try {
        recordChange(kDelete, removed.first().second);
    } catch (...) {
        for (const auto& [at, r] : std::as_const(removed))
            m_records.insert(qMin(at, m_records.size()), r);
        throw;
    }
    emit recordsChanged();
    setSyncState(SyncState::Pending, QStringLiteral("等待同步"));
    kick();
    return removed.first().second;
}

void VaultSession::kick()
{
    m_wantWrite = true;
    m_retryTimer.stop();
    if (!m_writing)
        writeLoop();
}

QCoro::Task<> VaultSession::sync()
{
    QPointer<VaultSession> self(this);
    if (!m_unlocked) {
        co_await load();
        co_return;
    }
    kick();
    co_await flush();
}

void VaultSession::scheduleRetry()
{
    const int step = qMin(m_retryStep, int(std::size(kRetryDelaysMs)) - 1);
    m_retryTimer.start(kRetryDelaysMs[step]);
    ++m_retryStep;
}

QCoro::Task<bool> VaultSession::acquireFolder(int timeoutMs)
{
    QPointer<VaultSession> self(this);
    QDeadlineTimer deadline(timeoutMs);
    while (!m_local->tryLock()) {
        if (deadline.hasExpired())
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        if (!self)
            co_return false;
    }
    co_return true;
}

void VaultSession::setWriting(bool on)
{
    if (m_writing == on)
        return;
    m_writing = on;
    emit busyChanged();
}

QCoro::Task<> VaultSession::writeLoop()
{
    setWriting(true);
    QPointer<VaultSession> self(this);
    int conflicts = 0;
    while (self && m_wantWrite && m_unlocked) {
        m_wantWrite = false;
        LocalCopy* local = m_local.get();
        if (!(co_await acquireFolder(15000))) {
            if (!self)
                co_return;
            setSyncState(SyncState::Failed, kSyncFailedPrefix + kBusyFolder);
            scheduleRetry();
            break;
        }
        if (!self)
            co_return;
        std::exception_ptr failure;
        try {
            co_await writeOnce();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (local == m_local.get())
            local->unlock();
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const ConflictError&) {
                // Someone wrote in between: read, merge, write again. A conflict that the
                // next read does not explain (a write address the read address does not
                // show) would repeat forever: after a few rounds it is a failure.
                if (++conflicts < kConflictRounds) {
                    m_wantWrite = true;
                    continue;
                }
            } catch (...) {
            }
            bool transport = false;
            try {
                std::rethrow_exception(failure);
            } catch (const TransportError&) {
                transport = true;
            } catch (...) {
            }
            foldChangeLog(); // the change waits on disk, before the state is shown
            m_lastError = describeCurrentError(failure, kUnknownError);
            if (!m_remoteUnreadable)
                setSyncState(transport ? SyncState::Offline : SyncState::Failed,
                             (transport ? kOfflinePrefix : kSyncFailedPrefix)
                                 + describeCurrentError(failure, kUnknownError));
            m_wantWrite = false;
            scheduleRetry();
            break;
        }
    }
    if (self)
        setWriting(false);
}

QCoro::Task<> VaultSession::writeOnce()
{
    QPointer<VaultSession> self(this);
    const StorageConfig cfg = m_cfg;
    const quint64 epoch = m_epoch;
    bool foldedIn = false;
    {
        const auto guard = m_local->lockPending();
        foldedIn = catchUpOnDisk();
        if (foldedIn && hasPending())
            sealPendingLocked();
    }
    if (foldedIn)
        emit recordsChanged();
    // A change made by another program on this machine since our last look.
    std::optional<LocalCopy::Base> diskBase = m_local->base();
    if (diskBase && (!m_base || diskBase->version != m_base->version)) {
        Opened b = co_await openText(diskBase->envelope, m_password);
        if (!self || epoch != m_epoch)
            co_return;
        m_base = diskBase;
        // Its records come in as a remote change would (none left when already folded in).
        MergeResult merged = mergeRecords(m_baseRecords, m_records, b.records);
        m_baseRecords = b.records;
        if (merged.records != m_records) {
            m_records = std::move(merged.records);
            if (hasPending())
                sealPending();
            emit recordsChanged();
        }
        m_baseConfirmed = true;
        if (!diskBase->confirmed) {
            m_priorBaseRecords.clear();
            m_baseConfirmed = false;
            if (!diskBase->prior.isEmpty()) {
                const QString prior = diskBase->prior;
                Opened p = co_await openText(prior, m_password);
                if (!self || epoch != m_epoch)
                    co_return;
                m_priorBaseRecords = p.records;
            }
        }
    }
    // Read first: merge before every write. An unchanged remote costs no decryption.
    const QString known = m_base ? m_base->version : QString();
    RemoteRead read;
    const QString hint = m_base ? m_base->location : QString();
    read = co_await VaultStorage::readVersioned(cfg, known, hint);
    if (!self || epoch != m_epoch || !(cfg == m_cfg))
        co_return; // locked or moved meanwhile: the change stays pending on disk
    m_readOutcome = read.text || read.unchanged ? ReadOutcome::Found : ReadOutcome::None;
    m_readError.clear();
    m_readSinceLock = true;
    const bool moved = !read.unchanged && (read.text ? (!m_base || read.version != m_base->version) : bool(m_base));
    if (!moved && !m_baseConfirmed) {
        // Our last write is what the remote holds.
        m_baseConfirmed = true;
        if (m_base && !m_base->confirmed) {
            m_base->confirmed = true;
            m_base->prior.clear();
            m_seenBaseStamp = m_local->setBase(*m_base);
            // The same envelope in a new file: saves still go on top of it.
            if (m_anchor && !m_anchor->pending)
                anchorChangeLog(m_base->envelope, false, m_seenBaseStamp);
        }
    }
    std::optional<QString> replaced; // the remote envelope our write replaces
    QString expected = m_base ? m_base->version : QString();
    if (read.unchanged || (m_base && read.version == m_base->version && read.text)) {
        replaced = m_base->envelope;
    } else if (read.text) {
        replaced = *read.text;
        expected = read.version;
    } else {
        expected = QString();
    }
    MergeCounts took; // what this round's merges took from the remote
    if (moved && read.text) {
        Opened remote;
        try {
            remote = co_await openText(*read.text, m_password);
        } catch (const CipherError&) {
            if (self) {
                m_remoteUnreadable = true;
                setSyncState(SyncState::Failed, kRemoteForeign);
            }
            throw;
        }
        if (!self || !m_unlocked || epoch != m_epoch)
            co_return;
        // A write of ours that no read has seen yet may have been overwritten by a writer
        // that never saw it: merge against what we read before it, so none of our
        // records counts as deleted by them.
        const QList<VaultRecord>& mergeBase = m_baseConfirmed ? m_baseRecords : m_priorBaseRecords;
        // Held until the result is sealed: a change another program seals meanwhile is
        // folded in first, against the base it was made on.
        auto guard = m_local->lockPending();
        const bool foldedIn = catchUpOnDisk();
        MergeResult merged = mergeRecords(mergeBase, m_records, remote.records);
        m_baseConfirmed = true;
        // A merge that took nothing (the same records in another order) leaves the last count.
        took = merged.counts;
        if (took.any())
            m_lastMerge = took;
        m_records = std::move(merged.records);
        m_base = LocalCopy::Base {*read.text, read.version, read.location};
        m_baseRecords = remote.records;
        // The remote's records in another order are nothing to send: keep its order, so two
        // machines do not rewrite the vault back and forth over order alone.
        const bool settled = sameRecords(m_records, remote.records);
        // The pending side first: a change log on the old base must not outlive it unmerged.
        if (settled) {
            m_records = remote.records;
            m_local->clearPending(); // nothing of ours left to send
            m_seenLogStamp.reset();
            m_logEntries = 0;
        } else {
            sealPendingLocked();
        }
        m_seenBaseStamp = m_local->setBase(*m_base);
        if (settled)
            anchorChangeLog(m_base->envelope, false, m_seenBaseStamp);
        guard.reset();
        if (took.any() || foldedIn)
            emit recordsChanged();
        if (settled) {
            setSyncState(SyncState::Synced, took.any() ? mergeSummary(took) : SharedText::kSynced);
            co_return;
        }
    } else if (moved && !read.text) {
        // The remote envelope is gone: whatever we hold is written as new.
        m_base.reset();
        expected = QString();
    }
    m_remoteUnreadable = false;
    std::optional<QString> pending;
    foldedIn = false;
    // Saves in the change log when the write began, and the pending file they apply to:
    // the same two afterwards mean nothing was saved meanwhile.
    std::optional<qsizetype> loggedAtSend;
    std::optional<LocalCopy::FileStamp> pendingAtSend;
    {
        const auto guard = m_local->lockPending();
        pending = m_local->pending();
        if ((pending && *pending != m_ownPending) || m_local->changeLogStamp() != m_seenLogStamp) {
            // Another program on this machine sealed a change while we read: it goes out with ours.
            foldedIn = catchUpOnDisk();
            sealPendingLocked();
            pending = m_ownPending;
        }
        if (const auto log = m_local->changeLog()) {
            // Saves on top of the stored envelope: the records as they stand go out.
            loggedAtSend = log->entries.size();
            pendingAtSend = m_local->pendingStamp();
            pending = QString::fromUtf8(VaultCrypto::internal::sealWithKeyToJson(
                m_records, sealKey(), m_salt, randomBytes(VaultCrypto::kNonceLength)));
        }
    }
    if (foldedIn)
        emit recordsChanged();
    if (!pending) {
        // Nothing to send; a merge summary already shown stays.
        if (m_syncState != SyncState::Synced)
            setSyncState(SyncState::Synced, SharedText::kSynced);
        co_return;
    }
    const QString text = *pending;
    const QList<VaultRecord> sent = m_records;
    const QList<VaultRecord> writeBase = m_baseRecords;
    setSyncState(SyncState::Pending, SharedText::kUploading);
    const std::optional<QString> condition = expected;
    const QString where = m_base ? m_base->location : read.location;
    RemoteWrite written = co_await VaultStorage::writeVersioned(cfg, text, condition, where);
    if (!self)
        co_return;
    if (!(cfg == m_cfg))
        co_return;
    if (replaced && *replaced != text)
        m_local->addHistory(*replaced);
    // Unconfirmed until a read sees it; the prior base stays the last confirmed one.
    QString prior;
    if (m_base)
        prior = m_base->confirmed ? m_base->envelope : m_base->prior;
    const LocalCopy::Base mine {text, written.version, written.location, false, prior};
    LocalCopy::FileStamp mineStamp;
    {
        const auto guard = m_local->lockPending();
        // Saves logged on the base we replace apply to ours as well: it holds them, and
        // replaying a save is harmless.
        if (!m_local->pendingStamp() && m_local->changeLogStamp()) {
            const bool ours = m_local->changeLogStamp() == m_seenLogStamp;
            const auto log = m_local->changeLog();
            const auto replacedBase = m_local->base();
            const auto replacedIv = replacedBase ? envelopeIv(replacedBase->envelope) : std::nullopt;
            const auto iv = envelopeIv(text);
            // Only a log that applies to the base replaced now: one left over is never revived.
            if (log && replacedIv && iv && log->anchors.contains(*replacedIv))
                m_local->addChangeLogAnchor(*iv);
            if (ours)
                m_seenLogStamp = m_local->changeLogStamp();
        }
        mineStamp = m_local->setBase(mine);
        if (epoch == m_epoch)
            m_seenBaseStamp = mineStamp;
        if (m_anchor && !m_anchor->pending && epoch == m_epoch)
            anchorChangeLog(text, false, mineStamp);
    }
    // Locked meanwhile: the next write picks the new base up from the disk, with its prior.
    if (epoch == m_epoch) {
        m_base = mine;
        if (m_baseConfirmed)
            m_priorBaseRecords = m_baseRecords;
        m_baseRecords = sent;
        m_baseConfirmed = false;
    }
    // A change sealed while the write ran is still pending: it goes out next round.
    {
        const auto guard = m_local->lockPending();
        const auto log = m_local->changeLog();
        const bool nothingSince = loggedAtSend
            ? log && log->entries.size() == *loggedAtSend && m_local->pendingStamp() == pendingAtSend
            : !log && m_local->pending() == text;
        if (nothingSince) {
            m_local->clearPending();
            m_seenLogStamp.reset();
            m_logEntries = 0;
            if (epoch == m_epoch)
                anchorChangeLog(text, false, mineStamp);
        } else {
            m_wantWrite = m_unlocked;
        }
    }
    m_retryStep = 0;
    // Versions that landed between our check and our write were replaced by it: their
    // changes go out again with ours.
    QString unmerged;
    if (!written.missed.isEmpty()) {
        unmerged = co_await foldMissed(written.missed, writeBase, epoch);
        if (!self)
            co_return;
    }
    // Our write itself landed: what could not be merged is said, not a failure.
    if (!unmerged.isEmpty())
        setSyncState(SyncState::Synced, SharedText::kSynced + QStringLiteral("；") + unmerged);
    else if (hasPending())
        setSyncState(SyncState::Pending, QStringLiteral("等待同步"));
    else
        setSyncState(SyncState::Synced, took.any() ? mergeSummary(took) : SharedText::kSynced);
}

QCoro::Task<QString> VaultSession::foldMissed(QList<MissedVersion> missed, QList<VaultRecord> base, quint64 epoch)
{
    QPointer<VaultSession> self(this);
    QStringList problems;
    bool changed = false;
    for (const MissedVersion& version : missed) {
        if (!version.error.isEmpty()) {
            problems << QStringLiteral("被覆盖的远端版本未能读取：") + version.error;
            continue;
        }
        if (!version.text)
            continue; // it held no envelope: nothing of it to keep
        std::optional<Opened> opened;
        bool foreign = false;
        if (epoch == m_epoch && m_unlocked) {
            try {
                opened = co_await openText(*version.text, m_password);
            } catch (const KrError&) {
                foreign = true;
            }
            if (!self)
                co_return QString();
        }
        if (!opened || epoch != m_epoch || !m_unlocked) {
            // Sealed with another password, or locked meanwhile: kept aside, never merged blind.
            m_local->addHistory(*version.text);
            if (foreign)
                problems << QStringLiteral("被覆盖的远端版本无法用当前主密码打开，已保存到本地历史");
            continue;
        }
        MergeResult merged = mergeRecords(base, m_records, opened->records);
        if (sameRecords(merged.records, m_records))
            continue;
        m_lastMerge = merged.counts;
        m_records = std::move(merged.records);
        changed = true;
    }
    if (changed) {
        {
            const auto guard = m_local->lockPending();
            sealPendingLocked();
        }
        m_wantWrite = true;
        emit recordsChanged();
    }
    co_return problems.join(QStringLiteral("；"));
}

QCoro::Task<bool> VaultSession::flush(int timeoutMs)
{
    QPointer<VaultSession> self(this);
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (m_writing) {
        if (deadline.hasExpired()) {
            foldChangeLog(); // given up on (a quit, a command's end): one envelope on disk
            co_return false;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        if (!self)
            co_return true;
    }
    co_return true;
}

void VaultSession::foldChangeLog()
{
    // Into the pending envelope while the key is at hand, so that a backup taken while
    // locked or offline holds every save.
    if (!m_unlocked || !m_local->changeLogStamp())
        return;
    try {
        const auto guard = m_local->lockPending();
        sealPendingLocked();
    } catch (const KrError&) {
        // It stays valid as it is: the next unlock replays it.
    }
}

void VaultSession::lock()
{
    foldChangeLog();
    ++m_epoch;
    m_unlocked = false;
    m_password.fill(u'\0');
    m_password.clear();
    m_key.fill('\0');
    m_key.clear();
    m_salt.clear();
    m_sealKeyJob.reset();
    m_keys.clear();
    m_records.clear();
    m_baseRecords.clear();
    m_baseConfirmed = true;
    m_wantWrite = false;
    m_retryTimer.stop();
    m_anchor.reset();
    m_seenLogStamp.reset();
    m_logEntries = 0;
    m_readSinceLock = false; // the next unlock reads the remote again
    emit recordsChanged();
    emit lockedChanged();
}

QString VaultSession::exportEnvelope() const
{
    if (!m_unlocked)
        throw AppError(SharedText::kLocked);
    const QByteArray& key = sealKey();
    return envelopeText(VaultCrypto::internal::sealWithKey(m_records, key, m_salt,
                                                           randomBytes(VaultCrypto::kNonceLength)));
}

QList<VaultRecord> VaultSession::checkEnvelope(const QString& text, const QString& password)
{
    const VaultEnvelope env = VaultEnvelope::fromJson(text.toUtf8());
    return VaultCrypto::open(env, password);
}

QCoro::Task<> VaultSession::importEnvelope(QString text, QString password)
{
    QPointer<VaultSession> self(this);
    // Without a password only the format is checked: a backup's password may differ.
    auto check = [text, password] {
        if (password.isEmpty()) {
            const VaultEnvelope env = VaultEnvelope::fromJson(text.toUtf8());
            if (!env.isSupported())
                throw AppError(SharedText::kNotEnvelope);
            return 0;
        }
        return int(checkEnvelope(text, password).size());
    };
    const int count = co_await runOnWorker(std::move(check));
    Q_UNUSED(count);
    if (!self)
        co_return;
    co_await flush(15000);
    if (!self)
        co_return;
    if (!(co_await acquireFolder(15000)))
        throw AppError(kBusyFolder);
    struct Release {
        QPointer<VaultSession> s;
        LocalCopy* l;
        ~Release()
        {
            if (s && l == s->m_local.get())
                l->unlock();
        }
    } release {self, m_local.get()};
    const StorageConfig cfg = m_cfg;
    const QString noVersion, hint = m_base ? m_base->location : QString();
    RemoteRead current = co_await VaultStorage::readVersioned(cfg, noVersion, hint);
    if (!self)
        co_return;
    // What the import replaces is kept before the write: the remote envelope and any
    // change of ours that had not reached it.
    if (current.text && *current.text != text)
        m_local->addHistory(*current.text);
    const std::optional<QString> pending = m_local->pending();
    if (pending && *pending != text)
        m_local->addHistory(*pending);
    m_local->setChangeLogAside();
    setSyncState(SyncState::Pending, SharedText::kUploading);
    RemoteWrite written;
    try {
        const std::optional<QString> unconditional;
        const QString where = current.location;
        written = co_await VaultStorage::writeVersioned(cfg, text, unconditional, where);
    } catch (...) {
        if (self)
            setSyncState(SyncState::Failed,
                         kSyncFailedPrefix + describeCurrentError(std::current_exception(), kUnknownError));
        throw;
    }
    if (!self)
        co_return;
    m_local->clearPending();
    m_base = LocalCopy::Base {text, written.version, written.location};
    m_local->setBase(*m_base);
    // The imported vault opens with its own password: the session starts over locked.
    lock();
    m_remote = RemoteRead {text, written.version, false, written.location};
    m_readOutcome = ReadOutcome::Found;
    m_readSinceLock = true;
    setSyncState(SyncState::Synced, SharedText::kSynced);
}

bool VaultSession::hasPending() const
{
    return m_local->pendingStamp().has_value() || m_local->changeLogStamp().has_value();
}

std::optional<QString> VaultSession::currentEnvelope() const
{
    try {
        if (auto p = m_local->pending())
            return p;
        if (m_base)
            return m_base->envelope;
    } catch (const KrError&) {
    }
    if (m_readOutcome == ReadOutcome::Found && m_remote.text)
        return m_remote.text;
    return std::nullopt;
}
