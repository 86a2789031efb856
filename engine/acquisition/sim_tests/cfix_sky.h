// Test helper: 512-ms raw captures of the simulated sky that start 680 ms
// into a subframe, so the HOW's 22 bits lie under the coherent window, with
// the coherent search's request aimed at the visible satellites.
#pragma once

#include <gtest/gtest.h>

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

// The request's aiding list laid out by a pattern: 'S' the next satellite
// of the sky (as FillRequest aims it), '-' a satellite absent from it.
inline void LayOutAiding(CFixRequest& req, const CFixSky& sky, const char* pattern)
{
    const AgpsAiding aimed = req.aiding;
    req.aiding.count = 0;
    uint16_t next = 0;
    int absent = 1;
    for (const char* c = pattern; *c != '\0'; ++c) {
        AgpsAidingEntry& e = req.aiding.entries[req.aiding.count++];
        if (*c == 'S') {
            e = aimed.entries[next++];
            continue;
        }
        auto inSky = [&](int prn) {
            for (const auto& t : sky.truth)
                if (t.prn == prn) return true;
            return false;
        };
        while (inSky(absent)) ++absent;
        e = AgpsAidingEntry{};
        e.prn = static_cast<uint8_t>(absent++);
        e.doppler = 1500.0f;
        e.pseudoRange = 0.072f * 299792458.0f;
    }
}

// The searches' early stop: aiding lists over a sky of four satellites
// ('S' the next of them, '-' one absent), with the entries a search takes
// and the satellites it finds. Six tried without a detection stop it.
struct EarlyStopCase {
    const char* aiding;
    int searched, found;
};
inline constexpr EarlyStopCase kEarlyStopCases[] = {
    {"----------", 6, 0},  // nothing there
    {"------S---", 6, 0},  // the seventh comes too late
    {"-----S----", 10, 1}, {"SSSS------", 10, 4}, {"-S-S-S-S--", 10, 4},
};
// Runs check(sky, request, case) for every case on the one sky.
template <typename Check>
void ForEachEarlyStopCase(Check check)
{
    CFixSky sky;
    ASSERT_TRUE(MakeCFixSky(sky, 4, 33.0, -0.2, 11, 2));
    for (const EarlyStopCase& c : kEarlyStopCases) {
        SCOPED_TRACE(c.aiding);
        CFixRequest req;
        FillRequest(req, sky, 512, 2);
        LayOutAiding(req, sky, c.aiding);
        check(sky, req, c);
    }
}

inline const sim::SimSatTruth* Truth(const CFixSky& sky, int prn)
{
    for (const auto& t : sky.truth)
        if (t.prn == prn) return &t;
    return nullptr;
}

// Measurements of satellites that are not in the sky.
inline int Strangers(const CFixSky& sky, const RawResults& r)
{
    int n = 0;
    for (uint16_t i = 0; i < r.count; ++i) n += Truth(sky, r.measurements[i].prn) == nullptr ? 1 : 0;
    return n;
}

inline double ChipDistance(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 1023.0);
    return std::min(d, 1023.0 - d);
}

}  // namespace cfixtest
