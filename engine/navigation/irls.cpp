// Divisions: layout, the two normal-equation solves, the regressions'
// weights and iteration, the static test and the Doppler ranking, the
// first-fix velocity in double, and its fixed-point twin.
#include "engine/navigation/irls.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/runtime/log.h"
#include "engine/runtime/status.h"

namespace {

bool SizeOk(int32_t rows, int32_t params)
{
    // Both limits matter: the matrices are laid in fixed storage inside the sets, and a zero
    // dimension would leave nothing to solve.
    return rows >= 1 && rows <= kRankMaxRows && params >= 1 && params <= kRankMaxParams;
}

// |eps| kept as the single-precision value, floored at 1e-4.
double EpsValue(double residual)
{
    const double a = std::fabs(residual);
    // The weights divide by this value, so the floor keeps them finite: a row that fits exactly
    // gets about 10000 times its factor, not infinity.
    if (a < static_cast<double>(kRankEpsFloor)) return static_cast<double>(kRankEpsFloor);
    return static_cast<double>(static_cast<float>(a));
}

// One pass's residuals and its change against the previous pass.
double PassResiduals(RankRegressionSet* s, int32_t rows)
{
    // The change is the largest move of any single row, not a sum. Because the residuals are
    // absolute values, a row going from +2 to -2 counts as unchanged.
    double change = 0.0;
    for (int32_t i = 1; i <= rows; ++i) {
        double hx = 0.0;
        for (int32_t j = 1; j <= s->params; ++j) hx += s->H[i][j] * s->x[j][1];
        s->Hx[i][1] = hx;
        s->eps[i][1] = EpsValue(s->y[i][1] - hx);
        const double d = std::fabs(s->eps[i][1] - s->epsPrev[i][1]);
        if (d > change) change = d;
    }
    return change;
}

int32_t SlotGoodRows(const NavHistorySlot* pSlots, int32_t k)
{
    // Without slots the count is zero, which makes CreateSigmaMatrix treat the set as having no
    // data rows.
    return pSlots == nullptr ? 0 : pSlots[k].regression.dopplerGoodCount;
}

}  // namespace

// ---- Layout -------------------------------------------------------------------

int32_t VlRankSetLayout(RankRegressionSet* pSet, int32_t rows, int32_t params)
{
    // A refused size returns before anything is written, so an earlier layout stays as it was. The
    // matrices are laid in the set's own storage; a byte copy of the set would still point into
    // the original.
    if (pSet == nullptr || !SizeOk(rows, params)) return VL_ERR_NO_SOLUTION;
    pSet->H = dmatrix2(rows, params, pSet->storageH.bytes);
    pSet->Ht = dmatrix2(params, rows, pSet->storageHt.bytes);
    pSet->W = dmatrix2(rows, rows, pSet->storageW.bytes);
    pSet->HtW = dmatrix2(params, rows, pSet->storageHtW.bytes);
    pSet->scratch = dmatrix2(params, 1, pSet->storageScratch.bytes);
    pSet->y = dmatrix2(rows, 1, pSet->storageY.bytes);
    pSet->M = dmatrix2(params, params, pSet->storageM.bytes);
    pSet->HtWy = dmatrix2(params, 1, pSet->storageHtWy.bytes);
    // One larger than params each way, although the solves here use only column 1, rows 1 to
    // params.
    pSet->x = dmatrix2(params + 1, params + 1, pSet->storageX.bytes);
    pSet->eps = dmatrix2(rows, 1, pSet->storageEps.bytes);
    pSet->epsPrev = dmatrix2(rows, 1, pSet->storageEpsPrev.bytes);
    pSet->Hx = dmatrix2(rows, 1, pSet->storageHx.bytes);
    pSet->rowFactor = dmatrix2(rows, 1, pSet->storageRowFactor.bytes);
    pSet->rows = static_cast<int16_t>(rows);
    pSet->params = static_cast<int16_t>(params);
    return VL_OK;
}

// ---- Solves -------------------------------------------------------------------

