// The subframe jobs on strips of the simulated sky: prompt strips of one
// satellite (one 1-ms sample a ms, bits of the sky's LNAV encoder on a noisy
// carrier) for subframes 1 to 3 in three download slots, each decoded by
// job 8. The ephemeris the aiding data manager ends up with is compared
// field by field with the scenario's, the stored navigation bits with the
// encoder's transmitted bits, and a satellite whose extracted slot is
// marked for satellite-side ephemeris is collected again from nothing.
// Also the time-sync job that only needs the HOW.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/bit_predict.h"
#include "engine/acquisition/decode_sim_tests/prompt_sky.h"
#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/gps_bits.h"
#include "engine/aiding/tlm.h"
#include "engine/dsp/fixed_point.h"
#include "engine/dsp/trig.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/autonomous/frame_jobs.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "sim/ephemeris.h"
#include "sim/lnav.h"

namespace {

constexpr int kPrn = 14;
constexpr int16_t kHowIndex = 6;  // the satellite's HOW position in every capture
constexpr double kEdgeMs = 7.0;
constexpr int kWeek = 2400;

sim::SimEphemeris Ephemeris()
{
    sim::SimEphemeris e;
    e.prn = kPrn;
    e.week = kWeek;
    e.toe = 16.0 * 11700;
    e.toc = e.toe;
    e.af0 = 2.5e-4;
    e.af1 = -1.2e-9;
    e.af2 = 0.0;
    e.iode = 0x5A;
    e.iodc = 0x5A;
    e.crs = -81.25;
    e.deltaN = 4.6e-9;
    e.m0 = 1.234;
    e.cuc = -3.9e-6;
    e.e = 0.0123;
    e.cus = 7.8e-6;
    e.sqrtA = 5153.62;
    e.cic = 1.1e-7;
    e.omega0 = -2.45;
    e.cis = -5.2e-8;
    e.i0 = 0.958;
    e.crc = 231.5;
    e.omega = 0.77;
    e.omegaDot = -8.1e-9;
    e.idot = 3.3e-10;
    e.tgd = -1.1e-8;
    e.health = 0;
    sim::SimEphemerisQuantise(e);
    return e;
}

int64_t Round(double v)
{
    return static_cast<int64_t>(std::llround(v));
}

class FrameJobsSkyTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        ASSERT_EQ(VlMathFixedInit(), 0);
        ASSERT_EQ(VlMathTrigInit(), 0);
        VlAutonomousReset();
        VlFindHowReset(data_);
        VlFrameJobsReset(data_);
        data_->thresholds.bitMergeQualityBits = 3;
        data_->thresholds.bitMergeLowQualityBit = 15;
        ASSERT_EQ(AdmInit(&adm_), 0);
        ASSERT_EQ(VlAdmSet(&adm_, 2, "EPHEMERIS", sizeof(VlAgpsEphemerisCollection), VlAidingEphemerisGetTime,
                           VlAidingEphemerisSet, VlAidingEphemerisClear, nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, 10, "BITS", sizeof(VlGpsBits), VlAidingBitsGetTime, VlAidingBitsSet,
                           VlAidingBitsClear, nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, 11, "TLM", sizeof(VlAgpsTlmCollection), VlAidingTlmGetTime, VlAidingTlmSet,
                           VlAidingTlmClear, nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, 0xFFFF), 0);
        savedAdm_ = data_->adm;
        data_->adm = &adm_;
        for (FmStripJobSlot& s : data_->strips.slots) s.job.state = VL_JOB_STATE_FREE;
        for (int32_t i = 0; i < FM_EXTRACTED_SLOTS; ++i) {
            data_->strips.extracted[i] = EphemerisData{};
            data_->strips.pageBits[i] = SubframeMergeBlock{};
            data_->strips.pageBits[i].iode = static_cast<int16_t>(FM_PAGE_IODE_CLEARED);
        }
        for (uint32_t& m : data_->strips.extractedMask) m = 0;
        // The satellite's bit edge comes from its strips; its HOW position
        // is known from the HOW capture.
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.howKnownMask = 1u << (kPrn - 1);
        a.howIndexByPrn[kPrn - 1] = kHowIndex;
        a.weekRolloverState = 1;
        pad_.assign(static_cast<size_t>(BitDetectMngMemSize()), 0);
        eph_ = Ephemeris();
        src_ = sim::SimLnavMakeSource({eph_}, sim::SimIonoUtc{});
        // A frame starts at subframe 1 of some time of the week.
        frame_ = (int64_t{kWeek} * 604800 + 216000) / 6;
        frame_ -= frame_ % 5;
    }
    void TearDown() override
    {
        if (data_->jobe != nullptr) VlJobsExecutorDestroy(&data_->jobe);
        data_->adm = savedAdm_;
        AdmDestroy(&adm_);
        VlFrameJobsReset(data_);
        VlAutonomousReset();
        VlFindHowReset(data_);
        VlModeTest::TearDown();
    }

    // A download slot for subframe index s: the strip starts so that the
    // subframe's TLM lies at the HOW position the captures are timed by.
    FmStripJobSlot& LoadSubframe(int32_t index, int32_t s, uint32_t lengthMs, std::mt19937& rng)
    {
        // The HOW index is the TLM's place in a subframe-1 capture, counted
        // as the word reader counts (one less than the bits after the edge);
        // captures of subframes 2 and 3 start 61 bits later in theirs.
        const int32_t tlmPosition = s == 0 ? howIndex_ + 1 : howIndex_ - 60;
        const int64_t tlm = (frame_ + s) * 300;
        PromptSpec sky;
        sky.cn0 = 44.0;
        sky.edgeMs = edgeMs_;
        sky.residualHz = 0.0;
        sky.lengthMs = static_cast<int>(lengthMs);
        sky.prn = kPrn;
        sky.firstBit = tlm - tlmPosition - 1;  // bit 1 is the first the detector sees
        const std::vector<ComplexS8> strip = MakePrompt(sky, src_, rng);
        FmStripJobSlot& slot = data_->strips.slots[index];
        slot.prn = kPrn;
        std::memset(slot.blocks, 0, sizeof slot.blocks);
        std::memcpy(&slot.blocks[0][0], strip.data(), strip.size() * sizeof(ComplexS8));
        slot.dopplerCorrection = 0.0f;
        // GPS time of the strip start: its first bit's transmission plus a
        // nominal travel time.
        const double start = static_cast<double>(sky.firstBit) * 0.02 + 0.02 - edgeMs_ / 1000.0 + 0.075;
        const double sow = std::fmod(start, 604800.0);
        slot.startTime = AgpsTime{.week = static_cast<uint16_t>(start / 604800.0),
                                  .seconds = static_cast<uint32_t>(sow),
                                  .nanoseconds = static_cast<uint32_t>((sow - std::floor(sow)) * 1e9)};
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.stripSubframe[index] = static_cast<uint8_t>(s);
        a.stripCaptureMs[index] = lengthMs;
        VlFindHowOf(data_)->strips[index] = FmHowStripInfo{};
        VlFindHowOf(data_)->strips[index].earlyBlocks = 6;
        VlFindHowOf(data_)->strips[index].snr = 20.0f;
        slot.job.type = FM_JOB_FRAME;
        slot.job.cancel = 0;
        slot.job.state = VL_JOB_STATE_RUNNING;
        return slot;
    }
    int32_t Run(FmStripJobSlot& slot)
    {
        const int32_t rc = vlmodes::HandleFrame(data_, &slot.job, pad_.data(), static_cast<uint32_t>(pad_.size()));
        slot.job.state = VL_JOB_STATE_FREE;
        return rc;
    }
    // Subframes 1 to 3 in turn, each done once decoded (the last one too
    // unless the satellite starts over); the result of the last job.
    int32_t DownloadFrame(std::mt19937& rng, bool lastStaysDone = true)
    {
        int32_t rc = 0;
        for (int32_t s = 0; s < 3; ++s) {
            // The download captures' lengths for subframe 1 and for 2 and 3.
            FmStripJobSlot& slot = LoadSubframe(s, s, s == 0 ? 6220 : 5020, rng);
            rc = Run(slot);
            if (s < 2 || lastStaysDone) {
                EXPECT_NE(VlAutonomousOf(data_)->subframeDoneMask[s].load() & (1u << (kPrn - 1)), 0u)
                    << "subframe " << s + 1;
            }
        }
        return rc;
    }
    const EphemerisData& Stored()
    {
        void* p = nullptr;
        EXPECT_GE(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_EPHEMERIS, &p), 0);
        return static_cast<const VlAgpsEphemerisCollection*>(p)->records[kPrn];
    }

    int16_t howIndex_ = kHowIndex;
    double edgeMs_ = kEdgeMs;
    VlAdm adm_{};
    VlAdm* savedAdm_ = nullptr;
    std::vector<uint8_t> pad_;
    sim::SimEphemeris eph_;
    sim::SimLnavSource src_;
    int64_t frame_ = 0;
};

