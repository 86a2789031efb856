/*
 * Keeps a table of threads that ask for processor time and tunes the priority of one of them, the
 * current request, chosen by importance. FmDpmStart and FmDpmStop edit the table and wake the
 * measuring thread, which compares the current thread's processor use with configured limits and
 * moves its currentLevel. When that level moves or differs from baseLevel, the scheduler thread is
 * woken to alternate the thread between the two levels in timed slots; it also switches idle on
 * and off after hold times. Table, learned levels and slot toggle are shared under dpmLock, while
 * the idle fields are read without it.
 */
#include "engine/core/priority_manager.h"

#include <cstring>
#include <mutex>

#include "engine/core/agps_init.h"
#include "engine/core/engine_requests.h"
#include "engine/runtime/event.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/thread.h"

namespace {

// Scoped lock, so the early returns inside guarded blocks release it too. A null handle turns both
// ends into no-ops.
struct DpmGuard {
    VlLockHandle lock;
    explicit DpmGuard(VlLockHandle h) : lock(h)
    {
        if (lock != nullptr) VlLock(lock);
    }
    ~DpmGuard()
    {
        if (lock != nullptr) VlLockRelease(lock);
    }
};

// An index at or past the row count stands for no current request, so callers must test this, or
// Current for null, before using the row.
bool HasCurrent(const VlAgpsData* p)
{
    return p->dpm.currentRequest < VLAGPS_DPM_ROWS;
}

VlDpmThreadEntry* Current(VlAgpsData* p)
{
    return HasCurrent(p) ? &p->dpmRows[p->dpm.currentRequest] : nullptr;
}

// Free rows are skipped, so a stale thread pointer in one cannot match. Returns -1 when the thread
// has no row.
int32_t FindRow(const VlAgpsData* p, const VlThreadRecord* t)
{
    for (uint32_t i = 0; i < VLAGPS_DPM_ROWS; ++i) {
        if (p->dpmRows[i].kind != VLAGPS_DPM_KIND_FREE && p->dpmRows[i].thread == t) return static_cast<int32_t>(i);
    }
    return -1;
}

void WakeDpmm(VlAgpsData* p)
{
    if (p->threadDpmm != nullptr) VlThreadEventSignal(p->threadDpmm);
}

void WakeDpms(VlAgpsData* p)
{
    if (p->threadDpms != nullptr) VlThreadEventSignal(p->threadDpms);
}

// Keeps a level usable as an index into the slot period tables: with 8 levels, 9 becomes 7.
uint32_t ClampLevel(uint32_t level)
{
    return level < VL_THREAD_PRIORITY_LEVELS ? level : VL_THREAD_PRIORITY_LEVELS - 1;
}

}  // namespace

// Adds or updates the thread's row and makes it current when it outranks the present one. Returns
// 0, -1 for a null argument, or -3 when the table is full.
int32_t FmDpmStart(VlAgpsData* pData, VlThreadRecord* pThread, uint32_t level, uint32_t kind, uint32_t importance)
{
    if (pData == nullptr || pThread == nullptr) return -1;
    bool changed = false;
    {
        DpmGuard guard(pData->dpmLock);
        int32_t row = -1;
        if (HasCurrent(pData)) {
            row = FindRow(pData, pThread);
            if (row >= 0) {
                // A thread that already has a row keeps its levels; the level argument is not used
                // here.
                pData->dpmRows[row].kind = kind;
                pData->dpmRows[row].importance = importance;
            } else {
                for (uint32_t i = 0; i < VLAGPS_DPM_ROWS && row < 0; ++i) {
                    if (pData->dpmRows[i].kind == VLAGPS_DPM_KIND_FREE) row = static_cast<int32_t>(i);
                }
                if (row < 0) return -3;
                pData->dpmRows[row] = {kind, importance, pThread, level, level};
                changed = true;
            }
            VlDpmThreadEntry* cur = Current(pData);
            // The comparison is strict, so a tie leaves the holder in place: against a current
            // importance of 5, a newcomer needs 6.
            if (cur != &pData->dpmRows[row] && cur->importance < importance) {
                pData->dpmSlotToggle = 1;
                // The outgoing thread may be in a raised slot, and the slot step will no longer
                // touch it, so it goes back to its base before the index moves.
                VlThreadSetPriority(cur->thread, cur->baseLevel);
                // Makes the next measurement discard its sample, which would otherwise mix the
                // processor times of two threads.
                pData->dpmChanged = 1;
                pData->dpm.currentRequest = static_cast<uint32_t>(row);
                changed = true;
            }
        } else {
            // With no current request the table is taken as empty, so row 0 is written without a
            // search.
            row = 0;
            pData->dpmRows[0] = {kind, importance, pThread, level, level};
            pData->dpm.currentRequest = 0;
            pData->dpmChanged = 1;
            changed = true;
        }
        // Resumes from a level learned in an earlier run, if higher. A thread started at 2 with 4
        // learned gets currentLevel 4 and keeps baseLevel 2.
        if (pData->trackingByte == 0) {
            for (const VlDpmLearned& l : pData->dpmLearned) {
                if (l.thread == pThread && l.level > pData->dpmRows[row].currentLevel) {
                    pData->dpmRows[row].currentLevel = l.level;
                }
            }
        }
    }
    // Signalled after the guard's block ends, so the woken thread does not run straight into a
    // held lock.
    if (changed) WakeDpmm(pData);
    return 0;
}

