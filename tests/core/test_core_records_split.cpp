// The records list read in two parts at once gives what one reader gives, records
// or error, wherever the split lands: between records, inside a string that holds
// "},{", inside a nested value of an unknown member, before or after a fault.

#include "BothHalves.h"
#include "Errors.h"
#include "RecordsJson.h"
#include "VaultRecord.h"

#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QTest>

#include <atomic>

namespace {

using Records = QList<VaultRecord>;

// Equality takes in all three members, so two failures match only when their messages are the same
// to the letter.
struct Outcome {
    bool ok = false;
    Records records;
    QString error;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Only DecodingError becomes an Outcome. An exception of another type passes through and is never
// taken for an equal result.
template <typename F>
Outcome outcome(F&& read)
{
    try {
        return {true, read(), {}};
    } catch (const DecodingError& e) {
        return {false, {}, e.description()};
    }
}

// One reader over the whole text: no "},{" after the text's end to split at.
Outcome serial(const QByteArray& text)
{
    return outcome([&] { return records_json::readSplit(text.constData(), text.size(), text.size()); });
}

// `near` is a byte offset. The loops below run it from 0 to text.size() inclusive, and the last
// value makes the same call as serial().
Outcome split(const QByteArray& text, qsizetype near)
{
    return outcome([&] { return records_json::readSplit(text.constData(), text.size(), near); });
}

QString describe(const Outcome& o)
{
    return o.ok ? QStringLiteral("%1 records").arg(o.records.size()) : o.error;
}

VaultRecord record(const QString& title, const QString& notes = {})
{
    VaultRecord r;
    r.id = newRecordId();
    r.title = title;
    r.category = QStringLiteral("工作");
    r.username = QStringLiteral("me@example.org");
    // Puts "},{" inside a string of every record made here, so even the plain rows hold a
    // separator that does not part two records.
    r.secret = QStringLiteral("s3cr\"t},{\"");
    r.url = QStringLiteral("https://example.org/");
    r.notes = notes;
    r.updated = QStringLiteral("2026-01-01T00:00:00Z");
    return r;
}

Records numbered(int n, const QString& title)
{
    Records list;
    for (int i = 0; i < n; ++i)
        list.append(record(title + QString::number(i)));
    return list;
}

// A record as a JSON object with `extra` members in front of its own.
QByteArray object(const VaultRecord& r, const QByteArray& extra = {})
{
    // write() gives an array of one, and dropping its first and last byte leaves the bare object.
    // With `extra`, the object's own brace goes too: [{"id":"x"}] and "k":1 give {"k":1,"id":"x"}.
    // This needs write() to put no blanks around the brackets.
    QByteArray text = records_json::write({r});
    text = text.mid(1, text.size() - 2);
    return extra.isEmpty() ? text : "{" + extra + "," + text.mid(1);
}

// Texts given as lists of elements joined by `between`.
QByteArray list(const QList<QByteArray>& elements, const QByteArray& between = ",")
{
    // `between` goes in front of every element but the first, so an empty last element leaves a
    // trailing comma: {"a", ""} gives [a,].
    QByteArray text = "[";
    for (qsizetype i = 0; i < elements.size(); ++i)
        text += (i ? between : QByteArray()) + elements[i];
    return text + "]";
}

} // namespace

// Qt Test runs each slot once per row that the _data() slot of the same name adds, and a slot
// without one runs once.
class TestRecordsSplit : public QObject {
    Q_OBJECT

private slots:
    // Lists as we write them, split at every byte: always the records written.
    void writtenListsAtEverySplit_data()
    {
        QTest::addColumn<Records>("records");
        QTest::newRow("empty list") << Records {};
        QTest::newRow("one record") << Records {record(QStringLiteral("only"))};
        QTest::newRow("two records") << numbered(2, QStringLiteral("r"));
        QTest::newRow("odd count") << numbered(7, QStringLiteral("odd"));
        QTest::newRow("separator in titles") << Records {record(QStringLiteral("a},{\"b")), record(QStringLiteral("},{")),
                                                         record(QStringLiteral("}\",{\"id\":\"x")),
                                                         record(QStringLiteral("\"},{\"title\":\""))};
        // Appends "},{" plus a quote and the field's own name to every field in the table, through
        // its member pointer. The string then imitates the start of a next record.
        QTest::newRow("separator in every field") << [] {
            Records list = numbered(3, QStringLiteral("t"));
            for (VaultRecord& r : list)
                for (const VaultRecordField& f : kVaultRecordFields)
                    r.*f.member += QStringLiteral("},{\"") + QLatin1String(f.name.data());
            return list;
        }();
        // The second title is \},{\" and its JSON form is \\},{\\\" with three backslashes before
        // the quote. The first two make a pair and the third escapes the quote, so the string goes
        // on.
        QTest::newRow("escapes") << Records {record(QStringLiteral("tab\tquote\"back\\slash/"),
                                                    QStringLiteral("line\nbreak\r\f\b\x01}")),
                                             record(QStringLiteral("\\},{\\\""))};
        // The lone surrogate 0xD800 has no UTF-8 form and U+FFFF is a noncharacter, yet both have
        // to come back unchanged.
        QTest::newRow("unicode") << Records {record(QStringLiteral("汉字 🔑 é"), QStringLiteral("𝄞},{\"𝄞")),
                                             record(QString(QChar(0xD800)) + QStringLiteral("},{")),
                                             record(QStringLiteral("\uFFFF"))};
        QTest::newRow("empty fields") << Records {VaultRecord {}, VaultRecord {}, VaultRecord {}};
        // Nine records share cat0, cat1 and cat2 in turn, so with a split near the middle both
        // parts meet the same categories.
        QTest::newRow("repeated categories") << [] {
            Records list = numbered(9, QStringLiteral("c"));
            for (qsizetype i = 0; i < list.size(); ++i)
                list[i].category = QStringLiteral("cat%1").arg(i % 3);
            return list;
        }();
    }
    void writtenListsAtEverySplit()
    {
        QFETCH(Records, records);
        const QByteArray text = records_json::write(records);
        // Holds the single reader to the written records first, so that a difference in the loop
        // below points at the splitting.
        QCOMPARE(serial(text).records, records);
        for (qsizetype near = 0; near <= text.size(); ++near) {
            const Outcome got = split(text, near);
            QVERIFY2(got.ok, qPrintable(QStringLiteral("split near %1: %2").arg(near).arg(got.error)));
            QVERIFY2(got.records == records, qPrintable(QStringLiteral("split near %1 differs").arg(near)));
        }
    }

