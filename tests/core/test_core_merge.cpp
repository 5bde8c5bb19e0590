/*
 * Checks mergeRecords, a three-way merge of record lists, first on small tables of cases and then
 * against referenceMerge, a plain merge run on the same random sides. Records come from rec, shape
 * shortens a result to comparable texts, and derive turns a base into a changed side. Conflict
 * copies take their ids from fixedId, which counts in the shared g_nextCopy, so a test that
 * expects a certain id, or compares two merges, resets the counter before the merge. The tests run
 * without an application object.
 */
#include "VaultMerge.h"

#include <QtTest>

namespace {

VaultRecord rec(const QString& id, const QString& title, const QString& updated = QStringLiteral("2026-01-01T00:00:00Z"))
{
    VaultRecord r;
    r.id = id;
    r.title = title;
    r.secret = QStringLiteral("s-") + title;
    r.updated = updated;
    return r;
}

// A plain function pointer carries no state, so the counter is global. It is raised before use:
// after a reset to 0 the first copy is COPY-1.
int g_nextCopy = 0;
QString fixedId()
{
    return QStringLiteral("COPY-%1").arg(++g_nextCopy);
}

// "id:title" of each record in order, for compact expectations.
QStringList shape(const QList<VaultRecord>& list)
{
    QStringList out;
    for (const VaultRecord& r : list)
        out << r.id + u':' + r.title;
    return out;
}

// The merge as first written: one QHash lookup per id and list, whole-record
// comparisons. The fast merge must give what this gives.
MergeResult referenceMerge(const QList<VaultRecord>& base, const QList<VaultRecord>& local,
                           const QList<VaultRecord>& remote, QString (*newId)())
{
    // These point into the caller's lists, which must stay unchanged while the map is in use. Null
    // means the list has no record with this id.
    struct Versions {
        const VaultRecord *base = nullptr, *local = nullptr, *remote = nullptr;
        bool resolved = false;
    };
    // Two absent records count as the same, and an absent one differs from any present one, so the
    // branches below can treat a deletion as one more version.
    const auto same = [](const VaultRecord* a, const VaultRecord* b) { return a && b ? *a == *b : a == b; };
    QHash<QString, Versions> ids;
    for (const VaultRecord& r : base)
        ids[r.id].base = &r;
    for (const VaultRecord& r : local)
        ids[r.id].local = &r;
    for (const VaultRecord& r : remote)
        ids[r.id].remote = &r;
    MergeResult out;
    // The base is not walked, so an id that only the base still holds, deleted on both sides,
    // drops out without being counted.
    for (const QList<VaultRecord>* list : {&local, &remote}) {
        for (const VaultRecord& rec : *list) {
            // The loops above entered this id already, so the lookup adds nothing. They also left
            // each pointer at the last record of a repeated id: such an id is placed where it
            // first appears, with the content of its last record.
            Versions& v = ids[rec.id];
            if (v.resolved)
                continue;
            v.resolved = true;
            const VaultRecord *bv = v.base, *lv = v.local, *rv = v.remote;
            // Local stands when both sides agree or the remote has not moved from the base. An
            // absent local is a deletion here, so nothing is written. Nothing is counted either,
            // as the counts tell what the remote does to the local list.
            if (same(lv, rv) || same(rv, bv)) {
                if (lv)
                    out.records.append(*lv);
            } else if (same(lv, bv)) {
                if (!rv) {
                    ++out.counts.deleted;
                } else {
                    out.records.append(*rv);
                    ++(lv ? out.counts.changed : out.counts.added);
                }
            } else if (!lv) {
                // Local deleted the record but the remote changed it. The change outlives the
                // deletion and counts as added, because the local list no longer had the record.
                out.records.append(*rv);
                ++out.counts.added;
            } else if (!rv) {
                out.records.append(*lv);
            } else {
                // The greater text wins, which is the later time as long as both use the same
                // fixed UTC form. On a tie the encoded records are compared, so the winner does
                // not depend on which side is called local.
                const bool localWins = lv->updated != rv->updated ? lv->updated > rv->updated
                                                                  : encodeRecords({*lv}) > encodeRecords({*rv});
                VaultRecord copy = localWins ? *rv : *lv;
                copy.id = newId();
                copy.title += kConflictCopySuffix;
                // The winner keeps the id and the place, with the copy right behind it. A remote
                // winner is counted both as a conflict and as a change to the local record.
                out.records.append(localWins ? *lv : *rv);
                out.records.append(copy);
                ++out.counts.conflicts;
                if (!localWins)
                    ++out.counts.changed;
            }
        }
    }
    return out;
}

// A side derived from `base`: records changed, deleted, added, moved, repeated, and
// texts equal to the base's but held in strings of their own (as a parse gives them).
QList<VaultRecord> derive(const QList<VaultRecord>& base, QRandomGenerator& rng, const QString& tag)
{
    QList<VaultRecord> side;
    for (const VaultRecord& r : base) {
        // Rolls 0 to 7 drop the record, 8 to 47 take one of the edits below, 48 to 97 leave it
        // alone, and 98 or 99 repeat it. A roll of 42 can still change nothing, when the month
        // drawn is the one rec uses by default.
        const int roll = int(rng.bounded(100));
        if (roll < 8)
            continue; // deleted
        VaultRecord copy = r;
        if (roll < 30)
            copy.id = QString(copy.id.constData(), copy.id.size()); // same text, own string
        else if (roll < 40)
            copy.title += tag;
        else if (roll < 45)
            copy.updated = QStringLiteral("2026-0%1-01T00:00:00Z").arg(rng.bounded(1, 9));
        else if (roll < 48)
            copy.secret = QStringLiteral("x"); // may collide with the other side's change
        side.append(copy);
        if (roll >= 98)
            side.append(r); // the same id twice
    }
    for (int k = side.size() > 1 ? int(rng.bounded(4)) : 0; k > 0; --k) // moved
        side.move(rng.bounded(side.size()), rng.bounded(side.size()));
    // The tag is the title and the time is rec's default, so an N id added by both sides makes a
    // conflict with a tie on updated.
    for (int k = int(rng.bounded(4)); k > 0; --k) // added, sometimes with an id both sides add
        side.insert(rng.bounded(side.size() + 1), rec(QStringLiteral("N%1").arg(rng.bounded(4)), tag));
    return side;
}

} // namespace

