/*
 * Runs VaultStorage's envelope reads and writes against a GiteaServer that is started afresh for
 * each test row. A test seeds the server or injects an answer, awaits a call, then checks up to
 * three things: the result or error message, the exact requests made, and the bytes left in the
 * repository. The version and location returned by a read are handed to a later write, which is
 * how conflicts and saved round trips are tested. The request log keeps growing until
 * clearRequests(), so a test clears it just before the calls it wants to count.
 */
#include "Await.h"
#include "Errors.h"
#include "GiteaServer.h"
#include "VaultStorage.h"

#include <QtTest>
#include <memory>

using testing::await;
using testing::errorOf;

// Provider "gitea": the envelope is one file in the private repository
// "kestrune-vault" of the token's user, through the repository contents API.
class TestStorageGitea : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void firstWriteMakesTheRepositoryThenUpdates();
    void readsWhatIsThere_data();
    void readsWhatIsThere();
    void rememberedLocation();
    void staleShaIsAConflict_data();
    void staleShaIsAConflict();
    void createWhenOneExistsIsAConflict();
    void contentThatIsNoTextIsAnError_data();
    void contentThatIsNoTextIsAnError();
    void updateOfAFileThatIsGoneIsAnError();
    void errors_data();
    void errors();

private:
    // The default token is the one init() registers; errors() passes another to be turned away.
    // Usable only between init() and cleanup(), as it needs the running server.
    StorageConfig cfg(const QString& token = QStringLiteral("gt0k")) const
    {
        StorageConfig c;
        c.provider = QStringLiteral("gitea");
        // The surplus slashes have to be trimmed by the code under test: the expected paths begin
        // with a single one, as in /api/v1/user.
        c.gitea.api = m_server->baseUrl() + QStringLiteral("//");
        c.gitea.token = token;
        return c;
    }
    QStringList lines() const
    {
        // Gives entries such as "GET /api/v1/user" in order of arrival, so comparing the list
        // checks number, order and target of the requests together.
        QStringList out;
        for (const auto& r : m_server->requests())
            out << QString::fromLatin1(r.method) + u' ' + r.path;
        return out;
    }
    QByteArray stored() const
    {
        // The two markers tell a repository that was not created from one lacking the file, and
        // both from a file that is empty.
        const auto repo = m_server->repo(QStringLiteral("ana"), QStringLiteral("kestrune-vault"));
        return repo ? repo->files.value(kFile, "<missing>") : QByteArray("<no repository>");
    }
    void seed(const QByteArray& bytes)
    {
        // Puts the file in place without going through VaultStorage, so a test can begin from a
        // state the code under test didn't make.
        GiteaServer::Repo repo;
        repo.owner = QStringLiteral("ana");
        repo.name = QStringLiteral("kestrune-vault");
        repo.files.insert(kFile, bytes);
        m_server->addRepo(repo);
    }

    std::unique_ptr<GiteaServer> m_server;
    const QString kFile = QStringLiteral("kestrune-default.enc.json");
    // Spells out owner, repository and file name again; it must change together with kFile, seed()
    // and the user set in init().
    const QString kContents = QStringLiteral("/api/v1/repos/ana/kestrune-vault/contents/kestrune-default.enc.json");
    // The non-ASCII character makes text and UTF-8 bytes differ in length, so a wrong encoding
    // shows up in stored().
    const QString kEnvelope = QStringLiteral("{\"v\":1,\"data\":\"库\"}");
};

void TestStorageGitea::init()
{
    // QtTest calls this before every row, so no repository, injected answer or logged request
    // carries over to the next.
    m_server = std::make_unique<GiteaServer>();
    QVERIFY(m_server->start());
    // Ties the token to the user ana, whose name the code learns from /api/v1/user and puts into
    // the repository path.
    m_server->setToken(QStringLiteral("gt0k"), QStringLiteral("ana"));
}

void TestStorageGitea::cleanup()
{
    m_server.reset();
}

