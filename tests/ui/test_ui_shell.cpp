// The tray item, the panel window and the single-instance guard.

#include "Look.h"
#include "Panel.h"
#include "SingleInstance.h"
#include "Tray.h"
#include "VaultViewModel.h"

#include <QAction>
#include <QApplication>
#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QQuickWindow>
#include <QQuickItem>
#include <QDir>
#include <QFile>

class ShellTest : public QObject {
    Q_OBJECT

private slots:
    void placement_data();
    void placement();
    void panelIsFixedSizeAndFramelessInTrayMode();
    void windowModePanelIsTitledAndReportsClose();
    void trayOffersIconTooltipAndQuit();
    void secondStartShowsTheFirst();
    void staleSocketDoesNotBlockListening();
    void programSecondStartEndsAndFirstKeepsRunning();
};

void ShellTest::placement_data()
{
    QTest::addColumn<QRect>("anchor");
    QTest::addColumn<QPoint>("cursor");
    QTest::addColumn<QPoint>("expected");

    // One 1920x1080 screen whose top 30 pixels are a panel bar.
    // Tray at the top right: below the icon, pushed back inside the right edge.
    QTest::newRow("tray top right") << QRect(1880, 4, 22, 22) << QPoint(5, 5) << QPoint(1920 - 660, 32);
    // Tray in the middle of the top bar: centred under the icon.
    QTest::newRow("tray top middle") << QRect(950, 4, 21, 22) << QPoint(5, 5) << QPoint(960 - 330, 32);
    // Tray at the bottom: above the icon.
    QTest::newRow("tray bottom") << QRect(800, 1050, 24, 24) << QPoint(5, 5)
                                 << QPoint(811 - 330, 1050 - 6 - 560);
    // Tray on the left edge: beside it, centred on the icon.
    QTest::newRow("tray left") << QRect(2, 600, 24, 24) << QPoint(5, 5) << QPoint(32, 611 - 280);
    // No tray geometry: under the cursor in the upper half.
    QTest::newRow("cursor upper") << QRect() << QPoint(1000, 200) << QPoint(1000 - 330, 206);
    // No tray geometry: above the cursor in the lower half.
    QTest::newRow("cursor lower") << QRect() << QPoint(400, 900) << QPoint(400 - 330, 900 - 6 - 560);
    // Cursor near a corner: clamped to the available area.
    QTest::newRow("cursor corner") << QRect() << QPoint(1919, 31) << QPoint(1920 - 660, 37);
    // Neither tray geometry nor a cursor on any screen: top-right corner of the first screen.
    QTest::newRow("corner") << QRect() << QPoint(-5000, -5000) << QPoint(1920 - 660 - 6, 30 + 6);
}

void ShellTest::placement()
{
    QFETCH(QRect, anchor);
    QFETCH(QPoint, cursor);
    QFETCH(QPoint, expected);
    const QList<QRect> avail {QRect(0, 30, 1920, 1050)};
    const QList<QRect> full {QRect(0, 0, 1920, 1080)};
    const QPoint p = Panel::placement(QSize(660, 560), anchor, cursor, avail, full);
    QCOMPARE(p, expected);
    QVERIFY(avail.first().contains(QRect(p, QSize(660, 560))));
}

void ShellTest::panelIsFixedSizeAndFramelessInTrayMode()
{
    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    Panel panel(&vm, Panel::Mode::Tray);
    QVERIFY(panel.flags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(panel.size(), QSize(660, 560));
    QCOMPARE(panel.minimumSize(), QSize(660, 560));
    QCOMPARE(panel.maximumSize(), QSize(660, 560));
    QVERIFY(panel.rootObject());
    QCOMPARE(panel.rootObject()->objectName(), QStringLiteral("rootView"));

    panel.toggleAt(QRect());
    QVERIFY(panel.isVisible());
    panel.toggleAt(QRect());
    QVERIFY(!panel.isVisible());
    panel.present();
    QVERIFY(panel.isVisible());
}

void ShellTest::windowModePanelIsTitledAndReportsClose()
{
    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    Panel panel(&vm, Panel::Mode::Window);
    QCOMPARE(panel.title(), QStringLiteral("芸笥"));
    QVERIFY(!panel.flags().testFlag(Qt::FramelessWindowHint));
    QSignalSpy closed(&panel, &Panel::closeRequested);
    panel.present();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.close();
    QCOMPARE(closed.count(), 1);
}

void ShellTest::trayOffersIconTooltipAndQuit()
{
    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    Panel panel(&vm, Panel::Mode::Tray);
    Tray tray(&panel);
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("芸笥"));
    const QList<QAction*> actions = tray.menu()->actions();
    QCOMPARE(actions.size(), 1);
    QCOMPARE(actions.first()->text(), QStringLiteral("退出"));

    // The SVG icon draws at every size the tray may ask for.
    const QIcon icon = tray.icon()->icon();
    for (int size : {16, 22, 32, 64, 128}) {
        const QImage img = icon.pixmap(size, size).toImage();
        QCOMPARE(img.size(), QSize(size, size));
        // The centre of the shield is not transparent.
        QVERIFY2(qAlpha(img.pixel(size / 2, size / 2)) > 0, qPrintable(QString::number(size)));
    }
}

void ShellTest::secondStartShowsTheFirst()
{
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("kr.sock"));
    SingleInstance first(name);
    SingleInstance second(name);
    QVERIFY(!second.askRunningToShow(300)); // nobody runs yet
    QVERIFY(first.listen());
    QSignalSpy shown(&first, &SingleInstance::showRequested);

    bool answered = false;
    // The asking side blocks, so it runs on its own thread while this one serves.
    QThread* t = QThread::create([&] {
        SingleInstance asker(name);
        answered = asker.askRunningToShow(5000);
    });
    t->start();
    QVERIFY(shown.wait(10000));
    QVERIFY(t->wait(10000));
    delete t;
    QVERIFY(answered);
    QCOMPARE(shown.count(), 1);
}

void ShellTest::staleSocketDoesNotBlockListening()
{
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("kr.sock"));
    QFile stale(name);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance instance(name);
    QVERIFY(instance.listen());
}

void ShellTest::programSecondStartEndsAndFirstKeepsRunning()
{
    const QString binary = qEnvironmentVariable("KR_BINARY");
    QVERIFY(!binary.isEmpty());
    QTemporaryDir home;
    QDir(home.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(home.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(binary, {});
    QVERIFY(first.waitForStarted());
    const QString socket = home.filePath(QStringLiteral("run/kestrune.sock"));
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(socket); }, 30000));

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(binary, {});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput(), QByteArray()); // no lines on standard output
    QCOMPARE(first.state(), QProcess::Running);

    first.terminate();
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.readAllStandardOutput(), QByteArray());
}

int main(int argc, char** argv)
{
    QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    qputenv("XDG_DATA_HOME", (configHome.path() + QStringLiteral("/data")).toUtf8());
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    applyPanelLook();
    ShellTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_ui_shell.moc"
