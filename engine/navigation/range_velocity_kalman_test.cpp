// The range and velocity filter against a plain Kalman filter written here
// from the textbook equations, with the code-phase ranges formed from a
// truth geometry; its accuracies, its crystal report and its edge cases.
#include "engine/navigation/range_velocity_kalman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/navigation/testing/plain_kalman.h"
#include "engine/navigation/tracking_kalman.h"

namespace {

using plain_kalman::Inverse;
using plain_kalman::Mat;
using plain_kalman::Mul;
using plain_kalman::T;
using plain_kalman::Transition;
using plain_kalman::Zeros;
// The reference counts states from 0 and the filter's matrices from 1, hence the i + 1 wherever
// the two meet.
constexpr int N = plain_kalman::kStates;
constexpr double kC = 299792458.0;
// One millisecond of light is 299792.458 m, the length after which a code-phase range repeats.
constexpr double kMsLight = kC / 1000.0;

struct Satellite {
    double pos[3];  // north, east, up relative to the origin, m
    double vel[3];
    double rate;  // m/s as measured
    float range;  // m, the code-phase range within one millisecond of light
};

// Build writes these variances into the filter and Reference uses them for its own update, so both
// sides weigh the rows alike.
constexpr double kRangeVariance = 25.0;    // m^2
constexpr double kDopplerVariance = 0.25;  // (m/s)^2

// A global because RecordStatus is passed as a plain function pointer and ignores its target
// argument; a test has to clear it before counting messages.
std::vector<std::string> gSent;

int32_t RecordStatus(void*, const char* pText)
{
    gSent.emplace_back(pText);
    // The pass hands this value back as its own result in crystal mode, so 0 makes Run succeed.
    return 0;
}

// Build sets up one epoch from a known truth, Run sends it through the filter, and Reference
// computes the expected answer from copies of the same input. The copies matter because Run
// overwrites the trajectory and the covariance in place.
class RangeVelocityFilter : public testing::Test {
protected:
    // n satellites; the receiver moved by vel x dt from the origin, its bias is bias.
    void Build(int n, const double* vel, double bias, double drift, uint64_t seed)
    {
        t_ = std::make_unique<VlTracking>();
        std::memset(t_.get(), 0, sizeof(VlTracking));
        engine_ = VlNavEngineFields{};
        engine_.pTracking = t_.get();
        fix_ = NavFixRecord{};
        t_->fixRecord = &fix_;
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> az(0.0, 6.283185307179586), el(0.2, 1.4), sv(-800.0, 800.0);
        std::normal_distribution<double> g(0.0, 1.0);
        sats_.clear();
        // The state starts at the origin and the measurements are taken after dt_, so the filter
        // has to find a displacement of vel x dt_.
        const double truth[3] = {vel[0] * dt_, vel[1] * dt_, vel[2] * dt_};
        t_->rows.count = t_->rows.usedCount = static_cast<int16_t>(n);
        for (int i = 0; i < n; ++i) {
            const double e = el(rng), a = az(rng), r = 2.2e7 + 1000.0 * i;
            Satellite s = {};
            const double p[3] = {r * std::cos(e) * std::cos(a), r * std::cos(e) * std::sin(a), r * std::sin(e)};
            std::memcpy(s.pos, p, sizeof p);
            for (double& v : s.vel) v = sv(rng);
            const double d[3] = {p[0] - truth[0], p[1] - truth[1], p[2] - truth[2]};
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            const double pr = len + bias + 2.0 * g(rng);
            // Only the part within one millisecond is kept, as a code phase gives it: 22,000,000 m
            // is 73 whole milliseconds plus about 115,150.6 m. The filter must restore the 73 from
            // the geometry.
            s.range = static_cast<float>(std::fmod(pr, kMsLight));
            // The relative velocity along the line of sight, plus the clock drift and 5 cm/s of
            // noise.
            s.rate = (d[0] * (s.vel[0] - vel[0]) + d[1] * (s.vel[1] - vel[1]) + d[2] * (s.vel[2] - vel[2])) / len +
                     drift + 0.05 * g(rng);
            sats_.push_back(s);
            // PRNs repeat after 32 satellites, so the 60-satellite case has rows that share a PRN
            // and one epochSatStates entry.
            const uint8_t prn = static_cast<uint8_t>(i % 32 + 1);
            t_->rows.entries[i].prn = prn;
            t_->rows.entries[i].range = s.range;
            t_->rows.entries[i].rangeRate = static_cast<float>(s.rate);
            t_->rows.entries[i].snr = 45.0f;
            t_->rows.prnList[i] = prn;
            t_->epochSatStates[prn].prn = prn;
            std::memcpy(t_->rowSatLocalPos[i], s.pos, sizeof s.pos);
            std::memcpy(t_->rowSatLocalVel[i], s.vel, sizeof s.vel);
        }
        // The Doppler block of the noise matrix starts after m range rows, and m is at least 4
        // even for a single satellite.
        const int m = std::clamp(n, 4, 60);
        ASSERT_EQ(VlTrackingLayoutCovariances(&t_->kalmanCovariances, m), 0);
        ASSERT_EQ(VlTrackingLayoutPass(&t_->kalmanMatrices, 2 * m + 1, m), 0);
        TrackKalmanCovariances& c = t_->kalmanCovariances;
        MzeroD(c.Prv, N, N);
        MzeroD(c.Qrv, N, N);
        MzeroD(c.Rrv, 2 * m + 1, 2 * m + 1);
        MzeroD(t_->kalmanMatrices.F, N, N);
        SetFmat(&t_->kalmanMatrices, dt_);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        Mat a = Zeros(N, N);
        for (auto& row : a)
            for (double& v : row) v = u(rng);
        // A A^T plus 4 on the diagonal is positive definite and has non-zero terms between the
        // states, so an update that lost the cross-covariances would not match the reference.
        P0_ = Mul(a, T(a));
        for (int i = 0; i < N; ++i) {
            P0_[i][i] += 4.0;
            for (int j = 0; j < N; ++j) c.Prv[i + 1][j + 1] = P0_[i][j];
            // Reference adds the same 0.01 * (i + 1) to its predicted covariance; the two must be
            // changed together.
            c.Qrv[i + 1][i + 1] = 0.01 * (i + 1);
        }
        for (int i = 1; i <= m; ++i) {
            c.Rrv[i][i] = kRangeVariance;
            c.Rrv[m + i][m + i] = kDopplerVariance;
        }
        // The velocity filter's speed (no low-speed inflation) and the last state.
        t_->velTraject.e[VL_TRAJECT_VEL_NORTH] = vel[0];
        t_->velTraject.e[VL_TRAJECT_VEL_EAST] = vel[1];
        VlUserPosTraject& j = t_->rangeVelTraject;
        j = VlUserPosTraject{};
        // The start is wrong on purpose, so the update has something to correct.
        j.e[VL_TRAJECT_VEL_NORTH] = vel[0] - 0.2;
        j.e[VL_TRAJECT_VEL_EAST] = vel[1] + 0.1;
        j.e[VL_TRAJECT_VEL_UP] = vel[2];
        // With a bias of 1234 m and a drift of 40 m/s this is 1197 m; the prediction adds 40 and
        // arrives at 1237, 3 m above the truth.
        j.e[VL_TRAJECT_CLOCK_BIAS] = bias - drift * dt_ + 3.0;
        j.e[VL_TRAJECT_DRIFT] = drift;
        // Taken before Run changes the trajectory; Reference starts from this copy.
        before_ = j;
        t_->filterEpochCount = 20;
        t_->dopplerGate = 4.0;
        // A positive entry keeps the satellite; the test of the rejected satellite sets one to -1.
        for (int i = 0; i < 32; ++i) t_->kalmanMatrices.satIndex[i] = static_cast<int16_t>(i + 1);
    }

