// Seeded random runs of three machines on one vault, checked after every step against a
// model of the operations that were acknowledged.
//
// Machine A: a panel (a view model over a long-lived session) and terminal commands on the
// same data folder. Machine B: a panel (a long-lived session). Machine C: terminal commands
// only. A terminal command is what `kestrune` does: a fresh session, unlock, one command,
// flush, gone. Each machine reaches the provider through a relay of its own, so one machine
// can be offline (connections refused) while the others go on.
//
// Steps: add, edit, remove, sync, lock, kill (a session destroyed before its write ends, its
// connections cut), offline. Writes of different machines do not overlap: before a step every
// panel's write has ended, and retries are run at once instead of by their timers.
//
// Modes: a gist service with history; one with `updated_at` only and a clock that stands
// still, so that writes share a second; real nginx WebDAV (an ETag of mtime and size, no
// precondition enforced); a gist service whose requests fail at random.
//
// The model: every put carries a secret of its own, so the value a machine holds names the
// operation that made it, and the value an actor saw before changing a record names the
// operation it built on. Checked after every step:
//  - the panel's list equals its session's records;
//  - per viewer (each panel, each machine's terminal, the remote): a record never goes back
//    to a value a later acknowledged change built on, a deleted record never comes back with
//    a value its deletion saw, and a record never disappears unless a deletion saw its value;
//  - a conflict copy only of a record changed concurrently.
// Every few steps and at the end all machines sync, and then all hold the same records as
// the remote, and those are what the acknowledged operations leave: the newest of
// concurrent changes in place, the others as copies, a deletion only against what it saw.
//
// KR_MODEL_SEED=<seed>[,<seed>...], KR_MODEL_STEPS=<n>, KR_MODEL_MODES=<mode>[,...] run other
// runs (scripts/sync-model.sh runs fresh seeds); a failure prints its seed and step trace.
// KR_MODEL_TRACE prints the trace as it goes; KR_MODEL_KEEP_GOING notes every violation
// and runs on to the end.
#include "../storage/Await.h"
#include "HttpClient.h"
#include "NginxDav.h"
#include "ViewModelTestKit.h"
#include "VaultCrypto.h"
#include "VaultMerge.h"
#include "VaultSession.h"

#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using testing::await;

namespace {

const QString kPass = QStringLiteral("correct horse");
const QString kVaultPath = QStringLiteral("/vault/default.json");
constexpr int kFlushMs = 30000;

// A TCP relay in front of the provider for one machine: offline, its connections are cut
// and new ones refused; it can also cut the next connections or the open ones.
class Relay : public QObject {
public:
    explicit Relay(quint16 upstream) : m_upstream(upstream)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &Relay::accept);
    }
    bool start()
    {
        if (!m_server.listen(QHostAddress::LocalHost, m_port))
            return false;
        m_port = m_server.serverPort();
        return true;
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    bool online() const { return m_online; }
    bool setOnline(bool on)
    {
        if (on == m_online)
            return true;
        m_online = on;
        if (!on) {
            m_server.close(); // connections refused
            dropAll();
            return true;
        }
        return start();
    }
    void refuseNext(int n) { m_refuse += n; }
    void dropAll()
    {
        for (const auto& [in, out] : std::as_const(m_pairs)) {
            if (in)
                in->abort();
            if (out)
                out->abort();
        }
        m_pairs.clear();
    }

private:
    void accept()
    {
        while (QTcpSocket* in = m_server.nextPendingConnection()) {
            in->setParent(this);
            if (m_refuse > 0) {
                --m_refuse;
                in->abort();
                in->deleteLater();
                continue;
            }
            auto* out = new QTcpSocket(this);
            m_pairs.append(std::make_pair(QPointer<QTcpSocket>(in), QPointer<QTcpSocket>(out)));
            auto early = std::make_shared<QByteArray>();
            QPointer<QTcpSocket> pin(in), pout(out);
            connect(in, &QTcpSocket::readyRead, this, [pin, pout, early] {
                if (!pin || !pout)
                    return;
                if (pout->state() == QAbstractSocket::ConnectedState && pout->isOpen())
                    pout->write(pin->readAll());
                else
                    *early += pin->readAll();
            });
            connect(out, &QTcpSocket::connected, this, [pout, early] {
                if (pout && !early->isEmpty())
                    pout->write(*early);
                early->clear();
            });
            connect(out, &QTcpSocket::readyRead, this, [pin, pout] {
                if (pin && pout && pin->isOpen())
                    pin->write(pout->readAll());
            });
            // The provider closed: what it sent goes on, then the client's side closes.
            connect(out, &QTcpSocket::disconnected, this, [pin, pout] {
                if (pin && pin->isOpen()) {
                    if (pout)
                        pin->write(pout->readAll());
                    pin->disconnectFromHost();
                }
            });
            connect(out, &QTcpSocket::errorOccurred, this, [pin, pout](QAbstractSocket::SocketError e) {
                if (e == QAbstractSocket::RemoteHostClosedError)
                    return;
                if (pin)
                    pin->abort(); // a reset reaches the client as a reset
            });
            connect(in, &QTcpSocket::disconnected, this, [pin, pout] {
                if (pout)
                    pout->disconnectFromHost();
                if (pin)
                    pin->deleteLater();
            });
            connect(out, &QTcpSocket::disconnected, out, &QObject::deleteLater);
            out->connectToHost(QHostAddress::LocalHost, m_upstream);
        }
        m_pairs.removeIf([](const auto& p) { return !p.first && !p.second; });
    }

    QTcpServer m_server;
    quint16 m_upstream;
    quint16 m_port = 0;
    bool m_online = true;
    int m_refuse = 0;
    QList<std::pair<QPointer<QTcpSocket>, QPointer<QTcpSocket>>> m_pairs;
};

