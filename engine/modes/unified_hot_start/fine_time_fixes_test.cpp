/*
 * Drives the hot start's fix states, their guards and the two state machines directly against one
 * engine record, with the navigation and the neighbouring states replaced by recording functions.
 * A test fills the script with what those functions answer, calls a state, then reads what they
 * saw and what the state left in the engine record. The fixture installs the script, the seam
 * table and the default inputs before a test and resets the shared fix state after it. Tables sit
 * on both sides of a limit, so a shifted boundary or a changed order of steps shows up as a named
 * case.
 */
#include "engine/modes/unified_hot_start/fine_time_fixes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/core/nav_fix_call.h"
#include "engine/modes/hot_start/hot_start.h"
#include "engine/modes/hot_start/hot_start_solution.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/jobs_executor.h"

namespace {

// What the recorded seams and the scripted navigation answer and saw.
struct FixesScript {
    // Copied out by the seam only while outcomeRc is not negative; otherwise the state's own
    // record is left as it was.
    VlFineTimeSyncOutcome outcome{};
    int32_t outcomeRc = 0;
    // In call order and in nanoseconds, with the sign of the fix's clock bias: +3 us is stored as
    // 3000, -2 us as -2000.
    std::vector<int32_t> correctionsNs;
    std::vector<uint32_t> syncModes;
    int32_t syncRc = 0;
    // Answered only after the aiding helper has succeeded; a negative result of the helper takes
    // precedence.
    int32_t requestRc = 0;
    int32_t waitRc = 0;
    std::deque<NavFixRecord> fixes;  // one per navigation call; none left: no fix
    std::vector<uint32_t> optionsAtCall;
    std::vector<int32_t> altitudeWordAtCall;
    std::vector<uint32_t> modeBitsAtCall;
    // Filled by the recording seams alone. States that run real code, such as the preparation and
    // correlation states, leave no entry, so an expected list is shorter than the machine's state
    // table.
    std::vector<std::string> states;
};
// The seams are plain function pointers and cannot capture the fixture, so they reach the script
// through this pointer. It is valid from SetUp to TearDown.
FixesScript* gScript = nullptr;

// Records its inputs at the moment of the call, because the states change the options and the
// altitude word around it and may have put them back by the time a test looks. A missing options
// pointer is recorded as 0xFFFFFFFF. The return value is 0 even without a fix; the status in the
// fix record tells the difference.
int32_t ScriptedSolve(VlAgpsData* p, FmNavFixState* s, FmNavCall* pCall)
{
    gScript->optionsAtCall.push_back(s->pNavCallOptions != nullptr ? *s->pNavCallOptions : 0xFFFFFFFFu);
    gScript->altitudeWordAtCall.push_back(p->altitudeAidingWord);
    gScript->modeBitsAtCall.push_back(pCall->modeBits);
    NavFixRecord fix{};
    fix.status = NAV_FIX_STATUS_NO_FIX;
    if (!gScript->fixes.empty()) {
        fix = gScript->fixes.front();
        gScript->fixes.pop_front();
    }
    *pCall->pFix = fix;
    return 0;
}

// Copies the rig's seam table once, on first use, and replaces the entries the fixes depend on.
// The table is shared by the whole run, so a test that needs a different entry copies it and
// changes the copy.
const VlModeSeams* FixesSeams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.fineTimeSyncOutcome = [](VlAgpsData*, VlFineTimeSyncOutcome* pOut) -> int32_t {
            if (gScript->outcomeRc >= 0) *pOut = gScript->outcome;
            return gScript->outcomeRc;
        };
        s.setTimeCorrectionNs = [](VlAgpsData*, int32_t ns) -> int32_t {
            gScript->correctionsNs.push_back(ns);
            return 0;
        };
        s.useNavSolutionForSync = [](VlAgpsData*, uint32_t mode) -> int32_t {
            gScript->syncModes.push_back(mode);
            gScript->states.push_back("UseNavSolutionForSync");
            return gScript->syncRc;
        };
        s.updateSatellitesList = [](void*, void*, int32_t prev) -> int32_t {
            gScript->states.push_back("UpdateSatellitesList");
            return prev;
        };
        // Runs the aiding helper it is handed, so a machine run builds its channels as part of the
        // request state. A previous result of -22 returns before the helper and leaves the
        // channels unbuilt.
        s.requestNoneTrackingSnap = [](void* helper, void* context, int32_t prev) -> int32_t {
            gScript->states.push_back("RequestSnap");
            if (prev == -22) return -22;
            const int32_t rc = reinterpret_cast<FmAidingHelper>(helper)(static_cast<VlAgpsData*>(context));
            return rc < 0 ? rc : gScript->requestRc;
        };
        s.serviceSnapWait = [](void*, void*, int32_t) -> int32_t {
            gScript->states.push_back("FmServiceSnapWait");
            return gScript->waitRc;
        };
        // Hands the previous result on unchanged, so the -4104 of a failed capture survives the
        // recovery state and can still be the machine's result.
        s.handleHardwareRecovery = [](void*, void*, int32_t prev) -> int32_t {
            gScript->states.push_back("HandleHardwareRecovery");
            return prev;
        };
        s.filterByElevationCond = [](void*, void*, int32_t, int32_t) -> int32_t { return 0; };
        return s;
    }();
    return &seams;
}

class FineTimeFixesTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        gScript = &script_;
        // Installed after the base class's SetUp, so these seams stand whatever that one put
        // there.
        gVlModeSeams = FixesSeams();
        // The fix state is reset without naming an engine, so it outlives a single test. Resetting
        // it here and again in TearDown keeps a changed stored-position setting or PRN mask from
        // reaching the next test.
        VlFineTimeFixStateReset();
        VlModeRecordOf(data_)->track.navCallOptions = 0;
        data_->navFix.solve = ScriptedSolve;
        // Agrees with the fix window tables, where four satellites are accepted and three refused.
        data_->active.hotNavMinSats = 4;
        // Times FM_FIX_DISTANCE_RADII this gives 5 x 1000 = 5000 m, the limit the distance test
        // straddles with 4900 and 5100 m.
        data_->altValidationRadius = 1000;
        data_->aidingInfo.refLocationErrorM = 3000;
        // One second after the measurement time that Measured() sets. The code phases are moved by
        // Doppler over exactly this second, so changing either time changes the expected channel
        // starts.
        data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 9, .week = 2300, .seconds = 1000, .nanoseconds = 0};
        Measured(6);
    }
    void TearDown() override
    {
        gScript = nullptr;
        VlFineTimeFixStateReset();
        VlModeTest::TearDown();
    }
    // count satellites, far apart in Doppler so none is taken for a smear.
    void Measured(uint16_t count)
    {
        RawResults& set = data_->currentResults;
        // Clearing the whole set first keeps rows of an earlier, larger set from staying behind
        // the new count.
        set = RawResults{};
        set.time = AgpsTime{.week = 2300, .seconds = 999, .nanoseconds = 0};
        for (uint16_t i = 0; i < count; ++i) {
            SVDataCoarse& m = set.measurements[i];
            m.prn = static_cast<uint8_t>(i + 1);
            m.status = VL_MEASURE_FOUND;
            m.snr = 40.0f;
            m.doppler = 400.0f * static_cast<float>(i + 1);
            m.codePhase = 100.0f + 10.0f * i;
        }
        set.count = count;
        set.valid = 1;
    }
    // A valid fix at a latitude (rad) on the meridian, at an altitude.
    static NavFixRecord Fix(double latitude, double altitude, int16_t sats)
    {
        NavFixRecord f{};
        f.status = NAV_FIX_STATUS_VALID;
        f.latitude = latitude;
        f.altitude = altitude;
        const double lla[3] = {latitude, 0.0, altitude};
        double ecef[3] = {};
        // The Cartesian position comes from the same latitude and altitude, so the altitude and
        // distance checks judge one and the same place. Longitude stays 0, which leaves latitude
        // as the one horizontal offset from the reference.
        Lla2EcefC(lla, ecef);
        f.ecefX = ecef[0];
        f.ecefY = ecef[1];
        f.ecefZ = ecef[2];
        f.satsUsed = sats;
        f.hdop = 1.0;
        // Differs from the measurements' 999 s and the capture's 1000 s, so a test can tell which
        // of the three times a state stored.
        f.time = AgpsTime{.week = 2300, .seconds = 1001, .nanoseconds = 0};
        return f;
    }
    // Sets the reference at sea level on the meridian Fix() uses, so the difference in latitude
    // alone decides the horizontal distance between them.
    void ReferenceAt(double latitude)
    {
        const double lla[3] = {latitude, 0.0, 0.0};
        Lla2EcefC(lla, data_->service.referenceEcef);
    }
    // Returns a reference, so a test can preset the option word before a state runs and read what
    // the state left in it.
    uint32_t& Options() { return VlModeRecordOf(data_)->track.navCallOptions; }

    // A new fixture object is built for each test, so the script starts out empty and needs no
    // clearing between tests.
    FixesScript script_;
};

