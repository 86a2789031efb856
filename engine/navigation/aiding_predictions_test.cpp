/*
 * Checks the aiding predictions against geometry worked out separately from the shared test sky.
 * The fixture places a receiver at a known position, with known velocity, clock bias, clock drift
 * and atmospheric delay, and loads these into a zeroed tracking context. Helpers then derive the
 * expected range, Doppler and local direction from the sky's own satellite positions, and the
 * tests compare them with what the functions under test write. Two closing groups need no sky: one
 * feeds hand-made positions to the range and Doppler limits, the other checks time differences.
 */
#include "engine/navigation/aiding_predictions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/navigation/testing/first_fix_sky.h"
#include "engine/navigation/wgs84.h"

namespace {

using ffsky::kC;
using ffsky::kLambda;

constexpr double kLatDeg = 40.015, kLonDeg = -105.27, kHeight = 1655.0;
// The fixture predicts for 60 s after the sky's kToe, and the helpers use the same instant, so
// both sides of a comparison refer to one epoch.
constexpr double kT = ffsky::kToe + 60.0;
constexpr double kBiasM = 1500.0;
constexpr double kDriftMps = 30.0;
constexpr double kAtmosphere = 4.5;

// North, east, up of the ECEF difference d at the given latitude and
// longitude, from the textbook rotation.
void Local(const double* d, double latDeg, double lonDeg, double* neu)
{
    // The results are in the units of d, not normalised; LocalDirection divides by the length
    // afterwards.
    const double la = latDeg * std::numbers::pi / 180.0, lo = lonDeg * std::numbers::pi / 180.0;
    neu[0] = -std::sin(la) * std::cos(lo) * d[0] - std::sin(la) * std::sin(lo) * d[1] + std::cos(la) * d[2];
    neu[1] = -std::sin(lo) * d[0] + std::cos(lo) * d[1];
    neu[2] = std::cos(la) * std::cos(lo) * d[0] + std::cos(la) * std::sin(lo) * d[1] + std::sin(la) * d[2];
}

// ECEF velocity of a local (north, east, up) velocity: the transpose rotation.
void EcefOfLocal(const double* neu, double* v)
{
    const double la = kLatDeg * std::numbers::pi / 180.0, lo = kLonDeg * std::numbers::pi / 180.0;
    v[0] = -std::sin(la) * std::cos(lo) * neu[0] - std::sin(lo) * neu[1] + std::cos(la) * std::cos(lo) * neu[2];
    v[1] = -std::sin(la) * std::sin(lo) * neu[0] + std::cos(lo) * neu[1] + std::cos(la) * std::sin(lo) * neu[2];
    v[2] = std::cos(la) * neu[0] + std::sin(la) * neu[2];
}

// The expected values come from the inherited sky, while t_ is what the tested functions read.
// user_ has to describe the same place as enuOriginEcef in the context, or the two sides diverge.
class Aiding : public ffsky::Sky {
protected:
    void SetUp() override
    {
        ffsky::Sky::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so this check stops
        // the fixture from building on a sky that was not set up.
        if (HasFatalFailure()) return;
        ffsky::GeodeticToEcef(kLatDeg, kLonDeg, kHeight, user_);
        t_ = std::make_unique<VlTracking>();
        std::memset(t_.get(), 0, sizeof(VlTracking));
        // The non-zero fill makes scratch memory start out dirty: code relying on zeroed scratch
        // would show up, and the line-of-sight test can see that the pad was cleared.
        pad_.assign(200000, 0xA5);
        t_->workPad = pad_.data();
        t_->workPadSize = static_cast<uint32_t>(pad_.size());
        t_->predictedSatInfo = &info_;
        std::memcpy(t_->enuOriginEcef, user_, sizeof user_);
        t_->clockBiasM = kBiasM;
        t_->clockDriftD = kDriftMps;
        t_->rotatingPrn = 1;
        // One delay for all PRNs lets ExpectedRange add a single constant whichever satellite it
        // is asked about.
        for (float& d : t_->prnAtmosphericDelay) d = static_cast<float>(kAtmosphere);
        SetVelocity(&t_->velTraject, 10.0, -5.0, 0.5);
        time_ = AgpsTime{ffsky::kWeek, static_cast<uint32_t>(kT), 0};
    }
    static void SetVelocity(VlUserPosTraject* p, double n, double e, double u)
    {
        p->e[VL_TRAJECT_VEL_NORTH] = n;
        p->e[VL_TRAJECT_VEL_EAST] = e;
        p->e[VL_TRAJECT_VEL_UP] = u;
    }

