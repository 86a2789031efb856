// Robust least squares: weighted and plain normal-equation solves, the
// re-weighted fit (weights 1/|eps| of the previous pass, which behaves like
// a least-absolute-deviation fit), the static test, the Doppler ranking of
// the history's measurement records and the first-fix velocity solvers
// (double and fixed point). Uses the dsp row-pointer matrices over one
// RankRegressionSet from the caller's pad; never allocates.
#pragma once

#include <cstdint>

#include "engine/dsp/matrix.h"
#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/nav_history_slot.h"

constexpr int32_t kRankMaxRows = 90;
constexpr int32_t kRankMaxParams = 8;
constexpr int32_t kRankMaxPasses = 50;
constexpr double kRankConverged = 0.09;       // change of |eps| that ends the regressions' passes
constexpr double kFirstFixConverged = 0.005;  // the first-fix velocity's threshold
constexpr double kFirstFixIntConverged = 0.02;
constexpr float kRankEpsFloor = 1e-4f;
constexpr int32_t kRankRegressionSetBytes = 158448;  // the block the regressions carve
constexpr uint32_t kTrackingRankResultsMemSize = 181184;
constexpr int32_t VL_ERR_NOT_SETTLED = -51;
// Rank codes of the measurement records' rank words.
constexpr int16_t kRankOlder = 123;
constexpr int16_t kRankOutlier = 125;
constexpr int16_t kRankStrong = 127;
constexpr int16_t kRankRejectAbove = 122;

// One fit's work record. Matrices are laid over the storage by the users.
struct RankRegressionSet {
    VlRowMatrix H;          // rows x params
    VlRowMatrix Ht;         // params x rows
    VlRowMatrix W;          // rows x rows, diagonal
    VlRowMatrix HtW;        // params x rows
    VlRowMatrix scratch;    // params x 1, right-hand side carried through the inversion
    VlRowMatrix y;          // rows x 1
    VlRowMatrix M;          // params x params: H^T W H, then its inverse
    VlRowMatrix HtWy;       // params x 1
    VlRowMatrix x;          // (params + 1) square; the solution is column 1
    VlRowMatrix eps;        // rows x 1, |residual| of the last pass
    VlRowMatrix epsPrev;    // rows x 1
    VlRowMatrix Hx;         // rows x 1
    VlRowMatrix rowFactor;  // rows x 1, a-priori weight factor of each row
    int16_t rows;
    int16_t params;
    uint8_t operatorMode;  // 1: a fit that does not settle is accepted (logged)
    // Where each data row came from (slot copy index, measurement record), for the ranking.
    int8_t rowSlot[kRankMaxRows];
    int8_t rowRecord[kRankMaxRows];
    int16_t dataRows;  // rows before the constraint rows
    VlMatrixStorage<kRankMaxRows, kRankMaxParams> storageH;
    VlMatrixStorage<kRankMaxParams, kRankMaxRows> storageHt, storageHtW;
    VlMatrixStorage<kRankMaxRows, kRankMaxRows> storageW;
    VlMatrixStorage<kRankMaxParams, 1> storageScratch, storageHtWy;
    VlMatrixStorage<kRankMaxRows, 1> storageY, storageEps, storageEpsPrev, storageHx, storageRowFactor;
    VlMatrixStorage<kRankMaxParams, kRankMaxParams> storageM;
    VlMatrixStorage<kRankMaxParams + 1, kRankMaxParams + 1> storageX;
};
static_assert(sizeof(RankRegressionSet) <= kRankRegressionSetBytes, "fits the block the regressions carve");

// Lays every matrix of the set for rows x params (params 1..8, rows 1..90);
// -6 for a bad size. The first-fix solvers and the regressions call it.
int32_t VlRankSetLayout(RankRegressionSet* pSet, int32_t rows, int32_t params);

// x = (H^T W H)^-1 H^T W y. The inversion's result; -6 when singular.
int32_t WeigthedLMSInvert(VlRowMatrix H, VlRowMatrix Ht, VlRowMatrix W, VlRowMatrix HtW, VlRowMatrix scratch,
                          VlRowMatrix y, VlRowMatrix M, VlRowMatrix HtWy, VlRowMatrix x, int32_t rows, int32_t params);
// x = (H^T H)^-1 H^T y; -6 when singular.
int32_t LMSInvert(VlRowMatrix H, VlRowMatrix Ht, VlRowMatrix scratch, VlRowMatrix y, VlRowMatrix M, VlRowMatrix Hty,
                  VlRowMatrix x, int32_t rows, int32_t params);

