// The hand-over of the autonomous start: the first fix from the measurement
// history over a scripted navigation (epoch heights, satellites used, the
// combined solve), the first position's drift on the history (hand-worked
// Doppler and code-phase moves), the fine sync's bias on the stored times,
// the raw aiding files written under the device root, and the routing of
// PositionSyncSM.
#include "engine/modes/autonomous/position_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/gps_bits.h"
#include "engine/aiding/tlm.h"
#include "engine/comm/comm_mgr.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/first_position.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/navigation/nav_manager.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/context.h"
#include "engine/runtime/history.h"
#include "engine/runtime/message_types.h"
#include "engine/runtime/status.h"

namespace {

constexpr uint16_t kWeek = 2300;
constexpr uint32_t kSecond = 400000;

// What the scripted navigation answers: per set (by its second of week) the
// epoch fix's height and satellites; the combined solve's own answer.
struct NavScript {
    std::vector<std::pair<uint32_t, double>> heights;  // second -> m
    int16_t satsUsed = 5;
    double combinedBiasM = 299.792448;  // 1 us with the engine's constant
    double driftMps = 0.0;
    std::vector<uint32_t> modeWords;
    std::vector<uint32_t> seconds;
};
NavScript* gNav = nullptr;

int32_t ScriptedNavigate(VlAgpsData*, const RawResults* pSet, NavFixRecord* pFix, int32_t, uint32_t modeWord)
{
    gNav->modeWords.push_back(modeWord);
    gNav->seconds.push_back(pSet->time.seconds);
    *pFix = NavFixRecord{};
    pFix->time = pSet->time;
    pFix->satsUsed = gNav->satsUsed;
    pFix->status = NAV_FIX_STATUS_VALID;
    pFix->hdop = 1.5;
    pFix->ecefX = 1113194.0;
    pFix->ecefY = -4842853.0;
    pFix->ecefZ = 3985294.0;
    pFix->altitude = 100.0;
    pFix->clockDrift = gNav->driftMps;
    if (modeWord == FM_FIRST_FIX_MODE_COMBINED) {
        pFix->clockBias = gNav->combinedBiasM;
        return 0;
    }
    for (const auto& [second, height] : gNav->heights)
        if (second == pSet->time.seconds) pFix->altitude = height;
    return 0;
}

class PositionSyncTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlAutonomousReset();
        VlPositionSyncReset();
        gNav = &nav_;
        seams_ = *gVlModeSeams;
        seams_.firstFixNavigate = ScriptedNavigate;
        seams_.driftErrLimit = [](VlAgpsData*, float* pLimit, AgpsTime) -> int32_t {
            *pLimit = 1.0f;
            return 0;
        };
        gVlModeSeams = &seams_;
        savedHistory_ = data_->measureHistory;
        ASSERT_EQ(VlHistoryCreate(&history_, sizeof(RawResults), 16), 0);
        data_->measureHistory = history_;
        data_->active.tcxoDriftPpm = 0.0f;
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.firstFixTimeRef = VlHardwareTimeRef{.ticks = 7, .week = kWeek, .seconds = kSecond, .nanoseconds = 5000};
        a.ephemerisDecodedMask = 0x0F;  // PRNs 1..4
        VlPositionSyncOf(data_)->bestSetEphemerisCount = 4;
        rig_.reading = VlHardwareTimeRef{.ticks = 9, .week = kWeek, .seconds = kSecond + 2, .nanoseconds = 0};
    }
    void TearDown() override
    {
        data_->measureHistory = savedHistory_;
        VlHistoryDestroy(&history_);
        VlPositionSyncReset();
        VlAutonomousReset();
        gNav = nullptr;
        VlModeTest::TearDown();
    }
    // One history entry at the second: PRNs 1..4, Doppler 1000 Hz, code
    // phase 100 chips (the last one's given).
    void Push(uint32_t second, float lastCodePhase = 100.0f)
    {
        RawResults set{};
        set.valid = 1;
        set.time = AgpsTime{.week = kWeek, .seconds = second, .nanoseconds = 0};
        for (uint8_t prn = 1; prn <= 4; ++prn) {
            SVDataCoarse& m = set.measurements[set.count++];
            m.prn = prn;
            m.snr = 40.0f;
            m.doppler = 1000.0f;
            m.codePhase = prn == 4 ? lastCodePhase : 100.0f;
        }
        ASSERT_EQ(VlHistoryPush(history_, &set, sizeof set), 0);
    }
    const RawResults& Entry(int32_t age)
    {
        void* p = nullptr;
        EXPECT_EQ(VlHistoryGet(history_, age, &p), 0);
        return *static_cast<const RawResults*>(p);
    }
    bool CombinedSolved() const
    {
        for (uint32_t w : nav_.modeWords)
            if (w == FM_FIRST_FIX_MODE_COMBINED) return true;
        return false;
    }
    int32_t Run() { return CalculateFirstPosition(nullptr, data_, 0); }

    VlModeSeams seams_{};
    NavScript nav_;
    VlHistory* history_ = nullptr;
    VlHistory* savedHistory_ = nullptr;
};

