#include "Base64.h"

#include "BothHalves.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KR_HAVE_AVX2 1
#define KR_AVX2_TARGET __attribute__((target("avx2")))
#else
#define KR_HAVE_AVX2 0
#endif

namespace base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: one lookup per half of a 3-byte group.
template <typename Char>
struct Pair {
    Char c[2];
};
template <typename Char>
constexpr std::array<Pair<Char>, 4096> kPairs = [] {
    std::array<Pair<Char>, 4096> t{};
    for (int i = 0; i < 4096; ++i)
        t[size_t(i)] = {{Char(kAlphabet[i >> 6]), Char(kAlphabet[i & 0x3F])}};
    return t;
}();

// Sextet of each byte value; 0x80 marks bytes outside the alphabet ('=' included).
constexpr std::array<uint8_t, 256> kValues = [] {
    std::array<uint8_t, 256> t{};
    t.fill(0x80);
    for (uint8_t i = 0; i < 64; ++i)
        t[uint8_t(kAlphabet[i])] = i;
    return t;
}();

#if KR_HAVE_AVX2
const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

// `step` in the bytes of s above `limit`, 0 in the others (all signed).
KR_AVX2_TARGET inline __m256i stepAbove(__m256i s, char limit, char step)
{
    return _mm256_and_si256(_mm256_cmpgt_epi8(s, _mm256_set1_epi8(limit)), _mm256_set1_epi8(step));
}

// All ones in the bytes of c within [low, high] (signed), 0 in the others.
KR_AVX2_TARGET inline __m256i within(__m256i c, char low, char high)
{
    return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(char(low - 1))),
                            _mm256_cmpgt_epi8(_mm256_set1_epi8(char(high + 1)), c));
}

// 24 bytes from in (28 readable) as 32 ASCII characters, one byte each.
KR_AVX2_TARGET inline __m256i encode24(const uchar* in)
{
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    // Each 32-bit lane: one group as b0 << 16 | b1 << 8 | b2.
    const __m256i v = _mm256_shuffle_epi8(
        bytes, _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7,
                                6, -1, 11, 10, 9, -1));
    // Its four sextets, first one in the lowest byte.
    const __m256i s = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 18), _mm256_set1_epi32(0x3F)),
                        _mm256_and_si256(_mm256_srli_epi32(v, 4), _mm256_set1_epi32(0x3F00))),
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(v, 10), _mm256_set1_epi32(0x3F0000)),
                        _mm256_and_si256(_mm256_slli_epi32(v, 24), _mm256_set1_epi32(0x3F000000))));
    // 'A' + s, then the steps to 'a', '0', '+' and '/'.
    const __m256i offset = _mm256_add_epi8(
        _mm256_add_epi8(_mm256_set1_epi8('A'), stepAbove(s, 25, 6)),
        _mm256_add_epi8(stepAbove(s, 51, -75), _mm256_add_epi8(stepAbove(s, 61, -15), stepAbove(s, 62, 3))));
    return _mm256_add_epi8(s, offset);
}

KR_AVX2_TARGET qsizetype encodeAvx2(const uchar* in, qsizetype n, char* out)
{
    qsizetype i = 0;
    for (; n - i >= 28; i += 24, out += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), encode24(in + i));
    return i;
}

KR_AVX2_TARGET qsizetype encodeAvx2(const uchar* in, qsizetype n, char16_t* out)
{
    qsizetype i = 0;
    for (; n - i >= 28; i += 24, out += 32) {
        const __m256i chars = encode24(in + i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(chars)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(chars, 1)));
    }
    return i;
}

// Whole groups while at least `keep` characters stay for the caller; 32 characters
// make 24 bytes, stored as 32, so the output needs 8 bytes of room beyond them.
// The characters taken; `valid` false when one was outside the alphabet.
KR_AVX2_TARGET qsizetype decodeAvx2(const char16_t* p, qsizetype length, qsizetype keep, uchar* out, bool& valid)
{
    __m256i allValid = _mm256_set1_epi8(-1);
    qsizetype i = 0;
    for (; length - i - keep >= 32; i += 32, out += 24) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 16));
        // Units above 0xFF saturate to 0x00 or 0xFF, neither in the alphabet.
        const __m256i c = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        const __m256i upper = within(c, 'A', 'Z');
        const __m256i lower = within(c, 'a', 'z');
        const __m256i digit = within(c, '0', '9');
        const __m256i plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
        const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
        allValid = _mm256_and_si256(allValid, _mm256_or_si256(_mm256_or_si256(upper, lower),
                                                              _mm256_or_si256(digit, _mm256_or_si256(plus, slash))));
        const __m256i shift = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi8(-'A')),
                            _mm256_and_si256(lower, _mm256_set1_epi8(26 - 'a'))),
            _mm256_or_si256(_mm256_and_si256(digit, _mm256_set1_epi8(52 - '0')),
                            _mm256_or_si256(_mm256_and_si256(plus, _mm256_set1_epi8(62 - '+')),
                                            _mm256_and_si256(slash, _mm256_set1_epi8(63 - '/')))));
        const __m256i sextets = _mm256_add_epi8(c, shift);
        // Pairs of sextets into 12 bits, pairs of those into 24 bits per 32-bit lane.
        const __m256i twelve = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_shuffle_epi8(
            groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9,
                                     8, 14, 13, 12, -1, -1, -1, -1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7)));
    }
    valid = _mm256_movemask_epi8(allValid) == -1;
    return i;
}
#endif

