// Test helper: 512-ms raw captures of the simulated sky that start 680 ms
// into a subframe, so the HOW's 22 bits lie under the coherent window, with
// the coherent search's request aimed at the visible satellites.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/acquisition/cfix.h"
#include "engine/acquisition/thresholds.h"
#include "sim/lnav.h"
#include "sim/scenario.h"
#include "sim/signal.h"

namespace cfixtest {

constexpr double kL1Mhz = 1575.42;
constexpr uint32_t kTow = 199998;  // a subframe start
constexpr double kHowRx = 0.68;    // s: the HOW's first bit reaches the receiver about here

struct CFixSky {
    sim::SimWorld world;
    std::vector<uint8_t> bytes;
    std::vector<sim::SimSatTruth> truth;
    uint8_t howBits[VL_CFIX_EXPECTED_BITS];  // as sent, from the scenario's LNAV
};

inline bool MakeCFixSky(CFixSky& sky, int nSats, double cn0, double driftPpm, uint64_t seed, int bits, int ms = 512)
{
    std::string text = "start = 2400 " + std::to_string(kTow) + "\nposition = 35 139 50\n";
    text += "clock_drift = " + std::to_string(driftPpm) + "\n";
    text += "cn0 = " + std::to_string(cn0) + "\nseed = " + std::to_string(seed) + "\n";
    sim::SimScenario sc;
    std::string error;
    if (!sim::SimScenarioParse(text, "", sc, error)) return false;
    if (!sim::SimWorldMake(sc, sky.world, error)) return false;
    sim::SimRxTruth rx{};
    std::vector<sim::SimSatTruth> all = sim::SimTruthAt(sky.world, kHowRx, &rx);
    std::vector<int> prns;
    for (const auto& t : all)
        if (t.elevation > 10 && static_cast<int>(prns.size()) < nSats) prns.push_back(t.prn);
    if (static_cast<int>(prns.size()) < nSats) return false;
    text += "satellites =";
    for (int p : prns) text += " " + std::to_string(p);
    text += "\n";
    if (!sim::SimScenarioParse(text, "", sc, error)) return false;
    if (!sim::SimWorldMake(sc, sky.world, error)) return false;
    sim::SimCaptureParams p;
    p.startRx = kHowRx;
    p.milliseconds = ms;
    p.seed = seed;
    if (!sim::SimRawCapture(sky.world, p, bits, sky.bytes, nullptr)) return false;
    sky.truth = sim::SimTruthAt(sky.world, kHowRx, &rx);
    std::array<uint8_t, sim::kLnavBitsPerSubframe> sent{};
    sim::SimLnavSubframeBits(sky.world.lnav, prns.front(), 2400LL * 100800 + kTow / 6, sent);
    for (int i = 0; i < VL_CFIX_EXPECTED_BITS; ++i) sky.howBits[i] = sent[30 + i] ? 1 : 255;
    return true;
}

// Aiding: the satellites' own Doppler (the receiver drift taken out, as a
// prediction would give it) and pseudo-range.
inline void FillRequest(CFixRequest& req, const CFixSky& sky, int ms, int bits, double dopplerError = 0)
{
    memset(&req, 0, sizeof req);
    req.coherentMs = static_cast<int16_t>(ms);
    req.time = AgpsTime{2400, kTow, 680000000};
    req.clockDrift = 0;
    req.sampleBits = static_cast<uint8_t>(bits);
    memcpy(req.expectedBits, sky.howBits, sizeof req.expectedBits);
    for (const auto& t : sky.truth) {
        if (req.aiding.count >= AGPS_AIDING_MAX_COUNT) break;
        AgpsAidingEntry& e = req.aiding.entries[req.aiding.count++];
        e.prn = static_cast<uint8_t>(t.prn);
        e.doppler = static_cast<float>(t.doppler + kL1Mhz * sky.world.sc.clockDriftPpm + dopplerError);
        e.pseudoRange = static_cast<float>(t.pseudorange);
    }
}

inline const sim::SimSatTruth* Truth(const CFixSky& sky, int prn)
{
    for (const auto& t : sky.truth)
        if (t.prn == prn) return &t;
    return nullptr;
}

inline double ChipDistance(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 1023.0);
    return std::min(d, 1023.0 - d);
}

}  // namespace cfixtest
