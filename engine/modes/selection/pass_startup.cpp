/*
 * Runs the opening states of a selection pass on one engine record. The start-up takes request
 * bits atomically and serves them in table order, collecting which aiding types were cleared or
 * need saving, and hands both masks to the aiding manager at the end. The standby stores a pair of
 * RTC and GPS times before it parks; the calibration seed later uses that pair to carry GPS time
 * across the gap. The initialisation seeds first and then branches on the last command, which the
 * start-up has only reported. Clock fields shared with other threads are changed under the time
 * lock.
 */
#include "engine/modes/selection/pass_startup.h"

#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/aiding/almanac.h"
#include "engine/aiding/almanac_builtin.h"
#include "engine/comm/comm_mgr.h"
#include "engine/core/agps_init.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/commands.h"
#include "engine/core/drift_calibration.h"
#include "engine/core/engine_messages.h"
#include "engine/core/hardware_init.h"
#include "engine/core/priority_manager.h"
#include "engine/core/subsystem_seams.h"
#include "engine/modes/selection/aiding_assessment.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/selection/mode_selection.h"
#include "engine/runtime/event.h"
#include "engine/runtime/files.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/log.h"
#include "engine/runtime/thread.h"

namespace {

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// Replaces the GPS part only; ticks keeps its value.
void SetGpsTime(VlHardwareTimeRef* pRef, const AgpsTime& t)
{
    pRef->week = t.week;
    pRef->seconds = t.seconds;
    pRef->nanoseconds = t.nanoseconds;
}

// Takes one request bit: true when it was set (and is now clear).
bool TakeRequest(VlAgpsData* p, uint32_t bit)
{
    // fetch_and returns the old flags, so testing and clearing are one atomic step and a bit
    // raised meanwhile by another thread is not lost. With flags 0x82 and bit 0x80 the result is
    // true and 0x2 remains.
    return (p->requestFlags.fetch_and(~bit) & bit) != 0;
}

// What the start-up gathers while it serves the requests.
struct StartupMasks {
    // Filled by the reset helpers through the pointer they are given, whereas save is set by the
    // code here.
    uint32_t cleared;  // aiding types the resets cleared
    uint32_t save;     // aiding types to save
};

// Reports the code without clearing it: AutomaticSMInit still needs lastCommand to tell a
// command's pass from others.
void ReportLastCommand(VlAgpsData* p)
{
    const uint32_t code = p->lastCommand.load();
    if (code < 1 || code > VLAGPS_CMD_MAX || p->testMode.load() != 0) return;
    VlCommandMessage done{};
    done.code = code;
    done.argument = 0;
    done.value = p->commandsReceived.load();
    VlCommMessageBundle bundle{};
    bundle.count = 1;
    bundle.messages[0].id = VL_MSG_COMMAND;
    bundle.messages[0].payload = &done;
    VlCommMgrSend(p->commMgr, &bundle, nullptr);
}

// The almanac file is checked unless an idle transition says the file
// already is what it was.
bool AlmanacCheckDue(VlAgpsData* p, VlModeRecord* m)
{
    // Besides deciding, this can use up the deleteAiding mark, so call it once per pass and only
    // when the answer is acted upon.
    const uint32_t current = p->modeState;
    const uint32_t previous = p->previousModeState;
    if (current == 5) return false;
    if (previous == 4 && (current == 5 || current == 6)) return false;
    // The mark works once. After a clearing, the first move from 5 to 6 skips the check, so the
    // cleared almanac is not rebuilt there; a later pass in the same states checks again.
    if (current == 6 && previous == 5 && m->deleteAiding == 1) {
        m->deleteAiding = 0;
        return false;
    }
    return true;
}

void ServeAlmanac(VlAgpsData* p, StartupMasks* pMasks)
{
    VlModeRecord* m = VlModeRecordOf(p);
    VlAgpsAlmanacCollection loaded{};
    char path[VLFILE_PATH_SIZE];
    // Leaves before the request is taken, so without a path bit 0x2 stays set for a later pass.
    if (VlAgpsAlmanacFilePath(p, path, sizeof path) < 0) return;
    if (TakeRequest(p, 0x2)) {
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "AutomaticSMStartup Clearing almanac\n");
        // Only a file that was read whole is worth keeping.
        if (VlAidingAlmanacLoadVlBinary(&loaded, path) >= 0 && VlCheckAlmancValid(&loaded) != 0) {
            m->almanacBackup = loaded;
        }
        // Comes after the file was read, so the backup holds the almanac as it was before the
        // clearing. An invalid file leaves the earlier backup in place.
        ResetAlmanac(p, &pMasks->cleared);
        pMasks->save |= 0x1;
        // Makes AlmanacCheckDue skip one later check. The return below likewise keeps this pass
        // from rebuilding what was just cleared.
        m->deleteAiding = 1;
        return;
    }
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "AutomaticSMStartup [currentState:%d][PreState:%d][bDeleteAiding:%d]\n",
           static_cast<int>(p->modeState), static_cast<int>(p->previousModeState), static_cast<int>(m->deleteAiding));
    if (!AlmanacCheckDue(p, m)) return;
    const int32_t backupValid = VlCheckAlmancValid(&m->almanacBackup);
    // Stays true when the file does not exist. An existing file clears it only if it both loads
    // and validates; a failed load counts as invalid without looking at the contents.
    bool rebuild = true;
    if (VlFileIsExists(path) != 0) {
        const int32_t rc = VlAidingAlmanacLoadVlBinary(&loaded, path);
        const int32_t valid = rc >= 0 ? VlCheckAlmancValid(&loaded) : 0;
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "AutomaticSMStartup 22 [VlCheckAlmancValid:%d][bAlmanacBackUpValid:%d]\n",
               static_cast<int>(valid), static_cast<int>(backupValid));
        rebuild = valid == 0;
    }
    if (rebuild) SaveAndSetAlmanac(p, backupValid, path);
}

