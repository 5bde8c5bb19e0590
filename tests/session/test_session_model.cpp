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
//
// The machines are in test_session_model_machines.cpp, the model and the checks in
// test_session_model_checks.cpp; SessionModel.h holds what the three files share.
#include "SessionModel.h"

#include "HttpClient.h"

#include <QGuiApplication>

namespace syncmodel {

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

// Empty when every check held; otherwise the failure with its trace.
QString Run::go()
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

Run::~Run()
{
    m_vm.reset();
    m_b.reset();
    VaultStorage::network()->clearConnectionCache();
    QTest::qWait(50);
}

void Run::trace(const QString& line)
{
    m_trace << QStringLiteral("  %1 %2").arg(m_step, 3).arg(line);
    if (qEnvironmentVariableIsSet("KR_MODEL_TRACE"))
        qInfo().noquote() << m_clock.elapsed() << m_trace.constLast();
}

QString Run::failure(const QString& what) const
{
    return QStringLiteral("mode %1, seed %2, step %3 of %4:\n%5\nreplay: KR_MODEL_MODES=%1 KR_MODEL_SEED=%2 "
                          "KR_MODEL_STEPS=%4 build/tests/session/test_session_model\ntrace:\n%6")
        .arg(modeName(m_mode))
        .arg(m_seed)
        .arg(qMin(m_step, m_steps))
        .arg(m_steps)
        .arg(what, m_trace.join(u'\n'));
}

void Run::step()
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

void Run::injectFault()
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
void Run::afterStep()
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

} // namespace syncmodel

using namespace syncmodel;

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
