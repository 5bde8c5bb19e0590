// The program's cross-check and self-test modes, run as a separate process.

#include "Errors.h"
#include "VaultCrypto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Pass phrase the program itself uses for both envelope modes. Test input sealed with it opens,
// and input sealed with another phrase must be refused.
const QString kPassPhrase = QStringLiteral("lumen frog");

// Outcome of one run. An exitCode of -1 means the process did not start, did not finish in time or
// crashed, so it equals neither 0 nor 1, the codes the tests expect.
struct Result {
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    QStringList lines() const
    {
        // Only one final line feed is dropped, so an extra blank line still shows up in the count.
        // "a\nb\n" gives two entries, and empty output gives one empty entry rather than none.
        QString text = QString::fromUtf8(out);
        if (text.endsWith(u'\n'))
            text.chop(1);
        return text.split(u'\n');
    }
};

// Runs the program to its end and collects what it printed. An empty workDir keeps the test's own
// working directory, and an empty program means the one named by KR_BINARY.
Result kestrune(const QStringList& args, const QString& workDir = {}, const QString& program = {})
{
    QProcess process;
    process.setProgram(program.isEmpty() ? qEnvironmentVariable("KR_BINARY") : program);
    process.setArguments(args);
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    Result r;
    // The limit is 120000 ms, two minutes. The wait also returns false when the program could not
    // be started, so both cases end in a Result with empty output and exitCode -1.
    if (!process.waitForFinished(120000)) {
        process.kill();
        // Waits for the killed process to be gone before the QProcess object is destroyed.
        process.waitForFinished();
        return r;
    }
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    // An exit code has meaning only after a normal exit, so a crash is mapped to -1.
    r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return r;
}

// Replaces any earlier content, which lets data rows reuse one file name. The file closes when f
// goes out of scope, so the bytes are written out before the caller starts the program. A failed
// check marks the test as failed but returns from this helper only.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Builds the text of an envelope file. The tweak runs after sealing, so it alters one field of an
// otherwise valid envelope and leaves the encryption as it was. It is a plain function pointer, so
// only lambdas without captures fit.
QByteArray sealed(const QList<VaultRecord>& records, const QString& pass, void (*tweak)(VaultEnvelope&) = nullptr)
{
    VaultEnvelope e = VaultCrypto::seal(records, pass);
    if (tweak)
        tweak(e);
    // The line feed belongs to the returned bytes, so content.size() in the tests already includes
    // it.
    return e.toJson() + '\n';
}

} // namespace

