// The record list keeps its place: copying, revealing, editing and deleting a row leave the
// list scrolled where it was, and a saved record that moved is brought into sight.

#include "UiFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QTemporaryDir>

using namespace ui;

namespace {

// Scrolls a long list to its middle, acts on single rows and compares the scroll offset and the
// first visible row before and after. The seeded records are built so that row number, title and
// secret all follow from one index, which lets a test work out what a row must show. The helpers
// query the ListView through its invokable methods, and rows are looked up again for each step
// since an action can replace their items. unlockedList prepares the same starting point for both
// tests and has to run before anything else.
const QString kPassword = QStringLiteral("correct horse");
// Keep this to two digits: titles and stamps are padded to width 2, and a third digit would break
// their text order.
constexpr int kRecords = 60;
constexpr int kListViewBeginning = 1; // ListView.Beginning

// Record i is shown at row i: the stamps fall with i.
QList<VaultRecord> seeded()
{
    QList<VaultRecord> out;
    for (int i = 0; i < kRecords; ++i) {
        VaultRecord r = makeRecord(QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("c"),
                                   QStringLiteral("user%1").arg(i), QStringLiteral("secret-%1").arg(i), {});
        // Record 0 gets 60 in the hour's place and record 59 gets 01, so the text order falls as i
        // rises.
        r.updated = QStringLiteral("2024-01-01T%1:00:00Z").arg(kRecords - i, 2, 10, QLatin1Char('0'));
        out.append(r);
    }
    return out;
}

// Yields null for a row the ListView has not instantiated, which is usual for rows far outside the
// viewport.
QQuickItem* rowItem(QQuickItem* list, int row)
{
    QQuickItem* out = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, out), Q_ARG(int, row));
    return out;
}

int firstVisibleRow(QQuickItem* list)
{
    int row = -1;
    // indexAt takes content coordinates. One unit below the top edge lands inside the first row
    // rather than on the border between two; a point with no row under it gives -1.
    const qreal y = list->property("contentY").toReal() + 1;
    QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, 1.0), Q_ARG(qreal, y));
    return row;
}

// Rows repeat the same object names, so the search is limited to one row. No match and several
// matches both give null.
QQuickItem* inRow(QQuickItem* row, const QString& name)
{
    QList<QQuickItem*> found;
    collect(row, name, found);
    return found.size() == 1 ? found.first() : nullptr;
}

// The row's item lies wholly inside the list's viewport.
bool inSight(QQuickItem* list, int row)
{
    QQuickItem* it = rowItem(list, row);
    if (!it || !it->isVisible())
        return false;
    const qreal top = list->property("contentY").toReal();
    // Half a unit of slack absorbs rounding. With top 100 and a list height of 300, a row 40 high
    // at y 360 ends at 400 and counts; at y 361 it ends at 401, past 400.5, and does not.
    return it->y() >= top - 0.5 && it->y() + it->height() <= top + list->height() + 0.5;
}

} // namespace

class ListPlaceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_server.setToken(kToken);
        QVERIFY(m_server.start());
    }
    void cleanupTestCase() { releaseConnections(); }

    void actionsKeepTheScrollPosition();
    void savedRecordIsBroughtIntoSight();

private:
    QQuickItem* unlockedList(PanelHarness& h);
    GistServer m_server {GistServer::Mode::GitHub};
};

// Failures are reported as null because QVERIFY returns without a value and so fits only void
// functions; callers must check the result. The password is typed without a click, so the unlock
// screen has to have focused its field. The list belongs to the panel in h and must not be used
// after it.
QQuickItem* ListPlaceTest::unlockedList(PanelHarness& h)
{
    seedEnvelope(m_server, sealText(seeded(), kPassword));
    h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    keyText(w, kPassword);
    QTest::keyClick(w, Qt::Key_Return);
    if (!waitFor([&] { return !h.vm->locked(); }))
        return nullptr;
    settle(w);
    QQuickItem* list = item(w, QStringLiteral("recordList"));
    if (!list)
        return nullptr;
    // Row 20 at the top leaves rows to scroll to in both directions, so a jump either way would
    // show.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 20), Q_ARG(int, kListViewBeginning));
    settle(w);
    return list;
}