// D = S - O; up: engine time and system time + D; down: - D; O ends at S.
void ClockBiasStep(VlAgpsData* p, bool up)
{
    // With S = 5 s and O = 2 s, D is 3 s: an engine time of 1000 s becomes 1003 s going up or 997
    // s going down, and O becomes 5 s either way.
    AgpsTime d = p->clockBiasOffset;
    // Fails when the offset exceeds the step, for example 5 s less one week. Nothing moves then,
    // yet the request bit is already used up.
    if (VlTimeDecrement(&d, &p->calibrationUncertainty) < 0) return;
    AgpsTime t{};
    VlTimeSystemGet(&t);
    {
        // The engine time and its offset change under one lock, so a reader holding it sees both
        // before the step or both after. Without a lock object the step runs unlocked.
        VlLockHandle lock = p->service.timeLock;
        if (lock != nullptr) VlLock(lock);
        AgpsTime engine = VlModeGpsTime(p->engineTime);
        if (up) {
            VlTimeIncrement(&engine, &d);
        } else {
            VlTimeDecrement(&engine, &d);
        }
        SetGpsTime(&p->engineTime, engine);
        // Added in both directions, since O + (S - O) = S regardless of which way the clock moves.
        VlTimeIncrement(&p->calibrationUncertainty, &d);
        if (lock != nullptr) VlLockRelease(lock);
    }
    if (up) {
        VlTimeIncrement(&t, &d);
    } else {
        VlTimeDecrement(&t, &d);
    }
    VlTimeSystemSet(&t, 1);
    if (p->updateSystemTime != 0) VlTimeSystemUpdate();
}

