/*
 * Holds the records as a flat Qt model and, over it, a proxy with the rows that match the search,
 * sorted by `updated`. RecordListModel keeps m_records and m_keys in step row by row and announces
 * its changes; the proxy hears those signals and repeats them for its own rows. The proxy's m_rows
 * leads from shown row to source row and m_shownAt back, so rebuildIndex() has to follow an edit
 * of m_rows before views are told. A record and its keys must be stored before the end signal goes
 * out, because the proxy reads both while handling it.
 */
#include "RecordListModel.h"

#include <QHash>
#include <algorithm>
#include <numeric>

namespace {

bool isAscii(const QString& s)
{
    return std::all_of(s.cbegin(), s.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

} // namespace

// ---- RecordListModel ----

RecordListModel::RecordListModel(QObject* parent) : QAbstractListModel(parent) {}

QString RecordListModel::canonicalId(const QString& id)
{
    // Every id the program makes is ASCII and needs no normalising.
    return isAscii(id) ? id : id.normalized(QString::NormalizationForm_C);
}

// The array is filled through a bare iterator, so kSearchedFieldCount must equal the number of
// fields marked `searched`; one field more would write past its end.
RecordListModel::SearchKeys RecordListModel::keysOf(const VaultRecord& r)
{
    SearchKeys keys;
    auto key = keys.begin();
    for (const VaultRecordField& f : kVaultRecordFields)
        if (f.searched)
            *key++ = (r.*f.member).toLower();
    return keys;
}

int RecordListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_records.size());
}

QVariant RecordListModel::data(const QModelIndex& index, int role) const
{
    // Turns away indexes of other models, rows out of range and child indexes, so the at() below
    // gets a row that exists.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const VaultRecord& r = m_records.at(index.row());
    if (role == Qt::DisplayRole)
        return r.title;
    if (role == RevealedRole)
        return isRevealed(r.id);
    if (role == HasOtpRole)
        return !r.otp.isEmpty();
    // The one-time code's key never reaches the screens' rows: they ask for the code.
    if (role == OtpRole)
        return QString();
    // The screens get a secret only for the row that shows it: every copy handed over
    // lives on in the QML engine until it collects it, out of reach of the wipe at lock.
    if (role == SecretRole && !isRevealed(r.id))
        return QString();
    // A role's distance from IdRole is its field's place in the table: SecretRole is IdRole + 4
    // and reads kVaultRecordFields[4]. RevealedRole and HasOtpRole lie past the table and were
    // answered above.
    if (role >= IdRole && role < IdRole + kVaultRecordFieldCount)
        return r.*kVaultRecordFields[role - IdRole].member;
    return {};
}

QHash<int, QByteArray> RecordListModel::roleNames() const
{
    QHash<int, QByteArray> names {{RevealedRole, "revealed"}, {HasOtpRole, "hasOtp"}};
    for (int i = 0; i < kVaultRecordFieldCount; ++i)
        names.insert(IdRole + i, QByteArray(kVaultRecordFields[i].name.data(), qsizetype(kVaultRecordFields[i].name.size())));
    // "id" is taken in QML, so the id's role is recordId.
    names.insert(IdRole, "recordId");
    return names;
}

int RecordListModel::rowOfId(const QString& id) const
{
    // An exact match anywhere in the list wins over an equivalent spelling in an earlier row; the
    // second pass, which may have to normalise ids, runs only when the first finds nothing.
    for (qsizetype i = 0; i < m_records.size(); ++i)
        if (m_records.at(i).id == id)
            return int(i);
    const QString canonical = canonicalId(id);
    for (qsizetype i = 0; i < m_records.size(); ++i)
        if (canonicalId(m_records.at(i).id) == canonical)
            return int(i);
    return -1;
}

