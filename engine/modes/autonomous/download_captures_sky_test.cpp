// A subframe capture on the simulated sky: DownloadSubFrameSM run whole over
// a simulated chip that correlates the channels the capture programs, with
// the default block detection and strip cut. Each satellite's strip, saved
// block by block into its collecting slot, is checked against the
// scenario's own data bits over the whole capture, and its first measurement
// against the scenario's code phase and Doppler.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/acquisition/sim_tests/strip_sky.h"
#include "engine/acquisition/strip_cut.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/dsp/fixed_point.h"
#include "engine/dsp/trig.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/download_captures.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

// The satellite choice, the true geometry, the start stamp, the simulated strip and the expected
// bits are all taken at this instant. Moving one without the others would shift the code phases
// and the bit edge that the checks compare.
constexpr double kStartRx = 3.0;  // receiver s after the scenario start
// Added to the true Doppler in the download list, so the capture is programmed 6 Hz high and the
// measured offset should come out near -6 Hz.
constexpr double kDopplerErrorHz = 6.0;

// What the simulated chip and the test share. The request hook makes the strip and records its
// channel and gate counts; the block wait hook needs both counts to find where a block begins in
// the strip.
struct ChipSky {
    sim::SimWorld world;
    std::vector<uint8_t> strip;
    int channels = 0;
    int gates = 0;
    std::vector<int> blocksDelivered;
    int processJobs = 0;
};
// The hooks are lambdas without captures, so they reach the test's local ChipSky through this
// pointer. It must be set before the machine runs and is cleared in TearDown.
ChipSky* gSky = nullptr;

// The two highest satellites of the scenario's sky at the capture start.
std::vector<int> HighestPrns()
{
    std::vector<int> all;
    for (int prn = 1; prn <= 30; ++prn) all.push_back(prn);
    sim::SimWorld w;
    // An empty list on failure makes the caller's check for two satellites fail, so the test stops
    // before it indexes the list.
    if (!acqtest::SkyWorld(w, all, std::vector<double>(all.size(), 45.0), 1)) return {};
    std::vector<std::pair<double, int>> up;
    for (const sim::SimEphemeris& e : w.satellites) {
        sim::SimSatTruth t{};
        // The elevation is negated so that the plain ascending sort puts the highest satellite
        // first: 70 and 40 degrees become -70 and -40. Satellites at 15 degrees or lower are
        // dropped.
        if (sim::SimSatelliteAt(w, e, kStartRx, t) && t.elevation > 15.0) up.emplace_back(-t.elevation, e.prn);
    }
    std::sort(up.begin(), up.end());
    std::vector<int> prns;
    for (size_t i = 0; i < up.size() && i < 2; ++i) prns.push_back(up[i].second);
    return prns;
}

class DownloadCapturesSkyTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        // The default block detection and strip cut do real arithmetic on the simulated strip
        // here, so the fixed-point and trigonometry setup has to succeed first.
        ASSERT_EQ(VlMathFixedInit(), 0);
        ASSERT_EQ(VlMathTrigInit(), 0);
        VlAutonomousReset();
        VlAutonomousVerifyReset(data_);
        VlFindHowReset(data_);
        data_->agcByte = 0;
        // A cancel request left set would end the capture with -104 at its first block.
        data_->snapCancel = 0;
        data_->multiSnapMask = 0;
        data_->stateFlags = 0;
        data_->snrScaleCount = 0;
        // The final check looks for claimed slots by PRN, so a slot left claimed earlier could be
        // mistaken for one of this capture.
        for (FmStripJobSlot& s : data_->strips.slots) s.job.state = VL_JOB_STATE_FREE;
    }
    void TearDown() override
    {
        VlAutonomousReset();
        VlAutonomousVerifyReset(data_);
        VlFindHowReset(data_);
        gSky = nullptr;
        VlModeTest::TearDown();
    }
    // Held by the fixture because gVlModeSeams still points to it when the test body has returned.
    VlModeSeams seams_{};
};

