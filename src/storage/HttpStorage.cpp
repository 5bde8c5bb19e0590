#include "HttpStorage.h"

#include "Errors.h"
#include "StorageShared.h"

using namespace StorageShared;

namespace {

HeaderMap userHeaders(const StorageConfig& cfg)
{
    return VaultStorage::userHeaders(cfg.http.headers);
}

// The read address; raises when it is missing or not http(s).
QUrl readAddress(const StorageConfig& cfg)
{
    return parseHttpUrl(cfg.http.read, QStringLiteral("请先配置 HTTP 读取地址"), QStringLiteral("HTTP 读取地址无效"));
}

// The version of a custom store's answer: the hash of the body decides, the ETag rides
// along for If-Match. An ETag alone is not trusted: nginx makes it from the modification
// second and the size, so a same-size change within one second keeps it.
QString httpVersion(const HttpClient::Response& r)
{
    return withEtag(VaultStorage::contentVersion(r.body), r.header("ETag").trimmed());
}

// Always the whole body: a 304 to an ETag says nothing about the content (above), so
// no If-None-Match is sent.
QCoro::Task<RemoteRead> readHttp(StorageConfig cfg, QString knownVersion)
{
    const QUrl url = readAddress(cfg);
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, userHeaders(cfg)), "GET");
    RemoteRead read;
    if (response.status == 404)
        co_return read;
    checkResponse(response, cfg, QStringLiteral("读取"));
    const std::optional<QString> text = utf8Text(response.body);
    // Bytes that are not text are not "no vault": a create would overwrite them.
    if (!text)
        throw DecodingError(QStringLiteral("读取的内容不是 UTF-8 文本"));
    if (text->trimmed().isEmpty())
        co_return read;
    read.text = text;
    read.version = httpVersion(response);
    read.unchanged = sameText(knownVersion, read.version);
    co_return read;
}

const QString kWriteAddressTaken = QStringLiteral("写入地址已有内容，读取地址却没有：为免覆盖，未写入");

// A GET refused by an address that only takes writes: there is nothing to look at.
bool refusesReading(int status)
{
    return status == 405 || status == 501;
}

// Before a create: the write address must hold nothing. Many stores ignore
// "If-None-Match: *" (nginx's WebDAV does) and would put a new vault over one there.
QCoro::Task<> ensureNothingAt(StorageConfig cfg, QUrl url, bool isReadAddress)
{
    const auto there = co_await HttpClient::send(HttpClient::makeRequest(url, userHeaders(cfg)), "GET");
    // A write-only endpoint has only its own precondition.
    if (there.status == 404 || there.status == 410 || refusesReading(there.status))
        co_return;
    checkResponse(there, cfg, QStringLiteral("读取"));
    const std::optional<QString> text = utf8Text(there.body);
    if (text && text->trimmed().isEmpty())
        co_return;
    // At the read address a read shows it and the merge takes it in.
    if (isReadAddress)
        throw ConflictError();
    throw AppError(kWriteAddressTaken);
}

QCoro::Task<RemoteWrite> writeHttp(StorageConfig cfg, QString envelopeText, std::optional<QString> expected)
{
    const QUrl url = parseHttpUrl(cfg.http.write, QStringLiteral("请先配置 HTTP 写入地址"),
                                  QStringLiteral("HTTP 写入地址无效"));
    const QByteArray method = cfg.http.method.toUtf8();
    if (!HttpClient::isToken(method))
        throw AppError(QStringLiteral("HTTP 写入方法无效"));
    HeaderMap headers = userHeaders(cfg);
    const auto readUrl = [&cfg] { return readAddress(cfg); };
    // The write address is the document itself with PUT, or when it is the read address;
    // another method at another address is an endpoint, and the read address shows the document.
    const bool document = method == "PUT" || url == readUrl();
    QByteArray ifMatch;
    if (expected) {
        if (expected->isEmpty()) {
            if (document)
                co_await ensureNothingAt(cfg, url, url == readUrl());
            headers.append({QStringLiteral("If-None-Match"), QStringLiteral("*")});
        } else {
            // Stores that keep it refuse a stale write with 412; the read-back below covers the others.
            ifMatch = splitVersion(*expected).etag;
        }
    }
    headers.append({QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8")});
    const QByteArray body = envelopeText.toUtf8();
    HttpClient::Response response;
    for (int attempt = 0;; ++attempt) {
        HeaderMap sent = headers;
        if (!ifMatch.isEmpty())
            sent.append({QStringLiteral("If-Match"), QString::fromLatin1(ifMatch)});
        response = co_await HttpClient::send(HttpClient::makeRequest(url, sent), method, body);
        if (response.status == 412 && expected) {
            // An ETag also changes when the same text is written again: once, look whether
            // the text is still the one expected, and send the ETag it has now.
            if (attempt == 0 && !ifMatch.isEmpty()) {
                const RemoteRead now = co_await readHttp(cfg, *expected);
                const QByteArray fresh = splitVersion(now.version).etag;
                if (now.unchanged && !fresh.isEmpty() && fresh != ifMatch) {
                    ifMatch = fresh;
                    continue;
                }
            }
            throw ConflictError();
        }
        checkResponse(response, cfg, QStringLiteral("写入"));
        break;
    }
    // A 2xx says neither that a precondition was kept nor that the text was stored: read
    // the document back.
    const QUrl back = document ? url : readUrl();
    const auto stored = co_await HttpClient::send(HttpClient::makeRequest(back, userHeaders(cfg)), "GET");
    if (refusesReading(stored.status)) {
        // A write-only endpoint: its answer is all there is to go by.
        co_return RemoteWrite {withEtag(VaultStorage::contentVersion(body), response.header("ETag").trimmed()), QString()};
    }
    checkResponse(stored, cfg, QStringLiteral("读取"), Request::Read, true);
    const std::optional<QString> text = stored.status == 404 ? std::nullopt : utf8Text(stored.body);
    if (!text || text->trimmed() != envelopeText.trimmed()) {
        // Read, merge and write again; an unconditional write has nothing to merge with.
        if (expected)
            throw ConflictError();
        throw AppError(QStringLiteral("写入未得到确认：读回的内容不是刚写入的"));
    }
    co_return RemoteWrite {httpVersion(stored), QString()};
}

} // namespace

QCoro::Task<RemoteRead> HttpStorage::read(QString knownVersion, QString)
{
    return readHttp(m_cfg, std::move(knownVersion));
}

QCoro::Task<RemoteWrite> HttpStorage::write(QString envelopeText, std::optional<QString> expectedVersion, QString)
{
    return writeHttp(m_cfg, std::move(envelopeText), std::move(expectedVersion));
}