using Records = QList<VaultRecord>;
Q_DECLARE_METATYPE(Records)

class TestCoreMerge : public QObject {
    Q_OBJECT
private slots:
    void rules_data();
    void rules();
    void orderAndSymmetry();
    void conflictCopyKeepsEverythingButIdAndTitle();
    void agreesWithTheReferenceOnRandomSides();
    void unknownMembersMergeLikeFields();
};

// The counts describe what the merge brings into the local list, so rows where only local moved
// expect zeros. The expected texts have the form that shape gives.
void TestCoreMerge::rules_data()
{
    QTest::addColumn<Records>("base");
    QTest::addColumn<Records>("local");
    QTest::addColumn<Records>("remote");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QList<int>>("counts"); // added, changed, deleted, conflicts

    const auto a = rec("A", "a"), b = rec("B", "b"), c = rec("C", "c");
    // In time the order is a3old, a, a2, a3, so a2 loses to a3 but beats a3old.
    const auto a2 = rec("A", "a-local", "2026-02-01T00:00:00Z");
    const auto a3 = rec("A", "a-remote", "2026-03-01T00:00:00Z");
    const auto a3old = rec("A", "a-remote", "2025-12-01T00:00:00Z");

    QTest::newRow("nothing changed") << Records {a, b} << Records {a, b} << Records {a, b} << QStringList {"A:a", "B:b"}
                                     << QList<int> {0, 0, 0, 0};
    QTest::newRow("local add") << Records {a} << Records {a, b} << Records {a} << QStringList {"A:a", "B:b"}
                               << QList<int> {0, 0, 0, 0};
    QTest::newRow("remote add") << Records {a} << Records {a} << Records {a, c} << QStringList {"A:a", "C:c"}
                                << QList<int> {1, 0, 0, 0};
    QTest::newRow("both add different") << Records {a} << Records {a, b} << Records {a, c}
                                        << QStringList {"A:a", "B:b", "C:c"} << QList<int> {1, 0, 0, 0};
    QTest::newRow("local change wins") << Records {a} << Records {a2} << Records {a} << QStringList {"A:a-local"}
                                       << QList<int> {0, 0, 0, 0};
    QTest::newRow("remote change wins") << Records {a} << Records {a} << Records {a3} << QStringList {"A:a-remote"}
                                        << QList<int> {0, 1, 0, 0};
    QTest::newRow("same change both sides") << Records {a} << Records {a2} << Records {a2}
                                            << QStringList {"A:a-local"} << QList<int> {0, 0, 0, 0};
    QTest::newRow("local delete") << Records {a, b} << Records {b} << Records {a, b} << QStringList {"B:b"}
                                  << QList<int> {0, 0, 0, 0};
    QTest::newRow("remote delete") << Records {a, b} << Records {a, b} << Records {b} << QStringList {"B:b"}
                                   << QList<int> {0, 0, 1, 0};
    QTest::newRow("both delete") << Records {a, b} << Records {b} << Records {b} << QStringList {"B:b"}
                                 << QList<int> {0, 0, 0, 0};
    // The record counts as added and not as changed, since local had deleted it.
    QTest::newRow("local delete vs remote change keeps change")
        << Records {a} << Records {} << Records {a3} << QStringList {"A:a-remote"} << QList<int> {1, 0, 0, 0};
    QTest::newRow("remote delete vs local change keeps change")
        << Records {a} << Records {a2} << Records {} << QStringList {"A:a-local"} << QList<int> {0, 0, 0, 0};
    // The remote version is later, so it takes over A and counts as changed, while the local one
    // lives on as the copy. The suffix is written out here and must match kConflictCopySuffix.
    QTest::newRow("both change, remote newer")
        << Records {a} << Records {a2} << Records {a3} << QStringList {"A:a-remote", "COPY-1:a-local（冲突副本）"}
        << QList<int> {0, 1, 0, 1};
    QTest::newRow("both change, local newer")
        << Records {a} << Records {a2} << Records {a3old} << QStringList {"A:a-local", "COPY-1:a-remote（冲突副本）"}
        << QList<int> {0, 0, 0, 1};
    // With no base version both sides differ from it, so two additions under one id follow the
    // same path as two changes.
    QTest::newRow("both add same id differently")
        << Records {} << Records {a2} << Records {a3} << QStringList {"A:a-remote", "COPY-1:a-local（冲突副本）"}
        << QList<int> {0, 1, 0, 1};
    QTest::newRow("empty base unions")
        << Records {} << Records {a} << Records {b, c} << QStringList {"A:a", "B:b", "C:c"} << QList<int> {2, 0, 0, 0};
    QTest::newRow("remote emptied") << Records {a, b} << Records {a, b} << Records {} << QStringList {}
                                    << QList<int> {0, 0, 2, 0};
}

