// The ephemeris-subframe and TLM jobs over strips of the simulated sky's own
// navigation message, as a download capture leaves them in the slots.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/modes/aiding_while_tracking/awt_decode_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/acquisition/decode_sim_tests/prompt_sky.h"
#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/gps_bits.h"
#include "engine/aiding/tlm.h"
#include "engine/core/flow_manager.h"
#include "engine/core/strip_slots.h"
#include "engine/dsp/trig.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "sim/lnav.h"
#include "sim/scenario.h"

namespace {

constexpr uint16_t kWeek = 2400;
constexpr double kTravelMs = 70.0;
// 70 ms at the speed of light, about 20985.47 km, the same figure the timing cases below use.
const float kRange = static_cast<float>(kTravelMs / 1000.0 * 299792448.0);

// Fixture that puts a synthetic prompt strip into a slot, calls a job handler directly on the test
// thread and then inspects need masks and aiding data. The sky and its navigation message come
// from a small parsed scenario, so expected values are computed from the same source as the
// signal.
class AwtDecodeJobs : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        ASSERT_EQ(VlMathFixedInit(), 0);
        ASSERT_EQ(VlMathTrigInit(), 0);
        // The reset takes no record, so the state is not tied to the fixture's data and is cleared
        // both before and after a test.
        VlAwtStateReset();
        data_->thresholds.bitMergeQualityBits = 3;
        data_->thresholds.bitMergeLowQualityBit = 15;
        sim::SimScenario sc;
        std::string error;
        ASSERT_TRUE(
            sim::SimScenarioParse("start = 2400 200000\nposition = 35 139 50\nsatellites = 5 12\n", "", sc, error))
            << error;
        ASSERT_TRUE(sim::SimWorldMake(sc, world_, error)) << error;
        // One pad is shared by all jobs of a test; that works because they run one after the
        // other.
        pad_.assign(static_cast<size_t>(BitDetectMngMemSize()), 0);
        // Starting from empty masks lets a test attribute each set need bit to its own setup or to
        // the job.
        for (int k = 0; k < 3; ++k) requests()[k] = 0;
    }
    void TearDown() override
    {
        VlAwtStateReset();
        VlModeTest::TearDown();
    }
    std::atomic<uint32_t>* requests() { return data_->subframeRequestMask; }
    // A strip of the satellite as a capture starting at startSecond + 0.8 s
    // (or - 0.34 s for a TLM capture) sees it 70 ms away: the first bit edge
    // 10 ms in.
    int32_t FillSlot(const sim::SimLnavSource& src, int prn, uint32_t second, uint32_t ms, uint8_t type,
                     double cn0 = 45.0)
    {
        // A negative index is passed back, so callers check the result before using it as a slot
        // number.
        const int32_t i = GetJobIndex(&data_->strips, 0, 0);
        if (i < 0) return i;
        FmStripJobSlot& s = data_->strips.slots[i];
        s.prn = static_cast<uint8_t>(prn);
        s.job.type = type;
        s.startTime = AgpsTime{kWeek, second, ms * 1000000u};
        s.dopplerCorrection = 3.0f;
        // The handlers take the range from this header, not from the slot itself, so both must be
        // filled under the same index.
        VlAwtStateOf(data_)->slotHeaders[i].pseudoRange = kRange;
        PromptSpec p;
        p.cn0 = cn0;
        p.spanMs = 2;
        // The longest of the three strip lengths is generated for each type; the jobs read just
        // the first 5320 or 1536 ms of it.
        p.lengthMs = FM_AWT_ALM_STRIP_MS;
        p.residualHz = 3.0;
        p.prn = prn;
        // Must agree with the bit offset the job derives from the same range: 5 samples of 2 ms
        // are 10 ms. This holds for starts on a multiple of 20 ms, as the 800, 660 and 260 ms used
        // here are.
        p.edgeMs = 10.0;
        // The bit that ends at the edge was sent 70 ms before the edge's receipt.
        const double sentMs = (int64_t{kWeek} * 604800 + second) * 1000.0 + ms + 10.0 - kTravelMs;
        // At second 200040 and 800 ms the bit starting at the edge was sent 740 ms into the
        // subframe and is bit 37, so the strip opens with the tail of bit 36.
        p.firstBit = static_cast<int64_t>(std::llround(sentMs / 20.0)) - 1;
        // Seeding from PRN and type makes the noise the same in each run, so a result near the
        // detection limit does not vary.
        std::mt19937 rng(static_cast<uint32_t>(prn * 7 + type));
        const std::vector<ComplexS8> prompt = MakePrompt(p, src, rng);
        std::memcpy(&s.blocks[0][0], prompt.data(), prompt.size() * sizeof(ComplexS8));
        // Set last, after the strip is complete, as a job being executed would have it.
        s.job.state = VL_JOB_STATE_RUNNING;
        return i;
    }
    int32_t RunEph(int32_t slot)
    {
        return vlmodes::HandlerEphSubFrame(data_, &data_->strips.slots[slot].job, pad_.data(),
                                           static_cast<uint32_t>(pad_.size()));
    }
    int32_t RunTlm(int32_t slot)
    {
        return vlmodes::HandleTlmProcess(data_, &data_->strips.slots[slot].job, pad_.data(),
                                         static_cast<uint32_t>(pad_.size()));
    }
    // The handlers leave the slot's state alone, so the test has to release the slot itself.
    void Free(int32_t slot) { data_->strips.slots[slot].job.state = VL_JOB_STATE_FREE; }
    const VlAgpsEphemerisCollection* Ephemerides()
    {
        void* p = nullptr;
        // EXPECT is needed here: the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_GE(AdmGetDataPtr(data_->adm, VL_AIDING_TYPE_EPHEMERIS, &p), 0);
        return static_cast<const VlAgpsEphemerisCollection*>(p);
    }
    uint32_t Required() { return VlModeRecordOf(data_)->loop.requiredFlagsUpdate; }
    // GPS second of subframe k (0..4) of the frame holding 200040.
    static uint32_t SubframeSecond(int k) { return 200040 / 30 * 30 + 6 * k; }

    sim::SimWorld world_;
    std::vector<uint8_t> pad_;
};

