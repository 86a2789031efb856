/*
 * Keeps GPS time as week, second of week and nanosecond, and does the arithmetic, comparison,
 * calendar conversion and text output on such records. Engine time runs from the OS realtime clock
 * through a calendar record into a GPS record, and then adds s_clockBias; setting engine time
 * changes that bias, and VlTimeSystemUpdate moves it into the OS clock. The calendar conversions
 * in both directions apply the leap count in gUtcGpsTime, so a new count shifts device time and
 * engine time as well. Calendar months and days count from zero. The shared state is a set of
 * separate atomics with no lock across them, so two values read one after the other may belong to
 * different updates.
 */
#include "engine/runtime/gps_time.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "engine/runtime/os/os_time.h"
#include "engine/runtime/status.h"

// Divisions: records, arithmetic, differences, offsets, calendar, engine
// clock, markers, text.

std::atomic<VlUtcGpsTime> gUtcGpsTime{VlUtcGpsTime{.week = 0, .leapSeconds = 0}};

namespace {

// Unsigned 32-bit, like the record's fields, so products with a week count need a wider type or
// must accept the wrap.
constexpr uint32_t kWeek = VL_GPS_WEEK_SECONDS;
constexpr uint32_t kNs = VL_NS_PER_SECOND;
constexpr int64_t kMjdGpsEpoch = 44244;    // MJD of 1980-01-06
constexpr int64_t kMjd1901 = 15385;        // MJD of 1901-01-01
// Equals kMjdGpsEpoch - kMjd1901 (44244 - 15385); the two calendar directions use one form each,
// so these constants must agree.
constexpr int32_t kDays1901ToGps = 28859;  // 1901-01-01 .. 1980-01-06
// Three years of 365 days and one of 366. Counting from 1901 puts the leap year last in each group
// of four.
constexpr int64_t kDaysPer4Years = 1461;

// Days before each zero-based month, for common years and then leap years: row[1] = 31 is the
// zero-based day of the year on which February starts. The last entry is the length of the year.
constexpr uint16_t month_day[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};
// Indexed by second of week / 86400; a GPS week starts on Sunday.
constexpr const char* dayOfWeek[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Biases are written by the flow manager and the data handlers and read
// everywhere without a lock; atomics keep each value whole.
std::atomic<double> s_clockBias{0.0};
// One step of undo for s_clockBias. VlTimeClockRestorePreviousBias copies it back.
std::atomic<double> s_PreviousClockBias{0.0};
// Kept apart from the clock bias: neither engine time nor VlRtcTimeGet adds it, so callers fetch
// it and apply it themselves.
std::atomic<double> s_rtcBias{0.0};
std::atomic<double> s_rtcPreviousBias{0.0};
// Zero means not set yet; VlTimeFormat then fills in the default before it divides by this.
std::atomic<uint64_t> s_highResFrequency{0};

constexpr uint64_t kHighResFrequency = 1000;  // counter is the ms marker

// Seconds beyond the week move into weeks (the callers' loops, done by
// division so that large offsets cost nothing).
void CarryWeeks(AgpsTime* t, uint64_t seconds)
{
    // The week is 16 bits wide and wraps past 65535 without an error.
    t->week = static_cast<uint16_t>(t->week + seconds / kWeek);
    t->seconds = static_cast<uint32_t>(seconds % kWeek);
}

// Subtracts whole seconds n (< 604800 after the weeks) and nanoseconds c
// (< 1e9): the borrow rules shared by VlTimeAdd and VlTimeAddMs.
int32_t SubtractParts(AgpsTime* t, uint64_t n, uint32_t c)
{
    // The nanosecond borrow comes first, as it may use up a second or a whole week. Taking
    // 250000000 ns from week 1, second 0 gives week 0, second 604799, 750000000 ns. The record is
    // changed in place, so after an error it may be half done and must not be used.
    if (t->nanoseconds < c) {
        t->nanoseconds += kNs - c;
        if (t->seconds == 0) {
            if (t->week == 0) return VL_ERR_FAILED;
            t->week--;
            t->seconds = kWeek - 1;
        } else {
            t->seconds--;
        }
    } else {
        t->nanoseconds -= c;
    }
    // Whole weeks go first, so that the seconds below need at most one more week of borrow.
    const uint64_t weeks = n / kWeek;
    n %= kWeek;
    if (weeks > t->week) return VL_ERR_FAILED;
    t->week = static_cast<uint16_t>(t->week - weeks);
    if (t->seconds < n) {
        t->seconds = static_cast<uint32_t>(t->seconds + kWeek - n);
        if (t->week == 0) return VL_ERR_FAILED;
        t->week--;
    } else {
        t->seconds = static_cast<uint32_t>(t->seconds - n);
    }
    return VL_OK;
}

// Adds w seconds and ns nanoseconds with full carry: 1e9 ns becomes a second and 604800 s becomes
// a week. The sums are 64-bit, so large offsets don't overflow before they are split.
int32_t AddParts(AgpsTime* t, uint64_t w, uint64_t ns)
{
    uint64_t nanoseconds = t->nanoseconds + ns;
    uint64_t seconds = t->seconds + w + nanoseconds / kNs;
    t->nanoseconds = static_cast<uint32_t>(nanoseconds % kNs);
    if (seconds > kWeek - 1) {
        CarryWeeks(t, seconds);
    } else {
        t->seconds = static_cast<uint32_t>(seconds);
    }
    return VL_OK;
}

// Takes each fourth year as a leap year, which is exact from 1901 to 2099 because 2000 was one.
const uint16_t* MonthRow(uint32_t year)
{
    return month_day[year % 4 == 0 ? 1 : 0];
}

// Judges an snprintf result: n leaves out the terminator, so n == size already means the text was
// cut, and a negative n is an output error.
int32_t Fits(int n, uint32_t size)
{
    return n >= 0 && static_cast<uint32_t>(n) < size ? VL_OK : VL_ERR_FAILED;
}

// Converting a double outside the target range is undefined in C++, so both ends are clamped
// first. The negated test sends NaN to 0 as well.
uint32_t SaturateU32(double x)
{
    if (!(x > 0.0)) return 0;
    if (x >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(x);
}

}  // namespace

// ---- records

int32_t VlTimeZERO(AgpsTime* t)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    *t = AgpsTime{};
    return VL_OK;
}

// Null gives 255, which is neither answer, so callers should compare with 1 and not just test for
// nonzero.
int32_t VlTimeIsZERO(const AgpsTime* t)
{
    if (t == nullptr) return 255;
    return t->week == 0 && t->seconds == 0 && t->nanoseconds == 0 ? 1 : 0;
}

// Nanoseconds are stored as given, without carry or range check. Only seconds above a week move
// into weeks: 604801 becomes one more week and second 1.
int32_t VlTimeSet(AgpsTime* t, uint16_t week, uint32_t seconds, uint32_t nanoseconds)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    t->week = week;
    t->nanoseconds = nanoseconds;
    if (seconds > kWeek) {
        // "while above a week": exactly 604800 stays.
        const uint32_t weeks = (seconds - 1) / kWeek;
        t->week = static_cast<uint16_t>(t->week + weeks);
        seconds -= weeks * kWeek;
    }
    t->seconds = seconds;
    return VL_OK;
}

