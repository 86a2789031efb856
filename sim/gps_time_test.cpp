/*
 * Checks the conversions between civil dates and day counts in both directions, against a fixed
 * table and then against gmtime_r, and the floor division beneath them against std::floor. The
 * tests share no state.
 */
#include "sim/gps_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace {

TEST(SimCalendar, PublishedDatesHaveTheirDayCounts) {
  struct Case {
    int64_t y;
    int m, d;
    int64_t days;
  };
  for (const Case& c : {
           // January counts as month 10 of 1969: era 4, yoe 369, doy 306, doe 135080, and 584388 +
           // 135080 - 719468 = 0.
           Case{1970, 1, 1, 0},
           Case{1980, 1, 6, sim::kGpsEpochDays},  // the GPS epoch
           Case{1999, 8, 22, 10825},              // first week roll-over (week 1024)
           Case{2019, 4, 7, 17993},               // second roll-over (week 2048)
           Case{2000, 2, 29, 11016},
           Case{2000, 3, 1, 11017},
           Case{1900, 3, 1, -25508},  // 1900 is no leap year
           Case{1969, 12, 31, -1},
           Case{1600, 1, 1, -135140},
       }) {
    EXPECT_EQ(sim::SimDaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    int64_t y = 0;
    int m = 0, d = 0;
    // Starts from the table's count, not the result above, so errors that cancel in a round trip
    // still show.
    sim::SimCivilFromDays(c.days, &y, &m, &d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
}

TEST(SimCalendar, AgreesWithTheCLibraryDayByDay) {
  // timegm is the C library's own calendar, an independent peer.
  for (int64_t days = -40000; days <= 60000; days += 7) {
    // Whole multiples of 86400 are midnight UTC, also when negative.
    const time_t t = static_cast<time_t>(days) * 86400;
    tm cal{};
    ASSERT_NE(gmtime_r(&t, &cal), nullptr);
    int64_t y = 0;
    int m = 0, d = 0;
    sim::SimCivilFromDays(days, &y, &m, &d);
    // tm_year counts from 1900 and tm_mon from 0.
    ASSERT_EQ(y, cal.tm_year + 1900) << days;
    ASSERT_EQ(m, cal.tm_mon + 1) << days;
    ASSERT_EQ(d, cal.tm_mday) << days;
    ASSERT_EQ(sim::SimDaysFromCivil(y, m, d), days);
  }
}

TEST(SimFloorDivision, RoundsTowardsMinusInfinity) {
  struct Case {
    int64_t a, b;
  };
  // -7 / 2 truncates to -3 and is lowered to -4; -8 / 2 has no remainder and stays -4.
  for (const Case& c : {Case{7, 2}, Case{-7, 2}, Case{-8, 2}, Case{7, -2}, Case{-7, -2}, Case{0, 5},
                        Case{-1, 20}, Case{-20, 20}, Case{-21, 20}, Case{19, 20}, Case{-300, 300},
                        Case{-301, 300}}) {
    const auto expected = static_cast<int64_t>(std::floor(static_cast<double>(c.a) / static_cast<double>(c.b)));
    EXPECT_EQ(sim::SimFloorDiv(c.a, c.b), expected) << c.a << " / " << c.b;
  }
}

}  // namespace
