// Divisions: helpers, the regression publishers, the status decision, the
// normal output.
#include "engine/navigation/fix_output.h"

#include <algorithm>
#include <cmath>

#include "engine/navigation/ff_prediction.h"
#include "engine/navigation/filter_fusion.h"
#include "engine/navigation/quality_control.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"

namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kZero = 1e-9;
constexpr double kVehicleStandingSpeed = 0.7;  // m/s, below it a vehicle reports no motion

bool Zero3(const double* v)
{
    return std::fabs(v[0]) < kZero && std::fabs(v[1]) < kZero && std::fabs(v[2]) < kZero;
}

int32_t NoFix(VlTracking* t, NavFixRecord* f)
{
    f->status = t->trackLostByHdop == 1 ? NAV_FIX_STATUS_LOST_BY_HDOP : NAV_FIX_STATUS_NO_FIX;
    t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    return VL_ERR_NO_SOLUTION;
}

int32_t Status9(VlTracking* t, NavFixRecord* f)
{
    f->status = NAV_FIX_STATUS_AWAIT_REGRESSION;
    t->status9Request = 1;
    t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    return VL_ERR_NO_SOLUTION;
}

int32_t RegressionEnd(VlNavEngineFields* e, NavFixRecord* f)
{
    e->pTracking->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    std::copy(e->referencePosition, e->referencePosition + 3, e->lastPosition);
    f->positionSuppressed = e->positionOff;
    return VL_OK;
}

// While the position is on, a call runs the DOP control. While it is off, calls are only counted,
// and the first one past kQcReleaseEpochs lifts both the hold and the suppression; the DOP control
// runs again from the next call on. Epochs that end before reaching this function do not count.
void PositionOffCheck(VlNavEngineFields* e)
{
    if (e->positionOff == 0) {
        VlNavQualityControlByDop(e);
    } else if (++e->qcEpochCounter > kQcReleaseEpochs) {
        e->qcEpochCounter = 0;
        e->qcHold = 0;
        e->positionOff = 0;
    }
}

void TakeOverRegression(VlNavEngineFields* e, VlTracking* t)
{
    t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS] = t->regressionBias;
    t->rangeVelTraject.e[VL_TRAJECT_DRIFT_RATE] = 0.0;
    // The regression's drift is taken only when it lies less than 20 m/s from the tracked one: 55
    // against 40 is adopted and also becomes clockDriftD, while 55 against 30 is refused and the
    // trajectory gets 30. The bias is taken either way.
    if (std::fabs(t->regressionDrift - t->clockDriftD) < kRegressionDriftAgreement) {
        t->rangeVelTraject.e[VL_TRAJECT_DRIFT] = t->regressionDrift;
        t->clockDriftD = t->regressionDrift;
    } else {
        t->rangeVelTraject.e[VL_TRAJECT_DRIFT] = t->clockDriftD;
    }
    SetUserVecinRegression(t);
    (void)e;
}

// The speed a vehicle's standstill is judged by. The smoother's speed exists
// only once it has taken a point of this track: in a filter's start epoch it
// is still zero (or a former track's), and the velocity itself is the speed.
double PlatformSpeed(const VlTracking* t, const VlUserPosTraject& v)
{
    if (t->driveTrackStarts > 0 && t->filterInitPending == 0) return t->driveOutputSpeed;
    return std::hypot(v.e[VL_TRAJECT_VEL_NORTH], v.e[VL_TRAJECT_VEL_EAST]);
}

// Corrects by one turn only, so the input must lie between -360 and 720. -45 becomes 315; exactly
// 360 stays 360.
double WrapHeading(double h)
{
    if (h > 360.0) h -= 360.0;
    if (h < 0.0) h += 360.0;
    return h;
}

}  // namespace

// ---- Regression publishers ----------------------------------------------------

