// The cutter on drifting strips of the simulated sky: its prompt sequence
// against the noise-free signal at the true code phase.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "engine/acquisition/sim_tests/strip_sky.h"
#include "engine/acquisition/strip_cut.h"

namespace {

using acqtest::SkySat;
using acqtest::SkyStrip;

// Noise-free correlation at the true code phase: at each time sample the
// simulator's own gate nearest the truth (its phase and bits are the
// prompt's; only the triangle amplitude differs).
std::vector<std::complex<double>> TruthPrompt(sim::SimWorld& w, const sim::SimStripParams& p, double startRx)
{
    std::vector<std::complex<double>> z;
    std::string error;
    EXPECT_TRUE(sim::SimStripSignal(w, p, 0, z, error)) << error;
    const sim::SimEphemeris* eph = acqtest::FindSat(w, p.channels[0].prn);
    std::vector<std::complex<double>> out(static_cast<size_t>(p.timeSamples));
    for (int k = 0; k < p.timeSamples; ++k) {
        sim::SimSatTruth t{};
        sim::SimSatelliteAt(w, *eph, startRx + (k + 0.5) * p.spanMs * 1e-3, t);
        int best = 0;
        double bestErr = 1e9;
        for (int g = 0; g < p.gates; ++g) {
            const double e =
                std::fabs(acqtest::ChipError(sim::SimStripGateChips(p.channels[0], p.spanMs, k, g), t.codePhase));
            if (e < bestErr) {
                bestErr = e;
                best = g;
            }
        }
        out[static_cast<size_t>(k)] = z[static_cast<size_t>(k) * p.gates + best];
    }
    return out;
}

double Correlation(const std::vector<ComplexS8>& cut, const std::vector<std::complex<double>>& truth)
{
    std::complex<double> cross = 0;
    double a = 0, b = 0;
    for (size_t k = 0; k < truth.size(); ++k) {
        const std::complex<double> c(cut[k].re, cut[k].im);
        cross += c * std::conj(truth[k]);
        a += std::norm(c);
        b += std::norm(truth[k]);
    }
    return std::abs(cross) / std::sqrt(a * b);
}

TEST(StripCutSky, PromptOfADriftingStripFollowsTheTruth)
{
    sim::SimWorld w;
    const std::vector<int> prns = {2, 5, 7, 10, 13, 16, 19, 24, 27};
    ASSERT_TRUE(acqtest::SkyWorld(w, prns, std::vector<double>(prns.size(), 45.0), 3, false));
    int tested = 0, positive = 0;
    for (int prn : prns) {
        for (int span : {1, 2}) {
            const int ms = 1024;
            const int gates = 10;
            SkyStrip s;
            ASSERT_TRUE(acqtest::SkyMakeStrip(w, {SkySat{.prn = prn, .gateOfTruth = 3.3, .migrationPeriodMs = 0}}, span,
                                              gates, ms, 1, s));
            if (std::fabs(s.truthMid[0].doppler) < 800) continue;  // want a strip that drifts
            sim::SimStripParams p;
            p.startRx = 3.0;
            p.timeSamples = ms / span;
            p.spanMs = span;
            p.gates = gates;
            sim::SimStripChannel ch;
            ch.prn = prn;
            ch.carrierHz = s.channels[0].doppler;
            ch.windowChips = s.channels[0].codePhase;
            ch.migrationPeriodMs = s.channels[0].rangeMigration;
            ch.shift = 2;
            p.channels = {ch, sim::SimStripChannel{}};
            const auto truth = TruthPrompt(w, p, 3.0);

            SVDataCoarse m{};
            m.prn = static_cast<uint8_t>(prn);
            m.codePhase = static_cast<float>(s.truthStart[0].codePhase);
            m.doppler = static_cast<float>(s.truthMid[0].doppler);
            m.snr = 30.0f;
            std::vector<uint8_t> pad(CutStripMngr_MemSize());
            std::vector<ComplexS8> out(static_cast<size_t>(ms / span));
            ASSERT_EQ(CutStripMngr(pad.data(), static_cast<uint32_t>(pad.size()), out.data(), &s.channels[0], &m,
                                   s.bytes.data(), gates, 2, ms, 0, 0, span, span, 0),
                      0);
            const double rho = Correlation(out, truth);
            EXPECT_GE(rho, 0.95) << "prn " << prn << " span " << span << " doppler " << s.truthMid[0].doppler;
            // The cut keeps following the signal: its amplitude at the end of
            // the block is that of the start (a cut drifting off the code
            // would fade to the noise).
            const size_t q = out.size() / 4;
            double first = 0, last = 0;
            for (size_t k = 0; k < q; ++k) {
                first += std::hypot(out[k].re, out[k].im);
                last += std::hypot(out[out.size() - 1 - k].re, out[out.size() - 1 - k].im);
            }
            EXPECT_GT(last, 0.8 * first) << "prn " << prn << " span " << span;
            if (s.truthMid[0].doppler > 0) ++positive;
            ++tested;
        }
    }
    EXPECT_GE(tested, 4);
    EXPECT_GE(positive, 2);  // both directions of drift
}

}  // namespace
