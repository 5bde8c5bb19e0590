#pragma once

#include <QString>

// Texts that both the session and the view model show, so that one wording serves both.
namespace SharedText {
inline const QString kSynced = QStringLiteral("已同步");
inline const QString kUploading = QStringLiteral("正在加密上传…");
inline const QString kSyncFailedPrefix = QStringLiteral("同步失败：");
inline const QString kLocked = QStringLiteral("已锁定");
inline const QString kNoEnvelope = QStringLiteral("没有可解密的密文");
inline const QString kNotEnvelope = QStringLiteral("所选文件不是芸笥密文");
inline const QString kUnknownError = QStringLiteral("未知错误");
}
