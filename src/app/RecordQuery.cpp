#include "RecordQuery.h"

#include <algorithm>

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
    std::stable_sort(records.begin(), records.end(),
                     [](const VaultRecord& a, const VaultRecord& b) { return a.updated > b.updated; });
    return records;
}