    // A complete predict and update in plain matrices, sharing only the input with the filter. It
    // repeats the filter's two special steps, restoring the whole milliseconds and removing the
    // common clock error, because without them the innovations would differ.
    void Reference(std::vector<double>* pX, Mat* pP, double* pMeanZ) const
    {
        const VlUserPosTraject& j = before_;
        // The order is position, velocity and acceleration for east, north and up, then bias,
        // drift and drift rate. The positions are 0 because the pass moves the origin to the last
        // position.
        const std::vector<double> x0 = {0.0,
                                        j.e[VL_TRAJECT_VEL_EAST],
                                        j.e[VL_TRAJECT_ACC_EAST],
                                        0.0,
                                        j.e[VL_TRAJECT_VEL_NORTH],
                                        j.e[VL_TRAJECT_ACC_NORTH],
                                        0.0,
                                        j.e[VL_TRAJECT_VEL_UP],
                                        j.e[VL_TRAJECT_ACC_UP],
                                        j.e[VL_TRAJECT_CLOCK_BIAS],
                                        j.e[VL_TRAJECT_DRIFT],
                                        j.e[VL_TRAJECT_DRIFT_RATE]};
        const Mat f = Transition(dt_);
        Mat x = Zeros(N, 1);
        for (int i = 0; i < N; ++i) x[i][0] = x0[i];
        const Mat xp = Mul(f, x);
        Mat pp = Mul(Mul(f, P0_), T(f));
        for (int i = 0; i < N; ++i) pp[i][i] += 0.01 * (i + 1);
        const int n = static_cast<int>(sats_.size());
        Mat h = Zeros(2 * n, N), nu = Zeros(2 * n, 1), r = Zeros(2 * n, 2 * n);
        std::vector<double> rangeNu(n);
        double sumZ = 0.0;
        for (int i = 0; i < n; ++i) {
            const Satellite& s = sats_[i];
            // Satellite positions run north, east, up but the states run east, north, up, so north
            // takes state 3 and east state 0.
            const double d[3] = {s.pos[0] - xp[3][0], s.pos[1] - xp[0][0], s.pos[2] - xp[6][0]};
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            const double eN = d[0] / len, eE = d[1] / len, eU = d[2] / len;
            // Moving towards a satellite shortens its range, hence the minus signs; a larger clock
            // bias lengthens every range alike, hence the 1.
            h[i][0] = -eE;
            h[i][3] = -eN;
            h[i][6] = -eU;
            h[i][9] = 1.0;
            h[n + i][1] = -eE;
            h[n + i][4] = -eN;
            h[n + i][7] = -eU;
            h[n + i][10] = 1.0;
            // The whole milliseconds from the origin's range, the bias within one.
            const double origin = std::sqrt(s.pos[0] * s.pos[0] + s.pos[1] * s.pos[1] + s.pos[2] * s.pos[2]);
            // Near a millisecond boundary the bias can carry the range over it. With the origin's
            // range at 21,884,800 m and a bias of 1234 m, floor gives 72 ms and the sum falls
            // 298,558 m short; that is beyond half a millisecond, so one is added and 21,886,034 m
            // results.
            double measured = std::floor(origin / kMsLight) * kMsLight + s.range;
            if (measured - origin > kMsLight / 2) measured -= kMsLight;
            if (measured - origin < -kMsLight / 2) measured += kMsLight;
            rangeNu[i] = measured - (len + xp[9][0]);
            // The rate passes through float because the row stores it so. Taking out the
            // satellite's own motion leaves the receiver's velocity and the clock drift.
            const double z =
                static_cast<double>(static_cast<float>(s.rate)) - (eN * s.vel[0] + eE * s.vel[1] + eU * s.vel[2]);
            sumZ += z;
            double hx = 0.0;
            for (int k = 0; k < N; ++k) hx += h[n + i][k] * xp[k][0];
            nu[n + i][0] = z - hx;
            r[i][i] = kRangeVariance;
            r[n + i][n + i] = kDopplerVariance;
        }
        *pMeanZ = sumZ / n;
        // The common clock error: all, half, a quarter or none of the median.
        std::vector<double> sorted = rangeNu;
        std::sort(sorted.begin(), sorted.end());
        // With an even count the median is the mean of the two middle values.
        const double w = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
        double spread = 0.0;
        for (double v : rangeNu) spread += std::fabs(v - w);
        spread /= n;
        const double aw = std::fabs(w);
        // The closer the innovations lie to their median, the more of it counts as clock error. A
        // median of 10 m with a mean deviation of 3 m is not below 2 but is below 4, so half of
        // it, 5 m, is removed.
        const double corr = spread < 0.2 * aw ? w : spread < 0.4 * aw ? w / 2 : spread < 0.6 * aw ? w / 4 : 0.0;
        for (int i = 0; i < n; ++i) nu[i][0] = rangeNu[i] - corr;
        std::vector<double> diag(r.size());
        for (size_t i = 0; i < r.size(); ++i) diag[i] = r[i][i];
        plain_kalman::Update(xp, pp, h, nu, diag, pX, pP);
    }

