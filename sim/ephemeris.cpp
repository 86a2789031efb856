// Divisions: scale factors, orbit and clock, RINEX reading, RINEX writing,
// week moves and selection, the nominal constellation.
#include "sim/ephemeris.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "sim/gps_time.h"

namespace sim {
namespace {

constexpr int kMaxWeek = 65535;  // GPS weeks a file may name

// Nearest multiple of 2^power2. In the default rounding mode a tie goes to the even multiple:
// Round(5000, 4) is 312.5 steps of 16 and gives 4992. The result is not limited to the width of
// any field.
double Round(double value, int power2) {
  const double lsb = std::ldexp(1.0, power2);
  return std::nearbyint(value / lsb) * lsb;
}
// The scale factors of angular fields count semicircles, so the value is divided by pi for the
// rounding and multiplied back. There is no wrap here, which suits rates; angles go through
// RoundAngle.
double RoundSc(double radians, int power2) {
  return Round(radians / kGpsPi, power2) * kGpsPi;
}
// A broadcast angle's field is a signed fraction of a semicircle: +pi does
// not fit, it is sent (and written) as -pi.
double RoundAngle(double radians, int power2) {
  // remainder brings the angle into [-1, 1] first: 1.5 semicircles become -0.5. The test for 1.0
  // has to follow the rounding, because a value just below 1 can round up to it.
  const double semicircles = Round(std::remainder(radians / kGpsPi, 2.0), power2);
  return (semicircles >= 1.0 ? semicircles - 2.0 : semicircles) * kGpsPi;
}

// Reads a Fortran D-format number of fixed width.
double Field(const std::string& line, size_t start, size_t width) {
  // A line that ends before the field gives 0, so trailing fields left out of a file read as 0.
  // The check also keeps substr from throwing on a start past the end.
  if (start >= line.size()) return 0.0;
  std::string s = line.substr(start, width);
  for (char& c : s) {
    if (c == 'D' || c == 'd') c = 'E';
  }
  // Blank text converts to 0 as well; a caller cannot tell it from a written zero.
  return std::strtod(s.c_str(), nullptr);
}

// A whole number of a file field, range-checked before it is converted (a
// cast of a number outside int's range, or of NaN, is undefined).
bool ToInt(double v, int lo, int hi, int* out) {
  // Written as a negated "inside" test because every comparison with NaN is false, so NaN is
  // refused too. The fraction is cut only after the check: -0.5 fails a lower bound of 0.
  if (!(v >= lo && v <= hi)) return false;
  *out = static_cast<int>(v);
  return true;
}

void WriteD(FILE* f, double v) {
  char buf[32];
  // Sign, digit, point, 12 decimals and a four-character exponent fill exactly 19 columns, the
  // width that Field is asked for on reading.
  std::snprintf(buf, sizeof buf, "%19.12E", v);
  // RINEX 2 numbers carry a D exponent
  for (char* p = buf; *p; ++p) {
    if (*p == 'E') *p = 'D';
  }
  std::fputs(buf, f);
}

// Three blanks and four 19-column numbers: field k starts at column 3 + 19 * k, where
// SimRinexNavRead looks for it.
void WriteOrbitLine(FILE* f, double a, double b, double c, double d) {
  std::fputs("   ", f);
  WriteD(f, a);
  WriteD(f, b);
  WriteD(f, c);
  WriteD(f, d);
  std::fputs("\n", f);
}

}  // namespace

// Steps are powers of two: toe and toc move in 16 s, sqrtA in 2^-19. The four angles are wrapped
// as well as rounded; deltaN, omegaDot and idot are rates and are only rounded. Both the reader
// and the nominal constellation end with this call, so their records hold values on the broadcast
// grid.
void SimEphemerisQuantise(SimEphemeris& e) {
  e.toc = Round(e.toc, 4);
  e.af2 = Round(e.af2, -55);
  e.af1 = Round(e.af1, -43);
  e.af0 = Round(e.af0, -31);
  e.tgd = Round(e.tgd, -31);
  e.crs = Round(e.crs, -5);
  e.deltaN = RoundSc(e.deltaN, -43);
  e.m0 = RoundAngle(e.m0, -31);
  e.cuc = Round(e.cuc, -29);
  e.e = Round(e.e, -33);
  e.cus = Round(e.cus, -29);
  e.sqrtA = Round(e.sqrtA, -19);
  e.toe = Round(e.toe, 4);
  e.cic = Round(e.cic, -29);
  e.omega0 = RoundAngle(e.omega0, -31);
  e.cis = Round(e.cis, -29);
  e.i0 = RoundAngle(e.i0, -31);
  e.crc = Round(e.crc, -5);
  e.omega = RoundAngle(e.omega, -31);
  e.omegaDot = RoundSc(e.omegaDot, -43);
  e.idot = RoundSc(e.idot, -43);
}

namespace {

// Earth-fixed position and eccentric anomaly at tk seconds from toe.
void Position(const SimEphemeris& e, double tk, double pos[3], double* eccAnomaly) {
  const double a = e.sqrtA * e.sqrtA;
  // Mean motion from Kepler's third law plus the broadcast correction. sqrtA must be above zero,
  // or the division breaks down; the reader refuses such records.
  const double n = std::sqrt(kMu / (a * a * a)) + e.deltaN;
  const double m = e.m0 + n * tk;
  double ek = m;
  // Solves Kepler's equation E = M + e sin E by repeated substitution. The error shrinks by about
  // the factor e per pass, so near-circular orbits settle in a few passes; the limit of 30 ends
  // the loop when rounding keeps the step above 1e-15.
  for (int i = 0; i < 30; ++i) {
    const double next = m + e.e * std::sin(ek);
    if (std::fabs(next - ek) < 1e-15) {
      ek = next;
      break;
    }
    ek = next;
  }
  // Both arguments lack the common divisor 1 - e cos E, which is positive and so does not change
  // the angle. atan2 keeps the quadrant that a plain arctangent would lose.
  const double nu = std::atan2(std::sqrt(1.0 - e.e * e.e) * std::sin(ek),
                               std::cos(ek) - e.e);
  const double phi = nu + e.omega;
  // The harmonic corrections to latitude argument, radius and inclination all use the uncorrected
  // phi; feeding u back into them would give another orbit.
  const double s2 = std::sin(2.0 * phi), c2 = std::cos(2.0 * phi);
  const double u = phi + e.cus * s2 + e.cuc * c2;
  const double r = a * (1.0 - e.e * std::cos(ek)) + e.crs * s2 + e.crc * c2;
  const double inc = e.i0 + e.idot * tk + e.cis * s2 + e.cic * c2;
  const double x = r * std::cos(u), y = r * std::sin(u);
  // Longitude of the node in the Earth-fixed frame. omega0 refers to the start of the week, so the
  // Earth's turn is taken off for toe seconds and again for tk. toe must therefore be the time of
  // week here, not an absolute time.
  const double om = e.omega0 + (e.omegaDot - kOmegaEarth) * tk - kOmegaEarth * e.toe;
  pos[0] = x * std::cos(om) - y * std::cos(inc) * std::sin(om);
  pos[1] = x * std::sin(om) + y * std::cos(inc) * std::cos(om);
  pos[2] = y * std::sin(inc);
  // Handed out so that Clock can form its relativity term without solving for E again.
  if (eccAnomaly) *eccAnomaly = ek;
}

// Polynomial in the time from toc, plus the relativistic effect of the eccentric orbit, minus the
// group delay for L1. tc and ek must belong to the same instant, although tc counts from toc and
// ek comes from a time counted from toe.
double Clock(const SimEphemeris& e, double tc, double ek) {
  return e.af0 + e.af1 * tc + e.af2 * tc * tc +
         kRelativityF * e.e * e.sqrtA * std::sin(ek) - e.tgd;
}

}  // namespace

SimSatState SimEphemerisState(const SimEphemeris& e, int64_t whole, double frac,
                              bool rates) {
  // Absolute seconds let time and toe lie in different weeks without any half-week wrap. The casts
  // drop fractions of a second, of which a quantised toe or toc has none.
  const int64_t toeAbs = static_cast<int64_t>(e.week) * kSecondsPerWeek +
                         static_cast<int64_t>(e.toe);
  const int64_t tocAbs = static_cast<int64_t>(e.week) * kSecondsPerWeek +
                         static_cast<int64_t>(e.toc);
  // The whole seconds are subtracted as integers before the fraction is added. A double near
  // 1.45e9 s (week 2400) has steps of about 2.4e-7 s, which would swamp the fraction.
  const double tk = static_cast<double>(whole - toeAbs) + frac;
  const double tc = static_cast<double>(whole - tocAbs) + frac;
  SimSatState s{};
  double ek = 0;
  Position(e, tk, s.pos, &ek);
  s.clock = Clock(e, tc, ek);
  if (!rates) return s;
  constexpr double h = 0.05;  // s, central difference step for the velocity
  double p1[3], p2[3], e1 = 0, e2 = 0;
  // The eccentric anomaly is solved anew at both ends, so the clock rate below includes the change
  // of the relativity term as well as af1 and af2.
  Position(e, tk + h, p2, &e2);
  Position(e, tk - h, p1, &e1);
  for (int i = 0; i < 3; ++i) s.vel[i] = (p2[i] - p1[i]) / (2 * h);
  s.clockRate = (Clock(e, tc + h, e2) - Clock(e, tc - h, e1)) / (2 * h);
  return s;
}

// Reads the header up to END OF HEADER, then collects eight lines per record, decodes, checks and
// quantises them. Records are appended to set and header values overwrite it, so start from an
// empty set to get this file alone. After a false return set may already hold header values and
// earlier records.
bool SimRinexNavRead(const std::string& path, SimNavSet& set, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open navigation file " + path;
    return false;
  }
  std::string line;
  bool header = true;
  int lineNo = 0;
  while (header && std::getline(in, line)) {
    ++lineNo;
    // Header labels start at column 60, counted from 0. The rfind calls with position 0 are prefix
    // tests, so trailing blanks or a carriage return do no harm.
    const std::string label = line.size() > 60 ? line.substr(60) : "";
    if (lineNo == 1 && (line.size() < 21 || line[20] != 'N')) {
      error = path + ": not a GPS navigation file";
      return false;
    }
    if (label.rfind("ION ALPHA", 0) == 0) {
      for (int i = 0; i < 4; ++i) set.ionoUtc.alpha[i] = Field(line, 2 + 12 * i, 12);
      set.ionoUtc.ionoValid = true;
    } else if (label.rfind("ION BETA", 0) == 0) {
      for (int i = 0; i < 4; ++i) set.ionoUtc.beta[i] = Field(line, 2 + 12 * i, 12);
    } else if (label.rfind("DELTA-UTC", 0) == 0) {
      set.ionoUtc.a0 = Field(line, 3, 19);
      set.ionoUtc.a1 = Field(line, 22, 19);
      if (!ToInt(Field(line, 41, 9), 0, kSecondsPerWeek, &set.ionoUtc.tot) ||
          !ToInt(Field(line, 50, 9), 0, kMaxWeek, &set.ionoUtc.wnt)) {
        error = path + ": bad DELTA-UTC line " + std::to_string(lineNo);
        return false;
      }
    } else if (label.rfind("LEAP SECONDS", 0) == 0) {
      if (!ToInt(Field(line, 0, 6), -128, 127, &set.ionoUtc.leapSeconds)) {
        error = path + ": bad LEAP SECONDS line " + std::to_string(lineNo);
        return false;
      }
      // The header line gives only the current count, so the future one is set equal: no leap
      // second is pending. wnLsf is left as it was.
      set.ionoUtc.leapSecondsFuture = set.ionoUtc.leapSeconds;
    } else if (label.rfind("END OF HEADER", 0) == 0) {
      header = false;
    }
  }
  if (header) {
    error = path + ": no END OF HEADER";
    return false;
  }
  std::vector<std::string> rec;
  while (std::getline(in, line)) {
    // Lines of blanks, or of a lone carriage return, do not count towards a record.
    if (line.find_first_not_of(" \r") == std::string::npos) continue;
    rec.push_back(line);
    if (rec.size() < 8) continue;
    SimEphemeris e;
    // integer fields are range-checked before they are converted
    bool ok = ToInt(Field(rec[0], 0, 2), 1, 37, &e.prn);
    const double sec = Field(rec[0], 17, 5);
    e.af0 = Field(rec[0], 22, 19);
    e.af1 = Field(rec[0], 41, 19);
    e.af2 = Field(rec[0], 60, 19);
    double v[28];
    for (int l = 1; l < 8; ++l) {
      for (int k = 0; k < 4; ++k) v[(l - 1) * 4 + k] = Field(rec[l], 3 + 19 * k, 19);
    }
    // Once ok is false the later conversions are skipped and their fields keep the defaults; the
    // record is refused as a whole further down.
    ok = ok && ToInt(v[0], 0, 255, &e.iode);
    e.crs = v[1];
    e.deltaN = v[2];
    e.m0 = v[3];
    e.cuc = v[4];
    e.e = v[5];
    e.cus = v[6];
    e.sqrtA = v[7];
    e.toe = v[8];
    e.cic = v[9];
    e.omega0 = v[10];
    e.cis = v[11];
    e.i0 = v[12];
    e.crc = v[13];
    e.omega = v[14];
    e.omegaDot = v[15];
    e.idot = v[16];
    ok = ok && ToInt(v[17], 0, 3, &e.codesOnL2) && ToInt(v[18], 0, kMaxWeek, &e.week) &&
         ToInt(v[19], 0, 1, &e.l2pFlag);
    const double ura = v[20];
    // Upper bounds in metres, one per index from 0: the first bound not below the value wins. 2.8
    // is above 2.4 and within 3.4, so it becomes index 1; above 6144, or for NaN, index 15 stays.
    static constexpr double kUra[] = {2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24, 48,
                                      96, 192, 384, 768, 1536, 3072, 6144};
    e.uraIndex = 15;
    for (int i = 0; i < 15; ++i) {
      if (ura <= kUra[i]) {
        e.uraIndex = i;
        break;
      }
    }
    ok = ok && ToInt(v[21], 0, 63, &e.health);
    e.tgd = v[22];
    ok = ok && ToInt(v[23], 0, 1023, &e.iodc);
    // The field holds hours; a blank one reads as 0 and leaves the flag at 0.
    e.fitFlag = v[25] > 4.0 ? 1 : 0;
    // toc from the epoch: days since the week's start from the calendar date.
    int yy = 0, mo = 0, dd = 0, hh = 0, mi = 0;
    ok = ok && ToInt(Field(rec[0], 2, 3), 0, 99, &yy) && ToInt(Field(rec[0], 5, 3), 1, 12, &mo) &&
         ToInt(Field(rec[0], 8, 3), 1, 31, &dd) && ToInt(Field(rec[0], 11, 3), 0, 23, &hh) &&
         ToInt(Field(rec[0], 14, 3), 0, 59, &mi) && sec >= 0 && sec < 61;
    // the orbit's own numbers: a finite toe within the week and a real orbit
    ok = ok && e.sqrtA > 0 && e.toe >= 0 && e.toe < kSecondsPerWeek && std::isfinite(e.sqrtA);
    if (!ok) {
      error = path + ": bad record near line " + rec[0];
      return false;
    }
    // Two-digit years: 80 to 99 are 1980 to 1999, 0 to 79 are 2000 to 2079.
    yy += yy < 80 ? 2000 : 1900;
    const int64_t t = (SimDaysFromCivil(yy, mo, dd) - kGpsEpochDays) * 86400 + hh * 3600 +
                      mi * 60 + static_cast<int64_t>(sec);
    const int tocWeek = static_cast<int>(SimFloorDiv(t, kSecondsPerWeek));
    e.toc = static_cast<double>(t - static_cast<int64_t>(tocWeek) * kSecondsPerWeek);
    // toc is kept against the ephemeris week: bring a toc of the next/previous week over.
    e.toc += static_cast<double>(tocWeek - e.week) * kSecondsPerWeek;
    // The file's 13 significant digits are decimal approximations; rounding returns them to the
    // exact binary multiples.
    SimEphemerisQuantise(e);
    set.ephemerides.push_back(e);
    rec.clear();
  }
  if (set.ephemerides.empty()) {
    error = path + ": no ephemeris";
    return false;
  }
  return true;
}

