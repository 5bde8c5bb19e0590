#include "VaultMerge.h"

#include <QStringView>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The three versions of one id (the last of each list, as a lookup by id would give).
struct Versions {
    QStringView id;
    const VaultRecord* base = nullptr;
    const VaultRecord* local = nullptr;
    const VaultRecord* remote = nullptr;
    bool resolved = false;
};

// A hash of the id's UTF-16 units, eight bytes at a time: ids are UUIDs, and
// QHash's string hash cost more than the rest of the merge together.
uint64_t idHash(QStringView id)
{
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15;
    const auto* bytes = reinterpret_cast<const unsigned char*>(id.data());
    size_t left = size_t(id.size()) * sizeof(QChar);
    uint64_t h = left * kMul;
    for (; left >= 8; left -= 8, bytes += 8) {
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        h = (h ^ word) * kMul;
        h ^= h >> 29;
    }
    if (left) {
        uint64_t word = 0;
        std::memcpy(&word, bytes, left);
        h = (h ^ word) * kMul;
    }
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93;
    return h ^ (h >> 32);
}

bool sameText(QStringView a, QStringView b)
{
    return a.size() == b.size()
        && (a.isEmpty() || a.data() == b.data()
            || std::memcmp(a.data(), b.data(), size_t(a.size()) * sizeof(QChar)) == 0);
}

// Ids to their versions: open addressing over a power-of-two table kept at most
// half full, each slot the place in `all` plus one, and the hash's top bits to
// skip most id comparisons.
class VersionTable {
public:
    explicit VersionTable(qsizetype expected)
    {
        all.reserve(size_t(expected));
        size_t capacity = 16;
        while (capacity < size_t(expected) * 2)
            capacity *= 2;
        rebuild(capacity);
    }

    // The place of id's versions, new ones made for an id not seen before.
    size_t of(QStringView id)
    {
        const uint64_t h = idHash(id);
        const auto tag = uint32_t(h >> 32);
        for (size_t i = size_t(h) & m_mask;; i = (i + 1) & m_mask) {
            Slot& slot = m_slots[i];
            if (slot.place == 0) {
                all.push_back({id});
                slot = {tag, uint32_t(all.size())};
                if (all.size() * 2 > m_slots.size())
                    rebuild(m_slots.size() * 2);
                return all.size() - 1;
            }
            if (slot.tag == tag && sameText(all[slot.place - 1].id, id))
                return slot.place - 1;
        }
    }

    std::vector<Versions> all;

private:
    struct Slot {
        uint32_t tag = 0;
        uint32_t place = 0;
    };

    void rebuild(size_t capacity)
    {
        m_slots.assign(capacity, Slot {});
        m_mask = capacity - 1;
        for (size_t place = 0; place < all.size(); ++place) {
            const uint64_t h = idHash(all[place].id);
            size_t i = size_t(h) & m_mask;
            while (m_slots[i].place != 0)
                i = (i + 1) & m_mask;
            m_slots[i] = {uint32_t(h >> 32), uint32_t(place + 1)};
        }
    }

    std::vector<Slot> m_slots;
    size_t m_mask = 0;
};

// The places of a list's ids. Lists mostly keep the base's order: while they do,
// an id is checked against the base record after the last one matched (the same
// text, often the same string) instead of being looked up.
void placeList(const QList<VaultRecord>& list, const QList<VaultRecord>& base, const std::vector<size_t>& basePlaces,
               VersionTable& table, const VaultRecord* Versions::*side, std::vector<size_t>& order)
{
    qsizetype next = 0; // the base record expected next
    for (const VaultRecord& rec : list) {
        size_t place;
        if (next < base.size() && sameText(rec.id, base[next].id)) {
            place = basePlaces[size_t(next++)];
        } else {
            place = table.of(rec.id);
            if (const VaultRecord* b = table.all[place].base)
                next = (b - base.constData()) + 1;
        }
        table.all[place].*side = &rec;
        order.push_back(place);
    }
}

