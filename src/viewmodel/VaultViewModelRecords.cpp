// Record list, search, editing, reveal, clipboard and the password generator.
#include "VaultViewModel.h"

#include "PasswordGenerator.h"
#include "QrImage.h"
#include "Totp.h"
#include "Errors.h"
#include "VaultCrypto.h"
#include "WorkerTask.h"
#include "ViewModelTexts.h"

#include <QClipboard>
#include <QDateTime>
#include <QMimeData>
#include <QTimer>
#include <algorithm>

namespace {

// Keeps the record list, the editor, the clipboard and the one-time codes in step with the
// session. m_list holds the records, and m_shown gives the displayed rows, found from a row of
// m_list through rowOfSource. A save or delete goes to the session first, and m_list follows only
// when that succeeded: patched in place, or taken over whole if foldedChanges() moved. The editor
// works on a copy in m_editingRecord, which saveEditing checks and hands to saveRecord. Timers end
// the undo offer and the stay of a secret on the clipboard.
const QString kHintFormat = QStringLiteral("x-kde-passwordManagerHint");
const QByteArray kHintSecret = QByteArrayLiteral("secret");

} // namespace

// ---- the list ----

void VaultViewModel::emitRecordsChanged()
{
    // The filtered list is drawn from the full one, so the two signals go out together.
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
    // Taken before the list changes, to tell afterwards whether the record moved on screen; -1
    // stands for a new record or one the filter hides.
    const int shownBefore = i >= 0 ? m_shown->rowOfSource(i) : -1;
    if (i >= 0)
        stored.id = m_list->at(i).id; // the spelling the vault already holds
    // Remembered so that a different count after the save shows that the session took in foreign
    // changes.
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
        // The old row means nothing after follow, so the record is looked up again; the result is
        // -1 if it is no longer there.
        row = m_list->rowOfId(stored.id);
    } else if (i >= 0) {
        m_list->replace(i, stored);
    } else {
        m_list->append(stored);
        row = m_list->rowCount() - 1;
    }
    emitRecordsChanged();
    // Reached only after a successful save, so a failed one leaves the editor open with its
    // contents.
    setShowingEditor(false);
    // A record shown at row 4 that lands at row 0 emits 0. One that the search now hides gives -1
    // and emits nothing, and a new one that is visible emits its row, since shownBefore was -1.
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
    // An id that is not in the list means a new record, built from the map alone.
    return row >= 0 ? VaultRecord::fromVariantMap(map, m_list->at(row)) : VaultRecord::fromVariantMap(map);
}

void VaultViewModel::deleteRecord(const QString& id)
{
    if (!m_session || !m_session->isUnlocked())
        return;
    // A second click right after a delete lands on the row that slid up: not a delete.
    if (m_lastDelete.isValid() && m_lastDelete.elapsed() < kDeleteGuardMs)
        return;
    // Works on the list row, so an id that is already gone ends here without a call to the
    // session.
    const int index = m_list->rowOfId(id);
    if (index < 0)
        return;
    std::optional<VaultRecord> removed;
    const quint64 folded = m_session->foldedChanges();
    const bool done = attemptNow([&] {
        const OwnChange own(m_ownChange);
        removed = m_session->deleteRecord(m_list->at(index).id);
    });
    // An empty result means that the session deleted nothing; then neither the guard time nor an
    // undo offer starts.
    if (!done || !removed)
        return;
    // Started only by a delete that happened, so a failed one can be retried at once.
    m_lastDelete.start();
    if (m_session->foldedChanges() != folded) {
        m_list->follow(m_session->records());
    } else {
        // Runs from the end because remove shifts the later rows up; going forward would skip the
        // row after a removed one.
        for (int i = m_list->rowCount() - 1; i >= 0; --i)
            if (m_list->at(i).id == removed->id)
                m_list->remove(i);
    }
    emitRecordsChanged();
    // Only the latest delete can be undone: an earlier record or import offer is dropped first,
    // which also stops its timer before the restart below.
    clearUndo();
    m_undoRecord = removed;
    m_undoTimer->start(kUndoMs);
    emit undoChanged();
}

QString VaultViewModel::undoText() const
{
    // An import offer comes before a deleted record, in the same order as undoDelete handles them.
    if (m_undoImport)
        return VmText::kImportedOther.arg(m_undoImport->count);
    return m_undoRecord ? VmText::kDeleted.arg(m_undoRecord->title) : QString();
}

void VaultViewModel::clearUndo()
{
    m_undoTimer->stop();
    if (!m_undoRecord && !m_undoImport)
        return;
    m_undoRecord.reset();
    m_undoImport.reset();
    emit undoChanged();
}

void VaultViewModel::undoDelete()
{
    if (m_undoImport) {
        undoImport();
        return;
    }
    if (!m_undoRecord || !m_session || !m_session->isUnlocked())
        return;
    // Copied out because clearUndo empties m_undoRecord.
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
    // The caller may pass a whole record or only its id; what converts to a map is read by its
    // "id" member, a string is the id itself.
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
    // A QSet has no fixed order, so sorting keeps the result the same for the same set of ids.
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
    copyToClipboard(secret, VmText::kCopied);
}

