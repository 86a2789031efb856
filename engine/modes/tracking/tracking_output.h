// Tracking's watch over its measurement sets: the satellite-count
// statistics of the last captures, the output filter that engages while too
// few satellites are measured and releases with a hysteresis, and the
// navigation restart (and its HDOP-triggered form) once a capture is good
// enough to start from. Uses the engine record, the mode record's tracking
// region and the core's SNR average; runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr float FM_NAV_RESET_MIN_SNR = 18.0f;  // dB, corrected SNR a satellite needs to count

// After each correlated measurement set (the record's current one).
int32_t UpdateSatelliteCountStatistics(VlAgpsData* pData);
int32_t UpdateOutputFilter(VlAgpsData* pData);
// 1 when the set is good enough to restart the navigation from, else 0.
int32_t isSnapGoodForNavReset(VlAgpsData* pData, const RawResults* pSet);

// States and guards of the single-track loop.
int32_t RequestNavResetCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t RequestNavReset(void* pUserData, void* pContext, int32_t previousResult);
int32_t CheckHDopResetReqCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t CheckHDopResetReq(void* pUserData, void* pContext, int32_t previousResult);

// The window sums and the count history cleared (tracking start, sensitivity
// switch); the PRN mask history stays.
void VlTrackingClearSatCountStatistics(VlAgpsData* pData);
