#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

inline const QString kMasterService = QStringLiteral("com.kestrune.mac.master");
inline const QString kProbeService = QStringLiteral("com.kestrune.mac.probe");

// One text per service name in the platform's secret store, account "default".
// Coroutines: the Secret Service answers asynchronously, and the GUI must not wait on it.
namespace KeychainStore {
// Replaces the item in place, then removes items other clients left under the same
// service and account. A failure leaves the old text stored. Throws KeychainError
// "钥匙串保存失败（N）".
QCoro::Task<> set(QString text, QString service);
// None when absent. Throws KeychainError "钥匙串读取失败（N）".
QCoro::Task<std::optional<QString>> get(QString service);
// Never throws.
QCoro::Task<> remove(QString service);

// Longest wait for the secret store per call (20 s unless changed). A call
// that gets no answer in time fails with status QKeychain::NoBackendAvailable.
void setTimeout(std::chrono::milliseconds limit);

// Tests: called before each call set() makes to the secret store, with its number
// (0 the store itself, 1 the search for items of other clients, 2 on for those items).
void setCallHook(std::function<void(int)> hook);
std::chrono::milliseconds timeout();
}
