// Correlator strips of the simulated sky, computed analytically: for each
// programmed channel and gate, the correlation of the received signal with
// the channel's replica (code offset, residual frequency, data bit changes
// inside a time sample), noise of the right power and gate-to-gate
// correlation, the normalisation shift, rounding and 8-bit saturation.
// Uses signal.h for the satellite tracks and gps_time.h; never reads the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/signal.h"

namespace sim {

constexpr int kStripNoMigration = 32767;

struct SimStripChannel {
  int prn = 0;               // 0: no satellite (noise reference)
  double carrierHz = 0;      // frequency the channel removes, relative to L1
  double windowChips = 0;    // code phase of memory gate 0 at the strip start
  int migrationPeriodMs = kStripNoMigration;  // one gate per |period| ms; > 0 moves the
                                              // window half a chip earlier each time
  int migrationOffsetMs = 0;  // strip start on the chip's migration clock
  int shift = 2;              // normalisation: amplitudes times 2^shift
};

struct SimStripParams {
  double startRx = 0;  // receiver time of the first time sample, s since the start
  int timeSamples = 0;
  int spanMs = 2;      // 1, 2 or 4
  int gates = 15;      // half a chip apart, at most 50
  uint64_t seed = 1;
  std::vector<SimStripChannel> channels;
};

// Code phase (chips) of memory gate position `gate` of a channel at the start
// of time sample k, migration included.
double SimStripGateChips(const SimStripChannel& ch, int spanMs, int k, int gate);

// The strip: time sample, then channel, then gate; each element a signed
// quadrature byte then a signed in-phase byte. Unit: at shift 0 the noise of
// one component has variance span (ms); a 1-ms correlation of a signal of
// C/N0 has amplitude sqrt(2 C/N0 x 1 ms) there.
bool SimStrip(const SimWorld& w, const SimStripParams& p, std::vector<uint8_t>& out,
              std::string& error);

// Unscaled complex correlations (before noise, shift, rounding) of one channel,
// for tests: timeSamples x gates values, time major.
bool SimStripSignal(const SimWorld& w, const SimStripParams& p, int channel,
                    std::vector<std::complex<double>>& out, std::string& error);

}  // namespace sim
