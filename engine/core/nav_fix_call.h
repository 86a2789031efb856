// The flow manager's one road to a fix: prepares the measurement set, builds
// the navigation mode bits, calls the navigation solution and turns its
// status into the engine's result, position, clock state and counters; plus
// the Doppler correction by the TCXO drift, the heading-report decision and
// the per-satellite measurement trace. Uses the engine record, the drift
// calibration and the service output; runs on "_FM_" only; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/core/agps_data.h"
#include "engine/navigation/nav_fix_record.h"

constexpr int32_t FM_NAV_FIX_REJECTED = -1127;

// Mode bits handed to the navigation solution.
constexpr uint32_t FM_NAV_MODE_RESTART = 0x10;
constexpr uint32_t FM_NAV_MODE_CLOCK_BIAS = 0x2;
constexpr uint32_t FM_NAV_MODE_TIME_FIX = 0x80;
constexpr uint32_t FM_NAV_MODE_HDOP_RESET = 0x100;
constexpr uint32_t FM_NAV_MODE_SENSITIVE = 0x200;
constexpr uint32_t FM_NAV_MODE_EXTRA_400 = 0x400;
constexpr uint32_t FM_NAV_MODE_EXTRA_800 = 0x800;

// Output flags of the navigation solution read here.
constexpr uint32_t FM_NAV_OUT_FORCE_CLOCK = 0x4;
constexpr uint32_t FM_NAV_OUT_RESET = 0x20;
constexpr uint32_t FM_NAV_OUT_FAILED = 0x1000;

constexpr uint32_t FM_NAV_STATUS_ATTEMPT_FAILED = 11;

// Copies of the engine's constants as the fix call has always used them:
// changing them would move every stored bias and reference position.
constexpr double FM_NAV_SPEED_OF_LIGHT = 299792448.0;  // m/s
constexpr double FM_NAV_DEGREES_PER_RADIAN = 57.29577957855229;

// The navigation's tracking entry behind FmNavCall: the record's DOP limits
// as output parameters, no reference block; its status word is the output
// flags (it reports no epoch count: 0).
int32_t FmTrackingNavSolution(VlAgpsData* pData, FmNavFixState* pState, FmNavCall* pCall);

// 0 for an accepted fix (status 0, 5, 7, 8), -1127 for a rejected one (also
// notified), -1 for a null record or when no solution is bound.
int32_t FmCallNavSolution(VlAgpsData* pData, FmNavFixState* pState, uint32_t ignored);
// The fix call's failure counter: the fixes rejected in a row since the
// last valid one. -1 for a null record or output.
int32_t FmNavRejectedFixCount(VlAgpsData* pData, uint32_t* pCount);
int32_t AdjustRawResultsMeasurements(RawResults* pSet, float driftPpm);
int32_t HeadingReportDecision(VlAgpsData* pData, FmNavFixState* pState);
int32_t VlAgpsSaveMasurmentTrace(FmNavFixState* pState, SVDataCoarse* pFirst, int32_t flag, AgpsTime time);
int32_t VlAgpsMeasurementTraceClear(FmNavFixState* pState);
int32_t VlAgpsUpdateSavedDoppler(FmNavFixState* pState, double driftPpm);
int32_t VlAgpsUpdateAiding(VlAgpsData* pData, FmNavFixState* pState, AgpsAiding* pList, AgpsTime time);
