// Coarse time synchronisation: the coarse-time fix of a detection on the
// simulated sky with the engine's clock seconds off (the adopted time and
// position against the sky's truth), the adoption of a clock bias (time
// correction, code phases, times, reference position, the start-solution
// bit only after a strip capture), the strip length, the channels of the
// strip capture (hand-worked values) and the machine's way through failed
// fixes and captures.
#include "engine/modes/unified_hot_start/coarse_time_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/core/aiding_lists.h"
#include "engine/modes/hot_start/hot_start.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/modes/unified_hot_start/unified_hot_start.h"
#include "engine/navigation/nav_manager.h"
#include "engine/navigation/testing/tracking_sky.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"

namespace {

// Seconds from b to a.
double Seconds(const AgpsTime& a, const AgpsTime& b)
{
    // Each field is turned into a double before the subtraction, because the fields are unsigned
    // and an earlier time minus a later one would wrap round instead of going negative. Week 2300,
    // second 98 against week 2300, second 100 gives -2.
    return (static_cast<double>(a.week) - b.week) * 604800.0 + (static_cast<double>(a.seconds) - b.seconds) +
           (static_cast<double>(a.nanoseconds) - b.nanoseconds) * 1e-9;
}

// Builds a time from a week and the seconds of that week; the seconds must not be negative. Second
// 995.25 becomes 995 s and 250000000 ns. A fraction that rounds up to a whole second isn't
// carried, so callers pass values with short, exact fractions.
AgpsTime At(uint16_t week, double sow)
{
    AgpsTime t{week, static_cast<uint32_t>(std::floor(sow)), 0};
    t.nanoseconds = static_cast<uint32_t>(std::llround((sow - std::floor(sow)) * 1e9));
    return t;
}

// WGS84 geodetic (rad, m) to ECEF (m).
void GeodeticToEcef(double lat, double lon, double h, double* pEcef)
{
    constexpr double a = 6378137.0;
    constexpr double e2 = 6.69437999014e-3;
    // Radius of curvature of the ellipsoid across the meridian at this latitude: equal to a at the
    // equator and larger towards the poles. The z line scales it by 1 - e2 because the earth is
    // flattened there, while the height is added unscaled on all three axes.
    const double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
    pEcef[0] = (n + h) * std::cos(lat) * std::cos(lon);
    pEcef[1] = (n + h) * std::cos(lat) * std::sin(lon);
    pEcef[2] = (n * (1.0 - e2) + h) * std::sin(lat);
}

// Degrees of longitude apart, whichever way the engine wraps them.
double LongitudeApart(double a, double b)
{
    // The fmod takes out whole turns and the min picks the shorter way round. -105.27 and 254.73
    // are 360 apart, which gives 0; 359.9 and 0.1 are 359.8 apart, which gives 0.2.
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

// The struct is value-initialised first, so the fields not set here are zero and a test depends
// just on what it passes in.
SVDataCoarse Measure(uint8_t prn, float codePhase, float doppler = 1000.0f, int16_t integrationMs = 512)
{
    SVDataCoarse m{};
    m.prn = prn;
    m.codePhase = codePhase;
    m.doppler = doppler;
    m.snr = 30.0f;
    m.integrationMs = integrationMs;
    return m;
}

// The fix the scripted navigation writes and its results in turn (then -6).
struct CoarseScript {
    std::vector<int32_t> fixResults;
    // One word is stored for a call, so the size of this list is also the number of fixes asked
    // for.
    std::vector<uint32_t> modeWords;
    std::vector<int32_t> altitudeModes;
    NavFixRecord fix{};
    // Result of the capture request once the aiding helper has succeeded; a negative value plays a
    // capture that failed after its channels were built.
    int32_t stripRequestRc = 0;
    int strips = 0;
};
// The seams are plain function pointers without a context of their own, so the scripted functions
// reach the test's script through this pointer. SetUp sets it and TearDown clears it.
CoarseScript* gScript = nullptr;

int32_t ScriptedNavigation(VlAgpsData*, const RawResults*, NavFixRecord* pFix, float*, int32_t altitudeMode,
                           uint32_t modeWord)
{
    CoarseScript& s = *gScript;
    s.modeWords.push_back(modeWord);
    s.altitudeModes.push_back(altitudeMode);
    // The index is taken after the push, so the first call reads element 0. The fix is written
    // whatever the result, and a failure then overwrites its status with 2, so a failed call
    // doesn't leave the script's valid status behind.
    const size_t k = s.modeWords.size() - 1;
    *pFix = s.fix;
    const int32_t rc = k < s.fixResults.size() ? s.fixResults[k] : -6;
    if (rc < 0) pFix->status = 2;
    return rc;
}

// Plays the snap service's capture request. The user data is the mode's aiding helper, which is
// called here with the data record, so the real channel building runs within the machine tests.
int32_t StripRequest(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pContext);
    if (VlFmIsCancelled(p, previousResult)) return -22;
    // Counted before the helper and the scripted result, so a failed capture counts as well; a
    // cancelled one returned earlier and doesn't.
    gScript->strips++;
    // The start has to be in place before the helper runs, because the helper moves the
    // predictions and the code phases to this time.
    p->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 5, .week = 2300, .seconds = 100, .nanoseconds = 0};
    const int32_t rc = reinterpret_cast<FmAidingHelper>(pUserData)(p);
    return rc < 0 ? rc : gScript->stripRequestRc;
}

class CoarseTimeSyncTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        gScript = &script_;
        // The lock is created here just when the rig has none. createdLock_ remembers that, so
        // TearDown destroys what this fixture made and leaves a lock of the rig's alone.
        if (data_->aidedNcfixResultsLock == nullptr) {
            ASSERT_EQ(VlLockCreate(&data_->aidedNcfixResultsLock, "AidedNcfixResultsLock"), 0);
            createdLock_ = true;
        }
        VlUnifiedHotStartReset(data_);
        VlHotStartReset(data_);
        // The current table is copied and the overrides go into the copy, so the shared table
        // stays as it was. The copy is a member, so the pointer set below is good for as long as
        // the fixture lives.
        seams_ = *gVlModeSeams;
        seams_.offboardNavigation = ScriptedNavigation;
        seams_.requestNoneTrackingSnap = StripRequest;
        seams_.createTracking = [](VlAgpsData*) -> int32_t { return 0; };
        seams_.handleHardwareRecovery = HandleHardwareRecovery;
        // The wait ends at once, but it still reports a cancel with -22 as the other scripted
        // handlers do.
        seams_.serviceSnapWait = [](void*, void* pContext, int32_t previousResult) -> int32_t {
            return VlFmIsCancelled(static_cast<VlAgpsData*>(pContext), previousResult) ? -22 : 0;
        };
        seams_.calcAidingTracking = [](VlTracking*, const AgpsTime*, double mask, AgpsAiding* pList,
                                       int32_t) -> int32_t {
            // The mask is recorded so a test can check the angle and its unit; the list handed
            // back is the rig's, whatever time or sources were asked for.
            gVlModeTestRig->predictionMasks.push_back(mask);
            *pList = gVlModeTestRig->satellites;
            return 0;
        };
        gVlModeSeams = &seams_;
        VlModeRecordOf(data_)->uhsMinSatsForSuccess = 6;
        data_->altitudeAidingWord = FM_ALT_AIDING_NONE;
        data_->stateFlags = FM_STATE_UHS_DETECTION;
        data_->snapCancelWaitMs = 0;
        data_->snapCancel = 0;
    }
    void TearDown() override
    {
        VlUnifiedHotStartReset(data_);
        if (createdLock_) VlLockDestroy(&data_->aidedNcfixResultsLock);
        gScript = nullptr;
        VlModeTest::TearDown();
    }
    // Fills the set with PRNs 1 to n and code phases 101, 102 and so on. The set is marked 1,
    // which tells it from an adopted set, marked 2.
    void Detected(uint8_t n)
    {
        data_->currentResults = RawResults{};
        for (uint8_t prn = 1; prn <= n; ++prn)
            data_->currentResults.measurements[data_->currentResults.count++] = Measure(prn, 100.0f + prn);
        data_->currentResults.valid = 1;
    }
    // Fills the prediction with PRNs 1 to n without a gap, so the lowest PRN not predicted is n +
    // 1. The default source 0x1 lies within the sources the strip capture aims at (0x11).
    void Predicted(uint8_t n, uint16_t source = 0x1)
    {
        rig_.satellites = AgpsAiding{};
        for (uint8_t prn = 1; prn <= n; ++prn) {
            AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
            e.prn = prn;
            e.source = source;
            e.pseudoRange = 20000000.0f + 1000.0f * prn;
            e.doppler = 100.0f * prn;
        }
    }
    int32_t RunMachine() { return VlStateMachineRun(&kVlCoarseTimeSyncMachine, data_, 0, nullptr, nullptr); }

    CoarseScript script_;
    VlModeSeams seams_{};
    bool createdLock_ = false;
};

}  // namespace

// ---- The fix on the simulated sky ----