void TestStorageGitea::firstWriteMakesTheRepositoryThenUpdates()
{
    QVERIFY(!await(VaultStorage::readEnvelope(cfg())).has_value()); // no repository: no envelope
    m_server->clearRequests();
    await(VaultStorage::writeEnvelope(cfg(), kEnvelope));
    // The file isn't found, so a create is tried first; when that fails for want of a repository,
    // the repository is made and the same POST repeated. An existing repository thus costs no
    // extra request.
    QCOMPARE(lines(), (QStringList {"GET /api/v1/user", "GET " + kContents, "POST " + kContents,
                                    "POST /api/v1/user/repos", "POST " + kContents}));
    const auto repo = m_server->repo("ana", "kestrune-vault");
    QVERIFY(repo && repo->isPrivate && repo->autoInit);
    // keys() is sorted, so this is the complete set of members sent; one more or one fewer fails.
    // Index 3 is the POST to /user/repos.
    QCOMPARE(m_server->requests().at(3).json().keys(),
             (QStringList {"auto_init", "description", "name", "private"}));
    // Index 4 is the repeated create. It carries no sha, because there is no earlier blob to
    // replace.
    const QJsonObject create = m_server->requests().at(4).json();
    QCOMPARE(create.value("content").toString(), QString::fromLatin1(kEnvelope.toUtf8().toBase64()));
    QVERIFY(!create.contains("sha"));
    QCOMPARE(stored(), kEnvelope.toUtf8());
    for (const auto& r : m_server->requests())
        QCOMPARE(r.header("Authorization").value_or(""), QByteArray("token gt0k"));

    m_server->clearRequests();
    await(VaultStorage::writeEnvelope(cfg(), QStringLiteral("second")));
    QCOMPARE(lines(), (QStringList {"GET /api/v1/user", "GET " + kContents, "PUT " + kContents}));
    // The sha sent is that of the first envelope, taken from the GET just before, so the PUT
    // replaces exactly what was read.
    QCOMPARE(m_server->requests().at(2).json().value("sha").toString(), GiteaServer::blobSha(kEnvelope.toUtf8()));
    QCOMPARE(stored(), QByteArray("second"));
    QCOMPARE(await(VaultStorage::readEnvelope(cfg())).value_or("<none>"), QStringLiteral("second"));
}

void TestStorageGitea::readsWhatIsThere_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("envelope") << QByteArray("{\"v\":1}");
    QTest::newRow("empty file") << QByteArray();
    // 5000 characters of three bytes each, 15000 bytes before Base64.
    QTest::newRow("long, non-ASCII") << QString(5000, QChar(0x5E93)).toUtf8();
}

void TestStorageGitea::readsWhatIsThere()
{
    QFETCH(QByteArray, bytes);
    seed(bytes);
    const RemoteRead r = await(VaultStorage::readVersioned(cfg()));
    QCOMPARE(r.text.value_or("<none>").toUtf8(), bytes);
    // The version is the blob's sha, which a later write can send back as it stands.
    QCOMPARE(r.version, GiteaServer::blobSha(bytes));
    QCOMPARE(r.location, QStringLiteral("ana/kestrune-vault/") + kFile);
    // No known version was passed in, so there was nothing to be unchanged from.
    QVERIFY(!r.unchanged);
}

