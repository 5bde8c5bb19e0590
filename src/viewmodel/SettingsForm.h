/*
 * Holds one StorageConfig and offers its parts as properties that share a single changed() signal.
 * A property's setter hands a small lambda to edit(), which applies it to a copy and passes that
 * to setConfig(), where the held value is replaced and the signal sent. Writing an equal value is
 * therefore silent, while a real change makes the bindings of all these properties read again.
 */
#pragma once

#include "StorageConfig.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>

// The storage settings as the settings screen edits them. Every input writes here at once;
// nothing reaches the configuration file until the view model saves them.
class SettingsForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the view model's settings form")
    Q_PROPERTY(QString provider READ provider WRITE setProvider NOTIFY changed)
    Q_PROPERTY(QString giteeApi READ giteeApi WRITE setGiteeApi NOTIFY changed)
    Q_PROPERTY(QString giteeToken READ giteeToken WRITE setGiteeToken NOTIFY changed)
    Q_PROPERTY(QString githubApi READ githubApi WRITE setGithubApi NOTIFY changed)
    Q_PROPERTY(QString githubToken READ githubToken WRITE setGithubToken NOTIFY changed)
    Q_PROPERTY(QString giteaApi READ giteaApi WRITE setGiteaApi NOTIFY changed)
    Q_PROPERTY(QString giteaToken READ giteaToken WRITE setGiteaToken NOTIFY changed)
    Q_PROPERTY(QString httpRead READ httpRead WRITE setHttpRead NOTIFY changed)
    Q_PROPERTY(QString httpWrite READ httpWrite WRITE setHttpWrite NOTIFY changed)
    Q_PROPERTY(QString httpHeaders READ httpHeaders WRITE setHttpHeaders NOTIFY changed)
    Q_PROPERTY(bool useTouchID READ useTouchID WRITE setUseTouchID NOTIFY changed)
    // Non-empty when the selected provider is reached over plain http:// off this machine.
    Q_PROPERTY(QString clearTextWarning READ clearTextWarning NOTIFY changed)

public:
    using QObject::QObject;

    // Refers to the live value, which later edits change; whoever needs the state of one moment
    // has to copy it, as the view model does when the settings open.
    const StorageConfig& config() const { return m_cfg; }
    // Replaces all fields at once with one signal, however many of them differ.
    void setConfig(const StorageConfig& cfg);

    QString provider() const { return m_cfg.provider; }
    void setProvider(const QString& v) { edit([&](StorageConfig& c) { c.provider = v; }); }
    QString giteeApi() const { return m_cfg.gitee.api; }
    void setGiteeApi(const QString& v) { edit([&](StorageConfig& c) { c.gitee.api = v; }); }
    QString giteeToken() const { return m_cfg.gitee.token; }
    void setGiteeToken(const QString& v) { edit([&](StorageConfig& c) { c.gitee.token = v; }); }
    QString githubApi() const { return m_cfg.github.api; }
    void setGithubApi(const QString& v) { edit([&](StorageConfig& c) { c.github.api = v; }); }
    QString githubToken() const { return m_cfg.github.token; }
    void setGithubToken(const QString& v) { edit([&](StorageConfig& c) { c.github.token = v; }); }
    QString giteaApi() const { return m_cfg.gitea.api; }
    void setGiteaApi(const QString& v) { edit([&](StorageConfig& c) { c.gitea.api = v; }); }
    QString giteaToken() const { return m_cfg.gitea.token; }
    void setGiteaToken(const QString& v) { edit([&](StorageConfig& c) { c.gitea.token = v; }); }
    QString httpRead() const { return m_cfg.http.read; }
    void setHttpRead(const QString& v) { edit([&](StorageConfig& c) { c.http.read = v; }); }
    QString httpWrite() const { return m_cfg.http.write; }
    void setHttpWrite(const QString& v) { edit([&](StorageConfig& c) { c.http.write = v; }); }
    QString httpHeaders() const { return m_cfg.http.headers; }
    void setHttpHeaders(const QString& v) { edit([&](StorageConfig& c) { c.http.headers = v; }); }
    bool useTouchID() const { return m_cfg.useTouchID; }
    void setUseTouchID(bool on) { edit([&](StorageConfig& c) { c.useTouchID = on; }); }
    // Worked out at each read, so it cannot lag behind the fields it depends on.
    QString clearTextWarning() const { return StorageConfig::clearTextWarning(m_cfg); }

signals:
    // Sent once m_cfg holds the new value, so a slot may read the form straight away.
    void changed();

private:
    // Works on a copy because setConfig() compares old with new: changed in place, m_cfg would
    // equal the argument and no signal would go out.
    template <typename Change>
    void edit(Change change)
    {
        StorageConfig cfg = m_cfg;
        change(cfg);
        setConfig(cfg);
    }

    StorageConfig m_cfg;
};