// Expects the caller to have cleared the bit already. Work for later in the pass can be queued by
// raising a bit that stands further on in the order table.
void ServeRequest(VlAgpsData* p, uint32_t bit, StartupMasks* pMasks)
{
    VlModeRecord* m = VlModeRecordOf(p);
    switch (bit) {
        case 0x80: {
            ResetNmeaQueue(p);
            gVlModeSeams->clearNavResults(p);
            m->resultsCleared = 1;
            RawResults none{};
            AgpsAiding empty{};
            // Sent after the queue and the stored results are cleared, so an empty result set
            // follows the old ones.
            VlAgpsHandleResults(p, &none, nullptr, &empty, 0);
            break;
        }
        case 0x100:
            // The seed must be in place first, because the navigation context is built from it.
            // Without a current position the earlier seed is kept.
            gVlModeSeams->seedPosition(p);
            gVlCoreSeams->createTracking(p);
            break;
        case 0x4:
            ResetIonosphere(p, &pMasks->cleared);
            pMasks->save |= 0x4;
            break;
        // Relies on 0x100000 standing after 0x8 in kFmStartupRequestOrder; moved ahead of it, the
        // position time would survive until the next pass.
        case 0x8:
            ResetEphemeris(p, &pMasks->cleared);
            pMasks->save |= 0x2;
            // The position's time goes with the ephemeris, later in this pass.
            p->requestFlags.fetch_or(0x100000);
            break;
        case 0x400000:
            ResetBits(p, &pMasks->cleared);
            pMasks->save |= 0x200;
            break;
        case 0x10:
            ResetTLM(p, &pMasks->cleared);
            pMasks->save |= 0x400;
            break;
        case 0x20: {
            const int32_t rc = ResetTime(p);
            // One retry, and only if the recovery succeeds. The result of the second attempt is
            // not looked at.
            if (rc < 0 && FmHardwareRecovery(p, rc) >= 0) ResetTime(p);
            break;
        }
        case 0x40:
            ResetInitialPosition(p);
            break;
        case 0x100000:
            VlTimeZERO(&p->initialPositionTime);
            break;
        case 0x200:
            m->timeSyncPass = 0;
            break;
        case 0x2000:
        case 0x4000: {
            // If both bits are set, 0x4000 is served second and its settings win. Bit 0x2000
            // restores the configured aiding mask instead of clearing it.
            m->ultraHighSensitivity = bit == 0x4000 ? 1 : 0;
            m->trackingSensitivity = FM_TRACKING_SENSITIVITY_DEFAULT;
            VlAgpsSettingsGuard guard(p);
            p->active.aidingDisable = bit == 0x4000 ? FM_UHS_AIDING_DISABLE : p->configured.aidingDisable;
            break;
        }
        case 0x80000:
            gVlModeSeams->clearSatellitesResults(p);
            break;
        case 0x400: {
            VlLockHandle lock = p->service.timeLock;
            if (lock != nullptr) VlLock(lock);
            // Served before the clock-bias rows, so when both are requested the step starts from
            // the commanded offset.
            p->calibrationUncertainty = p->commandedUncertainty;
            if (lock != nullptr) VlLockRelease(lock);
            break;
        }
        case FM_REQUEST_CLOCK_BIAS_UP:
        case FM_REQUEST_CLOCK_BIAS_DOWN:
            ClockBiasStep(p, bit == FM_REQUEST_CLOCK_BIAS_UP);
            break;
        case 0x200000: {
            uint8_t changed = 0;
            VlJobsExecutorSetOwner(p->jobe, 0, &changed);
            VlJobsExecutorSetOwner(p->jenf, 0, &changed);
            break;
        }
        default:
            break;
    }
}

}  // namespace

