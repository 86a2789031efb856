// LNAV message of the simulated sky: the 50 bit/s navigation message of each
// satellite, subframes 1 to 5 with TLM and HOW, ephemeris and clock, almanac
// pages made from the satellite set, ionosphere/UTC and health pages, and the
// word parity. Uses ephemeris.h only; never allocates per bit.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/ephemeris.h"

namespace sim {

constexpr int kLnavBitsPerSubframe = 300;
constexpr int kLnavBitMs = 20;

// What the message is made of: one ephemeris per PRN (index prn-1, prn 0 =
// absent), the ionosphere/UTC parameters.
struct SimLnavSource {
  std::array<SimEphemeris, 32> ephemeris{};
  SimIonoUtc ionoUtc;
};

SimLnavSource SimLnavMakeSource(const std::vector<SimEphemeris>& set,
                                const SimIonoUtc& ionoUtc);

// The 24 data bits (d1 = bit 23) of the ten words of subframe number
// `subframe` (absolute: GPS seconds / 6) of PRN prn, before parity.
std::array<uint32_t, 10> SimLnavSubframeData(const SimLnavSource& src, int prn,
                                             int64_t subframe);

// Adds parity: 30-bit words (D1 = bit 29) from 24 data bits and the last two
// bits of the previous word (prev = D29*<<1 | D30*). Words 2 and 10 must have
// their two last data bits free: they are set so that D29 = D30 = 0.
uint32_t SimLnavEncodeWord(uint32_t data24, uint32_t prev, bool solveLastBits);

// The 300 transmitted bits (0/1) of an absolute subframe number.
void SimLnavSubframeBits(const SimLnavSource& src, int prn, int64_t subframe,
                         std::array<uint8_t, kLnavBitsPerSubframe>& bits);

// Transmitted bits with absolute index first .. first+count-1 (index = GPS
// time in 20 ms units), into out.
void SimLnavBits(const SimLnavSource& src, int prn, int64_t first, int count,
                 uint8_t* out);

}  // namespace sim
