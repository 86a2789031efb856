/*
 * Two thread bodies share the engine record here. The watchdog looks at the thread records once
 * per period, and a thread that has ended without a stop being asked for makes it stop the engine
 * and call the registered close callback. The maintenance loop repeats one round of requests,
 * refreshes and saves, then sleeps as long as that round worked out. Other threads hand it work by
 * setting a bit in maintenanceFlags and then waking it, in that order, so the woken round finds
 * the bit. The stop bit in stateFlags ends both loops.
 */
#include "engine/core/service_threads.h"

#include <cstdio>
#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/aiding/height_database.h"
#include "engine/comm/comm_mgr.h"
#include "engine/core/config_files.h"
#include "engine/core/engine_messages.h"
#include "engine/core/flow_manager.h"
#include "engine/core/priority_manager.h"
#include "engine/runtime/context.h"
#include "engine/runtime/event.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/system.h"
#include "engine/runtime/thread.h"

const char* volatile gVlTestEndThreadName = nullptr;

bool VlTestThreadMustEnd(const VlThreadRecord* pThread)
{
    // Read once into a local, so the null test and the comparison see the same pointer even if a
    // test changes the variable in between.
    const char* name = gVlTestEndThreadName;
    return name != nullptr && pThread != nullptr && std::strcmp(name, pThread->name) == 0;
}

namespace {

bool StopSet(const VlAgpsData* p)
{
    return (p->stateFlags.load() & FM_STATE_STOP) != 0;
}

// Holds the lock for the life of the scope. A null handle is accepted and then nothing is locked.
struct AdmGuard {
    VlLockHandle lock;
    explicit AdmGuard(VlLockHandle h) : lock(h)
    {
        if (lock != nullptr) VlLock(lock);
    }
    ~AdmGuard()
    {
        if (lock != nullptr) VlLockRelease(lock);
    }
};

using CloseFn = void (*)(void* context, int32_t code);

// The callback is looked up at the moment of closing; if none is registered, nothing is called and
// the caller simply goes on.
void CallClose(int32_t code)
{
    void* callback = nullptr;
    if (VlContextGet("CLOSE_CALLBACK", &callback) >= 0 && callback != nullptr) {
        reinterpret_cast<CloseFn>(callback)(nullptr, code);
    }
}

// The order matters: report first, then raise the cancel byte and the stop bit, then let the
// engine stop, and call the close callback last.
void HandleDeadThread(VlAgpsData* p, VlThreadRecord* pDead)
{
    VlSystemKernelLogDump();
    VlLogDebugLastFuncName();
    char name[VL_THREAD_NAME_MAX + 1] = "";
    // With no record the name stays empty, which still takes the reporting branch and the
    // non-"_FM_" stop below.
    if (pDead != nullptr) std::snprintf(name, sizeof(name), "%s", pDead->name);
    if (std::strcmp(name, "OTPT") != 0) {
        char text[VLAGPS_STATUS_TEXT_SIZE];
        const char* last = VlLogGetLastFuncName();
        // A dead "MANT" of level 2 whose last logged function was Foo gives "DT,MANT,Foo,0X2".
        std::snprintf(text, sizeof(text), "DT,%s,%s,0X%X", name, last != nullptr ? last : "",
                      pDead != nullptr ? pDead->maxBasePriorityLevel.load() : 0u);
        VlAgpsSendStatus(p, text);
        VlOsLogPrint(VL_OS_LOG_ERROR, "%s", text);
    }
    p->modeCancel = 1;
    p->stateFlags.fetch_or(FM_STATE_STOP);
    // A dead "_FM_" can no longer stop the engine itself, so the watchdog does it in its place.
    if (std::strcmp(name, "_FM_") == 0) {
        FmStop(p, 0);
    } else {
        if (p->threadFm != nullptr) VlThreadEventSignal(p->threadFm);
        // "_FM_" ends its loop and stops the engine; the shutdown event stays
        // until the record is freed, so the wait never meets a destroyed one.
        if (p->shutdownEvent != nullptr) VlEventWait(p->shutdownEvent, VLAGPS_WDOG_SHUTDOWN_WAIT_US);
        VlTimeSleep(1000);
    }
    CallClose(VLAGPS_EXIT_DEAD_THREAD);
}

}  // namespace

