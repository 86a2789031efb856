// Receiver clock helpers: moving a GPS time by a bias (milliseconds and
// nanoseconds, plus seconds), a quick nanosecond bias, a millisecond time-tag
// shift, the three-value drift history and the bias consensus by grouping.
// Uses the runtime's GPS time. Never allocates; the week changes only where
// a helper says it carries.
#pragma once

#include <cstdint>

#include "engine/runtime/gps_time.h"

constexpr int32_t kClkBiasCandidatesMax = 16;
constexpr double kClkBiasToleranceMs = 1.5;  // ms, consensus group width
constexpr float kClkDriftAgreePpm = 0.1f;    // ppm

struct ClkDriftHistory {
    float drift[3];  // ppm, newest first
};

// time := time + offsetSeconds - (biasMs 0.001 + biasNs 1e-9); a result
// outside the week carries into the week (-3, time unchanged, before week 0).
// `unused` is not read.
int32_t ClkAddBias(AgpsTime* time, int32_t biasNs, int32_t biasMs, int32_t unused, double offsetSeconds);
// Subtracts biasNs nanoseconds, in place when no carry is needed.
int32_t ClkAddBiasNS(AgpsTime* time, int32_t biasNs);
// Adds ms >= 0 milliseconds; returns 1 when the nanoseconds carried.
int32_t ClkChangeTimeTag(AgpsTime* time, uint32_t ms);

void ClkDriftInit(ClkDriftHistory* history, float drift);
// *out = drift, or the mean of the last three when they agree within 0.1 ppm.
void ClkCalcAverageDrift(ClkDriftHistory* history, float drift, float* out);

// Consensus of count (2..16) biases (ms): the largest group of sorted values
// within tolerance of the group's first, its weighted mean and members' indexes.
// 0; -1 for a null pointer; -3 for no data, a single value, a tie or a zero weight sum.
int32_t SpCheckBias(float* meanOut, int32_t* indexesOut, int32_t* countOut, const float* biases, const float* weights,
                    int16_t count, double tolerance);
// SpCheckBias with 1.5 ms: pairOut = {nanoseconds, whole milliseconds} of the
// mean; returns the group size, or 0 with count and pair zeroed. `unused` is not read.
int32_t SP_Check_Bias(const void* unused, const float* biases, const float* weights, int16_t count, int32_t* countOut,
                      int32_t* indexesOut, int32_t* pairOut);
