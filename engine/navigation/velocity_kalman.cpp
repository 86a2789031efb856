// Divisions: helpers, the pass in the order of its steps.
#include "engine/navigation/velocity_kalman.h"

#include <algorithm>
#include <cmath>

#include "engine/navigation/altitude.h"
#include "engine/navigation/dop.h"
#include "engine/navigation/filter_setup.h"
#include "engine/navigation/measurement_gates.h"
#include "engine/navigation/measurement_noise.h"
#include "engine/navigation/tracking_hooks.h"
#include "engine/navigation/tracking_kalman.h"
#include "engine/runtime/status.h"

namespace {

// Runs one epoch of the velocity filter: predict from the last trajectory, screen the Doppler rows
// twice, then correct the prediction with the rows that remain. The matrices in pMat carry
// everything between steps, with indices starting at 1, so the helpers called here depend on their
// order. Innovations are shifted or saved for the gates and put back before the final gain and
// update. The trajectory is written either by KeepPrediction, when too few rows remain, or after
// the covariance update has succeeded. Errors in between return with the context's fix accuracy
// set to failed.
double Horizontal(VlRowMatrix x)
{
    return std::hypot(x[2][1], x[5][1]);
}

// A failed update: the prediction with its accelerations zeroed.
void KeepPrediction(VlTracking* t, TrackKalmanMatrices* pMat, VlUserPosTraject* pTraject)
{
    // The copy comes first, so whatever it puts into the accelerations is cleared by the next
    // line. A north velocity of 6.3 with acceleration 0.05 over one second becomes 6.35, and the
    // acceleration ends at 0.
    UpdateUserPosByPredStateVector(pMat, pTraject);
    pTraject->e[VL_TRAJECT_ACC_NORTH] = pTraject->e[VL_TRAJECT_ACC_EAST] = pTraject->e[VL_TRAJECT_ACC_UP] = 0.0;
    t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
}

void AddToInnovations(TrackKalmanMatrices* pMat, int32_t rows, double value)
{
    // Rows count from 1 and a count of zero or less changes nothing. The pass calls this in pairs,
    // with -median before the gate and +median after it.
    for (int32_t i = 1; i <= rows; ++i) pMat->nu[i][1] += value;
}

}  // namespace

