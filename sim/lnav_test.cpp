#include "sim/lnav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/scenario.h"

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
    EXPECT_EQ(Get(d, 2, 18, 1, false), 0);  // no alert
    EXPECT_EQ(Get(d, 2, 19, 1, false), 1);  // anti-spoofing on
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
  // subframe 5 page 7 is PRN 7's almanac; pages restart with page 1 at the
  // week's start (IS-GPS-200 20.3.4.1), 25 frames of 30 s per cycle
  const int64_t weekStart = int64_t{2400} * 604800 / 6;  // subframe number
  const int64_t frameInWeek = (first_ - weekStart) / 5;
  const int64_t base = weekStart / 5 + frameInWeek - frameInWeek % 25;  // page 1 frame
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

// ---- The almanac decoded from IS-GPS-200 alone, in several weeks ----
//
// Everything below reads the transmitted bits with the message layout of
// IS-GPS-200 (figure 20-1, tables 20-I, 20-III, 20-VI) and computes orbits
// with its user algorithm (table 20-IV), written here afresh: nothing of the
// encoder's arithmetic is called back.
namespace icd {

constexpr double kPi = 3.1415926535898;  // the GPS value
constexpr double kMu = 3.986005e14;      // m^3/s^2
constexpr double kOmegaE = 7.2921151467e-5;
constexpr int64_t kWeek = 604800;

// The 300 bits of one subframe, words checked for parity.
struct Subframe {
  std::array<uint8_t, 300> bits{};
  bool parity = true;
  // Data bits first..last (1-based subframe bit numbers, MSB first).
  uint32_t U(int first, int last) const {
    uint32_t v = 0;
    for (int b = first; b <= last; ++b) v = (v << 1) | Bit(b);
    return v;
  }
  int64_t S(int first, int last) const {
    const int n = last - first + 1;
    const int64_t v = U(first, last);
    return (v >> (n - 1)) ? v - (int64_t{1} << n) : v;
  }
  // A field split over two places: the high part's bits, then the low part's.
  int64_t S2(int hiFirst, int hiLast, int loFirst, int loLast) const {
    const int nLo = loLast - loFirst + 1;
    const int n = hiLast - hiFirst + 1 + nLo;
    const int64_t v = (int64_t{U(hiFirst, hiLast)} << nLo) | U(loFirst, loLast);
    return (v >> (n - 1)) ? v - (int64_t{1} << n) : v;
  }
  uint32_t Bit(int b) const {
    // data bits of a word are sent inverted when D30 of the previous word is 1
    const int word = (b - 1) / 30;
    const uint32_t d30 = word == 0 ? 0 : bits[static_cast<size_t>(word * 30 - 1)];
    return bits[static_cast<size_t>(b - 1)] ^ ((b - 1) % 30 < 24 ? d30 : 0);
  }
};

Subframe Read(const sim::SimLnavSource& src, int prn, int64_t n) {
  Subframe s;
  sim::SimLnavSubframeBits(src, prn, n, s.bits);
  uint32_t prev = 0;
  for (int i = 0; i < 10; ++i) {
    uint32_t w = 0;
    for (int b = 0; b < 30; ++b) w = (w << 1) | s.bits[static_cast<size_t>(i * 30 + b)];
    if (!ParityOk(w, prev)) s.parity = false;
    prev = w & 3;
  }
  return s;
}

// Kepler elements of either kind; harmonic terms and delta-n are 0 for an
// almanac. Angles in radians, times in s of week.
struct Orbit {
  double sqrtA = 0, e = 0, i0 = 0, idot = 0, omega0 = 0, omegaDot = 0, omega = 0, m0 = 0;
  double deltaN = 0, cuc = 0, cus = 0, crc = 0, crs = 0, cic = 0, cis = 0;
  double tRef = 0;  // toe or toa
};

// Earth-fixed position tk seconds from the reference time (table 20-IV).
std::array<double, 3> Position(const Orbit& o, double tk) {
  const double a = o.sqrtA * o.sqrtA;
  const double n = std::sqrt(kMu / (a * a * a)) + o.deltaN;
  const double m = o.m0 + n * tk;
  double ek = m;  // Newton's iteration on E - e sin E = M
  for (int i = 0; i < 20; ++i) ek -= (ek - o.e * std::sin(ek) - m) / (1 - o.e * std::cos(ek));
  const double nu = std::atan2(std::sqrt(1 - o.e * o.e) * std::sin(ek), std::cos(ek) - o.e);
  const double phi = nu + o.omega;
  const double u = phi + o.cus * std::sin(2 * phi) + o.cuc * std::cos(2 * phi);
  const double r = a * (1 - o.e * std::cos(ek)) + o.crs * std::sin(2 * phi) + o.crc * std::cos(2 * phi);
  const double inc = o.i0 + o.idot * tk + o.cis * std::sin(2 * phi) + o.cic * std::cos(2 * phi);
  const double om = o.omega0 + (o.omegaDot - kOmegaE) * tk - kOmegaE * o.tRef;
  const double x = r * std::cos(u), y = r * std::sin(u);
  return {x * std::cos(om) - y * std::cos(inc) * std::sin(om),
          x * std::sin(om) + y * std::cos(inc) * std::cos(om), y * std::sin(inc)};
}

// A week sent modulo 2^bits, made full near a known week.
int64_t Widen(int64_t sent, int bits, int64_t near) {
  const int64_t m = int64_t{1} << bits;
  int64_t d = (sent - near) % m;
  if (d < -m / 2) d += m;
  if (d >= m / 2) d -= m;
  return near + d;
}

struct Ephemeris {
  Orbit orbit;
  int64_t week = 0;
  double toc = 0, af0 = 0, af1 = 0, af2 = 0;
  int health = 0;
};

// Subframes 1 to 3 (figure 20-1 sheets 1 to 3, table 20-III).
Ephemeris DecodeEphemeris(const Subframe& s1, const Subframe& s2, const Subframe& s3, int64_t near) {
  Ephemeris e;
  e.week = Widen(s1.U(61, 70), 10, near);
  e.health = static_cast<int>(s1.U(77, 82));
  e.toc = s1.U(219, 234) * 16.0;
  e.af2 = s1.S(241, 248) * std::ldexp(1.0, -55);
  e.af1 = s1.S(249, 264) * std::ldexp(1.0, -43);
  e.af0 = s1.S(271, 292) * std::ldexp(1.0, -31);
  Orbit& o = e.orbit;
  o.crs = s2.S(69, 84) * std::ldexp(1.0, -5);
  o.deltaN = s2.S(91, 106) * std::ldexp(kPi, -43);
  o.m0 = s2.S2(107, 114, 121, 144) * std::ldexp(kPi, -31);
  o.cuc = s2.S(151, 166) * std::ldexp(1.0, -29);
  o.e = static_cast<double>((uint64_t{s2.U(167, 174)} << 24) | s2.U(181, 204)) * std::ldexp(1.0, -33);
  o.cus = s2.S(211, 226) * std::ldexp(1.0, -29);
  o.sqrtA = static_cast<double>((uint64_t{s2.U(227, 234)} << 24) | s2.U(241, 264)) * std::ldexp(1.0, -19);
  o.tRef = s2.U(271, 286) * 16.0;
  o.cic = s3.S(61, 76) * std::ldexp(1.0, -29);
  o.omega0 = s3.S2(77, 84, 91, 114) * std::ldexp(kPi, -31);
  o.cis = s3.S(121, 136) * std::ldexp(1.0, -29);
  o.i0 = s3.S2(137, 144, 151, 174) * std::ldexp(kPi, -31);
  o.crc = s3.S(181, 196) * std::ldexp(1.0, -5);
  o.omega = s3.S2(197, 204, 211, 234) * std::ldexp(kPi, -31);
  o.omegaDot = s3.S(241, 264) * std::ldexp(kPi, -43);
  o.idot = s3.S(279, 292) * std::ldexp(kPi, -43);
  return e;
}

struct Almanac {
  int svId = 0, health = 0;
  int toa = 0;  // 2^12 s
  Orbit orbit;
  double af0 = 0, af1 = 0;
};

// An almanac page (figure 20-1 sheet 3, table 20-VI).
Almanac DecodeAlmanac(const Subframe& s) {
  Almanac a;
  a.svId = static_cast<int>(s.U(63, 68));
  Orbit& o = a.orbit;
  o.e = s.U(69, 84) * std::ldexp(1.0, -21);
  a.toa = static_cast<int>(s.U(91, 98));
  o.tRef = a.toa * 4096.0;
  o.i0 = (0.30 + s.S(99, 114) * std::ldexp(1.0, -19)) * kPi;
  o.omegaDot = s.S(121, 136) * std::ldexp(kPi, -38);
  a.health = static_cast<int>(s.U(137, 144));
  o.sqrtA = s.U(151, 174) * std::ldexp(1.0, -11);
  o.omega0 = s.S(181, 204) * std::ldexp(kPi, -23);
  o.omega = s.S(211, 234) * std::ldexp(kPi, -23);
  o.m0 = s.S(241, 264) * std::ldexp(kPi, -23);
  a.af0 = s.S2(271, 278, 290, 292) * std::ldexp(1.0, -20);
  a.af1 = s.S(279, 289) * std::ldexp(1.0, -38);
  return a;
}

}  // namespace icd

