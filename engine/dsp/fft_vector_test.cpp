// Column kernels of the non-coherent search: the split-radix inverse transform
// against an exact DFT and the radix-4 IFFT, the scatter tables, the column
// unpackers, multiply and accumulators, and (on ARM) every NEON form against
// its plain form on edge inputs.
#include "engine/dsp/fft_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <set>
#include <vector>

#include "engine/dsp/fft.h"

namespace {

// The fixed seed makes a run repeatable, and both bounds are inclusive. The standard leaves the
// distribution's mapping to the library, so exact samples can differ between toolchains and the
// tolerances below must not rest on particular values.
std::vector<ComplexS16> RandomSamples(size_t n, int lo, int hi, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<ComplexS16> v(n);
    for (auto& s : v) {
        s.re = static_cast<int16_t>(d(rng));
        s.im = static_cast<int16_t>(d(rng));
    }
    return v;
}

// Direct double-precision sum with a positive exponent and a division by n, the sign and scale
// IFFT_1024_neon uses. It costs n squared terms, about a million for 1024 points.
std::vector<std::complex<double>> ExactInverse(const std::vector<ComplexS16>& x)
{
    const size_t n = x.size();
    std::vector<std::complex<double>> y(n);
    for (size_t m = 0; m < n; ++m) {
        std::complex<double> acc = 0;
        // The product m * k is reduced modulo n before it becomes an angle, so the phase stays
        // within one turn and loses no precision at large indices.
        for (size_t k = 0; k < n; ++k)
            acc += std::complex<double>(x[k].re, x[k].im) *
                   std::polar(1.0, 2.0 * std::numbers::pi * double((m * k) % n) / n);
        y[m] = acc / double(n);
    }
    return y;
}

// worst is the largest absolute error of a single real or imaginary part. bias is the mean of got
// minus want over both parts, so results that lean low give a negative value.
struct ErrorStats {
    double worst = 0, bias = 0;
};
ErrorStats Compare(const std::vector<ComplexS16>& got, const std::vector<std::complex<double>>& want)
{
    ErrorStats s;
    for (size_t i = 0; i < got.size(); ++i) {
        const double er = got[i].re - want[i].real(), ei = got[i].im - want[i].imag();
        s.worst = std::max({s.worst, std::abs(er), std::abs(ei)});
        s.bias += er + ei;
    }
    s.bias /= 2.0 * got.size();
    return s;
}

}  // namespace

TEST(FftVectorTables, CompressedScatterReproducesEveryPosition)
{
    // Expected position of sample n. The index is negated modulo 1024 because an inverse transform
    // is a forward one on reversed input, and the outer modulo keeps sample 0 at 0. Then the two
    // lowest bits are swapped: position 6 (binary 110) becomes 5 (101), while endings 00 and 11
    // stay.
    auto P = [](int n) {
        const int p = VlFftVectorSplitRadixPosition((1024 - n) % 1024, 1024);
        return (p & ~3) | ((p & 1) << 1) | ((p >> 1) & 1);
    };
    std::set<int> seen;
    for (int m = 0; m < 256; ++m) {
        // A table entry is one byte, so it holds 0..255 and the fixed 256, 512 or 768 selects the
        // quarter of the output block.
        EXPECT_EQ(g_ifft_revtab_1024_tab1[m], P(4 * m));
        EXPECT_EQ(g_ifft_revtab_1024_tab2[m] + 256, P(4 * m + 2));
        EXPECT_EQ(g_ifft_revtab_1024_tab1[m] + 768, P(4 * m + 1));
        // Sample 4m + 3 borrows the next entry of the first table. At m = 255 that entry would lie
        // past the end, so the last one of the second table stands in.
        EXPECT_EQ((m < 255 ? g_ifft_revtab_1024_tab1[m + 1] : g_ifft_revtab_1024_tab2[255]) + 512, P(4 * m + 3));
        for (int r = 0; r < 4; ++r) seen.insert(P(4 * m + r));
    }
    // The equalities above keep positions within 0..1023, so 1024 distinct values leave no gap and
    // no collision.
    EXPECT_EQ(seen.size(), 1024u);  // a permutation
}

