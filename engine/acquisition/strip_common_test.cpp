/*
 * Pins down the threshold lookups, the argument checks, the interferer test and the
 * smeared-satellite removal with small hand-computed inputs. The argument tests share a fixture
 * whose defaults describe a valid call, and vary one thing at a time. The map tests look at the
 * cells as well as the return value, since the function writes to the map while it decides. The
 * satellite tests build records with Sat and run either one pass with explicit settings or the
 * full sequence, using a local byte buffer as the pad.
 */
#include "engine/acquisition/strip_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The lengths sit on a breakpoint, just below one, under the first row or beyond the last, which
// is where a wrong comparison in the lookup would show.
TEST(StripThresholds, TablesAtTheirBreakpoints)
{
    struct Case {
        float (*fn)(int32_t);
        int32_t ms;
        float db;
    } cases[] = {
        {NC_Threshold, 15, 13.0f},
        {NC_Threshold, 16, 13.0f},
        {NC_Threshold, 255, 5.05f},
        {NC_Threshold, 256, 5.0f},
        {NC_Threshold, 519, 3.7f},
        {NC_Threshold, 520, 3.33f},
        {NC_Threshold, 4095, 1.3049f},
        {NC_Threshold, 4096, 1.2238f},
        {NC_Threshold, 10000, 1.2238f},
        {NC_Threshold4NCFIX, 500, 3.41f},
        {NC_Threshold4NCFIX, 512, 3.7f},
        {NC_Threshold4NCFIX, 1, 13.9f},
        {NC_Threshold4NCFIX, 47, 12.0f},
        {NC_Threshold4NCFIX, 48, 10.5f},
        {NC_Threshold4NCFIX, 9000, 1.07f},
        {NCFIX_Threshold_dBAboveNoise, 100, 5.9f},
        {NCFIX_Threshold_dBAboveNoise, 8192, 0.8f},
        {NC_Smear_Threshold_Define, 256, 3.3f},
        {NC_Smear_Threshold_Define, 600, 4.5f},
        {NC_Smear_Threshold_Define, 40000, 1.0f},
        {C_Threshold, 1199, 11.5f},
        {C_Threshold, 1200, 8.25f},
    };
    // The length is streamed into the message because the loop would otherwise not tell which case
    // failed.
    for (const Case& c : cases) EXPECT_FLOAT_EQ(c.fn(c.ms), c.db) << c.ms;
}

TEST(StripThresholds, TwoTablesAreKeptNotMonotonic)
{
    // As tuned: the search table dips at 432 ms and the smear table rises at 512 ms.
    EXPECT_LT(NC_Threshold4NCFIX(432), NC_Threshold4NCFIX(512));
    // 4.5 dB at 512 ms against 3.3 dB at 256 ms; sorting or smoothing the table would fail here.
    EXPECT_GT(NC_Smear_Threshold_Define(512), NC_Smear_Threshold_Define(256));
}

// GoogleTest builds a new fixture for each test, so channel changes made in one test do not reach
// the next.
struct ParamFixture : ::testing::Test {
    FmSnapChannel channels[3]{};
    SVDataCoarse results[VL_RAW_RESULTS_MAX]{};
    uint16_t count = 0;
    uint8_t strip[16]{};
    uint8_t work[16]{};
    NcfixProfile profile{};
    // The defaults form an accepted call, so a test names the arguments up to the one it varies
    // and a failure can be put down to that one.
    int32_t Check(int32_t gates = 10, int32_t n = 3, int32_t snap = 256, int32_t aligned = 1, int32_t span = 2)
    {
        return Test_STC_Parameter_Validity(gates, &count, results, channels, n, strip, snap, aligned, span, work,
                                           &profile);
    }
};

TEST_F(ParamFixture, AcceptsTheAdmittedRanges)
{
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(Check(1), 0);
    EXPECT_EQ(Check(50), 0);
    EXPECT_EQ(Check(10, 3, 20), 0);
    EXPECT_EQ(Check(10, 3, 4096), 0);
    EXPECT_EQ(Check(10, 3, 256, 0, 4), 0);
    EXPECT_EQ(Check(10, 3, 256, 1, 1), 0);
}