VlFineTimeHowRecord HowRecord(uint8_t prn, uint32_t status, float offsetMs = 0.0f, float rangeM = 0.0f,
                              float codePhase = 0.0f, int32_t bitSync = 0)
{
    return VlFineTimeHowRecord{.prn = prn,
                               .status = status,
                               .howOffsetMs = offsetMs,
                               .predictedPseudoRangeM = rangeM,
                               .codePhase = codePhase,
                               .bitSyncResult = bitSync};
}

std::vector<std::string> StateNames(const VlStateMachine& m)
{
    std::vector<std::string> names;
    for (uint16_t i = 0; i < m.numStates; ++i) names.push_back(m.pStates[i].name);
    return names;
}

// The failure row of a state: its target, or -100 without one.
int16_t FailureTarget(const VlStateMachineState& s)
{
    for (uint8_t i = 0; i < s.numActions; ++i) {
        // Compares with the any-failure code alone; rows for particular results are passed over,
        // and the first match decides.
        if (s.pActions[i].result == VL_STATE_ANY_FAILURE) return s.pActions[i].nextState;
    }
    return -100;
}

TEST(FineTimeFixesTables, RangeDopplerMachine)
{
    const VlStateMachine& m = kVlRangeDopplerSolutionMachine;
    EXPECT_STREQ(m.name, "RangeDopplerSolutionSM");
    EXPECT_EQ(StateNames(m), (std::vector<std::string>{
                                 "UpdateSatellitesList", "EnableRegression", "RangeDopplerSolutionPrepareSnap",
                                 "RangeDopplerSolutionRequestSnap", "FmServiceSnapWait", "RangeDopplerSolutionDoStcNc",
                                 "RangeDopplerNavSolution", "HandleHardwareRecovery", "Terminate"}));
    // Index 7 is HandleHardwareRecovery. A failure from the preparation to the correlation skips
    // the navigation but still passes through the recovery; -100 stands for a state with no such
    // row.
    const int16_t targets[] = {-100, -100, 7, 7, 7, 7, -100, -100, -100};
    for (uint16_t i = 0; i < m.numStates; ++i) {
        SCOPED_TRACE(m.pStates[i].name);
        EXPECT_EQ(FailureTarget(m.pStates[i]), targets[i]);
        // RangeDopplerSolutionSMCond is not attached to a state in here, so the decision to try
        // again belongs to whoever starts this machine.
        EXPECT_EQ(m.pStates[i].numConditions, 0);
        EXPECT_EQ(m.pStates[i].userData, nullptr);
    }
    // The name in a table row is free text and could be right beside a wrong function, so the
    // handlers are compared by address as well.
    EXPECT_EQ(m.pStates[2].action.handler, &RangeDopplerSolutionPrepareSnap);
    EXPECT_EQ(m.pStates[5].action.handler, &RangeDopplerSolutionDoStcNc);
    EXPECT_EQ(m.pStates[6].action.handler, &RangeDopplerNavSolution);
}

TEST(FineTimeFixesTables, CompressMachine)
{
    const VlStateMachine& m = kVlCompressSolutionMachine;
    EXPECT_STREQ(m.name, "CompressSolutionSM");
    EXPECT_EQ(StateNames(m), (std::vector<std::string>{"CompressSolutionPrepareSnap", "CompressSolutionRequestSnap",
                                                       "FmServiceSnapWait", "CompressSolutionDoStcNc",
                                                       "CompressSolutionNavSolution", "CompressSolutionTerminate"}));
    // Index 5 is CompressSolutionTerminate. A failure before the navigation jumps straight to the
    // end, and unlike the range and Doppler machine there is no recovery state on the way.
    const int16_t targets[] = {5, 5, 5, 5, -100, -100};
    for (uint16_t i = 0; i < m.numStates; ++i) {
        SCOPED_TRACE(m.pStates[i].name);
        EXPECT_EQ(FailureTarget(m.pStates[i]), targets[i]);
        EXPECT_EQ(m.pStates[i].numConditions, 0);
    }
    EXPECT_EQ(m.pStates[3].action.handler, &CompressSolutionDoStcNc);
    EXPECT_EQ(m.pStates[4].action.handler, &CompressSolutionNavSolution);
    // Both pointers may be null because the terminate state just hands its previous result back.
    // That is how a failure from an earlier state becomes the machine's result.
    EXPECT_EQ(CompressSolutionTerminate(nullptr, nullptr, -1127), -1127);
}

TEST(FineTimeFixesArithmetic, HowTimeAddsTheTravelTime)
{
    // 20,000 km of range is 66.7128 ms of light at 299792448 m/s.
    EXPECT_NEAR(VlFixHowTimeMs(3.25f, 20000000.0f), 3.25 + 20000000.0 / 299792448.0 * 1000.0, 1e-4);
    // With no range there is no travel time to add, and a negative offset has to come through with
    // its sign.
    EXPECT_FLOAT_EQ(VlFixHowTimeMs(-1.0f, 0.0f), -1.0f);
}

TEST_F(FineTimeFixesTest, InitialPositionGuardTable)
{
    struct Case {
        uint32_t errorM;
        uint32_t agree;
        uint8_t cancel;
        int32_t previous;
        int32_t admits;
    };
    // The error limit is exclusive: 125000 m declines and 125001 m admits. Three agreeing
    // satellites are enough and two are not. The last two cases would pass on error and count, so
    // the cancel flag and the previous -22 each have to decline by themselves.
    const Case cases[] = {
        {125001, 3, 0, 0, 1}, {125000, 3, 0, 0, 0}, {125001, 2, 0, 0, 0}, {500000, 5, 1, 0, 0}, {500000, 5, 0, -22, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.errorM << " m, " << c.agree << " agree");
        data_->aidingInfo.refLocationErrorM = c.errorM;
        script_.outcome.howAgreeCount = c.agree;
        data_->modeCancel = c.cancel;
        EXPECT_EQ(InitialPositionSMCond(nullptr, data_, 0, c.previous), c.admits);
    }
    // Without an outcome nothing agreed.
    data_->modeCancel = 0;
    data_->aidingInfo.refLocationErrorM = 500000;
    script_.outcome.howAgreeCount = 5;
    // A negative code keeps the seam from writing its record, so the five agreeing satellites set
    // above must not be counted even though the error is large enough.
    script_.outcomeRc = -3;
    EXPECT_EQ(InitialPositionSMCond(nullptr, data_, 0, 0), 0);
}

