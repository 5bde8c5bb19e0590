#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The encrypted container of the whole records list.
struct VaultEnvelope {
    qint64 v = 1;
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
};
