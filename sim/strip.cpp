// Divisions: gate positions, one channel's signal, the whole strip.
#include "sim/strip.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "sim/gps_time.h"

namespace sim {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kL1Wavelength = kSpeedOfLight / kL1Hz;

// Triangle correlation of the code with itself, offset in chips (wrapped).
double CodeCorrelation(double offset) {
  offset = std::remainder(offset, static_cast<double>(kCaChips));
  const double a = std::fabs(offset);
  return a < 1.0 ? 1.0 - a : 0.0;
}

// Integral of exp(j(phase + w t)) over t in [t1, t2] (ms fractions), phase in
// radians, w in radians per ms-fraction.
std::complex<double> Segment(double phase, double w, double t1, double t2) {
  if (std::fabs(w) < 1e-9) {
    return std::polar(t2 - t1, phase);
  }
  const std::complex<double> j(0, 1);
  return (std::polar(1.0, phase + w * t2) - std::polar(1.0, phase + w * t1)) / (j * w);
}

bool Check(const SimStripParams& p, std::string& error) {
  if (p.spanMs != 1 && p.spanMs != 2 && p.spanMs != 4) {
    error = "span must be 1, 2 or 4 ms";
    return false;
  }
  if (p.gates < 1 || p.gates > 50) {
    error = "gates must be 1 to 50";
    return false;
  }
  if (p.timeSamples < 1 || p.channels.empty()) {
    error = "a strip needs time samples and channels";
    return false;
  }
  for (const SimStripChannel& c : p.channels) {
    if (c.prn < 0 || c.prn > kMaxPrn || c.migrationPeriodMs == 0) {
      error = "channel PRN 0 to 37 and a non-zero migration period";
      return false;
    }
  }
  return true;
}

}  // namespace

double SimStripGateChips(const SimStripChannel& ch, int spanMs, int k, int gate) {
  int moves = 0;
  if (ch.migrationPeriodMs != kStripNoMigration) {
    const int64_t v = std::abs(ch.migrationPeriodMs);
    const int64_t start = static_cast<int64_t>(k) * spanMs;  // ms of this sample's start
    // moves where the migration clock (offset at the strip start) reads a
    // multiple of the period, counted inside (0, start] of strip time; the
    // clock may start below 0 and pass 0 inside the strip.
    const int64_t last = SimFloorDiv(start + ch.migrationOffsetMs, v);
    const int64_t first = SimFloorDiv(ch.migrationOffsetMs, v);
    moves = static_cast<int>(last - first);
  }
  const double dir = ch.migrationPeriodMs > 0 ? -1.0 : 1.0;
  double x = ch.windowChips + dir * 0.5 * moves - 0.5 * gate;
  x = std::fmod(x, static_cast<double>(kCaChips));
  if (x < 0) x += kCaChips;
  return x;
}

bool SimStripSignal(const SimWorld& w, const SimStripParams& p, int channel,
                    std::vector<std::complex<double>>& out, std::string& error) {
  if (!Check(p, error)) return false;
  if (channel < 0 || channel >= static_cast<int>(p.channels.size())) {
    error = "no such channel";
    return false;
  }
  const SimStripChannel& ch = p.channels[static_cast<size_t>(channel)];
  out.assign(static_cast<size_t>(p.timeSamples) * p.gates, {0, 0});
  if (ch.prn == 0) return true;
  const SimEphemeris* eph = nullptr;
  double cn0 = 0;
  for (const SimSatTruth& s : SimTruthAt(w, p.startRx, nullptr)) {
    if (s.prn != ch.prn) continue;
    for (const SimEphemeris& e : w.satellites) {
      if (e.prn == s.prn) eph = &e;
    }
    cn0 = s.cn0;
  }
  if (!eph) return true;  // not in view: the channel sees only noise
  SimSatTrack tr;
  SimTrackInit(tr, w, *eph, p.startRx, cn0, kChipSamplesPerMs * 1000.0);
  // amplitude of a full 1-ms correlation in the strip unit (noise variance 1 per ms)
  const double amp1ms = std::sqrt(2.0 * std::pow(10.0, cn0 / 10.0) * 1e-3);
  const int64_t startMs = w.sc.startWhole * 1000;
  for (int k = 0; k < p.timeSamples; ++k) {
    for (int m = 0; m < p.spanMs; ++m) {
      const double ta = p.startRx + (k * p.spanMs + m) * 1e-3;
      const double tb = ta + 1e-3;
      double pa, phia, pb, phib;
      SimTrackRanges(tr, ta, &pa, &phia);
      SimTrackRanges(tr, tb, &pb, &phib);
      const double codeA = ta * 1000.0 - pa * 1000.0 / kSpeedOfLight;
      const double codeB = tb * 1000.0 - pb * 1000.0 / kSpeedOfLight;
      const double thA = kTwoPi * (-phia / kL1Wavelength - ch.carrierHz * ta);
      const double thB = kTwoPi * (-phib / kL1Wavelength - ch.carrierHz * tb);
      const double wrad = thB - thA;  // radians over this ms
      const double base = thA - kTwoPi * std::floor(thA / kTwoPi);
      const int64_t epochA = startMs + static_cast<int64_t>(std::floor(codeA));
      const int64_t epochB = startMs + static_cast<int64_t>(std::floor(codeB));
      auto sign = [&](int64_t epoch) {
        return SimTrackBit(tr, SimFloorDiv(epoch, kLnavBitMs)) ? -1.0 : 1.0;
      };
      std::complex<double> f;
      if (epochA == epochB) {
        f = sign(epochA) * Segment(base, wrad, 0, 1);
      } else {
        const double u = (std::ceil(codeA) - codeA) / (codeB - codeA);
        f = sign(epochA) * Segment(base, wrad, 0, u) + sign(epochB) * Segment(base, wrad, u, 1);
      }
      // code phase of the signal at the middle of the ms: pseudorange modulo
      // 1 ms, counted from the strip's start, where the replicas begin (a
      // start inside a receiver millisecond moves it by that fraction)
      const double mid = 0.5 * (pa + pb) * 1000.0 / kSpeedOfLight - p.startRx * 1000.0;
      const double phi = (mid - std::floor(mid)) * kCaChips;
      for (int g = 0; g < p.gates; ++g) {
        const double r = CodeCorrelation(SimStripGateChips(ch, p.spanMs, k, g) - phi);
        if (r > 0) out[static_cast<size_t>(k) * p.gates + g] += amp1ms * r * f;
      }
    }
  }
  return true;
}

