/*
 * Holds the engine clock at the present or a given instant, moves it only through AdvanceUs, which
 * converts microseconds to nanoseconds, and resets the offset on destruction.
 */
#include "engine/testing/held_clock.h"

#include <gtest/gtest.h>

#include "engine/runtime/status.h"

VlTestHeldClock::VlTestHeldClock()
{
    VlOsTimespec now{};
    EXPECT_EQ(VlOsTimeGetRealtime(&now), VL_OK);
    EXPECT_EQ(VlOsTimeHold(&now), VL_OK);
}

VlTestHeldClock::VlTestHeldClock(const VlOsTimespec& start)
{
    EXPECT_EQ(VlOsTimeHold(&start), VL_OK);
}

VlTestHeldClock::~VlTestHeldClock()
{
    VlOsTimeOffsetReset();
}

void VlTestHeldClock::AdvanceUs(int64_t microseconds)
{
    EXPECT_EQ(VlOsTimeAdvance(microseconds * 1000), VL_OK);
}
