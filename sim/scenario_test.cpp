/*
 * Checks the path from scenario text or hand-filled fields, through a world, to the truth at
 * chosen receiver times. Text goes through SimScenarioParse, a world is made by SimWorldMake, and
 * SimTruthAt, SimSatelliteAt and SimReceiverAt are then compared with geometry worked out by hand
 * or with one another. Tests of the receiver's motion alone need no world. The fixture writes its
 * own navigation file, so the limits on a record's age can be tested to the second, while one test
 * reads a shared broadcast file and fails without it.
 */
#include "sim/scenario.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace {

// An unset or empty variable falls back to the directory beside the project. The + binds tighter
// than the ?:, so a directory taken from the environment is used as it is, without the suffix.
std::string SharedFile(const std::string& name) {
  const char* env = std::getenv("SKYTRACE_SHARED");
  const std::string dir = env && *env ? env : std::string(SIM_REPO_DIR) + "/../shared";
  return dir + "/" + name;
}
// Opens the file for reading, so one that exists but can't be read counts as missing too.
bool Exists(const std::string& p) { return std::ifstream(p).good(); }

TEST(ScenarioParse, ReadsEveryKey) {
  sim::SimScenario sc;
  std::string error;
  ASSERT_TRUE(sim::SimScenarioParse(
      "# comment\nstart = 2400 345600\nposition = 48.1 11.6 520\nclock_offset = 1e-4\n"
      "clock_drift = 0.5\nclock_drift_rate = 0.1\ncn0 = elevation 50 36\ncn0.7 = 41\n"
      "elevation_mask = 10\nionosphere = off\ntroposphere = on\nnoise = off\n"
      "satellites = 3 7 12\ninterferer = 1200 70\nseed = 9\nduration = 30\n"
      "ephemeris = nominal\n",
      "", sc, error))
      << error;
  // Week and second of week become one count: 2400 * 604800 + 345600 = 1451865600 s since the GPS
  // epoch.
  EXPECT_EQ(sc.startWhole, int64_t{2400} * 604800 + 345600);
  EXPECT_FALSE(sc.startIsNow);
  EXPECT_DOUBLE_EQ(sc.clockOffset, 1e-4);
  EXPECT_TRUE(sc.cn0ByElevation);
  // PRN 7 has its own cn0.7 line, which must win over the elevation rule. The line from 36 at the
  // horizon to 50 at the zenith would give about 37.6 dB-Hz at 10 degrees, so 41 can come only
  // from the override.
  EXPECT_DOUBLE_EQ(sim::SimCn0(sc, 7, 10), 41);
  EXPECT_DOUBLE_EQ(sim::SimCn0(sc, 3, 90), 50);
  EXPECT_DOUBLE_EQ(sim::SimCn0(sc, 3, 0), 36);
  EXPECT_FALSE(sc.ionosphere);
  EXPECT_FALSE(sc.noise);
  EXPECT_EQ(sc.onlyPrns.size(), 3u);
  EXPECT_DOUBLE_EQ(sc.interfererHz, 1200);
  double lat, lon, h;
  // The position is kept as ECEF, so the way back tests both conversions. The 1e-9 degrees allowed
  // are about 0.1 mm on the ground.
  sim::SimEcefToGeodetic(sc.rxEcef, &lat, &lon, &h);
  EXPECT_NEAR(lat, 48.1, 1e-9);
  EXPECT_NEAR(lon, 11.6, 1e-9);
  EXPECT_NEAR(h, 520, 1e-6);
}

