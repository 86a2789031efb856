/*
 * Checks the buffering rules, the regression and the state changes of the altitude replacement,
 * mostly through tables whose rows sit on either side of a threshold. The helpers are called
 * directly with hand-filled rings, so the full per-epoch path is run just for the inputs that make
 * it return early. The regression tests need a work pad of the stated size, and the tests of
 * context and state share a zeroed fixture with a recognisable covariance pattern.
 */
#include "engine/navigation/altitude_3sat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Owns a zeroed tracking context and regression record. Both are cleared bytewise, so the pointer
// to Prv has to be set after the memset.
struct Fixture {
    std::unique_ptr<VlTracking> t = std::make_unique<VlTracking>();
    std::unique_ptr<VlAltitudeAfter3Sats> a = std::make_unique<VlAltitudeAfter3Sats>();
    Fixture()
    {
        std::memset(t.get(), 0, sizeof(VlTracking));
        std::memset(a.get(), 0, sizeof(VlAltitudeAfter3Sats));
        t->kalmanCovariances.Prv = dmatrix2(KAL_STATES, KAL_STATES, t->kalmanCovariances.storagePrv.bytes);
        // No element is zero, off the diagonal either, so an untouched matrix can be told from a
        // reopened one: element [1][2] holds 3 + 1 + 2 = 6.
        for (int i = 1; i <= KAL_STATES; ++i)
            for (int j = 1; j <= KAL_STATES; ++j) t->kalmanCovariances.Prv[i][j] = 3.0 + i + j;
    }
    // Writes n equal epochs one second apart from slot 0; n must not exceed the ring size, as
    // nothing wraps here.
    void Fill(int n, int sats, double vdop)
    {
        for (int i = 0; i < n; ++i) a->buffer[i] = {static_cast<int16_t>(sats), 1000.0, 100.0 + i, vdop, 40.0f};
        a->writeCount = static_cast<int16_t>(n);
    }
    // Exact comparison is right here, because the elements are assigned and not computed.
    bool PrvDiagonal(double value) const
    {
        for (int i = 1; i <= KAL_STATES; ++i)
            for (int j = 1; j <= KAL_STATES; ++j)
                if (t->kalmanCovariances.Prv[i][j] != (i == j ? value : 0.0)) return false;
        return true;
    }
};

TEST(AltitudeAfter3Sats, MeanSnrOfTheSetAndOfTheBuffer)
{
    RawResults set = {};
    // A start value no mean can take here, so the zero expected for an empty set proves that the
    // output was written.
    float mean = -1.0f;
    EXPECT_EQ(CalcMeanSnrOfSnap(&set, &mean), 0);
    EXPECT_EQ(mean, 0.0f);
    const float snr[4] = {30.0f, 40.0f, 45.0f, 25.0f};
    for (float s : snr) set.measurements[set.count++].snr = s;
    EXPECT_EQ(CalcMeanSnrOfSnap(&set, &mean), 0);
    // (30 + 40 + 45 + 25) / 4 = 35.
    EXPECT_FLOAT_EQ(mean, 35.0f);
    VlAltBufferEntry buffer[3] = {};
    buffer[0].meanSnr = 10.0f;
    buffer[1].meanSnr = 20.0f;
    buffer[2].meanSnr = 60.0f;
    EXPECT_EQ(CalcMeanSnrOfBuffer(buffer, 3, &mean), 0);
    EXPECT_FLOAT_EQ(mean, 30.0f);
    EXPECT_EQ(CalcMeanSnrOfBuffer(buffer, 0, &mean), 0);
    EXPECT_EQ(mean, 0.0f);
}

