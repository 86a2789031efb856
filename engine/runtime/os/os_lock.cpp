// Recursive POSIX mutexes.
#include "engine/runtime/os/os_lock.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/status.h"

// Owner and depth repeat what the recursive mutex tracks internally, because POSIX offers no way
// to ask for them.
struct VlOsLock {
    pthread_mutex_t mutex;
    std::atomic<uint32_t> owner;  // kernel id of the holder, 0 when free
    uint32_t depth;               // changed only by the holder
};

namespace {

// Call only with the mutex just obtained, which is what protects depth. The first take (0 to 1)
// records the owner; a nested one (1 to 2) leaves it.
void Taken(VlOsLock* pLock)
{
    if (pLock->depth++ == 0) pLock->owner.store(VlOsThreadGetTid(), std::memory_order_relaxed);
}

}  // namespace

uint32_t VlOsLockSize()
{
    return sizeof(VlOsLock);
}

int32_t VlOsLockInit(VlOsLock* pLock)
{
    if (pLock == nullptr) return VL_ERR_ARGUMENT;
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return ConvertError(rc);
    pLock->depth = 0;
    pLock->owner.store(0);
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(&pLock->mutex, &attr);
    // Needed on both outcomes; an initialised mutex no longer depends on the attributes.
    pthread_mutexattr_destroy(&attr);
    return ConvertError(rc);
}

int32_t VlOsLockDeinit(VlOsLock* pLock)
{
    if (pLock == nullptr) return VL_ERR_ARGUMENT;
    return ConvertError(pthread_mutex_destroy(&pLock->mutex));
}

int32_t VlOsLockTake(VlOsLock* pLock)
{
    if (pLock == nullptr) return VL_ERR_ARGUMENT;
    const int rc = pthread_mutex_lock(&pLock->mutex);
    if (rc == 0) Taken(pLock);
    return ConvertError(rc);
}

int32_t VlOsLockTryTake(VlOsLock* pLock)
{
    if (pLock == nullptr) return VL_ERR_ARGUMENT;
    const int rc = pthread_mutex_trylock(&pLock->mutex);
    // Means another thread holds it. A repeated try by the holder succeeds and goes one level
    // deeper.
    if (rc == EBUSY) return VL_ERR_FAILED;
    if (rc == 0) Taken(pLock);
    return ConvertError(rc);
}

int32_t VlOsLockRelease(VlOsLock* pLock)
{
    if (pLock == nullptr) return VL_ERR_ARGUMENT;
    // Only the holder may release (and touch the depth).
    if (pLock->owner.load(std::memory_order_relaxed) != VlOsThreadGetTid()) return VL_ERR_FAILED;
    // Must precede the unlock, after which another thread may take the lock and write its own id.
    // After two takes, the first release leaves depth 1 and the owner set; the second clears it.
    if (--pLock->depth == 0) pLock->owner.store(0, std::memory_order_relaxed);
    return ConvertError(pthread_mutex_unlock(&pLock->mutex));
}

uint32_t VlOsLockDepth(VlOsLock* pLock)
{
    return pLock == nullptr ? 0 : pLock->depth;
}
