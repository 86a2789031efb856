// cfix_detection: detection-probability table of the coherent fix on 512-ms
// captures of the simulated sky (the HOW's bits under the window), over C/N0
// in 1-dB steps, beside the ideal coherent detector over the same cells.
//   cfix_detection [--captures N] [--from dB] [--to dB]
// A hit is the satellite reported above MIN-SNR within 0.5 chip and 5 Hz of
// the truth.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/acquisition_detection/ideal_detector.h"
#include "engine/acquisition/cfix.h"
#include "sim/lnav.h"
#include "sim/scenario.h"
#include "sim/signal.h"

namespace {

constexpr uint32_t kTow = 199998;
// Receive time in seconds after kTow. Bit 30 leaves 0.6 s into the subframe and travels for some
// 70 to 80 ms, so the capture opens close to the first expected bit; another start would call for
// other bits.
constexpr double kStart = 0.68;
constexpr int kMs = 512;
// 22 x 20 ms = 0.44 s, less than the 512 ms captured; the ideal detector is credited with this
// time only.
constexpr double kIdealSeconds = 0.44;  // the window holds 22 bits
constexpr double kPfa = 1e-3;           // per satellite search
constexpr int32_t kCells = 1024 * 512;  // code samples x Doppler bins

int32_t NoSleep(uint32_t)
{
    return 0;
}

// Simulates one satellite, runs one fix aided with its true Doppler and pseudorange, and tells
// whether the fix found it. The context belongs to the caller and is set up again on each call, so
// one serves the whole table. A failed simulation ends the program.
bool SearchOnce(double cn0, uint64_t seed, CFixContext* ctx)
{
    std::string text = "start = 2400 " + std::to_string(kTow) + "\nposition = 35 139 50\nsatellites = 1\n";
    text += "cn0 = " + std::to_string(cn0) + "\nseed = " + std::to_string(seed) + "\n";
    sim::SimScenario sc;
    sim::SimWorld w;
    std::string error;
    if (!sim::SimScenarioParse(text, "", sc, error) || !sim::SimWorldMake(sc, w, error)) std::exit(1);
    sim::SimCaptureParams p;
    p.startRx = kStart;
    p.milliseconds = kMs;
    p.seed = seed;
    std::vector<uint8_t> bytes;
    if (!sim::SimRawCapture(w, p, 2, bytes, nullptr)) std::exit(1);
    sim::SimRxTruth rx{};
    const std::vector<sim::SimSatTruth> truth = sim::SimTruthAt(w, kStart, &rx);
    if (truth.empty()) std::exit(1);
    const sim::SimSatTruth& t = truth.front();
    std::array<uint8_t, sim::kLnavBitsPerSubframe> sent{};
    sim::SimLnavSubframeBits(w.lnav, t.prn, 2400LL * 100800 + kTow / 6, sent);
    CFixRequest req{};
    req.coherentMs = kMs;
    req.sampleBits = 2;
    // The same instant as kStart, in nanoseconds: 0.68 s = 680000000. Change both together.
    req.time = AgpsTime{2400, kTow, 680000000};
    for (int i = 0; i < VL_CFIX_EXPECTED_BITS; ++i) req.expectedBits[i] = sent[30 + i] ? 1 : 255;
    req.aiding.count = 1;
    req.aiding.entries[0].prn = static_cast<uint8_t>(t.prn);
    req.aiding.entries[0].doppler = static_cast<float>(t.doppler);
    req.aiding.entries[0].pseudoRange = static_cast<float>(t.pseudorange);
    NcfixProfile profile{};
    VlDefaultsThresholds(&profile);
    RawResults results{};
    int16_t codes[VL_RAW_RESULTS_MAX];
    CFixInitSnap(ctx, 0, &req, &results);
    CFix(0, ctx, 0, reinterpret_cast<const uint16_t*>(bytes.data()), &req, kMs, &results, &profile, codes, 0, nullptr);
    // One satellite was asked for, so a count of zero is a miss.
    if (results.count != 1) return false;
    const SVDataCoarse& m = results.measurements[0];
    // Code phase wraps at 1023 chips, so the shorter way round counts: 1022.8 against 0.1 differs
    // by 1022.7, which becomes 0.3 and passes.
    double d = std::fmod(std::fabs(m.codePhase - t.codePhase), 1023.0);
    d = std::min(d, 1023.0 - d);
    return d < 0.5 && std::fabs(m.doppler - t.doppler) < 5.0;
}

}  // namespace

int main(int argc, char** argv)
{
    int captures = 40;
    double from = 18, to = 30;
    // Options are read in pairs: an unknown name is skipped with its value, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--captures")) captures = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--from")) from = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--to")) to = std::atof(argv[i + 1]);
    }
    VlCFixSleepHookSet(NoSleep);
    auto ctx = std::make_unique<CFixContext>();
    const double threshold = IdealThreshold(1, kCells, kPfa);
    std::printf(
        "# coherent fix, 512 ms, 2-bit, %d captures per row; ideal: one coherent cell of %.2f s among %d, "
        "Pfa %.0e; ideal C/N0 for Pd 0.5: %.1f dB-Hz\n",
        captures, kIdealSeconds, kCells, kPfa, IdealCn0ForHalf(1, kCells, kPfa, kIdealSeconds));
    std::printf("# cn0_dbhz pd_cfix pd_ideal\n");
    // The small margin keeps the last row when the added steps land a hair above the limit.
    for (double cn0 = from; cn0 <= to + 1e-9; cn0 += 1.0) {
        int hits = 0;
        // Seeds differ between captures and rows: capture 2 at 20 dB uses 1000 + 15838 + 200 =
        // 17038. In the default range the row term stays far below the 7919 between captures, so
        // no seed repeats.
        for (int c = 0; c < captures; ++c)
            hits += SearchOnce(cn0, 1000 + static_cast<uint64_t>(c) * 7919 + static_cast<uint64_t>(cn0 * 10), ctx.get())
                        ? 1
                        : 0;
        // C/N0 as a plain ratio times the integration time: 20 dB-Hz gives 100 x 0.44 = 44.
        const double energy = std::pow(10.0, cn0 / 10.0) * kIdealSeconds;
        std::printf("%5.1f %6.3f %6.3f\n", cn0, static_cast<double>(hits) / captures,
                    IdealNoncentralTail(1, energy, threshold));
        std::fflush(stdout);
    }
    return 0;
}
