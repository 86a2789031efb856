/*
 * Provides an engine clock that can be shifted or held without changing the machine's clock. Reads
 * go through VlOsTimeGetRealtime, which returns either the held time or machine time plus a stored
 * offset; both markers build on it. The clock state is process-wide and kept in atomics, so there
 * is no lock. Calendar conversion and sleeping do not use that state: a held clock does not
 * shorten a sleep.
 */
#include "engine/runtime/os/os_time.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

// As a 64-bit count, nanoseconds reach about 292 years either side of 1970.
constexpr int64_t kNsPerSecond = 1000000000;

// Engine clock minus machine clock (ns). Moved by VlOsTimeSetRealtime only.
std::atomic<int64_t> gClockOffsetNs{0};
// Tests only: the engine's clock held at gHeldNs (ns since 1970).
std::atomic<bool> gHeld{false};
std::atomic<int64_t> gHeldNs{0};
std::atomic<int64_t> gHeldStepNs{0};  // moved on every read of a held clock

int64_t ToNs(const VlOsTimespec& t)
{
    return t.seconds * kNsPerSecond + t.nanoseconds;
}

}  // namespace

int32_t VlOsTimeGetMachineRealtime(VlOsTimespec* pNow)
{
    if (pNow == nullptr) return VL_ERR_ARGUMENT;
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return VlOsErrorGetLast(nullptr);
    pNow->seconds = ts.tv_sec;
    pNow->nanoseconds = static_cast<int32_t>(ts.tv_nsec);
    return VL_OK;
}

// While held, each read moves the clock by the step and returns the moved value: held at 5 s with
// a step of 1 ms, the first read gives 5.001 s. The atomic add gives concurrent readers distinct
// times if the step is not 0.
int32_t VlOsTimeGetRealtime(VlOsTimespec* pNow)
{
    if (pNow == nullptr) return VL_ERR_ARGUMENT;
    if (gHeld.load(std::memory_order_acquire)) {
        const int64_t step = gHeldStepNs.load(std::memory_order_relaxed);
        const int64_t held = gHeldNs.fetch_add(step, std::memory_order_acq_rel) + step;
        pNow->seconds = held / kNsPerSecond;
        pNow->nanoseconds = static_cast<int32_t>(held % kNsPerSecond);
        return VL_OK;
    }
    VlOsTimespec machine{};
    const int32_t r = VlOsTimeGetMachineRealtime(&machine);
    if (r != VL_OK) return r;
    const int64_t offset = gClockOffsetNs.load(std::memory_order_relaxed);
    // Division truncates towards zero, so a negative offset leaves a negative remainder. Machine
    // 10.2 s with offset -1.5 s gives -0.3 s and 9 s, corrected to 0.7 s and 8 s. The sum lies
    // between -1 s and 2 s, so one correction is enough.
    int64_t ns = machine.nanoseconds + offset % kNsPerSecond;
    int64_t s = machine.seconds + offset / kNsPerSecond;
    if (ns < 0) {
        ns += kNsPerSecond;
        s -= 1;
    } else if (ns >= kNsPerSecond) {
        ns -= kNsPerSecond;
        s += 1;
    }
    pNow->seconds = s;
    pNow->nanoseconds = static_cast<int32_t>(ns);
    return VL_OK;
}

// Stores the distance from the machine clock, so the engine clock keeps running from the given
// time.
int32_t VlOsTimeSetRealtime(const VlOsTimespec* pTime)
{
    if (pTime == nullptr || pTime->nanoseconds < 0 || pTime->nanoseconds >= kNsPerSecond) {
        return VL_ERR_ARGUMENT;
    }
    VlOsTimespec machine{};
    const int32_t r = VlOsTimeGetMachineRealtime(&machine);
    if (r != VL_OK) return r;
    const int64_t offset =
        (pTime->seconds - machine.seconds) * kNsPerSecond + (pTime->nanoseconds - machine.nanoseconds);
    gClockOffsetNs.store(offset, std::memory_order_relaxed);
    // A held clock jumps too; the offset stored above takes effect once it is released.
    if (gHeld.load(std::memory_order_acquire)) gHeldNs.store(ToNs(*pTime), std::memory_order_release);
    return VL_OK;
}

int32_t VlOsTimeHoldStepping(const VlOsTimespec* pTime, int64_t stepNs)
{
    if (pTime == nullptr || pTime->nanoseconds < 0 || pTime->nanoseconds >= kNsPerSecond || pTime->seconds < 0 ||
        stepNs < 0) {
        return VL_ERR_ARGUMENT;
    }
    // Step and time are stored before the flag; the release store pairs with the reader's acquire
    // load, so whoever sees the hold also sees these values.
    gHeldStepNs.store(stepNs, std::memory_order_relaxed);
    gHeldNs.store(ToNs(*pTime), std::memory_order_release);
    gHeld.store(true, std::memory_order_release);
    return VL_OK;
}