namespace {

constexpr uint16_t kWeek = 2190;
constexpr double kToe = 518400.0;
// Five minutes after the ephemeris reference time, so the sky's orbits are used close to where
// they are centred.
constexpr double kSow = kToe + 300.0;
constexpr double kLatDeg = 40.015;
constexpr double kLonDeg = -105.27;
constexpr double kHeight = 1655.0;

// Borrowed from the unique_ptr of the running case and cleared at the end of it, since the sky
// dies with the loop body.
tracking_sky::Sky* gSky = nullptr;

// Leaves the data record aside and runs the real navigation on the sky's own engine. The mode word
// is kept for the check; the altitude mode goes through unrecorded.
int32_t SkyNavigation(VlAgpsData*, const RawResults* pSet, NavFixRecord* pFix, float* pAccuracy, int32_t altitudeMode,
                      uint32_t modeWord)
{
    gScript->modeWords.push_back(modeWord);
    return VlOffboardNavigationPosition(gSky->Engine(), 0, pSet, pFix, pAccuracy, altitudeMode, modeWord, 0);
}

}  // namespace

// A detection measured at the true time but stamped with the engine's clock,
// which is seconds off: the fix finds the offset, and the adopted set and
// calibration times and the reference position are the sky's truth.
TEST_F(CoarseTimeSyncTest, TheCoarseFixOnTheSkyRestoresTheTimeAndThePosition)
{
    struct Case {
        double clockOffS;  // engine time minus the truth
        uint8_t snapKind;  // 0 raw samples (detection), 1 strips
        double rangeNoiseM;
        double timeToleranceS;
    };
    // Both signs of the offset are run with raw samples and with strips. The 0.4 ms case has no
    // whole millisecond in it, so it rests on the fraction alone. In the noisy case 3 m over 300
    // m/s is already 10 ms of time error, hence the wider 0.05 s.
    const Case cases[] = {
        {1.5, 0, 0.0, 1e-3},
        {-1.5, 0, 0.0, 1e-3},
        {0.3, 1, 0.0, 1e-3},
        {-2.0, 1, 0.0, 1e-3},
        {0.0004, 0, 0.0, 1e-3},
        // A few metres of noise over range rates of a few hundred m/s.
        {1.5, 0, 3.0, 0.05},
    };
    seams_.offboardNavigation = SkyNavigation;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clockOffS);
        auto sky = std::make_unique<tracking_sky::Sky>();
        std::string error;
        ASSERT_TRUE(sky->Open(kToe, kWeek, &error)) << error;
        const double still[3] = {0.0, 0.0, 0.0};
        sky->SetReceiver(kLatDeg, kLonDeg, kHeight, still, 1234.0, 50.0);
        double truth[3];
        sky->TruthAt(0.0, truth);
        // The engine starts about 3.6 km from the truth (3000 m and 2000 m on two axes), so the
        // limits of 30 m and 100 m below can't be met by leaving the position alone.
        const double origin[3] = {truth[0] + 3000.0, truth[1] - 2000.0, truth[2]};
        ASSERT_EQ(sky->Create(origin), 0);
        gSky = sky.get();

        // Cleared for each case, because the start-solution bit is checked further down and a
        // strip case would otherwise pass it on to the next.
        data_->stateFlags = 0;
        data_->altitudeAidingWord = FM_ALT_AIDING_NONE;
        // A value that differs from the 500 m set after a strip fix, so the check below tells a
        // kept error from a replaced one.
        data_->aidingInfo.refLocationErrorM = 20000;
        data_->snapRequest.snapKind = c.snapKind;
        data_->currentResults = sky->MakeSet(kSow, 0.0, tracking_sky::Noise{c.rangeNoiseM, 0.05}, 7);
        // The fix has five unknowns, three of position, the receiver clock and the time error, so
        // six satellites leave one measurement to spare.
        ASSERT_GE(data_->currentResults.count, 6);
        const AgpsTime trueTime = data_->currentResults.time;
        // The measurements stay as they were at the true time and just the stamp moves, which is
        // what a wrong engine clock does to a capture.
        AgpsTime stamped = trueTime;
        VlTimeAdd(&stamped, c.clockOffS);
        data_->currentResults.time = stamped;
        // The calibration was taken 10 s before the capture on the same clock.
        AgpsTime calibration = stamped;
        VlTimeAdd(&calibration, -10.0);
        data_->calibrationTime.week = calibration.week;
        data_->calibrationTime.seconds = calibration.seconds;
        data_->calibrationTime.nanoseconds = calibration.nanoseconds;

        ASSERT_GE(HypothesisSolution(nullptr, data_, 0), 0);
        const NavFixRecord& fix = data_->currentFix;
        EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
        // The bias is what must be added to the engine's time, so its sign is opposite to the
        // offset: a clock 1.5 s fast gives -1.5.
        EXPECT_NEAR(fix.clockBias, -c.clockOffS, c.timeToleranceS);
        EXPECT_NEAR(Seconds(data_->currentResults.time, trueTime), 0.0, c.timeToleranceS);
        const AgpsTime adoptedCalibration{data_->calibrationTime.week, data_->calibrationTime.seconds,
                                          data_->calibrationTime.nanoseconds};
        // The set and the calibration move by the same bias, so the 10 s between them must survive
        // the adoption.
        EXPECT_NEAR(Seconds(adoptedCalibration, trueTime), -10.0, c.timeToleranceS);
        // 5e-4 degrees of latitude is about 55 m on the ground, and the same step of longitude
        // about 43 m at this latitude.
        EXPECT_NEAR(data_->initialLatitude, kLatDeg, 5e-4);
        EXPECT_LT(LongitudeApart(data_->initialLongitude, kLonDeg), 5e-4);
        const double ecef[3] = {data_->service.referenceEcef[0], data_->service.referenceEcef[1],
                                data_->service.referenceEcef[2]};
        EXPECT_LT(tracking_sky::Distance(ecef, truth), c.rangeNoiseM > 0.0 ? 100.0 : 30.0);
        EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_LAST);
        EXPECT_EQ(script_.modeWords.back(), c.snapKind == 1 ? 0xC12u : 0x2C12u);
        // Only a fix of a strip capture is the start solution.
        EXPECT_EQ((data_->stateFlags.load() & FM_STATE_START_SOLUTION) != 0, c.snapKind == 1);
        EXPECT_EQ(data_->aidingInfo.refLocationErrorM, c.snapKind == 1 ? 500u : 20000u);
        // This flag hands a set to the low-quality solution after a failed fix, so it must stay 0
        // when the fix succeeded.
        EXPECT_EQ(VlHotStartOf(data_)->solutionReady, 0);
        gSky = nullptr;
    }
}

