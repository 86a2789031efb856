// OS layer of the engine's threads: POSIX threads with default attributes,
// the kernel thread id (gettid), join and detach, an exit hook that runs when
// a thread leaves through pthread_exit (the fatal-signal path), the lock of
// the process-wide thread table, and the table of this layer's own waits.
// Only thread.cpp and the runtime call it; never allocates engine memory.
#pragma once

#include <cstdint>

using VlOsThreadHandle = uintptr_t;  // 0 = no thread
using VlOsThreadRoutine = void (*)(void* arg);

// Starts routine(arg) on a new thread (stack size and priority are not
// applied on this platform). Before routine runs, the new thread stores its
// kernel id in *pTid; the call returns once that is done, so *pTid is valid
// on return. *pHandle = 0 and -3 when no thread could be started.
int32_t VlOsThreadCreate(VlOsThreadHandle* pHandle, uint32_t* pTid, VlOsThreadRoutine routine,
                         void* arg);
// Waits for the thread's end and releases it; the mapped error else 0.
int32_t VlOsThreadJoin(VlOsThreadHandle handle);
// Lets the thread release itself when it ends; the mapped error else 0.
int32_t VlOsThreadDetach(VlOsThreadHandle handle);
// Kernel id (gettid) of the calling thread.
uint32_t VlOsThreadGetTid();
// Applies a priority level (0 highest .. 8): recorded only, never applied
// here; 0.
int32_t VlOsThreadSetPriority(VlOsThreadHandle handle, uint32_t level);

// hook(arg) runs when the calling thread ends without clearing it first
// (pthread_exit from a signal handler); one hook per thread.
int32_t VlOsThreadExitHookSet(void (*hook)(void* arg), void* arg);
int32_t VlOsThreadExitHookClear();

// The process-wide thread table's lock (not recursive; hold it briefly).
void VlOsThreadTableLock();
void VlOsThreadTableUnlock();

// Waits of threads, locks, events and job executors beyond the thread stop
// wait (VL_OS_WAIT_THREAD_STOP_US of os_timing.h). Defaults are the product's
// values; tests shorten them in their own process. Read at the moment of use.
enum VlOsThreadWaitId : uint32_t {
  VL_OS_THREAD_WAIT_LOCK_DESTROY_TRIES,      // tries to take a lock before destroying it
  VL_OS_THREAD_WAIT_LOCK_DESTROY_STEP_US,    // sleep after each failed try
  VL_OS_THREAD_WAIT_CLOCK_RECHECK_US,        // a timed wait looks at the clock offset this often
  VL_OS_THREAD_WAIT_JOBS_LIMIT_US,           // longest wait for an executor's jobs
  VL_OS_THREAD_WAIT_JOBS_RECHECK_US,         // an executor waiter recounts at least this often
  VL_OS_THREAD_WAIT_JOBS_RELEASE_STEP_US,    // executor destroy: sleep between waiter releases
  VL_OS_THREAD_WAIT_COUNT
};

struct VlOsThreadWaitDefault {
  VlOsThreadWaitId id;
  uint32_t value;  // in the unit of the id's name (tries: a count)
};

inline constexpr VlOsThreadWaitDefault gVlOsThreadWaitDefaults[] = {
    {.id = VL_OS_THREAD_WAIT_LOCK_DESTROY_TRIES, .value = 4000},
    {.id = VL_OS_THREAD_WAIT_LOCK_DESTROY_STEP_US, .value = 1000},
    {.id = VL_OS_THREAD_WAIT_CLOCK_RECHECK_US, .value = 1000000},
    {.id = VL_OS_THREAD_WAIT_JOBS_LIMIT_US, .value = 60000000},
    {.id = VL_OS_THREAD_WAIT_JOBS_RECHECK_US, .value = 100000},
    {.id = VL_OS_THREAD_WAIT_JOBS_RELEASE_STEP_US, .value = 100000},
};

constexpr bool VlOsThreadWaitDefaultsInOrder() {
  uint32_t i = 0;
  for (const VlOsThreadWaitDefault& row : gVlOsThreadWaitDefaults) {
    if (row.id != i++) return false;
  }
  return i == VL_OS_THREAD_WAIT_COUNT;
}
static_assert(VlOsThreadWaitDefaultsInOrder(), "one row per wait id, in id order");

// Current value (its default until a test changes it); 0 out of range.
uint32_t VlOsThreadWaitGet(VlOsThreadWaitId id);
// Tests: -8 for an id out of range.
int32_t VlOsThreadWaitSet(VlOsThreadWaitId id, uint32_t value);
void VlOsThreadWaitResetDefaults();
