#include "engine/hardware/driver_channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hardware/hardware.h"
#include "engine/hardware/hardware_time.h"
#include "engine/hardware/snap.h"
#include "engine/hardware/test_chip.h"
#include "engine/runtime/os/os_driver.h"
#include "engine/runtime/status.h"

namespace {

TEST(DriverChannel, HandleZeroSendsNothing)
{
    VlDriverRequestBlock block{};
    VlDriverReply reply{};
    EXPECT_EQ(VlDriverRequest(0, VLB_IOCTL_STATUS, &block, sizeof block, &reply, sizeof reply, nullptr), -1);
    VlHardware hw{};
    uint32_t v = 7;
    EXPECT_EQ(VLB700_BusReadRegister(&hw, 0x44, &v), -1);
    EXPECT_EQ(VLB700_BusReadRegister(nullptr, 0x44, &v), -1);
}

TEST(DriverChannel, EveryCommandTheEngineSendsHasItsLogName)
{
    struct Row {
        uint32_t command;
        const char* name;
    };
    const Row rows[] = {
        {1, "VLB_IOCTL_INIT"},
        {2, "VLB_IOCTL_STOP"},
        {4, "VLB_IOCTL_PREPARE_RECEIVE"},
        {5, "VLB_IOCTL_RESET"},
        {6, "VLB_IOCTL_POWER_UP"},
        {7, "VLB_IOCTL_STATUS"},
        {8, "VLB_IOCTL_GPIO_SET"},
        {9, "VLB_IOCTL_GPIO_GET"},
        {28, "VLB_IOCTL_WAIT_RCV"},
        {29, "VLB_IOCTL_CANCEL_RECEIVE"},
        {30, "VLB_IOCTL_ALLOC_BUFF"},
        {31, "VLB_IOCTL_FREE_BUFF"},
        {34, "VLB_IOCTL_POWER_DOWN"},
        {41, "VLB_IOCTL_CPU_REVISION"},
        {42, "VLB_IOCTL_RESUME_CLEAR"},
        {48, "VLB_IOCTL_TCXO_ENABLE"},
        {64, "VLB_IOCTL_POWER_OFF"},
        {65, "VLB_IOCTL_POWER_ON"},
        {66, "VLB_IOCTL_READ_SYS_REG"},
        {80, "VLB_IOCTL_RF_WRITE_CONTROL"},
    };
    for (const Row& r : rows) EXPECT_STREQ(VlDriverCommandName(r.command), r.name) << r.command;
    EXPECT_STREQ(VlDriverCommandName(32), "");
    EXPECT_EQ(VlDriverCommandName(99), nullptr);
}

#if defined(SKYTRACE_HAVE_VLBDRV)

class DriverChannelChip : public VlChipTest {};

TEST_F(DriverChannelChip, WithoutTheDeviceOpenFailsWithNotFound)
{
    VlbdrvRemove();
    EXPECT_EQ(VlHardwareCreate2ndPhase(hw_), VL_ERR_DRIVER_OPEN);
    EXPECT_EQ(hw_->driverHandle, 0);
}

// The start of the engine: the daemon's power request on its own
// descriptor, then open, STATUS, INIT, CPU_REVISION, identification, the
// sample buffer and the hardware initialisation with the RF stream.
TEST_F(DriverChannelChip, StartSequenceTrace)
{
    int32_t power = 0;
    ASSERT_EQ(VlOsDriverLoad("vlbdrv", "", 0, "", nullptr, &power), 0);
    uint8_t block32[32] = {};
    ASSERT_EQ(VlOsDriverRequest(power, VLB_IOCTL_POWER_ON, block32, sizeof block32, nullptr, 0), 0);
    VlOsDriverUnLoad("", "", 0, "", nullptr, &power);

    StartHardware();
    void* buffer = nullptr;
    ASSERT_EQ(VlHardwareAllocateBuffer(hw_, 1 << 20, &buffer), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_LT(reinterpret_cast<uintptr_t>(buffer), uintptr_t{1} << 32);
    EXPECT_EQ(hw_->snapBlockSize, 16u);
    EXPECT_EQ(hw_->cpuPatch, 496u);
    EXPECT_STREQ(hw_->versionName, "VLSNAP");
    EXPECT_EQ(hw_->pDef, &gVlGpsHwVLsnap);

    // commands other than register accesses and GPIO, in order
    std::vector<uint32_t> commands;
    std::vector<VlbdrvRequest> trace = VlbdrvTrace();
    size_t gpio = 0;
    for (const VlbdrvRequest& r : trace) {
        EXPECT_GE(r.status, 0) << "command " << r.command;
        if (r.command == 8 || r.command == 9) {
            if (gpio++ == 0) commands.push_back(8);
            continue;
        }
        if (r.command != 32 && r.command != 33) commands.push_back(r.command);
    }
    // power on, open's STATUS, INIT, CPU_REVISION; ... TCXO off, reset 0, the
    // RF stream on the GPIOs, TCXO on, the buffer
    std::vector<uint32_t> got;
    for (uint32_t c : commands) {
        if (c == 66) continue;  // system register reads belong to the RF settings
        got.push_back(c);
    }
    const std::vector<uint32_t> want = {65, 7, 1, 41, 48, 5, 8, 48, 30};
    EXPECT_EQ(got, want);
    // the identification read the version register at 0x044
    bool version = false;
    for (const VlbdrvRequest& r : trace) version |= r.command == 32 && r.words[0] == 0x44 && r.value == 0x02001B00;
    EXPECT_TRUE(version);
    EXPECT_TRUE(VlbdrvTcxoOn());
    EXPECT_EQ(VlHardwareFreeBuffer(hw_, 1 << 20, &buffer), 0);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(DriverChannelChip, AllocationRefusedOnceIsRetriedAfterFree)
{
    StartHardware();
    VlbdrvFaultSet(VLBDRV_FAULT_ALLOC_BUFF, 1);
    void* buffer = reinterpret_cast<void*>(1);
    EXPECT_EQ(VlHardwareAllocateBuffer(hw_, 65536, &buffer), -2);
    EXPECT_EQ(buffer, nullptr);
    VlHardwareFreeBuffer(hw_, 65536, &buffer);
    EXPECT_EQ(VlHardwareAllocateBuffer(hw_, 65536, &buffer), 0);
    EXPECT_NE(buffer, nullptr);
    VlHardwareFreeBuffer(hw_, 65536, &buffer);
}

TEST_F(DriverChannelChip, FailedAllocationRequestIsNoSuccess)
{
    StartHardware();
    const int32_t handle = hw_->driverHandle;
    hw_->driverHandle = 9999;  // a descriptor the driver does not know: the request fails
    void* buffer = nullptr;
    EXPECT_EQ(VlHardwareAllocateBuffer(hw_, 65536, &buffer), -3);
    EXPECT_EQ(buffer, nullptr);
    hw_->driverHandle = handle;
}

TEST_F(DriverChannelChip, FailedMappingClosesAndForgetsTheDescriptor)
{
    StartHardware();
    VlbdrvFaultSet(VLBDRV_FAULT_MAP, 1);
    void* buffer = reinterpret_cast<void*>(1);
    EXPECT_EQ(VLB700_BusAllocateBuffer(hw_, 65536, &buffer), VL_ERR_NO_MEMORY);
    EXPECT_EQ(buffer, nullptr);
    // no stored descriptor pretends to be open
    EXPECT_EQ(hw_->driverHandle, -1);
}

TEST_F(DriverChannelChip, SecondReservationIsRefusedUntilFreed)
{
    StartHardware();
    void* buffer = nullptr;
    ASSERT_EQ(VLB700_BusAllocateBuffer(hw_, 65536, &buffer), 0);
    void* second = nullptr;
    EXPECT_EQ(VLB700_BusAllocateBuffer(hw_, 65536, &second), -2);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(VLB700_BusFreeBuffer(hw_, 65536, &buffer), 0);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(DriverChannelChip, WaitOutcomes)
{
    StartHardware();
    uint32_t address = 1, second = 0;
    // nothing armed: the driver times out; a block wait is -4104 at once,
    // without a STATUS request
    VlbdrvTraceClear();
    EXPECT_EQ(VLB700_BusWaitComplete(hw_, &address, &second, 10, 1, 0), VL_ERR_CAPTURE_WAIT);
    std::vector<VlbdrvRequest> t = VlbdrvTrace();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].command, 28u);
    // a whole-snap wait asks STATUS; zero words are no completed capture
    VlbdrvTraceClear();
    EXPECT_EQ(VLB700_BusWaitComplete(hw_, &address, &second, 10, 0, 0), VL_ERR_CAPTURE_WAIT);
    t = VlbdrvTrace();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].command, 7u);
    VlbdrvFaultSet(VLBDRV_FAULT_TIME_BASE_LOST, 1);
    EXPECT_EQ(VLB700_BusWaitComplete(hw_, &address, &second, 10, 0, 0), VL_ERR_HW_TIME_LOST);
    VlbdrvFaultSet(VLBDRV_FAULT_SAMPLE_OVERRUN, 1);
    EXPECT_EQ(VLB700_BusWaitComplete(hw_, &address, &second, 10, 0, 0), VL_ERR_SAMPLE_OVERRUN);
}

