// Hot-start fix: the guards, the Doppler agreement filter, the aiming of the
// low-quality capture, the acceptance window of the last solution and what
// an accepted fix leaves behind, the repeat after a first high-HDOP fix, and
// the two first solutions on the real navigation over a simulated sky.
#include "engine/modes/hot_start/hot_start_solution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/core/nav_fix_call.h"
#include "engine/modes/hot_start/hot_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/tracking/tracking_fix.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/testing/tracking_sky.h"

namespace {

// Puts the hot-start solution steps on a test rig and checks what each leaves in the shared engine
// record data_. The fixtures make the job's result ready and taken, then swap the navigation
// solver and the mode seams for hooks that play back scripted fixes and log calls. The hooks are
// plain function pointers and capture nothing, so scripts and logs sit at file scope and must be
// set before the engine runs. A low-quality solution solves twice, so a script is read as first
// fix, then final fix. The last fixture puts the real tracking solver over a simulated sky in
// place of the script.
constexpr double kLight = 299792448.0;  // the engine's speed of light
constexpr double kEarthRadius = 6378137.0;

// Scripted navigation: one fix per call, the last one repeated.
struct ScriptedFix {
    // Copied whole into the caller's fix, so a field the script leaves at zero reaches the engine
    // as zero.
    NavFixRecord fix;
    // Raises FM_NAV_OUT_FAILED in the call's output flags. This is separate from fix.status: a
    // NO_FIX status alone is a rejected fix, while the flag makes the engine store
    // FM_NAV_STATUS_ATTEMPT_FAILED.
    bool attemptFailed = false;  // the solution flags the failed attempt
};
// Must hold at least one fix before the solver runs, because the front is read without an
// emptiness check.
std::deque<ScriptedFix> gFixes;
std::vector<uint32_t> gNavWords;  // the options word each call saw
// SetUp clears gNavWords but not this list, so a test that counts its entries has to clear it
// first.
std::vector<uint32_t> gModeBits;  // the navigation's mode bits of each call
// Returns 0 even for a failed attempt, so the engine learns of a failure through the fix status
// and the output flags alone.
int32_t ScriptedSolve(VlAgpsData*, FmNavFixState* pState, FmNavCall* pCall)
{
    // Both words are logged on entry because the engine rewrites its options between the two
    // solutions. The logs therefore show what each solution was given, not what was left at the
    // end.
    gNavWords.push_back(pState->navModeWord);
    gModeBits.push_back(pCall->modeBits);
    const ScriptedFix f = gFixes.front();
    // The last fix stays in the queue, so a script of one serves both solutions of a run, and a
    // script of two gives one to each.
    if (gFixes.size() > 1) gFixes.pop_front();
    *pCall->pFix = f.fix;
    if (f.attemptFailed) pCall->outputFlags |= FM_NAV_OUT_FAILED;
    return 0;
}

// Angles are in radians, as the navigation delivers them. The ECEF figures are fixed round numbers
// that do not follow the altitude argument, so tests can check that they are copied but not that
// they fit the altitude.
NavFixRecord Fix(int16_t sats, double altitude, double hdop, uint32_t status = NAV_FIX_STATUS_VALID)
{
    NavFixRecord f{};
    f.status = status;
    f.satsUsed = sats;
    f.altitude = altitude;
    f.hdop = hdop;
    f.latitude = 40.0 * std::numbers::pi / 180.0;
    f.longitude = -105.0 * std::numbers::pi / 180.0;
    f.ecefX = -1288000.0;
    f.ecefY = -4720000.0;
    f.ecefZ = 4080000.0;
    f.time = AgpsTime{2300, 1002, 0};
    return f;
}

// Compares field by field without normalising, so 1 s and 1000000000 ns count as different times.
bool Same(const AgpsTime& a, const AgpsTime& b)
{
    return a.week == b.week && a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

struct Recorded {
    std::vector<std::string> calls;
    // Handed back by the capture wait. A negative value such as -4104 plays a lost capture.
    int32_t snapWaitRc = 0;
};
// Points at the running test's recorder. The seam hooks follow it without a null check, so it has
// to be set before the engine calls one.
Recorded* gRecorded = nullptr;

const VlModeSeams* Seams()
{
    // Built once and shared by the tests that follow. This works because the hooks look up
    // gRecorded at call time and hold no pointer to one test's recorder.
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.checkExitToColdStartCriteria = [](VlAgpsData*) {
            gRecorded->calls.push_back("CheckExitToColdStartCriteria");
        };
        s.requestSnap = [](VlAgpsData* p, uint8_t keep, FmAidingHelper helper) -> int32_t {
            gRecorded->calls.push_back(keep == 1 ? "FmRequestSnap(keep)" : "FmRequestSnap");
            // Runs the aiding helper at once and passes its code on, so the channels are already
            // aimed when the request step returns and a test can read them straight away.
            return helper(p);
        };
        s.serviceSnapWait = [](void*, void*, int32_t) -> int32_t {
            gRecorded->calls.push_back("FmServiceSnapWait");
            return gRecorded->snapWaitRc;
        };
        s.filterByElevationCond = [](void*, void*, int32_t, int32_t) -> int32_t { return 0; };
        return s;
    }();
    return &seams;
}

// Base fixture: one good scripted fix, a minimum of three satellites and an HDOP limit of 5.0. The
// tests below place their cases on either side of these two numbers.
class HotStartSolutionTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        // The resets come before the region's fields are filled in below; run later, they would
        // wipe them.
        VlHotStartReset(data_);
        VlHotStartSolutionReset(data_);
        *VlTrackingFixStateOf(data_) = VlTrackingFixState{};
        gRecorded = &recorded_;
        gVlModeSeams = Seams();
        gFixes.clear();
        gNavWords.clear();
        gFixes.push_back({Fix(6, 1600.0, 1.0)});
        data_->navFix.solve = ScriptedSolve;
        data_->navFix.pNavCallOptions = nullptr;
        data_->navFix.trackingMode = 0;
        data_->firstFixPending = 1;
        data_->active.hotNavMinSats = 3;
        data_->active.hotMinHdop = 5.0;
        data_->altValidationRadius = 1000;
        // Degrees here but radians in the fixes. Both describe the same 40 N, 105 W, so the
        // default fix lies on the last valid position and passes the distance check.
        data_->lastValidLatitude = 40.0;  // degrees, as configured
        data_->lastValidLongitude = -105.0;
        VlHotStartRegion& r = *VlHotStartOf(data_);
        r.solutionReady = 1;
        r.solutionTaken = 1;
        // The 10000 ns part sets the capture's time apart from the measurement set's 0 ns, which
        // shows which of the two a step has used. It also leaves room to take off a 5000 ns clock
        // bias without borrowing from the seconds.
        r.referenceTime = VlHardwareTimeRef{.ticks = 777, .week = 2300, .seconds = 1002, .nanoseconds = 10000};
        data_->snapRequest.startStamp = r.referenceTime;
    }
    void TearDown() override
    {
        gRecorded = nullptr;
        // The hot-start states are reset while data_ is still set up, so the base class's teardown
        // comes last.
        VlHotStartSolutionReset(data_);
        VlHotStartReset(data_);
        VlModeTest::TearDown();
    }
    // A measurement set of the PRNs, Dopplers far apart (nothing smeared).
    static RawResults Set(std::initializer_list<uint8_t> prns)
    {
        RawResults s{};
        for (uint8_t prn : prns) {
            SVDataCoarse& m = s.measurements[s.count++];
            m.prn = prn;
            m.doppler = 700.0f * prn;
            m.snr = 40.0f;
            m.codePhase = 10.0f * prn;
        }
        s.time = AgpsTime{2300, 1002, 0};
        return s;
    }
    // Returns a reference into the tracking region, so a test reads the options as the engine left
    // them and not a copy taken earlier.
    uint32_t& Options() { return VlModeRecordOf(data_)->track.navCallOptions; }
    void Options(uint32_t value) { Options() = value; }
    Recorded recorded_;
};

