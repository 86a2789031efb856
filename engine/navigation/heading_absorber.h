// The two guards on the velocity filter's state right after its updates: the
// direction absorber, which lets the heading of the horizontal velocity turn
// by half the observed change per update and never more than 0.6109 rad, and
// the speed-change counters, which notice sustained braking and acceleration
// and drop the predicted acceleration of a receiver that has nearly stopped.
// Works on the context's matrix set in place; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/tracking.h"

constexpr double kAbsorberMinSpeed = 2.0;    // m/s, below it the heading just follows
constexpr double kAbsorberMaxStep = 0.6109;  // rad per update
constexpr double kSpeedChangeStop = 1.2;     // m/s, a braking receiver below it loses its acceleration

// Speed-change slots of the context's counter and flag pairs.
constexpr int32_t kSpeedChangeDecel = 0;
constexpr int32_t kSpeedChangeAccel = 1;

// angle folded into [-pi, pi] by whole turns. 0.
int32_t UnwrapAngle(double angle, double* pResult);
// Heading of X (atan2(X5, X2)) limited against absorberHeading; speed is the
// horizontal speed of X. 0; -1 for a missing argument.
int32_t DirectionAbsorber(VlTracking* pContext, TrackKalmanMatrices* pMat, double speed);
// Counters and flags in the context's speed-change fields; speed is the
// horizontal speed after the update. 0; -1 for a missing argument.
int32_t HandleKVDeacceleration(VlTracking* pContext, TrackKalmanMatrices* pMat, double speed);
