/*
 * Runs HTTP exchanges on one network manager per thread and turns each outcome into a Response or
 * an exception. makeRequest sets the redirect policy, the silence time-out and the headers; send
 * then adds an overall deadline and a cap on the body's size. An answer with an error status such
 * as 404 is still a Response, left for the caller to judge, while a broken, late or oversized
 * exchange raises.
 */
#include "HttpClient.h"

#include "Errors.h"
#include "VaultStorage.h"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>

QNetworkAccessManager* VaultStorage::network()
{
    // A QNetworkAccessManager may be used only in the thread it lives in, hence one for each. The
    // QPointer becomes null when the manager is destroyed, and the next call makes a new one.
    thread_local QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager;
        QThread* thread = QThread::currentThread();
        // In the main thread the application owns the manager and destroys it with itself; in
        // another thread the end of that thread releases it.
        if (QCoreApplication::instance() && thread == QCoreApplication::instance()->thread())
            manager->setParent(QCoreApplication::instance());
        else
            QObject::connect(thread, &QThread::finished, manager.data(), &QObject::deleteLater);
    }
    return manager.data();
}

QString VaultStorage::userAgent()
{
    return QStringLiteral("Kestrune/" KR_VERSION);
}

namespace HttpClient {

namespace {
// Atomic because exchanges on several threads read these limits while another thread may set them.
std::atomic<int> g_deadlineMs {kDeadlineMs};
std::atomic<qint64> g_maxAnswerBytes {kMaxAnswerBytes};
}

int deadlineMs()
{
    return g_deadlineMs.load();
}

void setDeadlineMs(int ms)
{
    g_deadlineMs.store(ms);
}

qint64 maxAnswerBytes()
{
    return g_maxAnswerBytes.load();
}

void setMaxAnswerBytes(qint64 bytes)
{
    g_maxAnswerBytes.store(bytes);
}

QString tooLargeMessage(qint64 limit)
{
    constexpr qint64 mib = 1024 * 1024;
    // Whole mebibytes are shown as such: 67108864 reads "64 MiB", while 1000 stays a count of
    // bytes.
    const QString size = limit % mib == 0 ? QStringLiteral("%1 MiB").arg(limit / mib)
                                          : QStringLiteral("%1 字节").arg(limit);
    return QStringLiteral("服务器的回答超过 %1 上限，已停止接收").arg(size);
}

QByteArray Response::header(const QByteArray& name) const
{
    for (const auto& [n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

QNetworkRequest makeRequest(const QUrl& url, const HeaderMap& headers, Redirects redirects)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(kTimeoutMs);
    // Qt keeps every header on a redirect, Authorization included: a credential
    // must never follow one to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         redirects == Redirects::SameOrigin ? QNetworkRequest::SameOriginRedirectPolicy
                                                            : QNetworkRequest::NoLessSafeRedirectPolicy);
    // The default User-Agent goes in first so that a caller's own can replace it. A replacement
    // keeps the position but takes the later spelling: "accept: a" followed by "Accept: b" leaves
    // one "Accept: b".
    HeaderMap merged {{QStringLiteral("User-Agent"), VaultStorage::userAgent()}};
    for (const auto& [name, value] : headers) {
        bool replaced = false;
        for (auto& entry : merged) {
            if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
                entry = {name, value};
                replaced = true;
                break;
            }
        }
        if (!replaced)
            merged.append({name, value});
    }
    for (const auto& [name, value] : merged)
        request.setRawHeader(name.toUtf8(), value.toUtf8());
    return request;
}

bool isToken(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    static const QByteArray extra = QByteArrayLiteral("!#$%&'*+-.^_`|~");
    // Compares plain ASCII ranges, independent of the locale. Spaces, colons, line breaks and
    // bytes above 127 all fail: "PUT" passes, "PUT /x" does not.
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || extra.contains(c);
        if (!ok)
            return false;
    }
    return true;
}

namespace {

QString transportMessage(QNetworkReply::NetworkError code, const QString& detail)
{
    switch (code) {
    // Qt reports an expired transfer time-out as a cancelled operation. Aborts made by send itself
    // are handled before this function is called, so the seconds named here are those of the
    // silence limit.
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        return QStringLiteral("网络请求超时：%1 秒内没有完成").arg(kTimeoutMs / 1000);
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("无法连接服务器：连接被拒绝（%1）").arg(detail);
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("无法连接服务器：找不到主机（%1）").arg(detail);
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("安全连接失败（%1）").arg(detail);
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("服务器把请求转到了其他地址，为保护令牌已停止（%1）").arg(detail);
    default:
        return QStringLiteral("网络请求失败（%1）").arg(detail);
    }
}

} // namespace

