// Renders every screen of the panel in its main states to PNG files.
// Usage: kr_screenshots OUTPUT_DIR  (needs a display; scripts/screenshots.sh runs it under Xvfb)

#include "DesktopSettings.h"
#include "Tray.h"
#include "UiFixture.h"

#include <QApplication>
#include <QPainter>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include <xcb/xcb.h>

using namespace ui;

namespace {

// Drives a real panel and view model against a loopback provider and saves a picture of each state
// reached. main() is a run of scopes, each with its own PanelHarness; inside a scope, every step
// starts from the state the step before left, so their order matters. The scopes up to the history
// share one server, so what one seeds or clears is what the next finds. A picture that cannot be
// saved is counted in `failures` and the run goes on, ending with exit code 1.
QString outDir;
int failures = 0;

void shoot(PanelHarness& h, const QString& name)
{
    settle(h.window());
    // Comes on top of the three 10 ms waits in settle(), so that anything still changing on screen
    // has longer to come to rest before the grab.
    QTest::qWait(150);
    const QImage image = h.window()->grabWindow();
    const QString path = QDir(outDir).filePath(name + QStringLiteral(".png"));
    // A grab that gave no image counts as a failure just like a file that could not be written.
    if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        ++failures;
        return;
    }
    // The name in brackets is the view that was showing, which makes a picture of the wrong screen
    // easy to spot in the log. It is empty if none of the views screen() knows is visible.
    std::printf("%s (%s)\n", qPrintable(path), qPrintable(h.screen()));
}

// A record with a one-time code (the RFC 6238 test key).
VaultRecord withOtp(VaultRecord r)
{
    r.otp = QStringLiteral("otpauth://totp/GitHub:liwei-dev?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=GitHub");
    return r;
}

// The order is relied on: the history scene takes the first two or four records, edits index 1
// (GitHub) and removes index 4 (the bank card). The entry without a title and the one without
// category and account are there to show how the list lays out missing text.
QList<VaultRecord> sampleRecords()
{
    return {
        makeRecord(QStringLiteral("邮箱"), QStringLiteral("工作"), QStringLiteral("li.wei@example.com"),
                   QStringLiteral("Plum-Orchard-42"), QStringLiteral("https://mail.example.com")),
        withOtp(makeRecord(QStringLiteral("GitHub"), QStringLiteral("开发"), QStringLiteral("liwei-dev"),
                           QStringLiteral("gh!x9Lm$2vQ7wP"), QStringLiteral("https://github.com/login"))),
        makeRecord(QString(), QStringLiteral("其他"), QStringLiteral("guest"), QStringLiteral("1234"), QString()),
        makeRecord(QStringLiteral("家里路由器"), QStringLiteral("网络"), QStringLiteral("admin"),
                   QStringLiteral("router-pass"), QStringLiteral("http://192.168.1.1"),
                   QStringLiteral("二楼书房")),
        makeRecord(QStringLiteral("银行卡网银"), QStringLiteral("金融"), QStringLiteral("6222 **** 1234"),
                   QStringLiteral("Bank#Safe2024"), QString()),
        // No category and no account: no stray blank, the buttons in their columns.
        makeRecord(QStringLiteral("Wi-Fi"), QString(), QString(), QStringLiteral("wifi-pass"), QString()),
    };
}