TEST(ScenarioParse, RefusesBadLinesWithTheirNumber) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Where a case has a valid position first, the second or third line alone can cause the refusal.
  // Faults of the text as a whole, such as no position or a circle together with waypoints, are
  // expected without a line number.
  const Case cases[] = {
      {"position = 48 11 0\nfoo = 1\n", "line 2: unknown key 'foo'"},
      {"position = 48 11\n", "line 1: position: lat lon height"},
      {"position = 48 11 0\nstart = yesterday\n", "line 2: start"},
      // numbers out of range are refused before they are converted
      {"position = 48 11 0\nstart = 1e300 0\n", "line 2: start"},
      {"position = 48 11 0\nstart = 2022-01-01 25:00:00\n", "line 2: start"},
      {"position = 48 11 0\nstart = 2022-01-01 10:00:1e300\n", "line 2: start"},
      {"position = 48 11 0\nseed = 1e300\n", "line 2: seed"},
      {"position = 48 11 0\nionosphere = maybe\n", "line 2: ionosphere"},
      {"position = 48 11 0\nsatellites = 40\n", "line 2: satellites"},
      {"position = 48 11 0\njust words\n", "line 2: expected key = value"},
      {"position = 48 11 0\noutage = 10\n", "line 2: outage"},
      {"position = 48 11 0\noutage = 10 0\n", "line 2: outage"},
      {"position = 48 11 0\noutage = -1 8\n", "line 2: outage"},
      {"start = now\n", "no position"},
      {"position = 48 11 0\ncircle = 100 7.8\n", "line 2: circle"},
      {"position = 48 11 0\ncircle = 0 7.8 1\n", "line 2: circle"},
      {"position = 48 11 0\ncircle = 100 7.8 1\nwaypoint = 48 11.1 0 5\n", "circle and waypoint"},
      {"position = 48 11 0\nacceleration = 0\n", "line 2: acceleration"},
      {"position = 48 11 0\nacceleration = fast\n", "line 2: acceleration"},
  };
  for (const Case& c : cases) {
    sim::SimScenario sc;
    std::string error;
    EXPECT_FALSE(sim::SimScenarioParse(c.text, "", sc, error)) << c.text;
    // rfind with position 0 matches only at the very start, so this is a prefix test: the parser
    // may add detail after the expected words, but nothing before them.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
  }
}

// Within the outage no satellite is in view, and the sky comes back whole at
// its end (the window is half open).
TEST(ScenarioWorld, AnOutageSilencesEverySatelliteForItsWindowOnly) {
  sim::SimScenario sc;
  std::string error;
  ASSERT_TRUE(sim::SimScenarioParse("start = 2400 123456\nposition = 48.1 11.6 520\noutage = 15 8\n", "", sc, error))
      << error;
  EXPECT_DOUBLE_EQ(sc.outageStart, 15);
  EXPECT_DOUBLE_EQ(sc.outageDuration, 8);
  sim::SimWorld w;
  ASSERT_TRUE(sim::SimWorldMake(sc, w, error)) << error;
  // Taken 1 ms before the outage starts, as the count to return to. Comparing it with the count at
  // 23 s relies on no satellite crossing the elevation mask in those 8 s.
  const size_t before = sim::SimTruthAt(w, 14.999, nullptr).size();
  EXPECT_GE(before, 6u);
  for (double t : {15.0, 19.0, 22.999}) EXPECT_TRUE(sim::SimTruthAt(w, t, nullptr).empty()) << t;
  // 15 + 8 = 23 s is the first instant outside the window, so a closed interval would fail here.
  EXPECT_EQ(sim::SimTruthAt(w, 23.0, nullptr).size(), before);
  sim::SimRxTruth rx{};
  sim::SimTruthAt(w, 19.0, &rx);
  EXPECT_NE(rx.pos[0], 0.0);  // the receiver's own truth stays
}

