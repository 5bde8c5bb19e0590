// Record list, search, editing, reveal, clipboard and the password generator.
#include "VaultViewModel.h"

#include "PasswordGenerator.h"
#include "Errors.h"
#include "VaultCrypto.h"
#include "WorkerTask.h"
#include "ViewModelTexts.h"

#include <QClipboard>
#include <QMimeData>
#include <QTimer>
#include <algorithm>
#include <numeric>

namespace {

const QString kHintFormat = QStringLiteral("x-kde-passwordManagerHint");
const QByteArray kHintSecret = QByteArrayLiteral("secret");


bool isAscii(const QString& s)
{
    return std::all_of(s.cbegin(), s.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

// The one spelling an id is kept under, so that equivalent spellings match; ASCII ids
// (every id the program makes) skip normalising.
QString canonicalId(const QString& id)
{
    return isAscii(id) ? id : id.normalized(QString::NormalizationForm_C);
}

// Ids compare as Unicode text.
class IdMatcher {
public:
    explicit IdMatcher(const QString& id) : m_id(id), m_canonical(canonicalId(id)) {}
    bool operator()(const QString& other) const { return other == m_id || canonicalId(other) == m_canonical; }

private:
    QString m_id;
    QString m_canonical;
};

} // namespace

// ---- the list ----

VaultViewModel::RecordRow VaultViewModel::makeRow(const VaultRecord& r)
{
    // Searched in this order: title, username, url, notes, category.
    return RecordRow {r.toVariantMap(),
                      {r.title.toLower(), r.username.toLower(), r.url.toLower(), r.notes.toLower(),
                       r.category.toLower()}};
}

VaultViewModel::OpenedVault VaultViewModel::openVault(const QString& envelopeText, const QString& password)
{
    OpenedVault out;
    out.records = VaultCrypto::open(VaultEnvelope::fromJson(envelopeText.toUtf8()), password);
    out.rows = makeRows(out.records);
    return out;
}

QList<VaultViewModel::RecordRow> VaultViewModel::makeRows(const QList<VaultRecord>& records)
{
    QList<RecordRow> rows;
    rows.reserve(records.size());
    for (const VaultRecord& r : records)
        rows.append(makeRow(r));
    return rows;
}

void VaultViewModel::setRecords(const QList<VaultRecord>& records)
{
    setRecords(records, makeRows(records));
}

void VaultViewModel::setRecords(const QList<VaultRecord>& records, const QList<RecordRow>& rows)
{
    Q_ASSERT(records.size() == rows.size());
    if (records.isEmpty() && m_records.isEmpty())
        return;
    m_records = records;
    m_rows = rows;
    m_newestFirst.clear();
    emit recordsChanged();
    emit filteredRecordsChanged();
}

QVariantList VaultViewModel::records() const
{
    QVariantList out;
    out.reserve(m_rows.size());
    for (const RecordRow& row : m_rows)
        out.append(row.map);
    return out;
}

const QList<qsizetype>& VaultViewModel::newestFirst() const
{
    if (m_newestFirst.size() != m_records.size()) {
        m_newestFirst.resize(m_records.size());
        std::iota(m_newestFirst.begin(), m_newestFirst.end(), qsizetype(0));
        std::stable_sort(m_newestFirst.begin(), m_newestFirst.end(), [&](qsizetype a, qsizetype b) {
            return m_records.at(a).updated > m_records.at(b).updated;
        });
    }
    return m_newestFirst;
}

// Indexes of the records the search keeps, newest `updated` first, ties in list order.
static QList<qsizetype> filteredIndexes(const QList<qsizetype>& newestFirst,
                                        const QList<VaultViewModel::RecordRow>& rows,
                                        const QString& search)
{
    const QString needle = search.toLower();
    if (needle.isEmpty())
        return newestFirst;
    QList<qsizetype> kept;
    for (qsizetype i : newestFirst) {
        const auto& k = rows.at(i).keys;
        if (std::any_of(k.cbegin(), k.cend(), [&](const QString& f) { return f.contains(needle); }))
            kept.append(i);
    }
    return kept;
}

QList<VaultRecord> VaultViewModel::filteredRecordList() const
{
    QList<VaultRecord> out;
    const auto kept = filteredIndexes(newestFirst(), m_rows, m_search);
    out.reserve(kept.size());
    for (qsizetype i : kept)
        out.append(m_records.at(i));
    return out;
}

QVariantList VaultViewModel::filteredRecords() const
{
    QVariantList out;
    const auto kept = filteredIndexes(newestFirst(), m_rows, m_search);
    out.reserve(kept.size());
    for (qsizetype i : kept)
        out.append(m_rows.at(i).map);
    return out;
}

// ---- changes ----

void VaultViewModel::saveRecord(const VaultRecord& record)
{
    if (!m_session || !m_session->isUnlocked())
        return;
    const IdMatcher matches(record.id);
    const auto it = std::find_if(m_records.cbegin(), m_records.cend(), [&](const VaultRecord& r) { return matches(r.id); });
    const qsizetype i = it == m_records.cend() ? -1 : it - m_records.cbegin();
    VaultRecord stored = record;
    if (i >= 0)
        stored.id = m_records.at(i).id; // the spelling the vault already holds
    const bool saved = attemptNow([&] {
        // Sealed to the local copy before this returns; the provider follows.
        const OwnChange own(m_ownChange);
        m_session->saveRecord(stored);
    });
    if (!saved)
        return;
    QList<VaultRecord> next = m_records;
    QList<RecordRow> rows = m_rows;
    if (i >= 0) {
        next[i] = stored;
        rows[i] = makeRow(stored);
    } else {
        next.append(stored);
        rows.append(makeRow(stored));
    }
    setRecords(next, rows);
    setShowingEditor(false);
}

void VaultViewModel::saveRecord(const QVariantMap& record)
{
    saveRecord(VaultRecord::fromVariantMap(record));
}

void VaultViewModel::deleteRecord(const QString& id)
{
    if (!m_session || !m_session->isUnlocked())
        return;
    // A second click right after a delete lands on the row that slid up: not a delete.
    if (m_lastDelete.isValid() && m_lastDelete.elapsed() < kDeleteGuardMs)
        return;
    const IdMatcher matches(id);
    qsizetype index = -1;
    for (qsizetype i = 0; i < m_records.size(); ++i)
        if (matches(m_records.at(i).id)) {
            index = i;
            break;
        }
    if (index < 0)
        return;
    std::optional<VaultRecord> removed;
    const bool done = attemptNow([&] {
        const OwnChange own(m_ownChange);
        removed = m_session->deleteRecord(m_records.at(index).id);
    });
    if (!done || !removed)
        return;
    m_lastDelete.start();
    QList<VaultRecord> next;
    QList<RecordRow> rows;
    for (qsizetype i = 0; i < m_records.size(); ++i) {
        if (m_records.at(i).id != removed->id) {
            next.append(m_records.at(i));
            rows.append(m_rows.at(i));
        }
    }
    setRecords(next, rows);
    m_undoRecord = removed;
    m_undoTimer->start(kUndoMs);
    emit undoChanged();
}

QString VaultViewModel::undoText() const
{
    return m_undoRecord ? VmText::kDeleted.arg(m_undoRecord->title) : QString();
}

void VaultViewModel::clearUndo()
{
    m_undoTimer->stop();
    if (!m_undoRecord)
        return;
    m_undoRecord.reset();
    emit undoChanged();
}

void VaultViewModel::undoDelete()
{
    if (!m_undoRecord || !m_session || !m_session->isUnlocked())
        return;
    const VaultRecord back = *m_undoRecord;
    clearUndo();
    const bool restored = attemptNow([&] {
        const OwnChange own(m_ownChange);
        m_session->saveRecord(back);
    });
    if (!restored)
        return;
    QList<VaultRecord> next = m_records;
    QList<RecordRow> rows = m_rows;
    // At the end, as the session keeps it; the list shows newest first anyway.
    next.append(back);
    rows.append(makeRow(back));
    setRecords(next, rows);
}

void VaultViewModel::deleteRecord(const QVariant& recordOrId)
{
    if (recordOrId.canConvert<QVariantMap>() && recordOrId.typeId() != QMetaType::QString)
        deleteRecord(recordOrId.toMap().value(QStringLiteral("id")).toString());
    else
        deleteRecord(recordOrId.toString());
}

// ---- reveal ----

QStringList VaultViewModel::revealed() const
{
    QStringList ids(m_revealed.cbegin(), m_revealed.cend());
    ids.sort();
    return ids;
}

void VaultViewModel::toggleReveal(const QString& id)
{
    const QString key = canonicalId(id);
    if (!m_revealed.remove(key))
        m_revealed.insert(key);
    emit revealedChanged();
}

bool VaultViewModel::isRevealed(const QString& id) const
{
    return m_revealed.contains(canonicalId(id));
}

// ---- clipboard ----

void VaultViewModel::copySecret(const QString& secret)
{
    if (m_clipboard) {
        m_clipboard->clear();
        auto* mime = new QMimeData;
        mime->setText(secret);
        // Clipboard managers keep no history of data carrying this hint.
        mime->setData(kHintFormat, kHintSecret);
        m_clipboard->setMimeData(mime);
        m_copiedSecret = secret;
        m_clipboardTimer->start(m_clipboardClearMs);
        m_clipboardTicker->start();
        setClipboardSecondsLeft((m_clipboardClearMs + 999) / 1000);
        setStatus(VmText::copiedCountdown(m_clipboardSecondsLeft));
        return;
    }
    setStatus(VmText::kCopied);
}

void VaultViewModel::copySecret(const QVariant& recordOrSecret)
{
    if (recordOrSecret.typeId() == QMetaType::QString)
        copySecret(recordOrSecret.toString());
    else
        copySecret(recordOrSecret.toMap().value(QStringLiteral("secret")).toString());
}

void VaultViewModel::copyAccount(const QVariant& recordOrAccount)
{
    const QString account = recordOrAccount.typeId() == QMetaType::QString
        ? recordOrAccount.toString()
        : recordOrAccount.toMap().value(QStringLiteral("username")).toString();
    if (!m_clipboard)
        return;
    // Replacing our secret on the clipboard ends its countdown.
    if (m_copiedSecret) {
        m_copiedSecret.reset();
        m_clipboardTimer->stop();
        m_clipboardTicker->stop();
        setClipboardSecondsLeft(0);
    }
    m_clipboard->setText(account);
    setStatus(VmText::kAccountCopied);
}

void VaultViewModel::tickClipboard()
{
    const int left = m_clipboardTimer->isActive() ? (m_clipboardTimer->remainingTime() + 999) / 1000 : 0;
    setClipboardSecondsLeft(left);
    if (left > 0 && m_status.startsWith(VmText::kCopied))
        setStatus(VmText::copiedCountdown(left));
}

void VaultViewModel::setClipboardSecondsLeft(int seconds)
{
    if (m_clipboardSecondsLeft == seconds)
        return;
    m_clipboardSecondsLeft = seconds;
    emit clipboardSecondsLeftChanged();
}

void VaultViewModel::clearClipboardIfOurs()
{
    m_clipboardTimer->stop();
    m_clipboardTicker->stop();
    setClipboardSecondsLeft(0);
    if (!m_copiedSecret)
        return;
    QString secret = *std::exchange(m_copiedSecret, std::nullopt);
    // The countdown would otherwise go on claiming a copy that is gone.
    if (m_status.startsWith(VmText::kCopied))
        setStatus(VmText::kClipboardCleared);
    if (!m_clipboard)
        return;
    // Something copied since then belongs to the user; leave it.
    const QMimeData* data = m_clipboard->mimeData();
    if (data && data->data(kHintFormat) == kHintSecret && data->text() == secret)
        m_clipboard->clear();
}

// ---- generator ----

QString VaultViewModel::generatePassword() const
{
    return PasswordGenerator::generate();
}

// ---- editor ----

QVariantMap VaultViewModel::editingRecordMap() const
{
    return m_editingRecord ? m_editingRecord->toVariantMap() : QVariantMap {};
}

void VaultViewModel::setEditingRecord(const std::optional<VaultRecord>& record)
{
    if (m_editingRecord == record)
        return;
    m_editingRecord = record;
    emit editingRecordChanged();
}

bool VaultViewModel::editingIsNew() const
{
    if (!m_editingRecord)
        return false;
    const IdMatcher matches(m_editingRecord->id);
    return std::none_of(m_records.cbegin(), m_records.cend(),
                        [&](const VaultRecord& r) { return matches(r.id); });
}

void VaultViewModel::newRecord()
{
    setEditingRecord(VaultRecord::make());
    setShowingEditor(true);
}

void VaultViewModel::editRecord(const QVariant& recordOrId)
{
    std::optional<VaultRecord> found;
    if (recordOrId.typeId() == QMetaType::QString) {
        const IdMatcher matches(recordOrId.toString());
        for (const VaultRecord& r : std::as_const(m_records)) {
            if (matches(r.id)) {
                found = r;
                break;
            }
        }
    } else {
        found = VaultRecord::fromVariantMap(recordOrId.toMap());
    }
    if (!found)
        return;
    setEditingRecord(found);
    setShowingEditor(true);
}

void VaultViewModel::setEditingField(const QString& name, const QString& value)
{
    if (!m_editingRecord)
        return;
    const VaultRecordField* field = findRecordField(name);
    if (!field || !field->editable)
        return;
    VaultRecord r = *m_editingRecord;
    r.*field->member = value;
    setEditingRecord(r);
}

void VaultViewModel::generateIntoEditing()
{
    if (m_editingRecord)
        setEditingField(QStringLiteral("secret"), PasswordGenerator::generate());
}

void VaultViewModel::saveEditing()
{
    if (!m_editingRecord)
        return;
    VaultRecord r = *m_editingRecord;
    r.updated = nowTimestamp();
    saveRecord(r);
}

void VaultViewModel::cancelEditing()
{
    setShowingEditor(false);
}
