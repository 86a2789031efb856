// GPS time from decoded bits: the choice between satellites, the subframe
// alignment of a later satellite's HOW, the slots decoded per channel count,
// the whole machine on strips carrying LNAV subframes (encoded here with the
// parity rules of the GPS signal interface, apart from the engine's decoder) whose
// true reception time is known, the time reference it sets, and the hand-off
// of the calculation between two threads.
#include "engine/modes/autonomous/time_from_bits.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/dsp/fixed_point.h"
#include "engine/dsp/trig.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

// ---- An LNAV encoder of the test's own (the GPS signal interface's parity).

uint32_t Bit(uint32_t word24, int i)  // d_i, i = 1..24, d1 the most significant
{
    return (word24 >> (24 - i)) & 1u;
}

// The 30 transmitted bits of a word from its 24 source bits and the last two
// bits of the previous word.
uint32_t Encode(uint32_t d, uint32_t d29s, uint32_t d30s)
{
    auto x = [&](std::initializer_list<int> idx) {
        uint32_t v = 0;
        for (int i : idx) v ^= Bit(d, i);
        return v;
    };
    const uint32_t p25 = d29s ^ x({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23});
    const uint32_t p26 = d30s ^ x({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24});
    const uint32_t p27 = d29s ^ x({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22});
    const uint32_t p28 = d30s ^ x({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23});
    const uint32_t p29 = d30s ^ x({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24});
    const uint32_t p30 = d29s ^ x({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24});
    const uint32_t data = d30s != 0 ? (~d & 0xFFFFFFu) : d;
    return (data << 6) | (p25 << 5) | (p26 << 4) | (p27 << 3) | (p28 << 2) | (p29 << 1) | p30;
}

// Bits of a run of subframes from absolute subframe number first (its start
// at first * 6 s of the week), parity chained from word to word.
std::vector<uint8_t> LnavBits(int64_t first, int subframes, std::mt19937& rng)
{
    std::vector<uint8_t> bits;
    uint32_t prev = 0;
    for (int n = 0; n < subframes; ++n) {
        const int64_t sf = first + n;
        const uint32_t towNext = static_cast<uint32_t>((sf + 1) % 100800);
        const uint32_t id = static_cast<uint32_t>(sf % 5) + 1;
        for (int w = 0; w < 10; ++w) {
            uint32_t d = 0;
            if (w == 0) d = (0x8Bu << 16) | (rng() & 0x3FFFu) << 2;
            if (w == 1) d = (towNext << 7) | (id << 2);
            if (w >= 2) d = rng() & 0xFFFFFFu;
            uint32_t word = 0;
            if (w == 1 || w == 9) {
                // The last two data bits make D29 = D30 = 0.
                for (uint32_t t = 0; t < 4; ++t) {
                    word = Encode((d & ~3u) | t, (prev >> 1) & 1u, prev & 1u);
                    if ((word & 3u) == 0) break;
                }
            } else {
                word = Encode(d, (prev >> 1) & 1u, prev & 1u);
            }
            for (int b = 29; b >= 0; --b) bits.push_back(static_cast<uint8_t>((word >> b) & 1u));
            prev = word;
        }
    }
    return bits;
}

// One satellite of the sky: its travel time, carrier residual and C/N0.
struct SkySat {
    uint8_t prn;
    double travelS;
    double residualHz;
    double cn0;
};

constexpr double kCaptureStart = 345612.4137;  // true reception time of the capture start
constexpr uint32_t kStripMs = 13 * 1024;

// The satellite's strip: one I/Q sample of signed bytes per ms.
std::vector<uint8_t> Strip(const SkySat& s, std::mt19937& rng)
{
    const double firstTransmit = kCaptureStart - s.travelS;
    const int64_t firstSubframe = static_cast<int64_t>(std::floor(firstTransmit / 6.0));
    const int subframes = static_cast<int>(kStripMs / 6000) + 3;
    const std::vector<uint8_t> bits = LnavBits(firstSubframe, subframes, rng);
    const double amplitude = 16.0;
    const double sigma = amplitude / std::sqrt(2.0 * std::pow(10.0, s.cn0 / 10.0) * 1e-3);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<uint8_t> out(kStripMs * 2);
    constexpr int kSteps = 20;
    for (uint32_t i = 0; i < kStripMs; ++i) {
        double re = 0;
        double im = 0;
        for (int k = 0; k < kSteps; ++k) {
            const double t = i * 1e-3 + (k + 0.5) * 1e-3 / kSteps;
            const double tx = firstTransmit + t;
            const auto bit = static_cast<int64_t>(std::floor((tx - firstSubframe * 6.0) / 0.02));
            const double d = bits[static_cast<size_t>(bit)] != 0 ? -1.0 : 1.0;
            const double ph = 0.4 + 2 * M_PI * s.residualHz * t;
            re += d * std::cos(ph) * amplitude / kSteps;
            im += d * std::sin(ph) * amplitude / kSteps;
        }
        re += noise(rng);
        im += noise(rng);
        out[2 * i] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::lround(re), -127L, 127L)));
        out[2 * i + 1] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::lround(im), -127L, 127L)));
    }
    return out;
}

class TimeFromBitsTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        ASSERT_EQ(VlMathFixedInit(), 0);
        ASSERT_EQ(VlMathTrigInit(), 0);
        VlAutonomousReset();
        VlTimeCalculationReset(data_);
        VlFindHowReset(data_);
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        for (TimeSyncSatSlot& s : a.timeSync) {
            s.notValid = 1;
            s.howBitIndex = -1;
        }
        a.firstHowBitIndex = -1;
        a.howBlocksNeeded = 13;
        a.howBlocksTotal = 13;
        data_->thresholds.bitMergeQualityBits = 3;
        data_->thresholds.bitMergeLowQualityBit = 15;
        data_->agcByte = 0;
        for (FmStripJobSlot& s : data_->strips.slots) s.job.state = VL_JOB_STATE_FREE;
        pad_.assign(FmDetectHowMemSize(), 0);
    }
    void TearDown() override
    {
        VlAutonomousReset();
        VlTimeCalculationReset(data_);
        VlModeTest::TearDown();
    }
    // One decoded time analysed against a request stamped at the given time;
    // the analysis's result.
    int32_t AnalyzeOne(uint16_t week, uint32_t seconds, uint32_t nanoseconds, double decoded)
    {
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.timeAnalysisStarted = 0;
        a.timeSynchronized = 0;
        data_->snapRequest.startStamp =
            VlHardwareTimeRef{.ticks = 5, .week = week, .seconds = seconds, .nanoseconds = nanoseconds};
        a.timeResults[0] = decoded;
        a.timeResultCount = 1;
        return AnalyzeTimeResults(nullptr, data_, 0);
    }
    // The capture request of the HOW capture, its start stamped off by errorS
    // from the truth (what the engine believed before the time was known).
    void Request(uint16_t channels, double errorS, uint32_t nanoseconds)
    {
        FmSnapRequest& r = data_->snapRequest;
        r.channelCount = channels;
        r.snapLength = kStripMs;
        r.blockLength = 1024;
        r.snapKind = 1;
        const double believed = kCaptureStart + errorS;
        r.startStamp = VlHardwareTimeRef{.ticks = 77777,
                                         .week = 2300,
                                         .seconds = static_cast<uint32_t>(std::floor(believed)),
                                         .nanoseconds = nanoseconds};
    }
    void AddSatellite(uint32_t index, const SkySat& s, std::mt19937& rng)
    {
        FmStripJobSlot& slot = data_->strips.slots[index];
        slot.job.state = FM_STRIP_SLOT_CLAIMED;
        slot.prn = s.prn;
        const std::vector<uint8_t> strip = Strip(s, rng);
        std::memcpy(&slot.blocks[0][0], strip.data(), strip.size());
        TimeSyncSatSlot& t = VlAutonomousOf(data_)->timeSync[index];
        t.prn = s.prn;
        t.dopplerOffsetHz = static_cast<float>(s.residualHz);
        t.blockCount = 13;
    }
    std::vector<uint8_t> pad_;
};

TEST(TimeChoice, OneResultOrTheFirstAgreeingPair)
{
    struct Case {
        std::vector<double> results;
        int32_t rc;
        double chosen;
    };
    const Case cases[] = {
        {{}, -6, 0},
        {{1000.25}, 0, 1000.25},
        {{1000.000, 1000.020}, 0, 1000.010},                // 20 ms apart: their mean
        {{1000.000, 1000.030}, -6, 0},                      // 30 ms apart and no third
        {{1000.000, 1000.300, 1000.310}, 0, 1000.305},      // the first pair that agrees
        {{1000.0, 1000.2, 1000.01, 1000.21}, 0, 1000.005},  // (0, 2) comes before (1, 3)
        {{604799.995, 0.005}, 0, 0.0},                      // across the week's end
    };
    for (const Case& c : cases) {
        double chosen = -1;
        EXPECT_EQ(FmTimeChoose(c.results.data(), static_cast<uint32_t>(c.results.size()), &chosen), c.rc);
        if (c.rc == 0) {
            EXPECT_NEAR(chosen, c.chosen, 1e-6) << c.results.size();
        }
    }
}

