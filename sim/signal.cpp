// Divisions: random numbers, satellite tracks, the generator, packing, raw
// captures, IF files.
#include "sim/signal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/gps_time.h"

namespace sim {
namespace {

// Between nodes the range is taken as a straight line. With a range acceleration of 1 m/s2 the
// error is at most 1 * 0.01^2 / 8 = 12.5 micrometres, tiny beside the 19 cm carrier wavelength.
constexpr double kNodeStep = 0.01;  // s between exact range evaluations
constexpr double kTwoPi = 6.283185307179586;
constexpr double kL1Wavelength = kSpeedOfLight / kL1Hz;  // m

// k must be 1 to 63: at 0 the right shift would be by 64, which is undefined.
uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

constexpr int kTableBits = 12;  // carrier table: 4096 phases, spurs below -70 dB

struct Tables {
  float cosine[1 << kTableBits];
  float sine[1 << kTableBits];
  Tables() {
    for (int i = 0; i < (1 << kTableBits); ++i) {
      // centre of each phase cell, so the rounding has no bias
      const double a = kTwoPi * (i + 0.5) / (1 << kTableBits);
      cosine[i] = static_cast<float>(std::cos(a));
      sine[i] = static_cast<float>(std::sin(a));
    }
  }
};

// Built on the first call and shared afterwards; C++ makes the initialization of a local static
// thread-safe.
const Tables& Tab() {
  static const Tables t;
  return t;
}

}  // namespace

// Spreads one seed over four words with the splitmix64 mixing. The mixing is one-to-one and z
// differs at each turn, so the words differ and can't all be zero, a state xoshiro would never
// leave.
void SimRandomSeed(uint64_t s[4], uint64_t seed) {
  uint64_t z = seed + 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 4; ++i) {
    z += 0x9e3779b97f4a7c15ull;
    uint64_t x = z;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    s[i] = x ^ (x >> 31);
  }
}

uint64_t SimRandomNext(uint64_t s[4]) {  // xoshiro256**
  const uint64_t result = Rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = Rotl(s[3], 45);
  return result;
}

namespace {

// Marsaglia and Tsang's ziggurat of 128 layers for the normal distribution.
struct Ziggurat {
  // For a layer, kn is the integer below which a draw is accepted at once, wn scales a 31-bit
  // integer to x, and fn is the density at the layer's edge.
  uint32_t kn[128];
  double wn[128], fn[128];
  Ziggurat() {
    const double m1 = 2147483648.0;
    double dn = 3.442619855899, tn = dn;
    const double vn = 9.91256303526217e-3;
    // The base strip includes the tail, so it is treated as a rectangle of width q = 3.71 with the
    // same area vn as the others. Draws below r = 3.44, about 93% of them, are accepted at once.
    const double q = vn / std::exp(-0.5 * dn * dn);
    kn[0] = static_cast<uint32_t>((dn / q) * m1);
    // The top layer has no part that lies wholly under the curve, so its draws always go to the
    // exact test.
    kn[1] = 0;
    wn[0] = q / m1;
    wn[127] = dn / m1;
    fn[0] = 1.0;
    fn[127] = std::exp(-0.5 * dn * dn);
    for (int i = 126; i >= 1; --i) {
      // Works from the outer edge inwards: the next edge is where the density has risen by vn /
      // dn, which gives every layer the same area. tn still holds the previous edge when kn is
      // set, so it must be updated after that.
      dn = std::sqrt(-2.0 * std::log(vn / dn + std::exp(-0.5 * dn * dn)));
      kn[i + 1] = static_cast<uint32_t>((dn / tn) * m1);
      tn = dn;
      fn[i] = std::exp(-0.5 * dn * dn);
      wn[i] = dn / m1;
    }
  }
};

const Ziggurat& Zig() {
  static const Ziggurat z;
  return z;
}

double Uniform(uint64_t s[4]) {  // (0, 1)
  // The top 53 bits plus a half keep the result at 2^-54 or more, so the logarithms in the tail
  // never see zero.
  return (static_cast<double>(SimRandomNext(s) >> 11) + 0.5) * 0x1.0p-53;
}

double Gauss(uint64_t s[4], const Ziggurat& z) {
  for (;;) {
    const int32_t hz = static_cast<int32_t>(SimRandomNext(s) >> 32);
    const int iz = hz & 127;
    // Widened to 64 bits before negating, since the negative of the smallest 32-bit integer
    // doesn't fit in 32 bits.
    const int64_t mag = hz < 0 ? -static_cast<int64_t>(hz) : hz;
    const double x = hz * z.wn[iz];
    if (mag < z.kn[iz]) return x;
    if (iz == 0) {  // the tail beyond r
      constexpr double r = 3.442619855899;
      double a, b;
      do {
        a = -std::log(Uniform(s)) / r;
        b = -std::log(Uniform(s));
      } while (b + b < a * a);
      return hz > 0 ? r + a : -r - a;
    }
    // Between the sure part and the layer's edge, a random height within the layer is compared
    // with the true density. iz is at least 1 here, so iz - 1 is valid; a rejected draw starts
    // again with a new layer.
    if (z.fn[iz] + Uniform(s) * (z.fn[iz - 1] - z.fn[iz]) < std::exp(-0.5 * x * x)) return x;
  }
}

}  // namespace

