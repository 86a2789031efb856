// Recursive locks over the OS layer.
#include "engine/runtime/lock.h"

#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/os/os_time.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/status.h"

int32_t VlLockCreate(VlLockHandle* pHandle, const char* name)
{
    if (pHandle == nullptr) return VL_ERR_ARGUMENT;
    *pHandle = nullptr;
    VlOsLock* pLock = nullptr;
    int32_t rc = VlMemoryAllocateEx(&pLock, VlOsLockSize(), "lock", name != nullptr ? name : "", __FILE__, __LINE__);
    if (rc < 0) return rc;
    rc = VlOsLockInit(pLock);
    if (rc < 0) {
        VlMemoryFreeEx(&pLock, __FILE__, __LINE__);
        return rc;
    }
    *pHandle = pLock;
    return VL_OK;
}

int32_t VlLockDestroy(VlLockHandle* pHandle)
{
    if (pHandle == nullptr) return VL_ERR_ARGUMENT;
    if (*pHandle == nullptr) return VL_ERR_NULL_HANDLE;
    VlOsLock* pLock = *pHandle;

    // Nobody may be inside when the mutex goes away: take it first. A lock that
    // another thread keeps past the tries stays allocated (freeing it would
    // pull the memory from under its holder).
    const uint32_t tries = VlOsWaitGet(VL_OS_WAIT_LOCK_DESTROY_TRIES);
    bool taken = false;
    for (uint32_t i = 0; i == 0 || i < tries; ++i) {
        if (VlOsLockTryTake(pLock) == VL_OK) {
            taken = true;
            break;
        }
        VlOsTimeSleep(VlOsWaitGet(VL_OS_WAIT_LOCK_DESTROY_STEP_US));
    }
    if (!taken) return VL_ERR_TIMEOUT;
    // Held by the caller itself before (recursion): it is still in use.
    const bool heldBefore = VlOsLockDepth(pLock) > 1;
    VlOsLockRelease(pLock);
    if (heldBefore) return VL_ERR_FAILED;

    const int32_t rc = VlOsLockDeinit(pLock);
    if (rc < 0) return rc;
    VlMemoryFreeEx(pHandle, __FILE__, __LINE__);
    return VL_OK;
}

int32_t VlLock(VlLockHandle handle)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    return VlOsLockTake(handle);
}

int32_t VlLockRelease(VlLockHandle handle)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    return VlOsLockRelease(handle);
}
