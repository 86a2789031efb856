// Speed of the raw search: the full autonomous sweep (32 PRNs, 25 windows of
// 1 kHz) on a 256-ms capture beside a textbook FFTW search over the same
// Doppler span, and the 1024-point inverse transform beside FFTW's.
// The reference matched to the engine's sensitivity is 2-ms coherent blocks
// with 128 non-coherent sums: on the same simulated captures (raw_detection
// and fftw_detection, 400 a point, false-alarm rate 1/2000) it detects half
// the time at about the engine's C/N0 (27.1 against 27.4 dB-Hz); 1-ms blocks
// are about 1 dB less sensitive, 4-ms blocks more.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/raw_search/fftw_reference.h"
#include "engine/acquisition/raw_search_auto.h"
#include "engine/acquisition/raw_search_vector.h"
#include "engine/dsp/fft_vector.h"
#include "engine/dsp/fft_vector_x86.h"
#include "sim/scenario.h"
#include "sim/signal.h"

namespace {

constexpr int kMs = 256;

int32_t NoSleep(uint32_t)
{
    return 0;
}

const std::vector<uint8_t>& Capture()
{
    static std::vector<uint8_t> raw = [] {
        std::string text = "start = 2400 200000\nposition = 35 139 50\nelevation_mask = 5\ncn0 = 40\nseed = 2\n";
        sim::SimScenario sc;
        sim::SimWorld w;
        std::string error;
        sim::SimScenarioParse(text, "", sc, error);
        sim::SimWorldMake(sc, w, error);
        sim::SimCaptureParams p;
        p.startRx = 1.0;
        p.milliseconds = kMs;
        std::vector<uint8_t> out;
        sim::SimRawCapture(w, p, 2, out, nullptr);
        return out;
    }();
    return raw;
}

void AutonomousSearch256ms(benchmark::State& state)
{
    VlRawSearchSleepHookSet(NoSleep);
    const std::vector<uint8_t>& raw = Capture();
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    std::vector<uint8_t> pad(AutonomousNCFIX_MemSize(&profile));
    NcfixCandidateTable table{};
    table.count = 32;
    for (int i = 0; i < 32; ++i) table.prns[i] = static_cast<int16_t>(i + 1);
    AgpsAiding aiding{};
    int found = 0;
    for (auto _ : state) {
        NcfixRequest req{};
        req.snapLength = kMs;
        req.integrationMs = kMs;
        req.sampleBits = 2;
        uint8_t* cursor = pad.data();
        uint16_t count = 0;
        SVDataCoarse results[32];
        uint8_t foundByte = 0;
        float offset = 0.0f;
        uint8_t wanted = 32;
        uint8_t abortByte = 0;
        NcfixAutoParams p{.ppCursor = &cursor,
                          .remaining = static_cast<int32_t>(pad.size()),
                          .profile = &profile,
                          .driftLimitPpm = 4.3f,
                          .pCount = &count,
                          .results = results,
                          .pFound = &foundByte,
                          .pOffset = &offset,
                          .pWanted = &wanted,
                          .aiding = &aiding,
                          .candidates = &table,
                          .abortByte = &abortByte,
                          .windowCount = 0,
                          .mergeMode = 0,
                          .selection = 0};
        AutonomousNCFix_Mngr(nullptr, &req, raw.data(), &p);
        found = count;
    }
    state.counters["found"] = found;
    VlRawSearchSleepHookSet(nullptr);
}
BENCHMARK(AutonomousSearch256ms)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void FftwSweep(benchmark::State& state, int coherentMs)
{
    const std::vector<float> samples = FftwUnpack2Bit(Capture(), kMs);
    std::vector<int> prns;
    for (int p = 1; p <= 32; ++p) prns.push_back(p);
    for (auto _ : state) {
        auto peaks = FftwSearch(samples, kMs, coherentMs, -12500.0, 12500.0, prns);
        benchmark::DoNotOptimize(peaks);
    }
}

// The reference at the engine's sensitivity: 2-ms blocks, 128 sums.
void FFTW_AutonomousSearch256ms(benchmark::State& state)
{
    FftwSweep(state, 2);
}
BENCHMARK(FFTW_AutonomousSearch256ms)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The other coherent lengths (ms) for comparison: 1 ms with 256 sums, 4 ms with 64.
void FFTW_OtherLengths_AutonomousSearch256ms(benchmark::State& state)
{
    FftwSweep(state, static_cast<int>(state.range(0)));
}
BENCHMARK(FFTW_OtherLengths_AutonomousSearch256ms)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

std::vector<ComplexS16> RandomBlock()
{
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> d(-8000, 8000);
    std::vector<ComplexS16> x(1024);
    for (auto& v : x) v = {static_cast<int16_t>(d(rng)), static_cast<int16_t>(d(rng))};
    return x;
}

// The form the search runs (AVX2 or SSE2 on x86), the SSE2 form and the plain form.
void Ifft1024(benchmark::State& state)
{
    const std::vector<ComplexS16> x = RandomBlock();
    std::vector<ComplexS16> y(1024);
    for (auto _ : state) {
        AcqIfft1024(x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(Ifft1024);

#if defined(VL_FFT_VECTOR_X86)
void Ifft1024Sse2(benchmark::State& state)
{
    const std::vector<ComplexS16> x = RandomBlock();
    std::vector<ComplexS16> y(1024);
    for (auto _ : state) {
        VlFftVectorIfftSse2(x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(Ifft1024Sse2);
#endif

void PLAIN_Ifft1024(benchmark::State& state)
{
    const std::vector<ComplexS16> x = RandomBlock();
    std::vector<ComplexS16> y(1024);
    for (auto _ : state) {
        VlFftVectorIfftPlain(x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(PLAIN_Ifft1024);

void FFTW_Ifft1024(benchmark::State& state)
{
    fftwf_complex* a = fftwf_alloc_complex(1024);
    fftwf_complex* b = fftwf_alloc_complex(1024);
    fftwf_plan plan = fftwf_plan_dft_1d(1024, a, b, FFTW_BACKWARD, FFTW_MEASURE);
    for (int i = 0; i < 1024; ++i) a[i][0] = a[i][1] = static_cast<float>(i % 17);
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(b);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(a);
    fftwf_free(b);
}
BENCHMARK(FFTW_Ifft1024);
BENCHMARK(FFTW_Ifft1024)->Name("FFTW_Ifft1024Sse2");

}  // namespace

BENCHMARK_MAIN();
