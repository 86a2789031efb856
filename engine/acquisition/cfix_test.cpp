#include "engine/acquisition/cfix.h"

#include <gtest/gtest.h>

#include "engine/runtime/status.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

NcfixProfile Profile()
{
    NcfixProfile p{};
    p.cfix.minSnr = VLAGPS_DEFAULT_CFIX_MIN_SNR;
    p.cfix.reliableLevel = VLAGPS_DEFAULT_CFIX_RELIABLE_LEVEL;
    p.cfix.smearAboveNoise = VLAGPS_DEFAULT_CFIX_SMEARING_ABOVE_NOISE;
    p.cfix.smearBelowPeak = VLAGPS_DEFAULT_CFIX_SMEARING_BELOW_PEAK;
    return p;
}

int32_t NoSleep(uint32_t)
{
    return 0;
}

struct Fixture {
    std::unique_ptr<CFixContext> ctx = std::make_unique<CFixContext>();
    std::vector<uint16_t> samples = std::vector<uint16_t>(512 * 256, 0x5555);
    CFixRequest req{};
    RawResults results{};
    NcfixProfile profile = Profile();
    int16_t codes[VL_RAW_RESULTS_MAX] = {};
    Fixture()
    {
        req.coherentMs = 512;
        req.sampleBits = 2;
        memset(req.expectedBits, 1, sizeof req.expectedBits);
        VlCFixSleepHookSet(NoSleep);
    }
    ~Fixture() { VlCFixSleepHookSet(nullptr); }
    int32_t Run(int32_t L, const volatile uint8_t* abortByte = nullptr, uint32_t flags = 0)
    {
        return CFix(0, ctx.get(), 0, samples.data(), &req, L, &results, &profile, codes, flags, abortByte);
    }
};

TEST(CFix, PublishedSizeHoldsTheContext)
{
    EXPECT_EQ(CFixMemSize(), 868216);
    EXPECT_LE(sizeof(CFixContext), static_cast<size_t>(CFixMemSize()));
}

TEST(CFix, RefusesBadLengthsAndMissingArguments)
{
    Fixture f;
    f.results.count = 77;
    EXPECT_EQ(f.Run(80), VL_CFIX_ERR_LENGTH);
    EXPECT_EQ(f.results.count, 77);  // untouched
    EXPECT_EQ(CFix(0, nullptr, 0, f.samples.data(), &f.req, 512, &f.results, &f.profile, f.codes, 0, nullptr),
              VL_CFIX_ERR_ARGUMENT);
    EXPECT_EQ(CFix(0, f.ctx.get(), 0, f.samples.data(), &f.req, 512, &f.results, nullptr, f.codes, 0, nullptr),
              VL_CFIX_ERR_ARGUMENT);
    EXPECT_EQ(CFix(0, f.ctx.get(), 0, f.samples.data(), &f.req, 512, &f.results, &f.profile, nullptr, 0, nullptr),
              VL_CFIX_ERR_ARGUMENT);
    EXPECT_EQ(CFixInit(nullptr, 0), -1);
    EXPECT_EQ(CFixInit(f.ctx.get(), 0), 0);
}

TEST(CFix, EmptyListGivesAnEmptySet)
{
    Fixture f;
    f.req.clockDrift = 1.0f;
    CFixInitSnap(f.ctx.get(), 0, &f.req, &f.results);
    EXPECT_FLOAT_EQ(f.ctx->driftBias, -1575.42f);
    for (const SVDataCoarse& m : f.results.measurements) EXPECT_EQ(m.status, VL_MEASURE_NOT_FOUND);
    f.req.coherentMs = 440;
    ASSERT_EQ(f.Run(440), 0);  // 440 ms is a length of its own
    EXPECT_EQ(f.results.valid, 0);
    EXPECT_EQ(f.results.count, 0);
    EXPECT_EQ(f.results.clockDrift, 0.0f);
    EXPECT_EQ(f.results.integrationMs, 440);
}