TEST_F(ParamFixture, RefusesEachBadArgument)
{
    // The numeric limits are tried one step outside: 0 and 51 gates, 1 and 21 channels, 19 and
    // 4097 ms.
    EXPECT_EQ(Check(0), -1);
    EXPECT_EQ(Check(51), -1);
    EXPECT_EQ(Check(10, 1), -1);
    EXPECT_EQ(Check(10, 21), -1);
    EXPECT_EQ(Check(10, 3, 19), -1);
    EXPECT_EQ(Check(10, 3, 4097), -1);
    EXPECT_EQ(Check(10, 3, 256, 2), -1);
    EXPECT_EQ(Check(10, 3, 256, 1, 3), -1);
    channels[1].prn = 38;
    EXPECT_EQ(Check(), -1);
    // Back to an accepted PRN; a leftover 38 would make the null strip and null profile calls
    // below fail for the wrong reason.
    channels[1].prn = 5;
    EXPECT_EQ(Test_STC_Parameter_Validity(10, nullptr, results, channels, 3, strip, 256, 1, 2, work, &profile), -1);
    EXPECT_EQ(Test_STC_Parameter_Validity(10, &count, results, channels, 3, nullptr, 256, 1, 2, work, &profile), -1);
    EXPECT_EQ(Test_STC_Parameter_Validity(10, &count, results, channels, 3, strip, 256, 1, 2, work, nullptr), -1);
}

TEST_F(ParamFixture, AnOutOfRangeBitEdgeBecomesOne)
{
    channels[2].bitEdgeOffset = 21;
    EXPECT_EQ(Check(), -1);
    EXPECT_EQ(channels[2].bitEdgeOffset, 1);
    channels[0].bitEdgeOffset = -20;
    // Passes because the failed call above already repaired channel 2, and because -20 itself is
    // still inside the range.
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(channels[0].bitEdgeOffset, -20);
}

TEST_F(ParamFixture, CoherentCheckAllowsOneChannel)
{
    EXPECT_EQ(Test_STC_C_Parameter_Validity(10, &count, results, channels, 1, strip, 256, 1, 2, work, &profile), 0);
    // Zero channels fall below even the coherent minimum of one.
    EXPECT_EQ(Test_STC_C_Parameter_Validity(10, &count, results, channels, 0, strip, 256, 1, 2, work, &profile), -1);
}

TEST(FindInterference, AWideColumnIsFlattenedAPeakIsNot)
{
    constexpr int32_t rows = 6, cols = 4;
    int32_t map[rows * cols];
    for (int32_t i = 0; i < rows * cols; ++i) map[i] = 10;
    // Column 2: the peak at row 3 and a strong line through rows 0, 1, 5.
    map[3 * cols + 2] = 1000;
    // Rows 2 to 4 are masked round the peak, which leaves rows 0, 1 and 5 above 100: three, more
    // than the limit of 2.
    map[0 * cols + 2] = map[1 * cols + 2] = map[5 * cols + 2] = 500;
    InterferenceQuery q{
        .rows = rows, .rowLength = cols, .peakRow = 3, .peakColumn = 2, .threshold = 100, .countLimit = 2};
    EXPECT_EQ(FindInterfearence(map, &q, cols), 1);
    for (int32_t r = 0; r < rows; ++r) EXPECT_EQ(map[r * cols + 2], 1);
    // Two strong rows beside the peak's own neighbours: not more than the limit.
    for (int32_t i = 0; i < rows * cols; ++i) map[i] = 10;
    map[3 * cols + 1] = 1000;
    map[2 * cols + 1] = map[4 * cols + 1] = 900;  // the peak's neighbours do not count
    // Rows 0 and 5 are the two that count; 2 is not more than 2, so the column must come back
    // unchanged.
    map[0 * cols + 1] = map[5 * cols + 1] = 500;
    q.peakColumn = 1;
    EXPECT_EQ(FindInterfearence(map, &q, cols), 0);
    EXPECT_EQ(map[3 * cols + 1], 1000);
    EXPECT_EQ(map[2 * cols + 1], 900);
    EXPECT_EQ(map[4 * cols + 1], 900);
}