    // Epoch 5 selects the regular prediction, since the pass uses the first-epoch form only below
    // 2.
    int32_t Run() { return RunKalmanENURangeVel(VlWorkPad{}, t_.get(), &engine_, 5, dt_); }

    std::unique_ptr<VlTracking> t_;
    VlNavEngineFields engine_ = {};
    NavFixRecord fix_ = {};
    std::vector<Satellite> sats_;
    Mat P0_;
    VlUserPosTraject before_ = {};
    double dt_ = 1.0;
};

}  // namespace

// Compares state, covariance and accuracies with the reference for three geometries. No rows may
// be rejected, because the reference keeps them all.
TEST_F(RangeVelocityFilter, MatchesAnIndependentKalmanUpdate)
{
    const double vel[3] = {6.0, -8.0, 0.3};
    for (uint64_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(seed);
        Build(8, vel, 1234.0, 40.0, seed);
        std::vector<double> x;
        Mat p;
        double meanZ = 0.0;
        Reference(&x, &p, &meanZ);
        ASSERT_EQ(Run(), 0);
        EXPECT_EQ(t_->rejectedRows[0], 0);
        EXPECT_EQ(t_->rejectedRows[1], 0);
        EXPECT_EQ(t_->rvRowsUsed, 8);
        // The reconstruction puts the millisecond boundary through a float:
        // a common 14 mm that the clock-error step and the bias share.
        const VlUserPosTraject& j = t_->rangeVelTraject;
        EXPECT_NEAR(j.e[VL_TRAJECT_EAST], x[0], 0.01);
        EXPECT_NEAR(j.e[VL_TRAJECT_NORTH], x[3], 0.01);
        EXPECT_NEAR(j.e[VL_TRAJECT_UP], x[6], 0.01);
        EXPECT_NEAR(j.e[VL_TRAJECT_VEL_EAST], x[1], 1e-3);
        EXPECT_NEAR(j.e[VL_TRAJECT_VEL_NORTH], x[4], 1e-3);
        EXPECT_NEAR(j.e[VL_TRAJECT_CLOCK_BIAS], x[9], 0.03);
        EXPECT_NEAR(j.e[VL_TRAJECT_DRIFT], x[10], 1e-3);
        // A Kalman covariance depends on geometry and noise but not on the measured values, so the
        // float rounding of the ranges does not reach it and the tolerance can be tight.
        for (int i = 0; i < N; ++i)
            for (int k = 0; k < N; ++k)
                EXPECT_NEAR(t_->kalmanCovariances.Prv[i + 1][k + 1], p[i][k], 1e-8 * (1.0 + std::fabs(p[i][k])));
        // The fix's accuracies from the east, north and up variances.
        const double hAcc = std::sqrt(p[0][0] + p[3][3]);
        const double vAcc = std::sqrt(p[6][6]);
        EXPECT_NEAR(fix_.accuracyHorizontal, hAcc, 1e-4 * hAcc);
        EXPECT_NEAR(fix_.accuracyVertical, vAcc, 1e-4 * vAcc);
        EXPECT_NEAR(fix_.accuracy3d, std::sqrt(hAcc * hAcc + vAcc * vAcc), 1e-3);
        EXPECT_DOUBLE_EQ(t_->clockBiasCopy, j.e[VL_TRAJECT_CLOCK_BIAS]);
        // The filter lands near the truth: moved by vel x dt, bias 1234 m.
        EXPECT_NEAR(j.e[VL_TRAJECT_NORTH], vel[0] * dt_, 5.0);
        EXPECT_NEAR(j.e[VL_TRAJECT_EAST], vel[1] * dt_, 5.0);
    }
}

