/*
 * Judges whether a velocity solution can be used and supplies a substitute when it cannot. The two
 * main handlers fit a velocity to the Doppler history, reduce the fit's residuals to a few shares
 * and ratios, and accept or refuse it on those figures. One handler keeps a run counter and writes
 * the result to the caller's trajectory; the other stores its result in the ffReg fields.
 * Everything passes through VlTracking: the statistics read the residuals and row boundaries
 * handed to the regression, so the regression must run first.
 */
#include "engine/navigation/bad_velocity.h"

#include <algorithm>
#include <cmath>

#include "engine/navigation/altitude.h"
#include "engine/navigation/history_regression.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"

namespace {

constexpr double kDegPerRad = 57.29577951308232;

double Norm2(double a, double b)
{
    return std::sqrt(a * a + b * b);
}

// Both handlers treat a negative return as failure. The residuals and boundaries stay in the
// tracking record for the statistics that follow.
int32_t RunDopplerRegression(VlTracking* t, double* pVel, double* pDrift, double* pSigma)
{
    return CalcRegressionDoppler(t->workPad, t->workPadSize, t, t->navHistory, pVel, pDrift, pSigma,
                                 t->dopplerResiduals, t->regressionBoundaries);
}

}  // namespace

// Averages the half-open range from first to end. With one element or none the sum is returned
// undivided, so an empty range gives 0.
int32_t FindMeanSort(const double* p, int32_t first, int32_t end, double* pMean)
{
    if (p == nullptr || pMean == nullptr) return VL_ERR_ARGUMENT;
    double sum = 0.0;
    for (int32_t i = first; i < end; ++i) sum += p[i];
    const int32_t n = end - first;
    *pMean = n > 1 ? sum / n : sum;
    return VL_OK;
}

// Sorts the caller's array in place; values equal to the threshold are not counted.
int32_t SortAboveThreshold(double* p, int32_t count, double threshold, int32_t* pAbove)
{
    if (p == nullptr || pAbove == nullptr) return VL_ERR_ARGUMENT;
    std::sort(p, p + std::max(count, 0));
    *pAbove = 0;
    for (int32_t i = 0; i < count; ++i)
        if (p[i] > threshold) ++*pAbove;
    return VL_OK;
}

// The first share covers all rows, the second only those from epochRows on. The trimmed mean is
// taken over the residuals at or below the threshold. pScratch needs room for 90 values, the limit
// that totalRows is clamped to.
int32_t SortUtilsForRegression(double* pScratch, const double* pResiduals, double threshold, int32_t epochRows,
                               int32_t totalRows, double* pFirstShare, double* pSecondShare, double* pTrimmedMean)
{
    if (pScratch == nullptr || pResiduals == nullptr || pFirstShare == nullptr || pSecondShare == nullptr ||
        pTrimmedMean == nullptr)
        return VL_ERR_ARGUMENT;
    totalRows = std::clamp<int32_t>(totalRows, 0, 90);
    epochRows = std::clamp<int32_t>(epochRows, 0, totalRows);
    int32_t above = 0;
    int32_t d = 0;
    for (int32_t i = 0; i < totalRows; ++i) {
        if (pResiduals[i] > threshold) {
            ++above;
        } else {
            pScratch[d++] = pResiduals[i];
        }
    }
    *pFirstShare = totalRows > 0 ? static_cast<double>(above) / totalRows : 0.0;
    std::sort(pScratch, pScratch + d);
    // With more than 6 values left the smallest third is dropped, so a few very small residuals
    // cannot flatter the mean: of 9 values, the upper 6 are averaged.
    FindMeanSort(pScratch, d > 6 ? d / 3 : 0, d, pTrimmedMean);
    int32_t aboveNewest = 0;
    for (int32_t i = epochRows; i < totalRows; ++i)
        if (pResiduals[i] > threshold) ++aboveNewest;
    const int32_t newest = totalRows - epochRows;
    *pSecondShare = newest > 0 ? static_cast<double>(aboveNewest) / newest : 0.0;
    return VL_OK;
}

