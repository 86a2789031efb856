// Kepler orbits of the broadcast ephemeris (IS-GPS-200 table 20-IV) and of
// the almanac (the same algorithm without the harmonic terms).
//   1. record conversions
//   2. Kepler's equation
//   3. ephemeris and almanac orbits
//   4. travel time, Earth rotation, extrapolation
#include "engine/aiding/orbit.h"

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "engine/aiding/geodetic.h"
#include "engine/dsp/trig.h"
#include "engine/runtime/status.h"

namespace {

// ---- 1. record conversions

// The packed record's fields are unaligned and little-endian on every host.
template <typename T>
T LittleEndianField(const void* pRecord, size_t offset)
{
    // Bytes are copied out one at a time, so the record needs no alignment and the host's byte
    // order plays no part.
    const auto* p = static_cast<const uint8_t*>(pRecord) + offset;
    uint64_t v = 0;
    // The lowest address gives the lowest bits: bytes 0x34, 0x12 become 0x1234. The widening to 64
    // bits comes before the shift, so no byte is shifted into the sign bit of an int.
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    using U = std::make_unsigned_t<T>;
    // Going through the unsigned type of the same width keeps the sign bit in place: a 16-bit
    // 0xFFFF read as int16_t gives -1, not 65535.
    return static_cast<T>(static_cast<U>(v));
}

// Expects a local named pRecord. The type given must match the field in width and sign, because it
// decides how many bytes are read and whether the top bit is a sign.
#define EPH_FIELD(type, name) LittleEndianField<type>(pRecord, offsetof(EphemerisData, name))

// Powers of two are exact in a double, so multiplying a 32-bit field by one of these adds no
// rounding error.
constexpr double kTwoM5 = 0.03125;                     // 2^-5
constexpr double kTwoM19 = 1.0 / 524288.0;             // 2^-19
constexpr double kTwoM29 = 1.0 / 536870912.0;          // 2^-29
constexpr double kTwoM31 = 1.0 / 2147483648.0;         // 2^-31
constexpr double kTwoM33 = 1.0 / 8589934592.0;         // 2^-33
constexpr double kTwoM43 = 1.0 / 8796093022208.0;      // 2^-43
constexpr double kTwoM55 = 1.0 / 36028797018963968.0;  // 2^-55
constexpr double kTwoM11 = 1.0 / 2048.0;               // 2^-11

// Almanac factors as ten significant digits.
constexpr double kAlmE = 4.768371582e-07;
// Not quite 2^-23: an angle of 2^23 units (1 sc) comes out about 4e-10 sc too large, some 3 cm
// along the orbit. Swapping in the exact power would shift almanac positions by that order.
constexpr double kAlmAngle = 1.192092896e-07;
constexpr double kAlmRate = 3.637978807e-12;
constexpr double kAlmDeltaI = 1.907348633e-06;
constexpr double kAlmInclinationRef = 0.3;  // sc
constexpr double kAlmAf0 = 9.536743164e-07;
constexpr double kAlmAf1 = 3.637978807e-12;
constexpr double kAlmToa = 4096.0;

}  // namespace

