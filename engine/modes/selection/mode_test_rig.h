// Test support of the operating modes: an engine block under a fresh device
// root (the core's fixture) with the mode seams replaced by recorders whose
// answers each test scripts: hardware time readings, predicted satellites,
// requests, calibration updates, power, the engine helpers, and nested mode
// machines that answer from a script. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "engine/core/core_test_fixture.h"
#include "engine/core/drift_calibration.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/event.h"

// One recorded helper call. The flags are copied at the moment of the call, so a test can prove
// which request bits had already been taken when that helper ran, not just that it ran.
struct VlModeTestCall {
    std::string name;
    uint32_t requestFlags;  // FmRequestFlags when it was called
};

// The script and the log of one test. The recorders have no captures and reach this object through
// gVlModeTestRig; answers are read from it at call time, so a test may change them between two
// passes. The vectors grow across passes until the test clears them.
struct VlModeTestRig {
    // Must be set before a recorder that uses Record runs, since Record reads the request flags
    // through it.
    VlAgpsData* data = nullptr;
    std::vector<VlModeTestCall> calls;
    // Hardware time.
    int32_t hardwareRc = 0;
    // Copied out only while hardwareRc is zero or more; on a scripted failure the caller's output
    // stays as it was.
    VlHardwareTimeRef reading{};
    // Prediction.
    AgpsAiding satellites{};
    // Filled by both findSatsAboveHorizon and calcAidingTracking, in call order. Index i here and
    // in predictionMasks belongs to the same call.
    std::vector<AgpsTime> predictionTimes;
    std::vector<double> predictionMasks;
    // Requests and calibration.
    int32_t requestRc = 0;
    // A negative value makes the calibration update fail after its arguments are logged, and the
    // engine's calibration is then left untouched.
    int32_t calibrationRc = 0;
    std::vector<uint32_t> calibrationUncertainties;  // ms, per update
    std::vector<AgpsTime> calibrationTimes;
    // Initial aiding waits: per type, the answer (0 when absent).
    std::map<uint32_t, int32_t> waitAnswers;
    // The types in the order they were asked for, which shows both the waiting order and where the
    // waiting stopped.
    std::vector<uint32_t> waitTypes;
    // Nested modes: per machine name, the results it gives in turn (then -22
    // with the cancel byte set, so a pass always ends).
    std::map<std::string, std::deque<int32_t>> modeResults;
    // Names in running order, including runs that had no scripted result left.
    std::vector<std::string> modesRun;
    int32_t verifyAdmits = 0;
    // Tracking.
    uint32_t maxSats = 13;  // the chip's channel limit
    int32_t calcAidingRc = 0;
    std::vector<uint32_t> ephemerisBudgets;  // per EphemerisAidingHelper call
    std::vector<uint16_t> ephemerisCounts;   // the channel count it was given
    int32_t createTrackingRc = 0;
    uint32_t navHistoryEntries = 0;
    std::vector<SVDataCoarse> stcNcResults;  // what DoStcNc correlates
    std::vector<uint16_t> stcNcIntegrationMs;

    // Dereferences data without a check and takes one atomic snapshot of the flags. Bits that the
    // caller took before the call are therefore missing from the snapshot.
    void Record(const char* name) { calls.push_back({name, data->requestFlags.load()}); }
    std::vector<std::string> CallNames() const
    {
        std::vector<std::string> names;
        for (const VlModeTestCall& c : calls) names.push_back(c.name);
        return names;
    }
    // Gives the first call of that name, or null. The pointer goes into the calls vector, so a
    // later Record or a clear can leave it dangling; use it before the engine runs again.
    const VlModeTestCall* Find(const std::string& name) const
    {
        for (const VlModeTestCall& c : calls) {
            if (c.name == name) return &c;
        }
        return nullptr;
    }
};

// Set by the fixture's SetUp and nulled in TearDown. The recorders dereference it unchecked, so
// they may run only between the two.
inline VlModeTestRig* gVlModeTestRig = nullptr;

