/*
 * Supplies the default table of functions and sub-machines that the modes call through
 * gVlModeSeams, together with the one mode record and the retry wait they share. Table entries
 * either forward to the hardware, aiding, history or message code with fields taken from
 * VlAgpsData, hand the previous result on unchanged, or log an error and return -3. Callers read
 * the table through the pointer, so a changed copy can take its place, as the hot-start tests do
 * by copying it, replacing a few entries and pointing gVlModeSeams at the copy. Such a copy must
 * outlive its use, and the pointer has to be put back afterwards.
 */
#include "engine/modes/mode_seams.h"

#include <atomic>
#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/aiding/gps_bits.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_requests.h"
#include "engine/core/engine_time.h"
#include "engine/core/hardware_init.h"
#include "engine/core/mode_exits.h"
#include "engine/core/snap_service.h"
#include "engine/core/subsystem_seams.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/snap.h"
#include "engine/modes/almanac_check.h"
#include "engine/modes/single_track.h"
#include "engine/modes/tracking_aiming.h"
#include "engine/modes/tracking_fix.h"
#include "engine/modes/tracking_strips.h"
#include "engine/navigation/aiding_predictions.h"
#include "engine/runtime/history.h"
#include "engine/runtime/log.h"
#include "engine/runtime/message_types.h"
#include "engine/runtime/thread.h"

namespace {

constexpr int32_t kNotBuilt = -3;
// Takes precedence over other results: the handlers here test for cancellation first, so a
// cancelled mode reports -22 and not the failure or success it had at that moment.
constexpr int32_t kCancelled = -22;

// One record for the whole process, whichever VlAgpsData is passed to VlModeRecordOf.
// VlModeRecordReset has to restore the same starting values as this initialiser, so a new non-zero
// default belongs in both places.
VlModeRecord gRecord = [] {
    VlModeRecord r{};
    r.initialWaitPending = 1;  // the engine start waits once for the first aiding
    return r;
}();
// Atomic so that the wait can be changed from another thread. VlModeRetryWait reads it once per
// call, so a new value counts from the next wait and does not shorten one in progress.
std::atomic<uint32_t> gRetryWaitUs{VL_MODE_RETRY_WAIT_US};

// State machine callbacks receive their context as void*. The cast is unchecked, so these machines
// must be run with a VlAgpsData as context.
VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// A missing mode waits like a failed one, so the selection loop cannot spin.
int32_t ModeNotBuilt(void* userData, void* context, int32_t /*previousResult*/)
{
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "mode %s is not built in this engine", static_cast<const char*>(userData));
    const int32_t rc = VlModeRetryWait(Rec(context));
    // A cancel or stop noticed by the wait replaces the -3. A wait that simply runs out returns 0,
    // and the mode still counts as failed.
    return rc < 0 ? rc : kNotBuilt;
}

// Builds a machine with a single state whose handler is ModeNotBuilt. Tracking, for example,
// yields kTrackingStates and kTrackingStandIn. NAME doubles as userData, which is how the shared
// handler knows what to log; the const_cast only fits the void* field, and the handler just reads
// the string.
#define VL_MODE_STAND_IN(ID, NAME)                                                         \
    constexpr VlStateMachineState k##ID##States[] = {{.kind = VL_STATE_KIND_HANDLER,       \
                                                      .action = {.handler = ModeNotBuilt}, \
                                                      .numConditions = 0,                  \
                                                      .pConditions = nullptr,              \
                                                      .numActions = 0,                     \
                                                      .pActions = nullptr,                 \
                                                      .userData = const_cast<char*>(NAME), \
                                                      .name = NAME}};                      \
    constexpr VlStateMachine k##ID##StandIn = {.name = NAME, .pStates = k##ID##States, .numStates = 1};