// The broadcast record computed from the scenario's engineering values.
void ExpectScenarioEphemeris(const EphemerisData& d, const sim::SimEphemeris& e)
{
    const double pi = sim::kGpsPi;
    EXPECT_EQ(+d.prn, e.prn);
    EXPECT_EQ(+d.health, e.health);
    EXPECT_EQ(+d.iode, e.iode);
    EXPECT_EQ(+d.week, e.week);
    EXPECT_EQ(+d.toe, Round(e.toe / 16.0));
    EXPECT_EQ(+d.toc, Round(e.toc / 16.0));
    EXPECT_EQ(+d.crc, Round(e.crc * 32.0));
    EXPECT_EQ(+d.crs, Round(e.crs * 32.0));
    EXPECT_EQ(+d.cic, Round(std::ldexp(e.cic, 29)));
    EXPECT_EQ(+d.cis, Round(std::ldexp(e.cis, 29)));
    EXPECT_EQ(+d.cuc, Round(std::ldexp(e.cuc, 29)));
    EXPECT_EQ(+d.cus, Round(std::ldexp(e.cus, 29)));
    EXPECT_EQ(+d.e, Round(std::ldexp(e.e, 33)));
    EXPECT_EQ(+d.m0, Round(std::ldexp(e.m0 / pi, 31)));
    EXPECT_EQ(+d.sqrtA, Round(std::ldexp(e.sqrtA, 19)));
    EXPECT_EQ(+d.deltaN, Round(std::ldexp(e.deltaN / pi, 43)));
    EXPECT_EQ(+d.omega0, Round(std::ldexp(e.omega0 / pi, 31)));
    EXPECT_EQ(+d.omegaDot, Round(std::ldexp(e.omegaDot / pi, 43)));
    EXPECT_EQ(static_cast<int64_t>(d.i0), Round(std::ldexp(e.i0 / pi, 31)));
    EXPECT_EQ(+d.idot, Round(std::ldexp(e.idot / pi, 43)));
    EXPECT_EQ(+d.omega, Round(std::ldexp(e.omega / pi, 31)));
    EXPECT_EQ(+d.tgd, Round(std::ldexp(e.tgd, 31)));
    EXPECT_EQ(+d.af0, Round(std::ldexp(e.af0, 31)));
    EXPECT_EQ(+d.af1, Round(std::ldexp(e.af1, 43)));
    EXPECT_EQ(+d.af2, Round(std::ldexp(e.af2, 55)));
}