// Scales the packed integers and also derives a, n, sqrtOneMinusE2 and ae, so that the orbit
// routine need not recompute them for each epoch. Both pointers must be non-null. On a PRN error
// the output keeps its earlier contents, an earlier valid = 1 included, so the return code has to
// be checked.
int32_t VlTrackingConvertEphemeris(const EphemerisData* pRecord, EphemerisParams* pParams)
{
    const uint8_t prn = EPH_FIELD(uint8_t, prn);
    if (prn < 1 || prn > 32) return VL_ERR_ORBIT_PRN;
    pParams->prn = prn;
    pParams->health = EPH_FIELD(uint8_t, health);
    // Cleared before the health test and set again only as the last step, so an unhealthy record
    // cannot leave an older valid flag standing over orbit fields that were not refreshed.
    pParams->valid = 0;
    if (pParams->health != 0) return VL_ERR_ORBIT_UNHEALTHY;
    pParams->iode = EPH_FIELD(uint8_t, iode);
    pParams->week = EPH_FIELD(uint16_t, week);
    pParams->toe = EPH_FIELD(uint16_t, toe) * 16.0;
    pParams->toc = EPH_FIELD(uint16_t, toc) * 16.0;
    pParams->crc = EPH_FIELD(int16_t, crc) * kTwoM5;
    pParams->crs = EPH_FIELD(int16_t, crs) * kTwoM5;
    pParams->cic = EPH_FIELD(int16_t, cic) * kTwoM29;
    pParams->cis = EPH_FIELD(int16_t, cis) * kTwoM29;
    pParams->cuc = EPH_FIELD(int16_t, cuc) * kTwoM29;
    pParams->cus = EPH_FIELD(int16_t, cus) * kTwoM29;
    // The largest 32-bit value times 2^-33 is just under 0.5, which keeps 1 - e cos E above 0.5 in
    // Kepler's equation and the root of 1 - e^2 real.
    pParams->e = EPH_FIELD(uint32_t, e) * kTwoM33;
    // Angles arrive in semicircles: a signed 32-bit value times 2^-31 lies in [-1, 1) sc, and pi
    // turns that into radians.
    pParams->m0 = EPH_FIELD(int32_t, m0) * kTwoM31 * kOrbitPi;
    pParams->omega0 = EPH_FIELD(int32_t, omega0) * kTwoM31 * kOrbitPi;
    pParams->omega = EPH_FIELD(int32_t, omega) * kTwoM31 * kOrbitPi;
    pParams->i0 = EPH_FIELD(uint32_t, i0) * kTwoM31 * kOrbitPi;
    pParams->sqrtA = EPH_FIELD(uint32_t, sqrtA) * kTwoM19;
    pParams->deltaN = EPH_FIELD(int16_t, deltaN) * kTwoM43 * kOrbitPi;
    pParams->idot = EPH_FIELD(int16_t, idot) * kTwoM43 * kOrbitPi;
    pParams->omegaDot = EPH_FIELD(int32_t, omegaDot) * kTwoM43 * kOrbitPi;
    pParams->tgd = EPH_FIELD(int8_t, tgd) * kTwoM31;
    pParams->af0 = EPH_FIELD(int32_t, af0) * kTwoM31;
    pParams->af1 = EPH_FIELD(int16_t, af1) * kTwoM43;
    pParams->af2 = EPH_FIELD(int8_t, af2) * kTwoM55;
    pParams->a = pParams->sqrtA * pParams->sqrtA;
    // Mean motion from Kepler's third law plus the broadcast correction; sqrtA must not be zero.
    // With sqrtA = 5153.6, a is about 26559593 m and n about 1.4586e-4 rad/s before deltaN, one
    // revolution in roughly 43077 s.
    pParams->n = std::sqrt(kOrbitMu / (pParams->a * pParams->a * pParams->a)) + pParams->deltaN;
    pParams->sqrtOneMinusE2 = std::sqrt(1.0 - pParams->e * pParams->e);
    pParams->ae = pParams->a * pParams->e;
    pParams->valid = 1;
    return VL_OK;
}

#undef EPH_FIELD

// PRN, health and week are stored even for an unhealthy satellite, while the orbit fields then
// keep what they held. The PRN range is not checked here, unlike in the ephemeris conversion.
int32_t VlTrackingConvertAlmanac(const AlmanacData* pRecord, AlmanacParams* pParams)
{
    if (pRecord == nullptr || pParams == nullptr) return VL_ERR_ARGUMENT;
    pParams->prn = pRecord->prn;
    pParams->health = pRecord->health;
    pParams->week = pRecord->week;
    pParams->valid = 0;
    if (pRecord->health != 0) return VL_ERR_ORBIT_UNHEALTHY;
    pParams->toa = pRecord->toa * kAlmToa;
    pParams->e = pRecord->e * kAlmE;
    pParams->m0 = pRecord->m0 * kAlmAngle * kOrbitPi;
    pParams->omega0 = pRecord->omega0 * kAlmAngle * kOrbitPi;
    pParams->omega = pRecord->omega * kAlmAngle * kOrbitPi;
    pParams->omegaDot = pRecord->omegaDot * kAlmRate * kOrbitPi;
    // The record holds only the offset from 0.3 sc, so deltaI = 0 means an inclination of 54
    // degrees. The sum is formed in semicircles and must be complete before pi is applied.
    pParams->i = (pRecord->deltaI * kAlmDeltaI + kAlmInclinationRef) * kOrbitPi;
    pParams->sqrtA = pRecord->sqrtA * kTwoM11;
    pParams->af0 = pRecord->af0 * kAlmAf0;
    pParams->af1 = pRecord->af1 * kAlmAf1;
    pParams->a = pParams->sqrtA * pParams->sqrtA;
    pParams->n = std::sqrt(kOrbitMu / (pParams->a * pParams->a * pParams->a));
    pParams->sqrtOneMinusE2 = std::sqrt(1.0 - pParams->e * pParams->e);
    pParams->ae = pParams->a * pParams->e;
    pParams->valid = 1;
    return VL_OK;
}

// ---- 2. Kepler's equation

