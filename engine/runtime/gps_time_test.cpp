/*
 * Pins down the behaviour of engine time: record arithmetic, calendar conversion with leap
 * seconds, clock biases, markers and text forms. Expected values are hand-computed literals or
 * come from an independent day count, so the engine is not checked against itself. The biases, the
 * leap record and the OS clock offset are process-wide, so the fixture resets them around the
 * tests and a test sets its own leap count before converting. Tests that compare two clock
 * readings either hold the clock or allow a tolerance for the time that passes between them.
 */
#include "engine/runtime/gps_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/runtime/os/os_time.h"
#include "engine/runtime/status.h"
#include "engine/testing/held_clock.h"

namespace {

// 3657 days of 86400 s: ten years of 365 days, the leap days of 1972 and 1976, and five days of
// January.
constexpr int64_t kGpsEpochUnix = 315964800;  // 1980-01-06 00:00:00 UTC

// The reset runs on both sides of a test, so neither an earlier test nor this one leaks a bias or
// leap count. The OS clock offset is separate state and is cleared only afterwards, which matters
// for tests that set the clock.
class GpsTime : public ::testing::Test {
protected:
    void SetUp() override { VlTimeResetState(); }
    void TearDown() override
    {
        VlTimeResetState();
        VlOsTimeOffsetReset();
    }
    // Stores a leap count with week 0. It stays in force for later conversions until the next call
    // or a reset.
    static void Leap(int8_t seconds) { VlTimeUtcGpsSet(VlUtcGpsTime{.week = 0, .leapSeconds = seconds}); }
};

// Stores the fields as given, without carrying, so tests can also build out-of-range times such as
// 604800 seconds.
AgpsTime T(uint16_t week, uint32_t seconds, uint32_t ns = 0)
{
    return AgpsTime{.week = week, .seconds = seconds, .nanoseconds = ns};
}

// Takes month and day as people write them, from 1, and stores them from 0 as the record wants:
// Cal(2009, 1, 1, ...) holds month 0 and day 0.
VlSystemTime Cal(uint16_t year, uint16_t month1, uint16_t day1, uint16_t h, uint16_t m, uint16_t s, uint32_t us = 0)
{
    return VlSystemTime{.year = year,
                        .month = static_cast<uint16_t>(month1 - 1),
                        .day = static_cast<uint16_t>(day1 - 1),
                        .hour = h,
                        .minute = m,
                        .second = s,
                        .microseconds = us};
}

// Undoes the 0-based month and day, so failures print ordinary dates and expectations can be
// written as such.
std::string Text(const VlSystemTime& c)
{
    char b[64];
    std::snprintf(b, sizeof(b), "%04u-%02u-%02u %02u:%02u:%02u.%06u", c.year, c.month + 1u, c.day + 1u, c.hour,
                  c.minute, c.second, c.microseconds);
    return b;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil): an independent reference for the engine's own day count,
// and free of the 32-bit time_t of the phone's C library.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps it from shifting other months.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Months run from March = 0. For 6 January the month is 10, so (153 * 10 + 2) / 5 = 306, and
    // adding 6 - 1 gives day 311.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Continuing 1980-01-06 with era 4 and year 379 of the era: 4 * 146097 + 138737 - 719468 =
    // 3657 days, which matches kGpsEpochUnix.
    return era * 146097 + doe - 719468;
}

// GPS runs ahead of UTC by the leap count, so it is added. 2009-01-01 with 15 gives 1230768000 -
// 315964800 + 15 = 914803215, which is week 1512 and 345615 s.
int64_t ReferenceGpsSeconds(const VlSystemTime& c, int leap)
{
    const int64_t unix =
        DaysFromCivil(c.year, c.month + 1, c.day + 1) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
    return unix - kGpsEpochUnix + leap;
}

TEST_F(GpsTime, GpsEpochIsTheSixthOfJanuary1980)
{
    const AgpsTime epoch = T(0, 0);
    VlSystemTime c{};
    ASSERT_EQ(VlTimeGpsToSystem(&epoch, &c), VL_OK);
    EXPECT_EQ(c.year, 1980);
    EXPECT_EQ(c.month, 0);
    // Day 5 is the sixth, as days count from 0.
    EXPECT_EQ(c.day, 5);
    EXPECT_EQ(Text(c), "1980-01-06 00:00:00.000000");
}

TEST_F(GpsTime, WholeSecondsSurviveTheConversionToCalendar)
{
    Leap(15);
    // Four days of 86400 s plus the 15 leap seconds: Thursday midnight UTC in a week that began on
    // Sunday, 28 December 2008.
    const AgpsTime t = T(1512, 345615);
    VlSystemTime c{};
    ASSERT_EQ(VlTimeGpsToSystem(&t, &c), VL_OK);
    EXPECT_EQ(Text(c), "2009-01-01 00:00:00.000000");
}

TEST_F(GpsTime, CalendarToGpsAddsHalfAMillisecondAndConvertsBack)
{
    Leap(15);
    const VlSystemTime c = Cal(2009, 1, 1, 0, 0, 0);
    AgpsTime t{};
    ASSERT_EQ(VlTimeSystemToGps(&c, &t), VL_OK);
    EXPECT_EQ(t.week, 1512);
    EXPECT_EQ(t.seconds, 345615u);
    // Half a millisecond in nanoseconds. A calendar sent to GPS and back therefore returns 500
    // microseconds later, so equality with the original must not be expected.
    EXPECT_EQ(t.nanoseconds, 500000u);
    VlSystemTime back{};
    ASSERT_EQ(VlTimeGpsToSystem(&t, &back), VL_OK);
    EXPECT_EQ(Text(back), "2009-01-01 00:00:00.000500");
}

