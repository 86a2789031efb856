// Column kernels of the non-coherent search. Divisions: tables, plain forms
// (the reference: scalar code that fixes every value), NEON forms (same values,
// eight or sixteen 16-bit lanes per step), the entry points.
// The inverse transform: scatter src into dst in split-radix order of the
// time-reversed sequence (low two position bits exchanged), 16- and 8-point
// leaves, then conjugate-pair combining passes up to 1024. Every butterfly
// halves, so the result is DFT/1024 without saturation.
#include "engine/dsp/fft_vector.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/dsp/fft_vector_x86.h"
#include "engine/dsp/sample_repack.h"
#include "engine/dsp/sample_unpack.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

// ---- tables ---------------------------------------------------------------

struct CosTables {
    // A row is sized for n = 1024; shorter tables fill only their first n/2 + 1 entries, 17 for n
    // = 32, and the rest stay zero.
    int16_t values[6][513];  // n = 32, 64, ..., 1024: entries 0..n/2
};

// Values are cut towards zero, not rounded: for n = 32, entry 1 is 32137.4 and is stored as 32137.
// Changing this would change output bits of every transform that uses the tables.
CosTables BuildCosTables()
{
    CosTables t{};
    for (int level = 0; level < 6; ++level) {
        const int32_t n = 32 << level;
        for (int32_t i = 0; i <= n / 2; ++i)
            t.values[level][i] = static_cast<int16_t>(std::trunc(32767.0 * std::cos(2.0 * std::numbers::pi * i / n)));
    }
    return t;
}

const CosTables gCos = BuildCosTables();

// Exchanges bits 0 and 1 and keeps the rest, so 5 becomes 6. Applying it twice gives p back, and a
// position never leaves its group of four.
int32_t SwapLowBits(int32_t p)
{
    return (p & ~3) | ((p & 1) << 1) | ((p >> 1) & 1);
}

// Reading the input backwards turns the forward-signed passes into an inverse transform. The
// modulo keeps sample 0 at index 0 instead of 1024.
int32_t ScatterPosition(int32_t n)
{  // P(n)
    return SwapLowBits(VlFftVectorSplitRadixPosition((kFftVectorPoints - n) % kFftVectorPoints, kFftVectorPoints));
}

// Byte entries are enough because samples 4m land in positions 0 to 255 and samples 4m + 2 in 256
// to 511; the second table stores its positions less 256. Scatter derives the places of the odd
// samples from the same entries.
struct RevTables {
    uint8_t tab1[256];
    uint8_t tab2[256];
};

RevTables BuildRevTables()
{
    RevTables t{};
    for (int32_t m = 0; m < 256; ++m) {
        t.tab1[m] = static_cast<uint8_t>(ScatterPosition(4 * m));
        t.tab2[m] = static_cast<uint8_t>(ScatterPosition(4 * m + 2) - 256);
    }
    return t;
}

const RevTables gRev = BuildRevTables();

// ---- plain arithmetic -------------------------------------------------------

// (p +- q) >> 15 narrowed with saturation: a sample whose parts are both near
// full scale has a magnitude above 16 bits, and its rotated parts would wrap.
inline int16_t Narrow15(int32_t p, int32_t q, bool subtract)
{
    // The sum is taken in unsigned arithmetic, where wrapping is defined. Two parts of 32767 with
    // c = s = 23170 give 1518422780, which is 46338 after the shift and is clamped to 32767.
    const uint32_t sum = subtract ? static_cast<uint32_t>(p) - static_cast<uint32_t>(q)
                                  : static_cast<uint32_t>(p) + static_cast<uint32_t>(q);
    const int32_t v = static_cast<int32_t>(sum) >> 15;
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}
// The sum is formed in 32 bits and floored, so -1 and 0 give -1, as the vector halving adds do.
// The half of two 16-bit values always fits 16 bits again.
inline int16_t HalfAdd(int32_t x, int32_t y)
{
    return static_cast<int16_t>((x + y) >> 1);
}
inline int16_t HalfSub(int32_t x, int32_t y)
{
    return static_cast<int16_t>((x - y) >> 1);
}

