// The HOW and the GPS time on the simulated sky: prompt strips of four
// satellites of the scenario (one 1-ms sample a ms, 13 s) saved in the strip
// slots as the HOW capture leaves them, job 11 on the strongest satellite's
// copy, and the time calculation it takes on. The HOW's bit position, the
// subframe number, the capture end and the engine's time are checked against
// the scenario's truth; the engine believed a time 2.4 s off.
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
#include "engine/core/strip_slots.h"
#include "engine/dsp/fixed_point.h"
#include "engine/dsp/trig.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/autonomous/time_from_bits.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

// The four highest satellites of the scenario's sky at the strip start.
std::vector<int> HighestPrns()
{
    // This throwaway world of PRNs 1 to 30 serves to rank the satellites by elevation; the tests
    // then build their own world from the PRNs returned here.
    std::vector<int> all;
    for (int prn = 1; prn <= 30; ++prn) all.push_back(prn);
    sim::SimWorld w;
    // A world that cannot be built gives an empty list, which the size checks at the start of the
    // tests turn into a failure.
    if (!acqtest::SkyWorld(w, all, std::vector<double>(all.size(), 45.0), 1)) return {};
    std::vector<std::pair<double, int>> up;
    // The elevation is stored negated, so the ascending sort below puts the highest satellite
    // first and settles equal elevations by the lower PRN. Satellites at 15 or below are left out.
    // The instant 3.0 matches kStartRx.
    for (const sim::SimEphemeris& e : w.satellites) {
        sim::SimSatTruth t{};
        if (sim::SimSatelliteAt(w, e, 3.0, t) && t.elevation > 15.0) up.emplace_back(-t.elevation, e.prn);
    }
    std::sort(up.begin(), up.end());
    std::vector<int> prns;
    // The list can be shorter than four when few satellites are high enough, so a test that needs
    // a fixed number must check the size.
    for (size_t i = 0; i < up.size() && i < 4; ++i) prns.push_back(up[i].second);
    return prns;
}

constexpr double kStartRx = 3.0;  // receiver s after the scenario start
// Thirteen blocks of 1024 ms, the same length as FM_HOW_CAPTURE_MS.
constexpr int kStripMs = 13312;
// Eight blocks are 8192 ms, more than one 6000-ms subframe, so a subframe start falls inside the
// job's strip whatever the phase of the strip start.
constexpr uint32_t kJobBlocks = 8;  // the job posted after block 7
// Added to the true time to get the believed one, so the engine's clock runs ahead and the
// correction it finds must be negative.
constexpr double kBelievedErrorS = 2.4;

// The seams are plain function pointers, so a lambda put there cannot capture the fixture; it
// reaches the fixture's list through this pointer, which is set in SetUp and cleared in TearDown.
std::vector<uint32_t>* gCancels = nullptr;

