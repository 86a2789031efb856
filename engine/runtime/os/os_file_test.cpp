// File access tests through a temporary device root.
#include "engine/runtime/os/os_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

using OsFileAccess = VlDeviceRootTest;

TEST_F(OsFileAccess, AnswersThroughTheDeviceRoot)
{
    ASSERT_TRUE(DeviceRoot().WriteFile("/productinfo/drift.xml", "<VORLANE/>"));
    struct Case {
        const char* path;
        uint32_t mode;
        int32_t expected;
    };
    const Case cases[] = {
        {"/productinfo/drift.xml", VL_OS_FILE_ACCESS_EXISTS, VL_OK},
        {"/productinfo/drift.xml", VL_OS_FILE_ACCESS_READ, VL_OK},
        {"/productinfo/drift.xml", VL_OS_FILE_ACCESS_READ | VL_OS_FILE_ACCESS_WRITE, VL_OK},
        {"/productinfo/", VL_OS_FILE_ACCESS_EXISTS, VL_OK},
        {"/productinfo/lastpos.xml", VL_OS_FILE_ACCESS_EXISTS, VL_ERR_FILE_NOT_FOUND},
        {"/productinfo/lastpos.xml", VL_OS_FILE_ACCESS_READ, VL_ERR_FILE_NOT_FOUND},
        {"/nowhere/drift.xml", VL_OS_FILE_ACCESS_EXISTS, VL_ERR_FILE_NOT_FOUND},
        // Escaping the root is refused before the file system is asked.
        {"/productinfo/../../drift.xml", VL_OS_FILE_ACCESS_EXISTS, VL_ERR_ARGUMENT},
        {nullptr, VL_OS_FILE_ACCESS_EXISTS, VL_ERR_ARGUMENT},
        {"/productinfo/drift.xml", 1, VL_ERR_ARGUMENT},  // execute is no mode of ours
        {"/productinfo/drift.xml", 0x10, VL_ERR_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(VlOsFileAccess(c.path, c.mode), c.expected);
    }
}

TEST_F(OsFileAccess, RefusedAccessIsAnAccessError)
{
    ASSERT_TRUE(DeviceRoot().WriteFile("/productinfo/drift.xml", "<VORLANE/>"));
    ASSERT_EQ(chmod(DeviceRoot().Path("/productinfo/drift.xml").c_str(), 0400), 0);
    EXPECT_EQ(VlOsFileAccess("/productinfo/drift.xml", VL_OS_FILE_ACCESS_READ), VL_OK);
    // The superuser may write whatever the mode bits say.
    if (geteuid() != 0) {
        EXPECT_EQ(VlOsFileAccess("/productinfo/drift.xml", VL_OS_FILE_ACCESS_WRITE), VL_ERR_ACCESS);
        ASSERT_EQ(chmod(DeviceRoot().Path("/productinfo/drift.xml").c_str(), 0000), 0);
        EXPECT_EQ(VlOsFileAccess("/productinfo/drift.xml", VL_OS_FILE_ACCESS_READ), VL_ERR_ACCESS);
    }
    EXPECT_EQ(VlOsFileAccess("/productinfo/drift.xml", VL_OS_FILE_ACCESS_EXISTS), VL_OK);
}

using OsFifo = VlDeviceRootTest;

TEST_F(OsFifo, IsMadeUnderTheRootWithExactlyItsModeReplacingWhatWasThere)
{
    const ::mode_t oldMask = ::umask(0077);
    ASSERT_TRUE(DeviceRoot().WriteFile("/data/vl/supl/s2efifo", "stale"));
    EXPECT_EQ(VlOsFifoCreate("/data/vl/supl/s2efifo", 0640), VL_OK);
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat(DeviceRoot().Path("/data/vl/supl/s2efifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(VlOsFifoCreate("/data/vl/../../s2efifo", 0600), VL_ERR_ARGUMENT);
    EXPECT_LT(VlOsFifoCreate("/no/such/folder/s2efifo", 0600), 0);
}

}  // namespace
