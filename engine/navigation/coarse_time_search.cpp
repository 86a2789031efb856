/*
 * Finds a fix when the receiver has no position to start from, and holds two checks beside it. The
 * search walks a grid of trial points, drops those from which too many satellites are hidden and
 * runs the coarse-time solve from the others until one is good enough; that position becomes
 * enuOriginEcef and goes on to the whole-millisecond fix. CoarseTimeInitialPosition publishes the
 * outcome as a state action. The leave-one-out check and the warm-start choice stand apart and are
 * not called by the states here.
 */
#include "engine/navigation/coarse_time_search.h"

#include <cmath>
#include <cstring>

#include "engine/navigation/ff_prediction.h"
#include "engine/navigation/first_fix_velocity.h"
#include "engine/navigation/irls.h"
#include "engine/navigation/nav_manager.h"
#include "engine/navigation/pseudo_range.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"

// Divisions: visibility of a trial point and the position search; the
// satellite exclusion check; the warm-start hypotheses.

int32_t CT_LOS_calc(VlTracking* t, double* pEcef, double latitude, double longitude, double height)
{
    const double lla[3] = {latitude, longitude, height};
    // pEcef is written whatever the verdict, so the caller can start a solve from the admitted
    // point.
    Lla2EcefC(lla, pEcef);
    int32_t n = t->rows.count;
    if (n > static_cast<int32_t>(TRACK_UTIL_MAX_ROWS)) n = TRACK_UTIL_MAX_ROWS;
    int32_t hidden = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double* s = t->rowSatEcefPos[i];
        const double d = CalcRangeECEF(s, pEcef);
        // The floor acts as a distance of at least 1 m and keeps the division defined when
        // satellite and point coincide.
        double den = d * kCtLosRadius;
        if (!(den > kCtLosRadius)) den = kCtLosRadius;
        // Not the sine of the elevation, since the point is not subtracted from s. For a satellite
        // 26,600 km from the Earth's centre the ratio is about 1.3 overhead and 0.25 on the
        // horizon, so the 0.1 limit also admits satellites slightly below it.
        const double ratio = (pEcef[0] * s[0] + pEcef[1] * s[1] + pEcef[2] * s[2]) / den;
        if (ratio < kCtLosRatio) ++hidden;
    }
    // Two hidden satellites are tolerated, the third refuses the point. Without rows nothing is
    // hidden and the point is admitted.
    return hidden < kCtLosHidden ? 1 : 0;
}