// Prepares the engine record for the HOW tests: SetUp brings the autonomous, HOW and time states
// back to their start and replaces the capture-cut seam with a recorder, LoadSky fills the strip
// slots from a simulated sky, and the tests then call job 11 or the block functions directly. The
// seams table and the list of cut requests are members, so they last as long as the test that uses
// them.
class FindHowSkyTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        ASSERT_EQ(VlMathFixedInit(), 0);
        ASSERT_EQ(VlMathTrigInit(), 0);
        VlAutonomousReset();
        VlAutonomousVerifyReset(data_);
        VlFindHowReset(data_);
        VlTimeCalculationReset(data_);
        gCancels = &cancels_;
        // Starting from a copy of the installed table keeps the base rig's other seams; a test can
        // replace more entries in the copy without touching the table it came from.
        seams_ = *gVlModeSeams;
        // The requested end of the capture is noted and nothing is cut, so a test can compare both
        // the number of requests and their times.
        seams_.snapCancelAt = [](VlAgpsData*, uint32_t ms) -> int32_t {
            gCancels->push_back(ms);
            return 0;
        };
        gVlModeSeams = &seams_;
        data_->thresholds.bitMergeQualityBits = 3;
        data_->thresholds.bitMergeLowQualityBit = 15;
        data_->agcByte = 0;
        data_->updateSystemTime = 0;
    }
    void TearDown() override
    {
        // The resets take data_, so they run before the base class tears its part down.
        VlAutonomousReset();
        VlTimeCalculationReset(data_);
        VlFindHowReset(data_);
        gCancels = nullptr;
        VlModeTest::TearDown();
    }

    // Prompt strips of the satellites from startRx in their collecting slots
    // (the strip's Q byte comes first), a time slot for each, as eight blocks
    // leave them, and job 11 on the first satellite with the strip of eight
    // blocks; the engine believed a time kBelievedErrorS off.
    void LoadSky(sim::SimWorld& w, const std::vector<int>& prns, double startRx, FmStripJobSlot** ppJob)
    {
        // The strip made here has one range gate, so the truth sits at gate 0.
        std::vector<acqtest::SkySat> sats;
        for (int prn : prns) {
            acqtest::SkySat s;
            s.prn = prn;
            s.gateOfTruth = 0.0;
            s.migrationPeriodMs = 0;  // the window follows the code
            sats.push_back(s);
        }
        acqtest::SkyStrip strip;
        ASSERT_TRUE(acqtest::SkyMakeStrip(w, sats, 1, 1, kStripMs, 5, strip, startRx));
        // Each millisecond of the strip holds one channel more than there are satellites. That
        // channel is not copied to a slot, but it counts in the stride between samples.
        const int channels = static_cast<int>(prns.size()) + 1;
        // Seconds of the week as the engine believes them. The start stamp below splits the value:
        // 100005.4 becomes 100005 s and about 400000000 ns.
        const double believed = static_cast<double>(w.sc.startWhole % 604800) + startRx + kBelievedErrorS;
        FmSnapRequest& r = data_->snapRequest;
        r.channelCount = static_cast<uint16_t>(channels);
        r.snapLength = FM_HOW_CAPTURE_MS;
        r.blockLength = FM_HOW_BLOCK_STEP_MS;
        r.snapKind = 1;
        // The tick value is a marker: the test later expects it unchanged in the capture start,
        // which shows that the time was corrected for the same instant.
        r.startStamp = VlHardwareTimeRef{.ticks = 4242,
                                         .week = static_cast<uint16_t>(w.sc.startWhole / 604800),
                                         .seconds = static_cast<uint32_t>(std::floor(believed)),
                                         .nanoseconds = static_cast<uint32_t>((believed - std::floor(believed)) * 1e9)};
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.howBlocksTotal = FM_AUTO_HOW_BLOCKS;
        a.howBlocksNeeded = FM_AUTO_HOW_BLOCKS;
        // -1 stands for no HOW found yet; 0 is a usable bit index.
        a.firstHowBitIndex = -1;
        a.autonomousEphemerisState = FM_AUTO_EPH_UNKNOWN;
        // All slots are freed first, so that just the slots claimed below and the job's own slot
        // are in use.
        for (FmStripJobSlot& s : data_->strips.slots) s.job.state = VL_JOB_STATE_FREE;
        // Block indices start at 0, so eight finished blocks leave the index at 7.
        VlFindHowOf(data_)->blockIndex = kJobBlocks - 1;
        for (size_t k = 0; k < prns.size(); ++k) {
            FmStripJobSlot& slot = data_->strips.slots[k];
            slot.job.state = FM_STRIP_SLOT_CLAIMED;
            slot.prn = static_cast<uint8_t>(prns[k]);
            // A slot's blocks are treated as one run of complex samples, two bytes for each
            // millisecond, without gaps between blocks.
            auto* out = reinterpret_cast<ComplexS8*>(&slot.blocks[0][0]);
            for (int t = 0; t < kStripMs; ++t) {
                const size_t at = static_cast<size_t>(2 * (t * channels + static_cast<int>(k)));
                out[t].re = static_cast<int8_t>(strip.bytes[at + 1]);
                out[t].im = static_cast<int8_t>(strip.bytes[at]);
            }
            // The slot holds samples of all 13 blocks, but the count declares eight, as at the
            // moment the job is posted.
            VlFindHowOf(data_)->strips[k].blockCount = kJobBlocks;
            TimeSyncSatSlot& ts = a.timeSync[k];
            ts.prn = slot.prn;
            ts.dopplerOffsetHz = 0.0f;
            ts.notValid = 1;
            ts.blockCount = static_cast<uint16_t>(kJobBlocks);
        }
        // Any slot beyond the collecting ones would do for the job; slot 10 is clear of slots 0 to
        // 3.
        const int32_t jobIndex = 10;
        FmStripJobSlot& job = data_->strips.slots[jobIndex];
        // The handler is called directly and no executor moves the job to this state, so the test
        // sets it.
        job.job.state = VL_JOB_STATE_RUNNING;
        job.job.type = FM_JOB_DETECT_HOW;
        job.prn = static_cast<uint8_t>(prns[0]);
        job.dopplerCorrection = 0.0f;
        // The job gets its own copy of 8 * 1024 * 2 = 16384 bytes, so its strip and the
        // satellite's collecting slot stay separate.
        std::memcpy(&job.blocks[0][0], &data_->strips.slots[0].blocks[0][0], kJobBlocks * 1024 * 2);
        // The slot's side information is cleared before the block count is set, so nothing from an
        // earlier use of the slot remains.
        VlFindHowOf(data_)->strips[jobIndex] = FmHowStripInfo{};
        VlFindHowOf(data_)->strips[jobIndex].blockCount = kJobBlocks;
        *ppJob = &job;
    }

    VlModeSeams seams_{};
    std::vector<uint32_t> cancels_;
};