// Counts from week 0, so 700000 gives week 1, second 95200.
int32_t VlTimeSecondsToGPS(uint32_t seconds, AgpsTime* t)
{
    return VlTimeSet(t, 0, seconds, 0);
}

// The 32-bit result holds complete weeks up to week 7100; past 4294967295 s it wraps.
int32_t VlTimeGpsTimeToSeconds(const AgpsTime* t, uint32_t* pSeconds)
{
    if (t == nullptr || pSeconds == nullptr) return VL_ERR_ARGUMENT;
    *pSeconds = static_cast<uint32_t>(t->week) * kWeek + t->seconds;
    return VL_OK;
}

// ---- arithmetic

int32_t VlTimeIncrement(AgpsTime* t, const AgpsTime* offset)
{
    // Carries differ from AddParts: a sum of exactly 1e9 ns or 604800 s is left as it is.
    // 600000000 ns plus 400000000 ns stays 1e9 ns with no second added, so code that reads the
    // record must accept these end values.
    if (t == nullptr || offset == nullptr) return VL_ERR_ARGUMENT;
    t->week = static_cast<uint16_t>(t->week + offset->week);
    uint64_t seconds = static_cast<uint64_t>(t->seconds) + offset->seconds;
    uint64_t ns = static_cast<uint64_t>(t->nanoseconds) + offset->nanoseconds;
    while (ns > kNs) {  // exactly 1e9 stays
        ns -= kNs;
        seconds++;
    }
    if (seconds > kWeek) {  // exactly 604800 stays
        // The minus one keeps the end value in the current week: 1209600 s gives one week and
        // second 604800, not two weeks and second 0.
        const uint64_t weeks = (seconds - 1) / kWeek;
        t->week = static_cast<uint16_t>(t->week + weeks);
        seconds -= weeks * kWeek;
    }
    t->seconds = static_cast<uint32_t>(seconds);
    t->nanoseconds = static_cast<uint32_t>(ns);
    return VL_OK;
}

// Splits the offset into whole seconds and truncated nanoseconds, then adds or subtracts the
// parts. Working on the magnitude keeps both parts positive: -1.25 is passed on as 1 s and
// 250000000 ns to subtract. Going below week 0 is an error.
int32_t VlTimeAdd(AgpsTime* t, double seconds)
{
    if (t == nullptr || !std::isfinite(seconds)) return VL_ERR_ARGUMENT;
    // Beyond the 16-bit week range the result is meaningless; keep the
    // conversions below defined.
    constexpr double kLimit = 65536.0 * kWeek;
    if (seconds >= kLimit || seconds <= -kLimit) return VL_ERR_RANGE;
    if (seconds >= 0.0) {
        const double w = std::trunc(seconds);
        const auto ns = static_cast<uint64_t>((seconds - w) * 1e9);
        return AddParts(t, static_cast<uint64_t>(w), ns);
    }
    const double x = -seconds;
    const double n = std::trunc(x);
    const auto c = static_cast<uint32_t>((x - n) * 1e9);
    // SubtractParts borrows at most one second, so its nanoseconds must stay below 1e9. The adding
    // path needs no such clamp, because AddParts carries the excess.
    return SubtractParts(t, static_cast<uint64_t>(n), c >= kNs ? kNs - 1 : c);
}

// Integer arithmetic throughout, so milliseconds are exact, unlike the route through a double in
// VlTimeAdd.
int32_t VlTimeAddMs(AgpsTime* t, int32_t milliseconds)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    if (milliseconds >= 0) {
        return AddParts(t, static_cast<uint32_t>(milliseconds) / 1000u,
                        static_cast<uint64_t>(static_cast<uint32_t>(milliseconds) % 1000u) * 1000000u);
    }
    // Widened before the negation, since -INT32_MIN does not fit in 32 bits.
    const uint64_t m = static_cast<uint64_t>(-static_cast<int64_t>(milliseconds));
    return SubtractParts(t, m / 1000u, static_cast<uint32_t>(m % 1000u) * 1000000u);
}

