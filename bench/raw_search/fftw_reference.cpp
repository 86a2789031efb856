/*
 * Unpacks a 2-bit capture into interleaved I, Q floats and finds, for each PRN asked for, the code
 * phase and Doppler with the strongest correlation. The code replica is as long as one coherent
 * block and is transformed once per PRN; the samples are rotated and transformed again for each
 * Doppler step and block. Samples and replica share the rate of 1024 per ms, which lets a peak
 * index be read directly as a code phase. The plans and the two work buffers are made once per
 * search, reused throughout and released before it returns.
 */
#include "bench/raw_search/fftw_reference.h"

#include <fftw3.h>

#include <cmath>
#include <complex>

namespace {

constexpr int kPerMs = 1024;

// The C/A code of one PRN (IS-GPS-200 G2 taps), as +-1, sampled at 1.024 MHz.
std::vector<float> CodeSamples(int prn, int n)
{
    // Row prn - 1, so only PRN 1 to 32 are valid. Stages are numbered from one, hence the second -
    // 1 below: PRN 1 reads g2[1] and g2[5].
    static const int taps[32][2] = {{2, 6},  {3, 7}, {4, 8}, {5, 9},  {1, 9}, {2, 10}, {1, 8}, {2, 9},
                                    {3, 10}, {2, 3}, {3, 4}, {5, 6},  {6, 7}, {7, 8},  {8, 9}, {9, 10},
                                    {1, 4},  {2, 5}, {3, 6}, {4, 7},  {5, 8}, {6, 9},  {1, 3}, {4, 6},
                                    {5, 7},  {6, 8}, {7, 9}, {8, 10}, {1, 6}, {2, 7},  {3, 8}, {4, 9}};
    int g1[10], g2[10];
    for (int i = 0; i < 10; ++i) g1[i] = g2[i] = 1;
    float chips[1023];
    for (int c = 0; c < 1023; ++c) {
        const int out = g1[9] ^ g2[taps[prn - 1][0] - 1] ^ g2[taps[prn - 1][1] - 1];
        chips[c] = out ? 1.0f : -1.0f;
        // Both feedback bits are taken before the shift, which overwrites the stages they come
        // from.
        const int f1 = g1[2] ^ g1[9];
        const int f2 = g2[1] ^ g2[2] ^ g2[5] ^ g2[7] ^ g2[8] ^ g2[9];
        for (int i = 9; i > 0; --i) {
            g1[i] = g1[i - 1];
            g2[i] = g2[i - 1];
        }
        g1[0] = f1;
        g2[0] = f2;
    }
    std::vector<float> s(n);
    // Spreads 1023 chips over 1024 samples: samples 0 and 1 both take chip 0, sample 1023 takes
    // chip 1022, and sample 1024 wraps to chip 0 for the next ms.
    for (int i = 0; i < n; ++i) s[i] = chips[static_cast<int>(std::floor(i * 1023.0 / 1024.0)) % 1023];
    return s;
}

}  // namespace

// Four complex samples fill a 16-bit word, so raw must hold at least 512 bytes per ms.
std::vector<float> FftwUnpack2Bit(const std::vector<uint8_t>& raw, int ms)
{
    std::vector<float> out(static_cast<size_t>(ms) * kPerMs * 2);
    // Time order within a word is high byte first, low nibble first: 0x4321 gives 3, 4, 1, 2.
    static const int shift[4] = {8, 12, 0, 4};
    for (size_t w = 0; w < out.size() / 8; ++w) {
        const unsigned word = raw[2 * w] | (raw[2 * w + 1] << 8);
        for (int s = 0; s < 4; ++s) {
            const unsigned nib = (word >> shift[s]) & 15u;
            // The low two bits are I, the high two Q: nibble 6 gives I = -1, Q = 1. The cast to
            // int keeps the subtraction signed.
            out[8 * w + 2 * s] = static_cast<float>(3 - 2 * static_cast<int>(nib & 3u));
            out[8 * w + 2 * s + 1] = static_cast<float>(3 - 2 * static_cast<int>(nib >> 2));
        }
    }
    return out;
}

