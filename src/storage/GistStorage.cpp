#include "GistStorage.h"

#include "Errors.h"
#include "RecordsJson.h"
#include "StorageShared.h"
#include "VaultEnvelope.h"
#include "WorkerTask.h"

#include <QRegularExpression>

#include <utility>

using namespace StorageShared;

namespace {

const QString kMissingApi = QStringLiteral("请先配置 Gist API 地址");

bool isGitee(const StorageConfig& cfg)
{
    return providerOf(cfg) == Provider::Gitee;
}

bool isGithub(const StorageConfig& cfg)
{
    return providerOf(cfg) == Provider::Github;
}

// Headers of every gist request: Gitee's token is in the address, the others
// authenticate; GitHub is told which version of its API we speak.
HeaderMap gistHeaders(const StorageConfig& cfg, bool write = false)
{
    HeaderMap headers = isGitee(cfg) && !write ? HeaderMap {} : VaultStorage::authHeaders(cfg);
    if (isGithub(cfg))
        headers.append({QStringLiteral("X-GitHub-Api-Version"), QStringLiteral("2022-11-28")});
    return headers;
}

QString gistPath(const QString& id)
{
    // An id is an opaque name from the server; it must stay one path segment.
    return QStringLiteral("/gists/") + pathSegment(id);
}

// A raw address gets the token only on the API's origin or on the provider's own raw host over https.
bool rawUrlMayCarryToken(const StorageConfig& cfg, const QUrl& raw)
{
    const QUrl api(VaultStorage::apiBase(cfg));
    if (sameOrigin(api, raw))
        return true;
    if (raw.scheme() != u"https")
        return false;
    const QString host = raw.host().toLower();
    if (isGitee(cfg))
        return host == u"gitee.com";
    if (isGithub(cfg))
        return host == u"gist.githubusercontent.com";
    return false;
}

// The envelope from a file of a fetched single gist; a truncated file is read in full from raw_url.
QCoro::Task<std::optional<QString>> fileContent(StorageConfig cfg, GistFile file)
{
    if (!file.truncated || file.rawUrl.isEmpty())
        co_return file.content;
    const QUrl plain = parseHttpUrl(file.rawUrl, QStringLiteral("Gist 文件地址无效"), QStringLiteral("Gist 文件地址无效"));
    const bool withToken = rawUrlMayCarryToken(cfg, plain);
    QString raw = file.rawUrl;
    if (withToken && isGitee(cfg))
        raw = appendQuery(raw, QStringLiteral("access_token=") + encodeToken(cfg.gitee.token));
    const QUrl url = parseHttpUrl(raw, QStringLiteral("Gist 文件地址无效"), QStringLiteral("Gist 文件地址无效"));
    const QNetworkRequest request = withToken
        ? HttpClient::makeRequest(url, gistHeaders(cfg))
        : HttpClient::makeRequest(url, {}, HttpClient::Redirects::Any);
    const auto response = co_await sendChecked(request, "GET", {}, cfg, QStringLiteral("读取 Gist 文件"));
    co_return QString::fromUtf8(response.body);
}

QCoro::Task<Gist> decodeGistOnWorker(QByteArray body)
{
    // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
    QCoro::Task<Gist> decoding = runOnWorker([body = std::move(body)] { return VaultStorage::decodeGist(body); });
    co_return co_await std::move(decoding);
}

// A gist's version: its newest history entry (a commit, so it pins the content), or,
// where the answer has no history (Gitee), the hash of the file's text: Gitee's
// updated_at counts whole seconds and two writes in one second share it.
QString gistVersion(const Gist& gist, const QString& text, const QByteArray& etag)
{
    if (!gist.historyVersion.isEmpty())
        return withEtag(QStringLiteral("h:") + gist.historyVersion, etag);
    return VaultStorage::contentVersion(text.toUtf8());
}

// The history entry an "h:" version names; empty for every other version.
QString historyOf(const QString& version)
{
    const QString identity = splitVersion(version).identity;
    return identity.startsWith(u"h:") ? identity.mid(2) : QString();
}

// One answer of GET /gists/{id}.
struct FetchedGist {
    bool notModified = false;
    std::optional<Gist> gist; // none: 404
    QByteArray etag;
};

// The single gist of `id`. With `ifNoneMatch` GitHub may answer 304: its ETag is a
// digest of the answer, and a wrong 304 would still be caught by the history a later
// update answers with. Other providers are never asked conditionally.
QCoro::Task<FetchedGist> fetchGistAt(StorageConfig cfg, QString id, QByteArray ifNoneMatch = {})
{
    const QUrl url = VaultStorage::makeURL(cfg, gistPath(id));
    HeaderMap headers = gistHeaders(cfg);
    const bool conditional = !ifNoneMatch.isEmpty() && isGithub(cfg);
    if (conditional)
        headers.append({QStringLiteral("If-None-Match"), QString::fromLatin1(ifNoneMatch)});
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, headers), "GET");
    FetchedGist fetched;
    if (response.status == 304 && conditional) {
        fetched.notModified = true;
        co_return fetched;
    }
    if (response.status == 404)
        co_return fetched;
    checkResponse(response, cfg, isGitee(cfg) ? QStringLiteral("读取 Gitee Gist") : QStringLiteral("读取 Gist"));
    fetched.gist = co_await decodeGistOnWorker(response.body);
    if (isGithub(cfg))
        fetched.etag = response.header("ETag").trimmed();
    co_return fetched;
}

