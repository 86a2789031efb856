// The velocity filter against a plain Kalman filter written here from the
// textbook equations (x = F x, P = F P F' + Q, K = P H' (H P H' + R)^-1),
// and its edge cases.
#include "engine/navigation/velocity_kalman.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/navigation/measurement_gates.h"
#include "engine/navigation/testing/plain_kalman.h"
#include "engine/navigation/tracking_hooks.h"
#include "engine/navigation/tracking_kalman.h"

namespace {

using plain_kalman::Inverse;
using plain_kalman::Mat;
using plain_kalman::Mul;
using plain_kalman::T;
using plain_kalman::Transition;
using plain_kalman::Zeros;
// Tests the velocity filter on simulated epochs whose true velocity and drift are known. Build
// fills the context with satellites, covariances and a starting trajectory slightly off the truth.
// Reference computes the expected state and covariance from the same start, and Run calls the
// filter, which overwrites that start. A test therefore calls Build first, changes inputs or calls
// Reference next, and calls Run last. The edge cases check return codes, outputs and the
// trajectory without the reference.
constexpr int N = plain_kalman::kStates;

struct Satellite {
    double pos[3];  // north, east, up relative to the origin, m
    double vel[3];  // m/s
    // Kept in double here, while the filter receives it rounded to float.
    double rate;    // measured range rate, m/s
};

// A context with n satellites around a receiver moving at vel (north, east,
// up) with drift, laid out as the set-up leaves it.
class VelocityFilter : public testing::Test {
protected:
    // The filter alone: no bookkeeping steps between its updates.
    void SetUp() override
    {
        // The hooks are global, so they are saved here and put back in TearDown; otherwise the
        // cleared table would leak into other tests of the same program.
        saved_ = gVlTrackingHooks;
        gVlTrackingHooks = VlTrackingHooks{};
    }
    void TearDown() override { gVlTrackingHooks = saved_; }