int32_t WatchDogThread(VlThreadRecord* pThread)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pThread->userArg);
    if (p == nullptr) return -1;
    p->deadThread = 0;
    for (;;) {
        if (StopSet(p)) {
            VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "WatchDog Thread Stoped !");
            break;
        }
        VlThreadRecord* pDead = nullptr;
        // A result of 0 is taken as "a thread has ended"; pDead then names it, or stays null.
        if (VlThreadAnyRunning(&pDead) == 0) {
            p->deadThread = 1;
            VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "there is some thread is over,so exit");
            VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "WatchDog Thread Stoped !");
            // Threads also end during an ordinary stop, so the stop bit is read again before the
            // end of one is treated as a death.
            if (!StopSet(p)) HandleDeadThread(p, pDead);
            break;
        }
        VlThreadEventWait(pThread, VLAGPS_WDOG_PERIOD_US);
        // This exit leaves without setting the stop flag below; the two breaks above do reach it.
        if (FmDogIsDead()) return 0;
    }
    FmStopFlagSet();
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "watchdog is over\n");
    return 0;
}

int32_t FmRaiseMaintenance(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    FmDpmStop(pData, pData->threadMant);
    const int32_t rc = FmDpmStart(pData, pData->threadMant, 2, 0, 2);
    if (rc < 0) return rc;
    // Reached only when the priority request was entered; a negative start result goes back
    // without a wake-up.
    return pData->threadMant != nullptr ? VlThreadEventSignal(pData->threadMant) : -1;
}

int32_t FmLoadingNewTile(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    pData->maintenanceFlags.fetch_or(FM_MAINTENANCE_LOAD_TILE);
    return FmRaiseMaintenance(pData);
}

int32_t FmRequestSAEphemeris(VlAgpsData* pData)
{
    // Having no SA ephemeris is not an error: the answer is 0 and no flag is set.
    if (pData == nullptr || pData->saEphemerisAvailable == 0) return 0;
    pData->maintenanceFlags.fetch_or(FM_MAINTENANCE_SA_EPHEMERIS);
    return FmRaiseMaintenance(pData);
}

int32_t SendBroadCastEphemeris(VlAgpsData* pData)
{
    if (pData == nullptr || pData->saEphemerisAvailable == 0) return 0;
    int32_t rc = 0;
    {
        // The inner scope drops the lock before the wake-up, so "MANT" does not wake into a lock
        // this thread still holds.
        AdmGuard guard(pData->admLock);
        rc = AdmSaveRequest(pData->adm, 2);
    }
    if (rc < 0) return rc;
    return FmRaiseMaintenance(pData);
}

uint32_t VlMaintenanceSleepSeconds(uint32_t updateIn, uint32_t refreshIn, uint32_t pendingIn)
{
    // Zero differs by argument: updateIn 0 means due now and gives the minimum of 60, refreshIn 0
    // is ignored. So (120, 90, 100) gives 90 and (3600, 0, 10) gives 60.
    uint32_t w = VLAGPS_MANT_MAX_SLEEP_S;
    if (updateIn < w) w = updateIn;
    if (refreshIn != 0 && refreshIn < w) w = refreshIn;
    if (pendingIn < w) w = pendingIn;
    return w < VLAGPS_MANT_MIN_SLEEP_S ? VLAGPS_MANT_MIN_SLEEP_S : w;
}

namespace {

// Set once an aiding request went out, or would have in test mode, and kept over later rounds
// until the thread body starts again.
bool gRequestSent = false;

// The flag is cleared even when there is no database, so the request does not come back every
// round.
void LoadTile(VlAgpsData* p)
{
    if ((p->maintenanceFlags.load() & FM_MAINTENANCE_LOAD_TILE) == 0) return;
    if (p->heightDatabase != nullptr) VlHeightDatabaseLoad(static_cast<VlHeightDatabase*>(p->heightDatabase));
    p->maintenanceFlags.fetch_and(~FM_MAINTENANCE_LOAD_TILE);
}

}  // namespace

