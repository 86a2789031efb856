// G1 = 1 + x^3 + x^10, G2 = 1 + x^2 + x^3 + x^6 + x^8 + x^9 + x^10, both
// starting all ones; the PRN's code is G1 xor G2 delayed by the PRN's delay.
#include "sim/ca_code.h"

namespace sim {
namespace {

constexpr std::array<int16_t, kMaxPrn> kG2Delay = {
    5,   6,   7,   8,   17,  18,  139, 140, 141, 251, 252, 254, 255,
    256, 257, 258, 469, 470, 471, 472, 473, 474, 509, 512, 513, 514,
    515, 516, 859, 860, 861, 862, 863, 950, 947, 948, 950};

}  // namespace

int SimCaG2Delay(int prn) {
  if (prn < 1 || prn > kMaxPrn) return -1;
  return kG2Delay[prn - 1];
}

bool SimCaCodeBits(int prn, std::array<uint8_t, kCaChips>& bits) {
  if (prn < 1 || prn > kMaxPrn) return false;
  std::array<uint8_t, kCaChips> g1{};
  std::array<uint8_t, kCaChips> g2{};
  uint16_t r1 = 0x3ff;  // bit 0 = stage 1 ... bit 9 = stage 10
  uint16_t r2 = 0x3ff;
  for (int i = 0; i < kCaChips; ++i) {
    g1[i] = (r1 >> 9) & 1;
    g2[i] = (r2 >> 9) & 1;
    const uint16_t f1 = ((r1 >> 2) ^ (r1 >> 9)) & 1;
    const uint16_t f2 =
        ((r2 >> 1) ^ (r2 >> 2) ^ (r2 >> 5) ^ (r2 >> 7) ^ (r2 >> 8) ^ (r2 >> 9)) & 1;
    r1 = static_cast<uint16_t>(((r1 << 1) | f1) & 0x3ff);
    r2 = static_cast<uint16_t>(((r2 << 1) | f2) & 0x3ff);
  }
  const int delay = kG2Delay[prn - 1];
  for (int i = 0; i < kCaChips; ++i) {
    bits[i] = g1[i] ^ g2[(i - delay + kCaChips) % kCaChips];
  }
  return true;
}

bool SimCaCode(int prn, std::array<int8_t, kCaChips>& chips) {
  std::array<uint8_t, kCaChips> bits{};
  if (!SimCaCodeBits(prn, bits)) return false;
  for (int i = 0; i < kCaChips; ++i) chips[i] = bits[i] ? -1 : 1;
  return true;
}

}  // namespace sim
