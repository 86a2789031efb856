// Divisions: row helpers, the Doppler gates, the range gate and the
// big-range watch, the remover.
#include "engine/navigation/measurement_gates.h"

#include <algorithm>
#include <cmath>

#include "engine/runtime/status.h"

namespace {

// Lower bound of the second Doppler gate for 4..15 rows of the first pass.
constexpr double kLevelLowVec[12] = {1.89464570814, 1.62065659669, 1.42647488284, 1.28056425894, 1.2, 1.2,
                                     1.2,           1.2,           1.2,           1.2,           1.2, 1.2};
// Upper bound on the rows handled here; the flag arrays must hold this many entries.
constexpr int32_t kFlagStorage = KAL_MAX_ROWS;

// The table starts at 4 rows, so fewer rows share its first entry: 3 rows give 1.8946, 6 rows give
// entry 2, 1.4265, and from 8 rows on the bound is 1.2.
double LevelLow(int32_t rows)
{
    if (rows > 15) return 1.2;
    return kLevelLowVec[std::max(rows, 4) - 4];
}

// Row i leaves a matrix of rows x cols: the rows below move up.
void RemoveRow(VlRowMatrix a, int32_t i, int32_t rows, int32_t cols)
{
    // Rows count from 1 and rows is the number still in use, so the copy never reads past it. The
    // freed last row is zeroed to leave no stale values.
    for (int32_t r = i; r < rows; ++r)
        for (int32_t c = 1; c <= cols; ++c) a[r][c] = a[r + 1][c];
    for (int32_t c = 1; c <= cols; ++c) a[rows][c] = 0.0;
}

// Row and column i leave a square matrix of size n.
void RemoveRowColumn(VlRowMatrix a, int32_t i, int32_t n)
{
    // The rows close up first, then the columns of what remains, so both indices keep naming the
    // same measurement; row and column n end as zeros.
    RemoveRow(a, i, n, n);
    for (int32_t r = 1; r <= n; ++r) {
        for (int32_t c = i; c < n; ++c) a[r][c] = a[r][c + 1];
        a[r][n] = 0.0;
    }
}

// Row i has its flag at i - 1. With 4 rows, removing row 2 moves flags 2 and 3 down one place and
// clears the last, in step with the matrix rows.
void RemoveFlag(int16_t* pFlags, int32_t i, int32_t rows)
{
    for (int32_t r = i; r < rows && r < kFlagStorage; ++r) pFlags[r - 1] = pFlags[r];
    if (rows >= 1 && rows <= kFlagStorage) pFlags[rows - 1] = 0;
}

int32_t RowsOf(int32_t rows)
{
    return std::clamp<int32_t>(rows, 0, kFlagStorage);
}

}  // namespace

// ---- Row helpers ----------------------------------------------------------------

int32_t UpdateThreshVectorsUtility(VlRowMatrix nu, int16_t* pFlags, int32_t rows, double threshold, int16_t* pCount)
{
    // A residual equal to the threshold passes, since the test is strict; the gate adjustment in
    // the second Doppler pass relies on that. Flags beyond the row count are left as they were.
    if (nu == nullptr || pFlags == nullptr || pCount == nullptr) return VL_ERR_ARGUMENT;
    int16_t count = 0;
    for (int32_t i = 1; i <= RowsOf(rows); ++i) {
        const bool over = std::fabs(nu[i][1]) > threshold;
        pFlags[i - 1] = over ? 1 : 0;
        if (over) ++count;
    }
    *pCount = count;
    return VL_OK;
}

// Finds the smallest residual among the flagged rows; the first one wins a tie. With no flagged
// row *pIndex is not written and *pValue becomes 1e10, so the caller must preset the index to see
// that case.
int32_t FindMinIndxVectorsUtility(VlRowMatrix nu, const int16_t* pFlags, int32_t rows, int32_t* pIndex, double* pValue)
{
    if (nu == nullptr || pFlags == nullptr || pIndex == nullptr || pValue == nullptr) return VL_ERR_ARGUMENT;
    double best = 1e10;
    for (int32_t i = 1; i <= RowsOf(rows); ++i) {
        if (pFlags[i - 1] != 1) continue;
        const double v = std::fabs(nu[i][1]);
        if (v < best) {
            best = v;
            *pIndex = i;
        }
    }
    *pValue = best;
    return VL_OK;
}

