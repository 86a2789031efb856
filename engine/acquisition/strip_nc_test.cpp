// STC_NC's helpers against independent forms, its argument errors, and a
// run at its worst geometry in a work area of exactly its published size.
#include "engine/acquisition/strip_nc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Time-average number of gate moves (half a chip each) over [start, start +
// length) with moves at every multiple of |period| on the migration clock.
double BruteMigration(int period, int start, int length, int flag)
{
    const int v = period < 0 ? -period : (period == 0 ? 1 : period);
    const double sigma = period < 0 ? -1.0 : 1.0;
    auto moves = [&](int t) { return static_cast<int>(std::floor(static_cast<double>(t) / v)); };
    double sum = 0.0;
    for (int t = start; t < start + length; ++t) sum += moves(t) - moves(start);
    double kappa = 0.5 * sigma * sum / length;
    if (flag == 1) kappa += 0.5 * sigma * moves(start);
    return kappa;
}

TEST(StcNcHelpers, MigrationCorrectionIsTheTimeAveragedMove)
{
    struct Case {
        int period, start, length, flag;
    } cases[] = {{100, 0, 250, 0},    {-100, 0, 250, 0},     {100, 250, 250, 1},
                 {333, 17, 1024, 0},  {-470, 1234, 4096, 1}, {32767, 0, 512, 0},
                 {100, -150, 400, 0}, {-260, -90, 1024, 0},  {0, 3, 5, 0}};
    for (const Case& c : cases) {
        float kappa = -99.0f;
        EXPECT_EQ(RangeMigrationCorrectionII(static_cast<int16_t>(c.period), c.start, c.length, c.flag, &kappa), 1);
        EXPECT_NEAR(kappa, BruteMigration(c.period, c.start, c.length, c.flag), 1e-4)
            << c.period << " " << c.start << " " << c.length;
    }
}

TEST(StcNcHelpers, BitStartOffsetIsTheTimeToTheNextEdge)
{
    struct Case {
        uint32_t ns;
        int32_t ms;
    } cases[] = {{0, 20}, {5000000, 15}, {19999999, 1}, {20000000, 20}, {999999999, 1}, {123456789, 17}};
    for (const Case& c : cases) {
        AgpsTime t{2400, 100, c.ns};
        EXPECT_EQ(Bit_start_Offset_msec(&t), c.ms) << c.ns;
    }
}

TEST(StcNcHelpers, ParabolicOffsetOnTheFourthRoot)
{
    EXPECT_FLOAT_EQ(VlStcParabolicOffset(16, 256, 16), 0.0f);
    // fourth roots 1, 4, 2: 0.5 * (1 - 2) / (1 + 2 - 8) = 0.1
    EXPECT_FLOAT_EQ(VlStcParabolicOffset(1, 256, 16), 0.1f);
    EXPECT_FLOAT_EQ(VlStcParabolicOffset(16, 256, 1), -0.1f);
    EXPECT_FLOAT_EQ(VlStcParabolicOffset(0, 0, 0), 0.0f);  // flat: no division
}

TEST(StcNcHelpers, DoubleGateScaleCorrection)
{
    int16_t row[4] = {100, -100, 7, -7};
    CorrectScaleFactorDblRangeGate(row, 2, 2);
    EXPECT_EQ(row[0], 400);
    EXPECT_EQ(row[1], -400);
    EXPECT_EQ(row[3], -28);
    int16_t down[4] = {100, -100, 6, -6};
    CorrectScaleFactorDblRangeGate(down, -2, 2);
    EXPECT_EQ(down[0], 25);
    EXPECT_EQ(down[1], -25);
    EXPECT_EQ(down[2], 2);   // 1.5 rounds up
    EXPECT_EQ(down[3], -1);  // -1.5 rounds up too (toward +)
}

TEST(StcNcHelpers, InterferenceLevelKeepsItsDivisorOfFifteen)
{
    // Strong peak: 5 dB below it wins.
    EXPECT_EQ(VlStcNcInterferenceLevel(1000, 100.0f, 5.0f), 316);
    // Weak peak: the noise raised by 5/15 dB-decades (2.154), not 5/10 (3.162).
    EXPECT_EQ(VlStcNcInterferenceLevel(400, 100.0f, 5.0f), 215);
    EXPECT_EQ(VlStcNcInterferenceLevel(400, 100.0f, 15.0f), 1000);
}

struct NcRig {
    int32_t gates, channels, ms, span;
    int32_t hw;  // from 30 gates: hardware channels of 15 gates per time sample
    std::vector<uint8_t> strip;
    std::vector<FmSnapChannel> list;
    SVDataCoarse results[VL_RAW_RESULTS_MAX]{};
    uint16_t count = 0;
    int16_t used = 0;
    NcfixProfile profile{};
    AgpsTime time{2400, 1000, 7000000};
    NcRig(int32_t g, int32_t c, int32_t m, int32_t s)
        : gates(g), channels(c), ms(m), span(s), hw(g >= 30 ? (g * c + 14) / 15 : 0)
    {
        strip.resize(static_cast<size_t>(2 * SampleElements() * (m / s)));
        std::mt19937 random(1);
        std::uniform_int_distribution<int32_t> noise(-8, 8);
        for (uint8_t& b : strip) b = static_cast<uint8_t>(static_cast<int8_t>(noise(random)));
        list.resize(static_cast<size_t>(c));
        for (int32_t i = 0; i < c; ++i) {
            list[static_cast<size_t>(i)].prn = i + 1 < c ? static_cast<uint32_t>(i + 1) : 0;
            list[static_cast<size_t>(i)].codePhase = 100.0 + i;
            list[static_cast<size_t>(i)].rangeMigration = VL_NO_MIGRATION;
            list[static_cast<size_t>(i)].bitEdgeOffset = static_cast<int16_t>(-7 + i % 5);
            list[static_cast<size_t>(i)].normalisation = 2;
        }
        VlDefaultsThresholds(&profile);
    }
    int32_t SampleElements() const { return gates >= 30 ? hw * 15 : gates * channels; }
    int32_t Run(std::vector<uint8_t>& pad, int32_t aligned = 1)
    {
        return STC_NC(gates, &count, results, list.data(), static_cast<uint16_t>(channels), static_cast<uint16_t>(hw),
                      strip.data(), ms, ms, aligned, span, pad.data(), static_cast<uint32_t>(pad.size()), &profile,
                      &time, 0, 0, &used);
    }
};