TEST_F(DownloadCapturesSkyTest, SubframeCaptureCollectsEachSatellitesStripOverEveryBlock)
{
    const std::vector<int> prns = HighestPrns();
    ASSERT_EQ(prns.size(), 2u);
    ChipSky sky;
    gSky = &sky;
    ASSERT_TRUE(acqtest::SkyWorld(sky.world, prns, {46, 44}, 41));
    // 604800 is the number of seconds in a week: the remainder gives the second of the week, and
    // the quotient below gives the week number.
    const double trueStart = static_cast<double>(sky.world.sc.startWhole % 604800) + kStartRx;
    FmSnapRequest& r = data_->snapRequest;
    r = FmSnapRequest{};
    r.startStamp = VlHardwareTimeRef{.ticks = 99,
                                     .week = static_cast<uint16_t>(sky.world.sc.startWhole / 604800),
                                     .seconds = static_cast<uint32_t>(std::floor(trueStart)),
                                     .nanoseconds = static_cast<uint32_t>((trueStart - std::floor(trueStart)) * 1e9)};
    // The download list: each satellite seen at the capture start, its
    // Doppler 6 Hz off; both want their bit edge (a 3072-ms capture).
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    // Index 3 is past the subframes with a due mask, so the length is the short 3072 ms and the
    // bit-sync mask alone decides which satellites get a slot.
    a.downloadTargetSubframe = 3;
    std::vector<sim::SimSatTruth> truth(prns.size());
    for (size_t k = 0; k < prns.size(); ++k) {
        ASSERT_TRUE(sim::SimSatelliteAt(sky.world, *acqtest::FindSat(sky.world, prns[k]), kStartRx, truth[k]));
        SVDataCoarse& m = a.download.list.measurements[a.download.list.count++];
        m = SVDataCoarse{};
        m.prn = static_cast<uint8_t>(prns[k]);
        m.codePhase = static_cast<float>(truth[k].codePhase);
        m.doppler = static_cast<float>(truth[k].doppler + kDopplerErrorHz);
        m.snr = 20.0f;
        // Seen exactly at the capture start, so propagation over zero seconds leaves the true code
        // phase unchanged.
        a.download.downloadLastSeenTime[prns[k] - 1] = VlModeGpsTime(r.startStamp);
        a.bitSyncRequiredMask.fetch_or(1u << (prns[k] - 1));
    }
    // Room for both the block detection's and the strip cut's work areas, plus 64 KiB to spare.
    std::vector<uint8_t> pad(STCNC_MemSize() + CutStripMngr_MemSize() + (64u << 10));
    uint8_t* const savedPad = data_->workPad;
    const uint32_t savedSize = data_->workPadSize;
    data_->workPad = pad.data();
    data_->workPadSize = static_cast<uint32_t>(pad.size());

    seams_ = *gVlModeSeams;
    // The chip: the strip of the programmed channels, made when the capture is asked for.
    seams_.requestSnap = [](VlAgpsData* p, uint8_t, FmAidingHelper helper) -> int32_t {
        // The helper must run first: it fills the channel list from which the strip is then
        // simulated.
        const int32_t rc = helper(p);
        if (rc < 0) return rc;
        const FmSnapRequest& q = p->snapRequest;
        sim::SimStripParams sp;
        sp.startRx = kStartRx;
        sp.timeSamples = static_cast<int>(q.snapLength);
        sp.spanMs = 1;
        sp.gates = q.geometry.corr.rangeGates;
        sp.seed = 23;
        for (uint16_t c = 0; c < q.channelCount; ++c) {
            const FmSnapChannel& ch = q.channels[c];
            sim::SimStripChannel s;
            // Every channel on the noise reference PRN, the padding ones included, is handed to
            // the simulator as PRN 0 and not as a satellite of the sky.
            s.prn = ch.prn == q.noiseReferencePrn ? 0 : static_cast<int>(ch.prn);
            s.carrierHz = ch.doppler;
            s.windowChips = ch.codePhase;
            s.migrationPeriodMs = ch.rangeMigration;
            s.shift = 2;
            sp.channels.push_back(s);
        }
        gSky->channels = q.channelCount;
        gSky->gates = q.geometry.corr.rangeGates;
        std::string error;
        return sim::SimStrip(gSky->world, sp, gSky->strip, error) ? 0 : -1;
    };
    seams_.waitSnapBlock = [](VlAgpsData* p, uint32_t, uint32_t block, const void** ppData) -> int32_t {
        // Two bytes per complex sample: 2 x 7 channels x 15 gates x 512 ms = 107520 bytes a block.
        const size_t blockBytes = static_cast<size_t>(2) * gSky->channels * gSky->gates * p->snapRequest.blockLength;
        // A block past the strip's end is reported as a failed wait, which stops the block loop.
        if ((block + 1) * blockBytes > gSky->strip.size()) return -4104;
        gSky->blocksDelivered.push_back(static_cast<int>(block));
        *ppData = gSky->strip.data() + block * blockBytes;
        return 0;
    };
    seams_.downloadSubFrameProcessJobs = [](void*, void*, int32_t prev) -> int32_t {
        ++gSky->processJobs;
        VlLogFlushResume();
        return prev;
    };
    seams_.sendInitialPositionJob = [](void*, void*, int32_t prev) -> int32_t { return prev; };
    seams_.autonomousPause = [](VlAgpsData*, uint32_t) -> int32_t { return 0; };
    gVlModeSeams = &seams_;

    VlStateMachineRun(&kVlDownloadSubFrameMachine, data_, 0, nullptr, nullptr);
    // The work area is put back before the first check that can leave the test early, as pad is
    // freed on return.
    data_->workPad = savedPad;
    data_->workPadSize = savedSize;

    EXPECT_EQ(r.snapLength, 3072u);
    EXPECT_EQ(sky.blocksDelivered.size(), 6u);
    EXPECT_EQ(sky.processJobs, 1);
    EXPECT_EQ(r.channelCount, 7) << "2 satellites, 2 noise channels, padded to a group of 7";
    for (size_t k = 0; k < prns.size(); ++k) {
        SCOPED_TRACE(prns[k]);
        int32_t index = -1;
        // A slot counts only while it is claimed for this PRN; with none found the index stays -1
        // and the check below stops the test.
        for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
            const FmStripJobSlot& s = data_->strips.slots[i];
            if (s.prn == prns[k] && s.job.state.load() == FM_STRIP_SLOT_CLAIMED) index = i;
        }
        ASSERT_GE(index, 0);
        const FmHowStripInfo& info = VlFindHowOf(data_)->strips[index];
        EXPECT_EQ(a.stripSubframe[index], 3);
        EXPECT_EQ(a.stripCaptureMs[index], 3072u);
        EXPECT_EQ(info.blockCount, 6);
        EXPECT_EQ(info.earlyBlocks, 6) << "measured in every block";
        EXPECT_EQ(info.firstBlockFlag, 1);
        EXPECT_LT(std::fabs(acqtest::ChipError(info.codePhase, truth[k].codePhase)), 0.25);
        // The programmed Doppler is the truth plus 6 Hz, so a perfect measurement gives -6 + 6 = 0
        // here.
        EXPECT_LT(std::fabs(info.dopplerOffsetHz + kDopplerErrorHz), 15.0) << "measured minus programmed";

        // The saved strip: consecutive 20-ms sums turn over where the
        // scenario's data bits change, in every block of the capture.
        uint8_t bits[VL_SNAP_EXPECTED_BITS * 3] = {};
        int edge = 0;
        // 3072 / 20 gives 153 whole bits; one is given up because the first edge may lie up to a
        // bit into the capture. With an edge at 19 ms, 152 bits end at 3059 ms.
        const int count = 3072 / 20 - 1;
        ASSERT_LE(count, static_cast<int>(sizeof bits));
        acqtest::SkyExpectedBits(sky.world, *acqtest::FindSat(sky.world, prns[k]), kStartRx, count, false, bits, &edge);
        // The slot's blocks lie one after another, so they are read as one array whose index is
        // the millisecond from the capture start.
        const auto* cut = reinterpret_cast<const ComplexS8*>(&data_->strips.slots[index].blocks[0][0]);
        int agree = 0;
        int compared = 0;
        std::vector<int> comparedPerBlock(6, 0);
        double prevRe = 0;
        double prevIm = 0;
        for (int b = 0; edge + (b + 1) * 20 <= 3072 && b < count; ++b) {
            double re = 0;
            double im = 0;
            for (int t = edge + b * 20; t < edge + (b + 1) * 20; ++t) {
                re += cut[t].re;
                im += cut[t].im;
            }
            if (b > 0) {
                // A negative dot product means that the phase turned by more than 90 degrees
                // between two sums. The unknown carrier phase cancels out, and a 6-Hz error turns
                // only 0.12 cycle, about 43 degrees, in 20 ms.
                const bool turned = prevRe * re + prevIm * im < 0;
                const bool truthTurned = bits[b] != bits[b - 1];
                agree += turned == truthTurned ? 1 : 0;
                ++compared;
                // A bit is counted in the block where it starts: with an edge at 7 ms, bit 25
                // starts at 507 ms and belongs to block 0 although it ends in block 1.
                ++comparedPerBlock[(edge + b * 20) / 512];
            }
            prevRe = re;
            prevIm = im;
        }
        ASSERT_GT(compared, 140);
        EXPECT_GE(agree, compared - 3) << "bit changes over the whole capture";
        // A block holds about 25 bits, so a block that was lost or cut into the wrong place cannot
        // hide behind the total.
        for (int blk = 0; blk < 6; ++blk) EXPECT_GT(comparedPerBlock[blk], 20) << "block " << blk;
        bool tailEmpty = true;
        // Looks at the place of a seventh block, index 6, which the six-block capture must not
        // write.
        for (int t = 3072; t < 3072 + 512; ++t) tailEmpty = tailEmpty && cut[t].re == 0 && cut[t].im == 0;
        EXPECT_TRUE(tailEmpty) << "nothing past the capture";
    }
}

}  // namespace

#endif  // SKYTRACE_HAVE_VLBDRV
