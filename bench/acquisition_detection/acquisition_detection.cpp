// Detection-probability table of STC_NC and STC_C on strips of the simulated
// sky: for 256, 1024 and 4096 ms, the share of strips in which each engine
// reports the satellite at its true code phase, per C/N0 in 1-dB steps, and
// the false-alarm rate on noise-only strips; beside each, the C/N0 at which
// the ideal detector of the same integration and false-alarm rate detects
// half the time. Usage: acquisition_detection [--strips N] [--lengths a,b,c]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/acquisition_detection/ideal_detector.h"
#include "engine/acquisition/sim_tests/strip_sky.h"
#include "engine/acquisition/strip_c.h"
#include "engine/acquisition/strip_nc.h"

namespace {

constexpr int kGates = 10;
constexpr int kSpan = 2;
constexpr int kPrn = 7;

struct Engines {
    bool nc;
    bool c;
};

// Correct detection: a result for the satellite within a chip and 20 Hz.
bool Hit(const SVDataCoarse* r, int n, const acqtest::SkyStrip& s, bool any)
{
    for (int i = 0; i < n; ++i) {
        if (r[i].status == VL_MEASURE_NOT_FOUND) continue;
        if (any) return true;
        if (std::fabs(acqtest::ChipError(r[i].codePhase, s.truthStart[0].codePhase)) < 1.0 &&
            std::fabs(r[i].doppler - s.truthMid[0].doppler) < 20.0)
            return true;
    }
    return false;
}

Engines RunBoth(acqtest::SkyStrip& s, int ms, std::vector<uint8_t>& ncPad, std::vector<uint8_t>& cPad, bool any)
{
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    uint16_t count = 0;
    SVDataCoarse results[VL_RAW_RESULTS_MAX]{};
    int16_t used = 0;
    const uint16_t C = static_cast<uint16_t>(s.channels.size());
    Engines e{false, false};
    if (STC_NC(kGates, &count, results, s.channels.data(), C, 0, s.bytes.data(), ms, ms, 1, kSpan, ncPad.data(),
               static_cast<uint32_t>(ncPad.size()), &profile, &s.time, 0, 0, &used) == 0)
        e.nc = Hit(results, count, s, any);
    VlDefaultsThresholds(&profile);
    count = 0;
    SVDataCoarse cResults[VL_STC_C_MAX_CHANNELS]{};
    if (STC_C(kGates, &count, cResults, s.channels.data(), C, C, s.bytes.data(), ms, kSpan, cPad.data(),
              static_cast<uint32_t>(cPad.size()), &profile, 0, 0, 0, 0, nullptr) == 0)
        e.c = Hit(cResults, count, s, any);
    return e;
}

double HalfPoint(const std::vector<double>& cn0, const std::vector<double>& pd)
{
    for (size_t i = 1; i < pd.size(); ++i)
        if (pd[i - 1] < 0.5 && pd[i] >= 0.5)
            return cn0[i - 1] + (0.5 - pd[i - 1]) / (pd[i] - pd[i - 1]) * (cn0[i] - cn0[i - 1]);
    return NAN;
}

}  // namespace

