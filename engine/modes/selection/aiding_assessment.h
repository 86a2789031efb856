// Aiding assessment: before each mode choice, the time class (from the
// calibration or the system clock), the ephemeris counts now and 30 s ahead
// and the reference position's error go into FmAidingInfo for the guards; on
// the way a pending calibration is adopted or time and position are asked
// for, and StartMode is decided once. Uses the engine time, the aiding
// adoption and the mode seams; runs on "_FM_".
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t FM_START_MODE_NONE = 0;
constexpr double FM_TIME_CLASS_0_MAX_MS = 0.005;
constexpr uint32_t FM_TIME_CLASS_0_MAX_UNCERTAINTY_US = 1;
constexpr double FM_TIME_CLASS_1_MAX_MS = 1.5;
constexpr double FM_TIME_CLASS_2_MAX_MS = 750.0;
constexpr double FM_TIME_CLASS_3_MAX_MS = 2000.0;
constexpr double FM_TIME_UNASSESSED_MS = 86400.0;
constexpr int32_t FM_EPHEMERIS_AHEAD_S = 30;
constexpr uint32_t FM_PREDICTION_SOURCES = 11;       // ephemeris, SA ephemeris and almanac
constexpr uint16_t FM_EPHEMERIS_SOURCE_BITS = 0x15;  // predictions that come from an ephemeris
constexpr uint32_t FM_AUTONOMOUS_EXTRA_ERROR_M = 100000;
constexpr uint32_t FM_MAX_REF_ERROR_M = 300000;  // beyond: no estimate
constexpr uint32_t FM_SUPL_REF_ERROR_M = 500;
constexpr uint32_t FM_STATE_REFERENCE_LOCATION = 0x40000;

// The class texts of the assessment log, by TimeAccuracyClass.
extern const char* const kFmTimeAccuracyText[5];

// State action: the result of the last check that ran; -22 when cancelled.
int32_t UpdateAidingInfo(void* userData, void* context, int32_t previousResult);
int32_t CheckPendingState(VlAgpsData* pData);
// Sets the time class; 0, or the result of the adoption or the time request.
int32_t CheckTimeAccuracy(VlAgpsData* pData);
// error = |seconds| x driftWord / 100000 + base, in float arithmetic.
int32_t CalcTimeError(int32_t seconds, uint16_t driftWord, float* pError, float base);
// Satellites above the elevation (degrees) predicted from an ephemeris at
// the hardware time plus aheadSec.
uint8_t CheckEphemerisAiding(VlAgpsData* pData, uint8_t elevationDeg, int32_t aheadSec);
// 0 or the hardware-time or request result; -61 when the time base is lost.
int32_t CheckRefLocation(VlAgpsData* pData);
// The TimeAccuracyClass of an error (ms) and a calibration uncertainty (us).
uint32_t FmTimeAccuracyClassify(double errorMs, uint32_t uncertaintyUs);
// StartMode by the summary (decided only while it is 0).
uint32_t FmStartModeDecide(const FmAidingInfo* pInfo);