TEST(FftVectorTables, CosineTablesTruncateAndMirror)
{
    const int16_t* t = VlFftVectorCosTable(1024);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], 32767);
    EXPECT_EQ(t[256], 0);
    // The untruncated value is about 23169.77, so a table rounded to nearest would hold 23170 and
    // fail here.
    EXPECT_EQ(t[128], 23169);  // trunc(32767 cos(pi/4))
    // Exact negation depends on truncating toward zero. Flooring would put the negative half one
    // lower, for example -23170 against 23169 at j = 128.
    for (int j = 1; j < 256; ++j) ASSERT_EQ(t[256 + j], -t[256 - j]) << j;
    EXPECT_EQ(VlFftVectorCosTable(16), nullptr);
}

TEST(FftVectorIfft, StaysWithinItsToleranceOfTheExactInverse)
{
    const auto in = RandomSamples(1024, -8000, 8000, 3);
    std::vector<ComplexS16> out(1024);
    IFFT_1024_neon(in.data(), out.data());
    const ErrorStats s = Compare(out, ExactInverse(in));
    // ten flooring halvings and Q15 truncated twiddles: about 6 units, bias -0.5
    EXPECT_LE(s.worst, 7.0);
    // A floored halving drops either 0 or 0.5, so the mean error sits below zero. Butterflies that
    // round to nearest would bring it close to 0, outside the accepted -0.75..-0.25.
    EXPECT_NEAR(s.bias, -0.5, 0.25);
}

TEST(FftVectorIfft, AgreesWithTheRadixFourInverseWithinRounding)
{
    const auto in = RandomSamples(1024, -8000, 8000, 4);
    const auto keep = in;
    std::vector<ComplexS16> a(1024), b(1024);
    IFFT_1024_neon(in.data(), a.data());
    IFFT(in.data(), b.data(), 10);
    for (int i = 0; i < 1024; ++i) {
        // Both transforms round in their own way and their errors can add, so this limit is wider
        // than the 7 units allowed against the exact inverse.
        ASSERT_LE(std::abs(a[i].re - b[i].re), 12) << i;
        ASSERT_LE(std::abs(a[i].im - b[i].im), 12) << i;
    }
    EXPECT_EQ(std::memcmp(in.data(), keep.data(), 4096), 0);
}

TEST(FftVectorIfft, FullScaleInputDoesNotOverflow)
{
    for (uint32_t seed : {1u, 2u}) {
        const auto in = RandomSamples(1024, -32768, 32767, seed);
        std::vector<ComplexS16> out(1024);
        IFFT_1024_neon(in.data(), out.data());
        // Errors from truncated twiddles grow with the amplitude, hence a slightly looser bound
        // than for inputs within 8000.
        EXPECT_LE(Compare(out, ExactInverse(in)).worst, 8.0);
    }
    // A constant column puts its whole sum in bin 0, 1024 times one sample. Only halving along the
    // way keeps that in 16 bits, and a wrap at either rail would flip the sign and miss by far
    // more than 8.
    std::vector<ComplexS16> in(1024, ComplexS16{-32768, 32767}), out(1024);
    IFFT_1024_neon(in.data(), out.data());
    EXPECT_NEAR(out[0].re, -32768, 8);
    EXPECT_NEAR(out[0].im, 32767, 8);
}

