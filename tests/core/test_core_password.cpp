// The password generator and the uniform choice under it.

#include "PasswordGenerator.h"
#include "SecureRandom.h"

#include <QSet>
#include <QTest>
#include <algorithm>

namespace {

// These four sets do not overlap and hold 26 + 26 + 10 + 19 = 81 characters, or 62 without the
// symbols. The totals below rest on those counts, and the order inside each set matters because
// the joined string is compared with the generator's alphabet as a whole.
const QString kLower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
const QString kUpper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
const QString kDigits = QStringLiteral("0123456789");
const QString kSymbols = QStringLiteral("!@#$%^&*()-_=+[]{}?");

} // namespace

// Qt Test runs each private slot as a test; a slot named with the suffix _data fills the table of
// rows for the slot of the same name.
class TestPassword : public QObject {
    Q_OBJECT

private slots:
    void generatedPasswords()
    {
        // Joined in this order the sets must equal kAlphabet character for character, so
        // reordering the alphabet fails here even if its contents stay the same.
        const QString pool = kLower + kUpper + kDigits + kSymbols;
        QCOMPARE(PasswordGenerator::kAlphabet, pool);
        QCOMPARE(pool.size(), 81);
        QSet<QString> seen;
        QSet<QChar> used;
        for (int i = 0; i < 500; ++i) {
            const QString p = PasswordGenerator::generate();
            QCOMPARE(p.size(), 20);
            // A password needs at least one character from each set, which uniform draws alone
            // would not guarantee at 20 characters.
            for (const QString* cls : {&kLower, &kUpper, &kDigits, &kSymbols})
                QVERIFY2(std::any_of(p.cbegin(), p.cend(), [&](QChar c) { return cls->contains(c); }), qPrintable(p));
            for (QChar c : p) {
                QVERIFY2(pool.contains(c), qPrintable(p));
                used.insert(c);
            }
            seen.insert(p);
        }
        // A repeated password would collapse in the set and leave fewer than 500 entries.
        QCOMPARE(seen.size(), 500);
        QCOMPARE(used.size(), 81); // 10000 draws leave no character of the pool unused
    }

    void lengthAndClasses_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("symbols");
        QTest::addColumn<int>("expected");
        QTest::newRow("shortest") << 8 << true << 8;
        QTest::newRow("shortest without symbols") << 8 << false << 8;
        QTest::newRow("longest") << 128 << true << 128;
        QTest::newRow("longest without symbols") << 128 << false << 128;
        // Out-of-range lengths are not an error: 3 is raised to 8 and 500 is cut to 128.
        QTest::newRow("below the range is clamped") << 3 << true << 8;
        QTest::newRow("above the range is clamped") << 500 << false << 128;
    }

    void lengthAndClasses()
    {
        QFETCH(int, length);
        QFETCH(bool, symbols);
        QFETCH(int, expected);
        QSet<QChar> used;
        // At the shortest length 300 passwords still give 2400 characters, about 30 for each of
        // the 81 in the pool, so a reachable character is practically certain to turn up.
        for (int i = 0; i < 300; ++i) {
            const QString p = PasswordGenerator::generate(length, symbols);
            QCOMPARE(p.size(), expected);
            for (const QString* cls : {&kLower, &kUpper, &kDigits})
                QVERIFY2(std::any_of(p.cbegin(), p.cend(), [&](QChar c) { return cls->contains(c); }), qPrintable(p));
            const bool hasSymbol = std::any_of(p.cbegin(), p.cend(), [](QChar c) { return kSymbols.contains(c); });
            // The equality checks both directions: with symbols on at least one must appear, with
            // symbols off none may.
            QVERIFY2(hasSymbol == symbols, qPrintable(p));
            for (QChar c : p)
                used.insert(c);
        }
        // Enough draws reach every character of the pool.
        QCOMPARE(used.size(), symbols ? 81 : 62);
    }

    void uniformChoiceRedrawsTheBiasedRange_data()
    {
        QTest::addColumn<quint64>("bound");
        QTest::addColumn<QList<quint64>>("draws");
        QTest::addColumn<quint64>("result");
        QTest::addColumn<int>("used");
        // The expected values follow from the 128-bit product draw * bound: its high word is the
        // choice and its low word decides on a redraw. For top, 81 * (2^64 - 1) has high word 80
        // and low word 2^64 - 81, which is accepted.
        const quint64 top = ~quint64(0);
        // 2^64 mod 81 = 52: draws whose low word falls below 52 are refused.
        QTest::newRow("zero is refused") << quint64(81) << QList<quint64> {0, top} << quint64(80) << 2;
        QTest::newRow("largest draw gives the last choice") << quint64(81) << QList<quint64> {top} << quint64(80) << 1;
        // 2^63 * 81 is 40.5 * 2^64, so the high word is 40 and the low word 2^63.
        QTest::newRow("half way") << quint64(81) << QList<quint64> {quint64(1) << 63} << quint64(40) << 1;
        // 2^64 mod 64 is 0, so no low word lies below the limit and even draw 0 is accepted.
        QTest::newRow("power of two never redraws") << quint64(64) << QList<quint64> {0} << quint64(0) << 1;
        // 2^64 mod 3 = 1: only a low word of 0 is refused; draw 0 gives low word 0.
        QTest::newRow("three: refused then accepted") << quint64(3) << QList<quint64> {0, 0, 1} << quint64(0) << 3;
    }

    void uniformChoiceRedrawsTheBiasedRange()
    {
        QFETCH(quint64, bound);
        QFETCH(QList<quint64>, draws);
        QFETCH(quint64, result);
        QFETCH(int, used);
        int next = 0;
        // Past the end of the list the source yields 1, a draw accepted for each bound in the
        // table. A choice that redraws too often therefore still ends, and the count in next
        // exposes it.
        const quint64 got = SecureRandom::uniformBelow(bound, [&] { return draws.value(next++, 1); });
        QCOMPARE(got, result);
        QCOMPARE(next, used);
    }

    void uniformChoiceAcceptsEqualShares()
    {
        // For bound 81, 2^64 - 52 draws are accepted, and every result owns exactly
        // (2^64 - 52) / 81 of them. Check the refusal on both sides of the edge.
        const quint64 threshold = (0 - quint64(81)) % 81;
        // The unsigned subtraction wraps to 2^64 - 81, which has the same remainder as 2^64
        // itself.
        QCOMPARE(threshold, quint64(52));
        int calls = 0;
        // draw * 81 mod 2^64 == k  <=>  draw == k * inverse(81) mod 2^64
        quint64 inv = 1;
        // 81 is odd, so the inverse exists. The start value 1 is right in the low 4 bits (81 mod
        // 16 = 1) and each round doubles that: 8, 16, 32, 64. Four rounds suffice and further ones
        // change nothing.
        for (int i = 0; i < 6; ++i)
            inv *= 2 - 81 * inv; // Newton iteration for the inverse modulo 2^64
        QCOMPARE(quint64(81) * inv, quint64(1));
        const quint64 edge = 52 * inv; // low word 52: the first accepted
        SecureRandom::uniformBelow(81, [&] { ++calls; return edge; });
        QCOMPARE(calls, 1);
        calls = 0;
        const quint64 refused = 51 * inv; // low word 51: the last refused
        // Only the first call returns the refused draw, so exactly one redraw must follow.
        SecureRandom::uniformBelow(81, [&] { return ++calls == 1 ? refused : edge; });
        QCOMPARE(calls, 2);
    }

};

QTEST_GUILESS_MAIN(TestPassword)
#include "test_core_password.moc"
