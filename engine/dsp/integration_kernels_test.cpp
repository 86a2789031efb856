// Spare integration kernels of the compressor: hand-computed cases and the C/A
// code for each entry point, and every vector form against the plain form on
// random and full-scale inputs, lengths not a multiple of the vector width.
#include "engine/dsp/integration_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/dsp/ca_code.h"
#include "engine/dsp/snap_compress.h"

namespace {

template <typename T>
std::vector<T> RandomWords(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<T> v(n);
    for (auto& w : v) w = static_cast<T>(rng());
    return v;
}

std::vector<ComplexS16> RandomSamples(size_t n, uint32_t seed)
{
    const auto w = RandomWords<uint32_t>(n, seed);
    std::vector<ComplexS16> v(n);
    std::memcpy(v.data(), w.data(), n * sizeof(ComplexS16));
    return v;
}

// Full-scale patterns: every word one of the extremes of its parts.
std::vector<uint32_t> ExtremeWords(size_t n)
{
    static constexpr uint32_t kParts[] = {0x0000, 0x0001, 0x1000, 0x1001, 0x7FFF, 0x8000, 0x8001, 0xFFFF};
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = kParts[i % 8] | (kParts[(i / 8 + i) % 8] << 16);
    return v;
}

// PRN 1 as code bits, eight per 16-bit word (bit 1 for a +1 chip), chip 1023 repeated.
std::vector<uint16_t> PackedCode(const int16_t* chips)
{
    std::vector<uint16_t> code(kIntegrationSamples / 8, 0);
    for (int k = 0; k < kIntegrationSamples; ++k)
        if (chips[k < kCaCodeChips ? k : kCaCodeChips - 1] > 0) code[k / 8] |= static_cast<uint16_t>(1u << (k % 8));
    return code;
}

TEST(Unpack1Bit, HighByteFirstEachFromItsLowestBit)
{
    std::vector<uint16_t> raw(kUnpack1BitWords, 0);
    raw[0] = 0x0180;  // bit 8 (first output) and bit 7 (last output of the word)
    raw[1] = 0xFFFF;
    std::vector<int16_t> out(16 * kUnpack1BitWords);
    Unpack1Bit_asm(raw.data(), out.data());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], (i == 0 || i == 15) ? -32 : 32) << i;
    for (int i = 16; i < 32; ++i) EXPECT_EQ(out[i], -32) << i;
    EXPECT_EQ(out[32], 32);
}

TEST(Unpack1BitU, ChipOrderWithRawBitsAsValues)
{
    // bit pair 8-9 is sample 0, bits 0-1 sample 4, 24-25 sample 8, 16-17 sample 12
    const uint32_t word = (1u << 8) | (2u << 0) | (3u << 24) | (1u << 17);
    uint8_t raw[4];
    std::memcpy(raw, &word, 4);
    ComplexS16 dst[16];
    Unpack_nByte_1bit_To_16bitU(raw, dst, 16, 11);
    for (int s = 0; s < 16; ++s) {
        const int re = s == 0 || s == 8 ? 1 : 0;
        const int im = s == 4 || s == 8 || s == 12 ? 1 : 0;
        EXPECT_EQ(dst[s].re, re) << s;
        EXPECT_EQ(dst[s].im, im) << s;
    }
    // and it agrees bit for bit with the level unpacker: level = 2^k (1 - 2 bit)
    const auto words = RandomWords<uint8_t>(64, 3);
    ComplexS16 bits[256], levels[256];
    Unpack_nByte_1bit_To_16bitU(words.data(), bits, 256, 0);
    Unpack_nByte_1bit_To_16bit(words.data(), levels, 256, 5);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(levels[i].re, 32 * (1 - 2 * bits[i].re)) << i;
        EXPECT_EQ(levels[i].im, 32 * (1 - 2 * bits[i].im)) << i;
    }
}

