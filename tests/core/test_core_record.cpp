// VaultRecord: JSON form, strict reading, identity and equality.

#include "Errors.h"
#include "QtJsonRecords.h"
#include "RecordsText.h"
#include "VaultRecord.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

namespace {

// Kept in the order of kVaultRecordFields, which fieldTableDrivesEveryForm compares index by
// index. A new field needs an entry here, and one in kRequired too if it may not be absent.
const char* const kKeys[] = {"id", "title", "category", "username", "secret", "url", "notes", "updated", "otp"};
// The members every record has; `otp` is written only when set.
const char* const kRequired[] = {"id", "title", "category", "username", "secret", "url", "notes", "updated"};

// The values are assigned by position, so they must follow the member order of VaultRecord; the
// last two are otp and unknown. Both stay empty, so the JSON form of the sample has just the eight
// required members.
VaultRecord sample()
{
    return VaultRecord{QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301"),
                       QStringLiteral("GitHub"),
                       QStringLiteral("开发"),
                       QStringLiteral("ada"),
                       QStringLiteral("m4pl3d-ferns"),
                       QStringLiteral("https://github.com"),
                       QStringLiteral("恢复码"),
                       QStringLiteral("2024-05-01T08:30:00Z"),
                       QString(),
                       QByteArray()};
}

QJsonObject sampleObject() { return QtJsonRecords::toObject(sample()); }

// The compact list of one record as QJsonDocument writes its known fields.
QByteArray knownFieldsText(const VaultRecord& r)
{
    // QJsonDocument writes object keys in sorted order, which makes this text an independent
    // yardstick for the bytes of encodeRecords. Unknown members are not part of it.
    return QJsonDocument(QJsonArray {QtJsonRecords::toObject(r)}).toJson(QJsonDocument::Compact);
}

// A list of the given objects as QJsonDocument writes it, read by the program's reader.
QList<VaultRecord> readObjects(const QJsonArray& objects)
{
    // toJson without an argument writes the indented form, so these reads also pass blanks and
    // line breaks through the reader.
    return decodeRecords(QJsonDocument(objects).toJson());
}

// Text of the DecodingError thrown by `f`, or a null string when none is thrown.
template <typename F>
QString decodingError(F&& f)
{
    // Only DecodingError is turned into text; another exception type passes through and fails the
    // test. Callers tell the outcomes apart with isNull, not isEmpty, so an empty description
    // would still count as an error.
    try {
        f();
    } catch (const DecodingError& e) {
        return e.description();
    }
    return {};
}

} // namespace

// Most checks send a record through encodeRecords and decodeRecords and compare it as a whole, so
// they lean on the equality that identityAndEquality and unknownMembersCount test field by field.
class TestRecord : public QObject {
    Q_OBJECT

private slots:
    void emptyRecordWritesAllKeys()
    {
        const VaultRecord empty;
        const QJsonObject obj = QtJsonRecords::toObject(empty);
        // Eight and not nine: an empty otp is left out.
        QCOMPARE(obj.size(), 8);
        for (const char* key : kRequired) {
            // The type is checked first because toString also gives an empty string for a value
            // that is no string, which would hide a null.
            QVERIFY2(obj.value(QLatin1String(key)).isString(), key);
            QCOMPARE(obj.value(QLatin1String(key)).toString(), QString(""));
        }
        QCOMPARE(readObjects({obj}), QList<VaultRecord>{empty});
        // Pins the exact bytes: sorted keys, no blanks, and empty strings written out instead of
        // dropped.
        QCOMPARE(encodeRecords({empty}),
                 QByteArray("[{\"category\":\"\",\"id\":\"\",\"notes\":\"\",\"secret\":\"\",\"title\":\"\",\"updated\":\"\",\"url\":\"\",\"username\":\"\"}]"));
    }

    void readsEveryField()
    {
        const QList<VaultRecord> read = readObjects({sampleObject()});
        QCOMPARE(read.size(), 1);
        const VaultRecord& record = read.first();
        QCOMPARE(record, sample());
        // Whole-record equality alone would not notice a fault that touched both sides alike, so
        // two fields are also compared with literal values.
        QCOMPARE(record.title, QStringLiteral("GitHub"));
        QCOMPARE(record.notes, QStringLiteral("恢复码"));
    }