void SimRandomGaussPair(uint64_t s[4], double* a, double* b) {
  const Ziggurat& z = Zig();
  *a = Gauss(s, z);
  *b = Gauss(s, z);
}

void SimTrackInit(SimSatTrack& tr, const SimWorld& w, const SimEphemeris& eph, double t0,
                  double cn0, double sampleRateHz) {
  // Only the pointer is kept, so the world must outlive the track.
  tr.world = &w;
  tr.eph = eph;
  SimCaCode(eph.prn, tr.code);
  tr.cn0 = cn0;
  // The noise has variance 1 in each component, so power 2 over a bandwidth of fs, and the
  // amplitude squared is 2 * C/N0 / fs. 45 dB-Hz at 2.048 MHz gives about 0.176.
  tr.amplitude = std::sqrt(2.0 * std::pow(10.0, cn0 / 10.0) / sampleRateHz);
  tr.t0 = t0;
  tr.nodeP.clear();
  tr.nodePhi.clear();
  // A number no real subframe has, so the first bit asked for fetches its subframe.
  tr.subframe = INT64_MIN;
}

void SimTrackRanges(SimSatTrack& tr, double t, double* p, double* phi) {
  const double x = (t - tr.t0) / kNodeStep;
  const int64_t k = std::max<int64_t>(0, static_cast<int64_t>(std::floor(x)));
  // Adds nodes up to k + 1 and keeps them all; both lists grow together. For t 0.025 s after t0, x
  // = 2.5 and k = 2, so the result lies halfway between nodes 2 and 3.
  while (static_cast<int64_t>(tr.nodeP.size()) < k + 2) {
    double a = 0, b = 0;
    const double tn = tr.t0 + static_cast<double>(tr.nodeP.size()) * kNodeStep;
    SimSatelliteRanges(*tr.world, tr.eph, tn, &a, &b);
    tr.nodeP.push_back(a);
    tr.nodePhi.push_back(b);
  }
  const double f = x - static_cast<double>(k);
  *p = tr.nodeP[k] + f * (tr.nodeP[k + 1] - tr.nodeP[k]);
  *phi = tr.nodePhi[k] + f * (tr.nodePhi[k + 1] - tr.nodePhi[k]);
}

int SimTrackBit(SimSatTrack& tr, int64_t bitIndex) {
  // Floor division keeps the index below valid before time zero: bit -1 is the last bit of
  // subframe -1.
  const int64_t s = SimFloorDiv(bitIndex, kLnavBitsPerSubframe);
  if (s != tr.subframe) {
    SimLnavSubframeBits(tr.world->lnav, tr.eph.prn, s, tr.subframeBits);
    tr.subframe = s;
  }
  return tr.subframeBits[bitIndex - s * kLnavBitsPerSubframe];
}

