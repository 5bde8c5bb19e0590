// RecordListModel and RecordFilterModel under Qt's model tester: the search and the order
// the main screen shows, and changes reported as row inserts, removals, moves and data
// changes that a view can follow without a reset.

#include "RecordListModel.h"

#include <QAbstractItemModelTester>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <memory>

namespace {

// Without a title the id stands in for it, so such a record is found by a search for its id. Tests
// that must tell the two apart pass a title.
VaultRecord rec(const QString& id, const QString& updated, const QString& title = {})
{
    VaultRecord r;
    r.id = id;
    r.title = title.isEmpty() ? id : title;
    r.updated = updated;
    return r;
}

// What the main screen must show: the search kept, newest first, equal stamps in list order.
QStringList expectedIds(const QList<VaultRecord>& records, const QString& search)
{
    // States the rule a second time, independently of the models, so that the tests have something
    // to check them against. Both sides are lowered, and secret, id and stamp are deliberately not
    // among the fields.
    const QString needle = search.toLower();
    QList<VaultRecord> kept;
    for (const VaultRecord& r : records) {
        const QString fields[] = {r.title, r.username, r.url, r.notes, r.category};
        if (needle.isEmpty()
            || std::any_of(std::begin(fields), std::end(fields), [&](const QString& f) { return f.toLower().contains(needle); }))
            kept.append(r);
    }
    // Stamps compare as text, newest first. The sort has to be stable: b and e, both "2024-03",
    // must stay in list order, which std::sort would not promise.
    std::stable_sort(kept.begin(), kept.end(), [](const VaultRecord& a, const VaultRecord& b) { return a.updated > b.updated; });
    QStringList ids;
    for (const VaultRecord& r : kept)
        ids << r.id;
    return ids;
}

// Reads through index and role as a view does, so it works for the list and for the filtered model
// alike.
QStringList shownIds(const QAbstractItemModel& m)
{
    QStringList ids;
    for (int i = 0; i < m.rowCount(); ++i)
        ids << m.index(i, 0).data(RecordListModel::IdRole).toString();
    return ids;
}

// What a view holds after following the model's signals alone.
class Mirror : public QObject {
public:
    explicit Mirror(QAbstractItemModel* m) : m_model(m)
    {
        // The starting rows have to be copied, because the signals report only later changes.
        m_ids = shownIds(*m);
        connect(m, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
            // The signal arrives after the insertion, so the new ids can already be read from the
            // model. Going upwards keeps each insert position valid.
            for (int i = first; i <= last; ++i)
                m_ids.insert(i, idAt(i));
        });
        connect(m, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int last) {
            m_ids.remove(first, last - first + 1);
        });
        connect(m, &QAbstractItemModel::rowsMoved, this,
                [this](const QModelIndex&, int first, int last, const QModelIndex&, int dest) {
                    const QStringList moving = m_ids.mid(first, last - first + 1);
                    m_ids.remove(first, moving.size());
                    // The destination counts rows as they were before the move, so a move down
                    // shrinks by the rows taken out. In a b c d, moving row 1 to 3 leaves a c d,
                    // and b goes in at 3 - 1 = 2: a c b d. A move up needs no correction.
                    const int at = dest > first ? dest - int(moving.size()) : dest;
                    for (int i = 0; i < moving.size(); ++i)
                        m_ids.insert(at + i, moving.at(i));
                    ++moves;
                });
        connect(m, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& tl, const QModelIndex& br) {
            for (int i = tl.row(); i <= br.row(); ++i)
                m_ids[i] = idAt(i);
        });
        connect(m, &QAbstractItemModel::modelReset, this, [this] {
            m_ids = shownIds(*m_model);
            ++resets;
        });
        // Counted as a reset: the signal does not say row by row what moved, so the mirror can
        // only read everything again. A model that sorted this way would fail the checks for zero
        // resets.
        connect(m, &QAbstractItemModel::layoutChanged, this, [this] { m_ids = shownIds(*m_model); ++resets; });
    }
    QStringList ids() const { return m_ids; }
    int resets = 0;
    int moves = 0;

