#include "Await.h"
#include "GistServer.h"
#include "GiteaServer.h"
#include "HttpClient.h"
#include "GistStorage.h"
#include "VaultHistory.h"
#include "VaultStorage.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

using testing::await;

// Our requests and the loopback stand-ins' answers held against the services'
// own published descriptions (installed by scripts/install-deps.sh): GitHub's
// OpenAPI description with its example answers, and Gitea's API types.
class TestStoragePublished : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void githubExamplesDecode();
    void gistStandInAnswersFitTheSchema();
    void gistRequestsFitTheSchema();
    void giteaStandInAnswersFitTheTypes();
    void giteaRequestsFitTheTypes();
    void historyAnswersFitTheDescriptions();

private:
    QJsonObject schema(const QString& name) const
    {
        return m_github.value("components").toObject().value("schemas").toObject().value(name).toObject();
    }
    QJsonObject resolve(QJsonObject obj) const
    {
        const QString ref = obj.value("$ref").toString();
        if (ref.startsWith(u"#/components/schemas/"))
            return schema(ref.section(u'/', -1));
        return obj;
    }
    QStringList properties(const QJsonObject& s) const { return resolve(s).value("properties").toObject().keys(); }
    QJsonObject example(const QString& name) const
    {
        return m_github.value("components").toObject().value("examples").toObject().value(name).toObject();
    }
    QJsonObject requestSchema(const QString& path, const QString& method) const
    {
        return m_github.value("paths").toObject().value(path).toObject().value(method).toObject().value("requestBody")
            .toObject().value("content").toObject().value("application/json").toObject().value("schema").toObject();
    }
    // Members of a TypeScript interface in Gitea's types: name -> required.
    QMap<QString, bool> giteaType(const QString& name) const
    {
        QMap<QString, bool> members;
        const qsizetype start = m_giteaTypes.indexOf(QStringLiteral("\ninterface ") + name + QStringLiteral(" {"));
        if (start < 0)
            return members;
        const qsizetype end = m_giteaTypes.indexOf(QStringLiteral("\n}"), start);
        // The literal is split where "??)" would otherwise read as a trigraph.
        static const QRegularExpression member(QStringLiteral("^    ([A-Za-z_]+)(\\?" "?):"), QRegularExpression::MultilineOption);
        auto it = member.globalMatch(m_giteaTypes.mid(start, end - start));
        while (it.hasNext()) {
            const auto m = it.next();
            members.insert(m.captured(1), m.captured(2).isEmpty());
        }
        return members;
    }
    static void verifySubset(const QStringList& keys, const QStringList& allowed, const char* what)
    {
        for (const QString& k : keys)
            QVERIFY2(allowed.contains(k), qPrintable(QStringLiteral("%1: \"%2\" is not in the published description").arg(what, k)));
    }
    void verifyGiteaShape(const QJsonObject& obj, const QString& type)
    {
        const QMap<QString, bool> members = giteaType(type);
        QVERIFY2(!members.isEmpty(), qPrintable(type));
        verifySubset(obj.keys(), members.keys(), qPrintable(type));
        for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
            if (it.value())
                QVERIFY2(obj.contains(it.key()), qPrintable(type + u'.' + it.key()));
        }
    }
    static QJsonValue getJson(const QString& url, const QByteArray& auth)
    {
        QNetworkRequest request = HttpClient::makeRequest(QUrl(url), {{QStringLiteral("Authorization"), QString::fromLatin1(auth)}});
        const auto r = await(HttpClient::send(request, "GET"));
        const QJsonDocument doc = QJsonDocument::fromJson(r.body);
        return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    }

    QJsonObject m_github;
    QString m_giteaTypes;
};