template <typename Char>
void encodeScalar(const uchar* in, qsizetype n, Char* o)
{
    qsizetype i = 0;
    for (; n - i >= 3; i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(o, kPairs<Char>[v >> 12].c, sizeof(Pair<Char>));
        std::memcpy(o + 2, kPairs<Char>[v & 0xFFF].c, sizeof(Pair<Char>));
        o += 4;
    }
    if (n - i >= 1) {
        const uint32_t v = uint32_t(in[i]) << 16 | (n - i == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        o[0] = Char(kAlphabet[v >> 18]);
        o[1] = Char(kAlphabet[(v >> 12) & 0x3F]);
        o[2] = n - i == 2 ? Char(kAlphabet[(v >> 6) & 0x3F]) : Char('=');
        o[3] = Char('=');
    }
}

template <typename Char>
void encodePart(const uchar* in, qsizetype n, Char* out)
{
    qsizetype done = 0;
#if KR_HAVE_AVX2
    if (kAvx2)
        done = encodeAvx2(in, n, out);
#endif
    encodeScalar(in + done, n - done, out + done / 3 * 4);
}

// In two halves at once when long; the first ends on a whole group.
template <typename Char>
void encodeAny(const uchar* in, qsizetype n, Char* out)
{
    if (n < both_halves::kMinimumBytes) {
        encodePart(in, n, out);
        return;
    }
    const qsizetype half = n / 6 * 3;
    both_halves::run([&] { encodePart(in, half, out); },
                     [&]() noexcept { encodePart(in + half, n - half, out + half / 3 * 4); });
}

} // namespace

void encode(const uchar* in, qsizetype n, char* out) { encodeAny(in, n, out); }

void encode(const uchar* in, qsizetype n, char16_t* out) { encodeAny(in, n, out); }

namespace {

// Whole groups without padding, [p, p + length) to exactly length / 4 * 3 bytes at
// o (the wide loop keeps its stores within them). False on anything outside the alphabet.
bool decodeGroups(const char16_t* p, qsizetype length, uchar* o)
{
    const char16_t* const end = p + length;
    uint32_t bad = 0;
#if KR_HAVE_AVX2
    if (kAvx2) {
        // Twelve characters stay for the loop below: their nine bytes are the room
        // the wide stores write beyond what they decode.
        bool valid = true;
        const qsizetype done = decodeAvx2(p, length, 12, o, valid);
        bad |= valid ? 0 : 0x80;
        p += done;
        o += done / 4 * 3;
    }
#endif
    // Collect the error bits and look at them once.
    for (; p < end; p += 4, o += 3) {
        const char16_t c0 = p[0], c1 = p[1], c2 = p[2], c3 = p[3];
        const uint32_t a = kValues[c0 & 0xFF], b = kValues[c1 & 0xFF];
        const uint32_t c = kValues[c2 & 0xFF], d = kValues[c3 & 0xFF];
        bad |= ((c0 | c1 | c2 | c3) & 0xFF00) | ((a | b | c | d) & 0x80);
        const uint32_t v = a << 18 | b << 12 | c << 6 | d;
        o[0] = uchar(v >> 16);
        o[1] = uchar(v >> 8);
        o[2] = uchar(v);
    }
    return bad == 0;
}

} // namespace

bool decode(const char16_t* p, qsizetype length, QByteArray& out)
{
    if (length % 4 != 0)
        return false;
    if (length == 0) {
        out = QByteArray();
        return true;
    }
    const int padding = p[length - 1] != u'=' ? 0 : p[length - 2] == u'=' ? 2 : 1;
    out = QByteArray(length / 4 * 3 - padding, Qt::Uninitialized);
    auto* o = reinterpret_cast<uchar*>(out.data());

    // Every group but the last, in two halves at once when long.
    const qsizetype whole = length - 4;
    bool valid = true;
    if (whole * qsizetype(sizeof(char16_t)) >= both_halves::kMinimumBytes) {
        const qsizetype half = whole / 8 * 4;
        bool secondValid = true;
        both_halves::run([&] { valid = decodeGroups(p, half, o); },
                         [&]() noexcept { secondValid = decodeGroups(p + half, whole - half, o + half / 4 * 3); });
        valid = valid && secondValid;
    } else {
        valid = decodeGroups(p, whole, o);
    }
    if (!valid)
        return false;
    p += whole;
    o += whole / 4 * 3;

    uint32_t v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - padding; ++k) {
        v[k] = p[k] < 0x100 ? kValues[p[k]] : 0x80;
        if (v[k] & 0x80)
            return false;
    }
    if ((padding == 1 && (v[2] & 0x3)) || (padding == 2 && (v[1] & 0xF)))
        return false;
    const uint32_t triple = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    o[0] = uchar(triple >> 16);
    if (padding < 2)
        o[1] = uchar(triple >> 8);
    if (padding < 1)
        o[2] = uchar(triple);
    return true;
}

} // namespace base64