TEST_F(DriverChannelChip, TcxoSwitchReportsTheDriverStatus)
{
    StartHardware();
    EXPECT_EQ(VLB700_TcxoDisable(hw_), 0);
    EXPECT_FALSE(VlbdrvTcxoOn());
    EXPECT_EQ(VLB700_TcxoEnable(hw_), 0);
    EXPECT_TRUE(VlbdrvTcxoOn());
    // a refused switch is no success: the counter would not run
    VlbdrvFaultSet(VLBDRV_FAULT_TCXO_REFUSED, 1);
    EXPECT_EQ(VLB700_TcxoEnable(hw_), -1);
    VlbdrvFaultSet(VLBDRV_FAULT_TCXO_REFUSED, 1);
    EXPECT_EQ(VlHardwareTcxoEnable(hw_), -1);
}

TEST_F(DriverChannelChip, CloseStopsAndClosesTheDevice)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    const int32_t handle = hw_->driverHandle;
    EXPECT_GT(handle, 0);
    ASSERT_EQ(VLB700_BusClose(hw_), 0);
    EXPECT_EQ(hw_->driverHandle, -1);
    const std::vector<VlbdrvRequest> t = VlbdrvTrace();
    EXPECT_EQ(t.back().command, 2u);
}

// The platform log library's threshold (debug lines are left out by
// default on this machine).
extern "C" int __android_log_set_minimum_priority(int priority);
constexpr int kAndroidLogDebug = 3;

