// Scenarios of the simulated sky: the text file of `key = value` lines, the
// world made from it (satellites, receiver motion and clock, atmosphere), and
// the truth at any receiver time: each visible satellite's state and
// observables, the receiver's position, velocity and clock.
// Uses ephemeris.h, lnav.h and gps_time.h; never reads the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/ephemeris.h"
#include "sim/lnav.h"

namespace sim {

struct SimWaypoint {
  double ecef[3];
  double speed;  // m/s on the leg that ends here
};

struct SimScenario {
  int64_t startWhole = 0;   // GPS time of the start, s since the GPS epoch
  bool startIsNow = true;
  std::string ephemerisPath;  // empty: nominal constellation
  double rxEcef[3] = {0, 0, 0};
  std::vector<SimWaypoint> waypoints;  // legs from rxEcef through each; empty: static
  double acceleration = 0;     // m/s2 of the waypoints' speed and heading changes; 0: steps
  double circleRadius = 0;     // m; 0: no circle
  double circleSpeed = 0;      // m/s
  double circleLaps = 0;       // then stopped
  double clockOffset = 0;      // s at the start
  double clockDriftPpm = 0;
  double clockDriftRatePpmPerHour = 0;
  double cn0 = 45;             // dB-Hz for every satellite unless below
  bool cn0ByElevation = false;
  double cn0Zenith = 48, cn0Horizon = 38;  // dB-Hz, linear in elevation
  double cn0Prn[33] = {};      // 0: not set
  double elevationMaskDeg = 5;
  bool ionosphere = true;
  bool troposphere = true;
  bool noise = true;
  std::vector<int> onlyPrns;   // empty: all
  double interfererHz = 0;     // offset from L1
  double interfererJn0 = 0;    // dB-Hz; 0: none
  uint64_t seed = 1;
  double duration = 60;        // s, default length of the commands
  double outageStart = 0;      // receiver s after the start: no satellite's signal
  double outageDuration = 0;   // s from outageStart; 0: none
};

// Parses the text; relative paths are taken from baseDir; ${VAR} expands.
bool SimScenarioParse(const std::string& text, const std::string& baseDir,
                      SimScenario& sc, std::string& error);
bool SimScenarioLoad(const std::string& path, SimScenario& sc, std::string& error);

// The satellites and message of a scenario.
struct SimWorld {
  SimScenario sc;
  SimNavSet nav;                       // the set written beside observations
  std::vector<SimEphemeris> satellites;  // one per PRN, in use
  SimLnavSource lnav;
  std::string warning;  // empty, or what of the scenario's file could not be used
};

bool SimWorldMake(const SimScenario& sc, SimWorld& world, std::string& error);

// One satellite's signal as it reaches the receiver at receiver time t.
struct SimSatTruth {
  int prn;
  double pos[3], vel[3];     // ECEF at transmission, m, m/s
  double clock;              // s, L1
  double clockRate;          // s/s
  double range;              // geometric m
  double pseudorange;        // m (code)
  double phaseRange;         // m (carrier, ionosphere advanced)
  double rangeRate;          // m/s of the pseudorange
  double doppler;            // Hz
  double codePhase;          // chips, pseudorange modulo 1 ms
  double transmitTime;       // satellite time of transmission, s since start
  double cn0;                // dB-Hz
  double elevation, azimuth; // deg
  double iono, tropo;        // m
};

struct SimRxTruth {
  double pos[3], vel[3];     // ECEF
  double lat, lon, height;   // deg, deg, m
  double clockOffset;        // s (receiver clock minus GPS time)
  double clockDrift;         // s/s
};

// Receiver state at true time t (s since the start).
SimRxTruth SimReceiverAt(const SimScenario& sc, double t);

// Signal of one satellite at receiver time tRx (s since the start): false when
// the satellite is not in the set. Visibility is not checked.
bool SimSatelliteAt(const SimWorld& w, const SimEphemeris& eph, double tRx,
                    SimSatTruth& out);

// Code and carrier pseudoranges (m) of one satellite at receiver time tRx,
// without the rates: the fast path of the signal generators.
void SimSatelliteRanges(const SimWorld& w, const SimEphemeris& eph, double tRx,
                        double* pseudorange, double* phaseRange);

// Every satellite above the mask at receiver time tRx, by PRN; none within
// the scenario's outage.
std::vector<SimSatTruth> SimTruthAt(const SimWorld& w, double tRx, SimRxTruth* rx);

// True when tRx lies within the outage window (no signal from any satellite).
bool SimInOutage(const SimScenario& sc, double tRx);

// C/N0 of a satellite at an elevation.
double SimCn0(const SimScenario& sc, int prn, double elevationDeg);

// Geodetic (deg, deg, m) to ECEF and back (WGS-84).
void SimGeodeticToEcef(double latDeg, double lonDeg, double h, double ecef[3]);
void SimEcefToGeodetic(const double ecef[3], double* latDeg, double* lonDeg, double* h);

// Present GPS time (whole s) from the machine clock, with the leap seconds.
int64_t SimGpsNow();

}  // namespace sim
