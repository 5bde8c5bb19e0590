#include "RecordQuery.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <vector>

namespace {

// Ids are ASCII upper-case UUIDs; one typed in lower case still names its record.
bool sameId(const QString& id, const QString& query)
{
    return id.compare(query, Qt::CaseInsensitive) == 0 ||
           id.normalized(QString::NormalizationForm_C) == query.normalized(QString::NormalizationForm_C);
}

// Case-insensitive under full case folding, on the composed forms.
QString folded(const QString& text)
{
    return text.normalized(QString::NormalizationForm_C).toCaseFolded();
}

} // namespace

QueryResult matchRecords(const QList<VaultRecord>& records, const QString& query)
{
    QueryResult out;
    if (query.isEmpty())
        return out;
    for (const VaultRecord& r : records) {
        if (sameId(r.id, query))
            out.hits << r;
    }
    if (!out.hits.isEmpty())
        return out;

    const QString key = folded(query);
    QList<VaultRecord> contained;
    for (const VaultRecord& r : records) {
        const QString title = folded(r.title);
        if (title == key)
            out.hits << r;
        else if (title.contains(key))
            contained << r;
    }
    if (out.hits.isEmpty())
        out.hits = contained;
    return out;
}

QList<VaultRecord> newestFirst(QList<VaultRecord> records)
{
    // Positions sorted on views of the stamps, then the records taken once in that
    // order: at ten thousand records, moving whole records through the merges and a
    // library call per comparison cost more than the rest of the listing. The views
    // compare UTF-16 units as QString does, so the order is the same.
    std::vector<std::u16string_view> stamps;
    stamps.reserve(size_t(records.size()));
    for (const VaultRecord& r : std::as_const(records))
        stamps.emplace_back(reinterpret_cast<const char16_t*>(r.updated.constData()), size_t(r.updated.size()));
    std::vector<qsizetype> order(stamps.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    std::stable_sort(order.begin(), order.end(), [&stamps](qsizetype a, qsizetype b) { return stamps[a] > stamps[b]; });
    QList<VaultRecord> sorted;
    sorted.reserve(records.size());
    for (qsizetype i : order)
        sorted.append(std::as_const(records)[i]);
    return sorted;
}
