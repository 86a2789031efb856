/*
 * Joins the mode machines to the rest of the engine through tables of pointers. Mode code reaches
 * functions and sub-machines through gVlModeSeams, which starts at the default table, so a
 * replacement table can take the place of the real engine. Small adapters bridge the places where
 * an engine or hardware function has a different signature from its table entry. A second table
 * gives the flow manager its job rows and the automatic mode machine, and takes effect when
 * VlModesInstall runs. The mode record and the retry wait time are shared by the whole process,
 * and the helpers at the end work on them and on the engine data.
 */
#include "engine/modes/selection/mode_seams.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/raw_search_aided.h"
#include "engine/acquisition/spot_cfix.h"
#include "engine/acquisition/strip_common.h"
#include "engine/aiding/adm.h"
#include "engine/aiding/gps_bits.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_requests.h"
#include "engine/core/engine_time.h"
#include "engine/core/hardware_init.h"
#include "engine/core/mode_exits.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/nav_helpers.h"
#include "engine/core/snap_detection.h"
#include "engine/core/snap_service.h"
#include "engine/core/subsystem_seams.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/snap.h"
#include "engine/modes/hot_start/aiding_verification.h"
#include "engine/modes/aiding_while_tracking/aiding_while_tracking.h"
#include "engine/modes/aiding_while_tracking/awt_almanac_job.h"
#include "engine/modes/tracking/almanac_check.h"
#include "engine/modes/autonomous/autonomous_search.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/aiding_while_tracking/awt_download.h"
#include "engine/modes/aiding_while_tracking/awt_decode_jobs.h"
#include "engine/modes/aiding_while_tracking/awt_download_fix.h"
#include "engine/modes/aiding_while_tracking/awt_ncfix.h"
#include "engine/modes/autonomous/download_captures.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/autonomous/download_loop.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/unified_hot_start/fine_time_fixes.h"
#include "engine/modes/autonomous/first_position.h"
#include "engine/modes/autonomous/frame_jobs.h"
#include "engine/modes/unified_hot_start/fine_time_how.h"
#include "engine/modes/unified_hot_start/fine_time_sync.h"
#include "engine/modes/hot_start/hot_start.h"
#include "engine/modes/hot_start/hot_start_jobs.h"
#include "engine/modes/hot_start/hot_start_solution.h"
#include "engine/modes/selection/mode_selection.h"
#include "engine/modes/selection/pass_startup.h"
#include "engine/modes/autonomous/position_sync.h"
#include "engine/modes/signal_test/signal_test_mode.h"
#include "engine/modes/tracking/single_track.h"
#include "engine/modes/autonomous/time_from_bits.h"
#include "engine/modes/signal_test/time_sync_handlers.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/tracking/tracking_correlation.h"
#include "engine/modes/tracking/tracking_fix.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/modes/tracking/tracking_strips.h"
#include "engine/modes/unified_hot_start/unified_hot_start.h"
#include "engine/modes/tracking/verify_how.h"
#include "engine/modes/tracking/weak_search_tracking.h"
#include "engine/navigation/aiding_predictions.h"
#include "engine/navigation/first_fix_autonomous.h"
#include "engine/runtime/history.h"
#include "engine/runtime/log.h"
#include "engine/runtime/message_types.h"
#include "engine/runtime/thread.h"

