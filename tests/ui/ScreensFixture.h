#pragma once

// Shared by the tests of the four screens: their base class with a loopback gist provider,
// a folder for files and the unlock through the screen most of them start with, and ways to
// read a row, a colour and an item's place in the window. Each test program's one source
// includes moc_ScreensFixture.cpp, so the moc file beside it stays empty.

#include "UiFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QTemporaryDir>

namespace ui {

inline const QString kPassword = QStringLiteral("correct horse");

inline QQuickItem* child(QQuickItem* root, const QString& name)
{
    QList<QQuickItem*> found;
    collect(root, name, found);
    return found.size() == 1 ? found.first() : nullptr;
}

inline QQuickItem* rowTitled(QQuickWindow* w, const QString& shownTitle)
{
    for (QQuickItem* row : findVisible(w, QStringLiteral("recordRow")))
        if (textOf(child(row, QStringLiteral("recordTitle"))) == shownTitle)
            return row;
    return nullptr;
}

inline bool clickIn(QQuickWindow* w, QQuickItem* row, const QString& name)
{
    return click(w, row ? child(row, name) : nullptr);
}

// The rows the list holds for its records now; a row handed back for reuse lingers,
// culled, among the visible items until the list needs it again.
inline QList<QQuickItem*> liveRows(QQuickWindow* w)
{
    QQuickItem* list = item(w, QStringLiteral("recordList"));
    QList<QQuickItem*> out;
    const int n = list ? list->property("count").toInt() : 0;
    for (int i = 0; i < n; ++i) {
        QQuickItem* r = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, r), Q_ARG(int, i));
        if (r && r->isVisible())
            out << r;
    }
    return out;
}

inline QColor colorOf(QQuickItem* i)
{
    return i ? i->property("color").value<QColor>() : QColor();
}

inline QRectF sceneRect(QQuickItem* i)
{
    return QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height()));
}

// The screens' test classes derive from this: a server started once, emptied before each
// test, and the connections to it let go at the end.
class ScreensFixture : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_server.setToken(kToken);
        QVERIFY(m_server.start());
    }
    void init()
    {
        m_server.clearGists();
        m_server.clearRequests();
        QApplication::clipboard()->clear();
    }
    void cleanupTestCase() { releaseConnections(); }

protected:
    void unlockThroughScreen(PanelHarness& h, const QString& password)
    {
        QVERIFY(retype(h.window(), QStringLiteral("passwordField"), password));
        QVERIFY(click(h.window(), QStringLiteral("unlockButton")));
        QVERIFY(waitFor([&] { return !h.vm->locked() || !h.vm->busy(); }));
        QVERIFY(waitFor([&] { return !h.vm->locked(); }));
        QCOMPARE(h.screen(), QStringLiteral("mainView"));
    }

    GistServer m_server {GistServer::Mode::GitHub};
    QTemporaryDir m_files;
};

} // namespace ui
