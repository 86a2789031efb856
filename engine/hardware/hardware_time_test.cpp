#include "engine/hardware/hardware_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "engine/hardware/hardware.h"
#include "engine/hardware/registers.h"
#include "engine/hardware/rf_front_end.h"
#include "engine/hardware/test_chip.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/status.h"

namespace {

TEST(HardwareTime, AddingDurations)
{
    VlHardware hw{};
    hw.tcxoFrequency = 16368000;
    uint64_t t = 1000;
    ASSERT_EQ(VlHardwareTimeHwAdd(&hw, &t, 1.0, 0.0), 0);
    EXPECT_EQ(t, 1000u + 16368000u);
    t = 0;
    ASSERT_EQ(VlHardwareTimeHwAdd(&hw, &t, 1.0, 1.0), 0);
    EXPECT_EQ(t, 16368016u);  // 16368016.368 rounded down
    uint32_t rate = 0;
    ASSERT_EQ(VlHardwareTicksPerSecondGet(&hw, &rate), 0);
    EXPECT_EQ(rate, 16368000u);
}

TEST(HardwareTime, MainNcoStep)
{
    VlHardware hw{};
    hw.pRfFrontEnd = &Zolta_RfFrontEnd;
    uint32_t f = 16368000, step = 0;
    ASSERT_EQ(VlRfGetMainNCOStep(&hw, &f, 0.0, &step), 0);
    EXPECT_EQ(step, 4194304u);  // IF 4.092 MHz = a quarter of the TCXO
    // independent: the LO above L1 with drift d, IF = LO - L1 on a clock of
    // F (1 - d): the step is the fraction 1 - (T - IF) / T = IF / T of 2^24
    const double d = 2.0;
    const double lo = 1579512000.0 * (1 + d * 1e-6), t = 16368000.0 * (1 - d * 1e-6);
    ASSERT_EQ(VlRfGetMainNCOStep(&hw, &f, d, &step), 0);
    EXPECT_EQ(step, static_cast<uint32_t>(std::floor((lo - 1.57542e9) / t * 16777216.0 + 0.5)));
}

TEST(HardwareTime, NextStartOnAGrid)
{
    VlHardware hw{};
    VlHardwareTimeRef x{0, 0, 100, 200000000}, out{};
    ASSERT_EQ(VlHardwarePredicteSnapStart(&hw, &x, 10, 0.0f, 0.1, &out), 0);
    EXPECT_EQ(out.seconds, 100u);
    EXPECT_NEAR(out.nanoseconds, 680000000.0, 2);
    x.nanoseconds = 600000000;
    ASSERT_EQ(VlHardwarePredicteSnapStart(&hw, &x, 10, 0.0f, 0.1, &out), 0);
    EXPECT_EQ(out.seconds, 101u);
    EXPECT_NEAR(out.nanoseconds, 680000000.0, 2);
}

#if defined(SKYTRACE_HAVE_VLBDRV)

class HardwareTimeChip : public VlChipTest {};

TEST_F(HardwareTimeChip, WeekRollsOverAtItsEnd)
{
    StartHardware();
    ASSERT_EQ(VLB700_TcxoDisable(hw_), 0);  // a standing counter gives exact ticks
    uint64_t now = 0;
    ASSERT_EQ(VlHardwareTimeHwGet(hw_, &now), 0);
    VlHardwareTimeRef ref{now - static_cast<uint64_t>(1.5 * 16368000), 1000, 604799, 500000000}, out{};
    ASSERT_EQ(VlHardwareTimeGet(hw_, &ref, &out), 0);
    EXPECT_EQ(out.week, 1001);
    EXPECT_EQ(out.seconds, 1u);
    EXPECT_EQ(out.ticks, now);
    // exactly second 604800 is second 0 of the next week
    ref = VlHardwareTimeRef{now - 16368000, 1000, 604799, 0};
    ASSERT_EQ(VlHardwareTimeGet(hw_, &ref, &out), 0);
    EXPECT_EQ(out.week, 1001);
    EXPECT_EQ(out.seconds, 0u);
    // a reference after now: the time would be negative
    ref = VlHardwareTimeRef{now + 2 * 16368000, 1000, 1, 0};
    EXPECT_EQ(VlHardwareTimeGet(hw_, &ref, &out), VL_ERR_HW_TIME_INVALID);
}

TEST_F(HardwareTimeChip, CaptureScheduleOnTheGrid)
{
    StartHardware();
    ASSERT_EQ(VLB700_TcxoDisable(hw_), 0);
    uint64_t now = 0;
    ASSERT_EQ(VlHardwareTimeHwGet(hw_, &now), 0);
    struct Row {
        uint32_t ns;   // reference nanoseconds at second 100
        double start;  // expected start, s
    };
    for (const Row& row : {Row{200000000, 100.68}, Row{600000000, 101.68}}) {
        VlHardwareTimeRef ref{now, 1500, 100, row.ns}, stamp{};
        const uint8_t period = 10;
        const double offset = 0, margin = 0.1;
        uint32_t lead = 0;
        VlHardwareSnapStartRecord rec{};
        ASSERT_EQ(VlHardwareTimeCalcSnapStart(hw_, &ref, &period, &offset, &margin, 0.0f, &stamp, &lead, 1, &rec), 0);
        const double t = stamp.seconds + stamp.nanoseconds * 1e-9;
        EXPECT_NEAR(t, row.start, 1e-7);
        const double ahead = row.start - (100 + row.ns * 1e-9);
        EXPECT_NEAR(static_cast<double>(stamp.ticks), static_cast<double>(now) + ahead * 16368000, 1.0);
        EXPECT_NEAR(lead, ahead * 1000, 1.5);
        EXPECT_EQ(rec.counter, now);
        EXPECT_DOUBLE_EQ(rec.tickRate, 16368000.0);
        EXPECT_EQ(rec.first.ticks, stamp.ticks);
    }
    // a lead of 120 s is out of range
    VlHardwareTimeRef ref{now, 1500, 100, 0}, stamp{};
    const uint8_t period = 250;
    const double offset = -119.32, margin = 0;
    uint32_t lead = 7;
    EXPECT_EQ(VlHardwareTimeCalcSnapStart(hw_, &ref, &period, &offset, &margin, 0.0f, &stamp, &lead, 1, nullptr), -3);
    EXPECT_EQ(lead, 0u);
}

// The counter's rate against the machine's clock, which the chip's stand-in
// runs on (the 0.3 ppm drift of the sky is far below what a short test can
// time; the raw capture shows it). Each read is bracketed by two looks at
// the clock, so a read held up on a loaded machine widens the range of rates
// the reads allow instead of moving one measured rate.
TEST_F(HardwareTimeChip, CounterRunsAtTheTcxoRate)
{
    using Clock = std::chrono::steady_clock;
    StartHardware();
    uint64_t a = 0, b = 0;
    const auto beforeA = Clock::now();
    ASSERT_EQ(VlHardwareTimeHwGet(hw_, &a), 0);
    const auto afterA = Clock::now();
    VlTimeSleep(200000);
    const auto beforeB = Clock::now();
    ASSERT_EQ(VlHardwareTimeHwGet(hw_, &b), 0);
    const auto afterB = Clock::now();
    const double ticks = static_cast<double>(b - a);
    const double slowest = ticks / std::chrono::duration<double>(afterB - beforeA).count();
    const double fastest = ticks / std::chrono::duration<double>(beforeB - afterA).count();
    // 1 % is the scale of the check: a wrong clock would be off by far more.
    constexpr double kTcxoHz = 16368000.0;
    EXPECT_LE(slowest, kTcxoHz * (1 + 1e-2));
    EXPECT_GE(fastest, kTcxoHz * (1 - 1e-2));
    EXPECT_LT(b, uint64_t{1} << 45);
}

TEST_F(HardwareTimeChip, ZeroCounterRunsOneRecovery)
{
    StartHardware();
    VlbdrvFaultSet(VLBDRV_FAULT_COUNTER_ZERO, 2);
    VlbdrvTraceClear();
    uint64_t t = 0;
    ASSERT_EQ(VlHardwareTimeHwGet(hw_, &t), 0);
    EXPECT_NE(t, 0u);
    int tcxo = 0, resets = 0, latches = 0;
    for (const VlbdrvRequest& r : VlbdrvTrace()) {
        tcxo += r.command == 48;
        resets += r.command == 5;
        latches += r.command == 33 && r.words[0] == 0x038;
    }
    EXPECT_EQ(tcxo, 2);  // off, then on
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(latches, 3);
    // a counter that keeps reading 0 is no time
    VlbdrvFaultSet(VLBDRV_FAULT_COUNTER_ZERO, -1);
    EXPECT_EQ(VlHardwareTimeHwGet(hw_, &t), VL_ERR_HW_TIME_INVALID);
    // and the TCXO switch-on gives up instead of polling for ever
    EXPECT_EQ(VlHardwareTcxoEnable(hw_), VL_ERR_HW_TIME_INVALID);
}

TEST_F(HardwareTimeChip, WrappedCounterIsNoLaterTime)
{
    StartHardware();
    uint64_t before = 0;
    ASSERT_EQ(VlHardwareTimeHwGet(hw_, &before), 0);
    VlHardwareTimeRef ref{before, 2000, 1000, 0}, out{};
    VlbdrvCounterNearWrap(1000);  // the 45-bit counter wraps a few microseconds on
    VlTimeSleep(1000);
    uint64_t after = 0;
    ASSERT_EQ(VlHardwareTimeHwGet(hw_, &after), 0);
    EXPECT_LT(after, uint64_t{1} << 45);
    ref.ticks = (uint64_t{1} << 45) - 100000;  // a reference taken just before the wrap
    EXPECT_EQ(VlHardwareTimeGet(hw_, &ref, &out), VL_ERR_HW_TIME_INVALID);
}

TEST_F(HardwareTimeChip, DriftProgramsNcoAndCycles)
{
    StartHardware();
    ASSERT_EQ(VlHardwareDriftSet(hw_, 0.0f), 0);
    EXPECT_EQ(VlbdrvRegisterWord(0x008), 4194304u);
    ASSERT_EQ(VlHardwareDriftSet(hw_, 1.5f), 0);
    EXPECT_EQ(VlbdrvRegisterWord(0x020), static_cast<uint32_t>(std::floor(16368000.0 * (1 + 1.5e-6) * 10 + 0.5)));
}

TEST_F(HardwareTimeChip, HighResolutionCalibration)
{
    StartHardware();
    ASSERT_EQ(VlHardwareHiResCounterFrequencyMeasureStart(hw_), 0);
    EXPECT_NE(hw_->hiResStartTicks, 0u);
    VlTimeSleep(20000);
    EXPECT_EQ(VlHardwareHiResCounterFrequencyMeasureEnd(hw_), 0);
    // a standing counter gives no tick difference: no frequency
    ASSERT_EQ(VLB700_TcxoDisable(hw_), 0);
    ASSERT_EQ(VlHardwareHiResCounterFrequencyMeasureStart(hw_), 0);
    VlTimeSleep(5000);
    EXPECT_EQ(VlHardwareHiResCounterFrequencyMeasureEnd(hw_), -1);
}

#endif

}  // namespace
