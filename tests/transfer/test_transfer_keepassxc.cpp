// With KeePassXC's own command-line program: its CSV and XML exports read here, and our
// KeePass XML read by its import, entry by entry.

#include "EntryRows.h"
#include "ExportFormats.h"
#include "ImportFormats.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Transfer;

namespace {

// Checks the KeePass conversions in both directions against the real keepassxc-cli. Each test
// writes an XML file into its own temporary folder, has the program import it into a new database,
// then exports that database and hands the bytes to parse() with Format::Auto. Entries are
// compared as sorted rows of text, so the order KeePassXC writes them in plays no part. cli() ends
// the whole run when the program reports a failure. The password here opens the databases of both
// tests.
const QString kDbPassword = QStringLiteral("kpx-test-pw");

// keepassxc-cli with `stdinLines` on standard input; its standard output.
QByteArray cli(const QStringList& args, const QStringList& stdinLines)
{
    QProcess p;
    p.start(QStringLiteral("keepassxc-cli"), args);
    if (!p.waitForStarted(10000))
        qFatal("keepassxc-cli did not start (scripts/install-deps.sh installs keepassxc)");
    // One line per prompt, and a final newline so that the last answer is a complete line too: two
    // passwords a and b go out as "a\nb\n".
    p.write((stdinLines.join(u'\n') + u'\n').toUtf8());
    // End of input: a prompt beyond the lines given meets end of file instead of waiting for more.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    const QByteArray out = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qFatal("keepassxc-cli %s failed: %s", qPrintable(args.join(u' ')), p.readAllStandardError().constData());
    return out;
}

// The rows sorted: KeePassXC's export order is its own.
QStringList sortedRows(const QList<Entry>& entries)
{
    QStringList out = describe(entries);
    out.sort();
    return out;
}

// A database KeePassXC made from what it reads itself: groups nested, a field of the user's,
// a second address, a one-time code, an entry added with the program's own "add".
QByteArray seedXml()
{
    // KR_SOURCE_DIR has to hold the source root. If it is unset, the path begins at "/tests" and
    // the run ends at the check below.
    QFile f(qEnvironmentVariable("KR_SOURCE_DIR") + QStringLiteral("/tests/transfer/fixtures/keepassxc-seed.xml"));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("fixture keepassxc-seed.xml missing");
    return f.readAll();
}

} // namespace

