/*
 * Checks how a line picks its operation table and what the entry points return for missing
 * handles, streams and hardware. The cases work on a zero-initialised hardware object and do not
 * open a device.
 */
#include "engine/hardware/soft_serial.h"

#include <gtest/gtest.h>

#include "engine/hardware/hardware.h"
#include "engine/runtime/status.h"

namespace {

TEST(SoftSerial, TableFromTypeAndPinPlace)
{
    VlHardware hw{};
    struct Row {
        uint32_t type, cs;
        const VlSoftSerialOps* ops;
    };
    // The clock pin carries the chip-IO flag in each row, so the expected tables show that the
    // chip-select pin alone decides host or internal. Type 2 gets the internal table even with a
    // host chip select, and type 3 gets none.
    const Row rows[] = {
        {1, 513, &gZoltaHost},           {1, 5 | VL_HW_PIN_CHIP_IO, &gZoltaInternal},
        {0, 513, &gVLR300Host},          {0, 5 | VL_HW_PIN_CHIP_IO, &gVLR300Internal},
        {2, 513, &gTHIRD_PARTYInternal}, {3, 513, nullptr},
    };
    for (const Row& r : rows) {
        VlSoftSerial* line = nullptr;
        ASSERT_EQ(VlSoftSerialCreate(&line, &hw, r.type, r.cs, 898 | VL_HW_PIN_CHIP_IO, 273, 385), 0);
        EXPECT_EQ(line->pOps, r.ops) << r.type;
        EXPECT_EQ(line->pinClk, 898u);  // stored without the chip-IO flag
        EXPECT_EQ(line->pinCs, r.cs & ~VL_HW_PIN_CHIP_IO);
        EXPECT_EQ(VlSoftSerialDestroy(&line), 0);
        EXPECT_EQ(line, nullptr);
    }
    VlSoftSerial* none = nullptr;
    EXPECT_EQ(VlSoftSerialDestroy(&none), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlSoftSerialDestroy(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlSoftSerialCreate(&none, nullptr, 1, 0, 0, 0, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlSoftSerialRead(), 0);
}

TEST(SoftSerial, UnmanagedLineSendsNothingAndNullStreamIsRefused)
{
    VlHardware hw{};
    VlSoftSerial* line = nullptr;
    ASSERT_EQ(VlSoftSerialCreate(&line, &hw, 3, 0, 0, 0, 0), 0);
    // One sequence with c = 2, so one data word, 0x88, then a delay of 0.
    const uint32_t stream[] = {1, 2, 0x88, 0};
    EXPECT_EQ(VlSoftSerialWrite(line, stream, 4, 8, 0), 0);
    EXPECT_EQ(VlSoftSerialWrite(line, nullptr, 4, 8, 0), VL_ERR_ARGUMENT);
    VlSoftSerialDestroy(&line);
}

}  // namespace
