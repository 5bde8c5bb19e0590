/*
 * Derives keys with PBKDF2-HMAC-SHA256, on the x86 SHA instructions where the CPU has them and
 * through OpenSSL otherwise. The public entry asks for Backend::Auto; Pbkdf2Internal::pbkdf2
 * checks the arguments before it picks a route. On the SHA route the two HMAC pad blocks are
 * compressed once per derivation, Sha256 hashes salt and block index from those saved states, and
 * shaniIterate runs the remaining iterations in registers. The CPU test is made once and its
 * result shared by the entry points.
 */
#include "Pbkdf2.h"
#include "Pbkdf2Internal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KR_HAVE_SHANI 1
#include <cpuid.h>
#include <immintrin.h>
// Turns the instructions on for single functions, without file-wide compiler flags. Code marked
// with it may run only after detectShaNi() has returned true.
#define KR_SHANI_TARGET __attribute__((target("sha,sse4.1")))
#else
#define KR_HAVE_SHANI 0
#endif

using Pbkdf2Internal::Backend;

namespace {

#if KR_HAVE_SHANI

// Read four at a time, group g from index 4 * g, by _mm_load_si128, which needs the 16-byte
// alignment.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Bit length of one HMAC block plus a 32-byte digest: the only message length
// the iteration loop ever hashes.
constexpr uint32_t kDigestMessageBits = (64 + 32) * 8;

// Most significant byte first, as SHA-256 digests and PBKDF2's block index are written: 1 becomes
// 00 00 00 01.
inline void storeBigEndian(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The SHA instructions keep the state as ABEF / CDGH (lane 0 = F and H); the
// message lanes hold the words in order. Digests are converted at the edges so
// a digest feeds straight into the next message without going through memory.

KR_SHANI_TARGET inline void toShaniState(__m128i abcd, __m128i efgh, __m128i& abef, __m128i& cdgh)
{
    // The two locals are named from lane 0 upward: B, A, D, C and H, G, F, E. The shift by 8 bytes
    // then joins F, E with B, A, and the blend puts H, G below D, C.
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
    abef = _mm_alignr_epi8(badc, hgfe, 8);
    cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);
}

KR_SHANI_TARGET inline void fromShaniState(__m128i abef, __m128i cdgh, __m128i& abcd, __m128i& efgh)
{
    // The inverse of toShaniState: from lane 0 upward the shuffles give A, B, E, F and G, H, C, D,
    // so the blend yields A to D and the shift E to H.
    const __m128i abef_ = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);
    abcd = _mm_blend_epi16(abef_, ghcd, 0xF0);
    efgh = _mm_alignr_epi8(ghcd, abef_, 8);
}

