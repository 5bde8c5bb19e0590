// What the gist client says when a write or read goes wrong: refused tokens, failed and
// undecodable answers, unusable addresses, the network, rate limits, writes the answer
// does not confirm, a deadline and redirects, against a loopback gist service.
#include "Errors.h"
#include "GistFixture.h"
#include "HttpClient.h"
#include "LoopbackHttp.h"

#include <QtTest>

using testing::await;
using testing::errorOf;

// Each test provokes failures, by an injected answer, a wrong setting or a server that is gone,
// and mostly compares the type and text of the error that errorOf() returns. An injected answer
// takes the place of the server's own for its method and path, so the stored gists stay as they
// were. Several tests also compare the request log, because a failure has to stop the client
// before its next step. The fixture makes a new server before each test and row, but HttpClient's
// deadline is shared by the whole program and has to be put back.
class TestStorageGistErrors : public GistFixture {
    Q_OBJECT
private slots:
    // ---- honest errors ----

    void badToken()
    {
        // The vault exists, so an empty result here would be wrong: a refused token has to be an
        // error, or a write would take it for no vault.
        m_server->addGist(kTag, {{kFile, kEnvelope}});
        const QString githubMessage = QStringLiteral("Token无效或缺少gist 写入权限（HTTP 401）");
        QCOMPARE(errorOf<AppError>([&] { read(github("wrong")); }), githubMessage);
        m_server->clearRequests();
        QCOMPARE(errorOf<AppError>([&] { write(github("wrong"), kEnvelope); }), githubMessage);
        QCOMPARE(lines(), QStringList {"GET /gists?per_page=100"});

        useGitee();
        QCOMPARE(errorOf<AppError>([&] { read(gitee("wrong")); }),
                 QStringLiteral("Gitee 私人令牌无效或缺少gists 和 user_info 权限（HTTP 401）"));
        QCOMPARE(errorOf<AppError>([&] { read(gitee(QString())); }),
                 QStringLiteral("Gitee 私人令牌无效或缺少gists 和 user_info 权限（HTTP 401）"));
    }