// x * (c - i s), Q15
inline ComplexS16 MulConjTwiddle(ComplexS16 x, int32_t c, int32_t s)
{
    return ComplexS16{Narrow15(x.re * c, x.im * s, false), Narrow15(x.im * c, x.re * s, true)};
}
// x * (c + i s), Q15
inline ComplexS16 MulTwiddle(ComplexS16 x, int32_t c, int32_t s)
{
    return ComplexS16{Narrow15(x.re * c, x.im * s, true), Narrow15(x.im * c, x.re * s, false)};
}

// Leaf twiddles e^(-2 pi i q/16) as (cos, sin), Q15 leaf constants.
constexpr int16_t kLeafCos[8] = {32767, 30274, 23170, 12540, 0, -12540, -23170, -30274};
constexpr int16_t kLeafSin[8] = {0, 12540, 23170, 30274, 32767, 30274, 23170, 12540};

// Where each radix-2 stage input of a leaf comes from: stage input r is time
// sample bitreverse(r), held at swap(pos_m(i)) in the leaf's block.
struct LeafOrder {
    // Entry r names the place in the scattered block from which stage input r is read.
    uint8_t from16[16];
    uint8_t from8[8];
};
// Runs through the time samples i, finds the bit-reversed stage input r and notes where the
// scatter put sample i. For i = 3 in a 16-point leaf, r is 12, the split-radix position is 14, and
// exchanging its low bits gives 13, so from16[12] = 13.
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
const LeafOrder gLeafOrder = BuildLeafOrder();

// DFT/m of the leaf at z (m = 8 or 16) by halving radix-2 stages, in place.
void Leaf(ComplexS16* z, int32_t m)
{
    // The inputs are gathered into a local copy first, because the permutation would otherwise
    // overwrite samples of z not yet read.
    ComplexS16 x[16];
    const uint8_t* from = m == 16 ? gLeafOrder.from16 : gLeafOrder.from8;
    for (int32_t r = 0; r < m; ++r) x[r] = z[from[r]];
    // Each stage halves, so the three stages of an 8-point leaf give DFT/8 and the four of a
    // 16-point leaf DFT/16.
    for (int32_t len = 2; len <= m; len *= 2) {
        const int32_t half = len / 2;
        for (int32_t base = 0; base < m; base += len) {
            for (int32_t j = 0; j < half; ++j) {
                const int32_t q = j * (16 / len);  // twiddle in sixteenths of a turn
                const ComplexS16 u = x[base + j], w = x[base + j + half];
                int32_t vr, vi;
                // A factor of one skips the multiplication because Q15 has no exact 1: 16384 *
                // 32767 >> 15 is 16383.
                if (q == 0) {
                    vr = w.re;
                    vi = w.im;
                } else if (q == 4) {  // times -i, exact
                    vr = w.im;
                    // Negating in 32 bits keeps -(-32768) as 32768. The halving step brings it
                    // back into 16-bit range.
                    vi = -static_cast<int32_t>(w.re);
                } else {
                    const ComplexS16 v = MulConjTwiddle(w, kLeafCos[q], kLeafSin[q]);
                    vr = v.re;
                    vi = v.im;
                }
                x[base + j] = ComplexS16{HalfAdd(u.re, vr), HalfAdd(u.im, vi)};
                x[base + j + half] = ComplexS16{HalfSub(u.re, vr), HalfSub(u.im, vi)};
            }
        }
    }
    std::memcpy(z, x, static_cast<size_t>(m) * sizeof(ComplexS16));
}

