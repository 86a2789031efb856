/*
 * Checks the memory calls at their edges: rounding, size zero, wrap-around, repeated frees, and
 * the short lengths that bypass the OS layer. Each test frees what it allocates or works on local
 * arrays, so the order of the tests does not matter. The last test covers the mapping of errno to
 * engine status codes.
 */
#include "engine/runtime/memory.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "engine/runtime/error.h"
#include "engine/runtime/status.h"

namespace {

// The whole rounded block is ours and zeroed: writing up to the next multiple
// of 8 must be legal (AddressSanitizer reports it otherwise).
TEST(Memory, RoundsBlocksUpToEightBytesAndZeroesThem)
{
    struct Case {
        uint32_t request;
        uint32_t usable;
    };
    // 1, 9 and 13 must grow to the next multiple of 8; 8 and 4096 are multiples already and must
    // stay as they are.
    for (const Case c : {Case{1, 8}, Case{8, 8}, Case{9, 16}, Case{13, 16}, Case{4096, 4096}}) {
        uint8_t* p = nullptr;
        ASSERT_EQ(VlMemoryAllocateEx(&p, c.request, "test", "block", __FILE__, __LINE__), VL_OK);
        ASSERT_NE(p, nullptr);
        for (uint32_t i = 0; i < c.usable; i++) EXPECT_EQ(p[i], 0) << c.request << " byte " << i;
        // A nonzero pattern written over the whole usable length, including the bytes beyond the
        // request.
        for (uint32_t i = 0; i < c.usable; i++) p[i] = 0xA5;
        EXPECT_EQ(VlMemoryFreeEx(&p, __FILE__, __LINE__), VL_OK);
        EXPECT_EQ(p, nullptr);
    }
}

TEST(Memory, RefusesSizeZeroAndNullAddress)
{
    // A dummy non-null address that is never dereferenced: size 0 is refused before the call
    // touches p.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(VlMemoryAllocateEx(&p, 0, "test", "global", __FILE__, __LINE__), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMemoryAllocateEx(static_cast<void**>(nullptr), 8, "test", "global", __FILE__, __LINE__),
              VL_ERR_ARGUMENT);
}

TEST(Memory, SizeThatWouldWrapWhenRoundedIsOutOfMemory)
{
    void* p = nullptr;
    // Adding 7 to this size would wrap to 4 and round down to 0. The largest size accepted for
    // rounding is 0xFFFFFFF8.
    EXPECT_EQ(VlMemoryAllocateEx(&p, 0xFFFFFFFDu, "test", "global", __FILE__, __LINE__), VL_ERR_NO_MEMORY);
    EXPECT_EQ(p, nullptr);
}

TEST(Memory, FreeingTwiceGivesNullHandle)
{
    void* p = nullptr;
    ASSERT_EQ(VlMemoryAllocateEx(&p, 24, "test", "global", __FILE__, __LINE__), VL_OK);
    EXPECT_EQ(VlMemoryFreeEx(&p, __FILE__, __LINE__), VL_OK);
    // The first call nulled p, so this one stops at the null check and the heap never sees the old
    // address.
    EXPECT_EQ(VlMemoryFreeEx(&p, __FILE__, __LINE__), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlMemoryFreeEx(static_cast<void**>(nullptr), __FILE__, __LINE__), VL_ERR_ARGUMENT);
}

TEST(Memory, PhysicalBlocksAreExactZeroedAndAddressZero)
{
    uint8_t* p = nullptr;
    // Starts nonzero so that the zero expected below can only come from the call.
    uint32_t physical = 0xDEADBEEF;
    ASSERT_EQ(VlMemoryAllocatePhysicalEx(reinterpret_cast<void**>(&p), 5, &physical), VL_OK);
    EXPECT_EQ(physical, 0u);
    // Only five bytes are looked at, because this allocation is not rounded up and nothing past
    // the request may be touched.
    for (int i = 0; i < 5; i++) EXPECT_EQ(p[i], 0);
    EXPECT_EQ(VlMemoryFreePhysicalEx(reinterpret_cast<void**>(&p), &physical, __FILE__, __LINE__), VL_OK);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(VlMemoryFreePhysicalEx(reinterpret_cast<void**>(&p), &physical, __FILE__, __LINE__), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlMemoryAllocatePhysicalEx(nullptr, 5, &physical), VL_ERR_ARGUMENT);
}

TEST(Memory, SetClearAndCopyHandleShortAndNullCases)
{
    uint8_t a[4] = {1, 2, 3, 4};
    uint8_t b[4] = {9, 9, 9, 9};
    // Length 1 takes the direct store; a[1] keeping its 2 shows that only one byte was written.
    EXPECT_EQ(VlMemorySet(a, 7, 1), VL_OK);
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(a[1], 2);
    EXPECT_EQ(VlMemorySet(a, 7, 0), VL_OK);
    EXPECT_EQ(VlMemorySet(nullptr, 7, 3), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMemoryClear(a, 4), VL_OK);
    EXPECT_EQ(a[3], 0);
    EXPECT_EQ(VlMemoryClear(nullptr, 4), VL_ERR_ARGUMENT);

    // The one-byte path again: a[1] must still hold the 0 left by the clear above.
    EXPECT_EQ(VlMemoryCopy(a, b, 1), VL_OK);
    EXPECT_EQ(a[0], 9);
    EXPECT_EQ(a[1], 0);
    EXPECT_EQ(VlMemoryCopy(a, b, 4), VL_OK);
    EXPECT_EQ(a[3], 9);
    // Source and destination are the same, so the call succeeds without copying.
    EXPECT_EQ(VlMemoryCopy(a, a, 4), VL_OK);
    EXPECT_EQ(VlMemoryCopy(nullptr, b, 4), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMemoryCopy(a, nullptr, 4), VL_ERR_ARGUMENT);
}

TEST(Memory, BookkeepingHooksSucceed)
{
    EXPECT_EQ(VlMemoryCreate(), VL_OK);
    // VlMemoryInit calls VlMemoryCreate itself, so creation runs twice here and has to tolerate
    // it.
    EXPECT_EQ(VlMemoryInit(), VL_OK);
    EXPECT_EQ(VlMemoryTrackerDump(), VL_OK);
    EXPECT_EQ(VlMemoryDestroy(), VL_OK);
}

TEST(Error, LastErrorIsMappedAndRawNumberReported)
{
    // Set just before the call under test, since library calls in between may change errno.
    errno = ENOENT;
    int32_t raw = 0;
    EXPECT_EQ(VlErrorGetLast(&raw), VL_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(raw, ENOENT);
    errno = ETIMEDOUT;
    // The raw number is optional; a null pointer still gives the mapped status.
    EXPECT_EQ(VlErrorGetLast(nullptr), VL_ERR_TIMEOUT);
}

}  // namespace
