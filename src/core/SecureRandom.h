#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <functional>

namespace SecureRandom {
// `n` bytes from the system's cryptographically secure source (salts, nonces);
// throws EncodingError when it fails.
QByteArray bytes(int n);
// 64 bits from the system's cryptographically secure source.
quint64 next64();
// Uniform in [0, bound), bound > 0: the high word of draw * bound, redrawn while the
// low word falls below 2^64 mod bound (those draws would favour the low results).
quint64 uniformBelow(quint64 bound, const std::function<quint64()>& draw = next64);
}
