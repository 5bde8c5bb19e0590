// What the panel says and where it puts it: the settings' "取消" forgets, stale messages
// go, one status line, the unlock screen after a re-read, and rows and bars that stay put.

#include "UiFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QTcpServer>
#include <algorithm>
#include <QTemporaryDir>

using namespace ui;

namespace {

const QString kPassword = QStringLiteral("correct horse");

// Gives the one item of that name below root. No match and several matches both come back null, so
// a name used twice shows up as a missing item rather than as an arbitrary pick.
QQuickItem* child(QQuickItem* root, const QString& name)
{
    QList<QQuickItem*> found;
    collect(root, name, found);
    return found.size() == 1 ? found.first() : nullptr;
}

// Maps just the top left corner and takes the size as the item has it, which holds for items that
// are neither scaled nor rotated. The item must not be null.
QRectF sceneRect(QQuickItem* i)
{
    return QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height()));
}

// The list's rows from top to bottom as they stand on the screen.
QList<QQuickItem*> rowsInOrder(QQuickWindow* w)
{
    QList<QQuickItem*> rows = findVisible(w, QStringLiteral("recordRow"));
    // Sorting by scene y turns an index into a place on the screen, whatever order the item tree
    // holds: value(0) is the topmost visible row.
    std::sort(rows.begin(), rows.end(), [](QQuickItem* a, QQuickItem* b) { return sceneRect(a).y() < sceneRect(b).y(); });
    return rows;
}

// A null item gives an invalid colour. That fails a comparison with an expected colour, but it
// passes a "is not this colour" check, so such a check needs the item verified first.
QColor colorOf(QQuickItem* i)
{
    return i ? i->property("color").value<QColor>() : QColor();
}

// Every visible text on the panel that reads exactly `text`.
int shownTimes(QQuickWindow* w, const QString& text)
{
    // isVisible() already takes hidden ancestors into account, while opacity() is the label's own
    // value only. The text must match whole: a label that merely contains it is not counted.
    QList<QQuickItem*> labels;
    collectByClass(w->contentItem(), "QQuickText", labels);
    int n = 0;
    for (QQuickItem* l : labels)
        if (l->isVisible() && l->opacity() > 0 && textOf(l) == text)
            ++n;
    return n;
}

} // namespace

// Runs each test on a panel of its own against one shared loopback provider. A test puts the
// provider into the state it needs, by seeding an envelope, leaving it empty or injecting errors,
// and only then starts the harness, because the first read happens during the start. After that it
// acts through the window or the view model, waits for the asynchronous work, and lets the scene
// settle before it looks at items.
class TruthTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The provider has to be up before any test builds its configuration from it; if this
        // fails, Qt Test runs none of the tests.
        m_server.setToken(kToken);
        QVERIFY(m_server.start());
    }
    void init()
    {
        // A test that stops at a failed check never reaches its own clean-up, so gists, injected
        // errors and copied text are dropped here, before the next one starts.
        m_server.clearGists();
        m_server.clearInjections();
        QApplication::clipboard()->clear();
    }
    void cleanupTestCase() { releaseConnections(); }

    void settingsCancelShowsTheSavedValuesAgain();
    void staleUnlockTextsGoWhenTyping();
    void oneStatusLineAndTheCountdownKept();
    void reReadThatFindsNoVaultIsNoFailure();
    void undoBarLeavesTheRowsInPlace();
    void testButtonFitsBothTexts();
    void cipherViewShowsWholeLines();
    void rowsSubtitleAndButtonColumns();

private:
    // Opens the vault through the view model, not the keyboard. The envelope must have been sealed
    // with kPassword and seeded before the harness started.
    void unlock(PanelHarness& h)
    {
        h.vm->setPassword(kPassword);
        QCoro::waitFor(h.vm->unlockTask());
        QVERIFY(!h.vm->locked());
        settle(h.window());
    }
    GistServer m_server {GistServer::Mode::GitHub};
};