int32_t UpdateRegressionRes0(VlNavEngineFields* e, NavFixRecord* f, int32_t prev)
{
    VlTracking* t = e->pTracking;
    UpdateNavResultsRegression(t);
    // regCountA has to be read here, before the take-over below clears it.
    f->fixFlags = static_cast<uint8_t>(f->fixFlags | (t->regCountA > 0 ? 0x0C : 0x04));
    f->heading = t->regressionHeading;
    UpdateClockBias(t);
    std::copy(t->regressionEcef, t->regressionEcef + 3, t->enuOriginEcef);
    // This status stands unless the take-over below happens. The local origin has moved to the
    // regression position in either case.
    f->status = NAV_FIX_STATUS_REGRESSION_NOT_TAKEN;
    uint32_t held = 0;
    VlHistoryCount(t->navHistory, &held);
    // A take-over needs a run without error, no quality hold unless a filter start is pending
    // anyway, and either a stored history slot or the counter mark. It then clears the marks that
    // lead the terminating state to a regression, so that later epochs can reach the normal
    // output.
    if (prev >= 0 && (t->filterInitPending == 1 || e->qcHold == 0) && (held >= 1 || t->regressionCounters[1] == 1)) {
        TakeOverRegression(e, t);
        t->regCountA = 0;
        t->regressionStartA = t->regressionStartB = 0;
        t->regReadyA = 0;
        t->regressionCounters[1] = 0;
        t->firstFixFailed = 0;
        t->regReadyB = 0;
        t->regressionFallback = 0;
        f->status = NAV_FIX_STATUS_VALID;
        VlNav34SvQualityControl(e);
        PositionOffCheck(e);
        t->filterInitPending = 0;
    }
    return VL_OK;
}

// Takes the regression over without the conditions of UpdateRegressionRes0; the caller has already
// checked regCountA. Only regCountA and the B marks are cleared, and the local origin is not
// copied here.
void UpdateRegressionRes1(VlNavEngineFields* e, NavFixRecord* f)
{
    VlTracking* t = e->pTracking;
    UpdateNavResultsRegression(t);
    f->fixFlags = static_cast<uint8_t>(f->fixFlags | 0x08);
    f->heading = t->regressionHeading;
    UpdateClockBias(t);
    TakeOverRegression(e, t);
    t->regCountA = 0;
    t->regressionStartB = 0;
    t->regReadyB = 0;
    f->status = NAV_FIX_STATUS_VALID;
    VlNav34SvQualityControl(e);
    PositionOffCheck(e);
    t->filterInitPending = 0;
}

// ---- The terminating state ------------------------------------------------------

