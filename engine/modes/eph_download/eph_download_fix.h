// The bounds and first-fix decisions of the ephemeris-download handlers
// that no mode machine runs: the 900-s limit of the download, the guards of
// the download and of the first fix, the end of the download, the
// acceptance of an initial position by its DOPs, history and tries, and the
// first fix and file saving, which are those of the autonomous start's
// hand-over. Works on the autonomous region and the handlers' state record;
// runs on "_FM_".
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

// Keeps the download's start (again from now when the hardware time went
// back); 900 s after it leaves to the autonomous start (ExitToAutonomous),
// waits for the jobs of both executors and gives -22. Else 0; a failed time
// reading's result.
int32_t CheckEphDownloadDuration(void* pUserData, void* pContext, int32_t previousResult);
constexpr uint32_t FM_ED_FIX_MIN_DECODED = 3;
constexpr double FM_ED_FIX_RETRY_S = 6.0;
// 1 when ephemerisDecodedMask holds 3 satellites, the history 3 sets of them
// and the last attempt is at least 6 s old; the attempt's time is kept.
int32_t SyncSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
// 1 while the first fix is not yet possible (the download goes on).
int32_t DownloadDataCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t DownloadDataTermination(void* pUserData, void* pContext, int32_t previousResult);

constexpr uint32_t FM_ED_POSITION_HISTORY = 16;
constexpr uint32_t FM_ED_POSITION_HISTORY_POOR_DOP = 20;
constexpr double FM_ED_POSITION_POOR_DOP = 10.0;
// Sets of history an initial position needs with these DOPs (PDOP, HDOP,
// VDOP): 16, or 20 when one of them is 10 or more.
uint32_t EphInitialPositionHistoryNeeded(const double* pDops);
constexpr uint32_t FM_ED_POSITION_MAX_TRIES = 6;
// The decision on an initial position solved with solveResult: 0 accepted
// (the tries start again); -3 another try; after more than 6 tries the
// autonomous start (ExitToAutonomous) and -22.
int32_t CalcInitialPositionDecide(VlAgpsData* pData, int32_t solveResult, const double* pDops, uint32_t historyCount);

int32_t ClockBiasFineSync(void* pUserData, void* pContext, int32_t previousResult);
int32_t CalculateFirstFix(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveLocalFiles(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveRawAidingFiles(void* pUserData, void* pContext, int32_t previousResult);
int32_t InitialPositionCheckStatus(void* pUserData, void* pContext, int32_t previousResult);
