/*
 * Judges how good the engine's time, ephemeris and reference position are, and picks a start mode
 * from the answer. UpdateAidingInfo drives the pass: time accuracy first, then two ephemeris
 * counts, then the position error, and the start mode last. The findings gather in the record's
 * aidingInfo, while the mode record keeps the latest hardware time and the mask of satellites
 * counted. The order matters, because the position check reads the second ephemeris count. A
 * negative result from the time check skips the ephemeris and position steps.
 */
#include "engine/modes/selection/aiding_assessment.h"

#include <cmath>
#include <numbers>

#include "engine/aiding/adm.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/engine_time.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/selection/mode_selection.h"
#include "engine/runtime/log.h"

const char* const kFmTimeAccuracyText[5] = {"1 MicroSec", "1 Mili Sec", "1 Sec", "2 Sec", "Unknown"};

namespace {

constexpr double kMsPerHour = 3600.0;  // km/h x ms / 3600 = m

// A value above FM_TIME_CLASS_UNKNOWN is shown as that class, so a stray number does not index
// past it.
const char* ClassText(uint32_t timeClass)
{
    return kFmTimeAccuracyText[timeClass <= FM_TIME_CLASS_UNKNOWN ? timeClass : FM_TIME_CLASS_UNKNOWN];
}

}  // namespace

// Error in ms grown by clock drift over the elapsed time, on top of a base error. With the drift
// word in hundredths of a ppm, 1000 s at word 50 (0.5 ppm) add 1000 * 50 / 100000 = 0.5 ms.
int32_t CalcTimeError(int32_t seconds, uint16_t driftWord, float* pError, float base)
{
    // Widened to 64 bits before the sign change, since negating the smallest int32_t would
    // overflow.
    const float s = static_cast<float>(seconds < 0 ? -static_cast<int64_t>(seconds) : seconds);
    *pError = s * static_cast<float>(driftWord) / 100000.0f + base;
    return 0;
}

// The finest class needs both a small error and a small uncertainty; a small error with a large
// uncertainty falls through to the next test. The last bound is inclusive, the others are not. A
// NaN error fails every comparison and ends as unknown.
uint32_t FmTimeAccuracyClassify(double errorMs, uint32_t uncertaintyUs)
{
    const double e = std::fabs(errorMs);
    if (e < FM_TIME_CLASS_0_MAX_MS && uncertaintyUs <= FM_TIME_CLASS_0_MAX_UNCERTAINTY_US) {
        return FM_TIME_CLASS_MICROSECOND;
    }
    if (e < FM_TIME_CLASS_1_MAX_MS) return FM_TIME_CLASS_MILLISECOND;
    if (e < FM_TIME_CLASS_2_MAX_MS) return FM_TIME_CLASS_SECOND;
    if (e <= FM_TIME_CLASS_3_MAX_MS) return FM_TIME_CLASS_TWO_SECONDS;
    return FM_TIME_CLASS_UNKNOWN;
}

// Modes 1 and 2 both need time of the one-second class or better. Mode 1 takes at least three
// satellites with ephemeris and an error below 300 km; mode 2 takes none and an error below 500
// km. One or two satellites fit neither, so good time, 100 km and 2 satellites give 3.
uint32_t FmStartModeDecide(const FmAidingInfo* pInfo)
{
    if (pInfo->timeAccuracyClass <= FM_TIME_CLASS_SECOND) {
        if (pInfo->refLocationErrorM <= 299999 && pInfo->validEphemerisNow > 2) return 1;
        if (pInfo->refLocationErrorM <= 499999 && pInfo->validEphemerisNow == 0) return 2;
    }
    return 3;
}

int32_t CheckPendingState(VlAgpsData* /*pData*/)
{
    return 0;
}

