/*
 * Computes a position and clock bias from one epoch's pseudo-ranges by iterated weighted least
 * squares. SolveFirstFix drives it: it decides on an altitude row, then in each pass predicts the
 * ranges, fills H, Z and the weights, and has CalcFirstFixLMS solve for a correction. Once the
 * spread of the misclosures settles, a screen against the stored fixes and a largest-residual test
 * may drop satellites and force further passes. The matrices live in the caller's two sets and are
 * laid out again for each solve, while the blunder screen can also invalidate the engine's stored
 * fixes.
 */
#include "engine/navigation/lsq_first_fix.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/dsp/heap_sort.h"
#include "engine/navigation/dop.h"
#include "engine/navigation/measurement_noise.h"
#include "engine/navigation/pseudo_range.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/log.h"
#include "engine/runtime/status.h"

namespace {

double Norm3(const double* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Seconds from a stored fix to the epoch (full weeks; 10-bit weeks widened).
int32_t AgeSeconds(const AgpsTime& from, const AgpsTime& to)
{
    // A 10-bit week that rolled over gives a large negative difference: from week 1023 to week 2
    // is -1021, which becomes 3. Differences of -1020 and above are left alone, so a fix stamped
    // later than the epoch gives a negative age, which the caller tests for.
    int32_t weeks = static_cast<int32_t>(to.week) - static_cast<int32_t>(from.week);
    if (weeks < -1020) weeks += 1024;
    return weeks * 604800 + (static_cast<int32_t>(to.seconds) - static_cast<int32_t>(from.seconds));
}

// Divides by n, not n - 1, and gives 0 for an empty list as well as for a single value. A lone
// value thus looks perfectly tight, which is why the cluster search treats size 1 separately.
double PopulationStd(const double* v, int32_t n)
{
    if (n <= 0) return 0.0;
    double mean = 0.0;
    for (int32_t i = 0; i < n; ++i) mean += v[i];
    mean /= n;
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) s += (v[i] - mean) * (v[i] - mean);
    return std::sqrt(s / n);
}

// The index remembers the place in the caller's array, so mask bits still refer to the original
// order after sorting.
struct SortedValue {
    double value;
    int32_t index;
};

// Compares instead of returning the difference, because a difference such as 0.4 would turn into 0
// as an integer.
int32_t CompareSorted(const void* a, const void* b)
{
    const double x = static_cast<const SortedValue*>(a)->value;
    const double y = static_cast<const SortedValue*>(b)->value;
    return x > y ? 1 : (x < y ? -1 : 0);
}

}  // namespace

