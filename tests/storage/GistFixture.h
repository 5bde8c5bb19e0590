#pragma once

// What the gist client's tests share: a loopback gist service made afresh for each test,
// GitHub's until a test asks for Gitee's, settings that reach it, and the requests it saw.
// Each test program includes moc_GistFixture.cpp, where it is compiled with the precompiled
// headers, not in the file moc adds beside the program.

#include "Await.h"
#include "GistServer.h"
#include "GistStorage.h"

#include <QObject>
#include <QTest>
#include <memory>

class GistFixture : public QObject {
    Q_OBJECT

protected:
    StorageConfig github(const QString& token = QStringLiteral("ghp_1")) const
    {
        StorageConfig c;
        c.provider = QStringLiteral("github");
        c.github.api = m_server->baseUrl() + u'/';
        c.github.token = token;
        return c;
    }
    StorageConfig gitee(const QString& token = QStringLiteral("gt_1")) const
    {
        StorageConfig c;
        c.gitee.api = m_server->baseUrl();
        c.gitee.token = token;
        return c;
    }
    void useGitee()
    {
        m_server->setMode(GistServer::Mode::Gitee);
        m_server->setToken(QStringLiteral("gt_1"));
    }
    static std::optional<QString> read(const StorageConfig& cfg) { return testing::await(VaultStorage::readEnvelope(cfg)); }
    static void write(const StorageConfig& cfg, const QString& text) { testing::await(VaultStorage::writeEnvelope(cfg, text)); }

    // "METHOD /path?query" of each request, in order.
    QStringList lines() const
    {
        QStringList out;
        for (const auto& r : m_server->requests())
            out << QString::fromLatin1(r.method) + u' ' + r.path + (r.query.isEmpty() ? QString() : u'?' + r.query);
        return out;
    }

    std::unique_ptr<GistServer> m_server;
    const QString kFile = QStringLiteral("kestrune-default.enc.json");
    const QString kTag = QStringLiteral("KR-933b5bde");
    const QString kEnvelope = QStringLiteral("{\"v\":1,\"kdf\":\"PBKDF2-SHA256\",\"data\":\"a\\\"b\\\\c 库\"}");

private slots:
    void init()
    {
        m_server = std::make_unique<GistServer>(GistServer::Mode::GitHub);
        QVERIFY(m_server->start());
        m_server->setToken(QStringLiteral("ghp_1"));
    }

    void cleanup()
    {
        m_server.reset();
    }
};
