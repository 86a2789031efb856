// x86 forms of the column kernels. Divisions: the transform's plan (built on
// first use: it reads the plain form's tables, another unit's statics), lane
// arithmetic, the small transforms on transposed lanes, the combining passes
// (SSE2 and AVX2), the other kernels, the entry points.
// The inverse transform keeps every value of the plain form: the same leaves
// and combining passes, done level by level. The 32-point sub-transforms and
// the lone 16-point leaves run eight (SSE2) or sixteen (AVX2) at a time, one
// per 16-bit lane, each element loaded as adjacent input samples (the scatter
// puts units of one size in adjacent columns); the passes from 64 points up
// run along k on planar real and imaginary arrays, the last one writing the
// interleaved output. The lane code of both widths is fft_vector_x86_lanes.h.
#include "engine/dsp/fft_vector_x86.h"

#if defined(VL_FFT_VECTOR_X86)

#include <emmintrin.h>
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "engine/dsp/fft_vector.h"
#include "engine/dsp/sample_repack.h"

#define VL_AVX2 __attribute__((target("avx2")))

namespace {

constexpr int32_t kPoints = kFftVectorPoints;
constexpr int32_t kUnits32 = 21;   // 32-point sub-transforms
constexpr int32_t kUnits16 = 22;   // lone 16-point leaves
constexpr int32_t kCombines = 21;  // passes of 64 points and up

// Q15 pair (lo multiplies the real part, hi the imaginary) as a 32-bit lane.
inline int32_t PairWord(int32_t lo, int32_t hi)
{
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) | static_cast<uint16_t>(lo));
}

// ---- plan -------------------------------------------------------------------

struct Combine {
    int16_t at;
    int16_t n;
    int32_t table;  // first 32-bit word of its twiddles
};

struct Plan {
    // per unit and element (leaf stage inputs in order): the source sample
    int16_t src32[kUnits32][32];
    int16_t src16[kUnits16][16];
    int16_t at32[kUnits32];
    int16_t at16[kUnits16];
    int32_t n32 = 0;
    int32_t n16 = 0;
    Combine combines[kCombines];  // in an order that keeps every input ready
    int32_t ncomb = 0;
    int32_t tw32[8][4];  // 32-point pass, per k: (c,s) (-s,c) (c,-s) (s,c)
};

struct Walk {
    int16_t units32[kUnits32];
    int16_t units16[kUnits16];
    int32_t n32 = 0;
    int32_t n16 = 0;
    Combine order[kCombines];
    int32_t ncomb = 0;
};

void WalkRecursion(Walk& w, int32_t at, int32_t n)
{
    if (n == 32) {
        w.units32[w.n32++] = static_cast<int16_t>(at);
        return;
    }
    if (n == 16) {
        w.units16[w.n16++] = static_cast<int16_t>(at);
        return;
    }
    WalkRecursion(w, at, n / 2);
    WalkRecursion(w, at + n / 2, n / 4);
    WalkRecursion(w, at + 3 * n / 4, n / 4);
    w.order[w.ncomb++] = Combine{static_cast<int16_t>(at), static_cast<int16_t>(n), 0};
}

// Twiddle words of one pass in blocks of `width` k, lo lanes first.
void FillTwiddles(int32_t* out, int32_t n, int32_t width)
{
    const int16_t* tab = VlFftVectorCosTable(n);
    const int32_t q = n / 4;
    int32_t w = 0;
    for (int32_t k0 = 0; k0 < q; k0 += width) {
        int32_t order[16];  // k offsets of the lo then the hi unpack lanes
        int32_t o = 0;
        for (int32_t half = 0; half < 2; ++half)
            for (int32_t lane128 = 0; lane128 < width / 8; ++lane128)
                for (int32_t i = 0; i < 4; ++i) order[o++] = lane128 * 8 + half * 4 + i;
        for (int32_t kind = 0; kind < 4; ++kind) {
            for (int32_t i = 0; i < width; ++i) {
                const int32_t k = k0 + order[i];
                const int32_t c = tab[k], s = tab[q - k];
                const int32_t lo[4] = {c, -s, c, s};
                const int32_t hi[4] = {s, c, -s, c};
                out[w++] = PairWord(lo[kind], hi[kind]);
            }
        }
    }
}