// Returns a mask with bit i set when pValues[i] does not belong with the others. The sorted values
// are split at gaps above gapLimit and all outside the best tight cluster is flagged; a second
// test looks for one outlier at an end. Example: 0, 10, 20, 9000 with limits 5000 and 2500 splits
// before 9000, keeps the first three (spread about 8) and returns 8. Fewer than three values give
// 0, entries past kBlunderMaxValues are ignored, and indexes must stay below 32 to fit the mask.
uint32_t VlNavGetBlunderMask(int32_t count, const double* pValues, double gapLimit, double spreadLimit)
{
    if (pValues == nullptr || count < 3) return 0;
    const int32_t n = count > kBlunderMaxValues ? kBlunderMaxValues : count;
    SortedValue v[kBlunderMaxValues];
    for (int32_t i = 0; i < n; ++i) v[i] = SortedValue{pValues[i], i};
    Gsl_heapsort(v, static_cast<uint32_t>(n), sizeof(SortedValue), CompareSorted);
    double sorted[kBlunderMaxValues];
    for (int32_t i = 0; i < n; ++i) sorted[i] = v[i].value;

    // Clusters: [start[c], start[c + 1]) of the sorted list.
    int32_t start[kBlunderMaxValues + 1];
    // n values give at most n clusters, and the end mark written after the loop needs one more
    // entry, hence the array size of kBlunderMaxValues + 1. With that mark the last cluster's size
    // is found like the others'.
    int32_t clusters = 0;
    start[clusters++] = 0;
    for (int32_t k = 0; k + 1 < n && clusters <= kBlunderMaxValues; ++k) {
        if (std::fabs(sorted[k + 1] - sorted[k]) > gapLimit) start[clusters++] = k + 1;
    }
    const int32_t splits = clusters - 1;
    start[clusters] = n;

    int32_t chosen = -1;
    double chosenSpread = 0.0;
    int32_t largest = 0, largestSize = 0;
    // Two choices run side by side. largest is by size alone, and on a tie the later cluster, with
    // the higher values, wins. chosen also needs two members and a spread under the limit, and a
    // tie in size goes to the smaller spread.
    for (int32_t c = 0; c < clusters; ++c) {
        const int32_t size = start[c + 1] - start[c];
        if (size >= largestSize) {
            largestSize = size;
            largest = c;
        }
        const double spread = size == 1 ? spreadLimit + 1.0 : PopulationStd(&sorted[start[c]], size);
        if (spread >= spreadLimit || size < 2) continue;
        const int32_t chosenSize = chosen < 0 ? 0 : start[chosen + 1] - start[chosen];
        if (chosen < 0 || size > chosenSize || (size == chosenSize && spread < chosenSpread)) {
            chosen = c;
            chosenSpread = spread;
        }
    }
    uint32_t mask = 0;
    // When no cluster is tight enough the mask stays 0: without a group to believe, nothing is
    // flagged.
    if (chosen >= 0) {
        for (int32_t k = 0; k < n; ++k) {
            if (k < start[chosen] || k >= start[chosen + 1]) mask |= 1u << v[k].index;
        }
    }

    // A single outlier at an end of the whole list (no split) or of the
    // largest cluster.
    int32_t first = -1, size = 0;
    // With splits the end test needs a largest cluster of at least four values; otherwise first
    // stays -1 and the cluster mask stands.
    if (splits == 0) {
        first = 0;
        size = n;
    } else if (splits <= n - 2 && largestSize >= 4) {
        first = start[largest];
        size = largestSize;
    }
    if (first >= 0 && size >= 3) {
        // In a sorted list a single outlier can sit only at an end, so the two end gaps are
        // compared and the wider one names the candidate.
        const double low = sorted[first + 1] - sorted[first];
        const double high = sorted[first + size - 1] - sorted[first + size - 2];
        const int32_t candidate = high > low ? first + size - 1 : first;
        const double gap = high > low ? high : low;
        double others[kBlunderMaxValues];
        int32_t m = 0;
        for (int32_t k = first; k < first + size; ++k) {
            if (k != candidate) others[m++] = sorted[k];
        }
        const double sigma = PopulationStd(others, m);
        // The limit shrinks as the list grows, and the added 100 keeps it from vanishing when the
        // others agree exactly. For 0, 10, 20, 30, 2000 unsplit, sigma is 11.2 and the limit (11.2
        // + 100) * 30 / 5 = 667, so the gap of 1970 flags the last value. The assignment replaces
        // the cluster mask.
        if (gap > (sigma + 100.0) * 30.0 / size) mask = 1u << v[candidate].index;
    }
    return mask;
}

