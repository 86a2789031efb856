// Test helper: raw captures of the simulated sky in the chip's 2-bit or 1-bit
// packing, with the truth (code phase, carrier) of each satellite at the
// capture start, and a search request aimed at chosen satellites.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/acquisition/raw_search.h"
#include "engine/acquisition/raw_search_aided.h"
#include "engine/acquisition/raw_search_auto.h"
#include "sim/scenario.h"
#include "sim/signal.h"

namespace rawtest {

struct RawSky {
    sim::SimWorld world;
    std::vector<uint8_t> bytes;
    std::vector<sim::SimSatTruth> truth;  // visible satellites at the capture start
};

// Scenario text of n satellites at one C/N0, a receiver drift, a seed.
inline std::string SkyText(const std::vector<int>& prns, double cn0, double driftPpm, uint64_t seed, bool signal)
{
    std::string text = "start = 2400 200000\nposition = 35 139 50\nelevation_mask = -90\n";
    text += "clock_drift = " + std::to_string(driftPpm) + "\n";
    text += "satellites =";
    for (int p : prns) text += " " + std::to_string(p);
    text += "\n";
    text += "cn0 = " + std::to_string(signal ? cn0 : -100.0) + "\n";
    text += "seed = " + std::to_string(seed) + "\n";
    return text;
}

inline bool MakeSky(RawSky& sky, const std::string& text, int ms, int bits, uint64_t seed, double startRx = 1.0)
{
    sim::SimScenario sc;
    std::string error;
    if (!sim::SimScenarioParse(text, "", sc, error)) return false;
    if (!sim::SimWorldMake(sc, sky.world, error)) return false;
    sim::SimCaptureParams p;
    p.startRx = startRx;
    p.milliseconds = ms;
    p.seed = seed;
    if (!sim::SimRawCapture(sky.world, p, bits, sky.bytes, nullptr)) return false;
    sim::SimRxTruth rx{};
    sky.truth = sim::SimTruthAt(sky.world, p.startRx, &rx);
    return true;
}

inline const sim::SimSatTruth* Truth(const RawSky& sky, int prn)
{
    for (const auto& t : sky.truth)
        if (t.prn == prn) return &t;
    return nullptr;
}

// Code-phase distance in chips on the 1023-chip circle.
inline double ChipDistance(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 1023.0);
    return std::min(d, 1023.0 - d);
}

inline void FillRequest(NcfixRequest& req, const RawSky& sky, int ms, int bits, float driftPpm)
{
    std::memset(&req, 0, sizeof(req));
    req.snapKind = 0;
    req.snapLength = static_cast<uint32_t>(ms);
    req.integrationMs = static_cast<uint16_t>(ms);
    req.dopplerWidthHz = 0;
    req.clockDrift = driftPpm;
    req.sampleBits = static_cast<uint8_t>(bits);
    req.samples = sky.bytes.data();
}

// The aided manager over req (its samples in req.samples), in a pad of its
// published size with the default thresholds; *pOffset is the frequency-offset
// word handed to it.
inline int32_t AidedSearch(NcfixRequest& req, uint8_t mergeMode, uint8_t neverEarly, float* pOffset, uint16_t* pCount,
                           SVDataCoarse* list)
{
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    std::vector<uint8_t> pad(NCFIX_MemSize(&profile));
    uint8_t* cursor = pad.data();
    uint8_t found = 0;
    uint8_t abortByte = 0;
    NcfixParams params{.remaining = static_cast<int32_t>(pad.size()),
                       .profile = &profile,
                       .pCount = pCount,
                       .list = list,
                       .pFound = &found,
                       .pOffset = pOffset,
                       .mergeMode = mergeMode,
                       .neverEarly = neverEarly,
                       .abortByte = &abortByte};
    return NCFIX_Mngr(nullptr, &req, req.samples, &cursor, &params);
}

// The autonomous sweep of PRNs 1 to 32 over req (its own aiding first), in a
// pad of its published size with the default thresholds and a drift limit of
// 4.3 ppm; list holds 32 entries.
inline int32_t AutonomousSearch(NcfixRequest& req, uint8_t wanted, int8_t windows, const volatile uint8_t* abortByte,
                                uint16_t* pCount, SVDataCoarse* list)
{
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    std::vector<uint8_t> pad(AutonomousNCFIX_MemSize(&profile));
    uint8_t* cursor = pad.data();
    NcfixCandidateTable table{};
    table.count = kNcfixCandidates;
    for (int i = 0; i < kNcfixCandidates; ++i) table.prns[i] = static_cast<int16_t>(i + 1);
    AgpsAiding aiding{};
    uint8_t found = 0;
    float offset = 0.0f;
    NcfixAutoParams params{.ppCursor = &cursor,
                           .remaining = static_cast<int32_t>(pad.size()),
                           .profile = &profile,
                           .driftLimitPpm = 4.3f,
                           .pCount = pCount,
                           .results = list,
                           .pFound = &found,
                           .pOffset = &offset,
                           .pWanted = &wanted,
                           .aiding = &aiding,
                           .candidates = &table,
                           .abortByte = abortByte,
                           .windowCount = windows,
                           .mergeMode = 0,
                           .selection = 0};
    return AutonomousNCFix_Mngr(nullptr, &req, req.samples, &params);
}

}  // namespace rawtest
