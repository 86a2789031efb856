// The selection machine's guards against the admission tables, and the
// machines' routes with scripted modes: what runs after what, when a pass
// ends, and the paused repetition of a failing autonomous start.
#include "engine/modes/selection/mode_selection.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/core/commands.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

using Guard = int32_t (*)(void*, void*, int32_t, int32_t);

class ModeSelection : public VlModeTest {
protected:
    void Info(uint32_t timeClass, uint32_t errorM, uint8_t now, uint8_t ahead)
    {
        data_->aidingInfo = FmAidingInfo{.timeAccuracyClass = timeClass,
                                         .refLocationErrorM = errorM,
                                         .validEphemerisNow = now,
                                         .validEphemerisAssisted = ahead};
    }
    int32_t Eval(Guard g, int32_t previous = 0) { return g(nullptr, data_, 0, previous); }
    // A drift calibration that DriftValid takes as valid (or not).
    void Drift(bool valid)
    {
        data_->driftFilePresent = valid ? 1 : 0;
        VlTimeSystemGet(&data_->driftTime);
        data_->driftExpirationPeriod = 86400;
    }
};

TEST_F(ModeSelection, TrackingAdmitsMicrosecondTimeGoodPositionAndThreeEphemerides)
{
    struct Case {
        uint32_t timeClass;
        uint32_t errorM;
        uint8_t now;
        int32_t admitted;
    };
    const Case cases[] = {
        {0, 500, 3, 1}, {0, 0, 16, 1}, {0, 501, 3, 0},         {0, 500, 2, 0},
        {1, 10, 8, 0},  {4, 10, 8, 0}, {0, 0xFFFFFFFFu, 8, 0},
    };
    for (const Case& c : cases) {
        Info(c.timeClass, c.errorM, c.now, 0);
        EXPECT_EQ(Eval(TrackingCond), c.admitted) << c.timeClass << " " << c.errorM << " " << int(c.now);
    }
}

TEST_F(ModeSelection, HotStartNeedsAFixSinceStandbyAndEphemeridesAhead)
{
    struct Case {
        uint8_t fixValid;
        uint32_t timeClass;
        uint32_t errorM;
        uint8_t ahead;
        int32_t admitted;
    };
    const Case cases[] = {
        {1, 1, 125000, 3, 1}, {1, 0, 0, 3, 1},    {0, 1, 125000, 3, 0},      {1, 2, 100, 8, 0},
        {1, 1, 125001, 8, 0}, {1, 1, 1000, 2, 0}, {1, 1, 0xFFFFFFFFu, 8, 0},
    };
    for (const Case& c : cases) {
        Info(c.timeClass, c.errorM, 0, c.ahead);
        *gVlModeSeams->fixValidSinceStandby(data_) = c.fixValid;
        EXPECT_EQ(Eval(HotStartCond), c.admitted) << int(c.fixValid) << " " << c.timeClass << " " << c.errorM;
    }
}

TEST_F(ModeSelection, EveryGuardRefusesUnderTheCancellationRule)
{
    Info(0, 10, 8, 8);
    *gVlModeSeams->fixValidSinceStandby(data_) = 1;
    data_->requestFlags = FM_REQ_STANDBY | FM_REQ_SIGNAL_TEST;
    Drift(true);
    for (Guard g : {StandbyCond, SignalTestSMCond, TrackingCond, HotStartCond, UnifiedHotStartCond, AutonomousCond}) {
        EXPECT_EQ(Eval(g, -22), 0);
        data_->modeCancel = 1;
        EXPECT_EQ(Eval(g, 0), 0);
        data_->modeCancel = 0;
    }
    // Nothing was consumed or counted by a refusing guard.
    EXPECT_EQ(data_->requestFlags.load(), FM_REQ_STANDBY | FM_REQ_SIGNAL_TEST);
    EXPECT_EQ(data_->hotStartRepeat[1], 0);
    EXPECT_EQ(Eval(AutonomousCond), 1);
}

TEST_F(ModeSelection, StandbyRequestStaysSetAndSignalTestRequestIsConsumed)
{
    data_->requestFlags = FM_REQ_STANDBY | FM_REQ_SIGNAL_TEST;
    EXPECT_EQ(Eval(StandbyCond), 1);
    EXPECT_EQ(Eval(StandbyCond), 1);
    EXPECT_EQ(Eval(SignalTestSMCond), 1);
    EXPECT_EQ(Eval(SignalTestSMCond), 0);
    EXPECT_EQ(data_->requestFlags.load(), FM_REQ_STANDBY);
}