// ---- Doppler gates --------------------------------------------------------------

int32_t CheckDopplerJump(VlTracking* t, TrackKalmanMatrices* pMat, double* pGate, double* pSeed, double /*median*/,
                         int32_t rows, int32_t filterEpochCount, double* pFactor)
{
    if (t == nullptr || pMat == nullptr || pMat->nu == nullptr || pGate == nullptr || pSeed == nullptr ||
        pFactor == nullptr)
        return VL_ERR_ARGUMENT;
    rows = RowsOf(rows);
    double gate = kDopplerGateSteady;
    // Up to the second epoch there is no history to judge by, so the startup gate applies and the
    // state derived from earlier velocities is reset from states 2 and 5.
    if (filterEpochCount <= 2) {
        gate = kDopplerGateStartup;
        // A new track: the quality, heading and speed-change bookkeeping start over.
        t->velQualitySmoothed = 0.3;
        const double heading = std::atan2(pMat->X[5][1], pMat->X[2][1]);
        t->absorberHeading = heading;
        t->absorberHeadingCopy = heading;
        t->badVelocityCounter = 0;
        t->lowSpeedFlag = 0;
        t->speedChangeCounters[0] = t->speedChangeCounters[1] = 0;
        t->speedChangeFlags[0] = t->speedChangeFlags[1] = 0;
        t->speedChangePrevSpeed = std::hypot(pMat->X[2][1], pMat->X[5][1]);
    }
    int32_t small = 0;
    for (int32_t i = 1; i <= rows; ++i)
        if (std::fabs(pMat->nu[i][1]) < kDopplerSmallInnovation) ++small;
    // With one row or none a share says nothing, so it counts as fully small and takes the lenient
    // branch.
    const double share = rows <= 1 ? 1.0 : static_cast<double>(small) / rows;
    double factor = 1.0;
    int16_t flagged = 0;
    // Most innovations are small here, so the flags use 1.5 times the gate; the gate handed back
    // is not scaled by that and the factor stays 1.
    if (share >= 0.6) {
        UpdateThreshVectorsUtility(pMat->nu, pMat->outlierFlagsA, rows, 1.5 * gate, &flagged);
    } else {
        UpdateThreshVectorsUtility(pMat->nu, pMat->outlierFlagsA, rows, gate, &flagged);
        const double c = rows > 0 ? static_cast<double>(flagged) / rows : 0.0;
        // The limits sit just above 2/7 and 3/7. With 7 rows, 2 flagged give a factor of 2, 3 give
        // 2.5, and 4 give 3 with the gate doubled and the flags redone, since so many bad rows
        // suggest that the prediction is off.
        if (c < 0.28572) {
            factor = 2.0;
        } else if (c <= 0.42857143) {
            factor = 2.5;
        } else {
            UpdateThreshVectorsUtility(pMat->nu, pMat->outlierFlagsA, rows, 2.0 * gate, &flagged);
            gate *= 2.0;
            factor = 3.0;
        }
    }
    // The floor comes before the factor 1.5, so both together give at least 1.5 times the startup
    // gate. The flags are already written and do not follow this change.
    if (t->wideGateMode != 0) gate = std::max(gate, kDopplerGateStartup);
    if (t->velStatusWord != 0) gate *= 1.5;
    t->dopplerGate = gate;
    *pGate = gate;
    *pSeed = gate;
    *pFactor = factor;
    return VL_OK;
}

