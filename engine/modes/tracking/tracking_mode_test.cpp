#include "engine/modes/tracking/tracking_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/event.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/os/os_timing.h"

namespace {

// Return codes for the seams, with 0 as the default so that a test sets only what it wants to
// fail. The two vectors collect the arguments that recovery and power cycle received.
struct Script {
    int32_t cancelRc = 0;
    int32_t semiRc = 0;
    int32_t recoveryRc = 0;
    int32_t powerRc = 0;
    int32_t clockRc = 0;
    int32_t satsForAiding = 0;
    std::vector<int32_t> recoveryErrors;
    std::vector<uint8_t> powerHops;
};
// The seams are plain function pointers, so their lambdas cannot capture the fixture and reach the
// script through this global instead. It is valid only between SetUp and TearDown.
Script* gScript = nullptr;

void Note(const char* name)
{
    gVlModeTestRig->Record(name);
}

// The three nested machines share one handler and differ in userData. That name is the key under
// which a test stores results in rig_.modeResults and finds the run in rig_.modesRun.
constexpr VlStateMachineState kAwtStates[] = {{.kind = VL_STATE_KIND_HANDLER,
                                               .action = {.handler = vl_mode_test::ScriptedMode},
                                               .numConditions = 0,
                                               .pConditions = nullptr,
                                               .numActions = 0,
                                               .pActions = nullptr,
                                               .userData = const_cast<char*>("FmAidingWhileTrackingMode"),
                                               .name = "FmAidingWhileTrackingMode"}};
constexpr VlStateMachineState kHowStates[] = {{.kind = VL_STATE_KIND_HANDLER,
                                               .action = {.handler = vl_mode_test::ScriptedMode},
                                               .numConditions = 0,
                                               .pConditions = nullptr,
                                               .numActions = 0,
                                               .pActions = nullptr,
                                               .userData = const_cast<char*>("VerifyHowSM"),
                                               .name = "VerifyHowSM"}};
constexpr VlStateMachineState kSingleStates[] = {{.kind = VL_STATE_KIND_HANDLER,
                                                  .action = {.handler = vl_mode_test::ScriptedMode},
                                                  .numConditions = 0,
                                                  .pConditions = nullptr,
                                                  .numActions = 0,
                                                  .pActions = nullptr,
                                                  .userData = const_cast<char*>("SingleTrack"),
                                                  .name = "SingleTrack"}};
constexpr VlStateMachine kAwt = {.name = "FmAidingWhileTrackingMode", .pStates = kAwtStates, .numStates = 1};
constexpr VlStateMachine kHow = {.name = "VerifyHowSM", .pStates = kHowStates, .numStates = 1};
constexpr VlStateMachine kSingle = {.name = "SingleTrack", .pStates = kSingleStates, .numStates = 1};

// Gives each test a fresh script and its own copy of the seams, so changes made by one test do not
// reach the next.
class TrackingModeTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        gScript = &script_;
        // Starts from the rig's seams, so those not replaced below, such as the prediction of the
        // aiding, keep the rig's behaviour.
        seams_ = *vl_mode_test::Seams();
        seams_.aidingWhileTracking = &kAwt;
        seams_.verifyHow = &kHow;
        seams_.singleTrack = &kSingle;
        seams_.satsCondForAiding = [](void*, void*, int32_t, int32_t) -> int32_t { return gScript->satsForAiding; };
        seams_.cancelSnapRecovery = [](VlAgpsData*) -> int32_t {
            Note("VlHardwareCancelSnapRecovery");
            return gScript->cancelRc;
        };
        seams_.semiReset = [](VlAgpsData*) -> int32_t {
            Note("VlHardwareSemiReset");
            return gScript->semiRc;
        };
        seams_.hardwareRecovery = [](VlAgpsData*, int32_t error) -> int32_t {
            Note("FmHardwareRecovery");
            gScript->recoveryErrors.push_back(error);
            return gScript->recoveryRc;
        };
        // Records the hop argument, which HandleHardwareRecovery is expected to pass as 0.
        seams_.powerDownUp = [](VlAgpsData*, float, uint8_t hop) -> int32_t {
            Note("FMPowerDownUp");
            gScript->powerHops.push_back(hop);
            return gScript->powerRc;
        };
        seams_.updateReqEphemerisFlags = [](VlAgpsData*) -> int32_t {
            Note("FmUpdateReqEphemerisFlags");
            return 0;
        };
        seams_.updateReqTlmFlags = [](VlAgpsData*) -> int32_t {
            Note("FmUpdateReqTlmFlags");
            return 0;
        };
        seams_.updateReqAlmanacFlags = [](VlAgpsData*) -> int32_t {
            Note("FmUpdateReqAlmanacFlags");
            return 0;
        };
        seams_.updateReqIonosphereFlags = [](VlAgpsData*) -> int32_t {
            Note("FmUpdateReqIonosphereFlags");
            return 0;
        };
        seams_.updateHalfRangesFactor = [](VlAgpsData*) -> int32_t {
            Note("UpdateHalfRangesFactor");
            return 0;
        };
        seams_.multiCallClock = [](VlAgpsData*) -> int32_t {
            Note("FmMultiCallClock");
            return gScript->clockRc;
        };
        // Points the code under test at a member of this fixture, so the pointer is good only
        // while the fixture lives.
        gVlModeSeams = &seams_;
        // Period 10 gives round limits for the capture choice: 1000 ms for HOW and 1500 ms for the
        // ultra kind. The duration 512 is 8 x 64 and passes the check in GlobalTrackInit.
        data_->active.trackPeriod = 10;
        data_->active.snapDuration = 512;
    }
    void TearDown() override
    {
        gScript = nullptr;
        VlModeTest::TearDown();
    }
    VlModeRecord& Mode() { return *VlModeRecordOf(data_); }
    // Kind 0 always scheduled; the other kind with its delay until start.
    void Schedule(uint32_t kind, uint32_t delayMs)
    {
        // Two entries are filled, so any kind other than 0 and the given one counts as not
        // scheduled. Tests use this to make a lookup fail.
        FmServiceState& s = data_->service;
        s.scheduleCount = 2;
        s.scheduleKinds[0] = 0;
        s.scheduleLeadMs[0] = 100;
        s.scheduleKinds[1] = static_cast<uint8_t>(kind);
        s.scheduleLeadMs[1] = delayMs;
    }
    // A settled tracking cycle state.
    void Settled()
    {
        // Ten cycles satisfy the count limit of both kvraMode settings, and 512 ms lies well under
        // the 2048 ms limit for HOW. With these values the route depends only on the verification
        // state, the schedule and the script.
        Mode().loop.firstTrackCycle = 0;
        Mode().track.trackCycleCount = 10;
        Mode().track.requestIntegrationMs = 512;
    }
    // Runs one cycle; the value returned is what TrackingLoopTerminate made of the cycle.
    int32_t RunLoop() { return VlStateMachineRun(&kVlTrackLoopMachine, data_, 0, nullptr, nullptr); }

    Script script_;
    VlModeSeams seams_{};
};

