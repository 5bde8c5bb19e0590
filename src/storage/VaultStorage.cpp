#include "VaultStorage.h"

#include "Errors.h"
#include "HttpClient.h"
#include "RecordsJson.h"
#include "WorkerTask.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QStringView>
#include <QTextBoundaryFinder>

#include <exception>

namespace {

const QString kMissingApi = QStringLiteral("请先配置 Gist API 地址");

QString describeJsonType(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("布尔值");
    case QJsonValue::Double: return QStringLiteral("数字");
    case QJsonValue::String: return QStringLiteral("字符串");
    case QJsonValue::Array: return QStringLiteral("数组");
    case QJsonValue::Object: return QStringLiteral("对象");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("缺失");
}

// Optional string member: missing or null is absent, any other non-string fails.
std::optional<QString> optionalString(const QJsonObject& obj, const QString& key, const QString& where)
{
    const QJsonValue v = obj.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        throw DecodingError(QStringLiteral("Gist 数据格式无效：%1 的 \"%2\" 应为字符串，实际为%3")
                                .arg(where, key, describeJsonType(v)));
    return v.toString();
}

GistFile fileFromJson(const QJsonValue& value, const QString& name)
{
    if (!value.isObject())
        throw DecodingError(QStringLiteral("Gist 数据格式无效：文件 \"%1\" 应为对象，实际为%2")
                                .arg(name, describeJsonType(value)));
    const QJsonObject obj = value.toObject();
    GistFile file;
    file.content = optionalString(obj, QStringLiteral("content"), QStringLiteral("文件 \"%1\"").arg(name));
    // GitHub's own extras; read leniently since other servers do not send them.
    file.truncated = obj.value(QStringLiteral("truncated")).toBool(false);
    file.rawUrl = obj.value(QStringLiteral("raw_url")).toString();
    return file;
}

QJsonDocument parseBody(const QByteArray& body, const QString& what)
{
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError)
        throw DecodingError(QStringLiteral("%1不是有效的 JSON：%2（位置 %3）").arg(what, err.errorString()).arg(err.offset));
    return doc;
}

QList<Gist> decodeGistList(const QByteArray& body)
{
    const QJsonDocument doc = parseBody(body, QStringLiteral("Gist 列表"));
    if (!doc.isArray())
        throw DecodingError(QStringLiteral("Gist 列表格式无效：应为数组"));
    QList<Gist> gists;
    const QJsonArray array = doc.array();
    for (const QJsonValue& v : array) {
        if (!v.isObject())
            throw DecodingError(QStringLiteral("Gist 列表格式无效：元素应为对象，实际为%1").arg(describeJsonType(v)));
        gists.append(Gist::fromJson(v.toObject()));
    }
    return gists;
}

Gist decodeGist(const QByteArray& body)
{
    const QJsonDocument doc = parseBody(body, QStringLiteral("Gist"));
    if (!doc.isObject())
        throw DecodingError(QStringLiteral("Gist 格式无效：应为对象"));
    return Gist::fromJson(doc.object());
}

bool isGitee(const StorageConfig& cfg)
{
    return cfg.provider == u"gitee";
}

