// Tracking fix: large measurement sets thinned by elevation (keeping six),
// the navigation fix of each capture with its drift, time and output upkeep,
// and the saving of a good fix as the next start's position and time. Uses
// the core's fix call, engine time, drift calibration and result history;
// runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/dsp/clock_bias.h"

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

// The fix of a tracking capture, and what a good fix leaves for the next start.
constexpr double FM_FIX_ALTITUDE_MAX_M = 6000.0;
constexpr double FM_FIX_ALTITUDE_MIN_M = -450.0;
constexpr double FM_FIX_RESET_HDOP_LIMIT = 5.0;
constexpr uint32_t FM_FIX_REF_LOCATION_ERROR_M = 30;
constexpr uint32_t FM_FIX_ULTRA_SNAPSHOT_MS = 1280;

// Time sources of CheckAndSaveInitialParams.
constexpr uint32_t FM_FIX_TIME_NONE = 0;
constexpr uint32_t FM_FIX_TIME_CAPTURE = 1;
constexpr uint32_t FM_FIX_TIME_HARDWARE = 2;

// Single-track state: the fix of the capture, with drift, time and output upkeep.
int32_t SingleTrackNavSolution(void* pUserData, void* pContext, int32_t previousResult);
// The same fix without estimating the clock bias (captures handled block by block).
int32_t DisableBiasNavSolution(void* pUserData, void* pContext, int32_t previousResult);
// The drift calibration's step after a tracking fix (the window counts the
// fix's own satellites): false when tracking must leave for hot start.
bool VlTrackingDriftStep(VlAgpsData* pData);
// Chips by which the channels' replicas, which run on the crystal, stand
// behind a block that starts startMs into a capture on the drift-corrected
// milliseconds the request programmed: the code phases the fix wants in the
// capture's frame are the measured ones less this.
double VlBlockReplicaRunOnChips(float driftPpm, int32_t startMs);
// Moves the set's code phases by chips, within the code's 1023.
void VlShiftCodePhases(RawResults& set, double chips);
// Stores a valid fix as the next start's position and time and asks "MANT"
// to save them when due: 0, or the hardware-time error.
int32_t CheckAndSaveInitialParams(VlAgpsData* pData, uint32_t timeSource);
// Orders the measurement set as the aiding list's ephemeris order: previousResult.
int32_t UpdateResultsByEphemeris(void* pUserData, void* pContext, int32_t previousResult);
// Diagnostic hook: prints nothing.
int32_t VlAgpsPrintSolutionParams(VlAgpsData* pData, const char* pName, int32_t a, int32_t b);

// What the fix keeps between cycles: the drift history, the last position
// save and whether the LAST-VALID copy follows the fixes.
struct VlTrackingFixState {
    ClkDriftHistory driftHistory;
    AgpsTime lastPositionSave;
    uint8_t lastValidMarked;
    uint32_t navStatusBits;  // of the last navigation call (0: none reported)
};
VlTrackingFixState* VlTrackingFixStateOf(VlAgpsData* pData);
