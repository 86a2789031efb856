/*
 * Keeps the engine's GPS time as pairs of a chip tick count and the time it stood for, from which
 * the time of another tick follows by dividing the tick difference by the rate. Reports enter
 * through VlApgsHandleNewTime, which parks a whole record for FmAdoptCalibrationTime or applies an
 * accuracy report at once. Other functions correct the system clock from a snap, derive its bias
 * after a system time change, and resolve week numbers. Helpers ending in Locked expect the caller
 * to hold service.timeLock, and the maintenance thread is woken after that lock is released.
 */
#include "engine/core/engine_time.h"

#include <cmath>
#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/comm/comm_messages.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/drift_calibration.h"
#include "engine/core/hardware_init.h"
#include "engine/core/snap_service.h"
#include "engine/hardware/hardware_time.h"
#include "engine/runtime/event.h"
#include "engine/runtime/gps_time.h"

namespace {

// Whole-record writers and readers take the lock when it exists.
struct TimeGuard {
    // Copies the handle, so the destructor releases the very lock that was taken. Before
    // FmEngineTimeInit the handle is null and the guard does nothing.
    explicit TimeGuard(VlAgpsData* p) : lock(p->service.timeLock)
    {
        if (lock != nullptr) VlLock(lock);
    }
    ~TimeGuard()
    {
        if (lock != nullptr) VlLockRelease(lock);
    }
    // A copied guard would release the same lock twice.
    TimeGuard(const TimeGuard&) = delete;
    TimeGuard& operator=(const TimeGuard&) = delete;
    VlLockHandle lock;
};

// Leaves the tick count untouched; callers that need a matching pair must store the ticks
// themselves.
void SetGps(VlHardwareTimeRef* pRef, const AgpsTime& t)
{
    pRef->week = t.week;
    pRef->seconds = t.seconds;
    pRef->nanoseconds = t.nanoseconds;
}

AgpsTime GpsOf(const VlHardwareTimeRef& r)
{
    AgpsTime t{};
    t.week = r.week;
    t.seconds = r.seconds;
    t.nanoseconds = r.nanoseconds;
    return t;
}

// Moves the system time first and then latches the chip's ticks, so that the engine record pairs
// the new time with a tick read right after it. A refused system time leaves the record unchanged.
// If the tick read fails, the system time has already moved but the engine record keeps its old
// pair and uncertainty. The caller holds the lock.
int32_t SetTimeLocked(VlAgpsData* p, const AgpsTime& t, uint32_t uncertaintyMs)
{
    int32_t rc = VlTimeSystemSet(&t, 1);
    if (rc < 0) return rc;
    if (p->updateSystemTime != 0) VlTimeSystemUpdate();
    uint64_t ticks = 0;
    rc = VlHardwareTimeHwGet(p->hardware, &ticks);
    if (rc >= 0) {
        p->engineTime.ticks = ticks;
        SetGps(&p->engineTime, t);
        p->engineTimeUncertaintyMs = uncertaintyMs;
    }
    return rc;
}

// Stores the time and its uncertainty, then reads the tick that belongs to them. Keep the read
// close to the store: any delay between the two shifts every time later derived from this pair.
// The caller holds the lock.
int32_t UpdateCalibrationLocked(VlAgpsData* p, const AgpsTime& t, uint32_t uncertaintyMs)
{
    VlTimeOffsetSetMS(static_cast<int32_t>(uncertaintyMs), &p->calibrationUncertainty);
    SetGps(&p->calibrationTime, t);
    uint64_t ticks = 0;
    const int32_t rc = VlHardwareTimeHwGet(p->hardware, &ticks);
    if (rc >= 0) p->calibrationTime.ticks = ticks;
    return rc;
}

// The error the system clock gathered since the last known time (ms).
uint32_t ErrorGrowthMs(uint32_t elapsedMs, uint32_t ppm)
{
    // No elapsed time means no usable history, so a fixed 3000 ms is assumed in place of a perfect
    // clock.
    if (elapsedMs == 0) return FM_TIME_NO_HISTORY_MS;
    // Elapsed ms times ppm over a million: 100000 ms at 20 ppm gives 2000000, hence 2 ms. The
    // product is formed in 64 bits because two 32-bit factors can overflow 32.
    const uint64_t product = static_cast<uint64_t>(elapsedMs) * ppm;
    // Large products divide in two steps: 100000000 ms at 20 ppm gives 100000 * 20 / 1000 = 2000
    // ms. Parts of a second are dropped here, which hardly matters at such lengths.
    if (product > (uint64_t{1} << 30))
        return static_cast<uint32_t>(elapsedMs / 1000 * static_cast<uint64_t>(ppm) / 1000);
    return static_cast<uint32_t>(product / 1000000);
}

// Takes a report only if it is no less certain than the engine time; a worse one returns 0 with
// nothing changed and nobody woken. The engine time then becomes the current system time with its
// ticks, while the calibration pair takes the reported time. The uncertainty stored with the
// calibration is the estimated clock error plus the configured resolution, not the report's own
// figure.
int32_t HandleAccuracyTime(VlAgpsData* p, const FmTimeWithAccuracy& msg)
{
    // The report is in seconds and the engine's figure in milliseconds: 0.75 becomes 750.
    const uint32_t u = static_cast<uint32_t>(msg.uncertainty * 1000.0);
    FmServiceState& s = p->service;
    int32_t rc = 0;
    {
        TimeGuard guard(p);
        if (u > p->engineTimeUncertaintyMs) return 0;
        AgpsTime now{};
        VlTimeSystemGet(&now);
        // The reference is a pair: the hardware's ticks latched with the
        // system time. Its GPS time alone, on ticks of zero, would put every
        // capture timed from the engine time record a whole counter value
        // (from the chip's start) late.
        uint64_t ticks = 0;
        if (VlHardwareTimeHwGet(p->hardware, &ticks) >= 0) s.rtcRef.ticks = ticks;
        SetGps(&s.rtcRef, now);
        int32_t elapsed = 0;
        if (s.lastKnownTime.week != 0) VlTimeDiffMS(&now, &s.lastKnownTime, &elapsed);
        // A negative difference, from a clock that was set back, counts as zero and so takes the
        // no-history value.
        const uint32_t e = ErrorGrowthMs(elapsed > 0 ? static_cast<uint32_t>(elapsed) : 0, p->configured.rtcPpm);
        const uint32_t total = e + p->configured.rtcResolution;
        const uint32_t keep = p->engineTimeUncertaintyMs;
        p->engineTime = s.rtcRef;
        p->engineTimeUncertaintyMs = keep;
        p->aidingInfo.timeAccuracyClass = total;
        rc = UpdateCalibrationLocked(p, msg.time, total);
        if (rc >= 0) {
            // Restarts the base that FmTimeChangeNotifHandler extrapolates from. With t0 and t1
            // equal, the tick part begins at zero and only the marker's age counts.
            VlTimeGetMarker(&s.timeChange.m);
            s.timeChange.t0 = p->calibrationTime.ticks;
            s.timeChange.t1 = p->calibrationTime.ticks;
            s.timeChange.g0 = GpsOf(p->calibrationTime);
        }
        p->timeValid = 1;
    }
    return gFmServiceOutput->wakeMaintenance(p);
}

}  // namespace