private:
    QString idAt(int row) const { return m_model->index(row, 0).data(RecordListModel::IdRole).toString(); }
    QAbstractItemModel* m_model;
    QStringList m_ids;
};

// The order of members matters: the filter and the testers take the address of what is declared
// above them, and destruction runs the other way. The testers check both models on every change
// and report breaches as test failures.
struct Models {
    RecordListModel list;
    RecordFilterModel shown {&list};
    QAbstractItemModelTester listTester {&list, QAbstractItemModelTester::FailureReportingMode::QtTest};
    QAbstractItemModelTester shownTester {&shown, QAbstractItemModelTester::FailureReportingMode::QtTest};
};

} // namespace

// Each test builds its own Models, changes the list and checks what comes out of the filter on
// top. Row numbers given to the list are list positions; those read from the filter are screen
// positions, and the two usually differ.
class RecordModelsTest : public QObject {
    Q_OBJECT

private slots:
    void searchKeepsTheNamedFields_data();
    void searchKeepsTheNamedFields();
    void newestFirstEqualStampsInListOrder();
    void changesAreRowSignalsNotResets();
    void revealFollowsEquivalentIdSpellings();
    void followingAMergeChangesOnlyTheRowsThatDiffer();
    void randomChangesMatchTheRuleAndTheSignals();
};

void RecordModelsTest::searchKeepsTheNamedFields_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("ids");
    QTest::newRow("empty keeps all") << QString() << QStringList {"T", "U", "A", "N", "C", "Q"};
    QTest::newRow("title, any case") << QStringLiteral("gMAIL") << QStringList {"T"};
    QTest::newRow("account") << QStringLiteral("alice") << QStringList {"U"};
    QTest::newRow("address") << QStringLiteral("example.org") << QStringList {"A"};
    QTest::newRow("notes") << QStringLiteral("pin") << QStringList {"N"};
    QTest::newRow("category, non-ASCII case") << QStringLiteral("ÄRZTE") << QStringList {"C"};
    QTest::newRow("secret is not searched") << QStringLiteral("hunter2") << QStringList {};
    QTest::newRow("id is not searched") << QStringLiteral("q") << QStringList {};
    QTest::newRow("stamp is not searched") << QStringLiteral("2024") << QStringList {};
    // The title is "GMail x" with nothing before it, so trimming the search would wrongly bring
    // back T.
    QTest::newRow("spaces are not trimmed") << QStringLiteral(" gmail") << QStringList {};
    // Found in the title of T and at the end of the address of A, so it shows that one search
    // looks at several fields.
    QTest::newRow("shared by two") << QStringLiteral("x") << QStringList {"T", "A"};
}

void RecordModelsTest::searchKeepsTheNamedFields()
{
    QFETCH(QString, search);
    QFETCH(QStringList, ids);
    QList<VaultRecord> records;
    // The title "-" keeps the id out of the searched text. The reference points into the list and
    // may dangle after the next append, so it is used at once. The stamps fall from call to call,
    // which makes the order of the calls the expected order.
    auto add = [&](const char* id, const char* updated) -> VaultRecord& {
        records.append(rec(QString::fromLatin1(id), QString::fromLatin1(updated), QStringLiteral("-")));
        return records.last();
    };
    add("T", "2024-06").title = QStringLiteral("GMail x");
    add("U", "2024-05").username = QStringLiteral("Alice");
    add("A", "2024-04").url = QStringLiteral("https://Example.org/x");
    add("N", "2024-03").notes = QStringLiteral("PIN 1234");
    add("C", "2024-02").category = QStringLiteral("Ärzte");
    add("Q", "2024-01").secret = QStringLiteral("hunter2");
    Models m;
    m.list.reset(records);
    m.shown.setSearch(search);
    QCOMPARE(shownIds(m.shown), ids);
    QCOMPARE(m.shown.count(), ids.size());
}

