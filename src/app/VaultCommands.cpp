// The commands that open the vault, on the same session as the panel.
#include "VaultCommands.h"

#include "BackupFile.h"
#include "CommandIo.h"
#include "ConfigStore.h"
#include "ExportFormats.h"
#include "ImportPlan.h"
#include "HistoryCommands.h"
#include "Errors.h"
#include "PasswordCommand.h"
#include "PasswordGenerator.h"
#include "RecordOutput.h"
#include "RecordQuery.h"
#include "SharedTexts.h"
#include "Totp.h"
#include "UserCommands.h"
#include "VaultEnvelope.h"
#include "VaultSession.h"
#include "WorkerTask.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

using CommandIo::err;
using CommandIo::out;
using CommandIo::writeOut;

namespace {

// How long a command waits for its write to reach the provider before it leaves
// the change to the local copy and the next sync.
constexpr int kFlushTimeoutMs = 120000;

const QString kNotConfigured =
    SharedText::kConfigureFirst + QStringLiteral("：在托盘面板的设置页填写存储并保存后再运行此命令");
const QString kPasswordPrompt = QStringLiteral("主密码：");
const QString kConfirmPrompt = QStringLiteral("再次输入主密码：");
const QString kSecretPrompt = QStringLiteral("密码 / 密钥：");
const QString kNoSecretLine = QStringLiteral("标准输入中没有密码 / 密钥这一行");
const QString kImportQuestion = QStringLiteral("确定用备份替换存储中的密文吗？输入 y 确认：");
const QString kImportDeclined = QStringLiteral("未导入：存储中的密文没有改动");
const QString kImportNeedsYes =
    QStringLiteral("kestrune：import 会替换存储中的密文；标准输入不是终端，无法询问，确认时请加 --yes");
const QString kKeptLocally = QStringLiteral("更改已保存在本机，之后运行 kestrune sync 发送");
const QString kExportNeedsPassword = QStringLiteral("本机有记在更改日志里、尚未封入密文的更改：需要主密码才能一并导出");
const QString kRemoveQuestion = QStringLiteral("删除“%1”（%2）？[y/N] ");
const QString kNotRemoved = QStringLiteral("未删除");
const QString kNoUndo = QStringLiteral("删除的记录在“最近删除”中保留 30 天：kestrune undelete QUERY 可以找回");

const QString kImportOtherQuestion = QStringLiteral("导入这些记录吗？输入 y 确认：");
const QString kImportOtherDeclined = QStringLiteral("未导入：库中的记录没有改动");
const QString kImportOtherNeedsYes =
    QStringLiteral("kestrune：import --from 会添加记录；标准输入不是终端，无法询问，确认时请加 --yes（只看预览用 --dry-run）");

bool isYes(const QString& answer)
{
    const QString a = answer.trimmed().toLower();
    return a == u"y" || a == u"yes" || a == u"是";
}

StorageConfig loadConfig()
{
    StorageConfig cfg = ConfigStore::load();
    cfg.vault = QStringLiteral("default");
    const QString notice = ConfigStore::takeLoadNotice();
    if (!StorageConfig::isConfigured(cfg))
        throw AppError(notice.isEmpty() ? kNotConfigured : notice + u'\n' + kNotConfigured);
    if (!notice.isEmpty())
        err(notice); // read all the same, with something the user should know
    return cfg;
}

QString askPassword(TerminalInput& input, const CommandArgs& cmd, bool confirmNew)
{
    QString password;
    if (const auto file = cmd.value(QStringLiteral("password-file"))) {
        password = readPasswordFile(*file);
    } else {
        password = input.ask(kPasswordPrompt).value_or(QString());
        if (confirmNew && input.isTerminal() && !password.isEmpty()) {
            if (input.ask(kConfirmPrompt).value_or(QString()) != password)
                throw AppError(SharedText::kMismatch);
        }
    }
    if (password.isEmpty())
        throw AppError(SharedText::kEnterPassword);
    return password;
}

VaultRecord pickOne(const QList<VaultRecord>& records, const QString& query)
{
    const QueryResult found = matchRecords(records, query);
    if (found.hits.isEmpty())
        throw AppError(QStringLiteral("没有与“%1”匹配的记录").arg(query));
    if (!found.unique()) {
        throw AppError(QStringLiteral("“%1”匹配到 %2 条记录，请用 id 指定：\n").arg(query).arg(found.hits.size()) +
                       RecordOutput::candidates(found.hits).chopped(1));
    }
    return found.hits.first();
}

// Applies --title, --category, ... and the secret options to `record`.
void applyOptions(VaultRecord& record, const CommandArgs& cmd, TerminalInput& input)
{
    for (const VaultRecordField& field : kVaultRecordFields) {
        if (!isTextOption(field))
            continue;
        if (const auto v = cmd.value(QLatin1String(field.name)))
            record.*field.member = *v;
    }
    if (cmd.has(QStringLiteral("generate"))) {
        record.secret = PasswordGenerator::generate();
    } else if (cmd.has(QStringLiteral("secret-stdin"))) {
        const auto secret = input.ask(kSecretPrompt);
        if (!secret)
            throw AppError(kNoSecretLine);
        record.secret = *secret;
    }
    record.updated = nowTimestamp();
}

// Waits for the session's writes; reports a change that stayed on this machine.
// True when the provider has everything.
QCoro::Task<bool> settle(VaultSession& session)
{
    co_await session.flush(kFlushTimeoutMs);
    if (session.syncState() == VaultSession::SyncState::Synced)
        co_return true;
    co_return false;
}

QString syncFailure(const VaultSession& session)
{
    // The session's own words: "同步失败：…" or "离线：…".
    return session.syncMessage().isEmpty() ? SharedText::kSyncFailedPrefix + SharedText::kUnknownError : session.syncMessage();
}

// Reads the backup a user names: an envelope of the one supported version and cipher.
QString readBackup(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("无法读取文件：%1").arg(path));
    const QByteArray bytes = file.readAll();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(bytes);
    if (utf8.hasError())
        throw AppError(QStringLiteral("不是有效的备份文件：%1").arg(path));
    const VaultEnvelope envelope = VaultEnvelope::fromJson(bytes);
    if (!envelope.isSupported())
        throw AppError(QStringLiteral("不支持的备份版本或加密方式：%1").arg(path));
    return text;
}

