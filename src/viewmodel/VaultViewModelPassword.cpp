// Changing the master password, and a vault whose password was changed on another machine.
#include "VaultViewModel.h"

#include "Errors.h"
#include "KeychainStore.h"
#include "SecureWipe.h"
#include "SessionTexts.h"
#include "ViewModelTexts.h"

#include <QtMath>

namespace {

// Rates passwords and runs three operations on an unlocked session: changing the master password,
// adopting one set on another machine, and merging changes sealed with a former one. Each is a
// coroutine that hands the session's work to attempt and tests a QPointer to the view model before
// touching members again. A successful change or adoption replaces m_sessionPassword and goes on
// to rememberNewPassword, which updates or removes the keychain copy. Changing reports through the
// password message, the other two through the main screen.
const QString kWeak = QStringLiteral("强度：弱，容易被猜中；建议 12 位以上，混用大小写字母、数字和符号");
const QString kFair = QStringLiteral("强度：中，再长一些更好");
const QString kStrong = QStringLiteral("强度：强");
const QString kRememberedNotUpdated = QStringLiteral("主密码已修改；记住的主密码未能更新，已删除（%1）");
const QString kAdopted = QStringLiteral("已用新主密码打开，本机的更改已合并");
const QString kMergedFormer = QStringLiteral("本机用原主密码封存的更改已合并");

bool sameText(const QString& a, const QString& b)
{
    // An accented letter can be one code point or a base letter plus a mark: "é" typed as U+00E9
    // equals "e" followed by U+0301. This only compares the two entries; the password goes on as
    // it was typed.
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

} // namespace

QString VaultViewModel::strengthOf(const QString& password)
{
    if (password.isEmpty())
        return {};
    // Bits of a password drawn at random from the kinds of characters it uses: an upper
    // bound for one a person chose, so the thresholds are set high.
    bool lower = false, upper = false, digit = false, other = false;
    // Letters without case, such as Chinese characters, fall under other.
    for (const QChar c : password) {
        if (c.isLower())
            lower = true;
        else if (c.isUpper())
            upper = true;
        else if (c.isDigit())
            digit = true;
        else
            other = true;
    }
    // Twelve characters of lower case, upper case and digits give a pool of 62 and about 71 bits,
    // which is fair; with a symbol among the twelve the pool is 95 and the result about 79 bits,
    // which is strong.
    const int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (other ? 33 : 0);
    const double bits = password.size() * std::log2(double(qMax(pool, 2)));
    // Length counts by itself: nine characters of all four kinds reach about 59 bits and are still
    // weak. Ten lower-case letters are long enough but stay at 47 bits, so they are weak too.
    if (password.size() < 10 || bits < 50)
        return kWeak;
    if (bits < 75)
        return kFair;
    return kStrong;
}

bool VaultViewModel::passwordChangedElsewhere() const
{
    return m_session && m_session->isUnlocked() && m_session->passwordChangedElsewhere();
}

bool VaultViewModel::hasUnmerged() const
{
    return m_session && m_session->isUnlocked() && m_session->hasUnmerged();
}

void VaultViewModel::setPasswordMessage(const QString& text)
{
    // An unchanged text sends no signal, so callers that changed other password state emit
    // passwordStateChanged themselves.
    if (m_passwordMessage == text)
        return;
    m_passwordMessage = text;
    emit passwordStateChanged();
}

void VaultViewModel::changePassword(const QString& current, const QString& next, const QString& again)
{
    changePasswordTask(current, next, again);
}

// The parameters are taken by value because the coroutine outlives the call that started it, and
// references would dangle after the first wait.
QCoro::Task<> VaultViewModel::changePasswordTask(QString current, QString next, QString again)
{
    // A second request during a running change is dropped without a message.
    if (m_changingPassword)
        co_return;
    if (!m_session || !m_session->isUnlocked()) {
        setPasswordMessage(VmText::kLocked);
        co_return;
    }
    if (current.isEmpty() || next.isEmpty()) {
        setPasswordMessage(VmText::kEnterPassword);
        co_return;
    }
    if (!sameText(next, again)) {
        setPasswordMessage(VmText::kMismatch);
        co_return;
    }
    QPointer<VaultViewModel> self(this);
    m_changingPassword = true;
    setPasswordMessage(QString());
    // Announces m_changingPassword; the line above stays silent when the message was already
    // empty.
    emit passwordStateChanged();
    QString refused;
    const bool changed = co_await attempt(m_session->changePassword(current, next),
                                          [&refused](const QString& why) { refused = why; });
    if (!self)
        co_return;
    // Cleared before any message is set, so whoever reacts to the signal already sees the change
    // as finished.
    m_changingPassword = false;
    if (!changed) {
        setPasswordMessage(refused);
        // A write whose fate is unknown locked the session: the unlock screen says what opens it.
        if (m_session && !m_session->isUnlocked() && !m_locked) {
            // The session is locked while m_locked is still false, so the view model is brought
            // into step. If lock() has already run, the condition above skips this.
            lock();
            setErrorMessage(refused);
        }
        emit passwordStateChanged();
        co_return;
    }
    m_sessionPassword = next;
    // Set before the keychain is tried, so a failure there can replace it with the text that says
    // the remembered password was removed.
    setPasswordMessage(SessionText::kPasswordChanged);
    co_await rememberNewPassword(next);
    if (self)
        emit passwordStateChanged();
}

QCoro::Task<> VaultViewModel::rememberNewPassword(QString next)
{
    if (!config().useTouchID)
        co_return;
    QPointer<VaultViewModel> self(this);
    // The remembered password no longer opens the vault: it follows, or it goes.
    QString failed;
    co_await attempt(KeychainStore::set(next, kMasterService), [&failed](const QString& why) { failed = why; });
    // The handler runs only on failure, so an empty text means the keychain took the new password
    // and nothing is left to do.
    if (!self || failed.isEmpty())
        co_return;
    co_await KeychainStore::remove(kMasterService);
    if (self)
        setPasswordMessage(kRememberedNotUpdated.arg(failed));
}

void VaultViewModel::adoptNewPassword(const QString& next)
{
    adoptNewPasswordTask(next);
}

QCoro::Task<> VaultViewModel::adoptNewPasswordTask(QString next)
{
    // Shares m_busy with the other long operations, so adopting does not run beside a merge or a
    // quick unlock.
    if (!m_session || !m_session->isUnlocked() || m_busy)
        co_return;
    if (next.isEmpty()) {
        setNotice(VmText::kEnterPassword, true);
        co_return;
    }
    // Held by the coroutine frame, so the busy state ends on whichever co_return is taken.
    const auto busyReset = beginBusy();
    QPointer<VaultViewModel> self(this);
    // The bare "%1" passes the session's own text through without a sentence around it.
    const bool adopted = co_await attempt(m_session->adoptPassword(next), onMainScreen(QStringLiteral("%1")));
    if (!self)
        co_return;
    // Sent for failure too, since listeners read passwordChangedElsewhere and hasUnmerged from the
    // session, which the attempt may have altered.
    emit passwordStateChanged();
    if (!adopted)
        co_return;
    m_sessionPassword = next;
    // Adopting can bring in records from the other machine, so the list is taken from the session
    // again before the notice says they are merged.
    takeSessionRecords();
    setNotice(kAdopted, false);
    co_await rememberNewPassword(next);
}

void VaultViewModel::mergeFormerPassword(const QString& former)
{
    mergeFormerPasswordTask(former);
}

QCoro::Task<> VaultViewModel::mergeFormerPasswordTask(QString former)
{
    if (!m_session || !m_session->isUnlocked() || m_busy)
        co_return;
    if (former.isEmpty()) {
        setNotice(VmText::kEnterPassword, true);
        co_return;
    }
    const auto busyReset = beginBusy();
    QPointer<VaultViewModel> self(this);
    const bool merged = co_await attempt(m_session->mergeUnmerged(former), onMainScreen(QStringLiteral("%1")));
    // This coroutine's copy of the former password is let go as soon as the merge is over,
    // whatever its outcome and before the test of self can return.
    SecureWipe::release(former);
    if (!self)
        co_return;
    emit passwordStateChanged();
    if (!merged)
        co_return;
    // Only the records are refreshed: m_sessionPassword stays, because the former password opened
    // the unmerged changes and does not become the vault's password.
    takeSessionRecords();
    setNotice(kMergedFormer, false);
}
