#include "engine/core/os_signals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/testing/device_root.h"

namespace {

class StatusFileTest : public VlDeviceRootTest {};

constexpr const char* kPath = "/data/vl/online/stasync";

TEST_F(StatusFileTest, WrittenWholeWithModeSixFourFourAndReadBack)
{
    ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/online/"));
    const mode_t old = umask(077);
    EXPECT_EQ(VlOsStatusFileWrite(kPath, 1005), 0);
    umask(old);
    std::string bytes;
    ASSERT_TRUE(DeviceRoot().ReadFile(kPath, &bytes));
    ASSERT_EQ(bytes.size(), 4u);
    uint32_t word = 0;
    std::memcpy(&word, bytes.data(), 4);
    EXPECT_EQ(word, 1005u);
    struct stat st {};
    ASSERT_EQ(stat(DeviceRoot().Path(kPath).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    uint32_t read = 0;
    EXPECT_EQ(VlOsStatusFileRead(kPath, &read), 0);
    EXPECT_EQ(read, 1005u);
}

TEST_F(StatusFileTest, ALinkInItsPlaceIsNeverFollowed)
{
    ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/online/"));
    ASSERT_TRUE(DeviceRoot().WriteFile("/victim", "keep"));
    ASSERT_EQ(symlink(DeviceRoot().Path("/victim").c_str(), DeviceRoot().Path(kPath).c_str()), 0);
    EXPECT_EQ(VlOsStatusFileWrite(kPath, 8192), -3);
    std::string victim;
    ASSERT_TRUE(DeviceRoot().ReadFile("/victim", &victim));
    EXPECT_EQ(victim, "keep");
    EXPECT_EQ(VlOsStatusFilePrepare(kPath), -3);
}

// A link on the way to the file (its folder planted as a link out of the
// root) leads nowhere outside: the file is written beneath the root or not.
TEST_F(StatusFileTest, AFolderLinkOutOfTheRootIsNotWrittenThrough)
{
    ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/"));
    char outside[] = "/tmp/stasync-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    ASSERT_EQ(symlink(outside, DeviceRoot().Path("/data/vl/online").c_str()), 0);
    VlOsStatusFileWrite(kPath, 8192);
    VlOsStatusFilePrepare(kPath);
    struct stat st {};
    EXPECT_NE(stat((std::string(outside) + "/stasync").c_str(), &st), 0) << "written through the link";
    rmdir(outside);
}

TEST_F(StatusFileTest, AMissingFileReadsZero)
{
    uint32_t word = 7;
    EXPECT_EQ(VlOsStatusFileRead(kPath, &word), -31);
    EXPECT_EQ(word, 0u);
}

}  // namespace
