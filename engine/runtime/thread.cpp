// Threads: records, the thread table, stop and hand-over, priorities and the
// liveness check.
//
// Divisions: table; record life (create, run, destroy); wake event and
// shutdown; priorities; liveness.
//
// Ending is a handshake on the flags word. The thread sets ENDED as its last
// act on the record; a destroyer that gave up waiting sets ORPHANED. Whoever
// comes second sees the other's bit: the destroyer joins an ended thread and
// frees the record, an orphaned thread frees its record itself.
#include "engine/runtime/thread.h"

#include <algorithm>

#include "engine/runtime/files.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/os/os_system.h"
#include "engine/runtime/os/os_time.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

std::atomic<VlThreadRecord*> gThreadList[VL_THREAD_LIST_SIZE];

namespace {

std::atomic<uint32_t> gBasePriority{0};
std::atomic<VlThreadHandOverHook> gHandOverHook{nullptr};

constexpr const char* kExceptionFile = "Exception.txt";

// Nice value steps per level, 0 (highest) .. 8.
constexpr int32_t kNiceStep[VL_THREAD_PRIORITY_LEVELS] = {8, 6, 4, 2, 0, -2, -4, -6, -8};
constexpr int32_t kNiceMin = -20;
constexpr int32_t kNiceMax = 19;

// ---- Table ----

// First free row; false when all are taken (nothing when already there).
bool TableInsert(VlThreadRecord* pThread)
{
    VlOsThreadTableLock();
    bool done = false;
    for (auto& row : gThreadList) {
        if (row.load() == pThread) {
            done = true;
            break;
        }
    }
    for (uint32_t i = 0; !done && i < VL_THREAD_LIST_SIZE; ++i) {
        if (gThreadList[i].load() == nullptr) {
            gThreadList[i].store(pThread);
            done = true;
        }
    }
    VlOsThreadTableUnlock();
    return done;
}

void TableRemove(VlThreadRecord* pThread)
{
    VlOsThreadTableLock();
    for (auto& row : gThreadList) {
        if (row.load() == pThread) {
            row.store(nullptr);
            break;
        }
    }
    VlOsThreadTableUnlock();
}

// ---- Record life ----

void FreeRecord(VlThreadRecord* pThread)
{
    if (pThread->wakeEvent != nullptr) VlEventDestroy(&pThread->wakeEvent);
    VlEventHandle endEvent = pThread->endEvent.exchange(nullptr);
    if (endEvent != nullptr) VlEventDestroy(&endEvent);
    pThread->osHandle.store(0);
    VlMemoryFreeEx(&pThread, __FILE__, __LINE__);
}

void ThreadExitHook(void* arg)
{
    VlThreadMainEnd(static_cast<VlThreadRecord*>(arg));
}

void ThreadMain(void* arg)
{
    auto* pThread = static_cast<VlThreadRecord*>(arg);
    VlThreadMainBegin(pThread);
    if (pThread->entry != nullptr) pThread->entry(pThread);
    VlThreadMainEnd(pThread);
}

bool ValidName(const char* name)
{
    if (name == nullptr || name[0] == '\0') return false;
    return VlStringLength(name) <= VL_THREAD_NAME_MAX;
}

// ---- Liveness ----

void ReportDeadThread(VlThreadRecord* pThread)
{
    const char* lastFunc = VlLogGetLastFuncNameById(pThread->runningId.load());
    char when[64] = "";
    AgpsTime now{};
    if (VlTimeSystemGet(&now) == VL_OK) {
        VlTimeFormat(&now, VL_TIME_FORMAT_DATE | VL_TIME_FORMAT_TIME, when, sizeof when);
    }
    char path[VLFILE_PATH_SIZE] = "";
    if (VlFileBasePath(path, sizeof path) != VL_OK) return;
    if (VlStringLength(path) + VlStringLength(kExceptionFile) >= sizeof path) return;
    VlStringConcat(path, kExceptionFile);
    VlFileHandle file = nullptr;
    if (VlFileOpen(path, &file, VLFILE_TYPE_TEXT, VLFILE_ACCESS_APPEND) != VL_OK) return;
    VlFprintf(file, "%s Thread [%s] got exception (LastFunc [%s])\r\n", when, pThread->name,
              lastFunc != nullptr ? lastFunc : "");
    VlFileClose(&file);
}

bool Alive(const VlThreadRecord* pThread)
{
    return pThread->osHandle.load() != 0 && (pThread->flags.load() & VL_THREAD_FLAG_ENDED) == 0;
}

}  // namespace

