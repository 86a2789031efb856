/*
 * Checks the tracking loop's guards, handlers and full state machine against hand-worked numbers.
 * The fixture replaces four entries of the seam table with small fakes that answer from a Script
 * and record calls in it, so power, saving and rejected fixes can be steered by a test. Most tests
 * walk a table of cases over one shared record, which is why the loops write their inputs again
 * before each call. The last test runs the whole machine to show how a cancel travels through it.
 */
#include "engine/modes/tracking/single_track.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_mode.h"

namespace {

// Answers for the fake seams, together with what they were called with. The defaults describe an
// awake receiver with no rejected fixes.
struct Script {
    int32_t powerDownRc = 0;
    uint8_t poweredDown = 0;
    uint32_t rejectedFixes = 0;
    std::vector<uint32_t> saveSources;  // CheckAndSaveInitialParams time sources
    int32_t powerRc = 0;
    std::vector<uint8_t> powerHops;
};
// The seams are plain function pointers, so their lambdas cannot capture the fixture and reach its
// script through this pointer instead.
Script* gScript = nullptr;

class SingleTrackTest : public VlModeTest {
protected:
    // The base setup comes first because the rig's record and seam table are used below.
    void SetUp() override
    {
        VlModeTest::SetUp();
        gScript = &script_;
        // Copies the rig's whole table before replacing four entries, so seams not named here keep
        // the rig's behaviour.
        seams_ = *vl_mode_test::Seams();
        seams_.isPowerDown = [](VlAgpsData*, uint8_t* pDown) -> int32_t {
            *pDown = gScript->poweredDown;
            return gScript->powerDownRc;
        };
        seams_.checkAndSaveInitialParams = [](VlAgpsData*, uint32_t source) -> int32_t {
            gScript->saveSources.push_back(source);
            return 0;
        };
        seams_.navRejectedFixCount = [](VlAgpsData*, uint32_t* pCount) -> int32_t {
            *pCount = gScript->rejectedFixes;
            return 0;
        };
        seams_.powerDownUp = [](VlAgpsData*, float, uint8_t hop) -> int32_t {
            gScript->powerHops.push_back(hop);
            return gScript->powerRc;
        };
        gVlModeSeams = &seams_;
        const uint8_t weights[4] = {10, 9, 7, 7};
        // The fourth weight is not used by the exit table, which handles three satellites by
        // draining instead of by weight.
        for (int i = 0; i < 4; ++i) data_->exitFilterWeight[i] = weights[i];
        // With a maximum of 2, the windows can widen once and tracking ends at an accumulator of
        // 900.
        data_->active.maxHalfRangesFactor = 2;
        data_->active.trackPeriod = 10;
        data_->navReset = 0;
        data_->snapKind = 0;
    }
    void TearDown() override
    {
        gScript = nullptr;
        VlModeTest::TearDown();
    }
    VlModeRecord& Mode() { return *VlModeRecordOf(data_); }

