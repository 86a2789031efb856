// The test mode's output lines and its transform, against texts counted by
// hand and a plain DFT.
#include "engine/acquisition/raw_search_testmode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "engine/acquisition/raw_search_aided.h"

namespace {

// Runs the test mode against a sink that stores each line, then checks line counts, texts and
// values. The fixture installs a counter as the sleep hook, and its run helper fills the pad and
// the results with non-zero values, so that a missing clear or reset shows up. Captures are built
// in the unpacker's own layout, 512 bytes to a millisecond of two-bit data. The transform is also
// called directly, at a size small enough for a plain DFT.
struct Sink {
    std::vector<std::string> lines;
    static int32_t Send(void* engine, const char* text)
    {
        static_cast<Sink*>(engine)->lines.emplace_back(text);
        return 0;
    }
};

// The hook is a plain function without a context argument, so the count lives at file level and
// SetUp zeroes it for each test.
int gSleeps = 0;
int32_t CountSleep(uint32_t)
{
    ++gSleeps;
    return 0;
}

class RawTestMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSleeps = 0;
        VlRawSearchSleepHookSet(CountSleep);
        VlDefaultsThresholds(&profile);
    }
    void TearDown() override { VlRawSearchSleepHookSet(nullptr); }
    int32_t Run(int32_t mode, int ms, const std::vector<uint8_t>& raw)
    {
        NcfixRequest req{};
        req.integrationMs = static_cast<uint16_t>(ms);
        req.snapLength = static_cast<uint32_t>(ms);
        req.sampleBits = 2;
        // Were the pad not cleared, the spectrum sums would start at 0xEEEE = 61166 instead of 0.
        pad.assign(AutonomousNCFIX_MemSize(&profile), 0xEE);
        uint8_t* cursor = pad.data();
        count = 5;
        found = 1;
        offset = 3.0f;
        NcfixAutoParams p{};
        p.ppCursor = &cursor;
        p.remaining = static_cast<int32_t>(pad.size());
        p.pCount = &count;
        p.pFound = &found;
        p.pOffset = &offset;
        return DoAutonomousNCFix_testmode(mode, nullptr, &req, raw.data(), &p, 0, Sink::Send, &sink);
    }
    NcfixProfile profile{};
    std::vector<uint8_t> pad;
    Sink sink;
    uint16_t count = 0;
    uint8_t found = 0;
    float offset = 0.0f;
};

TEST_F(RawTestMode, ReordersTheFieldsOfEachByte)
{
    // 0x1B = fields 3,2,1,0 from the low end -> 0xE4; 0xE4 -> 0x1B.
    const uint8_t raw[2] = {0x1B, 0xE4};
    uint16_t out = 0;
    Pack_Testmode(raw, &out, 0);
    // The first byte is the low one, so its result 0xE4 ends up in the low half.
    EXPECT_EQ(out, 0x1BE4);
}

TEST_F(RawTestMode, RawDumpSendsEveryMillisecond)
{
    std::vector<uint8_t> raw(2 * 512);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Run(4, 2, raw), 0);
    // Each millisecond gives 32 sample lines and a marker; the start and end lines bring the total
    // to 68.
    ASSERT_EQ(sink.lines.size(), 33u * 2 + 2);
    EXPECT_EQ(sink.lines.front(), "Snap data ouput Start");
    EXPECT_EQ(sink.lines.back(), "Snap data ouput End");
    EXPECT_EQ(sink.lines[33], "Snap data ouput 1ms");
    // Words 0x0100 and 0x0302: bytes 00 01 -> 00 40; 02 03 -> 80 c0.
    EXPECT_EQ(sink.lines[1].substr(0, 15), "Snap,4000,c080,");
    EXPECT_EQ(gSleeps, 64) << "one pause per sample line";
    EXPECT_EQ(count, 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(offset, 0.0f);
}

TEST_F(RawTestMode, ThreeBlocksGiveNoSpectrumInModeThree)
{
    // 48 ms make blocks 0 to 2, and mode 3 first sends after block 3.
    std::vector<uint8_t> raw(48 * 512, 0x5A);
    EXPECT_EQ(Run(3, 48, raw), 0);
    EXPECT_TRUE(sink.lines.empty());
}

