/*
 * Brings the chip up, resets it, recovers it and switches it off and on, and records in the shared
 * engine record what has to restart afterwards. FmInitializeHardware is the common base:
 * FmHardwareReset repeats it and stamps the time, and recovery, resume and power-on build on these
 * two. Failures are negative results, and FM_HW_TIME_LOST is kept apart from the others because it
 * leads to FmWakeupNotifHandler, whose own resets can lose the time base again. FmCreateTracking
 * touches no chip; it rebuilds prediction and navigation from the record.
 */
#include "engine/core/hardware_init.h"

#include <cstdio>
#include <cstring>

#include "engine/aiding/sat_prediction.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/daemon.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/snap_service.h"
#include "engine/core/subsystem_seams.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/hardware_time.h"
#include "engine/hardware/rf_front_end.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/history.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"

// Twenty failures at 200000 us add 4 s of sleep to the time the resets themselves take before
// FmRecoveryAfterSuspend gives up.
uint32_t gFmResumeRetrySleepUs = 200000;

namespace {

constexpr uint32_t kCalibrationUncertaintyMs = 100;
// Passed to SetLibgpsFlag: within these four the odd values report success and the even ones
// failure.
constexpr uint32_t kStatusPowerOff = 1001;
constexpr uint32_t kStatusPowerOffFailed = 1002;
constexpr uint32_t kStatusPowerOn = 1003;
constexpr uint32_t kStatusPowerOnFailed = 1004;
// As int16_t, 0x8000 is -32768. That one value means that no constraint is set, and
// FmCreateTracking then takes altitudeHint.
constexpr int16_t kNoAltitudeConstraint = static_cast<int16_t>(0x8000);

void Status(VlAgpsData* p, const char* text)
{
    gFmServiceOutput->sendStatus(p, text);
}

// The capture time reference restarts from a reference time record.
void RestartCaptureReference(VlAgpsData* p, const VlHardwareTimeRef& from)
{
    FmServiceState& s = p->service;
    VlTimeGetMarker(&s.captureMarker);
    s.captureStart.first = from;
    s.captureTicks = from.ticks;
}

// Bookkeeping shared by the recovery after suspend and the power-on.
void MarkHardwareRestarted(VlAgpsData* p)
{
    p->calibrationRestart = 1;
    p->hardwareTimeInvalid = 0;
    // Ends the loss that FmWakeupNotifHandler flagged. Other threads may change other bits of
    // these flag words at the same moment, so they are altered only by atomic and/or, never by a
    // plain store.
    p->stateFlags.fetch_and(~FM_STATE_HW_TIME_LOST);
    p->service.autonomousHwReset = 1;
    p->autonomousSearch = 0;
    p->requestFlags.fetch_or(FM_REQUEST_HW_RESET);
}

// Leaves calibrationUncertainty untouched. On the wake-up path a successful reset fills the time
// again; after a power-on it stays zero when FmHardwarePowerOn returns.
void CalibrationTimeClear(VlAgpsData* p)
{
    p->calibrationTime.ticks = 0;
    p->calibrationTime.week = 0;
    p->calibrationTime.seconds = 0;
    p->calibrationTime.nanoseconds = 0;
}

void StampPowerOn(VlAgpsData* p)
{
    VlTimeSystemGet(&p->lastPowerOn);
    VlTimeGetMarker(&p->lastPowerOnMarker);
}

// Compares only as many characters as the prefix has, so an identifier with a suffix still
// matches. The text must be terminated.
int32_t StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

}  // namespace

