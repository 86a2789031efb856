/*
 * Decides whether a new fix may be output, by comparing its geometry, altitude, speed and distance
 * from a stored fix with limits. The two checks share qcHold and positionOff in the engine fields:
 * the DOP check reads the hold from earlier epochs, while the jump check overwrites both bytes
 * once it reaches its end. The stored fixes serve as the reference for both. A fix has to be
 * checked before it is saved as the last fix, otherwise it is compared with itself and the
 * distance is zero.
 */
#include "engine/navigation/quality_control.h"

#include <algorithm>
#include <cmath>

#include "engine/navigation/tracking.h"
#include "engine/runtime/log.h"
#include "engine/runtime/status.h"

namespace {

// The last fix wins whenever it is valid, even if a good fix is stored too. Callers must handle
// null, which means neither is valid.
const VlNavStoredFix* Reference(const VlNavEngineFields* e)
{
    if (e->lastFix.valid != 0) return &e->lastFix;
    if (e->lastGoodFix.valid != 0) return &e->lastGoodFix;
    return nullptr;
}

uint32_t DistanceTo(const NavFixRecord* f, const VlNavStoredFix* r)
{
    const double a[2] = {f->latitude, f->longitude};
    const double b[2] = {r->latitude, r->longitude};
    uint32_t d = 0;
    VlNavDistanceMeters(a, b, &d);
    return d;
}

void Store(const NavFixRecord* f, VlNavStoredFix* r)
{
    r->valid = 1;
    r->time = f->time;
    r->latitude = f->latitude;
    r->longitude = f->longitude;
    r->altitude = f->altitude;
    r->ecef[0] = f->ecefX;
    r->ecef[1] = f->ecefY;
    r->ecef[2] = f->ecefZ;
    // The accuracies are squared into variances with a floor of 100, that is 10 m, so a very small
    // accuracy figure cannot make the reference look too certain.
    r->horizontalVariance = std::max(f->accuracyHorizontal * f->accuracyHorizontal, 100.0f);
    r->verticalVariance = std::max(f->accuracyVertical * f->accuracyVertical, 100.0f);
    r->clockBias = f->clockBias;
}

bool Ready(const VlNavEngineFields* e)
{
    return e != nullptr && e->pTracking != nullptr && e->pTracking->fixRecord != nullptr;
}

}  // namespace

int32_t VlNavDistanceMeters(const double* pA, const double* pB, uint32_t* pDistance)
{
    if (pA == nullptr || pB == nullptr || pDistance == nullptr) return -1;
    const double dLat = pA[0] - pB[0];
    const double dLon = pA[1] - pB[1];
    const double d = std::sqrt(dLon * dLon + dLat * dLat) * kQcEarthRadius * std::cos(pA[0]);
    *pDistance = d <= 0.0 ? 0u : (d >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(d));
    return VL_OK;
}

int32_t VlNavQualityControlByDop(VlNavEngineFields* e)
{
    if (!Ready(e)) return VL_ERR_ARGUMENT;
    VlTracking* t = e->pTracking;
    const NavFixRecord* f = t->fixRecord;
    const int32_t n = t->rows.count;
    const uint8_t v = e->fixValidSinceStandby;
    const uint32_t s = f->status;
    const double h = f->hdop;
    bool accepted = false;
    if (n >= 1) {
        // Only epochs with three or four satellites count towards the release; five or more leave
        // the counter as it is unless the filter is steady.
        if (n == 3 || n == 4) ++e->qcEpochCounter;
        // A steady filter without a hold skips all limits below, so even a very poor HDOP is
        // accepted here.
        if (t->filterInitPending == 0 && e->qcHold == 0) {
            e->qcEpochCounter = 0;
            accepted = true;
        } else {
            if (n < 3 || s != 0) {
                e->qcHold = 1;
            } else {
                const bool altitudeOk = f->altitude >= kQcAltitudeMin && f->altitude <= kQcAltitudeMax;
                const VlNavStoredFix* r = Reference(e);
                // Without a reference the distance is set to 1000, which just misses the near test
                // below and keeps the strict limits.
                const uint32_t d = r != nullptr ? DistanceTo(f, r) : 1000u;
                double f3 = 1.0;
                double f4 = 1.0;
                // A nearby reference, or more than six bad epochs before the first valid fix,
                // raises the HDOP limit from 4 to 15 for three satellites and from 8 to 25 for
                // four.
                if (d < 1000u || (v == 0 && e->qcBadDopCount > 6)) {
                    f3 = 3.75;
                    f4 = 3.125;
                }
                const bool dopOk = n == 3 ? h <= 4.0 * f3 : (n == 4 ? h <= 8.0 * f4 : h <= 50.0);
                if (!altitudeOk || !dopOk) {
                    e->qcHold = 1;
                } else {
                    accepted = true;
                    const double speed2 = f->velNorth * f->velNorth + f->velEast * f->velEast + f->velUp * f->velUp;
                    // The fix is output but the hold stays with three satellites or above 100 m/s
                    // (10000 is the squared speed), so the next epoch is checked again.
                    e->qcHold = (n < 4 || speed2 > 10000.0) ? 1 : 0;
                    if (v == 1 && ((n == 3 && h > 4.0) || (n >= 4 && h > 6.0))) e->qcHold = 1;
                }
            }
            if (v == 0) {
                // This uses the strict limits, so a fix accepted through the relaxed ones still
                // counts as bad: four satellites with HDOP 25 add one.
                const bool good = (n == 3 && h <= 4.0) || (n > 3 && h <= 8.0);
                e->qcBadDopCount = good ? 0 : static_cast<uint16_t>(e->qcBadDopCount + 1);
            } else {
                e->qcBadDopCount = 0;
            }
        }
    } else {
        e->qcEpochCounter = 0;
    }

    if (s != 0 && v == 0 && n > 0) ++e->qcBadDopCount;
    // The release comes first and overrides this epoch's verdict, so a long run of poor three- or
    // four-satellite epochs cannot keep the position off for good.
    if (e->qcEpochCounter > kQcReleaseEpochs) {
        e->qcEpochCounter = 0;
        e->qcHold = 0;
        e->positionOff = 0;
    } else if (!accepted && (t->filterInitPending == 1 || e->qcHold == 1)) {
        e->positionOff = 1;
        VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_NAV, "wrop, VlNavQualityControlByDop, pos off due QC\r\n");
    } else if (accepted) {
        // An accepted fix keeps the hold the checks decided (few satellites, speed).
        e->positionOff = 0;
    } else {
        // Reached with no satellite rows when the filter is neither pending nor held.
        e->qcHold = 0;
        e->positionOff = 0;
    }
    return VL_OK;
}