// One acknowledged operation on one record, or a conflict copy as first seen.
struct Op {
    bool del = false;
    QString id, title;
    QString value;   // the secret a put stored: unique per put
    int parent = -1; // the operation whose value the actor saw; -1: a new record
    bool copy = false;
    int source = -1; // a copy: the change whose value it keeps
    int step = 0;
    QString actor;
};

class Model {
public:
    QList<Op> ops;
    QHash<QString, QList<int>> byId;
    QHash<QString, int> byValue;
    QSet<int> copies; // changes a conflict copy keeps
    QStringList violations;

    int add(Op op)
    {
        ops.append(std::move(op));
        const int i = int(ops.size()) - 1;
        byId[ops[i].id].append(i);
        if (!ops[i].del && !byValue.contains(ops[i].value))
            byValue.insert(ops[i].value, i);
        return i;
    }
    bool ancestorOrSelf(int a, int b) const
    {
        for (int x = b; x >= 0; x = ops[x].parent)
            if (x == a)
                return true;
        return false;
    }
    // Another change built on `i`, or a conflict copy keeps its value: the record's own
    // state no longer rests on it.
    bool superseded(int i) const
    {
        for (int j : byId.value(ops[i].id))
            if (ops[j].parent == i)
                return true;
        return copies.contains(i);
    }
    // Two changes of `id` of which neither saw the other.
    bool concurrentPuts(const QString& id) const
    {
        const QList<int> list = byId.value(id);
        for (int a : list)
            for (int b : list)
                if (a < b && !ops[a].del && !ops[b].del && !ancestorOrSelf(a, b) && !ancestorOrSelf(b, a))
                    return true;
        return false;
    }
    // The put whose value `r` holds; a conflict copy seen for the first time is taken in.
    // -1 (and a violation) for a value no operation made.
    int opOf(const VaultRecord& r, int step, const QString& where)
    {
        for (int i : byId.value(r.id))
            if (!ops[i].del && ops[i].value == r.secret)
                return i;
        if (byId.contains(r.id)) {
            violations << QStringLiteral("%1: %2 (%3) holds the value %4 that no acknowledged change gave it")
                              .arg(where, r.title, r.id.left(8), r.secret);
            return -1;
        }
        if (!r.title.endsWith(kConflictCopySuffix) || !byValue.contains(r.secret)) {
            violations << QStringLiteral("%1: %2 (%3, %4) was never added").arg(where, r.title, r.id.left(8), r.secret);
            return -1;
        }
        const Op& source = ops[byValue.value(r.secret)];
        if (!concurrentPuts(source.id))
            violations << QStringLiteral("%1: conflict copy %2 (%3) of %4 without concurrent changes of it")
                              .arg(where, r.title, r.secret, source.title);
        Op c;
        c.id = r.id;
        c.title = r.title;
        c.value = r.secret;
        c.copy = true;
        c.source = byValue.value(r.secret);
        copies.insert(c.source);
        c.step = step;
        c.actor = where;
        return add(c);
    }
    QString describe(int i) const
    {
        if (i < 0)
            return QStringLiteral("?");
        const Op& o = ops[i];
        return o.del ? QStringLiteral("deletion at step %1 by %2").arg(o.step).arg(o.actor)
                     : QStringLiteral("%1 (step %2, %3)").arg(o.value).arg(o.step).arg(o.actor);
    }
};

// What one viewer last showed of each record.
struct Seen {
    int op = -1;
    bool gone = false;
};

enum class Mode { History, Seconds, Nginx, Faults };

QString modeName(Mode m)
{
    switch (m) {
    case Mode::History:
        return QStringLiteral("history");
    case Mode::Seconds:
        return QStringLiteral("seconds");
    case Mode::Nginx:
        return QStringLiteral("nginx");
    case Mode::Faults:
        return QStringLiteral("faults");
    }
    return {};
}

QString recordKey(const VaultRecord& r)
{
    return r.id.left(8) + u'|' + r.title + u'|' + r.secret + u'|' + r.updated;
}

QStringList keys(const QList<VaultRecord>& list)
{
    QStringList out;
    for (const auto& r : list)
        out << recordKey(r);
    out.sort();
    return out;
}

