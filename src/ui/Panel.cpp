#include "Panel.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>
#include <QTimer>

namespace {
constexpr int kGap = 6;
// A tray click that arrives right after the focus-loss hide it caused must not reopen the panel.
constexpr qint64 kReopenGuardMs = 400;

QPoint clampInto(QPoint p, QSize size, const QRect& area)
{
    const int maxX = area.x() + area.width() - size.width();
    const int maxY = area.y() + area.height() - size.height();
    p.setX(std::max(area.x(), std::min(p.x(), maxX)));
    p.setY(std::max(area.y(), std::min(p.y(), maxY)));
    return p;
}

int screenIndexAt(const QPoint& p, const QList<QRect>& screens)
{
    for (int i = 0; i < screens.size(); ++i)
        if (screens[i].contains(p))
            return i;
    return -1;
}
}

// The QML types of the view model and of this library are registered from static
// libraries; naming the registration functions keeps them linked.
void qml_register_types_Kestrune_ViewModel();
void qml_register_types_Kestrune_Ui();

Panel::Panel(QObject* viewModel, Mode mode, QObject* desktopSettings, QWindow* parent)
    : QQuickView(parent)
    , m_mode(mode)
{
    setTitle(QStringLiteral("芸笥"));
    if (mode == Mode::Tray)
        setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setMinimumSize(QSize(kWidth, kHeight));
    setMaximumSize(QSize(kWidth, kHeight));
    resize(kWidth, kHeight);
    setResizeMode(QQuickView::SizeRootObjectToView);
    setColor(QColor(QStringLiteral("#f5f5f7")));

    volatile auto keepViewModelTypes = &qml_register_types_Kestrune_ViewModel;
    volatile auto keepUiTypes = &qml_register_types_Kestrune_Ui;
    Q_UNUSED(keepViewModelTypes);
    Q_UNUSED(keepUiTypes);
    engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue(viewModel)},
                          {QStringLiteral("desktop"), QVariant::fromValue(desktopSettings)}});
    setSource(QUrl(QStringLiteral("qrc:/qt/qml/Kestrune/Ui/RootView.qml")));
    if (status() == QQuickView::Error)
        qFatal("RootView failed to load");

    // After a lock the screens have let go of the records and the typed password; the
    // rows they destroyed and the engine's strings are freed now, not at some later
    // collection (freed memory is zeroed, see WipeOnFree.cpp). The same when an unlock
    // ends without opening (a lock came meanwhile, a wrong password).
    if (viewModel) {
        connect(viewModel, SIGNAL(lockedChanged()), this, SLOT(releaseAfterLock()));
        connect(viewModel, SIGNAL(unlockingChanged()), this, SLOT(releaseAfterLock()));
    }
    connect(engine(), &QQmlEngine::quit, this, &Panel::quitRequested);
    connect(rootObject(), SIGNAL(hideRequested()), this, SLOT(dismiss()));
    connect(this, &QWindow::activeChanged, this, &Panel::onActiveChanged);
    // One-time codes tick only while someone can see them.
    if (viewModel) {
        QPointer<QObject> vm(viewModel);
        connect(this, &QWindow::visibilityChanged, this, [this, vm] {
            if (vm)
                vm->setProperty("panelShown", isVisible() && visibility() != QWindow::Minimized);
        });
    }
}

void Panel::releaseAfterLock()
{
    QObject* vm = sender();
    if (!vm || !vm->property("locked").toBool() || vm->property("unlocking").toBool())
        return;
    // Once the bindings have followed the lock: destroyed rows first, then the engine.
    QTimer::singleShot(0, this, [this] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        engine()->collectGarbage();
    });
}