TEST_F(FrameJobsSkyTest, ThreeSubframeStripsGiveTheScenariosEphemeris)
{
    std::mt19937 rng(61);
    EXPECT_EQ(DownloadFrame(rng), 0);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    EXPECT_NE(a.ephemerisDecodedMask.load() & (1u << (kPrn - 1)), 0u);
    EXPECT_EQ(a.storedEphemerisCount[0], 1u);
    EXPECT_EQ(a.firstEphemerisFlag, 1);
    ExpectScenarioEphemeris(Stored(), eph_);
    for (const EphemerisData& e : data_->strips.extracted) EXPECT_EQ(e.prn, 0) << "the extracted data are deleted";
    // The bit edge the strips gave.
    EXPECT_NE(a.bitSynchronisedMask & (1u << (kPrn - 1)), 0u);
    EXPECT_NEAR(a.bitEdgeByPrn[kPrn - 1], kEdgeMs, 0.5);
    // The candidate list has the satellite with its HOW position.
    ASSERT_GE(a.initialPosList.count, 1);
    EXPECT_EQ(a.initialPosList.entries[0].prn, kPrn);
    EXPECT_EQ(a.initialPosList.entries[0].periods, kHowIndex);
}

// The stored navigation bits re-encoded are what the satellite sent.
TEST_F(FrameJobsSkyTest, StoredNavigationBitsAreTheTransmittedSubframes)
{
    std::mt19937 rng(62);
    DownloadFrame(rng);
    void* p = nullptr;
    ASSERT_GE(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_BITS, &p), 0);
    const auto* bits = static_cast<const VlGpsBits*>(p);
    ASSERT_NE(bits->satelliteMask & (1u << (kPrn - 1)), 0u);
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(s + 1);
        std::array<uint8_t, 300> sent{};
        sim::SimLnavSubframeBits(src_, kPrn, frame_ + s, sent);
        uint8_t stored[300] = {};
        VlBitPredictSubframe(bits->subframes[kPrn][s], stored);
        int wrong = 0;
        for (int k = 0; k < 300; ++k) wrong += stored[k] != sent[k] ? 1 : 0;
        EXPECT_EQ(wrong, 0);
    }
    void* t = nullptr;
    ASSERT_GE(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_TLM, &t), 0);
    const TlmData& tlm = static_cast<const VlAgpsTlmCollection*>(t)->records[kPrn - 1];
    std::array<uint8_t, 300> sent{};
    sim::SimLnavSubframeBits(src_, kPrn, frame_, sent);
    uint32_t word = 0;
    for (int k = 0; k < 30; ++k) word = (word << 1) | sent[k];
    EXPECT_EQ(tlm.prn, kPrn);
    EXPECT_EQ(tlm.tlmWord, word);
}

