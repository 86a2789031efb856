// The clock-change source compares two readings each time the waiter wakes:
// the offset the engine's clock sets put on the machine's clock, and the
// machine's wall clock minus its monotonic clock, which only moves when
// someone sets the machine's clock.
#include "engine/runtime/os/os_notification.h"

#include <ctime>

#include "engine/runtime/os/os_event.h"
#include "engine/runtime/os/os_time.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/status.h"

struct VlOsSystemNotification {
    int64_t offsetNs;                     // engine clock offset last seen
    int64_t wallMinusMonoNs;              // machine clock minus monotonic clock last seen
    alignas(16) unsigned char event[64];  // the trigger (VlOsEventSize bytes, checked at creation)
};

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

VlOsEvent* EventOf(VlOsSystemNotification* p)
{
    return reinterpret_cast<VlOsEvent*>(p->event);
}

int64_t WallMinusMono()
{
    timespec wall{}, mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (static_cast<int64_t>(wall.tv_sec) - mono.tv_sec) * kNsPerSecond + (wall.tv_nsec - mono.tv_nsec);
}

int64_t Magnitude(int64_t v)
{
    return v < 0 ? -v : v;
}

// The events since the last look; the readings move on.
uint32_t ClockEvents(VlOsSystemNotification* p)
{
    const int64_t offset = VlOsTimeOffsetGetNs();
    const int64_t wall = WallMinusMono();
    uint32_t events = 0;
    if (offset != p->offsetNs || Magnitude(wall - p->wallMinusMonoNs) > VL_OS_NOTIFY_JUMP_NS) {
        events |= VL_OS_NOTIFY_TIME_CHANGE;
    }
    p->offsetNs = offset;
    p->wallMinusMonoNs = wall;
    return events;
}

}  // namespace

uint32_t VlOsSystemNotificationSize()
{
    return sizeof(VlOsSystemNotification);
}

int32_t VlOsSystemNotificationCreate(VlOsSystemNotification* p)
{
    if (p == nullptr) return VL_ERR_ARGUMENT;
    if (VlOsEventSize() > sizeof(p->event)) return VL_ERR_ARGUMENT;
    p->offsetNs = VlOsTimeOffsetGetNs();
    p->wallMinusMonoNs = WallMinusMono();
    return VlOsEventInit(EventOf(p));
}

int32_t VlOsSystemNotificationDestroy(VlOsSystemNotification* p)
{
    if (p == nullptr) return VL_ERR_ARGUMENT;
    return VlOsEventDeinit(EventOf(p));
}

int32_t VlOsSystemNotificationWait(VlOsSystemNotification* p, uint32_t* pEvents)
{
    if (p == nullptr || pEvents == nullptr) return VL_ERR_ARGUMENT;
    *pEvents = 0;
    for (;;) {
        const uint32_t recheck = VlOsWaitGet(VL_OS_WAIT_CLOCK_RECHECK_US);
        const int32_t rc = VlOsEventWait(EventOf(p), recheck != 0 ? recheck : 1);
        *pEvents = ClockEvents(p);
        if (rc == VL_OK || *pEvents != 0) return VL_OK;
        if (rc != VL_ERR_TIMEOUT) return rc;
    }
}

int32_t VlOsSystemNotificationSignal(VlOsSystemNotification* p)
{
    if (p == nullptr) return VL_ERR_ARGUMENT;
    return VlOsEventSignal(EventOf(p));
}