// The two conditions part only on the failed attempt: it stops the outer solution machine, while
// the low-quality condition still holds. A plain NO_FIX stops neither, so a rejected fix can be
// tried again.
TEST_F(HotStartSolutionTest, GuardsNeedAReadyAndTakenResult)
{
    struct Case {
        uint8_t ready;
        uint8_t taken;
        uint32_t status;
        int32_t lowQuality;
        int32_t solution;
    };
    const Case cases[] = {
        {1, 1, NAV_FIX_STATUS_VALID, 1, 1},
        {1, 0, NAV_FIX_STATUS_VALID, 0, 0},
        {0, 1, NAV_FIX_STATUS_VALID, 0, 0},
        {0, 0, NAV_FIX_STATUS_VALID, 0, 0},
        {1, 1, NAV_FIX_STATUS_NO_FIX, 1, 1},
        {1, 1, FM_NAV_STATUS_ATTEMPT_FAILED, 1, 0},  // a failed attempt stops the solution machine
    };
    VlHotStartRegion& r = *VlHotStartOf(data_);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.ready) << int(c.taken) << " status " << c.status);
        r.solutionReady = c.ready;
        r.solutionTaken = c.taken;
        data_->currentFix.status = c.status;
        EXPECT_EQ(HandleLowQualitySolutionSMCond(nullptr, data_, 0, 0), c.lowQuality);
        EXPECT_EQ(HotStartSolutionSMCond(nullptr, data_, 0, 0), c.solution);
    }
}

// The result depends on how many satellites survive: three give 0, two or none give -3. The set is
// compacted even when the result is -3, so the caller is left with the survivors and not with the
// measured list.
TEST_F(HotStartSolutionTest, SatellitesWhoseDopplerDisagreesWithTheJobAreDropped)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, float>> measured;  // PRN, Doppler
        int32_t result;
        std::vector<uint8_t> kept;
    };
    // The job measured PRN 1..4 at 1000 Hz each.
    const Case cases[] = {
        {"all agree", {{1, 1000.0f}, {2, 1010.0f}, {3, 990.0f}, {4, 1000.0f}}, 0, {1, 2, 3, 4}},
        {"exactly 25 Hz stays", {{1, 1025.0f}, {2, 975.0f}, {3, 1000.0f}}, 0, {1, 2, 3}},
        {"beyond 25 Hz goes", {{1, 1025.5f}, {2, 1000.0f}, {3, 1000.0f}, {4, 974.0f}}, -3, {2, 3}},
        {"unknown to the job stays", {{9, 5000.0f}, {1, 1000.0f}, {2, 1000.0f}}, 0, {9, 1, 2}},
        {"order kept", {{4, 1000.0f}, {1, 2000.0f}, {3, 1000.0f}, {2, 1001.0f}}, 0, {4, 3, 2}},
        {"nothing measured", {}, -3, {}},
    };
    RawResults& job = VlHotStartOf(data_)->solutionCopy;
    job = Set({1, 2, 3, 4});
    // Replaces the spread Dopplers from Set with one common value, so each row's difference from
    // the job can be read directly: 1025.5 is 25.5 Hz off and goes, 975 is exactly 25 Hz off and
    // stays.
    for (uint16_t i = 0; i < job.count; ++i) job.measurements[i].doppler = 1000.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawResults& set = data_->currentResults;
        set = RawResults{};
        for (const auto& [prn, doppler] : c.measured) {
            set.measurements[set.count].prn = prn;
            set.measurements[set.count++].doppler = doppler;
        }
        EXPECT_EQ(FilterIncorrectSatellites(nullptr, data_, 0), c.result);
        ASSERT_EQ(set.count, c.kept.size());
        for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(set.measurements[i].prn, c.kept[i]);
        // Looks at the first slot after the kept ones. Where satellites were dropped, that slot
        // held a measurement before the compaction, and a stale PRN there would show up here.
        EXPECT_EQ(set.measurements[set.count].prn, 0) << "the tail is cleared";
    }
}

TEST_F(HotStartSolutionTest, LowQualityCaptureIsACorrelatorCaptureTimedFromTheHardware)
{
    data_->agcByte = 1;
    data_->snapRequest.snapKind = 0;
    ASSERT_EQ(HandleLowQualitySolutionPrepareSnap(nullptr, data_, 0), 0);
    const FmSnapRequest& q = data_->snapRequest;
    EXPECT_EQ(q.snapKind, 1);
    EXPECT_EQ(q.repetition, 1);
    EXPECT_EQ(q.snapLength, 512u);
    EXPECT_EQ(q.blockLength, 512u);
    EXPECT_EQ(q.geometry.corr.rangeGates, 15);
    EXPECT_FLOAT_EQ(q.phaseOffset, 0.68f);
    EXPECT_EQ(q.sampleSize, 0);
    EXPECT_EQ(q.normalisation, 1) << "the AGC flag";
    // This is the engine's own snapKind, a different field from the request's snapKind checked
    // above, and the two take different values for the same capture.
    EXPECT_EQ(data_->snapKind, 11u);
    // A pending cancel stops both steps with -22. The request step must notice it before it
    // reaches the seam, which is why the call log has to stay empty.
    data_->modeCancel = 1;
    EXPECT_EQ(HandleLowQualitySolutionPrepareSnap(nullptr, data_, 0), -22);
    EXPECT_EQ(LowQualitySolutionRequestSnap(nullptr, data_, 0), -22);
    EXPECT_TRUE(recorded_.calls.empty());
}