void SimGeneratorInit(SimGenerator& g, const SimWorld& w, const SimCaptureParams& p) {
  g.world = &w;
  g.params = p;
  g.msDone = 0;
  // The multiplication keeps equal seeds in the parameters and the scenario from cancelling in the
  // exclusive or.
  SimRandomSeed(g.rng, p.seed ^ (w.sc.seed * 0x100000001b3ull));
  const double fs = p.samplesPerMs * 1000.0;
  g.tracks.clear();
  double power = w.sc.noise ? 1.0 : 0.0;
  // The satellites and their C/N0 are settled here for the whole run: one that rises after startRx
  // gets no track.
  for (const SimSatTruth& s : SimTruthAt(w, p.startRx, nullptr)) {
    for (const SimEphemeris& e : w.satellites) {
      if (e.prn != s.prn) continue;
      g.tracks.emplace_back();
      SimTrackInit(g.tracks.back(), w, e, p.startRx, s.cn0, fs);
      power += g.tracks.back().amplitude * g.tracks.back().amplitude / 2;
    }
  }
  g.interfererAmp =
      w.sc.interfererJn0 > 0 ? std::sqrt(2.0 * std::pow(10.0, w.sc.interfererJn0 / 10.0) / fs) : 0;
  power += g.interfererAmp * g.interfererAmp / 2;
  // power is per component, so a signal counts half its amplitude squared. A silent scene gets 1,
  // because SimIfWrite divides by the rms.
  g.rms = power > 0 ? std::sqrt(power) : 1.0;
}

