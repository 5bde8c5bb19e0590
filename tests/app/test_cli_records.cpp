// The record commands (add, list, show, edit, rm, otp) run as the real program against the
// loopback gist server: what they print, the command line's errors, a wrong master password
// or one from a file, and no vault yet.

#include "CliFixture.h"
#include "GistStorage.h"
#include "Totp.h"
#include "VaultCrypto.h"
#include "VaultStorage.h"

#include <QDateTime>
#include <QRegularExpression>

// Checks what the record commands print, return and store, using a server that init() starts for
// each test and a Machine configured to reach it. Most tests add records by running the program,
// then compare its output with the envelope, requests or files left behind; the one-time code test
// seals its own vault and places it on the server first. Several tests carry state from one
// command to the next, so the order of runs and table rows is part of what they check.
class TestCliRecords : public QObject, private CliServer {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void commandTable();
    void checkModesComeFirst();
    void usageErrorsTouchNothing_data();
    void usageErrorsTouchNothing();
    void wrongPasswordWritesNothing();
    void noVaultYet();
    void passwordFile();
    void changesSayWhatTheyStored();
    void rmAsksOnATerminal();
    void oneTimeCodes();

private:
    // Gives the requests that were not GET as "METHOD path", in the order received, so a failed
    // comparison with an empty list prints the unexpected writes. It covers the whole request log,
    // so a test that has already saved something must call clearRequests() first.
    QStringList writes() const
    {
        QStringList out;
        for (const auto& r : m_server->requests()) {
            if (r.method != "GET")
                out << QString::fromLatin1(r.method) + u' ' + r.path;
        }
        return out;
    }
};

void TestCliRecords::initTestCase()
{
    checkProgram();
}

// Runs before each test function and each data row. Tests that expect no requests or no gists at
// all rely on starting from a new server.
void TestCliRecords::init()
{
    startServer();
}

