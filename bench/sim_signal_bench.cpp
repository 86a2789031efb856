// Generation speed of the simulated sky: seconds of signal per second of CPU
// for a 12-satellite raw capture (2-bit, 1.024 MHz) and a 12-channel strip
// (15 gates, 2-ms samples). Real time is 1.0; the engine's tests need much more.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sim/signal.h"
#include "sim/strip.h"

namespace {

// The static initialiser parses the scenario and builds the world on the first call, and both
// benchmarks then share that one object. They call this ahead of their timing loops, so no set-up
// is measured.
const sim::SimWorld& World() {
  static sim::SimWorld w = [] {
    sim::SimScenario sc;
    std::string error;
    sim::SimScenarioParse(
        "start = 2400 200000\nposition = 48.1 11.6 520\nelevation_mask = -90\n"
        "satellites = 1 2 3 4 5 6 7 8 9 10 11 12\ncn0 = 45\n",
        "", sc, error);
    sim::SimWorld out;
    sim::SimWorldMake(sc, out, error);
    return out;
  }();
  return w;
}

void BM_RawCaptureTwelveSatellites(benchmark::State& state) {
  const sim::SimWorld& w = World();
  sim::SimCaptureParams p;
  p.milliseconds = 1000;
  std::vector<uint8_t> raw;
  double t = 0;
  for (auto _ : state) {
    // Each pass starts one second later, matching the 1000 ms generated, so successive passes
    // cover adjoining stretches of signal instead of repeating one.
    p.startRx = t;
    t += 1.0;
    sim::SimRawCapture(w, p, 2, raw, nullptr);
    benchmark::DoNotOptimize(raw.data());
  }
  // A pass makes one second of signal, so the iteration count is also the seconds generated, and
  // kIsRate divides it by the measured time: 50 passes in 2 s show as 25.
  state.counters["signal_s_per_cpu_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawCaptureTwelveSatellites)->Unit(benchmark::kMillisecond);

void BM_StripTwelveChannels(benchmark::State& state) {
  const sim::SimWorld& w = World();
  sim::SimStripParams p;
  // 500 samples of 2 ms make one second, which the step of startRx and the rate counter both rely
  // on.
  p.timeSamples = 500;
  p.spanMs = 2;
  p.gates = 15;
  for (const sim::SimSatTruth& s : sim::SimTruthAt(w, 0, nullptr)) {
    sim::SimStripChannel ch;
    ch.prn = s.prn;
    ch.carrierHz = s.doppler;
    ch.windowChips = s.codePhase + 3.5;
    p.channels.push_back(ch);
  }
  p.channels.push_back(sim::SimStripChannel{});  // noise reference
  std::vector<uint8_t> strip;
  std::string error;
  double t = 0;
  for (auto _ : state) {
    p.startRx = t;
    t += 1.0;
    sim::SimStrip(w, p, strip, error);
    benchmark::DoNotOptimize(strip.data());
  }
  state.counters["signal_s_per_cpu_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StripTwelveChannels)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