QPoint Panel::placement(QSize size, const QRect& anchor, const QPoint& cursor,
                        const QList<QRect>& availableScreens, const QList<QRect>& fullScreens)
{
    if (availableScreens.isEmpty())
        return QPoint(0, 0);

    if (anchor.isValid() && !anchor.isEmpty()) {
        int i = screenIndexAt(anchor.center(), fullScreens);
        if (i < 0)
            i = 0;
        const QRect full = fullScreens.value(i, availableScreens[i]);
        const QRect avail = availableScreens[i];
        const QPoint c = anchor.center();
        // Open away from the screen edge the tray sits on.
        const int toTop = c.y() - full.top(), toBottom = full.bottom() - c.y();
        const int toLeft = c.x() - full.left(), toRight = full.right() - c.x();
        const int nearest = std::min({toTop, toBottom, toLeft, toRight});
        QPoint p;
        if (nearest == toTop)
            p = QPoint(c.x() - size.width() / 2, anchor.bottom() + 1 + kGap);
        else if (nearest == toBottom)
            p = QPoint(c.x() - size.width() / 2, anchor.top() - kGap - size.height());
        else if (nearest == toLeft)
            p = QPoint(anchor.right() + 1 + kGap, c.y() - size.height() / 2);
        else
            p = QPoint(anchor.left() - kGap - size.width(), c.y() - size.height() / 2);
        return clampInto(p, size, avail);
    }

    const int i = screenIndexAt(cursor, fullScreens);
    if (i >= 0) {
        const QRect avail = availableScreens[i];
        // Below the cursor in the upper half of the screen, above it in the lower half.
        const bool upper = cursor.y() < avail.center().y();
        QPoint p(cursor.x() - size.width() / 2,
                 upper ? cursor.y() + kGap : cursor.y() - kGap - size.height());
        return clampInto(p, size, avail);
    }

    const QRect avail = availableScreens.first();
    return clampInto(QPoint(avail.x() + avail.width() - size.width() - kGap, avail.y() + kGap),
                     size, avail);
}

void Panel::toggleAt(const QRect& anchor)
{
    if (isVisible()) {
        hide();
        return;
    }
    if (m_sinceFocusHide.isValid() && m_sinceFocusHide.elapsed() < kReopenGuardMs) {
        m_sinceFocusHide.invalidate();
        return;
    }
    showAt(anchor);
}

void Panel::showAt(const QRect& anchor)
{
    QList<QRect> avail, full;
    for (QScreen* s : QGuiApplication::screens()) {
        avail << s->availableGeometry();
        full << s->geometry();
    }
    setPosition(placement(QSize(kWidth, kHeight), anchor, QCursor::pos(), avail, full));
    m_placed = true;
    show();
    raise();
    requestActivate();
}

void Panel::present()
{
    if (!m_placed && m_mode == Mode::Tray) {
        showAt(QRect());
        return;
    }
    m_placed = true;
    if (windowStates() & Qt::WindowMinimized)
        setWindowStates(windowStates() & ~Qt::WindowMinimized);
    show();
    raise();
    requestActivate();
}

void Panel::summon(const QRect& anchor, std::optional<bool> hasKeyboard)
{
    if (isVisible() && hasKeyboard.value_or(isActive()) && !(windowStates() & Qt::WindowMinimized)) {
        dismiss();
        return;
    }
    if (m_mode == Mode::Tray)
        showAt(anchor);
    else
        present();
}

void Panel::dismiss()
{
    // An ordinary window only goes out of the way; hiding it would leave nothing to click.
    if (m_mode == Mode::Tray)
        hide();
    else
        showMinimized();
}

void Panel::onActiveChanged()
{
    if (m_mode != Mode::Tray || isActive() || !isVisible())
        return;
    // Let focus settle first: a file dialog of our own takes focus without closing the panel.
    QTimer::singleShot(120, this, [this] {
        if (isActive() || !isVisible())
            return;
        if (QGuiApplication::modalWindow() || QApplication::activeModalWidget())
            return;
        QWindow* focus = QGuiApplication::focusWindow();
        if (focus && focus != this)
            return;
        hide();
        m_sinceFocusHide.start();
    });
}

bool Panel::event(QEvent* e)
{
    if (e->type() == QEvent::Close && m_mode == Mode::Window)
        emit closeRequested();
    return QQuickView::event(e);
}
