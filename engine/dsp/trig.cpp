// Angle functions in four divisions: tables and start-up, the guarded double
// arctangent, the 32-bit CORDIC forms, and the Q55 sine, cosine, tangent and
// arctangent with their file-local steps.
#include "engine/dsp/trig.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/dsp/fixed_point.h"
#include "engine/dsp/float_math.h"
#include "engine/runtime/status.h"

namespace {

constexpr int32_t kQ55 = 55;  // fraction bits of the tables: 2^55 = 1.0
constexpr int64_t kOneQ55 = int64_t{1} << kQ55;
// Lies 128 units above 4 * kHalfPiQ55, so a remainder of exactly one turn is kept by Scale instead
// of moving to the next multiple.
constexpr int64_t kTwoPiLimitQ55 = 0x03243F6A8885A380;
constexpr int64_t kHalfPiQ55 = 0x00C90FDAA22168C0;  // 56593902016227520
constexpr int64_t kPiQ55 = 0x01921FB54442D110;
constexpr uint32_t kHalfPiQ30 = 0x6487ED51;       // 1686629713
constexpr int64_t kTwoPiReciprocalQ20 = 166886;   // 2^20 / (2 pi)
constexpr int64_t kHalfPiReciprocalQ20 = 667544;  // 2^20 / (pi / 2)
constexpr int64_t kNodesPerRadianQ20 = 42055285;  // 63 / (pi / 2) * 2^20
constexpr int32_t kSineNodes = 64;
constexpr int32_t kAngleMultiples = 41;
constexpr int32_t kCordicEntries = 40;
constexpr int32_t kCordicSteps64 = 38;

int64_t gValTable[kSineNodes];
int64_t gSinTable[kSineNodes];
int64_t gAngleScaleTable[kAngleMultiples];
int64_t gQuarterScaleTable[4];
int64_t gAtanCordicTable[kCordicEntries];
uint32_t gAtanTaylorTable[3];
int32_t gTrigInitFlagGlobal = 0;

int64_t Q55(double x)
{
    return VlMathDouble2Fixed(x, kQ55, 64);
}

}  // namespace

// Other code reads the tables through these const references; only VlMathTrigInit writes them.
// Until it has run the tables hold zeros, and the fixed-point functions depend on their contents.
const int64_t (&pValTable)[64] = gValTable;
const int64_t (&pSinTable)[64] = gSinTable;
const int64_t (&pAngleScaleTable)[41] = gAngleScaleTable;
const int64_t (&pQuarterScaleTable)[4] = gQuarterScaleTable;
const int64_t (&pAtanCordicTable)[40] = gAtanCordicTable;
const uint32_t (&pAtanTaylorTable)[3] = gAtanTaylorTable;

int32_t VlMathTrigInit()
{
    gTrigInitFlagGlobal = 1;
    // The node angles are summed, not computed as k * nodeStep. Both loops must add in the same
    // way, so that each sine belongs to exactly the angle stored in gValTable.
    const double nodeStep = (std::numbers::pi / 2.0) / 63.0;  // 0.024933275028490423 rad
    double theta = 0.0;
    for (int32_t k = 0; k < kSineNodes; ++k) {
        gSinTable[k] = Q55(std::sin(theta));
        theta += nodeStep;
    }
    theta = 0.0;
    for (int32_t k = 0; k < kSineNodes; ++k) {
        gValTable[k] = Q55(theta);
        theta += nodeStep;
    }
    theta = 0.0;
    // Forty turns are about 251.3 rad, and Q55 in 64 bits ends at 256. A further multiple, 257.6
    // rad, would overflow, so the table length also fixes the argument limit in InTableRange.
    for (int32_t j = 0; j < kAngleMultiples; ++j) {
        gAngleScaleTable[j] = Q55(theta);
        theta += 2.0 * std::numbers::pi;
    }
    // Summed in integers, so the entries are exact multiples of kHalfPiQ55, the same constant that
    // Scale and the reflections use.
    int64_t quarter = 0;
    for (int64_t& entry : gQuarterScaleTable) {
        entry = quarter;
        quarter += kHalfPiQ55;
    }
    for (int32_t j = 0; j < kCordicEntries; ++j) {
        gAtanCordicTable[j] = Q55(std::atan(std::pow(2.0, -j)));
    }
    const double reciprocals[3] = {1.0 / 3.0, 1.0 / 5.0, 1.0 / 7.0};
    for (int32_t i = 0; i < 3; ++i) {
        // 1/3 in Q33 is 2863311530, above the signed 32-bit maximum, which is why the table is
        // unsigned.
        gAtanTaylorTable[i] = static_cast<uint32_t>(static_cast<uint64_t>(VlMathDouble2Fixed(reciprocals[i], 33, 64)));
    }
    return VL_OK;
}

