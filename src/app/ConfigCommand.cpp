/*
 * Lists the storage settings or changes one of them. Both paths load the configuration first and
 * reach its values through field(), which maps a key to the member that holds it. The listing
 * passes each value through shown(), which masks tokens and header values. A change goes through
 * check() before it is assigned, so a refused value is never saved.
 */
#include "ConfigCommand.h"

#include "CommandIo.h"
#include "ConfigStore.h"
#include "Errors.h"
#include "HttpClient.h"
#include "UserCommands.h"
#include "VaultStorage.h"
#include "SharedTexts.h"

#include <QJsonDocument>
#include <QJsonObject>

using CommandIo::err;
using CommandIo::out;

namespace {

const QString kMask = QStringLiteral("••••••••");

// Each key with its place in the settings.
QString* field(StorageConfig& cfg, const QString& key)
{
    if (key == u"provider")
        return &cfg.provider;
    if (key == u"gitee.api")
        return &cfg.gitee.api;
    if (key == u"gitee.token")
        return &cfg.gitee.token;
    if (key == u"github.api")
        return &cfg.github.api;
    if (key == u"github.token")
        return &cfg.github.token;
    if (key == u"gitea.api")
        return &cfg.gitea.api;
    if (key == u"gitea.token")
        return &cfg.gitea.token;
    if (key == u"http.read")
        return &cfg.http.read;
    if (key == u"http.write")
        return &cfg.http.write;
    if (key == u"http.method")
        return &cfg.http.method;
    if (key == u"http.headers")
        return &cfg.http.headers;
    // Callers dereference the result without a test, so a key added to configKeys() needs its
    // branch here too.
    return nullptr;
}

// Header values carry credentials as often as tokens do: the names are shown, never the values.
QString maskedHeaders(const QString& text)
{
    if (text.isEmpty())
        return text;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    // Text that is not a JSON object has no names to show, so it is masked as a whole.
    if (!doc.isObject())
        return kMask;
    QJsonObject masked;
    const QJsonObject obj = doc.object();
    // {"Authorization":"Bearer x"} is listed with the name Authorization and the mask as its
    // value.
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it)
        masked.insert(it.key(), kMask);
    return QString::fromUtf8(QJsonDocument(masked).toJson(QJsonDocument::Compact));
}

QString shown(const StorageConfig& cfg, const QString& key)
{
    // field() hands out a pointer for writing, so the const settings are copied first.
    StorageConfig copy = cfg;
    const QString value = *field(copy, key);
    // An unset token stays empty instead of masked, so the listing tells set from unset.
    if (key.endsWith(QStringLiteral(".token")))
        return value.isEmpty() ? value : kMask;
    if (key == u"http.headers")
        return maskedHeaders(value);
    return value;
}

void check(const QString& key, const QString& value)
{
    // Only the providers the settings screen's "存储方式" offers.
    if (key == u"provider" && providerFromName(value) == Provider::Unknown) {
        throw AppError(QStringLiteral("存储方式只能是 gitee（Gitee 私有 Gist）、github（GitHub 私有 Gist）、"
                                      "gitea（Gitea 私有仓库）或 http（自定义 HTTP）"));
    }
    if (key == u"http.method" && !HttpClient::isToken(value.toUtf8()))
        throw AppError(QStringLiteral("写入方法无效：只能是 PUT、POST 这样的 HTTP 方法名"));
    // Empty text skips the JSON test, which it would fail, so the headers can be cleared.
    if (key == u"http.headers" && !value.isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(value.toUtf8());
        if (!doc.isObject())
            throw AppError(QStringLiteral("请求头 JSON 无效：须是一个 JSON 对象，例如 {\"Authorization\": \"Bearer …\"}"));
        VaultStorage::userHeaders(value); // refused as the requests would refuse it
    }
}

// What the chosen provider still lacks, as keys of this command.
QStringList missing(const StorageConfig& cfg)
{
    StorageConfig copy = cfg;
    QStringList keys;
    // The provider's name doubles as the key prefix: github asks for github.api and github.token.
    // For http only the two addresses are required, not the method or the headers. An unknown
    // provider gives an empty list.
    const Provider provider = cfg.kind();
    if (provider == Provider::Http)
        keys = {QStringLiteral("http.read"), QStringLiteral("http.write")};
    else if (provider != Provider::Unknown)
        keys = {cfg.provider + QStringLiteral(".api"), cfg.provider + QStringLiteral(".token")};
    QStringList out;
    for (const QString& k : keys) {
        if (field(copy, k)->isEmpty())
            out << k;
    }
    return out;
}

} // namespace

int runConfigCommand(const CommandArgs& cmd, TerminalInput& input)
{
    StorageConfig cfg = ConfigStore::load();
    // Replaces whatever vault name was loaded, and the save below gets this value as well.
    cfg.vault = QStringLiteral("default");
    // A file that could not be used is told; the values below are the defaults then.
    if (const QString notice = ConfigStore::takeLoadNotice(); !notice.isEmpty())
        err(notice);

    if (cmd.operands.isEmpty()) {
        for (const QString& key : configKeys())
            out(key + u'\t' + shown(cfg, key));
        if (const QString warning = StorageConfig::clearTextWarning(cfg); !warning.isEmpty())
            err(warning);
        return kExitOk;
    }

    // Operand 0 is the word after `config`, so the key and the value stand at 1 and 2; the caller
    // must pass all three.
    const QString key = cmd.operands.at(1);
    QString value = cmd.operands.at(2);
    if (value == u"-") {
        // A token typed on the command line stays in the shell's history; this way it does not.
        const auto line = input.ask(key + QStringLiteral("："));
        if (!line)
            throw AppError(QStringLiteral("标准输入中没有 %1 这一行").arg(key));
        value = *line;
    }
    check(key, value);
    *field(cfg, key) = value;
    ConfigStore::save(cfg);
    out(SharedText::kSettingsSaved);
    // The save is done by now, so the warning and the list of lacking settings only inform and the
    // status stays kExitOk. That lets a user set the provider first and its address and token in
    // later calls.
    if (const QString warning = StorageConfig::clearTextWarning(cfg); !warning.isEmpty())
        err(warning);
    if (const QStringList lacking = missing(cfg); !lacking.isEmpty())
        err(QStringLiteral("还需设置：") + lacking.join(QStringLiteral("、")));
    return kExitOk;
}