// On entry z holds the transform of the even samples in its first half and those of samples 4i + 1
// and 4i - 1 in the third and fourth quarters. The result replaces them in place, so all four
// inputs of a butterfly are read before its first write.
void CombinePlain(ComplexS16* z, int32_t n, const int16_t* tab)
{
    const int32_t q = n / 4;
    for (int32_t k = 0; k < q; ++k) {
        // The sine is read from the cosine table backwards from the quarter point: for n = 32 and
        // k = 0, c is tab[0] = 32767 and s is tab[8] = 0.
        const int32_t c = tab[k], s = tab[q - k];
        const ComplexS16 Z0 = z[k], Z1 = z[k + q];
        const ComplexS16 t1 = MulConjTwiddle(z[k + 2 * q], c, s);
        const ComplexS16 t2 = MulTwiddle(z[k + 3 * q], c, s);
        // The quarter blocks are scaled by 4/n and the half block by 2/n. Halving here and again
        // in the final sums takes the quarters down by 4 and the half block by 2, so all terms
        // meet at 1/n.
        const ComplexS16 a{HalfAdd(t1.re, t2.re), HalfAdd(t1.im, t2.im)};
        const ComplexS16 b{HalfSub(t1.re, t2.re), HalfSub(t1.im, t2.im)};
        z[k] = ComplexS16{HalfAdd(Z0.re, a.re), HalfAdd(Z0.im, a.im)};
        z[k + 2 * q] = ComplexS16{HalfSub(Z0.re, a.re), HalfSub(Z0.im, a.im)};
        z[k + q] = ComplexS16{HalfAdd(Z1.re, b.im), HalfSub(Z1.im, b.re)};      // Z1 - i b
        z[k + 3 * q] = ComplexS16{HalfSub(Z1.re, b.im), HalfAdd(Z1.im, b.re)};  // Z1 + i b
    }
}

using CombineFn = void (*)(ComplexS16*, int32_t, const int16_t*);

// The three sub-blocks must be complete before combine joins them. Starting at 1024 the recursion
// ends in leaves of 16 or 8 points: 32 splits into 16, 8 and 8. combine therefore sees sizes from
// 32 up, which are those the cosine tables cover.
void Recurse(ComplexS16* z, int32_t n, CombineFn combine)
{
    if (n <= 16) {
        Leaf(z, n);
        return;
    }
    Recurse(z, n / 2, combine);
    Recurse(z + n / 2, n / 4, combine);
    Recurse(z + 3 * n / 4, n / 4, combine);
    combine(z, n, VlFftVectorCosTable(n));
}

// Writes all 1024 positions once while still reading src, so the two buffers must not overlap.
void Scatter(const ComplexS16* src, ComplexS16* dst)
{
    for (int32_t m = 0; m < 256; ++m) {
        dst[gRev.tab1[m]] = src[4 * m];
        dst[gRev.tab1[m] + 768] = src[4 * m + 1];
        dst[gRev.tab2[m] + 256] = src[4 * m + 2];
        // Sample 4m + 3 shares its offset with sample 4(m + 1), hence the entry of m + 1. The last
        // one, sample 1023, needs offset 0, which tab2[255] holds, and goes to position 512.
        dst[(m < 255 ? gRev.tab1[m + 1] : gRev.tab2[255]) + 512] = src[4 * m + 3];
    }
}

inline int16_t Sat16(int32_t v)
{
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}
// Gives 32767 for -32768, whose true magnitude does not fit 16 bits, as the saturating vector
// absolute value does.
inline int32_t SatAbs16(int32_t v)
{
    return v == -32768 ? 32767 : (v < 0 ? -v : v);
}

// shift is the signed low half of the packed word: left by shift, or, as the
// vector shift by a register does, right by -shift when it is negative (the
// search passes its accumulator shift that way). 16 or more leaves nothing.
inline uint32_t AddColEstimate(int16_t re, int16_t im, int32_t shift)
{
    const int32_t a = re < 0 ? -static_cast<int32_t>(re) : re;  // |-32768| = 32768
    const int32_t b = im < 0 ? -static_cast<int32_t>(im) : im;
    const int32_t big = a > b ? a : b, small = a > b ? b : a;
    // Magnitude estimate of the larger part plus 3/8 of the smaller, since 24576/65536 = 3/8.
    // Parts 3 and 4 give 4 + 1 = 5.
    const int32_t e = big + ((small * 24576) >> 16);
    // An estimate that does not fit a signed 16-bit value is replaced by 32000, and the shift is
    // not applied to it.
    if (e >= 32768) return 32000;
    if (shift < 0) return shift <= -16 ? 0u : static_cast<uint32_t>(e >> -shift);
    // Bits shifted out above bit 15 are dropped: 30000 << 2 is 120000 and leaves 54464. The mask
    // also keeps this half from spilling into the neighbour's half of the packed word.
    return shift >= 16 ? 0u : (static_cast<uint32_t>(e) << shift) & 0xFFFFu;
}