// The last microsecond of a Saturday, with 16 leap seconds: 604799 + 16 = 604815 seconds, and
// 999999000 + 500000 = 1000499000 nanoseconds. Both stay above their normal range, so a user of
// the result cannot assume normalised fields. The small tolerance on the nanoseconds allows for
// rounding.
TEST_F(GpsTime, EndOfWeekIsNotCarried)
{
    Leap(16);
    const VlSystemTime c = Cal(2012, 6, 30, 23, 59, 59, 999999);
    AgpsTime t{};
    ASSERT_EQ(VlTimeSystemToGps(&c, &t), VL_OK);
    EXPECT_EQ(t.week, 1694);
    EXPECT_EQ(t.seconds, 604815u);
    EXPECT_NEAR(static_cast<double>(t.nanoseconds), 1000498999.0, 2.0);
}

// A negative leap count (only corrupt data gives one) moves the first
// seconds of a week back into the week before, never to a negative count.
TEST_F(GpsTime, NegativeLeapAtTheStartOfAWeekBorrowsTheWeekBefore)
{
    Leap(-1);
    const VlSystemTime sunday = Cal(2012, 7, 1, 0, 0, 0);  // week 1695 begins
    AgpsTime t{};
    ASSERT_EQ(VlTimeSystemToGps(&sunday, &t), VL_OK);
    EXPECT_EQ(t.week, 1694);
    EXPECT_EQ(t.seconds, 604799u);
    EXPECT_NEAR(static_cast<double>(t.nanoseconds), 500000.0, 2.0);
    // Week 0 has no earlier week to borrow from, and the 16-bit week cannot hold -1.
    const VlSystemTime epoch = Cal(1980, 1, 6, 0, 0, 0);
    EXPECT_EQ(VlTimeSystemToGps(&epoch, &t), VL_ERR_RANGE);  // before the GPS epoch
}

// Calendar dates around week, year, leap-day and leap-second boundaries,
// against an independent day count.
TEST_F(GpsTime, CalendarConversionsAgreeWithAReferenceAcrossBoundaries)
{
    struct Case {
        VlSystemTime cal;
        int8_t leap;
    };
    // Pairs sit on both sides of a boundary. For example, 1999-08-21 23:59:47 plus 13 is exactly
    // 604800 s, the start of week 1024, while 2019-04-06 23:59:41 plus 18 is the last second of
    // week 2047. 2038-01-19 03:14:08 is the first second that a signed 32-bit Unix time cannot
    // hold.
    const Case cases[] = {
        {Cal(1980, 1, 6, 0, 0, 0), 0},       {Cal(1980, 1, 12, 23, 59, 59), 0},   {Cal(1980, 1, 13, 0, 0, 0), 0},
        {Cal(1980, 2, 29, 12, 0, 0), 0},     {Cal(1999, 8, 21, 23, 59, 47), 13},  {Cal(1999, 8, 22, 0, 0, 0), 13},
        {Cal(2000, 2, 29, 6, 30, 0), 13},    {Cal(2000, 12, 31, 23, 59, 59), 13}, {Cal(2001, 1, 1, 0, 0, 0), 13},
        {Cal(2008, 12, 31, 23, 59, 59), 14}, {Cal(2012, 2, 29, 12, 0, 0), 15},    {Cal(2016, 12, 31, 23, 59, 59), 17},
        {Cal(2017, 1, 1, 0, 0, 0), 18},      {Cal(2019, 4, 6, 23, 59, 41), 18},   {Cal(2019, 4, 7, 0, 0, 0), 18},
        {Cal(2026, 12, 21, 21, 13, 36), 18}, {Cal(2038, 1, 19, 3, 14, 8), 18},    {Cal(2038, 4, 23, 0, 0, 0), 18},
        {Cal(2040, 1, 1, 0, 0, 0), 18},      {Cal(2099, 12, 31, 23, 59, 59), 18},
    };
    for (const Case& c : cases) {
        Leap(c.leap);
        AgpsTime t{};
        ASSERT_EQ(VlTimeSystemToGps(&c.cal, &t), VL_OK) << Text(c.cal);
        // Week, seconds and nanoseconds are folded into one 64-bit count, so a result with an
        // uncarried week or second still compares equal to the reference.
        const int64_t gotNs = (static_cast<int64_t>(t.week) * 604800 + t.seconds) * 1000000000LL + t.nanoseconds;
        const int64_t wantNs = ReferenceGpsSeconds(c.cal, c.leap) * 1000000000LL + 500000;
        // The subtraction is done in integers; turning the large counts into doubles first would
        // lose nanoseconds.
        EXPECT_NEAR(static_cast<double>(gotNs - wantNs), 0.0, 1000.0) << Text(c.cal);

        // And back from the normalised GPS time to the same calendar.
        const int64_t gps = ReferenceGpsSeconds(c.cal, c.leap);
        // Built from the whole-second reference and not from t, so the added half millisecond does
        // not reach the text comparison.
        const AgpsTime whole = T(static_cast<uint16_t>(gps / 604800), static_cast<uint32_t>(gps % 604800));
        VlSystemTime back{};
        ASSERT_EQ(VlTimeGpsToSystem(&whole, &back), VL_OK) << Text(c.cal);
        EXPECT_EQ(Text(back), Text(c.cal));
    }
}

TEST_F(GpsTime, LeapSecondsShiftTheCalendarAtTheirBoundary)
{
    // GPS week 1930, 17 s: midnight of 2017 under 17 leap seconds, the last
    // second of 2016 under 18.
    const AgpsTime t = T(1930, 17);
    VlSystemTime c{};
    Leap(17);
    ASSERT_EQ(VlTimeGpsToSystem(&t, &c), VL_OK);
    EXPECT_EQ(Text(c), "2017-01-01 00:00:00.000000");
    Leap(18);
    ASSERT_EQ(VlTimeGpsToSystem(&t, &c), VL_OK);
    EXPECT_EQ(Text(c), "2016-12-31 23:59:59.000000");
    // Leap seconds reaching back over the start of a week.
    const AgpsTime early = T(1930, 5);
    // 5 - 18 is -13, and 13 s before Sunday midnight is 23:59:47 on Saturday. Unsigned seconds
    // would wrap here without a borrow from the week.
    ASSERT_EQ(VlTimeGpsToSystem(&early, &c), VL_OK);
    EXPECT_EQ(Text(c), "2016-12-31 23:59:47.000000");
}