TEST_F(FineTimeFixesTest, RangeDopplerGuardTriesThreeTimes)
{
    struct Case {
        int32_t jump;
        uint8_t biasFound;
        uint16_t satellites;
        uint32_t errorM;
        int32_t admits;
    };
    // The first try needs a time correction and at least three measured satellites. Jumps 1 and 2
    // are admitted with neither, and jump 3 is declined even with eight satellites. The error
    // limit holds on a repeat as well. At 125000 m this guard admits where InitialPositionSMCond
    // declines, and at 125001 m it is the other way round, so the two never both admit on the same
    // error.
    const Case cases[] = {
        {0, 1, 3, 3000, 1}, {0, 0, 3, 3000, 0},   {0, 1, 2, 3000, 0},   {1, 0, 0, 3000, 1},   {2, 0, 0, 3000, 1},
        {3, 1, 8, 3000, 0}, {0, 1, 8, 125001, 0}, {1, 1, 8, 125001, 0}, {0, 1, 8, 125000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "jump " << c.jump << ", bias " << int{c.biasFound} << ", " << c.satellites
                                        << " satellites, " << c.errorM << " m");
        script_.outcome.biasFound = c.biasFound;
        Measured(c.satellites);
        data_->aidingInfo.refLocationErrorM = c.errorM;
        EXPECT_EQ(RangeDopplerSolutionSMCond(nullptr, data_, c.jump, 0), c.admits);
    }
    script_.outcome.biasFound = 1;
    Measured(8);
    data_->aidingInfo.refLocationErrorM = 3000;
    // The inputs would admit a first try, so the previous -22 alone declines here. The call below
    // repeats this for the cancel flag with a previous result of 0.
    EXPECT_EQ(RangeDopplerSolutionSMCond(nullptr, data_, 0, -22), 0);
    data_->modeCancel = 1;
    EXPECT_EQ(RangeDopplerSolutionSMCond(nullptr, data_, 1, 0), 0);
}