TEST(AwtStripTiming, OffsetAndTlmPositionFollowTheCaptureAndTheRange)
{
    struct Case {
        uint32_t seconds;
        uint32_t ns;
        double rangeKm;
        int32_t offset;
        int16_t tlm;
    };
    // Worked by hand: travel = range / c, t = ms of the second, offset =
    // floor((travel - t mod 20 - 60) / 2 + 0.5) samples; the first bit is
    // sent at (s mod 6) x 1000 + t + 2 x offset - travel ms into its subframe.
    const Case cases[] = {
        {200040, 800000000, 20985.47136, 5, -38},  // 70 ms: edge 10 ms in, bit 37 of the subframe
        {200040, 815000000, 20000.0, 0, -38},      // 66.7 ms, 15 ms into the second: (66.7-15-60)/2+.5 < 0
        {200039, 660000000, 20985.47136, 5, 19},   // a TLM capture: bit 280 first, the next TLM 20 bits on
        {200040, 810000000, 25782.15053, 8, -38},  // 86 ms at t mod 20 = 10: 8 samples, bit 37
    };
    // The negative positions come from captures starting in the first half of a subframe; the TLM
    // capture falls in the second half and so gets the next subframe's TLM, 300 - 1 - 280 = 19.
    for (const Case& c : cases) {
        const VlAwtBitTiming t =
            VlAwtStripTiming(AgpsTime{kWeek, c.seconds, c.ns}, static_cast<float>(c.rangeKm * 1000.0));
        EXPECT_EQ(t.bitOffset, c.offset) << c.rangeKm << " km at " << c.ns;
        EXPECT_EQ(t.tlmPosition, c.tlm) << c.rangeKm << " km at " << c.ns;
    }
}

