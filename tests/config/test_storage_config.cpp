/*
 * Checks StorageConfig as a plain value: its defaults, the warning about addresses without
 * encryption, the decision whether the selected provider is usable, and its strict JSON form. The
 * tables give one case per row, and the method of the same name builds its configuration anew for
 * each, so rows do not influence one another. The decoding tests begin with one complete JSON text
 * and change single members of it, which ties a refusal to the member that was changed.
 */
#include "Errors.h"
#include "StorageConfig.h"

#include <QJsonDocument>
#include <QtTest>

class TestStorageConfig : public QObject {
    Q_OBJECT
private slots:
    void defaults();
    void clearTextWarning_data();
    void clearTextWarning();
    void isConfigured_data();
    void isConfigured();
    void jsonRoundTrip();
    void decodeRejects_data();
    void decodeRejects();
    void decodeIgnoresUnknownMembers();
};

namespace {

// Text that is not a JSON object gives an empty object here, not an error. A slip in fullJson()
// therefore shows up later, as members that fromJson() misses.
QJsonObject parse(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// The full JSON form with every member, for editing in the tables.
QByteArray fullJson()
{
    // The provider, the method and useTouchID differ from the defaults, and each token has its own
    // value, so a member that was skipped or read from the wrong section is noticed. The headers
    // are themselves JSON kept as text, hence the escaped quotes.
    return R"({"provider":"github","vault":"default",
        "gitee":{"api":"https://gitee.example/api/v5","token":"g1"},
        "github":{"api":"https://api.github.example","token":"h2"},
        "gitea":{"api":"https://tea.example/api/v1","token":"t3"},
        "http":{"read":"https://r.example/v","write":"https://w.example/v","method":"POST","headers":"{\"X-A\":\"1\"}"},
        "useTouchID":true})";
}

} // namespace

void TestStorageConfig::defaults()
{
    const StorageConfig cfg;
    QCOMPARE(cfg.provider, QStringLiteral("gitee"));
    QCOMPARE(cfg.vault, QStringLiteral("default"));
    // Only the scheme and the path are pinned for the two preset addresses; the host is left open.
    QCOMPARE(QUrl(cfg.gitee.api).path(), QStringLiteral("/api/v5"));
    QCOMPARE(QUrl(cfg.gitee.api).scheme(), QStringLiteral("https"));
    QVERIFY(cfg.gitee.token.isEmpty());
    QCOMPARE(QUrl(cfg.github.api).scheme(), QStringLiteral("https"));
    QVERIFY(QUrl(cfg.github.api).path().isEmpty());
    QVERIFY(cfg.github.token.isEmpty());
    // These two start without an address, so selecting one of them is not enough to be configured.
    QVERIFY(cfg.gitea.api.isEmpty() && cfg.gitea.token.isEmpty());
    QVERIFY(cfg.http.read.isEmpty() && cfg.http.write.isEmpty() && cfg.http.headers.isEmpty());
    QCOMPARE(cfg.http.method, QStringLiteral("PUT"));
    QVERIFY(!cfg.useTouchID);
}

void TestStorageConfig::clearTextWarning_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("address"); // the selected provider's address (both for "http")
    QTest::addColumn<bool>("warns");
    QTest::newRow("https") << "gitea" << "https://git.example/api/v1" << false;
    QTest::newRow("http, LAN host") << "gitea" << "http://git.lan:3000/api/v1" << true;
    QTest::newRow("http, LAN address") << "github" << "http://192.168.1.9/api" << true;
    // The scheme has to be compared without regard to case.
    QTest::newRow("HTTP upper case") << "gitee" << "HTTP://git.example/api/v5" << true;
    QTest::newRow("loopback v4") << "gitea" << "http://127.0.0.1:3000/api/v1" << false;
    QTest::newRow("loopback v4, other address") << "gitea" << "http://127.8.0.1/api/v1" << false;
    QTest::newRow("loopback v6") << "gitea" << "http://[::1]:3000/api/v1" << false;
    QTest::newRow("localhost") << "http" << "http://localhost:8080/v.json" << false;
    QTest::newRow("custom http off the machine") << "http" << "http://nas.home/v.json" << true;
    // Without a scheme there is no sign of unencrypted HTTP, so no warning is expected; the same
    // goes for the empty address below.
    QTest::newRow("not an address") << "gitea" << "git.example" << false;
    QTest::newRow("empty") << "gitea" << "" << false;
}