struct SkyCase {
  const char* name;
  int64_t week;
  int64_t tow;       // the sky's time of week
  double toe;        // > 0: every ephemeris moved to this toe (and toc)
  bool sharedFile;   // the ephemerides of brdc0010.22n (week 2190)
};

void PrintTo(const SkyCase& c, std::ostream* os) { *os << "week " << c.name << " tow " << c.tow; }

// Weeks not multiples of 32 (where a 4096-s multiple of absolute time is not
// one within the week) and not multiples of 5 (where a page cycle counted
// from the GPS epoch starts mid-week).
constexpr SkyCase kSkies[] = {
    {"2190", 2190, 200000, 0, false},
    {"2191", 2191, 345600, 0, false},
    {"2401", 2401, 50000, 0, false},
    {"2403 late toe", 2403, 604790, 604784, false},  // toa clamps to 147 x 4096 s
    {"2190 broadcast", 2190, 6 * 86400 + 3600, 0, true},
};

class LnavAlmanac : public ::testing::TestWithParam<SkyCase> {
 protected:
  void SetUp() override {
    const SkyCase& c = GetParam();
    if (c.sharedFile) {
      const char* env = std::getenv("SKYTRACE_SHARED");
      const std::string nav = std::string(env && *env ? env : SIM_REPO_DIR "/../shared") + "/data/brdc0010.22n";
      sim::SimScenario sc;
      sc.startIsNow = false;
      sc.startWhole = c.week * icd::kWeek + c.tow;
      sc.ephemerisPath = nav;
      sim::SimGeodeticToEcef(48.1, 11.6, 520, sc.rxEcef);
      sim::SimWorld w;
      std::string error;
      ASSERT_TRUE(sim::SimWorldMake(sc, w, error)) << error;  // the shared data is always there
      src_ = w.lnav;
      return;
    }
    sim::SimNavSet set = sim::SimNominalConstellation(c.week * icd::kWeek + c.tow);
    for (sim::SimEphemeris& e : set.ephemerides) {
      // harmonic terms of a real orbit, which the almanac leaves out
      e.crs = -141.125 + 3 * e.prn;
      e.crc = 299.75 - 5 * e.prn;
      e.cuc = -7.36e-6;
      e.cus = 4.69e-6 + 1e-7 * e.prn;
      e.cic = 1.9557e-7;
      e.cis = -3.16e-8;
      if (c.toe > 0) e.toe = e.toc = c.toe;
      sim::SimEphemerisQuantise(e);
    }
    src_ = sim::SimLnavMakeSource(set.ephemerides, set.ionoUtc);
  }
  int64_t WeekStart() const { return GetParam().week * icd::kWeek / 6; }  // subframe number
  // Any PRN's message carries the same pages; PRN 1's is read.
  icd::Subframe Read(int prn, int64_t n) {
    icd::Subframe s = icd::Read(src_, prn, n);
    EXPECT_TRUE(s.parity) << "subframe " << n;
    return s;
  }
  int FirstPrn() const {
    for (const auto& e : src_.ephemeris) {
      if (e.prn != 0) return e.prn;
    }
    return 1;
  }
  sim::SimLnavSource src_;
};