TEST(MultAndIntegrate1023, CodeBitsAddOrSubtractUnsignedParts)
{
    int16_t chips[kCaCodeChips];
    ASSERT_EQ(Generate_Cacode1023(1, chips), 1);
    const auto code = PackedCode(chips);
    // The replica itself: +1000 where the code bit is 1, -1000 (65536 - 1000
    // unsigned) where it is 0, and a constant Q of -1.
    std::vector<ComplexS16> x(kIntegrationSamples);
    int64_t ones = 0;
    for (int k = 0; k < kIntegrationSamples; ++k) {
        const bool bit = (code[k / 8] >> (k % 8)) & 1u;
        x[k] = ComplexS16{static_cast<int16_t>(bit ? 1000 : -1000), -1};
        ones += bit;
    }
    const int64_t zeros = kIntegrationSamples - ones;
    EXPECT_EQ(ones, 512 + (chips[kCaCodeChips - 1] > 0 ? 1 : 0));  // 512 ones in a period, and the last chip again
    int32_t out[2] = {7, 7};
    Mult_and_Integrate1023(nullptr, code.data(), out, x.data());
    EXPECT_EQ(out[0], static_cast<int32_t>(ones * 1000 - zeros * 64536));
    EXPECT_EQ(out[1], static_cast<int32_t>((ones - zeros) * 65535));
}

TEST(MultAndIntegrate1023, VectorFormsMatchThePlainForm)
{
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        const auto code = RandomWords<uint16_t>(kIntegrationSamples / 8, seed);
        std::vector<ComplexS16> x = RandomSamples(kIntegrationSamples, seed + 10);
        if (seed == 4) std::memcpy(x.data(), ExtremeWords(kIntegrationSamples).data(), x.size() * sizeof x[0]);
        for (int32_t n : {0, 1, 7, 8, 9, 15, 100, 1021, 1024}) {
            int32_t plain[2];
            VlIntegrationMult1023Plain(code.data(), plain, x.data(), n);
#if defined(__SSE2__)
            int32_t sse[2];
            VlIntegrationMult1023Sse2(code.data(), sse, x.data(), n);
            EXPECT_EQ(sse[0], plain[0]) << n;
            EXPECT_EQ(sse[1], plain[1]) << n;
#endif
#if defined(__ARM_NEON)
            int32_t neon[2];
            VlIntegrationMult1023Neon(code.data(), neon, x.data(), n);
            EXPECT_EQ(neon[0], plain[0]) << n;
            EXPECT_EQ(neon[1], plain[1]) << n;
#endif
        }
    }
}

TEST(Unpack1Bit, VectorFormsMatchThePlainForm)
{
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const auto raw = RandomWords<uint16_t>(kUnpack1BitWords, seed);
        for (int32_t words : {1, 3, 256}) {
            std::vector<int16_t> plain(16 * words), form(16 * words);
            VlIntegrationUnpack1BitPlain(raw.data(), plain.data(), words);
#if defined(__SSE2__)
            VlIntegrationUnpack1BitSse2(raw.data(), form.data(), words);
            EXPECT_EQ(form, plain) << words;
#endif
#if defined(__ARM_NEON)
            VlIntegrationUnpack1BitNeon(raw.data(), form.data(), words);
            EXPECT_EQ(form, plain) << words;
#endif
        }
    }
}

TEST(Sum2MsecInto1Msec2, SameAsTheTwoWordPhasorForm)
{
    for (const ComplexS16 p :
         {ComplexS16{256, 0}, ComplexS16{181, -181}, ComplexS16{-32768, -32768}, ComplexS16{32767, -32768}}) {
        std::vector<ComplexS16> a = RandomSamples(2 * kIntegrationSamples, 5);
        a[kIntegrationSamples] = ComplexS16{-32768, -32768};
        a[kIntegrationSamples + 1] = ComplexS16{32767, -32768};
        std::vector<ComplexS16> b = a;
        const int32_t wide[2] = {p.re, p.im};
        sum_2msec_into_1msec(a.data(), wide);
        sum_2msec_into_1msec2(b.data(), p);
        for (int k = 0; k < 2 * kIntegrationSamples; ++k) {
            ASSERT_EQ(b[k].re, a[k].re) << k;
            ASSERT_EQ(b[k].im, a[k].im) << k;
        }
    }
    // Phasor 1.0 (256): the second millisecond is added as it is.
    std::vector<ComplexS16> x(2 * kIntegrationSamples, ComplexS16{3, -4});
    sum_2msec_into_1msec2(x.data(), ComplexS16{256, 0});
    EXPECT_EQ(x[0].re, 6);
    EXPECT_EQ(x[1023].im, -8);
    EXPECT_EQ(x[1024].re, 3);
}

