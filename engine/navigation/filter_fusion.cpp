// Divisions: the noise by situation, the fusion, the prediction.
#include "engine/navigation/filter_fusion.h"

#include <algorithm>
#include <cmath>

#include "engine/navigation/measurement_noise.h"
#include "engine/navigation/range_velocity_kalman.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/tracking_hooks.h"
#include "engine/navigation/tracking_kalman.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"

namespace {

constexpr uint32_t kTestModeCrystal = 1;

void ZeroAxis(VlUserPosTraject* p, uint32_t position, uint32_t velocity, uint32_t acceleration, double scale)
{
    p->e[position] *= scale;
    p->e[velocity] *= scale;
    p->e[acceleration] *= scale;
}

void ScaleHorizontal(VlUserPosTraject* p, double scale)
{
    ZeroAxis(p, VL_TRAJECT_EAST, VL_TRAJECT_VEL_EAST, VL_TRAJECT_ACC_EAST, scale);
    ZeroAxis(p, VL_TRAJECT_NORTH, VL_TRAJECT_VEL_NORTH, VL_TRAJECT_ACC_NORTH, scale);
}

void ScaleUp(VlUserPosTraject* p, double scale)
{
    ZeroAxis(p, VL_TRAJECT_UP, VL_TRAJECT_VEL_UP, VL_TRAJECT_ACC_UP, scale);
}

// A vehicle's manoeuvre the constant-velocity prediction does not follow
// (m/s2 horizontally, vertically): its error grows with the square of the
// time predicted without measurements.
constexpr double kPredictManoeuvreH = 1.0;
constexpr double kPredictManoeuvreV = 0.2;

// The accuracies of a prediction-only fix: the last update's covariance
// carried over the time predicted, its velocity error and a manoeuvre.
void WritePredictionAccuracies(VlTracking* t, double predicted)
{
    NavFixRecord* f = t->fixRecord;
    const VlRowMatrix P = t->kalmanCovariances.Prv;
    if (f == nullptr || P == nullptr) return;
    const double tau2 = predicted * predicted;
    const double manoeuvreH = 0.5 * kPredictManoeuvreH * tau2, manoeuvreV = 0.5 * kPredictManoeuvreV * tau2;
    const double h2 =
        std::max(P[1][1] + P[4][4], 0.0) + std::max(P[2][2] + P[5][5], 0.0) * tau2 + manoeuvreH * manoeuvreH;
    const double v2 = std::max(P[7][7], 0.0) + std::max(P[8][8], 0.0) * tau2 + manoeuvreV * manoeuvreV;
    f->accuracyHorizontal = static_cast<float>(std::sqrt(h2));
    f->accuracyVertical = static_cast<float>(std::sqrt(v2));
    f->accuracy3d = static_cast<float>(std::sqrt(h2 + v2));
    f->errorEllipseMajor = std::sqrt(h2);
}

// While standing, the fusion takes a small share of the filter's correction,
// and the low-speed range noise keeps that correction small: a held position
// the ranges contradict would stay off for minutes. When the ranges' own
// position stands out of their noise in several epochs running, the fused
// position takes their mean in full. True when it does.
bool ReleaseContradictedHold(VlTracking* t, int16_t contradictions)
{
    if (!(t->rangeOffsetExcess > 1.0)) return false;
    if (contradictions == 0) std::fill(t->holdEvidence, t->holdEvidence + 3, 0.0);
    for (int32_t i = 0; i < 3; ++i) t->holdEvidence[i] += t->rangeOffset[i];
    t->holdContradictions = static_cast<int16_t>(contradictions + 1);
    if (t->holdContradictions < kFusionHoldEpochs) return false;
    VlUserPosTraject* p = &t->rangeVelTraject;
    p->e[VL_TRAJECT_EAST] = t->holdEvidence[0] / t->holdContradictions;
    p->e[VL_TRAJECT_NORTH] = t->holdEvidence[1] / t->holdContradictions;
    p->e[VL_TRAJECT_UP] = t->holdEvidence[2] / t->holdContradictions;
    t->holdContradictions = 0;
    VlRangeOffsetPoolClear(t);  // its steps were taken from the position released
    return true;
}

// The next epoch's Q and Doppler factor; true when the jump limiter is on.
// A standing position released to the ranges' own leaves its held offsets
// (north, east, up) in pHeld and pReleased true.
bool NoiseBySituation(VlTracking* t, uint32_t testMode, double* pFactor, bool* pReleased, double* pHeld)
{
    TrackKalmanCovariances* c = &t->kalmanCovariances;
    const double dt = t->deltaTimeS;
    const double s = t->smoothedSpeed;
    const int32_t k = t->filterEpochCount;
    SetQR_QV_2(c, dt, 10.0, 0.1, 1.0, 0.1, 1);
    c->Qv[9][9] = 0.001 * dt;
    c->Qrv[2][2] = c->Qrv[5][5] = c->Qrv[8][8] = 0.001 * dt;
    c->Qrv[11][11] = 0.01 * dt;

    bool limiter = false;
    const int16_t contradictions = t->holdContradictions;
    t->holdContradictions = 0;
    const bool standing = k > kFusionStartupEpochs && (s < kFusionStandingSpeed || t->standingFlag > 1.0);
    // Steps pooled while moving say nothing of a standing position.
    if (!standing) VlRangeOffsetPoolClear(t);
    if (k <= kFusionStartupEpochs) {
        SetQR_QV_2(c, dt, 0.0, 0.0, 100.0, 1.0, 0);
        if (t->standingFlag > 0.0 || (t->platformType == 0 && s < kFusionStandingSpeed)) {
            c->Qv[12][12] = 0.1 * dt;
            if (t->startupZeroing == 1 || k > 6) {
                ScaleHorizontal(&t->rangeVelTraject, 0.0);
                if (t->rows.count <= 5) ScaleUp(&t->rangeVelTraject, 0.0);
            }
        }
        *pFactor = 32.0;
    } else if (s < kFusionStandingSpeed || t->standingFlag > 1.0) {
        if (t->kvraMode != 0) {
            SetQR_QV_2(c, dt, 0.0, 0.0, 0.001, 0.01, 0);
        } else {
            SetQR_QV_2(c, dt, 0.0, 0.0, 0.001, 1.0, 0);
        }
        c->Qv[12][12] = 0.1 * dt;
        ScaleHorizontal(&t->rangeVelTraject, t->kvraMode != 0 ? 1.0 : 0.3);
        if (t->standingFlag < 1e-9 && t->platformType == 2) ScaleUp(&t->rangeVelTraject, 0.0);
        const double* e = t->rangeVelTraject.e;
        const double held[3] = {e[VL_TRAJECT_NORTH], e[VL_TRAJECT_EAST], e[VL_TRAJECT_UP]};
        *pReleased = ReleaseContradictedHold(t, contradictions);
        std::copy(held, held + 3, pHeld);
        *pFactor = 8.0;
    } else if (s < 5.0) {
        SetQR_QV_2(c, dt, 0.0, 0.0, s < 2.0 ? 0.01 : 1.0, 0.01, 0);
        c->Qrv[9][9] = 0.001 * dt;
        c->Qv[12][12] = 0.01 * dt;
        *pFactor = s < 1.2 ? 8.0 : s < 2.0 ? 4.0 : 2.0;
    } else {
        SetQR_QV_2(c, dt, s < 10.0 ? 30.0 : 60.0, 0.01, 1.0, 0.01, 1);
        c->Qv[9][9] = c->Qrv[9][9] = c->Qv[12][12] = 0.001 * dt;
        *pFactor = 1.0;
    }
    if (k > kFusionStartupEpochs) {
        t->startupZeroing = 0;
        limiter = true;
        if (testMode == kTestModeCrystal) SetQR_QV_2(c, dt, 10.0, 1.0, 1.0, 1.0, 1);
    }
    if (t->wideGateMode != 0) {
        for (VlRowMatrix q : {c->Qv, c->Qrv}) {
            q[3][3] *= 2.0;
            q[6][6] *= 2.0;
            q[9][9] *= 1.5;
            q[12][12] *= 1.5;
        }
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    }
    return limiter;
}

// A position step no larger than the velocity explains, plus a margin.
double LimitJump(double p, double velocity, double dt)
{
    const double v = dt * velocity;
    if (std::fabs(p - v) <= 1.5 * std::fabs(v) + 3.0) return p;
    return v + (p >= 0.0 ? 1.0 : -1.0) * (0.5 * std::fabs(v) + 3.0);
}

}  // namespace