int32_t VlTimeAddSec(AgpsTime* t, int32_t seconds)
{
    return VlTimeAdd(t, static_cast<double>(seconds));
}

// Whole weeks go straight into the week field and the rest is added as seconds. Division and
// remainder both truncate towards zero, so the parts share a sign: -10 days is -1 week and -3
// days.
int32_t VlTimeAddDay(AgpsTime* t, int32_t days)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    if (days == 0) return VL_OK;
    t->week = static_cast<uint16_t>(t->week + days / 7);
    return VlTimeAddSec(t, (days % 7) * static_cast<int32_t>(VL_DAY_SECONDS));
}

// Goes to the next whole second unless already on one: 5 s and 1 ns becomes 6 s. The step from
// second 604799 carries into the next week.
int32_t VlTimeRoundUpSec(AgpsTime* t)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    if (t->nanoseconds == 0) return VL_OK;
    t->nanoseconds = 0;
    return AddParts(t, 1, 0);
}

// Subtracts field by field from weeks down to nanoseconds, borrowing from the larger field where
// needed. The record is changed along the way, so its contents don't count after
// VL_ERR_BELOW_WEEK_ZERO. Both records should be normalised, as one borrow per field is all that
// is made.
int32_t VlTimeDecrement(AgpsTime* t, const AgpsTime* offset)
{
    if (t == nullptr || offset == nullptr) return VL_ERR_ARGUMENT;
    if (t->week < offset->week) return VL_ERR_BELOW_WEEK_ZERO;
    t->week = static_cast<uint16_t>(t->week - offset->week);
    if (t->seconds < offset->seconds) {
        if (t->week == 0) return VL_ERR_BELOW_WEEK_ZERO;
        t->week--;
        t->seconds = t->seconds + kWeek - offset->seconds;
    } else {
        t->seconds -= offset->seconds;
    }
    if (t->nanoseconds >= offset->nanoseconds) {
        t->nanoseconds -= offset->nanoseconds;
        return VL_OK;
    }
    // The seconds are already reduced here, so this borrow may have to reach into the week a
    // second time.
    if (t->seconds == 0) {
        if (t->week == 0) return VL_ERR_BELOW_WEEK_ZERO;
        t->week--;
        t->seconds = kWeek - 1;
    } else {
        t->seconds--;
    }
    t->nanoseconds = t->nanoseconds + kNs - offset->nanoseconds;
    return VL_OK;
}

int32_t VlTimeDecrementSec(AgpsTime* t, uint32_t seconds)
{
    const AgpsTime offset = {
        .week = static_cast<uint16_t>(seconds / kWeek), .seconds = seconds % kWeek, .nanoseconds = 0};
    return VlTimeDecrement(t, &offset);
}

// Takes a length to subtract, so negative values are refused and not turned into an addition. The
// limit matches the 16-bit week and keeps the narrowing of s / kWeek below exact.
int32_t VlTimeDecrementSecFrac(AgpsTime* t, double seconds)
{
    if (t == nullptr || !std::isfinite(seconds) || seconds < 0.0) return VL_ERR_ARGUMENT;
    if (seconds >= 65536.0 * kWeek) return VL_ERR_BELOW_WEEK_ZERO;
    const double whole = std::trunc(seconds);
    const auto s = static_cast<uint64_t>(whole);
    auto ns = static_cast<uint32_t>((seconds - whole) * 1e9);
    if (ns >= kNs) ns = kNs - 1;
    const AgpsTime offset = {
        .week = static_cast<uint16_t>(s / kWeek), .seconds = static_cast<uint32_t>(s % kWeek), .nanoseconds = ns};
    return VlTimeDecrement(t, &offset);
}

// ---- differences

int32_t VlTimeDiff(const AgpsTime* a, const AgpsTime* b, float* pSeconds)
{
    if (a == nullptr || b == nullptr || pSeconds == nullptr) return VL_ERR_ARGUMENT;
    // The 16-bit difference takes the shorter way round the week wrap: week 1 minus week 65535 is
    // 2.
    const auto weeks = static_cast<int16_t>(a->week - b->week);
    // In 64 bits: more than 3550 weeks apart overflow a 32-bit product.
    float d = static_cast<float>(static_cast<int64_t>(weeks) * static_cast<int64_t>(kWeek));
    d = d + static_cast<float>(static_cast<int32_t>(a->seconds - b->seconds));
    d = d + static_cast<float>(a->nanoseconds) * 1e-9f;
    d = d - static_cast<float>(b->nanoseconds) * 1e-9f;
    *pSeconds = d;
    return VL_OK;
}

int32_t VlTimeDiffDouble(const AgpsTime* a, const AgpsTime* b, double* pSeconds)
{
    if (a == nullptr || b == nullptr || pSeconds == nullptr) return VL_ERR_ARGUMENT;
    const auto weeks = static_cast<int16_t>(a->week - b->week);
    double d = static_cast<double>(static_cast<int64_t>(weeks) * static_cast<int64_t>(kWeek));
    // The unsigned difference wraps when b has the larger second, and reading it as signed gives
    // the negative value back.
    d = d + static_cast<double>(static_cast<int32_t>(a->seconds - b->seconds));
    d = d + static_cast<double>(a->nanoseconds) * 1e-9;
    d = d - static_cast<double>(b->nanoseconds) * 1e-9;
    *pSeconds = d;
    return VL_OK;
}

