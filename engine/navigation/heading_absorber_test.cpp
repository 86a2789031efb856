#include "engine/navigation/heading_absorber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>

namespace {

struct Fixture {
    std::unique_ptr<VlTracking> t = std::make_unique<VlTracking>();
    std::unique_ptr<TrackKalmanMatrices> mat = std::make_unique<TrackKalmanMatrices>();
    Fixture()
    {
        std::memset(t.get(), 0, sizeof(VlTracking));
        mat->X = dmatrix2(KAL_STATES, 1, mat->storageX.bytes);
        mat->Xp = dmatrix2(KAL_STATES, 1, mat->storageXp.bytes);
        MzeroD(mat->X, KAL_STATES, 1);
        MzeroD(mat->Xp, KAL_STATES, 1);
    }
    // East X2, north X5 from speed and heading (counter-clockwise from east).
    void SetVelocity(double speed, double heading)
    {
        const std::complex<double> v = std::polar(speed, heading);
        mat->X[2][1] = v.real();
        mat->X[5][1] = v.imag();
    }
};

TEST(UnwrapAngle, FoldsByWholeTurns)
{
    struct Case {
        double in, out;
    } cases[] = {{0.0, 0.0},
                 {std::numbers::pi, std::numbers::pi},
                 {-std::numbers::pi, -std::numbers::pi},
                 {4.0, 4.0 - 2 * std::numbers::pi},
                 {-4.0, -4.0 + 2 * std::numbers::pi},
                 {7 * std::numbers::pi + 0.5, -std::numbers::pi + 0.5},
                 {-9 * std::numbers::pi - 0.25, std::numbers::pi - 0.25}};
    for (const Case& c : cases) {
        double r = 99.0;
        EXPECT_EQ(UnwrapAngle(c.in, &r), 0);
        EXPECT_NEAR(r, c.out, 1e-12) << c.in;
        // Same direction as the input.
        EXPECT_NEAR(std::cos(r), std::cos(c.in), 1e-9);
        EXPECT_NEAR(std::sin(r), std::sin(c.in), 1e-9);
    }
    EXPECT_EQ(UnwrapAngle(1.0, nullptr), -1);
    // A non-finite angle comes back as it is (it must not loop).
    double r = 0.0;
    EXPECT_EQ(UnwrapAngle(std::nan(""), &r), 0);
    EXPECT_TRUE(std::isnan(r));
    EXPECT_EQ(UnwrapAngle(HUGE_VAL, &r), 0);
    EXPECT_TRUE(std::isinf(r));
}

TEST(DirectionAbsorber, LimitsTheTurnAndKeepsTheSpeed)
{
    struct Case {
        double accepted, state, speed;
        double expect;  // accepted heading after the call
    } cases[] = {
        {0.0, 1.5, 10.0, 0.6109},             // half of 1.5 is above the limit
        {0.0, -1.5, 10.0, -0.6109},           // the limit keeps the sign
        {0.0, 0.8, 10.0, 0.4},                // half the change
        {1.0, 1.2, 3.0, 1.1},                 // half the change
        {3.0, -3.0, 10.0, std::numbers::pi},  // across the cut: 3 + (2 pi - 6) / 2
        {0.0, 1.5, 2.0, 1.5},                 // exactly walking speed: follows
        {0.5, -1.0, 1.0, -1.0},               // slow: follows
    };
    for (const Case& c : cases) {
        Fixture f;
        f.t->absorberHeading = c.accepted;
        f.SetVelocity(c.speed, c.state);
        EXPECT_EQ(DirectionAbsorber(f.t.get(), f.mat.get(), c.speed), 0);
        // Compare as directions: a target at pi may come out as -pi.
        const double err = std::arg(std::polar(1.0, f.t->absorberHeading) / std::polar(1.0, c.expect));
        EXPECT_NEAR(err, 0.0, 1e-9) << c.accepted << " -> " << c.state;
        EXPECT_LE(std::fabs(f.t->absorberHeading), std::numbers::pi + 1e-12);
        const double vE = f.mat->X[2][1], vN = f.mat->X[5][1];
        EXPECT_NEAR(std::hypot(vE, vN), c.speed, 1e-9);
        const double dir = std::arg(std::complex<double>(vE, vN) / std::polar(1.0, c.expect));
        EXPECT_NEAR(dir, 0.0, 1e-9);
    }
}

TEST(DirectionAbsorber, RegressionVelocityOnlyFollowsTheState)
{
    Fixture f;
    f.t->useRegressionVelocity = 1;
    f.t->absorberHeading = 0.0;
    f.SetVelocity(10.0, 1.5);
    EXPECT_EQ(DirectionAbsorber(f.t.get(), f.mat.get(), 10.0), 0);
    EXPECT_NEAR(f.t->absorberHeading, 1.5, 1e-12);
    EXPECT_NEAR(std::atan2(f.mat->X[5][1], f.mat->X[2][1]), 1.5, 1e-12);
    EXPECT_EQ(DirectionAbsorber(nullptr, f.mat.get(), 1.0), -1);
}

// Counter after a sequence of speeds, from a filter start at the first.
struct Sequence {
    const char* name;
    double speeds[6];
    int n;
    int16_t decel, accel, decelFlag, accelFlag;
    bool accelerationCleared;
};

TEST(HandleKVDeacceleration, CountersFlagsAndTheStopClear)
{
    const Sequence cases[] = {
        // 6 to 1 m/s: two steps up, then cleared below 1.2 m/s.
        {"hard stop", {6.0, 1.0}, 2, 0, 0, 0, 0, true},
        // 10 to 7: one step, the flag set, acceleration kept (still moving).
        {"braking", {10.0, 7.0}, 2, 1, 0, 1, 0, false},
        // 10, 7, 4.5: up to 2; 4.5 not below 1.2.
        {"long braking", {10.0, 7.0, 4.5}, 3, 2, 0, 1, 0, false},
        // Steady: counters step down to 0.
        {"braking then steady", {10.0, 7.0, 7.0}, 3, 0, 0, 0, 0, false},
        // +3: one step and the flag, then the extra step above 0.5.
        {"accelerating", {2.0, 5.0}, 2, 0, 2, 0, 1, false},
        // +4.5: two steps (3 after the extra step is the top).
        {"strong acceleration", {2.0, 6.5}, 2, 0, 3, 0, 1, false},
        // +1 only: the counter steps down then up; the flag reads the count
        // before.
        {"gentle", {2.0, 3.0}, 2, 0, 1, 0, 0, false},
        {"gentle twice", {2.0, 3.0, 4.0}, 3, 0, 1, 0, 0, false},
        // Saturation at 3.
        {"repeated hard braking", {30.0, 24.0, 18.0, 12.0, 6.5}, 5, 3, 0, 1, 0, false},
    };
    for (const Sequence& c : cases) {
        Fixture f;
        f.t->speedChangePrevSpeed = c.speeds[0];
        for (int i = 1; i < c.n; ++i) {
            f.mat->Xp[3][1] = 0.7;
            f.mat->Xp[6][1] = -0.4;
            f.mat->Xp[9][1] = 0.1;
            EXPECT_EQ(HandleKVDeacceleration(f.t.get(), f.mat.get(), c.speeds[i]), 0);
        }
        EXPECT_EQ(f.t->speedChangeCounters[kSpeedChangeDecel], c.decel) << c.name;
        EXPECT_EQ(f.t->speedChangeCounters[kSpeedChangeAccel], c.accel) << c.name;
        EXPECT_EQ(f.t->speedChangeFlags[kSpeedChangeDecel], c.decelFlag) << c.name;
        EXPECT_EQ(f.t->speedChangeFlags[kSpeedChangeAccel], c.accelFlag) << c.name;
        EXPECT_EQ(f.mat->Xp[3][1] == 0.0 && f.mat->Xp[6][1] == 0.0 && f.mat->Xp[9][1] == 0.0, c.accelerationCleared)
            << c.name;
        EXPECT_DOUBLE_EQ(f.t->speedChangePrevSpeed, c.speeds[c.n - 1]);
    }
}

}  // namespace