TEST(AltitudeAfter3Sats, BufferQualifiesByCountsOfGoodEpochs)
{
    // Rows come in pairs around the limits. Without an improvement, more than 12 epochs above five
    // satellites or more than 17 with five or more qualify; with one, the first limit becomes 14.
    // Thirteen epochs at VDOP 13 combine to 13 / 13 = 1, which is not below 1. The 30
    // four-satellite epochs lower the combined VDOP but add to neither count.
    struct Case {
        const char* name;
        int moreThanFive, exactlyFive, fewer;
        double vdop;
        int16_t improvement, external;
        int32_t expect;
    } cases[] = {
        {"13 epochs above 5 satellites", 13, 0, 0, 3.0, 0, 0, 1},
        {"12 are not enough", 12, 0, 0, 3.0, 0, 0, 0},
        {"18 of 5 or more", 6, 12, 0, 3.0, 0, 0, 1},
        {"17 of 5 or more", 6, 11, 0, 3.0, 0, 0, 0},
        {"after an improvement: 15 above 5", 15, 0, 0, 3.0, 1, 0, 1},
        {"after an improvement: 14 above 5", 14, 0, 0, 3.0, 1, 0, 0},
        {"fours do not count", 12, 0, 30, 3.0, 0, 0, 0},
        {"combined VDOP not below 1", 13, 0, 0, 13.0, 0, 0, 0},
        {"a terrain height is known", 20, 0, 0, 3.0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        int i = 0;
        for (int k = 0; k < c.moreThanFive; ++k) f.a->buffer[i++] = {6, 0.0, 0.0, c.vdop, 0.0f};
        for (int k = 0; k < c.exactlyFive; ++k) f.a->buffer[i++] = {5, 0.0, 0.0, c.vdop, 0.0f};
        for (int k = 0; k < c.fewer; ++k) f.a->buffer[i++] = {4, 0.0, 0.0, c.vdop, 0.0f};
        f.a->writeCount = static_cast<int16_t>(i);
        f.a->improvementStart = c.improvement;
        f.t->externalAltitudeValid = c.external;
        EXPECT_EQ(CheckAltitudeQualityExitReg(f.t.get(), f.a.get()), c.expect) << c.name;
    }
}

TEST(AltitudeAfter3Sats, RegressionOfAShortStretchIsTheMean)
{
    // 20 epochs over 19 s: a constant; the fitted altitude is the mean.
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 4.0);
    VlAltBufferEntry buffer[kAltBufferSize] = {};
    std::vector<double> alt;
    for (int i = 0; i < 20; ++i) {
        alt.push_back(1500.0 + noise(rng));
        // One second apart, the epochs span 19 s, under the 40 s up to which a constant is fitted.
        // The rising VDOPs make the lowest 40 % a known set.
        buffer[i] = {7, alt.back(), 1000.0 + i, 1.5 + 0.1 * i, 40.0f};
    }
    // Exactly the smallest pad accepted for 20 epochs.
    std::vector<uint8_t> pad(kAltRegressionPadBase + 8 * 19);
    double out = 0.0;
    int16_t bad = -1;
    VlAltRegressionSummary summary = {};
    ASSERT_GE(
        CalcAltitudeByRegression(pad.data(), static_cast<uint32_t>(pad.size()), buffer, 19, 19, &out, &bad, &summary),
        0);
    const double mean = std::accumulate(alt.begin(), alt.end(), 0.0) / alt.size();
    EXPECT_NEAR(out, mean, 1.5);  // re-weighting may move it a little from the plain mean
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(summary.meanSatellites, 7);
    // The 8 smallest VDOPs (1.5 .. 2.2) over 8.
    EXPECT_NEAR(summary.lowVdopMean, (1.5 + 2.2) / 2.0, 1e-5);
}