namespace {

// q is kept beside the anomaly because the velocity code needs the same factor: the rate of E is n
// * q.
struct KeplerSolution {
    double e;  // eccentric anomaly, rad
    double q;  // 1 / (1 - e cos E) of the last pass
};

// Newton's method on E - e sin E = m. With m = 1 and ecc = 0.01 the first step is 0.0084147 *
// 1.0054324 = 0.0084604. The angle is not reduced to one turn; after a week of motion m is near 88
// rad, where doubles are 1.4e-14 apart, so the step may never get under the tolerance and the pass
// limit guarantees an end.
KeplerSolution SolveKepler(double m, double ecc)
{
    KeplerSolution s = {m, 1.0};
    for (int32_t pass = 0; pass < kOrbitKeplerPasses; ++pass) {
        s.q = 1.0 / (1.0 - ecc * std::cos(s.e));
        const double delta = (m - s.e + ecc * std::sin(s.e)) * s.q;
        s.e += delta;
        if (std::fabs(delta) <= kOrbitKeplerTolerance) break;
    }
    return s;
}

uint32_t WholeSeconds(double t)
{
    // Written as a negation so that NaN gives 0 as well as zero and negative times. The next line
    // saturates, since converting a double beyond the range of uint32_t is undefined.
    if (!(t > 0.0)) return 0u;
    return t < 4294967295.0 ? static_cast<uint32_t>(t) : UINT32_MAX;
}

}  // namespace

// ---- 3. ephemeris and almanac orbits

int32_t VlTrackingCalcSatVel(const EphemerisParams* pEph, const AgpsTime* pTime, int32_t continueBelowHorizon,
                             VlSatPosVel* pState, int8_t velocityFlag, int8_t clockFlag, double* pElevation,
                             const double* pUserEcef, const double* pUserLla)
{
    // tk folded into half a week of toe; the fold is undone for the second
    // written back, which belongs to the time's own week.
    double t = pTime->seconds + pTime->nanoseconds * 1e-9;
    // The week number is not consulted: the time is taken to lie within half a week of toe. For
    // toe = 597600 and t = 3600, tk is -594000, so a week is added and tk becomes 10800.
    double fold = 0.0;
    double tk = t - pEph->toe;
    if (tk > kOrbitHalfWeekSeconds) {
        fold = -kOrbitWeekSeconds;
    } else if (tk < -kOrbitHalfWeekSeconds) {
        fold = kOrbitWeekSeconds;
    }
    t += fold;
    tk = t - pEph->toe;

    const double m = pEph->m0 + pEph->n * tk;
    const KeplerSolution k = SolveKepler(m, pEph->e);
    const double sinE = std::sin(k.e);
    const double cosE = std::cos(k.e);

    // Only the value 1 turns the clock terms on; otherwise both clock fields of the state keep
    // their old contents and t stays uncorrected, which also affects the second stored at the end.
    if (clockFlag == 1) {
        const double dtr = kOrbitRelativityF * pEph->e * pEph->sqrtA * sinE;
        pState->relativisticCorrection = dtr;
        const double dt = t - pEph->toc;
        const double dtsv = pEph->af0 + pEph->af1 * dt + pEph->af2 * dt * dt + dtr - pEph->tgd;
        pState->clockCorrection = dtsv;
        t -= dtsv;  // the orbit stays at tk of the uncorrected time
    }

    const double nu = VlMathAtan2(pEph->sqrtOneMinusE2 * sinE, cosE - pEph->e);
    const double phi = nu + pEph->omega;
    // The harmonics run at twice the argument of latitude. s2 and c2 serve again in the velocity
    // part, with their roles swapped by differentiation.
    const double s2 = std::sin(2.0 * phi);
    const double c2 = std::cos(2.0 * phi);
    const double du = pEph->cus * s2 + pEph->cuc * c2;
    const double dr = pEph->crs * s2 + pEph->crc * c2;
    const double di = pEph->cis * s2 + pEph->cic * c2;
    const double u = phi + du;
    const double r = pEph->a * (1.0 - pEph->e * cosE) + dr;
    const double inc = pEph->i0 + di + pEph->idot * tk;
    // Longitude of the node in the rotating Earth frame. omega0 refers to the start of the week,
    // so the Earth's turn over toe is removed as well as that over tk; toe must therefore be the
    // plain second of the week, without the fold.
    const double om = pEph->omega0 + (pEph->omegaDot - kOrbitEarthRate) * tk - kOrbitEarthRate * pEph->toe;

    const double cosU = std::cos(u);
    const double sinU = std::sin(u);
    const double cosI = std::cos(inc);
    const double sinI = std::sin(inc);
    const double cosO = std::cos(om);
    const double sinO = std::sin(om);
    const double xp = r * cosU;
    const double yp = r * sinU;
    // The in-plane point (xp, yp) is tilted by the inclination about the node line, then turned by
    // the node longitude about the z axis.
    pState->position[0] = xp * cosO - yp * cosI * sinO;
    pState->position[1] = xp * sinO + yp * cosI * cosO;
    pState->position[2] = yp * sinI;
    pState->prn = pEph->prn;

    double azimuth = 0.0;
    VlTrackingCalcSatElevation(pState->position, pUserEcef, pUserLla, pElevation, &azimuth);
    // Success is returned here too, so the caller must look at the elevation to know whether
    // usable, velocity and time were refreshed or are left from an earlier call.
    if (continueBelowHorizon == 0 && *pElevation < 0.0) return VL_OK;

    pState->usable = (pEph->health == 0 || pEph->health == 3) ? 1 : 0;
    if (velocityFlag == 1) {
        // Time derivatives of the position steps above, by the chain rule. The factor 2 on the
        // harmonic terms comes from differentiating sin and cos of 2 phi.
        const double eDot = pEph->n * k.q;
        const double nuDot = k.q * pEph->sqrtOneMinusE2 * eDot;
        const double uDot = nuDot * (1.0 + 2.0 * (pEph->cus * c2 - pEph->cuc * s2));
        const double rDot = pEph->ae * eDot * sinE + 2.0 * nuDot * (pEph->crs * c2 - pEph->crc * s2);
        const double iDot = pEph->idot + 2.0 * nuDot * (pEph->cis * c2 - pEph->cic * s2);
        const double xpDot = rDot * cosU - r * uDot * sinU;
        const double ypDot = rDot * sinU + r * uDot * cosU;
        const double omDot = pEph->omegaDot - kOrbitEarthRate;
        const double* p = pState->position;
        // The last term is the turning of the node in the Earth frame. It uses the finished
        // position, so position must be written before velocity.
        pState->velocity[0] = xpDot * cosO - ypDot * cosI * sinO + yp * sinI * iDot * sinO - omDot * p[1];
        pState->velocity[1] = xpDot * sinO + ypDot * cosI * cosO - yp * sinI * iDot * cosO + omDot * p[0];
        pState->velocity[2] = ypDot * sinI + yp * cosI * iDot;
        // Taking the fold off again returns to the caller's week: a folded 608400 is stored as
        // 3600. Week and nanoseconds of the state are not touched, and a result at or below zero
        // is stored as 0.
        pState->time.seconds = WholeSeconds(t - fold);
    }
    return VL_OK;
}