TEST_F(GpsTime, DatesAfterApril2038StayRight)
{
    // A 16-bit day number would wrap on 2038-04-23 and give 1859.
    Leap(18);
    // 3130 weeks are 21910 days; with the 3657 days before the GPS epoch this is day 25567 from
    // 1970. The 18 s cancel the leap count.
    const AgpsTime t = T(3130, 18);  // 2040-01-01 00:00:00 UTC
    VlSystemTime c{};
    ASSERT_EQ(VlTimeGpsToSystem(&t, &c), VL_OK);
    EXPECT_EQ(Text(c), "2040-01-01 00:00:00.000000");
}

TEST_F(GpsTime, UtcRecordRoundTrips)
{
    VlUtcGpsTime r{};
    EXPECT_EQ(VlTimeUtcGpsGet(&r), VL_OK);
    // A reset record reads as zero leap seconds, so conversions before the first set treat GPS and
    // UTC as equal.
    EXPECT_EQ(r.leapSeconds, 0);
    VlTimeUtcGpsSet(VlUtcGpsTime{.week = 1930, .leapSeconds = 18});
    EXPECT_EQ(VlTimeUtcGpsGet(&r), VL_OK);
    EXPECT_EQ(r.week, 1930);
    EXPECT_EQ(r.leapSeconds, 18);
    EXPECT_EQ(VlTimeUtcGpsGet(nullptr), VL_ERR_ARGUMENT);
}

TEST_F(GpsTime, RecordsSetZeroAndConvertToSeconds)
{
    AgpsTime t = T(5, 6, 7);
    EXPECT_EQ(VlTimeIsZERO(&t), 0);
    EXPECT_EQ(VlTimeZERO(&t), VL_OK);
    EXPECT_EQ(VlTimeIsZERO(&t), 1);
    // Null has its own answer, 255. It is non-zero too, so a caller has to compare with 1 to tell
    // a zero time from a missing one.
    EXPECT_EQ(VlTimeIsZERO(nullptr), 255);

    ASSERT_EQ(VlTimeSet(&t, 10, 604800, 5), VL_OK);
    EXPECT_EQ(t.week, 10);
    EXPECT_EQ(t.seconds, 604800u);  // exactly a week stays
    // More than one week is carried: three whole weeks move 10 to 13 and leave 7 s. Nanoseconds
    // are stored as passed, even above one second.
    ASSERT_EQ(VlTimeSet(&t, 10, 3 * 604800 + 7, 1999999999), VL_OK);
    EXPECT_EQ(t.week, 13);
    EXPECT_EQ(t.seconds, 7u);
    EXPECT_EQ(t.nanoseconds, 1999999999u);  // not checked

    ASSERT_EQ(VlTimeSecondsToGPS(604801, &t), VL_OK);
    EXPECT_EQ(t.week, 1);
    EXPECT_EQ(t.seconds, 1u);
    uint32_t s = 0;
    const AgpsTime u = T(2, 100);
    ASSERT_EQ(VlTimeGpsTimeToSeconds(&u, &s), VL_OK);
    EXPECT_EQ(s, 2u * 604800 + 100);
}

// A carry happens only above the limit, not at it. The first sum reaches exactly 604800 s and
// 1000000000 ns and keeps both. The second takes nanoseconds to 1000000001, which carries one
// second and leaves 1; seconds become 604800 + 1 + 1 = 604802, which carries one week and leaves
// 2; weeks become 1 + 2 + 1 = 4.
TEST_F(GpsTime, IncrementLeavesExactlyOneSecondAndOneWeekUnnormalised)
{
    AgpsTime t = T(1, 604799, 999999999);
    const AgpsTime one = T(0, 1, 1);
    ASSERT_EQ(VlTimeIncrement(&t, &one), VL_OK);
    EXPECT_EQ(t.week, 1);
    EXPECT_EQ(t.seconds, 604800u);
    EXPECT_EQ(t.nanoseconds, 1000000000u);
    const AgpsTime more = T(2, 1, 1);
    ASSERT_EQ(VlTimeIncrement(&t, &more), VL_OK);
    EXPECT_EQ(t.week, 4);
    EXPECT_EQ(t.seconds, 2u);
    EXPECT_EQ(t.nanoseconds, 1u);
}

// Unlike VlTimeIncrement, reaching exactly one week carries here: 0.6 + 0.5 s leaves 0.1 s and a
// carry, 604799 becomes 604800, and that turns into second 0 of week 101.
TEST_F(GpsTime, AddCarriesIntoTheNextWeek)
{
    AgpsTime t = T(100, 604799, 600000000);
    ASSERT_EQ(VlTimeAdd(&t, 0.5), VL_OK);
    EXPECT_EQ(t.week, 101);
    EXPECT_EQ(t.seconds, 0u);
    EXPECT_EQ(t.nanoseconds, 100000000u);
    // An offset longer than a week is split, so several weeks are added in one call.
    ASSERT_EQ(VlTimeAdd(&t, 3.0 * 604800 + 10), VL_OK);
    EXPECT_EQ(t.week, 104);
    EXPECT_EQ(t.seconds, 10u);
}

