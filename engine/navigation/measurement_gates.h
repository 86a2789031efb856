// Measurement gates of the tracking filters: the Doppler gate of the
// velocity filter from the filter's age and the share of large innovations,
// the second Doppler gate after its first update, the range gate of the
// combined filter, the big-range-error watch that widens it and may declare
// the filter broken, and the remover that takes flagged rows out of the
// filter matrices. Works in place on the context's sets; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/track_util_data.h"
#include "engine/navigation/tracking.h"

constexpr double kDopplerGateStartup = 7.0;      // m/s, the first filter epochs and the wide-gate floor
constexpr double kDopplerGateSteady = 4.0;       // m/s
constexpr double kDopplerSmallInnovation = 3.5;  // m/s
constexpr double kRangeGateStartup = 200.0;      // m
constexpr double kRangeGateTight = 80.0;         // m
constexpr double kRangeGateSteady = 60.0;        // m
constexpr double kRangeGateFewSats = 120.0;      // m
constexpr double kRangeKeepVariance = 45000.0;   // m^2, a raised range row stays below this
constexpr int16_t kBigRangeHoldEpochs = 7;
constexpr int32_t kGateFlagRows = 32;  // entries of the flag vectors and the satellite index list

// Kinds and passes of the remover.
constexpr int32_t kGateKindVelocity = 0;
constexpr int32_t kGateKindRange = 2;

// Flags rows 1..rows of the innovation column whose |v| exceeds the
// threshold (clears the others); *pCount the number flagged.
int32_t UpdateThreshVectorsUtility(VlRowMatrix nu, int16_t* pFlags, int32_t rows, double threshold, int16_t* pCount);
// The flagged row with the smallest |v| (index unchanged when none is flagged).
int32_t FindMinIndxVectorsUtility(VlRowMatrix nu, const int16_t* pFlags, int32_t rows, int32_t* pIndex, double* pValue);

// The Doppler gate (m/s) and its factor from the innovations of rows rows.
int32_t CheckDopplerJump(VlTracking* pContext, TrackKalmanMatrices* pMat, double* pGate, double* pSeed, double median,
                         int32_t rows, int32_t filterEpochCount, double* pFactor);
// The second Doppler gate from the post-fit residuals of rowsLeft rows.
int32_t UpdateVelErrorsSecondRepeat(TrackKalmanMatrices* pMat, int32_t rowsLeft, int32_t firstPassRows, double speed,
                                    double acceleration, double* pSort, int16_t* pFlagged, double* pGate,
                                    int32_t firstRemoved, int32_t epochCount, uint8_t wideGateMode);
int32_t CheckRangeJump(float* pGate, int32_t rows, int32_t filterEpochCount, VlTracking* pContext);
int32_t DetectBigRangeErrorsSituation(VlTracking* pContext, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                                      const TrackUtilData* pRows, double correction, int32_t rows, float* pGate,
                                      int16_t* pMarker, int16_t* pFilterOk);
// Velocity kind: rows whose |v| exceeds the Doppler gate leave H, Z, v (and
// in the second pass the saved v) and R(V). Range kind: large range rows
// are de-weighted or removed, then the Doppler rows of the satellites the
// velocity filter marked. Counts: velocity kind rows removed and 0; range
// kind Doppler rows and range rows removed.
int32_t UpdateMatrixesByOutlyersThreshCheck(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                                            const TrackUtilData* pRows, int32_t rows, int16_t* pFirst, int16_t* pSecond,
                                            int32_t kind, int32_t pass, float rangeGate, double dopplerGate,
                                            int16_t* pFlags, int16_t* pRangeFlags, int16_t marker, int16_t holdCounter);
// Writes the horizontal speed sqrt(X2^2 + X5^2) of the state; the limits
// are not used.
int32_t LimitVertVelocity(TrackKalmanMatrices* pMat, double limitA, double limitB, int32_t kind, double* pSpeed);