int32_t VlAlmanacCalcSatPosVel(const AlmanacParams* pAlm, const AgpsTime* pTime, const double* pUserEcef,
                               const double* pUserLla, uint8_t continueBelowHorizon, int8_t velocityFlag,
                               VlSatPosVel* pState, double* pElevation, double* pAzimuth)
{
    // Whole weeks from the almanac's reference; no fold, nanoseconds ignored.
    const double tk = (static_cast<int32_t>(pTime->week) - static_cast<int32_t>(pAlm->week)) * kOrbitWeekSeconds +
                      pTime->seconds - pAlm->toa;
    const double m = pAlm->m0 + pAlm->n * tk;
    const KeplerSolution k = SolveKepler(m, pAlm->e);
    const double sinE = std::sin(k.e);
    const double cosE = std::cos(k.e);
    double nu = VlMathAtan2(pAlm->sqrtOneMinusE2 * sinE, cosE - pAlm->e);
    // The wrap does not move the satellite beyond rounding, since u is used only through sine and
    // cosine.
    if (nu < 0.0) nu += 2.0 * kOrbitPi;
    const double u = nu + pAlm->omega;
    const double r = pAlm->a * (1.0 - pAlm->e * cosE);
    const double om = pAlm->omega0 + (pAlm->omegaDot - kOrbitEarthRate) * tk - kOrbitEarthRate * pAlm->toa;
    const double cosU = std::cos(u);
    const double sinU = std::sin(u);
    const double cosI = std::cos(pAlm->i);
    const double sinI = std::sin(pAlm->i);
    const double cosO = std::cos(om);
    const double sinO = std::sin(om);
    const double xp = r * cosU;
    const double yp = r * sinU;
    pState->position[0] = xp * cosO - yp * cosI * sinO;
    pState->position[1] = xp * sinO + yp * cosI * cosO;
    pState->position[2] = yp * sinI;

    VlTrackingCalcSatElevation(pState->position, pUserEcef, pUserLla, pElevation, pAzimuth);
    // Below the horizon the time and the relativistic correction also keep their old values.
    if (continueBelowHorizon == 0 && *pElevation < 0.0) return VL_OK;

    if (velocityFlag == 1) {
        // Without harmonics or an inclination rate the radius varies only through E, and the
        // argument of latitude turns at the rate of the true anomaly.
        const double eDot = pAlm->n * k.q;
        const double rDot = pAlm->ae * eDot * sinE;
        const double uDot = k.q * pAlm->sqrtOneMinusE2 * eDot;
        const double xpDot = rDot * cosU - yp * uDot;
        const double ypDot = rDot * sinU + xp * uDot;
        const double omDot = pAlm->omegaDot - kOrbitEarthRate;
        const double* p = pState->position;
        pState->velocity[0] = xpDot * cosO - ypDot * cosI * sinO - omDot * p[1];
        pState->velocity[1] = xpDot * sinO + ypDot * cosI * cosO + omDot * p[0];
        pState->velocity[2] = ypDot * sinI;
    }
    // The requested time is copied whole, with no clock correction, unlike the single second the
    // ephemeris routine stores.
    pState->time = *pTime;
    pState->relativisticCorrection = kOrbitRelativityF * pAlm->e * pAlm->sqrtA * sinE;
    return VL_OK;
}