TEST_F(GpsTime, NegativeAddBorrowsAcrossSecondsAndWeeks)
{
    AgpsTime t = T(100, 0, 100);
    // A borrow that runs through both fields: 100 ns minus 250000000 takes a second, and second 0
    // then takes a week, giving 99, 604799 and 750000100.
    ASSERT_EQ(VlTimeAdd(&t, -0.25), VL_OK);
    EXPECT_EQ(t.week, 99);
    EXPECT_EQ(t.seconds, 604799u);
    EXPECT_EQ(t.nanoseconds, 750000100u);
    ASSERT_EQ(VlTimeAdd(&t, -(2.0 * 604800 + 604799)), VL_OK);
    EXPECT_EQ(t.week, 97);
    EXPECT_EQ(t.seconds, 0u);

    AgpsTime zero = T(0, 5);
    EXPECT_EQ(VlTimeAdd(&zero, -6.0), VL_ERR_FAILED);
    AgpsTime z2 = T(0, 0, 0);
    // The fraction alone can cause the failure: there is no second and no week left to borrow.
    // This call reports VL_ERR_FAILED, while the decrements use VL_ERR_BELOW_WEEK_ZERO.
    EXPECT_EQ(VlTimeAdd(&z2, -0.5), VL_ERR_FAILED);
}

TEST_F(GpsTime, AddMsSecAndDay)
{
    AgpsTime t = T(10, 604799, 999000000);
    ASSERT_EQ(VlTimeAddMs(&t, 1), VL_OK);
    EXPECT_EQ(t.week, 11);
    EXPECT_EQ(t.seconds, 0u);
    EXPECT_EQ(t.nanoseconds, 0u);
    // From the start of week 11, 1.5 s back ends in week 10 at 604798.5 s.
    ASSERT_EQ(VlTimeAddMs(&t, -1500), VL_OK);
    EXPECT_EQ(t.week, 10);
    EXPECT_EQ(t.seconds, 604798u);
    EXPECT_EQ(t.nanoseconds, 500000000u);
    // The extreme value has no positive 32-bit counterpart, so negating it as int32_t would
    // overflow. It is about three and a half weeks, which week 10 can cover.
    ASSERT_EQ(VlTimeAddMs(&t, INT32_MIN), VL_OK);
    ASSERT_EQ(VlTimeAddSec(&t, -1), VL_OK);

    AgpsTime d = T(10, 6 * 86400 + 5);
    // Day 6 plus 8 is day 14 of week 10, hence day 0 of week 12; the 5 s within the day are kept.
    // Going back 9 days gives day 5 of week 10.
    ASSERT_EQ(VlTimeAddDay(&d, 8), VL_OK);  // one week, then one day into the next
    EXPECT_EQ(d.week, 12);
    EXPECT_EQ(d.seconds, 5u);
    ASSERT_EQ(VlTimeAddDay(&d, -9), VL_OK);
    EXPECT_EQ(d.week, 10);
    EXPECT_EQ(d.seconds, 5u * 86400 + 5);
    AgpsTime same = d;
    ASSERT_EQ(VlTimeAddDay(&same, 0), VL_OK);
    EXPECT_EQ(std::memcmp(&same, &d, sizeof d), 0);
}

// One nanosecond is enough to move to the next second, here across the week end. The second call
// starts on a whole second and must leave it alone, so rounding twice equals rounding once.
TEST_F(GpsTime, RoundUpSecMovesOnlyFractionalTimes)
{
    AgpsTime t = T(7, 604799, 1);
    ASSERT_EQ(VlTimeRoundUpSec(&t), VL_OK);
    EXPECT_EQ(t.week, 8);
    EXPECT_EQ(t.seconds, 0u);
    EXPECT_EQ(t.nanoseconds, 0u);
    ASSERT_EQ(VlTimeRoundUpSec(&t), VL_OK);
    EXPECT_EQ(t.seconds, 0u);
}

TEST_F(GpsTime, DecrementBorrowsAndStopsBelowWeekZero)
{
    AgpsTime t = T(0, 10, 100);
    const AgpsTime o = T(0, 5, 200);
    // 100 - 200 ns borrows a second: 1000000100 - 200 = 999999900, and seconds become 10 - 5 - 1 =
    // 4.
    ASSERT_EQ(VlTimeDecrement(&t, &o), VL_OK);
    EXPECT_EQ(t.week, 0);
    EXPECT_EQ(t.seconds, 4u);
    EXPECT_EQ(t.nanoseconds, 999999900u);

    AgpsTime w = T(5, 3, 0);
    const AgpsTime o2 = T(1, 4, 1);
    // Nanoseconds borrow from seconds, then 3 - 4 - 1 = -2 borrows from weeks: 604800 - 2 = 604798
    // and 5 - 1 - 1 = 3.
    ASSERT_EQ(VlTimeDecrement(&w, &o2), VL_OK);
    EXPECT_EQ(w.week, 3);
    EXPECT_EQ(w.seconds, 604798u);
    EXPECT_EQ(w.nanoseconds, 999999999u);

    AgpsTime small = T(1, 0);
    const AgpsTime big = T(2, 0);
    // Failure by weeks alone; the next pair has equal weeks and fails only when its seconds try to
    // borrow.
    EXPECT_EQ(VlTimeDecrement(&small, &big), VL_ERR_BELOW_WEEK_ZERO);
    AgpsTime z = T(0, 1);
    const AgpsTime o3 = T(0, 2);
    EXPECT_EQ(VlTimeDecrement(&z, &o3), VL_ERR_BELOW_WEEK_ZERO);

    AgpsTime s = T(3, 10);
    // One week and 11 s from week 3, second 10: two weeks remain, and the missing second is
    // borrowed from them.
    ASSERT_EQ(VlTimeDecrementSec(&s, 604800 + 11), VL_OK);
    EXPECT_EQ(s.week, 1);
    EXPECT_EQ(s.seconds, 604799u);
    ASSERT_EQ(VlTimeDecrementSecFrac(&s, 0.5), VL_OK);
    EXPECT_EQ(s.seconds, 604798u);
    EXPECT_EQ(s.nanoseconds, 500000000u);
}

