// fftw_detection: detection-probability table of the FFTW reference search on
// the same simulated captures as raw_detection (PRN 7, 2-bit, Doppler grid
// over 1 kHz that holds the true Doppler, as the aided engine's 16 bins do),
// for coherent lengths 1..16 ms with the rest summed non-coherently. The
// threshold on peak over mean is the ideal one for the false-alarm rate given;
// the noise-only captures show the rate it reaches.
//   fftw_detection [--captures N] [--from dB] [--to dB] [--ms 256] [--coherent 1,4] [--pfa 0.005]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/acquisition_detection/ideal_detector.h"
#include "bench/raw_search/fftw_reference.h"
#include "sim/scenario.h"
#include "sim/signal.h"

namespace {

struct Capture {
    std::vector<float> samples;
    double codePhase;
    double doppler;
};

Capture Simulate(int ms, double cn0, uint64_t seed)
{
    std::string text = "start = 2400 200000\nposition = 35 139 50\nelevation_mask = -90\nsatellites = 7\n";
    text += "cn0 = " + std::to_string(cn0) + "\nseed = " + std::to_string(seed) + "\n";
    sim::SimScenario sc;
    sim::SimWorld w;
    std::string error;
    if (!sim::SimScenarioParse(text, "", sc, error) || !sim::SimWorldMake(sc, w, error)) std::exit(1);
    sim::SimCaptureParams p;
    p.startRx = 1.0 + 0.001 * static_cast<double>(seed % 1000);
    p.milliseconds = ms;
    p.seed = seed;
    std::vector<uint8_t> raw;
    sim::SimRawCapture(w, p, 2, raw, nullptr);
    sim::SimRxTruth rx{};
    const auto truth = sim::SimTruthAt(w, p.startRx, &rx);
    return {FftwUnpack2Bit(raw, ms), truth.at(0).codePhase, truth.at(0).doppler};
}

// Peak over noise mean (dB) and whether the peak sits on the truth.
struct Outcome {
    double snrDb;
    bool onTruth;
};

Outcome SearchOnce(const Capture& c, int ms, int coherent)
{
    const std::vector<FftwPeak> peaks = FftwSearch(c.samples, ms, coherent, c.doppler - 500.0, c.doppler + 500.0, {7});
    const FftwPeak& p = peaks.at(0);
    double d = std::fmod(std::fabs(p.codeChips - c.codePhase), 1023.0);
    d = std::min(d, 1023.0 - d);
    return {p.snrDb, d < 1.0 && std::fabs(p.dopplerHz - c.doppler) <= 500.0 / coherent};
}

std::vector<int> List(char* text)
{
    std::vector<int> v;
    for (char* t = std::strtok(text, ","); t != nullptr; t = std::strtok(nullptr, ",")) v.push_back(std::atoi(t));
    return v;
}

}  // namespace

int main(int argc, char** argv)
{
    int captures = 200;
    int from = 18;
    int to = 30;
    int ms = 256;
    double pfa = 0.005;
    std::vector<int> coherents = {1, 4};
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (more && std::strcmp(argv[i], "--captures") == 0) {
            captures = std::atoi(argv[++i]);
        } else if (more && std::strcmp(argv[i], "--from") == 0) {
            from = std::atoi(argv[++i]);
        } else if (more && std::strcmp(argv[i], "--to") == 0) {
            to = std::atoi(argv[++i]);
        } else if (more && std::strcmp(argv[i], "--ms") == 0) {
            ms = std::atoi(argv[++i]);
        } else if (more && std::strcmp(argv[i], "--pfa") == 0) {
            pfa = std::atof(argv[++i]);
        } else if (more && std::strcmp(argv[i], "--coherent") == 0) {
            coherents = List(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--captures N] [--from dB] [--to dB] [--ms 256] [--coherent 1,4] [--pfa P]\n",
                         argv[0]);
            return 2;
        }
    }
    if (captures < 1 || ms < 16 || !(pfa > 0.0 && pfa < 1.0)) {
        std::fprintf(stderr, "%s: captures >= 1, ms >= 16 and 0 < pfa < 1\n", argv[0]);
        return 2;
    }
    std::printf("Detection probability of the FFTW reference search (PRN 7, 2-bit, %d ms, %d captures a point)\n", ms,
                captures);
    for (int coherent : coherents) {
        if (coherent < 1 || coherent > 16 || ms % coherent != 0) {
            std::fprintf(stderr, "%s: coherent length %d ms does not divide %d ms\n", argv[0], coherent, ms);
            return 2;
        }
        const int sums = ms / coherent;
        const int cells = 1024 * coherent * (1000 / (500 / coherent) + 1);
        // Peak over the mean of unit-noise cells, each a sum of `sums` powers.
        const double threshold = 10.0 * std::log10(IdealThreshold(sums, cells, pfa) / sums);
        int falseAlarms = 0;
        for (int s = 0; s < captures; ++s)
            falseAlarms += SearchOnce(Simulate(ms, -60.0, 100000 + s), ms, coherent).snrDb >= threshold;
        std::printf(
            "\ncoherent %d ms x %d sums   threshold %.2f dB   false alarms %d/%d   ideal Pd 0.5 at %.1f dB-Hz\n",
            coherent, sums, threshold, falseAlarms, captures, IdealCn0ForHalf(sums, cells, pfa, ms / 1000.0));
        std::printf("C/N0 dB-Hz   Pd\n");
        for (int cn0 = from; cn0 <= to; ++cn0) {
            int hits = 0;
            for (int s = 0; s < captures; ++s) {
                const Outcome o = SearchOnce(Simulate(ms, cn0, 1 + s + 1000 * cn0), ms, coherent);
                hits += o.onTruth && o.snrDb >= threshold;
            }
            std::printf("%10d   %5.3f\n", cn0, hits / static_cast<double>(captures));
            std::fflush(stdout);
        }
    }
    return 0;
}