TEST_F(ModeSelection, UnifiedHotStartAdmissionTable)
{
    struct Case {
        uint8_t repeats;
        uint32_t timeClass;
        uint32_t errorM;
        uint8_t n;
        bool heightMap;
        uint8_t evaluations;  // before this evaluation
        int32_t admitted;
        uint8_t minSats;  // written when admitted
    };
    const Case cases[] = {
        {0, 3, 125000, 6, false, 0, 1, 6},      {0, 0, 0, 5, true, 0, 1, 5},     {0, 0, 0, 5, false, 7, 1, 4},
        {2, 2, 1000, 4, false, 9, 1, 4},        {0, 2, 1000, 4, true, 1, 1, 4},  {0, 2, 1000, 3, false, 0, 1, 3},
        {0, 2, 1000, 3, true, 0, 1, 3},         {0, 2, 1000, 3, false, 1, 0, 0}, {0, 2, 1000, 2, false, 0, 0, 0},
        {3, 0, 10, 8, false, 0, 0, 0},          {0, 4, 10, 8, false, 0, 0, 0},   {0, 0, 125001, 8, false, 0, 0, 0},
        {0, 0, 0xFFFFFFFFu, 8, false, 0, 0, 0},
    };
    Drift(true);
    for (const Case& c : cases) {
        Info(c.timeClass, c.errorM, 0, c.n);
        data_->hotStartRepeat[0] = c.repeats;
        data_->hotStartRepeat[1] = c.evaluations;
        if (c.heightMap) {
            data_->stateFlags.fetch_or(FM_STATE_HEIGHT_DATABASE);
        } else {
            data_->stateFlags.fetch_and(~FM_STATE_HEIGHT_DATABASE);
        }
        VlModeRecordOf(data_)->uhsMinSatsForSuccess = 0;
        EXPECT_EQ(Eval(UnifiedHotStartCond), c.admitted) << int(c.repeats) << " " << c.timeClass << " " << c.errorM
                                                         << " n=" << int(c.n) << " eval=" << int(c.evaluations);
        if (c.admitted) {
            EXPECT_EQ(VlModeRecordOf(data_)->uhsMinSatsForSuccess, c.minSats);
        }
        // Every evaluation past the cancellation rule counts.
        EXPECT_EQ(data_->hotStartRepeat[1], c.evaluations + 1);
    }
}

TEST_F(ModeSelection, UnifiedHotStartWithThreeSatellitesOnlyAtTheFirstEvaluation)
{
    Drift(true);
    Info(1, 5000, 0, 3);
    EXPECT_EQ(Eval(UnifiedHotStartCond), 1);
    EXPECT_EQ(Eval(UnifiedHotStartCond), 0);
    Info(1, 5000, 0, 4);
    EXPECT_EQ(Eval(UnifiedHotStartCond), 1);
    EXPECT_EQ(Eval(UnifiedHotStartCond), 1);
    EXPECT_EQ(data_->hotStartRepeat[1], 4);
}

TEST_F(ModeSelection, UnifiedHotStartRefusedWhileTheDriftIsInvalid)
{
    Drift(false);
    data_->stateFlags.fetch_and(~FM_STATE_HEIGHT_DATABASE);
    Info(0, 10, 0, 8);
    EXPECT_EQ(Eval(UnifiedHotStartCond), 0);
    EXPECT_EQ(VlModeRecordOf(data_)->uhsMinSatsForSuccess, 6);  // decided, then cancelled by the drift
}

TEST_F(ModeSelection, ForcedInitialPositionAgesTheTimestampUnlessTheErrorIsExactlyTheLimit)
{
    Drift(true);
    data_->forceInitialPosition = 1;
    const AgpsTime stamp{.week = 2200, .seconds = 1000, .nanoseconds = 5};
    struct Case {
        uint8_t n;
        uint32_t errorM;
        uint32_t errorAfter;
        uint32_t secondsAfter;
    };
    const Case cases[] = {
        {4, 1000, 300000, 925},     // forced: 75 s back, 300 km
        {3, 0, 300000, 925},        // also for three satellites
        {4, 125000, 125000, 1000},  // exactly 125 km stays
        {6, 1000, 1000, 1000},      // six satellites need no forcing
    };
    for (const Case& c : cases) {
        data_->initialPositionTime = stamp;
        data_->hotStartRepeat[1] = 0;
        Info(0, c.errorM, 0, c.n);
        EXPECT_EQ(Eval(UnifiedHotStartCond), 1);
        EXPECT_EQ(data_->aidingInfo.refLocationErrorM, c.errorAfter) << int(c.n) << " " << c.errorM;
        EXPECT_EQ(data_->initialPositionTime.seconds, c.secondsAfter);
        EXPECT_EQ(data_->initialPositionTime.nanoseconds, 5u);
    }
    data_->forceInitialPosition = 0;
    data_->initialPositionTime = stamp;
    Info(0, 1000, 0, 4);
    EXPECT_EQ(Eval(UnifiedHotStartCond), 1);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 1000u);
}