void TestStorageConfig::clearTextWarning()
{
    QFETCH(QString, provider);
    QFETCH(QString, address);
    QFETCH(bool, warns);
    StorageConfig cfg;
    cfg.provider = provider;
    // Gives the other providers addresses that cause no warning, so a warning can come only from
    // the one under test.
    cfg.gitee.api = cfg.github.api = cfg.gitea.api = QStringLiteral("https://safe.example");
    cfg.http.read = cfg.http.write = QStringLiteral("https://safe.example/v.json");
    if (provider == u"gitee")
        cfg.gitee.api = address;
    else if (provider == u"github")
        cfg.github.api = address;
    else if (provider == u"gitea")
        cfg.gitea.api = address;
    else
        cfg.http.write = address;
    QCOMPARE(!StorageConfig::clearTextWarning(cfg).isEmpty(), warns);
    // Only the selected provider counts.
    cfg.provider = provider == u"gitea" ? QStringLiteral("github") : QStringLiteral("gitea");
    if (provider != u"github")
        QCOMPARE(StorageConfig::clearTextWarning(cfg), QString());
}

void TestStorageConfig::isConfigured_data()
{
    QTest::addColumn<StorageConfig>("cfg");
    QTest::addColumn<bool>("expected");

    QTest::newRow("default: gitee without token") << StorageConfig() << false;
    // Edited from row to row: streaming it into the table copies its state at that point, so later
    // changes do not reach earlier rows.
    StorageConfig c;
    c.gitee.token = QStringLiteral("t");
    QTest::newRow("gitee with token") << c << true;
    c.gitee.api.clear();
    QTest::newRow("gitee without api") << c << false;

    c = StorageConfig();
    c.provider = QStringLiteral("github");
    // Only emptiness matters; a token is not trimmed before the check.
    c.github.token = QStringLiteral(" ");
    QTest::newRow("github, blank token counts") << c << true;
    // The token from the row above is still set, so the spelling of the provider alone makes this
    // one fail.
    c.provider = QStringLiteral("GitHub");
    QTest::newRow("provider compared with case") << c << false;
    c.provider = QStringLiteral("github");
    c.github.token.clear();
    // A token of a provider that is not selected must not help.
    c.gitee.token = QStringLiteral("other provider's token");
    QTest::newRow("github without token") << c << false;

    c = StorageConfig();
    c.provider = QStringLiteral("gitea");
    c.gitea.token = QStringLiteral("t");
    QTest::newRow("gitea without api") << c << false;
    c.gitea.api = QStringLiteral("https://tea.example");
    QTest::newRow("gitea complete") << c << true;

    // The reset clears the tokens too, so the accepted row below also shows that "http" needs
    // none.
    c = StorageConfig();
    c.provider = QStringLiteral("http");
    c.http.read = QStringLiteral("https://r");
    QTest::newRow("http without write") << c << false;
    c.http.write = QStringLiteral("https://w");
    // Neither a method nor headers are required, just both addresses.
    c.http.method.clear();
    QTest::newRow("http, empty method still configured") << c << true;

    c = StorageConfig();
    c.provider = QStringLiteral("s3");
    // Fills in what the known providers ask for, so the unknown name is the one reason left to
    // refuse.
    c.gitee.token = c.github.token = c.gitea.token = QStringLiteral("t");
    c.gitea.api = c.http.read = c.http.write = QStringLiteral("https://x");
    QTest::newRow("unknown provider never") << c << false;
}

void TestStorageConfig::isConfigured()
{
    QFETCH(StorageConfig, cfg);
    QFETCH(bool, expected);
    QCOMPARE(StorageConfig::isConfigured(cfg), expected);
}