// What a vault holds, for the question before an import: the count and the newest change.
QString describeRecords(const QList<VaultRecord>& records)
{
    QString newest;
    for (const VaultRecord& r : records)
        newest = qMax(newest, r.updated);
    return newest.isEmpty() ? QStringLiteral("%1 条记录").arg(records.size())
                            : QStringLiteral("%1 条记录，最近修改于 %2").arg(records.size()).arg(newest);
}

// Tells what an import replaces with what; on a terminal asks, and is true on yes.
bool confirmImport(TerminalInput& input, const CommandArgs& cmd, const QString& path,
                   const QList<VaultRecord>& incoming, const std::optional<QList<VaultRecord>>& current,
                   bool hasCurrent)
{
    const QString fileDate = QFileInfo(path).lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    err(QStringLiteral("备份：%1（文件日期 %2）").arg(describeRecords(incoming), fileDate));
    if (!hasCurrent)
        err(QStringLiteral("当前：存储中没有密文"));
    else if (current)
        err(QStringLiteral("当前：%1，将被备份替换").arg(describeRecords(*current)));
    else
        err(QStringLiteral("当前：无法用该备份的主密码打开，记录条数未知，将被备份替换"));
    if (cmd.has(QStringLiteral("yes")))
        return true;
    err(kImportQuestion);
    const QString answer = input.nextLine().value_or(QString()).trimmed().toLower();
    return answer == u"y" || answer == u"yes" || answer == u"是";
}

} // namespace

