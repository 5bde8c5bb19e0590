// The dispatch rule and the crypto self test's steps, with seal and open
// replaced where a failure has to be provoked.

#include "CommandLine.h"
#include "Errors.h"
#include "SelfTest.h"
#include "VaultCrypto.h"

#include <QTest>

#include <condition_variable>
#include <mutex>

namespace {

// Its values differ from the real cipher's (v=1, AES-256-GCM, 600000), so a printed line shows
// which envelope it came from. The "%1" inside the cipher name catches chained formatting: with
// "v=%1 cipher=%2 iterations=%3" filled one arg() at a time, the 7 would land in the name and give
// "cipher=X7 iterations=%3".
VaultEnvelope fakeEnvelope()
{
    VaultEnvelope e;
    e.v = 3;
    e.cipher = QStringLiteral("X%1");
    e.iterations = 7;
    return e;
}

// Only the secret is set. The tests expect "roundtrip: true" for one such record, so the verdict
// must rest on the secret and the number of records, not on title or notes.
QList<VaultRecord> withSecret(const QString& secret, int count = 1)
{
    QList<VaultRecord> list;
    for (int i = 0; i < count; ++i) {
        VaultRecord r;
        r.secret = secret;
        list.append(r);
    }
    return list;
}

} // namespace

class TestCliCoreModes : public QObject {
    Q_OBJECT

private slots:
    void chooseMode_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("mode"); // empty: the application starts
        const QString k = QStringLiteral("kestrune");
        QTest::newRow("no option") << QStringList{k} << QString();
        // An empty list must give no mode, so the choice may not assume that a program name is
        // present.
        QTest::newRow("no arguments at all") << QStringList{} << QString();
        QTest::newRow("self test") << QStringList{k, QStringLiteral("--selftest")} << QStringLiteral("--selftest");
        // Rank decides, not position: the storage option comes first here and still loses.
        QTest::newRow("self test beats storage")
            << QStringList{k, QStringLiteral("--selftest-storage"), QStringLiteral("--selftest")} << QStringLiteral("--selftest");
        QTest::newRow("storage alone")
            << QStringList{k, QStringLiteral("x"), QStringLiteral("--selftest-storage")} << QStringLiteral("--selftest-storage");
        // Together with the rows around it this fixes the rank: keychain, make, open, self test,
        // storage. A new option needs a place in that order and a row against its neighbours.
        QTest::newRow("keychain first")
            << QStringList{k, QStringLiteral("--selftest"), QStringLiteral("--make-envelope"), QStringLiteral("--selftest-keychain")}
            << QStringLiteral("--selftest-keychain");
        QTest::newRow("make beats open")
            << QStringList{k, QStringLiteral("--open-envelope"), QStringLiteral("--make-envelope")} << QStringLiteral("--make-envelope");
        QTest::newRow("open beats self test")
            << QStringList{k, QStringLiteral("--selftest"), QStringLiteral("--open-envelope"), QStringLiteral("f")}
            << QStringLiteral("--open-envelope");
        // The whole list is searched, the first element included, so a program started under an
        // option's name gets that mode.
        QTest::newRow("program path takes part") << QStringList{QStringLiteral("--make-envelope")} << QStringLiteral("--make-envelope");
        // Only an exact match counts: case, surrounding blanks, a trailing line end, an added "=1"
        // and longer or shorter names all leave the application to start.
        for (const char* miss : {"--SELFTEST", "--Selftest", "-selftest", "selftest", "--selftes", "--selftest=",
                                 "--selftest-", " --selftest", "--selftest ", "--selftest-keychainx", "--selftest-Storage",
                                 "--make-envelope=1", "---make-envelope", "--open-envelopes", "--selftest\n"})
            QTest::addRow("near miss %s", miss) << QStringList{k, QString::fromLatin1(miss)} << QString();
    }
    void chooseMode()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, mode);
        // The leading :: is needed: inside the class the plain name means this slot, which hides
        // the free function.
        const auto chosen = ::chooseMode(args);
        QCOMPARE(chosen.value_or(QString()), mode);
    }

    // Quotes and backslashes get a backslash, other text such as Chinese stays readable: a "b" \c
    // becomes message("a \"b\" \\c").
    void appErrorDiagnosticEscapes()
    {
        QCOMPARE(AppError(QStringLiteral("密文长度异常")).diagnostic(), QStringLiteral("message(\"密文长度异常\")"));
        QCOMPARE(AppError(QStringLiteral("a \"b\" \\c")).diagnostic(), QStringLiteral("message(\"a \\\"b\\\" \\\\c\")"));
    }

    void selfTestWithRealCipher()
    {
        QStringList lines;
        // Runs the real key derivation at full cost, so this is the one case that ties the printed
        // version, cipher and iteration count to what seal produces.
        runCryptoSelfTest({VaultCrypto::seal, VaultCrypto::open, [&](const QString& l) { lines << l; }});
        QCOMPARE(lines, (QStringList{QStringLiteral("roundtrip: true"), QStringLiteral("wrong password: rejected"),
                                     QStringLiteral("envelope v=1 cipher=AES-256-GCM iterations=600000")}));
    }

    void selfTestSampleRecord()
    {
        QList<VaultRecord> sealedList;
        QString sealPass;
        QStringList openPasses;
        std::mutex openLock;
        QStringList lines;
        // Writes sealedList and sealPass without a lock. The test relies on both opens starting
        // only after this has returned, since they read the two variables.
        runCryptoSelfTest({[&](const QList<VaultRecord>& records, const QString& pass) {
                               sealedList = records;
                               sealPass = pass;
                               return fakeEnvelope();
                           },
                           [&](const VaultEnvelope&, const QString& pass) -> QList<VaultRecord> {
                               {
                                   // Two opens may append at the same moment. The inner block
                                   // frees the lock before the password is compared.
                                   const std::lock_guard<std::mutex> hold(openLock);
                                   openPasses << pass;
                               }
                               if (pass != sealPass)
                                   throw CipherError(CipherError::Kind::AuthenticationFailure);
                               return sealedList;
                           },
                           [&](const QString& l) { lines << l; }});
        QCOMPARE(sealPass, QStringLiteral("pale minnow quilt ladderwork"));
        // The two opens have no fixed order, so the passwords are counted instead of compared by
        // position. Once the right one is removed exactly one is left, which makes first() below
        // valid.
        QCOMPARE(openPasses.size(), 2);
        QCOMPARE(openPasses.count(sealPass), 1);
        openPasses.removeAll(sealPass);
        QVERIFY(!openPasses.first().isEmpty());
        QCOMPARE(sealedList.size(), 1);
        const VaultRecord& r = sealedList.first();
        QCOMPARE(r.title, QStringLiteral("GitHub"));
        QCOMPARE(r.secret, QStringLiteral("m4pl3d-ferns"));
        QCOMPARE(r.notes, QStringLiteral("恢复码"));
        QCOMPARE(r.username.size(), 3);
        QVERIFY(r.category.isEmpty() && r.url.isEmpty());
        QCOMPARE(r.id.size(), 36);
        // Fails on a lower-case letter; digits and hyphens are equal to their own upper case.
        QCOMPARE(r.id, r.id.toUpper());
        // The envelope line shows what was sealed, placeholders and all.
        QCOMPARE(lines, (QStringList{QStringLiteral("roundtrip: true"), QStringLiteral("wrong password: rejected"),
                                     QStringLiteral("envelope v=3 cipher=X%1 iterations=7")}));
    }

    // The right and the wrong password's opens derive their keys side by side: each waits
    // here for the other to start, which a run of one after the other never sees.
    void selfTestOpensSideBySide()
    {
        std::mutex lock;
        std::condition_variable changed;
        int started = 0;
        // Indexed by whether the password was right: [0] is the wrong password's open, [1] the
        // right one's.
        bool metTheOther[2] = {false, false};
        QStringList printed;
        runCryptoSelfTest({[](const QList<VaultRecord>&, const QString&) { return fakeEnvelope(); },
                           [&](const VaultEnvelope&, const QString& pass) -> QList<VaultRecord> {
                               const bool right = pass == QStringLiteral("pale minnow quilt ladderwork");
                               std::unique_lock<std::mutex> hold(lock);
                               ++started;
                               changed.notify_all();
                               // Waiting releases the lock, so the other open can enter and count
                               // itself; whichever comes second finds started at 2 and goes
                               // straight on. Run one after the other, the first would time out
                               // with false and only the second get true, hence both flags are
                               // checked. The limit turns a hang into a failure.
                               metTheOther[right] = changed.wait_for(hold, std::chrono::seconds(10), [&] { return started == 2; });
                               if (!right)
                                   throw CipherError(CipherError::Kind::AuthenticationFailure);
                               return withSecret(QStringLiteral("m4pl3d-ferns"));
                           },
                           [&](const QString& l) { printed << l; }});
        QVERIFY(metTheOther[0]);
        QVERIFY(metTheOther[1]);
        QCOMPARE(printed.mid(0, 2), (QStringList{QStringLiteral("roundtrip: true"), QStringLiteral("wrong password: rejected")}));
    }

    void selfTestOutcomes_data()
    {
        QTest::addColumn<int>("sealFails");    // 0 no, 1 key derivation, 2 random source
        QTest::addColumn<int>("openBehaviour"); // see selfTestOutcomes
        QTest::addColumn<QStringList>("lines");
        const QString envelopeLine = QStringLiteral("envelope v=3 cipher=X%1 iterations=7");
        // A failed seal ends the run with a single FAIL line and no verdicts. The number carried
        // by the error is not part of that line.
        QTest::newRow("key derivation fails") << 1 << 0 << QStringList{QStringLiteral("FAIL: 密钥派生失败")};
        QTest::newRow("random source fails") << 2 << 0 << QStringList{QStringLiteral("FAIL: 系统随机数生成失败")};
        // Unlike a refused password, this error ends the run: one FAIL line replaces both verdicts
        // and the envelope line.
        QTest::newRow("open raises an AppError") << 0 << 1 << QStringList{QStringLiteral("FAIL: 不支持的密文版本")};
        QTest::newRow("wrong secret back")
            << 0 << 2 << QStringList{QStringLiteral("roundtrip: false"), QStringLiteral("wrong password: rejected"), envelopeLine};
        QTest::newRow("two records back")
            << 0 << 3 << QStringList{QStringLiteral("roundtrip: false"), QStringLiteral("wrong password: rejected"), envelopeLine};
        // A bad verdict does not stop the run; the envelope line still follows.
        QTest::newRow("wrong pass phrase accepted")
            << 0 << 4 << QStringList{QStringLiteral("roundtrip: true"), QStringLiteral("wrong password: FAIL"), envelopeLine};
        // For the wrong password a plain std::runtime_error counts as a rejection too, not just a
        // CipherError.
        QTest::newRow("refusal by a non-KrError")
            << 0 << 5 << QStringList{QStringLiteral("roundtrip: true"), QStringLiteral("wrong password: rejected"), envelopeLine};
    }
    void selfTestOutcomes()
    {
        QFETCH(int, sealFails);
        QFETCH(int, openBehaviour);
        QFETCH(QStringList, lines);
        const QString sample = QStringLiteral("pale minnow quilt ladderwork");
        QStringList printed;
        runCryptoSelfTest({[&](const QList<VaultRecord>&, const QString&) -> VaultEnvelope {
                               if (sealFails == 1)
                                   throw KeyDerivationError(kPbkdf2BadIterationsForTest);
                               if (sealFails == 2)
                                   throw EncodingError(QStringLiteral("系统随机数生成失败"));
                               return fakeEnvelope();
                           },
                           [&](const VaultEnvelope&, const QString& pass) -> QList<VaultRecord> {
                               const bool right = pass == sample;
                               // Cases 2 and 3 spoil only the right password's answer; for the
                               // wrong one they break out to the usual refusal below. Behaviour 0
                               // matches no case and acts like a working cipher.
                               switch (openBehaviour) {
                               case 1:
                                   throw AppError(QStringLiteral("不支持的密文版本"));
                               case 2:
                                   if (right)
                                       return withSecret(QStringLiteral("m4pl3d-fern"));
                                   break;
                               case 3:
                                   if (right)
                                       return withSecret(QStringLiteral("m4pl3d-ferns"), 2);
                                   break;
                               case 4:
                                   return withSecret(QStringLiteral("m4pl3d-ferns"));
                               case 5:
                                   if (!right)
                                       throw std::runtime_error("refused");
                                   return withSecret(QStringLiteral("m4pl3d-ferns"));
                               }
                               if (!right)
                                   throw CipherError(CipherError::Kind::AuthenticationFailure);
                               return withSecret(QStringLiteral("m4pl3d-ferns"));
                           },
                           [&](const QString& l) { printed << l; }});
        QCOMPARE(printed, lines);
    }

private:
    static constexpr int kPbkdf2BadIterationsForTest = -4300;
};

// Needs no display, as only a QCoreApplication is made.
QTEST_GUILESS_MAIN(TestCliCoreModes)
#include "test_cli_core_modes.moc"
