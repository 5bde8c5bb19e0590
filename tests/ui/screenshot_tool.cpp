// Renders every screen of the panel in its main states to PNG files.
// Usage: kr_screenshots OUTPUT_DIR  (needs a display; scripts/screenshots.sh runs it under Xvfb)

#include "UiFixture.h"

#include <QApplication>
#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>

using namespace ui;

namespace {

QString outDir;
int failures = 0;

void shoot(PanelHarness& h, const QString& name)
{
    settle(h.window());
    QTest::qWait(150);
    const QImage image = h.window()->grabWindow();
    const QString path = QDir(outDir).filePath(name + QStringLiteral(".png"));
    if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        ++failures;
        return;
    }
    std::printf("%s (%s)\n", qPrintable(path), qPrintable(h.screen()));
}

QList<VaultRecord> sampleRecords()
{
    return {
        makeRecord(QStringLiteral("邮箱"), QStringLiteral("工作"), QStringLiteral("li.wei@example.com"),
                   QStringLiteral("Plum-Orchard-42"), QStringLiteral("https://mail.example.com")),
        makeRecord(QStringLiteral("GitHub"), QStringLiteral("开发"), QStringLiteral("liwei-dev"),
                   QStringLiteral("gh!x9Lm$2vQ7wP"), QStringLiteral("https://github.com/login")),
        makeRecord(QString(), QStringLiteral("其他"), QStringLiteral("guest"), QStringLiteral("1234"), QString()),
        makeRecord(QStringLiteral("家里路由器"), QStringLiteral("网络"), QStringLiteral("admin"),
                   QStringLiteral("router-pass"), QStringLiteral("http://192.168.1.1"),
                   QStringLiteral("二楼书房")),
        makeRecord(QStringLiteral("银行卡网银"), QStringLiteral("金融"), QStringLiteral("6222 **** 1234"),
                   QStringLiteral("Bank#Safe2024"), QString()),
    };
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir configHome;
    prepareProcess(configHome.path());
    QApplication app(argc, argv);
    applyPanelLook();
    if (argc < 2) {
        std::fprintf(stderr, "usage: kr_screenshots OUTPUT_DIR\n");
        return 2;
    }
    outDir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outDir);

    GistServer server(GistServer::Mode::GitHub);
    server.setToken(kToken);
    if (!server.start()) {
        std::fprintf(stderr, "loopback provider did not start\n");
        return 1;
    }
    const QString password = QStringLiteral("correct horse");

    // An existing vault, fingerprint unlock switched on and available.
    {
        seedEnvelope(server, sealText(sampleRecords(), password));
        StorageConfig cfg = providerConfig(server);
        cfg.useTouchID = true;
        PanelHarness h;
        h.bio->available = true;
        VaultViewModel& vm = h.start(cfg);
        vm.setPassword(QStringLiteral("correct"));
        shoot(h, QStringLiteral("01-unlock-existing"));

        vm.settings()->setUseTouchID(false); // keeps the keychain out of the picture
        vm.setPassword(password);
        QCoro::waitFor(vm.unlockTask());
        vm.toggleReveal(vm.recordList().at(1).id);
        shoot(h, QStringLiteral("03-main-list"));

        vm.setShowingCipher(true);
        shoot(h, QStringLiteral("04-main-cipher"));

        vm.setSearch(QStringLiteral("mail"));
        vm.setShowingCipher(false);
        shoot(h, QStringLiteral("05-main-search"));
        vm.setSearch(QStringLiteral("没有这条"));
        shoot(h, QStringLiteral("05b-main-search-empty"));
        vm.setSearch(QString());

        // A copied secret counting down, and an export that failed.
        vm.copySecret(vm.recordList().at(0).secret);
        h.dialogs->savePath = QStringLiteral("/nonexistent-folder/kestrune-default.enc.json");
        vm.exportBackup();
        shoot(h, QStringLiteral("05c-main-copied-export-failed"));

        vm.editRecord(vm.recordList().at(3).id);
        shoot(h, QStringLiteral("06-editor"));
        vm.setShowingEditor(false);

        vm.newRecord();
        settle(h.window());
        click(h.window(), QStringLiteral("generateButton"));
        shoot(h, QStringLiteral("06b-editor-new"));
        vm.cancelEditing();

        vm.setShowingSettings(true);
        vm.settings()->setProvider(QStringLiteral("gitee"));
        vm.settings()->setGiteeToken(QStringLiteral("0123456789abcdef"));
        shoot(h, QStringLiteral("07-settings-gitee"));

        vm.settings()->setProvider(QStringLiteral("http"));
        vm.settings()->setHttpRead(server.origin() + QStringLiteral("/vault/envelope.json"));
        vm.settings()->setHttpWrite(server.origin() + QStringLiteral("/vault/envelope.json"));
        vm.settings()->setHttpHeaders(QStringLiteral("{\"X-Api-Key\": \"k-123\"}"));
        QCoro::waitFor(vm.testConnectionTask());
        shoot(h, QStringLiteral("08-settings-http"));

        // A server that takes the connection and never answers: the test is still running.
        QTcpServer silent;
        silent.listen(QHostAddress::LocalHost);
        vm.settings()->setProvider(QStringLiteral("github"));
        vm.settings()->setGithubApi(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
        vm.testConnection();
        shoot(h, QStringLiteral("09-settings-testing"));
    }

    // A new vault whose two passwords differ.
    {
        server.clearGists();
        PanelHarness h;
        VaultViewModel& vm = h.start(providerConfig(server));
        vm.setPassword(QStringLiteral("first try"));
        vm.setConfirm(QStringLiteral("second try"));
        QCoro::waitFor(vm.unlockTask());
        shoot(h, QStringLiteral("02-unlock-new-error"));
    }

    // Quick unlock switched on in the file where the system offers no check: the greyed
    // box says why.
    {
        StorageConfig cfg = providerConfig(server);
        cfg.useTouchID = true;
        PanelHarness h;
        VaultViewModel& vm = h.start(cfg);
        vm.setShowingSettings(true);
        shoot(h, QStringLiteral("07b-settings-quick-unlock-unavailable"));
    }

    releaseConnections();
    return failures == 0 ? 0 : 1;
}
