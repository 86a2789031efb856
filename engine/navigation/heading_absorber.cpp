/*
 * Keeps the horizontal velocity states and the predicted acceleration from changing implausibly
 * between updates. Both limiters carry their memory in the tracking context, so a result depends
 * on earlier calls and their order. DirectionAbsorber compares the state's heading with
 * absorberHeading, rewrites X[2] and X[5] at the given speed and stores the accepted heading.
 * HandleKVDeacceleration compares the speed with speedChangePrevSpeed, moves two counters between
 * 0 and 3 and may zero entries of Xp. A missing argument returns before any state changes.
 */
#include "engine/navigation/heading_absorber.h"

#include <cmath>
#include <numbers>

#include "engine/runtime/status.h"

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Up by one from 0 or 1, to the top (3) from 2 or 3.
int16_t StepUp(int16_t c)
{
    return c < 2 ? static_cast<int16_t>(c + 1) : static_cast<int16_t>(3);
}

int16_t StepDown(int16_t c)
{
    return c > 1 ? static_cast<int16_t>(c - 1) : static_cast<int16_t>(0);
}

}  // namespace

int32_t UnwrapAngle(double angle, double* pResult)
{
    if (pResult == nullptr) return VL_ERR_ARGUMENT;
    // A non-finite angle would never leave the loops.
    if (!std::isfinite(angle)) {
        *pResult = angle;
        return VL_OK;
    }
    while (angle > std::numbers::pi) angle -= kTwoPi;
    while (angle < -std::numbers::pi) angle += kTwoPi;
    *pResult = angle;
    return VL_OK;
}

int32_t DirectionAbsorber(VlTracking* t, TrackKalmanMatrices* pMat, double speed)
{
    if (t == nullptr || pMat == nullptr || pMat->X == nullptr) return VL_ERR_ARGUMENT;
    const double heading = std::atan2(pMat->X[5][1], pMat->X[2][1]);
    if (t->useRegressionVelocity == 1 || speed <= kAbsorberMinSpeed) {
        t->absorberHeading = heading;
        return VL_OK;
    }
    double d = 0.0;
    // Folding the difference takes the short way across the cut: from 3.0 to -3.0 the raw -6.0
    // becomes about 0.283, so the target is about 3.142.
    UnwrapAngle(heading - t->absorberHeading, &d);
    double target = t->absorberHeading + 0.5 * d;
    double step = 0.0;
    UnwrapAngle(target - t->absorberHeading, &step);
    if (std::fabs(step) > kAbsorberMaxStep)
        target = t->absorberHeading + (step > 0.0 ? kAbsorberMaxStep : -kAbsorberMaxStep);
    UnwrapAngle(target, &target);
    pMat->X[2][1] = speed * std::cos(target);
    pMat->X[5][1] = speed * std::sin(target);
    t->absorberHeading = target;
    return VL_OK;
}

int32_t HandleKVDeacceleration(VlTracking* t, TrackKalmanMatrices* pMat, double speed)
{
    if (t == nullptr || pMat == nullptr || pMat->Xp == nullptr) return VL_ERR_ARGUMENT;
    const double delta = speed - t->speedChangePrevSpeed;
    int16_t& decel = t->speedChangeCounters[kSpeedChangeDecel];
    int16_t& accel = t->speedChangeCounters[kSpeedChangeAccel];

    if (delta < -2.0) {
        decel = StepUp(decel);
        if (delta < -4.0) decel = StepUp(decel);
    } else {
        decel = StepDown(decel);
    }
    // Must run before the flags are set, so that a braking count cleared here also gives a zero
    // flag.
    if (speed < kSpeedChangeStop && decel != 0) {
        // Nearly stopped: the filter must not carry the braking on.
        pMat->Xp[3][1] = 0.0;
        pMat->Xp[6][1] = 0.0;
        pMat->Xp[9][1] = 0.0;
        decel = 0;
    }

    if (delta > 2.0) {
        accel = StepUp(accel);
        if (delta > 4.0) accel = StepUp(accel);
    } else {
        accel = StepDown(accel);
    }
    t->speedChangeFlags[kSpeedChangeAccel] = accel != 0 ? 1 : 0;
    t->speedChangeFlags[kSpeedChangeDecel] = decel != 0 ? 1 : 0;
    // Runs after the flags, so a gain of 1 m/s from count 0 leaves the count at 1 but the flag at
    // 0.
    if (delta > 0.5) accel = StepUp(accel);

    t->speedChangePrevSpeed = speed;
    return VL_OK;
}