// Truncates towards zero, and saturates from about 24.8 days apart.
int32_t VlTimeDiffMS(const AgpsTime* a, const AgpsTime* b, int32_t* pMs)
{
    if (pMs == nullptr) return VL_ERR_ARGUMENT;
    double seconds = 0.0;
    const int32_t r = VlTimeDiffDouble(a, b, &seconds);
    if (r != VL_OK) return r;
    // Saturate at the ends of the 32-bit range: a larger difference must
    // never read as a smaller one.
    const double ms = seconds * 1000.0;
    if (ms >= 2147483647.0) {
        *pMs = INT32_MAX;
    } else if (ms <= -2147483648.0) {
        *pMs = INT32_MIN;
    } else {
        *pMs = static_cast<int32_t>(ms);
    }
    return VL_OK;
}

// Uses the plain week difference, without the 16-bit wrap of VlTimeDiffDouble, and ignores
// nanoseconds.
int32_t VlTimeDiffSec(const AgpsTime* a, const AgpsTime* b, int32_t* pSeconds)
{
    if (a == nullptr || b == nullptr || pSeconds == nullptr) return VL_ERR_ARGUMENT;
    // 32-bit arithmetic as on the phone, wrapping instead of overflowing.
    const uint32_t weeks = static_cast<uint32_t>(static_cast<int32_t>(a->week) - b->week);
    *pSeconds = static_cast<int32_t>(weeks * kWeek + (a->seconds - b->seconds));
    return VL_OK;
}

// The seconds part is truncated towards zero by itself before it joins the weeks: two weeks apart
// less 90000 s gives 14 - 1 = 13.
int32_t VlTimeDiffDay(const AgpsTime* a, const AgpsTime* b, int32_t* pDays)
{
    if (a == nullptr || b == nullptr || pDays == nullptr) return VL_ERR_ARGUMENT;
    const int32_t weeks = static_cast<int32_t>(a->week) - b->week;
    const auto seconds = static_cast<int32_t>(a->seconds - b->seconds);
    *pDays = weeks * 7 + seconds / static_cast<int32_t>(VL_DAY_SECONDS);
    return VL_OK;
}

// Returns 1 when a is later, 0 when it is equal or earlier, and otherwise an error code through
// the same value, so test for 1. The order follows the wrapped week difference, which puts week 1
// after week 65535.
int32_t VlTimeGreater(const AgpsTime* a, const AgpsTime* b)
{
    double d = 0.0;
    const int32_t r = VlTimeDiffDouble(a, b, &d);
    if (r != VL_OK) return r;
    return d > 0.0 ? 1 : 0;
}

// ---- offsets

int32_t VlTimeOffsetGetMS(const AgpsTime* t, uint32_t* pMs)
{
    if (t == nullptr || pMs == nullptr) return VL_ERR_ARGUMENT;
    // Multiplied as a double, so large weeks don't wrap before SaturateU32 limits the result. In
    // milliseconds that limit is reached after about 49.7 days.
    const double s = t->seconds + static_cast<double>(t->week) * kWeek + t->nanoseconds * 1e-9;
    *pMs = SaturateU32(s / 0.001);
    return VL_OK;
}

int32_t VlTimeOffsetGetUS(const AgpsTime* t, uint32_t* pUs)
{
    if (t == nullptr || pUs == nullptr) return VL_ERR_ARGUMENT;
    // The 32-bit result saturates after about 71 minutes, so this is for short offsets and not for
    // dates.
    const double s = t->seconds + static_cast<double>(t->week) * kWeek + t->nanoseconds * 1e-9;
    *pUs = SaturateU32(s / 1e-6);
    return VL_OK;
}

// The record starts from zero, so a negative offset fails: there is nothing to borrow from.
int32_t VlTimeOffsetSetMS(int32_t milliseconds, AgpsTime* t)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    *t = AgpsTime{};
    return VlTimeAddMs(t, milliseconds);
}

int32_t VlTimeOffsetSetUS(uint32_t microseconds, AgpsTime* t)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    *t = AgpsTime{};
    return VlTimeAdd(t, microseconds * 1e-6);
}

// ---- calendar

