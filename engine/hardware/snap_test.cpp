#include "engine/hardware/snap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/hardware/hardware.h"
#include "engine/hardware/hardware_time.h"
#include "engine/hardware/registers.h"
#include "engine/hardware/test_chip.h"
#include "engine/runtime/status.h"

#if defined(SKYTRACE_HAVE_VLBDRV)
#include "sim/ca_code.h"
#include "sim/lnav.h"
#include "sim/scenario.h"
#endif

namespace {

TEST(Snap, CapacityAndAgcTime)
{
    VlHardware hw{};
    hw.tcxoFrequency = 16368000;
    VlSnapRequest r{};
    uint32_t n = 0;
    r.snapKind = 0;
    EXPECT_EQ(VlHardwareSnapMaxSats(&hw, &r, &n), -1);
    r.snapKind = 1;
    r.timeSampleMs = 1;
    ASSERT_EQ(VlHardwareSnapMaxSats(&hw, &r, &n), 0);
    EXPECT_EQ(n, 15u);
    r.timeSampleMs = 2;
    ASSERT_EQ(VlHardwareSnapMaxSats(&hw, &r, &n), 0);
    EXPECT_EQ(n, 14u);
    r.snapKind = 2;
    EXPECT_EQ(VlHardwareSnapMaxSats(&hw, &r, &n), -2);
    uint32_t ms = 5;
    EXPECT_EQ(VlHardwareAgcTime(&hw, &ms, 1, 1), -1);  // no chip definition
    EXPECT_EQ(ms, 0u);
    hw.pDef = &gVlGpsHwVLsnap;
    ASSERT_EQ(VlHardwareAgcTime(&hw, &ms, 1, 1), 0);
    EXPECT_EQ(ms, 20u);
    ASSERT_EQ(VlHardwareAgcTime(&hw, &ms, 0, 1), 0);
    EXPECT_EQ(ms, 0u);
}

TEST(Snap, CancelBounds)
{
    // only the bounds: no device, so the request itself fails
    VlHardware hw{};
    hw.snapKind = 0;
    hw.rawSamplesPerMs = 1024;
    hw.rawSampleBits = 2;
    uint32_t bound = 0;
    VlHardwareSnapCancel(&hw, 20, &bound);
    EXPECT_EQ(bound, 80u);
    VlHardwareSnapCancel(&hw, 100, &bound);
    EXPECT_EQ(bound, 132u);
    hw.snapKind = 1;
    hw.corrGates = 15;
    hw.corrChannels = 12;
    hw.corrTimeSampleMs = 1;
    VlHardwareSnapCancel(&hw, 0, &bound);
    EXPECT_EQ(bound, 200u);  // 12288 / 360 + 10 = 44, at least 200
    VlHardwareSnapCancel(&hw, 100, &bound);
    EXPECT_EQ(bound, 80u);  // 8192 / 360 + 10 = 32, at least 80
}

#if defined(SKYTRACE_HAVE_VLBDRV)

constexpr double kTcxo = 16368000.0;
constexpr uint32_t kBufferBytes = 1 << 20;

// A fixed sky: a start that both the chip and the test load alike.
constexpr const char* kSky =
    "start = 2200 345600\n"
    "ephemeris = nominal\n"
    "position = 48.1372 11.5756 519.0\n"
    "clock_offset = 2.5e-4\n"
    "clock_drift = 0.3\n"
    "cn0 = 46\n"
    "elevation_mask = 10\n";

constexpr uint8_t kStripGates = 15;

// A strip capture of one satellite and a noise channel on a PRN outside the
// sky: the satellite's prompt gate (memory gate 7) on the scenario's code
// phase, counted from the capture's first sample (the truth counts from the
// receiver's millisecond, which the start falls inside), with the code's
// drift in the range migration and the code NCO.
VlSnapRequest OneSatelliteStrip(const std::vector<sim::SimSatTruth>& sky, const sim::SimSatTruth& sat, double startRx,
                                uint64_t start, uint32_t snapMs, uint32_t blockMs)
{
    int noisePrn = 1;
    for (bool used = true; used; noisePrn++) {
        used = false;
        for (const sim::SimSatTruth& t : sky) used |= t.prn == noisePrn;
        if (!used) break;
    }
    VlSnapRequest r{};
    r.snapKind = 1;
    r.snapMs = snapMs;
    r.blockMs = blockMs;
    r.rangeGates = kStripGates;
    r.timeSampleMs = 2;
    r.channelCount = 2;
    r.normalisation = 1;
    r.startTick = start;
    const double intoMs = startRx * 1000.0 - std::floor(startRx * 1000.0);
    const double delay = std::fmod(sat.codePhase - intoMs * 1023.0 + 1023.0, 1023.0);
    const double window = std::round((delay + (kStripGates - 1) / 4.0) * 2) / 2;
    const double d = sat.doppler;
    r.channels[0].prn = static_cast<uint32_t>(sat.prn);
    r.channels[0].codePhaseChips = std::fmod(window, 1023.0);
    const double period = 1 / (2 * d * 1023 / 1.57542e9);
    r.channels[0].rangeMigration = std::fabs(period) >= 32767 ? 32767 : static_cast<int16_t>(std::lround(period));
    r.channels[0].codeNcoWord = d > 0 ? static_cast<uint32_t>(16777215.0 - d / 1023 / 1000 * 16777215.0)
                                      : static_cast<uint32_t>(-d / 1023 / 1000 * 16777215.0);
    r.channels[1].prn = static_cast<uint32_t>(noisePrn);
    r.channels[1].rangeMigration = 32767;
    r.channels[1].normalisation = 5;
    return r;
}

class SnapChip : public VlChipTest {
protected:
    VlbdrvOptions Options() const override
    {
        VlbdrvOptions o;
        o.scenario = scenarioPath_;
        return o;
    }
    void SetUp() override
    {
        root_ = std::make_unique<VlScopedDeviceRoot>();
        ASSERT_TRUE(root_->WriteFile("/sky.txt", kSky));
        scenarioPath_ = root_->Path("/sky.txt");
        VlChipTest::SetUp();
        StartHardware();
        ASSERT_EQ(VlHardwareAllocateBuffer(hw_, kBufferBytes, &buffer_), 0);
        sim::SimScenario sc;
        std::string error;
        ASSERT_TRUE(sim::SimScenarioLoad(scenarioPath_, sc, error)) << error;
        ASSERT_TRUE(sim::SimWorldMake(sc, world_, error)) << error;
    }
    void TearDown() override
    {
        if (buffer_ != nullptr) VlHardwareFreeBuffer(hw_, kBufferBytes, &buffer_);
        VlChipTest::TearDown();
        root_.reset();
    }
    uint32_t BufferAddress() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer_)); }

    // The next start on a 100-ms grid whose phase offset puts it 50 ms past
    // each tenth, at least 60 ms ahead.
    uint64_t GridStart()
    {
        uint64_t now = 0;
        EXPECT_EQ(VlHardwareTimeHwGet(hw_, &now), 0);
        VlHardwareTimeRef ref{now, 2200, 1000, 0};
        const uint8_t period = 1;
        const double offset = 0.63, margin = 0.06;
        VlHardwareTimeRef stamp{};
        uint32_t lead = 0;
        EXPECT_EQ(VlHardwareTimeCalcSnapStart(hw_, &ref, &period, &offset, &margin, 0.0f, &stamp, &lead, 1, nullptr),
                  0);
        // a grid point: 0.68 s - 0.63 s phase on a 0.1 s grid in the reference's time
        const double t = stamp.seconds + stamp.nanoseconds * 1e-9;
        EXPECT_NEAR(std::fmod(t + 1e-7, 0.1), 0.05, 1e-6);
        EXPECT_LT(lead, 200u);
        return stamp.ticks;
    }

    std::unique_ptr<VlScopedDeviceRoot> root_;
    std::string scenarioPath_;
    void* buffer_ = nullptr;
    sim::SimWorld world_;
};

