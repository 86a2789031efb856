/*
 * Checks the driver calls first under a device root with no driver installed, then, in builds with
 * the in-process driver, against a device installed under that root. The first group covers failed
 * opens and requests on a bad handle. The second follows a handle from load through requests and
 * mapping to unload, and reads the driver's own trace to see which commands arrived. Reply buffers
 * are prefilled with a pattern where a test must show that a failed request leaves them alone.
 */
#include "engine/runtime/os/os_driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/testing/device_root.h"

#if defined(SKYTRACE_VLBDRV_IN_PROCESS)
#include "platform/vlbdrv/vlbdrv.h"
#endif

namespace {

class OsDriver : public VlDeviceRootTest {};

TEST_F(OsDriver, LoadWithoutDeviceIsNotFound)
{
    // Starting from 0 rather than -1 shows that the failed load stored the -1.
    int32_t handle = 0;
    EXPECT_EQ(VlOsDriverLoad("vlbdrv", "", 0, "", nullptr, &handle), VL_OS_DRIVER_OPEN_FAILED);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(VlOsDriverLoad("vlbdrv", "", 0, "", nullptr, nullptr), -1);
}

TEST_F(OsDriver, RequestOnBadHandleFailsAndLeavesReply)
{
    uint8_t reply[16];
    std::memset(reply, 0xA5, sizeof reply);
    const uint32_t block[6] = {};
    EXPECT_EQ(VlOsDriverRequest(-1, 7, block, sizeof block, reply, sizeof reply), -3);
    EXPECT_EQ(reply[0], 0xA5);
    int32_t handle = -1;
    // The handle is already -1, so unload has nothing to close and still returns 0.
    EXPECT_EQ(VlOsDriverUnLoad("", "", 0, "", nullptr, &handle), 0);
    EXPECT_EQ(handle, -1);
}

#if defined(SKYTRACE_VLBDRV_IN_PROCESS)

class OsDriverDevice : public OsDriver {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the install path below is taken from the device
        // root; TearDown undoes the two in reverse order.
        OsDriver::SetUp();
        std::string error;
        ASSERT_TRUE(VlbdrvInstall(DeviceRoot().Path("/dev/vlbdrv"), VlbdrvOptions{}, &error)) << error;
    }
    void TearDown() override
    {
        VlbdrvRemove();
        OsDriver::TearDown();
    }
};

TEST_F(OsDriverDevice, OpensTheDeviceUnderTheRootAndCloses)
{
    int32_t handle = 0;
    ASSERT_EQ(VlOsDriverLoad("vlbdrv", "", 0, "", nullptr, &handle), 0);
    EXPECT_GT(handle, 0);
    uint8_t reply[644] = {};
    const uint32_t block[6] = {};
    EXPECT_EQ(VlOsDriverRequest(handle, 41, block, sizeof block, reply, sizeof reply), 0);
    // The text is compared up to its terminating zero, which must come from the reply at offset
    // 224 onwards.
    EXPECT_STREQ(reinterpret_cast<const char*>(reply + 224), "S3C2450-R1");
    EXPECT_EQ(VlOsDriverUnLoad("", "", 0, "", nullptr, &handle), 0);
    EXPECT_EQ(handle, -1);
    // the descriptor is gone: a request on it fails
    int32_t stale = 3;
    EXPECT_EQ(VlOsDriverRequest(stale, 7, block, sizeof block, reply, sizeof reply), -3);
}

TEST_F(OsDriverDevice, UnknownCommandFails)
{
    int32_t handle = 0;
    ASSERT_EQ(VlOsDriverLoad("vlbdrv", "", 0, "", nullptr, &handle), 0);
    uint8_t reply[644];
    // The request's scratch buffer starts zeroed, so a copy made despite the failure would most
    // likely replace the 0x5A with 0.
    std::memset(reply, 0x5A, sizeof reply);
    const uint32_t block[6] = {};
    EXPECT_EQ(VlOsDriverRequest(handle, 3, block, sizeof block, reply, sizeof reply), -3);
    EXPECT_EQ(reply[0], 0x5A);
    VlOsDriverUnLoad("", "", 0, "", nullptr, &handle);
}

// The daemon's power requests: a 32-byte block on a descriptor of its own.
TEST_F(OsDriverDevice, PowerRequestsGoThroughTheSameSeam)
{
    for (uint32_t request : {0x41u, 0x40u}) {
        int32_t handle = 0;
        ASSERT_EQ(VlOsDriverLoad("vlbdrv", "", 0, "", nullptr, &handle), 0);
        uint8_t block[32] = {};
        // With no reply buffer, whatever the driver writes into the 32-byte block is discarded and
        // only the status comes back.
        EXPECT_EQ(VlOsDriverRequest(handle, request, block, sizeof block, nullptr, 0), 0);
        VlOsDriverUnLoad("", "", 0, "", nullptr, &handle);
    }
    const std::vector<VlbdrvRequest> trace = VlbdrvTrace();
    // Two entries are expected although the loop also opened and closed the device twice: only
    // requests are traced, in the order issued and across descriptors.
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].command, 0x41u);
    EXPECT_EQ(trace[1].command, 0x40u);
}

TEST_F(OsDriverDevice, MapsTheReservedBufferBelowFourGigabytes)
{
    int32_t handle = 0;
    ASSERT_EQ(VlOsDriverLoad("vlbdrv", "", 0, "", nullptr, &handle), 0);
    void* p = nullptr;
    EXPECT_EQ(VlOsDriverMap(handle, 65536, &p), -5);  // nothing reserved yet
    EXPECT_EQ(p, nullptr);
    // The first word carries the size and the other five are zero. After request 30 succeeds with
    // it, the mapping refused above works.
    uint32_t block[6] = {65536};
    uint8_t reply[644] = {};
    ASSERT_EQ(VlOsDriverRequest(handle, 30, block, sizeof block, reply, sizeof reply), 0);
    ASSERT_EQ(VlOsDriverMap(handle, 65536, &p), 0);
    ASSERT_NE(p, nullptr);
    // The end of the region is tested, not just its start: at 0xFFFE0000 it ends at 0xFFFF0000 and
    // passes, while at 0xFFFF0000 it would end at exactly 4 GiB and fail.
    EXPECT_LT(reinterpret_cast<uintptr_t>(p) + 65536, uintptr_t{1} << 32);
    // Writing all 65536 bytes shows that the whole length is mapped and writable; a shorter
    // mapping could fault here.
    std::memset(p, 1, 65536);
    EXPECT_EQ(VlOsDriverUnmap(p, 65536), 0);
    EXPECT_EQ(VlOsDriverUnmap(nullptr, 65536), -1);
    EXPECT_EQ(VlOsDriverRequest(handle, 31, block, sizeof block, reply, sizeof reply), 0);
    VlOsDriverUnLoad("", "", 0, "", nullptr, &handle);
}

#endif

}  // namespace
