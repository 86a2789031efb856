// Divisions: helpers, the pass, the state action.
#include "engine/navigation/range_velocity_kalman.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "engine/navigation/altitude.h"
#include "engine/navigation/dop.h"
#include "engine/navigation/filter_setup.h"
#include "engine/navigation/measurement_gates.h"
#include "engine/navigation/measurement_noise.h"
#include "engine/navigation/pseudo_range.h"
#include "engine/navigation/tracking_hooks.h"
#include "engine/navigation/tracking_kalman.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

namespace {

// Used when too few rows remain for an update: the trajectory takes the predicted state, and its
// accelerations are zeroed so that the next prediction does not extrapolate an acceleration no
// measurement supported.
void KeepPrediction(TrackKalmanMatrices* pMat, VlUserPosTraject* pTraject)
{
    UpdateUserPosByPredStateVector(pMat, pTraject);
    pTraject->e[VL_TRAJECT_ACC_NORTH] = pTraject->e[VL_TRAJECT_ACC_EAST] = pTraject->e[VL_TRAJECT_ACC_UP] = 0.0;
}

// The starting values also settle the empty case: with no rows the result is 0 - 50 = -50, which
// stays below kRvSnrSpreadForAltitude, so no altitude row is asked for.
double SnrSpread(const TrackUtilData* pRows, int32_t n)
{
    double high = 0.0;
    double low = 50.0;
    for (int32_t i = 0; i < n; ++i) {
        high = std::max(high, static_cast<double>(pRows->entries[i].snr));
        low = std::min(low, static_cast<double>(pRows->entries[i].snr));
    }
    return high - low;
}

// Reads the covariance after UpdatePcovMatrix, so it belongs at the end of a pass that succeeded.
// States 1, 4 and 7 are the east, north and up positions; variances of 9 and 16 m^2 give a
// horizontal accuracy of 5 m. Clamping at 0 keeps a variance that rounding pushed negative from
// becoming a NaN.
void WriteAccuracies(VlTracking* t, const TrackKalmanCovariances* pCov)
{
    NavFixRecord* f = t->fixRecord;
    if (f == nullptr) return;
    VlRowMatrix P = pCov->Prv;
    const double h = std::sqrt(std::max(P[1][1] + P[4][4], 0.0));
    const double v = std::sqrt(std::max(P[7][7], 0.0));
    f->accuracyHorizontal = static_cast<float>(h);
    f->accuracyVertical = static_cast<float>(v);
    f->accuracy3d = static_cast<float>(std::sqrt(h * h + v * v));
    double major = 0.0, minor = 0.0;
    VlNavCalErrEllipse(P[4][4], P[1][1], P[1][4], &major, &minor);
    f->errorEllipseMajor = major;
}

// The 1% bound of a three-axis step's chi-square whose noise comes from the
// scatter of `degrees` residuals: 3 F(3, degrees) at 0.99; the scatter of
// few residuals is itself uncertain, so the bound is wider for them. A false
// release costs a new hold where the filter stands; a missed one freezes the
// position metres off for minutes, so the bound is not the stricter 0.1%.
double OffsetBound(int32_t degrees)
{
    constexpr double kF[] = {99.17, 29.46, 16.69, 12.06, 9.78, 8.45, 7.59, 6.99, 6.55, 6.22,
                             5.95,  5.74,  5.56,  5.42,  5.29, 5.18, 5.09, 5.01, 4.94};
    constexpr int32_t kFirst = 2, kLast = kFirst + static_cast<int32_t>(std::size(kF)) - 1;
    // The table starts at 2 degrees, so fewer are clamped to its first entry: 2 gives 3 x 99.17 =
    // 297.51, and 20 gives 3 x 4.94 = 14.82.
    if (degrees <= kLast) return 3.0 * kF[std::max(degrees, kFirst) - kFirst];
    // Beyond, linear in 1/degrees between 20, 30, 40, 60, 120 and infinitely many.
    constexpr double kFar[][2] = {{20.0, 4.94}, {30.0, 4.51}, {40.0, 4.31}, {60.0, 4.13}, {120.0, 3.95}};
    constexpr double kLimit = 3.78;
    const double d = degrees;
    for (size_t i = 0; i + 1 < std::size(kFar); ++i) {
        if (d > kFar[i + 1][0]) continue;
        // Linear in 1/d: for 24 degrees u = (1/20 - 1/24) / (1/20 - 1/30) = 0.5, so F is 4.725 and
        // the bound 14.175. The lower end needs no test, because d is above 20 here.
        const double u = (1.0 / kFar[i][0] - 1.0 / d) / (1.0 / kFar[i][0] - 1.0 / kFar[i + 1][0]);
        return 3.0 * (kFar[i][1] + u * (kFar[i + 1][1] - kFar[i][1]));
    }
    // Past 120 the weight runs from 0 towards 1: 240 degrees give u = 0.5, F = 3.865 and a bound
    // of 11.595. The limit 3 x 3.78 = 11.34 equals kRvOffsetFloorBound.
    const double u = 1.0 - 120.0 / d;
    return 3.0 * (kFar[std::size(kFar) - 1][1] + u * (kLimit - kFar[std::size(kFar) - 1][1]));
}

// The crystal's jitter (ppb) as the calibration test reads it.
int32_t SendJitter(VlNavEngineFields* e, double meanDoppler)
{
    // One ppb of clock rate shows as 0.299792458 m/s of range rate, so the division turns metres
    // per second into ppb.
    const double jitter = (8.1 * e->appliedTcxoPpm - 0.9 + meanDoppler) / 0.299792458;
    char text[kJitterTextBytes];
    VlStringFormat(text, sizeof text, "Crystal jitter: %f ppb/sec", jitter);
    if (e->sendStatus == nullptr) return VL_ERR_NO_SOLUTION;
    return e->sendStatus(e->pStatusTarget, text);
}

// The pooled steps' mean against the pooled scatter: the chi-square of the
// mean step over its bound for all the epochs' degrees of freedom, or over
// the floor's bound, whichever is less. The ranges' position is the
// prediction moved by the mean step.
void JudgePooledOffset(VlTracking* t, const TrackKalmanMatrices* pMat)
{
    const VlTracking::RangeOffsetPool& pool = t->rangeOffsetPool;
    alignas(double) unsigned char sumStore[VlRowMatrixStorageBytes(3, 3)];
    alignas(double) unsigned char meanStore[VlRowMatrixStorageBytes(3, 1)];
    VlRowMatrix sum = dmatrix2(3, 3, sumStore);
    VlRowMatrix mean = dmatrix2(3, 1, meanStore);
    MzeroD(sum, 3, 3);
    MzeroD(mean, 3, 1);
    double squares = 0.0;
    int32_t degrees = 0;
    // Weights each epoch's step by its information, so an epoch with poor geometry pulls the mean
    // less. The order of the slots does not matter to these sums, which is why the ring is read
    // from 0 and not from its oldest entry.
    for (int32_t e = 0; e < pool.count; ++e) {
        for (int32_t a = 0; a < 3; ++a) {
            for (int32_t b = 0; b < 3; ++b) {
                sum[a + 1][b + 1] += pool.information[e][a][b];
                mean[a + 1][1] += pool.information[e][a][b] * pool.step[e][b];
            }
        }
        squares += pool.squares[e];
        degrees += pool.degrees[e];
    }
    // gaussjD overwrites sum with its inverse and mean with the solution, so the quadratic form
    // below needs this copy taken first.
    alignas(double) unsigned char informationStore[VlRowMatrixStorageBytes(3, 3)];
    VlRowMatrix information = dmatrix2(3, 3, informationStore);
    for (int32_t a = 1; a <= 3; ++a) {
        for (int32_t b = 1; b <= 3; ++b) information[a][b] = sum[a][b];
    }
    // Leaving here keeps the excess at the 0 MeasureRangeOffset set, which reads as no
    // contradiction.
    if (degrees <= 0 || gaussjD(sum, 3, mean, 1) < 0) return;
    double quadratic = 0.0, length2 = 0.0;
    for (int32_t a = 1; a <= 3; ++a) {
        length2 += mean[a][1] * mean[a][1];
        for (int32_t b = 1; b <= 3; ++b) quadratic += mean[a][1] * information[a][b] * mean[b][1];
    }
    // Dividing by the scatter cancels a common scale in the noise: with R four times too large,
    // both the information and the squares shrink fourfold and the ratio stays the same. Only the
    // relative weights of the rows matter.
    const double scatter = squares / degrees;
    // Residuals without scatter know the step exactly: only the floor judges it.
    const double chi2 = scatter > 0.0 ? quadratic / scatter : std::numeric_limits<double>::infinity();
    if (std::isnan(chi2)) return;
    constexpr int32_t kState[3] = {1, 4, 7};
    // The pooled steps are relative to the prediction of their own epoch. Adding their mean to the
    // present one therefore holds only while the filter stands still, and the pool must be cleared
    // when the position moves.
    for (int32_t a = 0; a < 3; ++a) t->rangeOffset[a] = pMat->Xp[kState[a]][1] + mean[a + 1][1];
    const double floorChi2 = length2 / (kRvOffsetFloor * kRvOffsetFloor);
    // Taking the lesser demands that both tests fail before the excess passes 1. The floor alone
    // needs a step longer than 0.05 x sqrt(11.34), about 0.17 m: 0.3 m gives 36 / 11.34 = 3.2, but
    // 0.05 m gives only 0.09.
    t->rangeOffsetExcess = std::min(chi2 / OffsetBound(degrees), floorChi2 / kRvOffsetFloorBound);
}

}  // namespace