// The tray icon in each state at the panel sizes, on a dark and a light panel, and the
// 16-pixel drawing magnified pixel for pixel.
void shootTrayIcons()
{
    struct Look {
        const char* label;
        bool locked;
        TrayMark mark;
    };
    const QList<Look> looks {{"已锁定", true, TrayMark::None},
                             {"已解锁", false, TrayMark::None},
                             {"已解锁，更改待发送", false, TrayMark::Waiting},
                             {"已解锁，同步失败", false, TrayMark::Failed},
                             {"已锁定，更改待发送", true, TrayMark::Waiting}};
    const QList<int> sizes {16, 22, 24, 32, 48};
    const int rowHeight = 140, labelWidth = 170, cell = 64, zoom = 8;
    const QList<QColor> panels {QColor(0x20, 0x21, 0x24), QColor(0xf2, 0xf2, 0xf2)};
    // Each panel block is five 64-pixel cells, the 128-pixel magnified icon and a margin of 24,
    // 472 in all. Two blocks and the labels make 170 + 2 * 472 = 1114 pixels across, and five rows
    // of 140 make 700 down.
    QImage image(labelWidth + int(panels.size()) * (int(sizes.size()) * cell + 16 * zoom + 24), int(looks.size()) * rowHeight,
                 QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, and the painting below leaves gaps between the blocks.
    image.fill(Qt::white);
    QPainter p(&image);
    QFont font = p.font();
    font.setPixelSize(14);
    p.setFont(font);
    for (int r = 0; r < looks.size(); ++r) {
        const int top = r * rowHeight;
        p.setPen(Qt::black);
        p.drawText(QRect(8, top, labelWidth - 8, rowHeight), Qt::AlignVCenter, QString::fromUtf8(looks[r].label));
        const QIcon icon = trayIcon(looks[r].locked, looks[r].mark);
        int x = labelWidth;
        for (const QColor& panel : panels) {
            const int width = int(sizes.size()) * cell + 16 * zoom + 24;
            p.fillRect(QRect(x, top + 4, width - 8, rowHeight - 8), panel);
            for (int i = 0; i < sizes.size(); ++i) {
                const int s = sizes[i];
                // Centres the icon in its cell and row: a 16-pixel icon sits (64 - 16) / 2 = 24
                // pixels in and (140 - 16) / 2 = 62 down.
                p.drawPixmap(x + i * cell + (cell - s) / 2, top + (rowHeight - s) / 2, icon.pixmap(s, s));
            }
            const QImage small = icon.pixmap(16, 16).toImage();
            // Smooth scaling is off by default in QPainter, so each pixel of the small icon
            // becomes a plain 8 by 8 block and its edges can be judged.
            p.drawImage(QRect(x + int(sizes.size()) * cell + 4, top + (rowHeight - 16 * zoom) / 2, 16 * zoom, 16 * zoom),
                        small);
            x += width;
        }
    }
    // Painting has to be finished before the image is saved.
    p.end();
    const QString path = QDir(outDir).filePath(QStringLiteral("00-tray-icons.png"));
    if (!image.save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        ++failures;
        return;
    }
    std::printf("%s (tray icons)\n", qPrintable(path));
}

} // namespace

