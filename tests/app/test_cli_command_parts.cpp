// The pieces of the user commands that need no vault: the command line, the
// query, the printed forms and the password file.

#include "CommandArgs.h"
#include "CommandLine.h"
#include "Errors.h"
#include "RecordOutput.h"
#include "RecordQuery.h"
#include "TerminalInput.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

namespace {

// Checks the command parts that work without a vault, by calling them directly: words go into the
// argument parser, records into matching, sorting and printing, and small files into the password
// reader. Most tests are table driven: a slot ending in _data lists rows, and QtTest runs the slot
// of the same name once per row. The record tests share one record builder and one fixed sample,
// so titles, ids and positions in that sample are part of many expectations. One test also holds
// two separate decisions about the same command line against each other. Nothing is kept between
// tests, so they may run in any order.
VaultRecord rec(const QString& id, const QString& title, const QString& updated = QStringLiteral("2026-01-01T00:00:00Z"))
{
    VaultRecord r;
    r.id = id;
    r.title = title;
    r.category = QStringLiteral("工作");
    r.username = QStringLiteral("lin@example.org");
    // The query table searches for the start of this value and the printing test looks for its
    // UTF-8 bytes, so it must not share text with a title, account, address or note of the sample;
    // otherwise those checks would hit the other field.
    r.secret = QStringLiteral("s3cret-Δ-only-here");
    r.url = QStringLiteral("https://example.org/login");
    // The line break lets the JSON test see that notes keep their lines, unlike the plain listing,
    // which puts a record on one line.
    r.notes = QStringLiteral("two\nlines");
    r.updated = updated;
    return r;
}

// The ids differ in their last digit alone, so a match on part of an id would return several
// records. They hold capital hex letters, which gives the lower-case query something to fold.
const QString kIdA = QStringLiteral("0A5E11C1-7C1B-4E3A-9C55-6D2B7F1A0001");
const QString kIdB = QStringLiteral("0A5E11C1-7C1B-4E3A-9C55-6D2B7F1A0002");
const QString kIdC = QStringLiteral("0A5E11C1-7C1B-4E3A-9C55-6D2B7F1A0003");
const QString kIdD = QStringLiteral("0A5E11C1-7C1B-4E3A-9C55-6D2B7F1A0004");

// Order and wording matter to the callers. "GitHub" is also the start of "GitHub Enterprise",
// which separates an exact title from a substring match; the third title mixes CJK and Latin text
// and is read by position in the JSON test; the fourth has a letter whose capital form lies
// outside ASCII.
QList<VaultRecord> sample()
{
    return {rec(kIdA, QStringLiteral("GitHub")), rec(kIdB, QStringLiteral("GitHub Enterprise")),
            rec(kIdC, QStringLiteral("邮箱 Mail")), rec(kIdD, QStringLiteral("Straße"))};
}

} // namespace