// The captures are timed so that the TLM lies a few bits into the strip of
// subframe 1 and the strips of subframes 2 and 3 start 61 bits later, just
// before word 3: every such HOW position and bit edge decodes all three.
TEST_F(FrameJobsSkyTest, EveryHowPositionOfTheCaptureTimingDecodesTheFrame)
{
    struct Case {
        int16_t howIndex;
        double edgeMs;
    };
    uint32_t seed = 70;
    for (const Case c : {Case{4, 3.0}, Case{4, 17.5}, Case{5, 5.5}, Case{5, 19.0}, Case{6, 7.0}}) {
        SCOPED_TRACE(testing::Message() << "HOW index " << c.howIndex << ", edge " << c.edgeMs);
        TearDown();
        SetUp();
        howIndex_ = c.howIndex;
        edgeMs_ = c.edgeMs;
        VlAutonomousOf(data_)->howIndexByPrn[kPrn - 1] = c.howIndex;
        std::mt19937 rng(seed++);
        EXPECT_EQ(DownloadFrame(rng), 0);
        EXPECT_NE(VlAutonomousOf(data_)->ephemerisDecodedMask.load() & (1u << (kPrn - 1)), 0u);
        ExpectScenarioEphemeris(Stored(), eph_);
    }
}

// Download strips posted into slots that last carried HOW-capture strips
// (read from well inside them, with a sub-millisecond rest) are read from
// their first sample: all three subframes decode to the scenario's ephemeris.
TEST_F(FrameJobsSkyTest, DownloadStripsInSlotsOfTheHowCaptureAreReadFromTheirStart)
{
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, 8, nullptr, nullptr), 0);
    std::mt19937 rng(66);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    for (int32_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(s + 1);
        FmStripJobSlot& slot = LoadSubframe(s, s, s == 0 ? 6220 : 5020, rng);
        VlFrameJobsOf(data_)->slots[s] =
            FmFrameSlotTiming{.sampleOffset = 5355, .wholeMsOffset = 812, .restMs = 0.6f, .firstBlockTime = {}};
        slot.job.state = FM_STRIP_SLOT_CLAIMED;
        EXPECT_EQ(DownloadSubFrameProcessJobs(nullptr, data_, 0), 0);
        ASSERT_EQ(slot.job.state.load(), VL_JOB_STATE_QUEUED);
        slot.job.state = VL_JOB_STATE_RUNNING;
        EXPECT_EQ(Run(slot), 0);
        EXPECT_GT(data_->strips.bitJob.state.count, (s == 0 ? 6220 : 5020) / 20 - 12) << "the whole strip is read";
        EXPECT_NE(a.subframeDoneMask[s].load() & (1u << (kPrn - 1)), 0u);
    }
    ExpectScenarioEphemeris(Stored(), eph_);
}

