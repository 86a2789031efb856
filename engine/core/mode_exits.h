// Shared state actions of the mode machines and the mode exits: capture
// preparation, request and wait, cancellation checks, job waits, hardware
// recovery after a cut capture, and leaving a mode towards another. Every
// action has the state-action form (user data, record, previous result) and
// returns -22 at once when cancelled. Uses the snap service, engine time,
// hardware, job executors and the aiding data manager; runs on "_FM_".
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

constexpr int32_t kFmCancelled = -22;
constexpr int32_t kFmModeExit = -19;
constexpr uint32_t kFmSnapWaitMarginMs = 300;
constexpr uint32_t kFmSnapHoldupS = 20;
constexpr uint32_t kFmSnapKindSearchMore = 4;
constexpr uint32_t kFmScheduledKinds = 11;  // rows of the scheduled-snap table
constexpr uint32_t kFmNoSnapTypeIndex = 11;
constexpr uint32_t FM_SNAP_HOLDUP_HELD = 0x2;
constexpr int32_t kFmRecoveryAfterCancel = -104;

// The modes' hardware recovery state (HandleHardwareRecovery); set by the
// modes when they start. Without it the engine's own recovery runs.
extern int32_t (*gVlFmHandleHardwareRecovery)(void* pUserData, void* pContext, int32_t previousResult);

// Mode exits.
int32_t FmTrackingExit(VlAgpsData* pData, VlHardwareTimeRef lastGood);  // -19
int32_t ExitToHs(VlAgpsData* pData);
int32_t ExitToHotStart(VlAgpsData* pData);
int32_t ExitToUnifiedColdStart(VlAgpsData* pData);
int32_t ExitToAutonomous(VlAgpsData* pData);  // does not end the running mode

// State actions (user data: the state's aiding helper where one is taken).
int32_t FmServicePrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t RequestNoneTrackingSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t SearchMoreSatellitesRequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t FmServiceSnapWait(void* pUserData, void* pContext, int32_t previousResult);
// FmServiceSnapWait, then the capture's samples become the bit decoder's strip.
int32_t TrackSatellitesSnapWait(void* pUserData, void* pContext, int32_t previousResult);
// -22 when the mode is cancelled; else the bit detector set up in the
// engine's work pad, the decoder's count cleared and its data behind the
// pad's first word.
int32_t DecodingInitilize(void* pUserData, void* pContext, int32_t previousResult);
int32_t SearchMoreSatellitesPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectSatellitesPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t CheckSnapHoldupTime(void* pUserData, void* pContext, int32_t previousResult);
int32_t FirstBlockCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t FineDetectSatellitesInitilize(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectSatellitesTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t SearchMoreSatellitesSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t CreateReqSatsList(void* pUserData, void* pContext, int32_t previousResult);
int32_t CheckDownloadList(void* pUserData, void* pContext, int32_t previousResult);
int32_t SMA_SAEphemerisRequest(void* pUserData, void* pContext, int32_t previousResult);
int32_t SMA_BCEphemerisSend(void* pUserData, void* pContext, int32_t previousResult);
int32_t CancelSnapRecovery(void* pUserData, void* pContext, int32_t previousResult);
// Sends the TLM, then the ephemeris collection to the file outputs; the second send's result.
int32_t SaveNewDataToFileState(void* pUserData, void* pContext, int32_t previousResult);

// The engine's satellite detection in one capture (DetectAutonomousSatellitesSM):
// capture set-up, request with the prepared list, wait, the requested
// satellites' list and the detection; any failure goes to its last state.
// It leaves the found satellites in the measurement set.
extern const VlStateMachine kVlDetectAutonomousSatellitesMachine;

// Helpers.
int32_t VlFmSnapCancelImmediately(VlAgpsData* pData);
int32_t FMPowerDownUp(VlAgpsData* pData, float driftPpm, uint8_t advanceHop);
int32_t ResetHardwareOnEmptySnap(VlAgpsData* pData, const RawResults* pSet, float snrLevel);
// 0 and the row of the first scheduled snap of the kind; -3 and 11 otherwise.
int32_t VlAgpsGetSnapTypeIndex(const VlAgpsData* pData, uint32_t kind, uint32_t* pIndex);
int32_t VlFmWaitForDownloadDataJobs(VlAgpsData* pData);
int32_t VlFmEmptyJobExecutors(VlAgpsData* pData);
// Waits (us per wait) on "_FM_"'s wake event until the aiding type's initial
// update is done: 0; -15 when a wait times out first; -22 when the mode is
// cancelled; -1 without a manager or a flow-manager thread.
int32_t WaitForInitialUpdate(VlAgpsData* pData, uint32_t timeoutUs, uint32_t typeMask);
uint32_t ColdStartDelayCalculate(uint32_t a, uint32_t b);
// One DATA message of the type carrying the aiding collection of the aiding
// type, stamped with the engine time; in test mode nothing is sent and the
// collection lookup's result is returned.
int32_t SaveNewDataToFileFunc(VlAgpsData* pData, uint16_t messageType, uint32_t aidingType, uint8_t kind);