// Each row runs after the ones above it, on one machine and one vault.
void TestCliRecords::commandTable()
{
    Machine m;
    m.configure(githubConfig());
    // Standard input is read in order: the master password on the first line, then the secret for
    // --secret-stdin. The "secret line missing" row below supplies only the first of these.
    QVERIFY(RUN_OK(m, {"add", "--title", "GitHub", "--username", "lin", "--url", "https://github.com", "--secret-stdin"},
                   kMaster + "\ngh-Secret-1\n")
                .code == 0);
    // Stored without a secret and with a line break in its notes; the "show json" row depends on
    // both, expecting hasSecret to be false and the break to be escaped.
    QVERIFY(RUN_OK(m, {"add", "--title", "GitHub Enterprise", "--category", "工作", "--notes", "第一行\n第二行"}).code == 0);
    const Result added = RUN_OK(m, {"add", "--title", "邮箱", "--generate", "--json"});
    QCOMPARE(added.code, 0);
    const QJsonObject addedJson = QJsonDocument::fromJson(added.out).object();
    // Kept for the rows below, which find the record by this id, also in lower case, and expect it
    // at the end of its `list` line.
    const QString mailId = addedJson.value("id").toString();
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")).match(mailId).hasMatch());
    // Even the JSON answer to --generate must leave out the secret it made.
    QVERIFY(!addedJson.contains("secret"));

    struct Row {
        const char* name;
        QStringList args;
        QByteArray input;
        int code;
        QString out;      // regular expression over the whole standard output
        QString errHas;   // text standard error must hold ("" = must be empty)
    };
    const QByteArray pw = kMaster + '\n';
    // The rows show how a query picks a record. "github" equals the title "GitHub" apart from
    // case, so it wins although "GitHub Enterprise" contains it too. "hub" equals no title and is
    // part of two, so it is refused as ambiguous, while "enterprise" is part of just one. The edit
    // row renames "GitHub" to "GitHub.com", so the rows after it must use the new title.
    const QList<Row> rows {
        // Stamps have whole seconds, so records added within one second may come in either order.
        {"list", {"list"}, pw, 0,
         QStringLiteral("(?m)\\A(?=[\\s\\S]*^邮箱\t\t\t\t%1$)"
                        "(?=[\\s\\S]*^GitHub Enterprise\t工作\t\t\t[0-9A-F-]{36}$)"
                        "(?=[\\s\\S]*^GitHub\t\tlin\thttps://github.com\t[0-9A-F-]{36}$)(?:[^\n]*\n){3}\\z")
             .arg(mailId),
         ""},
        {"show masks the secret", {"show", "github"}, pw, 0,
         QStringLiteral("^标题：GitHub\n分类：\n账号：lin\n密码：••••••••\n网址：https://github.com\n备注：\n更新：\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\nID：[0-9A-F-]{36}\n$"),
         ""},
        {"secret alone for a pipe", {"show", "GitHub", "--field", "secret"}, pw, 0, QStringLiteral("^gh-Secret-1\n$"), ""},
        {"id in lower case", {"show", mailId.toLower(), "--field", "title"}, pw, 0, QStringLiteral("^邮箱\n$"), ""},
        {"generated secret", {"show", mailId, "--field", "secret"}, pw, 0,
         QStringLiteral("^[A-Za-z0-9!@#$%^&*()\\-_=+\\[\\]{}?]{20}\n$"), ""},
        {"show json", {"show", "enterprise", "--json"}, pw, 0,
         QStringLiteral("^\\{.*\"hasSecret\":false.*\"notes\":\"第一行\\\\n第二行\".*\\}\n$"), ""},
        {"ambiguous query", {"show", "hub"}, pw, 1, QStringLiteral("^$"), "“hub”匹配到 2 条记录"},
        {"no match", {"show", "gitlab"}, pw, 1, QStringLiteral("^$"), "没有与“gitlab”匹配的记录"},
        {"edit says what it stored", {"edit", "GitHub", "--username", "lin2", "--title", "GitHub.com"}, pw, 0,
         QStringLiteral("^已保存：GitHub.com  [0-9A-F-]{36}\n$"), ""},
        {"edit kept the secret", {"show", "github.com", "--field", "secret"}, pw, 0, QStringLiteral("^gh-Secret-1\n$"), ""},
        {"edit changed the account", {"show", "github.com", "--field", "username"}, pw, 0, QStringLiteral("^lin2\n$"), ""},
        // Not on a terminal: no question, and the way back is told.
        {"rm", {"rm", "enterprise"}, pw, 0, QStringLiteral("^已删除：GitHub Enterprise  [0-9A-F-]{36}\n$"),
         "kestrune undelete"},
        {"rm of a gone record", {"rm", "enterprise"}, pw, 1, QStringLiteral("^$"), "没有与“enterprise”匹配的记录"},
        {"list after rm", {"list", "--json"}, pw, 0,
         QStringLiteral("\\A\\[(?=.*\"title\":\"GitHub.com\")(?=.*\"title\":\"邮箱\")\\{[^{}]*\\},\\{[^{}]*\\}\\]\n\\z"), ""},
        {"sync", {"sync"}, pw, 0, QStringLiteral("^已同步\n$"), ""},
        {"generate needs no vault", {"generate"}, "", 0, QStringLiteral("^.{20}\n$"), ""},
        {"generate shortest", {"generate", "--length", "8"}, "", 0, QStringLiteral("^.{8}\n$"), ""},
        {"generate longest without symbols", {"generate", "--length=128", "--no-symbols"}, "", 0,
         QStringLiteral("^[A-Za-z0-9]{128}\n$"), ""},
        {"generate too short", {"generate", "--length", "7"}, "", 2, QStringLiteral("^$"), "8 到 128"},
        {"no password on stdin", {"list"}, "", 1, QStringLiteral("^$"), "请输入主密码"},
        {"secret line missing", {"add", "--title", "x", "--secret-stdin"}, pw, 1, QStringLiteral("^$"), "没有密码 / 密钥"},
        {"help", {"--help"}, "", 0, QStringLiteral("^用法：kestrune.*show QUERY.*"), ""},
        {"version", {"--version"}, "", 0, QStringLiteral("^kestrune \\d+\\.\\d+\\.\\d+\n$"), ""},
    };
    for (const Row& row : rows) {
        const Result r = m.run(row.args, row.input);
        const QString what = QString::fromLatin1(row.name) + QStringLiteral(": ") + r.errText();
        QVERIFY2(r.code == row.code, qPrintable(what + QStringLiteral(" exit %1").arg(r.code)));
        // The option lets a dot match line breaks, which the help row needs to span many lines.
        // Without (?m) in a pattern, ^ matches only at the start of the output; the list row sets
        // (?m) and therefore marks the true ends with \A and \z.
        const QRegularExpression re(row.out, QRegularExpression::DotMatchesEverythingOption);
        QVERIFY2(re.match(r.outText()).hasMatch(), qPrintable(what + QStringLiteral(" out: ") + r.outText()));
        // A row with no expected error text demands a silent standard error, so a stray warning
        // fails it even when the exit code and output are right.
        if (row.errHas.isEmpty())
            QVERIFY2(r.err.isEmpty(), qPrintable(what));
        else
            QVERIFY2(r.errText().contains(row.errHas), qPrintable(what));
        // The secret never reaches a stream it was not asked for.
        if (!row.args.contains(QStringLiteral("secret")))
            QVERIFY2(!r.out.contains("gh-Secret-1") && !r.err.contains("gh-Secret-1"), row.name);
    }
    // The ambiguous query names both candidates with their ids.
    const Result ambiguous = m.run({"show", "git"});
    QCOMPARE(ambiguous.code, 0); // "GitHub.com" is now the only title with "git"
    // Titles need not be unique: this one differs from "GitHub.com" only in case and is still
    // accepted as a second record.
    const Result two = m.run({"add", "--title", "github.COM"});
    QCOMPARE(two.code, 0);
    const Result clash = m.run({"show", "GITHUB.com"});
    QCOMPARE(clash.code, 1);
    // Counts the candidate lines, each indented by two spaces and ending in an id. Case has to be
    // ignored because the titles are stored as "GitHub.com" and "github.COM".
    QCOMPARE(clash.errText().count(QRegularExpression(QStringLiteral("\n  github?\\.com  [0-9A-F-]{36}"),
                                                      QRegularExpression::CaseInsensitiveOption)),
             2);
}