int32_t VlTimeGpsToSystem(const AgpsTime* t, VlSystemTime* pCal)
{
    if (t == nullptr || pCal == nullptr) return VL_ERR_ARGUMENT;
    // GPS time runs ahead of UTC by the leap count, so it is subtracted here and added in
    // VlTimeSystemToGps. Both directions must use the same count for a round trip to return the
    // same time.
    const double leap = gUtcGpsTime.load(std::memory_order_relaxed).leapSeconds;
    // The nudge keeps whole seconds from truncating to the second below.
    double x = static_cast<double>(t->seconds) - leap + (t->nanoseconds == 0 ? 1e-9 : t->nanoseconds * 1e-9);
    // Signed and wider than the record's week, so the borrow below can reach -1 and be caught by
    // the range check.
    int64_t week = t->week;
    if (x < 0.0) {
        x += kWeek;
        week -= 1;
    }
    // Also settles a stored second of exactly 604800, which belongs to the start of the next week.
    while (x >= kWeek) {
        x -= kWeek;
        week += 1;
    }
    if (week < 0) return VL_ERR_RANGE;  // before the GPS epoch
    const double f = std::fmod(x, VL_DAY_SECONDS) / VL_DAY_SECONDS;
    // The day number stays 64-bit: a 16-bit MJD would wrap on 2038-04-23.
    const auto mjd = static_cast<int64_t>(static_cast<double>(week * 7) + x / VL_DAY_SECONDS + kMjdGpsEpoch);
    // Days since 1901-01-01. For week 0, second 0 without leap seconds this is 28859: 19 groups of
    // four years and o = 1100, so y = 3 and the year is 1901 + 76 + 3 = 1980.
    const int64_t d = mjd - kMjd1901;
    const int64_t o = d % kDaysPer4Years;
    // The last day of a group has o = 1460, where o / 365 would give a fifth year; the second term
    // holds it at 3.
    const int64_t y = o / 365 - o / 1460;
    const int64_t year = 1901 + 4 * (d / kDaysPer4Years) + y;
    const auto hour = static_cast<int64_t>(f * 24);
    const auto minute = static_cast<int64_t>(f * 1440 - hour * 60);
    const double s = f * VL_DAY_SECONDS - hour * 3600 - minute * 60;
    const auto second = static_cast<int64_t>(s);
    const auto us = static_cast<int64_t>((s - second) / 1e-6);
    // One-based day of the year; 1100 - 1095 + 1 = 6 in the example above.
    const int64_t g = o - 365 * y + 1;
    const uint16_t* row = MonthRow(static_cast<uint32_t>(year));
    // 0.032 is a little under 1/31, so the guess is the right month or the one before, and a
    // single step up settles it. Day 60 of a common year gives 1 (February); 60 is more than
    // row[2] = 59, so the month becomes 2, March.
    auto m = static_cast<int64_t>(g * 0.032);
    if (m < 11 && g - row[m + 1] > 0) m++;
    pCal->year = static_cast<uint16_t>(year);
    pCal->month = static_cast<uint16_t>(m);
    pCal->day = static_cast<uint16_t>((g - 1) - row[m]);
    pCal->hour = static_cast<uint16_t>(hour);
    pCal->minute = static_cast<uint16_t>(minute);
    pCal->second = static_cast<uint16_t>(second);
    pCal->microseconds = static_cast<uint32_t>(us);
    return VL_OK;
}

// Counts days from the GPS epoch, then turns the rest into seconds of the week with the leap count
// added. 1980-01-06 has n = 79 and day 5: 3 * 365 + 19 * 1461 + 5 = 28859, which leaves day 0.
// Half a millisecond is added to the fraction before it is stored, so cutting the nanoseconds to
// milliseconds rounds to the nearest one.
int32_t VlTimeSystemToGps(const VlSystemTime* pCal, AgpsTime* t)
{
    if (pCal == nullptr || t == nullptr) return VL_ERR_ARGUMENT;
    // Guards the table lookup below, as the month is used directly as an index.
    if (pCal->month > 11) return VL_ERR_RANGE;
    const double s = pCal->second + pCal->microseconds / 1e6 + gUtcGpsTime.load(std::memory_order_relaxed).leapSeconds;
    const double dayFraction = (pCal->hour + (pCal->minute + s / 60) / 60) / 24;
    const int32_t n = static_cast<int32_t>(pCal->year) - 1901;
    const int32_t days =
        (n % 4) * 365 + (n / 4) * 1461 + pCal->day + MonthRow(pCal->year)[pCal->month] - kDays1901ToGps;
    if (days < 0) return VL_ERR_RANGE;  // before the GPS epoch
    int32_t week = days / 7;
    double sow = ((days - week * 7) + dayFraction) * VL_DAY_SECONDS;
    if (sow < 0.0) {
        // Only a negative leap count gets here: the time lies in the week
        // before (a negative count does not fit the record).
        if (week == 0) return VL_ERR_RANGE;  // before the GPS epoch
        week -= 1;
        sow += kWeek;
    }
    t->week = static_cast<uint16_t>(week);
    t->seconds = static_cast<uint32_t>(sow);
    // No carry: near a whole second this may exceed 999 999 999.
    t->nanoseconds = static_cast<uint32_t>((sow - t->seconds + 0.0005) / 1e-9);
    return VL_OK;
}

// Stored as one atomic value, so a reader gets the week and the leap count from the same call.
int32_t VlTimeUtcGpsSet(VlUtcGpsTime record)
{
    gUtcGpsTime.store(record, std::memory_order_relaxed);
    return VL_OK;
}

int32_t VlTimeUtcGpsGet(VlUtcGpsTime* pRecord)
{
    if (pRecord == nullptr) return VL_ERR_ARGUMENT;
    *pRecord = gUtcGpsTime.load(std::memory_order_relaxed);
    return VL_OK;
}

// ---- engine clock

namespace {

// Reads OS realtime into the engine's calendar form. The OS day starts at 1 and the record's at 0,
// hence the minus one; SetOsClockFromCalendar undoes it. Anything finer than a microsecond is
// dropped.
int32_t OsClockAsCalendar(VlSystemTime* pCal)
{
    VlOsTimespec now{};
    int32_t r = VlOsTimeGetRealtime(&now);
    if (r != VL_OK) return r;
    VlOsCalendar cal{};
    if (VlOsTimeToCalendar(now.seconds, &cal) != VL_OK) return VL_ERR_FAILED;
    pCal->year = static_cast<uint16_t>(cal.year);
    pCal->month = static_cast<uint16_t>(cal.month);
    pCal->day = static_cast<uint16_t>(cal.day - 1);
    pCal->hour = static_cast<uint16_t>(cal.hour);
    pCal->minute = static_cast<uint16_t>(cal.minute);
    pCal->second = static_cast<uint16_t>(cal.second);
    pCal->microseconds = static_cast<uint32_t>(now.nanoseconds / 1000);
    return VL_OK;
}

int32_t SetOsClockFromCalendar(const VlSystemTime& cal)
{
    const VlOsCalendar parts = {.year = cal.year,
                                .month = cal.month,
                                .day = cal.day + 1,
                                .hour = cal.hour,
                                .minute = cal.minute,
                                .second = cal.second};
    int64_t seconds = 0;
    const int32_t r = VlOsTimeFromCalendar(&parts, &seconds);
    if (r != VL_OK) return r;
    // The remainder keeps the nanoseconds below a full second even if the caller's microseconds
    // are not.
    const VlOsTimespec ts = {.seconds = seconds,
                             .nanoseconds = static_cast<int32_t>(cal.microseconds % 1000000u) * 1000};
    return VlOsTimeSetRealtime(&ts);
}

}  // namespace