void SimGeneratorNextMs(SimGenerator& g, std::complex<float>* out) {
  const int n = g.params.samplesPerMs;
  const double ta = g.params.startRx + g.msDone * 1e-3;
  const double tb = ta + 1e-3;
  const double off = g.params.carrierOffsetHz;
  if (g.world->sc.noise) {
    for (int i = 0; i < n; ++i) {
      double a, b;
      SimRandomGaussPair(g.rng, &a, &b);
      out[i] = {static_cast<float>(a), static_cast<float>(b)};
    }
  } else {
    std::fill(out, out + n, std::complex<float>(0, 0));
  }
  const int64_t startMs = g.world->sc.startWhole * 1000;
  for (SimSatTrack& tr : g.tracks) {
    double pa, phia, pb, phib;
    SimTrackRanges(tr, ta, &pa, &phia);
    SimTrackRanges(tr, tb, &pb, &phib);
    // transmit time in ms since the start, and the code position in it
    const double codeA = ta * 1000.0 - pa * 1000.0 / kSpeedOfLight;
    const double codeB = tb * 1000.0 - pb * 1000.0 / kSpeedOfLight;
    // The floor makes the fraction count forward even for negative times. At ta = 0 with 21000000
    // m, codeA is -70.048, the epoch is 71 ms before the start and the chip is about 973.4.
    const double wholeA = std::floor(codeA);
    double chip = (codeA - wholeA) * kCaChips;
    const double chipStep = (codeB - codeA) * kCaChips / n;
    int64_t epoch = startMs + static_cast<int64_t>(wholeA);
    double sign = SimTrackBit(tr, SimFloorDiv(epoch, kLnavBitMs)) ? -tr.amplitude : tr.amplitude;
    // carrier phase in cycles: received minus local oscillator
    const double thA = -phia / kL1Wavelength - off * ta;
    const double thB = -phib / kL1Wavelength - off * tb;
    const double th0 = thA - std::floor(thA);
    const double dth = (thB - thA) / n;
    // fixed point: the code in 2^-32 chips, the carrier in 2^-32 cycles
    // through a sine table; no loop-carried floating-point chain per sample
    const Tables& tab = Tab();
    uint64_t chipFix = static_cast<uint64_t>(chip * 4294967296.0);
    const uint64_t chipStepFix = static_cast<uint64_t>(chipStep * 4294967296.0 + 0.5);
    constexpr uint64_t kEpochFix = static_cast<uint64_t>(kCaChips) << 32;
    uint32_t phase = static_cast<uint32_t>(th0 * 4294967296.0);
    // A falling phase wraps modulo 2^32: -0.25 cycle becomes 0xC0000000, which turns the same way
    // as three quarters forward. The signed 64-bit step is needed because converting a negative
    // double straight to unsigned is undefined.
    const uint32_t dphase = static_cast<uint32_t>(static_cast<int64_t>(std::llround(dth * 4294967296.0)));
    float amp = static_cast<float>(sign);
    float* o = reinterpret_cast<float*>(out);
    for (int i = 0; i < n; ++i) {
      // Each code period is 1 ms, so a wrap moves to the next epoch, and the data bit can change
      // only there. Wrapping before the table is read keeps the chip index below 1023.
      if (chipFix >= kEpochFix) {
        chipFix -= kEpochFix;
        ++epoch;
        if (epoch % kLnavBitMs == 0) {
          amp = SimTrackBit(tr, SimFloorDiv(epoch, kLnavBitMs)) ? -static_cast<float>(tr.amplitude)
                                                             : static_cast<float>(tr.amplitude);
        }
      }
      const float v = amp * static_cast<float>(tr.code[chipFix >> 32]);
      const uint32_t ph = phase >> (32 - kTableBits);
      o[2 * i] += v * tab.cosine[ph];
      o[2 * i + 1] += v * tab.sine[ph];
      phase += dphase;
      chipFix += chipStepFix;
    }
  }
  if (g.interfererAmp > 0) {
    const double f = g.world->sc.interfererHz - off;
    const double th = f * ta;
    const double th0 = th - std::floor(th);
    // The phase comes from absolute time at each millisecond, so the tone runs on without a jump
    // and the rounding of the rotation below builds up over n samples at most.
    double re = std::cos(kTwoPi * th0), im = std::sin(kTwoPi * th0);
    const double cs = std::cos(kTwoPi * f / (n * 1000.0)), sn = std::sin(kTwoPi * f / (n * 1000.0));
    for (int i = 0; i < n; ++i) {
      out[i] += std::complex<float>(static_cast<float>(g.interfererAmp * re),
                                    static_cast<float>(g.interfererAmp * im));
      const double nre = re * cs - im * sn;
      im = re * sn + im * cs;
      re = nre;
    }
  }
  ++g.msDone;
}

namespace {

// 2-bit field of one component: level 3 - 2v.
uint32_t Field2(float x, float t) {
  // With t = 1, the values 1.4, 0.2, -0.2 and -1 give 0, 1, 2 and 3, which stand for +3, +1, -1
  // and -3.
  if (x >= 0) return x >= t ? 0u : 1u;
  return -x < t ? 2u : 3u;
}
uint32_t Nibble(std::complex<float> s, float t) {
  return Field2(s.real(), t) | (Field2(s.imag(), t) << 2);
}
uint32_t Pair1(std::complex<float> s) {
  return (s.real() < 0 ? 1u : 0u) | (s.imag() < 0 ? 2u : 0u);
}

}  // namespace

void SimPack2Bit(const std::complex<float>* s, int n, float t, uint8_t* dst) {
  for (int i = 0; i + 4 <= n; i += 4) {
    // Four samples fill a 16-bit word stored low byte first: the first byte holds samples 2 and 3,
    // the second samples 0 and 1. Samples left over after the last group of four aren't written.
    const uint32_t word = (Nibble(s[i], t) << 8) | (Nibble(s[i + 1], t) << 12) |
                          Nibble(s[i + 2], t) | (Nibble(s[i + 3], t) << 4);
    dst[i / 2] = static_cast<uint8_t>(word & 0xff);
    dst[i / 2 + 1] = static_cast<uint8_t>(word >> 8);
  }
}

