// The strip decimator, the strip layout helpers, the compressor's kernels on
// hand-checked fixtures, and the whole compressor on a synthetic one-satellite
// snap whose correlation peak must land on the right range gate.
#include "engine/dsp/snap_compress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/dsp/ca_code.h"
#include "engine/dsp/sp_utils.h"

// Checks the code from the smallest parts upwards: decimator, sizes, layout and kernels against
// values worked out by hand, then the full path through CompressRawManager. SyntheticSnap encodes
// a noise-free code in the bit order that the unpacking kernel reads, and OneChannel supplies a
// valid parameter set that tests use or spoil. Many buffers are filled with a marker such as 9 or
// 99 first, so that a slot which should stay untouched can be told from one that was written.
TEST(SnapDecimate, PairsWithUnitPhasorAddAndOneCopies)
{
    const VlFixedComplex unit{128, 0};
    std::vector<ComplexS8> s{{10, 0}, {20, 0}, {-3, 4}, {1, 1}};
    std::vector<ComplexS8> d(2, ComplexS8{9, 9});
    ASSERT_EQ(SpCompressRawDecimate(d.data(), s.data(), 4, &unit, 2, VlMathFixedComplexS8Get, VlMathFixedComplexS8Set,
                                    2, 2, 7),
              0);
    EXPECT_EQ(d[0].re, 30);
    EXPECT_EQ(d[0].im, 0);
    EXPECT_EQ(d[1].re, -2);
    EXPECT_EQ(d[1].im, 5);
    // With n = 1 only the first ramp entry, which is one, is used, so running in place must
    // reproduce the input.
    std::vector<ComplexS8> same = s;
    ASSERT_EQ(SpCompressRawDecimate(same.data(), same.data(), 4, &unit, 1, VlMathFixedComplexS8Get,
                                    VlMathFixedComplexS8Set, 2, 2, 7),
              0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(same[k].re, s[k].re);
}

TEST(SnapDecimate, PhaseRampInPlaceOnSixteenBitSamples)
{
    // phasor -1 (Q15): x0 - x1 per pair
    const VlFixedComplex minusOne{-32768, 0};
    // The ramp for n = 2 is one, then minus one: 1000 - 400 = 600 and 10 - (-20) = 30. The second
    // output lands on x[1], which the first group has already consumed, so the result also proves
    // the in-place order.
    std::vector<ComplexS16> x{{1000, 10}, {400, -20}, {7, 7}, {7, 7}};
    ASSERT_EQ(SpCompressRawDecimate(x.data(), x.data(), 4, &minusOne, 2, VlMathFixedComplexS16Get,
                                    VlMathFixedComplexS16Set, 4, 4, 15),
              0);
    EXPECT_EQ(x[0].re, 600);
    EXPECT_EQ(x[0].im, 30);
    EXPECT_EQ(x[1].re, 0);
}

TEST(SnapDecimate, RefusesBadArgumentsAndShortInput)
{
    const VlFixedComplex unit{128, 0};
    std::vector<ComplexS8> s(4, ComplexS8{1, 1}), d(2, ComplexS8{9, 9});
    // 11 is one above kCompressDecimateMax, the size of the ramp table; 0 below would divide by
    // zero when counting groups.
    EXPECT_EQ(SpCompressRawDecimate(d.data(), s.data(), 4, &unit, 11, VlMathFixedComplexS8Get, VlMathFixedComplexS8Set,
                                    2, 2, 7),
              -1);
    EXPECT_EQ(SpCompressRawDecimate(d.data(), s.data(), 4, &unit, 0, VlMathFixedComplexS8Get, VlMathFixedComplexS8Set,
                                    2, 2, 7),
              -1);
    EXPECT_EQ(SpCompressRawDecimate(d.data(), nullptr, 4, &unit, 2, VlMathFixedComplexS8Get, VlMathFixedComplexS8Set, 2,
                                    2, 7),
              -1);
    // One sample cannot fill a group of two. That is no error: the call succeeds with zero
    // outputs.
    EXPECT_EQ(SpCompressRawDecimate(d.data(), s.data(), 1, &unit, 2, VlMathFixedComplexS8Get, VlMathFixedComplexS8Set,
                                    2, 2, 7),
              0);
    // Covers all the calls above at once: neither the refused ones nor the empty one wrote to d.
    EXPECT_EQ(d[0].re, 9);
}

TEST(SnapSizes, PublishedSizesAndAbsentCoprocessor)
{
    // Callers size their work area by this number, so a change to it affects them as well.
    EXPECT_EQ(CompressRawMngMemSize(), 690296);
    EXPECT_EQ(GetSnapCodeSize(), 1023);
    void* h = nullptr;
    EXPECT_EQ(VlCoprocessorCreate(&h, 4096), -2);
    // The refused creation must not leave anything in the handle.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(VlCoprocessorOpen(), -2);
    EXPECT_EQ(VlCoprocessorGetMemory(nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(VlCoprocessorExecute(nullptr, 1), -2);
    EXPECT_EQ(VlCoprocessorDestroy(&h), -2);
    EXPECT_EQ(CompressRawInit(), 0);
    EXPECT_EQ(CompressRawFree(), 0);
}

TEST(SnapLayout, GatesReversedChannelsInterleaved)
{
    // 2 gates x 3 samples for channel 1 of 2
    std::vector<ComplexS8> src(6);
    // Each value equals gate * 3 + sample, so a misplaced element shows where it came from.
    for (int i = 0; i < 6; ++i) src[i] = ComplexS8{static_cast<int8_t>(i), static_cast<int8_t>(-i)};
    std::vector<ComplexS8> dst(12, ComplexS8{99, 99});
    ASSERT_EQ(CompressRawGlFormatSet(dst.data(), src.data(), 3, 2, 2, 1), 0);
    // Index (0 * 2 + 1) * 2 + (2 - 1 - 0) = 3. Gate 1 of the same sample comes just before it, at
    // 2.
    EXPECT_EQ(dst[3].re, 0);   // sample 0, channel 1, gate 0 stored last
    EXPECT_EQ(dst[2].re, 3);   // sample 0, channel 1, gate 1
    EXPECT_EQ(dst[7].re, 1);   // sample 1
    EXPECT_EQ(dst[0].re, 99);  // channel 0 untouched
    ComplexS8* p = nullptr;
    ASSERT_EQ(SpCompressRawPointerGet(&p, dst.data(), 0, 2, 1, 2, 1, 3), 0);
    // Sample 1, channel 1, gate 0 must be the slot where the layout function stored the value 1
    // above, which ties the two index formulas together.
    EXPECT_EQ(p, &dst[7]);
    ASSERT_EQ(SpCompressRawPointerGet(&p, dst.data(), 0, 2, 0, 2, 0, 3), 0);  // index 0 is valid
    // A gate equal to the gate count is the first invalid one; the next line does the same for the
    // sample.
    EXPECT_EQ(SpCompressRawPointerGet(&p, dst.data(), 2, 2, 0, 2, 0, 3), -1);
    EXPECT_EQ(SpCompressRawPointerGet(&p, dst.data(), 0, 2, 0, 2, 3, 3), -1);
}

TEST(SnapLayout, InverseCodePhase)
{
    int32_t c = -1, q = -1;
    // 1013.75 is returned as 1014 less one quarter, which is why the chip is rounded up.
    CompressRawCalculateInvCph(&c, &q, 10, 1);  // 1013.75
    EXPECT_EQ(c, 1014);
    EXPECT_EQ(q, 1);
    CompressRawCalculateInvCph(&c, &q, 10, 0);
    EXPECT_EQ(c, 1014);
    EXPECT_EQ(q, 0);
    CompressRawCalculateInvCph(&c, &q, 0, 0);  // 1024 wraps to 0
    EXPECT_EQ(c, 0);
    EXPECT_EQ(q, 0);
    // Here whole is 1023 and l is 2, so the chip wraps to 0 and the quarter is 4 - 2 = 2.
    CompressRawCalculateInvCph(&c, &q, 0, 2);  // 1023.5: f + 1 = 1024 wraps
    EXPECT_EQ(c, 0);
    EXPECT_EQ(q, 2);
}

TEST(SnapKernels, UnpackBitOrderOfTheChipWord)
{
    const uint32_t words[1] = {(1u << 8) | (1u << 1) | (1u << 25) | (1u << 16)};
    std::vector<ComplexS16> d(16);
    Unpack_nByte_1bit_To_16bit(reinterpret_cast<const uint8_t*>(words), d.data(), 16, 5);
    EXPECT_EQ(d[0].re, -32);  // bit 8: I of sample 0
    EXPECT_EQ(d[0].im, 32);
    EXPECT_EQ(d[4].im, -32);   // bit 1: Q of sample 4
    EXPECT_EQ(d[8].im, -32);   // bit 25: Q of sample 8
    EXPECT_EQ(d[12].re, -32);  // bit 16: I of sample 12
    // Sample 15 uses bits 22 and 23, which are clear, and a clear bit means the positive level.
    EXPECT_EQ(d[15].re, 32);
}

TEST(SnapKernels, FoldMultiplyQuantiseIntegrate)
{
    std::vector<ComplexS16> x(2048);
    for (int k = 0; k < 1024; ++k) {
        x[k] = ComplexS16{100, -100};
        x[1024 + k] = ComplexS16{512, 256};
    }
    const int32_t phasor[2] = {0, 256};  // times i, unit gain after >> 8
    sum_2msec_into_1msec(x.data(), phasor);
    // (512 + 256i) times i is -256 + 512i, added to 100 - 100i.
    EXPECT_EQ(x[0].re, 100 - 256);
    EXPECT_EQ(x[0].im, -100 + 512);

    std::vector<ComplexS16> y(5, ComplexS16{3, 2});
    const std::vector<ComplexS8> c(8, ComplexS8{1, -1});
    // (3 + 2i)(1 - i) = 5 - i. Although n is 1, elements 0 to 3 change; element 4 shows that the
    // kernel stops after one step.
    MultVec_S16xS8_n(y.data(), c.data(), 1);  // one step of four
    EXPECT_EQ(y[3].re, 5);
    EXPECT_EQ(y[3].im, -1);
    EXPECT_EQ(y[4].re, 3);

    // -2049 lies just below -2 * 1024, so it shows the shift rounding down to -3 where truncation
    // would give -2.
    std::vector<ComplexS16> z(1024, ComplexS16{2048, -2049});
    quantizeTo4Bit(z.data(), nullptr);
    EXPECT_EQ(z[7].re, 2);
    EXPECT_EQ(z[7].im, -3);
    std::vector<int16_t> rep(1024, 3);
    int32_t out[2] = {9, 9};
    Mult_and_Integrate(nullptr, rep.data(), out, z.data());
    // The quantised parts 2 and -3 times the replica value 3 over 1024 samples: 6144 and -9216.
    EXPECT_EQ(out[0], 1024 * 2 * 3);
    EXPECT_EQ(out[1], 1024 * -3 * 3);
}

namespace {

// A 1-bit snap of PRN `prn` at Doppler 0 whose sample k of each millisecond is
// the resampled code at k + offset, I and Q equal, in the chip's word order.
std::vector<uint8_t> SyntheticSnap(int prn, int offset, int ms)
{
    // The code comes from the same two functions the compressor uses for its replicas, so at the
    // right offset the two match sample for sample.
    std::vector<int16_t> code(1023), rep(1024);
    Generate_Cacode1023(prn, code.data());
    Interpolate1023_to_1024_1_4Range(code.data(), 1024, 0, rep.data());
    static constexpr int kGroupBase[4] = {8, 0, 24, 16};
    // Zero bits mean positive samples, so only negative ones need writing.
    std::vector<uint8_t> raw(static_cast<size_t>(ms) * 256, 0);
    for (int t = 0; t < ms; ++t)
        for (int k = 0; k < 1024; ++k) {
            const bool negative = rep[(k + offset) % 1024] < 0;
            if (!negative) continue;
            // The inverse of the kernel's bit mapping; if one changes, the other has to follow.
            const int s = k % 16, bit = kGroupBase[s / 4] + 2 * (s % 4);
            uint8_t* w = &raw[static_cast<size_t>(t) * 256 + 4 * (k / 16)];
            // Bits are set byte by byte, which puts bit 8 in the second byte, as in a
            // little-endian word.
            w[bit / 8] = static_cast<uint8_t>(w[bit / 8] | (1u << (bit % 8)));
            w[(bit + 1) / 8] = static_cast<uint8_t>(w[(bit + 1) / 8] | (1u << ((bit + 1) % 8)));
        }
    return raw;
}

CompressRawParams OneChannel(int prn, int chip, int gates, uint32_t lengthMs)
{
    // The remaining channels stay zero, including a PRN of 0 that would be refused; this is
    // harmless because only the first P.channels entries are checked.
    CompressRawParams p{};
    p.channels = 1;
    p.prn[0] = static_cast<uint32_t>(prn);
    p.chip[0] = static_cast<uint32_t>(chip);
    p.quarter[0] = 0;
    p.spacing = 0;
    p.gates = static_cast<uint32_t>(gates);
    p.dopplerHz[0] = 0.0f;
    p.periodWord = 1;
    p.lengthMs = lengthMs;
    return p;
}

}  // namespace

TEST(SnapCompressor, PeakLandsOnTheGateOfTheTrueCodePhase)
{
    // The start chip is 298 and the true offset 300, so the peak has to appear away from the start
    // and a result that ignores the gates would fail.
    constexpr int kOffset = 300, kGates = 7, kMs = 8;
    const auto raw = SyntheticSnap(5, kOffset, kMs);
    // gates walk back from the start in half chips: gate 2 is start + 2 chips
    const CompressRawParams p = OneChannel(5, kOffset - 2, kGates, kMs);
    std::vector<uint8_t> work(kCompressRawMngMemSize);
    std::vector<ComplexS8> strips(kGates * kMs, ComplexS8{0, 0});
    int32_t shift[16] = {};
    ASSERT_EQ(CompressRawManager(strips.data(), raw.data(), &p, 1, work.data(), nullptr, shift, 1), 0);
    EXPECT_GT(shift[0], 0);
    for (int i = 0; i < kMs; ++i) {
        // Starting below any possible power lets gate 0 enter, and the strict comparison keeps the
        // lower gate on a tie.
        int best = -1, bestPower = -1;
        for (int g = 0; g < kGates; ++g) {
            // With a single channel a sample spans kGates entries, so gate 2 is read at i * 7 + 4.
            const ComplexS8 v = strips[i * kGates + (kGates - 1 - g)];  // strip stores gates last-first
            const int power = v.re * v.re + v.im * v.im;
            if (power > bestPower) {
                bestPower = power;
                best = g;
            }
        }
        EXPECT_EQ(best, 2) << "sample " << i;
        // The quantiser scales the largest sums towards the 8-bit range, so a true peak uses most
        // of it in each millisecond.
        EXPECT_GT(bestPower, 100 * 100);
    }
    // a satellite that is not in the snap gives no such peak
    const CompressRawParams other = OneChannel(6, kOffset - 2, kGates, kMs);
    // Runs on the used work area without clearing it, since each run rebuilds its blocks.
    ASSERT_EQ(CompressRawManager(strips.data(), raw.data(), &other, 1, work.data(), nullptr, shift, 1), 0);
    int64_t wrongPeak = 0;
    for (const auto& v : strips) wrongPeak = std::max<int64_t>(wrongPeak, v.re * v.re + v.im * v.im);
    EXPECT_GT(wrongPeak, 0);
    // Strip values alone do not show a weak satellite, because they are scaled up again; the shift
    // carries the real strength.
    EXPECT_LE(shift[0], 8);  // much weaker sums: a smaller quantisation shift
}

TEST(SnapCompressor, TwoMillisecondAndFoldedModesHalveTheOutputs)
{
    constexpr int kMs = 8;
    const auto raw = SyntheticSnap(3, 100, kMs);
    const CompressRawParams p = OneChannel(3, 99, 3, kMs);
    std::vector<uint8_t> work(kCompressRawMngMemSize);
    std::vector<ComplexS8> strips(3 * kMs, ComplexS8{0, 0});
    int32_t shift[16] = {};
    for (int mode : {2, 3}) {
        // Cleared for each mode, so that output of the previous mode cannot pass for output of
        // this one.
        std::fill(strips.begin(), strips.end(), ComplexS8{0, 0});
        ASSERT_EQ(CompressRawManager(strips.data(), raw.data(), &p, 1, work.data(), nullptr, shift, mode), 0);
        int nonZero = 0;
        for (const auto& v : strips) nonZero += (v.re != 0 || v.im != 0);
        EXPECT_GT(nonZero, 0) << mode;
        // Both modes give 4 samples of 3 gates from 8 ms, which fills entries 0 to 11; entries 12
        // to 23 must stay zero.
        for (int i = 3 * kMs / 2; i < 3 * kMs; ++i)  // only kMs/2 samples written
            EXPECT_TRUE(strips[i].re == 0 && strips[i].im == 0) << mode << " " << i;
    }
}

TEST(SnapCompressor, ManagerValidatesItsParameters)
{
    const auto raw = SyntheticSnap(1, 0, 1);
    std::vector<uint8_t> work(kCompressRawMngMemSize);
    std::vector<ComplexS8> strips(64);
    int32_t shift[16];
    // Accepted unchanged at the end of the test, which shows that each refusal comes from the one
    // spoiled field.
    const CompressRawParams good = OneChannel(1, 0, 3, 1);
    struct Case {
        const char* what;
        void (*spoil)(CompressRawParams&);
    };
    // Each value lies exactly one step outside its permitted range, so a limit shifted by one is
    // noticed.
    const Case cases[] = {
        {"channels 0", [](CompressRawParams& p) { p.channels = 0; }},
        {"channels 17", [](CompressRawParams& p) { p.channels = 17; }},
        {"prn 33", [](CompressRawParams& p) { p.prn[0] = 33; }},
        {"chip 1025", [](CompressRawParams& p) { p.chip[0] = 1025; }},
        {"quarter 4", [](CompressRawParams& p) { p.quarter[0] = 4; }},
        {"spacing 2", [](CompressRawParams& p) { p.spacing = 2; }},
        {"gates 16", [](CompressRawParams& p) { p.gates = 16; }},
        {"period word 3", [](CompressRawParams& p) { p.periodWord = 3; }},
        {"length 0", [](CompressRawParams& p) { p.lengthMs = 0; }},
        {"length 4097", [](CompressRawParams& p) { p.lengthMs = 4097; }},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps the faults from adding up.
        CompressRawParams p = good;
        c.spoil(p);
        EXPECT_EQ(CompressRawManager(strips.data(), raw.data(), &p, 1, work.data(), nullptr, shift, 1), -1) << c.what;
    }
    // The parameters are good here; the zero rawValid flag alone must cause the refusal.
    EXPECT_EQ(CompressRawManager(strips.data(), raw.data(), &good, 0, work.data(), nullptr, shift, 1), -1);
    EXPECT_EQ(CompressRawManager(nullptr, raw.data(), &good, 1, work.data(), nullptr, shift, 1), -1);
    EXPECT_EQ(CompressRawManager(strips.data(), raw.data(), &good, 1, work.data(), nullptr, shift, 1), 0);
}
