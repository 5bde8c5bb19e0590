// Record list, search, editing, reveal, clipboard and the password generator.
#include "VaultViewModel.h"

#include "SecureRandom.h"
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

const QString kLower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
const QString kUpper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
const QString kDigits = QStringLiteral("0123456789");
const QString kSymbols = QStringLiteral("!@#$%^&*()-_=+[]{}?");
constexpr int kGeneratedLength = 20;

QVariantMap toMap(const VaultRecord& r)
{
    return QVariantMap {
        {QStringLiteral("id"), r.id},
        {QStringLiteral("title"), r.title},
        {QStringLiteral("category"), r.category},
        {QStringLiteral("username"), r.username},
        {QStringLiteral("secret"), r.secret},
        {QStringLiteral("url"), r.url},
        {QStringLiteral("notes"), r.notes},
        {QStringLiteral("updated"), r.updated},
    };
}

VaultRecord fromMap(const QVariantMap& m)
{
    VaultRecord r;
    r.id = m.value(QStringLiteral("id")).toString();
    r.title = m.value(QStringLiteral("title")).toString();
    r.category = m.value(QStringLiteral("category")).toString();
    r.username = m.value(QStringLiteral("username")).toString();
    r.secret = m.value(QStringLiteral("secret")).toString();
    r.url = m.value(QStringLiteral("url")).toString();
    r.notes = m.value(QStringLiteral("notes")).toString();
    r.updated = m.value(QStringLiteral("updated")).toString();
    return r;
}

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

QChar pick(const QString& from)
{
    return from.at(static_cast<qsizetype>(SecureRandom::uniformBelow(static_cast<quint64>(from.size()))));
}

} // namespace

const QString VaultViewModel::kPasswordAlphabet = kLower + kUpper + kDigits + kSymbols;

// ---- the list ----

VaultViewModel::RecordRow VaultViewModel::makeRow(const VaultRecord& r)
{
    // Searched in this order: title, username, url, notes, category.
    return RecordRow {toMap(r),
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

// Indexes of the records the search keeps, newest `updated` first, ties in list order.
static QList<qsizetype> filteredIndexes(const QList<VaultRecord>& records,
                                        const QList<VaultViewModel::RecordRow>& rows,
                                        const QString& search)
{
    const QString needle = search.toLower();
    QList<qsizetype> kept;
    kept.reserve(records.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (needle.isEmpty()) {
            kept.append(i);
            continue;
        }
        const auto& k = rows.at(i).keys;
        if (std::any_of(k.cbegin(), k.cend(), [&](const QString& f) { return f.contains(needle); }))
            kept.append(i);
    }
    std::stable_sort(kept.begin(), kept.end(), [&](qsizetype a, qsizetype b) {
        return records.at(a).updated > records.at(b).updated;
    });
    return kept;
}

QList<VaultRecord> VaultViewModel::filteredRecordList() const
{
    QList<VaultRecord> out;
    const auto kept = filteredIndexes(m_records, m_rows, m_search);
    out.reserve(kept.size());
    for (qsizetype i : kept)
        out.append(m_records.at(i));
    return out;
}

QVariantList VaultViewModel::filteredRecords() const
{
    QVariantList out;
    const auto kept = filteredIndexes(m_records, m_rows, m_search);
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
    try {
        // Sealed to the local copy before this returns; the provider follows.
        const OwnChange own(m_ownChange);
        m_session->saveRecord(stored);
    } catch (...) {
        setErrorMessage(describeCurrentError(std::current_exception(), VmText::kUnknownError));
        return;
    }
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
    saveRecord(fromMap(record));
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
    try {
        const OwnChange own(m_ownChange);
        removed = m_session->deleteRecord(m_records.at(index).id);
    } catch (...) {
        setErrorMessage(describeCurrentError(std::current_exception(), VmText::kUnknownError));
        return;
    }
    if (!removed)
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
    try {
        const OwnChange own(m_ownChange);
        m_session->saveRecord(back);
    } catch (...) {
        setErrorMessage(describeCurrentError(std::current_exception(), VmText::kUnknownError));
        return;
    }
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

void VaultViewModel::clearClipboardIfOurs()
{
    m_clipboardTimer->stop();
    if (!m_copiedSecret)
        return;
    const QString secret = *std::exchange(m_copiedSecret, std::nullopt);
    if (!m_clipboard)
        return;
    // Something copied since then belongs to the user; leave it.
    const QMimeData* data = m_clipboard->mimeData();
    if (data && data->data(kHintFormat) == kHintSecret && data->text() == secret)
        m_clipboard->clear();
}

// ---- generator ----

QString VaultViewModel::generatePasswordText()
{
    QList<QChar> chars;
    chars.reserve(kGeneratedLength);
    for (const QString* cls : {&kLower, &kUpper, &kDigits, &kSymbols})
        chars.append(pick(*cls));
    while (chars.size() < kGeneratedLength)
        chars.append(pick(kPasswordAlphabet));
    for (qsizetype i = chars.size() - 1; i > 0; --i)
        std::swap(chars[i], chars[static_cast<qsizetype>(SecureRandom::uniformBelow(static_cast<quint64>(i) + 1))]);
    return QString(chars.constData(), chars.size());
}

QString VaultViewModel::generatePassword() const
{
    return generatePasswordText();
}

// ---- editor ----

QVariantMap VaultViewModel::editingRecordMap() const
{
    return m_editingRecord ? toMap(*m_editingRecord) : QVariantMap {};
}

void VaultViewModel::setEditingRecord(const std::optional<VaultRecord>& record)
{
    if (m_editingRecord == record)
        return;
    m_editingRecord = record;
    emit editingRecordChanged();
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
        found = fromMap(recordOrId.toMap());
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
    VaultRecord r = *m_editingRecord;
    if (name == u"title")
        r.title = value;
    else if (name == u"category")
        r.category = value;
    else if (name == u"username")
        r.username = value;
    else if (name == u"secret")
        r.secret = value;
    else if (name == u"url")
        r.url = value;
    else if (name == u"notes")
        r.notes = value;
    else
        return;
    setEditingRecord(r);
}

void VaultViewModel::generateIntoEditing()
{
    if (m_editingRecord)
        setEditingField(QStringLiteral("secret"), generatePasswordText());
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
