/*
 * Checks the bit predictor against times worked out by hand and against the word decoder's
 * SvDataCheckParity, so encoding and decoding have to agree. One test verifies the 300 bits of
 * VlBitPredictSubframe word by word; the later window tests then use that function's output as
 * their reference and check only which bits are cut out and how many. Stores and buffers are local
 * to each test, so the tests can run in any order.
 */
#include "engine/acquisition/bit_predict.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/acquisition/lnav_words.h"

namespace {

// Reads n data-bit bytes with the first as the most significant bit. Both 255 and 0 read as bit
// value 0, so a missing prediction can't be told from a zero bit here; tests that care compare the
// bytes themselves.
uint32_t BitsToValue(const uint8_t* p, int n)
{
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 1) | (p[k] == VL_BIT_PLUS ? 1u : 0u);
    return v;
}

// 604794 + 6 = 604800, and 604800 / 6 = 100800, which wraps to 0. The id comes from tow itself and
// doesn't wrap with the count: 604794 mod 30 = 24, so 24 / 6 + 1 = 5.
TEST(BitPredict, HowOfTheWeeksLastSubframeCountsZero)
{
    uint8_t out[22] = {};
    uint8_t valid = 0;
    ASSERT_EQ(HowDataBitsGenerator(604794, 1, out, &valid), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(BitsToValue(out, 17), 0u);  // 100800 wraps: the next subframe is the new week's first
    EXPECT_EQ(BitsToValue(out + 19, 3), 5u);
    ASSERT_EQ(HowDataBitsGenerator(604788, 1, out, &valid), 0);
    EXPECT_EQ(BitsToValue(out, 17), 100799u);
    EXPECT_EQ(BitsToValue(out + 19, 3), 4u);
}

TEST(BitPredict, ClearAntiSpoofFlagIsBitZeroNotNoBit)
{
    uint8_t out[22] = {};
    uint8_t valid = 0;
    HowDataBitsGenerator(600, 0, out, &valid);
    EXPECT_EQ(out[17], VL_BIT_MINUS);  // alert
    EXPECT_EQ(out[18], VL_BIT_MINUS);
    HowDataBitsGenerator(600, 1, out, &valid);
    EXPECT_EQ(out[18], VL_BIT_PLUS);
    for (uint8_t b : out) EXPECT_NE(b, VL_BIT_NONE);
}

// Within second 600 the count falls by one per 20 ms after 680 ms: at 700 ms, (20 + 1) / 20
// truncates to 1, so output starts at the second bit and 21 remain. Second 601 still belongs to
// the HOW of 600, since (601 + 5) / 6 and (600 + 6) / 6 are both 101.
TEST(BitPredict, HowBitsStillAheadOfTheReceiverTime)
{
    struct Case {
        uint32_t s, ns;
        int32_t count;
    };
    const Case cases[] = {
        {600, 0, 22},       {600, 680000000, 22}, {600, 700000000, 21}, {600, 999000000, 6}, {601, 0, 7},
        {601, 20000000, 6}, {601, 40000000, 4},   {601, 60000000, 3},   {601, 80000000, 0},
    };
    for (const Case& c : cases) {
        uint8_t out[22] = {};
        uint8_t valid = 0;
        int32_t n = -1;
        ASSERT_EQ(HowDataBitsGenerator1(2400, c.s, c.ns, 1, out, &valid, &n), 0);
        EXPECT_EQ(n, c.count) << c.s << " " << c.ns;
        EXPECT_EQ(valid, 1);
        uint8_t full[22] = {};
        HowDataBitsGenerator(600, 1, full, &valid);
        // The trailing bits are the subframe id and flags of the whole HOW.
        if (n > 0) {
            EXPECT_EQ(memcmp(out, full + 22 - n, static_cast<size_t>(n)), 0) << c.s << " " << c.ns;
        }
    }
}

TEST(BitPredict, TlmFromTheRecordOrThePreambleWhenMissing)
{
    VlAgpsTlmCollection tlm{};
    uint8_t out[30] = {};
    // Starts at a value the function doesn't write, so the 0 expected below proves that it was
    // stored.
    uint8_t valid = 9;
    ASSERT_EQ(GetAgpsTLMBits(0, 5, &tlm, out, &valid), 0);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(BitsToValue(out, 8), 0x8Bu);
    for (int k = 8; k < 30; ++k) EXPECT_EQ(out[k], VL_BIT_PLUS);

    // The preamble fills bits 29 to 22. The generator compares only the top five bits with 0x11,
    // which 0x8B (10001011) satisfies.
    const uint32_t word = (0x8Bu << 22) | 0x12345u;
    // Records are indexed by satellite number minus one, and the number inside the record must
    // match as well.
    tlm.records[4] = TlmData{5, VL_TLM_STATE_VALID, word, {}};
    ASSERT_EQ(GetAgpsTLMBits(0, 5, &tlm, out, &valid), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(BitsToValue(out, 30), word);
    tlm.records[4].prn = 6;  // a record of another satellite
    GetAgpsTLMBits(0, 5, &tlm, out, &valid);
    EXPECT_EQ(valid, 0);
    tlm.records[4] = TlmData{5, VL_TLM_STATE_VALID, 0x12345u, {}};  // no preamble
    GetAgpsTLMBits(0, 5, &tlm, out, &valid);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(GetAgpsTLMBits(0, 34, &tlm, out, &valid), 0);
    EXPECT_EQ(valid, 0);
}

// The completed HOW passes the word decoder's own parity check.
TEST(BitPredict, ChecksumGivesAWordThatPassesParityForEitherTlmPolarity)
{
    // The four tails are the possible last two TLM bits, which enter the HOW's parity; the last
    // one also decides whether its data bits are sent complemented.
    for (uint32_t tail = 0; tail < 4; ++tail) {
        uint8_t buf[60] = {};
        for (int k = 0; k < 28; ++k) buf[k] = VL_BIT_PLUS;
        buf[28] = (tail & 2) ? VL_BIT_PLUS : VL_BIT_MINUS;
        buf[29] = (tail & 1) ? VL_BIT_PLUS : VL_BIT_MINUS;
        uint8_t valid = 0;
        HowDataBitsGenerator(123456, 1, buf + 30, &valid);
        // Taken before CalcCheckSum, which rewrites these 22 bytes in place and complements them
        // when the TLM ends in 1.
        const uint32_t data22 = BitsToValue(buf + 30, 22);
        ASSERT_EQ(CalcCheckSum(buf, 1), 0);
        uint32_t word = BitsToValue(buf + 30, 30);
        EXPECT_EQ(word & 3u, 0u);  // D29 = D30 = 0
        ASSERT_EQ(SvDataCheckParity(tail >> 1, tail & 1, &word), 0);
        // The shift by 8 drops six parity bits plus d23 and d24, which were solved rather than
        // supplied.
        EXPECT_EQ((word >> 8) & 0x3FFFFFu, data22);  // restored data bits
        if (tail & 1) {
            EXPECT_EQ(BitsToValue(buf + 30, 22), ~data22 & 0x3FFFFFu);
        }
    }
}

TEST(BitPredict, ChecksumWithoutTlmEndsInTwoZeroBits)
{
    uint8_t buf[60] = {};
    uint8_t valid = 0;
    HowDataBitsGenerator(600, 1, buf + 30, &valid);
    uint8_t before[22];
    memcpy(before, buf + 30, 22);
    CalcCheckSum(buf, 0);
    EXPECT_EQ(memcmp(before, buf + 30, 22), 0);
    for (int k = 52; k < 58; ++k) EXPECT_EQ(buf[k], VL_BIT_PLUS);
    EXPECT_EQ(buf[58], VL_BIT_MINUS);
    EXPECT_EQ(buf[59], VL_BIT_MINUS);
}

// A stored block whose data bits are all 0: the sent bits are then the
// parity alone, which the decoder's check accepts word by word.
TEST(BitPredict, StoredSubframeIsSentWithParity)
{
    uint8_t block[30];
    // Gives 11, 48, 85 and so on, modulo 256, so the words carry differing data.
    for (int i = 0; i < 30; ++i) block[i] = static_cast<uint8_t>(i * 37 + 11);
    uint8_t bits[300];
    VlBitPredictSubframe(block, bits);
    // Matches the encoder, which starts the first word as if the previous one ended in two zero
    // bits.
    uint32_t prev = 0;
    for (int w = 0; w < 10; ++w) {
        uint32_t word = 0;
        for (int b = 0; b < 30; ++b) word = (word << 1) | bits[w * 30 + b];
        // The parity check restores the data bits inside word, so the transmitted form is kept for
        // the tail bits the next word depends on.
        const uint32_t sent = word;
        ASSERT_EQ(SvDataCheckParity(prev >> 1, prev & 1, &word), 0) << w;
        uint32_t data = 0;
        for (int b = 0; b < 24; ++b) {
            const int k = w * 24 + b;
            data = (data << 1) | ((block[k / 8] >> (k % 8)) & 1u);
        }
        // Words 2 and 10 have d23 and d24 replaced to force the zero ending, so only their upper
        // 22 data bits can match the block.
        if (w == 1 || w == 9) {
            EXPECT_EQ(sent & 3u, 0u);
            EXPECT_EQ((word >> 8) & 0x3FFFFFu, data >> 2) << w;
        } else {
            EXPECT_EQ((word >> 6) & 0xFFFFFFu, data) << w;
        }
        prev = sent & 3u;
    }
}

TEST(BitPredict, DataBitsInsideSubframes)
{
    VlGpsBits store{};
    uint8_t out[60];
    uint8_t valid = 9;
    // Subframe 4: nothing stored for it.
    ASSERT_EQ(DataBitsGenerator(18 + 2, 1, 3, 1, &store, out, &valid), 0);
    EXPECT_EQ(valid, 0);
    for (uint8_t b : out) EXPECT_EQ(b, 0);
    // Subframe 2 without stored bits: valid, but no bit.
    DataBitsGenerator(6 + 2, 1, 3, 1, &store, out, &valid);
    EXPECT_EQ(valid, 1);
    for (uint8_t b : out) EXPECT_EQ(b, 0);
    // Flag clear.
    DataBitsGenerator(6 + 2, 1, 3, 0, &store, out, &valid);
    EXPECT_EQ(valid, 0);
    // A boundary gives the HOW.
    DataBitsGenerator(12, 1, 3, 1, &store, out, &valid);
    uint8_t how[22];
    HowDataBitsGenerator(12, 1, how, &valid);
    EXPECT_EQ(memcmp(out, how, 22), 0);

    for (int i = 0; i < 30; ++i) store.subframes[3][1][i] = static_cast<uint8_t>(i * 91 + 5);
    // The mask uses bit prn - 1, while subframes is indexed by prn directly: satellite 3 is bit 2
    // here but row 3 above.
    store.satelliteMask = 1u << 2;
    uint8_t sent[300];
    VlBitPredictSubframe(store.subframes[3][1], sent);
    // Starts at 1 because tow 6 is a boundary and would return the HOW. At 50 bits per second, k =
    // 5 covers bits 250 to 271, still inside the subframe.
    for (uint32_t k = 1; k <= 5; ++k) {
        DataBitsGenerator(6 + k, 1, 3, 1, &store, out, &valid);
        EXPECT_EQ(valid, 1);
        for (int i = 0; i < 22; ++i) ASSERT_EQ(out[i], sent[50 * k + i] ? 1 : 255) << k << " " << i;
        for (int i = 22; i < 60; ++i) ASSERT_EQ(out[i], 0);
    }
}

TEST(BitPredict, EphemerisBitsOfACapture)
{
    VlGpsBits store{};
    for (int i = 0; i < 30; ++i) store.subframes[7][0][i] = static_cast<uint8_t>(i * 53 + 1);
    uint8_t sent[300];
    VlBitPredictSubframe(store.subframes[7][0], sent);
    uint8_t out[22];
    int32_t n = -1;
    // Not stored yet.
    GetEphemerisFrameBits(2400, 30 * 100 + 2, 0, 7, &store, out, 512, &n);
    EXPECT_EQ(n, 0);
    store.satelliteMask = 1u << 6;
    struct Case {
        uint32_t s, ms;
        int32_t length, start, count;
    };
    // The start is 50 * (s mod 6) + 30 - (679 - ms) / 20, with division truncating toward zero.
    // For 3001 s and 500 ms: 50 + 30 - 179 / 20 = 80 - 8 = 72. For 3005 s and 999 ms: 250 + 30 +
    // 16 = 296, leaving 4 bits. Lengths from 440 ms up are capped at 22 bits.
    const Case cases[] = {
        {3002, 680, 512, 130, 22},  // the bit sent 80 ms before the capture
        {3002, 0, 512, 97, 22},     // 679 - 0 over 20 is 33
        {3001, 500, 200, 72, 10},   // a 200-ms capture takes 10 bits
        {3005, 999, 512, 296, 4},   // the subframe ends
        {3000, 0, 512, -3, 0},      // before the subframe
        {3004, 0, 100, 197, 5},     // a 100-ms capture takes 5 bits
    };
    for (const Case& c : cases) {
        memset(out, 0, sizeof out);
        // Reset so that a count of 0 must come from the call, not from the previous case.
        n = -1;
        ASSERT_EQ(GetEphemerisFrameBits(2400, c.s, c.ms * 1000000u, 7, &store, out, c.length, &n), 0);
        ASSERT_EQ(n, c.count) << c.s << " " << c.ms;
        for (int i = 0; i < n; ++i) EXPECT_EQ(out[i], sent[c.start + i] ? 1 : 255);
    }
    // Subframe 4 is never stored.
    GetEphemerisFrameBits(2400, 3018 + 2, 0, 7, &store, out, 512, &n);
    EXPECT_EQ(n, 0);
}

// From 290 only bits 290 to 299 remain, although 40 are allowed. A start of 300 succeeds with a
// count of 0, and a limit of 5 cuts the output short of the subframe's end.
TEST(BitPredict, ConvertStopsAtTheSubframeEnd)
{
    uint8_t block[30] = {};
    uint8_t out[40];
    int32_t n = -1;
    ConvertCompressBitsToRealBits(block, out, 40, 290, &n);
    EXPECT_EQ(n, 10);
    ConvertCompressBitsToRealBits(block, out, 40, 300, &n);
    EXPECT_EQ(n, 0);
    ConvertCompressBitsToRealBits(block, out, 5, 0, &n);
    EXPECT_EQ(n, 5);
}

}  // namespace
