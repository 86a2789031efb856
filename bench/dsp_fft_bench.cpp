// Fixed-point transforms against FFTW's single-precision complex transforms of
// the same sizes. A benchmark "X/n" has its reference in "FFTW_X/n";
// scripts/bench prints the ratios.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <random>
#include <vector>

#include "engine/dsp/fft.h"
#include "engine/dsp/fft_vector.h"

namespace {

// The generator starts from the same seed on each call, so a fixed-point transform and its FFTW
// reference of size n get identical input. Both parts stay within 8000, about a quarter of the
// 16-bit range.
std::vector<ComplexS16> Samples(size_t n) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> d(-8000, 8000);
    std::vector<ComplexS16> v(n);
    for (auto& s : v) s = ComplexS16{static_cast<int16_t>(d(rng)), static_cast<int16_t>(d(rng))};
    return v;
}

template <int32_t (*Transform)(const ComplexS16*, ComplexS16*, uint32_t)>
void BM_Fixed(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    // The fixed-point transforms take the base-2 logarithm of the size: 1024 gives k = 10. A size
    // between powers of two would round up (1000 also gives 10) while the buffers hold just n
    // samples, so register powers of two.
    uint32_t k = 0;
    while ((1u << k) < n) ++k;
    const auto in = Samples(n);
    std::vector<ComplexS16> out(n);
    for (auto _ : state) {
        Transform(in.data(), out.data(), k);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void Fftw(benchmark::State& state, int sign) {
    const int n = static_cast<int>(state.range(0));
    fftwf_complex* in = fftwf_alloc_complex(n);
    fftwf_complex* out = fftwf_alloc_complex(n);
    // FFTW_MEASURE overwrites both arrays while it times candidate plans, so the plan is made
    // before the input is filled in, and outside the timed loop.
    fftwf_plan p = fftwf_plan_dft_1d(n, in, out, sign, FFTW_MEASURE);
    const auto s = Samples(n);
    for (int i = 0; i < n; ++i) { in[i][0] = s[i].re; in[i][1] = s[i].im; }
    for (auto _ : state) {
        fftwf_execute(p);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(p);
    fftwf_free(in);
    fftwf_free(out);
}

void BM_FFTW_FFT(benchmark::State& state) { Fftw(state, FFTW_FORWARD); }
void BM_FFTW_IFFT(benchmark::State& state) { Fftw(state, FFTW_BACKWARD); }
void BM_FFTW_IFFT_1024_neon(benchmark::State& state) { Fftw(state, FFTW_BACKWARD); }

void BM_IFFT_1024_neon(benchmark::State& state) {
    const auto in = Samples(1024);
    std::vector<ComplexS16> out(1024);
    for (auto _ : state) {
        IFFT_1024_neon(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_Fixed<FFT>)->Name("FFT")->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(BM_FFTW_FFT)->Name("FFTW_FFT")->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(BM_Fixed<IFFT>)->Name("IFFT")->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(BM_FFTW_IFFT)->Name("FFTW_IFFT")->Arg(256)->Arg(1024)->Arg(4096);
// The function does not read this argument, its size being fixed; it puts /1024 into the reported
// name, as on the FFTW reference.
BENCHMARK(BM_IFFT_1024_neon)->Name("IFFT_1024_neon")->Arg(1024);
BENCHMARK(BM_FFTW_IFFT_1024_neon)->Name("FFTW_IFFT_1024_neon")->Arg(1024);
BENCHMARK_MAIN();