class Run {
public:
    Run(Mode mode, quint32 seed, int steps) : m_mode(mode), m_seed(seed), m_steps(steps), m_rng(seed) {}

    // Empty when every check held; otherwise the failure with its trace.
    QString go()
    {
        m_clock.start();
        if (!setUp())
            return failure(QStringLiteral("set-up failed: ") + m_setupError);
        for (m_step = 1; m_step <= m_steps; ++m_step) {
            step();
            afterStep();
            check();
            if (m_step % kSettleEvery == 0 || m_step == m_steps)
                settle();
            if (!m_model.violations.isEmpty()) {
                if (!m_keepGoing)
                    return failure(m_model.violations.join(u'\n'));
                for (const QString& v : std::as_const(m_model.violations))
                    trace(QStringLiteral("VIOLATION ") + v);
                m_found << m_model.violations;
                m_model.violations.clear();
            }
        }
        return m_found.isEmpty() ? QString() : failure(m_found.join(u'\n'));
    }

    ~Run()
    {
        m_vm.reset();
        m_b.reset();
        VaultStorage::network()->clearConnectionCache();
        QTest::qWait(50);
    }

private:
    static constexpr int kSettleEvery = 8;
    enum Machine { A, B, C };
    static constexpr int kMachines = 3;

    Mode m_mode;
    quint32 m_seed;
    int m_steps;
    QRandomGenerator m_rng;
    int m_step = 0;
    QString m_setupError;
    QStringList m_trace;
    QElapsedTimer m_clock;
    // KR_MODEL_KEEP_GOING: a violation is noted and the run goes on, to see all of them.
    const bool m_keepGoing = qEnvironmentVariableIsSet("KR_MODEL_KEEP_GOING");
    QStringList m_found;

    std::unique_ptr<GistServer> m_gists;
    std::unique_ptr<NginxDav> m_dav;
    std::unique_ptr<Relay> m_relay[kMachines];
    QTemporaryDir m_data[kMachines];
    int m_offlineUntil[kMachines] = {0, 0, 0};

    std::shared_ptr<FakeBiometricState> m_bio = std::make_shared<FakeBiometricState>();
    std::shared_ptr<FakeDialogState> m_dialogs = std::make_shared<FakeDialogState>();
    std::unique_ptr<VaultViewModel> m_vm; // A's panel
    std::unique_ptr<VaultSession> m_b;    // B's panel

    Model m_model;
    QHash<QString, QHash<QString, Seen>> m_seen; // viewer -> id -> what it showed
    QHash<QByteArray, QByteArray> m_keys;        // salt -> key, for reading the remote
    int m_values = 0;
    int m_titles = 0;

    void trace(const QString& line)
    {
        m_trace << QStringLiteral("  %1 %2").arg(m_step, 3).arg(line);
        if (qEnvironmentVariableIsSet("KR_MODEL_TRACE"))
            qInfo().noquote() << m_clock.elapsed() << m_trace.constLast();
    }
    QString failure(const QString& what) const
    {
        return QStringLiteral("mode %1, seed %2, step %3 of %4:\n%5\nreplay: KR_MODEL_MODES=%1 KR_MODEL_SEED=%2 "
                              "KR_MODEL_STEPS=%4 build/tests/session/test_session_model\ntrace:\n%6")
            .arg(modeName(m_mode))
            .arg(m_seed)
            .arg(qMin(m_step, m_steps))
            .arg(m_steps)
            .arg(what, m_trace.join(u'\n'));
    }
    int pick(int n) { return int(m_rng.bounded(n)); }
    bool chance(int percent) { return pick(100) < percent; }
    static QString machineName(int m) { return QString(QChar(u'A' + m)); }

    StorageConfig config(int m) const
    {
        StorageConfig cfg;
        const QString origin = m_relay[m]->origin();
        switch (m_mode) {
        case Mode::History:
        case Mode::Faults:
            cfg.provider = QStringLiteral("github");
            cfg.github.api = origin;
            cfg.github.token = kToken;
            break;
        case Mode::Seconds:
            cfg.provider = QStringLiteral("gitee");
            cfg.gitee.api = origin + QStringLiteral("/api/v5");
            cfg.gitee.token = kToken;
            break;
        case Mode::Nginx:
            cfg.provider = QStringLiteral("http");
            cfg.http.read = cfg.http.write = origin + kVaultPath;
            cfg.http.method = QStringLiteral("PUT");
            break;
        }
        return cfg;
    }

