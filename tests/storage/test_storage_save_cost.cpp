#include "Await.h"
#include "EtagStore.h"
#include "GistServer.h"
#include "GiteaServer.h"
#include "VaultStorage.h"

#include <QRandomGenerator>
#include <QtTest>
#include <functional>
#include <memory>

using testing::await;

// What one save costs at each provider, counted at the stand-in server: the requests
// and the bytes of the bodies each way. A save is the read just before the write, then
// the write, with the version and location the last sync left. A second read of the
// whole vault before the write must not come back.
class TestStorageSaveCost : public QObject {
    Q_OBJECT
private slots:
    void oneSave_data();
    void oneSave();
};

namespace {

// An envelope of the shape the program seals, about 400 KB.
QString envelope(char fill)
{
    QByteArray data(300 * 1024, fill);
    for (qsizetype i = 0; i < data.size(); i += 7)
        data[i] = char(QRandomGenerator::global()->bounded(256));
    return QStringLiteral(R"({"cipher":"AES-256-GCM","data":"%1","iterations":600000,"iv":"AAAAAAAAAAAAAAAA","kdf":"PBKDF2-SHA256","salt":"AAAAAAAAAAAAAAAAAAAAAA==","v":1})")
        .arg(QString::fromLatin1(data.toBase64()));
}

// One stand-in behind a uniform face.
struct Stand {
    StorageConfig cfg;
    std::function<QList<HttpRequest>()> requests;
    std::function<qint64()> bytesDown;
    std::function<void()> clear;
    std::function<void(const QString&)> otherDeviceWrites;
    std::shared_ptr<QObject> server;
};

template <typename Server>
void attach(Stand& s, std::shared_ptr<Server> server)
{
    Server* raw = server.get();
    s.requests = [raw] { return raw->requests(); };
    s.bytesDown = [raw] { return raw->bodyBytesSent(); };
    s.clear = [raw] { raw->clearRequests(); };
    s.server = server;
}

Stand gist(GistServer::Mode mode)
{
    auto server = std::make_shared<GistServer>(mode);
    if (!server->start())
        qFatal("no port");
    Stand s;
    if (mode == GistServer::Mode::Gitee) {
        server->setToken(QStringLiteral("gt_1"));
        s.cfg.provider = QStringLiteral("gitee");
        s.cfg.gitee.api = server->baseUrl();
        s.cfg.gitee.token = QStringLiteral("gt_1");
    } else {
        server->setToken(QStringLiteral("ghp_1"));
        // GitHub cuts a single gist's file above a megabyte; not reached here.
        s.cfg.provider = QStringLiteral("github");
        s.cfg.github.api = server->baseUrl();
        s.cfg.github.token = QStringLiteral("ghp_1");
    }
    GistServer* raw = server.get();
    s.otherDeviceWrites = [raw](const QString& text) {
        raw->editFile(raw->gists().first().id, VaultStorage::fileName(QStringLiteral("default")), text);
    };
    attach(s, server);
    return s;
}

Stand gitea()
{
    auto server = std::make_shared<GiteaServer>();
    if (!server->start())
        qFatal("no port");
    server->setToken(QStringLiteral("gt0k"), QStringLiteral("ana"));
    Stand s;
    s.cfg.provider = QStringLiteral("gitea");
    s.cfg.gitea.api = server->baseUrl();
    s.cfg.gitea.token = QStringLiteral("gt0k");
    GiteaServer* raw = server.get();
    s.otherDeviceWrites = [raw](const QString& text) {
        raw->putFile(QStringLiteral("ana"), QStringLiteral("kestrune-vault"), VaultStorage::fileName(QStringLiteral("default")),
                     text.toUtf8());
    };
    attach(s, server);
    return s;
}

Stand http(bool etags, bool twoAddresses)
{
    auto server = std::make_shared<EtagStore>();
    server->setSendsEtags(etags);
    if (!server->start())
        qFatal("no port");
    Stand s;
    s.cfg.provider = QStringLiteral("http");
    s.cfg.http.read = server->url(QStringLiteral("/v.json"));
    // The store keys documents by path: another address of the same document.
    s.cfg.http.write = twoAddresses ? server->url(QStringLiteral("/v.json?upload=1")) : s.cfg.http.read;
    EtagStore* raw = server.get();
    s.otherDeviceWrites = [raw](const QString& text) { raw->put(QStringLiteral("/v.json"), text.toUtf8()); };
    attach(s, server);
    return s;
}

} // namespace