int32_t WeigthedLMSInvert(VlRowMatrix H, VlRowMatrix Ht, VlRowMatrix W, VlRowMatrix HtW, VlRowMatrix scratch,
                          VlRowMatrix y, VlRowMatrix M, VlRowMatrix HtWy, VlRowMatrix x, int32_t rows, int32_t params)
{
    // Solves x = inverse(Ht W H) Ht W y. With H = (1, 1), y = (2, 4) and weights 1 and 3, M is 4
    // and HtWy is 14, so x is 3.5, pulled towards the heavier row.
    if (H == nullptr || Ht == nullptr || W == nullptr || HtW == nullptr || scratch == nullptr || y == nullptr ||
        M == nullptr || HtWy == nullptr || x == nullptr || !SizeOk(rows, params))
        return VL_ERR_NO_SOLUTION;
    MTransposeD(Ht, H, rows, params);
    // W is multiplied as a full matrix, so a stale off-diagonal entry would enter the solution;
    // the sigma functions clear W on their first call for this reason. HtW is formed once and
    // serves both M and HtWy.
    MMultD(HtW, Ht, W, params, rows, rows, rows);
    MMultD(M, HtW, H, params, rows, rows, params);
    MzeroD(scratch, params, 1);
    // The elimination replaces M with its inverse. The zeroed scratch is only the right-hand side
    // the routine asks for, and its result is not read.
    const int32_t status = gaussjD2(M, params, scratch, 1);
    // A singular matrix ends the call here, before x is touched, so x still holds whatever an
    // earlier pass left.
    if (status < 0) return VL_ERR_NO_SOLUTION;
    MMultD(HtWy, HtW, y, params, rows, rows, 1);
    for (int32_t i = 1; i <= params; ++i) {
        double s = 0.0;
        for (int32_t j = 1; j <= params; ++j) s += M[i][j] * HtWy[j][1];
        x[i][1] = s;
    }
    return status;
}

int32_t LMSInvert(VlRowMatrix H, VlRowMatrix Ht, VlRowMatrix scratch, VlRowMatrix y, VlRowMatrix M, VlRowMatrix Hty,
                  VlRowMatrix x, int32_t rows, int32_t params)
{
    // The same solve with equal weights. It needs no rows by rows product: H = (1, 1) and y = (2,
    // 4) give M = 2, Hty = 6 and x = 3, the plain mean.
    if (H == nullptr || Ht == nullptr || scratch == nullptr || y == nullptr || M == nullptr || Hty == nullptr ||
        x == nullptr || !SizeOk(rows, params))
        return VL_ERR_NO_SOLUTION;
    MTransposeD(Ht, H, rows, params);
    MMultD(M, Ht, H, params, rows, rows, params);
    MzeroD(scratch, params, 1);
    const int32_t status = gaussjD2(M, params, scratch, 1);
    if (status < 0) return VL_ERR_NO_SOLUTION;
    MMultD(Hty, Ht, y, params, rows, rows, 1);
    for (int32_t i = 1; i <= params; ++i) {
        double s = 0.0;
        for (int32_t j = 1; j <= params; ++j) s += M[i][j] * Hty[j][1];
        x[i][1] = s;
    }
    return status;
}

// ---- Regressions' weights and iteration -------------------------------------

int32_t CreateSigmaMatrix(RankRegressionSet* pSet, const NavHistorySlot* pSlots, int32_t, int16_t reweight)
{
    if (pSet == nullptr || pSet->W == nullptr) return VL_ERR_NO_SOLUTION;
    const int32_t rows = pSet->rows;
    // A first call (reweight 0) clears W and sets the residuals to 1, so the starting weights
    // equal the row factors. Later calls rewrite only the diagonal from the latest residuals.
    if (reweight == 0) {
        MzeroD(pSet->W, rows, rows);
        for (int32_t i = 1; i <= rows; ++i) pSet->eps[i][1] = 1.0;
    }
    int32_t D = 0;
    // Reads four slots whenever pSlots is not null, so the array must hold four, with zero counts
    // in the unused ones. The sum has to equal the number of data rows in H, because the
    // constraint weights are placed right after it.
    for (int32_t k = 0; k < 4; ++k) D += SlotGoodRows(pSlots, k);
    if (D > rows) D = rows;
    // Dividing by the absolute residual makes the repeated least squares approach a
    // least-absolute-deviation fit. With factor 1, a residual of 0.5 gives weight 2 and one of 25
    // gives 0.04, so an outlier loses its pull.
    for (int32_t i = 1; i <= D; ++i) pSet->W[i][i] = pSet->rowFactor[i][1] / pSet->eps[i][1];
    const double constraint[3] = {1.0, 0.5, 0.5};
    // With 32 data rows the constraints are rows 33, 34 and 35. The bound drops those that do not
    // exist in a shorter set.
    for (int32_t c = 0; c < 3 && D + 1 + c <= rows; ++c) {
        const int32_t r = D + 1 + c;
        pSet->W[r][r] = constraint[c] / pSet->eps[r][1];
    }
    return VL_OK;
}