// One compression: 64 rounds on the message words w0..w3 (four each), then the
// feed-forward addition.
KR_SHANI_TARGET inline void shaniCompress(__m128i& abef, __m128i& cdgh, __m128i w0, __m128i w1, __m128i w2,
                                          __m128i w3)
{
    // A ring of the latest sixteen schedule words; the oldest group is overwritten by the new one.
    __m128i w[4] = {w0, w1, w2, w3};
    __m128i s0 = abef;
    __m128i s1 = cdgh;
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        // Groups 0 to 3 are the message itself; later ones are computed from the sixteen words
        // before them. At g = 5, w[1] holds W[4..7] and becomes W[20..23].
        if (g >= 4) {
            // w[g&3] holds W[g-4]; the next three slots W[g-3], W[g-2], W[g-1].
            __m128i x = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
            // Adds the word seven places back for each lane: at g = 4 the shift picks W[9..12] out
            // of groups 2 and 3 for the new W[16..19].
            x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
            w[g & 3] = _mm_sha256msg2_epu32(x, w[(g + 3) & 3]);
        }
        __m128i msg = _mm_add_epi32(w[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
        // Does two rounds with the low two words of msg and returns the new ABEF. The old ABEF is
        // by definition the new CDGH, so s0 and s1 trade roles instead of being moved, and the
        // second call trades them back.
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        // Moves the upper two words down, where the next two rounds read them.
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
    }
    abef = _mm_add_epi32(abef, s0);
    cdgh = _mm_add_epi32(cdgh, s1);
}

KR_SHANI_TARGET inline __m128i loadMessage(const uint8_t* p)
{
    // SHA-256 reads its message as big-endian words: the bytes 01 02 03 04 must load as
    // 0x01020304.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwap);
}

// Advances state, in plain A to H order, by one block. It converts the state on each call, which
// is why the long loops below keep it in registers instead.
KR_SHANI_TARGET void shaniCompressBlock(uint32_t state[8], const uint8_t block[64])
{
    __m128i abef, cdgh;
    toShaniState(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), abef, cdgh);
    shaniCompress(abef, cdgh, loadMessage(block), loadMessage(block + 16), loadMessage(block + 32),
                  loadMessage(block + 48));
    __m128i abcd, efgh;
    fromShaniState(abef, cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

// Runs count further iterations of U = HMAC(password, U) and xors each result into acc. On entry u
// holds the latest U and acc the xor so far; both are updated in place, and a count of 0 leaves
// them as they were. With the pads already inside inner and outer, an iteration costs two
// compressions.
KR_SHANI_TARGET void shaniIterate(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8],
                                  uint32_t acc[8], uint32_t count)
{
    __m128i innerAbef, innerCdgh, outerAbef, outerCdgh;
    toShaniState(_mm_loadu_si128(reinterpret_cast<const __m128i*>(inner)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(inner + 4)), innerAbef, innerCdgh);
    toShaniState(_mm_loadu_si128(reinterpret_cast<const __m128i*>(outer)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(outer + 4)), outerAbef, outerCdgh);
    // Padding of a 32-byte message after one 64-byte key block.
    const __m128i pad2 = _mm_set_epi32(0, 0, 0, int(0x80000000u));
    // The length, 96 * 8 = 768 bits, sits in the last message word; the word before it, the upper
    // half of the 64-bit length, is zero.
    const __m128i pad3 = _mm_set_epi32(int(kDigestMessageBits), 0, 0, 0);

    __m128i u0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
    __m128i u1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 4));
    __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc));
    __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + 4));
    for (uint32_t n = 0; n < count; ++n) {
        __m128i abef = innerAbef, cdgh = innerCdgh;
        shaniCompress(abef, cdgh, u0, u1, pad2, pad3);
        __m128i m0, m1;
        fromShaniState(abef, cdgh, m0, m1);
        abef = outerAbef;
        cdgh = outerCdgh;
        shaniCompress(abef, cdgh, m0, m1, pad2, pad3);
        fromShaniState(abef, cdgh, u0, u1);
        a0 = _mm_xor_si128(a0, u0);
        a1 = _mm_xor_si128(a1, u1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), u0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 4), u1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), a0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + 4), a1);
}

// Compresses the same block count times, each time from the state the last one left. The words are
// loaded once, since shaniCompress takes them by value.
KR_SHANI_TARGET void shaniChain(uint32_t state[8], const uint8_t block[64], size_t count)
{
    __m128i abef, cdgh;
    toShaniState(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), abef, cdgh);
    const __m128i w0 = loadMessage(block), w1 = loadMessage(block + 16);
    const __m128i w2 = loadMessage(block + 32), w3 = loadMessage(block + 48);
    for (size_t n = 0; n < count; ++n)
        shaniCompress(abef, cdgh, w0, w1, w2, w3);
    __m128i abcd, efgh;
    fromShaniState(abef, cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

bool detectShaNi()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    // Both bits are taken now because the leaf 7 query overwrites ecx.
    const bool sse41 = (ecx & (1u << 19)) != 0;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    // All three are needed: besides the SHA instructions, the code above uses SSSE3's byte shuffle
    // and alignr and SSE4.1's blend.
    return sse41 && ssse3 && sha;
}

// Streaming SHA-256 on SHA-NI, for the few blocks outside the
// iteration loop (long keys, salt and block index).
class Sha256 {
public:
    // Can resume from a saved state. bytesSoFar must be the whole blocks already hashed into it,
    // because finish() writes the total length: 0 for a fresh hash, 64 after an HMAC pad.
    Sha256(const uint32_t state[8], uint64_t bytesSoFar) : m_total(bytesSoFar)
    {
        std::memcpy(m_state, state, sizeof m_state);
    }
    ~Sha256()
    {
        // A plain memset on an object about to die could be removed by the compiler.
        OPENSSL_cleanse(m_state, sizeof m_state);
        OPENSSL_cleanse(m_buffer, sizeof m_buffer);
    }