TEST(FindInterference, EdgeRowsRestoreTheirCells)
{
    int32_t map[3] = {70, 80, 90};
    InterferenceQuery q{.rows = 3, .rowLength = 1, .peakRow = 0, .peakColumn = 0, .threshold = 50, .countLimit = 0};
    EXPECT_EQ(FindInterfearence(map, &q, 1), 1);  // row 2 is above the level: 1 > 0
    // A new array is needed because the call above flattened the first one to ones.
    int32_t edge[3] = {70, 80, 90};
    // The peak is now in the last row, so its upper neighbour is the peak itself. Row 0 alone
    // counts, 1 does not exceed 1, and the shared cell must be restored to 90.
    q.peakRow = 2;
    q.countLimit = 1;
    EXPECT_EQ(FindInterfearence(edge, &q, 1), 0);
    EXPECT_EQ(edge[0], 70);
    EXPECT_EQ(edge[1], 80);
    EXPECT_EQ(edge[2], 90);
    // Without rows the count is 0, which exceeds a limit of -1 but not one of 0.
    InterferenceQuery none{.rows = 0, .rowLength = 1, .peakRow = 0, .peakColumn = 0, .threshold = 0, .countLimit = -1};
    EXPECT_EQ(FindInterfearence(edge, &none, 1), 1);
    none.countLimit = 0;
    EXPECT_EQ(FindInterfearence(edge, &none, 1), 0);
}

// integrationMs gets a fixed 7 because CopySTCMeasure does not copy it, so tests can look at a
// field outside the copied set.
SVDataCoarse Sat(uint8_t prn, float doppler, float snr, uint8_t kind = 0)
{
    SVDataCoarse m{};
    m.kind = kind;
    m.prn = prn;
    m.doppler = doppler;
    m.snr = snr;
    m.codePhase = prn;
    m.integrationMs = 7;
    return m;
}