TEST(ScenarioWorld, NominalSkyHasEnoughSatellitesAnywhere) {
  // The latitudes reach from near one pole to near the other, and the times below span over five
  // hours, so the satellites move far along their orbits between the checks.
  for (double lat : {-80.0, -30.0, 0.0, 45.0, 80.0}) {
    sim::SimScenario sc;
    sc.startIsNow = false;
    sc.startWhole = int64_t{2400} * 604800 + 123456;
    sim::SimGeodeticToEcef(lat, 20.0, 100.0, sc.rxEcef);
    sim::SimWorld w;
    std::string error;
    ASSERT_TRUE(sim::SimWorldMake(sc, w, error)) << error;
    EXPECT_GE(w.satellites.size(), 24u);
    for (double t : {0.0, 3000.0, 20000.0}) {
      EXPECT_GE(sim::SimTruthAt(w, t, nullptr).size(), 6u) << lat << " " << t;
    }
    // A value under 256 fits in the 8 bits that the IODE has in the LNAV message, so the 10-bit
    // IODC and the IODE can agree.
    for (const auto& e : w.satellites) EXPECT_LT(e.iodc, 256);
  }
}

TEST(ScenarioWorld, FileMovedByWeeksKeepsTheGeometry) {
  // The shared data is always beside the project: a missing file fails.
  const std::string nav = SharedFile("data/brdc0010.22n");
  ASSERT_TRUE(Exists(nav)) << nav << " missing";
  // Makes the same second of the week in any week. The lambda returns a value, so it must use
  // EXPECT, as ASSERT works only in functions returning void; after a failure the callers go on
  // with an unfinished world.
  auto make = [&](int week) {
    sim::SimScenario sc;
    sc.startIsNow = false;
    // Day 6 at 01:00, a Saturday, since GPS weeks start on Sunday. In week 2190 that is 1 January
    // 2022, the day in the file's name; week 2400 asks for the same hour 210 weeks later.
    sc.startWhole = int64_t{week} * 604800 + 6 * 86400 + 3600;
    sc.ephemerisPath = nav;
    sim::SimGeodeticToEcef(48.1, 11.6, 520, sc.rxEcef);
    sim::SimWorld w;
    std::string error;
    EXPECT_TRUE(sim::SimWorldMake(sc, w, error)) << error;
    return w;
  };
  const sim::SimWorld a = make(2190);
  const sim::SimWorld b = make(2400);
  const auto ta = sim::SimTruthAt(a, 10.0, nullptr);
  const auto tb = sim::SimTruthAt(b, 10.0, nullptr);
  ASSERT_EQ(ta.size(), tb.size());
  ASSERT_GE(ta.size(), 6u);
  // Pairs the two lists by index, which works because the truth comes in PRN order; the PRN check
  // catches a satellite present in only one of them.
  for (size_t i = 0; i < ta.size(); ++i) {
    EXPECT_EQ(ta[i].prn, tb[i].prn);
    EXPECT_NEAR(ta[i].elevation, tb[i].elevation, 1e-9);
    EXPECT_NEAR(ta[i].range, tb[i].range, 1e-6);
  }
  EXPECT_EQ(b.satellites.front().week, 2400);
  EXPECT_TRUE(b.warning.empty()) << b.warning;
  // outside the file's hours there is no ephemeris, and the error says so
  sim::SimScenario late;
  late.startIsNow = false;
  // Tuesday 00:00 is days away from Saturday's records in whichever week they are placed, so
  // moving the file by whole weeks can't help.
  late.startWhole = int64_t{2400} * 604800 + 2 * 86400;
  late.ephemerisPath = nav;
  sim::SimGeodeticToEcef(48.1, 11.6, 520, late.rxEcef);
  sim::SimWorld w;
  std::string error;
  EXPECT_FALSE(sim::SimWorldMake(late, w, error));
  EXPECT_NE(error.find("no usable ephemeris"), std::string::npos);
}