TEST_P(LnavAlmanac, PageOneStartsEveryWeek) {
  const int prn = FirstPrn();
  const int64_t s0 = WeekStart();
  // The week's first subframe is subframe 1 with TOW count 1 (the next
  // subframe's start); the last of the previous week counts 0 for it.
  EXPECT_EQ(Read(prn, s0).U(31, 47), 1u);
  EXPECT_EQ(Read(prn, s0).U(50, 52), 1u);
  EXPECT_EQ(Read(prn, s0 - 1).U(31, 47), 0u);
  EXPECT_EQ(Read(prn, s0 - 1).U(50, 52), 5u);
  // Two page cycles from the week's start: subframe 5 page p < 25 is the
  // almanac of SV p (or a dummy SV 0), page 25 is SV ID 51; subframe 4 page 1
  // is SV ID 57, page 18 (ionosphere and UTC) 56, page 25 63.
  for (int64_t frame = 0; frame < 50; ++frame) {
    const int page = static_cast<int>(frame % 25) + 1;
    const icd::Subframe s4 = Read(prn, s0 + frame * 5 + 3);
    const icd::Subframe s5 = Read(prn, s0 + frame * 5 + 4);
    EXPECT_EQ(s4.U(61, 62), 1u);  // data ID
    const uint32_t sv5 = s5.U(63, 68);
    if (page == 25) {
      EXPECT_EQ(sv5, 51u) << "frame " << frame;
    } else {
      const bool present = src_.ephemeris[static_cast<size_t>(page - 1)].prn != 0;
      EXPECT_EQ(sv5, present ? static_cast<uint32_t>(page) : 0u) << "frame " << frame;
    }
    const uint32_t sv4 = s4.U(63, 68);
    if (page == 1) {
      EXPECT_EQ(sv4, 57u) << "frame " << frame;
    } else if (page == 18) {
      EXPECT_EQ(sv4, 56u) << "frame " << frame;
    } else if (page == 25) {
      EXPECT_EQ(sv4, 63u) << "frame " << frame;
    }
  }
  // The previous week ended after 20160 frames, 806 cycles and 10 pages.
  EXPECT_EQ(Read(prn, s0 - 1).U(63, 68), src_.ephemeris[9].prn != 0 ? 10u : 0u);
}

