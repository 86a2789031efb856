// The weak-signal search while tracking: when a long ULTRA-HIGH capture
// measured at most two satellites, the coherent correlator's maps of the
// satellites it missed are searched together along their lines of sight
// (the collective search near -160 dBm), and the result replaces the
// measurement set when it holds at least three satellites; the counters of
// failed and successful searches decide when the output filter lets go.
// Uses the engine record, the mode record's tracking region, the weak-search
// kernel and the line-of-sight prediction through the mode seams; runs on
// "_FM_"; carves its context from the engine work pad, never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t FM_M160_MIN_SATS = 3;      // fewer in the set: the search failed
constexpr uint16_t FM_M160_MAX_MEASURED = 2;  // more measured: no search
constexpr int32_t FM_M160_BINS = 61;
constexpr int32_t FM_M160_GATES = 9;
constexpr float FM_M160_RESULTS_SNR_LIMIT = 5.0f;
constexpr uint32_t FM_M160_FAIL = 0;     // index of the failure counter in minus160Counters
constexpr uint32_t FM_M160_SUCCESS = 1;  // index of the success counter

// 1 in ULTRA-HIGH after a long capture with predicted TLM bits that measured
// at most two satellites, outside the first tracking cycle; -22 once cancelled.
int32_t Minus160Cond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
// The search and its bookkeeping: the search's result; negative when the
// lines of sight, the context or the search fail; -22 when cancelled.
int32_t Minus160(void* pUserData, void* pContext, int32_t previousResult);