    Script script_;
    VlModeSeams seams_{};
};

// Expected values worked out by hand: weights 10/9/7 for 0/1/2 satellites,
// thresholds 300, 600 (limits 300 and 900), scale PERIOD/10 doubled during
// the hold-off, dt in seconds since the last update.
struct ExitCase {
    // Cases are filled in by position, so a field moved here shifts the meaning of the rows below
    // without a compile error where the types still fit.
    const char* name;
    uint16_t factor;
    uint16_t maxFactor;
    uint8_t holdOff;
    uint32_t lastSecond;
    uint32_t second;
    uint32_t period;
    int16_t sats;
    // Accumulator before the call; acc further down is the value expected after it.
    uint32_t accIn;
    uint32_t navReset;
    uint8_t filterActive;
    uint8_t fewSats;
    uint32_t kind;
    // Expected.
    uint32_t acc;
    uint16_t factorOut;
    uint8_t holdOffOut;
    uint8_t fewSatsOut;
    int32_t stay;
};

const ExitCase kExitCases[] = {
    // 7 x 1 x 10 = 70.
    {"two sats ten seconds", 1, 2, 0, 100, 110, 10, 2, 0, 0, 0, 0, 0, 70, 1, 0, 0, 1},
    // Hold-off: 29 left, scale 2: 140.
    {"two sats in the hold-off", 1, 2, 30, 100, 110, 10, 2, 0, 0, 0, 0, 0, 140, 1, 29, 0, 1},
    // Scale 1 reduces a hold-off of 1 to 0 and is doubled once more.
    {"hold-off running out", 1, 2, 1, 100, 101, 10, 0, 0, 0, 0, 0, 0, 20, 1, 0, 0, 1},
    // PERIOD 30: scale 3; 10 x 3 x 5 = 150 on 200: 350 >= 300 widens.
    {"no sats widens", 1, 2, 0, 200, 205, 30, 0, 200, 0, 0, 0, 0, 350, 2, 0, 0, 1},
    // Limit at factor 2 is 900: 850 + 9 stays.
    {"one sat under the wide limit", 2, 2, 0, 50, 51, 10, 1, 850, 0, 0, 0, 0, 859, 2, 0, 0, 1},
    // 890 + 9 x 2 = 908 at the widest window: leave.
    {"one sat over the wide limit", 2, 2, 0, 50, 52, 10, 1, 890, 0, 0, 0, 0, 908, 2, 0, 0, 0},
    // Three satellites take off threshold/3: 300/3 = 100.
    {"three sats at factor 1", 1, 2, 0, 50, 60, 10, 3, 250, 0, 0, 0, 0, 150, 1, 0, 0, 1},
    // At factor 2 the amount is 600/3 = 200: 150 becomes 0, the windows narrow.
    {"three sats at factor 2", 2, 2, 0, 50, 60, 10, 3, 150, 0, 0, 0, 0, 0, 1, 0, 0, 1},
    {"three sats after the HDOP reset", 1, 2, 0, 50, 60, 10, 3, 250, 4, 0, 0, 0, 0, 1, 0, 0, 1},
    {"four sats reset", 2, 2, 0, 50, 60, 10, 4, 500, 0, 0, 0, 0, 0, 1, 0, 0, 1},
    {"four sats keep forced windows", 2, 2, 0, 50, 60, 10, 4, 500, 0, 0, 1, 0, 0, 2, 0, 1, 1},
    {"four sats with the filter on", 2, 2, 0, 50, 60, 10, 4, 500, 0, 1, 0, 0, 0, 2, 0, 0, 1},
    {"four sats with the filter on after reset", 2, 2, 0, 50, 60, 10, 4, 500, 4, 1, 0, 0, 0, 1, 0, 0, 1},
    // Kinds 1, 2, 3, 10 never change the windows nor leave.
    {"fixed-window kind", 1, 2, 0, 50, 60, 10, 2, 400, 0, 0, 0, 2, 470, 1, 0, 0, 1},
    {"fixed-window kind 10 at the limit", 2, 2, 0, 50, 60, 10, 0, 900, 0, 0, 0, 10, 1000, 2, 0, 0, 1},
    // First update: dt = 1; PERIOD 5 gives scale 1.
    {"first update", 1, 2, 0, 0, 4000, 5, 2, 0, 0, 0, 0, 0, 7, 1, 0, 0, 1},
    // Week rollover: 604790 -> 5 is 15 s.
    {"week rollover", 1, 2, 0, 604790, 5, 10, 2, 0, 0, 0, 0, 0, 105, 1, 0, 0, 1},
    // Widening to 3 releases the few-satellites windows.
    {"widening past two", 2, 3, 0, 50, 51, 10, 0, 895, 0, 0, 1, 0, 905, 3, 0, 0, 1},
};

// Inputs that the function changes, such as the factor and the hold-off, are set afresh for each
// case, so the rows do not depend on their order.
TEST_F(SingleTrackTest, ExitTableCases)
{
    for (const ExitCase& c : kExitCases) {
        SCOPED_TRACE(c.name);
        VlTrackingRegion& t = Mode().track;
        VlTrackLoopRegion& l = Mode().loop;
        t.halfRangesFactor = c.factor;
        data_->active.maxHalfRangesFactor = c.maxFactor;
        l.exitHoldOff = c.holdOff;
        l.exitLastSecond = c.lastSecond;
        data_->currentResults.time.seconds = c.second;
        data_->navReset = c.navReset;
        t.outputFilterActive = c.filterActive;
        t.fewSatsWideWindows = c.fewSats;
        data_->snapKind = c.kind;
        NavFixRecord fix{};
        fix.satsUsed = c.sats;
        // A local accumulator stands in for the mode record's own, which shows that the function
        // works purely through the pointer it is given.
        uint32_t acc = c.accIn;
        EXPECT_EQ(UpdateExitTrackTable(data_, &acc, &fix, c.period), c.stay);
        EXPECT_EQ(acc, c.acc);
        EXPECT_EQ(t.halfRangesFactor, c.factorOut);
        EXPECT_EQ(l.exitHoldOff, c.holdOffOut);
        EXPECT_EQ(t.fewSatsWideWindows, c.fewSatsOut);
        // The time is stored in every case, including fixed-window kinds and the call that leaves
        // tracking; otherwise the next dt would be too long.
        EXPECT_EQ(l.exitLastSecond, c.second);
    }
}

// Two satellites every 10 s from tracking start (hold-off 30): the windows
// widen once 300 is reached and tracking is left at 900.
TEST_F(SingleTrackTest, ExitTableSequenceWidensThenLeaves)
{
    VlTrackingRegion& t = Mode().track;
    VlTrackLoopRegion& l = Mode().loop;
    t.halfRangesFactor = 1;
    // A hold-off of 30 loses 1 per cycle at period 10, so it outlasts the eight cycles and the
    // doubled scale holds throughout.
    l.exitHoldOff = FM_EXIT_HOLD_OFF;
    data_->currentFix.satsUsed = 2;
    data_->currentResults.time.seconds = 1000;
    std::vector<int32_t> results;
    std::vector<uint16_t> factors;
    // Twelve rounds are more than the expected eight, so leaving too late shows up as extra
    // results instead of being cut off.
    for (int i = 0; i < 12; ++i) {
        data_->currentResults.time.seconds += 10;
        results.push_back(SingleTrackCheckCriteria(nullptr, data_, 0));
        factors.push_back(t.halfRangesFactor);
        if (results.back() < 0) break;
    }
    // dt 1 then 10; hold-off 30 (scale 2) lasts 30 cycles: 14, 154, 294, 434 ...
    // 434 >= 300 widens (cycle 4); 854 < 900, 994 >= 900 leaves (cycle 8).
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, -19}));
    EXPECT_EQ(factors, (std::vector<uint16_t>{1, 1, 1, 2, 2, 2, 2, 2}));
    // The total 14 + 980 = 994 also proves that widening in cycle 4 did not reset the accumulator.
    EXPECT_EQ(t.exitAccumulator, 14u + 7 * 140u);
}