int32_t CoarseTimeInitialPosCalc(VlNavEngineFields* pEngine, TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat,
                                 double* pTime)
{
    if (pEngine == nullptr || pEngine->pTracking == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    VlTracking* t = pEngine->pTracking;
    // Saved before the first trial solve; the bias and spread of the accepted point join the
    // satellite positions in this block for the whole-millisecond step.
    CoarseTimeSaved* saved = VlCoarseTimeSave(t);
    if (saved == nullptr) return VL_ERR_NO_SOLUTION;
    double time = 0.0;
    bool found = false;
    double p[3] = {};
    // Rows run from -89.5 to +89.5 degrees, which keeps the points off the poles; columns run from
    // 0 to 359 degrees.
    for (int32_t row = 0; row < kCtSearchRows && !found; ++row) {
        const float lat = static_cast<float>(row) * kCtSearchStep + kCtSearchSouth;
        for (int32_t col = 0; col < kCtSearchCols && !found; ++col) {
            const double lon = static_cast<double>(col) * kCtSearchStep;
            if (CT_LOS_calc(t, p, lat, lon, 0.0) != 1) continue;
            double bias = 0.0, spread = 0.0, tq[2] = {};
            // p goes in as the trial point and comes out as the solved position. What a refused
            // solve leaves in it is overwritten by CT_LOS_calc at the next point.
            const int32_t rc = SolveFirstFixCoarseTime(t, pMat, pCov, nullptr, 0, p, &bias, &spread, &time, tq);
            if (rc >= 0 && spread < kCtQualityLimit) {
                saved->clockBias = bias;
                saved->quality = spread;
                found = true;
            }
        }
    }
    if (!found) return VL_ERR_NO_SOLUTION;
    std::memcpy(t->enuOriginEcef, p, sizeof p);
    return VlCoarseTimeFixAtWholeMs(pEngine, pCov, pMat, saved, p, time, pTime);
}

int32_t CoarseTimeInitialPosition(void*, void* pContext, int32_t previousResult)
{
    VlNavEngineFields* e = static_cast<VlNavEngineFields*>(pContext);
    if (VlCoarseTimeEntryChecks(e) != VL_OK) return VL_ERR_NO_SOLUTION;
    VlTracking* t = e->pTracking;
    double time = 0.0;
    if (CoarseTimeInitialPosCalc(e, &t->kalmanCovariances, &t->kalmanMatrices, &time) < 0) {
        t->driftStoreBlock = 1;
        return VL_ERR_NO_SOLUTION;
    }
    ReportOffBoardResult(t, t->fixRecord, time, 0.0);
    // The time found went into the record as an argument, so the stored biases can be zeroed
    // without losing it.
    t->clockBiasS = t->clockBiasM = t->clockBiasCopy = 0.0;
    ClearNavHistory(t->navHistory);
    t->driftStoreBlock = 0;
    return previousResult;
}

namespace {

// The order matters: a successful search writes enuOriginEcef, so the second preparation and the
// fix run with the found position in the context.
constexpr VlStateMachineState kInitialPositionStates[] = {
    VlCoarseTimeState(PrepareForNavSolutionCalculation, "PrepareForNavSolutionCalculation"),
    VlCoarseTimeState(CoarseTimeInitialPosition, "CoarseTimeInitialPosition"),
    VlCoarseTimeState(PrepareForNavSolutionCalculation, "PrepareForNavSolutionCalculation"),
    VlCoarseTimeState(CoarseTimeFFixSolution, "CoarseTimeFFixSolution"),
};

}  // namespace

const VlStateMachine CoarseTimeInitialPositionSM = {
    .name = "CoarseTimeInitialPositionSM",
    .pStates = kInitialPositionStates,
    .numStates = sizeof kInitialPositionStates / sizeof kInitialPositionStates[0],
};

// Uses quality flag 1, as the solve over all satellites does, so that the two can be compared;
// bias and spread are dropped.
int32_t SolveFirstFixCoarseTimeGroup(VlTracking* t, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                                     double* pPosition, const int16_t* pExclude, double* pTime, double* pTimeQuality)
{
    double bias = 0.0, spread = 0.0;
    return SolveFirstFixCoarseTime(t, pMat, pCov, pExclude, 1, pPosition, &bias, &spread, pTime, pTimeQuality);
}

// Solves once with all satellites, then once more without each in turn, and scales the change in
// time so that 1 is the limit. The loop stops at the first change above 1; a change of exactly 1
// lets it go on but still refuses the fix.
int32_t CheckCoarseTimeFixGroupQuality(VlTracking* t, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                                       int16_t* pExclude, double* pPosition, double* pClockBias, double* pSpread,
                                       double* pTime, double* pTimeQuality)
{
    int32_t n = t->rows.usedCount;
    if (n > static_cast<int32_t>(TRACK_UTIL_MAX_ROWS)) n = TRACK_UTIL_MAX_ROWS;
    const int32_t k = n < LSQ_MAX_SATS ? n : LSQ_MAX_SATS;
    // pExclude needs room for one word per used row, up to TRACK_UTIL_MAX_ROWS.
    std::memset(pExclude, 0, sizeof(int16_t) * static_cast<size_t>(n > 0 ? n : 0));
    int32_t rc =
        SolveFirstFixCoarseTime(t, pMat, pCov, pExclude, 1, pPosition, pClockBias, pSpread, pTime, pTimeQuality);
    double largest = 0.0;
    if (rc >= 0) {
        const double allStep = pTimeQuality[1];
        double change = 0.0;
        for (int32_t i = 0; i < k && largest <= 1.0; ++i) {
            double p[3];
            // Each trial starts from the context's origin, not from pPosition, which the first
            // solve may have moved.
            std::memcpy(p, t->enuOriginEcef, sizeof p);
            pExclude[i] = 1;
            double time = 0.0, tq[2] = {};
            rc = SolveFirstFixCoarseTimeGroup(t, pMat, pCov, p, pExclude, &time, tq);
            pExclude[i] = 0;
            if (rc >= 0) {
                // A standard deviation of 0.01 s gives a limit of 0.25 s, so a change of 0.3 s
                // counts as 1.2. The floor is 25 times 1e-9 s and continues the other branch
                // without a jump.
                const double sigma = std::fabs(tq[0]) > 1e-9 ? kCtGroupSigmas * std::fabs(tq[0]) : kCtGroupMinSigma;
                change = std::fabs(allStep - time) / sigma;
            }
            // After a failed solve, change still holds an earlier value that largest already
            // covers, so that satellite has no say.
            if (change > largest) largest = change;
        }
    }
    if (t->fixRecord != nullptr) t->fixRecord->status = largest >= 1.0 ? NAV_FIX_STATUS_GROUP_REFUSED : 0;
    return largest >= 1.0 ? VL_ERR_NO_SOLUTION : rc;
}

namespace {

// Row 2k + 1 (1-based) of the targets for the point x, k rounded half away.
int32_t TargetRow(double x)
{
    // For x = 1.0 the quotient 3.67 rounds to 4 and gives index 8. Within the limit of 1.2 the
    // result is 0 to 8.
    return 2 * static_cast<int32_t>(std::lround((x + kCtHypothesisLimit) / kCtHypothesisStep));
}

}  // namespace

int32_t VlTrackingWarmStartCalcPosHypotesys(uint8_t* pPad, uint32_t padSize, const WarmStartHypothesis* pHyp,
                                            int32_t count, const double* pSamples, int32_t, const int16_t* pCounts,
                                            int16_t* pBest, double* pBestAbscissa)
{
    static_assert(sizeof(RankRegressionSet) <= kFfPredictionPadBytes, "the fit fits the pad");
    if (pPad == nullptr || padSize <= kFfPredictionPadBytes - 1) return VL_ERR_NO_SOLUTION;
    // Cleared before the arguments are checked, so a call refused for its count also wipes the
    // pad.
    std::memset(pPad, 0, kFfPredictionPadBytes);
    if (count < 2 || pHyp == nullptr || pSamples == nullptr || pCounts == nullptr) return VL_ERR_NO_SOLUTION;
    const int32_t n = count < kRankMaxRows ? count : kRankMaxRows;
    // The pad must be aligned for RankRegressionSet. Its matrices count from 1, hence the j + 1
    // below.
    RankRegressionSet* s = reinterpret_cast<RankRegressionSet*>(pPad);
    VlRankSetLayout(s, n, 4);
    double target[kRankMaxRows];
    for (int32_t j = 0; j < n; ++j) {
        const double* v = &pSamples[j * kCtHypothesisSamples];
        const int32_t c = pCounts[j];
        // c + 1 values are read, never more than the row holds.
        int32_t m = c + 1;
        if (m > kCtHypothesisSamples) m = kCtHypothesisSamples;
        // A count of 0 leaves one value, which is its own mean, and a negative count leaves none;
        // both give a target of 0.
        if (m < 0) m = 0;
        double sum = 0.0;
        for (int32_t i = 0; i < m; ++i) sum += v[i];
        const double mean = c > 1 ? sum / c : sum;
        double ss = 0.0;
        for (int32_t i = 0; i < m; ++i) ss += (v[i] - mean) * (v[i] - mean);
        target[j] = c > 1 ? std::sqrt(ss) / c : std::sqrt(ss);
        const double x = pHyp[j].abscissa;
        s->H[j + 1][1] = x * x * x;
        s->H[j + 1][2] = x * x;
        s->H[j + 1][3] = x;
        s->H[j + 1][4] = 1.0;
        s->y[j + 1][1] = target[j];
    }
    double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
    const int32_t rc = CalcParamEstimateLinearRegression(s, n, &a, &b, &c, &d);
    // Stationary points solve 3ax^2 + 2bx + c = 0. With a = 1, b = 0, c = -3 the value is 9 and
    // the roots are +1 and -1. A negative value means no stationary point, and a = 0 would divide
    // by zero.
    const double disc = b * b - 3.0 * a * c;
    if (disc < 0.0 || a == 0.0) return VL_ERR_NO_SOLUTION;
    const double x1 = (-b + std::sqrt(disc)) / (3.0 * a);
    const double x2 = (-b - std::sqrt(disc)) / (3.0 * a);
    const bool use1 = std::fabs(x1) <= kCtHypothesisLimit;
    const bool use2 = std::fabs(x2) <= kCtHypothesisLimit;
    double chosen;
    if (use1 && use2) {
        const int32_t r1 = TargetRow(x1);
        const int32_t r2 = TargetRow(x2);
        // x1 is the minimum whatever the sign of a, because the second derivative there is twice
        // the root of disc. The other root wins if the target near x1 is at least 5 higher; with
        // fewer than nine rows an index can fall outside, and x1 stands.
        chosen = r1 < n && r2 < n && target[r1] >= target[r2] + 5.0 ? x2 : x1;
    } else if (use1) {
        chosen = x1;
    } else if (use2) {
        chosen = x2;
    } else {
        return VL_ERR_NO_SOLUTION;
    }
    int32_t best = -1;
    double bestDistance = 0.0;
    for (int32_t j = 0; j < n; ++j) {
        // Three rows share one grid value, taken from the row number and not from pHyp: rows 0 to
        // 2 stand for -1.2, rows 3 to 5 for -0.6. The strict comparison below keeps the first row
        // of the nearest group.
        const double grid = std::floor(j / 3) * kCtHypothesisStep - kCtHypothesisLimit;
        const double dist = std::fabs(grid - chosen);
        if (best < 0 || dist < bestDistance) {
            best = j;
            bestDistance = dist;
        }
    }
    if (best < 0) return VL_ERR_NO_SOLUTION;
    *pBest = static_cast<int16_t>(best);
    *pBestAbscissa = chosen;
    return rc;
}