    void refusesMissingOrMistypedMember_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value"); // undefined: the key is removed
        // otp is not in this loop since leaving it out is valid. The loop over kKeys does include
        // it: a null otp is refused even though a missing one is not.
        for (const char* key : kRequired)
            QTest::addRow("%s missing", key) << QString::fromLatin1(key) << QJsonValue(QJsonValue::Undefined);
        for (const char* key : kKeys)
            QTest::addRow("%s null", key) << QString::fromLatin1(key) << QJsonValue(QJsonValue::Null);
        QTest::newRow("otp number") << QStringLiteral("otp") << QJsonValue(6);
        QTest::newRow("url number") << QStringLiteral("url") << QJsonValue(42);
        QTest::newRow("notes bool") << QStringLiteral("notes") << QJsonValue(true);
        QTest::newRow("secret array") << QStringLiteral("secret") << QJsonValue(QJsonArray{QStringLiteral("x")});
        QTest::newRow("id object") << QStringLiteral("id") << QJsonValue(QJsonObject{});
    }
    void refusesMissingOrMistypedMember()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QJsonObject obj = sampleObject();
        if (value.isUndefined())
            obj.remove(key);
        else
            obj.insert(key, value);
        const QString error = decodingError([&] { readObjects({obj}); });
        QVERIFY2(!error.isNull(), "no DecodingError");
        // The message must name the zero-based position of the bad item and the quoted key, so
        // that a user can find the damage.
        QVERIFY2(error.contains(QStringLiteral("第 0 项")), qPrintable(error));
        QVERIFY2(error.contains(u'"' + key + u'"'), qPrintable(error));

        // One bad record spoils the whole list.
        const QByteArray list = QJsonDocument(QJsonArray{sampleObject(), obj}).toJson();
        // The good record comes first here, so the reported position must move to 1, and the call
        // throws instead of returning the readable part.
        const QString listError = decodingError([&] { decodeRecords(list); });
        QVERIFY2(listError.contains(QStringLiteral("第 1 项")), qPrintable(listError));
    }

    void keysAreCaseSensitive()
    {
        QJsonObject obj = sampleObject();
        // The misspelt key would be kept as an unknown member; the error comes from the required
        // title that is now absent.
        obj.remove(QStringLiteral("title"));
        obj.insert(QStringLiteral("Title"), QStringLiteral("GitHub"));
        QVERIFY(!decodingError([&] { readObjects({obj}); }).isNull());
    }

    // Members a newer version wrote are kept, in their order, each value exactly as written
    // (blanks inside it, escapes, number spellings), and written back after the known ones.
    void keepsUnknownMembersAsWritten()
    {
        // The known members are mixed with unknown ones, among them a key that occurs twice and a
        // key written as an escape. A reader going through QJsonObject would merge the duplicates
        // and lose the spelling of 1.50 and 1e2.
        const QByteArray text =
            "[{\"zeta\":\"a \\u00e9\\/b\",\"id\":\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\",\"title\":\"GitHub\","
            "\"tags\" : [ 1.50, \"x\" ,{\"k\":null}],\"category\":\"开发\",\"username\":\"ada\","
            "\"secret\":\"m4pl3d-ferns\",\"url\":\"https://github.com\",\"notes\":\"恢复码\",\"ext\":{ \"a\": [true, 1e2] },"
            "\"updated\":\"2024-05-01T08:30:00Z\",\"zeta\":\"again\",\"\\u6807\":false}]";
        const QList<VaultRecord> read = decodeRecords(text);
        QCOMPARE(read.size(), 1);
        VaultRecord expected = sample();
        // The members are joined by single commas. Blanks around a key and its colon go, so "tags"
        // : [ becomes "tags":[ while blanks inside the value stay. Both zeta entries remain, and
        // the escaped key is not decoded.
        expected.unknown = "\"zeta\":\"a \\u00e9\\/b\",\"tags\":[ 1.50, \"x\" ,{\"k\":null}],"
                           "\"ext\":{ \"a\": [true, 1e2] },\"zeta\":\"again\",\"\\u6807\":false";
        QCOMPARE(read.first().unknown, expected.unknown);
        QCOMPARE(read.first(), expected);
        const QByteArray written = encodeRecords(read);
        // chopped(2) takes off the closing }] of the one-record list so that the unknown members
        // can be appended inside the object before it is closed again.
        QCOMPARE(written, knownFieldsText(sample()).chopped(2) + "," + expected.unknown + "}]");
        // The written form must read back equal, so repeated loading and saving does not alter the
        // unknown text.
        QCOMPARE(decodeRecords(written), read);
        // A record without them writes exactly as before.
        QCOMPARE(encodeRecords({sample()}), knownFieldsText(sample()));
    }

    // The one-time code is optional: absent reads as empty, empty is not written, a set one
    // is written in its sorted place.
    void otpIsOptional()
    {
        QJsonObject obj = sampleObject();
        QVERIFY(!obj.contains(QStringLiteral("otp")));
        QCOMPARE(readObjects({obj}), QList<VaultRecord> {sample()});
        VaultRecord r = sample();
        r.otp = QStringLiteral("otpauth://totp/x?secret=GEZDGNBV");
        const QByteArray text = encodeRecords({r});
        QCOMPARE(text, knownFieldsText(r));
        // Matching the neighbours as well as the value proves the position: notes comes before otp
        // and secret after it in sorted order.
        QVERIFY(text.contains(",\"otp\":\"otpauth://totp/x?secret=GEZDGNBV\",\"secret\":"));
        QCOMPARE(decodeRecords(text), QList<VaultRecord> {r});
    }

    // A change to an unknown member is a change of the record: equality and hash see it.
    void unknownMembersCount()
    {
        VaultRecord a = sample();
        a.unknown = "\"x\":1";
        VaultRecord b = a;
        QCOMPARE(a, b);
        QCOMPARE(qHash(a), qHash(b));
        b.unknown = "\"x\":2";
        QVERIFY(a != b);
        // Unequal records may in principle share a hash. With these fixed values the check shows
        // that the unknown text is mixed in.
        QVERIFY(qHash(a) != qHash(b));
        QVERIFY(a != sample());
    }

    void anyOrderAndWhitespace()
    {
        // The members come in another order than the writer uses, with blanks around brackets,
        // colons and commas. None of this belongs to a value, so the result equals the plain
        // sample, with nothing left in unknown.
        const QByteArray text = "\n"
            "          [ { \"updated\" : \"2024-05-01T08:30:00Z\", \"notes\":\"恢复码\",\n"
            "              \"url\":\"https://github.com\",\"secret\":\"m4pl3d-ferns\" ,\"username\":\"ada\",\n"
            "              \"category\":\"开发\",\"title\":\"GitHub\",\"id\":\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\" } ]\n"
            "        ";
        QCOMPARE(decodeRecords(text), QList<VaultRecord>{sample()});
    }

    void awkwardTextsSurvive()
    {
        VaultRecord r = sample();
        r.title = QStringLiteral("say \"hi\" \\ back\\slash");
        r.notes = QStringLiteral("line one\nline two\r\n\ttabbed 汉字 🔑 \u0001");
        // JSON punctuation inside a string: a reader that counted brackets or looked for commas
        // without tracking quotes would end the value or the record too early.
        r.secret = QStringLiteral("}]\"{[,:");
        r.url.clear();
        // The plain sample follows the awkward record, so a reader that lost its place in the
        // first would also spoil the second.
        const QList<VaultRecord> list{r, sample()};
        const QByteArray json = encodeRecords(list);
        QVERIFY(!json.contains('\n')); // compact, line breaks escaped
        QVERIFY(json.contains("汉字"));   // non-ASCII as UTF-8
        QCOMPARE(decodeRecords(json), list);
    }

    void listKeepsOrder()
    {
        QList<VaultRecord> list;
        for (int i = 0; i < 20; ++i) {
            VaultRecord r = VaultRecord::make();
            // Titles run down from 19 to 0 and the ids are newly made, so a writer or reader that
            // sorted the list by title would be noticed.
            r.title = QString::number(19 - i);
            list.append(r);
        }
        QCOMPARE(decodeRecords(encodeRecords(list)), list);
        QCOMPARE(decodeRecords("[]"), QList<VaultRecord>{});
        QCOMPARE(encodeRecords({}), QByteArray("[]"));
    }

    void refusesWhatIsNotAList_data()
    {
        QTest::addColumn<QByteArray>("json");
        // Empty input is an error and not an empty list; an empty list has to be written as [].
        QTest::newRow("empty text") << QByteArray();
        QTest::newRow("object") << QByteArray("{\"id\":\"x\"}");
        QTest::newRow("not json") << QByteArray("[{]");
        // From here the rows are valid JSON arrays whose elements are not objects, except for the
        // last, where a complete list is followed by extra text.
        QTest::newRow("number element") << QByteArray("[1]");
        QTest::newRow("null element") << QByteArray("[null]");
        QTest::newRow("nested array") << QByteArray("[[]]");
        QTest::newRow("trailing garbage") << QByteArray("[] x");
    }
    void refusesWhatIsNotAList()
    {
        QFETCH(QByteArray, json);
        QVERIFY(!decodingError([&] { decodeRecords(json); }).isNull());
    }

    void identityAndEquality()
    {
        const VaultRecord a = sample();
        VaultRecord b = a;
        QCOMPARE(a, b);
        QCOMPARE(qHash(a), qHash(b));
        // Only the timestamp differs: the records are unequal yet keep the same id, so the id
        // tells which record it is and equality tells whether its content changed.
        b.updated = QStringLiteral("2024-05-02T08:30:00Z");
        QVERIFY(a != b);
        QCOMPARE(a.id, b.id);
        // Every field takes part in equality.
        for (QString VaultRecord::*field : {&VaultRecord::id, &VaultRecord::title, &VaultRecord::category,
                                            &VaultRecord::username, &VaultRecord::secret, &VaultRecord::url,
                                            &VaultRecord::notes, &VaultRecord::updated, &VaultRecord::otp}) {
            // Each round starts from a fresh copy, so just one field differs and a field left out
            // of the comparison cannot hide behind an earlier change.
            VaultRecord c = a;
            c.*field += u'x';
            QVERIFY(a != c);
        }
    }

    // Every reader and writer takes its names from the field table: walk it once and
    // check each form against it.
    void fieldTableDrivesEveryForm()
    {
        // The size check comes first because the loop indexes kKeys with the table's count.
        QCOMPARE(kVaultRecordFieldCount, int(std::size(kKeys)));
        const VaultRecord base = sample();
        for (int i = 0; i < kVaultRecordFieldCount; ++i) {
            const VaultRecordField& field = kVaultRecordFields[i];
            const QString name = QLatin1String(field.name);
            QCOMPARE(name, QLatin1String(kKeys[i]));
            // Compares addresses: the lookup must return the entry in the table itself, not a
            // copy.
            QCOMPARE(findRecordField(name), &field);

            VaultRecord changed = base;
            // The field's own name is part of the value, so a reader or writer that mixed up two
            // fields would produce a visibly wrong text.
            changed.*field.member = QStringLiteral("变了 ") + name;
            QVERIFY2(changed != base, qPrintable(name));
            QCOMPARE(QtJsonRecords::toObject(changed).value(name).toString(), changed.*field.member);
            QCOMPARE(changed.toVariantMap().value(name).toString(), changed.*field.member);
            QCOMPARE(VaultRecord::fromVariantMap(changed.toVariantMap()), changed);
            // The JSON object is read back by the program's own reader, and the next check repeats
            // the trip with the program's own writer, so each side is tested apart from the other.
            QCOMPARE(readObjects({QtJsonRecords::toObject(changed)}), QList<VaultRecord>{changed});
            QCOMPARE(decodeRecords(encodeRecords({changed})), QList<VaultRecord> {changed});
        }
        // The program keeps id and updated; the secret and the notes stay out of lists.
        QCOMPARE(findRecordField(u"id")->editable, false);
        QCOMPARE(findRecordField(u"updated")->editable, false);
        QCOMPARE(findRecordField(u"secret")->listed, false);
        QCOMPARE(findRecordField(u"notes")->listed, false);
        // The one-time code's key is a secret like the password, and optional.
        for (const char16_t* name : {u"secret", u"otp"}) {
            const VaultRecordField* f = findRecordField(name);
            QVERIFY(f->masked && !f->listed && !f->searched && f->editable);
        }
        QVERIFY(findRecordField(u"otp")->optional);
        QVERIFY(!findRecordField(u"secret")->optional);
        QCOMPARE(findRecordField(u"title")->editable && findRecordField(u"title")->listed, true);
        // Lookup is exact and yields a null pointer for a name not in the table, so callers with
        // outside names must test the result before using it.
        QCOMPARE(findRecordField(u"Title"), nullptr);
        QCOMPARE(findRecordField(u"hasSecret"), nullptr);
        QCOMPARE(findRecordField(u""), nullptr);
    }

    void mapFormReadsMissingKeysAsEmpty()
    {
        // Unlike decodeRecords, this form accepts missing keys. The key other is dropped and not
        // stored in unknown, as the comparison with a record that has only a title shows.
        const VaultRecord r = VaultRecord::fromVariantMap({{QStringLiteral("title"), QStringLiteral("只有标题")},
                                                          {QStringLiteral("other"), QStringLiteral("ignored")}});
        VaultRecord expected;
        expected.title = QStringLiteral("只有标题");
        QCOMPARE(r, expected);
        // The map carries all nine fields, otp included even when empty, whereas the JSON form
        // omits an empty otp.
        QCOMPARE(VaultRecord().toVariantMap().size(), kVaultRecordFieldCount);
    }

    void hashWalksTheFieldsInOrder()
    {
        const VaultRecord r = sample();
        for (size_t seed : {size_t(0), size_t(42)}) {
            // Fixes the exact recipe: the fields in table order, then unknown, all mixed with the
            // seed. The second, nonzero seed catches a hash that ignores it.
            QCOMPARE(qHash(r, seed),
                     qHashMulti(seed, r.id, r.title, r.category, r.username, r.secret, r.url, r.notes, r.updated,
                                r.otp, r.unknown));
        }
    }

    void newRecordHasIdAndTimestamp()
    {
        // One second of slack on both sides tolerates small clock adjustments during the test.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const VaultRecord a = VaultRecord::make();
        const VaultRecord b = VaultRecord::make();
        const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
        // The fixed 4 and the [89AB] group are the version and variant marks of a random UUID.
        // Only upper-case digits match, and braces around the id would fail.
        static const QRegularExpression uuid(
            QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
        QVERIFY2(uuid.match(a.id).hasMatch(), qPrintable(a.id));
        QVERIFY(a.id != b.id);
        static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
        QVERIFY2(stamp.match(a.updated).hasMatch(), qPrintable(a.updated));
        const QDateTime when = QDateTime::fromString(a.updated, Qt::ISODate);
        QVERIFY(when.isValid());
        // The stamp holds whole seconds, so the milliseconds are taken off the lower limit. With a
        // clock at 05.700 the limit goes from 04.700 to 04.000, and a stamp of 05 lies within it.
        QVERIFY(when >= before.addMSecs(-before.time().msec()) && when <= after);
        for (QString VaultRecord::*field : {&VaultRecord::title, &VaultRecord::category, &VaultRecord::username,
                                            &VaultRecord::secret, &VaultRecord::url, &VaultRecord::notes})
            QVERIFY((a.*field).isEmpty());
    }
};

// Needs no display, as the tests use no GUI classes. The .moc include after it supplies the
// meta-object code, which is required because a class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestRecord)
#include "test_core_record.moc"