TEST(FftVectorIfft, ConstantAndImpulse)
{
    std::vector<ComplexS16> in(1024, ComplexS16{3000, -1000}), out(1024);
    IFFT_1024_neon(in.data(), out.data());
    EXPECT_NEAR(out[0].re, 3000, 6);
    EXPECT_NEAR(out[0].im, -1000, 6);
    for (int m = 1; m < 1024; ++m) {
        ASSERT_LE(std::abs(out[m].re), 2) << m;
        ASSERT_LE(std::abs(out[m].im), 2) << m;
    }
    std::fill(in.begin(), in.end(), ComplexS16{0, 0});
    // An impulse at index 1 gives 8192 / 1024 = 8 times one turn of e^(+i angle). Bin 256 must be
    // near (0, 8); an exponent of the wrong sign would give (0, -8), well beyond the tolerance of
    // 2.
    in[1] = ComplexS16{8192, 0};
    IFFT_1024_neon(in.data(), out.data());
    for (int m = 0; m < 1024; ++m) {
        ASSERT_NEAR(out[m].re, 8 * std::cos(2 * std::numbers::pi * m / 1024), 2.0) << m;
        ASSERT_NEAR(out[m].im, 8 * std::sin(2 * std::numbers::pi * m / 1024), 2.0) << m;
    }
}

TEST(FftVectorUnpack, NibblesShiftByElevenAndColumnShiftWraps)
{
    std::vector<Packed4Complex> matrix(2048);
    // The multiplier 37 is odd, so any 256 consecutive k produce all 256 byte values. The column
    // starts at 1024 because column 1 is the one unpacked.
    for (int k = 0; k < 1024; ++k) matrix[1024 + k] = static_cast<Packed4Complex>(k * 37 + 11);
    matrix[1024] = 0x78;  // I = 0x8, Q = 0x7
    matrix[1025] = 0xF0;  // I = 0, Q = 0xF
    std::vector<ComplexS16> plain(1024);
    SIMD_UnpackCol4To16_neon_asm(matrix.data(), plain.data(), 1);
    EXPECT_EQ(plain[0].re, -16384);
    EXPECT_EQ(plain[0].im, 14336);
    EXPECT_EQ(plain[1].re, 0);
    EXPECT_EQ(plain[1].im, -2048);

    for (int shift : {0, 5, -5}) {
        // The shifted unpack may write |shift| samples outside dst, so eight spare ones are kept
        // on each side. The filler 99 is not a multiple of 2048, so a slot left unwritten cannot
        // pass for an unpacked sample.
        std::vector<ComplexS16> buf(1024 + 16, ComplexS16{99, 99});
        ComplexS16* dst = buf.data() + 8;
        SIMD_UnpackCol16_neon(matrix.data(), dst, 1, 11, static_cast<int16_t>(shift));
        for (int k = 0; k < 1024; ++k) {
            // The remainder of a negative number is negative in C++, hence the second modulo: k =
            // 2 with shift -5 gives -3, which becomes 1021.
            const int at = ((k + shift) % 1024 + 1024) % 1024;
            ASSERT_EQ(dst[at].re, plain[k].re) << shift << " " << k;
            ASSERT_EQ(dst[at].im, plain[k].im) << shift << " " << k;
        }
    }
}

TEST(FftVectorMult, ProcessesWholeGroupsOfFourOnly)
{
    std::vector<ComplexS16> a(8, ComplexS16{512, 0}), b(8, ComplexS16{0, 1024});
    const auto before = a;
    EXPECT_EQ(CmplxMult_16Bitx16Bit_result_16Bit_neon(a.data(), b.data(), 0), 0);
    EXPECT_EQ(std::memcmp(a.data(), before.data(), 32), 0);
    // Six samples hold one whole group of four, so samples 4 and 5 must keep their 512.
    EXPECT_EQ(CmplxMult_16Bitx16Bit_result_16Bit_neon(a.data(), b.data(), 6), 0);
    for (int k = 0; k < 4; ++k) {  // 512 * 1024i >> 9 = 1024i
        EXPECT_EQ(a[k].re, 0);
        EXPECT_EQ(a[k].im, 1024);
    }
    EXPECT_EQ(a[4].re, 512);
    EXPECT_EQ(a[5].re, 512);
}

