// Adaptive capture length while tracking: before an ordinary capture the
// capture and integration length are chosen from two threshold tables
// (coherent and non-coherent) and a short history of the SNR of the k-th
// strongest satellite; after each capture the newest SNR joins the history.
// Uses the engine record, the mode record's tracking region and the core's
// SNR list; runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t FM_ADAPTIVE_ROWS = 5;
constexpr uint16_t FM_ADAPTIVE_LENGTHS[FM_ADAPTIVE_ROWS] = {512, 256, 128, 80, 64};  // ms
// Minimum SNR (dB) of each row, from the compiled defaults.
constexpr float FM_ADAPTIVE_MIN_SNR_COHERENT[FM_ADAPTIVE_ROWS] = {17.0f, 23.0f, 28.0f, 36.0f, 37.0f};
constexpr float FM_ADAPTIVE_MIN_SNR_NON_COHERENT[FM_ADAPTIVE_ROWS] = {22.0f, 28.0f, 31.0f, 39.0f, 40.0f};
constexpr uint16_t FM_ADAPTIVE_MAX_MS = 512;
constexpr uint16_t VLAGPS_DEFAULT_MIN_COHERENT_INTEGRATION_LENGTH = 128;      // ms
constexpr uint16_t VLAGPS_DEFAULT_MIN_NONE_COHERENT_INTEGRATION_LENGTH = 80;  // ms
constexpr float FM_ADAPTIVE_EMPTY_SNR = 100.0f;

// Guard: an ordinary fine-time capture of at most 512 ms.
int32_t AdaptiveSnapLengthCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t AdaptiveSnapAdjustLength(void* pUserData, void* pContext, int32_t previousResult);
// 0, -8 with fewer than 3 aided satellites, -22 cancelled, -1 no context.
int32_t AdaptiveSnapGetData(void* pUserData, void* pContext, int32_t previousResult);

// Threshold of the current length's row (which 1), the next longer (0) or
// the next shorter row (2); 0 when the length is in no row.
float AdaptiveSnapSNRByIntegrationGet(VlAgpsData* pData, uint32_t coherent, uint32_t which);
// One step longer (or the switched length): 1 and *pLength, else 0.
int32_t GetAdaptiveSnapIntegrationUp(VlAgpsData* pData, float h, float threshold, uint32_t coherent, uint16_t minLength,
                                     uint16_t* pLength);
// The length for a change to coherent (1) or non-coherent (0) integration.
int32_t AdaptiveSnapNextIntegrationSwitchBitsModeGet(VlAgpsData* pData, uint32_t coherent, uint16_t minLength,
                                                     uint16_t* pLength);
// Ten values of 100.0, index and count 0.
void VlAdaptiveSnapHistoryClear(VlAgpsData* pData);
