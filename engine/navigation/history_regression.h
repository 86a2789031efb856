// Regression over the navigation history: the regression area of the newest
// slot written at every epoch (rows, weights, geometry), and the robust
// Doppler regression over the newest four slots that gives velocity, drift
// and a quality figure and ranks the measurements in the history. Uses irls
// and the runtime history; carves everything from the caller's pad; only
// the navigation's own thread writes the history (checked); never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/irls.h"
#include "engine/navigation/nav_history_slot.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/history.h"
#include "engine/runtime/work_pad.h"

constexpr float kDopplerToRangeRate = -0.19029367f;  // m/s per Hz at L1
constexpr float kRangeWeightDefault = 4.0f;
constexpr int32_t kRegressionSlots = 4;
constexpr double kRegressionMaxSpeed = 90.0;  // m/s
constexpr double kRegressionEpsClamp = 5.0;

// Bytes the regressions carve: six slot copies, their times, one fit set.
constexpr uint32_t kRegressionCarveBytes =
    VlWorkPadRound(static_cast<uint32_t>(NAV_HISTORY_DEPTH * sizeof(NavHistorySlot))) + VlWorkPadRound(48) +
    VlWorkPadRound(static_cast<uint32_t>(sizeof(RankRegressionSet)));
static_assert(kRegressionCarveBytes <= kTrackingRankResultsMemSize, "the published size covers the carve");

// 0 when the calling thread may write the context's history (the first
// writer becomes its owner); -6 otherwise.
int32_t VlNavHistoryWriterCheck(VlTracking* pContext);
int32_t InitRegression(VlTracking* pContext, uint8_t* pPad, uint32_t padSize, const double (*pSatLocalPos)[3],
                       const double (*pSatLocalVel)[3], const int16_t* pPrns, float altitude, VlHistory* pHistory,
                       const double* pVelWeights, const double* pPseudoRanges, const double* pReference, int32_t count,
                       uint8_t rangeFlag);
// pVelocity: north, east, up (m/s). pResiduals: 90 doubles; pBoundaries: 3.
int32_t CalcRegressionDoppler(uint8_t* pPad, uint32_t padSize, VlTracking* pContext, VlHistory* pHistory,
                              double* pVelocity, double* pDrift, double* pQuality, double* pResiduals,
                              int16_t* pBoundaries);
// Builds H, y and the row factors of the Doppler fit from the slot copies
// (newest first, oldest rows first in H). 0 or -6 for a bad row count.
int32_t FillHMatrix(RankRegressionSet* pSet, const NavHistorySlot* pSlots, int32_t slotCount, int16_t factorFlag,
                    int16_t* pBoundaries);
int32_t WeigthedLMSMngr(RankRegressionSet* pSet, NavHistorySlot* pSlots, int16_t factorFlag, int32_t slotCount,
                        int16_t* pBoundaries);
int32_t CalcRegresionQual(RankRegressionSet* pSet, double* pResiduals, double* pQuality);
// The range regression over the newest slots (at most 15 s old and after
// earliestTime): a local position correction (north, east, up, m) and a
// clock term; 4 parameters for a switch of 1 or less, else 8.
int32_t CalcRegressionRange(uint8_t* pPad, uint32_t padSize, VlTracking* pContext, VlHistory* pHistory,
                            int32_t minEpochs, double* pPosition, double* pClock, double parameterSwitch,
                            double earliestTime);
int32_t CalcRankfromEpsilonR(RankRegressionSet* pSet, NavHistorySlot* pSlots);
