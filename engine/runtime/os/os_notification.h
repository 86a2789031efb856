// OS layer of the system notification monitor: the trigger its thread waits
// on and the one notification source of this platform, a change of the
// engine's wall clock (a clock set moves the OS layer's offset; a change of
// the machine's clock is seen against the monotonic clock). Uses os_event,
// os_time and the wait table; never sets a clock, never allocates.
#pragma once

#include <cstdint>

struct VlOsSystemNotification;  // layout known to os_notification.cpp only

constexpr uint32_t VL_OS_NOTIFY_TIME_CHANGE = 2;     // event bit: the wall clock jumped
constexpr int64_t VL_OS_NOTIFY_JUMP_NS = 500000000;  // a machine clock step seen as a change

// Bytes the caller provides for one object.
uint32_t VlOsSystemNotificationSize();
// Prepares the object (trigger count 0, the clocks as they are now); -1 null.
int32_t VlOsSystemNotificationCreate(VlOsSystemNotification* pNotification);
int32_t VlOsSystemNotificationDestroy(VlOsSystemNotification* pNotification);
// Blocks until the trigger is signalled or the clock changed; *pEvents gets
// the event bits that occurred (0 for a bare trigger). The clocks are looked
// at every VL_OS_WAIT_CLOCK_RECHECK_US. -1 null.
int32_t VlOsSystemNotificationWait(VlOsSystemNotification* pNotification, uint32_t* pEvents);
// Wakes the waiter (the monitor's stop).
int32_t VlOsSystemNotificationSignal(VlOsSystemNotification* pNotification);