TEST(FftVectorMult, ShiftThroughPointerAndNonPositiveCount)
{
    std::vector<ComplexS16> a{{100, 200}, {-300, 50}}, b{{3, -4}, {-7, 2}};
    const int32_t shift = 1;
    auto keep = a;
    CmplxMult_16Bitx16Bit_result_16Bit(a.data(), b.data(), 0, &shift);
    EXPECT_EQ(std::memcmp(a.data(), keep.data(), 8), 0);
    CmplxMult_16Bitx16Bit_result_16Bit(a.data(), b.data(), 2, &shift);
    // The real part is 300 + 800 = 1100, halved to 550. Unlike the grouped form, this one handles
    // a count of 2 in full.
    EXPECT_EQ(a[0].re, (100 * 3 - 200 * -4) >> 1);
    EXPECT_EQ(a[0].im, (100 * -4 + 200 * 3) >> 1);
    EXPECT_EQ(a[1].re, (-300 * -7 - 50 * 2) >> 1);
    EXPECT_EQ(a[1].im, (-300 * 2 + 50 * -7) >> 1);
}

TEST(FftVectorAddCol, OneKFormEstimatesAndSaturates)
{
    std::vector<int16_t> acc(1024, 0);
    std::vector<ComplexS16> src(1024, ComplexS16{-800, 400});
    src[1] = ComplexS16{0, 0};
    acc[2] = 32767;
    AddCol_16Util1024_neon(acc.data(), src.data());
    // In the kernel's own steps this is (8 * 800 + 3 * 400) >> 3 = 7600 >> 3 = 950.
    EXPECT_EQ(acc[0], 800 + 3 * 400 / 8);  // max + 3/8 min
    EXPECT_EQ(acc[1], 0);
    EXPECT_EQ(acc[2], 32767);
}

TEST(FftVectorAddCol, GeneralFormReplacesLargeEstimatesAndCarriesAcrossHalves)
{
    std::vector<int16_t> acc(1024, 0);
    std::vector<ComplexS16> src(1024, ComplexS16{100, -40});
    src[0] = ComplexS16{-32768, 0};  // estimate 32768: becomes 32000 whatever the shift
    acc[2] = -1;                     // 0xFFFF + estimate carries into acc[3]
    // The packed arguments mean shift 2 with source offset 0, and count 1024 with start 0.
    AddCol_16UtilASM(acc.data(), src.data(), 2u, 1024u);
    EXPECT_EQ(acc[0], 32000);
    // 24576 / 65536 is 3/8, so the estimate is 100 + 15 = 115 and the shift by 2 makes it 460.
    const int16_t e = static_cast<int16_t>((100 + ((40 * 24576) >> 16)) << 2);
    EXPECT_EQ(acc[1], e);
    // Cells are added in pairs as one 32-bit word, the even cell in the low half. 0xFFFF + 460
    // leaves 459 here and passes a carry of 1 to acc[3], which ends at 461.
    EXPECT_EQ(acc[2], static_cast<int16_t>(e - 1));
    EXPECT_EQ(acc[3], static_cast<int16_t>(e + 1));  // the carry
    EXPECT_EQ(acc[1023], e);

    // start byte 8 (element 4), source offset +2 positions (one sample), count 8
    std::vector<int16_t> acc2(16, 0);
    std::vector<ComplexS16> ramp(16);
    for (int k = 0; k < 16; ++k) ramp[k] = ComplexS16{static_cast<int16_t>(10 * k), 0};
    AddCol_16UtilASM(acc2.data(), ramp.data(), 0u | (2u << 16), 8u | (8u << 16));
    // The count includes the cells skipped by the start: start 4 and count 8 touch cells 4 to 7
    // only. The offset of one sample makes cell 4 read ramp[5], which is 50.
    for (int e2 = 0; e2 < 16; ++e2) EXPECT_EQ(acc2[e2], (e2 >= 4 && e2 < 8) ? 10 * (e2 + 1) : 0) << e2;
}

