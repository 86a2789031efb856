// OS layer of the engine's locks: recursive POSIX mutexes in memory the
// caller provides (VlOsLockSize bytes). Only lock.cpp and the runtime's own
// modules call it; errors are mapped through ConvertError. Never allocates.
#pragma once

#include <cstdint>

struct VlOsLock;  // a recursive mutex; only os_lock.cpp knows its layout

// Bytes a lock needs (the block the generic layer allocates).
uint32_t VlOsLockSize();
// Makes the mutex recursive and initialises it; the mapped error else 0.
int32_t VlOsLockInit(VlOsLock* pLock);
// Destroys an unlocked mutex; EBUSY (held) maps to -3 and leaves it usable.
int32_t VlOsLockDeinit(VlOsLock* pLock);
int32_t VlOsLockTake(VlOsLock* pLock);
// 0 when taken, -3 when another thread holds it.
int32_t VlOsLockTryTake(VlOsLock* pLock);
// -3 when the caller does not hold it.
int32_t VlOsLockRelease(VlOsLock* pLock);
// How many times the caller holds the lock; only meaningful while it holds it.
uint32_t VlOsLockDepth(VlOsLock* pLock);
