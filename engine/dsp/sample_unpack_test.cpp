// Unpacking, packing and reshaping: published edge values, and round trips from
// a capture in the chip's own word layout through the code matrices back to
// 16-bit samples, for 1- and 2-bit data.
#include "engine/dsp/sample_unpack.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Chip word layout, written independently of the kernels.
void PutChip1Bit(std::vector<uint16_t>& raw, int ms, int pos, int iBit, int qBit)
{
    // One ms is 1024 samples, eight to a word, hence 128 words.
    uint16_t& w = raw[ms * 128 + pos / 8];
    const int j = pos % 8;
    // Positions 0-3 give bits 8, 10, 12, 14 and positions 4-7 give bits 0, 2, 4, 6, with Q one bit
    // above I.
    const int bit = j < 4 ? 8 + 2 * j : 2 * (j - 4);
    // Bits are only ever set, so the buffer must start out as zeros and each position be written
    // once.
    w = static_cast<uint16_t>(w | (iBit << bit) | (qBit << (bit + 1)));
}
void PutChip2Bit(std::vector<uint16_t>& raw, int ms, int pos, int vI, int vQ)
{
    uint16_t& w = raw[ms * 256 + pos / 4];
    static constexpr int kBase[4] = {8, 12, 0, 4};
    w = static_cast<uint16_t>(w | ((vI | (vQ << 2)) << kBase[pos % 4]));
}

}  // namespace

TEST(SamplePack, SaturatesAndMasksNibbles)
{
    EXPECT_EQ(VlSamplePackNibble(-200, 0, 4), 0x8);  // -13 -> -8
    EXPECT_EQ(VlSamplePackNibble(120, 0, 4), 0x7);
    EXPECT_EQ(VlSamplePackNibble(-16, 0, 4), 0xF);
    EXPECT_EQ(VlSampleUnpackNibble(0x8, 8), -2048);
    EXPECT_EQ(VlSampleUnpackNibble(0x7, 8), 1792);
    // Nibble 0xF is -1, and -1 * 2048 = -2048.
    EXPECT_EQ(VlSampleUnpackNibble(0xF, 11), -2048);
}

TEST(SamplePack, FourBitRoundTripKeepsEveryValue)
{
    for (int i = -8; i <= 7; ++i)
        for (int q = -8; q <= 7; ++q) {
            const ComplexS16 s{static_cast<int16_t>(i << 6), static_cast<int16_t>(q << 6)};
            // Half a step of rounding leaves exact multiples of 64 unchanged: for i = -8, (-512 +
            // 32) >> 6 is still -8. No value in the loop saturates, so the trip back must be
            // exact.
            const ComplexS16 back = VlSampleUnpack4(VlSamplePack4(s, 1 << 5, 6), 6);
            ASSERT_EQ(back.re, s.re);
            ASSERT_EQ(back.im, s.im);
        }
}

TEST(SampleUnpack, ColumnUnpackWritesExactly1024Samples)
{
    std::vector<Packed4Complex> m(3 * 1024);
    // The cast wraps k at 256, so the byte at index 0x8F is 0x8F itself.
    for (int k = 0; k < 1024; ++k) m[2048 + k] = static_cast<Packed4Complex>(k);
    // The extra element is a guard; it must still read 77 after the column has been written.
    std::vector<ComplexS16> dst(1025, ComplexS16{77, 77});
    UnpackCol4To16_CFixA(m.data(), dst.data(), 2, 8);
    EXPECT_EQ(dst[0x8F].re, -256);   // nibble 0xF
    EXPECT_EQ(dst[0x8F].im, -2048);  // nibble 0x8
    EXPECT_EQ(dst[1024].re, 77);
}