// Runs job 11 by hand on eight blocks of a simulated sky and checks the whole chain: HOW position
// and subframe, the one request to cut the capture, each satellite's time and the corrected engine
// time. The expected values are worked out from the simulated ranges, apart from the capture end,
// which is computed from the job's own result. A second run on the same record must change
// nothing.
TEST_F(FindHowSkyTest, HowJobFindsTheSubframeAndSetsTheTime)
{
    const std::vector<int> kPrns = HighestPrns();
    ASSERT_EQ(kPrns.size(), 4u);
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, kPrns, {47, 45, 44, 43}, 11));
    const double trueStart = static_cast<double>(w.sc.startWhole % 604800) + kStartRx;
    FmStripJobSlot* pJob = nullptr;
    // A failed assertion inside LoadSky leaves just that helper. Without this wrapper the test
    // would go on and dereference a null pJob.
    ASSERT_NO_FATAL_FAILURE(LoadSky(w, kPrns, kStartRx, &pJob));
    FmStripJobSlot& job = *pJob;
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    std::vector<uint8_t> pad(FmDetectHowMemSize());
    ASSERT_EQ(vlmodes::HandleDetectHow(data_, &job.job, pad.data(), static_cast<uint32_t>(pad.size())), 0);
    EXPECT_EQ(job.job.state.load(), VL_JOB_STATE_RUNNING) << "the executor frees it afterwards";

    // Truth: the first whole bit after the strip's first edge, and the next
    // TLM (subframes start on whole multiples of 300 bits).
    int edgeMs = 0;
    uint8_t bits[8];
    double pr = 0;
    double phi = 0;
    const sim::SimEphemeris* eph = acqtest::FindSat(w, kPrns[0]);
    ASSERT_NE(eph, nullptr);
    // The edge position is what this call is needed for; the bits themselves are not compared in
    // this test.
    acqtest::SkyExpectedBits(w, *eph, kStartRx, 8, false, bits, &edgeMs);
    sim::SimSatelliteRanges(w, *eph, kStartRx, &pr, &phi);
    // Transmit time is receive time less travel time, in milliseconds: a range of 21000000 m takes
    // off about 70.05 ms.
    const double txMs = static_cast<double>(w.sc.startWhole) * 1000.0 + kStartRx * 1000.0 - pr * 1000.0 / 299792458.0;
    // A data bit lasts 20 ms. At the edge the quotient should be a whole number, but edgeMs is a
    // whole millisecond, so the half rounds to the nearest bit instead of dropping to the one
    // before.
    const int64_t firstBit = static_cast<int64_t>(std::floor((txMs + edgeMs) / 20.0 + 0.5));
    // Rounds up to a multiple of 300 bits: bit 1000 gives 1200, and bit 1200 stays 1200, so a
    // subframe that starts right at the first bit is not skipped.
    const int64_t tlmBit = (firstBit + 299) / 300 * 300;
    const auto tlmIndex = static_cast<int16_t>(tlmBit - firstBit);
    // Five 6-s subframes make a 30-s frame. For subframe count 7, 42 % 30 is 12 and 12 / 6 gives
    // 2. A week holds exactly 20160 frames, so counting across weeks gives the same number.
    const auto frame = static_cast<uint8_t>(((tlmBit / 300) * 6 % 30) / 6);

    EXPECT_EQ(a.howFound.load(), 1);
    // The decoder counts from the bit after the first detected one.
    EXPECT_NEAR(a.firstHowBitIndex, tlmIndex - 1, 0) << "TLM " << tlmIndex << " bits after the first edge";
    EXPECT_EQ(a.frameNumber, frame);
    // The inputs are the job's own findings, already checked above, so this tests that the job
    // applied the capture end rule, not the rule itself.
    const FmHowCaptureEnd end = FmHowCaptureEndFor(a.firstHowBitIndex, a.frameNumber, FM_AUTO_EPH_UNKNOWN);
    EXPECT_EQ(a.howBlocksTotal, end.blocksTotal);
    ASSERT_EQ(cancels_.size(), 1u);
    EXPECT_EQ(cancels_[0], end.endMs) << "the capture is cut where the mode needs no more";

    // The job took the time calculation on: the engine's time is the truth's.
    EXPECT_EQ(a.timeCalculationPending.load(), 0);
    EXPECT_EQ(a.timeAnalysisStarted.load(), 1);
    ASSERT_EQ(a.timeSynchronized, 1);
    // Three of the four satellites are enough here, so one satellite whose bits do not give a time
    // does not fail the test.
    EXPECT_GE(a.timeResultCount, 3u);
    // Each satellite's capture start is off by the nominal travel time's
    // error only: 75 ms against its true pseudorange.
    for (uint32_t i = 0; i < a.timeResultCount; ++i) {
        const sim::SimEphemeris* e = acqtest::FindSat(w, a.timeSync[i].prn);
        ASSERT_NE(e, nullptr);
        double range = 0;
        double phase = 0;
        sim::SimSatelliteRanges(w, *e, kStartRx, &range, &phase);
        // For a range of 24000000 m the travel time is about 80.06 ms, so the result should lie
        // about 5.06 ms before the true start. The remaining tolerance is 1 ms.
        EXPECT_NEAR(a.timeResults[i] - trueStart, 0.075 - range / 299792458.0, 0.001) << "PRN " << e->prn;
    }
    const VlHardwareTimeRef& ref = data_->service.captureStart.first;
    EXPECT_EQ(ref.ticks, 4242u);
    const double engineStart = ref.seconds + ref.nanoseconds * 1e-9;
    // The tolerance of 25 ms leaves room for the difference between the nominal 75 ms and the real
    // travel times.
    EXPECT_NEAR(engineStart, trueStart, 0.025);
    // The correction is what must be added to the believed time, hence the minus sign. Its two
    // parts are summed first, so the check does not depend on how a negative value is split
    // between seconds and nanoseconds.
    EXPECT_NEAR(a.timeSyncDeltaSeconds + a.timeSyncDeltaNanoseconds * 1e-9, -kBelievedErrorS, 0.025);
    EXPECT_EQ(a.timeSyncDeltaNanoseconds % 1000000, 0) << "whole milliseconds only";

    // A later job finds nothing left to do.
    job.job.state = VL_JOB_STATE_RUNNING;
    // Emptied so that the check after the second run sees requests from that run alone.
    cancels_.clear();
    const uint8_t count = static_cast<uint8_t>(a.timeResultCount);
    ASSERT_EQ(vlmodes::HandleDetectHow(data_, &job.job, pad.data(), static_cast<uint32_t>(pad.size())), 0);
    EXPECT_EQ(a.timeResultCount, count);
    EXPECT_TRUE(cancels_.empty());
}