int32_t RunFusionKalmanDegen(VlTracking* t, uint32_t testMode)
{
    if (t == nullptr || t->kalmanCovariances.Qv == nullptr || t->kalmanCovariances.Qrv == nullptr)
        return VL_ERR_ARGUMENT;
    double factor = 1.0;
    bool released = false;
    double held[3] = {0.0, 0.0, 0.0};  // north, east, up
    bool limiter = NoiseBySituation(t, testMode, &factor, &released, held);
    t->rangeOffsetExcess = 0.0;  // judged once, in the epoch its ranges came
    t->dopplerFactor = factor;
    if (t->velQuality > 2.5) limiter = false;

    std::copy(t->enuOriginEcef, t->enuOriginEcef + 3, t->prevOriginEcef);
    const VlUserPosTraject& rv = t->rangeVelTraject;
    double local[3] = {rv.e[VL_TRAJECT_NORTH], rv.e[VL_TRAJECT_EAST], rv.e[VL_TRAJECT_UP]};
    if (limiter) {
        for (double* p : {local, held}) {
            p[1] = LimitJump(p[1], rv.e[VL_TRAJECT_VEL_EAST], t->deltaTimeS);
            p[0] = LimitJump(p[0], rv.e[VL_TRAJECT_VEL_NORTH], t->deltaTimeS);
        }
    }
    double fused[3];
    int32_t rc = Enu2EcefCoord(local, t->enuOriginEcef, fused, &t->enuConversion);
    if (rc < 0) return rc;
    if (released && gVlTrackingHooks.shiftDriveTrack != nullptr) {
        // The smoothing's track moves with the release, or its fits would take the jump for motion.
        double from[3];
        if (Enu2EcefCoord(held, t->enuOriginEcef, from, &t->enuConversion) >= 0)
            gVlTrackingHooks.shiftDriveTrack(t, from, fused);
    }
    // A run of contradicting epochs keeps its ranges' positions from the origin about to move.
    const double moved[3] = {local[1], local[0], local[2]};
    for (int32_t i = 0; i < 3; ++i) t->holdEvidence[i] -= t->holdContradictions * moved[i];
    const double velocity[3] = {rv.e[VL_TRAJECT_VEL_NORTH], rv.e[VL_TRAJECT_VEL_EAST], rv.e[VL_TRAJECT_VEL_UP]};
    double tip[3];
    rc = Enu2EcefCoord(velocity, t->enuOriginEcef, tip, &t->enuConversion);
    if (rc < 0) return rc;
    for (int32_t i = 0; i < 3; ++i) {
        t->fused.position[i] = fused[i];
        t->fused.velocity[i] = tip[i] - t->enuOriginEcef[i];
    }
    t->fused.clockBias = rv.e[VL_TRAJECT_CLOCK_BIAS];
    t->fused.driftRate = rv.e[VL_TRAJECT_DRIFT_RATE];
    t->fused.drift = rv.e[VL_TRAJECT_DRIFT];

    if (t->filterState < 0) {
        const double previousAltitude = t->fusedLla[2];
        Ecef2LlaC(t->fused.position, t->fusedLla);
        t->fusedLla[2] =
            t->driveTrackStarts > 0 ? t->driveSmoothedAltitude : 0.2 * t->fusedLla[2] + 0.8 * previousAltitude;
    } else if (gVlTrackingHooks.smoothTrackDriveWP != nullptr) {
        double hold = 0.0;
        rc = gVlTrackingHooks.smoothTrackDriveWP(t, &t->epochTime, t->fused.position, &t->velTraject, t->standingFlag,
                                                 t->velQuality, t->epochCount, t->enuOriginLla, t->fusedLla, &hold,
                                                 t->dataAgeS);
    } else {
        Ecef2LlaC(t->fused.position, t->fusedLla);
        std::copy(t->fusedLla, t->fusedLla + 3, t->enuOriginLla);
    }
    std::copy(t->fused.position, t->fused.position + 3, t->enuOriginEcef);
    std::copy(t->fusedLla, t->fusedLla + 3, t->prevFusedLla);

    // Acceleration seen by the velocity filter opens the next epoch's noise.
    TrackKalmanCovariances* c = &t->kalmanCovariances;
    if (std::fabs(t->velTraject.e[VL_TRAJECT_ACC_EAST]) > 1.0) c->Qrv[3][3] = 0.1 * t->deltaTimeS;
    if (std::fabs(t->velTraject.e[VL_TRAJECT_ACC_NORTH]) > 2.0) c->Qrv[6][6] = 0.1 * t->deltaTimeS;
    return rc;
}

