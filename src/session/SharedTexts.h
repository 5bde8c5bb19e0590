#pragma once

#include <QString>

// Texts that more than one of the session, the view model and the terminal commands show,
// so that one wording serves all.
namespace SharedText {
inline const QString kSynced = QStringLiteral("已同步");
inline const QString kUploading = QStringLiteral("正在加密上传…");
inline const QString kSyncFailedPrefix = QStringLiteral("同步失败：");
inline const QString kLocked = QStringLiteral("已锁定");
inline const QString kNoEnvelope = QStringLiteral("没有可解密的密文");
inline const QString kNotEnvelope = QStringLiteral("所选文件不是芸笥密文");
inline const QString kUnknownError = QStringLiteral("未知错误");
inline const QString kConfigureFirst = QStringLiteral("请先配置存储");
inline const QString kEnterPassword = QStringLiteral("请输入主密码");
inline const QString kMismatch = QStringLiteral("两次输入不一致");
inline const QString kImported = QStringLiteral("导入成功，请用该备份的主密码解锁");
inline const QString kSettingsSaved = QStringLiteral("配置已保存到本机（权限 600）");
inline const QString kExported = QStringLiteral("已导出到 %1");
// After an import from a file in clear: it is the user's to delete, and never copied by us.
inline const QString kPlainFileWarning = QStringLiteral("“%1”里的密码是明文，导入后请删除这个文件");
// A plain export: where, and that it is in clear.
inline const QString kPlainExported = QStringLiteral("已导出到 %1（文件不加密，只有你能读取：权限 600；用完请删除）");
}
