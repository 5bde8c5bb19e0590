// The sync model test's machines: the relay in front of the provider, the provider each
// mode runs, the panels, and what a panel and a terminal command do on each step.
#include "SessionModel.h"

#include "HttpClient.h"

#include <QDateTime>

namespace syncmodel {

Relay::Relay(quint16 upstream) : m_upstream(upstream)
{
    connect(&m_server, &QTcpServer::newConnection, this, &Relay::accept);
}

bool Relay::start()
{
    // The port from the first successful listen is kept and used again, so a machine configured
    // with this relay reaches it at the same port after an offline spell.
    if (!m_server.listen(QHostAddress::LocalHost, m_port))
        return false;
    m_port = m_server.serverPort();
    return true;
}

bool Relay::setOnline(bool on)
{
    if (on == m_online)
        return true;
    m_online = on;
    if (!on) {
        // The listener closes first, so no new connection comes in while the existing ones are
        // cut. Closing it does not end connections already accepted; dropAll() does that.
        m_server.close(); // connections refused
        dropAll();
        return true;
    }
    return start();
}

void Relay::dropAll()
{
    // Either side may already be deleted, which leaves its guarded pointer null. The handlers that
    // abort() triggers only schedule deletions, so the list does not change under the loop.
    for (const auto& [in, out] : std::as_const(m_pairs)) {
        if (in)
            in->abort();
        if (out)
            out->abort();
    }
    m_pairs.clear();
}

void Relay::accept()
{
    // One signal can stand for several waiting connections, hence the loop.
    while (QTcpSocket* in = m_server.nextPendingConnection()) {
        // The server owns the sockets it hands out; taking over the parent ties their lifetime to
        // the relay instead.
        in->setParent(this);
        // Each refusal uses up one count. The client does get a connection and then loses it,
        // unlike offline, where connecting itself fails.
        if (m_refuse > 0) {
            --m_refuse;
            in->abort();
            in->deleteLater();
            continue;
        }
        auto* out = new QTcpSocket(this);
        m_pairs.append(std::make_pair(QPointer<QTcpSocket>(in), QPointer<QTcpSocket>(out)));
        // Holds what the client sends before the upstream connection is up. Both handlers below
        // share it, so it lives as long as either of them.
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
        // The held bytes go out before any later readyRead forwards new ones, so the request
        // reaches the provider in order.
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
                // The rest of the answer is written before disconnectFromHost(), which sends
                // pending data before it closes. Without this the client could lose the tail of a
                // response.
                if (pout)
                    pin->write(pout->readAll());
                pin->disconnectFromHost();
            }
        });
        connect(out, &QTcpSocket::errorOccurred, this, [pin, pout](QAbstractSocket::SocketError e) {
            // An orderly close by the provider is reported as an error too. Aborting here would
            // turn it into a reset and drop data the disconnected handler still has to pass on.
            if (e == QAbstractSocket::RemoteHostClosedError)
                return;
            if (pin)
                pin->abort(); // a reset reaches the client as a reset
        });
        // When the client goes, the upstream side is closed in turn, after its pending bytes are
        // sent.
        connect(in, &QTcpSocket::disconnected, this, [pin, pout] {
            if (pout)
                pout->disconnectFromHost();
            if (pin)
                pin->deleteLater();
        });
        // Connected after the handler that reads the remaining bytes from this socket, and
        // deferred, so that handler still finds it alive.
        connect(out, &QTcpSocket::disconnected, out, &QObject::deleteLater);
        out->connectToHost(QHostAddress::LocalHost, m_upstream);
    }
    // A pair leaves the list once both sockets are deleted. This happens only on a new connection,
    // so finished pairs may stay listed until then.
    m_pairs.removeIf([](const auto& p) { return !p.first && !p.second; });
}

