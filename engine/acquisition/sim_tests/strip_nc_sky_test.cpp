// STC_NC on strips of the simulated sky, in a work area of exactly its
// published size.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/acquisition/sim_tests/strip_sky.h"
#include "engine/acquisition/strip_nc.h"

namespace {

using acqtest::SkySat;
using acqtest::SkyStrip;

// Each test simulates a strip whose satellite truth is known, lets STC_NC search it and compares
// the outcome with that truth. Most tests go from SkyWorld through SkyMakeStrip to RunNc, whose
// NcOut carries the return code, the results and the integration time; the double-gate test builds
// its strip and channel list by hand, because there one list entry covers two hardware channels.
// Where measurements are checked, code phase is held against the truth at the strip start and
// Doppler against the truth at mid-strip.
struct NcOut {
    int32_t rc = 0;
    uint16_t count = 0;
    SVDataCoarse results[VL_RAW_RESULTS_MAX]{};
    int16_t ms = 0;
};

// The channel count passed on includes the noise reference, which SkyMakeStrip puts last in the
// list. gates, ms and span must be those the strip was made with, since they describe the layout
// of its bytes, and migOffset must equal the satellite's migrationOffsetMs.
NcOut RunNc(SkyStrip& s, int gates, int ms, int span, int aligned, int16_t migOffset = 0)
{
    NcOut out;
    std::vector<uint8_t> pad(STCNC_MemSize());
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    out.rc = STC_NC(gates, &out.count, out.results, s.channels.data(), static_cast<uint16_t>(s.channels.size()), 0,
                    s.bytes.data(), ms, ms, aligned, span, pad.data(), static_cast<uint32_t>(pad.size()), &profile,
                    &s.time, migOffset, 0, &out.ms);
    return out;
}

TEST(StcNcSky, FindsThirtyDbHzAtQuarterSecond)
{
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, {7}, {30.0}, 11));
    for (int aligned : {0, 1}) {
        SkyStrip s;
        ASSERT_TRUE(
            acqtest::SkyMakeStrip(w, {SkySat{.prn = 7, .gateOfTruth = 4.3, .dopplerErrorHz = 12.0}}, 2, 10, 256, 3, s));
        // The strip holds 256 / 2 = 128 time samples. Both alignment modes get the same simulated
        // signal and noise seed, so a difference between them comes from the engine.
        const NcOut o = RunNc(s, 10, 256, 2, aligned);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(o.count, 1) << "aligned " << aligned;
        const SVDataCoarse& r = o.results[0];
        EXPECT_EQ(r.prn, 7);
        // ChipError takes the difference on the circle of 1023 chips, so 1022.95 against 0.02
        // counts as -0.07 and not as a whole period. Gates are half a chip apart, so 0.1 chip is a
        // fifth of a gate and needs interpolation between gates.
        EXPECT_LT(std::fabs(acqtest::ChipError(r.codePhase, s.truthStart[0].codePhase)), 0.1) << aligned;
        EXPECT_LT(std::fabs(r.doppler - s.truthMid[0].doppler), 5.0) << aligned;
        EXPECT_EQ(r.integrationMs, o.ms);
        EXPECT_EQ(r.kind, VL_MEASURE_KIND_OTHER);
    }
}

TEST(StcNcSky, FindsTheSatelliteAtSpansFourAndOne)
{
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, {7}, {35.0}, 12));
    // 512 ms give 128 time samples at span 4 and 512 at span 1, so the two spans exercise
    // different sample counts over the same duration.
    for (int span : {4, 1}) {
        for (int aligned : {0, 1}) {
            SkyStrip s;
            ASSERT_TRUE(acqtest::SkyMakeStrip(w, {SkySat{.prn = 7, .gateOfTruth = 5.6, .dopplerErrorHz = -9.0}}, span,
                                              12, 512, 4, s));
            const NcOut o = RunNc(s, 12, 512, span, aligned);
            ASSERT_EQ(o.rc, 0);
            ASSERT_EQ(o.count, 1) << "span " << span << " aligned " << aligned;
            EXPECT_LT(std::fabs(acqtest::ChipError(o.results[0].codePhase, s.truthStart[0].codePhase)), 0.15) << span;
            EXPECT_LT(std::fabs(o.results[0].doppler - s.truthMid[0].doppler), 10.0) << span;
        }
    }
}

