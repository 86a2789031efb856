// The single-track loop's judgement of a cycle: the pre- and post-capture
// fix guards, the exit table (code-window widening and leaving tracking when
// too few satellites make the fix), the failure counter that sends the
// engine to hot start, unified cold start or the autonomous start, and the
// cycle counters. Uses the engine core's exits and the tracking regions of
// the mode record; runs on "_FM_"; never touches the chip itself.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_EXIT_THRESHOLDS[4] = {300, 600, 200, 100};
constexpr uint8_t FM_EXIT_HOLD_OFF = 30;
constexpr uint32_t FM_TRACK_FAIL_LIMIT = 5;    // absorbed failed cycles in a row
constexpr uint32_t FM_HOW_FAIL_LIMIT = 2;      // failed HOW bias checks absorbed
constexpr uint32_t FM_REJECTED_FIX_LIMIT = 9;  // rejected fixes absorbed

constexpr uint8_t FM_TRACK_RANGE_GATES_NARROW = 9;
constexpr uint8_t FM_TRACK_RANGE_GATES_WIDE = 15;
constexpr uint32_t FM_TRACK_SNAP_MAX_HIGH_MS = 512;
constexpr uint32_t FM_TRACK_SNAP_ULTRA_MS = 1280;
constexpr uint32_t FM_EPH_BITS_MIN_SNAP_MS = 440;

extern const VlStateMachine kVlSingleTrackMachine;  // SingleTrack

// Updates the accumulator from the fix; 1 stay, 0 leave tracking.
int32_t UpdateExitTrackTable(VlAgpsData* pData, uint32_t* pAccumulator, const NavFixRecord* pFix, uint32_t period);

int32_t SingleTrackPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t SingleTrackRequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t PreSnapProcessCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SwitchToPostProcessingOnFailure(void* pUserData, void* pContext, int32_t previousResult);
int32_t PostSnapProcessCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t FirstCoherentSnapSanityCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t FirstCoherentSnapSanity(void* pUserData, void* pContext, int32_t previousResult);
// 1 when this capture verifies predicted ephemeris bits (and is long enough).
int32_t EphemerisBitsVerificationCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SingleTrackCheckCriteria(void* pUserData, void* pContext, int32_t previousResult);
int32_t UpdateFailureCounter(void* pUserData, void* pContext, int32_t previousResult);
int32_t SingleTrackTerminate(void* pUserData, void* pContext, int32_t previousResult);