void AddColGeneral(int16_t* acc, const ComplexS16* src, uint32_t shiftOffset, uint32_t countStart, bool wrap)
{
    // Both arguments pack two 16-bit fields: shift below and source offset above, then count below
    // and start above. Only the shift is signed.
    const int32_t shift = static_cast<int16_t>(shiftOffset & 0xFFFFu);
    const uint32_t offset = shiftOffset >> 16;
    const uint32_t count = countStart & 0xFFFFu;
    const uint32_t start = countStart >> 16;
    // With wrapping, the upper field can act as a negative offset: start 32 plus 0xFFF0 gives 16.
    // Without it the same pair gives 65552.
    const uint32_t h = wrap ? ((start + offset) & 0xFFFFu) : (start + offset);
    const int16_t* s16 = reinterpret_cast<const int16_t*>(src);
    uint8_t* accBytes = reinterpret_cast<uint8_t*>(acc);
    uint32_t t = 0;
    // o counts bytes in acc, while h counts 16-bit halves in src; a 2-byte cell matches a 4-byte
    // sample, so the same start fits both. Each step covers two cells, and a started pair is done
    // whole: count 3 from start 0 updates cells 0 to 3.
    for (uint32_t o = start; o < 2 * count; o += 4, ++t) {
        const int16_t* p = s16 + h + 4 * t;
        const uint32_t word = AddColEstimate(p[0], p[1], shift) | (AddColEstimate(p[2], p[3], shift) << 16);
        uint32_t cell;  // both accumulators in one 32-bit addition
        // Copying through memcpy puts no alignment demand on acc + start.
        std::memcpy(&cell, accBytes + o, sizeof cell);
        // There is no saturation, and a carry passes between the halves: on a little-endian
        // machine a low cell of 0xFFFF plus 1 becomes 0 and raises the next cell by one.
        cell += word;
        std::memcpy(accBytes + o, &cell, sizeof cell);
    }
}

#if defined(__ARM_NEON)
// ---- NEON forms ---------------------------------------------------------------

void CombineNeon(ComplexS16* z, int32_t n, const int16_t* tab)
{
    const int32_t q = n / 4;
    // Does four butterflies of CombinePlain per step. q must be a multiple of 4, which holds
    // because Recurse calls this with n of 32 or more, so q is at least 8.
    for (int32_t k = 0; k < q; k += 4) {
        int16_t* p0 = &z[k].re;
        int16_t* p1 = &z[k + q].re;
        int16_t* p2 = &z[k + 2 * q].re;
        int16_t* p3 = &z[k + 3 * q].re;
        const int16x4x2_t Z0 = vld2_s16(p0), Z1 = vld2_s16(p1), Z2 = vld2_s16(p2), Z3 = vld2_s16(p3);
        const int16x4_t c = vld1_s16(tab + k);
        // The sine entries run downwards while k runs upwards, so four are loaded and reversed:
        // for q = 8 and k = 0, entries 5 to 8 become 8, 7, 6, 5.
        const int16x4_t s = vrev64_s16(vld1_s16(tab + q - k - 3));  // sin = entry q - k
        // The saturating narrowing shift floors and clamps just as Narrow15 does, which keeps the
        // two forms equal bit for bit.
        const int16x4_t t1r = vqshrn_n_s32(vmlal_s16(vmull_s16(Z2.val[0], c), Z2.val[1], s), 15);
        const int16x4_t t1i = vqshrn_n_s32(vmlsl_s16(vmull_s16(Z2.val[1], c), Z2.val[0], s), 15);
        const int16x4_t t2r = vqshrn_n_s32(vmlsl_s16(vmull_s16(Z3.val[0], c), Z3.val[1], s), 15);
        const int16x4_t t2i = vqshrn_n_s32(vmlal_s16(vmull_s16(Z3.val[1], c), Z3.val[0], s), 15);
        const int16x4_t ar = vhadd_s16(t1r, t2r), ai = vhadd_s16(t1i, t2i);
        const int16x4_t br = vhsub_s16(t1r, t2r), bi = vhsub_s16(t1i, t2i);
        int16x4x2_t o;
        o.val[0] = vhadd_s16(Z0.val[0], ar);
        o.val[1] = vhadd_s16(Z0.val[1], ai);
        vst2_s16(p0, o);
        o.val[0] = vhsub_s16(Z0.val[0], ar);
        o.val[1] = vhsub_s16(Z0.val[1], ai);
        vst2_s16(p2, o);
        o.val[0] = vhadd_s16(Z1.val[0], bi);
        o.val[1] = vhsub_s16(Z1.val[1], br);
        vst2_s16(p1, o);
        o.val[0] = vhsub_s16(Z1.val[0], bi);
        o.val[1] = vhadd_s16(Z1.val[1], br);
        vst2_s16(p3, o);
    }
}
#endif

}  // namespace