// The single gist of `id`, or none when the provider answers 404.
QCoro::Task<std::optional<Gist>> fetchGist(StorageConfig cfg, QString id)
{
    FetchedGist fetched = co_await fetchGistAt(std::move(cfg), std::move(id));
    co_return std::move(fetched.gist);
}

bool describesVault(const Gist& g, const QString& vault)
{
    const QString d = g.description.value_or(QString());
    return d.contains(VaultStorage::vaultTag(vault)) || d.contains(QStringLiteral("Kestrune:") + vault);
}

bool isOtherVaultTag(const QString& description);

bool mayBeVault(const Gist& g)
{
    const QString d = g.description.value_or(QString());
    return d.startsWith(QStringLiteral("KR-")) && !isOtherVaultTag(d);
}

// Whether a file of the gist holds an envelope (strict reader, nothing decrypted).
bool holdsEnvelope(const Gist& g)
{
    if (!g.files)
        return false;
    for (const GistFile& f : *g.files) {
        if (!f.content || f.truncated)
            continue;
        try {
            VaultEnvelope::fromJson(f.content->toUtf8());
            return true;
        } catch (const KrError&) {
        }
    }
    return false;
}

// The next page of a list: GitHub's Link rel="next", or Gitee's page counter.
std::optional<QUrl> nextPage(const StorageConfig& cfg, const HttpClient::Response& r, int page, qsizetype items)
{
    if (isGitee(cfg)) {
        bool ok = false;
        const int total = r.header("total_page").trimmed().toInt(&ok);
        const bool more = ok ? page < total : items >= 100;
        if (!more)
            return std::nullopt;
        return VaultStorage::makeURL(cfg, QStringLiteral("/gists"), QStringLiteral("per_page=100&page=%1").arg(page + 1));
    }
    // Link: <https://…?page=2>; rel="next", <…>; rel="last"
    const QByteArray link = r.header("Link");
    for (const QByteArray& part : link.split(',')) {
        const qsizetype open = part.indexOf('<');
        const qsizetype close = part.indexOf('>', open + 1);
        if (open < 0 || close < 0)
            continue;
        const QByteArray params = part.mid(close + 1);
        bool isNext = false;
        for (const QByteArray& param : params.split(';')) {
            const QByteArray p = param.trimmed();
            if (p.startsWith("rel=")) {
                const QList<QByteArray> rels = p.mid(4).replace('"', "").split(' ');
                isNext = rels.contains("next");
            }
        }
        if (!isNext)
            continue;
        const QUrl next(QString::fromUtf8(part.mid(open + 1, close - open - 1).trimmed()), QUrl::StrictMode);
        // The token goes with it: only to the API's own origin.
        if (!isHttpUrl(next) || !sameOrigin(next, VaultStorage::makeURL(cfg, QStringLiteral("/gists"))))
            throw AppError(QStringLiteral("读取 Gist 列表失败：下一页地址不在 API 服务器上"));
        return next;
    }
    return std::nullopt;
}

