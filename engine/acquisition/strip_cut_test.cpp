// The cutter's edge cases on synthetic strips, each in a pad of exactly its
// published size.
#include "engine/acquisition/strip_cut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct CutRig {
    int32_t gates = 10, channels = 2, ms = 512, span = 2;
    std::vector<uint8_t> strip;
    std::vector<uint8_t> pad;
    FmSnapChannel ch{};
    SVDataCoarse m{};
    // gateValue: element of engine gate j is (I = 10 j, Q = -j) at every time;
    // otherwise pseudo-random bytes.
    explicit CutRig(bool gateValue, int32_t snapMs = 512, int32_t spanMs = 2) : ms(snapMs), span(spanMs)
    {
        const int32_t T = ms / span;
        strip.resize(static_cast<size_t>(2 * gates * channels * T));
        uint32_t x = 7;
        for (int32_t t = 0; t < T; ++t)
            for (int32_t c = 0; c < channels; ++c)
                for (int32_t p = 0; p < gates; ++p) {
                    const size_t o = static_cast<size_t>(VlStripElementOffset(t, c, p, channels, gates));
                    const int32_t j = gates - 1 - p;
                    x = x * 1103515245u + 12345u;
                    const int32_t r1 = static_cast<int32_t>((x >> 16) % 121) - 60;
                    const int32_t r2 = static_cast<int32_t>((x >> 8) % 121) - 60;
                    strip[o] = static_cast<uint8_t>(static_cast<int8_t>(gateValue ? -j : r1));          // Q
                    strip[o + 1] = static_cast<uint8_t>(static_cast<int8_t>(gateValue ? 10 * j : r2));  // I
                }
        pad.resize(CutStripMngr_MemSize());
        ch.prn = 5;
        ch.codePhase = 100.0;
        ch.rangeMigration = VL_NO_MIGRATION;
        ch.normalisation = 2;
        m.prn = 5;
        m.snr = 20.0f;
        m.codePhase = 100.0f;
        m.doppler = -100.0f;
    }
    // Measured code phase on engine gate row x: channel - (G - 1 - x) / 2.
    void AtRow(double x) { m.codePhase = static_cast<float>(ch.codePhase - (gates - 1 - x) / 2.0); }
    int32_t Cut(std::vector<ComplexS8>& out, int32_t block = 0, int16_t offset = 0, int32_t snap = -1)
    {
        if (snap < 0) snap = ms;
        out.assign(static_cast<size_t>(VlCutBlockSamples(snap, span)), ComplexS8{99, 99});
        return CutStripMngr(pad.data(), static_cast<uint32_t>(pad.size()), out.data(), &ch, &m, strip.data(), gates,
                            channels, snap, block, offset, span, span, 0);
    }
};

TEST(StripCut, ACodePhaseOnAGateWeightsThatGateTwoThirds)
{
    CutRig rig(true);
    rig.AtRow(3.0);
    std::vector<ComplexS8> out;
    ASSERT_EQ(rig.Cut(out), 0);
    // Negative Doppler: rows rise; the gate period (7.7 s) is far longer than
    // the block, so one segment starts at 2/3 on gate 3 and 1/3 on gate 4.
    EXPECT_EQ(out[0].re, 33);  // (2 * 30 + 40) / 3
    EXPECT_EQ(out[0].im, -3);  // (2 * -3 + -4) / 3
}

TEST(StripCut, ZeroDopplerIsTreatedAsPlusOneTenthHertz)
{
    CutRig rig(true);
    rig.AtRow(3.3);  // away from a crossing: the gate period (hours) covers the block
    rig.m.doppler = 0.0f;
    std::vector<ComplexS8> out;
    ASSERT_EQ(rig.Cut(out), 0);
    // Positive: rows fall from trunc(x + 1) = 4 toward 3, first weight 2/3.
    EXPECT_EQ(out[0].re, 37);  // (2 * 40 + 30) / 3
    EXPECT_EQ(out.back().re, 37);
}

TEST(StripCut, CodePhasesAcrossTheWrapTakeTheShortWay)
{
    CutRig wrapped(false), plain(false);
    wrapped.ch.codePhase = 1.0;
    wrapped.m.codePhase = 1022.0f;  // 2 chips below the window: row 5
    plain.AtRow(5.0);
    std::vector<ComplexS8> a, b;
    ASSERT_EQ(wrapped.Cut(a), 0);
    ASSERT_EQ(plain.Cut(b), 0);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].re, b[i].re) << i;
    // And the other way round: the window just below the wrap.
    CutRig high(false);
    high.ch.codePhase = 1022.5;
    high.m.codePhase = 1021.5f - 1023.0f + 1023.0f;
    high.AtRow(5.0);
    high.m.codePhase = static_cast<float>(std::fmod(high.m.codePhase + 1023.0, 1023.0));
    std::vector<ComplexS8> c;
    ASSERT_EQ(high.Cut(c), 0);
    for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(c[i].re, b[i].re) << i;
}