void TestCliRecords::checkModesComeFirst()
{
    Machine m;
    m.configure(githubConfig());
    // A check switch anywhere wins over a command word, exactly as before there were commands.
    const Result r = m.run({"show", "x", "--selftest"});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.outText().startsWith(QStringLiteral("roundtrip: true\n")), r.out.constData());
    // The machine is configured, so a `show` that had started could have contacted the server; an
    // empty log shows that the self-test ran instead.
    QVERIFY(m_server->requests().isEmpty());
}

// Each row is a command line that must be refused on its arguments alone. The files named in the
// import and export rows are not created by the test.
void TestCliRecords::usageErrorsTouchNothing_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown first argument") << QStringList{"frobnicate"};
    QTest::newRow("a panel-looking option") << QStringList{"--tray"};
    QTest::newRow("missing title") << QStringList{"add", "--username", "x"};
    QTest::newRow("two secrets") << QStringList{"add", "--title", "t", "--generate", "--secret-stdin"};
    QTest::newRow("show without query") << QStringList{"show"};
    QTest::newRow("unknown field") << QStringList{"show", "x", "--field", "password"};
    QTest::newRow("stray operand") << QStringList{"sync", "now"};
    QTest::newRow("dry run without a format") << QStringList{"import", "x.csv", "--dry-run"};
    QTest::newRow("unknown import format") << QStringList{"import", "--from", "lastpass", "x.csv"};
    QTest::newRow("unknown export format") << QStringList{"export", "--format", "pdf", "x.pdf"};
}

void TestCliRecords::usageErrorsTouchNothing()
{
    QFETCH(QStringList, args);
    Machine m;
    m.configure(githubConfig());
    const Result r = m.run(args);
    QCOMPARE(r.code, 2);
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.errText().contains(QStringLiteral("kestrune --help")), r.err.constData());
    QVERIFY(m_server->requests().isEmpty());
    // Holds only because this machine has run nothing else: a refused command must not even create
    // the data folder.
    QVERIFY(!QFileInfo::exists(m.dataDir()));
}

