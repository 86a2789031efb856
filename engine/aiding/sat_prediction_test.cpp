/*
 * Checks the satellite predictor end to end, comparing its positions, elevations, travel times and
 * cache rows with separate computations on real broadcast orbits. The fixture fills an aiding data
 * manager with ephemeris and almanac records of one epoch, places a receiver and creates the
 * prediction object, so a test starts from known data. A test then steers the predictor through
 * satellite masks of expired records, record health flags, the Kalman stage and the state it
 * passes in, and reads back the result code, the source, the state and the cache row. The state
 * struct carries history from one call to the next, so tests that reuse it depend on the order of
 * their calls.
 */
#include "engine/aiding/sat_prediction.h"

#include <gtest/gtest.h>
#include <GeographicLib/Geocentric.hpp>
#include <GeographicLib/LocalCartesian.hpp>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/aiding/geodetic.h"
#include "engine/aiding/testing/orbit_reference.h"
#include "engine/aiding/testing/rinex_nav.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

// Expiry as the test wants it: satellite masks of expired records.
uint32_t gEphemerisExpired = 0;
uint32_t gAlmanacExpired = 0;

// Stands in for the manager's expiry check and serves both the broadcast and the SA collection, so
// one mask expires a satellite in both. Bit prn - 1 stands for a PRN: PRN 5 is 0x10. The return
// value reports only that the check ran; the verdict goes to pResult.
int32_t EphemerisExpired(void*, const AgpsTime*, uint32_t, uint32_t satelliteMask, uint32_t* pResult)
{
    *pResult = (gEphemerisExpired & satelliteMask) != 0 ? 1 : 0;
    return 0;
}

int32_t AlmanacExpired(void*, const AgpsTime*, uint32_t, uint32_t satelliteMask, uint32_t* pResult)
{
    *pResult = (gAlmanacExpired & satelliteMask) != 0 ? 1 : 0;
    return 0;
}

constexpr uint16_t kWeek = 2190;
// Six whole days into the GPS week: 6 x 86400 = 518400. The tests stay within about twenty minutes
// of it, far from the week's end at 604800.
constexpr double kToe = 518400.0;  // first epoch of the file

