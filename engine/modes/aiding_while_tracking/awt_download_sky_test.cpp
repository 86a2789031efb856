// An almanac download capture on the simulated sky: the correlator strip of
// two satellites delivered block by block, detected and cut by the capture's
// own block machine; each satellite's slot then holds the navigation data
// bits the sky transmitted, in order across all eleven blocks, which only
// holds when every block's strip sits at its own place.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "engine/acquisition/sim_tests/strip_sky.h"
#include "engine/acquisition/strip_cut.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/dsp/fixed_point.h"
#include "engine/dsp/trig.h"
#include "engine/modes/aiding_while_tracking/awt_download.h"
#include "engine/modes/aiding_while_tracking/awt_download_fix.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/jobs_executor.h"

namespace {

constexpr uint8_t kGates = 15;
constexpr int kSpanMs = 2;
constexpr int kStripMs = 5632;  // eleven whole blocks: the last block's strip is a full one
constexpr uint32_t kCaptureMs = 5320;
constexpr int kBits = 280;
const std::vector<int> kPrns = {7, 12};

struct Sky {
    const uint8_t* bytes = nullptr;
    size_t blockBytes = 0;
};
Sky gSky;

const VlModeSeams* Seams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.requestSnap = [](VlAgpsData*, uint8_t, FmAidingHelper) -> int32_t { return 0; };
        s.waitSnapBlock = [](VlAgpsData*, uint32_t, uint32_t block, const void** ppData) -> int32_t {
            *ppData = gSky.bytes + block * gSky.blockBytes;
            return 0;
        };
        s.filterByElevationCond = [](void*, void*, int32_t, int32_t) -> int32_t { return 0; };
        s.checkAndSaveInitialParams = [](VlAgpsData*, uint32_t) -> int32_t { return 0; };
        return s;
    }();
    return &seams;
}

class AwtDownloadSky : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        ASSERT_EQ(VlMathFixedInit(), 0);
        ASSERT_EQ(VlMathTrigInit(), 0);
        gVlModeSeams = Seams();
        VlAwtStateReset();
        VlDownloadChannelsReset(data_);
        for (FmStripJobSlot& s : data_->strips.slots) s.job.state = VL_JOB_STATE_FREE;
        pad_.assign(std::max(STCNC_MemSize(), CutStripMngr_MemSize()) + 4096, 0);
        savedPad_ = data_->workPad;  // the engine's own pad, given back at the end
        savedPadSize_ = data_->workPadSize;
        savedPadRemaining_ = data_->workPadRemaining;
        data_->workPad = pad_.data();
        data_->workPadSize = static_cast<uint32_t>(pad_.size());
        data_->workPadRemaining = data_->workPadSize;
        data_->agcByte = 0;
        data_->multiSnapMask = 0;
        data_->active.snapDuration = 512;
        data_->active.trackPeriod = 10;
        ASSERT_EQ(VlJobsExecutorCreate(&executor_, 18, nullptr, nullptr), 0);
        data_->jobe = executor_;  // the jobs are queued, never run
    }
    void TearDown() override
    {
        data_->workPad = static_cast<decltype(data_->workPad)>(savedPad_);
        data_->workPadSize = savedPadSize_;
        data_->workPadRemaining = savedPadRemaining_;
        gSky = Sky{};
        data_->jobe = nullptr;
        if (executor_ != nullptr) VlJobsExecutorDestroy(&executor_);
        VlAwtStateReset();
        VlModeTest::TearDown();
    }
    std::vector<uint8_t> pad_;
    VlJobsExecutor* executor_ = nullptr;
    void* savedPad_ = nullptr;
    uint32_t savedPadSize_ = 0;
    uint32_t savedPadRemaining_ = 0;
};

int32_t SlotOf(const VlAgpsData* p, uint8_t prn)
{
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        if (p->strips.slots[i].job.state.load() != VL_JOB_STATE_FREE && p->strips.slots[i].prn == prn) return i;
    }
    return -1;
}