// Compares the measured ranges with those expected from a stored earlier fix and returns a mask by
// row index. Both arrays are indexed by row and need an entry for each used row. The mask is
// cleared first, so an early return reads as no blunder. Two paths also invalidate both stored
// fixes, after which calls end at the valid test until new fixes are stored.
void VlNavBlunderDetect(VlNavEngineFields* pEngine, const double* pMeasured, const int16_t* pRejected, uint32_t* pMask)
{
    if (pMask == nullptr) return;
    *pMask = 0;
    if (pEngine == nullptr || pEngine->pTracking == nullptr || pMeasured == nullptr || pRejected == nullptr) return;
    VlNavStoredFix& good = pEngine->lastGoodFix;
    VlNavStoredFix& last = pEngine->lastFix;
    if (good.valid == 0 || last.valid == 0 || good.time.seconds == 0) return;
    VlTracking* t = pEngine->pTracking;
    const int32_t age = AgeSeconds(good.time, t->epochTime);
    // The stored fix is usable from 1 to 3599 seconds; outside that both fixes are dropped.
    if (age < 1 || age > 3599) {
        good.valid = 0;
        last.valid = 0;
        return;
    }
    // a is how far the receiver may have moved: 1000 m plus 50 m for each second. If the last fix
    // lies within that distance of the good one it becomes the reference, and a is recomputed from
    // its own age.
    double a = 50.0 * age + 1000.0;
    const double d[3] = {good.ecef[0] - last.ecef[0], good.ecef[1] - last.ecef[1], good.ecef[2] - last.ecef[2]};
    const double* pReference = good.ecef;
    if (Norm3(d) <= a) {
        pReference = last.ecef;
        a = 50.0 * AgeSeconds(last.time, t->epochTime) + 1000.0;
    }
    // The floor takes effect below an age of 30 s (50 * 30 + 1000 = 2500) and also covers a
    // negative age of the last fix.
    if (a < 2500.0) a = 2500.0;

    double residual[kBlunderMaxValues];
    int32_t rowOf[kBlunderMaxValues];
    int32_t count = 0, strong = 0;
    // Starting at 30 means the centre comes from the strongest satellite above that level; if
    // there is none, the mean is used further down.
    double sum = 0.0, strongest = 30.0;
    bool haveCentre = false;
    double centre = 0.0;
    const int32_t rows = t->rows.usedCount;
    for (int32_t i = 0; i < rows && count < kBlunderMaxValues; ++i) {
        if (pRejected[i] == 1) continue;
        const double* s = t->rowSatEcefPos[i];
        const double g[3] = {pReference[0] - s[0], pReference[1] - s[1], pReference[2] - s[2]};
        // What remains of the measured range after geometry and clocks. An error common to all
        // rows does no harm to the mask, which depends on differences between residuals.
        const double r = pMeasured[i] - Norm3(g) - last.clockBias + t->rows.satClockTerm[i] * kPseudoRangeLight;
        const float snr = t->rows.entries[i].snr;
        if (snr >= 35.0f) ++strong;
        if (snr > strongest) {
            strongest = snr;
            centre = r;
            haveCentre = true;
        }
        // Rejected rows are skipped, so residual is packed and rowOf keeps the way back to the
        // row.
        residual[count] = r;
        rowOf[count] = i;
        sum += r;
        ++count;
    }
    if (count <= 2) return;
    if (!haveCentre) centre = sum / count;
    double s2 = 0.0;
    for (int32_t i = 0; i < count; ++i) s2 += (residual[i] - centre) * (residual[i] - centre);
    const double sigma = std::sqrt(s2 / count);
    // A reference that is wrong by a changes any range by at most a, so two residuals can differ
    // by 2a without a blunder. At the floor the limits are 5000 for a gap and 2500 for a spread.
    const uint32_t bits = VlNavGetBlunderMask(count, residual, 2.0 * a, a);
    uint32_t mask = 0;
    int32_t flagged = 0;
    for (int32_t i = 0; i < count; ++i) {
        if ((bits & (1u << i)) != 0) {
            mask |= 1u << rowOf[i];
            ++flagged;
        }
    }
    if (mask != 0) VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_NAV, "BlunderDetect, mask 0x%x\r\n", mask);
    // The stored fix is blamed when the scatter is huge and more than half the satellites are both
    // strong and flagged, each counted separately. With eight rows five of each are needed, since
    // 4 * 2 > 8 fails. The mask is then emptied so that no good satellite is dropped.
    if (sigma >= 100000.0 && strong * 2 > count && flagged * 2 > count && count != 3) {
        // The reference itself is wrong.
        good.valid = 0;
        last.valid = 0;
        mask = 0;
    }
    *pMask = mask;
}

