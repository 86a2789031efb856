// C/A codes against the published code phase assignments (first ten chips,
// G2 taps and G2 delays), their correlation properties, and the phasor,
// window and scaling helpers.
#include "engine/dsp/ca_code.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numbers>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// IS-GPS-200D Table 3-I, PRN 1..32: G2 taps, code delay (chips), first ten chips (octal).
struct Published {
    // Taps are stage numbers counted from 1. Ten chips need one leading binary digit and three
    // octal digits, with the first chip as the most significant bit: 01440 is 1 100 100 000, so
    // PRN 1 starts with chips 1, 1, 0, 0, 1.
    int tapA, tapB, delay, octal;
};
// Row prn - 1 belongs to PRN prn. The leading 0 of the last column is what makes each literal
// octal; dropping it would change the value.
constexpr Published kTable[32] = {{2, 6, 5, 01440},    {3, 7, 6, 01620},   {4, 8, 7, 01710},   {5, 9, 8, 01744},
                                  {1, 9, 17, 01133},   {2, 10, 18, 01455}, {1, 8, 139, 01131}, {2, 9, 140, 01454},
                                  {3, 10, 141, 01626}, {2, 3, 251, 01504}, {3, 4, 252, 01642}, {5, 6, 254, 01750},
                                  {6, 7, 255, 01764},  {7, 8, 256, 01772}, {8, 9, 257, 01775}, {9, 10, 258, 01776},
                                  {1, 4, 469, 01156},  {2, 5, 470, 01467}, {3, 6, 471, 01633}, {4, 7, 472, 01715},
                                  {5, 8, 473, 01746},  {6, 9, 474, 01763}, {1, 3, 509, 01063}, {4, 6, 512, 01706},
                                  {5, 7, 513, 01743},  {6, 8, 514, 01761}, {7, 9, 515, 01770}, {8, 10, 516, 01774},
                                  {1, 6, 859, 01127},  {2, 7, 860, 01453}, {3, 8, 861, 01625}, {4, 9, 862, 01712}};

// G1 and G2 maximal-length sequences (outputs of stage 10), independent of the kernel.
std::vector<int> Register(std::initializer_list<int> taps)
{
    // Index 0 stays unused so that taps can be written with their stage numbers 1 to 10. The
    // register starts with all ones; from all zeros the feedback would remain 0 forever.
    std::vector<int> s(11, 1), out(1023);
    for (int n = 0; n < 1023; ++n) {
        // The output and the feedback are both taken from the state before the shift, so out[0] is
        // the starting 1 of stage 10.
        out[n] = s[10];
        int f = 0;
        for (int t : taps) f ^= s[t];
        // Runs from the high stage down so each stage receives its neighbour's old value; an
        // ascending loop would smear s[1] over the whole register.
        for (int i = 10; i > 1; --i) s[i] = s[i - 1];
        s[1] = f;
    }
    return out;
}

// Uses EXPECT because the ASSERT macros need a function returning void. A refused PRN is therefore
// recorded as a failure while the calling test carries on.
std::vector<int16_t> Code(int prn)
{
    std::vector<int16_t> c(1023);
    EXPECT_EQ(Generate_Cacode1023(prn, c.data()), 1);
    return c;
}

// Circular correlation over one code period. With chips of +1 and -1 the sum is agreements minus
// disagreements, from -1023 to 1023. The lag must not be negative, or the index could fall below
// zero.
int Correlate(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int lag)
{
    int acc = 0;
    for (int n = 0; n < 1023; ++n) acc += a[n] * b[(n + lag) % 1023];
    return acc;
}

// The environment variable wins over the path derived from the source location, so the reference
// data can live elsewhere when the tests run.
std::string SharedDir()
{
    if (const char* env = std::getenv("SKYTRACE_SHARED")) return env;
    std::string here = __FILE__;  // <repo>/engine/dsp/ca_code_test.cpp; shared sits beside <repo>
    return here.substr(0, here.rfind("/engine/dsp/")) + "/../shared";
}

}  // namespace