int32_t MeasureRangeOffset(VlTracking* t, const TrackKalmanMatrices* pMat, const TrackKalmanCovariances* pCov,
                           int32_t rows)
{
    if (t == nullptr || pMat == nullptr || pCov == nullptr || pMat->H == nullptr || pMat->nuRange == nullptr ||
        pMat->Xp == nullptr || pCov->Rrv == nullptr)
        return VL_ERR_ARGUMENT;
    // Cleared before the early returns, so an epoch that cannot judge does not leave the excess of
    // an earlier one standing.
    t->rangeOffsetExcess = 0.0;
    constexpr int32_t kCols[4] = {1, 4, 7, 10};  // east, north, up, clock
    alignas(double) unsigned char normalStore[VlRowMatrixStorageBytes(4, 4)];
    alignas(double) unsigned char stepStore[VlRowMatrixStorageBytes(4, 1)];
    VlRowMatrix normal = dmatrix2(4, 4, normalStore);
    VlRowMatrix step = dmatrix2(4, 1, stepStore);
    MzeroD(normal, 4, 4);
    MzeroD(step, 4, 1);
    // Both loops over the rows must use this same test, or the scatter would cover other rows than
    // the step and its degrees of freedom.
    const auto usable = [&](int32_t i) {
        const double* h = pMat->H[i];
        return pCov->Rrv[i][i] > 0.0 && (h[1] != 0.0 || h[4] != 0.0 || h[7] != 0.0);
    };
    int32_t used = 0;
    for (int32_t i = 1; i <= rows; ++i) {
        if (!usable(i)) continue;
        const double* h = pMat->H[i];
        for (int32_t a = 0; a < 4; ++a) {
            step[a + 1][1] += h[kCols[a]] * pMat->nuRange[i][1] / pCov->Rrv[i][i];
            for (int32_t b = 0; b < 4; ++b) normal[a + 1][b + 1] += h[kCols[a]] * h[kCols[b]] / pCov->Rrv[i][i];
        }
        ++used;
    }
    // Six rows less four unknowns leave two degrees of freedom, the fewest OffsetBound tabulates.
    // On success step holds the solution and normal its own inverse, which the code below relies
    // on.
    if (used < kRvOffsetMinRows || gaussjD(normal, 4, step, 1) < 0) return VL_OK;
    double scatter = 0.0;
    for (int32_t i = 1; i <= rows; ++i) {
        if (!usable(i)) continue;
        double e = pMat->nuRange[i][1];
        for (int32_t a = 0; a < 4; ++a) e -= pMat->H[i][kCols[a]] * step[a + 1][1];
        scatter += e * e / pCov->Rrv[i][i];
    }
    // The information of the step's position block: the inverse of its
    // covariance in residual units.
    alignas(double) unsigned char infoStore[VlRowMatrixStorageBytes(3, 3)];
    alignas(double) unsigned char unusedStore[VlRowMatrixStorageBytes(3, 1)];
    VlRowMatrix info = dmatrix2(3, 3, infoStore);
    // gaussjD takes a right-hand side with the matrix; this zero column only satisfies it, and its
    // solution is not read.
    VlRowMatrix unused = dmatrix2(3, 1, unusedStore);
    MzeroD(unused, 3, 1);
    // The block is cut from the inverse, so it carries the uncertainty the unknown clock adds.
    // Inverting it gives the position's information with the clock eliminated; the same block of
    // the original normal matrix would treat the clock as known and overrate the step.
    for (int32_t a = 1; a <= 3; ++a) {
        for (int32_t b = 1; b <= 3; ++b) info[a][b] = normal[a][b];
    }
    // A failed epoch leaves before the pool is written, so one non-finite scatter cannot spoil the
    // later sums.
    if (gaussjD(info, 3, unused, 1) < 0 || !std::isfinite(scatter)) return VL_OK;
    VlTracking::RangeOffsetPool& pool = t->rangeOffsetPool;
    // The pool index is clamped before it is used, so a value outside the ring cannot write past
    // the arrays.
    const int32_t slot = std::clamp<int32_t>(pool.next, 0, kRangeOffsetPoolEpochs - 1);
    for (int32_t a = 0; a < 3; ++a) {
        pool.step[slot][a] = step[a + 1][1];
        for (int32_t b = 0; b < 3; ++b) pool.information[slot][a][b] = info[a + 1][b + 1];
    }
    pool.squares[slot] = scatter;
    pool.degrees[slot] = static_cast<int16_t>(used - 4);
    pool.next = static_cast<int16_t>((slot + 1) % kRangeOffsetPoolEpochs);
    // The count stops at the ring's size while next wraps round. Starting from a cleared pool,
    // slots 0 to count - 1 are therefore the filled ones, as JudgePooledOffset assumes.
    pool.count = static_cast<int16_t>(std::min<int32_t>(pool.count + 1, kRangeOffsetPoolEpochs));
    JudgePooledOffset(t, pMat);
    return VL_OK;
}

