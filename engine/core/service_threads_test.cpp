#include "engine/core/service_threads.h"

#include <gtest/gtest.h>

namespace {

struct SleepRow {
    uint32_t updateIn;
    uint32_t refreshIn;
    uint32_t pendingIn;
    uint32_t expected;
};

// All fresh: 3600 s; a pending request expiring in 10 s: still 60 s; a
// refresh-in of 0 means none due.
constexpr SleepRow kSleepRows[] = {
    {3600, 0, 3600, 3600},  {100000, 0, 100000, 3600}, {3600, 0, 10, 60}, {900, 0, 3600, 900},
    {3600, 600, 3600, 600}, {3600, 0, 3600, 3600},     {59, 0, 3600, 60}, {120, 90, 100, 90},
};

TEST(MaintenanceSleep, SmallestDueTimeButBetweenOneMinuteAndOneHour)
{
    for (const SleepRow& r : kSleepRows) {
        EXPECT_EQ(VlMaintenanceSleepSeconds(r.updateIn, r.refreshIn, r.pendingIn), r.expected)
            << r.updateIn << " " << r.refreshIn << " " << r.pendingIn;
    }
}

}  // namespace