int32_t CreateSigmaMatrixR(RankRegressionSet* pSet, const NavHistorySlot* pSlots, int32_t, int16_t reweight,
                           int32_t slotCount, int32_t constraintRowsPerSlot)
{
    if (pSet == nullptr || pSet->W == nullptr) return VL_ERR_NO_SOLUTION;
    int32_t rows = 0;
    for (int32_t k = 0; pSlots != nullptr && k < slotCount; ++k) {
        // Slots without the range flag add no rows to H and are skipped. Four flagged slots of 8
        // ranges with one constraint each make 36.
        if (pSlots[k].regression.rangeFlag != 0) rows += pSlots[k].regression.rangeRowCount + constraintRowsPerSlot;
    }
    // If the slots claim more rows than the set has, or none, all rows of the set are weighted
    // instead, which keeps the loop below inside W.
    if (rows > pSet->rows || rows == 0) rows = pSet->rows;
    if (reweight == 0) {
        // Clears over the full set even when fewer rows are weighted; the rest then keep weight
        // zero and do not affect the solution.
        MzeroD(pSet->W, pSet->rows, pSet->rows);
        for (int32_t i = 1; i <= pSet->rows; ++i) pSet->eps[i][1] = 1.0;
    }
    for (int32_t i = 1; i <= rows; ++i) pSet->W[i][i] = pSet->rowFactor[i][1] / pSet->eps[i][1];
    return VL_OK;
}

int32_t WeigthedLMSIteration(RankRegressionSet* pSet, const NavHistorySlot* pSlots, int32_t, int16_t* pConverged,
                             int32_t, int16_t rangeFlag, int32_t slotCount, int32_t)
{
    if (pSet == nullptr || pConverged == nullptr || pSet->eps == nullptr) return VL_ERR_NO_SOLUTION;
    const int32_t rows = pSet->rows;
    // W must already have been built with reweight 0, since that step sets the residuals to 1 and
    // they are wiped here. The zeros are not divided by: PassResiduals refills eps, with its
    // floor, before the next weights are formed.
    MzeroD(pSet->eps, rows, 1);
    MzeroD(pSet->epsPrev, rows, 1);
    MzeroD(pSet->Hx, rows, 1);
    int32_t result = VL_ERR_NO_SOLUTION;
    // The previous residuals start at zero, so the first change is simply the largest residual,
    // and one pass is enough only when every row already fits within kRankConverged. Running out
    // of passes is not an error: the last solve's status is returned and pConverged stays 0.
    for (int32_t pass = 0; pass < kRankMaxPasses; ++pass) {
        *pConverged = 0;
        result = WeigthedLMSInvert(pSet->H, pSet->Ht, pSet->W, pSet->HtW, pSet->scratch, pSet->y, pSet->M, pSet->HtWy,
                                   pSet->x, rows, pSet->params);
        if (result < 0) return result;
        const double change = PassResiduals(pSet, rows);
        if (change < kRankConverged) {
            *pConverged = 1;
            // Leaving before the reweighting keeps W as the weights that produced this x. After a
            // last pass that did not converge, W is already one step newer than x.
            break;
        }
        for (int32_t i = 1; i <= rows; ++i) pSet->epsPrev[i][1] = pSet->eps[i][1];
        if (rangeFlag != 0) {
            // The range fit is taken to have one constraint row per flagged slot, so H must be
            // laid out that way.
            CreateSigmaMatrixR(pSet, pSlots, 0, 1, slotCount, 1);
        } else {
            CreateSigmaMatrix(pSet, pSlots, 0, 1);
        }
    }
    return result;
}