int32_t FirstFixAltSatDecision(int32_t satCount, int32_t altitudeMode, uint8_t trackingCall, int32_t* pRowCount,
                               int16_t* pAltitudeRow, uint8_t* pNoReject, const TrackUtilData* pRows)
{
    if (pRowCount == nullptr || pAltitudeRow == nullptr || pNoReject == nullptr || pRows == nullptr)
        return VL_ERR_ARGUMENT;
    // In mode 1 the altitude row fills in for missing satellites: below four normally, below five
    // in a tracking call.
    const int32_t limit = trackingCall == 1 ? 5 : 4;
    if (satCount >= 1) {
        float high = 0.0f, low = 50.0f;
        for (int32_t i = 0; i < satCount && i < static_cast<int32_t>(TRACK_UTIL_MAX_ROWS); ++i) {
            const float s = pRows->entries[i].snr;
            if (s > high) high = s;
            if (s < low) low = s;
        }
        // Starts from the present state, so modes not listed leave the row as it was. A signal
        // spread of 3 or less removes the row in every mode, because that test comes first.
        bool row = *pAltitudeRow != 0;
        if (high - low <= 3.0f) {
            row = false;
        } else if (altitudeMode == 2) {
            row = satCount <= 9;
        } else if (altitudeMode == 4) {
            row = true;
        } else if (altitudeMode == 1) {
            row = satCount < limit;
        }
        // The count moves only when the state changes, so repeated calls do not count the row
        // twice.
        if (row && *pAltitudeRow == 0) *pRowCount += 1;
        if (!row && *pAltitudeRow != 0) *pRowCount -= 1;
        *pAltitudeRow = row ? 1 : 0;
    }
    // Six or fewer satellites switch off the largest-residual rejection in SolveFirstFix; the
    // blunder screen does not look at this flag. It is set here but not cleared.
    if (satCount <= 6) *pNoReject = 1;
    return VL_OK;
}

int32_t GetFFExtAltitude(VlTracking* pContext, const double* pPosition, double* pLla, double* pAltitudePoint,
                         int32_t altitudeMode, double* pRadius, int32_t satCount, uint8_t firstCall,
                         int16_t* pAltitudeRow)
{
    if (pContext == nullptr || pPosition == nullptr || pLla == nullptr || pAltitudePoint == nullptr ||
        pRadius == nullptr || pAltitudeRow == nullptr)
        return VL_ERR_ARGUMENT;
    // The altitude point has the latitude and longitude of the position but the hinted height. Its
    // distance from the earth's centre becomes the radius that the altitude row pulls the solution
    // towards.
    Ecef2LlaC(pPosition, pLla);
    double h = pContext->altitudeHintM;
    int32_t rc = 0;
    if (altitudeMode == 4 && pContext->heightDatabase != nullptr) {
        const VlHeightPosition query = {pLla[0] * 180.0 / std::numbers::pi, pLla[1] * 180.0 / std::numbers::pi,
                                        pLla[2]};
        // Starting quality at -1 makes it read as 0xFFFF, so a lookup that succeeds without
        // setting it counts as unknown.
        int16_t height = 0, quality = -1;
        rc = VlHeightDatabaseGet(pContext->heightDatabase, &query, &height, &quality);
        const bool known = rc >= 0 && static_cast<uint16_t>(quality) != 0xFFFF;
        if (!known) {
            if (*pAltitudeRow != 0) pContext->externalAltitudeValid = 0;
        } else if (*pAltitudeRow != 0) {
            // The first call looks up the height at the unrefined starting position. With more
            // than three satellites that height is not taken and the old hint is kept; later
            // calls, at an improved position, do take it.
            if (!(firstCall != 0 && satCount > 3)) {
                pContext->altitudeHintM = height;
                pContext->altitudeHintQuality = quality;
                h = height;
            }
            pContext->externalAltitudeValid = 1;
        }
    }
    const double lla[3] = {pLla[0], pLla[1], h};
    Lla2EcefC(lla, pAltitudePoint);
    *pRadius = Norm3(pAltitudePoint);
    return rc;
}