    void failuresStopTheWrite()
    {
        // A failed list says nothing about whether a vault exists, so the write has to end there
        // without a POST.
        m_server->injectStatus("GET", "/gists", 500);
        QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }), QStringLiteral("读取 Gist 列表失败：HTTP 500"));
        QCOMPARE(lines(), QStringList {"GET /gists?per_page=100"});
        QVERIFY(m_server->gists().isEmpty());

        // This time the list succeeds and is empty, so the write gets as far as creating the gist
        // and reports that step.
        m_server->injectStatus("POST", "/gists", 422);
        QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }), QStringLiteral("写入 Gist失败：HTTP 422"));
        m_server->injectStatus("GET", "/gists", 404);
        QCOMPARE(errorOf<AppError>([&] { read(github()); }), QStringLiteral("读取 Gist 列表失败：HTTP 404"));
    }

    void undecodableAnswers()
    {
        m_server->injectResponse("GET", "/gists", 200, "<html>busy</html>", 2);
        QVERIFY(errorOf<DecodingError>([&] { read(github()); }).contains(u"JSON"));
        QVERIFY(errorOf<DecodingError>([&] { write(github(), kEnvelope); }) != QStringLiteral("<no error>"));
        QCOMPARE(m_server->requests().size(), 2); // the write stopped after the list

        // Carries the vault's tag and no id, without which the gist could be neither read nor
        // updated.
        m_server->injectResponse("GET", "/gists", 200, R"([{"description":"KR-933b5bde","files":{}}])");
        QVERIFY(errorOf<DecodingError>([&] { read(github()); }).contains(u"id"));
        m_server->injectResponse("GET", "/gists", 200, R"({"id":"1"})");
        QVERIFY(errorOf<DecodingError>([&] { read(github()); }) != QStringLiteral("<no error>"));

        // The list is genuine here, and only the gist's own answer is cut off after its first
        // brace.
        const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
        m_server->injectResponse("GET", "/gists/" + id, 200, "{");
        QVERIFY(errorOf<DecodingError>([&] { read(github()); }) != QStringLiteral("<no error>"));
    }

    void missingOrInvalidApiSendsNothing()
    {
        for (const QString& api : {QString(), QStringLiteral("///")}) {
            StorageConfig cfg = github();
            cfg.github.api = api;
            QCOMPARE(errorOf<AppError>([&] { read(cfg); }), QStringLiteral("请先配置 Gist API 地址"));
            QCOMPARE(errorOf<AppError>([&] { write(cfg, kEnvelope); }), QStringLiteral("请先配置 Gist API 地址"));
            StorageConfig g = gitee();
            g.gitee.api = api;
            QCOMPARE(errorOf<AppError>([&] { read(g); }), QStringLiteral("请先配置 Gist API 地址"));
        }
        // A root on the live server that cannot form an address: refused before sending.
        StorageConfig cfg = github();
        cfg.github.api = m_server->baseUrl() + QStringLiteral("/api v3");
        QVERIFY(errorOf<AppError>([&] { read(cfg); }).startsWith(QStringLiteral("Gist API 地址无效")));
        QVERIFY(errorOf<AppError>([&] { write(cfg, kEnvelope); }).startsWith(QStringLiteral("Gist API 地址无效")));
        // The log was not cleared since the start. The last root has the server's own host and
        // port, so a request sent with it would show up here.
        QVERIFY(m_server->requests().isEmpty());
    }

    void transportError()
    {
        QString api;
        {
            // Starting a server and letting it go gives an address whose port was just in use and
            // now has no listener, so the connection is refused.
            GistServer gone;
            QVERIFY(gone.start());
            api = gone.baseUrl();
        }
        StorageConfig cfg = github();
        cfg.github.api = api;
        QVERIFY(errorOf<TransportError>([&] { read(cfg); }).startsWith(QStringLiteral("无法连接服务器")));
        QVERIFY(errorOf<TransportError>([&] { write(cfg, kEnvelope); }).startsWith(QStringLiteral("无法连接服务器")));
    }

    void rateLimits_data()
    {
        using Headers = QList<QPair<QByteArray, QByteArray>>;
        QTest::addColumn<int>("status");
        QTest::addColumn<Headers>("headers");
        QTest::addColumn<QString>("expected");
        // The reset time is given as seconds since the epoch, here ten minutes ahead, whereas
        // retry-after below is a number of seconds to wait.
        const QByteArray soon = QByteArray::number(QDateTime::currentSecsSinceEpoch() + 600);
        QTest::newRow("403, none remaining") << 403 << Headers {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", soon}}
                                             << QStringLiteral("请求过于频繁，服务器暂时限制了访问，请在10 分钟后重试（HTTP 403）");
        QTest::newRow("403, retry-after") << 403 << Headers {{"retry-after", "60"}}
                                          << QStringLiteral("请求过于频繁，服务器暂时限制了访问，请在60 秒后重试（HTTP 403）");
        QTest::newRow("429 without a time") << 429 << Headers {}
                                            << QStringLiteral("请求过于频繁，服务器暂时限制了访问，请在稍后重试（HTTP 429）");
        // 403 has two meanings: with quota left it is the token that was refused, so the client
        // must look at the headers before it picks a message.
        QTest::newRow("403 with quota left is the token") << 403 << Headers {{"x-ratelimit-remaining", "4999"}}
                                                          << QStringLiteral("Token无效或缺少gist 写入权限（HTTP 403）");
    }

    void rateLimits()
    {
        using Headers = QList<QPair<QByteArray, QByteArray>>;
        QFETCH(int, status);
        // The alias is needed because the comma inside QPair would split the macro's arguments.
        QFETCH(Headers, headers);
        QFETCH(QString, expected);
        m_server->injectResponse("GET", "/gists", status, R"({"message":"API rate limit exceeded"})", 1, headers);
        QString message = errorOf<AppError>([&] { read(github()); });
        // The reset time is computed against the clock: a second may pass.
        message.replace(QStringLiteral("在9 分钟后"), QStringLiteral("在10 分钟后"));
        QCOMPARE(message, expected);
    }

    void writeRefusedWith404LacksTheScope()
    {
        // The list has answered this token, so a 404 on the POST is put down to a missing
        // permission and not to a wrong address.
        m_server->injectStatus("POST", "/gists", 404);
        QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }),
                 QStringLiteral("令牌没有创建或修改 Gist 的权限（需要 gist 权限，HTTP 404）"));
    }

    void writeMustBeConfirmed_data()
    {
        const QString unconfirmed = QStringLiteral("写入 Gist 未得到确认：服务器的回答中没有刚写入的文件");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("updateError");
        QTest::newRow("empty object") << QByteArray("{}") << unconfirmed;
        QTest::newRow("not JSON") << QByteArray("<html>ok</html>") << unconfirmed;
        QTest::newRow("gist without our file") << QByteArray(R"({"id":"x1","files":{"other.txt":{"content":"a"}}})")
                                               << unconfirmed;
        // A conditional update answered with another text: a writer right after us. Read and merge again.
        QTest::newRow("our file, other content")
            << QByteArray(R"({"id":"x1","files":{"kestrune-default.enc.json":{"content":"stale"}}})")
            << QStringLiteral("远端密文已被其他设备修改");
    }

    // Tries the answer three ways: as the reply to a creation, to an update after a search, and to
    // an update of a version read before. A success status is not enough in any of them; the
    // answer has to hold the file just written.
    void writeMustBeConfirmed()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, updateError);
        const QString unconfirmed = QStringLiteral("写入 Gist 未得到确认：服务器的回答中没有刚写入的文件");
        m_server->injectResponse("POST", "/gists", 201, answer);
        QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }), unconfirmed);
        // The same for an update of an existing gist (the answer names it "x1").
        m_server->clearGists();
        const QString id = m_server->addGist(kTag, {{kFile, "old"}});
        // With the real id in place of x1, a row that names a gist is turned down for its files
        // and not for naming another gist.
        m_server->injectResponse("PATCH", "/gists/" + id, 200, QByteArray(answer).replace("x1", id.toUtf8()));
        QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }), unconfirmed);
        // An update of the version read: another text in the answer is a writer right after us.
        const RemoteRead r = await(VaultStorage::readVersioned(github()));
        m_server->injectResponse("PATCH", "/gists/" + id, 200, QByteArray(answer).replace("x1", id.toUtf8()));
        // The version read is the condition here, so other text in the answer means a conflict to
        // merge, where the plain write above only reports that confirmation is lacking.
        QCOMPARE(errorOf<AppError>([&] { await(VaultStorage::writeVersioned(github(), kEnvelope, r.version, r.location)); }),
                 updateError);
    }

    // Gitee's answers carry no history and the write has no condition: only the text
    // in the answer, or a read-back when the answer leaves it out, shows that ours is stored.
    void giteeWriteIsConfirmed_data()
    {
        QTest::addColumn<QString>("answerContent"); // "<absent>": the answer leaves it out
        QTest::addColumn<bool>("storedOurs");       // what the gist holds when the answer comes
        QTest::addColumn<QStringList>("requests");  // after the PATCH
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("answer shows ours") << "mine" << true << QStringList {} << true;
        QTest::newRow("answer shows another text") << "theirs" << false << QStringList {} << false;
        // Without the text the answer proves nothing, so the client reads the gist once more and
        // compares what is stored.
        QTest::newRow("answer without the text, ours stored") << "<absent>" << true << QStringList {"GET"} << true;
        QTest::newRow("answer without the text, not stored") << "<absent>" << false << QStringList {"GET"} << false;
    }

    void giteeWriteIsConfirmed()
    {
        QFETCH(QString, answerContent);
        QFETCH(bool, storedOurs);
        QFETCH(QStringList, requests);
        QFETCH(bool, confirmed);
        useGitee();
        const QString id = m_server->addGist(kTag, {{kFile, "old"}});
        const RemoteRead r = await(VaultStorage::readVersioned(gitee(), QString(), id));
        // The injected answer stands for the PATCH; the store holds what the row says.
        if (storedOurs)
            m_server->editFile(id, kFile, "mine");
        QJsonObject file {{"filename", kFile}};
        if (answerContent != u"<absent>")
            file.insert("content", answerContent);
        const QJsonObject answer {{"id", id}, {"description", kTag}, {"files", QJsonObject {{kFile, file}}}};
        m_server->injectResponse("PATCH", "/gists/" + id, 200, QJsonDocument(answer).toJson());
        m_server->clearRequests();
        QString outcome;
        // The new version on success and the error text on failure share one string, so a single
        // comparison covers both outcomes.
        try {
            outcome = await(VaultStorage::writeVersioned(gitee(), "mine", r.version, r.location)).version;
        } catch (const KrError& e) {
            outcome = e.description();
        }
        QCOMPARE(outcome, confirmed ? VaultStorage::contentVersion("mine") : QStringLiteral("远端密文已被其他设备修改"));
        QStringList methods;
        for (const auto& request : m_server->requests())
            methods << QString::fromLatin1(request.method);
        QCOMPARE(methods, QStringList {"PATCH"} + requests);
    }

    void tricklingAnswerMeetsTheDeadline()
    {
        // 1500 ms are shown as 1 second in the message below, cut to whole seconds.
        HttpClient::setDeadlineMs(1500);
        m_server->addGist(kTag, {{kFile, kEnvelope}});
        m_server->injectTrickle("GET", "/gists", 200); // a byte every 0.2 s: never 60 s of silence
        QElapsedTimer timer;
        timer.start();
        const QString message = errorOf<TransportError>([&] { read(github()); });
        // Put back before the checks, because a failing QCOMPARE returns from the function at once
        // and would leave the short deadline to the tests after it.
        HttpClient::setDeadlineMs(HttpClient::kDeadlineMs);
        QCOMPARE(message, QStringLiteral("网络请求超时：1 秒内没有完成"));
        // Far above the 1.5 s deadline and far below 60 s, so it tells the deadline from the
        // silence limit even on a slow machine.
        QVERIFY(timer.elapsed() < 10000);
    }

    void credentialsStayOnTheOrigin()
    {
        // Answers any request with a valid empty list, so a client that followed the redirect
        // would get a plausible result and no error.
        LoopbackHttp elsewhere([](const HttpRequest&) { return HttpReply {200, "[]"}; });
        QVERIFY(elsewhere.start());
        for (const QByteArray& method : {QByteArray("GET"), QByteArray("POST")}) {
            // 302 is a common redirect for a GET; 307 keeps method and body, so following it would
            // hand the envelope to the other host as well.
            m_server->injectResponse(method, "/gists", method == "GET" ? 302 : 307, "", 1,
                                     {{"Location", (elsewhere.origin() + "/gists").toUtf8()}});
            if (method == "GET")
                QVERIFY(errorOf<TransportError>([&] { read(github()); }).startsWith(QStringLiteral("服务器把请求转到了其他地址")));
            else
                QVERIFY(errorOf<TransportError>([&] { write(github(), kEnvelope); }).startsWith(QStringLiteral("服务器把请求转到了其他地址")));
        }
        QVERIFY(elsewhere.requests().isEmpty()); // neither the token nor the envelope left

        // A raw address on a host that is not the provider's is fetched without the token.
        m_server->setTruncateAbove(4);
        const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
        LoopbackHttp raw([&](const HttpRequest&) { return HttpReply {200, kEnvelope.toUtf8(), "text/plain"}; });
        QVERIFY(raw.start());
        // The text is cut and marked as truncated, so the client has to follow raw_url, which here
        // points at the other server.
        QJsonObject file {{"content", "{\"v\""}, {"truncated", true}, {"raw_url", raw.origin() + "/raw/" + kFile}};
        QJsonObject gist {{"id", id}, {"description", kTag}, {"updated_at", "2024-01-01T00:00:00Z"}};
        gist.insert("files", QJsonObject {{kFile, file}});
        const QByteArray single = QJsonDocument(gist).toJson();
        m_server->injectResponse("GET", "/gists/" + id, 200, single);
        QCOMPARE(read(github()).value_or("<none>"), kEnvelope);
        QCOMPARE(raw.requests().size(), 1);
        QVERIFY(!raw.requests().first().header("Authorization"));
    }
};

QTEST_GUILESS_MAIN(TestStorageGistErrors)
#include "test_storage_gist_errors.moc"
#include "moc_GistFixture.cpp"