TEST(CFix, AbortByteStopsBeforeAnyWork)
{
    Fixture f;
    f.results.count = 5;
    volatile uint8_t abortByte = 1;
    EXPECT_EQ(f.Run(512, &abortByte), VL_ERR_CANCELLED);
    EXPECT_EQ(f.results.count, 5);
}

// A satellite stopped by its checks is not measured and leaves no earlier SNR behind.
TEST(CFix, SatelliteFailingItsChecksKeepsNoOldResult)
{
    Fixture f;
    CFixInitSnap(f.ctx.get(), 0, &f.req, &f.results);
    f.req.aiding.count = 1;
    f.req.aiding.entries[0].prn = 5;
    f.ctx->sats[5].snr = 25.0f;  // from an earlier snap
    f.ctx->sats[5].found = 0;
    f.req.expectedBits[3] = 7;  // not a bit
    ASSERT_EQ(f.Run(512), 0);
    EXPECT_EQ(f.ctx->reliable, 0);
    EXPECT_EQ(f.ctx->detected, 0);
    EXPECT_EQ(f.ctx->sats[5].snr, 0.0f);
    EXPECT_EQ(f.results.count, 0);
}

// Aiding from a peer may hold anything: a satellite whose Doppler or
// pseudo-range is not a number, or beyond any satellite's, is not searched
// (the kilohertz and window arithmetic would make integers of it) and the
// satellites after it still are.
TEST(CFix, UnusableAidingIsNotSearched)
{
    struct Case {
        float doppler, range;
        bool usable;
    };
    const Case cases[] = {
        {1234.5f, 2.2e7f, true},   {-4999.0f, 1.9e7f, true}, {std::nanf(""), 2.2e7f, false},
        {INFINITY, 2.2e7f, false}, {2.0e6f, 2.2e7f, false},  {100.0f, std::nanf(""), false},
        {100.0f, -3.0e9f, false},
    };
    for (const Case& c : cases) {
        AgpsAidingEntry e{};
        e.prn = 3;
        e.doppler = c.doppler;
        e.pseudoRange = c.range;
        EXPECT_EQ(CFixAidingUsable(e, 0.0f), c.usable) << c.doppler << " " << c.range;
    }
    // Through the search: the first entry is refused, the second searched.
    Fixture f;
    f.req.coherentMs = 64;
    f.req.aiding.count = 2;
    f.req.aiding.entries[0].prn = 5;
    f.req.aiding.entries[0].doppler = std::nanf("");
    f.req.aiding.entries[1].prn = 6;
    f.req.aiding.entries[1].doppler = 1500.0f;
    f.req.aiding.entries[1].pseudoRange = 2.1e7f;
    CFixInitSnap(f.ctx.get(), 0, &f.req, &f.results);
    ASSERT_EQ(f.Run(64, nullptr, VL_CFIX_FLAG_ALL), 0);
    EXPECT_EQ(f.ctx->sats[5].found, 0);
    EXPECT_EQ(f.ctx->sats[6].found, 1);
    EXPECT_EQ(f.ctx->fullCount, 2);
}

