// Random interleavings of edits on two machines sharing one loopback provider, the first
// running two programs on one data folder, with random failed requests, locks and restarts
// (one program's write in flight at a time). After all sync, all hold the same records and
// every record ever saved is there unless some program deleted it.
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

    constexpr int kPrograms = 3;
    Machine m[kPrograms];
    m[2].sharedFolder = m[0].data.path();
    m[0].start(cfg);
    await(m[0]->create(kPass));
    for (int i = 1; i < kPrograms; ++i) {
        m[i].start(cfg);
        m[i].unlock();
    }

    QSet<QString> saved, deleted;
    int clock = 0;
    auto stamp = [&] {
        const int t = clock++;
        return QStringLiteral("2030-01-01T00:%1:%2Z").arg(t / 60, 2, 10, QChar('0')).arg(t % 60, 2, 10, QChar('0'));
    };

    const bool trace = qEnvironmentVariableIsSet("KR_INTERLEAVING_TRACE");
    for (int step = 0; step < 60; ++step) {
        const int which = int(rng.bounded(kPrograms));
        Machine& me = m[which];
        // The others' writes land before this one acts: the content-hash
        // conditional write checks and writes in two requests, and two writers inside
        // that window replace each other at the provider. This program's own writes still
        // overlap its later edits, locks and restarts.
        for (int i = 0; i < kPrograms; ++i)
            if (i != which)
                QVERIFY(await(m[i]->flush(30000)));
        if (trace)
            qInfo("step %d machine %d state %d records %d", step, which, int(me->syncState()),
                  int(me->records().size()));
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
            if (trace)
                qInfo("  add %s", qPrintable(r.id.left(8)));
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
            if (trace)
                qInfo("  delete %s", qPrintable(id.left(8)));
        } else if (op < 80) {
            server.injectStatus(rng.bounded(2) ? "PATCH" : "GET", {}, rng.bounded(2) ? 500 : 502, 1);
            if (trace)
                qInfo("  inject");
        } else if (op < 87) {
            me->lock();
            if (trace)
                qInfo("  lock");
        } else if (op < 92) {
            if (trace)
                qInfo("  restart");
            // The program restarts on this machine.
            me.restart(cfg);
        } else {
            me.sync();
        }
        QTest::qWait(int(rng.bounded(40)));
    }

    // All sync until the provider agrees with all; injected failures run out.
    auto settled = [&] {
        for (Machine& me : m)
            if (me->syncState() != VaultSession::SyncState::Synced || me->records() != m[0]->records() || me->hasPending())
                return false;
        return true;
    };
    for (int round = 0; round < 6 && !settled(); ++round) {
        for (Machine& me : m) {
            if (!me->isUnlocked())
                me.unlock();
            me.sync();
        }
    }
    const QString context = QStringLiteral("seed %1").arg(seed);
    auto idsOf = [](const QList<VaultRecord>& list) {
        QSet<QString> ids;
        for (const auto& r : list)
            ids.insert(r.id);
        return ids;
    };
    const QSet<QString> ids0 = idsOf(m[0]->records());
    for (Machine& me : m) {
        QCOMPARE(me->syncState(), VaultSession::SyncState::Synced);
        QVERIFY2(idsOf(me->records()) == ids0, qPrintable(context));
        QCOMPARE(titles(me->records()), titles(m[0]->records()));
    }
    QVERIFY2(idsOf(remoteRecords(server)) == ids0, qPrintable(context));
    for (const QString& id : saved)
        if (!deleted.contains(id))
            QVERIFY2(ids0.contains(id), qPrintable(context + QStringLiteral(": lost ") + id));
    VaultStorage::network()->clearConnectionCache();
    QTest::qWait(50);
}

QTEST_GUILESS_MAIN(TestSessionInterleavings)
#include "test_session_interleavings.moc"