// Each step runs only if the ones before it succeeded, so the first failure reaches the mapping
// near the end. The TCXO stays off through reset, set-up and defaults and is enabled last.
int32_t FmInitializeHardware(VlAgpsData* pData)
{
    if (pData == nullptr || pData->hardware == nullptr) return -1;
    VlHardware* hw = pData->hardware;
    int32_t rc = VlHardwareTcxoDisable(hw);
    if (rc >= 0) rc = VlHardwareReset(hw, 0);
    if (rc >= 0) rc = VlHardwareInit(hw, 0);
    // Gets the address of hwAbort, not its value, so a flag raised by another thread during the
    // call is visible to it.
    if (rc >= 0) rc = VlHardwareInitRfFrontEnd(hw, 1, &pData->service.hwAbort);
    // An identifier that fills the whole array would have no terminator, and the comparison below
    // could read past its end.
    pData->systemId[VLAGPS_SYSTEM_ID_SIZE - 1] = '\0';
    if (StartsWith(pData->systemId, FM_DEFAULTS_TWICE_ID)) VlHardwareSetDefaults(hw);
    bool tcxoOn = false;
    if (rc >= 0) {
        rc = VlHardwareSetDefaults(hw);
        if (rc >= 0) {
            rc = VlHardwareTcxoEnable(hw);
            tcxoOn = rc >= 0;
        }
    }
    // Callers need to tell only two failures apart: a step that returned -5 comes out as -4108,
    // while -61 passes unchanged.
    if (rc < 0 && rc != FM_HW_TIME_LOST) rc = FM_HW_INIT_FAILED;
    if (tcxoOn) {
        // Every chip name the platform reports differs from this text, so
        // the AGC is on for every chip; kept as users have it.
        const char* name = nullptr;
        if (VlHardwareVersion(hw, &name) >= 0 && name != nullptr) {
            pData->agcByte = StartsWith(name, FM_AGC_OFF_VERSION) ? 0 : 1;
        }
    }
    // When this bring-up was itself started by the wake-up handling, wakeupDepth makes the call
    // return at once.
    if (rc == FM_HW_TIME_LOST) FmWakeupNotifHandler(pData);
    return rc;
}

// Up to three attempts, each running the whole chain of bring-up, drift, system time and
// calibration time; the first that gets through ends the loop. Otherwise the result of the last
// attempt is returned.
int32_t FmHardwareReset(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    int32_t rc = 0;
    for (uint32_t attempt = 0; attempt < FM_HW_RESET_ATTEMPTS; ++attempt) {
        rc = FmInitializeHardware(pData);
        if (rc >= 0) rc = VlHardwareDriftSet(pData->hardware, pData->snapRequest.clockDrift);
        AgpsTime now{};
        if (rc >= 0) rc = VlTimeSystemGet(&now);
        if (rc >= 0)
            rc = UpdateCalibrationTime(pData, now.week, now.seconds, now.nanoseconds, kCalibrationUncertaintyMs);
        if (rc >= 0) {
            // Time and uncertainty change together under the lock, so a reader holding it cannot
            // pair the new time with the old uncertainty. The slow chip calls above run outside
            // this scope.
            const VlAgpsLockScope lock(pData->service.timeLock);
            pData->engineTime = pData->calibrationTime;
            pData->engineTimeUncertaintyMs = kCalibrationUncertaintyMs;
            break;
        }
        if (rc == FM_HW_TIME_LOST) FmWakeupNotifHandler(pData);
    }
    return rc;
}

// Tries the hardware's own error handling first and resets only if that is not enough. With error
// -4104 and a handling result of 0 the mode goes on and 0 is returned; with error -4107 and the
// same 0 the chip is reset, modeCancel is set and -22 is returned.
int32_t FmHardwareRecovery(VlAgpsData* pData, int32_t error)
{
    if (pData == nullptr) return -1;
    FmServiceState& s = pData->service;
    if (error == FM_HW_TIME_LOST) {
        FmWakeupNotifHandler(pData);
        return FM_HW_TIME_LOST;
    }
    int32_t h = VlHardwareHandleError(pData->hardware, pData->snapRequest.clockDrift, static_cast<uint32_t>(error),
                                      s.captureCancelled, &s.hwAbort);
    // Must come before captureCancelled is cleared below, since a cancelled capture is to give no
    // status. Any error but the overrun reads as the watchdog, -4107 included.
    if (s.captureCancelled == 0) Status(pData, error == FM_HW_OVERRUN ? "Handle Overrun !" : "Handle WatchDog !");
    // An invalid hardware time forces the reset even when the handling above succeeded.
    if ((h < 0 && h != FM_HW_TIME_LOST) || (error != FM_HW_OVERRUN && error == FM_HW_TIME_INVALID)) {
        const int32_t reset = FmHardwareReset(pData);
        if (reset >= 0) {
            pData->modeCancel = 1;
            s.captureCancelled = 0;
            s.recoveryHappened = 1;
            return FM_HW_RESET_CANCELS_MODE;
        }
        // The failed reset's code replaces the earlier one. It may be FM_HW_TIME_LOST, which the
        // check below then catches; modeCancel is not set here.
        h = reset;
    }
    s.captureCancelled = 0;
    s.recoveryHappened = 1;
    if (h == FM_HW_TIME_LOST) {
        FmWakeupNotifHandler(pData);
        return FM_HW_TIME_LOST;
    }
    return h;
}

