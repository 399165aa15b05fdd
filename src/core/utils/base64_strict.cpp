/*
 * Decodes strict standard Base64 into bytes and returns nullopt for any length, padding or
 * character that breaks the format. A lookup table maps each character to its 6-bit value or -1.
 * On x86-64 GCC or Clang builds, processors that report AVX2 at run time first send 32-character
 * blocks through a vector routine, and the table loop decodes the rest. Padding is allowed only in
 * the final quartet, which is decoded on its own after the others.
 */
#include "utils/base64_strict.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Set only when the compiler can emit AVX2 code; whether the running processor has it is checked
// at run time by hasAvx2.
#define TESSALY_BASE64_AVX2 1
#endif

namespace {

// Built at compile time. Every byte starts at -1, so a negative entry marks anything outside the
// alphabet, including '=' and every byte above 127.
constexpr std::array<signed char, 256> decodeTable = [] {
    std::array<signed char, 256> table{};
    for (auto &value : table)
        value = -1;
    // The index of each character is its 6-bit value, e.g. 'A' is 0 and '/' is 63.
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}();

#if defined(TESSALY_BASE64_AVX2)
// Decodes 32 characters into the first 24 of 32 bytes written at `out`; false when one of
// them is outside the alphabet. Each character is classified by its two nibbles: a bit set
// in both tables marks it invalid, and the high nibble (with '/' told apart) picks the
// offset that turns the character into its 6-bit value.
__attribute__((target("avx2"))) bool decodeBlock(const unsigned char *in, unsigned char *out)
{
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const __m256i nibbleMask = _mm256_set1_epi8(0x0f);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibbleMask);
    const __m256i low = _mm256_and_si256(chars, nibbleMask);
    const __m256i lowClasses = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                                0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
    const __m256i highClasses = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                                 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // A lane whose two lookups share a bit makes the AND nonzero, and the whole block is rejected
    // before anything is stored.
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowClasses, low), _mm256_shuffle_epi8(highClasses, high)))
        return false;
    const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                             -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    // cmpeq gives -1 for '/', so adding it to the high nibble moves that character one slot down
    // in the offsets lookup.
    const __m256i isSlash = _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('/'));
    const __m256i values = _mm256_add_epi8(chars, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(isSlash, high)));
    // Four 6-bit values become one 24-bit number per 32-bit lane, then three bytes each.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_shuffle_epi8(words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1,
                                                                       -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12,
                                                                       -1, -1, -1, -1));
    const __m256i joined = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    // All 32 bytes are stored; the 8 past the decoded 24 are overwritten by the next block or the
    // scalar loop, which is why the caller also bounds o + 32.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), joined);
    return true;
}

bool hasAvx2()
{
    // Asked once on the first call and cached in the function-local static.
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

} // namespace

std::optional<QByteArray> decodeBase64Strict(QByteArrayView in)
{
    const qsizetype n = in.size();
    // Any length that is not a multiple of 4, e.g. 6 characters, is rejected before anything is
    // read.
    if (n % 4 != 0)
        return std::nullopt;
    // An empty input decodes to an empty array; this also keeps the s[n - 2] read below in range,
    // since n is at least 4 past here.
    if (n == 0)
        return QByteArray();
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    // Counts at most two trailing '='; "QQ==" gives pad 2 and an output of 4 / 4 * 3 - 2 = 1 byte.
    // An '=' anywhere else hits a -1 table entry and fails.
    const int pad = s[n - 1] == '=' ? (s[n - 2] == '=' ? 2 : 1) : 0;
    QByteArray out(n / 4 * 3 - pad, Qt::Uninitialized);
    auto *d = reinterpret_cast<unsigned char *>(out.data());
    const qsizetype full = pad ? n - 4 : n;
    qsizetype i = 0;
    qsizetype o = 0;
#if defined(TESSALY_BASE64_AVX2)
    // A block writes 32 bytes for its 24, so it stops where that would pass the end.
    if (hasAvx2()) {
        // Example: 64 unpadded characters give 48 output bytes; the block at o = 0 fits (32 <=
        // 48), the one at o = 24 would need 56, so the scalar loop decodes the last 32 characters.
        for (; i + 32 <= full && o + 32 <= out.size(); i += 32, o += 24) {
            if (!decodeBlock(s + i, d + o))
                return std::nullopt;
        }
    }
#endif
    // Errors are ORed together instead of being checked per quartet, so the loop has no early
    // exit; any bad character is caught after the loop and the partly written output is dropped.
    int invalid = 0;
    for (; i < full; i += 4) {
        const int a = decodeTable[s[i]], b = decodeTable[s[i + 1]];
        const int c = decodeTable[s[i + 2]], e = decodeTable[s[i + 3]];
        invalid |= a | b | c | e; // negative once any character is outside the alphabet
        const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(e);
        d[o++] = static_cast<unsigned char>(v >> 16);
        d[o++] = static_cast<unsigned char>(v >> 8);
        d[o++] = static_cast<unsigned char>(v);
    }
    if (invalid < 0)
        return std::nullopt;
    if (pad) {
        const int a = decodeTable[s[i]], b = decodeTable[s[i + 1]];
        // With two '=' only two characters carry data; the third counts as 0.
        const int c = pad == 2 ? 0 : decodeTable[s[i + 2]];
        if ((a | b | c) < 0)
            return std::nullopt;
        // Only the top one byte (two '=') or two bytes (one '=') of v are stored.
        const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6;
        d[o++] = static_cast<unsigned char>(v >> 16);
        if (pad == 1)
            d[o++] = static_cast<unsigned char>(v >> 8);
    }
    return out;
}