// The order matters: the cancel comes before any reset, the almanac is checked even when no bit is
// set, and the masks are used only once the loop has filled them. The result is 0 whatever the
// state before returned.
int32_t AutomaticSMStartup(void*, void* context, int32_t)
{
    VlAgpsData* p = Rec(context);
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "this is AutomaticSMStartup enter");
    VlModeRecordOf(p)->autonomousRetries = 0;
    if (p->testMode.load() == 1) p->stateFlags.fetch_and(~FM_STATE_HEIGHT_DATABASE);
    FmSetBasePriority(p, p->basePriority[0]);
    ReportLastCommand(p);
    StartupMasks masks{};
    if (TakeRequest(p, 0x40000)) gVlModeSeams->snapCancelImmediately(p);
    ServeAlmanac(p, &masks);
    for (uint32_t bit : kFmStartupRequestOrder) {
        // These two were handled above and would otherwise be taken again if raised in the
        // meantime.
        if (bit == 0x40000 || bit == 0x2) continue;
        uint32_t take = bit;
        // The shared row falls back to the step down only when no step up is pending. With 0x18000
        // set, this pass steps up and leaves 0x10000 for the next one.
        if (bit == FM_REQUEST_CLOCK_BIAS_UP && (p->requestFlags.load() & FM_REQUEST_CLOCK_BIAS_UP) == 0) {
            take = FM_REQUEST_CLOCK_BIAS_DOWN;
        }
        if (TakeRequest(p, take)) ServeRequest(p, take, &masks);
    }
    AgpsTime now{};
    VlTimeSystemGet(&now);
    // FmUpdateData stands between the forced update and the forced refresh, and both get the same
    // time. They are skipped when nothing was cleared, while FmUpdateData runs regardless.
    if (masks.cleared != 0) AdmForceUpdate(p->adm, masks.cleared, &now);
    FmUpdateData(p);
    if (masks.cleared != 0) AdmForceRefresh(p->adm, masks.cleared, &now);
    // The types are registered before the maintenance thread is signalled, so it finds the request
    // when it wakes.
    if (masks.save != 0) {
        AdmSaveRequest(p->adm, masks.save);
        if (p->threadMant != nullptr) {
            FmDpmStop(p, p->threadMant);
            FmDpmStart(p, p->threadMant, 2, 0, 2);
            VlThreadEventSignal(p->threadMant);
        }
    }
    return 0;
}

// Parks the calling thread until the event, a failed wait or a stop. An already cancelled pass
// returns before anything is changed.
int32_t GoToStandby(void*, void* context, int32_t previousResult)
{
    VlAgpsData* p = Rec(context);
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "now enter goto standby");
    if (FmModeIsCancelled(p, previousResult)) return FM_MODE_CANCELLED;
    VlModeRecord* m = VlModeRecordOf(p);
    // Read next to the GPS time so that the two describe the same moment; InitCalibrationTime adds
    // the RTC time elapsed since then. If the hardware gives no time, the zero week marks the pair
    // as unusable.
    VlRtcTimeGet(&m->standbyRtc);
    VlHardwareTimeRef reading{};
    m->standbyGps =
        gVlModeSeams->getHardwareTime(p, &p->calibrationTime, &reading) >= 0 ? VlModeGpsTime(reading) : AgpsTime{};
    AgpsTime system{};
    VlTimeSystemGet(&system);
    VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_FM, "standby at RTC %u s, system time %u:%u", m->standbyRtc.seconds,
           static_cast<unsigned>(system.week), system.seconds);
    *gVlModeSeams->fixValidSinceStandby(p) = 0;
    const bool powerOff = (p->stateFlags.load() & FM_STATE_STANDBY_IDLE) != 0;
    if (powerOff) gVlModeSeams->hardwarePowerOff(p);
    p->hotStartRepeat[0] = 0;
    p->hotStartRepeat[1] = 0;
    p->coarseSyncByte = 0;
    // Must precede raising FM_STATE_STANDBY: a waker that waits for that flag signals afterwards,
    // and a later reset would wipe out its signal.
    if (p->modeSwitchEvent != nullptr) VlEventReset(p->modeSwitchEvent);
    p->stateFlags.fetch_or(FM_STATE_STANDBY);
    // Woken by "ModeSwitch"; the stop bit is looked at every second, since a
    // stop from a signal handler sets only the flags.
    int32_t rc = p->modeSwitchEvent != nullptr ? -15 : -1;
    while (rc == -15) {
        // Looked at before the first wait as well, so a stop that is already set does not cost a
        // full period.
        if ((p->stateFlags.load() & FM_STATE_STOP) != 0) {
            rc = FM_MODE_CANCELLED;
            break;
        }
        rc = VlEventWait(p->modeSwitchEvent, FM_STANDBY_STOP_CHECK_US);
    }
    if (p->threadMant != nullptr) VlThreadEventSignal(p->threadMant);
    p->stateFlags.fetch_and(~FM_STATE_STANDBY);
    p->requestFlags.fetch_and(~FM_REQ_STANDBY);
    p->initialPositionWord = 0;
    // The idle bit is read afresh because flags can change while parked. A stopping engine is not
    // powered up again.
    if ((p->stateFlags.load() & FM_STATE_STANDBY_IDLE) != 0 && (p->stateFlags.load() & FM_STATE_STOP) == 0) {
        // From here the state's result is that of the power-up, not of the wait.
        rc = gVlModeSeams->hardwarePowerOn(p);
        // Without usable drift data the pass is forced to a cold start, which also discards the
        // initial time. The flag may have been raised elsewhere too, hence the separate test
        // below.
        if (p->driftFilePresent == 0 || p->driftInvalid != 0) p->stateFlags.fetch_or(FM_STATE_FORCE_AUTONOMOUS);
        if ((p->stateFlags.load() & FM_STATE_FORCE_AUTONOMOUS) != 0) {
            gFmExitToAutonomous(p);
            p->timeValid = 0;
            VlTimeZERO(&p->initialTime);
            m->autonomousFreshSearch = 1;
        }
        p->stateFlags.fetch_and(~(FM_STATE_STANDBY_IDLE | FM_STATE_FORCE_AUTONOMOUS | FM_STATE_HW_TIME_LOST));
    }
    return rc;
}