TEST(AltitudeAfter3Sats, RegressionOfALongStretchFollowsTheSlope)
{
    // 50 epochs over 98 s of a 0.5 m/s climb: the fit gives the newest altitude on the line.
    VlAltBufferEntry buffer[kAltBufferSize] = {};
    // The climb is 1 m per epoch with 1 m of alternating error. The newest entry reads 850 m while
    // the line is at 849 m there, and a constant fit would land near 824.5 m, so the tolerance of
    // 1 m tells the slope model from a constant.
    for (int i = 0; i < 50; ++i) buffer[i] = {6, 800.0 + 0.5 * 2.0 * i + (i % 2 ? 1.0 : -1.0), 2.0 * i, 2.0, 35.0f};
    std::vector<uint8_t> pad(kAltRegressionPadBase + 8 * 49);
    double out = 0.0;
    int16_t bad = -1;
    VlAltRegressionSummary summary = {};
    ASSERT_GE(
        CalcAltitudeByRegression(pad.data(), static_cast<uint32_t>(pad.size()), buffer, 49, 49, &out, &bad, &summary),
        0);
    EXPECT_NEAR(out, 800.0 + 0.5 * 98.0, 1.0);
    EXPECT_EQ(bad, 0);
}

TEST(AltitudeAfter3Sats, RegressionRefusesAShortPadAndTooFewEpochs)
{
    VlAltBufferEntry buffer[kAltBufferSize] = {};
    for (int i = 0; i < kAltBufferSize; ++i) buffer[i] = {6, 100.0, 1.0 * i, 2.0, 40.0f};
    std::vector<uint8_t> pad(kAltRegressionPadFull);
    double out = 0.0;
    int16_t bad = 0;
    VlAltRegressionSummary summary = {};
    // Ten epochs need the base plus 72 bytes: one byte less is refused, the exact size passes. The
    // same pair follows for a full ring of 55.
    EXPECT_EQ(
        CalcAltitudeByRegression(pad.data(), kAltRegressionPadBase + 8 * 9 - 1, buffer, 9, 9, &out, &bad, &summary),
        -6);
    EXPECT_GE(CalcAltitudeByRegression(pad.data(), kAltRegressionPadBase + 8 * 9, buffer, 9, 9, &out, &bad, &summary),
              0);
    EXPECT_EQ(CalcAltitudeByRegression(pad.data(), kAltRegressionPadFull - 1, buffer, 54, 54, &out, &bad, &summary),
              -6);
    EXPECT_GE(CalcAltitudeByRegression(pad.data(), kAltRegressionPadFull, buffer, 54, 54, &out, &bad, &summary), 0);
    // The pad is ample here; two epochs are refused because a regression needs three.
    EXPECT_EQ(CalcAltitudeByRegression(pad.data(), kAltRegressionPadFull, buffer, 1, 1, &out, &bad, &summary), -6);
}

TEST(AltitudeAfter3Sats, RegressionTrustBySpreadAndSignal)
{
    // With an even count, half of the differences from the newest are 0 and half are twice the
    // swing, so the median is the swing and so is the spread. Each limit is thereby hit exactly:
    // 100 m for six satellites, 120 m for five, 140 m for four. An SNR of 18 still counts as weak,
    // since the comparison includes the limit.
    struct Case {
        const char* name;
        int n, sats;
        double swing;  // m, alternating about the mean
        float snr;
        int16_t bad;
    } cases[] = {
        {"quiet", 30, 6, 10.0, 40.0f, 0},
        // Every difference from the newest lies the swing away from their median.
        {"spread of 100 m with 6 satellites", 30, 6, 100.0, 40.0f, 1},
        {"spread of 99 m with 6 satellites", 30, 6, 99.0, 40.0f, 0},
        {"spread of 119 m with 5 satellites", 30, 5, 119.0, 40.0f, 0},
        {"spread of 120 m with 5 satellites", 30, 5, 120.0, 40.0f, 1},
        {"spread of 139 m with 4 satellites", 30, 4, 139.0, 40.0f, 0},
        {"spread of 140 m with 4 satellites", 30, 4, 140.0, 40.0f, 1},
        {"weak signal, 50 epochs", 50, 6, 10.0, 18.0f, 1},
        {"weak signal, 51 epochs", 51, 6, 10.0, 18.0f, 0},
    };
    for (const Case& c : cases) {
        VlAltBufferEntry buffer[kAltBufferSize] = {};
        // Half a second apart, even 51 epochs span just 25 s, so the constant model is used
        // throughout. With 51 the count is odd: 26 differences are 0, the median is 0 and the
        // spread is 20 m, still far below the limit.
        for (int i = 0; i < c.n; ++i)
            buffer[i] = {static_cast<int16_t>(c.sats), 300.0 + (i % 2 ? c.swing : -c.swing), 0.5 * i, 2.0, c.snr};
        std::vector<uint8_t> pad(kAltRegressionPadFull);
        double out = 0.0;
        int16_t bad = -1;
        VlAltRegressionSummary summary = {};
        // The result code is left unchecked, as the table is about the trust flag and the rounded
        // satellite mean.
        CalcAltitudeByRegression(pad.data(), static_cast<uint32_t>(pad.size()), buffer, c.n - 1, c.n - 1, &out, &bad,
                                 &summary);
        EXPECT_EQ(bad, c.bad) << c.name;
        EXPECT_EQ(summary.meanSatellites, c.sats) << c.name;
    }
}