void RecordListModel::reset(const QList<VaultRecord>& records)
{
    // Empty to empty is no change, so neither the filter nor a view is reset.
    if (records.isEmpty() && m_records.isEmpty())
        return;
    QList<std::array<QString, 5>> keys;
    keys.reserve(records.size());
    for (const VaultRecord& r : records)
        keys.append(keysOf(r));
    beginResetModel();
    m_records = records;
    m_keys = std::move(keys);
    endResetModel();
}

RecordListModel::Prepared RecordListModel::prepare(QList<VaultRecord> records)
{
    Prepared out;
    out.keys.reserve(records.size());
    for (const VaultRecord& r : std::as_const(records))
        out.keys.append(keysOf(r));
    // Must run before the move below, which takes the records out of the list it sorts.
    out.newestFirst = RecordFilterModel::newestFirst(records);
    out.records = std::move(records);
    return out;
}

void RecordListModel::adopt(Prepared prepared)
{
    beginResetModel();
    m_records = std::move(prepared.records);
    m_keys = std::move(prepared.keys);
    // Has to be in place before endResetModel(): the filter takes the order from inside the
    // modelReset signal. The clear() afterwards drops an order that nobody took, so a later reset
    // cannot pick it up.
    m_preparedOrder = std::move(prepared.newestFirst);
    endResetModel();
    m_preparedOrder.clear();
}

QList<VaultRecord> RecordListModel::take()
{
    beginResetModel();
    // Moved out, not copied: QList shares its data, so with a copy left here a write by the caller
    // would detach and reach only its own list.
    QList<VaultRecord> out = std::exchange(m_records, {});
    m_keys.clear();
    endResetModel();
    return out;
}

// Compares by id in stages: count the row changes, remove what is gone, check that the kept rows
// are in order, then walk `next` to insert and replace. Each stage that cannot go on falls back to
// reset(), which is correct from whatever state the earlier ones left.
void RecordListModel::follow(const QList<VaultRecord>& next)
{
    // Each row change costs the filter a pass over its rows; past a few, one reset is cheaper.
    constexpr qsizetype kMostRowChanges = 64;
    if (m_records.isEmpty() || next.isEmpty()) {
        reset(next);
        return;
    }
    QHash<QString, qsizetype> nextAt;
    nextAt.reserve(next.size());
    for (qsizetype j = 0; j < next.size(); ++j)
        nextAt.insert(next.at(j).id, j);
    QSet<QString> ours;
    for (const VaultRecord& r : std::as_const(m_records))
        ours.insert(r.id);
    if (nextAt.size() != next.size() || ours.size() != m_records.size()) {
        reset(next); // repeated ids: no row identity to follow
        return;
    }
    qsizetype changes = 0;
    for (const QString& id : std::as_const(ours))
        changes += nextAt.contains(id) ? 0 : 1;
    // Up to here `changes` counts removals; this adds the inserts. With 10 rows of which 2 are
    // gone and 11 in `next`, 8 are kept, 11 - 8 = 3 are new and the total is 5. Records that only
    // changed their content are not counted.
    changes += next.size() - (ours.size() - changes);
    if (changes > kMostRowChanges) {
        reset(next);
        return;
    }
    // Back to front, so that a removal does not shift the rows still to be visited.
    for (qsizetype i = m_records.size() - 1; i >= 0; --i)
        if (!nextAt.contains(m_records.at(i).id))
            remove(int(i));
    // The kept records must keep their order for rows to be followed one by one.
    qsizetype last = -1;
    // The kept rows' places in `next` must rise: rows a, c against c, a give 1 then 0, which is a
    // reordering.
    for (const VaultRecord& r : std::as_const(m_records)) {
        const qsizetype at = nextAt.value(r.id);
        if (at < last) {
            reset(next);
            return;
        }
        last = at;
    }
    qsizetype i = 0;
    for (const VaultRecord& want : next) {
        // Rows before i already equal the start of `next`. The remaining rows all occur in `next`
        // in the same order, so a different id at i means that `want` is new: rows a, c against a,
        // b, c insert b at 1 and then find c at 2.
        if (i < m_records.size() && m_records.at(i).id == want.id) {
            if (!(m_records.at(i) == want))
                replace(int(i), want);
        } else {
            beginInsertRows({}, int(i), int(i));
            m_records.insert(i, want);
            m_keys.insert(i, keysOf(want));
            endInsertRows();
        }
        ++i;
    }
}

