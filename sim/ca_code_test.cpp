/*
 * Checks the C/A code generator against a table of delays and first chips, and against a second
 * coder that forms the delayed G2 from two register stages instead of an index shift. The last two
 * tests go through SimCaCode: balance and correlation of its +1/-1 chips over every lag, then the
 * refusal of PRN numbers just outside the range.
 */
#include "sim/ca_code.h"

#include <gtest/gtest.h>

namespace {

struct Assignment {
  int prn;
  int tapA;
  int tapB;
  int delay;
  int firstTenOctal;
};

// Code phase assignments of the IS-GPS-200: G2 taps, delay,
// first ten chips in octal (the leading digit is the first chip).
constexpr Assignment kTable[] = {
    {1, 2, 6, 5, 01440},     {2, 3, 7, 6, 01620},     {3, 4, 8, 7, 01710},
    {4, 5, 9, 8, 01744},     {5, 1, 9, 17, 01133},    {6, 2, 10, 18, 01455},
    {7, 1, 8, 139, 01131},   {8, 2, 9, 140, 01454},   {9, 3, 10, 141, 01626},
    {10, 2, 3, 251, 01504},  {11, 3, 4, 252, 01642},  {12, 5, 6, 254, 01750},
    {13, 6, 7, 255, 01764},  {14, 7, 8, 256, 01772},  {15, 8, 9, 257, 01775},
    {16, 9, 10, 258, 01776}, {17, 1, 4, 469, 01156},  {18, 2, 5, 470, 01467},
    {19, 3, 6, 471, 01633},  {20, 4, 7, 472, 01715},  {21, 5, 8, 473, 01746},
    {22, 6, 9, 474, 01763},  {23, 1, 3, 509, 01063},  {24, 4, 6, 512, 01706},
    {25, 5, 7, 513, 01743},  {26, 6, 8, 514, 01761},  {27, 7, 9, 515, 01770},
    {28, 8, 10, 516, 01774}, {29, 1, 6, 859, 01127},  {30, 2, 7, 860, 01453},
    {31, 3, 8, 861, 01625},  {32, 4, 9, 862, 01712},
};

// The two-tap coder: G1 xor (G2 stage a xor G2 stage b), written here with
// stage arrays so that it shares nothing with the generator under test.
std::array<uint8_t, sim::kCaChips> TwoTapCode(int a, int b) {
  // Element 0 stays unused so that an index equals its stage number; the taps in the table count
  // from 1.
  std::array<uint8_t, 11> g1{}, g2{};
  for (int i = 1; i <= 10; ++i) g1[i] = g2[i] = 1;
  std::array<uint8_t, sim::kCaChips> out{};
  for (int n = 0; n < sim::kCaChips; ++n) {
    out[n] = g1[10] ^ g2[a] ^ g2[b];
    const uint8_t f1 = g1[3] ^ g1[10];
    const uint8_t f2 = g2[2] ^ g2[3] ^ g2[6] ^ g2[8] ^ g2[9] ^ g2[10];
    // Shifts from the top down so that each stage is copied before it is overwritten; f1 and f2
    // had to be taken from the old stages first.
    for (int i = 10; i > 1; --i) {
      g1[i] = g1[i - 1];
      g2[i] = g2[i - 1];
    }
    g1[1] = f1;
    g2[1] = f2;
  }
  return out;
}

TEST(CaCode, MatchesPublishedDelaysAndFirstChips) {
  for (const auto& row : kTable) {
    SCOPED_TRACE(row.prn);
    EXPECT_EQ(sim::SimCaG2Delay(row.prn), row.delay);
    std::array<uint8_t, sim::kCaChips> bits{};
    ASSERT_TRUE(sim::SimCaCodeBits(row.prn, bits));
    int first = 0;
    // The first chip ends up in bit 9: PRN 1 starts 1100100000, which is octal 1440.
    for (int i = 0; i < 10; ++i) first = (first << 1) | bits[i];
    EXPECT_EQ(first, row.firstTenOctal);
    // The xor of two G2 stages is G2 itself at another delay, so all 1023 chips must agree, not
    // just the first ten.
    EXPECT_EQ(bits, TwoTapCode(row.tapA, row.tapB));
  }
}

TEST(CaCode, IsBalancedAndHasGoldCorrelation) {
  std::array<int8_t, sim::kCaChips> a{}, b{};
  ASSERT_TRUE(sim::SimCaCode(1, a));
  ASSERT_TRUE(sim::SimCaCode(2, b));
  int sum = 0;
  for (int8_t c : a) sum += c;
  EXPECT_EQ(sum, -1);  // 512 ones, 511 zeros
  for (int lag = 0; lag < sim::kCaChips; ++lag) {
    int auto_ = 0, cross = 0;
    for (int i = 0; i < sim::kCaChips; ++i) {
      auto_ += a[i] * a[(i + lag) % sim::kCaChips];
      cross += a[i] * b[(i + lag) % sim::kCaChips];
    }
    if (lag == 0) {
      EXPECT_EQ(auto_, 1023);
    } else {
      // Gold codes of this length have only these three values off the peak.
      EXPECT_TRUE(auto_ == -1 || auto_ == 63 || auto_ == -65) << lag;
    }
    EXPECT_TRUE(cross == -1 || cross == 63 || cross == -65) << lag;
  }
}

TEST(CaCode, RefusesUnknownPrn) {
  std::array<int8_t, sim::kCaChips> c{};
  EXPECT_FALSE(sim::SimCaCode(0, c));
  EXPECT_FALSE(sim::SimCaCode(38, c));
  EXPECT_EQ(sim::SimCaG2Delay(0), -1);
}

}  // namespace
