// The signal test: the production-line measurement that finds a satellite in
// a short raw capture, then tracks it with 512-ms correlator captures until
// cancelled, reporting one satellite's smoothed level per capture as
// SAT-INFO-RESULT (kept within +/-3 dB, empty when none is seen). Uses the
// engine core's capture states and the mode seams for detection; runs on
// "_FM_", posts no job and never sends in test mode.
#pragma once

#include <cstdint>

#include "engine/comm/comm_messages.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

constexpr float FM_SIGNAL_TEST_NO_LEVEL = -1.0f;
constexpr float FM_SIGNAL_TEST_OFFSET_DB = 20.0f;     // measured SNR to reported level
constexpr float FM_SIGNAL_TEST_HYSTERESIS_DB = 3.0f;  // the level holds within this
constexpr int32_t FM_SIGNAL_TEST_OWNER = 5;           // executors' owner: other modes' jobs are dropped
constexpr uint32_t FM_SIGNAL_TEST_SNAP_KIND = 11;
constexpr uint32_t FM_SIGNAL_TEST_TRACK_MS = 512;
constexpr uint32_t FM_SIGNAL_TEST_MAX_SATS = 4;  // measured satellites given channels
constexpr uint8_t FM_SIGNAL_TEST_GATES = 15;

// Signal-test state the engine record has no place for.
struct VlSignalTestState {
    float satSnr;  // reported level (dB); FM_SIGNAL_TEST_NO_LEVEL = none yet
    float avgSnr;  // running two-point average
    uint16_t noSatelliteCount;
    uint16_t blockIndex;  // block of the current capture
    uint8_t bitSyncDone;
    uint16_t thresholdWord;         // the request's detection threshold word
    uint8_t dopplerLimitSelection;  // the detection's Doppler-limit byte
    uint8_t reprocessing;           // the time synchronisation's reprocessing byte
    uint8_t verification;           // the autonomous search's verification byte
    // The configured threshold word and Doppler-limit byte the detection
    // returns to (no configuration key sets them yet).
    uint16_t configuredThreshold;
    uint8_t configuredDopplerLimit;
    AgpsTime referenceTime;  // the reference time record the bit alignment sets
};

VlSignalTestState* VlSignalTestStateOf(VlAgpsData* pData);
void VlSignalTestStateReset();

// The level to report for a new reading (dB, offset already added); updates
// the smoothing state.
float SignalTestLevel(VlSignalTestState* pState, float level);

extern const VlStateMachine kVlSignalTestMachine;                  // SignalTestSM
extern const VlStateMachine kVlFindSatellitesMachine;              // FindSatellitesSM
extern const VlStateMachine kVlTrackSatellitesMachine;             // TrackSatellitesSM
extern const VlStateMachine kVlTrackSatellitesHandleBlockMachine;  // TrackSatellitesHandleBlockSM

int32_t SendOutputMsg(VlAgpsData* pData);
int32_t SendEmptyOutputMsg(VlAgpsData* pData);
// Channels of a tracking capture: two per measured satellite (at most four)
// covering adjacent code stretches, then the noise references.
int32_t FindHowAidingHelper(VlAgpsData* pData);

int32_t SignalTestCleanJobs(void* pUserData, void* pContext, int32_t previousResult);
int32_t SignalTestInitilize(void* pUserData, void* pContext, int32_t previousResult);
int32_t SignalTestPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindSatellitesCheckResults(void* pUserData, void* pContext, int32_t previousResult);
int32_t SignalTestPrepareVerifySnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t TrackSatellitesPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t SyncSystemBitDetectSatellites(void* pUserData, void* pContext, int32_t previousResult);
int32_t SignalTestTerminate(void* pUserData, void* pContext, int32_t previousResult);
// The terminate states: the previous result handed on.
int32_t FindSatellitesTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t TrackSatellitesTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t TrackSatellitesHandleBlockTerminate(void* pUserData, void* pContext, int32_t previousResult);
