/*
 * Draws random bytes and integers from OpenSSL's generator: bytes() throws when it fails, while
 * next64() falls back to Qt's system generator, and uniformBelow() maps such draws onto a smaller
 * range.
 */
#include "SecureRandom.h"

#include "Errors.h"

#include <QRandomGenerator>
#include <openssl/rand.h>

QByteArray SecureRandom::bytes(int n)
{
    QByteArray out(n, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1)
        throw EncodingError(QStringLiteral("系统随机数生成失败"));
    return out;
}

quint64 SecureRandom::next64()
{
    quint64 value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        value = QRandomGenerator::system()->generate64();
    return value;
}

quint64 SecureRandom::uniformBelow(quint64 bound, const std::function<quint64()>& draw)
{
    unsigned __int128 product = static_cast<unsigned __int128>(draw()) * bound;
    quint64 low = static_cast<quint64>(product);
    if (low < bound) {
        // Unsigned wrap makes 0 - bound equal 2^64 - bound, so this is 2^64 mod bound, 6 for a
        // bound of 10. It is below bound, so a low word of at least bound needs no division.
        const quint64 threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(draw()) * bound;
            low = static_cast<quint64>(product);
        }
    }
    return static_cast<quint64>(product >> 64);
}
