#include "sim/lnav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Parity check written from the parity masks over a 32-bit word holding
// D29*, D30* in bits 31-30 and D1..D30 in bits 29..0, independent of the
// encoder's equations.
bool ParityOk(uint32_t word30, uint32_t prev2) {
  const uint32_t w = (prev2 << 30) | word30;
  const uint32_t d30star = (w >> 30) & 1;
  uint32_t data = (w >> 6) & 0xffffff;
  if (d30star) data ^= 0xffffff;
  const uint32_t full = (w & 0xc0000000u) | (data << 6);
  static constexpr uint32_t kMask[6] = {0xBB1F3480u, 0x5D8F9A40u, 0xAEC7CD00u,
                                        0x5763E680u, 0x6BB1F340u, 0x8B7A89C0u};
  for (int i = 0; i < 6; ++i) {
    const uint32_t p = static_cast<uint32_t>(__builtin_popcount(full & kMask[i]) & 1);
    if (p != ((w >> (5 - i)) & 1)) return false;
  }
  return true;
}

struct Decoded {
  uint32_t data[10];  // 24 data bits per word, parity removed
};

Decoded Decode(const std::array<uint8_t, 300>& bits, bool* parityOk) {
  Decoded d{};
  uint32_t prev = 0;
  *parityOk = true;
  for (int i = 0; i < 10; ++i) {
    uint32_t w = 0;
    for (int b = 0; b < 30; ++b) w = (w << 1) | bits[i * 30 + b];
    if (!ParityOk(w, prev)) *parityOk = false;
    uint32_t data = w >> 6;
    if (prev & 1) data ^= 0xffffff;
    d.data[i] = data;
    prev = w & 3;
  }
  return d;
}

int64_t Get(const Decoded& d, int word, int first, int n, bool isSigned) {
  const uint32_t v = (d.data[word - 1] >> (24 - (first - 1) - n)) & ((1u << n) - 1u);
  int64_t r = v;
  if (isSigned && (v >> (n - 1))) r -= int64_t{1} << n;
  return r;
}
int64_t Get32(const Decoded& d, int word, bool isSigned) {
  const uint32_t v = static_cast<uint32_t>(Get(d, word, 17, 8, false) << 24) |
                     static_cast<uint32_t>(Get(d, word + 1, 1, 24, false));
  return isSigned ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
}

sim::SimEphemeris Sample(int prn) {
  sim::SimNavSet set = sim::SimNominalConstellation(int64_t{2400} * 604800 + 200000);
  sim::SimEphemeris e = set.ephemerides[prn - 1];
  e.crs = -141.125;
  e.cuc = -7.36e-6;
  e.cus = 4.69e-6;
  e.cic = 1.9557e-7;
  e.cis = -3.16e-8;
  e.crc = 299.75;
  e.af2 = 0;
  return e;
}

class LnavSubframes : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = sim::SimNominalConstellation(int64_t{2400} * 604800 + 200000);
    for (auto& e : set_.ephemerides) {
      if (e.prn == 7) e = Sample(7);
    }
    src_ = sim::SimLnavMakeSource(set_.ephemerides, set_.ionoUtc);
    // the first subframe 1 at or after the scenario time
    first_ = (int64_t{2400} * 604800 + 200000) / 30 * 5;
  }
  Decoded Subframe(int64_t n) {
    std::array<uint8_t, 300> bits{};
    sim::SimLnavSubframeBits(src_, 7, n, bits);
    bool ok = false;
    Decoded d = Decode(bits, &ok);
    EXPECT_TRUE(ok) << "subframe " << n;
    return d;
  }
  sim::SimNavSet set_;
  sim::SimLnavSource src_;
  int64_t first_ = 0;
};

TEST_F(LnavSubframes, EveryWordOfAFullMessagePassesParity) {
  for (int64_t n = first_; n < first_ + 125; ++n) {
    Decoded d = Subframe(n);
    EXPECT_EQ(Get(d, 1, 1, 8, false), 0x8b);
    EXPECT_EQ(Get(d, 2, 20, 3, false), n % 5 + 1);
    EXPECT_EQ(Get(d, 2, 1, 17, false), (n + 1) % 100800);
    EXPECT_EQ(Get(d, 2, 23, 2, false) >= 0, true);
    // word 10's last data bits are solved so that its parity ends in 00
    std::array<uint8_t, 300> bits{};
    sim::SimLnavSubframeBits(src_, 7, n, bits);
    EXPECT_EQ(bits[298] | bits[299], 0);
    EXPECT_EQ(bits[58] | bits[59], 0);
  }
}