// The platform log writes to standard error here ("SkytraceEngine E ..."):
// the test keeps it in a file while it runs, debug lines included as on the
// phone's log.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) : path_(path)
    {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        dup2(fd, 2);
        close(fd);
        priority_ = __android_log_set_minimum_priority(kAndroidLogDebug);
    }
    ~StderrCapture() { Restore(); }
    void Restore()
    {
        if (saved_ < 0) return;
        __android_log_set_minimum_priority(priority_);
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    // Lines holding the text (and the level's column, " E " or " D ").
    int Count(const std::string& text) { return Count("", text); }
    int Count(const std::string& level, const std::string& text)
    {
        Restore();
        std::ifstream in(path_);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            const size_t tag = line.find(' ');
            const bool levelSeen = level.empty() || (tag != std::string::npos && line.compare(tag, 3, level) == 0);
            n += levelSeen && line.find(text) != std::string::npos;
        }
        return n;
    }

private:
    std::string path_;
    int saved_ = -1;
    int priority_ = 0;
};

TEST_F(DriverChannelChip, LogLinesOfRequests)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    ASSERT_EQ(VlHardwareInit(hw_, 0), 0);
    {
        StderrCapture log(DeviceRoot().Path("/log.txt"));
        uint32_t v = 0;
        VLB700_BusReadRegister(hw_, 0x44, &v);
        VLB700_BusWriteRegister(hw_, 0x20, 5);
        EXPECT_EQ(log.Count("vldriver request"), 0);
    }
    {
        // Every request has its line, and its level says whether it was done.
        StderrCapture log(DeviceRoot().Path("/log.txt"));
        uint8_t status[356];
        VLB700_Status(hw_, status);
        const int32_t handle = hw_->driverHandle;
        hw_->driverHandle = 9999;
        VLB700_Status(hw_, status);
        hw_->driverHandle = handle;
        const int statusLines = log.Count("====>>>>vldriver request:VLB_IOCTL_STATUS ret = ");
        EXPECT_EQ(statusLines, 2);
        EXPECT_EQ(log.Count(" D ", "VLB_IOCTL_STATUS ret = 0"), 1);
        EXPECT_EQ(log.Count(" E ", "VLB_IOCTL_STATUS ret = 0"), 0);
        EXPECT_EQ(log.Count(" E ", "VLB_IOCTL_STATUS ret = -3"), 1);
    }
    {
        StderrCapture log(DeviceRoot().Path("/log.txt"));
        hw_->driverHandle = 9999;
        uint8_t status[356];
        VLB700_Status(hw_, status);
        EXPECT_EQ(log.Count("VLB_IOCTL_STATUS ret = -3"), 1);
    }
    hw_->driverHandle = 0;
    VlHardwareDestroy(&hw_);
}