void TestStoragePublished::initTestCase()
{
    const QString root = qEnvironmentVariable("KR_SOURCE_DIR") + QStringLiteral("/build-api/node_modules/");
    QFile github(root + QStringLiteral("@octokit/openapi/generated/api.github.com.json"));
    QVERIFY2(github.open(QIODevice::ReadOnly), "GitHub's description is missing: run scripts/install-deps.sh");
    m_github = QJsonDocument::fromJson(github.readAll()).object();
    QVERIFY(!m_github.isEmpty());
    QFile gitea(root + QStringLiteral("gitea-js/dist/index.d.ts"));
    QVERIFY2(gitea.open(QIODevice::ReadOnly), "Gitea's types are missing: run scripts/install-deps.sh");
    m_giteaTypes = QString::fromUtf8(gitea.readAll());
}

// GitHub's own example answers decode, with the versions we take from them.
void TestStoragePublished::githubExamplesDecode()
{
    const QJsonArray items = example("base-gist-items").value("value").toArray();
    QVERIFY(!items.isEmpty());
    for (const QJsonValue& v : items) {
        const Gist g = Gist::fromJson(v.toObject());
        QVERIFY(g.files && !g.files->isEmpty());
        QVERIFY(!g.files->first().content); // the list carries no content
        QCOMPARE(g.version(), "u:" + v.toObject().value("updated_at").toString());
    }
    const QJsonObject single = example("gist").value("value").toObject();
    const Gist g = Gist::fromJson(single);
    QCOMPARE(g.version(), "h:" + single.value("history").toArray().first().toObject().value("version").toString());
    QVERIFY(g.files->first().content.has_value());
    QVERIFY(g.hasVersion(g.version()));
}

void TestStoragePublished::gistStandInAnswersFitTheSchema()
{
    GistServer server;
    QVERIFY(server.start());
    server.setToken(QStringLiteral("t"));
    for (int i = 0; i < 3; ++i)
        server.addGist(QStringLiteral("g%1").arg(i), {{"a.json", "{}"}});
    const QString id = server.gists().first().id;
    const QJsonArray list = getJson(server.baseUrl() + "/gists?per_page=2", "token t").toArray();
    QCOMPARE(list.size(), 2);
    const QStringList fileProps = schema("base-gist").value("properties").toObject().value("files").toObject()
                                      .value("additionalProperties").toObject().value("properties").toObject().keys();
    for (const QJsonValue& v : list) {
        verifySubset(v.toObject().keys(), properties(schema("base-gist")), "list item");
        for (const QJsonValue& f : v.toObject().value("files").toObject())
            verifySubset(f.toObject().keys(), fileProps, "list file");
    }
    const QJsonObject single = getJson(server.baseUrl() + "/gists/" + id, "token t").toObject();
    verifySubset(single.keys(), properties(schema("gist-simple")), "single gist");
    for (const QJsonValue& h : single.value("history").toArray())
        verifySubset(h.toObject().keys(), properties(schema("gist-history")), "history entry");
    // "Get a gist revision": the gist as it was at an older version; an unknown version is 404.
    QVERIFY(m_github.value("paths").toObject().contains("/gists/{gist_id}/{sha}"));
    const QString older = single.value("history").toArray().first().toObject().value("version").toString();
    server.editFile(id, "a.json", "{\"v\":2}");
    const QJsonObject revision = getJson(server.baseUrl() + "/gists/" + id + "/" + older, "token t").toObject();
    verifySubset(revision.keys(), properties(schema("gist-simple")), "gist revision");
    QCOMPARE(revision.value("files").toObject().value("a.json").toObject().value("content").toString(), "{}");
    QCOMPARE(revision.value("history").toArray().first().toObject().value("version").toString(), older);
    const QNetworkRequest unknown = HttpClient::makeRequest(
        QUrl(server.baseUrl() + "/gists/" + id + "/" + QString(40, u'0')), {{QStringLiteral("Authorization"), "token t"}});
    QCOMPARE(await(HttpClient::send(unknown, "GET")).status, 404);
    // The paging header in the form GitHub documents.
    const QString link = m_github.value("components").toObject().value("headers").toObject().value("link").toObject()
                             .value("example").toString();
    QVERIFY(link.contains(QStringLiteral("rel=\"next\"")));
}