// Clears s->sigmaOk on failure but does not set it, so the caller must preset it to 1.
int32_t HandleVelocitySituationUtilREG(VlTracking* t, double sigma, const double* v, VlRegressionStats* s)
{
    if (t == nullptr || v == nullptr || s == nullptr) return VL_ERR_ARGUMENT;
    const double h = Norm2(v[0], v[1]);
    const double sq = std::sqrt(h);
    // The limit follows the square root of the horizontal speed between 0.5 and 3: speed 4 allows
    // 2, speed 100 allows 3.
    const double limit = sq >= 3.0 ? 3.0 : (sq > 0.5 ? sq : 0.5);
    if (sigma > limit) s->sigmaOk = 0;
    // Speed 1 gives a threshold of 1.1, speed 4 gives 1.43, and speed 9 gives 3.
    const double threshold = h < 5.0 ? std::max(sq / 1.4, 1.1) : sq;
    double scratch[90];
    SortUtilsForRegression(scratch, t->dopplerResiduals, threshold, t->regressionBoundaries[1],
                           t->regressionBoundaries[2], &s->firstShare, &s->secondShare, &s->trimmedMean);
    // The floor keeps the vertical ratio meaningful near standstill, where a small vertical speed
    // would otherwise look large.
    const double divisor = h > 2.5 ? h + 1.0 : 3.5;
    s->horizontalSpeed = h > 2.5 ? h : 2.5;
    s->verticalRatio = std::fabs(v[2]) / divisor;
    s->secondShareLimit = s->firstShare < 0.25 ? 0.4 : 0.375;
    // The deviation is the fit's DOP times its mean residual, while the
    // trimmed mean is at least about that mean residual: a third of the
    // deviation would refuse every clean fit whose DOP is below three, and the
    // filter would never leave a bad-velocity run. Three deviations keep the
    // test for residuals that do not match the fit's own figure.
    s->meanLimit = 3.0 * sigma;
    s->tooFast = std::sqrt(h * h + v[2] * v[2]) > kBadVelTooFast ? 1 : 0;
    return VL_OK;
}

int32_t HandleVelocitySituationUtil(VlTracking* t, double* pVerticalRatio, int16_t* pLow, int16_t* pHigh,
                                    const VlUserPosTraject* p, int16_t* pTooFast)
{
    if (t == nullptr || pVerticalRatio == nullptr || pLow == nullptr || pHigh == nullptr || p == nullptr ||
        pTooFast == nullptr)
        return VL_ERR_ARGUMENT;
    const int32_t n = std::clamp<int32_t>(t->rows.count, 0, TRACK_UTIL_MAX_ROWS);
    double sorted[TRACK_UTIL_MAX_ROWS];
    // Sorts a copy, because velResiduals is indexed by row and must keep its order.
    std::copy(t->velResiduals, t->velResiduals + n, sorted);
    std::sort(sorted, sorted + n);
    // The limits double when kvraMode is set. The counts below take residuals strictly under each
    // limit.
    const double low = t->kvraMode != 0 ? 1.0 : 0.5;
    const double high = t->kvraMode != 0 ? 2.0 : 1.0;
    *pLow = static_cast<int16_t>(std::lower_bound(sorted, sorted + n, low) - sorted);
    *pHigh = static_cast<int16_t>(std::lower_bound(sorted, sorted + n, high) - sorted);
    const double h = Norm2(p->e[VL_TRAJECT_VEL_NORTH], p->e[VL_TRAJECT_VEL_EAST]);
    const double up = p->e[VL_TRAJECT_VEL_UP];
    *pVerticalRatio = std::fabs(up) / std::max(h, 4.0);
    *pTooFast = std::sqrt(h * h + up * up) > kBadVelTooFast ? 1 : 0;
    return VL_OK;
}

