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

namespace {

const QString kHintFormat = QStringLiteral("x-kde-passwordManagerHint");
const QByteArray kHintSecret = QByteArrayLiteral("secret");

} // namespace

// ---- the list ----

void VaultViewModel::emitRecordsChanged()
{
    emit recordsChanged();
    emit filteredRecordsChanged();
}

QVariantList VaultViewModel::records() const
{
    QVariantList out;
    out.reserve(m_list->rowCount());
    for (const VaultRecord& r : m_list->records())
        out.append(r.toVariantMap());
    return out;
}

QList<VaultRecord> VaultViewModel::filteredRecordList() const
{
    QList<VaultRecord> out;
    out.reserve(m_shown->count());
    for (int i = 0; i < m_shown->count(); ++i)
        out.append(m_shown->at(i));
    return out;
}

QVariantList VaultViewModel::filteredRecords() const
{
    QVariantList out;
    out.reserve(m_shown->count());
    for (int i = 0; i < m_shown->count(); ++i)
        out.append(m_shown->at(i).toVariantMap());
    return out;
}

// ---- changes ----

void VaultViewModel::saveRecord(const VaultRecord& record)
{
    if (!m_session || !m_session->isUnlocked())
        return;
    const int i = m_list->rowOfId(record.id);
    VaultRecord stored = record;
    const int shownBefore = i >= 0 ? m_shown->rowOfSource(i) : -1;
    if (i >= 0)
        stored.id = m_list->at(i).id; // the spelling the vault already holds
    const quint64 folded = m_session->foldedChanges();
    const bool saved = attemptNow([&] {
        // Sealed to the local copy before this returns; the provider follows.
        const OwnChange own(m_ownChange);
        m_session->saveRecord(stored);
    });
    if (!saved)
        return;
    int row = i;
    if (m_session->foldedChanges() != folded) {
        // Another program's change came in with ours: the list follows all of it.
        m_list->follow(m_session->records());
        row = m_list->rowOfId(stored.id);
    } else if (i >= 0) {
        m_list->replace(i, stored);
    } else {
        m_list->append(stored);
        row = m_list->rowCount() - 1;
    }
    emitRecordsChanged();
    setShowingEditor(false);
    const int shownAfter = row >= 0 ? m_shown->rowOfSource(row) : -1;
    if (shownAfter >= 0 && shownAfter != shownBefore)
        emit savedRecordMoved(shownAfter);
}

void VaultViewModel::saveRecord(const QVariantMap& record)
{
    saveRecord(recordFromMap(record));
}

VaultRecord VaultViewModel::recordFromMap(const QVariantMap& map) const
{
    // A map carries the fields only: the stored record's unknown members stay with it.
    const int row = m_list->rowOfId(map.value(QStringLiteral("id")).toString());
    return row >= 0 ? VaultRecord::fromVariantMap(map, m_list->at(row)) : VaultRecord::fromVariantMap(map);
}

void VaultViewModel::deleteRecord(const QString& id)
{
    if (!m_session || !m_session->isUnlocked())
        return;
    // A second click right after a delete lands on the row that slid up: not a delete.
    if (m_lastDelete.isValid() && m_lastDelete.elapsed() < kDeleteGuardMs)
        return;
    const int index = m_list->rowOfId(id);
    if (index < 0)
        return;
    std::optional<VaultRecord> removed;
    const quint64 folded = m_session->foldedChanges();
    const bool done = attemptNow([&] {
        const OwnChange own(m_ownChange);
        removed = m_session->deleteRecord(m_list->at(index).id);
    });
    if (!done || !removed)
        return;
    m_lastDelete.start();
    if (m_session->foldedChanges() != folded) {
        m_list->follow(m_session->records());
    } else {
        for (int i = m_list->rowCount() - 1; i >= 0; --i)
            if (m_list->at(i).id == removed->id)
                m_list->remove(i);
    }
    emitRecordsChanged();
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
    const quint64 folded = m_session->foldedChanges();
    const bool restored = attemptNow([&] {
        const OwnChange own(m_ownChange);
        m_session->saveRecord(back);
    });
    if (!restored)
        return;
    // At the end, as the session keeps it; the list shows newest first anyway.
    if (m_session->foldedChanges() != folded)
        m_list->follow(m_session->records());
    else
        m_list->append(back);
    emitRecordsChanged();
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
    const QSet<QString> shown = m_list->revealedIds();
    QStringList ids(shown.cbegin(), shown.cend());
    ids.sort();
    return ids;
}

void VaultViewModel::toggleReveal(const QString& id)
{
    m_list->toggleReveal(id);
    emit revealedChanged();
}

bool VaultViewModel::isRevealed(const QString& id) const
{
    return m_list->isRevealed(id);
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

void VaultViewModel::copySecretOf(const QString& id)
{
    const int row = m_list->rowOfId(id);
    if (row >= 0)
        copySecret(m_list->at(row).secret);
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
    bool cleared = false;
    // Something copied since then belongs to the user; leave it.
    if (m_clipboard) {
        const QMimeData* data = m_clipboard->mimeData();
        if (data && data->data(kHintFormat) == kHintSecret && data->text() == secret) {
            m_clipboard->clear();
            cleared = true;
        }
    }
    // The countdown would otherwise go on claiming a copy that is gone; "剪贴板已清空"
    // only when this program emptied it.
    if (m_status.startsWith(VmText::kCopied)) {
        if (cleared) {
            setStatus(VmText::kClipboardCleared);
        } else {
            setStatus(QString());
            showSyncStatus();
        }
    }
}

bool VaultViewModel::showingCopyCountdown() const
{
    return m_copiedSecret.has_value() && m_status.startsWith(VmText::kCopied);
}

void VaultViewModel::showSyncStatus()
{
    if (m_locked || !m_session || showingCopyCountdown())
        return;
    setStatus(m_session->syncMessage());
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
    return m_list->rowOfId(m_editingRecord->id) < 0;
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
        const int row = m_list->rowOfId(recordOrId.toString());
        if (row >= 0)
            found = m_list->at(row);
    } else {
        found = recordFromMap(recordOrId.toMap());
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