// ---- Record life ----

int32_t VlThreadCreate(VlThreadRecord** pHandle, const char* name, VlThreadEntry entry,
                       uint32_t /*stackSize: not applied here*/, void* userArg, uint32_t callerValue,
                       uint32_t priorityLevel, uint32_t maxBasePriorityLevel)
{
    if (pHandle == nullptr || !ValidName(name)) return VL_ERR_ARGUMENT;
    *pHandle = nullptr;

    VlThreadRecord* pThread = nullptr;
    int32_t rc = VlMemoryAllocateEx(&pThread, sizeof(VlThreadRecord), "thread", name, __FILE__, __LINE__);
    if (rc < 0) return rc;
    char eventName[VL_THREAD_NAME_MAX + sizeof("Event")];
    VlStringFormat(eventName, sizeof eventName, "%sEvent", name);
    rc = VlEventCreate(&pThread->wakeEvent, eventName);
    if (rc < 0) {
        VlMemoryFreeEx(&pThread, __FILE__, __LINE__);
        return rc;
    }
    VlStringCopy(pThread->name, name, 0);
    pThread->userArg = userArg;
    pThread->callerValue = callerValue;
    pThread->priorityLevel.store(priorityLevel);
    pThread->maxBasePriorityLevel.store(maxBasePriorityLevel);
    pThread->entry = entry;
    pThread->flags.store(0);
    pThread->runningId.store(0);
    pThread->osTaskNumber.store(0);
    pThread->osHandle.store(0);

    uint32_t tid = 0;
    VlOsThreadHandle handle = 0;
    if (VlOsThreadCreate(&handle, &tid, ThreadMain, pThread, name) < 0 || handle == 0) {
        FreeRecord(pThread);
        return VL_ERR_FAILED;
    }
    pThread->osHandle.store(handle);
    pThread->runningId.store(tid);
    pThread->osTaskNumber.store(static_cast<int32_t>(tid));
    *pHandle = pThread;
    VlOsLogPrint(VL_OS_LOG_INFO, "Create Thread [%s] id:[0X%X] process:[%d]", name, tid, static_cast<int32_t>(tid));

    // The thread runs from here on: whatever fails below, the record stays
    // with it and the caller keeps a handle to destroy it.
    rc = VlOsThreadSetPriority(handle, priorityLevel);
    const bool listed = TableInsert(pThread);
    if (rc < 0 || !listed) return VL_ERR_NO_MEMORY;
    return VL_OK;
}

int32_t VlThreadStart(VlThreadRecord** pHandle, const char* name, VlThreadEntry entry, uint32_t stackSize,
                      void* userArg, uint32_t callerValue, uint32_t priorityLevel, uint32_t maxBasePriorityLevel)
{
    const int32_t rc =
        VlThreadCreate(pHandle, name, entry, stackSize, userArg, callerValue, priorityLevel, maxBasePriorityLevel);
    if (rc < 0) return rc;
    return VlOsThreadSetPriority((*pHandle)->osHandle.load(), priorityLevel);
}

int32_t VlThreadMainBegin(VlThreadRecord* pThread)
{
    if (pThread == nullptr) return VL_ERR_ARGUMENT;
    // A stop requested before the thread began must survive its start.
    pThread->flags.fetch_or(VL_THREAD_FLAG_RUNNING);
    const uint32_t tid = VlOsThreadGetTid();
    pThread->runningId.store(tid);
    pThread->osTaskNumber.store(static_cast<int32_t>(tid));
    VlOsThreadExitHookSet(ThreadExitHook, pThread);
    VlLogThreadNameSet(tid, pThread->name);
    return VL_OK;
}

int32_t VlThreadMainEnd(VlThreadRecord* pThread)
{
    if (pThread == nullptr) return VL_ERR_ARGUMENT;
    VlOsThreadExitHookClear();
    const uint32_t before = pThread->flags.fetch_or(VL_THREAD_FLAG_ENDED);
    if ((before & VL_THREAD_FLAG_ORPHANED) != 0) {
        // Nobody waits any more: the record is ours to free.
        VlLogThreadNameRemove(pThread->runningId.load());
        FreeRecord(pThread);
        return VL_OK;
    }
    const VlEventHandle endEvent = pThread->endEvent.load();
    if (endEvent != nullptr) VlEventSignal(endEvent);
    return VL_OK;
}