namespace {

// What VlModeRetryWait returns when it is cancelled or stopped, distinct from its -1 for a null
// pointer.
constexpr int32_t kCancelled = -22;

// One record for the whole process, filled before main so that the first wait is already pending.
// VlModeRecordReset has to restore the same starting values; a field that gets another start value
// here needs the same one there.
VlModeRecord gRecord = [] {
    VlModeRecord r{};
    r.initialWaitPending = 1;  // the engine start waits once for the first aiding
    return r;
}();
// Atomic, so that the time can be changed from one thread while another waits. A wait reads it
// once at its beginning, so a change counts from the next wait on.
std::atomic<uint32_t> gRetryWaitUs{VL_MODE_RETRY_WAIT_US};

// Does nothing but hand on the previous result, so as tempTermination it ends a machine without
// changing its outcome.
int32_t PassOn(void*, void*, int32_t previousResult)
{
    return previousResult;
}

int32_t ClearSatellitesResultsList(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    // Assigning a fresh list clears the entries together with their counts, so no old entry stays
    // behind a zero count.
    pData->satResults = FmSatResultsList{};
    return 0;
}
// Same call as CalcAidingBySourceNavigation with almanacOption 0. The two exist because their
// table entries differ in that last argument.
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
// The hardware layer takes its own form of the request, so the current snapRequest is translated
// into a local copy that lives for this call. The count comes back through pCount, the return
// value is the hardware's result code.
int32_t SnapMaxSatsHardware(VlAgpsData* pData, uint32_t* pCount)
{
    VlSnapRequest hw{};
    FmSnapRequestToHardware(&pData->snapRequest, &hw);
    return VlHardwareSnapMaxSats(pData->hardware, &hw, pCount);
}
int32_t NavHistoryCount(VlAgpsData* pData, uint32_t* pCount)
{
    return VlHistoryCount(pData->fixHistory, pCount);
}
// The byte the navigation sets on every valid fix.
uint8_t* FixValidHere(VlAgpsData* pData)
{
    // Gives out the address and not the value, so a caller can clear the byte as well as read it.
    // The pointer is good for as long as pData is.
    return &pData->navEngineFields.fixValidSinceStandby;
}

int32_t RequestTimeThroughCore(VlAgpsData* pData)
{
    // Looks up gVlCoreSeams at every call. Putting its requestTime straight into the table would
    // fix the pointer at start-up, and a core table exchanged later would be ignored.
    return gVlCoreSeams->requestTime(pData);
}

// Tracking loop.
int32_t CancelSnapRecoveryHardware(VlAgpsData* pData)
{
    return VlHardwareCancelSnapRecovery(pData->hardware, pData->snapCancelWaitMs,
                                        pData->cancelSnapRecoveryClearOverrun);
}
int32_t SemiResetHardware(VlAgpsData* pData)
{
    // The address of hwAbort goes down instead of its value, so that a change to the flag during
    // the reset can still be seen.
    return VlHardwareSemiReset(pData->hardware, pData->snapRequest.clockDrift, &pData->service.hwAbort);
}
int32_t IsPowerDownHardware(VlAgpsData* pData, uint8_t* pDown)
{
    return VlHardwareIsPowerDown(pData->hardware, pDown);
}
// Clears the stored bits of the satellites in satelliteMask. The lock covers both the lookup and
// the clearing, because pBits points into the shared store and must not change hands in between. A
// missing lock is skipped, a missing store gives -9.
int32_t InvalidateBitsInAiding(VlAgpsData* pData, uint32_t satelliteMask)
{
    if (pData->admLock != nullptr) VlLock(pData->admLock);
    void* pBits = nullptr;
    int32_t rc = pData->adm != nullptr ? AdmGetDataPtr(pData->adm, VL_AIDING_TYPE_BITS, &pBits) : -9;
    if (rc >= 0 && pBits != nullptr) {
        rc = VlAidingBitsClear(pBits, satelliteMask);
    } else {
        // Also covers a lookup that succeeds with a null pointer, which would otherwise be
        // reported as a successful clearing. Any other code from the lookup is replaced by -9 too.
        rc = -9;
    }
    // There is no return between taking the lock and this line; a new early exit above would leave
    // the store locked.
    if (pData->admLock != nullptr) VlLockRelease(pData->admLock);
    return rc;
}
// Signal test and the bit-synchronisation machines.
// Download bookkeeping and block timing are not the test's concern: handed on.
int32_t SendSatInfoToComm(VlAgpsData* pData, const SatInfoResult* pResult)
{
    return FmSendMessage(pData->commMgr, VL_MSG_SAT_INFO_RESULT, pResult);
}

}  // namespace

namespace {

// HOW search, time from bits and the autonomous verification and refresh.
int32_t SnapCancelAtHardware(VlAgpsData* pData, uint32_t lengthMs)
{
    // Passes the wait time by address, unlike the snap recovery cancel above, which passes its
    // value. The length comes from the caller; ftsSnapCancel below makes the same call with a
    // fixed length of 0.
    return VlHardwareSnapCancel(pData->hardware, lengthMs, &pData->snapCancelWaitMs);
}

}  // namespace