TEST_F(SingleTrackTest, CheckCriteriaTakesTheFixResult)
{
    VlTrackLoopRegion& l = Mode().loop;
    // Five satellites keep the accumulator at 0, so the exit table says stay and the result
    // depends on the two codes alone.
    data_->currentFix.satsUsed = 5;
    struct Case {
        int32_t prev;
        int32_t lastFix;
        uint32_t failsIn;
        int32_t result;
        uint32_t failsOut;
    };
    // In the second row the failed fix replaces a good step result. In the third an earlier -8
    // survives a good fix, and the streak of 3 is kept. The last shows that a positive step result
    // is replaced as well.
    const Case cases[] = {{0, 0, 3, 0, 0}, {0, -3, 3, -3, 3}, {-8, 0, 3, -8, 3}, {1, 2, 4, 2, 0}};
    for (const Case& c : cases) {
        l.lastFixResult = c.lastFix;
        l.trackFailCount = c.failsIn;
        EXPECT_EQ(SingleTrackCheckCriteria(nullptr, data_, c.prev), c.result);
        EXPECT_EQ(l.trackFailCount, c.failsOut);
    }
}

// The limit is compared with a strict greater-than, so a count of 5 is still absorbed and 6
// leaves.
TEST_F(SingleTrackTest, FiveFailedCyclesAbsorbedSixthGoesToHotStart)
{
    VlTrackLoopRegion& l = Mode().loop;
    // With a good fix result, the -3 passed in is the sole cause of the failure.
    l.lastFixResult = 0;
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(UpdateFailureCounter(nullptr, data_, -3), 0) << i;
        EXPECT_EQ(l.trackFailCount, static_cast<uint32_t>(i));
        EXPECT_EQ(data_->modeCancel.load(), 0);
    }
    EXPECT_EQ(UpdateFailureCounter(nullptr, data_, -3), -19);
    // The hot-start exit raises modeCancel, which the absorbed failures before it left at 0.
    EXPECT_EQ(data_->modeCancel.load(), 1);
    EXPECT_TRUE(script_.saveSources.empty());
}