// 2-bit samples as the search engines read them: little-endian words with
// samples in bits 8-11, 12-15, 0-3, 4-7; low two bits I, high two Q; field v
// stands for 3 - 2v.
std::vector<std::complex<float>> Unpack2Bit(const uint8_t* p, size_t bytes)
{
    std::vector<std::complex<float>> s;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const uint32_t w = p[i] | uint32_t{p[i + 1]} << 8;
        for (int shift : {8, 12, 0, 4}) {
            const uint32_t nib = w >> shift & 0xF;
            s.emplace_back(3.0f - 2.0f * (nib & 3), 3.0f - 2.0f * (nib >> 2));
        }
    }
    return s;
}

double Wrap(double chips)
{
    double d = std::fmod(chips, 1023.0);
    if (d > 511.5) d -= 1023;
    if (d < -511.5) d += 1023;
    return d;
}

TEST_F(SnapChip, RawCaptureHoldsTheSkyAtItsCodePhasesAndDopplers)
{
    // the per-snap cleaning first, with the scenario's drift, as the snap
    // service does; the chip keeps the drift in the samples all the same
    ASSERT_EQ(VlHardwareCleanBeforeSnap(hw_, 0.3f), 0);
    VlSnapRequest r{};
    r.snapKind = 0;
    r.snapMs = 10;
    r.sampleBits = 2;
    r.samplesPerMs = 1024;
    r.startTick = GridStart();
    ASSERT_EQ(VlHardwareSnapStart(hw_, &r, BufferAddress(), 0, 0), 0);
    EXPECT_EQ(hw_->armedSnapBytes, 5120u);
    uint32_t address = 0;
    uint8_t problem = 1;
    ASSERT_EQ(VlHardwareSnapWait(hw_, &r, 500, &address, 0, &problem), 0);
    EXPECT_EQ(problem, 0);
    // the wait ended when the capture had ended, on the chip's own clock
    uint64_t after = 0;
    ASSERT_EQ(VlHardwareTimeHwGet(hw_, &after), 0);
    EXPECT_GE(after, r.startTick + static_cast<uint64_t>(0.010 * kTcxo));
    EXPECT_EQ(address, BufferAddress());

    const std::vector<std::complex<float>> s = Unpack2Bit(static_cast<uint8_t*>(VlHardwareDataPointer(address)), 5120);
    ASSERT_EQ(s.size(), 10240u);
    const double startRx = VlbdrvReceiverTime(r.startTick);
    const double drift = VlbdrvDriftPpm();
    ASSERT_NEAR(drift, 0.3, 1e-12);
    const double msFraction = std::fmod(startRx * 1000.0, 1.0) * 1e-3;
    const double fs = 1.024e6;
    std::vector<sim::SimSatTruth> sky = sim::SimTruthAt(world_, startRx, nullptr);
    ASSERT_GE(sky.size(), 4u);
    for (const sim::SimSatTruth& sat : sky) {
        std::array<int8_t, sim::kCaChips> code{};
        ASSERT_TRUE(sim::SimCaCode(sat.prn, code));
        // carrier off at the scenario's Doppler (receiver drift included)
        std::vector<std::complex<float>> w(s.size());
        for (size_t k = 0; k < s.size(); ++k) {
            const double ph = -2 * M_PI * sat.doppler * static_cast<double>(k) / fs;
            w[k] = s[k] * std::complex<float>(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)));
        }
        auto corr = [&](double phase, size_t first, size_t count, double extraHz) {
            std::complex<double> acc = 0;
            for (size_t k = first; k < first + count; ++k) {
                const double t = msFraction + static_cast<double>(k) / fs;
                double c = std::fmod(t * 1.023e6 - phase, 1023.0);
                if (c < 0) c += 1023;
                std::complex<double> v(w[k].real(), w[k].imag());
                if (extraHz != 0) v *= std::polar(1.0, -2 * M_PI * extraHz * static_cast<double>(k) / fs);
                acc += v * static_cast<double>(code[static_cast<size_t>(c)]);
            }
            return acc;
        };
        // 1-ms blocks summed in power: a data bit edge can fall anywhere in
        // the capture, and a coherent sum across it would cancel
        auto power = [&](double phase) {
            double p = 0;
            for (size_t b = 0; b < 4; ++b) p += std::norm(corr(phase, b * 1024, 1024, 0));
            return p;
        };
        double best = 0, bestPhase = 0, sum = 0;
        for (int j = 0; j < 2046; ++j) {
            const double p = power(j * 0.5);
            sum += p;
            if (p > best) {
                best = p;
                bestPhase = j * 0.5;
            }
        }
        const double mean = sum / 2046;
        EXPECT_GT(best, 8 * mean) << "PRN " << sat.prn << " not found";
        EXPECT_LE(std::fabs(Wrap(bestPhase - sat.codePhase)), 0.75) << "PRN " << sat.prn;
        // the Doppler peak at the found phase: 5 x 2 ms coherent, so that a
        // bit edge spoils one block at most
        double bestF = 0, bestP = 0;
        for (double df = -1500; df <= 1500; df += 25) {
            double p = 0;
            for (size_t b = 0; b < 5; ++b) p += std::abs(corr(bestPhase, b * 2048, 2048, df));
            if (p > bestP) {
                bestP = p;
                bestF = df;
            }
        }
        // the drift-free carrier would sit 1575.42 x 0.3 = 473 Hz away. The
        // 2-ms blocks' lobe is flat near its top (6 % down at 100 Hz, about
        // two deviations of the sum's noise at 46 dB-Hz), so the peak wanders
        // by some 50 Hz: 200 Hz is well clear of the noise and of 473 Hz
        EXPECT_LE(std::fabs(bestF), 200.0) << "PRN " << sat.prn;
    }
}