// The sky's strip of the satellites as the capture's channels and blocks.
void LoadSky(VlAgpsData* p, sim::SimWorld& w, acqtest::SkyStrip& strip)
{
    ASSERT_TRUE(acqtest::SkyWorld(w, kPrns, std::vector<double>(kPrns.size(), 45.0), 11));
    std::vector<acqtest::SkySat> sats;
    for (int prn : kPrns) {
        acqtest::SkySat s;
        s.prn = prn;
        s.gateOfTruth = 7.0;
        s.migrationPeriodMs = 0;  // the window follows the code
        sats.push_back(s);
    }
    ASSERT_TRUE(acqtest::SkyMakeStrip(w, sats, kSpanMs, kGates, kStripMs, 5, strip));
    const size_t channels = strip.channels.size();
    gSky.bytes = strip.bytes.data();
    gSky.blockBytes = (512 / kSpanMs) * channels * kGates * 2;
    ASSERT_GE(strip.bytes.size(), 11 * gSky.blockBytes);
    FmSnapRequest& r = p->snapRequest;
    r.channelCount = static_cast<uint16_t>(channels);
    for (size_t c = 0; c < channels; ++c) r.channels[c] = strip.channels[c];
    r.geometry.corr.rangeGates = kGates;
    r.geometry.corr.timeSampleMs = kSpanMs;
    r.startStamp = VlHardwareTimeRef{
        .ticks = 77, .week = strip.time.week, .seconds = strip.time.seconds, .nanoseconds = strip.time.nanoseconds};
}

// The fix's detection over 512-ms blocks of the capture, no expected bits.
void FixDetectionWithoutBits(VlAgpsData* p, const acqtest::SkyStrip& strip)
{
    FmSnapRequest& r = p->snapRequest;
    r.snapLength = kCaptureMs;
    r.blockLength = 512;
    for (size_t c = 0; c < strip.channels.size(); ++c) r.channels[c].expectedBitCount = 0;
    VlModeRecordOf(p)->track.requestIntegrationMs = 512;
    VlDownloadChannelsOf(p)->predictedChannelCount = static_cast<uint32_t>(kPrns.size());
}

// The PRNs the detection found (in its order), each checked to lie within a
// chip of where the sky put it at the capture's start.
std::vector<int> FoundAtTheTruth(const RawResults& set, const acqtest::SkyStrip& strip)
{
    std::vector<int> found;
    for (uint32_t i = 0; i < set.count; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        if (m.status != 0 && m.status != 3) continue;
        found.push_back(m.prn);
        for (size_t k = 0; k < kPrns.size(); ++k) {
            if (kPrns[k] != m.prn) continue;
            EXPECT_LT(std::fabs(acqtest::ChipError(m.codePhase, strip.truthStart[k].codePhase)), 1.0) << m.prn;
        }
    }
    return found;
}

TEST_F(AwtDownloadSky, AlmanacCaptureKeepsEachSatellitesBitsAcrossTheBlocks)
{
    sim::SimWorld w;
    acqtest::SkyStrip strip;
    LoadSky(data_, w, strip);
    ASSERT_FALSE(HasFatalFailure());
    VlAwtStateOf(data_)->currentPage = 13;
    VlDownloadChannelsOf(data_)->captureSubframeIndex = 4;

    ASSERT_GE(VlStateMachineRun(&kVlAwtHandleAlmanacSFMachine, data_, 0, nullptr, nullptr), 0);

    for (size_t k = 0; k < kPrns.size(); ++k) {
        const auto prn = static_cast<uint8_t>(kPrns[k]);
        SCOPED_TRACE(prn);
        const int32_t s = SlotOf(data_, prn);
        ASSERT_GE(s, 0);
        const FmStripJobSlot& slot = data_->strips.slots[s];
        const VlAwtState::SlotHeader& h = VlAwtStateOf(data_)->slotHeaders[s];
        EXPECT_EQ(slot.job.state.load(), VL_JOB_STATE_QUEUED);
        EXPECT_EQ(slot.job.type, 4);  // the almanac job of subframe 5
        EXPECT_EQ(h.blockCounter, 11);
        EXPECT_EQ(h.page, 13);
        EXPECT_EQ(h.subframeIndex, 4);
        EXPECT_EQ(slot.startTime.seconds, strip.time.seconds);
        EXPECT_LT(std::fabs(slot.dopplerCorrection), 40.0f);  // the channel sat on the truth's carrier
        // The sky's data bits against the slot's strip, bit by bit (each
        // bit's sign against the one before, the carrier phase being free).
        uint8_t bits[kBits];
        int edge = 0;
        acqtest::SkyExpectedBits(w, *acqtest::FindSat(w, kPrns[k]), 3.0, kBits, false, bits, &edge);
        const auto* samples = reinterpret_cast<const ComplexS8*>(&slot.blocks[0][0]);
        std::vector<std::complex<double>> sums;
        for (int b = 0; edge + 20 * (b + 1) <= static_cast<int>(kCaptureMs); ++b) {
            std::complex<double> sum = 0.0;
            const int first = (edge + 20 * b + kSpanMs - 1) / kSpanMs;
            const int last = (edge + 20 * (b + 1)) / kSpanMs;
            for (int i = first; i < last; ++i) sum += std::complex<double>(samples[i].re, samples[i].im);
            sums.push_back(sum);
        }
        ASSERT_GT(sums.size(), 250u);
        int wrong = 0;
        for (size_t b = 1; b < sums.size(); ++b) {
            const bool same = (sums[b] * std::conj(sums[b - 1])).real() > 0.0;
            if (same != (bits[b] == bits[b - 1])) ++wrong;
        }
        EXPECT_LE(wrong, 2) << "of " << sums.size() << " bits";
    }
}