    bool setUp()
    {
        HttpClient::setDeadlineMs(5000);
        quint16 upstream = 0;
        if (m_mode == Mode::Nginx) {
            m_dav = std::make_unique<NginxDav>();
            if (!m_dav->start(&m_setupError))
                return false;
            upstream = m_dav->port();
        } else {
            m_gists = std::make_unique<GistServer>(m_mode == Mode::Seconds ? GistServer::Mode::Gitee
                                                                           : GistServer::Mode::GitHub);
            m_gists->setToken(kToken);
            if (m_mode == Mode::Seconds) {
                m_gists->setSendsHistory(false);
                m_gists->setClockFrozen(true);
            }
            if (!m_gists->start()) {
                m_setupError = QStringLiteral("no gist service");
                return false;
            }
            upstream = m_gists->port();
        }
        for (auto& r : m_relay) {
            r = std::make_unique<Relay>(upstream);
            if (!r->start()) {
                m_setupError = QStringLiteral("no relay");
                return false;
            }
        }
        // B makes the vault.
        m_b = std::make_unique<VaultSession>(config(B), m_data[B].path());
        if (await(m_b->load()) != VaultSession::ReadOutcome::None) {
            m_setupError = QStringLiteral("B's first read: ") + m_b->readError();
            return false;
        }
        await(m_b->create(kPass));
        startPanelA();
        if (!unlockPanelA()) {
            m_setupError = QStringLiteral("A's panel did not unlock: ") + m_vm->errorMessage();
            return false;
        }
        trace(QStringLiteral("B made the vault, A's panel unlocked"));
        return true;
    }

    // ---- the machines ----

    void startPanelA()
    {
        m_vm = startViewModel(m_bio, m_dialogs, 30000, m_data[A].path());
        m_vm->setConfig(config(A));
        await(m_vm->loadEnvelope());
    }
    bool unlockPanelA()
    {
        m_vm->setPassword(kPass);
        await(m_vm->unlockTask());
        return !m_vm->locked();
    }
    void startPanelB()
    {
        m_b = std::make_unique<VaultSession>(config(B), m_data[B].path());
        await(m_b->load());
    }
    bool unlockPanelB()
    {
        try {
            await(m_b->unlock(kPass));
        } catch (const KrError& e) {
            trace(QStringLiteral("B panel: unlock failed: ") + e.description());
        }
        return m_b->isUnlocked();
    }
    VaultSession* panel(int m) const
    {
        if (m == A)
            return m_vm ? m_vm->session() : nullptr;
        if (m == B)
            return m_b.get();
        return nullptr;
    }
    bool panelOpen(int m) const
    {
        VaultSession* s = panel(m);
        return s && s->isUnlocked() && (m != A || !m_vm->locked());
    }
    bool ensurePanelOpen(int m)
    {
        if (panelOpen(m))
            return true;
        const bool open = m == A ? unlockPanelA() : unlockPanelB();
        trace(QStringLiteral("%1 panel: unlock %2").arg(machineName(m), open ? QStringLiteral("ok") : QStringLiteral("failed")));
        if (open)
            observe(QStringLiteral("%1 panel").arg(machineName(m)), panel(m)->records());
        return open;
    }

    // ---- values ----

