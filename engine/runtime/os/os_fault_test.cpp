/*
 * Arms a fault for one kind of OS call, makes real calls through the memory, file and thread
 * layers, and compares their results with the call and hit counters. The count given when arming
 * picks which later call fails, and the flags decide whether failures go on and whose calls count.
 * Arming outlives the call that made it, so the fixture disarms every kind after each test. The
 * file cases run beneath a temporary device root, while the argument checks need none.
 */
#include "engine/runtime/os/os_fault.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/runtime/os/os_file.h"
#include "engine/runtime/os/os_memory.h"
#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

class OsFault : public VlDeviceRootTest {
protected:
    void TearDown() override
    {
        // Comes before the base teardown so that no armed fault can still fire while that runs.
        VlOsFaultDisarmAll();
        VlDeviceRootTest::TearDown();
    }
};

TEST_F(OsFault, TheNthCallFailsAndOnlyThatOne)
{
    // With a count of 3, calls 1 and 2 pass, call 3 fails, and calls 4 and 5 pass again: five
    // calls, one hit.
    ASSERT_EQ(VlOsFaultArm(VL_OS_FAULT_ALLOC, 3, 0), VL_OK);
    int32_t results[5];
    void* blocks[5];
    for (int i = 0; i < 5; ++i) results[i] = VlOsMemoryAllocate(&blocks[i], 16);
    EXPECT_EQ(results[0], VL_OK);
    EXPECT_EQ(results[1], VL_OK);
    EXPECT_EQ(results[2], VL_ERR_NO_MEMORY);
    EXPECT_EQ(blocks[2], nullptr);
    EXPECT_EQ(results[3], VL_OK);
    EXPECT_EQ(results[4], VL_OK);
    EXPECT_EQ(VlOsFaultCalls(VL_OS_FAULT_ALLOC), 5u);
    EXPECT_EQ(VlOsFaultHits(VL_OS_FAULT_ALLOC), 1u);
    // The failed third call left a null here, and freeing null is allowed.
    for (void* b : blocks) VlOsMemoryFree(b);
}

TEST_F(OsFault, PersistentFaultsFailEveryLaterCall)
{
    ASSERT_EQ(VlOsFaultArm(VL_OS_FAULT_ALLOC, 2, VL_OS_FAULT_PERSIST), VL_OK);
    void* b[4];
    EXPECT_EQ(VlOsMemoryAllocate(&b[0], 8), VL_OK);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(VlOsMemoryAllocate(&b[i], 8), VL_ERR_NO_MEMORY);
    EXPECT_EQ(VlOsFaultHits(VL_OS_FAULT_ALLOC), 3u);
    // A count of 0 disarms this kind. The blocks at 2 and 3 stay unfreed because their allocations
    // failed.
    VlOsFaultArm(VL_OS_FAULT_ALLOC, 0, 0);
    EXPECT_EQ(VlOsMemoryAllocate(&b[1], 8), VL_OK) << "disarmed";
    VlOsMemoryFree(b[0]);
    VlOsMemoryFree(b[1]);
}

TEST_F(OsFault, ThisThreadCountsOnlyTheArmingThread)
{
    ASSERT_EQ(VlOsFaultArm(VL_OS_FAULT_ALLOC, 1, VL_OS_FAULT_THIS_THREAD), VL_OK);
    // Starts as a value other than VL_OK, so the check below fails if the thread never stores its
    // result.
    int32_t other = 1;
    std::thread t([&] {
        void* b = nullptr;
        other = VlOsMemoryAllocate(&b, 8);
        VlOsMemoryFree(b);
    });
    // Joining first puts the other thread's call ahead of ours. Had it been counted, it would have
    // used up the single fault and the call below would pass.
    t.join();
    EXPECT_EQ(other, VL_OK);
    void* b = nullptr;
    EXPECT_EQ(VlOsMemoryAllocate(&b, 8), VL_ERR_NO_MEMORY);
    EXPECT_EQ(VlOsFaultCalls(VL_OS_FAULT_ALLOC), 1u);
}