TEST_F(PositionSyncTest, EpochFixesOutsideTheHeightWindowAreNotAccepted)
{
    struct Case {
        const char* what;
        std::vector<double> heights;  // of three entries, oldest first
        uint32_t accepted;
    };
    const Case cases[] = {
        {"all plausible", {100.0, 200.0, 300.0}, 3},
        {"6500 m", {6500.0, 200.0, 300.0}, 2},
        {"-500 m", {100.0, -500.0, 300.0}, 2},
        {"edges", {-450.0, 6000.0, 0.0}, 3},
        {"6000.5 m", {6000.5, 100.0, 100.0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VlHistoryClear(history_);
        VlPositionSyncOf(data_)->acceptedEpochs = 0;
        VlAutonomousOf(data_)->positionSourceState = 3;
        data_->aidingInfo.refLocationErrorM = 0;
        nav_ = NavScript{};
        for (uint32_t i = 0; i < 3; ++i) {
            Push(kSecond - 4 + 2 * i);
            nav_.heights.push_back({kSecond - 4 + 2 * i, c.heights[i]});
        }
        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(VlPositionSyncOf(data_)->acceptedEpochs, c.accepted);
        const bool fixed = c.accepted >= 3;
        EXPECT_EQ(CombinedSolved(), fixed);
        EXPECT_EQ(VlAutonomousOf(data_)->positionSourceState, fixed ? 2 : 3);
        EXPECT_EQ(data_->aidingInfo.refLocationErrorM, fixed ? 500u : 125000u);
        EXPECT_EQ(VlPositionSyncOf(data_)->recoveryCheck, fixed ? 0 : 1);
        VlPositionSyncOf(data_)->recoveryCheck = 0;
    }
}

TEST_F(PositionSyncTest, AHistoryOfTwoNeverGivesACombinedFix)
{
    Push(kSecond - 2);
    Push(kSecond);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(VlPositionSyncOf(data_)->acceptedEpochs, 2u);
    EXPECT_FALSE(CombinedSolved());
    // Epoch solves only (the first one again once the altitude is known).
    for (uint32_t w : nav_.modeWords) EXPECT_EQ(w, FM_FIRST_FIX_MODE_EPOCH);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 125000u);
    EXPECT_EQ(VlPositionSyncOf(data_)->recoveryCheck, 1);
}

TEST_F(PositionSyncTest, EntriesWithTooFewDecodedSatellitesAreSkipped)
{
    // Only PRN 1 and 2 decoded: below the four of the best set.
    VlAutonomousOf(data_)->ephemerisDecodedMask = 0x03;
    for (uint32_t i = 0; i < 3; ++i) Push(kSecond - 4 + 2 * i);
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(nav_.modeWords.empty());
    EXPECT_EQ(VlPositionSyncOf(data_)->acceptedEpochs, 0u);
}

TEST_F(PositionSyncTest, SuccessLeavesA500MetreReferenceAndAOneMicrosecondCalibration)
{
    for (uint32_t i = 0; i < 4; ++i) Push(kSecond - 6 + 2 * i);
    EXPECT_EQ(Run(), 0);
    ASSERT_TRUE(CombinedSolved());
    EXPECT_EQ(VlAutonomousOf(data_)->positionSourceState, 2);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 500u);
    // 1 us of uncertainty.
    EXPECT_EQ(data_->calibrationUncertainty.week, 0);
    EXPECT_EQ(data_->calibrationUncertainty.seconds, 0u);
    EXPECT_EQ(data_->calibrationUncertainty.nanoseconds, 1000u);
    // Calibrated at the first-fix reference less the fix's bias: 299.792448 m
    // is 1000 ns with the engine's speed of light.
    EXPECT_EQ(data_->calibrationTime.week, kWeek);
    EXPECT_EQ(data_->calibrationTime.seconds, kSecond);
    EXPECT_NEAR(data_->calibrationTime.nanoseconds, 4000u, 1u);  // the bias arithmetic is in double seconds
    EXPECT_EQ(data_->calibrationTime.ticks, 7u);
    EXPECT_DOUBLE_EQ(data_->service.referenceEcef[0], 1113194.0);
    EXPECT_DOUBLE_EQ(data_->service.referenceEcef[2], 3985294.0);
    EXPECT_EQ(data_->currentResults.valid, 2);
    // The hardware time is the new first-fix reference, and the engine's
    // time, with its week.
    EXPECT_EQ(VlAutonomousOf(data_)->firstFixTimeRef.ticks, 9u);
    EXPECT_EQ(data_->engineTime.ticks, 9u);
    EXPECT_EQ(data_->engineTime.week, VlAutonomousOf(data_)->firstFixTimeRef.week);
    EXPECT_EQ(data_->engineTime.seconds, VlAutonomousOf(data_)->firstFixTimeRef.seconds);
    EXPECT_EQ(VlPositionSyncOf(data_)->recoveryCheck, 0);
}

