// Divisions: first-fix weights, Q, the R setters, Doppler and range
// innovations, clock-jump and dominant-row handling, standing detection.
#include "engine/navigation/measurement_noise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/navigation/pseudo_range.h"
#include "engine/runtime/status.h"

namespace {

// Number of rows safe to loop over: bounded by the covariance rows, the used entries and the table
// maximum, and zero for a negative count. Matrix row k pairs with entry k - 1.
int32_t EntryRows(const TrackKalmanCovariances* pCov, const TrackUtilData* pRows)
{
    int32_t rows = std::min<int32_t>(pCov->m, pRows->usedCount);
    return std::clamp<int32_t>(rows, 0, TRACK_UTIL_MAX_ROWS);
}

// Raises kind 0 by 10 so that both kinds share one class table: a kind 0 entry at 24 is graded
// like another kind at 34.
double OffsetSnr(const TrackUtilEntry& e)
{
    return e.kind == 0 ? static_cast<double>(e.snr) + 10.0 : static_cast<double>(e.snr);
}

double Sq(double v)
{
    return v * v;
}

double HorizontalSpeed(const VlUserPosTraject& t)
{
    return std::sqrt(Sq(t.e[VL_TRAJECT_VEL_NORTH]) + Sq(t.e[VL_TRAJECT_VEL_EAST]));
}

// Expects ascending input. An even count averages the two middle values, so {1, 2, 4, 9} gives 3;
// an empty array gives 0.
double Median(double* pSorted, int32_t n)
{
    if (n <= 0) return 0.0;
    return n % 2 == 1 ? pSorted[n / 2] : 0.5 * (pSorted[n / 2 - 1] + pSorted[n / 2]);
}

void SortAscending(double* p, int32_t n)
{
    std::sort(p, p + n);
}

// Floors are standard deviations and are squared before being compared with variances. The index
// is the elevation divided by 5 and rounded, so 12 picks entry 2 and a range floor of 25^2 = 625.
constexpr double kRangeFloor[16] = {35, 30, 25, 20, 15, 15, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
constexpr double kDopplerFloor[16] = {2.0, 2.0, 1.5, 1.0, 1.0, 0.9, 0.9, 0.7, 0.6, 0.5, 0.5, 0.4, 0.4, 0.4, 0.4, 0.4};

// The elevation-floored R of one entry: Doppler variance, range variance.
void ElevationFlooredNoise(const TrackUtilEntry& e, double elevation, double k, double* pDoppler, double* pRange)
{
    // Clamping keeps the table index valid: negative elevations use the first entry, and those
    // from 72.5 up use the last.
    long idx = std::lround(elevation / 5.0);
    idx = std::clamp<long>(idx, 0, 15);
    const double snr = e.snr;
    const bool strip = e.kind == 1;
    const double t[5] = {strip ? 35.0 : 25.0, strip ? 30.0 : 20.0, strip ? 25.0 : 15.0, strip ? 20.0 : 10.0,
                         strip ? 16.5 : 7.0};
    const double rangeVar[6] = {
        100, 169, strip ? 324.0 : 289.0, strip ? 900.0 : 1600.0, strip ? 2500.0 : 3025.0, strip ? 3600.0 : 4900.0};
    // The best class is fixed at 0.16; in the others k scales only the part that depends on speed.
    const double dopVar[6] = {
        0.16, Sq(0.2 * k + 0.4), Sq(0.3 * k + 0.5), Sq(0.4 * k + 0.7), Sq(0.3 * k + 1.0), Sq(0.4 * k + 1.1)};
    // Class 5 stands unless a threshold is exceeded. Thresholds descend, so the first hit is the
    // best class, and a value equal to one falls into the next. For kind 1 at SNR 27, k = 1 and
    // elevation 10, class 2 gives 0.64 and 324, but the floors raise them to 2.25 and 625.
    int32_t cls = 5;
    for (int32_t i = 0; i < 5; ++i) {
        if (snr > t[i]) {
            cls = i;
            break;
        }
    }
    *pDoppler = std::max(dopVar[cls], Sq(kDopplerFloor[idx]));
    *pRange = std::max(rangeVar[cls], Sq(kRangeFloor[idx]));
}

}  // namespace

// ---- First-fix weights --------------------------------------------------------

double VlFirstFixWeightBySnr(float snr)
{
    // The tests must run from high to low, since the first match returns. They are strict, so
    // exactly 32 gets the weight for above 25.
    if (snr > 32.0f) return kFirstFixWeightAbove32;
    if (snr > 25.0f) return kFirstFixWeightAbove25;
    if (snr > 18.0f) return kFirstFixWeightAbove18;
    if (snr > 15.0f) return kFirstFixWeightAbove15;
    return kFirstFixWeightWeak;
}

int32_t SetR_FF(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, const int16_t* pFlags)
{
    if (pCov == nullptr || pRows == nullptr || pFlags == nullptr || pCov->Rv == nullptr) return VL_ERR_ARGUMENT;
    int32_t rows = pCov->m < pRows->usedCount ? pCov->m : pRows->usedCount;
    if (rows > static_cast<int32_t>(TRACK_UTIL_MAX_ROWS)) rows = TRACK_UTIL_MAX_ROWS;
    // The output row advances only for entries that are kept, so the diagonal stays compact: flags
    // {0, 1, 0} put entry 0 in row 1 and entry 2 in row 2. Rows past the last one written keep
    // their old values.
    int32_t next = 1;
    for (int32_t i = 0; i < rows; ++i) {
        if (pFlags[i] == 1) continue;
        pCov->Rv[next][next] = VlFirstFixWeightBySnr(pRows->entries[i].snr);
        ++next;
    }
    return VL_OK;
}

// ---- Process noise ------------------------------------------------------------

int32_t SetQ_QV(TrackKalmanCovariances* pCov, double dt)
{
    if (pCov == nullptr || pCov->Qv == nullptr || pCov->Qrv == nullptr) return VL_ERR_ARGUMENT;
    // Writes only these diagonal elements and leaves the rest of Q as it was. Everything grows
    // linearly with dt, so dt must be the current epoch step.
    pCov->Qv[3][3] = pCov->Qv[6][6] = 0.5 * dt;
    pCov->Qv[9][9] = 0.1 * dt;
    pCov->Qv[12][12] = dt;
    pCov->Qrv[3][3] = pCov->Qrv[6][6] = pCov->Qrv[9][9] = 0.01 * dt;
    pCov->Qrv[12][12] = 0.1 * dt;
    return VL_OK;
}

// Any flag other than 1 leaves Qv untouched and ignores a and b, while Qrv is rewritten either
// way. With c = d = 1 the Qrv values equal those of SetQ_QV.
int32_t SetQR_QV_2(TrackKalmanCovariances* pCov, double dt, double a, double b, double c, double d, int16_t flag)
{
    if (pCov == nullptr || pCov->Qv == nullptr || pCov->Qrv == nullptr) return VL_ERR_ARGUMENT;
    if (flag == 1) {
        pCov->Qv[3][3] = pCov->Qv[6][6] = pCov->Qv[9][9] = 0.01 * a * dt;
        pCov->Qv[12][12] = 0.1 * b * dt;
    }
    pCov->Qrv[3][3] = pCov->Qrv[6][6] = pCov->Qrv[9][9] = 0.01 * c * dt;
    pCov->Qrv[12][12] = 0.1 * d * dt;
    return VL_OK;
}

// ---- Measurement noise --------------------------------------------------------

int32_t SetRv_KalmanV(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, double speed)
{
    if (pCov == nullptr || pRows == nullptr || pCov->Rv == nullptr) return VL_ERR_ARGUMENT;
    // The speed factor is not monotonic: slow motion drops the p term, medium speed applies it in
    // full and high speed by half. For s = 28 the variance is 0.64 at speed 1, 1.96 at 5 and 1.21
    // at 20.
    const double a = speed < 2.5 ? 0.0 : (speed < 12.0 ? 1.0 : 0.5);
    struct Class {
        double above, p, q;
    };
    constexpr Class kClasses[] = {{33, 0.1, 0.4}, {30, 0.2, 0.6}, {27, 0.6, 0.8}, {23, 1.0, 1.0}, {18, 3.0, 1.0}};
    const int32_t rows = EntryRows(pCov, pRows);
    for (int32_t k = 1; k <= rows; ++k) {
        const double s = OffsetSnr(pRows->entries[k - 1]);
        // Defaults for s of 18 or less, kept when no class matches; at medium speed they give (4.5
        // + 1.5)^2 = 36.
        double p = 4.5;
        double q = 1.5;
        for (const Class& c : kClasses) {
            if (s > c.above) {
                p = c.p;
                q = c.q;
                break;
            }
        }
        pCov->Rv[k][k] = Sq(p * a + q);
    }
    return VL_OK;
}

// Fills only the diagonal of Rv. DetectStandingWithMemoryN and SetRVinErrKalV call it and then
// scale the result into the Doppler block of Rrv.
int32_t SetRV_for_KalmanRV(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, double speed)
{
    if (pCov == nullptr || pRows == nullptr || pCov->Rv == nullptr) return VL_ERR_ARGUMENT;
    const double k = speed < 3.0 ? 0.5 : 1.0;
    struct Class {
        double above, p, q;
    };
    constexpr Class kClasses[] = {{30, 0.2, 0.4}, {25, 0.3, 0.5}, {20, 0.4, 0.7},
                                  {17, 0.3, 1.0}, {15, 0.4, 1.1}, {13, 0.6, 1.4}};
    const int32_t rows = EntryRows(pCov, pRows);
    for (int32_t i = 1; i <= rows; ++i) {
        const double s = OffsetSnr(pRows->entries[i - 1]);
        // The strongest signals get a fixed variance whatever the speed, so the class table is
        // skipped.
        if (s > 35.0) {
            pCov->Rv[i][i] = 0.16;
            continue;
        }
        // Used for s of 13 or less: 2.9^2 = 8.41 at normal speed, 2.3^2 = 5.29 below 3.
        double p = 1.2;
        double q = 1.7;
        for (const Class& c : kClasses) {
            if (s > c.above) {
                p = c.p;
                q = c.q;
                break;
            }
        }
        pCov->Rv[i][i] = Sq(p * k + q);
    }
    return VL_OK;
}

// Doppler half of SetR_RV_DCOR_E4: the range variance is computed along the way and dropped, so
// Rrv stays as it was.
int32_t Set_RV_DCOR_E4(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, double speed)
{
    if (pCov == nullptr || pRows == nullptr || pCov->Rv == nullptr) return VL_ERR_ARGUMENT;
    const double k = speed < 3.0 ? 0.5 : 1.0;
    const int32_t rows = EntryRows(pCov, pRows);
    for (int32_t i = 1; i <= rows; ++i) {
        double dop = 0.0;
        double range = 0.0;
        ElevationFlooredNoise(pRows->entries[i - 1], pRows->elevation[i - 1], k, &dop, &range);
        pCov->Rv[i][i] = dop;
    }
    return VL_OK;
}

int32_t SetR_RV_DCOR_E4(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, double speed)
{
    if (pCov == nullptr || pRows == nullptr || pCov->Rv == nullptr || pCov->Rrv == nullptr || pCov->aux == nullptr)
        return VL_ERR_ARGUMENT;
    const double k = speed < 3.0 ? 0.5 : 1.0;
    const int32_t rows = EntryRows(pCov, pRows);
    for (int32_t i = 1; i <= rows; ++i) {
        double dop = 0.0;
        double range = 0.0;
        ElevationFlooredNoise(pRows->entries[i - 1], pRows->elevation[i - 1], k, &dop, &range);
        pCov->Rv[i][i] = dop;
        pCov->Rrv[i][i] = range;
        // Clears the auxiliary term of each row whose noise is rewritten, so no old value outlives
        // the new variances.
        pCov->aux[i][1] = 0.0;
    }
    return VL_OK;
}

int32_t SetRRinLowVel(VlTracking* pContext)
{
    if (pContext == nullptr || pContext->kalmanCovariances.Rrv == nullptr) return VL_ERR_ARGUMENT;
    const double v = HorizontalSpeed(pContext->velTraject);
    // Written as a negated comparison so that a NaN speed also leaves the noise unchanged.
    if (!(v < kLowSpeedInflation)) return VL_OK;
    double f = 4.0;
    int32_t e = 4;
    if (pContext->kvraMode == 0) {
        // The inflation follows 20 / v^3, so v = 1 gives 20. The cut-off at 0.7 keeps the divisor
        // away from zero, and because 20 / 0.7 truncates to 28, the constant 28 continues e
        // without a step.
        const double w = v * v * v;
        if (w > 0.7) {
            f = 20.0 / w;
            e = static_cast<int32_t>(20.0 / w);
        } else {
            f = kLowSpeedFactorMax;
            e = 28;
        }
    }
    TrackKalmanCovariances& cov = pContext->kalmanCovariances;
    // Scales in place, so a second call on the same Rrv would compound the factor. Only the first
    // m rows, the range block, are touched.
    for (int32_t i = 1; i <= cov.m; ++i) cov.Rrv[i][i] *= f;
    // The 64-bit product cannot overflow before the range test. A result beyond 32765 either way
    // saturates, so 20 x 2000 = 40000 becomes 32766, and a smaller negative one is stored as its
    // magnitude.
    const int64_t weight = static_cast<int64_t>(e) * pContext->altSigma;
    pContext->altSigma =
        (weight < -32765 || weight > 32765) ? int16_t{32766} : static_cast<int16_t>(weight < 0 ? -weight : weight);
    return VL_OK;
}

// Hands out the variances themselves, not their inverses, so a larger number means a noisier row.
// Rv must be filled beforehand.
int32_t SetWeightsVelRegr(const TrackUtilData* pRows, const TrackKalmanCovariances* pCov, double* pWeights)
{
    if (pRows == nullptr || pCov == nullptr || pWeights == nullptr || pCov->Rv == nullptr) return VL_ERR_ARGUMENT;
    const int32_t rows = EntryRows(pCov, pRows);
    for (int32_t k = 1; k <= rows; ++k) pWeights[k - 1] = pCov->Rv[k][k];
    return VL_OK;
}

// ---- Innovations --------------------------------------------------------------

int32_t UpdateVelErrors(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, int32_t kind, double* pSort,
                        double* pMedian, double* pMean, double* pSpreadZ, double* pSpreadNu, float* pStaticCounter,
                        int16_t* pStaticFlag)
{
    if (pMat == nullptr || pRows == nullptr || pSort == nullptr || pMedian == nullptr || pMean == nullptr ||
        pSpreadZ == nullptr || pSpreadNu == nullptr || pStaticCounter == nullptr || pStaticFlag == nullptr ||
        pMat->Z == nullptr || pMat->H == nullptr || pMat->Xp == nullptr || pMat->zPred == nullptr ||
        pMat->nu == nullptr)
        return VL_ERR_ARGUMENT;
    *pMedian = *pMean = *pSpreadZ = *pSpreadNu = 0.0;
    const int32_t n = std::clamp<int32_t>(pRows->usedCount, 0, TRACK_UTIL_MAX_ROWS);
    if (n == 0) return VL_OK;
    VlRowMatrix Z = pMat->Z;
    // Works in place: Z enters holding the term to subtract and leaves as the reduced measurement.
    // A second call without refilling Z would undo the reduction.
    for (int32_t k = 1; k <= n; ++k) Z[k][1] = static_cast<double>(pRows->entries[k - 1].rangeRate) - Z[k][1];
    double sum = 0.0;
    for (int32_t k = 1; k <= n; ++k) sum += Z[k][1];
    const double mean = n > 1 ? sum / n : sum;
    double ss = 0.0;
    for (int32_t k = 1; k <= n; ++k) ss += Sq(Z[k][1] - mean);
    // The divisor is held at 1 or more, so a single row yields a spread of 0 instead of a division
    // by zero.
    const double spreadZ = std::sqrt(ss / std::max(n - 1, 1));
    *pMean = mean;
    *pSpreadZ = spreadZ;

    // Multiplies n rows of H, from firstRow on, by the predicted state. The result goes to rows 1
    // to n of zPred whichever block of H was used.
    auto predict = [&](int32_t firstRow) {
        for (int32_t k = 1; k <= n; ++k) {
            double s = 0.0;
            for (int32_t j = 1; j <= KAL_STATES; ++j) s += pMat->H[firstRow + k - 1][j] * pMat->Xp[j][1];
            pMat->zPred[k][1] = s;
        }
    };
    if (kind == KAL_KIND_COMBINED) {
        // In the combined filter the n range rows come first, so the Doppler rows of H begin at n
        // + 1.
        predict(n + 1);
    } else {
        if (kind == KAL_KIND_VELOCITY) {
            // When the receiver stands still, the reduced Doppler values share just the clock
            // drift, so their spread is small. Three rows need a tighter spread than four or more,
            // and fewer than three do not qualify.
            if ((spreadZ < 0.4 && n > 3) || (spreadZ < 0.25 && n == 3)) {
                *pStaticCounter += 1.0f;
                // Fires on the third quiet epoch when counting from zero. A noisy epoch takes back
                // only half a step, so brief disturbances delay the decision without restarting
                // it.
                if (*pStaticCounter > 2.0f) {
                    // Replaces the prediction with a standing state whose only motion is the
                    // common drift. It has to happen before predict(1), so that the innovations
                    // are taken against the new state.
                    for (int32_t j = 1; j <= KAL_STATES; ++j) pMat->Xp[j][1] = 0.0;
                    pMat->Xp[11][1] = mean;
                    *pStaticFlag = 1;
                    *pStaticCounter = 0.0f;
                }
            } else {
                *pStaticCounter = std::max(0.0f, *pStaticCounter - 0.5f);
            }
        }
        predict(1);
    }
    for (int32_t k = 1; k <= n; ++k) {
        pMat->nu[k][1] = Z[k][1] - pMat->zPred[k][1];
        // The copy is sorted for the median while nu keeps its row order, which the row-by-row
        // users of nu need.
        pSort[k - 1] = pMat->nu[k][1];
    }
    SortAscending(pSort, n);
    const double median = Median(pSort, n);
    double centred = 0.0;
    // Mean distance from the median. Subtracting it again below cancels the median, so the spread
    // is the ordinary standard deviation about the mean.
    for (int32_t k = 1; k <= n; ++k) centred += pMat->nu[k][1] - median;
    centred /= n;
    double sn = 0.0;
    for (int32_t k = 1; k <= n; ++k) sn += Sq((pMat->nu[k][1] - median) - centred);
    *pMedian = median;
    *pSpreadNu = std::sqrt(sn / std::max(n - 1, 1));
    return VL_OK;
}

int32_t UpdateRangeErrors(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, const double* pReconstructed)
{
    if (pMat == nullptr || pRows == nullptr || pReconstructed == nullptr || pMat->nuRange == nullptr ||
        pMat->predRange == nullptr || pMat->Xp == nullptr)
        return VL_ERR_ARGUMENT;
    const int32_t count = std::clamp<int32_t>(pRows->count, 0, TRACK_UTIL_MAX_ROWS);
    // k counts only the entries that are not excluded. The reconstructed and predicted ranges are
    // compact and use k, while the satellite clock term is stored per raw entry and uses i.
    int32_t k = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (pRows->excluded[i] == TRACK_UTIL_EXCLUDED) continue;
        ++k;
        // The expected pseudorange is the predicted range minus the satellite clock term in range
        // units plus the predicted receiver clock bias, Xp[10].
        pMat->nuRange[k][1] = pReconstructed[k - 1] -
                              (pMat->predRange[k][1] - pRows->satClockTerm[i] * kPseudoRangeLight + pMat->Xp[10][1]);
    }
    return VL_OK;
}

