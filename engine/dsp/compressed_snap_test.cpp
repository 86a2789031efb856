// Compressed-snap helpers on snaps laid out by the compressor's own strip
// writer: copies with swapped bytes, per-channel rotation, the migration undo
// on a synthetic migrating peak, and the overflow share.
#include "engine/dsp/compressed_snap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/dsp/math_init.h"
#include "engine/dsp/snap_compress.h"
#include "engine/runtime/status.h"

namespace {

// The copy and rotation tests share a snap whose elements can all be told apart, and compare
// results with the gate-major source rows or with the snap before the call. The migration and
// overflow tests make their own small inputs. The math tables must be filled before the rotation
// runs. Error cases follow the good ones, and some also check that a refusal leaves the buffer
// alone.
constexpr int32_t kGates = 5, kChannels = 3, kSamples = 7;

// Gate-major rows of channel c: sample i of gate g is (c g i, -(c + g + i)).
std::vector<ComplexS8> ChannelRows(int32_t c)
{
    std::vector<ComplexS8> rows(kGates * kSamples);
    for (int g = 0; g < kGates; ++g)
        for (int i = 0; i < kSamples; ++i)
            rows[g * kSamples + i] =
                ComplexS8{static_cast<int8_t>(c * 16 + g * 4 + i), static_cast<int8_t>(-(c + g + i))};
    return rows;
}

std::vector<ComplexS8> Snap()
{
    std::vector<ComplexS8> snap(kGates * kChannels * kSamples);
    for (int c = 0; c < kChannels; ++c) {
        const auto rows = ChannelRows(c);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns one.
        EXPECT_EQ(CompressRawGlFormatSet(snap.data(), rows.data(), kSamples, kGates, kChannels, c), VL_OK);
    }
    return snap;
}

TEST(CompressedSnapCopies, StripsComeOutInGateOrderWithBytesSwapped)
{
    const auto snap = Snap();
    const auto rows = ChannelRows(2);
    std::vector<ComplexS8> strip(kSamples);
    // Gate 3 must come back as source row 3, although the snap stores it at position 5 - 1 - 3 = 1
    // of its strip.
    ASSERT_EQ(SpCompressRawStripGet(strip.data(), kSamples, snap.data(), kGates, kChannels, kSamples, 2, 3), VL_OK);
    for (int i = 0; i < kSamples; ++i) {
        EXPECT_EQ(strip[i].re, rows[3 * kSamples + i].im) << i;
        EXPECT_EQ(strip[i].im, rows[3 * kSamples + i].re) << i;
    }
    std::vector<ComplexS8> all(kGates * kSamples);
    ASSERT_EQ(SpCompressRawGet(all.data(), kGates * kSamples, snap.data(), kGates, kChannels, kSamples, 2), VL_OK);
    for (int k = 0; k < kGates * kSamples; ++k) {
        EXPECT_EQ(all[k].re, rows[k].im) << k;
        EXPECT_EQ(all[k].im, rows[k].re) << k;
    }

    struct Case {
        int32_t dstCount, channel, gate;
    };
    // One bad argument per case: a destination one short, a channel equal to its count, a gate
    // equal to its count, a negative channel.
    for (const Case c : {Case{kSamples - 1, 0, 0}, Case{kSamples, 3, 0}, Case{kSamples, 0, 5}, Case{kSamples, -1, 0}}) {
        std::vector<ComplexS8> d(kSamples, ComplexS8{9, 9});
        EXPECT_EQ(
            SpCompressRawStripGet(d.data(), c.dstCount, snap.data(), kGates, kChannels, kSamples, c.channel, c.gate),
            VL_ERR_ARGUMENT);
        EXPECT_EQ(d[0].re, 9);
    }
    EXPECT_EQ(SpCompressRawGet(all.data(), kGates * kSamples - 1, snap.data(), kGates, kChannels, kSamples, 0),
              VL_ERR_ARGUMENT);
    EXPECT_EQ(SpCompressRawGet(all.data(), kGates * kSamples, nullptr, kGates, kChannels, kSamples, 0),
              VL_ERR_ARGUMENT);
}

TEST(CompressedSnapExponentMult, EachChannelRotatedByItsOwnFrequency)
{
    ASSERT_EQ(VlMathInit(), 0);  // the exponent table, filled at start-up
    auto snap = Snap();
    const auto before = snap;
    // channel 0: no rotation; channel 1: a quarter turn per sample (frac 8); channel 2: half a turn
    const int32_t freq[kChannels] = {0, 64, 128};
    ASSERT_EQ(SpCompressedSnapExponentMult(snap.data(), kGates, kChannels, kSamples, freq, 8), VL_OK);
    for (int i = 0; i < kSamples; ++i)
        for (int g = 0; g < kGates; ++g) {
            // g is the stored position here, not the gate number; both snaps are read the same
            // way, so the order doesn't matter.
            auto at = [&](const std::vector<ComplexS8>& s, int c) { return s[(i * kChannels + c) * kGates + g]; };
            EXPECT_EQ(at(snap, 0).re, at(before, 0).re);
            EXPECT_EQ(at(snap, 0).im, at(before, 0).im);
            // x e^(i pi/2 k): k = 1 turns (a, b) into (-b, a)
            const ComplexS8 b1 = at(before, 1), a1 = at(snap, 1);
            // 64 of 256 is a quarter turn, so the pattern repeats every four samples: sample 5 is
            // turned once.
            const int turns = i % 4;
            const int wantRe[4] = {b1.re, -b1.im, -b1.re, b1.im};
            const int wantIm[4] = {b1.im, b1.re, -b1.im, -b1.re};
            EXPECT_EQ(a1.re, wantRe[turns]) << i << " " << g;
            EXPECT_EQ(a1.im, wantIm[turns]) << i << " " << g;
            const ComplexS8 b2 = at(before, 2), a2 = at(snap, 2);
            // Half a turn per sample leaves even samples alone and flips the sign of odd ones.
            EXPECT_EQ(a2.re, i % 2 ? -b2.re : b2.re) << i << " " << g;
        }
    EXPECT_EQ(SpCompressedSnapExponentMult(nullptr, kGates, kChannels, kSamples, freq, 8), VL_ERR_ARGUMENT);
    EXPECT_EQ(SpCompressedSnapExponentMult(snap.data(), kGates, kChannels, 0, freq, 8), VL_ERR_ARGUMENT);
    // the rotation refuses a frequency past one turn (and fractions below 8 bits)
    const int32_t tooFast[kChannels] = {0, 257, 0};
    // At frac 8 one turn is 256, so 257 is just past the limit.
    EXPECT_EQ(SpCompressedSnapExponentMult(snap.data(), kGates, kChannels, kSamples, tooFast, 8), VL_ERR_FAILED);
    EXPECT_EQ(SpCompressedSnapExponentMult(snap.data(), kGates, kChannels, kSamples, freq, 4), VL_ERR_FAILED);
}

TEST(CompressedSnapGLRevert, MigratingPeakComesBackToOneGate)
{
    constexpr int32_t gates = 8, samples = 40;
    constexpr int32_t startGate = 2;
    constexpr float rate = 0.25f;  // the peak moves one gate every four samples
    std::vector<ComplexS8> rows(gates * samples, ComplexS8{0, 0});
    for (int t = 0; t < samples; ++t) {
        // t / 4 reaches 9, so the peak wraps past the last gate: at t = 24 it sits at (2 + 6) % 8
        // = 0.
        const int g = (startGate + t / 4) % gates;
        // im carries the sample number, so the check below also catches samples exchanged in time.
        rows[g * samples + t] = ComplexS8{100, static_cast<int8_t>(t)};
    }
    // Room for the transposed copy (640 bytes), one row of 8 gates (16 bytes) and 16 bytes to
    // spare.
    std::vector<uint8_t> pad(gates * samples * 2 + gates * 2 + 16);
    uint8_t* cursor = pad.data();
    uint32_t remaining = static_cast<uint32_t>(pad.size());
    for (int32_t shift : {0, 1, -3}) {
        auto undone = rows;
        // The rate is negated to shift against the drift. 0.25 is exact in binary, so the steps
        // fall exactly on every fourth sample.
        ASSERT_EQ(SpCompressedSnapGLRevert(undone.data(), gates, samples, shift, -rate, &cursor, &remaining), VL_OK);
        // % keeps the sign of the dividend, so gates is added back: shift -3 gives -1, then 7.
        const int want = ((startGate + shift) % gates + gates) % gates;
        for (int t = 0; t < samples; ++t)
            for (int g = 0; g < gates; ++g) {
                const ComplexS8 e = undone[g * samples + t];
                ASSERT_EQ(e.re, g == want ? 100 : 0) << shift << " " << t << " " << g;
                if (g == want) {
                    ASSERT_EQ(e.im, t);
                }
            }
    }
    EXPECT_EQ(remaining, pad.size());
    // One byte less than the transposed copy needs, so the allocation fails before the rows
    // change.
    uint32_t shortRemaining = gates * samples * 2 - 1;
    auto untouched = rows;
    EXPECT_EQ(SpCompressedSnapGLRevert(untouched.data(), gates, samples, 0, -rate, &cursor, &shortRemaining),
              VL_ERR_FAILED);
    EXPECT_EQ(std::memcmp(untouched.data(), rows.data(), rows.size() * 2), 0);
    EXPECT_EQ(SpCompressedSnapGLRevert(untouched.data(), 0, samples, 0, -rate, &cursor, &remaining), VL_ERR_ARGUMENT);
}

TEST(CompressedSnapOverFlowCheck, ShareOfBytesBeyondOneHundred)
{
    // a = 2, b = 4: 16 bytes; c = 8: more than 2.5 of them
    struct Case {
        std::vector<int> loud;  // positions set to the value
        int value;
        int32_t want;
    };
    // Two loud bytes stay under the limit and three pass it; 100 and -100 themselves don't count,
    // -101 does.
    const Case cases[] = {
        {{0, 5}, 127, 0}, {{0, 5, 15}, 127, 1}, {{0, 5, 15}, -101, 1}, {{0, 5, 15}, 100, 0}, {{0, 5, 15}, -100, 0}};
    for (const Case& c : cases) {
        std::vector<int8_t> s(16, 3);
        for (int p : c.loud) s[p] = static_cast<int8_t>(c.value);
        EXPECT_EQ(SpCompressedSnapOverFlowCheck(s.data(), 2, 4, 8), c.want) << c.value << " " << c.loud.size();
    }
    EXPECT_EQ(SpCompressedSnapOverFlowCheck(nullptr, 2, 4, 8), 0);
}

}  // namespace