// Satellite-side ephemeris is to come for the satellite: its broadcast one
// is stored, then collected again from nothing, and that works.
TEST_F(FrameJobsSkyTest, ASatelliteMarkedForSatelliteSideEphemerisStartsOver)
{
    std::mt19937 rng(63);
    VlFrameJobsState& s = *VlFrameJobsOf(data_);
    for (uint8_t& m : s.saEphemerisMark) m = 1;
    EXPECT_EQ(DownloadFrame(rng, false), 0);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(a.subframeDoneMask[i].load() & (1u << (kPrn - 1)), 0u) << i;
    EXPECT_EQ(a.ephemerisDecodedMask.load(), 0u);
    ExpectScenarioEphemeris(Stored(), eph_);
    for (const EphemerisData& e : data_->strips.extracted) EXPECT_EQ(e.prn, 0) << "collected again from nothing";
    for (uint8_t& m : s.saEphemerisMark) m = 0;
    EXPECT_EQ(DownloadFrame(rng), 0);
    EXPECT_NE(a.ephemerisDecodedMask.load() & (1u << (kPrn - 1)), 0u);
    EXPECT_EQ(a.storedEphemerisCount[0], 2u);
}

// A subframe already done is not merged again; subframe 4 or 5 strips are
// only used for the HOW.
TEST_F(FrameJobsSkyTest, DoneAndLaterSubframesMergeNothing)
{
    std::mt19937 rng(64);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.subframeDoneMask[1] = 1u << (kPrn - 1);
    FmStripJobSlot& slot = LoadSubframe(0, 1, 5600, rng);
    EXPECT_EQ(Run(slot), 0);
    for (const EphemerisData& e : data_->strips.extracted) EXPECT_EQ(e.prn, 0);
    FmStripJobSlot& later = LoadSubframe(1, 3, 5600, rng);
    EXPECT_EQ(Run(later), 0);
    for (const EphemerisData& e : data_->strips.extracted) EXPECT_EQ(e.prn, 0);
    EXPECT_EQ(a.subframeDoneMask[1].load(), 1u << (kPrn - 1));
}

