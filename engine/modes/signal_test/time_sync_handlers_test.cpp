/*
 * Drives the time-synchronisation handlers directly, with no state machine, on a fixture that owns
 * the work pad, the capture request and the strip slots. Two kinds of made-up input feed them:
 * capture blocks whose bytes encode their own position, to show which gate SaveBits copied, and
 * strips of sign-modulated samples carrying parity-correct subframes, to run the decoding from bit
 * edge to engine time. The handlers talk to each other through the shared region, so the slot
 * guard has to run before a slot's decoding steps, and the region is reset between table rows that
 * decode or compare times. Results are checked in the region, the strips, the request and the
 * calibration fields as well as in return codes.
 */
#include "engine/modes/signal_test/time_sync_handlers.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/core/engine_messages.h"
#include "engine/core/strip_slots.h"
#include "engine/dsp/fixed_point.h"
#include "engine/dsp/trig.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/signal_test/signal_test_mode.h"

namespace {

// GPS L1 C/A word parity (IS-GPS-200, table 20-XIV), written here apart from
// the engine's decoder: 30-bit word (D1 = bit 29) from 24 data bits (d1 =
// bit 23) and the previous word's D29*, D30*.
uint32_t Parity(uint32_t data24, uint32_t d29, uint32_t d30)
{
    // Turns the standard's 1-based bit numbers into shifts: d(1) reads bit 23, the first bit sent,
    // and d(24) reads bit 0.
    auto d = [data24](int i) { return (data24 >> (24 - i)) & 1u; };
    // Starts from the previous word's D29* or D30* and XORs in the listed data bits, so one
    // carried bit flips the parity bit that depends on it.
    auto x = [&](std::initializer_list<int> bits, uint32_t star) {
        uint32_t v = star;
        for (int i : bits) v ^= d(i);
        return v;
    };
    const uint32_t p25 = x({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23}, d29);
    const uint32_t p26 = x({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24}, d30);
    const uint32_t p27 = x({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22}, d29);
    const uint32_t p28 = x({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23}, d30);
    const uint32_t p29 = x({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24}, d30);
    const uint32_t p30 = x({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24}, d29);
    // The parity above is formed from the plain data bits; the data sent are inverted when D30* is
    // 1. Inverting before the parity sums would give a word that a decoder rejects.
    const uint32_t sent = d30 != 0 ? (~data24 & 0xFFFFFFu) : data24;
    // Data go to bits 29..6 and the six parity bits to 5..0, so the low two bits of the result are
    // D29 and D30, which the next word needs.
    return sent << 6 | p25 << 5 | p26 << 4 | p27 << 3 | p28 << 2 | p29 << 1 | p30;
}

// The 300 bits (0/1) of the subframe that starts at second `start` of the
// week (a multiple of 6): TLM, HOW with its time and subframe id, and eight
// words of pseudo-random data; words 2 and 10 end in D29 = D30 = 0.
std::array<uint8_t, 300> Subframe(uint32_t start, std::mt19937& rng)
{
    std::array<uint32_t, 10> data{};
    data[0] = 0x8Bu << 16;                 // preamble, TLM message 0
    // For start 345600 the count is 57601, which stands for second 345606, the end of this
    // subframe. The decoder therefore has to subtract whole bits back from the HOW time.
    const uint32_t count = start / 6 + 1;  // TOW count of the next subframe
    // Subframes repeat every 30 s: 345600 % 30 is 0, giving id 1, and a start at 345606 gives id
    // 2.
    const uint32_t id = (start % 30) / 6 + 1;
    // The count fills d1..d17 and the id d20..d22. d23 and d24 stay zero here because they are
    // solved for below.
    data[1] = (count & 0x1FFFFu) << 7 | id << 2;
    for (int w = 2; w < 10; ++w) data[w] = rng() & 0xFFFFFFu;
    // Frees d23 and d24 of the last word for the same solving step, in place of the random bits
    // just drawn.
    data[9] &= ~3u;
    std::array<uint8_t, 300> bits{};
    // Starting from zero is right for any subframe because the one before it was forced to end in
    // D29 = D30 = 0; that is what lets subframes be built one at a time and joined.
    uint32_t prev = 0;  // D29*, D30* of the previous subframe's word 10: 0
    for (int w = 0; w < 10; ++w) {
        uint32_t word = Parity(data[w], prev >> 1 & 1u, prev & 1u);
        if (w == 1 || w == 9) {
            // Tries the four values of d23 and d24 until the word ends in 00. One of them fits:
            // D29 depends on d24 but not d23, so it settles d24, and D30 then settles d23.
            for (uint32_t t = 0; t < 4 && (word & 3u) != 0; ++t)
                word = Parity((data[w] & ~3u) | t, prev >> 1 & 1u, prev & 1u);
        }
        // Writes the most significant bit first, which is the order of transmission, so array
        // index w * 30 + b is the bit number within the subframe.
        for (int b = 0; b < 30; ++b) bits[w * 30 + b] = static_cast<uint8_t>(word >> (29 - b) & 1u);
        // Keeps D29 and D30 for the next word's parity and data inversion.
        prev = word & 3u;
    }
    return bits;
}

// Prompt samples (one per ms) of a satellite whose first full bit in the
// strip starts at edgeMs, that bit being bit `firstBit` of the subframes
// from `start` on; a steady carrier, so the bit decides the sign.
std::vector<ComplexS8> Prompt(uint32_t start, int32_t firstBit, int32_t edgeMs, int32_t samples, uint32_t seed)
{
    // A fixed seed makes the random data words repeatable, while different seeds give two
    // satellites different bits.
    std::mt19937 rng(seed);
    std::vector<uint8_t> bits;
    // Adds whole subframes until the furthest bit index is covered. With firstBit 150 and 13312
    // samples, 150 + 665 + 2 = 817 bits are needed, so three subframes (900 bits) are built; the
    // highest index read with the edge at 7 ms is 815.
    for (uint32_t s = start; bits.size() < static_cast<size_t>(firstBit + samples / 20 + 2); s += 6) {
        const std::array<uint8_t, 300> sf = Subframe(s, rng);
        bits.insert(bits.end(), sf.begin(), sf.end());
    }
    std::vector<ComplexS8> out(static_cast<size_t>(samples));
    for (int32_t i = 0; i < samples; ++i) {
        // The half puts each sample in the middle of its millisecond. With edgeMs 7, sample 6
        // gives floor(-0.5 / 20) = -1, the tail of bit firstBit - 1, and sample 7 gives 0, bit
        // firstBit. A strip that begins before its edge therefore needs firstBit to be at least 1.
        const int32_t b = firstBit + static_cast<int32_t>(std::floor((i + 0.5 - edgeMs) / 20.0));
        // A one bit is sent as the negative sign. Both components change sign together, so the
        // phase stays constant apart from the half-turn of the data.
        const int8_t a = bits[static_cast<size_t>(b)] != 0 ? -40 : 40;
        out[static_cast<size_t>(i)] = ComplexS8{.re = a, .im = static_cast<int8_t>(a / 4)};
    }
    return out;
}

// Fixture that lends the engine a large work pad and a known capture start, and gives tests the
// builders for channel pairs, measurements, capture blocks and decodable strips. Pairs has to
// precede Block, because the block's size and layout are read from the request.
class TimeSyncHandlersTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        // The engine's start builds the math tables before any decoding.
        ASSERT_EQ(VlMathFixedInit(), 0);
        ASSERT_EQ(VlMathTrigInit(), 0);
        VlTimeSyncRegionReset();
        VlSignalTestStateReset();
        // The engine data's own pad is remembered so that TearDown can put it back; pad_ belongs
        // to the fixture and is destroyed with it.
        savedPad_ = data_->workPad;
        savedPadSize_ = data_->workPadSize;
        savedPadRemaining_ = data_->workPadRemaining;
        pad_.assign(1 << 20, 0);
        data_->workPad = pad_.data();
        // Size and remaining bytes are set alike, so the pad starts out wholly unused. Tests that
        // need a pad shortage lower both together.
        data_->workPadSize = static_cast<uint32_t>(pad_.size());
        data_->workPadRemaining = data_->workPadSize;
        ClearStrips();
        data_->blockCounter = 0;
        // The start is 345603.068 s of week 2300, the same instant the synthetic strip of PRN 5
        // decodes to, so the engine's belief and the decoded time agree unless a test shifts the
        // stamp.
        data_->snapRequest.startStamp =
            VlHardwareTimeRef{.ticks = 4242, .week = 2300, .seconds = 345603, .nanoseconds = 68000000};
    }
    void TearDown() override
    {
        // The pad is handed back before the base class tears down, so nothing run there sees a
        // pointer into pad_.
        data_->workPad = savedPad_;
        data_->workPadSize = savedPadSize_;
        data_->workPadRemaining = savedPadRemaining_;
        VlTimeSyncRegionReset();
        VlSignalTestStateReset();
        VlModeTest::TearDown();
    }
    void ClearStrips()
    {
        // Marks the slots free and drops their PRN, but leaves the sample bytes as they are; a
        // test that reuses a strip has to compare against newly written samples.
        for (FmStripJobSlot& s : data_->strips.slots) {
            s.job.state = VL_JOB_STATE_FREE;
            s.prn = 0;
        }
        for (FmTimeSyncSatSlot& t : data_->strips.timeSync) t = FmTimeSyncSatSlot{};
    }
    // Channel pairs of the long capture: (PRN, code start of the first
    // window) each, the second window 7.5 chips on; then a noise channel.
    void Pairs(std::initializer_list<std::pair<uint8_t, double>> pairs, uint8_t gates = 15, uint8_t spanMs = 1)
    {
        // The satellite at list position i takes channels 2i and 2i + 1, and the noise channel
        // comes last. Two satellites therefore make five channels, and the tests' expected channel
        // numbers rest on this order.
        FmSnapRequest& r = data_->snapRequest;
        uint16_t n = 0;
        for (const auto& [prn, start] : pairs) {
            for (int k = 0; k < 2; ++k) {
                r.channels[n] = FmSnapChannel{};
                r.channels[n].prn = prn;
                r.channels[n].doppler = 1200.0f;
                // The wrap at 1023 keeps a second window near the end of the code in range: a
                // start of 1020 puts it at 4.5.
                r.channels[n].codePhase = std::fmod(start + 7.5 * k, 1023.0);
                ++n;
            }
        }
        r.channels[n] = FmSnapChannel{};
        r.channels[n].prn = 1;
        ++n;
        r.channelCount = n;
        r.geometry.corr.rangeGates = gates;
        r.geometry.corr.timeSampleMs = spanMs;
    }
    void Measure(std::initializer_list<std::tuple<uint8_t, float, float>> prnCodeDoppler)
    {
        // Replaces the whole set, so Measure({}) is how a test says that nothing was found.
        // Measurements keep the order of the list, which the time slots are later expected to
        // follow.
        RawResults& set = data_->currentResults;
        set = RawResults{};
        for (const auto& [prn, code, doppler] : prnCodeDoppler) {
            SVDataCoarse& m = set.measurements[set.count++];
            m.prn = prn;
            m.status = VL_MEASURE_FOUND;
            m.codePhase = code;
            m.doppler = doppler;
            m.snr = 30.0f;
        }
    }
    // A capture block whose every element says where it sits: Q byte then I byte.
    std::vector<uint8_t> Block(uint32_t seed) const
    {
        // The layout comes from the current request, so a block built before a change to the
        // channels, gates or sample span no longer matches what SaveBits will read.
        const FmSnapRequest& r = data_->snapRequest;
        // A block covers 1024 ms whatever the span: 1024 samples at 1 ms, 512 at 2 ms.
        const int32_t n = 1024 / r.geometry.corr.timeSampleMs;
        std::vector<uint8_t> b(static_cast<size_t>(2 * n * r.channelCount * r.geometry.corr.rangeGates));
        for (int32_t t = 0; t < n; ++t) {
            for (int32_t c = 0; c < r.channelCount; ++c) {
                for (int32_t g = 0; g < r.geometry.corr.rangeGates; ++g) {
                    // Gates vary fastest, then channels, then time. With 5 channels and 15 gates,
                    // sample 1 of channel 1, gate 7 sits at byte 2 * ((1 * 5 + 1) * 15 + 7) = 194.
                    const size_t at =
                        static_cast<size_t>(2 * ((t * r.channelCount + c) * r.geometry.corr.rangeGates + g));
                    b[at] = static_cast<uint8_t>(Q(seed, t, c, g));
                    b[at + 1] = static_cast<uint8_t>(I(seed, t, c, g));
                }
            }
        }
        return b;
    }
    static int8_t Q(uint32_t seed, int32_t t, int32_t c, int32_t g)
    {
        // The remainder lies in 0..250, so the value lies in -125..125 and fits a signed byte. The
        // factors differ for time, channel and gate, so a read one step off in one of them gives
        // another value.
        return static_cast<int8_t>((t * 7 + c * 31 + g * 3 + static_cast<int32_t>(seed)) % 251 - 125);
    }
    static int8_t I(uint32_t seed, int32_t t, int32_t c, int32_t g)
    {
        return static_cast<int8_t>((t * 13 + c * 5 + g * 17 + 2 * static_cast<int32_t>(seed)) % 241 - 120);
    }
    FmStripJobSlot* StripOf(uint8_t prn)
    {
        // Looks the strip up under the satellite's PRN. A negative index becomes null, so tests
        // assert on the pointer before they read samples.
        const int32_t i = GetJobIndex(&data_->strips, prn, prn);
        return i >= 0 ? &data_->strips.slots[i] : nullptr;
    }
    static const ComplexS8* Samples(const FmStripJobSlot& s)
    {
        // Views the strip's blocks as one run of samples, so that a sample of a later block is
        // reached by its offset from the strip's start, for example 1024 + 3 for the second block
        // of 1-ms samples.
        return reinterpret_cast<const ComplexS8*>(&s.blocks[0][0]);
    }
    // A satellite's time slot and strip holding its prompt samples, ready to decode.
    void DecodableSlot(int32_t slot, uint8_t prn, const std::vector<ComplexS8>& prompt, uint16_t blocks)
    {
        // Claims a strip and fills it by hand in place of SaveBits. The copy is as long as the
        // prompt, so a prompt must not exceed the strip; the 13312 samples used here fit.
        const int32_t i = GetJobIndex(&data_->strips, prn, 0);
        ASSERT_GE(i, 0);
        data_->strips.slots[i].prn = prn;
        std::memcpy(&data_->strips.slots[i].blocks[0][0], prompt.data(), prompt.size() * sizeof(ComplexS8));
        // A zero skip byte lets the validation step pass the slot; 1 would make it return -3. The
        // counter says how many blocks the strip holds.
        data_->strips.timeSync[slot] = FmTimeSyncSatSlot{.prn = prn, .valid = 0, .counter = blocks};
    }
    // One decoding pass over a slot, as the decoding machine runs it.
    int32_t DecodeSlot(int32_t slot)
    {
        // The guard also stores the slot index in the region, and the steps that follow take their
        // slot from there. -100 sets a refusal by the guard apart from the handlers' own error
        // codes.
        if (DecodingCond(nullptr, data_, slot, 0) != 1) return -100;
        int32_t rc = CheckAutonomousSatelliteValidation(nullptr, data_, 0);
        // Each step receives the result of the one before, and the first negative result ends the
        // pass. The order matters: the edge fixes where the bits begin, the bits are then selected
        // and detected, and the decoder works on the detected bits.
        if (rc >= 0) rc = FindTheDeltaForTheFirstBit(nullptr, data_, rc);
        if (rc >= 0) rc = CopyTheBits(nullptr, data_, rc);
        if (rc >= 0) rc = DetectTheBits(nullptr, data_, rc);
        if (rc >= 0) rc = Decoding(nullptr, data_, rc);
        if (rc >= 0) rc = SaveResults(nullptr, data_, rc);
        return rc;
    }

    // Backing store of the engine's work pad during a test; it must not be resized once SetUp has
    // handed out its address.
    std::vector<uint8_t> pad_;

