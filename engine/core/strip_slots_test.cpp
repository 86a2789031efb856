// These tests use the recording record of the chip's test rig, which the phone's build lacks.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/core/strip_slots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/acquisition/decode_sim_tests/prompt_sky.h"
#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/core/snap_test_rig.h"
#include "engine/dsp/fixed_point.h"
#include "engine/dsp/trig.h"
#include "engine/runtime/lock.h"
#include "sim/ephemeris.h"
#include "sim/lnav.h"
#include "sim/scenario.h"

namespace {

// Gives each test a newly made FmStripState beside the engine record of the base fixture. The
// tests count on its starting point: slots free and PRNs 0. Tests that call the merger or the
// detector several times on one strips_ see what the earlier calls left in it.
class StripSlots : public FmRecordTest {
protected:
    void SetUp() override
    {
        FmRecordTest::SetUp();
        strips_ = std::make_unique<FmStripState>();
    }
    // Copies the raw bytes of the whole state, padding included, so a test can show that a call
    // changed nothing beyond the fields it names. It is meant for one object before and after a
    // call, as two separately built states may differ in their padding.
    std::vector<uint8_t> Bytes() const
    {
        const auto* p = reinterpret_cast<const uint8_t*>(strips_.get());
        return std::vector<uint8_t>(p, p + sizeof(FmStripState));
    }
    std::unique_ptr<FmStripState> strips_;
};

// Slot 0 is running and slot 1 is free but full of leftovers, so the first claim must skip 0 and
// return 1 with the leftovers gone. The loop then uses up the remaining slots one by one, after
// which a claim has to fail.
TEST_F(StripSlots, ClaimClearsTheFirstFreeSlotAndFailsWhenAllAreInUse)
{
    FmStripJobSlot& second = strips_->slots[1];
    second.prn = 9;
    second.blocks[3][7] = 0x55;
    second.dopplerCorrection = 12.5f;
    strips_->slots[0].job.state = VL_JOB_STATE_RUNNING;
    ASSERT_EQ(GetJobIndex(strips_.get(), 0, 0), 1);
    EXPECT_EQ(second.job.state.load(), FM_STRIP_SLOT_CLAIMED);
    EXPECT_EQ(second.prn, 0);
    EXPECT_EQ(second.blocks[3][7], 0);
    EXPECT_EQ(second.dopplerCorrection, 0.0f);
    for (int i = 2; i < FM_STRIP_SLOTS; ++i) EXPECT_EQ(GetJobIndex(strips_.get(), 0, 0), i);
    EXPECT_EQ(GetJobIndex(strips_.get(), 0, 0), -1) << "all 18 slots in use";
}

// Only slot 4 is filled in, so an answer is either 4 or -1. In the rows for PRN 40 and PRN 0 the
// slot and the request agree and the lookup still fails, because the range check comes before the
// scan. PRN 32 pins the upper end of that range.
TEST_F(StripSlots, FindReturnsOnlyAClaimedSlotOfAValidPrn)
{
    struct Case {
        uint8_t state;
        uint8_t slotPrn;
        uint8_t askedPrn;
        int32_t expected;
    };
    const Case cases[] = {
        {FM_STRIP_SLOT_CLAIMED, 7, 7, 4},   {VL_JOB_STATE_QUEUED, 7, 7, -1},     {VL_JOB_STATE_RUNNING, 7, 7, -1},
        {FM_STRIP_SLOT_CLAIMED, 7, 8, -1},  {FM_STRIP_SLOT_CLAIMED, 40, 40, -1}, {FM_STRIP_SLOT_CLAIMED, 0, 0, -1},
        {FM_STRIP_SLOT_CLAIMED, 32, 32, 4},
    };
    for (const Case& c : cases) {
        strips_ = std::make_unique<FmStripState>();
        strips_->slots[4].job.state = c.state;
        strips_->slots[4].prn = c.slotPrn;
        EXPECT_EQ(GetJobIndex(strips_.get(), c.askedPrn, 1), c.expected) << int(c.slotPrn) << " " << int(c.state);
    }
}

TEST_F(StripSlots, DataSlotOfAPrnIsFoundBeforeAFreeOneIsClaimed)
{
    strips_->extracted[5].prn = 11;
    int32_t index = -1;
    ASSERT_EQ(FindDataIndex(strips_.get(), &index, 11), 0);
    EXPECT_EQ(index, 5) << "the PRN's own slot, though slot 0 is free";
    ASSERT_EQ(FindDataIndex(strips_.get(), &index, 12), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(strips_->extracted[0].prn, 12);
    EXPECT_EQ(strips_->pageBits[0].prn, 12);
    // Numbers the slots from PRN 1 up so that none is free. PRN 30 is not among them, which leaves
    // the request with neither a slot of its own nor one to claim.
    for (int i = 0; i < FM_EXTRACTED_SLOTS; ++i) strips_->extracted[i].prn = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(FindDataIndex(strips_.get(), &index, 30), -3);
}

TEST_F(StripSlots, DeleteClearsTheSlotAndItsSubframeBitsOnly)
{
    strips_->extracted[2].prn = 6;
    strips_->extracted[2].sqrtA = 1234;
    strips_->pageBits[2].prn = 6;
    strips_->pageBits[2].iode = 77;
    // Every mask starts with the bits of PRN 6 (bit 5) and PRN 9 (bit 8). Deleting PRN 6 must
    // leave bit 8 standing, which shows that the masks are edited and not wiped.
    for (uint32_t& m : strips_->extractedMask) m = (1u << 5) | (1u << 8);
    const std::vector<uint8_t> before = Bytes();
    EXPECT_EQ(DeleteExtractedData(strips_.get(), 21), 0);
    EXPECT_EQ(Bytes(), before) << "a PRN without a slot changes nothing";
    EXPECT_EQ(DeleteExtractedData(strips_.get(), 6), 0);
    EXPECT_EQ(strips_->extracted[2].prn, 0);
    EXPECT_EQ(+strips_->extracted[2].sqrtA, 0u);  // a packed record: compare copies
    EXPECT_EQ(strips_->pageBits[2].prn, 0);
    // iode is a signed 16-bit field. Without the cast, a marker with its top bit set would be
    // compared as a negative number and never match the constant.
    EXPECT_EQ(static_cast<uint16_t>(strips_->pageBits[2].iode), FM_PAGE_IODE_CLEARED);
    for (uint32_t m : strips_->extractedMask) EXPECT_EQ(m, 1u << 8);
}

// With 240 bits a group has 8, so data bit 9 is position 1 of group 1 and sets 0x02 in byte 5.
// With 300 bits a group has 10, so bit 10 opens group 1 and sets 0x01 in byte 5, while bits 8 and
// 9 leave no trace. The whole 34-byte output is compared, so a stray bit elsewhere also fails.
TEST(StripBits, DataBitsArePackedLowestBitFirstFromTheSecondByte)
{
    struct Case {
        int32_t bitCount;
        std::vector<int> setBits;                    // data bit indices (input byte index - 1)
        std::vector<std::pair<int, uint8_t>> bytes;  // output byte, value
    };
    const Case cases[] = {
        {240, {0}, {{4, 0x01}}},
        {240, {9, 239}, {{5, 0x02}, {33, 0x80}}},
        {240, {0, 1, 2, 3, 4, 5, 6, 7}, {{4, 0xFF}}},
        // 10 bits a byte: positions 8 and 9 of a group are dropped
        {300, {8, 9, 10}, {{5, 0x01}}},
        {29, {0}, {}},  // fewer than 30 bits fill nothing
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bits(c.bitCount + 1, 0);
        // Set to 1 so that a packer starting at byte 0 would put a wrong bit into the output and
        // fail the comparison.
        bits[0] = 1;  // the first byte is not a data bit
        for (int k : c.setBits) bits[k + 1] = 1;
        uint8_t out[34] = {};
        ASSERT_EQ(ConvertBitsArray(bits.data(), out, c.bitCount), 0);
        uint8_t expected[34] = {};
        for (const auto& [b, v] : c.bytes) expected[b] = v;
        EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0) << c.bitCount << " bits";
    }
    // A value other than 1 is not a set bit.
    std::vector<uint8_t> bits(241, 2);
    uint8_t out[34] = {};
    ASSERT_EQ(ConvertBitsArray(bits.data(), out, 240), 0);
    for (int i = 4; i < 34; ++i) EXPECT_EQ(out[i], 0);
}

// The seconds sit on both sides of the grid's edges: 5 and 6 around a change of subframe, 59 and
// 60 around a change of frame, and 604794 and 604799 as the first and last second of the week's
// final subframe.
TEST(StripBits, SubframeNumbersFollowTheSixSecondGrid)
{
    const std::pair<uint32_t, uint8_t> cases[] = {{0, 0}, {5, 0}, {6, 1}, {59, 4}, {60, 0}, {604799, 4}, {604794, 4}};
    for (const auto& [second, number] : cases) {
        // 99 is no subframe number, so a call that returned 0 without writing its result would be
        // noticed.
        uint8_t n = 99;
        ASSERT_EQ(CalcFrameNumber(nullptr, second, nullptr, &n), 0);
        EXPECT_EQ(n, number) << second;
    }
    FmSnapRequest snap{};
    snap.startStamp.week = 2400;
    snap.startStamp.seconds = 100;
    snap.startStamp.nanoseconds = 500000000;
    AgpsTime t{};
    uint8_t n = 0;
    ASSERT_EQ(GetSubFrameStartTimeAndNumber(nullptr, &snap, 2.75, &t, &n), 0);
    EXPECT_EQ(t.week, 2400);
    EXPECT_EQ(t.seconds, 103u);
    // The fraction is divided by 1e-9 and then truncated, which can leave the count a nanosecond
    // short, so a small tolerance replaces equality.
    EXPECT_NEAR(t.nanoseconds, 250000000.0, 2.0);
    EXPECT_EQ(n, 2);  // 103 s: the third subframe of its frame
}

// With a limit of 10, counter 9 stays valid and counter 10 does not, so reaching the limit is
// enough. PRN 0 and PRN 33 have counters at or past the limit and still keep their flag, even
// under the override, because the PRN range is checked first.
TEST_F(StripSlots, ValidityWalksAtMostTheFourRecordsOfTheTable)
{
    struct Case {
        uint16_t channels;
        uint8_t override;
        std::vector<uint8_t> validAfter;
    };
    // Records: PRN 3 counter 9, PRN 0 counter 50, PRN 17 counter 10, PRN 33 counter 10.
    const Case cases[] = {
        {16, 0, {1, 1, 0, 1}},                        // a 16-channel request still stops at the table's end
        {3, 0, {1, 1, 1, 1}},                         // two records walked
        {4, 0, {1, 1, 0, 1}},  {1, 1, {1, 1, 1, 1}},  // one channel: nothing happens
        {5, 1, {0, 1, 0, 1}},                         // override: every record of PRN 1..32
    };
    for (const Case& c : cases) {
        strips_ = std::make_unique<FmStripState>();
        // Each record is given as PRN, valid flag and counter. All of them start valid, as the
        // call under test can only clear the flag.
        const FmTimeSyncSatSlot records[4] = {{3, 1, 9}, {0, 1, 50}, {17, 1, 10}, {33, 1, 10}};
        std::memcpy(strips_->timeSync, records, sizeof records);
        strips_->validityOverride = c.override;
        data_->snapRequest.channelCount = c.channels;
        std::vector<uint8_t> before = Bytes();
        ASSERT_EQ(UpdateSatsValidity(Data(), strips_.get(), 10), 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(strips_->timeSync[i].valid, c.validAfter[i]) << c.channels << " " << i;
        // Nothing but the four valid bytes changed.
        std::vector<uint8_t> after = Bytes();
        for (int i = 0; i < 4; ++i) {
            const size_t at =
                offsetof(FmStripState, timeSync) + i * sizeof(FmTimeSyncSatSlot) + offsetof(FmTimeSyncSatSlot, valid);
            before[at] = after[at] = 0;
        }
        EXPECT_EQ(after, before);
    }
}

// Taking PRN 3 from the front moves the last entry, PRN 9, into its place together with its
// snrClass, while PRN 7 stays where it was. PRN 30 is not listed, and asking for it must return 0
// and leave the count alone.
TEST_F(StripSlots, DownloadingListLosesThePrnAndKeepsTheOthers)
{
    ASSERT_EQ(VlLockCreate(&data_->satListLock, "SatList"), 0);
    strips_->downloadingCount = 3;
    strips_->downloading[0] = {3, 1};
    strips_->downloading[1] = {7, 2};
    strips_->downloading[2] = {9, 3};
    EXPECT_EQ(RemoveDownloadingSatsSNR(Data(), strips_.get(), 3), 0);
    ASSERT_EQ(strips_->downloadingCount, 2);
    EXPECT_EQ(strips_->downloading[0].prn, 9);
    EXPECT_EQ(strips_->downloading[0].snrClass, 3);
    EXPECT_EQ(strips_->downloading[1].prn, 7);
    EXPECT_EQ(strips_->downloading[2].prn, 0);
    EXPECT_EQ(RemoveDownloadingSatsSNR(Data(), strips_.get(), 30), 0);
    EXPECT_EQ(strips_->downloadingCount, 2);
    strips_->downloadingCount = 40;  // a count past the list is read as 16
    // Entry 15 is the last one once the count is cut to 16, so it is the entry that replaces PRN
    // 9. The new count is 15 and not 39.
    strips_->downloading[15] = {21, 1};
    EXPECT_EQ(RemoveDownloadingSatsSNR(Data(), strips_.get(), 9), 0);
    EXPECT_EQ(strips_->downloadingCount, 15);
    EXPECT_EQ(strips_->downloading[0].prn, 21);
    VlLockDestroy(&data_->satListLock);
}

// Bit detection over whole strips of the sky's own data bits.
class StripDetect : public StripSlots {
protected:
    // Both maths initialisers run before a test reaches the detector. The source supplies the
    // navigation bits that MakePrompt turns into samples, with the constellation set for the start
    // of week 2300, written in GPS seconds.
    void SetUp() override
    {
        StripSlots::SetUp();
        ASSERT_EQ(VlMathFixedInit(), 0);
        ASSERT_EQ(VlMathTrigInit(), 0);
        src_ = sim::SimLnavMakeSource(sim::SimNominalConstellation(2300LL * 604800).ephemerides, sim::SimIonoUtc{});
    }
    // Detected transitions that differ from the sent ones, past the loop's pull-in.
    int Errors(const std::vector<uint8_t>& bits, int32_t transitions) const
    {
        int errors = 0;
        const uint8_t* flags = strips_->bitJob.state.pFlags;
        // Flag i is matched with the change between sent bits i + 1 and i + 2. Comparing changes
        // and not bit values keeps the count independent of the signal's polarity, which would
        // invert every bit but no transition.
        for (int i = 2; i < transitions; ++i) errors += (flags[i] != 0) != (bits[i + 1] != bits[i + 2]);
        return errors;
    }
    sim::SimLnavSource src_;
    std::vector<uint8_t> detector_ = std::vector<uint8_t>(VL_BITDETECT_MEM_SIZE);
    // 400 entries are well above the 99 transitions of the 2000-ms strips used here.
    std::vector<uint8_t> flags_ = std::vector<uint8_t>(400), confidences_ = std::vector<uint8_t>(400);
};

// Each case covers 2000 ms, which is 100 bits of 20 ms and so 99 transitions. The third case
// starts at 1 ms a sample and must end up, once its pairs are summed, with the same 10 samples a
// bit as the 2-ms case.
TEST_F(StripDetect, WholeStripsGiveTheSentBitsAtEveryRate)
{
    struct Case {
        int spanMs;
        uint8_t divisor;
        uint8_t decimate;
        int32_t samplesPerBit;
    };
    // 1-ms strips, 2-ms strips, and 1-ms strips decimated to 2 ms.
    const Case cases[] = {{1, 1, 0, 20}, {2, 2, 0, 10}, {1, 1, 1, 10}};
    for (const Case& c : cases) {
        PromptSpec s;
        s.cn0 = 40.0;
        s.spanMs = c.spanMs;
        s.lengthMs = 2000;
        s.residualHz = 6.0;
        // The fixed seed starts the generator in the same state for each case and each run, so a
        // failure can be repeated.
        std::mt19937 rng(5);
        std::vector<uint8_t> bits;
        std::vector<ComplexS8> prompt = MakePrompt(s, src_, rng, &bits);
        const int32_t samples = static_cast<int32_t>(prompt.size());
        // The detector writes its flags and confidences through these pointers, so they must be in
        // place before the call. They are set anew for each case, which also clears the result of
        // the previous one.
        strips_->bitJob.state = BitDetectOutput{0, flags_.data(), confidences_.data(), 0};
        strips_->bitJob.fallbackHz = 6.0f;
        // The length is passed in milliseconds, hence the sample count times the divisor: 1000
        // samples of 2 ms are given as 2000.
        ASSERT_EQ(DetectOnAllData(strips_.get(), detector_.data(), static_cast<uint32_t>(detector_.size()),
                                  samples * c.divisor, 42, 0, reinterpret_cast<uint8_t*>(prompt.data()), c.divisor,
                                  nullptr, c.decimate),
                  0)
            << c.spanMs << " ms, decimate " << int(c.decimate);
        EXPECT_EQ(strips_->bitJob.samplesPerBit, c.samplesPerBit);
        EXPECT_EQ(strips_->bitJob.jobValue, 42);
        EXPECT_EQ(strips_->bitJob.state.valid, 1);
        EXPECT_EQ(strips_->bitJob.state.count, s.lengthMs / 20 - 1);
        EXPECT_EQ(Errors(bits, strips_->bitJob.state.count), 0) << c.spanMs << " ms, decimate " << int(c.decimate);
    }
}

// A divisor of 0 has to be refused before anything is divided by it. The second call has a usable
// divisor but starts so late in the strip that the detector itself turns it down.
TEST_F(StripDetect, StartSampleAndDivisorEdges)
{
    std::vector<ComplexS8> strip(64, ComplexS8{1, 0});
    strips_->bitJob.state = BitDetectOutput{0, flags_.data(), confidences_.data(), 0};
    EXPECT_EQ(DetectOnAllData(strips_.get(), detector_.data(), static_cast<uint32_t>(detector_.size()), 64, 0, 0,
                              reinterpret_cast<uint8_t*>(strip.data()), 0, nullptr, 0),
              -23);
    // 64 samples from sample 40 on are too few for the detector.
    EXPECT_EQ(DetectOnAllData(strips_.get(), detector_.data(), static_cast<uint32_t>(detector_.size()), 64, 0, 40,
                              reinterpret_cast<uint8_t*>(strip.data()), 1, nullptr, 0),
              VL_BITDETECT_NOT_DETECTED);
    // 64 / 1 - 40 leaves 24 samples, and the pointer has moved by 40 samples of two bytes. The job
    // is filled in before the detector runs, so both can be checked although nothing was detected.
    EXPECT_EQ(strips_->bitJob.count, 24);
    EXPECT_EQ(static_cast<const void*>(strips_->bitJob.pSamples), static_cast<const void*>(strip.data() + 40));
}

// Six samples give three outputs, with real and imaginary parts summed separately: {10, -1} and
// {20, 3} become {30, 2}. The last pair adds up to exactly 127, the largest signed byte. The
// outputs start as {9, 9}, so one left unwritten would show.
TEST(StripBits, DecimationSumsPairsOfSamples)
{
    const std::vector<ComplexS8> source{{10, -1}, {20, 3}, {-3, 4}, {1, 1}, {100, 100}, {27, 27}};
    std::vector<ComplexS8> out(3, ComplexS8{9, 9});
    ASSERT_EQ(HandleFrameStripDecimate(reinterpret_cast<const uint8_t*>(source.data()),
                                       reinterpret_cast<uint8_t*>(out.data()), 6),
              0);
    EXPECT_EQ(out[0].re, 30);
    EXPECT_EQ(out[0].im, 2);
    EXPECT_EQ(out[1].re, -2);
    EXPECT_EQ(out[1].im, 5);
    EXPECT_EQ(out[2].re, 127) << "held at the byte's range";
    EXPECT_EQ(HandleFrameStripDecimate(nullptr, reinterpret_cast<uint8_t*>(out.data()), 2), -1);
}

// The merger on the sky's own navigation message (the encoder the simulated
// chip's strips carry), subframes 1 to 3 as the decoding jobs hand them over.
class StripMerge : public StripSlots {
protected:
    static constexpr int kLead = 50;  // bits in front of the TLM in every strip
    // Room for the 50 bits in front, a whole subframe of 300 bits and 50 more behind it.
    static constexpr int kStripBits = 400;

    // The scenario starts at second 200000 of week 2400 and names PRNs 5 and 12, the two whose
    // ephemerides the tests read from world_.
    void SetUp() override
    {
        StripSlots::SetUp();
        data_->thresholds.bitMergeQualityBits = 3;
        data_->thresholds.bitMergeLowQualityBit = 15;
        sim::SimScenario sc;
        std::string error;
        ASSERT_TRUE(
            sim::SimScenarioParse("start = 2400 200000\nposition = 35 139 50\nsatellites = 5 12\n", "", sc, error))
            << error;
        ASSERT_TRUE(sim::SimWorldMake(sc, world_, error)) << error;
    }
    // Error-free transition flags of the strip of subframe s of the frame.
    void Strip(const sim::SimLnavSource& src, int prn, int64_t frame, int s)
    {
        std::vector<uint8_t> bits(kStripBits);
        // Bits are numbered at 50 a second, with 300 to a subframe and 5 subframes to a frame.
        // Starting kLead bits early puts the first bit of the subframe at index 50 of the strip.
        sim::SimLnavBits(src, prn, (frame * 5 + s) * 300 - kLead, kStripBits, bits.data());
        flags_.assign(kStripBits, 0);
        confidences_.assign(kStripBits, 120);
        // A flag marks a bit that differs from the one before it. The strip's first bit has no
        // predecessor here, so its flag stays 0.
        for (int k = 1; k < kStripBits; ++k) flags_[k] = bits[k] != bits[k - 1];
    }
    // The position and the restart flag live for one call only. Mask, merge mode and slot belong
    // to the caller, so they carry over from one subframe to the next as they would between
    // decoding jobs.
    int32_t Merge(int prn, int s, uint8_t* pMask, uint8_t* pMerged, int32_t* pSlot)
    {
        const FmMergeInput in{.pWork = &work_,
                              .workSize = sizeof work_,
                              .pFlags = flags_.data(),
                              .pConfidences = confidences_.data(),
                              .count = kStripBits};
        // The merger is told where the TLM begins, so this must equal the lead that Strip puts in
        // front of the subframe.
        int16_t quality = kLead;
        uint8_t restart = 0;
        return BitsMergerHandler(Data(), strips_.get(), static_cast<uint8_t>(prn), s, &in, &quality, pMask, pSlot,
                                 pMerged, &restart);
    }
    // Subframes 1 to 3 of the frame merged in turn, each done once merged.
    void MergeFrame(int prn, int64_t frame, uint8_t* pMask, uint8_t* pMerged, int32_t* pSlot)
    {
        // With *pMerged at 0 the first subframe is merged with its polarity unknown. Completing it
        // sets the flag to 1, and the other two are then merged as detected. One strip is enough
        // for each, as the flags are free of errors and carry a high confidence.
        for (int s = 0; s < 3; ++s) {
            Strip(world_.lnav, prn, frame, s);
            ASSERT_GE(Merge(prn, s, pMask, pMerged, pSlot), 0) << s;
            EXPECT_EQ((*pMask >> s) & 1u, 0u) << "subframe " << s + 1 << " done";
        }
    }

    sim::SimWorld world_;
    SvDataWorkArea work_{};
    std::vector<uint8_t> flags_, confidences_;
};

// The expected numbers are the scenario's values scaled to the message's integer units, for
// example 16 s for toe and 2^-19 for sqrtA. Angles are divided by pi first, because the message
// carries them in semicircles.
TEST_F(StripMerge, ThreeSubframesOfTheSkyGiveTheScenariosEphemeris)
{
    const int prn = 12;
    const sim::SimEphemeris& e = world_.lnav.ephemeris[prn - 1];
    ASSERT_EQ(e.prn, prn);
    // Second 200040 is exactly 6668 frames into the week, so the division leaves no remainder. The
    // scenario's own start at 200000 does not fall on a frame edge.
    const int64_t frame = (int64_t{2400} * 604800 + 200040) / 30;
    AgpsTime deviceBefore{};
    ASSERT_EQ(VlTimeDeviceGet(&deviceBefore), 0);
    uint8_t mask = 0x7;
    uint8_t merged = 0;
    int32_t slot = -1;
    // Standard output is a channel: the merger's trace never goes there.
    testing::internal::CaptureStdout();
    ASSERT_NO_FATAL_FAILURE(MergeFrame(prn, frame, &mask, &merged, &slot));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(mask & 0x7, 0);
    EXPECT_EQ(merged, 1);
    ASSERT_GE(slot, 0);
    const EphemerisData& d = strips_->extracted[slot];
    constexpr double pi = 3.1415926535898;  // IS-GPS-200's value of pi
    // The unary plus makes a temporary copy of each field, since the comparison macros take
    // references and a reference cannot bind to a packed member.
    EXPECT_EQ(+d.prn, prn);
    EXPECT_EQ(+d.week, e.week);
    EXPECT_EQ(+d.iode, e.iode & 0xFF);
    EXPECT_EQ(+d.toe, static_cast<uint16_t>(std::llround(e.toe / 16.0)));
    EXPECT_EQ(+d.sqrtA, static_cast<uint32_t>(std::llround(std::ldexp(e.sqrtA, 19))));
    EXPECT_EQ(+d.e, static_cast<uint32_t>(std::llround(std::ldexp(e.e, 33))));
    EXPECT_EQ(+d.m0, static_cast<int32_t>(std::llround(std::ldexp(e.m0 / pi, 31))));
    EXPECT_EQ(+d.omega0, static_cast<int32_t>(std::llround(std::ldexp(e.omega0 / pi, 31))));
    EXPECT_EQ(+d.af0, static_cast<int32_t>(std::llround(std::ldexp(e.af0, 31))));
    // The engine clock's week follows the decoded full week; the device clock
    // (the machine's) stays where it was.
    AgpsTime engine{}, device{};
    ASSERT_EQ(VlTimeSystemGet(&engine), 0);
    ASSERT_EQ(VlTimeDeviceGet(&device), 0);
    EXPECT_EQ(engine.week, e.week);
    // The machine's clock keeps running during the test and may pass a week's end, so one week of
    // difference is allowed.
    EXPECT_NEAR(static_cast<double>(device.week), static_cast<double>(deviceBefore.week), 1.0);
    EXPECT_TRUE(FmRecorded().statuses.empty());
}

// Subframes sent in week 2400: a clock already in that week, or in the
// next one (the week turned since they were sent), keeps its week; a clock
// in any other week takes 2400.
TEST_F(StripMerge, TheWeekIsSetOnlyOnAClockThatDoesNotHaveIt)
{
    const int prn = 12;
    const int64_t frame = (int64_t{2400} * 604800 + 200040) / 30;
    // Setting the system time moves an offset that outlives this test. It is saved here and put
    // back at the end, or later tests would run in the last case's week.
    double bias = 0.0;
    ASSERT_EQ(VlTimeClockBiasGet(&bias), 0);
    struct Case {
        uint16_t clockWeek;
        uint16_t expectedWeek;
    };
    // The two weeks that must be kept, 2400 and 2401, are bracketed by 2399 and 2402, the nearest
    // ones that must be corrected. 2300 stands for a clock that is far off.
    const Case cases[] = {{2401, 2401}, {2400, 2400}, {2399, 2400}, {2402, 2400}, {2300, 2400}};
    for (const Case& c : cases) {
        strips_ = std::make_unique<FmStripState>();
        AgpsTime clock{};
        ASSERT_EQ(VlTimeSystemGet(&clock), 0);
        clock.week = c.clockWeek;
        // Starting at 1000 makes a change of the seconds visible: a clock set from the subframe's
        // own time would read about 200040. The bound of 1100 further down leaves time for the
        // merge to run.
        clock.seconds = 1000;
        ASSERT_EQ(VlTimeSystemSet(&clock, 0), 0);
        uint8_t mask = 0x7;
        uint8_t merged = 0;
        int32_t slot = -1;
        ASSERT_NO_FATAL_FAILURE(MergeFrame(prn, frame, &mask, &merged, &slot));
        ASSERT_GE(slot, 0);
        const uint16_t stored = strips_->extracted[slot].week;  // packed: copied
        ASSERT_EQ(stored, 2400);
        AgpsTime after{};
        ASSERT_EQ(VlTimeSystemGet(&after), 0);
        EXPECT_EQ(after.week, c.expectedWeek) << c.clockWeek;
        EXPECT_LT(after.seconds, 1100u) << "only the week moves";
    }
    ASSERT_EQ(VlTimeClockBiasSet(&bias), 0);
}

// The two ephemerides differ only in iode and iodc, so nothing else can cause the message. Merging
// index 1 alone is enough, because the second subframe carries the issue of data.
TEST_F(StripMerge, ChangedIssueOfDataIsReportedByItsPrn)
{
    const int prn = 5;
    sim::SimEphemeris a = world_.lnav.ephemeris[prn - 1];
    a.iode = 0x21;
    a.iodc = 0x21;
    sim::SimEphemeris b = a;
    b.iode = 0x22;
    b.iodc = 0x22;
    const sim::SimLnavSource first = sim::SimLnavMakeSource({a}, sim::SimIonoUtc{});
    const sim::SimLnavSource second = sim::SimLnavMakeSource({b}, sim::SimIonoUtc{});
    const int64_t frame = (int64_t{a.week} * 604800 + 7200) / 30;
    uint8_t mask = 0x7;
    uint8_t merged = 0;
    int32_t slot = -1;
    Strip(first, prn, frame, 1);
    ASSERT_GE(Merge(prn, 1, &mask, &merged, &slot), 0);
    EXPECT_TRUE(FmRecorded().statuses.empty()) << "the first issue of data is no change";
    // The first merge finished the subframe and cleared its bit, so the mask is filled again to
    // ask for it once more.
    mask = 0x7;
    Strip(second, prn, frame + 1, 1);
    // The result needs no check of its own, since the message is sent only after a merge that did
    // not fail.
    Merge(prn, 1, &mask, &merged, &slot);
    ASSERT_EQ(FmRecorded().statuses.size(), 1u);
    EXPECT_EQ(FmRecorded().statuses[0], "Sat 5-IODE change");
}

// The ephemeris merged from the sky's strips reaches the aiding manager's
// collection as the scenario's, its week taken from the strip's time.
TEST_F(StripMerge, MergedEphemerisIsHandedToTheAidingManager)
{
    VlAdm adm{};
    ASSERT_EQ(AdmInit(&adm), 0);
    // Only the ephemeris type is registered, with the engine's own handlers, so the store and the
    // lookup further down go through the actual collection.
    ASSERT_EQ(VlAdmSet(&adm, 2, "EPHEMERIS", sizeof(VlAgpsEphemerisCollection), VlAidingEphemerisGetTime,
                       VlAidingEphemerisSet, VlAidingEphemerisClear, nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(AdmSetDataTypesAllowed(&adm, 0xFFFF), 0);
    data_->adm = &adm;
    ASSERT_EQ(VlLockCreate(&data_->satListLock, "SatList"), 0);
    const int prn = 12;
    const sim::SimEphemeris& e = world_.lnav.ephemeris[prn - 1];
    const int64_t frame = (int64_t{2400} * 604800 + 200040) / 30;
    uint8_t mask = 0x7, merged = 0;
    int32_t slot = -1;
    for (int s = 0; s < 3; ++s) {
        Strip(world_.lnav, prn, frame, s);
        ASSERT_GE(Merge(prn, s, &mask, &merged, &slot), 0) << s;
    }
    strips_->downloadingCount = 2;
    strips_->downloading[0] = {prn, 3};
    strips_->downloading[1] = {5, 2};
    FmStripJobSlot candidate{};
    candidate.prn = 9;
    // Second 200058 is far from both ends of the week, so a toe within hours of it leaves the
    // record in week 2400.
    candidate.startTime = AgpsTime{2400, 200058, 0};
    EXPECT_EQ(SendEphemerisDataToAdm(Data(), strips_.get(), &candidate, 1), -3) << "PRN 9 was never extracted";
    candidate.prn = prn;
    ASSERT_GE(SendEphemerisDataToAdm(Data(), strips_.get(), &candidate, 1), 0);
    void* p = nullptr;
    ASSERT_GE(AdmGetDataPtr(&adm, VL_AIDING_TYPE_EPHEMERIS, &p), 0);
    const auto* coll = static_cast<const VlAgpsEphemerisCollection*>(p);
    // The collection is indexed by the PRN itself, so satellite 12 is at index 12 and not 11.
    const EphemerisData& r = coll->records[prn];
    EXPECT_EQ(+r.prn, prn);
    EXPECT_EQ(+r.week, 2400);
    EXPECT_EQ(+r.toe, static_cast<uint16_t>(std::llround(e.toe / 16.0)));
    EXPECT_EQ(+r.sqrtA, static_cast<uint32_t>(std::llround(std::ldexp(e.sqrtA, 19))));
    EXPECT_EQ(+r.e, static_cast<uint32_t>(std::llround(std::ldexp(e.e, 33))));
    EXPECT_EQ(+r.af0, static_cast<int32_t>(std::llround(std::ldexp(e.af0, 31))));
    EXPECT_NE(data_->newDataMask & VL_AIDING_TYPE_EPHEMERIS, 0u);
    ASSERT_EQ(strips_->downloadingCount, 1) << "off the downloading list";
    EXPECT_EQ(strips_->downloading[0].prn, 5);
    VlLockDestroy(&data_->satListLock);
    AdmDestroy(&adm);
}

// Each toe is a multiple of 16 s, so the division loses nothing. Toe 7184 decoded at 597616 lies
// 590432 s behind, more than half a week, and therefore belongs to the next week, 2401. Toe 302400
// decoded at 302000 is only 400 s ahead and keeps the week of its decoding.
TEST(StripEphemeris, WeekFollowsTheToeAcrossTheWeekEnd)
{
    struct Case {
        uint32_t toeSeconds;
        AgpsTime decoded;
        uint16_t week;
    };
    const Case cases[] = {
        {597616, {2401, 3600, 0}, 2400},    // toe late in the week, decoded early in the next
        {597600, {2401, 3600, 0}, 2400},    // the 2-hour grid's last toe of the week, decoded after its end
        {597600, {2401, 53, 0}, 2400},      // ... within the first minute of the next
        {597600, {2400, 604799, 0}, 2400},  // ... and just before the end
        {597616, {2401, 7200, 0}, 2400},    // four hours old two hours into the next week
        {7184, {2400, 597616, 0}, 2401},    // toe early in the next week, decoded late
        {7200, {2400, 597616, 0}, 2401},    // the next week's second toe, four hours ahead
        {0, {2400, 604790, 0}, 2401},       // the next week's first toe, seconds ahead
        {302400, {2400, 302000, 0}, 2400},  // mid-week
        {0, {2400, 0, 0}, 2400},            // on the week's start itself
    };
    for (const Case& c : cases)
        EXPECT_EQ(FmEphemerisWeek(static_cast<uint16_t>(c.toeSeconds / 16), c.decoded), c.week)
            << c.toeSeconds << " " << c.decoded.seconds;
}

// The state action receives nothing but the engine record, so the records go into data_->strips
// and not into the fixture's strips_. Five channels make all four of them count.
TEST_F(StripSlots, ValidityStateUsesTheRecordsLimitAndStopsWhenCancelled)
{
    const FmTimeSyncSatSlot records[4] = {{3, 1, 9}, {8, 1, 12}, {17, 1, 10}, {0, 1, 0}};
    std::memcpy(data_->strips.timeSync, records, sizeof records);
    data_->snapRequest.channelCount = 5;
    data_->satValidityLimit = 10;
    // A previous result of -22 cancels the action by itself. The next call passes 0 and sets
    // modeCancel, so each of the two ways to cancel is tried alone.
    EXPECT_EQ(UpdateValidSatAndSafeBits(nullptr, Data(), -22), -22);
    EXPECT_EQ(data_->strips.timeSync[1].valid, 1) << "nothing done when cancelled";
    data_->modeCancel = 1;
    EXPECT_EQ(UpdateValidSatAndSafeBits(nullptr, Data(), 0), -22);
    data_->modeCancel = 0;
    ASSERT_EQ(UpdateValidSatAndSafeBits(nullptr, Data(), 0), 0);
    // Counters 9, 12 and 10 meet a limit of 10, so only the first satellite stays valid.
    EXPECT_EQ(data_->strips.timeSync[0].valid, 1);
    EXPECT_EQ(data_->strips.timeSync[1].valid, 0);
    EXPECT_EQ(data_->strips.timeSync[2].valid, 0);
}

// PRN 25 finds no slot of its own and none free, so the error comes from FindDataIndex and the
// merger is not called. Mask and merge mode must therefore come back as they went in. The strip's
// content plays no part in the result.
TEST_F(StripMerge, NoSlotLeftIsTheMergersError)
{
    for (int i = 0; i < FM_EXTRACTED_SLOTS; ++i) strips_->extracted[i].prn = static_cast<uint8_t>(i + 1);
    Strip(world_.lnav, 12, 80000, 0);
    uint8_t mask = 0x7;
    uint8_t merged = 0;
    int32_t slot = -1;
    EXPECT_EQ(Merge(25, 0, &mask, &merged, &slot), -3);
    EXPECT_EQ(mask, 0x7);
    EXPECT_EQ(merged, 0);
}

}  // namespace
#endif  // SKYTRACE_HAVE_VLBDRV