void VaultViewModel::copyToClipboard(const QString& text, const QString& what)
{
    if (m_clipboard) {
        m_clipboard->clear();
        // The clipboard takes ownership in setMimeData, so this is not deleted here.
        auto* mime = new QMimeData;
        mime->setText(text);
        // Clipboard managers keep no history of data carrying this hint.
        mime->setData(kHintFormat, kHintSecret);
        m_clipboard->setMimeData(mime);
        // Kept for comparison: clearClipboardIfOurs empties the clipboard only while it still
        // holds this text.
        m_copiedSecret = text;
        m_copiedWhat = what;
        m_clipboardTimer->start(m_clipboardClearMs);
        m_clipboardTicker->start();
        // Rounded up to whole seconds, so 1500 ms shows as 2 and the display does not reach 0
        // while time remains.
        setClipboardSecondsLeft((m_clipboardClearMs + 999) / 1000);
        setStatus(VmText::copiedCountdown(m_clipboardSecondsLeft, what));
        return;
    }
    setStatus(what);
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
    // An unknown id leaves the clipboard as it is.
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
    // Set as plain text without hint or timer, so the account stays until something replaces it.
    // With m_copiedSecret reset, clearClipboardIfOurs returns early and leaves it alone too.
    m_clipboard->setText(account);
    setStatus(VmText::kAccountCopied);
}

void VaultViewModel::tickClipboard()
{
    // Rounded up like the starting value: 200 ms left still counts as 1. A stopped timer counts as
    // 0.
    const int left = m_clipboardTimer->isActive() ? (m_clipboardTimer->remainingTime() + 999) / 1000 : 0;
    setClipboardSecondsLeft(left);
    // The countdown is rewritten only while the status still begins with its own text, so a newer
    // message is not overwritten.
    if (left > 0 && !m_copiedWhat.isEmpty() && m_status.startsWith(m_copiedWhat))
        setStatus(VmText::copiedCountdown(left, m_copiedWhat));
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
    // Emptied before the status is handled, because showSyncStatus does nothing while
    // showingCopyCountdown still finds a copied secret.
    QString secret = *std::exchange(m_copiedSecret, std::nullopt);
    bool cleared = false;
    // Something copied since then belongs to the user; leave it.
    if (m_clipboard) {
        const QMimeData* data = m_clipboard->mimeData();
        // Both the hint and the text must match. The same text copied by a program that sets no
        // hint counts as the user's and stays.
        if (data && data->data(kHintFormat) == kHintSecret && data->text() == secret) {
            m_clipboard->clear();
            cleared = true;
        }
    }
    // The countdown would otherwise go on claiming a copy that is gone; "剪贴板已清空"
    // only when this program emptied it.
    if (!m_copiedWhat.isEmpty() && m_status.startsWith(m_copiedWhat)) {
        if (cleared) {
            setStatus(VmText::kClipboardCleared);
        } else {
            // Blanked first because showSyncStatus sets nothing when the vault is locked or has no
            // session, and the old countdown would remain.
            setStatus(QString());
            showSyncStatus();
        }
    }
}

bool VaultViewModel::showingCopyCountdown() const
{
    return m_copiedSecret.has_value() && !m_copiedWhat.isEmpty() && m_status.startsWith(m_copiedWhat);
}

void VaultViewModel::showSyncStatus()
{
    // A running countdown has priority; clearClipboardIfOurs calls this again once it is over.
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
    // An equal record sends no signal, so writing a field back with the same value does not set
    // off a loop of updates.
    if (m_editingRecord == record)
        return;
    m_editingRecord = record;
    emit editingRecordChanged();
}

bool VaultViewModel::editingIsNew() const
{
    if (!m_editingRecord)
        return false;
    // A record from newRecord has an id that the list does not hold until it is saved, and that is
    // what makes it new.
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
    // An id opens the stored record as it stands; a map goes through recordFromMap, so its field
    // values win while unknown members come from the stored record.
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
    // The name must be that of a known, editable field; others are ignored without a message.
    if (!field || !field->editable)
        return;
    // The change is made on a copy and set as a whole, so that setEditingRecord can compare old
    // and new and decide on the signal.
    VaultRecord r = *m_editingRecord;
    r.*field->member = value;
    if (field->member == &VaultRecord::otp)
        setOtpError(QString()); // judged again at "保存"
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
    // A code that cannot be read is said beside its field, and nothing is saved.
    if (!r.otp.trimmed().isEmpty()) {
        try {
            (void)Totp::parse(r.otp);
        } catch (const AppError& e) {
            setOtpError(e.message());
            return;
        }
        // Normalized only after parse accepted the text, so the error above refers to what the
        // user typed.
        r.otp = Totp::normalize(r.otp, r.title);
    } else {
        r.otp.clear();
    }
    setOtpError(QString());
    r.updated = nowTimestamp();
    // saveRecord closes the editor on success; after a failure it stays open with m_editingRecord
    // unchanged.
    saveRecord(r);
}

