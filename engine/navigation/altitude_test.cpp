/*
 * Pins down the altitude hold and the altitude rows of the tracking filters by their visible
 * effects. The hold tests drive AltitudeControl_2 epoch by epoch on one context, whose counter,
 * last satellite count and smoothed reference carry over, so the order of the epochs matters. The
 * other tests check the first-fix and vertical-velocity decisions, the insertion of a constraint
 * row and the initialisation from the current height.
 */
#include "engine/navigation/altitude.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/navigation/tracking_kalman.h"
#include "engine/navigation/wgs84.h"

namespace {

// Builds a context with zero covariance and the filter height equal to the reference, so any
// variance or height difference seen later comes from the code under test. A last count of -1
// matches no real satellite count.
std::unique_ptr<VlTracking> Context(int sats)
{
    auto t = std::make_unique<VlTracking>();
    std::memset(t.get(), 0, sizeof *t);
    // EXPECT and not ASSERT, because a fatal googletest assertion cannot be used in a function
    // that returns a value.
    EXPECT_EQ(VlTrackingLayoutCovariances(&t->kalmanCovariances, 8), 0);
    KalInitP(&t->kalmanCovariances, 0, 0.0);
    MzeroD(t->kalmanCovariances.PrvCopy, 12, 12);
    t->rows.usedCount = static_cast<int16_t>(sats);
    t->altHoldCounter = 4.0f;
    t->altLastCount = -1;
    t->enuOriginLla[2] = 100.0;
    t->altReference = 100.0f;
    return t;
}

// A failed ASSERT here ends this helper alone; the calling test runs on.
void Epoch(VlTracking* t, int sats)
{
    t->rows.usedCount = static_cast<int16_t>(sats);
    ASSERT_EQ(AltitudeControl_2(t, &t->altMeasurement, &t->altSigma, 0.0, 1.0), 0);
}

}  // namespace

TEST(Altitude, ThreeSatelliteEpochsEngageTheHold)
{
    auto t = Context(3);
    // The counter climbs by one per epoch from 4 to 10; the seventh epoch engages the hold and
    // leaves it at 8.
    const float counters[7] = {5, 6, 7, 8, 9, 10, 8};
    for (int i = 0; i < 7; ++i) {
        Epoch(t.get(), 3);
        EXPECT_EQ(t->altHoldCounter, counters[i]) << i;
        EXPECT_EQ(t->altHold, i == 6 ? 1 : 0) << i;
        EXPECT_EQ(t->altSigma, 5);
    }
    EXPECT_EQ(t->kalmanCovariances.Prv[1][1], 400.0);
    EXPECT_EQ(t->kalmanCovariances.PrvCopy[12][12], 400.0);
    EXPECT_EQ(t->kalmanCovariances.Prv[1][2], 0.0);
    EXPECT_EQ(t->altLastCount, 3);
}

TEST(Altitude, HoldWithFiveSatellitesKeptStandingReleasedMoving)
{
    auto t = Context(5);
    t->altHold = 1;
    t->altHoldCounter = 3.0f;
    t->altLastCount = 3;
    // While the receiver counts as standing, five satellites neither lower the counter nor end the
    // hold. With the flag at 0 it falls 3, 2, 1, 0, and the hold ends on reaching 0.
    t->standingFlag = 2.0;
    for (int i = 0; i < 4; ++i) {
        Epoch(t.get(), 5);
        EXPECT_EQ(t->altHoldCounter, 3.0f);
        EXPECT_EQ(t->altHold, 1);
        EXPECT_EQ(t->altSigma, 15);
    }
    t->standingFlag = 0.0;
    Epoch(t.get(), 5);
    EXPECT_EQ(t->altHoldCounter, 2.0f);
    Epoch(t.get(), 5);
    EXPECT_EQ(t->altHoldCounter, 1.0f);
    EXPECT_EQ(t->altHold, 1);
    Epoch(t.get(), 5);
    EXPECT_EQ(t->altHoldCounter, 0.0f);
    EXPECT_EQ(t->altHold, 0);
}

TEST(Altitude, ReturningSatellitesWidenTheCombinedCovariance)
{
    auto t = Context(5);
    // A previous count of three makes the next epoch with five a return of satellites.
    t->altLastCount = 3;
    t->altHoldCounter = 9.0f;
    Epoch(t.get(), 5);
    EXPECT_EQ(t->kalmanCovariances.Prv[1][1], 4.0 * 2500.0);
    EXPECT_EQ(t->altLastCount, 5);
    EXPECT_EQ(t->altSigma, 30);  // boost
    EXPECT_EQ(t->altBoost, 4);
    EXPECT_EQ(t->altHoldCounter, 7.0f);
    // Smoothing: 0.3 of the filter's height.
    t->enuOriginLla[2] = 110.0;
    Epoch(t.get(), 5);
    // 100 + 0.3 * (110 - 100) = 103, and the measurement is the reference minus the filter height:
    // 103 - 110 = -7.
    EXPECT_FLOAT_EQ(t->altReference, 103.0f);
    EXPECT_FLOAT_EQ(t->altMeasurement, -7.0f);
}

