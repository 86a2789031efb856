// The range and velocity filter of tracking: the 12-state local-frame filter
// on pseudo-ranges and range rates that carries the position. Drops the
// satellites the velocity filter rejected, removes the common clock error,
// gates the ranges, may add the altitude row, writes the fix accuracies and
// in test mode 1 reports the crystal jitter. Uses the filter primitives,
// noise, gates and DOP modules on the context's sets; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/track_util_data.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/work_pad.h"

constexpr int32_t kRvMaxRows = 59;
constexpr double kRvSnrSpreadForAltitude = 3.0;  // dB-Hz
constexpr int32_t kRvAltitudeRowBelow = 8;       // rows left
constexpr uint32_t kTestModeCrystal = 1;
constexpr uint32_t kJitterTextBytes = 100;

// The pass on pContext->rangeVelTraject. -6 when too few rows remain; a
// failed gain's or covariance step's result; the velocity check's result;
// in test mode 1 the status send's result.
int32_t RunKalmanENURangeVel(VlWorkPad pad, VlTracking* pContext, VlNavEngineFields* pEngine, int32_t epochCount,
                             double dt);
// State action (context: the engine's VlNavEngineFields).
int32_t RunKalmanCombinedRangeVelocity(void* pUserData, void* pContext, int32_t previousResult);