// One satellite above the cap is dropped: 59 satellites keep 118 rows, and half of that is
// reported.
TEST_F(RangeVelocityFilter, UsesAtMostFiftyNineSatellites)
{
    const double vel[3] = {6.0, -8.0, 0.0};
    Build(60, vel, 1234.0, 40.0, 14);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(t_->rvRowsUsed, 59);
}

// One satellite gives at most two rows, below the three the pass needs. The accuracy is set to 3
// first so that the change to the failed value can be seen.
TEST_F(RangeVelocityFilter, TooFewRowsDropTheFilter)
{
    const double vel[3] = {6.0, -8.0, 0.0};
    Build(1, vel, 1234.0, 40.0, 15);
    t_->fixAccuracy = 3.0f;
    EXPECT_EQ(Run(), -6);
    EXPECT_EQ(t_->filterState, -1);
    EXPECT_EQ(t_->fixAccuracy, NAV_FIX_ACCURACY_FAILED);
    EXPECT_EQ(t_->rangeVelTraject.e[VL_TRAJECT_ACC_NORTH], 0.0);
}

// Only the Doppler row goes: 16 rows become 15 and the satellite's range still counts.
TEST_F(RangeVelocityFilter, TheVelocityFiltersRejectedSatelliteLosesItsDopplerRow)
{
    const double vel[3] = {6.0, -8.0, 0.0};
    Build(8, vel, 1234.0, 40.0, 16);
    t_->kalmanMatrices.satIndex[3] = -1;
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(t_->rejectedRows[0], 1);
    EXPECT_EQ(t_->rejectedRows[1], 0);
    EXPECT_EQ(t_->kalmanMatrices.m, 15);
}

