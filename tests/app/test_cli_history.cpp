// history, restore and undelete run as the real program against the loopback gist
// server, with private home folders standing for machines.

#include "CliFixture.h"

// Drives the command line program through deleting, listing, undeleting and restoring vault
// records, and checks exit codes and printed text. init() starts the server before each test, and
// each test then builds its vault with real `add` and `rm` runs, so the gist's revisions are the
// data that the history commands read. Versions are taken from m_server straight after the write
// that made them, because later writes move the gist on to another version.
class TestCliHistory : public QObject, private CliServer {
    Q_OBJECT
private slots:
    void init();
    void removedHereUndeletedThere();
    void historyListsWhatChanged();
    void restoreAsksAndKeepsNewRecords();
    void unknownAndUnreadableVersions();
};

void TestCliHistory::init()
{
    startServer();
    // The argument is the real time less 1700000000, so 50000000 when the real clock reads
    // 1750000000. The server has to be started first, as m_server is used here.
    m_server->advanceClock(int(QDateTime::currentSecsSinceEpoch() - 1700000000));
}

void TestCliHistory::removedHereUndeletedThere()
{
    Machine a, b;
    a.configure(githubConfig());
    b.configure(githubConfig());
    QCOMPARE(a.run({"add", "--title", "网银", "--generate"}, kMaster + '\n' + kMaster + '\n').code, 0);
    QCOMPARE(a.run({"add", "--title", "邮箱", "--generate"}).code, 0);
    // The secret is generated, so it has to be read before `rm`; the later byte comparison shows
    // that the record came back with its content and not just its title.
    const Result secret = a.run({"show", "网银", "--field", "secret"});
    QCOMPARE(secret.code, 0);
    const Result rm = a.run({"rm", "网银"});
    QCOMPARE(rm.code, 0);
    QVERIFY2(rm.errText().contains(QStringLiteral("kestrune undelete")), qPrintable(rm.errText()));
    QCOMPARE(a.run({"list"}).lines().size(), 1);

    // The other machine never held the vault; the trash comes from the gist's revisions.
    const Result back = b.run({"undelete", "网银"});
    QCOMPARE(back.code, 0);
    QVERIFY2(back.outText().startsWith(QStringLiteral("已恢复：网银")), qPrintable(back.outText() + back.errText()));
    // Asked on the first machine although the second ran `undelete`: this passes only if the
    // recovered record reached the gist.
    QCOMPARE(a.run({"show", "网银", "--field", "secret"}).out, secret.out);
    // Nothing of that name is left to undelete.
    const Result again = b.run({"undelete", "网银"});
    QCOMPARE(again.code, 1);
    QVERIFY2(again.errText().contains(QStringLiteral("最近删除中没有")), qPrintable(again.errText()));
}

void TestCliHistory::historyListsWhatChanged()
{
    Machine a;
    a.configure(githubConfig());
    QCOMPARE(a.run({"add", "--title", "one", "--generate"}, kMaster + '\n' + kMaster + '\n').code, 0);
    QCOMPARE(a.run({"add", "--title", "two", "--generate"}).code, 0);
    QCOMPARE(a.run({"rm", "one"}).code, 0);
    const Result h = a.run({"history"});
    QCOMPARE(h.code, 0);
    QStringList stored;
    // Lines are split at tabs: field 2, counted from zero, selects the rows marked GitHub, and
    // everything from field 3 on is the summary. The newest change comes first, so index 0 is the
    // `rm` and index 1 the second `add`. value() gives an empty string when a row is absent, which
    // fails the comparison instead of stopping the program.
    for (const QString& line : h.lines())
        if (line.section(u'\t', 2, 2) == u"GitHub")
            stored << line.section(u'\t', 3);
    QCOMPARE(stored.value(0), QStringLiteral("新增 0，修改 0，删除 1"));
    QCOMPARE(stored.value(1), QStringLiteral("新增 1，修改 0，删除 0"));
    QCOMPARE(a.run({"history", "--page", "0"}).code, 1);
}

void TestCliHistory::restoreAsksAndKeepsNewRecords()
{
    Machine a;
    a.configure(githubConfig());
    QCOMPARE(a.run({"add", "--title", "old", "--generate"}, kMaster + '\n' + kMaster + '\n').code, 0);
    // Taken while the vault holds only "old"; the two writes that follow make this an earlier
    // version.
    const QString version = m_server->gists().first().version();
    QCOMPARE(a.run({"rm", "old"}).code, 0);
    QCOMPARE(a.run({"add", "--title", "new", "--generate"}).code, 0);

    // Not a terminal and no --yes: nothing changes.
    const Result refused = a.run({"restore", version.left(10)});
    QCOMPARE(refused.code, 2);
    QCOMPARE(a.run({"list"}).lines().size(), 1);

    const Result restored = a.run({"restore", version.left(10), "--yes"});
    QCOMPARE(restored.code, 0);
    // Without --exact the restore merges: "old" is added and "new" stays, giving two records.
    QVERIFY2(restored.outText().contains(QStringLiteral("新增 1，修改 0，删除 0")), qPrintable(restored.outText() + restored.errText()));
    QCOMPARE(a.run({"list"}).lines().size(), 2);
    // The way back is named: the version that held the state before.
    const QString undo = restored.errText().section(QStringLiteral("撤销：kestrune restore "), 1).section(u' ', 0, 0);
    QVERIFY(!undo.isEmpty());
    // With --exact the vault becomes what that version held, so "new" goes and only "old" is left.
    QCOMPARE(a.run({"restore", version.left(10), "--yes", "--exact"}).code, 0);
    QCOMPARE(a.run({"list"}).lines().size(), 1);
    QVERIFY(a.run({"list"}).outText().contains(QStringLiteral("old")));
}

void TestCliHistory::unknownAndUnreadableVersions()
{
    Machine a;
    a.configure(githubConfig());
    QCOMPARE(a.run({"add", "--title", "x", "--generate"}, kMaster + '\n' + kMaster + '\n').code, 0);
    // A copy, so the sealed text is still at hand after the first edit replaces it on the server.
    const auto gist = m_server->gists().first();
    m_server->editFile(gist.id, gist.files.firstKey(), QStringLiteral("not an envelope"));
    // Has to be read between the two edits, while the unreadable text is the current version.
    const QString junk = m_server->gists().first().version();
    // Put the vault back on top so the session opens.
    m_server->editFile(gist.id, gist.files.firstKey(), gist.files.first());
    const Result bad = a.run({"restore", junk.left(10), "--yes"});
    QCOMPARE(bad.code, 1);
    QVERIFY2(bad.errText().contains(QStringLiteral("无法读取：不是密文")), qPrintable(bad.errText()));
    const Result unknown = a.run({"restore", "0000000000", "--yes"});
    QCOMPARE(unknown.code, 1);
    QVERIFY2(unknown.errText().contains(QStringLiteral("找不到版本")), qPrintable(unknown.errText()));
}

QTEST_GUILESS_MAIN(TestCliHistory)
#include "test_cli_history.moc"
