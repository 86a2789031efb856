/*
 * Drives the quality checks through a small bench that links a zeroed tracking context, one fix
 * record and one measurement set to the engine fields. Tables of cases set satellite count, HDOP,
 * ellipse and distance from a stored fix, then compare the hold and switch-off bytes. Further
 * tests cover the release after repeated poor epochs, the conditions for storing fixes and the
 * distance formula.
 */
#include "engine/navigation/quality_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "engine/navigation/tracking.h"

namespace {

constexpr double kLat = 0.6;
constexpr double kLon = 0.2;

// The engine fields point at the bench's own members, so a bench must stay where it was built;
// moving it would leave those pointers aimed at the old object.
struct Bench {
    std::unique_ptr<VlTracking> t = std::make_unique<VlTracking>();
    NavFixRecord fix{};
    RawResults set{};
    VlNavEngineFields e{};
    Bench()
    {
        // Zeroing leaves filterInitPending at 0, the steady state, so tests of the start-up limits
        // have to set it themselves.
        std::memset(t.get(), 0, sizeof *t);
        t->fixRecord = &fix;
        t->epochRawResults = &set;
        e.pTracking = t.get();
        fix.latitude = kLat;
        fix.longitude = kLon;
        fix.altitude = 100.0;
        fix.time.week = 2300;
        fix.time.seconds = 100000;
    }
    // A stored fix d metres north of the fix, age seconds old.
    void StoreLast(double d, uint32_t age)
    {
        e.lastFix.valid = 1;
        // Dividing by the cosine cancels the cosine in the engine's distance formula, so the check
        // sees d metres, give or take the truncation to whole metres.
        e.lastFix.latitude = kLat + d / (kQcEarthRadius * std::cos(kLat));
        e.lastFix.longitude = kLon;
        e.lastFix.time.week = 2300;
        e.lastFix.time.seconds = 100000 - age;
        e.lastFix.horizontalVariance = 100.0f;
        e.lastFix.verticalVariance = 100.0f;
    }
};

}  // namespace

TEST(QualityControl, DopCheckTableInStartUp)
{
    struct Case {
        int16_t n;
        double hdop;
        double lastFixDistance;  // < 0: no stored fix
        uint8_t validSinceStandby;
        uint8_t qcHold, positionOff;
    } cases[] = {
        {3, 4.0, -1, 0, 1, 0},                           // passes 4 <= 4 x 1.0; hold for n < 4
        {3, 4.1, -1, 0, 1, 1},                           // fails without a near reference: position off
        {3, 12.0, 300, 0, 1, 0},                         // 12 <= 4 x 3.75
        {3, 16.0, 300, 0, 1, 1},                         // 16 > 15
        {4, 25.0, 300, 0, 0, 0},                         // 25 <= 8 x 3.125, four satellites: no hold
        {4, 7.0, -1, 1, 1, 0},                           // valid since standby: hold above 6
        {6, 49.0, -1, 0, 0, 0},                          // five or more: HDOP 50
        {6, 51.0, -1, 0, 1, 1},  {2, 1.0, -1, 0, 1, 1},  // too few satellites
    };
    // A fresh bench for each case keeps the hold and the bad-DOP count from carrying over into the
    // next row.
    for (const auto& c : cases) {
        Bench b;
        b.t->rows.count = c.n;
        b.t->filterInitPending = 1;
        b.fix.hdop = c.hdop;
        b.e.fixValidSinceStandby = c.validSinceStandby;
        // Any distance below 1000 selects the relaxed limits; a negative one leaves both stored
        // fixes invalid, so the strict limits apply.
        if (c.lastFixDistance >= 0) b.StoreLast(c.lastFixDistance, 1);
        ASSERT_EQ(VlNavQualityControlByDop(&b.e), 0);
        EXPECT_EQ(b.e.qcHold, c.qcHold) << c.n << " " << c.hdop;
        EXPECT_EQ(b.e.positionOff, c.positionOff) << c.n << " " << c.hdop;
    }
}

TEST(QualityControl, SteadyFilterAcceptsAndReleasesAfterThirtyEpochs)
{
    Bench b;
    b.t->rows.count = 5;
    // An HDOP of 99 would fail each limit, which shows that the steady path does not look at it.
    b.fix.hdop = 99.0;
    ASSERT_EQ(VlNavQualityControlByDop(&b.e), 0);
    EXPECT_EQ(b.e.positionOff, 0);
    EXPECT_EQ(b.e.qcEpochCounter, 0);
    // A hold with 3 satellites and failing DOPs counts epochs and releases above 29.
    b.t->rows.count = 3;
    // The filter is still steady here, so the hold alone sends the fix through the limits. HDOP 99
    // also exceeds the relaxed limit of 15 that applies once the bad count passes six.
    b.e.qcHold = 1;
    for (int i = 1; i <= 29; ++i) {
        VlNavQualityControlByDop(&b.e);
        EXPECT_EQ(b.e.positionOff, 1) << i;
    }
    // The thirtieth call brings the counter to 30, the first value above the threshold of 29, and
    // clears the counter, the hold and the switch-off together.
    VlNavQualityControlByDop(&b.e);
    EXPECT_EQ(b.e.qcEpochCounter, 0);
    EXPECT_EQ(b.e.qcHold, 0);
    EXPECT_EQ(b.e.positionOff, 0);
    // The altitude test.
    Bench a;
    a.t->rows.count = 5;
    a.t->filterInitPending = 1;
    a.fix.hdop = 1.0;
    // One metre above the upper altitude limit, with an HDOP that passes, so only the altitude can
    // cause the refusal.
    a.fix.altitude = 18289.0;
    VlNavQualityControlByDop(&a.e);
    EXPECT_EQ(a.e.positionOff, 1);
}