VL_MODE_STAND_IN(SignalTest, "SignalTestSM")
VL_MODE_STAND_IN(Tracking, "Tracking")
VL_MODE_STAND_IN(HotStart, "HotStartSM")
VL_MODE_STAND_IN(UnifiedHotStart, "UnifiedHotStart")
VL_MODE_STAND_IN(VerifyConditions, "VerifiyConditions")
VL_MODE_STAND_IN(Autonomous, "AutonomousNew")
VL_MODE_STAND_IN(AidingWhileTracking, "FmAidingWhileTrackingMode")
VL_MODE_STAND_IN(VerifyHow, "VerifyHowSM")
VL_MODE_STAND_IN(DetectAutonomous, "DetectAutonomousSatellitesSM")
VL_MODE_STAND_IN(HotStartSolution, "HotStartSolutionSM")
#undef VL_MODE_STAND_IN

int32_t VerifyConditionsRefused(void*, void*, int32_t, int32_t)
{
    return 0;
}

// The least recovery: hands the result on, -22 once the mode is cancelled.
int32_t RecoveryPassThrough(void*, void* context, int32_t previousResult)
{
    // Cancellation overrides even a success: a previous result of 0 becomes -22 when modeCancel is
    // 1, while -3 without a cancel stays -3.
    if (previousResult == kCancelled || Rec(context)->modeCancel == 1) return kCancelled;
    return previousResult;
}

// Used for steps that may be skipped without harm: returning 0 here instead would hide an earlier
// failure from the states that follow.
int32_t PassOn(void*, void*, int32_t previousResult)
{
    return previousResult;
}

// Common ending of the helpers below. Those with a count, list or offset to fill clear it first,
// so a caller that looks at the output despite the -3 finds it empty and not left over from an
// earlier call.
int32_t HelperNotBuilt(const char* name)
{
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "%s is not built in this engine", name);
    return kNotBuilt;
}

int32_t SnapCancelNotBuilt(VlAgpsData*)
{
    return HelperNotBuilt("VlFmSnapCancelImmediately");
}
int32_t ClearNavResultsNotBuilt(VlAgpsData*)
{
    return HelperNotBuilt("ClearNavResults");
}
int32_t WaitForInitialUpdateNotBuilt(VlAgpsData*, uint32_t, uint32_t)
{
    return HelperNotBuilt("WaitForInitialUpdate");
}
int32_t FindSatsNotBuilt(VlTracking*, const AgpsTime*, double, AgpsAiding* pList, uint32_t)
{
    if (pList != nullptr) pList->count = 0;
    return HelperNotBuilt("FindSatsAboveHorizon");
}
int32_t SeedPositionNotBuilt(VlAgpsData*)
{
    return HelperNotBuilt("the position seed");
}
int32_t SatellitesResultsNotBuilt(VlAgpsData*)
{
    return HelperNotBuilt("the satellites results list");
}
int32_t EphemerisAidingNotBuilt(VlAgpsData*, uint32_t, uint16_t*, uint32_t)
{
    return HelperNotBuilt("EphemerisAidingHelper");
}
int32_t DoStcNcNotBuilt(VlAgpsData*, SVDataCoarse*, uint16_t* pCount)
{
    if (pCount != nullptr) *pCount = 0;
    return HelperNotBuilt("DoStcNc");
}
// Same calculation as CalcAidingBySourceNavigation with an almanacOption of 0; the two wrappers
// exist because their table entries have different signatures.
int32_t CalcAidingTrackingNavigation(VlTracking* pTracking, const AgpsTime* pTime, double maskRad, AgpsAiding* pList,
                                     int32_t flags)
{
    return CalcAidingTracking(pTracking, pTime, maskRad, pList, flags, 0, 0);
}
int32_t CalcAidingBySourceNavigation(VlTracking* pTracking, const AgpsTime* pTime, double maskRad, AgpsAiding* pList,
                                     int32_t flags, uint8_t almanacOption)
{
    return CalcAidingTracking(pTracking, pTime, maskRad, pList, flags, 0, almanacOption);
}
int32_t SnapMaxSatsHardware(VlAgpsData* pData, uint32_t* pCount)
{
    // The hardware form is rebuilt from pData->snapRequest on each call, so the request must be
    // filled in before the limit is asked for, and asked again after it changes.
    VlSnapRequest hw{};
    FmSnapRequestToHardware(&pData->snapRequest, &hw);
    return VlHardwareSnapMaxSats(pData->hardware, &hw, pCount);
}
int32_t NavHistoryCount(VlAgpsData* pData, uint32_t* pCount)
{
    return VlHistoryCount(pData->fixHistory, pCount);
}
// Hands out the address of the flag inside the shared record, so callers can set it as well as
// read it. VlModeRecordReset clears it along with the rest.
uint8_t* FixValidHere(VlAgpsData* pData)
{
    return &VlModeRecordOf(pData)->fixValidSinceStandby;
}