// These references name the storage inside gRev and copy nothing. gRev is filled during static
// initialisation, so a static initialiser in another file may still find zeros here.
const uint8_t (&g_ifft_revtab_1024_tab1)[256] = gRev.tab1;
const uint8_t (&g_ifft_revtab_1024_tab2)[256] = gRev.tab2;

// Returns null for a size that is not a power of two from 32 to 1024, so callers must stay within
// those sizes.
const int16_t* VlFftVectorCosTable(int32_t n)
{
    for (int level = 0; level < 6; ++level)
        if (n == (32 << level)) return gCos.values[level];
    return nullptr;
}

// Any m other than 16 gets the 8-point order.
const uint8_t* VlFftVectorLeafOrder(int32_t m)
{
    return m == 16 ? gLeafOrder.from16 : gLeafOrder.from8;
}

// Place of time sample i in split-radix order, for n a power of two and i from 0 to n - 1. Even
// samples go to the first half, samples 4j + 1 to the third quarter and samples 4j - 1 to the
// last. For n = 16, sample 3 goes to 12 + 2 = 14.
int32_t VlFftVectorSplitRadixPosition(int32_t i, int32_t n)
{
    if (n <= 2) return i;
    if (i % 2 == 0) return VlFftVectorSplitRadixPosition(i / 2, n / 2);
    if (i % 4 == 1) return n / 2 + VlFftVectorSplitRadixPosition((i - 1) / 4, n / 4);
    // The last sample, n - 1, counts as sample -1 and so comes first in its quarter: for n = 16
    // and i = 15, (16 / 4) % 4 is 0 and the place is 12.
    return 3 * n / 4 + VlFftVectorSplitRadixPosition(((i + 1) / 4) % (n / 4), n / 4);
}

// ---- plain forms ------------------------------------------------------------------

void VlFftVectorClearPlain(void* p)
{
    // 2048 bytes are one row of 1024 16-bit cells.
    std::memset(p, 0, 2048);
}

void VlFftVectorUnpackPlain(const Packed4Complex* column, ComplexS16* dst)
{
    for (int32_t k = 0; k < kFftVectorPoints; ++k) dst[k] = VlSampleUnpack4(column[k], kFftVectorUnpackShift);
}

int32_t VlFftVectorMultPlain(ComplexS16* a, const ComplexS16* b, int32_t n)
{
    // A remainder of up to three samples stays untouched, as in the vector loop: n = 7 handles 4.
    // A negative n handles none.
    const int32_t samples = n > 0 ? n / 4 * 4 : 0;  // whole groups of four
    for (int32_t k = 0; k < samples; ++k) {
        const int32_t ar = a[k].re, ai = a[k].im, br = b[k].re, bi = b[k].im;
        // Two products of -32768 * -32768 add up to 2^31, too large for a signed 32-bit value, so
        // the sums are formed in unsigned arithmetic and wrap.
        const uint32_t re = static_cast<uint32_t>(ar * br) - static_cast<uint32_t>(ai * bi);
        const uint32_t im = static_cast<uint32_t>(ar * bi) + static_cast<uint32_t>(ai * br);
        // The narrowing keeps the low 16 bits and does not saturate, so inputs must be small
        // enough for the product shifted by 9 to fit. 1000 * 1000 gives 1953.
        a[k] = ComplexS16{static_cast<int16_t>(static_cast<int32_t>(re) >> 9),
                          static_cast<int16_t>(static_cast<int32_t>(im) >> 9)};
    }
    return 0;
}

void VlFftVectorIfftPlain(const ComplexS16* src, ComplexS16* dst)
{
    Scatter(src, dst);
    Recurse(dst, kFftVectorPoints, CombinePlain);
}

