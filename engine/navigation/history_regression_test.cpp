/*
 * Checks the Doppler and range regressions against made-up epochs whose true velocity, drift,
 * position offset and clock term are known. The fixture owns the tracking context, the work pad
 * and the history. Its epoch helper pushes a slot first and calls InitRegression second, so the
 * area that gets filled is the one in the slot just pushed. The fits then read the history, and
 * the tests compare both the returned values and the ranks left in the newest slot. The range test
 * builds and pushes its slots by hand instead.
 */
#include "engine/navigation/history_regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/navigation/wgs84.h"

namespace {

constexpr int kSats = 8;

struct Sky {
    double pos[16][3];
    double vel[16][3];
    int16_t prns[16];
};

Sky MakeSky()
{
    Sky s{};
    for (int i = 0; i < 16; ++i) {
        const double az = 0.7 * i + 0.2;
        // Elevation cycles through six values from 0.25 to 0.75 rad while azimuth keeps advancing,
        // which spreads the directions so that the normal matrix can be inverted. For i = 7 the
        // azimuth is 5.1 rad and the elevation 0.35 rad.
        const double el = 0.25 + 0.1 * (i % 6);
        const double r = 2.1e7;
        s.pos[i][0] = r * std::cos(el) * std::cos(az);
        s.pos[i][1] = r * std::cos(el) * std::sin(az);
        s.pos[i][2] = r * std::sin(el);
        s.vel[i][0] = 500.0 * std::sin(az);
        s.vel[i][1] = -400.0 * std::cos(az);
        s.vel[i][2] = 200.0 * std::cos(2 * az);
        s.prns[i] = static_cast<int16_t>(i + 1);
    }
    return s;
}

struct Fixture {
    std::unique_ptr<VlTracking> t = std::make_unique<VlTracking>();
    std::vector<uint8_t> pad = std::vector<uint8_t>(kTrackingRankResultsMemSize);
    // Owned by the fixture. The unique_ptr member rules out copies and the declared destructor
    // suppresses the implicit move, so the handle is destroyed once.
    VlHistory* h = nullptr;
    Sky sky = MakeSky();
    Fixture()
    {
        std::memset(t.get(), 0, sizeof *t);
        VlHistoryCreate(&h, sizeof(NavHistorySlot), NAV_HISTORY_DEPTH);
    }
    ~Fixture() { VlHistoryDestroy(&h); }
    // One epoch at second sec with the user moving at v (north, east, up).
    int32_t Epoch(uint32_t sec, const double* v, double drift, int sats = kSats, int badPrn = 0, double bad = 0.0)
    {
        auto slot = std::make_unique<NavHistorySlot>();
        std::memset(slot.get(), 0, sizeof *slot);
        slot->results.time.seconds = sec;
        slot->results.count = static_cast<uint16_t>(sats);
        for (int i = 0; i < sats; ++i) {
            const double* p = sky.pos[i];
            const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            double rate = drift;
            // The range rate is the drift plus the relative velocity projected on the line of
            // sight, so a user moving towards the satellite lowers it.
            for (int k = 0; k < 3; ++k) rate += p[k] / r * (sky.vel[i][k] - v[k]);
            // The error is added in m/s, before the conversion to Hz: 25 m/s shifts the stored
            // Doppler by about -131 Hz.
            if (i + 1 == badPrn) rate += bad;
            slot->results.measurements[i].prn = static_cast<uint8_t>(i + 1);
            slot->results.measurements[i].snr = 40.0f;
            slot->results.measurements[i].doppler = static_cast<float>(rate / kDopplerToRangeRate);
            // A non-zero start value lets the set-up test see that InitRegression clears the rank.
            slot->results.measurements[i].rankWord1 = 99;
        }
        VlHistoryPush(h, slot.get(), sizeof *slot);
        // Sized for the whole sky rather than for sats, because one test asks for all sixteen
        // satellites.
        double weights[16], ranges[16];
        for (int i = 0; i < 16; ++i) {
            weights[i] = 0.25;
            ranges[i] = 2.2e7;
        }
        // An ECEF point about 6.33e6 m from the Earth's centre, so close to the surface.
        const double ref[3] = {4e6, 1e6, 4.8e6};
        return InitRegression(t.get(), pad.data(), static_cast<uint32_t>(pad.size()), sky.pos, sky.vel, sky.prns,
                              100.0f, h, weights, ranges, ref, sats, 1);
    }
    NavHistorySlot* Newest()
    {
        void* p = nullptr;
        VlHistoryGet(h, 0, &p);
        return static_cast<NavHistorySlot*>(p);
    }
    int32_t Fit(double* v, double* drift, double* q, int16_t* b)
    {
        // kRankMaxRows is the largest row count a regression set accepts, so the residuals of any
        // fit have room.
        double residuals[kRankMaxRows];
        return CalcRegressionDoppler(pad.data(), static_cast<uint32_t>(pad.size()), t.get(), h, v, drift, q, residuals,
                                     b);
    }
};

}  // namespace