Plan BuildPlan()
{
    Plan p{};
    int16_t srcOf[kPoints];
    for (int32_t m = 0; m < 256; ++m) {  // the plain form's scatter, inverted
        srcOf[g_ifft_revtab_1024_tab1[m]] = static_cast<int16_t>(4 * m);
        srcOf[g_ifft_revtab_1024_tab1[m] + 768] = static_cast<int16_t>(4 * m + 1);
        srcOf[g_ifft_revtab_1024_tab2[m] + 256] = static_cast<int16_t>(4 * m + 2);
        srcOf[(m < 255 ? g_ifft_revtab_1024_tab1[m + 1] : g_ifft_revtab_1024_tab2[255]) + 512] =
            static_cast<int16_t>(4 * m + 3);
    }
    Walk w;
    WalkRecursion(w, 0, kPoints);
    const uint8_t* from16 = VlFftVectorLeafOrder(16);
    const uint8_t* from8 = VlFftVectorLeafOrder(8);
    p.n32 = w.n32;
    p.n16 = w.n16;
    for (int32_t u = 0; u < w.n32; ++u) {
        const int32_t at = w.units32[u];
        p.at32[u] = static_cast<int16_t>(at);
        for (int32_t e = 0; e < 32; ++e) {
            const int32_t pos = e < 16 ? from16[e] : (e < 24 ? 16 + from8[e - 16] : 24 + from8[e - 24]);
            p.src32[u][e] = srcOf[at + pos];
        }
    }
    for (int32_t u = 0; u < w.n16; ++u) {
        p.at16[u] = w.units16[u];
        for (int32_t e = 0; e < 16; ++e) p.src16[u][e] = srcOf[w.units16[u] + from16[e]];
    }
    const int16_t* tab32 = VlFftVectorCosTable(32);
    for (int32_t k = 0; k < 8; ++k) {
        const int32_t c = tab32[k], s = tab32[8 - k];
        p.tw32[k][0] = PairWord(c, s);
        p.tw32[k][1] = PairWord(-s, c);
        p.tw32[k][2] = PairWord(c, -s);
        p.tw32[k][3] = PairWord(s, c);
    }
    int32_t offsets[11] = {};  // by log2 n: first word of the pass's twiddles
    for (int32_t l = 6, words = 0; l <= 10; words += 1 << l, ++l) offsets[l] = words;
    for (int32_t i = 0; i < w.ncomb; ++i) {
        int32_t l = 0;
        while ((1 << l) < w.order[i].n) ++l;
        if (w.order[i].n < 64) continue;
        p.combines[p.ncomb++] = Combine{w.order[i].at, w.order[i].n, offsets[l]};
    }
    return p;
}

const Plan& ThePlan()
{
    static const Plan plan = BuildPlan();
    return plan;
}

// Leaf twiddles e^(-2 pi i q/16) as the plain form's Q15 constants.
constexpr int16_t kLeafCos[8] = {32767, 30274, 23170, 12540, 0, -12540, -23170, -30274};
constexpr int16_t kLeafSin[8] = {0, 12540, 23170, 30274, 32767, 30274, 23170, 12540};

// The sub-transforms of one size read the input along one pattern: element e
// of the unit in column c is sample (stride row[e] + c) mod 1024, the columns
// of all units one run or two. So a group of L units in adjacent columns loads
// each element as L adjacent samples (row 0 from a copy wrapped around 0).
struct UnitKind {
    int32_t stride;
    int32_t elements;
    int16_t row[32];
    int32_t groups;
    int16_t column0[4];  // first column of each group
    int16_t at[4][16];   // per group and lane: the unit's offset, -1 none
};

template <int32_t L>
struct LanePlan {
    UnitKind u32;
    UnitKind u16;
    alignas(32) int32_t twiddles[496 * 4];
};

// Column of lane i after the width's deinterleave: AVX2 packs interleave the
// 128-bit halves of two loads.
int32_t LaneColumn(int32_t lanes, int32_t i)
{
    if (lanes == 8) return i;
    return i < 4 ? i : (i < 8 ? i + 4 : (i < 12 ? i - 4 : i));
}