// ---- Adoption of a clock bias ----

TEST_F(CoarseTimeSyncTest, TheClockBiasMovesTheTimesAndTheCodePhases)
{
    struct Case {
        double biasS;
        int32_t ns;         // within the millisecond
        double shiftChips;  // hand-worked: fraction of a ms x 1023, plus 1023 below 0
    };
    // The bias splits into whole milliseconds and a rest, and just the rest moves the code. -0.25
    // ms is -255.75 chips, plus 1023 is 767.25. 1.2345 ms leaves 0.2345 ms, which is 239.8935
    // chips. -1000.5 ms leaves -0.5 ms, which is -511.5 and so 511.5. 1.5 s is 1500 whole
    // milliseconds and shifts nothing.
    const Case cases[] = {
        {-0.25e-3, -250000, 767.25}, {1.5, 0, 0.0}, {0.0012345, 234500, 239.8935},
        {-1.0005, -500000, 511.5},   {0.0, 0, 0.0},
    };
    VlUnifiedHotStartRegion& r = *VlUnifiedHotStartOf(data_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.biasS);
        data_->stateFlags = 0;
        data_->snapRequest.snapKind = 0;
        data_->snapRequest.clockDrift = 0.75f;
        data_->currentResults = RawResults{};
        // Picked for the wrap: with a shift of 767.25, phase 1000 passes the end of the code and
        // comes out at 744.25, and 255.75 lands on exactly 1023, where 0 is expected.
        const float phases[] = {0.0f, 100.0f, 1000.0f, 255.75f};
        for (uint8_t i = 0; i < 4; ++i)
            data_->currentResults.measurements[data_->currentResults.count++] = Measure(i + 1, phases[i]);
        data_->currentResults.time = At(2300, 1000.0);
        // The shared copy of the set has to be moved with the set itself, or its code phases would
        // belong to a different clock; both are checked below.
        r.ncfixShared = data_->currentResults;
        data_->calibrationTime = VlHardwareTimeRef{.ticks = 77, .week = 2300, .seconds = 990, .nanoseconds = 0};
        // The engine's time record, from which the snap service times the next captures.
        data_->engineTime = VlHardwareTimeRef{.ticks = 90, .week = 2300, .seconds = 995, .nanoseconds = 250000000};
        data_->currentFix = NavFixRecord{};
        data_->currentFix.clockBias = c.biasS;
        data_->currentFix.status = NAV_FIX_STATUS_VALID;
        data_->currentFix.latitude = 0.5;
        data_->currentFix.longitude = -1.0;
        data_->currentFix.altitude = 120.0;
        // The geodetic and the Cartesian fields of the fix describe the same point, so the
        // expected position doesn't depend on which of them the adoption reads.
        double ecef[3];
        GeodeticToEcef(0.5, -1.0, 120.0, ecef);
        data_->currentFix.ecefX = ecef[0];
        data_->currentFix.ecefY = ecef[1];
        data_->currentFix.ecefZ = ecef[2];
        data_->currentFix.time = At(2300, 1000.0);
        EXPECT_GE(HotStartUpdatePosition(data_), 0);
        EXPECT_EQ(r.timeCorrectionMs, 0);  // the whole milliseconds went into the times
        EXPECT_NEAR(r.timeCorrectionNs, c.ns, 1);
        for (uint32_t i = 0; i < 4; ++i) {
            const double want = std::fmod(phases[i] + c.shiftChips, 1023.0);
            // 2e-3 chips is roughly 0.6 m of range and well above the step of a float near 1000,
            // about 6e-5.
            EXPECT_NEAR(data_->currentResults.measurements[i].codePhase, want, 2e-3) << i;
            EXPECT_NEAR(r.ncfixShared.measurements[i].codePhase, want, 2e-3) << i;
        }
        // 2 marks a set whose times and code phases were corrected by a fix.
        EXPECT_EQ(data_->currentResults.valid, 2);
        EXPECT_NEAR(Seconds(data_->currentResults.time, At(2300, 1000.0)), c.biasS, 1e-9);
        const AgpsTime calibration{data_->calibrationTime.week, data_->calibrationTime.seconds,
                                   data_->calibrationTime.nanoseconds};
        EXPECT_NEAR(Seconds(calibration, At(2300, 990.0)), c.biasS, 1e-9);
        const AgpsTime engine{data_->engineTime.week, data_->engineTime.seconds, data_->engineTime.nanoseconds};
        EXPECT_NEAR(Seconds(engine, At(2300, 995.25)), c.biasS, 1e-9);
        // The bias moves the GPS time of the record and not its hardware count, which still names
        // the same instant of the counter.
        EXPECT_EQ(data_->engineTime.ticks, 90u);
        // The reference position (kept to whole metres by its adoption).
        EXPECT_NEAR(data_->initialLatitude, 0.5 * 180.0 / std::numbers::pi, 1e-5);
        EXPECT_LT(LongitudeApart(data_->initialLongitude, -180.0 / std::numbers::pi), 1e-5);
        EXPECT_NEAR(data_->initialAltitude, 120.0, 2.0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(data_->service.referenceEcef[k], ecef[k], 2.0) << k;
            EXPECT_NEAR(data_->service.lastPositionEcef[k], ecef[k], 2.0) << k;
        }
        EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_LAST);
        // The set was zeroed above, so this 0.75 can have come just from the capture request.
        EXPECT_EQ(data_->currentResults.clockDrift, 0.75f);
        EXPECT_EQ(data_->startStampToEngineTime, 1);
        // The capture kind is 0 here, and a fix of raw samples doesn't count as the start
        // solution.
        EXPECT_EQ(data_->stateFlags.load() & FM_STATE_START_SOLUTION, 0u);
    }
}

