// The 12-state tracking Kalman filter's arithmetic: the transition matrix,
// initial covariances, state and covariance prediction, measurement rows
// from the satellite geometry, gain, state and covariance updates, and the
// output thread's extrapolation of a fix. Works on the context's matrix
// sets (dsp row-pointer matrices) and the single-precision Kalman steps of
// dsp/kalman on a work pad passed by value; never allocates.
#pragma once

#include <cstdint>

#include "engine/aiding/orbit.h"
#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/nav_fix_record.h"
#include "engine/navigation/track_util_data.h"
#include "engine/navigation/user_pos_traject.h"
#include "engine/runtime/work_pad.h"

constexpr uint32_t kTrackPredictionWorkSetBytes = 148616;  // private work set of the extrapolation
constexpr uint32_t kTrackPredictionEnuBytes = 1008;        // its local-to-ECEF work

// Lays the work set's matrices for a pass of hRows measurement rows (at
// most KAL_MAX_MEAS) and sets n = 12, m = rows; -1 for a bad size.
int32_t VlTrackingLayoutPass(TrackKalmanMatrices* pMat, int32_t hRows, int32_t rows);
// Lays the covariance set for m rows (1..60): P, Q (12 x 12), Rv (m+1),
// Rrv (2m+1), the 60 x 2 pair and the P(RV) copy; -1 for a bad size.
int32_t VlTrackingLayoutCovariances(TrackKalmanCovariances* pCov, int32_t m);

// F(dt) on the diagonal and the constant-acceleration blocks; F must be
// cleared beforehand. Ft = F transposed.
int32_t SetFmat(TrackKalmanMatrices* pMat, double dt);
int32_t KalInitP(TrackKalmanCovariances* pCov, uint8_t kind, double spread);
// Selector 0: Pv/Qv, else Prv/Qrv. Single precision on the pad when it
// holds the float copies, else double.
int32_t PredictKalmanVStateCovar(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int32_t selector,
                                 VlWorkPad pad);
int32_t PredictKalmanVStateCovar1st(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov);
int32_t PredictKalmanNonStateCovar(TrackKalmanMatrices* pMat);
int32_t PredictKalmanNonStateCovar2(TrackKalmanMatrices* pMat, const double* pVelNeu, double clockBias,
                                    double clockDrift);
int32_t InitKStateVector(TrackKalmanMatrices* pMat, const VlUserPosTraject* pTraject);
int32_t UpdateUserPosByStateVector(TrackKalmanMatrices* pMat, VlUserPosTraject* pTraject);
int32_t UpdateUserPosByPredStateVector(TrackKalmanMatrices* pMat, VlUserPosTraject* pTraject);
// pSatStates: indexed by PRN; pSatLocalPos/Vel: one north, east, up triple
// per list entry.
int32_t FillHvMatrix(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, const VlSatPosVel* pSatStates,
                     const double (*pSatLocalPos)[3], const double (*pSatLocalVel)[3], int32_t kind,
                     int16_t* pRowCount);
int32_t CalcKalmanGain(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int32_t kind, int32_t b, int32_t c,
                       int32_t d, int32_t e, VlWorkPad pad);
int32_t UpdateStateVecbyInnovation(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, int32_t kind, int32_t b,
                                   int32_t c, int32_t d);
int32_t UpdatePcovMatrix(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, const TrackUtilData* pRows,
                         int32_t kind, int32_t b, int32_t c, VlWorkPad pad);
int32_t ZeroMatrixes(TrackKalmanMatrices* pMat, int32_t kind);
int32_t ZeroCovMatrixes(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int16_t clearQ);
int32_t CheckSatPosListDecide(TrackKalmanMatrices* pMat, int32_t count, int16_t* pFlag);
// Extrapolates the fix by dt around the reference (ECEF m) on the caller's
// own pad; -6 on any failure (the fix is written only on success, status 2
// for a zero result).
int32_t TrackPredictNonKalmanStateUpdate2(uint8_t* pPad, uint32_t padSize, const double* pReference, double dt,
                                          NavFixRecord* pFix, int16_t mode, int16_t satCount);