    // Builds one epoch; n may be 0. A nonzero rateError is added to even rows and subtracted from
    // odd ones, so with eight satellites the errors cancel in the median yet each row is far off.
    void Build(int n, const double* vel, double drift, double dt, uint64_t seed, double rateError = 0.0)
    {
        t_ = std::make_unique<VlTracking>();
        std::memset(t_.get(), 0, sizeof(VlTracking));
        std::mt19937_64 rng(seed);
        // Elevations from 0.2 to 1.4 rad, about 11 to 80 degrees, keep every satellite above the
        // horizon.
        std::uniform_real_distribution<double> az(0.0, 6.283185307179586), el(0.2, 1.4), sv(-800.0, 800.0);
        std::normal_distribution<double> noise(0.0, 0.05);
        sats_.clear();
        t_->rows.count = t_->rows.usedCount = static_cast<int16_t>(n);
        for (int i = 0; i < n; ++i) {
            const double e = el(rng), a = az(rng), r = 2.2e7;
            Satellite s = {{r * std::cos(e) * std::cos(a), r * std::cos(e) * std::sin(a), r * std::sin(e)},
                           {sv(rng), sv(rng), sv(rng)},
                           0.0};
            double u[3];
            const double len = std::sqrt(s.pos[0] * s.pos[0] + s.pos[1] * s.pos[1] + s.pos[2] * s.pos[2]);
            for (int k = 0; k < 3; ++k) u[k] = s.pos[k] / len;
            // The relative velocity along the line of sight, seen from the origin, plus drift and
            // noise. A satellite moving away gives a positive rate.
            s.rate = (u[0] * (s.vel[0] - vel[0]) + u[1] * (s.vel[1] - vel[1]) + u[2] * (s.vel[2] - vel[2])) + drift +
                     noise(rng) + (i % 2 == 0 ? rateError : -rateError);
            sats_.push_back(s);
            // Rows are indexed from 0 but satellite states by PRN, so row 0 belongs to
            // epochSatStates[1].
            const uint8_t prn = static_cast<uint8_t>(i + 1);
            t_->rows.entries[i].prn = prn;
            t_->rows.entries[i].rangeRate = static_cast<float>(s.rate);
            t_->rows.entries[i].snr = 45.0f;
            t_->rows.prnList[i] = prn;
            t_->epochSatStates[prn].prn = prn;
            std::memcpy(t_->rowSatLocalPos[i], s.pos, sizeof s.pos);
            std::memcpy(t_->rowSatLocalVel[i], s.vel, sizeof s.vel);
        }
        const int m = std::max(n, 4);
        ASSERT_EQ(VlTrackingLayoutCovariances(&t_->kalmanCovariances, m), 0);
        ASSERT_EQ(VlTrackingLayoutPass(&t_->kalmanMatrices, 2 * m + 1, m), 0);
        TrackKalmanCovariances& c = t_->kalmanCovariances;
        MzeroD(c.Pv, N, N);
        MzeroD(c.Qv, N, N);
        MzeroD(c.Rv, m + 1, m + 1);
        MzeroD(t_->kalmanMatrices.F, N, N);
        // The pass does not set the transition matrix itself, so it has to be in place before Run.
        SetFmat(&t_->kalmanMatrices, dt);
        // A random symmetric positive-definite P: A A' + I.
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        Mat a = Zeros(N, N);
        for (auto& row : a)
            for (double& v : row) v = u(rng);
        const Mat p = Mul(a, T(a));
        // A separate copy is kept because the filter overwrites Pv, and the reference needs the
        // covariance from before the update.
        P0_ = p;
        for (int i = 0; i < N; ++i) {
            P0_[i][i] += 1.0;
            // The plain matrices count from 0 and the filter's from 1, hence the shift by one.
            for (int j = 0; j < N; ++j) c.Pv[i + 1][j + 1] = P0_[i][j];
        }
        Q_ = Zeros(N, N);
        // The entries run from 0.01 to 0.12, all different, so mixing up two states would show in
        // the covariance.
        for (int i = 0; i < N; ++i) Q_[i][i] = 0.01 * (i + 1);
        for (int i = 0; i < N; ++i) c.Qv[i + 1][i + 1] = Q_[i][i];
        // Last epoch's trajectory: a little off the truth.
        traj_ = VlUserPosTraject{};
        // For a truth of (6, -8, 0) the filter starts at (6.3, -8.2, 0), close enough for every
        // row to pass the gates. The position stays at the origin, where the satellites were
        // simulated from.
        traj_.e[VL_TRAJECT_VEL_NORTH] = vel[0] + 0.3;
        traj_.e[VL_TRAJECT_VEL_EAST] = vel[1] - 0.2;
        traj_.e[VL_TRAJECT_VEL_UP] = vel[2];
        traj_.e[VL_TRAJECT_ACC_NORTH] = 0.05;
        traj_.e[VL_TRAJECT_CLOCK_BIAS] = 100.0;
        traj_.e[VL_TRAJECT_DRIFT] = drift - 0.4;
        dt_ = dt;
        t_->filterEpochCount = 5;
    }

    // The reference update of the same epoch.
    void Reference(double sigma, std::vector<double>* pX, Mat* pP) const
    {
        const VlUserPosTraject& j = traj_;
        // Reorders the record to the filter's state: east before north, and drift before drift
        // rate, which the record stores the other way round.
        const std::vector<double> x0 = {
            j.e[VL_TRAJECT_EAST],       j.e[VL_TRAJECT_VEL_EAST],  j.e[VL_TRAJECT_ACC_EAST],
            j.e[VL_TRAJECT_NORTH],      j.e[VL_TRAJECT_VEL_NORTH], j.e[VL_TRAJECT_ACC_NORTH],
            j.e[VL_TRAJECT_UP],         j.e[VL_TRAJECT_VEL_UP],    j.e[VL_TRAJECT_ACC_UP],
            j.e[VL_TRAJECT_CLOCK_BIAS], j.e[VL_TRAJECT_DRIFT],     j.e[VL_TRAJECT_DRIFT_RATE]};
        const Mat f = Transition(dt_);
        Mat x = Zeros(N, 1);
        for (int i = 0; i < N; ++i) x[i][0] = x0[i];
        const Mat xp = Mul(f, x);
        Mat pp = Mul(Mul(f, P0_), T(f));
        for (int i = 0; i < N; ++i) pp[i][i] += Q_[i][i];
        const int m = static_cast<int>(sats_.size());
        Mat h = Zeros(m, N), nu = Zeros(m, 1), r = Zeros(m, m);
        for (int i = 0; i < m; ++i) {
            const Satellite& s = sats_[i];
            // The state is east first, so north is xp[3] and east is xp[0], while the satellite
            // position is north first.
            const double d[3] = {s.pos[0] - xp[3][0], s.pos[1] - xp[0][0], s.pos[2] - xp[6][0]};
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            const double eN = d[0] / len, eE = d[1] / len, eU = d[2] / len;
            // Moving towards a satellite lowers its range rate, hence the minus signs: 1 m/s east
            // with the satellite due east changes the rate by -1.
            h[i][1] = -eE;
            h[i][4] = -eN;
            h[i][7] = -eU;
            h[i][10] = 1.0;
            // The cast repeats the rounding in Build. Near 800 m/s it can amount to 3e-5, more
            // than the 1e-6 velocity tolerance in double. The satellite's own motion is taken out
            // here, so H covers only the receiver.
            const double z =
                static_cast<double>(static_cast<float>(s.rate)) - (eN * s.vel[0] + eE * s.vel[1] + eU * s.vel[2]);
            double hx = 0.0;
            for (int k = 0; k < N; ++k) hx += h[i][k] * xp[k][0];
            nu[i][0] = z - hx;
            // One sigma serves all rows because Build gives each satellite the same SNR.
            r[i][i] = sigma * sigma;
        }
        std::vector<double> diag(r.size());
        for (size_t i = 0; i < r.size(); ++i) diag[i] = r[i][i];
        plain_kalman::Update(xp, pp, h, nu, diag, pX, pP);
    }

