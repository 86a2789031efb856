// HOW correlation on prompt sequences carrying the simulated sky's LNAV bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/acquisition/bit_predict.h"
#include "engine/acquisition/decode_sim_tests/prompt_sky.h"
#include "engine/acquisition/how_correlation.h"
#include "sim/scenario.h"

namespace {

struct Result {
    int32_t status;
    float timeMs, hz, grade;
};

Result Correlate(const sim::SimWorld& w, double cn0, double edgeMs, double residualHz, uint32_t seed, bool rightBits)
{
    constexpr int64_t kSubframe = 2400LL * 100800 + 20000;  // a subframe whose HOW we predict
    constexpr int kLead = 20;                               // bits before the HOW's first bit
    PromptSpec s;
    s.cn0 = cn0;
    s.edgeMs = edgeMs;
    s.residualHz = residualHz;
    s.spanMs = 2;
    s.lengthMs = 3072;
    s.amplitude = 12.0;
    s.prn = w.satellites.front().prn;
    s.firstBit = kSubframe * 300 + 30 - kLead;
    std::mt19937 rng(seed);
    const std::vector<ComplexS8> prompt = MakePrompt(s, w.lnav, rng);
    uint8_t bits[60];
    uint8_t valid = 0;
    const uint32_t tow = static_cast<uint32_t>((kSubframe % 100800) * 6);
    DataBitsGenerator(rightBits ? tow : tow + 6, 1, 0, 0, nullptr, bits, &valid);
    static HowCorrWork work;
    Result r{};
    float peak = 0;
    int8_t channel = 9;
    r.status = HOW_Correlation(&work, sizeof work, prompt.data(), 0, 1, 1, static_cast<int32_t>(prompt.size()), 2, bits,
                               0, 0.0f, 2.0f, &peak, &r.timeMs, &r.hz, &r.grade, nullptr, &channel);
    if (r.status == 0) {
        EXPECT_EQ(channel, 0);
    }
    // The HOW's first bit starts kLead - 1 bits after the first edge.
    r.timeMs -= static_cast<float>(edgeMs + 20.0 * (kLead - 1));
    return r;
}

sim::SimWorld World()
{
    sim::SimScenario sc;
    sim::SimWorld w;
    std::string error;
    EXPECT_TRUE(
        sim::SimScenarioParse("start = 2400 200000\nposition = 35 139 50\nelevation_mask = -90\n", "", sc, error));
    EXPECT_TRUE(sim::SimWorldMake(sc, w, error)) << error;
    return w;
}

// Errors over many draws: edges anywhere in a 2-ms sample, residual
// frequencies anywhere between two hypotheses.
struct Spread {
    int found = 0;
    double median = 0, worst = 0, worstHz = 0;
};

Spread Measure(const sim::SimWorld& w, double cn0, int draws)
{
    Spread out;
    std::vector<double> errors;
    for (int d = 1; d <= draws; ++d) {
        const double edge = std::fmod(0.37 * d * 7.0, 20.0);
        const double hz = -4.0 + 0.29 * (d % 28);
        const Result r = Correlate(w, cn0, edge, hz, static_cast<uint32_t>(d), true);
        if (r.status != 0) continue;
        ++out.found;
        errors.push_back(std::fabs(r.timeMs));
        out.worstHz = std::max(out.worstHz, std::fabs(r.hz - hz));
    }
    std::sort(errors.begin(), errors.end());
    if (!errors.empty()) {
        out.median = errors[errors.size() / 2];
        out.worst = errors.back();
    }
    return out;
}

// At a strong signal only the interpolation is left: a tenth of a sample.
TEST(HowCorrelationSky, StrongSignalTimeWithinAFifthOfAMillisecond)
{
    const Spread s = Measure(World(), 45.0, 40);
    EXPECT_EQ(s.found, 40);
    EXPECT_LT(s.worst, 0.2);
    EXPECT_LT(s.worstHz, 0.5);  // half a hypothesis step, before the refinement
}

// At 25 dB-Hz the 22 bits carry about 0.27 ms rms of time noise: the
// median draw is within 0.3 ms, every draw within half a sample.
TEST(HowCorrelationSky, FindsTheHowAt25dBHz)
{
    const Spread s = Measure(World(), 25.0, 40);
    EXPECT_EQ(s.found, 40);
    EXPECT_LT(s.median, 0.3);
    EXPECT_LT(s.worst, 1.0);
    EXPECT_LT(s.worstHz, 0.6);
    RecordProperty("median_ms", std::to_string(s.median));
    RecordProperty("worst_ms", std::to_string(s.worst));
}

}  // namespace
