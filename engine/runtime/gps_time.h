// Engine time: GPS time (AgpsTime) and its arithmetic, conversions to and from
// the UTC calendar (VlSystemTime) with the leap seconds of gUtcGpsTime, the
// engine clock (OS wall clock + clock bias), 32-bit millisecond markers,
// text forms (codec in gps_time_codec.h). Over os/os_time; never allocates.
// Biases and leap seconds take no lock: a torn read of the bias is tolerated.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t VL_GPS_WEEK_SECONDS = 604800;
constexpr uint32_t VL_DAY_SECONDS = 86400;
constexpr uint32_t VL_NS_PER_SECOND = 1000000000;

// GPS time since 1980-01-06. Week 0 with all fields 0 means "not set"; week
// 0 is also used for offsets. Raw file form is this 12-byte image.
struct AgpsTime {
    uint16_t week;
    uint32_t seconds;      // of the week, 0..604799 when normalised
    uint32_t nanoseconds;  // 0..999 999 999 when normalised
};
static_assert(sizeof(AgpsTime) == 12, "raw file form is the memory image");

// UTC calendar time.
struct VlSystemTime {
    uint16_t year;   // full year, e.g. 2009
    uint16_t month;  // 0..11
    uint16_t day;    // day of month, 0-based (0..30)
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t microseconds;
};
static_assert(sizeof(VlSystemTime) == 16, "fields as the calendar record holds them");

// Leap-second data: GPS minus UTC.
struct alignas(4) VlUtcGpsTime {  // aligned: one lock-free 32-bit atomic
    uint16_t week;
    int8_t leapSeconds;
};
static_assert(sizeof(VlUtcGpsTime) == 4, "passed as one 32-bit value");

struct VlClockBias {
    double s_clockBias;          // s, added to the OS clock to give engine time
    double s_PreviousClockBias;  // s, for one-step restore
    double s_rtcBias;            // s, kept for the engine core
    double s_rtcPreviousBias;    // s
};

using VlTimeMarker = uint32_t;  // ms of the wall clock, wraps at 2^32

// Set by the engine core from configuration and aiding, read by every
// conversion (VlTimeUtcGpsSet / VlTimeUtcGpsGet).
extern std::atomic<VlUtcGpsTime> gUtcGpsTime;
static_assert(std::atomic<VlUtcGpsTime>::is_always_lock_free, "no libatomic call");

// VlTimeFormat flags.
constexpr uint32_t VL_TIME_FORMAT_TIME = 1;     // "%02d:%02d:%02d"
constexpr uint32_t VL_TIME_FORMAT_DATE = 2;     // "%04d/%02d/%02d"
constexpr uint32_t VL_TIME_FORMAT_HIGHRES = 4;  // " %.3lf" counter seconds

// Records. 0, or -1 for a null pointer, unless said otherwise.
int32_t VlTimeZERO(AgpsTime* t);
int32_t VlTimeIsZERO(const AgpsTime* t);  // 1 zero, 0 not, 255 null
int32_t VlTimeSet(AgpsTime* t, uint16_t week, uint32_t seconds, uint32_t nanoseconds);
int32_t VlTimeSecondsToGPS(uint32_t seconds, AgpsTime* t);
int32_t VlTimeGpsTimeToSeconds(const AgpsTime* t, uint32_t* pSeconds);

// Arithmetic. Borrowing below week 0 gives -3 (-35 for the decrements).
int32_t VlTimeIncrement(AgpsTime* t, const AgpsTime* offset);
int32_t VlTimeAdd(AgpsTime* t, double seconds);
int32_t VlTimeAddMs(AgpsTime* t, int32_t milliseconds);
int32_t VlTimeAddSec(AgpsTime* t, int32_t seconds);
int32_t VlTimeAddDay(AgpsTime* t, int32_t days);
int32_t VlTimeRoundUpSec(AgpsTime* t);
int32_t VlTimeDecrement(AgpsTime* t, const AgpsTime* offset);
int32_t VlTimeDecrementSec(AgpsTime* t, uint32_t seconds);
int32_t VlTimeDecrementSecFrac(AgpsTime* t, double seconds);

