/*
 * Checks the first fix's velocity solution, the vertical error estimate and the emptying of the
 * navigation history against synthetic epochs whose answer is known. Each velocity test builds a
 * Scene, which lays satellites around the user and writes the range rates that a chosen user
 * velocity and clock drift would give, then compares the solver's output with those inputs. Local
 * vectors run north, east, up.
 */
#include "engine/navigation/first_fix_velocity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/navigation/nav_history_slot.h"
#include "engine/navigation/wgs84.h"

namespace {

// The context holds the address of fix, so a Scene has to stay where it was built. pad must
// outlive the solver calls, which carve their work space from it.
struct Scene {
    std::unique_ptr<VlTracking> t = std::make_unique<VlTracking>();
    std::vector<uint8_t> pad = std::vector<uint8_t>(200000);
    NavFixRecord fix{};
    Scene(int n, const double* vUser, double drift, int bad = 0, double noise = 0.0)
    {
        std::memset(t.get(), 0, sizeof *t);
        t->workPad = pad.data();
        t->workPadSize = static_cast<uint32_t>(pad.size());
        t->fixRecord = &fix;
        const double lla[3] = {0.8, 0.3, 50.0};
        Lla2EcefC(lla, t->enuOriginEcef);
        t->rows.count = static_cast<int16_t>(n);
        t->rows.usedCount = static_cast<int16_t>(n);
        for (int i = 0; i < n; ++i) {
            const double az = 2.0 * 3.141592653589793 * i / n + 0.3;
            // The elevations run through 0.3, 0.5, 0.7, 0.4 and 0.6 rad. With one common
            // elevation, the up velocity could not be told from the clock drift.
            const double el = 0.3 + 0.5 * ((i * 7) % 5) / 5.0;
            const double r = 2.2e7;
            double* p = t->rowSatLocalPos[i];
            p[0] = r * std::cos(el) * std::cos(az);
            p[1] = r * std::cos(el) * std::sin(az);
            p[2] = r * std::sin(el);
            double* v = t->rowSatLocalVel[i];
            v[0] = 800.0 * std::sin(az);
            v[1] = -600.0 * std::cos(az);
            v[2] = 300.0;
            double rate = drift;
            // The relative velocity is projected on the unit line of sight p / r, so a user moving
            // towards a satellite lowers its rate.
            for (int k = 0; k < 3; ++k) rate += p[k] / r * (v[k] - vUser[k]);
            rate += noise * std::sin(3.7 * i);  // measurement noise
            if (i < bad) rate += 30.0;
            t->rows.entries[i].rangeRate = static_cast<float>(rate);
        }
    }
};

}  // namespace

TEST(FirstFixVelocity, SolvesTheUserVelocityAndDrift)
{
    const double v[3] = {12.0, -7.0, 0.5};
    Scene s(7, v, 55.0);
    VlUserPosTraject out{};
    double drift = 0.0;
    int16_t accepted = 0, rejected = -1;
    ASSERT_GE(SolveFirstFixVelocityGetVel_a2(s.t.get(), &drift, &accepted, 1, &out, 1, 2.0f, &rejected, 2), 0);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(rejected, 0);
    // Range rates are floats: a few mm/s.
    EXPECT_NEAR(out.e[VL_TRAJECT_VEL_NORTH], 12.0, 0.02);
    EXPECT_NEAR(out.e[VL_TRAJECT_VEL_EAST], -7.0, 0.02);
    EXPECT_NEAR(out.e[VL_TRAJECT_VEL_UP], 0.5, 0.02);
    EXPECT_NEAR(drift, 55.0, 0.02);
    EXPECT_GT(s.t->hdopNoAlt, 0.0);
}

TEST(FirstFixVelocity, AgreeingRangeRatesMeanStanding)
{
    const double v[3] = {0.0, 0.0, 0.0};
    // With the satellites' own motion taken out, a user at rest leaves the same -20 m/s in each
    // row. The 9 m/s preset below has to be overwritten with an exact zero.
    Scene s(5, v, -20.0);
    VlUserPosTraject out{};
    out.e[VL_TRAJECT_VEL_NORTH] = 9.0;
    double drift = 0.0;
    int16_t accepted = 0, rejected = 0;
    ASSERT_EQ(SolveFirstFixVelocityGetVel_a2(s.t.get(), &drift, &accepted, 1, &out, 0, 2.0f, &rejected, 2), 0);
    EXPECT_EQ(out.e[VL_TRAJECT_VEL_NORTH], 0.0);
    EXPECT_NEAR(drift, -20.0, 1e-3);
    EXPECT_EQ(accepted, 1);
}

