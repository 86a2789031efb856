// Signals of the simulated sky: complex baseband of every visible satellite
// (code, data bits, Doppler with both clocks, continuous carrier phase) plus
// Gaussian noise set by C/N0 and an optional CW interferer; raw captures
// quantised to 2 or 1 bits in the chip's packing, and IF files for peers.
// Uses scenario.h, lnav.h, ca_code.h, gps_time.h; never reads the engine.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/ca_code.h"
#include "sim/scenario.h"

namespace sim {

constexpr int kChipSamplesPerMs = 1024;  // the chip's raw sample rate, per ms

// Path of one satellite through a capture: code and carrier ranges at nodes
// 10 ms apart, interpolated between them (the error is micrometres).
struct SimSatTrack {
  const SimWorld* world = nullptr;
  SimEphemeris eph;
  std::array<int8_t, kCaChips> code{};
  double amplitude = 0;  // per component noise sigma = 1, complex sample rate fs
  double cn0 = 0;
  double t0 = 0;         // receiver time of node 0, s
  std::vector<double> nodeP, nodePhi;
  std::array<uint8_t, 300> subframeBits{};
  int64_t subframe = INT64_MIN;
};

void SimTrackInit(SimSatTrack& tr, const SimWorld& w, const SimEphemeris& eph, double t0,
                  double cn0, double sampleRateHz);
// Pseudorange and carrier range (m) at receiver time t >= t0.
void SimTrackRanges(SimSatTrack& tr, double t, double* p, double* phi);
// Transmitted data bit (0/1) of absolute bit index (GPS time / 20 ms).
int SimTrackBit(SimSatTrack& tr, int64_t bitIndex);

struct SimCaptureParams {
  double startRx = 0;          // receiver time of the first sample, s since the start
  int milliseconds = 0;
  int samplesPerMs = kChipSamplesPerMs;
  double carrierOffsetHz = 0;  // removed by the mixer: the LO sits at L1 + offset
  uint64_t seed = 1;
};

// Generator over a capture: visible satellites, noise, interferer.
struct SimGenerator {
  const SimWorld* world = nullptr;
  SimCaptureParams params;
  std::vector<SimSatTrack> tracks;
  uint64_t rng[4] = {0, 0, 0, 0};
  double interfererAmp = 0;
  double rms = 1;  // per-component rms of the whole signal
  int msDone = 0;
};

void SimGeneratorInit(SimGenerator& g, const SimWorld& w, const SimCaptureParams& p);
// Writes the next millisecond (samplesPerMs values) into out.
void SimGeneratorNextMs(SimGenerator& g, std::complex<float>* out);

// Raw capture in the chip's packing: 2 bits (512 bytes per ms) or 1 bit (256).
bool SimRawCapture(const SimWorld& w, const SimCaptureParams& p, int bits,
                   std::vector<uint8_t>& out, void (*progress)(double));

// Packs n samples (n a multiple of 8) quantised with threshold (2-bit) into dst.
void SimPack2Bit(const std::complex<float>* s, int n, float threshold, uint8_t* dst);
void SimPack1Bit(const std::complex<float>* s, int n, uint8_t* dst);

// Interleaved signed 8-bit I/Q at samplesPerMs x 1000 Hz.
bool SimIfWrite(const std::string& path, const SimWorld& w, const SimCaptureParams& p,
                std::string& error, void (*progress)(double));

// Uniform and Gaussian numbers of the simulator's own generator.
void SimRandomSeed(uint64_t s[4], uint64_t seed);
uint64_t SimRandomNext(uint64_t s[4]);
void SimRandomGaussPair(uint64_t s[4], double* a, double* b);

}  // namespace sim