double Distance(const double* a, const double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Splits seconds of week into whole seconds and nanoseconds: 519634.5 gives 519634 and 500000000.
// The rounding removes the binary error of values such as 519005.1. The week is fixed and nothing
// carries into it, so the argument must lie in 0 to below 604800.
AgpsTime At(double sow)
{
    return AgpsTime{.week = kWeek,
                    .seconds = static_cast<uint32_t>(std::floor(sow)),
                    .nanoseconds = static_cast<uint32_t>(std::llround((sow - std::floor(sow)) * 1e9))};
}

// The aiding data manager with the real broadcast ephemerides of the first
// epoch and almanac records made from them; a receiver near Boulder.
class Prediction : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string path = VlTestSharedFile("data/brdc0010.22n");
        std::vector<VlRinexNavRecord> all;
        // A fatal failure here makes the framework skip the test body, but TearDown still runs.
        if (path.empty() || !VlRinexNavRead(path, nullptr, &all)) FAIL() << "shared RINEX file not found";
        // The masks are globals and outlive the fixture object, so a mask set by one test would
        // expire records in the next one without this reset.
        gEphemerisExpired = 0;
        gAlmanacExpired = 0;
        ASSERT_EQ(AdmInit(&adm_), 0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_ALMANAC, "Almanac", sizeof(VlAgpsAlmanacCollection), nullptr, nullptr,
                           nullptr, nullptr, AlmanacExpired, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_EPHEMERIS, "Ephemeris", sizeof(VlAgpsEphemerisCollection), nullptr,
                           nullptr, nullptr, nullptr, EphemerisExpired, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_IONOSPHERE, "Ionosphere", 64, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, 4, "LtEphemeris", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_SA_EPHEMERIS, "SaEphemeris", sizeof(VlAgpsEphemerisCollection), nullptr,
                           nullptr, nullptr, nullptr, EphemerisExpired, nullptr),
                  0);
        // The default set leaves SA-ephemeris out. The test of the fallback order relies on that
        // and adds the type itself.
        ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, VL_ADM_DEFAULT_ALLOWED), 0);
        void* p = nullptr;
        ASSERT_EQ(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_EPHEMERIS, &p), 0);
        eph_ = static_cast<VlAgpsEphemerisCollection*>(p);
        ASSERT_EQ(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_ALMANAC, &p), 0);
        alm_ = static_cast<VlAgpsAlmanacCollection*>(p);
        for (const VlRinexNavRecord& r : all) {
            // The range test must come before the array access, because the PRN is the index. The
            // last condition skips a repeated PRN, so the first record of a satellite at this
            // epoch wins.
            if (r.toe != kToe || r.prn < 1 || r.prn > 32 || eph_->records[r.prn].prn != 0) continue;
            eph_->records[r.prn] = orbit_ref::ToPacked(r);
            // The cast truncates 126.5625 to 126, and 126 x 4096 = 516096, so the almanac's
            // reference time lies 2304 s before kToe.
            alm_->records[r.prn] = orbit_ref::ToAlmanac(r, static_cast<uint8_t>(kToe / 4096.0));
            // The reference is unpacked from the stored record and not taken from the RINEX
            // values. Both sides then share the rounding of the packed format, and the comparisons
            // measure the orbit computation alone.
            ref_[r.prn] = orbit_ref::FromPacked(eph_->records[r.prn]);
            // Unhealthy satellites are still loaded into the collections; they are just kept out
            // of the list the tests draw from.
            if (r.health == 0.0) healthy_.push_back(static_cast<uint8_t>(r.prn));
        }
        ASSERT_GT(healthy_.size(), 20u);
        const double deg[3] = {40.015, -105.27, 1655.0};
        // The input is in degrees and metres, while the predictors want the geodetic position in
        // radians. Converting back from ECEF gives that form and keeps both user positions
        // consistent.
        Lla2Ecef(deg, user_);
        ASSERT_EQ(Ecef2Lla(user_, userLla_), 0);
        ASSERT_EQ(VlPredictedSatInfoCreate(&info_, &adm_, VLAGPS_DEFAULT_AWT_ELEVATION_VALIDITY_PERIOD), 0);
    }
    void TearDown() override { AdmDestroy(&adm_); }

    // The satellite of the list that stands highest (or lowest) at a time.
    uint8_t Pick(double sow, bool highest)
    {
        uint8_t best = 0;
        // Both start values lie outside the possible range of -pi/2 to pi/2, so the first
        // satellite that can be predicted replaces them.
        double bestEl = highest ? -10.0 : 10.0;
        for (uint8_t prn : healthy_) {
            VlSatPosVel s = {};
            double el = 0.0;
            uint32_t source = 0;
            const AgpsTime t = At(sow);
            // The query writes a cache row, so it runs on a copy. Without it, picking a satellite
            // would leave rows in info_ that the cache tests would then find.
            VlPredictedSatInfo scratch = info_;
            if (VlGetSatsAboveHorizon(&scratch, prn, &s, user_, userLla_, &t, &el, VL_PRED_FLAG_EPHEMERIS, &source) !=
                0)
                continue;
            if (highest ? el > bestEl : el < bestEl) {
                bestEl = el;
                best = prn;
            }
        }
        // Zero means that no satellite could be predicted. It is not a valid PRN, so a caller can
        // test for it.
        return best;
    }

    // Stamps the state with the requested time and keeps everything else in it. A zeroed state
    // therefore tests a first prediction, and a reused one tests the paths that depend on earlier
    // positions and times.
    int32_t Predict(uint8_t prn, VlSatPosVel* s, double sow, uint32_t flags, uint16_t mode, uint32_t* pSource,
                    uint8_t force = 0)
    {
        s->time = At(sow);
        return VlPredictedSatInfoPosAndVel(&info_, prn, s, user_, userLla_, &s->time, flags, pSource, mode, force);
    }

    VlAdm adm_ = {};
    // These two point into the manager's own collections, so writing a health flag or a disabled
    // flag through them changes what the next prediction reads. They must not be used after
    // AdmDestroy.
    VlAgpsEphemerisCollection* eph_ = nullptr;
    VlAgpsAlmanacCollection* alm_ = nullptr;
    // Indexed by PRN like the collections, with row 0 unused.
    orbit_ref::Ephemeris ref_[33] = {};
    std::vector<uint8_t> healthy_;
    double user_[3] = {};
    double userLla_[3] = {};
    VlPredictedSatInfo info_ = {};
};

// Independent light-time solution: the position at transmit time T - tau
// seen in the Earth-fixed frame of reception (Sagnac rotation included), by
// iteration to convergence.
void ReferenceAtReception(const orbit_ref::Ephemeris& e, const double* user, double sow, double pos[3])
{
    // A start near the true travel time. The satellite moves at about 4 km/s, so an error in tau
    // shrinks by a factor of roughly 1e5 with each pass, and ten passes go far beyond convergence.
    double tau = 0.07;
    for (int i = 0; i < 10; ++i) {
        const orbit_ref::Result r = orbit_ref::Compute(e, sow - tau);
        // The Earth turns by about 7.29e-5 x 0.07 = 5.1e-6 rad during the flight, some 130 m at
        // orbit radius. Leaving this out would swamp the 2 mm limit used on the result.
        const double th = orbit_ref::kOmegaE * tau;
        pos[0] = std::cos(th) * r.pos[0] + std::sin(th) * r.pos[1];
        pos[1] = std::cos(th) * r.pos[1] - std::sin(th) * r.pos[0];
        pos[2] = r.pos[2];
        // The range is taken from the rotated position, because the user position belongs to the
        // Earth-fixed frame of reception.
        tau = Distance(pos, user) / orbit_ref::kC;
    }
}