TEST(AltitudeAfter3Sats, AdoptingTheRegressionAltitude)
{
    // Covers each band of the distance to the held 1000 m: up to 25 m nothing is changed, up to 60
    // m the variance is 600, up to 100 m it is 1200, and beyond that the altitude stays and the
    // variance is 2500. The row at exactly 100 m fixes the side on which the limit falls.
    struct Case {
        const char* name;
        double offset;
        float held;
        int16_t largeJump;
        double prv;  // 0: untouched
    } cases[] = {
        {"80 m above: adopted", 80.0, 1080.0f, 0, 1200.0},
        {"150 m off: only reported", -150.0, 1000.0f, 1, 2500.0},
        {"40 m: adopted", 40.0, 1040.0f, 0, 600.0},
        {"100 m: adopted", 100.0, 1100.0f, 0, 1200.0},
        {"20 m: kept", 20.0, 1000.0f, 0, 0.0},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.t->altitudeHintF = 1000.0f;
        f.t->altitudeHintM = 1000;
        f.a->state = kAltRegRequested;
        f.Fill(20, 7, 1.0);
        // Seven satellites at VDOP 1.2 make the closing state kAltRegDone and not the weak one.
        f.t->rows.count = 7;
        f.t->vdopNoAlt = 1.2;
        EXPECT_EQ(AdoptRegressionAltitude(f.t.get(), f.a.get(), 1000.0 + c.offset), 0);
        EXPECT_EQ(f.t->altitudeHintF, c.held) << c.name;
        EXPECT_EQ(f.t->altitudeHintM, static_cast<int16_t>(c.held)) << c.name;
        EXPECT_EQ(f.a->largeJump, c.largeJump) << c.name;
        if (c.prv > 0.0) {
            EXPECT_TRUE(f.PrvDiagonal(c.prv)) << c.name;
        } else {
            // The fixture's pattern value, so the covariance was not reopened.
            EXPECT_EQ(f.t->kalmanCovariances.Prv[1][2], 6.0) << c.name;
        }
        // Within 25 m the regression altitude is not written, so there is nothing to compare.
        if (c.offset > 25.0 || c.offset < -100.0) {
            EXPECT_FLOAT_EQ(f.a->regressionAltitude, 1000.0f + c.offset) << c.name;
        }
        // Done in every case: the buffer is emptied and the state moves on.
        EXPECT_EQ(f.a->writeCount, 0) << c.name;
        EXPECT_EQ(f.a->state, kAltRegDone) << c.name;
        EXPECT_EQ(f.a->done, 1) << c.name;
    }
}