void TestStorageConfig::jsonRoundTrip()
{
    const StorageConfig def;
    const QJsonObject obj = def.toJson();
    // QJsonObject gives its keys sorted, so the list is alphabetical whatever order toJson()
    // inserts them in. An exact list also catches a member added by accident.
    QCOMPARE(obj.keys(), (QStringList {"gitea", "gitee", "github", "http", "provider", "useTouchID", "vault"}));
    QCOMPARE(obj.value("http").toObject().keys(), (QStringList {"headers", "method", "read", "write"}));
    QCOMPARE(obj.value("gitea").toObject().keys(), (QStringList {"api", "token"}));
    QVERIFY(obj.value("useTouchID").isBool());
    const StorageConfig back = StorageConfig::fromJson(obj);
    QCOMPARE(back, def);
    QCOMPARE(back.http.method, QStringLiteral("PUT"));

    const StorageConfig full = StorageConfig::fromJson(parse(fullJson()));
    QCOMPARE(full.provider, QStringLiteral("github"));
    QCOMPARE(full.gitea.token, QStringLiteral("t3"));
    QCOMPARE(full.http.method, QStringLiteral("POST"));
    QCOMPARE(full.http.headers, QStringLiteral("{\"X-A\":\"1\"}"));
    QVERIFY(full.useTouchID);
    // Repeated with values that are not defaults, as a member that toJson() dropped or fromJson()
    // ignored could go unseen in the default configuration.
    QCOMPARE(StorageConfig::fromJson(full.toJson()), full);
}

void TestStorageConfig::decodeRejects_data()
{
    QTest::addColumn<QString>("path"); // "member" or "object.member"
    QTest::addColumn<QJsonValue>("value"); // Undefined: remove the member

    QTest::newRow("useTouchID missing") << "useTouchID" << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("http.headers missing") << "http.headers" << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("gitea missing") << "gitea" << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("vault missing") << "vault" << QJsonValue(QJsonValue::Undefined);
    // A null is neither taken for a missing member nor for an empty text; it is refused like a
    // wrong type.
    QTest::newRow("provider null") << "provider" << QJsonValue(QJsonValue::Null);
    QTest::newRow("gitee.token null") << "gitee.token" << QJsonValue(QJsonValue::Null);
    // Types are not converted: "true" and 1 are both refused where a bool belongs.
    QTest::newRow("useTouchID as text") << "useTouchID" << QJsonValue("true");
    QTest::newRow("useTouchID as number") << "useTouchID" << QJsonValue(1);
    QTest::newRow("github.api as number") << "github.api" << QJsonValue(3);
    QTest::newRow("http as text") << "http" << QJsonValue("{}");
    QTest::newRow("http.method as bool") << "http.method" << QJsonValue(false);
}

void TestStorageConfig::decodeRejects()
{
    QFETCH(QString, path);
    QFETCH(QJsonValue, value);
    QJsonObject obj = parse(fullJson());
    // Without this, a fault in the base text would make each row pass for the wrong reason.
    QVERIFY(StorageConfig::fromJson(obj).useTouchID); // the base decodes
    // "http.headers" gives the section and its member, "vault" a single part for the top level.
    const QStringList parts = path.split(u'.');
    if (parts.size() == 1) {
        if (value.isUndefined())
            obj.remove(parts[0]);
        else
            obj.insert(parts[0], value);
    } else {
        QJsonObject inner = obj.value(parts[0]).toObject();
        if (value.isUndefined())
            inner.remove(parts[1]);
        else
            inner.insert(parts[1], value);
        // toObject() returned a copy, so the changed section has to be put back to take effect.
        obj.insert(parts[0], inner);
    }
    QVERIFY_THROWS_EXCEPTION(DecodingError, StorageConfig::fromJson(obj));
}

void TestStorageConfig::decodeIgnoresUnknownMembers()
{
    QJsonObject obj = parse(fullJson());
    // One stranger at the top level and one in each of two sections, as each level is read on its
    // own.
    obj.insert("extra", 1);
    QJsonObject http = obj.value("http").toObject();
    http.insert("timeout", 30);
    obj.insert("http", http);
    QJsonObject gitee = obj.value("gitee").toObject();
    gitee.insert("user", "u");
    obj.insert("gitee", gitee);

    const StorageConfig cfg = StorageConfig::fromJson(obj);
    // Equal to the untouched text's result, so the strangers neither cause a refusal nor disturb a
    // known member.
    QCOMPARE(cfg, StorageConfig::fromJson(parse(fullJson())));
    // Dropped on the next write.
    const QJsonObject again = cfg.toJson();
    QVERIFY(!again.contains("extra"));
    QVERIFY(!again.value("http").toObject().contains("timeout"));
    QVERIFY(!again.value("gitee").toObject().contains("user"));
}

QTEST_GUILESS_MAIN(TestStorageConfig)
#include "test_storage_config.moc"
