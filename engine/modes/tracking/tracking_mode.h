// The tracking mode's outer machines: "Tracking" (start, the cycle loop,
// end) and "TrackLoop" (one cycle: which capture it takes and the end of the
// cycle), plus the shared states other modes reuse (hardware recovery,
// temporary termination, a state that does nothing). Uses the engine core's
// exits, job executors and snap schedule through the mode seams; runs on
// "_FM_"; never leaves a verification job running over cleared state.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_STATE_STEP_FAILED = 0x80000;  // a step of this cycle failed
constexpr uint32_t FM_SNAP_KIND_ULTRA = 5;
constexpr uint32_t FM_SNAP_KIND_HOW = 9;
constexpr uint8_t FM_TRACKING_JOB_OWNER = 4;
// Job types of tracking.
constexpr uint8_t FM_JOB_NCFIX = 5;
constexpr uint8_t FM_JOB_AWT_LAST = 6;
constexpr uint8_t FM_JOB_HOW = 13;
constexpr uint8_t FM_JOB_EPH_BITS = 19;

extern const VlStateMachine kVlTrackingMachine;   // Tracking
extern const VlStateMachine kVlTrackLoopMachine;  // TrackLoop

// Shared states.
int32_t HandleHardwareRecovery(void* pUserData, void* pContext, int32_t previousResult);
int32_t TempTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t DummyState(void* pUserData, void* pContext, int32_t previousResult);

// States of Tracking.
int32_t UpdateRequiredFlags(void* pUserData, void* pContext, int32_t previousResult);
int32_t TrackingCleanJobs(void* pUserData, void* pContext, int32_t previousResult);
int32_t GlobalTrackInit(void* pUserData, void* pContext, int32_t previousResult);
int32_t TrackingTerminate(void* pUserData, void* pContext, int32_t previousResult);

// States and guards of TrackLoop.
int32_t AidingWhileTrackingCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t AdvanceDebugFileName(void* pUserData, void* pContext, int32_t previousResult);
int32_t SingleTrackRequestMultiSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t SingleTrackMakeDecision(void* pUserData, void* pContext, int32_t previousResult);
int32_t VerifyHowCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t TrackingLoopTerminate(void* pUserData, void* pContext, int32_t previousResult);
