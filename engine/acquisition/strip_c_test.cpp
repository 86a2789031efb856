// STC_C's geometry rules, errors, bit sequences and pad sizes on synthetic
// strips (detection itself is shown on the simulated sky).
#include "engine/acquisition/strip_c.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/acquisition/strip_cut.h"
#include "engine/acquisition/strip_nc.h"

namespace {

struct CRig {
    int32_t gates, channels, ms, span;
    int32_t stripChannels;  // from 30 gates: hardware channels of 15 gates
    std::vector<uint8_t> strip;
    std::vector<FmSnapChannel> list;
    SVDataCoarse results[VL_STC_C_MAX_CHANNELS]{};
    uint16_t count = 0;
    NcfixProfile profile{};
    StcDiagnosticProfile diag{};
    // A tone of +50 Hz residual on engine gate `toneGate` of every channel
    // (amplitude 20 at shift 2) over pseudo-random noise of a few counts.
    CRig(int32_t g, int32_t c, int32_t m, int32_t s, int32_t toneGate = -1)
        : gates(g), channels(c), ms(m), span(s), stripChannels(g >= 30 ? (g * c + 14) / 15 : c)
    {
        const int32_t T = m / s;
        const int32_t elements = g >= 30 ? stripChannels * 15 : g * c;
        strip.resize(static_cast<size_t>(2 * elements * T));
        uint32_t x = 3;
        for (int32_t t = 0; t < T; ++t)
            for (int32_t ch = 0; ch < c; ++ch)
                for (int32_t p = 0; p < g; ++p) {
                    x = x * 1664525u + 1013904223u;
                    double re = static_cast<int32_t>((x >> 24) % 9) - 4, im = static_cast<int32_t>((x >> 16) % 9) - 4;
                    if (g - 1 - p == toneGate) {
                        const double phase = 2 * M_PI * 50.0 * t * s * 1e-3;
                        re += 20 * std::cos(phase);
                        im += 20 * std::sin(phase);
                    }
                    const size_t o = static_cast<size_t>(2 * (t * elements + ch * g + p));
                    strip[o] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(im)));
                    strip[o + 1] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(re)));
                }
        list.resize(static_cast<size_t>(c));
        for (int32_t i = 0; i < c; ++i) {
            FmSnapChannel& f = list[static_cast<size_t>(i)];
            f.prn = static_cast<uint32_t>(i + 1);
            f.codePhase = 200.0 + i;
            f.doppler = 1000.0f;
            f.rangeMigration = VL_NO_MIGRATION;
            f.normalisation = 2;
            f.expectedBitCount = VL_SNAP_EXPECTED_BITS;
            for (uint8_t& b : f.expectedBits) b = 1;
        }
        VlDefaultsThresholds(&profile);
    }
    int32_t Run(std::vector<uint8_t>& pad, int16_t migOffset = 0, int16_t migFlag = 0, bool withDiag = false)
    {
        return STC_C(gates, &count, results, list.data(), channels, stripChannels, strip.data(), ms, span, pad.data(),
                     static_cast<uint32_t>(pad.size()), &profile, 0, migOffset, migFlag, 0, withDiag ? &diag : nullptr);
    }
};

TEST(StcC, FindsAToneWithKindOneAndTheWholeStepCorrection)
{
    CRig rig(10, 2, 512, 2, 4);
    std::vector<uint8_t> pad(VlStcCMemSizeFor(2, 2));
    ASSERT_EQ(rig.Run(pad), 0);
    ASSERT_EQ(rig.count, 2);
    for (int i = 0; i < 2; ++i) {
        const SVDataCoarse& r = rig.results[i];
        EXPECT_EQ(r.kind, VL_MEASURE_KIND_COHERENT);
        EXPECT_NEAR(r.doppler, 1050.0f, 0.5f);
        // engine gate 4 of 10 is 2.5 chips below the window; then the drift
        // over half the strip at 1050 Hz: 0.512 * 0.5 * 1050 / 5.255 / 293 chips.
        const double expected = (200.0 + i) - 2.5 + 0.5 * 0.512 * 1050.0 / 5.2550354685707275 / 293.0;
        EXPECT_NEAR(r.codePhase, expected, 0.05);
    }
    // With the migration flag, whole moves before the start come off: 700 ms
    // at a period of 300 ms is two moves, one chip.
    CRig moved(10, 2, 512, 2, 4);
    for (FmSnapChannel& f : moved.list) f.rangeMigration = 300;
    ASSERT_EQ(moved.Run(pad, 700, 1), 0);
    ASSERT_EQ(moved.count, 2);
    float kappa = 0.0f;
    // the in-strip moves (at 900 and 1200 on the migration clock) as STC_NC counts them
    RangeMigrationCorrectionII(300, 700, 512, 0, &kappa);
    EXPECT_NEAR(moved.results[0].codePhase, rig.results[0].codePhase - 1.0f - kappa, 0.01);
}