int32_t VelocitySolutionClassify(int32_t rows, int32_t rejected, VlTracking* t, double value, int16_t* pClass)
{
    if (t == nullptr || pClass == nullptr) return VL_ERR_ARGUMENT;
    // Without the flag every solution is class 1, whatever its figures.
    if ((t->navModeFlags & kNavFlagClassify) == 0) {
        *pClass = 1;
        return VL_OK;
    }
    const int32_t kept = rows - rejected;
    // The share is tested only with more than 7 rows: 3 rejected of 8 keeps 0.625 and fails, 3 of
    // 9 keeps 0.667 and passes. Four kept rows or fewer fail regardless.
    const bool bad = kept <= 4 || (rows > 7 && static_cast<double>(kept) / rows < 0.63) || value > 70.0;
    *pClass = bad ? 0 : 1;
    return VL_OK;
}

// Puts the saved velocity in place of the current one during a bad run, then lets an accepted
// Doppler regression replace it and end the run.
int32_t HandleBadVelocitySituationREG(VlTracking* t, VlUserPosTraject* pVel, VlUserPosTraject* pSaved, int16_t status)
{
    if (t == nullptr || pVel == nullptr || pSaved == nullptr) return VL_ERR_ARGUMENT;
    if (t->filterInitPending == 1) t->badVelocityCounter = 0;
    t->velStatusWord = 0;  // the widening flag
    t->useRegressionVelocity = 0;
    // A good status with no run in progress leaves pVel and the accuracy untouched.
    if (status > 0 && t->badVelocityCounter <= 0) return VL_OK;
    t->fixAccuracy = 500.0f;
    t->velStatusWord = 1;
    *pVel = *pSaved;
    // The saved velocity is held constant, so an old acceleration must not go on changing it.
    pVel->e[VL_TRAJECT_ACC_NORTH] = pVel->e[VL_TRAJECT_ACC_EAST] = pVel->e[VL_TRAJECT_ACC_UP] = 0.0;
    int16_t& c = t->badVelocityCounter;
    if (status == 0) {
        // The caps here keep the counter within int16_t on a long run.
        c = static_cast<int16_t>(std::min(c + 1, 32766));
    } else if (c > 3) {
        // Once past 3, a good status no longer counts the run down; an accepted regression or a
        // pending filter start is what resets it.
        c = static_cast<int16_t>(std::min(c + 1, 32766));
    } else {
        c = static_cast<int16_t>(std::max(c - 1, -32766));
    }
    // Status -1 goes straight to the state that good statuses alone cannot leave.
    if (status == -1) c = 4;
    t->velQuality = 1.5;
    // Too few rows for a regression, so the saved velocity stands.
    if (t->rows.count <= 3) return VL_OK;
    double v[3] = {0, 0, 0}, drift = 0.0, sigma = 0.0;
    const int32_t rc = RunDopplerRegression(t, v, &drift, &sigma);
    VlRegressionStats s{};
    s.sigmaOk = 1;
    if (rc >= 0) {
        HandleVelocitySituationUtilREG(t, sigma, v, &s);
        if (s.verticalRatio < 0.5 && s.sigmaOk == 1 && s.firstShare < 0.34 && s.secondShare < s.secondShareLimit &&
            s.trimmedMean < s.meanLimit && s.tooFast == 0) {
            ResetBadVelocitySituationResult(t, pVel, v[0], v[1], v[2], drift);
            t->useRegressionVelocity = 1;
            t->badVelocityCounter = 0;
            t->velQuality = 0.75;
            t->velStatusWord = 0;
            return rc;
        }
    }
    t->fixAccuracy = 1000.0f;
    // After a failed regression s is still zero, so the quality stays at 1.5; the speed test
    // matters for a fit that was refused.
    if (s.horizontalSpeed > 5.0) t->velQuality = 3.0;
    return rc;
}

