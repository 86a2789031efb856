/*
 * Smooths a moving receiver's track one epoch at a time. SmoothTrackDriveWP puts each fix into a
 * ring of points on a local north-east plane, filters the heading, decides whether to hold the
 * direction, then either averages or fits the first points or blends a fitted straight line with
 * the measurement. It returns two positions: one for the fix time and one carried forward by the
 * data age. The state lives in VlDriveSmoothing between calls, so epochs must arrive in time
 * order; ShiftDriveTrack moves that state when the position reference jumps.
 */
#include "engine/navigation/drive_smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/dsp/matrix.h"
#include "engine/navigation/heading_absorber.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"

namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr double kWeekSeconds = 604800.0;
// Limit of the running point count, well below the int32_t maximum, so the increment cannot
// overflow.
constexpr int32_t kPointCountWrap = 1 << 30;
constexpr double kSameTime = 1e-12;                 // s
constexpr double kSpreadHold = 0.3490658503988659;  // rad, 20 degrees
constexpr double kSpreadTurn = 0.8726646259971648;  // rad, 50 degrees
constexpr int32_t kCounterTop = 32766;
constexpr double kHoldCredit = 8.0;
constexpr double kFitAgeLimit = 8.0;       // s, points older than this leave a wide-gate fit
constexpr double kStandstillRadius = 1.5;  // m
constexpr uint16_t kStandstillEpochs = 20;
constexpr uint16_t kAltitudeEpochs = 15;
constexpr double kHoldExitTime = 20.0;    // s
constexpr double kHoldExitRadius = 30.0;  // m

int32_t Slot(int32_t count)
{
    // The second modulo keeps the index valid for a negative count, where % gives a negative
    // remainder: Slot(-1) is kDriveRingSize - 1.
    return ((count % kDriveRingSize) + kDriveRingSize) % kDriveRingSize;
}

// Folds a gap of times of week across a week boundary.
double FoldGap(double d)
{
    // From 604799 to 1 the difference is -604798, which folds to 2 s. Only differences within 50 s
    // of a full week are folded.
    if (d > 604750.0) return d - kWeekSeconds;
    if (d < -604750.0) return d + kWeekSeconds;
    return d;
}

// Local plane of the track.
void ToPlane(const VlDriveSmoothing* r, const double* lla, double* pNorth, double* pEast)
{
    *pNorth = lla[0] * kDrivePlaneRadius;
    *pEast = lla[1] * kDrivePlaneRadius * r->trackCosine;
}

// Inverse of ToPlane, with the altitude passed through. It has to use the cosine fixed at the
// track start, because every stored east value was scaled by it.
void FromPlane(VlDriveSmoothing* r, double north, double east, double altitude, double* lla)
{
    // Keeps the division below finite near a pole, preserving the sign.
    if (std::fabs(r->trackCosine) < 1e-9) r->trackCosine = r->trackCosine < 0.0 ? -1e-9 : 1e-9;
    lla[0] = north / kDrivePlaneRadius;
    lla[1] = east / (kDrivePlaneRadius * r->trackCosine);
    lla[2] = altitude;
}

double Distance(double n1, double e1, double n2, double e2)
{
    return std::hypot(n1 - n2, e1 - e2);
}

// Rounded to the nearest whole number, halves away from zero.
double RoundHalfAway(float x)
{
    return std::round(static_cast<double>(x));
}

}  // namespace

double Modulu_Double(double x, double period)
{
    if (!(period > 0.0) || !std::isfinite(x)) return x;
    // fmod keeps the sign of x, so -1 with period 3 gives -1 and then 2. A tiny negative remainder
    // can round up to the full period when it is added, and the second correction brings that back
    // to 0.
    double r = std::fmod(x, period);
    if (r < 0.0) r += period;
    if (r >= period) r -= period;
    return r;
}

