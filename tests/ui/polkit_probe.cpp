// The program's side of the polkitd test, run as an unprivileged user inside a private
// keyring session: a password unlock and a quick unlock through the real polkitd, with
// one line per fact on standard output. Standard input says when to begin, so the test
// can register its authentication agent for this process first.
//
// Options: --touchid (the settings file has the switch on), --mark (the gate passed here
// before), --remembered (the keyring holds the password already).

#include "ConfigStore.h"
#include "KeychainStore.h"
#include "PolkitGate.h"
#include "QuickUnlockMark.h"
#include "ViewModelTestKit.h"

#include <QDBusConnection>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <cstdio>

namespace {

const QString kPw = QStringLiteral("polkit-probe-pw");

void say(const QString& key, const QString& value)
{
    QTextStream out(stdout);
    out << key << '=' << QString(value).replace(u'\n', u' ') << '\n';
    out.flush();
}

// What the Secret Service holds for the master password, asked without our own code.
QString keyring()
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("user"), QStringLiteral("default"),
                                           QStringLiteral("server"), kMasterService});
    p.waitForFinished(20000);
    const QString held = QString::fromUtf8(p.readAllStandardOutput());
    if (held.isEmpty())
        return QStringLiteral("absent");
    return held == kPw ? QStringLiteral("password") : QStringLiteral("other");
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();

    say(QStringLiteral("pid"), QString::number(QCoreApplication::applicationPid()));
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 2;

    GistServer server(GistServer::Mode::GitHub);
    server.setToken(kToken);
    if (!server.start())
        return 2;
    seedEnvelope(server, sealText({}, kPw));
    StorageConfig cfg = providerConfig(server);
    cfg.useTouchID = args.contains(QStringLiteral("--touchid"));
    ConfigStore::save(cfg);
    const QString dataDir = home.path() + QStringLiteral("/data");
    if (args.contains(QStringLiteral("--mark")))
        QuickUnlockMark::set(dataDir);
    if (args.contains(QStringLiteral("--remembered")))
        QCoro::waitFor(KeychainStore::set(kPw, kMasterService));

    VaultViewModel::Options o;
    o.autoInitialize = false;
    o.biometrics = std::make_unique<PolkitGate>(QDBusConnection::systemBus());
    o.dataDir = dataDir;
    int status = 0;
    {
        VaultViewModel vm(std::move(o));
        say(QStringLiteral("available"), vm.biometryAvailable() ? QStringLiteral("yes") : QStringLiteral("no"));
        QCoro::waitFor(vm.initialize());
        // Whatever start-up began with the keyring ends before we look at it.
        QCoro::waitFor(KeychainStore::get(kMasterService));
        say(QStringLiteral("keyring.start"), keyring());

        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        say(QStringLiteral("password.unlocked"), vm.locked() ? QStringLiteral("no") : QStringLiteral("yes"));
        say(QStringLiteral("password.error"), vm.errorMessage());
        say(QStringLiteral("password.notice"), vm.notice());
        say(QStringLiteral("keyring.password"), keyring());
        say(QStringLiteral("mark"), QuickUnlockMark::isSet(dataDir) ? QStringLiteral("yes") : QStringLiteral("no"));

        vm.lock();
        QCoro::waitFor(vm.unlockWithTouchIDTask());
        say(QStringLiteral("quick.unlocked"), vm.locked() ? QStringLiteral("no") : QStringLiteral("yes"));
        say(QStringLiteral("quick.error"), vm.errorMessage());
        QCoro::waitFor(KeychainStore::get(kMasterService));
        say(QStringLiteral("keyring.quick"), keyring());
        vm.lock();
    }
    releaseConnections();
    return status;
}