TEST(CFix, MeasurementSetFromTheRecords)
{
    Fixture f;
    CFixInitSnap(f.ctx.get(), 0, &f.req, &f.results);
    f.req.time = AgpsTime{2400, 1234, 5};
    auto set = [&](int prn, float snr, float predicted, float measured) {
        CFixSatRecord& s = f.ctx->sats[prn];
        s.found = 1;
        s.snr = snr;
        s.predictedDoppler = predicted;
        s.doppler = measured;
        s.codeSample = static_cast<int16_t>(prn * 10);
        s.codePhase = static_cast<float>(prn);
    };
    set(9, 20.0f, 1000.0f, 1000.0f - 1575.42f);
    set(3, 14.5f, -200.0f, -200.0f - 1575.42f);
    set(20, 0.5f, 0.0f, 0.0f);
    f.ctx->sats[32].found = 0;
    ASSERT_EQ(getGpsMeas(&f.req, f.ctx.get(), &f.results, 14.0f, f.codes, &f.profile), 0);
    ASSERT_EQ(f.results.count, 2);
    EXPECT_EQ(f.results.measurements[0].prn, 3);  // ascending PRN
    EXPECT_EQ(f.results.measurements[0].status, VL_MEASURE_WEAK);
    EXPECT_EQ(f.results.measurements[1].prn, 9);
    EXPECT_EQ(f.results.measurements[1].status, VL_MEASURE_FOUND);
    EXPECT_EQ(f.codes[0], 30);
    EXPECT_EQ(f.codes[1], 90);
    EXPECT_NEAR(f.results.clockDrift, 1.0f, 1e-5);  // 1575.42 Hz below the prediction
    EXPECT_EQ(f.results.time.seconds, 1234u);
    // Output threshold 0 dB: the 0.5-dB satellite comes out, weak.
    ASSERT_EQ(getGpsMeas(&f.req, f.ctx.get(), &f.results, 0.0f, f.codes, &f.profile), 0);
    ASSERT_EQ(f.results.count, 3);
    EXPECT_EQ(f.results.measurements[2].prn, 20);
    EXPECT_EQ(f.results.measurements[2].status, VL_MEASURE_WEAK);
}

TEST(CFix, DataBitWindow)
{
    int16_t w[512];
    uint8_t bits[22];
    for (int i = 0; i < 22; ++i) bits[i] = (i % 2) ? 255 : 1;
    bits[5] = 0;  // unknown
    gen_window_with_how(512, 7, bits, w);
    const int step = 23405 / 220;
    EXPECT_EQ(w[0], 9362);                                    // bit (0 + 7) / 20 = 0: +1
    EXPECT_EQ(w[13], -(9362 + 13 * step));                    // bit 1
    EXPECT_EQ(w[93], 0);                                      // bit 5 unknown: no weight
    EXPECT_EQ(w[219], -(9362 + 219 * step));                  // (219 + 7) / 20 = 11
    EXPECT_EQ(w[220], -(9362 + 219 * step));                  // the falling half starts at the top
    EXPECT_EQ(w[432], -(9362 + 219 * step - 212 * step));     // bit 21
    for (int i = 433; i < 512; ++i) EXPECT_EQ(w[i], 0) << i;  // E = 440 - 7
    // A negative offset leaves the first entries empty.
    gen_window_with_how(256, -5, bits, w);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(w[i], 0);
    EXPECT_EQ(w[5], 9362);
    for (int i = 256; i < 512; ++i) EXPECT_EQ(w[i], 0);
}

// The resampled code correlates with the chips at a fixed lag with most of
// the energy of a 1023-chip code.
TEST(CFix, ResampledCodeIsTheTimeReversedChips)
{
    int16_t code[1026] = {};
    for (int i = 1; i <= 1023; ++i) code[i] = static_cast<int16_t>((i * 7919 % 3) == 0 ? -1 : 1);
    ComplexS16 out[1024];
    gold_to_1024(code, out);
    for (const ComplexS16& v : out) EXPECT_EQ(v.im, 0);
    // Sample k (k >= 1) lies near chip 1023 - k reversed: compare signs away from chip edges.
    int agree = 0, total = 0;
    for (int k = 2; k < 1022; ++k) {
        const double chipPos = (1023 - k) * 1023.0 / 1024.0 + 1;  // about the chip it samples
        const int j = static_cast<int>(chipPos);
        if (chipPos - j < 0.2 || chipPos - j > 0.8) continue;
        ++total;
        agree += ((out[k].re > 0) == (code[j] > 0)) || ((out[k].re > 0) == (code[j + 1] > 0)) ? 1 : 0;
    }
    EXPECT_GT(agree, total * 95 / 100);
}

}  // namespace
