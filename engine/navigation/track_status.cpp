/*
 * Turns each velocity-filter update into a quality value and a valid or invalid status, and drops
 * the combined filter when poor geometry persists. CalcV_BQualParamas refreshes the post-fit
 * innovations, lets CalcStdAfter weigh them on request, then judges them. The smoothed quality and
 * the bad-velocity counter carry over between calls, so a repeated call counts an epoch twice.
 * UpdateTrackStatusByHdop keeps its own ring of HDOP values.
 */
#include "engine/navigation/track_status.h"

#include <algorithm>
#include <cmath>

#include "engine/navigation/tracking_kalman.h"
#include "engine/runtime/status.h"

namespace {

constexpr double kRowWeightFloor = 1e-9;
// Indexed by the rows left after the gates, capped at 14; entry 0 is not reached, as a call with
// no row left returns first.
constexpr double kQualityByRows[15] = {1.0, 1.0, 0.4, 0.25, 0.2, 0.15, 0.13, 0.12, 0.11, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1};
constexpr double kRejectedShareHigh = 0.33;
constexpr double kLowSpeed = 2.5;   // m/s
constexpr double kSlowAfter = 3.0;  // m/s
// Just below 2/7, so two large residuals in seven rows pass the strict comparison.
constexpr double kLargeShare = 0.285714;
constexpr double kStandingSpread = 0.3;  // m/s

}  // namespace

int32_t CalcStdAfter(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int32_t rows, double* pDeviation,
                     int16_t* pCount)
{
    if (pMat == nullptr || pCov == nullptr || pMat->nu == nullptr || pCov->Rv == nullptr || pDeviation == nullptr ||
        pCount == nullptr)
        return VL_ERR_ARGUMENT;
    double weighted = 0.0, weights = 0.0;
    int16_t large = 0;
    for (int32_t i = 1; i <= rows; ++i) {
        double r = pCov->Rv[i][i];
        // The negated test also catches a NaN variance; the floor keeps 1/r finite.
        if (!(r > kRowWeightFloor)) r = kRowWeightFloor;
        const double v = pMat->nu[i][1];
        weighted += v * v / r;
        weights += 1.0 / r;
        if (std::fabs(v) > kVelocityLargeResidual) ++large;
    }
    *pDeviation = weights > 0.0 ? std::sqrt(weighted / weights) : 0.0;
    *pCount = large;
    return VL_OK;
}

