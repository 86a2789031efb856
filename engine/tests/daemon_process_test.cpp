/*
 * Runs the daemon as a child process and judges it from outside: by its exit code, the text in its
 * output files and the four-byte status word in its device root. A case starts the daemon, often
 * with an environment entry that injects a command or a fault, and then either signals it or lets
 * it end by itself. Wait collects the exit before the final checks, since logs and status word can
 * still change until then.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/tests/daemon_process.h"

namespace {

// An exit status keeps only the low byte, so -99 is seen by the parent as 157.
constexpr int kExitDeadThread = 256 - 99;  // -99 as a process status
constexpr int kExitCreateFailed = 2;
constexpr int kStatusStopped = 1005;
constexpr int kStatusFatal = 8192;

TEST(DaemonProcess, StartsWithTheBannerAndSigtermStopsInOrder)
{
    VlDaemonProcess d;
    ASSERT_TRUE(d.Start());
    // The signal goes out only once the log shows the output thread being created, so the stop is
    // tested on a started engine and not on a half-finished start.
    ASSERT_TRUE(d.WaitFor(kRunning)) << d.Out() << d.Err();
    EXPECT_NE(d.Err().find("=============== SkytraceEngine started ==================="), std::string::npos);
    EXPECT_NE(d.Err().find("set cmd is 41"), std::string::npos);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(d.Status(), kStatusStopped);
    // The chip was switched off at the end of the engine's stop.
    EXPECT_NE(d.Err().find("set cmd is 40"), std::string::npos);
    EXPECT_NE(d.Err().find("SHUT-DOWN"), std::string::npos);
    EXPECT_NE(d.Out().find("$PVLDV"), std::string::npos);
}

TEST(DaemonProcess, SigintStopsAsSigtermDoes)
{
    VlDaemonProcess d;
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitFor(kRunning));
    d.Signal(SIGINT);
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(d.Status(), kStatusStopped);
}

TEST(DaemonProcess, RestartAndShutdownCommandsExitZeroWithStatusStopped)
{
    // The command comes from the environment, so the test sends no signal; Wait's 30 s bound
    // catches a daemon that ignores it.
    for (const char* code : {"14", "17"}) {
        SCOPED_TRACE(code);
        VlDaemonProcess d;
        ASSERT_TRUE(d.Start({{"SKYTRACE_TEST_COMMAND", code}}));
        EXPECT_EQ(d.Wait(), 0) << d.Err();
        EXPECT_EQ(d.Status(), kStatusStopped) << d.Err();
        EXPECT_NE(d.Err().find("External command (" + std::string(code)), std::string::npos);
        EXPECT_NE(d.Err().find("set cmd is 40"), std::string::npos);
    }
}

TEST(DaemonProcess, ASeededCrashMarkerSkipsTheIdleStart)
{
    VlDaemonProcess d;
    const uint32_t fatal = kStatusFatal;
    // The explicit length matters: on a little-endian machine 8192 is stored as 00 20 00 00, and a
    // string built without it would stop at the first zero byte. Status() likewise accepts exactly
    // four bytes.
    ASSERT_TRUE(d.Root().WriteFile("/data/vl/online/stasync", std::string(reinterpret_cast<const char*>(&fatal), 4)));
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitFor(kRunning));
    EXPECT_NE(d.Err().find("last time oops is triger,just idle off"), std::string::npos);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(d.Status(), kStatusStopped);

    // The counter-check: a fresh root holds no marker, so the message must be absent.
    VlDaemonProcess plain;
    ASSERT_TRUE(plain.Start());
    ASSERT_TRUE(plain.WaitFor(kRunning));
    plain.Signal(SIGTERM);
    EXPECT_EQ(plain.Wait(), 0);
    EXPECT_EQ(plain.Err().find("last time oops is triger"), std::string::npos);
}

TEST(DaemonProcess, AThreadThatEndsMakesTheWatchdogStopWithMinus99)
{
    VlDaemonProcess d;
    ASSERT_TRUE(d.Start({{"SKYTRACE_TEST_END_THREAD", "MANT"}}));
    // Nothing asks the daemon to stop here; it has to notice the ended thread and exit by itself.
    EXPECT_EQ(d.Wait(), kExitDeadThread);
    EXPECT_NE(d.Err().find("DT,MANT,"), std::string::npos);
    EXPECT_EQ(d.Status(), kStatusStopped);
    EXPECT_NE(d.Err().find("set cmd is 40"), std::string::npos);
}

// The same outcome is required as for MANT, status word and chip switch-off included, although the
// thread that ended is now _FM_.
TEST(DaemonProcess, ADeadFlowManagerIsStoppedByTheWatchdogItself)
{
    VlDaemonProcess d;
    ASSERT_TRUE(d.Start({{"SKYTRACE_TEST_END_THREAD", "_FM_"}}));
    EXPECT_EQ(d.Wait(), kExitDeadThread);
    EXPECT_NE(d.Err().find("DT,_FM_,"), std::string::npos);
    EXPECT_EQ(d.Status(), kStatusStopped);
    EXPECT_NE(d.Err().find("set cmd is 40"), std::string::npos);
}

TEST(DaemonProcess, AFatalSignalToOneThreadEndsTheProcessInOrder)
{
    VlDaemonProcess d;
    ASSERT_TRUE(d.Start({{"SKYTRACE_TEST_SIGNAL_THREAD", "MANT"}}));
    std::vector<int64_t> statuses;
    // Passing the vector makes Wait poll the status file about every 500 microseconds and record
    // each change. The marker is later overwritten, so reading Status() after the exit would show
    // only the last word.
    const int code = d.Wait(std::chrono::seconds(30), &statuses);
    // 139 means the process exited by its own call; had the signal killed it, Wait would return
    // 1000 + 11 = 1011.
    EXPECT_EQ(code, 128 + SIGSEGV);
    // The handler's crash marker, then the stop's word.
    const auto fatal = std::find(statuses.begin(), statuses.end(), kStatusFatal);
    ASSERT_NE(fatal, statuses.end());
    // Searching from the marker onwards proves the order: a stopped word recorded before it does
    // not count.
    EXPECT_NE(std::find(fatal, statuses.end(), kStatusStopped), statuses.end());
    // The main thread saw the crash marker and stopped the engine after it.
    EXPECT_NE(d.Err().find("fatal signal 11"), std::string::npos);
    // It named the faulting thread and the last function that thread logged.
    const size_t oops = d.Err().find("] Oops... Signal [11] delivered to thread [0X");
    ASSERT_NE(oops, std::string::npos) << d.Err();
    // Starting at the oops line keeps an earlier LastFunc entry from satisfying the check.
    EXPECT_NE(d.Err().find("] LastFunc [", oops), std::string::npos);
    EXPECT_EQ(d.Status(), kStatusStopped);
    EXPECT_NE(d.Err().find("set cmd is 40"), std::string::npos);
}

TEST(DaemonProcess, AMissingChipGivesAClearMessageAndANonZeroExit)
{
    // Passing false leaves the driver's file out of the device root, so opening it fails.
    VlDaemonProcess d(false);
    ASSERT_TRUE(d.Start());
    EXPECT_EQ(d.Wait(), kExitCreateFailed);
    EXPECT_NE(d.Err().find("Failed to create application"), std::string::npos);
    EXPECT_NE(d.Err().find("open dev fail"), std::string::npos);
    // The log names the device and the error.
    EXPECT_NE(
        d.Err().find("cannot open the chip driver " + d.Root().Path("/dev/vlbdrv") + ": No such file or directory"),
        std::string::npos)
        << d.Err();
}

// Threads that cannot be started, from the first one on and from later
// ones: every such start ends non-zero with the chip switched off.
TEST(DaemonProcess, AFailedStartExitsNonZeroWithTheChipOff)
{
    for (const char* nth : {"1", "2", "4", "8"}) {
        SCOPED_TRACE(nth);
        VlDaemonProcess d;
        ASSERT_TRUE(d.Start({{"SKYTRACE_TEST_FAIL_THREADS", nth}}));
        const int code = d.Wait();
        EXPECT_NE(code, 0);
        EXPECT_NE(code, -1);  // ended within the bound
        EXPECT_NE(d.Err().find("set cmd is 40"), std::string::npos);
    }
}

TEST(DaemonProcess, PropertyGetAndSetOverStandardInput)
{
    VlDaemonProcess d;
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitFor(kRunning));
    // Checked first so that a daemon without NMEA support fails here with its log, not later as a
    // 20 s timeout on the reply.
    ASSERT_TRUE(d.NmeaAvailable()) << d.Err();
    ASSERT_TRUE(d.Write("$PVLDP,SET,CONFIG/TRACKING/PERIOD,25*00\r\n"));
    ASSERT_TRUE(d.Write("$PVLDP,GET,CONFIG/TRACKING/PERIOD,*00\r\n"));
    // The match ends at the comma before the value, so it holds whatever number the daemon prints.
    EXPECT_TRUE(d.WaitFor("$PVLDP,VAL,CONFIG/TRACKING/PERIOD,"));
    ASSERT_TRUE(d.Write("$PVLDC,SHUTDOWN*00\r\n"));
    EXPECT_EQ(d.Wait(), 0);
    // The SHUTDOWN sentence arrives as command 17, the same code the environment injects in the
    // restart and shutdown test.
    EXPECT_NE(d.Err().find("External command (17"), std::string::npos);
    EXPECT_NE(d.Err().find("channel STDR"), std::string::npos);
    EXPECT_EQ(d.Status(), kStatusStopped);
}

}  // namespace
