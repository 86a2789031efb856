// Predicted bits against the simulated sky's own LNAV encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "engine/acquisition/bit_predict.h"
#include "sim/lnav.h"
#include "sim/scenario.h"

namespace {

constexpr int64_t kWeek = 2400;
// A week of 604800 s holds 100800 subframes of 6 s, so week times this plus an index numbers
// subframes continuously across weeks.
constexpr int64_t kSubframesPerWeek = 100800;

sim::SimWorld World()
{
    sim::SimScenario sc;
    sim::SimWorld w;
    std::string error;
    const std::string text = "start = 2400 200000\nposition = 35 139 50\nelevation_mask = -90\n";
    // EXPECT does not end the function, so a failed setup still returns a world, possibly without
    // satellites; callers that take a modulo by the satellite count rely on it not being empty.
    EXPECT_TRUE(sim::SimScenarioParse(text, "", sc, error)) << error;
    EXPECT_TRUE(sim::SimWorldMake(sc, w, error)) << error;
    return w;
}

// The store's form of a subframe: 24 data bits per word, bit k at byte k / 8, bit k mod 8.
void Store(const std::array<uint32_t, 10>& words, uint8_t* block)
{
    memset(block, 0, 30);
    for (int w = 0; w < 10; ++w)
        for (int b = 0; b < 24; ++b) {
            const int k = w * 24 + b;
            // Words are read from bit 23 down, but bytes fill from bit 0 up: word 0, b = 9 gives k
            // = 9, so word bit 14 lands in byte 1, bit 1. Bits are only ever set here, which is
            // why the block is cleared first.
            if ((words[w] >> (23 - b)) & 1u) block[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        }
}

TEST(BitPredictSky, TlmAndHowWithParityEqualTheSentBits)
{
    const sim::SimWorld w = World();
    ASSERT_FALSE(w.satellites.empty());
    std::mt19937 rng(28);
    std::uniform_int_distribution<int64_t> pick(0, kSubframesPerWeek - 1);
    for (int n = 0; n < 1000; ++n) {
        // The first two draws pin the week's ends: subframe 100799 (tow 604794), where the HOW's
        // count of the next subframe wraps to zero, and subframe 0.
        const int64_t sub = n == 0 ? kSubframesPerWeek - 1 : n == 1 ? 0 : pick(rng);
        const int prn = w.satellites[static_cast<size_t>(n) % w.satellites.size()].prn;
        const uint32_t tow = static_cast<uint32_t>(sub * 6);
        std::array<uint8_t, 300> sent{};
        sim::SimLnavSubframeBits(w.lnav, prn, kWeek * kSubframesPerWeek + sub, sent);

        uint32_t tlmWord = 0;
        // The first bit sent ends up in bit 29, the last in bit 0.
        for (int k = 0; k < 30; ++k) tlmWord = (tlmWord << 1) | sent[static_cast<size_t>(k)];
        VlAgpsTlmCollection tlm{};
        tlm.records[prn - 1] = TlmData{static_cast<uint8_t>(prn), VL_TLM_STATE_VALID, tlmWord, {}};

        uint8_t buf[60] = {};
        uint8_t tlmValid = 0, howValid = 0;
        ASSERT_EQ(GetAgpsTLMBits(0, static_cast<uint8_t>(prn), &tlm, buf, &tlmValid), 0);
        ASSERT_EQ(tlmValid, 1);
        ASSERT_EQ(HowDataBitsGenerator(tow, 1, buf + 30, &howValid), 0);
        // Parity of the HOW depends on the last two bits of the TLM word, so both halves of buf
        // must be filled before this call.
        ASSERT_EQ(CalcCheckSum(buf, tlmValid), 0);
        for (int k = 0; k < 60; ++k)
            ASSERT_EQ(buf[k], sent[static_cast<size_t>(k)] ? VL_BIT_PLUS : VL_BIT_MINUS)
                << "tow " << tow << " prn " << prn << " bit " << k;
    }
}

TEST(BitPredictSky, StoredSubframesPredictTheSentBits)
{
    const sim::SimWorld w = World();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int64_t> frame(0, kSubframesPerWeek / 5 - 1);
    for (int n = 0; n < 200; ++n) {
        const int prn = w.satellites[static_cast<size_t>(n) % w.satellites.size()].prn;
        // The largest start is 20159 * 5 = 100795, so the three subframes used stay inside the
        // week.
        const int64_t first = frame(rng) * 5;  // subframe 1 of a frame
        VlGpsBits store{};
        // The mask counts PRNs from bit 0, while the subframes array is indexed by the PRN itself.
        store.satelliteMask = 1u << (prn - 1);
        for (int j = 0; j < 3; ++j)
            Store(sim::SimLnavSubframeData(w.lnav, prn, kWeek * kSubframesPerWeek + first + j),
                  store.subframes[prn][j]);
        for (int j = 0; j < 3; ++j) {
            std::array<uint8_t, 300> sent{};
            sim::SimLnavSubframeBits(w.lnav, prn, kWeek * kSubframesPerWeek + first + j, sent);
            // Second 0 is left out because it holds the TLM and HOW, which are not taken from the
            // store. At 50 bits per second, s = 5 compares bits 250 to 271, still inside the
            // 300-bit subframe.
            for (uint32_t s = 1; s < 6; ++s) {
                const uint32_t tow = static_cast<uint32_t>((first + j) * 6) + s;
                uint8_t out[60];
                uint8_t valid = 0;
                ASSERT_EQ(DataBitsGenerator(tow, 1, static_cast<uint8_t>(prn), 1, &store, out, &valid), 0);
                ASSERT_EQ(valid, 1);
                for (int i = 0; i < 22; ++i)
                    ASSERT_EQ(out[i], sent[50 * s + static_cast<uint32_t>(i)] ? VL_BIT_PLUS : VL_BIT_MINUS)
                        << "tow " << tow << " bit " << i;
            }
        }
    }
}

}  // namespace
