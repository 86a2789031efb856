// Aiding while tracking: the sub-mode of the tracking loop that, cycle by
// cycle, puts one download capture (ephemeris or almanac subframe, TLM, or
// NCFIX search) in place of the ordinary tracking capture whenever such a
// capture starts within the tracking period, and otherwise tracks. The mode
// machine repeats the cycle machine while the satellites admit aiding; the
// download machines come from the mode seams. Uses the bookkeeping, the snap
// clock's schedule and the engine core's request updates; runs on "_FM_".
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/state_machine.h"

constexpr int32_t FM_AWT_CANCELLED = -22;
constexpr int32_t FM_AWT_TRACKING_EXIT = -19;
constexpr int32_t FM_AWT_TIME_INVALID = -4107;
constexpr uint32_t FM_AWT_TIME_RETRY_US = 10000;
constexpr uint32_t FM_AWT_PERIOD_UNIT_MS = 100;  // CONFIG/TRACKING/PERIOD unit

// FmAidingWhileTrackingMode (nested in TrackLoop) and its cycle AidingWhileTracking.
extern const VlStateMachine kVlAidingWhileTrackingMode;
extern const VlStateMachine kVlAidingWhileTrackingCycle;

// Mode machine.
int32_t AidingWhileTrackingInitilize(void* pUserData, void* pContext, int32_t previousResult);
int32_t AidingWhileTrackingSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
// 1 when the prediction list and the tracking state admit aiding while tracking.
int32_t SatsCondForAiding(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t AidingWhileTrackingLoopTermination(void* pUserData, void* pContext, int32_t previousResult);

// Cycle machine.
int32_t PrepareFlags(void* pUserData, void* pContext, int32_t previousResult);
int32_t CalculateMultiSnapsTime(void* pUserData, void* pContext, int32_t previousResult);
// Guards: 0 sends the cycle to the kind's download machine (snap kind set).
int32_t NotEphemerisCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t NotAlmanacCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t NotTlmCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t NotNcfixCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
// The subframe in which start + offset (s) falls, when it is due and of the
// asked kind (flag 1 ephemeris 1-3, 0 almanac 4-5): captureSubframeIndex set,
// the lookup's result. -3 when not; a failing lookup's own result.
int32_t CheckIfSubFrameRequired(VlAgpsData* pData, const AgpsTime* pStart, double offsetS, uint8_t flag);
int32_t ChooseTrackingSnapType(void* pUserData, void* pContext, int32_t previousResult);
int32_t AidingWhileTrackingTerminate(void* pUserData, void* pContext, int32_t previousResult);
