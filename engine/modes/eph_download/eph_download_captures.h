// Captures and channels of the ephemeris-download handlers that no mode
// machine runs: the subframe capture and its request, the tracking and
// pre-sync strip captures, the channel set-up of the download list's
// satellites with their noise channels, the choice of the subframe capture
// and the block loop. Built on the download captures, the aiding while
// tracking's capture request and block wait, and the download loop's
// subframe choice; runs on "_FM_".
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t FM_ED_MIN_CHANNELS = 6;  // noise channels fill up to this many

// Aiding helpers (FmAidingHelper): one channel per download-list entry, then
// one or two noise channels and more until there are at least 6; the
// pre-sync form with exactly one noise channel. 0; -1 for a null record; -8
// when the channels do not fit.
int32_t EphDownloadSFAidingHelper(VlAgpsData* pData);
int32_t PreSyncAidingHelper(VlAgpsData* pData);

// States (user data of the request states: the aiding helper).
int32_t SubFramePrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t SubFrameRequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t PrepareTrackSatsSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t RequestTrackSatsSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t TrackSatsSnapSnapWait(void* pUserData, void* pContext, int32_t previousResult);
// A single 1024-ms strip capture timed by the snap service itself.
constexpr uint32_t FM_ED_PRESYNC_CAPTURE_MS = 1024;
constexpr float FM_ED_PRESYNC_OFFSET_S = 0.68f;
constexpr uint8_t FM_ED_PRESYNC_REPETITION = 1;
int32_t PreparePreSyncTrackSatsSnap(void* pUserData, void* pContext, int32_t previousResult);
constexpr uint8_t FM_ED_PRESYNC_SPAN_MS = 2;
// The raw NCFIX capture of kind 4 with the lengths as they were, and its
// request (keeping the tracking).
int32_t EphNCFixPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t EphRequestNcfixSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t EphDownloadCalculateMultiSnapsTime(void* pUserData, void* pContext, int32_t previousResult);
// The block wait: the capture's first-block flag cleared, -104 once the
// hardware asks for recovery.
constexpr int32_t FM_ED_RECOVERY_NEEDED = -104;
int32_t HandleBlocksSnapWait(void* pUserData, void* pContext, int32_t previousResult);

// Guards. 0 chooses the subframe capture (kind 2 at subframe 1, else kind 1
// at subframe 2 or 3, starting within 1500 ms with the subframe due).
int32_t NotDownloadFrameCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
// 1 while the block index (the jump count) is below the capture's blocks.
int32_t DownloadSingleBlockCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);

// The subframe at the schedule row's start + offset (s), when due: of kind 2
// (long, subframe 1) or kind 1 (short, subframes 2 and 3). The lookup's
// result, -3 when it does not fit.
int32_t CheckIfLongSubFrameRequired(VlAgpsData* pData, uint32_t row, const VlHardwareTimeRef* pStart, double offset);
int32_t CheckIfShortSubFrameRequired(VlAgpsData* pData, uint32_t row, const VlHardwareTimeRef* pStart, double offset);
