// STC_C on strips of the simulated sky, in a pad of exactly its size.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/acquisition/sim_tests/strip_sky.h"
#include "engine/acquisition/strip_c.h"
#include "engine/acquisition/strip_common.h"

namespace {

using acqtest::SkySat;
using acqtest::SkyStrip;

struct COut {
    int32_t rc = 0;
    uint16_t count = 0;
    SVDataCoarse results[VL_STC_C_MAX_CHANNELS]{};
};

COut RunC(SkyStrip& s, int gates, int ms, int span, StcDiagnosticProfile* diag = nullptr)
{
    COut out;
    const int32_t C = static_cast<int32_t>(s.channels.size());
    std::vector<uint8_t> pad(VlStcCMemSizeFor(C, span));
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    out.rc = STC_C(gates, &out.count, out.results, s.channels.data(), C, C, s.bytes.data(), ms, span, pad.data(),
                   static_cast<uint32_t>(pad.size()), &profile, 0, 0, 0, 0, diag);
    return out;
}

TEST(StcCSky, DetectsTwentyDbHzWithTheRightBitsOnly)
{
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, {7}, {20.0}, 21));
    int found = 0, foundFlipped = 0;
    const int trials = 10;
    for (int trial = 0; trial < trials; ++trial) {
        for (bool flip : {false, true}) {
            SkyStrip s;
            ASSERT_TRUE(acqtest::SkyMakeStrip(
                w, {SkySat{.prn = 7, .gateOfTruth = 4.6, .dopplerErrorHz = 7.0, .flipBits = flip}}, 2, 10, 512,
                100 + trial, s));
            const COut o = RunC(s, 10, 512, 2);
            ASSERT_EQ(o.rc, 0);
            if (flip) {
                foundFlipped += o.count;
                continue;
            }
            if (o.count == 1) {
                ++found;
                const SVDataCoarse& r = o.results[0];
                EXPECT_EQ(r.kind, VL_MEASURE_KIND_COHERENT);
                EXPECT_LT(std::fabs(acqtest::ChipError(r.codePhase, s.truthStart[0].codePhase)), 0.3)
                    << "at 20 dB-Hz noise dominates the gate interpolation";
                EXPECT_LT(std::fabs(r.doppler - s.truthMid[0].doppler), 1.0);
            }
        }
    }
    EXPECT_GE(found, 8);
    EXPECT_EQ(foundFlipped, 0);
}

TEST(StcCSky, TheSmearedAliasOfAStrongSatelliteIsRemoved)
{
    // A strong satellite measured by STC_C (kind 1), a weak measurement at
    // its Doppler plus the 500-Hz alias period of a 2-ms strip, and a weak
    // satellite elsewhere: the smeared-satellite passes drop only the alias.
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, {7}, {45.0}, 23));
    SkyStrip s;
    ASSERT_TRUE(acqtest::SkyMakeStrip(w, {SkySat{.prn = 7, .gateOfTruth = 4.5}}, 2, 10, 512, 9, s, 3.0, 0));
    COut o = RunC(s, 10, 512, 2);
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(o.count, 1);
    ASSERT_GT(o.results[0].snr, 34.0f);  // strong for a coherent result from the ninth pass on
    SVDataCoarse list[3] = {o.results[0], o.results[0], o.results[0]};
    list[1].prn = 13;
    list[1].snr = 12.5f;
    list[1].doppler = o.results[0].doppler + 500.0f;
    list[2].prn = 20;
    list[2].snr = 12.5f;
    list[2].doppler = o.results[0].doppler + 180.0f;
    uint16_t n = 3;
    std::vector<uint8_t> pad(64);
    ASSERT_EQ(SpFindSmearedSVs(list, &n, 2, nullptr, pad.data(), static_cast<uint32_t>(pad.size())), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(list[0].prn, 7);
    EXPECT_EQ(list[1].prn, 20);
}

TEST(StcCSky, SpanOneFindsTheSatelliteChunkByChunk)
{
    struct Case {
        int ms;
        int period;  // 0: the chip follows the code
        double cn0;  // at 14 dB-Hz no single 400-ms chunk clears the threshold: the sum must
    } cases[] = {{512, VL_NO_MIGRATION, 24.0}, {1200, 0, 24.0}, {2000, 0, 24.0}, {2000, 0, 14.0}};
    for (const Case& c : cases) {
        sim::SimWorld w;
        ASSERT_TRUE(acqtest::SkyWorld(w, {7}, {c.cn0}, 22));
        int correct = 0, wrong = 0;
        for (int trial = 0; trial < 5; ++trial) {
            SkyStrip s;
            ASSERT_TRUE(acqtest::SkyMakeStrip(
                w, {SkySat{.prn = 7, .gateOfTruth = 4.4, .dopplerErrorHz = 5.0, .migrationPeriodMs = c.period}}, 1, 10,
                c.ms, 300 + trial, s));
            const COut o = RunC(s, 10, c.ms, 1);
            ASSERT_EQ(o.rc, 0);
            if (o.count != 1) continue;
            const SVDataCoarse& r = o.results[0];
            EXPECT_EQ(r.kind, VL_MEASURE_KIND_COHERENT);
            const bool right = std::fabs(acqtest::ChipError(r.codePhase, s.truthStart[0].codePhase)) < 0.3 &&
                               std::fabs(r.doppler - s.truthMid[0].doppler) < 2.0;
            (right ? correct : wrong) += 1;
        }
        if (c.cn0 > 20.0) {
            EXPECT_GE(correct, 4) << c.ms;
            EXPECT_EQ(wrong, 0) << c.ms;
        } else {
            // The summed map's threshold (8.25 - 1.5 dB) admits the odd
            // wrong peak at this strength.
            EXPECT_GE(correct, 3) << c.ms;
        }
    }
}

}  // namespace