// A repeated call keeps the existing lock and returns 0, so threads already using it are not
// disturbed.
int32_t FmEngineTimeInit(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (pData->service.timeLock != nullptr) return 0;
    return VlLockCreate(&pData->service.timeLock, "EngineTime");
}

// No thread may be inside a TimeGuard when this runs. A lock that was never created counts as
// success.
int32_t FmEngineTimeDestroy(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    return pData->service.timeLock != nullptr ? VlLockDestroy(&pData->service.timeLock) : 0;
}

int32_t VlAgpsSetTime(VlAgpsData* pData, uint16_t week, uint32_t second, uint32_t nanosecond, uint32_t uncertaintyMs)
{
    if (pData == nullptr) return -1;
    AgpsTime t{};
    t.week = week;
    t.seconds = second;
    t.nanoseconds = nanosecond;
    TimeGuard guard(pData);
    return SetTimeLocked(pData, t, uncertaintyMs);
}

// Pairs the given time with the chip's tick at the moment of the call. Use the MS or US form when
// the tick belonging to the time is already known.
int32_t UpdateCalibrationTime(VlAgpsData* pData, uint16_t week, uint32_t second, uint32_t nanosecond,
                              uint32_t uncertaintyMs)
{
    if (pData == nullptr) return -1;
    AgpsTime t{};
    t.week = week;
    t.seconds = second;
    t.nanoseconds = nanosecond;
    TimeGuard guard(pData);
    return UpdateCalibrationLocked(pData, t, uncertaintyMs);
}

