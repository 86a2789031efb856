/*
 * Drives the tracking fix steps directly against a test rig: thinning a measurement set by
 * elevation, turning a scripted navigation answer into time, drift and output state, and storing a
 * good fix for the next start. The filter tests compare the kept and removed satellites with
 * tables. The navigation tests plug a stub into the solve hook, so a fix chosen by the test flows
 * through the engine's own upkeep and the assertions read what it left in the shared engine data.
 * The last fixture skips the solver and writes the current fix itself. State carries over from one
 * call to the next, so loops must restore what an earlier case changed.
 */
#include "engine/modes/tracking/tracking_fix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "engine/core/aiding_lists.h"
#include "engine/core/nav_fix_call.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/gps_time.h"

namespace {

// Fills the measurement set and the aiding list from one table, so each satellite starts with a
// matching aiding entry. A test that needs a mismatch has to break it afterwards.
class TrackingFixTest : public VlModeTest {
protected:
    // Measured satellites with their aiding-list elevation (units of 90/65535 degrees).
    void Sky(const std::vector<std::pair<uint8_t, uint16_t>>& sats)
    {
        // Both lists are emptied first because entries are appended through their own counts, and
        // table tests call this once per case.
        data_->currentResults = RawResults{};
        data_->snapRequest.aiding = AgpsAiding{};
        for (const auto& [prn, elevation] : sats) {
            SVDataCoarse& m = data_->currentResults.measurements[data_->currentResults.count++];
            m.prn = prn;
            // The signal value is derived from the PRN (PRN 4 gets 34), which lets a test see that
            // a whole entry was moved and not just its number.
            m.snr = 30.0f + prn;
            AgpsAidingEntry& e = data_->snapRequest.aiding.entries[data_->snapRequest.aiding.count++];
            e.prn = prn;
            e.elevation = elevation;
        }
    }
    // PRNs come back in set order, so comparing with a list also checks that filtering keeps the
    // order of the survivors.
    std::vector<uint8_t> Measured() const
    {
        std::vector<uint8_t> prns;
        for (uint32_t i = 0; i < data_->currentResults.count; ++i)
            prns.push_back(data_->currentResults.measurements[i].prn);
        return prns;
    }
    // Reads the removed entries in the order they were stored, which depends on the path the
    // filter took: lowest first when the minimum of six limits the removal, set order when all low
    // satellites can go.
    std::vector<uint8_t> Stored()
    {
        std::vector<uint8_t> prns;
        const VlLowElevationStore& s = *VlLowElevationStoreOf(data_);
        for (uint32_t i = 0; i < s.count; ++i) prns.push_back(s.entries[i].prn);
        return prns;
    }
};

// A 10 degree limit is 65535 x 10 / 90 = 7281.67 units: 7281 is at the mask.
constexpr double kTenDegreesRad = 10.0 * M_PI / 180.0;

// Covers both removal paths and the mask boundary. In the first row PRNs 2, 4, 5 and 7 are low,
// but dropping four of eight would leave four; only 8 - 6 = 2 may go, so the lowest, 7 (100) and
// then 4 (5000), are stored. In the second row ten less three leaves seven, so all the low ones
// go, in set order.
TEST_F(TrackingFixTest, ElevationFilterCases)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, uint16_t>> sky;
        std::vector<uint8_t> kept;
        std::vector<uint8_t> stored;
    };
    const std::vector<Case> cases = {
        {"four low of eight: the two lowest go",
         {{1, 30000}, {2, 7000}, {3, 20000}, {4, 5000}, {5, 7281}, {6, 7282}, {7, 100}, {8, 15000}},
         {1, 2, 3, 5, 6, 8},
         {7, 4}},
        {"three low of ten: all go",
         {{1, 30000},
          {2, 7000},
          {3, 20000},
          {4, 5000},
          {5, 9000},
          {6, 7282},
          {7, 100},
          {8, 15000},
          {9, 40000},
          {10, 50000}},
         {1, 3, 5, 6, 8, 9, 10},
         {2, 4, 7}},
        {"at the mask goes",
         {{1, 30000}, {2, 8000}, {3, 7281}, {4, 9000}, {5, 9001}, {6, 7282}, {7, 10000}},
         {1, 2, 4, 5, 6, 7},
         {3}},
        {"none low",
         {{1, 30000}, {2, 8000}, {3, 20000}, {4, 9000}, {5, 9001}, {6, 7282}, {7, 10000}},
         {1, 2, 3, 4, 5, 6, 7},
         {}},
    };
    // The limit is in radians while the aiding elevations are integer units: 0.174533 rad x
    // 41720.88 gives 7281.67, so 7281 is removed and 7282 stays.
    data_->active.elevationLimit = kTenDegreesRad;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sky(c.sky);
        ASSERT_EQ(FilterByElevationCond(nullptr, data_, 0, 0), 1);
        // The 5 is an arbitrary earlier result; a filter that succeeds must hand it on unchanged,
        // whether or not it removed anything.
        EXPECT_EQ(FilterByElevation(nullptr, data_, 5), 5);
        EXPECT_EQ(Measured(), c.kept);
        EXPECT_EQ(Stored(), c.stored);
        // Removed entries keep their measurement.
        for (uint32_t i = 0; i < VlLowElevationStoreOf(data_)->count; ++i) {
            const SVDataCoarse& m = VlLowElevationStoreOf(data_)->entries[i];
            EXPECT_FLOAT_EQ(m.snr, 30.0f + m.prn);
        }
    }
}