// A file of our own making: which records a start can use, independent of
// the shared data.
class ScenarioOwnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array. Each test
    // gets a directory of its own, which TearDown removes with its contents.
    char tmpl[] = "/tmp/simscnXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // The nominal set at 2400/36000 (toe 36000), PRN 5's toe moved by shift s.
  std::string Write(double shift) {
    sim::SimNavSet set = sim::SimNominalConstellation(int64_t{2400} * 604800 + 36000);
    for (auto& e : set.ephemerides) {
      // The right side is read before either field is written, so toe and toc both end at the old
      // toe plus shift, and the record's orbit and clock keep one reference time.
      if (e.prn == 5) e.toe = e.toc = e.toe + shift;
    }
    const std::string path = dir_ + "/own.nav";
    std::string error;
    EXPECT_TRUE(sim::SimRinexNavWrite(path, set, error)) << error;
    return path;
  }
  // Hands back the result instead of asserting it, because the tests need refusals as well as
  // successes.
  bool Make(const std::string& nav, int64_t tow, sim::SimWorld* w, std::string* error) {
    sim::SimScenario sc;
    sc.startIsNow = false;
    sc.startWhole = int64_t{2400} * 604800 + tow;
    sc.ephemerisPath = nav;
    sim::SimGeodeticToEcef(48.1, 11.6, 520, sc.rxEcef);
    return sim::SimWorldMake(sc, *w, *error);
  }
  std::string dir_;
};

TEST_F(ScenarioOwnFile, SatellitesOutsideTheirFitIntervalAreLeftOutWithAWarning) {
  // PRN 5's toe becomes 36000 + 10800 = 46800. A start at 36000 is 3 h from it and leaves it out;
  // a start at 39600 is exactly 2 h before it and must take it in, so the limit itself is allowed.
  const std::string nav = Write(3 * 3600.0);  // PRN 5's toe 3 h after the others
  sim::SimWorld w;
  std::string error;
  ASSERT_TRUE(Make(nav, 36000, &w, &error)) << error;
  for (const auto& e : w.satellites) EXPECT_NE(e.prn, 5);
  EXPECT_EQ(w.satellites.size(), 29u);
  EXPECT_NE(w.warning.find("PRN 5 "), std::string::npos) << w.warning;
  EXPECT_NE(w.warning.find("fit interval"), std::string::npos) << w.warning;
  // an hour later every satellite is within 2 h of its toe
  ASSERT_TRUE(Make(nav, 36000 + 3600, &w, &error)) << error;
  EXPECT_EQ(w.satellites.size(), 30u);
  // The same world is filled a second time, so this also shows that the earlier warning doesn't
  // survive a new call.
  EXPECT_TRUE(w.warning.empty()) << w.warning;
}

TEST_F(ScenarioOwnFile, NoRecordWithinTheFitIntervalIsAnError) {
  const std::string nav = Write(0);
  sim::SimWorld w;
  std::string error;
  // The toe of every record is 36000, so this start is 16 s past the 2 h limit and leaves nothing
  // to use. The last check, at exactly 2 h, must succeed.
  EXPECT_FALSE(Make(nav, 36000 + 2 * 3600 + 16, &w, &error));
  EXPECT_NE(error.find("no usable ephemeris"), std::string::npos) << error;
  EXPECT_TRUE(Make(nav, 36000 + 2 * 3600, &w, &error)) << error;
}