void TestStoragePublished::gistRequestsFitTheSchema()
{
    GistServer server;
    QVERIFY(server.start());
    server.setToken(QStringLiteral("t"));
    StorageConfig cfg;
    cfg.provider = QStringLiteral("github");
    cfg.github = GithubConfig {server.baseUrl(), QStringLiteral("t")};
    await(VaultStorage::writeEnvelope(cfg, QStringLiteral("{\"v\":1}")));
    await(VaultStorage::writeEnvelope(cfg, QStringLiteral("{\"v\":2}")));
    const auto requests = server.requests();
    const QJsonObject post = requestSchema("/gists", "post");
    const QJsonObject patch = requestSchema("/gists/{gist_id}", "patch");
    QVERIFY(!post.isEmpty() && !patch.isEmpty());
    for (const auto& r : requests) {
        if (r.method == "GET") {
            const QJsonArray params = m_github.value("paths").toObject().value("/gists").toObject().value("get").toObject()
                                          .value("parameters").toArray();
            QStringList names;
            for (const QJsonValue& p : params) {
                const QString ref = p.toObject().value("$ref").toString();
                names << m_github.value("components").toObject().value("parameters").toObject().value(ref.section(u'/', -1))
                             .toObject().value("name").toString();
            }
            verifySubset(r.queryItems().toString().isEmpty() ? QStringList {} : QStringList {"per_page"}, names, "list query");
            continue;
        }
        const QJsonObject s = r.method == "POST" ? post : patch;
        verifySubset(r.json().keys(), s.value("properties").toObject().keys(), r.method.constData());
        for (const QJsonValue& req : s.value("required").toArray())
            QVERIFY(r.json().contains(req.toString()));
        for (const QJsonValue& f : r.json().value("files").toObject())
            QCOMPARE(f.toObject().keys(), QStringList {"content"});
    }
    QCOMPARE(requests.last().method, QByteArray("PATCH"));
}

void TestStoragePublished::giteaStandInAnswersFitTheTypes()
{
    GiteaServer server;
    QVERIFY(server.start());
    server.setToken(QStringLiteral("t"), QStringLiteral("ana"));
    StorageConfig cfg;
    cfg.provider = QStringLiteral("gitea");
    cfg.gitea = GiteaConfig {server.baseUrl(), QStringLiteral("t")};
    await(VaultStorage::writeEnvelope(cfg, QStringLiteral("{\"v\":1}")));
    const QString contents = server.baseUrl() + "/repos/ana/kestrune-vault/contents/kestrune-default.enc.json";
    verifyGiteaShape(getJson(server.baseUrl() + "/user", "token t").toObject(), "User");
    const QJsonObject file = getJson(contents, "token t").toObject();
    verifyGiteaShape(file, "ContentsResponse");
    verifyGiteaShape(file.value("_links").toObject(), "FileLinksResponse");
}

void TestStoragePublished::giteaRequestsFitTheTypes()
{
    GiteaServer server;
    QVERIFY(server.start());
    server.setToken(QStringLiteral("t"), QStringLiteral("ana"));
    StorageConfig cfg;
    cfg.provider = QStringLiteral("gitea");
    cfg.gitea = GiteaConfig {server.baseUrl(), QStringLiteral("t")};
    await(VaultStorage::writeEnvelope(cfg, QStringLiteral("{\"v\":1}")));
    await(VaultStorage::writeEnvelope(cfg, QStringLiteral("{\"v\":2}")));
    int checked = 0;
    for (const auto& r : server.requests()) {
        if (r.method == "GET")
            continue;
        const QString type = r.path.endsWith(u"/user/repos") ? QStringLiteral("CreateRepoOption")
            : r.method == "POST"                             ? QStringLiteral("CreateFileOptions")
                                                             : QStringLiteral("UpdateFileOptions");
        verifyGiteaShape(r.json(), type);
        ++checked;
    }
    QCOMPARE(checked, 4); // file create (404), repository, file create, update
}