TEST(ModeStatus, TextsAreTheEnginesOwn)
{
    const char* expected[] = {"HS", "Unifie-HS", "COARSE-TS", "Fine-TS", "CS-Unified",
                              "CS", "IVHO",      "TRK",       "Hypso",   "SA-GPS"};
    for (uint32_t i = 0; i < FM_STATUS_COUNT; ++i) EXPECT_STREQ(ModeStatusText[i], expected[i]);
}

// ---- Machine routes (AutomaticModeSM from its first state) ----

class ModeMachines : public ModeSelection {
protected:
    void SetUp() override
    {
        ModeSelection::SetUp();
        data_->lastCommand = 39;
        // The assessment finds a microsecond time, 8 ephemerides and a
        // reference position 27.8 m off (1 s at 100 km/h).
        Calibrate(2200, 100000, 1);
        ReadingAfterCalibration(0.0);
        Satellites({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}});
        data_->positionSource = VLAGPS_POSITION_SOURCE_CONFIG;
        data_->maxSpeed = 100;
        data_->initialPositionTime = AgpsTime{.week = 2200, .seconds = 99999, .nanoseconds = 0};
        VlModeRecordOf(data_)->initialWaitPending = 0;
    }
    int32_t Pass() { return VlStateMachineRun(&vlmodes::AutomaticModeSM, data_, 0, nullptr, nullptr); }
};

TEST_F(ModeMachines, GoodAidingRunsTrackingUntilItIsCancelled)
{
    rig_.modeResults["Tracking"] = {-19, 5};
    EXPECT_EQ(Pass(), -22);
    // Each return leads through the recovery to a new assessment and selection.
    EXPECT_EQ(rig_.modesRun, (std::vector<std::string>{"Tracking", "Tracking", "Tracking"}));
    EXPECT_EQ(rig_.CallNames(), (std::vector<std::string>{
                                    "seedPosition", "HandleHardwareRecovery", "seedPosition", "HandleHardwareRecovery",
                                    "seedPosition", "HandleHardwareRecovery", "seedPosition", "TempTermination"}));
}

namespace cancelling {
int32_t Run(void*, void* context, int32_t)
{
    gVlModeTestRig->modesRun.push_back("Tracking");
    static_cast<VlAgpsData*>(context)->modeCancel = 1;
    return -19;
}
constexpr VlStateMachineState kState[] = {{.kind = VL_STATE_KIND_HANDLER,
                                           .action = {.handler = Run},
                                           .numConditions = 0,
                                           .pConditions = nullptr,
                                           .numActions = 0,
                                           .pActions = nullptr,
                                           .userData = nullptr,
                                           .name = "Tracking"}};
constexpr VlStateMachine kMachine = {.name = "Tracking", .pStates = kState, .numStates = 1};
}  // namespace cancelling

TEST_F(ModeMachines, ACancelledRecoveryEndsThePassThroughTempTermination)
{
    // The mode leaves with -19 and sets the cancel byte: the recovery turns it into -22.
    VlModeSeams seams = *vl_mode_test::Seams();
    seams.tracking = &cancelling::kMachine;
    gVlModeSeams = &seams;
    EXPECT_EQ(Pass(), -22);
    EXPECT_EQ(rig_.modesRun, (std::vector<std::string>{"Tracking"}));
    const std::vector<std::string> calls = rig_.CallNames();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "HandleHardwareRecovery");
    EXPECT_EQ(calls.back(), "TempTermination");
}

TEST_F(ModeMachines, AStandbyPassEndsAfterTheWakeWithoutInitialisation)
{
    data_->requestFlags = FM_REQ_STANDBY;
    std::thread waker([this] {
        while ((data_->stateFlags.load() & FM_STATE_STANDBY) == 0) std::this_thread::yield();
        VlEventSignal(data_->modeSwitchEvent);
    });
    EXPECT_EQ(Pass(), 0);
    waker.join();
    EXPECT_TRUE(rig_.modesRun.empty());
    EXPECT_EQ(rig_.CallNames(), (std::vector<std::string>{"TempTermination"}));
    EXPECT_EQ(data_->requestFlags.load(), 0u);
}

