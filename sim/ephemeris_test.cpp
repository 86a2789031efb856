/*
 * Covers the ephemeris code from files to orbits. The fixture tests write a nominal constellation
 * into a temporary directory, read it back, and then feed the reader wrong headers and records
 * with one damaged field. The remaining tests need no files: they check the selection by fit
 * interval at its exact limits, the orbit against Kepler's radius and the vis-viva speed, and the
 * wrapping of angles at pi.
 */
#include "sim/ephemeris.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Gives each test its own directory, so the fixed file names inside cannot collide between test
// processes running at once.
class NavFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/simnavXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(NavFiles, WrittenSetReadsBackExactly) {
  // The time of week is 264200 s, so toe becomes 36 * 7200 = 259200.
  sim::SimNavSet set = sim::SimNominalConstellation(int64_t{2400} * 604800 + 86400 * 3 + 5000);
  // The nominal set leaves these harmonic terms and the fit flag at 0, where a lost or swapped
  // field could go unseen. The cic value is a decimal form of 105 * 2^-29.
  set.ephemerides[4].crs = -141.125;
  set.ephemerides[4].cic = 1.955777406693e-07;
  set.ephemerides[4].fitFlag = 1;
  set.ephemerides[4].health = 0;
  const std::string path = dir_ + "/set.nav";
  std::string error;
  ASSERT_TRUE(sim::SimRinexNavWrite(path, set, error)) << error;
  sim::SimNavSet back;
  ASSERT_TRUE(sim::SimRinexNavRead(path, back, error)) << error;
  ASSERT_EQ(back.ephemerides.size(), set.ephemerides.size());
  for (size_t i = 0; i < set.ephemerides.size(); ++i) {
    sim::SimEphemeris a = set.ephemerides[i];
    // The reader quantises what it reads, so the expected record needs the same rounding; the
    // decimal cic set above is not exactly on the grid.
    sim::SimEphemerisQuantise(a);
    const sim::SimEphemeris& b = back.ephemerides[i];
    SCOPED_TRACE(a.prn);
    EXPECT_EQ(a.prn, b.prn);
    EXPECT_EQ(a.week, b.week);
    EXPECT_EQ(a.iodc, b.iodc);
    EXPECT_EQ(a.fitFlag, b.fitFlag);
    EXPECT_DOUBLE_EQ(a.toe, b.toe);
    EXPECT_DOUBLE_EQ(a.toc, b.toc);
    EXPECT_DOUBLE_EQ(a.sqrtA, b.sqrtA);
    EXPECT_DOUBLE_EQ(a.m0, b.m0);
    EXPECT_DOUBLE_EQ(a.omega0, b.omega0);
    EXPECT_DOUBLE_EQ(a.crs, b.crs);
    EXPECT_DOUBLE_EQ(a.cic, b.cic);
    EXPECT_DOUBLE_EQ(a.af0, b.af0);
    EXPECT_DOUBLE_EQ(a.tgd, b.tgd);
  }
  // the header's fixed fields hold five significant digits
  EXPECT_NEAR(back.ionoUtc.alpha[0], set.ionoUtc.alpha[0], 1e-4 * std::fabs(set.ionoUtc.alpha[0]));
  // -196608 is written as -1.9661E+05, which is 2 off; the tolerance allows about 20.
  EXPECT_NEAR(back.ionoUtc.beta[2], set.ionoUtc.beta[2], 1e-4 * std::fabs(set.ionoUtc.beta[2]));
  EXPECT_EQ(back.ionoUtc.leapSeconds, 18);
}