// Stores a ready pair as it is, without reading the counter, so the ticks in ref must belong to
// its GPS time. UpdateCalibrationTimeUS differs only in the unit of the uncertainty.
int32_t UpdateCalibrationTimeMS(VlAgpsData* pData, VlHardwareTimeRef ref, int32_t uncertaintyMs)
{
    if (pData == nullptr) return -1;
    TimeGuard guard(pData);
    pData->calibrationTime = ref;
    return VlTimeOffsetSetMS(uncertaintyMs, &pData->calibrationUncertainty) < 0 ? -1 : 0;
}

int32_t UpdateCalibrationTimeUS(VlAgpsData* pData, VlHardwareTimeRef ref, uint32_t uncertaintyUs)
{
    if (pData == nullptr) return -1;
    TimeGuard guard(pData);
    pData->calibrationTime = ref;
    return VlTimeOffsetSetUS(uncertaintyUs, &pData->calibrationUncertainty) < 0 ? -1 : 0;
}

// Three payloads are told apart: none ends the running TIME update in the aiding manager, a record
// is parked, and an accuracy report is applied now. Any other kind returns -2.
int32_t VlApgsHandleNewTime(void* context, uint32_t, uint32_t, const void* pPayload)
{
    auto* pData = static_cast<VlAgpsData*>(context);
    if (pData == nullptr || pPayload == nullptr) return -1;
    const auto* msg = static_cast<const VlCommDataMsg*>(pPayload);
    if (msg->pData == nullptr) {
        // No time to give: the request is over.
        if (pData->adm != nullptr) {
            AgpsTime now{};
            VlTimeSystemGet(&now);
            uint32_t ended = 0;
            AdmEndUpdate(pData->adm, VL_AIDING_TYPE_TIME, &now, &ended);
        }
        return 0;
    }
    if (msg->kind == FM_TIME_KIND_RECORD) {
        // Worked on as a copy, because the payload belongs to the sender and the receive marker
        // has to be filled in.
        FmPendingTime record = *static_cast<const FmPendingTime*>(msg->pData);
        uint8_t valid = 0;
        DriftValid(pData, &valid, &record.time);
        // Remembers the arrival in seconds, so the adoption can add the time the record spent
        // waiting.
        VlTimeGetMarkerSec(&record.receiveMarker);
        TimeGuard guard(pData);
        pData->service.pendingTime = record;
        pData->service.pendingTimeSet = 1;
        // Only the GPS fields change here. The tick counts, the uncertainties and timeValid are
        // not touched until the record is adopted.
        SetGps(&pData->calibrationTime, record.time);
        SetGps(&pData->engineTime, record.time);
        return 0;
    }
    if (msg->kind == FM_TIME_KIND_ACCURACY) {
        return HandleAccuracyTime(pData, *static_cast<const FmTimeWithAccuracy*>(msg->pData));
    }
    return -2;
}