void TruthTest::settingsCancelShowsTheSavedValuesAgain()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    // Read before anything is typed, so it is the value both passes must find again.
    const QString savedApi = vm.settings()->githubApi();

    for (const char* how : {"button", "Escape"}) {
        vm.setShowingSettings(true);
        settle(w);
        QVERIFY(retype(w, QStringLiteral("githubApiField"), QStringLiteral("http://127.0.0.1:9/typed")));
        QVERIFY(click(w, QStringLiteral("testConnectionButton")));
        // The message has to be there first; otherwise finding it empty after the cancel would
        // prove nothing.
        QVERIFY(waitFor([&] { return !vm.testingConnection() && !vm.errorMessage().isEmpty(); }));
        settle(w);
        QVERIFY(item(w, QStringLiteral("settingsMessage")));
        // how is a plain char pointer; wrapping it in a QByteArray compares the characters instead
        // of the addresses.
        if (QByteArray(how) == "button")
            QVERIFY(click(w, QStringLiteral("settingsCancelButton")));
        else
            QTest::keyClick(w, Qt::Key_Escape);
        settle(w);
        QCOMPARE(h.screen(), QStringLiteral("unlockView"));
        // The verdict about the dropped values is gone with them.
        QCOMPARE(vm.errorMessage(), QString());
        QVERIFY(!item(w, QStringLiteral("unlockError")));
        // Opening the settings a second time checks what the form itself shows, not only that the
        // view model dropped the message.
        vm.setShowingSettings(true);
        settle(w);
        QCOMPARE(textOf(item(w, QStringLiteral("githubApiField"))), savedApi);
        QVERIFY2(!item(w, QStringLiteral("settingsMessage")), how);
        QTest::keyClick(w, Qt::Key_Escape);
        settle(w);
    }
}

void TruthTest::staleUnlockTextsGoWhenTyping()
{
    // A new vault whose two passwords differ, then an existing one with a wrong password.
    for (const bool isNew : {true, false}) {
        // The new vault has to come first: init() left the provider empty, and once this seeds an
        // envelope the vault counts as an existing one.
        if (!isNew)
            seedEnvelope(m_server, sealText({}, kPassword));
        PanelHarness h;
        VaultViewModel& vm = h.start(providerConfig(m_server));
        QQuickWindow* w = h.window();
        QCOMPARE(vm.isNew(), isNew);
        QVERIFY(type(w, QStringLiteral("passwordField"), QStringLiteral("one")));
        if (isNew)
            QVERIFY(type(w, QStringLiteral("confirmField"), QStringLiteral("two")));
        QTest::keyClick(w, Qt::Key_Return);
        QVERIFY(waitFor([&] { return !vm.busy() && !vm.errorMessage().isEmpty(); }));
        settle(w);
        QQuickItem* error = item(w, QStringLiteral("unlockError"));
        QVERIFY(error);
        QCOMPARE(colorOf(error), QColor(QStringLiteral("#d70015")));
        QVERIFY2(textOf(error) == QStringLiteral("两次输入不一致") || textOf(error).startsWith(QStringLiteral("解密失败")),
                 qPrintable(textOf(error)));
        // The refused password is selected; typing replaces it and the message goes.
        keyText(w, QStringLiteral("x"));
        settle(w);
        QVERIFY2(!item(w, QStringLiteral("unlockError")), qPrintable(vm.errorMessage()));
    }
}