TEST_F(FineTimeFixesTest, StripRequestsOfBothCaptures)
{
    struct Case {
        const char* name;
        VlStateHandler prepare;
        uint8_t span;  // 0: left to the helper
        uint8_t sampleSize;
        uint8_t agc;
    };
    // Set to 1 to separate the two preparations: the compressed capture takes this value into its
    // normalisation, while the range and Doppler capture writes 0 regardless.
    data_->agcByte = 1;
    const Case cases[] = {
        {"range and Doppler", RangeDopplerSolutionPrepareSnap, 1, 1, 0},
        {"compressed", CompressSolutionPrepareSnap, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FmSnapRequest& r = data_->snapRequest;
        // The request starts out with the lengths, repetition and grid of another capture, because
        // the preparation works on whatever request the engine last used. A field it failed to
        // overwrite would show up here.
        r = FmSnapRequest{};
        r.snapLength = 5120;
        r.blockLength = 1024;
        r.repetition = 60;
        r.gridPeriod = 60;  // the fine-time capture's 6-s grid
        data_->snapKind = 0;
        data_->startStampToEngineTime = 0;
        ASSERT_EQ(c.prepare(nullptr, data_, 0), 0);
        EXPECT_EQ(r.snapKind, 1);
        EXPECT_EQ(r.snapLength, 512u);
        EXPECT_EQ(r.coherentIntegration, 512);
        EXPECT_EQ(r.blockLength, 0u);
        EXPECT_EQ(r.repetition, 1);
        EXPECT_EQ(r.gridPeriod, 1);  // the next 0.1-s point, not the next 6-s one
        EXPECT_FLOAT_EQ(r.phaseOffset, 0.68f);
        EXPECT_EQ(r.geometry.corr.rangeGates, 15);
        // The range and Doppler preparation writes 1, yet the channel helper's own test expects 2
        // once that helper has run. The value is therefore final only after the request state.
        EXPECT_EQ(r.geometry.corr.timeSampleMs, c.span);
        EXPECT_EQ(r.sampleSize, c.sampleSize);
        EXPECT_EQ(r.normalisation, c.agc);
        EXPECT_EQ(data_->snapKind, 11u);
        EXPECT_EQ(data_->startStampToEngineTime, 1);
        // A pending cancel and a previous result of -22 both end in -22. They are tried
        // separately, as a state could honour one and miss the other.
        data_->modeCancel = 1;
        EXPECT_EQ(c.prepare(nullptr, data_, 0), -22);
        data_->modeCancel = 0;
        EXPECT_EQ(c.prepare(nullptr, data_, -22), -22);
    }
}

// Jobs on held executors (synchronous: nothing runs them) show which the
// fixes cancel.
TEST_F(FineTimeFixesTest, TheFixesCancelTheJobsTheyOutlive)
{
    // The engine's own executors are set aside and put back at the end, so the base class tears
    // down the ones it knows.
    VlJobsExecutor* savedJenf = data_->jenf;
    VlJobsExecutor* savedJobe = data_->jobe;
    data_->jenf = nullptr;
    data_->jobe = nullptr;
    const VlJobHandler never = [](void*, VlJob*, void*, uint32_t) -> int32_t { return 0; };
    for (VlJobsExecutor** pp : {&data_->jenf, &data_->jobe}) {
        ASSERT_EQ(VlJobsExecutorCreate(pp, 4, nullptr, nullptr), 0);
        // Registers the job types on both executors, since the range and Doppler fix looks for its
        // job on jenf and the stored position looks on jobe.
        for (const uint8_t type : {uint8_t{8}, uint8_t{13}, uint8_t{15}})
            ASSERT_EQ(VlJobsExecutorSetHandler(*pp, type, never, data_, 64, 0, 0, 0), 0);
        ASSERT_EQ(VlJobsExecutorStart(*pp, 0, 1, "HELD", 0, 0), 0);
    }
    struct Case {
        uint8_t alreadyCancelled;
        uint8_t cancel;  // of the queued job 15 after the preparation
    };
    // With the outcome saying the job was already cancelled, the preparation leaves the queue
    // alone and the new job keeps its cancel flag at 0. Otherwise it sets the flag to 1.
    for (const Case c : {Case{0, 1}, Case{1, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.alreadyCancelled));
        VlJob ncfix{};
        ncfix.type = 15;
        ncfix.state = VL_JOB_STATE_QUEUED;
        ASSERT_EQ(VlJobsExecutorAdd(data_->jenf, &ncfix), 0);
        script_.outcome.ncfixJobCancelled = c.alreadyCancelled;
        ASSERT_EQ(RangeDopplerSolutionPrepareSnap(nullptr, data_, 0), 0);
        EXPECT_EQ(ncfix.cancel.load(), c.cancel);
        // The executor works on this stack job itself, as the cancel flag read above shows, so the
        // job has to leave the queue before it goes out of scope.
        VlJobsExecutorRemoveJobs(data_->jenf, VL_JOB_STATE_QUEUED);
    }
    // The stored position: queued frame jobs (8) are cancelled, others kept.
    VlJob frame{};
    frame.type = 8;
    frame.state = VL_JOB_STATE_QUEUED;
    VlJob other{};
    other.type = 13;
    other.state = VL_JOB_STATE_QUEUED;
    ASSERT_EQ(VlJobsExecutorAdd(data_->jobe, &frame), 0);
    ASSERT_EQ(VlJobsExecutorAdd(data_->jobe, &other), 0);
    data_->aidingInfo.refLocationErrorM = 400000;
    // The return value is ignored because the cancel flags are what this part is about.
    InitialPosition(nullptr, data_, 0);
    EXPECT_EQ(frame.cancel.load(), 1);
    EXPECT_EQ(other.cancel.load(), 0);
    VlJobsExecutorRemoveJobs(data_->jobe, VL_JOB_STATE_QUEUED);
    for (VlJobsExecutor** pp : {&data_->jenf, &data_->jobe}) {
        // Each executor is stopped before it is destroyed, and both are gone before the saved
        // pointers return.
        VlJobsExecutorStop(*pp);
        VlJobsExecutorDestroy(pp);
    }
    data_->jenf = savedJenf;
    data_->jobe = savedJobe;
}

// The code start the range and Doppler channel gets for a measurement moved
// by the elapsed time, worked out by hand.
TEST_F(FineTimeFixesTest, RangeDopplerChannelsFromTheMeasurements)
{
    Measured(3);
    RawResults& set = data_->currentResults;
    // 1 s after the measurements: 1000 Hz moves the code by
    // 1000 x 0.190293673 / 293.0522561 = 0.64935 chips.
    set.measurements[0].codePhase = 100.2f;
    set.measurements[0].doppler = 1000.0f;
    // Negative after the move: 0.3 - 0.64935 + 1024 = 1023.65 -> 0.65065 chips.
    set.measurements[1].codePhase = 0.3f;
    set.measurements[1].doppler = 1000.0f;
    set.measurements[2].codePhase = 1022.9f;
    set.measurements[2].doppler = 0.0f;
    // PRN 4 is predicted but not measured. It gets no channel, yet the noise channel has to avoid
    // it too, so the noise PRN is 5 and not 4.
    Satellites({{1, 1}, {2, 1}, {3, 1}, {4, 1}});
    rig_.satellites.entries[0].pseudoRange = 21000000.0f;  // 70.0486 ms: -9.95 -> -10
    rig_.satellites.entries[1].pseudoRange = 30000000.0f;  // 100.07 ms: 20 beyond 19 -> 0
    data_->snapRequest.normalisation = 0;                  // no AGC: power levels by the satellite list
    data_->snrScaleCount = 1;
    data_->snrScale[0] = FmSnrEntry{.prn = 2, .snr = 10.0f};  // q = 10 - 153.0412 + 2 = -141.04 -> row 3
    data_->agpsElevationLimitDeg[0] = 10;
    ASSERT_EQ(RangeDopplerAidingHelper(data_), 0);
    const FmSnapRequest& r = data_->snapRequest;
    ASSERT_EQ(r.channelCount, 4);
    EXPECT_EQ(r.geometry.corr.rangeGates, 15);
    EXPECT_EQ(r.geometry.corr.timeSampleMs, 2);
    // 100.2 - 0.64935 = 99.5506: nearest half chip 99.5, plus 2.5.
    EXPECT_NEAR(r.channels[0].codePhase, 102.0, 1e-9);
    // 0.3 - 0.64935 = -0.34935, on the 1023-chip circle 1022.6506: 1022.5 plus 2.5, past the period.
    EXPECT_NEAR(r.channels[1].codePhase, 2.0, 1e-9);
    // 1022.9 rounds to 1023.0 = 0.0; plus 2.5.
    EXPECT_NEAR(r.channels[2].codePhase, 2.5, 1e-9);
    // Both values are the travel time less 80 ms. 70.05 - 80 = -9.95 rounds to -10. 100.07 - 80 =
    // 20.07 rounds to 20, which is outside the range and becomes 0 rather than being clipped to
    // 19.
    EXPECT_EQ(r.channels[0].bitEdgeOffset, -10);
    EXPECT_EQ(r.channels[1].bitEdgeOffset, 0);
    EXPECT_EQ(r.channels[0].rangeMigration, FM_AIM_NO_MIGRATION);
    EXPECT_FLOAT_EQ(r.channels[0].doppler, 1000.0f);
    // PRN 1 has no entry in the signal list and takes row 0, while the entry for PRN 2 puts it in
    // row 3.
    EXPECT_EQ(r.channels[0].normalisation, gPowerManagmentTable[0][1]);
    EXPECT_EQ(r.channels[1].normalisation, gPowerManagmentTable[3][1]);
    // 16777215 - 1000 / 1023000 x 16777215 = 16760815.
    EXPECT_NEAR(static_cast<double>(r.channels[0].codeNco), 16777215.0 * (1.0 - 1000.0 / 1023000.0), 2.0);
    // The noise channel: the lowest PRN the prediction does not hold.
    EXPECT_EQ(r.channels[3].prn, 5u);
    EXPECT_EQ(r.channels[3].normalisation, FM_AIM_NOISE_LEVEL);
    EXPECT_EQ(r.noiseReferencePrn, 5);
    // The prediction came at the capture time above the unified hot start's mask.
    ASSERT_EQ(rig_.predictionTimes.size(), 1u);
    // The prediction is made for the capture start at 1000 s, not for the measurements at 999 s.
    EXPECT_EQ(rig_.predictionTimes[0].seconds, 1000u);
    // The limit is set in degrees but the prediction takes radians: 10 degrees is 0.17453.
    EXPECT_NEAR(rig_.predictionMasks[0], 10.0 * M_PI / 180.0, 1e-12);
}

TEST_F(FineTimeFixesTest, RangeDopplerChannelCountTable)
{
    struct Case {
        uint16_t measured;
        uint16_t channels;
    };
    // Twelve satellites at most beside the noise channel, however large the
    // set: the request has 16 channels and the chip fewer.
    const Case cases[] = {{3, 4}, {12, 13}, {13, 13}, {16, 13}, {33, 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.measured);
        Measured(c.measured);
        ASSERT_EQ(RangeDopplerAidingHelper(data_), 0);
        EXPECT_EQ(data_->snapRequest.channelCount, c.channels);
        EXPECT_EQ(data_->snapRequest.channels[c.channels - 1].normalisation, FM_AIM_NOISE_LEVEL);
        // The channels follow the order of the measured rows, so a larger set loses its tail: of
        // 33 satellites, PRNs 1 to 12 get a channel and 13 to 33 none. The loop stops before the
        // noise channel.
        for (uint16_t i = 0; i + 1 < c.channels; ++i) EXPECT_EQ(data_->snapRequest.channels[i].prn, i + 1u);
    }
    data_->modeCancel = 1;
    EXPECT_EQ(RangeDopplerAidingHelper(data_), -22);
}

TEST_F(FineTimeFixesTest, CompressChannelsFromTheAidedPrediction)
{
    // Sources 0x11 and 0x4 get channels, others do not; at most eleven.
    std::vector<std::pair<uint8_t, uint16_t>> sky;
    for (uint8_t prn = 1; prn <= 15; ++prn) {
        // PRN 2 is the one entry with a source that earns no channel. That leaves 14 candidates
        // for eleven places, so both the source filter and the cap are at work in the expected
        // list.
        const uint16_t source = prn == 2 ? 0x2 : (prn % 3 == 0 ? 0x4 : 0x1);
        sky.push_back({prn, source});
    }
    // Starts from an empty prediction and fills it by hand, because the source, Doppler and range
    // of the entries matter here.
    Satellites({});
    for (const auto& [prn, source] : sky) {
        AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
        e.prn = prn;
        e.source = source;
        // A negative Doppler gives a small positive code step, about 4100. The +1000 Hz of the
        // range and Doppler test gives one just below 16777215 instead.
        e.doppler = -250.0f;
        e.pseudoRange = 20000000.0f + 1000.0f * prn;
    }
    data_->snapRequest.normalisation = 1;  // AGC: no power levels
    ASSERT_EQ(CompressSolutionAidingHelper(data_), 0);
    const FmSnapRequest& r = data_->snapRequest;
    ASSERT_EQ(r.channelCount, 12);
    // PRN 2 is left out for its source, and PRNs 13 to 15 because eleven channels are already
    // taken by PRN 12.
    const uint32_t expected[] = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (uint32_t i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.channels[i].prn, expected[i]);
        EXPECT_EQ(r.channels[i].normalisation, 0);
        // Chips of the range within one code period, to the half chip, 2.5 ahead.
        const double range = 20000000.0 + 1000.0 * expected[i];
        const double chip = std::fmod(range, 299792.4375) / 293.0522561;
        // For PRN 1 the range is 20001000 m. Less 66 whole code periods that leaves 214699.1 m, or
        // 732.63 chips. The nearest half chip is 732.5, and 2.5 more gives 735.0. The next line
        // brings a start past the end of the code back to its beginning.
        double start = std::floor(chip * 2.0 + 0.5) / 2.0 + 2.5;
        if (start >= 1023.0) start -= 1023.0;
        EXPECT_NEAR(r.channels[i].codePhase, start, 1e-9);
        // -250 Hz: 250 / 1023000 x 16777215 = 4100.1.
        EXPECT_NEAR(static_cast<double>(r.channels[i].codeNco), 250.0 / 1023000.0 * 16777215.0, 1.0);
    }
    EXPECT_EQ(r.channels[11].prn, 16u);  // PRNs 1..15 are predicted
    EXPECT_EQ(r.channels[11].normalisation, FM_AIM_NOISE_LEVEL);
}