int32_t TrackPredict(VlTracking* t, uint32_t testMode)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    TrackKalmanMatrices* pMat = &t->kalmanMatrices;
    TrackKalmanCovariances* pCov = &t->kalmanCovariances;
    if (t->filterInitPending != 1) {
        const int32_t m = std::clamp<int32_t>(pCov->m, 1, KAL_MAX_ROWS);
        if (VlTrackingLayoutCovariances(pCov, m) != VL_OK || VlTrackingLayoutPass(pMat, 2 * m + 1, m) != VL_OK)
            return VL_ERR_NO_SOLUTION;
    }
    double dt = 0.0;
    if (t->filterInitPending == 1 || DeltaTimeLastSnapCalc(&t->epochTime, &t->prevEpochTime, &dt) < 0) {
        t->filterState = -1;
        t->filterStateCause = -2;
        return VL_ERR_NO_SOLUTION;
    }
    t->deltaTimeS = dt;
    if (!(dt > 0.0)) return VL_OK;
    MzeroD(pMat->F, KAL_STATES, KAL_STATES);
    SetFmat(pMat, dt);

    const VlUserPosTraject& v = t->velTraject;
    const VlUserPosTraject& src = t->velQuality < 1.2 ? t->velTraject : t->rangeVelTraject;
    const double angle =
        t->epochCount > 10 ? t->driveHeading : std::atan2(src.e[VL_TRAJECT_VEL_NORTH], src.e[VL_TRAJECT_VEL_EAST]);
    double velocity[3] = {0.0, 0.0, 0.0};  // north, east, up
    if (!(t->standingFlag > 1.0)) {
        if (t->epochCount > 12) {
            velocity[0] = t->driveOutputSpeed * std::sin(angle);
            velocity[1] = t->driveOutputSpeed * std::cos(angle);
        } else {
            velocity[0] = src.e[VL_TRAJECT_VEL_NORTH];
            velocity[1] = src.e[VL_TRAJECT_VEL_EAST];
        }
        const double h = std::hypot(velocity[0], velocity[1]);
        velocity[2] = std::clamp(v.e[VL_TRAJECT_VEL_UP], -h / 3.0, h / 3.0);
        const double total = std::sqrt(h * h + velocity[2] * velocity[2]);
        if (total > kFusionPredictMaxSpeed) {
            velocity[0] *= kFusionPredictMaxSpeed / h;
            velocity[1] *= kFusionPredictMaxSpeed / h;
            velocity[2] = 0.0;
        }
    }
    if (t->wideGateMode != 0)
        for (double& c : velocity) c *= kFusionWideVelocityScale;
    PredictKalmanNonStateCovar2(pMat, velocity, t->clockBiasCopy, t->clockDriftD);
    t->rangeVelTraject.e[VL_TRAJECT_NORTH] = pMat->Xp[4][1];
    t->rangeVelTraject.e[VL_TRAJECT_EAST] = pMat->Xp[1][1];
    t->rangeVelTraject.e[VL_TRAJECT_UP] = pMat->Xp[7][1];
    t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS] = pMat->Xp[10][1];
    WritePredictionAccuracies(t, dt * std::max<int32_t>(t->emptyEpochs, 1));
    return RunFusionKalmanDegen(t, testMode);
}
