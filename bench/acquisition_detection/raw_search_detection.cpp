// raw_search_detection: the raw searches on captures of the simulated sky.
//   raw_search_detection
//     the Pd table below, then the loss budgets of 256 ms at 30 dB-Hz and of
//     1024 ms at 26 dB-Hz
//   raw_search_detection pd [--captures N] [--from dB] [--to dB]
//     Pd against C/N0 of the autonomous 256-ms sweep and the aided 1024-ms
//     search, and the ideal detector's C/N0 for Pd 0.9 at their false-alarm rate
//   raw_search_detection budget [--captures N] [--cn0 dB] [--lengths ms]
//     where the decibels go: the coherent SNR of a block at the satellite's
//     cell after each stage, from the signal as sent to the engine's sums
//   raw_search_detection fa [--captures N] [--lengths 16,32,48,64,256]
//     false reports per PRN of the autonomous sweep on noise-only captures
//   raw_search_detection sky [--seeds N] [--cn0 45] [--lengths 256]
//     a sky of 10 satellites: absent PRNs reported and present ones lost by
//     the autonomous sweep and the aided 1024-ms search
// A hit is the satellite reported within 1 chip and 40 Hz of the truth.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/acquisition_detection/ideal_detector.h"
#include "engine/acquisition/raw_search_aided.h"
#include "engine/acquisition/raw_search_auto.h"
#include "engine/acquisition/sim_tests/raw_sky.h"
#include "sim/ca_code.h"
#include "sim/scenario.h"
#include "sim/signal.h"