TEST_F(LnavSubframes, EphemerisDecodesWithinOneUnit) {
  const sim::SimEphemeris& e = src_.ephemeris[6];
  const Decoded s1 = Subframe(first_);
  const Decoded s2 = Subframe(first_ + 1);
  const Decoded s3 = Subframe(first_ + 2);
  auto near = [](double decoded, double truth, int p2, const char* what) {
    EXPECT_LE(std::fabs(decoded - truth), std::ldexp(1.0, p2)) << what;
  };
  const double pi = sim::kGpsPi;
  EXPECT_EQ(Get(s1, 3, 1, 10, false), e.week % 1024);
  EXPECT_EQ(Get(s1, 3, 23, 2, false) * 256 + Get(s1, 8, 1, 8, false), e.iodc);
  EXPECT_EQ(Get(s1, 3, 17, 6, false), e.health);
  near(Get(s1, 7, 17, 8, true) * std::ldexp(1.0, -31), e.tgd, -31, "tgd");
  near(Get(s1, 8, 9, 16, false) * 16.0, e.toc, 4, "toc");
  near(Get(s1, 9, 1, 8, true) * std::ldexp(1.0, -55), e.af2, -55, "af2");
  near(Get(s1, 9, 9, 16, true) * std::ldexp(1.0, -43), e.af1, -43, "af1");
  near(Get(s1, 10, 1, 22, true) * std::ldexp(1.0, -31), e.af0, -31, "af0");
  EXPECT_EQ(Get(s2, 3, 1, 8, false), e.iode);
  near(Get(s2, 3, 9, 16, true) / 32.0, e.crs, -5, "crs");
  near(Get(s2, 4, 1, 16, true) * std::ldexp(pi, -43), e.deltaN, -43 + 1, "dn");
  near(Get32(s2, 4, true) * std::ldexp(pi, -31), e.m0, -31 + 1, "m0");
  near(Get(s2, 6, 1, 16, true) * std::ldexp(1.0, -29), e.cuc, -29, "cuc");
  near(Get32(s2, 6, false) * std::ldexp(1.0, -33), e.e, -33, "e");
  near(Get(s2, 8, 1, 16, true) * std::ldexp(1.0, -29), e.cus, -29, "cus");
  near(Get32(s2, 8, false) * std::ldexp(1.0, -19), e.sqrtA, -19, "sqrtA");
  near(Get(s2, 10, 1, 16, false) * 16.0, e.toe, 4, "toe");
  near(Get(s3, 3, 1, 16, true) * std::ldexp(1.0, -29), e.cic, -29, "cic");
  near(Get32(s3, 3, true) * std::ldexp(pi, -31), e.omega0, -31 + 1, "omega0");
  near(Get(s3, 5, 1, 16, true) * std::ldexp(1.0, -29), e.cis, -29, "cis");
  near(Get32(s3, 5, true) * std::ldexp(pi, -31), e.i0, -31 + 1, "i0");
  near(Get(s3, 7, 1, 16, true) / 32.0, e.crc, -5, "crc");
  near(Get32(s3, 7, true) * std::ldexp(pi, -31), e.omega, -31 + 1, "omega");
  near(Get(s3, 9, 1, 24, true) * std::ldexp(pi, -43), e.omegaDot, -43 + 1, "omegaDot");
  EXPECT_EQ(Get(s3, 10, 1, 8, false), e.iode);
  near(Get(s3, 10, 9, 14, true) * std::ldexp(pi, -43), e.idot, -43 + 1, "idot");
}

TEST_F(LnavSubframes, PagesCarryAlmanacIonosphereAndHealth) {
  // subframe 5 page 7 is PRN 7's almanac
  const int64_t frame = first_ / 5;
  const int64_t base = frame - frame % 25;  // page 1 frame
  const Decoded a = Subframe((base + 6) * 5 + 4);
  const sim::SimEphemeris& e = src_.ephemeris[6];
  EXPECT_EQ(Get(a, 3, 1, 2, false), 1);
  EXPECT_EQ(Get(a, 3, 3, 6, false), 7);
  EXPECT_NEAR(Get(a, 3, 9, 16, false) * std::ldexp(1.0, -21), e.e, std::ldexp(1.0, -21));
  EXPECT_NEAR(Get(a, 6, 1, 24, false) * std::ldexp(1.0, -11), e.sqrtA, std::ldexp(1.0, -11));
  EXPECT_NEAR(Get(a, 4, 9, 16, true) * std::ldexp(1.0, -19) + 0.3, e.i0 / sim::kGpsPi,
              std::ldexp(1.0, -19));
  // subframe 4 page 18: ionosphere and UTC with the leap seconds
  const Decoded u = Subframe((base + 17) * 5 + 3);
  EXPECT_EQ(Get(u, 3, 3, 6, false), 56);
  EXPECT_NEAR(Get(u, 3, 9, 8, true) * std::ldexp(1.0, -30), set_.ionoUtc.alpha[0],
              std::ldexp(1.0, -30));
  EXPECT_NEAR(Get(u, 4, 17, 8, true) * 2048.0, set_.ionoUtc.beta[0], 2048.0);
  EXPECT_EQ(Get(u, 9, 1, 8, true), 18);
  EXPECT_EQ(Get(u, 10, 1, 8, true), 18);
  // subframe 5 page 25: health of PRN 1-24 (all in the set and healthy)
  const Decoded h = Subframe((base + 24) * 5 + 4);
  EXPECT_EQ(Get(h, 3, 3, 6, false), 51);
  for (int sv = 1; sv <= 24; ++sv) {
    EXPECT_EQ(Get(h, 4 + (sv - 1) / 4, 1 + ((sv - 1) % 4) * 6, 6, false), 0) << sv;
  }
  // subframe 4 page 25: PRN 31 and 32 are not in the nominal set of 30
  const Decoded h4 = Subframe((base + 24) * 5 + 3);
  EXPECT_EQ(Get(h4, 3, 3, 6, false), 63);
  EXPECT_EQ(Get(h4, 10, 1, 6, false), 0);
  EXPECT_EQ(Get(h4, 10, 7, 6, false), 0x3f);
  EXPECT_EQ(Get(h4, 10, 13, 6, false), 0x3f);
}

TEST(LnavParity, SolvedWordsEndInZeroForEveryPreviousState) {
  for (uint32_t prev = 0; prev < 4; ++prev) {
    for (uint32_t d : {0x000000u, 0xffffffu, 0x123454u, 0xabcdecu}) {
      const uint32_t w = sim::SimLnavEncodeWord(d, prev, true);
      EXPECT_EQ(w & 3, 0u);
      EXPECT_TRUE(ParityOk(w, prev));
      const uint32_t plain = sim::SimLnavEncodeWord(d, prev, false);
      EXPECT_TRUE(ParityOk(plain, prev));
      EXPECT_FALSE(ParityOk(plain ^ 0x100, prev));  // a flipped data bit is caught
    }
  }
}

}  // namespace