// Removes the thread's row, remembers its learned level and, if it was current, hands the role to
// the most important row left.
int32_t FmDpmStop(VlAgpsData* pData, VlThreadRecord* pThread)
{
    if (pData == nullptr || pThread == nullptr) return -1;
    uint32_t base = 0;
    {
        DpmGuard guard(pData->dpmLock);
        const int32_t row = FindRow(pData, pThread);
        if (row < 0) return -3;
        VlDpmThreadEntry& e = pData->dpmRows[row];
        // Copied out because the priority is set after the lock is released, when another start
        // may have reused the row.
        base = e.baseLevel;
        if (pData->trackingByte == 0) {
            // The thread's own entry is sought first and a free one second, which prevents
            // duplicates. With neither, the level is not remembered.
            VlDpmLearned* slot = nullptr;
            for (VlDpmLearned& l : pData->dpmLearned) {
                if (l.thread == pThread) slot = &l;
            }
            for (VlDpmLearned& l : pData->dpmLearned) {
                if (slot == nullptr && l.thread == nullptr) slot = &l;
            }
            if (slot != nullptr) *slot = {e.currentLevel, pThread};
        }
        e.kind = VLAGPS_DPM_KIND_FREE;
        e.thread = nullptr;
        // A row that is not current has not been raised by the slot step, so there is no priority
        // to restore and no successor to pick.
        if (static_cast<uint32_t>(row) != pData->dpm.currentRequest) return -3;
        uint32_t best = VLAGPS_DPM_NONE;
        for (uint32_t i = 0; i < VLAGPS_DPM_ROWS; ++i) {
            if (pData->dpmRows[i].kind == VLAGPS_DPM_KIND_FREE) continue;
            // On equal importance the lower row wins: 3, 7, 7 selects row 1. With no rows left,
            // best stays VLAGPS_DPM_NONE.
            if (best == VLAGPS_DPM_NONE || pData->dpmRows[i].importance > pData->dpmRows[best].importance) best = i;
        }
        pData->dpm.currentRequest = best;
        pData->dpmChanged = 1;
        // The successor begins with a slot at its raised level.
        pData->dpmSlotToggle = 1;
    }
    VlThreadSetPriority(pThread, base);
    WakeDpmm(pData);
    return -3;
}

// Empties the table but keeps the learned levels.
int32_t FmDpmClearRequestList(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    {
        DpmGuard guard(pData->dpmLock);
        VlDpmThreadEntry* cur = Current(pData);
        // Restoring the current thread is enough, since a thread losing that role was already put
        // back to its base.
        if (cur != nullptr && cur->thread != nullptr) VlThreadSetPriority(cur->thread, cur->baseLevel);
        for (VlDpmThreadEntry& e : pData->dpmRows) e = {VLAGPS_DPM_KIND_FREE, 0, nullptr, 0, 0};
        pData->dpm.currentRequest = VLAGPS_DPM_NONE_CLEARED;
    }
    WakeDpmm(pData);
    return 0;
}

int32_t FmDpmClearDecisions(VlAgpsData* pData, uint8_t reset)
{
    if (pData == nullptr) return -1;
    DpmGuard guard(pData->dpmLock);
    // Zeroing sets each entry's thread to null, which marks it free for FmDpmStop.
    std::memset(pData->dpmLearned, 0, sizeof(pData->dpmLearned));
    // A reset of 1 also discards what the active rows have gained and restores the default
    // learning period.
    if (reset == 1) {
        for (VlDpmThreadEntry& e : pData->dpmRows) {
            if (e.kind != VLAGPS_DPM_KIND_FREE) e.currentLevel = e.baseLevel;
        }
        pData->dpm.learningPeriod = VLAGPS_DEFAULT_DPM_LEARNING_PERIOD_SEC;
    }
    return 0;
}