class TestCliCommandParts : public QObject {
    Q_OBJECT

private slots:
    // Rows that must parse. Each gives the words after the program name and what the parser has to
    // make of them: the command, its operands, and its options flattened to text.
    void parses_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("operands");
        QTest::addColumn<QStringList>("options"); // name=value, sorted by name
        using L = QStringList;
        QTest::newRow("list") << L{"list"} << "list" << L{} << L{};
        // A flag without a value is kept with an empty one, so its flattened form ends in the
        // equals sign: "--json" becomes "json=".
        QTest::newRow("list json") << L{"list", "--json"} << "list" << L{} << L{"json="};
        QTest::newRow("show field after query") << L{"show", "git", "--field", "secret"} << "show" << L{"git"}
                                                << L{"field=secret"};
        QTest::newRow("show field inline") << L{"show", "--field=url", "git"} << "show" << L{"git"} << L{"field=url"};
        // After "--" a word is an operand even when it looks like an option, so a record whose
        // title starts with dashes can still be asked for.
        QTest::newRow("query after --") << L{"show", "--", "--json"} << "show" << L{"--json"} << L{};
        // An option that takes a value takes the next word whatever it looks like: "--notes
        // --json" gives notes the text "--json" and sets no json flag. The expected list has notes
        // before title because it follows the key order, not the order typed.
        QTest::newRow("value may start with a dash") << L{"add", "--title", "-x-", "--notes", "--json"} << "add" << L{}
                                                     << L{"notes=--json", "title=-x-"};
        // An empty value given with "=" counts as given. It differs from an option whose value is
        // missing, which the usage error rows refuse.
        QTest::newRow("empty title allowed") << L{"add", "--title="} << "add" << L{} << L{"title="};
        QTest::newRow("add everything")
            << L{"add", "--title", "T", "--category", "C", "--username", "U", "--url", "W", "--notes", "N",
                 "--generate", "--password-file", "pf"}
            << "add" << L{} << L{"category=C", "generate=", "notes=N", "password-file=pf", "title=T", "url=W", "username=U"};
        QTest::newRow("edit secret only") << L{"edit", "id", "--secret-stdin"} << "edit" << L{"id"} << L{"secret-stdin="};
        QTest::newRow("rm") << L{"rm", "Mail"} << "rm" << L{"Mail"} << L{};
        QTest::newRow("sync with file") << L{"sync", "--password-file", "f"} << "sync" << L{} << L{"password-file=f"};
        QTest::newRow("generate") << L{"generate"} << "generate" << L{} << L{};
        QTest::newRow("export") << L{"export", "b.json"} << "export" << L{"b.json"} << L{};
        QTest::newRow("export with a password file")
            << L{"export", "b.json", "--password-file", "p"} << "export" << L{"b.json"} << L{"password-file=p"};
        // A lone dash is an operand, not a short option.
        QTest::newRow("import dash file") << L{"import", "-"} << "import" << L{"-"} << L{};
    }
    // Compares the parsed parts one by one and turns the option map into "name=value" strings, so
    // a wrong row prints as readable text.
    void parses()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, name);
        QFETCH(QStringList, operands);
        QFETCH(QStringList, options);
        const CommandArgs cmd = parseCommandArgs(args);
        // Compared as int because QCOMPARE can then print both values when they differ.
        QCOMPARE(int(cmd.kind), int(CommandArgs::Kind::Run));
        QCOMPARE(cmd.name, name);
        QCOMPARE(cmd.operands, operands);
        QStringList got;
        // The expected lists are written in ascending key order, so this walk has to deliver the
        // keys in that order too.
        for (auto it = cmd.options.cbegin(); it != cmd.options.cend(); ++it)
            got << it.key() + u'=' + it.value();
        QCOMPARE(got, options);
    }

    // Rows where help or version wins over the rest of the line. The request is honoured after a
    // complete command, and even after a word that is no command, which alone would be a usage
    // error.
    void helpAndVersion_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("kind");
        using L = QStringList;
        const int help = int(CommandArgs::Kind::Help), version = int(CommandArgs::Kind::Version);
        QTest::newRow("--help") << L{"--help"} << help;
        QTest::newRow("-h") << L{"-h"} << help;
        QTest::newRow("help word") << L{"help"} << help;
        QTest::newRow("help after a command") << L{"show", "x", "--help"} << help;
        QTest::newRow("help beats an unknown command") << L{"frobnicate", "--help"} << help;
        QTest::newRow("--version") << L{"--version"} << version;
        QTest::newRow("version after a command") << L{"list", "--version"} << version;
    }
    void helpAndVersion()
    {
        QFETCH(QStringList, args);
        QFETCH(int, kind);
        QCOMPARE(int(parseCommandArgs(args).kind), kind);
    }

    // `kestrune` decides on its own what to answer and what to hand over; the command
    // program, given the same arguments, must have decided alike.
    void frontActionAgrees_data()
    {
        // These rows hold no expected result: the test works it out from the other two functions.
        // A new row therefore needs its words only, and is best chosen where a quick scan and the
        // full parser could disagree, such as words after "--" or spellings close to an option.
        QTest::addColumn<QStringList>("args"); // after the program path
        using L = QStringList;
        QTest::newRow("nothing") << L{};
        QTest::newRow("--help") << L{"--help"};
        QTest::newRow("-h") << L{"-h"};
        QTest::newRow("help word") << L{"help"};
        QTest::newRow("help word with more") << L{"help", "list"};
        QTest::newRow("help word not first") << L{"list", "help"};
        QTest::newRow("help after a command") << L{"show", "x", "--help"};
        QTest::newRow("help after an unknown command") << L{"frobnicate", "--help"};
        QTest::newRow("--help after --") << L{"show", "--", "--help"};
        QTest::newRow("--version") << L{"--version"};
        QTest::newRow("version after a command") << L{"list", "--version"};
        QTest::newRow("--version after --") << L{"show", "--", "--version"};
        // With both requests present the order on the line decides; here version comes first.
        QTest::newRow("help and version: the first") << L{"--version", "-h"};
        QTest::newRow("near miss") << L{"--Help", "--versions", "-help"};
        QTest::newRow("--help=1") << L{"--help=1"};
        QTest::newRow("empty argument") << L{""};
        QTest::newRow("a command") << L{"list", "--json"};
        // A check mode outranks help and version wherever it stands, even behind "--", so
        // chooseMode is asked before the parser when the expectation is built.
        QTest::newRow("a check mode beats help") << L{"--help", "--selftest"};
        QTest::newRow("a check mode after --") << L{"show", "--", "--make-envelope"};
        QTest::newRow("a check mode beats version") << L{"--selftest-storage", "--version"};
        QTest::newRow("a check mode alone") << L{"--selftest-keychain"};
    }
    // Derives the expected action in the order of precedence: a check mode goes to the command
    // program, an empty line opens the panel, and otherwise the parser decides between help,
    // version and a command. The result is then compared with frontAction, which gets the same
    // words as a C argument vector.
    void frontActionAgrees()
    {
        QFETCH(QStringList, args);
        // Both chooseMode and frontAction expect the program name in front, while parseCommandArgs
        // takes the words after it; hence the two lists.
        const QStringList all = QStringList{QStringLiteral("kestrune")} + args;
        FrontAction expected = FrontAction::Command;
        if (chooseMode(all)) {
            expected = FrontAction::Command;
        } else if (args.isEmpty()) {
            expected = FrontAction::Panel;
        } else {
            try {
                const CommandArgs::Kind kind = parseCommandArgs(args).kind;
                expected = kind == CommandArgs::Kind::Help      ? FrontAction::Help
                           : kind == CommandArgs::Kind::Version ? FrontAction::Version
                                                                : FrontAction::Command;
            } catch (const UsageError&) {
                expected = FrontAction::Command; // the command program says what is wrong
            }
        }
        // These byte arrays own the text that argv points to. They are completed first and must
        // live until frontAction has returned.
        std::vector<QByteArray> bytes;
        for (const QString& a : all)
            bytes.push_back(a.toLocal8Bit());
        std::vector<const char*> argv;
        for (const QByteArray& b : bytes)
            argv.push_back(b.constData());
        // The vector ends with a null pointer as main's argv does. The count passed below is taken
        // from the list of words, so the terminator is not counted.
        argv.push_back(nullptr);
        QCOMPARE(int(frontAction(int(all.size()), argv.data())), int(expected));
    }

    // Each row gives a part of the message the user must see, not the whole sentence, so the
    // wording around it may change. An empty text marks the one row that has to parse.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        using L = QStringList;
        QTest::newRow("nothing") << L{} << "缺少命令";
        QTest::newRow("unknown command") << L{"lst"} << "未知命令“lst”";
        QTest::newRow("command case matters") << L{"LIST"} << "未知命令“LIST”";
        QTest::newRow("--help after --") << L{"show", "--", "--help"} << "";
        // Options belong to commands: "--field" is known to show, and list must still refuse it.
        QTest::newRow("option of another command") << L{"list", "--field", "x"} << "不认识选项“--field”";
        QTest::newRow("single-dash option") << L{"list", "-j"} << "不认识选项“-j”";
        QTest::newRow("flag with a value") << L{"list", "--json=1"} << "不带值";
        QTest::newRow("value missing") << L{"show", "x", "--field"} << "缺少值";
        QTest::newRow("option twice") << L{"list", "--json", "--json"} << "只能给一次";
        QTest::newRow("list takes no operand") << L{"list", "extra"} << "不接受参数“extra”";
        QTest::newRow("show needs a query") << L{"show"} << "缺少 QUERY";
        QTest::newRow("rm takes one query") << L{"rm", "a", "b"} << "只接受一个 QUERY";
        QTest::newRow("export needs a file") << L{"export"} << "缺少 FILE";
        QTest::newRow("add needs a title") << L{"add", "--username", "u"} << "需要 --title";
        QTest::newRow("generate and stdin") << L{"add", "--title", "t", "--generate", "--secret-stdin"} << "只能选一个";
        QTest::newRow("edit without a change") << L{"edit", "x"} << "至少要改一项";
        // The password file says how to unlock and changes nothing in the record, so it does not
        // count as an edit.
        QTest::newRow("edit with only the password file") << L{"edit", "x", "--password-file", "f"} << "至少要改一项";
        QTest::newRow("unknown field") << L{"show", "x", "--field", "password"} << "没有字段“password”";
        QTest::newRow("field and json") << L{"show", "x", "--field", "url", "--json"} << "只能选一个";
        QTest::newRow("export takes no other option") << L{"export", "f", "--json"} << "不认识选项";
        QTest::newRow("generate takes nothing") << L{"generate", "--json"} << "不认识选项";
        QTest::newRow("help takes nothing") << L{"help", "list"} << "不接受参数";
        // 7 and 129 lie just outside the accepted range; the rows for new options take 8 and 128,
        // its two ends. Together they pin both limits.
        QTest::newRow("length below 8") << L{"generate", "--length", "7"} << "8 到 128";
        QTest::newRow("length above 128") << L{"generate", "--length=129"} << "8 到 128";
        QTest::newRow("length not a number") << L{"generate", "--length", "twenty"} << "8 到 128";
        QTest::newRow("length needs a value") << L{"generate", "--length"} << "缺少值";
        QTest::newRow("no-symbols takes no value") << L{"generate", "--no-symbols=1"} << "不带值";
        QTest::newRow("yes only for rm") << L{"list", "--yes"} << "不认识选项";
        QTest::newRow("config set without value") << L{"config", "set", "provider"} << "kestrune config [set KEY VALUE]";
        QTest::newRow("config with one word") << L{"config", "show"} << "kestrune config [set KEY VALUE]";
        QTest::newRow("config with another verb") << L{"config", "get", "provider", "x"} << "只认识 set";
        QTest::newRow("config set of an unknown key") << L{"config", "set", "gitee.url", "x"} << "没有设置项“gitee.url”";
        // The vault name is refused like a misspelt key.
        QTest::newRow("config set of the vault name") << L{"config", "set", "vault", "x"} << "没有设置项“vault”";
        QTest::newRow("config set with four operands") << L{"config", "set", "provider", "http", "x"} << "kestrune config [set KEY VALUE]";
    }

    void newOptionsParse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("operands");
        QTest::addColumn<QStringList>("options");
        using L = QStringList;
        QTest::newRow("generate shortest") << L{"generate", "--length", "8"} << L{} << L{"length=8"};
        QTest::newRow("generate longest, no symbols") << L{"generate", "--length=128", "--no-symbols"} << L{}
                                                      << L{"length=128", "no-symbols="};
        QTest::newRow("rm --yes") << L{"rm", "x", "--yes"} << L{"x"} << L{"yes="};
        QTest::newRow("config") << L{"config"} << L{} << L{};
        QTest::newRow("config set") << L{"config", "set", "gitee.token", "-"} << L{"set", "gitee.token", "-"} << L{};
        // The "--" itself is dropped from the operands, and the "-X" behind it arrives as the
        // value to set.
        QTest::newRow("config value that looks like an option") << L{"config", "set", "http.method", "--", "-X"}
                                                                << L{"set", "http.method", "-X"} << L{};
    }
    // Like the parse test, without the command name: what matters here is which words end up as
    // operands and which as options.
    void newOptionsParse()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, operands);
        QFETCH(QStringList, options);
        const CommandArgs cmd = parseCommandArgs(args);
        QCOMPARE(cmd.operands, operands);
        QStringList got;
        for (auto it = cmd.options.cbegin(); it != cmd.options.cend(); ++it)
            got << it.key() + u'=' + it.value();
        QCOMPARE(got, options);
    }
    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        if (says.isEmpty()) {
            // "--help" after "--" is the query text, not a request for help.
            QCOMPARE(parseCommandArgs(args).operands, QStringList{QStringLiteral("--help")});
            return;
        }
        // Passing needs a UsageError from the parser. If the words are accepted, the line after
        // the call fails the test; an exception of another type is not caught here and so is not
        // taken for a refusal.
        try {
            parseCommandArgs(args);
            QFAIL("no usage error");
        } catch (const UsageError& e) {
            QVERIFY2(e.message().contains(says), qPrintable(e.message()));
        }
    }

    // Expected ids are in sample order. The rows cover the steps of a match: an id in either case,
    // then a whole title, then a part of a title.
    void query_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("id") << kIdB << QStringList{kIdB};
        QTest::newRow("id in lower case") << kIdC.toLower() << QStringList{kIdC};
        // The query equals one title apart from case, so "GitHub Enterprise" is left out although
        // it contains the same text. "hub" equals no title and therefore finds both.
        QTest::newRow("exact title beats a longer one") << QStringLiteral("github") << QStringList{kIdA};
        QTest::newRow("substring, one") << QStringLiteral("enterPRISE") << QStringList{kIdB};
        QTest::newRow("substring, two") << QStringLiteral("hub") << QStringList{kIdA, kIdB};
        QTest::newRow("CJK substring") << QStringLiteral("邮箱") << QStringList{kIdC};
        // The query has the capital sharp s (U+1E9E), which folds to the small letter in the
        // sample title. Folding ASCII letters alone would miss it.
        QTest::newRow("case folding beyond ASCII") << QStringLiteral("STRAẞE") << QStringList{kIdD};
        QTest::newRow("decomposed spelling") << QStringLiteral("Stra\u00DFe").normalized(QString::NormalizationForm_D)
                                             << QStringList{kIdD};
        QTest::newRow("no match") << QStringLiteral("gitlab") << QStringList{};
        // Matching on a secret would let a query confirm a guess about it, so this text, which
        // starts every sample secret, must find nothing.
        QTest::newRow("secret is never matched") << QStringLiteral("s3cret") << QStringList{};
        QTest::newRow("account is never matched") << QStringLiteral("lin@") << QStringList{};
        QTest::newRow("empty query") << QString() << QStringList{};
    }
    void query()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, ids);
        QStringList got;
        for (const VaultRecord& r : matchRecords(sample(), query).hits)
            got << r.id;
        QCOMPARE(got, ids);
    }

    // Two titles that differ in case alone are both exact matches for "GitHub". The longer "GitHub
    // Enterprise" still stays out, so the result is two hits and not three, and it is not unique.
    void sameTitleTwiceIsAmbiguous()
    {
        QList<VaultRecord> list = sample();
        list << rec(QStringLiteral("0A5E11C1-7C1B-4E3A-9C55-6D2B7F1A0005"), QStringLiteral("GITHUB"));
        QCOMPARE(matchRecords(list, QStringLiteral("GitHub")).hits.size(), 2);
        QVERIFY(!matchRecords(list, QStringLiteral("GitHub")).unique());
    }

    // "a" and "c" carry the same stamp and must keep their order in the list: March, February,
    // then the two from January as they came.
    void newestFirstIsStable()
    {
        const QList<VaultRecord> list {rec(kIdA, "a", "2026-01-01T00:00:00Z"), rec(kIdB, "b", "2026-03-01T00:00:00Z"),
                                       rec(kIdC, "c", "2026-01-01T00:00:00Z"), rec(kIdD, "d", "2026-02-01T00:00:00Z")};
        QStringList order;
        for (const VaultRecord& r : newestFirst(list))
            order << r.title;
        QCOMPARE(order, (QStringList{"b", "d", "a", "c"}));
    }

    // The same order as a stable sort on QString's own comparison, on stamps that are
    // not ISO dates too: UTF-16 order puts a surrogate pair below U+E000.
    void newestFirstOrdersAsQString()
    {
        // Beside them, stamps that agree on their first twenty units and differ after, and
        // stamps that end in U+0000 (a shorter one is the longer one's start).
        const QChar nul(u'\0');
        // The count matters below. There are 24 stamps, and the step of 5 used to walk through
        // them shares no factor with 24, so the walk reaches every stamp before it repeats. A
        // change that makes the count a multiple of 5 would leave some stamps out.
        const QStringList stamps {"2026-01-01T00:00:00Z", "", "2026-01-01T00:00:00Z", "2026-01-01", "\uE000",
                                  QStringLiteral("\U0001F600"), "2026-01-01T00:00:00+08:00", "z", "Z", "",
                                  "2025-12-31T23:59:59Z", "\uE000", "2026-01-01T00:00:00.5Z", "1",
                                  "2026-01-01T00:00:00.123456Z", "2026-01-01T00:00:00.123457Z",
                                  "2026-01-01T00:00:00.1234567", QStringLiteral("2026") + nul,
                                  QStringLiteral("2026") + nul + nul, "2026", QStringLiteral("2026-01-01T00:00:00Z") + nul,
                                  QString(21, nul), QString(20, nul), QString(3, nul) + u'a'};
        QList<VaultRecord> list;
        // Each stamp is used three times, at distant places, which gives 72 records and many ties.
        // The title is the position in the input, so comparing titles afterwards shows whether
        // equal stamps kept their order. For example i = 0 takes stamp 0, i = 1 takes stamp 5, and
        // i = 5 takes stamp 25 % 24 = 1.
        for (qsizetype i = 0; i < stamps.size() * 3; ++i)
            list << rec(kIdA, QString::number(i), stamps[(i * 5) % stamps.size()]);
        QList<VaultRecord> expected = list;
        // The reference result. The comparison is strict, so equal stamps count as equivalent and
        // the stable sort leaves them in input order.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const VaultRecord& a, const VaultRecord& b) { return a.updated > b.updated; });
        QStringList want;
        for (const VaultRecord& r : expected)
            want << r.title;
        QStringList got;
        for (const VaultRecord& r : newestFirst(list))
            got << r.title;
        QCOMPARE(got, want);
        QCOMPARE(newestFirst({}).size(), 0);
        // The listing in that order, from positions: the same rows as from the sorted copy.
        const QList<VaultRecord> sorted = newestFirst(list);
        // Holds positions into the unsorted list, so list must stay unchanged while they are in
        // use. Printing through them has to give the same bytes as printing the sorted copy.
        const std::vector<qsizetype> order = newestFirstOrder(list);
        QCOMPARE(qsizetype(order.size()), list.size());
        QCOMPARE(RecordOutput::listPlain(list, order), RecordOutput::listPlain(sorted));
        QCOMPARE(RecordOutput::listJson(list, order), RecordOutput::listJson(sorted));
    }

    // Goes through the plain and JSON forms of both list and show, and the text that names
    // candidates. The check that a form is not empty matters: an empty text would pass the search
    // for the secret without proving anything.
    void printedFormsNeverCarryTheSecret()
    {
        const QList<VaultRecord> list = sample();
        const QByteArray secret = list.first().secret.toUtf8();
        for (const QByteArray& text : {RecordOutput::listPlain(list), RecordOutput::listJson(list),
                                       RecordOutput::showPlain(list.first()), RecordOutput::showJson(list.first()),
                                       RecordOutput::candidates(list).toUtf8()}) {
            QVERIFY2(!text.contains(secret), text.constData());
            QVERIFY(!text.isEmpty());
        }
        // Asking for the field by name is the one call here that does return the secret.
        QCOMPARE(RecordOutput::fieldValue(list.first(), QStringLiteral("secret")), list.first().secret);
    }

    // The terminal takes its field names from the record's field table: each field has
    // its fixed place in `show --field`, the options of add and edit, and the lists.
    void fieldNamesFollowTheRecordTable()
    {
        const QStringList options {"title", "category", "username", "url", "notes"};
        const QStringList listed {"id", "title", "category", "username", "url", "updated"};
        const VaultRecord r = sample().first();
        const QJsonObject listedObject = QJsonDocument::fromJson(RecordOutput::listJson({r})).array().first().toObject();
        const QJsonObject shownObject = QJsonDocument::fromJson(RecordOutput::showJson(r)).object();
        QStringList names;
        // Walks the table itself, so a field added there runs through the parser and the printers
        // at once and fails until the expected lists in this test name its place.
        for (const VaultRecordField& field : kVaultRecordFields) {
            const QString name = QLatin1String(field.name);
            names << name;
            QCOMPARE(parseCommandArgs({"show", "x", "--field", name}).value("field"), std::optional<QString>(name));
            QCOMPARE(RecordOutput::fieldValue(r, name), r.*field.member);
            bool isOption = true;
            // Whether edit takes a field as an option is found by trying it: a UsageError means
            // no. By the list above, id, secret, updated and otp must be refused.
            try {
                parseCommandArgs({"edit", "x", "--" + name, "v"});
            } catch (const UsageError&) {
                isOption = false;
            }
            QCOMPARE(isOption, options.contains(name));
            QCOMPARE(listedObject.contains(name), listed.contains(name));
            // show leaves out the two values that must not be printed, secret and otp; the other
            // fields appear under their table names.
            QCOMPARE(shownObject.contains(name), name != u"secret" && name != u"otp");
        }
        QCOMPARE(names, recordFieldNames());
        // Fixes names and order as written out here, since the comparison with recordFieldNames
        // would still hold if both sides changed together.
        QCOMPARE(names, (QStringList {"id", "title", "category", "username", "secret", "url", "notes", "updated", "otp"}));
        QCOMPARE(RecordOutput::fieldValue(r, QStringLiteral("password")), QString());
    }

    // The listing is split by tabs and line ends, so those characters inside a title become
    // blanks. An empty address still keeps its column: the five parts include an empty fourth one,
    // and the id stays fifth.
    void listPlainIsOneLinePerRecord()
    {
        VaultRecord odd = rec(kIdA, QStringLiteral("tab\there\nnewline"));
        odd.url.clear();
        const QString text = QString::fromUtf8(RecordOutput::listPlain({odd, rec(kIdB, QStringLiteral("二"))}));
        const QStringList lines = text.split(u'\n');
        // Two records give three parts, because the text ends with a line end and the split leaves
        // an empty part behind it.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.last(), QString());
        QCOMPARE(lines.at(0).split(u'\t'),
                 (QStringList{"tab here newline", "工作", "lin@example.org", "", kIdA}));
        QCOMPARE(lines.at(1).split(u'\t').first(), QStringLiteral("二"));
    }

    void jsonForms()
    {
        const QList<VaultRecord> list = sample();
        const QByteArray listText = RecordOutput::listJson(list);
        QVERIFY(listText.endsWith("]\n"));
        QJsonParseError error;
        const QJsonArray array = QJsonDocument::fromJson(listText, &error).array();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(array.size(), list.size());
        const QJsonObject first = array.first().toObject();
        // QJsonObject returns its keys sorted, so this compares the exact set of members, not the
        // order in the text. Notes are absent from the list form and present in the show form.
        QCOMPARE(first.keys(), (QStringList{"category", "id", "title", "updated", "url", "username"}));
        QCOMPARE(first.value("title").toString(), QStringLiteral("GitHub"));

        const QJsonObject shown = QJsonDocument::fromJson(RecordOutput::showJson(list.at(2))).object();
        QCOMPARE(shown.value("title").toString(), QStringLiteral("邮箱 Mail"));
        QCOMPARE(shown.value("notes").toString(), QStringLiteral("two\nlines"));
        QCOMPARE(shown.value("hasSecret").toBool(), true);
        QVERIFY(!shown.contains("secret"));

        VaultRecord empty = list.first();
        empty.secret.clear();
        // An empty secret must be told apart from a hidden one. JSON says so with hasSecret, and
        // the plain form leaves out the mask.
        QCOMPARE(QJsonDocument::fromJson(RecordOutput::showJson(empty)).object().value("hasSecret").toBool(), false);
        QVERIFY(!QString::fromUtf8(RecordOutput::showPlain(empty)).contains(RecordOutput::kMask));
        QVERIFY(QString::fromUtf8(RecordOutput::showPlain(list.first())).contains(QStringLiteral("密码：") + RecordOutput::kMask));
    }

    // The refused rows each give group or others a permission, and one such bit is enough: 0640,
    // 0604 and 0620 are refused, while 0600 and 0400 are read. The content rows show that the
    // first line alone counts and that blanks inside the line belong to the password.
    void passwordFile_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected"); // empty: refused
        QTest::newRow("0600, first line") << 0600 << QByteArray("pässword\nsecond\n") << QStringLiteral("pässword");
        QTest::newRow("0400") << 0400 << QByteArray("pw") << QStringLiteral("pw");
        QTest::newRow("CRLF") << 0600 << QByteArray("pw\r\n") << QStringLiteral("pw");
        QTest::newRow("inner blanks kept") << 0600 << QByteArray(" a b \n") << QStringLiteral(" a b ");
        QTest::newRow("group may read") << 0640 << QByteArray("pw") << QString();
        QTest::newRow("others may read") << 0604 << QByteArray("pw") << QString();
        QTest::newRow("group may write") << 0620 << QByteArray("pw") << QString();
        QTest::newRow("0644") << 0644 << QByteArray("pw") << QString();
    }
    void passwordFile()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("pw"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        // The mode is set after the content is written and the file closed, since a file of mode
        // 0400 could not normally be opened for writing. chmod also sets the exact bits, whatever
        // the umask gave the new file.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
        if (expected.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(AppError, readPasswordFile(path));
        } else {
            QCOMPARE(readPasswordFile(path), expected);
        }
    }

    // The folder is closed to 0700 first, so the refusal cannot come from its permissions and must
    // come from its being a folder. A path that does not exist is refused the same way.
    void passwordFileMustBeAFile()
    {
        QTemporaryDir dir;
        ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
        QVERIFY_THROWS_EXCEPTION(AppError, readPasswordFile(dir.path()));
        QVERIFY_THROWS_EXCEPTION(AppError, readPasswordFile(dir.filePath(QStringLiteral("missing"))));
    }

    // One line end is removed, as "\n" or "\r\n", and no more: "a\n\n" keeps its first line end.
    // Otherwise a value that really ends in a line break would lose it.
    void chompsOneLineEnd()
    {
        QCOMPARE(chompLine("a\n"), QStringLiteral("a"));
        QCOMPARE(chompLine("a\r\n"), QStringLiteral("a"));
        QCOMPARE(chompLine("a\n\n"), QStringLiteral("a\n"));
        QCOMPARE(chompLine("a"), QStringLiteral("a"));
        QCOMPARE(chompLine(""), QString());
    }
};

// This main creates a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestCliCommandParts)
#include "test_cli_command_parts.moc"