private:
    uint8_t* savedPad_ = nullptr;
    uint32_t savedPadSize_ = 0;
    uint32_t savedPadRemaining_ = 0;
};

// The position is twice the distance behind the window start, rounded to the nearest gate. From
// 102.0, code phase 101.8 gives 0.4 and gate 0, while 101.7 gives 0.6 and gate 1; 94.7 gives 14.6,
// which rounds to 15 and is past the last of 15 gates. Start 1.0 with code phase 1022.5 wraps to
// 1.5 chips, gate 3.
TEST(TimeSyncArithmetic, GateOfACodePhaseInAChannelWindow)
{
    struct Case {
        double channelStart;
        double codePhase;
        int32_t gates;
        int32_t position;  // -1: outside the window
    };
    // Memory position p sits p / 2 chips behind the channel's code start.
    const Case cases[] = {
        {102.0, 102.0, 15, 0},  {102.0, 99.5, 15, 5},  {102.0, 95.0, 15, 14}, {102.0, 94.7, 15, -1},
        {102.0, 102.3, 15, -1}, {102.0, 101.8, 15, 0}, {102.0, 101.7, 15, 1}, {1.0, 1022.5, 15, 3},
        {0.5, 1020.0, 15, 7},   {1022.0, 1.0, 15, -1}, {20.0, 13.0, 15, 14},  {20.0, 13.0, 10, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channelStart << " / " << c.codePhase);
        EXPECT_EQ(VlTimeSyncGate(c.channelStart, c.codePhase, c.gates), c.position);
    }
}

