#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringView>

// The services an envelope can be kept at. A config names one by its "provider" text;
// Unknown is any other text (a hand-edited file, a later version's provider): kept as
// written, never counted as configured.
enum class Provider { Gitee, Github, Gitea, Http, Unknown };

// The provider a config's "provider" text names, compared with case: the one place
// that reads that text.
Provider providerFromName(QStringView name);

// API root, token of a gist provider.
struct GiteeConfig {
    QString api;
    QString token;
    friend bool operator==(const GiteeConfig&, const GiteeConfig&) = default;
};
struct GithubConfig {
    QString api;
    QString token;
    friend bool operator==(const GithubConfig&, const GithubConfig&) = default;
};
struct GiteaConfig {
    QString api;
    QString token;
    friend bool operator==(const GiteaConfig&, const GiteaConfig&) = default;
};

// Custom HTTP store: read and write addresses, write method, extra headers (JSON object text).
struct HTTPConfig {
    QString read;
    QString write;
    QString method = QStringLiteral("PUT");
    QString headers;
    friend bool operator==(const HTTPConfig&, const HTTPConfig&) = default;
};

inline const QString kDefaultGiteeApi = QStringLiteral("https://gitee.com/api/v5");
inline const QString kDefaultGithubApi = QStringLiteral("https://api.github.com");

// Where the envelope lives and how to reach it.
struct StorageConfig {
    QString provider = QStringLiteral("gitee");
    QString vault = QStringLiteral("default");
    GiteeConfig gitee {kDefaultGiteeApi, {}};
    GithubConfig github {kDefaultGithubApi, {}};
    GiteaConfig gitea;
    HTTPConfig http;
    bool useTouchID = false;

    friend bool operator==(const StorageConfig&, const StorageConfig&) = default;

    // The provider `provider` names.
    Provider kind() const { return providerFromName(provider); }

    // Whether the selected provider has what it needs to be asked for the envelope.
    static bool isConfigured(const StorageConfig& cfg);

    // The warning for a selected provider reached over plain http:// at a host other
    // than this machine, where tokens and headers travel in clear; empty otherwise.
    // Such addresses stay allowed: self-hosted servers rely on them.
    static QString clearTextWarning(const StorageConfig& cfg);

    QJsonObject toJson() const;
    // Strict: every member at every level with its JSON type. Throws DecodingError.
    static StorageConfig fromJson(const QJsonObject& obj);
};