// Tracking follows a first fix at once (its time is known to the
// microsecond, the position to 500 m): the fix is the reference position with
// its own time, so the next assessment does not grow the error from the
// position the start began with; the captures take the drift found out
// themselves, so the navigation keeps only what they leave over; and the
// navigation starts over at the fix.
TEST_F(PositionSyncTest, TheFirstFixHandsTrackingItsPositionTimeAndDrift)
{
    constexpr double kC = 299792458.0;
    nav_.driftMps = 0.3 * kC / 1e6;  // the receiver's whole 0.3 ppm
    data_->active.tcxoDriftPpm = 0.001f;
    data_->snapRequest.clockDrift = 0.001f;
    data_->positionSource = VLAGPS_POSITION_SOURCE_NONE;
    data_->initialPositionTime = AgpsTime{kWeek, kSecond - 600, 0};
    VlAutonomousOf(data_)->satsWithEphemerisCount = 5;
    std::vector<uint8_t> trackingBytes(VlTrackingSizeOf());
    auto* tracking = reinterpret_cast<VlTracking*>(trackingBytes.data());
    tracking->clockDriftD = nav_.driftMps;  // what the epoch solutions left
    VlTracking* saved = data_->tracking;
    data_->tracking = tracking;
    for (uint32_t i = 0; i < 4; ++i) Push(kSecond - 6 + 2 * i);
    EXPECT_EQ(Run(), 0);
    data_->tracking = saved;
    ASSERT_TRUE(CombinedSolved());
    EXPECT_EQ(data_->initialPositionTime.week, kWeek);
    EXPECT_EQ(data_->initialPositionTime.seconds, kSecond);  // the newest epoch's
    EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_LAST);
    EXPECT_NEAR(data_->snapRequest.clockDrift, 0.301f, 1e-5f);
    EXPECT_NEAR(data_->snapRequest.clockDrift, data_->active.tcxoDriftPpm, 1e-7f);
    EXPECT_NEAR(tracking->clockDriftD, 0.0, 0.01);  // m/s
    // Once before the solutions, once after the fix.
    const std::vector<std::string> calls = rig_.CallNames();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "FmCreateTracking"), 2);
}