void TestCoreMerge::rules()
{
    QFETCH(Records, base);
    QFETCH(Records, local);
    QFETCH(Records, remote);
    QFETCH(QStringList, expected);
    QFETCH(QList<int>, counts);
    g_nextCopy = 0;
    const MergeResult m = mergeRecords(base, local, remote, &fixedId);
    QCOMPARE(shape(m.records), expected);
    // The outer parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    QCOMPARE((QList<int> {m.counts.added, m.counts.changed, m.counts.deleted, m.counts.conflicts}), counts);
}

void TestCoreMerge::orderAndSymmetry()
{
    // Local order first, then what only the remote has, in its order.
    const Records base {rec("A", "a"), rec("B", "b")};
    const Records local {rec("B", "b"), rec("A", "a"), rec("L", "l")};
    const Records remote {rec("R2", "r2"), rec("A", "a"), rec("B", "b"), rec("R1", "r1")};
    const MergeResult m = mergeRecords(base, local, remote, &fixedId);
    QCOMPARE(shape(m.records), (QStringList {"B:b", "A:a", "L:l", "R2:r2", "R1:r1"}));

    // The same sets whichever side is called local (apart from order).
    const MergeResult other = mergeRecords(base, remote, local, &fixedId);
    QStringList x = shape(m.records), y = shape(other.records);
    x.sort();
    y.sort();
    QCOMPARE(x, y);

    // A tie on `updated` picks the same winner from both sides.
    const Records tb {rec("T", "t")};
    // The two differ in title and secret but not in time. The check does not say which should win,
    // only that swapping the sides gives the same winner, which comes first with its copy behind
    // it.
    const VaultRecord t1 = rec("T", "one", "2026-05-05T00:00:00Z"), t2 = rec("T", "two", "2026-05-05T00:00:00Z");
    g_nextCopy = 0;
    const QString w1 = mergeRecords(tb, {t1}, {t2}, &fixedId).records.first().title;
    g_nextCopy = 0;
    const QString w2 = mergeRecords(tb, {t2}, {t1}, &fixedId).records.first().title;
    QCOMPARE(w1, w2);
}

