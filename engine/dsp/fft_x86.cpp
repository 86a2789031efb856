// Vector passes of the fixed-point FFT. Divisions: twiddle words laid out for
// vector loads, the lane operations of each width (the shared lane code is
// fft_x86_lanes.h), the first pass, the radix-4 passes.
// Samples are worked as 32-bit real and imaginary lanes, four or eight a step,
// with the plain form's wrap-around sums and arithmetic shifts; each stored
// part keeps its low 16 bits.
#include "engine/dsp/fft_x86.h"

#if defined(VL_FFT_X86)

#include <emmintrin.h>
#include <immintrin.h>

#include "engine/dsp/fft.h"

namespace {

// ---- twiddle words ----------------------------------------------------------

// Per pass in execution order and block of four j: for the three products
// (spans 1, 2, 3) the real-part pairs of the four j, then the imaginary-part
// pairs; a pair word holds the coefficient of I low and of Q high.
struct VectorTable {
    alignas(16) int32_t forward[6 * 1364];
    alignas(16) int32_t inverse[6 * 1364];
};

inline int32_t Pair(int32_t i, int32_t q)
{
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(q)) << 16) | static_cast<uint16_t>(i));
}

VectorTable Build(const FftTrigTable& t, uint32_t firstSpan)
{
    VectorTable v{};
    uint32_t pair = 0, word = 0;
    for (uint32_t s = firstSpan; 4 * s <= t.maxPoints; s *= 4) {
        for (uint32_t j0 = 0; j0 < s; j0 += 4) {
            for (int32_t product = 0; product < 3; ++product) {
                for (int32_t part = 0; part < 2; ++part) {
                    for (uint32_t j = j0; j < j0 + 4; ++j) {
                        const FftTwiddle w = t.pairs[pair + 3 * j + product];
                        const int32_t c = w.t0 + w.t1, s1 = w.t1;
                        // forward x e^(-i theta): (I c + Q s, Q c - I s); inverse (I c - Q s, Q c + I s)
                        v.forward[word] = part == 0 ? Pair(c, s1) : Pair(-s1, c);
                        v.inverse[word] = part == 0 ? Pair(c, -s1) : Pair(s1, c);
                        ++word;
                    }
                }
            }
        }
        pair += 3 * s;
    }
    return v;
}

const VectorTable& Table(uint32_t firstSpan)
{
    static const VectorTable even = Build(TRIG_TABLE, 4);
    static const VectorTable odd = Build(TRIG_TABLE_8, 8);
    return firstSpan == 4 ? even : odd;
}

namespace sse2 {

using V = __m128i;
constexpr uint32_t kJ = 4;
#define VL_X86_FN inline

VL_X86_FN V Srai32(V a, int s)
{
    return _mm_srai_epi32(a, s);
}
VL_X86_FN V Slli32(V a, int s)
{
    return _mm_slli_epi32(a, s);
}
VL_X86_FN V Add32(V a, V b)
{
    return _mm_add_epi32(a, b);
}
VL_X86_FN V Sub32(V a, V b)
{
    return _mm_sub_epi32(a, b);
}
VL_X86_FN V And(V a, V b)
{
    return _mm_and_si128(a, b);
}
VL_X86_FN V Or(V a, V b)
{
    return _mm_or_si128(a, b);
}
VL_X86_FN V Set32(int32_t v)
{
    return _mm_set1_epi32(v);
}
VL_X86_FN V Madd(V a, V b)
{
    return _mm_madd_epi16(a, b);
}
VL_X86_FN V Load(const ComplexS16* p)
{
    return _mm_loadu_si128(reinterpret_cast<const V*>(p));
}
VL_X86_FN void Store(ComplexS16* p, V v)
{
    _mm_storeu_si128(reinterpret_cast<V*>(p), v);
}
// Pairs `which` of the four j of a block.
VL_X86_FN V Twiddle(const int32_t* block, int which)
{
    return _mm_load_si128(reinterpret_cast<const V*>(block + 4 * which));
}

#include "engine/dsp/fft_x86_lanes.h"
#undef VL_X86_FN

}  // namespace sse2

