// Runs one ConfigStore call as whoever started it (the permission tests start it
// as an unprivileged user) and prints the outcome as one JSON line:
//   config_probe load         {"token": <github token loaded>, "notice": <load notice>}
//   config_probe save TOKEN   {"error": <save error, empty when saved>}
// The folder comes from XDG_CONFIG_HOME, as for the program.
#include "ConfigStore.h"
#include "Errors.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QJsonObject out;
    if (args.value(1) == u"load") {
        const StorageConfig cfg = ConfigStore::load();
        out.insert(QStringLiteral("token"), cfg.github.token);
        out.insert(QStringLiteral("notice"), ConfigStore::takeLoadNotice());
    } else if (args.value(1) == u"save" && args.size() == 3) {
        StorageConfig cfg;
        cfg.provider = QStringLiteral("github");
        cfg.github.token = args.at(2);
        QString error;
        try {
            ConfigStore::save(cfg);
        } catch (const KrError& e) {
            error = e.description();
        }
        out.insert(QStringLiteral("error"), error);
    } else {
        std::fputs("usage: config_probe load | save TOKEN\n", stderr);
        return 2;
    }
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
    return 0;
}