int32_t UpdateVelErrorsSecondRepeat(TrackKalmanMatrices* pMat, int32_t rowsLeft, int32_t firstPassRows, double speed,
                                    double acceleration, double* pSort, int16_t* pFlagged, double* pGate,
                                    int32_t firstRemoved, int32_t /*epochCount*/, uint8_t wideGateMode)
{
    if (pMat == nullptr || pMat->nu == nullptr || pMat->Z == nullptr || pMat->H == nullptr || pMat->X == nullptr ||
        pFlagged == nullptr || pGate == nullptr)
        return VL_ERR_ARGUMENT;
    const int32_t r = RowsOf(rowsLeft);
    double sum = 0.0;
    for (int32_t i = 1; i <= r; ++i) {
        double hx = 0.0;
        // The residuals are rebuilt from the current state instead of reusing the old nu, and
        // stored as absolute values, so their sign is lost.
        for (int32_t j = 1; j <= KAL_STATES; ++j) hx += pMat->H[i][j] * pMat->X[j][1];
        pMat->nu[i][1] = std::fabs(pMat->Z[i][1] - hx);
        sum += pMat->nu[i][1];
        if (pSort != nullptr) pSort[i - 1] = pMat->nu[i][1];
    }
    const double mean = r > 0 ? sum / r : 0.0;
    // Upper limit of the gate, growing with motion: speed 4 gives 2.0, and with an acceleration of
    // 0.5 it gives 2.5. From speed 7 on it is fixed at 2.5.
    double limit = 1.2;
    if (speed >= 7.0) {
        limit = 2.5;
    } else if (acceleration > 0.4) {
        limit = std::max(std::sqrt(speed), 1.0) + acceleration;
    } else if (std::sqrt(speed) > 1.2) {
        limit = std::sqrt(speed);
    }
    // Twice the mean residual, raised to the row-count bound and capped by the motion limit. With
    // 6 first-pass rows, a mean of 0.9 and a limit of 2.0 the gate is 1.8. Both inputs are at
    // least 1.2, so the result is too.
    double g2 = std::min(limit, std::max(2.0 * mean, LevelLow(firstPassRows)));
    int16_t j = 0;
    UpdateThreshVectorsUtility(pMat->nu, pMat->outlierFlagsB, r, g2, &j);
    // Never leave too few rows when most of them look bad: give back the
    // smallest residuals first.
    while (j > 0 && firstPassRows > 0 && static_cast<double>(j + firstRemoved) / firstPassRows > 0.5 && r - j <= 3) {
        int32_t index = 0;
        double value = 0.0;
        FindMinIndxVectorsUtility(pMat->nu, pMat->outlierFlagsB, r, &index, &value);
        if (index < 1) break;
        pMat->outlierFlagsB[index - 1] = 0;
        --j;
        double next = value;
        // The gate must move with the flags, because the remover flags again from the gate. With
        // flagged residuals 1.5 and 2.4, releasing 1.5 sets it to 2.4 - 1e-6, so 2.4 still fails.
        // When the last one is released the gate equals it, and the strict test lets it pass.
        if (j > 0) FindMinIndxVectorsUtility(pMat->nu, pMat->outlierFlagsB, r, &index, &next);
        g2 = j > 0 ? next - 1e-6 : value;
    }
    if (wideGateMode != 0) g2 = std::max(g2, kDopplerGateStartup);
    *pGate = g2;
    *pFlagged = j;
    return VL_OK;
}

// ---- Range gate and the big-range watch -----------------------------------------