// "KR-" and eight hex digits is the tag of some vault; when not ours, that vault's
// gist is never taken (the self test's vault must not take the user's). A
// "Kestrune:" marker names its vault outright.
bool isOtherVaultTag(const QString& description)
{
    static const QRegularExpression tag(QStringLiteral("^KR-[0-9a-f]{8}$"));
    return tag.match(description).hasMatch();
}

// Takes a gist found only by the "KR-"/"Kestrune:" prefix when one of its files is an envelope.
QCoro::Task<std::optional<Gist>> confirmCandidate(StorageConfig cfg, Gist candidate)
{
    if (holdsEnvelope(candidate))
        co_return candidate;
    const std::optional<Gist> full = co_await fetchGist(cfg, candidate.id);
    if (full && holdsEnvelope(*full))
        co_return full;
    co_return std::nullopt;
}

// The gist of the vault as listed, or read directly from the remembered id.
struct FoundGist {
    Gist gist;
    bool complete = false; // a single-gist answer, not a list item
    QByteArray etag;       // of a single-gist answer
};

struct Located {
    bool notModified = false; // the remembered gist answered 304
    std::optional<FoundGist> found;
};

QCoro::Task<Located> locateGist(StorageConfig cfg, QString location, QByteArray ifNoneMatch = {})
{
    if (!location.isEmpty()) {
        const FetchedGist direct = co_await fetchGistAt(cfg, gistIdOf(location), ifNoneMatch);
        // The validator came from this gist when it was the vault's: still the same answer.
        if (direct.notModified)
            co_return Located {true, std::nullopt};
        if (direct.gist
            && (describesVault(*direct.gist, cfg.vault) || (mayBeVault(*direct.gist) && holdsEnvelope(*direct.gist))))
            co_return Located {false, FoundGist {*direct.gist, true, direct.etag}};
        // Gone or no longer ours: search as if nothing were remembered.
    }
    const std::optional<Gist> found = co_await VaultStorage::findGist(cfg);
    if (!found)
        co_return Located {};
    co_return Located {false, FoundGist {*found, false, {}}};
}

QCoro::Task<RemoteRead> readGist(StorageConfig cfg, QString knownVersion, QString location)
{
    if (VaultStorage::apiBase(cfg).isEmpty())
        throw AppError(kMissingApi);
    // Only a commit version with its own validator is asked for conditionally.
    const QByteArray validator = historyOf(knownVersion).isEmpty() ? QByteArray() : splitVersion(knownVersion).etag;
    Located located = co_await locateGist(cfg, location, validator);
    if (located.notModified)
        co_return RemoteRead {std::nullopt, knownVersion, true, location};
    RemoteRead read;
    if (!located.found)
        co_return read;
    FoundGist& found = *located.found;

    const QString name = VaultStorage::gistFileName(found.gist, cfg.vault);
    Gist source = found.gist;
    QByteArray etag = found.etag;
    const auto listed = source.files ? source.files->constFind(name) : QMap<QString, GistFile>::const_iterator {};
    const bool inList = source.files && listed != source.files->constEnd() && listed->content && !listed->truncated;
    if (!found.complete && !inList) {
        // Lists may leave out file content (GitHub's always does): ask for the gist itself.
        const FetchedGist full = co_await fetchGistAt(cfg, source.id);
        if (!full.gist)
            throw AppError(isGitee(cfg) ? QStringLiteral("读取 Gitee Gist失败：HTTP 404")
                                        : QStringLiteral("读取 Gist失败：HTTP 404"));
        source = *full.gist;
        etag = full.etag;
    }
    const QString fileName = found.gist.files ? name : VaultStorage::gistFileName(source, cfg.vault);
    read.location = gistLocation(source.id, fileName, cfg.vault);
    if (!source.files)
        co_return read;
    const auto it = source.files->constFind(fileName);
    if (it == source.files->constEnd())
        co_return read;
    read.text = co_await fileContent(cfg, *it);
    if (!read.text)
        co_return read;
    read.version = gistVersion(source, *read.text, etag);
    read.unchanged = sameText(knownVersion, read.version);
    co_return read;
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
    RecordsJson::appendString(out, description);
    out += ",\"files\":{";
    RecordsJson::appendString(out, fileName);
    out += ":{\"content\":";
    RecordsJson::appendString(out, content);
    out += "}}";
    if (withPublic)
        out += ",\"public\":false";
    out += '}';
    return out;
}