// Designated initialisers have to follow the order in which VlModeSeams declares its members, so a
// new entry goes at the same place in both. A member left out without a default of its own is a
// null pointer and compiles without an error. Adapters and lambdas stand where the entry's
// signature differs from the engine function's; the other entries name the function or machine
// itself.
const VlModeSeams kVlModeSeamsDefault = {
    .signalTest = &kVlSignalTestMachine,
    .tracking = &kVlTrackingMachine,
    .hotStart = &kVlHotStartMachine,
    .unifiedHotStart = &kVlUnifiedHotStartMachine,
    .verifyConditions = &kVlVerifyConditionsMachine,
    .autonomous = &kVlAutonomousNewMachine,
    .verifyConditionsCond = VerifiyConditionsSMCond,
    .handleHardwareRecovery = HandleHardwareRecovery,
    .tempTermination = PassOn,
    .snapCancelImmediately = VlFmSnapCancelImmediately,
    .clearNavResults = ClearNavResults,
    .waitForInitialUpdate = WaitForInitialUpdate,
    .findSatsAboveHorizon = FindSatsAboveHorizon,
    .seedPosition = SeedPosition,
    .fixValidSinceStandby = FixValidHere,
    .getHardwareTime = FmGetHardwareTime,
    .requestPosition = VlAgpsRequestPosition,
    .requestTime = RequestTimeThroughCore,
    .updateCalibrationTime = UpdateCalibrationTime,
    .hardwarePowerOff = FmHardwarePowerOff,
    .hardwarePowerOn = FmHardwarePowerOn,
    .clearSatellitesResults = ClearSatellitesResultsList,
    .calcAidingTracking = CalcAidingTrackingNavigation,
    .snapMaxSats = SnapMaxSatsHardware,
    .ephemerisAidingHelper = EphemerisAidingHelper,
    .doStcNc = DoStcNc,
    .createTracking = FmCreateTracking,
    .navHistoryCount = NavHistoryCount,
    .aidingWhileTracking = &kVlAidingWhileTrackingMode,
    .verifyHow = &kVlVerifyHowMachine,
    .singleTrack = &kVlSingleTrackMachine,
    .satsCondForAiding = SatsCondForAiding,
    .cancelSnapRecovery = CancelSnapRecoveryHardware,
    .semiReset = SemiResetHardware,
    .hardwareRecovery = FmHardwareRecovery,
    .powerDownUp = FMPowerDownUp,
    .updateReqEphemerisFlags = FmUpdateReqEphemerisFlags,
    .updateReqTlmFlags = FmUpdateReqTlmFlags,
    .updateReqAlmanacFlags = FmUpdateReqAlmanacFlags,
    .updateReqIonosphereFlags = FmUpdateReqIonosphereFlags,
    .updateHalfRangesFactor = UpdateHalfRangesFactor,
    .checkAndSaveInitialParams = CheckAndSaveInitialParams,
    .navRejectedFixCount = FmNavRejectedFixCount,
    .isPowerDown = IsPowerDownHardware,
    .multiCallClock = FmMultiCallClock,
    .singleTrackNavSolution = SingleTrackNavSolution,
    .singleTrackStc = SingleTrackSTC,
    .minus160Cond = Minus160Cond,
    .minus160 = Minus160,
    .sendVerifyEphBitsJob = SendVerifyEphBitsJob,
    .filterByElevationCond = FilterByElevationCond,
    .filterByElevation = FilterByElevation,
    .lookForNewSatsAbove = LookForNewSatsAbove,
    .checkAlmanacCond = CheckAndUpdateAlmanacDataCond,
    .checkAlmanac = CheckAndUpdateAlmanacData,
    .invalidateBits = InvalidateBitsInAiding,
    .verifyCorrelate = VlEphBitsCorrelate,
    .detectAutonomousSatellites = &kVlDetectAutonomousSatellitesMachine,
    .updateDownloadList = UpdateDownloadList,
    .predictNextBlockSnapTime = vlawt::PredictNextBlockSnapTime,
    .detectBlockSatellites = DetectBlockSatellites,
    .hardwareReset = FmHardwareReset,
    .sendSatInfo = SendSatInfoToComm,
    .saveBits = SaveBitsOfCapture,
    .bitEdgeOffset = BitEdgeOfFirstStrip,
    .requestNoneTrackingSnap = RequestNoneTrackingSnap,
    .serviceSnapWait = FmServiceSnapWait,
    .calcAidingBySource = CalcAidingBySourceNavigation,
    .hotStartInternalSolution = HotStartInternalSolution,
    .handleLowQualitySolutionCond = HandleLowQualitySolutionSMCond,
    .hotStartSolution = &kVlHotStartSolutionMachine,
    .hotStartSolutionCond = HotStartSolutionSMCond,
    // Hot-start solution and the weak-signal search while tracking.
    .checkExitToColdStartCriteria = CheckExitToColdStartCriteria,
    .requestSnap = FmRequestSnap,
    .calcLos = CalcLOS,
    .weakSearchArea = VlTrackingStcDiagnostic,
    // Unified hot start and its coarse time synchronisation.
    .fineTimeSync = &kVlFineTimeSyncMachine,
    .lowQualitySolution = &kVlHandleLowQualitySolutionMachine,
    .fineTimeSyncReset = VlFineTimeSyncStartReset,
    .waitSnapBlock = VlUhsWaitSnapBlock,
    .snapCancel = VlUhsSnapCancel,
    .aidedNcfixSearch = VlUhsAidedNcfixSearch,
    .hypoVerification = VlUhsHypoVerification,
    .offboardNavigation = VlUhsOffboardNavigation,
    // Fixes after the fine time synchronisation.
    .updateSatellitesList = UpdateSatellitesList,
    .useNavSolutionForSync = UseNavSolutionForSync,
    .fineTimeSyncOutcome = VlFineTimeSyncOutcomeGet,
    .setTimeCorrectionNs = VlFtsSetTimeCorrectionNs,
    // Autonomous cold start and its satellite search.
    .satellitesSearchInitialize = static_cast<VlStateHandler>(SatellitesSearchInitialize),
    .refreshSatellites = RefreshSatellites,
    .refreshSatellitesCond = RefreshSatellitesCond,
    .refreshSatellitesMachine = &kVlRefreshSatellitesMachine,
    .satellitesVerification = &kVlSatellitesVerificationMachine,
    .sendTimeSyncNcfix = &kVlSendTimeSyncNcfixMachine,
    .findHow = &kVlFindHowMachine,
    .calculateTime = &kVlCalculateTimeMachine,
    .saEphemerisRequest = SMA_SAEphemerisRequest,
    .bcEphemerisSend = SMA_BCEphemerisSend,
    .sendJobsToProcess = &kVlSendJobsToProcessMachine,
    .checkIfTimeSynchronize = CheckIfTimeSynchronize,
    .updateSatellitesResultsList = UpdateSatellitesResultsList,
    .downloadData = &kVlDownloadDataMachine,
    .positionSync = &kVlPositionSyncMachine,
    .clearAdditionSearchJob = VlAdditionSearchJobClear,
    .bindNavWorkPad = VlAutonomousBindNavWorkPad,
    .autonomousPause = VlAutonomousPause,
    // Aiding verification and the hot start's capture jobs.
    .almanacHealth = VlJobAlmanacHealth,
    .jobScratchAllocate = VlJobScratchAllocate,
    .jobAidedSearch = VlJobAidedSearch,
    .jobUnaidedSearch = VlJobUnaidedSearch,
    .jobSpotSearch = VlJobSpotSearch,
    .jobUpdateAiding = VlJobUpdateAiding,
    .driftErrLimit = VlJobDriftErrLimit,
    // HOW search, time from bits and the autonomous verification and refresh.
    .stripBlockDetect = FmStripBlockDetect,
    .stripBlockCut = FmStripBlockCut,
    .snapCancelAt = SnapCancelAtHardware,
    // Fine time synchronisation: its capture, HOW search and HOW correlation.
    .ftsStageFields = VlFtsUhsStageFields,
    .ftsSingleBlockWait = SingleBlockWait,
    .ftsTerminate = Terminate,
    .ftsCopyResultsFromNcfix = CopyResultsFromNcfixSharedBuffer,
    .ftsRequestSnap = [](VlAgpsData* p, FmAidingHelper helper) -> int32_t { return FmRequestSnap(p, 0, helper); },
    .ftsBlockStcNc = VlFtsBlockStcNcDefault,
    .ftsSnapCancel = [](VlAgpsData* p) -> int32_t {
        // Without hardware the cancel reports -1 and never reaches the hardware layer; otherwise
        // it cancels with length 0.
        return p->hardware == nullptr ? -1 : VlHardwareSnapCancel(p->hardware, 0, &p->snapCancelWaitMs);
    },
    .ftsInitialPosition = InitialPosition,
    .ftsInitialPositionCond = InitialPositionSMCond,
    .ftsRangeDopplerSolution = &kVlRangeDopplerSolutionMachine,
    .ftsRangeDopplerSolutionCond = RangeDopplerSolutionSMCond,
    .ftsCompressSolution = &kVlCompressSolutionMachine,
    // Autonomous download: the loop's two captures and the frame jobs' states.
    .csTrackSatellites = &kVlCSTrackSatellitesMachine,
    .downloadSubFrame = &kVlDownloadSubFrameMachine,
    .downloadSubFrameProcessJobs = DownloadSubFrameProcessJobs,
    .sendInitialPositionJob = SendInitialPositionJob,
    .notNcfixCond = NotNcfixCond,
    // Aiding while tracking: the cycle's download machines.
    .awtHandleEphSF = &kVlAwtHandleEphSFMachine,
    .awtHandleAlmanacSF = &kVlAwtHandleAlmanacSFMachine,
    .awtDownloadTlm = &kVlAwtDownloadTlmMachine,
    .awtNcfix = &kVlAwtNcfixMachine,
    .firstFixNavigate = VlPositionSyncNavigate,
    .clearAlmanacPage25Data = ClearAlmanacPage25Data,
    .awtPreSnapProcessCond = vlawt::AWTPreSnapProcessCond,
    .processEveryTrackingPeriodCond = vlawt::ProcessEveryTrackingPeriodCond,
    .detectSatellitesForNavSolution = vlawt::DetectSatellitesForNavSolution,
    .updateExitTrackingTables = vlawt::UpdateExitTrackingTables,
    .jobCandidateSearch = VlJobCandidateSearch,
};
// The pointer is variable while the table is constant: exchanging the pointer switches all entries
// at once. It is valid from program start, without a call to VlModesInstall.
const VlModeSeams* gVlModeSeams = &kVlModeSeamsDefault;