int32_t RequestTimeThroughCore(VlAgpsData* pData)
{
    // Looks up gVlCoreSeams at the time of the call. Storing its requestTime directly in the table
    // would keep the old function after the core table is replaced.
    return gVlCoreSeams->requestTime(pData);
}

// Tracking loop.
int32_t SatsCondForAidingNotBuilt(void*, void*, int32_t, int32_t)
{
    return 0;  // never admits the sub-mode that is not built
}
int32_t CancelSnapRecoveryHardware(VlAgpsData* pData)
{
    return VlHardwareCancelSnapRecovery(pData->hardware, pData->snapCancelWaitMs,
                                        pData->cancelSnapRecoveryClearOverrun);
}
int32_t SemiResetHardware(VlAgpsData* pData)
{
    // hwAbort goes in by address, so the reset works with the live flag and not with a copy taken
    // at the call.
    return VlHardwareSemiReset(pData->hardware, pData->snapRequest.clockDrift, &pData->service.hwAbort);
}
int32_t ReqEphemerisFlagsNotBuilt(VlAgpsData*)
{
    return HelperNotBuilt("FmUpdateReqEphemerisFlags");
}
int32_t ReqTlmFlagsNotBuilt(VlAgpsData*)
{
    return HelperNotBuilt("FmUpdateReqTlmFlags");
}
int32_t RejectedFixCountNotBuilt(VlAgpsData*, uint32_t* pCount)
{
    if (pCount != nullptr) *pCount = 0;
    return HelperNotBuilt("the rejected-fix count");
}
int32_t IsPowerDownHardware(VlAgpsData* pData, uint8_t* pDown)
{
    return VlHardwareIsPowerDown(pData->hardware, pDown);
}
int32_t InvalidateBitsInAiding(VlAgpsData* pData, uint32_t satelliteMask)
{
    // The lock is held from the lookup until the bits are cleared, because pBits must not be used
    // once another thread can change the aiding data. Each path below reaches the single release
    // at the end.
    if (pData->admLock != nullptr) VlLock(pData->admLock);
    void* pBits = nullptr;
    int32_t rc = pData->adm != nullptr ? AdmGetDataPtr(pData->adm, VL_AIDING_TYPE_BITS, &pBits) : -9;
    if (rc >= 0 && pBits != nullptr) {
        rc = VlAidingBitsClear(pBits, satelliteMask);
    } else {
        // No aiding store, a failed lookup and a null pointer all end as -9; the lookup's own
        // error code is not kept. An error from the clearing itself is returned as it is.
        rc = -9;
    }
    if (pData->admLock != nullptr) VlLockRelease(pData->admLock);
    return rc;
}
int32_t VerifyCorrelateNotBuilt(VlAgpsData*, FmSnapRequest*, const void*, uint32_t, SVDataCoarse*, uint16_t* pCount,
                                void*, uint32_t)
{
    if (pCount != nullptr) *pCount = 0;
    return HelperNotBuilt("the verification correlation");
}
// A missing state fails the step (-22 once cancelled); a missing guard skips it.
int32_t StateNotBuilt(void*, void* context, int32_t previousResult)
{
    // Tested before the helper is called, so a cancelled run ends with -22 and logs no error.
    if (previousResult == kCancelled || Rec(context)->modeCancel == 1) return kCancelled;
    return HelperNotBuilt("a single-track state");
}
int32_t GuardNotBuilt(void*, void*, int32_t, int32_t)
{
    return 0;
}
// Signal test and the bit-synchronisation machines.
// Download bookkeeping and block timing are not the test's concern: handed on.
int32_t DetectBlockNotBuilt(VlAgpsData*, uint32_t, uint8_t, RawResults* pSet)
{
    if (pSet != nullptr) pSet->count = 0;
    return HelperNotBuilt("the block detection");
}
int32_t SendSatInfoToComm(VlAgpsData* pData, const SatInfoResult* pResult)
{
    return FmSendMessage(pData->commMgr, VL_MSG_SAT_INFO_RESULT, pResult);
}
int32_t SaveBitsNotBuilt(VlAgpsData*, uint32_t)
{
    return HelperNotBuilt("SaveBits");
}
int32_t BitEdgeOffsetNotBuilt(VlAgpsData*, float* pOffsetMs)
{
    // Zero could be taken for a measured offset, so callers have to go by the return code.
    if (pOffsetMs != nullptr) *pOffsetMs = 0.0f;
    return HelperNotBuilt("the bit-edge search");
}

}  // namespace

