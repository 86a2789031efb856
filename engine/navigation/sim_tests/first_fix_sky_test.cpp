// The first fix without aiding on the simulated sky: receivers on the
// ellipsoid at several places and times, observed by the simulator (its own
// orbits, clocks and atmosphere), fixed from nothing but the satellites.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/navigation/first_fix_autonomous.h"
#include "engine/navigation/sim_tests/first_fix_places.h"
#include "engine/navigation/sim_tests/nav_sky.h"
#include "engine/navigation/testing/first_fix_handover.h"

namespace {

using navsky::kC;

constexpr double kTRef = 60.0;  // s after the start
constexpr double kMinElevationDeg = 15.0;

// The sky as the handover builder reads it, each epoch observed once.
class SimView {
public:
    explicit SimView(navsky::Sky* pSky) : sky_(pSky) {}

    ffhand::SkyView View()
    {
        return {
            [this](uint8_t prn, double t) { return Of(prn, t).pseudorange; },
            [this](uint8_t prn, double t) { return Of(prn, t).doppler; },
            [this](double t) { return ffplaces::Stamp(*sky_, t); },
        };
    }

private:
    const navsky::Observation& Of(uint8_t prn, double t)
    {
        auto it = epochs_.find(t);
        if (it == epochs_.end()) it = epochs_.emplace(t, sky_->Observe(t)).first;
        const navsky::Observation* o = ffplaces::Find(it->second, prn);
        EXPECT_NE(o, nullptr) << "PRN " << int(prn) << " not in view";
        return o != nullptr ? *o : missing_;
    }

    navsky::Sky* sky_;
    std::map<double, std::vector<navsky::Observation>> epochs_;
    navsky::Observation missing_ = {};
};

struct FixCase {
    ffplaces::Place place;
    std::vector<size_t> pick;  // indices into the PRNs above 15 degrees, highest first
    double maxError;           // m
};

// Errors come from the satellite states, which the first fix predicts from
// the Earth's centre, and from the atmosphere it does not model (tens of
// metres here); with three satellites the ellipsoid row carries the height.
TEST(FirstFixOnSimulatedSky, FixesOnTheEllipsoidFromThreeFourAndSixSatellites)
{
    const ffplaces::Place boulder = {40.015, -105.27, 2300, 345600.0, 1e-4, 0.5};
    const ffplaces::Place capeTown = {-33.9, 18.4, 2300, 400000.0, -2.5e-4, -0.8};
    const ffplaces::Place tokyo = {35.68, 139.77, 2310, 86400.0, 4e-4, 1.2};
    const ffplaces::Place quito = {-0.18, -78.47, 2295, 518400.0, 7e-5, 0.2};
    const FixCase cases[] = {
        {boulder, {0, 1, 3}, 300.0},  {boulder, {0, 1, 2, 3}, 200.0},     {boulder, {0, 1, 2, 3, 4, 5}, 100.0},
        {capeTown, {0, 1, 3}, 300.0}, {capeTown, {0, 1, 2, 3}, 200.0},    {capeTown, {0, 1, 2, 3, 4, 5}, 100.0},
        {tokyo, {0, 1, 2, 3}, 200.0}, {tokyo, {0, 1, 2, 3, 4, 5}, 100.0}, {quito, {0, 1, 2, 3, 4, 5}, 100.0},
    };
    for (const FixCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.place.latDeg << " " << c.place.lonDeg << " " << c.pick.size());
        std::unique_ptr<navsky::Sky> sky = ffplaces::OpenAt(c.place);
        ASSERT_NE(sky, nullptr);
        const std::vector<uint8_t> above = ffplaces::Highest(sky->Observe(kTRef), kMinElevationDeg);
        std::vector<uint8_t> prns;
        for (size_t i : c.pick) {
            ASSERT_LT(i, above.size());
            prns.push_back(above[i]);
        }
        SimView view(sky.get());
        ffhand::Handover h;
        ffhand::Build(prns, view.View(), kTRef, &h);
        const ffhand::Outcome o =
            ffhand::Run(&h, sky->Prediction(), NavFirstFixAutonomous_MemSize(), 5.0 * std::numbers::pi / 180.0);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.fix.status, NAV_FIX_STATUS_VALID);
        EXPECT_EQ(o.fix.satsUsed, static_cast<int16_t>(prns.size()));
        EXPECT_EQ(o.failureBits, 0u);
        const navsky::Truth truth = sky->TruthAt(kTRef);
        const double p[3] = {o.fix.ecefX, o.fix.ecefY, o.fix.ecefZ};
        const double d[3] = {p[0] - truth.ecef[0], p[1] - truth.ecef[1], p[2] - truth.ecef[2]};
        EXPECT_LT(navsky::Norm(d), c.maxError);
        // The receiver's clock offset, less the 20-ms convention of the sync
        // counts; the atmosphere's common part moves it by tens of metres.
        EXPECT_NEAR(o.fix.clockBias, truth.clockOffset - 0.02, (c.maxError + 50.0) / kC * 2.0);
        // Drift in Hz: the receiver's frequency error at L1, sign of the Doppler.
        EXPECT_NEAR(o.fix.clockDrift, -truth.clockDrift * navsky::kL1, 5.0);
        EXPECT_EQ(o.used, prns.size());
        for (size_t i = 0; i < prns.size(); ++i) EXPECT_EQ(o.fix.usedPrns[i], prns[i]);
    }
}