// The versions our update replaced: in the answer's history (newest first, ours on
// top), those between ours and the one the check before the write saw. Oldest first.
QStringList versionsBetween(const QStringList& history, const QString& base)
{
    QStringList between;
    if (history.isEmpty() || history.first() == base)
        return between;
    for (qsizetype i = 1; i < history.size() && history.at(i) != base; ++i)
        between.prepend(history.at(i));
    return between;
}

// Our file's text at one version of the gist (GET /gists/{id}/{version}); none when
// that version does not hold it.
QCoro::Task<std::optional<QString>> textAtVersion(StorageConfig cfg, QString id, QString version, QString fileName)
{
    const QUrl url = VaultStorage::makeURL(cfg, gistPath(id) + u'/' + pathSegment(version));
    const auto response = co_await sendChecked(HttpClient::makeRequest(url, gistHeaders(cfg)), "GET", {}, cfg,
                                               QStringLiteral("读取 Gist 历史版本"));
    const Gist at = co_await decodeGistOnWorker(response.body);
    const auto it = at.files ? at.files->constFind(fileName) : QMap<QString, GistFile>::const_iterator {};
    if (!at.files || it == at.files->constEnd())
        co_return std::nullopt;
    co_return co_await fileContent(cfg, *it);
}

// Each replaced version as the gist held it. A version that cannot be read is reported,
// not raised: the write itself has landed and must be recorded.
QCoro::Task<QList<MissedVersion>> missedVersions(StorageConfig cfg, Gist written, QString base, QString fileName)
{
    QList<MissedVersion> missed;
    for (const QString& version : versionsBetween(written.history, base)) {
        MissedVersion m {QStringLiteral("h:") + version, std::nullopt, {}};
        try {
            m.text = co_await textAtVersion(cfg, written.id, version, fileName);
        } catch (const KrError& e) {
            m.error = e.description();
        }
        missed.append(m);
    }
    co_return missed;
}