    // Geometric range from a receiver moving with local velocity neu (m/s) at
    // time t.
    double Range(uint8_t prn, const double* neu, double t) const
    {
        // The receiver moves in a straight line and is at user_ exactly at kT, so ranges taken
        // just before and after kT contain both the satellite's motion and the receiver's.
        double v[3], p[3], pos[3], tau = 0.0, clock = 0.0;
        EcefOfLocal(neu, v);
        for (int i = 0; i < 3; ++i) p[i] = user_[i] + v[i] * (t - kT);
        SatelliteSeen(prn, t, p, pos, &tau, &clock);
        return ffsky::Distance(pos, p);
    }
    // Expected Doppler (Hz): range rate by central difference plus the drift.
    double ExpectedDoppler(uint8_t prn, const double* neu) const
    {
        // The two ranges lie 0.1 s apart, centred on kT. A growing range lowers the frequency,
        // hence the minus sign, and the clock drift counts as extra range rate: 30 m/s alone gives
        // about -158 Hz at 5.255 cycles per metre.
        const double h = 0.05;
        const double rate = (Range(prn, neu, kT + h) - Range(prn, neu, kT - h)) / (2 * h);
        return -(rate + kDriftMps) / kLambda;
    }
    double ExpectedRange(uint8_t prn) const
    {
        double pos[3], tau = 0.0, clock = 0.0;
        SatelliteSeen(prn, kT, user_, pos, &tau, &clock);
        // The receiver clock bias and the atmosphere lengthen the pseudo-range, while a satellite
        // clock that runs ahead shortens it by its offset times the speed of light.
        return ffsky::Distance(pos, user_) + kBiasM - clock * kC + kAtmosphere;
    }
    void LocalDirection(uint8_t prn, double* neu) const
    {
        double pos[3], tau = 0.0, clock = 0.0;
        SatelliteSeen(prn, kT, user_, pos, &tau, &clock);
        const double d[3] = {pos[0] - user_[0], pos[1] - user_[1], pos[2] - user_[2]};
        Local(d, kLatDeg, kLonDeg, neu);
        // With unit length, the up component is the sine of the elevation, and east over north
        // gives the azimuth, which is how the first test reads the vector.
        const double n = std::sqrt(neu[0] * neu[0] + neu[1] * neu[1] + neu[2] * neu[2]);
        for (int i = 0; i < 3; ++i) neu[i] /= n;
    }
    // Leaves only the first n satellites with an ephemeris.
    void KeepOnly(int n)
    {
        int kept = 0;
        for (int prn = 1; prn <= 32; ++prn) {
            if (!have_[prn]) continue;
            if (kept < n)
                ++kept;
            else {
                // The ephemeris record and the have_ mark are cleared together, so the tested code
                // and the expected side keep working from the same set of satellites.
                eph_->records[prn] = {};
                have_[prn] = false;
            }
        }
        ASSERT_EQ(kept, n);
    }