// First row: 345606 + 0.075 - 150 * 0.020 - 0.007 = 345603.068. The row with time of week 0 goes
// negative, 0.075 - 6 = -5.925, and has to be brought back into the week by adding 604800.
TEST(TimeSyncArithmetic, FrameTimeFromTheHow)
{
    struct Case {
        uint32_t tow;
        int16_t bit;
        float stripOffsetMs;
        uint32_t agcMs;
        double seconds;
    };
    // tow + 0.075 - bit x 0.020 - offset - AGC, within the week.
    const Case cases[] = {
        {345606, 150, 7.0f, 0, 345603.068},
        {345606, 150, 7.0f, 40, 345603.028},
        {6, 60, 12.5f, 0, 6.0 + 0.075 - 1.2 - 0.0125},
        {0, 300, 0.0f, 0, 604800.0 - 5.925},
        {604794, 0, 0.0f, 0, 604794.075},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tow << " s, bit " << c.bit);
        // A double near 604800 resolves about 1e-10 s, so 1e-9 is tight without tripping over
        // rounding.
        EXPECT_NEAR(VlTimeSyncFrameSeconds(c.tow, c.bit, c.stripOffsetMs, c.agcMs), c.seconds, 1e-9);
    }
}

TEST_F(TimeSyncHandlersTest, SaveBitsKeepsTheBestGateOfEachMeasuredSatellite)
{
    // PRN 5 at 106.0 chips falls in its second window (109.5: 3.5 chips =
    // position 7); PRN 9 at 49.0 in its first (50.0: position 2).
    Pairs({{5, 102.0}, {9, 50.0}});
    // Windows reach backwards from their start: the first one of PRN 5 covers 95.0 to 102.0 and
    // misses 106.0, so the satellite has to be picked up in its second channel.
    Measure({{5, 106.0f, 1234.0f}, {9, 49.0f, 1100.0f}});
    const std::vector<uint8_t> first = Block(1);
    ASSERT_EQ(SaveBits(data_, 0, first.data()), 0);
    FmStripJobSlot* s5 = StripOf(5);
    FmStripJobSlot* s9 = StripOf(9);
    ASSERT_NE(s5, nullptr);
    ASSERT_NE(s9, nullptr);
    // Checks the first two samples, one in the middle and the last, so a wrong stride or a short
    // copy would show.
    for (int32_t t : {0, 1, 511, 1023}) {
        SCOPED_TRACE(t);
        // Channel 1 is the second window of PRN 5 and channel 2 the first of PRN 9. The capture
        // stores Q before I, so a plain byte copy would leave re and im exchanged.
        EXPECT_EQ(Samples(*s5)[t].re, I(1, t, 1, 7));
        EXPECT_EQ(Samples(*s5)[t].im, Q(1, t, 1, 7));
        EXPECT_EQ(Samples(*s9)[t].re, I(1, t, 2, 2));
        EXPECT_EQ(Samples(*s9)[t].im, Q(1, t, 2, 2));
    }
    // Block 0 also claims the time slots and keeps the Doppler change.
    const VlTimeSyncRegion& g = *VlTimeSyncRegionOf(data_);
    ASSERT_EQ(data_->strips.timeSync[0].prn, 5);
    ASSERT_EQ(data_->strips.timeSync[1].prn, 9);
    EXPECT_EQ(data_->strips.timeSync[0].counter, 1);
    // Measured less channel Doppler: 1234 - 1200 = 34 Hz, and 1100 - 1200 = -100 Hz for PRN 9.
    EXPECT_FLOAT_EQ(g.slots[0].dopplerOffsetHz, 34.0f);
    EXPECT_FLOAT_EQ(g.slots[1].dopplerOffsetHz, -100.0f);
    // The strip carries the capture's start stamp, the time its first sample belongs to.
    EXPECT_EQ(s5->startTime.seconds, 345603u);
    // Block 1 goes behind block 0; PRN 9's hand-over search is done: not saved.
    VlTimeSyncRegionOf(data_)->howDoneMask = 1u << 8;
    // Bit 8 of the mask stands for PRN 9, as bits are numbered PRN - 1. The new seed makes block 1
    // distinguishable from block 0.
    const std::vector<uint8_t> second = Block(2);
    ASSERT_EQ(SaveBits(data_, 1, second.data()), 0);
    EXPECT_EQ(Samples(*s5)[1024 + 3].re, I(2, 3, 1, 7));
    EXPECT_EQ(Samples(*s5)[3].re, I(1, 3, 1, 7));
    // PRN 9's strip behind block 0 still reads zero and its counter stays at 1, so being done
    // stops both the copy and the count.
    EXPECT_EQ(Samples(*s9)[1024 + 3].re, 0);
    EXPECT_EQ(data_->strips.timeSync[1].counter, 1);
    // A block whose index is not the slot's count is not saved again.
    ASSERT_EQ(SaveBits(data_, 1, first.data()), 0);
    // The first block was offered again under index 1 while the slot already counted 2. The call
    // returns 0, but the samples of the second block stay and the counter does not move.
    EXPECT_EQ(Samples(*s5)[1024 + 3].re, I(2, 3, 1, 7));
    EXPECT_EQ(data_->strips.timeSync[0].counter, 2);
}

