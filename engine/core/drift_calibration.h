// TCXO drift calibration: the validity of the saved calibration by its age,
// the window of fix satellite counts that a recalibration collects before it
// saves (the active drift plus the residual of the last fix), the exit to a
// hot start after a large residual, and the drift error limits and their
// Doppler span. Runs on "_FM_" (DriftValid also on the thread delivering a
// time); saves only by asking "MANT".
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr double FM_L1_HZ = 1.57542e9;
constexpr int32_t FM_DRIFT_AGE_RECALIBRATE_S = 2419200;  // 28 days
constexpr double FM_DRIFT_AGEING_PERIOD_S = 31449600.0;  // 364 days
constexpr int32_t FM_DRIFT_EXIT_TO_HOT_START = -19;
constexpr uint32_t FM_REQUEST_DRIFT_CHECKED = 0x400010;  // FmRequestFlags on the first time check

int32_t DriftValid(VlAgpsData* pData, uint8_t* pValid, const AgpsTime* pNewTime);
int32_t CheckDriftCalibrationCondition(VlAgpsData* pData);
int32_t FmDriftCalibration(VlAgpsData* pData, uint8_t* pStayInTracking);
int32_t DriftValidate(VlAgpsData* pData);
int32_t DriftSave(VlAgpsData* pData);
int32_t FmDriftUpdateAndSaveResetSatCount(VlAgpsData* pData);
int32_t DriftCheckForExitToHotStart(VlAgpsData* pData, uint8_t* pStayInTracking);
int32_t VlApiGpsDriftErrLimitGet(VlAgpsData* pData, float* pLimitPpm, AgpsTime time);
int32_t AutonomousErrDriftLimitGet(VlAgpsData* pData, float* pLimitPpm);
int8_t DriftErrorLimitToDopplerSpan(float limitPpm);
int32_t VlApiGpsGetDopplerLimit(const VlAgpsData* pData, const FmSnapRequest* pRequest, uint8_t* pOut);

// What leaving to the autonomous start does to the record: ExitToAutonomous
// of the mode exits; tests record it.
extern int32_t (*gFmExitToAutonomous)(VlAgpsData* pData);
// The measurement trace's saved Dopplers minus the residual drift
// (VlAgpsUpdateSavedDoppler on the record's fix-call state); tests record it.
extern int32_t (*gFmUpdateSavedDoppler)(VlAgpsData* pData, float residualPpm);
// Tests: the first-call mark of DriftValid back to unset.
void FmDriftResetForTest();