TEST(CaCode, FirstTenChipsMatchThePublishedTable)
{
    for (int prn = 1; prn <= 32; ++prn) {
        const auto c = Code(prn);
        int octal = 0;
        // Packs +1 as bit 1 and -1 as bit 0, earliest chip first, to match the octal column.
        for (int n = 0; n < 10; ++n) octal = octal * 2 + (c[n] > 0 ? 1 : 0);
        EXPECT_EQ(octal, kTable[prn - 1].octal) << "PRN " << prn;
        EXPECT_EQ(tap1[prn - 1], kTable[prn - 1].tapA) << prn;
        EXPECT_EQ(tap2[prn - 1], kTable[prn - 1].tapB) << prn;
    }
    // Repeats PRN 1 chip by chip against literals, which would expose a mistake shared by the
    // packing loop and the octal reading.
    const auto p1 = Code(1);
    const int16_t first[10] = {1, 1, -1, -1, 1, -1, -1, -1, -1, -1};
    for (int n = 0; n < 10; ++n) EXPECT_EQ(p1[n], first[n]);
}

// Builds every code a second way, from a delayed G2 instead of a pair of G2 taps, so the delay
// column and the generated chips confirm each other.
TEST(CaCode, EachCodeIsG1TimesG2DelayedByThePublishedChips)
{
    const auto g1 = Register({3, 10});
    const auto g2 = Register({2, 3, 6, 8, 9, 10});
    for (int prn = 1; prn <= 32; ++prn) {
        const auto c = Code(prn);
        const int d = kTable[prn - 1].delay;
        for (int n = 0; n < 1023; ++n) {
            // Adding 1023 keeps the index non-negative, since the largest delay is 862. For PRN 1
            // with delay 5, chip 0 uses g2[1018].
            const int bit = g1[n] ^ g2[(n - d + 1023) % 1023];
            // ASSERT ends the test at the first wrong chip; one bad delay would otherwise report
            // hundreds of mismatches.
            ASSERT_EQ(c[n], bit ? 1 : -1) << "PRN " << prn << " chip " << n;
        }
    }
}

TEST(CaCode, GoldCorrelationPropertiesHold)
{
    // Gold codes of length 1023 take just three values away from the autocorrelation peak: -1, -65
    // and 63.
    const std::set<int> sidelobes{-1, -65, 63};
    std::vector<std::vector<int16_t>> codes;
    for (int prn = 1; prn <= 32; ++prn) codes.push_back(Code(prn));
    for (int p = 0; p < 32; ++p) {
        EXPECT_EQ(Correlate(codes[p], codes[p], 0), 1023);
        // Starts at lag 1 because lag 0 gives the peak of 1023, which is not in the set.
        for (int lag = 1; lag < 1023; ++lag)
            ASSERT_TRUE(sidelobes.count(Correlate(codes[p], codes[p], lag))) << p + 1 << " lag " << lag;
        // The offset 7 with wrap-around never pairs a code with itself; index 30 (PRN 31) pairs
        // with index 5 (PRN 6). Different codes have no peak, so the cross check includes lag 0.
        const int q = (p + 7) % 32;  // one cross pair per code
        for (int lag = 0; lag < 1023; ++lag)
            ASSERT_TRUE(sidelobes.count(Correlate(codes[p], codes[q], lag))) << p + 1 << "x" << q + 1;
    }
}