int32_t CalcSmoothAlfa(double acceleration, double* pGain)
{
    if (pGain == nullptr) return VL_ERR_ARGUMENT;
    // Stronger acceleration puts more weight on the measurement: 1 m/s^2 gives 1 / 1.7 - 0.11 =
    // 0.48, while 0 is raised to the floor of 0.1. That floor also bounds the fit size later
    // derived from 1 / gain.
    const double g = std::pow(std::fabs(acceleration), 0.6) / 1.7 - 0.11;
    *pGain = std::min(std::max(g, 0.1), 0.9);
    return VL_OK;
}

int32_t FilterSpeedForNavOutput(const VlDriveSmoothing* r, double newSpeed, double previousSpeed, double* pSpeed)
{
    if (r == nullptr || pSpeed == nullptr) return VL_ERR_ARGUMENT;
    // Any other speed class leaves the new speed unfiltered. Class 3 with 10 new and 20 previous
    // gives 7 + 6.5 = 13.5.
    double k = 0.0;
    if (r->speedClass == 1) k = 0.1;
    if (r->speedClass == 2) k = 0.25;
    if (r->speedClass == 3) k = 0.35;
    *pSpeed = k * previousSpeed + (1.0 - k) * newSpeed;
    return VL_OK;
}

int32_t ExitFixedAzimuthCondition(const VlDriveSmoothing* r, double t)
{
    if (r == nullptr) return 0;
    // Until a standstill is noted, the 20 s run from the start of the hold; afterwards they run
    // from standstillTime, which the caller renews on standing epochs, so a standing receiver
    // keeps pushing the time limit back.
    if (r->standstillTime < 1e-9 && t - r->holdAnchor.time > kHoldExitTime) return 1;
    if (r->standstillTime > 0.0 && t - r->standstillTime > kHoldExitTime) return 1;
    if (Distance(r->smoothed.north, r->smoothed.east, r->holdAnchor.north, r->holdAnchor.east) > kHoldExitRadius)
        return 1;
    return 0;
}

// The step is limited before the gain is applied: from 0 to 90 degrees with gain 0.5 and limit 45,
// the result is 22.5. The previous angle is taken by value, so pAngle may point to the same
// variable.
int32_t FilterAngle(double next, double previous, double gain, double maxStepDeg, double* pAngle)
{
    if (pAngle == nullptr) return VL_ERR_ARGUMENT;
    double d = 0.0;
    UnwrapAngle(next - previous, &d);
    const double limit = maxStepDeg * kRadPerDeg;
    double limited = next;
    if (std::fabs(d) > limit) limited = previous + (d > 0.0 ? limit : -limit);
    double step = 0.0;
    UnwrapAngle(limited - previous, &step);
    UnwrapAngle(previous + gain * step, pAngle);
    return VL_OK;
}

// Fits a line through the last n ring points with time measured from the newest one, so the offset
// is the fitted coordinate at the newest point and the slope a velocity in m/s. n must not exceed
// the number of points stored, or empty slots join the fit. Both outputs are zero after a failed
// fit.
int32_t SmoothTrackDriveCalcPolFitDel(VlDriveSmoothing* r, int32_t n, double* pSlope, double* pOffset, int32_t axis,
                                      uint8_t dropFlag)
{
    if (r == nullptr || pSlope == nullptr || pOffset == nullptr) return VL_ERR_ARGUMENT;
    *pSlope = 0.0;
    *pOffset = 0.0;
    n = std::min(n, kDriveMaxFitPoints);
    const VlDriveRingPoint& newest = r->ring[Slot(r->pointCount)];
    int32_t used = 0;
    for (int32_t i = r->pointCount - n + 1; i <= r->pointCount; ++i) {
        const VlDriveRingPoint& p = r->ring[Slot(i)];
        double dt = p.time - newest.time;
        // A point at 604799 seen from a newest time of 1 differs by 604798 s and becomes -2 s.
        if (dt > 518400.0) dt -= kWeekSeconds;
        if (dt < -604700.0) dt += kWeekSeconds;
        // Skipped points leave no hole, because used counts only those kept.
        if (dropFlag == 1 && dt < -kFitAgeLimit) continue;
        r->fitTimes[used] = dt;
        r->fitValues[used] = axis == 1 ? p.north : p.east;
        ++used;
    }
    double offset = 0.0, slope = 0.0;
    const int32_t rc = polyfit2D_Dbl_Dtime(r->fitTimes, r->fitValues, used, &offset, &slope);
    if (rc != VL_OK) return rc;
    *pSlope = slope;
    *pOffset = offset;
    return VL_OK;
}

