#include "SessionKeys.h"

#include "Base64.h"
#include "Errors.h"
#include "SecureRandom.h"
#include "SecureWipe.h"
#include "VaultCrypto.h"
#include "VaultEnvelope.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>


QCoro::Task<SessionKeys::Opened> SessionKeys::open(QString text, QString password)
{
    // Megabytes of JSON for a large vault: parsed on the worker, not the caller's thread.
    auto job = [text, password, keys = m_keys]() {
        const VaultEnvelope env = VaultEnvelope::fromJson(text.toUtf8());
        Opened o;
        o.salt = base64DecodeStrict(env.salt).value_or(QByteArray());
        o.iv = env.iv;
        QByteArray key = o.salt.isEmpty() ? QByteArray() : keys.value(o.salt);
        if (key.isEmpty())
            o.records = VaultCrypto::openKeepingKey(env, password, key); // format checks, one derivation
        else
            o.records = VaultCrypto::openWithKey(env, key);
        o.key = key;
        return o;
    };
    QPointer<SessionKeys> self(this);
    const quint64 clears = m_clears;
    Opened opened = co_await runOnWorker(std::move(job));
    // Ended meanwhile: the caller checks for that itself.
    if (self && m_clears == clears && !opened.salt.isEmpty())
        m_keys.insert(opened.salt, opened.key);
    co_return opened;
}

QList<VaultRecord> SessionKeys::openNow(const QString& text)
{
    const VaultEnvelope env = VaultEnvelope::fromJson(text.toUtf8());
    const std::optional<QByteArray> salt = base64DecodeStrict(env.salt);
    QByteArray key = salt ? m_keys.value(*salt) : QByteArray();
    if (!key.isEmpty())
        return VaultCrypto::openWithKey(env, key);
    QList<VaultRecord> records = VaultCrypto::openKeepingKey(env, m_password, key);
    if (salt)
        m_keys.insert(*salt, key);
    return records;
}

void SessionKeys::start(const QString& password)
{
    // The keys of envelopes opened on the way to the unlock stay: they open them again.
    SecureWipe::release(m_password);
    SecureWipe::release(m_key);
    m_salt.clear();
    m_sealKeyJob.reset();
    m_password = password;
}

void SessionKeys::forgetOpened()
{
    for (auto it = m_keys.begin(); it != m_keys.end(); ++it)
        SecureWipe::release(it.value());
    m_keys.clear();
}

void SessionKeys::clear()
{
    ++m_clears;
    SecureWipe::release(m_password);
    SecureWipe::release(m_key);
    m_salt.clear();
    // A derivation still running ends on its own; its result is dropped unread.
    m_sealKeyJob.reset();
    forgetOpened();
}

void SessionKeys::startSealKey()
{
    if (!m_key.isEmpty() || m_sealKeyJob)
        return;
    const QByteArray salt = SecureRandom::bytes(VaultCrypto::kSaltLength);
    m_salt = salt;
    m_sealKeyJob = QtConcurrent::run([password = m_password, salt] {
        WorkerOutcome<QByteArray> o;
        try {
            o.value.emplace(VaultCrypto::deriveKey(password, salt, VaultCrypto::sealIterations()));
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    });
}

const QByteArray& SessionKeys::sealKey()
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

void SessionKeys::adoptSealKey(const QByteArray& salt, const QByteArray& key)
{
    m_sealKeyJob.reset();
    m_salt = salt;
    m_key = key;
    m_keys.insert(salt, key);
}
