// These tests drive the simulated chip, which the phone's build lacks.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/core/snap_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "engine/core/engine_messages.h"
#include "engine/core/snap_test_rig.h"

namespace {

constexpr double kTicksPerSecond = 16368000.0;  // the chip's TCXO without drift
constexpr double kGridPhase = 0.68;             // s: every capture grid is shifted by it

// b - a in seconds, exact to the nanosecond.
double Seconds(const VlHardwareTimeRef& a, const VlHardwareTimeRef& b)
{
    const int64_t whole = (int64_t{b.week} - a.week) * 604800 + (int64_t{b.seconds} - a.seconds);
    return static_cast<double>(whole) + (static_cast<double>(b.nanoseconds) - a.nanoseconds) * 1e-9;
}

// Seconds of the stamp past its grid point (grid in s, phase offset in s).
double OffGrid(const VlHardwareTimeRef& r, double grid, double phase)
{
    double t = std::fmod(r.seconds + r.nanoseconds * 1e-9 - phase, grid);
    if (t < 0) t += grid;
    return std::fmin(t, grid - t);
}

bool AnyNonZero(const void* p, size_t bytes)
{
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < bytes; ++i) {
        if (b[i] != 0) return true;
    }
    return false;
}

}  // namespace

using SnapService = FmChipTest;

TEST_F(SnapService, RawCaptureStartsOnTheGridAndDeliversSamples)
{
    RawRequest();
    const VlHardwareTimeRef ref = data_->engineTime;
    ASSERT_EQ(FmRequestSnap(Data(), 1, nullptr), 0);
    const VlHardwareTimeRef& start = data_->snapRequest.startStamp;
    EXPECT_LT(OffGrid(start, 1.0, kGridPhase), 1e-6);
    // ticks and GPS time of the stamp agree at the undrifted TCXO rate
    const double dt = Seconds(ref, start);
    EXPECT_NEAR(static_cast<double>(start.ticks - ref.ticks), dt * kTicksPerSecond, 2.0);
    EXPECT_EQ(data_->snapRequest.agcTimeMs, 0u);
    const VlbdrvCapture armed = VlbdrvLastCapture();
    EXPECT_TRUE(armed.armed);
    EXPECT_EQ(armed.kind, 0);
    EXPECT_EQ(armed.startTick, start.ticks);
    uint32_t address = 0;
    ASSERT_EQ(WaitCapture(&address), 0);
    ASSERT_NE(address, 0u);
    EXPECT_EQ(address, data_->snapBufferVirtual);
    EXPECT_TRUE(AnyNonZero(VlHardwareDataPointer(address), 20 * 1024 * 2 / 8));
    EXPECT_TRUE(FmRecorded().notifications.empty());
}

// The output thread reads the capture's length while "_FM_" fills the next
// request: it sees the length of the capture last requested, never the
// half-filled request (the ThreadSanitizer build reports a read of that).
TEST_F(SnapService, TheOutputSeesTheLengthOfTheCaptureLastRequested)
{
    const auto length = [this] { return gVlAgpsNavOutputServices.snapLength(Data()); };
    std::atomic<bool> done{false};
    std::atomic<uint32_t> odd{0};
    std::thread output([&] {
        while (!done.load()) {
            const uint16_t l = length();
            if (l != 0 && l != 20 && l != 40) odd.fetch_add(1);
        }
    });
    RawRequest(20);
    ASSERT_EQ(FmRequestSnap(Data(), 1, nullptr), 0);
    EXPECT_EQ(length(), 20);
    uint32_t address = 0;
    ASSERT_EQ(WaitCapture(&address), 0);
    data_->snapRequest.snapLength = 3072;  // the next request, not yet made
    EXPECT_EQ(length(), 20);
    RawRequest(40);
    ASSERT_EQ(FmRequestSnap(Data(), 1, nullptr), 0);
    EXPECT_EQ(length(), 40);
    ASSERT_EQ(WaitCapture(&address), 0);
    done = true;
    output.join();
    EXPECT_EQ(odd.load(), 0u);
}