// Differences a - b.
int32_t VlTimeDiff(const AgpsTime* a, const AgpsTime* b, float* pSeconds);  // single precision
int32_t VlTimeDiffDouble(const AgpsTime* a, const AgpsTime* b, double* pSeconds);
// Milliseconds, saturated to the 32-bit range.
int32_t VlTimeDiffMS(const AgpsTime* a, const AgpsTime* b, int32_t* pMs);
int32_t VlTimeDiffSec(const AgpsTime* a, const AgpsTime* b, int32_t* pSeconds);  // ns ignored
int32_t VlTimeDiffDay(const AgpsTime* a, const AgpsTime* b, int32_t* pDays);
int32_t VlTimeGreater(const AgpsTime* a, const AgpsTime* b);  // 1 when a is later

// Offsets (a time read as a length of time).
int32_t VlTimeOffsetGetMS(const AgpsTime* t, uint32_t* pMs);
int32_t VlTimeOffsetGetUS(const AgpsTime* t, uint32_t* pUs);
int32_t VlTimeOffsetSetMS(int32_t milliseconds, AgpsTime* t);
int32_t VlTimeOffsetSetUS(uint32_t microseconds, AgpsTime* t);

// Calendar, with the leap seconds of gUtcGpsTime.
int32_t VlTimeGpsToSystem(const AgpsTime* t, VlSystemTime* pCal);
int32_t VlTimeSystemToGps(const VlSystemTime* pCal, AgpsTime* t);
int32_t VlTimeUtcGpsSet(VlUtcGpsTime record);
int32_t VlTimeUtcGpsGet(VlUtcGpsTime* pRecord);

// Engine clock: OS wall clock (UTC) as GPS time plus the clock bias.
int32_t VlTimeSystemGet(AgpsTime* t);
// Moves the bias so that the engine clock reads t now.
int32_t VlTimeSystemSet(const AgpsTime* t, uint8_t savePrevious);
// Sets the OS clock to the engine clock (and folds the bias into it).
int32_t VlTimeSystemUpdate();
int32_t VlTimeDeviceGet(AgpsTime* t);  // without the bias
int32_t VlTimeAdjust(int32_t microseconds);
int32_t VlTimeClockBiasGet(double* pBias);
int32_t VlTimeClockBiasSet(const double* pBias);
int32_t VlTimeClockPreviousBiasSet(const double* pBias);
int32_t VlTimeClockRestorePreviousBias();
int32_t VlRtcTimeGet(AgpsTime* t);  // week 0, seconds since 1970

int32_t VlTimeRtcBiasGet(double* pBias);
int32_t VlTimeRtcBiasSet(double bias);
int32_t VlTimeRtcBiasUpdate(double delta);
int32_t VlTimePreviousRtcBiasSet();

// OS clock as a UTC calendar.
int32_t VlTimeSystemLocalGet(VlSystemTime* pCal);
int32_t VlTimeSystemLocalSet(VlSystemTime cal);
int32_t VlTimeSystemCheckYearValidation(VlSystemTime cal);  // -8 outside 1980..30827

// Markers: ms of the wall clock; ages are modular, right across the wrap.
int32_t VlTimeGetMarker(VlTimeMarker* pMarker);
int32_t VlTimeGetMarkerSec(uint32_t* pSeconds);
int32_t VlTimeGetMarkerAge(const VlTimeMarker* pMarker, uint32_t* pAgeMs);
int32_t VlTimeGetHighResCounter(uint64_t* pCounter);
int32_t VlTimeHighResFrequencyGet(uint64_t* pFrequency);
int32_t VlTimeHighResFrequencySet(uint64_t frequency);
int32_t VlTimeSleep(uint32_t microseconds);

// Text. -3 when the text does not fit.
int32_t VlTimeFormat(const AgpsTime* t, uint32_t flags, char* buffer, uint32_t size);
int32_t VlTimeFormatGpsTime(const AgpsTime* t, char* buffer, uint32_t size);
int32_t VlTimeFormatPeriod(double seconds, char* buffer, uint32_t size);
// "DD?MM?YYYY" at midnight.
int32_t VlTimeSystemParse(AgpsTime* t, const char* text);
int32_t VlTimeGpsParse();  // -3, not supported

// Tests: back to the process start (biases 0, leap record 0, frequency cache
// empty).
void VlTimeResetState();