TEST(TimeChoice, HowOfALaterSatelliteMovesByWholeSubframes)
{
    struct Case {
        int16_t first;
        int16_t index;
        int32_t rc;
        int16_t moved;
        double seconds;  // the HOW time after the move, from 600
    };
    const Case cases[] = {
        {400, 400, 0, 400, 600},   // agrees
        {400, 397, 0, 397, 600},   // three bits off: kept as it is
        {400, 396, -3, 396, 600},  // four bits off, no whole subframe: rejected
        {402, 100, 0, 400, 606},   // 302 below: one subframe later, 6 s on
        {100, 398, 0, 98, 594},    // 298 above: one subframe back
        {400, 250, -3, 250, 600},  // 150 off: half a subframe, rounded away, still 150 off
        {700, 98, 0, 698, 612},    // two subframes
    };
    for (const Case& c : cases) {
        int16_t index = c.index;
        double seconds = 600;
        EXPECT_EQ(FmTimeAlignHow(c.first, &index, &seconds), c.rc) << c.first << " " << c.index;
        if (c.rc == 0) {
            EXPECT_EQ(index, c.moved) << c.first << " " << c.index;
            EXPECT_DOUBLE_EQ(seconds, c.seconds);
        }
    }
}

TEST(TimeChoice, CaptureStartBeforeTheWeekStartWrapsToTheWeekEnd)
{
    // TLM of the week's first subframe 10 bits in: the capture started 0.2 s
    // (less travel) before the week began.
    const double t = FmTimeFromHow(0.0, 0.0f, 9, 0);
    EXPECT_NEAR(t, 604800.0 - 0.2 + 0.075, 1e-9);
    EXPECT_NEAR(FmTimeFromHow(6.0, 0.0f, 9, 0), 6.0 - 0.2 + 0.075, 1e-9);
    EXPECT_NEAR(FmTimeFromHow(6.0, 0.0f, 9, 40), 6.0 - 0.2 + 0.075 - 0.040, 1e-9);  // the AGC lead
}

TEST_F(TimeFromBitsTest, SlotsDecodedFollowTheChannelCount)
{
    // The noise reference takes one channel; at most four slots.
    struct Case {
        uint16_t channels;
        int32_t slots;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{4, 3}, Case{6, 4}, Case{16, 4}}) {
        data_->snapRequest.channelCount = c.channels;
        int32_t admitted = 0;
        for (int32_t k = 0; k < 8; ++k) admitted += CalculateTimeDecodingSMCond(nullptr, data_, k, 0);
        EXPECT_EQ(admitted, c.slots) << c.channels;
        EXPECT_EQ(CalculateTimeDecodingSMCond(nullptr, data_, c.slots, 0), 0);
    }
}

TEST_F(TimeFromBitsTest, TwoSatellitesGiveTheTimeWithinTwentyFiveMilliseconds)
{
    std::mt19937 rng(11);
    const SkySat sats[] = {{5, 0.0712, 14.0, 42.0}, {17, 0.0786, -9.0, 40.0}};
    Request(3, 3.4, 123000000);  // 2 satellites and the noise channel; the engine 3.4 s off
    AddSatellite(0, sats[0], rng);
    AddSatellite(1, sats[1], rng);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.howFound = 1;
    rig_.reading = VlHardwareTimeRef{.ticks = 99999, .week = 2300, .seconds = 345620, .nanoseconds = 5};

    ASSERT_EQ(VlCalculateTimeRun(data_, pad_.data(), static_cast<uint32_t>(pad_.size())), 0);

    ASSERT_EQ(a.timeResultCount, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        // Each satellite's own error is its travel time against the nominal.
        EXPECT_NEAR(a.timeResults[i], kCaptureStart + 0.075 - sats[i].travelS, 0.0015) << i;
        EXPECT_NEAR(a.timeResults[i], kCaptureStart, 0.025) << i;
        EXPECT_GE(a.timeSync[i].howBitIndex, 0);
    }
    EXPECT_EQ(a.timeSynchronized.load(), 1);
    EXPECT_EQ(a.timeAnalysisStarted.load(), 1);
    // The calibration: the capture's start tick and the decoded time.
    const VlHardwareTimeRef& cal = data_->calibrationTime;
    EXPECT_EQ(cal.ticks, 77777u);
    EXPECT_EQ(cal.week, 2300);
    const double decoded = cal.seconds + cal.nanoseconds * 1e-9;
    EXPECT_NEAR(decoded, kCaptureStart, 0.025);
    // Only whole milliseconds move: the request's sub-millisecond part stays.
    EXPECT_EQ(cal.nanoseconds % 1000000u, 123000000u % 1000000u);
    EXPECT_EQ(a.timeSyncDeltaSeconds, static_cast<int32_t>(cal.seconds) - 345615);
    EXPECT_EQ(data_->service.captureStart.first.seconds, cal.seconds);
    uint32_t uncertaintyMs = 0;
    VlTimeOffsetGetMS(&data_->calibrationUncertainty, &uncertaintyMs);
    EXPECT_EQ(uncertaintyMs, 10u);
    // The engine clock reads what the hardware reads now against the reference.
    AgpsTime now{};
    VlTimeSystemGet(&now);
    EXPECT_EQ(now.week, 2300);
    EXPECT_NEAR(static_cast<double>(now.seconds), 345620.0, 2.0);
    EXPECT_EQ(VlTimeCalculationOf(data_)->running.load(), 0);
}

