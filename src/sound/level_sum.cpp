#include "sound/level_sum.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace {

void add_level_plain(const unsigned char* p, int64_t samples, int64_t& sum, int& peak)
{
    int64_t s = 0;
    int m = peak;
    for (int64_t i = 0; i < samples; ++i) {
        int16_t v;
        memcpy(&v, p + 2 * i, sizeof v);
        int x = v;
        s += x * x;
        m = std::max(m, x < 0 ? -x : x);
    }
    sum += s;
    peak = m;
}

#if defined(__x86_64__)

// A square is at most 2^30, so the pair sums of pmaddwd fit an unsigned
// 32-bit lane; each lane is widened into a 64-bit total before the next add.
// The peak is the larger of the highest sample and the negated lowest one,
// taken as int so -32768 becomes 32768.

void add_level_sse2(const unsigned char* p, int64_t samples, int64_t& sum, int& peak)
{
    const __m128i low32 = _mm_set1_epi64x(0xffffffff);
    __m128i hi = _mm_set1_epi16(0), lo = hi, total_a = hi, total_b = hi;
    int64_t i = 0;
    for (; i + 16 <= samples; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i + 16));
        hi = _mm_max_epi16(hi, _mm_max_epi16(a, b));
        lo = _mm_min_epi16(lo, _mm_min_epi16(a, b));
        __m128i qa = _mm_madd_epi16(a, a), qb = _mm_madd_epi16(b, b);
        total_a = _mm_add_epi64(total_a, _mm_and_si128(qa, low32));
        total_a = _mm_add_epi64(total_a, _mm_srli_epi64(qa, 32));
        total_b = _mm_add_epi64(total_b, _mm_and_si128(qb, low32));
        total_b = _mm_add_epi64(total_b, _mm_srli_epi64(qb, 32));
    }
    int64_t totals[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(totals), _mm_add_epi64(total_a, total_b));
    int16_t highest[8], lowest[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(highest), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lowest), lo);
    sum += totals[0] + totals[1];
    for (int k = 0; k < 8; ++k) peak = std::max({peak, int{highest[k]}, -int{lowest[k]}});
    add_level_plain(p + 2 * i, samples - i, sum, peak);
}

#endif

}  // namespace

void add_level(const unsigned char* p, int64_t samples, int64_t& sum, int& peak)
{
#if defined(__x86_64__)
    add_level_sse2(p, samples, sum, peak);
#else
    add_level_plain(p, samples, sum, peak);
#endif
}