void TestStorageGitea::rememberedLocation()
{
    seed(kEnvelope.toUtf8());
    const RemoteRead first = await(VaultStorage::readVersioned(cfg()));
    m_server->clearRequests();
    // The remembered location makes the /user lookup needless, and the remembered version lets the
    // answer be reported as unchanged.
    const RemoteRead again = await(VaultStorage::readVersioned(cfg(), first.version, first.location));
    QCOMPARE(lines(), QStringList {"GET " + kContents}); // one round trip
    QVERIFY(again.unchanged);

    // The conditional write is one PUT carrying the sha.
    m_server->clearRequests();
    const RemoteWrite w = await(VaultStorage::writeVersioned(cfg(), "next", first.version, first.location));
    QCOMPARE(lines(), QStringList {"PUT " + kContents});
    // The write returns the new blob's sha, so another write can follow without a read in between.
    QCOMPARE(w.version, GiteaServer::blobSha("next"));
    QCOMPARE(w.location, first.location);

    // A location that went away (say a renamed account) falls back to the user's own repository.
    m_server->clearRequests();
    // The version is left empty so that the text itself comes back; "next" also proves that the
    // write above arrived.
    const RemoteRead moved = await(VaultStorage::readVersioned(cfg(), QString(), "bob/kestrune-vault/" + kFile));
    QCOMPARE(lines(), (QStringList {"GET /api/v1/repos/bob/kestrune-vault/contents/" + kFile, "GET /api/v1/user",
                                    "GET " + kContents}));
    QCOMPARE(moved.text.value_or("<none>"), QStringLiteral("next"));
}

void TestStorageGitea::staleShaIsAConflict_data()
{
    // The server may answer a stale sha with either status, and both have to end as the same
    // ConflictError.
    QTest::addColumn<int>("status");
    QTest::newRow("409") << 409;
    QTest::newRow("422") << 422;
}

void TestStorageGitea::staleShaIsAConflict()
{
    QFETCH(int, status);
    m_server->setStaleShaStatus(status);
    seed(kEnvelope.toUtf8());
    const RemoteRead r = await(VaultStorage::readVersioned(cfg()));
    // Changes the file after the read, which makes r.version stale.
    m_server->putFile("ana", "kestrune-vault", kFile, "theirs");
    m_server->clearRequests();
    QCOMPARE(errorOf<ConflictError>([&] { await(VaultStorage::writeVersioned(cfg(), "mine", r.version, r.location)); }),
             QStringLiteral("远端密文已被其他设备修改"));
    QCOMPARE(lines(), QStringList {"PUT " + kContents}); // not retried
    QCOMPARE(stored(), QByteArray("theirs"));
}

void TestStorageGitea::createWhenOneExistsIsAConflict()
{
    seed("theirs");
    // An empty version means that the writer knows of no envelope, so finding one is a conflict
    // and not a reason to overwrite it.
    QCOMPARE(errorOf<ConflictError>([&] { await(VaultStorage::writeVersioned(cfg(), "mine", QString())); }),
             QStringLiteral("远端密文已被其他设备修改"));
    QCOMPARE(stored(), QByteArray("theirs"));
}

void TestStorageGitea::contentThatIsNoTextIsAnError_data()
{
    // A QJsonValue column can hold Undefined, which stands for a member left out, as distinct from
    // null.
    QTest::addColumn<QJsonValue>("content");
    QTest::addColumn<QString>("expected");
    const QString none = QStringLiteral("Gitea 文件格式无效：回答中没有文件内容（文件可能超过服务器 API 的大小上限）");
    // Gitea sends null for a blob above its API size limit ([api] DEFAULT_MAX_BLOB_SIZE).
    QTest::newRow("null, as for a large file") << QJsonValue(QJsonValue::Null) << none;
    QTest::newRow("left out") << QJsonValue(QJsonValue::Undefined) << none;
    // The Base64 is valid but decodes to bytes FF and FE, which cannot occur in UTF-8, so the
    // failure comes one step later and has its own message.
    QTest::newRow("not UTF-8") << QJsonValue(QString::fromLatin1(QByteArray("{\"v\":1,\xff\xfe}").toBase64()))
                               << QStringLiteral("Gitea 文件的内容不是 UTF-8 文本");
}

