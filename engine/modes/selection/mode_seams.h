// The modes' seams: one table of the mode machines, shared states and engine
// helpers that the selection calls but others build, which tests point at
// their own, and the record of mode fields the engine record has no place for
// yet. Uses the engine record and the runtime.
#pragma once

#include <cstdint>

#include "engine/aiding/almanac.h"
#include "engine/comm/comm_messages.h"
#include "engine/core/agps_data.h"
#include "engine/core/flow_manager.h"
#include "engine/modes/tracking/track_loop_region.h"
#include "engine/modes/tracking/tracking_region.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/state_machine.h"

struct VlModeSeams {
    // Mode machines nested by the selection machines.
    const VlStateMachine* signalTest;        // SignalTestSM
    const VlStateMachine* tracking;          // Tracking
    const VlStateMachine* hotStart;          // HotStartSM
    const VlStateMachine* unifiedHotStart;   // UnifiedHotStart
    const VlStateMachine* verifyConditions;  // VerifiyConditions
    const VlStateMachine* autonomous;        // AutonomousNew
    // VerifiyConditionsSMCond: non-zero admits the aiding verification.
    VlStateGuard verifyConditionsCond;
    // Shared states of the tracking mode.
    VlStateHandler handleHardwareRecovery;  // HandleHardwareRecovery
    VlStateHandler tempTermination;         // TempTermination
    // VlFmSnapCancelImmediately: the running capture cancelled, then recovery.
    int32_t (*snapCancelImmediately)(VlAgpsData* pData);
    // ClearNavResults: measurement set, fix record and the request's aiding list.
    int32_t (*clearNavResults)(VlAgpsData* pData);
    // WaitForInitialUpdate: (timeout per wait in us, aiding type bit); -22 cancelled.
    int32_t (*waitForInitialUpdate)(VlAgpsData* pData, uint32_t timeoutUs, uint32_t type);
    // FindSatsAboveHorizon: satellites above the mask (rad) at the time, into the list.
    int32_t (*findSatsAboveHorizon)(VlTracking* pTracking, const AgpsTime* pTime, double maskRad, AgpsAiding* pList,
                                    uint32_t sourceFlags);
    // The current position copied into the position seed of FmCreateTracking.
    int32_t (*seedPosition)(VlAgpsData* pData);
    // Address of fixValidSinceStandby (the navigation sets it on a valid fix).
    uint8_t* (*fixValidSinceStandby)(VlAgpsData* pData);
    // FmGetHardwareTime: the hardware time against a calibration; -61 time base lost.
    int32_t (*getHardwareTime)(VlAgpsData* pData, const VlHardwareTimeRef* pRef, VlHardwareTimeRef* pOut);
    // VlAgpsRequestPosition and VlAgpsRequestTime: the send's result.
    int32_t (*requestPosition)(VlAgpsData* pData);
    int32_t (*requestTime)(VlAgpsData* pData);
    // UpdateCalibrationTime: calibration := the time with the uncertainty (ms), ticks latched.
    int32_t (*updateCalibrationTime)(VlAgpsData* pData, uint16_t week, uint32_t second, uint32_t nanosecond,
                                     uint32_t uncertaintyMs);
    // FmHardwarePowerOff / FmHardwarePowerOn of the idle standby.
    int32_t (*hardwarePowerOff)(VlAgpsData* pData);
    int32_t (*hardwarePowerOn)(VlAgpsData* pData);
    // The satellites results list of the engine core emptied.
    int32_t (*clearSatellitesResults)(VlAgpsData* pData);
    // Tracking.
    // CalcAidingTracking: the list predicted at the time above the mask (rad); -6 none.
    int32_t (*calcAidingTracking)(VlTracking* pTracking, const AgpsTime* pTime, double maskRad, AgpsAiding* pList,
                                  int32_t flags);
    // VlHardwareSnapMaxSats for the capture request: the chip's channel limit.
    int32_t (*snapMaxSats)(VlAgpsData* pData, uint32_t* pCount);
    // EphemerisAidingHelper: satellites from the ephemeris added up to the budget of channels.
    int32_t (*ephemerisAidingHelper)(VlAgpsData* pData, uint32_t budget, uint16_t* pChannelCount, uint32_t flag);
    // DoStcNc: the request's strips correlated non-coherently into the results.
    int32_t (*doStcNc)(VlAgpsData* pData, SVDataCoarse* pResults, uint16_t* pCount);
    // FmCreateTracking: the navigation context re-created.
    int32_t (*createTracking)(VlAgpsData* pData);
    // VlHistoryCount of the navigation history.
    int32_t (*navHistoryCount)(VlAgpsData* pData, uint32_t* pCount);
    // Tracking loop.
    const VlStateMachine* aidingWhileTracking;  // FmAidingWhileTrackingMode
    const VlStateMachine* verifyHow;            // VerifyHowSM
    const VlStateMachine* singleTrack;          // SingleTrack
    // SatsCondForAiding: 1 when the satellites admit aiding while tracking.
    VlStateGuard satsCondForAiding;
    // VlHardwareCancelSnapRecovery and VlHardwareSemiReset on the record's chip.
    int32_t (*cancelSnapRecovery)(VlAgpsData* pData);
    int32_t (*semiReset)(VlAgpsData* pData);
    // FmHardwareRecovery and FMPowerDownUp.
    int32_t (*hardwareRecovery)(VlAgpsData* pData, int32_t error);
    int32_t (*powerDownUp)(VlAgpsData* pData, float driftPpm, uint8_t advanceHop);
    // FmUpdateReqEphemerisFlags, FmUpdateReqTlmFlags, FmUpdateReqAlmanacFlags, FmUpdateReqIonosphereFlags.
    int32_t (*updateReqEphemerisFlags)(VlAgpsData* pData);
    int32_t (*updateReqTlmFlags)(VlAgpsData* pData);
    int32_t (*updateReqAlmanacFlags)(VlAgpsData* pData);
    int32_t (*updateReqIonosphereFlags)(VlAgpsData* pData);
    // UpdateHalfRangesFactor of the capture aiming.
    int32_t (*updateHalfRangesFactor)(VlAgpsData* pData);
    // CheckAndSaveInitialParams: (time source 0 none, 1 capture, 2 hardware).
    int32_t (*checkAndSaveInitialParams)(VlAgpsData* pData, uint32_t timeSource);
    // The navigation service's count of consecutive rejected fixes.
    int32_t (*navRejectedFixCount)(VlAgpsData* pData, uint32_t* pCount);
    // VlHardwareIsPowerDown on the record's chip.
    int32_t (*isPowerDown)(VlAgpsData* pData, uint8_t* pDown);
    // FmMultiCallClock: the start times of the kinds of the multi-snap mask.
    int32_t (*multiCallClock)(VlAgpsData* pData);
    // States of the single-track capture that other modules build.
    VlStateHandler singleTrackNavSolution;  // SingleTrackNavSolution
    VlStateHandler singleTrackStc;          // SingleTrackSTC
    VlStateGuard minus160Cond;              // Minus160Cond
    VlStateHandler minus160;                // Minus160
    VlStateHandler sendVerifyEphBitsJob;    // SendVerifyEphBitsJob
    VlStateGuard filterByElevationCond;     // FilterByElevationCond
    VlStateHandler filterByElevation;       // FilterByElevation
    VlStateHandler lookForNewSatsAbove;     // LookForNewSatsAbove
    VlStateGuard checkAlmanacCond;          // CheckAndUpdateAlmanacDataCond
    VlStateHandler checkAlmanac;            // CheckAndUpdateAlmanacData
    // The predicted ephemeris bits of the satellites (bit PRN-1) made invalid; -9 without a BITS collection.
    int32_t (*invalidateBits)(VlAgpsData* pData, uint32_t satelliteMask);
    // The verification correlation: the request's live channels of the samples
    // correlated non-coherently with the bits removed per bit (integration ms).
    int32_t (*verifyCorrelate)(VlAgpsData* pData, FmSnapRequest* pRequest, const void* pSamples, uint32_t integrationMs,
                               SVDataCoarse* pResults, uint16_t* pCount, void* pWorkPad, uint32_t workPadSize);
    // Signal test and the bit-synchronisation machines.
    const VlStateMachine* detectAutonomousSatellites;  // DetectAutonomousSatellitesSM
    VlStateHandler updateDownloadList;                 // UpdateDownloadList
    VlStateHandler predictNextBlockSnapTime;           // PredictNextBlockSnapTime
    // One block of the capture correlated (STC_NC, the channel pairs merged
    // at block 0) and the smeared satellites found into the set.
    int32_t (*detectBlockSatellites)(VlAgpsData* pData, uint32_t blockIndex, uint8_t bitSyncDone, RawResults* pSet);
    int32_t (*hardwareReset)(VlAgpsData* pData);  // FmHardwareReset
    // One SAT-INFO-RESULT sent through the communication manager.
    int32_t (*sendSatInfo)(VlAgpsData* pData, const SatInfoResult* pResult);
    // SaveBits (mode 0) of the capture's block into the satellites' bit strips.
    int32_t (*saveBits)(VlAgpsData* pData, uint32_t blockIndex);
    // BitSync over the first saved bit strip: the bit-edge offset (ms).
    int32_t (*bitEdgeOffset)(VlAgpsData* pData, float* pOffsetMs);
    // RequestNoneTrackingSnap (user data: the aiding helper) and FmServiceSnapWait.
    VlStateHandler requestNoneTrackingSnap;
    VlStateHandler serviceSnapWait;
    // CalcAidingTracking with the source selector and the almanac option
    // (Kalman stage 0): the almanac check's two predictions.
    int32_t (*calcAidingBySource)(VlTracking* pTracking, const AgpsTime* pTime, double maskRad, AgpsAiding* pList,
                                  int32_t flags, uint8_t almanacOption);
    // The hot start's solution steps, built with the hot-start solution.
    VlStateHandler hotStartInternalSolution;    // HotStartInternalSolution
    VlStateGuard handleLowQualitySolutionCond;  // HandleLowQualitySolutionSMCond
    const VlStateMachine* hotStartSolution;     // HotStartSolutionSM
    VlStateGuard hotStartSolutionCond;          // HotStartSolutionSMCond
    // Hot-start solution and the weak-signal search while tracking.
    // CheckExitToColdStartCriteria of the hot-start jobs, after a status-11 fix attempt.
    void (*checkExitToColdStartCriteria)(VlAgpsData* pData);
    // FmRequestSnap: (keep the navigation context, the aiding helper).
    int32_t (*requestSnap)(VlAgpsData* pData, uint8_t keepTracking, FmAidingHelper helper);
    // CalcLOS: unit local vectors towards the channels' satellites at the time.
    int32_t (*calcLos)(VlTracking* pTracking, const AgpsTime* pTime, const FmSnapChannel* pChannels, int32_t count,
                       float (*pVectors)[3]);
    // The coherent correlator's maps of the satellites it missed (null: none kept).
    struct StcDiagnosticProfile* (*weakSearchArea)(VlAgpsData* pData);
    // Unified hot start and its coarse time synchronisation.
    const VlStateMachine* fineTimeSync;        // FineTimeSyncSM
    const VlStateMachine* lowQualitySolution;  // HandleLowQualitySolutionSM
    // The fine time synchronisation's HOW counters, flags and records cleared at the start.
    int32_t (*fineTimeSyncReset)(VlAgpsData* pData);
    // FmWaitSnapCompletion of one block of the running capture: its data out.
    int32_t (*waitSnapBlock)(VlAgpsData* pData, uint32_t timeoutMs, uint32_t blockIndex, const void** ppData);
    // VlHardwareSnapCancel of the running capture (the cancel word out).
    int32_t (*snapCancel)(VlAgpsData* pData, uint32_t* pCancelWord);
    // NcfixManagerAided on a request and its samples.
    int32_t (*aidedNcfixSearch)(VlAgpsData* pData, struct NcfixRequest* pRequest, const void* pSamples,
                                uint8_t** ppCursor, const struct NcfixAidedParams* pParams);
    // HypoVerification of earlier results against the samples.
    int32_t (*hypoVerification)(VlAgpsData* pData, const void* pSamples, RawResults* pEarlier,
                                const struct FmHypoParams* pParams);
    // VlOffboardNavigationPosition on the engine's navigation (data age 0).
    int32_t (*offboardNavigation)(VlAgpsData* pData, const RawResults* pSet, NavFixRecord* pFix, float* pAccuracy,
                                  int32_t altitudeMode, uint32_t modeWord);
    // Fixes after the fine time synchronisation.
    VlStateHandler updateSatellitesList;  // UpdateSatellitesList of the unified hot start
    // UseNavSolutionForSync: (mode 1 also re-stamps the calibration) its result.
    int32_t (*useNavSolutionForSync)(VlAgpsData* pData, uint32_t mode);
    // What the fine time synchronisation left for the fixes (biasFound, the
    // agreeing count, the HOW records); -3 with nothing, *pOut untouched.
    int32_t (*fineTimeSyncOutcome)(VlAgpsData* pData, struct VlFineTimeSyncOutcome* pOut);
    // The time correction's nanosecond word of the unified hot start.
    int32_t (*setTimeCorrectionNs)(VlAgpsData* pData, int32_t nanoseconds);
    // Autonomous cold start and its satellite search.
    VlStateHandler satellitesSearchInitialize;       // SatellitesSearchInitialize
    VlStateHandler refreshSatellites;                // RefreshSatellites
    VlStateGuard refreshSatellitesCond;              // RefreshSatellitesCond
    const VlStateMachine* refreshSatellitesMachine;  // RefreshSatellitesSM
    const VlStateMachine* satellitesVerification;    // SatellitesVerificationSM
    const VlStateMachine* sendTimeSyncNcfix;         // SendTimeSyncNcfixSM
    const VlStateMachine* findHow;                   // FindHowSM
    const VlStateMachine* calculateTime;             // CalculateTimeSM
    VlStateHandler saEphemerisRequest;               // SMA_SAEphemerisRequest
    VlStateHandler bcEphemerisSend;                  // SMA_BCEphemerisSend
    const VlStateMachine* sendJobsToProcess;         // SendJobsToProcessSM
    VlStateHandler checkIfTimeSynchronize;           // CheckIfTimeSynchronize
    VlStateHandler updateSatellitesResultsList;      // UpdateSatellitesResultsList
    const VlStateMachine* downloadData;              // DownloadDataSM
    const VlStateMachine* positionSync;              // PositionSyncSM
    // The additional search's job block emptied.
    int32_t (*clearAdditionSearchJob)(VlAgpsData* pData);
    // VlTrackingSetWorkPadParams on the engine's pad.
    int32_t (*bindNavWorkPad)(VlAgpsData* pData);
    // The mode's fixed pauses (us); -22 when cancelled.
    int32_t (*autonomousPause)(VlAgpsData* pData, uint32_t us);
    // Aiding verification and the hot start's capture jobs.
    // Almanac health bytes by PRN (33 bytes); negative without an almanac.
    int32_t (*almanacHealth)(VlAgpsData* pData, uint8_t* pHealth);
    // A job's zero-filled scratch block, tagged with the owner.
    int32_t (*jobScratchAllocate)(void** ppBlock, uint32_t bytes, const char* owner);
    // NCFIX_Mngr over a job's samples with its request, aiding list and
    // Doppler window word (the request's threshold word).
    int32_t (*jobAidedSearch)(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples,
                              uint32_t sampleBytes, void* pWorkPad, uint32_t workPadSize,
                              const volatile uint8_t* pCancel, RawResults* pSet, uint32_t windowWord);
    // AutonomousNCFix_Mngr over the PRNs not excluded (32 bytes, PRN - 1).
    int32_t (*jobUnaidedSearch)(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples,
                                uint32_t sampleBytes, const uint8_t* pExcluded, float driftLimitPpm, void* pWorkPad,
                                uint32_t workPadSize, const volatile uint8_t* pCancel, RawResults* pSet);
    // SpotCFixMngr over a coherent job's samples; its strong-find counter out.
    int32_t (*jobSpotSearch)(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples,
                             uint32_t sampleBytes, void* pWorkPad, uint32_t workPadSize,
                             const volatile uint8_t* pCancel, uint8_t skipAidingUpdate, RawResults* pSet,
                             int16_t* pStrongCount);
    // VlAgpsUpdateAiding: the list's Doppler refreshed from the measurements at the time.
    int32_t (*jobUpdateAiding)(VlAgpsData* pData, AgpsAiding* pList, AgpsTime time);
    // VlApiGpsDriftErrLimitGet at the time.
    int32_t (*driftErrLimit)(VlAgpsData* pData, float* pLimitPpm, AgpsTime time);
    // HOW search, time from bits and the autonomous verification and refresh.
    // One block of the strip capture correlated (STC_NC from the block's start
    // over the detection length, the navigation-measurement flag) and the
    // smeared satellites marked, into the set.
    int32_t (*stripBlockDetect)(VlAgpsData* pData, uint32_t blockIndex, uint16_t detectionMs, uint8_t navigation,
                                RawResults* pSet);
    // CutStripMngr: the channel's prompt samples of the block into the strip slot.
    int32_t (*stripBlockCut)(VlAgpsData* pData, uint32_t slotIndex, uint32_t channel, uint32_t blockIndex,
                             const SVDataCoarse* pMeasured);
    // VlHardwareSnapCancel: the running capture ends lengthMs after its start (0: now).
    int32_t (*snapCancelAt)(VlAgpsData* pData, uint32_t lengthMs);
    // Fine time synchronisation: its capture, HOW search and HOW correlation.
    // The unified hot start's fields the stage shares (VlUhsStageFields).
    int32_t (*ftsStageFields)(VlAgpsData* pData, struct VlUhsStageFields* pOut);
    VlStateHandler ftsSingleBlockWait;                      // SingleBlockWait of the unified hot start
    VlStateHandler ftsTerminate;                            // Terminate of the unified hot start
    int32_t (*ftsCopyResultsFromNcfix)(VlAgpsData* pData);  // CopyResultsFromNcfixSharedBuffer
    // FmRequestSnap of the capture with its aiding helper.
    int32_t (*ftsRequestSnap)(VlAgpsData* pData, FmAidingHelper helper);
    // One block's strip correlated (STC_NC, smeared satellites marked) into the set.
    int32_t (*ftsBlockStcNc)(VlAgpsData* pData, const uint8_t* pStrip, RawResults* pSet);
    // The running capture cut now (VlHardwareSnapCancel); also called from "JOBE".
    int32_t (*ftsSnapCancel)(VlAgpsData* pData);
    // The fixes after the synchronisation.
    VlStateHandler ftsInitialPosition;              // InitialPosition
    VlStateGuard ftsInitialPositionCond;            // InitialPositionSMCond
    const VlStateMachine* ftsRangeDopplerSolution;  // RangeDopplerSolutionSM
    VlStateGuard ftsRangeDopplerSolutionCond;       // RangeDopplerSolutionSMCond
    const VlStateMachine* ftsCompressSolution;      // CompressSolutionSM
    // Autonomous download: the loop's two captures and the frame jobs' states.
    const VlStateMachine* csTrackSatellites;     // CSTrackSatellitesSM
    const VlStateMachine* downloadSubFrame;      // DownloadSubFrameSM
    VlStateHandler downloadSubFrameProcessJobs;  // DownloadSubFrameProcessJobs
    VlStateHandler sendInitialPositionJob;       // SendInitialPositionJob
    VlStateGuard notNcfixCond;                   // NotNcfixCond (1: no NCFIX capture)
    // Aiding while tracking: the cycle's download machines.
    const VlStateMachine* awtHandleEphSF;      // HandleEphSF
    const VlStateMachine* awtHandleAlmanacSF;  // HandleAlmanacSF
    const VlStateMachine* awtDownloadTlm;      // DownloadTlm
    const VlStateMachine* awtNcfix;            // Ncfix
    // First fix of the autonomous start: the navigation's tracking entry on a
    // set (altitude-aiding word, navigation mode word); the fix out.
    int32_t (*firstFixNavigate)(VlAgpsData* pData, const RawResults* pSet, NavFixRecord* pFix, int32_t altitudeWord,
                                uint32_t modeWord);
    // ClearAlmanacPage25Data: (mode 0 the reception state, 1 everything); 0.
    int32_t (*clearAlmanacPage25Data)(VlAgpsData* pData, uint32_t mode);
    // HOW verification and NCFIX while tracking: the download captures' states they share.
    VlStateGuard awtPreSnapProcessCond;             // AWTPreSnapProcessCond
    VlStateGuard processEveryTrackingPeriodCond;    // ProcessEveryTrackingPeriodCond
    VlStateHandler detectSatellitesForNavSolution;  // DetectSatellitesForNavSolution
    VlStateHandler updateExitTrackingTables;        // UpdateExitTrackingTables
    // NCFIX while tracking: AutonomousNCFix_Mngr over the PRNs not excluded
    // (as jobUnaidedSearch) with the request's prediction list of candidates.
    int32_t (*jobCandidateSearch)(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples,
                                  uint32_t sampleBytes, const uint8_t* pExcluded, float driftLimitPpm, void* pWorkPad,
                                  uint32_t workPadSize, const volatile uint8_t* pCancel, RawResults* pSet);
};