// Follows one simulated block through the default seams: it is kept, detected, and cut into a
// strip slot, where the data bits of the first satellite must show again. Detection comes first
// because its measured code phase is what the cut uses. The refusals for a missing block, a
// missing measurement and a block outside the slot are checked along the way.
TEST_F(FindHowSkyTest, BlockDetectionAndCutFollowTheSky)
{
    std::vector<int> prns = HighestPrns();
    ASSERT_GE(prns.size(), 2u);
    prns.resize(2);
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, prns, {46, 42}, 21));
    std::vector<acqtest::SkySat> sats;
    // Gate 7 is the middle of the 15 gates, so the peak has seven gates on either side.
    for (int prn : prns) sats.push_back(acqtest::SkySat{.prn = prn, .gateOfTruth = 7.0, .migrationPeriodMs = 0});
    acqtest::SkyStrip strip;
    ASSERT_TRUE(acqtest::SkyMakeStrip(w, sats, 1, 15, 1024, 9, strip, kStartRx));
    FmSnapRequest& r = data_->snapRequest;
    r.snapKind = 1;
    r.snapLength = FM_HOW_CAPTURE_MS;
    r.blockLength = FM_HOW_BLOCK_STEP_MS;
    // Gate count and sample length must agree with the strip made above, since they describe how
    // its bytes are laid out.
    r.geometry.corr.rangeGates = 15;
    r.geometry.corr.timeSampleMs = 1;
    r.channelCount = static_cast<uint16_t>(strip.channels.size());
    // The channels are taken from the strip itself, so the record describes the set-up the samples
    // were made with.
    for (size_t i = 0; i < strip.channels.size(); ++i) r.channels[i] = strip.channels[i];
    r.startStamp = VlHardwareTimeRef{
        .ticks = 1, .week = strip.time.week, .seconds = strip.time.seconds, .nanoseconds = strip.time.nanoseconds};
    std::vector<uint8_t> pad(STCNC_MemSize() + CutStripMngr_MemSize() + 4096);
    uint8_t* const savedPad = data_->workPad;
    const uint32_t savedSize = data_->workPadSize;
    data_->workPad = pad.data();
    data_->workPadSize = static_cast<uint32_t>(pad.size());

    RawResults set{};
    // This has to come before the first FmStripBlockKeep, or there would be a block to detect on.
    EXPECT_EQ(FmStripBlockDetect(data_, 0, 512, 0, &set), -1) << "no block kept yet";
    FmStripBlockKeep(data_, strip.bytes.data());
    ASSERT_GE(FmStripBlockDetect(data_, 0, 512, 0, &set), 0);
    ASSERT_EQ(set.count, 2);
    // The order of the measurements is not assumed, so each one is matched to its truth by PRN.
    for (uint16_t i = 0; i < set.count; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        const size_t k = m.prn == prns[0] ? 0 : 1;
        ASSERT_EQ(m.prn, prns[k]);
        // Code phase is compared with the truth at the strip start, Doppler on the next line with
        // the truth at its middle.
        EXPECT_LT(std::fabs(acqtest::ChipError(m.codePhase, strip.truthStart[k].codePhase)), 0.25) << m.prn;
        EXPECT_LT(std::fabs(m.doppler - strip.truthMid[k].doppler), 15.0) << m.prn;
    }

    // The cut of block 0 carries the satellite's data bits: consecutive
    // 20-ms sums turn over where the truth's bits change.
    const SVDataCoarse* m0 = set.measurements[0].prn == prns[0] ? &set.measurements[0] : &set.measurements[1];
    FmStripJobSlot& slot = data_->strips.slots[3];
    // Cleared so that the samples found later, and the empty tail, can be put down to the cut
    // alone.
    std::memset(&slot.blocks[0][0], 0, sizeof slot.blocks);
    // The arguments are slot 3, channel 0 and block 0. Channel 0 carries prns[0], so the
    // measurement passed must be that satellite's.
    ASSERT_EQ(FmStripBlockCut(data_, 3, 0, 0, m0), 0);
    const auto* cut = reinterpret_cast<const ComplexS8*>(&slot.blocks[0][0]);
    const int edge = strip.edgeMs;
    int agree = 0;
    int bits = 0;
    double prevRe = 0;
    double prevIm = 0;
    // Only whole bits are summed: an edge at 4 ms leaves 51 of them in 1024 ms, an edge at 10 ms
    // leaves 50. The first has no predecessor, so there is one comparison fewer.
    for (int b = 0; edge + (b + 1) * 20 <= 1024; ++b) {
        double re = 0;
        double im = 0;
        for (int t = edge + b * 20; t < edge + (b + 1) * 20; ++t) {
            re += cut[t].re;
            im += cut[t].im;
        }
        if (b > 0) {
            // The sign of the dot product tells whether the phase turned by more than a quarter
            // circle, so the carrier's absolute phase need not be known. Sums (90, 10) and (-85,
            // -20) give -7850: the bit changed.
            const bool turned = prevRe * re + prevIm * im < 0;
            const bool truthTurned = strip.channels[0].expectedBits[b] != strip.channels[0].expectedBits[b - 1];
            agree += turned == truthTurned ? 1 : 0;
            ++bits;
        }
        prevRe = re;
        prevIm = im;
    }
    // Guards the next check, which would mean little with few comparisons; one wrong bit change is
    // allowed there.
    ASSERT_GT(bits, 40);
    EXPECT_GE(agree, bits - 1) << "bit changes of PRN " << prns[0];
    bool tailEmpty = true;
    // Milliseconds 1024 to 2047 belong to block 1, so cutting block 0 must leave them zero.
    for (int t = 1024; t < 2048; ++t) tailEmpty = tailEmpty && cut[t].re == 0 && cut[t].im == 0;
    EXPECT_TRUE(tailEmpty);

    // A later block lands at its time in the strip; a block past the slot is refused.
    ASSERT_EQ(FmStripBlockCut(data_, 3, 0, 1, m0), 0);
    // The kept block is still the same one; the block index alone moves its samples to the second
    // block of the slot.
    bool filled = false;
    for (int t = 1024; t < 2048; ++t) filled = filled || cut[t].re != 0 || cut[t].im != 0;
    EXPECT_TRUE(filled);
    // Block 26 would start at millisecond 26624 of the strip.
    EXPECT_EQ(FmStripBlockCut(data_, 3, 0, 26, m0), -8);
    EXPECT_EQ(FmStripBlockCut(data_, 3, 0, 2, nullptr), -3) << "nothing measured, no strip result";

    data_->workPad = savedPad;
    data_->workPadSize = savedSize;
}

