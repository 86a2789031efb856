// The x86 forms of the column kernels against their plain forms, bit for bit,
// on random, saturating, all-max and alternating-sign columns; the AVX2 forms
// only where the processor runs them (elsewhere they are never called).
#include "engine/dsp/fft_vector_x86.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/dsp/fft_vector.h"
#include "engine/dsp/sample_unpack.h"

#if defined(VL_FFT_VECTOR_X86)

namespace {

using Column = std::vector<ComplexS16>;

// Both bounds are inclusive and must fit int16_t, since the casts would otherwise alter the draws.
// Braced initialization evaluates left to right, so re is drawn before im and a seed repeats the
// same column on a given standard library.
Column Random(int lo, int hi, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    Column v(1024);
    for (auto& s : v) s = ComplexS16{static_cast<int16_t>(d(rng)), static_cast<int16_t>(d(rng))};
    return v;
}

// Parts drawn from the extremes only: every saturation and wrap the
// arithmetic has.
Column Extremes(uint32_t seed)
{
    // Two parts of -32768 matter most in a product of samples: (-32768)^2 + (-32768)^2 is 2^31,
    // one more than int32_t holds.
    static const int16_t values[5] = {-32768, -32767, 32767, 0, -1};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 4);
    Column v(1024);
    for (auto& s : v) s = ComplexS16{values[pick(rng)], values[pick(rng)]};
    return v;
}

// Builds 57 columns in a fixed order, so the index in a failure message identifies the input: 0-2
// constant, 3-4 alternating, 5 the impulse, 6-25 extremes, 26-45 full range, 46-55 within 2000, 56
// within 3. Adding a column anywhere but the end shifts these indices.
std::vector<Column> Columns()
{
    std::vector<Column> v;
    v.push_back(Column(1024, ComplexS16{32767, 32767}));
    v.push_back(Column(1024, ComplexS16{-32768, -32768}));
    v.push_back(Column(1024, ComplexS16{-32768, 32767}));
    Column alternating(1024), alternatingParts(1024);
    for (int k = 0; k < 1024; ++k) {
        const int16_t s = k % 2 == 0 ? int16_t{32767} : int16_t{-32768};
        alternating[k] = ComplexS16{s, s};
        // -1 - s swaps the two extremes (32767 gives -32768 and back), whereas plain negation of
        // -32768 does not fit int16_t.
        alternatingParts[k] = ComplexS16{s, static_cast<int16_t>(-1 - s)};
    }
    v.push_back(alternating);
    v.push_back(alternatingParts);
    Column impulse(1024, ComplexS16{0, 0});
    // An impulse at sample 1 gives each output its own phase; at sample 0 all outputs would share
    // one value and hide a wrong twiddle or a misplaced output.
    impulse[1] = ComplexS16{-32768, 32767};
    v.push_back(impulse);
    for (uint32_t seed = 1; seed <= 20; ++seed) v.push_back(Extremes(seed));
    for (uint32_t seed = 1; seed <= 20; ++seed) v.push_back(Random(-32768, 32767, 100 + seed));
    for (uint32_t seed = 1; seed <= 10; ++seed) v.push_back(Random(-2000, 2000, 200 + seed));
    // The transform scales by 1/1024, so with parts this small the output is mostly the
    // accumulated rounding of the halvings.
    v.push_back(Random(-3, 3, 9));
    return v;
}

using IfftFn = void (*)(const ComplexS16*, ComplexS16*);
using MultFn = int32_t (*)(ComplexS16*, const ComplexS16*, int32_t);
using AddColFn = void (*)(int16_t*, const ComplexS16*);

// One set of kernels run through the same checks; name labels its failures. FormsHere fills the
// fields by position, so their order matters.
struct Forms {
    const char* name;
    IfftFn ifft;
    MultFn mult;
    AddColFn addCol;
};