// The fine sync already moved the times by job 17's bias; the tracking
// filter's bias still holds that part (modulo a millisecond), so only the
// rest moves the calibration. Values from a cold start on the simulated sky:
// job 17 found 0.362 ms, the combined fix 0.36265 ms; the truth lay 0.65 us
// from the fine sync's time.
TEST_F(PositionSyncTest, TheFirstFixMovesTheCalibrationByWhatJob17LeftOnly)
{
    struct Case {
        const char* what;
        int32_t job17Ms, job17Ns;
        double fixUs;
        double movedNs;  // the calibration's move, earlier when positive
    } const cases[] = {
        {"no job 17 bias", 0, 0, 1.0, 1000.0},
        {"the simulated cold start", 0, 362000, 362.65, 650.0},
        {"whole milliseconds of job 17 are not in the fix", 5, 362000, 362.65, 650.0},
        {"a residual across the millisecond fold", 0, 999800, -0.1, 100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t i = 0; i < 4; ++i) Push(kSecond - 6 + 2 * i);
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.firstPositionBiasMs = c.job17Ms;
        a.firstPositionBiasNs = c.job17Ns;
        a.firstFixTimeRef = VlHardwareTimeRef{.ticks = 7, .week = kWeek, .seconds = kSecond, .nanoseconds = 500000};
        nav_.combinedBiasM = c.fixUs * 1e-6 * 299792448.0;
        EXPECT_EQ(Run(), 0);
        ASSERT_TRUE(CombinedSolved());
        EXPECT_EQ(data_->calibrationTime.seconds, kSecond);
        EXPECT_NEAR(static_cast<double>(data_->calibrationTime.nanoseconds), 500000.0 - c.movedNs, 2.0);
        VlHistoryClear(history_);
        nav_.modeWords.clear();
    }
}

TEST_F(PositionSyncTest, ThreeSatellitesWithEphemerisApplyTheDriftToEveryHistoryEntry)
{
    // Entries 0, 2, 4 and 6 s old; the oldest ends just short of the code's end.
    Push(kSecond - 6, 1022.5f);
    Push(kSecond - 4);
    Push(kSecond - 2);
    Push(kSecond);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.satsWithEphemerisCount = 3;
    a.firstPositionDriftPpm = 0.5;
    data_->search.bestResults = Entry(0);
    data_->active.tcxoDriftPpm = 0.25f;
    EXPECT_EQ(Run(), 0);
    // 0.5 ppm at L1: 787.71 Hz; per second of age 149.896229 m, 0.511500 chips.
    struct Expect {
        int32_t age;
        float codePhase;  // of PRN 1
        float lastCodePhase;
    };
    const Expect expects[] = {
        {0, 100.0f, 100.0f},
        {-1, 101.0230f, 101.0230f},
        {-2, 102.0460f, 102.0460f},
        {-3, 103.0690f, 2.5690f},  // 1022.5 + 3.0690 wraps on the 1023-chip circle
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.age);
        const RawResults& set = Entry(e.age);
        EXPECT_NEAR(set.measurements[0].doppler, 1000.0f - 787.71f, 1e-2f);
        EXPECT_NEAR(set.measurements[0].codePhase, e.codePhase, 1e-3f);
        EXPECT_NEAR(set.measurements[3].codePhase, e.lastCodePhase, 1e-3f);
    }
    EXPECT_NEAR(data_->search.bestResults.measurements[0].doppler, 1000.0f - 787.71f, 1e-2f);
    EXPECT_FLOAT_EQ(data_->active.tcxoDriftPpm, 0.75f);
    EXPECT_EQ(a.firstPositionDriftPpm, 0.0);
    EXPECT_EQ(VlPositionSyncOf(data_)->savedDriftFlag, 1);
}

