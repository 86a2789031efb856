// Divisions: tables; scalar leaves; the SSE2 combining pass; the transform.
#include "engine/acquisition/raw_search_vector.h"

#include <cstring>

#include "engine/dsp/fft_vector.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int32_t kPoints = kFftVectorPoints;

int32_t SwapLowBits(int32_t p)
{
    return (p & ~3) | ((p & 1) << 1) | ((p >> 1) & 1);
}

// Per combining size n = 32 .. 1024 and k < n/4: (c, s) and (c, -s) pairs,
// c = cos(2 pi k/n), s = sin(2 pi k/n) from the kernels' Q15 tables.
struct VectorTwiddles {
    alignas(16) int16_t w1[6][2 * 256];
    alignas(16) int16_t w2[6][2 * 256];
};

VectorTwiddles BuildTwiddles()
{
    VectorTwiddles t{};
    for (int32_t level = 0; level < 6; ++level) {
        const int32_t n = 32 << level;
        const int16_t* tab = VlFftVectorCosTable(n);
        const int32_t q = n / 4;
        for (int32_t k = 0; k < q; ++k) {
            t.w1[level][2 * k] = tab[k];
            t.w1[level][2 * k + 1] = tab[q - k];
            t.w2[level][2 * k] = tab[k];
            t.w2[level][2 * k + 1] = static_cast<int16_t>(-tab[q - k]);
        }
    }
    return t;
}

// Built on first use: the kernels' cosine tables are another unit's statics.
[[maybe_unused]] const VectorTwiddles& Twiddles()
{
    static const VectorTwiddles t = BuildTwiddles();
    return t;
}

struct LeafOrder {
    uint8_t from16[16];
    uint8_t from8[8];
};

LeafOrder BuildLeafOrder()
{
    LeafOrder o{};
    for (int32_t i = 0; i < 16; ++i) {
        const int32_t r = ((i & 1) << 3) | ((i & 2) << 1) | ((i & 4) >> 1) | ((i & 8) >> 3);
        o.from16[r] = static_cast<uint8_t>(SwapLowBits(VlFftVectorSplitRadixPosition(i, 16)));
    }
    for (int32_t i = 0; i < 8; ++i) {
        const int32_t r = ((i & 1) << 2) | (i & 2) | ((i & 4) >> 2);
        o.from8[r] = static_cast<uint8_t>(SwapLowBits(VlFftVectorSplitRadixPosition(i, 8)));
    }
    return o;
}

const LeafOrder gLeaf = BuildLeafOrder();

// Scalar arithmetic of the leaves: Q15 products narrowed with saturation,
// halving sums rounding toward minus infinity.
inline int16_t Narrow15(int32_t p, int32_t q, bool subtract)
{
    const uint32_t sum = subtract ? static_cast<uint32_t>(p) - static_cast<uint32_t>(q)
                                  : static_cast<uint32_t>(p) + static_cast<uint32_t>(q);
    const int32_t v = static_cast<int32_t>(sum) >> 15;
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

constexpr int16_t kLeafCos[8] = {32767, 30274, 23170, 12540, 0, -12540, -23170, -30274};
constexpr int16_t kLeafSin[8] = {0, 12540, 23170, 30274, 32767, 30274, 23170, 12540};

[[maybe_unused]] void Leaf(ComplexS16* z, int32_t m)
{
    ComplexS16 x[16];
    const uint8_t* from = m == 16 ? gLeaf.from16 : gLeaf.from8;
    for (int32_t r = 0; r < m; ++r) x[r] = z[from[r]];
    for (int32_t len = 2; len <= m; len *= 2) {
        const int32_t half = len / 2;
        for (int32_t base = 0; base < m; base += len) {
            for (int32_t j = 0; j < half; ++j) {
                const int32_t q = j * (16 / len);
                const ComplexS16 u = x[base + j];
                const ComplexS16 w = x[base + j + half];
                int32_t vr = w.re;
                int32_t vi = w.im;
                if (q == 4) {
                    vr = w.im;
                    vi = -static_cast<int32_t>(w.re);
                } else if (q != 0) {
                    vr = Narrow15(w.re * kLeafCos[q], w.im * kLeafSin[q], false);
                    vi = Narrow15(w.im * kLeafCos[q], w.re * kLeafSin[q], true);
                }
                x[base + j] =
                    ComplexS16{static_cast<int16_t>((u.re + vr) >> 1), static_cast<int16_t>((u.im + vi) >> 1)};
                x[base + j + half] =
                    ComplexS16{static_cast<int16_t>((u.re - vr) >> 1), static_cast<int16_t>((u.im - vi) >> 1)};
            }
        }
    }
    std::memcpy(z, x, static_cast<size_t>(m) * sizeof(ComplexS16));
}

#if defined(__SSE2__)

inline __m128i HalfAdd(__m128i x, __m128i y)
{
    const __m128i one = _mm_set1_epi16(1);
    return _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(x, 1), _mm_srai_epi16(y, 1)),
                         _mm_and_si128(_mm_and_si128(x, y), one));
}