// ---- The strip capture ----

TEST_F(CoarseTimeSyncTest, TheStripLengthFollowsTheSelectedIntegration)
{
    struct Case {
        int32_t integrationMs;
        uint32_t lengthMs;
    };
    // Rounds up and then limits: 257 goes to 512 while 256 stays, 5000 would be 5120 and is held
    // at 4096, and zero or negative lengths end at the floor of 256.
    const Case cases[] = {{300, 512}, {5000, 4096}, {0, 256}, {256, 256}, {257, 512}, {-40, 256}, {4096, 4096}};
    for (const Case& c : cases) EXPECT_EQ(CoarseSnapLengthMs(c.integrationMs), c.lengthMs) << c.integrationMs;
    // The integration length at min(count, 6) of the ascending lengths.
    struct SetCase {
        std::vector<int16_t> lengths;
        uint32_t lengthMs;
    };
    // The lengths are given unsorted on purpose. In order the first set is 100, 200, 300, 700,
    // 800, 900, and 900 rounds up to 1024. With fewer than six satellites the last length counts,
    // so 60 of the third set gives 256.
    const SetCase sets[] = {
        {{900, 100, 300, 200, 800, 700, 2000, 5000}, 1024},  // 6th of 100..5000 is 900
        {{300, 100}, 512},                                   // 2 satellites: the longest, 300
        {{20, 40, 60}, 256},
    };
    for (const SetCase& s : sets) {
        data_->currentResults = RawResults{};
        for (int16_t ms : s.lengths) {
            const uint8_t prn = static_cast<uint8_t>(data_->currentResults.count + 1);
            data_->currentResults.measurements[data_->currentResults.count++] = Measure(prn, 1.0f, 0.0f, ms);
        }
        ASSERT_EQ(CoarseDetermineSnapLength(nullptr, data_, 0), 0);
        EXPECT_EQ(data_->snapRequest.snapLength, s.lengthMs) << s.lengths.size();
        EXPECT_EQ(data_->snapRequest.coherentIntegration, s.lengthMs);
    }
    // Runs on the request the length step just filled, the same order as in the machine; the
    // checks cover what this step sets beside the length.
    ASSERT_EQ(SatellitesTrackPrepareSnap(nullptr, data_, 0), 0);
    const FmSnapRequest& q = data_->snapRequest;
    EXPECT_EQ(q.snapKind, 1);
    EXPECT_EQ(q.blockLength, 0u);
    EXPECT_EQ(q.repetition, 1);
    EXPECT_FLOAT_EQ(q.phaseOffset, 0.68f);
    EXPECT_EQ(q.geometry.corr.rangeGates, 15);
    EXPECT_EQ(q.sampleSize, 0);
    EXPECT_EQ(data_->snapKind, 11u);
    // With the cancel raised both steps must answer -22, the value that ends the machine's run.
    data_->modeCancel = 1;
    EXPECT_EQ(CoarseDetermineSnapLength(nullptr, data_, 0), -22);
    EXPECT_EQ(SatellitesTrackPrepareSnap(nullptr, data_, 0), -22);
}