// Percent-encoding that keeps only letters and digits (Unicode classes).
QString encodeToken(const QString& token)
{
    QString out;
    for (qsizetype i = 0; i < token.size(); ++i) {
        char32_t cp = token.at(i).unicode();
        qsizetype len = 1;
        if (QChar::isHighSurrogate(cp) && i + 1 < token.size() && token.at(i + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(token.at(i), token.at(i + 1));
            len = 2;
        }
        const QString piece = token.mid(i, len);
        if (QChar::isLetterOrNumber(cp)) {
            out += piece;
        } else {
            for (unsigned char byte : piece.toUtf8())
                out += QStringLiteral("%%1").arg(uint(byte), 2, 16, QLatin1Char('0')).toUpper();
        }
        i += len - 1;
    }
    return out;
}

QString appendQuery(const QString& text, const QString& query)
{
    return text + (text.contains(u'?') ? u'&' : u'?') + query;
}

bool isHttpUrl(const QUrl& url)
{
    return url.isValid() && (url.scheme() == u"http" || url.scheme() == u"https") && !url.host().isEmpty();
}

QUrl parseHttpUrl(const QString& text, const QString& emptyMessage, const QString& invalidMessage)
{
    if (text.isEmpty())
        throw AppError(emptyMessage);
    const QUrl url(text, QUrl::StrictMode);
    if (!isHttpUrl(url))
        throw AppError(invalidMessage);
    return url;
}

// Headers of the gist read requests: Gitee's token is in the address, the others authenticate.
HeaderMap readHeaders(const StorageConfig& cfg)
{
    return isGitee(cfg) ? HeaderMap {} : VaultStorage::authHeaders(cfg);
}

QString gistPath(const QString& id)
{
    // An id is an opaque name from the server; it must stay one path segment.
    return QStringLiteral("/gists/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

// The user's header entries, refused when one could reshape the request.
HeaderMap userHeaders(const StorageConfig& cfg)
{
    const HeaderMap headers = VaultStorage::parseHeaders(cfg.http.headers);
    for (const auto& [name, value] : headers) {
        const QByteArray v = value.toUtf8();
        if (!HttpClient::isToken(name.toUtf8()) || v.contains('\r') || v.contains('\n') || v.contains('\0'))
            throw AppError(QStringLiteral("自定义请求头无效：名称或取值含有不允许的字符"));
    }
    return headers;
}

std::optional<QString> utf8Text(const QByteArray& body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The envelope from a file of a fetched single gist; a truncated file is read in full from raw_url.
QCoro::Task<std::optional<QString>> fileContent(StorageConfig cfg, GistFile file)
{
    if (!file.truncated || file.rawUrl.isEmpty())
        co_return file.content;
    QString raw = file.rawUrl;
    if (isGitee(cfg) && !raw.isEmpty())
        raw = appendQuery(raw, QStringLiteral("access_token=") + encodeToken(cfg.gitee.token));
    const QUrl url = parseHttpUrl(raw, QStringLiteral("Gist 文件地址无效"), QStringLiteral("Gist 文件地址无效"));
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, readHeaders(cfg)), "GET");
    VaultStorage::check(response.status, cfg, QStringLiteral("读取 Gist 文件"));
    co_return QString::fromUtf8(response.body);
}

QCoro::Task<std::optional<QString>> readGist(StorageConfig cfg)
{
    if (VaultStorage::apiBase(cfg).isEmpty())
        throw AppError(kMissingApi);
    const std::optional<Gist> found = co_await VaultStorage::findGist(cfg);
    if (!found)
        co_return std::nullopt;

    QString name = VaultStorage::gistFileName(found, cfg.vault);
    if (found->files) {
        const auto it = found->files->constFind(name);
        if (it != found->files->constEnd() && it->content && !it->truncated)
            co_return it->content;
    }

    // Lists may leave out file content (GitHub's always does): ask for the gist itself.
    const QUrl url = VaultStorage::makeURL(cfg, gistPath(found->id));
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, readHeaders(cfg)), "GET");
    VaultStorage::check(response.status, cfg,
                        isGitee(cfg) ? QStringLiteral("读取 Gitee Gist") : QStringLiteral("读取 Gist"));
    // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
    QCoro::Task<Gist> decoding = runOnWorker([body = response.body] { return decodeGist(body); });
    const Gist full = co_await std::move(decoding);
    if (!found->files)
        name = VaultStorage::gistFileName(full, cfg.vault);
    if (!full.files)
        co_return std::nullopt;
    const auto it = full.files->constFind(name);
    if (it == full.files->constEnd())
        co_return std::nullopt;
    co_return co_await fileContent(cfg, *it);
}

