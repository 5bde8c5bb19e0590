#pragma once

// The records as Qt item models: RecordListModel mirrors the session's list in its order,
// RecordFilterModel shows the main screen's rows (search applied, newest `updated` first).
// Every change arrives as row inserts, removals, moves or data changes, so a view keeps its
// scroll position and its rows; only unlocking and locking reset the list.

#include "VaultRecord.h"

#include <QAbstractListModel>
#include <QAbstractProxyModel>
#include <QList>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <array>
#include <utility>

class RecordListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the view model's records")

public:
    // The lower-cased searched fields of a record, in the field table's order.
    using SearchKeys = std::array<QString, kSearchedFieldCount>;

    // One role per field of the record table, in its order, then "revealed" and "hasOtp".
    // The secret role is empty unless the row is revealed; the otp role is always empty
    // (rows show the current code, see VaultViewModel::otpCode).
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        CategoryRole,
        UsernameRole,
        SecretRole,
        UrlRole,
        NotesRole,
        UpdatedRole,
        OtpRole,
        RevealedRole,
        HasOtpRole,
    };
    static_assert(RevealedRole == IdRole + kVaultRecordFieldCount, "one role per record field");
    Q_ENUM(Role)

    explicit RecordListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<VaultRecord>& records() const { return m_records; }
    const VaultRecord& at(int row) const { return m_records.at(row); }
    // The lower-cased searched fields of a row.
    const SearchKeys& searchKeys(int row) const { return m_keys.at(row); }
    // The row of the first record whose id is the same Unicode text, or -1.
    int rowOfId(const QString& id) const;

    // Replaces the whole list (lock, a change of too many rows to follow).
    void reset(const QList<VaultRecord>& records);
    // A whole list made ready off the GUI thread: its search keys and the main screen's
    // order computed there, so that showing it costs the GUI thread one cheap reset.
    struct Prepared {
        QList<VaultRecord> records;
        QList<SearchKeys> keys;
        QList<int> newestFirst; // source rows in the order the main screen shows them
    };
    // Safe on any thread: touches nothing but `records`.
    static Prepared prepare(QList<VaultRecord> records);
    // Replaces the whole list with one prepared (unlock).
    void adopt(Prepared prepared);
    // The order adopt() brought, once, for the filter's rebuild after that reset.
    QList<int> takePreparedOrder() { return std::exchange(m_preparedOrder, {}); }
    // Gives up the list and leaves the model empty; the caller may wipe what it gets.
    QList<VaultRecord> take();
    // Follows a new version of the list with the fewest row changes it can tell apart:
    // removals, inserts and changed rows; a reordering of the kept records resets.
    void follow(const QList<VaultRecord>& next);
    void replace(int row, const VaultRecord& record);
    void append(const VaultRecord& record);
    void remove(int row);

    // Ids whose secret shows in clear, held in the one spelling equivalent ids share.
    bool isRevealed(const QString& id) const;
    void toggleReveal(const QString& id);
    void clearRevealed();
    QSet<QString> revealedIds() const { return m_revealed; }

    // The spelling an id is kept under, so that equivalent spellings match (NFC).
    static QString canonicalId(const QString& id);

private:
    static SearchKeys keysOf(const VaultRecord& record);
    void revealChanged(const QString& canonical);

    QList<VaultRecord> m_records;
    QList<SearchKeys> m_keys;
    QList<int> m_preparedOrder;
    QSet<QString> m_revealed;
};

// The main screen's rows over a RecordListModel: rows whose searched fields contain the
// lower-cased search text, newest `updated` first, equal stamps in the list's order.
class RecordFilterModel : public QAbstractProxyModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the view model's filtered records")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit RecordFilterModel(RecordListModel* source, QObject* parent = nullptr);

    QString search() const { return m_search; }
    // A new search rebuilds the rows (one reset), as the whole list changes anyway.
    void setSearch(const QString& text);
    // The rows of `records` newest `updated` first, equal stamps in the list's order.
    static QList<int> newestFirst(const QList<VaultRecord>& records);

    int count() const { return int(m_rows.size()); }
    const VaultRecord& at(int row) const;
    // The shown row of a source row, or -1.
    int rowOfSource(int sourceRow) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex& sourceIndex) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    RecordListModel* list() const { return m_list; }
    bool accepts(int sourceRow) const;
    // True when source row a is shown before source row b.
    bool before(int a, int b) const;
    // Where a source row belongs among the shown rows.
    int insertPosition(int sourceRow) const;
    QList<int> allRows() const;
    void rebuildIndex();

    void sourceReset();
    void sourceInserted(int first, int last);
    void sourceAboutToRemove(int first, int last);
    void sourceRemoved(int first, int last);
    void sourceChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles);

    RecordListModel* m_list;
    QString m_search;
    QString m_needle;
    // Shown rows as source rows, in the order shown.
    QList<int> m_rows;
    // Every source row in the order shown, kept across searches; empty after a change.
    mutable QList<int> m_order;
    // Source row -> shown row, or -1.
    QList<int> m_shownAt;
};