bool SimRinexNavWrite(const std::string& path, const SimNavSet& set, std::string& error) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    error = "cannot write " + path;
    return false;
  }
  // The widths 9 and 11 put the N at column 20, where the reader checks it, and the two padded
  // fields after it bring the label to column 60.
  std::fprintf(f, "%9s%11s%-20s%-20s%-20s\n", "2.11", "", "N: GPS NAV DATA", "",
               "RINEX VERSION / TYPE");
  std::fprintf(f, "%-20s%-20s%-20s%-20s\n", "skysim", "", "", "PGM / RUN BY / DATE");
  const SimIonoUtc& u = set.ionoUtc;
  if (u.ionoValid) {
    std::fprintf(f, "  %12.4E%12.4E%12.4E%12.4E%10s%-20s\n", u.alpha[0], u.alpha[1],
                 u.alpha[2], u.alpha[3], "", "ION ALPHA");
    std::fprintf(f, "  %12.4E%12.4E%12.4E%12.4E%10s%-20s\n", u.beta[0], u.beta[1], u.beta[2],
                 u.beta[3], "", "ION BETA");
  }
  std::fprintf(f, "   %19.12E%19.12E%9d%9d %-20s\n", u.a0, u.a1, u.tot, u.wnt,
               "DELTA-UTC: A0,A1,T,W");
  std::fprintf(f, "%6d%54s%-20s\n", u.leapSeconds, "", "LEAP SECONDS");
  std::fprintf(f, "%60s%-20s\n", "", "END OF HEADER");
  // The file carries metres, not the index: index 0 goes out as 2, which the reader's first bound
  // of 2.4 turns back into 0.
  static constexpr double kUra[] = {2, 2.8, 4, 5.7, 8, 11.3, 16, 32,
                                    64, 128, 256, 512, 1024, 2048, 4096, 6144};
  for (const SimEphemeris& e : set.ephemerides) {
    // calendar date of toc
    const int64_t t = static_cast<int64_t>(e.week) * kSecondsPerWeek +
                      static_cast<int64_t>(e.toc);
    // Going through absolute time gives the right date even for a toc outside the ephemeris week.
    // The day is floored, so the seconds of day are not negative.
    const int64_t day = SimFloorDiv(t, 86400);
    int64_t y = 0;
    int m = 0, d = 0;
    SimCivilFromDays(day + kGpsEpochDays, &y, &m, &d);
    const int64_t sod = t - day * 86400;
    std::fprintf(f, "%2d %02d %2d %2d %2d %2d%5.1f", e.prn, static_cast<int>(y % 100), m, d,
                 static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                 static_cast<double>(sod % 60));
    WriteD(f, e.af0);
    WriteD(f, e.af1);
    WriteD(f, e.af2);
    std::fputs("\n", f);
    WriteOrbitLine(f, e.iode, e.crs, e.deltaN, e.m0);
    WriteOrbitLine(f, e.cuc, e.e, e.cus, e.sqrtA);
    WriteOrbitLine(f, e.toe, e.cic, e.omega0, e.cis);
    WriteOrbitLine(f, e.i0, e.crc, e.omega, e.omegaDot);
    WriteOrbitLine(f, e.idot, e.codesOnL2, e.week, e.l2pFlag);
    WriteOrbitLine(f, kUra[std::clamp(e.uraIndex, 0, 15)], e.health, e.tgd, e.iodc);
    // The second value is the fit interval in hours; the reader sets the flag for anything above
    // 4.
    WriteOrbitLine(f, e.toe, e.fitFlag ? 6 : 4, 0, 0);
  }
  // Closing flushes what is still buffered, so a failure of that last write is reported here.
  const bool ok = std::fclose(f) == 0;
  if (!ok) error = "cannot write " + path;
  return ok;
}

