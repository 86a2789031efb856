// The two captures of each download cycle of the autonomous start: the
// 512-ms tracking capture that keeps the download list's measurements fresh
// (CSTrackSatellitesSM), and the subframe capture timed by the multi-snap
// scheduler (DownloadSubFrameSM) whose 512-ms blocks are detected one by one
// on "_FM_" and saved per satellite into collecting strip job slots, posted
// as frame jobs when the capture ends. Both feed the first-fix measurement
// history. Uses the autonomous region, the verification's strip detection
// and channel fill, the HOW search's strip cut and first-fix detection, the
// engine core's strip slots, snap service and SaveSnapResultsSM; the frame
// jobs' posting comes through the mode seams.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_DLC_BLOCK_STEP_MS = 512;
constexpr uint16_t FM_DLC_DETECTION_MS = 512;
constexpr uint8_t FM_DLC_ALIGNMENT = 60;
constexpr uint8_t FM_DLC_RANGE_GATES = 15;
constexpr uint32_t FM_DLC_FIRST_SUBFRAME_MS = 6220;  // target subframe 1
constexpr uint32_t FM_DLC_NEXT_SUBFRAME_MS = 5020;   // target subframes 2 and 3
constexpr uint32_t FM_DLC_SHORT_MS = 3072;           // later subframes, or nothing due
constexpr uint32_t FM_DLC_EARLY_BLOCKS = 5;          // blocks 0..5 count as early
constexpr int32_t FM_DLC_CAPTURE_CUT = -104;

// Length (ms) of a subframe capture aimed at subframe index k (0..4) with the
// PRN mask of the satellites due for it.
uint32_t FmDownloadCaptureLength(uint8_t subframeIndex, uint32_t dueMask);
// The PRN mask due for subframe index k (0 beyond subframe 3).
uint32_t FmDownloadDueMask(VlAgpsData* pData, uint8_t subframeIndex);

// The download list's channels (subframe captures: the snap service's SNR
// and the code phase at the capture start) and one noise channel for an odd
// count, two for an even one. 0; -8 when they do not fit.
int32_t FillDownloadChannels(VlAgpsData* pData, bool subframeCapture);

// Aiding helpers (run by FmRequestSnap just before the capture).
int32_t TrackSatellitesAidingHelper(VlAgpsData* pData);
int32_t DownloadSubFrameAidingHelper(VlAgpsData* pData);

// States (user data of the request states: the aiding helper).
int32_t CSTrackSatellitesPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t TrackSatellitesRequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t CSTrackSatellitesSnapWait(void* pUserData, void* pContext, int32_t previousResult);
int32_t TrackSatellitesDetect(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadSubFramePrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadSubFrameRequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadBlockSnapWait(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadBlockDetect(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadBlockSaveCodePhase(void* pUserData, void* pContext, int32_t previousResult);

// Guards: the block loop (the runner's repetition count is the block index)
// and the first-fix history of even blocks with 3 or more satellites.
int32_t DownloadBlockCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SaveMeasueHistoryCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);

extern const VlStateMachine kVlCSTrackSatellitesMachine;  // CSTrackSatellitesSM
extern const VlStateMachine kVlDownloadSubFrameMachine;   // DownloadSubFrameSM
extern const VlStateMachine kVlDownloadBlockMachine;      // DownloadBlockSM
