// Truth outputs of the simulated sky: a CSV of every visible satellite's
// state and observables at regular receiver times, and RINEX 2.11
// observation files (C1, D1, S1) with the navigation file beside them.
// Uses scenario.h and gps_time.h; writes only the files it is given.
#pragma once

#include <cstdio>
#include <string>

#include "sim/scenario.h"

namespace sim {

// Rows from receiver time t0 for duration s every step s (progress: null or
// called with the fraction done).
bool SimTruthWriteCsv(FILE* out, const SimWorld& w, double t0, double duration,
                      double step, void (*progress)(double));

// Observation file at obsPath and its navigation file at navPath.
bool SimTruthWriteRinex(const std::string& obsPath, const std::string& navPath,
                        const SimWorld& w, double t0, double duration, double step,
                        std::string& error, void (*progress)(double));

// Calendar of a GPS time (whole s since the GPS epoch) plus a fraction.
void SimGpsCalendar(int64_t whole, int* y, int* mo, int* d, int* h, int* mi, int* s);

}  // namespace sim