TEST(FirstFixVelocity, ThreeSatellitesGetTheVerticalRow)
{
    const double v[3] = {4.0, 3.0, 0.0};
    // Three rates cannot determine four unknowns, the velocity components and the drift. The true
    // up velocity is 0, so holding the vertical at rest does not bias the others. Two satellites
    // are still too few and give -6.
    Scene s(3, v, 10.0);
    VlUserPosTraject out{};
    double drift = 0.0;
    int16_t accepted = 0, rejected = 0;
    ASSERT_GE(SolveFirstFixVelocityGetVel_a2(s.t.get(), &drift, &accepted, 0, &out, 1, 2.0f, &rejected, 3), 0);
    EXPECT_NEAR(out.e[VL_TRAJECT_VEL_NORTH], 4.0, 0.05);
    EXPECT_NEAR(out.e[VL_TRAJECT_VEL_EAST], 3.0, 0.05);
    EXPECT_NEAR(out.e[VL_TRAJECT_VEL_UP], 0.0, 0.05);
    Scene two(2, v, 10.0);
    EXPECT_EQ(SolveFirstFixVelocityGetVel_a2(two.t.get(), &drift, &accepted, 0, &out, 1, 2.0f, &rejected, 3), -6);
}

TEST(FirstFixVelocity, BadRowsAreRemovedOrRefuseTheVelocity)
{
    const double v[3] = {10.0, 0.0, 0.0};
    // Row 0 carries an error of 30 m/s. One removal is within the limit of 3, and the nine rows
    // left give back the 10 m/s north.
    Scene s(10, v, 0.0, 1);
    VlUserPosTraject out{};
    double drift = 1.0;
    int16_t accepted = 0, rejected = 0;
    ASSERT_GE(SolveFirstFixVelocityGetVel_a2(s.t.get(), &drift, &accepted, 1, &out, 0, 2.0f, &rejected, 3), 0);
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(accepted, 1);
    EXPECT_NEAR(out.e[VL_TRAJECT_VEL_NORTH], 10.0, 0.02);
    // More marked rows than allowed: refused, though not an error.
    Scene r(10, v, 0.0, 1);
    // accepted goes back to 1 and out still holds the first solve's velocity, so the zeros below
    // show that a refusal clears the outputs.
    accepted = 1;
    const int32_t rc = SolveFirstFixVelocityGetVel_a2(r.t.get(), &drift, &accepted, 1, &out, 0, 2.0f, &rejected, 0);
    EXPECT_GE(rc, 0);
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(out.e[VL_TRAJECT_VEL_NORTH], 0.0);
    EXPECT_EQ(drift, 0.0);
    EXPECT_EQ(r.t->velResiduals[0], 1.0);
}

TEST(FirstFixVelocity, VerticalErrorEstimate)
{
    const double v[3] = {0, 0, 0};
    Scene s(6, v, 0.0);
    s.t->altitudeAidingMode = 1;
    ASSERT_EQ(FirstFixERR_Hdop(s.t.get(), 25.0), 0);
    // The estimate is a factor times the VDOP plus 50; the factor is 50 at a spread of 25 and 40
    // at a spread of 10. Three satellites get a flat 500.
    EXPECT_NEAR(s.fix.verticalErrorEstimate, 50.0 * s.t->vdopNoAlt + 50.0, 1e-9);
    ASSERT_EQ(FirstFixERR_Hdop(s.t.get(), 10.0), 0);
    EXPECT_NEAR(s.fix.verticalErrorEstimate, 40.0 * s.t->vdopNoAlt + 50.0, 1e-9);
    EXPECT_EQ(s.t->dopSatCount, 6);
    Scene three(3, v, 0.0);
    ASSERT_EQ(FirstFixERR_Hdop(three.t.get(), 10.0), 0);
    EXPECT_EQ(three.fix.verticalErrorEstimate, 500.0);
}

TEST(FirstFixVelocity, ClearNavHistoryEmptiesTheRing)
{
    VlHistory* h = nullptr;
    ASSERT_EQ(VlHistoryCreate(&h, sizeof(NavHistorySlot), NAV_HISTORY_DEPTH), 0);
    auto slot = std::make_unique<NavHistorySlot>();
    for (int i = 0; i < 4; ++i) VlHistoryPush(h, slot.get(), sizeof(NavHistorySlot));
    EXPECT_EQ(ClearNavHistory(h), 0);
    // Starting from 9 shows that the zero was really written by the count call.
    uint32_t count = 9;
    VlHistoryCount(h, &count);
    EXPECT_EQ(count, 0u);
    VlHistoryDestroy(&h);
}