// Wraps the time in the message form and runs the handler directly. The payloads are locals, which
// works because the handler copies or finishes with them before it returns.
int32_t FmHandleNewTimeReport(VlAgpsData* pData, uint32_t kind, const AgpsTime* pTime, double uncertaintySeconds)
{
    if (pData == nullptr || pTime == nullptr) return -1;
    if (kind == FM_TIME_KIND_RECORD) {
        // A marker of zero is only a placeholder; the handler overwrites it in its copy.
        const FmPendingTime record{.time = *pTime, .uncertainty = uncertaintySeconds, .receiveMarker = 0};
        const VlCommDataMsg msg{.complete = 1, .kind = 1, .pData = &record};
        return VlApgsHandleNewTime(pData, 0, 0, &msg);
    }
    const FmTimeWithAccuracy report{.time = *pTime, .uncertainty = uncertaintySeconds};
    const VlCommDataMsg msg{.complete = 1, .kind = static_cast<uint8_t>(kind), .pData = &report};
    return VlApgsHandleNewTime(pData, 0, 0, &msg);
}

// Makes a parked time current: it is aged by its wait, then written to the calibration pair, the
// system time and the engine record under one lock, so no guarded reader sees a mix. The threads
// are told afterwards. When both the wake and the event are used, the event's result is returned.
int32_t FmAdoptCalibrationTime(VlAgpsData* pData, FmPendingTime* pPending)
{
    if (pData == nullptr || pPending == nullptr) return -1;
    const uint32_t u = static_cast<uint32_t>(pPending->uncertainty * 1000.0);
    if (pPending->receiveMarker != 0) {
        uint32_t now = 0;
        VlTimeGetMarkerSec(&now);
        // A record received at marker 100 and adopted at 107 moves forward 7 s. The caller's
        // record itself is changed, so adopting it a second time would add the wait again. A zero
        // marker means the time is taken as it stands.
        VlTimeAddSec(&pPending->time, static_cast<int32_t>(now - pPending->receiveMarker));
        FmClearPredictedElevations(pData);
    }
    {
        TimeGuard guard(pData);
        UpdateCalibrationLocked(pData, pPending->time, u);
        pData->aidingInfo.timeAccuracyClass = FM_TIME_ACCURACY_ONE_SECOND;
        SetTimeLocked(pData, pPending->time, u);
        pData->timeValid = 1;
    }
    int32_t rc = 0;
    if (pData->threadMant != nullptr) rc = gFmServiceOutput->wakeMaintenance(pData);
    if (pData->timeSyncEvent != nullptr) rc = VlEventSignal(pData->timeSyncEvent);
    return rc;
}

// After the operating system's clock changes, works out what the time should be from the last good
// base and stores its difference from the device clock as the bias. If the device clock can't be
// read, or no valid time is held, the bias stays, but the wake and the state flag below still
// follow their own conditions.
int32_t FmTimeChangeNotifHandler(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    AgpsTime device{};
    if (VlTimeDeviceGet(&device) >= 0) {
        TimeGuard guard(pData);
        FmServiceState& s = pData->service;
        if (pData->timeValid != 0 && (pData->stateFlags.load() & FM_STATE_HW_TIME_LOST) == 0) {
            AgpsTime g = s.timeChange.g0;
            uint32_t ageMs = 0;
            VlTimeGetMarkerAge(&s.timeChange.m, &ageMs);
            // Subtracting unsigned and then reading the result as signed gives a small negative
            // number when t1 lies before t0, not a huge positive one.
            const double ticks = static_cast<double>(static_cast<int64_t>(s.timeChange.t1 - s.timeChange.t0));
            // Without a rate the tick part is left out, which also avoids a division by zero.
            // Adding -0.0 leaves any sum unchanged.
            const double tickTerm = s.timeChange.tickRate != 0.0 ? ticks / s.timeChange.tickRate : -0.0;
            VlTimeAdd(&g, ageMs / 1000.0 + tickTerm);
            double bias = 0.0;
            VlTimeDiffDouble(&g, &device, &bias);
            VlTimeClockBiasSet(&bias);
            VlTimeClockPreviousBiasSet(&bias);
            s.lastKnownTime = g;
        }
        // Set before the wake below, so the maintenance thread finds the work when it runs.
        if (pData->initialTimeSave != 0) pData->maintenanceFlags.fetch_or(FM_MAINTENANCE_SAVE_TIMESTAMP);
    }
    if (pData->initialTimeSave != 0) gFmServiceOutput->wakeMaintenance(pData);
    if ((pData->stateFlags.load() & FM_STATE_STANDBY_IDLE) != 0) pData->stateFlags.fetch_or(FM_STATE_TIME_CHANGED);
    return 0;
}