// The OS clock as GPS time, with the leap count but without the engine's bias.
int32_t VlTimeDeviceGet(AgpsTime* t)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    VlSystemTime cal{};
    const int32_t r = OsClockAsCalendar(&cal);
    if (r != VL_OK) return r;
    return VlTimeSystemToGps(&cal, t);
}

// Engine time is device time plus the bias. The null check is made in VlTimeDeviceGet.
int32_t VlTimeSystemGet(AgpsTime* t)
{
    const int32_t r = VlTimeDeviceGet(t);
    if (r != VL_OK) return r;
    return VlTimeAdd(t, s_clockBias.load(std::memory_order_relaxed));
}

// Sets engine time without touching the OS clock: the gap between the wanted and the current
// engine time is added to the bias. With a bias of 2 s and a target 3 s ahead the bias becomes 5
// s. A nonzero savePrevious keeps the old bias for a later restore.
int32_t VlTimeSystemSet(const AgpsTime* t, uint8_t savePrevious)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    AgpsTime now{};
    int32_t r = VlTimeSystemGet(&now);
    if (r != VL_OK) return r;
    const double bias = s_clockBias.load(std::memory_order_relaxed);
    if (savePrevious != 0) s_PreviousClockBias.store(bias, std::memory_order_relaxed);
    // Double precision: a float difference of a time years off loses whole
    // seconds, and the engine clock would stay that far off.
    double diff = 0.0;
    r = VlTimeDiffDouble(t, &now, &diff);
    if (r != VL_OK) return r;
    s_clockBias.store(bias + diff, std::memory_order_relaxed);
    return r;
}

// Writes engine time into the OS clock. If the OS refuses, the bias stays, so engine time is
// unchanged and the result is still VL_OK; callers can't tell from the result whether the OS clock
// moved.
int32_t VlTimeSystemUpdate()
{
    AgpsTime now{};
    int32_t r = VlTimeSystemGet(&now);
    if (r != VL_OK) return r;
    VlSystemTime cal{};
    r = VlTimeGpsToSystem(&now, &cal);
    if (r != VL_OK) return r;
    // The OS clock now carries the bias: clear it so that engine time does
    // not count it twice.
    if (SetOsClockFromCalendar(cal) == VL_OK) {
        // Saved before the clear below, or the old bias would be lost.
        s_PreviousClockBias.store(s_clockBias.load(std::memory_order_relaxed), std::memory_order_relaxed);
        s_clockBias.store(0.0, std::memory_order_relaxed);
    }
    return VL_OK;
}

// Moves engine time by a signed amount, so 1500 adds 0.0015 s to the bias. The previous bias is
// not saved here.
int32_t VlTimeAdjust(int32_t microseconds)
{
    s_clockBias.store(s_clockBias.load(std::memory_order_relaxed) + microseconds / 1e6, std::memory_order_relaxed);
    return VL_OK;
}

int32_t VlTimeClockBiasGet(double* pBias)
{
    if (pBias == nullptr) return VL_ERR_ARGUMENT;
    *pBias = s_clockBias.load(std::memory_order_relaxed);
    return VL_OK;
}

int32_t VlTimeClockBiasSet(const double* pBias)
{
    if (pBias == nullptr) return VL_ERR_ARGUMENT;
    s_clockBias.store(*pBias, std::memory_order_relaxed);
    return VL_OK;
}

int32_t VlTimeClockPreviousBiasSet(const double* pBias)
{
    if (pBias == nullptr) return VL_ERR_ARGUMENT;
    s_PreviousClockBias.store(*pBias, std::memory_order_relaxed);
    return VL_OK;
}

// Leaves the saved value in place, so a second call changes nothing further.
int32_t VlTimeClockRestorePreviousBias()
{
    s_clockBias.store(s_PreviousClockBias.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return VL_OK;
}

int32_t VlRtcTimeGet(AgpsTime* t)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    VlOsTimespec now{};
    const int32_t r = VlOsTimeGetRealtime(&now);
    if (r != VL_OK) return r;
    // Raw OS realtime in a GPS record: the full second count sits in the seconds field with week
    // 0, without epoch shift, leap count or bias. It is not normalised, so don't mix it with times
    // from VlTimeSystemGet.
    t->week = 0;
    t->seconds = static_cast<uint32_t>(now.seconds);
    t->nanoseconds = static_cast<uint32_t>(now.nanoseconds);
    return VL_OK;
}

int32_t VlTimeRtcBiasGet(double* pBias)
{
    if (pBias == nullptr) return VL_ERR_ARGUMENT;
    *pBias = s_rtcBias.load(std::memory_order_relaxed);
    return VL_OK;
}

int32_t VlTimeRtcBiasSet(double bias)
{
    s_rtcBias.store(bias, std::memory_order_relaxed);
    return VL_OK;
}

// Unlike VlTimeRtcBiasSet, this saves the old bias first, which makes the change reversible by one
// step.
int32_t VlTimeRtcBiasUpdate(double delta)
{
    const double bias = s_rtcBias.load(std::memory_order_relaxed);
    s_rtcPreviousBias.store(bias, std::memory_order_relaxed);
    s_rtcBias.store(bias + delta, std::memory_order_relaxed);
    return VL_OK;
}