// Elevation and azimuth at Boulder against GeographicLib's local frame.
// The differences the engine makes on purpose: its travel time is taken
// from the position before the Earth rotation (and, in the two-step route,
// from the position at reception): below 1 mm of orbit; its elevation comes
// from the unrotated position: omega_e x tau x r, below 1e-5 rad.
TEST_F(Prediction, ElevationAndAzimuthMatchAnIndependentComputation)
{
    // The library wants the flattening, 1 - b/a, as its second argument. Using the engine's own
    // axes keeps an ellipsoid mismatch out of the comparison.
    const GeographicLib::Geocentric earth(kGeoSemiMajorA, 1.0 - kGeoSemiMinorB / kGeoSemiMajorA);
    const GeographicLib::LocalCartesian frame(40.015, -105.27, 1655.0, earth);
    // The half second makes the nanosecond part of the time count.
    const double sow = kToe + 1234.5;
    int32_t above = 0;
    for (uint8_t prn : healthy_) {
        SCOPED_TRACE(testing::Message() << "PRN " << int(prn));
        VlSatPosVel s = {};
        uint32_t source = 0;
        ASSERT_EQ(Predict(prn, &s, sow, VL_PRED_FLAG_EPHEMERIS | VL_PRED_FLAG_ALMANAC, 0, &source), 0);
        EXPECT_EQ(source, VL_PRED_SOURCE_EPHEMERIS);
        double ref[3];
        ReferenceAtReception(ref_[prn], user_, sow, ref);
        EXPECT_LT(Distance(s.position, ref), 2e-3);

        double lat = 0, lon = 0, h = 0, e = 0, n = 0, u = 0;
        earth.Reverse(ref[0], ref[1], ref[2], lat, lon, h);
        frame.Forward(lat, lon, h, e, n, u);
        const double refEl = std::atan2(u, std::hypot(e, n));
        const double refAz = std::atan2(e, n);
        EXPECT_NEAR(s.elevation, refEl, 1e-5);
        double el = 0.0, az = 0.0;
        VlTrackingCalcSatElevation(s.position, user_, userLla_, &el, &az);
        // This elevation comes from the rotated position, unlike s.elevation, so the limit can be
        // much tighter: 2 mm at 20000 km is only 1e-10 rad.
        EXPECT_NEAR(el, refEl, 1e-8);
        // The two azimuths may use different ranges. The remainder removes whole turns, so 350
        // degrees and -10 degrees compare as equal.
        EXPECT_NEAR(std::remainder(az - refAz, 2 * kGeoPi), 0.0, 1e-8);

        // The cache row holds the elevation and the transmit time.
        double rowEl = 0.0;
        AgpsTime rowTime = {};
        uint32_t rowSource = 0;
        ASSERT_EQ(VlPredictedSatInfoElevetionGet(&info_, prn, &rowEl, &rowTime, &rowSource), 0);
        EXPECT_EQ(rowEl, s.elevation);
        // The row does not repeat the source the call returned: the call reports 1 for a broadcast
        // ephemeris, while the row of a full ephemeris prediction carries 16.
        EXPECT_EQ(rowSource, VL_PRED_SOURCE_SA_EPHEMERIS);
        double back = 0.0;
        const AgpsTime t = At(sow);
        VlTimeDiffDouble(&t, &rowTime, &back);
        // The difference is the first time minus the second, so requested minus transmit time is
        // the travel time. The limit leaves room for the rounding of the row to whole nanoseconds.
        EXPECT_NEAR(back, s.travelTime, 1e-8);
        if (s.elevation > 0.0) {  // 20200 km overhead to about 25800 km on the horizon
            EXPECT_GT(s.travelTime, 0.066);
            EXPECT_LT(s.travelTime, 0.090);
        }
        // The caller's time is never moved to the transmit time.
        EXPECT_EQ(s.time.week, kWeek);
        if (s.elevation > 0.0) ++above;
    }
    // Guards against a vacuous pass: the travel time limits above are checked only for satellites
    // over the horizon.
    EXPECT_GE(above, 4);
}

