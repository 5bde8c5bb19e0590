// The sync model test's model of the acknowledged operations, and the checks of what
// every viewer shows against it, after each step and once all machines have settled.
#include "SessionModel.h"

#include "VaultCrypto.h"
#include "VaultMerge.h"

#include <QFile>

namespace syncmodel {

namespace {

// Agreement between holders is judged on these four parts alone: records that differ in another
// field, or only past the eighth character of the id, count as equal.
QString recordKey(const VaultRecord& r)
{
    return r.id.left(8) + u'|' + r.title + u'|' + r.secret + u'|' + r.updated;
}

// Sorted so that holders listing the same records in another order compare equal. Duplicates stay
// in, so a record held twice differs from one held once.
QStringList keys(const QList<VaultRecord>& list)
{
    QStringList out;
    for (const auto& r : list)
        out << recordKey(r);
    out.sort();
    return out;
}

} // namespace

// The returned index is the operation's identity: parent links, the copies set and what each
// viewer last showed all store it. Operations are only appended, so an index stays valid and a
// higher one means acknowledged later.
int Model::add(Op op)
{
    ops.append(std::move(op));
    const int i = int(ops.size()) - 1;
    byId[ops[i].id].append(i);
    // The first put of a value wins. A conflict copy repeats its source's value and passes through
    // here too, and the lookup must go on leading to the source. A deletion has no value to
    // register.
    if (!ops[i].del && !byValue.contains(ops[i].value))
        byValue.insert(ops[i].value, i);
    return i;
}

bool Model::ancestorOrSelf(int a, int b) const
{
    // Walks from b towards the root, ending at a negative parent. With 0 an add and 1 and 2 both
    // edits with parent 0, (0, 2) is true, while (1, 2) is false since the walk visits 2 and 0. A
    // parent is looked up before its child is added, so the links run to lower indexes and the
    // walk ends.
    for (int x = b; x >= 0; x = ops[x].parent)
        if (x == a)
            return true;
    return false;
}

// Another change built on `i`, or a conflict copy keeps its value: the record's own
// state no longer rests on it.
bool Model::superseded(int i) const
{
    // A deletion counts as a change built on i as well, so a put that was seen and then deleted is
    // no longer a leaf in settle().
    for (int j : byId.value(ops[i].id))
        if (ops[j].parent == i)
            return true;
    return copies.contains(i);
}

// Two changes of `id` of which neither saw the other.
bool Model::concurrentPuts(const QString& id) const
{
    const QList<int> list = byId.value(id);
    // The test a < b takes each pair once. Edits 1 and 2 that both have parent 0 are concurrent;
    // if 2 has parent 1 they are not. A deletion next to a put does not count, so it cannot
    // justify a conflict copy.
    for (int a : list)
        for (int b : list)
            if (a < b && !ops[a].del && !ops[b].del && !ancestorOrSelf(a, b) && !ancestorOrSelf(b, a))
                return true;
    return false;
}

// The put whose value `r` holds; a conflict copy seen for the first time is taken in.
// -1 (and a violation) for a value no operation made.
int Model::opOf(const VaultRecord& r, int step, const QString& where)
{
    // Works only while every put of a record has its own value: with a repeated one, the earliest
    // operation would be returned.
    for (int i : byId.value(r.id))
        if (!ops[i].del && ops[i].value == r.secret)
            return i;
    // A known id with an unknown value is reported at once and is not considered as a conflict
    // copy, which has to come under an id of its own.
    if (byId.contains(r.id)) {
        violations << QStringLiteral("%1: %2 (%3) holds the value %4 that no acknowledged change gave it")
                          .arg(where, r.title, r.id.left(8), r.secret);
        return -1;
    }
    // An unknown id is accepted only with the conflict suffix on its title and a value that some
    // put made.
    if (!r.title.endsWith(kConflictCopySuffix) || !byValue.contains(r.secret)) {
        violations << QStringLiteral("%1: %2 (%3, %4) was never added").arg(where, r.title, r.id.left(8), r.secret);
        return -1;
    }
    const Op& source = ops[byValue.value(r.secret)];
    // The copy is taken in even after this violation, so the next viewer that shows it finds it by
    // its id and does not report it again.
    if (!concurrentPuts(source.id))
        violations << QStringLiteral("%1: conflict copy %2 (%3) of %4 without concurrent changes of it")
                          .arg(where, r.title, r.secret, source.title);
    // The reference named source points into ops, and add() appends to that list, so it must not
    // be used once add() has run.
    Op c;
    c.id = r.id;
    c.title = r.title;
    c.value = r.secret;
    c.copy = true;
    c.source = byValue.value(r.secret);
    // From here on superseded() holds for the source, and settle() no longer expects its value in
    // the original record.
    copies.insert(c.source);
    c.step = step;
    c.actor = where;
    return add(c);
}

QString Model::describe(int i) const
{
    if (i < 0)
        return QStringLiteral("?");
    const Op& o = ops[i];
    return o.del ? QStringLiteral("deletion at step %1 by %2").arg(o.step).arg(o.actor)
                 : QStringLiteral("%1 (step %2, %3)").arg(o.value).arg(o.step).arg(o.actor);
}

// Call it after the save and before the next observe() of that viewer: opOf() reports a value the
// model does not know yet as a violation. The parent is the operation the actor saw, or -1 for a
// new record.
int Run::acknowledgePut(const VaultRecord& r, int parent, const QString& actor)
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

// The parent is what the actor had on screen when deleting. It decides which values the deletion
// may take away and which must survive it.
void Run::acknowledgeDelete(const VaultRecord& r, int parent, const QString& actor)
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

// A deletion of the record whose actor saw `op` or a later value.
bool Run::deletionSaw(const QString& id, int op) const
{
    // With add 0, edit 1 on it and a deletion whose parent is 1, the deletion saw 0 and 1, but not
    // an edit 3 made on 0 elsewhere. A deletion with parent -1 saw no known value and covers
    // nothing.
    for (int d : m_model.byId.value(id))
        if (m_model.ops[d].del && m_model.ops[d].parent >= 0 && m_model.ancestorOrSelf(op, m_model.ops[d].parent))
            return true;
    return false;
}

bool Run::deletionOf(const QString& id) const
{
    for (int d : m_model.byId.value(id))
        if (m_model.ops[d].del)
            return true;
    return false;
}

void Run::observe(const QString& viewer, const QList<VaultRecord>& records)
{
    // The history is kept by viewer name, so each caller has to spell the name of a viewer the
    // same way, or its earlier state is not compared.
    QHash<QString, Seen>& seen = m_seen[viewer];
    QSet<QString> present;
    for (const VaultRecord& r : records) {
        // Entered before the value is looked up, so a record with an unknown value is reported for
        // that alone and not also as disappeared.
        present.insert(r.id);
        const int o = m_model.opOf(r, m_step, viewer);
        if (o < 0)
            continue;
        Seen& s = seen[r.id];
        // Only a step to an ancestor is a step back. From edit 1 on add 0, showing 0 again is a
        // violation, while moving to a concurrent edit 2 on 0 is accepted as the outcome of a
        // merge.
        if (s.op >= 0 && !s.gone && o != s.op && m_model.ancestorOrSelf(o, s.op))
            m_model.violations << QStringLiteral("%1: %2 went back from %3 to %4")
                                      .arg(viewer, r.title, m_model.describe(s.op), m_model.describe(o));
        if (s.gone && deletionSaw(r.id, o))
            m_model.violations << QStringLiteral("%1: %2 came back as %3 after a deletion that saw that value")
                                      .arg(viewer, r.title, m_model.describe(o));
        // Overwritten even after a violation, so one wrong step is reported once and later steps
        // are judged from the new state.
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
        // Keeps the absence from being reported on each later call; the entry stays so that a
        // return can be checked against the deletions.
        it->gone = true;
    }
}

std::optional<QString> Run::remoteText() const
{
    // Reads the provider's own storage, not the relays, so the remote can be observed while
    // machines are offline.
    if (m_dav) {
        QFile f(m_dav->rootDir() + kVaultPath);
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return QString::fromUtf8(f.readAll());
    }
    return storedEnvelope(*m_gists);
}

std::optional<QList<VaultRecord>> Run::remoteRecords()
{
    const auto text = remoteText();
    if (!text)
        return std::nullopt;
    const VaultEnvelope env = VaultEnvelope::fromJson(text->toUtf8());
    const auto salt = base64DecodeStrict(env.salt);
    // The key is cached by salt, so the password is needed only the first time a salt appears. A
    // salt that does not decode is not cached.
    if (salt && m_keys.contains(*salt))
        return VaultCrypto::openWithKey(env, m_keys.value(*salt));
    QByteArray key;
    QList<VaultRecord> records = VaultCrypto::openKeepingKey(env, kPass, key);
    if (salt)
        m_keys.insert(*salt, key);
    return records;
}

void Run::check()
{
    // What the user sees in A must match the session beneath it. If the two differ only in how
    // often a record occurs, both difference lists are empty but the violation is still recorded.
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
    // A closed panel is skipped and its last seen state kept, so the comparison resumes when it
    // opens again.
    for (int m : {A, B})
        if (panelOpen(m))
            observe(QStringLiteral("%1 panel").arg(machineName(m)), panel(m)->records());
    if (const auto remote = remoteRecords())
        observe(QStringLiteral("remote"), *remote);
}

// All machines online, synced until they agree; then the records are what the model says.
void Run::settle()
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
    // Earlier violations end the run here, before the final comparison could add consequences of
    // the same error.
    if (!m_model.violations.isEmpty())
        return;
    std::optional<QList<VaultRecord>> remote;
    QList<VaultRecord> c, a;
    // The panels sync again after the terminals so that they take in what those wrote. Running out
    // of rounds is no violation in itself; the comparisons below report whatever still differs. A
    // terminal that could not open counts as holding nothing.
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
    // A leaf is an operation that nothing was built on and whose value no copy keeps. With edits 1
    // and 2 both on add 0, the leaves are 1 and 2; once a copy of 1 has been seen, only 2 is left.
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
        // Only deletions are left, so the record must be gone. A single put leaf is enough to
        // require the record, even beside a deletion that did not see it.
        if (putLeaves.isEmpty()) {
            if (byId.contains(it.key()))
                m_model.violations << QStringLiteral("settled: %1 is there as %2; it was deleted")
                                          .arg(title, byId.value(it.key()).secret);
            continue;
        }
        // Newest means last acknowledged, by index; the records' own time stamps are not
        // consulted.
        const int newest = *std::max_element(putLeaves.begin(), putLeaves.end());
        if (!byId.contains(it.key())) {
            m_model.violations << QStringLiteral("settled: %1 is missing; it should hold %2")
                                      .arg(title, m_model.describe(newest));
            continue;
        }
        if (byId.value(it.key()).secret != m_model.ops[newest].value)
            m_model.violations << QStringLiteral("settled: %1 holds %2; it should hold %3")
                                      .arg(title, byId.value(it.key()).secret, m_model.describe(newest));
        // The losing concurrent values may be under any id at the remote, since a conflict copy
        // has its own.
        for (int i : std::as_const(putLeaves))
            if (i != newest && !values.contains(m_model.ops[i].value))
                m_model.violations << QStringLiteral("settled: the concurrent change %1 of %2 is nowhere")
                                          .arg(m_model.describe(i), title);
    }
    trace(QStringLiteral("settled: %1 records").arg(remote->size()));
}

} // namespace syncmodel
