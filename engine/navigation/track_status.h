// Velocity quality and track status of the tracking filters: the post-fit
// deviation of the velocity filter's Doppler rows, the quality value and
// velocity status that the manager, the fusion and the fix output read, the
// bad-velocity counter behind them, and the HDOP watch that drops the
// combined filter after a run of poor geometry. Uses the dsp matrices and
// the filters' prediction; works in the context's sets; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/tracking.h"

constexpr int32_t kHdopRingSize = 40;
constexpr int32_t kHdopWatchFromEpoch = 16;
constexpr int32_t kHdopPoorLimit = 28;  // more poor entries than this drop the filter
constexpr double kHdopPoor = 50.0;
constexpr double kVelocityLargeResidual = 2.1;  // m/s

// The state of the quality bookkeeping that lives from epoch to epoch beside
// the context's smoothed quality and low-speed flag.
struct VlTrackStatusState {
    float badVelocityCounter;  // 0 or more; reset at filter start
    float hdopRing[kHdopRingSize];
    int16_t hdopIndex;  // next slot, modulo 40
};

// Weighted post-fit deviation sqrt(sum nu^2/r / sum 1/r) over rows 1..rows
// of nu and the diagonal of R(V); *pCount the rows with |nu| above 2.1 m/s.
int32_t CalcStdAfter(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int32_t rows, double* pDeviation,
                     int16_t* pCount);
// Quality (lower is better) and velocity status (1 valid) of the velocity
// filter's update over m rows with r1 and r2 rows removed by the gates.
// *pDeviation -1.0 asks for the deviation to be computed here (it also
// refreshes *pLargeCount). -6 when m <= 0; 0 otherwise (nothing written
// when no row is left).
int32_t CalcV_BQualParamas(VlTracking* pContext, VlTrackStatusState* pState, TrackKalmanMatrices* pMat,
                           TrackKalmanCovariances* pCov, int32_t m, int32_t r1, int32_t r2, double* pQuality,
                           double* pDeviation, int16_t* pStatus, double gateFactor, double meanZ, double stdZ,
                           int16_t medianRemoved, double speedAfter, double speedBefore, int16_t* pLargeCount,
                           int32_t epochCount);
// Rings the epoch's HDOP (the velocity filter's with the altitude row, else
// the one without it); -6 when the poor geometry drops the filter, else 0.
int32_t UpdateTrackStatusByHdop(VlTracking* pContext, VlTrackStatusState* pState, uint8_t altitudeRow);
