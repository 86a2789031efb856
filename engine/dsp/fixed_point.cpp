// Fixed-point arithmetic: tables first, then the helpers in the order of the
// header (integers, division and roots, table keys, complex values, vectors,
// phasor rotation). Every 32-bit product and sum that wraps is formed on
// unsigned values so that wrapping is defined behaviour.
#include "engine/dsp/fixed_point.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>

#include "engine/runtime/status.h"

namespace {

// ---- Tables -----------------------------------------------------------------

struct DivTableStore {
    int32_t v[256];
};

// Q30 reciprocals: entry i = floor(2^30/i + 0.5), formed in double as (1/i)*2^30.
constexpr DivTableStore MakeDivTable()
{
    DivTableStore t{};
    // Index 0 is reached only by a zero divisor in VlMathFixedDiv, where this entry makes the
    // quotient 0.
    t.v[0] = 0;
    t.v[1] = 1 << 30;
    for (int i = 2; i < 256; ++i) {
        const double r = (1.0 / i) * 1073741824.0;
        t.v[i] = static_cast<int32_t>(r + 0.5);  // positive: truncation is floor
    }
    return t;
}

struct LzTableStore {
    uint8_t v[256];
};

// Entry i = 8 minus the bit length of i.
constexpr LzTableStore MakeLzTable()
{
    LzTableStore t{};
    for (int i = 0; i < 256; ++i) {
        int len = 0;
        for (int b = i; b != 0; b >>= 1) {
            ++len;
        }
        t.v[i] = static_cast<uint8_t>(8 - len);
    }
    return t;
}

constexpr DivTableStore kDivTable = MakeDivTable();
constexpr LzTableStore kLzTable = MakeLzTable();
// The tables are evaluated by the compiler, so these checks stop the build if the double
// arithmetic or the rounding ever yields other entries.
static_assert(kDivTable.v[2] == 536870912 && kDivTable.v[3] == 357913941 && kDivTable.v[5] == 214748365 &&
              kDivTable.v[7] == 153391689 && kDivTable.v[255] == 4210752);
static_assert(kLzTable.v[0] == 8 && kLzTable.v[1] == 7 && kLzTable.v[3] == 6 && kLzTable.v[127] == 1 &&
              kLzTable.v[128] == 0 && kLzTable.v[255] == 0);

// Plain globals written by VlMathFixedInit, which must finish before any phasor rotation reads
// them, on this or another thread.
VlFixedComplex gExponentTable[256];
VlComplexExponentTable gExponentDescriptor;

constexpr double kExponentStep = 2.0 * std::numbers::pi / 256.0;  // 0.02454369260617026 rad
constexpr double kTwoPow15 = 32768.0;

// Largest f with |x|*2^f within a signed 16-bit value, as 15 - ceil(log2 |x|).
int32_t GetMaxFractionalSize(double x)
{
    if (x == 0.0) {
        return 15;
    }
    return 15 - static_cast<int32_t>(std::ceil(std::log2(std::fabs(x))));
}

// ---- Shift helpers (shift counts clamped so no shift is undefined) ----------

int32_t Wrap(uint32_t v)
{
    return static_cast<int32_t>(v);
}

// The low 32 bits of a product are the same for signed and unsigned operands, so the unsigned
// product gives the wrapped signed result.
int32_t Mul32(int32_t a, int32_t b)
{
    return Wrap(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

int32_t Add32(int32_t a, int32_t b)
{
    return Wrap(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t Sub32(int32_t a, int32_t b)
{
    return Wrap(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// The count must not be negative; from 32 on all bits have left the word, and the language leaves
// such a shift undefined.
int32_t ShiftLeft32(int32_t v, int32_t s)
{
    if (s >= 32) {
        return 0;
    }
    return Wrap(static_cast<uint32_t>(v) << s);
}

// A count above 31 behaves as 31 and leaves only the sign, 0 or -1; a negative count leaves the
// value as it is.
int32_t ShiftRight32(int32_t v, int32_t s)
{
    return v >> (s < 0 ? 0 : (s > 31 ? 31 : s));
}

// Adds 2^(s-1) (wrapping) and shifts arithmetically; s <= 0 returns v.
int32_t RoundShift32(int32_t v, int32_t s)
{
    if (s <= 0) {
        return v;
    }
    if (s > 31) {
        s = 31;
    }
    return Add32(v, static_cast<int32_t>(1u << (s - 1))) >> s;
}

// Shift left for s > 0, arithmetic right by -s otherwise.
int32_t ShiftBy(int32_t v, int32_t s)
{
    return s > 0 ? ShiftLeft32(v, s) : ShiftRight32(v, -s);
}

// Negating in unsigned arithmetic keeps the most negative input correct: -2147483648 gives
// 2147483648, which int32_t cannot hold.
uint32_t Magnitude(int32_t v)
{
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

}  // namespace

const int32_t (&pDivTable)[256] = kDivTable.v;
const uint8_t (&pLzTable)[256] = kLzTable.v;
// These are read-only views of the globals above, so readers see the new contents as soon as
// VlMathFixedInit has stored them.
const VlFixedComplex (&pExponentTable)[256] = gExponentTable;
const VlComplexExponentTable& ComplexExponenLookUpTable = gExponentDescriptor;

int32_t VlMathFixedInit()
{
    // The reciprocal and leading-zero tables are compile-time constants.
    double theta = 0.0;
    gExponentTable[0] = {.re = static_cast<int32_t>(1.0 * kTwoPow15), .im = 0};
    for (int k = 1; k < 256; ++k) {
        // The angle is accumulated and the casts below truncate towards zero. Computing k *
        // kExponentStep or rounding instead could move some entries by one and change every result
        // built on them.
        theta += kExponentStep;
        gExponentTable[k] = {.re = static_cast<int32_t>(std::cos(theta) * kTwoPow15),
                             .im = static_cast<int32_t>(std::sin(theta) * kTwoPow15)};
    }

    const double indexPerRadian = 256.0 / (2.0 * std::numbers::pi);  // 40.74366543152521
    const int32_t factorFrac = GetMaxFractionalSize(indexPerRadian);
    const int32_t angleFracMin = GetMaxFractionalSize(0.0);
    const int32_t angleFracMax = GetMaxFractionalSize(2.0 * std::numbers::pi);
    // The smaller size is taken so that both ends of the angle range fit. Here zero allows 15 bits
    // and 2 pi allows 12, so angles get 12; the index factor 40.74 gets 9 and is stored as 20861,
    // and the largest angle is stored as 25735.
    const int32_t angleFrac = angleFracMin < angleFracMax ? angleFracMin : angleFracMax;
    if (factorFrac <= 6 || angleFrac <= 6) {
        return VL_ERR_FAILED;
    }
    gExponentDescriptor = {
        .count = kVlExponentTableSize,
        .angleToIndex = static_cast<int32_t>(std::floor(std::ldexp(indexPerRadian, factorFrac) + 0.5)),
        .factorFrac = factorFrac,
        .minAngle = static_cast<int32_t>(std::floor(std::ldexp(0.0, angleFrac))),
        .maxAngle = static_cast<int32_t>(std::floor(std::ldexp(2.0 * std::numbers::pi, angleFrac))),
        .angleFrac = angleFrac,
        .table = gExponentTable,
        .tableFrac = kVlExponentTableFrac,
        .endMode = 2,
    };
    return VL_OK;
}

// ---- Integer helpers --------------------------------------------------------

int32_t VlMathUINT64ToU32(uint64_t value, uint32_t* low, uint32_t* high)
{
    if (low == nullptr || high == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    *low = static_cast<uint32_t>(value);
    *high = static_cast<uint32_t>(value >> 32);
    return VL_OK;
}

// Adds the table's count byte by byte from the top and stops at the first byte that is not zero.
// 0x00012345 gives 8 for the first byte and 7 for 0x01, so 15; a zero word runs through all four
// bytes and gives 32.
int32_t VlMathClz(uint32_t word)
{
    int32_t n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const int32_t z = pLzTable[(word >> shift) & 0xFFu];
        n += z;
        if (z != 8) {
            break;
        }
    }
    return n;
}

int32_t VlMathFixedClz64Bit(int32_t* out, int64_t value)
{
    if (out == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    const uint64_t u = static_cast<uint64_t>(value);
    // The low word counts only when the high word is all zero, so 0 gives 64 and any negative
    // value gives 0.
    const int32_t hi = VlMathClz(static_cast<uint32_t>(u >> 32));
    *out = hi < 32 ? hi : 32 + VlMathClz(static_cast<uint32_t>(u));
    return VL_OK;
}

void VlMathFixedSMULL(int32_t* low, int32_t* high, int32_t a, int32_t b)
{
    const int64_t p = static_cast<int64_t>(a) * b;
    *low = Wrap(static_cast<uint32_t>(static_cast<uint64_t>(p)));
    *high = static_cast<int32_t>(p >> 32);
}

// Builds the shifted product from 32-bit halves: high times high moves up by 64 - shift, and the
// two cross products move down by shift - 32. Low times low is left out, so two operands from 0 to
// 2^32 - 1 give 0. With shift 32, a = 2^32 and b = 3, only the cross product 3 remains.
int64_t VlMathFixedMult64(int64_t a, int64_t b, int32_t shift)
{
    if (shift < 32 || shift > 64) {
        return 0;  // outside the defined range of this truncated product
    }
    const uint64_t ua = static_cast<uint64_t>(a);
    const uint64_t ub = static_cast<uint64_t>(b);
    const uint64_t ah = ua >> 32;
    const uint64_t al = ua & 0xFFFFFFFFu;
    const uint64_t bh = ub >> 32;
    const uint64_t bl = ub & 0xFFFFFFFFu;
    const uint64_t high = (ah * bh) << (64 - shift);
    const int64_t cross = static_cast<int64_t>(ah * bl + al * bh);
    return static_cast<int64_t>(high + static_cast<uint64_t>(cross >> (shift - 32)));
}

// Tests against -2^(bits-1) .. 2^(bits-1) - 1: for 8 bits, -128 and 127 fit and 128 does not. The
// two early returns also keep the shift count below within 0 .. 62.
int32_t VlMathFixedIsSignedOverflow(int64_t value, int32_t bits)
{
    if (bits >= 64) {
        return 0;
    }
    if (bits <= 0) {
        return 1;
    }
    const int64_t limit = int64_t{1} << (bits - 1);
    return (value < -limit || value >= limit) ? 1 : 0;
}

// Rounds to a multiple of 2^shift but keeps the scale, unlike RoundShift32: with shift 3, 13
// becomes (13 + 4) & ~7 = 16. A value near the positive limit wraps to a negative one.
int32_t VlMathFixedRound(int32_t* out, int32_t value, int32_t shift)
{
    if (out == nullptr || shift <= 0 || shift > 31) {
        return VL_ERR_ARGUMENT;
    }
    const uint32_t half = 1u << (shift - 1);
    const uint32_t mask = ~((1u << shift) - 1u);
    *out = Wrap((static_cast<uint32_t>(value) + half) & mask);
    return VL_OK;
}

// The product wraps to 32 bits before it is rounded, so callers must keep |a * b| below 2^31 for a
// meaningful result. With 15 fractional bits, 16384 * 16384 gives 8192, that is 0.5 * 0.5 = 0.25.
int32_t VlMathFixedMult(int32_t a, int32_t b, int32_t shift)
{
    return RoundShift32(Mul32(a, b), shift);
}

// Gaining fractional bits is a plain left shift that can push out high bits; losing them rounds,
// so 5 with 2 fractional bits (1.25) becomes 1 with none.
int32_t VlMathFixedConvertFractional(int32_t value, int32_t fromFrac, int32_t toFrac)
{
    if (toFrac == fromFrac) {
        return value;
    }
    if (toFrac > fromFrac) {
        return ShiftLeft32(value, toFrac - fromFrac);
    }
    return RoundShift32(value, fromFrac - toFrac);
}

int32_t VlMathFixedBitShift(int32_t value, int32_t shift)
{
    if (shift <= 0) {
        return value;
    }
    const int32_t s = shift > 32 ? 32 : shift;
    const int64_t v = value;
    // Shifting the magnitude rounds towards zero, where a plain shift rounds down: -5 by 1 gives
    // -2, not -3. The 64-bit copy allows negating the most negative input and a shift by 32, which
    // gives 0.
    return static_cast<int32_t>(v < 0 ? -((-v) >> s) : v >> s);
}

int32_t VlMathFixedSign(int32_t value)
{
    return (value > 0) - (value < 0);
}

// Gives the position of the highest set bit, the logarithm rounded down: 1000 gives 9. Zero and
// negative values give 0, the same as 1, so callers must tell them apart themselves.
int32_t VlMathFixedLog2(int32_t* out, int32_t value)
{
    if (out == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    *out = value > 0 ? 31 - VlMathClz(static_cast<uint32_t>(value)) : 0;
    return VL_OK;
}

// Counts in parallel: first per two bits, then per four, then per byte, and last the bytes are
// added together. The two final sums leave leftovers in the upper bytes, and the mask keeps the
// six bits needed for a count up to 32.
int32_t VlMathCountBitsVal1U32(uint32_t word)
{
    uint32_t v = word - ((word >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    v = v + (v >> 8);
    v = v + (v >> 16);
    return static_cast<int32_t>(v & 0x3Fu);
}

// ---- Division and roots -----------------------------------------------------

int32_t VlMathFixedDiv(int32_t* out, int32_t num, int32_t den, int32_t frac, int32_t bits)
{
    // With frac at most 29 the right shift below stays between 1 and 54. A bits value of 0 or less
    // passes here but is reported as overflow further down.
    if (out == nullptr || frac < 0 || frac > 29 || bits > 32) {
        return VL_ERR_ARGUMENT;
    }
    const bool negative = den < 0;
    const uint32_t m = Magnitude(den);
    const int32_t bitLength = 32 - VlMathClz(m);
    const int32_t s = bitLength > 8 ? bitLength - 8 : 0;
    // Divisors longer than eight bits lose their low bits, so the quotient is approximate. For
    // 1000, s is 2 and idx is 250, and 1001 to 1003 give the same index. 5000 / 1000 with frac 0
    // becomes (5000 * 4294967) >> 32 = 4, just under the exact 5.
    const uint32_t idx = m >> s;  // top eight significant bits of the divisor
    const int64_t q = (static_cast<int64_t>(num) * pDivTable[idx]) >> (s + 30 - frac);
    if (VlMathFixedIsSignedOverflow(q, bits) != 0) {
        return VL_ERR_FIXED_OVERFLOW;
    }
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(q));
    *out = Wrap(negative ? 0u - low : low);
    return VL_OK;
}

// Searches for r with (r * r) >> frac equal to value, so input and root share the same fractional
// bits. It starts at half the range and moves by halving steps: for 25 with bits 4 and frac 0, r
// goes 8, 4, 6, 5. Without an exact match the last r stands and may lie above the true root: 24
// also gives 5.
int32_t VlMathFixedSqrt(int32_t* out, int32_t value, int32_t bits, int32_t frac)
{
    if (out == nullptr || value < 0 || bits > 16 || bits < frac || bits < 1 || frac < 0) {
        return VL_ERR_ARGUMENT;
    }
    if (value == 0) {
        *out = 0;
        return VL_OK;
    }
    // Squares in 64 bits: r reaches 2^16 - 1, whose square does not fit int32.
    int64_t r = int64_t{1} << (bits - 1);
    // With a single bit there is no smaller step, and the shift count would be negative.
    int64_t step = bits >= 2 ? int64_t{1} << (bits - 2) : 0;
    int64_t sq = (r * r) >> frac;
    for (int32_t i = 1; i <= bits - 1 && sq != value; ++i) {
        if (value < sq) {
            r -= step;
        } else {
            r += step;
        }
        sq = (r * r) >> frac;
        step >>= 1;
    }
    *out = static_cast<int32_t>(r);
    return VL_OK;
}

// The caller supplies 1/n as scale / 2^shift; n itself only bounds the loop. Four values summing
// to 20, with scale 256 and shift 10, give 5120 >> 10 = 5. The sum and the scaled sum both wrap,
// so their range is the caller's concern.
int32_t VlMathFixedMean(int32_t* out, const int32_t* values, int32_t n, int32_t scale, int32_t shift)
{
    if (out == nullptr || values == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    if (n <= 0 || scale <= 0 || shift < 0) {
        return VL_ERR_FAILED;
    }
    int32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        sum = Add32(sum, values[i]);
    }
    *out = ShiftRight32(Mul32(scale, sum), shift);
    return VL_OK;
}

int32_t VlMathFixedStd(int32_t* out, const int32_t* values, int32_t n, int32_t scale, int32_t bits, int32_t shift)
{
    if (out == nullptr || values == nullptr || n <= 0 || scale <= 0 || bits < 1 || bits > 32 || shift <= 0) {
        return VL_ERR_ARGUMENT;
    }
    int32_t mean = 0;
    const int32_t status = VlMathFixedMean(&mean, values, n, scale, shift);
    if (status != VL_OK) {
        return status;
    }
    int32_t acc = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t d = Sub32(values[i], mean);
        // Each square is shifted before it is added, which gives the sum more headroom but drops
        // the low bits of every term.
        acc = Add32(acc, ShiftRight32(Mul32(d, d), shift));
    }
    const int32_t var = ShiftRight32(Mul32(acc, scale), shift);
    // The variance has `shift` fractional bits, so the root does too. For 0, 0, 8, 8 with scale 1
    // and shift 2, the mean is 4, each term is 4, the variance is 4 and the result is 4.
    // VlMathFixedSqrt narrows the accepted range further: bits at most 16 and shift not above
    // bits.
    return VlMathFixedSqrt(out, var, bits, shift);
}

int32_t VlMathDoubleMedian(double* out, const double* values, int32_t n)
{
    constexpr int32_t kMaxValues = 150;
    if (out == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    *out = 0.0;
    // An empty set counts as success with median 0, even when values is null; the checks that
    // follow also leave 0 in the output when they refuse.
    if (n == 0) {
        return VL_OK;
    }
    // More than the private copy holds would lose values: refuse instead.
    if (values == nullptr || n < 0 || n > kMaxValues) {
        return VL_ERR_ARGUMENT;
    }
    double sorted[kMaxValues];
    std::memcpy(sorted, values, sizeof(double) * static_cast<size_t>(n));
    // Sorting works on the copy, so the caller's array keeps its order. The quadratic cost is
    // bounded by the limit of 150 values.
    for (int32_t pass = 0; pass < n; ++pass) {
        for (int32_t i = 0; i + 1 < n; ++i) {
            if (sorted[i] > sorted[i + 1]) {
                const double t = sorted[i];
                sorted[i] = sorted[i + 1];
                sorted[i + 1] = t;
            }
        }
    }
    if ((n & 1) != 0) {
        *out = sorted[n / 2];
    } else {
        *out = (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
    }
    return VL_OK;
}

// ---- Table keys -------------------------------------------------------------

int32_t VlMathFixedInitTableFactor(int32_t* out, double min, double max, int32_t n, int32_t frac)
{
    if (out == nullptr || frac < 0 || frac > 31) {
        return VL_ERR_ARGUMENT;
    }
    // The factor is table entries per unit of value. For 0 to 10 in 100 entries it is 10, stored
    // with frac 8 as 2560. Equal limits with a positive n make it infinite, which the check below
    // refuses.
    const double g = 1.0 / ((max - min) / n);
    const double limit = std::ldexp(1.0, 31 - frac) - 1.0;
    // !(|g| <= limit) also refuses a NaN factor (max == min with n == 0).
    if (!(std::fabs(g) <= limit)) {
        return VL_ERR_ARGUMENT;
    }
    *out = static_cast<int32_t>(std::floor(std::ldexp(g, frac) + 0.5));
    return VL_OK;
}

int32_t VlMathFixedGetTableKey(int32_t* out, int32_t value, int32_t min, int32_t max, int32_t tableSize, int32_t factor,
                               int32_t frac)
{
    if (out == nullptr || frac < 0 || frac > 31) {
        return VL_ERR_ARGUMENT;
    }
    if (value < min || value > max || tableSize >= (int64_t{1} << frac)) {
        return VL_ERR_ARGUMENT;
    }
    // Both the factor and the offset carry frac fractional bits, so the product is shifted by
    // twice that. With frac 8, factor 2560 and value 640 (2.5) above a min of 0, the key is
    // 1638400 >> 16 = 25.
    const int64_t offset = static_cast<int64_t>(value) - min;  // 0 .. 2^32 - 1
    // |factor * offset| < 2^63: both factors are below 2^32 in magnitude.
    const int64_t key = (static_cast<int64_t>(factor) * offset) >> (2 * frac);
    if (VlMathFixedIsSignedOverflow(key, 32) != 0) {
        return VL_ERR_FIXED_OVERFLOW;
    }
    *out = static_cast<int32_t>(key);
    return VL_OK;
}

// ---- Complex values ---------------------------------------------------------

VlFixedComplex* VlMathFixedComplexSet(VlFixedComplex* c, int32_t re, int32_t im)
{
    c->re = re;
    c->im = im;
    return c;
}

void VlMathFixedComplexSetArray(VlFixedComplex* dst, const int32_t* re, const int32_t* im, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        dst[i] = {.re = re[i], .im = im[i]};
    }
}

void VlMathFixedComplexGet(int32_t* re, int32_t* im, const VlFixedComplex* c)
{
    *re = c->re;
    *im = c->im;
}

// Both parts are computed before either is stored, so out may be the same object as a or b;
// VlMathFixedExponentMult relies on this. All sums wrap before the rounding shift.
void VlMathFixedComplexMult(VlFixedComplex* out, const VlFixedComplex* a, const VlFixedComplex* b, int32_t shift)
{
    const int32_t re = Sub32(Mul32(a->re, b->re), Mul32(a->im, b->im));
    const int32_t im = Add32(Mul32(a->im, b->re), Mul32(a->re, b->im));
    out->re = RoundShift32(re, shift);
    out->im = RoundShift32(im, shift);
}

// The product is rounded by shift before it is added, so rounding errors build up with the number
// of terms; a shift of 0 adds the full product, as the FIR does.
void VlMathFixedComplexMAC(VlFixedComplex* acc, const VlFixedComplex* a, const VlFixedComplex* b, int32_t shift)
{
    VlFixedComplex p;
    VlMathFixedComplexMult(&p, a, b, shift);
    acc->re = Add32(acc->re, p.re);
    acc->im = Add32(acc->im, p.im);
}

int32_t VlMathFixedComplexDiv(VlFixedComplex* out, const VlFixedComplex* in, int32_t den, int32_t frac)
{
    if (out == nullptr || in == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    // Dividing into a local lets out be the same object as in. If the real part fails, the
    // imaginary part is not tried, and out still receives zeros along with the error.
    VlFixedComplex q = {.re = 0, .im = 0};
    int32_t status = VlMathFixedDiv(&q.re, in->re, den, frac, 32);
    if (status == VL_OK) {
        status = VlMathFixedDiv(&q.im, in->im, den, frac, 32);
    }
    *out = q;
    return status;
}

// Each square is shifted on its own, so the result can be below the shifted sum: parts 1 and 1
// with shift 1 give 0. A part above 46340 in magnitude has a square that no longer fits a signed
// 32-bit value.
int32_t VlMathFixedComplexSquareNorm(int32_t* out, const VlFixedComplex* c, int32_t shift)
{
    if (out == nullptr || c == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    *out = Add32(ShiftRight32(Mul32(c->im, c->im), shift), ShiftRight32(Mul32(c->re, c->re), shift));
    return VL_OK;
}

int32_t VlMathFixedComplexNorm(int32_t* out, const VlFixedComplex* c)
{
    if (out == nullptr || c == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    const int64_t a = Magnitude(c->re);
    const int64_t b = Magnitude(c->im);
    const int64_t mx = a > b ? a : b;
    const int64_t mn = a > b ? b : a;
    // Approximates the length without a root: 7/8 of the larger part plus half the smaller when
    // they are within a factor of three, otherwise the larger plus an eighth of the smaller. Parts
    // 4000 and 3000 give 7 * 500 + 1500 = 5000; parts 100 and 10 give 101.
    const int64_t norm = mx < 3 * mn ? 7 * (mx >> 3) + (mn >> 1) : mx + (mn >> 3);
    *out = Wrap(static_cast<uint32_t>(static_cast<uint64_t>(norm)));
    return VL_OK;
}

void VlMathFixedComplexPrint(const VlFixedComplex* /*value*/) {}

// ---- Vectors ----------------------------------------------------------------

namespace {

// Returns target minus the bit length of the peak, the shift that makes the peak target bits long.
// A peak of 1000 has 10 bits, so target 14 gives 4 and scales it to 16000; a result below zero
// means a right shift.
int32_t GainShift(uint32_t peak, int32_t target)
{
    return VlMathClz(peak) - 32 + target;
}

}  // namespace

// One shift serves both parts of all samples, which keeps their relative sizes and the phases. The
// peak is found in a full pass before anything is written, so out may be the same array as in.
int32_t VlMathFixedComplexAGC(VlFixedComplex* out, const VlFixedComplex* in, int32_t n, int32_t target)
{
    if (n <= 0) {
        return VL_OK;
    }
    if (out == nullptr || in == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    uint32_t peak = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t a = Magnitude(in[i].re);
        const uint32_t b = Magnitude(in[i].im);
        peak = a > peak ? a : peak;
        peak = b > peak ? b : peak;
    }
    const int32_t sh = GainShift(peak, target);
    for (int32_t i = 0; i < n; ++i) {
        out[i] = {.re = ShiftBy(in[i].re, sh), .im = ShiftBy(in[i].im, sh)};
    }
    return VL_OK;
}

int32_t VlMathFixedAGC(int16_t* out, const int16_t* in, int32_t n, int32_t target)
{
    if (n <= 0) {
        return VL_OK;
    }
    if (out == nullptr || in == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    uint32_t peak = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t a = Magnitude(in[i]);
        peak = a > peak ? a : peak;
    }
    const int32_t sh = GainShift(peak, target);
    for (int32_t i = 0; i < n; ++i) {
        // Only the low 16 bits are kept, without saturation. A target up to 15 bounds magnitudes
        // to 32767; a larger one can flip signs.
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(ShiftBy(in[i], sh)));
    }
    return VL_OK;
}

// Works like the other gain functions but also reports the shift, positive for left, so the caller
// can keep track of the scale. With n <= 0 it succeeds without writing shiftOut.
int32_t VlMathFixedAGCS32(int32_t* out, int32_t* shiftOut, const int32_t* in, int32_t n, int32_t target)
{
    if (n <= 0) {
        return VL_OK;
    }
    if (out == nullptr || shiftOut == nullptr || in == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    uint32_t peak = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t a = Magnitude(in[i]);
        peak = a > peak ? a : peak;
    }
    const int32_t sh = GainShift(peak, target);
    for (int32_t i = 0; i < n; ++i) {
        out[i] = ShiftBy(in[i], sh);
    }
    *shiftOut = sh;
    return VL_OK;
}

// Computes only the outputs for which every tap has an input: 10 samples and 3 taps give 8. The
// first is in[2] * taps[0] + in[1] * taps[1] + in[0] * taps[2]. Output i is stored after its
// inputs are read and later outputs start at in[i + 1], so out may equal in, but not taps.
int32_t VlMathFixedComplexFIR(VlFixedComplex* out, int32_t* outCount, const VlFixedComplex* in, int32_t nIn,
                              const VlFixedComplex* taps, int32_t nTaps, int32_t shift)
{
    if (out == nullptr || outCount == nullptr || in == nullptr || taps == nullptr || nTaps < 1 || nIn < nTaps ||
        shift < 0) {
        return VL_ERR_ARGUMENT;
    }
    for (int32_t i = 0; i <= nIn - nTaps; ++i) {
        VlFixedComplex acc = {.re = 0, .im = 0};
        for (int32_t j = 0; j < nTaps; ++j) {
            // Shift 0 keeps the full products in the accumulator; scaling happens once at the end,
            // by a truncating shift.
            VlMathFixedComplexMAC(&acc, &in[i + nTaps - 1 - j], &taps[j], 0);
        }
        out[i] = {.re = ShiftRight32(acc.re, shift), .im = ShiftRight32(acc.im, shift)};
    }
    *outCount = nIn - nTaps + 1;
    return VL_OK;
}

namespace {

// The search starts from 0 and takes only larger values, so an empty input or one with no positive
// value reports 0 at index 0. Among equal maxima the first index wins.
template <typename Value, typename Count>
void RunningMax(Value* max, int32_t* index, const Value* values, Count n)
{
    Value best = 0;
    int32_t at = 0;
    for (Count i = 0; i < n; ++i) {
        if (values[i] > best) {
            best = values[i];
            at = static_cast<int32_t>(i);
        }
    }
    *max = best;
    if (index != nullptr) {
        *index = at;
    }
}

}  // namespace

int32_t VlMathFixedMax(int32_t* max, int32_t* index, const int32_t* values, uint32_t n)
{
    if (max == nullptr || values == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    RunningMax(max, index, values, n);
    return VL_OK;
}

int32_t VlMathFixedMaxS16(int32_t* max, int32_t* index, const int16_t* values, int32_t n)
{
    if (max == nullptr || values == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    // RunningMax needs the maximum in the element type, so the 16-bit result goes through a local
    // before it is widened.
    int16_t best = 0;
    RunningMax(&best, index, values, n);
    *max = best;
    return VL_OK;
}

int32_t VlMathFixedMaxS64(int64_t* max, int32_t* index, const int64_t* values, int32_t n)
{
    if (max == nullptr || values == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    RunningMax(max, index, values, n);
    return VL_OK;
}

int32_t VlMathFixedTranspose(int32_t* dst, const int32_t* src, uint32_t rows, uint32_t cols)
{
    if (dst == nullptr || src == nullptr || rows == 0 || cols == 0) {
        return VL_ERR_ARGUMENT;
    }
    for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t j = 0; j < cols; ++j) {
            // Indices are formed in size_t so that large shapes do not wrap at 32 bits. In a 2 by
            // 3 source, row 0 column 1 moves from src[1] to dst[2]. The arrays must not overlap,
            // since later reads would meet elements already written.
            dst[static_cast<size_t>(j) * rows + i] = src[static_cast<size_t>(i) * cols + j];
        }
    }
    return VL_OK;
}

// ---- Phasor rotation --------------------------------------------------------

namespace {

// Table index advance per sample for freq (frac fractional bits of a turn).
int32_t ExponentStep(int32_t* step, int32_t freq, int32_t frac)
{
    if (frac < 0 || frac > 30 || freq < 0 || freq > (int32_t{1} << frac)) {
        return VL_ERR_ARGUMENT;
    }
    int64_t s = static_cast<int64_t>(freq) * kVlExponentTableSize;
    if (frac > 0) {
        // Rounds to the nearest table step. With frac 10, freq 256 is a quarter turn and gives 64
        // of 256 entries, while freq 1 gives 0 and so no rotation at all.
        s = (s + (int64_t{1} << (frac - 1))) >> frac;
    }
    if (s == kVlExponentTableSize) {
        s = 0;  // a whole turn per sample is no rotation
    }
    if (s > kVlExponentTableSize) {
        return VL_ERR_FAILED;
    }
    *step = static_cast<int32_t>(s);
    return VL_OK;
}

// Turns the rounded step back into the caller's scale, so appliedFreq is the frequency really used
// rather than the one asked for. It runs after the sample loop, so when frac is too small the
// error comes back with the output already written.
int32_t FinishExponentMult(int32_t* appliedFreq, int32_t step, int32_t frac)
{
    if (frac < kVlExponentTableIndexBits) {
        return VL_ERR_ARGUMENT;
    }
    *appliedFreq = step << (frac - kVlExponentTableIndexBits);
    return VL_OK;
}

}  // namespace

int32_t VlMathFixedComplexExponentMult(VlFixedComplex* out, int32_t* appliedFreq, const VlFixedComplex* in, int32_t n,
                                       int32_t freq, int32_t frac)
{
    if (out == nullptr || appliedFreq == nullptr || in == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    int32_t step = 0;
    const int32_t status = ExponentStep(&step, freq, frac);
    if (status != VL_OK) {
        return status;
    }
    // Each call starts at phase 0, so splitting a signal over several calls restarts the rotation
    // at every block.
    int32_t k = 0;
    for (int32_t i = 0; i < n; ++i) {
        VlMathFixedComplexMult(&out[i], &in[i], &pExponentTable[k], kVlExponentTableFrac);
        k += step;
        // One subtraction is enough, because both k and step are at most 255 before the addition.
        if (k > 255) {
            k -= 256;
        }
    }
    return FinishExponentMult(appliedFreq, step, frac);
}

int32_t VlMathFixedExponentMult(void* out, int32_t* appliedFreq, const void* in, VlComplexGetFn get, VlComplexSetFn set,
                                int32_t inStride, int32_t outStride, int32_t n, int32_t freq, int32_t frac)
{
    if (out == nullptr || appliedFreq == nullptr || in == nullptr || get == nullptr || set == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    int32_t step = 0;
    const int32_t status = ExponentStep(&step, freq, frac);
    if (status != VL_OK) {
        return status;
    }
    const auto* src = static_cast<const uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    int32_t k = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Each sample is fetched into a local, rotated there and then stored through set. Strides
        // are in bytes and may be negative, hence the signed pointer offset.
        VlFixedComplex sample;
        get(&sample, src + static_cast<std::ptrdiff_t>(i) * inStride);
        VlMathFixedComplexMult(&sample, &sample, &pExponentTable[k], kVlExponentTableFrac);
        set(dst + static_cast<std::ptrdiff_t>(i) * outStride, &sample);
        k += step;
        if (k > 255) {
            k -= 256;
        }
    }
    return FinishExponentMult(appliedFreq, step, frac);
}

int32_t VlMathFixedExponentConstMult(VlFixedComplex* out, const VlFixedComplex* in, int32_t n, int32_t angle,
                                     int32_t frac)
{
    const VlComplexExponentTable& d = ComplexExponenLookUpTable;
    if (out == nullptr || in == nullptr || frac < 0 || frac > d.angleFrac) {
        return VL_ERR_ARGUMENT;
    }
    // The stored limits have angleFrac fractional bits and are shifted down to the caller's scale
    // before the comparison.
    const int32_t shift = d.angleFrac - frac;
    if (angle > (d.maxAngle >> shift) || angle < (d.minAngle >> shift)) {
        return VL_ERR_ARGUMENT;
    }
    // The product drops the factor's fractional bits, and the next line drops the angle's. A
    // quarter turn with frac 12 is 6434: times 20861 and rounded by 9 bits it is 262148, and
    // rounded by 12 bits it is index 64.
    const int32_t t = VlMathFixedMult(angle, d.angleToIndex, d.factorFrac);
    int32_t idx = RoundShift32(t, frac);
    // Angles just below a full turn can round up to the entry past the end: 25735 with frac 12
    // gives 256. Mode 2, which VlMathFixedInit sets, wraps this to entry 0; mode 1 would hold the
    // last entry.
    if (idx == d.count) {
        if (d.endMode == 2) {
            idx = 0;
        } else if (d.endMode == 1) {
            idx = d.count - 1;
        }
    }
    if (idx < 0 || idx >= d.count) {
        return VL_ERR_FAILED;
    }
    for (int32_t i = 0; i < n; ++i) {
        VlMathFixedComplexMult(&out[i], &in[i], &d.table[idx], d.tableFrac);
    }
    return VL_OK;
}

// Hands out a pointer to the shared table itself, not a copy, so the caller must not free it and
// sees real entries only after VlMathFixedInit.
int32_t VlMathFixedExponentTableInfoGet(const VlFixedComplex** table, int32_t* count, int32_t* frac, int32_t* indexBits)
{
    if (table == nullptr || count == nullptr || frac == nullptr || indexBits == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    *table = pExponentTable;
    *count = kVlExponentTableSize;
    *frac = kVlExponentTableFrac;
    *indexBits = kVlExponentTableIndexBits;
    return VL_OK;
}

// ---- Sample accessors -------------------------------------------------------

void VlMathFixedComplexS8Get(VlFixedComplex* out, const void* sample)
{
    const auto* p = static_cast<const int8_t*>(sample);
    out->re = p[0];
    out->im = p[1];
}

void VlMathFixedComplexS8Set(void* sample, const VlFixedComplex* value)
{
    auto* p = static_cast<uint8_t*>(sample);
    // Keeps the low 8 bits without saturation, so 200 is stored as a byte that
    // VlMathFixedComplexS8Get reads back as -56.
    p[0] = static_cast<uint8_t>(static_cast<uint32_t>(value->re));
    p[1] = static_cast<uint8_t>(static_cast<uint32_t>(value->im));
}

void VlMathFixedComplexS16Get(VlFixedComplex* out, const void* sample)
{
    int16_t parts[2];
    // Copying through memcpy allows a sample at any byte address, which matters for strides that
    // are not a multiple of two.
    std::memcpy(parts, sample, sizeof(parts));
    out->re = parts[0];
    out->im = parts[1];
}

void VlMathFixedComplexS16Set(void* sample, const VlFixedComplex* value)
{
    // As with bytes, the low 16 bits are kept without saturation: 40000 is stored as -25536.
    const int16_t parts[2] = {static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value->re))),
                              static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value->im)))};
    std::memcpy(sample, parts, sizeof(parts));
}