    // Without a pad the filter gets a null cursor and zero bytes and works in double; with one it
    // can use the float kernels. The call changes traj_ and Pv, so copy what is needed from
    // before.
    int32_t Run(VlVelFilterOut* pOut, bool withPad)
    {
        double sort[60] = {};
        double gate = 0.0;
        VlWorkPad pad = {};
        if (withPad) {
            pad_.assign(1 << 16, 0);
            pad = {.cursor = pad_.data(), .remaining = static_cast<uint32_t>(pad_.size())};
        }
        return RunKalmanENU_V(pad, t_.get(), &t_->kalmanCovariances, &t_->kalmanMatrices, &traj_, &t_->rows, 5, sort,
                              &gate, pOut);
    }

    std::unique_ptr<VlTracking> t_;
    std::vector<Satellite> sats_;
    Mat P0_, Q_;
    VlUserPosTraject traj_ = {};
    double dt_ = 1.0;
    std::vector<uint8_t> pad_;
    VlTrackingHooks saved_ = {};
};

}  // namespace

TEST_F(VelocityFilter, MatchesAnIndependentKalmanUpdateInBothPrecisions)
{
    const double vel[3] = {6.0, -8.0, 0.0};  // 10 m/s: SNR 45 gives sigma 0.1 x 1.0 + 0.4
    for (const bool withPad : {false, true}) {
        for (uint64_t seed : {1u, 2u, 3u}) {
            // A trace of 102 means seed 2 with the pad, and 2 means the same seed without it.
            SCOPED_TRACE(seed + (withPad ? 100 : 0));
            Build(8, vel, 30.0, 1.0, seed);
            std::vector<double> x;
            Mat p;
            // Must come before Run, which replaces the trajectory the reference starts from. The
            // 0.5 is the sigma worked out above.
            Reference(0.5, &x, &p);
            VlVelFilterOut out = {};
            ASSERT_EQ(Run(&out, withPad), 0);
            EXPECT_EQ(out.rejected[0], 0);
            EXPECT_EQ(out.rowsUsed, 8);
            // The float kernels agree to about 1e-5 relative.
            const double tol = withPad ? 2e-4 : 1e-7;
            EXPECT_NEAR(traj_.e[VL_TRAJECT_VEL_EAST], x[1], tol * 10.0);
            EXPECT_NEAR(traj_.e[VL_TRAJECT_VEL_NORTH], x[4], tol * 10.0);
            EXPECT_NEAR(traj_.e[VL_TRAJECT_VEL_UP], x[7], tol * 10.0);
            EXPECT_NEAR(traj_.e[VL_TRAJECT_DRIFT], x[10], tol * 30.0);
            EXPECT_NEAR(traj_.e[VL_TRAJECT_ACC_NORTH], x[5], tol * 10.0);
            // Terms off the diagonal can be close to zero, where a purely relative limit would
            // vanish, so the limit also scales with the two variances.
            for (int i = 0; i < N; ++i)
                for (int j = 0; j < N; ++j)
                    EXPECT_NEAR(t_->kalmanCovariances.Pv[i + 1][j + 1], p[i][j],
                                tol * (std::fabs(p[i][j]) + std::sqrt(std::fabs(p[i][i] * p[j][j]))))
                        << i << "," << j;
            // And the update lands near the truth.
            EXPECT_NEAR(traj_.e[VL_TRAJECT_VEL_NORTH], vel[0], 0.15);
            EXPECT_NEAR(traj_.e[VL_TRAJECT_VEL_EAST], vel[1], 0.15);
        }
    }
}