TEST_F(FineTimeFixesTest, CorrelationStampsTheSetEvenWhenItFails)
{
    struct Case {
        VlStateHandler state;
        int32_t stcRc;
    };
    const Case cases[] = {{RangeDopplerSolutionDoStcNc, 0},
                          {CompressSolutionDoStcNc, 0},
                          {RangeDopplerSolutionDoStcNc, -3},
                          {CompressSolutionDoStcNc, -3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stcRc);
        // Static because the seam below is a plain function pointer and cannot capture the loop's
        // case.
        static int32_t sStcRc;
        sStcRc = c.stcRc;
        VlModeSeams seams = *FixesSeams();
        seams.doStcNc = [](VlAgpsData* p, SVDataCoarse* pResults, uint16_t* pCount) -> int32_t {
            gVlModeTestRig->stcNcIntegrationMs.push_back(VlModeRecordOf(p)->track.requestIntegrationMs);
            // Single-window channels: a factor left by tracking would misread the strip.
            EXPECT_EQ(VlModeRecordOf(p)->track.halfRangesFactor, 1);
            *pCount = 0;
            if (sStcRc < 0) return sStcRc;
            for (const SVDataCoarse& m : gVlModeTestRig->stcNcResults) pResults[(*pCount)++] = m;
            return 0;
        };
        gVlModeSeams = &seams;
        rig_.stcNcIntegrationMs.clear();
        rig_.stcNcResults.clear();
        for (const uint8_t prn : {uint8_t{5}, uint8_t{9}}) {
            SVDataCoarse m{};
            m.prn = prn;
            m.status = VL_MEASURE_FOUND;
            m.snr = 30.0f;
            m.doppler = prn * 700.0f;
            rig_.stcNcResults.push_back(m);
        }
        // Fills the set with six rows, so the count of 2, or of 0 after a failure, can only come
        // from the correlation.
        Measured(6);
        VlModeRecordOf(data_)->track.halfRangesFactor = 2;  // as tracking may leave it
        // Cleared so that the 1000 s checked below must have been written by the state; it equals
        // the second of the capture's start stamp.
        data_->currentResults.time = AgpsTime{};
        data_->snapRequest.snapLength = 512;
        data_->snapRequest.geometry.corr.timeSampleMs = 2;
        EXPECT_EQ(c.state(nullptr, data_, 0), c.stcRc);
        ASSERT_EQ(rig_.stcNcIntegrationMs.size(), 1u);
        EXPECT_EQ(rig_.stcNcIntegrationMs[0], 512);
        const RawResults& set = data_->currentResults;
        // A failed correlation empties the set. The six older rows must not survive under a new
        // time stamp.
        EXPECT_EQ(set.count, c.stcRc < 0 ? 0 : 2);
        EXPECT_EQ(set.time.seconds, 1000u);
        EXPECT_EQ(set.integrationMs, 512);
        EXPECT_EQ(set.valid, 1);
        // The factor is 1 during the correlation and back at 2 afterwards, after a failure too,
        // since tracking still relies on its own value.
        EXPECT_EQ(VlModeRecordOf(data_)->track.halfRangesFactor, 2);
        // The local seam table ends with this pass of the loop, so the global pointer has to leave
        // it first.
        gVlModeSeams = FixesSeams();
    }
    data_->modeCancel = 1;
    EXPECT_EQ(RangeDopplerSolutionDoStcNc(nullptr, data_, 0), -22);
    EXPECT_EQ(CompressSolutionDoStcNc(nullptr, data_, 0), -22);
}

TEST_F(FineTimeFixesTest, RangeDopplerFixWindow)
{
    struct Case {
        double altitude;
        int16_t sats;
        bool accepted;
    };
    // Both altitude bounds are inclusive: 6000 and -450 m pass, and half a metre beyond either is
    // refused. The last two cases keep a harmless altitude, so the satellite count alone decides
    // them.
    const Case cases[] = {{6000.0, 5, true},  {6000.5, 5, false}, {-450.0, 5, true},
                          {-450.5, 5, false}, {100.0, 4, true},   {100.0, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.altitude << " m, " << c.sats << " satellites");
        script_.syncModes.clear();
        script_.fixes = {Fix(0.5, c.altitude, c.sats)};
        const int32_t rc = RangeDopplerNavSolution(nullptr, data_, 0);
        if (c.accepted) {
            EXPECT_EQ(rc, 0);
            // The range and Doppler fix synchronises with mode 0 and the compressed fix with mode
            // 1. A refused fix must not reach the synchronisation at all.
            EXPECT_EQ(script_.syncModes, std::vector<uint32_t>{0});
        } else {
            EXPECT_EQ(rc, FM_FIX_REFUSED);
            EXPECT_TRUE(script_.syncModes.empty());
        }
    }
    // No fix at all: the navigation's refusal, nothing synchronised.
    script_.syncModes.clear();
    script_.fixes.clear();
    EXPECT_EQ(RangeDopplerNavSolution(nullptr, data_, 0), FM_NAV_FIX_REJECTED);
    EXPECT_TRUE(script_.syncModes.empty());
    EXPECT_EQ(RangeDopplerNavSolution(nullptr, data_, -22), -22);
}

