// Test helper: correlator strips of the simulated sky aimed at chosen
// satellites, with the FmSnapChannel list the engines read. The channel is
// aimed so that the true code phase sits at a chosen engine gate, with a
// chosen Doppler error; the last channel is the noise reference.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/acquisition/snap_channel.h"
#include "engine/runtime/gps_time.h"
#include "sim/scenario.h"
#include "sim/strip.h"

namespace acqtest {

struct SkySat {
    int prn = 7;
    double gateOfTruth = 4.0;  // engine gate (fractional) of the true code phase at the start
    double dopplerErrorHz = 0.0;
    int migrationPeriodMs = VL_NO_MIGRATION;  // 0: follow the code as the modes do
    int migrationOffsetMs = 0;
    bool aimMid = false;    // aim the true code phase at mid-strip (else at the start)
    bool flipBits = false;  // expected bits wrong: about half flipped at random
};

struct SkyStrip {
    std::vector<uint8_t> bytes;
    std::vector<FmSnapChannel> channels;
    std::vector<sim::SimSatTruth> truthStart;  // per satellite at the strip start
    std::vector<sim::SimSatTruth> truthMid;
    AgpsTime time{};  // strip start with its bit edge (see EdgeTime)
    int edgeMs = 0;   // first data-bit edge of satellite 0 after the start (ms)
};

// World of n satellites (PRNs given) at one C/N0 each.
inline bool SkyWorld(sim::SimWorld& w, const std::vector<int>& prns, const std::vector<double>& cn0, uint64_t seed,
                     bool noise = true)
{
    std::string text = "start = 2400 200000\nposition = 35 139 50\nelevation_mask = -90\nclock_drift = 0.2\n";
    text += "satellites =";
    for (int p : prns) text += " " + std::to_string(p);
    text += "\n";
    for (size_t i = 0; i < prns.size(); ++i)
        text += "cn0." + std::to_string(prns[i]) + " = " + std::to_string(cn0[i]) + "\n";
    text += "seed = " + std::to_string(seed) + "\n";
    if (!noise) text += "noise = off\n";
    sim::SimScenario sc;
    std::string error;
    if (!sim::SimScenarioParse(text, "", sc, error)) return false;
    return sim::SimWorldMake(sc, w, error);
}

inline const sim::SimEphemeris* FindSat(const sim::SimWorld& w, int prn)
{
    for (const auto& e : w.satellites)
        if (e.prn == prn) return &e;
    return nullptr;
}

// Expected data bits of a satellite: one per 20 ms, 1 = +1, 255 = -1 (logic
// 1 inverts the signal), the first the bit that starts at the first edge
// (edgeMs after the strip start; 0 when the start is on an edge).
inline void SkyExpectedBits(sim::SimWorld& w, const sim::SimEphemeris& eph, double startRx, int count, bool flip,
                            uint8_t* out, int* edgeMs)
{
    double pr = 0, phi = 0;
    sim::SimSatelliteRanges(w, eph, startRx, &pr, &phi);
    // The simulator's transmit epoch: receiver ms minus the pseudorange.
    const double txMs = static_cast<double>(w.sc.startWhole) * 1000.0 + startRx * 1000.0 - pr * 1000.0 / 299792458.0;
    const double intoBit = std::fmod(txMs, 20.0);
    int edge = static_cast<int>(std::lround(20.0 - intoBit));
    int64_t firstBit = static_cast<int64_t>(std::floor(txMs / 20.0)) + 1;
    if (edge >= 20) {  // the bit in progress began less than half a ms ago
        edge = 0;
        firstBit -= 1;
    }
    *edgeMs = edge;
    sim::SimSatTrack tr;
    sim::SimTrackInit(tr, w, eph, startRx, 30.0, 1.023e6);
    const int64_t first = firstBit;
    uint32_t lcg = 12345;
    for (int i = 0; i < count; ++i) {
        const int bit = sim::SimTrackBit(tr, first + i);
        lcg = lcg * 1103515245u + 12345u;
        const bool wrong = flip && ((lcg >> 16) & 1u) != 0;
        const bool negative = (bit != 0) != wrong;
        out[i] = negative ? 255 : 1;
    }
}

inline bool SkyMakeStrip(sim::SimWorld& w, const std::vector<SkySat>& sats, int spanMs, int gates, int ms,
                         uint64_t seed, SkyStrip& out, double startRx = 3.0, int shift = 2)
{
    sim::SimStripParams p;
    p.startRx = startRx;
    p.timeSamples = ms / spanMs;
    p.spanMs = spanMs;
    p.gates = gates;
    p.seed = seed;
    out = SkyStrip{};
    for (const SkySat& s : sats) {
        const sim::SimEphemeris* eph = FindSat(w, s.prn);
        if (eph == nullptr) return false;
        sim::SimSatTruth t0{}, tm{};
        sim::SimSatelliteAt(w, *eph, startRx, t0);
        sim::SimSatelliteAt(w, *eph, startRx + ms * 0.0005, tm);
        out.truthStart.push_back(t0);
        out.truthMid.push_back(tm);
        // Engine gate j sits at window - (G - 1)/2 + j/2, so the window that
        // puts the truth on gate j is truth + (G - 1 - j)/2.
        double window = (s.aimMid ? tm.codePhase : t0.codePhase) + (gates - 1 - s.gateOfTruth) / 2.0;
        window = std::fmod(window + 1023.0, 1023.0);
        sim::SimStripChannel ch;
        ch.prn = s.prn;
        ch.carrierHz = tm.doppler + s.dopplerErrorHz;
        ch.windowChips = window;
        int period = s.migrationPeriodMs;
        if (period == 0) period = static_cast<int>(std::lround(1.0 / (2 * tm.doppler * 1023 / 1.57542e9)));
        ch.migrationPeriodMs = period;
        ch.migrationOffsetMs = s.migrationOffsetMs;
        ch.shift = shift;
        p.channels.push_back(ch);
        FmSnapChannel f{};
        f.prn = static_cast<uint32_t>(s.prn);
        f.doppler = static_cast<float>(ch.carrierHz);
        f.codePhase = window;
        f.rangeMigration = static_cast<int16_t>(period);
        f.normalisation = shift;
        f.normalisation2 = shift;
        f.expectedBitCount = VL_SNAP_EXPECTED_BITS;
        int edge = 0;
        SkyExpectedBits(w, *eph, startRx, VL_SNAP_EXPECTED_BITS, s.flipBits, f.expectedBits, &edge);
        f.bitEdgeOffset = static_cast<int16_t>(edge);
        f.referenceCodePhase = static_cast<float>(t0.codePhase);
        if (out.channels.empty()) out.edgeMs = edge;
        out.channels.push_back(f);
    }
    sim::SimStripChannel noise;
    noise.prn = 0;
    noise.shift = shift;
    p.channels.push_back(noise);
    FmSnapChannel n{};
    n.normalisation = shift;
    n.rangeMigration = VL_NO_MIGRATION;
    out.channels.push_back(n);
    // A strip time on a whole 20 ms: the bit offset from the time is 20 and
    // each channel's own edge offset carries its edge.
    out.time.week = 2400;
    out.time.seconds = 200003;
    out.time.nanoseconds = 0;
    std::string error;
    return sim::SimStrip(w, p, out.bytes, error);
}

inline double ChipError(double a, double b)
{
    double d = std::fmod(a - b + 1023.0 * 3, 1023.0);
    if (d > 511.5) d -= 1023.0;
    return d;
}

}  // namespace acqtest