QCoro::Task<Response> send(QNetworkRequest request, QByteArray method, QByteArray body)
{
    QNetworkAccessManager* manager = VaultStorage::network();
    QNetworkReply* raw = nullptr;
    if (method == "GET" && body.isEmpty())
        raw = manager->get(request);
    else
        raw = manager->sendCustomRequest(request, method, body);
    // Released through deleteLater on every way out, exceptions included, because the coroutine
    // may be resumed from one of the reply's own signals, where deleting it directly would be
    // wrong.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(raw, [](QNetworkReply* r) { r->deleteLater(); });

    // One deadline for the whole exchange; the transfer time-out alone only
    // measures silence.
    bool expired = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&expired, r = reply.get()] {
        // Set before the abort, which can finish the reply, and so resume the coroutine, before it
        // returns.
        expired = true;
        r->abort();
    });
    deadline.start(deadlineMs());

    // A declared length over the cap ends the exchange before the body; otherwise
    // the bytes are taken as they arrive (decompressed, as they are kept) and
    // counted. Taking them keeps the client's buffer small, which holds the
    // transfer back to about our pace.
    const qint64 cap = maxAnswerBytes();
    reply->setReadBufferSize(qMin<qint64>(cap + 1, 1024 * 1024));
    QByteArray received;
    bool tooLarge = false;
    auto take = [&tooLarge, &received, cap, r = reply.get()] {
        // Further signals can still arrive after the abort; they must not read or abort again.
        if (tooLarge)
            return;
        bool declared = false;
        const qint64 length = r->header(QNetworkRequest::ContentLengthHeader).toLongLong(&declared);
        if (!(declared && length > cap)) {
            // Reads at most one byte past the cap, enough to tell "full" from "over". With a cap
            // of 10, 8 bytes held and 5 waiting, it takes 3 and the resulting 11 trips the limit;
            // exactly 10 would pass.
            received += r->read(qMin(r->bytesAvailable(), cap + 1 - received.size()));
            if (received.size() <= cap)
                return;
        }
        tooLarge = true;
        r->abort(); // may finish the exchange at once: nothing is touched after it
    };
    const auto onHeaders = QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), take);
    const auto onData = QObject::connect(reply.get(), &QIODevice::readyRead, reply.get(), take);

    // Resumes once the reply has finished, whether it succeeded or not; the checks below sort out
    // which.
    co_await reply.get();
    deadline.stop();
    QObject::disconnect(onHeaders);
    QObject::disconnect(onData);

    if (!tooLarge)
        take(); // what came with the end
    // This check and the deadline's come before the reply's own error, since both aborts leave a
    // cancelled operation there that would otherwise be reported as a silence time-out.
    if (tooLarge)
        throw AppError(tooLargeMessage(cap));
    if (expired)
        throw TransportError(int(QNetworkReply::TimeoutError),
                             QStringLiteral("网络请求超时：%1 秒内没有完成").arg(deadlineMs() / 1000));
    const auto code = reply->error();
    if (code == QNetworkReply::InsecureRedirectError || code == QNetworkReply::TooManyRedirectsError)
        throw TransportError(int(code), transportMessage(code, reply->errorString()));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A connection lost mid-answer still carries the status it began with; the body is cut.
    const bool connectionLost = code > QNetworkReply::NoError && code <= QNetworkReply::UnknownNetworkError;
    // Qt numbers connection errors from 1 to 99 and content errors from 201. A 200 cut off by a
    // closed connection (error 2) therefore raises, while a 404 (error 203) passes through as an
    // answer.
    if (!status.isValid() || connectionLost)
        throw TransportError(int(code), transportMessage(code, reply->errorString()));
    // A success status with an error: the body is not what the server sent (a
    // decompression Qt refused, a broken framing). Never an empty answer.
    if (code != QNetworkReply::NoError && status.toInt() / 100 == 2)
        throw TransportError(int(code), QStringLiteral("服务器的回答不完整或无法解读（%1）").arg(reply->errorString()));
    Response response {status.toInt(), std::move(received), {}};
    // Keeps the order and repeated names as Qt lists them; Response::header returns the first
    // match.
    for (const auto& pair : reply->rawHeaderPairs())
        response.headers.append(pair);
    co_return response;
}

} // namespace HttpClient