int32_t CheckClockBiasCorrectionRange(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, double* pCorrection,
                                      int16_t* pJump, double* pSort, double dt, double* pSpread)
{
    if (pMat == nullptr || pRows == nullptr || pCorrection == nullptr || pJump == nullptr || pSort == nullptr ||
        pSpread == nullptr || pMat->nuRange == nullptr || pMat->nuRangeCorrected == nullptr)
        return VL_ERR_ARGUMENT;
    *pCorrection = 0.0;
    *pJump = 0;
    *pSpread = 0.0;
    const int32_t n = std::clamp<int32_t>(pRows->usedCount, 0, TRACK_UTIL_MAX_ROWS);
    if (n == 0) return VL_OK;
    for (int32_t k = 1; k <= n; ++k) pSort[k - 1] = pMat->nuRange[k][1];
    SortAscending(pSort, n);
    const double w = Median(pSort, n);
    double d = 0.0;
    for (int32_t k = 1; k <= n; ++k) d += std::fabs(pMat->nuRange[k][1] - w);
    // d is the mean absolute deviation from the median; a single row gives 0.
    if (n >= 2) d /= n;
    const double aw = std::fabs(w);
    // For a modest median the share removed depends on how well the rows agree. With |w| = 100, d
    // = 10 removes all of it, 30 half, 50 a quarter and 70 nothing. Only the corrected column
    // changes; nuRange stays raw.
    if (aw <= kClockJumpRange) {
        double corr = 0.0;
        if (d < 0.2 * aw) {
            corr = w;
        } else if (d < 0.4 * aw) {
            corr = w / 2.0;
        } else if (d < 0.6 * aw) {
            corr = w / 4.0;
        }
        for (int32_t k = 1; k <= n; ++k) pMat->nuRangeCorrected[k][1] = pMat->nuRange[k][1] - corr;
        *pCorrection = corr;
    } else {
        // A large common offset is treated as a clock jump: the bias is restarted from drift times
        // dt, and this must come before the product with F so that Xp carries it. The median then
        // leaves nuRange itself, not just the corrected column.
        pMat->X[10][1] = pMat->X[11][1] * dt;
        for (int32_t i = 1; i <= KAL_STATES; ++i) {
            double s = 0.0;
            for (int32_t j = 1; j <= KAL_STATES; ++j) s += pMat->F[i][j] * pMat->X[j][1];
            pMat->Xp[i][1] = s;
        }
        for (int32_t k = 1; k <= n; ++k) {
            pMat->nuRange[k][1] -= w;
            pMat->nuRangeCorrected[k][1] = pMat->nuRange[k][1];
        }
        *pJump = 1;
        *pCorrection = w;
    }
    *pSpread = d;
    return VL_OK;
}

