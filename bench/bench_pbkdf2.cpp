// PBKDF2-HMAC-SHA256 at 600000 iterations: ours on SHA-NI against OpenSSL's
// PKCS5_PBKDF2_HMAC (what a CPU without SHA-NI uses) and against 1.2 million bare
// SHA-256 compressions (two per iteration, the least any implementation can do).
// Repetitions of the three are interleaved and the median of each is compared,
// so load from other processes skews the ratios as little as possible.

#include "Pbkdf2.h"
#include "Pbkdf2Internal.h"

#include "MedianTimes.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace {

// Times one key derivation two ways, plus a bare chain of compressions as a lower bound, and
// prints how they compare. main first checks at a low iteration count that both derivations give
// the same key, then lets runInterleaved drive the registered benchmarks into a reporter. The
// figures are read back from that reporter by benchmark name. The check and both derivations share
// one password and salt, so they work on the same input.
constexpr uint32_t kIterations = 600000;
const char kPassword[] = "pale minnow quilt ladderwork";
const uint8_t kSalt[16] = {0x9c, 0x11, 0x42, 0x07, 0xee, 0x3a, 0x58, 0x61, 0x0d, 0xb4, 0x7f, 0x25, 0xc8, 0x93, 0x16, 0xaa};

// The same password goes to both libraries, as bytes here and as char to OpenSSL. Callers take its
// length with strlen, 28, because sizeof would also count the terminating zero.
const auto* passwordBytes() { return reinterpret_cast<const uint8_t*>(kPassword); }

void BM_Pbkdf2Ours(benchmark::State& state)
{
    uint8_t key[32];
    for (auto _ : state) {
        if (pbkdf2HmacSha256(passwordBytes(), std::strlen(kPassword), kSalt, sizeof kSalt, kIterations, key,
                             sizeof key)
            != 0)
            state.SkipWithError("pbkdf2HmacSha256 failed");
        benchmark::DoNotOptimize(key);
    }
}

void BM_Pbkdf2OpenSsl(benchmark::State& state)
{
    uint8_t key[32];
    for (auto _ : state) {
        if (PKCS5_PBKDF2_HMAC(kPassword, int(std::strlen(kPassword)), kSalt, sizeof kSalt, int(kIterations),
                              EVP_sha256(), sizeof key, key)
            != 1)
            state.SkipWithError("PKCS5_PBKDF2_HMAC failed");
        benchmark::DoNotOptimize(key);
    }
}

void BM_Sha256Floor(benchmark::State& state)
{
    uint8_t block[64] = {};
    block[32] = 0x80;
    // The length field is big-endian in the last eight bytes, so 0x03 followed by 0x00 reads as
    // 0x0300 = 768: a 64-byte HMAC pad block plus a 32-byte digest, times 8.
    block[62] = 0x03; // 768 bits, as in the iteration loop
    uint32_t digest[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (auto _ : state) {
        // One call runs the whole chain of 2 * 600000 = 1200000 compressions, so call overhead is
        // paid once.
        if (!Pbkdf2Internal::compressChain(digest, block, 2 * size_t(kIterations)))
            state.SkipWithError("no SHA-NI on this CPU");
        benchmark::DoNotOptimize(digest);
    }
}

constexpr int kRepetitions = 7;

// Iterations(1) stops the library choosing its own count: each repetition is one full derivation
// and gives one sample. The function names here must match the strings main looks up.
BENCHMARK(BM_Pbkdf2Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_Pbkdf2OpenSsl)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_Sha256Floor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);

bool sameAsOpenSsl()
{
    uint8_t ours[32], theirs[32];
    const int status = pbkdf2HmacSha256(passwordBytes(), std::strlen(kPassword), kSalt, sizeof kSalt, 1000, ours,
                                        sizeof ours);
    const int ok = PKCS5_PBKDF2_HMAC(kPassword, int(std::strlen(kPassword)), kSalt, sizeof kSalt, 1000, EVP_sha256(),
                                     sizeof theirs, theirs);
    // The two calls signal success differently, 0 for ours and 1 for OpenSSL. The buffers start
    // uninitialised, so they are compared only after both succeed.
    return status == 0 && ok == 1 && std::memcmp(ours, theirs, sizeof ours) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!sameAsOpenSsl()) {
        std::fprintf(stderr, "pbkdf2HmacSha256 disagrees with PKCS5_PBKDF2_HMAC\n");
        return 1;
    }
    MedianTimesReporter reporter;
    if (!runInterleaved(argc, argv, reporter))
        return 1;

    const double ours = reporter.ms("BM_Pbkdf2Ours");
    const double openssl = reporter.ms("BM_Pbkdf2OpenSsl");
    const double floor = reporter.ms("BM_Sha256Floor");

    std::printf("\nPBKDF2-HMAC-SHA256, %u iterations, median CPU time of each:\n", unsigned(kIterations));
    std::printf("  SHA-NI in use          : %s\n", pbkdf2UsesShaNi() ? "yes" : "no");
    std::printf("  ours                   : %8.1f ms\n", ours);
    std::printf("  OpenSSL PKCS5_PBKDF2   : %8.1f ms\n", openssl);
    std::printf("  floor, 1.2M compresses : %8.1f ms\n", floor);
    if (!pbkdf2UsesShaNi()) {
        std::printf("no SHA-NI: ours is OpenSSL's, the targets below apply to SHA-NI CPUs only\n");
        return 0;
    }
    std::printf("ratio openssl/ours = %.2f (target >= 3.0)\n", openssl / ours);
    std::printf("ratio ours/floor = %.3f (target <= 1.15)\n", ours / floor);
    return 0;
}