namespace {

int32_t NoSleep(uint32_t)
{
    return 0;
}

struct Sky {
    std::vector<uint8_t> bytes;
    std::vector<sim::SimSatTruth> truth;
};

// prns at one C/N0 (absent: noise only), 2-bit samples, no receiver drift.
Sky MakeSky(const std::vector<int>& prns, double cn0, int ms, uint64_t seed)
{
    std::string text = "start = 2400 200000\nposition = 35 139 50\nelevation_mask = -90\nsatellites =";
    for (int p : prns) text += " " + std::to_string(p);
    text += "\ncn0 = " + std::to_string(cn0) + "\nseed = " + std::to_string(seed) + "\n";
    sim::SimScenario sc;
    sim::SimWorld w;
    std::string error;
    if (!sim::SimScenarioParse(text, "", sc, error) || !sim::SimWorldMake(sc, w, error)) {
        std::fprintf(stderr, "sky: %s\n", error.c_str());
        std::exit(1);
    }
    sim::SimCaptureParams p;
    p.startRx = 1.0 + 0.001 * static_cast<double>(seed % 1000);
    p.milliseconds = ms;
    p.seed = seed;
    Sky sky;
    sim::SimRawCapture(w, p, 2, sky.bytes, nullptr);
    sim::SimRxTruth rx{};
    sky.truth = sim::SimTruthAt(w, p.startRx, &rx);
    return sky;
}

const sim::SimSatTruth* Truth(const Sky& sky, int prn)
{
    for (const auto& t : sky.truth)
        if (t.prn == prn) return &t;
    return nullptr;
}

bool Near(const SVDataCoarse& m, const sim::SimSatTruth& t)
{
    double d = std::fmod(std::fabs(m.codePhase - t.codePhase), 1023.0);
    d = std::min(d, 1023.0 - d);
    return d < 1.0 && std::fabs(m.doppler - t.doppler) < 40.0;
}

struct Run {
    uint16_t count = 0;
    SVDataCoarse list[kNcfixAutoMaxResults] = {};
};

Run Autonomous(Sky& sky, int ms)
{
    NcfixRequest req{};
    req.snapLength = static_cast<uint32_t>(ms);
    req.integrationMs = static_cast<uint16_t>(ms);
    req.sampleBits = 2;
    req.samples = sky.bytes.data();
    Run run;
    if (rawtest::AutonomousSearch(req, 32, 0, nullptr, &run.count, run.list) < 0) run.count = 0;
    return run;
}

// The aided search of prns, each aimed at its truth (or at dopplerHz when the
// sky lacks it), 3000-Hz span, the whole integration, 10 PRNs a call.
Run Aided(Sky& sky, int ms, const std::vector<int>& prns, double dopplerHz)
{
    Run all;
    for (size_t first = 0; first < prns.size(); first += kNcfixMaxSats) {
        NcfixRequest req{};
        req.snapLength = static_cast<uint32_t>(ms);
        req.integrationMs = static_cast<uint16_t>(ms);
        req.sampleBits = 2;
        req.samples = sky.bytes.data();
        req.dopplerWidthHz = 3000;
        for (size_t i = first; i < prns.size() && i < first + kNcfixMaxSats; ++i) {
            const auto* t = Truth(sky, prns[i]);
            AgpsAidingEntry& e = req.aiding.entries[req.aiding.count++];
            e.prn = static_cast<uint8_t>(prns[i]);
            e.doppler = static_cast<float>(t != nullptr ? t->doppler : dopplerHz);
        }
        uint16_t count = 0;
        SVDataCoarse list[kNcfixMaxSats] = {};
        float offset = 0.0f;
        if (rawtest::AidedSearch(req, 1, 1, &offset, &count, list) != 0) continue;
        for (int i = 0; i < count && all.count < kNcfixAutoMaxResults; ++i) all.list[all.count++] = list[i];
    }
    return all;
}

std::vector<int> Lengths(const char* text)
{
    std::vector<int> out;
    std::string s(text);
    size_t start = 0;
    while (start <= s.size()) {
        const size_t comma = s.find(',', start);
        out.push_back(std::atoi(s.substr(start, comma - start).c_str()));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

int FalseAlarms(int captures, const std::vector<int>& lengths)
{
    std::printf("False reports of the autonomous sweep on noise (32 PRNs, 25 windows, %d captures)\n", captures);
    std::printf("  ms   reports  per PRN   status 4   status 6\n");
    for (int ms : lengths) {
        int reports = 0, confirmed = 0, unconfirmed = 0;
        for (int s = 0; s < captures; ++s) {
            Sky sky = MakeSky({7}, -100.0, ms, 500 + s);
            const Run run = Autonomous(sky, ms);
            reports += run.count;
            for (int i = 0; i < run.count; ++i) {
                if (run.list[i].status == VL_MEASURE_CONFIRMED) ++confirmed;
                if (run.list[i].status == 6) ++unconfirmed;
            }
        }
        std::printf("%4d %9d  %6.2f %%  %9d  %9d\n", ms, reports, 100.0 * reports / (32.0 * captures), confirmed,
                    unconfirmed);
        std::fflush(stdout);
    }
    return 0;
}

const std::vector<int> kSkyPrns = {2, 5, 7, 10, 13, 16, 19, 22, 25, 28};
const std::vector<int> kAbsentPrns = {1, 3, 4, 6, 8, 9, 11, 12, 14, 15};

// A detection of another PRN at least 11 dB stronger a whole number of
// kilohertz (within a bin) from entry i of r, among entries [first, last).
const SVDataCoarse* Source(const Run& r, int i, int first, int last)
{
    for (int j = first; j < last; ++j) {
        if (j == i || r.list[j].snr < r.list[i].snr + 11.0f) continue;
        const double d = r.list[i].doppler - r.list[j].doppler;
        if (std::fabs(d - 1000.0 * std::round(d / 1000.0)) <= 62.5) return &r.list[j];
    }
    return nullptr;
}

int StrongSky(int seeds, double cn0, int autoMs)
{
    std::printf(
        "A sky of 10 satellites at %.0f dB-Hz, %d seeds: the autonomous %d-ms sweep of 32 PRNs, and the aided\n"
        "1024-ms search of the 10 present PRNs with 10 absent ones, 5 and 5 a call\n",
        cn0, seeds, autoMs);
    int autoPhantoms[7] = {}, autoLost = 0, aidedPhantoms[7] = {}, aidedOutside = 0, aidedLost = 0;
    for (int s = 0; s < seeds; ++s) {
        Sky sky = MakeSky(kSkyPrns, cn0, 1024, 900 + s);
        const Run a = Autonomous(sky, autoMs);
        for (int i = 0; i < a.count; ++i)
            if (Truth(sky, a.list[i].prn) == nullptr) ++autoPhantoms[std::clamp<int>(a.list[i].status, 0, 6)];
        for (int p : kSkyPrns) {
            bool hit = false;
            for (int i = 0; i < a.count; ++i) hit |= a.list[i].prn == p && Near(a.list[i], *Truth(sky, p));
            autoLost += !hit;
        }
        // Two calls, each of 5 present and 5 absent PRNs aimed at a present
        // satellite's Doppler (where a cross-correlation is likeliest).
        Run b;
        int split = 0;
        for (int call = 0; call < 2; ++call) {
            std::vector<int> prns;
            for (int i = 0; i < 5; ++i) prns.push_back(kSkyPrns[call * 5 + i]);
            for (int i = 0; i < 5; ++i) prns.push_back(kAbsentPrns[call * 5 + i]);
            const Run r = Aided(sky, 1024, prns, Truth(sky, kSkyPrns[call * 5 + s % 5])->doppler);
            if (call == 0) split = r.count;
            for (int i = 0; i < r.count && b.count < kNcfixAutoMaxResults; ++i) b.list[b.count++] = r.list[i];
        }
        for (int i = 0; i < b.count; ++i) {
            if (Truth(sky, b.list[i].prn) != nullptr) continue;
            ++aidedPhantoms[std::clamp<int>(b.list[i].status, 0, 6)];
            // A source in the other call is out of this search's sight.
            const bool first = i < split;
            if (Source(b, i, first ? split : 0, first ? b.count : split) != nullptr) ++aidedOutside;
            if (b.list[i].status == 0) {
                const SVDataCoarse* in = Source(b, i, first ? 0 : split, first ? split : b.count);
                const SVDataCoarse* out = Source(b, i, first ? split : 0, first ? b.count : split);
                std::printf("  seed %d: PRN %d at %.1f Hz, %.1f dB, status 0; source %s PRN %d\n", s, b.list[i].prn,
                            b.list[i].doppler, b.list[i].snr, in != nullptr ? "in" : (out != nullptr ? "out" : "none"),
                            in != nullptr ? in->prn : (out != nullptr ? out->prn : 0));
            }
        }
        for (int p : kSkyPrns) {
            bool hit = false;
            for (int i = 0; i < b.count; ++i) hit |= b.list[i].prn == p && Near(b.list[i], *Truth(sky, p));
            aidedLost += !hit;
        }
    }
    std::printf("autonomous: absent PRNs reported %d at status 4, %d at status 6; %d of %d present lost\n",
                autoPhantoms[4], autoPhantoms[6], autoLost, 10 * seeds);
    std::printf(
        "aided: absent PRNs reported %d at status 0, %d at status 3 (%d beside a stronger satellite of the\n"
        "other call) of %d searched; %d of %d present lost\n",
        aidedPhantoms[0], aidedPhantoms[3], aidedOutside, 10 * seeds, aidedLost, 10 * seeds);
    return 0;
}

int DetectionTable(int captures, int from, int to)
{
    std::printf("Pd of the autonomous 256-ms sweep and the aided 1024-ms search (one satellite, %d captures)\n",
                captures);
    struct Search {
        const char* name;
        int ms;
        bool autonomous;
        int cells;  // code phases x bins searched
    };
    const Search searches[] = {{"autonomous 256 ms", 256, true, 1024 * 16 * 25 * 32},
                               {"aided 1024 ms", 1024, false, 1024 * 16 * 3}};
    for (const Search& s : searches) {
        int fa = 0;
        for (int c = 0; c < captures; ++c) {
            Sky sky = MakeSky({7}, -100.0, s.ms, 200000 + c);
            const Run r = s.autonomous ? Autonomous(sky, s.ms) : Aided(sky, s.ms, {7}, 1500.0);
            fa += r.count > 0;
        }
        const double pfa = std::max(fa, 1) / static_cast<double>(captures);
        const double ideal = IdealCn0ForPd(s.ms / 16, s.cells, pfa, s.ms / 1000.0, 0.9);
        std::printf("\n%s: false alarms %d/%d; ideal detector Pd 0.9 at %.1f dB-Hz\nC/N0 dB-Hz   Pd\n", s.name, fa,
                    captures, ideal);
        double pd90 = NAN, last = 0.0;
        for (int cn0 = from; cn0 <= to; ++cn0) {
            int hits = 0;
            for (int c = 0; c < captures; ++c) {
                Sky sky = MakeSky({7}, cn0, s.ms, 1 + c + 1000 * cn0);
                const Run r = s.autonomous ? Autonomous(sky, s.ms) : Aided(sky, s.ms, {7}, 0.0);
                for (int i = 0; i < r.count; ++i) hits += r.list[i].prn == 7 && Near(r.list[i], *Truth(sky, 7)) ? 1 : 0;
            }
            const double pd = hits / static_cast<double>(captures);
            if (std::isnan(pd90) && pd >= 0.9 && cn0 > from) pd90 = cn0 - 1 + (0.9 - last) / (pd - last);
            last = pd;
            std::printf("%10d   %5.3f\n", cn0, pd);
            std::fflush(stdout);
        }
        std::printf("Pd 0.9 at %.1f dB-Hz: %.1f dB from the ideal detector\n", pd90, pd90 - ideal);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Loss budget

// E|a + n| / E|n| for a complex Gaussian n and c = |a|^2 / E|n|^2: the ratio
// the magnitude sums hold at a satellite's cell against the noise cells.
double RiceRatio(double c)
{
    if (c > 600.0) return std::sqrt(4.0 * c / M_PI) * (1.0 + 1.0 / (4.0 * c));
    const double h = c / 2.0;
    return std::exp(-h) * ((1.0 + c) * std::cyl_bessel_i(0.0, h) + c * std::cyl_bessel_i(1.0, h));
}

// The coherent SNR of one block that gives the ratio r.
double CoherentSnrDb(double r)
{
    if (!(r > 1.0)) return -99.0;
    double lo = 1e-6, hi = 1e7;
    for (int i = 0; i < 200; ++i) {
        const double mid = std::sqrt(lo * hi);
        (RiceRatio(mid) < r ? lo : hi) = mid;
    }
    return 10.0 * std::log10(std::sqrt(lo * hi));
}

using Cf = std::complex<float>;

// Magnitude at the satellite's cell (shift 0) and the mean magnitude over 40
// shifted replicas, of one block of samples against a replica.
void Correlate(const Cf* r, const Cf* rep, int n, double* cell, double* noise)
{
    auto at = [&](int shift) {
        std::complex<double> y = 0.0;
        for (int i = 0; i < n; ++i)
            y += std::complex<double>(r[i]) * std::conj(std::complex<double>(rep[(i + shift) % n]));
        return std::abs(y);
    };
    *cell += at(0);
    double sum = 0.0;
    for (int m = 1; m <= 40; ++m) sum += at(m * 397);
    *noise += sum / 40.0;
}

int LossBudget(int captures, double cn0, int kMs)
{
    constexpr int kBlock = 16, kN = kBlock * 1024, kPrn = 7;
    const char* names[] = {"the signal as sent (bits known, no quantisation)",
                           "2-bit quantisation",
                           "replica of code and carrier, data bits unknown",
                           "the search's grid: 1024 code samples, 62.5-Hz bins, window",
                           "code migration in whole samples from the capture start",
                           "the engine: packing, transforms, scaling, accumulation"};
    constexpr int kStages = 6;
    double cell[kStages] = {}, noise[kStages] = {};
    int16_t window[kNcfixBins];
    Window(window);
    std::array<int8_t, sim::kCaChips> chips{};
    sim::SimCaCode(kPrn, chips);
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    std::vector<uint8_t> profileBuf(NCFIX_ProfileSize(&profile));
    std::vector<uint8_t> area(sizeof(NcfixWorkArea));
    NcfixWorkArea* work = reinterpret_cast<NcfixWorkArea*>(area.data());
    PrepareExpNCFix(work);
    for (int c = 0; c < captures; ++c) {
        const uint64_t seed = 3000 + c;
        std::vector<Cf> rx(static_cast<size_t>(kMs) * 1024), nx(rx.size());
        std::vector<uint8_t> packed(static_cast<size_t>(kMs) * 512);
        sim::SimSatTruth truth{};
        for (int pass = 0; pass < 2; ++pass) {
            std::string text = "start = 2400 200000\nposition = 35 139 50\nelevation_mask = -90\nsatellites = 7\n";
            text += "cn0 = " + std::to_string(pass == 0 ? cn0 : -200.0) + "\nseed = " + std::to_string(seed) + "\n";
            sim::SimScenario sc;
            sim::SimWorld w;
            std::string error;
            if (!sim::SimScenarioParse(text, "", sc, error) || !sim::SimWorldMake(sc, w, error)) return 1;
            sim::SimCaptureParams p;
            p.startRx = 1.0 + 0.001 * static_cast<double>(c);
            p.milliseconds = kMs;
            p.seed = seed;
            sim::SimGenerator g;
            sim::SimGeneratorInit(g, w, p);
            std::vector<Cf>& out = pass == 0 ? rx : nx;
            for (int ms = 0; ms < kMs; ++ms) {
                sim::SimGeneratorNextMs(g, out.data() + static_cast<size_t>(ms) * 1024);
                if (pass == 0)
                    sim::SimPack2Bit(out.data() + static_cast<size_t>(ms) * 1024, 1024, static_cast<float>(g.rms),
                                     packed.data() + static_cast<size_t>(ms) * 512);
            }
            if (pass == 0) {
                sim::SimRxTruth rxTruth{};
                for (const auto& t : sim::SimTruthAt(w, p.startRx, &rxTruth))
                    if (t.prn == kPrn) truth = t;
            }
        }
        // The chip's 2-bit levels, as the engine reads them.
        std::vector<Cf> q(rx.size());
        for (size_t i = 0; i < q.size(); ++i) {
            const uint32_t word = packed[2 * (i / 4)] | (static_cast<uint32_t>(packed[2 * (i / 4) + 1]) << 8);
            constexpr uint32_t kNibble[4] = {8, 12, 0, 4};
            const uint32_t nib = (word >> kNibble[i % 4]) & 0xFu;
            q[i] = Cf(static_cast<float>(3 - 2 * static_cast<int>(nib & 3u)),
                      static_cast<float>(3 - 2 * static_cast<int>(nib >> 2)));
        }
        const double l1 = 1575.42e6, fs = 1.024e6;
        const double grid = std::round(truth.doppler / 62.5) * 62.5;
        const double codeSample = std::round(truth.codePhase / 0.99902344);
        std::vector<Cf> sig(kN), exact(kN), searched(kN), migrated(kN);
        // The search steps the code by whole samples from the capture start,
        // half a sample's travel after it first, a sample's after that.
        int32_t direction = 1, period = 0;
        CalcRangeMigration(1575420032.0f, 0.0f, static_cast<int32_t>(truth.doppler), kBlock, &direction, &period);
        for (int b = 0; b < kMs / kBlock; ++b) {
            const size_t at = static_cast<size_t>(b) * kN;
            // The code moves with the Doppler; the search follows it in whole
            // samples from block to block.
            const double moved = static_cast<double>(at) / fs * 1.023e6 * truth.doppler / l1;
            const double blockSample = std::round((truth.codePhase - moved) / 0.99902344);
            const int64_t steps = b < period ? 0 : 1 + (b - period) / (2 * static_cast<int64_t>(period));
            const double stepSample = codeSample - static_cast<double>(direction * steps);
            for (int i = 0; i < kN; ++i) {
                const double t = static_cast<double>(at + i) / fs;
                sig[i] = rx[at + i] - nx[at + i];
                const double chip = t * 1.023e6 * (1.0 + truth.doppler / l1) - truth.codePhase;
                const int8_t cx =
                    chips[static_cast<size_t>(((static_cast<int64_t>(std::floor(chip)) % 1023) + 1023) % 1023)];
                exact[i] = static_cast<float>(cx) * Cf(std::polar(1.0, 2.0 * M_PI * truth.doppler * t));
                // The search's replica: whole samples of the 1024-sample code,
                // the bin's frequency, the window over the block's milliseconds.
                const double sampleChip = (std::fmod(static_cast<double>(i), 1024.0) - blockSample) * 1023.0 / 1024.0;
                const int8_t cs =
                    chips[static_cast<size_t>(((static_cast<int64_t>(std::floor(sampleChip)) % 1023) + 1023) % 1023)];
                const Cf carrier(std::polar(1.0, 2.0 * M_PI * grid * t));
                searched[i] = static_cast<float>(cs * window[i / 1024]) / 16384.0f * carrier;
                const double stepChip = (std::fmod(static_cast<double>(i), 1024.0) - stepSample) * 1023.0 / 1024.0;
                const int8_t cm =
                    chips[static_cast<size_t>(((static_cast<int64_t>(std::floor(stepChip)) % 1023) + 1023) % 1023)];
                migrated[i] = static_cast<float>(cm * window[i / 1024]) / 16384.0f * carrier;
            }
            Correlate(rx.data() + at, sig.data(), kN, &cell[0], &noise[0]);
            Correlate(q.data() + at, sig.data(), kN, &cell[1], &noise[1]);
            Correlate(q.data() + at, exact.data(), kN, &cell[2], &noise[2]);
            Correlate(q.data() + at, searched.data(), kN, &cell[3], &noise[3]);
            Correlate(q.data() + at, migrated.data(), kN, &cell[4], &noise[4]);
        }
        // The engine on the same capture: its accumulators at the satellite's
        // cell (the strongest of the bins and code samples beside the truth).
        NcfixRequest req{};
        req.snapLength = static_cast<uint32_t>(kMs);
        req.integrationMs = static_cast<uint16_t>(kMs);
        req.sampleBits = 2;
        req.samples = packed.data();
        req.aiding.count = 1;
        req.aiding.entries[0].prn = kPrn;
        req.aiding.entries[0].doppler = static_cast<float>(truth.doppler);
        uint16_t count = 0;
        SVDataCoarse list[kNcfixMaxSats] = {};
        uint8_t found = 0;
        // Longer than the one-pass store: block by block, as the aided search
        // runs, with the peak test off so the sums cover the whole capture.
        const bool staged = kMs > profile.maxOnePassMs;
        profile.maxSpreadCount = staged ? 0.0f : 8.0f;
        NcFix(&req, packed.data(), work, profileBuf.data(), nullptr, 1.0f,
              staged ? NCFIX_MODE_STAGED : NCFIX_MODE_ONE_PASS, &profile, 16, &count, list, &found, nullptr, 0);
        double best = 0.0, rowMean = 1.0;
        for (int k = 0; k < kNcfixBins; ++k) {
            const int16_t* row = work->accumulators + k * kNcfixSamplesPerMs;
            for (int d = -2; d <= 2; ++d) {
                const int idx = (static_cast<int>(codeSample) + d + 1024) % 1024;
                if (row[idx] <= best) continue;
                best = row[idx];
                double sum = 0.0;
                int n = 0;
                for (int j = 0; j < 1024; ++j) {
                    const int off = std::abs(j - idx);
                    if (std::min(off, 1024 - off) > 10) {
                        sum += row[j];
                        ++n;
                    }
                }
                rowMean = sum / n;
            }
        }
        cell[5] += best;
        noise[5] += rowMean;
    }
    const double ideal = cn0 + 10.0 * std::log10(0.016);
    std::printf(
        "Loss budget of the raw search at %.0f dB-Hz, %d captures of %d ms (PRN %d, aided at its Doppler)\n"
        "the coherent SNR of a 16-ms block at the satellite's cell, from the ratio of its magnitude sum\n"
        "to the noise cells'; ideal %.1f dB\n\n  %-62s %8s %8s\n",
        cn0, captures, kMs, kPrn, ideal, "stage", "SNR dB", "loss dB");
    double previous = ideal;
    for (int s = 0; s < kStages; ++s) {
        const double snr = CoherentSnrDb(cell[s] / noise[s]);
        std::printf("  %-62s %8.2f %8.2f\n", names[s], snr, previous - snr);
        previous = snr;
    }
    std::printf("  %-62s %8s %8.2f\n", "total", "", ideal - previous);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    int captures = 20, from = 21, to = 34;
    double cn0 = 45.0;
    std::vector<int> lengths = {16, 32, 48, 64, 256};
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--captures" || a == "--seeds")
            captures = std::atoi(argv[i + 1]);
        else if (a == "--from")
            from = std::atoi(argv[i + 1]);
        else if (a == "--to")
            to = std::atoi(argv[i + 1]);
        else if (a == "--cn0")
            cn0 = std::atof(argv[i + 1]);
        else if (a == "--lengths")
            lengths = Lengths(argv[i + 1]);
    }
    VlRawSearchSleepHookSet(NoSleep);
    const int single = lengths.size() == 1 ? lengths[0] : 256;
    if (what.empty()) {
        DetectionTable(captures, from, to);
        std::printf("\n");
        LossBudget(captures, 30.0, 256);
        std::printf("\n");
        return LossBudget(captures, 26.0, 1024);
    }
    if (what == "pd") return DetectionTable(captures, from, to);
    if (what == "budget") return LossBudget(captures, cn0, single);
    if (what == "fa") return FalseAlarms(captures, lengths);
    if (what == "sky") return StrongSky(captures, cn0, single);
    std::fprintf(stderr, "usage: %s [pd|budget|fa|sky] [options]\n", argv[0]);
    return 2;
}
