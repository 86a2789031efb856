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

TEST_F(StatusFileTest, AMissingFileReadsZero)
{
    uint32_t word = 7;
    EXPECT_EQ(VlOsStatusFileRead(kPath, &word), -31);
    EXPECT_EQ(word, 0u);
}

}  // namespace