// ---- Static test and ranking ----------------------------------------------------

int32_t CheckStdDelVel(RankRegressionSet* pSet, int16_t* pStatic)
{
    if (pSet == nullptr || pStatic == nullptr || pSet->rows < 1) return VL_ERR_NO_SOLUTION;
    // The test runs over all rows of y, constraint rows included if the set already has them.
    const int32_t n = pSet->rows;
    double sum = 0.0;
    for (int32_t i = 1; i <= n; ++i) sum += pSet->y[i][1];
    const double mean = n == 1 ? sum : sum / n;
    double ss = 0.0;
    for (int32_t i = 1; i <= n; ++i) ss += (pSet->y[i][1] - mean) * (pSet->y[i][1] - mean);
    const double sd = std::sqrt(ss / n);
    *pStatic = 0;
    // When all rows agree, only the common term is left. For y = 40.1, 39.9 and 40.0 the deviation
    // is about 0.08, so the solution becomes zero except for a last parameter of 40. Otherwise x
    // is left alone.
    if (sd < 0.5) {
        for (int32_t j = 1; j <= pSet->params; ++j) pSet->x[j][1] = 0.0;
        pSet->x[pSet->params][1] = mean;
        *pStatic = 1;
    }
    return VL_OK;
}

int32_t CalcRankfromEpsilonD(RankRegressionSet* pSet, NavHistorySlot* pSlots)
{
    if (pSet == nullptr || pSlots == nullptr) return VL_ERR_NO_SOLUTION;
    int32_t removed = 0;
    for (int32_t i = 1; i <= pSet->dataRows; ++i) {
        // Only rows from the newest slot are judged in this first loop. rowSlot and rowRecord
        // count from 0 while the matrices count from 1, hence i - 1.
        if (pSet->rowSlot[i - 1] != 0) continue;
        const double e = std::fabs(pSet->eps[i][1]);
        SVDataCoarse& rec = pSlots[0].results.measurements[pSet->rowRecord[i - 1]];
        // The limits are strict and the larger one is tested first: 4.5 is ranked strong, 3.5 an
        // outlier, and exactly 3.0 is kept.
        if (e > 4.0) {
            rec.rankWord1 = kRankStrong;
            ++removed;
        } else if (e > 3.0) {
            rec.rankWord1 = kRankOutlier;
            ++removed;
        }
    }
    NavRegressionArea& newest = pSlots[0].regression;
    // CreateSigmaMatrix sums these counts to find where the data rows end, so the count must fall
    // along with the ranks. It stops at zero because the field is unsigned.
    newest.dopplerGoodCount =
        static_cast<uint16_t>(newest.dopplerGoodCount > removed ? newest.dopplerGoodCount - removed : 0);
    // The second slot is looked at only when the newest lost a measurement, so pSlots needs a
    // second entry in that case.
    if (removed == 0) return VL_OK;
    int32_t older = 0;
    for (int32_t i = 1; i <= pSet->dataRows; ++i) {
        if (pSet->rowSlot[i - 1] != 1) continue;
        SVDataCoarse& rec = pSlots[1].results.measurements[pSet->rowRecord[i - 1]];
        // A record that is already rejected was taken off the count before; counting it again
        // would lower the count twice.
        if (rec.rankWord1 > kRankRejectAbove) continue;
        // A tighter limit than for the newest slot: 2.7 is ranked here but would pass there.
        if (std::fabs(pSet->eps[i][1]) > 2.5) {
            rec.rankWord1 = kRankOlder;
            ++older;
        }
    }
    NavRegressionArea& second = pSlots[1].regression;
    second.dopplerGoodCount =
        static_cast<uint16_t>(second.dopplerGoodCount > older ? second.dopplerGoodCount - older : 0);
    return VL_OK;
}

uint32_t TrackingRankResults_MemSize()
{
    return kTrackingRankResultsMemSize;
}

// ---- First-fix velocity, double ----------------------------------------------

