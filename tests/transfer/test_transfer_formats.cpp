// Reading other password managers' and browsers' exports, the preview, and our exports for them.

#include "Csv.h"
#include "EntryRows.h"
#include "ExportFormats.h"
#include "ImportError.h"
#include "ImportFormats.h"
#include "ImportPlan.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Transfer;

// Q_FETCH columns hold their values by meta type, so Format needs this before addColumn<Format>;
// the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Transfer::Format)

namespace {

// Line numbers as text, so that they compare directly with the QStringList columns of expected
// problems.
QStringList problemLines(const QList<Problem>& problems)
{
    QStringList out;
    for (const Problem& p : problems)
        out.append(QString::number(p.line));
    return out;
}

// The error's line and text, or line -1 when nothing was thrown.
std::pair<int, QString> importFailure(const QByteArray& bytes, Format format)
{
    // Only ImportError is turned into a result; any other exception leaves this helper and fails
    // the calling test.
    try {
        parse(bytes, format);
    } catch (const ImportError& e) {
        return {e.line(), e.description()};
    }
    return {-1, QString()};
}

// The UTF-8 byte order mark, kept apart from the text it precedes: in one literal the "f" of
// "folder" would be read as a further digit of the \xBF escape.
const QByteArray kBom = "\xEF\xBB\xBF";

QByteArray fixture(const char* name)
{
    // KR_SOURCE_DIR has to name the source tree's root. When it is unset the path starts at
    // /tests, the open fails, and qFatal ends the whole run, not just the row that wanted the
    // fixture.
    QFile f(qEnvironmentVariable("KR_SOURCE_DIR") + QStringLiteral("/tests/transfer/fixtures/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("fixture %s missing", name);
    return f.readAll();
}

} // namespace

// Qt Test runs each slot that has a _data partner once for each row that partner adds, and QFETCH
// picks the values up by column name. A column's name and type therefore have to agree in both
// slots.
class TestTransferFormats : public QObject {
    Q_OBJECT
private slots:
    void csvReader_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("rows"); // fields joined by "¦"
        // The line on which each row starts in the text, which differs from the row's index as
        // soon as there are quoted newlines or blank lines.
        QTest::addColumn<QList<int>>("lines");
        QTest::newRow("plain") << "a,b\nc,d\n" << QStringList {"a¦b", "c¦d"} << QList<int> {1, 2};
        QTest::newRow("quoted comma and doubled quote") << "\"x,y\",\"say \"\"hi\"\"\"\n"
                                                       << QStringList {"x,y¦say \"hi\""} << QList<int> {1};
        QTest::newRow("newline inside quotes, next row's line") << "\"l1\nl2\",b\nc,d"
                                                                << QStringList {"l1\nl2¦b", "c¦d"} << QList<int> {1, 3};
        QTest::newRow("CRLF ends and CRLF inside quotes") << "a,\"1\r\n2\"\r\nc,d\r\n"
                                                         << QStringList {"a¦1\n2", "c¦d"} << QList<int> {1, 3};
        QTest::newRow("byte order mark") << QStringLiteral("\uFEFFa,b\n") << QStringList {"a¦b"} << QList<int> {1};
        // A comma at the end of a line still opens one more field: two commas give three empty
        // fields, and a quoted empty field reads the same as a bare one.
        QTest::newRow("empty fields kept") << ",,\n\"\",x,\n" << QStringList {"¦¦", "¦x¦"} << QList<int> {1, 2};
        QTest::newRow("blank lines are no rows") << "a\n\n\nb\n" << QStringList {"a", "b"} << QList<int> {1, 4};
        QTest::newRow("no newline at the end") << "a,\"b\"" << QStringList {"a¦b"} << QList<int> {1};
    }
    void csvReader()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, rows);
        QFETCH(QList<int>, lines);
        const QList<Csv::Row> parsed = Csv::parse(text);
        QStringList got;
        QList<int> gotLines;
        for (const Csv::Row& r : parsed) {
            // The separator occurs in none of the inputs, so a wrong split cannot join up to the
            // expected text.
            got.append(r.fields.join(QStringLiteral("¦")));
            gotLines.append(r.line);
        }
        QCOMPARE(got, rows);
        QCOMPARE(gotLines, lines);
    }

    void csvReaderRefuses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("line");
        QTest::newRow("quote never closed") << "a,b\nc,\"open\nmore\nend\n" << 2;
        QTest::newRow("text after the closing quote") << "a,b\n\"x\"y,z\n" << 2;
        QTest::newRow("quote inside an unquoted field") << "a,b\nc,d\"e\n" << 2;
    }
    void csvReaderRefuses()
    {
        QFETCH(QString, text);
        QFETCH(int, line);
        try {
            Csv::parse(text);
            QFAIL("no error");
        } catch (const ImportError& e) {
            QCOMPARE(e.line(), line);
            // The line number has to be in the message as well as in line(), since the description
            // is what gets shown as text.
            QVERIFY(e.description().startsWith(QStringLiteral("第 %1 行").arg(line)));
        }
    }

    void csvWriterRoundTrip()
    {
        const QStringList fields {"plain", "a,b", "say \"hi\"", "l1\nl2", "", "末尾 "};
        // The second row proves that quotedRow() ends its own line: the two results are simply
        // joined, and must still read back as two rows. The fields cover a comma, doubled quotes,
        // a newline, an empty field and a trailing space that must not be trimmed.
        const QList<Csv::Row> back = Csv::parse(Csv::quotedRow(fields) + Csv::quotedRow({"x"}));
        QCOMPARE(back.size(), 2);
        QCOMPARE(back.first().fields, fields);
        // field() adds quotes for the comma, and leaves text that needs none bare.
        QCOMPARE(Csv::field("a,b"), QStringLiteral("\"a,b\""));
        QCOMPARE(Csv::field("ab"), QStringLiteral("ab"));
    }

    void detects_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Format>("format");
        // A header line alone is enough for detect(); none of the CSV samples here has a data row.
        QTest::newRow("keepassxc") << QByteArray("\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Icon\",\"Last Modified\",\"Created\"\n")
                                   << Format::KeePassXcCsv;
        QTest::newRow("bitwarden csv with BOM")
            << kBom + "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\r\n"
            << Format::BitwardenCsv;
        QTest::newRow("chromium") << QByteArray("name,url,username,password,note\n") << Format::ChromiumCsv;
        // The note column is optional, so both header shapes count as the same format.
        QTest::newRow("chromium without notes") << QByteArray("name,url,username,password\n") << Format::ChromiumCsv;
        QTest::newRow("firefox") << QByteArray("\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\",\"timeCreated\",\"timeLastUsed\",\"timePasswordChanged\"\r\n")
                                 << Format::FirefoxCsv;
        QTest::newRow("keepass xml") << QByteArray("<?xml version=\"1.0\"?>\n<KeePassFile><Root/></KeePassFile>") << Format::KeePassXml;
        // The leading spaces check that detection looks past white space to the opening brace.
        QTest::newRow("bitwarden json") << QByteArray("  {\"encrypted\":false,\"items\":[]}") << Format::BitwardenJson;
    }
    void detects()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Format, format);
        QCOMPARE(detect(bytes), format);
    }

    void refusesWhatIsNoFormat_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Format>("format");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("says");
        QTest::newRow("unknown header") << QByteArray("a,b,c\n1,2,3\n") << Format::Auto << 0 << "无法识别文件格式";
        QTest::newRow("other xml") << QByteArray("<html></html>") << Format::Auto << 0 << "无法识别文件格式";
        QTest::newRow("named format, wrong header") << QByteArray("a,b\n") << Format::ChromiumCsv << 1 << "缺少列 name、url、username、password";
        // \xC3 opens a two-byte sequence, but \x28 is no continuation byte. The two rows before it
        // are valid, so the reported line shows that the position is worked out from the bytes.
        QTest::newRow("bad UTF-8 on line 3") << QByteArray("name,url,username,password\nok,u,a,p\nbad\xC3\x28,u,a,p\n")
                                             << Format::Auto << 3 << "UTF-8";
        QTest::newRow("broken quote") << QByteArray("name,url,username,password\n\"ok,u,a,p\n") << Format::Auto << 2 << "引号没有闭合";
        QTest::newRow("broken xml") << QByteArray("<KeePassFile>\n<Root>\n<Group><Name>x</Group>\n") << Format::Auto << 3 << "XML 无法解析";
        QTest::newRow("not keepass xml") << QByteArray("<?xml version=\"1.0\"?>\n<Other/>") << Format::KeePassXml << 2 << "缺少 KeePassFile";
        QTest::newRow("broken json") << QByteArray("{\"items\": [\n{\"name\": \"a\",\n]}") << Format::Auto << 3 << "JSON 无法解析";
        QTest::newRow("encrypted bitwarden") << QByteArray("{\"encrypted\":true,\"encKeyValidation_DO_NOT_EDIT\":\"x\",\"data\":\"y\"}")
                                             << Format::Auto << 0 << "加密的 Bitwarden";
        // Blank lines are no rows, so there is not even a header to check: the file counts as
        // empty rather than as one with missing columns.
        QTest::newRow("empty csv") << QByteArray("\n\n") << Format::FirefoxCsv << 0 << "空";
    }
    void refusesWhatIsNoFormat()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Format, format);
        QFETCH(int, line);
        QFETCH(QString, says);
        const auto [gotLine, text] = importFailure(bytes, format);
        QCOMPARE(gotLine, line);
        QVERIFY2(text.contains(says), qPrintable(text));
    }

    // A file far larger than any export is refused before it is read: memory stays bounded.
    void refusesHugeFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("huge.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // A valid header, so that size is the only ground for refusing the file.
        f.write("name,url,username,password\n");
        QVERIFY(f.resize(qint64(1) << 30)); // 1 GiB, sparse
        f.close();
        try {
            parseFile(path, Format::Auto);
            QFAIL("no error");
        } catch (const ImportError& e) {
            QVERIFY2(e.description().contains(QStringLiteral("文件太大")), qPrintable(e.description()));
        }
    }

    void readsFormats_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Format>("format");
        // Expected entries as rowOf() writes them: an empty field shows as two bars in a row, and
        // the otp part appears only when there is a code.
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QStringList>("problems"); // line numbers

        QTest::newRow("keepassxc csv") << QByteArray(
            "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Icon\",\"Last Modified\",\"Created\"\n"
            "\"Passwords/Email/Work\",\"Mail\",\"alice\",\"secr,\"\"et\",\"https://mail.example.com\",\"line1\nline2\",\"otpauth://totp/x?secret=JBSWY3DP\",\"0\",\"2024-01-01T00:00:00Z\",\"2024-01-01T00:00:00Z\"\n"
            "\"Passwords\",\"\",\"bob\",\"pw\",\"https://shop.example.org/login\",\"\",\"\",\"0\",\"\",\"\"\n"
            "\"Passwords\",\"\",\"\",\"\",\"\",\"\",\"\",\"0\",\"\",\"\"\n")
            << Format::Auto
            << QStringList {"Mail|Email/Work|alice|secr,\"et|https://mail.example.com|line1\nline2|otp=otpauth://totp/x?secret=JBSWY3DP",
                            "shop.example.org||bob|pw|https://shop.example.org/login|"}
            << QStringList {"5"};

        QTest::newRow("bitwarden csv: BOM, CRLF, fields, several uris, note, duplicate") << QByteArray(
            kBom + "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\r\n"
            "Social,1,login,Twitter,\"multi\r\nline, with comma\",\"PIN: 1234\nQuestion: blue\",0,\"https://twitter.com,https://x.com\",me@x,\"pa\"\"ss\",JBFHX9CSUMMI2IFV\r\n"
            ",,note,Wifi,\"ssid home\",,0,,,,\r\n"
            ",,login,Twitter,,,0,https://twitter.com,me@x,other,\r\n"
            ",,card,Visa,,,0,,,,\r\n")
            << Format::BitwardenCsv
            << QStringList {"Twitter|Social|me@x|pa\"ss|https://twitter.com|multi\nline, with comma\nPIN: 1234\nQuestion: blue\nURL: https://x.com|otp=otpauth://totp/Twitter?secret=JBFHX9CSUMMI2IFV",
                            "Wifi|||||ssid home",
                            "Twitter||me@x|other|https://twitter.com|"}
            << QStringList {"7"};

        QTest::newRow("chromium: note column, empty fields, short row") << QByteArray(
            "name,url,username,password,note\n"
            "example.com,https://example.com/,ann,\"p,w\",\"two\nlines\"\n"
            ",https://bank.example.net/,,,\n"
            "short,row\n")
            << Format::ChromiumCsv
            << QStringList {"example.com||ann|p,w|https://example.com/|two\nlines",
                            "bank.example.net||||https://bank.example.net/|"}
            << QStringList {"5"};

        // This format has no title column, so the host serves as title. The realm and form origin
        // have no field of their own and go into the notes as labelled lines, only when they are
        // filled in.
        QTest::newRow("firefox: realm and form origin kept, ids and times not") << QByteArray(
            "\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\",\"timeCreated\",\"timeLastUsed\",\"timePasswordChanged\"\r\n"
            "\"https://accounts.example.com\",\"u1\",\"p1\",,\"https://accounts.example.com\",\"{a-b}\",\"1700000000000\",\"1700000000000\",\"1700000000000\"\r\n"
            "\"https://router.local\",\"admin\",\"p2\",\"Router Realm\",,\"{c-d}\",\"1\",\"1\",\"1\"\r\n")
            << Format::Auto
            << QStringList {"accounts.example.com||u1|p1|https://accounts.example.com|formActionOrigin: https://accounts.example.com",
                            "router.local||admin|p2|https://router.local|httpRealm: Router Realm"}
            << QStringList {};

        // The expected row has its TOTP address as a labelled line in the notes and no otp part,
        // so this one must not become the record's one-time code.
        QTest::newRow("bitwarden json: folders, login, note, card, fields, uris, unknown type") << fixture("bitwarden.json")
            << Format::Auto
            << QStringList {"ssh box|Work/Servers|root|toor|ssh://box.example|n\nURL: https://box.example\nport: 22\nTOTP: otpauth://totp/box?secret=ABC",
                            "Recovery codes|||||1111\n2222",
                            "Visa|||||cardholderName: A B\nnumber: 4111"}
            << QStringList {"4"};

        QTest::newRow("keepass xml: nested groups, custom fields, history and recycle bin skipped") << fixture("keepass-nested.xml")
            << Format::Auto
            << QStringList {"Top|||a&b<c||",
                            "Mail|Email/Work|alice||https://mail.example.com|l1\nl2\nKP2A_URL_1: https://webmail.example.com\nRecovery: r-1\nTOTP: otpauth://totp/m?secret=XYZ"}
            << QStringList {"26"};
    }
    void readsFormats()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Format, format);
        QFETCH(QStringList, records);
        QFETCH(QStringList, problems);
        const Parsed parsed = parse(bytes, format);
        // describe() keeps the reader's order, so the order of the entries is compared too.
        QCOMPARE(describe(parsed.entries), records);
        QCOMPARE(problemLines(parsed.problems), problems);
        for (const Problem& p : parsed.problems)
            QVERIFY(!p.why.isEmpty());
    }

    void namesOfFormats()
    {
        // Each listed name has to be known to formatFromName(), whose result is dereferenced
        // unchecked, and has to come back with the same spelling.
        for (const QString& name : formatNames())
            QCOMPARE(formatName(*formatFromName(name)), name);
        QVERIFY(!formatFromName(QStringLiteral("lastpass")));
    }

    // The preview: new, already there (title, account and address), repeated in the file, unreadable.
    void plansImport()
    {
        // Shares title, account and address with the first data row below but has another secret,
        // plus a category and notes that the file does not supply.
        VaultRecord mail {QStringLiteral("ID-MAIL"), QStringLiteral("Mail"), QStringLiteral("Keep"), QStringLiteral("alice"),
                          QStringLiteral("old"), QStringLiteral("https://mail.example.com"), QStringLiteral("old notes"),
                          QStringLiteral("2020-01-01T00:00:00Z"), QString(), QByteArray()};
        const QByteArray csv = "name,url,username,password,note\n"
                               "Mail,https://mail.example.com,alice,new,\n"
                               "Bank,https://bank.example,bob,b1,n\n"
                               "Bank,https://bank.example,bob,b2,n\n"
                               "bad\n";
        const Plan p = plan({mail}, parse(csv, Format::Auto));
        QCOMPARE(p.added.size(), 1);
        QCOMPARE(p.added.first().record.title, QStringLiteral("Bank"));
        QCOMPARE(p.matches.size(), 1);
        QCOMPARE(p.matches.first().existing.id, QStringLiteral("ID-MAIL"));
        QCOMPARE(p.repeated.size(), 1);
        QCOMPARE(p.repeated.first().line, 4);
        QCOMPARE(problemLines(p.problems), QStringList {"5"});
        const QString text = previewText(p);
        QVERIFY2(text.contains(QStringLiteral("将新增 1 条记录")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("1 条与库中记录相同")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("第 5 行")), qPrintable(text));

        // With false the matches are left alone, so only the new Bank entry is to be written.
        const QList<VaultRecord> skip = changes(p, false);
        QCOMPARE(skip.size(), 1);
        QCOMPARE(skip.first().title, QStringLiteral("Bank"));
        // An added record gets a fresh id, 36 characters being a UUID's 32 hex digits and 4
        // hyphens, and a time stamp, as the file provides neither.
        QCOMPARE(skip.first().id.size(), 36);
        QVERIFY(!skip.first().updated.isEmpty());

        // With true the updated matches follow the added records, which is why last() below is the
        // Mail record. It keeps its vault id, so that it replaces the old record instead of
        // standing beside it.
        const QList<VaultRecord> update = changes(p, true);
        QCOMPARE(update.size(), 2);
        const VaultRecord updated = update.last();
        QCOMPARE(updated.id, QStringLiteral("ID-MAIL"));
        QCOMPARE(updated.secret, QStringLiteral("new"));
        // What the file leaves empty stays as the vault had it.
        QCOMPARE(updated.category, QStringLiteral("Keep"));
        QCOMPARE(updated.notes, QStringLiteral("old notes"));

        // A match that brings nothing new is no change.
        mail.secret = QStringLiteral("new");
        // Only the category and notes still differ, and the file has no values for them, so they
        // do not make this match a change.
        const Plan same = plan({mail}, parse("name,url,username,password\nMail,https://mail.example.com,alice,new\n", Format::Auto));
        QCOMPARE(changes(same, true).size(), 0);
    }

    // Our exports read back through our own readers: every field, categories as nested groups.
    void exportsReadBack_data()
    {
        // The enum travels as an int, which needs no meta type declaration for ExportFormat, and
        // is cast back where it is used.
        QTest::addColumn<int>("format");
        QTest::newRow("keepass xml") << int(ExportFormat::KeePassXml);
        QTest::newRow("keepassxc csv") << int(ExportFormat::KeePassXcCsv);
    }
    void exportsReadBack()
    {
        QFETCH(int, format);
        // The values hold what each format has to escape: markup characters for XML; quotes, a
        // comma and a newline for CSV. The categories "开发/代码" and "开发" make one group the parent
        // of another with entries in both, and "Top" has no category at all.
        const QList<VaultRecord> records {
            {newRecordId(), QStringLiteral("GitHub"), QStringLiteral("开发/代码"), QStringLiteral("ada"),
             QStringLiteral("p<&>\"'"), QStringLiteral("https://github.com"), QStringLiteral("line1\nline2, \"q\""),
             QStringLiteral("2024-05-01T08:30:00Z"), QString(), QByteArray()},
            {newRecordId(), QStringLiteral("Top"), QString(), QString(), QStringLiteral("x"), QString(), QString(),
             QStringLiteral("2024-05-01T08:30:00Z"), QString(), QByteArray()},
            {newRecordId(), QStringLiteral("Sibling"), QStringLiteral("开发"), QStringLiteral("b"), QStringLiteral("y"),
             QString(), QString(), QStringLiteral("2024-05-01T08:30:00Z"), QString(), QByteArray()},
        };
        const QByteArray bytes = exportRecords(records, ExportFormat(format));
        // Read with Auto, so the export must also be recognised as its own format, which the next
        // check confirms.
        const Parsed back = parse(bytes, Format::Auto);
        QCOMPARE(back.format, format == int(ExportFormat::KeePassXml) ? Format::KeePassXml : Format::KeePassXcCsv);
        QVERIFY(back.problems.isEmpty());
        QStringList want;
        // rowOf() leaves out the id and the time stamp, so this comparison says nothing about
        // whether those survive the trip.
        for (const VaultRecord& r : records)
            want.append(rowOf(r));
        QStringList got = describe(back.entries);
        // Writing categories as groups can change the order of the entries, so both sides are
        // sorted and only the contents are compared.
        want.sort();
        got.sort();
        QCOMPARE(got, want);
    }
};

// Runs on a QCoreApplication, so the tests need no display. The moc include below is required
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTransferFormats)
#include "test_transfer_formats.moc"