class TestTransferKeePassXc : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test leave out the test functions, so a missing program is
        // reported as a failed check and not as the abort in cli().
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli")).isEmpty(),
                 "keepassxc-cli missing: scripts/install-deps.sh installs keepassxc");
    }

    void readsKeePassXcExports()
    {
        QTemporaryDir dir;
        const QString seed = dir.filePath(QStringLiteral("seed.xml"));
        const QString db = dir.filePath(QStringLiteral("made.kdbx"));
        QFile f(seed);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(seedXml());
        // Closing flushes the file; keepassxc-cli opens it by path in the next step.
        f.close();
        // Creating a database asks for its password twice, hence two lines; the later commands
        // only open it and take one. The low -t value keeps key derivation, and so the test,
        // quick.
        cli({"import", "-q", "-p", "-t", "100", seed, db}, {kDbPassword, kDbPassword});
        cli({"mkdir", "-q", db, "Shopping"}, {kDbPassword});
        // The first input line opens the database, the second is the new entry's own password,
        // which -p asks for. Commas, a quote and a line break in these values force the CSV export
        // to quote its fields.
        cli({"add", "-q", "-u", "carol", "--url", "https://shop.example.org/a?b=1,2", "--notes", "n1\nn2", "-p", db,
             "Shopping/Shop"},
            {kDbPassword, QStringLiteral("pa ss,\"w")});

        const QByteArray csv = cli({"export", "-q", "-f", "csv", db}, {kDbPassword});
        const QByteArray xml = cli({"export", "-q", "-f", "xml", db}, {kDbPassword});
        const Parsed fromCsv = parse(csv, Format::Auto);
        const Parsed fromXml = parse(xml, Format::Auto);
        QCOMPARE(fromCsv.format, Format::KeePassXcCsv);
        QCOMPARE(fromXml.format, Format::KeePassXml);
        QVERIFY(fromCsv.problems.isEmpty());
        QVERIFY(fromXml.problems.isEmpty());

        // A row is title|category|username|secret|url|notes, with nested groups joined by a slash.
        // Empty fields keep their bars: the bank entry has no group, address or notes, so it has
        // "||" after its title and ends in "||".
        const QString mail = QStringLiteral("Mail|Email/Work|alice|secr,\"et|https://mail.example.com|line1\nline2, \"q\"");
        const QString bank = QStringLiteral("银行||张三|密码<&>||");
        const QString shop = QStringLiteral("Shop|Shopping|carol|pa ss,\"w|https://shop.example.org/a?b=1,2|n1\nn2");
        // The CSV has no custom fields; its TOTP column, KeePassXC's spelled-out address, is the record's code.
        const QStringList csvGot = sortedRows(fromCsv.entries);
        QCOMPARE(csvGot.size(), 3);
        QVERIFY2(csvGot.contains(bank) && csvGot.contains(shop), qPrintable(csvGot.join(u'\n')));
        const QString csvMail = *std::find_if(csvGot.cbegin(), csvGot.cend(), [](const QString& s) { return s.startsWith(u"Mail|"); });
        // Only the start of the address and its secret are compared, since the label and
        // parameters between them are KeePassXC's wording.
        QVERIFY2(csvMail.startsWith(mail + QStringLiteral("|otp=otpauth://totp/")), qPrintable(csvMail));
        QVERIFY(csvMail.contains(QStringLiteral("secret=JBFHX9CSUMMI2IFV")));

        // From the XML, the user's own fields arrive as "name: value" lines after the notes, and
        // the one-time code keeps the address as the seed spelled it.
        QStringList xmlWant {bank, shop,
                             mail + QStringLiteral("\nKP2A_URL_1: https://webmail.example.com\nRecovery: r-1|otp=otpauth://totp/m?secret=JBFHX9CSUMMI2IFV")};
        xmlWant.sort();
        QCOMPARE(sortedRows(fromXml.entries), xmlWant);
        qInfo("KeePassXC -> here: %d entries from its CSV, %d from its XML; sample: %s",
              int(fromCsv.entries.size()), int(fromXml.entries.size()), qPrintable(QString(shop).replace(u'\n', u' ')));
    }

    // Our XML goes into `keepassxc-cli import`; what KeePassXC then holds is every record, field for field.
    void keepassXcReadsOurXml()
    {
        QList<VaultRecord> records;
        // The remainders mix empty and filled fields: no category, one level or two by i % 3, an
        // address for odd i, notes unless i divides by 5. Records 0 and 30 therefore have none of
        // the three.
        for (int i = 0; i < 40; ++i) {
            VaultRecord r = VaultRecord::make();
            r.title = QStringLiteral("记录 %1").arg(i);
            r.category = i % 3 == 0 ? QString() : i % 3 == 1 ? QStringLiteral("工作") : QStringLiteral("工作/服务器");
            r.username = QStringLiteral("user%1@example.com").arg(i);
            r.secret = QStringLiteral("p<%1>&\"'x,y").arg(i);
            r.url = i % 2 ? QStringLiteral("https://site%1.example/login?a=1&b=2").arg(i) : QString();
            r.notes = i % 5 ? QStringLiteral("第一行\n第二行, \"引号\" %1").arg(i) : QString();
            records.append(r);
        }
        QTemporaryDir dir;
        const QString ours = dir.filePath(QStringLiteral("ours.xml"));
        const QString db = dir.filePath(QStringLiteral("theirs.kdbx"));
        QFile f(ours);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(keepassXml(records));
        f.close();
        cli({"import", "-q", "-p", "-t", "100", ours, db}, {kDbPassword, kDbPassword});

        // What KeePassXC itself says of one entry.
        const VaultRecord& sample = records.at(4);
        // -s prints the password in clear, and the values come one to a line in the order of the
        // -a options.
        const QByteArray shown = cli({"show", "-q", "-s", "-a", "Title", "-a", "UserName", "-a", "Password", "-a", "URL", db,
                                      QStringLiteral("工作/") + sample.title},
                                     {kDbPassword});
        const QString expected = QStringList {sample.title, sample.username, sample.secret, sample.url}.join(u'\n') + u'\n';
        QCOMPARE(QString::fromUtf8(shown), expected);

        const Parsed back = parse(cli({"export", "-q", "-f", "xml", db}, {kDbPassword}), Format::Auto);
        QVERIFY(back.problems.isEmpty());
        QList<Entry> want;
        for (const VaultRecord& r : records)
            want.append({r, 0});
        QCOMPARE(sortedRows(back.entries), sortedRows(want));
        qInfo("here -> KeePassXC: %d records exported, %d entries in its database; sample: %s / %s / %s",
              int(records.size()), int(back.entries.size()), qPrintable(sample.title), qPrintable(sample.username),
              qPrintable(sample.url));
    }
};

QTEST_GUILESS_MAIN(TestTransferKeePassXc)
#include "test_transfer_keepassxc.moc"
