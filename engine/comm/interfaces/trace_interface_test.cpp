/*
 * Checks the trace interface through a real manager with a recording protocol attached to it.
 * Output is written straight through the class table and judged by the offset and the bytes in the
 * trace memory. Input takes the whole path, from a file under the test's device root through the
 * receiver thread to the bytes the protocol recorded. Settings must come before the start, which
 * fixes the memory size and decides whether a receiver runs.
 */
#include "engine/comm/interfaces/trace_interface.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/comm/testdata/recording_classes.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

class TraceInterfaceTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        // Recorded events outlive a single test, so old bytes could otherwise satisfy a later
        // wait.
        comm_test::ClearEvents();
        ASSERT_EQ(VlCommCreate(&mgr_, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "P", "REC", &comm_test::kRecordingProtocolClass, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObject(mgr_, "TR", "TRACE", nullptr), VL_OK);
        ASSERT_EQ(VlCommAttachInterface(mgr_, "P", "TR"), VL_OK);
        trace_ = reinterpret_cast<VlCommTraceInterface*>(VlCommFindObject(mgr_, "TR"));
    }
    void TearDown() override
    {
        // The manager goes before the device root, whose files its objects may still hold open.
        VlCommDestroy(&mgr_);
        VlDeviceRootTest::TearDown();
    }
    // Passes every value as text, even for numeric properties such as BUFFER-SIZE.
    int32_t Set(const char* key, const std::string& value)
    {
        VlVariant text{};
        text.type = VL_VARIANT_TEXT;
        text.value.text = value.c_str();
        return VlCommSetParam(mgr_, "TR", key, &text);
    }
    int32_t Write(const std::string& t)
    {
        return VlCommInterfaceTraceFileObject.Write(&trace_->base.head, t.data(), t.size());
    }
    VlCommMgr* mgr_ = nullptr;
    VlCommTraceInterface* trace_ = nullptr;
};

TEST_F(TraceInterfaceTest, WritesWrapToTheStartOfTheTraceMemory)
{
    ASSERT_EQ(Set("BUFFER-SIZE", "100"), VL_OK);
    EXPECT_EQ(Write(std::string(40, 'a')), VL_OK);  // not started: nothing kept
    EXPECT_EQ(trace_->writeOffset, 0u);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    ASSERT_NE(trace_->memory, nullptr);
    // The offset after each write: 0 + 40, 40 + 40, then 0 + 40, because 80 + 40 exceeds 100.
    const uint32_t offsets[] = {40, 80, 40};
    const char fills[] = {'a', 'b', 'c'};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Write(std::string(40, fills[i])), VL_OK);
        EXPECT_EQ(trace_->writeOffset, offsets[i]);
    }
    // The third write went back to offset 0.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(trace_->memory), 80), std::string(40, 'c') + std::string(40, 'b'));
    EXPECT_EQ(Write(std::string(101, 'd')), VL_OK);  // longer than the memory: not kept
    EXPECT_EQ(trace_->writeOffset, 40u);
    EXPECT_EQ(Write(""), VL_ERR_ARGUMENT);
    EXPECT_EQ(Set("BUFFER-SIZE", "200"), VL_ERR_FAILED);  // the memory exists already
}

TEST_F(TraceInterfaceTest, ReadAccessReplaysTheTraceInput)
{
    // Both sentences make 26 bytes, less than one read chunk of 100.
    ASSERT_TRUE(DeviceRoot().WriteFile("/data/vl/trace.nmea", "$GPGGA,1*00\r\n$GPRMC,2*00\r\n"));
    ASSERT_EQ(Set("FILE-NAME", "/data/vl/trace.nmea"), VL_OK);
    ASSERT_EQ(Set("FILEACCESS", "Read"), VL_OK);
    ASSERT_EQ(Set("SLEEPTIME", "10"), VL_OK);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    EXPECT_TRUE(comm_test::WaitForBytes("$GPGGA,1*00\r\n$GPRMC,2*00\r\n"));
}

}  // namespace