// The two times lie on either side of a week start: 4.75 s before it and 10.5 s after it, 15.25 s
// in total. Fractions of a quarter and a half are exact in binary, so the double can be compared
// closely.
TEST_F(GpsTime, DifferencesInEveryUnit)
{
    const AgpsTime a = T(1000, 10, 500000000);
    const AgpsTime b = T(999, 604795, 250000000);
    float f = 0;
    double d = 0;
    int32_t ms = 0;
    int32_t s = 0;
    int32_t days = 0;
    ASSERT_EQ(VlTimeDiff(&a, &b, &f), VL_OK);
    EXPECT_FLOAT_EQ(f, 15.25f);
    ASSERT_EQ(VlTimeDiffDouble(&a, &b, &d), VL_OK);
    EXPECT_DOUBLE_EQ(d, 15.25);
    ASSERT_EQ(VlTimeDiffMS(&a, &b, &ms), VL_OK);
    EXPECT_EQ(ms, 15250);
    ASSERT_EQ(VlTimeDiffMS(&b, &a, &ms), VL_OK);
    EXPECT_EQ(ms, -15250);
    ASSERT_EQ(VlTimeDiffSec(&a, &b, &s), VL_OK);
    // Whole seconds only: 604800 + 10 - 604795, with the 0.25 s between the nanosecond fields
    // dropped.
    EXPECT_EQ(s, 15);
    EXPECT_EQ(VlTimeGreater(&a, &b), 1);
    EXPECT_EQ(VlTimeGreater(&b, &a), 0);
    // Strictly later: equal times give 0.
    EXPECT_EQ(VlTimeGreater(&a, &a), 0);

    const AgpsTime c = T(1000, 0);
    const AgpsTime e = T(1000, 86401);
    ASSERT_EQ(VlTimeDiffDay(&c, &e, &days), VL_OK);
    EXPECT_EQ(days, -1);  // truncated toward zero
    const AgpsTime g = T(1002, 0);
    ASSERT_EQ(VlTimeDiffDay(&g, &e, &days), VL_OK);
    // Weeks and seconds are turned into days separately: two weeks give 14 and -86401 s truncates
    // to -1. Truncating the whole difference, just under 13 days, would give 12, so the two must
    // not be merged.
    EXPECT_EQ(days, 13);  // 14 - 1
    EXPECT_EQ(VlTimeDiffMS(&a, nullptr, &ms), VL_ERR_ARGUMENT);

    // Far apart: 4000 weeks do not fit a 32-bit count of seconds.
    const AgpsTime far = T(5000, 0);
    const AgpsTime near = T(1000, 0);
    ASSERT_EQ(VlTimeDiffDouble(&far, &near, &d), VL_OK);
    EXPECT_DOUBLE_EQ(d, 4000.0 * 604800.0);
    ASSERT_EQ(VlTimeDiff(&near, &far, &f), VL_OK);
    EXPECT_FLOAT_EQ(f, -4000.0f * 604800.0f);
}

// The int32_t limit is a little under 25 days of milliseconds. 30 days are 2592000000 ms and
// saturate; 24 days and 1.001 s are 2073601001 ms and must be exact, where neighbouring floats are
// 128 apart.
TEST_F(GpsTime, MillisecondDifferenceSaturatesInsteadOfFoldingBack)
{
    const AgpsTime base = T(1500, 0);
    struct Case {
        AgpsTime later;
        int32_t ms;
    };
    const Case cases[] = {
        {T(1500 + 4, 2 * 86400), INT32_MAX},                // 30 days
        {T(1500 + 260, 0), INT32_MAX},                      // 5 years
        {T(1500 + 3500, 0), INT32_MAX},                     // decades
        {T(1500 + 3, 3 * 86400 + 1, 1000000), 2073601001},  // 24 days: exact, not a float
    };
    for (const Case& c : cases) {
        int32_t ms = 0;
        ASSERT_EQ(VlTimeDiffMS(&c.later, &base, &ms), VL_OK);
        EXPECT_EQ(ms, c.ms) << c.later.week;
        ASSERT_EQ(VlTimeDiffMS(&base, &c.later, &ms), VL_OK);
        // The limits are not mirror images: INT32_MIN is one further from zero than INT32_MAX, so
        // the saturated case is named and not negated.
        EXPECT_EQ(ms, c.ms == INT32_MAX ? INT32_MIN : -c.ms) << c.later.week;
    }
}

TEST_F(GpsTime, OffsetsReadTimesAsLengths)
{
    const AgpsTime t = T(0, 12, 345678000);
    uint32_t ms = 0;
    uint32_t us = 0;
    ASSERT_EQ(VlTimeOffsetGetMS(&t, &ms), VL_OK);
    // Truncated, not rounded: 12345.678 ms reads as 12345. The microsecond checks allow one unit
    // of rounding.
    EXPECT_EQ(ms, 12345u);
    ASSERT_EQ(VlTimeOffsetGetUS(&t, &us), VL_OK);
    EXPECT_NEAR(us, 12345678u, 1);
    AgpsTime o{};
    // 604801500 ms is one week, one second and half a second, so a long offset does fill the week
    // field.
    ASSERT_EQ(VlTimeOffsetSetMS(604801500, &o), VL_OK);
    EXPECT_EQ(o.week, 1);
    EXPECT_EQ(o.seconds, 1u);
    EXPECT_EQ(o.nanoseconds, 500000000u);
    ASSERT_EQ(VlTimeOffsetSetUS(2500000, &o), VL_OK);
    EXPECT_EQ(o.seconds, 2u);
    EXPECT_NEAR(o.nanoseconds, 500000000u, 1);
    // An offset has no sign, so a negative length fails like a borrow below week 0.
    EXPECT_EQ(VlTimeOffsetSetMS(-1, &o), VL_ERR_FAILED);
}

