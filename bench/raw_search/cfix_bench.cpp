// Speed of one coherent fix, and of one spot search, over 12 satellites on a
// 512-ms 2-bit capture of the simulated sky, weak enough that all twelve
// are searched; the sleeps between steps are counted, not slept.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/acquisition/cfix.h"
#include "engine/acquisition/spot_cfix.h"
#include "sim/lnav.h"
#include "sim/scenario.h"
#include "sim/signal.h"

namespace {

// A global, because the sleep hook is a plain function with no context argument that could carry a
// counter.
std::atomic<int64_t> gSleeps{0};

int32_t CountSleep(uint32_t)
{
    ++gSleeps;
    return 0;
}

struct Capture {
    std::vector<uint8_t> bytes;
    CFixRequest req{};
};

// Builds the capture and its request from one simulated world. The aiding is the truth at 0.68 s,
// the instant the capture starts, so the two times must change together. A failed simulation
// aborts instead of timing a bad buffer.
Capture Make()
{
    Capture c;
    const std::string text = "start = 2400 199998\nposition = 35 139 50\nelevation_mask = -90\ncn0 = 18\nseed = 5\n";
    sim::SimScenario sc;
    sim::SimWorld w;
    std::string error;
    if (!sim::SimScenarioParse(text, "", sc, error) || !sim::SimWorldMake(sc, w, error)) std::abort();
    sim::SimCaptureParams p;
    p.startRx = 0.68;
    p.milliseconds = 512;
    if (!sim::SimRawCapture(w, p, 2, c.bytes, nullptr)) std::abort();
    sim::SimRxTruth rx{};
    const auto truth = sim::SimTruthAt(w, 0.68, &rx);
    std::array<uint8_t, sim::kLnavBitsPerSubframe> sent{};
    // Subframes last 6 s, 100800 to a week, so 199998 / 6 = 33333 is exact and picks the subframe
    // that begins at the start time.
    sim::SimLnavSubframeBits(w.lnav, truth.front().prn, 2400LL * 100800 + 199998 / 6, sent);
    c.req.coherentMs = 512;
    c.req.sampleBits = 2;
    // Bits 30 onward are the handover word, sent from 0.6 s into the subframe at 20 ms a bit. A
    // one is stored as 1 and a zero as 255, the byte pattern of -1. The request has a single set
    // of bits, so those of the first satellite serve the whole list.
    for (int i = 0; i < VL_CFIX_EXPECTED_BITS; ++i) c.req.expectedBits[i] = sent[30 + i] ? 1 : 255;
    for (size_t i = 0; i < truth.size() && c.req.aiding.count < 12; ++i) {
        AgpsAidingEntry& e = c.req.aiding.entries[c.req.aiding.count++];
        e.prn = static_cast<uint8_t>(truth[i].prn);
        e.doppler = static_cast<float>(truth[i].doppler);
        e.pseudoRange = static_cast<float>(truth[i].pseudorange);
    }
    return c;
}

void BM_CFixTwelveSatellites(benchmark::State& state)
{
    // Static, so the simulation runs once even though the library may call this function several
    // times to settle the iteration count.
    static const Capture capture = Make();
    auto ctx = std::make_unique<CFixContext>();
    NcfixProfile profile{};
    VlDefaultsThresholds(&profile);
    RawResults results{};
    int16_t codes[VL_RAW_RESULTS_MAX];
    VlCFixSleepHookSet(CountSleep);
    // Cleared per call so that the total matches this call's iterations: 30 sleeps in 10
    // iterations are reported as 3.
    gSleeps = 0;
    for (auto _ : state) {
        // Repeated before each fix because context and results are reused between iterations; its
        // cost is therefore timed too.
        CFixInitSnap(ctx.get(), 0, &capture.req, &results);
        CFix(0, ctx.get(), 0, reinterpret_cast<const uint16_t*>(capture.bytes.data()), &capture.req, 512, &results,
             &profile, codes, 0, nullptr);
        benchmark::DoNotOptimize(results.count);
    }
    VlCFixSleepHookSet(nullptr);
    state.counters["satellites"] = capture.req.aiding.count;
    state.counters["sleeps_per_run"] = static_cast<double>(gSleeps.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CFixTwelveSatellites)->Unit(benchmark::kMillisecond);

// The spot search on the same capture, every satellite measured 20 s ago
// (256 Doppler rows by 64 code samples each).
void BM_SpotCFixTwelveSatellites(benchmark::State& state)
{
    static const Capture capture = Make();
    std::vector<uint8_t> pad(kSpotCfixMemSize);
    NcfixProfile profile{};
    VlDefaultsThresholds(&profile);
    RawResults results{};
    int16_t codes[VL_RAW_RESULTS_MAX];
    int16_t doppler[VL_SPOT_SCOPES], code[VL_SPOT_SCOPES];
    // The same window in each scope: 256 x 64 = 16384 cells, 1/32 of the 1024 x 512 that
    // cfix_detection counts for the full fix.
    for (int i = 0; i < VL_SPOT_SCOPES; ++i) {
        doppler[i] = 256;
        code[i] = 64;
    }
    VlCFixSleepHookSet(CountSleep);
    gSleeps = 0;
    for (auto _ : state) {
        SpotCFix(pad.data(), kSpotCfixMemSize, reinterpret_cast<const uint16_t*>(capture.bytes.data()), &capture.req,
                 512, &results, &profile, doppler, code, codes, 0.0f, 0, nullptr);
        benchmark::DoNotOptimize(results.count);
    }
    VlCFixSleepHookSet(nullptr);
    state.counters["satellites"] = capture.req.aiding.count;
    state.counters["sleeps_per_run"] = static_cast<double>(gSleeps.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SpotCFixTwelveSatellites)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
