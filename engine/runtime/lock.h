// Recursive locks of the engine: a named recursive mutex in a tagged block
// (owner "lock", object name = the lock's name). Over os/os_lock; never
// touches the C library itself. A lock that another thread still holds is
// never destroyed.
#pragma once

#include <cstdint>

#include "engine/runtime/os/os_lock.h"
#include "engine/runtime/status.h"

using VlLockHandle = VlOsLock*;

// -1 for a null address; the allocation or mutex error (handle null) else 0.
int32_t VlLockCreate(VlLockHandle* pHandle, const char* name);
// -1 for a null address, -11 for a null handle. Takes the lock first (bounded
// tries from the OS wait table): -15 when another thread kept it, -3 when the
// caller itself still holds it; in both cases nothing is freed and the handle
// is kept. Otherwise frees the block and nulls the handle.
int32_t VlLockDestroy(VlLockHandle* pHandle);
// -1 for a null handle; recursive on the owning thread.
int32_t VlLock(VlLockHandle handle);
int32_t VlLockRelease(VlLockHandle handle);

// std::lock_guard over a runtime lock.
struct VlLockGuardable {
    VlLockHandle handle;
    void lock() { VlLock(handle); }
    void unlock() { VlLockRelease(handle); }
};