TEST_F(PositionSyncTest, OtherSatelliteCountsLeaveTheHistoryAndTakeTheCombinedDrift)
{
    for (uint32_t i = 0; i < 3; ++i) Push(kSecond - 4 + 2 * i);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.satsWithEphemerisCount = 4;
    a.firstPositionDriftPpm = 0.5;
    EXPECT_EQ(Run(), 0);
    EXPECT_FLOAT_EQ(Entry(0).measurements[0].doppler, 1000.0f);
    EXPECT_FLOAT_EQ(Entry(-2).measurements[0].codePhase, 100.0f);
    EXPECT_EQ(a.firstPositionDriftPpm, 0.5);  // not taken into the history
}

TEST_F(PositionSyncTest, TheFixesDriftGoesIntoTheTcxoWordWhenTheFirstPositionsWasNotApplied)
{
    struct Case {
        double driftMps;
        float expectPpm;  // m/s over c, x 1e6
        uint8_t tooLarge;  // above 1 x 1e6 / 1575419904 ppm
    };
    const Case cases[] = {{2.99792458, 0.01f, 1}, {-2.99792458, -0.01f, 1}, {0.0299792458, 0.0001f, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driftMps);
        VlHistoryClear(history_);
        nav_ = NavScript{};
        nav_.driftMps = c.driftMps;
        data_->active.tcxoDriftPpm = 0.5f;
        VlPositionSyncOf(data_)->driftTooLarge = 0;
        VlAutonomousOf(data_)->satsWithEphemerisCount = 5;
        for (uint32_t i = 0; i < 4; ++i) Push(kSecond - 6 + 2 * i);
        EXPECT_EQ(Run(), 0);
        ASSERT_TRUE(CombinedSolved());
        EXPECT_NEAR(data_->active.tcxoDriftPpm, 0.5f + c.expectPpm, 1e-6f);
        EXPECT_EQ(VlPositionSyncOf(data_)->driftTooLarge, c.tooLarge);
    }
}

TEST_F(PositionSyncTest, UseInitialPositionDriftWantsAnEntryPointer)
{
    EXPECT_EQ(UseInitialPositionDrift(data_, nullptr, 0), -1);
    RawResults* none = nullptr;
    VlAutonomousOf(data_)->firstPositionDriftPpm = -1.0;
    EXPECT_EQ(UseInitialPositionDrift(data_, &none, 0), 0);  // empty history: the drift word only
    EXPECT_FLOAT_EQ(data_->active.tcxoDriftPpm, -1.0f);
}

TEST_F(PositionSyncTest, WithoutHistoryTheBestSetIsSolvedOnce)
{
    struct Case {
        int16_t sats;
        bool fixed;
    };
    for (const Case c : {Case{4, true}, Case{3, true}, Case{2, false}}) {
        SCOPED_TRACE(c.sats);
        VlAutonomousOf(data_)->positionSourceState = 3;
        nav_ = NavScript{};
        nav_.satsUsed = c.sats;
        Push(kSecond);
        data_->search.bestResults = Entry(0);
        VlHistoryClear(history_);
        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(nav_.modeWords, std::vector<uint32_t>{FM_FIRST_FIX_MODE_SINGLE});
        EXPECT_EQ(VlAutonomousOf(data_)->positionSourceState, c.fixed ? 2 : 3);
    }
}