int32_t VlThreadDestroy(VlThreadRecord** pHandle)
{
    if (pHandle == nullptr || *pHandle == nullptr) return VL_ERR_ARGUMENT;
    VlThreadRecord* pThread = *pHandle;
    TableRemove(pThread);

    const bool self = pThread->runningId.load() == VlOsThreadGetTid();
    if ((pThread->flags.load() & VL_THREAD_FLAG_ENDED) == 0 && !self) {
        VlEventHandle endEvent = nullptr;
        if (VlEventCreate(&endEvent, nullptr) == VL_OK) pThread->endEvent.store(endEvent);
        VlThreadSignalShutdown(pThread);
        if ((pThread->flags.load() & VL_THREAD_FLAG_ENDED) == 0) {
            const uint32_t limit = VlOsWaitGet(VL_OS_WAIT_THREAD_STOP_US);
            if (endEvent != nullptr) {
                VlEventWait(endEvent, limit);
            } else {
                // No memory for the end event: look at the ended mark instead.
                constexpr uint32_t kStepUs = 1000;
                for (uint32_t waited = 0; waited < limit && (pThread->flags.load() & VL_THREAD_FLAG_ENDED) == 0;
                     waited += kStepUs) {
                    VlOsTimeSleep(kStepUs);
                }
            }
        }
    }

    // Once ORPHANED is set the thread may free its record at any moment:
    // everything needed afterwards is read before the swap.
    const VlOsThreadHandle osHandle = pThread->osHandle.load();
    uint32_t flags = pThread->flags.load();
    while ((flags & VL_THREAD_FLAG_ENDED) == 0) {
        if (!self) VlThreadKill(pThread);
        if (pThread->flags.compare_exchange_weak(flags, flags | VL_THREAD_FLAG_ORPHANED)) {
            // Still running: the record (and its events) now belong to the thread.
            const VlThreadHandOverHook hook = gHandOverHook.load();
            if (hook != nullptr) hook();
            VlOsThreadDetach(osHandle);
            *pHandle = nullptr;
            return self ? VL_OK : VL_ERR_TIMEOUT;
        }
    }

    VlOsThreadJoin(osHandle);
    VlLogThreadNameRemove(pThread->runningId.load());
    FreeRecord(pThread);
    *pHandle = nullptr;
    return VL_OK;
}

void VlThreadSetHandOverHookForTest(VlThreadHandOverHook hook)
{
    gHandOverHook.store(hook);
}

// ---- Wake event and shutdown ----

int32_t VlThreadSignalShutdown(VlThreadRecord* pThread)
{
    if (pThread == nullptr) return VL_ERR_ARGUMENT;
    pThread->flags.fetch_or(VL_THREAD_FLAG_SHUTDOWN);
    if (pThread->wakeEvent == nullptr) return VL_OK;
    return VlEventSignal(pThread->wakeEvent);
}

int32_t VlThreadIsShutdownCalled(VlThreadRecord* pThread, uint8_t* pCalled)
{
    if (pThread == nullptr || pCalled == nullptr) return VL_ERR_ARGUMENT;
    *pCalled = (pThread->flags.load() & VL_THREAD_FLAG_SHUTDOWN) != 0 ? 1 : 0;
    return VL_OK;
}

int32_t VlThreadEventWait(VlThreadRecord* pThread, uint32_t microseconds)
{
    if (pThread == nullptr) return VL_ERR_ARGUMENT;
    if (pThread->wakeEvent == nullptr) return VL_OK;
    return VlEventWait(pThread->wakeEvent, microseconds);
}

int32_t VlThreadEventSignal(VlThreadRecord* pThread)
{
    if (pThread == nullptr) return VL_ERR_ARGUMENT;
    if (pThread->wakeEvent == nullptr) return VL_OK;
    return VlEventSignal(pThread->wakeEvent);
}

int32_t VlThreadEventReset(VlThreadRecord* pThread)
{
    if (pThread == nullptr) return VL_ERR_ARGUMENT;
    if (pThread->wakeEvent == nullptr) return VL_OK;
    return VlEventReset(pThread->wakeEvent);
}

// ---- Priorities ----
//
// Levels are recorded for the priority manager; the OS step changes nothing
// on this platform.

int32_t VlThreadSetPriority(VlThreadRecord* pThread, uint32_t level)
{
    if (pThread == nullptr) return VL_ERR_ARGUMENT;
    const int32_t rc = VlOsThreadSetPriority(pThread->osHandle.load(), level);
    if (rc == VL_OK) pThread->priorityLevel.store(level);
    return rc;
}