// The error comes from the calibration where possible: its uncertainty plus TCXO drift since it
// was taken. Without a calibration, or when the hardware time cannot be read or compared, it comes
// from the system clock's distance to initialTime.
int32_t CheckTimeAccuracy(VlAgpsData* pData)
{
    VlAgpsData* p = pData;
    p->aidingInfo.timeAccuracyClass = FM_TIME_CLASS_UNKNOWN;
    double e = FM_TIME_UNASSESSED_MS;
    uint32_t u = 0;
    uint32_t m = 0;
    VlTimeOffsetGetUS(&p->calibrationUncertainty, &u);
    VlTimeOffsetGetMS(&p->calibrationUncertainty, &m);
    bool fallback = p->calibrationTime.ticks == 0;
    // An uncertainty this large already decides the result, so the hardware time is not read.
    if (!fallback && m >= FM_TIME_CLASS_2_MAX_MS) {
        e = m;
    } else if (!fallback) {
        VlHardwareTimeRef reading{};
        int32_t s = 0;
        const AgpsTime calibrated = VlModeGpsTime(p->calibrationTime);
        AgpsTime now{};
        fallback = gVlModeSeams->getHardwareTime(p, &p->calibrationTime, &reading) < 0;
        if (!fallback) {
            now = VlModeGpsTime(reading);
            fallback = VlTimeDiffSec(&now, &calibrated, &s) < 0;
        }
        if (!fallback) {
            float error = 0.0f;
            CalcTimeError(s, static_cast<uint16_t>(p->tcxoTemperatureErr * 100.0f), &error, static_cast<float>(m));
            e = error;
        }
    }
    if (fallback) {
        AgpsTime now{};
        VlTimeSystemGet(&now);
        int32_t s = 0;
        VlTimeDiffSec(&now, &p->initialTime, &s);
        float error = 0.0f;
        CalcTimeError(s, static_cast<uint16_t>(p->active.rtcPpm * 1.5), &error,
                      static_cast<float>(p->engineTimeUncertaintyMs));
        e = error;
    }
    e = std::fabs(e);
    p->aidingInfo.timeAccuracyClass = FmTimeAccuracyClassify(e, u);
    FmServiceState& service = p->service;
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "CheckTimeAccuracy [errMS:%f][sysTime:%d]\n", e,
           static_cast<int>(service.pendingTimeSet));
    if (e >= FM_TIME_CLASS_1_MAX_MS && service.pendingTimeSet != 0) {
        // The adopted time counts from the next assessment; this one keeps its class.
        const uint32_t assessed = p->aidingInfo.timeAccuracyClass;
        const int32_t rc = FmAdoptCalibrationTime(p, &service.pendingTime);
        p->aidingInfo.timeAccuracyClass = assessed;
        // Cleared whatever the adoption returned, so a pending time is tried once. A failed
        // adoption still ends the caller's assessment through rc.
        service.pendingTimeSet = 0;
        return rc;
    }
    // An error exactly on the bound still counts as the two-second class, yet already asks for
    // time.
    if (e >= FM_TIME_CLASS_3_MAX_MS && service.pendingTimeSet == 0) return gVlModeSeams->requestTime(p);
    return 0;
}

// Counts the satellites predicted from ephemeris above the elevation at aheadSec from now. Their
// bits are only added to the mask, so the caller must clear it before the first call of a pass.
uint8_t CheckEphemerisAiding(VlAgpsData* pData, uint8_t elevationDeg, int32_t aheadSec)
{
    VlAgpsData* p = pData;
    FmUpdateData(p);
    VlHardwareTimeRef reading{};
    // Without a time there is nothing to predict at: no satellite counts.
    if (gVlModeSeams->getHardwareTime(p, &p->calibrationTime, &reading) < 0) return 0;
    VlModeRecord* m = VlModeRecordOf(p);
    m->latestHardwareTime = VlModeGpsTime(reading);
    AgpsTime t = m->latestHardwareTime;
    VlTimeAddSec(&t, aheadSec);
    AgpsAiding list{};
    // The result is not checked: the list starts zeroed, so a helper that adds nothing yields a
    // count of 0.
    gVlModeSeams->findSatsAboveHorizon(p->tracking, &t, elevationDeg * std::numbers::pi / 180.0, &list,
                                       FM_PREDICTION_SOURCES);
    uint8_t count = 0;
    const uint16_t n = list.count <= AGPS_AIDING_MAX_COUNT ? list.count : AGPS_AIDING_MAX_COUNT;
    for (uint16_t i = 0; i < n; ++i) {
        const AgpsAidingEntry& e = list.entries[i];
        if ((e.source & FM_EPHEMERIS_SOURCE_BITS) == 0) continue;
        count += 1;
        // PRN 1 sets bit 0 and PRN 32 bit 31. Other numbers are counted but not marked, as their
        // shift would not fit the 32-bit mask.
        if (e.prn >= 1 && e.prn <= 32) m->visibleEphemerisSatMask |= 1u << (e.prn - 1);
    }
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "calibration.tcxo [WeekNo:%d][Second:%d]\n", p->calibrationTime.week,
           static_cast<int>(p->calibrationTime.seconds));
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "currTime [WeekNo:%d][Second:%d]\n", t.week, static_cast<int>(t.seconds));
    return count;
}