int32_t FmJobsProlog(void* context, VlThreadRecord* worker, int32_t jobPriority, uint32_t kind, uint32_t importance)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(context);
    // Start keeps the levels of an existing row, so the old row is removed first to let this job's
    // priority become the base. The stop may save a learned level that the start then picks up.
    FmDpmStop(p, worker);
    FmDpmStart(p, worker, jobPriority < 0 ? 0 : static_cast<uint32_t>(jobPriority), kind, importance);
    return 0;
}

int32_t FmJobsEpilog(void* context, VlThreadRecord* worker, uint32_t /*hookA*/, uint32_t /*hookB*/)
{
    FmDpmStop(static_cast<VlAgpsData*>(context), worker);
    return 0;
}

int32_t FmSetBasePriority(VlAgpsData* pData, uint32_t level)
{
    if (pData == nullptr) return -1;
    // Stored even while idle is on, when the process base priority itself is left alone.
    pData->requestedBasePriority = level;
    uint32_t base = VLAGPS_DEFAULT_BASE_PRIORITY;
    VlThreadGetBasePriority(&base);
    if (pData->idleOn == 0 && base != level) {
        VlThreadSetBasePriority(level);
        WakeDpms(pData);
    }
    return 0;
}

// Raises the thread but does not lower one already above the high level.
int32_t FmHighPriorityEnter(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    uint32_t level = 0;
    if (pData->threadFm != nullptr && VlThreadGetPriority(pData->threadFm, &level) >= 0 &&
        level < pData->fmHighPriorityLevel) {
        VlThreadSetPriority(pData->threadFm, pData->fmHighPriorityLevel);
    }
    return 0;
}

// Mirror of the enter call: it lowers to the fixed low level, not to whatever the thread had
// before entering.
int32_t FmHighPriorityExit(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    uint32_t level = 0;
    if (pData->threadFm != nullptr && VlThreadGetPriority(pData->threadFm, &level) >= 0 &&
        level > pData->fmLowPriorityLevel) {
        VlThreadSetPriority(pData->threadFm, pData->fmLowPriorityLevel);
    }
    return 0;
}

// Needs tracking on, at least 7 satellites and no solution being started; null data reads as
// inactive.
int32_t IsPowerSaveBetweenSnapsActive(VlAgpsData* pData)
{
    if (pData == nullptr) return 0;
    return pData->trackingByte != 0 && pData->trackingSatCount >= 7 &&
                   (pData->stateFlags.load() & FM_STATE_START_SOLUTION) == 0
               ? 1
               : 0;
}

