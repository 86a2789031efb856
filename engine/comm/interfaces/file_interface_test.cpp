/*
 * Runs an IFILE object against files under a device root and checks what reaches them. The fixture
 * makes a manager with one object named F. Settings travel through the manager by Set, while
 * Start, Write, Receive and Destroy are called straight on the class table, so that the tests see
 * their own return codes. The PATH entry of the context registry belongs to no manager, so
 * TearDown has to clear it or it would still be there in the next test.
 */
#include "engine/comm/interfaces/file_interface.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/context.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

// Ends in a slash: with the relative path nmea.txt the file is /data/vl/logs/nmea.txt. Static
// storage keeps the address given to VlContextRegister valid until TearDown.
char gLogPath[] = "/data/vl/logs/";

class FileInterfaceTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/"));
        ASSERT_EQ(VlCommCreate(&mgr_, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObject(mgr_, "F", "IFILE", nullptr), VL_OK);
        object_ = VlCommFindObject(mgr_, "F");
    }
    void TearDown() override
    {
        VlCommDestroy(&mgr_);
        VlContextClear();
        VlDeviceRootTest::TearDown();
    }
    int32_t Set(const char* key, const std::string& value)
    {
        VlVariant text{};
        text.type = VL_VARIANT_TEXT;
        text.value.text = value.c_str();
        return VlCommSetParam(mgr_, "F", key, &text);
    }
    int32_t Start() { return VlCommInterfaceFileObject.Start(object_); }
    int32_t Write(const std::string& t) { return VlCommInterfaceFileObject.Write(object_, t.data(), t.size()); }
    std::string Contents(const std::string& path)
    {
        std::string bytes;
        DeviceRoot().ReadFile(path, &bytes);
        return bytes;
    }
    VlCommMgr* mgr_ = nullptr;
    VlCommObject* object_ = nullptr;
};

TEST_F(FileInterfaceTest, StartAppendsToTheFileUnderPathAndKeepsWhatWasThere)
{
    ASSERT_EQ(VlContextRegister("PATH", gLogPath), VL_OK);
    ASSERT_TRUE(DeviceRoot().WriteFile("/data/vl/logs/nmea.txt", "earlier\n"));
    ASSERT_EQ(Set("RELATIVE-PATH", "nmea.txt"), VL_OK);
    ASSERT_EQ(Start(), VL_OK);
    EXPECT_NE(object_->flags.load() & VL_COMM_FLAG_STARTED, 0u);
    ASSERT_EQ(Write("$GPGGA*00\r\n"), VL_OK);
    // Without FLUSH the write may still sit in a buffer, so the contents are compared after the
    // close.
    VlCommInterfaceFileObject.Destroy(&object_);  // closes the file
    EXPECT_EQ(Contents("/data/vl/logs/nmea.txt"), "earlier\n$GPGGA*00\r\n");
}

TEST_F(FileInterfaceTest, FlushOpensWritesAndClosesEachTime)
{
    ASSERT_EQ(Set("FLUSH", "TRUE"), VL_OK);
    ASSERT_EQ(Set("FULL-PATH", "/data/vl/flushed.txt"), VL_OK);
    // Without the PATH context a flushing interface does not start.
    EXPECT_EQ(Start(), VL_ERR_NOT_FOUND);
    ASSERT_EQ(VlContextRegister("PATH", gLogPath), VL_OK);
    ASSERT_EQ(Start(), VL_OK);
    ASSERT_EQ(Write("one\n"), VL_OK);
    EXPECT_EQ(Contents("/data/vl/flushed.txt"), "one\n");  // on disk at once
    ASSERT_EQ(Write("two\n"), VL_OK);
    EXPECT_EQ(Contents("/data/vl/flushed.txt"), "one\ntwo\n");
    // The new path counts from the next write without another Start, because a flushing interface
    // opens the file for each write. The directory is missing, so that open fails.
    ASSERT_EQ(Set("FULL-PATH", "/data/vl/no/such/dir/file.txt"), VL_OK);
    EXPECT_LT(Write("three\n"), 0);
}

TEST_F(FileInterfaceTest, AccessModesAndReading)
{
    ASSERT_TRUE(DeviceRoot().WriteFile("/data/vl/in.txt", "recorded input"));
    ASSERT_EQ(Set("FULL-PATH", "/data/vl/in.txt"), VL_OK);
    ASSERT_EQ(Set("FILEACCESS", "Read"), VL_OK);
    // Mode names match by case. The refused name leaves the mode at Read, which the last check
    // confirms.
    EXPECT_EQ(Set("FILEACCESS", "read"), VL_ERR_NOT_FOUND);
    char buffer[64] = {};
    uint32_t count = 0;
    // Before Start there is no open file to read from.
    EXPECT_EQ(VlCommInterfaceFileObject.Receive(object_, buffer, sizeof buffer, &count), VL_ERR_FILE_OPEN);
    ASSERT_EQ(Start(), VL_OK);  // a full path needs no PATH context
    ASSERT_EQ(VlCommInterfaceFileObject.Receive(object_, buffer, sizeof buffer, &count), VL_OK);
    EXPECT_EQ(std::string(buffer, count), "recorded input");
    EXPECT_EQ(Set("FULL-PATH", std::string(260, 'p')), VL_ERR_RANGE);
    VlVariant read{};
    ASSERT_EQ(VlCommGetParam(mgr_, "F", "FILEACCESS", &read), VL_OK);
    EXPECT_STREQ(read.value.text, "Read");
}

TEST_F(FileInterfaceTest, RelativePathWithoutADirectoryIsRefused)
{
    ASSERT_EQ(Set("RELATIVE-PATH", "nmea.txt"), VL_OK);
    EXPECT_EQ(Start(), VL_ERR_NOT_FOUND);
    EXPECT_EQ(object_->flags.load() & VL_COMM_FLAG_STARTED, 0u);
}

}  // namespace
