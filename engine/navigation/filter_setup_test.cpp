// The start path of tracking on a constructed first epoch: the set-up
// state, then the fix output, as the navigation machine runs them.
#include "engine/navigation/filter_setup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/navigation/fix_output.h"
#include "engine/navigation/history_regression.h"
#include "engine/navigation/nav_history_slot.h"
#include "engine/navigation/pseudo_range.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/wgs84.h"

namespace {

// The speed of light in m/s turns the satellite clock terms, held in seconds, into metres. The
// next constant is the same speed per millisecond, the length at which the synthetic code ranges
// wrap.
constexpr double kC = 299792458.0;
constexpr double kM = 299792.458;

double Dist(const double* a, const double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The fixture builds one epoch whose true position, velocity and drift are known, so a test can
// compare the published fix with them. MakeEpoch has to run before Run, because SetUp leaves the
// satellite rows and the history empty.
class FirstEpoch : public testing::Test {
protected:
    void SetUp() override
    {
        t_ = std::make_unique<VlTracking>();
        std::memset(t_.get(), 0, sizeof(VlTracking));
        // The tracking block holds only a raw pointer into this vector, so pad_ must not be
        // resized once the pointer is set.
        pad_.assign(TrackingMngrMemSize() + kTrackingRankResultsMemSize, 0);
        t_->workPad = pad_.data();
        t_->workPadSize = static_cast<uint32_t>(pad_.size());
        t_->fixRecord = &fix_;
        t_->altitudeAidingMode = 1;
        t_->resetAllowed = 1;
        // This flag selects the start path; a successful run has to clear it, which the first test
        // checks.
        t_->filterInitPending = 1;
        t_->epochTime = {2300, 345600, 0};
        ASSERT_EQ(VlHistoryCreate(&history_, sizeof(NavHistorySlot), NAV_HISTORY_DEPTH), 0);
        t_->navHistory = history_;
        engine_.pTracking = t_.get();
        // Latitude and longitude are in radians and height in metres: 0.84 and 0.2 are about 48.1
        // and 11.5 degrees.
        const double lla[3] = {0.84, 0.2, 500.0};
        Lla2EcefC(lla, truth_);
    }
    void TearDown() override { VlHistoryDestroy(&history_); }

    // n satellites; the receiver moves at vel (north, east, up) with clock drift (m/s).
    void MakeEpoch(int n, const double* vel, double drift, double dopplerNoise = 0.0)
    {
        // The fixed seed repeats the same draws in each call. Elevation, azimuth and clock are
        // drawn satellite by satellite, so an epoch of six has the same sky as the first six of an
        // epoch of eight.
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> az(0.0, 2 * 3.141592653589793), el(0.25, 1.3), clk(-5e-4, 5e-4);
        double lla[3];
        Ecef2LlaC(truth_, lla);
        const double sl = std::sin(lla[0]), cl = std::cos(lla[0]), so = std::sin(lla[1]), co = std::cos(lla[1]);
        // This only rotates a north, east, up vector at the true position into ECEF axes; it adds
        // no origin, so it serves for velocities and for line-of-sight vectors alike.
        auto toEcef = [&](double nn, double ee, double uu, double* out) {
            out[0] = -sl * co * nn - so * ee + cl * co * uu;
            out[1] = -sl * so * nn + co * ee + cl * so * uu;
            out[2] = cl * nn + sl * uu;
        };
        double userVel[3];
        toEcef(vel[0], vel[1], vel[2], userVel);
        auto set = std::make_unique<NavHistorySlot>();
        std::memset(set.get(), 0, sizeof *set);
        set->results.time = t_->epochTime;
        set->results.count = static_cast<uint16_t>(n);
        for (int i = 0; i < n; ++i) {
            const double e = el(rng), a = az(rng), r = 2.2e7;
            double d[3];
            toEcef(r * std::cos(e) * std::cos(a), r * std::cos(e) * std::sin(a), r * std::sin(e), d);
            double* s = t_->rowSatEcefPos[i];
            for (int k = 0; k < 3; ++k) s[k] = truth_[k] + d[k];
            double* sv = t_->rowSatEcefVel[i];
            // These velocities follow no orbit. They only have to differ between satellites and be
            // the same ones that go into the range rate below.
            sv[0] = 1500.0 * std::sin(a + i);
            sv[1] = -2000.0 * std::cos(a);
            sv[2] = 900.0 * std::sin(2.0 * a);
            t_->rows.satClockTerm[i] = clk(rng);
            // The pseudorange is distance minus satellite clock plus a receiver clock offset of
            // 123456 m. With a clock term of 1e-4 s it is 22000000 - 29979.2 + 123456 = 22093476.8
            // m; taking off 73 whole milliseconds leaves a code range of about 208627.3 m.
            const double pr = Dist(s, truth_) - t_->rows.satClockTerm[i] * kC + 123456.0;
            double code = std::fmod(pr, kM);
            if (code < 0) code += kM;
            // The disturbance alternates in sign and grows with the index: a noise of 3 gives -3,
            // +6, -9 m/s and so on, which no single velocity and drift can explain.
            double rate = drift + dopplerNoise * ((i % 2) != 0 ? 1.0 : -1.0) * (i + 1);
            // Adds the relative velocity along the unit vector to the satellite, so a growing
            // distance gives a positive rate.
            for (int k = 0; k < 3; ++k) rate += d[k] / r * (sv[k] - userVel[k]);
            TrackUtilEntry& en = t_->rows.entries[i];
            en.range = static_cast<float>(code);
            en.rangeRate = static_cast<float>(rate);
            en.snr = 42.0f;
            en.kind = 1;
            en.prn = static_cast<uint8_t>(i + 1);
            t_->rows.prnList[i] = static_cast<int16_t>(i + 1);
            t_->rows.elevation[i] = e * 57.29577951308232;
            set->results.measurements[i].prn = static_cast<uint8_t>(i + 1);
            set->results.measurements[i].snr = 42.0f;
            set->results.measurements[i].doppler = static_cast<float>(rate / kDopplerToRangeRate);
        }
        t_->rows.count = t_->rows.usedCount = static_cast<int16_t>(n);
        VlHistoryPush(history_, set.get(), sizeof *set);
        // A prior 2 km away, as the preparation leaves it.
        const double prior[3] = {truth_[0] + 1200.0, truth_[1] - 900.0, truth_[2] + 1300.0};
        std::copy(prior, prior + 3, t_->enuOriginEcef);
        Ecef2LlaC(prior, t_->enuOriginLla);
        for (int i = 0; i < n; ++i) {
            // The local rows are relative to the prior, not to the truth, so the set-up has to
            // find the offset of about 1985 m itself.
            Ecef2EnuCoord(t_->rowSatEcefPos[i], prior, t_->rowSatLocalPos[i]);
            // The conversion takes a point and an origin. Passing the prior plus the velocity as
            // the point makes the origin cancel and leaves the velocity rotated into local axes.
            const double tip[3] = {prior[0] + t_->rowSatEcefVel[i][0], prior[1] + t_->rowSatEcefVel[i][1],
                                   prior[2] + t_->rowSatEcefVel[i][2]};
            Ecef2EnuCoord(tip, prior, t_->rowSatLocalVel[i]);
        }
    }

    // The set-up's result is passed on as the previous result of the output state, so a failure
    // there also shows in the published fix.
    int32_t Run()
    {
        const int32_t rc = TrackingNavSolutionInit(nullptr, &engine_, 0);
        return TrackingNavSolutionManagerTerminate(nullptr, &engine_, rc);
    }

    std::unique_ptr<VlTracking> t_;
    std::vector<uint8_t> pad_;
    VlHistory* history_ = nullptr;
    VlNavEngineFields engine_ = {};
    NavFixRecord fix_ = {};
    double truth_[3];
};

}  // namespace

TEST_F(FirstEpoch, MovingReceiverGetsPositionVelocityAndDops)
{
    const double vel[3] = {8.0, -5.0, 0.3};
    MakeEpoch(8, vel, 35.0);
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(fix_.status, 0u);
    const double p[3] = {fix_.ecefX, fix_.ecefY, fix_.ecefZ};
    EXPECT_LT(Dist(p, truth_), 10.0);
    EXPECT_NEAR(fix_.velNorth, 8.0, 0.2);
    EXPECT_NEAR(fix_.velEast, -5.0, 0.2);
    EXPECT_NEAR(fix_.velUp, 0.3, 0.2);
    EXPECT_GT(fix_.hdop, 0.3);
    EXPECT_LT(fix_.hdop, 10.0);
    EXPECT_GT(fix_.pdop, fix_.hdop);
    EXPECT_GT(fix_.vdop, 0.0);
    EXPECT_GT(fix_.accuracyHorizontal, 0.0f);
    EXPECT_GT(fix_.accuracy3d, 0.0f);
    EXPECT_EQ(fix_.satsUsed, 8);
    EXPECT_EQ(fix_.usedPrns[7], 8);
    // atan2(north, east) counts from east towards north, while a heading counts from north towards
    // east. Here atan2(8, -5) is about 122 degrees, and 90 - 122 + 360 gives a heading of about
    // 328.
    EXPECT_NEAR(fix_.heading, 90.0 - std::atan2(8.0, -5.0) * 57.29577951308232 + 360.0, 1.0);
    EXPECT_EQ(t_->filterInitPending, 0);
    EXPECT_EQ(engine_.fixValidSinceStandby, 1);
    EXPECT_EQ(t_->lsqStartFlag, 1);
    EXPECT_NEAR(t_->velTraject.e[VL_TRAJECT_DRIFT], 35.0, 0.2);
}

TEST_F(FirstEpoch, StandingReceiverReportsZeroVelocity)
{
    const double vel[3] = {0.0, 0.0, 0.0};
    MakeEpoch(7, vel, -12.0);
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(fix_.status, 0u);
    // The comparison is exact: a small residual velocity from the solution would fail, so the
    // output has to report a true zero even though the clock drifts at -12 m/s.
    EXPECT_EQ(fix_.velNorth, 0.0);
    EXPECT_EQ(fix_.velEast, 0.0);
    EXPECT_EQ(fix_.velUp, 0.0);
    EXPECT_EQ(fix_.heading, 0.0);  // standing: direction 90, course 0
    const double p[3] = {fix_.ecefX, fix_.ecefY, fix_.ecefZ};
    EXPECT_LT(Dist(p, truth_), 10.0);
}

TEST_F(FirstEpoch, UntrustedVelocityFallsBackToTheRegression)
{
    const double vel[3] = {8.0, -5.0, 0.0};
    MakeEpoch(8, vel, 0.0, 3.0);  // Dopplers that disagree by metres per second
    EXPECT_EQ(Run(), -6);
    EXPECT_EQ(t_->regressionFallback, 1);
    EXPECT_EQ(t_->velQuality, 10.0);
    EXPECT_EQ(t_->regressionCounters[0], 3);
    EXPECT_EQ(fix_.status, NAV_FIX_STATUS_NO_FIX);
    EXPECT_EQ(fix_.fixFlags & NAV_FIX_FLAG_REGRESSION, NAV_FIX_FLAG_REGRESSION);
    EXPECT_EQ(t_->fixAccuracy, NAV_FIX_ACCURACY_FAILED);
}

TEST_F(FirstEpoch, FailedRunNeverPublishesAValidFix)
{
    const double vel[3] = {1.0, 1.0, 0.0};
    MakeEpoch(6, vel, 0.0);
    // The set-up itself must succeed here, otherwise the failure status below would prove nothing
    // about an error that comes from a later state.
    ASSERT_EQ(TrackingNavSolutionInit(nullptr, &engine_, 0), 0);
    // A later state failed: the output gives the failure status and -6.
    EXPECT_EQ(TrackingNavSolutionManagerTerminate(nullptr, &engine_, -6), -6);
    EXPECT_EQ(fix_.status, NAV_FIX_STATUS_NO_FIX);
    EXPECT_EQ(t_->fixAccuracy, NAV_FIX_ACCURACY_FAILED);
    EXPECT_EQ(engine_.fixValidSinceStandby, 0);
}

// A value equal to its limit passes and the sign does not matter. An offending velocity, position
// or acceleration is set to zero as well as refused, while an offending drift is refused but keeps
// its value.
TEST(TrajectoryValidity, LimitsAreStrict)
{
    struct Case {
        uint32_t element;
        double value;
        int32_t want;
        bool zeroed;
    } cases[] = {{VL_TRAJECT_VEL_EAST, 800.0, 0, false}, {VL_TRAJECT_VEL_EAST, 800.1, -6, true},
                 {VL_TRAJECT_NORTH, 5000.0, 0, false},   {VL_TRAJECT_UP, -5000.5, -6, true},
                 {VL_TRAJECT_ACC_UP, 801.0, -6, true},   {VL_TRAJECT_DRIFT, 900.0, -6, false}};
    for (const auto& c : cases) {
        VlUserPosTraject p{};
        // A start value of one lies inside the limits and differs from zero, so a zero found
        // afterwards can only come from the check.
        for (double& v : p.e) v = 1.0;
        p.e[c.element] = c.value;
        EXPECT_EQ(CheckUserPosEnuValidity(&p), c.want) << c.element;
        EXPECT_EQ(p.e[c.element] == 0.0, c.zeroed) << c.element;
    }
    // 100 m/s passes the 800 m/s limit of the other check by far, yet this one refuses it.
    VlUserPosTraject fast{};
    fast.e[VL_TRAJECT_VEL_NORTH] = 100.0;
    EXPECT_EQ(CheckUserRVVELValidity(&fast), -6);
}
