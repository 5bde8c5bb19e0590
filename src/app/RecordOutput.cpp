/*
 * Turns records into the bytes or text that the listing and showing commands print. The overloads
 * without an order build the identity order and pass it on, so each format has a single
 * implementation. JSON objects take their keys and values from the table kVaultRecordFields, whose
 * flags decide what gets in, while the plain forms spell out their fields.
 */
#include "RecordOutput.h"

#include "RecordQuery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <numeric>

namespace RecordOutput {

namespace {

// Tabs and line ends inside a field would break the one-line-per-record form.
QString oneLine(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        if (c == u'\t' || c == u'\n' || c == u'\r')
            c = u' ';
    }
    return out;
}

// The listed fields, or with `unlisted` every field but the masked ones (secret, otp).
QJsonObject fieldsObject(const VaultRecord& r, bool unlisted)
{
    QJsonObject obj;
    for (const VaultRecordField& field : kVaultRecordFields) {
        // The masked test guards only the second case: a field flagged listed goes in regardless,
        // so the table must not flag a secret as listed.
        if (field.listed || (unlisted && !field.masked))
            obj.insert(QLatin1String(field.name), r.*field.member);
    }
    return obj;
}

QByteArray document(const QJsonDocument& doc)
{
    return doc.toJson(QJsonDocument::Compact) + '\n';
}

// The positions of `records` in their own order.
std::vector<qsizetype> inOrder(const QList<VaultRecord>& records)
{
    std::vector<qsizetype> order(size_t(records.size()));
    std::iota(order.begin(), order.end(), qsizetype(0));
    return order;
}

} // namespace

QByteArray listPlain(const QList<VaultRecord>& records)
{
    return listPlain(records, inOrder(records));
}

QByteArray listJson(const QList<VaultRecord>& records)
{
    return listJson(records, inOrder(records));
}

// The first pass sums the exact length, the second writes through a raw pointer. Both must cover
// the same fields, or the writing misses the end of the buffer.
QByteArray listPlain(const QList<VaultRecord>& records, const std::vector<qsizetype>& order)
{
    // One buffer for every row: tens of thousands of small strings cost more than the rows.
    qsizetype length = 0;
    for (qsizetype i : order) {
        const VaultRecord& r = records.at(i);
        // The 5 stands for four tabs and the line end: fields of 3, 0, 4, 10 and 36 units make a
        // row of 58. Flattening swaps one unit for one, so the sum holds.
        length += r.title.size() + r.category.size() + r.username.size() + r.url.size() + r.id.size() + 5;
    }
    QString out(length, Qt::Uninitialized);
    QChar* o = out.data();
    auto put = [&o](const QString& text, QChar end, bool flatten) {
        for (QChar c : text)
            *o++ = flatten && (c == u'\t' || c == u'\n' || c == u'\r') ? QChar(u' ') : c;
        *o++ = end;
    };
    for (qsizetype i : order) {
        const VaultRecord& r = records.at(i);
        put(r.title, u'\t', true);
        put(r.category, u'\t', true);
        put(r.username, u'\t', true);
        put(r.url, u'\t', true);
        put(r.id, u'\n', false);
    }
    Q_ASSERT(o == out.constData() + length);
    return out.toUtf8();
}

QByteArray listJson(const QList<VaultRecord>& records, const std::vector<qsizetype>& order)
{
    QJsonArray array;
    for (qsizetype i : order)
        array.append(fieldsObject(records.at(i), false));
    return document(QJsonDocument(array));
}

QByteArray showPlain(const VaultRecord& r)
{
    // An unset secret shows as empty instead of masked; the mask's fixed length gives away nothing
    // about a set one.
    const QString secret = r.secret.isEmpty() ? QString() : kMask;
    const QString text = QStringLiteral("标题：") + r.title + u'\n' + QStringLiteral("分类：") + r.category + u'\n' +
                         QStringLiteral("账号：") + r.username + u'\n' + QStringLiteral("密码：") + secret + u'\n' +
                         QStringLiteral("网址：") + r.url + u'\n' + QStringLiteral("备注：") + r.notes + u'\n' +
                         QStringLiteral("更新：") + r.updated + u'\n' + QStringLiteral("ID：") + r.id + u'\n';
    // Only a record that has a one-time code says so, masked like the secret.
    if (!r.otp.isEmpty())
        return (text + QStringLiteral("两步验证：") + kMask + u'\n').toUtf8();
    return text.toUtf8();
}

QByteArray showJson(const VaultRecord& r)
{
    QJsonObject obj = fieldsObject(r, true);
    obj.insert(QStringLiteral("hasSecret"), !r.secret.isEmpty());
    obj.insert(QStringLiteral("hasOtp"), !r.otp.isEmpty());
    return document(QJsonDocument(obj));
}

QString fieldValue(const VaultRecord& r, const QString& name)
{
    const VaultRecordField* field = findRecordField(name);
    // A name without a table entry gives the same empty string as an empty field.
    return field ? r.*field->member : QString();
}

QString candidates(const QList<VaultRecord>& records)
{
    QString out;
    for (const VaultRecord& r : newestFirst(records))
        out += QStringLiteral("  ") + oneLine(r.title) + QStringLiteral("  ") + r.id + u'\n';
    return out;
}

} // namespace RecordOutput