namespace vl_mode_test {

inline VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// Stands in for a whole nested machine. userData carries the machine's name, which selects its
// script; the front result is taken and returned. With the script {0, -22} the first run gives 0,
// the second gives -22 and sets the cancel byte, and a third finds the script empty and cancels as
// well.
inline int32_t ScriptedMode(void* userData, void* context, int32_t)
{
    VlModeTestRig& r = *gVlModeTestRig;
    const std::string name = static_cast<const char*>(userData);
    r.modesRun.push_back(name);
    // operator[] creates an empty script for a name the test did not mention, so such a machine
    // cancels on its first run.
    std::deque<int32_t>& script = r.modeResults[name];
    if (script.empty()) {
        Rec(context)->modeCancel = 1;
        return -22;
    }
    const int32_t rc = script.front();
    script.pop_front();
    // A scripted -22 has to set the cancel byte too, because code such as the recovery seam looks
    // at the byte as well as at the result.
    if (rc == -22) Rec(context)->modeCancel = 1;
    return rc;
}

// Builds a machine of one state with no conditions or actions, whose handler is ScriptedMode. NAME
// doubles as userData; the const_cast only satisfies the pointer type, as the handler just reads
// the string.
#define VL_MODE_TEST_MACHINE(ID, NAME)                                                            \
    inline constexpr VlStateMachineState k##ID##States[] = {{.kind = VL_STATE_KIND_HANDLER,       \
                                                             .action = {.handler = ScriptedMode}, \
                                                             .numConditions = 0,                  \
                                                             .pConditions = nullptr,              \
                                                             .numActions = 0,                     \
                                                             .pActions = nullptr,                 \
                                                             .userData = const_cast<char*>(NAME), \
                                                             .name = NAME}};                      \
    inline constexpr VlStateMachine k##ID = {.name = NAME, .pStates = k##ID##States, .numStates = 1};
// The strings are the keys for modeResults and the entries of modesRun, so a test must spell them
// exactly as here, "VerifiyConditions" included.
VL_MODE_TEST_MACHINE(SignalTest, "SignalTestSM")
VL_MODE_TEST_MACHINE(Tracking, "Tracking")
VL_MODE_TEST_MACHINE(HotStart, "HotStartSM")
VL_MODE_TEST_MACHINE(UnifiedHotStart, "UnifiedHotStart")
VL_MODE_TEST_MACHINE(VerifyConditions, "VerifiyConditions")
VL_MODE_TEST_MACHINE(Autonomous, "AutonomousNew")
#undef VL_MODE_TEST_MACHINE

