/*
 * Pins down the numeric contract of the fixed-point library: exact table entries, rounding
 * directions, width limits, status codes and what an output holds after a refusal. A global
 * environment runs VlMathInit before the first test, because division, leading-zero counts and
 * phasor rotation read tables that are filled at start. After that the tests share no mutable
 * state and may run in any order. Most tests walk a table of hand-computed rows; the others draw
 * inputs from fixed-seed generators and compare with a double or standard-library reference inside
 * a stated error bound. Outputs are usually preloaded with a marker value, so that an unwanted
 * write on a failing call, or a missing write on a good one, shows up.
 */
#include "engine/dsp/fixed_point.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/dsp/math_init.h"
#include "engine/runtime/status.h"

namespace {

// The init call sits in an environment, not in a fixture, so it runs once for the whole test
// program, before any test body reads a table.
class MathTables : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(VlMathInit(), 0); }
};
// The namespace-scope initialiser registers the environment before main starts, which is early
// enough for RUN_ALL_TESTS. GoogleTest takes ownership of the object and deletes it, so nothing
// here may free it. The pointer exists just to give the registration call a place to run.
const auto* const kMathTables = ::testing::AddGlobalTestEnvironment(new MathTables);

// ---- Tables -----------------------------------------------------------------

TEST(FixedTables, ReciprocalTableHoldsRoundedQ30Reciprocals)
{
    // Entry 0 has no reciprocal and holds 0, which makes a division by zero yield 0 instead of
    // trapping; KnownQuotients relies on that.
    EXPECT_EQ(pDivTable[0], 0);
    EXPECT_EQ(pDivTable[1], 1073741824);
    EXPECT_EQ(pDivTable[2], 536870912);
    EXPECT_EQ(pDivTable[3], 357913941);
    EXPECT_EQ(pDivTable[5], 214748365);
    EXPECT_EQ(pDivTable[7], 153391689);
    EXPECT_EQ(pDivTable[255], 4210752);
    // 2^30 / i is formed in double, where these magnitudes are exact enough to round to nearest.
    // For i = 5 the quotient 214748364.8 becomes 214748365, while for i = 3 it is 357913941.33 and
    // goes down.
    for (int i = 2; i < 256; ++i) {
        EXPECT_EQ(pDivTable[i], static_cast<int32_t>(std::floor(1073741824.0 / i + 0.5))) << i;
    }
}

TEST(FixedTables, LeadingZeroTableIsEightMinusBitLength)
{
    for (int i = 0; i < 256; ++i) {
        // bit_width(0) is 0, so the zero byte counts 8 leading zeros, and 255 counts none. The
        // word-wide count needs the 8 for an all-zero byte.
        EXPECT_EQ(pLzTable[i], 8 - std::bit_width(static_cast<unsigned>(i))) << i;
    }
}

TEST(FixedTables, ExponentTableMatchesKnownRows)
{
    struct Row {
        int k;
        int32_t re;
        int32_t im;
    };
    // The rows show that entries are truncated toward zero, not rounded: sin at k = 2 is 1607.85
    // in Q15 and is stored as 1607. Row 129 shows the same for negatives, since -32758.13 becomes
    // -32758 where a floor would give -32759. The value 32768 on the axes does not fit int16, so
    // the table must keep its 32-bit parts.
    const Row rows[] = {{0, 32768, 0},       {1, 32758, 804},  {2, 32728, 1607},    {3, 32679, 2410},
                        {32, 23170, 23170},  {64, 0, 32768},   {96, -23170, 23170}, {128, -32768, 0},
                        {129, -32758, -804}, {192, 0, -32768}, {255, 32758, -804}};
    for (const Row& r : rows) {
        EXPECT_EQ(pExponentTable[r.k].re, r.re) << r.k;
        EXPECT_EQ(pExponentTable[r.k].im, r.im) << r.k;
    }
}

TEST(FixedTables, ExponentDescriptorFollowsTheFractionRule)
{
    const VlComplexExponentTable& d = ComplexExponenLookUpTable;
    EXPECT_EQ(d.count, 256);
    // 256 / (2 pi) is 40.7437, and times 2^9 that is 20860.76, rounded to 20861.
    EXPECT_EQ(d.angleToIndex, 20861);
    EXPECT_EQ(d.factorFrac, 9);
    EXPECT_EQ(d.minAngle, 0);
    // 2 pi times 2^12 is 25735.93, truncated to 25735. The upper angle limit therefore stays just
    // below a full turn, and 25736 is already out of range.
    EXPECT_EQ(d.maxAngle, 25735);
    EXPECT_EQ(d.angleFrac, 12);
    EXPECT_EQ(d.table, &pExponentTable[0]);
    EXPECT_EQ(d.tableFrac, 15);
    EXPECT_EQ(d.endMode, 2);
}

TEST(FixedTables, InfoGetReportsTheExponentTable)
{
    const VlFixedComplex* table = nullptr;
    int32_t count = 0;
    int32_t frac = 0;
    int32_t bits = 0;
    ASSERT_EQ(VlMathFixedExponentTableInfoGet(&table, &count, &frac, &bits), 0);
    EXPECT_EQ(table, &pExponentTable[0]);
    EXPECT_EQ(count, 256);
    EXPECT_EQ(frac, 15);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(VlMathFixedExponentTableInfoGet(nullptr, &count, &frac, &bits), VL_ERR_ARGUMENT);
}

// ---- Integer helpers --------------------------------------------------------

TEST(FixedIntegers, SplitsSixtyFourBitValues)
{
    uint32_t lo = 0;
    uint32_t hi = 0;
    // The two halves have no digits in common, so swapped output pointers cannot pass.
    ASSERT_EQ(VlMathUINT64ToU32(0x123456789ABCDEF0ull, &lo, &hi), 0);
    EXPECT_EQ(lo, 0x9ABCDEF0u);
    EXPECT_EQ(hi, 0x12345678u);
    EXPECT_EQ(VlMathUINT64ToU32(1, nullptr, &hi), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathUINT64ToU32(1, &lo, nullptr), VL_ERR_ARGUMENT);
}

TEST(FixedIntegers, CountsLeadingZerosByteByByte)
{
    // The values sit on both sides of byte borders, where the count changes from one table lookup
    // to the next: 0xFF has 24 leading zeros, 0x100 has 23.
    const uint32_t cases[] = {0, 1, 0xFF, 0x100, 0x8000, 0x00800000, 0x01000000, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t w : cases) {
        EXPECT_EQ(VlMathClz(w), std::countl_zero(w)) << std::hex << w;
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Plain random words nearly always start with a set bit or two of zeros. The second draw
        // shifts them right by 0 to 31, which spreads the cases over the different bit lengths.
        const uint32_t w = rng() >> (rng() % 32);
        EXPECT_EQ(VlMathClz(w), std::countl_zero(w)) << std::hex << w;
    }
    int32_t out = -1;
    // These cases choose between the two words: 2^32 is found in the high word and gives 31,
    // 0xFFFFFFFF has an empty high word and gives 32. Negative values have the sign bit set and
    // give 0.
    const int64_t cases64[] = {0, 1, int64_t{1} << 32, INT64_MIN, -1, 0xFFFFFFFFll};
    for (int64_t v : cases64) {
        ASSERT_EQ(VlMathFixedClz64Bit(&out, v), 0);
        EXPECT_EQ(out, std::countl_zero(static_cast<uint64_t>(v))) << v;
    }
}