void RecordListModel::replace(int row, const VaultRecord& record)
{
    m_records[row] = record;
    m_keys[row] = keysOf(record);
    const QModelIndex at = index(row);
    // All roles are named, so the filter searches and sorts the row again instead of taking this
    // for a mere reveal.
    emit dataChanged(at, at, {IdRole, TitleRole, CategoryRole, UsernameRole, SecretRole, UrlRole, NotesRole,
                              UpdatedRole, OtpRole, RevealedRole, HasOtpRole, Qt::DisplayRole});
}

void RecordListModel::append(const VaultRecord& record)
{
    const int row = int(m_records.size());
    beginInsertRows({}, row, row);
    m_records.append(record);
    m_keys.append(keysOf(record));
    endInsertRows();
}

void RecordListModel::remove(int row)
{
    beginRemoveRows({}, row, row);
    m_records.removeAt(row);
    m_keys.removeAt(row);
    endRemoveRows();
}

bool RecordListModel::isRevealed(const QString& id) const
{
    // The test for an empty set spares normalising the id in the usual case that nothing is
    // revealed.
    return !m_revealed.isEmpty() && m_revealed.contains(canonicalId(id));
}

void RecordListModel::toggleReveal(const QString& id)
{
    const QString key = canonicalId(id);
    // remove() returns false when the id was not in the set, and then it is put in.
    if (!m_revealed.remove(key))
        m_revealed.insert(key);
    revealChanged(key);
}

void RecordListModel::clearRevealed()
{
    // The set is emptied before the signals go out, so a view that reads a row in response already
    // gets the secret as hidden.
    const QSet<QString> was = std::exchange(m_revealed, {});
    for (const QString& key : was)
        revealChanged(key);
}

void RecordListModel::revealChanged(const QString& canonical)
{
    // Does not stop at the first match, since several rows may have ids that share one canonical
    // spelling.
    for (qsizetype i = 0; i < m_records.size(); ++i) {
        if (canonicalId(m_records.at(i).id) == canonical) {
            const QModelIndex at = index(int(i));
            // RecordFilterModel::sourceChanged() recognises a reveal by exactly these two roles in
            // this order; change both places together.
            emit dataChanged(at, at, {SecretRole, RevealedRole});
        }
    }
}

// ---- RecordFilterModel ----

RecordFilterModel::RecordFilterModel(RecordListModel* source, QObject* parent)
    : QAbstractProxyModel(parent), m_list(source)
{
    QAbstractProxyModel::setSourceModel(source);
    connect(source, &QAbstractItemModel::modelReset, this, [this] {
        // A list prepared off the GUI thread comes with its order: no sort here.
        m_order = m_list->takePreparedOrder();
        sourceReset();
    });
    connect(source, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { sourceInserted(first, last); });
    // A removal takes two steps: shown rows go while the source still has its records, and the
    // remaining source numbers are shifted once it has dropped them.
    connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) { sourceAboutToRemove(first, last); });
    connect(source, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { sourceRemoved(first, last); });
    connect(source, &QAbstractItemModel::dataChanged, this, &RecordFilterModel::sourceChanged);
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(this, signal, this, &RecordFilterModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &RecordFilterModel::countChanged);
    m_rows = allRows();
    rebuildIndex();
}

void RecordFilterModel::setSearch(const QString& text)
{
    if (text == m_search)
        return;
    // The text is kept as typed for search(), while the needle is lower-cased to match the keys.
    // m_order stays valid, so a new search filters but does not sort.
    m_search = text;
    m_needle = text.toLower();
    sourceReset();
}

const VaultRecord& RecordFilterModel::at(int row) const
{
    return m_list->at(m_rows.at(row));
}

