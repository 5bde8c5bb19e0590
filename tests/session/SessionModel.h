#pragma once

// What the three files of the sync model test share (test_session_model.cpp says what it
// runs and checks): the relay, the model of the acknowledged operations, and a run.

#include "../storage/Await.h"
#include "NginxDav.h"
#include "ViewModelTestKit.h"
#include "VaultSession.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace syncmodel {

using testing::await;

inline const QString kPass = QStringLiteral("correct horse");
inline const QString kVaultPath = QStringLiteral("/vault/default.json");
constexpr int kFlushMs = 30000;

// A TCP relay in front of the provider for one machine: offline, its connections are cut
// and new ones refused; it can also cut the next connections or the open ones.
class Relay : public QObject {
public:
    explicit Relay(quint16 upstream);
    bool start();
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    bool online() const { return m_online; }
    bool setOnline(bool on);
    void refuseNext(int n) { m_refuse += n; }
    void dropAll();

private:
    void accept();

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

    int add(Op op);
    bool ancestorOrSelf(int a, int b) const;
    bool superseded(int i) const;
    bool concurrentPuts(const QString& id) const;
    int opOf(const VaultRecord& r, int step, const QString& where);
    QString describe(int i) const;
};

// What one viewer last showed of each record.
struct Seen {
    int op = -1;
    bool gone = false;
};

enum class Mode { History, Seconds, Nginx, Faults };

QString modeName(Mode m);

class Run {
public:
    Run(Mode mode, quint32 seed, int steps) : m_mode(mode), m_seed(seed), m_steps(steps), m_rng(seed) {}

    QString go();

    ~Run();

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

    void trace(const QString& line);
    QString failure(const QString& what) const;
    int pick(int n) { return int(m_rng.bounded(n)); }
    bool chance(int percent) { return pick(100) < percent; }
    static QString machineName(int m) { return QString(QChar(u'A' + m)); }

    StorageConfig config(int m) const;
    bool setUp();

    // ---- the machines ----

    void startPanelA();
    bool unlockPanelA();
    void startPanelB();
    bool unlockPanelB();
    VaultSession* panel(int m) const;
    bool panelOpen(int m) const;
    bool ensurePanelOpen(int m);

    // ---- values ----

    QString nextValue() { return QStringLiteral("v%1").arg(++m_values, 5, 10, QLatin1Char('0')); }
    QString nextStamp() const;
    VaultRecord newRecord();
    VaultRecord edited(VaultRecord r);

    // ---- the model ----

    int acknowledgePut(const VaultRecord& r, int parent, const QString& actor);
    void acknowledgeDelete(const VaultRecord& r, int parent, const QString& actor);
    QString show(const VaultRecord& r) const { return r.title + u'=' + r.secret; }
    bool deletionSaw(const QString& id, int op) const;
    bool deletionOf(const QString& id) const;
    void observe(const QString& viewer, const QList<VaultRecord>& records);
    std::optional<QString> remoteText() const;
    std::optional<QList<VaultRecord>> remoteRecords();

    // ---- a terminal command ----

    enum class Command { Add, Edit, Remove, Sync, List };
    static QString commandName(Command c);
    std::optional<QList<VaultRecord>> terminal(int m, Command c, bool kill = false);
    static QString stateName(VaultSession::SyncState s);

    // ---- a panel's change ----

    bool panelChange(int m, Command c);
    void killPanel(int m);

    // ---- one step ----

    void step();
    void injectFault();
    void afterStep();
    void check();
    void settle();
};

} // namespace syncmodel