// The bits a satellite sends from the transmit time of receiver time rx on:
// the first of n + 1, and where rx falls inside it (0..1 of a bit).
std::vector<uint8_t> BitsFrom(const sim::SimWorld& world, int prn, double rx, int n, double* intoBit)
{
    std::vector<uint8_t> bits(static_cast<size_t>(n) + 1);
    for (const sim::SimSatTruth& t : sim::SimTruthAt(world, rx, nullptr)) {
        if (t.prn != prn) continue;
        const double sent = (static_cast<double>(world.sc.startWhole) + t.transmitTime) * 50;
        const auto first = static_cast<int64_t>(std::floor(sent));
        *intoBit = sent - static_cast<double>(first);
        sim::SimLnavBits(world.lnav, prn, first, n + 1, bits.data());
    }
    return bits;
}

// Whether bits j and 0 are alike, for j = 1..n-1: what a strip's prompt shows.
std::vector<bool> AlikeToFirst(const std::vector<uint8_t>& bits, int n)
{
    std::vector<bool> alike;
    for (int j = 1; j < n; ++j) alike.push_back(bits[static_cast<size_t>(j)] == bits[0]);
    return alike;
}

// With its gain control on the chip settles first and writes the strip from
// the AGC time (the engine's chip definition) after the start tick: the
// strip's first sample is the grid point that the capture's time stamp
// names. Without it the strip starts at the tick.
TEST_F(SnapChip, StripPromptGatePeaksWithTheSatellitesBitSignsFromItsFirstSample)
{
    constexpr int kBits = 20;
    for (const uint8_t normalisation : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(static_cast<int>(normalisation));
        uint32_t settleMs = 0;
        ASSERT_EQ(VlHardwareAgcTime(hw_, &settleMs, 1, normalisation), 0);
        EXPECT_EQ(settleMs, normalisation != 0 ? 20u : 0u);
        uint64_t now = 0;
        ASSERT_EQ(VlHardwareTimeHwGet(hw_, &now), 0);
        const uint64_t start = now + static_cast<uint64_t>(0.2 * kTcxo);
        const double startRx = VlbdrvReceiverTime(start);
        const double firstRx = startRx + settleMs / 1000.0;
        std::vector<sim::SimSatTruth> sky = sim::SimTruthAt(world_, startRx, nullptr);
        ASSERT_FALSE(sky.empty());
        // The satellite whose bits tell the strip's first sample from the
        // start tick best: a strip a bit early or late shows other signs.
        const sim::SimSatTruth* pSat = nullptr;
        int telling = 0;
        for (const sim::SimSatTruth& t : sky) {
            double into = 0;
            const std::vector<bool> a = AlikeToFirst(BitsFrom(world_, t.prn, startRx + 0.020, kBits, &into), kBits);
            const std::vector<bool> b = AlikeToFirst(BitsFrom(world_, t.prn, startRx, kBits, &into), kBits);
            int differ = 0;
            for (size_t j = 0; j < a.size(); ++j) differ += a[j] != b[j];
            if (differ > telling) {
                telling = differ;
                pSat = &t;
            }
        }
        ASSERT_NE(pSat, nullptr);
        ASSERT_GE(telling, 2);
        sim::SimSatTruth sat = *pSat;
        for (const sim::SimSatTruth& t : sim::SimTruthAt(world_, firstRx, nullptr)) {
            if (t.prn == pSat->prn) sat = t;  // aimed at where the strip begins
        }
        constexpr uint8_t kGates = kStripGates;
        VlSnapRequest r = OneSatelliteStrip(sky, sat, firstRx, start, 400, 0);
        r.normalisation = normalisation;
        ASSERT_EQ(VlHardwareSnapStart(hw_, &r, BufferAddress(), 0, 0), 0);
        uint32_t address = 0;
        ASSERT_EQ(VlHardwareSnapWait(hw_, &r, 400 + 200 + 300, &address, 0, nullptr), 0);
        if (normalisation != 0) {
            // the chip's gain control chose the shifts and the engine read them
            // back: noise alone at 2 ms takes 3 (11 LSB rms); the satellite's
            // channel makes room for its signal (per component 2 + 4 C/N0 x 1 ms
            // at shift 0)
            const double rms = std::sqrt(2.0 + 4.0 * std::pow(10.0, sat.cn0 / 10.0) * 1e-3);
            uint32_t want = 0;
            while (want < 7 && rms * std::ldexp(1.0, static_cast<int>(want) + 1) <= 16.0) ++want;
            EXPECT_EQ(r.channels[0].normalisation, want);
            EXPECT_LT(r.channels[0].normalisation, 3u);
            EXPECT_EQ(r.channels[1].normalisation, 3u);
        }

        const uint8_t* p = static_cast<const uint8_t*>(VlHardwareDataPointer(address));
        const int samples = 200, channels = 2;
        auto at = [&](int t, int c, int g) {
            const size_t o = 2 * ((static_cast<size_t>(t) * channels + c) * kGates + g);
            return std::complex<double>(static_cast<int8_t>(p[o + 1]), static_cast<int8_t>(p[o]));  // Q then I
        };
        std::vector<double> power(kGates, 0), noise(kGates, 0);
        for (int t = 0; t < samples; ++t) {
            for (int g = 0; g < kGates; ++g) {
                power[g] += std::norm(at(t, 0, g));
                noise[g] += std::norm(at(t, 1, g));
            }
        }
        int peak = 0;
        for (int g = 1; g < kGates; ++g) {
            if (power[g] > power[peak]) peak = g;
        }
        EXPECT_NEAR(peak, 7, 1);
        EXPECT_GT(power[7], 4 * power[0]);
        if (normalisation != 0) {
            const double noiseRms = std::sqrt(noise[7] / samples / 2);
            EXPECT_GT(noiseRms, 8.0);  // the model's gain rule: about 11 LSB at 2-ms samples
            EXPECT_LT(noiseRms, 20.0);
        }

        // bit signs: the prompt summed over each 20-ms bit, against the bits
        // sent from the transmit time of the strip's first sample on
        double intoBit = 0;
        const std::vector<uint8_t> bits = BitsFrom(world_, sat.prn, firstRx, kBits + 1, &intoBit);
        std::vector<std::complex<double>> z(bits.size(), 0);
        for (int t = 0; t < samples; ++t) {
            const double bt = intoBit + (t * 2.0 + 1.0) / 20.0;  // bit position of the sample's middle
            const double frac = bt - std::floor(bt);
            if (frac < 0.08 || frac > 0.92) continue;  // samples astride an edge
            z[static_cast<size_t>(std::floor(bt))] += at(t, 0, 7);
        }
        // against the first bit the strip holds whole enough
        const size_t ref = std::abs(z[0]) != 0 ? 0 : 1;
        int compared = 0, agree = 0;
        for (size_t j = ref + 1; j < kBits + ref; ++j) {
            if (std::abs(z[j]) == 0 || std::abs(z[ref]) == 0) continue;
            const bool same = std::real(z[j] * std::conj(z[ref])) > 0;
            compared++;
            agree += same == (bits[j] == bits[ref]);
        }
        EXPECT_GE(compared, 15);
        EXPECT_EQ(agree, compared);
    }
}