TEST(SmearedSatellites, AnAliasOfAStrongSatelliteIsRemoved)
{
    // Span 2: alias 500 Hz; 2998 Hz and -4 Hz reduce to 498 and 496.
    SVDataCoarse list[3] = {Sat(3, 2998.0f, 4.0f), Sat(9, -4.0f, 35.0f), Sat(12, 1200.0f, 4.5f)};
    // PRN 3 is 2 Hz from PRN 9 after reduction and weak enough for the first pass. PRN 12 reduces
    // to 200 Hz, 204 Hz away round the circle, which is beyond the widest tolerance of 65.
    uint16_t n = 3;
    std::vector<uint8_t> pad(64);
    ASSERT_EQ(SpFindSmearedSVs(list, &n, 2, nullptr, pad.data(), static_cast<uint32_t>(pad.size())), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(list[0].prn, 9);
    EXPECT_EQ(list[1].prn, 12);
    EXPECT_EQ(list[2].prn, VL_SMEARED_PRN);  // the moved-from place is marked
    EXPECT_EQ(list[1].integrationMs, 7);
}

TEST(SmearedSatellites, KindChangesTheStrongBound)
{
    // 32 dB is strong for kind 0 (above 30) but not for kind 1 (40) in pass 1.
    SVDataCoarse coherent[2] = {Sat(3, 100.0f, 32.0f, 1), Sat(4, 150.0f, 4.0f)};
    uint16_t n = 2;
    uint8_t pad[64];
    // The arguments after the span are the two strong bounds (40, 30), tolerance 65, weak bound 5
    // and mode 0. The records are 50 Hz apart, so the strong bound alone decides.
    ASSERT_EQ(FindSmearedSVs2(coherent, &n, 2, 40, 30, 65, 5, 0, pad, sizeof pad), 0);
    EXPECT_EQ(n, 2);
    SVDataCoarse plain[2] = {Sat(3, 100.0f, 32.0f, 0), Sat(4, 150.0f, 4.0f)};
    n = 2;
    ASSERT_EQ(FindSmearedSVs2(plain, &n, 2, 40, 30, 65, 5, 0, pad, sizeof pad), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(plain[0].prn, 3);
}

TEST(SmearedSatellites, VictimModeSelectsTheVictimsKind)
{
    SVDataCoarse list[2] = {Sat(3, 100.0f, 45.0f), Sat(4, 110.0f, 4.0f, 1)};
    uint16_t n = 2;
    uint8_t pad[64];
    ASSERT_EQ(FindSmearedSVs2(list, &n, 2, 40, 30, 55, 14, 0, pad, sizeof pad), 0);
    EXPECT_EQ(n, 2);  // mode 0 spares coherent victims
    // The same list can be used again, since the mode 0 pass removed nothing. The 10 Hz distance
    // and 4 dB qualify in both calls, so the mode makes the difference.
    ASSERT_EQ(FindSmearedSVs2(list, &n, 2, 40, 30, 55, 14, 1, pad, sizeof pad), 0);
    EXPECT_EQ(n, 1);
}

TEST(SmearedSatellites, WeakOnlyOrSingleListsStay)
{
    // A single strong record has no other record to smear and is not compared with itself.
    SVDataCoarse one[1] = {Sat(3, 10.0f, 50.0f)};
    uint16_t n = 1;
    uint8_t pad[64];
    EXPECT_EQ(SpFindSmearedSVs(one, &n, 2, nullptr, pad, sizeof pad), 0);
    EXPECT_EQ(n, 1);
    // Nearly equal Dopplers, but no SNR reaches even the lowest strong bound of 18, so nothing may
    // be removed.
    SVDataCoarse weak[3] = {Sat(3, 10.0f, 4.0f), Sat(4, 10.0f, 4.0f), Sat(5, 11.0f, 3.0f)};
    n = 3;
    EXPECT_EQ(SpFindSmearedSVs(weak, &n, 2, nullptr, pad, sizeof pad), 0);
    EXPECT_EQ(n, 3);
}

TEST(SmearedSatellites, RefusesBadArgumentsAndAShortPad)
{
    SVDataCoarse list[2] = {Sat(3, 10.0f, 50.0f), Sat(4, 10.0f, 4.0f)};
    uint16_t n = 2;
    uint8_t pad[64];
    EXPECT_EQ(SpFindSmearedSVs(nullptr, &n, 2, nullptr, pad, sizeof pad), -1);
    EXPECT_EQ(SpFindSmearedSVs(list, nullptr, 2, nullptr, pad, sizeof pad), -1);
    EXPECT_EQ(SpFindSmearedSVs(list, &n, 0, nullptr, pad, sizeof pad), -1);
    EXPECT_EQ(SpFindSmearedSVs(list, &n, 2, nullptr, pad, 8), -3);
    EXPECT_EQ(n, 2);
    // This record would be marked by the first pass if the pad sufficed, so its intact PRN shows
    // that the failure came before any marking.
    EXPECT_EQ(list[1].prn, 4);
}

TEST(StripHelpers, ModFloatCopyVecAndCopyMeasure)
{
    EXPECT_FLOAT_EQ(mod_float(25.0f, 20.0f), 5.0f);
    EXPECT_FLOAT_EQ(mod_float(-5.0f, 20.0f), 15.0f);
    EXPECT_FLOAT_EQ(mod_float(0.0f, 20.0f), 0.0f);
    int32_t a[3] = {1, 2, 3}, b[3] = {};
    EXPECT_EQ(copyVec(a, b, 3), 0);
    EXPECT_EQ(b[2], 3);
    EXPECT_EQ(copyVec(a, nullptr, 3), -6);
    SVDataCoarse src = Sat(5, 100.0f, 20.0f, 1), dst = Sat(9, 0.0f, 0.0f);
    // Marker values in two fields outside the copied set; they must survive the copy.
    dst.rankWord1 = 77;
    dst.integrationMs = 99;
    CopySTCMeasure(&src, &dst, 1);
    EXPECT_EQ(dst.prn, 5);
    EXPECT_EQ(dst.kind, 1);
    EXPECT_EQ(dst.rankWord1, 77);
    EXPECT_EQ(dst.integrationMs, 99);
}

}  // namespace