// Follows a whole download. Each subframe must clear its own need and store its bits at once,
// whereas the ephemeris and the update request may appear only after the third.
TEST_F(AwtDecodeJobs, ThreeSubframesOfTheSkyStoreTheScenariosEphemerisAndBits)
{
    const int prn = 12;
    const sim::SimEphemeris& e = world_.lnav.ephemeris[prn - 1];
    ASSERT_EQ(e.prn, prn);
    for (int k = 0; k < 3; ++k) requests()[k] |= 1u << (prn - 1);
    // Cleared first, so that the bit found below must have been set by the job.
    VlModeRecordOf(data_)->loop.ephBitsUnverifiedMask = 0;
    // Subframe 2 first: only its bits go in, the ephemeris waits.
    const int order[3] = {1, 0, 2};
    for (int n = 0; n < 3; ++n) {
        const int k = order[n];
        // Starting 800 ms into the subframe still captures words 3 to 10: the first bit received
        // is 37, and word 3 begins at bit 60.
        const int32_t slot = FillSlot(world_.lnav, prn, SubframeSecond(k), 800, static_cast<uint8_t>(k));
        ASSERT_GE(slot, 0);
        EXPECT_EQ(RunEph(slot), 0);
        Free(slot);
        EXPECT_EQ(requests()[k] & (1u << (prn - 1)), 0u) << "subframe " << k + 1 << " decoded";
        if (n < 2) {
            EXPECT_NE(Ephemerides()->records[prn].prn, prn) << "incomplete after " << n + 1 << " subframes";
            EXPECT_EQ(Required() & FM_REQ_UPDATE_EPHEMERIS, 0u);
        }
        // The BITS record of the subframe: words 3 to 10 as sent.
        void* pb = nullptr;
        ASSERT_GE(AdmGetDataPtr(data_->adm, VL_AIDING_TYPE_BITS, &pb), 0);
        const auto* bits = static_cast<const VlGpsBits*>(pb);
        std::array<uint8_t, sim::kLnavBitsPerSubframe> sent{};
        sim::SimLnavSubframeBits(world_.lnav, prn, (int64_t{kWeek} * 604800 + SubframeSecond(k)) / 6, sent);
        for (int b = 0; b < 240; ++b) {
            // The record packs the lowest bit of a byte first and begins at word 3: bit 10 is bit
            // 2 of byte 1 and must equal sent bit 70.
            ASSERT_EQ((bits->subframes[prn][k][b / 8] >> (b % 8)) & 1, sent[60 + b])
                << "subframe " << k + 1 << " bit " << b;
        }
        EXPECT_NE(VlModeRecordOf(data_)->loop.ephBitsUnverifiedMask & (1u << (prn - 1)), 0u);
    }
    // Ephemeris and bit records are indexed by the PRN itself, while the TLM records further down
    // use PRN - 1.
    const EphemerisData& r = Ephemerides()->records[prn];
    // The value of pi that the GPS interface specification prescribes for turning semicircles into
    // radians.
    constexpr double pi = 3.1415926535898;
    EXPECT_EQ(+r.prn, prn);
    EXPECT_EQ(+r.week, e.week);
    // The record holds the integers as broadcast, so the scenario's values are scaled to them: toe
    // counts in units of 16 s, sqrtA in 2^-19, e in 2^-33, and m0 in 2^-31 semicircles.
    EXPECT_EQ(+r.toe, static_cast<uint16_t>(std::llround(e.toe / 16.0)));
    EXPECT_EQ(+r.sqrtA, static_cast<uint32_t>(std::llround(std::ldexp(e.sqrtA, 19))));
    EXPECT_EQ(+r.e, static_cast<uint32_t>(std::llround(std::ldexp(e.e, 33))));
    EXPECT_EQ(+r.m0, static_cast<int32_t>(std::llround(std::ldexp(e.m0 / pi, 31))));
    EXPECT_EQ(+r.af0, static_cast<int32_t>(std::llround(std::ldexp(e.af0, 31))));
    EXPECT_NE(Required() & FM_REQ_UPDATE_EPHEMERIS, 0u);
    // Completing the set must release the merger's slot for this PRN; one left occupied would mix
    // old subframes into the next download.
    for (int i = 0; i < FM_EXTRACTED_SLOTS; ++i) EXPECT_NE(data_->strips.extracted[i].prn, prn) << "slot freed";
    EXPECT_EQ(data_->strips.bitJob.state.pFlags, nullptr) << "no pointer into the freed scratch";
}