TEST(StcC, GeometryRules)
{
    // Sixteen gates or more take one chunk only.
    CRig wide(16, 2, 800, 2, 4);  // two 400-ms chunks
    std::vector<uint8_t> pad(VlStcCMemSizeFor(2, 2));
    EXPECT_EQ(wide.Run(pad), VL_ERR_STRIP_ARGUMENT);
    EXPECT_EQ(wide.count, 0);
    // Fewer gates: 600 ms is one chunk of 400 ms, FFT of 512.
    CRig narrow(10, 2, 600, 2, 4);
    EXPECT_EQ(narrow.Run(pad, 0, 0, true), 0);
    EXPECT_EQ(narrow.diag.chunkMs, 400);
    EXPECT_EQ(narrow.diag.chunks, 1);
    EXPECT_EQ(narrow.diag.fftSize, 512);
    CRig four(10, 2, 512, 4, 4);
    EXPECT_EQ(four.Run(pad, 0, 0, true), 0);
    EXPECT_EQ(four.diag.fftSize, 256);
}

TEST(StcC, RefusesMissingBitsAndBadArguments)
{
    std::vector<uint8_t> pad(VlStcCMemSizeFor(3, 2));
    CRig rig(10, 3, 512, 2, 4);
    rig.list[0].prn = 0;
    rig.list[1].expectedBitCount = 0;  // the first live channel
    EXPECT_EQ(rig.Run(pad), -1);
    CRig none(10, 3, 512, 2);
    for (FmSnapChannel& f : none.list) f.prn = 0;
    EXPECT_EQ(none.Run(pad), -1);
    CRig badSpan(10, 3, 512, 3);
    EXPECT_EQ(badSpan.Run(pad), -1);
    CRig tooMany(10, 21, 512, 2);
    std::vector<uint8_t> big(VlStcCMemSizeFor(21, 2));
    EXPECT_EQ(tooMany.Run(big), -1);
}

TEST(StcC, EachCarveChecksThePad)
{
    CRig rig(10, 2, 512, 2, 4);
    const uint32_t need = VlStcCMemSizeFor(2, 2);
    for (uint32_t cut : {need - 1, need - 8, need / 2, 16u}) {
        std::vector<uint8_t> pad(cut);
        EXPECT_EQ(rig.Run(pad), -108) << cut;
    }
}

TEST(StcC, RunsAtItsWorstGeometryInExactlyItsPublishedPad)
{
    // 20 channels of 50 gates (one 512-ms chunk), and 20 channels of 15
    // gates over 4096 ms (ten 400-ms chunks), each in a pad of STC_MemSize.
    struct Geometry {
        int32_t gates, ms;
    } cases[] = {{50, 512}, {15, 4096}};
    for (const Geometry& g : cases) {
        CRig rig(g.gates, 20, g.ms, 2, 7);
        std::vector<uint8_t> pad(STC_MemSize());
        EXPECT_EQ(rig.Run(pad, 0, 0, true), 0) << g.gates;
        EXPECT_LE(rig.diag.count, VL_PROFILE_SATELLITES);
    }
    EXPECT_GE(STC_MemSize(), VlStcCMemSizeFor(VL_STC_C_MAX_CHANNELS, 2));
    EXPECT_GE(STC_MemSize(), VlStcCMemSizeFor(VL_STC_C_MAX_CHANNELS, 1));
}

TEST(StcC, SpanOneRunsAtItsWorstGeometryInExactlyItsPad)
{
    // 49 gates and 19 channels over 4096 ms (ten 400-ms chunks), with the
    // chip's gate moves re-aligned in every chunk.
    CRig rig(49, 19, 4096, 1, 20);
    for (FmSnapChannel& f : rig.list) f.rangeMigration = -350;
    std::vector<uint8_t> pad(VlStcCMemSizeFor(19, 1));
    EXPECT_EQ(rig.Run(pad, 123, 1), 0);
    std::vector<uint8_t> shortPad(VlStcCMemSizeFor(19, 1) - 8);
    EXPECT_EQ(rig.Run(shortPad), -108);
    CRig fifty(50, 2, 512, 1);
    EXPECT_EQ(fifty.Run(pad), -1);  // span 1 takes at most 49 gates
}

TEST(StcC, BitSequenceFollowsTheEdge)
{
    uint8_t bits[4] = {1, 255, 1, 255};
    uint8_t out[50];
    // Edge 6 ms at span 2: three samples of nothing, then 10 per bit.
    Collect_Data_Bits_C(out, 50, 6, bits, 4, 2, 10, 100);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[12], 1);
    EXPECT_EQ(out[13], 255);
    EXPECT_EQ(out[42], 255);
    EXPECT_EQ(out[43], 0);  // only four bits given
    // Edge -4 ms: the first bit fills 10 - (1 + 4) / 2 = 8 samples.
    Collect_Data_Bits_C(out, 50, -4, bits, 4, 2, 10, 100);
    EXPECT_EQ(out[7], 1);
    EXPECT_EQ(out[8], 255);
    // The snap limits the bits: 40 ms take at most 3 bits.
    uint8_t many[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    Collect_Data_Bits_C(out, 50, 0, many, 10, 2, 10, 40);
    EXPECT_EQ(out[29], 1);
    EXPECT_EQ(out[30], 0);
}

}  // namespace