// Designated initialisers must follow the member order of VlModeSeams, and an entry left out
// becomes null. A new member therefore needs a line here at its matching position.
const VlModeSeams kVlModeSeamsDefault = {
    .signalTest = &kSignalTestStandIn,
    .tracking = &kTrackingStandIn,
    .hotStart = &kHotStartStandIn,
    .unifiedHotStart = &kUnifiedHotStartStandIn,
    .verifyConditions = &kVerifyConditionsStandIn,
    .autonomous = &kAutonomousStandIn,
    .verifyConditionsCond = VerifyConditionsRefused,
    .handleHardwareRecovery = RecoveryPassThrough,
    .tempTermination = PassOn,
    .snapCancelImmediately = SnapCancelNotBuilt,
    .clearNavResults = ClearNavResultsNotBuilt,
    .waitForInitialUpdate = WaitForInitialUpdateNotBuilt,
    .findSatsAboveHorizon = FindSatsNotBuilt,
    .seedPosition = SeedPositionNotBuilt,
    .fixValidSinceStandby = FixValidHere,
    .getHardwareTime = FmGetHardwareTime,
    .requestPosition = VlAgpsRequestPosition,
    .requestTime = RequestTimeThroughCore,
    .updateCalibrationTime = UpdateCalibrationTime,
    .hardwarePowerOff = FmHardwarePowerOff,
    .hardwarePowerOn = FmHardwarePowerOn,
    .clearSatellitesResults = SatellitesResultsNotBuilt,
    .calcAidingTracking = CalcAidingTrackingNavigation,
    .snapMaxSats = SnapMaxSatsHardware,
    .ephemerisAidingHelper = EphemerisAidingNotBuilt,
    .doStcNc = DoStcNcNotBuilt,
    .createTracking = FmCreateTracking,
    .navHistoryCount = NavHistoryCount,
    .aidingWhileTracking = &kAidingWhileTrackingStandIn,
    .verifyHow = &kVerifyHowStandIn,
    .singleTrack = &kVlSingleTrackMachine,
    .satsCondForAiding = SatsCondForAidingNotBuilt,
    .cancelSnapRecovery = CancelSnapRecoveryHardware,
    .semiReset = SemiResetHardware,
    .hardwareRecovery = FmHardwareRecovery,
    .powerDownUp = FMPowerDownUp,
    .updateReqEphemerisFlags = ReqEphemerisFlagsNotBuilt,
    .updateReqTlmFlags = ReqTlmFlagsNotBuilt,
    .updateReqAlmanacFlags = FmUpdateReqAlmanacFlags,
    .updateReqIonosphereFlags = FmUpdateReqIonosphereFlags,
    .updateHalfRangesFactor = UpdateHalfRangesFactor,
    .checkAndSaveInitialParams = CheckAndSaveInitialParams,
    .navRejectedFixCount = RejectedFixCountNotBuilt,
    .isPowerDown = IsPowerDownHardware,
    .multiCallClock = FmMultiCallClock,
    .singleTrackNavSolution = SingleTrackNavSolution,
    .singleTrackStc = StateNotBuilt,
    .minus160Cond = GuardNotBuilt,
    .minus160 = StateNotBuilt,
    .sendVerifyEphBitsJob = SendVerifyEphBitsJob,
    .filterByElevationCond = FilterByElevationCond,
    .filterByElevation = FilterByElevation,
    .lookForNewSatsAbove = LookForNewSatsAbove,
    .checkAlmanacCond = CheckAndUpdateAlmanacDataCond,
    .checkAlmanac = CheckAndUpdateAlmanacData,
    .invalidateBits = InvalidateBitsInAiding,
    .verifyCorrelate = VerifyCorrelateNotBuilt,
    .detectAutonomousSatellites = &kDetectAutonomousStandIn,
    .updateDownloadList = PassOn,
    .predictNextBlockSnapTime = PassOn,
    .detectBlockSatellites = DetectBlockNotBuilt,
    .hardwareReset = FmHardwareReset,
    .sendSatInfo = SendSatInfoToComm,
    .saveBits = SaveBitsNotBuilt,
    .bitEdgeOffset = BitEdgeOffsetNotBuilt,
    .requestNoneTrackingSnap = RequestNoneTrackingSnap,
    .serviceSnapWait = FmServiceSnapWait,
    .calcAidingBySource = CalcAidingBySourceNavigation,
    .hotStartInternalSolution = StateNotBuilt,
    .handleLowQualitySolutionCond = GuardNotBuilt,
    .hotStartSolution = &kHotStartSolutionStandIn,
    .hotStartSolutionCond = GuardNotBuilt,
};
// A plain pointer without synchronisation: switch tables only while no other thread is running a
// mode.
const VlModeSeams* gVlModeSeams = &kVlModeSeamsDefault;