int RecordFilterModel::rowOfSource(int sourceRow) const
{
    return sourceRow >= 0 && sourceRow < m_shownAt.size() ? m_shownAt.at(sourceRow) : -1;
}

bool RecordFilterModel::accepts(int sourceRow) const
{
    if (m_needle.isEmpty())
        return true;
    const auto& keys = m_list->searchKeys(sourceRow);
    return std::any_of(keys.cbegin(), keys.cend(), [&](const QString& k) { return k.contains(m_needle); });
}

namespace {

// True when row a of `records` is shown before row b: newer `updated` first, then list order.
bool shownBefore(const QList<VaultRecord>& records, int a, int b)
{
    // The stamps are compared as text, so "newer" holds only as long as their text order is their
    // time order.
    const QString& ua = records.at(a).updated;
    const QString& ub = records.at(b).updated;
    if (ua != ub)
        return ua > ub;
    return a < b;
}

} // namespace

QList<int> RecordFilterModel::newestFirst(const QList<VaultRecord>& records)
{
    QList<int> order(records.size());
    std::iota(order.begin(), order.end(), 0);
    // The list position decides between equal stamps, so no two rows tie and the unstable
    // std::sort still gives one fixed result: stamps "2", "3", "3" give rows 1, 2, 0.
    std::sort(order.begin(), order.end(), [&records](int a, int b) { return shownBefore(records, a, b); });
    return order;
}

bool RecordFilterModel::before(int a, int b) const
{
    return shownBefore(m_list->records(), a, b);
}

int RecordFilterModel::insertPosition(int sourceRow) const
{
    // A binary search, so m_rows must be sorted by the records' current stamps and must not hold
    // sourceRow itself.
    const auto it = std::lower_bound(m_rows.cbegin(), m_rows.cend(), sourceRow,
                                     [this](int shown, int row) { return before(shown, row); });
    return int(it - m_rows.cbegin());
}

QList<int> RecordFilterModel::allRows() const
{
    const int n = m_list->rowCount();
    // Only the size is compared, so a change that keeps the number of rows has to clear m_order
    // itself, as sourceChanged() does. An empty order from a plain reset() leads to a sort here.
    if (m_order.size() != n)
        m_order = newestFirst(m_list->records());
    if (m_needle.isEmpty())
        return m_order;
    QList<int> rows;
    for (int i : std::as_const(m_order))
        if (accepts(i))
            rows.append(i);
    return rows;
}

void RecordFilterModel::rebuildIndex()
{
    m_shownAt.fill(-1, m_list->rowCount());
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        m_shownAt[m_rows.at(i)] = int(i);
}

void RecordFilterModel::sourceReset()
{
    beginResetModel();
    m_rows = allRows();
    rebuildIndex();
    endResetModel();
}

void RecordFilterModel::sourceInserted(int first, int last)
{
    m_order.clear();
    const int count = last - first + 1;
    // Source rows from `first` on have moved down and must be renumbered before anything is looked
    // up: with one record inserted at source row 1, shown rows 2, 0, 1 become 3, 0, 2. Only then
    // is the new row searched and placed.
    for (int& row : m_rows)
        if (row >= first)
            row += count;
    rebuildIndex();
    for (int src = first; src <= last; ++src) {
        if (!accepts(src))
            continue;
        const int pos = insertPosition(src);
        beginInsertRows({}, pos, pos);
        m_rows.insert(pos, src);
        rebuildIndex();
        endInsertRows();
    }
}

void RecordFilterModel::sourceAboutToRemove(int first, int last)
{
    // Source numbers stay untouched here, because the source still has the rows: removing source
    // row 2 turns 4, 0, 2, 3 into 4, 0, 3, and sourceRemoved() later makes that 3, 0, 2.
    for (int src = last; src >= first; --src) {
        const int shown = m_shownAt.value(src, -1);
        if (shown < 0)
            continue;
        beginRemoveRows({}, shown, shown);
        m_rows.removeAt(shown);
        rebuildIndex();
        endRemoveRows();
    }
}