int32_t VlNav34SvQualityControl(VlNavEngineFields* e)
{
    if (!Ready(e)) return VL_ERR_ARGUMENT;
    VlTracking* t = e->pTracking;
    const NavFixRecord* f = t->fixRecord;
    if (f->status != 0) return VL_OK;
    const int32_t n = t->rows.count;

    bool weak = false;
    const RawResults* set = t->epochRawResults;
    for (int32_t i = 0; set != nullptr && i < f->satsUsed && i < static_cast<int32_t>(NAV_FIX_MAX_PRNS); ++i) {
        // One used satellite at or below 25 is enough to mark the whole fix as weak.
        for (int32_t k = 0; k < set->count && k < VL_RAW_RESULTS_MAX; ++k) {
            if (set->measurements[k].prn == f->usedPrns[i] && set->measurements[k].snr <= 25.0f) weak = true;
        }
    }
    bool bigJump = false;
    uint32_t d = 0;
    const VlNavStoredFix* r = Reference(e);
    if (r != nullptr) {
        d = DistanceTo(f, r);
        const int64_t dt = (static_cast<int64_t>(f->time.week) - r->time.week) * 604800 +
                           (static_cast<int64_t>(f->time.seconds) - r->time.seconds);
        // A reference older than an hour says nothing about a jump, so the function leaves both
        // bytes as they were.
        if (dt > 3600) return VL_OK;
        // The allowed distance grows by 50 m per second of age and is never below 500 m. At 10 s
        // the square is 250000 plus the two variances of at least 100 each, about 500 m.
        double a2 =
            static_cast<double>(dt) * static_cast<double>(dt) * 2500.0 + r->horizontalVariance + r->verticalVariance;
        if (a2 < 250000.0) a2 = 250000.0;
        bigJump = a2 <= static_cast<double>(d) * static_cast<double>(d);
    }
    const double major = f->errorEllipseMajor;
    bool off = false;
    if ((n == 3 || (n == 4 && f->hdop > 10.0)) && major > 100.0 && bigJump) {
        VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_NAV,
               "wrop, VlNav34SvQualityControl:: pos off, MajorAxisEllipse&Delta_Pos&HDOP:%lf %d %lf\n", major,
               static_cast<int>(d), f->hdop);
        off = true;
    }
    // Without a reference no jump can be measured, so a large ellipse together with poor DOPs has
    // to decide alone.
    if (e->startMode > 1 && r == nullptr && major > 100.0 && (f->pdop >= 30.0 || f->hdop >= 15.0) && n > 3) {
        VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_NAV, "wrop, VlNav34SvQualityControl::pos off, MajorAxisEllipse&HDOP:%lf %lf\n",
               major, f->hdop);
        off = true;
    }
    if (weak && bigJump && major > 100.0 && n <= 5) {
        VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_NAV, "wrop, VlNav34SvQualityControl:: pos off, big pos offset DeltaPos %d\n",
               static_cast<int>(d));
        off = true;
    }
    // Both bytes are replaced, not merged, so a hold set earlier by the DOP check is dropped when
    // no rule here fires.
    e->qcHold = off ? 1 : 0;
    e->positionOff = off ? 1 : 0;
    return VL_OK;
}

int32_t VlNavSaveLastGoodFix(VlNavEngineFields* e)
{
    if (!Ready(e)) return VL_ERR_ARGUMENT;
    const VlTracking* t = e->pTracking;
    const NavFixRecord* f = t->fixRecord;
    // Relies on the hold left by the checks, so it belongs after them. A refused fix still returns
    // VL_OK and the older good fix stays.
    if (t->filterInitPending == 1 || e->qcHold == 1) return VL_OK;
    if (f->status == 0 && t->velRowsUsed >= 5 && f->hdop < 6.0 && f->vdop < 6.0 && f->accuracyVertical < 50.0f &&
        f->lsqMeanSquareResidual < 100.0 && f->errorEllipseMajor < 100.0)
        Store(f, &e->lastGoodFix);
    return VL_OK;
}

int32_t VlNavSaveLastFix(VlNavEngineFields* e)
{
    if (!Ready(e)) return VL_ERR_ARGUMENT;
    // Stored without looking at status or hold, unlike the good fix.
    Store(e->pTracking->fixRecord, &e->lastFix);
    return VL_OK;
}