// A satellite whose elevation is unknown must not be dropped. The lookup has to go by PRN: entry 0
// still holds the low elevation 100, so matching by index would wrongly remove PRN 1.
TEST_F(TrackingFixTest, SatelliteWithoutAidingIsKept)
{
    data_->active.elevationLimit = kTenDegreesRad;
    Sky({{1, 100}, {2, 100}, {3, 30000}, {4, 30000}, {5, 30000}, {6, 30000}, {7, 30000}, {8, 30000}});
    data_->snapRequest.aiding.entries[0].prn = 20;  // PRN 1 no longer aided
    EXPECT_EQ(FilterByElevation(nullptr, data_, 0), 0);
    EXPECT_EQ(Measured(), (std::vector<uint8_t>{1, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Stored(), (std::vector<uint8_t>{2}));
}

TEST_F(TrackingFixTest, GuardAndCancel)
{
    // Exactly six satellites, all far below any useful mask: the condition is "more than six", so
    // it answers 0 even though each one is low.
    Sky({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}});
    EXPECT_EQ(FilterByElevationCond(nullptr, data_, 0, 0), 0);
    data_->modeCancel = 1;
    EXPECT_EQ(FilterByElevation(nullptr, data_, 0), -22);
    data_->modeCancel = 0;
    // With the cancel flag cleared again, a -22 from the previous step must still come through, so
    // a cancelled chain stays cancelled.
    EXPECT_EQ(FilterByElevation(nullptr, data_, -22), -22);
    EXPECT_EQ(FilterByElevation(nullptr, nullptr, 0), -1);
}

// The navigation solution answers with a scripted fix, and keeps the first
// Doppler it was handed.
NavFixRecord gScriptedFix{};
float gSolvedDoppler = 0.0f;
// Stands in for the navigation solver. It returns 0 even when the scripted status is a bad one, so
// tests provoke failures through the record's status and not through the return code.
int32_t ScriptedSolve(VlAgpsData*, FmNavFixState*, FmNavCall* pCall)
{
    // Taken from the set passed in the call, which may differ from the engine's own set; an empty
    // set gives 0 so that no stale entry is read.
    gSolvedDoppler = pCall->pSet->count > 0 ? pCall->pSet->measurements[0].doppler : 0.0f;
    *pCall->pFix = gScriptedFix;
    return 0;
}

// Sets up a solver answer that passes the checks: valid status, 100 m altitude, six satellites,
// HDOP 1.0. Each test then changes just the fields it is about.
class TrackingNavSolutionTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        *VlTrackingFixStateOf(data_) = VlTrackingFixState{};
        // The scripted fix is a global and outlives a test, so it is cleared here to keep one
        // test's values out of the next.
        gScriptedFix = NavFixRecord{};
        gScriptedFix.status = NAV_FIX_STATUS_VALID;
        gScriptedFix.altitude = 100.0;
        gScriptedFix.satsUsed = 6;
        gScriptedFix.hdop = 1.0;
        data_->navFix.solve = ScriptedSolve;
        data_->navFix.navModeWord = 0x2;  // clock from fixes
        // 5000 ns leaves room to subtract a one microsecond bias without borrowing from the
        // seconds, which keeps the time assertions simple.
        data_->engineTime = VlHardwareTimeRef{.ticks = 50, .week = 2300, .seconds = 1000, .nanoseconds = 5000};
        data_->snapRequest.startStamp = data_->engineTime;
        Sky(6);
    }
    // Rebuilds the whole set, which also clears the integration time, drift and appended count.
    // Values a test puts into the set must therefore be written after this call.
    void Sky(uint16_t count)
    {
        data_->currentResults = RawResults{};
        for (uint16_t i = 0; i < count; ++i) {
            SVDataCoarse& m = data_->currentResults.measurements[i];
            m.prn = static_cast<uint8_t>(i + 1);
            m.snr = 40.0f;
            m.doppler = 500.0f * static_cast<float>(i + 1);  // far apart: nothing smeared
        }
        data_->currentResults.count = count;
    }
};

// 299.792448 m of clock bias is exactly one microsecond at the engine's speed of light.
constexpr double kOneMicrosecondOfRange = 299.792448;
// The engine converts angles with this value, not 180/pi (57.29577951308232).
constexpr double kEngineDegreesPerRadian = 57.29577957855229;

