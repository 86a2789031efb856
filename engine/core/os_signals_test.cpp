#include "engine/core/os_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "engine/runtime/log.h"
#include "engine/testing/device_root.h"
#include "engine/testing/log_capture.h"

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

// A fatal signal on a thread known to the log: the handler keeps that
// thread and the last function it logged (later lines change nothing, a
// second signal neither); the main thread's report line names both.
TEST(FatalSignal, TheReportNamesTheThreadAndTheLastFunctionItLogged)
{
    ASSERT_EQ(VlLogInit(), 0);
    VlOsSignalsResetForTest();
    {
        VlTestLogCapture capture;  // logging on: the last function is recorded
        ASSERT_TRUE(capture.Installed());
        struct sigaction previous {};
        ASSERT_EQ(sigaction(SIGSEGV, nullptr, &previous), 0);
        ASSERT_EQ(VlOsSignalsInstall(), 0);
        EXPECT_EQ(VlOsSignalsFatalReport(), -1);  // nothing to report yet
        std::atomic<uint32_t> faulting{0};
        std::thread worker([&] {
            faulting = static_cast<uint32_t>(syscall(SYS_gettid));
            ASSERT_EQ(VlLogThreadNameSet(faulting, "WORK"), 0);
            vllog_with_arguments(VLLOG_INFO, VLLOG_SUBSYS_FM, "StepBeforeTheFault", "x");
            raise(SIGSEGV);  // sent, not a fault: the handler returns
            vllog_with_arguments(VLLOG_INFO, VLLOG_SUBSYS_FM, "StepAfterTheFault", "x");
        });
        worker.join();
        ASSERT_EQ(VlLogThreadNameSet(static_cast<uint32_t>(syscall(SYS_gettid)), "MAIN"), 0);
        vllog_with_arguments(VLLOG_INFO, VLLOG_SUBSYS_FM, "MainStep", "x");
        raise(SIGFPE);
        ASSERT_EQ(sigaction(SIGSEGV, &previous, nullptr), 0);
        EXPECT_TRUE(VlOsSignalsMustExit());
        EXPECT_EQ(VlOsSignalsFatalSignal(), SIGSEGV);
        EXPECT_EQ(VlOsSignalsFatalThread(), faulting.load());
        ASSERT_NE(VlOsSignalsFatalLastFunction(), nullptr);
        EXPECT_STREQ(VlOsSignalsFatalLastFunction(), "StepBeforeTheFault");

        testing::internal::CaptureStderr();
        EXPECT_EQ(VlOsSignalsFatalReport(), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        char expected[160];
        std::snprintf(expected, sizeof expected,
                      "[PID=%u] Oops... Signal [%d] delivered to thread [0X%X] LastFunc [StepBeforeTheFault]",
                      static_cast<unsigned>(getpid()), SIGSEGV, static_cast<unsigned>(faulting.load()));
        EXPECT_NE(err.find(expected), std::string::npos) << err;
    }
    VlOsSignalsResetForTest();
    VlLogStop();
    VlLogInit();
}

}  // namespace
