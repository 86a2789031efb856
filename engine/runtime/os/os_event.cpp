// Unnamed semaphores with waits measured on the engine's wall clock.
//
// The C library measures a timed wait against the machine's CLOCK_REALTIME,
// while the engine's clock is that clock plus the offset a clock set moved
// (os_time). A wait therefore keeps its deadline on the engine's clock and
// sleeps in slices of at most the clock recheck period, so that a clock set
// during the wait moves its end as it would on the phone.
#include "engine/runtime/os/os_event.h"

#include <semaphore.h>

#include <cerrno>
#include <ctime>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/os/os_time.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/status.h"

struct VlOsEvent {
    sem_t semaphore;
};

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMicrosecond = 1000;

int64_t ToNs(const VlOsTimespec& t)
{
    return t.seconds * kNsPerSecond + t.nanoseconds;
}

int32_t EngineNowNs(int64_t* pNs)
{
    VlOsTimespec now{};
    const int32_t rc = VlOsTimeGetRealtime(&now);
    if (rc < 0) return rc;
    *pNs = ToNs(now);
    return VL_OK;
}

int32_t TryTake(VlOsEvent* pEvent)
{
    while (sem_trywait(&pEvent->semaphore) != 0) {
        if (errno == EAGAIN) return VL_ERR_TIMEOUT;
        if (errno != EINTR) return ConvertError(errno);
    }
    return VL_OK;
}

}  // namespace

uint32_t VlOsEventSize()
{
    return sizeof(VlOsEvent);
}

int32_t VlOsEventInit(VlOsEvent* pEvent)
{
    if (pEvent == nullptr) return VL_ERR_ARGUMENT;
    if (sem_init(&pEvent->semaphore, 0, 0) != 0) return ConvertError(errno);
    return VL_OK;
}

int32_t VlOsEventDeinit(VlOsEvent* pEvent)
{
    if (pEvent == nullptr) return VL_ERR_ARGUMENT;
    if (sem_destroy(&pEvent->semaphore) != 0) return ConvertError(errno);
    return VL_OK;
}

int32_t VlOsEventWait(VlOsEvent* pEvent, uint32_t microseconds)
{
    if (pEvent == nullptr) return VL_ERR_ARGUMENT;
    if (microseconds == VL_OS_EVENT_WAIT_FOREVER) {
        while (sem_wait(&pEvent->semaphore) != 0) {
            if (errno != EINTR) return ConvertError(errno);
        }
        return VL_OK;
    }
    if (microseconds == 0) return TryTake(pEvent);

    int64_t now = 0;
    int32_t rc = EngineNowNs(&now);
    if (rc < 0) return rc;
    const int64_t deadline = now + static_cast<int64_t>(microseconds) * kNsPerMicrosecond;
    for (;;) {
        rc = EngineNowNs(&now);
        if (rc < 0) return rc;
        const int64_t remaining = deadline - now;
        if (remaining <= 0) return TryTake(pEvent);
        int64_t slice = static_cast<int64_t>(VlOsWaitGet(VL_OS_WAIT_CLOCK_RECHECK_US)) * kNsPerMicrosecond;
        if (slice <= 0 || slice > remaining) slice = remaining;

        VlOsTimespec machine{};
        rc = VlOsTimeGetMachineRealtime(&machine);
        if (rc < 0) return rc;
        const int64_t end = ToNs(machine) + slice;
        timespec absolute{};
        absolute.tv_sec = static_cast<time_t>(end / kNsPerSecond);
        absolute.tv_nsec = static_cast<long>(end % kNsPerSecond);
        if (sem_timedwait(&pEvent->semaphore, &absolute) == 0) return VL_OK;
        if (errno != ETIMEDOUT && errno != EINTR) return ConvertError(errno);
    }
}

int32_t VlOsEventSignal(VlOsEvent* pEvent)
{
    if (pEvent == nullptr) return VL_ERR_ARGUMENT;
    if (sem_post(&pEvent->semaphore) != 0) return ConvertError(errno);
    return VL_OK;
}

int32_t VlOsEventReset(VlOsEvent* pEvent)
{
    if (pEvent == nullptr) return VL_ERR_ARGUMENT;
    while (TryTake(pEvent) == VL_OK) {}
    return VL_OK;
}