int32_t CheckRangeJump(float* pGate, int32_t rows, int32_t filterEpochCount, VlTracking* t)
{
    if (pGate == nullptr || t == nullptr) return VL_ERR_ARGUMENT;
    double gate = kRangeGateSteady;
    if (filterEpochCount <= 10) {
        gate = kRangeGateStartup;
        const VlRowMatrix nu = t->kalmanMatrices.nuRange;
        const int32_t n = RowsOf(rows);
        if (n > 6 && nu != nullptr) {
            int32_t large = 0;
            for (int32_t i = 1; i <= n; ++i)
                if (std::fabs(nu[i][1]) > kRangeGateTight) ++large;
            // The tight gate needs more than 6 rows and few large innovations: 2 of 10 is 0.20 and
            // qualifies, 2 of 9 is 0.222 and does not.
            if (static_cast<double>(large) / n <= 0.22) gate = kRangeGateTight;
        }
        // The big-range watch starts from zero in each startup epoch, so early innovations cannot
        // build up a situation.
        t->bigRangeSituation = 0;
        t->bigRangeHold = 0;
        t->bigRangeShare = 0.0f;
    } else if (rows <= 3) {
        gate = kRangeGateFewSats;
    }
    // Comes last so that it overrides the tight, steady and few-satellite gates alike.
    if (t->wideGateMode != 0) gate = kRangeGateStartup;
    *pGate = static_cast<float>(gate);
    return VL_OK;
}

int32_t DetectBigRangeErrorsSituation(VlTracking* t, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                                      const TrackUtilData* /*pRows*/, double correction, int32_t rows, float* pGate,
                                      int16_t* pMarker, int16_t* pFilterOk)
{
    if (t == nullptr || pMat == nullptr || pMat->nuRange == nullptr || pCov == nullptr || pCov->Prv == nullptr ||
        pCov->Qrv == nullptr || pGate == nullptr || pMarker == nullptr || pFilterOk == nullptr)
        return VL_ERR_ARGUMENT;
    const int32_t n = RowsOf(rows);
    const double g = *pGate;
    int32_t c1 = 0, c2 = 0;
    for (int32_t i = 1; i <= n; ++i) {
        const double v = std::fabs(pMat->nuRange[i][1]);
        if (v > g) ++c1;
        if (v > 2.0 * g) ++c2;
    }
    *pMarker = 0;
    const double s1 = n > 0 ? static_cast<double>(c1) / n : 0.0;
    const double s2 = n > 0 ? static_cast<double>(c2) / n : 0.0;
    // With 7 rows the last condition needs 5 above the gate and 2 above twice the gate; 4 of 7 is
    // 0.571428, just under its limit.
    const bool situation = std::fabs(correction) > 150.0 || s2 >= 0.5 || (s1 > 0.57143 && s2 >= 0.28571);
    if (situation) {
        // A situation adds 2 and each epoch takes 1 away, so the counter climbs by 1 per bad
        // epoch. From zero, the fourth bad epoch in a row is the first to find it above 2 and to
        // widen the covariance and the gate.
        if (t->bigRangeSituation > 2) {
            t->bigRangeHold = kBigRangeHoldEpochs;
            *pMarker = 1;
            for (int32_t i = 1; i <= KAL_STATES; ++i)
                for (int32_t j = 1; j <= KAL_STATES; ++j) pCov->Prv[i][j] *= 2.0;
            *pGate = static_cast<float>(3.0 * g);
            pCov->Qrv[12][12] = 2.0;
        } else {
            // Until the situation is confirmed the share restarts, so it holds just this epoch's
            // s2. With s2 = 1 and no standing flag it is 1, 2 and 3 in the third to fifth bad
            // epochs, and the fifth clears *pFilterOk.
            t->bigRangeShare = 0.0f;
        }
        t->bigRangeSituation = static_cast<int16_t>(t->bigRangeSituation + 2);
        if (t->standingFlag < 1e-9) t->bigRangeShare += static_cast<float>(s2);
        if (t->bigRangeShare > 2.0f) *pFilterOk = 0;
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    }
    // The hold also drains in the epoch that sets it, so it leaves that epoch one below its full
    // length.
    t->bigRangeHold = static_cast<int16_t>(std::max(t->bigRangeHold - 1, 0));
    t->bigRangeSituation = static_cast<int16_t>(std::max(t->bigRangeSituation - 1, 0));
    if (t->bigRangeHold > 0) {
        // A marked epoch has already tripled the gate, so the doubling is for the later hold
        // epochs.
        if (*pMarker == 0) *pGate = static_cast<float>(2.0 * *pGate);
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    }
    t->bigRangeMarker = *pMarker;
    return VL_OK;
}

