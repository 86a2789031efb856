/*
 * Starts the runtime in a fixed order, runs a thread that passes system notifications to
 * registered callbacks, and wraps the os layer's math and system calls. The monitor is one memory
 * block shared by its thread and its callers, with the callback rows and the stop flag changed
 * under its lock. The thread waits on the trigger, then calls the rows whose mask shares a bit
 * with the reported events. Destroy sets the stop flag, signals the trigger, waits a bounded time
 * for the thread's end and only then takes the parts down.
 */
#include "engine/runtime/system.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/dsp/math_init.h"
#include "engine/runtime/event.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_math.h"
#include "engine/runtime/os/os_notification.h"
#include "engine/runtime/os/os_system.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/status.h"
#include "engine/runtime/thread.h"

// Divisions: start-up, notification monitor, math, hooks.

const VlSystemTime g_defaultSystemTime = {
    .year = 2009, .month = 0, .day = 0, .hour = 0, .minute = 0, .second = 0, .microseconds = 0};

// ---- start-up

int32_t VlSystemInit()
{
    // The first failing step ends start-up and its status goes back unchanged, so the later steps
    // may count on the earlier ones.
    int32_t r = VlOsSystemInit();
    if (r != VL_OK) return r;
    r = VlMemoryInit();
    if (r != VL_OK) return r;
    VlSystemTime now{};
    r = VlTimeSystemLocalGet(&now);
    if (r != VL_OK) return r;
    if (VlTimeSystemCheckYearValidation(now) != VL_OK) {
        // Only a clock that could be read but has a rejected year is replaced. Month and day count
        // from 0, so the zeros in the default mean 1 January.
        r = VlTimeSystemLocalSet(g_defaultSystemTime);
        if (r != VL_OK) return r;
    }
    r = VlThreadSetBasePriority(VLAGPS_DEFAULT_BASE_PRIORITY);
    if (r != VL_OK) return r;
    return VlMathInit();
}

// ---- notification monitor

namespace {

constexpr uint32_t kFlagSignalOnRegister = 1;
// Read by the thread between waits, so it takes effect only once the current wait returns.
constexpr uint32_t kFlagStopRequested = 2;
// Set by the thread after its loop, when it will make no more callbacks.
constexpr uint32_t kFlagStopped = 4;
constexpr uint32_t kMonitorStackBytes = 16384;
constexpr uint32_t kMonitorPriority = 8;
constexpr uint32_t kStopPollUs = 50000;  // destroy looks for the thread's end this often
constexpr uint32_t kWakePollUs = 1000;   // and for the trigger's waiter this often

}  // namespace

struct VlSystemNotificationMonitor {
    VlThreadRecord* thread;
    std::atomic<uint32_t> flags;  // changed under the lock
    VlLockHandle lock;            // "NotifTriggerLock"
    // A null entry marks a free row; contexts and masks at the same index belong to it.
    VlSystemNotificationCallback callbacks[VL_NOTIFICATION_ROWS];
    void* contexts[VL_NOTIFICATION_ROWS];
    uint32_t masks[VL_NOTIFICATION_ROWS];
    VlOsSystemNotification* trigger;  // "NotifTriggerEvent": the OS object, in the block behind the record
    std::atomic<uint8_t> waiting;  // 0 while the thread waits for a notification
};

namespace {

// The OS object reports the wall clock's changes (mask 2); a bare trigger
// (the stop) reports no events.
uint32_t NotificationWait(VlSystemNotificationMonitor* m)
{
    // The flag brackets the wait so that destroy can tell when the thread has left the trigger.
    m->waiting.store(0);
    uint32_t events = 0;
    VlOsSystemNotificationWait(m->trigger, &events);
    m->waiting.store(1);
    return events;
}

// Accepts any mask, so a registration that finds a free row succeeds.
int32_t NotificationSourceEnable(uint32_t mask)
{
    (void)mask;
    return VL_OK;
}

int32_t VlSystemNotificationMonitorThread(VlThreadRecord* pThread)
{
    auto* m = static_cast<VlSystemNotificationMonitor*>(pThread->userArg);
    while ((m->flags.load() & kFlagStopRequested) == 0) {
        const uint32_t events = NotificationWait(m);
        // A wake without events, such as the stop signal, goes straight back to the loop's test,
        // where the stop flag is seen.
        if (events == 0) continue;
        VlLock(m->lock);
        for (uint32_t i = 0; i < VL_NOTIFICATION_ROWS; i++) {
            if (m->callbacks[i] != nullptr && (m->masks[i] & events) != 0) {
                // Runs on the monitor thread with the lock held, so a slow callback holds up
                // registration and destroy.
                m->callbacks[i](m->contexts[i], events, m->masks[i]);
            }
        }
        VlLockRelease(m->lock);
    }
    VlLock(m->lock);
    m->flags.fetch_or(kFlagStopped);
    VlLockRelease(m->lock);
    return VL_OK;
}

}  // namespace

