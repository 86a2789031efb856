#include "sim/signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace {

// Unpacks the chip's packed samples to levels, written from the layout alone.
std::vector<std::complex<float>> Unpack2(const std::vector<uint8_t>& raw) {
  std::vector<std::complex<float>> out;
  auto level = [](unsigned v) { return 3.0f - 2.0f * static_cast<float>(v); };
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    const unsigned word = raw[i] | (raw[i + 1] << 8);
    for (int shift : {8, 12, 0, 4}) {
      const unsigned s = (word >> shift) & 0xf;
      out.emplace_back(level(s & 3), level(s >> 2));
    }
  }
  return out;
}

std::vector<std::complex<float>> Unpack1(const std::vector<uint8_t>& raw) {
  std::vector<std::complex<float>> out;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    for (uint8_t byte : {raw[i + 1], raw[i]}) {  // high byte first
      for (int k = 0; k < 4; ++k) {
        const unsigned s = (byte >> (2 * k)) & 3;
        out.emplace_back(s & 1 ? -3.0f : 3.0f, s & 2 ? -3.0f : 3.0f);
      }
    }
  }
  return out;
}

class OneSatellite : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimScenario sc;
    std::string error;
    ASSERT_TRUE(sim::SimScenarioParse(
        "start = 2400 200000\nposition = 35 139 50\nsatellites = 7\ncn0 = 45\n"
        "elevation_mask = -90\nclock_drift = 0.2\nseed = 3\n",
        "", sc, error))
        << error;
    ASSERT_TRUE(sim::SimWorldMake(sc, world_, error)) << error;
    ASSERT_EQ(world_.satellites.size(), 1u);
    sim::SimCaCode(7, code_);
  }

  // Coherent 1-ms correlation of block k at code phase phi (chips) and
  // frequency f (Hz), normalised by the sample count.
  std::complex<double> Correlate(const std::vector<std::complex<float>>& x, int block,
                                 double phi, double f) const {
    std::complex<double> acc;
    const double w = -2.0 * 3.14159265358979323846 * f / 1.024e6;
    const std::complex<double> step(std::cos(w), std::sin(w));
    const int first = block * 1024;
    std::complex<double> rot = std::polar(1.0, w * first);
    for (int i = first; i < first + 1024; ++i) {
      double c = i * (1023.0 / 1024.0) - phi;
      c -= 1023.0 * std::floor(c / 1023.0);
      acc += std::complex<double>(x[static_cast<size_t>(i)]) * rot *
             static_cast<double>(code_[static_cast<int>(c) % 1023]);
      rot *= step;
    }
    return acc / 1024.0;
  }

  double MeanPower(const std::vector<std::complex<float>>& x, int blocks, double phi,
                   double f) const {
    double p = 0;
    for (int k = 0; k < blocks; ++k) p += std::norm(Correlate(x, k, phi, f));
    return p / blocks;
  }

  sim::SimWorld world_;
  std::array<int8_t, 1023> code_{};
};

TEST_F(OneSatellite, BruteForceSearchPeaksAtTheTruth) {
  sim::SimCaptureParams p;
  p.startRx = 1.0;
  p.milliseconds = 20;
  std::vector<uint8_t> raw;
  ASSERT_TRUE(sim::SimRawCapture(world_, p, 2, raw, nullptr));
  ASSERT_EQ(raw.size(), 20u * 512);
  const auto x = Unpack2(raw);
  sim::SimSatTruth truth{};
  ASSERT_TRUE(sim::SimSatelliteAt(world_, world_.satellites[0], p.startRx, truth));
  sim::SimSatTruth mid{};
  sim::SimSatelliteAt(world_, world_.satellites[0], p.startRx + 0.01, mid);

  // 4-ms coherent folds over the 1-ms code, summed over 20 ms; 125 Hz bins
  constexpr double kBin = 125.0;
  double best = -1, bestPhi = 0, bestF = 0;
  std::vector<std::complex<double>> folded(1024);
  for (double f = -6000; f <= 6000; f += kBin) {
    std::vector<double> power(1024, 0.0);
    for (int group = 0; group < 5; ++group) {
      std::fill(folded.begin(), folded.end(), 0.0);
      for (int i = group * 4096; i < group * 4096 + 4096; ++i) {
        const double ph = -2.0 * 3.14159265358979323846 * f * i / 1.024e6;
        folded[static_cast<size_t>(i % 1024)] +=
            std::complex<double>(x[static_cast<size_t>(i)]) * std::polar(1.0, ph);
      }
      for (int n = 0; n < 1024; ++n) {
        std::complex<double> acc;
        for (int i = 0; i < 1024; ++i) {
          double c = i * (1023.0 / 1024.0) - n * (1023.0 / 1024.0);
          if (c < 0) c += 1023.0;
          acc += folded[static_cast<size_t>(i)] * static_cast<double>(code_[static_cast<int>(c)]);
        }
        power[static_cast<size_t>(n)] += std::norm(acc);
      }
    }
    for (int n = 0; n < 1024; ++n) {
      if (power[static_cast<size_t>(n)] > best) {
        best = power[static_cast<size_t>(n)];
        bestPhi = n * (1023.0 / 1024.0);
        bestF = f;
      }
    }
  }
  EXPECT_LE(std::fabs(std::remainder(bestPhi - truth.codePhase, 1023.0)), 1023.0 / 1024.0)
      << bestPhi << " vs " << truth.codePhase;
  EXPECT_LE(std::fabs(bestF - mid.doppler), kBin) << bestF << " vs " << mid.doppler;
}

