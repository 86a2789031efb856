/*
 * Pins the default thresholds to literal numbers and checks the limits of the slice test. The
 * expected values are written out rather than taken from the header's constants, so a changed
 * default fails here until both places agree.
 */
#include "engine/acquisition/thresholds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

TEST(Thresholds, DefaultsFillEveryField)
{
    NcfixProfile p;
    // The fill pattern differs from each expected value, so a field the function forgets to write
    // fails its check instead of passing by chance on zeroed memory.
    std::memset(&p, 0xA5, sizeof p);
    VlDefaultsThresholds(&p);
    EXPECT_EQ(p.highSnr, 22.0f);
    EXPECT_EQ(p.detectionThreshold, 4.0f);
    EXPECT_EQ(p.slice, 3.0f);
    EXPECT_EQ(p.nSlices, 7.0f);
    EXPECT_EQ(p.smearBelowPeak, 4.0f);
    EXPECT_EQ(p.smearThreshold, 0.9f);
    EXPECT_EQ(p.maxSpreadCount, 8.0f);
    EXPECT_EQ(p.oneBlockMin, 2.0f);
    EXPECT_EQ(p.profileBlocks, 1);
    EXPECT_EQ(p.maxOnePassMs, 256);
    EXPECT_EQ(p.track.overFlow, 100);
    EXPECT_EQ(p.track.overFlowHysteresis, 25);
    EXPECT_EQ(p.track.stcCMinSnr, 11.0f);
    EXPECT_EQ(p.track.stcNcSnr, 10.0f);
    EXPECT_EQ(p.track.stcNcSquaring, 9.0f);
    EXPECT_EQ(p.track.stcCDepth, 6.0f);
    EXPECT_EQ(p.track.stcNcDepth, 3.0f);
    EXPECT_EQ(p.track.nPoints, 2);
    EXPECT_EQ(p.track.nIterations, 7);
    EXPECT_EQ(p.track.smearCLowSnr, 21.0f);
    EXPECT_EQ(p.track.smearCHighSnr, 27.0f);
    EXPECT_EQ(p.track.smearCFilterBw, 2.0f);
    EXPECT_EQ(p.track.smearNcLowSnr, 8.0f);
    EXPECT_EQ(p.track.smearNcHighSnr, 15.0f);
    EXPECT_EQ(p.track.smearNcFilterBw, 15.0f);
    EXPECT_EQ(p.cfix.minSnr, 14.0f);
    EXPECT_EQ(p.cfix.reliableLevel, 15.0f);
    EXPECT_EQ(p.cfix.smearAboveNoise, 6.31f);
    EXPECT_EQ(p.cfix.smearBelowPeak, 0.1585f);
    EXPECT_EQ(p.aiding.trackingMinSnr, 13.0f);
    EXPECT_EQ(p.aiding.trackingMeanSnr, 15.0f);
    EXPECT_EQ(p.aiding.chowSlice, 3.0f);
    EXPECT_EQ(p.aiding.chowNSlices, 4.0f);
    EXPECT_EQ(p.aiding.chowVarBias, 3.0f);
    EXPECT_EQ(p.bitMerge.qualityBitsNumber, 3);
    EXPECT_EQ(p.bitMerge.lowQualityBit, 15);
    const float minus160[16] = {0.0f,  7.9f,  6.8f,  5.9f,  5.33f, 4.9f,  4.56f, 4.29f,
                                3.99f, 3.97f, 3.88f, 3.88f, 3.88f, 3.88f, 3.88f, 3.88f};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p.minus160Snr[i], minus160[i]) << i;
    EXPECT_EQ(p.navDisplaySpeedFilter, 1);
    // Passes if the call returns at all: a null record must not be written through.
    VlDefaultsThresholds(nullptr);
}

TEST(Thresholds, SliceMustBeAPositiveNumber)
{
    EXPECT_TRUE(VlThresholdsSliceAccepted(3.0f));
    EXPECT_TRUE(VlThresholdsSliceAccepted(0.01f));
    EXPECT_FALSE(VlThresholdsSliceAccepted(0.0f));
    EXPECT_FALSE(VlThresholdsSliceAccepted(-1.0f));
    // NaN and infinity need separate checks: NaN already fails the comparison with 0, while
    // infinity passes it and is stopped only by the finite test.
    EXPECT_FALSE(VlThresholdsSliceAccepted(std::nanf("")));
    EXPECT_FALSE(VlThresholdsSliceAccepted(INFINITY));
}

}  // namespace