// Outside tracking the tracking region is empty (its working length 0):
// the low-quality capture is still correlated over its 512 ms, and the set
// takes the capture's time and length.
TEST_F(HotStartSolutionTest, LowQualityCaptureIsCorrelatedOverItsOwnLength)
{
    VlModeRecordOf(data_)->track = VlTrackingRegion{};
    rig_.stcNcResults = {Set({3, 9}).measurements[0], Set({3, 9}).measurements[1]};
    data_->snapRequest.snapLength = 512;
    EXPECT_EQ(LowQualityDoStcNc(nullptr, data_, 0), 0);
    // Comparing the whole list also proves that the correlation ran exactly once.
    EXPECT_EQ(rig_.stcNcIntegrationMs, (std::vector<uint16_t>{512}));
    const RawResults& set = data_->currentResults;
    EXPECT_EQ(set.count, 2);
    EXPECT_EQ(set.integrationMs, 512);
    EXPECT_TRUE(Same(set.time, AgpsTime{2300, 1002, 10000}));
}

// Thirteen satellites are measured but the request step aims twelve, in measurement order, and PRN
// 13 loses its place to the noise reference.
TEST_F(HotStartSolutionTest, AimingTakesTwelveChannelsOfThirteenAndANoiseReference)
{
    RawResults& set = data_->currentResults;
    set = Set({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    data_->snapRequest.snapLength = 512;
    // The noise reference is chosen against this list and not against the measured set, so PRN 4
    // can be the reference although channel 3 is already aimed at it.
    Satellites({{2, 1}, {1, 1}, {3, 1}, {5, 1}});
    data_->agpsElevationLimitDeg[1] = 10;
    ASSERT_EQ(LowQualitySolutionRequestSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(recorded_.calls, std::vector<std::string>{"FmRequestSnap(keep)"});
    const FmSnapRequest& q = data_->snapRequest;
    ASSERT_EQ(q.channelCount, 13);
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(q.channels[i].prn, i + 1);
    // PRN 4 is the lowest one the list does not hold.
    EXPECT_EQ(q.channels[12].prn, 4u);
    EXPECT_EQ(q.noiseReferencePrn, 4);
    EXPECT_EQ(q.channels[12].normalisation, 5);
    EXPECT_EQ(q.channels[12].rangeMigration, 0x7FFF);
    EXPECT_EQ(q.channels[12].codeNco, 0u);
    EXPECT_EQ(q.channels[12].doppler, 0.0f);
    EXPECT_EQ(q.geometry.corr.rangeGates, 15);
    EXPECT_EQ(q.geometry.corr.timeSampleMs, 2);
    // One prediction is made for the request, at the capture's start stamp and not at the set's
    // time. The mask is configured in degrees and passed in radians: 10 becomes 0.1745.
    ASSERT_EQ(rig_.predictionMasks.size(), 1u);
    EXPECT_NEAR(rig_.predictionMasks[0], 10.0 * std::numbers::pi / 180.0, 1e-12);
    EXPECT_TRUE(Same(rig_.predictionTimes[0], AgpsTime{2300, 1002, 10000}));
}

// The search starts at PRN 1 and takes the first number not in the list, whatever the list's
// order: with 7, 2, 1 listed it passes 1 and 2 and stops at 3. With 1 to 16 all listed it goes on
// to 17.
TEST_F(HotStartSolutionTest, NoiseReferenceSkipsTheFirstEntryAndTheList)
{
    struct Case {
        std::vector<uint8_t> listed;
        uint32_t noise;
    };
    std::vector<uint8_t> all;
    for (uint8_t prn = 1; prn <= 16; ++prn) all.push_back(prn);
    const Case cases[] = {{{}, 1}, {{1}, 2}, {{3, 1, 2}, 4}, {{7, 2, 1}, 3}, {all, 17}};
    for (const Case& c : cases) {
        rig_.satellites = AgpsAiding{};
        for (uint8_t prn : c.listed) rig_.satellites.entries[rig_.satellites.count++].prn = prn;
        // The measured PRNs lie above the expected answers, so they cannot be mistaken for the
        // reference. Three measurements fill channels 0 to 2, which puts the reference on channel
        // 3.
        data_->currentResults = Set({20, 21, 22});
        ASSERT_EQ(LowQualityAidingHelper(data_), 0);
        EXPECT_EQ(data_->snapRequest.channels[3].prn, c.noise) << c.listed.size();
        EXPECT_EQ(data_->snapRequest.channelCount, 4);
    }
}

TEST_F(HotStartSolutionTest, AimedChannelsFollowTheMeasurementsAndTheSavedLevels)
{
    // Capture 2 s after the job's measurement set.
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2300, .seconds = 1002, .nanoseconds = 0};
    RawResults& set = data_->currentResults;
    set = RawResults{};
    set.time = AgpsTime{2300, 1000, 0};
    struct Case {
        uint8_t prn;
        float codePhase;
        float doppler;
        double pseudoRange;  // of the aiding entry, 0: not listed
        float savedSnr;      // -1000: none saved
        // The moved code phase is rounded to half a chip, 2.5 chips are added and the sum wraps at
        // 1023. For PRN 2, 1021.90 rounds to 1022.0, the sum is 1024.5 and the window starts at
        // 1.5.
        double windowStart;  // chips
        // Signal travel time in whole milliseconds less 80: 21000 km takes 70.05 ms and gives -10,
        // 26000 km takes 86.73 ms, rounds to 87 and gives 7. A satellite the list does not hold
        // gets 0.
        int16_t travelMs;
        uint32_t nco;
        // The row is cut to a whole number after the subtraction. SNR 20 gives x = -131.04 and 6 -
        // 27.96 / 6 = 1.34, so row 1 and level 2; cutting the quotient first would give row 2 and
        // level 3. Without a saved SNR the level is 1.
        int32_t level;
    };
    // Code moves by Doppler x 2 s x 0.190294 m / 293.052 m per chip: 1.29868
    // chips at 1000 Hz. NCO: 16777215 x (1 - f / 1023000) for f > 0, else
    // 16777215 x -f / 1023000. Levels: x = SNR - 151.0412 dBm picks row
    // 6 - (x + 159) / 6 of the table's second column (1, 2, 3, 4, 4, 4, 4).
    const Case cases[] = {
        {1, 100.3f, 1000.0f, 21.0e6, 30.0f, 101.5, -10, 16760814, 1},  // 99.0013: window 99 + 2.5
        // -1.0987 wraps on the 1023-chip code to 1021.90 (adding 1024 would aim a chip late).
        {2, 0.2f, 1000.0f, 26.0e6, 10.0f, 1.5, 7, 16760814, 4},
        {3, 500.0f, -2000.0f, 0.0, -10.0f, 505.0, 0, 32800, 4},        // 502.597: window 502.5 + 2.5
        {4, 1021.0f, 0.0f, 20.0e6, 20.0f, 0.5, -13, 0, 2},             // 1023.5 wraps to 0.5
        {5, 50.0f, 4000.0f, 22.0e6, -1000.0f, 47.5, -7, 16711614, 1},  // 44.8053: window 45 + 2.5
        {6, 10.0f, 100.0f, 300.0e6, 17.0f, 12.5, 0, 16775575, 2},      // travel beyond 19 ms: 0
    };
    VlHotStartSolutionState& s = *VlHotStartSolutionStateOf(data_);
    rig_.satellites = AgpsAiding{};
    for (const Case& c : cases) {
        SVDataCoarse& m = set.measurements[set.count++];
        m.prn = c.prn;
        m.codePhase = c.codePhase;
        m.doppler = c.doppler;
        if (c.pseudoRange != 0.0) {
            AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
            e.prn = c.prn;
            e.pseudoRange = c.pseudoRange;
        }
        // Tests against -999 rather than for equality with the -1000 marker, so no exact float
        // comparison is needed.
        if (c.savedSnr > -999.0f) s.savedSnr[s.savedSnrCount++] = FmSavedSnr{c.prn, c.savedSnr};
    }
    data_->snapRequest.snapLength = 512;
    data_->agcByte = 0;
    ASSERT_EQ(LowQualityAidingHelper(data_), 0);
    const FmSnapRequest& q = data_->snapRequest;
    // The six satellites of the table plus the noise reference.
    ASSERT_EQ(q.channelCount, 7);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const FmSnapChannel& ch = q.channels[i];
        SCOPED_TRACE(int(c.prn));
        EXPECT_EQ(ch.prn, c.prn);
        EXPECT_EQ(ch.doppler, c.doppler);
        EXPECT_NEAR(ch.codePhase, c.windowStart, 1e-9);
        EXPECT_EQ(ch.bitEdgeOffset, c.travelMs);
        EXPECT_NEAR(static_cast<double>(ch.codeNco), c.nco, 1.0);
        EXPECT_EQ(ch.normalisation, c.level);
        EXPECT_EQ(ch.rangeMigration, 0x7FFF) << "512 ms captures do not migrate";
        EXPECT_EQ(ch.expectedBitCount, 0);
        EXPECT_EQ(ch.windowByte, 0);
    }
    // With the AGC on every level is 0.
    data_->agcByte = 1;
    // The second call aims the same request again, and q still refers to it. The loop stops at the
    // six satellites and leaves the noise reference channel out.
    ASSERT_EQ(LowQualityAidingHelper(data_), 0);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(q.channels[i].normalisation, 0);
}

// Called directly with thirty measurements, the helper aims fifteen and keeps the last channel for
// the noise reference. The request step tested above stops earlier, at twelve.
TEST_F(HotStartSolutionTest, AimingNeverRunsPastTheChannels)
{
    RawResults& set = data_->currentResults;
    set = RawResults{};
    for (uint8_t prn = 1; prn <= 30; ++prn) set.measurements[set.count++].prn = prn;
    ASSERT_EQ(LowQualityAidingHelper(data_), 0);
    const FmSnapRequest& q = data_->snapRequest;
    ASSERT_EQ(q.channelCount, FM_SNAP_CHANNELS);
    EXPECT_EQ(q.channels[14].prn, 15u);
    EXPECT_EQ(q.channels[15].normalisation, 5) << "the last channel is the noise reference";
}

// The last solution's verdict and what an accepted fix leaves behind.
class LowQualityNavSolutionTest : public HotStartSolutionTest {
protected:
    void SetUp() override
    {
        HotStartSolutionTest::SetUp();
        data_->currentResults = Set({1, 2, 3, 4, 5});
    }
    // A fix d metres north of the last valid position.
    static NavFixRecord FixAt(double northMetres)
    {
        NavFixRecord f = Fix(6, 1600.0, 1.0);
        f.latitude = 40.0 * std::numbers::pi / 180.0 + northMetres / (kEarthRadius * std::cos(f.latitude));
        return f;
    }
};

// The bounds are inclusive: 6000 m, -450 m and three satellites all pass. Distance from the last
// valid position counts only when the first solution failed, so the same 6 km fix is accepted
// after a solved first and rejected after a failed one, while 4.9 km passes.
TEST_F(LowQualityNavSolutionTest, AcceptanceWindow)
{
    const NavFixRecord failed = Fix(0, 0.0, 99.0, NAV_FIX_STATUS_NO_FIX);
    const NavFixRecord good = Fix(6, 1600.0, 1.0);
    struct Case {
        const char* name;
        NavFixRecord first;
        NavFixRecord second;
        bool accepted;
    };
    // Takes the fix by value, so changing it leaves the shared good fix as it was for the later
    // rows.
    auto with = [](NavFixRecord f, int16_t sats, double altitude) {
        f.satsUsed = sats;
        f.altitude = altitude;
        return f;
    };
    const Case cases[] = {
        {"good", good, good, true},
        {"two satellites", good, with(good, 2, 1600.0), false},
        {"three satellites", good, with(good, 3, 1600.0), true},
        {"6000 m", good, with(good, 6, 6000.0), true},
        {"above 6000 m", good, with(good, 6, 6000.5), false},
        {"-450 m", good, with(good, 6, -450.0), true},
        {"below -450 m", good, with(good, 6, -450.5), false},
        {"6 km away, first solved", good, FixAt(6000.0), true},
        {"6 km away, first failed", failed, FixAt(6000.0), false},
        {"4.9 km away, first failed", failed, FixAt(4900.0), true},
        {"rejected by the navigation", good, Fix(6, 1600.0, 1.0, NAV_FIX_STATUS_NO_FIX), false},
        // At the HDOP limit the fix ends the loop at once.
        {"HDOP at the limit", good, Fix(6, 1600.0, 5.0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlHotStartRegion& r = *VlHotStartOf(data_);
        r.solutionReady = 1;
        r.fixMade = 0;
        r.highHdopSeen = 0;
        // The flag outlives a row in data_. Left set by an accepted row, it would make the next
        // rejected row fail its check.
        data_->stateFlags &= ~FM_STATE_START_SOLUTION;
        gFixes = {{c.first}, {c.second}};
        const int32_t rc = HandleLowQualitySolutionNavSolution(nullptr, data_, 0);
        if (c.accepted) {
            EXPECT_GE(rc, 0);
            EXPECT_EQ(r.fixMade, 1);
            EXPECT_NE(data_->stateFlags.load() & FM_STATE_START_SOLUTION, 0u);
        } else {
            EXPECT_EQ(rc, FM_NAV_FIX_REJECTED);
            EXPECT_EQ(r.fixMade, 0);
            EXPECT_EQ(data_->stateFlags.load() & FM_STATE_START_SOLUTION, 0u);
        }
        // Holds for both verdicts: a run uses up the ready result whether or not its fix is
        // accepted. The altitude constraint likewise ends at -32768, the int16 value of 0x8000,
        // either way.
        EXPECT_EQ(r.solutionReady, 0);
        EXPECT_EQ(data_->altitudeConstraint, static_cast<int16_t>(0x8000));
    }
}

TEST_F(LowQualityNavSolutionTest, AFailedAttemptChecksTheExitAndIsRejected)
{
    // The first solution succeeds and only the final one fails, so the verdict and the single exit
    // check both come from the last attempt.
    gFixes = {{Fix(6, 1600.0, 1.0)}, {Fix(6, 1600.0, 1.0, NAV_FIX_STATUS_NO_FIX), true}};
    EXPECT_EQ(HandleLowQualitySolutionNavSolution(nullptr, data_, 0), FM_NAV_FIX_REJECTED);
    EXPECT_EQ(data_->currentFix.status, FM_NAV_STATUS_ATTEMPT_FAILED);
    EXPECT_EQ(recorded_.calls, std::vector<std::string>{"CheckExitToColdStartCriteria"});
    EXPECT_EQ(VlHotStartOf(data_)->fixMade, 0);
}

// highHdopSeen limits the repeat to one. The first run at HDOP 6.0, above the limit of 5.0, sets
// it and leaves solutionReady at 1; the next run finds it already set and clears solutionReady,
// although its HDOP is just as high.
TEST_F(LowQualityNavSolutionTest, FirstHighHdopFixIsAcceptedButAsksForOneMoreCapture)
{
    VlHotStartRegion& r = *VlHotStartOf(data_);
    gFixes = {{Fix(6, 1600.0, 6.0)}};
    ASSERT_GE(HandleLowQualitySolutionNavSolution(nullptr, data_, 0), 0);
    EXPECT_EQ(r.fixMade, 1);
    EXPECT_EQ(r.highHdopSeen, 1);
    EXPECT_EQ(r.solutionReady, 1);
    EXPECT_EQ(HandleLowQualitySolutionTerminate(nullptr, data_, 0), 0);
    EXPECT_EQ(r.solutionReady, 1) << "kept for the second run";
    // The second high-HDOP fix ends it.
    ASSERT_GE(HandleLowQualitySolutionNavSolution(nullptr, data_, 0), 0);
    EXPECT_EQ(r.solutionReady, 0);
    // A failure after a first high-HDOP fix ends it as well.
    r.solutionReady = 1;
    // Terminate returns the code it was given, so an error still reaches the caller after the
    // ready flag has been cleared.
    EXPECT_EQ(HandleLowQualitySolutionTerminate(nullptr, data_, -3), -3);
    EXPECT_EQ(r.solutionReady, 0);
}

TEST_F(LowQualityNavSolutionTest, AcceptedFixSynchronisesTimeClockAndPosition)
{
    VlHotStartRegion& r = *VlHotStartOf(data_);
    // These fields start away from their idle values, so the checks at the end can tell a real
    // reset from a field that was idle all along.
    r.solutionCoherent = 1;
    r.spotRotationIndex = 4;
    r.verifyState = FM_HS_VERIFY_WINDOW;
    r.verifyFailures = 2;
    NavFixRecord f = Fix(7, 1650.0, 1.5);
    f.clockBias = 5.0005 * 299.792448;  // 5.0005 us of range: 5000 ns truncated
    // In metres per second: 29.98 divided by the speed of light is 1e-7, which the engine stores
    // as 0.1 ppm.
    f.clockDrift = 29.9792448;          // 0.1 ppm
    gFixes = {{f}};
    // Starts at 0x11. The first solution's word loses bit 1 and gains bit 4, and 0x10 does not
    // appear in it although it remains in the stored options.
    Options(0x1 | 0x10);
    data_->snapRequest.clockDrift = 0.0f;
    ASSERT_EQ(HandleLowQualitySolutionNavSolution(nullptr, data_, 0), 0);
    // The last call asked for clock-bias estimation only (bits 2, 4, 8 cleared);
    // the bias came back, so bit 1 is cleared too.
    ASSERT_EQ(gNavWords.size(), 2u);
    EXPECT_EQ(gNavWords[0], 0x4u) << "first solution: time fix, no bias, no correction";
    EXPECT_EQ(gNavWords[1], 0x0u);
    EXPECT_EQ(Options() & 0xF, 0x0u);
    EXPECT_EQ(Options() & 0x10, 0x10u) << "the restart bit is not the solution's";
    EXPECT_EQ(data_->navFix.clockBiasNs, 5000);
    EXPECT_EQ(data_->currentResults.valid, 2);
    EXPECT_NEAR(data_->service.residualDrift, 0.1f, 1e-6);
    EXPECT_NEAR(data_->service.residualDriftCopy, 0.1f, 1e-6);
    // The capture's time record less 5 us, calibrated to 1 us.
    EXPECT_EQ(data_->calibrationTime.ticks, 777u);
    EXPECT_EQ(data_->calibrationTime.week, 2300);
    EXPECT_EQ(data_->calibrationTime.seconds, 1002u);
    // The capture began at 10000 ns and the clock bias of 5000 ns is taken off, which leaves 5000
    // ns in the same second.
    EXPECT_NEAR(data_->calibrationTime.nanoseconds, 5000.0, 1.0);
    EXPECT_TRUE(Same(data_->calibrationUncertainty, AgpsTime{0, 0, 1000}));
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 500u);
    EXPECT_NEAR(data_->snapRequest.clockDrift, 0.1f, 1e-6);
    EXPECT_EQ(data_->currentResults.clockDrift, data_->snapRequest.clockDrift);
    EXPECT_EQ(data_->snapRequest.referenceEcef[0], f.ecefX);
    EXPECT_EQ(data_->service.lastPositionEcef[2], f.ecefZ);
    EXPECT_TRUE(Same(data_->initialPositionTime, f.time));
    EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_LAST);
    EXPECT_EQ(r.fixMade, 1);
    EXPECT_EQ(r.spotRotationIndex, 0u);
    EXPECT_EQ(r.verifyState.load(), FM_HS_VERIFY_IDLE);
    EXPECT_EQ(r.verifyFailures, 0u);
}

// Only the coherent entry is lowered, from 40 to 24.9485; the others are saved as measured.
// LowQualityAidingHelper later picks each channel's level from these values, so a coherent SNR
// saved unchanged would select the wrong table row.
TEST_F(LowQualityNavSolutionTest, SavedSnrsLowerCoherentMeasurements)
{
    RawResults& set = data_->currentResults;
    set = Set({3, 8, 12});
    set.measurements[0].snr = 30.0f;
    set.measurements[1].snr = 40.0f;
    set.measurements[1].kind = VL_MEASURE_KIND_COHERENT;
    set.measurements[2].snr = 20.0f;
    ASSERT_EQ(UseNavSolutionForSync(data_, 0), 0);
    const VlHotStartSolutionState& s = *VlHotStartSolutionStateOf(data_);
    ASSERT_EQ(s.savedSnrCount, 3);
    EXPECT_EQ(s.savedSnr[0].prn, 3);
    EXPECT_FLOAT_EQ(s.savedSnr[0].snr, 30.0f);
    EXPECT_EQ(s.savedSnr[1].prn, 8);
    EXPECT_FLOAT_EQ(s.savedSnr[1].snr, 40.0f - 15.0515f);
    EXPECT_FLOAT_EQ(s.savedSnr[2].snr, 20.0f);
    // Mode 0 leaves the calibration alone.
    EXPECT_EQ(data_->calibrationTime.ticks, 0u);
}

// resultsCleared works as a one-time switch: at 1 with a valid fix, the call takes the memory and
// sets it to 0, and a second call takes nothing. An invalid fix leaves it at 1, so the memory can
// still be taken by a later valid one.
TEST_F(LowQualityNavSolutionTest, OutputPredictionTakesThePadsEndOnce)
{
    data_->currentFix = Fix(6, 1600.0, 1.0);
    VlModeRecordOf(data_)->resultsCleared = 1;
    const uint32_t before = data_->workPadRemaining;
    // The sizes are unsigned, so the subtraction below would wrap to a huge number if the pad were
    // smaller than the prediction.
    ASSERT_GT(before, TrackingPredictionMemSize());
    ASSERT_EQ(UseNavSolutionForSync(data_, 1), 0);
    EXPECT_EQ(data_->workPadRemaining, before - TrackingPredictionMemSize());
    EXPECT_EQ(VlModeRecordOf(data_)->resultsCleared, 0);
    ASSERT_EQ(UseNavSolutionForSync(data_, 1), 0);
    EXPECT_EQ(data_->workPadRemaining, before - TrackingPredictionMemSize()) << "only once";
    // Not on a fix that is not valid.
    VlModeRecordOf(data_)->resultsCleared = 1;
    data_->currentFix.status = NAV_FIX_STATUS_NO_FIX;
    ASSERT_EQ(UseNavSolutionForSync(data_, 1), 0);
    EXPECT_EQ(VlModeRecordOf(data_)->resultsCleared, 1);
}

// HotStartSolutionSM: the low-quality machine once, or twice after a first
// high-HDOP fix; a failing step ends it in the recovery.
TEST_F(HotStartSolutionTest, SolutionMachineRepeatsOnlyAfterAFirstHighHdopFix)
{
    struct Case {
        const char* name;
        // Each pass uses two fixes. With 6.0, 6.0, 1.0 the first pass ends on a high HDOP and asks
        // for a repeat, and the second pass gets 1.0 for both of its solutions.
        std::vector<double> hdops;  // of the scripted fixes, in turn
        int32_t snapWaitRc;
        int captures;
        int32_t result;
        uint8_t fixMade;
    };
    const Case cases[] = {
        {"good HDOP", {1.0}, 0, 1, 0, 1},
        {"high, then good", {6.0, 6.0, 1.0}, 0, 2, 0, 1},
        {"high twice", {6.0}, 0, 2, 0, 1},
        {"capture lost", {1.0}, -4104, 1, -4104, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlHotStartReset(data_);
        VlHotStartRegion& r = *VlHotStartOf(data_);
        r.solutionReady = 1;
        r.solutionTaken = 1;
        r.solutionCopy = Set({1, 2, 3, 4});
        rig_.stcNcResults.clear();
        // The correlator hands back the job's own measurements, so every Doppler difference is 0
        // and the agreement filter keeps all four.
        for (uint8_t prn = 1; prn <= 4; ++prn) rig_.stcNcResults.push_back(r.solutionCopy.measurements[prn - 1]);
        recorded_ = Recorded{};
        recorded_.snapWaitRc = c.snapWaitRc;
        gFixes.clear();
        for (double h : c.hdops) gFixes.push_back({Fix(6, 1600.0, h)});
        rig_.calls.clear();
        const int32_t rc = VlStateMachineRun(&kVlHotStartSolutionMachine, data_, 0, nullptr, nullptr);
        // The lost capture's -4104 comes out of the machine unchanged, even though the recovery
        // step runs after it.
        EXPECT_EQ(rc, c.result);
        int captures = 0;
        for (const std::string& call : recorded_.calls) captures += call == "FmRequestSnap(keep)" ? 1 : 0;
        EXPECT_EQ(captures, c.captures);
        EXPECT_EQ(r.fixMade, c.fixMade);
        EXPECT_EQ(r.solutionReady, 0);
        // Guards the back() below, which must not be called on an empty list.
        ASSERT_FALSE(rig_.calls.empty());
        EXPECT_EQ(rig_.calls.back().name, "HandleHardwareRecovery") << "ends in the recovery";
    }
}

TEST_F(HotStartSolutionTest, InternalSolutionStatesAndOptions)
{
    struct Case {
        const char* name;
        ScriptedFix first;
        ScriptedFix second;
        uint32_t heightDatabase;
        int32_t result;
        // Set by the first solution alone: 1 when it solved, 4 when it solved with the height
        // database on, 2 when it was rejected or used only two satellites. The last row shows
        // this: the second solution fails and the state is still 1.
        uint32_t startState;
        bool exitChecked;
    };
    const Case cases[] = {
        {"solved", {Fix(6, 1600.0, 1.0)}, {Fix(6, 1600.0, 1.0)}, 0, 0, 1, false},
        {"height map", {Fix(6, 1600.0, 1.0)}, {Fix(6, 1600.0, 1.0)}, FM_STATE_HEIGHT_DATABASE, 0, 4, false},
        {"two satellites", {Fix(2, 1600.0, 1.0)}, {Fix(6, 1600.0, 1.0)}, 0, 0, 2, false},
        {"first rejected", {Fix(6, 1600.0, 1.0, NAV_FIX_STATUS_NO_FIX)}, {Fix(6, 1600.0, 1.0)}, 0, 0, 2, false},
        {"attempt failed", {Fix(6, 1600.0, 1.0)}, {Fix(0, 0.0, 0.0, NAV_FIX_STATUS_NO_FIX), true}, 0, -3, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorded_ = Recorded{};
        rig_.calls.clear();
        gNavWords.clear();
        gModeBits.clear();
        gFixes = {c.first, c.second};
        // Clears the height bit before adding the row's own value, so the height map row does not
        // affect the rows after it. The other state bits are kept.
        data_->stateFlags =
            (data_->stateFlags.load() & ~FM_STATE_HEIGHT_DATABASE) | c.heightDatabase | FM_STATE_REGRESSION;
        data_->navReset = 3;
        // All four low bits start set, so the logs show which ones each solution clears. Bit 8
        // survives into the first word, which makes it 0xC here and 0x4 in the test that starts
        // without bit 8.
        Options(0xF);
        EXPECT_EQ(HotStartInternalSolution(nullptr, data_, 0), c.result);
        EXPECT_EQ(data_->navigationState, c.startState);
        EXPECT_EQ(data_->navReset, 0u);
        ASSERT_EQ(gModeBits.size(), 2u);
        EXPECT_NE(gModeBits[0] & 0x400, 0u) << "the regression bit reaches the navigation";
        // One context for each solution, so the second does not start from the state the first
        // left behind.
        EXPECT_EQ(rig_.CallNames(), (std::vector<std::string>{"FmCreateTracking", "FmCreateTracking"}));
        ASSERT_EQ(gNavWords.size(), 2u);
        EXPECT_EQ(gNavWords[0], 0xCu) << "bits 1 and 2 cleared, 4 set";
        EXPECT_EQ(gNavWords[1], 0x0u);
        EXPECT_EQ(!recorded_.calls.empty(), c.exitChecked);
    }
    data_->modeCancel = 1;
    EXPECT_EQ(HotStartInternalSolution(nullptr, data_, 0), -22);
}

// The job's measurements solved by the real tracking entry: the navigation
// context is re-created for each solution at a seed 3 km off the truth.
class HotStartOnTheSky : public HotStartSolutionTest {
protected:
    static constexpr uint16_t kWeek = 2190;
    static constexpr double kToe = 518400.0;
    static constexpr double kSow = kToe + 300.0;

    void SetUp() override
    {
        HotStartSolutionTest::SetUp();
        sky_ = std::make_unique<tracking_sky::Sky>();
        std::string error;
        ASSERT_TRUE(sky_->Open(kToe, kWeek, &error)) << error;
        const double still[3] = {0.0, 0.0, 0.0};
        sky_->SetReceiver(40.015, -105.27, 1655.0, still, 1234.0, 50.0);
        gSky = sky_.get();
        // Built once like the base table, so the hook reaches the current sky through gSky and not
        // through a pointer captured from the first test.
        static const VlModeSeams seams = [] {
            VlModeSeams s = *Seams();
            s.createTracking = [](VlAgpsData*) -> int32_t {
                double origin[3];
                gSky->TruthAt(0.0, origin);
                // The shift is along the ECEF X axis alone.
                origin[0] += 3000.0;
                // The hook replaces the rig's own, so it logs the call itself under the same name.
                gVlModeTestRig->Record("FmCreateTracking");
                return gSky->Create(origin);
            };
            return s;
        }();
        gVlModeSeams = &seams;
        data_->navFix.solve = FmTrackingNavSolution;
        data_->navFix.navEngine = sky_->Engine();
        data_->active.gdopLimit = 1.0f;
        data_->active.hdopLimit = 2.0f;
        data_->active.vdopLimit = 4.0f;
        data_->altitudeAidingWord = FM_ALT_AIDING_NONE;
    }
    void TearDown() override
    {
        // Puts the engine's own context back before the base teardown runs; otherwise that
        // teardown would find the sky's context in its place.
        if (savedTracking_ != nullptr) data_->tracking = savedTracking_;
        gSky = nullptr;
        HotStartSolutionTest::TearDown();
    }
    // The job's measurements of a still receiver whose clock drifts, for a
    // solution in the sky's own navigation context (the engine's comes back
    // in TearDown); nothing adopted before this fix.
    void StillReceiverOnTheSkysContext(double drift)
    {
        const double still[3] = {0.0, 0.0, 0.0};
        sky_->SetReceiver(40.015, -105.27, 1655.0, still, 1234.0, drift);
        savedTracking_ = data_->tracking;
        // From here the engine and the sky work on one and the same context. What
        // UseNavSolutionForSync changes in it is what the later predictions and the sky's own
        // epochs start from.
        data_->tracking = sky_->Tracking();
        data_->stateFlags &= ~FM_STATE_HEIGHT_DATABASE;
        // With nothing adopted yet, the whole clock drift is still in the measured Dopplers and
        // the fix has to solve for all of it.
        data_->snapRequest.clockDrift = 0.0f;
        data_->currentResults = sky_->MakeSet(kSow, 0.0, tracking_sky::Noise{3.0, 0.05}, 21);
    }
    static inline tracking_sky::Sky* gSky = nullptr;
    std::unique_ptr<tracking_sky::Sky> sky_;
    VlTracking* savedTracking_ = nullptr;
};

TEST_F(HotStartOnTheSky, JobMeasurementsGiveAFixOnTheTruth)
{
    data_->stateFlags &= ~FM_STATE_HEIGHT_DATABASE;
    data_->currentResults = sky_->MakeSet(kSow, 0.0, tracking_sky::Noise{3.0, 0.05}, 21);
    ASSERT_GE(data_->currentResults.count, 6);
    EXPECT_EQ(HotStartInternalSolution(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->navigationState, 1u) << "the first solution solved";
    const NavFixRecord& fix = data_->currentFix;
    EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
    EXPECT_GE(fix.satsUsed, 6);
    double truth[3];
    sky_->TruthAt(0.0, truth);
    const double p[3] = {fix.ecefX, fix.ecefY, fix.ecefZ};
    // The seed is 3000 m off, so a result within 30 m shows that the solver moved to the truth and
    // did not simply return its starting point.
    EXPECT_LT(tracking_sky::Distance(p, truth), 30.0);
    EXPECT_TRUE(recorded_.calls.empty());
}

// A receiver whose clock runs 0.3 ppm fast: the hot start's fix sees the
// whole drift in its Dopplers, the capture request adopts it, and the
// navigation handed to tracking keeps only what the request leaves over. The
// channels aimed from its prediction then meet each satellite's carrier as
// the receiver sees it; a drift taken out twice would miss every one of them
// by 1575.42 Hz x 0.3 = 473 Hz.
TEST_F(HotStartOnTheSky, ChannelsAimedAfterTheFixMeetTheCarrierOfADriftingReceiver)
{
    constexpr double kTrueLight = 299792458.0;           // m/s
    constexpr double kDriftPpm = 0.3;                    // the receiver clock's
    const double drift = kDriftPpm * 1e-6 * kTrueLight;  // 89.94 m/s
    StillReceiverOnTheSkysContext(drift);
    ASSERT_GE(data_->currentResults.count, 6);
    ASSERT_EQ(HotStartInternalSolution(nullptr, data_, 0), 0);
    ASSERT_EQ(data_->currentFix.status, NAV_FIX_STATUS_VALID);
    // 0.5 m/s: the drift solved from rates of 0.05 m/s noise.
    ASSERT_NEAR(data_->currentFix.clockDrift, drift, 0.5);
    ASSERT_EQ(UseNavSolutionForSync(data_, 1), 0);

    // 0.002 ppm = 0.6 m/s: the fix's drift error above.
    EXPECT_NEAR(data_->snapRequest.clockDrift, kDriftPpm, 0.002);
    // What the request leaves over is the fix's drift less the adopted one:
    // nothing, but for the float of the request (2^-24 of 90 m/s).
    EXPECT_NEAR(data_->tracking->clockDriftD, 0.0, 1e-3);

    AgpsAiding predicted{};
    // Goes to the default seam table for the real prediction. Through gVlModeSeams the call could
    // end in a rig hook, and the comparison would say nothing about the tracking context.
    ASSERT_EQ(kVlModeSeamsDefault.calcAidingTracking(data_->tracking, &data_->currentResults.time, 0.0, &predicted,
                                                     FM_AIM_TRACKING_SOURCES),
              0);
    // The same receiver and instant without noise. The drift is still in these Dopplers, so they
    // are what the aimed channels have to meet.
    const RawResults truth = sky_->MakeSet(kSow, 0.0, tracking_sky::Noise{0.0, 0.0}, 21);
    uint16_t channel = 0;
    int compared = 0;
    for (uint32_t i = 0; i < predicted.count && channel < 12; ++i) {
        const uint8_t prn = predicted.entries[i].prn;
        // SetSatelliteParams moves channel on through the pointer, so the index just filled has to
        // be saved before the call.
        const uint16_t used = channel;
        ASSERT_GE(SetSatelliteParams(data_, predicted.entries, i, 0.0f, 0, 0, &channel), 0);
        for (uint32_t k = 0; k < truth.count; ++k) {
            if (truth.measurements[k].prn != prn) continue;
            SCOPED_TRACE(static_cast<int>(prn));
            // 1 Hz (0.19 m/s of range rate): the error of the fix's velocity
            // and drift, solved from rates of 0.05 m/s noise.
            EXPECT_NEAR(data_->snapRequest.channels[used].doppler, truth.measurements[k].doppler, 1.0);
            ++compared;
        }
    }
    // Predicted satellites that the truth set does not hold are passed over silently, so this
    // count keeps the test from passing with nothing compared.
    EXPECT_GE(compared, 6);
}

// The filter tracking carries on from the hot start's fix: the captures
// after the hand-off take the drift out, so their rates carry none and the
// clock bias holds still. A filter still holding the whole drift in its
// states reads the 90 m/s as motion: a static receiver then reported
// several knots and walked 10 to 20 m off for its first seconds.
TEST_F(HotStartOnTheSky, TrackingEpochsAfterTheHandOffStayOnAStaticReceiver)
{
    constexpr double kTrueLight = 299792458.0;
    StillReceiverOnTheSkysContext(0.3e-6 * kTrueLight);
    ASSERT_EQ(HotStartInternalSolution(nullptr, data_, 0), 0);
    ASSERT_EQ(data_->currentFix.status, NAV_FIX_STATUS_VALID);
    ASSERT_EQ(UseNavSolutionForSync(data_, 1), 0);

    const double still[3] = {0.0, 0.0, 0.0};
    // From the hand-off on, the captures take the adopted drift out, which is simulated by a
    // receiver with no drift. The position and the 1234.0 stay the same, so a jump in the results
    // would come from the filter.
    sky_->SetReceiver(40.015, -105.27, 1655.0, still, 1234.0, 0.0);
    double truth[3];
    sky_->TruthAt(0.0, truth);
    for (int k = 1; k <= 10; ++k) {
        SCOPED_TRACE(k);
        NavFixRecord fix{};
        ASSERT_EQ(sky_->Run(sky_->MakeSet(kSow, k, tracking_sky::Noise{3.0, 0.05}, 300 + k), &fix), 0);
        ASSERT_EQ(fix.status, NAV_FIX_STATUS_VALID);
        const double p[3] = {fix.ecefX, fix.ecefY, fix.ecefZ};
        EXPECT_LT(tracking_sky::Distance(p, truth), 10.0);
        // Refers to the filter's own state after the epoch just run, so velocity and drift are
        // checked where they are held and not through the reported fix.
        const VlUserPosTraject& v = sky_->Tracking()->velTraject;
        EXPECT_LT(std::hypot(v.e[VL_TRAJECT_VEL_NORTH], v.e[VL_TRAJECT_VEL_EAST]), 0.3);
        EXPECT_NEAR(v.e[VL_TRAJECT_DRIFT], 0.0, 0.5);
    }
}

TEST_F(HotStartOnTheSky, TwoSatellitesLeaveTheStartStateAtTwo)
{
    // The last argument limits the set to two satellites, and the check below confirms that before
    // the solution runs.
    data_->currentResults = sky_->MakeSet(kSow, 0.0, tracking_sky::Noise{3.0, 0.05}, 5, 0.0, 0, 0.0, 2);
    ASSERT_EQ(data_->currentResults.count, 2);
    HotStartInternalSolution(nullptr, data_, 0);
    // The real solver reaches the same start state that the scripted two-satellite case gave, and
    // the fix does not become valid.
    EXPECT_EQ(data_->navigationState, 2u);
    EXPECT_NE(data_->currentFix.status, NAV_FIX_STATUS_VALID);
}

}  // namespace