TEST(SampleUnpack, RawRowLevels)
{
    const uint32_t words[4] = {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
    std::vector<ComplexS16> dst(64);
    // A count of 4 is one step, two 32-bit words, so 32 samples come from the zero words and all
    // levels are positive.
    unpack_rows_1BitIII(words, dst.data(), 0, 4);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(dst[k].re, 16384);
    unpack_rows_1BitIII(words, dst.data(), 1, 4);  // row 1: 8 bytes further
    for (int k = 0; k < 32; ++k) EXPECT_EQ(dst[k].im, -16384);

    const uint32_t two[2] = {0x6u, 0};  // nibble 0b0110: I mag 0 sign 1, Q mag 1 sign 0
    // Even with a count of 1, two words are unpacked. The second nibble of the first word is zero,
    // which gives the top level 3 * 8192 = 24576 in dst[1].
    unpack_rows_2BitIII(two, dst.data(), 0, 1);
    EXPECT_EQ(dst[0].re, -8192);
    EXPECT_EQ(dst[0].im, 8192);
    EXPECT_EQ(dst[1].re, 24576);
}

TEST(SampleUnpack, OneBitCaptureRoundTripsThroughTheCodeMatrix)
{
    // The length must be a multiple of eight, because the reshaper packs eight ms into each output
    // word.
    constexpr int L = 16;  // ms
    std::mt19937 rng(1);
    std::vector<uint8_t> iBits(L * 1024), qBits(L * 1024);
    std::vector<uint16_t> raw(L * 128, 0);
    for (int t = 0; t < L; ++t)
        for (int s = 0; s < 1024; ++s) {
            iBits[t * 1024 + s] = rng() & 1;
            qBits[t * 1024 + s] = rng() & 1;
            PutChip1Bit(raw, t, s, iBits[t * 1024 + s], qBits[t * 1024 + s]);
        }
    std::vector<uint16_t> matrix(128 * L, 0);
    // Call r takes word r of every ms, 128 words apart, and adds eight rows of L / 8 = 2 words.
    // That is L words per call, so the outputs lie end to end.
    for (int r = 0; r < 128; ++r) ReshapeMtrixUtilI(raw.data() + r, matrix.data() + r * L, L, 128);
    std::vector<ComplexS16> rows(8 * L);
    for (int r = 0; r < 128; ++r) {
        // Row r starts 2 * r * L bytes in, exactly where reshaping call r wrote. Sixteen counts
        // are eight 32-bit words, which fill the 8 * L samples of rows.
        unpack_rows_1BitIII(matrix.data(), rows.data(), r, L);
        for (int j = 0; j < 8; ++j)
            for (int t = 0; t < L; ++t) {
                // Word r of a ms holds samples 8r .. 8r + 7, and row j of the result follows one
                // of them through all ms.
                const int s = 8 * r + j;
                ASSERT_EQ(rows[j * L + t].re, iBits[t * 1024 + s] ? -16384 : 16384) << r << " " << j << " " << t;
                ASSERT_EQ(rows[j * L + t].im, qBits[t * 1024 + s] ? -16384 : 16384) << r << " " << j << " " << t;
            }
    }
}

TEST(SampleUnpack, TwoBitCaptureRoundTripsThroughTheCodeMatrix)
{
    // Four ms share an output word for 2-bit data, so a length of 8 gives two words per row.
    constexpr int L = 8;
    std::mt19937 rng(2);
    std::vector<uint8_t> vI(L * 1024), vQ(L * 1024);
    std::vector<uint16_t> raw(L * 256, 0);
    for (int t = 0; t < L; ++t)
        for (int s = 0; s < 1024; ++s) {
            vI[t * 1024 + s] = rng() & 3;
            vQ[t * 1024 + s] = rng() & 3;
            PutChip2Bit(raw, t, s, vI[t * 1024 + s], vQ[t * 1024 + s]);
        }
    std::vector<uint16_t> matrix(256 * L, 0);
    // Four rows of two words make L words per call, so call r writes at r * L, the place the 2-bit
    // unpacker reads as row r.
    for (int r = 0; r < 256; ++r) ReshapeMtrixUtilI_2bit(raw.data() + r, matrix.data() + r * L, L, 256);
    std::vector<ComplexS16> rows(4 * L);
    for (int r = 0; r < 256; ++r) {
        unpack_rows_2BitIII(matrix.data(), rows.data(), r, L);
        for (int j = 0; j < 4; ++j)
            for (int t = 0; t < L; ++t) {
                // A 2-bit word carries four samples, so word r covers 4r .. 4r + 3.
                const int s = 4 * r + j;
                ASSERT_EQ(rows[j * L + t].re, (3 - 2 * vI[t * 1024 + s]) * 8192) << r << " " << j << " " << t;
                ASSERT_EQ(rows[j * L + t].im, (3 - 2 * vQ[t * 1024 + s]) * 8192) << r << " " << j << " " << t;
            }
    }
}

TEST(SampleUnpack, TableDrivenRowsSplitLowAndHighBytes)
{
    int16_t table[256][4];
    // Every entry gets a value of its own, so an output shows which byte and which slot it came
    // from.
    for (int b = 0; b < 256; ++b)
        for (int e = 0; e < 4; ++e) table[b][e] = static_cast<int16_t>(b * 4 + e);
    // With a step of 2 the zero words are skipped; reading one would bring in table entry 0.
    const uint16_t raw[6] = {0x0201, 0, 0x0403, 0, 0x0605, 0};
    std::vector<ComplexS16> dst(12);
    unpack_rows(raw, dst.data(), 0, 3, 2, table);
    EXPECT_EQ(dst[0].re, 4);           // row 0, sample 0: low byte 1, first pair
    EXPECT_EQ(dst[3].im, 7);           // row 1, sample 0: low byte 1, second pair
    EXPECT_EQ(dst[6].re, 8);           // row 2, sample 0: high byte 2
    EXPECT_EQ(dst[11].im, 6 * 4 + 3);  // row 3, sample 2: high byte 6
}

TEST(SamplePack, RowPackersStrideAndAdd)
{
    std::vector<ComplexS16> src(8, ComplexS16{32, -32});
    std::vector<Packed4Complex> column(8 * 1024, 0);
    // Only f = 1 and 2 are packed, so column[3072] has to stay zero.
    PackRow16bit_To_4bitUtil(src.data(), column.data(), 8, 4, 1, 3);
    EXPECT_EQ(column[1024], 0xE2);  // (32+8)>>4 = 2, (-32+8)>>4 = -2
    EXPECT_EQ(column[2048], 0xE2);
    EXPECT_EQ(column[3072], 0);

    // The 0x11 fill tells adding from storing: 0x11 + 0xE2 = 0xF3, while a store would leave 0xE2.
    std::vector<Packed4Complex> t(64, 0x11);
    PackRow16bit_To_4bitUtilIIT(src.data(), t.data(), 8, 4, 0, 2, 3);  // count 2 -> a step of 4
    for (int f = 0; f < 4; ++f) EXPECT_EQ(t[8 * f + 3], static_cast<Packed4Complex>(0x11 + 0xE2)) << f;
    // The step of four ends at f = 3, so the next group keeps its fill.
    EXPECT_EQ(t[8 * 4 + 3], 0x11);

    std::vector<uint32_t> pairs{1, 2, 3, 4}, m(1024, 0);
    PackRow16bitExpandUtil(pairs.data(), m.data(), 0, 2);
    EXPECT_EQ(m[0], 1u);
    EXPECT_EQ(m[1], 2u);
    EXPECT_EQ(m[256], 3u);
    EXPECT_EQ(m[257], 4u);
}

TEST(SampleUnpack, StripSamplesSwapBytesCountAndZeroFill)
{
    // sample k: bytes (I, Q) at stride 4
    std::vector<int8_t> strip{10, -128, 0, 0, -3, 5, 0, 0, 127, 1, 0, 0};
    std::vector<int16_t> dst(256, 99);
    const uint32_t b = 0u | (4u << 16);
    // The largest magnitude is 128, and 128 is not greater than a threshold of 128, so the count
    // is zero.
    EXPECT_EQ(UnpackSVWithHysteresisCountUtil(strip.data(), dst.data(), 3u | (5u << 8) | (128u << 16), b), 0);
    EXPECT_EQ(dst[0], 64 * -128);  // Q byte low
    EXPECT_EQ(dst[1], 64 * 10);    // I byte high
    EXPECT_EQ(dst[5], 64 * 127);
    EXPECT_EQ(dst[6], 0);  // zero fill for k = 3, 4
    EXPECT_EQ(dst[9], 0);
    // Five samples take ten values, so index 10 is the first one neither written nor cleared.
    EXPECT_EQ(dst[10], 99);
    // At 127 only the -128 exceeds the threshold; the sample holding 127 does not.
    EXPECT_EQ(UnpackSVWithHysteresisCountUtil(strip.data(), dst.data(), 3u | (3u << 8) | (127u << 16), b), 1);
    // At 4 all three samples count, the middle one only through its Q of 5.
    EXPECT_EQ(UnpackSVWithHysteresisCountUtil(strip.data(), dst.data(), 3u | (3u << 8) | (4u << 16), b), 3);
}

TEST(SampleUnpack, InPlaceTransposeShiftsDiagonalToo)
{
    std::vector<uint32_t> m(4 * 4);
    for (uint32_t i = 0; i < 16; ++i) m[i] = i + 1;
    MatrixTransposeS16InPlaceA(m.data(), 3, 1, 2);  // 3 x 3 block of a stride-4 matrix
    EXPECT_EQ(m[0], 2u);                            // diagonal doubled
    // Element (1, 1) held 6 and is doubled in place.
    EXPECT_EQ(m[5], 12u);
    EXPECT_EQ(m[1], 2u * 5u);  // (0,1) <- (1,0)
    EXPECT_EQ(m[4], 2u * 2u);
    EXPECT_EQ(m[3], 4u);  // outside the block
    std::vector<uint32_t> src{1, 2, 3, 4, 5, 6}, dst(6);
    MatrixTransposeS16CopyA(src.data(), dst.data(), 2, 3);
    // Two rows of three become three rows of two, each made of one source column.
    EXPECT_EQ(dst, (std::vector<uint32_t>{1, 4, 2, 5, 3, 6}));
}