// ---- 4. travel time, Earth rotation, extrapolation

int32_t VlTrackingCalcSatDistance(VlSatPosVel* pState, const double* pUserEcef, AgpsTime* pTime)
{
    const double dx = pState->position[0] - pUserEcef[0];
    const double dy = pState->position[1] - pUserEcef[1];
    const double dz = pState->position[2] - pUserEcef[2];
    const double range = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double tau = range / kOrbitSpeedOfLight;
    pState->travelTime = tau;
    // The caller's time is replaced in place, so a second call with the same object would subtract
    // another travel time.
    double t = pTime->seconds + pTime->nanoseconds * 1e-9 - tau;
    // Early in a week the signal left in the week before.
    if (t < 0.0 && pTime->week > 0) {
        t += kOrbitWeekSeconds;
        pTime->week = static_cast<uint16_t>(pTime->week - 1);
    }
    if (t > 0.0) {
        const uint32_t whole = static_cast<uint32_t>(t);
        pTime->seconds = whole;
        pTime->nanoseconds = static_cast<uint32_t>((t - whole) * 1e9);
    } else {
        // Reached when t is exactly 0, or when it is negative in week 0, where there is no earlier
        // week to borrow from.
        pTime->seconds = 0;
        pTime->nanoseconds = 0;
    }
    return VL_OK;
}

// Turns the state into the Earth frame at reception. travelTime must already be set, as
// VlTrackingCalcSatDistance does; a zero leaves the state as it is, and each further call rotates
// again.
int32_t VlTrackingCompensateEarthRotation(VlSatPosVel* pState)
{
    const double theta = kOrbitEarthRate * pState->travelTime;
    // Rounded to single precision: for 0.075 s theta is about 5.5e-6, so the cosine becomes
    // exactly 1. Keeping double precision would change positions by a fraction of a millimetre.
    const double c = static_cast<float>(std::cos(theta));
    const double s = static_cast<float>(std::sin(theta));
    double* p = pState->position;
    double* v = pState->velocity;
    // Both old components are saved first, because the second line needs x after p[0] has been
    // overwritten.
    const double x = p[0];
    const double y = p[1];
    p[0] = c * x + s * y;
    p[1] = c * y - s * x;
    const double vx = v[0];
    const double vy = v[1];
    v[0] = c * vx + s * vy;
    v[1] = c * vy - s * vx;
    return VL_OK;
}

int32_t VlSatPosVelExtrapolate(const AgpsTime* /*pTime*/, const AgpsTime* /*pBaseTime*/, VlSatPosVel* pState,
                               const double* /*pUser*/, double dt)
{
    // The limit applies in both directions, and a negative dt steps back in time. The time fields
    // of the state are not advanced here.
    if (std::fabs(dt) > kOrbitExtrapolateMax) return VL_ERR_ORBIT_STEP;
    for (int32_t i = 0; i < 3; ++i) {
        // Position comes first because it needs the velocity from the start of the step. With v =
        // 10, a = 0.5 and dt = 2 it moves 20 + 1 = 21 m, and only then does v become 11.
        pState->position[i] = pState->position[i] + pState->velocity[i] * dt + 0.5 * pState->acceleration[i] * dt * dt;
        pState->velocity[i] = pState->velocity[i] + pState->acceleration[i] * dt;
    }
    return VL_OK;
}