int32_t VlSystemNotificationMonitorCreate(VlSystemNotificationMonitor** ppMonitor)
{
    if (ppMonitor == nullptr) return VL_ERR_ARGUMENT;
    VlSystemNotificationMonitor* m = nullptr;
    constexpr uint32_t kAlign = 16;
    // The spare 16 bytes leave room for moving the OS object up to an aligned address.
    const uint32_t bytes = sizeof(VlSystemNotificationMonitor) + VlOsSystemNotificationSize() + kAlign;
    int32_t r = VlMemoryAllocateEx(&m, bytes, "notif", "data", __FILE__, __LINE__);
    if (r != VL_OK) return r;
    // Zeroing makes every row free and leaves thread and lock null, which the undo path below
    // tests.
    std::memset(static_cast<void*>(m), 0, bytes);
    const uintptr_t tail = reinterpret_cast<uintptr_t>(m + 1);
    // Rounds up to a multiple of 16: a tail at 1000 becomes 1015 and then 1008, while 1008 stays
    // as it is.
    m->trigger = reinterpret_cast<VlOsSystemNotification*>((tail + kAlign - 1) & ~uintptr_t{kAlign - 1});
    r = VlOsSystemNotificationCreate(m->trigger);
    if (r == VL_OK) r = VlLockCreate(&m->lock, "NotifTriggerLock");
    if (r == VL_OK) {
        m->flags.fetch_and(~kFlagSignalOnRegister);
        // Starts as not waiting, so destroy does not sit out its limit for a thread that never
        // reached the wait.
        m->waiting.store(1);
        r = VlThreadStart(&m->thread, "VLNOTMON", VlSystemNotificationMonitorThread, kMonitorStackBytes, m, 0,
                          kMonitorPriority, kMonitorPriority);
    }
    // If a thread record exists despite the error, the block is kept because the thread may use
    // it, and the caller receives both the error and the monitor.
    if (r != VL_OK && m->thread == nullptr) {
        // Nothing runs on the record: undo it whole.
        if (m->lock != nullptr) VlLockDestroy(&m->lock);
        VlOsSystemNotificationDestroy(m->trigger);
        VlMemoryFreeEx(&m, __FILE__, __LINE__);
        return r;
    }
    *ppMonitor = m;
    return r;
}

int32_t VlSystemNotificationMonitorRegister(VlSystemNotificationMonitor* pMonitor, uint32_t mask,
                                            VlSystemNotificationCallback callback, void* context)
{
    if (pMonitor == nullptr || callback == nullptr) return VL_ERR_ARGUMENT;
    VlLock(pMonitor->lock);
    int32_t row = -1;
    for (uint32_t i = 0; i < VL_NOTIFICATION_ROWS; i++) {
        if (pMonitor->callbacks[i] == nullptr) {
            row = static_cast<int32_t>(i);
            break;
        }
    }
    if (row < 0) {
        VlLockRelease(pMonitor->lock);
        return VL_ERR_FULL;
    }
    // All three fields change under the lock, so the thread never pairs a callback with another
    // row's context or mask.
    pMonitor->callbacks[row] = callback;
    pMonitor->contexts[row] = context;
    pMonitor->masks[row] = mask;
    const int32_t r = NotificationSourceEnable(mask);
    if ((pMonitor->flags.load() & kFlagSignalOnRegister) != 0) VlOsSystemNotificationSignal(pMonitor->trigger);
    VlLockRelease(pMonitor->lock);
    return r;
}