TEST_F(GpsTime, SettingEngineTimeFarFromTheClockIsExact)
{
    // Twelve years ahead with a fraction: a single-precision difference
    // would leave the engine clock tens of seconds off.
    AgpsTime now{};
    ASSERT_EQ(VlTimeSystemGet(&now), VL_OK);
    AgpsTime target = now;
    // 4383 days, twelve years with three leap days, plus a fraction that has no exact binary form.
    ASSERT_EQ(VlTimeAdd(&target, 378691200.123), VL_OK);
    ASSERT_EQ(VlTimeSystemSet(&target, 1), VL_OK);
    AgpsTime after{};
    ASSERT_EQ(VlTimeSystemGet(&after), VL_OK);
    double d = 0;
    ASSERT_EQ(VlTimeDiffDouble(&after, &target, &d), VL_OK);
    // The second reading comes later, so it may only lie ahead of the target by the time passed;
    // the tiny negative margin covers rounding in the bias.
    EXPECT_GT(d, -1e-6);
    EXPECT_LT(d, 0.5);

    // The previous bias (0) was kept for a one-step restore.
    ASSERT_EQ(VlTimeClockRestorePreviousBias(), VL_OK);
    double bias = 1;
    ASSERT_EQ(VlTimeClockBiasGet(&bias), VL_OK);
    EXPECT_EQ(bias, 0.0);
}

TEST_F(GpsTime, ClockBiasMovesEngineTimeButNotDeviceTime)
{
    const double bias = 3600.0;
    ASSERT_EQ(VlTimeClockBiasSet(&bias), VL_OK);
    // The adjustment is in microseconds and adds to the bias, so 500000 gives 3600.5 s.
    ASSERT_EQ(VlTimeAdjust(500000), VL_OK);
    double b = 0;
    ASSERT_EQ(VlTimeClockBiasGet(&b), VL_OK);
    EXPECT_DOUBLE_EQ(b, 3600.5);
    AgpsTime engine{};
    AgpsTime device{};
    ASSERT_EQ(VlTimeSystemGet(&engine), VL_OK);
    ASSERT_EQ(VlTimeDeviceGet(&device), VL_OK);
    double d = 0;
    ASSERT_EQ(VlTimeDiffDouble(&engine, &device, &d), VL_OK);
    // The two clocks are read one after the other, so the difference may be off by the time
    // between the reads.
    EXPECT_NEAR(d, 3600.5, 0.5);

    // The previous bias can also be planted directly; restoring then takes it without regard to
    // the bias in force.
    const double previous = 7.0;
    ASSERT_EQ(VlTimeClockPreviousBiasSet(&previous), VL_OK);
    ASSERT_EQ(VlTimeClockRestorePreviousBias(), VL_OK);
    ASSERT_EQ(VlTimeClockBiasGet(&b), VL_OK);
    EXPECT_EQ(b, 7.0);
}

// The three-day bias must move from the bias variable into the OS clock. If it were set in the
// clock but kept in the bias, engine time would jump ahead by another three days.
TEST_F(GpsTime, UpdatingTheOsClockKeepsEngineTimeAndNeverTouchesTheMachine)
{
    const VlTestHeldClock clock;  // no time passes between the reads
    const double bias = 86400.0 * 3;
    ASSERT_EQ(VlTimeClockBiasSet(&bias), VL_OK);
    AgpsTime before{};
    ASSERT_EQ(VlTimeSystemGet(&before), VL_OK);
    VlOsTimespec machineBefore{};
    ASSERT_EQ(VlOsTimeGetMachineRealtime(&machineBefore), VL_OK);
    ASSERT_EQ(VlTimeSystemUpdate(), VL_OK);
    double b = 1;
    ASSERT_EQ(VlTimeClockBiasGet(&b), VL_OK);
    EXPECT_EQ(b, 0.0);  // folded into the clock, not counted twice
    AgpsTime after{};
    ASSERT_EQ(VlTimeSystemGet(&after), VL_OK);
    double d = 0;
    ASSERT_EQ(VlTimeDiffDouble(&after, &before, &d), VL_OK);
    EXPECT_NEAR(d, 0.0, 0.001);  // the clock is set through a calendar of milliseconds
    VlOsTimespec machineAfter{};
    ASSERT_EQ(VlOsTimeGetMachineRealtime(&machineAfter), VL_OK);
    // The machine's own clock runs on during the test, so it may advance a few seconds but not the
    // three days.
    EXPECT_LT(machineAfter.seconds - machineBefore.seconds, 5);
    // The shift is held as an offset of about 259200 s on top of the machine clock.
    EXPECT_NEAR(static_cast<double>(VlOsTimeOffsetGetNs()) / 1e9, 3 * 86400.0, 2.0);
}

// The update adds its delta and keeps the value before it: 1.5 becomes 1.75. Despite its name,
// VlTimePreviousRtcBiasSet brings the kept value back into force.
TEST_F(GpsTime, RtcBiasKeepsOnePreviousValue)
{
    ASSERT_EQ(VlTimeRtcBiasSet(1.5), VL_OK);
    ASSERT_EQ(VlTimeRtcBiasUpdate(0.25), VL_OK);
    double b = 0;
    ASSERT_EQ(VlTimeRtcBiasGet(&b), VL_OK);
    EXPECT_DOUBLE_EQ(b, 1.75);
    ASSERT_EQ(VlTimePreviousRtcBiasSet(), VL_OK);
    ASSERT_EQ(VlTimeRtcBiasGet(&b), VL_OK);
    EXPECT_DOUBLE_EQ(b, 1.5);
}