namespace avx2 {

using V = __m256i;
constexpr uint32_t kJ = 8;
#define VL_X86_FN __attribute__((target("avx2"))) inline

VL_X86_FN V Srai32(V a, int s)
{
    return _mm256_srai_epi32(a, s);
}
VL_X86_FN V Slli32(V a, int s)
{
    return _mm256_slli_epi32(a, s);
}
VL_X86_FN V Add32(V a, V b)
{
    return _mm256_add_epi32(a, b);
}
VL_X86_FN V Sub32(V a, V b)
{
    return _mm256_sub_epi32(a, b);
}
VL_X86_FN V And(V a, V b)
{
    return _mm256_and_si256(a, b);
}
VL_X86_FN V Or(V a, V b)
{
    return _mm256_or_si256(a, b);
}
VL_X86_FN V Set32(int32_t v)
{
    return _mm256_set1_epi32(v);
}
VL_X86_FN V Madd(V a, V b)
{
    return _mm256_madd_epi16(a, b);
}
VL_X86_FN V Load(const ComplexS16* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
}
VL_X86_FN void Store(ComplexS16* p, V v)
{
    _mm256_storeu_si256(reinterpret_cast<V*>(p), v);
}
// Pairs `which` of the eight j of two adjacent blocks.
VL_X86_FN V Twiddle(const int32_t* block, int which)
{
    const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(block + 4 * which));
    const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(block + 24 + 4 * which));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

#include "engine/dsp/fft_x86_lanes.h"
#undef VL_X86_FN

}  // namespace avx2

bool HasAvx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// 10-bit reversal; fewer bits are its value shifted down.
constexpr uint32_t kReversalBits = 10;
struct Reversal {
    uint16_t of[1u << kReversalBits];
};
Reversal BuildReversal()
{
    Reversal r{};
    for (uint32_t x = 0; x < (1u << kReversalBits); ++x) {
        uint32_t v = 0;
        for (uint32_t b = 0; b < kReversalBits; ++b) v |= ((x >> b) & 1u) << (kReversalBits - 1 - b);
        r.of[x] = static_cast<uint16_t>(v);
    }
    return r;
}

}  // namespace

// ---- first pass ------------------------------------------------------------------

void VlFftX86FirstPass4(const ComplexS16* in, ComplexS16* out, uint32_t n, bool inverse)
{
    using namespace sse2;
    // The plain pass walks butterfly p reading from q = p bit-reversed; here
    // four adjacent q are loaded at once and their outputs stored at their p.
    static const Reversal reversal = BuildReversal();
    const uint32_t quarter = n / 4;
    uint32_t bits = 0;
    while ((1u << bits) < quarter) ++bits;
    for (uint32_t q = 0; q < quarter; q += 4) {
        const Lanes x0 = Split(Load(in + q), 2), x2 = Split(Load(in + q + 2 * quarter), 2);
        const Lanes x1 = Split(Load(in + q + quarter), 0), x3 = Split(Load(in + q + 3 * quarter), 0);
        const Lanes a = Plus(x0, x2), b = Minus(x0, x2);
        const Lanes c = Shr(Plus(x1, x3), 2);
        const Lanes d = Shr(Minus(x1, x3), 2);
        const __m128i o0 = Join(Plus(a, c)), o2 = Join(Minus(a, c));
        const __m128i o1 = Join(inverse ? PlusPlusI(b, d) : PlusMinusI(b, d));
        const __m128i o3 = Join(inverse ? PlusMinusI(b, d) : PlusPlusI(b, d));
        // rows o0..o3 over four butterflies to each butterfly's four outputs
        const __m128i t0 = _mm_unpacklo_epi32(o0, o1), t1 = _mm_unpackhi_epi32(o0, o1);
        const __m128i t2 = _mm_unpacklo_epi32(o2, o3), t3 = _mm_unpackhi_epi32(o2, o3);
        const uint32_t drop = kReversalBits - bits;
        Store(out + 4 * (reversal.of[q] >> drop), _mm_unpacklo_epi64(t0, t2));
        Store(out + 4 * (reversal.of[q + 1] >> drop), _mm_unpackhi_epi64(t0, t2));
        Store(out + 4 * (reversal.of[q + 2] >> drop), _mm_unpacklo_epi64(t1, t3));
        Store(out + 4 * (reversal.of[q + 3] >> drop), _mm_unpackhi_epi64(t1, t3));
    }
}

// ---- radix-4 passes ----------------------------------------------------------------

void VlFftX86Passes(ComplexS16* out, uint32_t n, uint32_t firstSpan, bool inverse)
{
    const VectorTable& vt = Table(firstSpan);
    const int32_t* table = inverse ? vt.inverse : vt.forward;
    const bool wide = HasAvx2();
    for (uint32_t s = firstSpan; 4 * s <= n; s *= 4) {
        if (wide && s >= avx2::kJ)
            avx2::Pass(out, n, s, table, inverse);
        else
            sse2::Pass(out, n, s, table, inverse);
        table += 6 * s;
    }
}

#endif