uint32_t VlMaintenanceRound(VlAgpsData* p, const AgpsTime* pNow)
{
    LoadTile(p);
    // Taken after the first tile load, which therefore runs unlocked, and held to the end of the
    // round, sends and saves included.
    AdmGuard guard(p->admLock);
    if ((p->maintenanceFlags.load() & FM_MAINTENANCE_SA_EPHEMERIS) != 0) {
        if (p->saEphemerisAvailable != 0) {
            VlCommMessageBundle bundle{};
            const int32_t rc = AdmPrepareRequest(p->adm, 2, &bundle);
            if (p->autonomousSearch == 0) {
                for (uint32_t i = 0; i < bundle.count && i < VL_COMM_BUNDLE_MAX; ++i) {
                    VlTimeSystemGet(&bundle.messages[i].time);
                }
            }
            if (rc >= 0 && p->testMode == 0) VlCommMgrSend(p->commMgr, &bundle, nullptr);
        }
        p->maintenanceFlags.fetch_and(~FM_MAINTENANCE_SA_EPHEMERIS);
    }
    VlAgpsServeSaveRequests(p);

    constexpr uint32_t kMask = VLAGPS_MANT_AIDING_MASK;
    uint32_t pending = 0;
    uint32_t expired = 0;
    uint32_t update = 0;
    // Week 0 means the time is unknown. Expiry, update and refresh are then skipped, saves still
    // run, and the sleep comes out at 3600 s.
    const bool timeValid = pNow != nullptr && pNow->week != 0;
    if (timeValid) {
        AdmPendingUpdate(p->adm, kMask, &pending);
        AdmPendingExpiredState(p->adm, kMask, pNow, &expired);
        AdmIsUpdateRequired(p->adm, kMask, pNow, &update, 0xFFFFFFFFu);
        // With pending 0xB, expired 0x3 and update 0xD, 0x2 is cancelled as no longer needed,
        // expired becomes 0x1 and update 0x5: 0x1 is asked again, 0x4 is new, and 0x8 is still
        // awaited and not repeated.
        const uint32_t cancel = expired & ~update;
        if (cancel != 0) AdmCancelUpdate(p->adm, cancel);
        expired &= update;
        update &= ~(pending & ~expired);
        if (update != 0 && p->modeCancel == 0 && p->networkRequestSuppress == 0) {
            AdmStartUpdate(p->adm, update, pNow);
            VlCommMessageBundle bundle{};
            if (AdmPrepareRequest(p->adm, update, &bundle) >= 0) {
                if (p->testMode != 0) {
                    gRequestSent = true;
                } else if (VlCommMgrSend(p->commMgr, &bundle, nullptr) >= 0) {
                    gRequestSent = true;
                }
            }
        }
        uint32_t refresh = 0;
        AdmRefreshRequired(p->adm, kMask, pNow, &refresh);
        if (refresh != 0) AdmRefreshData(p->adm, refresh, pNow);
    }
    // Moving this save above the requests breaks the order the test
    // ADueRequestGoesOutBeforeTheSaveOfItsType checks.
    uint32_t save = 0;
    AdmSaveRequired(p->adm, kMask, &save);
    if (save != 0) FmSaveData(p, save);
    // Picks up a tile request raised while the round was running.
    LoadTile(p);

    uint32_t updateIn = VLAGPS_MANT_MAX_SLEEP_S;
    uint32_t pendingIn = VLAGPS_MANT_MAX_SLEEP_S;
    uint32_t refreshIn = 0;
    if (timeValid) {
        // Types with a request under way bound the sleep by its expiry, the others by when their
        // next update falls due. In the example above update stays 0x5 and others is 0x2600.
        update = (update & ~pending) | expired;
        const uint32_t others = kMask & ~update & ~pending;
        if (others != 0) AdmUpdateRequiredIn(p->adm, others, pNow, &updateIn);
        if ((update | pending) != 0) AdmPendingExpiresIn(p->adm, update | pending, pNow, &pendingIn);
        AdmRefreshRequiredIn(p->adm, kMask, pNow, &refreshIn);
    }
    if (gRequestSent && p->timeValid != 1) {
        save = 0;
        AdmSaveRequired(p->adm, kMask, &save);
        if (save != 0) FmSaveData(p, save);
    }
    return VlMaintenanceSleepSeconds(updateIn, refreshIn, pendingIn);
}

int32_t maintenanceThread(VlThreadRecord* pThread)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pThread->userArg);
    if (p == nullptr) return -1;
    gRequestSent = false;
    // Waits in one-second slices while in standby, unless a forced refresh is flagged.
    while ((p->stateFlags.load() & (FM_STATE_STANDBY | FM_STATE_REFRESH_FORCED)) == FM_STATE_STANDBY) {
        VlThreadEventWait(pThread, 1000000);
        if (StopSet(p)) return 0;
    }
    while (!StopSet(p)) {
        if (VlTestThreadMustEnd(pThread)) return 0;
        AgpsTime now{};
        VlTimeSystemGet(&now);
        const uint32_t sleepS = VlMaintenanceRound(p, &now);
        // Ends the priority request that FmRaiseMaintenance entered, before the thread goes to
        // sleep.
        FmDpmStop(p, pThread);
        // The longest sleep, 3600 s, is 3600000000 µs and still fits 32 bits; a maximum above 4294
        // s would wrap.
        VlThreadEventWait(pThread, sleepS * 1000000u);
    }
    return 0;
}
