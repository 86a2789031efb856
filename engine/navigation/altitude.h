// Altitude handling of the tracking filters: the reference altitude kept
// from epoch to epoch (smoothed filter height or the terrain database), the
// hold decision with its counter, the altitude row of the combined filter,
// the zero vertical-velocity row of the velocity filter and the first fix's
// altitude-aiding decision. Uses the height database and wgs84; works on
// the context's sets; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/tracking.h"

constexpr float kAltHoldStartCounter = 4.0f;
constexpr float kAltFewSatsCounter = 12.0f;           // marks an initialisation with too few satellites
constexpr double kAltVerticalVelocityVariance = 9.0;  // (3 m/s)^2
constexpr int32_t VL_ERR_NO_HEIGHT = -27;

int32_t SetInitAltParams(VlTracking* pContext);
// Sets *pNeedAltitude to 1 when the first fix needs an altitude row.
int32_t CheckAltitudeSatCondintionFFix(int32_t satCount, uint8_t altitudeCode, int16_t* pNeedAltitude);
// 1 under the vertical-velocity rule (3-D speed below 12 m/s, horizontal
// above 1 m/s, |vUp / horizontal| above 0.5), else 0.
int32_t CheckAltSatKalmanCondition(TrackKalmanMatrices* pMat);
// Kind 2: the altitude row behind the a - b range rows; other kinds: the
// zero vertical-velocity row a - c + 1. -6 when the row would not fit.
int32_t InsertTrackingAltitudeConstrain(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, float altitude,
                                        int32_t a, int32_t b, int32_t c, int32_t kind, int16_t sigma);
int32_t CheckAltitudeFromDB(VlTracking* pContext, double* pHeight);
int32_t AltitudeControl_2(VlTracking* pContext, float* pAltitude, int16_t* pSigma, double smoothedSpeed,
                          double velError);