TEST_P(LnavAlmanac, HowAntiSpoofFlagAgreesWithPageTwentyFive) {
  const int prn = FirstPrn();
  const int64_t s0 = WeekStart();
  // subframe 4 page 25: four configuration bits per SV from bit 69, data bits
  // only (parity skipped), MSB the A-S flag
  const icd::Subframe p25 = Read(prn, s0 + 24 * 5 + 3);
  ASSERT_EQ(p25.U(63, 68), 63u);
  std::vector<uint32_t> dataBits;
  for (int word = 3; word <= 10; ++word) {
    for (int b = 1; b <= 24; ++b) dataBits.push_back(p25.Bit((word - 1) * 30 + b));
  }
  for (int sv = 1; sv <= 32; ++sv) {
    const uint32_t antiSpoof = dataBits[static_cast<size_t>(8 + (sv - 1) * 4)];
    EXPECT_EQ(antiSpoof, 1u) << "SV " << sv;
  }
  for (int64_t n = s0; n < s0 + 125; ++n) {
    const icd::Subframe s = Read(prn, n);
    EXPECT_EQ(s.U(49, 49), 1u) << "HOW of subframe " << n;
  }
}

TEST_P(LnavAlmanac, DecodedAlmanacMatchesTheEphemerisAtToa) {
  const int64_t week = GetParam().week;
  const int64_t s0 = WeekStart();
  const int reader = FirstPrn();
  // toa and WNa of subframe 5 page 25 (figure 20-1 sheet 4)
  const icd::Subframe p25 = Read(reader, s0 + 24 * 5 + 4);
  ASSERT_EQ(p25.U(63, 68), 51u);
  const int toa = static_cast<int>(p25.U(69, 76));
  const int64_t wna = icd::Widen(p25.U(77, 84), 8, week);
  const int64_t toaAbs = wna * icd::kWeek + toa * 4096;
  ASSERT_LT(toa * 4096, icd::kWeek);
  // the almanac's epoch lies near the sky's time (within the fit of its ephemerides)
  EXPECT_LT(std::llabs(toaAbs - (week * icd::kWeek + GetParam().tow)), 4 * 3600 + 4096);
  // pages holding each SV's almanac: subframe 5 pages 1-24, subframe 4
  // pages 2-5 and 7-10 (SV 25-32)
  auto pageOf = [&](int sv) -> int64_t {
    static constexpr int kFourPages[8] = {2, 3, 4, 5, 7, 8, 9, 10};
    if (sv <= 24) return s0 + (sv - 1) * 5 + 4;
    return s0 + (kFourPages[sv - 25] - 1) * 5 + 3;
  };
  int compared = 0;
  double worst = 0;
  for (int sv = 1; sv <= 32; ++sv) {
    const icd::Subframe page = Read(reader, pageOf(sv));
    const icd::Almanac alm = icd::DecodeAlmanac(page);
    if (src_.ephemeris[static_cast<size_t>(sv - 1)].prn == 0) {
      EXPECT_EQ(alm.svId, 0) << "SV " << sv << ": a dummy page";
      continue;
    }
    SCOPED_TRACE("SV " + std::to_string(sv));
    ASSERT_EQ(alm.svId, sv);
    EXPECT_EQ(alm.toa, toa);  // one reference time for the whole almanac
    // the SV's own ephemeris, from its own subframes 1 to 3
    const int64_t frame = s0;  // the week's first frame
    const icd::Ephemeris eph = icd::DecodeEphemeris(Read(sv, frame), Read(sv, frame + 1), Read(sv, frame + 2), week);
    EXPECT_EQ(alm.health != 0, eph.health != 0);
    const double tk = static_cast<double>(toaAbs - eph.week * icd::kWeek) - eph.orbit.tRef;
    ASSERT_LT(std::fabs(tk), 6 * 3600.0);
    const std::array<double, 3> truth = icd::Position(eph.orbit, tk);
    const std::array<double, 3> fromAlmanac = icd::Position(alm.orbit, 0.0);
    const double d = std::hypot(truth[0] - fromAlmanac[0], truth[1] - fromAlmanac[1], truth[2] - fromAlmanac[2]);
    // The almanac leaves out the harmonic terms (a few hundred metres) and
    // rounds M0, Omega0, omega to 2^-23 semicircles (10 m at GPS radius).
    EXPECT_LT(d, 2000.0);
    worst = std::max(worst, d);
    // its clock at toa: the ephemeris clock polynomial there, within the
    // almanac's resolution (2^-20 s, 2^-38 s/s)
    const double tc = static_cast<double>(toaAbs - eph.week * icd::kWeek) - eph.toc;
    EXPECT_NEAR(alm.af0, eph.af0 + eph.af1 * tc + eph.af2 * tc * tc, std::ldexp(1.0, -20));
    EXPECT_NEAR(alm.af1, eph.af1, std::ldexp(1.0, -38));
    ++compared;
  }
  EXPECT_GE(compared, 24);
  RecordProperty("worst_almanac_error_m", testing::PrintToString(worst));
}

INSTANTIATE_TEST_SUITE_P(Weeks, LnavAlmanac, ::testing::ValuesIn(kSkies),
                         [](const ::testing::TestParamInfo<SkyCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return "Week" + n;
                         });

}  // namespace
