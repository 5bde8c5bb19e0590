#include "Await.h"
#include "Errors.h"
#include "GistServer.h"
#include "HttpClient.h"
#include "GistStorage.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>
#include <atomic>

using testing::await;
using testing::errorOf;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// Answers every request with `total` bytes, fed to the socket only as fast as the
// peer takes them, and counts what it handed to the kernel: a client that stops
// reading early is seen here as a short count. It runs on a thread of its own, as
// a server on another machine would, so the client's thread does nothing but be
// the client.
class StreamingServer : public QObject {
public:
    enum class Framing { Length, DeclaredOnly, Chunked, Deflate };

    StreamingServer(qint64 total, Framing framing) : m_total(total), m_framing(framing) {}
    ~StreamingServer() override
    {
        if (m_thread.isRunning())
            QMetaObject::invokeMethod(this, [this] { qDeleteAll(children()); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    bool start()
    {
        bool ok = false;
        moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(this, [this, &ok] { ok = listen(); }, Qt::BlockingQueuedConnection);
        return ok;
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/big").arg(m_port)); }
    qint64 sent() const { return m_sent.load(); }

private:
    bool listen()
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server->nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { onRequest(s); });
                connect(s, &QTcpSocket::bytesWritten, this, [this, s](qint64 n) {
                    m_sent += n;
                    pump(s);
                });
            }
        });
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return false;
        m_port = m_server->serverPort();
        return true;
    }

    void onRequest(QTcpSocket* s)
    {
        m_request += s->readAll();
        if (!m_request.contains("\r\n\r\n") || m_started)
            return;
        m_started = true;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        if (m_framing == Framing::Deflate) {
            // zlib-wrapped deflate of zeros: a few dozen KiB on the wire, `total` bytes once inflated.
            m_body = qCompress(QByteArray(m_total, '\0'), 9).mid(4);
            head += "Content-Encoding: deflate\r\nContent-Length: " + QByteArray::number(m_body.size()) + "\r\n";
            m_left = m_body.size();
        } else if (m_framing == Framing::Chunked) {
            head += "Transfer-Encoding: chunked\r\n";
            m_left = m_total;
        } else {
            head += "Content-Length: " + QByteArray::number(m_total) + "\r\n";
            m_left = m_framing == Framing::DeclaredOnly ? qMin<qint64>(m_total, 64 * 1024) : m_total;
        }
        s->write(head + "\r\n");
        pump(s);
    }

    void pump(QTcpSocket* s)
    {
        constexpr qint64 chunk = 64 * 1024;
        while (m_left > 0 && s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < 4 * chunk) {
            const qint64 n = qMin(chunk, m_left);
            if (m_framing == Framing::Deflate) {
                s->write(m_body.mid(m_body.size() - m_left, n));
            } else if (m_framing == Framing::Chunked) {
                s->write(QByteArray::number(n, 16) + "\r\n" + QByteArray(n, 'k') + "\r\n");
                if (m_left == n)
                    s->write("0\r\n\r\n");
            } else {
                s->write(QByteArray(n, 'k'));
            }
            m_left -= n;
        }
    }

    QThread m_thread;
    QTcpServer* m_server = nullptr;
    quint16 m_port = 0;
    qint64 m_total;
    Framing m_framing;
    QByteArray m_request;
    QByteArray m_body;
    bool m_started = false;
    qint64 m_left = 0;
    std::atomic<qint64> m_sent {0};
};

} // namespace

Q_DECLARE_METATYPE(StreamingServer::Framing)

// One answer may not cost more than the cap, whatever the server sends.
class TestStorageAnswerSize : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void theProductionCapHoldsAVaultAndStopsMore();
    void answersPastTheCapAreCutOff_data();
    void answersPastTheCapAreCutOff();
    void aRefusedDecompressionIsNoEmptyAnswer();
    void aGistTooLargeIsAnErrorNamingTheLimit();
};

void TestStorageAnswerSize::cleanup()
{
    HttpClient::setMaxAnswerBytes(HttpClient::kMaxAnswerBytes);
}