int32_t FmWakeupNotifHandler(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    FmServiceState& s = pData->service;
    // A time base lost again inside this handling (the resets below) is
    // the same loss: it must not start the handling once more.
    if (s.wakeupDepth != 0) return FM_HW_TIME_LOST;
    // Every return below has to set this back to 0, or all later losses would be taken for nested
    // ones and ignored.
    s.wakeupDepth = 1;
    pData->stateFlags.fetch_or(FM_STATE_HW_TIME_LOST);
    // Visible to hardware calls that were given its address. FmRecoveryAfterSuspend lowers it
    // again before its own resets, which receive the same address.
    s.hwAbort = 1;
    ResetNmeaQueue(pData);
    std::memset(&pData->snapRequest.aiding, 0, sizeof(pData->snapRequest.aiding));
    pData->navigationState = 1;
    pData->idleSkip = 1;
    pData->modeCancel = 1;
    VlHardwareResumeClear(pData->hardware);
    VlTimeClockRestorePreviousBias();
    VlTimePreviousRtcBiasSet();
    StampPowerOn(pData);
    CalibrationTimeClear(pData);
    const int32_t rc = FmRecoveryAfterSuspend(pData);
    if (rc == FM_HW_TIME_LOST) {
        s.wakeupDepth = 0;
        return FM_HW_TIME_LOST;
    }
    // Sent only after the recovery went through; a time base lost again returns above without a
    // status.
    Status(pData, "SR");
    pData->hotStartRepeat[0] = 0;
    pData->hotStartRepeat[1] = 0;
    pData->coarseSyncByte = 0;
    pData->idleSkip = 0;
    // Results from before the loss do not belong with those computed on the restarted time base.
    if (pData->fixHistory != nullptr) VlHistoryClear(pData->fixHistory);
    s.wakeupDepth = 0;
    return 0;
}

// Ends with 0 even if the chip never answered: after 20 failed calls of three attempts each, 60
// bring-ups in all, it goes on with the widened uncertainty. Only a time base lost again is
// returned as a failure.
int32_t FmRecoveryAfterSuspend(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    FmServiceState& s = pData->service;
    s.hwAbort = 0;
    for (uint32_t failures = 0;;) {
        const int32_t rc = FmHardwareReset(pData);
        if (rc == FM_HW_TIME_LOST) return FM_HW_TIME_LOST;
        if (rc >= 0) break;
        VlTimeSleep(gFmResumeRetrySleepUs);
        if (++failures == FM_HW_RESUME_FAILURES) {
            VlTimeOffsetSetMS(FM_HW_RESUME_UNCERTAINTY_MS, &pData->calibrationUncertainty);
            break;
        }
    }
    RestartCaptureReference(pData, pData->calibrationTime);
    VlTimeClockRestorePreviousBias();
    VlTimePreviousRtcBiasSet();
    MarkHardwareRestarted(pData);
    return 0;
}

// The execution count and the status text come before the chip is touched, so a failed attempt is
// counted and announced too; the outcome shows only in the flag and the result.
int32_t FmHardwarePowerOff(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    pData->idleOnExecutions += 1;
    VlSystemTime cal{};
    VlTimeSystemLocalGet(&cal);
    char text[VLAGPS_STATUS_TEXT_SIZE * 2];
    // Month and day count from 0, hence the + 1; %2d pads with a blank, so month 0 and day 4 of
    // 2024 print as "2024- 1- 5".
    std::snprintf(text, sizeof(text), "PWF extIdleOnCount=%d. ExcuteIdleOn=%d, time:%d-%2d-%2d %d:%2d:%2d:%2d\n",
                  static_cast<int>(pData->idleOnCommands.load()), static_cast<int>(pData->idleOnExecutions), cal.year,
                  cal.month + 1, cal.day + 1, cal.hour, cal.minute, cal.second, static_cast<int>(cal.microseconds));
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "============>>>>>>>>>>>>>idle on is enter\n");
    Status(pData, text);
    const int32_t rc = VlHardwarePowerOff(pData->hardware);
    SetLibgpsFlag(rc >= 0 ? kStatusPowerOff : kStatusPowerOffFailed);
    return rc;
}