TEST_F(TimeFromBitsTest, OneDecodedSatelliteIsUsedAlone)
{
    std::mt19937 rng(12);
    Request(2, -1.9, 0);
    AddSatellite(0, {9, 0.0745, 3.0, 43.0}, rng);
    VlAutonomousOf(data_)->howFound = 1;
    ASSERT_EQ(VlCalculateTimeRun(data_, pad_.data(), static_cast<uint32_t>(pad_.size())), 0);
    const VlHardwareTimeRef& cal = data_->calibrationTime;
    EXPECT_NEAR(cal.seconds + cal.nanoseconds * 1e-9, kCaptureStart, 0.0025);
}

TEST_F(TimeFromBitsTest, SlotsNotValidOrWithoutStripAreSkipped)
{
    std::mt19937 rng(13);
    Request(4, 0.5, 0);
    AddSatellite(0, {3, 0.0700, 5.0, 42.0}, rng);
    AddSatellite(1, {8, 0.0800, 5.0, 42.0}, rng);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.timeSync[2] = TimeSyncSatSlot{};  // no strip slot
    a.timeSync[2].prn = 30;
    a.timeSync[2].notValid = 1;
    a.timeSync[2].blockCount = 13;
    a.timeSync[2].howBitIndex = -1;
    a.howFound = 0;
    a.timeSync[1].blockCount = 5;  // fewer blocks than needed and the HOW not found: stays not valid
    ASSERT_EQ(VlCalculateTimeRun(data_, pad_.data(), static_cast<uint32_t>(pad_.size())), 0);
    EXPECT_EQ(a.timeResultCount, 1u);
    EXPECT_EQ(a.timeSync[0].notValid, 0);
    EXPECT_EQ(a.timeSync[1].notValid, 1);
    EXPECT_EQ(a.timeSync[1].howBitIndex, -1);
    EXPECT_EQ(a.timeSync[2].howBitIndex, -1);
}

TEST_F(TimeFromBitsTest, NoDecodedSatelliteLeavesTheTimeUnset)
{
    Request(3, 0.0, 0);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    const VlHardwareTimeRef before = data_->calibrationTime;
    ASSERT_EQ(VlCalculateTimeRun(data_, pad_.data(), static_cast<uint32_t>(pad_.size())), -6);
    EXPECT_EQ(a.timeSynchronized.load(), 0);
    EXPECT_EQ(a.timeAnalysisStarted.load(), 1);
    EXPECT_EQ(data_->calibrationTime.seconds, before.seconds);
    // The analysis runs once per mode run.
    ASSERT_EQ(VlCalculateTimeRun(data_, pad_.data(), static_cast<uint32_t>(pad_.size())), 0);
    EXPECT_EQ(a.timeSynchronized.load(), 0);
}

