#include "HttpClient.h"

#include "Errors.h"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <memory>

QNetworkAccessManager* VaultStorage::network()
{
    thread_local QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager;
        QThread* thread = QThread::currentThread();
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

QNetworkRequest makeRequest(const QUrl& url, const HeaderMap& headers)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(kTimeoutMs);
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
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        return QStringLiteral("网络请求超时：%1 秒内没有完成").arg(kTimeoutMs / 1000);
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("无法连接服务器：连接被拒绝（%1）").arg(detail);
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("无法连接服务器：找不到主机（%1）").arg(detail);
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("安全连接失败（%1）").arg(detail);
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
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(raw, [](QNetworkReply* r) { r->deleteLater(); });

    co_await reply.get();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        const auto code = reply->error();
        throw TransportError(int(code), transportMessage(code, reply->errorString()));
    }
    co_return Response {status.toInt(), reply->readAll()};
}

} // namespace HttpClient