TEST_F(FineTimeFixesTest, RangeDopplerFixTakesClockAndPosition)
{
    // 299.792448 m is one microsecond, 599.584896 m/s two ppm, at the engine's speed of light.
    NavFixRecord f = Fix(0.7, 250.0, 6);
    f.clockBias = 3.0 * 299.792448;
    f.clockDrift = 2.0 * 299.792448;
    script_.fixes = {f};
    // Five rows are measured although the scripted fix reports six satellites used. The altitude
    // hold has to be decided before the navigation runs, so the measured count is the one that
    // matters.
    Measured(5);
    // Both options are set beforehand so that their removal shows: the time correction has to be
    // off during the call, and the clock bias option after it.
    Options() = FM_NAV_CALL_TIME_CORRECTION | FM_NAV_CALL_CLOCK_BIAS;
    data_->altitudeAidingWord = FM_ALT_AIDING_NONE;
    data_->stateFlags.fetch_or(FM_STATE_REGRESSION);
    // The fix at 0.7 rad lies about 64 km north of this reference and is still accepted, so the 5
    // km limit of the compressed fix does not apply here.
    ReferenceAt(0.69);
    // Copied before the call, because the state overwrites the reference and the old value is
    // needed to check the previous position.
    const double reference[3] = {data_->service.referenceEcef[0], data_->service.referenceEcef[1],
                                 data_->service.referenceEcef[2]};
    ASSERT_EQ(RangeDopplerNavSolution(nullptr, data_, 0), 0);
    // Five satellites: altitude hold for the call, then back.
    ASSERT_EQ(script_.altitudeWordAtCall.size(), 1u);
    EXPECT_EQ(script_.altitudeWordAtCall[0], FM_ALT_AIDING_ON);
    EXPECT_EQ(data_->altitudeAidingWord, FM_ALT_AIDING_NONE);
    // The time correction is the fix's to make: option 0x2 off for the call.
    EXPECT_EQ(script_.optionsAtCall[0] & FM_NAV_CALL_TIME_CORRECTION, 0u);
    // The regression follows the engine's regression bit.
    EXPECT_NE(script_.modeBitsAtCall[0] & FM_NAV_MODE_EXTRA_400, 0u);
    EXPECT_EQ(script_.correctionsNs, std::vector<int32_t>{3000});
    EXPECT_NEAR(data_->service.residualDrift, 2.0f, 1e-5f);
    EXPECT_NEAR(data_->service.residualDriftCopy, 2.0f, 1e-5f);
    // Measured() left this at 1; it reads 2 once the fix has been accepted.
    EXPECT_EQ(data_->currentResults.valid, 2);
    EXPECT_EQ(Options() & FM_NAV_CALL_CLOCK_BIAS, 0u);
    // The old reference becomes the previous position; the fix the new one.
    const double fixEcef[3] = {f.ecefX, f.ecefY, f.ecefZ};
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(data_->service.lastPositionEcef[i], reference[i]);
        EXPECT_DOUBLE_EQ(data_->service.referenceEcef[i], fixEcef[i]);
        EXPECT_DOUBLE_EQ(data_->snapRequest.referenceEcef[i], fixEcef[i]);
    }
    EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_LAST);
    // The fix's own time is stored, not the capture start at 1000 s.
    EXPECT_EQ(data_->initialPositionTime.seconds, 1001u);
    EXPECT_NEAR(data_->initialLatitude, 0.7 * 180.0 / M_PI, 1e-6);
    EXPECT_NEAR(data_->initialAltitude, 250.0, 1e-3);
    EXPECT_EQ(VlFineTimeFixStateOf(data_)->modeWords[0], 1u);
    EXPECT_EQ(rig_.Find("FmCreateTracking") != nullptr, true);
}

TEST_F(FineTimeFixesTest, RangeDopplerFixKeepsTheClockWhenTheTimeIsCorrectedElsewhere)
{
    // Option 0x2 set again by the navigation call: the fix's clock stays unused.
    static uint32_t sOptionsAfter;
    sOptionsAfter = FM_NAV_CALL_TIME_CORRECTION;
    // Sets the option after the state has turned it off for the call. The state must read the word
    // again once the navigation returns; relying on what it wrote beforehand would apply the clock
    // twice over.
    data_->navFix.solve = [](VlAgpsData* p, FmNavFixState* s, FmNavCall* pCall) -> int32_t {
        ScriptedSolve(p, s, pCall);
        *s->pNavCallOptions |= sOptionsAfter;
        return 0;
    };
    NavFixRecord f = Fix(0.7, 250.0, 6);
    f.clockBias = 299.792448;
    script_.fixes = {f};
    ASSERT_EQ(RangeDopplerNavSolution(nullptr, data_, 0), 0);
    // The bias of one microsecond would otherwise have appeared here as 1000. The synchronisation
    // still follows, because the position itself is good.
    EXPECT_TRUE(script_.correctionsNs.empty());
    EXPECT_EQ(script_.syncModes, std::vector<uint32_t>{0});
}