TEST(FftVectorAddCol, GeneralFormShiftsRightByANegativeShift)
{
    // The accumulator shift of the search arrives as a negative count in the
    // low half; counts of 16 or more leave nothing instead of an undefined shift.
    const int32_t e = 100 + ((40 * 24576) >> 16);
    const struct {
        int16_t shift;
        int32_t want;
    } cases[] = {{0, e}, {3, (e << 3) & 0xFFFF}, {-1, e >> 1}, {-3, e >> 3}, {16, 0}, {40, 0}, {-16, 0}, {-300, 0}};
    for (const auto& c : cases) {
        std::vector<int16_t> acc(1024, 0);
        std::vector<ComplexS16> src(1024, ComplexS16{100, -40});
        src[5] = ComplexS16{-32768, 0};  // 32000 whatever the shift
        // The cast to 16 bits first is essential: a negative shift widened directly would fill the
        // high half with ones and be read as a source offset.
        AddCol_16UtilASM(acc.data(), src.data(), static_cast<uint16_t>(c.shift), 1024u);
        EXPECT_EQ(acc[0], static_cast<int16_t>(c.want)) << "shift " << c.shift;
        EXPECT_EQ(acc[1023], static_cast<int16_t>(c.want)) << "shift " << c.shift;
        EXPECT_EQ(acc[5], 32000) << "shift " << c.shift;
    }
}

TEST(FftVectorAddCol, MigratedFormMovesByTheMigrationAndClips)
{
    std::vector<ComplexS16> src(1024, ComplexS16{0, 0});
    src[5] = ComplexS16{300, -400};      // |Q| + 3 |I| / 8 = 400 + 112
    src[1020] = ComplexS16{-32768, 10};  // a part at -32768
    src[7] = ComplexS16{32767, 32767};   // 32767 + 12287: past 16 bits
    std::vector<int16_t> acc(1024, 100);
    // With m = 3, cell n reads src[n - 3], so src[5] lands in cell 8 and src[1020] in cell 1023.
    AddCol_16UtilMigrated(acc.data(), src.data(), 3, 1);
    EXPECT_EQ(acc[8], 100 + 512 / 2);
    EXPECT_EQ(acc[(1020 + 3) % 1024], 32000);
    // The magnitude 45054 is halved to 22527 before the addition, and 22627 fits, so the cell is
    // not clipped.
    EXPECT_EQ(acc[10], 100 + 45054 / 2);  // past 16 bits before the shift, not after
    EXPECT_EQ(acc[5], 100);
    std::vector<int16_t> plain(1024, 100);
    VlFftVectorAddColMigratedPlain(plain.data(), src.data(), 3, 1);
    EXPECT_EQ(plain, acc);
    std::vector<int16_t> low(1024, -5);
    // A migration of -1 moves samples one cell down: src[5] goes to cell 4 and src[7] to cell 6.
    // With no shift, the latter reaches 45049 and is replaced by 32000.
    AddCol_16UtilMigrated(low.data(), src.data(), -1, 0);
    EXPECT_EQ(low[4], -5 + 512);
    EXPECT_EQ(low[6], 32000);  // -5 + 45054 reaches 32768
}

TEST(FftVectorPack, PackColumnRoundsAndSaturates)
{
    std::vector<ComplexS16> src(1024, ComplexS16{-200, 120});
    src[1] = ComplexS16{-16, 23};
    std::vector<Packed4Complex> m(2048, 0);
    SIMD_PackCol16(src.data(), m.data(), 1, 4);
    // The rounding term is 8: (-200 + 8) >> 4 = -12 clamps to -8, and (120 + 8) >> 4 = 8 clamps to
    // 7. Q takes the high nibble.
    EXPECT_EQ(m[1024], 0x78);  // -200 -> -8, 120 -> 7
    EXPECT_EQ(m[1025], 0x1F);  // (-16 + 8) >> 4 = -1, (23 + 8) >> 4 = 1
    EXPECT_EQ(m[0], 0);
}

