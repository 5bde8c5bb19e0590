#pragma once

// Two "machines": sessions on private data folders sharing one loopback gist service.

#include "../storage/Await.h"
#include "GistServer.h"
#include "HttpClient.h"
#include "VaultCrypto.h"
#include "VaultEnvelope.h"
#include "VaultSession.h"
#include "VaultStorage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

inline const QString kPass = QStringLiteral("correct horse");

inline StorageConfig gistConfig(const GistServer& server)
{
    StorageConfig cfg;
    cfg.provider = QStringLiteral("github");
    cfg.github.api = server.baseUrl();
    cfg.github.token = QStringLiteral("tok-test");
    return cfg;
}

inline VaultRecord makeRecord(const QString& title, const QString& secret = QStringLiteral("pw"))
{
    VaultRecord r = VaultRecord::make();
    r.title = title;
    r.secret = secret;
    return r;
}

inline QStringList titles(const QList<VaultRecord>& list)
{
    QStringList out;
    for (const auto& r : list)
        out << r.title;
    out.sort();
    return out;
}

inline QString sealed(const QList<VaultRecord>& records, const QString& password)
{
    return QString::fromUtf8(VaultCrypto::seal(records, password).toJson(true));
}

inline std::optional<QString> remoteText(const GistServer& server)
{
    const auto gists = server.gists();
    if (gists.size() != 1 || gists.first().files.size() != 1)
        return std::nullopt;
    return gists.first().files.first();
}

inline QList<VaultRecord> remoteRecords(const GistServer& server, const QString& password = kPass)
{
    const auto text = remoteText(server);
    if (!text)
        return {};
    return VaultCrypto::open(VaultEnvelope::fromJson(text->toUtf8()), password);
}

// One machine: its own data folder, one session at a time on it.
struct Machine {
    QTemporaryDir data;
    // Set: a second program on another machine's data folder.
    QString sharedFolder;
    std::unique_ptr<VaultSession> session;

    VaultSession& start(const StorageConfig& cfg)
    {
        session = std::make_unique<VaultSession>(cfg, sharedFolder.isEmpty() ? data.path() : sharedFolder);
        testing::await(session->load());
        return *session;
    }
    // A restart of the program on this machine: same data folder, new session.
    VaultSession& restart(const StorageConfig& cfg)
    {
        session.reset();
        return start(cfg);
    }
    void unlock(const QString& password = kPass) { testing::await(session->unlock(password)); }
    void sync() { testing::await(session->sync()); }
    VaultSession* operator->() { return session.get(); }
};

// A loopback gist service made afresh for each test function (startServer() in init(),
// stopServer() in cleanup()), and the first machine's vault on it.
class GistFixture {
protected:
    std::unique_ptr<GistServer> m_server;
    StorageConfig cfg() const { return gistConfig(*m_server); }
    void startServer()
    {
        m_server = std::make_unique<GistServer>(GistServer::Mode::GitHub);
        m_server->setToken(QStringLiteral("tok-test"));
        QVERIFY(m_server->start());
    }
    void stopServer()
    {
        HttpClient::setDeadlineMs(HttpClient::kDeadlineMs);
        VaultStorage::network()->clearConnectionCache();
        QTest::qWait(50);
        m_server.reset();
    }
    // Machine A creates the vault with `names` and pushes it.
    void seedWith(Machine& a, const QStringList& names)
    {
        a.start(cfg());
        QCOMPARE(a->readOutcome(), VaultSession::ReadOutcome::None);
        testing::await(a->create(kPass));
        for (const QString& t : names)
            a->saveRecord(makeRecord(t));
        a.sync();
        QCOMPARE(a->syncState(), VaultSession::SyncState::Synced);
    }
};
