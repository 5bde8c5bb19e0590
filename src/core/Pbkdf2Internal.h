#pragma once

// Internals of the PBKDF2 routine, for its tests and benchmark.

#include <cstddef>
#include <cstdint>

namespace Pbkdf2Internal {

// ShaNi: ours on the SHA extensions; OpenSsl: PKCS5_PBKDF2_HMAC, what a CPU
// without them gets; Auto: the first where the CPU allows it.
enum class Backend { Auto, OpenSsl, ShaNi };

// Whether this CPU has the SHA extensions (and SSE4.1) the SHA-NI path needs.
bool cpuHasShaNi();

// pbkdf2HmacSha256 on a chosen backend. Asking for ShaNi on a CPU without it
// returns kPbkdf2Unsupported.
int pbkdf2(Backend backend, const uint8_t* password, size_t passwordLength,
           const uint8_t* salt, size_t saltLength, uint32_t iterations,
           uint8_t* out, size_t outLength);

// `count` chained SHA-256 compressions of one fixed block onto `state` (standard
// word order) on SHA-NI: the cost floor of the iteration loop. False, with
// `state` untouched, on a CPU without the SHA extensions.
bool compressChain(uint32_t state[8], const uint8_t block[64], size_t count);

} // namespace Pbkdf2Internal