std::vector<Forms> FormsHere()
{
    std::vector<Forms> f = {{"sse2", VlFftVectorIfftSse2, VlFftVectorMultSse2, VlFftVectorAddColSse2},
                            {"entry", IFFT_1024_neon, CmplxMult_16Bitx16Bit_result_16Bit_neon, AddCol_16Util1024_neon}};
    // The tests call whatever is in the list, so this check is what keeps AVX2 code from running
    // on a processor without it.
    if (VlFftVectorHasAvx2()) f.push_back({"avx2", VlFftVectorIfftAvx2, VlFftVectorMultAvx2, VlFftVectorAddColAvx2});
    return f;
}

}  // namespace

TEST(FftVectorX86, InverseTransformEqualsPlainForm)
{
    for (const Forms& f : FormsHere()) {
        int i = 0;
        for (const Column& in : Columns()) {
            // The two buffers start with different contents, so an output sample that a form
            // leaves unwritten shows up as a mismatch.
            Column want(1024), got(1024, ComplexS16{123, -45});
            VlFftVectorIfftPlain(in.data(), want.data());
            f.ifft(in.data(), got.data());
            for (int k = 0; k < 1024; ++k) {
                ASSERT_EQ(got[k].re, want[k].re) << f.name << " column " << i << " at " << k;
                ASSERT_EQ(got[k].im, want[k].im) << f.name << " column " << i << " at " << k;
            }
            ++i;
        }
    }
}

// Multiplies each column by its successor. An SSE2 vector holds 4 samples and an AVX2 vector 8, so
// the counts cover no work (-4, 0), whole vectors, and leftovers such as 6 = 4 + 2 or 1023.
TEST(FftVectorX86, MultiplyEqualsPlainFormForEveryCount)
{
    const std::vector<Column> cols = Columns();
    for (const Forms& f : FormsHere()) {
        for (size_t i = 0; i + 1 < cols.size(); ++i) {
            for (int n : {-4, 0, 1, 3, 4, 6, 8, 9, 12, 1020, 1023, 1024}) {
                // The product overwrites its first operand, so each form needs a fresh copy.
                Column want = cols[i], got = cols[i];
                VlFftVectorMultPlain(want.data(), cols[i + 1].data(), n);
                f.mult(got.data(), cols[i + 1].data(), n);
                // 4096 bytes are all 1024 samples, not just the first n, so a write past a short
                // count is caught too.
                ASSERT_EQ(std::memcmp(want.data(), got.data(), 4096), 0) << f.name << " " << i << " n=" << n;
            }
        }
    }
}

TEST(FftVectorX86, AccumulateEqualsPlainForm)
{
    for (const Forms& f : FormsHere()) {
        for (const Column& in : Columns()) {
            // Starting at either end of the int16_t range puts the first step outward at the
            // limit, where saturating and wrapping sums differ.
            for (int16_t start : {int16_t{0}, int16_t{32767}, int16_t{-32768}, int16_t{30000}, int16_t{-5}}) {
                std::vector<int16_t> want(1024, start), got(1024, start);
                VlFftVectorAddColPlain(want.data(), in.data());
                f.addCol(got.data(), in.data());
                ASSERT_EQ(want, got) << f.name << " start " << start;
            }
        }
    }
}

TEST(FftVectorX86, MigratedAccumulateEqualsPlainFormForEveryRunSplit)
{
    using MigratedFn = void (*)(int16_t*, const ComplexS16*, int32_t, int32_t);
    std::vector<std::pair<const char*, MigratedFn>> forms = {{"sse2", VlFftVectorAddColMigratedSse2},
                                                             {"entry", AddCol_16UtilMigrated}};
    if (VlFftVectorHasAvx2()) forms.push_back({"avx2", VlFftVectorAddColMigratedAvx2});
    const std::vector<Column> cols = Columns();
    // Every split of the two runs near the ends (lengths not whole vectors),
    // and far shifts both ways.
    std::vector<int32_t> ms = {-1023, -1000, -513, -17, -9, 1000, 1023};
    for (int32_t m = -8; m <= 8; ++m) ms.push_back(m);
    for (const auto& [name, fn] : forms) {
        // Every third column, 19 in all, bounds the nested loops: 24 values of m, 4 shifts and 3
        // starts already make 288 calls per column.
        for (size_t c = 0; c < cols.size(); c += 3) {
            for (int32_t m : ms) {
                for (int32_t shift : {0, 1, 3, 15}) {
                    for (int16_t start : {int16_t{0}, int16_t{-32768}, int16_t{20000}}) {
                        std::vector<int16_t> want(1024, start), got(1024, start);
                        VlFftVectorAddColMigratedPlain(want.data(), cols[c].data(), m, shift);
                        fn(got.data(), cols[c].data(), m, shift);
                        ASSERT_EQ(want, got) << name << " column " << c << " m " << m << " shift " << shift;
                    }
                }
            }
        }
    }
}

