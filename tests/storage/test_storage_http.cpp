#include <QDeadlineTimer>
#include "Await.h"
#include "Errors.h"
#include "GistServer.h"
#include "HttpClient.h"
#include "LoopbackHttp.h"
#include "EtagStore.h"
#include "NginxDav.h"
#include "VaultStorage.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/time.h>

using testing::await;
using testing::errorOf;

// The custom HTTP provider against a real WebDAV nginx, and once against the
// loopback server to see the exact header lines on the wire.
class TestStorageHttp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void putCreatesThenReplaces();
    void missingFileIsNone();
    void blankBodyIsNoneUndecodableIsAnError();
    void userHeadersArriveAndContentTypeIsReplaced();
    void statusFailures();
    void unusableSettingsSendNothing_data();
    void unusableSettingsSendNothing();
    void headerLinesOnTheWire();
    void versionsFromEtags();
    void versionsWithoutEtags();
    void writeIsConfirmedByReadingBack_data();
    void writeIsConfirmedByReadingBack();
    void nginxSameSecondChangeIsSeen();
    void createNeverReplacesAVault_data();
    void createNeverReplacesAVault();

private:
    StorageConfig http(const QString& readPath, const QString& writePath = {}) const
    {
        StorageConfig c;
        c.provider = QStringLiteral("http");
        c.http.read = m_nginx.baseUrl() + readPath;
        c.http.write = m_nginx.baseUrl() + (writePath.isEmpty() ? readPath : writePath);
        c.github.token = QStringLiteral("must-not-travel");
        return c;
    }
    void putFile(const QString& relative, const QByteArray& bytes)
    {
        const QString path = m_nginx.rootDir() + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QByteArray fileBytes(const QString& relative) const
    {
        QFile f(m_nginx.rootDir() + relative);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // The line of the newest request of the expected method and address. nginx logs a
    // request after it has answered, so wait for it; a write's read-back comes after it.
    QJsonObject lastLog() const
    {
        QDeadlineTimer deadline(5000);
        for (;;) {
            const QList<QJsonObject> log = m_nginx.accessLog();
            for (qsizetype i = log.size() - 1; i >= m_logBefore; --i) {
                if (log.at(i).value("method").toString() == m_lastMethod && log.at(i).value("uri").toString() == m_lastUri)
                    return log.at(i);
            }
            if (deadline.hasExpired())
                return log.isEmpty() ? QJsonObject() : log.last();
            QTest::qWait(10);
        }
    }
    void expectRequest(const QString& method, const QString& address)
    {
        m_logBefore = m_nginx.accessLog().size();
        m_lastMethod = method;
        m_lastUri = QUrl(address).path(QUrl::FullyEncoded);
    }
    std::optional<QString> read(const StorageConfig& cfg)
    {
        expectRequest(QStringLiteral("GET"), cfg.http.read);
        return await(VaultStorage::readEnvelope(cfg));
    }
    void write(const StorageConfig& cfg, const QString& text)
    {
        expectRequest(cfg.http.method, cfg.http.write);
        await(VaultStorage::writeEnvelope(cfg, text));
    }

    qsizetype m_logBefore = 0;
    QString m_lastMethod;
    QString m_lastUri;

    NginxDav m_nginx {QStringList {"X-Api-Key", "X-Num", "User-Agent", "Authorization"}};
    const QString kEnvelope = QStringLiteral("{\"v\":1,\"data\":\"库\"}");
};

void TestStorageHttp::initTestCase()
{
    QString error;
    QVERIFY2(m_nginx.start(&error), qPrintable(error));
}

void TestStorageHttp::cleanupTestCase()
{
    m_nginx.stop();
}

void TestStorageHttp::putCreatesThenReplaces()
{
    const StorageConfig cfg = http(QStringLiteral("/vaults/a/kestrune.json"));
    write(cfg, kEnvelope);
    QCOMPARE(lastLog().value("method").toString(), QStringLiteral("PUT"));
    QCOMPARE(lastLog().value("status").toString(), QStringLiteral("201"));
    QCOMPARE(fileBytes("/vaults/a/kestrune.json"), kEnvelope.toUtf8());

    const QString padded = u' ' + kEnvelope + u'\n';
    write(cfg, padded);
    QCOMPARE(lastLog().value("status").toString(), QStringLiteral("204"));
    QCOMPARE(fileBytes("/vaults/a/kestrune.json"), padded.toUtf8());

    // Returned exactly as stored, blanks included.
    QCOMPARE(read(cfg).value_or("<none>"), padded);
    QCOMPARE(lastLog().value("method").toString(), QStringLiteral("GET"));
    QCOMPARE(lastLog().value("authorization").toString(), QString()); // no gist token on custom HTTP
}

void TestStorageHttp::missingFileIsNone()
{
    QVERIFY(!read(http(QStringLiteral("/nothing/here.json"))).has_value());
    QCOMPARE(lastLog().value("status").toString(), QStringLiteral("404"));
}

void TestStorageHttp::blankBodyIsNoneUndecodableIsAnError()
{
    putFile("/blank.json", " \n\t\r\n ");
    QVERIFY(!read(http(QStringLiteral("/blank.json"))).has_value());
    QCOMPARE(lastLog().value("status").toString(), QStringLiteral("200"));
    // Bytes that are not text are no "none": a create would overwrite them.
    putFile("/binary.json", QByteArray("\xff\xfe{}", 4));
    QCOMPARE(errorOf<DecodingError>([&] { read(http(QStringLiteral("/binary.json"))); }),
             QStringLiteral("读取的内容不是 UTF-8 文本"));
    putFile("/empty.json", QByteArray());
    QVERIFY(!read(http(QStringLiteral("/empty.json"))).has_value());
}

void TestStorageHttp::userHeadersArriveAndContentTypeIsReplaced()
{
    StorageConfig cfg = http(QStringLiteral("/h/v.json"));
    cfg.http.headers = QStringLiteral(R"({"X-Api-Key":"k1","content-type":"text/plain","X-Num":7})");
    write(cfg, kEnvelope);
    QJsonObject put = lastLog();
    QCOMPARE(put.value("status").toString(), QStringLiteral("201"));
    QCOMPARE(put.value("x_api_key").toString(), QStringLiteral("k1"));
    QCOMPARE(put.value("x_num").toString(), QStringLiteral("7"));
    QCOMPARE(put.value("content_type").toString(), QStringLiteral("application/json; charset=utf-8"));
    QCOMPARE(put.value("user_agent").toString(), QStringLiteral("Kestrune/" KR_VERSION));

    QCOMPARE(read(cfg).value_or("<none>"), kEnvelope);
    const QJsonObject get = lastLog();
    QCOMPARE(get.value("x_api_key").toString(), QStringLiteral("k1"));
    QCOMPARE(get.value("x_num").toString(), QStringLiteral("7"));
    QCOMPARE(get.value("user_agent").toString(), QStringLiteral("Kestrune/" KR_VERSION));
}

void TestStorageHttp::statusFailures()
{
    StorageConfig cfg = http(QStringLiteral("/locked/v.json"));
    const QString token = QStringLiteral("HTTP 存储拒绝访问：请检查自定义请求头中的凭据（HTTP 401）");
    QCOMPARE(errorOf<AppError>([&] { read(cfg); }), token);
    QCOMPARE(errorOf<AppError>([&] { write(cfg, kEnvelope); }), token);

    // Every status outside 2xx fails a write, 404 included.
    cfg = http(QStringLiteral("/p/v.json"), QStringLiteral("/no/such/file.json"));
    cfg.http.method = QStringLiteral("POST");
    QCOMPARE(errorOf<AppError>([&] { write(cfg, kEnvelope); }), QStringLiteral("写入失败：HTTP 404"));
    QCOMPARE(lastLog().value("method").toString(), QStringLiteral("POST"));

    putFile("/p/v.json", "x");
    cfg.http.write = cfg.http.read;
    QCOMPARE(errorOf<AppError>([&] { write(cfg, kEnvelope); }), QStringLiteral("写入失败：HTTP 405"));
}

void TestStorageHttp::unusableSettingsSendNothing_data()
{
    QTest::addColumn<QString>("read");  // "@" stands for the server's address
    QTest::addColumn<QString>("write");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("headers");
    QTest::addColumn<QString>("readError");
    QTest::addColumn<QString>("writeError");

    const QString ok = QStringLiteral("@/ok.json");
    QTest::newRow("empty addresses") << "" << "" << "PUT" << "" << "请先配置 HTTP 读取地址" << "请先配置 HTTP 写入地址";
    QTest::newRow("not addresses") << "ok.json" << "ftp://127.0.0.1/x" << "PUT" << "" << "HTTP 读取地址无效" << "HTTP 写入地址无效";
    QTest::newRow("blank in path") << "@/a b.json" << "@/a b.json" << "PUT" << "" << "HTTP 读取地址无效" << "HTTP 写入地址无效";
    QTest::newRow("method with a blank") << ok << ok << "PUT /x" << "" << "" << "HTTP 写入方法无效";
    QTest::newRow("empty method") << ok << ok << "" << "" << "" << "HTTP 写入方法无效";
    QTest::newRow("header value with a line break")
        << ok << ok << "PUT" << R"({"X-A":"1\r\nX-Injected: 2"})" << "自定义请求头无效：名称或取值含有不允许的字符"
        << "自定义请求头无效：名称或取值含有不允许的字符";
    QTest::newRow("header name with a colon")
        << ok << ok << "PUT" << R"({"X-A: b":"1"})" << "自定义请求头无效：名称或取值含有不允许的字符"
        << "自定义请求头无效：名称或取值含有不允许的字符";
}

void TestStorageHttp::unusableSettingsSendNothing()
{
    QFETCH(QString, read);
    QFETCH(QString, write);
    QFETCH(QString, method);
    QFETCH(QString, headers);
    QFETCH(QString, readError);
    QFETCH(QString, writeError);
    putFile("/ok.json", "{}");
    StorageConfig cfg;
    cfg.provider = QStringLiteral("http");
    cfg.http.read = QString(read).replace(u'@', m_nginx.baseUrl());
    cfg.http.write = QString(write).replace(u'@', m_nginx.baseUrl());
    cfg.http.method = method;
    cfg.http.headers = headers;
    const qsizetype before = m_nginx.accessLog().size();
    if (readError.isEmpty())
        QCOMPARE(this->read(cfg).value_or("<none>"), QStringLiteral("{}"));
    else
        QCOMPARE(errorOf<AppError>([&] { this->read(cfg); }), readError);
    // nginx logs a request only after its answer went out.
    QTRY_COMPARE(m_nginx.accessLog().size(), before + (readError.isEmpty() ? 1 : 0));
    const qsizetype afterRead = m_nginx.accessLog().size();
    QCOMPARE(errorOf<AppError>([&] { this->write(cfg, kEnvelope); }), writeError);
    QCOMPARE(m_nginx.accessLog().size(), afterRead);
    QCOMPARE(fileBytes("/ok.json"), QByteArray("{}"));
}

void TestStorageHttp::headerLinesOnTheWire()
{
    GistServer sink;
    QVERIFY(sink.start());
    sink.injectStatus("PUT", "/store/v.json", 201);
    sink.injectResponse("GET", "/store/v.json", 200, kEnvelope.toUtf8()); // the write's read-back
    StorageConfig cfg;
    cfg.provider = QStringLiteral("http");
    cfg.http.read = cfg.http.write = sink.origin() + QStringLiteral("/store/v.json");
    cfg.http.headers = QStringLiteral(R"({"CONTENT-TYPE":"text/plain","X-Api-Key":"k1"})");
    cfg.github.token = QStringLiteral("must-not-travel");
    write(cfg, kEnvelope);
    sink.injectStatus("GET", "/store/v.json", 500);
    QCOMPARE(errorOf<AppError>([&] { read(cfg); }), QStringLiteral("读取失败：HTTP 500"));

    QCOMPARE(sink.requests().size(), 3);
    const auto put = sink.requests().at(0);
    QCOMPARE(put.method, QByteArray("PUT"));
    QCOMPARE(put.body, kEnvelope.toUtf8());
    QCOMPARE(put.headerValues("Content-Type"), QList<QByteArray> {"application/json; charset=utf-8"});
    QCOMPARE(put.headerValues("X-Api-Key"), QList<QByteArray> {"k1"});
    QCOMPARE(put.headerValues("User-Agent"), QList<QByteArray> {"Kestrune/" KR_VERSION});
    QVERIFY(put.headerValues("Authorization").isEmpty());
    const auto get = sink.requests().at(2);
    QCOMPARE(get.method, QByteArray("GET"));
    QCOMPARE(get.headerValues("Content-Type"), QList<QByteArray> {"text/plain"}); // the user's own, on a read
    QVERIFY(get.headerValues("Authorization").isEmpty());
    QVERIFY(get.headerValues("Accept").isEmpty()); // no gist provider headers either
}

// A store that sends ETags and keeps preconditions: the body's hash is the version, the
// ETag rides along for If-Match, and a 412 is a conflict. Reads are never conditional.
void TestStorageHttp::versionsFromEtags()
{
    EtagStore store;
    QVERIFY(store.start());
    StorageConfig cfg;
    cfg.provider = QStringLiteral("http");
    cfg.http.read = cfg.http.write = store.url(QStringLiteral("/v.json"));

    QVERIFY(!await(VaultStorage::readVersioned(cfg)).text.has_value());
    store.clearRequests();
    const RemoteWrite created = await(VaultStorage::writeVersioned(cfg, kEnvelope, QString()));
    // A look at the address, the create, the read-back.
    QCOMPARE(store.requests().size(), 3);
    QCOMPARE(store.requests().at(1).header("If-None-Match").value_or(""), QByteArray("*"));
    QCOMPARE(created.version,
             VaultStorage::contentVersion(kEnvelope.toUtf8()) + ";etag:" + QString::fromLatin1(store.etagOf("/v.json")));

    store.clearRequests();
    const RemoteRead same = await(VaultStorage::readVersioned(cfg, created.version));
    QVERIFY(same.unchanged);
    QCOMPARE(same.text.value_or("<none>"), kEnvelope);
    QCOMPARE(store.requests().size(), 1);
    QVERIFY(!store.requests().first().header("If-None-Match"));

    const QByteArray before = store.etagOf("/v.json");
    store.clearRequests();
    const RemoteWrite second = await(VaultStorage::writeVersioned(cfg, "two", created.version));
    QCOMPARE(store.requests().size(), 2); // the write, the read-back
    QCOMPARE(store.requests().first().header("If-Match").value_or(""), before);
    QVERIFY(second.version != created.version);
    QCOMPARE(store.get("/v.json").value_or(""), QByteArray("two"));

    store.put("/v.json", "theirs");
    const auto conflict = [&](std::optional<QString> expected) {
        return errorOf<ConflictError>([&] { await(VaultStorage::writeVersioned(cfg, "mine", expected)); });
    };
    QCOMPARE(conflict(second.version), QStringLiteral("远端密文已被其他设备修改"));
    QCOMPARE(conflict(QString()), QStringLiteral("远端密文已被其他设备修改"));
    QCOMPARE(store.get("/v.json").value_or(""), QByteArray("theirs"));
    const RemoteRead changed = await(VaultStorage::readVersioned(cfg, second.version));
    QVERIFY(!changed.unchanged);
    QCOMPARE(changed.text.value_or("<none>"), QStringLiteral("theirs"));
    // A version written before the content decided (the ETag alone) still conditions the
    // write, and a read with it is never "unchanged".
    const QString old = "etag:" + QString::fromLatin1(store.etagOf("/v.json"));
    QVERIFY(!await(VaultStorage::readVersioned(cfg, old)).unchanged);
    store.clearRequests();
    await(VaultStorage::writeVersioned(cfg, "three", old));
    QCOMPARE(store.requests().first().header("If-Match").value_or(""), old.mid(5).toLatin1());
    QCOMPARE(store.get("/v.json").value_or(""), QByteArray("three"));
    // The same text written again gets a new ETag: still unchanged, and a write that
    // names the old ETag looks, then sends the new one.
    const RemoteRead now = await(VaultStorage::readVersioned(cfg));
    store.put("/v.json", "three");
    const RemoteRead rewritten = await(VaultStorage::readVersioned(cfg, now.version));
    QVERIFY(rewritten.unchanged);
    QVERIFY(rewritten.version != now.version);
    store.clearRequests();
    await(VaultStorage::writeVersioned(cfg, "four", now.version));
    QCOMPARE(store.requests().size(), 4); // refused, the look, the write, the read-back
    QCOMPARE(store.requests().at(2).header("If-Match").value_or(""), rewritten.version.section(";etag:", 1).toLatin1());
    QCOMPARE(store.get("/v.json").value_or(""), QByteArray("four"));
    // Unconditional writes still go through.
    await(VaultStorage::writeEnvelope(cfg, "forced"));
    QCOMPARE(store.get("/v.json").value_or(""), QByteArray("forced"));
}

// Without ETags the version is the body's hash; the write has no condition to send and
// is confirmed by reading back.
void TestStorageHttp::versionsWithoutEtags()
{
    EtagStore store;
    store.setSendsEtags(false);
    QVERIFY(store.start());
    StorageConfig cfg;
    cfg.provider = QStringLiteral("http");
    cfg.http.read = cfg.http.write = store.url(QStringLiteral("/v.json"));
    store.put("/v.json", kEnvelope.toUtf8());

    const RemoteRead r = await(VaultStorage::readVersioned(cfg));
    QCOMPARE(r.version, VaultStorage::contentVersion(kEnvelope.toUtf8()));
    QVERIFY(await(VaultStorage::readVersioned(cfg, r.version)).unchanged);
    store.clearRequests();
    const RemoteWrite w = await(VaultStorage::writeVersioned(cfg, "two", r.version));
    QCOMPARE(store.requests().size(), 2); // the write, then the read-back
    QCOMPARE(store.requests().at(0).method, QByteArray("PUT"));
    QVERIFY(!store.requests().at(0).header("If-Match"));
    QCOMPARE(store.requests().at(1).method, QByteArray("GET"));
    QCOMPARE(w.version, VaultStorage::contentVersion("two"));
}

// A 2xx to a write says neither that a precondition was kept nor that readers get our
// text: what the read address holds right after decides.
void TestStorageHttp::writeIsConfirmedByReadingBack_data()
{
    QTest::addColumn<QString>("store"); // what the store does with a PUT
    QTest::addColumn<bool>("etags");
    QTest::addColumn<bool>("create");
    QTest::addColumn<bool>("unconditional");
    QTest::addColumn<QString>("error"); // empty: confirmed
    const QString conflict = QStringLiteral("远端密文已被其他设备修改");
    const QString unconfirmed = QStringLiteral("写入未得到确认：读回的内容不是刚写入的");
    QTest::newRow("keeps it") << "keep" << true << false << false << QString();
    QTest::newRow("keeps it, no ETags") << "keep" << false << false << false << QString();
    QTest::newRow("another writer lands right after") << "overtaken" << true << false << false << conflict;
    QTest::newRow("another writer lands right after, no ETags") << "overtaken" << false << false << false << conflict;
    QTest::newRow("answers 204, stores nothing") << "drop" << true << false << false << conflict;
    QTest::newRow("create answered 201, stores nothing") << "drop" << false << true << false << conflict;
    // Nothing to merge with: the failure is said as such.
    QTest::newRow("unconditional, stores nothing") << "drop" << false << false << true << unconfirmed;
}

void TestStorageHttp::writeIsConfirmedByReadingBack()
{
    QFETCH(QString, store);
    QFETCH(bool, etags);
    QFETCH(bool, create);
    QFETCH(bool, unconditional);
    QFETCH(QString, error);
    std::optional<QByteArray> doc;
    if (!create)
        doc = kEnvelope.toUtf8();
    int generation = 0;
    // A store that ignores preconditions, as many do.
    LoopbackHttp server([&](const HttpRequest& r) {
        HttpReply reply;
        if (r.method == "GET") {
            if (!doc)
                return HttpReply {404, {}};
            reply.body = *doc;
        } else {
            reply.status = doc ? 204 : 201;
            if (store == u"keep")
                doc = r.body;
            else if (store == u"overtaken")
                doc = QByteArrayLiteral("{\"v\":1,\"theirs\":true}");
            ++generation;
        }
        if (etags)
            reply.headers.append({"ETag", '"' + QByteArray::number(generation) + '"'});
        return reply;
    });
    QVERIFY(server.start());
    StorageConfig cfg;
    cfg.provider = QStringLiteral("http");
    cfg.http.read = cfg.http.write = server.origin() + QStringLiteral("/v.json");
    const RemoteRead r = await(VaultStorage::readVersioned(cfg));
    const std::optional<QString> expected = unconditional ? std::nullopt : create ? QString() : std::optional(r.version);
    QString outcome;
    try {
        const RemoteWrite w = await(VaultStorage::writeVersioned(cfg, "mine", expected));
        QVERIFY(w.version.startsWith(VaultStorage::contentVersion("mine")));
    } catch (const ConflictError& e) {
        outcome = e.description();
    } catch (const KrError& e) {
        outcome = u'!' + e.description(); // not a conflict
    }
    QCOMPARE(outcome, error == u"远端密文已被其他设备修改" || error.isEmpty() ? error : u'!' + error);
    QCOMPARE(server.requests().last().method, QByteArray("GET"));
}

// nginx's ETag is the modification second and the size: after a same-size change
// within that second it answers 304 to the old ETag, and it takes a PUT whose If-Match
// names another. Neither may hide the change.
void TestStorageHttp::nginxSameSecondChangeIsSeen()
{
    const QString path = QStringLiteral("/etag/v.json");
    const QByteArray first = "{\"v\":1,\"data\":\"AAAA\"}";
    const QByteArray second = "{\"v\":1,\"data\":\"BBBB\"}";
    const QString file = m_nginx.rootDir() + path;
    // Both versions carry one modification time, as two writes within a second do.
    const auto writeAt = [&](const QByteArray& bytes) {
        putFile(path, bytes);
        const struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
        QCOMPARE(::utimes(QFile::encodeName(file).constData(), times), 0);
    };
    writeAt(first);
    const StorageConfig cfg = http(path);
    const RemoteRead r = await(VaultStorage::readVersioned(cfg));
    QCOMPARE(r.text.value_or("<none>"), QString::fromUtf8(first));
    const QByteArray etag = r.version.section(QStringLiteral(";etag:"), 1).toLatin1();
    QVERIFY2(etag.startsWith('"'), qPrintable(r.version));
    QVERIFY(r.version.startsWith(VaultStorage::contentVersion(first)));

    writeAt(second);
    // The store itself: the old ETag still matches.
    const auto probe = await(HttpClient::send(
        HttpClient::makeRequest(QUrl(cfg.http.read), {{QStringLiteral("If-None-Match"), QString::fromLatin1(etag)}}), "GET"));
    QCOMPARE(probe.status, 304);

    const RemoteRead again = await(VaultStorage::readVersioned(cfg, r.version));
    QVERIFY(!again.unchanged);
    QCOMPARE(again.text.value_or("<none>"), QString::fromUtf8(second));
    QVERIFY(again.version != r.version);
    QVERIFY(again.version.startsWith(VaultStorage::contentVersion(second)));

    // A PUT naming an ETag the file no longer has is taken all the same.
    putFile(path, "{\"v\":1,\"data\":\"CCCCCC\"}");
    expectRequest(QStringLiteral("PUT"), cfg.http.write);
    const RemoteWrite w = await(VaultStorage::writeVersioned(cfg, QStringLiteral("{\"v\":1,\"mine\":1}"), again.version));
    QCOMPARE(lastLog().value("status").toString(), QStringLiteral("204"));
    QCOMPARE(fileBytes(path), QByteArray("{\"v\":1,\"mine\":1}"));
    // The version written is the content's: a later read of anything else differs from it.
    QVERIFY(w.version.startsWith(VaultStorage::contentVersion("{\"v\":1,\"mine\":1}")));
}

// One address: the read found nothing, another device creates the vault before our
// create. nginx ignores "If-None-Match: *": the create must look first and never
// replace the vault.
void TestStorageHttp::createNeverReplacesAVault_data()
{
    QTest::addColumn<QString>("readPath");
    QTest::addColumn<QString>("writePath");
    QTest::addColumn<QString>("error");
    const QString conflict = QStringLiteral("远端密文已被其他设备修改");
    QTest::newRow("one address") << "/once/v.json" << "/once/v.json" << conflict;
    QTest::newRow("two addresses") << "/twice/r.json" << "/twice/w.json"
                                   << QStringLiteral("写入地址已有内容，读取地址却没有：为免覆盖，未写入");
}

void TestStorageHttp::createNeverReplacesAVault()
{
    QFETCH(QString, readPath);
    QFETCH(QString, writePath);
    QFETCH(QString, error);
    const StorageConfig cfg = http(readPath, writePath);
    const RemoteRead r = await(VaultStorage::readVersioned(cfg));
    QVERIFY(!r.text.has_value());
    putFile(writePath, "{\"v\":1,\"theirs\":1}");
    const qsizetype before = m_nginx.accessLog().size();
    QCOMPARE(errorOf<AppError>([&] { await(VaultStorage::writeVersioned(cfg, "{}", QString())); }), error);
    QCOMPARE(fileBytes(writePath), QByteArray("{\"v\":1,\"theirs\":1}"));
    QTest::qWait(50);
    for (qsizetype i = before; i < m_nginx.accessLog().size(); ++i)
        QCOMPARE(m_nginx.accessLog().at(i).value("method").toString(), QStringLiteral("GET"));
    // Nothing there: the create goes through and is read back.
    QFile::remove(m_nginx.rootDir() + writePath);
    if (readPath == writePath) {
        const RemoteWrite w = await(VaultStorage::writeVersioned(cfg, "{\"v\":2}", QString()));
        QVERIFY(w.version.startsWith(VaultStorage::contentVersion("{\"v\":2}")));
        QCOMPARE(fileBytes(writePath), QByteArray("{\"v\":2}"));
    }
}

QTEST_GUILESS_MAIN(TestStorageHttp)
#include "test_storage_http.moc"