// Places the strip start just before a subframe start, so the HOW is found within the first few
// bits. The job must then report the HOW, mark it as early and ask for the capture to be cut at
// once, rather than wait for an end further on.
TEST_F(FindHowSkyTest, HowRightAtTheStripStartCutsTheCaptureAndMarksTheStrips)
{
    const std::vector<int> prns = HighestPrns();
    ASSERT_EQ(prns.size(), 4u);
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, prns, {47, 45, 44, 43}, 11));
    // A strip start about 70 ms of transmit time before a TLM of the first
    // satellite (the truth's transmit time at the start says how close).
    const double startRx = 3.998;
    const sim::SimEphemeris* eph = acqtest::FindSat(w, prns[0]);
    ASSERT_NE(eph, nullptr);
    double pr = 0;
    double phi = 0;
    sim::SimSatelliteRanges(w, *eph, startRx, &pr, &phi);
    const double txMs = static_cast<double>(w.sc.startWhole) * 1000.0 + startRx * 1000.0 - pr * 1000.0 / 299792458.0;
    // The distance to the next multiple of 6000 ms: a transmit time 5930 ms into a subframe gives
    // 70 ms.
    const double toTlmMs = std::ceil(txMs / 6000.0) * 6000.0 - txMs;
    // Checks the scenario, not the engine. The reported index is one less than the bits from the
    // first edge, so a subframe start within five bits stays inside the limit of
    // FM_HOW_EARLY_BITS.
    ASSERT_LT(toTlmMs, 5 * 20.0);
    FmStripJobSlot* pJob = nullptr;
    ASSERT_NO_FATAL_FAILURE(LoadSky(w, prns, startRx, &pJob));
    std::vector<uint8_t> pad(FmDetectHowMemSize());
    ASSERT_EQ(vlmodes::HandleDetectHow(data_, &pJob->job, pad.data(), static_cast<uint32_t>(pad.size())), 0);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    EXPECT_EQ(a.howFound.load(), 1);
    // The lower bound also rules out -1, the value LoadSky set for no HOW.
    EXPECT_GE(a.firstHowBitIndex, 0);
    EXPECT_LE(a.firstHowBitIndex, FM_HOW_EARLY_BITS);
    EXPECT_EQ(a.earlyHow, 1) << "the strips are cleared before the download";
    EXPECT_EQ(a.howFrameReady.load(), 0);
    ASSERT_EQ(cancels_.size(), 1u);
    EXPECT_EQ(cancels_[0], 0u) << "cut at once";
    EXPECT_EQ(data_->snapCancel, 1);
}