// One weighted solve, x = (H^T R H)^-1 H^T R z, with Rv as the weights. On entry m counts the
// dropped rows too and is reduced here for good, so the caller must set it again before the next
// call. The remaining rows must be packed at the top of H, Z and Rv. Z column 1 is left unchanged,
// and the residuals after the solve go to lsqResidual.
int32_t CalcFirstFixLMS(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int16_t dropped, int32_t, int32_t,
                        int16_t solved, int32_t)
{
    if (pMat == nullptr || pCov == nullptr || pMat->H == nullptr || pMat->Z == nullptr || pCov->Rv == nullptr ||
        solved < 1 || solved > kLsqMaxSolved)
        return VL_ERR_ARGUMENT;
    pMat->m = static_cast<int16_t>(pMat->m - dropped);
    const int32_t m = pMat->m;
    if (m < solved || m > LSQ_MAX_ROWS) return VL_ERR_NO_SOLUTION;
    // The side covers both the rows and the unknowns, so the same square layout serves all three
    // work matrices.
    const int32_t d = m > pMat->n ? m : pMat->n;
    VlRowMatrix ht = dmatrix2(d, d, pMat->storageHt.bytes);
    VlRowMatrix htw = dmatrix2(d, d, pMat->storageHtW.bytes);
    VlRowMatrix n = dmatrix2(d, d, pMat->storageNinv.bytes);
    pMat->X = dmatrix2(solved, 1, pMat->storageX.bytes);
    pMat->K = dmatrix2(solved, m, pMat->storageK.bytes);
    MTransposeD(ht, pMat->H, m, solved);
    MMultD(htw, ht, pCov->Rv, solved, m, m, m);
    MMultD(n, htw, pMat->H, solved, m, m, solved);
    MzeroD(pMat->X, solved, 1);
    // X is just a zero right-hand side here; the call is made for the inverse it leaves in n. On
    // failure the function returns before the gain and residuals are renewed.
    const int32_t rc = gaussjD(n, solved, pMat->X, 1);
    if (rc < 0) return rc;
    MMultD(pMat->K, n, htw, solved, solved, solved, m);
    for (int32_t i = 1; i <= solved; ++i) {
        double s = 0.0;
        for (int32_t j = 1; j <= m; ++j) s += pMat->K[i][j] * pMat->Z[j][1];
        pMat->X[i][1] = s;
    }
    for (int32_t j = 1; j <= m; ++j) {
        double s = 0.0;
        for (int32_t i = 1; i <= solved; ++i) s += pMat->H[j][i] * pMat->X[i][1];
        pMat->lsqResidual[j - 1] = pMat->Z[j][1] - s;
    }
    pMat->lsqResidualCount = m;
    return VL_OK;
}

