// The modes' seams: one table of the mode machines, shared states and engine
// helpers that the selection calls but others build (the real function where
// it exists, else a stand-in that logs and fails with -3 after a bounded,
// cancellable pause, so a missing mode never spins "_FM_"), and the record of
// mode fields the engine record has no place for yet. Uses the engine record
// and the runtime; the stand-ins never touch the chip or a peer.
#pragma once

#include <cstdint>

#include "engine/aiding/almanac.h"
#include "engine/comm/comm_messages.h"
#include "engine/core/agps_data.h"
#include "engine/modes/track_loop_region.h"
#include "engine/modes/tracking_region.h"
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
};

extern const VlModeSeams kVlModeSeamsDefault;
// Tests point it at their own table to observe calls.
extern const VlModeSeams* gVlModeSeams;

// Mode fields of the engine record kept here until it holds them.
struct VlModeRecord {
    uint8_t fixValidSinceStandby;  // the stand-in's home of the navigation's byte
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

// Pause before a failed mode is run again (us); tests shorten it.
constexpr uint32_t VL_MODE_RETRY_WAIT_US = 1000000;
uint32_t VlModeRetryWaitGet();
void VlModeRetryWaitSet(uint32_t microseconds);
// Waits the retry pause on the flow manager's wake event, so a command,
// new aiding or the stop ends it early: -22 when the mode is cancelled or
// the stop is set, else 0.
int32_t VlModeRetryWait(VlAgpsData* pData);
