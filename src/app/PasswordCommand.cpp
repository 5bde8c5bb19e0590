// The master password from the terminal: `kestrune passwd`, and what every command
// does when the vault opens with another password than the one typed.
#include "PasswordCommand.h"

#include "CommandIo.h"
#include "Errors.h"
#include "KeychainStore.h"
#include "SecureWipe.h"
#include "SessionTexts.h"
#include "SharedTexts.h"
#include "UserCommands.h"
#include "VaultSession.h"

using CommandIo::err;
using CommandIo::out;

namespace {

const QString kNewPrompt = QStringLiteral("新主密码：");
const QString kNewAgainPrompt = QStringLiteral("再次输入新主密码：");
const QString kFormerPrompt = QStringLiteral("原主密码：");
const QString kRememberedNotUpdated = QStringLiteral("钥匙串中记住的主密码未能更新（%1），面板解锁时请输入新主密码");

// True when `e` is the session's word that the vault was re-sealed elsewhere.
bool changedElsewhere(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const AppError& a) {
        return a.message() == SessionText::kChangedElsewhere;
    } catch (...) {
        return false;
    }
}

} // namespace

QCoro::Task<QString> unlockVault(VaultSession& session, QString password, TerminalInput& input)
{
    std::exception_ptr failure;
    try {
        co_await session.unlock(password);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Piped input is not asked for more: its next line may be a secret meant for the record.
        if (!changedElsewhere(failure) || !input.isTerminal())
            std::rethrow_exception(failure);
        err(SessionText::kChangedElsewhere);
        SecureWipe::release(password);
        password = input.ask(kNewPrompt).value_or(QString());
        if (password.isEmpty())
            throw AppError(SharedText::kEnterPassword);
        co_await session.unlock(password); // merges what this machine holds with the password just refused
    }
    if (session.isUnlocked() && session.hasUnmerged()) {
        // Sealed with the former password: merged with it, or kept and said.
        bool merged = false;
        if (input.isTerminal()) {
            err(SessionText::kEnterFormer);
            QString former = input.ask(kFormerPrompt).value_or(QString());
            if (!former.isEmpty()) {
                try {
                    co_await session.mergeUnmerged(former);
                    merged = true;
                } catch (const KrError& e) {
                    err(e.description());
                }
            }
            SecureWipe::release(former);
        }
        if (!merged)
            err(SessionText::kUnmergedKept);
    }
    co_return password;
}

QCoro::Task<int> runPasswordChange(VaultSession& session, const StorageConfig& cfg, QString current,
                                   TerminalInput& input)
{
    QString next = input.ask(kNewPrompt).value_or(QString());
    QString again = input.ask(kNewAgainPrompt).value_or(QString());
    const auto wipe = [&] {
        SecureWipe::release(next);
        SecureWipe::release(again);
        SecureWipe::release(current);
    };
    if (next.isEmpty()) {
        wipe();
        throw AppError(SharedText::kEnterPassword);
    }
    if (next != again) {
        wipe();
        throw AppError(SharedText::kMismatch);
    }
    std::exception_ptr failure;
    try {
        co_await session.changePassword(current, next);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        wipe();
        std::rethrow_exception(failure);
    }
    out(SessionText::kPasswordChanged);
    // The password the panel remembers follows, when it is the one just replaced.
    if (cfg.useTouchID) {
        try {
            const std::optional<QString> held = co_await KeychainStore::get(kMasterService);
            if (held && *held == current)
                co_await KeychainStore::set(next, kMasterService);
        } catch (const KrError& e) {
            err(kRememberedNotUpdated.arg(e.description()));
        }
    }
    wipe();
    co_return kExitOk;
}