TEST_F(PositionSyncTest, TheBestSetIsSolvedFirstWhenTheOptionAsksForIt)
{
    struct Case {
        uint8_t option;
        uint8_t regression[2];
        uint32_t bestSats;
        std::vector<uint32_t> firstWords;  // before the epoch solves
    };
    const Case cases[] = {
        {0, {0, 0}, 5, {}},
        {1, {0, 0}, 3, {}},  // fewer than 4 satellites
        {1, {0, 0}, 4, {16}},
        {1, {1, 0}, 4, {2064}},
        {1, {1, 1}, 6, {3088}},
        {1, {0, 1}, 4, {1040}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.option) << " " << int(c.regression[0]) << int(c.regression[1]));
        VlHistoryClear(history_);
        nav_ = NavScript{};
        VlPositionSyncState& st = *VlPositionSyncOf(data_);
        st.bestResultOption = c.option;
        st.regression[0] = c.regression[0];
        st.regression[1] = c.regression[1];
        data_->search.bestResults = RawResults{};
        data_->search.bestResults.count = static_cast<uint16_t>(c.bestSats);
        for (uint32_t i = 0; i < c.bestSats; ++i) data_->search.bestResults.measurements[i].prn = static_cast<uint8_t>(i + 1);
        for (uint32_t i = 0; i < 3; ++i) Push(kSecond - 4 + 2 * i);
        EXPECT_EQ(Run(), 0);
        const std::vector<uint32_t> first(nav_.modeWords.begin(),
                                          nav_.modeWords.begin() + static_cast<long>(c.firstWords.size()));
        EXPECT_EQ(first, c.firstWords);
        // Then only the epochs and the combined solve.
        size_t others = 0;
        for (uint32_t w : nav_.modeWords)
            if (w != FM_FIRST_FIX_MODE_EPOCH && w != FM_FIRST_FIX_MODE_COMBINED) ++others;
        EXPECT_EQ(others, c.firstWords.size());
        EXPECT_TRUE(CombinedSolved());
    }
}

// ---- Fine sync ----

TEST_F(PositionSyncTest, FineSyncMovesTheStoredTimesByTheFirstPositionBias)
{
    Satellites({{1, 0x01}, {2, 0x04}, {3, 0x10}, {4, 0x02}, {5, 0x01}});
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.firstPositionBiasMs = -20;
    a.firstPositionBiasNs = 250000;  // -19.75 ms: the receiver clock is behind
    a.ephemerisReferenceTime = AgpsTime{.week = kWeek, .seconds = kSecond, .nanoseconds = 0};
    a.download.downloadLastSeenTime[4] = AgpsTime{.week = kWeek, .seconds = kSecond - 10, .nanoseconds = 0};
    data_->search.bestResults.time = AgpsTime{.week = kWeek, .seconds = kSecond - 1, .nanoseconds = 0};
    data_->calibrationTime = VlHardwareTimeRef{.ticks = 3, .week = kWeek, .seconds = kSecond, .nanoseconds = 0};
    EXPECT_EQ(UpdateClockBiasFineSync(nullptr, data_, 0), 0);
    // time := time + 19.75 ms.
    EXPECT_EQ(data_->search.bestResults.time.seconds, kSecond - 1);
    EXPECT_NEAR(data_->search.bestResults.time.nanoseconds, 19750000u, 1u);
    EXPECT_EQ(a.download.downloadLastSeenTime[4].seconds, kSecond - 10);
    EXPECT_NEAR(a.download.downloadLastSeenTime[4].nanoseconds, 19750000u, 1u);
    EXPECT_EQ(a.download.downloadLastSeenTime[5].seconds, 0u);  // never seen: untouched
    EXPECT_NEAR(data_->calibrationTime.nanoseconds, 19750000u, 1u);
    EXPECT_EQ(data_->calibrationUncertainty.nanoseconds, 1000000u);  // 1 ms
    EXPECT_NEAR(a.firstFixTimeRef.nanoseconds, 5000u + 19750000u, 1u);
    // PRNs predicted from ephemeris (source 0x01, 0x04, 0x10), not 4.
    EXPECT_EQ(a.ephemerisDecodedMask.load(), 0x17u);
    EXPECT_EQ(a.satsWithEphemerisCount, 3u);
    EXPECT_EQ(a.positionSourceState, 3);
}