TEST_F(GpsTime, OsCalendarFollowsASetClock)
{
    ASSERT_EQ(VlTimeSystemLocalSet(Cal(2012, 3, 4, 5, 6, 7, 250000)), VL_OK);
    VlSystemTime c{};
    ASSERT_EQ(VlTimeSystemLocalGet(&c), VL_OK);
    EXPECT_EQ(c.year, 2012);
    EXPECT_EQ(c.month, 2);
    EXPECT_EQ(c.day, 3);
    EXPECT_EQ(c.hour, 5);
    EXPECT_EQ(c.minute, 6);
    // Seconds and microseconds are joined before comparing, because the clock keeps running after
    // the set and may enter the next second.
    EXPECT_NEAR(c.second + c.microseconds / 1e6, 7.25, 1.0);
    AgpsTime rtc{};
    ASSERT_EQ(VlRtcTimeGet(&rtc), VL_OK);
    EXPECT_EQ(rtc.week, 0);
    // The RTC time is Unix seconds in week 0: 15403 days and 18367 s for this date. It is far
    // beyond a week, so this result is not normalised.
    EXPECT_NEAR(rtc.seconds, 1330837567u, 2);
}

// Both limits are inclusive. Only the year counts: 1 January 1980 is accepted although it lies
// five days before the GPS epoch.
TEST_F(GpsTime, YearValidationAcceptsOnly1980To30827)
{
    EXPECT_EQ(VlTimeSystemCheckYearValidation(Cal(1979, 12, 31, 0, 0, 0)), VL_ERR_RANGE);
    EXPECT_EQ(VlTimeSystemCheckYearValidation(Cal(1970, 1, 1, 0, 0, 0)), VL_ERR_RANGE);
    EXPECT_EQ(VlTimeSystemCheckYearValidation(Cal(1980, 1, 1, 0, 0, 0)), VL_OK);
    EXPECT_EQ(VlTimeSystemCheckYearValidation(Cal(2012, 1, 1, 0, 0, 0)), VL_OK);
    EXPECT_EQ(VlTimeSystemCheckYearValidation(Cal(30827, 1, 1, 0, 0, 0)), VL_OK);
    EXPECT_EQ(VlTimeSystemCheckYearValidation(Cal(30828, 1, 1, 0, 0, 0)), VL_ERR_RANGE);
}

TEST_F(GpsTime, MarkerAgeIsRightAcrossTheWrap)
{
    // Put the wall clock 5 ms before the millisecond counter wraps.
    const int64_t wrapMs = 400LL << 32;
    const int64_t beforeMs = wrapMs - 5;
    const VlOsTimespec before = {.seconds = beforeMs / 1000,
                                 .nanoseconds = static_cast<int32_t>(beforeMs % 1000) * 1000000};
    const VlTestHeldClock clock(before);  // only the set below moves it
    VlTimeMarker marker = 0;
    ASSERT_EQ(VlTimeGetMarker(&marker), VL_OK);
    // Five milliseconds before the wrap the marker is 0xFFFFFFFB.
    EXPECT_GT(marker, 0xFFFFFF00u);
    const int64_t afterMs = wrapMs + 5;
    const VlOsTimespec after = {.seconds = afterMs / 1000,
                                .nanoseconds = static_cast<int32_t>(afterMs % 1000) * 1000000};
    ASSERT_EQ(VlOsTimeSetRealtime(&after), VL_OK);
    uint32_t age = 0;
    ASSERT_EQ(VlTimeGetMarkerAge(&marker, &age), VL_OK);
    // The marker now reads 5, and 5 - 0xFFFFFFFB in 32-bit unsigned arithmetic is 10. A signed or
    // widened subtraction would not give that.
    EXPECT_EQ(age, 10u);
}

// The counter is 64 bits wide but carries the marker's value, at 1000 ticks per second. The clock
// is held so that two separate reads can be compared for equality.
TEST_F(GpsTime, HighResolutionCounterIsTheMillisecondMarker)
{
    const VlTestHeldClock clock;
    uint64_t f = 0;
    ASSERT_EQ(VlTimeHighResFrequencyGet(&f), VL_OK);
    EXPECT_EQ(f, 1000u);
    uint64_t c = 0;
    VlTimeMarker m = 0;
    ASSERT_EQ(VlTimeGetMarker(&m), VL_OK);
    ASSERT_EQ(VlTimeGetHighResCounter(&c), VL_OK);
    EXPECT_EQ(c, m);
    EXPECT_EQ(VlTimeSleep(1000), VL_OK);
}

TEST_F(GpsTime, FormatsDatesTimesAndCounters)
{
    Leap(15);
    // 345615 s is Thursday midnight UTC with 15 leap seconds, and 3723 s is one hour, two minutes
    // and three seconds.
    const AgpsTime t = T(1512, 345615 + 3723);  // 2009-01-01 01:02:03
    char b[64];
    ASSERT_EQ(VlTimeFormat(&t, VL_TIME_FORMAT_DATE, b, sizeof b), VL_OK);
    EXPECT_STREQ(b, "2009/01/01");
    ASSERT_EQ(VlTimeFormat(&t, VL_TIME_FORMAT_TIME, b, sizeof b), VL_OK);
    EXPECT_STREQ(b, "01:02:03");
    ASSERT_EQ(VlTimeFormat(&t, VL_TIME_FORMAT_DATE | VL_TIME_FORMAT_TIME, b, sizeof b), VL_OK);
    EXPECT_STREQ(b, "2009/01/01 01:02:03");
    // 7 sets the three format flags together.
    ASSERT_EQ(VlTimeFormat(&t, 7, b, sizeof b), VL_OK);
    // The high-resolution part depends on the running clock, so only the first 20 characters are
    // compared and the rest is searched for a decimal point.
    EXPECT_EQ(std::string(b).substr(0, 20), "2009/01/01 01:02:03 ");
    EXPECT_NE(std::strchr(b + 20, '.'), nullptr);
    // Date and time take 19 characters and a terminator, so 10 bytes cannot hold them.
    EXPECT_EQ(VlTimeFormat(&t, 3, b, 10), VL_ERR_FAILED);
}