TEST_F(FineTimeFixesTest, CompressDistanceCheckOnlyAfterAFailedFirstFix)
{
    // One degree of latitude on the flat model is 6378137 x pi / 180 = 111319.5 m;
    // 5000 m is 0.0449158 degrees.
    constexpr double kRadPerMetre = 1.0 / 6378137.0;
    struct Case {
        const char* name;
        bool firstFails;
        double offsetM;  // fix north of the reference
        bool accepted;
    };
    // The first two cases lie 100 m either side of the 5000 m limit. The third is ten times as far
    // away and passes, because a first fix that succeeded switches the distance check off.
    const Case cases[] = {
        {"first failed, 5100 m", true, 5100.0, false},
        {"first failed, 4900 m", true, 4900.0, true},
        {"first succeeded, 50 km", false, 50000.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_.syncModes.clear();
        // Set again for each case, since an accepted fix replaces the reference and would shift
        // the distance of the next one.
        ReferenceAt(0.0);
        const NavFixRecord second = Fix(c.offsetM * kRadPerMetre, 100.0, 6);
        NavFixRecord first = second;
        if (c.firstFails) first.satsUsed = 2;  // at most two satellites: failed
        script_.fixes = {first, second};
        const int32_t rc = CompressSolutionNavSolution(nullptr, data_, 0);
        EXPECT_EQ(rc, c.accepted ? 0 : FM_FIX_REFUSED);
        EXPECT_EQ(script_.syncModes, c.accepted ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
        // This is -32768, the lowest 16-bit value, and it is expected after a refusal as well as
        // after an accepted fix.
        EXPECT_EQ(data_->terrainHeight, static_cast<int16_t>(0x8000));
        // An empty queue shows that both navigation calls were made, even where the first one
        // failed.
        EXPECT_EQ(script_.fixes.size(), 0u);
    }
}

TEST_F(FineTimeFixesTest, CompressFixWindowAndOptions)
{
    struct Case {
        double altitude;
        int16_t sats;
        bool accepted;
    };
    // The bounds are those of the range and Doppler fix. Three satellites are more than the two at
    // which a first fix counts as failed, yet still too few for the fix to be accepted.
    const Case cases[] = {{6000.0, 6, true},  {6000.5, 6, false}, {-450.0, 6, true},
                          {-451.0, 6, false}, {10.0, 3, false},   {10.0, 4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.altitude << " m, " << c.sats << " satellites");
        script_.optionsAtCall.clear();
        script_.altitudeWordAtCall.clear();
        // Preset again for each case, because the solution edits the same word. Without it a
        // cleared option could simply be one that was never set.
        Options() = FM_NAV_CALL_CLOCK_BIAS | FM_NAV_CALL_TIME_CORRECTION | FM_NAV_CALL_ADJUST;
        // The reference shares the fix's latitude, so a refusal in this table cannot come from the
        // horizontal distance.
        ReferenceAt(0.3);
        const NavFixRecord f = Fix(0.3, c.altitude, c.sats);
        script_.fixes = {f, f};
        EXPECT_EQ(CompressSolutionNavSolution(nullptr, data_, 0), c.accepted ? 0 : FM_FIX_REFUSED);
        // Two calls are expected in the refused cases too: the altitude and satellite limits do
        // not cut the sequence short after the first.
        ASSERT_EQ(script_.optionsAtCall.size(), 2u);
        // First fix: altitude held, 0x4 on, 0x1 and 0x2 off.
        EXPECT_EQ(script_.optionsAtCall[0] & 0x7u, 0x4u);
        EXPECT_EQ(script_.altitudeWordAtCall[0], FM_ALT_AIDING_NONE);
        // Second fix: 0x2, 0x4 and 0x8 off.
        EXPECT_EQ(script_.optionsAtCall[1] & 0xEu, 0u);
    }
}

TEST_F(FineTimeFixesTest, CompressFixSynchronisesTimeAndDrift)
{
    NavFixRecord f = Fix(0.3, 50.0, 7);
    f.clockBias = -2.0 * 299.792448;
    f.clockDrift = -0.5 * 299.792448;
    // The fix has to sit at the reference. The first fix fails in this test, so the distance check
    // applies to the second.
    ReferenceAt(0.3);
    // A failed first fix asks for the altitude hold of the second.
    NavFixRecord first{};
    first.status = NAV_FIX_STATUS_NO_FIX;
    script_.fixes = {first, f};
    // The tick count of 77 marks this time, so the calibration below can be recognised as taken
    // from the engine time.
    data_->engineTime = VlHardwareTimeRef{.ticks = 77, .week = 2300, .seconds = 1002, .nanoseconds = 0};
    ASSERT_EQ(CompressSolutionNavSolution(nullptr, data_, 0), 0);
    ASSERT_EQ(script_.altitudeWordAtCall.size(), 2u);
    EXPECT_EQ(script_.altitudeWordAtCall[1], FM_ALT_AIDING_ON);
    // The sign is kept: -2 x 299.792448 m is -2 us, or -2000 ns. A drift of -0.5 x 299.792448 m/s
    // likewise becomes -0.5.
    EXPECT_EQ(script_.correctionsNs, std::vector<int32_t>{-2000});
    EXPECT_NEAR(data_->service.residualDrift, -0.5f, 1e-5f);
    EXPECT_EQ(script_.syncModes, std::vector<uint32_t>{1});
    // The calibration is the engine time's with a microsecond.
    EXPECT_EQ(data_->calibrationTime.seconds, 1002u);
    EXPECT_EQ(data_->calibrationTime.ticks, 77u);
    EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_LAST);
    EXPECT_DOUBLE_EQ(data_->service.referenceEcef[2], f.ecefZ);
    EXPECT_EQ(CompressSolutionNavSolution(nullptr, data_, -22), -22);
}

TEST_F(FineTimeFixesTest, CompressFixLeavesTheClockWhenTheTimeIsCorrectedElsewhere)
{
    // The navigation call sets option 0x2 again: neither the fix's clock nor
    // the calibration is taken, but the fix is published and synchronised.
    data_->navFix.solve = [](VlAgpsData* p, FmNavFixState* s, FmNavCall* pCall) -> int32_t {
        ScriptedSolve(p, s, pCall);
        *s->pNavCallOptions |= FM_NAV_CALL_TIME_CORRECTION;
        return 0;
    };
    NavFixRecord f = Fix(0.3, 50.0, 7);
    f.clockBias = 299.792448;
    ReferenceAt(0.3);
    script_.fixes = {f, f};
    // Ticks and seconds both differ from the engine time set next, so an overwritten calibration
    // could not pass for an untouched one.
    data_->calibrationTime = VlHardwareTimeRef{.ticks = 5, .week = 2300, .seconds = 900, .nanoseconds = 0};
    data_->engineTime = VlHardwareTimeRef{.ticks = 77, .week = 2300, .seconds = 1002, .nanoseconds = 0};
    Options() = FM_NAV_CALL_CLOCK_BIAS;
    ASSERT_EQ(CompressSolutionNavSolution(nullptr, data_, 0), 0);
    EXPECT_TRUE(script_.correctionsNs.empty());
    EXPECT_EQ(data_->calibrationTime.ticks, 5u);
    EXPECT_EQ(data_->calibrationTime.seconds, 900u);
    EXPECT_EQ(script_.syncModes, std::vector<uint32_t>{1});
    EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_LAST);
}

// The synchronisation moves the capture start the snap service kept, not a
// reference time an earlier hot start left behind.
TEST_F(FineTimeFixesTest, TheSynchronisationStartsFromTheFixesCapture)
{
    struct Case {
        const char* name;
        int32_t (*solution)(void*, void*, int32_t);
        // One navigation call for the range and Doppler fix, two for the compressed one; the queue
        // is filled to match.
        size_t fixes;
    };
    const Case cases[] = {{"range and Doppler", RangeDopplerNavSolution, 1},
                          {"compressed", CompressSolutionNavSolution, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlModeSeams seams = *FixesSeams();
        // Puts the real synchronisation in place of the recording one, so this test checks the
        // resulting engine time rather than that a call was made.
        seams.useNavSolutionForSync = UseNavSolutionForSync;
        gVlModeSeams = &seams;
        // A decoy from the week before. If the synchronisation started from it, the week, seconds
        // and ticks below would all come out wrong.
        VlHotStartOf(data_)->referenceTime =
            VlHardwareTimeRef{.ticks = 1, .week = 2299, .seconds = 5, .nanoseconds = 0};
        const VlHardwareTimeRef kept{.ticks = 4321, .week = 2300, .seconds = 1000, .nanoseconds = 500000};
        data_->engineTime = kept;
        NavFixRecord f = Fix(0.3, 50.0, 7);
        f.clockBias = 2.0 * 299.792448;  // 2 us
        ReferenceAt(0.3);
        script_.fixes.clear();
        for (size_t i = 0; i < c.fixes; ++i) script_.fixes.push_back(f);
        ASSERT_EQ(c.solution(nullptr, data_, 0), 0);
        // The ticks stay at 4321 because the correction changes the time given to that hardware
        // instant, not the instant itself.
        EXPECT_EQ(data_->engineTime.ticks, 4321u);
        EXPECT_EQ(data_->engineTime.week, 2300);
        EXPECT_EQ(data_->engineTime.seconds, 1000u);
        // The bias is subtracted: a clock that is 2 us ahead moves the start from 500000 to 498000
        // ns.
        EXPECT_NEAR(static_cast<double>(data_->engineTime.nanoseconds), 500000.0 - 2000.0, 1.0);
        gVlModeSeams = FixesSeams();
    }
}

TEST_F(FineTimeFixesTest, InitialPositionFromTheStoredPosition)
{
    // SetUp's reset leaves the stored-position setting at 1, so the state takes this position and
    // asks for no first fix.
    const double stored[3] = {4000000.0, 500000.0, 4900000.0};
    std::memcpy(data_->service.lastPositionEcef, stored, sizeof stored);
    data_->aidingInfo.refLocationErrorM = 400000;
    rig_.reading = VlHardwareTimeRef{.ticks = 3, .week = 2300, .seconds = 1234, .nanoseconds = 5};
    Satellites({{7, 1}, {8, 1}});
    InitialPosition(nullptr, data_, 0);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(data_->service.referenceEcef[i], stored[i]);
    // The adoption took it over as the autonomous source.
    EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_AUTONOMOUS);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(data_->snapRequest.referenceEcef[i], stored[i]);
    EXPECT_EQ(data_->newDataMask.load() & 0x100u, 0u);
    // Lowered from 400000 to exactly the limit. RangeDopplerSolutionSMCond still admits 125000 m,
    // so the range and Doppler fix can follow; a value one metre higher would shut it out.
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 125000u);
    // The time of the measurement set, not the capture's 1000 s or the hardware reading's 1234 s.
    EXPECT_EQ(data_->initialPositionTime.seconds, 999u);
    EXPECT_EQ(VlModeRecordOf(data_)->latestHardwareTime.seconds, 1234u);
    // The prediction refreshed at the capture time with no elevation mask.
    ASSERT_FALSE(rig_.predictionMasks.empty());
    // The mask is 0 here, where the range and Doppler channels use the configured elevation limit.
    EXPECT_EQ(rig_.predictionMasks.back(), 0.0);
    EXPECT_EQ(rig_.predictionTimes.back().seconds, 1000u);
    EXPECT_EQ(data_->snapRequest.aiding.count, 2);
}