int32_t FmHardwarePowerOn(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    pData->idleOffExecutions += 1;
    VlSystemTime cal{};
    // The clock's result starts the chain: if the local time cannot be read, the chip is not
    // powered and the power-on is reported as failed.
    int32_t rc = VlTimeSystemLocalGet(&cal);
    char text[VLAGPS_STATUS_TEXT_SIZE * 2];
    std::snprintf(text, sizeof(text), "PWN extIdleOffCount=%d. ExcuteIdleOff=%d, time:%d-%2d-%2d %2d:%2d:%2d:%2d\n",
                  static_cast<int>(pData->idleOffCommands.load()), static_cast<int>(pData->idleOffExecutions), cal.year,
                  cal.month + 1, cal.day + 1, cal.hour, cal.minute, cal.second, static_cast<int>(cal.microseconds));
    Status(pData, text);
    StampPowerOn(pData);
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "============>>>>>>>>>>>>>idle off is enter\n");
    if (rc >= 0) rc = VlHardwarePowerOn(pData->hardware);
    if (rc >= 0) rc = VlHardwarePowerOn(pData->hardware);
    if (rc < 0) {
        SetLibgpsFlag(kStatusPowerOnFailed);
        pData->powerOnPending = 0;
        return rc;
    }
    // Reports power only. A bring-up that fails after this point is seen in the return value, not
    // in the flag.
    SetLibgpsFlag(kStatusPowerOn);
    rc = FmInitializeHardware(pData);
    if (rc >= 0) rc = VlHardwareDriftSet(pData->hardware, pData->snapRequest.clockDrift);
    if (rc >= 0) {
        // FmInitializeHardware stamps no time, unlike FmHardwareReset, so the capture reference
        // continues from the last engine time and the calibration time is cleared.
        RestartCaptureReference(pData, pData->engineTime);
        CalibrationTimeClear(pData);
        MarkHardwareRestarted(pData);
        if (pData->driftFilePresent == 0 || pData->driftInvalid != 0) pData->stateFlags.fetch_or(FM_STATE_TIME_CHANGED);
    }
    pData->powerOnPending = 0;
    return rc;
}

int32_t FmCreateTracking(VlAgpsData* pData)
{
    if (pData == nullptr || pData->tracking == nullptr) return -1;
    const int32_t altitude = pData->altitudeConstraint != kNoAltitudeConstraint
                                 ? pData->altitudeConstraint
                                 : static_cast<int32_t>(pData->altitudeHint);
    int32_t rc = 0;
    // The block is allocated once and stays in the record, so later rebuilds set up the same
    // memory again.
    if (pData->predictedSatInfo == nullptr && pData->adm != nullptr) {
        rc = VlMemoryAllocateEx(&pData->predictedSatInfo, VlPredictedSatInfoSizeof(), "PredictedSatInfo",
                                "PredictedSatInfo", __FILE__, __LINE__);
        if (rc < 0) return rc;
    }
    if (pData->predictedSatInfo != nullptr) {
        rc = VlPredictedSatInfoCreate(static_cast<VlPredictedSatInfo*>(pData->predictedSatInfo), pData->adm,
                                      pData->active.elevationValidityPeriod);
        if (rc < 0) return rc;
    }
    uint32_t flags = 0;
    // A one-time request: 2 sets bit 0 for this rebuild and is then consumed, so the next rebuild
    // does not repeat it. Other values are left alone.
    if (pData->navReset == 2) {
        flags |= 1;
        pData->navReset = 0;
    }
    // The navigation takes its origin in ECEF and works in the flow
    // manager's pad: the position seed the modes copied from the current
    // position, else the last valid position (geodetic: rad, rad, m).
    const double* seed = pData->service.positionSeedEcef;
    double origin[3] = {0.0, 0.0, 0.0};
    // All three zero is the centre of the Earth in ECEF, where no receiver can be, so it can stand
    // for "no seed". One non-zero coordinate is enough to use it.
    if (seed[0] != 0.0 || seed[1] != 0.0 || seed[2] != 0.0) {
        std::memcpy(origin, seed, sizeof origin);
    } else {
        const double lla[3] = {pData->lastValidLatitude, pData->lastValidLongitude, pData->altitudeHint};
        Lla2EcefC(lla, origin);
    }
    // Clamped before narrowing: 40000 becomes 32767, where a bare cast would wrap to -25536.
    const int16_t altitudeHint =
        static_cast<int16_t>(altitude < INT16_MIN ? INT16_MIN : (altitude > INT16_MAX ? INT16_MAX : altitude));
    rc = VlTrackingCreate(pData->tracking, pData->workPad, pData->workPadSize,
                          static_cast<VlPredictedSatInfo*>(pData->predictedSatInfo), 0.0f, origin[0], origin[1],
                          origin[2], pData->fixHistory, pData->active.navPlatformType,
                          pData->active.staticNavEntrySpeed, &pData->runContext, 1, altitudeHint, flags, 0,
                          static_cast<VlHeightDatabase*>(pData->heightDatabase));
    // The clear above wiped the operator mode the filter and regression tune by.
    pData->tracking->kvraMode = pData->kvraMode;
    return rc;
}