TEST_F(TimeFromBitsTest, SmallWorkPadsAreRefused)
{
    Request(3, 0.0, 0);
    for (uint32_t size : {1000u, FM_TIME_BIT_JOB_BYTES}) {
        std::vector<uint8_t> pad(size);
        EXPECT_EQ(VlCalculateTimeRun(data_, pad.data(), size), -5) << size;
        EXPECT_EQ(VlTimeCalculationOf(data_)->running.load(), 0) << size;
    }
    // Nothing lent (the flow manager's run): the engine's navigation pad, here none.
    uint8_t* const saved = data_->workPad;
    const uint32_t savedSize = data_->workPadSize;
    data_->workPad = nullptr;
    data_->workPadSize = 0;
    EXPECT_EQ(VlStateMachineRun(&kVlCalculateTimeMachine, data_, 0, nullptr, nullptr), -5);
    data_->workPad = saved;
    data_->workPadSize = savedSize;
    EXPECT_EQ(VlTimeCalculationOf(data_)->running.load(), 0);
}

TEST_F(TimeFromBitsTest, MillisecondCorrectionCarriesAcrossTheSecond)
{
    // The request's nanoseconds near the end of a second, the decoded time
    // just past the next: the reference's nanoseconds stay below a second.
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    data_->snapRequest.startStamp =
        VlHardwareTimeRef{.ticks = 5, .week = 2300, .seconds = 1000, .nanoseconds = 999800000};
    a.timeResults[0] = 1001.0003;
    a.timeResultCount = 1;
    ASSERT_EQ(AnalyzeTimeResults(nullptr, data_, 0), 0);
    const VlHardwareTimeRef& cal = data_->calibrationTime;
    EXPECT_LT(cal.nanoseconds, 1000000000u);
    EXPECT_NEAR(cal.seconds + cal.nanoseconds * 1e-9, 1001.0003, 0.0006);
    EXPECT_EQ(cal.nanoseconds % 1000000u, 800000u);
}

TEST_F(TimeFromBitsTest, TheWeekFollowsTheRequestAndWeekZeroStays)
{
    // A cold start times its captures on the chip's own clock (week 0, a
    // minute in); the decoded time of week belongs to no known week yet.
    struct Case {
        uint16_t week;
        uint32_t seconds;
        double decoded;
        uint16_t wantWeek;
        uint32_t wantSeconds;
    };
    const Case cases[] = {
        {0, 65, 522033.9005, 0, 522033},        // no time known: no week to move below 0
        {0, 10, 604799.5005, 0, 604799},        // nor at the week's end
        {2300, 604799, 0.5005, 2301, 0},        // across the week's end: the next week
        {2300, 10, 604799.5005, 2299, 604799},  // back across it: the previous week
        {2300, 345600, 345603.2505, 2300, 345603},
    };
    for (const Case& c : cases) {
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        ASSERT_EQ(AnalyzeOne(c.week, c.seconds, 500000, c.decoded), 0) << c.decoded;
        const VlHardwareTimeRef& cal = data_->calibrationTime;
        EXPECT_EQ(cal.week, c.wantWeek) << c.decoded;
        EXPECT_EQ(cal.seconds, c.wantSeconds) << c.decoded;
        // Whole milliseconds moved, the request's half millisecond kept.
        EXPECT_EQ(cal.nanoseconds / 1000000u, static_cast<uint32_t>(std::floor(std::fmod(c.decoded, 1.0) * 1e3)))
            << c.decoded;
        EXPECT_EQ(cal.nanoseconds % 1000000u, 500000u) << c.decoded;
        EXPECT_EQ(a.timeSynchronized.load(), 1);
    }
}

// A millisecond correction that carries the second to the week's end (or
// borrows it below the week's start) moves the week, and the delta the stored
// times move by is the time between request and result, never a week's worth.
TEST_F(TimeFromBitsTest, CarryAcrossTheWeeksEndMovesTheWeek)
{
    struct Case {
        uint32_t seconds, nanoseconds;  // request, week 2300
        double decoded;
        uint16_t wantWeek;
        uint32_t wantSeconds, wantNanoseconds;
        int32_t wantDeltaSeconds;
    };
    const Case cases[] = {
        {604799, 200000, 604799.9999, 2301, 0, 200000, 1},         // carried to the next week
        {0, 900000, 0.0, 2299, 604799, 999900000, -1},             // borrowed from the previous one
        {604799, 500000, 0.5005, 2301, 0, 500500000, 1},           // decoded past the week's end
        {3, 500000, 604799.5005, 2299, 604799, 500500000, -4},     // decoded before its start
        {345600, 500000, 345603.2505, 2300, 345603, 250500000, 3}, // within the week
    };
    for (const Case& c : cases) {
        ASSERT_EQ(AnalyzeOne(2300, c.seconds, c.nanoseconds, c.decoded), 0) << c.decoded;
        const VlHardwareTimeRef& cal = data_->calibrationTime;
        EXPECT_EQ(cal.week, c.wantWeek) << c.decoded;
        EXPECT_EQ(cal.seconds, c.wantSeconds) << c.decoded;
        EXPECT_EQ(cal.nanoseconds, c.wantNanoseconds) << c.decoded;
        EXPECT_EQ(VlAutonomousOf(data_)->timeSyncDeltaSeconds, c.wantDeltaSeconds) << c.decoded;
    }
}