TEST_F(RawTestMode, StrongToneShowsAtItsBinWithoutOverflow)
{
    // A full-scale tone at bin 1000 of the 16384-point spectrum, 2 blocks.
    constexpr int kBin = 1000;
    std::vector<uint8_t> raw(32 * 512);
    // The inverse of the unpacker's mapping: the thresholds 2, 0 and -2 lie midway between the
    // levels, and an amplitude of 3.2 reaches all four.
    auto field = [](double v) { return v > 2 ? 0u : v > 0 ? 1u : v > -2 ? 2u : 3u; };
    for (int n = 0; n < 2 * kTestModePoints; ++n) {
        // Exactly 1000 cycles fit in a block, so the energy falls on one bin and both blocks add
        // the same magnitude.
        const double ph = 2.0 * M_PI * kBin * n / kTestModePoints;
        const uint32_t nib = field(3.2 * std::cos(ph)) | (field(3.2 * std::sin(ph)) << 2);
        const int word = n / 4;
        // Must match the unpacker's nibble order, or the samples would be shuffled within each
        // word and the tone spoilt.
        constexpr uint32_t kShift[4] = {8, 12, 0, 4};
        const uint32_t shift = kShift[n % 4];
        uint16_t w = static_cast<uint16_t>(raw[2 * word] | (raw[2 * word + 1] << 8));
        // The capture starts zeroed and each sample has its own nibble, so OR is enough to fill it
        // in.
        w = static_cast<uint16_t>(w | (nib << shift));
        raw[2 * word] = static_cast<uint8_t>(w);
        raw[2 * word + 1] = static_cast<uint8_t>(w >> 8);
    }
    EXPECT_EQ(Run(2, 32, raw), 0);
    // 16384 bins at 16 per line make 1024 lines, plus the start and end texts.
    ASSERT_EQ(sink.lines.size(), 1026u);
    EXPECT_EQ(sink.lines.front(), "Data Ouput Start");
    EXPECT_EQ(sink.lines.back(), "Data Ouput End");
    std::vector<long> bins;
    for (size_t l = 1; l + 1 < sink.lines.size(); ++l) {
        std::string s = sink.lines[l];
        ASSERT_EQ(s.rfind("Fre,", 0), 0u);
        s = s.substr(4);
        size_t pos = 0;
        while (pos <= s.size()) {
            const size_t c = s.find(',', pos);
            // At the last value c is npos, and the resulting huge length makes substr run to the
            // end of the line.
            bins.push_back(std::stol(s.substr(pos, c - pos)));
            if (c == std::string::npos) break;
            pos = c + 1;
        }
    }
    ASSERT_EQ(bins.size(), static_cast<size_t>(kTestModePoints));
    size_t peak = 0;
    for (size_t i = 0; i < bins.size(); ++i)
        if (bins[i] > bins[peak]) peak = i;
    EXPECT_EQ(peak, static_cast<size_t>(kBin));
    // Two blocks of |DFT| / 32: the quantised tone's fundamental is about
    // 3.4 x 16384 per block, so about 2 x 1740; a wrapped stage would not be.
    EXPECT_NEAR(bins[peak], 2.0 * 3.4 * 16384 / 32, 400.0);
}

TEST_F(RawTestMode, TransformMatchesAPlainDft)
{
    constexpr int p = 6;
    constexpr int n = 1 << p;
    // Two int32 per point for the data and as many again for the scratch half.
    std::vector<int32_t> buf(4 * n);
    std::vector<std::complex<double>> x(n);
    for (int i = 0; i < n; ++i) {
        x[i] = {static_cast<double>((i * 7) % 11 - 5), static_cast<double>((i * 3) % 7 - 3)};
        buf[2 * i] = static_cast<int32_t>(x[i].real());
        buf[2 * i + 1] = static_cast<int32_t>(x[i].imag());
    }
    Four_Test(buf.data(), p);
    // Comparing in natural order checks the bit-reversed reordering along with the butterflies.
    for (int k = 0; k < n; ++k) {
        std::complex<double> s = 0;
        for (int i = 0; i < n; ++i) s += x[i] * std::polar(1.0, -2.0 * M_PI * k * i / n);
        // Q9 twiddles (a relative error of about 1/512 per stage) and a half
        // unit of rounding per stage, grown by the later stages.
        EXPECT_NEAR(buf[2 * k], s.real(), 8.0 + std::abs(s) * 0.02) << k;
        EXPECT_NEAR(buf[2 * k + 1], s.imag(), 8.0 + std::abs(s) * 0.02) << k;
    }
}

TEST_F(RawTestMode, ShortPadSendsNothing)
{
    std::vector<uint8_t> raw(32 * 512, 0x5A);
    NcfixRequest req{};
    req.integrationMs = 32;
    req.sampleBits = 2;
    // Eight bytes less than the two buffers together, so the first fits and the second cannot.
    std::vector<uint8_t> small(kTestModeSpectrumBytes + kTestModeFftBytes - 8);
    uint8_t* cursor = small.data();
    EXPECT_EQ(AutonomousNCFix_Mngr_test(&req, 2, raw.data(), &cursor, static_cast<int32_t>(small.size()), nullptr,
                                        nullptr, nullptr, Sink::Send, &sink),
              -108);
    EXPECT_TRUE(sink.lines.empty());
}

}  // namespace
