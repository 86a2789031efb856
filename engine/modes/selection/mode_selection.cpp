#include "engine/modes/selection/mode_selection.h"

#include "engine/core/commands.h"
#include "engine/core/drift_calibration.h"
#include "engine/modes/selection/aiding_assessment.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/selection/pass_startup.h"
#include "engine/runtime/log.h"

const char* const ModeStatusText[FM_STATUS_COUNT] = {
    "HS", "Unifie-HS", "COARSE-TS", "Fine-TS", "CS-Unified", "CS", "IVHO", "TRK", "Hypso", "SA-GPS",
};

namespace {

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

}  // namespace

bool FmModeIsCancelled(const VlAgpsData* pData, int32_t previousResult)
{
    return previousResult == FM_MODE_CANCELLED || pData->modeCancel.load() == 1;
}

// ---- Guards ----

int32_t StandbyCond(void*, void* context, int32_t, int32_t previousResult)
{
    const VlAgpsData* p = Rec(context);
    if (FmModeIsCancelled(p, previousResult)) return 0;
    // Left set: the standby clears it when it wakes.
    return (p->requestFlags.load() & FM_REQ_STANDBY) != 0 ? 1 : 0;
}

int32_t SignalTestSMCond(void*, void* context, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Rec(context);
    if (FmModeIsCancelled(p, previousResult)) return 0;
    if ((p->requestFlags.load() & FM_REQ_SIGNAL_TEST) == 0) return 0;
    p->requestFlags.fetch_and(~FM_REQ_SIGNAL_TEST);
    return 1;
}

int32_t TrackingCond(void*, void* context, int32_t, int32_t previousResult)
{
    const VlAgpsData* p = Rec(context);
    if (FmModeIsCancelled(p, previousResult)) return 0;
    const FmAidingInfo& a = p->aidingInfo;
    return a.timeAccuracyClass == FM_TIME_CLASS_MICROSECOND && a.refLocationErrorM <= FM_TRACKING_MAX_REF_ERROR_M &&
                   a.validEphemerisNow > 2
               ? 1
               : 0;
}

int32_t HotStartCond(void*, void* context, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Rec(context);
    if (FmModeIsCancelled(p, previousResult)) return 0;
    const FmAidingInfo& a = p->aidingInfo;
    return *gVlModeSeams->fixValidSinceStandby(p) != 0 && a.timeAccuracyClass <= FM_TIME_CLASS_MILLISECOND &&
                   a.refLocationErrorM <= FM_HOT_START_MAX_REF_ERROR_M && a.validEphemerisAssisted > 2
               ? 1
               : 0;
}

namespace {

// An AGPS position that is forced in ages so that it is asked for again.
void ForceInitialPosition(VlAgpsData* p)
{
    if (p->forceInitialPosition != 1 || p->aidingInfo.refLocationErrorM == FM_HOT_START_MAX_REF_ERROR_M) return;
    VlTimeAddSec(&p->initialPositionTime, FM_FORCED_POSITION_AGE_S);
    p->aidingInfo.refLocationErrorM = FM_FORCED_REF_ERROR_M;
}

}  // namespace

int32_t UnifiedHotStartCond(void*, void* context, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Rec(context);
    if (FmModeIsCancelled(p, previousResult)) return 0;
    FmAidingInfo& a = p->aidingInfo;
    VlModeRecord* m = VlModeRecordOf(p);
    uint8_t& repeats = p->hotStartRepeat[0];      // uhsRepeatCount
    uint8_t& evaluations = p->hotStartRepeat[1];  // uhsEvaluationCount
    const uint32_t n = a.validEphemerisAssisted;
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM,
           "[refLocationErrorEstimateMeters:%d][timeAccuracy:%d][numValidEphemerisForAgps:%d]\n",
           static_cast<int>(a.refLocationErrorM), static_cast<int>(a.timeAccuracyClass), static_cast<int>(n));
    const bool eligible = repeats <= FM_UHS_MAX_REPEATS && a.timeAccuracyClass <= FM_TIME_CLASS_TWO_SECONDS &&
                          a.refLocationErrorM <= FM_HOT_START_MAX_REF_ERROR_M;
    const bool heightMap = (p->stateFlags.load() & FM_STATE_HEIGHT_DATABASE) != 0;
    bool admitted = false;
    if (eligible) {
        if (heightMap && n >= 5) {
            m->uhsMinSatsForSuccess = 5;
            admitted = true;
        } else if (!heightMap && n >= 6) {
            m->uhsMinSatsForSuccess = 6;
            admitted = true;
        } else if (n >= 4) {
            ForceInitialPosition(p);
            m->uhsMinSatsForSuccess = 4;
            admitted = true;
        } else if (n == 3) {
            ForceInitialPosition(p);
            m->uhsMinSatsForSuccess = 3;
            admitted = evaluations == 0;
        }
    }
    evaluations += 1;
    if (!admitted) return 0;
    AgpsTime now{};
    VlTimeSystemGet(&now);
    uint8_t valid = 0;
    DriftValid(p, &valid, &now);
    if (valid == 0) {
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "Drift invalid - Cancel Entering Unified-Hot-Start\n");
        return 0;
    }
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "Entering Unified-Hot-Start [%d] min sats for Success\n",
           static_cast<int>(m->uhsMinSatsForSuccess));
    return 1;
}

