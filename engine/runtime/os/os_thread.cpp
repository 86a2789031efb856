// POSIX threads with their names, the kernel thread id, the exit hook and
// this layer's waits.
//
// Divisions: thread start; join, detach, ids; exit hook; table lock; waits.
#include "engine/runtime/os/os_thread.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/os/os_fault.h"
#include "engine/runtime/status.h"

static_assert(sizeof(pthread_t) <= sizeof(VlOsThreadHandle), "a handle holds a pthread_t");

namespace {

// Lives on the creator's stack until the new thread has posted `started`.
struct StartInfo {
    VlOsThreadRoutine routine;
    void* arg;
    uint32_t* pTid;
    const char* name;
    sem_t started;
};

// The kernel keeps 15 characters of a thread's name; longer ones are cut
// rather than refused, so a name is always shown.
void SetOwnName(const char* name)
{
    if (name == nullptr || name[0] == '\0') return;
    char shown[VL_OS_THREAD_NAME_SHOWN + 1] = {};
    for (uint32_t i = 0; i < VL_OS_THREAD_NAME_SHOWN && name[i] != '\0'; ++i) shown[i] = name[i];
    pthread_setname_np(pthread_self(), shown);
}

pthread_t ToPthread(VlOsThreadHandle handle)
{
    return static_cast<pthread_t>(handle);
}

}  // namespace

// The start routine of every engine thread.
static void* VlLinuxThread(void* p)
{
    auto* info = static_cast<StartInfo*>(p);
    const VlOsThreadRoutine routine = info->routine;
    void* const arg = info->arg;
    *info->pTid = VlOsThreadGetTid();
    SetOwnName(info->name);
    sem_post(&info->started);  // info is gone after this
    routine(arg);
    return nullptr;
}

// ---- Thread start ----

int32_t VlOsThreadCreate(VlOsThreadHandle* pHandle, uint32_t* pTid, VlOsThreadRoutine routine, void* arg,
                         const char* name)
{
    if (pHandle == nullptr || pTid == nullptr || routine == nullptr) return VL_ERR_ARGUMENT;
    *pHandle = 0;
    if (VlOsFaultCheck(VL_OS_FAULT_THREAD_CREATE)) return VL_ERR_FAILED;
    StartInfo info{.routine = routine, .arg = arg, .pTid = pTid, .name = name, .started = {}};
    if (sem_init(&info.started, 0, 0) != 0) return VL_ERR_FAILED;
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, VlLinuxThread, &info) != 0) {
        sem_destroy(&info.started);
        return VL_ERR_FAILED;
    }
    while (sem_wait(&info.started) != 0 && errno == EINTR) {}
    sem_destroy(&info.started);
    *pHandle = static_cast<VlOsThreadHandle>(thread);
    return VL_OK;
}

// ---- Join, detach, ids ----

int32_t VlOsThreadJoin(VlOsThreadHandle handle)
{
    if (handle == 0) return VL_ERR_ARGUMENT;
    return ConvertError(pthread_join(ToPthread(handle), nullptr));
}

int32_t VlOsThreadDetach(VlOsThreadHandle handle)
{
    if (handle == 0) return VL_ERR_ARGUMENT;
    return ConvertError(pthread_detach(ToPthread(handle)));
}

uint32_t VlOsThreadGetTid()
{
    thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));  // locks ask often
    return tid;
}

int32_t VlOsThreadSetPriority(VlOsThreadHandle, uint32_t)
{
    return VL_OK;
}

// ---- Exit hook ----
//
// A thread-specific value with a destructor: the C library runs it when the
// thread ends through pthread_exit (the fatal-signal handler ends the faulting
// thread that way), with no unwinding needed.

namespace {

struct ExitHook {
    void (*hook)(void*);
    void* arg;
};

thread_local ExitHook tExitHook{};
pthread_key_t gExitKey;
pthread_once_t gExitKeyOnce = PTHREAD_ONCE_INIT;

void RunExitHook(void* value)
{
    auto* slot = static_cast<ExitHook*>(value);
    if (slot != nullptr && slot->hook != nullptr) {
        void (*hook)(void*) = slot->hook;
        slot->hook = nullptr;
        hook(slot->arg);
    }
}

void MakeExitKey()
{
    pthread_key_create(&gExitKey, RunExitHook);
}

}  // namespace

int32_t VlOsThreadExitHookSet(void (*hook)(void* arg), void* arg)
{
    if (hook == nullptr) return VL_ERR_ARGUMENT;
    pthread_once(&gExitKeyOnce, MakeExitKey);
    tExitHook = ExitHook{.hook = hook, .arg = arg};
    return ConvertError(pthread_setspecific(gExitKey, &tExitHook));
}

int32_t VlOsThreadExitHookClear()
{
    pthread_once(&gExitKeyOnce, MakeExitKey);
    tExitHook = ExitHook{};
    return ConvertError(pthread_setspecific(gExitKey, nullptr));
}

// ---- Table lock ----

namespace {
pthread_mutex_t gTableMutex = PTHREAD_MUTEX_INITIALIZER;
}

void VlOsThreadTableLock()
{
    pthread_mutex_lock(&gTableMutex);
}
void VlOsThreadTableUnlock()
{
    pthread_mutex_unlock(&gTableMutex);
}