int main(int argc, char** argv)
{
    int strips = 200;
    std::vector<int> lengths = {256, 1024, 4096};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--strips") == 0 && i + 1 < argc) {
            strips = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--lengths") == 0 && i + 1 < argc) {
            lengths.clear();
            for (char* t = std::strtok(argv[++i], ","); t != nullptr; t = std::strtok(nullptr, ","))
                lengths.push_back(std::atoi(t));
        } else {
            std::fprintf(stderr, "usage: %s [--strips N] [--lengths 256,1024,4096]\n", argv[0]);
            return 2;
        }
    }
    if (strips < 1) strips = 1;
    std::vector<uint8_t> ncPad(STCNC_MemSize()), cPad(VlStcCMemSizeFor(2, 2));
    std::printf("Detection probability of the strip correlators (span %d ms, %d gates, %d strips a point)\n", kSpan,
                kGates, strips);
    std::printf("hit: the satellite reported within 1 chip and 20 Hz; false alarm: any report on noise only\n");
    for (int ms : lengths) {
        const auto t0 = std::chrono::steady_clock::now();
        // False alarms on noise-only strips: the satellite at -100 dB-Hz.
        sim::SimWorld quiet;
        if (!acqtest::SkyWorld(quiet, {kPrn}, {-100.0}, 77)) return 1;
        int faNc = 0, faC = 0;
        for (int k = 0; k < strips; ++k) {
            acqtest::SkyStrip s;
            const int period = ms > 512 ? 0 : VL_NO_MIGRATION;
            if (!acqtest::SkyMakeStrip(quiet,
                                       {acqtest::SkySat{.prn = kPrn, .gateOfTruth = 4.3, .migrationPeriodMs = period}},
                                       kSpan, kGates, ms, 5000 + k, s))
                return 1;
            const Engines e = RunBoth(s, ms, ncPad, cPad, true);
            faNc += e.nc;
            faC += e.c;
        }
        const double pfaNc = static_cast<double>(faNc) / strips;
        const double pfaC = static_cast<double>(faC) / strips;
        std::printf("\nT = %d ms   false alarms: STC_NC %d/%d, STC_C %d/%d\n", ms, faNc, strips, faC, strips);
        std::printf("C/N0 dB-Hz   Pd STC_NC   Pd STC_C\n");
        const int lo = ms <= 256 ? 14 : (ms <= 1024 ? 10 : 6);
        const int hi = lo + 18;
        std::vector<double> cn0s, pdNc, pdC;
        for (int cn0 = lo; cn0 <= hi; ++cn0) {
            sim::SimWorld w;
            if (!acqtest::SkyWorld(w, {kPrn}, {static_cast<double>(cn0)}, 1000 + cn0)) return 1;
            int hitNc = 0, hitC = 0;
            for (int k = 0; k < strips; ++k) {
                acqtest::SkyStrip s;
                const double gate = 3.0 + 3.0 * ((k * 7919) % 1000) / 1000.0;  // true phase anywhere between gates
                const double dErr = -10.0 + 20.0 * ((k * 104729) % 1000) / 1000.0;
                // The modes let the chip follow the code on strips longer than 512 ms.
                const int period = ms > 512 ? 0 : VL_NO_MIGRATION;
                if (!acqtest::SkyMakeStrip(
                        w,
                        {acqtest::SkySat{
                            .prn = kPrn, .gateOfTruth = gate, .dopplerErrorHz = dErr, .migrationPeriodMs = period}},
                        kSpan, kGates, ms, 100000 + k, s))
                    return 1;
                const Engines e = RunBoth(s, ms, ncPad, cPad, false);
                hitNc += e.nc;
                hitC += e.c;
            }
            cn0s.push_back(cn0);
            pdNc.push_back(static_cast<double>(hitNc) / strips);
            pdC.push_back(static_cast<double>(hitC) / strips);
            std::printf("%10d   %9.3f   %8.3f\n", cn0, pdNc.back(), pdC.back());
            std::fflush(stdout);
        }
        // The ideal detectors at the engines' false-alarm rates (at least
        // half a strip's worth when none was seen): non-coherent over 20-ms
        // blocks, and coherent over the whole strip with known bits.
        const double floorPfa = 0.5 / strips;
        const int blocks = ms / 20;
        const int cellsNc = kGates * 10;           // gates x independent bins of a 20-ms block at 2 ms
        const int cellsC = kGates * (ms / kSpan);  // gates x independent bins of the whole strip
        const double idealNc = IdealCn0ForHalf(blocks, cellsNc, pfaNc > floorPfa ? pfaNc : floorPfa, ms * 1e-3);
        const double idealC = IdealCn0ForHalf(1, cellsC, pfaC > floorPfa ? pfaC : floorPfa, ms * 1e-3);
        std::printf(
            "Pd = 0.5 at   STC_NC %.1f dB-Hz (ideal non-coherent %.1f)   STC_C %.1f dB-Hz (ideal coherent %.1f)\n",
            HalfPoint(cn0s, pdNc), idealNc, HalfPoint(cn0s, pdC), idealC);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fprintf(stderr, "T = %d ms done in %.0f s\n", ms, seconds);
    }
    return 0;
}