TEST(SumNmsecByTable, FiveWordIndexLooksUpBothHalves)
{
    constexpr int32_t n = 3;
    std::vector<uint32_t> x(5 * n, 0);
    // output 0: words 1, 0, 1, 0, 1 -> index 16 + 4 + 1 = 21 in both halves
    x[0] = 1 | (1u << 16);
    x[2 * n] = 1 | (1u << 16);
    x[4 * n] = 1 | (1u << 16);
    // output 2: high half only: index 2 << 16 through t = 3
    x[3 * n + 2] = 1u << 16;
    std::vector<uint32_t> table(32, 0);
    table[21] = static_cast<uint16_t>(100) | (static_cast<uint32_t>(static_cast<uint16_t>(-60)) << 16);
    table[2] = static_cast<uint16_t>(-300) | (static_cast<uint32_t>(static_cast<uint16_t>(44)) << 16);
    sum_Nmsec_into_1msec_by_TableU(x.data(), table.data(), n);
    const auto* bytes = reinterpret_cast<const uint8_t*>(x.data());
    // a = b = table[21]: ((100 + 60 + 20) >> 3, (100 - 60 + 20) >> 3) = (22, 7)
    EXPECT_EQ(bytes[0], 22);
    EXPECT_EQ(bytes[1], 7);
    // output 1: index 0, table[0] = 0: (20 >> 3, 20 >> 3)
    EXPECT_EQ(bytes[2], 2);
    EXPECT_EQ(bytes[3], 2);
    // output 2: a = table[0], b = table[2]: ((0 - 44 + 20) >> 3, (-300 + 0 + 20) >> 3) = (-3, -35)
    EXPECT_EQ(bytes[4], static_cast<uint8_t>(-3));
    EXPECT_EQ(bytes[5], static_cast<uint8_t>(-35));
    EXPECT_EQ(x[3], 0u);  // beyond the outputs nothing changes
}

TEST(UnpackSumNmsecByTable, PatternsOverFiveMillisecondsPickTheEntries)
{
    std::vector<uint8_t> raw(5 * kSumNmsecSpanBytes, 0);
    // sample 0 (bits 8, 9): I set in ms 0 and 4, Q set in ms 1
    auto setBit = [&](int ms, int bit) {
        raw[ms * kSumNmsecSpanBytes + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    };
    setBit(0, 8);
    setBit(4, 8);
    setBit(1, 9);
    std::vector<int16_t> table(64, 0);
    table[2 * 0x11] = 0x1234;      // mI = 10001
    table[2 * 0x08 + 1] = 0x0101;  // mQ = 01000
    table[2 * 0 + 1] = 0x0800;     // the Q entry of the other samples
    std::vector<uint8_t> out(2 * 40, 0xAA);
    unpackSum_Nmsec_into_1msec_by_Table(raw.data(), out.data(), table.data(), 17);
    // sum 0x1335: (0x35 >> 3, 0x1335 >> 11)
    EXPECT_EQ(out[0], 0x35 >> 3);
    EXPECT_EQ(out[1], 0x1335 >> 11);
    // samples 1..31 (two whole words): table[0] + table[1] = 0x0800
    for (int s = 1; s < 32; ++s) {
        EXPECT_EQ(out[2 * s], 0) << s;
        EXPECT_EQ(out[2 * s + 1], 1) << s;
    }
    EXPECT_EQ(out[64], 0xAA);  // 17 samples: two whole words
    std::vector<uint8_t> none(4, 0xAA);
    unpackSum_Nmsec_into_1msec_by_Table(raw.data(), none.data(), table.data(), 0);
    EXPECT_EQ(none[0], 0xAA);
}

// Every half (1, 1), every code word with all bits set: each group adds
// its halves to 0x8080 and the group value is (0x80 - low, 0x80 - high).
TEST(MultAndIntegrateGroups, HandComputedGroupsAndPhasors)
{
    std::vector<uint32_t> x(512, 0x01010101u);
    std::vector<uint32_t> code(kIntegrationCodeWords, 0xFFFFu);
    std::vector<ComplexS16> phasors(64, ComplexS16{4, 0});
    int32_t out[2];
    // 32 groups of 32: acc 0xA0A0, value (-32, -32), times 4 >> 2: (-32, -32) each
    Mult_and_IntegrateGroups32(x.data(), code.data(), out, phasors.data());
    EXPECT_EQ(out[0], -32 * 32);
    EXPECT_EQ(out[1], -32 * 32);
    // 64 groups of 16: acc 0x9090, value (-16, -16), times 4 >> 1: (-32, -32) each
    Mult_and_IntegrateGroups16(x.data(), code.data(), out, phasors.data());
    EXPECT_EQ(out[0], -32 * 64);
    EXPECT_EQ(out[1], -32 * 64);
    // Clear bits subtract; the upper half of the code word is added after:
    // 0x8080 - 0x1010 + 0x0F10 = 0x7F80: value (0, 1); phasor (0, 8): real -8 >> 1, imag 0
    std::fill(code.begin(), code.end(), 0x0F100000u);
    std::fill(phasors.begin(), phasors.end(), ComplexS16{0, 8});
    Mult_and_IntegrateGroups16(x.data(), code.data(), out, phasors.data());
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], -4 * 64);
}