// A fix outside -450 m to 6000 m must fail with -3 and leave the engine time alone, because a
// wrong position comes with a wrong clock bias. The rows sit just inside and just outside each
// limit.
TEST_F(TrackingNavSolutionTest, AltitudeWindowGuardsTheTimeReference)
{
    struct Case {
        double altitude;
        bool accepted;
    };
    const Case cases[] = {{6000.5, false}, {5999.9, true}, {-450.5, false}, {-449.9, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.altitude);
        // An accepted case moves the time from 5000 to 4000 ns, so the reference is restored
        // before each row.
        data_->engineTime = VlHardwareTimeRef{.ticks = 50, .week = 2300, .seconds = 1000, .nanoseconds = 5000};
        gScriptedFix.altitude = c.altitude;
        gScriptedFix.clockBias = kOneMicrosecondOfRange;
        const int32_t rc = SingleTrackNavSolution(nullptr, data_, 0);
        if (c.accepted) {
            EXPECT_GE(rc, 0);
            EXPECT_EQ(data_->engineTime.nanoseconds, 4000u);  // 5000 ns less the 1000 ns bias
        } else {
            EXPECT_EQ(rc, -3);
            EXPECT_EQ(data_->engineTime.nanoseconds, 5000u);
        }
        EXPECT_EQ(data_->engineTime.seconds, 1000u);
        // The step also keeps its result in the mode record, for failures as well as successes.
        EXPECT_EQ(VlModeRecordOf(data_)->loop.lastFixResult, rc);
    }
}

// The captures' time runs on the request's drift, their carriers keep the
// whole drift: the navigation sees the Dopplers with the request's drift put
// back (1575.42 Hz per ppm), so its drift is what the correction left over,
// and the next correction is the old one plus that, in ppm. The set's own
// Dopplers stay as searched.
TEST_F(TrackingNavSolutionTest, NavigationWorksOnTheCapturesTimeAndItsDriftAddsToTheCorrection)
{
    struct Case {
        float setPpm;     // the captures' correction (the request's)
        double navPpm;    // the navigation's drift, in ppm of range rate
        float navDoppler; // Hz the navigation was handed for a searched 500 Hz
        float request;    // ppm
    };
    // Second row: 0.3 ppm x 1575.42 Hz = 472.626 Hz, so a searched 500 Hz reaches the solver as
    // 972.626 Hz. Last row: -0.5 ppm is -787.71 Hz, giving -287.71 Hz, and the leftover -0.1 makes
    // the next correction -0.6 ppm.
    const Case cases[] = {
        {0.0f, 2.0, 500.0f, 2.0f},          // nothing corrected yet: all of it
        {0.3f, 0.0, 972.626f, 0.3f},        // the correction was right
        {0.3f, 0.05, 972.626f, 0.35f},      // 0.05 ppm left over
        {-0.5f, -0.1, -287.71f, -0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setPpm);
        *VlTrackingFixStateOf(data_) = VlTrackingFixState{};  // a fresh drift history
        Sky(6);
        data_->snapRequest.clockDrift = c.setPpm;
        // The solver reports drift as range rate in m/s; one ppm of the speed of light is about
        // 299.79 m/s.
        gScriptedFix.clockDrift = c.navPpm * kOneMicrosecondOfRange;
        ASSERT_GE(SingleTrackNavSolution(nullptr, data_, 0), 0);
        EXPECT_NEAR(gSolvedDoppler, c.navDoppler, 0.01f);
        // The put-back drift must be confined to what the solver sees. Left in the set, it would
        // be added again wherever the searched Dopplers are used.
        EXPECT_FLOAT_EQ(data_->currentResults.measurements[0].doppler, 500.0f);
        EXPECT_NEAR(data_->snapRequest.clockDrift, c.request, 1e-5f);
        EXPECT_NEAR(data_->currentResults.clockDrift, c.request, 1e-5f);
        EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 30u);
    }
}

// A valid fix with no drift left over (or none written, exactly 0 m/s)
// keeps the correction: taken alone, it would drop the receiver's 2 ppm.
TEST_F(TrackingNavSolutionTest, AFixWithoutADriftKeepsTheCorrection)
{
    data_->snapRequest.clockDrift = 0.0f;
    gScriptedFix.clockDrift = 2.0 * kOneMicrosecondOfRange;
    ASSERT_GE(SingleTrackNavSolution(nullptr, data_, 0), 0);
    EXPECT_NEAR(data_->snapRequest.clockDrift, 2.0f, 1e-6f);
    gScriptedFix.clockDrift = 0.0;
    ASSERT_GE(SingleTrackNavSolution(nullptr, data_, 0), 0);
    EXPECT_NEAR(data_->snapRequest.clockDrift, 2.0f, 1e-6f);
    gScriptedFix.clockDrift = 0.05 * kOneMicrosecondOfRange;  // the history goes on from the good fixes
    ASSERT_GE(SingleTrackNavSolution(nullptr, data_, 0), 0);
    // The tolerance leaves room for smoothing by the history, yet is smaller than the 0.05 ppm
    // step: a correction stuck at 2.0 would fail.
    EXPECT_NEAR(data_->snapRequest.clockDrift, 2.05f, 0.04f);
}

