// Extensions of the coarse-time fix that the modes do not reach: a search
// for an initial position over a 1-degree grid when none is known, a check
// that no single satellite moves the time too far, and the choice among
// warm-start hypotheses by a cubic fit. Uses coarse_time, wgs84 and the
// regression fit of ff_prediction; never allocates. The search is bounded:
// at most 64,800 trial points, and it stops at the first acceptable one.
#pragma once

#include <cstdint>

#include "engine/navigation/coarse_time.h"

constexpr int32_t kCtSearchRows = 180;
constexpr int32_t kCtSearchCols = 360;
constexpr float kCtSearchStep = 0.017453292f;  // rad, 1 degree
constexpr float kCtSearchSouth = -1.5620697f;  // rad, -89.5 degrees
constexpr double kCtLosRadius = 6400000.0;     // m
constexpr double kCtLosRatio = 0.1;
constexpr int32_t kCtLosHidden = 3;  // this many hidden satellites refuse a point
constexpr double kCtGroupSigmas = 25.0;
constexpr double kCtGroupMinSigma = 2.5e-8;  // s
constexpr uint32_t NAV_FIX_STATUS_GROUP_REFUSED = 12;
constexpr int32_t kCtHypothesisSamples = 16;
constexpr double kCtHypothesisLimit = 1.2;
constexpr double kCtHypothesisStep = 0.6;

struct WarmStartHypothesis {
    double abscissa;
};

// 1 when the trial point (rad, rad, m) sees the satellites, else 0.
int32_t CT_LOS_calc(VlTracking* pContext, double* pEcef, double latitude, double longitude, double height);
int32_t CoarseTimeInitialPosCalc(VlNavEngineFields* pEngine, TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat,
                                 double* pTime);
// State action: the search, then the fix record with heading 0; the
// previous result, or -6 (the drift-storing block byte then set).
int32_t CoarseTimeInitialPosition(void* pUserData, void* pContext, int32_t previousResult);
// Preparation, the search, preparation again and the coarse-time fix.
extern const VlStateMachine CoarseTimeInitialPositionSM;
int32_t SolveFirstFixCoarseTimeGroup(VlTracking* pContext, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                                     double* pPosition, const int16_t* pExclude, double* pTime, double* pTimeQuality);
int32_t CheckCoarseTimeFixGroupQuality(VlTracking* pContext, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                                       int16_t* pExclude, double* pPosition, double* pClockBias, double* pSpread,
                                       double* pTime, double* pTimeQuality);
// pSamples: 16 doubles per hypothesis; pCounts: samples of each (one more
// value is read, as the fit's data has it).
int32_t VlTrackingWarmStartCalcPosHypotesys(uint8_t* pPad, uint32_t padSize, const WarmStartHypothesis* pHypotheses,
                                            int32_t count, const double* pSamples, int32_t unused,
                                            const int16_t* pCounts, int16_t* pBest, double* pBestAbscissa);