TEST_F(Prediction, AboveHorizonQueryGivesElevationAndCacheRowEvenBelow)
{
    const double sow = kToe + 600.0;
    const uint8_t low = Pick(sow, false);
    ASSERT_NE(low, 0);
    VlSatPosVel s = {};
    // A positive start value, so a query that wrote no elevation would fail the check for a
    // negative one.
    double el = 1.0;
    uint32_t source = 0;
    const AgpsTime t = At(sow);
    ASSERT_EQ(VlGetSatsAboveHorizon(&info_, low, &s, user_, userLla_, &t, &el, VL_PRED_FLAG_EPHEMERIS, &source), 0);
    EXPECT_LT(el, 0.0);
    EXPECT_EQ(source, VL_PRED_SOURCE_EPHEMERIS);
    double rowEl = 0.0;
    AgpsTime rowTime = {};
    uint32_t rowSource = 0;
    ASSERT_EQ(VlPredictedSatInfoElevetionGet(&info_, low, &rowEl, &rowTime, &rowSource), 0);
    EXPECT_EQ(rowEl, el);
    // The row keeps the requested time here, because the query computes no travel time. A full
    // prediction stores the transmit time instead.
    EXPECT_EQ(rowTime.seconds, t.seconds);
    EXPECT_EQ(rowSource, VL_PRED_SOURCE_EPHEMERIS);

    // No travel time in the query: within the 0.07 s of motion of the full one.
    const uint8_t high = Pick(sow, true);
    VlSatPosVel full = {};
    ASSERT_EQ(Predict(high, &full, sow, VL_PRED_FLAG_EPHEMERIS, 1, &source), 0);
    ASSERT_EQ(VlGetSatsAboveHorizon(&info_, high, &s, user_, userLla_, &t, &el, VL_PRED_FLAG_EPHEMERIS, &source), 0);
    EXPECT_GT(el, 0.0);
    // In 0.07 s the satellite covers less than 300 m, which at 20000 km is about 1.4e-5 rad.
    EXPECT_NEAR(el, full.elevation, 5e-5);

    // Expired ephemeris: the almanac answers.
    gEphemerisExpired = 1u << (high - 1);
    ASSERT_EQ(VlGetSatsAboveHorizon(&info_, high, &s, user_, userLla_, &t, &el,
                                    VL_PRED_FLAG_EPHEMERIS | VL_PRED_FLAG_ALMANAC, &source),
              0);
    EXPECT_EQ(source, VL_PRED_SOURCE_ALMANAC);
    EXPECT_NEAR(el, full.elevation, 2e-4);  // almanac model within a km
    // Neither kind allowed.
    EXPECT_EQ(VlGetSatsAboveHorizon(&info_, high, &s, user_, userLla_, &t, &el, 0, &source), VL_ERR_PRED_EXPIRED);
    // The query before left a positive elevation in el, so the zero shows that the failing call
    // cleared the output.
    EXPECT_EQ(el, 0.0);
    EXPECT_EQ(VlGetSatsAboveHorizon(nullptr, high, &s, user_, userLla_, &t, &el, 3, &source), VL_ERR_ARGUMENT);
}

TEST_F(Prediction, CacheRefusesIndexesPastTheLastPrn)
{
    const AgpsTime t = At(kToe);
    EXPECT_EQ(VlPredictedSatInfoElevetionSet(&info_, 33, 0.5, t, 8), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPredictedSatInfoElevetionSet(&info_, 32, 0.5, t, 8), 0);
    // Row 0 is a valid cache index, although predictions refuse PRN 0.
    EXPECT_EQ(VlPredictedSatInfoElevetionSet(&info_, 0, 0.25, t, 1), 0);
    EXPECT_EQ(VlPredictedSatInfoElevetionSet(nullptr, 1, 0.5, t, 8), VL_ERR_ARGUMENT);
    double el = 0.0;
    AgpsTime rowTime = {};
    uint32_t source = 0;
    EXPECT_EQ(VlPredictedSatInfoElevetionGet(&info_, 33, &el, &rowTime, &source), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPredictedSatInfoElevetionGet(&info_, 1, nullptr, &rowTime, &source), VL_ERR_ARGUMENT);
    ASSERT_EQ(VlPredictedSatInfoElevetionGet(&info_, 32, &el, &rowTime, &source), 0);
    EXPECT_EQ(el, 0.5);
    EXPECT_EQ(source, 8u);
    ASSERT_EQ(VlPredictedSatInfoElevetionClearAll(&info_), 0);
    for (uint32_t i = 0; i < VL_PRED_CACHE_ROWS; ++i) {
        ASSERT_EQ(VlPredictedSatInfoElevetionGet(&info_, i, &el, &rowTime, &source), 0);
        EXPECT_EQ(el, 0.0);
        EXPECT_EQ(VlTimeIsZERO(&rowTime), 1);
        EXPECT_EQ(source, 0u);
    }
    // Re-creation keeps the cache and sets the Kalman stage again.
    VlPredictedSatInfoElevetionSet(&info_, 5, 0.125, t, 8);
    VlPredictedSatInfoClearKalStage(&info_);
    EXPECT_EQ(info_.kalmanStage, 0);
    ASSERT_EQ(VlPredictedSatInfoCreate(&info_, &adm_, 60), 0);
    EXPECT_EQ(info_.kalmanStage, 1);
    // The period is passed in seconds and held in milliseconds.
    EXPECT_EQ(info_.elevationValidityMs, 60000u);
    EXPECT_EQ(info_.cache[5].elevation, 0.125);
    EXPECT_EQ(VlPredictedSatInfoSizeof(), sizeof(VlPredictedSatInfo));
    void* iono = nullptr;
    EXPECT_EQ(VlPredictedSatInfoGetIonoData(&info_, &iono), 0);
    EXPECT_NE(iono, nullptr);
}