int32_t RunKalmanENU_V(VlWorkPad pad, VlTracking* t, TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat,
                       VlUserPosTraject* pTraject, const TrackUtilData* pRows, int32_t epochCount, double* pSort,
                       double* pDopplerGate, VlVelFilterOut* pOut)
{
    if (t == nullptr || pCov == nullptr || pMat == nullptr || pTraject == nullptr || pRows == nullptr ||
        pSort == nullptr || pDopplerGate == nullptr || pOut == nullptr)
        return VL_ERR_ARGUMENT;
    // A negative count acts as zero, and the upper bound keeps the last row index below
    // KAL_MAX_ROWS.
    const int32_t n = std::clamp<int32_t>(pRows->count, 0, KAL_MAX_ROWS - 1);
    // Two satellites still get a layout for four, so six rows of Z and nu are cleared below.
    const int32_t mEff = std::max<int32_t>(n, 4);
    // H and the innovations hold one altitude row beyond the satellites.
    if (VlTrackingLayoutPass(pMat, mEff + 2, mEff) != VL_OK) return VL_ERR_NO_SOLUTION;
    ZeroMatrixes(pMat, KAL_KIND_VELOCITY);
    MzeroD(pMat->Z, mEff + 2, 1);
    MzeroD(pMat->nu, mEff + 2, 1);
    MzeroD(pMat->nuSaved, mEff + 2, 1);
    InitRegressionGnrl(t, 0);
    for (int32_t i = 0; i < kGateFlagRows; ++i) pMat->satIndex[i] = static_cast<int16_t>(i + 1);
    *pOut = VlVelFilterOut{};
    // Must follow the reset above, which zeroes every output.
    pOut->quality = kVelQualityStart;

    InitKStateVector(pMat, pTraject);
    // Taken now because the updates below overwrite X; the quality hook gets it as speedBefore.
    const double speedBefore = Horizontal(pMat->X);
    int32_t rc = PredictKalmanVStateCovar(pMat, pCov, KAL_KIND_VELOCITY, pad);
    if (rc < 0) return rc;
    // The prediction has run by now, but only inside the matrices, which is why this exit leaves
    // pTraject alone.
    if (n == 0) {
        CheckSatPosListDecide(pMat, 0, &pOut->status);
        return VL_OK;
    }

    int16_t built = 0;
    FillHvMatrix(pMat, pRows, t->epochSatStates, t->rowSatLocalPos, t->rowSatLocalVel, KAL_KIND_VELOCITY, &built);
    // Rows actually built bound the loops and gates from here on, while n still decides on the
    // median and the altitude row.
    const int32_t m = built;
    pMat->m = static_cast<int16_t>(m);
    double median = 0.0, meanZ = 0.0, spreadZ = 0.0, spreadNu = 0.0;
    int16_t standing = 0;
    UpdateVelErrors(pMat, pRows, KAL_KIND_VELOCITY, pSort, &median, &meanZ, &spreadZ, &spreadNu, &t->staticCounter,
                    &standing);
    if (standing != 0) pOut->status = 1;

    // A common offset (the clock drift moved) must not fail the gates.
    const bool removeMedian = n > 3 && (std::fabs(median) > kVelMedianLarge ||
                                        (std::fabs(median) > kVelMedianMedium && spreadNu < kVelMedianAgreement));
    // With more than three satellites, a median of 5 m/s is removed whatever the spread, and one
    // of 3 m/s only when spreadNu is below 1.
    if (removeMedian) AddToInnovations(pMat, m, -median);
    const double predictedSpeed = Horizontal(pMat->Xp);
    double seed = 0.0, factor = 1.0;
    CheckDopplerJump(t, pMat, pDopplerGate, &seed, median, mEff, t->filterEpochCount, &factor);
    t->dopplerGateSeed = seed;
    t->dopplerGateFactor = factor;
    int16_t r1 = 0, unused = 0;
    // Without a noise matrix the first gate is skipped, so r1 stays 0 and all built rows go on.
    if (SetRv_KalmanV(pCov, pRows, predictedSpeed) == VL_OK) {
        std::fill(pMat->outlierFlagsA, pMat->outlierFlagsA + KAL_MAX_ROWS, int16_t{0});
        UpdateMatrixesByOutlyersThreshCheck(pMat, pCov, pRows, m, &r1, &unused, kGateKindVelocity, 0, 0.0f,
                                            *pDopplerGate, pMat->outlierFlagsA, nullptr, 0, 0);
    }
    // The offset goes back in so that the update can move the drift state by it. With m = 8 and r1
    // = 2, rows 1 to 6 are restored.
    if (removeMedian) AddToInnovations(pMat, m - r1, median);
    pOut->rejected[0] = r1;
    pOut->rejected[1] = 0;

    // Also reached when satellites were present but no row was built. The return code is VL_OK, so
    // callers must look at status.
    if (m - r1 <= 0) {
        KeepPrediction(t, pMat, pTraject);
        pOut->status = -1;
        return VL_OK;
    }

    double deviation = -1.0;
    int16_t beyond = 0;
    int16_t r2 = 0;
    int32_t rowsUsed = 0;
    // Only four or more rows get the trial update and second gate; with three or fewer, one gain
    // is computed directly.
    if (m - r1 > 3) {
        // Saved after the median was added back, so the values restored later include the common
        // offset.
        for (int32_t i = 1; i <= m; ++i) pMat->nuSaved[i][1] = pMat->nu[i][1];
        rc = CalcKalmanGain(pMat, pCov, KAL_KIND_VELOCITY, r1, 0, 0, 0, pad);
        if (rc < 0) {
            t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
            return rc;
        }
        UpdateStateVecbyInnovation(pMat, pRows, KAL_KIND_VELOCITY, 0, 0, 0);
        // This state is provisional: its speed and acceleration feed the second gate, and the
        // final state comes from the later update.
        const double s1 = Horizontal(pMat->X);
        const double a1 = std::hypot(pMat->X[3][1], pMat->X[6][1]);
        if (gVlTrackingHooks.handleKVDeacceleration != nullptr) gVlTrackingHooks.handleKVDeacceleration(t, pMat, s1);
        if (gVlTrackingHooks.directionAbsorber != nullptr) gVlTrackingHooks.directionAbsorber(t, pMat, s1);
        std::fill(pSort, pSort + TRACK_UTIL_MAX_ROWS, 0.0);
        double g2 = 0.0;
        UpdateVelErrorsSecondRepeat(pMat, m - r1, m, s1, a1, pSort, &r2, &g2, r1, epochCount, t->wideGateMode);
        if (gVlTrackingHooks.calcStdAfter != nullptr)
            gVlTrackingHooks.calcStdAfter(pMat, pCov, m - r1, &deviation, &beyond);
        if (r2 > 0) {
            std::fill(pMat->outlierFlagsB, pMat->outlierFlagsB + KAL_MAX_ROWS, int16_t{0});
            UpdateMatrixesByOutlyersThreshCheck(pMat, pCov, pRows, m - r1, &r2, &unused, kGateKindVelocity, 1, 0.0f, g2,
                                                pMat->outlierFlagsB, nullptr, 0, 0);
        }
        // The update uses the innovations before the first pass.
        for (int32_t i = 1; i <= m; ++i) pMat->nu[i][1] = pMat->nuSaved[i][1];
        // r2 is passed to the gate by address, so the count used here is the one it leaves: 8 rows
        // with r1 = 1 and r2 = 2 give 5.
        rowsUsed = m - r1 - r2;
        if (m <= r1 + r2) {
            KeepPrediction(t, pMat, pTraject);
            pOut->rowsUsed = static_cast<int16_t>(rowsUsed);
            return VL_ERR_NO_SOLUTION;
        }
        rc = CalcKalmanGain(pMat, pCov, KAL_KIND_VELOCITY, r2, 0, 0, 0, pad);
    } else {
        rowsUsed = m - r1;
        rc = CalcKalmanGain(pMat, pCov, KAL_KIND_VELOCITY, r1, 0, 0, 0, pad);
    }

    bool altitudeRow = false;
    // The row is left out only if more than three rows remain, more than three satellites were
    // given and the geometry check does not return 1. A failed gain skips this block and returns
    // below.
    if (rc >= 0 && !(rowsUsed > 3 && CheckAltSatKalmanCondition(pMat) != 1 && n > 3)) {
        // Too few rows or a steep climb: hold the vertical velocity at zero.
        const int32_t inserted = InsertTrackingAltitudeConstrain(pMat, pCov, t->altMeasurement, m, 0, r1 + r2,
                                                                 KAL_KIND_VELOCITY, t->altSigma);
        // One Doppler row plus the altitude row is not enough for an update, so the prediction is
        // kept.
        if (inserted < 0 || m - r1 <= 1) {
            KeepPrediction(t, pMat, pTraject);
            pOut->rowsUsed = static_cast<int16_t>(rowsUsed);
            return inserted < 0 ? inserted : VL_ERR_NO_SOLUTION;
        }
        rc = CalcKalmanGain(pMat, pCov, KAL_KIND_VELOCITY, 0, 0, 1, 0, pad);
        altitudeRow = true;
    }
    // Counts Doppler rows only; the altitude row is not included.
    pOut->rowsUsed = static_cast<int16_t>(rowsUsed);
    if (rc < 0) {
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        return rc;
    }

    UpdateStateVecbyInnovation(pMat, pRows, KAL_KIND_VELOCITY, 0, 0, 0);
    if (gVlTrackingHooks.directionAbsorber != nullptr) gVlTrackingHooks.directionAbsorber(t, pMat, Horizontal(pMat->X));
    double speedAfter = 0.0;
    LimitVertVelocity(pMat, 0.0, 0.0, KAL_KIND_VELOCITY, &speedAfter);
    rc = UpdatePcovMatrix(pMat, pCov, pRows, KAL_KIND_VELOCITY, 0, 0, pad);
    if (rc < 0) {
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        return rc;
    }

    if (gVlTrackingHooks.calcVBQualParamas != nullptr) {
        const VlVelQualityArgs args = {.m = m,
                                       .r1 = r1,
                                       .r2 = r2,
                                       .factor = factor,
                                       .meanZ = meanZ,
                                       .spreadZ = spreadZ,
                                       .medianRemoved = static_cast<int16_t>(removeMedian ? 1 : 0),
                                       .speedAfter = speedAfter,
                                       .speedBefore = speedBefore,
                                       .beyondCount = beyond,
                                       .epochCount = epochCount};
        gVlTrackingHooks.calcVBQualParamas(t, pMat, pCov, &args, &pOut->quality, &deviation, &pOut->status);
    }
    // Comes after the covariance update, so a failure there leaves the trajectory as it was passed
    // in.
    UpdateUserPosByStateVector(pMat, pTraject);

    // The context's velHdop is only the starting value; the result goes to pOut, while PDOP and
    // VDOP are stored in the context.
    double hdop = t->velHdop;
    CalcTrackingHDOP(t, pMat, &hdop, &t->pdopTrack, &t->vdopTrack, n, t->rowSatLocalPos, t->enuOriginEcef,
                     altitudeRow ? 1 : 0);
    pOut->hdop = hdop;
    // The trajectory is already updated here, even if this check reports it as not valid.
    return CheckUserPosEnuValidity(pTraject);
}