StorageConfig Run::config(int m) const
{
    StorageConfig cfg;
    // Each machine reaches the provider through its own relay, so taking one relay offline cuts
    // off that machine alone.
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

// The order matters: the provider has to run before the relays can be given its port, the relays
// before any session gets a configuration, and B has to create the vault before A can unlock it.
// On failure m_setupError says which stage stopped.
bool Run::setUp()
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
    // The provider must start out empty: any outcome but None, a vault already there included,
    // ends the setup.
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

// Also used after a kill. It opens the same data directory, so what the earlier panel saved
// locally is there again. The configuration has to be set before the envelope is loaded.
void Run::startPanelA()
{
    m_vm = startViewModel(m_bio, m_dialogs, 30000, m_data[A].path());
    m_vm->setConfig(config(A));
    await(m_vm->loadEnvelope());
}

bool Run::unlockPanelA()
{
    m_vm->setPassword(kPass);
    await(m_vm->unlockTask());
    return !m_vm->locked();
}

// B's panel is a bare session without a view model, so both ways of driving a session are covered.
void Run::startPanelB()
{
    m_b = std::make_unique<VaultSession>(config(B), m_data[B].path());
    await(m_b->load());
}

bool Run::unlockPanelB()
{
    try {
        await(m_b->unlock(kPass));
    } catch (const KrError& e) {
        trace(QStringLiteral("B panel: unlock failed: ") + e.description());
    }
    return m_b->isUnlocked();
}

// C has no panel and gives null, as A does while its view model does not exist.
VaultSession* Run::panel(int m) const
{
    if (m == A)
        return m_vm ? m_vm->session() : nullptr;
    if (m == B)
        return m_b.get();
    return nullptr;
}

bool Run::panelOpen(int m) const
{
    VaultSession* s = panel(m);
    // For A both the session and the view model must be unlocked. The view model can be read
    // without a null check, because for A a non-null session implies it exists.
    return s && s->isUnlocked() && (m != A || !m_vm->locked());
}

bool Run::ensurePanelOpen(int m)
{
    if (panelOpen(m))
        return true;
    const bool open = m == A ? unlockPanelA() : unlockPanelB();
    trace(QStringLiteral("%1 panel: unlock %2").arg(machineName(m), open ? QStringLiteral("ok") : QStringLiteral("failed")));
    // Observed right on opening, so what the panel shows now is compared with what it showed
    // before it was locked or killed.
    if (open)
        observe(QStringLiteral("%1 panel").arg(machineName(m)), panel(m)->records());
    return open;
}

QString Run::nextStamp() const
{
    // The stamps follow m_values and not the real clock, so a run gives the same ones each time: a
    // count of 65 gives 2030-01-01T00:01:05Z.
    const QDateTime t = QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC).addSecs(m_values);
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

VaultRecord Run::newRecord()
{
    VaultRecord r = VaultRecord::make();
    // Counts up first and pads to three digits: with m_titles at 7 the title is t008.
    r.title = QStringLiteral("t%1").arg(++m_titles, 3, 10, QLatin1Char('0'));
    r.secret = nextValue();
    r.updated = nextStamp();
    return r;
}

// Works on its own copy and keeps the id and title, so the model files the change under the same
// record. The caller's view keeps the old value.
VaultRecord Run::edited(VaultRecord r)
{
    r.secret = nextValue();
    r.updated = nextStamp();
    return r;
}

QString Run::commandName(Command c)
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
std::optional<QList<VaultRecord>> Run::terminal(int m, Command c, bool kill)
{
    const QString actor = QStringLiteral("%1 term").arg(machineName(m));
    // A new session on the same data directory as the machine's panel, which may be open at the
    // same time, as with a separate process.
    auto s = std::make_unique<VaultSession>(config(m), m_data[m].path());
    s->setSealKeyAhead(false);
    await(s->load());
    // Without a vault from the provider the command can still go on if the session can unlock
    // otherwise; only when neither holds does it give up.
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
    // A change left over from an earlier command is flushed first, so the view below already
    // includes the outcome.
    if (s->syncState() == VaultSession::SyncState::Pending)
        await(s->flush(kFlushMs));
    const QList<VaultRecord> view = s->records();
    observe(actor, view);
    QString what = commandName(c);
    // Changing c itself sends the code below down the add path, so pick() is not called on an
    // empty list.
    if ((c == Command::Edit || c == Command::Remove) && view.isEmpty()) {
        c = Command::Add;
        what = QStringLiteral("add (nothing to change)");
    }
    if (c == Command::Add || c == Command::Edit) {
        const int parentAt = c == Command::Edit ? pick(int(view.size())) : -1;
        // The parent comes from the view the command read, not from the newest operation in the
        // model. That is how two machines editing from the same state become concurrent.
        const int parent = parentAt >= 0 ? m_model.opOf(view.at(parentAt), m_step, actor) : -1;
        const VaultRecord r = parentAt >= 0 ? edited(view.at(parentAt)) : newRecord();
        s->saveRecord(r); // throws only when the local copy cannot be written: a failure of the run
        acknowledgePut(r, parent, actor);
        what += u' ' + show(r);
    } else if (c == Command::Remove) {
        const VaultRecord r = view.at(pick(int(view.size())));
        const int parent = m_model.opOf(r, m_step, actor);
        // A deletion the session did not carry out is not acknowledged; otherwise the model would
        // expect the record to be gone.
        if (s->deleteRecord(r.id)) {
            acknowledgeDelete(r, parent, actor);
            what += u' ' + show(r);
        }
    } else if (c == Command::Sync) {
        await(s->sync());
    }
    // The change as the command left it, before its write merges anything in.
    observe(actor, s->records());
    // The change is already acknowledged, so it has to survive in the local data although the
    // session ends without flush or lock. The result is the view from before the change.
    if (kill) {
        trace(QStringLiteral("%1 %2, killed before its flush").arg(actor, what));
        s.reset();
        m_relay[m]->dropAll();
        QTest::qWait(100);
        return view;
    }
    await(s->flush(kFlushMs));
    // Taken after the flush, which may have merged in other machines' changes, and before the
    // session is destroyed. Observing it again checks that the merge lost nothing.
    const QList<VaultRecord> after = s->records();
    trace(QStringLiteral("%1 %2 -> %3: %4").arg(actor, what, stateName(s->syncState()), s->syncMessage()));
    observe(actor, after);
    s->lock();
    s.reset();
    return after;
}

QString Run::stateName(VaultSession::SyncState s)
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

// Saves a change through the panel (the view model for A); false when nothing was done.
bool Run::panelChange(int m, Command c)
{
    const QString actor = QStringLiteral("%1 panel").arg(machineName(m));
    VaultSession* s = panel(m);
    // What the user sees: A's list, B's session.
    const QList<VaultRecord> view = m == A ? m_vm->recordList() : s->records();
    // Only Add, Edit and Remove belong here: whatever is not an add or an edit is handled as a
    // removal further down.
    if ((c == Command::Edit || c == Command::Remove) && view.isEmpty())
        c = Command::Add;
    if (c == Command::Add || c == Command::Edit) {
        const int parentAt = c == Command::Edit ? pick(int(view.size())) : -1;
        const int parent = parentAt >= 0 ? m_model.opOf(view.at(parentAt), m_step, actor) : -1;
        const VaultRecord r = parentAt >= 0 ? edited(view.at(parentAt)) : newRecord();
        bool saved = true;
        if (m == A) {
            m_vm->saveRecord(r);
            // The view model's list decides whether the save took effect: it must hold the id with
            // the new secret. For B, returning without an exception counts as saved.
            saved = false;
            for (const VaultRecord& x : m_vm->recordList())
                saved = saved || (x.id == r.id && x.secret == r.secret);
        } else {
            s->saveRecord(r);
        }
        trace(QStringLiteral("%1 %2 %3%4").arg(actor, commandName(c), show(r), saved ? QString() : QStringLiteral(" (not saved)")));
        // A change that was not saved stays out of the model, so its value turning up anywhere
        // later is a violation.
        if (saved)
            acknowledgePut(r, parent, actor);
        return saved;
    }
    const VaultRecord r = view.at(pick(int(view.size())));
    const int parent = m_model.opOf(r, m_step, actor);
    bool removed = false;
    if (m == A) {
        m_vm->deleteRecord(r.id);
        // As with saving, success is read from the list: the deletion counts only if the id is no
        // longer in it.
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

// Destroys the panel without lock or flush and starts another on the same data, so changes that
// were saved but not sent must come back from the local copy.
void Run::killPanel(int m)
{
    trace(QStringLiteral("%1 panel killed").arg(machineName(m)));
    if (m == A)
        m_vm.reset();
    else
        m_b.reset();
    m_relay[m]->dropAll();
    // Lets the event loop deal with the aborted connections before the new panel makes its own.
    QTest::qWait(100);
    if (m == A)
        startPanelA();
    else
        startPanelB();
    // The result is ignored: a panel that cannot unlock now stays closed, and settle() tries again
    // once all machines are online.
    ensurePanelOpen(m);
}

} // namespace syncmodel
