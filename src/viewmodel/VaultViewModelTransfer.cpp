// Moving in from other password managers and browsers, and out to them.
#include "VaultViewModel.h"

#include "BackupFile.h"
#include "Errors.h"
#include "ExportFormats.h"
#include "ImportFormats.h"
#include "ViewModelTexts.h"
#include "WorkerTask.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

// Moves records in from another program's file and out to a plain one, each in two steps with a
// confirmation between. An import parses the file, keeps the parsed entries beside a plan for the
// preview, and on confirmation plans again, saves and arms an undo. An export notes the chosen
// format, then checks the master password before it asks for a path. Importing, undoing and
// exporting need an unlocked session, which is tested again after a wait because a lock may have
// come meanwhile.
void VaultViewModel::importFromOther()
{
    importFromOtherTask();
}

QCoro::Task<> VaultViewModel::importFromOtherTask(QString path, Transfer::Format format)
{
    if (!m_session || !m_session->isUnlocked())
        co_return;
    // A path given by the caller skips the dialog. Dismissing the dialog leaves an earlier preview
    // as it was.
    if (path.isEmpty()) {
        const std::optional<QString> chosen = m_fileDialogs->openImportFile();
        if (!chosen || chosen->isEmpty())
            co_return;
        path = *chosen;
    }
    QPointer<VaultViewModel> self(this);
    std::optional<Transfer::Parsed> parsed;
    // Read and parsed on a worker: a large file must not freeze the panel.
    auto read = [path, format] { return Transfer::parseFile(path, format); };
    // Work and target are parameters, not captures: a coroutine keeps its parameters in its own
    // frame, so nothing here hangs on the lambda object. The target is a local of this task, which
    // outlives the await.
    const bool ok = co_await attempt(
        [](auto work, std::optional<Transfer::Parsed>* into) -> QCoro::Task<> {
            *into = co_await runOnWorker(std::move(work));
        }(std::move(read), &parsed),
        onMainScreen(VmText::kImportOtherFailed));
    // The self test must come before any member is read, as the view model may be gone by now. A
    // lock during the parse drops the result without a preview.
    if (!ok || !self || !parsed || !m_session || !m_session->isUnlocked())
        co_return;
    // Planned before the move below empties the parsed entries. Plan and entries are set together,
    // and confirmOtherImport relies on that when it dereferences the entries.
    m_importPlan = Transfer::plan(m_session->records(), *parsed);
    m_importParsed = std::move(parsed);
    m_importPlanFile = path;
    // A choice made for an earlier file does not carry over to this one.
    m_importUpdateMatches = false;
    setNotice(QString(), false);
    emit importPreviewChanged();
}

QString VaultViewModel::importPreviewText() const
{
    if (!m_importPlan)
        return {};
    return QStringLiteral("从“%1”导入\n").arg(QFileInfo(m_importPlanFile).fileName())
        + Transfer::previewText(*m_importPlan, 8);
}

void VaultViewModel::setImportUpdateMatches(bool on)
{
    if (m_importUpdateMatches == on)
        return;
    m_importUpdateMatches = on;
    emit importPreviewChanged();
}

void VaultViewModel::cancelOtherImport()
{
    if (!m_importPlan)
        return;
    m_importPlan.reset();
    m_importParsed.reset();
    m_importPlanFile.clear();
    emit importPreviewChanged();
}

