#include "RecordQuery.h"

#include <algorithm>
#include <array>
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

std::vector<qsizetype> newestFirstOrder(const QList<VaultRecord>& records)
{
    // Each stamp's first UTF-16 units packed into integers beside its length and position:
    // at ten thousand records, reaching into every record's text at each comparison of the
    // sort cost more than the rest of the listing. Units compare as QString compares them,
    // unsigned; the whole stamps are compared only when two agree on their packed units and
    // one goes on beyond them.
    constexpr qsizetype kWords = 5, kUnits = kWords * 4;
    struct Entry {
        std::array<quint64, kWords> key {};
        qsizetype length;
        qsizetype position;
    };
    std::vector<Entry> entries;
    entries.reserve(size_t(records.size()));
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QString& stamp = records.at(i).updated;
        Entry e {{}, stamp.size(), i};
        const qsizetype n = std::min(stamp.size(), kUnits);
        for (qsizetype u = 0; u < n; ++u)
            e.key[size_t(u / 4)] |= quint64(stamp.at(u).unicode()) << (48 - 16 * (u % 4));
        entries.push_back(e);
    }
    const auto view = [&records](const Entry& e) {
        const QString& stamp = records.at(e.position).updated;
        return std::u16string_view(reinterpret_cast<const char16_t*>(stamp.constData()), size_t(stamp.size()));
    };
    std::stable_sort(entries.begin(), entries.end(), [&view](const Entry& a, const Entry& b) {
        if (a.key != b.key)
            return a.key > b.key;
        // Equal so far, and both ended within the packed units: the shorter one (its
        // missing units packed as zeros) is the other's start, so it comes after.
        if (a.length <= kUnits && b.length <= kUnits)
            return a.length > b.length;
        return view(a) > view(b);
    });
    std::vector<qsizetype> order;
    order.reserve(entries.size());
    for (const Entry& e : entries)
        order.push_back(e.position);
    return order;
}

QList<VaultRecord> newestFirst(QList<VaultRecord> records)
{
    QList<VaultRecord> sorted;
    sorted.reserve(records.size());
    for (qsizetype i : newestFirstOrder(records))
        sorted.append(std::as_const(records)[i]);
    return sorted;
}
