// OS layer: fault injection for tests, in the manner of SQLite's test VFS.
// Each kind of OS call that can fail for reasons outside the engine
// (allocation, file open, write, close, rename, thread create) passes one
// check here; a test arms a kind so that its n-th call from now fails the way
// the C library would fail it. Disarmed (the default, and always on the
// phone's road) a check is one relaxed atomic load. Never allocates, never
// logs, never fails a call on its own.
#pragma once

#include <cstdint>

enum VlOsFaultKind : uint32_t {
    VL_OS_FAULT_ALLOC,          // heap blocks (VlOsMemoryAllocate*): -5, pointer null
    VL_OS_FAULT_OPEN,           // VlOsFileOpen: no stream, errno EIO
    VL_OS_FAULT_WRITE,          // VlOsFileWrite: nothing moved, errno ENOSPC
    VL_OS_FAULT_CLOSE,          // VlOsFileClose: the stream is released, the close reports -3
    VL_OS_FAULT_RENAME,         // VlOsFileRename: nothing renamed, errno EIO
    VL_OS_FAULT_THREAD_CREATE,  // VlOsThreadCreate: no thread, -3
    VL_OS_FAULT_KINDS
};

// Arming flags.
constexpr uint32_t VL_OS_FAULT_PERSIST = 1;      // the n-th call and every later one fail
constexpr uint32_t VL_OS_FAULT_THIS_THREAD = 2;  // only calls made by the arming thread count

// Tests: the nth call (1 = the next one) of that kind fails; nth 0 disarms
// the kind. Counts start again from 0. -8 for a kind out of range.
int32_t VlOsFaultArm(VlOsFaultKind kind, uint32_t nth, uint32_t flags);
// Tests: every kind disarmed and its counts cleared.
void VlOsFaultDisarmAll();
// Calls of that kind counted since it was armed (only those of the arming
// thread with VL_OS_FAULT_THIS_THREAD), and how many of them were failed.
uint32_t VlOsFaultCalls(VlOsFaultKind kind);
uint32_t VlOsFaultHits(VlOsFaultKind kind);

// The OS layer's wrappers: true when this call must fail.
bool VlOsFaultCheck(VlOsFaultKind kind);