void TestCliRecords::wrongPasswordWritesNothing()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "One"}).code, 0);
    // Both baselines are taken after the successful `add`, and the request log is cleared after it
    // too; otherwise the writes of that `add` would be counted against the commands below.
    const QString before = storedEnvelope();
    const auto localBefore = m.dataSnapshot();
    // Guards the later comparison, which would prove nothing if there were no stored envelope to
    // begin with.
    QVERIFY(!before.isEmpty());
    m_server->clearRequests();

    // Covers reading, adding, deleting and syncing, since each must stop at the password before it
    // changes anything.
    for (const QStringList& args : {QStringList{"list"}, QStringList{"add", "--title", "Two"},
                                    QStringList{"rm", "One"}, QStringList{"sync"}}) {
        const Result r = m.run(args, "not the password\n");
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.errText().contains(QStringLiteral("密码")), r.err.constData());
    }
    QCOMPARE(writes(), QStringList());
    QCOMPARE(storedEnvelope(), before);
    QCOMPARE(m.dataSnapshot(), localBefore);
    // The right password still opens the vault, and neither the refused `add` nor the refused `rm`
    // left a trace.
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), QStringList{"One"});
}

void TestCliRecords::noVaultYet()
{
    Machine m;
    m.configure(githubConfig());
    const QString backup = m.home() + QStringLiteral("/b.json");
    // These commands need an existing vault and must not create one. `export` is given a real path
    // so that the check below can tell whether a file was left behind after the failure.
    for (const QStringList& args :
         {QStringList{"list"}, QStringList{"show", "x"}, QStringList{"sync"}, QStringList{"export", backup}}) {
        const Result r = m.run(args);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.errText().contains(QStringLiteral("没有可解密的密文")), r.err.constData());
    }
    QVERIFY(!QFileInfo::exists(backup));
    // Both checks are needed: a write that the server turned down would show among the requests
    // but leave no gist.
    QCOMPARE(writes(), QStringList());
    QVERIFY(m_server->gists().isEmpty());
}

void TestCliRecords::passwordFile()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Filed"}).code, 0);
    const QString file = m.home() + QStringLiteral("/pw");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The second line shows that only the first is taken as the password; using the whole file
    // would make the run with mode 0600 fail.
    f.write(kMaster + "\nignored\n");
    // Closing flushes the buffered text, so the program, a separate process, reads the full file.
    f.close();

    // The mode is set explicitly, so the result does not depend on the umask. With 0644 others can
    // read the file, and the program must refuse it and name the mode it wants.
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
    Result r = m.run({"list", "--password-file", file}, "");
    QCOMPARE(r.code, 1);
    QVERIFY2(r.errText().contains(QStringLiteral("600")), r.err.constData());

    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0600) == 0);
    // Standard input is empty here, so the password can only have come from the file.
    r = m.run({"list", "--password-file", file}, "");
    QCOMPARE(r.code, 0);
    QVERIFY(r.outText().startsWith(QStringLiteral("Filed\t")));
    // With the password from the file, standard input's first line is the secret.
    QCOMPARE(RUN_OK(m, {"edit", "Filed", "--secret-stdin", "--password-file", file}, "from-stdin\n").code, 0);
    QCOMPARE(RUN_OK(m, {"show", "Filed", "--field", "secret"}).lines(), QStringList{"from-stdin"});
}

void TestCliRecords::changesSayWhatTheyStored()
{
    Machine m;
    m.configure(githubConfig());
    // Group 1 is the title and group 2 the id, with two spaces between them. A title may itself
    // hold a space, as "邮箱 工作" does; the split still falls in the right place because the id
    // pattern has to fit at the very end.
    const QRegularExpression saved(QStringLiteral("^已保存：(.+)  ([0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12})\n$"));
    const Result added = RUN_OK(m, {"add", "--title", "邮箱 工作", "--generate"});
    QCOMPARE(added.code, 0);
    const auto a = saved.match(added.outText());
    QVERIFY2(a.hasMatch(), added.out.constData());
    QCOMPARE(a.captured(1), QStringLiteral("邮箱 工作"));
    const QString id = a.captured(2);
    // Uses the printed id as a query, which proves that it belongs to the stored record.
    QCOMPARE(RUN_OK(m, {"show", id, "--field", "title"}).lines(), QStringList{QStringLiteral("邮箱 工作")});

    const Result edited = RUN_OK(m, {"edit", id, "--title", "邮箱"});
    const auto e = saved.match(edited.outText());
    QVERIFY2(e.hasMatch(), edited.out.constData());
    QCOMPARE(e.captured(1), QStringLiteral("邮箱"));
    // A new title must not give the record a new id.
    QCOMPARE(e.captured(2), id);
    // The secret it generated is not among what it says.
    const QString secret = RUN_OK(m, {"show", id, "--field", "secret"}).lines().value(0);
    QVERIFY(!secret.isEmpty() && !added.outText().contains(secret) && !added.errText().contains(secret));

    // export names the file it wrote.
    const QString backup = m.home() + QStringLiteral("/b.enc.json");
    const Result exported = RUN_OK(m, {"export", backup}, QByteArray());
    QCOMPARE(exported.lines(), QStringList{QStringLiteral("已导出到 ") + backup});
    QVERIFY(QFile::exists(backup));
}