namespace {

// Adds a continuous-wave interferer to one channel's correlations. Gates lie
// on a half-chip grid from the window start, so the 1-ms correlation of the
// tone with each grid position's replica is computed once per strip; each
// millisecond then only turns it by the tone's phase.
void AddInterferer(const SimWorld& w, const SimStripParams& p, const SimStripChannel& ch,
                   std::vector<std::complex<double>>& sig) {
  if (w.sc.interfererJn0 <= 0 || ch.prn < 1) return;
  std::array<int8_t, kCaChips> code{};
  SimCaCode(ch.prn, code);
  const double fs = kChipSamplesPerMs * 1000.0;
  // amplitude per sample (noise sigma 1), then the strip unit: sum / sqrt(1024)
  const double amp = std::sqrt(2.0 * std::pow(10.0, w.sc.interfererJn0 / 10.0) / fs) / 32.0;
  const double df = w.sc.interfererHz - ch.carrierHz;
  const double dw = kTwoPi * df / fs;
  constexpr int kGrid = 2 * kCaChips;  // half-chip positions
  std::vector<std::complex<double>> table(kGrid);
  std::vector<bool> done(kGrid, false);
  for (int k = 0; k < p.timeSamples; ++k) {
    for (int gi = 0; gi < p.gates; ++gi) {
      const double x = SimStripGateChips(ch, p.spanMs, k, gi);
      int cell = static_cast<int>(std::lround(2.0 * (ch.windowChips - x)));
      cell = ((cell % kGrid) + kGrid) % kGrid;
      if (!done[static_cast<size_t>(cell)]) {
        std::complex<double> acc;
        for (int n = 0; n < kChipSamplesPerMs; ++n) {
          double c = n * (static_cast<double>(kCaChips) / kChipSamplesPerMs) - x;
          c -= kCaChips * std::floor(c / kCaChips);
          acc += static_cast<double>(code[static_cast<int>(c) % kCaChips]) * std::polar(1.0, dw * n);
        }
        table[static_cast<size_t>(cell)] = acc;
        done[static_cast<size_t>(cell)] = true;
      }
      for (int m = 0; m < p.spanMs; ++m) {
        const double t = p.startRx + (k * p.spanMs + m) * 1e-3;
        const double cycles = df * t;
        sig[static_cast<size_t>(k) * p.gates + gi] +=
            amp * std::polar(1.0, kTwoPi * (cycles - std::floor(cycles))) *
            table[static_cast<size_t>(cell)];
      }
    }
  }
}

}  // namespace

bool SimStrip(const SimWorld& w, const SimStripParams& p, std::vector<uint8_t>& out,
              std::string& error) {
  if (!Check(p, error)) return false;
  const int c = static_cast<int>(p.channels.size());
  const int g = p.gates;
  out.assign(static_cast<size_t>(p.timeSamples) * c * g * 2, 0);
  uint64_t rng[4];
  SimRandomSeed(rng, p.seed ^ (w.sc.seed * 0x100000001b3ull) ^ 0x5157);
  const double sigma = w.sc.noise ? std::sqrt(static_cast<double>(p.spanMs)) : 0.0;
  std::vector<std::complex<double>> sig;
  std::vector<double> ui(static_cast<size_t>(g) + 1), uq(static_cast<size_t>(g) + 1);
  for (int ci = 0; ci < c; ++ci) {
    if (!SimStripSignal(w, p, ci, sig, error)) return false;
    AddInterferer(w, p, p.channels[static_cast<size_t>(ci)], sig);
    const double scale = std::ldexp(1.0, p.channels[static_cast<size_t>(ci)].shift);
    for (int k = 0; k < p.timeSamples; ++k) {
      // gates half a chip apart share half their noise: sums of neighbours
      for (int i = 0; i <= g; ++i) SimRandomGaussPair(rng, &ui[i], &uq[i]);
      for (int gi = 0; gi < g; ++gi) {
        const std::complex<double> z = sig[static_cast<size_t>(k) * g + gi];
        const double ni = sigma * (ui[gi] + ui[gi + 1]) * 0.7071067811865476;
        const double nq = sigma * (uq[gi] + uq[gi + 1]) * 0.7071067811865476;
        const double vi = std::clamp(std::nearbyint((z.real() + ni) * scale), -128.0, 127.0);
        const double vq = std::clamp(std::nearbyint((z.imag() + nq) * scale), -128.0, 127.0);
        const size_t at = 2 * ((static_cast<size_t>(k) * c + ci) * g + gi);
        out[at] = static_cast<uint8_t>(static_cast<int8_t>(vq));
        out[at + 1] = static_cast<uint8_t>(static_cast<int8_t>(vi));
      }
    }
  }
  return true;
}

}  // namespace sim