TEST(ScenarioTruth, ObservablesAreConsistent) {
  sim::SimScenario sc;
  sc.startIsNow = false;
  sc.startWhole = int64_t{2400} * 604800 + 50000;
  sc.clockOffset = 2.5e-4;
  sc.clockDriftPpm = 0.8;
  sim::SimGeodeticToEcef(-33.9, 151.2, 40, sc.rxEcef);
  sim::SimWorld w;
  std::string error;
  ASSERT_TRUE(sim::SimWorldMake(sc, w, error)) << error;
  sim::SimRxTruth rx{};
  const auto sats = sim::SimTruthAt(w, 5.0, &rx);
  ASSERT_FALSE(sats.empty());
  // 0.8 ppm over 5 s adds 4e-6 s, giving 2.54e-4 s.
  EXPECT_NEAR(rx.clockOffset, 2.5e-4 + 0.8e-6 * 5.0, 1e-9);
  for (const auto& s : sats) {
    SCOPED_TRACE(s.prn);
    EXPECT_GE(s.elevation, sc.elevationMaskDeg);
    // A receiver clock that is ahead lengthens the pseudorange and a satellite clock that is ahead
    // shortens it. The receiver's 2.54e-4 s alone is about 76 km, so once range and clocks are
    // taken off, only the two atmospheric delays may remain.
    const double clocks = sim::kSpeedOfLight * (rx.clockOffset - s.clock);
    EXPECT_NEAR(s.pseudorange - s.range - clocks, s.iono + s.tropo, 1e-3);
    EXPECT_GT(s.iono, 0.5);
    EXPECT_GT(s.tropo, 2.0);
    // Doppler against the pseudorange change over one second
    sim::SimSatTruth later{};
    // The truth names its satellite only by PRN, so the ephemeris for the second instant has to be
    // looked up.
    const sim::SimEphemeris* eph = nullptr;
    for (const auto& e : w.satellites) {
      if (e.prn == s.prn) eph = &e;
    }
    ASSERT_NE(eph, nullptr);
    ASSERT_TRUE(sim::SimSatelliteAt(w, *eph, 6.0, later));
    const double rate = later.pseudorange - s.pseudorange;
    // A growing range lowers the received frequency, hence the minus sign; 1 m/s is about 5.26 Hz
    // at L1. The change over a second is a mean rate, so it is compared with the mean of the
    // Dopplers at both ends.
    EXPECT_NEAR(-rate * sim::kL1Hz / sim::kSpeedOfLight, (s.doppler + later.doppler) / 2, 2.0);
    // The C/A code repeats every 1 ms with 1023 chips. A pseudorange of 21000000 m is about
    // 70.0485 ms, and the fraction 0.0485 gives about 49.6 chips.
    EXPECT_NEAR(std::fmod(s.pseudorange / sim::kSpeedOfLight * 1000, 1.0) * 1023, s.codePhase,
                1e-6);
  }
}

TEST(ScenarioTruth, ReceiverFollowsWaypoints) {
  sim::SimScenario sc;
  std::string error;
  ASSERT_TRUE(sim::SimScenarioParse(
      "waypoint = 0 0 0 0\nwaypoint = 0 0.001 0 10\nwaypoint = 0.001 0.001 0 20\n", "", sc,
      error));
  const double leg1 = 111.3195;  // m, 0.001 deg of longitude at the equator
  // At 10 m/s the first leg takes leg1 / 10 s, so leg1 / 20 is its midpoint in time, expected at
  // half of its 0.001 degrees.
  const sim::SimRxTruth mid = sim::SimReceiverAt(sc, leg1 / 20);
  EXPECT_NEAR(std::sqrt(mid.vel[0] * mid.vel[0] + mid.vel[1] * mid.vel[1] +
                        mid.vel[2] * mid.vel[2]),
              10.0, 1e-6);
  EXPECT_NEAR(mid.lon, 0.0005, 1e-6);
  const sim::SimRxTruth start = sim::SimReceiverAt(sc, 0);
  EXPECT_NEAR(start.vel[1], 10.0, 1e-3);  // east at the equator's prime meridian is +y
  // Both legs take under 17 s, so 1000 s is long after the end: the receiver must stand on the
  // last waypoint with a velocity of exactly zero.
  const sim::SimRxTruth end = sim::SimReceiverAt(sc, 1000);
  EXPECT_NEAR(end.lat, 0.001, 1e-9);
  EXPECT_NEAR(end.lon, 0.001, 1e-9);
  EXPECT_EQ(end.vel[0], 0.0);
}