QCoro::Task<std::optional<QString>> readHttp(StorageConfig cfg)
{
    const QUrl url = parseHttpUrl(cfg.http.read, QStringLiteral("请先配置 HTTP 读取地址"),
                                  QStringLiteral("HTTP 读取地址无效"));
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, userHeaders(cfg)), "GET");
    if (response.status == 404)
        co_return std::nullopt;
    VaultStorage::check(response.status, cfg, QStringLiteral("读取"));
    const std::optional<QString> text = utf8Text(response.body);
    // Bytes that are not text are not "no vault": a create would overwrite them.
    if (!text)
        throw DecodingError(QStringLiteral("读取的内容不是 UTF-8 文本"));
    if (text->trimmed().isEmpty())
        co_return std::nullopt;
    co_return text;
}

QCoro::Task<> writeHttp(StorageConfig cfg, QString envelopeText)
{
    const QUrl url = parseHttpUrl(cfg.http.write, QStringLiteral("请先配置 HTTP 写入地址"),
                                  QStringLiteral("HTTP 写入地址无效"));
    const QByteArray method = cfg.http.method.toUtf8();
    if (!HttpClient::isToken(method))
        throw AppError(QStringLiteral("HTTP 写入方法无效"));
    HeaderMap headers = userHeaders(cfg);
    headers.append({QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8")});
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, headers), method, envelopeText.toUtf8());
    VaultStorage::check(response.status, cfg, QStringLiteral("写入"));
}

// {"description":…,"files":{name:{"content":…}},"public":false} in compact JSON, members
// in QJsonObject's (sorted) order. Written by hand: the content is megabytes long and
// this runs on the GUI thread.
QByteArray gistWriteBody(const QString& description, const QString& fileName, const QString& content,
                         bool withPublic)
{
    QByteArray out;
    out.reserve(content.size() + description.size() + fileName.size() + 64);
    out += "{\"description\":";
    records_json::appendString(out, description);
    out += ",\"files\":{";
    records_json::appendString(out, fileName);
    out += ":{\"content\":";
    records_json::appendString(out, content);
    out += "}}";
    if (withPublic)
        out += ",\"public\":false";
    out += '}';
    return out;
}

QCoro::Task<> writeGist(StorageConfig cfg, QString envelopeText)
{
    if (VaultStorage::apiBase(cfg).isEmpty())
        throw AppError(kMissingApi);
    const std::optional<Gist> found = co_await VaultStorage::findGist(cfg);

    const QByteArray payload = gistWriteBody(VaultStorage::vaultTag(cfg.vault),
                                             VaultStorage::gistFileName(found, cfg.vault), envelopeText,
                                             !(isGitee(cfg) && found));
    const QUrl url = VaultStorage::makeURL(cfg, found ? gistPath(found->id) : QStringLiteral("/gists"));
    HeaderMap headers {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
    headers.append(VaultStorage::authHeaders(cfg));
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, headers),
                                                    found ? QByteArrayLiteral("PATCH") : QByteArrayLiteral("POST"), payload);
    VaultStorage::check(response.status, cfg, QStringLiteral("写入 Gist"));
}

} // namespace

Gist Gist::fromJson(const QJsonObject& obj)
{
    const QJsonValue id = obj.value(QStringLiteral("id"));
    if (!id.isString())
        throw DecodingError(QStringLiteral("Gist 数据格式无效：\"id\" 应为字符串，实际为%1").arg(describeJsonType(id)));
    Gist gist;
    gist.id = id.toString();
    gist.description = optionalString(obj, QStringLiteral("description"), QStringLiteral("Gist"));
    const QJsonValue files = obj.value(QStringLiteral("files"));
    if (files.isObject()) {
        QMap<QString, GistFile> map;
        const QJsonObject fo = files.toObject();
        for (auto it = fo.constBegin(); it != fo.constEnd(); ++it)
            map.insert(it.key(), fileFromJson(it.value(), it.key()));
        gist.files = std::move(map);
    } else if (!files.isUndefined() && !files.isNull()) {
        throw DecodingError(QStringLiteral("Gist 数据格式无效：\"files\" 应为对象，实际为%1").arg(describeJsonType(files)));
    }
    return gist;
}