// ---- The flow manager's job table and pass machine ----

namespace {

// The size functions share one signature because the job table stores them as pointers in
// workSize. None of them uses the data argument, so a size doesn't depend on the engine's state.
uint32_t SizeBitDetectMng(const VlAgpsData*)
{
    return static_cast<uint32_t>(BitDetectMngMemSize());
}
// The default search profile: the threshold block carries no profile length.
uint32_t SizeNcfix(const VlAgpsData*)
{
    return AutonomousNCFIX_MemSize(nullptr);
}
uint32_t SizeSpotCfix(const VlAgpsData*)
{
    return static_cast<uint32_t>(SpotCfix_MemSize());
}
// The sizes of the bit-detection, cold-start and first-fix engines
// come with them; until then their jobs reserve the bit-detection size.
uint32_t SizeOtherEngines(const VlAgpsData*)
{
    // Gives the same value as SizeBitDetectMng but is used by job 19 alone, so that job's reserve
    // can change without touching the sub-frame jobs.
    return static_cast<uint32_t>(BitDetectMngMemSize());
}
uint32_t SizeInitialPosition(const VlAgpsData*)
{
    return NavFirstFixAutonomous_MemSize();
}
uint32_t SizeDetectHow(const VlAgpsData*)
{
    return FmDetectHowMemSize();
}
uint32_t SizeFtsDetectHow(const VlAgpsData*)
{
    return VlFtsDetectHowMemSize();
}
uint32_t SizeVerifyHow(const VlAgpsData*)
{
    return VlVerifyHowMemSize();
}

}  // namespace