int32_t VlOsTimeHold(const VlOsTimespec* pTime)
{
    return VlOsTimeHoldStepping(pTime, 0);
}

// Works only on a held clock and never moves it backwards; otherwise VL_ERR_RANGE.
int32_t VlOsTimeAdvance(int64_t ns)
{
    if (ns < 0 || !gHeld.load(std::memory_order_acquire)) return VL_ERR_RANGE;
    gHeldNs.fetch_add(ns, std::memory_order_acq_rel);
    return VL_OK;
}

// Leaves the offset alone, so reads return to machine time plus offset. VlOsTimeOffsetReset drops
// both.
void VlOsTimeRelease()
{
    gHeld.store(false, std::memory_order_release);
}

int64_t VlOsTimeOffsetGetNs()
{
    return gClockOffsetNs.load(std::memory_order_relaxed);
}

void VlOsTimeOffsetReset()
{
    gClockOffsetNs.store(0, std::memory_order_relaxed);
    VlOsTimeRelease();
}

int32_t VlOsTimeToCalendar(int64_t seconds, VlOsCalendar* pCal)
{
    if (pCal == nullptr) return VL_ERR_ARGUMENT;
    const time_t t = static_cast<time_t>(seconds);
    if (static_cast<int64_t>(t) != seconds) return VL_ERR_FAILED;  // a 32-bit time_t ends in 2038
    tm parts{};
    if (gmtime_r(&t, &parts) == nullptr) return VL_ERR_FAILED;
    pCal->year = parts.tm_year + 1900;
    // Months stay zero-based, January being 0, and VlOsTimeFromCalendar expects the same. All
    // fields are UTC.
    pCal->month = parts.tm_mon;
    pCal->day = parts.tm_mday;
    pCal->hour = parts.tm_hour;
    pCal->minute = parts.tm_min;
    pCal->second = parts.tm_sec;
    return VL_OK;
}

int32_t VlOsTimeFromCalendar(const VlOsCalendar* pCal, int64_t* pSeconds)
{
    if (pCal == nullptr || pSeconds == nullptr) return VL_ERR_ARGUMENT;
    tm parts{};
    parts.tm_year = pCal->year - 1900;
    parts.tm_mon = pCal->month;
    parts.tm_mday = pCal->day;
    parts.tm_hour = pCal->hour;
    parts.tm_min = pCal->minute;
    parts.tm_sec = pCal->second;
    // -1 is also a valid result, one second before 1970, so only errno tells it from a failure and
    // must be cleared first.
    errno = 0;
    // timegm normalises fields outside their range: month 12 becomes January of the next year.
    const time_t t = timegm(&parts);
    if (t == static_cast<time_t>(-1) && errno != 0) return VL_ERR_FAILED;
    *pSeconds = static_cast<int64_t>(t);
    return VL_OK;
}

// A signal ends the sleep early with an error code; the remaining time is not slept.
int32_t VlOsTimeSleep(uint32_t microseconds)
{
    timespec ts{};
    // Split because tv_nsec must stay below one second: 2500000 becomes 2 s and 500000000 ns.
    ts.tv_sec = static_cast<time_t>(microseconds / 1000000u);
    ts.tv_nsec = static_cast<long>(microseconds % 1000000u) * 1000;
    if (nanosleep(&ts, nullptr) != 0) return VlOsErrorGetLast(nullptr);
    return VL_OK;
}

int32_t VlOsTimeGetMarker(uint32_t* pMs)
{
    if (pMs == nullptr) return VL_ERR_ARGUMENT;
    VlOsTimespec now{};
    const int32_t r = VlOsTimeGetRealtime(&now);
    if (r != VL_OK) return r;
    // Computed in 64 bits, then cut to the low 32, so the marker wraps about every 49.7 days.
    // Unsigned subtraction of two markers still gives the elapsed time across one wrap.
    const uint64_t ms = static_cast<uint64_t>(now.seconds) * 1000u + static_cast<uint64_t>(now.nanoseconds) / 1000000u;
    *pMs = static_cast<uint32_t>(ms);
    return VL_OK;
}

// Follows the engine clock, so setting or holding that clock changes the result, and reading a
// stepping clock advances it.
int32_t VlOsTimeGetMarkerSec(uint32_t* pSeconds)
{
    if (pSeconds == nullptr) return VL_ERR_ARGUMENT;
    VlOsTimespec now{};
    const int32_t r = VlOsTimeGetRealtime(&now);
    if (r != VL_OK) return r;
    *pSeconds = static_cast<uint32_t>(now.seconds);
    // Standard output is the STDIO channel's: a trace there splits a sentence.
    VlOsLogPrint(VL_OS_LOG_DEBUG, "VlOsTimeGetMarker,time is %ld sec\n", static_cast<long>(now.seconds));
    VlOsLogPrint(VL_OS_LOG_DEBUG, "VlOsTimeGetMarker,pClockMarker is %ld sec\n", static_cast<long>(*pSeconds));
    return VL_OK;
}