int32_t SeedPosition(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    const double* current = pData->service.lastPositionEcef;
    // Exactly zero in all three coordinates means no position, as that is the centre of the Earth.
    // A single zero coordinate is valid.
    if (current[0] == 0.0 && current[1] == 0.0 && current[2] == 0.0) return -3;
    std::memcpy(pData->service.positionSeedEcef, current, sizeof pData->service.positionSeedEcef);
    return 0;
}

// Picks the best time available: standby GPS time plus RTC, else the clock with an error grown
// since the initial time, else the same clock with 3000 ms. It does nothing if a calibration
// exists and no restart is asked for.
int32_t InitCalibrationTime(VlAgpsData* pData)
{
    VlAgpsData* p = pData;
    VlModeRecord* m = VlModeRecordOf(p);
    if (p->calibrationTime.ticks != 0 && p->calibrationRestart == 0) return 0;
    AgpsTime t{};
    if (p->calibrationRestart != 0) {
        // A restart counts from the last power-on plus the marker's age instead of reading the
        // system time.
        t = p->lastPowerOn;
        uint32_t ageMs = 0;
        VlTimeGetMarkerAge(&p->lastPowerOnMarker, &ageMs);
        VlTimeAddMs(&t, static_cast<int32_t>(ageMs));
    } else {
        VlTimeSystemGet(&t);
    }
    // Kept apart from t, which the standby branch may replace, so the default seed still starts
    // from the plain clock.
    m->seedTime = t;
    p->calibrationRestart = 0;
    // The default: the seed time with the error of an unknown history.
    auto seedDefault = [p, m] {
        const AgpsTime& seed = m->seedTime;
        const int32_t rc =
            gVlModeSeams->updateCalibrationTime(p, seed.week, seed.seconds, seed.nanoseconds, FM_SEED_UNCERTAINTY_MS);
        m->referenceCalibration = p->calibrationTime;
        return rc;
    };
    if (p->initialTime.week == 0) return seedDefault();
    int32_t s = 0;
    int32_t diff = VlTimeDiffSec(&t, &p->initialTime, &s);
    // Both halves of the pair are needed. The branch replaces t, s and diff together, so the error
    // below covers only the time since standby.
    if (m->standbyGps.week != 0 && m->standbyRtc.seconds != 0) {
        AgpsTime rtcNow{};
        VlRtcTimeGet(&rtcNow);
        double dt = 0.0;
        diff = VlTimeDiffDouble(&rtcNow, &m->standbyRtc, &dt);
        const float elapsed = static_cast<float>(dt);
        t = m->standbyGps;
        VlTimeAdd(&t, elapsed);
        s = static_cast<int32_t>(elapsed);
    }
    if (diff < 0) return seedDefault();
    float e = 0.0f;
    // rtcPpm 20 gives a drift word of 30. After 3600 s the error is 1.08; adding 1 and truncating
    // gives 2, so the stated uncertainty is at least 1 ms.
    CalcTimeError(s, static_cast<uint16_t>(p->active.rtcPpm * 1.5), &e, 0.0f);
    const int32_t rc =
        gVlModeSeams->updateCalibrationTime(p, t.week, t.seconds, t.nanoseconds, static_cast<uint32_t>(e + 1.0f));
    if (rc < 0) return seedDefault();
    m->referenceCalibration = p->calibrationTime;
    return rc;
}