// Judges one wait interval of the current thread and adjusts its currentLevel by at most one. True
// tells the caller to wake the scheduler thread.
bool FmDpmMeasureStep(VlAgpsData* pData, VlDpmMeasureState* pState, bool timedOut, uint32_t cpuNow, int64_t elapsedMs,
                      uint32_t* pNextWaitMs)
{
    DpmGuard guard(pData->dpmLock);
    VlDpmThreadEntry* cur = Current(pData);
    if (cur == nullptr || pData->idleRequested != 0) {
        *pNextWaitMs = pData->idleRequested != 0 ? VLAGPS_DPM_WAIT_FOREVER : VLAGPS_DPM_NO_REQUEST_WAIT_MS;
        return false;
    }
    bool levelChanged = false;
    const uint32_t cpuBefore = pData->dpmCpuTime;
    // Updated even when the sample is discarded, so the next interval has a proper starting point.
    pData->dpmCpuTime = cpuNow;
    // A wall clock that stood still or moved back gives no usage.
    if (timedOut && pData->dpmChanged == 0 && elapsedMs > 0) {
        // Processor time per 100 ms of wall time: 50 over 200 ms gives 25. The unsigned difference
        // survives one wrap of the counter.
        const uint64_t usage = static_cast<uint64_t>(cpuNow - cpuBefore) * 100u / static_cast<uint64_t>(elapsedMs);
        // Kinds above 1 share the second configuration.
        const uint32_t kindIndex = cur->kind < 2 ? cur->kind : 1;
        const VlDpmConfig& cfg = pData->dpm.config[kindIndex];
        if (usage < cfg.minUsage) {
            // A raise needs a run of low samples. With a period of 3 the third one raises the
            // level; the period then drops to 1, so each further low sample raises it again up to
            // the configured limit.
            if (++pState->lowCount >= pData->dpm.learningPeriod) {
                if (cur->currentLevel < cfg.highPriorityLevel) {
                    cur->currentLevel = ClampLevel(cur->currentLevel + 1);
                    pData->dpm.learningPeriod = 1;
                    levelChanged = true;
                }
                pState->lowCount = 0;
            }
        } else if (usage > cfg.maxUsage) {
            if (cur->currentLevel > cur->baseLevel) {
                --cur->currentLevel;
                levelChanged = true;
                // Back at the base, the long initial period returns, so the next raise again needs
                // a full run.
                if (cur->currentLevel == cur->baseLevel && pState->initialLearningPeriod > pData->dpm.learningPeriod) {
                    pData->dpm.learningPeriod = pState->initialLearningPeriod;
                }
            }
            pState->lowCount = 0;
        } else {
            pState->lowCount = 0;
        }
    } else {
        // An early wake, a changed request or a useless clock reading costs this sample; clearing
        // the flag lets the next full wait count.
        pData->dpmChanged = 0;
    }
    *pNextWaitMs = VLAGPS_DPM_MEASURE_WAIT_MS;
    // Also true on the step that brings the level back to its base.
    return cur->currentLevel != cur->baseLevel || levelChanged;
}

// Moves idleOn towards idleRequested, delaying each switch by a hold time. The timeout returned is
// the rest of a running hold, or endless.
void FmDpmIdleStep(VlAgpsData* pData, VlDpmIdleState* pState, uint32_t nowMs, bool timedOut, uint32_t* pTimeoutMs)
{
    *pTimeoutMs = VLAGPS_DPM_WAIT_FOREVER;
    const bool requested = pData->idleRequested != 0;
    const bool on = pData->idleOn != 0;
    // Nothing to switch, so a hold begun for a request since withdrawn is cancelled.
    if (requested == on) {
        pState->timingOn = false;
        pState->timingOff = false;
        return;
    }
    if (requested) {
        pState->timingOff = false;
        if (!pState->timingOn) {
            pState->timingOn = true;
            pState->onSinceMs = nowMs;
        }
        // Unsigned subtraction stays right across a clock wrap. With a hold of 1000, a start at
        // 400 and now at 900, 500 remain.
        const uint32_t age = nowMs - pState->onSinceMs;
        if (age >= VLAGPS_DPM_IDLE_ON_HOLD_MS) {
            VlAgpsIdleOn(pData);
            pState->timingOn = false;
        } else {
            *pTimeoutMs = VLAGPS_DPM_IDLE_ON_HOLD_MS - age;
        }
        return;
    }
    // On and no longer requested.
    pState->timingOn = false;
    // Mode 1 leaves idle at once, without the hold.
    if (pData->idleMode == 1) {
        VlAgpsIdleOff(pData);
        return;
    }
    if (!pState->timingOff) {
        pState->timingOff = true;
        pState->offSinceMs = nowMs;
    } else if (!timedOut) {
        // Woken inside the hold-off: the engine stays idle.
        VlAgpsIdleOn(pData);
        // With the hold dropped and an endless timeout, leaving idle needs another wake, which
        // starts a fresh hold.
        pState->timingOff = false;
        return;
    }
    const uint32_t age = nowMs - pState->offSinceMs;
    if (age >= VLAGPS_DPM_IDLE_OFF_HOLD_MS) {
        VlAgpsIdleOff(pData);
        pState->timingOff = false;
    } else {
        *pTimeoutMs = VLAGPS_DPM_IDLE_OFF_HOLD_MS - age;
    }
}