// toe and toc are kept relative to week, so changing the week moves both and leaves the orbit and
// clock terms alone.
void SimNavShiftWeeks(SimNavSet& set, int weeks) {
  for (SimEphemeris& e : set.ephemerides) e.week += weeks;
  set.ionoUtc.wnt += weeks;
  // Zero is the default and means no week was set; it must not turn into a real one.
  if (set.ionoUtc.wnLsf != 0) set.ionoUtc.wnLsf += weeks;
}

int64_t SimFitHalfInterval(const SimEphemeris& e) {
  // fit interval flag 0: 4 hours; 1: more, at least 6 hours (20.3.3.4.3.1)
  return (e.fitFlag ? 6 * 3600 : 4 * 3600) / 2;
}

std::vector<int> SimNavUncovered(const SimNavSet& set, int64_t time) {
  std::map<int, bool> covered;
  for (const SimEphemeris& e : set.ephemerides) {
    const int64_t toe = static_cast<int64_t>(e.week) * kSecondsPerWeek +
                        static_cast<int64_t>(e.toe);
    // The lookup inserts false for a PRN seen for the first time, so a satellite with no fitting
    // ephemeris still gets an entry. The limit is inclusive, matching SimNavSelect.
    covered[e.prn] = covered[e.prn] || std::llabs(time - toe) <= SimFitHalfInterval(e);
  }
  std::vector<int> out;
  for (const auto& [prn, yes] : covered) {
    if (!yes) out.push_back(prn);
  }
  return out;
}