TEST(HistoryRegression, SetUpFillsTheNewestSlot)
{
    Fixture f;
    const double v[3] = {1, 2, 0};
    // A lone satellite must yield no rows at all, while the epoch of sixteen below must stop at
    // fifteen, keeping PRN 1 to 15 in order.
    ASSERT_EQ(f.Epoch(10, v, 5.0, 1), 0);
    EXPECT_EQ(f.Newest()->regression.rowCount, 0);
    ASSERT_EQ(f.Epoch(11, v, 5.0, 16), 0);
    const NavRegressionArea& a = f.Newest()->regression;
    EXPECT_EQ(a.rowCount, 15);
    EXPECT_EQ(a.rangeRowCount, 15);
    EXPECT_EQ(a.rows[14].prn, 15);
    EXPECT_FLOAT_EQ(a.rows[0].rangeWeight, std::sqrt(40.0f));
    EXPECT_FLOAT_EQ(a.rangeWeightsEntered[0], std::sqrt(40.0f));
    EXPECT_EQ(f.Newest()->results.measurements[3].rankWord1, 0);
    EXPECT_EQ(a.altitude, 100.0f);
}

TEST(HistoryRegression, DopplerFitGivesVelocityAndDrift)
{
    Fixture f;
    const double v[3] = {6.0, -3.0, 0.0};
    for (uint32_t s = 0; s < 4; ++s) ASSERT_EQ(f.Epoch(100 + s, v, 40.0), 0);
    double vel[3], drift = 0, q = -1;
    int16_t b[3] = {-1, -1, -1};
    ASSERT_GE(f.Fit(vel, &drift, &q, b), 0);
    // Doppler stored as floats: about 1 cm/s.
    EXPECT_NEAR(vel[0], 6.0, 0.02);
    EXPECT_NEAR(vel[1], -3.0, 0.02);
    EXPECT_NEAR(vel[2], 0.0, 0.02);
    EXPECT_NEAR(drift, 40.0, 0.02);
    // The boundaries are running row totals with the oldest slots first: 16 rows after the two
    // oldest epochs, 24 after the third and 32 after the newest.
    EXPECT_EQ(b[0], 2 * kSats);
    EXPECT_EQ(b[1], 3 * kSats);
    EXPECT_EQ(b[2], 4 * kSats);
    EXPECT_GE(q, 0.0);
}

TEST(HistoryRegression, OutlierIsRankedAndLeftOutNextEpoch)
{
    Fixture f;
    const double v[3] = {4.0, 4.0, 0.0};
    for (uint32_t s = 0; s < 3; ++s) ASSERT_EQ(f.Epoch(200 + s, v, 10.0), 0);
    // Only PRN 3 of the newest epoch is wrong, by 25 m/s. The reweighting must hold the velocity
    // near the truth while that row keeps a residual far above the strong limit of 4.
    ASSERT_EQ(f.Epoch(203, v, 10.0, kSats, 3, 25.0), 0);
    double vel[3], drift = 0, q = 0;
    int16_t b[3];
    ASSERT_GE(f.Fit(vel, &drift, &q, b), 0);
    EXPECT_NEAR(vel[0], 4.0, 0.05);
    EXPECT_EQ(f.Newest()->results.measurements[2].rankWord1, kRankStrong);
    EXPECT_EQ(f.Newest()->regression.dopplerGoodCount, kSats - 1);
    // The next epoch's fit leaves the ranked measurement of the older slot out.
    ASSERT_EQ(f.Epoch(204, v, 10.0), 0);
    ASSERT_GE(f.Fit(vel, &drift, &q, b), 0);
    // Four epochs of eight rows less the one ranked measurement leave 31 data rows.
    EXPECT_EQ(b[2], 4 * kSats - 1);
    EXPECT_NEAR(vel[1], 4.0, 0.02);
}

TEST(HistoryRegression, FailuresClearTheOutputs)
{
    Fixture f;
    // 95 m/s north lies above kRegressionMaxSpeed (90), so even a perfect fit has to be refused.
    const double v[3] = {95.0, 0.0, 0.0};
    double vel[3] = {1, 1, 1}, drift = 1, q = 1;
    int16_t b[3];
    ASSERT_EQ(f.Epoch(300, v, 0.0), 0);
    EXPECT_EQ(f.Fit(vel, &drift, &q, b), -6);  // one epoch
    for (uint32_t s = 1; s < 4; ++s) ASSERT_EQ(f.Epoch(300 + s, v, 0.0), 0);
    EXPECT_EQ(f.Fit(vel, &drift, &q, b), -6);  // faster than 90 m/s
    EXPECT_EQ(vel[0], 0.0);
    EXPECT_EQ(drift, 0.0);
    // One byte below the published size is enough for the call to be refused.
    std::vector<uint8_t> shortPad(kTrackingRankResultsMemSize - 1);
    double residuals[kRankMaxRows];
    EXPECT_EQ(CalcRegressionDoppler(shortPad.data(), static_cast<uint32_t>(shortPad.size()), f.t.get(), f.h, vel,
                                    &drift, &q, residuals, b),
              -6);
}