TEST(MultAndIntegrateGroups, VectorFormsMatchThePlainForm)
{
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        std::vector<uint32_t> x = seed == 4 ? ExtremeWords(512) : RandomWords<uint32_t>(512, seed);
        const auto code = RandomWords<uint32_t>(kIntegrationCodeWords, seed + 20);
        std::vector<ComplexS16> phasors = RandomSamples(64, seed + 30);
        if (seed == 4) std::fill(phasors.begin(), phasors.end(), ComplexS16{-32768, 32767});
        for (int32_t wordsPerGroup : {1, 2}) {
            int32_t plain[2];
            VlIntegrationGroupsPlain(x.data(), code.data(), plain, phasors.data(), wordsPerGroup, 3 - wordsPerGroup);
#if defined(__SSE2__)
            int32_t sse[2];
            VlIntegrationGroupsSse2(x.data(), code.data(), sse, phasors.data(), wordsPerGroup, 3 - wordsPerGroup);
            EXPECT_EQ(sse[0], plain[0]);
            EXPECT_EQ(sse[1], plain[1]);
#endif
#if defined(__ARM_NEON)
            int32_t neon[2];
            VlIntegrationGroupsNeon(x.data(), code.data(), neon, phasors.data(), wordsPerGroup, 3 - wordsPerGroup);
            EXPECT_EQ(neon[0], plain[0]);
            EXPECT_EQ(neon[1], plain[1]);
#endif
        }
    }
}

TEST(PackCacode, ThresholdOnTheLowHalfAndSignOfTheHigh)
{
    struct Case {
        uint32_t word;
        uint32_t bits;  // of word k = 0
    };
    const Case cases[] = {
        {0x00001000u, 0},                    // 4096 is not above
        {0x00001001u, 1}, {0x0000FFFFu, 1},  // unsigned: 65535 is above
        {0x80000000u, 2}, {0x7FFF0000u, 0}, {0xFFFF1001u, 3},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> x(512, 0);
        x[0] = c.word;
        x[8 * 63 + 7] = c.word;  // word 7 of the last step: bits 14 and 15
        std::vector<uint16_t> out(64, 0xFFFF);
        pack_Cacode(x.data(), out.data());
        EXPECT_EQ(out[0], c.bits) << std::hex << c.word;
        EXPECT_EQ(out[63], c.bits << 14) << std::hex << c.word;
        EXPECT_EQ(out[1], 0);
    }
}

TEST(PackCacode, VectorFormsMatchThePlainForm)
{
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const std::vector<uint32_t> x = seed == 3 ? ExtremeWords(512) : RandomWords<uint32_t>(512, seed);
        for (int32_t masks : {1, 5, 64}) {
            std::vector<uint16_t> plain(masks), form(masks);
            VlIntegrationPackCacodePlain(x.data(), plain.data(), masks);
#if defined(__SSE2__)
            VlIntegrationPackCacodeSse2(x.data(), form.data(), masks);
            EXPECT_EQ(form, plain) << masks;
#endif
#if defined(__ARM_NEON)
            VlIntegrationPackCacodeNeon(x.data(), form.data(), masks);
            EXPECT_EQ(form, plain) << masks;
#endif
        }
    }
}

}  // namespace
