#pragma once

#include "VaultRecord.h"
#include "WorkerTask.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

// The master password of the open vault and the keys derived from it: the key every
// change is sealed with (a fresh salt per unlock, derived once, ahead on a worker), and
// the key of each envelope opened this session, so opening it again derives nothing.
class SessionKeys : public QObject {
    Q_OBJECT
public:
    explicit SessionKeys(QObject* parent = nullptr) : QObject(parent) {}
    ~SessionKeys() override { clear(); }

    struct Opened {
        QList<VaultRecord> records;
        QByteArray salt, key;
        QString iv; // the envelope's nonce, as its text holds it
    };
    // Opens `text` with `password` on a worker (the envelope is parsed there too); a key
    // known for its salt is used as it is. The key is remembered only when the envelope
    // opened and no clear() came meanwhile.
    QCoro::Task<Opened> open(QString text, QString password);
    // The same on this thread, with the session's password.
    QList<VaultRecord> openNow(const QString& text);

    // Starts the session with `password`, with a sealing key still to derive.
    void start(const QString& password);
    const QString& password() const { return m_password; }
    // Forgets the password and every key, wiping them.
    void clear();

    QByteArray known(const QByteArray& salt) const { return m_keys.value(salt); }
    void remember(const QByteArray& salt, const QByteArray& key) { m_keys.insert(salt, key); }
    void forgetOpened();

    // The sealing key is derived on a worker from now on (a no-op when it is or was).
    void startSealKey();
    // The sealing key, waiting for its derivation (started here when none ran).
    const QByteArray& sealKey();
    const QByteArray& sealSalt() const { return m_salt; }
    // A key derived elsewhere becomes the sealing key (a new vault's first one).
    void adoptSealKey(const QByteArray& salt, const QByteArray& key);

private:
    QString m_password;
    QByteArray m_key, m_salt;
    std::optional<QFuture<WorkerOutcome<QByteArray>>> m_sealKeyJob;
    QHash<QByteArray, QByteArray> m_keys; // salt -> key
    quint64 m_clears = 0; // counts clear(): a key derived before the last one is not kept
};