TEST_F(TimeSyncHandlersTest, SaveBitsRefusals)
{
    Pairs({{5, 102.0}});
    Measure({{5, 106.0f, 1234.0f}});
    const std::vector<uint8_t> block = Block(1);
    EXPECT_EQ(SaveBits(data_, 0, nullptr), -1);
    EXPECT_EQ(SaveBits(nullptr, 0, block.data()), -1);
    // The strip holds 26 blocks of 1-ms samples: the 27th would leave it.
    ASSERT_EQ(SaveBits(data_, 0, block.data()), 0);
    // Sets the count by hand to reach the end of the strip without saving 25 blocks; the index
    // passed has to equal the count for the block to be taken.
    data_->strips.timeSync[0].counter = 25;
    EXPECT_EQ(SaveBits(data_, 25, block.data()), 0);
    // With 1024 samples a block, index 25 ends at sample 26624, while index 26 would begin there.
    // The strip's limit is reported as -8, unlike a mere index mismatch, which returns 0.
    EXPECT_EQ(SaveBits(data_, 26, block.data()), -8);
    // Without a free strip slot the satellite has no strip; the others are saved.
    VlTimeSyncRegionReset();
    ClearStrips();
    // Occupies the strip slots with PRNs from 10 upwards, which are neither 5 nor 9, so no
    // measured satellite finds a strip of its own.
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        ASSERT_EQ(GetJobIndex(&data_->strips, 0, 0), i);
        data_->strips.slots[i].prn = static_cast<uint8_t>(i + 10);
    }
    EXPECT_EQ(SaveBits(data_, 0, block.data()), -11);
    // Frees a single strip and then offers two satellites, so one must succeed and the other fail
    // within the same call.
    data_->strips.slots[0].job.state = VL_JOB_STATE_FREE;
    Pairs({{5, 102.0}, {9, 50.0}});
    Measure({{5, 106.0f, 1234.0f}, {9, 49.0f, 1100.0f}});
    // Empties the time slot left from the earlier saves, so that PRN 5 starts again at block 0.
    data_->strips.timeSync[0] = FmTimeSyncSatSlot{};
    // PRN 5 takes the freed slot, PRN 9 finds none.
    EXPECT_EQ(SaveBits(data_, 0, Block(1).data()), -11);
    ASSERT_NE(StripOf(5), nullptr);
    // The error for PRN 9 must not cost PRN 5 its samples: they are in the strip although the call
    // returned -11.
    EXPECT_EQ(Samples(*StripOf(5))[9].re, I(1, 9, 1, 7));
}

TEST_F(TimeSyncHandlersTest, SaveBitsOfTwoMillisecondStrips)
{
    // 2-ms samples: 512 per block.
    Pairs({{7, 300.0}}, 15, 2);
    // 300 - 297 = 3 chips makes gate 6 of channel 0.
    Measure({{7, 297.0f, 0.0f}});  // 3 chips behind the first window: position 6
    const std::vector<uint8_t> b0 = Block(3);
    const std::vector<uint8_t> b1 = Block(4);
    ASSERT_EQ(SaveBits(data_, 0, b0.data()), 0);
    ASSERT_EQ(SaveBits(data_, 1, b1.data()), 0);
    const FmStripJobSlot* s = StripOf(7);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Samples(*s)[511].im, Q(3, 511, 0, 6));
    // The second block starts at sample 512, not 1024: the offset in the strip follows the sample
    // span. A fixed 1024 would leave a gap and spoil the bit timing.
    EXPECT_EQ(Samples(*s)[512].im, Q(4, 0, 0, 6));
    EXPECT_EQ(Samples(*s)[1023].re, I(4, 511, 0, 6));
}

TEST_F(TimeSyncHandlersTest, TheEnvelopeKeepsTheSavedGateWhenNoCutCanBeMade)
{
    // A pad too small for the cutter: the block's bits stay those SaveBits
    // took from the best gate, not a copy of an earlier block.
    Pairs({{5, 102.0}});
    Measure({{5, 106.0f, 1234.0f}});
    const std::vector<uint8_t> b0 = Block(1);
    const std::vector<uint8_t> b1 = Block(2);
    // 256 bytes leave the cutter without room, and the envelope must still return 0 with SaveBits'
    // samples in place.
    data_->workPadSize = 256;
    data_->workPadRemaining = 256;
    // The envelope takes its input from the region's blockStrip and its index from blockCounter,
    // so both are set before each call.
    VlTimeSyncRegionOf(data_)->blockStrip = b0.data();
    data_->blockCounter = 0;
    ASSERT_EQ(SaveBitsEnvelope(nullptr, data_, 0), 0);
    VlTimeSyncRegionOf(data_)->blockStrip = b1.data();
    data_->blockCounter = 1;
    ASSERT_EQ(SaveBitsEnvelope(nullptr, data_, 0), 0);
    const FmStripJobSlot* s = StripOf(5);
    ASSERT_NE(s, nullptr);
    for (int32_t t : {0, 700}) {
        EXPECT_EQ(Samples(*s)[t].re, I(1, t, 1, 7));
        EXPECT_EQ(Samples(*s)[1024 + t].re, I(2, t, 1, 7));
        EXPECT_EQ(Samples(*s)[1024 + t].im, Q(2, t, 1, 7));
    }
    // No block strip: nothing to save.
    VlTimeSyncRegionOf(data_)->blockStrip = nullptr;
    EXPECT_EQ(SaveBitsEnvelope(nullptr, data_, 0), -1);
    // A negative previous result is handed on unchanged, ahead of the check for a missing block
    // strip, which would give -1.
    EXPECT_EQ(SaveBitsEnvelope(nullptr, data_, -22), -22);
}

TEST_F(TimeSyncHandlersTest, ResultsArePredictedAfreshOnlyForAFirstSearch)
{
    struct Case {
        uint8_t freshSearch;
        int32_t predictions;
    };
    // Flag 1 - fresh-search byte, 0 once the byte is 2 or more.
    const Case cases[] = {{0, 1}, {1, 0}, {2, 0}, {7, 0}};
    // Static because the replacement is a plain function pointer, and a lambda that converts to
    // one cannot capture a local.
    static int32_t sCalls;
    // The hook is global, so the former value is kept and put back at the end for the tests that
    // follow.
    const VlAgpsPredictFn saved = gVlAgpsPredictForResults;
    gVlAgpsPredictForResults = [](VlAgpsData*, AgpsAiding*) -> int32_t {
        ++sCalls;
        return 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.freshSearch));
        sCalls = 0;
        VlModeRecordOf(data_)->autonomousFreshSearch = c.freshSearch;
        VlAgpsHandleResultsEnvelope(nullptr, data_, 0);
        // Counts the calls of the prediction hook: one when the fresh-search byte is 0, none for
        // 1, 2 or 7. The envelope's own result is not looked at.
        EXPECT_EQ(sCalls, c.predictions);
    }
    gVlAgpsPredictForResults = saved;
}