void TestCliRecords::rmAsksOnATerminal()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Keep"}).code, 0);
    QCOMPARE(RUN_OK(m, {"add", "--title", "Drop"}).code, 0);
    const QString master = QString::fromUtf8(kMaster);

    struct Row {
        const char* name;
        QStringList args;
        QByteArray answer; // empty: no question expected
        int code;
        QStringList titlesAfter;
        QString shows;
    };
    // The rows share one vault and run in order: "Drop" has to survive two refusals before the
    // third row deletes it, and the last row then removes "Keep", leaving no titles.
    const QList<Row> rows {
        {"no keeps it", {"rm", "Drop"}, "n", 1, {"Drop", "Keep"}, QStringLiteral("未删除")},
        {"an empty answer keeps it", {"rm", "Drop"}, "", 1, {"Drop", "Keep"}, QStringLiteral("未删除")},
        {"yes deletes and tells the way back", {"rm", "Drop"}, "y", 0, {"Keep"}, QStringLiteral("kestrune undelete")},
        {"--yes does not ask", {"rm", "Keep", "--yes"}, QByteArray(), 0, {}, QStringLiteral("已删除：Keep")},
    };
    for (const Row& row : rows) {
        // Each pair is a prompt to wait for and the answer to type. The master password is asked
        // for in every row, the confirmation only in some.
        QList<std::pair<QString, QByteArray>> answers {{QStringLiteral("主密码："), kMaster}};
        // The row's name decides whether a question is expected, not an empty answer, since the
        // second row sends an empty answer to a real question. Renaming the "--yes" row therefore
        // requires the same change here. Comparing with a QByteArray compares the text and not the
        // pointers.
        if (row.name != QByteArrayLiteral("--yes does not ask"))
            answers.append({QStringLiteral("[y/N]"), row.answer});
        const Result r = m.runOnTerminal(row.args, answers);
        const QString shown = r.outText();
        QVERIFY2(r.code == row.code, qPrintable(QString::fromLatin1(row.name) + u' ' + shown));
        QVERIFY2(shown.contains(row.shows), qPrintable(shown));
        // The question names the record; the typed password never shows.
        if (answers.size() > 1)
            QVERIFY2(shown.contains(QStringLiteral("删除“%1”（").arg(row.args.at(1))), qPrintable(shown));
        else
            QVERIFY2(!shown.contains(QStringLiteral("[y/N]")), qPrintable(shown));
        // The transcript holds whatever the terminal displayed, so a password echoed while being
        // typed would be found here.
        QVERIFY(!shown.contains(master));
        QStringList titles = titlesOf(RUN_OK(m, {"list", "--json"}));
        QCOMPARE(titles, row.titlesAfter);
    }
}

