// Broadcast ephemerides of the simulated sky: the records, their rounding to
// the broadcast scale factors, satellite position/velocity/clock by the user
// algorithms of the IS-GPS-200, RINEX 2 navigation files
// (read and write) and a nominal constellation made from nothing.
// Uses gps_time.h only; never touches the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr double kGpsPi = 3.1415926535898;         // IS-GPS-200
constexpr double kMu = 3.986005e14;                // m^3/s^2
constexpr double kOmegaEarth = 7.2921151467e-5;    // rad/s
constexpr double kSpeedOfLight = 299792458.0;      // m/s
constexpr double kRelativityF = -4.442807633e-10;  // s/m^0.5
constexpr double kL1Hz = 1575.42e6;
constexpr int kSecondsPerWeek = 604800;

// One satellite's broadcast ephemeris and clock. Angles in radians, rates in
// rad/s; times of week in s; week is the full GPS week.
struct SimEphemeris {
  int prn = 0;
  int week = 0;
  double toc = 0, af0 = 0, af1 = 0, af2 = 0;
  int iode = 0, iodc = 0;
  double crs = 0, deltaN = 0, m0 = 0, cuc = 0, e = 0, cus = 0, sqrtA = 0;
  double toe = 0, cic = 0, omega0 = 0, cis = 0, i0 = 0, crc = 0, omega = 0;
  double omegaDot = 0, idot = 0, tgd = 0;
  int health = 0, uraIndex = 0, codesOnL2 = 1, l2pFlag = 0, fitFlag = 0;
};

// Ionosphere (Klobuchar) and UTC parameters.
struct SimIonoUtc {
  double alpha[4] = {0, 0, 0, 0};
  double beta[4] = {0, 0, 0, 0};
  double a0 = 0, a1 = 0;
  int tot = 0, wnt = 0;  // s of week, full week
  int leapSeconds = 18, wnLsf = 0, dn = 7, leapSecondsFuture = 18;
  bool ionoValid = false;
};

struct SimNavSet {
  std::vector<SimEphemeris> ephemerides;  // any number per PRN
  SimIonoUtc ionoUtc;
};

// Satellite state at GPS time t (absolute s since the GPS epoch, split as a
// whole second count plus a fraction to keep sub-nanosecond resolution).
struct SimSatState {
  double pos[3];   // ECEF m
  double vel[3];   // ECEF m/s
  double clock;    // L1 clock offset s (relativity included, group delay removed)
  double clockRate;  // s/s
};

// Rounds every field to its broadcast scale factor, as a receiver decodes it.
void SimEphemerisQuantise(SimEphemeris& eph);

// Position, velocity, L1 clock at GPS time (seconds since the GPS epoch as
// wholeSeconds + fraction); without rates, velocity and clock rate stay 0.
SimSatState SimEphemerisState(const SimEphemeris& eph, int64_t wholeSeconds,
                              double fraction, bool rates = true);

// Reads a RINEX 2 GPS navigation file; false with a message on failure.
bool SimRinexNavRead(const std::string& path, SimNavSet& set, std::string& error);
// Writes a RINEX 2.11 GPS navigation file.
bool SimRinexNavWrite(const std::string& path, const SimNavSet& set,
                      std::string& error);

// Moves every ephemeris (and the UTC reference week) by whole weeks.
void SimNavShiftWeeks(SimNavSet& set, int weeks);

// One ephemeris per PRN: the one whose toe is nearest to time (whole s),
// within its fit interval (toe +- 2 h, +- 3 h with the fit flag). Healthy and
// unhealthy alike.
std::vector<SimEphemeris> SimNavSelect(const SimNavSet& set, int64_t time);

// Half the fit interval of an ephemeris (s): how far from toe it is used.
int64_t SimFitHalfInterval(const SimEphemeris& eph);

// PRNs of the set none of whose ephemerides is within its fit interval at
// time: the satellites SimNavSelect leaves out.
std::vector<int> SimNavUncovered(const SimNavSet& set, int64_t time);

// A nominal constellation: six planes of five satellites, 55 degrees inclined,
// ephemerides referred to the 2-hour epoch at or before time.
SimNavSet SimNominalConstellation(int64_t time);

}  // namespace sim