// Returns 1 when a dominant row is found and 0 otherwise, null arguments included; it is not a
// status code. Sorts pContrib in place and searches correctionSize, which still has the row order.
int32_t CheckCorR(TrackKalmanMatrices* pMat, double* pContrib, int32_t n, int16_t* pIndex)
{
    if (pMat == nullptr || pContrib == nullptr || pIndex == nullptr) return 0;
    *pIndex = 0;
    n = std::min<int32_t>(n, KAL_MAX_ROWS);
    if (n < 2) return 0;
    SortAscending(pContrib, n);
    // A row must exceed three times the median and also 3. Contributions {1, 2, 2, 10} give a
    // threshold of 6 and row 4; {0.5, 0.5, 0.5, 2.9} give nothing.
    const double threshold = std::max(3.0 * Median(pContrib, n), 3.0);
    int32_t found = 0;
    double largest = threshold;
    for (int32_t j = 1; j <= n; ++j) {
        if (pMat->correctionSize[j - 1] > largest) {
            largest = pMat->correctionSize[j - 1];
            found = j;
        }
    }
    *pIndex = static_cast<int16_t>(found);
    return found != 0 ? 1 : 0;
}

int32_t Adjust_R_by_CoordR(TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat, double* pContrib, int32_t n,
                           uint32_t epochCount, float gate, int16_t* pChanged)
{
    if (pCov == nullptr || pMat == nullptr || pContrib == nullptr || pChanged == nullptr || pMat->K == nullptr ||
        pMat->nuRange == nullptr || pCov->Rrv == nullptr)
        return VL_ERR_ARGUMENT;
    std::memset(pMat->correctionSize, 0, sizeof pMat->correctionSize);
    n = std::clamp<int32_t>(n, 0, KAL_MAX_ROWS);
    for (int32_t j = 1; j <= n; ++j) {
        // Gain times innovation is the pull of this one row on the east and north position, and
        // the larger magnitude of the two represents the row.
        const double cE = pMat->K[1][j] * pMat->nuRange[j][1];
        const double cN = pMat->K[4][j] * pMat->nuRange[j][1];
        const double c = std::max(std::fabs(cE), std::fabs(cN));
        pMat->correctionSize[j - 1] = c;
        pContrib[j - 1] = c;
    }
    // With a nonzero gate the method stops here: the correction sizes are filled, but R is not
    // changed.
    if (std::fabs(gate) >= 1e-9f) return VL_OK;
    int16_t index = 0;
    if (CheckCorR(pMat, pContrib, n, &index) == 1 && epochCount > 10) {
        const int32_t i = index == 0 ? 1 : index;
        // The loop below halves this row too, so it ends at the square of its innovation: 50 m
        // gives 5000, then 2500. The other rows end at half their variance and gain weight against
        // it.
        pCov->Rrv[i][i] = 2.0 * Sq(pMat->nuRange[i][1]);
        for (int32_t k = 1; k <= n; ++k) pCov->Rrv[k][k] *= 0.5;
        *pChanged = 1;
    }
    return VL_OK;
}

