// Bit error table of the bit detector on the simulated sky's data bits: per
// C/N0 from 20 to 40 dB-Hz, the share of wrong transition flags beside the
// ideal coherent BPSK figure for the same C/N0 (a transition is wrong when
// exactly one of its two bits is). Usage: bit_error_table [--bits N]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/decode_sim_tests/prompt_sky.h"
#include "engine/dsp/fixed_point.h"
#include "engine/dsp/trig.h"
#include "sim/ephemeris.h"

int main(int argc, char** argv)
{
    int bitsPerPoint = 20000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--bits") == 0) bitsPerPoint = std::atoi(argv[i + 1]);
    }
    if (VlMathFixedInit() != 0 || VlMathTrigInit() != 0) return 1;
    const sim::SimLnavSource src =
        sim::SimLnavMakeSource(sim::SimNominalConstellation(2300LL * 604800).ephemerides, sim::SimIonoUtc{});
    std::vector<uint8_t> work(VL_BITDETECT_MEM_SIZE);
    std::mt19937 rng(2026);
    constexpr int kBitsPerRun = 500;  // 10 s sequences
    std::printf("C/N0 (dB-Hz)  transitions  detected BER  ideal BPSK BER\n");
    for (int cn0 = 20; cn0 <= 40; cn0 += 1) {
        long errors = 0, compared = 0;
        for (int run = 0; compared < bitsPerPoint; ++run) {
            PromptSpec s;
            s.cn0 = cn0;
            s.lengthMs = 20 * kBitsPerRun;
            s.residualHz = std::uniform_real_distribution<double>(-25.0, 25.0)(rng);
            s.phase = std::uniform_real_distribution<double>(0.0, 6.28)(rng);
            s.firstBit += static_cast<int64_t>(kBitsPerRun) * (run + 1000 * cn0);
            std::vector<uint8_t> bits;
            const std::vector<ComplexS8> prompt = MakePrompt(s, src, rng, &bits);
            std::vector<uint8_t> flags(kBitsPerRun), conf(kBitsPerRun);
            BitDetectInput in{prompt.data(), static_cast<int32_t>(prompt.size()), static_cast<float>(s.residualHz), 20};
            BitDetectOutput out{0, flags.data(), conf.data(), 0};
            if (BitDetectMngr(work.data(), static_cast<uint32_t>(work.size()), &in, 1, &out) != 0) {
                errors += kBitsPerRun;  // a failed run loses all its bits
                compared += kBitsPerRun;
                continue;
            }
            for (int i = 2; i < out.count; ++i) {
                errors += (flags[i] != 0) != (bits[i + 1] != bits[i + 2]);
                ++compared;
            }
        }
        const double ebn0 = std::pow(10.0, cn0 / 10.0) * 0.02;
        const double p = 0.5 * std::erfc(std::sqrt(ebn0));
        std::printf("%12d  %11ld  %12.2e  %14.2e\n", cn0, compared, static_cast<double>(errors) / compared,
                    2 * p * (1 - p));
    }
    return 0;
}