    void update(const uint8_t* data, size_t length)
    {
        // An empty salt may come with a null pointer, which must not reach memcpy.
        if (length == 0)
            return;
        m_total += length;
        // Tops up a partly filled buffer first: with 40 bytes held and 30 arriving, 24 complete
        // the block and 6 are buffered below.
        if (m_used > 0) {
            const size_t take = length < 64 - m_used ? length : 64 - m_used;
            std::memcpy(m_buffer + m_used, data, take);
            m_used += take;
            data += take;
            length -= take;
            if (m_used < 64)
                return;
            shaniCompressBlock(m_state, m_buffer);
            m_used = 0;
        }
        for (; length >= 64; data += 64, length -= 64)
            shaniCompressBlock(m_state, data);
        if (length > 0)
            std::memcpy(m_buffer, data, length);
        // Stays below 64 between calls, so finish() has room for its marker byte.
        m_used = length;
    }

    void finish(uint32_t digest[8])
    {
        const uint64_t bits = m_total * 8;
        m_buffer[m_used++] = 0x80;
        // The length needs the last 8 bytes of a block. With 55 bytes buffered the marker makes 56
        // and one block is enough; with 56 it makes 57, so this block is filled with zeros and the
        // length goes into a second.
        if (m_used > 56) {
            std::memset(m_buffer + m_used, 0, 64 - m_used);
            shaniCompressBlock(m_state, m_buffer);
            m_used = 0;
        }
        std::memset(m_buffer + m_used, 0, 56 - m_used);
        for (int i = 0; i < 8; ++i)
            m_buffer[56 + i] = uint8_t(bits >> (56 - 8 * i));
        shaniCompressBlock(m_state, m_buffer);
        m_used = 0;
        // Hands out words, not bytes; callers that need bytes use storeBigEndian.
        std::memcpy(digest, m_state, sizeof m_state);
    }

private:
    uint32_t m_state[8];
    uint8_t m_buffer[64] = {};
    size_t m_used = 0;
    uint64_t m_total;
};

// Relies on pbkdf2() having checked the CPU and the arguments: with 0 iterations, iterations - 1
// would wrap to a huge count.
int deriveShaNi(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
           size_t saltLength, uint32_t iterations, uint8_t* out, size_t outLength)
{
    // HMAC key block: the password, or its digest when longer than a block.
    uint8_t key[64] = {};
    if (passwordLength > 64) {
        Sha256 hash(kInitialState, 0);
        hash.update(password, passwordLength);
        uint32_t digest[8];
        hash.finish(digest);
        for (int i = 0; i < 8; ++i)
            storeBigEndian(key + 4 * i, digest[i]);
        OPENSSL_cleanse(digest, sizeof digest);
    } else if (passwordLength > 0) {
        // The rest of key stays zero, which is how HMAC extends a short key.
        std::memcpy(key, password, passwordLength);
    }

    uint8_t pad[64];
    uint32_t inner[8], outer[8];
    // Each pad fills exactly one block, so its compressed state can be saved and reused by every
    // HMAC under this password.
    for (int i = 0; i < 64; ++i)
        pad[i] = key[i] ^ 0x36;
    std::memcpy(inner, kInitialState, sizeof inner);
    shaniCompressBlock(inner, pad);
    for (int i = 0; i < 64; ++i)
        pad[i] = key[i] ^ 0x5c;
    std::memcpy(outer, kInitialState, sizeof outer);
    shaniCompressBlock(outer, pad);

    uint32_t u[8], acc[8];
    // Each pass gives up to 32 bytes, with blocks numbered from 1: 40 bytes take 32 from block 1
    // and 8 from block 2.
    for (uint32_t blockIndex = 1; outLength > 0; ++blockIndex) {
        // U1 = HMAC(password, salt || INT(blockIndex))
        uint8_t index[4];
        storeBigEndian(index, blockIndex);
        uint32_t innerDigest[8];
        {
            Sha256 hash(inner, 64);
            hash.update(salt, saltLength);
            hash.update(index, 4);
            hash.finish(innerDigest);
        }
        {
            Sha256 hash(outer, 64);
            uint8_t bytes[32];
            for (int i = 0; i < 8; ++i)
                storeBigEndian(bytes + 4 * i, innerDigest[i]);
            hash.update(bytes, 32);
            hash.finish(u);
            OPENSSL_cleanse(bytes, sizeof bytes);
        }
        OPENSSL_cleanse(innerDigest, sizeof innerDigest);
        // U1 already counts as the first iteration, so acc starts from it and iterations - 1
        // remain.
        std::memcpy(acc, u, sizeof acc);
        shaniIterate(inner, outer, u, acc, iterations - 1);

        uint8_t block[32];
        for (int i = 0; i < 8; ++i)
            storeBigEndian(block + 4 * i, acc[i]);
        const size_t take = outLength < 32 ? outLength : 32;
        std::memcpy(out, block, take);
        OPENSSL_cleanse(block, sizeof block);
        out += take;
        outLength -= take;
    }

    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(outer, sizeof outer);
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(acc, sizeof acc);
    return kPbkdf2Ok;
}