TEST(AltitudeAfter3Sats, StateChanges)
{
    // Each row runs the decision and then the clearing on the same record, as an epoch with a
    // finished regression would. A requested state passes the decision unchanged whatever done
    // says; its grade comes from the clearing, where VDOP 2.6 or five satellites mean weak.
    struct Case {
        const char* name;
        int32_t state;
        int16_t done, sats, meanSats;
        double vdop;
        float lowVdop;
        int32_t afterDecision, afterClear;
        int16_t doneAfterClear;
    } cases[] = {
        {"more satellites than last time", kAltRegDone, 1, 7, 6, 2.0, 1.0f, kAltRegImproved, kAltRegIdle, 0},
        {"VDOP halved", kAltRegDone, 1, 6, 6, 0.4, 1.0f, kAltRegImproved, kAltRegIdle, 0},
        {"nothing better", kAltRegDone, 1, 6, 6, 0.6, 1.0f, kAltRegDone, kAltRegDone, 1},
        {"not done yet", kAltRegIdle, 0, 9, 6, 0.1, 1.0f, kAltRegIdle, kAltRegIdle, 0},
        {"requested, weak geometry", kAltRegRequested, 1, 9, 6, 2.6, 1.0f, kAltRegRequested, kAltRegDoneWeak, 1},
        {"requested, five satellites", kAltRegRequested, 0, 5, 6, 1.0, 1.0f, kAltRegRequested, kAltRegDoneWeak, 1},
        {"requested, good geometry", kAltRegRequested, 0, 6, 6, 1.0, 1.0f, kAltRegRequested, kAltRegDone, 1},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.a->state = c.state;
        f.a->done = c.done;
        f.a->summary = {c.lowVdop, c.meanSats};
        f.t->rows.count = c.sats;
        f.t->vdopNoAlt = c.vdop;
        f.Fill(10, 6, 1.0);
        EXPECT_EQ(NeedCalcAltDecision(f.t.get(), f.a.get()), 0);
        EXPECT_EQ(f.a->state, c.afterDecision) << c.name;
        if (c.afterDecision == kAltRegImproved && c.state != kAltRegImproved) {
            EXPECT_EQ(f.a->improvementStart, 1) << c.name;
            // The old summary has to go when a run reopens.
            EXPECT_EQ(f.a->summary.meanSatellites, 0) << c.name;
        }
        EXPECT_EQ(NeedCalcAltClear(f.t.get(), f.a.get()), 0);
        EXPECT_EQ(f.a->state, c.afterClear) << c.name;
        // Reopening cleared done, and clearing an improvement run does not set it again.
        EXPECT_EQ(f.a->done, c.afterDecision == kAltRegImproved ? 0 : c.doneAfterClear) << c.name;
        EXPECT_EQ(f.a->writeCount, 0) << c.name;
    }
}

TEST(AltitudeAfter3Sats, FourSatellitesDoNothing)
{
    Fixture f;
    VlNavEngineFields engine = {};
    engine.pTracking = f.t.get();
    f.a->state = kAltRegRequested;
    f.t->rows.count = 4;
    // Marker values: the early return has to come before the handler resets the start-up flag and
    // switches the aiding mode. No matrices are laid out here, so the fix must not be reached
    // either.
    f.t->altitudeAidingMode = 3;
    f.t->startupZeroing = 1;
    EXPECT_EQ(HandleAltitudeAfter3SatsTrack(&engine, f.a.get()), 0);
    EXPECT_EQ(f.a->writeCount, 0);
    EXPECT_EQ(f.t->startupZeroing, 1);
    EXPECT_EQ(f.t->altitudeAidingMode, 3);
    // A terrain height known: nothing either.
    f.t->rows.count = 8;
    f.t->externalAltitudeValid = 1;
    EXPECT_EQ(HandleAltitudeAfter3SatsTrack(&engine, f.a.get()), 0);
    EXPECT_EQ(f.t->startupZeroing, 1);
}

}  // namespace