void VaultViewModel::confirmOtherImport()
{
    if (!m_importPlan || !m_session || !m_session->isUnlocked())
        return;
    m_importPlan.reset();
    // Other machines' changes may have come in since the preview: matched against the records now.
    const Transfer::Plan plan = Transfer::plan(m_session->records(), *std::exchange(m_importParsed, std::nullopt));
    // Taken out before the signal, so listeners find the preview already gone while the warning
    // below still has the path.
    const QString file = std::exchange(m_importPlanFile, QString());
    emit importPreviewChanged();
    const QList<VaultRecord> changes = Transfer::changes(plan, m_importUpdateMatches);
    const QString warning = VmText::kPlainFileWarning.arg(QDir::toNativeSeparators(file));
    if (changes.isEmpty()) {
        setNotice(VmText::kImportedNothing + u'\n' + warning, false);
        return;
    }
    // What "撤销" needs: the ids the import adds, and the records it changes as they are now.
    ImportUndo undo;
    undo.count = int(changes.size());
    // Maps each id to its row, so a change is looked up without a scan. With 5 changes of which 2
    // ids are already present, replaced gets 2 records, added gets 3 ids and count is 5. This must
    // run before the save, while the session still holds the old versions.
    QHash<QString, qsizetype> at;
    const QList<VaultRecord>& current = m_session->records();
    for (qsizetype i = 0; i < current.size(); ++i)
        at.insert(current.at(i).id, i);
    for (const VaultRecord& r : changes) {
        if (const auto it = at.constFind(r.id); it != at.constEnd())
            undo.replaced.append(current.at(*it));
        else
            undo.added.append(r.id);
    }
    const bool saved = attemptNow(
        [&] {
            // One change: sealed to the local copy once, then one write to the provider.
            const OwnChange own(m_ownChange);
            m_session->saveRecords(changes);
        },
        onMainScreen(VmText::kImportOtherFailed));
    if (!saved)
        return;
    m_list->follow(m_session->records());
    emitRecordsChanged();
    clearUndo();
    m_undoImport = undo;
    m_undoTimer->start(kUndoMs);
    emit undoChanged();
    setNotice(VmText::kImportedOther.arg(changes.size()) + QStringLiteral("。") + warning, false);
}

void VaultViewModel::undoImport()
{
    if (!m_undoImport || !m_session || !m_session->isUnlocked())
        return;
    // Copied out first, because the undo state is cleared before the save that uses it.
    const ImportUndo undo = *m_undoImport;
    clearUndo();
    const bool done = attemptNow([&] {
        const OwnChange own(m_ownChange);
        m_session->saveRecords(undo.replaced, undo.added);
    });
    if (!done)
        return;
    m_list->follow(m_session->records());
    emitRecordsChanged();
}

// ---- plain export ----

QString VaultViewModel::plainExportFormat() const
{
    if (!m_plainExport)
        return {};
    return *m_plainExport == Transfer::ExportFormat::KeePassXml ? QStringLiteral("keepass-xml") : QStringLiteral("csv");
}

void VaultViewModel::beginPlainExport(const QString& format)
{
    const auto f = Transfer::exportFormatFromName(format);
    if (!f || !m_session || !m_session->isUnlocked())
        return;
    m_plainExport = f;
    emit plainExportChanged();
}

void VaultViewModel::cancelPlainExport()
{
    if (!m_plainExport)
        return;
    m_plainExport.reset();
    emit plainExportChanged();
}

void VaultViewModel::confirmPlainExport(const QString& password)
{
    confirmPlainExportTask(password);
}

QCoro::Task<> VaultViewModel::confirmPlainExportTask(QString password)
{
    if (!m_plainExport || !m_session || !m_session->isUnlocked())
        co_return;
    // Kept as a local because the member is reset before the file is written.
    const Transfer::ExportFormat format = *m_plainExport;
    QPointer<VaultViewModel> self(this);
    // The master password, checked as an unlock checks it: the envelope this machine holds opens.
    const std::optional<QString> envelope = m_session->currentEnvelope();
    bool opens = false;
    // A missing envelope or an empty password skips the check and ends as a wrong password.
    if (envelope && !password.isEmpty()) {
        auto check = [text = *envelope, password] {
            try {
                VaultSession::checkEnvelope(text, password);
                return true;
            } catch (const KrError&) {
                // Any KrError counts as a refusal, whatever its cause.
                return false;
            }
        };
        opens = co_await runOnWorker(std::move(check));
    }
    if (!self || !m_session || !m_session->isUnlocked())
        co_return;
    // The pending format stays set here, so another password can be tried without choosing again.
    if (!opens) {
        setNotice(VmText::kExportPasswordWrong, true);
        co_return;
    }
    m_plainExport.reset();
    emit plainExportChanged();
    const QString suggested = format == Transfer::ExportFormat::KeePassXml ? QStringLiteral("kestrune-export.xml")
                                                                            : QStringLiteral("kestrune-export.csv");
    const std::optional<QString> path = m_fileDialogs->saveFile(suggested);
    // The session may have been locked while the dialog was open, so it is asked once more before
    // the records are read.
    if (!path || path->isEmpty() || !m_session->isUnlocked())
        co_return;
    const QByteArray bytes = Transfer::exportRecords(m_session->records(), format);
    const bool written = attemptNow([&] { BackupFile::write(*path, QString::fromUtf8(bytes)); },
                                    onMainScreen(VmText::kExportFailed));
    if (written)
        setNotice(VmText::kPlainExported.arg(QDir::toNativeSeparators(*path)), false);
}
