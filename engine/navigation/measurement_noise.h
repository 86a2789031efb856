// Process and measurement noise of the tracking filters and the first fix:
// Q by time step, R by SNR, elevation, kind and speed, the Doppler and range
// innovations with their robust statistics, the common clock-jump
// correction, the de-weighting of a dominant range row, the standing
// detector (a five-epoch velocity memory) and the first-fix and regression
// weights. Works on the context's sets and caller arrays; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/track_util_data.h"
#include "engine/navigation/tracking.h"

// Weights (1/m^2) by SNR (dB-Hz): the ranges' sigma of 7, 15, 20, 40, 70 m.
constexpr double kFirstFixWeightAbove32 = 1.0 / 49.0;
constexpr double kFirstFixWeightAbove25 = 1.0 / 225.0;
constexpr double kFirstFixWeightAbove18 = 1.0 / 400.0;
constexpr double kFirstFixWeightAbove15 = 1.0 / 1600.0;
constexpr double kFirstFixWeightWeak = 1.0 / 4900.0;

constexpr double kClockJumpRange = 3000.0;  // m, a larger median innovation is a clock jump
constexpr double kLowSpeedInflation = 1.8;  // m/s
constexpr double kLowSpeedFactorMax = 20.0 / 0.7;
constexpr double kStandingFastSpeed = 2.0;  // m/s
constexpr int32_t kStandingRing = 5;

double VlFirstFixWeightBySnr(float snr);
// For each of the first min(Rv's m, used count) rows whose flag is not 1,
// the next diagonal element of Rv (from 1) gets the row's weight. 0; -1
// for a missing argument or an Rv not laid out.
int32_t SetR_FF(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, const int16_t* pFlags);

// Q: only the acceleration (3, 6, 9) and drift-rate (12) diagonals are written.
int32_t SetQ_QV(TrackKalmanCovariances* pCov, double dt);
int32_t SetQR_QV_2(TrackKalmanCovariances* pCov, double dt, double a, double b, double c, double d, int16_t flag);
// R of min(m, used count) entries (m of the covariance set); speeds in m/s.
int32_t SetRv_KalmanV(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, double speed);
int32_t SetRV_for_KalmanRV(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, double speed);
int32_t Set_RV_DCOR_E4(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, double speed);
int32_t SetR_RV_DCOR_E4(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, double speed);
int32_t SetRRinLowVel(VlTracking* pContext);
int32_t SetWeightsVelRegr(const TrackUtilData* pRows, const TrackKalmanCovariances* pCov, double* pWeights);

// Doppler measurements and innovations; pSort holds at least 60 doubles.
int32_t UpdateVelErrors(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, int32_t kind, double* pSort,
                        double* pMedian, double* pMean, double* pSpreadZ, double* pSpreadNu, float* pStaticCounter,
                        int16_t* pStaticFlag);
// pReconstructed: the measured pseudo-ranges (m) at the used positions.
int32_t UpdateRangeErrors(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, const double* pReconstructed);
int32_t CheckClockBiasCorrectionRange(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, double* pCorrection,
                                      int16_t* pJump, double* pSort, double dt, double* pSpread);
int32_t Adjust_R_by_CoordR(TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat, double* pContrib, int32_t n,
                           uint32_t epochCount, float gate, int16_t* pChanged);
// Sorts pContrib (n values) and reports the largest scratch contribution
// above max(3 x median, 3 m): 1 with its index (1-based), else 0.
int32_t CheckCorR(TrackKalmanMatrices* pMat, double* pContrib, int32_t n, int16_t* pIndex);

int32_t DetectStandingWithMemoryN(VlTracking* pContext, int32_t resetRequest);
int32_t SetRVinErrKalV(VlTracking* pContext);
int32_t ResetStanding(VlNavEngineFields* pEngine);
