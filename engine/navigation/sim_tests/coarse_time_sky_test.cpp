// The coarse-time fix on the simulated sky: a receiver whose clock, and so
// its time, is seconds off; its satellite states predicted at that wrong
// time, its code phases and range rates observed by the simulator at the
// true time; at several places and with seeded noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/navigation/coarse_time.h"
#include "engine/navigation/sim_tests/first_fix_places.h"
#include "engine/navigation/sim_tests/nav_sky.h"
#include "engine/navigation/testing/coarse_time_sky.h"

namespace {

constexpr double kTrue = 60.0;  // s after the start

class CoarseTimeOnSimulatedSky : public testing::Test, protected ctsky::Context {
protected:
    // off: true time minus the receiver's time (s) at the start, so a clock
    // offset of -off: its code phases and its time share the one clock.
    void Open(ffplaces::Place place, double off)
    {
        place.clockOffset = -off;
        sky_ = ffplaces::OpenAt(place);
        ASSERT_NE(sky_, nullptr);
        truth_ = sky_->TruthAt(kTrue);
    }

    // noise: range sigma (m). The ranges come corrected for the atmosphere,
    // as the preparation hands them over.
    void Build(size_t sats, double noise = 0.0, uint32_t seed = 1)
    {
        double ref[3];
        ctsky::ReferenceEast(truth_.ecef, truth_.lla[1], ref);
        // What the receiver's clock reads, taken for GPS time.
        const double assumed = kTrue + truth_.clockOffset;
        const std::vector<navsky::Observation> now = sky_->Observe(kTrue);
        const std::vector<navsky::Observation> at = sky_->Observe(assumed);
        const std::vector<navsky::Observation> later = sky_->Observe(assumed + 0.5);
        const std::vector<uint8_t> visible = ffplaces::Highest(now, 10.0);
        ASSERT_GE(visible.size(), sats);
        std::mt19937 gen(seed);
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<ctsky::Row> rows;
        for (size_t i = 0; i < sats; ++i) {
            const navsky::Observation* o = ffplaces::Find(now, visible[i]);
            const navsky::Observation* a = ffplaces::Find(at, visible[i]);
            const navsky::Observation* b = ffplaces::Find(later, visible[i]);
            ASSERT_TRUE(o != nullptr && a != nullptr && b != nullptr);
            ctsky::Row row = {};
            row.prn = visible[i];
            for (int k = 0; k < 3; ++k) {
                row.pos[k] = a->satPos[k];
                row.vel[k] = (b->satPos[k] - a->satPos[k]) / 0.5;
            }
            row.clock = a->satClock;
            row.pseudoRange = o->pseudorange - o->atmosphere + noise * gauss(gen);
            row.rangeRate = o->rangeRate;
            rows.push_back(row);
        }
        LoadRows(rows, ref, sky_->GpsTime(assumed));
        expected_ = -truth_.clockOffset;
    }

    double Error(const double* p) const
    {
        const double d[3] = {p[0] - truth_.ecef[0], p[1] - truth_.ecef[1], p[2] - truth_.ecef[2]};
        return navsky::Norm(d);
    }

    std::unique_ptr<navsky::Sky> sky_;
    navsky::Truth truth_ = {};
    double expected_ = 0.0;  // s, the correction that brings the epoch time to GPS time
};

// The clock offset is set by each test.
const ffplaces::Place kPlaces[] = {
    {40.015, -105.27, 2300, 345600.0, 0.0, 0.5},
    {-33.9, 18.4, 2300, 400000.0, 0.0, -0.8},
    {64.13, -21.9, 2310, 86400.0, 0.0, 1.2},
};

TEST_F(CoarseTimeOnSimulatedSky, SecondsOffTimeIsFoundToTheMillisecond)
{
    for (const ffplaces::Place& place : kPlaces) {
        for (double off : {-2.0, -1.2345, 0.3, 2.0}) {
            SCOPED_TRACE(testing::Message() << place.latDeg << " " << off);
            ASSERT_NO_FATAL_FAILURE(Open(place, off));
            ASSERT_NO_FATAL_FAILURE(Build(8));
            double time = 0.0, heading = 0.0;
            ASSERT_GE(FindCoarseTimeFFix(&engine_, &t_->kalmanCovariances, &t_->kalmanMatrices, &time, &heading), 0);
            EXPECT_NEAR(time, expected_, 0.5e-3);
            EXPECT_LT(Error(t_->enuOriginEcef), 2.0);
            ReportOffBoardResult(t_.get(), &fix_, time, heading);
            EXPECT_EQ(fix_.status, NAV_FIX_STATUS_VALID);
            EXPECT_EQ(fix_.satsUsed, 8);
            EXPECT_NEAR(fix_.altitude, 0.0, 5.0);
        }
    }
}

TEST_F(CoarseTimeOnSimulatedSky, NoisyRangesOfEightSatellites)
{
    for (const ffplaces::Place& place : kPlaces) {
        ASSERT_NO_FATAL_FAILURE(Open(place, 1.7));
        for (uint32_t seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(testing::Message() << place.latDeg << " seed " << seed);
            ASSERT_NO_FATAL_FAILURE(Build(8, 5.0, seed));
            double time = 0.0, heading = 0.0;
            ASSERT_GE(FindCoarseTimeFFix(&engine_, &t_->kalmanCovariances, &t_->kalmanMatrices, &time, &heading), 0);
            EXPECT_LT(Error(t_->enuOriginEcef), 50.0);
            // 5 m over range rates of a few hundred m/s: tens of milliseconds.
            EXPECT_NEAR(time, expected_, 0.05);
        }
    }
}

TEST_F(CoarseTimeOnSimulatedSky, FourSatellitesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(Open(kPlaces[0], 1.0));
    ASSERT_NO_FATAL_FAILURE(Build(4));
    double p[3];
    std::memcpy(p, t_->enuOriginEcef, sizeof p);
    double bias = 0.0, spread = 0.0, time = 0.0, tq[2] = {};
    EXPECT_EQ(SolveFirstFixCoarseTime(t_.get(), &t_->kalmanMatrices, &t_->kalmanCovariances, nullptr, 0, p, &bias,
                                      &spread, &time, tq),
              -6);
    double heading = 0.0;
    EXPECT_EQ(FindCoarseTimeFFix(&engine_, &t_->kalmanCovariances, &t_->kalmanMatrices, &time, &heading), -6);
}

TEST_F(CoarseTimeOnSimulatedSky, FortySecondsOffDoesNotConverge)
{
    for (const ffplaces::Place& place : kPlaces) {
        SCOPED_TRACE(place.latDeg);
        ASSERT_NO_FATAL_FAILURE(Open(place, 40.0));
        ASSERT_NO_FATAL_FAILURE(Build(8));
        double p[3];
        std::memcpy(p, t_->enuOriginEcef, sizeof p);
        double bias = 0.0, spread = 0.0, time = 0.0, tq[2] = {};
        SolveFirstFixCoarseTime(t_.get(), &t_->kalmanMatrices, &t_->kalmanCovariances, nullptr, 0, p, &bias, &spread,
                                &time, tq);
        // No time step was taken; the last step tried lies beyond the 30-s limit.
        EXPECT_EQ(time, 0.0);
        EXPECT_GT(std::fabs(tq[1]), 30.0);
        ASSERT_NO_FATAL_FAILURE(Build(8));
        double heading = 0.0;
        EXPECT_EQ(FindCoarseTimeFFix(&engine_, &t_->kalmanCovariances, &t_->kalmanMatrices, &time, &heading), -6);
    }
}

}  // namespace
