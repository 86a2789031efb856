// Pass start-up, standby and initialisation, the selection's first states:
// the start-up reports the last command and serves the request bits in a
// fixed order, the standby parks "_FM_" until woken, the initialisation seeds
// the calibration and, after anything but a command, resets the summary and
// waits once for the first aiding; also rebuilds a broken almanac file. Uses
// the core's resets, time and power services and the mode seams.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t FM_LAST_COMMAND_NONE = 39;
constexpr uint32_t FM_SEED_UNCERTAINTY_MS = 3000;
constexpr uint32_t FM_INITIAL_WAIT_US = 1000000;        // per aiding type
constexpr uint32_t FM_STANDBY_STOP_CHECK_US = 1000000;  // the standby looks at the stop bit this often
constexpr uint16_t FM_TRACKING_SENSITIVITY_DEFAULT = 10;
constexpr uint32_t FM_UHS_AIDING_DISABLE = 1031;  // almanac, ephemeris, ionosphere and TLM

// FmRequestFlags bits served by the start-up, in the order it serves them
// (0x8000 and 0x10000 share a row: the step up wins).
constexpr uint32_t kFmStartupRequestOrder[] = {
    0x40000, 0x2,      0x80,  0x100,  0x4,    0x8,     0x400000, 0x10,   0x20,
    0x40,    0x100000, 0x200, 0x2000, 0x4000, 0x80000, 0x400,    0x8000, 0x200000,
};
constexpr uint32_t FM_REQUEST_CLOCK_BIAS_UP = 0x8000;
constexpr uint32_t FM_REQUEST_CLOCK_BIAS_DOWN = 0x10000;
constexpr uint32_t FM_STATE_FORCE_AUTONOMOUS = 0x2000;

// State actions (userData, engine record, previous result).
int32_t AutomaticSMStartup(void* userData, void* context, int32_t previousResult);
int32_t GoToStandby(void* userData, void* context, int32_t previousResult);
int32_t AutomaticSMInit(void* userData, void* context, int32_t previousResult);
// Copies the current position (the last-position ECEF copy) into the
// position seed that FmCreateTracking builds the navigation context from;
// -3 (seed kept) when there is no current position.
int32_t SeedPosition(VlAgpsData* pData);
// The update's result, or 0 when the calibration needed nothing.
int32_t InitCalibrationTime(VlAgpsData* pData);
// Rewrites the almanac file (from the backup when useBackup is 1, else the
// built-in almanac) and hands the collection to the engine; -3 for a null
// record or path.
int32_t SaveAndSetAlmanac(VlAgpsData* pData, int32_t useBackup, const char* path);
