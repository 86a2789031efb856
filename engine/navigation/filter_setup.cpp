// Divisions: plausibility checks, the regression start, the steady path,
// the start path (first fix, first-fix velocity, common tail), both paths.
#include "engine/navigation/filter_setup.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/navigation/altitude.h"
#include "engine/navigation/bad_velocity.h"
#include "engine/navigation/ff_prediction.h"
#include "engine/navigation/first_fix_velocity.h"
#include "engine/navigation/history_regression.h"
#include "engine/navigation/lsq_first_fix.h"
#include "engine/navigation/measurement_noise.h"
#include "engine/navigation/pseudo_range.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/tracking_hooks.h"
#include "engine/navigation/tracking_kalman.h"
#include "engine/navigation/velocity_kalman.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/log.h"
#include "engine/runtime/status.h"

namespace {

double HorizontalSpeed(const VlUserPosTraject& t)
{
    return std::sqrt(t.e[VL_TRAJECT_VEL_NORTH] * t.e[VL_TRAJECT_VEL_NORTH] +
                     t.e[VL_TRAJECT_VEL_EAST] * t.e[VL_TRAJECT_VEL_EAST]);
}

// Zeroes the offset from the local origin and leaves velocity, acceleration and clock terms as
// they are.
void ClearPosition(VlUserPosTraject* p)
{
    p->e[VL_TRAJECT_NORTH] = p->e[VL_TRAJECT_EAST] = p->e[VL_TRAJECT_UP] = 0.0;
}

// Sizes both matrix sets for the current row count and clears them. The count is held between 4
// and KAL_MAX_ROWS: two rows are laid as four with a pass size of 9, eight rows give 17. Whatever
// the sets held is gone afterwards, so covariances must be formed again after a call.
int32_t Layout(VlTracking* t, int16_t clearQ)
{
    const int32_t m = std::max<int32_t>(std::min<int32_t>(t->rows.count, KAL_MAX_ROWS), 4);
    if (VlTrackingLayoutCovariances(&t->kalmanCovariances, m) != VL_OK ||
        VlTrackingLayoutPass(&t->kalmanMatrices, 2 * m + 1, m) != VL_OK)
        return VL_ERR_NO_SOLUTION;
    return ZeroCovMatrixes(&t->kalmanMatrices, &t->kalmanCovariances, clearQ);
}

// With fewer than four used satellites the altitude is not taken from the fix: the reference
// becomes the hint and the hold counter its few-satellites value. It runs at the end of a start
// and once more on the first steady epoch after it.
void AltitudeStartValues(VlTracking* t)
{
    if (t->rows.usedCount < 4) {
        t->altHoldCounter = kAltFewSatsCounter;
        t->altReference = static_cast<float>(t->altitudeHintM);
    } else {
        SetInitAltParams(t);
    }
}

void FailedFirstFix(VlTracking* t)
{
    // SolveFirstFix writes the bias straight into this trajectory, so a refused fix would
    // otherwise leave its value for the next attempt.
    t->velTraject.e[VL_TRAJECT_CLOCK_BIAS] = 0.0;
}

}  // namespace

// ---- Plausibility -------------------------------------------------------------

