// Prompt-correlator sequences for the bit-level tests: the simulated sky's
// LNAV bits on a carrier with a residual frequency, complex Gaussian noise
// for a C/N0, bit edges at any fraction of a millisecond, quantised to the
// cutter's signed bytes. Written apart from the engine's own signal code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/dsp/fixed_point.h"
#include "sim/lnav.h"

struct PromptSpec {
    double cn0 = 35.0;    // dB-Hz
    double edgeMs = 0.0;  // where the first full bit starts, 0..20 ms
    double residualHz = 0.0;
    double phase = 0.3;  // rad
    int spanMs = 1;
    int lengthMs = 1024;
    double amplitude = 16.0;  // signal amplitude per sample of one ms
    int prn = 3;
    int64_t firstBit = 5000 * 300;  // absolute bit index of the bit before the first edge
};

// The sequence and the transmitted bits it carries (bit 0 ends at edgeMs).
inline std::vector<ComplexS8> MakePrompt(const PromptSpec& s, const sim::SimLnavSource& src, std::mt19937& rng,
                                         std::vector<uint8_t>* pBits = nullptr)
{
    const int nBits = s.lengthMs / 20 + 3;
    std::vector<uint8_t> bits(nBits);
    sim::SimLnavBits(src, s.prn, s.firstBit, nBits, bits.data());
    if (pBits != nullptr) *pBits = bits;
    const double sigma = s.amplitude * s.spanMs / std::sqrt(2.0 * std::pow(10.0, s.cn0 / 10.0) * s.spanMs * 1e-3);
    std::normal_distribution<double> noise(0.0, sigma);
    const int n = s.lengthMs / s.spanMs;
    std::vector<ComplexS8> out(n);
    constexpr int kSteps = 20;  // sub-steps per ms for partial bits
    for (int i = 0; i < n; ++i) {
        double re = 0, im = 0;
        for (int k = 0; k < s.spanMs * kSteps; ++k) {
            const double t = i * s.spanMs + (k + 0.5) / kSteps;  // ms
            const int bit = static_cast<int>(std::floor((t - s.edgeMs) / 20.0)) + 1;
            const double d = bits[std::clamp(bit, 0, nBits - 1)] ? -1.0 : 1.0;
            const double ph = s.phase + 2 * M_PI * s.residualHz * t * 1e-3;
            re += d * std::cos(ph) * s.amplitude / kSteps;
            im += d * std::sin(ph) * s.amplitude / kSteps;
        }
        re += noise(rng);
        im += noise(rng);
        out[i].re = static_cast<int8_t>(std::clamp(std::lround(re), -127L, 127L));
        out[i].im = static_cast<int8_t>(std::clamp(std::lround(im), -127L, 127L));
    }
    return out;
}
