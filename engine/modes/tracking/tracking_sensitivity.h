// Tracking's two sensitivities: HIGH (short captures, downloads allowed) and
// ULTRA-HIGH (long predicted-bit captures for very weak signals, downloads
// off). Counts bad HIGH and good ULTRA-HIGH captures, asks for a switch and
// performs it, re-correlating the last long capture when leaving ULTRA-HIGH.
// Uses the engine record, the mode record's tracking region, the core's SNR
// helpers and the mode seams' correlation; runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint16_t FM_SENSITIVITY_TRACK_PERIOD = 10;     // CONFIG/TRACKING/PERIOD after a switch
constexpr uint32_t FM_ULTRA_AIDING_DISABLE = 0x407;      // almanac, ephemeris, ionosphere, TLM
constexpr uint32_t FM_ULTRA_SNAP_MS = 1280;              // the long capture
constexpr uint32_t FM_ULTRA_SNAP_KIND = 5;               // its scheduled kind
constexpr uint32_t FM_RECORRELATE_MAX_MS = 512;          // integration of a re-correlation
constexpr uint32_t FM_RECORRELATE_STEP_MS = 20;          // one data bit
constexpr uint32_t FM_RECORRELATE_NO_CHANNELS_MS = 500;  // without channels

// Guard: user data 1 may switch HIGH -> ULTRA-HIGH, 0 only counts.
int32_t SwitchSensitivityCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
// Guard at the end of the download machines.
int32_t SwitchSensitivityCheckDecision(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SwitchSensitivity(void* pUserData, void* pContext, int32_t previousResult);
int32_t UltraHighCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