void FmTimeChangeNotifCallback(void* context, uint32_t /*events*/, uint32_t /*mask*/)
{
    FmTimeChangeNotifHandler(static_cast<VlAgpsData*>(context));
}

// Computes the GPS time of the snap's start from the calibration pair and corrects the system time
// if the two differ by more than 5 s. Smaller differences are left alone, and a tick rate of zero
// ends the call without a correction.
int32_t FmUpdateRtcClock(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    uint32_t rate = 0;
    int32_t rc = VlHardwareTicksPerSecondGet(pData->hardware, &rate);
    if (rc < 0 || rate == 0) return rc;
    AgpsTime t{};
    {
        TimeGuard guard(pData);
        t = GpsOf(pData->calibrationTime);
        const int64_t ticks = static_cast<int64_t>(pData->snapRequest.startStamp.ticks - pData->calibrationTime.ticks);
        // With a rate of 1000000, a start 2000000 ticks after the calibration and a delay of 500
        // ms give the calibration time plus 1.5 s. The signed difference also covers a snap that
        // began before the calibration.
        VlTimeAdd(&t, static_cast<double>(ticks) / rate - pData->snapStartDelayMs / 1000.0);
    }
    AgpsTime system{};
    rc = VlTimeSystemGet(&system);
    if (rc < 0) return rc;
    double diff = 0.0;
    VlTimeDiffDouble(&t, &system, &diff);
    if (std::fabs(diff) > FM_RTC_CORRECTION_LIMIT_S) {
        VlTimeSystemSet(&t, 1);
        VlTimeSystemUpdate();
        pData->service.lastKnownTime = t;
        if (pData->initialTimeSave != 0) {
            pData->maintenanceFlags.fetch_or(FM_MAINTENANCE_SAVE_TIMESTAMP);
            // Unlike the time-change handler, this does not wake the maintenance thread itself; it
            // leaves a mark for after the capture.
            pData->maintenanceWakeAfterCapture = 1;
        }
    }
    return 0;
}

// Gives the current time from the chip, with one retry after a successful recovery, and falls back
// to the system time. The result stays negative in the fallback, so callers can tell the source
// although pOut was written. The same value is kept as the search time.
int32_t VlFmGetHardwareTime(VlAgpsData* pData, AgpsTime* pOut)
{
    if (pData == nullptr || pOut == nullptr) return -1;
    // Picks the reference anew on every read, since recovery may have changed it. The lock covers
    // only the copy, not the hardware call.
    auto read = [&](VlHardwareTimeRef* pTime) {
        VlHardwareTimeRef ref{};
        {
            TimeGuard guard(pData);
            ref = pData->timeValid != 0 ? pData->calibrationTime : pData->engineTime;
        }
        return VlHardwareTimeGet(pData->hardware, &ref, pTime);
    };
    VlHardwareTimeRef now{};
    int32_t rc = read(&now);
    if (rc < 0 && FmHardwareRecovery(pData, rc) >= 0) rc = read(&now);
    if (rc >= 0) {
        *pOut = GpsOf(now);
    } else {
        VlTimeSystemGet(pOut);
    }
    pData->service.searchTime = *pOut;
    return rc;
}

// Reads against the caller's own reference and retries once after recovery, pausing before and
// after it. A lost hardware time is returned at once, as a retry against the same reference can't
// bring it back; other recovery errors still allow the second read.
int32_t FmGetHardwareTime(VlAgpsData* pData, const VlHardwareTimeRef* pRef, VlHardwareTimeRef* pOut)
{
    if (pData == nullptr || pRef == nullptr || pOut == nullptr) return -1;
    constexpr uint32_t kPauseUs = 100000;
    int32_t rc = VlHardwareTimeGet(pData->hardware, pRef, pOut);
    if (rc >= 0 || rc == FM_HW_TIME_LOST) return rc;
    VlTimeSleep(kPauseUs);
    const int32_t recovered = FmHardwareRecovery(pData, rc);
    if (recovered == FM_HW_TIME_LOST) return recovered;
    VlTimeSleep(kPauseUs);
    return VlHardwareTimeGet(pData->hardware, pRef, pOut);
}