int32_t CalcRegressionBadVelFFix(VlTracking* t, double value, int16_t mode, double error)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    int16_t altitudeRow = 0;
    CheckAltitudeSatCondintionFFix(t->rows.count, static_cast<uint8_t>(t->altitudeAidingMode), &altitudeRow);
    // The floors make the product with e at least 0.5 x 7 = 3.5.
    const double hdop = std::max(altitudeRow != 0 ? t->velHdop : t->hdopNoAlt, 0.5);
    const double e = std::max(error, 7.0);
    auto record = [&]() {
        std::copy(t->enuOriginEcef, t->enuOriginEcef + 3, t->ffRegOrigin);
        t->ffRegValue = value;
    };
    // Too uncertain to try a regression: the origin and value are recorded, while the velocity and
    // heading keep their earlier contents.
    if (hdop * e >= 400.0) {
        record();
        t->ffRegSuccess = 0;
        return VL_OK;
    }
    double dt = 0.0;
    if (DeltaTimeCalc(t->navHistory, t->historyCopy, &dt) >= 0) {
        // In mode 1 this velocity is what remains if the regression below fails; a successful one
        // overwrites it.
        if (mode == 1) {
            t->ffRegVelocity[0] = t->velTraject.e[VL_TRAJECT_VEL_NORTH];
            t->ffRegVelocity[1] = t->velTraject.e[VL_TRAJECT_VEL_EAST];
            t->ffRegVelocity[2] = t->velTraject.e[VL_TRAJECT_VEL_UP];
        }
        ++t->ffRegAttempts;
    }
    double v[3] = {0, 0, 0}, drift = 0.0, sigma = 0.0;
    const int32_t rc = RunDopplerRegression(t, v, &drift, &sigma);
    record();
    if (rc < 0) {
        t->ffRegSuccess = 0;
        return rc;
    }
    t->ffRegDrift[0] = t->ffRegDrift[1] = drift;
    v[2] = std::clamp(v[2], -24.0, 24.0);
    const double x = Norm2(v[0], v[1]);
    // North over east, so the angle is measured from east towards north.
    double angle = std::atan2(v[0], v[1]);
    VlRegressionStats s{};
    s.sigmaOk = 1;
    // A fixed 0.1 lies below the smallest limit of 0.5, so sigmaOk stays 1 here and the decision
    // rests on the residual shares and speeds.
    HandleVelocitySituationUtilREG(t, 0.1, v, &s);
    if (s.verticalRatio < 0.5 && s.sigmaOk == 1 && s.firstShare < 0.34 && s.secondShare < s.secondShareLimit &&
        s.tooFast == 0) {
        t->ffRegSuccess = 1;
    } else {
        t->ffRegSuccess = 0;
        // A refused fit with a steep or very fast velocity keeps its speed, but its direction is
        // taken from the offset between the current and previous origins.
        if ((x > 0.0 && std::fabs(v[2] / x) > 0.2) || x > 53.6 || hdop * e > 500.0) {
            double d[3];
            Ecef2EnuCoord(t->enuOriginEcef, t->prevOriginEcef, d);
            angle = std::atan2(d[0], d[1]);
        }
    }
    t->ffRegVelocity[0] = x * std::sin(angle);
    t->ffRegVelocity[1] = x * std::cos(angle);
    // Limits the vertical speed to a fifth of the horizontal: at 10 it stays within 2 either way.
    t->ffRegVelocity[2] = std::clamp(v[2], -0.2 * x, 0.2 * x);
    // Turns the angle into a compass heading: north is 90 and gives 0; west is 180 and gives -90,
    // wrapped to 270.
    double heading = 90.0 - angle * kDegPerRad;
    if (heading >= 360.0) heading -= 360.0;
    if (heading < 0.0) heading += 360.0;
    t->ffRegHeading = heading;
    return rc;
}
