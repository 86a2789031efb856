// Spare sample movers against the main kernels they mirror (raw-row unpacking,
// the 2-bit-field reshaper, the column unpacker, the row packer), hand cases at
// the level and nibble edges, and the vector forms against the plain forms.
#include "engine/dsp/sample_repack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/dsp/sample_unpack.h"

namespace {

// One generator draw fills each element and the cast keeps its low bits. A fixed seed gives the
// same mt19937 sequence on each run, so a failing index can be reproduced.
template <typename T>
std::vector<T> RandomWords(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<T> v(n);
    for (auto& w : v) w = static_cast<T>(rng());
    return v;
}

bool Same(const ComplexS16& a, const ComplexS16& b)
{
    return a.re == b.re && a.im == b.im;
}

TEST(UnpackRows1BitU, RowKHoldsSampleKOfEachWord)
{
    const auto raw = RandomWords<uint16_t>(64, 1);
    constexpr int32_t n = 16;
    // Raw rows read as one stream: word i holds samples 8i .. 8i + 7.
    std::vector<ComplexS16> stream(8 * 64);
    // A count of 64 is sixteen steps of two 32-bit words, which is exactly the 64 raw words and
    // the 8 * 64 samples of stream, with no rounding.
    unpack_rows_1BitIII(raw.data(), stream.data(), 0, 64);
    for (int16_t step : {int16_t{1}, int16_t{3}, int16_t{-2}}) {
        // A negative step starts high so that the walk stays inside the 64 words: 40 - 2 * 15 = 10
        // is the last word read, while a step of 3 ends at 2 + 3 * 15 = 47.
        const int32_t index = step < 0 ? 40 : 2;
        std::vector<ComplexS16> rows(8 * n);
        unpack_rows_1BitU(raw.data(), rows.data(), index, n, step);
        for (int32_t k = 0; k < 8; ++k)
            for (int32_t i = 0; i < n; ++i)
                ASSERT_TRUE(Same(rows[k * n + i], stream[8 * (index + i * step) + k])) << step << " " << k << " " << i;
    }
    // The fill of ones is the marker: a count of zero has to leave it standing.
    std::vector<ComplexS16> none(8, ComplexS16{1, 1});
    unpack_rows_1BitU(raw.data(), none.data(), 0, 0, 1);
    EXPECT_EQ(none[0].re, 1);
}

TEST(UnpackRows1BitII, OneSamplePerHalfInWholeWords)
{
    // Bit 0 of each half decides re and bit 8 decides im, set meaning negative. So 0x0001 gives
    // (-16384, 16384), and 0xFEFE, with every bit but those two set, gives two positive levels.
    // The trailing 0xFFFF pair would turn dst[4] negative if a third word were unpacked.
    const uint16_t src[6] = {0x0101, 0x0001, 0xFEFE, 0x0100, 0xFFFF, 0xFFFF};
    std::vector<ComplexS16> dst(6, ComplexS16{7, 7});
    unpack_rows_1BitII(src, dst.data(), 3);  // rounded up to two words
    EXPECT_TRUE(Same(dst[0], ComplexS16{-16384, -16384}));
    EXPECT_TRUE(Same(dst[1], ComplexS16{-16384, 16384}));
    EXPECT_TRUE(Same(dst[2], ComplexS16{16384, 16384}));
    EXPECT_TRUE(Same(dst[3], ComplexS16{16384, -16384}));
    EXPECT_TRUE(Same(dst[4], ComplexS16{7, 7}));
    // The refill removes the first call's results, so what is checked next can only come from the
    // second call.
    std::fill(dst.begin(), dst.end(), ComplexS16{7, 7});
    unpack_rows_1BitII(src, dst.data(), 0);  // at least one word
    EXPECT_TRUE(Same(dst[1], ComplexS16{-16384, 16384}));
    EXPECT_TRUE(Same(dst[2], ComplexS16{7, 7}));
}

TEST(ReshapeMtrixUtil, SameFieldsAsTheTwoBitReshaper)
{
    constexpr int32_t words = 64;  // source words
    const auto raw = RandomWords<uint16_t>(2 * words, 2);
    // Both kernels add into their destination, so both start from zero. The spread form takes 16
    // bits per field and the packed form two, hence one eighth of the words.
    std::vector<uint16_t> spread(8 * words, 0), packed(8 * words / 8, 0);
    ReshapeMtrixUtil(raw.data(), spread.data(), words, 2);
    ReshapeMtrixUtilI(raw.data(), packed.data(), words, 2);  // rows of B/4 bytes: words/8 row words
    const int32_t rowWords = words / 8;
    for (int32_t r = 0; r < 8; ++r)
        for (int32_t p = 0; p < rowWords; ++p)
            for (int32_t j = 0; j < 8; ++j) {
                const uint32_t field = (packed[r * rowWords + p] >> (2 * j)) & 3u;
                // Packed row word p collects one field from each of the source words 8p .. 8p + 7.
                // The spread form gives the same field a cell of its own at column 8p + j of the
                // same row.
                const uint32_t cell = spread[r * words + 8 * p + j];
                // The low bit of the field stays in bit 0 and the high bit moves to bit 8, so
                // field 2 becomes 0x0100 and field 3 becomes 0x0101.
                ASSERT_EQ(cell, (field & 1u) | ((field >> 1) << 8)) << r << " " << p << " " << j;
            }
    // added, not stored
    std::vector<uint16_t> twice(8 * words, 0);
    ReshapeMtrixUtil(raw.data(), twice.data(), words, 2);
    ReshapeMtrixUtil(raw.data(), twice.data(), words, 2);
    // A cell is at most 0x0101, so two passes reach at most 0x0202 and no carry blurs the
    // comparison.
    for (int32_t i = 0; i < 8 * words; ++i) ASSERT_EQ(twice[i], 2 * spread[i]);
}

TEST(UnpackColWithMigration, OffsetStartEndAndShiftFromTheirWords)
{
    std::vector<Packed4Complex> src(64);
    for (int i = 0; i < 64; ++i) src[i] = static_cast<Packed4Complex>(i * 37);
    src[20] = 0x78;  // I 0x8, Q 0x7
    std::vector<ComplexS16> dst(16, ComplexS16{5, 5});
    // offset 17, shift 8, i = 3..9: dst[i] = src[17 + i - 3]
    UnpackColWithMigration16UtilASM(src.data(), dst.data(), 17u | (8u << 24), 3u | (10u << 16));
    // Indices 2 and 10 lie just outside the half-open range, so they must still hold the fill.
    EXPECT_TRUE(Same(dst[2], ComplexS16{5, 5}));
    EXPECT_TRUE(Same(dst[10], ComplexS16{5, 5}));
    // Index 6 reads src[17 + 6 - 3] = src[20]. Its low nibble 8 means -8, and -8 * 256 = -2048;
    // its high nibble 7 gives 7 * 256 = 1792.
    EXPECT_TRUE(Same(dst[6], ComplexS16{-2048, 1792}));
    for (int i = 3; i < 10; ++i) ASSERT_TRUE(Same(dst[i], VlSampleUnpack4(src[14 + i], 8))) << i;
    // shift 16 and more: every bit shifted out
    UnpackColWithMigration16UtilASM(src.data(), dst.data(), 17u | (200u << 24), 3u | (10u << 16));
    // This element held (-2048, 1792) after the call before, so the zeros show that it was written
    // again and not skipped.
    EXPECT_TRUE(Same(dst[6], ComplexS16{0, 0}));
    // end <= start does nothing
    UnpackColWithMigration16UtilASM(src.data(), dst.data(), 0u, 9u | (9u << 16));
    EXPECT_TRUE(Same(dst[9], ComplexS16{0, 0}));
    // a whole column is the column unpacker's
    const auto column = RandomWords<uint8_t>(1024, 3);
    std::vector<ComplexS16> a(1024), b(1024);
    // Offset and start are zero here, so only the shift in the top byte and the end in the high
    // half remain, and the call covers bytes 0 .. 1023 like column 0 below.
    UnpackColWithMigration16UtilASM(column.data(), a.data(), 11u << 24, 1024u << 16);
    UnpackCol4To16_CFixA(column.data(), b.data(), 0, 11);
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(Same(a[i], b[i])) << i;
}

TEST(UnpackCol4To16, VectorColumnUnpackerMatchesTheCFixForm)
{
    const auto matrix = RandomWords<uint8_t>(3 * 1024, 8);
    // Up to 12 the whole range fits in 16 bits, as -8 << 12 = -32768. From 13 on high bits drop
    // out, and at 16 every result is zero, so the forms must also agree on what they lose.
    for (int32_t shift = 0; shift <= 16; ++shift) {
        std::vector<ComplexS16> want(1024), a(1024), b(1024);
        // Column 2 is the last of the three and starts at byte 2048, so a wrong column offset
        // picks up different random bytes.
        UnpackCol4To16_CFixA(matrix.data(), want.data(), 2, shift);
        UnpackCol4To16(matrix.data(), a.data(), 2, shift);
        SIMD_UnpackCol16(matrix.data(), b.data(), 2, shift);
        for (int i = 0; i < 1024; ++i) {
            ASSERT_TRUE(Same(a[i], want[i])) << shift << " " << i;
            ASSERT_TRUE(Same(b[i], want[i])) << shift << " " << i;
        }
    }
}

TEST(RepackVectorForms, MatchThePlainForms)
{
    const auto bytes = RandomWords<uint8_t>(1100, 4);
    auto halves = RandomWords<uint16_t>(1100, 5);
    // Alternating all-clear and all-set halves put both extremes side by side at the front, where
    // even the short counts meet them.
    for (int i = 0; i < 16; ++i) halves[i] = static_cast<uint16_t>(i % 2 ? 0xFFFF : 0x0000);
    // The counts lie below, on and just past multiples of eight, and 1023 = 127 * 8 + 7 ends in a
    // long remainder, so whole steps and leftovers are both compared.
    for (int32_t n : {0, 1, 7, 8, 9, 17, 1023}) {
        // A shift of 15 keeps just the lowest nibble bit, as the sign. A shift of 200 exceeds the
        // width of a 32-bit integer, where a bare C++ shift is undefined, so each form has to
        // handle it explicitly.
        for (int32_t shift : {0, 4, 11, 15, 16, 200}) {
            // One element more than n keeps data() pointing at real storage when n is zero.
            std::vector<ComplexS16> plain(n + 1), form(n + 1);
            VlRepackMigrationPlain(bytes.data(), plain.data(), n, shift);
#if defined(__SSE2__)
            VlRepackMigrationSse2(bytes.data(), form.data(), n, shift);
            for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(Same(form[i], plain[i])) << n << " " << shift << " " << i;
#endif
#if defined(__ARM_NEON)
            VlRepackMigrationNeon(bytes.data(), form.data(), n, shift);
            for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(Same(form[i], plain[i])) << n << " " << shift << " " << i;
#endif
        }
        std::vector<ComplexS16> plain(n + 1), form(n + 1);
        VlRepackRows1BitIIPlain(halves.data(), plain.data(), n);
#if defined(__SSE2__)
        VlRepackRows1BitIISse2(halves.data(), form.data(), n);
        for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(Same(form[i], plain[i])) << n << " " << i;
#endif
#if defined(__ARM_NEON)
        VlRepackRows1BitIINeon(halves.data(), form.data(), n);
        for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(Same(form[i], plain[i])) << n << " " << i;
#endif
    }
}

TEST(PackRowAsm, WordFormsPackLikeTheRowPackerInStepsOfFour)
{
    std::vector<ComplexS16> src(16);
    // Over the packed range 2 .. 9, re runs from -300 to 50. With rounding 8 and shift 4, (-300 +
    // 8) >> 4 = -19 saturates to -8, while (50 + 8) >> 4 = 3 passes unchanged.
    for (int i = 0; i < 16; ++i) src[i] = ComplexS16{static_cast<int16_t>(i * 50 - 400), static_cast<int16_t>(-i * 9)};
    // Comparing whole buffers filled with 0x55 also checks the bytes between the packed ones,
    // which lie 1024 apart and must not change.
    std::vector<Packed4Complex> want(1024 * 16, 0x55), asmForm(1024 * 16, 0x55), wrapper(1024 * 16, 0x55);
    PackRow16bit_To_4bitUtil(src.data(), want.data(), 8, 4, 2, 10);
    // The first word carries start and end, the second rounding and shift, each pair with its
    // first value in the low half.
    PackRow16bit_To_4bitUtilAsm(src.data(), asmForm.data(), 2u | (10u << 16), 8u | (4u << 16));
    PackRow16bit_To_4bitAsmUtil(src.data(), wrapper.data(), 8, 4, 2, 10);
    EXPECT_EQ(asmForm, want);
    EXPECT_EQ(wrapper, want);
    // five samples are rounded up to eight
    PackRow16bit_To_4bitUtil(src.data(), want.data(), 8, 4, 2, 7);
    // The plain packer does not round, so the range 2 .. 9 expected from the rounded call is
    // assembled from 2 .. 6 and 7 .. 9.
    PackRow16bit_To_4bitUtil(src.data(), want.data(), 8, 4, 7, 10);
    std::fill(wrapper.begin(), wrapper.end(), 0x55);
    PackRow16bit_To_4bitAsmUtil(src.data(), wrapper.data(), 8, 4, 2, 7);
    EXPECT_EQ(wrapper, want);
    std::vector<Packed4Complex> untouched(1024 * 16, 0x55);
    // With start equal to end nothing is written; rounding up applies only once there is at least
    // one sample.
    PackRow16bit_To_4bitAsmUtil(src.data(), untouched.data(), 8, 4, 7, 7);
    EXPECT_EQ(untouched, std::vector<Packed4Complex>(1024 * 16, 0x55));
}

TEST(PackEightRows, BytesOfFourRowsPerWord)
{
    std::vector<ComplexS16> rows(8 * 1024, ComplexS16{0, 0});
    const ComplexS16 edges[8] = {{-200, 120}, {-16, 0}, {7, 8}, {-8, -9}, {16, 17}, {-17, 200}, {31, -31}, {0, -1}};
    // Each row gets its pair at position 3, and the routine is handed that position and finds the
    // other rows 1024 samples further on each time.
    for (int r = 0; r < 8; ++r) rows[r * 1024 + 3] = edges[r];
    uint32_t out[2];
    Pack16bit_to_4bit_routine(rows.data() + 3, out, 0, 4);
    // -200 >> 4 = -13 -> -8 (0x8), 120 >> 4 = 7; -16 >> 4 = -1 (0xF)
    EXPECT_EQ(out[0] & 0xFFu, 0x78u);
    EXPECT_EQ((out[0] >> 8) & 0xFFu, 0x0Fu);
    EXPECT_EQ((out[0] >> 16) & 0xFFu, 0x00u);
    // Row 3 holds -8 and -9. The right shift rounds towards minus infinity, so both become -1 and
    // the byte is 0xFF, where division would have given zero.
    EXPECT_EQ(out[0] >> 24, 0xFFu);
    EXPECT_EQ(out[1] & 0xFFu, 0x11u);
    // Row 5: -17 >> 4 = -2 is the low nibble 0xE, and 200 >> 4 = 12 saturates to 7.
    EXPECT_EQ((out[1] >> 8) & 0xFFu, 0x7Eu);

    const auto words = RandomWords<uint32_t>(8 * 1024, 6);
    // Copying raw bits gives re and im the full 16-bit range, so saturation is met at both ends.
    std::memcpy(rows.data(), words.data(), words.size() * 4);
    std::vector<uint32_t> dst(2 * 40, 0);
    PackRow16bit_To_4bitUtilII(rows.data(), dst.data(), 16, 5, 4, 37);
    for (int r = 0; r < 8; ++r) {
        std::vector<Packed4Complex> col(1024 * 40, 0);
        PackRow16bit_To_4bitUtil(rows.data() + r * 1024, col.data(), 16, 5, 4, 37);
        for (int f = 0; f < 40; ++f) {
            // Each f owns two words of four row bytes. Row 6, for example, is byte 2 of word 2f +
            // 1.
            const uint32_t byte = (dst[2 * f + r / 4] >> (8 * (r % 4))) & 0xFFu;
            // The range 4 .. 36 has 33 entries, not a multiple of four, so the zeros expected from
            // 37 on show that this packer does not round its count up.
            ASSERT_EQ(byte, f >= 4 && f < 37 ? col[1024 * f] : 0u) << r << " " << f;
        }
    }
}

TEST(PackRows4BitsPartial, NibblesOfFourRowsEvery256thWord)
{
    constexpr int32_t rowwords = 10;
    std::vector<uint32_t> src(4 * rowwords, 0);
    // The upper nibbles 0x1 and 0xA are set on purpose: they must not appear in the packed word.
    for (int r = 0; r < 4; ++r) src[r * rowwords + 2] = static_cast<uint32_t>((0x10 + r) | ((0xA0 + 2 * r + 1) << 16));
    std::vector<uint32_t> dst(256 * 4, 0xDEADBEEF);
    pack_rows_4bitsPartialU(src.data(), rowwords, 2u | (1u << 16), dst.data());
    // row r: low nibble r, high-half nibble 2r + 1
    EXPECT_EQ(dst[512], 0x73523110u);
    EXPECT_EQ(dst[256], 0xDEADBEEFu);
    EXPECT_EQ(dst[513], 0xDEADBEEFu);
}

TEST(PackRowExpandAsm, CopiesPairsInStepsOfFour)
{
    const auto src = RandomWords<uint32_t>(64, 7);
    std::vector<uint32_t> want(256 * 16, 0), got(256 * 16, 0);
    PackRow16bitExpandUtil(src.data(), want.data(), 1, 9);
    // Starting at 1, eight pairs end at f = 8, which is why the reference call above runs to 9.
    PackRow16bitExpandUtilAsm(src.data(), got.data(), 1, 6);  // five rounded up to eight
    EXPECT_EQ(got, want);
    std::vector<uint32_t> none(256 * 16, 0);
    PackRow16bitExpandUtilAsm(src.data(), none.data(), 6, 6);
    EXPECT_EQ(none, std::vector<uint32_t>(256 * 16, 0));
}

TEST(UnpackSVOld, CountGoesToTheFirstWordOfTheStrip)
{
    std::vector<int8_t> strip(64);
    for (int i = 0; i < 64; ++i) strip[i] = static_cast<int8_t>(i % 3 == 0 ? -128 : i);
    std::vector<int8_t> copy = strip;
    std::vector<int16_t> want(256, 9), got(256, 9);
    // Twenty samples are read at two bytes each, so bytes 0 .. 39 are used. None of the plain
    // values there exceeds 40, so only the -128 entries count: a sample holds one unless k % 3 is
    // 2, which gives 14 of the 20.
    const uint32_t a = 20u | (24u << 8) | (40u << 16), b = 0u | (2u << 16);
    const int32_t count = UnpackSVWithHysteresisCountUtil(copy.data(), want.data(), a, b);
    // This form overwrites the first two strip bytes with the count, so the reference works on a
    // copy taken beforehand.
    UnpackSVWithHysteresisCountUtilasmOLD(strip.data(), got.data(), a, b);
    EXPECT_EQ(got, want);
    int16_t written;
    std::memcpy(&written, strip.data(), 2);
    EXPECT_EQ(written, count);
    EXPECT_GT(count, 0);
}

}  // namespace
