// Tracking fix preparation: large measurement sets are thinned by elevation
// before the navigation fix, keeping at least six satellites and the removed
// entries for the cycle. Uses the capture request's aiding list and the mode
// record; runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t FM_ELEVATION_FILTER_MIN_SATS = 6;
constexpr uint32_t FM_ELEVATION_FILTER_MAX_REMOVED = 16;
// Aiding-list elevation units per radian (65535 = 90 degrees).
constexpr double FM_ELEVATION_UNITS_PER_RAD = 41720.876782109444;

// Entries FilterByElevation removed in the current cycle.
struct VlLowElevationStore {
    uint8_t count;
    SVDataCoarse entries[FM_ELEVATION_FILTER_MAX_REMOVED];
};
VlLowElevationStore* VlLowElevationStoreOf(VlAgpsData* pData);

// 1 when the measurement set holds more than six satellites.
int32_t FilterByElevationCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
// Removes the satellites at or below CONFIG/ELEVATION-LIMIT (the lowest first
// when fewer than six would remain): previousResult, -22 when cancelled.
int32_t FilterByElevation(void* pUserData, void* pContext, int32_t previousResult);