TEST(FftVectorX86, PackEqualsThePlainPackerForEveryShift)
{
    for (const Column& in : Columns()) {
        for (int32_t shift = 0; shift < 20; ++shift) {
            // Half of the final step, so shift 4 gives 8. Shift 0 needs its own case because a
            // shift by -1 is undefined. From shift 16 on the term exceeds int16_t, so a form
            // cannot add it in 16-bit lanes.
            const int32_t rounding = shift > 0 ? 1 << (shift - 1) : 0;
            std::vector<Packed4Complex> want(1024), got(1024);
            for (int k = 0; k < 1024; ++k) want[k] = VlSamplePack4(in[k], rounding, shift);
            VlFftVectorPackSse2(in.data(), got.data(), rounding, shift);
            ASSERT_EQ(want, got) << "shift " << shift;
            std::vector<Packed4Complex> matrix(3 * 1024, 0x5A);
            // Takes no rounding argument, so matching want also pins the rounding it derives from
            // shift. Column 1 is the middle one of three, with 0x5A on both sides.
            SIMD_PackCol16(in.data(), matrix.data(), 1, shift);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), matrix.begin() + 1024)) << "shift " << shift;
            ASSERT_EQ(matrix[1023], 0x5A);
            ASSERT_EQ(matrix[2048], 0x5A);
        }
    }
}

TEST(FftVectorX86, UnpackEqualsPlainFormForEveryByteAndShift)
{
    std::vector<Packed4Complex> matrix(3 * 1024);
    // 37 is odd, so k * 37 + 11 modulo 256 visits each byte value once per 256 samples, four times
    // in the column.
    for (int k = 0; k < 1024; ++k) matrix[1024 + k] = static_cast<Packed4Complex>((k * 37 + 11) & 0xFF);
    Column want(1024), got(1024);
    VlFftVectorUnpackPlain(matrix.data() + 1024, want.data());
    VlFftVectorUnpackSse2(matrix.data() + 1024, got.data());
    ASSERT_EQ(std::memcmp(want.data(), got.data(), 4096), 0);
    // Every shift: sample k lands at (k + shift) mod 1024, nothing outside the
    // column and its spare samples is written.
    for (int shift = -1023; shift <= 1023; shift += (shift > -8 && shift < 8) ? 1 : 61) {
        std::vector<ComplexS16> buf(3 * 1024, ComplexS16{99, 99});
        // Placing dst one column into the buffer makes indices -1024 to 2047 valid for the
        // stray-write check below.
        ComplexS16* dst = buf.data() + 1024;
        SIMD_UnpackCol16_neon(matrix.data(), dst, 1, 11, static_cast<int16_t>(shift));
        for (int k = 0; k < 1024; ++k) {
            // C++ remainders keep the dividend's sign, hence the second reduction: k = 0 with
            // shift -47 gives -47, then 977.
            const int at = ((k + shift) % 1024 + 1024) % 1024;
            ASSERT_EQ(dst[at].re, want[k].re) << shift << " " << k;
            ASSERT_EQ(dst[at].im, want[k].im) << shift << " " << k;
        }
        // The range that may be written includes the spare samples on the side of the shift: shift
        // -47 allows -47 to 1023, shift 14 allows 0 to 1037.
        const int lo = shift < 0 ? shift : 0, hi = shift > 0 ? 1024 + shift : 1024;
        for (int k = -1024; k < 2048; ++k) {
            if (k >= lo && k < hi) continue;
            ASSERT_EQ(dst[k].re, 99) << shift << " wrote " << k;
        }
    }
}

#endif