int32_t CheckUserPosEnuValidity(VlUserPosTraject* p)
{
    if (p == nullptr) return VL_ERR_NO_SOLUTION;
    int32_t rc = VL_OK;
    // The NaN test is needed because a comparison with NaN is false and would let it pass. A value
    // exactly at the limit is accepted.
    auto over = [](double v, double limit) { return std::fabs(v) > limit || std::isnan(v); };
    // One bad component clears its whole group, but the other groups are still examined and kept
    // if plausible. Thus a wild velocity costs the velocity and the result code, not the position.
    if (over(p->e[VL_TRAJECT_NORTH], kTrajectPositionLimit) || over(p->e[VL_TRAJECT_EAST], kTrajectPositionLimit) ||
        over(p->e[VL_TRAJECT_UP], kTrajectPositionLimit)) {
        p->e[VL_TRAJECT_NORTH] = p->e[VL_TRAJECT_EAST] = p->e[VL_TRAJECT_UP] = 0.0;
        rc = VL_ERR_NO_SOLUTION;
    }
    if (over(p->e[VL_TRAJECT_VEL_NORTH], kTrajectRateLimit) || over(p->e[VL_TRAJECT_VEL_EAST], kTrajectRateLimit) ||
        over(p->e[VL_TRAJECT_VEL_UP], kTrajectRateLimit)) {
        p->e[VL_TRAJECT_VEL_NORTH] = p->e[VL_TRAJECT_VEL_EAST] = p->e[VL_TRAJECT_VEL_UP] = 0.0;
        rc = VL_ERR_NO_SOLUTION;
    }
    if (over(p->e[VL_TRAJECT_ACC_NORTH], kTrajectRateLimit) || over(p->e[VL_TRAJECT_ACC_EAST], kTrajectRateLimit) ||
        over(p->e[VL_TRAJECT_ACC_UP], kTrajectRateLimit)) {
        p->e[VL_TRAJECT_ACC_NORTH] = p->e[VL_TRAJECT_ACC_EAST] = p->e[VL_TRAJECT_ACC_UP] = 0.0;
        rc = VL_ERR_NO_SOLUTION;
    }
    // Drift and drift rate are reported but not cleared; the caller decides what to do with them.
    if (over(p->e[VL_TRAJECT_DRIFT_RATE], kTrajectRateLimit) || over(p->e[VL_TRAJECT_DRIFT], kTrajectRateLimit))
        rc = VL_ERR_NO_SOLUTION;
    return rc;
}

int32_t CheckUserRVVELValidity(VlUserPosTraject* p)
{
    // This goes first because it catches NaN, which would slip through the speed comparison below.
    // The speed limit itself is refused: 60 m/s north with 80 m/s east gives exactly 100 and
    // fails.
    const int32_t rc = CheckUserPosEnuValidity(p);
    if (rc != VL_OK) return rc;
    return HorizontalSpeed(*p) >= 100.0 ? VL_ERR_NO_SOLUTION : VL_OK;
}

// ---- Regression start ---------------------------------------------------------

int32_t InitRegressionGnrl(VlTracking* t, int32_t mode)
{
    if (t == nullptr) return VL_ERR_NO_SOLUTION;
    const int32_t n = std::min<int32_t>(t->rows.count, TRACK_UTIL_MAX_ROWS);
    double predicted[TRACK_UTIL_MAX_ROWS] = {};
    double measured[TRACK_UTIL_MAX_ROWS] = {};
    double weights[TRACK_UTIL_MAX_ROWS] = {};
    // The satellites are held in local coordinates about the origin, so the receiver sits at zero.
    const double user[3] = {0.0, 0.0, 0.0};
    UpdateCBnPseudoRange(t->rowSatLocalPos, user, t->rows.entries, predicted, measured, t->rows.satClockTerm, n,
                         t->rows.excluded, 1, t->epochTime.nanoseconds);
    SetWeightsVelRegr(&t->rows, &t->kalmanCovariances, weights);
    double reference[3] = {t->enuOriginEcef[0], t->enuOriginEcef[1], t->enuOriginEcef[2]};
    // In mode 0 a slow or standing receiver takes its reference from the geodetic origin, where
    // any standing level above zero is enough. The start path passes mode 1 and therefore keeps
    // the ECEF origin at any speed. The array is a copy, so the origin is not changed.
    if (mode == 0 && (t->smoothedSpeed < 0.7 || t->standingFlag > 1e-9)) Lla2EcefC(t->enuOriginLla, reference);
    return InitRegression(t, t->workPad, t->workPadSize, t->rowSatLocalPos, t->rowSatLocalVel, t->rows.prnList,
                          t->altReference, t->navHistory, weights, measured, reference, n, 1);
}

// ---- The set-up state -----------------------------------------------------------

