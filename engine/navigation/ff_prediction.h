// First-fix position prediction and regression results: the small robust
// regression step, the prediction of position, velocity and clock at the
// hand-over time from a mode's recent fixes, and the moves of a regression
// result into the fix record, the trajectories and the clock-bias fields.
// Uses irls and wgs84; carves its fit from the caller's pad; never
// allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/irls.h"
#include "engine/navigation/tracking.h"

constexpr uint32_t kFfPredictionPadBytes = 158448;
constexpr double kFfBiasPassThrough = 140000.0;  // m
constexpr double kFfBiasInterceptLimit = 20000.0;
constexpr double kFfBiasSlopeLimit = 15000.0;
constexpr double kClockBiasSeconds = 3.33564095198e-9;  // s per m

// One recent fix of the caller (12 doubles).
struct FixRegressionSample {
    double ecef[3];  // m
    double velNorth, velUp, velEast;
    double drift;
    double clockBias;  // m
    double time;       // s relative to the hand-over time
    double hdop;
    double unused[2];
};
static_assert(sizeof(FixRegressionSample) == 96);

struct FirstFixPrediction {
    double ecef[3];
    double ecefCoef[3];
    double velNorth, velEast, velUp;
    double velCoef[3];  // north, east, up
    double driftIntercept;
    double driftSlope;
    double clockBias;
    double clockBiasCoef;
    double meanHdop;
};
static_assert(sizeof(FirstFixPrediction) == 17 * sizeof(double));

// H (rows x k) and y laid and filled by the caller; the solver's result.
int32_t CalcParamEstimateLinearRegression(RankRegressionSet* pSet, int32_t rows, double* pOut1, double* pOut2,
                                          double* pOut3, double* pOut4);
// Samples oldest first, newest last. -6 for a pad of 158447 bytes or less or
// fewer than 2 samples; else the drift regression's result.
int32_t VlTrackingPredictFFPos(uint8_t* pPad, uint32_t padSize, const FixRegressionSample* pSamples, int32_t n,
                               FirstFixPrediction* pResult);
// The regression position of a first fix from the range regression over
// the history (minEpochs and earliestTime handed on); 0 when none was run.
int32_t CalcPosRegressionFFix(VlTracking* pContext, int16_t takeVelocity, int32_t minEpochs, double earliestTime);
int32_t UpdateNavResultsRegression(VlTracking* pContext);
int32_t SetUserVecinRegression(VlTracking* pContext);
int32_t UpdateClockBias(VlTracking* pContext);
int32_t SetNavOutputParams(VlTracking* pContext, uint8_t outputOption);