// Values worked by hand from the predicted pseudo-ranges and Dopplers, and
// from the measured code phases moved to the capture time.
TEST_F(CoarseTimeSyncTest, TheStripChannelsAimAtThePredictionAndTheMeasurements)
{
    struct Entry {
        uint8_t prn;
        uint16_t source;
        float pseudoRange;
        float doppler;
    };
    // The sources cover the choices: 0x1 and 0x10 fall in the mask 0x11, 0x4 is accepted as the
    // other source, and 0x8 is in neither. PRN 1 stands last in the list so its channel also shows
    // that list order is kept.
    const Entry entries[] = {
        {3, 0x1, 20000000.0f, 1000.0f},  {4, 0x8, 21000000.0f, 10.0f},  // almanac only: no channel
        {5, 0x4, 23456789.5f, -2500.0f}, {6, 0x10, 21000000.25f, 0.0f}, {1, 0x1, 22000000.0f, 1200.0f},
    };
    rig_.satellites = AgpsAiding{};
    for (const Entry& e : entries) {
        AgpsAidingEntry& a = rig_.satellites.entries[rig_.satellites.count++];
        a.prn = e.prn;
        a.source = e.source;
        a.pseudoRange = e.pseudoRange;
        a.doppler = e.doppler;
    }
    // Given in degrees; the prediction must get it in radians, which the mask check below
    // verifies.
    data_->agpsElevationLimitDeg[0] = 10;
    data_->snapRequest.snapLength = 1024;
    data_->snapRequest.normalisation = 0;
    // The snap service's satellites list: power rows by SNR - 153.0412 + 2.
    data_->snrScaleCount = 3;
    data_->snrScale[0] = FmSnrEntry{.prn = 3, .snr = 10.0f};  // q = -141.04: row 3
    data_->snrScale[1] = FmSnrEntry{.prn = 5, .snr = 20.0f};  // -131.04: row 1
    data_->snrScale[2] = FmSnrEntry{.prn = 1, .snr = 15.0f};  // -136.04: row 2
    // PRN 1 was detected 2 s before the capture (set at 98 s, capture at 100 s).
    data_->currentResults = RawResults{};
    data_->currentResults.measurements[data_->currentResults.count++] = Measure(1, 500.0f, 1200.0f);
    data_->currentResults.time = At(2300, 98.0);
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 5, .week = 2300, .seconds = 100, .nanoseconds = 0};
    ASSERT_EQ(CoarseAidingHelper(data_), 0);
    const FmSnapRequest& q = data_->snapRequest;
    EXPECT_NEAR(rig_.predictionMasks.back(), 10.0 * std::numbers::pi / 180.0, 1e-12);
    struct Want {
        uint8_t prn;
        double codePhase;
        int16_t migration;
        int16_t travelMs;
        uint8_t power;  // column 0 of the table (1-ms span)
        uint32_t nco;
    };
    // PRN 3 traced: 20000000 m less 66 whole code periods leaves 213697.8 m, or 729.21 chips; the
    // nearest half chip is 729.0, and the lead of 2.5 gives 731.5. Its travel time of 66.71 ms
    // less 80 rounds to -13, and 1.57542e9 / (2 x 1000 x 1023) gives a migration of 770. PRN 6 has
    // no Doppler, so no migration, and no SNR entry, so row 0.
    const Want wants[] = {
        {3, 731.5, 770, -13, gPowerManagmentTable[3][0], 16760815u},
        {5, 251.5, -308, -2, gPowerManagmentTable[1][0], 41000u},
        {6, 52.0, 32767, -10, gPowerManagmentTable[0][0], 0u},
        // Measured: 500 - 2 s x 1200 Hz x 0.1903 m / 293.05 m = 498.44, to 498.5, + 2.5.
        {1, 501.0, 642, -7, gPowerManagmentTable[2][0], 16757535u},
    };
    // Four satellites and the noise reference; the almanac-only PRN 4 takes no channel.
    ASSERT_EQ(q.channelCount, 5);
    for (uint32_t i = 0; i < 4; ++i) {
        const FmSnapChannel& ch = q.channels[i];
        const Want& w = wants[i];
        EXPECT_EQ(ch.prn, w.prn) << i;
        EXPECT_NEAR(ch.codePhase, w.codePhase, 1e-6) << int(w.prn);
        EXPECT_EQ(ch.rangeMigration, w.migration) << int(w.prn);
        EXPECT_EQ(ch.bitEdgeOffset, w.travelMs) << int(w.prn);
        EXPECT_EQ(ch.normalisation, w.power) << int(w.prn);
        EXPECT_EQ(ch.codeNco, w.nco) << int(w.prn);
        EXPECT_EQ(ch.expectedBitCount, 0) << int(w.prn);
    }
    // The noise reference: the lowest PRN not predicted.
    const FmSnapChannel& noise = q.channels[4];
    // PRNs 1, 3, 4, 5 and 6 are in the prediction list, so 2 is the first free one.
    EXPECT_EQ(noise.prn, 2);
    EXPECT_EQ(noise.rangeMigration, 32767);
    EXPECT_EQ(noise.normalisation, 5);
    EXPECT_EQ(noise.codeNco, 0u);
    EXPECT_EQ(q.geometry.corr.rangeGates, 15);
    EXPECT_EQ(q.geometry.corr.timeSampleMs, 1);

    // A short capture has no range migration; AGC takes the power word.
    data_->snapRequest.snapLength = 512;
    // A nonzero normalisation of the request puts the power table out of use, so the channels get
    // 0 whatever their SNR. The helper runs on the same request again, and q, being a reference,
    // shows the new channels.
    data_->snapRequest.normalisation = 1;
    ASSERT_EQ(CoarseAidingHelper(data_), 0);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(q.channels[i].rangeMigration, 32767) << i;
        EXPECT_EQ(q.channels[i].normalisation, 0) << i;
    }
}

