/*
 * Fixed user-facing wordings of the session, kept as inline constants so that including sources
 * share one object per text; some are whole messages, others need text appended or filled in.
 */
#pragma once

#include <QString>

// The session's own status texts, shared by its parts.
namespace SessionText {
// writeLoop() appends the error text directly, hence the closing colon; only a TransportError gets
// this prefix, other failures get kSyncFailedPrefix.
inline const QString kOfflinePrefix = QStringLiteral("离线：");
// Shown once the journal has taken a change, and again by send() when more changes came during the
// upload.
inline const QString kWaiting = QStringLiteral("等待同步");
// Thrown by writeLoop() when acquireFolder() gives up after 15000 ms.
inline const QString kBusyFolder = QStringLiteral("另一个程序正在写入本地副本");
inline const QString kChangedElsewhere = QStringLiteral("主密码已在其他设备上修改，请输入新的主密码");
inline const QString kEnterFormer = QStringLiteral("本机有未同步的更改，请输入原主密码以合并");
inline const QString kWrongFormer = QStringLiteral("原主密码无法打开本机未同步的更改");
inline const QString kWrongCurrent = QStringLiteral("当前主密码不正确");
inline const QString kSamePassword = QStringLiteral("新主密码与当前主密码相同");
inline const QString kPasswordChanged = QStringLiteral("主密码已修改");
inline const QString kSyncBeforeChange = QStringLiteral("修改主密码前需要先同步：");
// %1 takes the failure's detail and must be filled before display.
inline const QString kChangeUnconfirmed =
    QStringLiteral("修改主密码的写入未能确认（%1）：已锁定；重新打开时会说明用哪一个主密码解锁");
inline const QString kChangeLanded = QStringLiteral("上次修改主密码已完成：请用新主密码解锁");
inline const QString kChangeNotLanded = QStringLiteral("上次修改主密码没有完成：请用原主密码解锁");
inline const QString kChangeUnknown = QStringLiteral("上次修改主密码的结果还不能确认：原主密码或新主密码之一能解锁");
inline const QString kUnmergedKept =
    QStringLiteral("本机有用原主密码封存、尚未合并的更改，已保存在本地历史中；输入原主密码即可合并");
} // namespace SessionText