int32_t TrackingNavSolutionManagerTerminate(void*, void* pContext, int32_t prev)
{
    VlNavEngineFields* e = static_cast<VlNavEngineFields*>(pContext);
    if (e == nullptr || e->pTracking == nullptr || e->pTracking->fixRecord == nullptr) return VL_ERR_NO_SOLUTION;
    VlTracking* t = e->pTracking;
    NavFixRecord* f = t->fixRecord;
    // Counts failed runs in a row; one run without error sets it back to zero. The clock-bias
    // test, the prediction's status and the restart request below all read the updated value.
    t->failedEpochs = prev < 0 ? static_cast<int16_t>(t->failedEpochs + 1) : int16_t{0};

    bool predictionOnly = false;
    if (t->filterState == -1) {
        // No measurement update: the output moves on the last velocity.
        const int32_t predicted = TrackPredict(t, e->testMode);
        f->fixFlags = static_cast<uint8_t>(f->fixFlags | NAV_FIX_FLAG_PREDICTION_ONLY);
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        // The status is written before the early return, so a failed prediction still leaves a
        // no-fix or lost-track status in the record.
        f->status = t->trackLostByHdop == 1 ? NAV_FIX_STATUS_LOST_BY_HDOP : NAV_FIX_STATUS_NO_FIX;
        if (predicted < 0) return predicted;
        predictionOnly = true;
    }
    // Latitude and longitude both within 1e-9 rad of zero count as an unset origin, just as a zero
    // ECEF vector does.
    if (Zero3(t->enuOriginEcef) || (std::fabs(t->enuOriginLla[0]) < kZero && std::fabs(t->enuOriginLla[1]) < kZero))
        return NoFix(t, f);
    if (t->firstFixFailed == 1) return t->regressionRestartMark != 0 ? Status9(t, f) : NoFix(t, f);
    if (t->regressionFallback == 1) {
        if (t->regressionRestartMark != 0) return Status9(t, f);
        // A ready regression A goes through the full publisher if B is not ready or regCountA is
        // positive. Failing that, a started A only shows its position, with zero velocity and no
        // hand-over to the filters.
        if (t->regReadyA == 1 && (t->regReadyB == 0 || t->regCountA > 0)) {
            UpdateRegressionRes0(e, f, prev);
            return RegressionEnd(e, f);
        }
        t->regCountA = 0;
        const uint8_t flags = t->regReadyB == 1 ? 0x0C : 0x04;
        f->fixFlags = static_cast<uint8_t>(f->fixFlags | flags);
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        if (t->regressionStartA == 1) {
            UpdateNavResultsRegression(t);
            f->velNorth = f->velEast = f->velUp = 0.0;
            UpdateClockBias(t);
            f->status = NAV_FIX_STATUS_REGRESSION;
            return VL_OK;
        }
        f->status = NAV_FIX_STATUS_NO_FIX;
        return VL_ERR_NO_SOLUTION;
    }
    if (t->regReadyB == 1) {
        if (t->regressionRestartMark != 0) return Status9(t, f);
        // Without a count the regression position is shown but not handed to the filters, and
        // regReadyB stays set.
        if (t->regCountA < 1) {
            UpdateNavResultsRegression(t);
            f->fixFlags = static_cast<uint8_t>(f->fixFlags | 0x08);
            UpdateClockBias(t);
            f->status = NAV_FIX_STATUS_REGRESSION;
            t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
            return VL_OK;
        }
        UpdateRegressionRes1(e, f);
        return RegressionEnd(e, f);
    }

    // Normal output.
    if (!predictionOnly && t->epochCount > 0)
        t->clockDriftF = static_cast<float>(t->velQuality < 0.75 ? t->velTraject.e[VL_TRAJECT_DRIFT] : t->clockDriftD);
    double b = t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS];
    f->clockBias = 0.0;
    // The limit is strict: exactly 10000 m is not large. The second half marks a run that
    // succeeded while a filter start was pending. failedEpochs is updated above and
    // filterInitPending is cleared further down, so this test has to stay between the two.
    if ((std::fabs(b) > kLargeClockBias && t->epochCount > 2) || (t->filterInitPending == 1 && t->failedEpochs == 0)) {
        t->largeClockBias = 1;
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    }
    // Moves the bias out of the filters into the record. It is read first and then zeroed in both
    // trajectories, so it is not counted twice: 2500 m gives a clockBias of 2500, about 8.34
    // microseconds in clockBiasS and a clockBiasM of 0.
    if (t->reportClockBias == 1) {
        t->clockBiasS = b * kClockBiasSeconds;
        f->clockBias = b;
        t->regressionBias = 0.0;
        t->velTraject.e[VL_TRAJECT_CLOCK_BIAS] = t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS] = 0.0;
        t->largeClockBias = 0;
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        b = 0.0;
    }
    t->clockBiasM = b;
    // In a prediction, or at epochCount 0, clockDriftF was not refreshed above, so its earlier
    // value is what goes into clockDriftD.
    t->clockDriftD = t->clockDriftF;
    if (prev >= 0) f->clockDrift = t->clockDriftD;

    f->latitude = t->fusedLla[0];
    f->longitude = t->fusedLla[1];
    f->altitude = t->fusedLla[2];
    f->pdop = f->pdop2 = t->pdopTrack;
    f->hdop = t->velHdop;
    f->vdop = t->vdopTrack;
    f->vdopLessOne = t->vdopTrackLessOne;
    f->regressionQuality1 = t->regressionQuality;
    // A prediction reports zero satellites, although the PRNs of the rows are still listed below.
    f->satsUsed = predictionOnly ? 0 : t->rows.count;

    const VlUserPosTraject& v = t->velTraject;
    const bool still = t->standingFlag > 0.0 ||
                       (std::fabs(v.e[VL_TRAJECT_VEL_NORTH]) < kZero && std::fabs(v.e[VL_TRAJECT_VEL_EAST]) < kZero);
    // r is in degrees, anticlockwise from east, as atan2(north, east) gives it; 90 - r turns it
    // into a heading clockwise from north. North 3 and east -3 give r = 135, then -45, wrapped to
    // 315. The value 90 used for standing still is heading 0.
    double r = 0.0;
    if (!predictionOnly && t->filterInitPending == 0) {
        if (t->epochCount > 14 || t->driveHeading != 0.0) {
            r = t->driveHeading * kDegPerRad;
        } else {
            r = still ? 90.0 : 0.0;
        }
    } else if (still) {
        r = 90.0;
    } else {
        // The limit here is 1.2, while the reported velocity changes source only above 4. At a
        // velQuality of 2 this heading comes from rangeVelTraject, but early epochs still report
        // the components of velTraject.
        const VlUserPosTraject& src = t->velQuality < 1.2 ? t->velTraject : t->rangeVelTraject;
        const double n = src.e[VL_TRAJECT_VEL_NORTH], ea = src.e[VL_TRAJECT_VEL_EAST];
        r = (std::fabs(n) < kZero && std::fabs(ea) < kZero) ? 0.0 : std::atan2(n, ea) * kDegPerRad;
    }
    f->heading = WrapHeading(90.0 - r);
    // Keeps the anticlockwise angle, unwrapped, not the published heading.
    t->rawHeading = r;

    const int32_t used = std::clamp<int32_t>(t->rows.count, 0, NAV_FIX_MAX_PRNS);
    for (int32_t i = 0; i < used; ++i) f->usedPrns[i] = t->rows.entries[i].prn;
    double ecef[3];
    Lla2EcefC(t->fusedLla, ecef);
    f->ecefX = ecef[0];
    f->ecefY = ecef[1];
    f->ecefZ = ecef[2];
    f->time = t->epochTime;

    // The combined filter's velocity only from an epoch without big range errors.
    const bool combined = t->velQuality > 4.0 && t->bigRangeEpochMarker == 0;
    const VlUserPosTraject& src = combined ? t->rangeVelTraject : t->velTraject;
    // Zero velocity needs a standingFlag above 1, whereas any positive flag already counts as
    // still for the heading. Platform types 1 and 2 are also held at zero below 0.7 m/s.
    if (t->standingFlag > 1.0 ||
        ((t->platformType == 1 || t->platformType == 2) && PlatformSpeed(t, src) < kVehicleStandingSpeed)) {
        f->velNorth = f->velEast = f->velUp = 0.0;
    } else if (t->epochCount < 13) {
        f->velNorth = src.e[VL_TRAJECT_VEL_NORTH];
        f->velEast = src.e[VL_TRAJECT_VEL_EAST];
        f->velUp = src.e[VL_TRAJECT_VEL_UP];
    } else {
        // From epoch 13 on the components are rebuilt from the smoother's speed along r, so that
        // velocity and heading agree: 10 m/s at r = 30 gives 5 north and 8.66 east. The up
        // velocity comes from velTraject even when the combined filter was chosen.
        const double rr = r / kDegPerRad;
        f->velNorth = t->driveOutputSpeed * std::sin(rr);
        f->velEast = t->driveOutputSpeed * std::cos(rr);
        f->velUp = v.e[VL_TRAJECT_VEL_UP];
    }

    bool tooFewSatellites = false;
    // A failed run publishes the failure statuses, never a valid fix; a
    // prediction keeps a lost track's status, and the no-fix status of a
    // run that did not fail.
    if (predictionOnly && (f->status == NAV_FIX_STATUS_LOST_BY_HDOP || t->failedEpochs == 0)) {
        // Status of the prediction step stays; no quality control.
    } else if (predictionOnly) {
        f->status = NAV_FIX_STATUS_VALID;
        if (t->lsqStartFlag == 1 || e->qcHold == 1) VlNav34SvQualityControl(e);
        PositionOffCheck(e);
    } else if (prev < 0) {
        f->status = t->trackLostByHdop == 1 ? NAV_FIX_STATUS_LOST_BY_HDOP : NAV_FIX_STATUS_NO_FIX;
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    } else if (!VlNavFixHasEnoughSatellites(t->rows.count, true)) {
        // The filters ran on too few rows: their position is a prediction
        // pulled by one or two ranges, never a fix.
        f->status = NAV_FIX_STATUS_NO_FIX;
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
        // prev was not negative on this path, so failedEpochs is back at zero and such an epoch
        // does not count towards the restart request below.
        tooFewSatellites = true;
    } else {
        f->status = NAV_FIX_STATUS_VALID;
        if (t->lsqStartFlag == 1 || e->qcHold == 1) VlNav34SvQualityControl(e);
        PositionOffCheck(e);
    }
    // The third failed run in a row is the first that can request a new filter start. The clearing
    // that follows cannot undo the request in the same run, because it needs prev >= 0.
    if (prev < 0 && t->failedEpochs > 2 && t->emptyEpochs > 2 && t->resetAllowed == 1) {
        t->filterInitPending = 1;
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    }
    if (prev >= 0 && t->filterInitPending == 1 && t->firstFixFailed == 0) t->filterInitPending = 0;
    // Copied only now because PositionOffCheck may have lifted the suppression in this epoch.
    f->positionSuppressed = e->positionOff;
    AdvanceAccumNumSnapsAtTerminate(t);
    if (f->status == NAV_FIX_STATUS_VALID) {
        e->fixValidSinceStandby = 1;
        // A valid status alone does not store the fix: lsqStartFlag must be clear and the position
        // not suppressed. lastPosition is updated for any valid status.
        if (t->lsqStartFlag == 0 && e->positionOff == 0) {
            VlNavSaveLastGoodFix(e);
            VlNavSaveLastFix(e);
        }
        std::copy(e->referencePosition, e->referencePosition + 3, e->lastPosition);
    }
    // A published prediction succeeds even after a failed run; one that
    // kept a no-fix status reports the failure with it.
    if (predictionOnly) return f->status == NAV_FIX_STATUS_VALID ? VL_OK : VL_ERR_NO_SOLUTION;
    // Other runs pass prev on unchanged, so the error code of a failed run reaches the caller.
    return tooFewSatellites ? VL_ERR_NO_SOLUTION : prev;
}
