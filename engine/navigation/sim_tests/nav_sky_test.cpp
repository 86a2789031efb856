#include "engine/navigation/sim_tests/nav_sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include "engine/navigation/aiding_predictions.h"
#include "engine/navigation/wgs84.h"

namespace {

using navsky::kC;

const std::string kScenario = std::string(NAV_SIM_SCENARIOS) + "/nav-table.txt";

// Local north, east, up offset of b from a.
void LocalOffset(const navsky::Truth& a, const navsky::Truth& b, double* neu)
{
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = b.ecef[k] - a.ecef[k];
    navsky::LocalOfEcef(d, a.lla[0] * std::numbers::pi / 180.0, a.lla[1] * std::numbers::pi / 180.0, neu);
}

TEST(NavSky, MotionProfileLegsTurnsAndStops)
{
    navsky::Sky sky;
    ASSERT_TRUE(sky.Open(kScenario));
    // East at 15 m/s for 10 s, a 90-degree right turn in 6 s, south 10 s, a
    // 5 s stop (braking), 30 s standing, 5 s speeding up.
    sky.SetMotion(90.0, {{0.0, 15.0, 0.0},
                         {10.0, 15.0, 0.0},
                         {6.0, 15.0, 15.0},
                         {10.0, 15.0, 0.0},
                         {5.0, 0.0, 0.0},
                         {30.0, 0.0, 0.0},
                         {5.0, 10.0, 0.0}});
    const navsky::Truth t0 = sky.TruthAt(0.0), t10 = sky.TruthAt(10.0), t16 = sky.TruthAt(16.0);
    double neu[3];
    LocalOffset(t0, t10, neu);
    EXPECT_NEAR(neu[0], 0.0, 0.05);
    EXPECT_NEAR(neu[1], 150.0, 0.05);
    EXPECT_NEAR(neu[2], 0.0, 0.01);  // the tangent plane over 150 m
    // A quarter circle of radius v / omega.
    const double r = 15.0 / (15.0 * std::numbers::pi / 180.0);
    LocalOffset(t10, t16, neu);
    EXPECT_NEAR(neu[0], -r, 0.05);
    EXPECT_NEAR(neu[1], r, 0.05);
    EXPECT_NEAR(t16.headingDeg, 180.0, 1e-6);
    EXPECT_NEAR(t16.velNeu[0], -15.0, 1e-9);
    // Braking: 5 s from 15 m/s to 0 covers 37.5 m; then standing.
    LocalOffset(sky.TruthAt(26.0), sky.TruthAt(31.0), neu);
    EXPECT_NEAR(neu[0], -37.5, 0.05);
    EXPECT_EQ(sky.TruthAt(40.0).speed, 0.0);
    LocalOffset(sky.TruthAt(31.0), sky.TruthAt(61.0), neu);
    EXPECT_NEAR(std::hypot(neu[0], neu[1]), 0.0, 1e-9);
    EXPECT_NEAR(sky.TruthAt(63.5).speed, 5.0, 1e-9);
    // Past the end of the profile the receiver stands.
    EXPECT_EQ(sky.TruthAt(500.0).speed, 0.0);
    // The clock of the scenario: 1e-4 s and 0.5 ppm.
    EXPECT_NEAR(sky.TruthAt(100.0).clockOffset, 1e-4 + 0.5e-6 * 100.0, 1e-15);
}

TEST(NavSky, DopplerIsTheRateOfTheRangeAndTheRecordsHoldTheCodePhase)
{
    navsky::Sky sky;
    ASSERT_TRUE(sky.Open(kScenario));
    sky.SetMotion(30.0, {{0.0, 20.0, 0.0}, {100.0, 20.0, 0.0}});
    const double t = 50.0, h = 0.5;
    const auto now = sky.Observe(t), before = sky.Observe(t - h), after = sky.Observe(t + h);
    ASSERT_GE(now.size(), 5u);
    for (const navsky::Observation& o : now) {
        const navsky::Observation *a = nullptr, *b = nullptr;
        for (const auto& x : before)
            if (x.prn == o.prn) a = &x;
        for (const auto& x : after)
            if (x.prn == o.prn) b = &x;
        ASSERT_TRUE(a != nullptr && b != nullptr);
        // The captures are 2h apart on the receiver's clock: 2h / (1 + drift)
        // of GPS time, over which the pseudo-range advances by its rate.
        const double dtGps = 2 * h / (1.0 + 0.5e-6);
        EXPECT_NEAR((b->pseudorange - a->pseudorange) / dtGps, o.rangeRate, 0.02) << o.prn;
        EXPECT_NEAR(o.doppler, -o.rangeRate * 1575.42e6 / kC, 1e-6);
        EXPECT_GE(o.elevationDeg, 10.0);
    }
    // Noise-free records: the code phase is the pseudo-range modulo 1 ms.
    RawResults set;
    std::mt19937_64 rng(5);
    sky.Measure(t, now, navsky::NoiseModel{0.0, 0.0}, &rng, &set);
    ASSERT_EQ(set.count, now.size());
    EXPECT_EQ(set.valid, 1);
    for (int i = 0; i < set.count; ++i) {
        const double ms = now[i].pseudorange / (kC * 1e-3);
        EXPECT_NEAR(set.measurements[i].codePhase, (ms - std::floor(ms)) * 1023.0, 2e-3);
        EXPECT_NEAR(set.measurements[i].doppler, now[i].doppler, 1e-3);
        EXPECT_EQ(set.measurements[i].prn, now[i].prn);
    }
    // The stamp is the receiver's clock reading, a whole second; its offset
    // from GPS time is in the ranges: each is the geometric range plus the
    // offset in light, less the satellite clock, plus the atmosphere.
    double d = 0.0;
    const AgpsTime stamp = sky.GpsTime(t);
    VlTimeDiffDouble(&set.time, &stamp, &d);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(set.time.nanoseconds, 0u);
    const navsky::Truth rx = sky.TruthAt(t);
    for (const navsky::Observation& o : now) {
        const double g[3] = {o.satPos[0] - rx.ecef[0], o.satPos[1] - rx.ecef[1], o.satPos[2] - rx.ecef[2]};
        EXPECT_NEAR(o.pseudorange - navsky::Norm(g) + kC * o.satClock - o.atmosphere, kC * rx.clockOffset, 0.05)
            << o.prn;
    }
}

TEST(NavSky, GpsTimeCrossesTheWeek)
{
    navsky::Sky sky;
    ASSERT_TRUE(sky.Open(kScenario, 2300, 604790.0));
    const AgpsTime a = sky.GpsTime(9.5), b = sky.GpsTime(10.25);
    EXPECT_EQ(a.week, 2300);
    EXPECT_EQ(a.seconds, 604799u);
    EXPECT_EQ(a.nanoseconds, 500000000u);
    EXPECT_EQ(b.week, 2301);
    EXPECT_EQ(b.seconds, 0u);
    EXPECT_EQ(b.nanoseconds, 250000000u);
}

// The aiding list from the truth state against the scenario's own signals.
class AidingSky : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sky_.Open(kScenario));
        sky_.SetMotion(45.0, {{0.0, 12.0, 0.0}, {200.0, 12.0, 0.0}});
        t_ = std::make_unique<VlTracking>();
        std::memset(t_.get(), 0, sizeof(VlTracking));
        pad_.assign(100000, 0);
        t_->workPad = pad_.data();
        t_->workPadSize = static_cast<uint32_t>(pad_.size());
        t_->predictedSatInfo = sky_.Prediction();
        t_->rotatingPrn = 1;
    }
    void StateAt(double t)
    {
        const navsky::Truth rx = sky_.TruthAt(t);
        std::copy(rx.ecef, rx.ecef + 3, t_->enuOriginEcef);
        t_->velTraject.e[VL_TRAJECT_VEL_NORTH] = rx.velNeu[0];
        t_->velTraject.e[VL_TRAJECT_VEL_EAST] = rx.velNeu[1];
        t_->velTraject.e[VL_TRAJECT_VEL_UP] = rx.velNeu[2];
        t_->clockBiasM = rx.clockOffset * kC;
        t_->clockDriftD = rx.clockDrift * kC;
        for (const navsky::Observation& o : sky_.Observe(t))
            t_->prnAtmosphericDelay[o.prn] = static_cast<float>(o.atmosphere);
    }
    navsky::Sky sky_;
    std::unique_ptr<VlTracking> t_;
    std::vector<uint8_t> pad_;
};