TEST_F(TimeFromBitsTest, ExactlyOneOfTwoThreadsTakesThePendingCalculation)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    for (int round = 0; round < 2000; ++round) {
        a.timeCalculationPending = 1;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        int taken[2] = {0, 0};
        auto racer = [&](int i) {
            ready.fetch_add(1);
            while (!go.load()) {}
            taken[i] = VlTimeCalculationTake(data_);
        };
        std::thread t0(racer, 0);
        std::thread t1(racer, 1);
        while (ready.load() < 2) {}
        go = true;
        t0.join();
        t1.join();
        ASSERT_EQ(taken[0] + taken[1], 1) << "round " << round;
        ASSERT_EQ(a.timeCalculationPending.load(), 0);
    }
    // Nothing pending, or the analysis started: nobody takes it.
    EXPECT_EQ(VlTimeCalculationTake(data_), 0);
    a.timeCalculationPending = 1;
    a.timeAnalysisStarted = 1;
    EXPECT_EQ(VlTimeCalculationTake(data_), 0);
}

TEST_F(TimeFromBitsTest, ARunWhileAnotherGoesEndsAtOnce)
{
    std::mt19937 rng(14);
    Request(2, 0.0, 0);
    AddSatellite(0, {9, 0.0745, 3.0, 43.0}, rng);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.howFound = 1;
    VlTimeCalculationOf(data_)->running = 1;  // another thread's run
    EXPECT_EQ(VlCalculateTimeRun(data_, pad_.data(), static_cast<uint32_t>(pad_.size())), -3);
    EXPECT_EQ(a.timeResultCount, 0u);
    EXPECT_EQ(a.timeAnalysisStarted.load(), 0);
    EXPECT_EQ(VlTimeCalculationOf(data_)->running.load(), 1);  // still the other run's
}

TEST_F(TimeFromBitsTest, TwoThreadsRunTheCalculationOnceBetweenThem)
{
    std::mt19937 rng(15);
    Request(2, 0.7, 0);
    AddSatellite(0, {21, 0.0731, -6.0, 43.0}, rng);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.howFound = 1;
    a.timeCalculationPending = 1;
    std::vector<uint8_t> pads[2] = {pad_, pad_};
    std::atomic<int> runs{0};
    std::atomic<bool> go{false};
    auto runner = [&](int i) {
        while (!go.load()) {}
        if (VlTimeCalculationTake(data_) != 0) {
            runs.fetch_add(1);
            VlCalculateTimeRun(data_, pads[i].data(), static_cast<uint32_t>(pads[i].size()));
        }
    };
    std::thread t0(runner, 0);
    std::thread t1(runner, 1);
    go = true;
    t0.join();
    t1.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(a.timeResultCount, 1u);
    EXPECT_EQ(a.timeSynchronized.load(), 1);
}

TEST(CalculateTimeTables, StatesInOrder)
{
    const char* outer[] = {"UpdateValidSatAndSafeBits", "CalculateTimeInitilize",
                           "CalculateTimeDecodingSM",   "DummyState",
                           "AnalyzeTimeResults",        "StateMachineTermination"};
    ASSERT_EQ(kVlCalculateTimeMachine.numStates, 6);
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(kVlCalculateTimeMachine.pStates[i].name, outer[i]);
    EXPECT_EQ(kVlCalculateTimeMachine.pStates[2].kind, VL_STATE_KIND_MACHINE);
    EXPECT_EQ(kVlCalculateTimeMachine.pStates[2].action.pMachine, &kVlCalculateTimeDecodingMachine);
    const char* inner[] = {"FindDeltaForTheFirstBit", "DetectingTheBitsNew", "DecodeTheBits", "SaveTimeResults",
                           "StateMachineTermination"};
    ASSERT_EQ(kVlCalculateTimeDecodingMachine.numStates, 5);
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(kVlCalculateTimeDecodingMachine.pStates[i].name, inner[i]);
}

}  // namespace