// A cold start knows no position but job 17's: the navigation is created
// on it, or every epoch fix would start from latitude and longitude 0.
TEST_F(PositionSyncTest, FineSyncCreatesTheNavigationOnTheFirstPosition)
{
    Satellites({{1, 0x01}, {2, 0x04}, {3, 0x10}, {4, 0x02}, {5, 0x01}});
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    a.firstPositionLla[0] = 48.1372 * kRad;
    a.firstPositionLla[1] = 11.5756 * kRad;
    a.firstPositionLla[2] = 519.0;
    for (double& v : data_->service.positionSeedEcef) v = 0.0;
    EXPECT_EQ(UpdateClockBiasFineSync(nullptr, data_, 0), 0);
    // The simulator's ECEF of that place (WGS-84).
    const double expected[3] = {4177973.98, 855760.85, 4727457.19};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(data_->service.positionSeedEcef[i], expected[i], 0.05) << i;
        EXPECT_NEAR(data_->service.referenceEcef[i], expected[i], 0.05) << i;
    }
}

// The download list was timed while the time still had no week (a time
// set from a HOW carries none): the fine sync predicts at that second in
// the week of the first stored ephemeris, not in week 0.
TEST_F(PositionSyncTest, FineSyncPredictsInTheWeekOfTheDecodedEphemeris)
{
    Satellites({{1, 0x01}, {2, 0x04}, {3, 0x10}, {4, 0x02}, {5, 0x01}});
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.ephemerisReferenceTime = AgpsTime{.week = kWeek, .seconds = kSecond, .nanoseconds = 0};
    a.download.list.time = AgpsTime{.week = 0, .seconds = kSecond - 30, .nanoseconds = 0};
    rig_.predictionTimes.clear();
    EXPECT_EQ(UpdateClockBiasFineSync(nullptr, data_, 0), 0);
    ASSERT_FALSE(rig_.predictionTimes.empty());
    EXPECT_EQ(rig_.predictionTimes.front().week, kWeek);
    EXPECT_EQ(rig_.predictionTimes.front().seconds, kSecond - 30);
}

TEST_F(PositionSyncTest, FineSyncWithTwoSatellitesFailsAndRaisesTheMinimum)
{
    Satellites({{1, 0x01}, {2, 0x01}});
    data_->search.downloadMinSats = 3;
    data_->search.bestResults.time = AgpsTime{.week = kWeek, .seconds = kSecond, .nanoseconds = 0};
    EXPECT_EQ(UpdateClockBiasFineSync(nullptr, data_, 0), -3);
    EXPECT_EQ(data_->search.downloadMinSats, 4);
    EXPECT_EQ(data_->search.bestResults.time.nanoseconds, 0u);  // nothing moved
    data_->modeCancel = 1;
    EXPECT_EQ(UpdateClockBiasFineSync(nullptr, data_, 0), -22);
}

TEST_F(PositionSyncTest, MachineSkipsTheFirstFixWhenTheFineSyncFails)
{
    struct Case {
        std::initializer_list<std::pair<uint8_t, uint16_t>> satellites;
        bool firstFix;
    };
    const Case cases[] = {{{{1, 1}, {2, 1}}, false}, {{{1, 1}, {2, 1}, {3, 1}}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstFix);
        nav_ = NavScript{};
        VlHistoryClear(history_);
        Push(kSecond);
        data_->search.bestResults = Entry(0);
        VlHistoryClear(history_);
        Satellites(c.satellites);
        data_->testMode = 1;  // the saves report their lookups
        VlStateMachineRun(&kVlPositionSyncMachine, data_, 0, nullptr, nullptr);
        EXPECT_EQ(!nav_.modeWords.empty(), c.firstFix);
    }
}

TEST_F(PositionSyncTest, TerminationClearsTheDecodedMaskOnlyWithTheConfigurationByte)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    for (uint8_t byte : {uint8_t{0}, uint8_t{1}}) {
        a.ephemerisDecodedMask = 0x30;
        data_->active.saEphemerisCollection = byte;
        EXPECT_EQ(SyncSMTermination(nullptr, data_, -7), -7);
        EXPECT_EQ(a.ephemerisDecodedMask.load(), byte != 0 ? 0u : 0x30u);
    }
}

// ---- Raw aiding files ----

const VlLookupRow kNoHandlers[] = {{.name = nullptr, .value = 0}};

