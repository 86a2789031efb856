// Threads of the engine: a named record per thread (tagged block "thread")
// with its wake event "<name>Event", a flags word and a row in the table
// gThreadList that the watchdog scans. Over os/os_thread, the events, the
// logger's thread names and the files module; never touches the C library.
// A record is never freed while its thread may run: a thread that does not
// stop in time is handed its record and frees it itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/event.h"
#include "engine/runtime/os/os_thread.h"

constexpr uint32_t VL_THREAD_LIST_SIZE = 20;
constexpr uint32_t VL_THREAD_NAME_MAX = 31;        // characters
constexpr uint32_t VL_THREAD_PRIORITY_LEVELS = 9;  // 0 highest .. 8 lowest

// Flags word.
constexpr uint32_t VL_THREAD_FLAG_RUNNING = 1;       // set by the thread as it begins
constexpr uint32_t VL_THREAD_FLAG_ENDED = 2;         // entry returned, or found dead
constexpr uint32_t VL_THREAD_FLAG_SHUTDOWN = 4;      // stop requested
constexpr uint32_t VL_THREAD_FLAG_ORPHANED = 0x100;  // destroyer gave up: the thread frees itself

struct VlThreadRecord;
using VlThreadEntry = int32_t (*)(VlThreadRecord* pThread);

struct VlThreadRecord {
    std::atomic<VlOsThreadHandle> osHandle;
    VlEventHandle wakeEvent;              // "<name>Event"
    std::atomic<VlEventHandle> endEvent;  // only while being destroyed
    std::atomic<uint32_t> flags;          // VL_THREAD_FLAG_*
    void* userArg;                        // the entry finds its context here
    VlThreadEntry entry;
    uint32_t callerValue;             // stored, never read by the runtime
    std::atomic<uint32_t> runningId;  // kernel thread id (gettid)
    char name[VL_THREAD_NAME_MAX + 1];
    std::atomic<int32_t> osTaskNumber;    // kernel task id for the processor time
    std::atomic<uint32_t> priorityLevel;  // 0..8
    std::atomic<uint32_t> maxBasePriorityLevel;
};

// Processor time of a thread (clock ticks x 5, from procfs).
struct VlThreadTimes {
    uint32_t processorTime;
};

// The table the watchdog scans (null rows are free). Read it through
// VlThreadAnyRunning; rows change under the OS layer's table lock.
extern std::atomic<VlThreadRecord*> gThreadList[VL_THREAD_LIST_SIZE];

// Create, then the OS priority step; 0 or the create error.
int32_t VlThreadStart(VlThreadRecord** pHandle, const char* name, VlThreadEntry entry, uint32_t stackSize,
                      void* userArg, uint32_t callerValue, uint32_t priorityLevel, uint32_t maxBasePriorityLevel);
// -1 for a null address, null/empty name or a name over 31 characters; the
// allocation or event error; -3 when no thread could be started (nothing
// left behind). Started but the OS priority step failed or all 20 table rows
// are taken: -5 with *pHandle set and the record kept for the running
// thread, so the caller can still destroy it.
int32_t VlThreadCreate(VlThreadRecord** pHandle, const char* name, VlThreadEntry entry, uint32_t stackSize,
                       void* userArg, uint32_t callerValue, uint32_t priorityLevel, uint32_t maxBasePriorityLevel);
// Asks the thread to stop, waits up to the thread stop wait for its end,
// joins it and frees the record; -1 for a null address or handle. A thread
// that has not ended by then is left running with its own record (it frees
// it when it ends): -15, handle nulled.
int32_t VlThreadDestroy(VlThreadRecord** pHandle);
// Tests: hook(), when set, runs inside VlThreadDestroy right after a thread
// that did not stop in time has been handed its record (the record may be
// gone by then: the hook gets none). null removes it.
using VlThreadHandOverHook = void (*)();
void VlThreadSetHandOverHookForTest(VlThreadHandOverHook hook);

int32_t VlThreadSignalShutdown(VlThreadRecord* pThread);
int32_t VlThreadIsShutdownCalled(VlThreadRecord* pThread, uint8_t* pCalled);
// Waits on the thread's wake event (us, VL_EVENT_WAIT_FOREVER no limit).
int32_t VlThreadEventWait(VlThreadRecord* pThread, uint32_t microseconds);
int32_t VlThreadEventSignal(VlThreadRecord* pThread);
int32_t VlThreadEventReset(VlThreadRecord* pThread);

int32_t VlThreadSetPriority(VlThreadRecord* pThread, uint32_t level);
int32_t VlThreadGetPriority(VlThreadRecord* pThread, uint32_t* pLevel);
int32_t VlThreadSetBasePriority(uint32_t level);
int32_t VlThreadGetBasePriority(uint32_t* pLevel);
int32_t VlThreadSetMaxBasePriority(VlThreadRecord* pThread, uint32_t level);
// The nice value the levels stand for (-20..19).
int32_t VlThreadGetOsPriority(VlThreadRecord* pThread, uint32_t baseLevel, int32_t* pNice);
int32_t VlThreadSlotPeriodSet(VlThreadRecord* pThread, uint32_t period);
int32_t VlThreadKill(VlThreadRecord* pThread);
int32_t VlThreadGetRunningId(uint32_t* pId);

// 1 alive, 0 dead (reported to "Exception.txt" and marked ended), 255 null.
uint8_t VlThreadIsRunning(VlThreadRecord* pThread);
// 1 when every table thread is alive; else 0 and the first dead record.
int32_t VlThreadAnyRunning(VlThreadRecord** ppDead);
int32_t VlGetThreadTimes(VlThreadRecord* pThread, VlThreadTimes* pTimes);

// Run by the thread itself around its entry.
int32_t VlThreadMainBegin(VlThreadRecord* pThread);
int32_t VlThreadMainEnd(VlThreadRecord* pThread);