// false when the units do not follow one pattern (the plan is then unusable).
bool BuildKind(UnitKind& k, int32_t lanes, int32_t stride, int32_t elements, const int16_t* src, const int16_t* at,
               int32_t units)
{
    k.stride = stride;
    k.elements = elements;
    int32_t base = -1;  // a unit whose first element is in row 0
    for (int32_t u = 0; u < units; ++u)
        if (src[u * elements] < stride) base = u;
    if (base < 0) return false;
    for (int32_t e = 0; e < elements; ++e)
        k.row[e] = static_cast<int16_t>((src[base * elements + e] - src[base * elements]) / stride);
    int16_t columnOf[kPoints / 16];
    for (int32_t u = 0; u < units; ++u) {
        int32_t c = (src[u * elements] - stride * k.row[0]) % kPoints;
        if (c < 0) c += kPoints;
        if (c >= kPoints / 2) c -= kPoints;
        if (c < -32 || c > 31) return false;
        for (int32_t e = 0; e < elements; ++e)
            if (((stride * k.row[e] + c) % kPoints + kPoints) % kPoints != src[u * elements + e]) return false;
        columnOf[u] = static_cast<int16_t>(c);
    }
    k.groups = 0;
    for (int32_t c = -32; c < 32; ++c) {
        int32_t u = 0;
        while (u < units && columnOf[u] != c) ++u;
        if (u == units || (k.groups > 0 && c < k.column0[k.groups - 1] + lanes)) continue;
        if (k.groups == 4) return false;
        k.column0[k.groups] = static_cast<int16_t>(c);
        for (int32_t i = 0; i < lanes; ++i) {
            int32_t v = 0;
            while (v < units && columnOf[v] != c + LaneColumn(lanes, i)) ++v;
            k.at[k.groups][i] = static_cast<int16_t>(v < units ? at[v] : -1);
        }
        ++k.groups;
    }
    // every load stays within the input or the copy around 0
    for (int32_t e = 0; e < elements; ++e)
        for (int32_t g = 0; g < k.groups; ++g) {
            const int32_t first = stride * k.row[e] + k.column0[g];
            if (k.row[e] != 0 && (first < 0 || first + lanes > kPoints)) return false;
            if (k.row[e] == 0 && (first < -32 || first + lanes > 32)) return false;
        }
    return true;
}

template <int32_t L>
LanePlan<L> BuildLanePlan(const Plan& p)
{
    LanePlan<L> lp{};
    const bool ok = BuildKind(lp.u32, L, 32, 32, &p.src32[0][0], p.at32, p.n32) &&
                    BuildKind(lp.u16, L, 64, 16, &p.src16[0][0], p.at16, p.n16);
    if (!ok) __builtin_trap();  // the plain form's scatter changed shape
    int32_t words = 0;
    for (int32_t n = 64; n <= kPoints; n *= 2) {
        FillTwiddles(lp.twiddles + words, n, L);
        words += n;  // n/4 k, four words each
    }
    return lp;
}