namespace {

int32_t SteadyPath(VlTracking* t)
{
    ClearPosition(&t->velTraject);
    t->regressionResultFlag = 0;
    t->fixAccuracy = 1.0f;
    t->filterInitFlag = 0;
    // StartPath raises lsqStartFlag and the first steady epoch consumes it, so filterInitFlag is 1
    // for that one epoch and 0 on the steady epochs after it.
    if (t->lsqStartFlag == 1) {
        t->lsqStartFlag = 0;
        t->filterInitFlag = 1;
        AltitudeStartValues(t);
    }
    double local[3];
    // The fused position is expressed about the current origin, which gives the combined filter
    // its starting offset. Where the two coincide, as right after a start, it is zero.
    Ecef2EnuCoord(t->fused.position, t->enuOriginEcef, local);
    t->rangeVelTraject.e[VL_TRAJECT_NORTH] = local[0];
    t->rangeVelTraject.e[VL_TRAJECT_EAST] = local[1];
    t->rangeVelTraject.e[VL_TRAJECT_UP] = local[2];
    for (VlUserPosTraject* p : {&t->velTraject, &t->rangeVelTraject}) {
        if (std::fabs(p->e[VL_TRAJECT_CLOCK_BIAS]) > kTrajectBiasLimit) p->e[VL_TRAJECT_CLOCK_BIAS] = 0.0;
    }
    // Both checks are stored before they are combined. Joined directly with a short-circuit
    // operator, the second would be skipped after a failure of the first and its implausible
    // values would stay in the trajectory.
    const bool badRange = CheckUserPosEnuValidity(&t->rangeVelTraject) != VL_OK;
    const bool badVel = CheckUserPosEnuValidity(&t->velTraject) != VL_OK;
    if (badRange || badVel) {
        // The test comes before the increment: failures take the counter from 0 to 1 and then to
        // 2, and the third one finds 2 and asks for a new start. It saturates at 2, and StartPath
        // clears it.
        if (t->invalidStateCounter >= 2) {
            t->firstFixFailed = 1;
            t->regressionRestartMark = 1;
        }
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        t->invalidStateCounter = static_cast<int16_t>(std::min(t->invalidStateCounter + 1, 2));
        return VL_ERR_NO_SOLUTION;
    }
    return VL_OK;
}

// The first-fix velocity and the decision whether to trust it.
void FirstFixVelocity(VlTracking* t, double error, double e7)
{
    // While a bad-velocity regression is still running, the solver gets the tighter jump limit.
    const float jump = t->regressionStartA != 0 ? 1.6f : 2.0f;
    t->regressionRestartMark = 0;
    const int32_t n = std::min<int32_t>(t->rows.count, TRACK_UTIL_MAX_ROWS);
    // An accepted first fix has moved the origin, so the satellites' local positions and
    // velocities are formed again about it before the velocity is solved.
    for (int32_t i = 0; i < n; ++i)
        ConvertSatPosVelEcef2Enu2(t->rowSatEcefPos[i], t->rowSatEcefVel[i], t->enuOriginEcef, t->rowSatLocalPos[i],
                                  t->rowSatLocalVel[i]);
    int16_t accepted = 0, rejected = 0;
    SolveFirstFixVelocityGetVel_a2(t, &t->velTraject.e[VL_TRAJECT_DRIFT], &accepted, 1, &t->velTraject, 1, jump,
                                   &rejected, 2);
    double spread = 0.0;
    int16_t low = 0, high = 0, jumpFlag = 0, cls = 0;
    HandleVelocitySituationUtil(t, &spread, &low, &high, &t->velTraject, &jumpFlag);
    VelocitySolutionClassify(t->rows.usedCount, rejected, t, std::max(t->velQuality, 0.5) * e7, &cls);
    // The counts must exceed this limit, so three used satellites need at least 3 and larger sets
    // at least 4.
    const int32_t limit = t->rows.usedCount == 3 ? 2 : 3;
    uint32_t held = 0;
    VlHistoryCount(t->navHistory, &held);
    const bool twoEpochs = held >= 2;
    if ((low > limit || high > limit) && spread < 0.5 && accepted == 1 && jumpFlag == 0 && cls == 1) {
        int16_t& counter = t->regressionCounters[0];
        // A refusal sets this counter to 2 or 3 and each accepted start takes one off. From 2, the
        // first acceptance leaves 1 and the regression stays on; the second reaches 0 and ends
        // both regressions.
        counter = static_cast<int16_t>(std::max(counter - 1, 0));
        t->regressionStartA = counter > 0 ? 1 : 0;
        if (counter <= 0) t->regressionStartB = 0;
        t->regressionFallback = 0;
        if (twoEpochs) t->regressionCounters[1] = 1;
        t->fixAccuracy = static_cast<float>(error);
    } else {
        t->regressionFallback = 1;
        // A history of fewer than two epochs asks for one more accepted start before the velocity
        // is trusted again.
        t->regressionCounters[0] = twoEpochs ? 2 : 3;
        t->velocitySituation = 3;
        t->velQuality = 10.0;
        // The bias belongs to the position fix just made, so it is carried over while the rest of
        // the trajectory is replaced by the regression's.
        const double bias = t->velTraject.e[VL_TRAJECT_CLOCK_BIAS];
        t->velTraject = t->regressionVelTraject;
        t->velTraject.e[VL_TRAJECT_CLOCK_BIAS] = bias;
        // A wide spread worsens the reported accuracy by 50: an error of 12 with a spread of 0.6
        // gives 62, with a spread of 0.4 it stays 12.
        t->fixAccuracy = static_cast<float>(spread >= 0.5 ? error + 50.0 : error);
    }
}

// Starts the filters from the reference state or from a first fix, then runs one common tail that
// lays the matrices and copies the start velocity into the trajectories. A refused first fix
// returns before the tail, so the fused state is not touched.
int32_t StartPath(VlNavEngineFields* e, VlTracking* t)
{
    TrackKalmanCovariances& cov = t->kalmanCovariances;
    KalInitP(&cov, t->initFromReference, 0.0);
    for (int32_t i = 1; i <= KAL_STATES; ++i)
        for (int32_t j = 1; j <= KAL_STATES; ++j) cov.PrvCopy[i][j] = cov.Prv[i][j];
    t->lsqStartFlag = 1;
    t->invalidStateCounter = 0;
    double error = 0.0;
    // Taken before either branch replaces the velocity; both Set_RV_DCOR_E4 calls below use this
    // earlier speed.
    const double speed = HorizontalSpeed(t->velTraject);
    if (t->initFromReference == 1) {
        const double* r = t->referenceState;
        t->velTraject.e[VL_TRAJECT_VEL_NORTH] = r[kRefStateVel];
        t->velTraject.e[VL_TRAJECT_VEL_EAST] = r[kRefStateVel + 1];
        t->velTraject.e[VL_TRAJECT_VEL_UP] = r[kRefStateVel + 2];
        t->velTraject.e[VL_TRAJECT_DRIFT] = r[kRefStateDrift];
        t->velTraject.e[VL_TRAJECT_CLOCK_BIAS] = 0.0;
        std::copy(r + kRefStatePos, r + kRefStatePos + 3, t->enuOriginEcef);
        t->velHdop = r[kRefStateHdop];
        t->fixAccuracy = 0.0f;
        t->firstFixFailed = t->regressionFallback = 0;
        ClearNavHistory(t->navHistory);
        Set_RV_DCOR_E4(&cov, &t->rows, speed);
        InitRegressionGnrl(t, 1);
    } else {
        // The solver works on a copy, so a rejected fix leaves the origin where it was. An
        // accepted one updates the ECEF and geodetic origins together.
        double position[3] = {t->enuOriginEcef[0], t->enuOriginEcef[1], t->enuOriginEcef[2]};
        const int32_t rc =
            SolveFirstFix(e, &t->kalmanMatrices, &cov, position, &t->velTraject.e[VL_TRAJECT_CLOCK_BIAS], &error, 0);
        const double e7 = std::max(error, 7.0);
        int16_t needAltitude = 0;
        // The first fix laid its own matrices over the sets: lay ours again.
        Layout(t, 0);
        FirstFixERR_Hdop(t, e7);
        CheckAltitudeSatCondintionFFix(t->rows.usedCount, static_cast<uint8_t>(t->altitudeAidingMode), &needAltitude);
        if (error < kFirstFixErrorLimit && rc >= 0) {
            std::copy(position, position + 3, t->enuOriginEcef);
            Ecef2LlaC(t->enuOriginEcef, t->enuOriginLla);
        } else {
            t->firstFixFailed = 1;
        }
        Set_RV_DCOR_E4(&cov, &t->rows, speed);
        const int32_t init = InitRegressionGnrl(t, 1);
        // The regression has been given this epoch even when the fix was refused; only then does
        // the start end.
        if (init < 0 || t->firstFixFailed == 1) {
            FailedFirstFix(t);
            return VL_ERR_NO_SOLUTION;
        }
        // Two or fewer satellites give no velocity, so it is set to zero and both the fallback and
        // the failure are flagged. The start still goes on to the tail and leaves a complete
        // state.
        if (t->rows.usedCount < 3) {
            t->velTraject.e[VL_TRAJECT_VEL_NORTH] = t->velTraject.e[VL_TRAJECT_VEL_EAST] =
                t->velTraject.e[VL_TRAJECT_VEL_UP] = 0.0;
            t->regressionFallback = 1;
            t->firstFixFailed = 1;
            t->fixAccuracy = static_cast<float>(error);
            t->velocitySituation = 3;
            t->velQuality = 10.0;
        } else {
            FirstFixVelocity(t, error, e7);
        }
        if (t->regressionStartA == 1) CalcRegressionBadVelFFix(t, 0.0, 1, error);
        if (t->regressionStartB == 1 && CalcPosRegressionFFix(t, 0, 1, 0.0) >= 0)
            t->clockBiasM = t->velTraject.e[VL_TRAJECT_CLOCK_BIAS];
    }

    // Common tail.
    const double bias = t->velTraject.e[VL_TRAJECT_CLOCK_BIAS];
    // The trajectory is zeroed below, and just the velocity, drift and bias are put back from this
    // copy. Offsets, accelerations and drift rate start from zero.
    const VlUserPosTraject kept = t->velTraject;
    if (Layout(t, 0) != VL_OK) return VL_ERR_NO_SOLUTION;
    std::memset(&t->velTraject, 0, sizeof t->velTraject);
    t->velTraject.e[VL_TRAJECT_VEL_NORTH] = kept.e[VL_TRAJECT_VEL_NORTH];
    t->velTraject.e[VL_TRAJECT_VEL_EAST] = kept.e[VL_TRAJECT_VEL_EAST];
    t->velTraject.e[VL_TRAJECT_VEL_UP] = kept.e[VL_TRAJECT_VEL_UP];
    t->velTraject.e[VL_TRAJECT_DRIFT] = kept.e[VL_TRAJECT_DRIFT];
    t->velTraject.e[VL_TRAJECT_CLOCK_BIAS] = bias;
    t->rangeVelTraject = t->velTraject;
    // The fallback trajectories get the same start, so a bad velocity on the next epoch restores
    // this one and not a value from before the start.
    t->lastGoodVelTraject = t->velTraject;
    t->velTrajectBefore = t->velTraject;
    t->regressionVelTraject = t->velTraject;
    t->velHold = t->useRegressionVelocity = t->velHoldArmed = 0;
    if (gVlTrackingHooks.restartDriveTrack != nullptr) gVlTrackingHooks.restartDriveTrack(t);
    AltitudeStartValues(t);
    const double hs = HorizontalSpeed(t->velTraject);
    t->smoothedSpeed = hs;

    std::copy(t->enuOriginEcef, t->enuOriginEcef + 3, t->fused.position);
    Ecef2LlaC(t->fused.position, t->fusedLla);
    const double vel[3] = {t->velTraject.e[VL_TRAJECT_VEL_NORTH], t->velTraject.e[VL_TRAJECT_VEL_EAST],
                           t->velTraject.e[VL_TRAJECT_VEL_UP]};
    double tip[3] = {0.0, 0.0, 0.0};
    if (t->workPad != nullptr && t->workPadSize >= kSetupEnuScratchBytes) {
        std::memset(t->workPad, 0, kSetupEnuScratchBytes);
        static_assert(sizeof(EnuConversionWork) <= kSetupEnuScratchBytes);
        auto* work = reinterpret_cast<EnuConversionWork*>(t->workPad);
        // The velocity is converted as if it were a point one second away: the tip minus the
        // origin is the velocity in ECEF axes. Without a large enough work pad this is skipped and
        // fused.velocity keeps its value.
        if (Enu2EcefCoord(vel, t->enuOriginEcef, tip, work) == VL_OK)
            for (int32_t i = 0; i < 3; ++i) t->fused.velocity[i] = tip[i] - t->enuOriginEcef[i];
    }
    t->fused.clockBias = bias;
    t->fused.drift = t->velTraject.e[VL_TRAJECT_DRIFT];
    t->fused.driftRate = 0.0;
    t->rotatingPrn = 1;
    t->velStatusWord = 0;
    t->velFilterReset = 0;
    t->standingFlag = 0.0;
    // With a static threshold of 0.5 m/s, for instance, 0.3 gives level 3, 1.0 gives level 1, and
    // 1.2 or more stays at 0.
    if (t->initFromReference == 1 && t->platformType == 2) {
        if (hs < t->staticSpeedThreshold) {
            t->standingFlag = 3.0;
        } else if (hs < 1.2) {
            t->standingFlag = 1.0;
        }
    }
    // The covariances are formed a second time because the layout above cleared them, and now the
    // standing level is known.
    KalInitP(&cov, t->initFromReference, t->initFromReference == 1 ? t->standingFlag : 0.0);
    MzeroD(cov.Qv, KAL_STATES, KAL_STATES);
    MzeroD(cov.Qrv, KAL_STATES, KAL_STATES);
    // deltaTimeS is still the earlier epoch's here, since DeltaTimeCalc runs after this path
    // returns. The floor keeps a zero or negative step from reaching the noise.
    SetQ_QV(&cov, std::max(t->deltaTimeS, 0.001));
    return VL_OK;
}

}  // namespace