TEST_F(Prediction, AlmanacElevationCacheHitsAndExpires)
{
    const double sow = kToe + 300.0;
    const uint8_t prn = Pick(sow, true);
    ASSERT_NE(prn, 0);
    // Creation sets the Kalman stage, and while it is set no cached row is taken. The hit below
    // could not happen without this call.
    VlPredictedSatInfoClearKalStage(&info_);
    VlSatPosVel s = {};
    uint32_t source = 0;
    ASSERT_EQ(Predict(prn, &s, sow, VL_PRED_FLAG_ALMANAC, 0, &source), 0);
    EXPECT_EQ(source, VL_PRED_SOURCE_ALMANAC);
    const VlSatPosVel first = s;

    // Within 60 s: the cached elevation, position untouched.
    const double cached = info_.cache[prn].elevation;
    // An impossible result for the highest satellite, so the next check proves that the elevation
    // was written from the cache.
    s.elevation = -1.0;
    ASSERT_EQ(Predict(prn, &s, sow + 30.0, VL_PRED_FLAG_ALMANAC, 0, &source), 0);
    EXPECT_EQ(source, VL_PRED_SOURCE_ALMANAC);
    EXPECT_EQ(s.elevation, cached);
    EXPECT_EQ(std::memcmp(s.position, first.position, sizeof s.position), 0);

    // Forced: computed anew.
    ASSERT_EQ(Predict(prn, &s, sow + 30.0, VL_PRED_FLAG_ALMANAC, 0, &source, 1), 0);
    EXPECT_NE(std::memcmp(s.position, first.position, sizeof s.position), 0);
    VlSatPosVel moved = s;

    // Mode 1 (or the Kalman stage) never takes the cached row.
    ASSERT_EQ(Predict(prn, &s, sow + 40.0, VL_PRED_FLAG_ALMANAC, 1, &source), 0);
    EXPECT_NE(std::memcmp(s.position, moved.position, sizeof s.position), 0);
    moved = s;

    // 60 s after the row: expired.
    const double rowSow = info_.cache[prn].time.seconds + info_.cache[prn].time.nanoseconds * 1e-9;
    ASSERT_EQ(Predict(prn, &s, rowSow + 60.0, VL_PRED_FLAG_ALMANAC, 0, &source), 0);
    EXPECT_NE(std::memcmp(s.position, moved.position, sizeof s.position), 0);
}

TEST_F(Prediction, AlmanacCacheRefusesARowFromTheFuture)
{
    const double sow = kToe + 300.0;
    const uint8_t prn = Pick(sow, true);
    VlPredictedSatInfoClearKalStage(&info_);
    // A row stamped a week ahead (a week counted wrong, a clock set back):
    // its age is negative, not recent.
    AgpsTime future = At(sow);
    future.week = kWeek + 1;
    // The elevation is a plausible but recognisable value, so it turns up in the result only if
    // the row was used.
    ASSERT_EQ(VlPredictedSatInfoElevetionSet(&info_, prn, 1.2345, future, VL_PRED_SOURCE_ALMANAC), 0);
    VlSatPosVel s = {};
    uint32_t source = 0;
    ASSERT_EQ(Predict(prn, &s, sow, VL_PRED_FLAG_ALMANAC, 0, &source), 0);
    EXPECT_NE(s.elevation, 1.2345);
    // The state started at zero, and a cache hit leaves the position alone. A large distance from
    // the Earth's axis therefore proves a full computation.
    EXPECT_GT(std::sqrt(s.position[0] * s.position[0] + s.position[1] * s.position[1]), 1e6);
    // One second ahead too.
    AgpsTime ahead = At(sow + 1.0);
    // The prediction above replaced the planted row with its own, so a new one is needed.
    ASSERT_EQ(VlPredictedSatInfoElevetionSet(&info_, prn, 1.2345, ahead, VL_PRED_SOURCE_ALMANAC), 0);
    ASSERT_EQ(Predict(prn, &s, sow, VL_PRED_FLAG_ALMANAC, 0, &source), 0);
    EXPECT_NE(s.elevation, 1.2345);
}

