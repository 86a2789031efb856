// Complex multiply, power and scaling kernels, with their count rounding.
#include "engine/dsp/complex_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// These tests run the fixed-point kernels on a few hand-computed samples and check the scaled
// values, which elements a count reaches, and what stays untouched beyond it. Several kernels are
// also called with one buffer as source and destination. The shift cases need the full product
// before the shift: 16384 * 16384 = 2^28 gives 16384 after 14 bits and 8192 after 15.
TEST(ComplexMultiply, ShiftedProductsOfPublishedCase)
{
    std::vector<ComplexS16> a{{16384, 0}}, b{{0, 16384}};
    CmplxMultWithShiftS16(a.data(), b.data(), 1, 14);
    EXPECT_EQ(a[0].re, 0);
    EXPECT_EQ(a[0].im, 16384);
    a = {{16384, 0}};
    CmplxMultWithShiftS16(a.data(), b.data(), 1, 15);
    EXPECT_EQ(a[0].im, 8192);
    a = {{16384, 0}};
    CmplxMultWithShiftS16(a.data(), b.data(), 0, 15);
    EXPECT_EQ(a[0].re, 16384);
}

TEST(ComplexMultiply, CountRounding)
{
    const std::vector<ComplexS16> b(4, ComplexS16{2, 0});
    std::vector<ComplexS16> a(4, ComplexS16{10, -6});
    CmplxMultWithShiftS16A(a.data(), b.data(), 3, 1);  // rounded up to 4
    EXPECT_EQ(a[3].re, 10);
    EXPECT_EQ(a[3].im, -6);
    std::vector<ComplexS16> src(2, ComplexS16{10, -6}), dst(2, ComplexS16{0, 0});
    // The last argument packs the shift in the low byte and the count from bit 8 up: shift 1,
    // count 0 here.
    CmplxMult_16Bitx16Bit_result_16BitSA(src.data(), b.data(), dst.data(), 1u + 256u * 0u);
    EXPECT_EQ(dst[0].re, 10);  // count 0 still processes one sample
    EXPECT_EQ(dst[1].re, 0);
    CmplxMult_16Bitx16Bit_result_16BitSA(src.data(), b.data(), src.data(), 2u + 256u * 2u);
    EXPECT_EQ(src[1].re, 5);
    EXPECT_EQ(src[1].im, -3);
}

TEST(ComplexPower, RowPowersAndSums)
{
    std::vector<ComplexS16> row{{0, 0}, {0, 0}, {3, 4}, {-8, 6}};
    std::vector<int32_t> p(2);
    // The powers come from the second half of the row, elements 2 and 3: 9 + 16 = 25 and 64 + 36 =
    // 100.
    AbsoluteOfFftRow(row.data(), p.data(), 2, 16);
    EXPECT_EQ(p[0], 25);
    EXPECT_EQ(p[1], 100);
    // One step more quarters the result, the same as halving (-8, 6) to (-4, 3) before squaring.
    AbsoluteOfFftRow(row.data(), p.data(), 2, 17);
    EXPECT_EQ(p[1], 25);
    // in place: the powers take the first n words of the row
    AbsoluteOfFftRow(row.data(), reinterpret_cast<int32_t*>(row.data()), 2, 16);
    int32_t first[2];
    std::memcpy(first, row.data(), sizeof first);
    EXPECT_EQ(first[0], 25);
    EXPECT_EQ(first[1], 100);

    std::vector<int32_t> rows(4 * 4, 1);
    for (int i = 0; i < 4; ++i) rows[i] = i + 10;
    SumRowOfAbs(rows.data(), 4, 1);  // row 0 into row 3
    // Row 3 held ones, so 1 + 10 = 11 shows that the kernel adds to what is there.
    EXPECT_EQ(rows[12], 11);
    EXPECT_EQ(rows[15], 14);
    EXPECT_EQ(rows[8], 1);
}

TEST(ComplexScale, MaximumOfOnesComplementAndStepCounts)
{
    const int32_t w[8] = {-5, 3, 0, 0, 0, 0, 0, 0};
    int32_t m = -1;
    FindMaxAbsValOf32arr(w, &m, 4, 0);
    // ~-5 is 4, where a true absolute value would be 5.
    EXPECT_EQ(m, 4);
    FindMaxAbsValOf32arr(w, &m, 0, 9);  // one step at least, start kept when larger
    EXPECT_EQ(m, 9);

    std::vector<int32_t> s(8, -3), d(16, 7);
    ScaleUPto32(s.data(), d.data(), 4, 2);
    EXPECT_EQ(d[7], -12);
    EXPECT_EQ(d[8], 7);

    std::vector<int32_t> big{70000, -70000, 1024, -1, 5, 6, 7, 8};
    std::vector<ComplexS16> out(4);
    ScaleDownto16(out.data(), big.data(), 2, 2);
    EXPECT_EQ(out[0].re, static_cast<int16_t>(70000 >> 2));  // kept to 16 bits, no saturation
    EXPECT_EQ(out[0].im, static_cast<int16_t>(-70000 >> 2));
    EXPECT_EQ(out[1].re, 256);
    EXPECT_EQ(out[1].im, -1);
    ScaleDownto16(big.data(), big.data(), 2, 0);  // in place
    ComplexS16 first;
    std::memcpy(&first, big.data(), sizeof first);
    // With no shift the upper bits are lost: 70000 - 65536 = 4464.
    EXPECT_EQ(first.re, static_cast<int16_t>(70000));
}

TEST(ComplexData, BitsComplementClearOrKeep)
{
    std::vector<int32_t> s{5, -6, 7, 8, 9, 10, 11, 12};
    const uint8_t bits[4] = {255, 0, 1, 255};
    // Each byte governs two words: 255 complements both, 0 clears them, 1 keeps them.
    Mult_by_Data_BitsUtil(bits, s.data(), 4);
    EXPECT_EQ(s[0], ~5);
    EXPECT_EQ(s[1], ~-6);
    EXPECT_EQ(s[2], 0);
    EXPECT_EQ(s[4], 9);
    EXPECT_EQ(s[7], ~12);
    int32_t p = 0;
    AbsValueAsm(&p, -3, 4);
    EXPECT_EQ(p, 25);
}
