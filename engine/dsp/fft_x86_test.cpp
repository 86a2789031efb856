// The x86 vector form of the fixed-point FFT and IFFT (what FFT and IFFT run
// there) against the plain form, bit for bit, for every size on random,
// saturating, all-max and alternating-sign inputs.
#include "engine/dsp/fft_x86.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/dsp/fft.h"

#if defined(VL_FFT_X86)

namespace {

// The order is fixed, so the index printed by a failing assertion names the pattern: 0 to 2 are
// constant, 3 alternates, and from 4 on each group of three holds extremes, full-range values and
// small values.
std::vector<std::vector<ComplexS16>> Inputs(uint32_t n)
{
    std::vector<std::vector<ComplexS16>> v;
    v.emplace_back(n, ComplexS16{32767, 32767});
    v.emplace_back(n, ComplexS16{-32768, -32768});
    v.emplace_back(n, ComplexS16{-32768, 32767});
    std::vector<ComplexS16> alternating(n);
    for (uint32_t k = 0; k < n; ++k) {
        const int16_t s = k % 2 == 0 ? int16_t{32767} : int16_t{-32768};
        // -1 - s swaps the two extremes (32767 gives -32768 and back), so the parts always have
        // opposite signs; negating -32768 would not fit in 16 bits.
        alternating[k] = ComplexS16{s, static_cast<int16_t>(-1 - s)};
    }
    v.push_back(alternating);
    // Seeding with the size gives the same data for a given n on each run, so a failure can be
    // repeated.
    std::mt19937 rng(n);
    static const int16_t extremes[4] = {-32768, 32767, -1, 0};
    std::uniform_int_distribution<int> pick(0, 3), full(-32768, 32767), small(-300, 300);
    for (int t = 0; t < 6; ++t) {
        std::vector<ComplexS16> e(n), r(n), s(n);
        for (uint32_t k = 0; k < n; ++k) {
            e[k] = ComplexS16{extremes[pick(rng)], extremes[pick(rng)]};
            r[k] = ComplexS16{static_cast<int16_t>(full(rng)), static_cast<int16_t>(full(rng))};
            s[k] = ComplexS16{static_cast<int16_t>(small(rng)), static_cast<int16_t>(small(rng))};
        }
        v.push_back(e);
        v.push_back(r);
        v.push_back(s);
    }
    return v;
}

}  // namespace

TEST(FftX86, EveryTransformEqualsThePlainFormForEverySize)
{
    // Sizes 4 to 4096 cover even and odd log2, and so both first spans, 4 and 8, of the radix-4
    // passes.
    for (uint32_t log2 = 2; log2 <= 12; ++log2) {
        const uint32_t n = 1u << log2;
        int i = 0;
        for (const auto& in : Inputs(n)) {
            for (bool inverse : {false, true}) {
                // The result is prefilled with 7 so that a sample the transform fails to write
                // does not pass as an expected zero.
                std::vector<ComplexS16> want(n), got(n, ComplexS16{7, 7});
                ASSERT_EQ(VlFftPlain(in.data(), want.data(), log2, inverse), 0);
                ASSERT_EQ(inverse ? IFFT(in.data(), got.data(), log2) : FFT(in.data(), got.data(), log2), 0);
                for (uint32_t k = 0; k < n; ++k) {
                    ASSERT_EQ(got[k].re, want[k].re)
                        << "n " << n << " input " << i << " inverse " << inverse << " at " << k;
                    ASSERT_EQ(got[k].im, want[k].im)
                        << "n " << n << " input " << i << " inverse " << inverse << " at " << k;
                }
            }
            ++i;
        }
    }
}

TEST(FftX86, SixteenPointRowTransformsEqualThePlainForm)
{
    // The search's row transforms: 16 points, every pair of extreme parts in
    // every position once.
    static const int16_t values[6] = {-32768, -32767, -1, 0, 1, 32767};
    for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) {
            for (uint32_t at = 0; at < 16; ++at) {
                // The background holds the same two values with the parts swapped, so the sample
                // at `at` stands out whenever a and b differ; with a == b the whole input is
                // constant.
                std::vector<ComplexS16> in(16, ComplexS16{values[b], values[a]});
                in[at] = ComplexS16{values[a], values[b]};
                std::vector<ComplexS16> want(16), got(16);
                VlFftPlain(in.data(), want.data(), 4, false);
                FFT(in.data(), got.data(), 4);
                for (uint32_t k = 0; k < 16; ++k) {
                    ASSERT_EQ(got[k].re, want[k].re) << a << " " << b << " " << at << " " << k;
                    ASSERT_EQ(got[k].im, want[k].im) << a << " " << b << " " << at << " " << k;
                }
            }
        }
    }
}

#endif