// Writes one row per line and fixes hookA at 0 for every job. The #undef after the table keeps the
// short name from reaching further down.
#define FM_JOB(n, h, jenf, size, prio, b)                                                                         \
    {                                                                                                             \
        .job = n, .handler = h, .onJenf = jenf, .workSize = size, .maxBasePriority = prio, .hookA = 0, .hookB = b \
    }
// Row n carries job number n, from 0 to 19, so a row inserted in the middle would shift the later
// ones away from their index. Job 14 is the exception in priority with 3 where the others have 4.
// It also has onJenf 0, though the other rows that reserve SizeNcfix have 1. The size column holds
// functions, so the engines' sizes are asked for when needed and not while the table is being
// initialised.
const FmModeTable kVlFmModeTable = {
    .jobTypes =
        {
            FM_JOB(0, vlmodes::HandlerEphSubFrame, 0, SizeBitDetectMng, 4, 5),
            FM_JOB(1, vlmodes::HandlerEphSubFrame, 0, SizeBitDetectMng, 4, 5),
            FM_JOB(2, vlmodes::HandlerEphSubFrame, 0, SizeBitDetectMng, 4, 5),
            FM_JOB(3, vlmodes::HandlerAlmanacSubFrame, 0, SizeBitDetectMng, 4, 5),
            FM_JOB(4, vlmodes::HandlerAlmanacSubFrame, 0, SizeBitDetectMng, 4, 5),
            FM_JOB(5, vlmodes::HandleNcfixProcess, 1, SizeNcfix, 4, 4),
            FM_JOB(6, vlmodes::HandleTlmProcess, 0, SizeBitDetectMng, 4, 5),
            FM_JOB(7, vlmodes::HandleAdditionSearch, 1, SizeNcfix, 4, 4),
            FM_JOB(8, vlmodes::HandleFrame, 0, SizeBitDetectMng, 4, 5),
            FM_JOB(9, vlmodes::HandleHotStartCoherentSnap, 0, SizeSpotCfix, 4, 4),
            FM_JOB(10, vlmodes::HandleHotStartNoneCoherentSnap, 1, SizeNcfix, 4, 5),
            FM_JOB(11, vlmodes::HandleDetectHow, 0, SizeDetectHow, 4, 5),
            FM_JOB(12, vlmodes::HandleFrameInTimeSync, 0, SizeBitDetectMng, 4, 5),
            FM_JOB(13, vlmodes::HandleVerifyHow, 0, SizeVerifyHow, 4, 5),
            FM_JOB(14, vlmodes::HandleVerifyConditions, 0, SizeNcfix, 3, 4),
            FM_JOB(15, HandleAidedNcfixJob, 1, SizeNcfix, 4, 5),
            FM_JOB(16, vlmodes::HandleProcessSnap, 1, SizeNcfix, 4, 5),
            FM_JOB(17, vlmodes::HandleInitialPosition, 0, SizeInitialPosition, 4, 5),
            FM_JOB(18, HandleFtsDetectHowJob, 0, SizeFtsDetectHow, 4, 5),
            FM_JOB(19, HandleVerifyEphBitsJob, 0, SizeOtherEngines, 4, 5),
        },
    .automaticMode = &vlmodes::AutomaticModeSM,
};
#undef FM_JOB
// Points at the rows inside kVlFmModeTable and is no second copy, so both views stay the same.
const FmJobTypeRow* const gFmJobTypes = kVlFmModeTable.jobTypes;