void ListPlaceTest::actionsKeepTheScrollPosition()
{
    PanelHarness h;
    QQuickItem* list = unlockedList(h);
    QVERIFY(list);
    QQuickWindow* w = h.window();
    VaultViewModel& vm = *h.vm;
    const qreal scrolled = list->property("contentY").toReal();
    // At offset 0 a list that had jumped back to the top would pass unnoticed.
    QVERIFY(scrolled > 0);
    const int first = firstVisibleRow(list);
    // The titles expected below are built without padding, so they match the seeded ones only from
    // row 10 on. The upper bound keeps the rows used, up to first + 3, inside the list.
    QVERIFY(first >= 10 && first + 4 < kRecords);

    // Settles first so that a late layout change is caught too, then demands the exact same
    // offset. The warning gives the new position, which a failed QVERIFY alone would not.
    auto samePlace = [&](const char* after) {
        settle(w);
        if (list->property("contentY").toReal() != scrolled || firstVisibleRow(list) != first) {
            qWarning("moved after %s: contentY %f, first row %d", after, list->property("contentY").toReal(),
                     firstVisibleRow(list));
            return false;
        }
        return true;
    };

    // Copy.
    QVERIFY(click(w, inRow(rowItem(list, first + 2), QStringLiteral("copyButton"))));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("secret-%1").arg(first + 2));
    QVERIFY(samePlace("copy"));

    // Reveal: the row shows its secret, the list stays.
    QVERIFY(click(w, inRow(rowItem(list, first + 1), QStringLiteral("revealButton"))));
    QCOMPARE(textOf(inRow(rowItem(list, first + 1), QStringLiteral("recordSecret"))), QStringLiteral("secret-%1").arg(first + 1));
    QVERIFY(samePlace("reveal"));

    // Edit, then cancel.
    QVERIFY(click(w, inRow(rowItem(list, first + 3), QStringLiteral("editButton"))));
    QCOMPARE(h.screen(), QStringLiteral("recordEditorView"));
    QCOMPARE(VaultViewModelProbe::editingRecord(vm)->title, QStringLiteral("r%1").arg(first + 3));
    QTest::keyClick(w, Qt::Key_Escape);
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QVERIFY(samePlace("edit"));

    // Delete a row below the first: the rows above it and the scroll stay; the revealed row too.
    QVERIFY(click(w, inRow(rowItem(list, first + 2), QStringLiteral("deleteButton"))));
    QCOMPARE(vm.recordList().size(), kRecords - 1);
    QVERIFY(samePlace("delete"));
    // With first at 20, row 22 is deleted: r23 moves up into row 22, while row 21 still shows its
    // revealed secret.
    QCOMPARE(textOf(inRow(rowItem(list, first + 2), QStringLiteral("recordTitle"))), QStringLiteral("r%1").arg(first + 3));
    QCOMPARE(textOf(inRow(rowItem(list, first + 1), QStringLiteral("recordSecret"))), QStringLiteral("secret-%1").arg(first + 1));

    // Undo puts the row back in its place.
    QVERIFY(click(w, QStringLiteral("undoButton")));
    QCOMPARE(vm.recordList().size(), kRecords);
    QVERIFY(samePlace("undo"));
    // The list sorts by stamp, so the record returns to this row only if undo restores its old
    // stamp.
    QCOMPARE(textOf(inRow(rowItem(list, first + 2), QStringLiteral("recordTitle"))), QStringLiteral("r%1").arg(first + 2));
}

void ListPlaceTest::savedRecordIsBroughtIntoSight()
{
    PanelHarness h;
    QQuickItem* list = unlockedList(h);
    QVERIFY(list);
    QQuickWindow* w = h.window();
    // Without this the check after the save would prove nothing.
    QVERIFY(!inSight(list, 0));

    // Saving stamps the record now, so it sorts first: the list follows it there.
    QVERIFY(click(w, inRow(rowItem(list, 24), QStringLiteral("editButton"))));
    QVERIFY(retype(w, QStringLiteral("titleField"), QStringLiteral("renamed")));
    QTest::keyClick(w, Qt::Key_Return);
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QCOMPARE(h.vm->filteredRecordList().first().title, QStringLiteral("renamed"));
    QVERIFY(inSight(list, 0));
    QCOMPARE(textOf(inRow(rowItem(list, 0), QStringLiteral("recordTitle"))), QStringLiteral("renamed"));
    // The rename must replace the record, not add a second one.
    QCOMPARE(list->property("count").toInt(), kRecords);

    // A save that keeps the record where it is leaves the list where it is.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 30), Q_ARG(int, kListViewBeginning));
    settle(w);
    const qreal scrolled = list->property("contentY").toReal();
    const int first = firstVisibleRow(list);
    // The last row has to be out of sight, or following the save would need no scrolling and the
    // test could not tell the difference.
    QVERIFY(first > 0 && !inSight(list, kRecords - 1));
    VaultRecord last = h.vm->filteredRecordList().last();
    last.notes = QStringLiteral("kept in place");
    // Saving directly, without the editor, keeps the old stamp, so the record stays last.
    h.vm->saveRecord(last);
    settle(w);
    QCOMPARE(list->property("contentY").toReal(), scrolled);
    QCOMPARE(firstVisibleRow(list), first);
}

int main(int argc, char** argv)
{
    return runPanelTest<ListPlaceTest>(argc, argv);
}

#include "test_ui_list.moc"