// The test functions share one temporary directory, removed with the object. Each function uses
// its own file names there, so none depends on what another left behind.
class TestCliCore : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    // Qt Test calls this before the other functions and runs none of them if it fails.
    void initTestCase()
    {
        QVERIFY2(QFile::exists(qEnvironmentVariable("KR_BINARY")), "KR_BINARY names no program");
        QVERIFY(m_dir.isValid());
    }

    void makeThenOpen()
    {
        const Result made = kestrune({QStringLiteral("--make-envelope")});
        QCOMPARE(made.exitCode, 0);
        QVERIFY(made.out.endsWith('\n'));
        // Together with the check above, this means the whole envelope stands on a single line.
        QCOMPARE(made.out.count('\n'), 1);
        // Compared as raw text, so member order and the absence of spaces are fixed too, not just
        // the values.
        QVERIFY2(made.out.startsWith("{\"v\":1,\"kdf\":\"PBKDF2-HMAC-SHA256\",\"iterations\":600000,\"salt\":\""),
                 made.out.constData());

        // The line as saved by a shell: the line feed counts as one more byte.
        writeFile(path(QStringLiteral("e.json")), made.out);
        Result opened = kestrune({QStringLiteral("--open-envelope"), path(QStringLiteral("e.json"))});
        QCOMPARE(opened.exitCode, 0);
        QCOMPARE(opened.lines(), (QStringList{QStringLiteral("input bytes: %1").arg(made.out.size()),
                                              QStringLiteral("title=Cross secret=amber-willow")}));
        QVERIFY(opened.out.endsWith('\n'));

        // Without the line feed the envelope must still open, and the reported count must drop by
        // exactly one.
        writeFile(path(QStringLiteral("bare.json")), made.out.chopped(1));
        opened = kestrune({QStringLiteral("--open-envelope"), path(QStringLiteral("bare.json"))});
        QCOMPARE(opened.lines(), (QStringList{QStringLiteral("input bytes: %1").arg(made.out.size() - 1),
                                              QStringLiteral("title=Cross secret=amber-willow")}));

        // The record inside is the cross-check record with a fresh id and time.
        const QList<VaultRecord> records = VaultCrypto::open(VaultEnvelope::fromJson(made.out), kPassPhrase);
        QCOMPARE(records.size(), 1);
        const VaultRecord& r = records.first();
        // Upper-case hex digits in groups of 8-4-4-4-12, without braces. The anchors reject any
        // extra text around them.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                     .match(r.id)
                     .hasMatch(),
                 qPrintable(r.id));
        // Whole seconds with a closing Z, so neither fractions nor a numeric offset are accepted.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(r.updated).hasMatch(),
                 qPrintable(r.updated));
        QCOMPARE(r.title, QStringLiteral("Cross"));
        QCOMPARE(r.secret, QStringLiteral("amber-willow"));
        QVERIFY(r.category.isEmpty() && r.username.isEmpty() && r.url.isEmpty() && r.notes.isEmpty());

        // A second run must produce a different id, which rules out a fixed one built into the
        // program.
        const Result again = kestrune({QStringLiteral("--make-envelope")});
        const QList<VaultRecord> second = VaultCrypto::open(VaultEnvelope::fromJson(again.out), kPassPhrase);
        QVERIFY(second.first().id != r.id);
    }

    void openReports_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("second"); // expected second line; a trailing "*" matches any rest
        VaultRecord first = VaultRecord::make();
        // Non-ASCII characters and double quotes must come out as they are, without escaping.
        first.title = QStringLiteral("第一 \"one\"");
        first.secret = QStringLiteral("s p a c e");
        VaultRecord other = VaultRecord::make();
        other.title = QStringLiteral("second");

        QTest::newRow("first of several records") << sealed({first, other}, kPassPhrase)
                                                  << QStringLiteral("title=第一 \"one\" secret=s p a c e");
        // An envelope that opens but holds no records is a success with exit code 0, not a
        // failure.
        QTest::newRow("empty list") << sealed({}, kPassPhrase) << QStringLiteral("title=none secret=none");
        // The phrase differs by one trailing space, so the row also fails if the program trims it.
        QTest::newRow("other pass phrase") << sealed({first}, QStringLiteral("lumen frog "))
                                           << QStringLiteral("FAIL: CipherError.authenticationFailure");
        QTest::newRow("version 2") << sealed({first}, kPassPhrase, [](VaultEnvelope& e) { e.v = 2; })
                                   << QStringLiteral("FAIL: message(\"不支持的密文版本\")");
        QTest::newRow("cipher lower case")
            << sealed({first}, kPassPhrase, [](VaultEnvelope& e) { e.cipher = QStringLiteral("aes-256-gcm"); })
            << QStringLiteral("FAIL: message(\"不支持的加密算法\")");
        // The line break lands inside the encoded data. A decoder that skips white space would
        // accept it, while this row expects a refusal.
        QTest::newRow("data with a line break")
            << sealed({first}, kPassPhrase, [](VaultEnvelope& e) { e.data.insert(4, u'\n'); })
            << QStringLiteral("FAIL: message(\"密文格式不完整\")");
        // 4294967296 is 2^32, which would become 0 if cut down to 32 bits. The row expects the
        // range message instead.
        QTest::newRow("iterations out of range")
            << sealed({first}, kPassPhrase, [](VaultEnvelope& e) { e.iterations = 4294967296; })
            << QStringLiteral("FAIL: message(\"密文迭代次数无效\")");
        QTest::newRow("missing member") << QByteArray("{\"v\":1}") << QStringLiteral("FAIL: DecodingError(*");
        QTest::newRow("not json") << QByteArray("hello") << QStringLiteral("FAIL: DecodingError(*");
    }
    void openReports()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, second);
        const QString file = path(QStringLiteral("case.json"));
        writeFile(file, content);
        const Result r = kestrune({QStringLiteral("--open-envelope"), file});
        // The exit code follows from the expected text: rows starting with "FAIL: " want 1, the
        // others 0.
        QCOMPARE(r.exitCode, second.startsWith(QStringLiteral("FAIL: ")) ? 1 : 0);
        const QStringList lines = r.lines();
        QCOMPARE(lines.size(), 2);
        // The count is in bytes, not characters.
        QCOMPARE(lines[0], QStringLiteral("input bytes: %1").arg(content.size()));
        if (second.endsWith(u'*'))
            QVERIFY2(lines[1].startsWith(second.chopped(1)), qPrintable(lines[1]));
        else
            QCOMPARE(lines[1], second);
    }

    // Unreadable and non-UTF-8 input reads as empty text.
    void unreadableInputCountsZero_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        // A null QByteArray tells the test to write nothing. The "empty file" row passes ""
        // instead, which is empty but not null, so that file does get created.
        QTest::newRow("missing file") << QStringLiteral("absent.json") << QByteArray();
        // "." resolves to the temporary directory itself, a path that exists but cannot be read as
        // a file.
        QTest::newRow("directory") << QStringLiteral(".") << QByteArray();
        // The byte E9 opens a three-byte UTF-8 sequence, but a quote follows it.
        QTest::newRow("invalid UTF-8") << QStringLiteral("latin1.json") << QByteArray("{\"v\":1,\"kdf\":\"caf\xe9\"}");
        // The text stops after two bytes of a three-byte sequence.
        QTest::newRow("truncated UTF-8") << QStringLiteral("cut.json") << QByteArray("{\"kdf\":\"\xe6\x81");
        QTest::newRow("empty file") << QStringLiteral("empty.json") << QByteArray("");
    }
    void unreadableInputCountsZero()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        if (!content.isNull())
            writeFile(path(name), content);
        const Result r = kestrune({QStringLiteral("--open-envelope"), path(name)});
        QCOMPARE(r.exitCode, 1); // a FAIL line
        const QStringList lines = r.lines();
        QCOMPARE(lines.size(), 2);
        // Zero is expected even where the file has content: the invalid UTF-8 row writes 20 bytes.
        QCOMPARE(lines[0], QStringLiteral("input bytes: 0"));
        QVERIFY2(lines[1].startsWith(QStringLiteral("FAIL: ")), qPrintable(lines[1]));
    }

    // The path is the last argument, whatever comes before it.
    void pathIsTheLastArgument()
    {
        // A fresh working directory, so no file named "--open-envelope" exists there at first.
        QTemporaryDir cwd;
        QVERIFY(cwd.isValid());
        const QString good = path(QStringLiteral("good.json"));
        writeFile(good, sealed({}, kPassPhrase));

        // The option is also the last argument, so it is taken as a relative path. Nothing by that
        // name exists yet, hence zero bytes.
        Result r = kestrune({QStringLiteral("--open-envelope")}, cwd.path());
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.lines().size(), 2);
        QCOMPARE(r.lines()[0], QStringLiteral("input bytes: 0"));
        QVERIFY(r.lines()[1].startsWith(QStringLiteral("FAIL: ")));

        r = kestrune({QStringLiteral("--open-envelope"), QStringLiteral("unused"), good}, cwd.path());
        QCOMPARE(r.lines().value(1), QStringLiteral("title=none secret=none"));
        QCOMPARE(r.exitCode, 0);

        // A file that happens to be called "--open-envelope" is what gets read.
        VaultRecord named = VaultRecord::make();
        named.title = QStringLiteral("named");
        named.secret = QStringLiteral("by-option");
        const QByteArray content = sealed({named}, kPassPhrase);
        // From here on, the same single argument that failed above names a real file.
        writeFile(QDir(cwd.path()).filePath(QStringLiteral("--open-envelope")), content);
        // In the second list the valid file comes first and must be ignored, since the option
        // stands last.
        for (const QStringList& args : {QStringList{QStringLiteral("--open-envelope")},
                                        QStringList{good, QStringLiteral("--open-envelope")}}) {
            r = kestrune(args, cwd.path());
            QCOMPARE(r.lines(), (QStringList{QStringLiteral("input bytes: %1").arg(content.size()),
                                             QStringLiteral("title=named secret=by-option")}));
        }
    }

    void selfTestPrintsThreeLines()
    {
        const Result r = kestrune({QStringLiteral("--selftest")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QByteArray("roundtrip: true\n"
                                   "wrong password: rejected\n"
                                   "envelope v=1 cipher=AES-256-GCM iterations=600000\n"));
    }

    // Order of the table decides, not the order of the arguments.
    void precedence()
    {
        // The runs below fix this order: --make-envelope before --open-envelope, then --selftest,
        // then --selftest-storage.
        const QByteArray selfTest = "roundtrip: true\nwrong password: rejected\n"
                                    "envelope v=1 cipher=AES-256-GCM iterations=600000\n";
        Result r = kestrune({QStringLiteral("--selftest-storage"), QStringLiteral("--selftest")});
        QCOMPARE(r.out, selfTest);

        r = kestrune({QStringLiteral("--open-envelope"), QStringLiteral("--make-envelope")});
        // A single line tells the modes apart, because opening an envelope prints two.
        QCOMPARE(r.out.count('\n'), 1);
        QVERIFY2(r.out.startsWith("{\"v\":1,"), r.out.constData());

        const QString good = path(QStringLiteral("good2.json"));
        const QByteArray content = sealed({}, kPassPhrase);
        writeFile(good, content);
        r = kestrune({QStringLiteral("--selftest"), QStringLiteral("--open-envelope"), good});
        QCOMPARE(r.lines(), (QStringList{QStringLiteral("input bytes: %1").arg(content.size()),
                                         QStringLiteral("title=none secret=none")}));

        // Near misses of one option do not hide a real one.
        r = kestrune({QStringLiteral("--Make-envelope"), QStringLiteral("--make-envelope="), QStringLiteral("--selftest")});
        // Options must match as a whole and in case, so the first two arguments select nothing and
        // the self-test runs.
        QCOMPARE(r.out, selfTest);
    }

    // `kestrune` finds the command program beside its own file, through a link to it too;
    // alone, it still answers --version and --help, and says which program it could not start.
    void handOverFindsTheCommandProgram()
    {
        // Links are resolved first, so the link and the copy below are both made from the actual
        // file.
        const QString real = QFileInfo(qEnvironmentVariable("KR_BINARY")).canonicalFilePath();
        const QString link = path(QStringLiteral("linked/kestrune"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("linked"))));
        QVERIFY(QFile::link(real, link));
        const QString alone = path(QStringLiteral("alone/bin/kestrune"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("alone/bin"))));
        // Only this one file is copied, so the directory holds no command program beside it.
        QVERIFY(QFile::copy(real, alone));

        for (const QString& program : {real, link, alone}) {
            const Result version = kestrune({QStringLiteral("--version")}, {}, program);
            QCOMPARE(version.exitCode, 0);
            QCOMPARE(version.out, QByteArray("kestrune " KR_VERSION "\n"));
            const Result help = kestrune({QStringLiteral("help")}, {}, program);
            QCOMPARE(help.exitCode, 0);
            QVERIFY2(help.out.startsWith("用法：kestrune [命令 [选项]]\n"), help.out.constData());
        }
        // The lone copy is left out, since generate needs the command program.
        for (const QString& program : {real, link}) {
            const Result r = kestrune({QStringLiteral("generate"), QStringLiteral("--length"), QStringLiteral("9")}, {}, program);
            QCOMPARE(r.exitCode, 0);
            // Nine characters and a line feed make ten bytes.
            QCOMPARE(r.out.size(), 10);
        }
        const Result r = kestrune({QStringLiteral("generate")}, {}, alone);
        QCOMPARE(r.exitCode, 1);
        QVERIFY(r.out.isEmpty());
        const QString said = QString::fromUtf8(r.err);
        // The message carries the resolved directory, so the expected path is resolved too; a
        // temporary directory may itself be reached through a link.
        QVERIFY2(said.startsWith(QStringLiteral("kestrune：无法启动命令程序 ") +
                                         QFileInfo(path(QStringLiteral("alone/bin"))).canonicalFilePath() + u'/'), r.err.constData());
        QVERIFY2(said.contains(QStringLiteral("kestrune-cli：")), r.err.constData());
    }
};

// Supplies a main with a core application and no GUI, so the test needs no display. The moc
// include after it is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCliCore)
#include "test_cli_core.moc"