TEST(StripCut, NoMeasurementCopiesTheMiddleGate)
{
    CutRig rig(true);
    rig.m.prn = 0;
    rig.m.snr = 0.0f;
    std::vector<ComplexS8> out;
    ASSERT_EQ(rig.Cut(out), 0);
    EXPECT_EQ(out[0].re, 50);  // gate G/2 = 5
    EXPECT_EQ(out[0].im, -5);
    rig.m.snr = 1e-6f;  // a ratio at the limit is still cut by weighting
    rig.AtRow(3.0);
    ASSERT_EQ(rig.Cut(out), 0);
    EXPECT_EQ(out[0].re, 33);
}

TEST(StripCut, RowsOutsideTheMatrixFallBackToTheMiddlePair)
{
    CutRig rig(true);
    rig.AtRow(-6.0);
    std::vector<ComplexS8> out;
    ASSERT_EQ(rig.Cut(out), 0);
    EXPECT_EQ(out[0].re, 53);  // (2 * 50 + 60) / 3
}

TEST(StripCut, OutputStaysInTheByteRange)
{
    CutRig rig(false);
    for (size_t i = 1; i < rig.strip.size(); i += 2) rig.strip[i] = static_cast<uint8_t>(i % 4 ? 127 : 128);
    rig.AtRow(4.4);
    rig.m.doppler = 3000.0f;
    std::vector<ComplexS8> out;
    ASSERT_EQ(rig.Cut(out), 0);
    for (const ComplexS8& s : out) {
        EXPECT_LE(s.re, 127);
        EXPECT_GE(s.re, -128);
    }
}

TEST(StripCut, ZeroMigrationPeriodIsRefusedAndLeavesTheOutput)
{
    CutRig rig(false);
    rig.ch.rangeMigration = 0;
    std::vector<ComplexS8> out;
    EXPECT_EQ(rig.Cut(out), VL_ERR_STRIP_ARGUMENT);
    for (const ComplexS8& s : out) ASSERT_EQ(s.re, 99);
}

TEST(StripCut, RefusesBadArguments)
{
    CutRig rig(false);
    std::vector<ComplexS8> out(256);
    auto cut = [&](int32_t gates, int32_t channels, int32_t snap, int32_t block, int32_t e, int32_t span,
                   uint32_t padBytes) {
        return CutStripMngr(rig.pad.data(), padBytes, out.data(), &rig.ch, &rig.m, rig.strip.data(), gates, channels,
                            snap, block, 0, e, span, 0);
    };
    const uint32_t full = CutStripMngr_MemSize();
    EXPECT_EQ(cut(10, 2, 512, 0, 2, 2, full), 0);
    EXPECT_EQ(cut(10, 2, 512, 0, 2, 2, full - 1), VL_ERR_STRIP_ARGUMENT);
    EXPECT_EQ(cut(0, 2, 512, 0, 2, 2, full), VL_ERR_STRIP_ARGUMENT);
    EXPECT_EQ(cut(51, 2, 512, 0, 2, 2, full), VL_ERR_STRIP_ARGUMENT);
    EXPECT_EQ(cut(10, 0, 512, 0, 2, 2, full), VL_ERR_STRIP_ARGUMENT);
    EXPECT_EQ(cut(10, 32, 512, 0, 2, 2, full), VL_ERR_STRIP_ARGUMENT);
    EXPECT_EQ(cut(10, 2, 19, 0, 2, 2, full), VL_ERR_STRIP_ARGUMENT);
    EXPECT_EQ(cut(10, 2, 4097, 0, 2, 2, full), VL_ERR_STRIP_ARGUMENT);
    EXPECT_EQ(cut(10, 2, 512, 16, 2, 2, full), VL_ERR_STRIP_ARGUMENT);
    EXPECT_EQ(cut(10, 2, 512, 0, 65, 2, full), VL_ERR_STRIP_ARGUMENT);
    EXPECT_EQ(cut(10, 2, 512, 0, 2, 3, full), VL_ERR_STRIP_ARGUMENT);
    rig.ch.prn = 0;
    EXPECT_EQ(cut(10, 2, 512, 0, 2, 2, full), VL_ERR_STRIP_ARGUMENT);
    rig.ch.prn = 38;
    EXPECT_EQ(cut(10, 2, 512, 0, 2, 2, full), VL_ERR_STRIP_ARGUMENT);
    rig.ch.prn = 5;
    rig.ch.codePhase = 0.0;
    rig.ch.normalisation = 5;
    EXPECT_EQ(cut(10, 2, 512, 0, 2, 2, full), VL_ERR_STRIP_ARGUMENT);
}