void SimPack1Bit(const std::complex<float>* s, int n, uint8_t* dst) {
  for (int i = 0; i + 8 <= n; i += 8) {
    // The same order with eight samples to a word: samples 4 to 7 go in the first byte and 0 to 3
    // in the second.
    const uint32_t high = Pair1(s[i]) | (Pair1(s[i + 1]) << 2) | (Pair1(s[i + 2]) << 4) |
                          (Pair1(s[i + 3]) << 6);
    const uint32_t low = Pair1(s[i + 4]) | (Pair1(s[i + 5]) << 2) | (Pair1(s[i + 6]) << 4) |
                         (Pair1(s[i + 7]) << 6);
    dst[i / 4] = static_cast<uint8_t>(low);
    dst[i / 4 + 1] = static_cast<uint8_t>(high);
  }
}

bool SimRawCapture(const SimWorld& w, const SimCaptureParams& p, int bits,
                   std::vector<uint8_t>& out, void (*progress)(double)) {
  if ((bits != 1 && bits != 2) || p.milliseconds <= 0 || p.samplesPerMs % 8 != 0) return false;
  SimGenerator g;
  SimGeneratorInit(g, w, p);
  const int n = p.samplesPerMs;
  // Two components of the given bits per sample, over 8 bits to a byte: 2048 samples at 2 bits
  // take 1024 bytes. The multiple of 8 required above makes each millisecond end on a whole word.
  const size_t bytesPerMs = static_cast<size_t>(n) * bits / 4;
  out.assign(bytesPerMs * static_cast<size_t>(p.milliseconds), 0);
  std::vector<std::complex<float>> buf(static_cast<size_t>(n));
  // the chip's gain control puts the 2-bit threshold at the signal's rms
  const float threshold = static_cast<float>(g.rms);
  for (int ms = 0; ms < p.milliseconds; ++ms) {
    SimGeneratorNextMs(g, buf.data());
    uint8_t* dst = out.data() + bytesPerMs * static_cast<size_t>(ms);
    if (bits == 2) {
      SimPack2Bit(buf.data(), n, threshold, dst);
    } else {
      SimPack1Bit(buf.data(), n, dst);
    }
    if (progress && ms % 1000 == 999) progress(static_cast<double>(ms + 1) / p.milliseconds);
  }
  return true;
}

bool SimIfWrite(const std::string& path, const SimWorld& w, const SimCaptureParams& p,
                std::string& error, void (*progress)(double)) {
  if (p.samplesPerMs < 2048 || p.milliseconds <= 0) {
    error = "IF files need 2.048 MHz or more and a length";
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    error = "cannot write " + path;
    return false;
  }
  SimGenerator g;
  SimGeneratorInit(g, w, p);
  const int n = p.samplesPerMs;
  std::vector<std::complex<float>> buf(static_cast<size_t>(n));
  std::vector<int8_t> bytes(static_cast<size_t>(2 * n));
  const double scale = 20.0 / g.rms;  // rms of 20 counts leaves 6 sigma of headroom
  bool ok = true;
  for (int ms = 0; ms < p.milliseconds && ok; ++ms) {
    SimGeneratorNextMs(g, buf.data());
    for (int i = 0; i < n; ++i) {
      // Clamped to the same limit on both sides, so -128 never occurs and the cast can't overflow.
      const double re = std::clamp(std::nearbyint(buf[i].real() * scale), -127.0, 127.0);
      const double im = std::clamp(std::nearbyint(buf[i].imag() * scale), -127.0, 127.0);
      bytes[2 * i] = static_cast<int8_t>(re);
      bytes[2 * i + 1] = static_cast<int8_t>(im);
    }
    ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (progress && ms % 1000 == 999) progress(static_cast<double>(ms + 1) / p.milliseconds);
  }
  // Buffered data may reach the disk only now, so a failed close counts as a failed write. A
  // partly written file is left in place.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) error = "cannot write " + path;
  return ok;
}

}  // namespace sim