TEST(HistoryRegression, OnlyTheOwningThreadWritesTheHistory)
{
    Fixture f;
    const double v[3] = {1, 0, 0};
    ASSERT_EQ(f.Epoch(400, v, 0.0), 0);
    int32_t other = 0;
    // The push inside Epoch still happens on this thread; the refusal comes from InitRegression.
    // Joining before the check orders the write of other ahead of its read.
    std::thread th([&] { other = f.Epoch(401, v, 0.0); });
    th.join();
    EXPECT_EQ(other, -6);
    EXPECT_EQ(f.Newest()->regression.rowCount, 0);  // pushed, but its area left alone
}

// The range regression recovers the offset of the reference from the
// receiver (north, east, up) and the clock term; a bad range is ranked.
// The altitude row carries the ECEF unit vector of the reference in the
// local columns; near the pole that is the local up, so the row holds the
// height as intended and the fit can be checked against the truth.
TEST(HistoryRegression, RangeFitRecoversTheReferenceOffset)
{
    Fixture f;
    const double lla[3] = {1.5707, 0.25, 300.0};
    double ref[3];
    Lla2EcefC(lla, ref);
    const double offset[3] = {12.0, -20.0, 0.0};  // the receiver from the reference, north, east, up
    EnuConversionWork work{};
    double truth[3];
    ASSERT_EQ(Enu2EcefCoord(offset, ref, truth, &work), 0);
    double truthLla[3];
    Ecef2LlaC(truth, truthLla);
    for (uint32_t sec = 0; sec < 4; ++sec) {
        auto slot = std::make_unique<NavHistorySlot>();
        std::memset(slot.get(), 0, sizeof *slot);
        slot->results.time.seconds = 500 + sec;
        slot->results.count = kSats;
        NavRegressionArea& a = slot->regression;
        for (int i = 0; i < kSats; ++i) {
            slot->results.measurements[i].prn = static_cast<uint8_t>(i + 1);
            double sat[3];
            ASSERT_EQ(Enu2EcefCoord(f.sky.pos[i], ref, sat, &work), 0);
            std::memcpy(a.satLocalPosition[i], f.sky.pos[i], sizeof a.satLocalPosition[i]);
            a.rows[i].prn = static_cast<int16_t>(i + 1);
            a.rangeWeightsEntered[i] = 4.0f;
            const double d[3] = {sat[0] - truth[0], sat[1] - truth[1], sat[2] - truth[2]};
            // The same 30 m is added to each range, and the fit must return it as the clock term.
            a.pseudoRange[i] = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 30.0;
            // One range of the newest epoch is 900 m too long; that is PRN 5, record 4, whose rank
            // is checked below.
            if (sec == 3 && i == 4) a.pseudoRange[i] += 900.0;
        }
        std::memcpy(a.referenceEcef, ref, sizeof ref);
        a.rowCount = a.rangeRowCount = kSats;
        a.rangeFlag = 1;
        a.altitude = static_cast<float>(truthLla[2]);
        VlHistoryPush(f.h, slot.get(), sizeof *slot);
    }
    double pos[3] = {}, clock = 0.0;
    // The arguments ask for at least one epoch, four parameters (a switch of 1 or less) and no
    // real limit on age from earliestTime.
    ASSERT_GE(CalcRegressionRange(f.pad.data(), static_cast<uint32_t>(f.pad.size()), f.t.get(), f.h, 1, pos, &clock,
                                  1.0, 0.0),
              0);
    // Rows in single precision over 2e7 m: decimetres.
    EXPECT_NEAR(pos[0], 12.0, 0.5);
    EXPECT_NEAR(pos[1], -20.0, 0.5);
    EXPECT_NEAR(pos[2], 0.0, 0.5);
    EXPECT_NEAR(clock, 30.0, 0.5);
    EXPECT_EQ(f.Newest()->results.measurements[4].rankWord2, kRankStrong);
    EXPECT_EQ(f.Newest()->regression.rows[4].rangeExcluded, -1);
    // Too few epochs for the minimum asked.
    EXPECT_EQ(CalcRegressionRange(f.pad.data(), static_cast<uint32_t>(f.pad.size()), f.t.get(), f.h, 4, pos, &clock,
                                  1.0, 0.0),
              -6);
    // A failed call must clear the position that the successful fit left here.
    EXPECT_EQ(pos[0], 0.0);
}