TEST_F(OneSatellite, CarrierToNoiseMatchesTheScenario) {
  sim::SimCaptureParams p;
  p.startRx = 2.0;
  p.milliseconds = 200;
  std::vector<uint8_t> raw;
  ASSERT_TRUE(sim::SimRawCapture(world_, p, 2, raw, nullptr));
  const auto x = Unpack2(raw);
  // truth per block; blocks holding a data bit edge are left out, so that the
  // estimate measures the signal and the quantiser alone
  double signal = 0, noise = 0;
  int used = 0, noiseCount = 0;
  const double txStartMs = static_cast<double>(world_.sc.startWhole) * 1000.0;
  for (int k = 0; k < p.milliseconds; ++k) {
    sim::SimSatTruth a{}, b{}, mid{};
    sim::SimSatelliteAt(world_, world_.satellites[0], p.startRx + k * 1e-3, a);
    sim::SimSatelliteAt(world_, world_.satellites[0], p.startRx + (k + 1) * 1e-3, b);
    sim::SimSatelliteAt(world_, world_.satellites[0], p.startRx + (k + 0.5) * 1e-3, mid);
    if (std::floor((txStartMs + a.transmitTime * 1000) / 20) !=
        std::floor((txStartMs + b.transmitTime * 1000) / 20))
      continue;
    ++used;
    signal += std::norm(Correlate(x, k, a.codePhase, mid.doppler));
    for (double off = 100; off < 1000; off += 45) {
      noise += std::norm(Correlate(x, k, a.codePhase + off, mid.doppler));
      ++noiseCount;
    }
  }
  ASSERT_GE(used, 180);
  signal /= used;
  noise /= noiseCount;
  const double snr1ms = (signal - noise) / noise;
  const double cn0 = 10 * std::log10(snr1ms / 1e-3);
  // 2-bit quantisation costs about 0.55 dB; the scenario says 45 dB-Hz
  EXPECT_NEAR(cn0, 45.0, 1.0);
  std::printf("C/N0 from the 2-bit capture: %.2f dB-Hz\n", cn0);
  EXPECT_LT(cn0, 45.0);
}

TEST_F(OneSatellite, OneBitCaptureAndCarrierOffsetKeepThePeak) {
  sim::SimCaptureParams p;
  p.startRx = 0.5;
  p.milliseconds = 40;
  p.carrierOffsetHz = 1000.0;  // the mixer removes 1 kHz: the signal appears 1 kHz lower
  std::vector<uint8_t> raw;
  ASSERT_TRUE(sim::SimRawCapture(world_, p, 1, raw, nullptr));
  ASSERT_EQ(raw.size(), 40u * 256);
  const auto x = Unpack1(raw);
  sim::SimSatTruth truth{}, mid{};
  sim::SimSatelliteAt(world_, world_.satellites[0], p.startRx, truth);
  sim::SimSatelliteAt(world_, world_.satellites[0], p.startRx + 0.02, mid);
  const double on = MeanPower(x, 40, truth.codePhase, mid.doppler - 1000.0);
  const double off = MeanPower(x, 40, truth.codePhase + 200.0, mid.doppler - 1000.0);
  const double wrongFreq = MeanPower(x, 40, truth.codePhase, mid.doppler);
  EXPECT_GT(on / off, 10.0);
  EXPECT_LT(wrongFreq / off, 2.0);
}

