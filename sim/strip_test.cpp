#include "sim/strip.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

class AimedStrip : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimScenario sc;
    std::string error;
    ASSERT_TRUE(sim::SimScenarioParse(
        "start = 2400 200000\nposition = 35 139 50\nsatellites = 7\ncn0 = 45\n"
        "elevation_mask = -90\nclock_drift = 0.2\nseed = 5\n",
        "", sc, error))
        << error;
    ASSERT_TRUE(sim::SimWorldMake(sc, world_, error)) << error;
    sim::SimSatelliteAt(world_, world_.satellites[0], start_, truth_);
    sim::SimSatelliteAt(world_, world_.satellites[0], start_ + 0.2, mid_);
    params_.startRx = start_;
    params_.spanMs = 2;
    params_.gates = 15;
    params_.timeSamples = 200;  // 400 ms
    sim::SimStripChannel ch;
    ch.prn = 7;
    ch.carrierHz = mid_.doppler;
    ch.windowChips = truth_.codePhase + 3.5;  // memory gate 7 on the signal
    // follow the code: half a chip every 770/Doppler s, in ms
    ch.migrationPeriodMs = static_cast<int>(std::lround(1.0 / (2 * mid_.doppler * 1023 / 1.57542e9)));
    ch.shift = 2;
    sim::SimStripChannel noise;
    noise.prn = 0;
    noise.shift = 2;
    params_.channels = {ch, noise};
  }
  int8_t At(const std::vector<uint8_t>& s, int k, int c, int g, int byte) const {
    return static_cast<int8_t>(s[2 * ((static_cast<size_t>(k) * 2 + c) * 15 + g) + byte]);
  }
  double start_ = 3.0;
  sim::SimWorld world_;
  sim::SimSatTruth truth_{}, mid_{};
  sim::SimStripParams params_;
};

TEST_F(AimedStrip, PeaksOnTheAimedGateAndCarriesTheBits) {
  std::vector<uint8_t> strip;
  std::string error;
  ASSERT_TRUE(sim::SimStrip(world_, params_, strip, error)) << error;
  ASSERT_EQ(strip.size(), 200u * 2 * 15 * 2);
  double power[15] = {};
  for (int k = 0; k < 200; ++k) {
    for (int g = 0; g < 15; ++g) {
      const double q = At(strip, k, 0, g, 0), i = At(strip, k, 0, g, 1);
      power[g] += i * i + q * q;
    }
  }
  int peak = 0;
  for (int g = 1; g < 15; ++g) {
    if (power[g] > power[peak]) peak = g;
  }
  EXPECT_EQ(peak, 7);
  EXPECT_GT(power[7], 3 * power[5]);
  EXPECT_GT(power[7], 3 * power[9]);

  // the prompt's sign follows the transmitted bits (up to the carrier's sign)
  sim::SimSatTrack tr;
  sim::SimTrackInit(tr, world_, world_.satellites[0], start_, 45, 1.024e6);
  std::complex<double> ref;
  int compared = 0, agree = 0;
  for (int k = 0; k < 200; ++k) {
    // transmit time of this sample's middle, and the bit sent then
    const double t = start_ + (2 * k + 1) * 1e-3;
    double p, phi;
    sim::SimTrackRanges(tr, t, &p, &phi);
    const double txMs = t * 1000 - p * 1000 / sim::kSpeedOfLight;
    const double inBit = std::fmod(std::fmod(txMs, 20.0) + 20.0, 20.0);
    if (inBit < 1.5 || inBit > 18.5) continue;  // sample straddles a bit edge
    const int64_t bitIndex =
        static_cast<int64_t>(std::floor((world_.sc.startWhole * 1000.0 + txMs) / 20.0));
    const double expected = sim::SimTrackBit(tr, bitIndex) ? -1.0 : 1.0;
    const std::complex<double> z(At(strip, k, 0, 7, 1), At(strip, k, 0, 7, 0));
    if (compared == 0) ref = z * expected;
    ++compared;
    agree += (std::real(z * std::conj(ref)) * expected) > 0;
  }
  EXPECT_GE(compared, 150);
  EXPECT_EQ(agree, compared);
}

// The replicas begin at the strip's first sample: a strip that starts 0.3 ms
// into a receiver millisecond sees the code 0.3 ms (306.9 chips) earlier than
// the truth's code phase, which counts from the receiver's millisecond.
TEST_F(AimedStrip, ACodeWindowCountsFromTheStripStart) {
  const double into = 0.3e-3;
  sim::SimSatTruth at{};
  sim::SimSatelliteAt(world_, world_.satellites[0], start_ + into, at);
  params_.startRx = start_ + into;
  params_.timeSamples = 50;
  params_.channels[0].migrationPeriodMs = sim::kStripNoMigration;
  params_.channels[0].windowChips = std::fmod(at.codePhase - 0.3 * 1023.0 + 3.5 + 1023.0, 1023.0);
  std::vector<std::complex<double>> z;
  std::string error;
  ASSERT_TRUE(sim::SimStripSignal(world_, params_, 0, z, error)) << error;
  double power[15] = {};
  for (int k = 0; k < 50; ++k) {
    for (int g = 0; g < 15; ++g) power[g] += std::norm(z[static_cast<size_t>(k) * 15 + g]);
  }
  int peak = 0;
  for (int g = 1; g < 15; ++g) {
    if (power[g] > power[peak]) peak = g;
  }
  EXPECT_EQ(peak, 7);
  EXPECT_GT(power[7], 10 * power[4]);
  EXPECT_GT(power[7], 10 * power[10]);
}