int32_t VlMathTrigIsInitialized()
{
    return gTrigInitFlagGlobal & 0xFF;
}

double VlMathAtan2(double y, double x)
{
    // Without this test a rounding residue would yield a full-size angle: (1e-10, -1e-10) would
    // give 3 pi / 4. The comparison is strict, so a component of exactly 1e-9 is still evaluated.
    if (std::fabs(y) < 1e-9 && std::fabs(x) < 1e-9) {
        return 0.0;
    }
    return std::atan2(y, x);
}

// ---- 32-bit CORDIC ----------------------------------------------------------

namespace {

// Vectoring steps without the clamp; the angle has frac fractional bits. The
// vector runs in 64 bits so that the CORDIC gain (1.65) and the mirrored most
// negative x cannot overflow; inside the 32-bit range the results are the same.
int32_t Cordic32(int64_t x, int64_t y, int32_t n, int32_t frac)
{
    // Each step turns the vector towards y = 0 by atan(2^-i) and adds the signed angle to z. Since
    // y = 0 counts as positive, a vector already on the axis is turned away and back, leaving a
    // small residual. With n <= 0 the result is 0.
    int32_t z = 0;
    const int32_t steps = n > kCordicEntries ? kCordicEntries : n;
    for (int32_t i = 0; i < steps; ++i) {
        // Truncates the Q55 entry to the caller's scale, so each step can lose up to one unit:
        // atan(1) at frac 12 becomes 3216.
        const int32_t a =
            static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(gAtanCordicTable[i] >> (kQ55 - frac))));
        const int64_t xs = x >> i;
        const int64_t ys = y >> i;
        if (y < 0) {
            x -= ys;
            y += xs;
            z -= a;
        } else {
            x += ys;
            y -= xs;
            z += a;
        }
    }
    return z;
}

// 29 is the largest scale at which pi still fits a signed 32-bit result; above it the shift by 29
// - frac in the four-quadrant form would also turn negative.
bool CordicFracValid(int32_t frac)
{
    return frac >= 0 && frac <= 29;
}

}  // namespace

int32_t VlMathTrigFixedAtanCordic(int32_t x, int32_t y, int32_t n, int32_t frac)
{
    if (!CordicFracValid(frac)) {
        return 0;
    }
    const int32_t z = Cordic32(x, y, n, frac);
    // The step angles can add up to more than pi/2. For (0, 4096) with 7 steps at frac 12 the sum
    // is 6436, and the limit 1686629713 >> 18 = 6433 cuts it back.
    const int32_t limit = static_cast<int32_t>(kHalfPiQ30 >> (30 - frac));
    return z > limit ? limit : (z < -limit ? -limit : z);
}

int32_t VlMathTrigFixedAtan2Cordic(int32_t x, int32_t y, int32_t n, int32_t frac)
{
    if (!CordicFracValid(frac)) {
        return 0;
    }
    if (x >= 0) {
        return VlMathTrigFixedAtanCordic(x, y, n, frac);
    }
    // The vector is mirrored into the right half plane, where the steps converge. It is widened
    // before the negation because the most negative x has no 32-bit opposite.
    const int32_t z = Cordic32(-static_cast<int64_t>(x), y, n, frac);
    // One shift less than for pi/2 doubles the value: at frac 12 this is 12867. z is not clamped
    // here, so (-4096, 0) with 7 steps gives 12867 + 4 = 12871.
    const int32_t pi = static_cast<int32_t>(kHalfPiQ30 >> (29 - frac));
    return y >= 0 ? pi - z : -pi - z;
}