// floor((x - y) / 2): the halves' difference, less one when only y was odd.
inline __m128i HalfSub(__m128i x, __m128i y)
{
    const __m128i one = _mm_set1_epi16(1);
    return _mm_sub_epi16(_mm_sub_epi16(_mm_srai_epi16(x, 1), _mm_srai_epi16(y, 1)),
                         _mm_and_si128(_mm_andnot_si128(x, y), one));
}

inline __m128i SwapParts(__m128i x)
{
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
}

// Four complex products (re = x . a, im = swap(x) . b, each >> 15 saturated).
inline __m128i Product(__m128i x, __m128i a, __m128i b)
{
    const __m128i re = _mm_srai_epi32(_mm_madd_epi16(x, a), 15);
    const __m128i im = _mm_srai_epi32(_mm_madd_epi16(SwapParts(x), b), 15);
    const __m128i packed = _mm_packs_epi32(re, im);  // re0..re3, im0..im3
    return _mm_unpacklo_epi16(packed, _mm_srli_si128(packed, 8));
}

void CombineSse2(ComplexS16* z, int32_t n, int32_t level, const VectorTwiddles& tw)
{
    const int32_t q = n / 4;
    const __m128i reLanes = _mm_set1_epi32(0x0000FFFF);
    for (int32_t k = 0; k < q; k += 4) {
        const __m128i w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(tw.w1[level] + 2 * k));
        const __m128i w2 = _mm_load_si128(reinterpret_cast<const __m128i*>(tw.w2[level] + 2 * k));
        __m128i* p0 = reinterpret_cast<__m128i*>(z + k);
        __m128i* p1 = reinterpret_cast<__m128i*>(z + k + q);
        __m128i* p2 = reinterpret_cast<__m128i*>(z + k + 2 * q);
        __m128i* p3 = reinterpret_cast<__m128i*>(z + k + 3 * q);
        const __m128i z0 = _mm_loadu_si128(p0);
        const __m128i z1 = _mm_loadu_si128(p1);
        const __m128i t1 = Product(_mm_loadu_si128(p2), w1, w2);  // Z2 (c - i s)
        const __m128i t2 = Product(_mm_loadu_si128(p3), w2, w1);  // Z3 (c + i s)
        const __m128i a = HalfAdd(t1, t2);
        const __m128i b = SwapParts(HalfSub(t1, t2));  // (b.im, b.re)
        _mm_storeu_si128(p0, HalfAdd(z0, a));
        _mm_storeu_si128(p2, HalfSub(z0, a));
        const __m128i plus = HalfAdd(z1, b);
        const __m128i minus = HalfSub(z1, b);
        // Z1 - i b = (Z1.re + b.im, Z1.im - b.re); Z1 + i b the other way round.
        _mm_storeu_si128(p1, _mm_or_si128(_mm_and_si128(reLanes, plus), _mm_andnot_si128(reLanes, minus)));
        _mm_storeu_si128(p3, _mm_or_si128(_mm_and_si128(reLanes, minus), _mm_andnot_si128(reLanes, plus)));
    }
}

// Four leaves of one size at once, one leaf per 32-bit lane pair: the same
// radix-2 stages as Leaf, on lanes.
inline __m128i Blend(__m128i reFrom, __m128i imFrom)
{
    const __m128i reLanes = _mm_set1_epi32(0x0000FFFF);
    return _mm_or_si128(_mm_and_si128(reLanes, reFrom), _mm_andnot_si128(reLanes, imFrom));
}

inline __m128i Pair(int32_t c, int32_t s)
{
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(s) << 16) | static_cast<uint16_t>(c)));
}

