// The tracking filter's set-up, first state of every tracking run: the
// steady path refreshes matrices, noise and transition; the start path
// (re)initialises the filter from a least-squares first fix and a first-fix
// velocity, with the history regression as the fall-back. Also the epoch's
// regression start and the trajectory plausibility checks. Uses the filter,
// noise, altitude, first-fix and regression modules; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/tracking.h"

constexpr double kTrajectPositionLimit = 5000.0;  // m
constexpr double kTrajectRateLimit = 800.0;       // m/s, m/s^2
constexpr double kTrajectBiasLimit = 500000.0;    // m
constexpr double kFirstFixErrorLimit = 150.0;     // m
constexpr uint32_t kSetupEnuScratchBytes = 1008;

// The reference state block of a start from reference: ECEF position (m),
// velocity north, east, up (m/s), drift (m/s), HDOP, spare.
constexpr uint32_t kRefStatePos = 0;
constexpr uint32_t kRefStateVel = 3;
constexpr uint32_t kRefStateDrift = 6;
constexpr uint32_t kRefStateHdop = 7;

int32_t CheckUserPosEnuValidity(VlUserPosTraject* pTraject);
int32_t CheckUserRVVELValidity(VlUserPosTraject* pTraject);
// mode 0: the filter is running. The set-up's result.
int32_t InitRegressionGnrl(VlTracking* pContext, int32_t mode);
// State action (context: the engine's VlNavEngineFields).
int32_t TrackingNavSolutionInit(void* pUserData, void* pContext, int32_t previousResult);
// State action after the set-up: the velocity filter with its hold of the
// last good velocity; 0 when it does not run this epoch, -6 when the filter
// is dropped, else the altitude control's result.
int32_t RunKalmanVelocity(void* pUserData, void* pContext, int32_t previousResult);
