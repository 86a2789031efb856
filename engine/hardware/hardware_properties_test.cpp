/*
 * Drives the property table through VlPropertySet and VlPropertyGet on a freshly created record,
 * checking that writes land in the right field and reads return the created defaults. No bus is
 * opened, so it runs without a chip.
 */
#include "engine/hardware/hardware_properties.h"

#include <gtest/gtest.h>

#include "engine/hardware/hardware.h"
#include "engine/runtime/status.h"

namespace {

VlVariant U32(uint32_t v)
{
    VlVariant x{};
    x.type = VL_VARIANT_U32;
    x.value.u32 = v;
    return x;
}

TEST(HardwareProperties, StoreAndReport)
{
    VlHardware* hw = nullptr;
    ASSERT_EQ(VlHardwareCreate(&hw), 0);
    VlVariant v = U32(100);
    ASSERT_EQ(VlPropertySet(gVlHardwareProperties, "TCXO/DIV2/R", &v, hw), 0);
    EXPECT_EQ(hw->divR[2], 100u);
    // The neighbouring set keeps its created value, which shows that the path DIV2 reached index 2
    // alone.
    EXPECT_EQ(hw->divR[1], 224u);
    VlVariant got{};
    ASSERT_EQ(VlPropertyGet(gVlHardwareProperties, "TCXO/DIV0/N", &got, hw), 0);
    EXPECT_EQ(got.value.u32, 16u);
    ASSERT_EQ(VlPropertyGet(gVlHardwareProperties, "TCXO/DIV3/A", &got, hw), 0);
    EXPECT_EQ(got.value.u32, 3u);
    v = U32(26000000);
    ASSERT_EQ(VlPropertySet(gVlHardwareProperties, "TCXO/FREQ", &v, hw), 0);
    EXPECT_EQ(hw->tcxoFrequency, 26000000u);
    v = U32(2);
    ASSERT_EQ(VlPropertySet(gVlHardwareProperties, "TCXO/MAX_HOPS", &v, hw), 0);
    EXPECT_EQ(hw->maxHops, 2u);
    VlVariant on{};
    on.type = VL_VARIANT_BOOL;
    on.value.boolean = 1;
    ASSERT_EQ(VlPropertySet(gVlHardwareProperties, "DISABLE-OVERRUN-INTERRUPT", &on, hw), 0);
    EXPECT_EQ(gVlHwDisableOverrunInterrupt, 1);
    // set only
    EXPECT_EQ(VlPropertyGet(gVlHardwareProperties, "DISABLE-OVERRUN-INTERRUPT", &got, hw), -25);
    // no driver was touched: the object was never opened
    EXPECT_EQ(hw->driverHandle, 0);
    VlHardwareDestroy(&hw);
    // Destroying the record does not clear the global flag, so the test resets it by hand to keep
    // it from leaking into other tests.
    EXPECT_EQ(gVlHwDisableOverrunInterrupt, 1);
    gVlHwDisableOverrunInterrupt = 0;
}

}  // namespace
