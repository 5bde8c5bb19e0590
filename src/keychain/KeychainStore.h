#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <optional>

inline const QString kMasterService = QStringLiteral("com.kestrune.mac.master");
inline const QString kProbeService = QStringLiteral("com.kestrune.mac.probe");

// One text per service name in the platform's secret store, account "default".
// Coroutines: the Secret Service answers asynchronously, and the GUI must not wait on it.
namespace KeychainStore {
// Removes any old item first. Throws KeychainError "钥匙串保存失败（N）".
QCoro::Task<> set(QString text, QString service);
// None when absent. Throws KeychainError "钥匙串读取失败（N）".
QCoro::Task<std::optional<QString>> get(QString service);
// Never throws.
QCoro::Task<> remove(QString service);

// Longest wait for the secret store per call (20 s unless changed). A call
// that gets no answer in time fails with status QKeychain::NoBackendAvailable.
void setTimeout(std::chrono::milliseconds limit);
std::chrono::milliseconds timeout();
}
