#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPoint>
#include <QQuickView>
#include <QRect>
#include <QSize>
#include <optional>

// The window that holds the whole interface: the QML root view bound to one view model.
// In tray mode it is a frameless popup placed next to the tray icon that hides when it
// loses focus; in window mode it is an ordinary window whose close ends the program.
class Panel : public QQuickView {
    Q_OBJECT
public:
    enum class Mode { Tray, Window };

    static constexpr int kWidth = 660;
    static constexpr int kHeight = 560;

    // `desktopSettings` (may be null) is offered to the settings screen as `desktop`.
    Panel(QObject* viewModel, Mode mode, QObject* desktopSettings = nullptr, QWindow* parent = nullptr);

    Mode mode() const { return m_mode; }

    // Tray click: hide when shown, else show next to `anchor` (the tray icon's geometry,
    // possibly empty).
    void toggleAt(const QRect& anchor);
    void showAt(const QRect& anchor);
    // Shows the panel where it is (placing it first if it has never been shown) and focuses it.
    void present();
    // The global shortcut: puts away a panel that is in front with the keyboard, as Escape
    // does; else brings it up and focuses it, beside `anchor` in tray mode as the tray's
    // "显示" does. `hasKeyboard`, when known, is the window system's word on whether the
    // panel has the keyboard, which Qt learns of only later.
    void summon(const QRect& anchor, std::optional<bool> hasKeyboard = std::nullopt);

    // Where a panel of `size` goes: beside a non-empty `anchor`, else at `cursor`, else in
    // the top-right corner of the first screen; always inside the chosen screen.
    static QPoint placement(QSize size, const QRect& anchor, const QPoint& cursor,
                            const QList<QRect>& availableScreens, const QList<QRect>& fullScreens);

public slots:
    // Escape with nothing to cancel: hides the tray panel, minimises the window.
    void dismiss();

signals:
    // Window mode only: the user closed the window.
    void closeRequested();
    // The settings screen's "退出".
    void quitRequested();

protected:
    bool event(QEvent* e) override;

private slots:
    void releaseAfterLock();

private:
    void onActiveChanged();

    Mode m_mode;
    bool m_placed = false;
    QElapsedTimer m_sinceFocusHide;
};