// Not an empty vault: a save after such a read would create over the real one.
void TestStorageGitea::contentThatIsNoTextIsAnError()
{
    QFETCH(QJsonValue, content);
    QFETCH(QString, expected);
    seed(kEnvelope.toUtf8());
    // A ContentsResponse as Gitea gives it, but for the content.
    QJsonObject answer {
        {"name", kFile}, {"path", kFile}, {"type", "file"}, {"encoding", "base64"},
        {"size", 20000000}, {"sha", GiteaServer::blobSha(kEnvelope.toUtf8())},
    };
    if (!content.isUndefined())
        answer.insert("content", content);
    const QByteArray body = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    // Two answers are needed: one for readVersioned and one for the GET that writeEnvelope makes
    // before it writes.
    m_server->inject("GET", kFile, 200, body, 2);
    QCOMPARE(errorOf<DecodingError>([&] { await(VaultStorage::readVersioned(cfg())); }), expected);
    QCOMPARE(errorOf<DecodingError>([&] { await(VaultStorage::writeEnvelope(cfg(), QStringLiteral("mine"))); }),
             expected);
    // The failed save must have left the real envelope as it was.
    QCOMPARE(stored(), kEnvelope.toUtf8());
}

void TestStorageGitea::updateOfAFileThatIsGoneIsAnError()
{
    seed(kEnvelope.toUtf8());
    const RemoteRead r = await(VaultStorage::readVersioned(cfg()));
    // Gone since the read (or out of the token's sight): Gitea's own 404 answer.
    m_server->inject("PUT", kFile, 404);
    m_server->clearRequests();
    // The message must say that the file or repository is gone or out of reach; the conflict text
    // would wrongly blame another device.
    QCOMPARE(errorOf<AppError>([&] { await(VaultStorage::writeVersioned(cfg(), "mine", r.version, r.location)); }),
             QStringLiteral("写入 Gitea 文件失败：仓库或文件已不存在，或令牌无权访问该仓库（HTTP 404）"));
    QCOMPARE(lines(), QStringList {"PUT " + kContents}); // not taken for a conflict
}

void TestStorageGitea::errors_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expected");
    // Status 0 injects nothing: the unregistered token alone brings the 401.
    QTest::newRow("bad token") << "nope" << QByteArray() << QString() << 0
                               << QStringLiteral("Gitea 令牌无效或缺少仓库权限（HTTP 401）");
    // Reached only after the first create has failed for want of a repository, so this covers an
    // error late in the sequence.
    QTest::newRow("token without repository scope") << "gt0k" << QByteArray("POST") << QStringLiteral("/user/repos") << 403
                                                    << QStringLiteral("Gitea 令牌无效或缺少仓库权限（HTTP 403）");
    QTest::newRow("server error on the file") << "gt0k" << QByteArray("GET") << QStringLiteral(".enc.json") << 500
                                              << QStringLiteral("读取 Gitea 文件失败：HTTP 500");
    // A 404 on the user lookup is an error, unlike a 404 on the file, which reads as no envelope
    // yet.
    QTest::newRow("no such API") << "gt0k" << QByteArray("GET") << QStringLiteral("/user") << 404
                                 << QStringLiteral("读取 Gitea 用户失败：HTTP 404");
}

void TestStorageGitea::errors()
{
    QFETCH(QString, token);
    QFETCH(QByteArray, method);
    QFETCH(QString, suffix);
    QFETCH(int, status);
    QFETCH(QString, expected);
    if (status)
        m_server->inject(method, suffix, status);
    QCOMPARE(errorOf<AppError>([&] { await(VaultStorage::writeEnvelope(cfg(token), kEnvelope)); }), expected);
    // A failed write must not leave a repository behind; the status 500 row is exempt from this
    // check.
    QVERIFY(!m_server->repo("ana", "kestrune-vault") || status == 500);

    StorageConfig empty = cfg();
    // A lone slash is nothing once trimmed, so it counts as no address and gets the message asking
    // for one.
    empty.gitea.api = QStringLiteral("/");
    QCOMPARE(errorOf<AppError>([&] { await(VaultStorage::readEnvelope(empty)); }), QStringLiteral("请先配置 Gitea API 地址"));
}

// Needs no display: a QCoreApplication supplies the event loop.
QTEST_GUILESS_MAIN(TestStorageGitea)
#include "test_storage_gitea.moc"