// A long strip capture taken block by block with range migration: the
// chip moves each channel's window with the code's drift over the whole
// capture, so a fast-moving satellite stays on its prompt gate in a late
// block as in the first.
TEST_F(SnapChip, StripBlocksKeepTheSatelliteOnItsGateUnderRangeMigration)
{
    const double lead = 0.2;
    uint64_t now = 0;
    ASSERT_EQ(VlHardwareTimeHwGet(hw_, &now), 0);
    const uint64_t start = now + static_cast<uint64_t>(lead * kTcxo);
    const double startRx = VlbdrvReceiverTime(start);
    std::vector<sim::SimSatTruth> sky = sim::SimTruthAt(world_, startRx, nullptr);
    ASSERT_FALSE(sky.empty());
    // The satellite whose code drifts fastest.
    const sim::SimSatTruth sat = *std::max_element(sky.begin(), sky.end(), [](const auto& a, const auto& b) {
        return std::fabs(a.doppler) < std::fabs(b.doppler);
    });
    ASSERT_GT(std::fabs(sat.doppler), 1500.0) << "a drift of a chip a second or more";
    constexpr uint8_t kGates = kStripGates;
    constexpr uint32_t kBlockMs = 1000;
    VlSnapRequest r = OneSatelliteStrip(sky, sat, startRx, start, 3 * kBlockMs, kBlockMs);
    ASSERT_EQ(VlHardwareSnapStart(hw_, &r, BufferAddress(), 0, 0), 0);
    for (uint32_t block = 0; block < 3; ++block) {
        SCOPED_TRACE(block);
        uint32_t address = 0;
        ASSERT_EQ(VlHardwareSnapWait(hw_, &r, kBlockMs + 1000, &address, block, nullptr), 0);
        const uint8_t* p = static_cast<const uint8_t*>(VlHardwareDataPointer(address));
        const int samples = static_cast<int>(kBlockMs / 2), channels = 2;
        std::vector<double> power(kGates, 0);
        for (int t = 0; t < samples; ++t) {
            for (int g = 0; g < kGates; ++g) {
                const size_t o = 2 * ((static_cast<size_t>(t) * channels) * kGates + g);
                power[g] += std::norm(std::complex<double>(static_cast<int8_t>(p[o + 1]), static_cast<int8_t>(p[o])));
            }
        }
        const int peak = static_cast<int>(std::max_element(power.begin(), power.end()) - power.begin());
        EXPECT_NEAR(peak, 7, 1);
    }
}