// ---- Q55 functions ----------------------------------------------------------

namespace {

struct Reduced {
    int64_t remainder;
    int32_t multiple;
};

// Range reduction by a table of multiples; factor = 2^20 / period.
Reduced Scale(int64_t v, const int64_t* multiples, int32_t count, int64_t limit, int64_t factor)
{
    auto clampIndex = [count](int64_t k) { return static_cast<int32_t>(k < 0 ? 0 : (k >= count ? count - 1 : k)); };
    // v >> 35 is Q20 and factor is Q20, so the product is Q40 and its integer part estimates the
    // multiple. Truncation can put it one too low: for 2 pi it gives 0. The comparisons below
    // therefore allow one step either way, with the index held inside the table.
    int32_t k = clampIndex((((v >> 35) * factor) >> 40) & 0xFFF);
    int64_t r = v - multiples[k];
    if (r < 0) {
        k = clampIndex(k - 1);
        r = v - multiples[k];
    } else if (r > limit) {
        k = clampIndex(k + 1);
        r = v - multiples[k];
    }
    return {.remainder = r, .multiple = k};
}

// Nearest of the 64 sine-table nodes to c (0 <= c <= pi/2).
int32_t ExtractKey_Q(int64_t c)
{
    // Computes the node number in Q20 and rounds it: c = 1.0 rad gives 40.107, hence node 40 at
    // 0.99733 rad and a remainder of 0.00267.
    const int32_t q20 = static_cast<int32_t>(c >> 35);
    const int32_t scaled = static_cast<int32_t>((static_cast<int64_t>(q20) * kNodesPerRadianQ20) >> 20);
    int32_t rounded = 0;
    VlMathFixedRound(&rounded, scaled, 20);
    const int32_t e = rounded >> 20;
    return e < 0 ? 0 : (e > kSineNodes - 1 ? kSineNodes - 1 : e);
}

// 1 - u^2/2 + u^4/24 in Q55 for a remainder u of at most half a node step.
int64_t TaylorCos_Q(int64_t u)
{
    // Half a node step is 0.01247 rad, below 2^-6, so u in Q37 fits the 32-bit cast. A coarser
    // node grid would break that. The factor 89478485 below is 2^31 / 24.
    const int64_t w = static_cast<int32_t>(u >> 18);    // Q37
    const int64_t q2 = (w * w) >> 31;                   // u^2, Q43
    int64_t q4 = (q2 * q2 + (int64_t{1} << 30)) >> 31;  // u^4, Q55
    q4 = (q4 * 89478485 + (int64_t{1} << 30)) >> 31;    // u^4 / 24
    return kOneQ55 - ((q2 >> 1) << 12) + q4;
}

// u - u^3/6 in Q55.
int64_t TaylorSin_Q(int64_t u)
{
    // The first dropped term, u^5 / 120, is about 2.5e-12 at half a node step and bounds the
    // accuracy of sine and cosine.
    const int64_t w = static_cast<int32_t>(u >> 18);  // Q37
    int64_t t = (w * w) >> 31;                        // Q43
    t = (w * t) >> 31;                                // u^3, Q49
    t = (t * 357913941) >> 31;                        // u^3 / 6
    return u - (t << 6);
}

struct SineCosine {
    int64_t s;
    int64_t c;
};

// Sine and cosine of c in [0, pi/2] from the nearest node and the Taylor terms.
SineCosine NodeSineCosine(int64_t c)
{
    const int32_t e = ExtractKey_Q(c);
    const int64_t t = c - gValTable[e];
    // The Taylor steps work on the magnitude; the sign of t then picks the sum or difference form
    // of the addition theorems.
    const int64_t u = t < 0 ? -t : t;
    const int64_t cu = TaylorCos_Q(u);
    const int64_t su = TaylorSin_Q(u);
    const int64_t sinE = gSinTable[e];
    // Node 63 is pi/2, so the cosine of node e is the sine of node 63 - e and no cosine table is
    // needed.
    const int64_t cosE = gSinTable[kSineNodes - 1 - e];
    const int64_t a = VlMathFixedMult64(cu, sinE, kQ55);
    const int64_t b = VlMathFixedMult64(su, cosE, kQ55);
    const int64_t d = VlMathFixedMult64(cu, cosE, kQ55);
    const int64_t f = VlMathFixedMult64(su, sinE, kQ55);
    if (t < 0) {
        return {.s = a - b, .c = d + f};
    }
    return {.s = a + b, .c = d - f};
}

struct Quadrant {
    int64_t c;  // angle within the quadrant, 0..pi/2
    int32_t q;  // 0..3
};

bool InTableRange(double x)
{
    return std::fabs(x) <= 40.0 * 2.0 * std::numbers::pi;  // false for NaN
}

// Removes whole turns first, then quarters. The magnitude must have passed InTableRange, or the
// Q55 conversion leaves the 64-bit range. For exactly 2 pi the turn count stays 0 and the result
// is quarter 3 with c = pi/2.
Quadrant Reduce(double magnitude)
{
    const int64_t v = Q55(magnitude);
    const Reduced turn = Scale(v, gAngleScaleTable, kAngleMultiples, kTwoPiLimitQ55, kTwoPiReciprocalQ20);
    const Reduced quarter = Scale(turn.remainder, gQuarterScaleTable, 4, kHalfPiQ55, kHalfPiReciprocalQ20);
    int64_t c = quarter.remainder;
    // A remainder of a whole turn leaves the last quarter a little over pi/2.
    c = c < 0 ? 0 : (c > kHalfPiQ55 ? kHalfPiQ55 : c);
    return {.c = c, .q = quarter.multiple};
}

}  // namespace

