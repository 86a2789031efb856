// The weak-signal search on STC_C's profile of six satellites, each too weak
// for the coherent correlator alone, with a planted common offset.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/acquisition/sim_tests/strip_sky.h"
#include "engine/acquisition/strip_c.h"
#include "engine/acquisition/weak_search.h"

namespace {

using acqtest::SkySat;
using acqtest::SkyStrip;

// Six satellites are displaced from their aiding by one shared position and Doppler offset, and
// the joint search has to find that displacement. STC_C runs first and fills the diagnostic
// profile; Minus160Init and SpMinus160 then work from that profile, the channels and the lines of
// sight. Trials in which STC_C already detects something are left out, and the final checks
// compare the recovered trials with those that remain.
TEST(WeakSearchSky, RecoversAPlantedCommonOffsetFromSixWeakSatellites)
{
    const std::vector<int> prns = {2, 7, 13, 19, 24, 28};
    double los[6][3] = {{0.2, 0.3, 0.93},   {-0.6, 0.2, 0.77}, {0.7, -0.5, 0.5},
                        {-0.3, -0.8, 0.52}, {0.9, 0.1, 0.42},  {-0.1, 0.6, 0.79}};
    for (auto& l : los) {
        // The rounded vectors are scaled to unit length, so that each projection below is the
        // offset along the line of sight.
        const double n = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
        for (double& c : l) c /= n;
    }
    // Planted offset: position (0.5, 0.5, 0.5) gates, Doppler (2, -1) bins.
    const double p[3] = {0.5, 0.5, 0.5};
    const double uv[2] = {2.0, -1.0};
    const int gates = 9, span = 2, ms = 512;
    // 1000 / 2 / 512 gives bins of about 0.977 Hz.
    const double hzPerBin = 1000.0 / span / 512;
    std::vector<SkySat> sats;
    int gateOffset[6], binOffset[6];
    for (int i = 0; i < 6; ++i) {
        // Each satellite sees the projection of the common offset, rounded to a whole gate and
        // bin. The first has 0.5 * (0.2 + 0.3 + 0.93) = 0.72, so gate offset 1; the third has 2 *
        // 0.7 + 0.5 = 1.9, so bin offset 2.
        gateOffset[i] = static_cast<int>(std::lround(los[i][0] * p[0] + los[i][1] * p[1] + los[i][2] * p[2]));
        binOffset[i] = static_cast<int>(std::lround(los[i][0] * uv[0] + los[i][1] * uv[1]));
        // Gate 4 is the centre of the 9 gates. The Doppler error is negated because it is added to
        // the channel's carrier: a bin offset of 2 puts the carrier 1.95 Hz below the truth.
        sats.push_back(SkySat{.prn = prns[static_cast<size_t>(i)],
                              .gateOfTruth = 4.0 + gateOffset[i],
                              .dopplerErrorHz = -binOffset[i] * hzPerBin,
                              .aimMid = true});
    }
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, prns, std::vector<double>(6, 11.0), 31));
    int recovered = 0, tooWeakAlone = 0;
    const int trials = 6;
    for (int trial = 0; trial < trials; ++trial) {
        SkyStrip s;
        ASSERT_TRUE(acqtest::SkyMakeStrip(w, sats, span, gates, ms, 200 + trial, s));
        // Gate 4 sits at window - 8 / 2 + 4 / 2, or window - 2 chips. The helper had stored the
        // true code phase here; the centre gate replaces it, so that the planted gate offset is
        // what separates reference and truth.
        for (FmSnapChannel& ch : s.channels) ch.referenceCodePhase = static_cast<float>(ch.codePhase - 2.0);
        const int32_t C = static_cast<int32_t>(s.channels.size());
        std::vector<uint8_t> pad(VlStcCMemSizeFor(C, span));
        NcfixProfile thresholds;
        VlDefaultsThresholds(&thresholds);
        StcDiagnosticProfile profile{};
        uint16_t count = 0;
        SVDataCoarse results[VL_STC_C_MAX_CHANNELS]{};
        ASSERT_EQ(STC_C(gates, &count, results, s.channels.data(), C, C, s.bytes.data(), ms, span, pad.data(),
                        static_cast<uint32_t>(pad.size()), &thresholds, 0, 0, 0, 0, &profile),
                  0);
        // 11 dB-Hz is far below the coherent threshold at 512 ms; a rare
        // noise-aided detection alone is not the case under test.
        if (count != 0) continue;
        ++tooWeakAlone;
        ASSERT_EQ(profile.count, 6);
        std::vector<double> lineOfSight;
        for (auto& l : los) lineOfSight.insert(lineOfSight.end(), l, l + 3);
        // Minus160Init is given C = 7 channels, so the array needs seven triples.
        lineOfSight.insert(lineOfSight.end(), {0.0, 0.0, 1.0});  // the noise channel's slot
        Minus160Context ctx;
        ASSERT_EQ(Minus160Init(&ctx, s.channels.data(), C, span, 61, 9, &profile, lineOfSight.data()), 0);
        std::vector<uint8_t> scratch(Minus160MemSize(6));
        SVDataCoarse weak[VL_PROFILE_SATELLITES]{};
        int32_t found = -1;
        ASSERT_EQ(SpMinus160(weak, &found, &ctx, s.channels.data(), C, &profile, scratch.data(),
                             static_cast<uint32_t>(scratch.size())),
                  0);
        // A trial without all six satellites counts as a miss, since tooWeakAlone has already been
        // raised.
        if (found != 6) continue;
        bool all = true;
        for (int i = 0; i < 6; ++i) {
            const double cpErr = acqtest::ChipError(weak[i].codePhase, s.truthMid[static_cast<size_t>(i)].codePhase);
            const double dopErr = weak[i].doppler - s.truthMid[static_cast<size_t>(i)].doppler;
            EXPECT_EQ(weak[i].prn, prns[static_cast<size_t>(i)]);
            EXPECT_EQ(weak[i].kind, VL_MEASURE_KIND_COHERENT);
            // The Doppler offsets recovered are the planted bins; the code
            // phase is within one gate (the position grid is one gate wide,
            // and equivalent hypotheses differ in their fractional part).
            const FmSnapChannel& ch = s.channels[static_cast<size_t>(i)];
            const long bin = std::lround((weak[i].doppler - ch.doppler) / hzPerBin);
            if (bin != binOffset[i]) all = false;
            if (std::fabs(cpErr) > 0.5 || std::fabs(dopErr) > 1.0) all = false;
            // One gate is half a chip, so the truth lies 0.5 * gateOffset chips from the
            // reference.
            if (std::fabs(acqtest::ChipError(weak[i].codePhase, ch.referenceCodePhase) - 0.5 * gateOffset[i]) > 0.5)
                all = false;
        }
        if (all) ++recovered;
    }
    // Guards against a pass in which hardly any trial reached the joint search. One miss is then
    // tolerated, such as 5 of 6 or 3 of 4.
    EXPECT_GE(tooWeakAlone, 4);
    EXPECT_GE(recovered, tooWeakAlone - 1) << "of " << tooWeakAlone;
}

}  // namespace
