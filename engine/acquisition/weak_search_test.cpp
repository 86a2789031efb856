// The weak-signal search on hand-made profiles: thresholds by satellite
// count, the border rule, code-phase wrap, errors, and the profile writer.
#include "engine/acquisition/weak_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/testing/device_root.h"

namespace {

struct WeakRig {
    StcDiagnosticProfile profile{};
    std::vector<FmSnapChannel> channels;
    std::vector<double> los;
    Minus160Context ctx{};
    SVDataCoarse results[VL_PROFILE_SATELLITES]{};
    int32_t found = -1;
    // d satellites, each map zero but for one peak at (row 4 + gate, bin 30 +
    // bin); noise reference `noise`; lines of sight zero unless set.
    WeakRig(int32_t d, int32_t peak, float noise = 1000.0f)
    {
        profile.count = d;
        profile.gates = 9;
        profile.chunkMs = 512;
        profile.fftSize = 512;
        profile.chunks = 1;
        profile.bins = 61;
        profile.rows = 9;
        profile.noise = noise;
        for (int32_t i = 0; i < d; ++i) {
            profile.channelIndex[i] = static_cast<uint8_t>(i);
            profile.maps[i][4][30] = peak;
        }
        channels.resize(static_cast<size_t>(d + 1));
        for (int32_t i = 0; i < d; ++i) {
            FmSnapChannel& ch = channels[static_cast<size_t>(i)];
            ch.prn = static_cast<uint32_t>(i + 1);
            ch.codePhase = 300.0 + 10 * i;
            ch.referenceCodePhase = static_cast<float>(ch.codePhase - 2.0);  // the middle gate of nine
            ch.doppler = 100.0f;                                             // slow drift: no map moves
        }
        los.assign(static_cast<size_t>(3 * (d + 1)), 0.0);
    }
    int32_t Run(uint32_t padBytes = 0)
    {
        const int32_t C = static_cast<int32_t>(channels.size());
        const int32_t rc = Minus160Init(&ctx, channels.data(), C, 2, 61, 9, &profile, los.data());
        if (rc != 0) return rc;
        std::vector<uint8_t> pad(padBytes != 0 ? padBytes : Minus160MemSize(profile.count));
        return SpMinus160(results, &found, &ctx, channels.data(), C, &profile, pad.data(),
                          static_cast<uint32_t>(pad.size()));
    }
};

int32_t PeakFor(double db, float noise)
{
    return static_cast<int32_t>(std::lround(noise * std::pow(10.0, db / 10.0)));
}

TEST(WeakSearch, ThresholdFallsWithTheSatelliteCount)
{
    struct Case {
        int32_t d;
        double thresholdDb;
    } cases[] = {{1, 7.9}, {2, 6.8}, {6, 4.56}, {8, 3.94}, {9, 3.8}, {10, 3.63}, {15, 3.63}};
    for (const Case& c : cases) {
        WeakRig above(c.d, PeakFor(c.thresholdDb + 0.05, 1000.0f));
        ASSERT_EQ(above.Run(), 0);
        EXPECT_EQ(above.found, c.d) << c.d;
        EXPECT_NEAR(above.results[0].snr, c.thresholdDb + 0.05, 0.01);
        WeakRig below(c.d, PeakFor(c.thresholdDb - 0.05, 1000.0f));
        ASSERT_EQ(below.Run(), 0);
        EXPECT_EQ(below.found, 0) << c.d;
        EXPECT_EQ(below.results[0].prn, 0);  // left as the caller cleared them
    }
}

TEST(WeakSearch, ReportsEachSatelliteAtItsPeak)
{
    WeakRig rig(3, PeakFor(10.0, 1000.0f));
    rig.profile.maps[1][4][30] = 0;
    rig.profile.maps[1][5][32] = PeakFor(10.0, 1000.0f);  // one gate up, two bins up
    // Only satellite 1 sees an offset: its line of sight along x projects
    // x = 0.5 to gate +1 (rounded) and u = 2 to bin +2; the others stay put.
    rig.los[3 * 1 + 0] = 1.0;
    ASSERT_EQ(rig.Run(), 0);
    ASSERT_EQ(rig.found, 3);
    const double hzPerBin = 1000.0 / 2 / 512;
    EXPECT_NEAR(rig.results[0].codePhase, rig.channels[0].referenceCodePhase, 1e-3);
    EXPECT_NEAR(rig.results[0].doppler, 100.0, 1e-3);
    // The reported offset is the hypothesis' own projection (0.5 gate), not
    // its rounded gate: a quarter chip.
    EXPECT_NEAR(rig.results[1].codePhase, rig.channels[1].referenceCodePhase + 0.25, 1e-3);
    EXPECT_NEAR(rig.results[1].doppler, 100.0 + 2 * hzPerBin, 1e-3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.results[i].kind, VL_MEASURE_KIND_COHERENT);
        EXPECT_EQ(rig.results[i].prn, i + 1);
        EXPECT_EQ(rig.results[i].status, VL_MEASURE_FOUND);
    }
}