// Without a calibration file the drift is calibrated from the fixes: the
// window counts each fix's satellites and saves once it holds 400 of them,
// so seven a fix save at the 59th fix, and what is saved is the drift the
// fixes steered the captures to.
TEST_F(TrackingNavSolutionTest, SevenSatelliteFixesSaveTheDriftCalibrationWithinAMinute)
{
    data_->driftInvalid = 1;
    data_->driftMinSatsInUse = 400;
    data_->driftMaxSnaps = 140;
    data_->driftMinDiffToSaveHz = 50;
    data_->driftMinDiffHotStartPpm = 1.0f;
    data_->snapRequest.clockDrift = 0.3f;
    gScriptedFix.satsUsed = 7;
    // Zero leftover drift keeps the correction at 0.3 ppm through all the fixes, so that is the
    // value the calibration must end up with.
    gScriptedFix.clockDrift = 0.0;
    for (int i = 1; i <= 58; ++i) {
        Sky(7);
        ASSERT_GE(SingleTrackNavSolution(nullptr, data_, 0), 0) << i;
    }
    EXPECT_EQ(data_->service.calibrationSaved, 0u);
    Sky(7);
    ASSERT_GE(SingleTrackNavSolution(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->service.calibrationSaved, 1u);
    // The fix step only raises a flag for the save, so the test looks at the request and at the
    // calibrated value in memory, not at a file.
    EXPECT_NE(data_->maintenanceFlags.load() & FM_MAINTENANCE_SAVE_DRIFT, 0u);
    EXPECT_NEAR(data_->calibratedDrift, 0.3f, 1e-6f);
}

// Request 3 depends on the fix quality: HDOP 5.01 is above the limit of 5.0 and turns it into 4
// with the output filter on, while exactly 5.0 clears it. Request 5 becomes 4 even at HDOP 1.0,
// and with no request a poor HDOP alone starts nothing.
TEST_F(TrackingNavSolutionTest, NavigationResetRequestTable)
{
    struct Case {
        uint32_t request;
        double hdop;
        uint32_t requestAfter;
        uint8_t filterAfter;
    };
    const Case cases[] = {
        {3, 5.01, 4, 1}, {3, 5.0, 0, 0}, {5, 1.0, 4, 1}, {0, 9.0, 0, 0},
        {1, 9.0, 1, 0},  {6, 9.0, 6, 0}, {2, 9.0, 2, 0},  // kept while the fix call succeeds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request << " hdop " << c.hdop);
        // A row that ends in a reset leaves the filter on and the request at 4, so the inputs are
        // put back before each case.
        VlModeRecordOf(data_)->track.outputFilterActive = 0;
        data_->navReset = c.request;
        data_->hdopResetState = 0;
        gScriptedFix.hdop = c.hdop;
        SingleTrackNavSolution(nullptr, data_, 0);
        EXPECT_EQ(data_->navReset, c.requestAfter);
        EXPECT_EQ(VlModeRecordOf(data_)->track.outputFilterActive, c.filterAfter);
    }
}

// With six dead reckoning points allowed, fixes one to six are published as solved. The seventh
// becomes a no-fix whose satellites are cleared and whose position is replaced by the stored one,
// so users never see an endlessly extrapolated position.
TEST_F(TrackingNavSolutionTest, SeventhDeadReckonedFixIsPublishedAsNoFix)
{
    data_->active.deadReckoningPoints = 6;
    data_->navFix.trackingMode = 1;
    // The stored position is in degrees and the fix record in radians; the values are far from the
    // scripted 0.1 rad so that the replacement is obvious.
    data_->initialLatitude = 45.0;
    data_->initialLongitude = -90.0;
    data_->initialAltitude = 250.0;
    data_->service.lastPositionEcef[0] = 1.0;
    data_->service.lastPositionEcef[1] = 2.0;
    data_->service.lastPositionEcef[2] = 3.0;
    gScriptedFix.satsUsed = 2;  // dead reckoned
    gScriptedFix.latitude = 0.1;
    gScriptedFix.usedPrns[0] = 5;
    for (int cycle = 1; cycle <= 7; ++cycle) {
        SCOPED_TRACE(cycle);
        Sky(6);
        SingleTrackNavSolution(nullptr, data_, 0);
        const NavFixRecord& fix = data_->currentFix;
        if (cycle < 7) {
            EXPECT_EQ(fix.satsUsed, 2);
            EXPECT_DOUBLE_EQ(fix.latitude, 0.1);
        } else {
            EXPECT_EQ(fix.status, NAV_FIX_STATUS_NO_FIX);
            EXPECT_EQ(fix.satsUsed, 0);
            EXPECT_EQ(fix.usedPrns[0], 0);
            EXPECT_NEAR(fix.latitude, 45.0 / kEngineDegreesPerRadian, 1e-12);
            // The engine's conversion constant puts 45 degrees about 9e-10 rad away from pi/4.
            // This check fails if someone swaps in the exact constant, which would no longer match
            // how positions are stored.
            EXPECT_GT(std::fabs(fix.latitude - M_PI / 4.0), 1e-10);
            EXPECT_NEAR(fix.longitude, -90.0 / kEngineDegreesPerRadian, 1e-12);
            EXPECT_DOUBLE_EQ(fix.altitude, 250.0);
            EXPECT_DOUBLE_EQ(fix.ecefZ, 3.0);
        }
    }
}

// A regression fix with flag 0x8 is promoted to valid, but 0xC, which adds bit 0x4, keeps its
// regression status without failing the cycle. A regression not taken also becomes valid; one
// still awaited fails with -3.
TEST_F(TrackingNavSolutionTest, StatusTable)
{
    struct Case {
        uint32_t status;
        uint8_t flags;
        uint32_t statusAfter;
        bool failed;
    };
    const Case cases[] = {
        {NAV_FIX_STATUS_REGRESSION_NOT_TAKEN, 0, NAV_FIX_STATUS_VALID, false},
        {NAV_FIX_STATUS_AWAIT_REGRESSION, 0, NAV_FIX_STATUS_AWAIT_REGRESSION, true},
        {NAV_FIX_STATUS_REGRESSION, 0x8, NAV_FIX_STATUS_VALID, false},
        {NAV_FIX_STATUS_REGRESSION, 0xC, NAV_FIX_STATUS_REGRESSION, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // A non-zero start value makes the reset to 0 visible in the rows that check it.
        VlModeRecordOf(data_)->track.trackCycleCount = 9;
        gScriptedFix.status = c.status;
        gScriptedFix.fixFlags = c.flags;
        const int32_t rc = SingleTrackNavSolution(nullptr, data_, 0);
        EXPECT_EQ(data_->currentFix.status, c.statusAfter);
        EXPECT_EQ(rc == -3, c.failed);
        if (c.status != NAV_FIX_STATUS_AWAIT_REGRESSION) {
            EXPECT_EQ(VlModeRecordOf(data_)->track.trackCycleCount, 0u);
        }
    }
}

// A rejected fix yields -3 with three satellites and the output filter off. Having just two
// satellites, or an active filter, excuses the failure and the cycle goes on.
TEST_F(TrackingNavSolutionTest, FailedCallFailsTheCycleOnlyWithoutExcuse)
{
    struct Case {
        uint16_t sats;
        uint8_t filter;
        bool failed;
    };
    const Case cases[] = {{3, 0, true}, {2, 0, false}, {3, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sats << " sats, filter " << int(c.filter));
        Sky(c.sats);
        VlModeRecordOf(data_)->track.outputFilterActive = c.filter;
        gScriptedFix.status = NAV_FIX_STATUS_NO_FIX;  // rejected by the fix call
        const int32_t rc = SingleTrackNavSolution(nullptr, data_, 0);
        EXPECT_EQ(rc == -3, c.failed);
    }
}

TEST_F(TrackingNavSolutionTest, CancelAndAppendedEntries)
{
    EXPECT_EQ(SingleTrackNavSolution(nullptr, data_, -22), -22);
    data_->modeCancel = 1;
    EXPECT_EQ(SingleTrackNavSolution(nullptr, data_, 0), -22);
    data_->modeCancel = 0;
    EXPECT_EQ(SingleTrackNavSolution(nullptr, nullptr, 0), -1);
    Sky(6);
    // Entries 6 and 7 lie behind the count of six, where the ephemeris ordering parks satellites.
    // The navigation step must take them in: count becomes 8 and the appended count 0. Their
    // Dopplers are well away from the other 500 to 3000 Hz.
    data_->currentResults.appendedCount = 2;
    data_->currentResults.measurements[6].prn = 7;
    data_->currentResults.measurements[6].doppler = 4000.0f;
    data_->currentResults.measurements[7].prn = 8;
    data_->currentResults.measurements[7].doppler = -4000.0f;
    SingleTrackNavSolution(nullptr, data_, 0);
    EXPECT_EQ(data_->currentResults.count, 8);
    EXPECT_EQ(data_->currentResults.appendedCount, 0);
}

// The block-by-block variant must not steer anything: the one microsecond bias leaves the engine
// time at 5000 ns, and the fix's 1 ppm drift is not added to the request's 0.5 ppm.
TEST_F(TrackingNavSolutionTest, DisableBiasKeepsTheTimeReferenceAndCountsCycles)
{
    gScriptedFix.clockBias = kOneMicrosecondOfRange;
    gScriptedFix.clockDrift = kOneMicrosecondOfRange;
    data_->snapRequest.clockDrift = 0.5f;
    VlModeRecord* m = VlModeRecordOf(data_);
    // Both options start set so the test can tell that just the clock bias bit is cleared and the
    // time correction survives.
    m->track.navCallOptions = FM_NAV_CALL_TIME_CORRECTION | FM_NAV_CALL_CLOCK_BIAS;
    m->track.trackCycleCount = 0;
    m->loop.fixCycleCount = 0;
    EXPECT_GE(DisableBiasNavSolution(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->engineTime.nanoseconds, 5000u);  // no bias applied
    EXPECT_FLOAT_EQ(data_->snapRequest.clockDrift, 0.5f);
    EXPECT_EQ(m->track.navCallOptions, FM_NAV_CALL_TIME_CORRECTION);
    EXPECT_EQ(m->track.trackCycleCount, 1u);
    EXPECT_EQ(m->loop.fixCycleCount, 1u);
    // A bad fix counts only once counting has begun.
    m->track.trackCycleCount = 0;
    gScriptedFix.status = NAV_FIX_STATUS_NO_FIX;
    DisableBiasNavSolution(nullptr, data_, 0);
    EXPECT_EQ(m->track.trackCycleCount, 0u);
    // The fix cycle counter advances for bad fixes too, unlike the track cycle counter, which
    // stays at 0 until a good fix starts it.
    EXPECT_EQ(m->loop.fixCycleCount, 2u);
    EXPECT_EQ(DisableBiasNavSolution(nullptr, data_, -22), -22);
}

// Writes a valid fix straight into the engine data, so the saving step can be checked without a
// navigation call. Both save options are on, with a 300 s period between saves.
class SaveInitialParamsTest : public TrackingNavSolutionTest {
protected:
    void SetUp() override
    {
        TrackingNavSolutionTest::SetUp();
        data_->currentFix = NavFixRecord{};
        data_->currentFix.status = NAV_FIX_STATUS_VALID;
        // Angles in the fix are radians, while the saved start position is in degrees.
        data_->currentFix.latitude = M_PI / 6.0;    // 30 degrees
        data_->currentFix.longitude = -M_PI / 3.0;  // -60 degrees
        data_->currentFix.altitude = 120.0;
        data_->currentFix.ecefX = 10.0;
        data_->currentFix.ecefY = 20.0;
        data_->currentFix.ecefZ = 30.0;
        data_->initialPositionSave = 1;
        data_->initialTimeSave = 1;
        data_->lastPositionSavePeriod = 300;
        data_->updateSystemTime = 0;
        data_->maintenanceFlags = 0;
    }
    // A fix whose capture started at the engine clock's current second.
    void CaptureNow(double laterSeconds)
    {
        AgpsTime now{};
        ASSERT_EQ(VlTimeSystemGet(&now), 0);
        VlTimeAdd(&now, laterSeconds);
        data_->snapRequest.startStamp =
            VlHardwareTimeRef{.ticks = 60, .week = now.week, .seconds = now.seconds, .nanoseconds = now.nanoseconds};
        // The hardware clock reads the same instant as the capture start, so by default the
        // hardware time source agrees with the fix.
        rig_.reading = data_->snapRequest.startStamp;
        // Must stay below the reading's 60 ticks: a reading behind the reference is refused with
        // -3.
        data_->engineTime.ticks = 50;
    }
};

TEST_F(SaveInitialParamsTest, FixBecomesTheInitialPosition)
{
    EXPECT_EQ(CheckAndSaveInitialParams(data_, FM_FIX_TIME_NONE), 0);
    EXPECT_NEAR(data_->initialLatitude, M_PI / 6.0 * kEngineDegreesPerRadian, 1e-12);
    // Not exactly 30: the engine's constant is larger than 180/pi by about 1.14e-9 of its value,
    // which adds 3.43e-8 degrees here.
    EXPECT_NEAR(data_->initialLatitude, 30.0000000343, 1e-9);
    EXPECT_NEAR(data_->initialLongitude, -M_PI / 3.0 * kEngineDegreesPerRadian, 1e-12);
    EXPECT_DOUBLE_EQ(data_->initialAltitude, 120.0);
    EXPECT_DOUBLE_EQ(data_->lastValidLatitude, data_->initialLatitude);
    EXPECT_DOUBLE_EQ(data_->service.lastPositionEcef[1], 20.0);
    EXPECT_DOUBLE_EQ(data_->snapRequest.referenceEcef[2], 30.0);
    EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_LAST);
}

// Validity is checked before the time source, so even with hardware time requested the call
// returns 0, keeps the old position and asks for no save.
TEST_F(SaveInitialParamsTest, InvalidFixChangesNothing)
{
    data_->currentFix.status = NAV_FIX_STATUS_NO_FIX;
    data_->initialLatitude = 1.0;
    EXPECT_EQ(CheckAndSaveInitialParams(data_, FM_FIX_TIME_HARDWARE), 0);
    EXPECT_DOUBLE_EQ(data_->initialLatitude, 1.0);
    EXPECT_EQ(data_->maintenanceFlags.load(), 0u);
    EXPECT_EQ(CheckAndSaveInitialParams(nullptr, 0), -1);
}

// Hardware errors come back unchanged, as with -61 and -5. A successful reading of 40 ticks lies
// before the reference's 50 and gives -3; 60 ticks is accepted.
TEST_F(SaveInitialParamsTest, HardwareTimeErrors)
{
    struct Case {
        int32_t hardwareRc;
        uint64_t ticks;
        int32_t expected;
    };
    const Case cases[] = {{-61, 60, -61}, {-5, 60, -5}, {0, 40, -3}, {0, 60, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardwareRc);
        CaptureNow(0.0);
        rig_.hardwareRc = c.hardwareRc;
        // Set after CaptureNow, which overwrites the whole reading.
        rig_.reading.ticks = c.ticks;
        EXPECT_EQ(CheckAndSaveInitialParams(data_, FM_FIX_TIME_HARDWARE), c.expected);
    }
}

// A save is due on the first tracking cycle, when the last one is older than 300 s (301 in the
// table), or when the engine clock is well off the fix time (7 s here). The two save options then
// decide which of the flags are raised.
TEST_F(SaveInitialParamsTest, SaveRequestTable)
{
    struct Case {
        const char* name;
        uint8_t firstCycle;
        double sinceLastSave;  // s, of the capture after the last save
        double clockError;     // s, the fix time ahead of the engine clock
        uint8_t savePosition;
        uint8_t saveTime;
        uint32_t flags;
    };
    const Case cases[] = {
        {"first cycle saves", 1, 10.0, 0.0, 1, 1, FM_MAINTENANCE_SAVE_LAST_POSITION | FM_MAINTENANCE_SAVE_TIMESTAMP},
        {"young save, clock agrees", 0, 10.0, 0.0, 1, 1, 0},
        {"old save", 0, 301.0, 0.0, 1, 1, FM_MAINTENANCE_SAVE_LAST_POSITION | FM_MAINTENANCE_SAVE_TIMESTAMP},
        {"clock 7 s off", 0, 10.0, 7.0, 1, 1, FM_MAINTENANCE_SAVE_LAST_POSITION | FM_MAINTENANCE_SAVE_TIMESTAMP},
        {"time only", 1, 10.0, 0.0, 0, 1, FM_MAINTENANCE_SAVE_TIMESTAMP},
        {"position only", 1, 10.0, 0.0, 1, 0, FM_MAINTENANCE_SAVE_LAST_POSITION},
        {"nothing to save", 1, 10.0, 0.0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureNow(c.clockError);
        AgpsTime lastSave = VlModeGpsTime(data_->snapRequest.startStamp);
        // The last save is counted back from the capture itself, so its age is the table's value
        // whatever clock error the row adds.
        VlTimeAdd(&lastSave, -c.sinceLastSave);
        VlTrackingFixStateOf(data_)->lastPositionSave = lastSave;
        VlModeRecordOf(data_)->loop.firstTrackCycle = c.firstCycle;
        data_->initialPositionSave = c.savePosition;
        data_->initialTimeSave = c.saveTime;
        data_->maintenanceFlags = 0;
        EXPECT_EQ(CheckAndSaveInitialParams(data_, FM_FIX_TIME_HARDWARE), 0);
        EXPECT_EQ(data_->maintenanceFlags.load(), c.flags);
        // The engine clock now reads the fix time.
        AgpsTime now{};
        ASSERT_EQ(VlTimeSystemGet(&now), 0);
        const AgpsTime fixTime = VlModeGpsTime(data_->snapRequest.startStamp);
        double d = 0.0;
        VlTimeDiffDouble(&now, &fixTime, &d);
        // The clock may run on between being set and being read, so agreement within a second is
        // enough, even for the row that began 7 s off.
        EXPECT_LT(std::fabs(d), 1.0);
        EXPECT_EQ(data_->initialTime.seconds, fixTime.seconds);
    }
}

// The first call must record its own save time; otherwise the second cycle, ten seconds later and
// well within the 300 s period, would ask for another save.
TEST_F(SaveInitialParamsTest, TwoCyclesTenSecondsApartSaveOnce)
{
    VlModeRecordOf(data_)->loop.firstTrackCycle = 1;
    CaptureNow(0.0);
    ASSERT_EQ(CheckAndSaveInitialParams(data_, FM_FIX_TIME_HARDWARE), 0);
    EXPECT_NE(data_->maintenanceFlags.load(), 0u);
    data_->maintenanceFlags = 0;
    VlModeRecordOf(data_)->loop.firstTrackCycle = 0;
    CaptureNow(10.0);
    // The engine clock runs on with the capture, so it agrees with the fix.
    AgpsTime t = VlModeGpsTime(data_->snapRequest.startStamp);
    // Without this the clock would be 10 s behind the capture, and that error alone would call for
    // a save, hiding whether the period was respected.
    ASSERT_EQ(VlTimeSystemSet(&t, 0), 0);
    ASSERT_EQ(CheckAndSaveInitialParams(data_, FM_FIX_TIME_HARDWARE), 0);
    EXPECT_EQ(data_->maintenanceFlags.load(), 0u);
}

// The fix is 100 s ahead of the clock, so setting the clock would be plain to see. After a cancel
// the gap must remain; the limit of 90 s allows for the clock running on during the test.
TEST_F(SaveInitialParamsTest, CancelledModeLeavesTheClock)
{
    CaptureNow(100.0);
    data_->modeCancel = 1;
    data_->initialTime = AgpsTime{};
    CheckAndSaveInitialParams(data_, FM_FIX_TIME_HARDWARE);
    EXPECT_EQ(data_->initialTime.seconds, 0u);
    AgpsTime now{};
    ASSERT_EQ(VlTimeSystemGet(&now), 0);
    const AgpsTime fixTime = VlModeGpsTime(data_->snapRequest.startStamp);
    double d = 0.0;
    VlTimeDiffDouble(&fixTime, &now, &d);
    EXPECT_GT(d, 90.0);
}

TEST_F(TrackingNavSolutionTest, ResultsFollowTheEphemerisOrder)
{
    // PRNs 1 and 3 have an ephemeris, PRN 2 only an almanac: it goes behind the count.
    data_->snapRequest.aiding = AgpsAiding{};
    // The almanac satellite sits between the other two, so a right result needs reordering and not
    // just a shorter count.
    const uint16_t sources[] = {kFmSourceEphemeris, kFmSourceAlmanac, kFmSourceEphemeris};
    for (uint8_t i = 0; i < 3; ++i) {
        AgpsAidingEntry& e = data_->snapRequest.aiding.entries[data_->snapRequest.aiding.count++];
        e.prn = static_cast<uint8_t>(i + 1);
        e.source = sources[i];
    }
    Sky(3);
    EXPECT_EQ(UpdateResultsByEphemeris(nullptr, data_, 7), 7);
    EXPECT_EQ(data_->currentResults.count, 2);
    EXPECT_EQ(data_->currentResults.appendedCount, 1);
    EXPECT_EQ(data_->currentResults.measurements[0].prn, 1);
    EXPECT_EQ(data_->currentResults.measurements[1].prn, 3);
    // PRN 2 is set aside, not lost: it stays right behind the count, where the navigation step
    // picks it up through the appended count.
    EXPECT_EQ(data_->currentResults.measurements[2].prn, 2);
    EXPECT_EQ(UpdateResultsByEphemeris(nullptr, nullptr, 7), -1);
}

// A 1280 ms capture with seven satellites is remembered. A 512 ms capture one second later with
// four satellites takes over its satellite count, PRNs and HDOP of 1.5; two seconds later the fix
// keeps its own four. With eight satellites of its own, a fix also keeps its own geometry.
TEST_F(TrackingNavSolutionTest, UltraHighFixBorrowsTheLongCaptureGeometry)
{
    VlModeRecordOf(data_)->ultraHighSensitivity = 1;
    gScriptedFix.satsUsed = 7;
    gScriptedFix.usedPrns[0] = 11;
    gScriptedFix.hdop = 1.5;
    data_->currentResults.integrationMs = 1280;
    ASSERT_GE(SingleTrackNavSolution(nullptr, data_, 0), 0);
    struct Case {
        uint32_t second;
        int16_t sats;
        int16_t satsAfter;
        double hdopAfter;
    };
    const Case cases[] = {{1001, 4, 7, 1.5}, {1002, 4, 4, 3.0}, {1003, 8, 8, 3.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        Sky(6);
        // Follows Sky, which clears the integration time along with the rest of the set.
        data_->currentResults.integrationMs = 512;
        data_->snapRequest.startStamp.seconds = c.second;
        gScriptedFix.satsUsed = c.sats;
        gScriptedFix.usedPrns[0] = 12;
        gScriptedFix.hdop = 3.0;
        SingleTrackNavSolution(nullptr, data_, 0);
        EXPECT_EQ(data_->currentFix.satsUsed, c.satsAfter);
        EXPECT_DOUBLE_EQ(data_->currentFix.hdop, c.hdopAfter);
        // The PRN list must come from the same capture as the count: 11 marks the long capture, 12
        // the short one.
        EXPECT_EQ(data_->currentFix.usedPrns[0], c.satsAfter == 7 ? 11 : 12);
    }
}

}  // namespace