void VaultViewModel::cancelEditing()
{
    setOtpError(QString());
    setShowingEditor(false);
}

// ---- one-time codes ----

void VaultViewModel::setOtpError(const QString& text)
{
    if (m_otpError == text)
        return;
    m_otpError = text;
    emit otpErrorChanged();
}

void VaultViewModel::setPanelShown(bool shown)
{
    if (m_panelShown == shown)
        return;
    m_panelShown = shown;
    emit panelShownChanged();
    // The codes tick only while the panel shows, so each change of visibility decides anew about
    // the ticker.
    updateOtpTicker();
}

bool VaultViewModel::otpTicking() const
{
    return m_otpTicker && m_otpTicker->isActive();
}

void VaultViewModel::updateOtpTicker()
{
    if (!m_otpTicker)
        return;
    // Both conditions are needed: a locked vault stops the ticker even with the panel open.
    const bool run = m_panelShown && !m_locked;
    // Already in the wanted state: returning keeps a running ticker from being restarted on each
    // call.
    if (run == m_otpTicker->isActive())
        return;
    if (run) {
        m_otpTicker->start();
        tickOtp(); // the codes are right the moment the panel shows
    } else {
        m_otpTicker->stop();
        // Stopping moves no time, so listeners are told here by hand.
        emit otpTimeChanged();
    }
}

void VaultViewModel::tickOtp()
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Limits the signal to one per second when the ticker fires more often.
    if (now == m_otpTime && m_otpTicker->isActive())
        return;
    m_otpTime = now;
    emit otpTimeChanged();
}

QString VaultViewModel::otpCode(const QString& id, double time) const
{
    const int row = m_list->rowOfId(id);
    if (row < 0 || m_list->at(row).otp.isEmpty())
        return QString();
    try {
        // The time comes from the caller as a double and is cut to whole seconds. The stored text
        // is parsed on each call, so an edited code takes effect without a cache to clear.
        return Totp::code(Totp::parse(m_list->at(row).otp), qint64(time));
    } catch (const KrError&) {
        // Stands where the code would be, which is why copyOtpOf has to compare against it.
        return VmText::kOtpInvalid;
    }
}

int VaultViewModel::otpSecondsLeft(const QString& id, double time) const
{
    const int row = m_list->rowOfId(id);
    if (row < 0 || m_list->at(row).otp.isEmpty())
        return 0;
    try {
        return Totp::secondsLeft(Totp::parse(m_list->at(row).otp), qint64(time));
    } catch (const KrError&) {
        // The same 0 serves for an unknown id, a record without a code and one that cannot be
        // read.
        return 0;
    }
}

void VaultViewModel::copyOtpOf(const QString& id)
{
    const QString code = otpCode(id, double(QDateTime::currentSecsSinceEpoch()));
    // The text for an unreadable code is not a code and must not reach the clipboard.
    if (code.isEmpty() || code == VmText::kOtpInvalid)
        return;
    copyToClipboard(code, VmText::kOtpCopied);
}

void VaultViewModel::readOtpQr()
{
    if (!m_editingRecord || m_readingQr)
        return;
    const std::optional<QString> path = m_fileDialogs->openImage();
    if (!path)
        return;
    readOtpQrTask(*path);
}

QCoro::Task<> VaultViewModel::readOtpQrTask(QString path)
{
    // Tested again because the editor may have closed, or another read begun, while the file
    // dialog was open.
    if (!m_editingRecord || m_readingQr)
        co_return;
    m_readingQr = true;
    emit readingQrChanged();
    QPointer<VaultViewModel> self(this);
    QStringList texts;
    QString failure;
    // Caught here instead of going through attempt, because the failure belongs beside the code
    // field and not on the main screen.
    try {
        texts = co_await QrImage::read(path);
    } catch (const KrError& e) {
        failure = e.description();
    }
    if (!self)
        co_return;
    m_readingQr = false;
    emit readingQrChanged();
    // The flag is reset before this test, so a record dropped during the read does not block the
    // next one.
    if (!m_editingRecord)
        co_return;
    if (failure.isEmpty()) {
        // An image can hold several codes; the first time-based one is taken, and the prefix may
        // be in either case.
        const auto uri = std::find_if(texts.cbegin(), texts.cend(), [](const QString& t) {
            return t.startsWith(QLatin1String("otpauth://totp/"), Qt::CaseInsensitive);
        });
        if (uri == texts.cend()) {
            failure = VmText::kNoOtpInQr;
        } else {
            try {
                (void)Totp::parse(*uri);
                // Copied after the wait, so what the user typed in other fields during the read is
                // kept. As parse comes first, an unreadable code leaves the field as it was.
                VaultRecord r = *m_editingRecord;
                r.otp = *uri;
                setEditingRecord(r);
            } catch (const AppError& e) {
                failure = e.message();
            }
        }
    }
    // An empty text after success also removes an earlier error.
    setOtpError(failure);
}
