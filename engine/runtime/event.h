// Events of the engine: counting semaphores (initial count 0) with timed
// waits in microseconds, in a tagged block (owner "event", object name = the
// event's name or none). Each signal releases one wait; signals given while
// nobody waits are kept. Over os/os_event; never touches the C library.
#pragma once

#include <cstdint>

#include "engine/runtime/os/os_event.h"
#include "engine/runtime/status.h"

using VlEventHandle = VlOsEvent*;

constexpr uint32_t VL_EVENT_WAIT_FOREVER = 0xFFFFFFFFu;  // (us) no limit

// -1 for a null address; the allocation or semaphore error (handle null).
// name may be null.
int32_t VlEventCreate(VlEventHandle* pHandle, const char* name);
// -1 for a null address, -11 for a null handle; a semaphore error is
// returned with the handle kept.
int32_t VlEventDestroy(VlEventHandle* pHandle);
// Waits microseconds against the engine's wall clock (0 only tests,
// VL_EVENT_WAIT_FOREVER no limit): 0 signalled, -15 time-out, -1 null handle.
int32_t VlEventWait(VlEventHandle handle, uint32_t microseconds);
int32_t VlEventSignal(VlEventHandle handle);
// Clears the count: signals given before the reset release no later wait.
int32_t VlEventReset(VlEventHandle handle);