// Runs through the exits and their order. The rejected-fix row still records a save, because a
// good cycle saves its parameters before rejected fixes are looked at, whereas the HOW row records
// none since that test comes first.
TEST_F(SingleTrackTest, FailureCounterCases)
{
    struct Case {
        const char* name;
        int32_t prev;
        int32_t lastFix;
        uint32_t failsIn;
        uint32_t howFails;
        uint32_t rejected;
        uint8_t cancel;
        uint8_t poweredDown;
        int32_t result;
        uint32_t failsOut;
        uint8_t cancelOut;
        std::vector<uint32_t> saves;
    };
    const std::vector<Case> cases = {
        {"good cycle saves from hardware time", 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, {2}},
        {"good cycle while powered down saves from the capture", 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, {1}},
        {"good cycle while cancelled saves nothing", 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, {}},
        {"failed fix counts", 0, -3, 1, 0, 0, 0, 0, 0, 2, 0, {}},
        {"a -19 exit goes to hot start at once", -19, 0, 0, 0, 0, 0, 0, -19, 1, 1, {}},
        {"a -19 fix goes to hot start at once", 0, -19, 0, 0, 0, 0, 0, -19, 1, 1, {}},
        {"three HOW failures: autonomous without cancel", 0, 0, 0, 3, 0, 0, 0, -19, 0, 0, {}},
        {"two HOW failures absorbed", 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, {2}},
        {"ten rejected fixes: unified cold start", 0, 0, 0, 0, 10, 0, 0, -19, 0, 1, {2}},
        {"nine rejected fixes absorbed", -3, 0, 0, 0, 9, 0, 0, 0, 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlTrackLoopRegion& l = Mode().loop;
        l.lastFixResult = c.lastFix;
        l.trackFailCount = c.failsIn;
        l.howVerifyFailCount = c.howFails;
        script_.rejectedFixes = c.rejected;
        script_.poweredDown = c.poweredDown;
        // Saves from the previous case would otherwise be compared with this one's list.
        script_.saveSources.clear();
        // Must be written for each case, because the hot-start and cold-start rows leave it at 1
        // and that would suppress the next save.
        data_->modeCancel = c.cancel;
        // Set to 0 so that the 4 expected below can only come from this case's autonomous exit.
        data_->aidingInfo.timeAccuracyClass = 0;
        EXPECT_EQ(UpdateFailureCounter(nullptr, data_, c.prev), c.result);
        EXPECT_EQ(l.trackFailCount, c.failsOut);
        EXPECT_EQ(data_->modeCancel.load(), c.cancelOut);
        EXPECT_EQ(script_.saveSources, c.saves);
        // Leaving for the autonomous start clears the HOW count; otherwise the next tracking run
        // would leave again in its first cycle.
        if (c.howFails > 2) {
            EXPECT_EQ(l.howVerifyFailCount, 0u);
            EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, 4);
        }
    }
}