TEST_F(Prediction, FlagsChooseTheKindsAndFailuresFallThrough)
{
    const uint8_t prn = healthy_.front();
    VlSatPosVel s = {};
    // A value no prediction returns, so the zero below shows that the source is cleared on
    // failure.
    uint32_t source = 99;
    EXPECT_EQ(Predict(prn, &s, kToe, 0, 1, &source), VL_ERR_PRED_NO_KIND);
    EXPECT_EQ(source, 0u);

    // Expired ephemeris; SA-ephemeris is not allowed: the almanac answers.
    gEphemerisExpired = 1u << (prn - 1);
    EXPECT_EQ(Predict(prn, &s, kToe, VL_PRED_FLAG_EPHEMERIS | VL_PRED_FLAG_ALMANAC, 1, &source), 0);
    EXPECT_EQ(source, VL_PRED_SOURCE_ALMANAC);
    // Without the almanac the SA attempt's code (the manager: type not allowed).
    EXPECT_LT(Predict(prn, &s, kToe, VL_PRED_FLAG_EPHEMERIS, 1, &source), 0);
    EXPECT_EQ(source, 0u);
    // The SA collection, once allowed, answers with its own source.
    ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, VL_ADM_DEFAULT_ALLOWED | VL_AIDING_TYPE_SA_EPHEMERIS), 0);
    void* p = nullptr;
    ASSERT_EQ(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_SA_EPHEMERIS, &p), 0);
    auto* sa = static_cast<VlAgpsEphemerisCollection*>(p);
    *sa = *eph_;
    // The SA collection shares this expiry mask, so it has to be cleared before SA can answer. The
    // broadcast record is made to fail through its health flag instead, set after the copy so that
    // the SA record stays healthy.
    gEphemerisExpired = 0;
    eph_->records[prn].health = 1;
    EXPECT_EQ(Predict(prn, &s, kToe, VL_PRED_FLAG_EPHEMERIS, 1, &source), 0);
    EXPECT_EQ(source, VL_PRED_SOURCE_SA_EPHEMERIS);
    sa->disabled = 1;
    EXPECT_EQ(Predict(prn, &s, kToe, VL_PRED_FLAG_EPHEMERIS, 1, &source), VL_ERR_PRED_UNHEALTHY);
    // Unhealthy almanac record.
    alm_->records[prn].health = 1;
    EXPECT_EQ(Predict(prn, &s, kToe, VL_PRED_FLAG_ALMANAC, 1, &source), VL_ERR_PRED_UNHEALTHY);
    // The record is still marked unhealthy, yet the code changes to expired: expiry is decided
    // before health.
    gAlmanacExpired = 1u << (prn - 1);
    EXPECT_EQ(Predict(prn, &s, kToe, VL_PRED_FLAG_ALMANAC, 1, &source), VL_ERR_PRED_EXPIRED);
    // PRN outside the constellation.
    EXPECT_EQ(Predict(0, &s, kToe, 3, 1, &source), VL_ERR_ARGUMENT);
    EXPECT_EQ(Predict(33, &s, kToe, 3, 1, &source), VL_ERR_ARGUMENT);
}