int32_t CalcV_BQualParamas(VlTracking* t, VlTrackStatusState* s, TrackKalmanMatrices* pMat,
                           TrackKalmanCovariances* pCov, int32_t m, int32_t r1, int32_t r2, double* pQuality,
                           double* pDeviation, int16_t* pStatus, double gateFactor, double meanZ, double stdZ,
                           int16_t medianRemoved, double speedAfter, double speedBefore, int16_t* pLargeCount,
                           int32_t epochCount)
{
    if (m <= 0) return VL_ERR_NO_SOLUTION;
    if (t == nullptr || s == nullptr || pMat == nullptr || pCov == nullptr || pQuality == nullptr ||
        pDeviation == nullptr || pStatus == nullptr || pLargeCount == nullptr || pMat->H == nullptr ||
        pMat->X == nullptr || pMat->Z == nullptr || pMat->nu == nullptr)
        return VL_ERR_ARGUMENT;
    const int32_t left = m - r1 - r2;
    if (left <= 0) return VL_OK;

    // Post-fit innovations of the updated state.
    for (int32_t i = 1; i <= m; ++i) {
        double hx = 0.0;
        for (int32_t j = 1; j <= KAL_STATES; ++j) hx += pMat->H[i][j] * pMat->X[j][1];
        pMat->nu[i][1] = pMat->Z[i][1] - hx;
    }
    // Needs the innovations refreshed above. With another value, the caller's deviation and
    // large-residual count are used as given.
    if (*pDeviation == -1.0) CalcStdAfter(pMat, pCov, m, pDeviation, pLargeCount);

    int16_t status = 1;
    const double share = static_cast<double>(r1 + r2) / m;
    const int32_t k = std::min(left, 14);
    // The two branches meet at 0.25 m/s, where 0.3 * 0.25 = 0.075, so the base has no jump.
    const double base = *pDeviation > 0.25 ? 0.3 * *pDeviation : 0.075;
    double q = 0.5 * (base + kQualityByRows[k] + 0.3 * share) + 0.5 * t->velQualitySmoothed;
    t->velQualitySmoothed = q;
    // Set before the step below: a step of 2 then gives 4 and clears the status at once.
    if (t->useRegressionVelocity == 1) s->badVelocityCounter = 2.0f;
    t->lowSpeedFlag = 0;

    float& c = s->badVelocityCounter;
    // One third (2 of 6 rows) passes the 0.33 limit. The counter affects the status in this branch
    // alone.
    if (gateFactor >= 2.5 || share >= kRejectedShareHigh) {
        if ((share >= 0.5 && m > 4) || *pDeviation > 2.0)
            c += 2.0f;
        else if (share >= 0.4)
            c += 1.0f;
        else
            c += 0.5f;
        if (c > 1.0f && speedBefore < kLowSpeed) t->lowSpeedFlag = 1;
        if (c > 3.0f) status = 0;
    } else {
        c = std::max(c - 1.0f, 0.0f);
    }

    // The smoothed value is already stored, so this 3.0 does not carry into later epochs.
    if (epochCount > 10 && medianRemoved != 0) q = 3.0;
    if (speedAfter<kSlowAfter&& static_cast<double>(*pLargeCount) / m> kLargeShare && r2 > 0) status = 0;
    // Nearly equal Doppler rows fit a standing receiver with its drift near their mean; a fast
    // solution or a distant drift contradicts them.
    if (stdZ < kStandingSpread && (speedAfter > kSlowAfter || std::fabs(pMat->X[11][1] - meanZ) > 3.0)) status = 0;

    *pQuality = q;
    *pStatus = status;
    return VL_OK;
}

int32_t UpdateTrackStatusByHdop(VlTracking* t, VlTrackStatusState* s, uint8_t altitudeRow)
{
    if (t == nullptr || s == nullptr) return VL_ERR_ARGUMENT;
    const double hdop = altitudeRow == 1 ? t->velHdop : t->hdopNoAlt;
    int32_t index = s->hdopIndex;
    if (index < 0 || index >= kHdopRingSize) index = 0;
    s->hdopRing[index] = static_cast<float>(hdop);
    s->hdopIndex = static_cast<int16_t>((index + 1) % kHdopRingSize);

    // Unfilled zero slots count as good. The poor entries need not be consecutive, and the ring is
    // not cleared on a drop.
    if (t->epochCount >= kHdopWatchFromEpoch) {
        int32_t poor = 0;
        for (float h : s->hdopRing)
            if (h > kHdopPoor) ++poor;
        if (poor > kHdopPoorLimit) {
            TrackKalmanMatrices* pMat = &t->kalmanMatrices;
            if (pMat->Xp != nullptr) UpdateUserPosByPredStateVector(pMat, &t->rangeVelTraject);
            // Zeroed after the prediction is taken over, so none of its accelerations remain.
            t->rangeVelTraject.e[VL_TRAJECT_ACC_NORTH] = 0.0;
            t->rangeVelTraject.e[VL_TRAJECT_ACC_EAST] = 0.0;
            t->rangeVelTraject.e[VL_TRAJECT_ACC_UP] = 0.0;
            t->filterState = -1;
            t->trackLostByHdop = 1;
            return VL_ERR_NO_SOLUTION;
        }
    }
    // Exactly 15 gives 500; 6 or less leaves the accuracy untouched.
    if (hdop > 15.0)
        t->fixAccuracy = 1000.0f;
    else if (hdop > 6.0)
        t->fixAccuracy = 500.0f;
    return VL_OK;
}