double VlMathTrigSin(double x)
{
    if (!InTableRange(x)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const bool negative = x < 0.0;
    Quadrant r = Reduce(std::fabs(x));
    // In the odd quarters sin(pi/2 + c) = sin(pi/2 - c), so the angle is reflected. For x = 2.0,
    // quarter 1 with c = 0.4292 becomes 1.1416, whose sine is 0.9093. The lower half turn and a
    // negative x each flip the sign.
    if (r.q == 1 || r.q == 3) {
        r.c = kHalfPiQ55 - r.c;
    }
    const double s = VlMathFixed2Double(NodeSineCosine(r.c).s, kQ55);
    return negative != (r.q >= 2) ? -s : s;
}

double VlMathTrigCos(double x)
{
    if (!InTableRange(x)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    Quadrant r = Reduce(std::fabs(x));
    if (r.q == 1 || r.q == 3) {
        r.c = kHalfPiQ55 - r.c;
    }
    const double c = VlMathFixed2Double(NodeSineCosine(r.c).c, kQ55);
    return (r.q == 1 || r.q == 2) ? -c : c;
}

double VlMathTrigTan(double x)
{
    if (!InTableRange(x)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const Quadrant r = Reduce(std::fabs(x));
    const SineCosine sc = NodeSineCosine(r.c);
    const double s = VlMathFixed2Double(sc.s, kQ55);
    const double c = VlMathFixed2Double(sc.c, kQ55);
    // No reflection here: in the odd quarters tan(c + pi/2) = -cos(c) / sin(c). Quarters 0 and 2
    // agree because the tangent has period pi.
    const double t = (r.q == 0 || r.q == 2) ? s / c : -c / s;
    return x < 0.0 ? -t : t;
}

namespace {

// Vectoring on int64 with the full Q55 table; the last step's X, Y updates are
// skipped. X > 0.
int64_t AtanCordic(int64_t X, int64_t Y)
{
    int64_t z = 0;
    for (int32_t j = 0; j < kCordicSteps64; ++j) {
        // The last step needs only the sign of Y to choose its angle, so updating the vector again
        // would have no effect on z.
        const bool last = j == kCordicSteps64 - 1;
        const int64_t xs = X >> j;
        const int64_t ys = Y >> j;
        if (Y < 0) {
            if (!last) {
                X += -ys;
                Y += xs;
            }
            z -= gAtanCordicTable[j];
        } else {
            if (!last) {
                X += ys;
                Y -= xs;
            }
            z += gAtanCordicTable[j];
        }
    }
    return z;
}

// u - u^3/3 + u^5/5 with u in Q38 (|u| < 2^-7); result in Q38.
int64_t AtanTaylor(uint64_t u)
{
    // u is below 2^31, so its square stays below 2^62 and fits the unsigned product.
    const uint64_t u2 = (u * u) >> 38;
    const uint64_t u3 = (u2 * u) >> 38;
    const uint64_t u5 = (u3 * u2) >> 38;
    const uint64_t third = (u3 * gAtanTaylorTable[0]) >> 33;
    const uint64_t fifth = (u5 * gAtanTaylorTable[1]) >> 33;
    return static_cast<int64_t>(u - third + fifth);
}

// atan of a non-negative magnitude in Q55.
int64_t AtanMagnitudeQ55(double x)
{
    const int32_t e = VlMathDoubleExponentGet(x);
    if (e < -7) {
        const uint64_t u = static_cast<uint32_t>(static_cast<uint64_t>(VlMathDouble2Fixed(x, 38, 32)));
        return AtanTaylor(u) << 17;
    }
    // X and Y are 1 and x, both divided by 2^e, since only their ratio matters: x = 6 gives 0.25
    // and 1.5. At e = -7 X is 2^62, which still leaves room for the CORDIC gain of 1.65; a smaller
    // e would overflow, hence the series below 2^-7. From e = 56 on, X is 0 and the angle tends to
    // pi/2.
    const int64_t X = e >= 56 ? 0 : int64_t{1} << (55 - e);
    const int64_t Y = static_cast<int64_t>(VlMathDoubleMantissaGet(x) << 3);
    return AtanCordic(X, Y);
}

}  // namespace

double VlMathTrigAtan(double x)
{
    if (std::isnan(x)) {
        return x;
    }
    // Taken from the sign bit, not a comparison, so that -0.0 returns -0.0.
    const bool negative = std::signbit(x);
    const double magnitude = std::fabs(x);
    double a = 0.0;
    if (VlMathDoubleExponentGet(magnitude) < -7) {
        const uint64_t u = static_cast<uint32_t>(static_cast<uint64_t>(VlMathDouble2Fixed(magnitude, 38, 32)));
        a = VlMathFixed2Double(AtanTaylor(u), 38);
    } else {
        a = VlMathFixed2Double(AtanMagnitudeQ55(magnitude), kQ55);
    }
    return negative ? -std::fabs(a) : a;
}

double VlMathTrigAtan2(double y, double x)
{
    // A zero x returns 0.0 for every y, before the division; std::atan2 would give plus or minus
    // pi/2 for a nonzero y.
    if (x == 0.0) {
        return 0.0;
    }
    const double ratio = std::fabs(y / x);
    if (std::isnan(ratio)) {
        return ratio;
    }
    const int64_t a = AtanMagnitudeQ55(ratio);
    int64_t r = 0;
    // The first-quadrant angle is moved to its quadrant by signs. (-1, -1) has ratio 1 and a =
    // pi/4, giving pi/4 - pi = -3 pi / 4. y = 0 takes the lower branch, so (0, -1) gives -pi.
    if (y > 0.0) {
        r = x > 0.0 ? a : kPiQ55 - a;
    } else {
        r = x > 0.0 ? -a : a - kPiQ55;
    }
    return VlMathFixed2Double(r, kQ55);
}