void RecordModelsTest::newestFirstEqualStampsInListOrder()
{
    Models m;
    m.list.reset({rec("a", "2024-01"), rec("b", "2024-03"), rec("c", "2024-01"), rec("d", "2024-02"),
                  rec("e", "2024-03")});
    // b and e share "2024-03" and come first in list order, then d, then a and c with "2024-01".
    QCOMPARE(shownIds(m.shown), (QStringList {"b", "e", "d", "a", "c"}));
    // A record appended with an existing stamp goes after the ones before it in the list.
    m.list.append(rec("f", "2024-03"));
    QCOMPARE(shownIds(m.shown), (QStringList {"b", "e", "f", "d", "a", "c"}));
    // A new stamp moves the row; among equals it takes its list place.
    m.list.replace(0, rec("a", "2024-03"));
    // Four records now share "2024-03", at list places 0, 1, 4 and 5: a, b, e, f. So a goes to the
    // very top, not behind the ones already there.
    QCOMPARE(shownIds(m.shown), (QStringList {"a", "b", "e", "f", "d", "c"}));
}

void RecordModelsTest::changesAreRowSignalsNotResets()
{
    Models m;
    m.list.reset({rec("a", "2024-01"), rec("b", "2024-02"), rec("c", "2024-03")});
    // Attached after the first reset, so that one is not counted and any reset seen later comes
    // from the changes below.
    Mirror view(&m.shown);
    QSignalSpy inserted(&m.shown, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&m.shown, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&m.shown, &QAbstractItemModel::dataChanged);

    // The screen order is c, b, a, so b is row 1 in both models. Its stamp stays the same, so only
    // a data change is due.
    m.list.replace(1, rec("b", "2024-02", QStringLiteral("renamed")));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(0).toModelIndex().row(), 1);
    QCOMPARE(m.shown.index(1, 0).data(RecordListModel::TitleRole).toString(), QStringLiteral("renamed"));

    m.list.append(rec("d", "2024-02"));
    QCOMPARE(inserted.count(), 1);
    // d ties with b and follows it in the list, so the rows become c, b, d, a, with d at 2.
    QCOMPARE(inserted.first().at(1).toInt(), 2);

    m.list.remove(0);
    QCOMPARE(removed.count(), 1);
    // a is first in the list but oldest, so it leaves the screen from row 3.
    QCOMPARE(removed.first().at(1).toInt(), 3);

    // The list is now b, c, d. With the newest stamp, d goes from the bottom row to the top, which
    // must be reported as one move and not as a removal and an insertion.
    m.list.replace(2, rec("d", "2024-04"));
    QCOMPARE(view.moves, 1);
    QCOMPARE(view.resets, 0);
    QCOMPARE(view.ids(), (QStringList {"d", "c", "b"}));
    QCOMPARE(view.ids(), shownIds(m.shown));

    // A record the search hides leaves the rows, and comes back when it matches again.
    m.shown.setSearch(QStringLiteral("renamed"));
    QCOMPARE(shownIds(m.shown), QStringList {"b"});
    // Taken after the search is set, so however that change was reported, only the replacements
    // below are held to causing no reset.
    const int resetsBefore = view.resets;
    // No title is given, so it falls back to "b" and no longer contains the searched word.
    m.list.replace(0, rec("b", "2024-02"));
    QCOMPARE(m.shown.count(), 0);
    m.list.replace(1, rec("c", "2024-03", QStringLiteral("renamed too")));
    QCOMPARE(shownIds(m.shown), QStringList {"c"});
    QCOMPARE(view.resets, resetsBefore);
    QCOMPARE(view.ids(), shownIds(m.shown));
}