extern const VlModeSeams kVlModeSeamsDefault;
// Tests point it at their own table to observe calls.
extern const VlModeSeams* gVlModeSeams;

// A state handler that calls the seam's handler when the state runs, so a
// state table built once follows the seams a test puts in place.
template <VlStateHandler VlModeSeams::*Field>
int32_t VlViaSeam(void* pUserData, void* pContext, int32_t previousResult)
{
    return (gVlModeSeams->*Field)(pUserData, pContext, previousResult);
}
template <VlStateGuard VlModeSeams::*Field>
int32_t VlGuardViaSeam(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    return (gVlModeSeams->*Field)(pUserData, pContext, jumpCount, previousResult);
}

// The flow manager's job table and pass machine as the modes fill them, and
// their rows by job type. The daemon's entry installs them before the start.
extern const FmModeTable kVlFmModeTable;
extern const FmJobTypeRow* const gFmJobTypes;
void VlModesInstall();

// Mode fields of the engine record kept here until it holds them.
struct VlModeRecord {
    uint8_t uhsMinSatsForSuccess;
    uint32_t visibleEphemerisSatMask;  // bit PRN-1: counted by the latest assessment
    AgpsTime latestHardwareTime;
    // Standby record.
    AgpsTime standbyRtc;  // RTC reading (week 0, seconds since 1970)
    AgpsTime standbyGps;  // hardware time at standby
    uint8_t initialWaitPending;
    uint8_t deleteAiding;
    uint8_t resultsCleared;
    uint8_t ultraHighSensitivity;
    uint16_t trackingSensitivity;
    uint32_t timeSyncPass;          // the autonomous start's time-synchronisation pass word
    uint8_t autonomousFreshSearch;  // the autonomous search starts afresh
    AgpsTime seedTime;              // the time the last calibration was seeded from
    VlHardwareTimeRef referenceCalibration;
    uint32_t autonomousRetries;             // consecutive failed autonomous starts in this pass
    VlAgpsAlmanacCollection almanacBackup;  // the last valid almanac file
    VlTrackingRegion track;                 // the tracking mode's session state
    VlTrackLoopRegion loop;                 // the tracking loop's counters and masks
    uint32_t lookForNewSatsSecond;          // second of week of the last look for risen satellites
};

// The engine's record of mode fields (one engine per process).
VlModeRecord* VlModeRecordOf(VlAgpsData* pData);
// Back to the engine-start values (initial aiding wait pending).
void VlModeRecordReset();

// The GPS time of a hardware-time reference.
AgpsTime VlModeGpsTime(const VlHardwareTimeRef& ref);

// The running capture's strip correlated into the set, its smeared and
// cross-correlated satellites removed over the work pad's first padBytes
// (the pad is cleared first): the correlation's or the removal's result.
int32_t VlModeStripToSet(VlAgpsData* pData, RawResults& set, uint32_t padBytes);

// Pause before a failed mode is run again (us); tests shorten it.
constexpr uint32_t VL_MODE_RETRY_WAIT_US = 1000000;
uint32_t VlModeRetryWaitGet();
void VlModeRetryWaitSet(uint32_t microseconds);
// Waits the retry pause on the flow manager's wake event, so a command,
// new aiding or the stop ends it early: -22 when the mode is cancelled or
// the stop is set, else 0.
int32_t VlModeRetryWait(VlAgpsData* pData);