int32_t AutonomousCond(void*, void* context, int32_t, int32_t previousResult)
{
    return FmModeIsCancelled(Rec(context), previousResult) ? 0 : 1;
}

// ---- Terminating and retry states ----

int32_t AutomaticSMTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}

int32_t ColdStartTermination(void*, void*, int32_t previousResult)
{
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "ColdStartTermination enter");
    return previousResult;
}

int32_t AutonomousRetryWait(void*, void* context, int32_t previousResult)
{
    VlAgpsData* p = Rec(context);
    VlModeRecord* m = VlModeRecordOf(p);
    m->autonomousRetries += 1;
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "autonomous start failed (%d), retry %u after a pause",
           static_cast<int>(previousResult), static_cast<unsigned>(m->autonomousRetries));
    const int32_t rc = VlModeRetryWait(p);
    return rc < 0 ? FM_MODE_CANCELLED : previousResult;
}

// ---- Machines ----

namespace {

// The nested modes come through the seams, so they run as handlers (the
// runner's two pass-through words are not used by any mode).
#define VL_MODE_RUN(NAME, SLOT)                                                     \
    int32_t NAME(void*, void* context, int32_t)                                     \
    {                                                                               \
        return VlStateMachineRun(gVlModeSeams->SLOT, context, 0, nullptr, nullptr); \
    }
VL_MODE_RUN(RunSignalTest, signalTest)
VL_MODE_RUN(RunTracking, tracking)
VL_MODE_RUN(RunHotStart, hotStart)
VL_MODE_RUN(RunUnifiedHotStart, unifiedHotStart)
VL_MODE_RUN(RunVerifyConditions, verifyConditions)
VL_MODE_RUN(RunAutonomous, autonomous)
#undef VL_MODE_RUN

// State numbers of AutomaticModeSM.
enum : int16_t {
    kStartup,
    kStandby,
    kInit,
    kRecovery,
    kSignalTest,
    kAidingInfo,
    kTracking,
    kHotStart,
    kColdStart,
    kTerminate,
    kTempTermination,
};

constexpr VlStateAction kFailToTemp[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kTempTermination}};
constexpr VlStateAction kStandbyEnds[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kTerminate},
                                          {.result = VL_STATE_ANY_SUCCESS, .nextState = kTerminate}};
constexpr VlStateAction kModeEnds[] = {{.result = FM_MODE_CANCELLED, .nextState = kTerminate},
                                       {.result = VL_STATE_ANY_FAILURE, .nextState = kRecovery},
                                       {.result = VL_STATE_ANY_SUCCESS, .nextState = kRecovery}};

constexpr VlStateCondition kStandbyGuard[] = {{.cond = StandbyCond, .elseState = kInit}};
constexpr VlStateCondition kSignalTestGuard[] = {{.cond = SignalTestSMCond, .elseState = kAidingInfo}};
constexpr VlStateCondition kTrackingGuard[] = {{.cond = TrackingCond, .elseState = kHotStart}};
constexpr VlStateCondition kHotStartGuard[] = {{.cond = HotStartCond, .elseState = kColdStart}};

