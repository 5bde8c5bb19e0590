#pragma once

// Pieces shared by every test that drives a real view model: fakes for the platform
// seams, settings that reach the loopback gist provider, and envelope helpers.
// Header-only: include it from targets that link the view model.

#include "Errors.h"
#include "GistServer.h"
#include "StorageConfig.h"
#include "VaultCrypto.h"
#include "VaultEnvelope.h"
#include "GistStorage.h"
#include "VaultViewModel.h"

#include <QCoro/QCoroTimer>
#include <QNetworkAccessManager>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>

// What the tests read of the view model's private state.
struct VaultViewModelProbe {
    static std::optional<VaultRecord> editingRecord(const VaultViewModel& vm) { return vm.m_editingRecord; }
    static bool hasSessionPassword(const VaultViewModel& vm) { return vm.m_sessionPassword.has_value(); }
    static VaultSession* session(const VaultViewModel& vm) { return vm.m_session.get(); }
};

struct FakeBiometricState {
    enum class Outcome { Pass, Fail, Throw };
    bool available = true;
    Outcome outcome = Outcome::Pass;
    QString thrownMessage = QStringLiteral("用户取消了验证");
    int evaluations = 0;
    QString lastReason {};
};

class FakeBiometrics : public BiometricGate {
public:
    explicit FakeBiometrics(std::shared_ptr<FakeBiometricState> s) : state(std::move(s)) {}
    bool canEvaluate() override { return state->available; }
    QCoro::Task<bool> evaluate(QString reason) override
    {
        auto s = state;
        ++s->evaluations;
        s->lastReason = reason;
        // The real prompt answers later, from another turn of the event loop.
        QTimer timer;
        timer.start(1);
        co_await timer;
        if (s->outcome == FakeBiometricState::Outcome::Throw)
            throw AppError(s->thrownMessage);
        co_return s->outcome == FakeBiometricState::Outcome::Pass;
    }
    std::shared_ptr<FakeBiometricState> state;
};

struct FakeDialogState {
    std::optional<QString> savePath;
    std::optional<QString> openPath;
    std::optional<QString> imagePath;
    int saveCalls = 0;
    int openCalls = 0;
    QString lastSuggestedName;
};

class FakeDialogs : public FileDialogs {
public:
    explicit FakeDialogs(std::shared_ptr<FakeDialogState> s) : state(std::move(s)) {}
    std::optional<QString> saveFile(const QString& suggestedName) override
    {
        ++state->saveCalls;
        state->lastSuggestedName = suggestedName;
        return state->savePath;
    }
    std::optional<QString> openFile() override
    {
        ++state->openCalls;
        return state->openPath;
    }
    std::optional<QString> openImage() override { return state->imagePath; }
    std::shared_ptr<FakeDialogState> state;
};

// A view model with the fakes, its start-up awaited.
inline std::unique_ptr<VaultViewModel> startViewModel(const std::shared_ptr<FakeBiometricState>& bio,
                                                      const std::shared_ptr<FakeDialogState>& dialogs,
                                                      int clipboardClearMs, const QString& dataDir = {})
{
    VaultViewModel::Options o;
    o.autoInitialize = false;
    o.biometrics = std::make_unique<FakeBiometrics>(bio);
    o.fileDialogs = std::make_unique<FakeDialogs>(dialogs);
    o.clipboardClearMs = clipboardClearMs;
    o.dataDir = dataDir;
    auto vm = std::make_unique<VaultViewModel>(std::move(o));
    QCoro::waitFor(vm->initialize());
    return vm;
}

inline const QString kToken = QStringLiteral("tok-test");

// Settings that reach the loopback provider as a GitHub-style gist service.
inline StorageConfig providerConfig(const GistServer& server)
{
    StorageConfig cfg;
    cfg.provider = QStringLiteral("github");
    cfg.github.api = server.baseUrl();
    cfg.github.token = kToken;
    return cfg;
}

inline QString sealText(const QList<VaultRecord>& records, const QString& password)
{
    return QString::fromUtf8(VaultCrypto::seal(records, password).toJson(true));
}

inline QList<VaultRecord> openText(const QString& text, const QString& password)
{
    return VaultCrypto::open(VaultEnvelope::fromJson(text.toUtf8()), password);
}

// Puts an envelope at the provider the way the storage client would find it.
inline void seedEnvelope(GistServer& server, const QString& text)
{
    server.addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                   {{VaultStorage::fileName(QStringLiteral("default")), text}});
}

// The only gist file's content, when the provider holds exactly one gist with one file.
inline std::optional<QString> storedEnvelope(const GistServer& server)
{
    const auto gists = server.gists();
    if (gists.size() != 1 || gists.first().files.size() != 1)
        return std::nullopt;
    return gists.first().files.first();
}

// Closes the client's kept-alive connections while the server still runs, so that
// none of the server's sockets outlives it.
inline void releaseConnections()
{
    VaultStorage::network()->clearConnectionCache();
    QTest::qWait(100);
}