// Counters at 0 wait for a valid fix, while running ones advance through failures. The row with 0
// and 7 shows that the two are judged separately: one stays at 0 and the other becomes 8.
TEST_F(SingleTrackTest, CycleCountersAdvance)
{
    struct Case {
        uint32_t tc, fc;
        int32_t lastFix;
        uint32_t status;
        uint32_t tcOut, fcOut;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 1, 1},                        // first valid fix starts both
        {0, 0, 0, 2, 0, 0},                        // no valid fix yet
        {0, 0, -3, 0, 0, 0}, {0, 7, -3, 2, 0, 8},  // a failed cycle reset only trackCycleCount
        {3, 3, -3, 2, 4, 4},
    };
    for (const Case& c : cases) {
        Mode().track.trackCycleCount = c.tc;
        Mode().loop.fixCycleCount = c.fc;
        Mode().loop.lastFixResult = c.lastFix;
        data_->currentFix.status = c.status;
        // The arbitrary -5 has to come back unchanged, whatever the counters do.
        EXPECT_EQ(SingleTrackTerminate(nullptr, data_, -5), -5);
        EXPECT_EQ(Mode().track.trackCycleCount, c.tcOut);
        EXPECT_EQ(Mode().loop.fixCycleCount, c.fcOut);
    }
}

// Calls both guards in machine order on the same counters. The smaller count decides, so 5 and 1
// behave like 1 and 1, and no row lets both guards accept.
TEST_F(SingleTrackTest, PreAndPostCaptureFixGuards)
{
    struct Case {
        uint32_t tc, fc;
        uint8_t skip;
        bool failedStep;
        int32_t pre;
        uint8_t preDone;
        int32_t post;
    };
    const Case cases[] = {
        {0, 0, 0, false, 0, 0, 1},                             // not settled: after the capture
        {1, 1, 0, false, 0, 0, 0},                             // first settled cycle: neither
        {2, 5, 0, false, 1, 1, 0},                             // settled: before the capture
        {5, 1, 0, false, 0, 0, 0}, {2, 5, 1, false, 0, 0, 0},  // the one-shot veto
        {2, 5, 0, true, 0, 1, 0},                              // a failed step: no pre-capture fix, decision kept
    };
    for (const Case& c : cases) {
        Mode().track.trackCycleCount = c.tc;
        Mode().loop.fixCycleCount = c.fc;
        Mode().loop.skipPreSnapFixOnce = c.skip;
        // Set but not cleared here: PreSnapProcessCond has to remove the flag itself, and the
        // check below and the following case rely on it.
        if (c.failedStep) data_->stateFlags.fetch_or(FM_STATE_STEP_FAILED);
        EXPECT_EQ(PreSnapProcessCond(nullptr, data_, 0, 0), c.pre);
        EXPECT_EQ(Mode().loop.preSnapFixDone, c.preDone);
        EXPECT_EQ(Mode().loop.skipPreSnapFixOnce, 0);
        EXPECT_EQ(data_->stateFlags.load() & FM_STATE_STEP_FAILED, 0u);
        EXPECT_EQ(PostSnapProcessCond(nullptr, data_, 0, 0), c.post);
        // Read after the second guard, so it shows the final value, not the one the pre-capture
        // guard left.
        EXPECT_EQ(Mode().loop.preSnapFixDone, c.post == 1 ? 0 : 1);
    }
}