// "List gist commits" and Gitea's commits of one path, as the stand-ins serve them and as
// the history client asks for them.
void TestStoragePublished::historyAnswersFitTheDescriptions()
{
    GistServer gists;
    QVERIFY(gists.start());
    gists.setToken(QStringLiteral("t"));
    const QString id = gists.addGist(QStringLiteral("g"), {{"a.json", "{}"}});
    for (int i = 0; i < 4; ++i)
        gists.editFile(id, "a.json", QString::number(i));
    const QJsonObject op = m_github.value("paths").toObject().value("/gists/{gist_id}/commits").toObject().value("get").toObject();
    QVERIFY(!op.isEmpty());
    QStringList params;
    for (const QJsonValue& p : op.value("parameters").toArray())
        params << m_github.value("components").toObject().value("parameters").toObject()
                      .value(p.toObject().value("$ref").toString().section(u'/', -1)).toObject().value("name").toString();
    const QJsonArray page = getJson(gists.baseUrl() + "/gists/" + id + "/commits?per_page=2&page=1", "token t").toArray();
    QCOMPARE(page.size(), 2);
    const QJsonObject commit = schema("gist-commit");
    for (const QJsonValue& v : page) {
        verifySubset(v.toObject().keys(), properties(commit), "gist commit");
        for (const QJsonValue& req : commit.value("required").toArray())
            QVERIFY2(v.toObject().contains(req.toString()), qPrintable(req.toString()));
    }
    StorageConfig cfg;
    cfg.provider = QStringLiteral("github");
    cfg.github = GithubConfig {gists.baseUrl(), QStringLiteral("t")};
    gists.clearRequests();
    QCOMPARE(await(VaultHistory::listVersions(cfg, id, 2, 2)).versions.size(), 2);
    verifySubset(gists.requests().first().queryItems().toString().split(u'&').replaceInStrings(QRegularExpression("=.*"), QString()),
                 params, "gist commits query");

    GiteaServer gitea;
    QVERIFY(gitea.start());
    gitea.setToken(QStringLiteral("t"), QStringLiteral("ana"));
    StorageConfig gcfg;
    gcfg.provider = QStringLiteral("gitea");
    gcfg.gitea = GiteaConfig {gitea.baseUrl(), QStringLiteral("t")};
    await(VaultStorage::writeEnvelope(gcfg, QStringLiteral("{\"v\":1}")));
    await(VaultStorage::writeEnvelope(gcfg, QStringLiteral("{\"v\":2}")));
    const QJsonArray commits = getJson(gitea.baseUrl() + "/repos/ana/kestrune-vault/commits?path=kestrune-default.enc.json&limit=1",
                                       "token t").toArray();
    QCOMPARE(commits.size(), 1);
    const QJsonObject c = commits.first().toObject();
    verifyGiteaShape(c, "Commit");
    verifyGiteaShape(c.value("commit").toObject(), "RepoCommit");
    verifyGiteaShape(c.value("commit").toObject().value("author").toObject(), "CommitUser");
    for (const QJsonValue& p : c.value("parents").toArray())
        verifyGiteaShape(p.toObject(), "CommitMeta");
    // The query members the history client sends are the operation's own.
    const qsizetype op2 = m_giteaTypes.indexOf(QStringLiteral("repoGetAllCommits: ("));
    QVERIFY(op2 > 0);
    const QString query = m_giteaTypes.mid(op2, m_giteaTypes.indexOf(QStringLiteral("}"), op2) - op2);
    gitea.clearRequests();
    QCOMPARE(await(VaultHistory::listVersions(gcfg, QStringLiteral("ana/kestrune-vault/kestrune-default.enc.json"), 1, 10))
                 .versions.size(), 2);
    for (const auto& item : gitea.requests().first().queryItems().queryItems())
        QVERIFY2(query.contains(QStringLiteral("            ") + item.first + u'?'), qPrintable(item.first));
}

QTEST_GUILESS_MAIN(TestStoragePublished)
#include "test_storage_published.moc"
