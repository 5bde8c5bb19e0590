#pragma once

#include <QString>

// The session's own status texts, shared by its parts.
namespace SessionText {
inline const QString kOfflinePrefix = QStringLiteral("离线：");
inline const QString kWaiting = QStringLiteral("等待同步");
inline const QString kRemoteForeign = QStringLiteral("远端密文无法用当前主密码打开，已保留本地副本，未覆盖远端");
inline const QString kBusyFolder = QStringLiteral("另一个程序正在写入本地副本");
} // namespace SessionText