void TestStorageSaveCost::oneSave_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<bool>("remoteChanged"); // another device wrote since our last sync
    QTest::addColumn<QStringList>("methods"); // of the requests, in order
    QTest::addColumn<double>("down");         // envelopes' worth of bytes the server sent
    QTest::addColumn<double>("up");           // envelopes' worth of bytes the client sent
    // GitHub: a conditional read (304), the update; its answer shows the gist.
    QTest::newRow("gist GitHub") << "github" << false << QStringList {"GET", "PATCH"} << 1.0 << 1.0;
    QTest::newRow("gist GitHub, remote changed") << "github" << true << QStringList {"GET", "PATCH"} << 2.0 << 1.0;
    // Gitee: no validator to ask with; the update's answer shows our text, which confirms it.
    QTest::newRow("gist Gitee") << "gitee" << false << QStringList {"GET", "PATCH"} << 2.0 << 1.0;
    // Gitea: the sha is the condition; Base64 both ways, and the answer to the update
    // describes the file with its content.
    QTest::newRow("Gitea") << "gitea" << false << QStringList {"GET", "PUT"} << 2.67 << 1.34;
    // Custom HTTP: preconditions may be ignored and ETags lie within a second: whole
    // read, write, read-back.
    QTest::newRow("custom HTTP, ETag") << "http-etag" << false << QStringList {"GET", "PUT", "GET"} << 2.0 << 1.0;
    QTest::newRow("custom HTTP, no ETag") << "http" << false << QStringList {"GET", "PUT", "GET"} << 2.0 << 1.0;
    QTest::newRow("custom HTTP, two addresses") << "http-two" << false << QStringList {"GET", "PUT", "GET"} << 2.0 << 1.0;
}

void TestStorageSaveCost::oneSave()
{
    QFETCH(QString, provider);
    QFETCH(bool, remoteChanged);
    QFETCH(QStringList, methods);
    QFETCH(double, down);
    QFETCH(double, up);
    Stand s = provider == u"github" ? gist(GistServer::Mode::GitHub)
        : provider == u"gitee"      ? gist(GistServer::Mode::Gitee)
        : provider == u"gitea"      ? gitea()
                                    : http(provider != u"http", provider == u"http-two");
    const QString first = envelope('A');
    const QString second = envelope('B');
    const double size = first.toUtf8().size();

    // The last sync: the create, then the read that confirmed it.
    const RemoteWrite created = await(VaultStorage::writeVersioned(s.cfg, first, QString()));
    const RemoteRead synced = await(VaultStorage::readVersioned(s.cfg, created.version, created.location));
    QVERIFY(synced.unchanged);
    QString known = synced.version;
    QString location = synced.location.isEmpty() ? created.location : synced.location;
    if (remoteChanged)
        s.otherDeviceWrites(envelope('C'));

    // The save.
    s.clear();
    const RemoteRead read = await(VaultStorage::readVersioned(s.cfg, known, location));
    const QString expected = read.unchanged ? known : read.version;
    await(VaultStorage::writeVersioned(s.cfg, second, expected, read.location.isEmpty() ? location : read.location));

    QStringList sent;
    qint64 bytesUp = 0;
    for (const HttpRequest& r : s.requests()) {
        sent << QString::fromLatin1(r.method);
        bytesUp += r.body.size();
    }
    const qint64 bytesDown = s.bytesDown();
    qInfo("%-12s down %8lld B (%.2f envelopes), up %8lld B (%.2f envelopes)", qPrintable(sent.join(u' ')), bytesDown,
          bytesDown / size, bytesUp, bytesUp / size);
    QCOMPARE(sent, methods);
    // A few kilobytes of framing aside, whole envelopes.
    const double slack = 0.05 * size + 4096;
    QVERIFY2(qAbs(bytesDown - down * size) < slack, qPrintable(QString::number(bytesDown / size)));
    QVERIFY2(qAbs(bytesUp - up * size) < slack, qPrintable(QString::number(bytesUp / size)));
}

QTEST_GUILESS_MAIN(TestStorageSaveCost)
#include "test_storage_save_cost.moc"