TEST_F(RangeVelocityFilter, TestModeOneReportsTheCrystalJitterOncePerCall)
{
    const double vel[3] = {6.0, -8.0, 0.0};
    Build(8, vel, 1234.0, 40.0, 17);
    std::vector<double> x;
    Mat p;
    double meanZ = 0.0;
    // Gives the mean Doppler residual the report is built on, computed apart from the filter.
    Reference(&x, &p, &meanZ);
    engine_.testMode = 1;
    engine_.appliedTcxoPpm = 0.25;
    engine_.sendStatus = RecordStatus;
    gSent.clear();
    EXPECT_EQ(Run(), 0);
    ASSERT_EQ(gSent.size(), 1u);
    const std::string prefix = "Crystal jitter: ";
    ASSERT_EQ(gSent[0].rfind(prefix, 0), 0u);
    EXPECT_EQ(gSent[0].substr(gSent[0].size() - 8), " ppb/sec");
    // Parsing starts after the prefix and stops at the unit, so the number is compared by value
    // and not by its printed digits.
    const double jitter = std::strtod(gSent[0].c_str() + prefix.size(), nullptr);
    EXPECT_NEAR(jitter, (8.1 * 0.25 - 0.9 + meanZ) / 0.299792458, 1e-3);
    // Without a sender the report fails.
    Build(8, vel, 1234.0, 40.0, 17);
    // Build reset the engine fields, which cleared the sender, and the same seed makes the input
    // identical; only the missing sender differs.
    engine_.testMode = 1;
    EXPECT_LT(Run(), 0);
}