namespace sse2 {

using V = __m128i;
using LP = LanePlan<8>;
constexpr int32_t kLanes = 8;
#define VL_X86_FN inline

VL_X86_FN V Set16(int16_t v)
{
    return _mm_set1_epi16(v);
}
VL_X86_FN V Set32(int32_t v)
{
    return _mm_set1_epi32(v);
}
VL_X86_FN V Xor(V a, V b)
{
    return _mm_xor_si128(a, b);
}
VL_X86_FN V Avg(V a, V b)
{
    return _mm_avg_epu16(a, b);
}
VL_X86_FN V Sub16(V a, V b)
{
    return _mm_sub_epi16(a, b);
}
VL_X86_FN V Madd(V a, V b)
{
    return _mm_madd_epi16(a, b);
}
VL_X86_FN V Srai32(V a, int s)
{
    return _mm_srai_epi32(a, s);
}
VL_X86_FN V Packs32(V a, V b)
{
    return _mm_packs_epi32(a, b);
}
VL_X86_FN V Unpacklo16(V a, V b)
{
    return _mm_unpacklo_epi16(a, b);
}
VL_X86_FN V Unpackhi16(V a, V b)
{
    return _mm_unpackhi_epi16(a, b);
}
VL_X86_FN V Unpacklo32(V a, V b)
{
    return _mm_unpacklo_epi32(a, b);
}
VL_X86_FN V Unpackhi32(V a, V b)
{
    return _mm_unpackhi_epi32(a, b);
}
VL_X86_FN V Unpacklo64(V a, V b)
{
    return _mm_unpacklo_epi64(a, b);
}
VL_X86_FN V Unpackhi64(V a, V b)
{
    return _mm_unpackhi_epi64(a, b);
}
VL_X86_FN V Load(const int16_t* p)
{
    return _mm_load_si128(reinterpret_cast<const V*>(p));
}
VL_X86_FN void Store(int16_t* p, V v)
{
    _mm_store_si128(reinterpret_cast<V*>(p), v);
}
VL_X86_FN void StoreInterleaved(ComplexS16* d, V re, V im)
{
    _mm_storeu_si128(reinterpret_cast<V*>(d), _mm_unpacklo_epi16(re, im));
    _mm_storeu_si128(reinterpret_cast<V*>(d + 4), _mm_unpackhi_epi16(re, im));
}
// Row l of a transposed block: the elements of the unit at at[0].
VL_X86_FN void StoreRows(V re, V im, const int16_t* at, int16_t* outRe, int16_t* outIm)
{
    if (at[0] < 0) return;
    _mm_storeu_si128(reinterpret_cast<V*>(outRe + at[0]), re);
    _mm_storeu_si128(reinterpret_cast<V*>(outIm + at[0]), im);
}
// Eight adjacent samples as real and imaginary lanes.
VL_X86_FN void Gather(const ComplexS16* src, V& re, V& im)
{
    const V a = _mm_loadu_si128(reinterpret_cast<const V*>(src));
    const V b = _mm_loadu_si128(reinterpret_cast<const V*>(src + 4));
    re = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
    im = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}

#include "engine/dsp/fft_vector_x86_lanes.h"
#undef VL_X86_FN

}  // namespace sse2

namespace avx2 {

using V = __m256i;
using LP = LanePlan<16>;
constexpr int32_t kLanes = 16;
#define VL_X86_FN VL_AVX2 inline

VL_X86_FN V Set16(int16_t v)
{
    return _mm256_set1_epi16(v);
}
VL_X86_FN V Set32(int32_t v)
{
    return _mm256_set1_epi32(v);
}
VL_X86_FN V Xor(V a, V b)
{
    return _mm256_xor_si256(a, b);
}
VL_X86_FN V Avg(V a, V b)
{
    return _mm256_avg_epu16(a, b);
}
VL_X86_FN V Sub16(V a, V b)
{
    return _mm256_sub_epi16(a, b);
}
VL_X86_FN V Madd(V a, V b)
{
    return _mm256_madd_epi16(a, b);
}
VL_X86_FN V Srai32(V a, int s)
{
    return _mm256_srai_epi32(a, s);
}
VL_X86_FN V Packs32(V a, V b)
{
    return _mm256_packs_epi32(a, b);
}
VL_X86_FN V Unpacklo16(V a, V b)
{
    return _mm256_unpacklo_epi16(a, b);
}
VL_X86_FN V Unpackhi16(V a, V b)
{
    return _mm256_unpackhi_epi16(a, b);
}
VL_X86_FN V Unpacklo32(V a, V b)
{
    return _mm256_unpacklo_epi32(a, b);
}
VL_X86_FN V Unpackhi32(V a, V b)
{
    return _mm256_unpackhi_epi32(a, b);
}
VL_X86_FN V Unpacklo64(V a, V b)
{
    return _mm256_unpacklo_epi64(a, b);
}
VL_X86_FN V Unpackhi64(V a, V b)
{
    return _mm256_unpackhi_epi64(a, b);
}
VL_X86_FN V Load(const int16_t* p)
{
    return _mm256_load_si256(reinterpret_cast<const V*>(p));
}
VL_X86_FN void Store(int16_t* p, V v)
{
    _mm256_store_si256(reinterpret_cast<V*>(p), v);
}
VL_X86_FN void StoreInterleaved(ComplexS16* d, V re, V im)
{
    const V lo = _mm256_unpacklo_epi16(re, im), hi = _mm256_unpackhi_epi16(re, im);  // 0-3 8-11, 4-7 12-15
    _mm256_storeu_si256(reinterpret_cast<V*>(d), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<V*>(d + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
}
// Row l of a transposed block: units at[0] and at[8] in the two halves.
VL_X86_FN void StoreRows(V re, V im, const int16_t* at, int16_t* outRe, int16_t* outIm)
{
    if (at[0] >= 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outRe + at[0]), _mm256_castsi256_si128(re));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outIm + at[0]), _mm256_castsi256_si128(im));
    }
    if (at[8] >= 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outRe + at[8]), _mm256_extracti128_si256(re, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outIm + at[8]), _mm256_extracti128_si256(im, 1));
    }
}
// Sixteen adjacent samples as real and imaginary lanes (in LaneColumn order).
VL_X86_FN void Gather(const ComplexS16* src, V& re, V& im)
{
    const V a = _mm256_loadu_si256(reinterpret_cast<const V*>(src));
    const V b = _mm256_loadu_si256(reinterpret_cast<const V*>(src + 8));
    re = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16),
                            _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16));
    im = _mm256_packs_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16));
}

