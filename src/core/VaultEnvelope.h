#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The encrypted container of the whole records list.
struct VaultEnvelope {
    // The one version and cipher this program writes and opens.
    static constexpr qint64 kVersion = 1;
    static inline const QString kCipher = QStringLiteral("AES-256-GCM");

    qint64 v = kVersion;
    QString kdf;
    qint64 iterations = 0;
    QString salt;
    QString iv;
    QString cipher;
    QString data;

    friend bool operator==(const VaultEnvelope&, const VaultEnvelope&) = default;

    // Compact JSON. `sortedKeys` gives the order cipher, data, iterations, iv,
    // kdf, salt, v (the envelope text kept at the provider and in backups).
    QByteArray toJson(bool sortedKeys = false) const;
    // Strict reader: every member required with its exact type, integers that
    // fit 64 bits, unknown members ignored. Throws DecodingError.
    static VaultEnvelope fromJson(const QByteArray& json);

    // Of kVersion and kCipher: what a backup is checked for before its password is known.
    bool isSupported() const { return v == kVersion && cipher == kCipher; }
};