TEST(StripCut, LongestAdmittedBlockFitsThePublishedPad)
{
    // 2560 ms at span 1: one block of 2560 samples.
    CutRig rig(false, 2560, 1);
    rig.gates = 10;
    rig.ch.rangeMigration = -300;
    rig.m.doppler = -2500.0f;
    rig.AtRow(4.2);
    std::vector<ComplexS8> out;
    ASSERT_EQ(rig.Cut(out), 0);
    EXPECT_EQ(out.size(), 2560u);
    for (const ComplexS8& s : out) ASSERT_FALSE(s.re == 99 && s.im == 99);
}

TEST(StripCut, LateBlocksKeepTheirMigrationEvents)
{
    // 4096 ms at span 1 in 400-ms blocks; block 15 ends 6400 ms after the
    // start, far beyond 126 periods of 50 ms. Its eight in-block moves must
    // act as they would for block 0 with the same moves.
    CutRig late(false, 4096, 1), early(false, 4096, 1), still(false, 4096, 1);
    for (CutRig* r : {&late, &early, &still}) {
        r->ch.rangeMigration = 50;
        r->m.doppler = 30000.0f;
        r->AtRow(4.5);
    }
    still.ch.rangeMigration = VL_NO_MIGRATION;
    std::vector<ComplexS8> a, b, c;
    ASSERT_EQ(late.Cut(a, 15, 10), 0);
    ASSERT_EQ(early.Cut(b, 0, static_cast<int16_t>(10 + 6000)), 0);
    ASSERT_EQ(still.Cut(c, 0, 10), 0);
    ASSERT_EQ(a.size(), 400u);
    bool differs = false;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].re, b[i].re) << i;
        differs |= a[i].re != c[i].re;
    }
    EXPECT_TRUE(differs);
}

TEST(StripCut, MovesBeforeTheClocksZeroCount)
{
    // Offset -30: the strip starts 30 ms before the migration clock's 0, so
    // the first move comes at 30 ms, as with an offset of 70 and a period of 100.
    CutRig neg(false), pos(false);
    for (CutRig* r : {&neg, &pos}) {
        r->ch.rangeMigration = 100;
        r->m.doppler = 2000.0f;
        r->AtRow(4.5);
    }
    std::vector<ComplexS8> a, b;
    ASSERT_EQ(neg.Cut(a, 0, -30), 0);
    ASSERT_EQ(pos.Cut(b, 0, 70), 0);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].re, b[i].re) << i;
}

TEST(OpenRangeMigration, ShiftsRowsByTheMovesAndRefusesTooMany)
{
    std::vector<uint8_t> area(OpenRangeMigrationOfGL_forSTC_MemSize());
    std::vector<int32_t> matrix(VL_OPEN_RM_ROWS * VL_OPEN_RM_ROW_SAMPLES * 2, 0);
    for (int32_t r = 0; r < 10; ++r)
        for (int32_t t = 0; t < 256; ++t) matrix[static_cast<size_t>((r * VL_OPEN_RM_ROW_SAMPLES + t) * 2)] = r + 1;
    int32_t moves = 0;
    // Period 200 ms from offset 0 over 512 ms: moves at 200 and 400 ms.
    ASSERT_EQ(OpenRangeMigrationOfGL_forSTC(area.data(), static_cast<uint32_t>(area.size()), matrix.data(), 511, 256,
                                            10, 0, -200, 0, &moves),
              0);
    EXPECT_EQ(moves, -2);
    // Negative period: row r of segment j goes to r + j - 1; samples after
    // the second move (index 201) of row 0 land in row 2.
    EXPECT_EQ(matrix[static_cast<size_t>((0 * VL_OPEN_RM_ROW_SAMPLES + 10) * 2)], 1);
    EXPECT_EQ(matrix[static_cast<size_t>((2 * VL_OPEN_RM_ROW_SAMPLES + 220) * 2)], 1);
    EXPECT_EQ(OpenRangeMigrationOfGL_forSTC(area.data(), static_cast<uint32_t>(area.size()), matrix.data(), 511, 256,
                                            10, 0, 30, 0, &moves),
              -6);  // 17 moves
    EXPECT_EQ(OpenRangeMigrationOfGL_forSTC(area.data(), 100, matrix.data(), 256, 256, 10, 0, 200, 0, &moves), -6);
    EXPECT_EQ(OpenRangeMigrationOfGL_forSTC(area.data(), static_cast<uint32_t>(area.size()), matrix.data(), 256, 256,
                                            50, 0, 200, 0, &moves),
              -6);  // 50 rows plus two moves do not fit
    moves = 77;
    EXPECT_EQ(OpenRangeMigrationOfGL_forSTC(area.data(), static_cast<uint32_t>(area.size()), matrix.data(), 256, 256,
                                            10, 0, VL_NO_MIGRATION, 0, &moves),
              0);
    EXPECT_EQ(moves, 77);
    EXPECT_EQ(OpenRangeMigrationOfGL_forSTC_MemSize(), 205824u);
}

}  // namespace