TEST(QualityControl, ThreeFourSatelliteJumpAndEllipse)
{
    struct Case {
        int16_t n;
        double hdop, major, jump;
        uint32_t age;
        float snr;
        uint8_t off;
    } cases[] = {
        {3, 2.0, 150.0, 2000.0, 10, 40.0f, 1},   // jump beyond sqrt(250000 + 2500 t^2)
        {3, 2.0, 150.0, 400.0, 10, 40.0f, 0},    // within the allowance (500 m)
        {3, 2.0, 90.0, 2000.0, 10, 40.0f, 0},    // small ellipse
        {4, 11.0, 150.0, 2000.0, 10, 40.0f, 1},  // four with a poor HDOP
        {4, 9.0, 150.0, 2000.0, 10, 40.0f, 0},  {5, 2.0, 150.0, 2000.0, 10, 20.0f, 1},  // weak signal
        {6, 2.0, 150.0, 2000.0, 10, 20.0f, 0},
    };
    for (const auto& c : cases) {
        Bench b;
        b.t->rows.count = c.n;
        b.fix.hdop = c.hdop;
        b.fix.errorEllipseMajor = c.major;
        b.fix.satsUsed = 1;
        // The measurement must carry the same PRN as the used satellite, otherwise its signal
        // strength is ignored.
        b.fix.usedPrns[0] = 7;
        b.set.count = 1;
        b.set.measurements[0].prn = 7;
        b.set.measurements[0].snr = c.snr;
        b.StoreLast(c.jump, c.age);
        // Both bytes start at the opposite of the expected result, so a row passes only if the
        // function really writes them.
        b.e.qcHold = b.e.positionOff = 1 - c.off;
        ASSERT_EQ(VlNav34SvQualityControl(&b.e), 0);
        EXPECT_EQ(b.e.positionOff, c.off) << c.n << " " << c.jump;
        EXPECT_EQ(b.e.qcHold, c.off);
    }
    // A reference older than an hour leaves both bytes alone.
    Bench b;
    b.t->rows.count = 3;
    b.fix.errorEllipseMajor = 500.0;
    b.StoreLast(5000.0, 3601);
    // The two bytes start with different values, which the function would never leave behind if it
    // ran to its end.
    b.e.qcHold = 1;
    b.e.positionOff = 0;
    VlNav34SvQualityControl(&b.e);
    EXPECT_EQ(b.e.qcHold, 1);
    EXPECT_EQ(b.e.positionOff, 0);
}

TEST(QualityControl, LastGoodFixNeedsFiveVelocityRows)
{
    Bench b;
    b.fix.hdop = b.fix.vdop = 1.5;
    // An accuracy of 5 squares to 25 and is raised to the floor of 100, while 20 gives 400 and
    // passes unchanged.
    b.fix.accuracyHorizontal = 5.0f;
    b.fix.accuracyVertical = 20.0f;
    // One row short of the minimum of five: the good fix is refused, while the last fix is stored
    // regardless.
    b.t->velRowsUsed = 4;
    VlNavSaveLastGoodFix(&b.e);
    VlNavSaveLastFix(&b.e);
    EXPECT_EQ(b.e.lastGoodFix.valid, 0);
    EXPECT_EQ(b.e.lastFix.valid, 1);
    EXPECT_EQ(b.e.lastFix.horizontalVariance, 100.0f);  // at least 100
    EXPECT_EQ(b.e.lastFix.verticalVariance, 400.0f);
    b.t->velRowsUsed = 5;
    VlNavSaveLastGoodFix(&b.e);
    EXPECT_EQ(b.e.lastGoodFix.valid, 1);
    EXPECT_EQ(b.e.lastGoodFix.latitude, kLat);
}

TEST(QualityControl, DistanceIsTheEnginesSmallAngleForm)
{
    // On the equator the cosine is 1, so 0.001 rad gives 6378.137 m, which is cut to 6378.
    const double a[2] = {0.0, 0.001};
    const double b2[2] = {0.0, 0.0};
    uint32_t d = 0;
    ASSERT_EQ(VlNavDistanceMeters(a, b2, &d), 0);
    EXPECT_EQ(d, 6378u);
    EXPECT_EQ(VlNavDistanceMeters(nullptr, b2, &d), -1);
}