// ---- The remover -----------------------------------------------------------------

namespace {

// The k-th satellite (1-based) of the index list not yet marked.
int32_t UnmarkedPosition(const int16_t* pIndex, int32_t k)
{
    // For the list 4, -1, 7 and k = 2 this returns position 2, because marked entries are skipped
    // but keep their place. Too few unmarked entries give -1.
    int32_t seen = 0;
    for (int32_t p = 0; p < kGateFlagRows; ++p) {
        if (pIndex[p] == -1) continue;
        if (++seen == k) return p;
    }
    return -1;
}

void RemoveVelocityRows(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int32_t rows, int32_t pass,
                        double gate, int16_t* pFlags, int16_t* pFirst)
{
    int16_t flagged = 0;
    UpdateThreshVectorsUtility(pMat->nu, pFlags, rows, gate, &flagged);
    for (int32_t i = 1; i <= rows; ++i) {
        if (pFlags[i - 1] != 1) continue;
        const int32_t p = pass == 0 ? i - 1 : UnmarkedPosition(pMat->satIndex, i);
        if (p >= 0 && p < kGateFlagRows) pMat->satIndex[p] = -1;
    }
    int32_t left = rows;
    int16_t removed = 0;
    const int32_t rSize = pCov->Rv != nullptr ? std::max<int32_t>(pCov->m + 1, left) : 0;
    // Runs from the last row upward, so a removal shifts just rows that were already examined and
    // the indices still to come stay right.
    for (int32_t i = rows; i >= 1; --i) {
        if (pFlags[i - 1] != 1) continue;
        RemoveRow(pMat->H, i, left, KAL_STATES);
        RemoveRow(pMat->Z, i, left, 1);
        RemoveRow(pMat->nu, i, left, 1);
        if (pass != 0 && pMat->nuSaved != nullptr) RemoveRow(pMat->nuSaved, i, left, 1);
        if (pCov->Rv != nullptr) RemoveRowColumn(pCov->Rv, i, rSize);
        RemoveFlag(pFlags, i, left);
        --left;
        ++removed;
    }
    *pFirst = removed;
}

void RemoveRangeRows(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int32_t rows, float gate,
                     int16_t* pRangeFlags, int16_t marker, int16_t hold, int16_t* pFirst, int16_t* pSecond)
{
    VlRowMatrix R = pCov->Rrv;
    const int32_t rSize = 2 * pCov->m + 1;
    int32_t hRows = 2 * rows;  // range rows, then Doppler rows
    int32_t rangeLeft = rows;
    int16_t flagged = 0;
    UpdateThreshVectorsUtility(pMat->nuRange, pRangeFlags, rows, gate, &flagged);
    int16_t rangeRemoved = 0;
    // Here i stays put after a removal, because the next row has moved into its place.
    for (int32_t i = 1; i <= rangeLeft;) {
        if (pRangeFlags[i - 1] != 1) {
            ++i;
            continue;
        }
        if (marker == 0) {
            const double v = pMat->nuRange[i][1];
            // A flagged range is first down-weighted: an innovation of 30 m raises its variance to
            // at least 2 x 900 = 1800. Below the keep limit the row stays with that variance and
            // loses its flag; with the marker set this chance is skipped.
            R[i][i] = std::max(R[i][i], 2.0 * v * v);
            if (R[i][i] < kRangeKeepVariance) {
                pRangeFlags[i - 1] = 0;
                ++i;
                continue;
            }
        }
        RemoveRow(pMat->H, i, hRows, KAL_STATES);
        RemoveRow(pMat->nuRange, i, rangeLeft, 1);
        if (pMat->predRange != nullptr) RemoveRow(pMat->predRange, i, rangeLeft, 1);
        RemoveRowColumn(R, i, rSize);
        RemoveFlag(pRangeFlags, i, rangeLeft);
        --rangeLeft;
        --hRows;
        ++rangeRemoved;
    }
    // The Doppler rows of the satellites the velocity filter rejected.
    int16_t dopplerRemoved = 0;
    int32_t dopplerLeft = rows;
    for (int32_t p = 0; p < kGateFlagRows && p < dopplerLeft;) {
        if (pMat->satIndex[p] != -1) {
            ++p;
            continue;
        }
        // Doppler rows follow the ranges that are left: with 6 ranges remaining, list position 3
        // is row 6 + 3 + 1 = 10. The range removals must therefore be finished first.
        const int32_t row = rangeLeft + p + 1;
        RemoveRow(pMat->H, row, hRows, KAL_STATES);
        RemoveRow(pMat->nu, p + 1, dopplerLeft, 1);
        RemoveRowColumn(R, row, rSize);
        // The list closes up along with the rows, so position p keeps matching Doppler row p + 1,
        // and p is tested again.
        for (int32_t q = p; q + 1 < kGateFlagRows; ++q) pMat->satIndex[q] = pMat->satIndex[q + 1];
        pMat->satIndex[kGateFlagRows - 1] = 0;
        --dopplerLeft;
        --hRows;
        ++dopplerRemoved;
    }
    // During a hold the Doppler noise block grows by 100 times the counter, 300 for a hold of 3,
    // so these rows weigh less. It needs the final counts, as the block starts after the last
    // range.
    if (hold > 0) {
        const double scale = 100.0 * hold;
        for (int32_t i = rangeLeft + 1; i <= hRows; ++i)
            for (int32_t j = rangeLeft + 1; j <= hRows; ++j) R[i][j] *= scale;
    }
    *pFirst = dopplerRemoved;
    *pSecond = rangeRemoved;
}

}  // namespace