TEST_F(SnapChip, CancelFromAnotherThreadEndsTheWait)
{
    VlSnapRequest r{};
    r.snapKind = 0;
    r.snapMs = 400;
    r.sampleBits = 2;
    r.samplesPerMs = 1024;
    r.startTick = GridStart();
    ASSERT_EQ(VlHardwareSnapStart(hw_, &r, BufferAddress(), 0, 0), 0);
    int32_t waited = 0;
    std::chrono::steady_clock::time_point ended;
    std::thread waiter([&] {
        uint32_t address = 0;
        waited = VlHardwareSnapWait(hw_, &r, 2000, &address, 0, nullptr);
        ended = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(VlbdrvAwaitBlockedWait(5000));
    const auto cancelled = std::chrono::steady_clock::now();
    uint32_t bound = 0;
    EXPECT_EQ(VlHardwareSnapCancel(hw_, 400, &bound), 0);
    waiter.join();
    EXPECT_EQ(waited, -104);
    EXPECT_EQ(bound, 432u);
    const double tookMs = std::chrono::duration<double, std::milli>(ended - cancelled).count();
    EXPECT_LT(tookMs, bound);
}

TEST_F(SnapChip, InjectedWaitFaultsReachTheEngine)
{
    struct Row {
        VlbdrvFault fault;
        int32_t code;
    };
    for (const Row& row : {Row{VLBDRV_FAULT_TIME_BASE_LOST, -61}, Row{VLBDRV_FAULT_SAMPLE_OVERRUN, -4110},
                           Row{VLBDRV_FAULT_WAIT_FAILED, -4104}}) {
        VlSnapRequest r{};
        r.snapKind = 0;
        r.snapMs = 4;
        r.sampleBits = 2;
        r.samplesPerMs = 1024;
        r.startTick = GridStart();
        ASSERT_EQ(VlHardwareSnapStart(hw_, &r, BufferAddress(), 0, 0), 0);
        VlbdrvFaultSet(row.fault, 1);
        uint32_t address = 0;
        EXPECT_EQ(VlHardwareSnapWait(hw_, &r, 500, &address, 0, nullptr), row.code);
        uint32_t bound = 0;
        VlHardwareSnapCancel(hw_, 4, &bound);
    }
}

TEST_F(SnapChip, TimerTriggerNeedsItsLead)
{
    ASSERT_EQ(VLB700_TcxoDisable(hw_), 0);  // the counter stands still
    uint64_t now = 0;
    ASSERT_EQ(VlHardwareTimeHwGet(hw_, &now), 0);
    EXPECT_EQ(TimerTriggerSet(hw_, now + 61439), -15);
    EXPECT_EQ(TimerTriggerSet(hw_, now), -15);
    EXPECT_EQ(TimerTriggerSet(hw_, now - 100000), -15);
    EXPECT_EQ(TimerTriggerSet(hw_, now + 61440), 0);
    const uint64_t programmed = uint64_t{VlbdrvRegisterWord(0x028)} << 32 | VlbdrvRegisterWord(0x024);
    EXPECT_EQ(programmed, now + 61440);
    EXPECT_EQ(VlbdrvRegisterWord(0x004) & 0x70, 0x70u);
}

TEST_F(SnapChip, ByteCountsOfRawAndCorrelatorSnaps)
{
    VlSnapRequest r{};
    r.snapKind = 0;
    r.snapMs = 512;
    r.sampleBits = 2;
    r.samplesPerMs = 1024;
    r.startTick = GridStart();
    VlbdrvTraceClear();
    ASSERT_EQ(VlHardwareSnapStart(hw_, &r, BufferAddress(), 0, 0), 0);
    EXPECT_EQ(hw_->armedSnapBytes, 262144u);
    uint32_t bound = 0;
    VlHardwareSnapCancel(hw_, 512, &bound);
    VlSnapRequest c{};
    c.snapKind = 1;
    c.snapMs = 100;
    c.rangeGates = 15;
    c.timeSampleMs = 1;
    c.channelCount = 12;
    for (uint32_t i = 0; i < 12; ++i) {
        c.channels[i].prn = i + 1;
        c.channels[i].rangeMigration = 32767;
    }
    c.startTick = GridStart();
    VlbdrvTraceClear();
    ASSERT_EQ(VlHardwareSnapStart(hw_, &c, BufferAddress(), 0, 0), 0);
    EXPECT_EQ(hw_->armedSnapBytes, 36000u);
    EXPECT_EQ(VlbdrvRegisterWord(0x030), (49152u / 16) | 15u << 24);  // aligned up to 16384s
    const std::vector<VlbdrvRequest> t = VlbdrvTrace();
    ASSERT_EQ(t.back().command, 4u);
    EXPECT_EQ(t.back().words[0], 36000u);
    EXPECT_EQ(t.back().words[2], 2u);
    EXPECT_EQ(t.back().words[3], BufferAddress());
    EXPECT_EQ(VlbdrvLastCapture().timeSamples, 100);
    VlHardwareSnapCancel(hw_, 100, &bound);
    // the noise PRN beyond the code table is refused before anything is armed
    c.channels[11].prn = 33;
    EXPECT_EQ(VlHardwareSnapStart(hw_, &c, BufferAddress(), 0, 0), VL_ERR_RANGE);
}

TEST_F(SnapChip, LongStripInBlocks)
{
    VlSnapRequest r{};
    r.snapKind = 1;
    r.snapMs = 120;
    r.blockMs = 40;
    r.rangeGates = 5;
    r.timeSampleMs = 2;
    r.channelCount = 2;
    r.channels[0].prn = 3;
    r.channels[0].rangeMigration = 32767;
    r.channels[1].prn = 4;
    r.channels[1].rangeMigration = 32767;
    r.startTick = GridStart();
    ASSERT_EQ(VlHardwareSnapStart(hw_, &r, BufferAddress(), 0, 0), 0);
    const uint32_t blockBytes = 20 * 5 * 2 * 2;
    EXPECT_EQ(hw_->armedSnapBytes, blockBytes);
    EXPECT_EQ(hw_->blockMode, 1);
    for (uint32_t k = 0; k < 3; ++k) {
        uint32_t address = 0;
        ASSERT_EQ(VlHardwareSnapWait(hw_, &r, 500, &address, k, nullptr), 0) << k;
        EXPECT_EQ(address, BufferAddress() + k * blockBytes);
    }
}

#endif

}  // namespace