std::vector<SimEphemeris> SimNavSelect(const SimNavSet& set, int64_t time) {
  std::map<int, const SimEphemeris*> best;
  std::map<int, int64_t> bestDist;
  for (const SimEphemeris& e : set.ephemerides) {
    const int64_t toe = static_cast<int64_t>(e.week) * kSecondsPerWeek +
                        static_cast<int64_t>(e.toe);
    const int64_t dist = std::llabs(time - toe);
    if (dist > SimFitHalfInterval(e)) continue;
    auto it = bestDist.find(e.prn);
    // The strict comparison keeps the earlier entry of the set on a tie: at 3600 s, toe 0 and toe
    // 7200 are equally far and the one listed first wins.
    if (it == bestDist.end() || dist < it->second) {
      bestDist[e.prn] = dist;
      // Points into set, which stays unchanged until the records are copied out below, in
      // ascending PRN order.
      best[e.prn] = &e;
    }
  }
  std::vector<SimEphemeris> out;
  for (const auto& [prn, e] : best) out.push_back(*e);
  return out;
}

SimNavSet SimNominalConstellation(int64_t time) {
  SimNavSet set;
  const int week = static_cast<int>(time / kSecondsPerWeek);
  const int64_t tow = time - static_cast<int64_t>(week) * kSecondsPerWeek;
  // Integer division cuts to the 2-hour step: 30000 s of week gives 4 * 7200 = 28800.
  const double toe = static_cast<double>(tow / 7200 * 7200);
  constexpr double kDeg = kGpsPi / 180.0;
  int prn = 1;
  for (int plane = 0; plane < 6; ++plane) {
    for (int slot = 0; slot < 5; ++slot, ++prn) {
      SimEphemeris e;
      e.prn = prn;
      e.week = week;
      e.toe = e.toc = toe;
      e.sqrtA = 5153.65 + 0.01 * slot;
      e.e = 0.002 + 0.001 * slot;
      e.i0 = (55.0 + 0.3 * (plane - 2.5)) * kDeg;
      // Planes sit 60 degrees apart from -120 to 180; the last one becomes -pi when quantised.
      e.omega0 = std::remainder((-120.0 + 60.0 * plane) * kDeg, 2 * kGpsPi);
      e.omega = (10.0 * slot) * kDeg;
      // Slots are 62 degrees apart and each plane is shifted by 15. The largest sum, 248 + 75 =
      // 323 degrees, wraps to -37.
      e.m0 = std::remainder((62.0 * slot + 15.0 * plane) * kDeg, 2 * kGpsPi);
      e.omegaDot = -8.0e-9;
      e.idot = 1.0e-10;
      e.deltaN = 4.5e-9;
      // The remainders of prn spread the clocks without random numbers, so the same time gives the
      // same set: af0 runs from -3e-5 to 3e-5 s.
      e.af0 = 1.0e-5 * (prn % 7 - 3);
      e.af1 = 1.0e-12 * (prn % 3 - 1);
      e.tgd = -1.0e-9 * (prn % 5);
      // Runs from 1 to 84 over a week and changes with each 2-hour epoch.
      e.iode = e.iodc = static_cast<int>(toe / 7200) + 1;  // below 256
      e.health = 0;
      e.uraIndex = 0;
      SimEphemerisQuantise(e);
      set.ephemerides.push_back(e);
    }
  }
  SimIonoUtc& u = set.ionoUtc;
  const double alpha[4] = {1.1176e-8, 7.4506e-9, -5.9605e-8, -5.9605e-8};
  const double beta[4] = {90112, 0, -196608, -65536};
  for (int i = 0; i < 4; ++i) {
    u.alpha[i] = alpha[i];
    u.beta[i] = beta[i];
  }
  u.ionoValid = true;
  // Cut to a multiple of 4096 s: 30000 becomes 28672.
  u.tot = static_cast<int>(tow / 4096 * 4096);
  u.wnt = week;
  u.leapSeconds = u.leapSecondsFuture = 18;
  u.wnLsf = week;
  u.dn = 7;
  return set;
}

}  // namespace sim