int main(int argc, char** argv)
{
    // Declared first so that it is destroyed last: the folder outlasts the application and each
    // view model that keeps files in it.
    QTemporaryDir configHome;
    prepareProcess(configHome.path());
    QApplication app(argc, argv);
    applyPanelLook();
    // Tested only now because QApplication takes Qt's own options out of argc and argv; what is
    // left is meant for this tool.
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
    shootTrayIcons();

    // An existing vault, fingerprint unlock switched on and available.
    {
        // The vault must be in place before start(), which waits for the view model's start-up.
        seedEnvelope(server, sealText(sampleRecords(), password));
        StorageConfig cfg = providerConfig(server);
        cfg.useTouchID = true;
        PanelHarness h;
        // The harness begins with no fingerprint check available, so this has to be set before
        // start() builds the view model on it.
        h.bio->available = true;
        VaultViewModel& vm = h.start(cfg);
        // Only the first word of the password and never submitted: it fills the field for the
        // picture, and the full one follows below.
        vm.setPassword(QStringLiteral("correct"));
        shoot(h, QStringLiteral("01-unlock-existing"));

        vm.settings()->setUseTouchID(false); // keeps the keychain out of the picture
        vm.setPassword(password);
        // Runs the event loop until the unlock is over, so the record list used next is there.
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
        // The fake dialog answers with a path in a folder that does not exist, which makes the
        // export fail.
        h.dialogs->savePath = QStringLiteral("/nonexistent-folder/kestrune-default.enc.json");
        vm.exportBackup();
        shoot(h, QStringLiteral("05c-main-copied-export-failed"));

        // A delete offers "撤销" over the foot of the list.
        vm.setNotice(QString(), false);
        vm.deleteRecord(vm.recordList().at(4).id);
        shoot(h, QStringLiteral("05d-main-undo"));
        // Brings the record back, so the pictures below start from the full list again.
        vm.undoDelete();

        // An import from a browser's export: the preview, then the import with its "撤销".
        {
            const QString csv = QDir(configHome.path()).filePath(QStringLiteral("Chrome Passwords.csv"));
            QFile f(csv);
            if (f.open(QIODevice::WriteOnly)) {
                // The first row has the address and account of the sample mail record with another
                // password, the next two are new sites, and the last has two columns where the
                // header names five. The preview thus has a known account, new ones and a bad row
                // to show.
                f.write("name,url,username,password,note\n"
                        "\xe9\x82\xae\xe7\xae\xb1,https://mail.example.com,li.wei@example.com,New-Plum-1,\n"
                        "shop.example.org,https://shop.example.org/,liwei,Shop-Pass-9,\n"
                        "news.example.net,https://news.example.net/,liwei,News-Pass-3,\n"
                        "broken,row\n");
                f.close();
            }
            QCoro::waitFor(vm.importFromOtherTask(csv));
            shoot(h, QStringLiteral("05e-main-import-preview"));
            vm.confirmOtherImport();
            shoot(h, QStringLiteral("05f-main-imported-undo"));
            // The same undo also takes back an import, leaving the sample records for the editor
            // pictures.
            vm.undoDelete();
            vm.setNotice(QString(), false);
            vm.beginPlainExport(QStringLiteral("keepass-xml"));
            shoot(h, QStringLiteral("05g-main-plain-export"));
            vm.cancelPlainExport();
        }

        vm.editRecord(vm.recordList().at(3).id);
        shoot(h, QStringLiteral("06-editor"));
        vm.setShowingEditor(false);

        vm.newRecord();
        // The editor needs a turn of the event loop to appear; click() finds its target by visible
        // name and does nothing when there is none.
        settle(h.window());
        click(h.window(), QStringLiteral("generateButton"));
        shoot(h, QStringLiteral("06b-editor-new"));
        vm.cancelEditing();

        // The one-time code: a record that has one, and a key that cannot be read.
        vm.editRecord(vm.recordList().at(1).id);
        settle(h.window());
        click(h.window(), QStringLiteral("showSecretButton"));
        shoot(h, QStringLiteral("06c-editor-otp"));
        vm.setEditingField(QStringLiteral("otp"), QStringLiteral("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=7"));
        vm.saveEditing();
        shoot(h, QStringLiteral("06d-editor-otp-refused"));
        vm.cancelEditing();

        vm.setShowingSettings(true);
        vm.settings()->setProvider(QStringLiteral("gitee"));
        vm.settings()->setGiteeToken(QStringLiteral("0123456789abcdef"));
        shoot(h, QStringLiteral("07-settings-gitee"));

        // The form that changes the master password, with a refusal under it.
        click(h.window(), QStringLiteral("changePasswordButton"));
        type(h.window(), QStringLiteral("currentPasswordField"), QStringLiteral("wrong"));
        type(h.window(), QStringLiteral("newPasswordField"), QStringLiteral("Plum-Orchard-42-staple"));
        type(h.window(), QStringLiteral("againPasswordField"), QStringLiteral("Plum-Orchard-42-staple"));
        // The typed fields are what the picture shows. The change itself is called directly with
        // the same values, because a task can be awaited and the refusal is then on screen when
        // the picture is taken.
        QCoro::waitFor(vm.changePasswordTask(QStringLiteral("wrong"), QStringLiteral("Plum-Orchard-42-staple"),
                                             QStringLiteral("Plum-Orchard-42-staple")));
        shoot(h, QStringLiteral("07c-settings-password"));
        click(h.window(), QStringLiteral("passwordBackButton"));

        vm.settings()->setProvider(QStringLiteral("http"));
        vm.settings()->setHttpRead(server.origin() + QStringLiteral("/vault/envelope.json"));
        vm.settings()->setHttpWrite(server.origin() + QStringLiteral("/vault/envelope.json"));
        vm.settings()->setHttpHeaders(QStringLiteral("{\"X-Api-Key\": \"k-123\"}"));
        QCoro::waitFor(vm.testConnectionTask());
        shoot(h, QStringLiteral("08-settings-http"));

        // A server that takes the connection and never answers: the test is still running.
        QTcpServer silent;
        // No port is given, so the system picks a free one and serverPort() tells which. Being
        // declared after the harness, this server is closed before the view model goes.
        silent.listen(QHostAddress::LocalHost);
        vm.settings()->setProvider(QStringLiteral("github"));
        vm.settings()->setGithubApi(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
        // Started without waiting, unlike the HTTP test above: awaiting a reply that does not come
        // would hold up the run.
        vm.testConnection();
        shoot(h, QStringLiteral("09-settings-testing"));
    }

    // An unlock under way (here held at the provider's read, which an unlock after a lock
    // makes): the busy unlock screen, the main screen not yet shown.
    {
        PanelHarness h;
        VaultViewModel& vm = h.start(providerConfig(server));
        vm.setPassword(password);
        QCoro::waitFor(vm.unlockTask());
        vm.lock();
        // Set only after the first unlock and the lock, so that neither is caught by it. From here
        // a GET stays unanswered until releaseHeld().
        server.injectHold("GET", QString());
        vm.setPassword(password);
        vm.unlock();
        // Once the server holds the request, the unlock is known to have reached the provider, and
        // the picture cannot be taken too early.
        if (!QTest::qWaitFor([&] { return server.heldCount() == 1; }, 10000))
            ++failures;
        shoot(h, QStringLiteral("01b-unlock-busy"));
        server.releaseHeld();
        // The unlock has to finish before the scope ends, since the view model it runs in is
        // destroyed there.
        if (!QTest::qWaitFor([&] { return !vm.busy(); }, 10000))
            ++failures;
    }

    // A new vault whose two passwords differ.
    {
        // With nothing stored, the unlock screen asks for a new password and its confirmation. The
        // server stays empty until it is seeded again for the shortcut scene.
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
        // Left as it comes: the harness's fake reports no fingerprint check, which is the mismatch
        // with the setting that this picture needs.
        PanelHarness h;
        VaultViewModel& vm = h.start(cfg);
        vm.setShowingSettings(true);
        shoot(h, QStringLiteral("07b-settings-quick-unlock-unavailable"));
    }

    // The installed program's settings with the global shortcut on; then with its keys held
    // by another X client.
    {
        seedEnvelope(server, sealText(sampleRecords(), password));
        // Declared before the harness so that it outlives the panel, which is given a plain
        // pointer to it.
        DesktopSettings desktop;
        desktop.setShowShortcutOn(true);
        PanelHarness h;
        // start() passes this pointer to the panel's constructor, so setting it later would have
        // no effect.
        h.desktop = &desktop;
        VaultViewModel& vm = h.start(providerConfig(server));
        vm.setPassword(password);
        QCoro::waitFor(vm.unlockTask());
        vm.setShowingSettings(true);
        shoot(h, QStringLiteral("07d-settings-shortcut"));

        // Gives up the keys first. X lets one client at a time grab a key combination, so the
        // second client could not take them otherwise.
        desktop.setShowShortcutOn(false);
        // A connection of its own makes this a separate client to the X server, although it lives
        // in the same process.
        xcb_connection_t* other = xcb_connect(nullptr, nullptr);
        if (!xcb_connection_has_error(other)) {
            // Ctrl+Alt+K: K with Control and Mod1 (Alt in the standard keymap).
            const xcb_setup_t* setup = xcb_get_setup(other);
            const int count = setup->max_keycode - setup->min_keycode + 1;
            xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
                other, xcb_get_keyboard_mapping(other, setup->min_keycode, uint8_t(count)), nullptr);
            uint8_t k = 0;
            // The table holds keysyms_per_keycode entries for each key in turn, so dividing the
            // index gives the key: with a first keycode of 8 and 7 entries per key, index 322 is 8
            // + 46 = 54. The search stops at the first match and is skipped when there was no
            // reply.
            for (int i = 0; map && i < count * map->keysyms_per_keycode && !k; ++i)
                if (xcb_get_keyboard_mapping_keysyms(map)[i] == 'k')
                    k = uint8_t(setup->min_keycode + i / map->keysyms_per_keycode);
            std::free(map);
            // The check waits until the server has dealt with the grab, so the keys are taken
            // before the shortcut is switched on again. It returns an error to be freed, or null,
            // which free() accepts.
            std::free(xcb_request_check(other, xcb_grab_key_checked(other, 0, xcb_setup_roots_iterator(setup).data->root,
                                                                     XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, k,
                                                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
        }
        desktop.setShowShortcutOn(true);
        shoot(h, QStringLiteral("07e-settings-shortcut-taken"));
        // Closing the connection also ends its grab. It is called even if connecting failed, since
        // xcb hands back an object to release in that case too.
        xcb_disconnect(other);
        desktop.setShowShortcutOn(false);
    }

    // The first read failed; the unlock's own read finds the provider empty.
    {
        server.clearGists();
        server.injectStatus("GET", QStringLiteral("/gists"), 500, 2);
        PanelHarness h;
        VaultViewModel& vm = h.start(providerConfig(server));
        // start() returns when start-up is over, so the failure has met the first read and the
        // read made by the unlock gets a true answer.
        server.clearInjections();
        vm.setPassword(password);
        QCoro::waitFor(vm.unlockTask());
        shoot(h, QStringLiteral("02b-unlock-none-found"));
    }

    // The history: versions with what each changed, one under another password, one that
    // is no envelope; a restore waiting for its yes; and the records deleted lately.
    {
        // A server of its own, so the versions listed are exactly those written below and nothing
        // from the earlier scenes.
        GistServer hist(GistServer::Mode::GitHub);
        hist.setToken(kToken);
        if (!hist.start())
            return 1;
        // Holds back six hours, 360 minutes, for the versions to come: the five calls of later()
        // move the clock on by 5 * 47 = 235 minutes, which fits.
        hist.advanceClock(int(QDateTime::currentSecsSinceEpoch() - 1700000000 - 6 * 3600));
        QList<VaultRecord> all = sampleRecords();
        const QString file = VaultStorage::fileName(QStringLiteral("default"));
        seedEnvelope(hist, sealText(all.mid(0, 4), password));
        const QString id = hist.gists().first().id;
        // Moves the clock before each edit, so every version gets its own time, 47 minutes after
        // the one before.
        const auto later = [&](const QString& text) {
            hist.advanceClock(47 * 60);
            hist.editFile(id, file, text);
        };
        later(sealText(all, password));
        later(QStringLiteral("<html>502 Bad Gateway</html>"));
        later(sealText(all.mid(0, 2), QStringLiteral("an older password")));
        later(sealText(all, password));
        // Changed after the previous version was sealed, so the last one differs from it by one
        // edited note and one missing record. That gives the details something to list and the
        // trash a deleted record.
        all[1].notes = QStringLiteral("换了两步验证");
        all.removeAt(4);
        later(sealText(all, password));
        PanelHarness h;
        VaultViewModel& vm = h.start(providerConfig(hist));
        vm.setPassword(password);
        QCoro::waitFor(vm.unlockTask());
        vm.history()->setShowing(true);
        // Awaited because showDetails() picks a version by its position, which needs the list to
        // be loaded.
        QCoro::waitFor(vm.history()->loadMoreTask());
        vm.history()->showDetails(0);
        shoot(h, QStringLiteral("10-history"));
        vm.history()->askRestore(4, false);
        shoot(h, QStringLiteral("10b-history-restore-asked"));
        // Withdraws the question before the tab changes, so it is not left over the trash picture.
        vm.history()->cancelRestore();
        QCoro::waitFor(vm.history()->loadTrashTask());
        vm.history()->setTab(QStringLiteral("trash"));
        shoot(h, QStringLiteral("10c-trash"));
    }

    // Comes after the scopes, when the panels and view models that used the connections are gone.
    releaseConnections();
    return failures == 0 ? 0 : 1;
}