    // Texts of other writers and faulty ones, split at every byte: the outcome, records
    // or message, is the single reader's.
    void otherTextsAtEverySplit_data()
    {
        QTest::addColumn<QByteArray>("text");
        const VaultRecord a = record(QStringLiteral("a")), b = record(QStringLiteral("b}")), c = record(QStringLiteral("c"));
        const QByteArray oa = object(a), ob = object(b), oc = object(c);
        // With blanks around the commas no "},{" joins the elements. The ones left to find are
        // inside the secrets.
        QTest::newRow("blanks between") << list({oa, ob, oc}, " ,\n ");
        QTest::newRow("byte order mark") << "\xef\xbb\xbf" + list({oa, ob, oc});
        // Here "},{" stands outside any string but deeper than the list itself, so the bytes
        // around it do not tell that it is no record boundary.
        QTest::newRow("nested objects in unknown member")
            << list({object(a, "\"x\":[{\"k\":1},{\"k\":2},{\"k\":[{},{}]}]"), ob, object(c, "\"y\":{\"z\":[{},{\"a\":\"},{\"}]}")});
        // The extra member comes first, so the object has "title" twice, "first" and then "a".
        QTest::newRow("repeated member") << list({object(a, "\"title\":\"first\""), ob, oc});
        QTest::newRow("trailing garbage") << list({oa, ob, oc}) + "},{\"x";
        QTest::newRow("trailing comma") << list({oa, ob, oc, ""});
        QTest::newRow("missing separator") << list({oa, ob, oc}, "");
        QTest::newRow("unterminated") << list({oa, ob, oc}).chopped(1);
        // Takes off the closing bracket, the last brace and 18 more bytes, which ends the text
        // within the third record.
        QTest::newRow("cut inside a record") << list({oa, ob, oc}).left(list({oa, ob, oc}).size() - 20);
        QTest::newRow("not an object first") << list({"7", oa, ob});
        QTest::newRow("not an object last") << list({oa, ob, "[{},{}]"});
        // replace() works in place, so it gets a copy and `oa` stays whole for later rows.
        // Renaming the member makes one fault of two kinds: a known member is missing and an
        // unknown one is present.
        QTest::newRow("missing member first")
            << list({QByteArray(oa).replace("\"url\"", "\"uri\""), ob, oc});
        QTest::newRow("missing member last") << list({oa, ob, QByteArray(oc).replace("\"notes\"", "\"note\"")});
        // Two faults: null is valid JSON but no record, and the last element is not JSON at all. A
        // reader of the second part may meet the later fault alone, yet the message has to be the
        // single reader's.
        QTest::newRow("shape then syntax") << list({oa, "null", ob, oc}).replace(oc, "{\"id\":}");
        QTest::newRow("bad escape last") << list({oa, ob, QByteArray(oc).replace("\"c\"", "\"\\x\"")});
        // 0xC3 opens a two-byte UTF-8 sequence, and the closing quote after it is no continuation
        // byte.
        QTest::newRow("bad utf-8 last") << list({oa, ob, QByteArray(oc).replace("\"c\"", "\"\xc3\"")});
        QTest::newRow("top-level object") << "{\"a\":[" + oa + "," + ob + "]}";
        QTest::newRow("two lists") << list({oa, ob}) + list({oc});
        // Default records carry no separator in their strings and the joiner has blanks, so there
        // is no place to split at any offset.
        QTest::newRow("no separator at all") << list({object(VaultRecord {}), object(VaultRecord {})}, " , ");
    }
    void otherTextsAtEverySplit()
    {
        QFETCH(QByteArray, text);
        // The expectation is whatever one reader gives. These rows fix no result of their own,
        // only that splitting does not change it.
        const Outcome expected = serial(text);
        for (qsizetype near = 0; near <= text.size(); ++near) {
            const Outcome got = split(text, near);
            QVERIFY2(got == expected, qPrintable(QStringLiteral("split near %1: %2, one reader: %3")
                                                     .arg(near)
                                                     .arg(describe(got), describe(expected))));
        }
    }

