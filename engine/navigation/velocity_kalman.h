// The velocity filter of tracking: the 12-state local-frame Kalman filter
// whose only measurements are the satellites' range rates from Doppler.
// One call per epoch: prediction, Doppler rows, common-offset removal,
// two gated update passes, the zero vertical-velocity row when the geometry
// needs it, the quality step and the HDOP. Uses the filter primitives,
// noise, gates and DOP modules on the context's sets; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/track_util_data.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/work_pad.h"

constexpr double kVelMedianLarge = 4.0;      // m/s, a common offset always removed for the gates
constexpr double kVelMedianMedium = 2.0;     // m/s, removed when the innovations agree
constexpr double kVelMedianAgreement = 1.0;  // m/s
constexpr double kVelQualityStart = 2.0;

// Outputs of one pass.
struct VlVelFilterOut {
    int16_t status;       // 1 valid, 0 not valid, -1 no usable row
    int16_t rejected[2];  // first-gate rows, 0
    double quality;
    int16_t rowsUsed;
    double hdop;
};

// Runs the pass on pTraject (in/out) with the epoch's rows. Returns the
// trajectory check's result after an update; 0 with no satellite (the
// trajectory untouched) or no row left by the first gate; -6 when the two
// gates leave too few rows; a failed gain's or altitude row's result.
int32_t RunKalmanENU_V(VlWorkPad pad, VlTracking* pContext, TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat,
                       VlUserPosTraject* pTraject, const TrackUtilData* pRows, int32_t epochCount, double* pSort,
                       double* pDopplerGate, VlVelFilterOut* pOut);