#include "engine/dsp/fft_vector_x86_lanes.h"
#undef VL_X86_FN

}  // namespace avx2

const sse2::LP& Sse2Plan()
{
    static const sse2::LP lp = BuildLanePlan<8>(ThePlan());
    return lp;
}

const avx2::LP& Avx2Plan()
{
    static const avx2::LP lp = BuildLanePlan<16>(ThePlan());
    return lp;
}

// ---- multiply and accumulate ---------------------------------------------------------

// a * b per 32-bit lane, parts >> 9 kept to 16 bits: re = a . (br, ~bi) + ai
// (the complement stays within 16 bits where -bi would not), im = a . (bi, br).
inline __m128i Mult4(__m128i a, __m128i b)
{
    const __m128i imLanes = _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
    const __m128i re = _mm_add_epi32(_mm_madd_epi16(a, _mm_xor_si128(b, imLanes)), _mm_srai_epi32(a, 16));
    const __m128i im = _mm_madd_epi16(a, _mm_shufflehi_epi16(_mm_shufflelo_epi16(b, 0xB1), 0xB1));
    return _mm_or_si128(_mm_srli_epi32(_mm_slli_epi32(re, 7), 16), _mm_and_si128(_mm_slli_epi32(im, 7), imLanes));
}

VL_AVX2 inline __m256i Mult8(__m256i a, __m256i b)
{
    const __m256i imLanes = _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
    const __m256i re = _mm256_add_epi32(_mm256_madd_epi16(a, _mm256_xor_si256(b, imLanes)), _mm256_srai_epi32(a, 16));
    const __m256i im = _mm256_madd_epi16(a, _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(b, 0xB1), 0xB1));
    return _mm256_or_si256(_mm256_srli_epi32(_mm256_slli_epi32(re, 7), 16),
                           _mm256_and_si256(_mm256_slli_epi32(im, 7), imLanes));
}

// Real and imaginary parts of eight samples, in order.
inline void Deinterleave(const ComplexS16* s, __m128i& re, __m128i& im)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
    re = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
    im = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}

// sat16(sat16(8 big) + (int16)(3 small)) >> 3 of |re|, |im| saturated.
inline __m128i Estimate(__m128i re, __m128i im)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_max_epi16(re, _mm_subs_epi16(zero, re));
    const __m128i b = _mm_max_epi16(im, _mm_subs_epi16(zero, im));
    __m128i big = _mm_max_epi16(a, b);
    const __m128i small = _mm_min_epi16(a, b);
    big = _mm_adds_epi16(big, big);
    big = _mm_adds_epi16(big, big);
    big = _mm_adds_epi16(big, big);
    return _mm_srai_epi16(_mm_adds_epi16(big, _mm_mullo_epi16(small, _mm_set1_epi16(3))), 3);
}

VL_AVX2 inline __m256i Estimate(__m256i re, __m256i im)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_max_epi16(re, _mm256_subs_epi16(zero, re));
    const __m256i b = _mm256_max_epi16(im, _mm256_subs_epi16(zero, im));
    __m256i big = _mm256_max_epi16(a, b);
    const __m256i small = _mm256_min_epi16(a, b);
    big = _mm256_adds_epi16(big, big);
    big = _mm256_adds_epi16(big, big);
    big = _mm256_adds_epi16(big, big);
    return _mm256_srai_epi16(_mm256_adds_epi16(big, _mm256_mullo_epi16(small, _mm256_set1_epi16(3))), 3);
}

