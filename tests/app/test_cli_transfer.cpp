// export and import run as the real program: the sealed backup and its way back, after a
// crash too, and other programs' files in and plain files out, piped and on a terminal.

#include "CliFixture.h"
#include "ImportFormats.h"
#include "VaultSession.h"

// Runs the real program's export and import against a local server and judges them by exit codes,
// output, the files written and the stored envelope. Two kinds of transfer are covered: a sealed
// backup, whose import replaces the whole vault, and plain files for other programs, whose import
// adds records to it. Each test configures a Machine, seeds the vault with `add`, runs the
// command, then lists the titles to see what the vault holds. Refused or declined runs are checked
// for leaving the vault or target file as it was, not just for their exit code.
class TestCliTransfer : public QObject, private CliServer {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void exportAndImport();
    void importFromOtherPrograms();
    void exportAfterACrashHoldsTheLoggedSaves();
    void importAsksOnATerminal();
};

void TestCliTransfer::initTestCase()
{
    checkProgram();
}

void TestCliTransfer::init()
{
    // Qt Test calls this before each test function. The exact title lists below hold only while no
    // records from an earlier test are left in the vault.
    startServer();
}

void TestCliTransfer::exportAndImport()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Backed up"}).code, 0);
    const QString backup = m.home() + QStringLiteral("/kestrune-default.enc.json");
    // No password: the backup is the sealed envelope, byte for byte what the provider holds.
    QCOMPARE(RUN_OK(m, {"export", backup}, QByteArray()).code, 0);
    QCOMPARE(readAll(backup), storedEnvelope().toUtf8());
    // Only the group and other read bits are examined: 0600 & 0044 gives 0 and passes, 0644 leaves
    // 0044 and fails.
    QCOMPARE(QFileInfo(backup).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    QFile f(backup);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject env = QJsonDocument::fromJson(f.readAll()).object();
    QCOMPARE(env.value("cipher").toString(), QStringLiteral("AES-256-GCM"));
    QVERIFY(!env.contains("records"));
    f.close();

    // Makes the vault differ from the backup, so the import at the end has a visible effect: two
    // titles before it, one after.
    QCOMPARE(RUN_OK(m, {"add", "--title", "After backup"}).code, 0);
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"After backup", "Backed up"}));

    const Result bad = m.run({"import", m.home() + QStringLiteral("/missing.json"), "--yes"});
    QCOMPARE(bad.code, 1);
    const Result wrong = m.run({"import", backup, "--yes"}, "wrong\n");
    QCOMPARE(wrong.code, 1);
    // Piped input cannot be asked: without --yes nothing is read and nothing replaced.
    const Result unasked = m.run({"import", backup});
    // Exit code 2 marks a missing confirmation, as against 1 for the unreadable file and the wrong
    // password above.
    QCOMPARE(unasked.code, 2);
    QVERIFY2(unasked.errText().contains(QStringLiteral("--yes")), qPrintable(unasked.errText()));
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"After backup", "Backed up"}));

    const QByteArray exported = readAll(backup);
    // This Machine was never configured, so its export must fail. It aims at the existing backup
    // to show that a failed export neither truncates nor replaces a file already there.
    QCOMPARE(Machine().run({"export", backup}).code, 1); // no settings there
    QCOMPARE(readAll(backup), exported);

    const Result imported = RUN_OK(m, {"import", backup, "--yes"});
    QCOMPARE(imported.code, 0);
    QCOMPARE(imported.lines(), QStringList{QStringLiteral("导入成功，请用该备份的主密码解锁")});
    // A backup import replaces rather than merges: "After backup" was added after the export and
    // is gone.
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), QStringList{"Backed up"});
}

