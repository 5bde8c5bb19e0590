#pragma once

// A gist as the gist services (GitHub, Gitee) describe it, and its decoding.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

class QJsonObject;
namespace RecordsJson {
class Value;
}

struct GistFile {
    std::optional<QString> content;
    // Extra members GitHub sends: the list carries no content, a large file is truncated.
    bool truncated = false;
    QString rawUrl;
};

struct Gist {
    QString id;
    std::optional<QString> description;
    std::optional<QMap<QString, GistFile>> files;
    // history[0].version of a single-gist answer, and updated_at; empty when absent.
    QString historyVersion;
    // Every history version the answer lists, newest first.
    QStringList history;
    QString updatedAt;

    // The provider's own version: "h:" + the newest history version, else "u:" +
    // updated_at. Coarser than the content without history: reads version by content.
    QString version() const;
    // Whether `expected` (a version() of an earlier answer) still names this gist's
    // state; a list item without history is compared by updated_at.
    bool hasVersion(const QString& expected) const;

    // Throws DecodingError when "id" is missing or not a string.
    static Gist fromJson(const QJsonObject& obj);
    // The same from the tree RecordsJson::readValue gives, with the same results and messages.
    static Gist fromJson(const RecordsJson::Value& obj);
};

namespace VaultStorage {
// A single gist's answer and a page of the gist list, from the body as sent. Throw
// DecodingError with QJsonDocument's account of a syntax error.
Gist decodeGist(const QByteArray& body);
QList<Gist> decodeGistList(const QByteArray& body);
}

// A gist's location as the storage reports it: the gist's id, then "/" and the
// envelope's file name when that is not the vault's usual one (a gist id never holds
// "/"), so a write needs no read first.
QString gistLocation(const QString& id, const QString& file, const QString& vault);
QString gistIdOf(const QString& location);
QString gistFileOf(const QString& location, const QString& vault);