constexpr VlStateMachineState kAutomaticStates[] = {
    VlHandlerState(AutomaticSMStartup, "AutomaticSMStartup", 0, nullptr, 1, kFailToTemp),
    VlHandlerState(GoToStandby, "GoToStandby", 1, kStandbyGuard, 2, kStandbyEnds),
    VlHandlerState(AutomaticSMInit, "AutomaticSMInit", 0, nullptr, 1, kFailToTemp),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery", 0, nullptr, 0, nullptr),
    VlHandlerState(RunSignalTest, "SignalTestSM", 1, kSignalTestGuard, 3, kModeEnds),
    VlHandlerState(UpdateAidingInfo, "UpdateAidingInfo", 0, nullptr, 1, kFailToTemp),
    VlHandlerState(RunTracking, "Tracking", 1, kTrackingGuard, 3, kModeEnds),
    VlHandlerState(RunHotStart, "HotStartSM", 1, kHotStartGuard, 3, kModeEnds),
    {.kind = VL_STATE_KIND_MACHINE,
     .action = {.pMachine = &vlmodes::ColdStart},
     .numConditions = 0,
     .pConditions = nullptr,
     .numActions = 3,
     .pActions = kModeEnds,
     .userData = nullptr,
     .name = "ColdStart"},
    VlHandlerState(AutomaticSMTerminate, "AutomaticSMTerminate", 0, nullptr, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::tempTermination>, "TempTermination", 0, nullptr, 0, nullptr),
};
static_assert(sizeof kAutomaticStates / sizeof kAutomaticStates[0] == kTempTermination + 1);

// State numbers of ColdStart.
enum : int16_t {
    kUnified,
    kVerify,
    kAutonomous,
    kAutonomousRetry,
    kColdStartTermination,
};

constexpr VlStateCondition kUnifiedGuard[] = {{.cond = UnifiedHotStartCond, .elseState = kAutonomous}};
constexpr VlStateCondition kVerifyGuard[] = {
    {.cond = VlGuardViaSeam<&VlModeSeams::verifyConditionsCond>, .elseState = kColdStartTermination}};
constexpr VlStateCondition kAutonomousGuard[] = {{.cond = AutonomousCond, .elseState = kColdStartTermination}};
constexpr VlStateAction kUnifiedEnds[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = kColdStartTermination},
                                          {.result = VL_STATE_ANY_FAILURE, .nextState = kVerify}};
constexpr VlStateAction kToColdStartEnd[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = kColdStartTermination},
                                             {.result = VL_STATE_ANY_FAILURE, .nextState = kColdStartTermination}};
// A failed autonomous start is run again after a pause, not at once: a
// failure that persists would otherwise spin "_FM_".
constexpr VlStateAction kAutonomousEnds[] = {{.result = FM_MODE_CANCELLED, .nextState = kColdStartTermination},
                                             {.result = VL_STATE_ANY_FAILURE, .nextState = kAutonomousRetry},
                                             {.result = VL_STATE_ANY_SUCCESS, .nextState = kColdStartTermination}};
constexpr VlStateAction kRetryEnds[] = {{.result = FM_MODE_CANCELLED, .nextState = kColdStartTermination},
                                        {.result = VL_STATE_ANY_FAILURE, .nextState = kAutonomous},
                                        {.result = VL_STATE_ANY_SUCCESS, .nextState = kColdStartTermination}};

constexpr VlStateMachineState kColdStartStates[] = {
    VlHandlerState(RunUnifiedHotStart, "UnifiedHotStart", 1, kUnifiedGuard, 2, kUnifiedEnds),
    VlHandlerState(RunVerifyConditions, "VerifiyConditions", 1, kVerifyGuard, 2, kToColdStartEnd),
    VlHandlerState(RunAutonomous, "AutonomousNew", 1, kAutonomousGuard, 3, kAutonomousEnds),
    VlHandlerState(AutonomousRetryWait, "AutonomousRetryWait", 0, nullptr, 3, kRetryEnds),
    VlHandlerState(ColdStartTermination, "ColdStartTermination", 0, nullptr, 0, nullptr),
};
static_assert(sizeof kColdStartStates / sizeof kColdStartStates[0] == kColdStartTermination + 1);

}  // namespace

namespace vlmodes {
const VlStateMachine AutomaticModeSM = {.name = "AutomaticModeSM", .pStates = kAutomaticStates, .numStates = 11};
const VlStateMachine ColdStart = {.name = "ColdStart", .pStates = kColdStartStates, .numStates = 5};
}  // namespace vlmodes