std::vector<FftwPeak> FftwSearch(const std::vector<float>& samples, int ms, int coherentMs, double minHz, double maxHz,
                                 const std::vector<int>& prns)
{
    const int n = coherentMs * kPerMs;
    const int blocks = ms / coherentMs;
    const double step = 500.0 / coherentMs;  // half a bin of the coherent length
    fftwf_complex* buf = fftwf_alloc_complex(n);
    fftwf_complex* code = fftwf_alloc_complex(n);
    fftwf_plan fwd = fftwf_plan_dft_1d(n, buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_plan inv = fftwf_plan_dft_1d(n, buf, buf, FFTW_BACKWARD, FFTW_ESTIMATE);
    fftwf_plan cfwd = fftwf_plan_dft_1d(n, code, code, FFTW_FORWARD, FFTW_ESTIMATE);
    std::vector<float> power(n);
    std::vector<FftwPeak> peaks;
    for (int prn : prns) {
        const std::vector<float> c = CodeSamples(prn, n);
        for (int i = 0; i < n; ++i) {
            code[i][0] = c[i];
            code[i][1] = 0.0f;
        }
        fftwf_execute(cfwd);
        // A peak is never below its mean, so the first step with power replaces the -100 dB;
        // all-zero samples give a NaN ratio and leave it standing.
        FftwPeak best{prn, 0, 0, -100};
        for (double f = minHz; f <= maxHz; f += step) {
            std::fill(power.begin(), power.end(), 0.0f);
            for (int b = 0; b < blocks; ++b) {
                const float* x = samples.data() + static_cast<size_t>(b) * n * 2;
                const double w = -2.0 * M_PI * f / (kPerMs * 1000.0);
                const std::complex<float> rot(static_cast<float>(std::cos(w)), static_cast<float>(std::sin(w)));
                // Starting from the block's absolute sample index confines the rounding built up
                // by the repeated multiplication to one block.
                std::complex<float> ph(static_cast<float>(std::cos(w * b * n)),
                                       static_cast<float>(std::sin(w * b * n)));
                for (int i = 0; i < n; ++i) {
                    const std::complex<float> v = std::complex<float>(x[2 * i], x[2 * i + 1]) * ph;
                    buf[i][0] = v.real();
                    buf[i][1] = v.imag();
                    ph *= rot;
                }
                fftwf_execute(fwd);
                for (int i = 0; i < n; ++i) {
                    const std::complex<float> a(buf[i][0], buf[i][1]);
                    const std::complex<float> b2(code[i][0], -code[i][1]);
                    const std::complex<float> p = a * b2;
                    buf[i][0] = p.real();
                    buf[i][1] = p.imag();
                }
                fftwf_execute(inv);
                // Summing power drops the phase, so a data bit flip between blocks does not
                // cancel. FFTW leaves its transforms unscaled, but that factor divides out in peak
                // over mean.
                for (int i = 0; i < n; ++i) power[i] += buf[i][0] * buf[i][0] + buf[i][1] * buf[i][1];
            }
            int arg = 0;
            double mean = 0;
            for (int i = 0; i < n; ++i) {
                mean += power[i];
                if (power[i] > power[arg]) arg = i;
            }
            mean /= n;
            const double snr = 10.0 * std::log10(power[arg] / mean);
            // Longer blocks hold several code periods, so the index is folded to one: 1536 becomes
            // 512, or 511.5 chips.
            if (snr > best.snrDb) best = {prn, (arg % kPerMs) * 1023.0 / 1024.0, f, snr};
        }
        peaks.push_back(best);
    }
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_destroy_plan(cfwd);
    fftwf_free(buf);
    fftwf_free(code);
    return peaks;
}
