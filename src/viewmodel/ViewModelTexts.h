#pragma once

#include "SharedTexts.h"

#include <QString>
#include <QtGlobal>

// Texts shown by more than one operation of the view model; those the session or
// the terminal commands show too live in SharedTexts.h.
namespace VmText {
using SharedText::kConfigureFirst;
using SharedText::kUploading;
using SharedText::kSynced;
using SharedText::kSyncFailedPrefix;
using SharedText::kLocked;
using SharedText::kNoEnvelope;
using SharedText::kEnterPassword;
using SharedText::kMismatch;
inline const QString kCopied = QStringLiteral("已复制密码");
inline const QString kOtpCopied = QStringLiteral("已复制验证码");
// "已复制密码，30 秒后清除", counting down; `what` is kCopied or kOtpCopied.
inline QString copiedCountdown(int seconds, const QString& what = kCopied)
{
    return QStringLiteral("%1，%2 秒后清除").arg(what).arg(seconds);
}
// A row whose stored key cannot be read shows this instead of a code.
inline const QString kOtpInvalid = QStringLiteral("无效");
inline const QString kNoOtpInQr = QStringLiteral("二维码里不是两步验证地址（otpauth://totp/…）");
inline const QString kClipboardCleared = QStringLiteral("剪贴板已清空");
inline const QString kAccountCopied = QStringLiteral("已复制账号");
inline const QString kFoundEnvelope = QStringLiteral("连接成功，已找到密文");
inline const QString kNoEnvelopeYet = QStringLiteral("连接成功，还没有密文");
// The unlock's own read found no vault: the screen turns into the form that creates one.
inline const QString kNoVaultFound = QStringLiteral("存储中没有密文，输入两次新的主密码即可创建芸笥");
// The start of the cipher's refusal ("解密失败：主密码错误或数据已损坏").
inline const QString kDecryptFailedPrefix = QStringLiteral("解密失败");
using SharedText::kSettingsSaved;
// The quick unlock is Touch ID on a Mac and the system's own authentication (polkit) elsewhere.
#ifdef Q_OS_MACOS
inline const QString kNoQuickUnlock = QStringLiteral("此设备不支持 Touch ID");
inline const QString kQuickUnlockFailed = QStringLiteral("Touch ID 验证未通过");
inline const QString kQuickUnlockNotBound = QStringLiteral("尚未绑定 Touch ID");
#else
inline const QString kNoQuickUnlock = QStringLiteral("此设备不支持系统身份验证");
inline const QString kQuickUnlockFailed = QStringLiteral("系统身份验证未通过");
inline const QString kQuickUnlockNotBound = QStringLiteral("尚未用系统身份验证记住主密码");
#endif
// A password unlock with the quick unlock switched on that stored nothing, and why.
inline const QString kNotRemembered = QStringLiteral("主密码未记住，快速解锁不可用：%1");
using SharedText::kImported;
inline const QString kFoundMeanwhile = QStringLiteral("远端已有密文，请用它的主密码解锁");
inline const QString kDeleted = QStringLiteral("已删除“%1”");
using SharedText::kExported;
inline const QString kExportFailed = QStringLiteral("导出失败：%1");
using SharedText::kNotEnvelope;
inline const QString kImportQuestion = QStringLiteral("导入将替换远端的密文，被替换的密文保留在本机历史中。确定导入“%1”吗？");
inline const QString kImportFailed = QStringLiteral("导入失败：%1");
using SharedText::kUnknownError;
using SharedText::kPlainFileWarning;
using SharedText::kPlainExported;
inline const QString kImportedOther = QStringLiteral("已导入 %1 条记录");
inline const QString kImportedNothing = QStringLiteral("没有要导入的记录：库中已有相同的记录，文件没有改动任何记录");
inline const QString kImportOtherFailed = QStringLiteral("无法导入：%1");
inline const QString kExportPasswordWrong = QStringLiteral("主密码不对：文件没有导出");
}
