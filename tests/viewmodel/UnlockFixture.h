#pragma once

// What the start-up, unlock, quick unlock and settings tests share: a loopback gist
// provider made afresh for each test, with no settings file, keychain item or quick-unlock
// mark left from the test before, and an envelope of two records sealed with kPw.
// Each test program includes moc_UnlockFixture.cpp, where it is compiled with the precompiled
// headers, not in the file moc adds beside the program.

#include "KeychainStore.h"
#include "QuickUnlockMark.h"
#include "VmFixture.h"

#include <optional>

inline const QString kPw = QStringLiteral("correct horse");

inline std::optional<QString> keychainText()
{
    return QCoro::waitFor(KeychainStore::get(kMasterService));
}

class UnlockFixture : public QObject {
    Q_OBJECT

protected:
    std::unique_ptr<GistServer> server;
    VmHarness h;
    QString seededText; // an envelope of two records sealed with kPw
    QList<VaultRecord> seededRecords;

    void saveProviderConfig(bool touchID = false)
    {
        StorageConfig cfg = providerConfig(*server);
        cfg.useTouchID = touchID;
        ConfigStore::save(cfg);
    }

private slots:
    void initTestCase()
    {
        seededRecords = {rec(QStringLiteral("A1"), QStringLiteral("邮箱"), QStringLiteral("2024-01-01T00:00:00Z")),
                         rec(QStringLiteral("B2"), QStringLiteral("bank"), QStringLiteral("2024-02-01T00:00:00Z"))};
        seededText = sealText(seededRecords, kPw);
    }

    void init()
    {
        QVERIFY(restartProvider(server));
        ConfigStore::remove();
        QCoro::waitFor(KeychainStore::remove(kMasterService));
        QuickUnlockMark::clear({});
        h = VmHarness {};
    }

    void cleanupTestCase()
    {
        releaseConnections();
        server.reset();
    }

    void cleanup()
    {
        h.vm.reset();
        QDir(ConfigStore::filePath()).removeRecursively();
        ConfigStore::remove();
    }
};
