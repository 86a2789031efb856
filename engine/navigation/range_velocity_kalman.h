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
// The ranges' own position step is judged from this many rows (two more
// than it solves for); its noise per axis is never taken below the floor.
constexpr int32_t kRvOffsetMinRows = 6;
constexpr double kRvOffsetFloor = 0.05;  // m
constexpr double kRvOffsetFloorBound = 11.34;  // its 1% chi-square bound: the floor is known

// The ranges' own weighted least-squares step (east, north, up, clock) from
// the predicted position over the range rows 1..rows of H and nuRange,
// weighted by the diagonal of R(RV), added to the pool of the last epochs:
// writes the position the pooled steps' mean gives from the ENU origin and
// its excess over the 1% bound of its chi-square against the pooled
// scatter (0 with fewer than kRvOffsetMinRows rows). -1 for a null or
// unlaid argument, else 0.
int32_t MeasureRangeOffset(VlTracking* pContext, const TrackKalmanMatrices* pMat, const TrackKalmanCovariances* pCov,
                           int32_t rows);
// Empties the pool of steps MeasureRangeOffset judges from (the position
// moved, or was released to the ranges').
void VlRangeOffsetPoolClear(VlTracking* pContext);
// The pass on pContext->rangeVelTraject. -6 when too few rows remain; a
// failed gain's or covariance step's result; the velocity check's result;
// in test mode 1 the status send's result.
int32_t RunKalmanENURangeVel(VlWorkPad pad, VlTracking* pContext, VlNavEngineFields* pEngine, int32_t epochCount,
                             double dt);
// State action (context: the engine's VlNavEngineFields).
int32_t RunKalmanCombinedRangeVelocity(void* pUserData, void* pContext, int32_t previousResult);
