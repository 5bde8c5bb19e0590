#pragma once

// Pieces shared by the panel tests, the screenshot tool and the panel benchmark: a started
// view model inside a real panel, ways to find, click and type into the panel's items by
// objectName, and the panel tests' main. The fakes and provider helpers come from
// ViewModelTestKit.h.

#include "ConfigStore.h"
#include "Look.h"
#include "Panel.h"
#include "ViewModelTestKit.h"

#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <QTemporaryDir>
#include <memory>

namespace ui {

inline VaultRecord makeRecord(const QString& title, const QString& category, const QString& username,
                              const QString& secret, const QString& url, const QString& notes = {})
{
    VaultRecord r = VaultRecord::make();
    r.title = title;
    r.category = category;
    r.username = username;
    r.secret = secret;
    r.url = url;
    r.notes = notes;
    return r;
}

// ---- finding items ----

inline void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& out)
{
    if (!item)
        return;
    if (item->objectName() == name)
        out << item;
    for (QQuickItem* child : item->childItems())
        collect(child, name, out);
}

inline QList<QQuickItem*> findAll(QQuickWindow* window, const QString& name)
{
    QList<QQuickItem*> out;
    collect(window->contentItem(), name, out);
    return out;
}

inline QList<QQuickItem*> findVisible(QQuickWindow* window, const QString& name)
{
    QList<QQuickItem*> out;
    for (QQuickItem* i : findAll(window, name))
        if (i->isVisible())
            out << i;
    return out;
}

// The single visible item of that name, or null.
inline QQuickItem* item(QQuickWindow* window, const QString& name)
{
    const auto all = findVisible(window, name);
    return all.size() == 1 ? all.first() : nullptr;
}

inline QString textOf(QQuickItem* i)
{
    return i ? i->property("text").toString() : QString();
}

// Every visible item under `root` whose class derives from `className`.
inline void collectByClass(QQuickItem* root, const char* className, QList<QQuickItem*>& out)
{
    if (!root || !root->isVisible())
        return;
    if (root->inherits(className))
        out << root;
    for (QQuickItem* child : root->childItems())
        collectByClass(child, className, out);
}

// Visible text fields, split by whether they mask what is typed.
inline int visibleFields(QQuickItem* root, bool masked)
{
    QList<QQuickItem*> fields;
    collectByClass(root, "QQuickTextField", fields);
    int n = 0;
    for (QQuickItem* f : fields) {
        const bool isMasked = f->property("echoMode").toInt() != 0;
        if (isMasked == masked)
            ++n;
    }
    return n;
}

inline int visibleFields(QQuickWindow* window, bool masked)
{
    return visibleFields(window->contentItem(), masked);
}

// ---- acting on items ----

inline bool settle(QQuickWindow* window)
{
    // Let bindings, layouts and polishing run before looking at geometry.
    Q_UNUSED(window);
    for (int i = 0; i < 3; ++i)
        QTest::qWait(10);
    return true;
}

inline bool click(QQuickWindow* window, QQuickItem* target)
{
    if (!target || !target->isVisible())
        return false;
    settle(window);
    const QPoint p = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, p);
    settle(window);
    return true;
}

inline bool click(QQuickWindow* window, const QString& name)
{
    return click(window, item(window, name));
}

// Key presses carrying each character, as a keyboard would send them to the focused item.
inline void keyText(QQuickWindow* window, const QString& text)
{
    for (QChar c : text) {
        const int key = c.isLetterOrNumber() && c.unicode() < 0x80 ? c.toUpper().unicode() : int(Qt::Key_unknown);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
    }
}

// Focuses the field and types `text` after whatever it holds.
inline bool type(QQuickWindow* window, const QString& name, const QString& text)
{
    QQuickItem* field = item(window, name);
    if (!field)
        return false;
    field->forceActiveFocus();
    keyText(window, text);
    settle(window);
    return true;
}

// Replaces the field's text as typing would, selecting everything first.
inline bool retype(QQuickWindow* window, const QString& name, const QString& text)
{
    QQuickItem* field = item(window, name);
    if (!field)
        return false;
    field->forceActiveFocus();
    QMetaObject::invokeMethod(field, "selectAll");
    if (text.isEmpty())
        QTest::keyClick(window, Qt::Key_Delete);
    else
        keyText(window, text);
    settle(window);
    return true;
}

template <typename Pred>
bool waitFor(Pred pred, int timeoutMs = 20000)
{
    return QTest::qWaitFor(pred, timeoutMs);
}

// ---- a started view model inside a real panel ----

struct PanelHarness {
    std::shared_ptr<FakeBiometricState> bio = std::make_shared<FakeBiometricState>(FakeBiometricState {.available = false});
    std::shared_ptr<FakeDialogState> dialogs = std::make_shared<FakeDialogState>();
    std::unique_ptr<VaultViewModel> vm;
    std::unique_ptr<Panel> panel;
    // Each harness is a fresh machine: no local copy left by an earlier test.
    std::unique_ptr<QTemporaryDir> data = std::make_unique<QTemporaryDir>();
    // Offered to the settings screen as the installed program does (DesktopSettings); none
    // by default.
    QObject* desktop = nullptr;

    // Writes `cfg` (if given) as the configuration file, starts a view model with the fakes,
    // awaits its start-up and shows it in a window-mode panel.
    VaultViewModel& start(std::optional<StorageConfig> cfg, int clipboardClearMs = 30000)
    {
        if (cfg)
            ConfigStore::save(*cfg);
        else
            ConfigStore::remove();
        vm = startViewModel(bio, dialogs, clipboardClearMs, data->path());
        panel = std::make_unique<Panel>(vm.get(), Panel::Mode::Window, desktop);
        panel->show();
        if (!QTest::qWaitForWindowExposed(panel.get())) {
            // Every check after this would read a window that was never drawn.
            if (QTest::currentTestFunction())
                QTest::qFail("the panel's window was never exposed", __FILE__, __LINE__);
            else
                qFatal("the panel's window was never exposed");
        }
        settle(panel.get());
        return *vm;
    }

    QQuickWindow* window() const { return panel.get(); }

    // The screen the root view shows now.
    QString screen() const
    {
        for (const char* name : {"unlockView", "mainView", "recordEditorView", "settingsView"})
            if (!findVisible(panel.get(), QString::fromLatin1(name)).isEmpty())
                return QString::fromLatin1(name);
        return {};
    }

    ~PanelHarness()
    {
        panel.reset();
        vm.reset();
    }
};

// The configuration folder is fixed on first use, so each program points it at a private
// folder before anything else runs. The software renderer needs no GPU or display.
inline void prepareProcess(const QString& configHome)
{
    qputenv("XDG_CONFIG_HOME", configHome.toUtf8());
    // Local copies of the vault go beside it, never into the user's own data folder.
    qputenv("XDG_DATA_HOME", (configHome + QStringLiteral("/data")).toUtf8());
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

// A test program's main: a private configuration folder, the application with the panel's
// look, then the tests of `Test`.
template <typename Test>
int runPanelTest(int argc, char** argv)
{
    QTemporaryDir configHome;
    prepareProcess(configHome.path());
    QApplication app(argc, argv);
    applyPanelLook();
    Test t;
    return QTest::qExec(&t, argc, argv);
}

} // namespace ui
