// The settings the commands read, run as the real program: none yet, a file others may
// read, and `kestrune config` itself.

#include "CliFixture.h"

class TestCliConfig : public QObject, private CliServer {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void withoutSettingsSaysHowToConfigure();
    void configOthersMayReadIsClosedAndTold();
    void configFromTheTerminal();
};

void TestCliConfig::initTestCase()
{
    checkProgram();
}

void TestCliConfig::init()
{
    startServer();
}

void TestCliConfig::withoutSettingsSaysHowToConfigure()
{
    Machine m;
    for (const QStringList& args : {QStringList{"list"}, QStringList{"add", "--title", "x"}, QStringList{"sync"}}) {
        const Result r = m.run(args);
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.errText().startsWith(QStringLiteral("请先配置存储")), r.err.constData());
        QVERIFY(r.errText().contains(QStringLiteral("设置")));
    }
    QVERIFY(!QFileInfo::exists(m.configFile()));
}

// A settings file others could read is closed to 0600, read, and the user told once.
void TestCliConfig::configOthersMayReadIsClosedAndTold()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Any"}).code, 0);
    QVERIFY(::chmod(QFile::encodeName(m.configFile()).constData(), 0644) == 0);
    const Result first = m.run({"list"});
    QCOMPARE(first.code, 0);
    QVERIFY2(first.errText().contains(QStringLiteral("已改为仅本人可读写（0600）")), qPrintable(first.errText()));
    QCOMPARE(QFileInfo(m.configFile()).permissions() & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                         | QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::Permissions());
    const Result again = m.run({"list"});
    QCOMPARE(again.code, 0);
    QCOMPARE(again.errText(), QString());
}

void TestCliConfig::configFromTheTerminal()
{
    Machine m;
    // Without a file: the defaults, one key a line, in the order of the keys.
    const Result fresh = RUN_OK(m, {"config"}, QByteArray());
    QCOMPARE(fresh.lines(),
             (QStringList{"provider\tgitee", "gitee.api\thttps://gitee.com/api/v5", "gitee.token\t",
                          "github.api\thttps://api.github.com", "github.token\t", "gitea.api\t", "gitea.token\t",
                          "http.read\t", "http.write\t", "http.method\tPUT", "http.headers\t"}));
    QVERIFY(!QFileInfo::exists(m.configFile()));

    // A terminal-only setup: provider, address, token from standard input.
    Result r = RUN_OK(m, {"config", "set", "provider", "github"}, QByteArray());
    QCOMPARE(r.lines(), QStringList{QStringLiteral("配置已保存到本机（权限 600）")});
    QVERIFY2(r.errText().contains(QStringLiteral("还需设置：github.token")), r.err.constData());
    QCOMPARE(QFileInfo(m.configFile()).permissions() & 0x0077, QFileDevice::Permissions());
    QCOMPARE(RUN_OK(m, {"config", "set", "github.api", m_server->baseUrl()}, QByteArray()).code, 0);
    r = RUN_OK(m, {"config", "set", "github.token", "-"}, kToken.toUtf8() + "\n");
    QCOMPARE(r.code, 0);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    QVERIFY(!r.outText().contains(kToken));
    QFile file(m.configFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const StorageConfig stored = StorageConfig::fromJson(QJsonDocument::fromJson(file.readAll()).object());
    file.close();
    QCOMPARE(stored.provider, QStringLiteral("github"));
    QCOMPARE(stored.github.api, m_server->baseUrl());
    QCOMPARE(stored.github.token, kToken);
    // The vault works with what was set here.
    QCOMPARE(RUN_OK(m, {"add", "--title", "Set up"}).code, 0);
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), QStringList{"Set up"});

    // Tokens and header values are never shown; header names are.
    QCOMPARE(RUN_OK(m, {"config", "set", "http.headers", "{\"Authorization\": \"Bearer sekrit\"}"}, QByteArray()).code, 0);
    const Result shown = RUN_OK(m, {"config"}, QByteArray());
    QVERIFY(shown.lines().contains(QStringLiteral("github.token\t••••••••")));
    QVERIFY(shown.lines().contains(QStringLiteral("http.headers\t{\"Authorization\":\"••••••••\"}")));
    QVERIFY(!shown.outText().contains(kToken) && !shown.outText().contains(QStringLiteral("sekrit")));

    // Refused values change nothing in the file.
    const QByteArray before = readAll(m.configFile());
    struct Bad {
        QStringList args;
        QString says;
    };
    for (const Bad& bad : {Bad {{"config", "set", "provider", "s3"}, QStringLiteral("存储方式只能是")},
                           Bad {{"config", "set", "http.headers", "{not json"}, QStringLiteral("请求头 JSON 无效")},
                           Bad {{"config", "set", "http.headers", "{\"X-A\": \"a\\nb\"}"}, QStringLiteral("自定义请求头无效")},
                           Bad {{"config", "set", "http.method", "GE T"}, QStringLiteral("写入方法无效")},
                           Bad {{"config", "set", "gitee.token", "-"}, QStringLiteral("标准输入中没有 gitee.token")}}) {
        const Result refused = m.run(bad.args, QByteArray());
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.errText().contains(bad.says), refused.err.constData());
        QCOMPARE(readAll(m.configFile()), before);
    }
    // An address in clear gets the settings screen's warning.
    r = RUN_OK(m, {"config", "set", "github.api", "http://vault.example.org/api"}, QByteArray());
    QVERIFY2(r.errText().contains(QStringLiteral("未加密的 http://")), r.err.constData());

    // On a terminal a token from "-" is asked for without echo.
    const Result tty = m.runOnTerminal({"config", "set", "gitea.token", "-"}, {{QStringLiteral("gitea.token："), "tty-token-123"}});
    QCOMPARE(tty.code, 0);
    QVERIFY2(!tty.outText().contains(QStringLiteral("tty-token-123")), tty.out.constData());
    QVERIFY(readAll(m.configFile()).contains("tty-token-123"));
}

QTEST_GUILESS_MAIN(TestCliConfig)
#include "test_cli_config.moc"
