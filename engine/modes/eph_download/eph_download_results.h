// Results of the ephemeris-download handlers that no mode machine runs: the
// pre-sync capture's check, the best capture's measurement set, the
// first-fix history of the download blocks and the posting of the filled
// strip slots. Works on the autonomous region and the handlers' state
// record; the jobs go through the mode seams; runs on "_FM_".
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t FM_ED_PRESYNC_MIN_DETECTIONS = 3;
constexpr double FM_ED_BEST_SET_SPACING_S = 5.0;

// Detection of the block of the running capture (the strip correlation and
// the smeared satellites) into the current set, stamped with the block's
// time. The first also traces the measurements, refreshes the listed
// satellites it detected and publishes on the blocks of the tracking
// period; the pre-sync form detects its single capture, updates the SNR
// scale factors and publishes likewise. -3 when nothing was detected.
int32_t EphDownloadDetectSatellites(void* pUserData, void* pContext, int32_t previousResult);
int32_t EphDownloadDetectSatellitesForNavSolution(void* pUserData, void* pContext, int32_t previousResult);
int32_t PerformPreSyncSnapDetectSatellites(void* pUserData, void* pContext, int32_t previousResult);

// At least 3 detections of the current set go into ephemerisDecodedMask
// (0); fewer count a failure (-3).
int32_t CheckPreSyncSnapResults(void* pUserData, void* pContext, int32_t previousResult);
// 1 when the current set beats the kept best one (more satellites, or more
// decoded ones) and is at least 5 s from it; 1 with no best set kept.
int32_t SaveBestResultsCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SaveBestSnapRawResutls(void* pUserData, void* pContext, int32_t previousResult);
// The current set stamped with its block's time (capture start + block
// index x block length) pushed into the measurement history.
int32_t SaveMeasueHistory(void* pUserData, void* pContext, int32_t previousResult);
// The additional search's finds (once its job is free) into the download
// and prediction lists with subframes 1 to 3 needed; prediction entries of
// satellites not listed dropped and the list compacted; the finds
// published. 0, -22 on cancel.
int32_t ProcessNcfixSFResults(void* pUserData, void* pContext, int32_t previousResult);
int32_t LteProcessResults(void* pUserData, void* pContext, int32_t previousResult);
// The additional search job 7 on "JENF" over the last capture's samples for
// the satellites not yet listed (9 less the listed ones).
int32_t SendAdditionNcfixJob(void* pUserData, void* pContext, int32_t previousResult);
// The strips of the due satellites' channels (noise channels left out) saved
// block by block, each satellite's first detection and early blocks counted.
int32_t SaveContinuesCodePhase(void* pUserData, void* pContext, int32_t previousResult);
// Every filled strip slot posted as a frame job on "JOBE".
int32_t HandleSubFrameProcessJobs(void* pUserData, void* pContext, int32_t previousResult);
