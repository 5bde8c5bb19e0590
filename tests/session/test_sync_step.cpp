// The decisions of one sync round and of an unlock, as scenarios: base, ours and the
// remote in, what to keep and whether to write out.
#include "SyncStep.h"

#include <QtTest>

namespace {

// The id is derived from the title, so the same title in base, local and remote stands for one
// record. The timestamp is the same everywhere, which leaves the secret as the only sign of an
// edit.
VaultRecord rec(const QString& title, const QString& secret = QStringLiteral("s"))
{
    VaultRecord r;
    r.id = QStringLiteral("ID-") + title;
    r.title = title;
    r.secret = secret;
    r.updated = QStringLiteral("2026-01-01T00:00:00Z");
    return r;
}

// "x=edited" gives title x with secret edited, and a plain "x" gets the secret "s". Only the first
// two parts around '=' are used, so neither titles nor secrets here may contain that sign.
QList<VaultRecord> recs(const QStringList& spec)
{
    // "title" or "title=secret"
    QList<VaultRecord> out;
    for (const QString& s : spec) {
        const QStringList parts = s.split(u'=');
        out << rec(parts.first(), parts.size() > 1 ? parts.at(1) : QStringLiteral("s"));
    }
    return out;
}

// Reverses recs() for comparison: the default secret is left out, so "x=s" comes back as "x". List
// order is kept and therefore checked, while id and updated are not.
QStringList shape(const QList<VaultRecord>& list)
{
    QStringList out;
    for (const VaultRecord& r : list)
        out << (r.secret == u"s" ? r.title : r.title + u'=' + r.secret);
    return out;
}

} // namespace

// Qt Test runs each test slot once per row of the slot with the same name plus _data, so the two
// names must stay paired.
class TestSyncStep : public QObject {
    Q_OBJECT
private slots:
    void round_data();
    void round();
    void unlockOpensTheNewestOfOurs_data();
    void unlockOpensTheNewestOfOurs();
};

// QFETCH and addColumn carry values in a QVariant, which needs these types declared at global
// scope, before their first use below.
Q_DECLARE_METATYPE(SyncStep::Remote)
Q_DECLARE_METATYPE(SyncStep::Source)
Q_DECLARE_METATYPE(SyncStep::Held)

void TestSyncStep::round_data()
{
    using R = SyncStep::Remote;
    // Each row below streams its values in this column order, and their types must match exactly;
    // that is why empty lists are spelled QStringList {}.
    QTest::addColumn<QStringList>("base");
    QTest::addColumn<QStringList>("local");
    QTest::addColumn<R>("remote");
    QTest::addColumn<QStringList>("remoteRecords");
    QTest::addColumn<bool>("localChanges");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("write");
    QTest::addColumn<bool>("adopt");
    QTest::addColumn<int>("deleted");

    QTest::newRow("nothing anywhere: nothing written") << QStringList {"a"} << QStringList {"a"} << R::Unchanged
                                                      << QStringList {} << false << QStringList {"a"} << false << false << 0;
    QTest::newRow("a save on an unchanged remote goes out") << QStringList {"a"} << QStringList {"a", "b"} << R::Unchanged
                                                            << QStringList {} << true << QStringList {"a", "b"} << true
                                                            << false << 0;
    // Our write is the base: the other machine removing our record is a removal, not our addition.
    QTest::newRow("a removal elsewhere of a record we wrote stays removed")
        << QStringList {"a", "x"} << QStringList {"a", "x"} << R::Moved << QStringList {"a"} << false
        << QStringList {"a"} << false << true << 1;
    // Only our side changed x from its base value, and y exists only in the remote, so both are
    // kept and the result must be written.
    QTest::newRow("our edit after another machine's write is no conflict")
        << QStringList {"x"} << QStringList {"x=edited"} << R::Moved << QStringList {"x", "y"} << true
        << QStringList {"x=edited", "y"} << true << true << 0;
    // localChanges is true, yet nothing is written: b is already in the remote, so the merged
    // result equals what is stored there.
    QTest::newRow("the remote holding all of ours settles in its order")
        << QStringList {"a"} << QStringList {"a", "b"} << R::Moved << QStringList {"b", "a"} << true
        << QStringList {"b", "a"} << false << true << 0;
    QTest::newRow("both added: merged and written") << QStringList {"a"} << QStringList {"a", "mine"} << R::Moved
                                                    << QStringList {"a", "theirs"} << true
                                                    << QStringList {"a", "mine", "theirs"} << true << true << 0;
    // The empty remote list must not be read as a removal of a: the record stays and deleted is 0.
    QTest::newRow("vault gone, nothing of ours to send") << QStringList {"a"} << QStringList {"a"} << R::Gone
                                                         << QStringList {} << false << QStringList {"a"} << false
                                                         << false << 0;
    QTest::newRow("vault gone, ours made anew") << QStringList {"a"} << QStringList {"a", "b"} << R::Gone
                                                << QStringList {} << true << QStringList {"a", "b"} << true << false
                                                << 0;
}

void TestSyncStep::round()
{
    QFETCH(QStringList, base);
    QFETCH(QStringList, local);
    QFETCH(SyncStep::Remote, remote);
    QFETCH(QStringList, remoteRecords);
    QFETCH(bool, localChanges);
    QFETCH(QStringList, expected);
    QFETCH(bool, write);
    QFETCH(bool, adopt);
    QFETCH(int, deleted);
    const SyncStep::Outcome out = SyncStep::decide({recs(base), recs(local), remote, recs(remoteRecords), localChanges});
    QCOMPARE(shape(out.records), expected);
    QCOMPARE(out.write, write);
    QCOMPARE(out.adoptRemote, adopt);
    // Has no column of its own: the base is expected to be dropped exactly when the remote is
    // gone.
    QCOMPARE(out.dropBase, remote == SyncStep::Remote::Gone);
    QCOMPARE(out.took.deleted, deleted);
    // Holds for every row, so a scenario with a real conflict would need a column for the count.
    QCOMPARE(out.took.conflicts, 0);
}

void TestSyncStep::unlockOpensTheNewestOfOurs_data()
{
    using S = SyncStep::Source;
    QTest::addColumn<SyncStep::Held>("held");
    QTest::addColumn<S>("expected");
    // pending, loggedOnBase, base, remoteFound, readFailed
    QTest::newRow("a pending change first") << SyncStep::Held {true, false, true, true, false} << S::Pending;
    // The remote is found here too, but the saves logged on the base make the base win; the next
    // row differs only in that flag.
    QTest::newRow("saves logged on the base") << SyncStep::Held {false, true, true, true, false} << S::Base;
    QTest::newRow("the remote over the base") << SyncStep::Held {false, false, true, true, false} << S::Remote;
    QTest::newRow("offline: the base") << SyncStep::Held {false, false, true, false, true} << S::Base;
    // Differs from the next row only in readFailed: a failed read must not pass for a missing
    // vault.
    QTest::newRow("offline with nothing here") << SyncStep::Held {false, false, false, false, true} << S::ReadFailed;
    QTest::newRow("nothing anywhere") << SyncStep::Held {false, false, false, false, false} << S::NoVault;
}

void TestSyncStep::unlockOpensTheNewestOfOurs()
{
    QFETCH(SyncStep::Held, held);
    QFETCH(SyncStep::Source, expected);
    QCOMPARE(SyncStep::unlockSource(held), expected);
}


QTEST_GUILESS_MAIN(TestSyncStep)
#include "test_sync_step.moc"