// Another program's export comes in as added records, after a preview; plain exports for them.
void TestCliTransfer::importFromOtherPrograms()
{
    Machine m;
    m.configure(githubConfig());
    // Standard input carries two lines, the master password and then the record's secret.
    // "old-secret" differs on purpose from the "new-secret" the file below holds for the same
    // login.
    QCOMPARE(RUN_OK(m, {"add", "--title", "Mail", "--username", "ann", "--url", "https://mail.example", "--secret-stdin"},
                    kMaster + "\nold-secret\n")
                 .code,
             0);
    const QString csv = m.home() + QStringLiteral("/passwords.csv");
    {
        // The inner block closes the file at its end, so the buffered bytes are on disk before the
        // program reads them.
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("\xEF\xBB\xBFname,url,username,password,note\r\n"
                "Mail,https://mail.example,ann,new-secret,\r\n"
                "Bank,https://bank.example,bob,\"b,1\",\"two\r\nlines\"\r\n"
                "Shop,https://shop.example,cy,s1,\r\n"
                "broken row\r\n"
                "Shop,https://shop.example,cy,s1,\r\n");
    }
    const QString before = storedEnvelope();

    const Result dry = RUN_OK(m, {"import", "--from", "auto", csv, "--dry-run"});
    QCOMPARE(dry.code, 0);
    QVERIFY2(dry.outText().contains(QStringLiteral("将新增 2 条记录")), qPrintable(dry.outText()));
    // Mail counts as matching although its password differs, so a changed password alone does not
    // make a row a new record.
    QVERIFY2(dry.outText().contains(QStringLiteral("1 条与库中记录相同")), qPrintable(dry.outText()));
    QVERIFY2(dry.outText().contains(QStringLiteral("第 6 行：有 1 个字段")), qPrintable(dry.outText()));
    QVERIFY2(dry.outText().contains(QStringLiteral("第 7 行")), qPrintable(dry.outText())); // the repeated row
    QCOMPARE(storedEnvelope(), before);

    // Piped input is never taken for a yes; a file that is no export costs nothing.
    QCOMPARE(m.run({"import", "--from", "chromium-csv", csv}).code, 2);
    const QString broken = m.home() + QStringLiteral("/broken.csv");
    {
        QFile f(broken);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("name,url,username,password\nA,u,a,\"open\n");
    }
    const Result bad = m.run({"import", "--from", "auto", broken, "--yes"}, QByteArray());
    QCOMPARE(bad.code, 1);
    QVERIFY2(bad.errText().contains(QStringLiteral("第 2 行：引号没有闭合")), qPrintable(bad.errText()));
    QCOMPARE(storedEnvelope(), before);

    const Result imported = RUN_OK(m, {"import", "--from", "chromium-csv", csv, "--yes"});
    QCOMPARE(imported.code, 0);
    QVERIFY2(imported.outText().contains(QStringLiteral("已导入 2 条记录")), qPrintable(imported.outText()));
    QVERIFY2(imported.errText().contains(QStringLiteral("明文")), qPrintable(imported.errText()));
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"Bank", "Mail", "Shop"}));
    QCOMPARE(RUN_OK(m, {"show", "Bank", "--field", "secret"}).outText(), QStringLiteral("b,1\n"));
    // Without --update the matching record keeps its own secret, and the file's "new-secret" is
    // ignored.
    QCOMPARE(RUN_OK(m, {"show", "Mail", "--field", "secret"}).outText(), QStringLiteral("old-secret\n"));
    QVERIFY(QFileInfo::exists(csv)); // the user's file, untouched

    // Chosen: the matching records take the file's fields.
    const Result updated = RUN_OK(m, {"import", "--from", "auto", csv, "--yes", "--update"});
    // Only Mail counts here: Bank and Shop came from this same file and already hold its values.
    QVERIFY2(updated.outText().contains(QStringLiteral("已导入 1 条记录")), qPrintable(updated.outText()));
    QCOMPARE(RUN_OK(m, {"show", "Mail", "--field", "secret"}).outText(), QStringLiteral("new-secret\n"));
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"Bank", "Mail", "Shop"}));

    // The way out: every record, in clear, the user's alone.
    for (const char* format : {"keepass-xml", "csv"}) {
        const QString out = m.home() + QStringLiteral("/out.") + QLatin1String(format);
        const Result exported = RUN_OK(m, {"export", "--format", format, out});
        QCOMPARE(exported.code, 0);
        QVERIFY2(exported.outText().contains(QStringLiteral("不加密")), qPrintable(exported.outText()));
        // Stricter than the check on the sealed backup: any bit beyond read and write for the
        // owner fails, execute bits included. Qt reports the current user's access as separate
        // User flags, so those are masked out too.
        QCOMPARE(QFileInfo(out).permissions() & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::Permissions());
        // Auto gets only the bytes, not the file name, so each export must be recognisable by its
        // content. Bank's "b,1" also proves that the CSV writer quotes commas.
        const Transfer::Parsed back = Transfer::parse(readAll(out), Transfer::Format::Auto);
        QStringList titles;
        for (const Transfer::Entry& e : back.entries)
            titles << e.record.title + u'=' + e.record.secret;
        titles.sort();
        QCOMPARE(titles, (QStringList{"Bank=b,1", "Mail=new-secret", "Shop=s1"}));
    }
    // A plain export needs the master password.
    QCOMPARE(m.run({"export", "--format", "csv", m.home() + QStringLiteral("/x.csv")}, "wrong\n").code, 1);
    QVERIFY(!QFileInfo::exists(m.home() + QStringLiteral("/x.csv")));
}