void TruthTest::oneStatusLineAndTheCountdownKept()
{
    const VaultRecord a = makeRecord("甲", "", "u", "secret-a", "");
    const VaultRecord b = makeRecord("乙", "", "u", "secret-b", "");
    seedEnvelope(m_server, sealText({a, b}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlock(h);

    // A change that reached the provider: "已同步" once on the screen.
    VaultRecord c = makeRecord("丙", "", "", "s", "");
    vm.saveRecord(c);
    QVERIFY(waitFor([&] { return !vm.syncing() && vm.syncState() == QStringLiteral("synced"); }));
    settle(w);
    QCOMPARE(vm.status(), QStringLiteral("已同步"));
    QCOMPARE(shownTimes(w, QStringLiteral("已同步")), 1);

    // The copy countdown keeps the line while a delete's write comes and goes.
    vm.copySecret(a.secret);
    settle(w);
    const QString countdown = textOf(item(w, QStringLiteral("statusText")));
    // Only the start is compared, here and after the delete, since the rest of a countdown changes
    // as time passes.
    QVERIFY2(countdown.startsWith(QStringLiteral("已复制密码，")), qPrintable(countdown));
    vm.deleteRecord(b.id);
    QVERIFY(waitFor([&] { return !vm.syncing(); }));
    settle(w);
    QVERIFY2(textOf(item(w, QStringLiteral("statusText"))).startsWith(QStringLiteral("已复制密码，")),
             qPrintable(textOf(item(w, QStringLiteral("statusText")))));
    QCOMPARE(shownTimes(w, QStringLiteral("已同步")), 0);

    // A failing sync: one red line with "重试", not a second line beside the status.
    m_server.injectStatus("PATCH", QString(), 500, 1000);
    m_server.injectStatus("POST", QString(), 500, 1000);
    vm.copyAccount(a.username);
    vm.saveRecord(makeRecord("丁", "", "", "s", ""));
    // Either end state will do, because the checks below compare with syncMessage() and not with a
    // fixed text.
    QVERIFY(waitFor([&] { return vm.syncState() == QStringLiteral("failed") || vm.syncState() == QStringLiteral("offline"); }, 60000));
    settle(w);
    QQuickItem* status = item(w, QStringLiteral("statusText"));
    QCOMPARE(textOf(status), vm.syncMessage());
    QCOMPARE(colorOf(status), QColor(QStringLiteral("#d70015")));
    QCOMPARE(shownTimes(w, vm.syncMessage()), 1);
    QVERIFY(item(w, QStringLiteral("retryButton")));
    // Must come before the click, or the retry would run into the same injected errors.
    m_server.clearInjections();
    QVERIFY(click(w, QStringLiteral("retryButton")));
    QVERIFY(waitFor([&] { return vm.syncState() == QStringLiteral("synced"); }, 60000));
    settle(w);
    QVERIFY(!item(w, QStringLiteral("retryButton")));
}

void TruthTest::reReadThatFindsNoVaultIsNoFailure()
{
    // The first read fails; the unlock's own read finds the provider empty.
    m_server.injectStatus("GET", QStringLiteral("/gists"), 500, 2);
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    // A failed read is not taken for an empty provider: the form still asks for the existing
    // password and does not offer to create a vault.
    QVERIFY(!vm.isNew());
    // Nothing was seeded, so with the errors gone the unlock's read succeeds and finds no
    // envelope.
    m_server.clearInjections();
    QVERIFY(type(w, QStringLiteral("passwordField"), kPassword));
    QTest::keyClick(w, Qt::Key_Return);
    QVERIFY(waitFor([&] { return !vm.busy() && vm.isNew(); }));
    settle(w);
    QQuickItem* message = item(w, QStringLiteral("unlockError"));
    // Needed for the colour check below, which a missing item would pass.
    QVERIFY(message);
    QVERIFY(textOf(message) != QStringLiteral("连接成功，还没有密文"));
    QCOMPARE(textOf(message), QStringLiteral("存储中没有密文，输入两次新的主密码即可创建芸笥"));
    QVERIFY(colorOf(message) != QColor(QStringLiteral("#d70015")));
    // The form is the one that creates.
    QVERIFY(item(w, QStringLiteral("confirmField")));
    QCOMPARE(textOf(item(w, QStringLiteral("unlockButton"))), QStringLiteral("创建并解锁"));
}

void TruthTest::undoBarLeavesTheRowsInPlace()
{
    QList<VaultRecord> records;
    for (int i = 0; i < 30; ++i) {
        records << makeRecord(QStringLiteral("r%1").arg(i), "", "", "s", "");
        // r0 gets second 59 and r29 second 30, so no two records share a time and an order by time
        // has no ties.
        records.last().updated = QStringLiteral("2024-01-01T00:00:%1Z").arg(59 - i, 2, 10, QLatin1Char('0'));
    }
    seedEnvelope(m_server, sealText(records, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlock(h);
    QVERIFY(waitFor([&] { return !vm.syncing(); }));
    settle(w);
    QQuickItem* list = item(w, QStringLiteral("recordList"));
    const QRectF before = sceneRect(list);
    // value() counts from zero, so this is the third row from the top, and value(3) is the one
    // expected to move up into its place. With too few rows it gives null.
    QQuickItem* second = rowsInOrder(w).value(2);
    QVERIFY(second);
    // Title and pointer position are both taken before the click, since the delete changes the
    // rows they are read from.
    const QString nextTitle = textOf(child(rowsInOrder(w).value(3), QStringLiteral("recordTitle")));
    const QPointF pointer = list->mapFromScene(sceneRect(child(second, QStringLiteral("deleteButton"))).center());
    QVERIFY(click(w, child(second, QStringLiteral("deleteButton"))));
    QVERIFY(vm.canUndo());
    settle(w);
    QQuickItem* bar = item(w, QStringLiteral("undoBar"));
    QVERIFY(bar);
    QCOMPARE(textOf(item(w, QStringLiteral("undoText"))), vm.undoText());
    // The list keeps its place and size; the bar lies over its foot.
    QCOMPARE(sceneRect(list), before);
    QVERIFY(before.contains(sceneRect(bar)));
    // Under the pointer now: the row that followed the deleted one, not a shifted one.
    int index = -1;
    // indexAt() wants content coordinates, while pointer is relative to the list's visible top, so
    // the scroll offset is added: y 100 with contentY 40 asks for 140. It answers -1 where there
    // is no row.
    QVERIFY(QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, pointer.x()),
                                      Q_ARG(qreal, pointer.y() + list->property("contentY").toReal())));
    QVERIFY(index >= 0);
    QCOMPARE(vm.filteredRecordList().at(index).title, nextTitle);
    QVERIFY(click(w, QStringLiteral("undoButton")));
    QVERIFY(!vm.canUndo());
    QVERIFY(!item(w, QStringLiteral("undoBar")));
    QCOMPARE(sceneRect(list), before);
}

void TruthTest::testButtonFitsBothTexts()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    vm.setShowingSettings(true);
    settle(w);
    QQuickItem* button = item(w, QStringLiteral("testConnectionButton"));
    QVERIFY(button);
    const qreal idleWidth = button->width();
    const QRectF cancelBefore = sceneRect(item(w, QStringLiteral("settingsCancelButton")));
    // The text may take the button's width less both paddings, with half a pixel for rounding:
    // width 100 and paddings of 12 leave 76, so 76.5 still fits. An elided text counts as not
    // fitting.
    auto fits = [&] {
        QQuickItem* content = button->property("contentItem").value<QQuickItem*>();
        const qreal room = button->width() - button->property("leftPadding").toReal() - button->property("rightPadding").toReal();
        return content && content->implicitWidth() <= room + 0.5 && !content->property("truncated").toBool();
    };
    QVERIFY(fits());
    // A provider that never answers keeps the test running.
    QTcpServer silent;
    // listen() picks a free port. Connections open but nobody replies, so the request stays
    // pending through the checks below.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    vm.settings()->setGithubApi(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    vm.testConnection();
    settle(w);
    QVERIFY(vm.testingConnection());
    QCOMPARE(textOf(button), QStringLiteral("正在测试…"));
    QVERIFY(fits());
    // The idle width must already have room for the longer of the two texts.
    QCOMPARE(button->width(), idleWidth);
    // The buttons beside it stay where they were across the row.
    const QRectF cancelNow = sceneRect(item(w, QStringLiteral("settingsCancelButton")));
    QCOMPARE(cancelNow.x(), cancelBefore.x());
    QCOMPARE(cancelNow.width(), cancelBefore.width());
}

void TruthTest::cipherViewShowsWholeLines()
{
    // Long notes make an envelope of many lines.
    seedEnvelope(m_server, sealText({makeRecord("甲", "", "", "s", "", QString(3000, QChar('n')))}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlock(h);
    vm.setShowingCipher(true);
    settle(w);
    QQuickItem* view = item(w, QStringLiteral("cipherView"));
    QQuickItem* lines = item(w, QStringLiteral("cipherText"));
    QVERIFY(view && lines);
    QVERIFY(view->height() <= 100);
    // Lines wholly outside the shown area are skipped; one that crosses an edge fails. With
    // 200..290 shown, a line at 280..295 intersects it and ends past 290.5.
    auto onlyWholeLines = [&](const char* where) {
        settle(w);
        const QRectF shown = sceneRect(lines);
        QVERIFY2(sceneRect(view).contains(shown), where);
        int seen = 0;
        for (QQuickItem* line : findVisible(w, QStringLiteral("cipherLine"))) {
            const QRectF r = sceneRect(line);
            if (!r.intersects(shown) || r.height() <= 0)
                continue;
            // Anything of a line in sight is all of it.
            QVERIFY2(r.top() >= shown.top() - 0.5 && r.bottom() <= shown.bottom() + 0.5,
                     qPrintable(QStringLiteral("%1: line %2..%3 in %4..%5").arg(QString::fromLatin1(where)).arg(r.top())
                                    .arg(r.bottom()).arg(shown.top()).arg(shown.bottom())));
            ++seen;
        }
        // Without a minimum, an empty view would pass, as the loop would have nothing to check.
        QVERIFY2(seen >= 5, where);
    };
    onlyWholeLines("at the top");
    // At the end of the list the top edge is the one that could cut a line.
    QMetaObject::invokeMethod(lines, "positionViewAtEnd");
    onlyWholeLines("at the end");
}

void TruthTest::rowsSubtitleAndButtonColumns()
{
    // The four cases cover category and account each present or absent; a missing part must leave
    // no stray space in the subtitle.
    struct Case {
        const char* title;
        const char* category;
        const char* username;
        const char* subtitle;
    };
    const QList<Case> cases {
        {"both", "工作", "li", "工作 li"},
        {"no category", "", "li", "li"},
        {"no account", "工作", "", "工作"},
        {"neither", "", "", ""},
    };
    QList<VaultRecord> records;
    for (const Case& c : cases)
        records << makeRecord(QString::fromUtf8(c.title), QString::fromUtf8(c.category), QString::fromUtf8(c.username),
                              QStringLiteral("a-secret-of-some-length"), "");
    seedEnvelope(m_server, sealText(records, kPassword));
    PanelHarness h;
    h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlock(h);

    // The first row sets each button's x and later rows are held to it: after 310.0, 310.4 passes
    // and 310.5 fails.
    QMap<QString, qreal> columns; // button name -> its x on the screen
    for (const Case& c : cases) {
        // Found by title, since the list need not show the records in the order of cases.
        QQuickItem* row = nullptr;
        for (QQuickItem* r : findVisible(w, QStringLiteral("recordRow")))
            if (textOf(child(r, QStringLiteral("recordTitle"))) == QString::fromUtf8(c.title))
                row = r;
        QVERIFY2(row, c.title);
        QCOMPARE(textOf(child(row, QStringLiteral("recordSubtitle"))), QString::fromUtf8(c.subtitle));
        for (const char* b : {"revealButton", "copyButton", "copyAccountButton", "editButton", "deleteButton"}) {
            QQuickItem* button = child(row, QString::fromLatin1(b));
            QVERIFY(button);
            const qreal x = sceneRect(button).x();
            if (!columns.contains(QString::fromLatin1(b)))
                columns.insert(QString::fromLatin1(b), x);
            QVERIFY2(qAbs(columns.value(QString::fromLatin1(b)) - x) < 0.5, qPrintable(QStringLiteral("%1 %2").arg(c.title, b)));
        }
        // Without an account there is nothing to copy: the button keeps its place, not its use.
        QQuickItem* copyAccount = child(row, QStringLiteral("copyAccountButton"));
        // For "li" both checks expect true, for an empty account both expect false. The button is
        // hidden by opacity, which keeps its space in the row, so child() and the column check
        // above still cover it.
        QCOMPARE(copyAccount->isEnabled(), QByteArray(c.username) != "");
        QCOMPARE(copyAccount->opacity() > 0, QByteArray(c.username) != "");
    }
}

int main(int argc, char** argv)
{
    return runPanelTest<TruthTest>(argc, argv);
}

#include "test_ui_truth.moc"
