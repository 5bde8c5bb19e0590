#pragma once

// Shared pieces of the view-model tests: fakes for the platform seams, a loopback
// gist provider, and helpers to build a started view model.

#include "ConfigStore.h"
#include "Errors.h"
#include "GistServer.h"
#include "StorageConfig.h"
#include "VaultCrypto.h"
#include "VaultEnvelope.h"
#include "VaultStorage.h"
#include "VaultViewModel.h"

#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

struct FakeBiometricState {
    enum class Outcome { Pass, Fail, Throw };
    bool available = true;
    Outcome outcome = Outcome::Pass;
    QString thrownMessage = QStringLiteral("用户取消了验证");
    int evaluations = 0;
    QString lastReason;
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
    std::shared_ptr<FakeDialogState> state;
};

inline const QString kToken = QStringLiteral("tok-viewmodel");

// Settings that reach the loopback provider as a GitHub-style gist service.
inline StorageConfig providerConfig(const GistServer& server)
{
    StorageConfig cfg;
    cfg.provider = QStringLiteral("github");
    cfg.github.api = server.baseUrl();
    cfg.github.token = kToken;
    return cfg;
}

// The only gist file's content, when there is exactly one gist.
inline std::optional<QString> storedEnvelope(const GistServer& server)
{
    const auto gists = server.gists();
    if (gists.size() != 1 || gists.first().files.size() != 1)
        return std::nullopt;
    return gists.first().files.first();
}

inline QList<VaultRecord> openText(const QString& text, const QString& password)
{
    return VaultCrypto::open(VaultEnvelope::fromJson(text.toUtf8()), password);
}

inline QString sealText(const QList<VaultRecord>& records, const QString& password)
{
    return QString::fromUtf8(VaultCrypto::seal(records, password).toJson(true));
}

// Puts an envelope at the provider the way the storage client would find it.
inline void seedEnvelope(GistServer& server, const QString& text)
{
    server.addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                   {{VaultStorage::fileName(QStringLiteral("default")), text}});
}

inline int writeRequests(const GistServer& server)
{
    int n = 0;
    for (const auto& r : server.requests())
        if (r.method == "POST" || r.method == "PATCH")
            ++n;
    return n;
}

inline VaultRecord rec(const QString& id, const QString& title, const QString& updated,
                       const QString& username = {}, const QString& secret = {},
                       const QString& url = {}, const QString& notes = {},
                       const QString& category = {})
{
    VaultRecord r;
    r.id = id;
    r.title = title;
    r.category = category;
    r.username = username;
    r.secret = secret;
    r.url = url;
    r.notes = notes;
    r.updated = updated;
    return r;
}

// Closes the client's kept-alive connections so that the server's sockets are gone
// before the server is destroyed (its sockets must not outlive its own state).
inline void releaseConnections()
{
    VaultStorage::network()->clearConnectionCache();
    QTest::qWait(50);
}

struct VmHarness {
    std::shared_ptr<FakeBiometricState> bio = std::make_shared<FakeBiometricState>();
    std::shared_ptr<FakeDialogState> dialogs = std::make_shared<FakeDialogState>();
    std::unique_ptr<VaultViewModel> vm;

    // A view model with the fakes, started and awaited.
    VaultViewModel& start(int clipboardClearMs = 30000)
    {
        VaultViewModel::Options o;
        o.autoInitialize = false;
        o.biometrics = std::make_unique<FakeBiometrics>(bio);
        o.fileDialogs = std::make_unique<FakeDialogs>(dialogs);
        o.clipboardClearMs = clipboardClearMs;
        vm = std::make_unique<VaultViewModel>(std::move(o));
        QCoro::waitFor(vm->initialize());
        return *vm;
    }
};

// The config folder is fixed for the whole process on first use, so every test
// program points it at a private temporary folder before anything else runs.
#define KR_VIEWMODEL_TEST_MAIN(TestClass)                                     \
    int main(int argc, char** argv)                                          \
    {                                                                        \
        QTemporaryDir configHome;                                            \
        qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());              \
        QApplication app(argc, argv);                                        \
        TestClass tc;                                                        \
        return QTest::qExec(&tc, argc, argv);                                \
    }