void RecordModelsTest::revealFollowsEquivalentIdSpellings()
{
    // The same word in two spellings: one code point for the accented letter, or a plain e
    // followed by a combining accent. As strings they differ, so a plain comparison of ids would
    // miss the record.
    const QString composed = QStringLiteral("caf\u00E9");
    const QString decomposed = QStringLiteral("cafe\u0301");
    Models m;
    VaultRecord cafe = rec(decomposed, "2024-01");
    cafe.secret = QStringLiteral("s-cafe");
    VaultRecord plain = rec("plain", "2024-02");
    plain.secret = QStringLiteral("s-plain");
    m.list.reset({cafe, plain});
    QSignalSpy changed(&m.shown, &QAbstractItemModel::dataChanged);

    // The secret reaches the screens with the reveal, and only then.
    QVERIFY(m.shown.index(1, 0).data(RecordListModel::SecretRole).toString().isEmpty());
    m.list.toggleReveal(composed);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(2).value<QList<int>>(),
             (QList<int> {RecordListModel::SecretRole, RecordListModel::RevealedRole}));
    // The older of the two records, so it stands first in the list but in row 1 on the screen.
    QCOMPARE(changed.first().at(0).toModelIndex().row(), 1);
    QVERIFY(m.shown.index(1, 0).data(RecordListModel::RevealedRole).toBool());
    QVERIFY(!m.shown.index(0, 0).data(RecordListModel::RevealedRole).toBool());
    QCOMPARE(m.shown.index(1, 0).data(RecordListModel::SecretRole).toString(), m.list.at(0).secret);
    QVERIFY(!m.list.at(0).secret.isEmpty());
    QVERIFY(m.shown.index(0, 0).data(RecordListModel::SecretRole).toString().isEmpty());
    QVERIFY(m.list.isRevealed(decomposed));

    // An id no record has is held too; clearing tells every revealed row.
    m.list.toggleReveal(QStringLiteral("nobody"));
    m.list.toggleReveal(QStringLiteral("plain"));
    QCOMPARE(m.list.revealedIds().size(), 3);
    // Drops the signals of the toggles above, so that only those from clearing are counted. Three
    // ids are held but only two have rows, hence two signals.
    changed.clear();
    m.list.clearRevealed();
    QCOMPARE(changed.count(), 2);
    QVERIFY(!m.shown.index(0, 0).data(RecordListModel::RevealedRole).toBool());
    QVERIFY(!m.shown.index(1, 0).data(RecordListModel::RevealedRole).toBool());
    // Toggling twice leaves the set as it was.
    m.list.toggleReveal(decomposed);
    m.list.toggleReveal(composed);
    QVERIFY(m.list.revealedIds().isEmpty());
}

void RecordModelsTest::followingAMergeChangesOnlyTheRowsThatDiffer()
{
    Models m;
    QList<VaultRecord> ours {rec("a", "2024-01"), rec("b", "2024-02"), rec("c", "2024-03"), rec("d", "2024-04")};
    m.list.reset(ours);
    Mirror view(&m.shown);

    // Theirs: b gone, c changed, e added between, f at the end.
    QList<VaultRecord> merged {rec("a", "2024-01"), rec("e", "2024-05"), rec("c", "2024-06", QStringLiteral("new")),
                               rec("d", "2024-04"), rec("f", "2024-00")};
    m.list.follow(merged);
    QCOMPARE(m.list.records(), merged);
    QCOMPARE(view.resets, 0);
    QCOMPARE(view.ids(), shownIds(m.shown));
    // By stamp the rows are c, e, d, a, f. The stamp "2024-00" sorts below all the others, which
    // puts f last.
    QCOMPARE(shownIds(m.shown), expectedIds(merged, {}));

    // The kept records in another order: no row identity to follow, so one reset.
    QList<VaultRecord> reordered {merged.at(3), merged.at(0), merged.at(1), merged.at(2), merged.at(4)};
    m.list.follow(reordered);
    QCOMPARE(m.list.records(), reordered);
    QCOMPARE(view.resets, 1);
    QCOMPARE(view.ids(), shownIds(m.shown));

    // Many changes at once cost one reset rather than a row signal each.
    QList<VaultRecord> many;
    // The numbers are not padded, so "2023-99" sorts above "2023-100". That does no harm, as
    // expectedIds compares the same text in the same way.
    for (int i = 0; i < 500; ++i)
        many.append(rec(QStringLiteral("n%1").arg(i), QStringLiteral("2023-%1").arg(i)));
    m.list.follow(many);
    QCOMPARE(view.resets, 2);
    QCOMPARE(shownIds(m.shown), expectedIds(many, {}));
    // An identical list changes nothing.
    QSignalSpy any(&m.shown, &QAbstractItemModel::dataChanged);
    m.list.follow(many);
    QCOMPARE(any.count(), 0);
    QCOMPARE(view.resets, 2);
}