inline const VlModeSeams* Seams()
{
    // Built once and shared by the tests that follow. This works because the lambdas hold no state
    // of their own and look up the current rig on each call.
    static const VlModeSeams seams = [] {
        // Starting from the defaults keeps the seams that are not replaced below, such as
        // fixValidSinceStandby, at their normal behaviour.
        VlModeSeams s = kVlModeSeamsDefault;
        s.signalTest = &kSignalTest;
        s.tracking = &kTracking;
        s.hotStart = &kHotStart;
        s.unifiedHotStart = &kUnifiedHotStart;
        s.verifyConditions = &kVerifyConditions;
        s.autonomous = &kAutonomous;
        s.verifyConditionsCond = [](void*, void*, int32_t, int32_t) -> int32_t {
            gVlModeTestRig->Record("VerifiyConditionsSMCond");
            return gVlModeTestRig->verifyAdmits;
        };
        s.handleHardwareRecovery = [](void*, void* context, int32_t prev) -> int32_t {
            gVlModeTestRig->Record("HandleHardwareRecovery");
            // The conditional binds looser than the or: a previous -22 or a set cancel byte gives
            // -22, and otherwise the previous result passes through unchanged.
            return prev == -22 || Rec(context)->modeCancel == 1 ? -22 : prev;
        };
        s.tempTermination = [](void*, void*, int32_t prev) -> int32_t {
            gVlModeTestRig->Record("TempTermination");
            return prev;
        };
        s.snapCancelImmediately = [](VlAgpsData*) -> int32_t {
            gVlModeTestRig->Record("VlFmSnapCancelImmediately");
            return 0;
        };
        s.clearNavResults = [](VlAgpsData*) -> int32_t {
            gVlModeTestRig->Record("ClearNavResults");
            return 0;
        };
        s.waitForInitialUpdate = [](VlAgpsData*, uint32_t, uint32_t type) -> int32_t {
            gVlModeTestRig->Record("WaitForInitialUpdate");
            gVlModeTestRig->waitTypes.push_back(type);
            // find is used instead of operator[] so that asking does not add entries; a type
            // without an answer counts as a successful wait.
            auto it = gVlModeTestRig->waitAnswers.find(type);
            return it == gVlModeTestRig->waitAnswers.end() ? 0 : it->second;
        };
        s.findSatsAboveHorizon = [](VlTracking*, const AgpsTime* pTime, double mask, AgpsAiding* pList,
                                    uint32_t) -> int32_t {
            // Stored by value at the call. This seam adds nothing to calls, so call-order checks
            // are not disturbed by predictions.
            gVlModeTestRig->predictionTimes.push_back(*pTime);
            gVlModeTestRig->predictionMasks.push_back(mask);
            *pList = gVlModeTestRig->satellites;
            return 0;
        };
        s.seedPosition = [](VlAgpsData*) -> int32_t {
            gVlModeTestRig->Record("seedPosition");
            return 0;
        };
        s.getHardwareTime = [](VlAgpsData*, const VlHardwareTimeRef*, VlHardwareTimeRef* pOut) -> int32_t {
            // Zero and positive codes both count as success, matching the >= 0 test in
            // GoToStandby.
            if (gVlModeTestRig->hardwareRc >= 0) *pOut = gVlModeTestRig->reading;
            return gVlModeTestRig->hardwareRc;
        };
        s.requestPosition = [](VlAgpsData*) -> int32_t {
            gVlModeTestRig->Record("VlAgpsRequestPosition");
            return gVlModeTestRig->requestRc;
        };
        s.requestTime = [](VlAgpsData*) -> int32_t {
            gVlModeTestRig->Record("VlAgpsRequestTime");
            return gVlModeTestRig->requestRc;
        };
        s.updateCalibrationTime = [](VlAgpsData* p, uint16_t week, uint32_t second, uint32_t ns,
                                     uint32_t uncertaintyMs) -> int32_t {
            VlModeTestRig& r = *gVlModeTestRig;
            // Logged before the failure check, so refused attempts show up too: a failing seed
            // leaves 2 and then 3000 in the list.
            r.calibrationUncertainties.push_back(uncertaintyMs);
            r.calibrationTimes.push_back(AgpsTime{.week = week, .seconds = second, .nanoseconds = ns});
            if (r.calibrationRc < 0) return r.calibrationRc;
            // Acts like a successful update. The non-zero ticks matter, because
            // InitCalibrationTime takes them as "already calibrated" and returns early next time.
            p->calibrationTime = VlHardwareTimeRef{.ticks = 1, .week = week, .seconds = second, .nanoseconds = ns};
            VlTimeOffsetSetMS(static_cast<int32_t>(uncertaintyMs), &p->calibrationUncertainty);
            return 0;
        };
        s.hardwarePowerOff = [](VlAgpsData*) -> int32_t {
            gVlModeTestRig->Record("FmHardwarePowerOff");
            return 0;
        };
        s.hardwarePowerOn = [](VlAgpsData*) -> int32_t {
            gVlModeTestRig->Record("FmHardwarePowerOn");
            return 0;
        };
        s.clearSatellitesResults = [](VlAgpsData*) -> int32_t {
            gVlModeTestRig->Record("clearSatellitesResults");
            return 0;
        };
        s.calcAidingTracking = [](VlTracking*, const AgpsTime* pTime, double mask, AgpsAiding* pList,
                                  int32_t) -> int32_t {
            gVlModeTestRig->predictionTimes.push_back(*pTime);
            gVlModeTestRig->predictionMasks.push_back(mask);
            *pList = gVlModeTestRig->satellites;
            // The list above is filled even when this code is negative, so a caller must go by the
            // code and not by the list.
            return gVlModeTestRig->calcAidingRc;
        };
        s.snapMaxSats = [](VlAgpsData*, uint32_t* pCount) -> int32_t {
            *pCount = gVlModeTestRig->maxSats;
            return 0;
        };
        s.ephemerisAidingHelper = [](VlAgpsData*, uint32_t budget, uint16_t* pCount, uint32_t) -> int32_t {
            gVlModeTestRig->Record("EphemerisAidingHelper");
            gVlModeTestRig->ephemerisBudgets.push_back(budget);
            gVlModeTestRig->ephemerisCounts.push_back(*pCount);
            return 0;
        };
        s.doStcNc = [](VlAgpsData* p, SVDataCoarse* pResults, uint16_t* pCount) -> int32_t {
            VlModeTestRig& r = *gVlModeTestRig;
            r.Record("DoStcNc");
            // Read from the mode record during the call, which captures the integration time the
            // caller requested for this very correlation.
            r.stcNcIntegrationMs.push_back(VlModeRecordOf(p)->track.requestIntegrationMs);
            *pCount = 0;
            // The count starts at zero and ends at the number of scripted results. The caller's
            // array must have room for them, as there is no bound here.
            for (const SVDataCoarse& m : r.stcNcResults) pResults[(*pCount)++] = m;
            return 0;
        };
        s.createTracking = [](VlAgpsData*) -> int32_t {
            gVlModeTestRig->Record("FmCreateTracking");
            return gVlModeTestRig->createTrackingRc;
        };
        s.navHistoryCount = [](VlAgpsData*, uint32_t* pCount) -> int32_t {
            *pCount = gVlModeTestRig->navHistoryEntries;
            return 0;
        };
        return s;
    }();
    return &seams;
}

}  // namespace vl_mode_test

