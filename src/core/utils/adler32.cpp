#include "utils/adler32.h"

#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TESSALY_ADLER32_AVX2 1
#endif

namespace {

constexpr quint32 modulus = 65521;
// The most bytes after which the running sums still fit in 32 bits before the modulo.
constexpr size_t maxRun = 5552;

quint32 zlibAdler32(quint32 adler, const uchar *data, size_t length)
{
    return quint32(adler32_z(adler, data, length));
}

#if defined(TESSALY_ADLER32_AVX2)
__attribute__((target("avx2"))) quint32 sumLanes(__m256i lanes)
{
    const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    const __m128i quarter = _mm_add_epi32(half, _mm_unpackhi_epi64(half, half));
    return quint32(_mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0x1))));
}

// Per 32-byte block: `a` grows by the bytes' sum, `b` by 32 times `a` before the block plus
// each byte weighted by how many of the block's steps still follow it (32 down to 1).
__attribute__((target("avx2"))) quint32 avx2Adler32(quint32 adler, const uchar *data, size_t length)
{
    quint64 a = adler & 0xffff;
    quint64 b = adler >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                             14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (length >= 32) {
        size_t blocks = qMin(length / 32, maxRun / 32);
        length -= blocks * 32;
        b += a * blocks * 32;
        __m256i sums = zero;       // bytes so far in this run
        __m256i sumsBefore = zero; // the sum above as it stood before each block, added up
        __m256i weighted = zero;
        for (; blocks > 0; --blocks, data += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
            sumsBefore = _mm256_add_epi32(sumsBefore, sums);
            sums = _mm256_add_epi32(sums, _mm256_sad_epu8(bytes, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        a += sumLanes(sums);
        b += sumLanes(_mm256_add_epi32(weighted, _mm256_slli_epi32(sumsBefore, 5)));
        a %= modulus;
        b %= modulus;
    }
    for (; length > 0; --length) {
        a += *data++;
        b += a;
    }
    return quint32((b % modulus) << 16 | (a % modulus));
}
#endif

using Adler32Function = quint32 (*)(quint32, const uchar *, size_t);

Adler32Function chooseAdler32()
{
#if defined(TESSALY_ADLER32_AVX2)
    if (__builtin_cpu_supports("avx2"))
        return avx2Adler32;
#endif
    return zlibAdler32;
}

} // namespace

quint32 adler32(QByteArrayView data, quint32 adler)
{
    static const Adler32Function function = chooseAdler32();
    return function(adler, reinterpret_cast<const uchar *>(data.constData()), size_t(data.size()));
}