    double user_[3];
    std::unique_ptr<VlTracking> t_;
    std::vector<uint8_t> pad_;
    AgpsTime time_;
    AgpsAiding list_ = {};
};

TEST_F(Aiding, DopplerRangeAndDirectionsAgainstTheIndependentOrbit)
{
    const double mask = 5.0 * std::numbers::pi / 180.0;
    ASSERT_EQ(CalcAidingTracking(t_.get(), &time_, mask, &list_, 10, 0, 0), 0);
    const std::vector<uint8_t> visible = Visible(user_, kT, mask);
    // Requiring at least six satellites keeps the loop below from passing on a list that is nearly
    // empty.
    ASSERT_GE(visible.size(), 6u);
    ASSERT_EQ(list_.count, std::min<size_t>(visible.size(), 16));
    const double neu[3] = {10.0, -5.0, 0.5};
    uint8_t last = 0;
    for (int i = 0; i < list_.count; ++i) {
        const AgpsAidingEntry& e = list_.entries[i];
        EXPECT_GT(e.prn, last) << "ascending PRN order";
        last = e.prn;
        EXPECT_EQ(e.source, AGPS_AIDING_SOURCE_EPHEMERIS);
        EXPECT_EQ(e.reserved, 0);
        EXPECT_NEAR(e.doppler, ExpectedDoppler(e.prn, neu), 1.0) << int(e.prn);
        EXPECT_NEAR(e.pseudoRange, ExpectedRange(e.prn), 5.0) << int(e.prn);
        double d[3];
        LocalDirection(e.prn, d);
        const double elevation = std::asin(d[2]);
        const double azimuth = std::atan2(d[1], d[0]);  // clockwise from north
        EXPECT_NEAR(e.elevation / AGPS_AIDING_ELEVATION_PER_RAD, elevation, 1e-3) << int(e.prn);
        // The cast reads the stored azimuth as signed, so directions west of north compare as
        // negative angles, the form atan2 returns.
        EXPECT_NEAR(static_cast<int16_t>(e.azimuth) / AGPS_AIDING_AZIMUTH_PER_RAD, azimuth, 1e-3) << int(e.prn);
    }
}

TEST_F(Aiding, StandingReceiverSeesOnlyTheSatelliteMotionAndTheDrift)
{
    // The trajectory still holds 10, -5 and 0.5 m/s from SetUp. Expecting the Doppler of a
    // receiver at rest therefore proves that the standing flag overrides that velocity.
    t_->standingFlag = 1.0;
    ASSERT_EQ(CalcAidingTracking(t_.get(), &time_, 0.1, &list_, 10, 0, 0), 0);
    const double still[3] = {0.0, 0.0, 0.0};
    ASSERT_GT(list_.count, 0);
    for (int i = 0; i < list_.count; ++i)
        EXPECT_NEAR(list_.entries[i].doppler, ExpectedDoppler(list_.entries[i].prn, still), 1.0);
}

TEST_F(Aiding, TheCombinedFiltersVelocityWhenItIsTrusted)
{
    SetVelocity(&t_->rangeVelTraject, -20.0, 15.0, 0.0);
    const double rv[3] = {-20.0, 15.0, 0.0}, v[3] = {10.0, -5.0, 0.5};
    // The range filter's velocity is expected only for quality 3.5 with the marker at 0. Quality
    // exactly 3.0 does not pass, so the comparison is strict, and a marker of 1 rejects even the
    // good quality.
    struct Case {
        double quality;
        int16_t bigRange;
        const double* expect;
    } cases[] = {{3.5, 0, rv}, {3.0, 0, v}, {3.5, 1, v}, {0.5, 0, v}};
    for (const Case& c : cases) {
        t_->velQuality = c.quality;
        t_->bigRangeEpochMarker = c.bigRange;
        ASSERT_EQ(CalcAidingTracking(t_.get(), &time_, 0.1, &list_, 10, 0, 0), 0);
        for (int i = 0; i < list_.count; ++i)
            EXPECT_NEAR(list_.entries[i].doppler, ExpectedDoppler(list_.entries[i].prn, c.expect), 1.0)
                << c.quality << " " << c.bigRange;
    }
}

TEST_F(Aiding, SeventeenSatellitesAreCountedAsSixteen)
{
    // The list has room for a seventeenth entry that is written but not counted. The fill byte
    // 0xEE is 238, outside PRN 1 to 32, so entries left alone are not taken for written ones, and
    // entry 17 must still hold it.
    KeepOnly(17);
    AgpsAiding list;
    std::memset(&list, 0xEE, sizeof list);
    // Below the nadir: every satellite with an ephemeris is above the mask.
    ASSERT_EQ(CalcAidingTracking(t_.get(), &time_, -2.0, &list, 10, 0, 0), 0);
    EXPECT_EQ(list.count, 16);
    int written = 0;
    for (const AgpsAidingEntry& e : list.entries)
        if (e.prn >= 1 && e.prn <= 32) ++written;
    EXPECT_EQ(written, 17);
    EXPECT_EQ(list.entries[17].prn, 0xEE);
}

TEST_F(Aiding, ASatelliteExactlyOnTheMaskIsLeftOut)
{
    ASSERT_EQ(CalcAidingTracking(t_.get(), &time_, 0.1, &list_, 10, 0, 0), 0);
    const uint8_t prn = list_.entries[0].prn;
    const int before = list_.count;
    // The mask is the elevation the first run stored as a double, not the scaled value in the
    // list, whose rounding could move it off the exact boundary. The second run uses the same
    // time, so equality is really reached.
    const double mask = t_->aidingSatStates[prn].elevation;
    ASSERT_EQ(CalcAidingTracking(t_.get(), &time_, mask, &list_, 10, 0, 0), 0);
    for (int i = 0; i < list_.count; ++i) EXPECT_NE(list_.entries[i].prn, prn);
    EXPECT_LT(list_.count, before);
}

TEST_F(Aiding, NothingToPredictIsAnError)
{
    for (auto& r : eph_->records) r = {};
    // The stale count of 5 shows that the function resets the count itself even when it returns an
    // error.
    list_.count = 5;
    EXPECT_EQ(CalcAidingTracking(t_.get(), &time_, 0.1, &list_, 10, 0, 0), -6);
    EXPECT_EQ(list_.count, 0);
    // The horizon list is never an error for being empty.
    list_.count = 5;
    EXPECT_EQ(FindSatsAboveHorizon(t_.get(), &time_, 0.1, &list_, 10), 0);
    EXPECT_EQ(list_.count, 0);
}

TEST_F(Aiding, SatellitesAboveTheHorizonWithoutDopplerOrRange)
{
    const double mask = 10.0 * std::numbers::pi / 180.0;
    AgpsAiding list;
    // The fill pattern marks the fields this function must not write. The byte comparisons below
    // detect a write to Doppler, pseudo-range or azimuth.
    std::memset(&list, 0x7F, sizeof list);
    const std::vector<uint8_t> pad(pad_);
    ASSERT_EQ(FindSatsAboveHorizon(t_.get(), &time_, mask, &list, 10), 0);
    std::vector<uint8_t> visible = Visible(user_, kT, mask);
    // The list is expected in PRN order, so the reference list is sorted before the entries are
    // compared by index.
    std::sort(visible.begin(), visible.end());
    ASSERT_EQ(list.count, std::min<size_t>(visible.size(), 16));
    AgpsAidingEntry untouched;
    std::memset(&untouched, 0x7F, sizeof untouched);
    for (int i = 0; i < list.count; ++i) {
        const AgpsAidingEntry& e = list.entries[i];
        EXPECT_EQ(e.prn, visible[i]);
        // The quick screen's elevation (no light time, its own up direction) is
        // within a few mrad.
        EXPECT_NEAR(e.elevation / AGPS_AIDING_ELEVATION_PER_RAD, Elevation(e.prn, user_, kT), 5e-3);
        EXPECT_EQ(std::memcmp(&e.doppler, &untouched.doppler, sizeof e.doppler), 0);
        EXPECT_EQ(std::memcmp(&e.pseudoRange, &untouched.pseudoRange, sizeof e.pseudoRange), 0);
        EXPECT_EQ(e.azimuth, untouched.azimuth);
    }
    // The scratch came from a copy of the cursor: the pad's owner keeps it.
    EXPECT_EQ(t_->workPad, pad_.data());
    EXPECT_EQ(t_->workPadSize, pad_.size());
    // Too small a pad for the scratch.
    t_->workPadSize = 100;
    EXPECT_EQ(FindSatsAboveHorizon(t_.get(), &time_, mask, &list, 10), -6);
}

TEST_F(Aiding, LineOfSightVectorsOfTheChannels)
{
    const std::vector<uint8_t> visible = Visible(user_, kT, 0.2);
    ASSERT_GE(visible.size(), 3u);
    // Channel 1 keeps PRN 0 from the initialiser and stands for an unassigned channel.
    FmSnapChannel channels[4] = {};
    channels[0].prn = visible[0];
    channels[2].prn = visible[1];
    channels[3].prn = 0xFF;  // no such satellite: keeps its vector
    float vectors[4][3];
    // No component of a unit vector can be 9, so a vector still holding 9 was certainly not
    // written.
    for (auto& v : vectors) v[0] = v[1] = v[2] = 9.0f;
    ASSERT_EQ(CalcLOS(t_.get(), &time_, channels, 4, vectors), 0);
    for (int i : {0, 2}) {
        double d[3];
        LocalDirection(static_cast<uint8_t>(channels[i].prn), d);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(vectors[i][k], d[k], 1e-5) << i << " " << k;
    }
    for (int i : {1, 3})
        for (int k = 0; k < 3; ++k) EXPECT_EQ(vectors[i][k], 9.0f);
    // The whole pad was cleared.
    for (uint8_t b : pad_) ASSERT_EQ(b, 0);
    // Clearing 100 bytes still works, so the call gets as far as the scratch allocation and
    // returns that result, -108, rather than the -6 of a pad that cannot be cleared.
    t_->workPadSize = 100;
    EXPECT_EQ(CalcLOS(t_.get(), &time_, channels, 4, vectors), -108);
}

TEST(SatelliteRangeDoppler, PlausibilityLimits)
{
    // Satellite straight overhead a user on the equator at longitude 0,
    // receding at v m/s: Doppler -v * L1/c.
    const double user[3] = {6378137.0, 0.0, 0.0}, lla[3] = {0.0, 0.0, 0.0}, still[3] = {0.0, 0.0, 0.0};
    const AgpsTime time = {2190, 100, 0};
    // The limit cases sit just either side of the bounds, such as 9999.5 and 10000.5 Hz. The range
    // case has a geometric distance of only 20181863 m; the bias of 9e7 m lifts it above 1e8, so
    // the limit applies to the corrected range. The zero position uses 1e-10 components, so an
    // exact comparison with zero would not catch it.
    struct Case {
        const char* name;
        double pos[3];
        double rate;  // m/s away from the user
        double bias;
        int32_t result;
    } cases[] = {
        {"plain", {26560000.0, 0.0, 0.0}, 1000.0, 0.0, 0},
        {"just inside", {26560000.0, 0.0, 0.0}, 9999.5 / kAidingL1CyclesPerMetre, 0.0, 0},
        {"Doppler beyond 10 kHz", {26560000.0, 0.0, 0.0}, 10000.5 / kAidingL1CyclesPerMetre, 0.0, -6},
        {"range beyond 1e8 m", {26560000.0, 0.0, 0.0}, 0.0, 9e7, -6},
        {"zero position", {0.0, 1e-10, -1e-10}, 0.0, 0.0, -6},
        {"far away", {2e8, -2e8, 1.5e8}, 0.0, 0.0, -6},
    };
    for (const Case& c : cases) {
        const double vel[3] = {c.rate, 0.0, 0.0};
        double el = 0.0, az = 0.0, range = 0.0, doppler = 0.0;
        EXPECT_EQ(CalcSatsRangeDoppler(c.pos, vel, user, still, lla, &time, 1e-4, c.bias, 0.0, 2.0, &el, &az, &range,
                                       &doppler),
                  c.result)
            << c.name;
        if (c.result == 0) {
            EXPECT_NEAR(doppler, -c.rate * 1575.42e6 / 299792458.0, 1e-3) << c.name;
            // The satellite clock of 1e-4 s takes off 29979.2458 m and the atmosphere adds 2 m, so
            // with zero bias the expected range is 20151885.7542 m.
            EXPECT_NEAR(range, 26560000.0 - 6378137.0 - 1e-4 * 299792458.0 + 2.0 + c.bias, 1e-6) << c.name;
            EXPECT_NEAR(el, std::numbers::pi / 2, 1e-9) << c.name;
        }
    }
}

TEST(TimeDifference, WeeksSecondsAndNanoseconds)
{
    // The first case crosses a week boundary: second 0 of week 1 is one second after second 604799
    // of week 0. The last keeps the full -1023 weeks, so no week rollover is applied to the
    // difference.
    struct Case {
        AgpsTime a, b;
        double expect;
    } cases[] = {
        {{1, 0, 0}, {0, 604799, 0}, 1.0},
        {{2190, 100, 500000000}, {2190, 99, 0}, 1.5},
        {{2190, 0, 0}, {2191, 0, 0}, -604800.0},
        {{0, 0, 0}, {1023, 0, 0}, -1023.0 * 604800.0},
    };
    for (const Case& c : cases) {
        double d = 0.0;
        EXPECT_EQ(VlTimeDiffdbl(&c.a, &c.b, &d), 0);
        EXPECT_DOUBLE_EQ(d, c.expect);
    }
    double d = 0.0;
    const AgpsTime a = {};
    EXPECT_EQ(VlTimeDiffdbl(nullptr, &a, &d), -1);
    EXPECT_EQ(VlTimeDiffdbl(&a, &a, nullptr), -1);
}

}  // namespace