void VlFftVectorAddColPlain(int16_t* acc, const ComplexS16* src)
{
    for (int32_t k = 0; k < kFftVectorPoints; ++k) {
        const int32_t a = SatAbs16(src[k].re), b = SatAbs16(src[k].im);
        const int32_t big = a > b ? a : b, small = a > b ? b : a;
        // Estimates the larger part plus 3/8 of the smaller with three extra bits of precision:
        // parts 300 and 400 give (3200 + 900) >> 3 = 512. The inner saturation limits one
        // contribution to 4095.
        const int32_t e = Sat16(Sat16(8 * big) + static_cast<int16_t>(3 * small)) >> 3;
        // The accumulator stops at 32767 instead of turning negative in a long sum.
        acc[k] = Sat16(acc[k] + e);
    }
}

void VlFftVectorAddColMigratedPlain(int16_t* acc, const ComplexS16* src, int32_t m, int32_t shift)
{
    for (int32_t n = 0; n < kFftVectorPoints; ++n) {
        // Cell n takes sample n - m, counted round the circle of 1024. The remainder of a negative
        // number is negative in C++, so m = 3 and n = 0 give -3, which becomes 1021.
        int32_t idx = (n - m) % kFftVectorPoints;
        if (idx < 0) idx += kFftVectorPoints;
        acc[n] = VlFftVectorMigratedCell(acc[n], src[idx], shift);
    }
}

#if defined(__ARM_NEON)
// ---- NEON forms ---------------------------------------------------------------------

void VlFftVectorClearNeon(void* p)
{
    int16_t* d = static_cast<int16_t*>(p);
    const int16x8_t zero = vdupq_n_s16(0);
    for (int32_t i = 0; i < 1024; i += 8) vst1q_s16(d + i, zero);
}

void VlFftVectorUnpackNeon(const Packed4Complex* column, ComplexS16* dst)
{
    int16_t* d = &dst[0].re;
    for (int32_t k = 0; k < kFftVectorPoints; k += 16) {
        const int8x16_t b = vreinterpretq_s8_u8(vld1q_u8(column + k));
        // Moving the low nibble to the top and shifting back arithmetically copies its sign bit:
        // 0x0F becomes 0xF0 and then -1.
        const int8x16_t lo = vshrq_n_s8(vshlq_n_s8(b, 4), 4);  // sign-extended low nibble
        const int8x16_t hi = vshrq_n_s8(b, 4);
        int16x8x2_t o;
        o.val[0] = vshlq_n_s16(vmovl_s8(vget_low_s8(lo)), kFftVectorUnpackShift);
        o.val[1] = vshlq_n_s16(vmovl_s8(vget_low_s8(hi)), kFftVectorUnpackShift);
        // The interleaving store puts the low nibble in re and the high nibble in im. Each half of
        // the 16 input bytes fills 8 samples, so the second store starts 16 values further on.
        vst2q_s16(d + 2 * k, o);
        o.val[0] = vshlq_n_s16(vmovl_s8(vget_high_s8(lo)), kFftVectorUnpackShift);
        o.val[1] = vshlq_n_s16(vmovl_s8(vget_high_s8(hi)), kFftVectorUnpackShift);
        vst2q_s16(d + 2 * k + 16, o);
    }
}

int32_t VlFftVectorMultNeon(ComplexS16* a, const ComplexS16* b, int32_t n)
{
    const int32_t groups = n > 0 ? n / 4 : 0;
    int16_t* pa = &a[0].re;
    const int16_t* pb = &b[0].re;
    for (int32_t g = 0; g < groups; ++g, pa += 8, pb += 8) {
        const int16x4x2_t x = vld2_s16(pa), y = vld2_s16(pb);
        int16x4x2_t o;
        // The narrowing shift truncates without saturation, matching the casts in the plain form.
        o.val[0] = vshrn_n_s32(vmlsl_s16(vmull_s16(x.val[0], y.val[0]), x.val[1], y.val[1]), 9);
        o.val[1] = vshrn_n_s32(vmlal_s16(vmull_s16(x.val[0], y.val[1]), x.val[1], y.val[0]), 9);
        vst2_s16(pa, o);
    }
    return 0;
}

void VlFftVectorIfftNeon(const ComplexS16* src, ComplexS16* dst)
{
    Scatter(src, dst);
    Recurse(dst, kFftVectorPoints, CombineNeon);
}