QCoro::Task<RemoteWrite> writeGist(StorageConfig cfg, QString envelopeText, std::optional<QString> expected,
                                   QString location)
{
    if (VaultStorage::apiBase(cfg).isEmpty())
        throw AppError(kMissingApi);
    // An update of the version just read goes straight to the gist: gists have no
    // conditional write, so a check before it would only shorten the window, at the
    // price of downloading the whole vault once more. What landed in between is
    // reported (GitHub) or taken back by its writer, whose write stays unconfirmed.
    const bool direct = expected && !expected->isEmpty() && !location.isEmpty();
    QString id, name;
    if (direct) {
        id = gistIdOf(location);
        name = gistFileOf(location, cfg.vault);
    } else {
        const Located located = co_await locateGist(cfg, location);
        const std::optional<FoundGist>& found = located.found;
        name = VaultStorage::gistFileName(found ? std::optional<Gist>(found->gist) : std::nullopt, cfg.vault);
        if (found)
            id = found->gist.id;
        if (expected) {
            const bool holds = found && found->gist.files && found->gist.files->contains(name);
            // "" expects no envelope; a version expects one.
            if (holds == expected->isEmpty())
                throw ConflictError();
        }
    }

    const bool update = !id.isEmpty();
    // "public" only on a create: an update's published body has no such member.
    const QByteArray payload = gistWriteBody(VaultStorage::vaultTag(cfg.vault), name, envelopeText, !update);
    const QUrl url = VaultStorage::makeURL(cfg, update ? gistPath(id) : QStringLiteral("/gists"));
    HeaderMap headers {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
    headers.append(gistHeaders(cfg, true));
    const auto response = co_await HttpClient::send(HttpClient::makeRequest(url, headers),
                                                    update ? QByteArrayLiteral("PATCH") : QByteArrayLiteral("POST"),
                                                    payload);
    if (direct && response.status == 404) {
        // Deleted since the read (the next read finds where the vault is now), or a
        // token that may read but not write.
        if (!(co_await fetchGist(cfg, id)))
            throw ConflictError();
    }
    checkResponse(response, cfg, QStringLiteral("写入 Gist"), Request::Write);

    // A 2xx alone is not proof: the answer must be the gist holding what we sent.
    const QString unconfirmed = QStringLiteral("写入 Gist 未得到确认：服务器的回答中没有刚写入的文件");
    Gist written;
    try {
        written = co_await decodeGistOnWorker(response.body);
    } catch (const KrError&) {
        throw AppError(unconfirmed);
    }
    if (!written.files || (update && written.id != id))
        throw AppError(unconfirmed);
    const auto it = written.files->constFind(name);
    if (it == written.files->constEnd())
        throw AppError(unconfirmed);
    const QString base = expected ? historyOf(*expected) : QString();
    const QStringList between = versionsBetween(written.history, base);
    // The answer shows the gist right after our change. Another text there is a writer
    // right after us: read and merge again. A created gist is ours alone.
    if (it->content && !it->truncated) {
        if (*it->content != envelopeText) {
            if (update && expected)
                throw ConflictError();
            throw AppError(unconfirmed);
        }
    } else if (update && (written.history.isEmpty() || base.isEmpty() || !between.isEmpty())) {
        // Content left out or cut short, and the history does not show ours right above
        // the version we replaced: look at what is stored now.
        std::optional<QString> stored;
        if (!written.history.isEmpty()) {
            stored = co_await textAtVersion(cfg, id, written.history.first(), name);
        } else if (it->content && !it->rawUrl.isEmpty()) {
            stored = co_await fileContent(cfg, *it);
        } else {
            const std::optional<Gist> now = co_await fetchGist(cfg, id);
            const auto there = now && now->files ? now->files->constFind(name) : QMap<QString, GistFile>::const_iterator {};
            if (now && now->files && there != now->files->constEnd())
                stored = co_await fileContent(cfg, *there);
        }
        if (stored != envelopeText) {
            if (expected)
                throw ConflictError();
            throw AppError(QStringLiteral("写入 Gist 未得到确认：读回的内容不是刚写入的"));
        }
    }
    RemoteWrite result {gistVersion(written, envelopeText, isGithub(cfg) ? response.header("ETag").trimmed() : QByteArray()),
                        gistLocation(written.id, name, cfg.vault)};
    // Gitee's update answer lists no history: it cannot tell, and its writer takes its
    // change back at its next read.
    if (update && !base.isEmpty() && !between.isEmpty())
        result.missed = co_await missedVersions(cfg, written, base, name);
    co_return result;
}

} // namespace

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

QCoro::Task<std::optional<Gist>> VaultStorage::findGist(StorageConfig cfg)
{
    QList<Gist> candidates; // prefix matches, in list order
    QUrl url = makeURL(cfg, QStringLiteral("/gists"), QStringLiteral("per_page=100"));
    // Only a complete listing may say "none": every page is read until the vault
    // turns up, and a page that fails is an error.
    for (int page = 1;; ++page) {
        const auto response = co_await sendChecked(HttpClient::makeRequest(url, gistHeaders(cfg)), "GET", {}, cfg,
                                                   QStringLiteral("读取 Gist 列表"));
        QCoro::Task<QList<Gist>> decoding = runOnWorker([body = response.body] { return VaultStorage::decodeGistList(body); });
        const QList<Gist> gists = co_await std::move(decoding);
        for (const Gist& g : gists) {
            if (describesVault(g, cfg.vault))
                co_return g;
            if (mayBeVault(g))
                candidates.append(g);
        }
        const std::optional<QUrl> next = nextPage(cfg, response, page, gists.size());
        if (!next || gists.isEmpty())
            break;
        url = *next;
    }
    // A gist described only "KR-…" is taken only when it holds an envelope: "KR-2023
    // tax scans" is somebody's files.
    for (const Gist& g : std::as_const(candidates)) {
        std::optional<Gist> confirmed = co_await confirmCandidate(cfg, g);
        if (confirmed)
            co_return confirmed;
    }
    co_return std::nullopt;
}

QCoro::Task<RemoteRead> GistStorage::read(QString knownVersion, QString location)
{
    return readGist(m_cfg, std::move(knownVersion), std::move(location));
}

QCoro::Task<RemoteWrite> GistStorage::write(QString envelopeText, std::optional<QString> expectedVersion,
                                            QString location)
{
    return writeGist(m_cfg, std::move(envelopeText), std::move(expectedVersion), std::move(location));
}
