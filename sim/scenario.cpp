// Divisions: parsing, the world, receiver motion and clock, geodesy and the
// atmosphere, satellite truth.
#include "sim/scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "sim/gps_time.h"

namespace sim {
namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;
constexpr double kWgsA = 6378137.0;
constexpr double kWgsF = 1.0 / 298.257223563;
constexpr int64_t kGpsEpochUnix = 315964800;  // 1980-01-06 00:00:00 UTC
constexpr int kLeapSeconds = 18;              // GPS minus UTC since 2017

// Returns an empty string for a line of blanks only. Stripping the carriage return lets files with
// CRLF line ends parse like others, since getline removes only the newline.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Replaces each closed ${NAME} by its environment variable. An unset or empty variable gives
// nothing, except for SKYTRACE_SHARED, which has a built-in fallback. A "${" without a closing
// brace is copied as it stands, and inserted values are not expanded again.
std::string Expand(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      const size_t end = s.find('}', i);
      if (end != std::string::npos) {
        const std::string name = s.substr(i + 2, end - i - 2);
        const char* v = std::getenv(name.c_str());
        if (v && *v) {
          out += v;
        } else if (name == "SKYTRACE_SHARED") {
          out += std::string(SIM_REPO_DIR) + "/../shared";  // the data beside the checkout
        }
        // Lands on the closing brace, and the loop's own increment then steps past it.
        i = end;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Succeeds only if the text holds exactly count numbers: "1 2 3" with count 2 fails on the
// leftover. On failure the first entries of out may already be overwritten, so callers use out
// only after true.
bool Numbers(const std::string& v, int count, double* out) {
  std::istringstream in(v);
  for (int i = 0; i < count; ++i) {
    if (!(in >> out[i])) return false;
  }
  std::string rest;
  return !(in >> rest);
}

// The words are matched exactly, lower case only. With any other word *out keeps its value.
bool OnOff(const std::string& v, bool* out) {
  if (v == "on" || v == "yes" || v == "true" || v == "1") {
    *out = true;
    return true;
  }
  if (v == "off" || v == "no" || v == "false" || v == "0") {
    *out = false;
    return true;
  }
  return false;
}

// The calendar form is counted as GPS time, with no leap seconds applied; only "now" involves UTC.
// On failure sc is left unchanged.
bool ParseStart(const std::string& v, SimScenario& sc) {
  if (v == "now") {
    sc.startIsNow = true;
    return true;
  }
  int y, mo, d, h, mi;
  double s;
  // The two formats differ only in the separator between date and time. The negated range test on
  // the seconds also rejects NaN, for which both comparisons are false.
  if (std::sscanf(v.c_str(), "%d-%d-%d %d:%d:%lf", &y, &mo, &d, &h, &mi, &s) == 6 ||
      std::sscanf(v.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s) == 6) {
    // in range before anything is converted or multiplied
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1980 || y > 9999 || h < 0 || h > 23 || mi < 0 ||
        mi > 59 || !(s >= 0 && s < 61))
      return false;
    // startWhole holds whole seconds since the GPS epoch, so the cast drops any fraction:
    // 12:00:05.9 starts at 12:00:05.
    sc.startWhole = (SimDaysFromCivil(y, mo, d) - kGpsEpochDays) * 86400 +
                    h * 3600 + mi * 60 + static_cast<int64_t>(s);
    sc.startIsNow = false;
    return true;
  }
  // A date without a time does not slip through here: "2024-01-01" reads as 2024 and -1 with "-01"
  // left over, so Numbers refuses it. The upper limit on the second number keeps it inside one
  // week.
  double wt[2];
  if (Numbers(v, 2, wt) && wt[0] >= 0 && wt[0] <= 65535 && wt[1] >= 0 && wt[1] < kSecondsPerWeek) {
    sc.startWhole = static_cast<int64_t>(wt[0]) * kSecondsPerWeek + static_cast<int64_t>(wt[1]);
    sc.startIsNow = false;
    return true;
  }
  return false;
}

}  // namespace

// Unix time does not count leap seconds while GPS time does, so the difference is added back after
// moving the epoch.
int64_t SimGpsNow() {
  return static_cast<int64_t>(std::time(nullptr)) - kGpsEpochUnix + kLeapSeconds;
}

// Lines are applied in order, so a repeated single-valued key takes its last value, while
// waypoints accumulate. Keys that do not appear leave what the caller put in sc. On failure sc may
// already hold the settings of the earlier lines.
bool SimScenarioParse(const std::string& text, const std::string& baseDir,
                      SimScenario& sc, std::string& error) {
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  bool havePosition = false;
  while (std::getline(in, line)) {
    ++lineNo;
    // The cut comes before the split at '=', so a value cannot contain '#'.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = Trim(line);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    // Always returns false, so a branch can set the message and leave in one statement.
    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    if (eq == std::string::npos) return fail("expected key = value");
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    double n[4];
    if (key == "start") {
      if (!ParseStart(value, sc)) return fail("start: now, <week> <tow> or YYYY-MM-DD HH:MM:SS");
    } else if (key == "ephemeris") {
      if (value == "nominal") {
        // An empty path is the mark by which SimWorldMake chooses the nominal constellation.
        sc.ephemerisPath.clear();
      } else {
        // Expansion comes before the test for a leading slash, so a variable holding an absolute
        // path is not prefixed with baseDir.
        std::string p = Expand(value);
        if (!p.empty() && p[0] != '/' && !baseDir.empty()) p = baseDir + "/" + p;
        sc.ephemerisPath = p;
      }
    } else if (key == "position") {
      // Longitude needs no range check because it is used only through sine and cosine, where 190
      // and -170 mean the same.
      if (!Numbers(value, 3, n) || std::fabs(n[0]) > 90) return fail("position: lat lon height");
      SimGeodeticToEcef(n[0], n[1], n[2], sc.rxEcef);
      havePosition = true;
    } else if (key == "waypoint") {
      // Speed 0 is allowed: it places the receiver at the waypoint without a drive.
      if (!Numbers(value, 4, n) || std::fabs(n[0]) > 90 || n[3] < 0)
        return fail("waypoint: lat lon height speed(m/s)");
      SimWaypoint wp{};
      SimGeodeticToEcef(n[0], n[1], n[2], wp.ecef);
      wp.speed = n[3];
      // Without an earlier position line the first waypoint is also the start. Its leg then has
      // zero length and Legs drops it, so the drive begins towards the second waypoint.
      if (sc.waypoints.empty() && !havePosition) {
        std::copy(wp.ecef, wp.ecef + 3, sc.rxEcef);
        havePosition = true;
      }
      sc.waypoints.push_back(wp);
    } else if (key == "acceleration") {
      if (!Numbers(value, 1, n) || !(n[0] > 0)) return fail("acceleration: m/s2 above 0");
      sc.acceleration = n[0];
    } else if (key == "circle") {
      if (!Numbers(value, 3, n) || !(n[0] > 0) || !(n[1] > 0) || !(n[2] > 0))
        return fail("circle: radius(m) speed(m/s) laps");
      sc.circleRadius = n[0];
      sc.circleSpeed = n[1];
      sc.circleLaps = n[2];
    } else if (key == "clock_offset") {
      if (!Numbers(value, 1, n)) return fail("clock_offset: seconds");
      sc.clockOffset = n[0];
    } else if (key == "clock_drift") {
      if (!Numbers(value, 1, n)) return fail("clock_drift: ppm");
      sc.clockDriftPpm = n[0];
    } else if (key == "clock_drift_rate") {
      if (!Numbers(value, 1, n)) return fail("clock_drift_rate: ppm per hour");
      sc.clockDriftRatePpmPerHour = n[0];
    } else if (key == "cn0") {
      // The number 9 is the length of "elevation": for "elevation 50 36" the rest, " 50 36", gives
      // zenith 50 and horizon 36.
      if (value.rfind("elevation", 0) == 0) {
        if (!Numbers(value.substr(9), 2, n)) return fail("cn0 = elevation <zenith> <horizon>");
        sc.cn0ByElevation = true;
        sc.cn0Zenith = n[0];
        sc.cn0Horizon = n[1];
      } else {
        if (!Numbers(value, 1, n)) return fail("cn0: dB-Hz");
        sc.cn0 = n[0];
        sc.cn0ByElevation = false;
      }
    } else if (key.rfind("cn0.", 0) == 0) {
      // atoi gives 0 when no digits follow the dot, which the range check rejects. The PRN indexes
      // cn0Prn directly, so the array needs room for index 32.
      const int prn = std::atoi(key.c_str() + 4);
      if (prn < 1 || prn > 32 || !Numbers(value, 1, n)) return fail("cn0.<prn> = dB-Hz");
      sc.cn0Prn[prn] = n[0];
    } else if (key == "elevation_mask") {
      if (!Numbers(value, 1, n) || n[0] < -90 || n[0] > 90) return fail("elevation_mask: deg");
      sc.elevationMaskDeg = n[0];
    } else if (key == "ionosphere") {
      if (!OnOff(value, &sc.ionosphere)) return fail("ionosphere: on or off");
    } else if (key == "troposphere") {
      if (!OnOff(value, &sc.troposphere)) return fail("troposphere: on or off");
    } else if (key == "noise") {
      if (!OnOff(value, &sc.noise)) return fail("noise: on or off");
    } else if (key == "satellites") {
      // Cleared first so that a later line replaces the list instead of extending it. An empty
      // list means all satellites.
      sc.onlyPrns.clear();
      if (value != "all") {
        std::istringstream s(value);
        int prn;
        while (s >> prn) {
          if (prn < 1 || prn > 32) return fail("satellites: PRNs 1 to 32 or all");
          sc.onlyPrns.push_back(prn);
        }
        if (sc.onlyPrns.empty()) return fail("satellites: PRNs 1 to 32 or all");
      }
    } else if (key == "interferer") {
      if (value == "off") {
        sc.interfererJn0 = 0;
      } else {
        if (!Numbers(value, 2, n)) return fail("interferer: <offset Hz> <J/N0 dB-Hz> or off");
        sc.interfererHz = n[0];
        sc.interfererJn0 = n[1];
      }
    } else if (key == "seed") {
      // The upper bound keeps the conversion to an integer defined. Since the number passes
      // through a double, seeds above 2^53 are rounded to the nearest value a double can hold.
      if (!Numbers(value, 1, n) || !(n[0] >= 0 && n[0] < 0x1p63)) return fail("seed: a number");
      sc.seed = static_cast<uint64_t>(n[0]);
    } else if (key == "outage") {
      if (!Numbers(value, 2, n) || n[0] < 0 || n[1] <= 0) return fail("outage: <start s> <duration s>");
      sc.outageStart = n[0];
      sc.outageDuration = n[1];
    } else if (key == "duration") {
      if (!Numbers(value, 1, n) || n[0] <= 0) return fail("duration: seconds");
      sc.duration = n[0];
    } else {
      return fail("unknown key '" + key + "'");
    }
  }
  if (!havePosition) {
    error = "no position (position = lat lon height)";
    return false;
  }
  // Tested after the loop because the two keys may come in either order. SimReceiverAt would
  // otherwise follow the circle and ignore the waypoints.
  if (sc.circleRadius > 0 && !sc.waypoints.empty()) {
    error = "circle and waypoint exclude each other";
    return false;
  }
  return true;
}

// The scenario's own directory becomes the base for a relative ephemeris path: "runs/a.txt" gives
// "runs", and a bare file name gives ".".
bool SimScenarioLoad(const std::string& path, SimScenario& sc, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open scenario " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (!SimScenarioParse(text.str(), dir, sc, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// The order matters: the start time is fixed first, because the choice of ephemerides depends on
// it, and the navigation message is built last, from the rounded ionosphere. On false, w is only
// partly filled.
bool SimWorldMake(const SimScenario& scIn, SimWorld& w, std::string& error) {
  w.sc = scIn;
  // "now" is resolved once, in the world's own copy, so all later times count from the same
  // second.
  if (w.sc.startIsNow) w.sc.startWhole = SimGpsNow();
  const int64_t start = w.sc.startWhole;
  const int week = static_cast<int>(start / kSecondsPerWeek);
  if (w.sc.ephemerisPath.empty()) {
    w.nav = SimNominalConstellation(start);
  } else {
    w.nav = SimNavSet{};
    if (!SimRinexNavRead(w.sc.ephemerisPath, w.nav, error)) return false;
    // Moves the file to the week of the start, measured from its first ephemeris: a file of week
    // 2200 with a start in week 2300 is shifted by 100. Recorded data can thus serve another date
    // at the same time of week.
    SimNavShiftWeeks(w.nav, week - w.nav.ephemerides.front().week);
    if (w.nav.ionoUtc.wnLsf == 0) w.nav.ionoUtc.wnLsf = w.nav.ionoUtc.wnt;
  }
  std::vector<SimEphemeris> chosen = SimNavSelect(w.nav, start);
  w.warning.clear();
  if (!w.sc.ephemerisPath.empty()) {
    // Gaps in the file are only a warning; the run goes on with the satellites that remain.
    const std::vector<int> missing = SimNavUncovered(w.nav, start);
    if (!missing.empty()) {
      std::string list;
      for (int prn : missing) list += (list.empty() ? "" : " ") + std::to_string(prn);
      w.warning = w.sc.ephemerisPath + ": no ephemeris within its fit interval at time of week " +
                  std::to_string(start % kSecondsPerWeek) + " for PRN " + list +
                  " (left out)";
    }
  }
  // Only these satellites are simulated: healthy, PRN 32 at most and in the user's list if there
  // is one. The filter does not touch chosen, which goes whole into the navigation set and the
  // message below.
  w.satellites.clear();
  for (const SimEphemeris& e : chosen) {
    if (e.prn > 32 || e.health != 0) continue;
    if (!w.sc.onlyPrns.empty() &&
        std::find(w.sc.onlyPrns.begin(), w.sc.onlyPrns.end(), e.prn) == w.sc.onlyPrns.end())
      continue;
    w.satellites.push_back(e);
  }
  if (w.satellites.empty()) {
    // The extremes start reversed so that the first toe replaces both. This runs before
    // w.nav.ephemerides is cut down to chosen, so the message shows the range of the whole file.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const SimEphemeris& e : w.nav.ephemerides) {
      lo = std::min<int64_t>(lo, static_cast<int64_t>(e.toe));
      hi = std::max<int64_t>(hi, static_cast<int64_t>(e.toe));
    }
    error = "no usable ephemeris at time of week " + std::to_string(start % kSecondsPerWeek) +
            (w.sc.ephemerisPath.empty()
                 ? std::string()
                 : " (" + w.sc.ephemerisPath + " has toe " + std::to_string(lo) + " to " +
                       std::to_string(hi) + ")");
    return false;
  }
  // the ionosphere as the message carries it, so that receivers model the same delay
  static constexpr int kAlphaLsb[4] = {-30, -27, -24, -24};
  static constexpr int kBetaLsb[4] = {11, 14, 16, 16};
  for (int i = 0; i < 4; ++i) {
    // Scales to units of the last bit, rounds to an integer and scales back. An alpha[0] of 1.0e-8
    // is 10.74 units of 2^-30, becomes 11 and returns as about 1.024e-8.
    w.nav.ionoUtc.alpha[i] = std::ldexp(std::nearbyint(std::ldexp(w.nav.ionoUtc.alpha[i], -kAlphaLsb[i])), kAlphaLsb[i]);
    // Likewise a beta[0] of 90000 is 43.9 units of 2048, becomes 44 and returns as 90112.
    w.nav.ionoUtc.beta[i] = std::ldexp(std::nearbyint(std::ldexp(w.nav.ionoUtc.beta[i], -kBetaLsb[i])), kBetaLsb[i]);
  }
  // the written navigation set holds what is used, so that peers see the same orbits
  w.nav.ephemerides = chosen;
  w.lnav = SimLnavMakeSource(chosen, w.nav.ionoUtc);
  return true;
}

// n is the distance from the surface to the polar axis along the vertical. The factor 1 - e2 in z
// accounts for the flattening. Latitude, longitude and height 0 give (6378137, 0, 0).
void SimGeodeticToEcef(double latDeg, double lonDeg, double h, double ecef[3]) {
  const double lat = latDeg * kDeg, lon = lonDeg * kDeg;
  const double e2 = kWgsF * (2 - kWgsF);
  const double n = kWgsA / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
  ecef[0] = (n + h) * std::cos(lat) * std::cos(lon);
  ecef[1] = (n + h) * std::cos(lat) * std::sin(lon);
  ecef[2] = (n * (1 - e2) + h) * std::sin(lat);
}

void SimEcefToGeodetic(const double r[3], double* latDeg, double* lonDeg, double* h) {
  const double e2 = kWgsF * (2 - kWgsF);
  const double p = std::hypot(r[0], r[1]);
  // This first guess is exact for a point on the ellipsoid; the loop corrects it for height.
  double lat = std::atan2(r[2], p * (1 - e2));
  double height = 0;
  // Height and latitude depend on each other, so each round takes the height from the current
  // latitude and then improves the latitude with it. The count is fixed, with no convergence test.
  for (int i = 0; i < 10; ++i) {
    const double n = kWgsA / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
    height = p / std::cos(lat) - n;
    lat = std::atan2(r[2], p * (1 - e2 * n / (n + height)));
  }
  *latDeg = lat / kDeg;
  *lonDeg = std::atan2(r[1], r[0]) / kDeg;
  *h = height;
}

namespace {

// The circle in the plane tangent at the start, from its south point to the
// east, turning left; after the last lap the receiver stands.
void CircleAt(const SimScenario& sc, double t, SimRxTruth& rx) {
  double lat, lon, h;
  SimEcefToGeodetic(sc.rxEcef, &lat, &lon, &h);
  lat *= kGpsPi / 180.0;
  lon *= kGpsPi / 180.0;
  // Unit vectors at the start point. The up direction is not used, so the circle is flat and the
  // height above the ellipsoid grows slightly away from the start, by about 0.3 m at 2 km.
  const double east[3] = {-std::sin(lon), std::cos(lon), 0.0};
  const double north[3] = {-std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat)};
  const double end = sc.circleLaps * 2.0 * kGpsPi;
  // With 10 m/s on a radius of 100 m the angle grows by 0.1 rad/s, so a lap takes 62.8 s. Laps
  // need not be whole: half a lap ends at the north point.
  const double angle = std::min(sc.circleSpeed * t / sc.circleRadius, end);
  const bool moving = angle < end;
  const double e = sc.circleRadius * std::sin(angle), n = sc.circleRadius * (1.0 - std::cos(angle));
  // These are the time derivatives of e and n, so velocity and position agree until the stop,
  // where the velocity drops to zero at once.
  const double ve = moving ? sc.circleSpeed * std::cos(angle) : 0.0;
  const double vn = moving ? sc.circleSpeed * std::sin(angle) : 0.0;
  for (int k = 0; k < 3; ++k) {
    rx.pos[k] = sc.rxEcef[k] + e * east[k] + n * north[k];
    rx.vel[k] = ve * east[k] + vn * north[k];
  }
}

// Legs from the start position through each waypoint at the waypoint's speed:
// the velocity of each leg, and the time it ends, on the steps' timetable.
struct Leg {
  double from[3];
  double vel[3];
  double begin, end;  // s after the start
};

// Legs follow each other without gaps in time: 100 m at 10 m/s ends at 10 s, and the next leg
// begins there. WaypointsAt relies on this when it takes a leg's length from two end times.
std::vector<Leg> Legs(const SimScenario& sc) {
  std::vector<Leg> legs;
  const double* from = sc.rxEcef;
  double t = 0;
  for (const SimWaypoint& wp : sc.waypoints) {
    const double* to = wp.ecef;
    const double d[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Also guards the divisions below. A skipped waypoint still becomes the next leg's origin and
    // takes no time, so speed 0 makes the receiver jump.
    if (len > 1e-6 && wp.speed > 0) {
      legs.push_back({{from[0], from[1], from[2]},
                      {wp.speed * d[0] / len, wp.speed * d[1] / len, wp.speed * d[2] / len},
                      t,
                      t + len / wp.speed});
      t = legs.back().end;
    }
    from = to;
  }
  return legs;
}

// The legs driven with their velocity changed in steps at the waypoints; a
// waypoint of speed 0 is where the receiver is put.
void StepsAt(const SimScenario& sc, const std::vector<Leg>& legs, double t, SimRxTruth& rx) {
  // Used when t lies past the last leg or there are no legs. The velocity is then the zero that
  // SimReceiverAt put in rx.
  const double* last = sc.waypoints.empty() ? sc.rxEcef : sc.waypoints.back().ecef;
  std::copy(last, last + 3, rx.pos);
  for (size_t i = 0; i < legs.size(); ++i) {
    // Before the start the receiver keeps the first leg's motion.
    if (t >= legs[i].end && !(i == 0 && t < legs[i].begin)) continue;
    for (int k = 0; k < 3; ++k) {
      rx.pos[k] = legs[i].from[k] + legs[i].vel[k] * (t - legs[i].begin);
      rx.vel[k] = legs[i].vel[k];
    }
    return;
  }
}

// With a bounded acceleration each step becomes a change at that rate, centred
// on the step's time (shortened to half of each neighbouring leg where those
// are shorter): the track cuts the corner by |dv| h / 4 at most and rejoins the
// steps' timetable when the change is over.
void WaypointsAt(const SimScenario& sc, double t, SimRxTruth& rx) {
  const std::vector<Leg> legs = Legs(sc);
  StepsAt(sc, legs, t, rx);
  // Without a set acceleration the velocity steps stay as they are.
  if (!(sc.acceleration > 0)) return;
  for (size_t i = 0; i < legs.size(); ++i) {
    const double* before = legs[i].vel;
    const double zero[3] = {0, 0, 0};
    // After the last leg the velocity goes to zero, so the final stop is smoothed too. The start
    // is not: the receiver is already moving at time 0.
    const double* after = i + 1 < legs.size() ? legs[i + 1].vel : zero;
    const double dv[3] = {after[0] - before[0], after[1] - before[1], after[2] - before[2]};
    const double change = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
    // Braking from 10 m/s at 2 m/s2 takes 5 s, so h is 2.5 s. At the step's time the receiver is
    // then 10 * 2.5 / 4 = 6.25 m short of the waypoint.
    double h = change / sc.acceleration / 2;  // half the time of the change
    const double legBefore = legs[i].end - legs[i].begin;
    // Using at most half of each leg keeps neighbouring changes from overlapping, so at most one
    // applies at a time. Where h is shortened, the actual acceleration exceeds the set one.
    h = std::min(h, legBefore / 2);
    if (i + 1 < legs.size()) h = std::min(h, (legs[i + 1].end - legs[i].end) / 2);
    const double u = t - (legs[i].end - h);  // time into the change
    // h is zero when the velocity does not change, and u is then not divided by it. Outside the
    // change the result of StepsAt stands.
    if (!(h > 0) || u <= 0 || u >= 2 * h) continue;
    // Offset from the steps: the integral of the linear change less the step.
    const double share = u <= h ? u * u / (4 * h) : h / 4 + (u * u - h * h) / (4 * h) - (u - h);
    for (int k = 0; k < 3; ++k) {
      rx.pos[k] += dv[k] * share;
      rx.vel[k] = before[k] + dv[k] * u / (2 * h);
    }
  }
}

}  // namespace

// t is true time in seconds after the start, not the receiver's clock reading; Trace and
// SimTruthAt convert before they use the position.
SimRxTruth SimReceiverAt(const SimScenario& sc, double t) {
  SimRxTruth rx{};
  if (sc.circleRadius > 0) {
    CircleAt(sc, t, rx);
  } else {
    WaypointsAt(sc, t, rx);
  }
  SimEcefToGeodetic(rx.pos, &rx.lat, &rx.lon, &rx.height);
  const double d = sc.clockDriftPpm * 1e-6;
  // Converts ppm per hour to seconds per second squared. A rate of 1 ppm per hour adds 0.5 * rate
  // * t * t = 1.8 ms of offset in the first hour.
  const double rate = sc.clockDriftRatePpmPerHour * 1e-6 / 3600.0;
  rx.clockOffset = sc.clockOffset + d * t + 0.5 * rate * t * t;
  rx.clockDrift = d + rate * t;
  return rx;
}

// The end is exclusive: start 10 and duration 5 covers 10 but not 15. A duration of 0 means no
// outage.
bool SimInOutage(const SimScenario& sc, double tRx) {
  return sc.outageDuration > 0 && tRx >= sc.outageStart && tRx < sc.outageStart + sc.outageDuration;
}

// A value set for the PRN wins over both general models. Zero in the table means that none is set.
double SimCn0(const SimScenario& sc, int prn, double elevationDeg) {
  if (prn >= 1 && prn <= 32 && sc.cn0Prn[prn] != 0) return sc.cn0Prn[prn];
  if (!sc.cn0ByElevation) return sc.cn0;
  // Linear in elevation: zenith 50 and horizon 36 give 43 at 45 degrees. Below the horizon the
  // horizon value holds.
  const double e = std::clamp(elevationDeg, 0.0, 90.0) / 90.0;
  return sc.cn0Horizon + (sc.cn0Zenith - sc.cn0Horizon) * e;
}

namespace {

// Klobuchar model of the IS-GPS-200; delay in m.
double Klobuchar(const SimIonoUtc& u, double latDeg, double lonDeg, double elDeg,
                 double azDeg, double gpsTow) {
  const double el = elDeg / 180.0, az = azDeg * kDeg;  // el in semicircles
  const double psi = 0.0137 / (el + 0.11) - 0.022;
  double phiI = latDeg / 180.0 + psi * std::cos(az);
  // The limit, about 75 degrees, also keeps the cosine in the next line away from zero.
  phiI = std::clamp(phiI, -0.416, 0.416);
  const double lamI = lonDeg / 180.0 + psi * std::sin(az) / std::cos(phiI * kGpsPi);
  const double phiM = phiI + 0.064 * std::cos((lamI - 1.617) * kGpsPi);
  // Local time at the point where the signal crosses the ionosphere: a semicircle of longitude is
  // 43200 s. The floor in the next line also brings negative values into one day.
  double t = 4.32e4 * lamI + gpsTow;
  t -= std::floor(t / 86400.0) * 86400.0;
  const double f = 1.0 + 16.0 * std::pow(0.53 - el, 3);
  double amp = u.alpha[0] + phiM * (u.alpha[1] + phiM * (u.alpha[2] + phiM * u.alpha[3]));
  double per = u.beta[0] + phiM * (u.beta[1] + phiM * (u.beta[2] + phiM * u.beta[3]));
  amp = std::max(amp, 0.0);
  per = std::max(per, 72000.0);
  // Phase from the daily maximum at 50400 s, 14:00 local time. The lower limit on per keeps this
  // division valid.
  const double x = 2.0 * kGpsPi * (t - 50400.0) / per;
  // The bracket is the series of the cosine up to the fourth power. Outside about a quarter period
  // only the constant 5 ns remains, 1.5 m before the slant factor f.
  const double delay = std::fabs(x) < 1.57 ? f * (5e-9 + amp * (1 - x * x / 2 + x * x * x * x / 24))
                                           : f * 5e-9;
  return delay * kSpeedOfLight;
}

// Saastamoinen with a standard atmosphere (15 C at sea level, 70 % humidity),
// the model peers use by default; delay in m.
double Saastamoinen(double latDeg, double h, double elDeg) {
  // At or below the horizon the slant factor would divide by zero or turn negative, so no delay is
  // given there, nor for heights outside the range.
  if (elDeg <= 0 || h < -100 || h > 1e4) return 0;
  const double hgt = std::max(h, 0.0);
  const double pres = 1013.25 * std::pow(1.0 - 2.2557e-5 * hgt, 5.2568);
  const double temp = 15.0 - 6.5e-3 * hgt + 273.16;
  const double e = 6.108 * 0.7 * std::exp((17.15 * temp - 4684.0) / (temp - 38.45));
  const double z = 3.14159265358979323846 / 2 - elDeg * kDeg;
  // At sea level the vertical dry delay is about 2.3 m. Dividing by cos(z) stretches it along the
  // slant path, to twice that at 30 degrees elevation.
  const double dry = 0.0022768 * pres / (1.0 - 0.00266 * std::cos(2.0 * latDeg * kDeg) -
                                         0.00028 * hgt / 1e3) / std::cos(z);
  const double wet = 0.002277 * (1255.0 / temp + 0.05) * e / std::cos(z);
  return dry + wet;
}

// Result of one Trace: metres and metres per second, clock in seconds, angles in degrees. The
// satellite position is in the Earth-fixed frame of the moment of reception.
struct Path {
  double pos[3], vel[3], clock, clockRate, range, iono, tropo, el, az;
  double pseudorange, phaseRange;
};

// tRx is the receiver's clock reading in seconds after the start. Without rates the velocity and
// clockRate are not to be used; the range results do not depend on them.
Path Trace(const SimWorld& w, const SimEphemeris& eph, double tRx, SimRxTruth* rxOut,
           bool rates) {
  const SimScenario& sc = w.sc;
  // true time of reception: receiver clock reading minus its offset
  double t = tRx - SimReceiverAt(sc, tRx).clockOffset;
  const SimRxTruth rx = SimReceiverAt(sc, t);
  // The first estimate takes the offset at the clock reading, this one at nearly true time. With 1
  // ms offset and 1 ppm drift that removes an error of about 1 ns.
  t = tRx - rx.clockOffset;
  if (rxOut) *rxOut = rx;
  Path p{};
  // A starting guess near a GPS signal's usual travel time; it corresponds to about 22500 km.
  double tau = 0.075;
  SimSatState s{};
  // light time: three rounds take the error below a micrometre
  for (int i = 0; i < 3; ++i) {
    const double ts = t - tau;
    // Whole seconds and fraction go separately because a double near 1.3e9 seconds resolves only
    // about 0.24 microseconds, too coarse for a smooth range.
    const double whole = std::floor(ts);
    s = SimEphemerisState(eph, sc.startWhole + static_cast<int64_t>(whole), ts - whole,
                          rates && i == 2);
    // The Earth turns while the signal travels, so the satellite is rotated into the frame at
    // reception. For 75 ms this is about 5.5 microradians, some 145 m at the orbit.
    const double a = kOmegaEarth * tau;
    const double ca = std::cos(a), sa = std::sin(a);
    p.pos[0] = ca * s.pos[0] + sa * s.pos[1];
    p.pos[1] = -sa * s.pos[0] + ca * s.pos[1];
    p.pos[2] = s.pos[2];
    p.vel[0] = ca * s.vel[0] + sa * s.vel[1];
    p.vel[1] = -sa * s.vel[0] + ca * s.vel[1];
    p.vel[2] = s.vel[2];
    const double dx = p.pos[0] - rx.pos[0], dy = p.pos[1] - rx.pos[1], dz = p.pos[2] - rx.pos[2];
    p.range = std::sqrt(dx * dx + dy * dy + dz * dz);
    tau = p.range / kSpeedOfLight;
  }
  p.clock = s.clock;
  p.clockRate = s.clockRate;
  // local east-north-up
  const double lat = rx.lat * kDeg, lon = rx.lon * kDeg;
  // Line of sight from receiver to satellite, projected below on the local axes for elevation and
  // azimuth.
  const double d[3] = {p.pos[0] - rx.pos[0], p.pos[1] - rx.pos[1], p.pos[2] - rx.pos[2]};
  const double east = -std::sin(lon) * d[0] + std::cos(lon) * d[1];
  const double north = -std::sin(lat) * std::cos(lon) * d[0] - std::sin(lat) * std::sin(lon) * d[1] +
                       std::cos(lat) * d[2];
  const double up = std::cos(lat) * std::cos(lon) * d[0] + std::cos(lat) * std::sin(lon) * d[1] +
                    std::sin(lat) * d[2];
  p.el = std::atan2(up, std::hypot(east, north)) / kDeg;
  p.az = std::atan2(east, north) / kDeg;
  if (p.az < 0) p.az += 360;
  // May run past the end of the week; Klobuchar reduces it to the time of day.
  const double gpsTow = static_cast<double>(sc.startWhole % kSecondsPerWeek) + t;
  p.iono = sc.ionosphere && w.nav.ionoUtc.ionoValid && p.el > 0
               ? Klobuchar(w.nav.ionoUtc, rx.lat, rx.lon, p.el, p.az, gpsTow)
               : 0.0;
  p.tropo = sc.troposphere ? Saastamoinen(rx.lat, rx.height, p.el) : 0.0;
  // A receiver clock that is ahead lengthens the measured range and a satellite clock that is
  // ahead shortens it, by about 300 m per microsecond.
  const double clocks = kSpeedOfLight * (rx.clockOffset - p.clock);
  p.pseudorange = p.range + clocks + p.iono + p.tropo;
  // The ionosphere delays the code but advances the carrier by the same amount, so 3 m of it sets
  // the two ranges 6 m apart.
  p.phaseRange = p.range + clocks - p.iono + p.tropo;
  return p;
}

}  // namespace

// Runs Trace three times: at tRx for the state, and just before and after it for the rates. The
// result is always true, also below the horizon; SimTruthAt applies the mask.
bool SimSatelliteAt(const SimWorld& w, const SimEphemeris& eph, double tRx, SimSatTruth& o) {
  SimRxTruth rx{};
  const Path p = Trace(w, eph, tRx, &rx, true);
  constexpr double h = 0.01;  // s, step of the rate differences
  const Path a = Trace(w, eph, tRx - h, nullptr, false);
  const Path b = Trace(w, eph, tRx + h, nullptr, false);
  o.prn = eph.prn;
  std::copy(p.pos, p.pos + 3, o.pos);
  std::copy(p.vel, p.vel + 3, o.vel);
  o.clock = p.clock;
  o.clockRate = p.clockRate;
  o.range = p.range;
  o.pseudorange = p.pseudorange;
  o.phaseRange = p.phaseRange;
  // The central difference includes the clock drifts and the changing delays, not just the
  // geometry.
  o.rangeRate = (b.pseudorange - a.pseudorange) / (2 * h);
  // The minus sign makes an approaching satellite positive: a phase range shrinking by 1000 m/s
  // gives about +5255 Hz at L1.
  o.doppler = -(b.phaseRange - a.phaseRange) / (2 * h) * kL1Hz / kSpeedOfLight;
  const double ms = p.pseudorange / kSpeedOfLight * 1000.0;
  // The C/A code repeats each millisecond with 1023 chips. A pseudorange of 22500 km is 75.052 ms,
  // which leaves about 53 chips.
  o.codePhase = (ms - std::floor(ms)) * 1023.0;
  o.transmitTime = tRx - p.pseudorange / kSpeedOfLight;
  o.elevation = p.el;
  o.azimuth = p.az;
  o.iono = p.iono;
  o.tropo = p.tropo;
  o.cn0 = SimCn0(w.sc, eph.prn, p.el);
  return true;
}

// The cheaper path for callers that need only ranges: one Trace instead of three, with the same
// values as SimSatelliteAt gives.
void SimSatelliteRanges(const SimWorld& w, const SimEphemeris& eph, double tRx,
                        double* pseudorange, double* phaseRange) {
  const Path p = Trace(w, eph, tRx, nullptr, false);
  *pseudorange = p.pseudorange;
  *phaseRange = p.phaseRange;
}

std::vector<SimSatTruth> SimTruthAt(const SimWorld& w, double tRx, SimRxTruth* rx) {
  std::vector<SimSatTruth> out;
  if (rx) {
    // The same first estimate of true time as in Trace, so the receiver state agrees with the one
    // behind the ranges.
    const double t = tRx - SimReceiverAt(w.sc, tRx).clockOffset;
    *rx = SimReceiverAt(w.sc, t);
  }
  // During an outage the list is empty, but rx is already filled because the receiver keeps
  // moving.
  if (SimInOutage(w.sc, tRx)) return out;
  for (const SimEphemeris& e : w.satellites) {
    SimSatTruth s{};
    SimSatelliteAt(w, e, tRx, s);
    if (s.elevation >= w.sc.elevationMaskDeg) out.push_back(s);
  }
  return out;
}

}  // namespace sim