    // Both halves always run, whether a pool thread is free, every one of them is
    // busy, or every one of them is itself splitting work; a throw from the first
    // half comes out once the second is done.
    void halvesRunWhateverThePoolDoes()
    {
        QThreadPool* pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        // One caller, one per pool thread, then two more than the pool can run at once. If each
        // caller held its thread while waiting for another to become free, the last two rounds
        // would hang.
        for (int callers : {1, threads, threads + 2}) {
            std::atomic<int> firsts {0}, seconds {0};
            QList<QFuture<void>> running;
            for (int k = 0; k < callers; ++k) {
                running.append(QtConcurrent::run([&] {
                    both_halves::run([&] { firsts.fetch_add(1); },
                                     [&]() noexcept {
                                         // Holds the thread for a while so that the callers
                                         // overlap.
                                         QThread::msleep(5);
                                         seconds.fetch_add(1);
                                     });
                }));
            }
            // The tasks refer to the counters of this round, so all of them must end before the
            // counters go out of scope.
            for (QFuture<void>& f : running)
                f.waitForFinished();
            QCOMPARE(firsts.load(), callers);
            QCOMPARE(seconds.load(), callers);
        }

        // A plain bool is enough only because run() must not let the exception out before the
        // second half has finished. The sleep makes an early exit visible as false.
        bool secondDone = false;
        try {
            both_halves::run([] { throw DecodingError(QStringLiteral("first")); },
                             [&]() noexcept {
                                 QThread::msleep(20);
                                 secondDone = true;
                             });
            QFAIL("nothing thrown");
        } catch (const DecodingError& e) {
            QCOMPARE(e.description(), QStringLiteral("first"));
            QVERIFY(secondDone);
        }
    }

    // Large lists take the two-thread path through read() itself: the records of
    // random texts, and the messages of faults put before and after the middle.
    void largeListsThroughRead()
    {
        QRandomGenerator rng(31);
        // Single UTF-16 units: 0xD83D and 0xDD11 make one character in that order and are lone
        // surrogates otherwise. Up to eleven are added to a title, so "},{" can also come about by
        // chance.
        static const char16_t units[] = {u'a', u'}', u',', u'{', u'"', u'\\', 0x01, 0x6C49, 0xD83D, 0xDD11, 0xE9};
        Records records;
        for (int i = 0; i < 3001; ++i) {
            VaultRecord r = record(QStringLiteral("r%1").arg(i));
            for (int k = int(rng.bounded(12)); k > 0; --k)
                r.title += QChar(units[rng.bounded(int(std::size(units)))]);
            r.category = QStringLiteral("c%1").arg(rng.bounded(3));
            records.append(r);
        }
        const QByteArray text = records_json::write(records);
        // A text below this size would not show the two-thread path at work, and the checks after
        // it would prove less than they seem to.
        QVERIFY(text.size() >= both_halves::kMinimumBytes);
        QCOMPARE(records_json::read(text.constData(), text.size()), records);

        const Outcome whole = serial(text);
        QVERIFY(whole.ok);
        for (const double at : {0.1, 0.49, 0.5, 0.51, 0.9, 0.999}) {
            const qsizetype place = qsizetype(double(text.size()) * at);
            // What a fault does depends on where it lands. A quote inside a string ends it early,
            // while "]" there is one more character and the text may still read. Comparing whole
            // outcomes covers both.
            for (const QByteArray& fault : {QByteArray("\""), QByteArray("]"), QByteArray("\xff"), QByteArray("},7,{")}) {
                QByteArray broken = text;
                broken.insert(place, fault);
                const Outcome expected = serial(broken);
                // read() chooses its own place to split, unlike split() above.
                const Outcome got = outcome([&] { return records_json::read(broken.constData(), broken.size()); });
                QVERIFY2(got == expected, qPrintable(QStringLiteral("fault at %1: %2, one reader: %3")
                                                         .arg(place)
                                                         .arg(describe(got), describe(expected))));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestRecordsSplit)
#include "test_core_records_split.moc"