// The HOW found by correlating its predicted bits with a strip reaches the
// candidate list only when it lies between 660 and 760 ms into the strip.
TEST_F(FrameJobsSkyTest, HowCorrelationGivesTheCandidateListOnlyAHowInsideTheWindow)
{
    struct Case {
        int tlmBit;  // where the subframe's TLM starts, in bits from the edge
        bool given;
        int16_t index;
    } const cases[] = {
        {5, true, 4},   // HOW at 700 ms after a 7-ms edge
        {3, true, 2},   // 660 ms
        {7, true, 6},   // 740 ms
        {2, false, 0},  // 640 ms
        {8, false, 0},  // 760 ms
    };
    constexpr float kEdge = 7.0f;
    const int64_t subframe = frame_ + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tlmBit);
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.initialPosList = InitialPosList{};
        VlFrameJobsReset(data_);
        std::mt19937 rng(70 + c.tlmBit);
        PromptSpec sky;
        sky.cn0 = 44.0;
        sky.spanMs = 2;
        sky.edgeMs = 0.0;  // the samples start on the edge, as the bit detection leaves them
        sky.amplitude = 12.0;
        sky.lengthMs = 6144;
        sky.prn = kPrn;
        sky.firstBit = subframe * 300 - c.tlmBit - 1;
        const std::vector<ComplexS8> strip = MakePrompt(sky, src_, rng);
        FmStripJobSlot& slot = data_->strips.slots[0];
        slot.prn = kPrn;
        std::memset(slot.blocks, 0, sizeof slot.blocks);
        std::memcpy(&slot.blocks[0][0], strip.data(), strip.size() * sizeof(ComplexS8));
        // The strip starts a little before the subframe's second (its
        // travel time left out: the HOW's second is all that counts here).
        const double start = static_cast<double>(sky.firstBit + 1) * 0.02;
        const double sow = std::fmod(start, 604800.0);
        slot.startTime = AgpsTime{.week = static_cast<uint16_t>(kWeek),
                                  .seconds = static_cast<uint32_t>(sow),
                                  .nanoseconds = static_cast<uint32_t>((sow - std::floor(sow)) * 1e9)};
        ASSERT_EQ((slot.startTime.seconds + 1) % 6, 0u);
        a.stripCaptureMs[0] = 2 * 6144;
        VlFindHowOf(data_)->strips[0] = FmHowStripInfo{};
        VlFindHowOf(data_)->strips[0].snr = 20.0f;
        EXPECT_GE(
            HowCorrelation(data_, &slot, &slot.blocks[0][0], kEdge, pad_.data(), static_cast<uint32_t>(pad_.size())),
            0);
        if (c.given) {
            ASSERT_EQ(a.initialPosList.count, 1);
            EXPECT_EQ(a.initialPosList.entries[0].prn, kPrn);
            EXPECT_EQ(a.initialPosList.entries[0].periods, c.index);
        } else {
            EXPECT_EQ(a.initialPosList.count, 0);
        }
    }
}

// With the ephemeris of three satellites known, the time-sync job stops once
// it has looked for the HOW: nothing is merged, no bits are stored.
TEST_F(FrameJobsSkyTest, TimeSyncJobStopsAfterTheHowWhenEphemerisIsKnown)
{
    std::mt19937 rng(65);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.howKnownMask = 0;
    a.autonomousEphemerisState = FM_AUTO_EPH_THREE_WITH_EPHEMERIS;
    for (int32_t s = 0; s < 3; ++s) a.subframeDoneMask[s] = 1u << (kPrn - 1);
    FmStripJobSlot& slot = LoadSubframe(0, 0, 7200, rng);
    slot.job.type = FM_JOB_FRAME_IN_TIME_SYNC;
    a.subframeDoneMask[0] = 0;
    const int32_t rc =
        vlmodes::HandleFrameInTimeSync(data_, &slot.job, pad_.data(), static_cast<uint32_t>(pad_.size()));
    EXPECT_EQ(rc, 0);
    EXPECT_NE(a.bitSynchronisedMask & (1u << (kPrn - 1)), 0u) << "the bit edge is kept";
    // Only the 3072 ms that hold the HOW were detected, not 6220.
    EXPECT_GT(data_->strips.bitJob.state.count, 140);
    EXPECT_LE(data_->strips.bitJob.state.count, 3072 / 20);
    for (const EphemerisData& e : data_->strips.extracted) EXPECT_EQ(e.prn, 0) << "nothing merged";
    void* p = nullptr;
    ASSERT_GE(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_BITS, &p), 0);
    EXPECT_EQ(static_cast<const VlGpsBits*>(p)->satelliteMask, 0u);
    EXPECT_EQ(VlFrameJobsOf(data_)->diffBits, nullptr);
}

}  // namespace
#endif