TEST(StcNcSky, AtMostOneFalseDetectionInTwoHundredNoiseStrips)
{
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, {7}, {-100.0}, 13));  // the satellite's signal is far below the noise
    int falseDetections = 0;
    for (int k = 0; k < 200; ++k) {
        SkyStrip s;
        // The world stays the same and only the strip seed changes, which gives each pass its own
        // noise. Alternating k % 2 splits the 200 strips evenly between the two alignment modes.
        ASSERT_TRUE(acqtest::SkyMakeStrip(w, {SkySat{.prn = 7, .gateOfTruth = 4.5}}, 2, 10, 256, 900 + k, s));
        const NcOut o = RunNc(s, 10, 256, 2, k % 2);
        ASSERT_EQ(o.rc, 0);
        falseDetections += o.count;
    }
    EXPECT_LE(falseDetections, 1);
}

TEST(StcNcSky, OverflowingChannelIsReportedNotFound)
{
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, {7}, {50.0}, 14));
    SkyStrip s;
    // A normalisation of 5 drives most samples past the overflow level of 100.
    ASSERT_TRUE(acqtest::SkyMakeStrip(w, {SkySat{.prn = 7, .gateOfTruth = 4.5}}, 2, 10, 256, 5, s, 3.0, 5));
    const NcOut o = RunNc(s, 10, 256, 2, 0);
    ASSERT_EQ(o.rc, 0);
    // An overflowed channel still takes a result slot and is counted, so a caller has to look at
    // status and not at count alone. Its measurement fields are zero.
    ASSERT_EQ(o.count, 1);
    EXPECT_EQ(o.results[0].prn, 7);
    EXPECT_EQ(o.results[0].status, VL_MEASURE_NOT_FOUND);
    EXPECT_EQ(o.results[0].snr, 0.0f);
    EXPECT_EQ(o.results[0].codePhase, 0.0f);
}

TEST(StcNcSky, APeakOnAnEdgeGateIsNeverReported)
{
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, {7}, {45.0}, 15));
    // PRN 7's code phase grows by half a gate over 128 ms: the truth stays
    // on gate 0 (from -0.25) or on gate 9 (from 9.0) for the whole strip.
    for (double gate : {-0.25, 9.0}) {
        SkyStrip s;
        ASSERT_TRUE(acqtest::SkyMakeStrip(w, {SkySat{.prn = 7, .gateOfTruth = gate}}, 2, 10, 128, 6, s));
        // The gate choice rests on a negative Doppler of this size. At -2000 Hz the code moves
        // 2000 * 1023 / 1.57542e9 = 0.0013 chip per ms, about a third of a gate in 128 ms, so a
        // start at -0.25 ends near 0.08 and still peaks on gate 0. With the opposite sign it would
        // drift off the window.
        ASSERT_LT(s.truthMid[0].doppler, -2000.0);
        const NcOut o = RunNc(s, 10, 128, 2, 0);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.count, 0) << "gate " << gate;
    }
    SkyStrip inside;  // the same strip one gate in is reported
    ASSERT_TRUE(acqtest::SkyMakeStrip(w, {SkySat{.prn = 7, .gateOfTruth = 1.0}}, 2, 10, 128, 6, inside));
    EXPECT_EQ(RunNc(inside, 10, 128, 2, 0).count, 1);
}

TEST(StcNcSky, SkipsChannelsWithoutASatellite)
{
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, {7, 13}, {40.0, 40.0}, 16));
    SkyStrip s;
    ASSERT_TRUE(acqtest::SkyMakeStrip(w, {SkySat{.prn = 7, .gateOfTruth = 4.4}, SkySat{.prn = 13, .gateOfTruth = 5.2}},
                                      2, 10, 256, 7, s));
    // Only the list entry is emptied; the strip still contains the strong signal of PRN 7. The
    // result for PRN 13 must therefore move up to slot 0, as results are packed and do not follow
    // channel numbers.
    s.channels[0].prn = 0;
    const NcOut o = RunNc(s, 10, 256, 2, 0);
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(o.count, 1);
    EXPECT_EQ(o.results[0].prn, 13);
    EXPECT_EQ(o.results[1].status, VL_MEASURE_NOT_FOUND);  // the rest of the 33 are reset
    EXPECT_EQ(o.results[32].status, VL_MEASURE_NOT_FOUND);
}

