/*
 * Exercises start-up, the notification monitor, the math helpers, the hooks and command running
 * through their public calls, then the os layer's thread-time readers. Tests that set the clock or
 * look at written files build on the device root fixture. The monitor tests start a real thread,
 * so each must destroy its monitor before the counter its callbacks point to goes away.
 */
#include "engine/runtime/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>

#include "engine/runtime/os/os_system.h"
#include "engine/runtime/os/os_time.h"
#include "engine/runtime/status.h"
#include "engine/runtime/thread.h"
#include "engine/testing/device_root.h"

namespace {

class SystemInit : public VlDeviceRootTest {};

// A failed ASSERT here leaves only this helper, so the calling test would carry on with the clock
// unset.
void SetClock(int64_t seconds)
{
    const VlOsTimespec t = {.seconds = seconds, .nanoseconds = 0};
    ASSERT_EQ(VlOsTimeSetRealtime(&t), VL_OK);
}

TEST_F(SystemInit, ResetsAClockBefore1980To2009)
{
    SetClock(0);  // 1970-01-01
    ASSERT_EQ(VlSystemInit(), VL_OK);
    VlSystemTime now{};
    ASSERT_EQ(VlTimeSystemLocalGet(&now), VL_OK);
    EXPECT_EQ(now.year, 2009);
    EXPECT_EQ(now.month, 0);
    EXPECT_EQ(now.day, 0);
    EXPECT_EQ(now.hour, 0);
    // The clock keeps running between the reset and this reading, so a minute may have begun.
    EXPECT_LE(now.minute, 1);
    // The base priority is set after the clock step, so this also shows that start-up went on past
    // the reset.
    uint32_t base = 0;
    ASSERT_EQ(VlThreadGetBasePriority(&base), VL_OK);
    EXPECT_EQ(base, VLAGPS_DEFAULT_BASE_PRIORITY);
}

TEST_F(SystemInit, LeavesAClockIn2012Alone)
{
    SetClock(1341100800);  // 2012-07-01 00:00:00
    ASSERT_EQ(VlSystemInit(), VL_OK);
    VlSystemTime now{};
    ASSERT_EQ(VlTimeSystemLocalGet(&now), VL_OK);
    EXPECT_EQ(now.year, 2012);
    // Months count from 0, so 6 is July.
    EXPECT_EQ(now.month, 6);
}

// Would be called on the monitor's thread, hence the atomic counter.
void Count(void* context, uint32_t, uint32_t)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

TEST(NotificationMonitor, TakesFiveRegistrationsAndRefusesTheSixth)
{
    VlSystemNotificationMonitor* m = nullptr;
    ASSERT_EQ(VlSystemNotificationMonitorCreate(&m), VL_OK);
    ASSERT_NE(m, nullptr);
    std::atomic<int> calls{0};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(VlSystemNotificationMonitorRegister(m, VL_NOTIFICATION_TIME_CHANGE, Count, &calls), VL_OK);
    }
    // The same callback with the same context takes a new row each time rather than being merged,
    // so five calls fill the table.
    EXPECT_EQ(VlSystemNotificationMonitorRegister(m, VL_NOTIFICATION_TIME_CHANGE, Count, &calls), VL_ERR_FULL);
    // Simulate checks its argument and calls nobody, which is why the counter is still 0 at the
    // end.
    EXPECT_EQ(VlSystemNotificationSimulate(m), VL_OK);
    EXPECT_EQ(VlSystemNotificationMonitorDestroy(&m), VL_OK);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(calls.load(), 0);  // this platform delivers no notifications
}

TEST(NotificationMonitor, DestroyEndsTheThreadWithoutAnyNotification)
{
    // The stop wait is cut to 5 s: destroy must finish by the thread's own
    // end, well before it.
    VlScopedOsWait shortStop(VL_OS_WAIT_THREAD_STOP_US, 5000000);
    VlSystemNotificationMonitor* m = nullptr;
    ASSERT_EQ(VlSystemNotificationMonitorCreate(&m), VL_OK);
    VlTimeMarker start = 0;
    VlTimeGetMarker(&start);
    EXPECT_EQ(VlSystemNotificationMonitorDestroy(&m), VL_OK);
    uint32_t age = 0;
    VlTimeGetMarkerAge(&start, &age);
    EXPECT_LT(age, 4000u);
    EXPECT_EQ(m, nullptr);
}