using Names = std::vector<std::string>;

// Walks through the escalation of the recovery state. Each row gives the incoming result, whether
// a snap is pending and what each remedy returns, then the expected result, the exact order of
// calls and the error codes passed to the recovery.
TEST_F(TrackingModeTest, HardwareRecoveryCases)
{
    struct Case {
        const char* name;
        int32_t prev;
        bool pending;
        int32_t cancelRc, semiRc, recoveryRc, powerRc;
        int32_t result;
        Names calls;
        std::vector<int32_t> errors;
    };
    // Where the semi-reset returns -61, that value becomes both error and result, the recovery's 0
    // replaces it, and the power cycle still runs. Where the recovery itself returns -61, the
    // power cycle is skipped and -3 stands.
    const std::vector<Case> cases = {
        {"plain failure untouched", -5, false, 0, 0, 0, 0, -5, {}, {}},
        {"success untouched", 3, false, 0, 0, 0, 0, 3, {}, {}},
        {"overrun recovered", -4110, false, 0, 0, 0, 0, 0, {"FmHardwareRecovery"}, {-4110}},
        {"overrun not recovered", -4110, false, 0, 0, -7, 0, -4110, {"FmHardwareRecovery"}, {-4110}},
        {"time lost recovered", -61, false, 0, 0, 2, 0, 2, {"FmHardwareRecovery"}, {-61}},
        {"pending snap cancelled", -3, true, 0, 0, 0, 0, 0, {"VlHardwareCancelSnapRecovery"}, {}},
        {"pending snap semi-reset",
         -3,
         true,
         -5,
         0,
         0,
         0,
         0,
         {"VlHardwareCancelSnapRecovery", "VlHardwareSemiReset"},
         {}},
        // Both fail: recovery with -4110, the capture error -3 stands after the power cycle.
        {"power cycle keeps the capture error",
         -3,
         true,
         -5,
         -5,
         0,
         0,
         -3,
         {"VlHardwareCancelSnapRecovery", "VlHardwareSemiReset", "FmHardwareRecovery", "FMPowerDownUp"},
         {-4110}},
        {"power cycle failing is reported",
         -3,
         true,
         -5,
         -5,
         0,
         -4108,
         -4108,
         {"VlHardwareCancelSnapRecovery", "VlHardwareSemiReset", "FmHardwareRecovery", "FMPowerDownUp"},
         {-4110}},
        {"semi-reset lost the time",
         -3,
         true,
         -5,
         -61,
         0,
         0,
         0,
         {"VlHardwareCancelSnapRecovery", "VlHardwareSemiReset", "FmHardwareRecovery", "FMPowerDownUp"},
         {-61}},
        {"time invalid after both failed",
         -4107,
         true,
         -5,
         -5,
         0,
         0,
         0,
         {"VlHardwareCancelSnapRecovery", "VlHardwareSemiReset", "FmHardwareRecovery", "FMPowerDownUp"},
         {-4107}},
        {"recovery lost the time: no power cycle",
         -3,
         true,
         -5,
         -5,
         -61,
         0,
         -3,
         {"VlHardwareCancelSnapRecovery", "VlHardwareSemiReset", "FmHardwareRecovery"},
         {-4110}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls, script and failure flag are cleared per row, so no row can pass on what an
        // earlier one left.
        rig_.calls.clear();
        script_ = Script{};
        script_.cancelRc = c.cancelRc;
        script_.semiRc = c.semiRc;
        script_.recoveryRc = c.recoveryRc;
        script_.powerRc = c.powerRc;
        data_->stateFlags.fetch_and(~FM_STATE_STEP_FAILED);
        // A non-zero wait alone marks the snap as pending; snapCancel stays 0, so the other half
        // of that condition is not exercised here.
        data_->snapCancelWaitMs = c.pending ? 600 : 0;
        data_->snapCancel = 0;
        EXPECT_EQ(HandleHardwareRecovery(nullptr, data_, c.prev), c.result);
        EXPECT_EQ(rig_.CallNames(), c.calls);
        EXPECT_EQ(script_.recoveryErrors, c.errors);
        // The wait ends at zero on each path, also when cancel and semi-reset both fail. Otherwise
        // the next recovery would try to cancel the same snap again.
        EXPECT_EQ(data_->snapCancelWaitMs, 0u);
        // The flag follows the incoming result and not the outcome: an overrun that is recovered
        // to 0 still leaves it set, while the success row leaves it clear.
        EXPECT_EQ((data_->stateFlags.load() & FM_STATE_STEP_FAILED) != 0, c.prev < 0);
        for (uint8_t hop : script_.powerHops) EXPECT_EQ(hop, 0);
    }
}

// Tries both forms of a cancel, the -22 result and the mode's byte. No seam may be called and the
// wait of 600 must survive, which shows that the state returns before it touches anything.
TEST_F(TrackingModeTest, HardwareRecoveryCancelled)
{
    data_->snapCancelWaitMs = 600;
    EXPECT_EQ(HandleHardwareRecovery(nullptr, data_, -22), -22);
    data_->modeCancel = 1;
    EXPECT_EQ(HandleHardwareRecovery(nullptr, data_, -3), -22);
    EXPECT_TRUE(rig_.calls.empty());
    EXPECT_EQ(data_->snapCancelWaitMs, 600u);
}

TEST_F(TrackingModeTest, SharedStates)
{
    EXPECT_EQ(TempTermination(nullptr, data_, -7), -7);
    EXPECT_EQ(DummyState(nullptr, data_, -7), 0);
    data_->modeCancel = 1;
    // A set cancel byte and a -22 result do not stop this state: it still posts its requests and
    // reports success.
    EXPECT_EQ(UpdateRequiredFlags(nullptr, data_, -22), 0);
    // The value is the union of the four update bits, so a missing or extra request would show.
    EXPECT_EQ(Mode().loop.requiredFlagsUpdate, 0x407u);
    EXPECT_EQ(AdvanceDebugFileName(nullptr, data_, 0), -22);
    data_->modeCancel = 0;
    // A positive result is reduced to 0 as well; apart from a cancel nothing passes through this
    // state.
    EXPECT_EQ(AdvanceDebugFileName(nullptr, data_, 5), 0);
}

// Covers which snap kinds are requested together. The expected mask holds bit 0 in each row, and
// the clock's return code must come back unchanged.
TEST_F(TrackingModeTest, MultiSnapMask)
{
    struct Case {
        uint8_t ultra;
        uint32_t how;
        uint8_t first;
        uint8_t filter;
        uint16_t length;
        int32_t clockRc;
        uint16_t mask;
        int32_t result;
    };
    // The second row has both high sensitivity and a due verification, and high sensitivity wins
    // with 0x21. Lengths 2048 and 2049 sit on either side of the HOW limit, and the last row takes
    // the path with the short sleep.
    const Case cases[] = {
        {0, 0, 0, 0, 512, 0, 0x1, 0},  {1, 1, 0, 0, 512, 0, 0x21, 0},        {0, 1, 0, 0, 2048, 0, 0x201, 0},
        {0, 1, 0, 0, 2049, 0, 0x1, 0}, {0, 1, 1, 0, 512, 0, 0x1, 0},         {0, 1, 0, 1, 512, 0, 0x1, 0},
        {0, 2, 0, 0, 512, 0, 0x1, 0},  {0, 0, 0, 0, 512, -4107, 0x1, -4107},
    };
    for (const Case& c : cases) {
        Mode().ultraHighSensitivity = c.ultra;
        Mode().loop.howVerifyState = c.how;
        Mode().loop.firstTrackCycle = c.first;
        Mode().track.outputFilterActive = c.filter;
        Mode().track.requestIntegrationMs = c.length;
        script_.clockRc = c.clockRc;
        // A leftover kind of 11 makes the reset visible: without it the expected 0 could simply be
        // the initial value.
        data_->snapKind = 11;
        EXPECT_EQ(SingleTrackRequestMultiSnap(nullptr, data_, 0), c.result);
        EXPECT_EQ(data_->multiSnapMask, c.mask);
        EXPECT_EQ(data_->snapKind, 0u);
    }
    // A cancel set before the call ends the state with -22, whatever the clock would have
    // returned.
    data_->modeCancel = 1;
    EXPECT_EQ(SingleTrackRequestMultiSnap(nullptr, data_, 0), -22);
}

// Checks the choice of the capture kind at its limits, mostly in pairs one millisecond or one
// cycle apart. Kind 0 is the expected answer whenever a condition for the special kind is missing.
TEST_F(TrackingModeTest, CaptureDecision)
{
    struct Case {
        const char* name;
        uint8_t ultra;
        uint32_t how;
        uint8_t first;
        uint32_t cycles;
        uint8_t kvra;
        uint16_t length;
        uint16_t period;
        uint32_t scheduledKind;
        uint32_t delay;
        uint32_t kind;
    };
    const Case cases[] = {
        // Limit max(512 + 512, 10 x 100) = 1024.
        {"HOW at the limit", 0, 1, 0, 5, 0, 512, 10, 9, 1024, 9},
        {"HOW too late", 0, 1, 0, 5, 0, 512, 10, 9, 1025, 0},
        // PERIOD 20: 2000.
        {"HOW long period", 0, 1, 0, 5, 0, 512, 20, 9, 2000, 9},
        // L 1024: 1024 + 768 = 1792.
        {"HOW long capture", 0, 1, 0, 5, 0, 1024, 10, 9, 1792, 9},
        {"HOW long capture too late", 0, 1, 0, 5, 0, 1024, 10, 9, 1793, 0},
        {"HOW too long a capture", 0, 1, 0, 5, 0, 2560, 10, 9, 100, 0},
        {"HOW not due", 0, 0, 0, 5, 0, 512, 10, 9, 100, 0},
        {"HOW running", 0, 2, 0, 5, 0, 512, 10, 9, 100, 0},
        {"HOW on the first cycle", 0, 1, 1, 5, 0, 512, 10, 9, 100, 0},
        {"HOW before the sixth cycle", 0, 1, 0, 4, 0, 512, 10, 9, 100, 0},
        {"HOW in KVRA from the third", 0, 1, 0, 2, 1, 512, 10, 9, 100, 9},
        {"HOW in KVRA not before", 0, 1, 0, 1, 1, 512, 10, 9, 100, 0},
        {"HOW not scheduled", 0, 1, 0, 5, 0, 512, 10, 5, 100, 0},
        // ULTRA-HIGH: kind 5 within PERIOD x 150.
        {"ultra kind 5", 1, 0, 0, 5, 0, 512, 10, 5, 1500, 5},
        {"ultra kind 5 too late", 1, 0, 0, 5, 0, 512, 10, 5, 1501, 0},
        {"ultra never HOW", 1, 1, 0, 5, 0, 512, 10, 9, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mode().ultraHighSensitivity = c.ultra;
        Mode().loop.howVerifyState = c.how;
        Mode().loop.firstTrackCycle = c.first;
        Mode().track.trackCycleCount = c.cycles;
        data_->kvraMode = c.kvra;
        Mode().track.requestIntegrationMs = c.length;
        data_->active.trackPeriod = c.period;
        // In the row for an unscheduled HOW, kind 5 takes the second entry. The lookup of kind 9
        // then fails and the choice stays at 0.
        Schedule(c.scheduledKind, c.delay);
        // Starts from the single kind, so that a result of 0 proves the decision wrote the field.
        data_->snapKind = 11;
        EXPECT_EQ(SingleTrackMakeDecision(nullptr, data_, 0), 0);
        EXPECT_EQ(data_->snapKind, c.kind);
        // The guard looks at the chosen kind, so the decision and the route are checked together:
        // only kind 9 opens the verification.
        EXPECT_EQ(VerifyHowCond(nullptr, data_, 0, 0), c.kind == 9 ? 1 : 0);
    }
}

// The first row meets every condition and is admitted. Each later row changes exactly one input,
// so a refusal can be traced to that condition.
TEST_F(TrackingModeTest, AidingWhileTrackingAdmission)
{
    struct Case {
        uint32_t how;
        int32_t sats;
        uint8_t ultra;
        uint8_t first;
        uint32_t cycles;
        bool coarse;
        int32_t admitted;
    };
    const Case cases[] = {{0, 1, 0, 0, 5, false, 1}, {1, 1, 0, 0, 5, false, 0}, {0, 0, 0, 0, 5, false, 0},
                          {0, 1, 1, 0, 5, false, 0}, {0, 1, 0, 1, 5, false, 0}, {0, 1, 0, 0, 4, false, 0},
                          {0, 1, 0, 0, 5, true, 0}};
    for (const Case& c : cases) {
        Mode().loop.howVerifyState = c.how;
        script_.satsForAiding = c.sats;
        Mode().ultraHighSensitivity = c.ultra;
        Mode().loop.firstTrackCycle = c.first;
        Mode().track.trackCycleCount = c.cycles;
        // The state flags carry over from row to row, so the coarse bit is set or cleared
        // explicitly each time.
        if (c.coarse) {
            data_->stateFlags.fetch_or(FM_STATE_START_SOLUTION);
        } else {
            data_->stateFlags.fetch_and(~FM_STATE_START_SOLUTION);
        }
        EXPECT_EQ(AidingWhileTrackingCond(nullptr, data_, 0, 0), c.admitted);
    }
}

// The refresh order is fixed by the table in TrackingLoopTerminate and not by the bit values:
// ephemeris, TLM, almanac, ionosphere.
TEST_F(TrackingModeTest, CycleEndRefreshesFlagsInOrder)
{
    Mode().loop.requiredFlagsUpdate =
        FM_REQ_UPDATE_ALMANAC | FM_REQ_UPDATE_EPHEMERIS | FM_REQ_UPDATE_IONOSPHERE | FM_REQ_UPDATE_TLM;
    Mode().loop.firstTrackCycle = 1;
    data_->multiSnapMask = 0x201;
    data_->snapKind = 9;
    // No exit and no cancel is pending, so the positive result 4 must come through the end of the
    // cycle unchanged.
    EXPECT_EQ(TrackingLoopTerminate(nullptr, data_, 4), 4);
    EXPECT_EQ(rig_.CallNames(), (Names{"UpdateHalfRangesFactor", "FmUpdateReqEphemerisFlags", "FmUpdateReqTlmFlags",
                                       "FmUpdateReqAlmanacFlags", "FmUpdateReqIonosphereFlags"}));
    EXPECT_EQ(Mode().loop.requiredFlagsUpdate, 0u);
    EXPECT_EQ(Mode().loop.firstTrackCycle, 0);
    EXPECT_EQ(data_->multiSnapMask, 0);
    // The HOW selection of this cycle must not leak into the next one: the kind returns to 11 for
    // a single capture, and the mask to 0.
    EXPECT_EQ(data_->snapKind, 11u);
    rig_.calls.clear();
    // With one request posted only its refresh may run. The update of the half-ranges factor does
    // not depend on a request and still comes first.
    Mode().loop.requiredFlagsUpdate = FM_REQ_UPDATE_TLM;
    EXPECT_EQ(TrackingLoopTerminate(nullptr, data_, 0), 0);
    EXPECT_EQ(rig_.CallNames(), (Names{"UpdateHalfRangesFactor", "FmUpdateReqTlmFlags"}));
}

// Separates the two ways a cycle can end the session. The steps build on each other, since the
// exit in the first call leaves the cancel byte set for the second.
TEST_F(TrackingModeTest, CycleEndExitRequestAndCancel)
{
    Mode().loop.exitRequestBits = 1;
    // The exit's own -19 has to win although the byte it sets would otherwise turn the result into
    // -22.
    EXPECT_EQ(TrackingLoopTerminate(nullptr, data_, 0), -19);
    EXPECT_EQ(data_->modeCancel.load(), 1);
    Mode().loop.exitRequestBits = 0;
    // With the exit request gone, the byte left behind by the exit now makes the result a plain
    // cancel.
    EXPECT_EQ(TrackingLoopTerminate(nullptr, data_, 0), -22);
    data_->modeCancel = 0;
    // Here the byte is clear, so the incoming -22 is the only sign of a cancel and has to be
    // enough.
    EXPECT_EQ(TrackingLoopTerminate(nullptr, data_, -22), -22);
}

// On a coarse time with no verification running, the cycle's end checks the
// HOW bias: with no sample collected it counts a failed check and makes a
// verification due; on a fine time it does nothing.
TEST_F(TrackingModeTest, CycleEndChecksTheCoarseTimeBias)
{
    Mode().loop.howVerifyState = 0;
    Mode().loop.howVerifyFailCount = 0;
    // The first call runs on a fine time and must leave the counter and the verification state at
    // 0, the baseline for the coarse call that follows.
    EXPECT_EQ(TrackingLoopTerminate(nullptr, data_, 0), 0);
    EXPECT_EQ(Mode().loop.howVerifyFailCount, 0u);
    EXPECT_EQ(Mode().loop.howVerifyState, 0u);
    data_->stateFlags.fetch_or(0x800000);
    // A check without a result is not a failed cycle: the return value stays 0 although the
    // counter moves.
    EXPECT_EQ(TrackingLoopTerminate(nullptr, data_, 0), 0);
    EXPECT_EQ(Mode().loop.howVerifyFailCount, 1u);
    EXPECT_EQ(Mode().loop.howVerifyState, 1u);
    EXPECT_NE(data_->stateFlags.load() & 0x800000, 0u) << "no bias found: the time stays coarse";
}

// Routes of one cycle.
TEST_F(TrackingModeTest, CycleRoutePlainCapture)
{
    // No verification is due and the satellite condition answers 0, so both guards refuse and the
    // cycle goes from the clock call straight to SingleTrack. Its result 3 becomes the cycle's
    // result.
    Settled();
    rig_.modeResults["SingleTrack"] = {3};
    EXPECT_EQ(RunLoop(), 3);
    EXPECT_EQ(rig_.modesRun, (Names{"SingleTrack"}));
    EXPECT_EQ(rig_.CallNames(), (Names{"FmMultiCallClock", "UpdateHalfRangesFactor"}));
}

TEST_F(TrackingModeTest, CycleRouteAidingWhileTracking)
{
    // The download mode runs ahead of the capture and fails with -5. AdvanceDebugFileName drops
    // that value, so the capture still runs and its 0 is what the cycle reports.
    Settled();
    script_.satsForAiding = 1;
    rig_.modeResults["FmAidingWhileTrackingMode"] = {-5};
    rig_.modeResults["SingleTrack"] = {0};
    EXPECT_EQ(RunLoop(), 0);
    EXPECT_EQ(rig_.modesRun, (Names{"FmAidingWhileTrackingMode", "SingleTrack"}));
}

TEST_F(TrackingModeTest, CycleRouteHowVerification)
{
    Settled();
    Mode().loop.howVerifyState = 1;
    // A delay of 500 ms is below the 1024 ms limit that applies to length 512 and period 10, so
    // HOW is chosen.
    Schedule(9, 500);
    rig_.modeResults["VerifyHowSM"] = {2};
    EXPECT_EQ(RunLoop(), 2);
    // SingleTrack must be missing from the list: a successful verification jumps over it to the
    // end of the cycle.
    EXPECT_EQ(rig_.modesRun, (Names{"VerifyHowSM"}));
    EXPECT_EQ(data_->snapKind, 11u);  // back to single after the cycle
}

TEST_F(TrackingModeTest, CycleRouteHowFailureRunsRecoveryThenSingleTrack)
{
    // The verification's -5 is not a hardware error and no snap is pending, so the recovery state
    // changes nothing but the failure flag. The cycle then falls through to SingleTrack.
    Settled();
    Mode().loop.howVerifyState = 1;
    Schedule(9, 500);
    rig_.modeResults["VerifyHowSM"] = {-5};
    rig_.modeResults["SingleTrack"] = {0};
    // The capture's 0 replaces the earlier -5, which is why the flag checked below is the only
    // trace of the failed verification.
    EXPECT_EQ(RunLoop(), 0);
    EXPECT_EQ(rig_.modesRun, (Names{"VerifyHowSM", "SingleTrack"}));
    EXPECT_NE(data_->stateFlags.load() & FM_STATE_STEP_FAILED, 0u);
}

TEST_F(TrackingModeTest, CycleRouteCancelledClock)
{
    // The recovery state hands a cancel straight back without calling the hardware. SingleTrack is
    // scripted to return -22 too, and that is the result the cycle ends with.
    Settled();
    script_.clockRc = -22;
    rig_.modeResults["SingleTrack"] = {-22};
    EXPECT_EQ(RunLoop(), -22);
    EXPECT_EQ(rig_.modesRun, (Names{"SingleTrack"}));
}

TEST_F(TrackingModeTest, CycleRouteClockFailure)
{
    // An overrun from the clock call goes to the recovery seam once. With no snap pending, neither
    // the cancel nor the semi-reset appears among the calls.
    Settled();
    script_.clockRc = -4110;
    script_.recoveryRc = 0;
    rig_.modeResults["SingleTrack"] = {1};
    EXPECT_EQ(RunLoop(), 1);
    EXPECT_EQ(rig_.CallNames(), (Names{"FmMultiCallClock", "FmHardwareRecovery", "UpdateHalfRangesFactor"}));
    EXPECT_EQ(rig_.modesRun, (Names{"SingleTrack"}));
}

// Runs the outer machine from start to end. The results 0 and 1 both bring the loop back for
// another cycle, and -3 ends it after the third.
TEST_F(TrackingModeTest, TrackingRunsCyclesUntilNegative)
{
    rig_.modeResults["SingleTrack"] = {0, 1, -3};
    EXPECT_EQ(VlStateMachineRun(&kVlTrackingMachine, data_, 0, nullptr, nullptr), -3);
    EXPECT_EQ(rig_.modesRun, (Names{"SingleTrack", "SingleTrack", "SingleTrack"}));
    // A cleared byte and the restart option show that TrackingTerminate ran, and the machine's -3
    // shows that it passed the reason on.
    EXPECT_EQ(data_->trackingByte, 0);
    EXPECT_NE(Mode().track.navCallOptions & FM_NAV_CALL_RESTART, 0u);
}

// The start state returns -1 and the table leads directly to the end, so no capture is attempted.
// The byte that GlobalTrackInit sets is cleared again by TrackingTerminate.
TEST_F(TrackingModeTest, TrackingEndsAtOnceOnABadSnapDuration)
{
    data_->active.snapDuration = 500;  // not a multiple of 64 ms
    rig_.modeResults["SingleTrack"] = {0};
    EXPECT_EQ(VlStateMachineRun(&kVlTrackingMachine, data_, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(rig_.modesRun.empty());
    EXPECT_EQ(data_->trackingByte, 0);
}

// Fills the record with leftovers of an earlier session and checks what a start resets, keeps or
// converts. The rows with a bad duration expect the same values, because the start finishes its
// work before it reports -1.
TEST_F(TrackingModeTest, TrackingStartValues)
{
    struct Case {
        uint16_t duration;
        uint32_t howBefore;
        bool coarse;
        int32_t result;
        uint32_t howAfter;
        uint8_t switchAllowed;
    };
    // 512, 1024 and 64 are multiples of 64, while 0 is refused outright and 1000 leaves a
    // remainder of 40. The second row turns a verification that was running into one that is due.
    const Case cases[] = {{512, 0, false, 0, 0, 1},
                          {1024, 2, false, 0, 1, 1},
                          {64, 1, true, 0, 1, 0},
                          {0, 0, false, -1, 0, 1},
                          {1000, 0, false, -1, 0, 1}};
    for (const Case& c : cases) {
        data_->active.snapDuration = c.duration;
        Mode().loop.howVerifyState = c.howBefore;
        // None of these leftovers equals the value expected after the start, so each later check
        // can fail if a reset is dropped.
        Mode().loop.exitRequestBits = 1;
        Mode().loop.howVerifyFailCount = 2;
        Mode().track.halfRangesFactor = 2;
        Mode().loop.exitHoldOff = 3;
        Mode().ultraHighSensitivity = 1;
        data_->hotStartRepeat[0] = 3;
        data_->engineTime = VlHardwareTimeRef{.ticks = 77, .week = 2300, .seconds = 4000, .nanoseconds = 5};
        data_->stateFlags.fetch_or(FM_STATE_STEP_FAILED);
        data_->startStampToEngineTime = 0;
        if (c.coarse) {
            data_->stateFlags.fetch_or(FM_STATE_START_SOLUTION);
        } else {
            data_->stateFlags.fetch_and(~FM_STATE_START_SOLUTION);
        }
        EXPECT_EQ(GlobalTrackInit(nullptr, data_, 0), c.result);
        const VlTrackLoopRegion& l = Mode().loop;
        EXPECT_EQ(l.howVerifyState, c.howAfter);
        EXPECT_EQ(Mode().track.sensitivitySwitchAllowed, c.switchAllowed);
        // On a coarse time the count goes from 3 to 4; on a fine time it drops to 0.
        EXPECT_EQ(data_->hotStartRepeat[0], c.coarse ? 4 : 0);
        EXPECT_EQ(l.firstTrackCycle, 1);
        EXPECT_EQ(l.firstCoherentPending, 1);
        EXPECT_EQ(l.exitRequestBits, 0u);
        EXPECT_EQ(l.howVerifyFailCount, 0u);
        EXPECT_EQ(l.ephBitsUnverifiedMask, 0xFFFFFFFFu);
        EXPECT_EQ(l.ephBitsSuspectMask, 0u);
        // The session's start time is copied from the engine time set above, here recognised by
        // its 77 ticks.
        EXPECT_EQ(l.trackStartTimeRef.ticks, 77u);
        EXPECT_EQ(Mode().track.halfRangesFactor, 1);
        EXPECT_EQ(l.exitHoldOff, 30);  // a fresh hold-off of the exit table
        EXPECT_EQ(Mode().ultraHighSensitivity, 0);
        EXPECT_EQ(data_->snapKind, 11u);
        EXPECT_EQ(data_->multiSnapMask, 0);
        EXPECT_EQ(data_->trackingByte, 1);
        // Captures move the engine's time reference (record-start byte).
        EXPECT_EQ(data_->startStampToEngineTime, 1);
        EXPECT_EQ(data_->stateFlags.load() & FM_STATE_STEP_FAILED, 0u);
        // The list of the request predicted at the engine's time, mask 0, then the windows.
        ASSERT_FALSE(rig_.predictionTimes.empty());
        EXPECT_EQ(rig_.predictionTimes.back().week, 2300);
        EXPECT_EQ(rig_.predictionTimes.back().seconds, 4000u);
        EXPECT_EQ(rig_.predictionTimes.back().nanoseconds, 5u);
        EXPECT_EQ(rig_.predictionMasks.back(), 0.0);
        EXPECT_EQ(rig_.CallNames().back(), "UpdateHalfRangesFactor");
    }
    data_->modeCancel = 1;
    EXPECT_EQ(GlobalTrackInit(nullptr, data_, 0), -22);
}

// The verification job runs until it is cancelled; the tracking end must
// cancel and await it before it clears the state the job writes.
struct VerifyJob {
    // The header has to remain the first member, because the handler gets a VlJob pointer and
    // casts it back to the whole job.
    VlJob header;
    VlEventHandle started = nullptr;
    // 0 while the job has not finished, 1 if it ended on a cancel and 2 if it ran out of rounds.
    std::atomic<int> finished{0};
};

int32_t LongVerification(void* /*context*/, VlJob* pJob, void*, uint32_t)
{
    VerifyJob* job = reinterpret_cast<VerifyJob*>(pJob);
    VlEventSignal(job->started);
    // Polls for the cancel every 1000 microseconds and gives up after 100000 rounds, so a missing
    // cancel ends in a failed check and not in a test that hangs.
    for (int i = 0; i < 100000 && job->header.cancel.load() == 0; ++i) VlTimeSleep(1000);
    job->finished = job->header.cancel.load() != 0 ? 1 : 2;
    return 0;
}

// Uses a real executor with its own thread, since the order of cancel, wait and clear matters only
// while a job is actually running.
TEST_F(TrackingModeTest, TrackingEndCancelsAndAwaitsTheVerificationJob)
{
    VlJobsExecutor* jobe = nullptr;
    ASSERT_EQ(VlJobsExecutorCreate(&jobe, 4, nullptr, nullptr), 0);
    int context = 0;
    ASSERT_EQ(VlJobsExecutorSetHandler(jobe, FM_JOB_EPH_BITS, LongVerification, &context, 64, 0, 0, 0), 0);
    ASSERT_EQ(VlJobsExecutorStart(jobe, 0, 0, "JOBE", 0, 0), 0);
    VerifyJob job;
    ASSERT_EQ(VlEventCreate(&job.started, "VerifyStarted"), 0);
    job.header.type = FM_JOB_EPH_BITS;
    job.header.state = VL_JOB_STATE_QUEUED;
    job.header.cancel = 0;
    ASSERT_EQ(VlJobsExecutorAdd(jobe, &job.header), 0);
    // Waits until the job has really started. Without this the end of tracking could meet a job
    // that is still queued, and the cancel of a running one would go untested.
    ASSERT_EQ(VlEventWait(job.started, VL_EVENT_WAIT_FOREVER), 0);
    data_->jobe = jobe;
    Mode().loop.ephBitsSuspectMask = 0x5;
    EXPECT_EQ(TrackingTerminate(nullptr, data_, -3), -3);
    // Read directly after the call returns: the value 1 means the job had already seen its cancel
    // and finished, so the call did not merely request the cancel.
    EXPECT_EQ(job.finished.load(), 1);
    EXPECT_EQ(job.header.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(Mode().loop.ephBitsSuspectMask, 0u);
    // Detached before the executor is destroyed, so that the engine data never points to a
    // destroyed one. The job and its event live on this stack frame, so the executor has to be
    // gone before they are.
    data_->jobe = nullptr;
    EXPECT_EQ(VlJobsExecutorDestroy(&jobe), 0);
    VlEventDestroy(&job.started);
}

// The time a session's fixes stamped outlives the session: a coarse-time
// one (its fixes solved for the time) keeps the calibration's uncertainty as
// tracking left it, so the next choice of start still sees a fine time. The
// coarse mark stays, and with it the HOW verification wherever tracking resumes.
TEST_F(TrackingModeTest, TrackingEndKeepsTheCalibrationUncertaintyItLeft)
{
    struct Case {
        const char* name;
        bool coarse;
        uint32_t uncertaintyUs;
    };
    // The last row is the control: a fine time keeps its uncertainty as well, and must not gain
    // the coarse flag.
    const Case cases[] = {
        {"coarse time, 1 us", true, 1},
        {"coarse time, 20 us", true, 20},
        {"fine time, 1 us", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.coarse) {
            data_->stateFlags.fetch_or(FM_STATE_START_SOLUTION);
        } else {
            data_->stateFlags.fetch_and(~FM_STATE_START_SOLUTION);
        }
        Calibrate(2300, 1000, c.uncertaintyUs);
        EXPECT_EQ(TrackingTerminate(nullptr, data_, 0), 0);
        uint32_t us = 0;
        ASSERT_EQ(VlTimeOffsetGetUS(&data_->calibrationUncertainty, &us), 0);
        // Compares the uncertainty in microseconds with the value set before the call. A widening
        // to 10 ms would read 10000 here.
        EXPECT_EQ(us, c.uncertaintyUs);
        EXPECT_EQ((data_->stateFlags.load() & FM_STATE_START_SOLUTION) != 0, c.coarse);
    }
}

// A session's downloads end with it: the next tracking start must not take
// the old session's NCFIX finds, subframe page, strips or extracted records
// for its own.
TEST_F(TrackingModeTest, TrackingEndClearsTheDownloadState)
{
    // Plants a distinct non-zero value in each store: the sub-mode's state, the due subframes, the
    // download list, and the strips with their extracted data. The pointers are taken once and
    // read again afterwards, so the stores have to be cleared in place.
    VlAwtState& a = *VlAwtStateOf(data_);
    a.ncfixFoundMask = 0x402000;
    a.ncfixRecheckMask = 0x2000;
    a.page5NeededMask = 0x1000000;
    a.currentPage = 25;
    a.blockIndex = 7;
    a.trackingSessionFlag = 1;
    // The data is kept consistent: bit 13 of the masks goes with index 13 and PRN 14, and bit 22
    // with PRN 23.
    a.ncfixFoundSats[13].snr = 30.0f;
    VlDownloadChannelsOf(data_)->subframeDue[0] = 0x2000;
    RawResults& list = VlAutonomousOf(data_)->download.list;
    list.count = 1;
    list.measurements[0].prn = 14;
    data_->strips.slots[0].prn = 14;
    data_->strips.extracted[0].prn = 23;
    data_->strips.extractedMask[1] = 0x400000;
    // Called with a cancel on purpose: a cancelled session needs the same cleanup as a finished
    // one, and the -22 must still be returned.
    EXPECT_EQ(TrackingTerminate(nullptr, data_, -22), -22);
    EXPECT_EQ(a.ncfixFoundMask.load(), 0u);
    EXPECT_EQ(a.ncfixRecheckMask.load(), 0u);
    EXPECT_EQ(a.page5NeededMask.load(), 0u);
    EXPECT_EQ(a.currentPage, 0);
    EXPECT_EQ(a.blockIndex, 0);
    EXPECT_EQ(a.trackingSessionFlag, 0);
    EXPECT_EQ(a.ncfixFoundSats[13].snr, 0.0f);
    EXPECT_EQ(VlDownloadChannelsOf(data_)->subframeDue[0], 0u);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(data_->strips.slots[0].prn, 0);
    EXPECT_EQ(data_->strips.extracted[0].prn, 0);
    EXPECT_EQ(data_->strips.extractedMask[1], 0u);
}

}  // namespace