#if defined(__ARM_NEON)
// ---- NEON forms against the plain ones ----------------------------------------

namespace {
// Constant columns at the 16-bit limits reach the saturating paths, including -32768, whose
// absolute value does not fit in 16 bits. The random columns cover full, moderate and very small
// amplitudes.
std::vector<std::vector<ComplexS16>> EdgeColumns()
{
    std::vector<std::vector<ComplexS16>> v;
    v.push_back(std::vector<ComplexS16>(1024, ComplexS16{32767, 32767}));
    v.push_back(std::vector<ComplexS16>(1024, ComplexS16{-32768, -32768}));
    v.push_back(std::vector<ComplexS16>(1024, ComplexS16{-32768, 32767}));
    v.push_back(RandomSamples(1024, -32768, 32767, 7));
    v.push_back(RandomSamples(1024, -8000, 8000, 8));
    v.push_back(RandomSamples(1024, -3, 3, 9));
    return v;
}
}  // namespace

TEST(FftVectorNeon, InverseTransformEqualsPlainForm)
{
    // Equality is bit for bit over all 4096 bytes, with no tolerance, so a change to the rounding
    // of one form must be made in the other too.
    for (const auto& in : EdgeColumns()) {
        std::vector<ComplexS16> a(1024), b(1024);
        VlFftVectorIfftPlain(in.data(), a.data());
        VlFftVectorIfftNeon(in.data(), b.data());
        ASSERT_EQ(std::memcmp(a.data(), b.data(), 4096), 0);
    }
}

TEST(FftVectorNeon, MultiplyEqualsPlainFormForEveryCount)
{
    const auto cols = EdgeColumns();
    // Each column is multiplied by its successor, so the order of EdgeColumns picks the products.
    // (-32768, -32768) times (-32768, 32767) has real part 2147450880, just under 2^31.
    for (size_t i = 0; i + 1 < cols.size(); ++i) {
        // Counts that are not multiples of four check the leftover samples. The whole column is
        // compared, so a write past the last full group shows as well.
        for (int n : {0, 1, 3, 4, 6, 7, 9, 1023, 1024}) {
            auto a = cols[i], b = cols[i];
            VlFftVectorMultPlain(a.data(), cols[i + 1].data(), n);
            VlFftVectorMultNeon(b.data(), cols[i + 1].data(), n);
            ASSERT_EQ(std::memcmp(a.data(), b.data(), 4096), 0) << i << " n=" << n;
        }
    }
}

TEST(FftVectorNeon, UnpackEqualsPlainFormForEveryByte)
{
    std::vector<Packed4Complex> col(1024);
    // The cast keeps the low byte, so the column runs through all 256 packed values four times.
    for (int k = 0; k < 1024; ++k) col[k] = static_cast<Packed4Complex>(k);
    std::vector<ComplexS16> a(1024), b(1024);
    VlFftVectorUnpackPlain(col.data(), a.data());
    VlFftVectorUnpackNeon(col.data(), b.data());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 4096), 0);
}

TEST(FftVectorNeon, AccumulateAndClearEqualPlainForm)
{
    for (const auto& in : EdgeColumns()) {
        // Starting at or near the upper limit makes the addition saturate, while -32768 checks
        // that negative accumulators are added as signed values.
        for (int16_t start : {int16_t{0}, int16_t{32767}, int16_t{-32768}, int16_t{30000}}) {
            std::vector<int16_t> a(1024, start), b(1024, start);
            VlFftVectorAddColPlain(a.data(), in.data());
            VlFftVectorAddColNeon(b.data(), in.data());
            ASSERT_EQ(a, b) << start;
        }
    }
    std::vector<int16_t> a(1024, 5), b(1024, 5);
    VlFftVectorClearPlain(a.data());
    VlFftVectorClearNeon(b.data());
    EXPECT_EQ(a, b);
}
#endif