void TestStorageAnswerSize::theProductionCapHoldsAVaultAndStopsMore()
{
    QCOMPARE(HttpClient::maxAnswerBytes(), qint64(64) * kMiB); // nothing lowered it

    // A vault of 50000 records seals to about 16.5 MB: it arrives whole.
    StreamingServer vault(17 * 1000 * 1000, StreamingServer::Framing::Length);
    QVERIFY(vault.start());
    const auto r = await(HttpClient::send(HttpClient::makeRequest(vault.url(), {}), "GET"));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body.size(), qsizetype(17 * 1000 * 1000));

    StreamingServer flood(96 * kMiB, StreamingServer::Framing::Chunked);
    QVERIFY(flood.start());
    QCOMPARE(errorOf<AppError>([&] { await(HttpClient::send(HttpClient::makeRequest(flood.url(), {}), "GET")); }),
             QStringLiteral("服务器的回答超过 64 MiB 上限，已停止接收"));
}

void TestStorageAnswerSize::answersPastTheCapAreCutOff_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<StreamingServer::Framing>("framing");
    QTest::addColumn<bool>("fits");
    using F = StreamingServer::Framing;
    QTest::newRow("exactly the cap") << kMiB << F::Length << true;
    QTest::newRow("one byte over") << kMiB + 1 << F::Length << false;
    QTest::newRow("length declared far over") << 512 * kMiB << F::DeclaredOnly << false;
    QTest::newRow("chunked, no length") << 48 * kMiB << F::Chunked << false;
    QTest::newRow("small on the wire, large inflated") << 2 * kMiB << F::Deflate << false;
}

// Qt refuses an answer that inflates beyond all reason by itself, after the status
// line: that must not pass for an empty answer (no envelope, then a new vault).
void TestStorageAnswerSize::aRefusedDecompressionIsNoEmptyAnswer()
{
    StreamingServer bomb(48 * kMiB, StreamingServer::Framing::Deflate);
    QVERIFY(bomb.start());
    const QString message = errorOf<TransportError>(
        [&] { await(HttpClient::send(HttpClient::makeRequest(bomb.url(), {}), "GET")); });
    QVERIFY2(message.startsWith(QStringLiteral("服务器的回答不完整或无法解读")), qPrintable(message));
}

void TestStorageAnswerSize::answersPastTheCapAreCutOff()
{
    QFETCH(qint64, total);
    QFETCH(StreamingServer::Framing, framing);
    QFETCH(bool, fits);
    HttpClient::setMaxAnswerBytes(kMiB);
    StreamingServer server(total, framing);
    QVERIFY(server.start());
    const QNetworkRequest request = HttpClient::makeRequest(server.url(), {});
    if (fits) {
        QCOMPARE(await(HttpClient::send(request, "GET")).body.size(), qsizetype(total));
        return;
    }
    QCOMPARE(errorOf<AppError>([&] { await(HttpClient::send(request, "GET")); }),
             QStringLiteral("服务器的回答超过 1 MiB 上限，已停止接收"));
    // Stopped as soon as it passed: what went out beyond the cap is what the
    // buffers on the way took in the meantime, far from the whole answer.
    if (framing != StreamingServer::Framing::Deflate)
        QVERIFY2(server.sent() < 32 * kMiB, qPrintable(QString::number(server.sent())));
}

void TestStorageAnswerSize::aGistTooLargeIsAnErrorNamingTheLimit()
{
    HttpClient::setMaxAnswerBytes(kMiB);
    GistServer server(GistServer::Mode::Gitee);
    QVERIFY(server.start());
    server.setToken(QStringLiteral("t0k"));
    server.addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                   {{VaultStorage::fileName(QStringLiteral("default")), QString(2 * kMiB, u'x')}});
    StorageConfig cfg;
    cfg.provider = QStringLiteral("gitee");
    cfg.gitee.api = server.baseUrl();
    cfg.gitee.token = QStringLiteral("t0k");
    QCOMPARE(errorOf<AppError>([&] { await(VaultStorage::readVersioned(cfg)); }),
             QStringLiteral("服务器的回答超过 1 MiB 上限，已停止接收"));
}

QTEST_GUILESS_MAIN(TestStorageAnswerSize)
#include "test_storage_answer_size.moc"