namespace {

// n range rows seen from a position (east, north, up) off the prediction by
// offset, with a common clock error and Gaussian noise of sigma metres.
struct OffsetBench {
    std::unique_ptr<VlTracking> t = std::make_unique<VlTracking>();
    // Lays out the sets and fills the first epoch, so a new bench can be judged at once; Rows is
    // called again only for further epochs.
    OffsetBench(int n, const double* offset, double sigma, std::mt19937_64* rng)
    {
        std::memset(t.get(), 0, sizeof(VlTracking));
        EXPECT_EQ(VlTrackingLayoutCovariances(&t->kalmanCovariances, n), 0);
        EXPECT_EQ(VlTrackingLayoutPass(&t->kalmanMatrices, 2 * n + 2, n), 0);
        Rows(n, offset, sigma, rng);
    }
    // The next epoch's rows: the same geometry and offset, new noise.
    void Rows(int n, const double* offset, double sigma, std::mt19937_64* rng)
    {
        TrackKalmanMatrices& m = t->kalmanMatrices;
        MzeroD(m.H, 2 * n + 2, KAL_STATES);
        m.Xp[1][1] = 0.25;  // the prediction's own offset from the origin
        m.Xp[4][1] = -0.5;
        m.Xp[7][1] = 0.125;
        // A normal distribution needs a positive deviation, so sigma 0 builds it with 1 and the
        // draw is skipped below.
        std::normal_distribution<double> noise(0.0, sigma > 0.0 ? sigma : 1.0);
        for (int i = 1; i <= n; ++i) {
            // Azimuths are spaced evenly and elevations scattered between 0.2 and 1.4 rad, so the
            // four unknowns can be told apart; row 1 gets 0.2 + 1.2 x 0.618 = 0.94 rad.
            const double az = 2.0 * 3.141592653589793 * i / n + 0.3, el = 0.2 + 1.2 * std::fmod(i * 0.618034, 1.0);
            const double e = std::cos(el) * std::sin(az), nn = std::cos(el) * std::cos(az), u = std::sin(el);
            m.H[i][1] = -e;
            m.H[i][4] = -nn;
            m.H[i][7] = -u;
            m.H[i][10] = 1.0;
            // Classes of noise the weights know, under the low-speed inflation.
            const double share = 1.0 + (i % 3);
            // The noise variance grows with share just as Rrv does, so the relative weights are
            // right although their scale is not. The result must not depend on that scale.
            const double error = sigma > 0.0 ? std::sqrt(share) * noise(*rng) : 0.0;
            // This is the row of H times the offset plus a common 40 m, which the solver has to
            // assign to the clock and not to the position.
            m.nuRange[i][1] = -e * offset[0] - nn * offset[1] - u * offset[2] + 40.0 + error;
            t->kalmanCovariances.Rrv[i][i] = 2860.0 * share;
        }
    }
    // An epoch that could not be judged also returns 0, so it counts as no contradiction.
    double Excess(int rows)
    {
        EXPECT_EQ(MeasureRangeOffset(t.get(), &t->kalmanMatrices, &t->kalmanCovariances, rows), 0);
        return t->rangeOffsetExcess;
    }
};

}  // namespace

TEST(RangeOffset, TellsAPositionTheRangesContradictFromTheirNoise)
{
    struct Case {
        const char* what;
        int n;
        double offset[3];  // m, east, north, up
        double sigma;      // m
        bool contradicts;
    } cases[] = {
        {"a stop held 1.4 m off, clean ranges", 10, {-1.3, -0.5, -0.3}, 0.01, true},
        {"30 cm off, clean ranges", 8, {0.3, 0.0, 0.0}, 0.005, true},
        {"30 cm off, exact ranges", 8, {0.0, 0.3, 0.0}, 0.0, true},
        {"held right, exact ranges", 8, {0.0, 0.0, 0.0}, 0.0, false},
        {"held right, clean ranges", 10, {0.0, 0.0, 0.0}, 0.01, false},
        {"held 5 cm off: under the floor", 10, {0.05, 0.0, 0.0}, 0.001, false},
        {"1.4 m off within 3-m noise", 10, {-1.3, -0.5, -0.3}, 3.0, false},
        {"20 m off beyond 3-m noise", 10, {20.0, 0.0, 0.0}, 3.0, true},
    };
    std::mt19937_64 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh bench for each case keeps earlier steps out of the pool, so a single epoch
        // decides.
        OffsetBench b(c.n, c.offset, c.sigma, &rng);
        EXPECT_EQ(b.Excess(c.n) > 1.0, c.contradicts) << b.t->rangeOffsetExcess;
        // The ranges' position from the origin: the prediction's plus the offset.
        if (c.sigma < 0.1) {
            EXPECT_NEAR(b.t->rangeOffset[0], 0.25 + c.offset[0], 0.05);
            EXPECT_NEAR(b.t->rangeOffset[1], -0.5 + c.offset[1], 0.05);
            // Up gets a wider tolerance: with satellites only above the horizon, height and clock
            // are hard to separate.
            EXPECT_NEAR(b.t->rangeOffset[2], 0.125 + c.offset[2], 0.1);
        }
    }
    // Five rows leave one residual: the ranges cannot judge.
    const double off[3] = {50.0, 0.0, 0.0};
    // Even 50 m off must give 0 here, because the minimum number of rows is checked before
    // anything is judged.
    OffsetBench few(5, off, 0.01, &rng);
    EXPECT_EQ(few.Excess(5), 0.0);
    EXPECT_EQ(MeasureRangeOffset(nullptr, &few.t->kalmanMatrices, &few.t->kalmanCovariances, 5), -1);
}