int32_t ShiftDriveTrack(VlDriveSmoothing* r, const double* pFromEcef, const double* pToEcef)
{
    if (r == nullptr || pFromEcef == nullptr || pToEcef == nullptr) return VL_ERR_ARGUMENT;
    // Before a track starts there are no points to move and trackCosine is not set.
    if (r->trackStarts < 1) return VL_OK;
    double from[3], to[3];
    Ecef2LlaC(pFromEcef, from);
    Ecef2LlaC(pToEcef, to);
    double n0 = 0.0, e0 = 0.0, n1 = 0.0, e1 = 0.0;
    ToPlane(r, from, &n0, &e0);
    ToPlane(r, to, &n1, &e1);
    const double dN = n1 - n0, dE = e1 - e0, dU = to[2] - from[2];
    // Bounded by the ring size so that no slot is shifted twice once the ring has wrapped.
    for (int32_t i = 0; i < std::min(r->pointCount, kDriveRingSize); ++i) {
        VlDriveRingPoint& p = r->ring[Slot(r->pointCount - i)];
        p.north += dN;
        p.east += dE;
    }
    // The anchor means something only during a hold. It has to move along, or the jump would count
    // towards the 30 m exit distance.
    if (r->holdFlag > 0.0) {
        r->holdAnchor.north += dN;
        r->holdAnchor.east += dE;
    }
    for (VlDrivePoint* p :
         {&r->smoothed, &r->prevSmoothed, &r->standstill, &r->advanced, &r->prevAdvanced, &r->standstillAdvanced}) {
        p->north += dN;
        p->east += dE;
        p->altitude += dU;
    }
    r->smoothedAltitude += dU;
    return VL_OK;
}

int32_t UpdateDriveTrajAngle(VlTracking* t, VlDriveSmoothing* r)
{
    if (t == nullptr || r == nullptr) return VL_ERR_ARGUMENT;
    // The components are averaged before the speed is taken, so opposing noise cancels instead of
    // adding up. From rest, a velocity of 4 north and 3 east gives 2 and 1.5, a speed of 2.5.
    r->smoothedVelocity[0] = 0.5 * r->smoothedVelocity[0] + 0.5 * t->velTraject.e[VL_TRAJECT_VEL_NORTH];
    r->smoothedVelocity[1] = 0.5 * r->smoothedVelocity[1] + 0.5 * t->velTraject.e[VL_TRAJECT_VEL_EAST];
    t->smoothedSpeed = std::hypot(r->smoothedVelocity[0], r->smoothedVelocity[1]);
    return VL_OK;
}

