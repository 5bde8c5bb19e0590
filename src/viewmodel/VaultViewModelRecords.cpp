// Record list, search, editing, reveal, clipboard and the password generator.
#include "VaultViewModel.h"

#include "SecureRandom.h"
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

// Ids compare as Unicode text; ASCII ids (every id the program makes) skip normalising.
class IdMatcher {
public:
    explicit IdMatcher(const QString& id)
        : m_id(id)
        , m_normalized(isAscii(id) ? id : id.normalized(QString::NormalizationForm_C))
    {
    }
    bool operator()(const QString& other) const
    {
        if (other == m_id)
            return true;
        if (isAscii(other))
            return other == m_normalized;
        return other.normalized(QString::NormalizationForm_C) == m_normalized;
    }

private:
    QString m_id;
    QString m_normalized;
};

QChar pick(const QString& from)
{
    return from.at(static_cast<qsizetype>(SecureRandom::uniformBelow(static_cast<quint64>(from.size()))));
}

} // namespace

const QString VaultViewModel::kPasswordAlphabet = kLower + kUpper + kDigits + kSymbols;

// ---- the list ----

void VaultViewModel::setRecords(const QList<VaultRecord>& records)
{
    if (records.isEmpty() && m_records.isEmpty())
        return;
    m_records = records;
    rebuildRecordMaps();
    emit recordsChanged();
    emit filteredRecordsChanged();
}

void VaultViewModel::rebuildRecordMaps()
{
    m_recordMaps.clear();
    m_recordMaps.reserve(m_records.size());
    for (const VaultRecord& r : std::as_const(m_records))
        m_recordMaps.append(toMap(r));
    m_searchKeysValid = false;
    m_searchKeys.clear();
}

QVariantList VaultViewModel::records() const
{
    return m_recordMaps;
}

static QList<qsizetype> filteredIndexes(const QList<VaultRecord>& records,
                                        const QList<std::array<QString, 5>>& keys,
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
        const auto& k = keys.at(i);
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
    if (!m_searchKeysValid) {
        m_searchKeys.clear();
        m_searchKeys.reserve(m_records.size());
        // Searched in this order: title, username, url, notes, category.
        for (const VaultRecord& r : m_records)
            m_searchKeys.append({r.title.toLower(), r.username.toLower(), r.url.toLower(),
                                 r.notes.toLower(), r.category.toLower()});
        m_searchKeysValid = true;
    }
    QList<VaultRecord> out;
    const auto kept = filteredIndexes(m_records, m_searchKeys, m_search);
    out.reserve(kept.size());
    for (qsizetype i : kept)
        out.append(m_records.at(i));
    return out;
}

QVariantList VaultViewModel::filteredRecords() const
{
    if (!m_searchKeysValid)
        filteredRecordList();
    QVariantList out;
    const auto kept = filteredIndexes(m_records, m_searchKeys, m_search);
    out.reserve(kept.size());
    for (qsizetype i : kept)
        out.append(m_recordMaps.at(i));
    return out;
}

// ---- changes ----

void VaultViewModel::saveRecord(const VaultRecord& record)
{
    const IdMatcher matches(record.id);
    QList<VaultRecord> next = m_records;
    auto it = std::find_if(next.begin(), next.end(), [&](const VaultRecord& r) { return matches(r.id); });
    if (it != next.end())
        *it = record;
    else
        next.append(record);
    setRecords(next);
    setShowingEditor(false);
    persistInBackground();
}

void VaultViewModel::saveRecord(const QVariantMap& record)
{
    saveRecord(fromMap(record));
}

void VaultViewModel::deleteRecord(const QString& id)
{
    const IdMatcher matches(id);
    QList<VaultRecord> next = m_records;
    next.removeIf([&](const VaultRecord& r) { return matches(r.id); });
    if (next.size() != m_records.size())
        setRecords(next);
    persistInBackground();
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
    if (!m_revealed.remove(id))
        m_revealed.insert(id);
    emit revealedChanged();
}

bool VaultViewModel::isRevealed(const QString& id) const
{
    return m_revealed.contains(id);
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