TEST_F(AidingSky, DopplerAndPseudoRangeOfEverySatellite)
{
    const double t = 60.0;
    StateAt(t);
    const auto obs = sky_.Observe(t);
    AgpsAiding list = {};
    const AgpsTime time = sky_.GpsTime(t);
    ASSERT_EQ(CalcAidingTracking(t_.get(), &time, 10.0 * std::numbers::pi / 180.0, &list, 10, 0, 0), 0);
    int matched = 0;
    for (int i = 0; i < list.count; ++i) {
        const AgpsAidingEntry& e = list.entries[i];
        for (const navsky::Observation& o : obs) {
            if (o.prn != e.prn) continue;
            ++matched;
            EXPECT_NEAR(e.doppler, o.doppler, 1.0) << int(e.prn);
            EXPECT_NEAR(e.pseudoRange, o.pseudorange, 5.0) << int(e.prn);
            EXPECT_NEAR(e.elevation / AGPS_AIDING_ELEVATION_PER_RAD * 180.0 / std::numbers::pi, o.elevationDeg, 0.05);
        }
    }
    // Every satellite the scenario shows above the mask is listed, and only those
    // (a satellite within a hair of the mask may fall either way).
    EXPECT_GE(matched + 1, static_cast<int>(obs.size()));
    EXPECT_EQ(matched, list.count);
}