TEST(Altitude, FirstFixAltitudeDecisionTable)
{
    struct Case {
        int32_t n;
        uint8_t code;
        int16_t want;
    } cases[] = {{3, 0, 1}, {4, 0, 0}, {4, 1, 1}, {6, 4, 1}, {8, 0, 0}, {8, 1, 0}, {8, 2, 1}, {9, 2, 1}, {10, 2, 0}};
    for (const auto& c : cases) {
        int16_t flag = 0;
        ASSERT_EQ(CheckAltitudeSatCondintionFFix(c.n, c.code, &flag), 0);
        EXPECT_EQ(flag, c.want) << c.n << " " << int(c.code);
        // The function sets the flag or leaves it as it was, so a caller has to clear it first.
        flag = 7;
        CheckAltitudeSatCondintionFFix(c.n, c.code, &flag);
        EXPECT_EQ(flag, c.want == 1 ? 1 : 7);  // only ever set
    }
}

TEST(Altitude, VerticalVelocityRule)
{
    TrackKalmanMatrices mat{};
    ASSERT_EQ(VlTrackingLayoutPass(&mat, 9, 4), 0);
    struct Case {
        double vE, vN, vU;
        // The ratio alone does not decide: 1.5 over 2 is flagged, while 8 over 10, a larger ratio,
        // is not.
        int32_t want;
    } cases[] = {{2, 0, 1.5, 1}, {2, 0, 0.5, 0}, {0.8, 0, 1.0, 0}, {10, 0, 8, 0}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        mat.X[2][1] = c.vE;
        mat.X[5][1] = c.vN;
        mat.X[8][1] = c.vU;
        EXPECT_EQ(CheckAltSatKalmanCondition(&mat), c.want) << c.vE << " " << c.vU;
    }
}

TEST(Altitude, RowsInsertedIntoBothFilters)
{
    auto mat = std::make_unique<TrackKalmanMatrices>();
    auto cov = std::make_unique<TrackKalmanCovariances>();
    ASSERT_EQ(VlTrackingLayoutPass(mat.get(), 9, 4), 0);
    ASSERT_EQ(VlTrackingLayoutCovariances(cov.get(), 4), 0);
    MzeroD(mat->H, 9, 12);
    MzeroD(cov->Rrv, 9, 9);
    MzeroD(cov->Rv, 5, 5);
    // Combined: 4 satellites, no rejections: range rows 1..4, Doppler rows 5..8.
    for (int i = 1; i <= 8; ++i) {
        mat->H[i][1] = i;
        for (int j = 1; j <= 8; ++j) cov->Rrv[i][j] = 10 * i + j;
    }
    mat->Xp[7][1] = 2.0;
    mat->Xp[8][1] = 0.25;
    ASSERT_EQ(InsertTrackingAltitudeConstrain(mat.get(), cov.get(), 5.0f, 4, 0, 0, KAL_KIND_COMBINED, 15), 0);
    EXPECT_EQ(mat->H[4][1], 4.0);
    EXPECT_EQ(mat->H[5][1], 0.0);
    EXPECT_EQ(mat->H[5][7], 1.0);
    EXPECT_EQ(mat->H[6][1], 5.0);
    EXPECT_EQ(mat->H[9][1], 8.0);
    // Constraint minus predicted state: 5 - 2 = 3. The variance is the square of the sigma passed
    // in, 15 * 15 = 225.
    EXPECT_EQ(mat->nuRange[5][1], 3.0);
    EXPECT_EQ(cov->Rrv[5][5], 225.0);
    EXPECT_EQ(cov->Rrv[4][4], 44.0);
    EXPECT_EQ(cov->Rrv[6][6], 55.0);
    EXPECT_EQ(cov->Rrv[9][9], 88.0);
    EXPECT_EQ(cov->Rrv[9][4], 84.0);
    EXPECT_EQ(cov->Rrv[5][9], 0.0);
    // Velocity: row 4 - 1 + 1 after one rejection.
    for (int j = 1; j <= 5; ++j) cov->Rv[4][j] = cov->Rv[j][4] = 1.0;
    ASSERT_EQ(InsertTrackingAltitudeConstrain(mat.get(), cov.get(), 0.0f, 4, 0, 1, KAL_KIND_VELOCITY, 0), 0);
    EXPECT_EQ(mat->H[4][8], 1.0);
    EXPECT_EQ(mat->H[4][1], 0.0);
    EXPECT_EQ(mat->nu[4][1], -0.25);
    EXPECT_EQ(cov->Rv[4][4], 9.0);
    EXPECT_EQ(cov->Rv[4][1], 0.0);
    EXPECT_EQ(cov->Rv[1][4], 0.0);
    // A row past the covariance set is refused.
    EXPECT_EQ(InsertTrackingAltitudeConstrain(mat.get(), cov.get(), 0.0f, 5, 0, 0, KAL_KIND_COMBINED, 15), -6);
}

TEST(Altitude, InitialisationTakesTheCurrentHeight)
{
    auto t = Context(5);
    const double lla[3] = {0.6, 0.1, 321.0};
    // The height goes in through the ECEF origin alone; the context's geodetic height still says
    // 100, so a reference of 321 proves that it was recomputed.
    Lla2EcefC(lla, t->enuOriginEcef);
    t->fixAccuracy = 3.0f;
    ASSERT_EQ(SetInitAltParams(t.get()), 0);
    EXPECT_EQ(t->altHoldCounter, 4.0f);
    EXPECT_NEAR(t->altReference, 321.0f, 1e-3);
    EXPECT_EQ(t->altitudeHintM, static_cast<int16_t>(t->enuOriginLla[2]));  // truncated
}