TEST_F(FineTimeFixesTest, InitialPositionStopsWhenTheTimeBaseIsLost)
{
    rig_.hardwareRc = -61;
    data_->aidingInfo.refLocationErrorM = 400000;
    // The hardware time is read before the position is adopted. Its failure returns unchanged,
    // with the error estimate still at 400000 and no tracking created.
    EXPECT_EQ(InitialPosition(nullptr, data_, 0), -61);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 400000u);
    EXPECT_EQ(rig_.Find("FmCreateTracking"), nullptr);
    EXPECT_EQ(InitialPosition(nullptr, data_, -22), -22);
}

TEST_F(FineTimeFixesTest, InitialPositionWithoutHowTimesFindsNothing)
{
    // The setting at 0 asks the first fix; with no HOW-timed satellite it fails
    // and nothing is adopted, but the prediction is refreshed all the same.
    VlFineTimeFixStateOf(data_)->storedPositionSetting = 0;
    data_->aidingInfo.refLocationErrorM = 400000;
    data_->positionSource = VLAGPS_POSITION_SOURCE_NONE;
    script_.outcome.recordCount = 2;
    script_.outcome.records[0] = HowRecord(3, 0);   // not verified
    // Extracted, but PRN 30 is not among the six measured satellites. A record needs a verified
    // status and a measured row, and each of the two here lacks one of them.
    script_.outcome.records[1] = HowRecord(30, 4);  // not measured
    // Just the sign is checked, since the exact code is the first fix's own.
    EXPECT_LT(InitialPosition(nullptr, data_, 0), 0);
    EXPECT_EQ(VlFineTimeFixStateOf(data_)->prnMask, 0u);
    EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_NONE);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 400000u);
    // Tracking is created and the prediction refreshed although the position failed, unlike the
    // lost time base, where the state stops before either.
    EXPECT_NE(rig_.Find("FmCreateTracking"), nullptr);
    EXPECT_FALSE(rig_.predictionTimes.empty());
}

TEST_F(FineTimeFixesTest, InitialPositionInputsFromTheHowRecords)
{
    VlFineTimeFixStateOf(data_)->storedPositionSetting = 0;
    script_.outcome.recordCount = 3;
    script_.outcome.records[0] = HowRecord(2, 4, 1.5f, 21000000.0f, 321.5f, 7);
    // Status 2 means the extraction failed, yet the record still supplies inputs. PRN 5 with
    // status 0 is left out although it was measured.
    script_.outcome.records[1] = HowRecord(4, 2, 0.0f, 0.0f, 0.0f, 11);
    script_.outcome.records[2] = HowRecord(5, 0, 0.0f, 0.0f, 0.0f, 13);
    InitialPosition(nullptr, data_, 0);
    const VlFineTimeFixState& s = *VlFineTimeFixStateOf(data_);
    // PRN 2 sets bit 1 and PRN 4 sets bit 3, which makes 0xA. The bit synchronisation and time
    // arrays use the same PRN - 1 index.
    EXPECT_EQ(s.prnMask, (1u << 1) | (1u << 3));
    EXPECT_FLOAT_EQ(s.bitSync[1], 7.0f);
    EXPECT_FLOAT_EQ(s.bitSync[3], 11.0f);
    EXPECT_EQ(s.measurementTimes[1].seconds, 999u);
    // The rows are packed in record order and are not indexed by PRN, so two usable records fill
    // rows 0 and 1.
    ASSERT_EQ(s.rows.count, 2);
    EXPECT_EQ(s.rows.measurements[0].prn, 2);
    EXPECT_EQ(s.rows.measurements[0].kind, FM_FIX_HOW_TIME_KIND);
    // Taken from the HOW record; the measured row for PRN 2 holds 110 chips. The Doppler on the
    // next line is the measured one, 2 x 400 Hz, so a row joins both sources.
    EXPECT_FLOAT_EQ(s.rows.measurements[0].codePhase, 321.5f);
    EXPECT_FLOAT_EQ(s.rows.measurements[0].doppler, 800.0f);  // the measured Doppler
}

TEST_F(FineTimeFixesTest, RangeDopplerMachineRuns)
{
    struct Case {
        const char* name;
        int32_t requestRc;
        int32_t waitRc;
        std::vector<std::string> states;
        int32_t result;
    };
    // The later the failure, the longer the list, and HandleHardwareRecovery closes it each time.
    // The navigation's synchronisation appears just in the last case.
    const std::vector<Case> cases = {
        {"capture fails", -4104, 0, {"UpdateSatellitesList", "RequestSnap", "HandleHardwareRecovery"}, -4104},
        {"wait fails",
         0,
         -4110,
         {"UpdateSatellitesList", "RequestSnap", "FmServiceSnapWait", "HandleHardwareRecovery"},
         -4110},
        {"fix made",
         0,
         0,
         {"UpdateSatellitesList", "RequestSnap", "FmServiceSnapWait", "UseNavSolutionForSync",
          "HandleHardwareRecovery"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_.states.clear();
        script_.requestRc = c.requestRc;
        script_.waitRc = c.waitRc;
        rig_.stcNcResults.clear();
        for (uint8_t prn = 1; prn <= 6; ++prn) {
            SVDataCoarse m{};
            m.prn = prn;
            m.status = VL_MEASURE_FOUND;
            m.snr = 30.0f;
            m.doppler = prn * 700.0f;
            rig_.stcNcResults.push_back(m);
        }
        // Assigned anew for each case, so a fix left unused by a failed capture cannot serve the
        // next one.
        script_.fixes = {Fix(0.2, 30.0, 6)};
        EXPECT_EQ(VlStateMachineRun(&kVlRangeDopplerSolutionMachine, data_, 0, nullptr, nullptr), c.result);
        EXPECT_EQ(script_.states, c.states);
    }
}

TEST_F(FineTimeFixesTest, CompressMachineEndsAtItsTerminate)
{
    struct Case {
        const char* name;
        int32_t requestRc;
        std::vector<std::string> states;
        int32_t result;
    };
    // A failed capture stops after the request with its own code. A completed run returns the
    // synchronisation's 5, a positive value that is not treated as a failure and passes through
    // the terminate state.
    const std::vector<Case> cases = {
        {"capture fails", -4104, {"RequestSnap"}, -4104},
        {"fix made", 0, {"RequestSnap", "FmServiceSnapWait", "UseNavSolutionForSync"}, 5},
    };
    script_.syncRc = 5;
    // The compressed capture takes its channels from the prediction and not from the measured set,
    // so satellites have to be predicted before the request state runs.
    Satellites({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_.states.clear();
        script_.requestRc = c.requestRc;
        rig_.stcNcResults.clear();
        for (uint8_t prn = 1; prn <= 6; ++prn) {
            SVDataCoarse m{};
            m.prn = prn;
            m.status = VL_MEASURE_FOUND;
            m.snr = 30.0f;
            m.doppler = prn * 700.0f;
            rig_.stcNcResults.push_back(m);
        }
        // Placed at the fix's latitude again for each case, so the distance plays no part in the
        // result.
        ReferenceAt(0.2);
        const NavFixRecord f = Fix(0.2, 30.0, 6);
        script_.fixes = {f, f};
        EXPECT_EQ(VlStateMachineRun(&kVlCompressSolutionMachine, data_, 0, nullptr, nullptr), c.result);
        EXPECT_EQ(script_.states, c.states);
    }
}

}  // namespace