// Each call that passes the early return applies one slot and flips the toggle, so an early wake
// also ends the running slot.
void FmDpmSlotStep(VlAgpsData* pData, uint32_t* pTimeoutMs)
{
    DpmGuard guard(pData->dpmLock);
    VlDpmThreadEntry* cur = Current(pData);
    if (cur == nullptr || pData->idleOn != 0 || cur->currentLevel == cur->baseLevel) return;
    const uint32_t level = ClampLevel(cur->currentLevel);
    uint32_t period = 0;
    if (pData->dpmSlotToggle == 1) {
        VlThreadSetPriority(cur->thread, cur->currentLevel);
        period = pData->dpm.highSlotPeriod[level];
    } else {
        VlThreadSetPriority(cur->thread, cur->baseLevel);
        period = pData->dpm.lowSlotPeriod[level];
    }
    pData->dpmSlotToggle = pData->dpmSlotToggle == 1 ? 0 : 1;
    // Shortens the timeout but does not extend it, so a pending idle hold is still met: 300 with a
    // period of 80 becomes 80.
    if (period < *pTimeoutMs) *pTimeoutMs = period;
}

namespace {

uint32_t NowMs()
{
    VlTimeMarker m = 0;
    VlTimeGetMarker(&m);
    return m;
}

bool StopRequested(VlAgpsData* p, VlThreadRecord* t)
{
    uint8_t called = 0;
    VlThreadIsShutdownCalled(t, &called);
    return called != 0 || (p->stateFlags.load() & FM_STATE_STOP) != 0;
}

uint32_t ToWaitUs(uint32_t ms)
{
    // Checked by division before multiplying, so the product can neither overflow nor equal the
    // endless value.
    if (ms == VLAGPS_DPM_WAIT_FOREVER || ms >= VL_EVENT_WAIT_FOREVER / 1000u) return VL_EVENT_WAIT_FOREVER;
    return ms * 1000u;
}

}  // namespace

int32_t DpmSchedulerThread(VlThreadRecord* pThread)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pThread->userArg);
    if (p == nullptr) return -1;
    VlDpmIdleState idle{};
    uint32_t timeoutMs = VLAGPS_DPM_WAIT_FOREVER;
    uint8_t called = 0;
    while (VlThreadIsShutdownCalled(pThread, &called) >= 0 && called == 0) {
        // While idle with no hold running there are no slots to time, so the stored timeout is
        // ignored.
        const int32_t rc =
            VlThreadEventWait(pThread, p->idleOn != 0 && !idle.timingOff ? VL_EVENT_WAIT_FOREVER : ToWaitUs(timeoutMs));
        // Checked again so that a wake meant for shutdown does not change idle or priorities.
        if (VlThreadIsShutdownCalled(pThread, &called) >= 0 && called != 0) break;
        // Must precede the slot step: it overwrites the timeout, which the slot step then
        // shortens, and it may change idleOn, which the slot step reads.
        FmDpmIdleStep(p, &idle, NowMs(), rc == VL_ERR_TIMEOUT, &timeoutMs);
        FmDpmSlotStep(p, &timeoutMs);
    }
    return 0;
}

int32_t dynamicPriorityManagmentThread(VlThreadRecord* pThread)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pThread->userArg);
    if (p == nullptr) return -1;
    VlDpmMeasureState state{};
    // While tracking, the value 1 keeps FmDpmMeasureStep from lengthening a learning period of 1
    // or more.
    state.initialLearningPeriod = p->trackingByte != 0 ? 1 : p->dpm.learningPeriod;
    // The first wait has no deadline; a start request ends it.
    uint32_t waitMs = VLAGPS_DPM_WAIT_FOREVER;
    while (!StopRequested(p, pThread)) {
        const uint32_t before = NowMs();
        const int32_t rc = VlThreadEventWait(pThread, ToWaitUs(waitMs));
        const uint32_t after = NowMs();
        if (StopRequested(p, pThread)) break;
        VlThreadRecord* target = nullptr;
        {
            DpmGuard guard(p->dpmLock);
            VlDpmThreadEntry* cur = Current(p);
            // Copied under the lock, which is then released for the time query. If the request
            // changes in between, dpmChanged makes the step discard the sample.
            target = cur != nullptr ? cur->thread : nullptr;
        }
        VlThreadTimes times{};
        // A failed query skips the step, leaving the stored processor time as it was. With no
        // target, the zero times go to a step that returns before using them.
        if (target != nullptr && VlGetThreadTimes(target, &times) < 0) {
            waitMs = VLAGPS_DPM_MEASURE_WAIT_MS;
            continue;
        }
        // The marker wraps like the clock; a backward step reads as negative.
        const int64_t elapsed = static_cast<int32_t>(after - before);
        if (FmDpmMeasureStep(p, &state, rc == VL_ERR_TIMEOUT, times.processorTime, elapsed, &waitMs)) WakeDpms(p);
    }
    return 0;
}