// Estimates how far the receiver may have moved since its last position, then decides whether that
// position will do or a new one must be requested.
int32_t CheckRefLocation(VlAgpsData* pData)
{
    VlAgpsData* p = pData;
    FmAidingInfo& a = p->aidingInfo;
    int32_t result = 0;
    if (p->positionSource != VLAGPS_POSITION_SOURCE_NONE) {
        VlHardwareTimeRef reading{};
        result = gVlModeSeams->getHardwareTime(p, &p->calibrationTime, &reading);
        // A lost time base leaves at once, before any request, flag change or use of
        // supl_location. Other failures go on with the error estimate from before.
        if (result == FM_MODE_HW_TIME_LOST) return result;
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "CheckRefLocation calibration.tcxo [WeekNo:%d][Second:%d]\n",
               p->calibrationTime.week, static_cast<int>(p->calibrationTime.seconds));
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "CheckRefLocation currTime [WeekNo:%d][Second:%d][secondFrac:%d]\n",
               reading.week, static_cast<int>(reading.seconds), static_cast<int>(reading.nanoseconds));
        if (result >= 0) {
            VlModeRecord* m = VlModeRecordOf(p);
            m->latestHardwareTime = VlModeGpsTime(reading);
            int32_t d = 0;
            const int32_t diff = VlTimeDiffMS(&m->latestHardwareTime, &p->initialPositionTime, &d);
            VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "CheckRefLocation TimeFromLastPosition:%d\n", static_cast<int>(d));
            VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM,
                   "CheckRefLocation initialPositionTimestamp [WeekNo:%d][Second:%d][secondFrac:%d]\n",
                   p->initialPositionTime.week, static_cast<int>(p->initialPositionTime.seconds),
                   static_cast<int>(p->initialPositionTime.nanoseconds));
            // Stamps less than a millisecond apart also give d = 0. Raising it to 1 keeps the zero
            // test below for stamps with equal nanoseconds, which get no estimate.
            if (d == 0 && m->latestHardwareTime.nanoseconds != p->initialPositionTime.nanoseconds) d = 1;
            if (diff < 0 || d == 0) {
                a.refLocationErrorM = FM_REF_ERROR_NONE;
            } else {
                const float ms = std::fabs(static_cast<float>(d));
                // Distance covered at maximum speed: 100 km/h over 36000 ms gives 100 / 3600 *
                // 36000 = 1000 m.
                a.refLocationErrorM = static_cast<uint32_t>(p->maxSpeed / kMsPerHour * static_cast<double>(ms));
            }
            VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "CheckRefLocation refLocationErrorEstimateMeters:%d\n",
                   static_cast<int>(a.refLocationErrorM));
            // The marker for no estimate is left out, since adding to it would turn it into some
            // other value.
            if (p->positionSource == VLAGPS_POSITION_SOURCE_AUTONOMOUS && a.refLocationErrorM != FM_REF_ERROR_NONE) {
                a.refLocationErrorM += FM_AUTONOMOUS_EXTRA_ERROR_M;
            }
            if (a.refLocationErrorM > FM_MAX_REF_ERROR_M) a.refLocationErrorM = FM_REF_ERROR_NONE;
            gVlModeSeams->seedPosition(p);
        }
    }
    if (a.refLocationErrorM <= FM_HOT_START_MAX_REF_ERROR_M && a.validEphemerisAssisted != 0) {
        p->stateFlags.fetch_or(FM_STATE_REFERENCE_LOCATION);
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "CheckRefLocation refLocationErrorEstimateMeters < 125KM\n");
    } else {
        // The send's result replaces the earlier one. Clearing the source below makes the next
        // pass skip the estimate until a position source is set again.
        result = gVlModeSeams->requestPosition(p);
        p->newDataMask.fetch_and(~VL_AIDING_TYPE_POSITION);
        p->stateFlags.fetch_or(FM_STATE_REFERENCE_LOCATION);
        p->positionSource = VLAGPS_POSITION_SOURCE_NONE;
    }
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "CheckRefLocation supl_location:%d\n", static_cast<int>(supl_location));
    // Applied after the request decision, so it does not affect that; it does feed the start mode
    // chosen afterwards. The flag is used up by one pass.
    if (supl_location == 1) {
        a.refLocationErrorM = FM_SUPL_REF_ERROR_M;
        supl_location = 0;
    }
    return result;
}

int32_t UpdateAidingInfo(void*, void* context, int32_t previousResult)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(context);
    if (FmModeIsCancelled(p, previousResult)) return FM_MODE_CANCELLED;
    FmAidingInfo& a = p->aidingInfo;
    CheckPendingState(p);
    int32_t result = CheckTimeAccuracy(p);
    if (result >= 0) {
        // Cleared once here because both counts below add to it; it ends as the union of the two.
        VlModeRecordOf(p)->visibleEphemerisSatMask = 0;
        a.validEphemerisNow = CheckEphemerisAiding(p, 0, 0);
        // Must run before CheckRefLocation, which requests a new position when this count is zero.
        a.validEphemerisAssisted = CheckEphemerisAiding(p, p->agpsElevationLimitDeg[0], FM_EPHEMERIS_AHEAD_S);
        result = CheckRefLocation(p);
    }
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM,
           "Aiding Info: Time Accuracy (%s). Ref Location (%.2f KM). Num Of Valid Ephemeris (%d).",
           ClassText(a.timeAccuracyClass), a.refLocationErrorM / 1000.0, static_cast<int>(a.validEphemerisNow));
    // A start mode already chosen is kept. This runs even after a failed time check, then with the
    // counts and position error of an earlier pass.
    if (p->startMode == FM_START_MODE_NONE) p->startMode = FmStartModeDecide(&a);
    return result;
}