// Both counters start at 9, well settled. A good result leaves them alone; a failure zeroes just
// trackCycleCount, which pulls the minimum to 0 and makes the post-capture guard accept.
TEST_F(SingleTrackTest, FailedPreCaptureFixFallsBackToPostCapture)
{
    Mode().track.trackCycleCount = 9;
    Mode().loop.fixCycleCount = 9;
    EXPECT_EQ(SwitchToPostProcessingOnFailure(nullptr, data_, 0), 0);
    EXPECT_EQ(Mode().track.trackCycleCount, 9u);
    EXPECT_EQ(SwitchToPostProcessingOnFailure(nullptr, data_, -3), 0);
    EXPECT_EQ(Mode().track.trackCycleCount, 0u);
    EXPECT_EQ(PostSnapProcessCond(nullptr, data_, 0, 0), 1);
}

// Tries the two cancel sources one at a time: the flag with a good previous result, then the -22
// with the flag down.
TEST_F(SingleTrackTest, RequestSnapCancelled)
{
    data_->modeCancel = 1;
    EXPECT_EQ(SingleTrackRequestSnap(nullptr, data_, 0), -22);
    data_->modeCancel = 0;
    EXPECT_EQ(SingleTrackRequestSnap(nullptr, data_, -22), -22);
}