TEST_F(TimeSyncHandlersTest, DecodingSlotsNeverPassTheFourRecords)
{
    struct Case {
        uint16_t channels;
        int32_t limit;  // first slot index refused
    };
    // min(channels - 1, 6) by the rule, and never past the four slots.
    const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {4, 3}, {5, 4}, {7, 4}, {16, 4}};
    // With 5 channels min(4, 6) = 4 slots pass; with 7 the rule alone would allow 6 and the four
    // records cut it to 4. Zero channels must admit nothing, so the subtraction may not wrap to a
    // large count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        data_->snapRequest.channelCount = c.channels;
        for (int32_t j = 0; j <= 6; ++j) {
            EXPECT_EQ(DecodingCond(nullptr, data_, j, 0), j < c.limit ? 1 : 0) << "slot " << j;
            // The index is stored even when the slot is refused, so after the loop's end the
            // region holds the refused index.
            EXPECT_EQ(VlTimeSyncRegionOf(data_)->slotIndex, j);
        }
    }
    data_->snapRequest.channelCount = 16;
    // Slot 0 would pass with 16 channels; the negative previous result alone turns it away, and
    // the cancel flag does the same below.
    EXPECT_EQ(DecodingCond(nullptr, data_, 0, -22), 0);
    data_->modeCancel = 1;
    EXPECT_EQ(DecodingCond(nullptr, data_, 0, 0), 0);
}