TEST_F(SnapService, StripCaptureWithAgcStartsEarlyAndReadsBackNormalisation)
{
    data_->agcByte = 1;
    FmSnapRequest& r = data_->snapRequest;
    r.snapKind = 1;
    r.snapLength = 100;
    r.gridPeriod = 10;
    r.normalisation = 1;
    r.geometry.corr.rangeGates = 15;
    r.geometry.corr.timeSampleMs = 2;
    r.channelCount = 2;
    r.channels[0].prn = 3;
    r.channels[0].rangeMigration = 32767;
    r.channels[0].normalisation = 5;
    r.channels[1].prn = 9;
    r.channels[1].rangeMigration = 32767;
    r.channels[1].normalisation = 5;
    const VlHardwareTimeRef ref = data_->engineTime;
    ASSERT_EQ(FmRequestSnap(Data(), 1, nullptr), 0);
    EXPECT_EQ(r.agcTimeMs, 20u);  // the chip's settling time with normalisation
    // the GPS time stays on the grid; the chip starts 20 ms before it
    EXPECT_LT(OffGrid(r.startStamp, 1.0, kGridPhase), 1e-6);
    const double gridTicks = static_cast<double>(ref.ticks) + Seconds(ref, r.startStamp) * kTicksPerSecond;
    EXPECT_NEAR(gridTicks - static_cast<double>(r.startStamp.ticks), 0.020 * kTicksPerSecond, 2.0);
    EXPECT_EQ(VlbdrvLastCapture().startTick, r.startStamp.ticks);
    EXPECT_EQ(VlbdrvLastCapture().kind, 1);
    uint32_t address = 0;
    ASSERT_EQ(WaitCapture(&address), 0);
    // The chip's gain per channel (3 for noise alone at 2 ms, less for a
    // strong satellite in view of the live sky), read back into the request.
    const VlbdrvCapture chip = VlbdrvLastCapture();
    ASSERT_GE(chip.channels.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(r.channels[k].normalisation, chip.channels[static_cast<size_t>(k)].shift) << k;
        EXPECT_LE(r.channels[k].normalisation, 3) << k;
    }
    EXPECT_TRUE(AnyNonZero(VlHardwareDataPointer(address), 50 * 2 * 15 * 2));
}

TEST_F(SnapService, HelperFailureAbortsTheCaptureBeforeTheChip)
{
    RawRequest();
    ASSERT_EQ(FmRequestSnap(Data(), 1, [](VlAgpsData*) -> int32_t { return -22; }), -22);
    EXPECT_FALSE(VlbdrvLastCapture().armed);
}

TEST_F(SnapService, UnreachableStartIsReportedAsTimingFailure)
{
    RawRequest();
    data_->snapRequest.gridPeriod = 250;       // 25 s grid
    data_->snapRequest.phaseOffset = -130.0f;  // the next grid point lies 105 to 131 s ahead
    EXPECT_EQ(FmRequestSnap(Data(), 1, nullptr), -3);
    ASSERT_EQ(FmRecorded().notifications.size(), 1u);
    EXPECT_EQ(FmRecorded().notifications[0], FM_NOTIFY_SNAP_TIMING_FAILED);
}