class RawAidingFilesTest : public PositionSyncTest {
protected:
    void SetUp() override
    {
        PositionSyncTest::SetUp();
        ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/online/"));
        ASSERT_EQ(AdmInit(&adm_), 0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_EPHEMERIS, "Ephemeris", sizeof(VlAgpsEphemerisCollection), nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_BITS, "Bits", sizeof(VlGpsBits), nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_TLM, "TLM", sizeof(VlAgpsTlmCollection), nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, VL_AIDING_TYPE_EPHEMERIS | VL_AIDING_TYPE_BITS | VL_AIDING_TYPE_TLM),
                  0);
        void* pColl = nullptr;
        ASSERT_EQ(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_EPHEMERIS, &pColl), 0);
        auto* eph = static_cast<VlAgpsEphemerisCollection*>(pColl);
        eph->records[5].prn = 5;
        eph->count = 1;
        savedAdm_ = data_->adm;
        savedComm_ = data_->commMgr;
        data_->adm = &adm_;
        ASSERT_EQ(VlCommCreate(&mgr_, kNoHandlers), VL_OK);
        Make("EPH", kEphemeris, VL_MSG_EPHEMERIS);
        Make("TLM", kTlm, VL_MSG_TLM);
        Make("BITS", kBits, VL_MSG_BITS);
        ASSERT_EQ(VlCommStart(mgr_), VL_OK);
        data_->commMgr = mgr_;
        data_->testMode = 0;
    }
    void TearDown() override
    {
        data_->adm = savedAdm_;
        data_->commMgr = savedComm_;
        VlCommDestroy(&mgr_);
        AdmDestroy(&adm_);
        PositionSyncTest::TearDown();
    }
    void Make(const char* name, const char* path, uint16_t message)
    {
        ASSERT_EQ(VlCommCreateObject(mgr_, name, "FILE", nullptr), VL_OK);
        VlVariant text{};
        text.type = VL_VARIANT_TEXT;
        text.value.text = path;
        ASSERT_EQ(VlCommSetParam(mgr_, name, "FULL-PATH", &text), VL_OK);
        ASSERT_EQ(VlCommAttachProtocol(mgr_, message, name), VL_OK);
    }

    static constexpr const char* kEphemeris = "/data/vl/online/Ephemeris.vl";
    static constexpr const char* kTlm = "/data/vl/online/Tlm.vl";
    static constexpr const char* kBits = "/data/vl/online/Bits.bin";
    VlAdm adm_{};
    VlAdm* savedAdm_ = nullptr;
    VlCommMgr* mgr_ = nullptr;
    VlCommMgr* savedComm_ = nullptr;
};

TEST_F(RawAidingFilesTest, TheThreeFilesAreWrittenUnderTheDeviceRoot)
{
    for (const char* path : {kEphemeris, kTlm, kBits}) EXPECT_FALSE(DeviceRoot().Exists(path)) << path;
    EXPECT_EQ(RawAidingFilesSave(nullptr, data_, 0), 0);
    for (const char* path : {kEphemeris, kTlm, kBits}) EXPECT_TRUE(DeviceRoot().Exists(path)) << path;
    // A failed fix stays failed after good saves.
    EXPECT_EQ(RawAidingFilesSave(nullptr, data_, -3), -3);
    data_->modeCancel = 1;
    EXPECT_EQ(RawAidingFilesSave(nullptr, data_, 0), -22);
}

TEST_F(RawAidingFilesTest, AFailedSaveLeavesTheFixAndTheOtherSaves)
{
    // Without the TLM collection the first save fails; the others still run,
    // and the fix's result stands: a full disk must not cost the first fix.
    AdmSetDataTypesAllowed(&adm_, VL_AIDING_TYPE_EPHEMERIS | VL_AIDING_TYPE_BITS);
    EXPECT_EQ(RawAidingFilesSave(nullptr, data_, 0), 0);
    EXPECT_FALSE(DeviceRoot().Exists(kTlm));
    EXPECT_TRUE(DeviceRoot().Exists(kEphemeris));
}

}  // namespace
