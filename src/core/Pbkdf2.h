#pragma once

#include <cstddef>
#include <cstdint>

// PBKDF2-HMAC-SHA256 (RFC 8018). On a CPU with the SHA extensions, ours:
// the HMAC inner and outer states are precomputed so each iteration costs two
// SHA-256 compressions, which is several times faster than OpenSSL there.
// Elsewhere OpenSSL's PKCS5_PBKDF2_HMAC. Returns 0 on success, a non-zero
// status for refused input.
int pbkdf2HmacSha256(const uint8_t* password, size_t passwordLength,
                     const uint8_t* salt, size_t saltLength,
                     uint32_t iterations, uint8_t* out, size_t outLength);

// Whether the SHA-NI path is in use on this CPU.
bool pbkdf2UsesShaNi();

// Statuses of pbkdf2HmacSha256. An empty salt or password is accepted.
inline constexpr int kPbkdf2Ok = 0;
inline constexpr int kPbkdf2BadIterations = 1;   // iteration count 0
inline constexpr int kPbkdf2BadOutputLength = 2; // no output, or more than (2^32-1) blocks
inline constexpr int kPbkdf2BadArgument = 3;     // null pointer with a non-zero length
inline constexpr int kPbkdf2Unsupported = 4;     // backend not available on this CPU, or lengths OpenSSL cannot take