TEST(StcNcSky, MigratingStripGivesTheCodePhaseAtTheStart)
{
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, {7}, {40.0}, 17));
    for (int offset : {0, 137, -90}) {
        SkyStrip s;
        // A period of 0 makes the helper derive the drift from the Doppler. At 2000 Hz half a chip
        // takes 1.57542e9 / (2 * 1023 * 2000) = 385 ms, so 1024 ms cross more than two gates and
        // the window has to follow the code.
        ASSERT_TRUE(acqtest::SkyMakeStrip(
            w, {SkySat{.prn = 7, .gateOfTruth = 4.7, .migrationPeriodMs = 0, .migrationOffsetMs = offset}}, 2, 10, 1024,
            8, s));
        // Without a real migration period the loop would only repeat the fixed-window case.
        ASSERT_NE(s.channels[0].rangeMigration, VL_NO_MIGRATION);
        const NcOut o = RunNc(s, 10, 1024, 2, 0, static_cast<int16_t>(offset));
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(o.count, 1) << offset;
        EXPECT_LT(std::fabs(acqtest::ChipError(o.results[0].codePhase, s.truthStart[0].codePhase)), 0.15) << offset;
    }
}

}  // namespace

namespace {

// Double-gate mode: one satellite channel spans two hardware channels of 15
// gates (windows 7.5 chips apart) with their own normalisation; the noise
// reference is the third hardware channel.
TEST(StcNcSky, DoubleGateModeJoinsTwoHardwareChannels)
{
    sim::SimWorld w;
    ASSERT_TRUE(acqtest::SkyWorld(w, {7}, {40.0}, 18));
    const sim::SimEphemeris* eph = acqtest::FindSat(w, 7);
    ASSERT_NE(eph, nullptr);
    for (double gate : {6.3, 14.6, 20.6}) {  // 14.6: interpolated across the two hardware channels
        sim::SimSatTruth t0{}, tm{};
        sim::SimSatelliteAt(w, *eph, 3.0, t0);
        // The strip lasts 128 samples of 2 ms, so 3.128 s is its middle.
        sim::SimSatelliteAt(w, *eph, 3.128, tm);
        // Engine gate j of 30 sits at cp - 29/2 + j/2.
        const double cp = std::fmod(t0.codePhase + (29 - gate) / 2.0 + 1023.0, 1023.0);
        sim::SimStripParams p;
        p.startRx = 3.0;
        p.timeSamples = 128;
        p.spanMs = 2;
        p.gates = 15;
        p.seed = 9;
        sim::SimStripChannel a, b, noise;
        a.prn = b.prn = 7;
        a.carrierHz = b.carrierHz = tm.doppler;
        a.windowChips = cp;
        // 7.5 chips are 15 half-chip gates. Channel a covers cp - 7 to cp, which are engine gates
        // 15 to 29, and b covers cp - 14.5 to cp - 7.5, gates 0 to 14. Gate 14.6 thus falls
        // between the last gate of b and the first of a.
        b.windowChips = std::fmod(cp - 7.5 + 1023.0, 1023.0);
        a.shift = 2;
        b.shift = 3;  // the second hardware channel at twice the amplitude
        noise.shift = 2;
        p.channels = {a, b, noise};
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(sim::SimStrip(w, p, bytes, error)) << error;
        FmSnapChannel list[2]{};
        list[0].prn = 7;
        list[0].doppler = static_cast<float>(tm.doppler);
        list[0].codePhase = cp;
        list[0].rangeMigration = VL_NO_MIGRATION;
        // These two shifts must match a.shift and b.shift, or the halves would be joined at
        // different amplitudes and interpolation across the seam would be biased.
        list[0].normalisation = 2;
        list[0].normalisation2 = 3;
        list[1].normalisation = 2;
        std::vector<uint8_t> pad(STCNC_MemSize());
        NcfixProfile profile;
        VlDefaultsThresholds(&profile);
        uint16_t count = 0;
        SVDataCoarse results[VL_RAW_RESULTS_MAX]{};
        int16_t used = 0;
        AgpsTime time{2400, 200003, 0};
        // Two list entries stand for three hardware channels, and the gate count is that of the
        // joined window, 2 * 15.
        ASSERT_EQ(STC_NC(30, &count, results, list, 2, 3, bytes.data(), 256, 256, 0, 2, pad.data(),
                         static_cast<uint32_t>(pad.size()), &profile, &time, 0, 0, &used),
                  0);
        ASSERT_EQ(count, 1) << gate;
        EXPECT_LT(std::fabs(acqtest::ChipError(results[0].codePhase, t0.codePhase)), 0.15) << gate;
        EXPECT_LT(std::fabs(results[0].doppler - tm.doppler), 5.0) << gate;
    }
}

}  // namespace