// Installs the rig and the recorders around the core's engine. Derived fixtures must call this
// SetUp before touching data_ or rig_, and this TearDown after their own threads have ended.
class VlModeTest : public VlCoreEngineTest {
protected:
    void SetUp() override
    {
        VlCoreEngineTest::SetUp();
        ASSERT_NE(data_, nullptr);
        // Done here and again in TearDown, so marks such as deleteAiding or a standby time do not
        // leak from one test into the next.
        VlModeRecordReset();
        FmDriftResetForTest();
        rig_.data = data_;
        // The rig goes in before the seam table that depends on it; TearDown undoes them in the
        // opposite order.
        gVlModeTestRig = &rig_;
        gVlModeSeams = vl_mode_test::Seams();
        // The wait is kept to be put back afterwards, and zero lets retry loops run without real
        // delays.
        savedWait_ = VlModeRetryWaitGet();
        VlModeRetryWaitSet(0);
        ASSERT_EQ(VlEventCreate(&data_->modeSwitchEvent, "ModeSwitch"), 0);
        data_->modeCancel = 0;
        data_->requestFlags = 0;
    }
    void TearDown() override
    {
        // googletest calls TearDown even when an ASSERT ended SetUp early, so the record and the
        // event may both be missing here.
        if (data_ != nullptr && data_->modeSwitchEvent != nullptr) VlEventDestroy(&data_->modeSwitchEvent);
        VlModeRetryWaitSet(savedWait_);
        gVlModeSeams = &kVlModeSeamsDefault;
        gVlModeTestRig = nullptr;
        VlModeRecordReset();
        VlCoreEngineTest::TearDown();
    }
    // The hardware reads the calibration's own time plus seconds.
    void ReadingAfterCalibration(double seconds)
    {
        // Starts from the current calibration, so Calibrate or an update has to come first. For a
        // calibration at second 1000, an argument of 2.5 scripts a reading at 1002.5 s.
        AgpsTime t{.week = data_->calibrationTime.week,
                   .seconds = data_->calibrationTime.seconds,
                   .nanoseconds = data_->calibrationTime.nanoseconds};
        VlTimeAdd(&t, seconds);
        rig_.reading =
            VlHardwareTimeRef{.ticks = 2, .week = t.week, .seconds = t.seconds, .nanoseconds = t.nanoseconds};
    }
    void Calibrate(uint16_t week, uint32_t seconds, uint32_t uncertaintyUs)
    {
        // Replaces the calibration directly, without the update seam, so nothing is logged. The
        // uncertainty is in microseconds here but in milliseconds in the seam: 3000 means 3 ms.
        data_->calibrationTime = VlHardwareTimeRef{.ticks = 1, .week = week, .seconds = seconds, .nanoseconds = 0};
        VlTimeOffsetSetUS(uncertaintyUs, &data_->calibrationUncertainty);
    }
    void Satellites(std::initializer_list<std::pair<uint8_t, uint16_t>> prnSource)
    {
        // The old list goes first, so a second call replaces the satellites instead of adding to
        // them. The loop then uses count as the next free index.
        rig_.satellites = AgpsAiding{};
        for (const auto& [prn, source] : prnSource) {
            AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
            e.prn = prn;
            e.source = source;
        }
    }

    VlModeTestRig rig_;

private:
    uint32_t savedWait_ = 0;
};