TEST(CaCode, FindVariantGivesTheSameCodesAndBadPrnIsRefused)
{
    // b is prefilled with 7, which is no chip value, so a cacode_find that wrote nothing could not
    // pass the first comparison.
    std::vector<int16_t> a(1023), b(1023, 7);
    for (int prn = 1; prn <= 32; ++prn) {
        Generate_Cacode1023(prn, a.data());
        EXPECT_EQ(cacode_find(prn, b.data()), 1);
        ASSERT_EQ(a, b) << prn;
    }
    std::vector<int16_t> untouched(1023, 7);
    // 0 and 33 lie just outside the valid range 1 to 32, and the 7 in the first element shows that
    // a refusal leaves it alone.
    EXPECT_EQ(Generate_Cacode1023(0, untouched.data()), -1);
    EXPECT_EQ(Generate_Cacode1023(33, untouched.data()), -1);
    EXPECT_EQ(untouched[0], 7);
    // the G1 register alone through the generic generator
    const auto g1 = Register({3, 10});
    std::vector<int16_t> sec(1023);
    Generate_Sec(3, 10, sec.data());
    for (int n = 0; n < 1023; ++n) ASSERT_EQ(sec[n], g1[n] ? 1 : -1);
}

TEST(CaCode, TableInTheReferenceFileMatchesTheVectorsAbove)
{
    std::ifstream f(SharedDir() + "/reference/IS-GPS-200D.txt");
    // A missing reference file fails the test and ends it here; it is not skipped.
    if (!f) FAIL() << "IS-GPS-200D.txt not found";
    // rows: SV  PRN  tapA (xor) tapB  X2  delay  P-delay  octal
    const std::regex row(R"(^\s*(\d+)\s+(\d+)\s+(\d+)\s+\S+\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+([0-7]{4})\b)");
    std::string line;
    int found = 0;
    while (std::getline(f, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        const int prn = std::stoi(m[2]);
        // Demanding equal SV and PRN columns drops rows beyond 32 and unrelated numeric lines that
        // happen to fit the pattern.
        if (prn < 1 || prn > 32 || std::stoi(m[1]) != prn) continue;
        const Published& p = kTable[prn - 1];
        EXPECT_EQ(std::stoi(m[3]), p.tapA) << prn;
        EXPECT_EQ(std::stoi(m[4]), p.tapB) << prn;
        EXPECT_EQ(std::stoi(m[6]), p.delay) << prn;
        // Base 8 is needed because the text holds the chips as octal digits. Groups 5 and 7 are
        // captured but have no counterpart in the table.
        EXPECT_EQ(std::stoi(m[8], nullptr, 8), p.octal) << prn;
        ++found;
    }
    // Without this count a changed text layout that matched no row would pass with nothing
    // compared.
    EXPECT_EQ(found, 32);
}

TEST(Phasor, ZeroStepGivesConstantAndTableIsTruncatedSine)
{
    EXPECT_EQ(sin_table[0], 0);
    EXPECT_EQ(sin_table[256], 32766);
    // The cast truncates as the table does: 32766 sin(45 degrees) is about 23169.06, stored as
    // 23169.
    EXPECT_EQ(sin_table[128], static_cast<int16_t>(32766 * std::sin(std::numbers::pi / 4)));
    std::vector<ComplexS16> out(5);
    generate_exponent(out.data(), 7.5f, 1.0f, 5);  // (1 - 8 * 0.125) / 5 = 0
    for (const auto& s : out) {
        EXPECT_EQ(s.re, 32766);
        EXPECT_EQ(s.im, 0);
    }
    // An x of 0.5 cancels the half offset, giving step 0. This generator divides amplitudes by 32,
    // so 32766 becomes 1023.
    EXPECT_EQ(Generate_ExponentGen(out.data(), 0.5f, 1.0f, 5), 0);
    EXPECT_EQ(out[4].re, 32766 / 32);
}

// The sample of phase p as the generator's definition gives it: table entry
// trunc(32766 sin(2 pi k / 1024)); for p >= 0 (entry (p >> 6) + 256, entry
// p >> 6), for p < 0 (entry 256 + q, -entry q) with q = -((p + 63) >> 6).
ComplexS16 DefinedSample(int32_t p, int32_t divisor)
{
    // Computes entries from the sine instead of reading sin_table, which keeps the expected
    // samples independent of the tested table.
    auto entry = [](int32_t k) {
        return static_cast<int32_t>(std::trunc(32766.0 * std::sin(2.0 * std::numbers::pi * k / 1024.0)));
    };
    int32_t c = 0;
    int32_t s = 0;
    if (p >= 0) {
        c = entry((p >> 6) + 256);
        s = entry(p >> 6);
    } else {
        // Adding 63 before the shift rounds negative phases toward zero, mirroring the positive
        // side: -4095 gives q = 63, just as 4095 >> 6 gives 63.
        const int32_t q = -((p + 63) >> 6);
        c = entry(256 + q);
        s = -entry(q);
    }
    return ComplexS16{static_cast<int16_t>(c / divisor), static_cast<int16_t>(s / divisor)};
}

TEST(Phasor, StepTurnsThePhaseBothWays)
{
    // d = (b - (a + 0.5)/8) / n = +-0.25 / 4 -> step trunc(+-0.0625 * 65534) = +-4095 (1/16 turn)
    struct Case {
        float b;
        int32_t step;
    };
    for (const Case c : {Case{0.25f, 4095}, Case{-0.25f, -4095}}) {
        std::vector<ComplexS16> out(4);
        // A first argument of -0.5 cancels the half offset, so the step depends on b alone.
        generate_exponent(out.data(), -0.5f, c.b, 4);
        for (int32_t k = 0; k < 4; ++k) {
            // The narrowing to 16 bits wraps the phase at a full turn of 65536 units.
            const ComplexS16 want = DefinedSample(static_cast<int16_t>(k * c.step), 1);
            EXPECT_EQ(out[k].re, want.re) << c.b << " " << k;
            EXPECT_EQ(out[k].im, want.im) << c.b << " " << k;
        }
        // Sample 3 stands at +-67.5 degrees, less the six phase bits the table index drops.
        EXPECT_NEAR(out[3].re, 32766 * std::cos(3 * std::numbers::pi / 8), 300);
    }
}

TEST(Phasor, ExponentGenStepAndQ10Samples)
{
    // x = 3, a = 8, n = 1024: d = -((2.5 * 1.015625) / 8) / 1024, step trunc(d * 65534) = -20
    std::vector<ComplexS16> out(1024);
    const float d = -((3.0f - 0.5f) * 1.015625f / 8.0f) / 1024.0f;
    const int32_t step = static_cast<int32_t>(d * 65534.0f);
    // Pins the locally computed step first, since the expected samples below are built from it.
    ASSERT_EQ(step, -20);
    EXPECT_EQ(Generate_ExponentGen(out.data(), 3.0f, 8.0f, 1024), step);
    for (int32_t k = 0; k < 1024; ++k) {
        const ComplexS16 want = DefinedSample(static_cast<int16_t>(k * step), 32);
        ASSERT_EQ(out[k].re, want.re) << k;
        ASSERT_EQ(out[k].im, want.im) << k;
    }
}

TEST(Phasor, ExponentGenRefusesADivisorOfZero)
{
    const ComplexS16 untouched{1234, -1234};
    // With a zero divisor, 0.5 leads to 0/0 while 3 and -3 lead to infinities of either sign; each
    // must be refused before any sample is written.
    for (const float x : {0.5f, 3.0f, -3.0f}) {
        std::vector<ComplexS16> out(8, untouched);
        EXPECT_EQ(Generate_ExponentGen(out.data(), x, 0.0f, 8), kExponentGenRefused) << x;
        for (const ComplexS16& s : out) {
            EXPECT_EQ(s.re, untouched.re);
            EXPECT_EQ(s.im, untouched.im);
        }
    }
    std::vector<ComplexS16> out(8, untouched);
    // The divisor is valid here, so the refusal must come from x being NaN or infinite.
    EXPECT_EQ(Generate_ExponentGen(out.data(), std::numeric_limits<float>::quiet_NaN(), 8.0f, 8), kExponentGenRefused);
    EXPECT_EQ(Generate_ExponentGen(out.data(), std::numeric_limits<float>::infinity(), 8.0f, 8), kExponentGenRefused);
    EXPECT_EQ(out[0].re, untouched.re);
}

TEST(Phasor, RecursiveRotationStartsTwoStepsIn)
{
    const double theta = 0.05;
    // 16384 stands for 1.0 in these rotation factors.
    const int32_t c = static_cast<int32_t>(16384 * std::cos(theta)), s = static_cast<int32_t>(16384 * std::sin(theta));
    std::vector<ComplexS8> out(100);
    Generate_Exp(c, s, 100, out.data());
    std::vector<ComplexS16> wide(100);
    Generate_Exp_Optimized(c, s, 100, wide.data());
    // The two variants must agree exactly, while the comparison with the true cosine and sine
    // allows 2 units for rounding that builds up in the recursion. Sample 0 already stands at 2
    // theta, or 0.1 rad.
    for (int k = 0; k < 100; ++k) {
        ASSERT_EQ(wide[k].re, out[k].re);
        ASSERT_EQ(wide[k].im, out[k].im);
        ASSERT_NEAR(out[k].re, 64 * std::cos((k + 2) * theta), 2.0) << k;
        ASSERT_NEAR(out[k].im, 64 * std::sin((k + 2) * theta), 2.0) << k;
    }
}

TEST(Window, InterpolationWindowIsSymmetricAndMultiplies)
{
    int16_t w[32];
    load_interpol_win(w);
    EXPECT_EQ(w[0], 32767);
    EXPECT_EQ(w[15], 15095);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(w[k], w[31 - k]);
    std::vector<ComplexS16> x(3, ComplexS16{-1000, 2000}), y(3);
    window_gen(x.data(), w, y.data(), 3);
    // The right shift floors: -31736000 >> 15 is -969, where a division would give -968.
    EXPECT_EQ(y[1].re, (-1000 * 31736) >> 15);
    EXPECT_EQ(y[1].im, (2000 * 31736) >> 15);
}

TEST(Scaling, PeakAndEnvelopeFinders)
{
    const std::vector<ComplexS16> x{{3, 4}, {0, 1}, {-4, 3}, {1, 1}};
    int32_t m = 0;
    int16_t i = 0;
    // Magnitudes are compared as squares: 25, 1, 25 and 2.
    find_max_abs_c(x.data(), &m, &i, 4);
    EXPECT_EQ(m, 25);
    EXPECT_EQ(i, 2);  // the later of equal peaks
    std::vector<int16_t> v{8192};
    EXPECT_EQ(scale_vector_new(v.data(), 1, 32767), 0);
    std::vector<int16_t> a{1, 0, 0, 0};
    // The return value is the left shift that brings the envelope's top bit to bit 13: 1 << 13 is
    // 8192, which is why 8192 itself needs 0.
    EXPECT_EQ(scale_vector_new(a.data(), 4, 32767), 13);
    EXPECT_EQ(a[0], 8192);
    std::vector<int16_t> b{1, -3, 2, 0};
    EXPECT_EQ(scale_vector_new(b.data(), 4, 0), 12);  // envelope 1 | 3 | 2 = 3
    EXPECT_EQ(b[1], -3);                              // mode 0 leaves the values
    std::vector<int16_t> z{0, 0};
    // All zeros have no top bit to align, so the shift is defined as 0.
    EXPECT_EQ(scale_vector_new(z.data(), 2, 32767), 0);
    // The magnitude of -32768 does not fit in 16 bits; the expected envelope is 32767.
    const int16_t full[2] = {-32768, 5};
    EXPECT_EQ(max_msb_abs_c(full, 2), 32767);
    EXPECT_EQ(max_msb_abs_c(full, 0), 0);
}