// One run of the migrated accumulation: acc[i] from src[i], i < count.
inline void MigratedRunSse2(int16_t* acc, const ComplexS16* src, int32_t count, int32_t shift)
{
    const __m128i minus = _mm_set1_epi32(-32768), limit = _mm_set1_epi32(32767), clip = _mm_set1_epi32(32000);
    const __m128i count128 = _mm_cvtsi32_si128(shift);
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i re = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16), im = _mm_srai_epi32(v, 16);
        const __m128i sr = _mm_srai_epi32(re, 31), si = _mm_srai_epi32(im, 31);
        const __m128i a = _mm_sub_epi32(_mm_xor_si128(re, sr), sr), b = _mm_sub_epi32(_mm_xor_si128(im, si), si);
        const __m128i aBig = _mm_cmpgt_epi32(a, b);
        const __m128i big = _mm_or_si128(_mm_and_si128(aBig, a), _mm_andnot_si128(aBig, b));
        const __m128i small = _mm_or_si128(_mm_and_si128(aBig, b), _mm_andnot_si128(aBig, a));
        const __m128i mag = _mm_add_epi32(big, _mm_srli_epi32(_mm_add_epi32(small, _mm_add_epi32(small, small)), 3));
        const __m128i old = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(acc + i));
        const __m128i sum =
            _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(old, old), 16), _mm_sra_epi32(mag, count128));
        const __m128i over = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(re, minus), _mm_cmpeq_epi32(im, minus)),
                                          _mm_cmpgt_epi32(sum, limit));
        const __m128i out = _mm_or_si128(_mm_and_si128(over, clip), _mm_andnot_si128(over, sum));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(acc + i), _mm_packs_epi32(out, out));
    }
    for (; i < count; ++i) acc[i] = VlFftVectorMigratedCell(acc[i], src[i], shift);
}

VL_AVX2 inline void MigratedRunAvx2(int16_t* acc, const ComplexS16* src, int32_t count, int32_t shift)
{
    const __m256i minus = _mm256_set1_epi32(-32768), limit = _mm256_set1_epi32(32767);
    const __m256i clip = _mm256_set1_epi32(32000);
    const __m128i count128 = _mm_cvtsi32_si128(shift);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i re = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16), im = _mm256_srai_epi32(v, 16);
        const __m256i a = _mm256_abs_epi32(re), b = _mm256_abs_epi32(im);
        const __m256i big = _mm256_max_epi32(a, b), small = _mm256_min_epi32(a, b);
        const __m256i mag =
            _mm256_add_epi32(big, _mm256_srli_epi32(_mm256_add_epi32(small, _mm256_add_epi32(small, small)), 3));
        const __m256i old = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + i)));
        const __m256i sum = _mm256_add_epi32(old, _mm256_sra_epi32(mag, count128));
        const __m256i over =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi32(re, minus), _mm256_cmpeq_epi32(im, minus)),
                            _mm256_cmpgt_epi32(sum, limit));
        const __m256i out = _mm256_blendv_epi8(sum, clip, over);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(out, out), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + i), _mm256_castsi256_si128(packed));
    }
    MigratedRunSse2(acc + i, src + i, count - i, shift);
}

}  // namespace

// ---- entry points ---------------------------------------------------------------------

bool VlFftVectorHasAvx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

void VlFftVectorUnpackSse2(const Packed4Complex* column, ComplexS16* dst)
{
    VlRepackMigrationSse2(column, dst, kPoints, kFftVectorUnpackShift);
}

void VlFftVectorIfftSse2(const ComplexS16* src, ComplexS16* dst)
{
    sse2::Transform(ThePlan(), Sse2Plan(), src, dst);
}

VL_AVX2 void VlFftVectorIfftAvx2(const ComplexS16* src, ComplexS16* dst)
{
    avx2::Transform(ThePlan(), Avx2Plan(), src, dst);
}

int32_t VlFftVectorMultSse2(ComplexS16* a, const ComplexS16* b, int32_t n)
{
    const int32_t groups = n > 0 ? n / 4 : 0;
    for (int32_t g = 0; g < groups; ++g) {
        __m128i* pa = reinterpret_cast<__m128i*>(a + 4 * g);
        _mm_storeu_si128(pa, Mult4(_mm_loadu_si128(pa), _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * g))));
    }
    return 0;
}

