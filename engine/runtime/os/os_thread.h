// OS layer of the engine's threads: POSIX threads with default attributes
// and the engine's names, the kernel thread id (gettid), join and detach, an
// exit hook that runs when a thread leaves through pthread_exit (the
// fatal-signal path), the lock of the process-wide thread table, and the
// table of this layer's own waits.
// Only thread.cpp and the runtime call it; never allocates engine memory.
#pragma once

#include <cstdint>

using VlOsThreadHandle = uintptr_t;  // 0 = no thread
using VlOsThreadRoutine = void (*)(void* arg);

// Characters of a thread's name the system shows (top -H, ps -L, debuggers).
constexpr uint32_t VL_OS_THREAD_NAME_SHOWN = 15;

// Starts routine(arg) on a new thread (stack size and priority are not
// applied on this platform). Before routine runs, the new thread stores its
// kernel id in *pTid and takes the name (its first VL_OS_THREAD_NAME_SHOWN
// characters; null or empty: the process's name stays); the call returns
// once that is done, so *pTid and the name hold on return. *pHandle = 0 and
// -3 when no thread could be started (or a test made this start fail,
// os_fault.h).
int32_t VlOsThreadCreate(VlOsThreadHandle* pHandle, uint32_t* pTid, VlOsThreadRoutine routine, void* arg,
                         const char* name = nullptr);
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