TEST_F(CoarseTimeSyncTest, ElevenChannelsAtMostPlusTheNoiseReference)
{
    // Three more than the eleven channels for satellites. The emptied set below leaves just the
    // predictions to aim at.
    Predicted(14);
    data_->snapRequest.snapLength = 1024;
    data_->currentResults = RawResults{};
    ASSERT_EQ(CoarseAidingHelper(data_), 0);
    const FmSnapRequest& q = data_->snapRequest;
    ASSERT_EQ(q.channelCount, 12);
    for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(q.channels[i].prn, i + 1);
    EXPECT_EQ(q.channels[11].prn, 15);  // 1..14 predicted
    // One power offset for every channel: the same SNR gives the same row.
    for (float snr : {-10.0f, 0.0f, 10.0f, 15.0f, 20.0f, 40.0f}) {
        // The expected row is computed as the table is laid out: 0 from -123 upwards, 6 from -159
        // downwards, steps of 6 dB between. For 10 dB, -141.04 gives 6 - 2.99 = 3.01, and the cast
        // cuts it to 3.
        const float q2 = snr - 153.0412f + 2.0f;
        const uint32_t want = q2 >= -123.0f   ? 0
                              : q2 <= -159.0f ? 6
                                              : static_cast<uint32_t>(6.0f - (q2 + 159.0f) / 6.0f);
        EXPECT_EQ(CoarsePowerRow(snr), want) << snr;
    }
    EXPECT_EQ(CoarsePowerRow(10.0f), 3u);
    EXPECT_EQ(CoarsePowerRow(-10.0f), 6u);
    EXPECT_EQ(CoarsePowerRow(40.0f), 0u);
}

// ---- The machine ----

