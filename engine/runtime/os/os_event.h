// OS layer of the engine's events: unnamed process-private POSIX semaphores
// in memory the caller provides (VlOsEventSize bytes). Timed waits run
// against the engine's wall clock (os_time: machine clock plus the set
// offset), so a clock set moves the deadline of a pending wait. Never
// allocates; errors are mapped through ConvertError.
#pragma once

#include <cstdint>

struct VlOsEvent;  // a counting semaphore; only os_event.cpp knows its layout

constexpr uint32_t VL_OS_EVENT_WAIT_FOREVER = 0xFFFFFFFFu;  // (us)

uint32_t VlOsEventSize();
// Count 0.
int32_t VlOsEventInit(VlOsEvent* pEvent);
int32_t VlOsEventDeinit(VlOsEvent* pEvent);
// 0 signalled, -15 time-out; microseconds 0 only tests, FOREVER no limit.
// Interrupted waits go on.
int32_t VlOsEventWait(VlOsEvent* pEvent, uint32_t microseconds);
int32_t VlOsEventSignal(VlOsEvent* pEvent);
// Takes every pending signal; 0.
int32_t VlOsEventReset(VlOsEvent* pEvent);
