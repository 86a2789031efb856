// Spectrum and strip helpers: comparator and walkers, square law, the SNR of a
// known peak over known noise, bit removal by levels and by transitions, the
// frequency of synthetic tones, the wrapping nullifier and the circular shift.
#include "engine/dsp/sp_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/dsp/heap_sort.h"
#include "engine/dsp/sp_utils.h"
#include "engine/runtime/status.h"

namespace {

// Checks each helper against values worked out by hand or rebuilt by a simpler rule, together with
// its refusals of bad arguments. A small pad type owns the scratch bytes and supplies the cursor
// and remaining count that the functions take. Pads are sized to the exact need, so one byte less
// must fail, and the remaining count is read afterwards to prove that scratch was returned. The
// tests share no data and can run in any order.
struct Pad {
    // Must stay the first member: members are initialised in declaration order and the cursor
    // takes its address from this vector.
    std::vector<uint8_t> bytes;
    uint8_t* cursor;
    uint32_t remaining;
    explicit Pad(uint32_t size) : bytes(size), cursor(bytes.data()), remaining(size) {}
};

TEST(SpHelpers, ComparatorSortsFloatsAndTheLoadersAreEmpty)
{
    const float one = 1.0f, two = 2.0f, nan = std::nanf("");
    EXPECT_EQ(Compare(&one, &two), -1);
    EXPECT_EQ(Compare(&two, &one), 1);
    EXPECT_EQ(Compare(&two, &two), 0);
    // Both comparisons with a NaN are false, so the result is the same as for equal values.
    EXPECT_EQ(Compare(&nan, &one), 0);
    float v[5] = {3.5f, -1.0f, 2.0f, 0.0f, -7.25f};
    // The comparator is run through the real sort, which shows that its signs give ascending
    // order.
    Gsl_heapsort(v, 5, sizeof(float), Compare);
    EXPECT_EQ(v[0], -7.25f);
    EXPECT_EQ(v[4], 3.5f);
    int table = 5;
    EXPECT_EQ(load_ConvTable4Bit(&table), 0);
    EXPECT_EQ(load_UnpackTable4Bit(&table), &table);
    EXPECT_EQ(table, 5);
}

TEST(SpHelpers, RowCopyAndFieldWalker)
{
    const int16_t m[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    int16_t row[4] = {};
    // Row 2 of rows 4 long starts at element 8, which holds 9.
    read_dma_col(&m[0][0], row, 2, 4);
    EXPECT_EQ(row[0], 9);
    EXPECT_EQ(row[3], 12);

    // every other ComplexS8 of a strip into consecutive VlFixedComplex
    const ComplexS8 strip[6] = {{1, -1}, {0, 0}, {2, -2}, {0, 0}, {3, -3}, {0, 0}};
    VlFixedComplex out[3] = {};
    auto get = [](void* a, const void* b) { VlMathFixedComplexS8Get(static_cast<VlFixedComplex*>(a), b); };
    // A source stride of 4 bytes steps over two samples of two bytes each, so the third call reads
    // strip[4]. The destination advances by one whole output element.
    ASSERT_EQ(ObjectFieldGet(out, strip, 3, 4, sizeof(VlFixedComplex), get), VL_OK);
    EXPECT_EQ(out[2].re, 3);
    EXPECT_EQ(out[2].im, -3);
    // The missing callback is refused before the walk starts.
    EXPECT_EQ(ObjectFieldGet(out, strip, 3, 4, 8, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(ObjectFieldGet(nullptr, strip, 3, 4, 8, get), VL_ERR_ARGUMENT);
}

TEST(SpSquareLaw, SquaresWithRoundedShift)
{
    const ComplexS16 src[2] = {{3, 4}, {-100, 0}};
    VlFixedComplex dst[2];
    ASSERT_EQ(SpSquareLaw(dst, src, 2, 0), VL_OK);
    EXPECT_EQ(dst[0].re, -7);  // (3 + 4i)^2 = -7 + 24i
    EXPECT_EQ(dst[0].im, 24);
    // The negative input squares to a positive real part, -100 * -100.
    EXPECT_EQ(dst[1].re, 10000);
    ASSERT_EQ(SpSquareLaw(dst, src, 1, 1), VL_OK);
    EXPECT_EQ(dst[0].re, -3);  // (-7 + 1) >> 1
    EXPECT_EQ(dst[0].im, 12);  // (24 + 1) >> 1
    EXPECT_EQ(SpSquareLaw(nullptr, src, 1, 0), VL_ERR_ARGUMENT);
}

TEST(SpGetMaxPowerAndSNR, FortyDecibelsOverFlatNoise)
{
    std::vector<ComplexS16> s(100, ComplexS16{10, 0});  // power 100
    s[7] = ComplexS16{0, -1000};                        // power 10^6
    s[60] = ComplexS16{1000, 0};                        // equal: the first wins
    s[99] = ComplexS16{-12, 0};                         // in the top 5 %: not noise
    // Exactly 100 doubles of 8 bytes, with nothing to spare.
    Pad pad(100 * 8);
    SpPeak peak{};
    // Sorted, the powers are 97 times 100, then 144 and twice 10^6. The lowest 95 are all 100, so
    // the noise mean is exactly 100.
    ASSERT_EQ(SpGetMaxPowerAndSNR(&peak, s.data(), 100, &pad.cursor, &pad.remaining), VL_OK);
    EXPECT_EQ(peak.index, 7);
    EXPECT_EQ(peak.power, 1000000);
    EXPECT_EQ(peak.value.im, -1000);
    EXPECT_EQ(peak.snrMilliDb, 40000);  // 10 log10(10^6 / 100)
    EXPECT_EQ(pad.remaining, 800u);     // the scratch is given back

    // One byte under the need must fail.
    Pad shortPad(100 * 8 - 1);
    EXPECT_EQ(SpGetMaxPowerAndSNR(&peak, s.data(), 100, &shortPad.cursor, &shortPad.remaining), VL_ERR_FAILED);
    const std::vector<ComplexS16> zero(20, ComplexS16{0, 0});
    // All powers are 0, so the mean is 0 and there is no ratio to form.
    EXPECT_EQ(SpGetMaxPowerAndSNR(&peak, zero.data(), 20, &pad.cursor, &pad.remaining), VL_ERR_SP_NO_PEAK);
    EXPECT_EQ(SpGetMaxPowerAndSNR(&peak, s.data(), 0, &pad.cursor, &pad.remaining), VL_ERR_ARGUMENT);
    // one value: its own noise, 0 dB; full scale does not overflow
    const ComplexS16 full{-32768, -32768};
    // The noise count of 0 is raised to 1, so the value is divided by itself and the logarithm is
    // 0. Its power, 2^30 + 2^30, no longer fits a signed 32-bit integer.
    ASSERT_EQ(SpGetMaxPowerAndSNR(&peak, &full, 1, &pad.cursor, &pad.remaining), VL_OK);
    EXPECT_EQ(peak.power, int64_t{1} << 31);
    EXPECT_EQ(peak.snrMilliDb, 0);
}

TEST(SpBitsStripOff, LevelsOrTransitionsGiveTheSameSigns)
{
    // Four bits are enough for 14 samples: the last one falls in bit (13 + 1) / 4 = 3.
    const uint8_t bits[4] = {1, 0, 0, 1};
    const uint8_t transitions[3] = {1, 0, 1};  // the same bits rebuilt from level 0: 0 1 1 0
    std::vector<ComplexS16> a(14, ComplexS16{100, -50});
    // The most negative value sits in a bit of level 1 here and of level 0 in the transition run,
    // so both the untouched and the saturated result are seen.
    a[13] = ComplexS16{-32768, 5};
    // Copied before the first strip, so both runs start from the same samples.
    std::vector<ComplexS16> b = a;
    const SpBitPattern byLevels{.samplesPerBit = 4, .phase = 1, .bits = bits, .transitions = nullptr};
    ASSERT_EQ(SpBitsStripOff(a.data(), 14, &byLevels), VL_OK);
    // samples 0-2 in bit 0 (+), 3-6 bit 1 (-), 7-10 bit 2 (-), 11-13 bit 3 (+)
    for (int k = 0; k < 13; ++k) {
        const int sign = (k >= 3 && k <= 10) ? -1 : 1;
        EXPECT_EQ(a[k].re, 100 * sign) << k;
        EXPECT_EQ(a[k].im, -50 * sign) << k;
    }
    // Bit 3 has level 1, so the sample keeps its sign and needs no saturation.
    EXPECT_EQ(a[13].re, -32768);
    const SpBitPattern byFlags{.samplesPerBit = 4, .phase = 1, .bits = nullptr, .transitions = transitions};
    ASSERT_EQ(SpBitsStripOff(b.data(), 14, &byFlags), VL_OK);
    // levels 0 1 1 0: the opposite signs, and -32768 negated saturates
    for (int k = 0; k < 13; ++k) EXPECT_EQ(b[k].re, -a[k].re) << k;
    EXPECT_EQ(b[13].re, 32767);
    EXPECT_EQ(b[13].im, -5);

    // A pattern with neither levels nor transitions carries no bits.
    const SpBitPattern none{.samplesPerBit = 4, .phase = 0, .bits = nullptr, .transitions = nullptr};
    // A phase equal to samplesPerBit is one past the last allowed value.
    const SpBitPattern badPhase{.samplesPerBit = 4, .phase = 4, .bits = bits, .transitions = nullptr};
    EXPECT_EQ(SpBitsStripOff(a.data(), 14, &none), VL_ERR_ARGUMENT);
    EXPECT_EQ(SpBitsStripOff(a.data(), 14, &badPhase), VL_ERR_ARGUMENT);
    EXPECT_EQ(SpBitsStripOff(a.data(), 14, nullptr), VL_ERR_ARGUMENT);
}

// Samples of a rotating phasor; a negative hz turns it the other way. The parts are rounded into
// int16, so the amplitude must stay within that range.
std::vector<ComplexS16> Tone(double hz, double rate, int n, double amplitude)
{
    std::vector<ComplexS16> v(n);
    for (int k = 0; k < n; ++k) {
        const double ph = 2.0 * std::numbers::pi * hz * k / rate;
        v[k] = ComplexS16{static_cast<int16_t>(std::lround(amplitude * std::cos(ph))),
                          static_cast<int16_t>(std::lround(amplitude * std::sin(ph)))};
    }
    return v;
}

TEST(SpFrequencyEstimation, FindsTonesOnTheirBinsEitherSign)
{
    // Two buffers, input and output, of 256 samples with 4 bytes each.
    Pad pad(2 * 256 * 4);
    struct Case {
        double hz;
        float want;
    };
    // 1000 Hz sampling, 256 bins of 3.90625 Hz; weak inputs are normalised first
    for (const Case c : {Case{250.0, 250.0f}, Case{-125.0, -125.0f}, Case{0.0, 0.0f}, Case{101.0, 101.5625f}}) {
        // Only 200 samples for 256 bins, so zero padding takes part. 101 Hz lies at bin 25.86, and
        // the answer is the centre of bin 26, 101.5625 Hz.
        const auto x = Tone(c.hz, 1000.0, 200, 40.0);
        // Far from each expected answer, so an output left unwritten would show.
        float hz = 1e9f;
        ASSERT_EQ(SpFrequencyEstimation(&hz, x.data(), 200, nullptr, 1000.0f, 8, &pad.cursor, &pad.remaining), VL_OK);
        EXPECT_FLOAT_EQ(hz, c.want) << c.hz;
    }
    EXPECT_EQ(pad.remaining, 2048u);
}

TEST(SpFrequencyEstimation, StripsTheDataBitsFirst)
{
    // a 250 Hz tone under random bits of 20 samples: without removal the line
    // spreads; with the bits removed it is one bin again
    std::mt19937 rng(9);
    // Samples 0 to 255 with 20 per bit reach bit 255 / 20 = 12, hence 13 entries.
    std::vector<uint8_t> bits(13);
    for (auto& b : bits) b = static_cast<uint8_t>(rng() & 1u);
    // The first two bits are fixed so that at least one sign change is present whatever the
    // generator gives.
    bits[0] = 0;
    bits[1] = 1;
    auto x = Tone(250.0, 1000.0, 256, 8000.0);
    const SpBitPattern p{.samplesPerBit = 20, .phase = 0, .bits = bits.data(), .transitions = nullptr};
    // Stripping twice with one pattern cancels out, because amplitudes of 8000 negate without
    // saturating.
    ASSERT_EQ(SpBitsStripOff(x.data(), 256, &p), VL_OK);  // modulate: the same sign flips
    Pad pad(2 * 256 * 4);
    float hz = 0;
    ASSERT_EQ(SpFrequencyEstimation(&hz, x.data(), 256, &p, 1000.0f, 8, &pad.cursor, &pad.remaining), VL_OK);
    EXPECT_FLOAT_EQ(hz, 250.0f);

    const std::vector<ComplexS16> zero(64, ComplexS16{0, 0});
    EXPECT_EQ(SpFrequencyEstimation(&hz, zero.data(), 64, nullptr, 1000.0f, 6, &pad.cursor, &pad.remaining),
              VL_ERR_SP_NO_PEAK);
    // 257 samples exceed 2^8 and are refused before x is read, so the vector of 256 is not
    // overrun.
    EXPECT_EQ(SpFrequencyEstimation(&hz, x.data(), 257, nullptr, 1000.0f, 8, &pad.cursor, &pad.remaining),
              VL_ERR_ARGUMENT);
    Pad shortPad(2 * 256 * 4 - 1);
    EXPECT_EQ(SpFrequencyEstimation(&hz, x.data(), 256, nullptr, 1000.0f, 8, &shortPad.cursor, &shortPad.remaining),
              VL_ERR_FAILED);
    // The argument checks let 2 samples in 2 points through; the refusal comes from the transform.
    EXPECT_EQ(SpFrequencyEstimation(&hz, x.data(), 2, nullptr, 1000.0f, 1, &pad.cursor, &pad.remaining),
              VL_ERR_FAILED);  // no transform of 2 points
}

TEST(SpNullify, ClearsAWrappingRectangle)
{
    constexpr int rows = 5, cols = 6;
    std::vector<int32_t> src(rows * cols);
    // Values start at 1, so a zero in the result can only come from clearing.
    for (int i = 0; i < rows * cols; ++i) src[i] = i + 1;
    // Shortest distance round a ring of n: 0 and 5 on a ring of 6 are 1 apart. It gives the
    // expected rectangle without the index arithmetic of the tested code.
    auto circular = [](int a, int b, int n) {
        const int d = std::abs(a - b) % n;
        return std::min(d, n - d);
    };
    struct Case {
        int row, col, halfRows, halfCols;
    };
    for (const Case c : {Case{0, 5, 1, 1}, Case{2, 2, 0, 2}, Case{4, 0, 9, 0}, Case{3, 3, 2, 3}}) {
        // Filled with -1, which is in neither the source nor the cleared area, so a cell never
        // written fails the check.
        std::vector<int32_t> dst(rows * cols, -1);
        ASSERT_EQ(SpNullify(dst.data(), src.data(), rows, cols, c.row, c.col, c.halfRows, c.halfCols), VL_OK);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) {
                const bool inside = circular(i, c.row, rows) <= c.halfRows && circular(j, c.col, cols) <= c.halfCols;
                ASSERT_EQ(dst[i * cols + j], inside ? 0 : src[i * cols + j]) << c.row << c.col << " " << i << j;
            }
    }
    std::vector<int32_t> inPlace = src;
    ASSERT_EQ(SpNullify(inPlace.data(), inPlace.data(), rows, cols, 1, 1, 0, 0), VL_OK);
    // Row 1, column 1 of rows 6 long is element 7; its neighbour below keeps 9.
    EXPECT_EQ(inPlace[7], 0);
    EXPECT_EQ(inPlace[8], 9);
    // Rows run from 0 to 4, so a centre at 5 lies just outside.
    EXPECT_EQ(SpNullify(inPlace.data(), src.data(), rows, cols, 5, 0, 0, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(SpNullify(inPlace.data(), src.data(), rows, cols, 0, 0, -1, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(SpNullify(nullptr, src.data(), rows, cols, 0, 0, 0, 0), VL_ERR_ARGUMENT);
}

TEST(SpCircShift, ShiftsEitherWayThroughThePad)
{
    struct Case {
        int32_t shift;
        std::vector<uint8_t> want;
    };
    const std::vector<uint8_t> src = {0, 1, 2, 3, 4};
    // Shift 7 equals shift 2 for five elements, and -10 is two full turns, so both must match the
    // plain cases.
    const Case cases[] = {{2, {3, 4, 0, 1, 2}},
                          {-1, {1, 2, 3, 4, 0}},
                          {7, {3, 4, 0, 1, 2}},
                          {0, {0, 1, 2, 3, 4}},
                          {-10, {0, 1, 2, 3, 4}}};
    for (const Case& c : cases) {
        std::vector<uint8_t> dst(5, 9);
        ASSERT_EQ(SpCircShift(dst.data(), src.data(), 5, 1, c.shift, nullptr, nullptr), VL_OK);
        EXPECT_EQ(dst, c.want) << c.shift;
        std::vector<uint8_t> same = src;
        Pad pad(8);  // blocks take whole multiples of 8 bytes
        ASSERT_EQ(SpCircShift(same.data(), same.data(), 5, 1, c.shift, &pad.cursor, &pad.remaining), VL_OK);
        EXPECT_EQ(same, c.want) << c.shift;
        EXPECT_EQ(pad.remaining, 8u);
    }
    // three-byte elements move whole
    const uint8_t wide[6] = {1, 2, 3, 4, 5, 6};
    uint8_t out[6];
    // Two elements of three bytes shifted by one swap places: 4 5 6 1 2 3.
    ASSERT_EQ(SpCircShift(out, wide, 2, 3, 1, nullptr, nullptr), VL_OK);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[3], 1);
    std::vector<uint8_t> same = src;
    EXPECT_EQ(SpCircShift(same.data(), same.data(), 5, 1, 1, nullptr, nullptr), VL_ERR_ARGUMENT);
    Pad shortPad(4);
    // Five bytes do not fit a pad of four, and the check after this one shows that the data was
    // left alone.
    EXPECT_EQ(SpCircShift(same.data(), same.data(), 5, 1, 1, &shortPad.cursor, &shortPad.remaining), VL_ERR_FAILED);
    EXPECT_EQ(same, src);
    // A count of 0 is refused before the shift would be taken modulo it.
    EXPECT_EQ(SpCircShift(same.data(), src.data(), 0, 1, 1, nullptr, nullptr), VL_ERR_ARGUMENT);
}

}  // namespace
