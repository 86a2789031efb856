// Bad-velocity situations: the fall-back to the last good trajectory when
// the velocity filter fails, the Doppler regression that may replace its
// velocity and the statistics that decide whether it is trusted, the
// first-fix velocity's counts and classification, and the first fix's
// regression velocity. Uses history_regression and snap_time in the
// context's pad; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/tracking.h"

constexpr double kBadVelTooFast = 80.0;  // m/s
constexpr uint32_t kNavFlagClassify = 1u << 11;

struct VlRegressionStats {
    double verticalRatio;
    double secondShareLimit;
    double meanLimit;
    double firstShare;
    double secondShare;
    double trimmedMean;
    double horizontalSpeed;
    int16_t tooFast;
    int16_t sigmaOk;  // in/out
};

int32_t FindMeanSort(const double* pSorted, int32_t first, int32_t end, double* pMean);
int32_t SortAboveThreshold(double* pValues, int32_t count, double threshold, int32_t* pAbove);
int32_t SortUtilsForRegression(double* pScratch, const double* pResiduals, double threshold, int32_t epochRows,
                               int32_t totalRows, double* pFirstShare, double* pSecondShare, double* pTrimmedMean);
int32_t HandleVelocitySituationUtilREG(VlTracking* pContext, double sigma, const double* pRegVelocity,
                                       VlRegressionStats* pStats);
int32_t HandleVelocitySituationUtil(VlTracking* pContext, double* pVerticalRatio, int16_t* pLow, int16_t* pHigh,
                                    const VlUserPosTraject* pTraject, int16_t* pTooFast);
int32_t VelocitySolutionClassify(int32_t rows, int32_t rejected, VlTracking* pContext, double value, int16_t* pClass);
int32_t HandleBadVelocitySituationREG(VlTracking* pContext, VlUserPosTraject* pVelTraject, VlUserPosTraject* pSaved,
                                      int16_t status);
int32_t CalcRegressionBadVelFFix(VlTracking* pContext, double value, int16_t mode, double error);