TEST(RawCapture, QuantisedNoiseHasTwoBitGaussianStatistics) {
  sim::SimScenario sc;
  std::string error;
  // PRN 31 is not in the nominal set: a sky of pure noise
  ASSERT_TRUE(sim::SimScenarioParse("start = 2400 1000\nposition = 0 0 0\n", "", sc, error));
  sim::SimWorld w;
  ASSERT_TRUE(sim::SimWorldMake(sc, w, error));
  w.satellites.clear();
  sim::SimCaptureParams p;
  p.milliseconds = 100;
  std::vector<uint8_t> raw;
  ASSERT_TRUE(sim::SimRawCapture(w, p, 2, raw, nullptr));
  const auto x = Unpack2(raw);
  const double n = static_cast<double>(x.size());
  double bigI = 0, bigQ = 0, negI = 0, negQ = 0, iq = 0;
  for (const auto& s : x) {
    bigI += std::fabs(s.real()) == 3;
    bigQ += std::fabs(s.imag()) == 3;
    negI += s.real() < 0;
    negQ += s.imag() < 0;
    iq += s.real() * s.imag();
  }
  // threshold at one sigma: P(|x| >= sigma) = 2 Q(1) = 0.3173; 102400 samples
  // give a standard deviation of 0.0015
  EXPECT_NEAR(bigI / n, 0.3173, 0.006);
  EXPECT_NEAR(bigQ / n, 0.3173, 0.006);
  EXPECT_NEAR(negI / n, 0.5, 0.006);
  EXPECT_NEAR(negQ / n, 0.5, 0.006);
  EXPECT_NEAR(iq / n, 0.0, 0.05);
}

TEST(RawCapture, InterfererIsAToneAtItsOffsetFromTheMixer) {
  sim::SimScenario sc;
  std::string error;
  ASSERT_TRUE(sim::SimScenarioParse("start = 2400 1000\nposition = 0 0 0\ninterferer = 3000 70\n",
                                    "", sc, error));
  sim::SimWorld w;
  ASSERT_TRUE(sim::SimWorldMake(sc, w, error));
  w.satellites.clear();
  sim::SimCaptureParams p;
  p.startRx = 0.3;
  p.milliseconds = 10;
  p.carrierOffsetHz = 1000.0;
  sim::SimGenerator g;
  sim::SimGeneratorInit(g, w, p);
  std::vector<std::complex<float>> x(10240);
  for (int ms = 0; ms < 10; ++ms) sim::SimGeneratorNextMs(g, x.data() + ms * 1024);
  auto tone = [&](double f) {
    std::complex<double> acc;
    for (int i = 0; i < 10240; ++i) {
      acc += std::complex<double>(x[static_cast<size_t>(i)]) *
             std::polar(1.0, -2 * 3.14159265358979323846 * f * i / 1.024e6);
    }
    return std::norm(acc / 10240.0);
  };
  const double expected = 2 * std::pow(10.0, 7.0) / 1.024e6;  // J^2 = 2 J/N0 / fs
  EXPECT_NEAR(tone(2000.0) / expected, 1.0, 0.02);
  EXPECT_LT(tone(3000.0) / expected, 0.01);
}

TEST(RawCapture, RefusesBadParameters) {
  sim::SimWorld w;
  sim::SimCaptureParams p;
  p.milliseconds = 0;
  std::vector<uint8_t> raw;
  EXPECT_FALSE(sim::SimRawCapture(w, p, 2, raw, nullptr));
  p.milliseconds = 1;
  EXPECT_FALSE(sim::SimRawCapture(w, p, 3, raw, nullptr));
}

TEST(RandomNumbers, GaussianPairsHaveUnitVariance) {
  uint64_t s[4];
  sim::SimRandomSeed(s, 42);
  double sum = 0, sq = 0, cross = 0;
  constexpr int kN = 200000;
  for (int i = 0; i < kN; ++i) {
    double a, b;
    sim::SimRandomGaussPair(s, &a, &b);
    sum += a + b;
    sq += a * a + b * b;
    cross += a * b;
  }
  EXPECT_NEAR(sum / (2 * kN), 0.0, 0.01);
  EXPECT_NEAR(sq / (2 * kN), 1.0, 0.01);
  EXPECT_NEAR(cross / kN, 0.0, 0.01);
}

}  // namespace