void RecordModelsTest::randomChangesMatchTheRuleAndTheSignals()
{
    // The fixed seed repeats the same steps on each run of a build, so a failure can be
    // reproduced.
    QRandomGenerator rng(20241217);
    // Few stamps and few words, so that ties in the order and matches in differing case come up
    // often.
    const QStringList stamps {"2024-01", "2024-02", "2024-03", "2024-04"};
    const QStringList words {"mail", "bank", "Mail", "shop", "MAP", "bar"};
    auto randomRecord = [&](const QString& id) {
        VaultRecord r = rec(id, stamps.at(rng.bounded(int(stamps.size()))), words.at(rng.bounded(int(words.size()))));
        r.notes = words.at(rng.bounded(int(words.size())));
        return r;
    };
    Models m;
    Mirror view(&m.shown);
    QList<VaultRecord> truth;
    int nextId = 0;
    const QStringList searches {"", "ma", "a", "bank", "zzz", "MAI"};
    for (int step = 0; step < 600; ++step) {
        const int op = rng.bounded(8);
        // Also taken when the list is empty, because removing and replacing need a row to pick.
        if (op <= 2 || truth.isEmpty()) {
            truth.append(randomRecord(QStringLiteral("id%1").arg(nextId++)));
            m.list.append(truth.last());
        } else if (op == 3) {
            const int i = rng.bounded(int(truth.size()));
            truth.removeAt(i);
            m.list.remove(i);
        } else if (op == 4 || op == 5) {
            const int i = rng.bounded(int(truth.size()));
            // Keeps the id but draws new stamp and texts, so one replacement may move the row,
            // hide it, bring it back or only change its data.
            truth[i] = randomRecord(truth.at(i).id);
            m.list.replace(i, truth.at(i));
        } else if (op == 6) {
            m.shown.setSearch(searches.at(rng.bounded(int(searches.size()))));
        } else {
            // A merge: a few removed, changed and added, the rest kept in order.
            QList<VaultRecord> next;
            for (const VaultRecord& r : std::as_const(truth)) {
                // 0 drops the record, 1 changes it under its id, 2 keeps it and adds a new one
                // behind it, the rest keep it. So a, b, c with 0, 1, 2 become a changed b, c and a
                // new record. Kept records never swap places.
                const int fate = rng.bounded(6);
                if (fate == 0)
                    continue;
                next.append(fate == 1 ? randomRecord(r.id) : r);
                if (fate == 2)
                    next.append(randomRecord(QStringLiteral("id%1").arg(nextId++)));
            }
            truth = next;
            m.list.follow(truth);
        }
        // Checked after each step, so a failure shows at the change that caused it: first the list
        // itself, then the filter against the rule, then the signals against the filter.
        QCOMPARE(m.list.records(), truth);
        QCOMPARE(shownIds(m.shown), expectedIds(truth, m.shown.search()));
        QCOMPARE(view.ids(), shownIds(m.shown));
    }
    // Makes sure the run reached the mirror's handling of moves at least once.
    QVERIFY(view.moves > 0);
}

QTEST_GUILESS_MAIN(RecordModelsTest)
#include "test_record_models.moc"