TEST_F(AimedStrip, BitChangeInsideATimeSampleCancelsItsShare) {
  params_.spanMs = 4;
  params_.timeSamples = 250;  // one second: 50 bit edges, about half of them changes
  params_.channels[0].migrationPeriodMs = sim::kStripNoMigration;
  std::vector<std::complex<double>> z;
  std::string error;
  ASSERT_TRUE(sim::SimStripSignal(world_, params_, 0, z, error)) << error;
  sim::SimSatTrack tr;
  sim::SimTrackInit(tr, world_, world_.satellites[0], start_, 45, 1.024e6);
  const double full = std::sqrt(2 * std::pow(10.0, 4.5) * 1e-3) * 4;  // 4 ms, on the code
  int changes = 0;
  for (int k = 0; k < 250; ++k) {
    double pa, pb, phi;
    const double ta = start_ + k * 4e-3, tb = ta + 4e-3;
    sim::SimTrackRanges(tr, ta, &pa, &phi);
    sim::SimTrackRanges(tr, tb, &pb, &phi);
    const double msA = world_.sc.startWhole * 1000.0 + ta * 1000 - pa * 1000 / sim::kSpeedOfLight;
    const double msB = world_.sc.startWhole * 1000.0 + tb * 1000 - pb * 1000 / sim::kSpeedOfLight;
    const int64_t bitA = static_cast<int64_t>(std::floor(msA / 20));
    const int64_t bitB = static_cast<int64_t>(std::floor(msB / 20));
    // the code drifts about two chips in the second: take the gate nearest
    // to the signal's code phase and expect its triangle share of the peak
    const double mid = 0.5 * (pa + pb) * 1000 / sim::kSpeedOfLight;
    const double codePhase = (mid - std::floor(mid)) * 1023;
    int best = 0;
    double bestOffset = 1e9;
    for (int g = 0; g < 15; ++g) {
      const double off = std::fabs(std::remainder(
          sim::SimStripGateChips(params_.channels[0], 4, k, g) - codePhase, 1023.0));
      if (off < bestOffset) {
        bestOffset = off;
        best = g;
      }
    }
    const double share = 1.0 - bestOffset;
    const double peak = std::abs(z[static_cast<size_t>(k) * 15 + best]) / share;
    if (bitA == bitB || sim::SimTrackBit(tr, bitA) == sim::SimTrackBit(tr, bitB)) {
      EXPECT_NEAR(peak / full, 1.0, 0.02) << k;
      continue;
    }
    ++changes;
    const double u = (bitB * 20.0 - msA) / (msB - msA);  // share before the edge
    EXPECT_NEAR(peak / full, std::fabs(1 - 2 * u), 0.02) << k;
  }
  EXPECT_GE(changes, 10);
}

TEST_F(AimedStrip, NoiseHasTheExpectedPowerAndGateCorrelation) {
  params_.timeSamples = 2000;
  std::vector<uint8_t> strip;
  std::string error;
  ASSERT_TRUE(sim::SimStrip(world_, params_, strip, error)) << error;
  double p = 0, adjacent = 0, far = 0;
  int n = 0;
  for (int k = 0; k < 2000; ++k) {
    for (int g = 0; g < 15; ++g) {
      const double i = At(strip, k, 1, g, 1), q = At(strip, k, 1, g, 0);
      p += i * i + q * q;
      ++n;
      if (g + 1 < 15) adjacent += i * At(strip, k, 1, g + 1, 1);
      if (g + 2 < 15) far += i * At(strip, k, 1, g + 2, 1);
    }
  }
  // per component: variance span x 4^shift = 32, rounding adds 1/12
  const double perComponent = p / n / 2;
  EXPECT_NEAR(perComponent, 2 * 16 + 1.0 / 12, 1.0);
  // gates half a chip apart share half their noise
  EXPECT_NEAR(adjacent / (2000 * 14) / perComponent, 0.5, 0.05);
  EXPECT_NEAR(far / (2000 * 13) / perComponent, 0.0, 0.05);
}

TEST_F(AimedStrip, StrongSignalsSaturateAtEightBits) {
  params_.channels[0].shift = 6;
  params_.timeSamples = 20;
  std::vector<uint8_t> strip;
  std::string error;
  ASSERT_TRUE(sim::SimStrip(world_, params_, strip, error)) << error;
  int extremes = 0;
  for (int k = 0; k < 20; ++k) {
    const int i = At(strip, k, 0, 7, 1), q = At(strip, k, 0, 7, 0);
    EXPECT_LE(std::max(std::abs(i), std::abs(q)), 128);
    extremes += (i == 127 || i == -128 || q == 127 || q == -128);
  }
  EXPECT_GT(extremes, 10);
}