// The circle: radius and speed held all round (independent of the start's
// frame: distances and the turn rate), the start point passed again after
// each lap, a quarter lap a radius east and north of it, then standing.
TEST(ScenarioTruth, ReceiverDrivesTheCircleThenStands) {
  sim::SimScenario sc;
  std::string error;
  ASSERT_TRUE(sim::SimScenarioParse("position = 48.1372 11.5756 519\ncircle = 100 7.8 2\n", "", sc, error))
      << error;
  const double lap = 2.0 * sim::kGpsPi * 100.0 / 7.8;  // s
  auto dist = [](const double* a, const double* b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
  };
  const sim::SimRxTruth start = sim::SimReceiverAt(sc, 0.0);
  const sim::SimRxTruth half = sim::SimReceiverAt(sc, lap / 2);
  // Half a lap apart, the two points are the ends of a diameter, so the distance is twice the
  // radius, and their midpoint serves below as the centre without knowing the start's east and
  // north.
  EXPECT_NEAR(dist(start.pos, half.pos), 200.0, 1e-6);
  // A lap takes about 80.6 s, so steps of 7.3 s fall on different points of the circle in the
  // second lap.
  for (double t = 0.0; t < 2 * lap; t += 7.3) {
    SCOPED_TRACE(t);
    const sim::SimRxTruth a = sim::SimReceiverAt(sc, t);
    const sim::SimRxTruth b = sim::SimReceiverAt(sc, t + 0.01);
    double centre[3];
    for (int k = 0; k < 3; ++k) centre[k] = (start.pos[k] + half.pos[k]) / 2;
    EXPECT_NEAR(dist(a.pos, centre), 100.0, 1e-6);
    EXPECT_NEAR(std::hypot(a.vel[0], a.vel[1], a.vel[2]), 7.8, 1e-9);
    EXPECT_NEAR(dist(a.pos, b.pos) / 0.01, 7.8, 1e-3);  // the velocity is the position's rate
    // A circle flat in the start's tangent plane would rise 200^2 / (2 * 6.37e6), about 3 mm,
    // above the ellipsoid at its far side, within the 1 cm allowed.
    EXPECT_NEAR(a.height, 519.0, 0.01);
  }
  const sim::SimRxTruth quarter = sim::SimReceiverAt(sc, lap / 4);
  EXPECT_NEAR(quarter.lat - start.lat, 100.0 / 111194.9, 1e-5);  // north by a radius (deg)
  EXPECT_GT(quarter.lon, start.lon);                            // east of the start
  EXPECT_NEAR(dist(sim::SimReceiverAt(sc, lap).pos, start.pos), 0.0, 1e-6);
  const sim::SimRxTruth stood = sim::SimReceiverAt(sc, 2 * lap + 30.0);
  EXPECT_NEAR(dist(stood.pos, start.pos), 0.0, 1e-6);
  EXPECT_EQ(std::hypot(stood.vel[0], stood.vel[1], stood.vel[2]), 0.0);
}

// A signal received at the start left the satellite before it: the receiver
// must already be moving then, or the first Doppler is half the true rate.
TEST(ScenarioTruth, MovingReceiverHasItsRangeRateFromTheStart) {
  sim::SimScenario sc;
  sc.startIsNow = false;
  sc.startWhole = int64_t{2400} * 604800 + 50000;
  sim::SimGeodeticToEcef(32.1, 34.8, 30, sc.rxEcef);
  std::string error;
  ASSERT_TRUE(sim::SimScenarioParse("position = 32.1 34.8 30\nwaypoint = 32.1 34.9 30 15\n", "", sc, error))
      << error;
  sim::SimWorld w;
  ASSERT_TRUE(sim::SimWorldMake(sc, w, error)) << error;
  // 0.07 s is about the travel time of a GPS signal, so the track has to extend backwards from the
  // start at the leg's own speed.
  const sim::SimRxTruth before = sim::SimReceiverAt(sc, -0.07);
  EXPECT_NEAR(std::hypot(before.vel[0], before.vel[1], before.vel[2]), 15.0, 1e-6);
  const auto at0 = sim::SimTruthAt(w, 0.0, nullptr);
  const auto at1 = sim::SimTruthAt(w, 0.01, nullptr);
  ASSERT_FALSE(at0.empty());
  ASSERT_EQ(at0.size(), at1.size());
  for (size_t i = 0; i < at0.size(); ++i) {
    SCOPED_TRACE(at0[i].prn);
    // Allows the Doppler of 0.01 m/s, about 0.05 Hz. Losing half of a 15 m/s motion would show as
    // up to 39 Hz.
    EXPECT_NEAR(at0[i].doppler, at1[i].doppler, 0.01 * sim::kL1Hz / sim::kSpeedOfLight);
  }
}

}  // namespace