TEST_F(Prediction, ExtrapolatesWhileTheLastFullPredictionIsRecent)
{
    const uint8_t prn = Pick(kToe + 600.0, true);
    VlSatPosVel s = {};
    uint32_t source = 0;
    ASSERT_EQ(Predict(prn, &s, kToe + 600.0, VL_PRED_FLAG_EPHEMERIS, 1, &source), 0);
    // A known acceleration makes the quadratic term visible: 0.5 x 0.5 x 19.9 x 19.9 = 99 m on
    // this axis. The other axes keep zero.
    s.acceleration[0] = 0.5;
    // Base 19.9 s old, last full prediction 25 s old: extrapolated.
    const double now = kToe + 625.0;
    // Exactly 25 s is still accepted; 25.5 s is refused further down.
    s.lastFullTime = At(now - 25.0);
    s.baseTime = At(now - 19.9);
    // Saved before the new time is set. Each case below restores this copy and must set s.time
    // again, because the copy holds the time of the first prediction.
    VlSatPosVel before = s;
    s.time = At(now);
    ASSERT_EQ(VlPredictedSatInfoPosAndVel2(&info_, prn, &s, user_, userLla_, &s.time, VL_PRED_FLAG_EPHEMERIS, &source,
                                           0, 1, 0),
              0);
    EXPECT_EQ(source, VL_PRED_SOURCE_EPHEMERIS);
    const double dt = 19.9;
    EXPECT_NEAR(s.position[0], before.position[0] + before.velocity[0] * dt + 0.25 * dt * dt, 1e-6);
    EXPECT_NEAR(s.position[1], before.position[1] + before.velocity[1] * dt, 1e-6);
    EXPECT_EQ(std::memcmp(s.previousPosition, s.position, sizeof s.position), 0);
    EXPECT_EQ(s.baseTime.seconds, s.time.seconds);
    // Extrapolating moves the base time but not the time of the last full prediction. Chained
    // steps therefore cannot go on past 25 s without a full one.
    EXPECT_EQ(s.lastFullTime.seconds, before.lastFullTime.seconds);

    // Base 20 s old: the extrapolation refuses (-6) and a full prediction answers.
    s = before;
    s.baseTime = At(now - 20.0);
    s.time = At(now);
    EXPECT_EQ(VlPredictedSatPosVelEphInfo(&info_, prn, &s, user_, userLla_, &s.time, 0), VL_ERR_PRED_STEP);
    s = before;
    s.baseTime = At(now - 20.0);
    s.time = At(now);
    ASSERT_EQ(VlPredictedSatInfoPosAndVel2(&info_, prn, &s, user_, userLla_, &s.time, VL_PRED_FLAG_EPHEMERIS, &source,
                                           0, 1, 0),
              0);
    VlSatPosVel fresh = {};
    // Mode 1 from a zeroed state gives the full prediction for the same instant. The match shows
    // that the refused step left no trace in the position.
    ASSERT_EQ(Predict(prn, &fresh, now, VL_PRED_FLAG_EPHEMERIS, 1, &source), 0);
    EXPECT_LT(Distance(s.position, fresh.position), 1e-6);
    EXPECT_EQ(s.lastFullTime.seconds, static_cast<uint32_t>(now));

    // Refused on request, on a last full prediction over 25 s and on a
    // different week.
    s = before;
    s.time = At(now);
    EXPECT_EQ(VlPredictedSatPosVelEphInfo(&info_, prn, &s, user_, userLla_, &s.time, 1), VL_ERR_PRED_STEP);
    s = before;
    s.lastFullTime = At(now - 25.5);
    s.time = At(now);
    EXPECT_EQ(VlPredictedSatPosVelEphInfo(&info_, prn, &s, user_, userLla_, &s.time, 0), VL_ERR_PRED_EXPIRED);
    s = before;
    // Only the week differs; the seconds would pass the step limit. The different week is reported
    // as expired, not as a step out of range.
    s.baseTime.week = kWeek - 1;
    s.time = At(now);
    EXPECT_EQ(VlPredictedSatPosVelEphInfo(&info_, prn, &s, user_, userLla_, &s.time, 0), VL_ERR_PRED_EXPIRED);
    // A last full prediction after the time (a negative age) is no base.
    s = before;
    s.lastFullTime = At(now + 5.0);
    s.time = At(now);
    EXPECT_EQ(VlPredictedSatPosVelEphInfo(&info_, prn, &s, user_, userLla_, &s.time, 0), VL_ERR_PRED_STEP);
}

TEST_F(Prediction, TimeGoneBackPredictsAnewInsteadOfServingTheOldPosition)
{
    const uint8_t prn = Pick(kToe + 600.0, true);
    VlPredictedSatInfoClearKalStage(&info_);
    VlSatPosVel s = {};
    uint32_t source = 0;
    ASSERT_EQ(Predict(prn, &s, kToe + 600.0, VL_PRED_FLAG_EPHEMERIS, 1, &source), 0);
    const VlSatPosVel last = s;
    // Three seconds before the last full prediction.
    ASSERT_EQ(Predict(prn, &s, kToe + 597.0, VL_PRED_FLAG_EPHEMERIS, 0, &source), 0);
    // Three seconds is more than kPredBackwardLimit of 2.2 s, so the old position does not serve
    // as the answer. It is still handed on as the previous position.
    EXPECT_EQ(std::memcmp(s.previousPosition, last.position, sizeof s.position), 0);
    VlSatPosVel fresh = {};
    ASSERT_EQ(Predict(prn, &fresh, kToe + 597.0, VL_PRED_FLAG_EPHEMERIS, 1, &source), 0);
    EXPECT_LT(Distance(s.position, fresh.position), 1e-6);
    EXPECT_GT(Distance(s.position, last.position), 1000.0);  // about 3 s of orbit
    EXPECT_EQ(s.lastFullTime.seconds, static_cast<uint32_t>(kToe + 597.0));
}

TEST_F(Prediction, OneStepFromAZeroStateTakesTheTwoStepRoute)
{
    const uint8_t prn = Pick(kToe + 900.0, true);
    VlPredictedSatInfoClearKalStage(&info_);
    VlSatPosVel zero = {};
    uint32_t source = 0;
    ASSERT_EQ(Predict(prn, &zero, kToe + 900.0, VL_PRED_FLAG_EPHEMERIS, 0, &source), 0);
    VlSatPosVel two = {};
    ASSERT_EQ(Predict(prn, &two, kToe + 900.0, VL_PRED_FLAG_EPHEMERIS, 1, &source), 0);
    EXPECT_LT(Distance(zero.position, two.position), 1e-6);
    EXPECT_NEAR(zero.travelTime, two.travelTime, 1e-12);

    // With a held position one second old the one-step route stays close to
    // the two-step one: that position is up to 800 m of range rate and 130 m
    // of Earth rotation off, 3 microseconds of travel time, 12 mm of orbit.
    VlSatPosVel next = two;
    // The state copied from the two-step result supplies the held position, from which the
    // one-step route takes its travel time.
    ASSERT_EQ(Predict(prn, &next, kToe + 901.0, VL_PRED_FLAG_EPHEMERIS, 0, &source), 0);
    VlSatPosVel ref = {};
    ASSERT_EQ(Predict(prn, &ref, kToe + 901.0, VL_PRED_FLAG_EPHEMERIS, 1, &source), 0);
    EXPECT_LT(Distance(next.position, ref.position), 2e-2);
}