void VlFftVectorAddColNeon(int16_t* acc, const ComplexS16* src)
{
    const int16_t* s = &src[0].re;
    for (int32_t k = 0; k < kFftVectorPoints; k += 8) {
        const int16x8x2_t x = vld2q_s16(s + 2 * k);
        const int16x8_t a = vqabsq_s16(x.val[0]), b = vqabsq_s16(x.val[1]);
        const int16x8_t big = vmaxq_s16(a, b), small = vminq_s16(a, b);
        // The same steps as the plain estimate: the shift left by 3 saturates, the product by 3
        // keeps its low 16 bits and the addition saturates. The order has to stay the same for
        // equal results.
        const int16x8_t e = vshrq_n_s16(vqaddq_s16(vqshlq_n_s16(big, 3), vmulq_n_s16(small, 3)), 3);
        vst1q_s16(acc + k, vqaddq_s16(vld1q_s16(acc + k), e));
    }
}
#endif

// ---- entry points ---------------------------------------------------------------------

#if defined(__ARM_NEON)
#define VL_FFT_VECTOR_FORM(name) VlFftVector##name##Neon
#elif defined(VL_FFT_VECTOR_X86)
// The form is chosen at compile time. On x86 the name leads to the wrappers below, and those for
// multiplying, transforming and accumulating pick AVX2 or SSE2 at run time.
#define VL_FFT_VECTOR_FORM(name) VlFftVector##name##X86
#else
#define VL_FFT_VECTOR_FORM(name) VlFftVector##name##Plain
#endif

#if defined(VL_FFT_VECTOR_X86)
namespace {
// Clearing and unpacking have no AVX2 form: SSE2 already moves what the
// memory system does.
void VlFftVectorClearX86(void* p)
{
    VlFftVectorClearPlain(p);
}
void VlFftVectorUnpackX86(const Packed4Complex* column, ComplexS16* dst)
{
    VlFftVectorUnpackSse2(column, dst);
}
int32_t VlFftVectorMultX86(ComplexS16* a, const ComplexS16* b, int32_t n)
{
    return VlFftVectorHasAvx2() ? VlFftVectorMultAvx2(a, b, n) : VlFftVectorMultSse2(a, b, n);
}
void VlFftVectorIfftX86(const ComplexS16* src, ComplexS16* dst)
{
    VlFftVectorHasAvx2() ? VlFftVectorIfftAvx2(src, dst) : VlFftVectorIfftSse2(src, dst);
}
void VlFftVectorAddColX86(int16_t* acc, const ComplexS16* src)
{
    VlFftVectorHasAvx2() ? VlFftVectorAddColAvx2(acc, src) : VlFftVectorAddColSse2(acc, src);
}
}  // namespace
#endif

void ClearDatabuff2048byte_neon(void* p)
{
    VL_FFT_VECTOR_FORM(Clear)(p);
}

void SIMD_UnpackCol4To16_neon_asm(const Packed4Complex* matrix, ComplexS16* dst, int32_t column)
{
    // The widening to intptr_t comes before the multiplication, so a large column index cannot
    // overflow 32 bits.
    VL_FFT_VECTOR_FORM(Unpack)(matrix + static_cast<intptr_t>(kPackedColumnBytes) * column, dst);
}

void SIMD_UnpackCol16_neon(const Packed4Complex* matrix, ComplexS16* dst, int32_t column, int32_t /*spare*/,
                           int16_t shift)
{
#if defined(VL_FFT_VECTOR_X86)
    // Both pieces straight to their places: no second pass over the spare samples.
    if (shift > -kFftVectorPoints && shift < kFftVectorPoints) {
        const Packed4Complex* col = matrix + static_cast<intptr_t>(kPackedColumnBytes) * column;
        // A shift to the left by 2 is the same rotation as one to the right by 1022, so both signs
        // share the code below.
        const int32_t s = shift < 0 ? shift + kFftVectorPoints : shift;
        // The first 1024 - s samples go to dst + s and the last s wrap to the front. With shift 3,
        // dst[3] gets sample 0 and dst[0] gets sample 1021; with shift 0 the second call has a
        // count of zero.
        VlRepackMigrationSse2(col, dst + s, kFftVectorPoints - s, kFftVectorUnpackShift);
        VlRepackMigrationSse2(col + kFftVectorPoints - s, dst, s, kFftVectorUnpackShift);
        return;
    }
#endif
    // This path unpacks the whole column at the shifted place and then copies the overhang to the
    // other end. It writes past dst[1023] for a positive shift and ahead of dst[0] for a negative
    // one, so the caller must own that many spare samples there.
    SIMD_UnpackCol4To16_neon_asm(matrix, dst + shift, column);
    if (shift > 0)
        std::memmove(dst, dst + kFftVectorPoints, static_cast<size_t>(shift) * sizeof(ComplexS16));
    else if (shift < 0)
        std::memmove(dst + kFftVectorPoints + shift, dst + shift, static_cast<size_t>(-shift) * sizeof(ComplexS16));
}