// Brings back the bias from before the last VlTimeRtcBiasUpdate; it takes no new value.
int32_t VlTimePreviousRtcBiasSet()
{
    s_rtcBias.store(s_rtcPreviousBias.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return VL_OK;
}

int32_t VlTimeSystemLocalGet(VlSystemTime* pCal)
{
    if (pCal == nullptr) return VL_ERR_ARGUMENT;
    return OsClockAsCalendar(pCal);
}

int32_t VlTimeSystemLocalSet(VlSystemTime cal)
{
    return SetOsClockFromCalendar(cal);
}

int32_t VlTimeSystemCheckYearValidation(VlSystemTime cal)
{
    constexpr uint16_t kYearsValid = 28847;  // 1980 .. 30827
    // Years before 1980 wrap to large 16-bit values, so one comparison checks both ends: 1979
    // becomes 65535 and fails.
    const auto years = static_cast<uint16_t>(cal.year - 1980);
    return years > kYearsValid ? VL_ERR_RANGE : VL_OK;
}

// ---- markers

int32_t VlTimeGetMarker(VlTimeMarker* pMarker)
{
    return VlOsTimeGetMarker(pMarker);
}

int32_t VlTimeGetMarkerSec(uint32_t* pSeconds)
{
    return VlOsTimeGetMarkerSec(pSeconds);
}

int32_t VlTimeGetMarkerAge(const VlTimeMarker* pMarker, uint32_t* pAgeMs)
{
    if (pMarker == nullptr || pAgeMs == nullptr) return VL_ERR_ARGUMENT;
    VlTimeMarker now = 0;
    const int32_t r = VlOsTimeGetMarker(&now);
    if (r != VL_OK) return r;
    *pAgeMs = now - *pMarker;  // modular: right across the wrap
    return VL_OK;
}

// The millisecond marker widened to 64 bits. It still wraps where the marker does.
int32_t VlTimeGetHighResCounter(uint64_t* pCounter)
{
    if (pCounter == nullptr) return VL_ERR_ARGUMENT;
    VlTimeMarker now = 0;
    const int32_t r = VlOsTimeGetMarker(&now);
    *pCounter = now;
    return r;
}

// Reports the fixed rate of the counter, not a value stored by VlTimeHighResFrequencySet; that one
// is used by VlTimeFormat alone.
int32_t VlTimeHighResFrequencyGet(uint64_t* pFrequency)
{
    if (pFrequency == nullptr) return VL_ERR_ARGUMENT;
    *pFrequency = kHighResFrequency;
    return VL_OK;
}

int32_t VlTimeHighResFrequencySet(uint64_t frequency)
{
    s_highResFrequency.store(frequency, std::memory_order_relaxed);
    return VL_OK;
}

int32_t VlTimeSleep(uint32_t microseconds)
{
    return VlOsTimeSleep(microseconds);
}

// ---- text

int32_t VlTimeFormat(const AgpsTime* t, uint32_t flags, char* buffer, uint32_t size)
{
    if (t == nullptr || buffer == nullptr) return VL_ERR_ARGUMENT;
    if (size == 0) return VL_ERR_FAILED;
    VlSystemTime cal{};
    int32_t r = VlTimeGpsToSystem(t, &cal);
    if (r != VL_OK) return r;
    buffer[0] = '\0';
    uint32_t used = 0;
    // Advances past a piece only if it fitted with its terminator. That keeps used below size, so
    // size - used never wraps and the next snprintf has room for at least the terminator. The
    // first failure sticks, and later pieces can't clear it.
    auto append = [&](int n) {
        if (r != VL_OK) return;
        if (Fits(n, size - used) != VL_OK) {
            r = VL_ERR_FAILED;
            return;
        }
        used += static_cast<uint32_t>(n);
    };
    if ((flags & VL_TIME_FORMAT_DATE) != 0) {
        append(std::snprintf(buffer + used, size - used, "%04d/%02d/%02d", cal.year, cal.month + 1, cal.day + 1));
    }
    if ((flags & VL_TIME_FORMAT_DATE) != 0 && (flags & VL_TIME_FORMAT_TIME) != 0) {
        append(std::snprintf(buffer + used, size - used, " "));
    }
    if ((flags & VL_TIME_FORMAT_TIME) != 0) {
        append(std::snprintf(buffer + used, size - used, "%02d:%02d:%02d", cal.hour, cal.minute, cal.second));
    }
    if ((flags & VL_TIME_FORMAT_HIGHRES) != 0) {
        uint64_t counter = 0;
        uint64_t frequency = s_highResFrequency.load(std::memory_order_relaxed);
        // Fetched on first use and then kept, so the division below does not meet a zero rate.
        if (frequency == 0) {
            VlTimeHighResFrequencyGet(&frequency);
            s_highResFrequency.store(frequency, std::memory_order_relaxed);
        }
        VlTimeGetHighResCounter(&counter);
        append(std::snprintf(buffer + used, size - used, " %.3lf",
                             static_cast<double>(counter) / static_cast<double>(frequency)));
    }
    return r;
}

int32_t VlTimeFormatGpsTime(const AgpsTime* t, char* buffer, uint32_t size)
{
    if (t == nullptr || buffer == nullptr) return VL_ERR_ARGUMENT;
    if (size == 0) return VL_ERR_FAILED;
    const uint32_t day = t->seconds / VL_DAY_SECONDS;
    int n = 0;
    // A stored second of 604800 or more, which VlTimeSet and VlTimeIncrement can leave, would
    // index past the seven day names.
    if (day > 6) {
        n = std::snprintf(buffer, size, "<Invalid>");
    } else {
        const uint32_t inDay = t->seconds % VL_DAY_SECONDS;
        n = std::snprintf(buffer, size, "%s %2d:%02d:%02d.%03ld GMT (%.3f)", dayOfWeek[day],
                          static_cast<int>(inDay / 3600), static_cast<int>(inDay % 3600 / 60),
                          static_cast<int>(inDay % 60), static_cast<long>(t->nanoseconds / 1000000u),
                          t->seconds + t->nanoseconds / 1e9);
    }
    return Fits(n, size);
}

// Prints the largest unit that is at least 1, with two truncated decimals taken from the next
// smaller unit: 10 days is 1 week and 3 days, 3 * 100 / 7 = 42, so "1.42 weeks"; 90 minutes gives
// "1.50 hours".
int32_t VlTimeFormatPeriod(double seconds, char* buffer, uint32_t size)
{
    if (buffer == nullptr) return VL_ERR_ARGUMENT;
    // The limit lies just below the largest 64-bit integer, so the conversion to long long further
    // down is defined.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e18) return VL_ERR_RANGE;
    if (seconds < 0.0) {
        // Split by units, a negative period would print mixed-sign pieces:
        // its sign, then its length.
        if (size < 2) return VL_ERR_FAILED;
        buffer[0] = '-';
        // Recurses once at most, since the negated value is positive. The sign has taken one byte,
        // so the rest gets size - 1.
        const int32_t r = VlTimeFormatPeriod(-seconds, buffer + 1, size - 1);
        if (r != VL_OK) buffer[0] = '\0';
        return r;
    }
    const auto s = static_cast<long long>(seconds);
    const long long weeks = s / static_cast<long long>(kWeek);
    const long long days = s % static_cast<long long>(kWeek) / 86400;
    const long long hours = s % 86400 / 3600;
    const long long minutes = s % 3600 / 60;
    const long long secs = s % 60;
    int n = 0;
    if (weeks >= 1) {
        // Room grows with the digits of the week count. This check leaves the buffer unwritten
        // when it fails; longer counts are caught by Fits at the end.
        const uint32_t need = weeks <= 9 ? 12 : weeks <= 99 ? 13 : weeks < 1000 ? 14 : 15;
        if (size < need) return VL_ERR_FAILED;
        n = std::snprintf(buffer, size, "%lld.%02lld weeks", weeks, days * 100 / 7);
    } else {
        if (size <= 12) return VL_ERR_FAILED;
        if (days > 0) {
            n = std::snprintf(buffer, size, "%lld.%02lld days", days, hours * 100 / 24);
        } else if (hours > 0) {
            n = std::snprintf(buffer, size, "%lld.%02lld hours", hours, minutes * 100 / 60);
        } else if (minutes > 0) {
            n = std::snprintf(buffer, size, "%lld.%02lld minutes", minutes, secs * 100 / 60);
        } else {
            // No smaller unit is left, so the decimals come from the fraction itself: 1.5 s gives
            // 500 ms and prints "1.50 seconds".
            const auto ms = static_cast<long long>((seconds - static_cast<double>(s)) * 1000);
            n = std::snprintf(buffer, size, "%lld.%02lld seconds", secs, ms / 10);
        }
    }
    return Fits(n, size);
}

// Reads day, month and year as two, two and four digits with one character of whatever kind
// between them, and ignores what follows. The result is midnight of that day as GPS time, leap
// count included, so "06.01.1980" gives week 0 with the leap count as its seconds. Dates before
// the epoch fail in VlTimeSystemToGps.
int32_t VlTimeSystemParse(AgpsTime* t, const char* text)
{
    if (t == nullptr || text == nullptr) return VL_ERR_ARGUMENT;
    auto digits = [&](uint32_t from, uint32_t count, uint32_t* pValue) {
        uint32_t v = 0;
        for (uint32_t i = from; i < from + count; i++) {
            if (text[i] < '0' || text[i] > '9') return false;
            v = v * 10 + static_cast<uint32_t>(text[i] - '0');
        }
        *pValue = v;
        return true;
    };
    // Each field is checked before the next is read, so a short text stops
    // at its terminator.
    uint32_t day = 0;
    uint32_t month = 0;
    uint32_t year = 0;
    if (!digits(0, 2, &day) || text[2] == '\0' || !digits(3, 2, &month) || text[5] == '\0' || !digits(6, 4, &year)) {
        return VL_ERR_BAD_NUMBER;
    }
    if (day < 1 || day > 31 || month < 1 || month > 12) return VL_ERR_BAD_NUMBER;
    const VlSystemTime cal = {.year = static_cast<uint16_t>(year),
                              .month = static_cast<uint16_t>(month - 1),
                              .day = static_cast<uint16_t>(day - 1),
                              .hour = 0,
                              .minute = 0,
                              .second = 0,
                              .microseconds = 0};
    return VlTimeSystemToGps(&cal, t);
}

int32_t VlTimeGpsParse()
{
    return VL_ERR_FAILED;
}

// Returns the shared state to its start values. New static state must be added here too, or it
// will survive a reset. The stores are separate, so another thread may see some values reset
// before others.
void VlTimeResetState()
{
    gUtcGpsTime.store(VlUtcGpsTime{});
    s_clockBias.store(0.0);
    s_PreviousClockBias.store(0.0);
    s_rtcBias.store(0.0);
    s_rtcPreviousBias.store(0.0);
    s_highResFrequency.store(0);
}
