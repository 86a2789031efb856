// Test support of the hardware tests: a fresh device root with the chip
// stand-in installed under it, and the hardware object opened and
// initialised on it as the engine core does at start. Test code only; the
// chip exists only where the stand-in is built (SKYTRACE_HAVE_VLBDRV).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/hardware/driver_channel.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/hardware_time.h"
#include "engine/hardware/rf_front_end.h"
#include "engine/testing/device_root.h"

#if defined(SKYTRACE_HAVE_VLBDRV)
#include "platform/vlbdrv/vlbdrv.h"

class VlChipTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        std::string error;
        ASSERT_TRUE(VlbdrvInstall(DeviceRoot().Path("/dev/vlbdrv"), Options(), &error)) << error;
        ASSERT_EQ(VlHardwareCreate(&hw_), 0);
    }
    void TearDown() override
    {
        if (hw_ != nullptr) VlHardwareDestroy(&hw_);
        VlbdrvRemove();
        VlDeviceRootTest::TearDown();
    }
    virtual VlbdrvOptions Options() const { return VlbdrvOptions{}; }

    // Open, identify, and the engine core's hardware initialisation: TCXO
    // off, reset level 0, init, RF front end, defaults, TCXO on.
    void StartHardware()
    {
        ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
        ASSERT_EQ(VlHardwareTcxoDisable(hw_), 0);
        ASSERT_EQ(VlHardwareReset(hw_, 0), 0);
        ASSERT_EQ(VlHardwareInit(hw_, 0), 0);
        ASSERT_EQ(VlHardwareInitRfFrontEnd(hw_, 1, &noAbort_), 0);
        ASSERT_EQ(VlHardwareSetDefaults(hw_), 0);
        ASSERT_EQ(VlHardwareTcxoEnable(hw_), 0);
    }

    VlHardware* hw_ = nullptr;
    volatile uint8_t noAbort_ = 0;
};
#endif