// Seven rows leave three residuals an epoch: a stop held 5 m off in 5 m of
// range noise stands out of no single epoch's scatter, but out of a
// minute's pooled scatter; a right position stays
// judged right as often as the bound promises, and a cleared pool judges
// from one epoch again.
TEST(RangeOffset, AMinutePooledTellsAnOffsetThatNoEpochTellsAlone)
{
    struct Case {
        const char* what;
        double offset[3];  // m, east, north, up
        bool contradicts;  // after a full pool
    } cases[] = {
        {"held 5 m off", {-4.0, 3.0, 0.0}, true},
        {"held right", {0.0, 0.0, 0.0}, false},
    };
    constexpr int kRows = 7, kRuns = 1000;
    constexpr double kSigma = 5.0;
    std::mt19937_64 rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int aloneTold = 0, pooledTold = 0;
        for (int run = 0; run < kRuns; ++run) {
            OffsetBench b(kRows, c.offset, kSigma, &rng);
            aloneTold += b.Excess(kRows) > 1.0 ? 1 : 0;
            double excess = 0.0;
            // Starts at 1 because the call above already pooled the first epoch; the last excess
            // then comes from exactly one full pool.
            for (int epoch = 1; epoch < kRangeOffsetPoolEpochs; ++epoch) {
                b.Rows(kRows, c.offset, kSigma, &rng);
                excess = b.Excess(kRows);
            }
            pooledTold += excess > 1.0 ? 1 : 0;
            // Checked in the first run only: after a clear, the next epoch must be the only one in
            // the pool.
            if (run == 0) {
                VlRangeOffsetPoolClear(b.t.get());
                b.Rows(kRows, c.offset, kSigma, &rng);
                b.Excess(kRows);
                EXPECT_EQ(b.t->rangeOffsetPool.count, 1);
            }
        }
        if (c.contradicts) {
            // At most a tenth of the single epochs may show the offset, while more than nine
            // tenths of the full pools must.
            EXPECT_LT(aloneTold, kRuns / 10) << "one epoch's scatter hides it";
            EXPECT_GT(pooledTold, kRuns * 9 / 10);
        } else {
            // For 1000 runs at 1% the count spreads by about 3 around 10, so 25 leaves ample room
            // for chance without accepting a clearly wrong bound.
            EXPECT_LE(aloneTold, 25);
            EXPECT_LE(pooledTold, 25);  // 10 expected at the 1% bound
        }
    }
}

TEST(RangeOffset, ARightPositionIsContradictedInAboutOneEpochInAHundred)
{
    // The bound is the chi-square's 1% point for the scatter's degrees of
    // freedom: the share of noisy epochs beyond it, for few and many rows.
    std::mt19937_64 rng(11);
    const double none[3] = {0.0, 0.0, 0.0};
    // These give 3, 5, 10 and 26 degrees of freedom: the first three read the table in
    // OffsetBound, the last its interpolation between 20 and 30.
    for (int n : {7, 9, 14, 30}) {
        SCOPED_TRACE(n);
        int beyond = 0;
        constexpr int kDraws = 20000;
        for (int k = 0; k < kDraws; ++k) {
            // A new bench per draw keeps the pool at one epoch, so the 20000 judgements are
            // independent.
            OffsetBench b(n, none, 3.0, &rng);
            if (b.Excess(n) > 1.0) ++beyond;
        }
        // The count spreads by about 14 around 200, so the limits lie between three and four
        // deviations away; they catch a bound that is too strict as well as one that is too loose.
        EXPECT_GE(beyond, 150);  // 200 expected
        EXPECT_LE(beyond, 255);
    }
}
