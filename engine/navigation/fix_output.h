// The fix output, the last state of every tracking run: the fix status
// (valid, no fix, regression result), the clock-bias hand-over, heading
// and reported velocity, DOPs and satellites, the quality control, the
// re-initialisation requests and the stored fixes; and the publishing of a
// regression position. Uses quality_control and ff_prediction; writes the
// context's fix record; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/nav_fix_record.h"
#include "engine/navigation/tracking.h"

constexpr double kLargeClockBias = 10000.0;         // m
constexpr double kRegressionDriftAgreement = 20.0;  // m/s

// State action (context: the engine's VlNavEngineFields).
int32_t TrackingNavSolutionManagerTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t UpdateRegressionRes0(VlNavEngineFields* pEngine, NavFixRecord* pFix, int32_t previousResult);
void UpdateRegressionRes1(VlNavEngineFields* pEngine, NavFixRecord* pFix);