QCoro::Task<int> runVaultCommand(const CommandArgs& cmd, TerminalInput& input)
{
    // An import replaces the vault: it is asked about on a terminal, and a script
    // says --yes. An answer is never taken from piped input, where the lines meant
    // for the password could say yes by accident.
    const bool importOther = cmd.name == u"import" && cmd.has(QStringLiteral("from"));
    const bool dryRun = cmd.has(QStringLiteral("dry-run"));
    if (cmd.name == u"import" && !dryRun && !cmd.has(QStringLiteral("yes")) && !input.isTerminal()) {
        err(importOther ? kImportOtherNeedsYes : kImportNeedsYes);
        co_return kExitUsage;
    }
    // Another program's file is read before anything else: a file that cannot be read
    // costs no password and changes nothing.
    std::optional<Transfer::Parsed> parsed;
    if (importOther) {
        const auto format = Transfer::formatFromName(*cmd.value(QStringLiteral("from")));
        QCoro::Task<Transfer::Parsed> reading =
            runOnWorker([path = cmd.operands.first(), f = *format] { return Transfer::parseFile(path, f); });
        parsed = co_await std::move(reading);
    }
    const bool plainExport = cmd.name == u"export" && cmd.has(QStringLiteral("format"));
    const StorageConfig cfg = loadConfig();
    VaultSession session(cfg);
    // A command that only reads never seals: it derives the one key that opens the vault.
    session.setSealKeyAhead(false);
    co_await session.load();
    // A change of the master password this machine began and did not finish: which one opens.
    if (!session.passwordNotice().isEmpty())
        err(session.passwordNotice());

    // A backup is the sealed envelope as it stands here; nothing is opened for it. Saves in
    // the change log (left by a program that ended before folding them in) are in no
    // envelope yet: they need the master password to be sealed into the backup.
    const bool exportLogged =
        cmd.name == u"export" && !plainExport && session.localCopy().changeLogStamp().has_value();
    if (exportLogged)
        err(kExportNeedsPassword);
    if (cmd.name == u"export" && !exportLogged && !plainExport) {
        const std::optional<QString> envelope = session.currentEnvelope();
        if (!envelope)
            throw AppError(SharedText::kNoEnvelope);
        BackupFile::write(cmd.operands.first(), *envelope);
        out(SharedText::kExported.arg(QFileInfo(cmd.operands.first()).absoluteFilePath()));
        co_return kExitOk;
    }
    if (cmd.name == u"import" && !importOther) {
        const QString path = cmd.operands.first();
        const QString text = readBackup(path);
        const QString password = askPassword(input, cmd, false);
        // Opened once here: a wrong password ends it, and the question can say what comes in.
        QCoro::Task<QList<VaultRecord>> opening =
            runOnWorker([text, password] { return VaultSession::checkEnvelope(text, password); });
        const QList<VaultRecord> incoming = co_await std::move(opening);
        // What goes, when the same password opens it (a backup may have another).
        const std::optional<QString> currentText = session.currentEnvelope();
        std::optional<QList<VaultRecord>> current;
        if (currentText) {
            QCoro::Task<std::optional<QList<VaultRecord>>> peeking =
                runOnWorker([text = *currentText, password]() -> std::optional<QList<VaultRecord>> {
                    try {
                        return VaultSession::checkEnvelope(text, password);
                    } catch (const KrError&) {
                        return std::nullopt;
                    }
                });
            current = co_await std::move(peeking);
        }
        if (!confirmImport(input, cmd, path, incoming, current, currentText.has_value())) {
            err(kImportDeclined);
            co_return kExitFailed;
        }
        // Already opened with the password above: only the upload is left.
        co_await session.importEnvelope(text, QString());
        out(SharedText::kImported);
        co_return kExitOk;
    }

    // canUnlock() reads the local copy; a vault found at the provider needs no such look.
    const bool found = session.readOutcome() == VaultSession::ReadOutcome::Found;
    if (!found && !session.canUnlock()) {
        if (session.readOutcome() == VaultSession::ReadOutcome::Failed)
            throw AppError(session.readError());
        // The first record of a new vault creates it.
        if (cmd.name != u"add" && !(importOther && !dryRun))
            throw AppError(SharedText::kNoEnvelope);
        // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
        const QString password = askPassword(input, cmd, true);
        co_await session.create(password);
    } else {
        const QString typed = askPassword(input, cmd, false);
        const QString password = co_await unlockVault(session, typed, input);
        if (cmd.name == u"passwd") {
            const int changed = co_await runPasswordChange(session, cfg, password, input);
            session.lock();
            co_return changed;
        }
    }

    // The remote moved on since this machine's last look: show and change the merged
    // records, not this machine's older view. Offline, the local view is all there is.
    if (session.syncState() == VaultSession::SyncState::Pending)
        co_await session.flush(kFlushTimeoutMs);

    int status = kExitOk;
    const QString& name = cmd.name;
    const bool json = cmd.has(QStringLiteral("json"));

    if (name == u"list") {
        const QList<VaultRecord>& records = session.records();
        const std::vector<qsizetype> order = newestFirstOrder(records);
        writeOut(json ? RecordOutput::listJson(records, order) : RecordOutput::listPlain(records, order));
    } else if (name == u"show") {
        const VaultRecord record = pickOne(session.records(), cmd.operands.first());
        if (const auto field = cmd.value(QStringLiteral("field")))
            out(RecordOutput::fieldValue(record, *field));
        else
            writeOut(json ? RecordOutput::showJson(record) : RecordOutput::showPlain(record));
    } else if (name == u"otp") {
        const VaultRecord record = pickOne(session.records(), cmd.operands.first());
        if (record.otp.isEmpty())
            throw AppError(QStringLiteral("“%1”没有两步验证").arg(record.title));
        const TotpKey key = Totp::parse(record.otp);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString code = Totp::code(key, now);
        if (json)
            out(QStringLiteral("{\"code\":\"%1\",\"secondsLeft\":%2}").arg(code).arg(Totp::secondsLeft(key, now)));
        else
            out(code);
    } else if (name == u"add" || name == u"edit") {
        VaultRecord record = name == u"add" ? VaultRecord::make() : pickOne(session.records(), cmd.operands.first());
        applyOptions(record, cmd, input);
        session.saveRecord(record);
        if (json)
            writeOut(RecordOutput::showJson(record));
        else
            out(QStringLiteral("已保存：") + record.title + QStringLiteral("  ") + record.id);
    } else if (name == u"rm") {
        const VaultRecord record = pickOne(session.records(), cmd.operands.first());
        // Someone at a terminal says yes first; a script says so with --yes.
        if (input.isTerminal() && !cmd.has(QStringLiteral("yes"))) {
            const auto answer = input.askVisible(kRemoveQuestion.arg(record.title, record.id));
            if (!answer || !isYes(*answer)) {
                err(kNotRemoved);
                session.lock();
                co_return kExitFailed;
            }
        }
        session.deleteRecord(record.id);
        out(QStringLiteral("已删除：") + record.title + QStringLiteral("  ") + record.id);
        err(kNoUndo);
    } else if (name == u"history" || name == u"restore" || name == u"undelete") {
        QCoro::Task<int> running = runHistoryCommand(cmd, input, session);
        status = co_await std::move(running);
        if (status != kExitOk) {
            session.lock();
            co_return status;
        }
    } else if (name == u"sync") {
        co_await session.sync();
    } else if (name == u"export" && plainExport) {
        // In clear for another program, written as a backup is: atomically, the user's alone.
        const auto format = Transfer::exportFormatFromName(*cmd.value(QStringLiteral("format")));
        const QByteArray bytes = Transfer::exportRecords(session.records(), *format);
        BackupFile::write(cmd.operands.first(), QString::fromUtf8(bytes));
        out(SharedText::kPlainExported.arg(QFileInfo(cmd.operands.first()).absoluteFilePath()));
    } else if (name == u"export") {
        // The records as they stand here, the logged saves among them.
        BackupFile::write(cmd.operands.first(), session.exportEnvelope());
    } else if (importOther) {
        const Transfer::Plan plan = Transfer::plan(session.records(), *parsed);
        const bool update = cmd.has(QStringLiteral("update"));
        out(Transfer::previewText(plan));
        if (dryRun) {
            session.lock();
            co_return kExitOk;
        }
        const QList<VaultRecord> changes = Transfer::changes(plan, update);
        if (changes.isEmpty()) {
            out(QStringLiteral("没有要导入的记录"));
            session.lock();
            co_return kExitOk;
        }
        if (!cmd.has(QStringLiteral("yes"))) {
            const auto answer = input.askVisible(kImportOtherQuestion);
            if (!answer || !isYes(*answer)) {
                err(kImportOtherDeclined);
                session.lock();
                co_return kExitFailed;
            }
        }
        // One change: sealed once, one write to the provider.
        session.saveRecords(changes);
        out(QStringLiteral("已导入 %1 条记录").arg(changes.size()));
        err(SharedText::kPlainFileWarning.arg(QFileInfo(cmd.operands.first()).absoluteFilePath()));
    }

    if (!co_await settle(session)) {
        err(syncFailure(session));
        // A change is safe in the local copy; a sync that could not reach the provider failed.
        if (name == u"sync")
            status = kExitFailed;
        else
            err(kKeptLocally);
    } else if (name == u"sync") {
        // "已同步", or what the merge took from other machines.
        out(session.syncMessage().isEmpty() ? SharedText::kSynced : session.syncMessage());
    }
    session.lock();
    co_return status;
}