    QString nextValue() { return QStringLiteral("v%1").arg(++m_values, 5, 10, QLatin1Char('0')); }
    QString nextStamp() const
    {
        const QDateTime t = QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC).addSecs(m_values);
        return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
    }
    VaultRecord newRecord()
    {
        VaultRecord r = VaultRecord::make();
        r.title = QStringLiteral("t%1").arg(++m_titles, 3, 10, QLatin1Char('0'));
        r.secret = nextValue();
        r.updated = nextStamp();
        return r;
    }
    VaultRecord edited(VaultRecord r)
    {
        r.secret = nextValue();
        r.updated = nextStamp();
        return r;
    }

    // ---- the model ----

    int acknowledgePut(const VaultRecord& r, int parent, const QString& actor)
    {
        Op o;
        o.id = r.id;
        o.title = r.title;
        o.value = r.secret;
        o.parent = parent;
        o.step = m_step;
        o.actor = actor;
        return m_model.add(o);
    }
    void acknowledgeDelete(const VaultRecord& r, int parent, const QString& actor)
    {
        Op o;
        o.del = true;
        o.id = r.id;
        o.title = r.title;
        o.parent = parent;
        o.step = m_step;
        o.actor = actor;
        m_model.add(o);
    }
    QString show(const VaultRecord& r) const { return r.title + u'=' + r.secret; }

    // A deletion of the record whose actor saw `op` or a later value.
    bool deletionSaw(const QString& id, int op) const
    {
        for (int d : m_model.byId.value(id))
            if (m_model.ops[d].del && m_model.ops[d].parent >= 0 && m_model.ancestorOrSelf(op, m_model.ops[d].parent))
                return true;
        return false;
    }

    bool deletionOf(const QString& id) const
    {
        for (int d : m_model.byId.value(id))
            if (m_model.ops[d].del)
                return true;
        return false;
    }

    void observe(const QString& viewer, const QList<VaultRecord>& records)
    {
        QHash<QString, Seen>& seen = m_seen[viewer];
        QSet<QString> present;
        for (const VaultRecord& r : records) {
            present.insert(r.id);
            const int o = m_model.opOf(r, m_step, viewer);
            if (o < 0)
                continue;
            Seen& s = seen[r.id];
            if (s.op >= 0 && !s.gone && o != s.op && m_model.ancestorOrSelf(o, s.op))
                m_model.violations << QStringLiteral("%1: %2 went back from %3 to %4")
                                          .arg(viewer, r.title, m_model.describe(s.op), m_model.describe(o));
            if (s.gone && deletionSaw(r.id, o))
                m_model.violations << QStringLiteral("%1: %2 came back as %3 after a deletion that saw that value")
                                          .arg(viewer, r.title, m_model.describe(o));
            s = {o, false};
        }
        for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (it->gone || present.contains(it.key()))
                continue;
            // A value a conflict copy keeps leaves with the record's own line, deleted later.
            const bool kept = m_model.copies.contains(it->op) && deletionOf(it.key());
            if (!deletionSaw(it.key(), it->op) && !kept)
                m_model.violations << QStringLiteral("%1: %2 disappeared; no deletion saw %3")
                                          .arg(viewer, m_model.ops[it->op].title, m_model.describe(it->op));
            it->gone = true;
        }
    }

    std::optional<QString> remoteText() const
    {
        if (m_dav) {
            QFile f(m_dav->rootDir() + kVaultPath);
            if (!f.open(QIODevice::ReadOnly))
                return std::nullopt;
            return QString::fromUtf8(f.readAll());
        }
        return storedEnvelope(*m_gists);
    }
    std::optional<QList<VaultRecord>> remoteRecords()
    {
        const auto text = remoteText();
        if (!text)
            return std::nullopt;
        const VaultEnvelope env = VaultEnvelope::fromJson(text->toUtf8());
        const auto salt = base64DecodeStrict(env.salt);
        if (salt && m_keys.contains(*salt))
            return VaultCrypto::openWithKey(env, m_keys.value(*salt));
        QByteArray key;
        QList<VaultRecord> records = VaultCrypto::openKeepingKey(env, kPass, key);
        if (salt)
            m_keys.insert(*salt, key);
        return records;
    }

    // ---- a terminal command ----

    enum class Command { Add, Edit, Remove, Sync, List };
    static QString commandName(Command c)
    {
        switch (c) {
        case Command::Add:
            return QStringLiteral("add");
        case Command::Edit:
            return QStringLiteral("edit");
        case Command::Remove:
            return QStringLiteral("rm");
        case Command::Sync:
            return QStringLiteral("sync");
        case Command::List:
            return QStringLiteral("list");
        }
        return {};
    }

    // As `kestrune` runs it. `kill`: the process dies right after the change is saved.
    // Returns the records the command ended with (none when it could not open).
    std::optional<QList<VaultRecord>> terminal(int m, Command c, bool kill = false)
    {
        const QString actor = QStringLiteral("%1 term").arg(machineName(m));
        auto s = std::make_unique<VaultSession>(config(m), m_data[m].path());
        s->setSealKeyAhead(false);
        await(s->load());
        if (s->readOutcome() != VaultSession::ReadOutcome::Found && !s->canUnlock()) {
            trace(QStringLiteral("%1 %2: cannot open (%3)").arg(actor, commandName(c), s->readError()));
            return std::nullopt;
        }
        try {
            await(s->unlock(kPass));
        } catch (const KrError& e) {
            trace(QStringLiteral("%1 %2: unlock failed: %3").arg(actor, commandName(c), e.description()));
            return std::nullopt;
        }
        if (s->syncState() == VaultSession::SyncState::Pending)
            await(s->flush(kFlushMs));
        const QList<VaultRecord> view = s->records();
        observe(actor, view);
        QString what = commandName(c);
        if ((c == Command::Edit || c == Command::Remove) && view.isEmpty()) {
            c = Command::Add;
            what = QStringLiteral("add (nothing to change)");
        }
        if (c == Command::Add || c == Command::Edit) {
            const int parentAt = c == Command::Edit ? pick(int(view.size())) : -1;
            const int parent = parentAt >= 0 ? m_model.opOf(view.at(parentAt), m_step, actor) : -1;
            const VaultRecord r = parentAt >= 0 ? edited(view.at(parentAt)) : newRecord();
            s->saveRecord(r); // throws only when the local copy cannot be written: a failure of the run
            acknowledgePut(r, parent, actor);
            what += u' ' + show(r);
        } else if (c == Command::Remove) {
            const VaultRecord r = view.at(pick(int(view.size())));
            const int parent = m_model.opOf(r, m_step, actor);
            if (s->deleteRecord(r.id)) {
                acknowledgeDelete(r, parent, actor);
                what += u' ' + show(r);
            }
        } else if (c == Command::Sync) {
            await(s->sync());
        }
        // The change as the command left it, before its write merges anything in.
        observe(actor, s->records());
        if (kill) {
            trace(QStringLiteral("%1 %2, killed before its flush").arg(actor, what));
            s.reset();
            m_relay[m]->dropAll();
            QTest::qWait(100);
            return view;
        }
        await(s->flush(kFlushMs));
        const QList<VaultRecord> after = s->records();
        trace(QStringLiteral("%1 %2 -> %3: %4").arg(actor, what, stateName(s->syncState()), s->syncMessage()));
        observe(actor, after);
        s->lock();
        s.reset();
        return after;
    }

    static QString stateName(VaultSession::SyncState s)
    {
        switch (s) {
        case VaultSession::SyncState::Synced:
            return QStringLiteral("synced");
        case VaultSession::SyncState::Pending:
            return QStringLiteral("pending");
        case VaultSession::SyncState::Offline:
            return QStringLiteral("offline");
        case VaultSession::SyncState::Failed:
            return QStringLiteral("failed");
        }
        return {};
    }

    // ---- a panel's change ----

    // Saves a change through the panel (the view model for A); false when nothing was done.
    bool panelChange(int m, Command c)
    {
        const QString actor = QStringLiteral("%1 panel").arg(machineName(m));
        VaultSession* s = panel(m);
        // What the user sees: A's list, B's session.
        const QList<VaultRecord> view = m == A ? m_vm->recordList() : s->records();
        if ((c == Command::Edit || c == Command::Remove) && view.isEmpty())
            c = Command::Add;
        if (c == Command::Add || c == Command::Edit) {
            const int parentAt = c == Command::Edit ? pick(int(view.size())) : -1;
            const int parent = parentAt >= 0 ? m_model.opOf(view.at(parentAt), m_step, actor) : -1;
            const VaultRecord r = parentAt >= 0 ? edited(view.at(parentAt)) : newRecord();
            bool saved = true;
            if (m == A) {
                m_vm->saveRecord(r);
                saved = false;
                for (const VaultRecord& x : m_vm->recordList())
                    saved = saved || (x.id == r.id && x.secret == r.secret);
            } else {
                s->saveRecord(r);
            }
            trace(QStringLiteral("%1 %2 %3%4").arg(actor, commandName(c), show(r), saved ? QString() : QStringLiteral(" (not saved)")));
            if (saved)
                acknowledgePut(r, parent, actor);
            return saved;
        }
        const VaultRecord r = view.at(pick(int(view.size())));
        const int parent = m_model.opOf(r, m_step, actor);
        bool removed = false;
        if (m == A) {
            m_vm->deleteRecord(r.id);
            removed = true;
            for (const VaultRecord& x : m_vm->recordList())
                removed = removed && x.id != r.id;
        } else {
            removed = s->deleteRecord(r.id).has_value();
        }
        // The panel ignores a second delete right after one (a click on the row that slid up).
        trace(QStringLiteral("%1 rm %2%3").arg(actor, show(r), removed ? QString() : QStringLiteral(" (ignored)")));
        if (removed)
            acknowledgeDelete(r, parent, actor);
        return removed;
    }

    void killPanel(int m)
    {
        trace(QStringLiteral("%1 panel killed").arg(machineName(m)));
        if (m == A)
            m_vm.reset();
        else
            m_b.reset();
        m_relay[m]->dropAll();
        QTest::qWait(100);
        if (m == A)
            startPanelA();
        else
            startPanelB();
        ensurePanelOpen(m);
    }

    // ---- one step ----

    void step()
    {
        // Machines whose offline spell ended are back, and their panels sync at once.
        for (int m = 0; m < kMachines; ++m) {
            if (!m_relay[m]->online() && m_step >= m_offlineUntil[m]) {
                m_relay[m]->setOnline(true);
                trace(QStringLiteral("%1 online").arg(machineName(m)));
                if (panelOpen(m))
                    await(panel(m)->sync());
            }
        }
        if (m_mode == Mode::Seconds && chance(30))
            m_gists->advanceClock(1);
        if (m_mode == Mode::Faults && chance(40))
            injectFault();

        // Actors: A's panel, A's terminal, B's panel, C's terminal.
        const int actor = pick(4);
        const int machine = actor <= 1 ? A : actor == 2 ? B : C;
        const bool isPanel = actor == 0 || actor == 2;
        const int roll = pick(100);
        Command c = roll < 32 ? Command::Add : roll < 56 ? Command::Edit : roll < 68 ? Command::Remove : Command::Sync;
        if (roll >= 92) {
            // Offline for this step and a few more.
            m_offlineUntil[machine] = m_step + 1 + pick(4);
            m_relay[machine]->setOnline(false);
            trace(QStringLiteral("%1 offline until step %2").arg(machineName(machine)).arg(m_offlineUntil[machine]));
            c = roll % 2 ? Command::Add : Command::Edit;
        }
        const bool kill = roll >= 76 && roll < 84;
        if (kill && c == Command::Sync)
            c = roll % 2 ? Command::Add : Command::Edit;

        if (!isPanel) {
            if (roll >= 84 && roll < 92)
                c = Command::List;
            terminal(machine, c, kill);
            return;
        }
        if (!ensurePanelOpen(machine))
            return;
        if (roll >= 84 && roll < 92) {
            trace(QStringLiteral("%1 panel lock").arg(machineName(machine)));
            if (machine == A)
                m_vm->lock();
            else
                m_b->lock();
            return;
        }
        if (c == Command::Sync) {
            await(panel(machine)->sync());
            trace(QStringLiteral("%1 panel sync -> %2: %3")
                      .arg(machineName(machine), stateName(panel(machine)->syncState()), panel(machine)->syncMessage()));
            return;
        }
        if (panelChange(machine, c))
            observe(QStringLiteral("%1 panel").arg(machineName(machine)), panel(machine)->records());
        if (kill) {
            // Before or during the write the change started.
            QTest::qWait(pick(30));
            killPanel(machine);
        }
    }

    void injectFault()
    {
        const int kind = pick(7);
        const int m = pick(kMachines);
        switch (kind) {
        case 0:
            m_gists->injectStatus("GET", {}, 500, 1);
            trace(QStringLiteral("fault: next read 500"));
            break;
        case 1:
            m_gists->injectStatus("PATCH", {}, 502, 1);
            trace(QStringLiteral("fault: next write 502"));
            break;
        case 2:
            m_gists->injectFault("PATCH", {}, HttpReply::Fault::Reset, 1);
            trace(QStringLiteral("fault: next write lands, its answer cut"));
            break;
        case 3:
            m_gists->injectFault("GET", {}, HttpReply::Fault::Reset, 1);
            trace(QStringLiteral("fault: next read cut"));
            break;
        case 4:
            m_relay[m]->refuseNext(1);
            trace(QStringLiteral("fault: %1's next connection refused").arg(machineName(m)));
            break;
        case 5:
            m_relay[m]->dropAll();
            trace(QStringLiteral("fault: %1's connections cut").arg(machineName(m)));
            break;
        default:
            m_gists->injectStatus({}, {}, 503, 1);
            trace(QStringLiteral("fault: next request 503"));
            break;
        }
    }

    // Every panel's write ends; a failed one is retried now rather than by its timer, so
    // that no write of one machine overlaps another machine's step.
    void afterStep()
    {
        for (int round = 0; round < 4; ++round) {
            bool again = false;
            for (int m : {A, B}) {
                if (!panelOpen(m))
                    continue;
                VaultSession* s = panel(m);
                if (!await(s->flush(kFlushMs)))
                    m_model.violations << QStringLiteral("%1 panel: its write did not end").arg(machineName(m));
                if (m_relay[m]->online() && (s->syncState() != VaultSession::SyncState::Synced || s->hasPending())) {
                    await(s->sync());
                    again = again || s->syncState() != VaultSession::SyncState::Synced;
                }
            }
            if (!again)
                break;
        }
        if (m_gists)
            m_gists->clearInjections();
    }

    void check()
    {
        if (m_vm && !m_vm->locked() && m_vm->session() && m_vm->session()->isUnlocked()) {
            const QStringList list = keys(m_vm->recordList());
            const QStringList held = keys(m_vm->session()->records());
            if (list != held) {
                QStringList onlyList, onlySession;
                for (const QString& k : list)
                    if (!held.contains(k))
                        onlyList << k;
                for (const QString& k : held)
                    if (!list.contains(k))
                        onlySession << k;
                m_model.violations << QStringLiteral("A panel: the list differs from its session's records; only in "
                                                     "the list: %1; only in the session: %2")
                                          .arg(onlyList.join(QStringLiteral(", ")), onlySession.join(QStringLiteral(", ")));
            }
        }
        for (int m : {A, B})
            if (panelOpen(m))
                observe(QStringLiteral("%1 panel").arg(machineName(m)), panel(m)->records());
        if (const auto remote = remoteRecords())
            observe(QStringLiteral("remote"), *remote);
    }

    // All machines online, synced until they agree; then the records are what the model says.
    void settle()
    {
        trace(QStringLiteral("settle"));
        for (int m = 0; m < kMachines; ++m) {
            m_relay[m]->setOnline(true);
            m_offlineUntil[m] = 0;
        }
        if (m_gists)
            m_gists->clearInjections();
        for (int m : {A, B})
            if (!ensurePanelOpen(m))
                m_model.violations << QStringLiteral("%1 panel: does not unlock while online").arg(machineName(m));
        if (!m_model.violations.isEmpty())
            return;
        std::optional<QList<VaultRecord>> remote;
        QList<VaultRecord> c, a;
        for (int round = 0; round < 3; ++round) {
            await(panel(A)->sync());
            await(panel(B)->sync());
            c = terminal(C, Command::Sync).value_or(QList<VaultRecord>());
            a = terminal(A, Command::List).value_or(QList<VaultRecord>());
            await(panel(A)->sync());
            await(panel(B)->sync());
            remote = remoteRecords();
            const bool agree = remote && keys(panel(A)->records()) == keys(*remote)
                && keys(panel(B)->records()) == keys(*remote) && keys(c) == keys(*remote) && keys(a) == keys(*remote)
                && !panel(A)->hasPending() && !panel(B)->hasPending();
            if (agree)
                break;
        }
        check();
        if (!m_model.violations.isEmpty())
            return;
        if (!remote) {
            m_model.violations << QStringLiteral("settled: the remote holds no envelope");
            return;
        }
        const QStringList want = keys(*remote);
        const QList<std::pair<QString, QList<VaultRecord>>> holders {
            {QStringLiteral("A panel"), panel(A)->records()},
            {QStringLiteral("B panel"), panel(B)->records()},
            {QStringLiteral("C terminal"), c},
            {QStringLiteral("A terminal"), a}};
        for (const auto& [who, records] : holders)
            if (keys(records) != want)
                m_model.violations << QStringLiteral("settled: %1 holds %2, the remote %3")
                                          .arg(who, keys(records).join(QStringLiteral(", ")), want.join(QStringLiteral(", ")));
        if (panel(A)->hasPending() || panel(B)->hasPending())
            m_model.violations << QStringLiteral("settled: a panel still has pending changes");

        // What the acknowledged operations leave, record by record.
        QHash<QString, VaultRecord> byId;
        QSet<QString> values;
        for (const VaultRecord& r : *remote) {
            if (byId.contains(r.id))
                m_model.violations << QStringLiteral("settled: %1 twice at the remote").arg(r.title);
            byId.insert(r.id, r);
            values.insert(r.secret);
        }
        for (auto it = m_model.byId.constBegin(); it != m_model.byId.constEnd(); ++it) {
            QList<int> putLeaves;
            bool leaf = false;
            for (int i : it.value()) {
                if (m_model.superseded(i))
                    continue;
                leaf = true;
                if (!m_model.ops[i].del)
                    putLeaves << i;
            }
            if (!leaf)
                continue;
            const QString title = m_model.ops[it.value().first()].title;
            if (putLeaves.isEmpty()) {
                if (byId.contains(it.key()))
                    m_model.violations << QStringLiteral("settled: %1 is there as %2; it was deleted")
                                              .arg(title, byId.value(it.key()).secret);
                continue;
            }
            const int newest = *std::max_element(putLeaves.begin(), putLeaves.end());
            if (!byId.contains(it.key())) {
                m_model.violations << QStringLiteral("settled: %1 is missing; it should hold %2")
                                          .arg(title, m_model.describe(newest));
                continue;
            }
            if (byId.value(it.key()).secret != m_model.ops[newest].value)
                m_model.violations << QStringLiteral("settled: %1 holds %2; it should hold %3")
                                          .arg(title, byId.value(it.key()).secret, m_model.describe(newest));
            for (int i : std::as_const(putLeaves))
                if (i != newest && !values.contains(m_model.ops[i].value))
                    m_model.violations << QStringLiteral("settled: the concurrent change %1 of %2 is nowhere")
                                              .arg(m_model.describe(i), title);
        }
        trace(QStringLiteral("settled: %1 records").arg(remote->size()));
    }
};

} // namespace