// Weights of the Doppler regression (slots: four copies, newest first).
int32_t CreateSigmaMatrix(RankRegressionSet* pSet, const NavHistorySlot* pSlots, int32_t ignored, int16_t reweight);
int32_t CreateSigmaMatrixR(RankRegressionSet* pSet, const NavHistorySlot* pSlots, int32_t ignored, int16_t reweight,
                           int32_t slotCount, int32_t constraintRowsPerSlot);
int32_t WeigthedLMSIteration(RankRegressionSet* pSet, const NavHistorySlot* pSlots, int32_t ignored1,
                             int16_t* pConverged, int32_t ignored2, int16_t rangeFlag, int32_t slotCount,
                             int32_t ignored3);
// Static case: every y within 0.5 of the mean gives x = (0, .., 0, mean).
int32_t CheckStdDelVel(RankRegressionSet* pSet, int16_t* pStatic);
// Ranks the Doppler rows of the two newest slot copies by eps.
int32_t CalcRankfromEpsilonD(RankRegressionSet* pSet, NavHistorySlot* pSlots);
uint32_t TrackingRankResults_MemSize();

// First-fix velocity: the caller laid H (rows x 4) and y and filled them.
int32_t CreateSigmaMatrixIFFdbl(RankRegressionSet* pSet, int32_t n, int16_t reweight);
int32_t WeigthedLMSIterationFFdbl(RankRegressionSet* pSet, int16_t* pConverged, int32_t n, int32_t ignored,
                                  double threshold);
int32_t SolveFirstFixVelocityWLMS_dbl(RankRegressionSet* pSet, int32_t n);

// Fixed-point form: H and y scaled by scale (1024); the solution in floats.
struct RankRegressionSetInt {
    VlRowMatrixI H, Ht, W, HtW, y, M, HtWy;
    VlRowMatrixF eps, epsPrev, Hx, scratch, x, Mf;
    int16_t rows;
    int16_t params;
    alignas(8) unsigned char storageH[VlRowMatrixFStorageBytes(kRankMaxRows, kRankMaxParams)];
    alignas(8) unsigned char storageHt[VlRowMatrixFStorageBytes(kRankMaxParams, kRankMaxRows)];
    alignas(8) unsigned char storageW[VlRowMatrixFStorageBytes(kRankMaxRows, kRankMaxRows)];
    alignas(8) unsigned char storageHtW[VlRowMatrixFStorageBytes(kRankMaxParams, kRankMaxRows)];
    alignas(8) unsigned char storageY[VlRowMatrixFStorageBytes(kRankMaxRows, 1)];
    alignas(8) unsigned char storageM[VlRowMatrixFStorageBytes(kRankMaxParams, kRankMaxParams)];
    alignas(8) unsigned char storageHtWy[VlRowMatrixFStorageBytes(kRankMaxParams, 1)];
    alignas(8) unsigned char storageEps[VlRowMatrixFStorageBytes(kRankMaxRows, 1)];
    alignas(8) unsigned char storageEpsPrev[VlRowMatrixFStorageBytes(kRankMaxRows, 1)];
    alignas(8) unsigned char storageHx[VlRowMatrixFStorageBytes(kRankMaxRows, 1)];
    alignas(8) unsigned char storageScratch[VlRowMatrixFStorageBytes(kRankMaxParams, 1)];
    alignas(8) unsigned char storageX[VlRowMatrixFStorageBytes(kRankMaxParams, 1)];
    alignas(8) unsigned char storageMf[VlRowMatrixFStorageBytes(kRankMaxParams, kRankMaxParams)];
};
int32_t VlRankSetIntLayout(RankRegressionSetInt* pSet, int32_t rows, int32_t params);
// One weighted pass in integers with 64-bit sums (products shifted right 10).
int32_t WeigthedLMSInvertInt(RankRegressionSetInt* pSet, int32_t rows, int32_t params);
int32_t CreateSigmaMatrixIFF(RankRegressionSetInt* pSet, int32_t n, int16_t reweight, int32_t scale);
int32_t WeigthedLMSIterationIntFF(RankRegressionSetInt* pSet, int32_t scale, int16_t* pConverged, double threshold,
                                  int32_t n);
int32_t SolveFirstFixVelocityWLMS(RankRegressionSetInt* pSet, int32_t scale, int32_t n);