#else

bool detectShaNi() { return false; }

#endif

bool haveShaNi()
{
    // C++ runs this initializer once, even when several threads arrive together.
    static const bool have = detectShaNi();
    return have;
}

// OpenSSL's derivation, for CPUs without the SHA extensions: faster there than a
// portable loop of ours would be. Its lengths and count are ints.
int deriveOpenSsl(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                  uint32_t iterations, uint8_t* out, size_t outLength)
{
    // Larger values would change in the int casts below, so they are refused first.
    if (passwordLength > INT_MAX || saltLength > INT_MAX || iterations > INT_MAX || outLength > INT_MAX)
        return kPbkdf2Unsupported;
    // pbkdf2() lets a null pointer through only with length 0; OpenSSL then gets a valid address
    // and reads nothing from it.
    static const uint8_t empty = 0;
    const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password ? password : &empty), int(passwordLength),
                                     salt ? salt : &empty, int(saltLength), int(iterations), EVP_sha256(),
                                     int(outLength), out);
    return ok == 1 ? kPbkdf2Ok : kPbkdf2Unsupported;
}

} // namespace

namespace Pbkdf2Internal {

bool cpuHasShaNi() { return haveShaNi(); }

int pbkdf2(Backend backend, const uint8_t* password, size_t passwordLength, const uint8_t* salt,
           size_t saltLength, uint32_t iterations, uint8_t* out, size_t outLength)
{
    // The checks come before the choice of backend, so both routes refuse the same input with the
    // same code.
    if (iterations == 0)
        return kPbkdf2BadIterations;
    // The block number is 32 bits wide and starts at 1, which limits the output to 0xFFFFFFFF
    // blocks of 32 bytes. The product is taken in 64 bits so it cannot overflow.
    if (outLength == 0 || uint64_t(outLength) > uint64_t(0xFFFFFFFFu) * 32)
        return kPbkdf2BadOutputLength;
    if (out == nullptr || (password == nullptr && passwordLength > 0) || (salt == nullptr && saltLength > 0))
        return kPbkdf2BadArgument;
    // Only Auto falls back to OpenSSL. A request for the SHA route by name ends in
    // kPbkdf2Unsupported when the CPU lacks it.
    if (backend == Backend::OpenSsl || (backend == Backend::Auto && !haveShaNi()))
        return deriveOpenSsl(password, passwordLength, salt, saltLength, iterations, out, outLength);
#if KR_HAVE_SHANI
    if (haveShaNi())
        return deriveShaNi(password, passwordLength, salt, saltLength, iterations, out, outLength);
#endif
    return kPbkdf2Unsupported;
}

// Has no OpenSSL fallback: without the SHA instructions it returns false and leaves state
// untouched.
bool compressChain(uint32_t state[8], const uint8_t block[64], size_t count)
{
#if KR_HAVE_SHANI
    if (haveShaNi()) {
        shaniChain(state, block, count);
        return true;
    }
#endif
    return false;
}

} // namespace Pbkdf2Internal

int pbkdf2HmacSha256(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                     uint32_t iterations, uint8_t* out, size_t outLength)
{
    return Pbkdf2Internal::pbkdf2(Backend::Auto, password, passwordLength, salt, saltLength, iterations, out,
                                  outLength);
}

bool pbkdf2UsesShaNi() { return haveShaNi(); }