class TestSessionModel : public QObject {
    Q_OBJECT
private slots:
    void runs_data();
    void runs();
};

void TestSessionModel::runs_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("steps");
    const QList<Mode> all {Mode::History, Mode::Seconds, Mode::Nginx, Mode::Faults};
    QList<Mode> modes;
    const QString named = qEnvironmentVariable("KR_MODEL_MODES");
    for (const QString& name : named.split(u',', Qt::SkipEmptyParts))
        for (Mode m : all)
            if (modeName(m) == name.trimmed())
                modes << m;
    if (modes.isEmpty())
        modes = all;
    QList<quint32> seeds;
    for (const QString& s : qEnvironmentVariable("KR_MODEL_SEED").split(u',', Qt::SkipEmptyParts))
        seeds << s.trimmed().toUInt();
    const bool given = !seeds.isEmpty();
    const int steps = qEnvironmentVariableIsSet("KR_MODEL_STEPS") ? qEnvironmentVariableIntValue("KR_MODEL_STEPS") : 16;
    for (Mode m : std::as_const(modes)) {
        // The fixed seeds of the suite, two per mode.
        const QList<quint32> fixed = given ? seeds : QList<quint32> {7u + quint32(m) * 100, 31u + quint32(m) * 100};
        for (quint32 seed : fixed)
            QTest::newRow(qPrintable(QStringLiteral("%1 seed %2").arg(modeName(m)).arg(seed))) << int(m) << seed << steps;
    }
}

void TestSessionModel::runs()
{
    QFETCH(int, mode);
    QFETCH(quint32, seed);
    QFETCH(int, steps);
    QString failure;
    {
        Run run(Mode(mode), seed, steps);
        failure = run.go();
    }
    HttpClient::setDeadlineMs(HttpClient::kDeadlineMs);
    if (!failure.isEmpty())
        QFAIL(qPrintable(failure));
}

// The view model reads its settings once per process: a private config folder first.
int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    QGuiApplication app(argc, argv);
    TestSessionModel tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_session_model.moc"
