#include "engine/aiding/orbit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/aiding/geodetic.h"
#include "engine/aiding/testing/orbit_reference.h"
#include "engine/aiding/testing/rinex_nav.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

// A receiver near Boulder, Colorado.
struct User {
    double ecef[3];
    double lla[3];
};

User MakeUser(double latDeg, double lonDeg, double h)
{
    User u = {};
    const double deg[3] = {latDeg, lonDeg, h};
    Lla2Ecef(deg, u.ecef);
    Ecef2Lla(u.ecef, u.lla);
    return u;
}

const User& Boulder()
{
    static const User u = MakeUser(40.015, -105.27, 1655.0);
    return u;
}

double Distance(const double* a, const double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

double Norm(const double* a)
{
    return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

std::vector<VlRinexNavRecord> LoadBroadcast()
{
    std::vector<VlRinexNavRecord> records;
    const std::string path = VlTestSharedFile("data/brdc0010.22n");
    if (path.empty()) return records;
    VlRinexNavRead(path, nullptr, &records);
    return records;
}

AgpsTime At(uint16_t week, double seconds)
{
    AgpsTime t = {};
    t.week = week;
    t.seconds = static_cast<uint32_t>(std::floor(seconds));
    t.nanoseconds = static_cast<uint32_t>(std::llround((seconds - std::floor(seconds)) * 1e9));
    return t;
}

// Real broadcast ephemerides against table 20-IV written out independently.
// Differences the engine makes on purpose, each bounded here:
//  1. The orbit is evaluated at the transmit time before the clock
//     correction (the document uses t = tsv - delta tsv): the positions
//     differ by |delta tsv| x |velocity|; the comparison at 1 mm is made at
//     the same tk, and that offset is checked separately.
//  2. pi is 3.141592653589793, the document's 3.1415926535898: below 1e-9 m.
//  3. Kepler's equation stops at |delta| <= 1e-14 or 21 passes: far below 1 mm.
//  4. The clock correction uses t - toc of the uncorrected time (the document
//     allows it): af1 x delta tsv, below 1e-15 s.
class OrbitBroadcast : public testing::Test {
protected:
    void SetUp() override
    {
        records_ = LoadBroadcast();
        if (records_.empty()) FAIL() << "shared RINEX navigation file not found";
    }
    std::vector<VlRinexNavRecord> records_;
};

TEST_F(OrbitBroadcast, PositionsAndClocksMatchTheUserAlgorithm)
{
    const double offsets[] = {-7200.0, -1800.5, 0.0, 0.25, 3600.0, 7199.75};
    int32_t checked = 0;
    double worstPos = 0.0;
    double worstClock = 0.0;
    for (const VlRinexNavRecord& r : records_) {
        if (r.health != 0.0) continue;
        const EphemerisData packed = orbit_ref::ToPacked(r);
        EphemerisParams eph = {};
        ASSERT_EQ(VlTrackingConvertEphemeris(&packed, &eph), 0);
        ASSERT_EQ(eph.valid, 1);
        // The record carries the RINEX values exactly (they are broadcast integers).
        EXPECT_NEAR(eph.sqrtA, r.sqrtA, 1e-8);
        EXPECT_NEAR(eph.e, r.e, 1e-12);
        const orbit_ref::Ephemeris ref = orbit_ref::FromPacked(packed);
        // The quantised record stands for the broadcast values (RINEX prints
        // twelve digits of them).
        EXPECT_NEAR(ref.m0, r.m0, 1e-10);
        EXPECT_NEAR(ref.omega0, r.omega0, 1e-10);
        EXPECT_NEAR(ref.i0, r.i0, 1e-10);
        EXPECT_NEAR(ref.omega, r.omega, 1e-10);
        EXPECT_NEAR(ref.af0, r.af0, 1e-15);
        EXPECT_NEAR(ref.toc, r.TocSecondsOfWeek(), 1e-9);
        for (double off : offsets) {
            SCOPED_TRACE(testing::Message() << "PRN " << r.prn << " toe " << r.toe << " offset " << off);
            const double tsv = r.toe + off;
            uint16_t week = static_cast<uint16_t>(std::llround(r.week));
            double sow = tsv;
            if (sow >= 604800.0) {
                sow -= 604800.0;
                week++;
            }
            const AgpsTime t = At(week, sow);
            VlSatPosVel state = {};
            state.time = t;
            double el = 0.0;
            ASSERT_EQ(VlTrackingCalcSatVel(&eph, &t, 1, &state, 1, 1, &el, Boulder().ecef, Boulder().lla), 0);
            const orbit_ref::Result same = orbit_ref::Compute(ref, sow);
            const double d = Distance(state.position, same.pos);
            EXPECT_LT(d, 1e-3);
            worstPos = std::max(worstPos, d);
            // 1 mm of range is 3.3 ps.
            EXPECT_NEAR(state.clockCorrection, same.clock, 1e-3 / orbit_ref::kC);
            worstClock = std::max(worstClock, std::fabs(state.clockCorrection - same.clock));

            // Difference 1: the document's corrected time moves the satellite
            // by delta tsv along its path.
            const orbit_ref::Result icd = orbit_ref::Compute(ref, sow - same.clock);
            EXPECT_LE(Distance(state.position, icd.pos), std::fabs(same.clock) * Norm(state.velocity) + 1e-3);

            // Velocity against the central difference of the reference (error
            // of the difference about 4e-6 m/s at +-0.5 s).
            const orbit_ref::Result before = orbit_ref::Compute(ref, sow - 0.5);
            const orbit_ref::Result after = orbit_ref::Compute(ref, sow + 0.5);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(state.velocity[i], after.pos[i] - before.pos[i], 1e-4);

            EXPECT_EQ(state.prn, r.prn);
            EXPECT_EQ(state.usable, 1);
            EXPECT_EQ(state.time.seconds, static_cast<uint32_t>(std::floor(sow - same.clock)));
            EXPECT_NEAR(state.relativisticCorrection, orbit_ref::kF * ref.e * ref.sqrtA * std::sin(same.ek), 1e-15);
            ++checked;
        }
    }
    EXPECT_GT(checked, 1000);
    RecordProperty("worst_position_m", testing::PrintToString(worstPos));
    RecordProperty("worst_clock_s", testing::PrintToString(worstClock));
}

TEST_F(OrbitBroadcast, TimeEarlyInTheNextWeekFoldsOntoALateToe)
{
    const VlRinexNavRecord* late = nullptr;
    for (const VlRinexNavRecord& r : records_) {
        if (r.health == 0.0 && (late == nullptr || r.toe > late->toe)) late = &r;
    }
    ASSERT_NE(late, nullptr);
    ASSERT_GT(late->toe, 590000.0);
    const EphemerisData packed = orbit_ref::ToPacked(*late);
    EphemerisParams eph = {};
    ASSERT_EQ(VlTrackingConvertEphemeris(&packed, &eph), 0);
    const uint16_t nextWeek = static_cast<uint16_t>(std::llround(late->week) + 1);
    const AgpsTime t = At(nextWeek, 3600.0);
    VlSatPosVel state = {};
    state.time = t;
    double el = 0.0;
    VlTrackingCalcSatVel(&eph, &t, 1, &state, 1, 1, &el, Boulder().ecef, Boulder().lla);
    const orbit_ref::Result ref = orbit_ref::Compute(orbit_ref::FromPacked(packed), 604800.0 + 3600.0);
    EXPECT_LT(Distance(state.position, ref.pos), 1e-3);
    // The stored second belongs to the time's own week, not one week on.
    EXPECT_EQ(state.time.week, nextWeek);
    EXPECT_EQ(state.time.seconds, static_cast<uint32_t>(std::floor(3600.0 - ref.clock)));
}

// Almanac orbits: the same algorithm reduced to the almanac's parameters.
// The engine scales with ten-digit decimal factors instead of the powers of
// two; the one that matters is 1.192092896e-07 for 2^-23 sc on M0, omega and
// Omega0, so each record's bound is r x pi x (|M0| + |omega| + |Omega0|) x
// that factor's error, plus 1 mm.
TEST_F(OrbitBroadcast, AlmanacOrbitsMatchTheReducedAlgorithm)
{
    const double angleFactorError = std::fabs(1.192092896e-07 - std::ldexp(1.0, -23));
    int32_t checked = 0;
    for (const VlRinexNavRecord& r : records_) {
        if (r.health != 0.0) continue;
        const uint8_t toaUnits = static_cast<uint8_t>(std::floor(r.toe / 4096.0));
        const AlmanacData alm = orbit_ref::ToAlmanac(r, toaUnits);
        AlmanacParams params = {};
        ASSERT_EQ(VlTrackingConvertAlmanac(&alm, &params), 0);
        const orbit_ref::Almanac ref = orbit_ref::FromAlmanac(alm);
        const EphemerisData packed = orbit_ref::ToPacked(r);
        const orbit_ref::Ephemeris refEph = orbit_ref::FromPacked(packed);
        const double rMax = ref.sqrtA * ref.sqrtA * (1.0 + ref.e);
        const double bound = rMax * kOrbitGpsPi * angleFactorError *
                                 (std::fabs(alm.m0) + std::fabs(alm.omega) + std::fabs(alm.omega0)) +
                             1e-3;
        for (double off : {-7200.0, 0.0, 5400.0, 86400.0}) {
            SCOPED_TRACE(testing::Message() << "PRN " << r.prn << " offset " << off);
            double sow = toaUnits * 4096.0 + off;
            uint16_t week = alm.week;
            if (sow >= 604800.0) {
                sow -= 604800.0;
                week++;
            }
            const AgpsTime t = At(week, std::floor(sow));  // the almanac ignores nanoseconds
            VlSatPosVel state = {};
            double el = 0.0, az = 0.0;
            ASSERT_EQ(VlAlmanacCalcSatPosVel(&params, &t, Boulder().ecef, Boulder().lla, 1, 1, &state, &el, &az), 0);
            double pos[3];
            orbit_ref::ComputeAlmanac(ref, week, std::floor(sow), pos);
            EXPECT_LT(Distance(state.position, pos), bound);
            EXPECT_LT(bound, 0.2);
            EXPECT_EQ(state.time.seconds, t.seconds);
            // Velocity against the reference's central difference.
            double before[3], after[3];
            orbit_ref::ComputeAlmanac(ref, week, std::floor(sow) - 0.5, before);
            orbit_ref::ComputeAlmanac(ref, week, std::floor(sow) + 0.5, after);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(state.velocity[i], after[i] - before[i], 1e-3);
            // Within two hours the almanac model (no harmonic terms, no delta
            // n beyond toa, coarse quantisation) stays within 5 km of the
            // broadcast orbit.
            if (std::fabs(off) <= 7200.0) {
                const double ephT = (week - std::llround(r.week)) * 604800.0 + std::floor(sow);
                const orbit_ref::Result e = orbit_ref::Compute(refEph, ephT);
                EXPECT_LT(Distance(state.position, e.pos), 5000.0);
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 400);
}

// ---- record conversion

TEST(OrbitConvert, RefusesPrnOutsideTheConstellationBeforeStoringAnything)
{
    for (uint8_t prn : {uint8_t{0}, uint8_t{33}}) {
        EphemerisData rec = {};
        rec.prn = prn;
        EphemerisParams out;
        std::memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(VlTrackingConvertEphemeris(&rec, &out), VL_ERR_ORBIT_PRN);
        EXPECT_EQ(out.prn, 0x5A);
        EXPECT_EQ(out.health, 0x5A);
    }
}

TEST(OrbitConvert, UnhealthyRecordsKeepPrnAndHealthButAreNotValid)
{
    EphemerisData rec = {};
    rec.prn = 7;
    rec.health = 1;
    EphemerisParams out = {};
    out.valid = 1;
    EXPECT_EQ(VlTrackingConvertEphemeris(&rec, &out), VL_ERR_ORBIT_UNHEALTHY);
    EXPECT_EQ(out.prn, 7);
    EXPECT_EQ(out.health, 1);
    EXPECT_EQ(out.valid, 0);

    AlmanacData alm = {};
    alm.prn = 9;
    alm.health = 63;
    AlmanacParams ap = {};
    ap.valid = 1;
    EXPECT_EQ(VlTrackingConvertAlmanac(&alm, &ap), VL_ERR_ORBIT_UNHEALTHY);
    EXPECT_EQ(ap.valid, 0);
    EXPECT_EQ(ap.prn, 9);
    EXPECT_EQ(VlTrackingConvertAlmanac(nullptr, &ap), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTrackingConvertAlmanac(&alm, nullptr), VL_ERR_ARGUMENT);
}

TEST(OrbitConvert, InclinationIsReadUnsignedAndScaledByPi)
{
    EphemerisData rec = {};
    rec.prn = 3;
    rec.i0 = 0x80000000u;  // 1 sc read unsigned, -1 sc if it were signed
    rec.sqrtA = 5153u << 19;
    rec.toe = 100;
    rec.toc = 101;
    rec.tgd = -4;
    rec.af2 = 1;
    EphemerisParams out = {};
    ASSERT_EQ(VlTrackingConvertEphemeris(&rec, &out), 0);
    EXPECT_DOUBLE_EQ(out.i0, kOrbitPi);
    EXPECT_DOUBLE_EQ(out.toe, 1600.0);
    EXPECT_DOUBLE_EQ(out.toc, 1616.0);
    EXPECT_DOUBLE_EQ(out.tgd, -4.0 * std::ldexp(1.0, -31));
    EXPECT_DOUBLE_EQ(out.af2, std::ldexp(1.0, -55));
    EXPECT_DOUBLE_EQ(out.a, 5153.0 * 5153.0);
    EXPECT_DOUBLE_EQ(out.n, std::sqrt(kOrbitMu / (out.a * out.a * out.a)));
}

// ---- orbit edge cases

class OrbitSynthetic : public testing::Test {
protected:
    void SetUp() override
    {
        EphemerisData rec = {};
        rec.prn = 12;
        rec.week = 2190;
        rec.toe = 518400 / 16;
        rec.toc = 518400 / 16;
        rec.sqrtA = static_cast<uint32_t>(5153.6 * 524288.0);
        rec.e = static_cast<uint32_t>(0.01 * 8589934592.0);
        rec.i0 = static_cast<uint32_t>(0.31 * 2147483648.0);
        rec.af0 = 1000000;  // about 0.47 ms
        ASSERT_EQ(VlTrackingConvertEphemeris(&rec, &eph_), 0);
    }
    EphemerisParams eph_ = {};
};

TEST_F(OrbitSynthetic, BelowTheHorizonStopsAfterPositionAndClock)
{
    // Find a time at which the satellite is below Boulder's horizon.
    AgpsTime t = At(2190, 518400.0);
    double el = 0.0;
    VlSatPosVel probe = {};
    for (double s = 518400.0; s < 518400.0 + 43200.0; s += 600.0) {
        t = At(2190, s);
        VlTrackingCalcSatVel(&eph_, &t, 1, &probe, 0, 0, &el, Boulder().ecef, Boulder().lla);
        if (el < -0.2) break;
    }
    ASSERT_LT(el, -0.2);
    VlSatPosVel state = {};
    state.usable = 7;
    state.velocity[0] = 11.0;
    state.time.seconds = 42;
    ASSERT_EQ(VlTrackingCalcSatVel(&eph_, &t, 0, &state, 1, 1, &el, Boulder().ecef, Boulder().lla), 0);
    EXPECT_LT(el, 0.0);
    EXPECT_EQ(state.prn, 12);
    EXPECT_GT(Norm(state.position), 2e7);
    EXPECT_NE(state.clockCorrection, 0.0);
    EXPECT_EQ(state.usable, 7);
    EXPECT_EQ(state.velocity[0], 11.0);
    EXPECT_EQ(state.time.seconds, 42u);
    // With continue-below-horizon the rest follows.
    ASSERT_EQ(VlTrackingCalcSatVel(&eph_, &t, 1, &state, 1, 1, &el, Boulder().ecef, Boulder().lla), 0);
    EXPECT_EQ(state.usable, 1);
    EXPECT_NE(state.velocity[0], 11.0);
}

// A signal received 0.05 s into a week left 0.02 s before its start: the
// satellite stood where it was at the end of the previous week, some 80 m
// along its track from where it stood at the week's first instant.
TEST(OrbitTravelTime, TransmitTimeBeforeTheWeekStartFallsInThePreviousWeek)
{
    VlSatPosVel state = {};
    const double user[3] = {0.0, 0.0, 0.0};
    state.position[0] = 0.07 * kOrbitSpeedOfLight;
    AgpsTime t = {2190, 0, 50000000};
    ASSERT_EQ(VlTrackingCalcSatDistance(&state, user, &t), 0);
    EXPECT_DOUBLE_EQ(state.travelTime, 0.07);
    EXPECT_EQ(t.week, 2189);
    EXPECT_EQ(t.seconds, 604799u);
    EXPECT_NEAR(t.nanoseconds, 980000000.0, 2.0);

    AgpsTime u = {2190, 100, 0};
    state.position[0] = 0.075 * kOrbitSpeedOfLight;
    ASSERT_EQ(VlTrackingCalcSatDistance(&state, user, &u), 0);
    EXPECT_EQ(u.seconds, 99u);
    EXPECT_NEAR(u.nanoseconds, 925000000.0, 2.0);
}

TEST(OrbitEarthRotation, RotatesByTheTravelTimeAndLeavesZeroAlone)
{
    VlSatPosVel state = {};
    state.position[0] = 2e7;
    state.position[1] = 1e7;
    state.position[2] = 5e6;
    state.velocity[0] = 100.0;
    state.velocity[1] = -2000.0;
    state.velocity[2] = 3000.0;
    VlSatPosVel zero = state;
    ASSERT_EQ(VlTrackingCompensateEarthRotation(&zero), 0);
    EXPECT_EQ(std::memcmp(zero.position, state.position, sizeof state.position), 0);
    EXPECT_EQ(std::memcmp(zero.velocity, state.velocity, sizeof state.velocity), 0);

    state.travelTime = 0.075;
    VlSatPosVel rotated = state;
    ASSERT_EQ(VlTrackingCompensateEarthRotation(&rotated), 0);
    const double theta = kOrbitEarthRate * 0.075;
    EXPECT_NEAR(rotated.position[0], state.position[0] + theta * state.position[1], 1e-3);
    EXPECT_NEAR(rotated.position[1], state.position[1] - theta * state.position[0], 1e-3);
    EXPECT_EQ(rotated.position[2], state.position[2]);
    EXPECT_EQ(rotated.velocity[2], state.velocity[2]);
    // cos and sin are rounded to single precision: cos stays 1.0f, so the
    // length grows by about theta^2 / 2 x r (0.4 mm).
    EXPECT_NEAR(Norm(rotated.position), Norm(state.position), 1e-3);
}

TEST(OrbitExtrapolate, SecondOrderUpToAMinute)
{
    VlSatPosVel state = {};
    state.position[0] = 1000.0;
    state.velocity[0] = 10.0;
    state.acceleration[0] = 0.5;
    VlSatPosVel s = state;
    ASSERT_EQ(VlSatPosVelExtrapolate(nullptr, nullptr, &s, nullptr, 60.0), 0);
    EXPECT_DOUBLE_EQ(s.position[0], 1000.0 + 600.0 + 0.25 * 3600.0);
    EXPECT_DOUBLE_EQ(s.velocity[0], 40.0);
    s = state;
    EXPECT_EQ(VlSatPosVelExtrapolate(nullptr, nullptr, &s, nullptr, -60.5), VL_ERR_ORBIT_STEP);
    EXPECT_EQ(std::memcmp(&s, &state, sizeof s), 0);
}

}  // namespace
