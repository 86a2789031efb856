/*
 * Checks that waits start at their defaults, can be changed and reset, and that the id past the
 * end is refused.
 */
#include "engine/runtime/os/os_timing.h"

#include <gtest/gtest.h>

#include "engine/runtime/status.h"

namespace {

TEST(OsTiming, WaitsStartAtTheirDefaultsAndCanBeShortened)
{
    // The table outlives a test, so this one resets it before and after its change.
    VlOsWaitResetDefaults();
    EXPECT_EQ(VlOsWaitGet(VL_OS_WAIT_THREAD_STOP_US), 60000000u);
    EXPECT_EQ(VlOsWaitGet(VL_OS_WAIT_COMM_RETRY_US), 5000000u);
    ASSERT_EQ(VlOsWaitSet(VL_OS_WAIT_THREAD_STOP_US, 1000), VL_OK);
    EXPECT_EQ(VlOsWaitGet(VL_OS_WAIT_THREAD_STOP_US), 1000u);
    VlOsWaitResetDefaults();
    EXPECT_EQ(VlOsWaitGet(VL_OS_WAIT_THREAD_STOP_US), 60000000u);
}

TEST(OsTiming, EveryIdHasItsDefaultRow)
{
    for (const VlOsWaitDefault& row : gVlOsWaitDefaults) EXPECT_EQ(VlOsWaitGet(row.id), row.value);
    EXPECT_EQ(VlOsWaitGet(VL_OS_WAIT_COUNT), 0u);
    EXPECT_EQ(VlOsWaitSet(VL_OS_WAIT_COUNT, 1), VL_ERR_RANGE);
}

}  // namespace
