// Measurement weights of the navigation solution's least-squares first fix:
// the diagonal of the velocity filter's R (laid out by the caller) filled
// by each row's SNR. Works on the caller's covariance set; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/track_util_data.h"

// Weights (1/m^2) by SNR (dB-Hz): the ranges' sigma of 7, 15, 20, 40, 70 m.
constexpr double kFirstFixWeightAbove32 = 1.0 / 49.0;
constexpr double kFirstFixWeightAbove25 = 1.0 / 225.0;
constexpr double kFirstFixWeightAbove18 = 1.0 / 400.0;
constexpr double kFirstFixWeightAbove15 = 1.0 / 1600.0;
constexpr double kFirstFixWeightWeak = 1.0 / 4900.0;

double VlFirstFixWeightBySnr(float snr);
// For each of the first min(Rv's m, used count) rows whose flag is not 1,
// the next diagonal element of Rv (from 1) gets the row's weight. 0; -1
// for a missing argument or an Rv not laid out.
int32_t SetR_FF(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, const int16_t* pFlags);