TEST(StcNc, RunsAtItsWorstGeometryInExactlyItsPublishedArea)
{
    // 50 gates, 20 channels (in 67 hardware channels of 15 gates), 4096 ms:
    // at span 1 the four hypothesis areas hold 52 rows of 32 words each.
    for (int32_t span : {1, 2, 4}) {
        NcRig rig(50, 20, 4096, span);
        std::vector<uint8_t> pad(STCNC_MemSize());
        EXPECT_EQ(rig.Run(pad), 0) << span;
        for (const FmSnapChannel& ch : rig.list) EXPECT_GE(ch.bitEdgeOffset, -7);  // edges restored
        EXPECT_LE(rig.count, 19);
        EXPECT_EQ(rig.hw, 67);
    }
}

TEST(StcNc, RefusesBadArgumentsAndAShortArea)
{
    NcRig rig(10, 3, 256, 2);
    std::vector<uint8_t> pad(STCNC_MemSize());
    std::vector<uint8_t> shortPad(STCNC_MemSize() - 8);
    EXPECT_EQ(rig.Run(shortPad), -108);
    NcRig bad(10, 3, 256, 3);
    EXPECT_EQ(bad.Run(pad), -1);
    NcRig one(10, 1, 256, 2);
    EXPECT_EQ(one.Run(pad), -1);
    NcRig tooLong(10, 3, 4097, 2);
    EXPECT_EQ(tooLong.Run(pad), -1);
    NcRig narrow(40, 3, 256, 2);
    narrow.hw = 7;  // 105 gates per time sample cannot hold three channels of 40
    EXPECT_EQ(narrow.Run(pad), -1);
    EXPECT_EQ(STCNC_MemSize(), 205200u);
}

TEST(StcNc, IntegrationLengthIsZeroWithoutASatelliteChannel)
{
    NcRig rig(10, 3, 256, 2);
    for (FmSnapChannel& ch : rig.list) ch.prn = 0;
    std::vector<uint8_t> pad(STCNC_MemSize());
    rig.used = 55;
    EXPECT_EQ(rig.Run(pad), 0);
    EXPECT_EQ(rig.count, 0);
    EXPECT_EQ(rig.used, 0);
}

// A strip of `gates` gates whose channel 0 holds a strong constant tone on
// engine gate `toneGate` in samples [from, to), over small noise elsewhere.
void PlantTone(NcRig& rig, int32_t toneGate, int32_t from, int32_t to)
{
    const int32_t T = rig.ms / rig.span;
    for (int32_t t = from; t < to && t < T; ++t) {
        const size_t o = static_cast<size_t>(2 * (t * rig.SampleElements() + (rig.gates - 1 - toneGate)));
        rig.strip[o] = 0;
        rig.strip[o + 1] = 60;
    }
}

TEST(StcNc, SpanFourUnalignedBlocksCoverTheWholeStrip)
{
    // The tone lies only in the last 64 ms of a 512-ms strip at span 4;
    // blocks of 16 ms reach it (snap/18 of them would stop at 448 ms).
    NcRig rig(10, 2, 512, 4);
    PlantTone(rig, 5, 112, 128);
    std::vector<uint8_t> pad(STCNC_MemSize());
    ASSERT_EQ(rig.Run(pad, 0), 0);
    ASSERT_EQ(rig.count, 1);
    EXPECT_EQ(rig.results[0].prn, 1);
    EXPECT_EQ(rig.results[0].integrationMs, 512);
}

TEST(StcNc, EachChannelStartsFromClearedSums)
{
    // Span 1 with 50 gates: gate 48's row lies past the first 6400 bytes of
    // an area. A strong channel must leave nothing for the next one.
    NcRig rig(50, 3, 256, 1);
    PlantTone(rig, 48, 0, 256);
    std::vector<uint8_t> pad(STCNC_MemSize());
    ASSERT_EQ(rig.Run(pad, 0), 0);
    ASSERT_EQ(rig.count, 1);
    EXPECT_EQ(rig.results[0].prn, 1);
}

TEST(StcNc, FindsATonePastTheFifteenthGateOfAWideStrip)
{
    for (int32_t tone : {5, 20, 48}) {
        NcRig rig(50, 3, 256, 2);
        PlantTone(rig, tone, 0, 256);
        std::vector<uint8_t> pad(STCNC_MemSize());
        ASSERT_EQ(rig.Run(pad, 0), 0);
        ASSERT_EQ(rig.count, 1) << tone;
        // engine gate j sits at the window - 49/2 + j/2 chips
        EXPECT_NEAR(rig.results[0].codePhase, 100.0 - (49 - tone) / 2.0, 0.1) << tone;
    }
}

}  // namespace