// The HOW capture run whole: FindHowSM over a simulated chip that correlates
// the channels the capture programs, the default block detection and strip
// cut, and job 11 run on "JOBE" between blocks.
struct ChipSky {
    sim::SimWorld world;
    // Samples of the whole capture. The wait seam hands out pointers into this buffer, so it must
    // not be resized while blocks are in use.
    std::vector<uint8_t> strip;
    int channels = 0;
    // Block indices in the order they were handed out; a refused block is not added.
    std::vector<int> blocksDelivered;
    VlJobsExecutor* jobe = nullptr;
};
// Gives the captureless seam lambdas access to the test's local ChipSky, so it is valid just for
// the duration of that test.
ChipSky* gSky = nullptr;

// Runs the capture's state machine from the search results to the engine time. The request seam
// lets the mode program its channels and then simulates the strip for them, and the wait seam
// first runs the queued jobs and then delivers the next block. Running the jobs at that point
// keeps everything in a fixed order, so a cut asked for by job 11 can take effect before the next
// block.
TEST_F(FindHowSkyTest, HowCaptureSetsTheTimeFromTheSky)
{
    const std::vector<int> prns = HighestPrns();
    ASSERT_EQ(prns.size(), 4u);
    ChipSky sky;
    gSky = &sky;
    ASSERT_TRUE(acqtest::SkyWorld(sky.world, prns, {46, 45, 44, 43}, 31));
    const double trueStart = static_cast<double>(sky.world.sc.startWhole % 604800) + kStartRx;
    const double believed = trueStart + kBelievedErrorS;
    FmSnapRequest& r = data_->snapRequest;
    r.startStamp = VlHardwareTimeRef{.ticks = 777,
                                     .week = static_cast<uint16_t>(sky.world.sc.startWhole / 604800),
                                     .seconds = static_cast<uint32_t>(std::floor(believed)),
                                     .nanoseconds = static_cast<uint32_t>((believed - std::floor(believed)) * 1e9)};
    // What the search left: each satellite's code phase and Doppler at the
    // capture start, the Doppler 6 Hz off.
    data_->satResults = FmSatResultsList{};
    for (size_t k = 0; k < prns.size(); ++k) {
        sim::SimSatTruth t{};
        ASSERT_TRUE(sim::SimSatelliteAt(sky.world, *acqtest::FindSat(sky.world, prns[k]), kStartRx, t));
        // The results list is indexed by PRN less one, so PRN 5 goes into record 4. The SNR falls
        // from 20 by one per satellite, which makes the first PRN the strongest.
        FmSatResult& e = data_->satResults.records[prns[k] - 1];
        e = FmSatResult{.prn = static_cast<uint8_t>(prns[k]),
                        .codePhase = static_cast<float>(t.codePhase),
                        .doppler = static_cast<float>(t.doppler + 6.0),
                        .snr = static_cast<float>(20 - k),
                        .time = VlModeGpsTime(r.startStamp)};
        ++data_->satResults.count;
    }
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.howBlocksTotal = FM_AUTO_HOW_BLOCKS;
    a.howBlocksNeeded = FM_AUTO_HOW_BLOCKS;
    a.firstHowBitIndex = -1;
    a.autonomousEphemerisState = FM_AUTO_EPH_UNKNOWN;
    for (TimeSyncSatSlot& t : a.timeSync) {
        t = TimeSyncSatSlot{};
        t.notValid = 1;
    }
    for (FmStripJobSlot& slot : data_->strips.slots) slot.job.state = VL_JOB_STATE_FREE;
    std::vector<uint8_t> pad(STCNC_MemSize() + CutStripMngr_MemSize() + (64u << 10));
    uint8_t* const savedPad = data_->workPad;
    const uint32_t savedSize = data_->workPadSize;
    data_->workPad = pad.data();
    data_->workPadSize = static_cast<uint32_t>(pad.size());
    ASSERT_EQ(VlJobsExecutorCreate(&sky.jobe, 16, nullptr, nullptr), 0);
    // The record is registered as the handler's context, and the work pad size is the one job 11
    // asks for.
    ASSERT_EQ(VlJobsExecutorSetHandler(sky.jobe, FM_JOB_DETECT_HOW, vlmodes::HandleDetectHow, data_,
                                       FmDetectHowMemSize(), 0, 0, 0),
              0);
    ASSERT_EQ(VlJobsExecutorStart(sky.jobe, 0, 1, "JOBE", 0, 0), 0);
    VlJobsExecutor* const savedJobe = data_->jobe;
    // Jobs posted by the capture now go to the executor that the test empties itself.
    data_->jobe = sky.jobe;

    // The chip: the strip of the programmed channels, made when the capture is asked for.
    seams_.requestNoneTrackingSnap = [](void* helper, void* context, int32_t) -> int32_t {
        // The helper runs first because it fills in the snap request read below; its error is
        // passed back before any strip is made.
        VlAgpsData* p = static_cast<VlAgpsData*>(context);
        const int32_t rc = reinterpret_cast<FmAidingHelper>(helper)(p);
        if (rc < 0) return rc;
        const FmSnapRequest& q = p->snapRequest;
        sim::SimStripParams sp;
        sp.startRx = kStartRx;
        sp.timeSamples = static_cast<int>(q.snapLength);
        sp.spanMs = 1;
        sp.gates = q.geometry.corr.rangeGates;
        sp.seed = 17;
        for (uint16_t c = 0; c < q.channelCount; ++c) {
            const FmSnapChannel& ch = q.channels[c];
            sim::SimStripChannel s;
            // The noise reference channel is simulated as PRN 0, not as the PRN programmed for it.
            s.prn = ch.prn == q.noiseReferencePrn ? 0 : static_cast<int>(ch.prn);
            // The simulator takes carrier and window from the programmed channel, so wrong aiding
            // from the capture would show up as a weak or missing signal.
            s.carrierHz = ch.doppler;
            s.windowChips = ch.codePhase;
            s.migrationPeriodMs = ch.rangeMigration;
            s.shift = 2;
            sp.channels.push_back(s);
        }
        // Kept for the wait seam, which needs the channel count to find where a block starts.
        gSky->channels = q.channelCount;
        std::string error;
        return sim::SimStrip(gSky->world, sp, gSky->strip, error) ? 0 : -1;
    };
    seams_.waitSnapBlock = [](VlAgpsData* p, uint32_t, uint32_t block, const void** ppData) -> int32_t {
        // Job 11 of the last block runs before the next block is in.
        while (VlJobsExecutorRunNextJob(gSky->jobe) == 1) {
        }
        // Two bytes per sample: five channels with 15 gates give 2 * 5 * 15 * 1024 = 153600 bytes
        // a block.
        const size_t blockBytes = static_cast<size_t>(2) * gSky->channels * p->snapRequest.geometry.corr.rangeGates *
                                  FM_HOW_BLOCK_STEP_MS;
        // A block that does not lie wholly inside the strip is refused. With 13312 ms simulated,
        // index 12 is the last one delivered.
        if ((block + 1) * blockBytes > gSky->strip.size()) return -4104;
        gSky->blocksDelivered.push_back(static_cast<int>(block));
        *ppData = gSky->strip.data() + block * blockBytes;
        return 0;
    };
    gVlModeSeams = &seams_;
    // A job posted after the last wait has no further wait to run it, so the queue is emptied once
    // more when the machine returns.
    VlStateMachineRun(&kVlFindHowMachine, data_, 0, nullptr, nullptr);
    while (VlJobsExecutorRunNextJob(sky.jobe) == 1) {
    }
    // On "_FM_" the calculation runs only when no job took it.
    if (a.timeAnalysisStarted.load() == 0 && VlTimeCalculationTake(data_) != 0) {
        // Reached when no job has started the time analysis and the take succeeded, so the
        // calculation does not run twice.
        VlStateMachineRun(&kVlCalculateTimeMachine, data_, 0, nullptr, nullptr);
    }

    EXPECT_EQ(a.howFound.load(), 1);
    // More than one cut may be requested over the whole capture; the last one is compared.
    ASSERT_FALSE(cancels_.empty());
    const FmHowCaptureEnd end = FmHowCaptureEndFor(a.firstHowBitIndex, a.frameNumber, FM_AUTO_EPH_UNKNOWN);
    EXPECT_EQ(cancels_.back(), end.endMs);
    EXPECT_EQ(static_cast<uint16_t>(sky.blocksDelivered.size()), end.blocksTotal) << "blocks up to the capture end";
    ASSERT_EQ(a.timeSynchronized.load(), 1);
    const VlHardwareTimeRef& ref = data_->service.captureStart.first;
    EXPECT_EQ(ref.ticks, 777u);
    EXPECT_NEAR(ref.seconds + ref.nanoseconds * 1e-9, trueStart, 0.025);

    // The record gets its former executor back before this one is destroyed, so it does not point
    // to a destroyed object.
    data_->jobe = savedJobe;
    VlJobsExecutorDestroy(&sky.jobe);
    data_->workPad = savedPad;
    data_->workPadSize = savedSize;
    // The sky is local to the test, so the pointer is cleared before it goes out of scope.
    gSky = nullptr;
}

}  // namespace

#endif  // SKYTRACE_HAVE_VLBDRV
