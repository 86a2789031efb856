// Fusion of the two tracking filters and the prediction without
// measurements: the next epoch's process noise and Doppler weight by the
// filter's age, standing and speed; the position jump held to what the
// velocity explains; the local origin moved to the fused position, which
// goes to the drive smoothing. Uses the filter primitives, noise and wgs84
// on the context; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/tracking.h"

constexpr int32_t kFusionStartupEpochs = 14;     // filter epochs of the start-up noise
constexpr double kFusionStandingSpeed = 0.7;     // m/s
constexpr double kFusionPredictMaxSpeed = 80.0;  // m/s
constexpr double kFusionWideVelocityScale = 0.95;
// A standing position is released to the ranges' own when they contradict
// it in so many epochs running.
constexpr int16_t kFusionHoldEpochs = 3;

// Returns the drive smoothing's result when it ran, else the velocity
// conversion's.
int32_t RunFusionKalmanDegen(VlTracking* pContext, uint32_t testMode);
// Propagates the state on the last velocity while the filter is dropped:
// 0 for a non-positive time step, -6 when the step cannot be formed or a
// filter start is pending, else the fusion's result.
int32_t TrackPredict(VlTracking* pContext, uint32_t testMode);