TEST_F(Prediction, AccelerationEstimateAcceptsUpToThreeMetresPerSecondSquared)
{
    const uint8_t prn = Pick(kToe + 900.0, true);
    VlPredictedSatInfoClearKalStage(&info_);
    VlSatPosVel s = {};
    uint32_t source = 0;
    ASSERT_EQ(Predict(prn, &s, kToe + 900.0, VL_PRED_FLAG_EPHEMERIS, 0, &source), 0);
    const VlSatPosVel start = s;
    VlSatPosVel scratch = start;
    // A trial run that yields the velocity one second later. The loop below repeats it with the
    // same inputs and only changes the last full velocity.
    ASSERT_EQ(Predict(prn, &scratch, kToe + 901.0, VL_PRED_FLAG_EPHEMERIS, 0, &source), 0);
    // The velocity before the Earth rotation is what the estimate sees; the
    // same inputs give the same velocity, so set the last full velocity 3.0
    // (or 3.1) below it on one axis.
    for (double step : {3.0, 3.1}) {
        SCOPED_TRACE(step);
        s = start;
        // The estimate is capped at 3, so 42 can remain only if it was dropped.
        s.acceleration[0] = s.acceleration[1] = s.acceleration[2] = 42.0;
        // With one second between the epochs the velocity difference equals the acceleration: 3.0
        // m/s gives 3.0 m/s^2, which is still accepted, and 3.1 is not.
        s.lastFullVelocity[0] = scratch.velocity[0] - step;
        s.lastFullVelocity[1] = scratch.velocity[1];
        s.lastFullVelocity[2] = scratch.velocity[2];
        ASSERT_EQ(Predict(prn, &s, kToe + 901.0, VL_PRED_FLAG_EPHEMERIS, 0, &source), 0);
        // The planted difference holds only if the velocity came out the same again, so this is
        // checked before the acceleration.
        ASSERT_EQ(std::memcmp(s.velocity, scratch.velocity, sizeof s.velocity), 0);
        if (step == 3.0) {
            EXPECT_EQ(s.acceleration[0], 3.0);
            EXPECT_EQ(s.acceleration[1], 0.0);
        } else {
            // A dropped estimate leaves the earlier value in place and does not clear it.
            EXPECT_EQ(s.acceleration[0], 42.0);
        }
    }
    // Mode 2 estimates nothing.
    s = start;
    s.acceleration[0] = 42.0;
    // One metre per second over one second lies well inside the limit, so the mode alone explains
    // why the value stays at 42.
    s.lastFullVelocity[0] = scratch.velocity[0] - 1.0;
    ASSERT_EQ(Predict(prn, &s, kToe + 901.0, VL_PRED_FLAG_EPHEMERIS, 2, &source), 0);
    EXPECT_EQ(s.acceleration[0], 42.0);
}

TEST_F(Prediction, CollectionRunsEachListedSatellite)
{
    // The zero ends the list. States are matched to the list by position, not by PRN, so three are
    // enough.
    uint8_t list[4] = {healthy_[0], healthy_[1], healthy_[2], 0};
    VlSatPosVel states[3] = {};
    for (VlSatPosVel& st : states) st.time = At(kToe + 60.0);
    uint32_t source = 0;
    const AgpsTime t = At(kToe + 60.0);
    EXPECT_EQ(VlPredictedSatInfoPosAndVelCollection(&info_, list, states, user_, userLla_, &t, VL_PRED_FLAG_EPHEMERIS,
                                                    &source),
              0);
    for (int i = 0; i < 3; ++i) {
        // The collection call returns 0 whatever happens to its satellites, so the states
        // themselves have to show that the predictions ran.
        EXPECT_EQ(states[i].prn, list[i]);
        // GPS satellites orbit at a radius of about 26560 km, so a state left at zero fails this
        // limit.
        EXPECT_GT(
            std::sqrt(states[i].position[0] * states[i].position[0] + states[i].position[1] * states[i].position[1] +
                      states[i].position[2] * states[i].position[2]),
            2.5e7);
    }
}

}  // namespace