int32_t TrackingNavSolutionInit(void*, void* pContext, int32_t)
{
    VlNavEngineFields* e = static_cast<VlNavEngineFields*>(pContext);
    if (e == nullptr || e->pTracking == nullptr) return VL_ERR_NO_SOLUTION;
    VlTracking* t = e->pTracking;
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_NAV, "standingFlag = %f", t->standingFlag);
    e->positionOff = 0;
    ++e->setupCounter;
    if (t->filterState == -1) return VL_ERR_NO_SOLUTION;
    const int32_t m = std::min<int32_t>(t->rows.count, KAL_MAX_ROWS);
    if (m < 1) {
        t->filterState = t->filterStateCause = -1;
        return VL_ERR_NO_SOLUTION;
    }
    const bool start = t->filterInitPending != 0 || e->qcHold != 0;
    // This must come before Layout, because the row count it may change sets the matrix sizes. The
    // count is tested again for the same reason.
    if (!start && gVlTrackingHooks.handleAltitudeAfter3SatsTrack != nullptr) {
        // The altitude step may change the rows.
        gVlTrackingHooks.handleAltitudeAfter3SatsTrack(e, nullptr);
        if (std::min<int32_t>(t->rows.count, KAL_MAX_ROWS) < 1) {
            t->filterState = t->filterStateCause = -1;
            return VL_ERR_NO_SOLUTION;
        }
    }
    if (Layout(t, t->filterInitPending) != VL_OK) {
        t->filterState = t->filterStateCause = -1;
        return VL_ERR_NO_SOLUTION;
    }
    const int32_t rc = start ? StartPath(e, t) : SteadyPath(t);
    // A failed path leaves the epoch counters alone, so the start-up length in the fusion counts
    // successful set-ups.
    if (rc != VL_OK) return rc;

    ++t->filterEpochCount;
    t->velRowsUsed = t->rows.count;
    ++t->epochCount;
    // Formed after the path has run, so it uses the speed of the new or checked velocity. The
    // transition matrix follows last because it needs this epoch's time step.
    SetR_RV_DCOR_E4(&t->kalmanCovariances, &t->rows, HorizontalSpeed(t->velTraject));
    if (DeltaTimeCalc(t->navHistory, t->historyCopy, &t->deltaTimeS) < 0) {
        t->filterState = -1;
        t->filterStateCause = -2;
        return VL_ERR_NO_SOLUTION;
    }
    return SetFmat(&t->kalmanMatrices, t->deltaTimeS);
}