TEST_F(AidingSky, TheCheapPredictionOfLaterEpochsStaysOnTheSignals)
{
    // Past the first epochs only the rotating satellite gets the full orbit;
    // the others are carried on from their previous states, second by second.
    double worstDoppler = 0.0, worstRange = 0.0;
    for (int k = 0; k < 60; ++k) {
        const double t = 30.0 + k;
        t_->epochCount = k;
        t_->rotatingPrn = static_cast<int16_t>(1 + k % 32);
        StateAt(t);
        AgpsAiding list = {};
        const AgpsTime time = sky_.GpsTime(t);
        ASSERT_EQ(CalcAidingTracking(t_.get(), &time, 10.0 * std::numbers::pi / 180.0, &list, 10, 0, 0), 0);
        for (const navsky::Observation& o : sky_.Observe(t)) {
            for (int i = 0; i < list.count; ++i) {
                if (list.entries[i].prn != o.prn) continue;
                worstDoppler = std::max(worstDoppler, std::fabs(list.entries[i].doppler - o.doppler));
                worstRange = std::max(worstRange, std::fabs(list.entries[i].pseudoRange - o.pseudorange));
            }
        }
    }
    EXPECT_LT(worstDoppler, 1.0);
    EXPECT_LT(worstRange, 5.0);
}

TEST_F(AidingSky, SeventeenSatellitesGiveCountSixteen)
{
    VlAgpsEphemerisCollection* c = sky_.Ephemerides();
    int kept = 0;
    for (int prn = 1; prn <= 32; ++prn) {
        if (c->records[prn].prn == 0) continue;
        if (kept < 17)
            ++kept;
        else
            std::memset(&c->records[prn], 0, sizeof c->records[prn]);
    }
    ASSERT_EQ(kept, 17);
    StateAt(10.0);
    AgpsAiding list;
    std::memset(&list, 0, sizeof list);
    const AgpsTime time = sky_.GpsTime(10.0);
    ASSERT_EQ(CalcAidingTracking(t_.get(), &time, -2.0, &list, 10, 0, 0), 0);
    EXPECT_EQ(list.count, 16);
    int written = 0;
    for (const AgpsAidingEntry& e : list.entries)
        if (e.prn != 0) ++written;
    EXPECT_EQ(written, 17);
}

}  // namespace