TEST_F(AimedStrip, InterfererRaisesTheFloorOfCodedChannels) {
  params_.timeSamples = 500;
  params_.channels[1].prn = 31;  // out of view: noise and whatever the tone leaves
  auto floor = [&](const sim::SimWorld& w) {
    std::vector<uint8_t> strip;
    std::string error;
    EXPECT_TRUE(sim::SimStrip(w, params_, strip, error)) << error;
    double p = 0;
    for (int k = 0; k < 500; ++k) {
      for (int g = 0; g < 15; ++g) {
        const double i = At(strip, k, 1, g, 1), q = At(strip, k, 1, g, 0);
        p += i * i + q * q;
      }
    }
    return p / (500 * 15);
  };
  const double quiet = floor(world_);
  sim::SimWorld jammed = world_;
  jammed.sc.interfererHz = 1200.0;
  jammed.sc.interfererJn0 = 75.0;
  const double loud = floor(jammed);
  // a tone of J/N0 75 dB-Hz next to the code's 1-kHz spectral line:
  // a few dB over the thermal floor, never below it
  EXPECT_GT(loud, 1.5 * quiet);
  EXPECT_NEAR(quiet, 2 * 2 * 16 + 1.0 / 6, 4.0);
}

TEST(StripGates, MigrationMovesTheWindowHalfAChipPerPeriod) {
  sim::SimStripChannel ch;
  ch.windowChips = 100.0;
  ch.migrationPeriodMs = 10;  // positive: the window moves earlier
  EXPECT_DOUBLE_EQ(sim::SimStripGateChips(ch, 2, 0, 0), 100.0);
  EXPECT_DOUBLE_EQ(sim::SimStripGateChips(ch, 2, 4, 0), 100.0);   // 8 ms
  EXPECT_DOUBLE_EQ(sim::SimStripGateChips(ch, 2, 5, 0), 99.5);    // 10 ms: first move
  EXPECT_DOUBLE_EQ(sim::SimStripGateChips(ch, 2, 10, 3), 97.5);   // 20 ms, gate 3
  ch.migrationPeriodMs = -10;
  EXPECT_DOUBLE_EQ(sim::SimStripGateChips(ch, 2, 10, 0), 101.0);
  ch.migrationOffsetMs = 4;  // the strip starts 4 ms into the migration clock
  EXPECT_DOUBLE_EQ(sim::SimStripGateChips(ch, 2, 3, 0), 100.5);   // 6 ms = clock 10
  ch.migrationPeriodMs = sim::kStripNoMigration;
  EXPECT_DOUBLE_EQ(sim::SimStripGateChips(ch, 2, 1000, 0), 100.0);
  ch.windowChips = 0.25;
  EXPECT_DOUBLE_EQ(sim::SimStripGateChips(ch, 2, 0, 1), 1022.75);  // wraps
}

// Moves counted one millisecond at a time on the migration clock: a move
// where the clock reads a multiple of the period, applied from the first
// time sample starting at or after it.
TEST(StripGates, MigrationCountsEveryMoveOfTheClockWhateverItsOffset) {
  struct Case {
    int period, offset, span;
  };
  for (const Case& c : {Case{10, -5, 2}, Case{10, -10, 2}, Case{10, -25, 1}, Case{-8, -3, 4},
                        Case{7, 3, 2}, Case{10, 0, 2}, Case{-20, -1, 1}}) {
    sim::SimStripChannel ch;
    ch.windowChips = 500.0;
    ch.migrationPeriodMs = c.period;
    ch.migrationOffsetMs = c.offset;
    const double step = c.period > 0 ? -0.5 : 0.5;
    for (int k = 0; k < 40; ++k) {
      int moves = 0;
      for (int ms = 1; ms <= k * c.span; ++ms) {
        const int clock = c.offset + ms;
        if (clock % c.period == 0) ++moves;
      }
      EXPECT_DOUBLE_EQ(sim::SimStripGateChips(ch, c.span, k, 0), 500.0 + step * moves)
          << "period " << c.period << " offset " << c.offset << " sample " << k;
    }
  }
}

TEST(StripGates, RefusesBadParameters) {
  sim::SimWorld w;
  sim::SimStripParams p;
  p.timeSamples = 10;
  p.channels.resize(1);
  std::vector<uint8_t> out;
  std::string error;
  p.spanMs = 3;
  EXPECT_FALSE(sim::SimStrip(w, p, out, error));
  p.spanMs = 2;
  p.gates = 51;
  EXPECT_FALSE(sim::SimStrip(w, p, out, error));
  p.gates = 15;
  p.channels[0].migrationPeriodMs = 0;
  EXPECT_FALSE(sim::SimStrip(w, p, out, error));
}

}  // namespace