TEST(FixedIntegers, SignedMultiplyLongSplitsTheProduct)
{
    struct Case {
        int32_t a, b;
    };
    // INT32_MIN squared is 2^62, the largest product two int32 can form, and splits into low 0 and
    // high 2^30. The pair -1 and 1 checks that the sign fills the high word: low is 0xFFFFFFFF and
    // high is -1.
    const Case cases[] = {{INT32_MIN, INT32_MIN}, {-1, 1}, {INT32_MAX, INT32_MAX}, {INT32_MIN, 1}, {0, -5}};
    for (const Case& c : cases) {
        int32_t lo = 0;
        int32_t hi = 0;
        VlMathFixedSMULL(&lo, &hi, c.a, c.b);
        const int64_t p = static_cast<int64_t>(c.a) * c.b;
        // The low half is compared as unsigned because its top bit is bit 31 of the product and
        // carries no sign.
        EXPECT_EQ(static_cast<uint32_t>(lo), static_cast<uint32_t>(static_cast<uint64_t>(p)));
        EXPECT_EQ(hi, static_cast<int32_t>(p >> 32));
    }
}

// Exact (a*b) >> s for non-negative operands, from 32-bit pieces.
uint64_t ExactShiftedProduct(uint64_t a, uint64_t b, int s, uint64_t* lowDropped)
{
    const uint64_t al = a & 0xFFFFFFFFu, ah = a >> 32, bl = b & 0xFFFFFFFFu, bh = b >> 32;
    const uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    // Each of the three terms is below 2^32, so the sum cannot overflow 64 bits. Its upper half is
    // the carry that has to be added into hi.
    const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    const uint64_t lo = (mid << 32) | (ll & 0xFFFFFFFFu);
    const uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    *lowDropped = s >= 64 ? ll >> 63 >> 1 : ll >> s;  // what the missing al*bl contributes
    // Shifting a 64-bit value by 64 is undefined, so this case returns the high word directly. For
    // the remaining shifts, 32 to 63, both shift counts below stay between 1 and 63.
    if (s == 64) {
        return hi;
    }
    return (hi << (64 - s)) | (lo >> s);
}

TEST(FixedIntegers, Mult64TruncatesByTheMissingLowProduct)
{
    // Both operands have empty low halves, so leaving out the low partial product costs nothing
    // and the result must be exact: 2^110 >> 55 is 2^55.
    EXPECT_EQ(VlMathFixedMult64(int64_t{1} << 55, int64_t{1} << 55, 55), int64_t{1} << 55);
    EXPECT_EQ(VlMathFixedMult64(int64_t{3} << 32, int64_t{5} << 32, 64), 15);
    std::mt19937_64 rng(11);
    for (int i = 0; i < 5000; ++i) {
        // Operands below 2^62 keep the cross sum below 2^63.
        const uint64_t a = rng() >> (2 + rng() % 30);
        const uint64_t b = rng() >> (2 + rng() % 30);
        // The shift covers 32 to 64 inclusive, the whole range the function accepts.
        const int s = 32 + static_cast<int>(rng() % 33);
        uint64_t dropped = 0;
        const uint64_t exact = ExactShiftedProduct(a, b, s, &dropped);
        const int64_t got = VlMathFixedMult64(static_cast<int64_t>(a), static_cast<int64_t>(b), s);
        if (exact >> 63 != 0) {
            continue;  // the result itself does not fit
        }
        // Dropping a non-negative partial product can just lower the result, so the error is
        // one-sided.
        ASSERT_LE(static_cast<uint64_t>(got), exact) << a << " " << b << " " << s;
        // The allowance of 2 covers separate shifting of the partial products: the floor of a sum
        // of three terms exceeds the sum of their floors by at most 2.
        ASSERT_LE(exact - static_cast<uint64_t>(got), dropped + 2) << a << " " << b << " " << s;
    }
}