// Through the engine core's job table, as "JOBE" runs them: when the aiding
// manager refuses the complete ephemeris, the PRN's download is given up.
TEST_F(AwtDecodeJobs, RefusedEphemerisGivesUpTheDownload)
{
    const int prn = 12;
    const uint32_t bit = 1u << (prn - 1);
    // Just the ephemeris type is barred. The raw bits must still be accepted, because the job
    // tries to send the ephemeris only after storing them succeeded.
    ASSERT_EQ(AdmSetDataTypesAllowed(data_->adm, 0xFFFFu & ~VL_AIDING_TYPE_EPHEMERIS), 0);
    for (int k = 0; k < 3; ++k) requests()[k] = bit;
    // The bit of PRN 1 serves as a witness: it has to survive, which shows that the job clears the
    // mask for its own PRN alone.
    data_->tlmRequestMask = bit | 1u;
    for (int k = 0; k < 3; ++k) {
        const int32_t slot = FillSlot(world_.lnav, prn, SubframeSecond(k), 800, static_cast<uint8_t>(k));
        ASSERT_GE(slot, 0);
        // Ties the table row to the job type, so that a reordered table fails here and not with a
        // confusing decode result.
        ASSERT_EQ(gFmJobTypes[k].job, k);
        EXPECT_EQ(gFmJobTypes[k].handler(data_, &data_->strips.slots[slot].job, pad_.data(),
                                         static_cast<uint32_t>(pad_.size())),
                  0);
        Free(slot);
        if (k < 2) {
            EXPECT_EQ(data_->tlmRequestMask.load(), bit | 1u) << "kept while subframes are missing";
        }
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(requests()[k] & bit, 0u);
    // 0x801 before, 1 after: PRN 12's bit 0x800 is gone and PRN 1's is left.
    EXPECT_EQ(data_->tlmRequestMask.load(), 1u) << "the TLM need goes with it";
    EXPECT_NE(Required() & FM_REQ_UPDATE_EPHEMERIS, 0u) << "the core asks again";
    for (int i = 0; i < FM_EXTRACTED_SLOTS; ++i) EXPECT_NE(data_->strips.extracted[i].prn, prn) << "slot freed";
    // The TLM job through its row.
    ASSERT_EQ(AdmSetDataTypesAllowed(data_->adm, 0xFFFFu), 0);
    data_->tlmRequestMask = bit;
    // Starts at 200045.66 s, 0.34 s before subframe 2, which puts its TLM at position 19 of the
    // detected bits.
    const int32_t slot = FillSlot(world_.lnav, prn, SubframeSecond(1) - 1, 660, 6);
    ASSERT_EQ(gFmJobTypes[6].job, 6);
    EXPECT_EQ(
        gFmJobTypes[6].handler(data_, &data_->strips.slots[slot].job, pad_.data(), static_cast<uint32_t>(pad_.size())),
        0);
    EXPECT_EQ(data_->tlmRequestMask.load(), 0u);
}

// Covers the error path of the ephemeris job: detection fails, the handler still returns 0 because
// its result is that of freeing the scratch, and the failure shows solely in the need mask.
TEST_F(AwtDecodeJobs, FailedDetectionSetsTheNeedAgain)
{
    const int prn = 5;
    struct Case {
        const char* what;
        double cn0;
        uint8_t type;
        uint32_t padSize;
    };
    const Case cases[] = {
        {"noise only", -20.0, 1, 0},
        {"work pad too small", 45.0, 2, 1000},
    };
    for (const Case& c : cases) {
        // With the need already zero, finding it set afterwards proves that the job raised it and
        // did not merely leave it.
        requests()[c.type] = 0;  // cleared meanwhile by another job
        const int32_t slot = FillSlot(world_.lnav, prn, SubframeSecond(c.type), 800, c.type, c.cn0);
        ASSERT_GE(slot, 0);
        if (c.cn0 < 0) std::memset(&data_->strips.slots[slot].blocks[0][0], 0, 6000);
        // Zero in a case stands for the whole pad; 1000 bytes are below what the detector asks
        // for, so it is never started.
        const uint32_t size = c.padSize != 0 ? c.padSize : static_cast<uint32_t>(pad_.size());
        EXPECT_EQ(vlmodes::HandlerEphSubFrame(data_, &data_->strips.slots[slot].job, pad_.data(), size), 0) << c.what;
        Free(slot);
        EXPECT_NE(requests()[c.type] & (1u << (prn - 1)), 0u) << c.what;
        EXPECT_NE(Ephemerides()->records[prn].prn, prn) << c.what;
    }
    // Not a slot of the record, or a subframe index the job does not decode.
    VlJob stray{};
    // The job is not part of the record's slot array, and the lookup by address rejects it before
    // any slot data is read.
    EXPECT_EQ(vlmodes::HandlerEphSubFrame(data_, &stray, pad_.data(), static_cast<uint32_t>(pad_.size())), -1);
    const int32_t slot = FillSlot(world_.lnav, prn, SubframeSecond(3), 800, 3);
    // Type 3 passes the slot lookup but is no ephemeris subframe, so the second check answers.
    EXPECT_EQ(RunEph(slot), -8);
}

TEST_F(AwtDecodeJobs, TlmWordOfTheSkyIsStoredAndItsNeedCleared)
{
    const int prn = 12;
    // PRN 1's bit is set as well and must still be there after the job has cleared the one for PRN
    // 12.
    data_->tlmRequestMask = (1u << (prn - 1)) | 1u;
    // 0.34 s before subframe 2's start.
    const int32_t slot = FillSlot(world_.lnav, prn, SubframeSecond(1) - 1, 660, 6);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(RunTlm(slot), 0);
    EXPECT_EQ(data_->tlmRequestMask.load(), 1u);
    void* pt = nullptr;
    ASSERT_GE(AdmGetDataPtr(data_->adm, VL_AIDING_TYPE_TLM, &pt), 0);
    const TlmData& r = static_cast<const VlAgpsTlmCollection*>(pt)->records[prn - 1];
    const std::array<uint32_t, 10> words =
        sim::SimLnavSubframeData(world_.lnav, prn, (int64_t{kWeek} * 604800 + SubframeSecond(1)) / 6);
    std::array<uint8_t, sim::kLnavBitsPerSubframe> sent{};
    sim::SimLnavSubframeBits(world_.lnav, prn, (int64_t{kWeek} * 604800 + SubframeSecond(1)) / 6, sent);
    uint32_t expected = 0;
    // Builds the word with the first transmitted bit on top, so bit 0 ends up as bit 29, the order
    // in which the job stores it.
    for (int b = 0; b < 30; ++b) expected = (expected << 1) | sent[b];
    EXPECT_EQ(r.prn, prn);
    EXPECT_EQ(r.state, VL_TLM_STATE_VALID);
    EXPECT_EQ(r.tlmWord, expected);
    // The preamble is the first 8 of 30 bits, hence the shift by 22; a word recovered with
    // inverted polarity would fail here.
    EXPECT_EQ(r.tlmWord >> 22, 0x8Bu) << "the preamble";
    // Dropping the 6 parity bits leaves the 24 data bits. They compare directly because word 10 of
    // the preceding subframe ends in a zero parity bit, so the TLM data is sent uninverted.
    EXPECT_EQ((r.tlmWord >> 6) & 0xFFFFFFu, words[0] & 0xFFFFFFu);
    // The stored time is the start of the capture, one second count before the subframe, not the
    // time the word was sent.
    EXPECT_EQ(r.time.seconds, SubframeSecond(1) - 1);
}

// Separates two outcomes that both store nothing: a detected strip without a usable word clears
// the need, a failed detection keeps it.
TEST_F(AwtDecodeJobs, TlmNeedFollowsTheDetectionNotTheWord)
{
    const int prn = 7;
    struct Case {
        const char* what;
        uint32_t ms;       // capture start in its second
        uint32_t padSize;  // 0: the whole pad; else too small, the detection fails
        uint32_t after;    // the TLM need afterwards
    };
    const Case cases[] = {
        // Detected, but timed 0.6 s late the strip holds no TLM word.
        {"detected, no usable word", 260, 0, 0},
        {"not detected", 660, 4096, 1u << (prn - 1)},
    };
    for (const Case& c : cases) {
        data_->tlmRequestMask = 1u << (prn - 1);
        // A start at 260 ms into subframe 2 gives 260 + 10 - 70 = 200 ms, so bit 10 comes first
        // and the TLM position is -11, which the job rejects. The other case keeps the normal
        // start in the second before.
        const uint32_t second = c.ms == 260 ? SubframeSecond(1) : SubframeSecond(1) - 1;
        const int32_t slot = FillSlot(world_.lnav, prn, second, c.ms, 6);
        ASSERT_GE(slot, 0);
        const uint32_t size = c.padSize != 0 ? c.padSize : static_cast<uint32_t>(pad_.size());
        // Both cases return 0, so the caller cannot tell them apart by the result.
        EXPECT_EQ(vlmodes::HandleTlmProcess(data_, &data_->strips.slots[slot].job, pad_.data(), size), 0) << c.what;
        Free(slot);
        EXPECT_EQ(data_->tlmRequestMask.load(), c.after) << c.what;
        void* pt = nullptr;
        ASSERT_GE(AdmGetDataPtr(data_->adm, VL_AIDING_TYPE_TLM, &pt), 0);
        // Checked in both cases, since a cleared need must not be taken as proof that a word was
        // stored.
        EXPECT_NE(static_cast<const VlAgpsTlmCollection*>(pt)->records[prn - 1].prn, prn) << c.what;
    }
}

}  // namespace
#endif  // SKYTRACE_HAVE_VLBDRV