TEST_F(CoarseTimeSyncTest, AFixOfTheDetectionAloneIsNoStartSolution)
{
    Detected(7);
    Predicted(9);
    rig_.stcNcResults.clear();
    for (uint8_t prn = 1; prn <= 7; ++prn) rig_.stcNcResults.push_back(Measure(prn, 50.0f));
    // timeClass decides whether the low-quality machine may run after the failures, and fixCalls
    // counts the fix of the detection together with those of the captures.
    struct Case {
        std::vector<int32_t> fixes;
        int32_t stripRequestRc;
        uint8_t timeClass;
        int32_t result;
        int strips;
        size_t fixCalls;
        bool lowQuality;
        uint8_t failures;
    };
    // In the last case the captures themselves fail, so no strip fix is reached: three captures
    // but just the one fix call on the detection. The failure count rises by one for the whole
    // run, not for each capture.
    const Case cases[] = {
        // Raw fix, then a strip capture whose fix is the start solution.
        {{0, 0}, 0, 1, 0, 1, 2, false, 0},
        // Raw fix fails, the strip fix is the start solution.
        {{-6, 0}, 0, 1, 0, 1, 2, false, 0},
        // Both fail: the low-quality machine with the time to the millisecond class.
        {{-6, -6}, 0, 1, -3, 1, 2, true, 1},
        {{-6, -6}, 0, 3, -3, 1, 2, false, 1},
        // Failed captures: three, never a fourth.
        {{-6}, -3, 1, -3, 3, 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixes.size() * 10 + c.strips);
        Detected(7);
        VlUnifiedHotStartReset(data_);
        VlHotStartReset(data_);
        data_->stateFlags = FM_STATE_UHS_DETECTION;
        // A previous case leaves the request set up for strips; without this the first fix would
        // ask with the strip word 0xC12 instead of 0x2C12.
        data_->snapRequest = FmSnapRequest{};
        data_->aidingInfo.timeAccuracyClass = c.timeClass;
        script_ = CoarseScript{};
        script_.fixResults = c.fixes;
        script_.stripRequestRc = c.stripRequestRc;
        script_.fix.status = NAV_FIX_STATUS_VALID;
        rig_.modesRun.clear();
        rig_.modeResults["HandleLowQualitySolutionSM"] = {-3};
        // Static, because the machine below keeps a pointer to these states and the seams keep one
        // to the machine.
        static const VlStateMachineState kLowQualityStates[] = {
            {.kind = VL_STATE_KIND_HANDLER,
             .action = {.handler = vl_mode_test::ScriptedMode},
             .numConditions = 0,
             .pConditions = nullptr,
             .numActions = 0,
             .pActions = nullptr,
             .userData = const_cast<char*>("HandleLowQualitySolutionSM"),
             .name = "HandleLowQualitySolutionSM"}};
        static const VlStateMachine kLowQuality = {
            .name = "HandleLowQualitySolutionSM", .pStates = kLowQualityStates, .numStates = 1};
        seams_.lowQualitySolution = &kLowQuality;
        EXPECT_EQ(RunMachine(), c.result);
        EXPECT_EQ(script_.strips, c.strips);
        EXPECT_EQ(script_.modeWords.size(), c.fixCalls);
        EXPECT_EQ(script_.modeWords.front(), 0x2C12u);
        bool ranLowQuality = false;
        for (const std::string& m : rig_.modesRun) ranLowQuality |= m == "HandleLowQualitySolutionSM";
        EXPECT_EQ(ranLowQuality, c.lowQuality);
        EXPECT_EQ(VlUnifiedHotStartOf(data_)->coarseSyncFailCount, c.failures);
        // The start solution is claimed exactly when the machine succeeds; a failed run must not
        // leave the bit set.
        EXPECT_EQ((data_->stateFlags.load() & FM_STATE_START_SOLUTION) != 0, c.result >= 0);
    }
}

TEST_F(CoarseTimeSyncTest, AFailedFixHandsTheSetToTheLowQualitySolution)
{
    Detected(6);
    data_->stateFlags = FM_STATE_HEIGHT_DATABASE;
    script_.fixResults = {-6};
    VlHotStartRegion& hs = *VlHotStartOf(data_);
    // Set beforehand, so the check below shows that the hand-over clears it.
    hs.highHdopSeen = 1;
    // A failed fix isn't an error of this step: it returns success so the machine can go on to the
    // strip captures.
    EXPECT_GE(HypothesisSolution(nullptr, data_, 0), 0);
    EXPECT_EQ(script_.altitudeModes.back(), FM_ALT_AIDING_TERRAIN);  // with the height map
    EXPECT_EQ(hs.solutionCopy.count, 6);
    EXPECT_EQ(hs.solutionReady, 1);
    EXPECT_EQ(hs.solutionTaken.load(), 1);
    EXPECT_EQ(hs.solutionCoherent, 1);
    EXPECT_EQ(hs.highHdopSeen, 0);
    struct Case {
        uint8_t timeClass;
        int32_t admits;
    };
    // Classes 0 and 1 admit the low-quality solution, 2 and 4 don't, so the limit lies between 1
    // and 2.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 0}, Case{4, 0}}) {
        data_->aidingInfo.timeAccuracyClass = c.timeClass;
        EXPECT_EQ(HandleUnifiedHotLowQualitySolutionSMCond(nullptr, data_, 0, 0), c.admits) << int(c.timeClass);
    }
    // Without a set handed over there is nothing to solve, so even the best time class is refused.
    hs.solutionTaken = 0;
    data_->aidingInfo.timeAccuracyClass = 0;
    EXPECT_EQ(HandleUnifiedHotLowQualitySolutionSMCond(nullptr, data_, 0, 0), 0);
    data_->modeCancel = 1;
    EXPECT_EQ(HypothesisSolution(nullptr, data_, 0), -22);
    EXPECT_EQ(CoarseTimeSyncInitialize(nullptr, data_, 0), -22);
    // Guards answer a cancel with 0, which means don't enter, while the states above return -22.
    EXPECT_EQ(CoarseTrackSatellitesSMCond(nullptr, data_, 0, 0), 0);
}