// Equality of all fields and of the members a newer version wrote (a change there is a
// change like any other), the cheap part first: the remote's records come from their
// own parse and share no text with ours, so most unequal pairs differ in a length, and
// equal ones need every text compared.
bool sameFields(const VaultRecord& a, const VaultRecord& b)
{
    for (const VaultRecordField& field : kVaultRecordFields) {
        if ((a.*field.member).size() != (b.*field.member).size())
            return false;
    }
    if (a.unknown != b.unknown)
        return false;
    for (const VaultRecordField& field : kVaultRecordFields) {
        const QString& x = a.*field.member;
        const QString& y = b.*field.member;
        if (!x.isEmpty() && x.constData() != y.constData()
            && std::memcmp(x.constData(), y.constData(), size_t(x.size()) * sizeof(QChar)) != 0)
            return false;
    }
    return true;
}

bool same(const VaultRecord* a, const VaultRecord* b)
{
    if (!a || !b)
        return a == b;
    return a == b || sameFields(*a, *b);
}

// Which of two differing versions stays in place: the newer `updated`; on a tie the
// larger JSON text, so both machines pick the same one.
bool firstWins(const VaultRecord& a, const VaultRecord& b)
{
    if (a.updated != b.updated)
        return a.updated > b.updated;
    return encodeRecords({a}) > encodeRecords({b});
}

} // namespace

MergeResult mergeRecords(const QList<VaultRecord>& base, const QList<VaultRecord>& local,
                         const QList<VaultRecord>& remote, QString (*newId)())
{
    // One table for all three sides: a merge of ten thousand records is mostly
    // finding ids. Each local and remote record keeps the place of its id's
    // versions, so no id is looked up twice.
    VersionTable table(qMax(base.size(), qMax(local.size(), remote.size())) + 16);
    std::vector<size_t> basePlaces;
    basePlaces.reserve(size_t(base.size()));
    for (const VaultRecord& rec : base) {
        basePlaces.push_back(table.of(rec.id));
        table.all[basePlaces.back()].base = &rec;
    }
    std::vector<size_t> order; // the places of local's records, then of remote's
    order.reserve(size_t(local.size() + remote.size()));
    placeList(local, base, basePlaces, table, &Versions::local, order);
    placeList(remote, base, basePlaces, table, &Versions::remote, order);
    std::vector<Versions>& versions = table.all;
    MergeResult out;
    out.records.reserve(qMax(local.size(), remote.size()) + 4);

    auto resolve = [&](const Versions& v) {
        const VaultRecord* bv = v.base;
        const VaultRecord* lv = v.local;
        const VaultRecord* rv = v.remote;
        if (same(lv, rv) || same(rv, bv)) {
            if (lv)
                out.records.append(*lv);
            return;
        }
        if (same(lv, bv)) {
            // Only the remote changed it.
            if (!rv) {
                ++out.counts.deleted;
            } else {
                out.records.append(*rv);
                ++(lv ? out.counts.changed : out.counts.added);
            }
            return;
        }
        // Changed on both sides, differently.
        if (!lv) {
            out.records.append(*rv); // our deletion loses against their change
            ++out.counts.added;
            return;
        }
        if (!rv) {
            out.records.append(*lv);
            return;
        }
        const bool localWins = firstWins(*lv, *rv);
        VaultRecord copy = localWins ? *rv : *lv;
        copy.id = newId();
        copy.title += kConflictCopySuffix;
        out.records.append(localWins ? *lv : *rv);
        out.records.append(copy);
        ++out.counts.conflicts;
        if (!localWins)
            ++out.counts.changed;
    };

    // Each id once, in the order it first appears: ours, then theirs.
    for (const size_t at : order) {
        Versions& v = versions[at];
        if (!v.resolved) {
            v.resolved = true;
            resolve(v);
        }
    }
    return out;
}