// Varies one or two inputs at a time around the "settled" row. Narrow gates appear only where no
// condition speaks against them, and the ultra rows keep 15 gates even at kind 0, where the length
// falls back to the 512 ms cap.
TEST_F(SingleTrackTest, CaptureGeometry)
{
    struct Case {
        const char* name;
        uint16_t duration;
        uint16_t period;
        uint8_t ultra;
        uint32_t kind;
        uint8_t coherentPending;
        uint32_t acc;
        uint32_t cycles;
        uint8_t idle;
        // Expected.
        uint32_t length;
        uint8_t gates;
        uint8_t repetition;
        float offset;
        // The ordinary path must not write this value, so the marker 77 coming back proves that it
        // was left alone.
        uint16_t integration;  // 0: left as it was (77)
    };
    const Case cases[] = {
        {"tracking start", 1024, 10, 0, 0, 1, 0, 0, 0, 512, 15, 10, 0.0f, 77},
        {"settled", 512, 10, 0, 0, 0, 0, 21, 0, 512, 9, 10, 0.0f, 77},
        {"twenty cycles are not settled", 512, 10, 0, 0, 0, 0, 20, 0, 512, 15, 10, 0.0f, 77},
        {"idle-on power saving", 512, 10, 0, 0, 0, 0, 21, 1, 512, 15, 10, 0.0f, 77},
        {"few satellites", 512, 10, 0, 0, 0, 30, 21, 0, 512, 15, 10, 0.0f, 77},
        {"short duration kept", 256, 10, 0, 0, 0, 0, 21, 0, 256, 9, 10, 0.0f, 77},
        {"ultra period 60", 512, 60, 1, 0, 0, 0, 21, 0, 1280, 15, 60, 0.6f, 1280},
        {"ultra kind 5", 512, 10, 1, 5, 0, 0, 21, 0, 1280, 15, 60, 0.6f, 1280},
        {"ultra kind 0", 1024, 10, 1, 0, 0, 0, 21, 0, 512, 15, 10, 0.0f, 77},
        {"short capture kind 8", 512, 10, 0, 8, 0, 0, 21, 0, 256, 9, 1, 0.68f, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data_->active.snapDuration = c.duration;
        data_->active.trackPeriod = c.period;
        Mode().ultraHighSensitivity = c.ultra;
        data_->snapKind = c.kind;
        data_->multiSnapMask = 0;
        Mode().loop.firstCoherentPending = c.coherentPending;
        // Leftovers from a failed cycle are planted here and below, so the zeros checked
        // afterwards prove that prepare clears them.
        Mode().loop.lastFixResult = -3;
        Mode().track.exitAccumulator = c.acc;
        Mode().track.trackCycleCount = c.cycles;
        Mode().track.requestIntegrationMs = 77;
        data_->idleOn = c.idle;
        data_->snapRequest.blockLength = 100;
        data_->blockCounter = 3;
        script_.powerHops.clear();
        // An unusual positive code shows that the power step's result is returned as it is.
        script_.powerRc = 4;
        EXPECT_EQ(SingleTrackPrepareSnap(nullptr, data_, 0), 4);
        const FmSnapRequest& r = data_->snapRequest;
        EXPECT_EQ(r.snapKind, 1);
        EXPECT_EQ(r.snapLength, c.length);
        EXPECT_EQ(r.blockLength, 0u);
        EXPECT_EQ(r.geometry.corr.rangeGates, c.gates);
        EXPECT_EQ(r.geometry.corr.timeSampleMs, 2);
        EXPECT_EQ(Mode().track.requestRepetition, c.repetition);
        EXPECT_EQ(r.gridPeriod, c.repetition);
        EXPECT_FLOAT_EQ(r.phaseOffset, c.offset);
        EXPECT_EQ(Mode().track.requestIntegrationMs, c.integration);
        EXPECT_EQ(Mode().loop.lastFixResult, 0);
        EXPECT_EQ(data_->blockCounter, 0);
        EXPECT_EQ(script_.powerHops, (std::vector<uint8_t>{1}));
    }
}

// Follows the chain of pick, round, limit and floor. Two lengths of 100 pick 100 and round up to
// 512, or end at 1536 when the coherent length is larger; exactly 1024 is already a whole number
// of steps and stays.
TEST_F(SingleTrackTest, CoarseTimeCaptureLength)
{
    struct Case {
        std::vector<int16_t> lengths;
        uint16_t coherent;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        // Sixth shortest 600 -> 1024.
        {{800, 100, 700, 200, 600, 300, 500, 400}, 512, 1024},
        // Third of three: 4500 -> 4608, limited to 4096.
        {{2000, 1000, 4500}, 512, 4096},
        {{100, 100}, 512, 512},
        {{100, 100}, 1536, 1536},
        {{1024}, 0, 1024},
    };
    // Set once for the whole loop, since prepare reads this flag without clearing it.
    data_->stateFlags.fetch_or(FM_STATE_START_SOLUTION);
    for (const Case& c : cases) {
        RawResults& set = data_->currentResults;
        // A fresh set brings the count back to 0; the lengths of the previous case would otherwise
        // take part in the sorting.
        set = RawResults{};
        for (int16_t ms : c.lengths) set.measurements[set.count++].integrationMs = ms;
        Mode().track.coherentIntegrationLength = c.coherent;
        SingleTrackPrepareSnap(nullptr, data_, 0);
        EXPECT_EQ(data_->snapRequest.snapLength, c.expected);
        EXPECT_EQ(Mode().track.requestIntegrationMs, c.expected);
    }
}

// One schedule slot is filled for kind 0, so the first call finds its start time and the second,
// with kind 5, finds none.
TEST_F(SingleTrackTest, ScheduledCaptureTakesItsStartAndBits)
{
    FmServiceState& s = data_->service;
    s.scheduleCount = 1;
    s.scheduleKinds[0] = 0;
    s.scheduleLeadMs[0] = 420;
    // Second 38 of the week starts in subframe 2: ephemeris bits.
    s.scheduleStamps[0] = VlHardwareTimeRef{.ticks = 9, .week = 2300, .seconds = 38, .nanoseconds = 0};
    data_->active.snapDuration = 512;
    data_->snapKind = 0;
    data_->multiSnapMask = 1;
    // A stale value that prepare has to replace on both paths.
    Mode().track.dataBitsType = 7;
    EXPECT_EQ(SingleTrackPrepareSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->snapRequest.startStamp.ticks, 9u);
    EXPECT_EQ(data_->snapRequest.startStamp.seconds, 38u);
    EXPECT_EQ(data_->snapStartDelayMs, 420u);
    EXPECT_EQ(Mode().track.dataBitsType, FM_DATA_BITS_EPHEMERIS);
    // Not scheduled: no bits.
    data_->snapKind = 5;
    // The call still succeeds without a slot; what it loses is the data bits.
    EXPECT_EQ(SingleTrackPrepareSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(Mode().track.dataBitsType, FM_DATA_BITS_NONE);
}

// The empty hop list shows that a cancelled prepare returns before it touches the chip's power.
TEST_F(SingleTrackTest, PrepareCancelled)
{
    data_->modeCancel = 1;
    EXPECT_EQ(SingleTrackPrepareSnap(nullptr, data_, 0), -22);
    EXPECT_TRUE(script_.powerHops.empty());
}

// The capture has to start at second 8 of a 30-second frame: 38 and 68 qualify, 37 is a second
// early and 44 falls in the next subframe. The length bound is inclusive, with 440 accepted and
// 400 refused, and a start solution rules the check out.
TEST_F(SingleTrackTest, EphemerisBitsVerificationCapture)
{
    struct Case {
        uint32_t second;
        uint32_t snapMs;
        uint32_t bitsEnable;
        bool coarse;
        int32_t verify;
    };
    // 38: 38 mod 30 = 8 (subframe 2), 38 mod 6 = 2.
    const Case cases[] = {{38, 512, 4, false, 1}, {38, 400, 4, false, 0}, {38, 440, 4, false, 1},
                          {37, 512, 4, false, 0}, {44, 512, 4, false, 0}, {38, 512, 3, false, 0},
                          {38, 512, 4, true, 0},  {68, 512, 4, false, 1}};
    for (const Case& c : cases) {
        data_->snapRequest.startStamp.seconds = c.second;
        data_->snapRequest.snapLength = c.snapMs;
        data_->active.bitsEnable = c.bitsEnable;
        if (c.coarse) {
            data_->stateFlags.fetch_or(FM_STATE_START_SOLUTION);
        } else {
            // Cleared explicitly, because the row that sets the flag is followed by one that needs
            // it down.
            data_->stateFlags.fetch_and(~FM_STATE_START_SOLUTION);
        }
        EXPECT_EQ(EphemerisBitsVerificationCond(nullptr, data_, 0, 0), c.verify) << c.second << " " << c.snapMs;
    }
}

// The guard needs a coherent set that is still pending, so either flag alone can refuse it.
TEST_F(SingleTrackTest, FirstCoherentSet)
{
    VlTrackLoopRegion& l = Mode().loop;
    struct Case {
        uint8_t nonCoherent, pending;
        int32_t cond;
    };
    const Case cases[] = {{0, 1, 1}, {1, 1, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        l.setNonCoherent = c.nonCoherent;
        l.firstCoherentPending = c.pending;
        EXPECT_EQ(FirstCoherentSnapSanityCond(nullptr, data_, 0, 0), c.cond);
    }
    l.firstCoherentPending = 1;
    // The earlier -5 is not passed on: the step reports success and clears the flag regardless.
    EXPECT_EQ(FirstCoherentSnapSanity(nullptr, data_, -5), 0);
    EXPECT_EQ(l.firstCoherentPending, 0);
}

// A cancelled capture: prepare and recovery give -22, the failure is counted
// and the cycle's own end turns it into -22.
TEST_F(SingleTrackTest, CancelledCaptureIsCounted)
{
    // Raised for the whole test, so both runs stop in prepare and go through recovery to the
    // failure counter.
    data_->modeCancel = 1;
    Mode().loop.trackFailCount = 0;
    EXPECT_EQ(VlStateMachineRun(&kVlSingleTrackMachine, data_, 0, nullptr, nullptr), 0);
    EXPECT_EQ(Mode().loop.trackFailCount, 1u);
    // With five failures already counted, this run makes the sixth and the machine ends with the
    // exit code instead of 0.
    Mode().loop.trackFailCount = 5;
    EXPECT_EQ(VlStateMachineRun(&kVlSingleTrackMachine, data_, 0, nullptr, nullptr), -19);
    EXPECT_EQ(TrackingLoopTerminate(nullptr, data_, -19), -22);
    // Neither run got as far as the power step.
    EXPECT_TRUE(script_.powerHops.empty());
}

}  // namespace
