// Random interleavings of edits on two machines sharing one loopback provider, with
// random failed requests, locks and restarts. After both sync, both hold the same
// records and every record ever saved is there unless some machine deleted it.
#include "SessionKit.h"

#include <QRandomGenerator>
#include <QSet>
#include <QtTest>

using testing::await;

class TestSessionInterleavings : public QObject {
    Q_OBJECT
private slots:
    void randomRuns_data();
    void randomRuns();
};

void TestSessionInterleavings::randomRuns_data()
{
    QTest::addColumn<quint32>("seed");
    const QByteArray fixed = qgetenv("KR_INTERLEAVING_SEED");
    if (!fixed.isEmpty()) {
        QTest::newRow("given") << fixed.toUInt();
        return;
    }
    for (quint32 seed : {11u, 29u, 47u, 83u, 101u, 211u})
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
}

void TestSessionInterleavings::randomRuns()
{
    QFETCH(quint32, seed);
    QRandomGenerator rng(seed);
    GistServer server(GistServer::Mode::GitHub);
    server.setToken(QStringLiteral("tok-test"));
    QVERIFY(server.start());
    const StorageConfig cfg = gistConfig(server);

    Machine m[2];
    m[0].start(cfg);
    await(m[0]->create(kPass));
    m[1].start(cfg);
    m[1].unlock();

    QSet<QString> saved, deleted;
    int clock = 0;
    auto stamp = [&] { return QStringLiteral("2030-01-01T00:%1:%2Z").arg(clock / 60, 2, 10, QChar('0')).arg(clock++ % 60, 2, 10, QChar('0')); };

    for (int step = 0; step < 60; ++step) {
        Machine& me = m[rng.bounded(2)];
        const int op = int(rng.bounded(100));
        if (!me->isUnlocked()) {
            me.unlock();
            continue;
        }
        const QList<VaultRecord> now = me->records();
        if (op < 35 || now.isEmpty()) {
            VaultRecord r = makeRecord(QStringLiteral("r%1").arg(step));
            r.updated = stamp();
            me->saveRecord(r);
            saved.insert(r.id);
        } else if (op < 60) {
            VaultRecord r = now.at(rng.bounded(int(now.size())));
            r.secret = QStringLiteral("edit %1").arg(step);
            r.updated = stamp();
            me->saveRecord(r);
            saved.insert(r.id);
        } else if (op < 72) {
            const QString id = now.at(rng.bounded(int(now.size()))).id;
            me->deleteRecord(id);
            deleted.insert(id);
        } else if (op < 80) {
            server.injectStatus(rng.bounded(2) ? "PATCH" : "GET", {}, rng.bounded(2) ? 500 : 502, 1);
        } else if (op < 87) {
            me->lock();
        } else if (op < 92) {
            // The program restarts on this machine.
            me.restart(cfg);
        } else {
            me.sync();
        }
        QTest::qWait(int(rng.bounded(40)));
    }

    // Both sync until the provider agrees with both; injected failures run out.
    for (int round = 0; round < 6; ++round) {
        for (Machine& me : m) {
            if (!me->isUnlocked())
                me.unlock();
            me.sync();
        }
        if (m[0]->syncState() == VaultSession::SyncState::Synced && m[1]->syncState() == VaultSession::SyncState::Synced
            && m[0]->records() == m[1]->records() && !m[0]->hasPending() && !m[1]->hasPending())
            break;
    }
    const QString context = QStringLiteral("seed %1").arg(seed);
    QCOMPARE(m[0]->syncState(), VaultSession::SyncState::Synced);
    QCOMPARE(m[1]->syncState(), VaultSession::SyncState::Synced);
    QSet<QString> ids0, ids1, stored;
    for (const auto& r : m[0]->records())
        ids0.insert(r.id);
    for (const auto& r : m[1]->records())
        ids1.insert(r.id);
    for (const auto& r : remoteRecords(server))
        stored.insert(r.id);
    QVERIFY2(ids0 == ids1, qPrintable(context));
    QVERIFY2(ids0 == stored, qPrintable(context));
    QCOMPARE(titles(m[0]->records()), titles(m[1]->records()));
    for (const QString& id : saved)
        if (!deleted.contains(id))
            QVERIFY2(ids0.contains(id), qPrintable(context + QStringLiteral(": lost ") + id));
    VaultStorage::network()->clearConnectionCache();
    QTest::qWait(50);
}

QTEST_GUILESS_MAIN(TestSessionInterleavings)
#include "test_session_interleavings.moc"