void TestCliTransfer::exportAfterACrashHoldsTheLoggedSaves()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Stored"}).code, 0);

    // The next save is in the change log when its upload hangs, and the program is killed.
    m_server->injectHold("PATCH", QString());
    QProcess killed;
    // Started without waiting for its end, since the held upload would keep it from finishing.
    m.start(killed, {"add", "--title", "Logged"}, kMaster + '\n');
    // Once the server holds the request, the save has reached the upload step. Killing the program
    // sooner could hit it before the change log was written.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 120000);
    QString log;
    QDirIterator it(m.dataDir(), {QStringLiteral("changes.log")}, QDir::Files, QDirIterator::Subdirectories);
    if (it.hasNext())
        log = it.next();
    QVERIFY2(!log.isEmpty(), "no change log while the upload hangs");
    // SIGKILL cannot be caught, so the program gets no chance to tidy up or fold in its log.
    QVERIFY(::kill(pid_t(killed.processId()), SIGKILL) == 0);
    QVERIFY(killed.waitForFinished());
    QVERIFY(QFileInfo::exists(log));
    const QString stored = storedEnvelope();
    // The stored vault still has one record, so "Logged" can reach a later backup only through the
    // change log.
    QCOMPARE(VaultSession::checkEnvelope(stored, QString::fromUtf8(kMaster)).size(), 1);

    const auto titlesIn = [](const QString& path) {
        QStringList titles;
        for (const VaultRecord& r : VaultSession::checkEnvelope(QString::fromUtf8(readAll(path)), QString::fromUtf8(kMaster)))
            titles << r.title;
        titles.sort();
        return titles;
    };
    const QString backup = m.home() + QStringLiteral("/kestrune-default.enc.json");
    // Without the password the saved change cannot go into the backup: no backup, and a failure.
    const Result refused = m.run({"export", backup}, QByteArray());
    // The same call without a password succeeds in exportAndImport; here the waiting change log
    // makes it fail.
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.errText().contains(QStringLiteral("更改日志")) && refused.errText().contains(QStringLiteral("主密码")),
             refused.err.constData());
    QVERIFY(!QFileInfo::exists(backup));
    const Result wrong = m.run({"export", backup}, "not the password\n");
    QCOMPARE(wrong.code, 1);
    QVERIFY(!QFileInfo::exists(backup));

    // With it, the backup holds every save, the logged one too, and stays private.
    QCOMPARE(RUN_OK(m, {"export", backup}).code, 0);
    QCOMPARE(titlesIn(backup), (QStringList {"Logged", "Stored"}));
    QCOMPARE(QFileInfo(backup).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    // The change log is folded in; the next export needs no password again.
    QVERIFY(!QFileInfo::exists(log));
    // Removed so that the titles read next can only come from the new export.
    QVERIFY(QFile::remove(backup));
    QCOMPARE(RUN_OK(m, {"export", backup}, QByteArray()).code, 0);
    QCOMPARE(titlesIn(backup), (QStringList {"Logged", "Stored"}));
}

void TestCliTransfer::importAsksOnATerminal()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Backed up"}).code, 0);
    const QString backup = m.home() + QStringLiteral("/kestrune-default.enc.json");
    QCOMPARE(RUN_OK(m, {"export", backup}, QByteArray()).code, 0);
    QCOMPARE(RUN_OK(m, {"add", "--title", "After backup"}).code, 0);
    const QByteArray question = QStringLiteral("输入 y 确认：").toUtf8();
    const QByteArray prompt = QStringLiteral("主密码：").toUtf8();

    // Told what goes and what comes, then "no": nothing replaced.
    const TerminalRun no = runOnTerminal(m, {"import", backup}, {{prompt, kMaster}, {question, "n"}});
    const QString shown = QString::fromUtf8(no.transcript);
    // Declining gives 1, while piped input that cannot be asked gives 2.
    QCOMPARE(no.code, 1);
    QVERIFY2(shown.contains(QStringLiteral("备份：1 条记录，最近修改于 ")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("（文件日期 ")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("当前：2 条记录，最近修改于 ")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("未导入：存储中的密文没有改动")), qPrintable(shown));
    QVERIFY(!shown.contains(QString::fromUtf8(kMaster))); // asked without echo
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"After backup", "Backed up"}));

    const TerminalRun yes = runOnTerminal(m, {"import", backup}, {{prompt, kMaster}, {question, "y"}});
    QCOMPARE(yes.code, 0);
    QVERIFY2(yes.transcript.contains(QStringLiteral("导入成功，请用该备份的主密码解锁").toUtf8()), yes.transcript.constData());
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), QStringList{"Backed up"});

    // Another program's export: the preview, then the question; "no" adds nothing.
    const QString csv = m.home() + QStringLiteral("/firefox.csv");
    {
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // This format has no title column; the record is later listed as "forum.example", the host
        // of its address.
        f.write("\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\",\"timeCreated\",\"timeLastUsed\",\"timePasswordChanged\"\n"
                "\"https://forum.example\",\"me\",\"pw\",,,\"{1}\",\"1\",\"1\",\"1\"\n");
    }
    const QByteArray other = QStringLiteral("导入这些记录吗？输入 y 确认：").toUtf8();
    const TerminalRun declined = runOnTerminal(m, {"import", "--from", "firefox-csv", csv}, {{prompt, kMaster}, {other, "n"}});
    QCOMPARE(declined.code, 1);
    QVERIFY2(declined.transcript.contains(QStringLiteral("将新增 1 条记录").toUtf8()), declined.transcript.constData());
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), QStringList{"Backed up"});
    const TerminalRun accepted = runOnTerminal(m, {"import", "--from", "firefox-csv", csv}, {{prompt, kMaster}, {other, "y"}});
    QCOMPARE(accepted.code, 0);
    // Unlike the backup import above, this one adds to the vault: "Backed up" stays beside the new
    // record.
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"Backed up", "forum.example"}));
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestCliTransfer)
#include "test_cli_transfer.moc"