int32_t VlSystemNotificationMonitorDestroy(VlSystemNotificationMonitor** ppMonitor)
{
    if (ppMonitor == nullptr || *ppMonitor == nullptr) return VL_ERR_ARGUMENT;
    VlSystemNotificationMonitor* m = *ppMonitor;
    VlLock(m->lock);
    // Must come before the signal: a thread woken first could find no stop request and go back to
    // waiting.
    m->flags.fetch_or(kFlagStopRequested);
    VlLockRelease(m->lock);
    VlOsSystemNotificationSignal(m->trigger);
    // Bounded by the thread stop wait: a monitor thread that never ran must
    // not hang the engine's stop.
    const uint32_t limitUs = VlOsWaitGet(VL_OS_WAIT_THREAD_STOP_US);
    for (uint32_t waited = 0; m->thread != nullptr && (m->flags.load() & kFlagStopped) == 0 && waited < limitUs;
         waited += kStopPollUs) {
        VlTimeSleep(kStopPollUs);
    }
    // The thread goes before the lock, because both its loop and its exit take that lock.
    VlThreadDestroy(&m->thread);
    VlLockDestroy(&m->lock);
    // Wakes a waiter that is still inside the trigger, then gives it time to leave before the OS
    // object is destroyed.
    VlOsSystemNotificationSignal(m->trigger);
    for (uint32_t waited = 0; m->waiting.load() == 0 && waited < limitUs; waited += kWakePollUs) {
        VlTimeSleep(kWakePollUs);
    }
    VlOsSystemNotificationDestroy(m->trigger);
    // Frees through the caller's own pointer, which is null afterwards.
    VlMemoryFreeEx(ppMonitor, __FILE__, __LINE__);
    return VL_OK;
}

int32_t VlSystemNotificationSimulate(VlSystemNotificationMonitor* pMonitor)
{
    // Only checks the pointer; no callback is run.
    return pMonitor == nullptr ? VL_ERR_ARGUMENT : VL_OK;
}

// ---- math

int32_t VlMathAbs(double x, double* pResult)
{
    return VlOsMathAbs(x, pResult);
}

int32_t VlMathFloor(double x, double* pResult)
{
    return VlOsMathFloor(x, pResult);
}

int32_t VlMathMod(double x, double y, double* pResult)
{
    return VlOsMathMod(x, y, pResult);
}

int32_t VlMathDoubleToU64(double x, uint64_t* pResult)
{
    if (pResult == nullptr) return VL_ERR_ARGUMENT;
    // Through a signed 64-bit conversion; out of its range it saturates.
    int64_t v = 0;
    // The fraction is dropped, so -1.9 becomes -1 and then the largest unsigned value, and 1e30
    // ends at INT64_MAX.
    VlOsMathDoubleToS64(x, &v);
    *pResult = static_cast<uint64_t>(v);
    return VL_OK;
}

int32_t VlMathU64ToDouble(uint64_t x, double* pResult)
{
    // The value is read as signed, so one with the top bit set comes out negative.
    if (pResult == nullptr) return VL_ERR_ARGUMENT;
    *pResult = static_cast<double>(static_cast<int64_t>(x));
    return VL_OK;
}

int32_t VlMathU64Add(uint64_t* pValue, uint64_t x)
{
    if (pValue == nullptr) return VL_ERR_ARGUMENT;
    *pValue += x;
    return VL_OK;
}

int32_t VlMathU64Substract(uint64_t* pValue, uint64_t x)
{
    // Wraps instead of failing: 0 minus 1 gives the largest 64-bit value.
    if (pValue == nullptr) return VL_ERR_ARGUMENT;
    *pValue -= x;
    return VL_OK;
}

int32_t VlMathU64ToU32(uint64_t x, uint32_t* pLow, uint32_t* pHigh)
{
    if (pLow == nullptr || pHigh == nullptr) return VL_ERR_ARGUMENT;
    *pLow = static_cast<uint32_t>(x);
    *pHigh = static_cast<uint32_t>(x >> 32);
    return VL_OK;
}

// ---- hooks

int32_t VlSystemRestart(int32_t value)
{
    return VlOsSystemRestart(value);
}

int32_t VlSystemBeep(int32_t value)
{
    return VlOsSystemBeep(value);
}

int32_t VlSystemDebugMsg(int32_t value)
{
    return VlOsSystemDebugMsg(value);
}

int32_t VlSystemKernelLogDump()
{
    return VL_OK;
}

int32_t VlSystemRun(const char* folder, const char* command)
{
    if (command == nullptr) return VL_ERR_ARGUMENT;
    constexpr uint32_t kLineMax = 1023;  // characters
    char line[kLineMax + 1];
    int n = 0;
    if (folder == nullptr || folder[0] == '\0') {
        n = std::snprintf(line, sizeof(line), "%s", command);
    } else {
        // The folder is not empty in this branch, so its last character exists. With "ls", both
        // "/bin" and "/bin/" give "/bin/ls".
        const size_t len = std::strlen(folder);
        const char last = folder[len - 1];
        n = std::snprintf(line, sizeof(line), last == '/' || last == '\\' ? "%s%s" : "%s/%s", folder, command);
    }
    // A cut command line would run something else than asked.
    if (n < 0 || static_cast<uint32_t>(n) > kLineMax) return VL_ERR_RANGE;
    // Here the line is whole: snprintf reports the full length even when it cuts, so 1023
    // characters pass and 1024 are refused above.
    return VlOsSystemRun(line);
}