int32_t VlThreadGetPriority(VlThreadRecord* pThread, uint32_t* pLevel)
{
    if (pThread == nullptr || pLevel == nullptr) return VL_ERR_ARGUMENT;
    *pLevel = pThread->priorityLevel.load();
    return VL_OK;
}

int32_t VlThreadSetBasePriority(uint32_t level)
{
    const uint32_t previous = gBasePriority.exchange(level);
    int32_t rc = VL_OK;
    // Falling base (or equal): re-apply levels 0 up to 8; rising: 8 down to 0.
    for (uint32_t step = 0; step < VL_THREAD_PRIORITY_LEVELS; ++step) {
        const uint32_t wanted = level > previous ? VL_THREAD_PRIORITY_LEVELS - 1 - step : step;
        VlOsThreadTableLock();
        for (auto& row : gThreadList) {
            VlThreadRecord* pThread = row.load();
            if (pThread != nullptr && pThread->priorityLevel.load() == wanted) {
                rc = VlOsThreadSetPriority(pThread->osHandle.load(), wanted);
            }
        }
        VlOsThreadTableUnlock();
    }
    return rc;
}

int32_t VlThreadGetBasePriority(uint32_t* pLevel)
{
    if (pLevel == nullptr) return VL_ERR_ARGUMENT;
    *pLevel = gBasePriority.load();
    return VL_OK;
}

int32_t VlThreadSetMaxBasePriority(VlThreadRecord* pThread, uint32_t level)
{
    if (pThread == nullptr) return VL_ERR_ARGUMENT;
    pThread->maxBasePriorityLevel.store(level);
    return VL_OK;
}

int32_t VlThreadGetOsPriority(VlThreadRecord* pThread, uint32_t baseLevel, int32_t* pNice)
{
    if (pThread == nullptr || pNice == nullptr) return VL_ERR_ARGUMENT;
    const uint32_t index = std::min(baseLevel, pThread->maxBasePriorityLevel.load());
    int32_t nice = index < VL_THREAD_PRIORITY_LEVELS ? kNiceStep[index] : 0;
    const uint32_t level = pThread->priorityLevel.load();
    if (level < VL_THREAD_PRIORITY_LEVELS) nice += kNiceStep[level];
    *pNice = std::clamp(nice, kNiceMin, kNiceMax);
    return VL_OK;
}

int32_t VlThreadSlotPeriodSet(VlThreadRecord* pThread, uint32_t)
{
    return pThread == nullptr ? VL_ERR_ARGUMENT : VL_OK;
}

int32_t VlThreadKill(VlThreadRecord* pThread)
{
    return pThread == nullptr ? VL_ERR_ARGUMENT : VL_OK;
}

int32_t VlThreadGetRunningId(uint32_t* pId)
{
    if (pId == nullptr) return VL_ERR_ARGUMENT;
    *pId = VlOsThreadGetTid();
    return VL_OK;
}

// ---- Liveness ----
//
// A thread is alive while it has an OS handle and has not set its ended mark
// (a null signal cannot tell: an exited, unjoined thread still takes one).

uint8_t VlThreadIsRunning(VlThreadRecord* pThread)
{
    if (pThread == nullptr) return 255;
    if (Alive(pThread)) return 1;
    ReportDeadThread(pThread);
    pThread->flags.fetch_or(VL_THREAD_FLAG_ENDED);
    return 0;
}

int32_t VlThreadAnyRunning(VlThreadRecord** ppDead)
{
    // The table lock keeps a destroyer from freeing a record while it is looked at.
    VlOsThreadTableLock();
    VlThreadRecord* dead = nullptr;
    for (auto& row : gThreadList) {
        VlThreadRecord* pThread = row.load();
        if (pThread != nullptr && !Alive(pThread)) {
            dead = pThread;
            break;
        }
    }
    if (dead != nullptr) VlOsLogPrint(VL_OS_LOG_ERROR, "Thread [%s] Destroy !", dead->name);
    VlOsThreadTableUnlock();
    if (ppDead != nullptr) *ppDead = dead;
    return dead == nullptr ? 1 : 0;
}

int32_t VlGetThreadTimes(VlThreadRecord* pThread, VlThreadTimes* pTimes)
{
    if (pThread == nullptr || pTimes == nullptr) return VL_ERR_ARGUMENT;
    pTimes->processorTime = VlOsGetThreadTimes(VlOsProcessId(), pThread->osTaskNumber.load());
    return VL_OK;
}