// The fix's detection of a block without expected bits: only the
// non-coherent correlation runs, every satellite is found where the sky put
// it, and a noise reference (the TLM capture's, or this capture's own) is
// left out.
TEST_F(AwtDownloadSky, FixDetectionWithoutBitsIsNonCoherent)
{
    sim::SimWorld w;
    acqtest::SkyStrip strip;
    LoadSky(data_, w, strip);
    ASSERT_FALSE(HasFatalFailure());
    FmSnapRequest& r = data_->snapRequest;
    FixDetectionWithoutBits(data_, strip);
    struct Case {
        uint8_t tlmNoise;
        uint8_t ownNoise;
        std::vector<int> expected;
    };
    const auto second = static_cast<uint8_t>(kPrns[1]);
    const Case cases[] = {{0, 0, kPrns}, {second, 0, {kPrns[0]}}, {0, second, {kPrns[0]}}};
    for (const Case& c : cases) {
        VlDownloadChannelsOf(data_)->tlmNoisePrn = c.tlmNoise;
        r.noiseReferencePrn = c.ownNoise;
        VlAwtState& a = *VlAwtStateOf(data_);
        a.blockIndex = 0;
        a.blockStrip = gSky.bytes;
        ASSERT_GE(vlawt::DetectSatellitesForNavSolution(nullptr, data_, 0), 0);
        EXPECT_EQ(VlModeRecordOf(data_)->loop.setNonCoherent, 1);
        const RawResults& set = data_->currentResults;
        EXPECT_EQ(set.integrationMs, 512);
        EXPECT_EQ(FoundAtTheTruth(set, strip), c.expected) << int(c.tlmNoise) << " " << int(c.ownNoise);
        // The channels are whole again after the blanking.
        for (size_t k = 0; k < kPrns.size(); ++k) EXPECT_EQ(r.channels[k].prn, static_cast<uint32_t>(kPrns[k]));
    }
}

// The fixes of later blocks: the chip moved each channel's window with the
// code through the earlier blocks, so a block's code phases are the sky's at
// that block's own start (the time the fix gives them), not the capture's.
TEST_F(AwtDownloadSky, LaterBlocksMeasureTheCodePhaseOfTheirOwnStart)
{
    sim::SimWorld w;
    acqtest::SkyStrip strip;
    LoadSky(data_, w, strip);
    ASSERT_FALSE(HasFatalFailure());
    FixDetectionWithoutBits(data_, strip);
    VlDownloadChannelsOf(data_)->tlmNoisePrn = 0;
    double moved = 0.0;  // how far the code ran from the capture's start: what a stale phase would miss by
    for (uint16_t block : {uint16_t{0}, uint16_t{4}, uint16_t{8}, uint16_t{10}}) {
        SCOPED_TRACE(testing::Message() << "block " << block);
        VlAwtState& a = *VlAwtStateOf(data_);
        a.blockIndex = block;
        a.blockStrip = gSky.bytes + block * gSky.blockBytes;
        ASSERT_GE(vlawt::DetectSatellitesForNavSolution(nullptr, data_, 0), 0);
        const RawResults& set = data_->currentResults;
        for (size_t k = 0; k < kPrns.size(); ++k) {
            sim::SimSatTruth truth{};
            ASSERT_TRUE(sim::SimSatelliteAt(w, *acqtest::FindSat(w, kPrns[k]), 3.0 + block * 0.512, truth));
            moved = std::max(moved, std::fabs(acqtest::ChipError(truth.codePhase, strip.truthStart[k].codePhase)));
            bool found = false;
            for (uint32_t i = 0; i < set.count; ++i) {
                const SVDataCoarse& m = set.measurements[i];
                if (m.prn != kPrns[k] || (m.status != 0 && m.status != 3)) continue;
                found = true;
                EXPECT_LT(std::fabs(acqtest::ChipError(m.codePhase, truth.codePhase)), 0.5) << m.prn;
            }
            EXPECT_TRUE(found) << kPrns[k];
        }
    }
    EXPECT_GT(moved, 1.0);  // the sky's satellites moved enough to tell the two apart
}

}  // namespace
#endif
