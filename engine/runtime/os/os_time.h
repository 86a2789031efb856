// OS layer of time: the wall clock (CLOCK_REALTIME), UTC calendar breakdown
// and composition (gmtime/timegm, whatever the machine's zone), sleeping.
// Off the phone the machine's clock is never set: setting the clock moves a
// process-wide offset that every clock read below applies.
#pragma once

#include <cstdint>

// Wall-clock instant: seconds since 1970-01-01 UTC and nanoseconds.
struct VlOsTimespec {
    int64_t seconds;
    int32_t nanoseconds;  // 0..999 999 999
};

// UTC calendar fields as the C library breaks them down.
struct VlOsCalendar {
    int32_t year;   // full year, e.g. 2009
    int32_t month;  // 0..11
    int32_t day;    // day of month 1..31
    int32_t hour;
    int32_t minute;
    int32_t second;
};

// The engine's wall clock: machine CLOCK_REALTIME plus the set offset.
int32_t VlOsTimeGetRealtime(VlOsTimespec* pNow);

// Sets the engine's wall clock (moves the offset; the machine's clock stays).
int32_t VlOsTimeSetRealtime(const VlOsTimespec* pTime);

// The machine's own CLOCK_REALTIME, without the offset. Only for absolute
// deadlines handed to the C library (sem_timedwait and the like), which
// measure against the machine's clock.
int32_t VlOsTimeGetMachineRealtime(VlOsTimespec* pNow);

// Offset applied to the machine's clock (ns); 0 until a clock set.
int64_t VlOsTimeOffsetGetNs();
// Tests: forget any clock set of this process (and release a held clock).
void VlOsTimeOffsetReset();

// Tests: the engine's clock stands at pTime, whatever the machine's does,
// until advanced, set or released; timed waits measured on it end only when
// it is moved past their deadline. A set while held moves the held instant.
int32_t VlOsTimeHold(const VlOsTimespec* pTime);
// Tests: as a hold, but every read of the clock moves it stepNs on first, so
// that whatever waits for time to pass sees it pass at once (fuzz targets).
int32_t VlOsTimeHoldStepping(const VlOsTimespec* pTime, int64_t stepNs);
// Tests: moves a held clock forward by ns (a clock running, not a set: the
// offset stays); -8 when the clock is not held or ns is negative.
int32_t VlOsTimeAdvance(int64_t ns);
// Tests: the engine's clock runs with the machine's again, plus the offset.
void VlOsTimeRelease();

// UTC breakdown of seconds since 1970; -3 when the C library cannot.
int32_t VlOsTimeToCalendar(int64_t seconds, VlOsCalendar* pCal);
// UTC composition (timegm); -3 when the C library cannot.
int32_t VlOsTimeFromCalendar(const VlOsCalendar* pCal, int64_t* pSeconds);

// Millisecond marker of the engine's wall clock: seconds x 1000 + ms,
// wrapping at 2^32.
int32_t VlOsTimeGetMarker(uint32_t* pMs);
// Whole seconds of the wall clock (also printed to standard output).
int32_t VlOsTimeGetMarkerSec(uint32_t* pSeconds);

// Sleeps; an interrupted sleep returns the mapped error without sleeping the
// rest.
int32_t VlOsTimeSleep(uint32_t microseconds);