// ---- The velocity filter's state ------------------------------------------------

int32_t RunKalmanVelocity(void*, void* pContext, int32_t)
{
    VlNavEngineFields* e = static_cast<VlNavEngineFields*>(pContext);
    if (e == nullptr || e->pTracking == nullptr) return VL_ERR_NO_SOLUTION;
    VlTracking* t = e->pTracking;
    if (t->filterState == -1) {
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        return VL_ERR_NO_SOLUTION;
    }
    // On a start epoch StartPath has already supplied the velocity, so there is nothing to filter
    // and the existing state stands.
    if (t->filterInitPending == 1 || e->qcHold == 1) return VL_OK;
    t->velFilterReset = 0;
    if (t->useRegressionVelocity == 1) {
        t->velTraject = t->regressionVelTraject;
    } else {
        t->velTrajectBefore = t->velTraject;
    }
    const VlWorkPad pad = {.cursor = t->workPad, .remaining = t->workPadSize};
    VlVelFilterOut out = {};
    const int32_t rc = RunKalmanENU_V(pad, t, &t->kalmanCovariances, &t->kalmanMatrices, &t->velTraject, &t->rows,
                                      t->epochCount, t->sortScratch, &t->dopplerGate, &out);
    // A failed filter counts as status 0, which sends it to the branch for bad epochs below.
    t->velStatus = rc < 0 ? int16_t{0} : out.status;
    t->rejectedRows[0] = out.rejected[0];
    t->rejectedRows[1] = out.rejected[1];
    t->velQuality = out.quality;
    t->velRowsUsed = out.rowsUsed;
    if (rc >= 0) t->velHdop = out.hdop;

    if (rc >= 0 && t->velStatus > 0 && t->velQuality < 1.2 && t->rows.count > 3) {
        // The last good velocity is the one from before this update, so a later restore goes back
        // behind the current epoch.
        t->lastGoodVelTraject = t->velTrajectBefore;
        // Two epochs in a row at quality 0.8 give a hold on the first and none on the second, as
        // the arming outlasts the hold. A quality below 0.6 ends the hold but does not disarm it.
        if (t->velQuality < 0.6) {
            t->velHold = 0;
        } else if (t->velHoldArmed == 0) {
            // The hold starts once until it is disarmed.
            t->velHold = 1;
            t->velHoldArmed = 1;
        } else {
            t->velHold = 0;
        }
    } else {
        // A bad epoch during a hold or a regression falls back to the last good velocity and keeps
        // holding. Otherwise the hold is disarmed and may start again later.
        if (t->velHold == 1 || t->useRegressionVelocity == 1) {
            t->velTraject = t->velTrajectBefore = t->lastGoodVelTraject;
            t->velHold = 1;
        } else {
            t->velHold = t->velHoldArmed = 0;
        }
        t->fixAccuracy = 500.0f;
    }

    VlUserPosTraject saved = t->velTrajectBefore;
    if (HandleBadVelocitySituationREG(t, &t->velTraject, &saved, t->velStatus) >= 0) {
        // An accepted regression reset the velocity trajectory: that is what
        // the next epoch restarts from, not the velocity it replaced.
        if (t->useRegressionVelocity == 1) saved = t->velTraject;
        t->regressionVelTraject = saved;
        t->clockDriftD = saved.e[VL_TRAJECT_DRIFT];
    }
    if (t->useRegressionVelocity == 1) t->velHoldArmed = 0;
    if (t->velQuality > 9.0) {
        VlRowMatrix P = t->kalmanCovariances.Pv;
        // The old covariance would claim too much confidence after such a poor solution, so it is
        // replaced by a wide diagonal without correlations.
        for (int32_t i = 1; i <= KAL_STATES; ++i)
            for (int32_t j = 1; j <= KAL_STATES; ++j) P[i][j] = i == j ? 100.0 : 0.0;
        t->velFilterReset = 1;
        t->fixAccuracy = 500.0f;
    }
    if (rc < 0) {
        // Comes after the quality branches so that the failed accuracy overrides the 500 set
        // there. The drive angle and standing detection are left out, since they would work on a
        // velocity the filter did not deliver.
        SetRVinErrKalV(t);
        t->velFilterReset = 1;
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    } else {
        if (gVlTrackingHooks.updateDriveTrajAngle != nullptr) gVlTrackingHooks.updateDriveTrajAngle(t);
        DetectStandingWithMemoryN(t, static_cast<int32_t>(e->testMode));
    }
    // The result is the altitude control's. A failed velocity filter is not returned as an error
    // but shows in fixAccuracy and velFilterReset.
    return AltitudeControl_2(t, &t->altMeasurement, &t->altSigma, t->smoothedSpeed, t->velQuality);
}