void TestCoreMerge::conflictCopyKeepsEverythingButIdAndTitle()
{
    VaultRecord base = rec("A", "a");
    VaultRecord mine = base, theirs = base;
    mine.secret = QStringLiteral("mine");
    mine.updated = QStringLiteral("2026-01-02T00:00:00Z");
    theirs.username = QStringLiteral("them");
    theirs.updated = QStringLiteral("2026-01-03T00:00:00Z");
    g_nextCopy = 0;
    const MergeResult m = mergeRecords({base}, {mine}, {theirs}, &fixedId);
    QCOMPARE(m.records.size(), 2);
    QCOMPARE(m.records[0], theirs);
    // The expected copy is built from the losing side, so its secret and its updated time must
    // survive, and the username set by the winner must not appear in it.
    VaultRecord copy = mine;
    copy.id = QStringLiteral("COPY-1");
    copy.title = mine.title + kConflictCopySuffix;
    QCOMPARE(m.records[1], copy);
}

void TestCoreMerge::agreesWithTheReferenceOnRandomSides()
{
    QRandomGenerator rng(41);
    int conflicts = 0, deleted = 0, changed = 0;
    for (int round = 0; round < 600; ++round) {
        // Up to 29 records draw from 40 ids, so a base can hold the same id more than once, and
        // both merges have to treat that alike.
        Records base;
        for (int i = int(rng.bounded(30)); i > 0; --i)
            base.append(rec(QStringLiteral("R%1").arg(rng.bounded(40)), QStringLiteral("t%1").arg(i)));
        const Records local = derive(base, rng, QStringLiteral("-l"));
        const Records remote = derive(base, rng, QStringLiteral("-r"));
        // Both merges start counting from zero, so the ids of the copies match only if the
        // conflicts are met in the same order.
        g_nextCopy = 0;
        const MergeResult expected = referenceMerge(base, local, remote, &fixedId);
        g_nextCopy = 0;
        const MergeResult got = mergeRecords(base, local, remote, &fixedId);
        QCOMPARE(got.records, expected.records);
        QCOMPARE(got.counts, expected.counts);
        conflicts += got.counts.conflicts;
        deleted += got.counts.deleted;
        changed += got.counts.changed;
    }
    // The sides must reach every rule in good numbers to be worth anything.
    QVERIFY2(conflicts > 100 && deleted > 100 && changed > 100,
             qPrintable(QStringLiteral("%1 conflicts, %2 deleted, %3 changed").arg(conflicts).arg(deleted).arg(changed)));
}

// A member this version does not know, changed on one side, is that side's change: it
// arrives, it stays, and against a change on the other side it makes a conflict copy.
void TestCoreMerge::unknownMembersMergeLikeFields()
{
    VaultRecord base = rec("A", "a");
    base.unknown = R"("ext":{"n":1},"tags":["x"])";
    VaultRecord other = rec("B", "b");
    VaultRecord theirs = base;
    theirs.unknown = R"("ext":{"n":2},"tags":["x"])";
    theirs.updated = QStringLiteral("2026-01-03T00:00:00Z");
    g_nextCopy = 0;

    // Theirs changed only the unknown member: taken.
    MergeResult m = mergeRecords({base, other}, {base, other}, {theirs, other}, &fixedId);
    QCOMPARE(m.records, (Records {theirs, other}));
    QCOMPARE(m.counts.changed, 1);
    // Ours changed only the unknown member: kept.
    m = mergeRecords({base, other}, {theirs, other}, {base, other}, &fixedId);
    QCOMPARE(m.records, (Records {theirs, other}));
    // The record with the changed unknown member was passed as local this time, so the merge
    // brings nothing new and no count may rise.
    QVERIFY(!m.counts.any());
    // Ours changed a field, theirs the unknown member: both survive.
    VaultRecord mine = base;
    mine.secret = QStringLiteral("mine");
    mine.updated = QStringLiteral("2026-01-02T00:00:00Z");
    m = mergeRecords({base}, {mine}, {theirs}, &fixedId);
    QCOMPARE(m.records.size(), 2);
    QCOMPARE(m.records[0], theirs);
    // The copy is the losing local version, so its unknown text is still the base's, with n at 1,
    // while the winner above has n at 2.
    QCOMPARE(m.records[1].unknown, base.unknown);
    QCOMPARE(m.records[1].secret, QStringLiteral("mine"));
    QCOMPARE(m.counts.conflicts, 1);
}

QTEST_APPLESS_MAIN(TestCoreMerge)
#include "test_core_merge.moc"