VlModeRecord* VlModeRecordOf(VlAgpsData* /*pData*/)
{
    return &gRecord;
}

void VlModeRecordReset()
{
    std::memset(&gRecord, 0, sizeof gRecord);
    // Must follow the memset, which clears this flag too; otherwise the wait for the first aiding
    // would be skipped after a reset.
    gRecord.initialWaitPending = 1;
}

// Drops the tick count and copies the rest without conversion: ticks 60, week 2300, second 4000
// becomes week 2300, second 4000.
AgpsTime VlModeGpsTime(const VlHardwareTimeRef& ref)
{
    return AgpsTime{.week = ref.week, .seconds = ref.seconds, .nanoseconds = ref.nanoseconds};
}

uint32_t VlModeRetryWaitGet()
{
    return gRetryWaitUs.load();
}

// Zero turns the pause off; VlModeRetryWait then only checks for a cancel or stop.
void VlModeRetryWaitSet(uint32_t microseconds)
{
    gRetryWaitUs = microseconds;
}

// Returns -1 without data, -22 when cancelled or stopped, otherwise 0. The stop test runs before
// the wait to avoid a useless delay, and again after it to catch a request that arrived meanwhile.
int32_t VlModeRetryWait(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    auto stopped = [pData] { return pData->modeCancel == 1 || (pData->stateFlags.load() & FM_STATE_STOP) != 0; };
    if (stopped()) return kCancelled;
    const uint32_t us = VlModeRetryWaitGet();
    if (us != 0) {
        // Waiting on the thread's event lets a signal end the pause early, whereas the plain sleep
        // lasts its full time. The result of the event wait is not needed, since the stop test
        // below decides either way.
        if (pData->threadFm != nullptr) {
            VlThreadEventWait(pData->threadFm, us);
        } else {
            VlTimeSleep(us);
        }
    }
    return stopped() ? kCancelled : 0;
}