// `otp` prints the current code (with --json also the seconds left); `list` never shows
// the key, `show` masks it like the secret, and an edit keeps it.
void TestCliRecords::oneTimeCodes()
{
    const QString password = QString::fromUtf8(kMaster);
    const QString key = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    VaultRecord withCode = VaultRecord::make();
    withCode.title = QStringLiteral("GitHub");
    withCode.secret = QStringLiteral("gh-secret");
    // SHA256 and eight digits differ from the usual SHA1 and six, so a program that ignored these
    // parameters would print a code that fails the checks below.
    withCode.otp = QStringLiteral("otpauth://totp/GitHub:lin?secret=%1&algorithm=SHA256&digits=8").arg(key);
    VaultRecord without = VaultRecord::make();
    without.title = QStringLiteral("Wiki");
    // The vault is sealed in this process and stored before the first command, so the program
    // meets the key as existing data. The record with the key goes in first, which the final
    // checks by index rely on.
    m_server->addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                      {{VaultStorage::fileName(QStringLiteral("default")),
                        QString::fromUtf8(VaultCrypto::seal({withCode, without}, password).toJson(true))}});
    Machine m;
    m.configure(githubConfig());
    const TotpKey totp = Totp::parse(withCode.otp);
    // Lists the codes for every second from one time to the other, both included, because the code
    // can change while the program runs. With a period of 30, the range 59 to 61 covers two steps,
    // 30 to 59 and 60 to 89, and a code from either is accepted.
    auto codesAround = [&](qint64 from, qint64 to) {
        QStringList out;
        for (qint64 t = from; t <= to; ++t)
            out << Totp::code(totp, t);
        return out;
    };

    // Read before the program starts, while the end of the range is read after it exits, so the
    // moment at which it computed the code lies between them.
    qint64 before = QDateTime::currentSecsSinceEpoch();
    const Result plain = RUN_OK(m, {"otp", "github"});
    QCOMPARE(plain.code, 0);
    QCOMPARE(plain.lines().size(), 1);
    QVERIFY2(codesAround(before, QDateTime::currentSecsSinceEpoch()).contains(plain.lines().first()), plain.out.constData());
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{8}$")).match(plain.lines().first()).hasMatch());

    before = QDateTime::currentSecsSinceEpoch();
    const Result json = RUN_OK(m, {"otp", "GitHub", "--json"});
    QCOMPARE(json.code, 0);
    const QJsonObject obj = QJsonDocument::fromJson(json.out).object();
    // toString() gives an empty string for a JSON number, so the code must be sent as text, which
    // also keeps leading zeros.
    QVERIFY(codesAround(before, QDateTime::currentSecsSinceEpoch()).contains(obj.value("code").toString()));
    // The count runs from 30 at the start of a step, such as second 60, down to 1 at second 89,
    // and does not reach 0.
    QVERIFY(obj.value("secondsLeft").toInt() >= 1 && obj.value("secondsLeft").toInt() <= 30);
    // Exactly the two expected keys, so nothing else, such as the key or its URI, can slip into
    // the answer unnoticed.
    QCOMPARE(obj.size(), 2);

    const Result none = m.run({"otp", "wiki"});
    QCOMPARE(none.code, 1);
    // The query was "wiki", but the message gives the title as stored, "Wiki".
    QVERIFY2(none.errText().contains(QStringLiteral("“Wiki”没有两步验证")), none.err.constData());

    // The key never leaves in clear unless asked for by name.
    for (const QStringList& args : {QStringList {"list"}, QStringList {"list", "--json"}, QStringList {"show", "github"},
                                    QStringList {"show", "github", "--json"}}) {
        const Result r = RUN_OK(m, args);
        QCOMPARE(r.code, 0);
        QVERIFY2(!r.out.contains(key.toLatin1()) && !r.out.contains("otpauth"), r.out.constData());
    }
    // The line breaks on both sides make this match a whole line, so nothing can follow the mask.
    // A record without a key has no such line at all, as the next check shows.
    QVERIFY(RUN_OK(m, {"show", "github"}).outText().contains(QStringLiteral("\n两步验证：••••••••\n")));
    QVERIFY(!RUN_OK(m, {"show", "wiki"}).outText().contains(QStringLiteral("两步验证")));
    QVERIFY(RUN_OK(m, {"show", "github", "--json"}).outText().contains(QStringLiteral("\"hasOtp\":true")));
    // Asking for the field by name gives back the full otpauth URI unchanged, not just the key
    // inside it.
    QCOMPARE(RUN_OK(m, {"show", "github", "--field", "otp"}).lines(), QStringList {withCode.otp});
    // Not a text option: a key typed on the command line would stay in the shell's history.
    QCOMPARE(m.run({"edit", "github", "--otp", key}).code, 2);

    QCOMPARE(RUN_OK(m, {"edit", "github", "--notes", "n"}).code, 0);
    // Opens the envelope held by the server instead of asking `show`, so this checks what the edit
    // really saved. The edited record must also have kept its place at index 0.
    const QList<VaultRecord> stored = VaultCrypto::open(VaultEnvelope::fromJson(storedEnvelope().toUtf8()), password);
    QCOMPARE(stored.at(0).otp, withCode.otp);
    QCOMPARE(stored.at(0).notes, QStringLiteral("n"));
}

QTEST_GUILESS_MAIN(TestCliRecords)
#include "test_cli_records.moc"