// Stores one pointer to a table that lives as long as the program, so a repeated call changes
// nothing. Until the first call gFmModeTable keeps what it held before, while gVlModeSeams already
// has its default.
void VlModesInstall()
{
    gFmModeTable = &kVlFmModeTable;
}

// The argument is ignored: two engine data blocks would get the same record, and even a null
// pointer gets it. State therefore carries over from one session to the next until
// VlModeRecordReset.
VlModeRecord* VlModeRecordOf(VlAgpsData* /*pData*/)
{
    return &gRecord;
}

void VlModeRecordReset()
{
    // Clearing by bytes suits a record of plain data; a member with a constructor or a pointer it
    // owns would need an assignment instead. It also zeroes the pending flag, which is why that is
    // set again afterwards.
    std::memset(&gRecord, 0, sizeof gRecord);
    gRecord.initialWaitPending = 1;
}

// Takes over week, seconds and nanoseconds and drops the ticks, so the hardware reference can't be
// rebuilt from the result.
AgpsTime VlModeGpsTime(const VlHardwareTimeRef& ref)
{
    return AgpsTime{.week = ref.week, .seconds = ref.seconds, .nanoseconds = ref.nanoseconds};
}

// Turns the current capture into a set of measurements: doStcNc fills the set, then
// SpFindSmearedSVs works over it with the same work pad. pData must not be null, and workPad must
// hold at least padBytes. The previous contents of the set are given up even when the first step
// fails.
int32_t VlModeStripToSet(VlAgpsData* pData, RawResults& set, uint32_t padBytes)
{
    // With padBytes 0 the work pad isn't touched here, so no pad is needed for the clearing:
    // memset must not get a null pointer even for zero bytes.
    if (padBytes != 0) std::memset(pData->workPad, 0, padBytes);
    // Both counts go to 0 before the search, so a search that fails without writing leaves an
    // empty set and not the previous one.
    set.count = 0;
    set.appendedCount = 0;
    int32_t rc = gVlModeSeams->doStcNc(pData, set.measurements, &set.count);
    // Holds the count at VL_RAW_RESULTS_MAX for whatever walks the set later. It stands before the
    // result check, so the limit also applies when the search failed and the caller still looks at
    // the set.
    set.count = std::min<uint16_t>(set.count, VL_RAW_RESULTS_MAX);
    if (rc >= 0) {
        const FmSnapRequest& q = pData->snapRequest;
        // A sample time of 0 becomes a span of 1 ms, so the next step never gets a zero span; any
        // other value, such as 20, passes unchanged.
        const int32_t spanMs = q.geometry.corr.timeSampleMs != 0 ? q.geometry.corr.timeSampleMs : 1;
        // Replaces the result of the search, so on success the caller gets this step's code. The
        // count goes in by address and may be different afterwards. A negative code from the
        // search skips this step and is returned as it is.
        rc = SpFindSmearedSVs(set.measurements, &set.count, spanMs, &pData->thresholds, pData->workPad, padBytes);
    }
    return rc;
}