int32_t CreateSigmaMatrixIFFdbl(RankRegressionSet* pSet, int32_t n, int16_t reweight)
{
    if (pSet == nullptr || pSet->W == nullptr) return VL_ERR_NO_SOLUTION;
    if (reweight == 0) {
        MzeroD(pSet->W, pSet->rows, pSet->rows);
        for (int32_t i = 1; i <= pSet->rows; ++i) pSet->eps[i][1] = 1.0;
    }
    // No row factors here: the weight is the bare reciprocal. Rows beyond n keep weight zero, yet
    // their residuals still count in the convergence test.
    for (int32_t i = 1; i <= n && i <= pSet->rows; ++i) pSet->W[i][i] = 1.0 / pSet->eps[i][1];
    return VL_OK;
}

int32_t WeigthedLMSIterationFFdbl(RankRegressionSet* pSet, int16_t* pConverged, int32_t n, int32_t, double threshold)
{
    if (pSet == nullptr || pConverged == nullptr) return VL_ERR_NO_SOLUTION;
    *pConverged = 0;
    // With no rows to weight, the call reports success and convergence and leaves x untouched.
    if (n <= 0) {
        *pConverged = 1;
        return VL_OK;
    }
    int32_t result = VL_ERR_NO_SOLUTION;
    double change = 0.0;
    for (int32_t pass = 0; pass < kRankMaxPasses; ++pass) {
        *pConverged = 0;
        result = WeigthedLMSInvert(pSet->H, pSet->Ht, pSet->W, pSet->HtW, pSet->scratch, pSet->y, pSet->M, pSet->HtWy,
                                   pSet->x, pSet->rows, pSet->params);
        if (result < 0) return VL_ERR_NO_SOLUTION;
        change = PassResiduals(pSet, pSet->rows);
        if (change < threshold) {
            *pConverged = 1;
            // Zeroing the change lets a converged fit pass the settling test below; otherwise
            // change keeps the value of the last pass.
            change = 0.0;
            break;
        }
        for (int32_t i = 1; i <= pSet->rows; ++i) pSet->epsPrev[i][1] = pSet->eps[i][1];
        CreateSigmaMatrixIFFdbl(pSet, n, 1);
    }
    // A non-zero operator mode only logs and skips the settling test, so even an unsettled
    // solution is returned with the solve's status.
    if (pSet->operatorMode != 0) {
        VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_NAV, "$$$$$ WeigthedLMSIterationFFdbl get mode KVRA !\r\n");
    } else if (change >= 4.0 * threshold) {
        // A near miss is accepted: with a threshold of 0.01, a last change of 0.03 passes, though
        // pConverged is 0, and 0.05 is refused. x holds the last solution either way.
        return VL_ERR_NOT_SETTLED;
    }
    for (int32_t i = 1; i <= pSet->rows; ++i) VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_NAV, "pEps = %7.7f\n", pSet->eps[i][1]);
    return result;
}

int32_t SolveFirstFixVelocityWLMS_dbl(RankRegressionSet* pSet, int32_t n)
{
    if (pSet == nullptr || pSet->H == nullptr || pSet->y == nullptr || !SizeOk(pSet->rows, pSet->params))
        return VL_ERR_NO_SOLUTION;
    // Keep the caller's H, y (and the solution matrix) and lay the rest.
    const int32_t rows = pSet->rows;
    const int32_t params = pSet->params;
    pSet->Ht = dmatrix2(params, rows, pSet->storageHt.bytes);
    pSet->W = dmatrix2(rows, rows, pSet->storageW.bytes);
    pSet->HtW = dmatrix2(params, rows, pSet->storageHtW.bytes);
    pSet->scratch = dmatrix2(params, 1, pSet->storageScratch.bytes);
    pSet->M = dmatrix2(params, params, pSet->storageM.bytes);
    pSet->HtWy = dmatrix2(params, 1, pSet->storageHtWy.bytes);
    // Laid only when the caller brought no solution matrix, so one set up beforehand stays in
    // place.
    if (pSet->x == nullptr) pSet->x = dmatrix2(params + 1, params + 1, pSet->storageX.bytes);
    pSet->eps = dmatrix2(rows, 1, pSet->storageEps.bytes);
    pSet->epsPrev = dmatrix2(rows, 1, pSet->storageEpsPrev.bytes);
    pSet->Hx = dmatrix2(rows, 1, pSet->storageHx.bytes);
    // Needs W and eps laid first, since it writes both. The residuals it sets to 1 are cleared
    // right after, once the starting weights have been taken from them.
    CreateSigmaMatrixIFFdbl(pSet, n, 0);
    MzeroD(pSet->eps, rows, 1);
    MzeroD(pSet->epsPrev, rows, 1);
    MzeroD(pSet->Hx, rows, 1);
    int16_t converged = 0;
    return WeigthedLMSIterationFFdbl(pSet, &converged, n, 0,
                                     static_cast<double>(static_cast<float>(kFirstFixConverged)));
}