TEST_F(VelocityFilter, WithoutSatellitesTheTrajectoryStays)
{
    const double vel[3] = {6.0, -8.0, 0.0};
    Build(0, vel, 30.0, 1.0, 4);
    const VlUserPosTraject before = traj_;
    VlVelFilterOut out = {};
    // Preset to a value the pass does not use, so the 0 expected below shows that the output was
    // reset.
    out.status = 5;
    EXPECT_EQ(Run(&out, false), 0);
    EXPECT_EQ(out.status, 0);
    EXPECT_DOUBLE_EQ(out.quality, 2.0);
    EXPECT_EQ(std::memcmp(&before, &traj_, sizeof traj_), 0);
}

TEST_F(VelocityFilter, EveryRowFailingTheGateKeepsThePrediction)
{
    const double vel[3] = {6.0, -8.0, 0.0};
    // Range rates 20 m/s off in alternating directions: the median stays near 0.
    Build(8, vel, 30.0, 1.0, 5, 20.0);
    // Starts from another value so that the change to the failed mark can be seen.
    t_->fixAccuracy = 5.0f;
    VlVelFilterOut out = {};
    EXPECT_EQ(Run(&out, false), 0);
    EXPECT_EQ(out.status, -1);
    EXPECT_EQ(out.rejected[0], 8);
    EXPECT_EQ(t_->fixAccuracy, NAV_FIX_ACCURACY_FAILED);
    // The prediction with zero accelerations: the velocity moved by a dt.
    EXPECT_NEAR(traj_.e[VL_TRAJECT_VEL_NORTH], vel[0] + 0.3 + 0.05, 1e-9);
    EXPECT_EQ(traj_.e[VL_TRAJECT_ACC_NORTH], 0.0);
}

TEST_F(VelocityFilter, ThreeSatellitesAddTheZeroVerticalVelocityRow)
{
    const double vel[3] = {6.0, -8.0, 0.0};
    Build(3, vel, 30.0, 1.0, 6);
    // The truth is 0, so the added row has an error of 2 m/s to pull down.
    traj_.e[VL_TRAJECT_VEL_UP] = 2.0;
    VlVelFilterOut out = {};
    EXPECT_EQ(Run(&out, false), 0);
    EXPECT_EQ(out.rowsUsed, 3);
    // Four rows in the last gain: three Doppler rows and the vertical one.
    EXPECT_EQ(t_->kalmanMatrices.m, 4);
    // Column 8 is the vertical velocity, counted from 1; the reference uses column 7, counted from
    // 0.
    EXPECT_EQ(t_->kalmanMatrices.H[4][8], 1.0);
    EXPECT_LT(std::fabs(traj_.e[VL_TRAJECT_VEL_UP]), 2.0);
}

TEST_F(VelocityFilter, ACommonDopplerBiasIsNoReasonToRejectRows)
{
    const double vel[3] = {6.0, -8.0, 0.0};
    Build(8, vel, 30.0, 1.0, 7);
    // The drift moved by 5 m/s since the last epoch.
    traj_.e[VL_TRAJECT_DRIFT] -= 5.0;
    VlVelFilterOut out = {};
    EXPECT_EQ(Run(&out, false), 0);
    EXPECT_EQ(out.rejected[0], 0);
    EXPECT_EQ(out.rowsUsed, 8);
    // The update used the biased innovations: the drift took most of them.
    EXPECT_NEAR(traj_.e[VL_TRAJECT_DRIFT], 30.0, 1.0);
}