void RecordFilterModel::sourceRemoved(int first, int last)
{
    m_order.clear();
    const int count = last - first + 1;
    for (int& row : m_rows)
        if (row > last)
            row -= count;
    rebuildIndex();
}

void RecordFilterModel::sourceChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                      const QList<int>& roles)
{
    // Revealing a secret changes neither the match nor the place, so such a change is passed on
    // and the cached order survives.
    const bool revealOnly = roles == QList<int> {RecordListModel::SecretRole, RecordListModel::RevealedRole};
    for (int src = topLeft.row(); src <= bottomRight.row(); ++src) {
        int shown = m_shownAt.value(src, -1);
        if (revealOnly) {
            if (shown >= 0)
                emit dataChanged(index(shown, 0), index(shown, 0), roles);
            continue;
        }
        m_order.clear();
        const bool keep = accepts(src);
        if (shown < 0 && keep) {
            const int pos = insertPosition(src);
            beginInsertRows({}, pos, pos);
            m_rows.insert(pos, src);
            rebuildIndex();
            endInsertRows();
            continue;
        }
        if (shown < 0)
            continue;
        if (!keep) {
            beginRemoveRows({}, shown, shown);
            m_rows.removeAt(shown);
            rebuildIndex();
            endRemoveRows();
            continue;
        }
        // Comparing with the two neighbours is enough, since the other shown rows are still in
        // order. The first and last row have one neighbour less.
        const bool inOrder = (shown == 0 || before(m_rows.at(shown - 1), src))
            && (shown + 1 == m_rows.size() || before(src, m_rows.at(shown + 1)));
        if (!inOrder) {
            // A changed `updated` moves the row; the view keeps its item.
            m_rows.removeAt(shown);
            // Looked up with the row taken out, as its new stamp would break the sorted order the
            // search needs.
            const int pos = insertPosition(src);
            // Put back for the moment, because beginMoveRows() must be called while the model
            // still has its old order.
            m_rows.insert(shown, src);
            // Qt wants the target as the row to move in front of, counted before the move. Moving
            // row 1 of A, B, C, D behind C gives pos 2 without B, so the target is 3, in front of
            // D; a move upwards needs no correction.
            beginMoveRows({}, shown, shown, {}, pos > shown ? pos + 1 : pos);
            m_rows.removeAt(shown);
            m_rows.insert(pos, src);
            rebuildIndex();
            endMoveRows();
            shown = pos;
        }
        // Follows a move as well, at the new row, since a move alone does not make a view read the
        // row's data again.
        emit dataChanged(index(shown, 0), index(shown, 0), roles);
    }
}

QModelIndex RecordFilterModel::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || column != 0 || row < 0 || row >= m_rows.size())
        return {};
    return createIndex(row, column);
}

QModelIndex RecordFilterModel::parent(const QModelIndex&) const
{
    return {};
}

int RecordFilterModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int RecordFilterModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

bool RecordFilterModel::hasChildren(const QModelIndex& parent) const
{
    // Answered from the shown rows: a search without a match has no children even when the source
    // list has records.
    return !parent.isValid() && !m_rows.isEmpty();
}

QModelIndex RecordFilterModel::mapToSource(const QModelIndex& proxyIndex) const
{
    if (!proxyIndex.isValid() || proxyIndex.model() != this)
        return {};
    return m_list->index(m_rows.at(proxyIndex.row()));
}

QModelIndex RecordFilterModel::mapFromSource(const QModelIndex& sourceIndex) const
{
    if (!sourceIndex.isValid())
        return {};
    // A record hidden by the search has no shown row and maps to an invalid index.
    const int shown = rowOfSource(sourceIndex.row());
    return shown < 0 ? QModelIndex() : index(shown, 0);
}

QHash<int, QByteArray> RecordFilterModel::roleNames() const
{
    return m_list->roleNames();
}