TEST(WeakSearch, ABorderHypothesisIsNeverChosen)
{
    // Lines of sight +x and -x: only x = -1 (the border) puts both peaks
    // (rows 3 and 5) on one window cell; an interior cell holds one peak.
    WeakRig rig(2, 0, 1.0f);
    const int32_t peak = 1 << 14;
    rig.profile.maps[0][3][30] = peak;
    rig.profile.maps[1][5][30] = peak;
    rig.los[0] = 1.0;
    rig.los[3] = -1.0;
    ASSERT_EQ(rig.Run(), 0);
    ASSERT_EQ(rig.found, 2);
    EXPECT_NEAR(rig.results[0].snr, 10.0 * std::log10(peak / 2.0), 0.01);  // one peak over two satellites
}

TEST(WeakSearch, CodePhaseWrapsIntoTheCodePeriod)
{
    WeakRig zero(1, PeakFor(12.0, 1000.0f));
    zero.channels[0].referenceCodePhase = 0.0f;
    zero.channels[0].codePhase = 2.0;  // middle gate at 0, i.e. 1023
    ASSERT_EQ(zero.Run(), 0);
    ASSERT_EQ(zero.found, 1);
    EXPECT_FLOAT_EQ(zero.results[0].codePhase, 1023.0f);
    WeakRig over(1, PeakFor(12.0, 1000.0f));
    over.channels[0].referenceCodePhase = 1023.25f;
    over.channels[0].codePhase = 2.25;
    ASSERT_EQ(over.Run(), 0);
    EXPECT_NEAR(over.results[0].codePhase, 0.25f, 1e-3);
}

TEST(WeakSearch, InitAndSearchErrors)
{
    WeakRig rig(2, 5000);
    const int32_t C = 3;
    EXPECT_EQ(Minus160Init(nullptr, rig.channels.data(), C, 2, 61, 9, &rig.profile, rig.los.data()), -1);
    EXPECT_EQ(Minus160Init(&rig.ctx, rig.channels.data(), 0, 2, 61, 9, &rig.profile, rig.los.data()), -1);
    EXPECT_EQ(Minus160Init(&rig.ctx, rig.channels.data(), C, 0, 61, 9, &rig.profile, rig.los.data()), -1);
    EXPECT_EQ(Minus160Init(&rig.ctx, rig.channels.data(), C, 2, 0, 9, &rig.profile, rig.los.data()), -1);
    EXPECT_EQ(Minus160Init(&rig.ctx, rig.channels.data(), C, 2, 61, 0, &rig.profile, rig.los.data()), -1);
    rig.profile.fftSize = 0;
    EXPECT_EQ(Minus160Init(&rig.ctx, rig.channels.data(), C, 2, 61, 9, &rig.profile, rig.los.data()), -1);
    rig.profile.fftSize = 512;
    rig.profile.count = 0;
    EXPECT_EQ(Minus160Init(&rig.ctx, rig.channels.data(), C, 2, 61, 9, &rig.profile, rig.los.data()), -27);
    WeakRig shortPad(2, 5000);
    EXPECT_EQ(shortPad.Run(Minus160MemSize(2) - 8), -108);
    EXPECT_EQ(shortPad.found, -1);
}

TEST(WeakSearch, ProjectionAndWindowSumMatchDirectForms)
{
    const int32_t los[2][3] = {{16384, -8192, 24000}, {-30000, 5000, 12000}};
    int32_t out[2];
    ProjectionCalculate(out, 32768, -16384, 16384, los, 2, 15);
    for (int i = 0; i < 2; ++i) {
        const double dot = (32768.0 * los[i][0] - 16384.0 * los[i][1] + 16384.0 * los[i][2]) / 32768.0 / 32768.0;
        EXPECT_EQ(out[i], static_cast<int32_t>(std::floor(dot + 0.5))) << i;
    }
    std::vector<int32_t> maps(2 * 9 * 61);
    for (size_t k = 0; k < maps.size(); ++k) maps[k] = static_cast<int32_t>(k % 13);
    const int32_t g[2] = {1, -1}, b[2] = {2, -3};
    std::vector<int32_t> window(5 * 51);
    Minus160SumMat(window.data(), maps.data(), g, b, 61, 9, 2, 25, 2, 30, 4);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 51; ++c) {
            int32_t want = 0;
            for (int i = 0; i < 2; ++i)
                want += maps[static_cast<size_t>(i * 549 + (4 + g[i] + r - 2) * 61 + 30 + b[i] + c - 25)];
            ASSERT_EQ(window[static_cast<size_t>(r * 51 + c)], want) << r << " " << c;
        }
}

class WeakProfileWriter : public VlDeviceRootTest {};

TEST_F(WeakProfileWriter, WritesItsLineUnderTheDataDirectory)
{
    ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/"));
    ASSERT_EQ(profile_Minus160SumMat("/data/vl/"), 0);
    std::string text;
    ASSERT_TRUE(DeviceRoot().ReadFile("/data/vl/profile.txt", &text));
    EXPECT_EQ(text.rfind("Minus160SumMat \t time[sec] \t ", 0), 0u) << text;
    EXPECT_FALSE(DeviceRoot().Exists("/Storage Card/profile.txt"));
}

}  // namespace
