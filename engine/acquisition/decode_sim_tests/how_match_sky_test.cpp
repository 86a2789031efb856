// Soft HOW matching on the simulated sky's bits: the TLM offset of each
// hypothesis, merging over frames, restart at the merge limit, and the
// offset before the strip that must not come back as -1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/acquisition/how_match.h"
#include "sim/ephemeris.h"
#include "sim/lnav.h"

namespace {

// Checks how CorrelateHOW finds the position of the TLM in a strip of transition flags when the
// subframe's time is given. Strip fills flags_ and conf_ from simulated bits, and Correlate passes
// them on with the time derived from a subframe number, so Strip has to run first and with the
// same number. The caller's HowMergeRecord carries the merged values from frame to frame; a new
// record starts afresh. The last test checks the transition pattern of a count by itself.
constexpr NcfixBitMerge kThresholds{3, 15};

class HowMatchSky : public ::testing::Test {
protected:
    void SetUp() override
    {
        src_ = sim::SimLnavMakeSource(sim::SimNominalConstellation(2300LL * 604800).ephemerides, sim::SimIonoUtc{});
    }
    // Flags and confidences of a 300-bit strip whose TLM starts at bit tlm,
    // of the subframe at absolute number n; noise sigma 0 gives clean bits.
    void Strip(int64_t n, int tlm, double sigma, std::mt19937& rng)
    {
        std::vector<uint8_t> bits(300);
        // Starting tlm bits before bit n * 300 puts the TLM at index tlm; a tlm of -1 starts one
        // bit after it.
        sim::SimLnavBits(src_, 7, n * 300 - tlm, 300, bits.data());
        // normal_distribution needs a positive sigma. For 0 it gets 1.0, and the sum below then
        // never draws from it.
        std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
        std::vector<int> llr(300);
        std::vector<uint8_t> hard(300);
        for (int k = 0; k < 300; ++k) {
            const double y = (bits[k] ? -1.0 : 1.0) + (sigma > 0 ? noise(rng) : 0.0);
            hard[k] = y < 0;
            // A clean bit has |y| = 1 and gets 60; the cap of 120 is reached at |y| = 2.
            llr[k] = static_cast<int>(std::min(120.0, std::fabs(y) * 60.0));
        }
        flags_.assign(300, 0);
        conf_.assign(300, static_cast<uint8_t>(llr[0]));
        for (int k = 1; k < 300; ++k) {
            flags_[k] = hard[k] != hard[k - 1];
            // A flag is wrong if just one of its two bits is, so the weaker one sets the
            // confidence: 90 and 20 give 20.
            conf_[k] = static_cast<uint8_t>(std::min(llr[k], llr[k - 1]));
        }
    }
    int32_t Correlate(HowMergeRecord& rec, int64_t n, int16_t& result, int32_t count = 300)
    {
        AgpsTime t{};
        t.week = 2300;
        t.seconds = static_cast<uint32_t>((n % 100800) * 6);
        // The 10 is the merge limit: the eleventh call on one record starts the merge again.
        return CorrelateHOW(work_.data(), static_cast<uint32_t>(work_.size()), &kThresholds, &rec, t, flags_.data(),
                            conf_.data(), count, 10, &result);
    }
    sim::SimLnavSource src_;
    std::vector<uint8_t> flags_, conf_;
    std::vector<uint8_t> work_ = std::vector<uint8_t>(VL_HOW_WORK_SIZE);
};

TEST_F(HowMatchSky, FindsTheTlmAtEveryOffsetAndRebuildsItsWords)
{
    std::mt19937 rng(1);
    const int64_t base = 2300LL * 100800 + 777;
    for (int tlm = 0; tlm <= 6; ++tlm) {
        HowMergeRecord rec{};
        Strip(base + tlm, tlm, 0.0, rng);
        int16_t result = 0;
        ASSERT_EQ(Correlate(rec, base + tlm, result), 0) << tlm;
        EXPECT_EQ(result, tlm);
        const auto* unit = static_cast<const SvDataUnit*>(static_cast<const void*>(work_.data()));
        // From offset 2 on, the strip holds the two bits before the TLM, which enter the parity of
        // its first word.
        if (tlm >= 2) {
            EXPECT_EQ(VlLnavField(unit->words[0], 1, 8), 0x8Bu) << tlm;
            // The HOW carries the count of the following subframe: for tlm 2, subframe 779 of the
            // week reads 780.
            EXPECT_EQ(VlLnavField(unit->words[1], 1, 17), static_cast<uint32_t>((base + tlm + 1) % 100800)) << tlm;
        }
    }
}

TEST_F(HowMatchSky, AnOffsetBeforeTheStripIsNoResult)
{
    std::mt19937 rng(2);
    const int64_t n = 2300LL * 100800 + 901;
    HowMergeRecord rec{};
    Strip(n, -1, 0.0, rng);  // the TLM began one bit before the strip
    int16_t result = 0;
    EXPECT_NE(Correlate(rec, n, result), 0);
    EXPECT_EQ(result, VL_HOW_NO_MATCH);
}

TEST_F(HowMatchSky, IdenticalFramesKeepTheMeansAndRestartAtTheLimit)
{
    std::mt19937 rng(3);
    const int64_t n = 2300LL * 100800 + 1200;
    HowMergeRecord rec{};
    Strip(n, 4, 0.0, rng);
    int16_t result = 0;
    ASSERT_EQ(Correlate(rec, n, result), 0);
    const HowMergeRecord first = rec;
    for (int i = 2; i <= 10; ++i) {
        ASSERT_EQ(Correlate(rec, n, result), 0);
        EXPECT_EQ(rec.slots[0].count, i);
        // The mean of equal values is that value, so repeated merging may not drift by rounding.
        EXPECT_EQ(std::memcmp(rec.slots[5].means, first.slots[5].means, sizeof(first.slots[5].means)), 0);
    }
    ASSERT_EQ(Correlate(rec, n, result), 0);  // the eleventh restarts
    // Each slot reads 2 after the restart, not 11 and not 1.
    for (const HowMergeSlot& slot : rec.slots) EXPECT_EQ(slot.count, 2);
    EXPECT_EQ(result, 4);
}

TEST_F(HowMatchSky, MergingFindsTheOffsetOnNoisyFrames)
{
    std::mt19937 rng(4);
    int found = 0;
    for (int trial = 0; trial < 10; ++trial) {
        HowMergeRecord rec{};
        int16_t result = VL_HOW_NO_MATCH;
        int32_t status = -1;
        for (int frame = 0; frame < 8; ++frame) {
            const int64_t n = 2300LL * 100800 + 5 * (100 * trial + frame) + 2;
            Strip(n, 3, 0.8, rng);
            status = Correlate(rec, n, result);
        }
        // Only the state after the eighth frame counts. Sigma 0.8 leaves about 10.6 % of the raw
        // bits wrong.
        found += status == 0 && result == 3;
    }
    EXPECT_GE(found, 8);
}

TEST_F(HowMatchSky, RejectsBadArguments)
{
    std::mt19937 rng(5);
    const int64_t n = 2300LL * 100800 + 10;
    Strip(n, 2, 0.0, rng);
    HowMergeRecord rec{};
    int16_t result = 0;
    flags_.resize(491);
    conf_.resize(491, 120);
    EXPECT_EQ(Correlate(rec, n, result, 491), VL_LNAV_ERR_ARGUMENT);
    AgpsTime t{};
    t.seconds = 604802;
    EXPECT_EQ(CorrelateHOW(work_.data(), 3044, &kThresholds, &rec, t, flags_.data(), conf_.data(), 300, 10, &result),
              VL_LNAV_ERR_ARGUMENT);
    // The time is valid again, so the work area one byte short of 3044 is the only bad argument.
    t.seconds = 0;
    EXPECT_EQ(CorrelateHOW(work_.data(), 3043, &kThresholds, &rec, t, flags_.data(), conf_.data(), 300, 10, &result),
              VL_LNAV_ERR_ARGUMENT);
    // A strip shorter than the deepest hypothesis reaches (TLM at bit 6, HOW
    // count to bit 52) cannot be matched.
    std::vector<uint8_t> shortFlags(flags_.begin(), flags_.begin() + 20);
    std::vector<uint8_t> shortConf(conf_.begin(), conf_.begin() + 20);
    EXPECT_EQ(
        CorrelateHOW(work_.data(), 3044, &kThresholds, &rec, t, shortFlags.data(), shortConf.data(), 20, 10, &result),
        VL_LNAV_ERR_ARGUMENT);
    HowMergeSlot slot{};
    EXPECT_EQ(MergeHOWBits(&slot, 0, 0), 1);
    EXPECT_EQ(MergeHOWBits(&slot, 5, -1), 1);
    EXPECT_EQ(MergeHOWBits(nullptr, 5, 0), 1);
}

TEST(HowPattern, TransitionsOfTheCount)
{
    uint8_t p[24];
    ASSERT_EQ(CreateHOWCorrelPattern(p, 0), 0);
    const uint8_t ref[24] = {1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(p, ref, 23), 0);
    // The lower count bits are 0, so entries 9 to 22 show no change. Entry 7 is expected as 1
    // although b16 and b15 are equal, so it is not their exclusive or.
    ASSERT_EQ(CreateHOWCorrelPattern(p, 0x18000), 0);  // b16 and b15 set
    EXPECT_EQ(p[6], 1);
    EXPECT_EQ(p[7], 1);
    EXPECT_EQ(p[8], 1);  // b14 ^ b15
    for (int i = 9; i < 23; ++i) EXPECT_EQ(p[i], 0) << i;
}

}  // namespace
