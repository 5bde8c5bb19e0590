#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

// One running program per user: a later start asks the first one to show its panel and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString name, QObject* parent = nullptr);

    // Per-user socket: in the user's runtime folder where there is one, else named by user id.
    static QString defaultName();

    // True when a running instance took the request to show itself.
    bool askRunningToShow(int timeoutMs = 1000);
    // Starts answering later starts; false when the name cannot be taken.
    bool listen();

    QString name() const { return m_name; }

signals:
    void showRequested();

private:
    QString m_name;
    QLocalServer m_server;
};