uint32_t VlModeRetryWaitGet()
{
    return gRetryWaitUs.load();
}

// Zero is allowed: VlModeRetryWait then returns without sleeping but still checks for a stop.
void VlModeRetryWaitSet(uint32_t microseconds)
{
    gRetryWaitUs = microseconds;
}

// Pauses between two tries of a mode. The stop condition is checked before and after the pause:
// the first check saves the wait when the mode is already cancelled, the second keeps a stop that
// came during the wait from being answered with 0, which would let the caller try again.
int32_t VlModeRetryWait(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    // Reads both sources afresh at each call, since it captures the pointer and not the values.
    // modeCancel counts when it is exactly 1; the stop flag is one bit of stateFlags, so other
    // bits don't end the wait.
    auto stopped = [pData] { return pData->modeCancel == 1 || (pData->stateFlags.load() & FM_STATE_STOP) != 0; };
    if (stopped()) return kCancelled;
    // Read once into a local, so the test for zero and the wait itself use the same time even if
    // it is changed in between.
    const uint32_t us = VlModeRetryWaitGet();
    if (us != 0) {
        if (pData->threadFm != nullptr) {
            // The result of the wait is dropped on purpose of the flow: however it ended, the
            // check at the end decides what is returned.
            VlThreadEventWait(pData->threadFm, us);
        } else {
            // With no thread object there is no event to wait on, so this is a plain sleep and a
            // stop is noticed after it.
            VlTimeSleep(us);
        }
    }
    return stopped() ? kCancelled : 0;
}