TEST_F(SnapService, MultiSnapMaskSchedulesItsKindsOnTheirGrids)
{
    data_->multiSnapMask = 0x5;  // kinds 0 and 2
    data_->agcByte = 1;
    ASSERT_EQ(FmMultiCallClock(Data()), 0);
    const FmServiceState& s = data_->service;
    ASSERT_EQ(s.scheduleCount, 2u);
    EXPECT_EQ(s.scheduleKinds[0], 0);
    EXPECT_EQ(s.scheduleKinds[1], 2);
    EXPECT_EQ(s.scheduleKinds[2], FM_SNAP_KIND_SINGLE);
    EXPECT_EQ(s.scheduleOrder[2], FM_SNAP_KIND_SINGLE);
    EXPECT_EQ(s.schedulePeriods[0], 10);
    EXPECT_EQ(s.schedulePeriods[1], 60);
    EXPECT_DOUBLE_EQ(s.scheduleOffsets[1], 0.72);
    EXPECT_DOUBLE_EQ(s.scheduleMargins[0], 0.12);  // both rows take the AGC margin
    EXPECT_LT(OffGrid(s.scheduleStamps[0], 1.0, kGridPhase), 1e-6);
    EXPECT_LT(OffGrid(s.scheduleStamps[1], 6.0, kGridPhase - 0.72), 1e-6);
}

// Every kind of the schedule on its own grid: {period s, phase offset s}.
TEST_F(SnapService, EveryScheduledKindStartsOnItsGrid)
{
    const double kinds[11][2] = {{1, 0}, {6, -0.5}, {6, 0.72},   {6, 1.02}, {0.1, 0},  {6, 0.6},
                                 {6, 0}, {3, 0},    {0.1, 0.68}, {6, 1.0},  {6, -0.12}};
    data_->multiSnapMask = 0x7FF;
    data_->agcByte = 0;
    ASSERT_EQ(FmMultiCallClock(Data()), 0);
    const FmServiceState& s = data_->service;
    ASSERT_EQ(s.scheduleCount, 11u);
    EXPECT_EQ(s.scheduleKinds[11], FM_SNAP_KIND_SINGLE);
    for (int k = 0; k < 11; ++k) {
        EXPECT_EQ(s.scheduleKinds[k], k);
        EXPECT_DOUBLE_EQ(s.scheduleMargins[k], 0.1) << k;  // AGC byte off
        EXPECT_LT(OffGrid(s.scheduleStamps[k], kinds[k][0], kGridPhase - kinds[k][1]), 1e-6) << k;
    }
}

// A cancelled capture delivers nothing: the first cancel only quiets the
// recovery, the wait still reports it.
TEST_F(SnapService, CancelledCaptureIsNeverTakenAsData)
{
    RawRequest(200);
    ASSERT_EQ(FmRequestSnap(Data(), 1, nullptr), 0);
    std::thread canceller([&] {
        ASSERT_TRUE(VlbdrvAwaitBlockedWait(5000));
        uint32_t bound = 0;
        VlHardwareSnapCancel(data_->hardware, 200, &bound);
    });
    uint32_t address = 0;
    EXPECT_EQ(WaitCapture(&address), FM_SNAP_CANCELLED);
    canceller.join();
    EXPECT_EQ(data_->service.captureCancelled, 1);
}

TEST(SnapServiceSort, AidingListEndsHighestElevationFirstAndKeepsTies)
{
    struct Case {
        std::vector<uint16_t> elevations;
        std::vector<uint8_t> prnsAfter;
    };
    const Case cases[] = {
        {{500}, {1}},
        {{100, 300, 200, 300}, {2, 4, 3, 1}},
        {{7, 7, 7}, {1, 2, 3}},
        {{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        AgpsAiding list{};
        list.count = static_cast<uint16_t>(c.elevations.size());
        for (size_t i = 0; i < c.elevations.size(); ++i) {
            list.entries[i].prn = static_cast<uint8_t>(i + 1);
            list.entries[i].elevation = c.elevations[i];
        }
        FmSortAidingList(&list);
        for (size_t i = 0; i < c.prnsAfter.size(); ++i) EXPECT_EQ(list.entries[i].prn, c.prnsAfter[i]) << i;
    }
    AgpsAiding wild{};
    wild.count = 400;  // more than the list holds: sorted within its 33 entries
    FmSortAidingList(&wild);
}
#endif  // SKYTRACE_HAVE_VLBDRV