// pOriginLla receives the smoothed position at the fix time, pFusedLla the one carried dataAgeS
// further; both are also copied to the context. standingFlag above zero marks a standing receiver,
// and a smaller q means a better velocity. A repeated or earlier time returns the measured point
// without touching the heading or hold state.
int32_t SmoothTrackDriveWP(VlTracking* ctx, VlDriveSmoothing* r, const AgpsTime* pTime, const double* pFusedEcef,
                           const VlUserPosTraject* pVel, double standingFlag, double q, int32_t epochCount,
                           double* pOriginLla, double* pFusedLla, double* pHoldFlag, double dataAgeS)
{
    if (ctx == nullptr || r == nullptr || pTime == nullptr || pFusedEcef == nullptr || pVel == nullptr ||
        pOriginLla == nullptr || pFusedLla == nullptr || pHoldFlag == nullptr)
        return VL_ERR_ARGUMENT;

    // 1. Inputs.
    const double t = pTime->seconds + pTime->nanoseconds * 1e-9;
    const double vN = pVel->e[VL_TRAJECT_VEL_NORTH], vE = pVel->e[VL_TRAJECT_VEL_EAST];
    const double s = std::sqrt(vN * vN + vE * vE + pVel->e[VL_TRAJECT_VEL_UP] * pVel->e[VL_TRAJECT_VEL_UP]);
    // Angles are measured from east towards north, so sine gives north and cosine gives east; due
    // north is pi / 2. The hold projection further down relies on this.
    const double a0 = std::atan2(vN, vE);
    double lla[3];
    Ecef2LlaC(pFusedEcef, lla);

    // 2. Gain and step limit from the velocity quality, the speed and the speed changes.
    double qc = q, base = 0.5;
    // Clamping joins the middle formula without a step: q = 0.25 gives 1 - (0.5 - 0.07) = 0.57 and
    // q = 0.95 gives 0.22. From 1.2 up, q passes unchanged with base 0.5, and later steps treat
    // the velocity direction as unusable.
    if (q < 1.2) {
        if (q < 0.25) {
            qc = 0.25;
            base = 0.57;
        } else if (q > 0.95) {
            qc = 0.95;
            base = 0.22;
        } else {
            base = 1.0 - ((q + 0.75) * 0.5 - 0.07);
        }
    }
    // A raised cosine from 0.1 at rest through 0.55 at 1.5 m/s to 1 at 3 m/s, so the heading
    // hardly follows at low speed.
    const double speedFactor = s < 3.0 ? 0.45 * (1.0 - std::cos(std::numbers::pi * s / 3.0)) + 0.1 : 1.0;
    double g = base * speedFactor * 1.5;
    double limit = 45.0;
    if (ctx->speedChangeFlags[kSpeedChangeAccel] == 1) {
        // Capped because a gain above 1 would overshoot: 0.57 * 1.5 * 1.2 is 1.026.
        g = std::min(1.2 * g, 1.0);
        limit = 55.0;
    } else if (ctx->speedChangeFlags[kSpeedChangeDecel] == 1) {
        g = std::max(0.9 * g, 0.0);
        limit = 35.0;
    }

    // 3. The same epoch again: the measured point, unsmoothed.
    double north = 0.0, east = 0.0;
    if (r->trackStarts >= 1) {
        ToPlane(r, lla, &north, &east);
        // Checked before the ring advances, since a second point at the same time would add
        // nothing to the fits.
        if (std::fabs(FoldGap(t - r->ring[Slot(r->pointCount)].time)) < kSameTime) {
            r->smoothed = r->advanced = VlDrivePoint{north, east, r->smoothedAltitude};
            std::memcpy(pOriginLla, lla, sizeof lla);
            std::memcpy(pFusedLla, lla, sizeof lla);
            std::memcpy(ctx->enuOriginLla, lla, sizeof lla);
            std::memcpy(ctx->fusedLla, lla, sizeof lla);
            *pHoldFlag = r->holdFlag;
            return VL_OK;
        }
    }

    // 4. Track start, or the next point.
    const bool start = r->trackStarts < 1;
    // Worked on as a copy and stored at the end, so the early return for a backward time leaves
    // the stored window alone.
    double w = r->holdWindow;
    double a = a0;
    if (start) {
        std::memset(r->ring, 0, sizeof r->ring);
        r->holdAnchor = {};
        // Must be set before ToPlane, which scales east by it; it then stays fixed for the track.
        r->trackCosine = std::cos(lla[0]);
        ToPlane(r, lla, &north, &east);
        // Ring points list time, east, north, while VlDrivePoint lists north, east, altitude. Slot
        // 1 matches the point count of 1 set below.
        r->ring[1] = {t, east, north};
        const VlDrivePoint p = {north, east, 0.0};
        r->smoothed = r->prevSmoothed = r->standstill = r->advanced = r->prevAdvanced = r->standstillAdvanced = p;
        r->standstillTime = 0.0;
        r->smootherSpeed = 0.5 * s;
        // The whole history starts with the current heading marked as recent, so the spread test
        // has entries from the first epochs.
        for (VlDriveHeadingEntry& h : r->headings) h = {a0, epochCount - 1};
        r->smoothedAltitude = lla[2];
        r->holdFlag = 0.0;
        r->holdCredit = 0.0;
        w = r->holdWindow = 5.0;
        r->driveHeading = a0;
        r->pointCount = 1;
        r->directionChangeCounter = 0;
        r->eastFitSize = r->northFitSize = 5.0;
        r->headingIndex = 1;
        r->trackStarts = 1;
        r->outputSpeed = s;
        r->standstillCountdown = r->altitudeCountdown = 0;
        r->driveAngle = a0;
    } else {
        // The restarted count lies between 51 and 100 and agrees with the next count modulo 50:
        // 2^30 becomes 24 + 51 = 75. It also stays above 12, so the track does not fall back into
        // the start-up branch.
        r->pointCount = r->pointCount + 1 > kPointCountWrap ? r->pointCount % 50 + 51 : r->pointCount + 1;
        r->ring[Slot(r->pointCount)] = {t, east, north};
    }

    // 5. Gains of the straight-line blend from the accelerations.
    double alphaE = 0.1, alphaN = 0.1;
    CalcSmoothAlfa(pVel->e[VL_TRAJECT_ACC_EAST], &alphaE);
    CalcSmoothAlfa(pVel->e[VL_TRAJECT_ACC_NORTH], &alphaN);

    double gap = 0.0;
    if (!start) {
        // 6.1, 6.2
        a = standingFlag > 0.0 ? r->driveAngle : a0;
        gap = FoldGap(r->ring[Slot(r->pointCount)].time - r->ring[Slot(r->pointCount - 1)].time);
        // The point is already in the ring here, but heading and hold state have not been updated.
        if (gap < 0.0) {
            r->smoothed = r->advanced = VlDrivePoint{north, east, r->smoothedAltitude};
            std::memcpy(pOriginLla, lla, sizeof lla);
            std::memcpy(pFusedLla, lla, sizeof lla);
            std::memcpy(ctx->enuOriginLla, lla, sizeof lla);
            std::memcpy(ctx->fusedLla, lla, sizeof lla);
            *pHoldFlag = r->holdFlag;
            return VL_ERR_NO_SOLUTION;
        }
        // 6.3 to 6.5: the spread of the recent recorded headings.
        double af = 0.0;
        // A trial angle for the spread test only; driveAngle itself is filtered later.
        FilterAngle(a, r->driveAngle, 0.8, 50.0, &af);
        // Counts down the epochs in which a hold may begin. An accepted heading refills it with 5
        // or 2, so 5 allows a hold during the next four epochs.
        w -= 1.0;
        int32_t k = 0;
        double spread = 0.0;
        for (const VlDriveHeadingEntry& h : r->headings) {
            if (h.epochMark < epochCount - 6) continue;
            ++k;
            // Modulo pi makes a full reversal count as no spread, and a difference of 3.5 rad
            // counts as 0.36.
            spread = std::max(spread, Modulu_Double(std::fabs(af - h.angle), std::numbers::pi));
        }
        // 6.6 Direction changes.
        int32_t& counter = r->directionChangeCounter;
        // Decays by one per epoch and blocks a hold until it reaches 0. A turn that sets it to 3
        // therefore blocks for the next two epochs as well.
        counter = counter > 1 ? counter - 1 : 0;
        if (spread > kSpreadHold && q < 0.5 && s > 0.8 && standingFlag < 1e-9) {
            if (s > 1.5) {
                counter = std::min(counter + 3, kCounterTop);
                r->holdFlag = 0.0;
                if (spread > kSpreadTurn) counter = 6;
            } else {
                counter = std::min(counter + 1, kCounterTop);
            }
        }
        // 6.7 A switch to the pedestrian platform ends a hold.
        if (ctx->platformType == 1 && (ctx->platformTypeCopy == 0 || ctx->platformTypeCopy == 2)) {
            r->holdFlag = 0.0;
            ctx->platformTypeCopy = 1;
        }
        // 6.8 to 6.10 The direction hold.
        if (s < 2.0 && r->smootherSpeed > s && w > 0.0 && counter == 0 && k >= 1 &&
            (ctx->platformType == 0 || ctx->platformType == 2)) {
            r->holdAnchor = {t, r->smoothed.east, r->smoothed.north};
            r->standstillTime = 0.0;
            r->holdFlag = 1.0;
            r->holdCredit = kHoldCredit;
            // An empty window prevents an immediate restart; a newly accepted heading has to
            // refill it first.
            w = 0.0;
            counter = 0;
        } else if (r->holdFlag <= 0.0) {
            FilterAngle(a, r->driveAngle, g, limit, &r->driveAngle);
            r->holdFlag = 0.0;
        } else {
            if (t - r->holdAnchor.time > 2.0 && standingFlag >= 1.0) r->standstillTime = t;
            if (ExitFixedAzimuthCondition(r, t) == 1) {
                r->holdAnchor = {};
                r->holdFlag = 0.0;
                counter = 0;
                r->standstillTime = 0.0;
            }
            if (s > 1.2) {
                FilterAngle(a, r->driveAngle, g, limit, &r->driveAngle);
                if (standingFlag >= 1.0) {
                    r->holdFlag = 1.0;
                } else {
                    // Moving on uses up the credit by the rounded speed: at 3 m/s it goes 8, 5, 2,
                    // -1 and the hold ends in the third such epoch. Slow epochs win back 1 each.
                    r->holdCredit -= RoundHalfAway(static_cast<float>(s));
                    if (r->holdCredit <= 0.0) {
                        r->holdFlag = 0.0;
                        w = 0.0;
                    }
                }
            } else {
                r->holdCredit = std::min(r->holdCredit + 1.0, kHoldCredit);
            }
        }
        // 6.11 Speed.
        FilterSpeedForNavOutput(r, s, r->smootherSpeed, &r->outputSpeed);
        r->smootherSpeed = 0.4 * r->smootherSpeed + 0.6 * s;
        // 6.12 A trusted direction enters the heading history.
        const double ss = r->smootherSpeed;
        // The faster the receiver moves, the poorer the velocity quality that is still accepted
        // for the history.
        if ((ss > 2.5 && qc < 0.45) || (ss > 3.5 && qc < 0.65) || (ss > 5.0 && qc < 0.75)) {
            w = ss <= 3.3 ? 2.0 : 5.0;
            r->headingIndex = static_cast<int16_t>((r->headingIndex + 1) % kDriveHeadingHistory);
            r->headings[r->headingIndex] = {r->driveAngle, epochCount - 1};
        }
    }

    int32_t result = VL_OK;
    bool bothFits = false;
    double slopeN = 0.0, slopeE = 0.0;
    // The straight-line blend needs enough points for its longest fit, so shorter tracks use the
    // start-up branch.
    if (!start && r->pointCount > 12) {
        const bool vehicle = ctx->platformType == 2;
        if (standingFlag >= 1.0 && vehicle) {
            // 7.1 A standing vehicle: the output stays where it stopped.
            FromPlane(r, r->prevSmoothed.north, r->prevSmoothed.east, r->smoothedAltitude, pOriginLla);
            r->standstill = r->prevSmoothed;
            FromPlane(r, r->prevAdvanced.north, r->prevAdvanced.east, r->smoothedAltitude, pFusedLla);
            r->standstillAdvanced = r->prevAdvanced;
            // Both countdowns are armed anew on each standing epoch and run down only after the
            // vehicle moves off.
            r->standstillCountdown = kStandstillEpochs;
            r->altitudeCountdown = kAltitudeEpochs;
        } else {
            // 7.2 Fit sizes follow the accelerations.
            int32_t nN = 7, nE = 7;
            if (qc >= 1.2) {
                alphaE = alphaN = 0.2;
            } else {
                auto size = [](double alpha, double* pStored) {
                    const int32_t target = static_cast<int16_t>(std::trunc(1.0 / alpha + 1.5));
                    // A fit grows by half a point per epoch but shrinks at once. At gain 0.1 the
                    // target is 11, so a stored 5 becomes 5.5 and fits 5 points; at gain 0.48 the
                    // target is 3 and applies immediately, dropping points from before the
                    // manoeuvre.
                    if (*pStored < target) {
                        *pStored += 0.5;
                        return static_cast<int32_t>(std::trunc(*pStored));
                    }
                    *pStored = target;
                    return target;
                };
                nN = size(alphaN, &r->northFitSize);
                nE = size(alphaE, &r->eastFitSize);
            }
            // 7.3
            double offset = 0.0;
            // Only the slopes are used here. If a fit fails its slope is 0, so the blend simply
            // pulls the last smoothed point towards the measurement.
            result = SmoothTrackDriveCalcPolFitDel(r, nN, &slopeN, &offset, 1, ctx->wideGateMode);
            if (result == VL_OK) {
                result = SmoothTrackDriveCalcPolFitDel(r, nE, &slopeE, &offset, 0, ctx->wideGateMode);
                bothFits = result == VL_OK;
            }
            // 7.4 to 7.7 The straight line carried over the gap, blended with the measurement.
            if (std::fabs(r->smoothed.north) < 1e-9 || std::fabs(r->smoothed.east) < 1e-9) {
                r->smoothed.north = r->advanced.north = north;
                r->smoothed.east = r->advanced.east = east;
            }
            const double pN = r->smoothed.north, pE = r->smoothed.east;
            const double gapAhead = gap + dataAgeS;
            if (r->holdFlag >= 1.0 && vehicle) {
                // During a hold the measurement is ignored and the point moves along the held
                // heading. At 2 m/s due north, with a gap of 1 s and an age of 0.5 s, it goes 2 m
                // north and the advanced point 3 m.
                const double d = std::max(gap * r->smootherSpeed, 0.0);
                const double dAhead = std::max(gapAhead * r->smootherSpeed, 0.0);
                const double h = r->headings[r->headingIndex].angle;
                r->smoothed.north = pN + d * std::sin(h);
                r->smoothed.east = pE + d * std::cos(h);
                r->advanced.north = pN + dAhead * std::sin(h);
                r->advanced.east = pE + dAhead * std::cos(h);
            } else {
                // With gain 0.1, last point 100, slope 10, gap 1 and measurement 112, this gives
                // 0.9 * 110 + 0.1 * 112 = 110.2. The advanced point also starts from the smoothed
                // one, so the data age does not accumulate from epoch to epoch.
                r->smoothed.north = (1.0 - alphaN) * (pN + gap * slopeN) + alphaN * north;
                r->smoothed.east = (1.0 - alphaE) * (pE + gap * slopeE) + alphaE * east;
                r->advanced.north = (1.0 - alphaN) * (pN + gapAhead * slopeN) + alphaN * north;
                r->advanced.east = (1.0 - alphaE) * (pE + gapAhead * slopeE) + alphaE * east;
            }
            // 7.8 A vehicle that just moved off stays at its standstill point
            // while it is still within reach of it; the countdown never wraps.
            bool held = false;
            if (Distance(r->standstill.north, r->standstill.east, r->smoothed.north, r->smoothed.east) <
                kStandstillRadius) {
                if (r->standstillCountdown > 0) --r->standstillCountdown;
                // Starting from 20, the output is held for at most 19 epochs. The smoothed point
                // keeps moving meanwhile, and the hold ends once it is 1.5 m away.
                if (r->standstillCountdown > 0 && vehicle) {
                    FromPlane(r, r->standstill.north, r->standstill.east, r->smoothedAltitude, pOriginLla);
                    FromPlane(r, r->standstillAdvanced.north, r->standstillAdvanced.east, r->smoothedAltitude,
                              pFusedLla);
                    held = true;
                }
            }
            if (!held) {
                // 7.9
                double altitude = 0.5 * r->smoothedAltitude + 0.5 * lla[2];
                if (r->altitudeCountdown > 0) {
                    // After a standstill the altitude follows more slowly for 15 output epochs:
                    // from 100 towards 110 it goes to 102 instead of 105.
                    altitude = 0.8 * r->smoothedAltitude + 0.2 * lla[2];
                    --r->altitudeCountdown;
                }
                FromPlane(r, r->smoothed.north, r->smoothed.east, altitude, pOriginLla);
                FromPlane(r, r->advanced.north, r->advanced.east, altitude, pFusedLla);
                r->prevSmoothed = r->smoothed;
                r->prevAdvanced = r->advanced;
                // Leaving the standstill point cancels the rest of the countdown, so returning
                // within 1.5 m does not freeze the output again.
                r->standstillCountdown = 0;
                r->smoothedAltitude = altitude;
            }
        }
    } else {
        // 8. Start-up output.
        if (standingFlag <= 0.0 && r->pointCount > 2) {
            // The fit's time origin is the newest point, so its offset can be used directly as the
            // current position.
            const int32_t n = std::min(r->pointCount, 6);
            double slope = 0.0, offsetN = 0.0, offsetE = 0.0;
            const int32_t rcN = SmoothTrackDriveCalcPolFitDel(r, n, &slope, &offsetN, 1, ctx->wideGateMode);
            result = SmoothTrackDriveCalcPolFitDel(r, n, &slope, &offsetE, 0, ctx->wideGateMode);
            const double altitude = 0.5 * r->smoothedAltitude + 0.5 * lla[2];
            // A failed fit has no offset: the measured point stands in.
            if (rcN != VL_OK) offsetN = north;
            if (result != VL_OK) offsetE = east;
            FromPlane(r, offsetN, offsetE, altitude, pOriginLla);
            r->smoothed = r->advanced = VlDrivePoint{north, east, altitude};
            r->smoothedAltitude = altitude;
        } else {
            const int32_t n = std::min(r->pointCount, kDriveRingSize);
            double sumN = 0.0, sumE = 0.0;
            for (int32_t i = r->pointCount - n + 1; i <= r->pointCount; ++i) {
                sumN += r->ring[Slot(i)].north;
                sumE += r->ring[Slot(i)].east;
            }
            FromPlane(r, sumN / n, sumE / n, r->smoothedAltitude, pOriginLla);
            // The state takes the measured point, not the mean, so the later blend starts from the
            // last measurement.
            r->smoothed = r->advanced = VlDrivePoint{north, east, r->smoothedAltitude};
            result = VL_OK;
        }
        std::memcpy(pFusedLla, pOriginLla, 3 * sizeof(double));
        // The zero altitude is harmless because output made from these points takes
        // smoothedAltitude instead.
        r->prevSmoothed = r->prevAdvanced = VlDrivePoint{north, east, 0.0};
    }

    // 9. Closing.
    *pHoldFlag = r->holdFlag;
    double heading = a;
    // The heading comes from the best source at hand: the held history entry, then the filtered
    // drive angle, then the direction of the fitted line when the velocity is too poor. If none
    // applies, it stays at the epoch's own direction.
    if (r->holdFlag == 1.0) {
        heading = r->headings[r->headingIndex].angle;
    } else if (qc < 1.2) {
        heading = r->driveAngle;
    } else if (bothFits) {
        const double v = std::hypot(slopeN, slopeE);
        FilterAngle(std::atan2(slopeN, slopeE), r->driveHeading, 0.33, 25.0, &heading);
        // With the velocity unusable, the speed is taken mostly from the fitted slopes as well.
        r->smootherSpeed = 0.7 * r->smootherSpeed + 0.3 * v;
        r->outputSpeed = 0.2 * s + 0.8 * v;
    }
    // A standing receiver keeps the direction it last moved in.
    if (!(standingFlag > 1e-9)) r->driveHeading = heading;
    r->holdWindow = w;
    r->lastDirection = a;
    std::memcpy(ctx->enuOriginLla, pOriginLla, 3 * sizeof(double));
    std::memcpy(ctx->fusedLla, pFusedLla, 3 * sizeof(double));
    ctx->driveTrackStarts = r->trackStarts;
    ctx->driveSmoothedAltitude = r->smoothedAltitude;
    return result;
}