// Entry to both removers. The velocity kind uses pass, dopplerGate and pFlags; the range kind uses
// rangeGate, pRangeFlags, marker and holdCounter, and also drops Doppler rows marked -1 in
// satIndex. *pFirst returns the Doppler rows removed and *pSecond the range rows, which stays 0
// for velocity.
int32_t UpdateMatrixesByOutlyersThreshCheck(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                                            const TrackUtilData* /*pRows*/, int32_t rows, int16_t* pFirst,
                                            int16_t* pSecond, int32_t kind, int32_t pass, float rangeGate,
                                            double dopplerGate, int16_t* pFlags, int16_t* pRangeFlags, int16_t marker,
                                            int16_t holdCounter)
{
    if (pMat == nullptr || pCov == nullptr || pFirst == nullptr || pSecond == nullptr || pMat->H == nullptr ||
        pMat->nu == nullptr)
        return VL_ERR_ARGUMENT;
    rows = RowsOf(rows);
    *pFirst = *pSecond = 0;
    if (kind == kGateKindRange) {
        if (pRangeFlags == nullptr || pMat->nuRange == nullptr || pCov->Rrv == nullptr) return VL_ERR_ARGUMENT;
        RemoveRangeRows(pMat, pCov, rows, rangeGate, pRangeFlags, marker, holdCounter, pFirst, pSecond);
        return VL_OK;
    }
    if (pFlags == nullptr || pMat->Z == nullptr) return VL_ERR_ARGUMENT;
    RemoveVelocityRows(pMat, pCov, rows, pass, dopplerGate, pFlags, pFirst);
    return VL_OK;
}

// Returns the speed formed from states 2 and 5; the state is just read, and the three unnamed
// arguments have no effect.
int32_t LimitVertVelocity(TrackKalmanMatrices* pMat, double, double, int32_t, double* pSpeed)
{
    if (pMat == nullptr || pMat->X == nullptr || pSpeed == nullptr) return VL_ERR_ARGUMENT;
    *pSpeed = std::hypot(pMat->X[2][1], pMat->X[5][1]);
    return VL_OK;
}