int32_t CmplxMult_16Bitx16Bit_result_16Bit_neon(ComplexS16* a, const ComplexS16* b, int32_t n)
{
    return VL_FFT_VECTOR_FORM(Mult)(a, b, n);
}

void CmplxMult_16Bitx16Bit_result_16Bit(ComplexS16* a, const ComplexS16* b, int16_t n, const int32_t* shiftPointer)
{
    // The shift is read once, before any write to a, and must lie between 0 and 31. Unlike the
    // fixed-shift version this one handles all n samples, with no rounding down to groups of four.
    const int32_t shift = *shiftPointer;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t ar = a[k].re, ai = a[k].im, br = b[k].re, bi = b[k].im;
        const uint32_t re = static_cast<uint32_t>(ar * br) - static_cast<uint32_t>(ai * bi);
        const uint32_t im = static_cast<uint32_t>(ar * bi) + static_cast<uint32_t>(ai * br);
        a[k] = ComplexS16{static_cast<int16_t>(static_cast<int32_t>(re) >> shift),
                          static_cast<int16_t>(static_cast<int32_t>(im) >> shift)};
    }
}

void IFFT_1024_neon(const ComplexS16* src, ComplexS16* dst)
{
    VL_FFT_VECTOR_FORM(Ifft)(src, dst);
}

void AddCol_16Util1024_neon(int16_t* acc, const ComplexS16* src)
{
    VL_FFT_VECTOR_FORM(AddCol)(acc, src);
}

void AddCol_16UtilMigrated(int16_t* acc, const ComplexS16* src, int32_t m, int32_t shift)
{
#if defined(VL_FFT_VECTOR_X86)
    if (VlFftVectorHasAvx2())
        VlFftVectorAddColMigratedAvx2(acc, src, m, shift);
    else
        VlFftVectorAddColMigratedSse2(acc, src, m, shift);
#else
    // A NEON build takes the plain form too, as this operation does not go through the form macro.
    VlFftVectorAddColMigratedPlain(acc, src, m, shift);
#endif
}

void AddCol_16UtilASM(int16_t* acc, const ComplexS16* src, uint32_t shiftOffset, uint32_t countStart)
{
    // Start and offset add up modulo 2^16, so an offset of 0xFFF0 steps back by 16 halves.
    AddColGeneral(acc, src, shiftOffset, countStart, true);
}

void AddCol_16UtilODDASM(int16_t* acc, const ComplexS16* src, uint32_t shiftOffset, uint32_t countStart)
{
    // Here the sum of start and offset keeps its carry, so the offset only moves forward in src.
    AddColGeneral(acc, src, shiftOffset, countStart, false);
}

void SIMD_PackCol16(const ComplexS16* src, Packed4Complex* matrix, int32_t column, int32_t shift)
{
    // Adds half of the last kept unit so that the shift rounds to nearest: shift 4 adds 8. A shift
    // of zero drops nothing and adds nothing.
    const int32_t rounding = shift > 0 ? 1 << (shift - 1) : 0;
    Packed4Complex* col = matrix + static_cast<intptr_t>(kPackedColumnBytes) * column;
#if defined(VL_FFT_VECTOR_X86)
    // Only shifts from 0 to 31 take the vector form; the scalar loop below takes the rest.
    if (shift >= 0 && shift < 32) {
        VlFftVectorPackSse2(src, col, rounding, shift);
        return;
    }
#endif
    for (int32_t k = 0; k < kFftVectorPoints; ++k) col[k] = VlSamplePack4(src[k], rounding, shift);
}