// Each kind fails the way the C library would fail that call.
TEST_F(OsFault, EachKindFailsItsCallLikeTheCLibrary)
{
    ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/"));
    VlFileHandle f = nullptr;
    {
        ASSERT_EQ(VlOsFaultArm(VL_OS_FAULT_OPEN, 1, 0), VL_OK);
        EXPECT_LT(VlOsFileOpen("/data/vl/a", "wb", &f), 0);
        EXPECT_EQ(f, nullptr);
        EXPECT_FALSE(DeviceRoot().Exists("/data/vl/a")) << "nothing created";
    }
    ASSERT_EQ(VlOsFileOpen("/data/vl/a", "wb", &f), VL_OK);
    ASSERT_EQ(VlOsFaultArm(VL_OS_FAULT_WRITE, 1, 0), VL_OK);
    EXPECT_EQ(VlOsFileWrite("abc", 1, 3, f), 0u);
    EXPECT_EQ(VlOsFileWrite("abc", 1, 3, f), 3u);
    ASSERT_EQ(VlOsFaultArm(VL_OS_FAULT_CLOSE, 1, 0), VL_OK);
    EXPECT_EQ(VlOsFileClose(f), VL_ERR_FAILED);  // the stream is released all the same
    std::string text;
    ASSERT_TRUE(DeviceRoot().ReadFile("/data/vl/a", &text));
    // The refused write put nothing in the stream, and the failing close still flushed the second
    // write, so the text is there once.
    EXPECT_EQ(text, "abc");
    ASSERT_EQ(VlOsFaultArm(VL_OS_FAULT_RENAME, 1, 0), VL_OK);
    EXPECT_LT(VlOsFileRename("/data/vl/a", "/data/vl/b"), 0);
    EXPECT_TRUE(DeviceRoot().Exists("/data/vl/a"));
    EXPECT_FALSE(DeviceRoot().Exists("/data/vl/b"));
    ASSERT_EQ(VlOsFaultArm(VL_OS_FAULT_THREAD_CREATE, 1, 0), VL_OK);
    // Preset to 1 so that the zero expected below must come from the failed create.
    VlOsThreadHandle handle = 1;
    uint32_t tid = 0;
    EXPECT_EQ(VlOsThreadCreate(
                  &handle, &tid, [](void*) {}, nullptr),
              VL_ERR_FAILED);
    EXPECT_EQ(handle, 0u);
}

TEST_F(OsFault, BlocksInUseCountAllocationsLessFrees)
{
    const int32_t before = VlOsMemoryBlocksInUse();
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(VlOsMemoryAllocate(&a, 8), VL_OK);
    ASSERT_EQ(VlOsMemoryAllocate(&b, 8), VL_OK);
    EXPECT_EQ(VlOsMemoryBlocksInUse(), before + 2);
    VlOsMemoryFree(a);
    // Freeing null must leave the count alone, or it would drop to the starting value here.
    VlOsMemoryFree(nullptr);
    EXPECT_EQ(VlOsMemoryBlocksInUse(), before + 1);
    VlOsMemoryFree(b);
    EXPECT_EQ(VlOsMemoryBlocksInUse(), before);
}

TEST(OsFaultArguments, KindsOutOfRangeAreRefused)
{
    EXPECT_EQ(VlOsFaultArm(VL_OS_FAULT_KINDS, 1, 0), VL_ERR_RANGE);
    EXPECT_FALSE(VlOsFaultCheck(VL_OS_FAULT_KINDS));
    EXPECT_EQ(VlOsFaultCalls(VL_OS_FAULT_KINDS), 0u);
    EXPECT_FALSE(VlOsFaultCheck(VL_OS_FAULT_ALLOC)) << "disarmed by default";
}

}  // namespace