TEST(NotificationMonitor, NullArgumentsAreRefused)
{
    EXPECT_EQ(VlSystemNotificationMonitorCreate(nullptr), VL_ERR_ARGUMENT);
    VlSystemNotificationMonitor* m = nullptr;
    // A valid address holding a null monitor is refused just like a null address on the next line.
    EXPECT_EQ(VlSystemNotificationMonitorDestroy(&m), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlSystemNotificationMonitorDestroy(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlSystemNotificationSimulate(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlSystemNotificationMonitorRegister(nullptr, 2, Count, nullptr), VL_ERR_ARGUMENT);
}

TEST(SystemMath, SmallMathServices)
{
    double d = 0;
    EXPECT_EQ(VlMathAbs(-2.5, &d), VL_OK);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(VlMathFloor(-2.5, &d), VL_OK);
    EXPECT_EQ(d, -3.0);
    EXPECT_EQ(VlMathMod(7.5, 2.0, &d), VL_OK);
    EXPECT_EQ(d, 1.5);
    // Bit 63 is read as the sign, so this input comes out as minus 2 to the power 63.
    EXPECT_EQ(VlMathU64ToDouble(1ull << 63, &d), VL_OK);
    EXPECT_EQ(d, -9.223372036854775808e18);
    uint64_t u = 0;
    EXPECT_EQ(VlMathDoubleToU64(-1.9, &u), VL_OK);
    EXPECT_EQ(u, UINT64_MAX);  // -1 through the signed conversion
    EXPECT_EQ(VlMathDoubleToU64(12345.9, &u), VL_OK);
    EXPECT_EQ(u, 12345u);
    EXPECT_EQ(VlMathDoubleToU64(1e30, &u), VL_OK);
    EXPECT_EQ(u, static_cast<uint64_t>(INT64_MAX));
    // Crosses the 32-bit border both ways: adding 1 carries into bit 32, and taking 2 away borrows
    // it back.
    u = 0xFFFFFFFFu;
    EXPECT_EQ(VlMathU64Add(&u, 1), VL_OK);
    EXPECT_EQ(u, 0x100000000u);
    EXPECT_EQ(VlMathU64Substract(&u, 2), VL_OK);
    EXPECT_EQ(u, 0xFFFFFFFEu);
    uint32_t lo = 0;
    uint32_t hi = 0;
    EXPECT_EQ(VlMathU64ToU32(0x0123456789ABCDEFull, &lo, &hi), VL_OK);
    EXPECT_EQ(lo, 0x89ABCDEFu);
    EXPECT_EQ(hi, 0x01234567u);
    EXPECT_EQ(VlMathAbs(1.0, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlMathU64ToU32(1, nullptr, &hi), VL_ERR_ARGUMENT);
}

TEST(SystemHooks, DoNothingAndReturnTheirArgument)
{
    EXPECT_EQ(VlSystemRestart(7), 7);
    EXPECT_EQ(VlSystemBeep(-3), -3);
    EXPECT_EQ(VlSystemDebugMsg(0), 0);
    EXPECT_EQ(VlSystemKernelLogDump(), VL_OK);
}

class SystemRun : public VlDeviceRootTest {};

TEST_F(SystemRun, JoinsFolderAndCommand)
{
    struct Case {
        const char* folder;
        const char* file;
    };
    // The folders are absent, empty, without a closing slash and with one. Each case writes a file
    // of its own, so output left by an earlier case cannot make a later one pass.
    const Case cases[] = {{nullptr, "a"}, {"", "b"}, {"/bin", "c"}, {"/bin/", "d"}};
    for (const Case& c : cases) {
        const std::string target = DeviceRoot().Path(std::string("/") + c.file);
        // Without a folder the command brings "/bin/" itself, so all four cases end up running the
        // same shell by its full path.
        const std::string command =
            std::string(c.folder != nullptr && c.folder[0] != '\0' ? "" : "/bin/") + "sh -c 'echo ok > " + target + "'";
        EXPECT_EQ(VlSystemRun(c.folder, command.c_str()), VL_OK) << c.file;
        std::string text;
        EXPECT_TRUE(DeviceRoot().ReadFile(std::string("/") + c.file, &text)) << c.file;
        EXPECT_EQ(text, "ok\n");
    }
    EXPECT_EQ(VlSystemRun(nullptr, nullptr), VL_ERR_ARGUMENT);
    // A command line that would be cut is not run at all.
    const std::string tooLong = "sh -c 'echo x > " + DeviceRoot().Path("/cut") + "' #" + std::string(1100, 'x');
    // The padding sits behind a "#", so even a cut line would be a working command and would
    // create the file. Its absence shows that nothing was run.
    EXPECT_EQ(VlSystemRun(nullptr, tooLong.c_str()), VL_ERR_RANGE);
    EXPECT_FALSE(DeviceRoot().Exists("/cut"));
}

TEST(ThreadTimes, StatLineIsParsedFromTheLastParenthesis)
{
    // Fields after ")": state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime ...
    const char* line = "1234 (a (b) c) S 1 2 3 4 5 6 7 8 9 10 110 23 0 0 20";
    // The name holds blanks and parentheses of its own, so counting from the first ")" would hit
    // the wrong fields. After the last one, 110 and 23 are fields 12 and 13, and their sum 133
    // times 5 gives 665.
    EXPECT_EQ(VlOsThreadStatParse(line), (110u + 23u) * 5);
    EXPECT_EQ(VlOsThreadStatParse("no parenthesis"), 0u);
    // The line ends before the two time fields, which gives 0 rather than a partial sum.
    EXPECT_EQ(VlOsThreadStatParse("1 (x) S 1 2"), 0u);
    EXPECT_EQ(VlOsThreadStatParse(nullptr), 0u);
}

TEST(ThreadTimes, ReadsTheCallingProcessFromProcfs)
{
    // Burn a little processor time so that the figure is not 0.
    volatile double x = 0;
    // The volatile variable keeps the compiler from dropping the loop.
    for (int i = 0; i < 20000000; i++) x = x + std::sqrt(static_cast<double>(i));
    const int32_t pid = VlOsProcessId();
    EXPECT_GT(VlOsGetThreadTimes(pid, pid), 0u);
    // A thread id that is not found in the process gives 0, not a negative status.
    EXPECT_EQ(VlOsGetThreadTimes(pid, 0x7FFFFFF0), 0u);
}

}  // namespace