void Leaves4(ComplexS16* const blocks[4], int32_t m)
{
    __m128i x[16];
    const uint8_t* from = m == 16 ? gLeaf.from16 : gLeaf.from8;
    for (int32_t r = 0; r < m; ++r) {
        uint32_t w[4];
        for (int32_t l = 0; l < 4; ++l) std::memcpy(&w[l], blocks[l] + from[r], 4);
        x[r] = _mm_set_epi32(static_cast<int32_t>(w[3]), static_cast<int32_t>(w[2]), static_cast<int32_t>(w[1]),
                             static_cast<int32_t>(w[0]));
    }
    for (int32_t len = 2; len <= m; len *= 2) {
        const int32_t half = len / 2;
        for (int32_t base = 0; base < m; base += len) {
            for (int32_t j = 0; j < half; ++j) {
                const int32_t q = j * (16 / len);
                const __m128i u = x[base + j];
                const __m128i w = x[base + j + half];
                if (q == 4) {  // times -i, exact
                    const __m128i sw = SwapParts(w);
                    const __m128i plus = HalfAdd(u, sw);
                    const __m128i minus = HalfSub(u, sw);
                    x[base + j] = Blend(plus, minus);
                    x[base + j + half] = Blend(minus, plus);
                    continue;
                }
                const __m128i v =
                    q == 0 ? w : Product(w, Pair(kLeafCos[q], kLeafSin[q]), Pair(kLeafCos[q], -kLeafSin[q]));
                x[base + j] = HalfAdd(u, v);
                x[base + j + half] = HalfSub(u, v);
            }
        }
    }
    for (int32_t r = 0; r < m; ++r) {
        alignas(16) uint32_t w[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(w), x[r]);
        for (int32_t l = 0; l < 4; ++l) std::memcpy(blocks[l] + r, &w[l], 4);
    }
}

// The leaves of the 1024-point recursion, by size, in any order: each reads
// and writes only its own block, which no combining pass touches before them.
struct LeafPlan {
    int16_t at16[128];
    int16_t at8[128];
    int32_t n16 = 0;
    int32_t n8 = 0;
};

void PlanLeaves(LeafPlan& p, int32_t at, int32_t n)
{
    if (n <= 16) {
        if (n == 16)
            p.at16[p.n16++] = static_cast<int16_t>(at);
        else
            p.at8[p.n8++] = static_cast<int16_t>(at);
        return;
    }
    PlanLeaves(p, at, n / 2);
    PlanLeaves(p, at + n / 2, n / 4);
    PlanLeaves(p, at + 3 * n / 4, n / 4);
}

const LeafPlan& Plan()
{
    static const LeafPlan plan = [] {
        LeafPlan p{};
        PlanLeaves(p, 0, kPoints);
        return p;
    }();
    return plan;
}

void AllLeaves(ComplexS16* z)
{
    const LeafPlan& p = Plan();
    auto run = [z](const int16_t* at, int32_t count, int32_t m) {
        int32_t i = 0;
        for (; i + 4 <= count; i += 4) {
            ComplexS16* const blocks[4] = {z + at[i], z + at[i + 1], z + at[i + 2], z + at[i + 3]};
            Leaves4(blocks, m);
        }
        for (; i < count; ++i) Leaf(z + at[i], m);
    };
    run(p.at16, p.n16, 16);
    run(p.at8, p.n8, 8);
}

// The combining passes in the recursion's order, after every leaf.
void Combines(ComplexS16* z, int32_t n, int32_t level, const VectorTwiddles& tw)
{
    if (n <= 16) return;
    Combines(z, n / 2, level - 1, tw);
    Combines(z + n / 2, n / 4, level - 2, tw);
    Combines(z + 3 * n / 4, n / 4, level - 2, tw);
    CombineSse2(z, n, level, tw);
}

#endif

[[maybe_unused]] void Scatter(const ComplexS16* src, ComplexS16* dst)
{
    for (int32_t m = 0; m < 256; ++m) {
        dst[g_ifft_revtab_1024_tab1[m]] = src[4 * m];
        dst[g_ifft_revtab_1024_tab1[m] + 768] = src[4 * m + 1];
        dst[g_ifft_revtab_1024_tab2[m] + 256] = src[4 * m + 2];
        dst[(m < 255 ? g_ifft_revtab_1024_tab1[m + 1] : g_ifft_revtab_1024_tab2[255]) + 512] = src[4 * m + 3];
    }
}

}  // namespace

bool AcqIfft1024HasVector()
{
#if defined(__SSE2__)
    return true;
#else
    return false;
#endif
}

void AcqIfft1024(const ComplexS16* src, ComplexS16* dst)
{
#if defined(__SSE2__)
    Scatter(src, dst);
    AllLeaves(dst);
    Combines(dst, kPoints, 5, Twiddles());  // level 5: n = 1024
#else
    IFFT_1024_neon(src, dst);
#endif
}