// Zero bytes set both count and next to 0, so the following step goes to slot 0 and is judged on
// its own.
void VlRangeOffsetPoolClear(VlTracking* t)
{
    if (t != nullptr) std::memset(&t->rangeOffsetPool, 0, sizeof t->rangeOffsetPool);
}

// One epoch runs in a fixed order: predict, form the innovations, take out the common clock error,
// gate the rows, compute the gain, update the state and the covariance, then check and publish.
// The steps share the matrices in t, so moving one changes what the later ones read.
int32_t RunKalmanENURangeVel(VlWorkPad pad, VlTracking* t, VlNavEngineFields* e, int32_t epochCount, double dt)
{
    if (t == nullptr || e == nullptr) return VL_ERR_ARGUMENT;
    TrackKalmanMatrices* pMat = &t->kalmanMatrices;
    TrackKalmanCovariances* pCov = &t->kalmanCovariances;
    VlUserPosTraject* pTraject = &t->rangeVelTraject;
    const int32_t n = std::clamp<int32_t>(t->rows.count, 0, kRvMaxRows);
    // The row services count the rows themselves: hand them the capped set.
    TrackUtilData capped;
    const TrackUtilData* pRows = &t->rows;
    if (t->rows.count > kRvMaxRows || t->rows.usedCount > kRvMaxRows) {
        capped = t->rows;
        capped.count = static_cast<int16_t>(std::min<int32_t>(capped.count, kRvMaxRows));
        capped.usedCount = static_cast<int16_t>(std::min<int32_t>(capped.usedCount, kRvMaxRows));
        pRows = &capped;
    }
    // The layout has room for at least four satellites even when fewer are tracked. The vectors
    // zeroed below use the same 2 * mEff + 2 length and must change with it.
    const int32_t mEff = std::max<int32_t>(n, 4);
    if (VlTrackingLayoutPass(pMat, 2 * mEff + 2, n) != VL_OK) return VL_ERR_NO_SOLUTION;
    ZeroMatrixes(pMat, KAL_KIND_COMBINED);
    MzeroD(pMat->Z, 2 * mEff + 2, 1);
    MzeroD(pMat->nu, 2 * mEff + 2, 1);
    MzeroD(pMat->nuRange, 2 * mEff + 2, 1);
    MzeroD(pMat->nuRangeCorrected, 2 * mEff + 2, 1);
    MzeroD(pMat->predRange, 2 * mEff + 2, 1);
    // The fusion moved the origin to the last fused position.
    pTraject->e[VL_TRAJECT_NORTH] = pTraject->e[VL_TRAJECT_EAST] = pTraject->e[VL_TRAJECT_UP] = 0.0;
    // Reads the trajectory, so the position has to be zeroed before this call.
    InitKStateVector(pMat, pTraject);

    int32_t rc = epochCount >= 2 ? PredictKalmanVStateCovar(pMat, pCov, KAL_KIND_COMBINED, pad)
                                 : PredictKalmanVStateCovar1st(pMat, pCov);
    if (rc < 0) return rc;

    double predicted[TRACK_UTIL_MAX_ROWS] = {};
    double measured[TRACK_UTIL_MAX_ROWS] = {};
    const double user[3] = {0.0, 0.0, 0.0};
    // The reconstruction gives metres here (the light-time form is not kept).
    UpdateCBnPseudoRange(t->rowSatLocalPos, user, pRows->entries, predicted, measured, pRows->satClockTerm, n,
                         pRows->excluded, 1, t->epochTime.nanoseconds);
    SetRRinLowVel(t);

    int16_t built = 0;
    FillHvMatrix(pMat, pRows, t->epochSatStates, t->rowSatLocalPos, t->rowSatLocalVel, KAL_KIND_COMBINED, &built);
    double median = 0.0, meanZ = 0.0, spreadZ = 0.0, spreadNu = 0.0;
    float staticUnused = 0.0f;
    int16_t standingUnused = 0;
    UpdateVelErrors(pMat, pRows, KAL_KIND_COMBINED, t->sortScratch, &median, &meanZ, &spreadZ, &spreadNu, &staticUnused,
                    &standingUnused);
    t->dopplerMeanZ = meanZ;
    UpdateRangeErrors(pMat, pRows, measured);

    // Both biases are saved before the check, so the jump is added exactly once to the values from
    // before it: a bias of 1000 m and a correction of 300 m give 1300 m.
    const double priorBias = pMat->X[10][1];
    const double predictedBias = pMat->Xp[10][1];
    CheckClockBiasCorrectionRange(pMat, pRows, &t->clockBiasCorrection, &t->clockJumpFlag, t->sortScratch, dt,
                                  &t->clockBiasSpread);
    if (t->clockJumpFlag != 0) {
        // The innovations lost the jump; the bias must carry it, or every
        // later epoch sees the same jump again and the bias never settles.
        pMat->X[10][1] = priorBias + t->clockBiasCorrection;
        pMat->Xp[10][1] = predictedBias + t->clockBiasCorrection;
    }
    // From here nuRange holds the innovations without the common clock error; MeasureRangeOffset
    // reads them from there.
    for (int32_t i = 1; i <= n; ++i) pMat->nuRange[i][1] = pMat->nuRangeCorrected[i][1];

    CheckRangeJump(&t->rangeGate, n, t->filterEpochCount, t);
    int16_t marker = 0;
    int16_t filterOk = 1;
    DetectBigRangeErrorsSituation(t, pMat, pCov, pRows, t->clockBiasCorrection, n, &t->rangeGate, &marker, &filterOk);
    t->bigRangeEpochMarker = marker;

    std::fill(pMat->outlierFlagsA, pMat->outlierFlagsA + KAL_MAX_ROWS, int16_t{0});
    int16_t d = 0, r = 0;
    UpdateMatrixesByOutlyersThreshCheck(pMat, pCov, pRows, n, &d, &r, kGateKindRange, 0, t->rangeGate, t->dopplerGate,
                                        nullptr, pMat->outlierFlagsA, marker, t->bigRangeHold);
    t->rejectedRows[0] = d;
    t->rejectedRows[1] = r;
    // This marks the fix as failed but does not end the pass; the remaining rows still go through
    // the update.
    if (filterOk == 0) {
        t->firstFixFailed = 1;
        t->regressionFallback = 1;
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    }

    // Needs the rows as the outlier check left them, with n - r range rows at the front, and the
    // predicted state before the update. Its result is not checked, because the judgement is a
    // side product that must not stop the filter.
    MeasureRangeOffset(t, pMat, pCov, n - r);
    // Two rows per satellite less the rejected ones: 8 satellites with one Doppler row dropped
    // leave 15, and rvRowsUsed becomes 7 by integer division.
    const int32_t rows = 2 * n - d - r;
    t->rvRowsUsed = static_cast<int16_t>(rows / 2);
    if (rows < 3) {
        KeepPrediction(pMat, pTraject);
        // RunKalmanCombinedRangeVelocity refuses to run while the state is -1, so this stops the
        // filter for later epochs too.
        t->filterState = -1;
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        return VL_ERR_NO_SOLUTION;
    }

    // Eight satellites with one range rejected leave 7, so the altitude may help; with none
    // rejected, only a valid external altitude allows it.
    const bool allowed = mEff - r < kRvAltitudeRowBelow || t->externalAltitudeValid == 1;
    int32_t altitudeRow = 0;
    // The insertion comes last in the condition because it adds a row to the matrices; the cheaper
    // tests must have passed before it runs.
    if (SnrSpread(pRows, n) > kRvSnrSpreadForAltitude && e->testMode != kTestModeCrystal && allowed &&
        InsertTrackingAltitudeConstrain(pMat, pCov, t->altMeasurement, n, r, d, KAL_KIND_COMBINED, t->altSigma) ==
            VL_OK)
        altitudeRow = 1;
    rc = CalcKalmanGain(pMat, pCov, KAL_KIND_COMBINED, d, r, altitudeRow, 0, pad);
    if (rc < 0) {
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        return rc;
    }
    int16_t changed = 0;
    Adjust_R_by_CoordR(pCov, pMat, t->sortScratch, n - r, static_cast<uint32_t>(epochCount), t->bigRangeShare,
                       &changed);
    // The first gain was computed with the noise as it was before the adjustment, so it must be
    // computed again before the state uses it.
    if (changed != 0) {
        // Same rows again: the row count stays as the first gain left it.
        rc = CalcKalmanGain(pMat, pCov, KAL_KIND_COMBINED, 0, 0, 0, 1, pad);
        if (rc < 0) {
            t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
            return rc;
        }
    }

    rc = UpdateStateVecbyInnovation(pMat, pRows, KAL_KIND_COMBINED, d, r, altitudeRow);
    if (rc >= 0) rc = UpdatePcovMatrix(pMat, pCov, pRows, KAL_KIND_COMBINED, d, r, pad);
    if (rc < 0) {
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        return rc;
    }

    if (UpdateUserPosByStateVector(pMat, pTraject) == VL_OK) {
        t->clockBiasCopy = pTraject->e[VL_TRAJECT_CLOCK_BIAS];
        if (gVlTrackingHooks.updateTrackStatusByHdop != nullptr)
            gVlTrackingHooks.updateTrackStatusByHdop(t, static_cast<int16_t>(altitudeRow));
    }

    int32_t result = CheckUserRVVELValidity(pTraject);
    if (result != VL_OK) {
        // The counter is tested before it is raised: the first failure takes it from 0 to 1, the
        // second to 2, and the third finds 2 and requests the fallback. The cap keeps it from
        // overflowing.
        if (t->rvFailureCounter >= 2) {
            t->firstFixFailed = 1;
            t->regressionFallback = 1;
        }
        t->rvFailureCounter = static_cast<int16_t>(std::min(t->rvFailureCounter + 1, 2));
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    } else {
        WriteAccuracies(t, pCov);
        VlCalPsrResidual(pMat, pRows, measured, t);
    }
    // In this mode the caller gets the send's result in place of the validity check's; a failed
    // check still shows in fixAccuracy.
    if (e->testMode == kTestModeCrystal) result = SendJitter(e, meanZ);
    return result;
}

int32_t RunKalmanCombinedRangeVelocity(void*, void* pContext, int32_t)
{
    VlNavEngineFields* e = static_cast<VlNavEngineFields*>(pContext);
    if (e == nullptr || e->pTracking == nullptr) return VL_ERR_NO_SOLUTION;
    VlTracking* t = e->pTracking;
    if (t->filterState == -1) {
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        return VL_ERR_NO_SOLUTION;
    }
    // Waiting is not a failure: the action returns VL_OK and leaves the accuracy as it was.
    if (t->filterInitPending == 1 || e->qcHold == 1) return VL_OK;
    // The pass lays out its matrices anew but uses the covariances as they stand, so these must
    // have been laid out beforehand.
    if (t->kalmanCovariances.m <= 0 || t->kalmanMatrices.m <= 0) {
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        return VL_ERR_NO_SOLUTION;
    }
    const VlWorkPad pad = {.cursor = t->workPad, .remaining = t->workPadSize};
    return RunKalmanENURangeVel(pad, t, e, t->epochCount, t->deltaTimeS);
}
