#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/crypto.h>

// Lets go of a secret text. A buffer this holder alone owns is zeroed now; a buffer still
// shared is only released, never written through (fill() would detach and zero a fresh
// copy, leaving the shared one as it was): its last owner frees it, and the executables
// zero freed memory (WipeOnFree.cpp). So every owner must let go for the text to go.
namespace SecureWipe {

inline void release(QString& text)
{
    if (!text.isEmpty() && text.isDetached())
        OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    text = QString();
}

inline void release(QByteArray& bytes)
{
    if (!bytes.isEmpty() && bytes.isDetached())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes = QByteArray();
}

}