TEST_F(ModeMachines, ALostTimeBaseInTheAssessmentEndsThePassWithItsCode)
{
    rig_.hardwareRc = -61;
    data_->initialTime = AgpsTime{};
    EXPECT_EQ(Pass(), -61);
    EXPECT_TRUE(rig_.modesRun.empty());
    // The time falls back to the unknown system clock and is asked for first.
    EXPECT_EQ(rig_.CallNames(), (std::vector<std::string>{"seedPosition", "HandleHardwareRecovery", "VlAgpsRequestTime",
                                                          "TempTermination"}));
}

TEST_F(ModeMachines, WithoutTheMicrosecondClassTheHotStartFollowsAFix)
{
    Calibrate(2200, 100000, 1000);  // 1 ms: class 1
    ReadingAfterCalibration(0.0);
    *gVlModeSeams->fixValidSinceStandby(data_) = 1;
    rig_.modeResults["HotStartSM"] = {-3};
    EXPECT_EQ(Pass(), -22);
    EXPECT_EQ(rig_.modesRun, (std::vector<std::string>{"HotStartSM", "HotStartSM"}));
}

TEST_F(ModeMachines, SignalTestRequestRunsItOnceBeforeTheAssessment)
{
    data_->requestFlags = FM_REQ_SIGNAL_TEST;
    rig_.modeResults["SignalTestSM"] = {0};
    rig_.modeResults["Tracking"] = {-22};
    EXPECT_EQ(Pass(), -22);
    EXPECT_EQ(rig_.modesRun, (std::vector<std::string>{"SignalTestSM", "Tracking"}));
    EXPECT_EQ(data_->requestFlags.load() & FM_REQ_SIGNAL_TEST, 0u);
}

TEST_F(ModeMachines, NoTimeGoesToTheAutonomousStartThatRunsAgainAfterAPause)
{
    Satellites({});
    data_->calibrationTime = VlHardwareTimeRef{};
    data_->initialTime = AgpsTime{};
    rig_.modeResults["AutonomousNew"] = {-3, -4104, 0};
    rig_.modeResults["Tracking"] = {};
    Drift(true);
    EXPECT_EQ(Pass(), -22);
    // Two failures, two pauses, then success; the next selection ends the pass.
    EXPECT_EQ(rig_.modesRun,
              (std::vector<std::string>{"AutonomousNew", "AutonomousNew", "AutonomousNew", "AutonomousNew"}));
    EXPECT_EQ(VlModeRecordOf(data_)->autonomousRetries, 2u);
}

TEST_F(ModeMachines, AFailedUnifiedHotStartIsVerifiedOrEndsTheColdStartWithItsResult)
{
    struct Case {
        int32_t verifyAdmits;
        std::vector<std::string> modes;
    };
    const Case cases[] = {
        {0, {"UnifiedHotStart"}},
        {1, {"UnifiedHotStart", "VerifiyConditions"}},
    };
    Drift(true);
    for (const Case& c : cases) {
        rig_.modesRun.clear();
        data_->hotStartRepeat[1] = 0;
        rig_.verifyAdmits = c.verifyAdmits;
        Info(2, 1000, 0, 4);
        rig_.modeResults["UnifiedHotStart"] = {-3};
        rig_.modeResults["VerifiyConditions"] = {-5};
        const int32_t expected = c.verifyAdmits != 0 ? -5 : -3;
        EXPECT_EQ(VlStateMachineRun(&vlmodes::ColdStart, data_, 0, nullptr, nullptr), expected);
        EXPECT_EQ(rig_.modesRun, c.modes);
        EXPECT_EQ(data_->modeCancel.load(), 0);
    }
}

TEST_F(ModeMachines, AnAutonomousStartCancelledDuringItsPauseEndsTheColdStart)
{
    Info(4, 0xFFFFFFFFu, 0, 0);
    rig_.modeResults["AutonomousNew"] = {-3};
    // The pause sees the stop that came meanwhile.
    data_->stateFlags.fetch_or(FM_STATE_STOP);
    EXPECT_EQ(VlStateMachineRun(&vlmodes::ColdStart, data_, 0, nullptr, nullptr), -22);
    EXPECT_EQ(rig_.modesRun, (std::vector<std::string>{"AutonomousNew"}));
    EXPECT_EQ(VlModeRetryWait(data_), -22);
    data_->stateFlags.fetch_and(~FM_STATE_STOP);
    EXPECT_EQ(VlModeRetryWait(data_), 0);
    data_->modeCancel = 1;
    EXPECT_EQ(VlModeRetryWait(data_), -22);
}

}  // namespace