int32_t AutomaticSMInit(void*, void* context, int32_t)
{
    VlAgpsData* p = Rec(context);
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "AutomaticSMInit is enter");
    // Runs for a command's pass too. Its result only decides whether the first aiding is waited
    // for, and a failed seed does not fail the state.
    const int32_t rc = InitCalibrationTime(p);
    if (p->lastCommand.load() != FM_LAST_COMMAND_NONE) {
        // A command's pass keeps the summary and the navigation context.
        p->lastCommand = FM_LAST_COMMAND_NONE;
        return 0;
    }
    gVlModeSeams->seedPosition(p);
    p->aidingInfo.timeAccuracyClass = FM_TIME_CLASS_UNKNOWN;
    p->aidingInfo.refLocationErrorM = FM_REF_ERROR_NONE;
    p->aidingInfo.validEphemerisNow = 0;
    p->aidingInfo.validEphemerisAssisted = 0;
    gVlCoreSeams->createTracking(p);
    VlModeRecord* m = VlModeRecordOf(p);
    // The mark is dropped before waiting, so a cancelled or failed wait is not repeated. A failed
    // calibration leaves it set for a later pass.
    if (rc >= 0 && m->initialWaitPending != 0) {
        m->initialWaitPending = 0;
        constexpr uint32_t kTypes[] = {VL_AIDING_TYPE_ALMANAC, VL_AIDING_TYPE_EPHEMERIS, VL_AIDING_TYPE_TLM,
                                       VL_AIDING_TYPE_IONOSPHERE};
        for (uint32_t type : kTypes) {
            const int32_t wait = gVlModeSeams->waitForInitialUpdate(p, FM_INITIAL_WAIT_US, type);
            // The cancel byte is tested too, since a cancel can arrive while a wait ends normally.
            // Other failures just end the waiting, and what did arrive is still adopted below.
            if (wait == FM_MODE_CANCELLED || p->modeCancel.load() == 1) return FM_MODE_CANCELLED;
            if (wait < 0) break;
        }
        FmUpdateData(p);
    }
    return 0;
}

// useBackup must be exactly 1 to select the backup. The engine gets the same records that were
// written to the file.
int32_t SaveAndSetAlmanac(VlAgpsData* pData, int32_t useBackup, const char* path)
{
    if (pData == nullptr || path == nullptr) return -3;
    VlModeRecord* m = VlModeRecordOf(pData);
    VlAgpsAlmanacCollection built{};
    const VlAgpsAlmanacCollection* pColl = &m->almanacBackup;
    VlFileMkDir(path);
    if (useBackup == 1) {
        VlSaveAlmanacFile(path, m->almanacBackup.records);
    } else {
        VlSaveAlmanacFile(path, VlAlmDefined);
        // Copies the records only; the other fields are set by hand, with the week taken from the
        // entry for PRN 32.
        std::memcpy(built.records, VlAlmDefined, sizeof built.records);
        built.count = 32;
        built.valid = 0;
        built.markMask = 0;
        built.week = VlAlmDefined[32].week;
        pColl = &built;
    }
    // DATA kinds mean what they carry: a whole collection.
    const VlAidingPayload payload{.kind = 1, .pSource = pColl};
    return VlAgpsSetAlmanceData(pData, VL_AIDING_TYPE_ALMANAC, &payload);
}