TEST(FirstFixOnSimulatedSky, StaleMeasurementsAndTwoSatellitesAreRejected)
{
    const ffplaces::Place places[] = {{40.015, -105.27, 2300, 345600.0, 1e-4, 0.5},
                                      {-33.9, 18.4, 2300, 400000.0, -2.5e-4, -0.8}};
    for (const ffplaces::Place& place : places) {
        SCOPED_TRACE(place.latDeg);
        std::unique_ptr<navsky::Sky> sky = ffplaces::OpenAt(place);
        ASSERT_NE(sky, nullptr);
        const std::vector<uint8_t> above = ffplaces::Highest(sky->Observe(kTRef), kMinElevationDeg);
        ASSERT_GE(above.size(), 4u);
        const std::vector<uint8_t> prns = {above[0], above[1], above[2], above[3]};
        SimView view(sky.get());
        for (double offset : {901.0, -901.0, 899.0}) {
            // One of three satellites measured that far from the fix time: past
            // 900 s it is dropped and two are left.
            ffhand::Handover h;
            ffhand::Build({prns[0], prns[1], prns[2]}, view.View(), kTRef, &h);
            h.measTimes[prns[1] - 1] = ffplaces::Stamp(*sky, kTRef - offset);
            const ffhand::Outcome o =
                ffhand::Run(&h, sky->Prediction(), NavFirstFixAutonomous_MemSize(), 5.0 * std::numbers::pi / 180.0);
            if (std::fabs(offset) < 900.0) {
                EXPECT_EQ(o.rc, 0);
                EXPECT_EQ(o.fix.satsUsed, 3);
                continue;
            }
            EXPECT_EQ(o.rc, -6) << offset;
            EXPECT_EQ(o.failureBits, kFfFailStates);
            EXPECT_EQ(o.fix.ecefX, 0.0);  // nothing published
            EXPECT_EQ(h.meas.measurements[1].snr, 0.0f);
        }
        {
            ffhand::Handover h;
            ffhand::Build({prns[0], prns[3]}, view.View(), kTRef, &h);
            const ffhand::Outcome o =
                ffhand::Run(&h, sky->Prediction(), NavFirstFixAutonomous_MemSize(), 5.0 * std::numbers::pi / 180.0);
            EXPECT_EQ(o.rc, -6);
            EXPECT_EQ(o.failureBits, kFfFailStates);
            EXPECT_EQ(o.fix.ecefX, 0.0);  // nothing published
        }
    }
}

}  // namespace
