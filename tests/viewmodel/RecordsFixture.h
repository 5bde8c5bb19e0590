#pragma once

// What the record, clipboard and backup tests share: five sample records on a loopback
// gist provider made afresh for each test, a view model unlocked over them, and a
// temporary folder for the files a test writes.
// Each test program includes moc_RecordsFixture.cpp, where it is compiled with the precompiled
// headers, not in the file moc adds beside the program.

#include "VmFixture.h"

inline const QString kPw = QStringLiteral("pw");

inline QStringList ids(const QList<VaultRecord>& records)
{
    QStringList out;
    for (const auto& r : records)
        out << r.id;
    return out;
}

inline QList<VaultRecord> sampleRecords()
{
    return {
        rec("R1", "GitHub", "2024-01-01T00:00:00Z", "octo", "s3cret-zebra", "https://github.com", "", "开发"),
        rec("R2", "邮箱", "2024-03-01T00:00:00Z", "me@example.org", "pw2", "", "two words", "mail"),
        rec("R3", "Bank", "2024-02-01T00:00:00Z", "ALICE", "pin", "", "", "Finance"),
        rec("R4", "", "2024-02-01T00:00:00Z", "", "", "", "", ""),
        rec("R5", "Straße", "2023-12-31T23:59:59Z", "", "", "", "", ""),
    };
}

class RecordsFixture : public QObject {
    Q_OBJECT

protected:
    std::unique_ptr<GistServer> server;
    VmHarness h;
    QString sampleText;

    // A started, unlocked view model over the sample records.
    VaultViewModel& unlocked(int clipboardClearMs = 30000)
    {
        auto& vm = h.start(clipboardClearMs);
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        return vm;
    }

    QList<VaultRecord> providerRecords()
    {
        const auto text = storedEnvelope(*server);
        return text ? openText(*text, kPw) : QList<VaultRecord> {};
    }

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return path;
    }

    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        sampleText = sealText(sampleRecords(), kPw);
    }

    void init()
    {
        QVERIFY(restartProvider(server));
        ConfigStore::save(providerConfig(*server));
        seedEnvelope(*server, sampleText);
        h = VmHarness {};
    }

    void cleanup()
    {
        h.vm.reset();
    }

    void cleanupTestCase()
    {
        releaseConnections();
        server.reset();
    }
};
