// The almanac check of the first tracking cycle and the look for newly risen
// satellites: compares what the almanac and the ephemeris put above the
// horizon, erases and re-requests a wrong almanac, and marks risen satellites
// without ephemeris for collection. Uses the navigation's predictions, the
// aiding data manager and the communication manager; runs on "_FM_" only and
// never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/navigation/agps_aiding.h"

constexpr double FM_ALMANAC_CHECK_EPHEMERIS_MASK = 0.05235987755982989;  // 3 degrees
constexpr uint32_t FM_ALMANAC_CHECK_MISSING_LIMIT = 3;                   // more: the almanac is wrong
constexpr double FM_AIDING_ELEVATION_UNITS_PER_RAD = 41720.876782109444;

// Both lists predicted at the engine time: above 0 by almanac only, above 3
// degrees by ephemeris only. 0.
int32_t CalcAidingByAlmanacAndEphemeris(VlAgpsData* pData, AgpsAiding* pAlmanac, AgpsAiding* pEphemeris);
// *pAgree := 1 when an ephemeris satellite is in the almanac list; *pValid :=
// 0 when more than 3 are absent although their almanac is current. 0.
int32_t CheckAlmanacValidation(VlAgpsData* pData, const AgpsAiding* pAlmanac, const AgpsAiding* pEphemeris,
                               uint8_t* pAgree, uint8_t* pValid);
// Tracking start: the download list keeps only satellites above the horizon
// by almanac alone that still need a subframe and have no decoded ephemeris;
// needs already met are withdrawn and the extracted data of satellites no
// longer collected (or of subframes still needed) are cleared. 0.
int32_t checkAWTRequiredflags(VlAgpsData* pData);
// The download list rebuilt from the satellites of the above-horizon list
// that still want collecting. 0.
int32_t updateAWTDownloadList_Updated(VlAgpsData* pData, AgpsAiding aboveHorizon);
// Guard: 1 in the first tracking cycle.
int32_t CheckAndUpdateAlmanacDataCond(void* userData, void* context, int32_t jumpCount, int32_t previousResult);
// State: the check, the erase and the hard-coded almanac request. 0.
int32_t CheckAndUpdateAlmanacData(void* userData, void* context, int32_t previousResult);
// State: at most once per period, risen satellites without ephemeris get
// subframes 1 to 3 marked as needed.
int32_t LookForNewSatsAbove(void* userData, void* context, int32_t previousResult);
