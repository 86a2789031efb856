// raw_detection: detection-probability table of the aided raw search on the
// simulated sky, over C/N0 in 1-dB steps, beside the ideal detector's C/N0 for
// the same integration and false-alarm rate.
//   raw_detection [--captures N] [--lengths 256,1024] [--from dB] [--to dB]
// A hit is the satellite reported within 1 chip and 20 Hz of the truth; a
// false alarm any report on a noise-only capture.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/acquisition_detection/ideal_detector.h"
#include "engine/acquisition/raw_search_aided.h"
#include "sim/scenario.h"
#include "sim/signal.h"

namespace {

// Installed by main as the search's sleep hook, so that waits take no time in a run of many
// captures.
int32_t NoSleep(uint32_t)
{
    return 0;
}

struct Outcome {
    bool hit;
    int reports;
};

// Simulates PRN 7 at the given strength, runs one aided search and compares its reports with the
// truth. The seed sets the noise and the start time, so equal arguments repeat the same capture.
Outcome SearchOnce(int ms, int bits, double cn0, uint64_t seed)
{
    std::string text = "start = 2400 200000\nposition = 35 139 50\nelevation_mask = -90\nsatellites = 7\n";
    text += "cn0 = " + std::to_string(cn0) + "\nseed = " + std::to_string(seed) + "\n";
    sim::SimScenario sc;
    sim::SimWorld w;
    std::string error;
    if (!sim::SimScenarioParse(text, "", sc, error) || !sim::SimWorldMake(sc, w, error)) std::exit(1);
    sim::SimCaptureParams p;
    // Spreads the starts over one second in 1-ms steps, so captures meet the data bits at
    // different points: seed 20001 starts at 1.001 s.
    p.startRx = 1.0 + 0.001 * static_cast<double>(seed % 1000);
    p.milliseconds = ms;
    p.seed = seed;
    std::vector<uint8_t> raw;
    sim::SimRawCapture(w, p, bits, raw, nullptr);
    sim::SimRxTruth rx{};
    const auto truth = sim::SimTruthAt(w, p.startRx, &rx);
    const sim::SimSatTruth& t = truth.at(0);
    NcfixRequest req{};
    req.snapLength = static_cast<uint32_t>(ms);
    req.integrationMs = static_cast<uint16_t>(ms);
    req.sampleBits = static_cast<uint8_t>(bits);
    req.samples = raw.data();
    req.aiding.count = 1;
    req.aiding.entries[0].prn = 7;
    // Only the Doppler is given as aiding; the pseudorange stays zero from the initialiser.
    req.aiding.entries[0].doppler = static_cast<float>(t.doppler);
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    // Allocated on the first call and kept. Its size comes from that call's profile, which holds
    // because later calls fill in the same defaults.
    static std::vector<uint8_t> pad(NCFIX_MemSize(&profile));
    // The cursor goes in by address, so it is set back to the start of the pad on each call, along
    // with the full size in remaining.
    uint8_t* cursor = pad.data();
    uint16_t count = 0;
    SVDataCoarse list[10] = {};
    uint8_t found = 0;
    float offset = 0.0f;
    uint8_t abortByte = 0;
    NcfixParams np{.remaining = static_cast<int32_t>(pad.size()),
                   .profile = &profile,
                   .pCount = &count,
                   .list = list,
                   .pFound = &found,
                   .pOffset = &offset,
                   .mergeMode = 0,
                   .neverEarly = 1,
                   .abortByte = &abortByte};
    NCFIX_Mngr(nullptr, &req, raw.data(), &cursor, &np);
    bool hit = false;
    // One report near the truth is enough for a hit, while the returned count also includes wrong
    // ones, which is what the noise-only runs need. Code distance wraps: 1022.6 against 0.1 counts
    // as 0.5 chip.
    for (int i = 0; i < count; ++i) {
        double d = std::fmod(std::fabs(list[i].codePhase - t.codePhase), 1023.0);
        d = std::min(d, 1023.0 - d);
        if (list[i].prn == 7 && d < 1.0 && std::fabs(list[i].doppler - t.doppler) < 20.0) hit = true;
    }
    return {hit, count};
}

}  // namespace

int main(int argc, char** argv)
{
    int captures = 200;
    int from = 20;
    int to = 34;
    std::vector<int> lengths = {256, 1024};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--captures") == 0 && i + 1 < argc) {
            captures = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--from") == 0 && i + 1 < argc) {
            from = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--to") == 0 && i + 1 < argc) {
            to = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--lengths") == 0 && i + 1 < argc) {
            // A given list replaces the defaults instead of adding to them; strtok cuts the
            // argument up in place.
            lengths.clear();
            for (char* t = std::strtok(argv[++i], ","); t != nullptr; t = std::strtok(nullptr, ","))
                lengths.push_back(std::atoi(t));
        } else {
            std::fprintf(stderr, "usage: %s [--captures N] [--lengths 256,1024] [--from dB] [--to dB]\n", argv[0]);
            return 2;
        }
    }
    // Must come before the first search, or the search would really sleep.
    VlRawSearchSleepHookSet(NoSleep);
    std::printf("Detection probability of the aided raw search (16 bins, one satellite, %d captures a point)\n",
                captures);
    for (int ms : lengths) {
        // Both sample widths run with the same seeds, so they are compared on the same start
        // times.
        for (int bits : {2, 1}) {
            int falseAlarms = 0;
            // At -60 dB-Hz the signal is far under the noise, so a report counts as false. Seeds
            // from 100000 up stay clear of the signal rows, whose default seeds end at 34200.
            for (int s = 0; s < captures; ++s) falseAlarms += SearchOnce(ms, bits, -60.0, 100000 + s).reports > 0;
            // The search's grid: 1024 code phases x 16 bins, ms/16 non-coherent sums of 16-ms blocks.
            const double pfa = std::max(falseAlarms, 1) / static_cast<double>(captures);
            // With no false alarm seen, the rate is taken as one in the number of captures, 0.005
            // for 200, since the ideal figure needs a rate above zero. A length of 256 ms means 16
            // sums over 16384 cells.
            const double ideal = IdealCn0ForHalf(ms / 16, 1024 * 16, pfa, ms / 1000.0);
            std::printf("\nT = %d ms, %d-bit   false alarms %d/%d   ideal detector Pd 0.5 at %.1f dB-Hz (Pfa %.3f)\n",
                        ms, bits, falseAlarms, captures, ideal, pfa);
            std::printf("C/N0 dB-Hz   Pd\n");
            for (int cn0 = from; cn0 <= to; ++cn0) {
                int hits = 0;
                // Rows are 1000 seeds apart, so up to 1000 captures a row share none: 20 dB starts
                // at 20001, 21 dB at 21001.
                for (int s = 0; s < captures; ++s) hits += SearchOnce(ms, bits, cn0, 1 + s + 1000 * cn0).hit;
                std::printf("%10d   %5.3f\n", cn0, hits / static_cast<double>(captures));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