// ---- Standing detection -------------------------------------------------------

int32_t DetectStandingWithMemoryN(VlTracking* t, int32_t resetRequest)
{
    if (t == nullptr || t->kalmanCovariances.Rv == nullptr || t->kalmanCovariances.Rrv == nullptr)
        return VL_ERR_ARGUMENT;
    int32_t write = 0;
    int32_t next = 0;
    int32_t ready = 0;
    int32_t window = 0;
    // At filter start the history restarts at slot 1 with an empty window, while the standing flag
    // itself is carried on.
    if (t->filterInitFlag == 1) {
        t->standingLowSpeed = 0;
        write = 1;
        next = 2;
    } else {
        write = std::clamp<int32_t>(t->standingRingPos, 0, kStandingRing - 1);
        next = (write + 1) % kStandingRing;
        ready = t->standingMemoryReady;
        window = t->standingWindow;
    }
    double v = HorizontalSpeed(t->velTraject);
    double v1 = 0.5;
    double v2 = 0.9;
    if (t->platformType == 1) {
        v1 = 0.3;
        v2 = 0.7;
        // Platform type 1 uses a constant speed in place of the measured one. At 1.2 it lies above
        // both limits, so the v < v1 tests fail, and the same value later sets the Doppler noise.
        v = 1.2;
    }
    t->staticSpeedThreshold = static_cast<float>(v1);
    t->standingVelMemory[write][0] = t->velTraject.e[VL_TRAJECT_VEL_EAST];
    t->standingVelMemory[write][1] = t->velTraject.e[VL_TRAJECT_VEL_NORTH];

    double flag = t->standingFlag;
    // Chooses the evidence: a zero flag goes to the low-speed counter, and a nonzero one to the
    // window test. If the ring is still near its start and not yet ready, the flag just decays by
    // 1, or drops to 0 at high speed.
    enum { kWindow, kLowSpeed, kAfterScore } path = kWindow;
    if (write <= 3) {
        if (flag == 0.0) {
            path = kLowSpeed;
        } else if (ready != 1) {
            flag = v > kStandingFastSpeed ? 0.0 : flag - 1.0;
            path = kAfterScore;
        }
    } else if (flag == 0.0) {
        // Remembers that the ring has passed slot 3, so the window test stays allowed after the
        // position wraps back to the low slots.
        ready = 1;
        path = kLowSpeed;
    }

    if (path == kWindow) {
        auto sumOf = [&](int32_t pairs) {
            double e = 0.0;
            double nn = 0.0;
            for (int32_t j = 0; j < pairs; ++j) {
                const int32_t slot = (write - j + kStandingRing) % kStandingRing;
                e += t->standingVelMemory[slot][0];
                nn += t->standingVelMemory[slot][1];
            }
            // Sums vectors before taking the length, so noise cancels and steady motion adds up:
            // five samples of 1 m/s east give 5, alternating ones give 1.
            return std::sqrt(e * e + nn * nn);
        };
        // Compares the newest three and five samples, or fewer while the window is short, so
        // samples from before the standing phase do not count.
        const double o = sumOf(std::min(window, 2) + 1);
        const double q = sumOf(std::min(window, 4) + 1);
        if (v > kStandingFastSpeed) {
            flag = 0.0;
        } else if (o > 2.0 || q > 4.0 || v > v2) {
            flag -= 1.0;
        } else if (v < v1) {
            // Speeds between v1 and v2 with small sums leave the flag alone, and the cap at 2
            // means two bad epochs are enough to end standing.
            flag = std::min(flag + 1.0, 2.0);
        }
        ready = 1;
        path = kAfterScore;
    }

    if (path == kLowSpeed) {
        if (v < v1) {
            t->standingLowSpeed = std::min(t->standingLowSpeed + 1, 65536);
        } else {
            t->standingLowSpeed = t->standingLowSpeed <= 1 ? 0 : t->standingLowSpeed - 1;
        }
        if (t->standingSettle < 0) t->standingSettle = 0;
        if (t->standingSettle <= 20) ++t->standingSettle;
        // Needs a low-speed count of at least 3 and 21 passes through this branch since the settle
        // counter was zero, so standing cannot be declared right after a reset.
        if (t->standingLowSpeed > 2 && t->standingSettle > 20) {
            flag = 2.0;
            window = 0;
        }
    } else {
        t->standingLowSpeed = 0;
        // The window grows by one per epoch and stays at 7 once there. When the flag reaches zero
        // it is put to 5.
        window = window > 5 ? 7 : window + 1;
        if (flag == 0.0) window = 5;
        if (flag < 0.0) flag = 0.0;
    }

    // Doppler de-weighting of the combined filter.
    const double ve = t->velQuality;
    double factor = t->dopplerFactor;
    // Exactly 10.0 and 3.0 act as codes: both cancel standing, and further down they select the
    // fixed factors 1000 and 32.
    if (ve == 10.0 || ve == 3.0) {
        flag = 0.0;
    } else if (ve < 3.0) {
        // Maps the velocity quality to a factor. A rise applies at once, while a fall is smoothed:
        // going from 16 to level 1 gives 0.2 x 16 + 0.8 = 4. Taking the maximum with the stored
        // factor means a better quality alone does not lower it.
        const double level = ve > 1.2 ? 16.0 : ve > 0.65 ? 8.0 : ve > 0.4 ? 4.0 : ve > 0.3 ? 2.0 : 1.0;
        t->dopplerFactorSmoothed =
            level < t->dopplerFactorSmoothed ? 0.2 * t->dopplerFactorSmoothed + 0.8 * level : level;
        factor = std::max(t->dopplerFactorSmoothed, t->dopplerFactor);
    }
    // Order sets the priority, since later lines overwrite earlier ones: with three rows or fewer
    // the factor is 8 even when a code or the forced mode asked for 1000.
    if (ve == 10.0) factor = 1000.0;
    if (ve == 3.0) factor = 32.0;
    if (t->forceDopplerWide == 1) factor = 1000.0;
    if (t->rows.count <= 3) factor = 8.0;
    if (resetRequest == 1) flag = 0.0;

    t->standingFlag = flag;
    t->standingLastSpeed = v;
    t->standingRingPos = static_cast<int16_t>(next);
    t->standingMemoryReady = static_cast<int16_t>(ready);
    t->standingWindow = static_cast<int16_t>(window);
    t->dopplerFactor = factor;

    TrackKalmanCovariances& cov = t->kalmanCovariances;
    // Refreshes Rv first, because the loop then copies it, scaled, into the Doppler block that
    // follows the m range rows.
    SetRV_for_KalmanRV(&cov, &t->rows, v);
    for (int32_t i = 1; i <= cov.m; ++i) cov.Rrv[cov.m + i][cov.m + i] = factor * cov.Rv[i][i];
    return VL_OK;
}

