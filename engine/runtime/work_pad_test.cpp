/*
 * Checks the carving arithmetic of VlWorkPadAllocate on a small aligned block. Each test sets up
 * its own cursor and byte count, often with fewer bytes than the block really has, so the limit
 * under test is the count and not the storage. Successful calls must move cursor and count
 * together; refused ones must leave them as they were.
 */
#include "engine/runtime/work_pad.h"

#include <gtest/gtest.h>

#include "engine/runtime/status.h"

namespace {

// Rounding works on addresses, so the block must itself start at a multiple of 8 for offsets such
// as bytes + 8 to be predictable.
struct alignas(8) Pad {
    uint8_t bytes[64];
};

TEST(WorkPad, CarvesBlocksAndKeepsTheNextCursorAligned)
{
    Pad pad{};
    uint8_t* cursor = pad.bytes;
    uint32_t remaining = 16;
    void* block = nullptr;
    ASSERT_EQ(VlWorkPadAllocate(&block, 5, &cursor, &remaining), VL_OK);
    EXPECT_EQ(block, pad.bytes);
    EXPECT_EQ(cursor, pad.bytes + 8);
    EXPECT_EQ(remaining, 8u);
}

TEST(WorkPad, RefusesCarvingPastTheEndAndLeavesThePadUnchanged)
{
    Pad pad{};
    uint8_t* cursor = pad.bytes;
    uint32_t remaining = 16;
    void* first = nullptr;
    ASSERT_EQ(VlWorkPadAllocate(&first, 5, &cursor, &remaining), VL_OK);
    // A marker that is never dereferenced; it shows whether a refused call writes the block
    // pointer.
    void* block = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(VlWorkPadAllocate(&block, 9, &cursor, &remaining), VL_ERR_WORKPAD_EXHAUSTED);
    EXPECT_EQ(cursor, pad.bytes + 8);
    EXPECT_EQ(remaining, 8u);
    EXPECT_EQ(block, reinterpret_cast<void*>(0x1234));
    // What is left can still be taken exactly.
    ASSERT_EQ(VlWorkPadAllocate(&block, 8, &cursor, &remaining), VL_OK);
    EXPECT_EQ(remaining, 0u);
    // With nothing left, even one byte is refused.
    EXPECT_EQ(VlWorkPadAllocate(&block, 1, &cursor, &remaining), VL_ERR_WORKPAD_EXHAUSTED);
}

TEST(WorkPad, RoundingCanMakeAFittingSizeFail)
{
    // 13 bytes left, 12 asked: the rounded need of 16 does not fit.
    Pad pad{};
    uint8_t* cursor = pad.bytes;
    uint32_t remaining = 13;
    void* block = nullptr;
    // The size passes the first comparison (12 <= 13) and fails after rounding. The last block of
    // a pad needs its padding too, so pad sizes should be summed with VlWorkPadRound.
    EXPECT_EQ(VlWorkPadAllocate(&block, 12, &cursor, &remaining), VL_ERR_WORKPAD_EXHAUSTED);
    EXPECT_EQ(cursor, pad.bytes);
    EXPECT_EQ(remaining, 13u);
}

// The block itself stays at offset 3; only the next cursor is aligned. The end rounds from 5 up to
// 8, so the call takes 5 bytes and leaves 35.
TEST(WorkPad, UnalignedCursorStartsTheBlockThereAndRealignsAfter)
{
    Pad pad{};
    uint8_t* cursor = pad.bytes + 3;
    uint32_t remaining = 40;
    uint8_t* block = nullptr;
    ASSERT_EQ(VlWorkPadAllocate(&block, 2, &cursor, &remaining), VL_OK);
    EXPECT_EQ(block, pad.bytes + 3);
    EXPECT_EQ(cursor, pad.bytes + 8);
    EXPECT_EQ(remaining, 35u);
}

TEST(WorkPad, HugeSizeIsExhaustionNotAWrap)
{
    Pad pad{};
    uint8_t* cursor = pad.bytes;
    uint32_t remaining = 64;
    void* block = nullptr;
    // Rounded up in 32 bits, this size would wrap to 0 and appear to fit.
    EXPECT_EQ(VlWorkPadAllocate(&block, 0xFFFFFFFCu, &cursor, &remaining), VL_ERR_WORKPAD_EXHAUSTED);
    EXPECT_EQ(cursor, pad.bytes);
    EXPECT_EQ(remaining, 64u);
}

TEST(WorkPad, NullArgumentsAreRefused)
{
    Pad pad{};
    uint8_t* cursor = pad.bytes;
    uint32_t remaining = 64;
    void* block = nullptr;
    EXPECT_EQ(VlWorkPadAllocate(static_cast<void**>(nullptr), 8, &cursor, &remaining), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlWorkPadAllocate(&block, 8, nullptr, &remaining), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlWorkPadAllocate(&block, 8, &cursor, nullptr), VL_ERR_ARGUMENT);
    // The record form returns a literal -1, which this line ties to VL_ERR_ARGUMENT.
    EXPECT_EQ(VlWorkPadAllocate(&block, 8, static_cast<VlWorkPad*>(nullptr)), VL_ERR_ARGUMENT);
}

TEST(WorkPad, PadRecordFormCarvesTheSameWay)
{
    Pad storage{};
    VlWorkPad pad = {.cursor = storage.bytes, .remaining = sizeof(storage.bytes)};
    uint32_t* words = nullptr;
    ASSERT_EQ(VlWorkPadAllocate(&words, 3 * sizeof(uint32_t), &pad), VL_OK);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(words), storage.bytes);
    // Three words are 12 bytes and take 16, leaving 48.
    EXPECT_EQ(pad.remaining, 64u - VlWorkPadRound(12));
    static_assert(VlWorkPadRound(0) == 0 && VlWorkPadRound(1) == 8 && VlWorkPadRound(16) == 16);
}

}  // namespace