// With an acceleration set, the waypoints' steps become changes at that rate:
// the velocity is continuous and changes by at most the rate, differentiated
// here from the positions alone; the track rejoins the steps' timetable
// after each change and stands at the last waypoint.
TEST(ScenarioTruth, WaypointsWithAnAccelerationChangeVelocityAtThatRate) {
  const std::string legs =
      "waypoint = 0 0 0 0\nwaypoint = 0 0.004 0 15\nwaypoint = 0.004 0.004 0 25\n";
  sim::SimScenario steps, smooth;
  std::string error;
  ASSERT_TRUE(sim::SimScenarioParse(legs, "", steps, error)) << error;
  ASSERT_TRUE(sim::SimScenarioParse(legs + "acceleration = 3\n", "", smooth, error)) << error;
  const double leg = 445.278;  // m, 0.004 deg at the equator
  // The corner is due at about 29.7 s and the stop at about 47.5 s. The northward leg is really
  // some 3 m shorter, since a degree of latitude is shorter at the equator; the margins in the
  // times below cover this.
  const double turn = leg / 15, stop = turn + leg / 25;
  auto dist = [](const double* a, const double* b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
  };
  const double dt = 0.01;
  double worstRate = 0, worstFit = 0;
  for (double t = 0.5; t < stop + 10; t += 0.25) {
    const sim::SimRxTruth a = sim::SimReceiverAt(smooth, t - dt);
    const sim::SimRxTruth b = sim::SimReceiverAt(smooth, t);
    const sim::SimRxTruth c = sim::SimReceiverAt(smooth, t + dt);
    double v0[3], v1[3];
    for (int k = 0; k < 3; ++k) {
      // Two neighbouring differences of position give two velocities dt apart. Their difference
      // over dt is the acceleration, and their mean is the velocity at t, to be held against the
      // reported one.
      v0[k] = (b.pos[k] - a.pos[k]) / dt;
      v1[k] = (c.pos[k] - b.pos[k]) / dt;
    }
    worstRate = std::max(worstRate, dist(v0, v1) / dt);
    double mean[3];
    for (int k = 0; k < 3; ++k) mean[k] = (v0[k] + v1[k]) / 2;
    worstFit = std::max(worstFit, dist(mean, b.vel));
  }
  EXPECT_LT(worstRate, 3.0 * 1.05);
  EXPECT_LT(worstFit, 0.05);
  // The turn: 15 m/s east to 25 m/s north, sqrt(15^2 + 25^2) m/s at 3 m/s2.
  const double half = std::sqrt(15.0 * 15 + 25 * 25) / 3 / 2;
  for (double t : {turn - half - 0.5, turn + half + 0.5, stop + 20}) {
    EXPECT_LT(dist(sim::SimReceiverAt(smooth, t).pos, sim::SimReceiverAt(steps, t).pos), 1e-6) << t;
  }
  // At the middle of an even turn the smooth track is a * T^2 / 8 = 3 * 9.72^2 / 8, about 35 m,
  // inside the corner, so 10 m clearly tells the two apart.
  EXPECT_GT(dist(sim::SimReceiverAt(smooth, turn).pos, sim::SimReceiverAt(steps, turn).pos), 10.0);
  const sim::SimRxTruth end = sim::SimReceiverAt(smooth, stop + 20);
  EXPECT_NEAR(end.lat, 0.004, 1e-9);
  EXPECT_EQ(end.vel[0], 0.0);
}
