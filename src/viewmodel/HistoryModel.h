#pragma once

#include "HistoryBrowser.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>

class VaultSession;

// Behind the "历史版本" and "最近删除" screens: the vault's versions a page at a time, each
// described when shown, a restore asked first and undone with "撤销", and the trash.
// Entries are maps: id, shortId, when, source, author, summary, state ("opened",
// "otherPassword", "unreadable", "missing", "failed", "unopened"), details (titles of
// what changed, once asked) and canRestore. Trash items: id, title, username, deleted.
class HistoryModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the view model makes it")
    Q_PROPERTY(bool showing READ showing WRITE setShowing NOTIFY showingChanged)
    // "history" or "trash"
    Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(QVariantList entries READ entries NOTIFY entriesChanged)
    Q_PROPERTY(QVariantList trash READ trash NOTIFY trashChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool hasMore READ hasMore NOTIFY entriesChanged)
    // Why the storage's versions are missing, or what the last operation said.
    Q_PROPERTY(QString note READ note NOTIFY noteChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool restorePending READ restorePending NOTIFY restorePendingChanged)
    Q_PROPERTY(QString restoreQuestion READ restoreQuestion NOTIFY restorePendingChanged)
    Q_PROPERTY(bool canUndo READ canUndo NOTIFY canUndoChanged)
    Q_PROPERTY(int trashDays READ trashDays WRITE setTrashDays NOTIFY trashDaysChanged)

public:
    // How long "撤销" stays offered after a restore.
    static constexpr int kUndoMs = 30000;
    static constexpr int kDefaultTrashDays = 30;

    explicit HistoryModel(std::function<VaultSession*()> session, QObject* parent = nullptr);
    ~HistoryModel() override;

    bool showing() const { return m_showing; }
    void setShowing(bool on);
    QString tab() const { return m_tab; }
    void setTab(const QString& tab);
    QVariantList entries() const;
    QVariantList trash() const;
    bool loading() const { return m_loading; }
    bool hasMore() const { return m_browser && m_browser->hasMore(); }
    QString note() const { return m_note; }
    QString message() const { return m_message; }
    bool restorePending() const { return m_pendingIndex >= 0; }
    QString restoreQuestion() const;
    bool canUndo() const { return m_undo.has_value(); }
    int trashDays() const { return m_trashDays; }
    void setTrashDays(int days);

    Q_INVOKABLE void open();
    Q_INVOKABLE void close() { setShowing(false); }
    Q_INVOKABLE void loadMore();
    // Titles of what the version changed, on demand.
    Q_INVOKABLE void showDetails(int index);
    Q_INVOKABLE void openWithPassword(int index, const QString& password);
    // Asks first; `exact` is "完全回到此版本".
    Q_INVOKABLE void askRestore(int index, bool exact);
    Q_INVOKABLE void confirmRestore();
    Q_INVOKABLE void cancelRestore();
    Q_INVOKABLE void undoRestore();
    Q_INVOKABLE void loadTrash();
    Q_INVOKABLE void undelete(const QString& id);
    // Forgets everything (at lock).
    Q_INVOKABLE void reset();

    // The same for tests, awaited.
    QCoro::Task<> loadMoreTask();
    QCoro::Task<> loadTrashTask();
    QCoro::Task<> describeTask(int index, QString password = {});

signals:
    void showingChanged();
    void tabChanged();
    void entriesChanged();
    void trashChanged();
    void loadingChanged();
    void noteChanged();
    void messageChanged();
    void restorePendingChanged();
    void canUndoChanged();
    void trashDaysChanged();

private:
    HistoryBrowser* browser();
    void setLoading(bool on);
    void setNote(const QString& note);
    void setMessage(const QString& message);
    void clearUndo();

    std::function<VaultSession*()> m_sessionOf;
    std::unique_ptr<HistoryBrowser> m_browser;
    VaultSession* m_browserSession = nullptr;
    bool m_showing = false;
    QString m_tab = QStringLiteral("history");
    bool m_loading = false;
    QString m_note, m_message;
    QSet<int> m_details;
    int m_pendingIndex = -1;
    bool m_pendingExact = false;
    std::optional<QList<VaultRecord>> m_undo;
    QTimer m_undoTimer;
    QList<TrashItem> m_trash;
    int m_trashDays = kDefaultTrashDays;
    quint64 m_epoch = 0; // bumped by reset(), so a finishing load knows
};