TEST_F(GpsTime, FormatsGpsTimeOfWeek)
{
    char b[64];
    const AgpsTime t = T(1512, 4 * 86400 + 3723, 456789000);
    ASSERT_EQ(VlTimeFormatGpsTime(&t, b, sizeof b), VL_OK);
    // The clock part cuts the fraction to .456, while the seconds of the week in brackets are
    // rounded to .457. Day 4 is Thursday, counting from Sunday as 0.
    EXPECT_STREQ(b, "Thu  1:02:03.456 GMT (349323.457)");
    // Day 7 has no name. The call still succeeds and puts a marker text in the buffer, so a caller
    // cannot detect this case from the status.
    const AgpsTime bad = T(1512, 7 * 86400);
    ASSERT_EQ(VlTimeFormatGpsTime(&bad, b, sizeof b), VL_OK);
    EXPECT_STREQ(b, "<Invalid>");
    EXPECT_EQ(VlTimeFormatGpsTime(&t, b, 8), VL_ERR_FAILED);
}

// The unit is the largest one that fits at least once: 150 s is over a minute and under an hour,
// so it prints as 150 / 60 = 2.50 minutes. Zero fits none of the larger units and falls through to
// seconds.
TEST_F(GpsTime, FormatsPeriodsByTheirLargestUnit)
{
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {90061.5, "1.04 days"},
        {5.25, "5.25 seconds"},
        {3 * 3600 + 1800, "3.50 hours"},
        {150, "2.50 minutes"},
        {604800 * 2 + 86400 * 3.5, "2.42 weeks"},
        {0, "0.00 seconds"},
    };
    char b[32];
    for (const Case& c : cases) {
        ASSERT_EQ(VlTimeFormatPeriod(c.seconds, b, sizeof b), VL_OK) << c.seconds;
        EXPECT_STREQ(b, c.text);
    }
    // "5.25 seconds" has 12 characters and needs 13 bytes with its terminator.
    EXPECT_EQ(VlTimeFormatPeriod(5.25, b, 12), VL_ERR_FAILED);
    EXPECT_EQ(VlTimeFormatPeriod(5.25, b, 13), VL_OK);
    EXPECT_EQ(VlTimeFormatPeriod(604800.0 * 9, b, 12), VL_OK);
    EXPECT_EQ(VlTimeFormatPeriod(604800.0 * 10, b, 12), VL_ERR_FAILED);
    EXPECT_EQ(VlTimeFormatPeriod(604800.0 * 10, b, 13), VL_OK);
}

// A negative period reads as its length with a sign, never as mixed-sign
// pieces ("-1.00 seconds" for minus a day).
TEST_F(GpsTime, FormatsNegativePeriodsWithALeadingSign)
{
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {-90061.5, "-1.04 days"},
        {-5.25, "-5.25 seconds"},
        {-150, "-2.50 minutes"},
        {-(604800 * 2 + 86400 * 3.5), "-2.42 weeks"},
    };
    char b[32];
    for (const Case& c : cases) {
        // The unit must be chosen from the magnitude: -90061.5 compared directly with a day would
        // be below it and end up in seconds.
        ASSERT_EQ(VlTimeFormatPeriod(c.seconds, b, sizeof b), VL_OK) << c.seconds;
        EXPECT_STREQ(b, c.text);
    }
    // The sign takes one character of the buffer.
    EXPECT_EQ(VlTimeFormatPeriod(-5.25, b, 13), VL_ERR_FAILED);
    EXPECT_EQ(VlTimeFormatPeriod(-5.25, b, 14), VL_OK);
}

// Parsing goes through the leap count too: midnight UTC on Thursday is 4 * 86400 + 15 = 345615 s
// in week 1512.
TEST_F(GpsTime, ParsesDayMonthYearAtMidnight)
{
    Leap(15);
    AgpsTime t{};
    ASSERT_EQ(VlTimeSystemParse(&t, "01/01/2009"), VL_OK);
    EXPECT_EQ(t.week, 1512);
    EXPECT_EQ(t.seconds, 345615u);
    // Day and month need two digits, a missing year is an error, and a day past the end of the
    // month is refused with the same status.
    EXPECT_EQ(VlTimeSystemParse(&t, "1/1/2009"), VL_ERR_BAD_NUMBER);
    EXPECT_EQ(VlTimeSystemParse(&t, "01/01"), VL_ERR_BAD_NUMBER);
    EXPECT_EQ(VlTimeSystemParse(&t, "32/01/2009"), VL_ERR_BAD_NUMBER);
    EXPECT_EQ(VlTimeSystemParse(&t, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTimeGpsParse(), VL_ERR_FAILED);
}

TEST_F(GpsTime, NullPointersAreRefused)
{
    AgpsTime t{};
    EXPECT_EQ(VlTimeZERO(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTimeAdd(nullptr, 1.0), VL_ERR_ARGUMENT);
    // NaN counts as a bad argument: it fails ordinary range comparisons, and converting it to an
    // integer is undefined in C++.
    EXPECT_EQ(VlTimeAdd(&t, NAN), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTimeIncrement(&t, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTimeDecrement(nullptr, &t), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTimeGpsToSystem(&t, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTimeSystemToGps(nullptr, &t), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTimeSystemGet(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTimeSystemSet(nullptr, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTimeGetMarker(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTimeGetMarkerAge(nullptr, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlTimeFormat(&t, 3, nullptr, 10), VL_ERR_ARGUMENT);
}

}  // namespace