QString VaultStorage::apiBase(const StorageConfig& cfg)
{
    const QString& api = cfg.provider == u"gitee" ? cfg.gitee.api
                       : cfg.provider == u"gitea" ? cfg.gitea.api
                                                  : cfg.github.api;
    qsizetype begin = 0;
    qsizetype end = api.size();
    while (begin < end && api.at(begin) == u'/')
        ++begin;
    while (end > begin && api.at(end - 1) == u'/')
        --end;
    return api.mid(begin, end - begin);
}

QUrl VaultStorage::makeURL(const StorageConfig& cfg, const QString& path, const std::optional<QString>& extra)
{
    QString text = apiBase(cfg) + path;
    if (isGitee(cfg))
        text = appendQuery(text, QStringLiteral("access_token=") + encodeToken(cfg.gitee.token));
    if (extra)
        text = appendQuery(text, *extra);
    const QUrl url(text, QUrl::StrictMode);
    if (!isHttpUrl(url))
        throw AppError(QStringLiteral("Gist API 地址无效：无法组成 http(s) 请求地址"));
    return url;
}

QString VaultStorage::fileName(const QString& vault)
{
    // Whole user-perceived characters, so a letter keeps its combining marks.
    QString kept;
    int count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, vault);
    qsizetype start = 0;
    while (count < 32) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        const QStringView cluster = QStringView(vault).mid(start, next - start);
        start = next;
        if (cluster.isEmpty())
            continue;
        char32_t first = cluster.at(0).unicode();
        if (cluster.size() > 1 && cluster.at(0).isHighSurrogate() && cluster.at(1).isLowSurrogate())
            first = QChar::surrogateToUcs4(cluster.at(0), cluster.at(1));
        if (QChar::isLetterOrNumber(first) || cluster == u"-" || cluster == u"_") {
            kept += cluster;
            ++count;
        }
    }
    if (kept.isEmpty())
        kept = QStringLiteral("default");
    return QStringLiteral("kestrune-") + kept + QStringLiteral(".enc.json");
}

QString VaultStorage::vaultTag(const QString& vault)
{
    quint32 hash = 2166136261u;
    for (unsigned char byte : vault.toUtf8()) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return QStringLiteral("KR-%1").arg(hash, 8, 16, QLatin1Char('0'));
}

QString VaultStorage::gistFileName(const std::optional<Gist>& gist, const QString& vault)
{
    const QString name = fileName(vault);
    if (!gist || !gist->files)
        return name;
    if (gist->files->contains(name))
        return name;
    for (auto it = gist->files->constBegin(); it != gist->files->constEnd(); ++it) {
        if (it.key().endsWith(QStringLiteral(".enc.json")))
            return it.key();
    }
    return name;
}

HeaderMap VaultStorage::authHeaders(const StorageConfig& cfg)
{
    if (isGitee(cfg))
        return {{QStringLiteral("Accept"), QStringLiteral("application/json")}};
    const QString& token = cfg.provider == u"gitea" ? cfg.gitea.token : cfg.github.token;
    if (token.isEmpty())
        return {};
    return {
        {QStringLiteral("Authorization"), QStringLiteral("token ") + token},
        {QStringLiteral("Accept"), QStringLiteral("application/vnd.github+json")},
    };
}