TEST(FixedIntegers, SignedOverflowTestsTheWidth)
{
    struct Case {
        int64_t value;
        int32_t bits;
        int32_t overflow;
    };
    // Each width is tested at its last fitting value and one step beyond it. The operands are
    // widened before the + 1 or - 1, since the same sum in int32 would overflow. At 64 bits even
    // INT64_MIN fits.
    const Case cases[] = {{INT32_MAX, 32, 0}, {int64_t{INT32_MAX} + 1, 32, 1},
                          {INT32_MIN, 32, 0}, {int64_t{INT32_MIN} - 1, 32, 1},
                          {127, 8, 0},        {128, 8, 1},
                          {-128, 8, 0},       {-129, 8, 1},
                          {INT64_MIN, 64, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(VlMathFixedIsSignedOverflow(c.value, c.bits), c.overflow) << c.value << " " << c.bits;
    }
}

TEST(FixedIntegers, RoundsHalfUpKeepingTheScale)
{
    struct Case {
        int32_t value, shift, out;
    };
    // The result is shifted back up, so it stays in the units of the input: 5 with shift 1 becomes
    // (5 + 1) >> 1 = 3 and then 6. Ties go toward plus infinity, which is why -5 gives -4 and -6
    // with shift 2 gives -4. In the last row the added half wraps INT32_MAX to INT32_MIN, so
    // callers must keep values away from the upper limit.
    const Case cases[] = {{5, 1, 6},
                          {-5, 1, -4},
                          {7, 2, 8},
                          {6, 2, 8},
                          {5, 2, 4},
                          {-6, 2, -4},
                          {-7, 2, -8},
                          {(1 << 20) - 1, 20, 1 << 20},
                          {INT32_MAX, 1, INT32_MIN}};
    for (const Case& c : cases) {
        int32_t out = 0;
        ASSERT_EQ(VlMathFixedRound(&out, c.value, c.shift), 0);
        EXPECT_EQ(out, c.out) << c.value << " " << c.shift;
    }
    // Shift 0 is refused here although VlMathFixedMult accepts it, and a refusal leaves the output
    // at 99.
    int32_t out = 99;
    EXPECT_EQ(VlMathFixedRound(&out, 5, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedRound(&out, 5, -1), VL_ERR_ARGUMENT);
    EXPECT_EQ(out, 99);
    EXPECT_EQ(VlMathFixedRound(nullptr, 5, 1), VL_ERR_ARGUMENT);
}

TEST(FixedIntegers, MultiplyAddsHalfAStepBeforeTheShift)
{
    struct Case {
        int32_t a, b, shift, out;
    };
    // Adding the half makes negative ties round up: -5 becomes (-5 + 1) >> 1 = -2, while 5 becomes
    // 3. INT32_MAX times 2 wraps to -2, which shows that the product is kept in 32 bits.
    const Case cases[] = {{-5, 1, 1, -2},        {5, 1, 1, 3},  {3, 4, 0, 12},  {3, 3, 2, 2},
                          {INT32_MAX, 2, 0, -2}, {-1, 1, 1, 0}, {-3, 1, 1, -1}, {1 << 15, 1 << 15, 15, 1 << 15}};
    for (const Case& c : cases) {
        EXPECT_EQ(VlMathFixedMult(c.a, c.b, c.shift), c.out) << c.a << "*" << c.b << ">>" << c.shift;
    }
}

TEST(FixedIntegers, ConvertsFractionSizes)
{
    struct Case {
        int32_t value, from, to, out;
    };
    // Going from 6 to 4 fraction bits adds 2 and shifts by 2: 14 gives 16 >> 2 = 4, but -14 gives
    // -12 >> 2 = -3, so the tie is not symmetric around zero. Going up is a plain left shift, and
    // -1 moved up by 31 lands exactly on INT32_MIN.
    const Case cases[] = {{3, 4, 6, 12},   {13, 6, 4, 3},  {-13, 6, 4, -3},       {14, 6, 4, 4},
                          {-14, 6, 4, -3}, {77, 5, 5, 77}, {-1, 0, 31, INT32_MIN}};
    for (const Case& c : cases) {
        EXPECT_EQ(VlMathFixedConvertFractional(c.value, c.from, c.to), c.out)
            << c.value << " " << c.from << "->" << c.to;
    }
}

TEST(FixedIntegers, BitShiftRoundsTowardZero)
{
    struct Case {
        int32_t value, shift, out;
    };
    // An arithmetic shift would turn -5 into -3 and -1 into -1; here they must give -2 and 0.
    // INT32_MIN is included because its magnitude, 2^31, has no positive int32 counterpart.
    const Case cases[] = {{-5, 1, -2}, {5, 1, 2}, {-1, 1, 0}, {INT32_MIN, 31, -1}, {INT32_MIN, 1, -(1 << 30)},
                          {7, 0, 7}};
    for (const Case& c : cases) {
        EXPECT_EQ(VlMathFixedBitShift(c.value, c.shift), c.out) << c.value << " " << c.shift;
    }
}

TEST(FixedIntegers, SignLogAndBitCount)
{
    EXPECT_EQ(VlMathFixedSign(-7), -1);
    EXPECT_EQ(VlMathFixedSign(0), 0);
    EXPECT_EQ(VlMathFixedSign(INT32_MAX), 1);
    EXPECT_EQ(VlMathFixedSign(INT32_MIN), -1);
    struct Case {
        int32_t value, log;
    };
    // The logarithm is floored, so 3 gives 1. Zero and negative values report success with 0, the
    // same answer as for 1, and a caller that must tell them apart has to check the input first.
    const Case logs[] = {{1, 0}, {2, 1}, {3, 1}, {1024, 10}, {INT32_MAX, 30}, {0, 0}, {-4, 0}};
    for (const Case& c : logs) {
        int32_t out = -1;
        ASSERT_EQ(VlMathFixedLog2(&out, c.value), 0);
        EXPECT_EQ(out, c.log) << c.value;
    }
    std::mt19937 rng(3);
    for (int i = 0; i < 1000; ++i) {
        const uint32_t w = rng();
        EXPECT_EQ(VlMathCountBitsVal1U32(w), std::popcount(w));
    }
    EXPECT_EQ(VlMathCountBitsVal1U32(0xFFFFFFFFu), 32);
    EXPECT_EQ(VlMathCountBitsVal1U32(0), 0);
}

// ---- Division and roots -----------------------------------------------------

TEST(FixedDivision, KnownQuotients)
{
    struct Case {
        int32_t num, den, frac, bits, status, out;
    };
    // The sign of the numerator takes part in the floor, but the sign of the divisor is applied
    // after it: -1000 / 10 is floored down to -100, while 1000 / -256 floors 3.9 to 3 and then
    // becomes -3. With 8 result bits the limit is 127, so 99 passes and 1000 / 7 = 142 overflows.
    // In the overflow row with one fraction bit, 2^30 doubles to 2^31, one more than int32 holds.
    const Case cases[] = {
        {1000, 0, 0, 32, 0, 0},       // divisor 0 selects entry 0
        {1000, 10, 0, 32, 0, 99},     // reciprocal of 10 is slightly small
        {-1000, 10, 0, 32, 0, -100},  // arithmetic shift floors
        {1000, -256, 0, 32, 0, -3},   // 256 reduces to entry 128
        {1 << 30, 1, 1, 32, VL_ERR_FIXED_OVERFLOW, 0},
        {1 << 30, 1, 0, 32, 0, 1 << 30},
        {3, 2, 1, 32, 0, 3},           // 1.5 with one fraction bit
        {1, 3, 29, 32, 0, 178956970},  // 1/3 in Q29
        {1000, 10, 0, 8, 0, 99},
        {1000, 7, 0, 8, VL_ERR_FIXED_OVERFLOW, 0},
    };
    for (const Case& c : cases) {
        int32_t out = 12345;
        EXPECT_EQ(VlMathFixedDiv(&out, c.num, c.den, c.frac, c.bits), c.status) << c.num << "/" << c.den;
        // Any non-zero status must leave the output alone, so the marker is expected back.
        EXPECT_EQ(out, c.status == 0 ? c.out : 12345) << c.num << "/" << c.den;
    }
}

TEST(FixedDivision, RefusesBadFractionAndWidth)
{
    int32_t out = 5;
    // The largest accepted fraction size is 29, used in KnownQuotients and MostNegativeDivisor; 30
    // is the first one refused.
    EXPECT_EQ(VlMathFixedDiv(&out, 1, 1, 30, 32), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedDiv(&out, 1, 1, -1, 32), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedDiv(&out, 1, 1, 0, 33), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedDiv(nullptr, 1, 1, 0, 32), VL_ERR_ARGUMENT);
    EXPECT_EQ(out, 5);
}

TEST(FixedDivision, QuotientStaysWithinTheEightBitDivisorError)
{
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        // The cast to int32 comes before the shift, so the shift is arithmetic and both signs
        // occur at many magnitudes. A divisor that ends up as 0 is replaced below, because the
        // reference quotient would be infinite.
        const int32_t num = static_cast<int32_t>(rng()) >> (rng() % 31);
        int32_t den = static_cast<int32_t>(rng()) >> (rng() % 31);
        if (den == 0) {
            den = 1;
        }
        const int32_t frac = static_cast<int32_t>(rng() % 12);
        int32_t out = 0;
        const double exact = std::ldexp(static_cast<double>(num) / den, frac);
        const int32_t st = VlMathFixedDiv(&out, num, den, frac, 32);
        // The cut-off leaves room for the approximation error: 2.0e9 enlarged by 1/128 is about
        // 2.016e9, still under 2^31 - 1 (about 2.147e9). Every quotient that is not skipped must
        // therefore succeed.
        if (std::fabs(exact) > 2.0e9) {
            continue;  // near the width limit either answer is allowed
        }
        ASSERT_EQ(st, 0) << num << "/" << den;
        // Divisor bits below the top eight are dropped (< 1/128 relative), then floor.
        ASSERT_LE(std::fabs(out - exact), std::fabs(exact) / 128.0 + 1.0) << num << "/" << den << " f" << frac;
    }
}

TEST(FixedDivision, MostNegativeDivisor)
{
    int32_t out = 7;
    // The magnitude of INT32_MIN is 2^31, which int32 cannot hold, so the divisor needs an
    // unsigned or wider magnitude for these two results to come out.
    ASSERT_EQ(VlMathFixedDiv(&out, INT32_MAX, INT32_MIN, 0, 32), 0);
    EXPECT_EQ(out, 0);  // 2^31 - 1 over -2^31 floors to 0 before the sign
    ASSERT_EQ(VlMathFixedDiv(&out, 1 << 29, INT32_MIN, 29, 32), 0);
    EXPECT_EQ(out, -(1 << 27));  // -0.25 in Q29
}

TEST(FixedRoots, KnownRoots)
{
    struct Case {
        int32_t value, bits, frac, status, out;
    };
    // With fraction bits, value and root share one format: 8192 in Q12 is 2.0 and its root 1.41421
    // is 5792.6, expected as 5793. A width of 1 bit caps the root of 5 at 1, without an error.
    // Widths above 16, a width smaller than the fraction size, and negative values are refused.
    const Case cases[] = {{0, 16, 0, 0, 0},
                          {10000, 16, 0, 0, 100},
                          {2, 16, 0, 0, 1},
                          {8192, 16, 12, 0, 5793},
                          {5, 1, 0, 0, 1},
                          {5, 17, 0, VL_ERR_ARGUMENT, 0},
                          {-1, 16, 0, VL_ERR_ARGUMENT, 0},
                          {4, 3, 4, VL_ERR_ARGUMENT, 0}};
    for (const Case& c : cases) {
        int32_t out = -99;
        EXPECT_EQ(VlMathFixedSqrt(&out, c.value, c.bits, c.frac), c.status) << c.value;
        EXPECT_EQ(out, c.status == 0 ? c.out : -99) << c.value;
    }
}

TEST(FixedRoots, SearchIsWithinOneUnitOverTheWholeRange)
{
    std::mt19937 rng(9);
    for (int i = 0; i < 5000; ++i) {
        // Dropping one bit first keeps the value non-negative in int32; the second shift then
        // spreads the magnitudes down to small numbers and zero.
        const int32_t v = static_cast<int32_t>(rng() >> 1) >> (rng() % 31);
        int32_t out = 0;
        ASSERT_EQ(VlMathFixedSqrt(&out, v, 16, 0), 0);
        // One unit of tolerance accepts either integer next to the true root, so the test does not
        // fix whether the search rounds or floors.
        ASSERT_LE(std::fabs(out - std::sqrt(static_cast<double>(v))), 1.0) << v;
    }
    int32_t out = 0;
    ASSERT_EQ(VlMathFixedSqrt(&out, INT32_MAX, 16, 0), 0);
    EXPECT_NEAR(out, 46341, 1);  // above 2^15: squares need more than 32 bits
}

TEST(FixedStatistics, MeanScalesTheSum)
{
    const int32_t v[] = {1, 2, 3, 4};
    int32_t out = 0;
    // The division by n is folded into scale and shift: the sum 10 times 4 is 40, and 40 >> 4 is
    // 2. A caller has to choose scale close to 2^shift / n, since n itself does not give the
    // divisor.
    ASSERT_EQ(VlMathFixedMean(&out, v, 4, 4, 4), 0);  // scale 2^4 / 4
    EXPECT_EQ(out, 2);                                // 2.5 floored
    // Bad counts, scales and shifts report VL_ERR_FAILED, while null pointers report
    // VL_ERR_ARGUMENT. VlMathFixedStd uses VL_ERR_ARGUMENT for a bad count too, so the two codes
    // are not interchangeable.
    EXPECT_EQ(VlMathFixedMean(&out, v, 0, 4, 4), VL_ERR_FAILED);
    EXPECT_EQ(VlMathFixedMean(&out, v, 4, 0, 4), VL_ERR_FAILED);
    EXPECT_EQ(VlMathFixedMean(&out, v, 4, 4, -1), VL_ERR_FAILED);
    EXPECT_EQ(VlMathFixedMean(nullptr, v, 4, 4, 4), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedMean(&out, nullptr, 4, 4, 4), VL_ERR_ARGUMENT);
}

TEST(FixedStatistics, StandardDeviationInTheValuesUnits)
{
    // Population deviation 2 of the classic set, scaled by 256.
    const int32_t v[] = {512, 1024, 1024, 1024, 1280, 1280, 1792, 2304};
    int32_t out = 0;
    // Scale 1 with shift 3 stands for 1/8, matching the eight values. Their mean is 1280, the
    // squared deviations add up to 2097152, an eighth of that is 262144, and its root is 512.
    ASSERT_EQ(VlMathFixedStd(&out, v, 8, 1, 16, 3), 0);
    EXPECT_EQ(out, 512);
    EXPECT_EQ(VlMathFixedStd(&out, v, 8, 1, 0, 3), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedStd(&out, v, 8, 1, 16, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedStd(&out, v, 0, 1, 16, 3), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedStd(&out, v, 8, 1, 33, 3), VL_ERR_ARGUMENT);
    // The root runs with frac = shift, so bits below the shift fail there.
    EXPECT_EQ(VlMathFixedStd(&out, v, 8, 1, 2, 3), VL_ERR_ARGUMENT);
}

TEST(FixedStatistics, MedianOfDoubles)
{
    double out = -1.0;
    const double four[] = {3, 1, 2, 4};
    // The input is const and unsorted, so the function has to order a copy. With an even count the
    // median is the mean of the two middle values, here 2 and 3.
    ASSERT_EQ(VlMathDoubleMedian(&out, four, 4), 0);
    EXPECT_EQ(out, 2.5);
    // An empty input counts as success and gives 0.0, which a caller cannot tell from a real
    // median of zero.
    ASSERT_EQ(VlMathDoubleMedian(&out, four, 0), 0);
    EXPECT_EQ(out, 0.0);
    const double one[] = {-7.5};
    ASSERT_EQ(VlMathDoubleMedian(&out, one, 1), 0);
    EXPECT_EQ(out, -7.5);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-100, 100);
    // The sizes cover odd counts and 150, the largest count that is accepted.
    for (int n : {3, 9, 150}) {
        std::vector<double> v(n);
        for (double& x : v) x = u(rng);
        ASSERT_EQ(VlMathDoubleMedian(&out, v.data(), n), 0);
        std::sort(v.begin(), v.end());
        const double want = n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
        // Exact equality is intended: the reference picks the same elements and averages them with
        // the same expression, so no rounding difference can arise.
        EXPECT_EQ(out, want) << n;
    }
    // More values than the private copy holds are refused, not cut.
    std::vector<double> many(151, 1.0);
    EXPECT_EQ(VlMathDoubleMedian(&out, many.data(), 151), VL_ERR_ARGUMENT);
    // Unlike most refusals in this suite, this one overwrites the output: it still held the median
    // of 150 random values and must now be 0.0.
    EXPECT_EQ(out, 0.0);
}

// ---- Table keys -------------------------------------------------------------

TEST(FixedTableKeys, FactorIsEntriesPerUnit)
{
    int32_t factor = 0;
    // The factor is n / (max - min), scaled by 2^frac: 100 / 10 = 10, times 256 is 2560.
    ASSERT_EQ(VlMathFixedInitTableFactor(&factor, 0.0, 10.0, 100, 8), 0);
    EXPECT_EQ(factor, 2560);  // 10 entries per unit in Q8
    ASSERT_EQ(VlMathFixedInitTableFactor(&factor, -1.0, 1.0, 3, 4), 0);
    EXPECT_EQ(factor, 24);  // 1.5 in Q4
    int32_t untouched = 77;
    EXPECT_EQ(VlMathFixedInitTableFactor(&untouched, 0.0, 10.0, 100, 28), VL_ERR_ARGUMENT);  // 10 > 2^3 - 1
    EXPECT_EQ(VlMathFixedInitTableFactor(&untouched, 1.0, 1.0, 100, 8), VL_ERR_ARGUMENT);    // infinite
    EXPECT_EQ(VlMathFixedInitTableFactor(&untouched, 0.0, 10.0, 100, -1), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedInitTableFactor(nullptr, 0.0, 10.0, 100, 8), VL_ERR_ARGUMENT);
    EXPECT_EQ(untouched, 77);
}

TEST(FixedTableKeys, KeyIndexesTheTable)
{
    struct Case {
        int32_t value, min, max, size, factor, frac, status, key;
    };
    // Value and factor both carry frac fraction bits, so the product is shifted right by twice
    // that: 1280 * 2560 >> 16 = 50. A value equal to max is accepted and gives 100, one past the
    // last entry of a 100-entry table, so the caller must wrap or clamp it before indexing. The
    // overflow row forms 4 * 2^30 = 2^32. The last row needs the difference 2^32 - 1, which does
    // not fit int32, and shows that the key is truncated.
    const Case cases[] = {
        {5 * 256, 0, 10 * 256, 100, 2560, 8, 0, 50},
        {0, 0, 10 * 256, 100, 2560, 8, 0, 0},
        {10 * 256, 0, 10 * 256, 100, 2560, 8, 0, 100},
        {10 * 256 + 1, 0, 10 * 256, 100, 2560, 8, VL_ERR_ARGUMENT, 0},
        {-1, 0, 10 * 256, 100, 2560, 8, VL_ERR_ARGUMENT, 0},
        {5, 0, 10, 256, 2560, 8, VL_ERR_ARGUMENT, 0},  // table size must be below 2^frac
        {4, 0, 10, 0, 1 << 30, 0, VL_ERR_FIXED_OVERFLOW, 0},
        {INT32_MAX, INT32_MIN, INT32_MAX, 1, 1, 1, 0, (int32_t)((uint32_t{0xFFFFFFFFu}) >> 2)},
    };
    for (const Case& c : cases) {
        int32_t key = -5;
        EXPECT_EQ(VlMathFixedGetTableKey(&key, c.value, c.min, c.max, c.size, c.factor, c.frac), c.status) << c.value;
        EXPECT_EQ(key, c.status == 0 ? c.key : -5) << c.value;
    }
}

// ---- Complex values ---------------------------------------------------------

TEST(FixedComplex, MultiplyRoundsOnlyWhenShifting)
{
    VlFixedComplex a = {.re = 3, .im = 4};
    const VlFixedComplex b = {.re = 1, .im = 2};
    VlFixedComplex out;
    VlMathFixedComplexMult(&out, &a, &b, 0);
    EXPECT_EQ(out.re, -5);
    EXPECT_EQ(out.im, 10);
    VlMathFixedComplexMult(&out, &a, &b, 1);  // (-5 + 1) >> 1, (10 + 1) >> 1
    EXPECT_EQ(out.re, -2);
    EXPECT_EQ(out.im, 5);
    // Entry 0 of the exponent table is exactly 1.0 in Q15.
    const VlFixedComplex samples[] = {{65535, -65536}, {-1, 1}, {12345, -32768}, {0, 0}};
    // 65535 and -65536 are the ends of the usable range for a Q15 factor of 32768: -65536 * 32768
    // is exactly -2^31, and 65535 * 32768 plus the rounding half 16384 still lies below 2^31. One
    // step beyond either end would wrap.
    for (VlFixedComplex s : samples) {
        VlMathFixedComplexMult(&out, &s, &pExponentTable[0], 15);
        EXPECT_EQ(out.re, s.re);
        EXPECT_EQ(out.im, s.im);
    }
    // out may alias an operand.
    VlMathFixedComplexMult(&a, &a, &b, 0);
    // If re were stored before im was computed, im would use the new -5 and come out as -5 * 2 + 4
    // * 1 = -6 instead of 10.
    EXPECT_EQ(a.re, -5);
    EXPECT_EQ(a.im, 10);
}

TEST(FixedComplex, AccumulatesProducts)
{
    VlFixedComplex acc = {.re = 100, .im = -100};
    const VlFixedComplex a = {.re = 3, .im = 4};
    const VlFixedComplex b = {.re = 1, .im = 2};
    VlMathFixedComplexMAC(&acc, &a, &b, 0);
    EXPECT_EQ(acc.re, 95);
    EXPECT_EQ(acc.im, -90);
    VlFixedComplex c;
    // The setter returns its first argument, so it can be used inside a larger expression.
    EXPECT_EQ(VlMathFixedComplexSet(&c, 7, -8), &c);
    int32_t re = 0;
    int32_t im = 0;
    VlMathFixedComplexGet(&re, &im, &c);
    EXPECT_EQ(re, 7);
    EXPECT_EQ(im, -8);
    const int32_t res[] = {1, 2};
    const int32_t ims[] = {-1, -2};
    VlFixedComplex arr[2];
    VlMathFixedComplexSetArray(arr, res, ims, 2);
    EXPECT_EQ(arr[1].re, 2);
    EXPECT_EQ(arr[1].im, -2);
}

TEST(FixedComplex, DivisionStopsAtTheFirstFailingPart)
{
    VlFixedComplex out = {.re = 9, .im = 9};
    const VlFixedComplex in = {.re = 1000, .im = -1000};
    ASSERT_EQ(VlMathFixedComplexDiv(&out, &in, 10, 0), 0);
    EXPECT_EQ(out.re, 99);
    EXPECT_EQ(out.im, -100);
    const VlFixedComplex big = {.re = 1 << 30, .im = 5};
    EXPECT_EQ(VlMathFixedComplexDiv(&out, &big, 1, 1), VL_ERR_FIXED_OVERFLOW);
    // On failure this function does write its output, in contrast to VlMathFixedDiv: the failing
    // part and a part not reached read 0. A part divided before the failure keeps its quotient, as
    // the next case shows with 5 in Q1 = 10.
    EXPECT_EQ(out.re, 0);
    EXPECT_EQ(out.im, 0);  // not divided
    const VlFixedComplex bigIm = {.re = 5, .im = 1 << 30};
    EXPECT_EQ(VlMathFixedComplexDiv(&out, &bigIm, 1, 1), VL_ERR_FIXED_OVERFLOW);
    EXPECT_EQ(out.re, 10);
    EXPECT_EQ(out.im, 0);
    EXPECT_EQ(VlMathFixedComplexDiv(&out, &in, 10, 30), VL_ERR_ARGUMENT);
}

TEST(FixedComplex, NormsOfSamples)
{
    struct Case {
        int32_t re, im, shift, square, norm;
    };
    // The norm is an estimate, not an exact length: (1000, 100) gives 1012 where the true length
    // is about 1005, and (3, 4) gives 1 instead of 5, so it is of little use for very small
    // samples. The square norm is shifted without adding a half: 25 with shift 1 is 12, where
    // VlMathFixedMult would give 13.
    const Case cases[] = {{3, 4, 0, 25, 1},
                          {3, 4, 1, 12, 1},
                          {3000, 4000, 0, 25000000, 5000},
                          {-4000, 3000, 0, 25000000, 5000},
                          {1000, 0, 0, 1000000, 1000},
                          {1000, 100, 2, 252500, 1012}};
    for (const Case& c : cases) {
        const VlFixedComplex v = {.re = c.re, .im = c.im};
        int32_t out = 0;
        ASSERT_EQ(VlMathFixedComplexSquareNorm(&out, &v, c.shift), 0);
        EXPECT_EQ(out, c.square) << c.re << "," << c.im;
        ASSERT_EQ(VlMathFixedComplexNorm(&out, &v), 0);
        EXPECT_EQ(out, c.norm) << c.re << "," << c.im;
    }
    const VlFixedComplex v = {.re = -8, .im = 4};
    int32_t out = 0;
    ASSERT_EQ(VlMathFixedComplexSquareNorm(&out, &v, -3), 0);  // a negative shift counts as 0
    EXPECT_EQ(out, 80);
    // There is nothing to compare here; the call passes if it returns when given null.
    VlMathFixedComplexPrint(nullptr);
}

// ---- Vectors ----------------------------------------------------------------

TEST(FixedGain, ZeroVectorShiftsByTheTarget)
{
    int32_t in[3] = {0, 0, 0};
    int32_t out[3] = {1, 1, 1};
    int32_t shift = 0;
    // A zero vector has a peak of 0 significant bits, so the shift needed to reach the target is
    // the target itself, and shifting zeros by it changes nothing.
    ASSERT_EQ(VlMathFixedAGCS32(out, &shift, in, 3, 10), 0);
    EXPECT_EQ(shift, 10);
    EXPECT_EQ(out[0], 0);
    VlFixedComplex z[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(VlMathFixedComplexAGC(z, z, 2, 10), 0);
    EXPECT_EQ(z[1].re, 0);
}

TEST(FixedGain, PeakEndsWithTargetBits)
{
    // One shift is derived from the largest magnitude over both parts of every sample and applied
    // to the whole vector. Here the peak is the imaginary part -0x4000, whose magnitude needs 15
    // bits, one more than the target.
    VlFixedComplex v[3] = {{100, -0x4000}, {7, 8}, {-9, 3}};
    ASSERT_EQ(VlMathFixedComplexAGC(v, v, 3, 14), 0);  // in place, shift right by 1
    EXPECT_EQ(v[0].re, 50);
    EXPECT_EQ(v[0].im, -0x2000);
    EXPECT_EQ(v[2].re, -5);  // arithmetic shift
    int16_t s[3] = {0x0100, -3, 5};
    int16_t o[3] = {};
    // The peak 0x0100 has 9 significant bits, so a target of 15 means a left shift by 6, and -3
    // becomes -192. A target of 16 shifts by 7 and moves the peak into the sign bit, so 15 is the
    // highest target that keeps int16 signs.
    ASSERT_EQ(VlMathFixedAGC(o, s, 3, 15), 0);
    EXPECT_EQ(o[0], 0x4000);
    EXPECT_EQ(o[1], -192);
    ASSERT_EQ(VlMathFixedAGC(o, s, 3, 16), 0);
    EXPECT_EQ(o[0], INT16_MIN);  // low 16 bits are kept
    int32_t w[2] = {INT32_MIN, 1};
    int32_t shift = 0;
    // The reported shift is positive for left and negative for right. The magnitude of INT32_MIN
    // has 32 significant bits, so reaching 16 takes -16, and the small element 1 is shifted away
    // to 0.
    ASSERT_EQ(VlMathFixedAGCS32(w, &shift, w, 2, 16), 0);
    EXPECT_EQ(shift, -16);
    EXPECT_EQ(w[0], -(1 << 15));
    EXPECT_EQ(w[1], 0);
    shift = 99;
    EXPECT_EQ(VlMathFixedAGCS32(w, &shift, w, 0, 16), 0);
    EXPECT_EQ(shift, 99);  // n <= 0 writes nothing
}

TEST(FixedFir, ProducesTheFullyOverlappingOutputs)
{
    const VlFixedComplex in[4] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
    const VlFixedComplex taps[2] = {{1, 0}, {10, 0}};
    VlFixedComplex out[4];
    int32_t count = 0;
    // The output count is nIn - nTaps + 1 = 3. The first tap meets the newest sample of each
    // window: out[0] = 2 * 1 + 1 * 10 = 12, where a correlation would give 1 * 1 + 2 * 10 = 21.
    ASSERT_EQ(VlMathFixedComplexFIR(out, &count, in, 4, taps, 2, 0), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(out[0].re, 12);
    EXPECT_EQ(out[1].re, 23);
    EXPECT_EQ(out[2].re, 34);
    ASSERT_EQ(VlMathFixedComplexFIR(out, &count, in, 4, taps, 2, 1), 0);
    EXPECT_EQ(out[0].re, 6);
    EXPECT_EQ(out[2].re, 17);
    // A single tap equal to i gives one output per input and turns each sample by 90 degrees,
    // which checks that the cross terms reach im.
    const VlFixedComplex rot[1] = {{0, 1}};
    ASSERT_EQ(VlMathFixedComplexFIR(out, &count, in, 4, rot, 1, 0), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(out[3].re, 0);
    EXPECT_EQ(out[3].im, 4);
    ASSERT_EQ(VlMathFixedComplexFIR(out, &count, in, 2, taps, 2, 0), 0);
    EXPECT_EQ(count, 1);
    count = 42;
    // Fewer samples than taps leave no full overlap, so the call is refused, and the count keeps
    // its marker.
    EXPECT_EQ(VlMathFixedComplexFIR(out, &count, in, 1, taps, 2, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedComplexFIR(out, &count, in, 4, taps, 2, -1), VL_ERR_ARGUMENT);
    EXPECT_EQ(count, 42);
}

TEST(FixedMax, FirstStrictlyLargerElementWins)
{
    int32_t max = -1;
    int32_t index = -1;
    // With no positive element the starting maximum 0 at index 0 survives, although neither
    // describes an element of the input. Callers with possibly all-negative data must not take the
    // index at face value.
    const int32_t neg[] = {-3, -1};
    ASSERT_EQ(VlMathFixedMax(&max, &index, neg, 2), 0);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(index, 0);
    const int32_t v[] = {2, 5, 5};
    ASSERT_EQ(VlMathFixedMax(&max, &index, v, 3), 0);
    EXPECT_EQ(max, 5);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(VlMathFixedMax(&max, nullptr, v, 0), 0);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(VlMathFixedMax(nullptr, &index, v, 3), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedMax(&max, &index, nullptr, 3), VL_ERR_ARGUMENT);
    const int16_t s[] = {-5, 3, 32767, 32767};
    ASSERT_EQ(VlMathFixedMaxS16(&max, &index, s, 4), 0);
    EXPECT_EQ(max, 32767);
    EXPECT_EQ(index, 2);
    int64_t max64 = 0;
    const int64_t l[] = {INT64_MIN, int64_t{1} << 40, (int64_t{1} << 40) + 1};
    ASSERT_EQ(VlMathFixedMaxS64(&max64, &index, l, 3), 0);
    EXPECT_EQ(max64, (int64_t{1} << 40) + 1);
    EXPECT_EQ(index, 2);
}

TEST(FixedTranspose, MovesRowsToColumns)
{
    const int32_t src[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3
    int32_t dst[6] = {};
    // The element at row r, column c moves from r * cols + c to c * rows + r: the 4 at row 1,
    // column 0 goes from position 3 to position 1.
    ASSERT_EQ(VlMathFixedTranspose(dst, src, 2, 3), 0);
    const int32_t want[6] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(dst[i], want[i]);
    EXPECT_EQ(VlMathFixedTranspose(dst, src, 0, 3), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedTranspose(dst, nullptr, 2, 3), VL_ERR_ARGUMENT);
}

// ---- Phasor rotation --------------------------------------------------------

TEST(FixedPhasor, FullTurnPerSampleIsNoRotation)
{
    VlFixedComplex in[3] = {{1000, -2000}, {-65536, 65535}, {1, 1}};
    VlFixedComplex out[3];
    int32_t applied = -1;
    // One full turn is the upper limit of the accepted frequency. It amounts to 256 table steps,
    // which wrap to 0, so the applied frequency is reported as 0 and every sample meets the exact
    // 1.0 entry, including the pair at the edge of the product range.
    ASSERT_EQ(VlMathFixedComplexExponentMult(out, &applied, in, 3, 1 << 12, 12), 0);
    EXPECT_EQ(applied, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].re, in[i].re);
        EXPECT_EQ(out[i].im, in[i].im);
    }
}

TEST(FixedPhasor, QuarterTurnPerSampleRotatesByNinetyDegrees)
{
    VlFixedComplex in[5];
    for (VlFixedComplex& c : in) c = {.re = 1000, .im = 0};
    VlFixedComplex out[5];
    int32_t applied = 0;
    // 1024 / 4096 of a turn is 64 of the 256 entries. Sample i uses entry 64 * i modulo 256, so
    // sample 0 is not rotated and sample 4 is back at the start.
    ASSERT_EQ(VlMathFixedComplexExponentMult(out, &applied, in, 5, 1 << 10, 12), 0);
    EXPECT_EQ(applied, 1024);
    const int32_t wantRe[5] = {1000, 0, -1000, 0, 1000};
    const int32_t wantIm[5] = {0, 1000, 0, -1000, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(out[i].re, wantRe[i]) << i;
        EXPECT_EQ(out[i].im, wantIm[i]) << i;
    }
}

TEST(FixedPhasor, RotationFollowsTheRoundedStep)
{
    // freq 0.013 turn per sample at frac 16: step = round(0.013 * 256) = 3.
    const int32_t freq = static_cast<int32_t>(0.013 * 65536);
    std::vector<VlFixedComplex> in(300, VlFixedComplex{.re = 20000, .im = -5000});
    std::vector<VlFixedComplex> out(in.size());
    int32_t applied = 0;
    ASSERT_EQ(VlMathFixedComplexExponentMult(out.data(), &applied, in.data(), 300, freq, 16), 0);
    // The rotation uses whole table steps, so the frequency really applied differs from the
    // request: 851 was asked for and 3 * 256 = 768 is reported. A caller tracking phase has to
    // continue with the reported value.
    EXPECT_EQ(applied, 3 << 8);
    for (int i = 0; i < 300; ++i) {
        // The expected phase comes from the rounded step, reduced modulo the table size. Over 300
        // samples the index passes the end of the table three times, so a wrapping error would
        // show.
        const double a = 2.0 * std::numbers::pi * ((3 * i) % 256) / 256.0;
        const double re = 20000 * std::cos(a) + 5000 * std::sin(a);
        const double im = 20000 * std::sin(a) - 5000 * std::cos(a);
        ASSERT_NEAR(out[i].re, re, 2.0) << i;  // Q15 table truncation and rounding
        ASSERT_NEAR(out[i].im, im, 2.0) << i;
    }
}

TEST(FixedPhasor, RefusesFrequenciesOutsideOneTurn)
{
    VlFixedComplex in[1] = {{5, 5}};
    VlFixedComplex out[1] = {{-7, -7}};
    int32_t applied = 33;
    // The accepted range is 0 to one full turn inclusive. A negative rotation has to be passed as
    // its complement to a full turn.
    EXPECT_EQ(VlMathFixedComplexExponentMult(out, &applied, in, 1, -1, 12), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedComplexExponentMult(out, &applied, in, 1, (1 << 12) + 1, 12), VL_ERR_ARGUMENT);
    EXPECT_EQ(out[0].re, -7);
    // Below 8 fraction bits the samples are written but no frequency is reported.
    EXPECT_EQ(VlMathFixedComplexExponentMult(out, &applied, in, 1, 4, 4), VL_ERR_ARGUMENT);
    // The value 5 equals the input because the first sample has phase 0. A refusal code therefore
    // does not imply untouched samples in this one case, and in-place callers have already lost
    // their input.
    EXPECT_EQ(out[0].re, 5);
    EXPECT_EQ(applied, 33);
}

TEST(FixedPhasor, AccessorFormMatchesTheComplexForm)
{
    // Interleaved 16-bit samples rotated in place, and 8-bit samples into a copy.
    std::mt19937 rng(2);
    ComplexS16 s16[64];
    ComplexS8 s8[64];
    VlFixedComplex ref[64];
    for (int i = 0; i < 64; ++i) {
        s16[i] = {.re = static_cast<int16_t>(rng()), .im = static_cast<int16_t>(rng())};
        s8[i] = {.re = static_cast<int8_t>(rng()), .im = static_cast<int8_t>(rng())};
    }
    int32_t applied = 0;
    int32_t appliedRef = 0;
    VlFixedComplex in16[64];
    // The widened copy must be taken before the accessor call below, which overwrites s16 with the
    // rotated samples.
    for (int i = 0; i < 64; ++i) in16[i] = {.re = s16[i].re, .im = s16[i].im};
    ASSERT_EQ(VlMathFixedComplexExponentMult(ref, &appliedRef, in16, 64, 777, 12), 0);
    // 777 at 12 fraction bits is 48.56 table steps, rounded to 49, so this also compares the two
    // forms on a frequency that is not met exactly.
    ASSERT_EQ(VlMathFixedExponentMult(s16, &applied, s16, VlMathFixedComplexS16Get, VlMathFixedComplexS16Set, 4, 4, 64,
                                      777, 12),
              0);
    EXPECT_EQ(applied, appliedRef);
    for (int i = 0; i < 64; ++i) {
        // Rotation can enlarge a part by up to the square root of 2: a full-scale sample may reach
        // about 46340, more than int16 holds. The setter keeps the low bits, so the reference
        // needs the same truncating cast.
        EXPECT_EQ(s16[i].re, static_cast<int16_t>(ref[i].re)) << i;
        EXPECT_EQ(s16[i].im, static_cast<int16_t>(ref[i].im)) << i;
    }
    VlFixedComplex in8[64];
    for (int i = 0; i < 64; ++i) in8[i] = {.re = s8[i].re, .im = s8[i].im};
    ASSERT_EQ(VlMathFixedComplexExponentMult(ref, &appliedRef, in8, 64, 100, 10), 0);
    ComplexS8 out8[64];
    ASSERT_EQ(VlMathFixedExponentMult(out8, &applied, s8, kVlComplexS8Accessor.get, kVlComplexS8Accessor.set, 2, 2, 64,
                                      100, 10),
              0);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(out8[i].re, static_cast<int8_t>(ref[i].re)) << i;
        EXPECT_EQ(out8[i].im, static_cast<int8_t>(ref[i].im)) << i;
    }
}

TEST(FixedPhasor, ConstantAngleUsesTheNearestEntry)
{
    const VlFixedComplex in[2] = {{1000, 0}, {0, -1000}};
    VlFixedComplex out[2] = {};
    // 25735 * 20861 is 536857835 with 12 + 9 = 21 fraction bits, or 255.99, which rounds to 256.
    // That index lies one past the table and is taken as entry 0.
    ASSERT_EQ(VlMathFixedExponentConstMult(out, in, 2, 25735, 12), 0);  // 2 pi wraps to entry 0
    EXPECT_EQ(out[0].re, 1000);
    EXPECT_EQ(out[1].im, -1000);
    ASSERT_EQ(VlMathFixedExponentConstMult(out, in, 2, 6434, 12), 0);  // pi/2: entry 64
    EXPECT_EQ(out[0].re, 0);
    EXPECT_EQ(out[0].im, 1000);
    EXPECT_EQ(out[1].re, 1000);
    // An angle without fraction bits still uses the Q9 factor: 3 * 20861 / 512 = 122.2, so entry
    // 122 is used, about 2.994 rad instead of 3.
    ASSERT_EQ(VlMathFixedExponentConstMult(out, in, 1, 3, 0), 0);                    // 3 rad, integer angle
    EXPECT_NEAR(out[0].re, 1000 * std::cos(122 * 2 * std::numbers::pi / 256), 1.0);  // entry 122
    EXPECT_NEAR(out[0].im, 1000 * std::sin(122 * 2 * std::numbers::pi / 256), 1.0);
    VlFixedComplex keep[1] = {{-3, -3}};
    EXPECT_EQ(VlMathFixedExponentConstMult(keep, in, 1, 25736, 12), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedExponentConstMult(keep, in, 1, -1, 12), VL_ERR_ARGUMENT);
    // Angles may have at most the 12 fraction bits of the table descriptor; 13 is refused even
    // though the angle itself is small.
    EXPECT_EQ(VlMathFixedExponentConstMult(keep, in, 1, 10, 13), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathFixedExponentConstMult(keep, in, 1, 6, 0), 0);  // 6 rad < 2 pi
    // The limit is compared in the units of the angle, so with 0 fraction bits 6 is the last
    // accepted value.
    EXPECT_EQ(VlMathFixedExponentConstMult(keep, in, 1, 7, 0), VL_ERR_ARGUMENT);
}

// ---- Sample accessors -------------------------------------------------------

TEST(FixedAccessors, WidenWithSignAndStoreLowBits)
{
    const uint8_t bytes8[2] = {0xFF, 0x80};
    VlFixedComplex c;
    VlMathFixedComplexS8Get(&c, bytes8);
    EXPECT_EQ(c.re, -1);
    EXPECT_EQ(c.im, -128);
    uint8_t store8[2] = {};
    // Both values are too large for int8 and separate truncation from saturation: 0x1FF must be
    // stored as 0xFF, which reads back as -1, where saturation would store 0x7F.
    const VlFixedComplex big = {.re = 0x1FF, .im = 0x17F};
    VlMathFixedComplexS8Set(store8, &big);
    EXPECT_EQ(store8[0], 0xFF);
    EXPECT_EQ(store8[1], 0x7F);
    // I in the low half of the word, first in memory.
    const uint8_t bytes16[4] = {0x34, 0x12, 0x00, 0x80};
    // The bytes 0x34, 0x12 form 0x1234, so the check assumes a little-endian target.
    VlMathFixedComplexS16Get(&c, bytes16);
    EXPECT_EQ(c.re, 0x1234);
    EXPECT_EQ(c.im, -32768);
    uint8_t store16[4] = {};
    const VlFixedComplex v = {.re = 0x12345, .im = -2};
    VlMathFixedComplexS16Set(store16, &v);
    EXPECT_EQ(store16[0], 0x45);
    EXPECT_EQ(store16[1], 0x23);
    EXPECT_EQ(store16[2], 0xFE);
    EXPECT_EQ(store16[3], 0xFF);
}

}  // namespace