TEST_F(NavFiles, RefusesWhatIsNotANavigationFile) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each case gets one step further than the one before: wrong type letter, a header that never
  // ends, a complete header with no record after it.
  const Case cases[] = {
      {"     2.11           O: OBSERVATION DATA                     RINEX VERSION / TYPE\n",
       "not a GPS navigation file"},
      {"     2              N: GPS NAV DATA                         RINEX VERSION / TYPE\n",
       "no END OF HEADER"},
      {"     2              N: GPS NAV DATA                         RINEX VERSION / TYPE\n"
       "                                                            END OF HEADER\n",
       "no ephemeris"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/bad.nav";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the reader opens the file.
    std::ofstream(path) << c.text;
    sim::SimNavSet set;
    std::string error;
    EXPECT_FALSE(sim::SimRinexNavRead(path, set, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  sim::SimNavSet set;
  std::string error;
  EXPECT_FALSE(sim::SimRinexNavRead(dir_ + "/missing.nav", set, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// Integer fields of a record out of range (or not numbers) are refused before
// they are converted: a cast of them would be undefined.
TEST_F(NavFiles, RefusesIntegerFieldsOutOfRange) {
  sim::SimNavSet set = sim::SimNominalConstellation(int64_t{2400} * 604800 + 86400);
  // One record is enough, and its eight lines then directly follow the header.
  set.ephemerides.resize(1);
  const std::string good = dir_ + "/good.nav";
  std::string error;
  ASSERT_TRUE(sim::SimRinexNavWrite(good, set, error)) << error;
  std::vector<std::string> lines;
  {
    std::ifstream in(good);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  size_t first = 0;  // the record's first line
  while (first < lines.size() && lines[first].find("END OF HEADER") == std::string::npos) ++first;
  // Steps from the END OF HEADER line to the record's first line, so that a case's line number
  // counts from the epoch line as 0.
  ++first;
  ASSERT_LT(first + 7, lines.size());
  // (line of the record, column, width, text); orbit lines hold four 19-column
  // fields from column 3
  struct Case {
    int line;
    size_t column, width;
    const char* text;
    const char* what;
  };
  const Case cases[] = {
      {5, 3 + 19 * 2, 19, "9.999999999999D+99", "week beyond int"},
      {5, 3 + 19 * 2, 19, "NaN", "week not a number"},
      {5, 3 + 19 * 2, 19, "-1.000000000000D+00", "negative week"},
      {1, 3, 19, "1.000000000000D+10", "IODE beyond a byte"},
      {6, 3 + 19 * 1, 19, "-3.000000000000D+09", "health beyond int"},
      {6, 3 + 19 * 3, 19, "4.096000000000D+03", "IODC beyond 10 bits"},
      {0, 5, 3, " 13", "month 13"},
      {0, 11, 3, " 24", "hour 24"},
      {3, 3, 19, "6.048000000000D+05", "toe past the week"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> bad = lines;
    std::string& l = bad[first + static_cast<size_t>(c.line)];
    // Short lines are padded first: replace throws when the column lies past the end, and a field
    // cut short would shift the text.
    if (l.size() < c.column + c.width) l.resize(c.column + c.width, ' ');
    const std::string text(c.text);
    // The new text fills exactly the old width, so the neighbouring fields keep their columns. No
    // text may be longer than its width, or the unsigned subtraction wraps.
    l.replace(c.column, c.width, std::string(c.width - text.size(), ' ') + text);  // right-aligned
    const std::string path = dir_ + "/bad.nav";
    {
      std::ofstream out(path);
      for (const std::string& x : bad) out << x << "\n";
    }
    sim::SimNavSet back;
    EXPECT_FALSE(sim::SimRinexNavRead(path, back, error)) << c.what;
    EXPECT_NE(error.find("bad record"), std::string::npos) << c.what << ": " << error;
  }
  // the unchanged file still reads
  sim::SimNavSet back;
  // Shows that the refusals above come from the replaced fields and not from the way the file was
  // built.
  EXPECT_TRUE(sim::SimRinexNavRead(good, back, error)) << error;
}

TEST(Ephemeris, SelectsTheNearestEphemerisWithinItsFit) {
  sim::SimNavSet set;
  // Three toes 2 hours apart for one PRN, so neighbouring fit intervals overlap and the nearest
  // must win inside them.
  for (double toe : {0.0, 7200.0, 14400.0}) {
    sim::SimEphemeris e;
    e.prn = 3;
    e.week = 2400;
    e.toe = e.toc = toe;
    e.sqrtA = 5153;
    set.ephemerides.push_back(e);
  }
  const int64_t week = int64_t{2400} * 604800;
  auto pick = [&](int64_t t) {
    const auto s = sim::SimNavSelect(set, week + t);
    // -1 stands for "nothing selected"; no toe of the set is negative.
    return s.empty() ? -1.0 : s[0].toe;
  };
  EXPECT_EQ(pick(100), 0.0);
  // 5000 s is 2200 from toe 7200 but 5000 from toe 0, and both are within 7200.
  EXPECT_EQ(pick(5000), 7200.0);
  // a 4-hour fit interval reaches 2 h either side of toe, not 4 h
  EXPECT_EQ(pick(14400 + 2 * 3600), 14400.0);
  EXPECT_EQ(pick(14400 + 2 * 3600 + 1), -1.0);
  EXPECT_EQ(pick(14400 + 4 * 3600), -1.0);
  EXPECT_EQ(pick(-2 * 3600), 0.0);
  EXPECT_EQ(pick(-2 * 3600 - 1), -1.0);  // the previous week is too far
  // One second past the last interval the PRN is reported as uncovered, the counterpart of the
  // empty selection above.
  EXPECT_EQ(sim::SimNavUncovered(set, week + 14400 + 2 * 3600 + 1), std::vector<int>{3});
  EXPECT_TRUE(sim::SimNavUncovered(set, week + 100).empty());
  // the fit flag announces at least 6 hours: 3 h either side
  for (auto& e : set.ephemerides) e.fitFlag = 1;
  EXPECT_EQ(pick(14400 + 3 * 3600), 14400.0);
  EXPECT_EQ(pick(14400 + 3 * 3600 + 1), -1.0);
  sim::SimNavShiftWeeks(set, 3);
  EXPECT_EQ(set.ephemerides[0].week, 2403);
}

TEST(Ephemeris, OrbitKeepsKeplersRadiusAndSpeed) {
  // a nominal orbit: radius a(1 - e cos E), speed from vis-viva in the
  // inertial frame (Earth-fixed speed adds at most omega x r)
  const sim::SimNavSet set = sim::SimNominalConstellation(int64_t{2400} * 604800 + 30000);
  for (const sim::SimEphemeris& e : set.ephemerides) {
    // toe is 28800 here, so the state is taken 2200.25 s after it.
    const sim::SimSatState s = sim::SimEphemerisState(e, int64_t{2400} * 604800 + 31000, 0.25);
    const double r = std::sqrt(s.pos[0] * s.pos[0] + s.pos[1] * s.pos[1] + s.pos[2] * s.pos[2]);
    const double a = e.sqrtA * e.sqrtA;
    // The harmonic radius terms are 0 in the nominal set, so r has to stay between perigee and
    // apogee; 1 m is left for rounding.
    EXPECT_GT(r, a * (1 - e.e) - 1);
    EXPECT_LT(r, a * (1 + e.e) + 1);
    // inertial velocity: add back the Earth's rotation
    const double vx = s.vel[0] - sim::kOmegaEarth * s.pos[1];
    const double vy = s.vel[1] + sim::kOmegaEarth * s.pos[0];
    const double v2 = vx * vx + vy * vy + s.vel[2] * s.vel[2];
    // deltaN and omegaDot would each shift v2 by roughly 900, but their effects nearly cancel:
    // 4.5e-9 - 8e-9 * cos(55 degrees) is about -0.09e-9 rad/s. Changing only one of them in the
    // constellation would break this tolerance.
    EXPECT_NEAR(v2, sim::kMu * (2 / r - 1 / a), 50.0);  // m^2/s^2 of about 1.5e7
    // af0 reaches 3e-5 s at most, and the relativity term adds only about 1e-8.
    EXPECT_LT(std::fabs(s.clock), 1e-4);
  }
}

// The angles' broadcast fields are signed fractions of a semicircle in
// [-1, 1): an angle at or just below +pi goes out as -pi, and every angle of
// the nominal constellation (one plane sits at 180 degrees) lies in range.
TEST(Ephemeris, AnglesLieInTheBroadcastRange) {
  // One step of the broadcast angle, 2^-31 semicircles, in radians.
  const double lsb = std::ldexp(sim::kGpsPi, -31);
  struct Case {
    double in, out;
  } cases[] = {
      {sim::kGpsPi, -sim::kGpsPi},
      {sim::kGpsPi - 0.4 * lsb, -sim::kGpsPi},
      {-sim::kGpsPi, -sim::kGpsPi},
      {sim::kGpsPi - lsb, sim::kGpsPi - lsb},
      {3 * sim::kGpsPi / 2, -sim::kGpsPi / 2},
      {0.5, std::nearbyint(0.5 / lsb) * lsb},
  };
  // One input goes through three angle fields. An angle 0.4 steps below pi rounds up to pi and
  // wraps, while one full step below is the largest value that stays positive.
  for (const Case& c : cases) {
    sim::SimEphemeris e{};
    e.m0 = e.omega0 = e.omega = c.in;
    sim::SimEphemerisQuantise(e);
    SCOPED_TRACE(c.in);
    EXPECT_DOUBLE_EQ(e.m0, c.out);
    EXPECT_DOUBLE_EQ(e.omega0, c.out);
    EXPECT_DOUBLE_EQ(e.omega, c.out);
  }
  int atPi = 0;
  const sim::SimNavSet set = sim::SimNominalConstellation(int64_t{2400} * 604800 + 30000);
  for (const sim::SimEphemeris& e : set.ephemerides) {
    for (double a : {e.m0, e.omega0, e.i0, e.omega}) {
      EXPECT_GE(a, -sim::kGpsPi);
      EXPECT_LT(a, sim::kGpsPi);
    }
    if (e.omega0 == -sim::kGpsPi) ++atPi;
  }
  // The plane at 180 degrees has five satellites, and each must come out as exactly -pi.
  EXPECT_EQ(atPi, 5);
}

}  // namespace