// Rebuilds the Doppler block with the factor stored by the standing detection, without touching
// the standing state. It uses the measured horizontal speed on every platform.
int32_t SetRVinErrKalV(VlTracking* t)
{
    if (t == nullptr || t->kalmanCovariances.Rv == nullptr || t->kalmanCovariances.Rrv == nullptr)
        return VL_ERR_ARGUMENT;
    TrackKalmanCovariances& cov = t->kalmanCovariances;
    const int32_t rc = SetRV_for_KalmanRV(&cov, &t->rows, HorizontalSpeed(t->velTraject));
    for (int32_t i = 1; i <= cov.m; ++i) cov.Rrv[cov.m + i][cov.m + i] = t->dopplerFactor * cov.Rv[i][i];
    return rc;
}

int32_t ResetStanding(VlNavEngineFields* pEngine)
{
    if (pEngine == nullptr || pEngine->pTracking == nullptr) return VL_ERR_ARGUMENT;
    VlTracking* t = pEngine->pTracking;
    t->standingFlag = 0.0;
    t->standingLowSpeed = 0;
    // Slot 1 is also where a filter start begins writing. The stored velocities are not cleared; a
    // window of 0 limits the sums to the newest sample.
    t->standingRingPos = 1;
    t->standingMemoryReady = 0;
    t->standingWindow = 0;
    t->standingSettle = 0;
    t->standingLastSpeed = static_cast<double>(t->staticSpeedThreshold);
    return VL_OK;
}