TEST_F(DriverChannelChip, GpioRequestsLogOncePerStream)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    ASSERT_EQ(VlHardwareInit(hw_, 0), 0);
    StderrCapture log(DeviceRoot().Path("/log.txt"));
    ASSERT_EQ(VlHardwareInitRfFrontEnd(hw_, 1, &noAbort_), 0);
    ASSERT_EQ(VlHardwareInitRfFrontEnd(hw_, 1, &noAbort_), 0);
    EXPECT_EQ(log.Count("VLB_IOCTL_GPIO_"), 2);
    size_t gpio = 0;
    for (const VlbdrvRequest& r : VlbdrvTrace()) gpio += r.command == 8 || r.command == 9;
    EXPECT_GT(gpio, 1000u);
}

// A recovery that works logs its steps as news, not as errors; a step that
// fails says so at error level.
TEST_F(DriverChannelChip, RecoveryLinesCarryTheLevelOfWhatHappened)
{
    StartHardware();
    volatile uint8_t noAbort = 0;
    {
        StderrCapture log(DeviceRoot().Path("/log.txt"));
        EXPECT_EQ(VlHardwareHandleError(hw_, 0.3f, 0, 0, &noAbort), 0);
        EXPECT_EQ(log.Count(" E ", "VlHardwareHandleError"), 0);
        EXPECT_EQ(log.Count(" I ", "VlHardwareHandleError Got Version 'VLSNAP'"), 1);
        EXPECT_EQ(log.Count(" I ", "VlHardwareHandleError cur hw tick"), 1);
    }
    {
        // The semi reset fails and one of the five time reads finds the
        // counter at 0 even after its own recovery.
        VlbdrvFaultSet(VLBDRV_FAULT_RESET_REFUSED, 1);
        VlbdrvFaultSet(VLBDRV_FAULT_COUNTER_ZERO, 3);
        StderrCapture log(DeviceRoot().Path("/log.txt"));
        EXPECT_EQ(VlHardwareHandleError(hw_, 0.3f, 0, 0, &noAbort), 0);
        EXPECT_EQ(log.Count(" E ", "Hardware problem not solved"), 1);
        EXPECT_EQ(log.Count(" E ", "VlHardwareHandleError CALL["), 1);
        EXPECT_EQ(log.Count(" D ", "VlHardwareHandleError CALL["), 4);
        EXPECT_EQ(log.Count(" I ", "VlHardwareHandleError Got Version"), 1);
    }
}

TEST_F(DriverChannelChip, RecoveryCountsEveryTimeRead)
{
    StartHardware();
    // the semi reset fails; of the five time reads after it the first one
    // finds the counter at 0 even after its own recovery
    VlbdrvFaultSet(VLBDRV_FAULT_RESET_REFUSED, 1);
    VlbdrvFaultSet(VLBDRV_FAULT_COUNTER_ZERO, 3);
    StderrCapture log(DeviceRoot().Path("/log.txt"));
    volatile uint8_t noAbort = 0;
    EXPECT_EQ(VlHardwareHandleError(hw_, 0.3f, 0, 0, &noAbort), 0);  // the power-up read is good
    EXPECT_EQ(log.Count("Hardware problem not solved, rc = -4107"), 1);
}

#endif

}  // namespace
