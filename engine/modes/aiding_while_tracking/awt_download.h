// Download captures while tracking: one long correlator-strip capture
// delivered in 512-ms blocks, aimed at the subframe (or, for TLM, the start
// of the subframe) that carries the missing data. The three machines
// (ephemeris subframes, almanac subframes, TLM) prepare and request the
// capture, run a per-block machine that waits for each block, detects the
// satellites, saves their strips and keeps the tracking fix going, and
// post one decoding job per filled strip slot to "JOBE" at the end. Uses
// the snap service through the mode seams, the channel set-up's aiding
// helpers and the tracking mode's shared states; runs on "_FM_".
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_AWT_SUBFRAME_SNAP_MS = 5320;  // 10 blocks of 512 ms and one of 200 ms
constexpr uint32_t FM_AWT_TLM_SNAP_MS = 1344;       // 2 blocks of 512 ms and one of 320 ms
constexpr uint32_t FM_AWT_BLOCK_MS = 512;
constexpr uint8_t FM_AWT_REPETITION = 60;
constexpr uint8_t FM_AWT_SPAN_MS = 2;
constexpr uint32_t FM_AWT_LAST_SUBFRAME_BLOCK = 10;
constexpr uint32_t FM_AWT_LAST_TLM_BLOCK = 2;
constexpr uint8_t FM_AWT_JOB_TLM = 6;
constexpr int32_t FM_AWT_JOB_PRIORITY = 3;
constexpr uint16_t FM_AWT_TLM_MIN_BLOCKS = 3;
constexpr uint8_t FM_AWT_MAX_SUBFRAME_JOB = 4;

namespace vlawt {

// A download capture's request: strips of 512-ms blocks over lengthMs, the
// last-detection table cleared, the start and lead of the kind's schedule
// row when a multi-snap schedule is set. The schedule lookup's result.
int32_t FillRequest(VlAgpsData* pData, uint32_t lengthMs, uint32_t kind);

// States of the download machines.
int32_t PrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadTlmPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
// User data: a VlAwtHelperRef naming the capture's aiding helper.
int32_t RequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t RequestSnapOnHow(void* pUserData, void* pContext, int32_t previousResult);
int32_t AWTPreSnapProcessCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t ProcessBlockSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t ProcessTlmBlocksCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
// Posts the filled slots: 0, or the first failure (a refused addition, whose
// slot is freed again, or -8 for a slot filled with a subframe index above 4).
int32_t ProcessJobs(void* pUserData, void* pContext, int32_t previousResult);
// The same for TLM slots (slots with fewer than 3 blocks are released).
int32_t ProcessTlmJob(void* pUserData, void* pContext, int32_t previousResult);
int32_t UpdateBias(void* pUserData, void* pContext, int32_t previousResult);
// States of the per-block machines.
int32_t SnapWait(void* pUserData, void* pContext, int32_t previousResult);
// 1 on the blocks that fall on the tracking period (every block when the
// period is below one second).
int32_t ProcessEveryTrackingPeriodCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t PredictNextBlockSnapTime(void* pUserData, void* pContext, int32_t previousResult);

struct VlAwtHelperRef {
    FmAidingHelper helper;
};

}  // namespace vlawt

extern const VlStateMachine kVlAwtHandleEphSFMachine;        // HandleEphSF
extern const VlStateMachine kVlAwtHandleAlmanacSFMachine;    // HandleAlmanacSF
extern const VlStateMachine kVlAwtDownloadTlmMachine;        // DownloadTlm
extern const VlStateMachine kVlAwtProcessEphBlockMachine;    // ProcessEphBlock
extern const VlStateMachine kVlAwtProcessAlmanacBlockMachine;  // ProcessAlmanacBlock
extern const VlStateMachine kVlAwtProcessTlmBlocksMachine;   // ProcessTlmBlocks