// pPosition is both the starting point and the result. Early returns leave the outputs untouched,
// but once the loop has run, position, clock bias and error are written even if the returned code
// is negative, so the caller must check the code.
int32_t SolveFirstFix(VlNavEngineFields* pEngine, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                      double* pPosition, double* pClockBias, double* pError, uint8_t trackingCall)
{
    if (pEngine == nullptr || pEngine->pTracking == nullptr || pMat == nullptr || pCov == nullptr ||
        pPosition == nullptr || pClockBias == nullptr || pError == nullptr)
        return VL_ERR_ARGUMENT;
    if (!std::isfinite(pPosition[0]) || !std::isfinite(pPosition[1]) || !std::isfinite(pPosition[2]))
        return VL_ERR_ARGUMENT;
    VlTracking* t = pEngine->pTracking;
    TrackUtilData* rows = &t->rows;
    int32_t ranges = rows->usedCount;
    if (ranges > static_cast<int32_t>(TRACK_UTIL_MAX_ROWS)) ranges = TRACK_UTIL_MAX_ROWS;
    // Three ranges can be solved only with the altitude row, as four unknowns need four rows;
    // without it every pass ends in VL_ERR_NO_SOLUTION.
    if (ranges < 3) return VL_ERR_NO_SOLUTION;
    // Two rows beyond the satellites, capped at 17: five ranges give 7 and fifteen give 17.
    // Satellites past the fifteenth do not enter H.
    const int32_t bigN = ranges < 16 ? ranges + 2 : LSQ_MAX_ROWS;
    const int32_t designed = ranges < LSQ_MAX_SATS ? ranges : LSQ_MAX_SATS;  // satellites in H
    pMat->n = 4;
    pMat->H = dmatrix2(bigN, 4, pMat->storageH.bytes);
    pMat->Z = dmatrix2(bigN, 2, pMat->storageZ.bytes);
    pCov->Rv = dmatrix2(bigN, bigN, pCov->storageRv.bytes);

    uint8_t noReject = (t->navModeFlags & 1u) != 0 ? 1 : 0;
    double p[3] = {pPosition[0], pPosition[1], pPosition[2]};
    int16_t altitudeRow = 0;
    int32_t rowCount = designed;
    FirstFixAltSatDecision(designed, t->altitudeAidingMode, trackingCall, &rowCount, &altitudeRow, &noReject, rows);
    double lla[3], altPoint[3], radius = 0.0;
    GetFFExtAltitude(t, p, lla, altPoint, t->altitudeAidingMode, &radius, designed, 1, &altitudeRow);

    int16_t rejected[TRACK_UTIL_MAX_ROWS] = {};
    double predicted[TRACK_UTIL_MAX_ROWS] = {};
    double measured[TRACK_UTIL_MAX_ROWS] = {};
    int32_t rowOfH[LSQ_MAX_ROWS] = {};
    int32_t rejections = 0;
    bool screened = false;
    double sPrev = 0.0, s1 = 0.0, clock = 0.0, common = 0.0;
    int32_t rc = VL_ERR_NO_SOLUTION;
    for (int32_t iteration = 0; iteration < kLsqMaxIterations; ++iteration) {
        // Runs first in each pass, because p has moved and the rows below are built from its
        // measured and predicted ranges.
        UpdateCBnPseudoRangeECEF(t->rowSatEcefPos, p, rows->entries, predicted, measured, rows->satClockTerm, ranges,
                                 rejected, &common);
        pCov->m = static_cast<int16_t>(bigN);
        // The weights are rebuilt each pass, since a rejection shifts the later satellites up by
        // one row.
        MzeroD(pCov->Rv, bigN, bigN);
        SetR_FF(pCov, rows, rejected);
        int16_t dropped = 0;
        int32_t filled = 0;
        for (int32_t i = 0; i < designed; ++i) {
            if (rejected[i] == 1) {
                ++dropped;
                continue;
            }
            const double* s = t->rowSatEcefPos[i];
            const double b = measured[i];
            ++filled;
            // The change of range with position, along the line from satellite to receiver. The
            // fourth column is 1, so the clock unknown is in the same length unit as the ranges.
            pMat->H[filled][1] = (p[0] - s[0]) / b;
            pMat->H[filled][2] = (p[1] - s[1]) / b;
            pMat->H[filled][3] = (p[2] - s[2]) / b;
            pMat->H[filled][4] = 1.0;
            pMat->Z[filled][1] = b - predicted[i];
            rowOfH[filled - 1] = i;
        }
        if (altitudeRow != 0) {
            const int32_t a = filled + 1;
            // Radial direction with no clock part: the misclosure is the wanted radius minus the
            // present one. The -1 in rowOfH keeps the residual test from rejecting this row.
            pMat->H[a][1] = altPoint[0] / radius;
            pMat->H[a][2] = altPoint[1] / radius;
            pMat->H[a][3] = altPoint[2] / radius;
            pMat->H[a][4] = 0.0;
            pMat->Z[a][1] = radius - std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            pCov->Rv[a][a] = kLsqAltitudeWeight;
            rowOfH[a - 1] = -1;
        }
        // Only the satellites placed in H count, whatever the row total.
        pMat->m = static_cast<int16_t>(designed + (altitudeRow != 0 ? 1 : 0));
        rc = CalcFirstFixLMS(pMat, pCov, dropped, 0, 0, 4, 1);
        // A failed solve leaves p as it was and uses up a pass; if it is the last pass, this code
        // is returned.
        if (rc < 0) continue;
        // The position part is a correction and is added up, while the clock is taken whole from
        // the latest pass.
        for (int32_t i = 0; i < 3; ++i) p[i] += pMat->X[i + 1][1];
        clock = pMat->X[4][1];
        std::memcpy(pMat->lsqPosition, p, sizeof p);

        // Spread of the misclosures of this iteration.
        const int32_t count = pMat->m;
        double sum = 0.0, largest = -1.0;
        int32_t largestAt = -1;
        for (int32_t j = 1; j <= count; ++j) {
            sum += pMat->Z[j][1];
            if (std::fabs(pMat->Z[j][1]) > largest) {
                largest = std::fabs(pMat->Z[j][1]);
                largestAt = j;
            }
        }
        const double mean = count > 1 ? sum / count : sum;
        double ss = 0.0;
        for (int32_t j = 1; j <= count; ++j) ss += (pMat->Z[j][1] - mean) * (pMat->Z[j][1] - mean);
        // Uses Z, the misclosures from before this pass's correction, so the spread lags the
        // position by one pass. Subtracting the mean removes the clock offset shared by the
        // satellites, and the 0.001 keeps the value above zero.
        s1 = std::sqrt(count < 3 ? ss : ss / (count - 1)) + 0.001;
        const double delta = std::fabs(s1 - sPrev);
        // The altitude point follows the position once the spread changes by less than 500; during
        // larger jumps the old point is kept.
        if (delta > 0.001 && delta < 500.0)
            GetFFExtAltitude(t, p, lla, altPoint, t->altitudeAidingMode, &radius, designed, 0, &altitudeRow);
        if (delta < kLsqConverged) {
            bool found = false;
            // The screen runs once per solve, at the first settled pass. If it drops a satellite,
            // the loop must settle again without it before the residual test is reached.
            if (!screened) {
                screened = true;
                uint32_t mask = 0;
                VlNavBlunderDetect(pEngine, measured, rejected, &mask);
                VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_NAV, "SolveFirstFix: rejMask x%x \r\n", mask);
                for (int32_t i = 0; i < ranges && i < 32; ++i) {
                    if (rejected[i] == 0 && (mask & (1u << i)) != 0) {
                        rejected[i] = 1;
                        ++rejections;
                        found = true;
                        VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_NAV, "SolveFirstFix, rejct Sv %d due blunder \r\n",
                               rows->entries[i].prn);
                    }
                }
            }
            if (found) {
                sPrev = s1;
                continue;
            }
            // Largest-residual test: the sample deviation of the others.
            const int32_t others = count - 1;
            double meanOthers = 0.0;
            for (int32_t j = 1; j <= count; ++j) {
                if (j != largestAt) meanOthers += pMat->Z[j][1];
            }
            meanOthers = others > 0 ? meanOthers / others : 0.0;
            double so = 0.0;
            for (int32_t j = 1; j <= count; ++j) {
                if (j != largestAt) so += (pMat->Z[j][1] - meanOthers) * (pMat->Z[j][1] - meanOthers);
            }
            const float s2 = static_cast<float>(std::sqrt(others > 2 ? so / (others - 1) : so) + 0.001);
            const int32_t row = largestAt > 0 ? rowOfH[largestAt - 1] : -1;
            // Blunder rejections count towards the limit as well, so this test stops after the
            // third in total. others > 3 leaves at least four rows for the four unknowns.
            if (row >= 0 && largest / s2 > kLsqRejectRatio && rejections <= 2 && largest > kLsqRejectMinimum &&
                others > 3 && noReject == 0) {
                rejected[row] = 1;
                ++rejections;
                sPrev = s1;
                continue;
            }
            // Reached only when the spread has settled and nothing more is rejected, so a loop
            // that runs out of passes skips the error estimate.
            VlNavLsqErrEst(pMat, pCov, 4, 0, t);
            break;
        }
        sPrev = s1;
    }
    if (t->fixRecord != nullptr)
        VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_NAV, "wrop, LSQ MeanSquareRes %f\r\n", t->fixRecord->lsqMeanSquareResidual);

    // rowCount was fixed before the loop and does not fall with rejections. Five or more rows
    // report the spread itself, four report at least 15 (a spread of 3 becomes 15), fewer report
    // 20. With trackingCall 0 a result below 150 is then replaced by kLsqTrackingError.
    const int32_t s = rowCount;
    double error = s >= 5 ? s1 : (s == 4 ? (s1 < 15.0 ? 15.0 : s1) : 20.0);
    if (trackingCall == 0 && error < 150.0) error = kLsqTrackingError;
    *pError = error;
    *pClockBias = clock + common;
    std::memcpy(pPosition, p, sizeof p);
    return rc;
}