// ---- First-fix velocity, fixed point -------------------------------------------

namespace {

int32_t Saturate(int64_t v)
{
    // Clamping keeps the sign of an oversized sum, where a plain narrowing would wrap: 3e9 becomes
    // 2147483647, not a negative number.
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

int32_t VlRankSetIntLayout(RankRegressionSetInt* pSet, int32_t rows, int32_t params)
{
    if (pSet == nullptr || !SizeOk(rows, params)) return VL_ERR_NO_SOLUTION;
    pSet->H = dmatrix2i(rows, params, pSet->storageH);
    pSet->Ht = dmatrix2i(params, rows, pSet->storageHt);
    pSet->W = dmatrix2i(rows, rows, pSet->storageW);
    pSet->HtW = dmatrix2i(params, rows, pSet->storageHtW);
    pSet->y = dmatrix2i(rows, 1, pSet->storageY);
    pSet->M = dmatrix2i(params, params, pSet->storageM);
    pSet->HtWy = dmatrix2i(params, 1, pSet->storageHtWy);
    pSet->eps = dmatrix2f(rows, 1, pSet->storageEps);
    pSet->epsPrev = dmatrix2f(rows, 1, pSet->storageEpsPrev);
    pSet->Hx = dmatrix2f(rows, 1, pSet->storageHx);
    pSet->scratch = dmatrix2f(params, 1, pSet->storageScratch);
    pSet->x = dmatrix2f(params, 1, pSet->storageX);
    // The inversion runs in this float copy, so the integer M survives the solve.
    pSet->Mf = dmatrix2f(params, params, pSet->storageMf);
    pSet->rows = static_cast<int16_t>(rows);
    pSet->params = static_cast<int16_t>(params);
    return VL_OK;
}

// The products of scaled rows and integer weights reach 1e10 and more: the
// sums are formed in 64 bits and only the shifted results stored in 32.
int32_t WeigthedLMSInvertInt(RankRegressionSetInt* s, int32_t rows, int32_t params)
{
    if (s == nullptr || !SizeOk(rows, params)) return VL_ERR_NO_SOLUTION;
    for (int32_t i = 1; i <= rows; ++i)
        for (int32_t j = 1; j <= params; ++j) s->Ht[j][i] = s->H[i][j];
    for (int32_t i = 1; i <= params; ++i)
        for (int32_t j = 1; j <= rows; ++j) {
            int64_t acc = 0;
            for (int32_t k = 1; k <= rows; ++k) acc += static_cast<int64_t>(s->Ht[i][k]) * s->W[k][j];
            s->HtW[i][j] = Saturate(acc);
        }
    for (int32_t i = 1; i <= params; ++i)
        for (int32_t j = 1; j <= params; ++j) {
            int64_t acc = 0;
            for (int32_t k = 1; k <= rows; ++k) acc += static_cast<int64_t>(s->HtW[i][k]) * s->H[k][j];
            // The shift divides by 1024 so that the sum fits 32 bits. HtWy is shifted by the same
            // amount, so the factor cancels in x: sums of 1024000 and 2048000 become 1000 and
            // 2000, and x is still 2.
            s->M[i][j] = Saturate(acc >> 10);
            s->Mf[i][j] = static_cast<float>(s->M[i][j]);
        }
    for (int32_t i = 1; i <= params; ++i) {
        int64_t acc = 0;
        for (int32_t k = 1; k <= rows; ++k) acc += static_cast<int64_t>(s->HtW[i][k]) * s->y[k][1];
        s->HtWy[i][1] = Saturate(acc >> 10);
        s->scratch[i][1] = 0.0f;
    }
    // Inverts Mf in place against a zero right-hand side; x is then the inverse times HtWy, as in
    // the double solve.
    if (gaussjDf(s->Mf, params, s->scratch, 1) < 0) return VL_ERR_NO_SOLUTION;
    for (int32_t i = 1; i <= params; ++i) {
        float acc = 0.0f;
        for (int32_t j = 1; j <= params; ++j) acc += s->Mf[i][j] * static_cast<float>(s->HtWy[j][1]);
        s->x[i][1] = acc;
    }
    return VL_OK;
}

int32_t CreateSigmaMatrixIFF(RankRegressionSetInt* s, int32_t n, int16_t reweight, int32_t)
{
    if (s == nullptr || s->W == nullptr) return VL_ERR_NO_SOLUTION;
    if (reweight == 0) {
        for (int32_t i = 1; i <= s->rows; ++i) {
            for (int32_t j = 1; j <= s->rows; ++j) s->W[i][j] = 0;
            s->eps[i][1] = 1.0f;
        }
    }
    // The cast truncates to whole weights: a residual of 0.3 gives 3, and any residual above 1
    // gives 0, which takes the row out of the next solve.
    for (int32_t i = 1; i <= n && i <= s->rows; ++i) s->W[i][i] = static_cast<int32_t>(1.0f / s->eps[i][1]);
    return VL_OK;
}

int32_t WeigthedLMSIterationIntFF(RankRegressionSetInt* s, int32_t scale, int16_t* pConverged, double threshold,
                                  int32_t n)
{
    // A zero scale is refused because the residuals are divided by it.
    if (s == nullptr || pConverged == nullptr || scale == 0) return VL_ERR_NO_SOLUTION;
    int32_t result = VL_ERR_NO_SOLUTION;
    for (int32_t pass = 0; pass < kRankMaxPasses; ++pass) {
        *pConverged = 0;
        result = WeigthedLMSInvertInt(s, s->rows, s->params);
        if (result < 0) return result;
        float change = 0.0f;
        for (int32_t i = 1; i <= s->rows; ++i) {
            float hx = 0.0f;
            for (int32_t j = 1; j <= s->params; ++j) hx += static_cast<float>(s->H[i][j]) * s->x[j][1];
            s->Hx[i][1] = hx;
            // H and y carry the scale, so dividing by it brings the residual back to unscaled
            // units, where the floor and the threshold apply. With scale 1000, y = 2500 and hx =
            // 2000 give 0.5, hence weight 2.
            float e = std::fabs((static_cast<float>(s->y[i][1]) - hx) / static_cast<float>(scale));
            if (e < kRankEpsFloor) e = kRankEpsFloor;
            s->eps[i][1] = e;
            change = std::fmax(change, std::fabs(e - s->epsPrev[i][1]));
        }
        if (change < static_cast<float>(threshold)) {
            *pConverged = 1;
            break;
        }
        for (int32_t i = 1; i <= s->rows; ++i) s->epsPrev[i][1] = s->eps[i][1];
        CreateSigmaMatrixIFF(s, n, 1, scale);
    }
    // Unlike the double version there is no settling test: after the last pass the solve's status
    // is returned and only pConverged shows that the limit was not met.
    return result;
}

int32_t SolveFirstFixVelocityWLMS(RankRegressionSetInt* s, int32_t scale, int32_t n)
{
    // VlRankSetIntLayout must have run and H and y must be filled; of these only H is checked.
    if (s == nullptr || s->H == nullptr || !SizeOk(s->rows, s->params)) return VL_ERR_NO_SOLUTION;
    CreateSigmaMatrixIFF(s, n, 0, scale);
    // eps may stay at 1 here, because each pass rewrites it before it is read again. The previous
    // residuals must be zero so that the first change is the largest residual.
    for (int32_t i = 1; i <= s->rows; ++i) s->epsPrev[i][1] = s->Hx[i][1] = 0.0f;
    int16_t converged = 0;
    return WeigthedLMSIterationIntFF(s, scale, &converged, kFirstFixIntConverged, n);
}
