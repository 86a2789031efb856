// The least-squares first fix: position and clock bias from one epoch's rows
// by iterated weighted least squares on the reconstructed pseudo-ranges, an
// optional altitude row, a blunder screen against the stored fixes, a
// largest-residual rejection and an error estimate. Uses pseudo_range,
// measurement_noise, dop, wgs84 and the height database; lays its matrices
// over the context's sets and never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/tracking.h"

constexpr int32_t kLsqMaxIterations = 20;
constexpr double kLsqConverged = 0.3;          // m, change of the spread
constexpr double kLsqAltitudeWeight = 0.0016;  // 1/m^2 (25 m)
constexpr double kLsqRejectRatio = 3.0;
constexpr double kLsqRejectMinimum = 100.0;  // m
constexpr double kLsqTrackingError = 19.9;   // m
constexpr int32_t kBlunderMaxValues = 15;

// pPosition: ECEF in/out (m). 0 or the last solver code; -6 with fewer
// than 3 range rows, -1 for a non-finite position (nothing changed).
int32_t SolveFirstFix(VlNavEngineFields* pEngine, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                      double* pPosition, double* pClockBias, double* pError, uint8_t trackingCall);
// One weighted solve for 1 to kLsqMaxSolved unknowns over m - dropped rows
// of H, W (pCov->Rv) and z; the residuals z - H x kept. 0 or the inversion's
// code.
int32_t CalcFirstFixLMS(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int16_t dropped, int32_t unused1,
                        int32_t unused2, int16_t solved, int32_t unused3);
int32_t FirstFixAltSatDecision(int32_t satCount, int32_t altitudeMode, uint8_t trackingCall, int32_t* pRowCount,
                               int16_t* pAltitudeRow, uint8_t* pNoReject, const TrackUtilData* pRows);
// The height query's result, 0 when none was made.
int32_t GetFFExtAltitude(VlTracking* pContext, const double* pPosition, double* pLla, double* pAltitudePoint,
                         int32_t altitudeMode, double* pRadius, int32_t satCount, uint8_t firstCall,
                         int16_t* pAltitudeRow);
// Bit i of *pMask: row i is a blunder against the stored fixes.
void VlNavBlunderDetect(VlNavEngineFields* pEngine, const double* pMeasured, const int16_t* pRejected, uint32_t* pMask);
uint32_t VlNavGetBlunderMask(int32_t count, const double* pValues, double gapLimit, double spreadLimit);