// Week 0 stands for no last known time, the same test HandleAccuracyTime uses. A null record
// answers 0, not an error.
int32_t RTCIsValid(const VlAgpsData* pData)
{
    return pData != nullptr && pData->service.lastKnownTime.week != 0 ? 1 : 0;
}

// Compares how far GPS time and the chip's counter moved since the last reference: 10.000 s
// against 9.999 s gives a bias update of 0.001 s. The new pair then becomes the reference, so each
// call measures just its own interval. A zero rate is refused with -3 before it could divide.
int32_t UpdateRtcBias(VlAgpsData* pData, uint16_t week, uint32_t second, uint32_t nanosecond, uint64_t ticks)
{
    if (pData == nullptr) return -1;
    uint32_t rate = 0;
    const int32_t rc = VlHardwareTicksPerSecondGet(pData->hardware, &rate);
    if (rc < 0 || rate == 0) return rc < 0 ? rc : -3;
    TimeGuard guard(pData);
    VlHardwareTimeRef& prev = pData->service.rtcRef;
    // The 16-bit difference survives a wrap of the week number: 0 after 65535 counts as 1. From
    // second 604799 to second 1 of the next week gives 604800 - 604798 = 2 s. The seconds become
    // doubles first because an unsigned difference would wrap.
    const double dGps = static_cast<int16_t>(week - prev.week) * 604800.0 +
                        (static_cast<double>(second) - static_cast<double>(prev.seconds)) + nanosecond * 1e-9 -
                        prev.nanoseconds * 1e-9;
    const double dHw = static_cast<double>(static_cast<int64_t>(ticks - prev.ticks)) / rate;
    VlTimeRtcBiasUpdate(dGps - dHw);
    prev.ticks = ticks;
    prev.week = week;
    prev.seconds = second;
    prev.nanoseconds = nanosecond;
    return rc;
}

int32_t UpdateTimeSyncDeltaTime(AgpsTime* pTime, uint32_t seconds, uint32_t nanoseconds)
{
    if (pTime == nullptr) return -1;
    const double step = seconds + nanoseconds * 1e-9;
    int32_t rc = VlTimeAdd(pTime, step);
    if (rc < 0) {
        // A refused addition is tried once more from week 1. The week is then no longer the
        // caller's and has to be resolved again, for example against a reference.
        pTime->week = 1;
        rc = VlTimeAdd(pTime, step);
    }
    return rc;
}

int32_t AutonomousWeekUpdateRollover(AgpsTime* pTime, const AgpsTime* pReference)
{
    if (pTime == nullptr || pReference == nullptr) return -1;
    constexpr int64_t kWeek = 604800;
    // Signed 64-bit values are needed because the difference may be negative.
    const int64_t ahead = static_cast<int64_t>(pTime->seconds) - static_cast<int64_t>(pReference->seconds);
    int32_t week = pReference->week;
    // Against week 2000, second 100, a time of 604700 is 604600 s ahead, more than half a week
    // (302400), so it belongs to week 1999. With the two seconds swapped the answer is 2001.
    // Exactly half a week keeps the reference's week.
    if (ahead > kWeek / 2) --week;
    if (ahead < -kWeek / 2) ++week;
    pTime->week = static_cast<uint16_t>(week);
    return 0;
}

int32_t AutonomousWeekUpdateRolloverBack(AgpsTime* pTime, const AgpsTime* pReference)
{
    if (pTime == nullptr || pReference == nullptr) return -1;
    // Against second 200, a time of 604000 exceeds 1100 and falls in the week before, while 1000
    // is within the 900 s margin and keeps the week. The following week is never chosen.
    pTime->week = static_cast<uint16_t>(pReference->week - (pTime->seconds > pReference->seconds + 900 ? 1 : 0));
    return 0;
}
