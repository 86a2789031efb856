// Bit synchronisation on prompt sequences carrying the simulated sky's data
// bits: the edge comes back within half a millisecond at 30 dB-Hz.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/acquisition/bit_sync.h"
#include "engine/acquisition/decode_sim_tests/prompt_sky.h"
#include "engine/dsp/fixed_point.h"
#include "sim/ephemeris.h"

namespace {

// Measures how closely BitSync finds the start of a data bit in simulated prompt samples. Each
// test builds sequences with a known edge through MakePrompt, lets BitSync work in a buffer sized
// by BitSync_MemSize and judges the result with EdgeError. SetUp has to prepare the fixed-point
// math and the bit source first.
class BitSyncSky : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(VlMathFixedInit(), 0);
        src_ = sim::SimLnavMakeSource(sim::SimNominalConstellation(2300LL * 604800).ephemerides, sim::SimIonoUtc{});
    }
    sim::SimLnavSource src_;
};

// Both arguments must lie from 0 to below 20. For 19.9 found against 0.4 wanted, d is 19.5 and the
// result 0.5; a difference above 20 would turn negative and pass the limits.
double EdgeError(double got, double want)
{
    double d = std::fabs(got - want);
    return std::min(d, 20.0 - d);  // edges are modulo one bit
}

TEST_F(BitSyncSky, EdgeWithinHalfAMillisecondAtThirtyDbHz)
{
    std::mt19937 rng(30);
    std::vector<uint8_t> work(BitSync_MemSize());
    double worst = 0;
    int trials = 0;
    for (double edge : {0.4, 3.0, 7.5, 11.25, 15.8, 19.6}) {
        for (double hz : {-12.0, 0.0, 17.0}) {
            PromptSpec s;
            s.cn0 = 30.0;
            s.edgeMs = edge;
            s.residualHz = hz;
            s.firstBit += 300 * trials;  // bits of a different stretch each time
            const std::vector<ComplexS8> prompt = MakePrompt(s, src_, rng);
            int16_t quality = -1;
            const float got = BitSync(prompt.data(), 0, 0, static_cast<float>(hz), 1024, 1, work.data(), &quality);
            const double err = EdgeError(got, edge);
            worst = std::max(worst, err);
            EXPECT_LT(err, 0.5) << "edge " << edge << " residual " << hz << " got " << got;
            EXPECT_GE(got, 0.0f);
            // Bits repeat every 20 ms, so an edge at 20 has to come back as 0.
            EXPECT_LT(got, 20.0f);
            ++trials;
        }
    }
    std::printf("bit sync at 30 dB-Hz over 1024 ms: worst edge error %.3f ms over %d sequences\n", worst, trials);
}

TEST_F(BitSyncSky, TwoMillisecondSamplesGiveTenPositionsAndAFraction)
{
    std::mt19937 rng(31);
    std::vector<uint8_t> work(BitSync_MemSize());
    PromptSpec s;
    s.cn0 = 40.0;
    s.spanMs = 2;
    // Samples start on even milliseconds, so 9.0 lies midway between two positions. A whole
    // position would be 1 ms off and miss the limit of 0.6.
    s.edgeMs = 9.0;
    const std::vector<ComplexS8> prompt = MakePrompt(s, src_, rng);
    int16_t quality = -1;
    const float got = BitSync(prompt.data(), 0, 0, 0.0f, 1024, 2, work.data(), &quality);
    EXPECT_LT(EdgeError(got, 9.0), 0.6);
}

TEST_F(BitSyncSky, ThreeSecondSequenceUsesAllOfIt)
{
    std::mt19937 rng(32);
    std::vector<uint8_t> work(BitSync_MemSize());
    PromptSpec s;
    s.cn0 = 26.0;
    // Three times the 1024 ms of the first test give 4.8 dB more signal energy, against a C/N0
    // that is 4 dB lower.
    s.lengthMs = 3072;
    s.edgeMs = 13.3;
    const std::vector<ComplexS8> prompt = MakePrompt(s, src_, rng);
    int16_t quality = -1;
    const float got = BitSync(prompt.data(), 0, 0, 0.0f, 3072, 1, work.data(), &quality);
    EXPECT_LT(EdgeError(got, 13.3), 0.6);
}

}  // namespace