TEST_F(TimeSyncHandlersTest, GuardTable)
{
    // One row shape serves guards that read different things; fields a guard does not read stay 0
    // in its rows.
    struct Case {
        const char* name;
        VlStateGuard guard;
        int32_t jump;
        uint16_t measurements;
        uint16_t blockCounter;
        uint8_t timeSynced;
        uint8_t verification;
        int32_t admits;
    };
    // For the HOW job, counters 2, 12 and 14 pass while 13 is refused, so the rule is not a plain
    // upper bound. Too few blocks, or a time already set, also refuse.
    const Case cases[] = {
        {"SaveCodePhaseDataCond 12", SaveCodePhaseDataCond, 12, 0, 0, 0, 0, 1},
        {"SaveCodePhaseDataCond 13", SaveCodePhaseDataCond, 13, 0, 0, 0, 0, 0},
        {"SendAdditionNcfixSMCond 8", SendAdditionNcfixSMCond, 0, 8, 0, 0, 0, 1},
        {"SendAdditionNcfixSMCond 9", SendAdditionNcfixSMCond, 0, 9, 0, 0, 0, 0},
        {"SendDetectHowJobToProcessCond 1", SendDetectHowJobToProcessCond, 0, 0, 1, 0, 0, 0},
        {"SendDetectHowJobToProcessCond 2", SendDetectHowJobToProcessCond, 0, 0, 2, 0, 0, 1},
        {"SendDetectHowJobToProcessCond 12", SendDetectHowJobToProcessCond, 0, 0, 12, 0, 0, 1},
        {"SendDetectHowJobToProcessCond 13", SendDetectHowJobToProcessCond, 0, 0, 13, 0, 0, 0},
        {"SendDetectHowJobToProcessCond 14", SendDetectHowJobToProcessCond, 0, 0, 14, 0, 0, 1},
        {"SendDetectHowJobToProcessCond synced", SendDetectHowJobToProcessCond, 0, 0, 5, 1, 0, 0},
        {"FindingSatelitesSMCond none", FindingSatelitesSMCond, 0, 0, 0, 0, 0, 1},
        {"FindingSatelitesSMCond some", FindingSatelitesSMCond, 0, 1, 0, 0, 0, 0},
        {"VerifySatelitesSMCond 0", VerifySatelitesSMCond, 0, 0, 0, 0, 0, 1},
        {"VerifySatelitesSMCond 1", VerifySatelitesSMCond, 0, 0, 0, 0, 1, 0},
        {"MainDecodingSMCond", MainDecodingSMCond, 0, 0, 0, 0, 0, 1},
        {"MainDecodingSMCond synced", MainDecodingSMCond, 0, 0, 0, 1, 0, 0},
        {"CalculateAidingCond", CalculateAidingCond, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Measure({});
        // Sets the count without filling in any records; these guards decide on the number of
        // measurements.
        data_->currentResults.count = c.measurements;
        data_->blockCounter = c.blockCounter;
        VlTimeSyncRegionOf(data_)->timeSynced = c.timeSynced;
        VlSignalTestStateOf(data_)->verification = c.verification;
        EXPECT_EQ(c.guard(nullptr, data_, c.jump, 0), c.admits);
        // Every guard refuses once the mode is cancelled.
        EXPECT_EQ(c.guard(nullptr, data_, c.jump, -22), 0);
        data_->modeCancel = 1;
        EXPECT_EQ(c.guard(nullptr, data_, c.jump, 0), 0);
        data_->modeCancel = 0;
    }
}

TEST_F(TimeSyncHandlersTest, TheAdditionalSearchKeepsTheRequestLengths)
{
    data_->snapRequest.snapLength = 13312;
    data_->snapRequest.blockLength = 512;
    Measure({{3, 10.0f, 0.0f}});
    ASSERT_EQ(SendAdditionNcfixSMCond(nullptr, data_, 0, 0), 1);
    // Overwrites the request as a shorter search would. The kept lengths must be copies taken when
    // the guard admitted, or the long capture's 13312 and 512 would be lost.
    data_->snapRequest.snapLength = 256;
    data_->snapRequest.blockLength = 256;
    EXPECT_EQ(VlTimeSyncRegionOf(data_)->keptSnapLength, 13312u);
    EXPECT_EQ(VlTimeSyncRegionOf(data_)->keptBlockLength, 512u);
}

TEST_F(TimeSyncHandlersTest, ReprocessingPassLengths)
{
    struct Case {
        uint32_t pass;
        uint16_t measurements;
        uint8_t reprocessing;
        uint32_t blockMs;  // 0: unchanged
        int32_t admits;
    };
    // Pass 0 uses 64 ms when nothing was measured and 16 ms otherwise; pass 1 uses 64 ms either
    // way and pass 2 uses 256 ms. With reprocessing off, pass 2 still writes 256 although it
    // refuses, whereas pass 3 refuses and leaves the length alone.
    const Case cases[] = {
        {0, 0, 1, 64, 1},  {0, 3, 1, 16, 1},  {1, 0, 1, 64, 1}, {1, 3, 1, 64, 1},
        {2, 3, 1, 256, 1}, {2, 3, 0, 256, 0}, {3, 3, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pass " << c.pass << ", " << c.measurements << " measured");
        VlModeRecordOf(data_)->timeSyncPass = c.pass;
        Measure({});
        data_->currentResults.count = c.measurements;
        VlSignalTestStateOf(data_)->reprocessing = c.reprocessing;
        // A length no pass assigns, so an untouched request can be told from one set to a valid
        // value.
        data_->snapRequest.blockLength = 999;
        EXPECT_EQ(ReProcessingCond(nullptr, data_, 0, 0), c.admits);
        EXPECT_EQ(data_->snapRequest.blockLength, c.blockMs == 0 ? 999u : c.blockMs);
    }
}

TEST_F(TimeSyncHandlersTest, CaptureRequests)
{
    FmSnapRequest& r = data_->snapRequest;
    // Starts from values the handler has to change, so that a missing assignment cannot go
    // unnoticed.
    r.snapKind = 0;
    r.repetition = 60;
    r.normalisation = 1;
    ASSERT_EQ(FindHowPrepareSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(r.snapKind, 1);
    // 13 blocks of 1024 ms make 13312 ms.
    EXPECT_EQ(r.snapLength, 13312u);
    EXPECT_EQ(r.modeWords[1], 1024u);
    EXPECT_EQ(r.blockLength, 512u);
    // The block length is also kept in the region, so the request and the time synchronisation
    // work with the same 512 ms.
    EXPECT_EQ(VlTimeSyncRegionOf(data_)->blockLengthMs, 512u);
    EXPECT_EQ(r.geometry.corr.timeSampleMs, 1);
    EXPECT_EQ(r.repetition, 1);
    EXPECT_EQ(r.sampleSize, 1);
    EXPECT_EQ(r.normalisation, 0);
    EXPECT_FLOAT_EQ(r.phaseOffset, 0.68f);
    // 13 blocks of 1024 ms of 1-ms samples fill half the strip slot.
    EXPECT_LE(13 * 1024, FM_TS_STRIP_SAMPLES);

    // Clears what the HOW capture left behind, so the settings checked next come from the
    // satellite search's own preparation.
    r = FmSnapRequest{};
    r.repetition = 60;
    ASSERT_EQ(FindingSatellitesPrepareSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(r.snapKind, 0);
    EXPECT_EQ(r.repetition, 1);
    EXPECT_FLOAT_EQ(r.phaseOffset, 0.68f);
    EXPECT_EQ(r.sampleSize, 1);
    EXPECT_EQ(r.geometry.samplesPerMs, 1024);

    // Steps that would prepare, check or initialise must hand a cancelled pass on as it is, and
    // not turn -22 into a result of their own.
    for (VlStateHandler h : {FindHowPrepareSnap, FindingSatellitesPrepareSnap, CheckTimeSyncModeExit,
                             TimeSyncCheckResults, MainDecodingInitilize, TimeSyncInitilize}) {
        EXPECT_EQ(h(nullptr, data_, -22), -22);
    }
}

TEST_F(TimeSyncHandlersTest, WaitTimeoutCoversTheBlock)
{
    // The block's second length, the start delay and 300 ms.
    data_->snapRequest.modeWords[1] = 1024;
    data_->snapStartDelayMs = 200;
    // Cancelling beforehand makes the wait end with -22, so the check does not depend on a capture
    // that would complete.
    data_->modeCancel = 1;
    EXPECT_EQ(FmWaitSnapCompletionEnvelope(nullptr, data_, 0), -22);
}

TEST_F(TimeSyncHandlersTest, ResultsAndExitChecks)
{
    Measure({});
    // An empty set is an error to the pass, and a single measurement is enough to go on.
    EXPECT_EQ(TimeSyncCheckResults(nullptr, data_, 0), -3);
    Measure({{4, 1.0f, 0.0f}});
    EXPECT_EQ(TimeSyncCheckResults(nullptr, data_, 0), 0);
    EXPECT_EQ(CheckTimeSyncModeExit(nullptr, data_, 0), 0);
    data_->modeCancel = 1;
    EXPECT_EQ(CheckTimeSyncModeExit(nullptr, data_, 0), -22);
    data_->modeCancel = 0;

    // A pending reprocessing that measured nothing starts over without aiding.
    VlSignalTestState& s = *VlSignalTestStateOf(data_);
    // Gives the Doppler limit selection a value other than the configured one and some aiding
    // entries, so that a restart is visible in both.
    s.reprocessing = 1;
    s.configuredDopplerLimit = 3;
    s.dopplerLimitSelection = 1;
    data_->snapRequest.aiding.count = 5;
    // With a measurement present the request for reprocessing changes nothing: the result is 0 and
    // the five aiding entries stay.
    EXPECT_EQ(TimeSyncCheckReProcessingReq(nullptr, data_, 0), 0);  // measured one
    EXPECT_EQ(data_->snapRequest.aiding.count, 5);
    Measure({});
    EXPECT_EQ(TimeSyncCheckReProcessingReq(nullptr, data_, 0), -3);
    // The restart drops the aiding and takes the Doppler limit selection from the configured
    // value, 3 in place of 1; -3 tells the machine that this pass failed.
    EXPECT_EQ(data_->snapRequest.aiding.count, 0);
    EXPECT_EQ(s.dopplerLimitSelection, 3);

    EXPECT_EQ(IncreaseDownloadedCounter(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->blockCounter, 1);
    // Negative and positive results are both tried, since a terminate state must not fold them
    // into plain success or failure.
    for (VlStateHandler h : {DecodingSMTerminate, MainDecodingSMTerminate, SaveCodePhaseDataSMTerminate,
                             SaveBlockDataSMTerminate, DownloadingSatelitesSMTerminate, FindingSatelitesSMTerminate}) {
        EXPECT_EQ(h(nullptr, data_, -1127), -1127);
        EXPECT_EQ(h(nullptr, data_, 4), 4);
    }
}

TEST_F(TimeSyncHandlersTest, TheSkipByteHoldsASlotBack)
{
    VlTimeSyncRegionOf(data_)->slotIndex = 2;
    data_->strips.timeSync[2].valid = 1;
    EXPECT_EQ(CheckAutonomousSatelliteValidation(nullptr, data_, 0), -3);
    data_->strips.timeSync[2].valid = 0;
    EXPECT_EQ(CheckAutonomousSatelliteValidation(nullptr, data_, 0), 0);
    // Index 4 is the first one past the four records, and it must be refused by its number, not by
    // reading a skip byte there.
    VlTimeSyncRegionOf(data_)->slotIndex = 4;
    EXPECT_EQ(CheckAutonomousSatelliteValidation(nullptr, data_, 0), -3);
}

TEST_F(TimeSyncHandlersTest, DetectionCutsTheCaptureOnceWhenNothingIsThere)
{
    struct Recorded {
        std::vector<uint32_t> blocks;
        std::vector<uint32_t> cuts;
        uint16_t found = 0;
    };
    // Static so that the captureless seam functions can reach it; it is reset next because a
    // static outlives a single run of the test.
    static Recorded rec;
    rec = Recorded{};
    // Works on a copy of the current seams, so the ones not replaced here keep their behaviour.
    VlModeSeams seams = *gVlModeSeams;
    seams.detectBlockSatellites = [](VlAgpsData*, uint32_t block, uint8_t, RawResults* pSet) -> int32_t {
        rec.blocks.push_back(block);
        for (uint16_t i = 0; i < rec.found; ++i) {
            SVDataCoarse& m = pSet->measurements[pSet->count++];
            m.prn = static_cast<uint8_t>(i + 3);
            m.status = VL_MEASURE_FOUND;
            m.snr = 25.0f;
        }
        return 0;
    };
    seams.snapCancelAt = [](VlAgpsData*, uint32_t lengthMs) -> int32_t {
        rec.cuts.push_back(lengthMs);
        return 0;
    };
    gVlModeSeams = &seams;
    data_->snapRequest.blockLength = 512;
    data_->blockCounter = 4;
    EXPECT_EQ(DetectSatellitesEnvelope(nullptr, data_, 0), -3);
    EXPECT_EQ(DetectSatellitesEnvelope(nullptr, data_, 0), -3);
    // Two empty detections yield a single cut, at length 0: the region remembers that the capture
    // has been cancelled.
    EXPECT_EQ(rec.cuts, std::vector<uint32_t>{0});
    EXPECT_EQ(rec.blocks, (std::vector<uint32_t>{4, 4}));
    // With a reprocessing pending the capture runs on.
    VlTimeSyncRegionReset();
    // The region was just reset, which clears that memory. If no cut follows now, the pending
    // reprocessing is the reason, not the earlier cut.
    rec.cuts.clear();
    VlSignalTestStateOf(data_)->reprocessing = 1;
    EXPECT_EQ(DetectSatellitesEnvelope(nullptr, data_, 0), -3);
    EXPECT_TRUE(rec.cuts.empty());
    // Found satellites make the set of the block.
    rec.found = 2;
    EXPECT_EQ(DetectSatellitesEnvelope(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->currentResults.count, 2);
    EXPECT_EQ(data_->currentResults.valid, 1);
    // The set is stamped with the capture's start and with the request's block length as
    // integration time, 345603 s and 512 ms here.
    EXPECT_EQ(data_->currentResults.time.seconds, 345603u);
    EXPECT_EQ(data_->currentResults.integrationMs, 512);
    EXPECT_EQ(DetectSatellitesEnvelope(nullptr, data_, -22), -22);
}

TEST_F(TimeSyncHandlersTest, InitialisationClearsTheSlotsAndTheState)
{
    // Leaves traces of an earlier pass in the slots, the region and the request, so that each
    // clearing step has something to clear.
    data_->strips.timeSync[1] = FmTimeSyncSatSlot{.prn = 9, .valid = 0, .counter = 7};
    VlTimeSyncRegion& g = *VlTimeSyncRegionOf(data_);
    g.timeSynced = 1;
    g.howDoneMask = 0xF0;
    g.candidateCount = 2;
    g.slots[1].firstBitDeltaMs = 4.0f;
    data_->blockCounter = 9;
    data_->snapRequest.aiding.count = 4;
    // The semi reset fails: the full reset's result is the step's.
    VlModeSeams seams = *gVlModeSeams;
    // Fails on purpose: the initialisation must then go on to the full reset, and that one's 0 has
    // to replace the -3.
    seams.semiReset = [](VlAgpsData*) -> int32_t {
        gVlModeTestRig->Record("semiReset");
        return -3;
    };
    seams.hardwareReset = [](VlAgpsData*) -> int32_t {
        gVlModeTestRig->Record("FmHardwareReset");
        return 0;
    };
    gVlModeSeams = &seams;
    EXPECT_EQ(TimeSyncInitilize(nullptr, data_, 0), 0);
    EXPECT_NE(rig_.Find("semiReset"), nullptr);
    EXPECT_NE(rig_.Find("FmHardwareReset"), nullptr);
    for (const FmTimeSyncSatSlot& s : data_->strips.timeSync) {
        EXPECT_EQ(s.prn, 0);
        // The skip byte is set, not cleared: an empty slot is held back from decoding until a
        // satellite claims it.
        EXPECT_EQ(s.valid, 1);
        EXPECT_EQ(s.counter, 0);
    }
    EXPECT_EQ(g.timeSynced, 0);
    EXPECT_EQ(g.howDoneMask, 0u);
    EXPECT_EQ(g.candidateCount, 0u);
    EXPECT_FLOAT_EQ(g.slots[1].firstBitDeltaMs, 0.0f);
    EXPECT_EQ(data_->blockCounter, 0);
    EXPECT_EQ(data_->snapRequest.aiding.count, 0);
    EXPECT_NE(rig_.Find("ClearNavResults"), nullptr);
    // A failed pass ends at normal priority; a good one is handed on.
    EXPECT_EQ(TimeSyncTermintate(nullptr, data_, 0), 0);
    EXPECT_EQ(TimeSyncTermintate(nullptr, data_, -6), -6);
}

TEST_F(TimeSyncHandlersTest, AgreeingSlotsSetTheEngineTime)
{
    struct Case {
        std::vector<double> candidates;  // seconds of week
        bool agreed;
        double mean;
        uint16_t week;
    };
    // The limit is 25 ms: 10 ms apart agrees, 25.1 ms does not. In the third row the first
    // candidate has no partner and must not enter the mean of the other two. In the last row the
    // times are 14 ms apart across the week's end, and a plain average would land in mid-week.
    const std::vector<Case> cases = {
        {{345603.068, 345603.078}, true, 345603.073, 2300},
        {{345603.068, 345603.0931}, false, 0.0, 0},
        {{345603.0, 345700.0, 345700.02}, true, 345700.01, 2300},
        {{345603.0}, false, 0.0, 0},
        {{}, false, 0.0, 0},
        // Across the week's end: the mean lies in the week before the capture's.
        {{604799.99, 0.004}, true, 604799.997, 2299},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.candidates.empty() ? 0.0 : c.candidates[0]);
        VlTimeSyncRegionReset();
        VlTimeSyncRegion& g = *VlTimeSyncRegionOf(data_);
        // Splits the time into whole seconds and nanoseconds; the week stays 0, as a HOW gives
        // only the time within the week and the capture's stamp must supply the week.
        for (double t : c.candidates) {
            const double whole = std::floor(t);
            g.candidates[g.candidateCount++] =
                AgpsTime{.week = 0,
                         .seconds = static_cast<uint32_t>(whole),
                         .nanoseconds = static_cast<uint32_t>(std::lround((t - whole) * 1e9))};
        }
        // For the week-end row the capture is stamped 2 s into week 2300, while the agreed time is
        // 3 ms before that week began, hence week 2299 in the result.
        data_->snapRequest.startStamp =
            VlHardwareTimeRef{.ticks = 777, .week = 2300, .seconds = c.week == 2299 ? 2u : 345603u, .nanoseconds = 0};
        data_->calibrationTime = VlHardwareTimeRef{};
        // The decoding ends 20 s after the capture started.
        AgpsTime later{.week = c.week, .seconds = 0, .nanoseconds = 0};
        // Adding through the time type carries into the next week where needed: 604799.997 + 20 s
        // becomes 19.997 s of week 2300.
        VlTimeAdd(&later, c.mean + 20.0);
        rig_.reading = VlHardwareTimeRef{
            .ticks = 999, .week = later.week, .seconds = later.seconds, .nanoseconds = later.nanoseconds};
        const int32_t rc = AnalyzeResults(nullptr, data_, 0);
        if (!c.agreed) {
            // Without agreement nothing may be set: no synchronised flag and no calibration, whose
            // tick stays at the zero put there above.
            EXPECT_EQ(rc, -6);
            EXPECT_EQ(g.timeSynced, 0);
            EXPECT_EQ(data_->calibrationTime.ticks, 0u);
            continue;
        }
        ASSERT_GE(rc, 0);
        EXPECT_EQ(g.timeSynced, 1);
        const AgpsTime& set = VlModeRecordOf(data_)->latestHardwareTime;
        EXPECT_EQ(set.week, c.week);
        EXPECT_NEAR(set.seconds + set.nanoseconds * 1e-9, c.mean, 1e-6);
        // The calibration pairs the capture's tick with that time, to 10 ms.
        EXPECT_EQ(data_->calibrationTime.ticks, 777u);
        EXPECT_EQ(data_->calibrationTime.week, c.week);
        EXPECT_NEAR(data_->calibrationTime.seconds + data_->calibrationTime.nanoseconds * 1e-9, c.mean, 1e-6);
        uint32_t ms = 0;
        VlTimeOffsetGetMS(&data_->calibrationUncertainty, &ms);
        EXPECT_EQ(ms, 10u);
        // The engine clock reads the hardware's now, not the capture start.
        AgpsTime now{};
        VlTimeSystemGet(&now);
        double elapsed = 0.0;
        VlTimeDiffDouble(&now, &later, &elapsed);
        // A whole second is allowed because the engine clock runs on between setting and reading;
        // a clock set to the capture start would be 20 s off.
        EXPECT_NEAR(elapsed, 0.0, 1.0);
    }
    // Without a hardware time the engine clock is left as it was.
    VlTimeSyncRegionReset();
    VlTimeSyncRegion& g = *VlTimeSyncRegionOf(data_);
    g.candidates[0] = AgpsTime{.week = 0, .seconds = 345603, .nanoseconds = 0};
    g.candidates[1] = AgpsTime{.week = 0, .seconds = 345603, .nanoseconds = 10000000};
    g.candidateCount = 2;
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 5, .week = 2300, .seconds = 345603, .nanoseconds = 0};
    AgpsTime before{};
    VlTimeSystemGet(&before);
    // Makes the hardware time reading fail. The agreement still counts and the calibration still
    // pairs tick 5 with the decoded time; the engine clock alone stays as it was.
    rig_.hardwareRc = -61;
    ASSERT_GE(AnalyzeResults(nullptr, data_, 0), 0);
    AgpsTime after{};
    VlTimeSystemGet(&after);
    double moved = 0.0;
    VlTimeDiffDouble(&after, &before, &moved);
    EXPECT_NEAR(moved, 0.0, 1.0);
    EXPECT_EQ(data_->calibrationTime.ticks, 5u);
}

// Two satellites' prompt strips carrying real subframes: the bit edge, the
// bits and the hand-over word give each the capture start's time, 75 ms of
// travel after the sending of its first sample, and the two agree.
TEST_F(TimeSyncHandlersTest, TheHandOverWordGivesTheCaptureStart)
{
    // The first full bit of PRN 5 starts 7 ms into the strip and is bit 150
    // of the subframe sent from 345600 s: the strip's first sample left the
    // satellite at 345602.993 s and arrived at 345603.068 s.
    constexpr uint32_t kSubframe = 345600;
    constexpr double kArrival = 345603.068;
    constexpr int32_t kSamples = 13 * 1024;
    struct Sat {
        uint8_t prn;
        int32_t firstBit;
        int32_t edgeMs;
    };
    // PRN 9's first full bit starts 13 ms in: its first sample left 6 ms
    // earlier, an arrival within the 25 ms the slots must agree to.
    const Sat sats[] = {{5, 150, 7}, {9, 150, 13}};
    // Both satellites carry the same subframe times but different data words, through the seeds 11
    // and 12.
    for (int32_t k = 0; k < 2; ++k) {
        const Sat& s = sats[k];
        DecodableSlot(k, s.prn, Prompt(kSubframe, s.firstBit, s.edgeMs, kSamples, 11u + k), 13);
    }
    // Two pairs and the noise channel; the slot guard then admits slots 0 to 3, which covers both
    // satellites.
    data_->snapRequest.channelCount = 5;
    data_->snapRequest.geometry.corr.timeSampleMs = 1;
    data_->snapRequest.snapLength = 13312;
    ASSERT_EQ(MainDecodingSMCond(nullptr, data_, 0, 0), 1);
    // Prepares the decoder's pad before any slot is decoded, and has to follow the guard as in the
    // machine.
    ASSERT_EQ(MainDecodingInitilize(nullptr, data_, 0), 0);
    const VlTimeSyncRegion& g = *VlTimeSyncRegionOf(data_);
    for (int32_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(static_cast<int>(sats[k].prn));
        ASSERT_EQ(DecodeSlot(k), 0);
        EXPECT_NEAR(g.slots[k].firstBitDeltaMs, sats[k].edgeMs, 0.5);
        EXPECT_NE(g.synchronisedMask & (1u << (sats[k].prn - 1)), 0u);
        const AgpsTime& t = g.slots[k].frameTime;
        // PRN 5: 345600 + 3 - 0.007 + 0.075 = 345603.068. PRN 9 has its edge 6 ms later in the
        // strip, so it gives 345603.062.
        const double expected = kSubframe + sats[k].firstBit * 0.020 - sats[k].edgeMs / 1000.0 + 0.075;
        EXPECT_NEAR(t.seconds + t.nanoseconds * 1e-9, expected, 0.001);
    }
    ASSERT_EQ(g.candidateCount, 2u);
    ASSERT_GE(AnalyzeResults(nullptr, data_, 0), 0);
    const AgpsTime& set = VlModeRecordOf(data_)->latestHardwareTime;
    // The engine time is the mean of both slots, 345603.065, 3 ms before PRN 5's own value.
    EXPECT_NEAR(set.seconds + set.nanoseconds * 1e-9, kArrival - 0.003, 0.001);
}

TEST_F(TimeSyncHandlersTest, TheEnginesTimeMayBeOffByThreeFramesOnly)
{
    constexpr int32_t kSamples = 13 * 1024;
    // The strip is planted once and decoded in each row, so the rows differ in the engine's start
    // time and in nothing else.
    DecodableSlot(0, 5, Prompt(345600, 150, 7, kSamples, 3), 13);
    data_->snapRequest.channelCount = 3;
    data_->snapRequest.geometry.corr.timeSampleMs = 1;
    data_->snapRequest.snapLength = 13312;
    struct Case {
        int32_t offsetS;  // of the engine's capture start from the truth
        bool decoded;
    };
    // In frames of 6 s: 12 is two and -18 is three, which is still accepted; 24 is four and -30 is
    // five, both refused.
    const Case cases[] = {{0, true}, {12, true}, {-18, true}, {24, false}, {-30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offsetS);
        // Drops the candidate and the masks of the previous row; otherwise the refused rows could
        // not show a candidate count of 0.
        VlTimeSyncRegionReset();
        data_->snapRequest.startStamp.seconds = static_cast<uint32_t>(345603 + c.offsetS);
        ASSERT_EQ(MainDecodingSMCond(nullptr, data_, 0, 0), 1);
        ASSERT_EQ(MainDecodingInitilize(nullptr, data_, 0), 0);
        const int32_t rc = DecodeSlot(0);
        if (c.decoded) {
            ASSERT_EQ(rc, 0);
            // The decoded time stands, whatever the engine believed.
            const AgpsTime& t = VlTimeSyncRegionOf(data_)->slots[0].frameTime;
            EXPECT_NEAR(t.seconds + t.nanoseconds * 1e-9, 345603.068, 0.001);
        } else {
            // A refused time must leave no candidate behind, or it could later pair with another
            // slot's.
            EXPECT_EQ(rc, -3);
            EXPECT_EQ(VlTimeSyncRegionOf(data_)->candidateCount, 0u);
        }
    }
}

TEST_F(TimeSyncHandlersTest, DecodingNeedsAStripAndAPad)
{
    data_->snapRequest.channelCount = 5;
    // Selects slot 0, on which the calls below then work.
    ASSERT_EQ(DecodingCond(nullptr, data_, 0, 0), 1);
    // Slot 0 has no satellite: no strip.
    EXPECT_EQ(FindTheDeltaForTheFirstBit(nullptr, data_, 0), -11);
    EXPECT_EQ(CopyTheBits(nullptr, data_, 0), -11);
    EXPECT_EQ(DetectTheBits(nullptr, data_, 0), -11);
    EXPECT_EQ(Decoding(nullptr, data_, 0), -11);
    // The last step has no decoded time to store and reports -3, where the steps that need the
    // strip itself report -11.
    EXPECT_EQ(SaveResults(nullptr, data_, 0), -3);
    // A pad too small for the decoder.
    data_->workPadSize = 64;
    data_->workPadRemaining = 64;
    // The guard still admits with a 64-byte pad; the shortage is found by the initialisation,
    // which reports it as -108.
    ASSERT_EQ(MainDecodingSMCond(nullptr, data_, 0, 0), 1);
    EXPECT_EQ(MainDecodingInitilize(nullptr, data_, 0), -108);
}

}  // namespace