VL_AVX2 int32_t VlFftVectorMultAvx2(ComplexS16* a, const ComplexS16* b, int32_t n)
{
    const int32_t groups = n > 0 ? n / 4 : 0;
    int32_t g = 0;
    for (; g + 2 <= groups; g += 2) {
        __m256i* pa = reinterpret_cast<__m256i*>(a + 4 * g);
        _mm256_storeu_si256(
            pa, Mult8(_mm256_loadu_si256(pa), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * g))));
    }
    if (g < groups) {
        __m128i* pa = reinterpret_cast<__m128i*>(a + 4 * g);
        _mm_storeu_si128(pa, Mult4(_mm_loadu_si128(pa), _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * g))));
    }
    return 0;
}

void VlFftVectorAddColSse2(int16_t* acc, const ComplexS16* src)
{
    for (int32_t k = 0; k < kPoints; k += 8) {
        __m128i re, im;
        Deinterleave(src + k, re, im);
        __m128i* p = reinterpret_cast<__m128i*>(acc + k);
        _mm_storeu_si128(p, _mm_adds_epi16(_mm_loadu_si128(p), Estimate(re, im)));
    }
}

VL_AVX2 void VlFftVectorAddColAvx2(int16_t* acc, const ComplexS16* src)
{
    for (int32_t k = 0; k < kPoints; k += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k + 8));
        // in-lane packs leave the samples as 0-3 8-11 4-7 12-15
        const __m256i re = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16),
                                              _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16));
        const __m256i im = _mm256_packs_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16));
        const __m256i e = _mm256_permute4x64_epi64(Estimate(re, im), 0xD8);
        __m256i* p = reinterpret_cast<__m256i*>(acc + k);
        _mm256_storeu_si256(p, _mm256_adds_epi16(_mm256_loadu_si256(p), e));
    }
}

void VlFftVectorPackSse2(const ComplexS16* src, Packed4Complex* dst, int32_t rounding, int32_t shift)
{
    const __m128i round = _mm_set1_epi32(rounding), count = _mm_cvtsi32_si128(shift);
    const __m128i lo = _mm_set1_epi16(-8), hi = _mm_set1_epi16(7), nibble = _mm_set1_epi16(0xF);
    // (part + rounding) >> shift in 32 bits, then -8..7: the int16 saturation
    // of the packs never changes what the clamp leaves.
    auto parts = [&](const ComplexS16* p, __m128i& re, __m128i& im) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
        auto scale = [&](__m128i x) { return _mm_sra_epi32(_mm_add_epi32(x, round), count); };
        re = _mm_packs_epi32(scale(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16)),
                             scale(_mm_srai_epi32(_mm_slli_epi32(b, 16), 16)));
        im = _mm_packs_epi32(scale(_mm_srai_epi32(a, 16)), scale(_mm_srai_epi32(b, 16)));
        re = _mm_and_si128(_mm_min_epi16(_mm_max_epi16(re, lo), hi), nibble);
        im = _mm_and_si128(_mm_min_epi16(_mm_max_epi16(im, lo), hi), nibble);
    };
    for (int32_t k = 0; k < kPoints; k += 16) {
        __m128i r0, i0, r1, i1;
        parts(src + k, r0, i0);
        parts(src + k + 8, r1, i1);
        const __m128i b0 = _mm_or_si128(r0, _mm_slli_epi16(i0, 4)), b1 = _mm_or_si128(r1, _mm_slli_epi16(i1, 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_packus_epi16(b0, b1));
    }
}

void VlFftVectorAddColMigratedSse2(int16_t* acc, const ComplexS16* src, int32_t m, int32_t shift)
{
    // acc[n] reads src[n + r] up to the end, then src[n + r - 1024].
    const int32_t r = ((-m) % kPoints + kPoints) % kPoints;
    MigratedRunSse2(acc, src + r, kPoints - r, shift);
    MigratedRunSse2(acc + kPoints - r, src, r, shift);
}

VL_AVX2 void VlFftVectorAddColMigratedAvx2(int16_t* acc, const ComplexS16* src, int32_t m, int32_t shift)
{
    const int32_t r = ((-m) % kPoints + kPoints) % kPoints;
    MigratedRunAvx2(acc, src + r, kPoints - r, shift);
    MigratedRunAvx2(acc + kPoints - r, src, r, shift);
}

#endif
