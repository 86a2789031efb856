/*
 * Checks that temporary roots, clock offsets and waits do not outlive their scope, and that a
 * missing shared file yields an empty path. Two of the fixture tests work as a pair: the first
 * changes global state and the second looks for defaults.
 */
#include "engine/testing/device_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/runtime/os/os_root.h"
#include "engine/runtime/os/os_time.h"
#include "engine/runtime/os/os_timing.h"

namespace {

TEST(DeviceRoot, EachScopeHasItsOwnDirectoryRemovedAtTheEnd)
{
    std::string first;
    {
        VlScopedDeviceRoot root;
        ASSERT_FALSE(root.Root().empty());
        first = root.Root();
        EXPECT_STREQ(VlOsRootGet(), first.c_str());
        EXPECT_STREQ(std::getenv("SKYTRACE_ROOT"), first.c_str());
        ASSERT_TRUE(root.WriteFile("/data/vl/online/stasync", "abc"));
        char resolved[512];
        ASSERT_GT(VlOsRootPath("/data/vl/online/stasync", resolved, sizeof resolved), 0);
        EXPECT_EQ(resolved, root.Path("/data/vl/online/stasync"));
        std::string bytes;
        ASSERT_TRUE(root.ReadFile("/data/vl/online/stasync", &bytes));
        EXPECT_EQ(bytes, "abc");
        EXPECT_TRUE(root.MakeDirs("/system/etc/"));
        EXPECT_TRUE(root.Exists("/system/etc"));
        // A nested scope must get its own directory while the outer one is live. It is destroyed
        // first, so the outer root is current again before its own destructor runs.
        VlScopedDeviceRoot inner;
        EXPECT_NE(inner.Root(), first);
    }
    // Wrapping in std::string compares the text, not the pointers.
    EXPECT_NE(std::string(VlOsRootGet()), first);
    VlScopedDeviceRoot again;
    EXPECT_FALSE(again.Exists("/data/vl/online/stasync"));
}

class DeviceRootFixture : public VlDeviceRootTest {};

// Leaves the clock and a wait changed on purpose, with no cleanup here, so that only TearDown can
// undo them.
TEST_F(DeviceRootFixture, ResetsClockOffsetAndWaitsAfterEachTest)
{
    ASSERT_FALSE(DeviceRoot().Root().empty());
    const VlOsTimespec t = {.seconds = 0, .nanoseconds = 0};
    VlOsTimeSetRealtime(&t);
    VlOsWaitSet(VL_OS_WAIT_THREAD_STOP_US, 1);
}

// Proves the reset only when it runs after the test above in the same process; run alone, it
// merely sees untouched defaults.
TEST_F(DeviceRootFixture, SeesDefaultsAgain)
{
    EXPECT_EQ(VlOsWaitGet(VL_OS_WAIT_THREAD_STOP_US), 60000000u);
    EXPECT_EQ(VlOsTimeOffsetGetNs(), 0);
}

TEST(ScopedOsWait, RestoresTheWait)
{
    const uint32_t before = VlOsWaitGet(VL_OS_WAIT_THREAD_STOP_US);
    {
        VlScopedOsWait w(VL_OS_WAIT_THREAD_STOP_US, 42);
        EXPECT_EQ(VlOsWaitGet(VL_OS_WAIT_THREAD_STOP_US), 42u);
    }
    EXPECT_EQ(VlOsWaitGet(VL_OS_WAIT_THREAD_STOP_US), before);
}

TEST(SharedFile, MissingFilesGiveAnEmptyPath)
{
    EXPECT_EQ(VlTestSharedFile("no/such/file.txt"), "");
    const std::string reference = VlTestSharedFile("reference/IS-GPS-200D.txt");
    // Absent reference data fails the test and does not skip it.
    if (reference.empty()) FAIL() << "shared reference folder not present";
    EXPECT_NE(reference.find("IS-GPS-200D.txt"), std::string::npos);
}

}  // namespace