HeaderMap VaultStorage::parseHeaders(const QString& text)
{
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    HeaderMap headers;
    const QJsonObject obj = doc.object();
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) {
        const QJsonValue v = it.value();
        QString value;
        switch (v.type()) {
        case QJsonValue::String:
            value = v.toString();
            break;
        case QJsonValue::Bool:
            value = v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
            break;
        case QJsonValue::Double: {
            const double d = v.toDouble();
            if (d == double(qint64(d)) && qAbs(d) < 9007199254740992.0)
                value = QString::number(qint64(d));
            else
                value = QString::number(d, 'g', QLocale::FloatingPointShortest);
            break;
        }
        case QJsonValue::Array:
            value = QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
            break;
        case QJsonValue::Object:
            value = QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
            break;
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            break;
        }
        headers.append({it.key(), value});
    }
    return headers;
}

void VaultStorage::check(int status, const StorageConfig& cfg, const QString& action)
{
    if (status >= 200 && status <= 299)
        return;
    if (status == 401 || status == 403) {
        const bool gitee = isGitee(cfg);
        const QString label = gitee ? QStringLiteral("Gitee 私人令牌") : QStringLiteral("Token");
        const QString scope = gitee ? QStringLiteral("gists 和 user_info 权限") : QStringLiteral("gist 写入权限");
        throw AppError(label + QStringLiteral("无效或缺少") + scope + QStringLiteral("（HTTP %1）").arg(status));
    }
    throw AppError(action + QStringLiteral("失败：HTTP %1").arg(status));
}

QCoro::Task<std::optional<Gist>> VaultStorage::findGist(StorageConfig cfg)
{
    const QUrl url = makeURL(cfg, QStringLiteral("/gists"), QStringLiteral("per_page=100"));
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, readHeaders(cfg)), "GET");
    check(response.status, cfg, QStringLiteral("读取 Gist 列表"));
    QCoro::Task<QList<Gist>> decoding = runOnWorker([body = response.body] { return decodeGistList(body); });
    const QList<Gist> gists = co_await std::move(decoding);

    const QString tag = vaultTag(cfg.vault);
    const QString marker = QStringLiteral("Kestrune:") + cfg.vault;
    for (const Gist& g : gists) {
        const QString d = g.description.value_or(QString());
        if (d.contains(tag) || d.contains(marker))
            co_return g;
    }
    for (const Gist& g : gists) {
        const QString d = g.description.value_or(QString());
        if (d.startsWith(QStringLiteral("KR-")) || d.startsWith(QStringLiteral("Kestrune:")))
            co_return g;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> VaultStorage::readEnvelope(StorageConfig cfg)
{
    if (cfg.provider == u"http")
        co_return co_await readHttp(std::move(cfg));
    co_return co_await readGist(std::move(cfg));
}

QCoro::Task<> VaultStorage::writeEnvelope(StorageConfig cfg, QString envelopeText)
{
    if (cfg.provider == u"http")
        co_await writeHttp(std::move(cfg), std::move(envelopeText));
    else
        co_await writeGist(std::move(cfg), std::move(envelopeText));
}

QString VaultStorage::contentVersion(const QByteArray& body)
{
    return QStringLiteral("sha256:")
        + QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
}

QCoro::Task<RemoteRead> VaultStorage::readVersioned(StorageConfig cfg, QString knownVersion,
                                                                  QString location)
{
    Q_UNUSED(location);
    RemoteRead read;
    read.text = co_await readEnvelope(std::move(cfg));
    if (read.text)
        read.version = contentVersion(read.text->toUtf8());
    read.unchanged = !knownVersion.isEmpty() && knownVersion == read.version;
    co_return read;
}

QCoro::Task<RemoteWrite> VaultStorage::writeVersioned(StorageConfig cfg, QString envelopeText,
                                                                    std::optional<QString> expectedVersion,
                                                                    QString location)
{
    if (expectedVersion) {
        // Re-read just before the write: leaves a window of one round trip.
        const RemoteRead current = co_await readVersioned(cfg, QString(), location);
        if (current.version != *expectedVersion)
            throw ConflictError();
    }
    co_await writeEnvelope(cfg, envelopeText);
    co_return RemoteWrite { contentVersion(envelopeText.toUtf8()), location };
}
