// C/A codes of the simulated sky: the 1023-chip Gold codes of PRN 1 to 37.
// Owns the G1/G2 shift-register generator and the G2 delay of each PRN.
// Uses nothing else; never shares code with the engine (its own codes are
// checked against ours only through the signals).
#pragma once

#include <array>
#include <cstdint>

namespace sim {

constexpr int kCaChips = 1023;         // chips per code period
constexpr double kCaChipRate = 1.023e6;  // chips/s (IS-GPS-200)
constexpr int kMaxPrn = 37;

// G2 delay in chips of PRN 1..37 (IS-GPS-200, code phase assignments).
int SimCaG2Delay(int prn);

// Chips of PRN prn as +1/-1 (+1 for a logic 0, the usual signal polarity);
// false when prn is outside 1..37.
bool SimCaCode(int prn, std::array<int8_t, kCaChips>& chips);

// Logic-level chips (0/1) as the generator outputs them.
bool SimCaCodeBits(int prn, std::array<uint8_t, kCaChips>& bits);

}  // namespace sim
