#pragma once

// Shared pieces of the view-model tests, beside the common ones of ViewModelTestKit.h.

#include "ConfigStore.h"
#include "ViewModelTestKit.h"

#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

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

// The next test's loopback GitHub gist provider, taking kToken, in place of the last
// test's, whose connections are dropped first. False when it does not start.
inline bool restartProvider(std::unique_ptr<GistServer>& server)
{
    releaseConnections();
    server.reset();
    server = std::make_unique<GistServer>(GistServer::Mode::GitHub);
    server->setToken(kToken);
    return server->start();
}

struct VmHarness {
    std::shared_ptr<FakeBiometricState> bio = std::make_shared<FakeBiometricState>();
    std::shared_ptr<FakeDialogState> dialogs = std::make_shared<FakeDialogState>();
    std::unique_ptr<VaultViewModel> vm;
    // Each harness is a machine of its own: no local copy an earlier test left for a
    // provider that happened to get the same port. A second start() on it is a restart.
    std::unique_ptr<QTemporaryDir> data = std::make_unique<QTemporaryDir>();

    // A view model with the fakes, started and awaited.
    VaultViewModel& start(int clipboardClearMs = 30000)
    {
        vm = startViewModel(bio, dialogs, clipboardClearMs, data->path());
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
        qputenv("XDG_DATA_HOME", (configHome.path() + "/data").toUtf8());    \
        QApplication app(argc, argv);                                        \
        TestClass tc;                                                        \
        return QTest::qExec(&tc, argc, argv);                                \
    }
