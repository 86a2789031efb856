/*
 * Checks the first fix and its helpers on synthetic epochs whose right answer is known. A fixture
 * zeroes a tracking context, picks a true position and places seeded satellites around it; the
 * ranges it writes are cut to one millisecond of light travel, so the solver has to rebuild the
 * whole milliseconds. Rows must be made before solving, because the solver reads its satellites
 * from the context. Results are then compared with the truth, as are the residual counts, which
 * show whether a row was rejected or a height row joined.
 */
#include "engine/navigation/lsq_first_fix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>

#include "engine/navigation/wgs84.h"

namespace {

constexpr double kM = 299792.458;
constexpr double kC = 299792458.0;

double Dist(const double* a, const double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(BlunderMask, SingleOutlierAtTheEndOfOneCluster)
{
    const double withOutlier[5] = {10, 12, 11, 1000, 13};
    // Gap 987 exceeds (1.118 + 100) x 30 / 5 = 606.7.
    EXPECT_EQ(VlNavGetBlunderMask(5, withOutlier, 5000.0, 2500.0), 1u << 3);
    // The gap is now 400 - 13 = 387, below the same limit of 606.7, so the value stays.
    const double milder[5] = {10, 12, 11, 400, 13};
    EXPECT_EQ(VlNavGetBlunderMask(5, milder, 5000.0, 2500.0), 0u);
    EXPECT_EQ(VlNavGetBlunderMask(2, withOutlier, 5000.0, 2500.0), 0u);
}

TEST(BlunderMask, RowsOutsideTheLargestTightClusterAreFlagged)
{
    // The two groups are interleaved, so the expected bits 1, 3 and 5 also show that the mask
    // follows input positions, not a sorted order.
    const double v[7] = {20000, 5, 20010, 0, 20020, 10, 20030};
    // Clusters {0, 5, 10} and {20000..20030}; the larger one is kept.
    EXPECT_EQ(VlNavGetBlunderMask(7, v, 5000.0, 2500.0), (1u << 1) | (1u << 3) | (1u << 5));
    // No cluster tight enough: nothing flagged.
    const double loose[4] = {0, 4000, 8000, 12000};
    // Steps of 4000 stay under the gap limit of 5000, so the values form one cluster, but it is
    // far too wide for the spread limit of 1000.
    EXPECT_EQ(VlNavGetBlunderMask(4, loose, 5000.0, 1000.0), 0u);
}

struct AltCase {
    int32_t sats;
    int32_t mode;
    uint8_t trackingCall;
    float snrSpread;
    int16_t wantRow;
    uint8_t wantNoReject;
};

TEST(AltitudeRowDecision, ByModeSatellitesAndSnrSpread)
{
    // Mode 1 takes the height row at three satellites, and at four when it is a tracking call; a
    // spread of 2 dB turns it off. Mode 2 takes it at nine but not at ten, mode 4 still at twelve,
    // mode 3 not at five. Rejection is barred in the cases with three to five satellites.
    const AltCase cases[] = {
        {3, 1, 0, 10.0f, 1, 1}, {4, 1, 0, 10.0f, 0, 1},  {4, 1, 1, 10.0f, 1, 1},  {3, 1, 0, 2.0f, 0, 1},
        {9, 2, 0, 10.0f, 1, 0}, {10, 2, 0, 10.0f, 0, 0}, {12, 4, 0, 10.0f, 1, 0}, {5, 3, 0, 10.0f, 0, 1},
    };
    for (const AltCase& c : cases) {
        TrackUtilData rows = {};
        // Strengths fall evenly from 40: three satellites with a spread of 10 get 40, 35 and 30.
        // The divisor needs at least two satellites.
        for (int i = 0; i < c.sats; ++i) rows.entries[i].snr = 40.0f - c.snrSpread * i / (c.sats - 1);
        int32_t count = c.sats;
        int16_t row = 0;
        uint8_t noReject = 0;
        FirstFixAltSatDecision(c.sats, c.mode, c.trackingCall, &count, &row, &noReject, &rows);
        EXPECT_EQ(row, c.wantRow) << c.sats << " " << c.mode;
        EXPECT_EQ(count, c.sats + c.wantRow);
        EXPECT_EQ(noReject, c.wantNoReject);
    }
}

// A receiver, satellites around it and the rows the preparation would leave.
class FirstFix : public testing::Test {
protected:
    // The context is cleared as raw bytes first, then linked to records the fixture owns, so the
    // pointers stay valid for the whole test body.
    void SetUp() override
    {
        t_ = std::make_unique<VlTracking>();
        std::memset(t_.get(), 0, sizeof(VlTracking));
        engine_.pTracking = t_.get();
        t_->fixRecord = &fix_;
        t_->altitudeAidingMode = 1;
        const double lla[3] = {0.84, 0.2, 500.0};
        Lla2EcefC(lla, truth_);
    }

    // Places n satellites 22,000 km from the truth at random azimuth and elevation and turns their
    // north, east and up offsets into ECEF. The same seed gives the same sky and noise, so a
    // failure repeats. outlierRow counts from 0; -1 adds no outlier.
    void MakeRows(int n, double bias, double noise, uint64_t seed, int outlierRow = -1, double outlier = 0.0)
    {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> az(0.0, 2 * std::numbers::pi), el(0.2, 1.4), clk(-5e-4, 5e-4);
        std::normal_distribution<double> gauss(0.0, 1.0);
        double lla[3];
        Ecef2LlaC(truth_, lla);
        const double sl = std::sin(lla[0]), cl = std::cos(lla[0]), so = std::sin(lla[1]), co = std::cos(lla[1]);
        for (int i = 0; i < n; ++i) {
            const double e = el(rng), a = az(rng), r = 2.2e7;
            const double nn = r * std::cos(e) * std::cos(a), ee = r * std::cos(e) * std::sin(a), uu = r * std::sin(e);
            double* s = t_->rowSatEcefPos[i];
            s[0] = truth_[0] - sl * co * nn - so * ee + cl * co * uu;
            s[1] = truth_[1] - sl * so * nn + co * ee + cl * so * uu;
            s[2] = truth_[2] + cl * nn + sl * uu;
            t_->rows.satClockTerm[i] = clk(rng);
            double pr = Dist(s, truth_) - t_->rows.satClockTerm[i] * kC + bias + noise * gauss(rng);
            if (i == outlierRow) pr += outlier;
            // Just the remainder within one millisecond is stored. fmod keeps the sign of its
            // dividend, hence the step up for a negative one. Near 299,792 m a float resolves 1/32
            // m, which bounds the accuracy a test can ask for.
            double code = std::fmod(pr, kM);
            if (code < 0) code += kM;
            t_->rows.entries[i].range = static_cast<float>(code);
            // Equal strengths give a spread of zero, so no height row joins unless a test changes
            // them.
            t_->rows.entries[i].snr = 45.0f;
            t_->rows.entries[i].prn = static_cast<uint8_t>(i + 1);
            t_->rows.prnList[i] = static_cast<int16_t>(i + 1);
        }
        t_->rows.count = t_->rows.usedCount = static_cast<int16_t>(n);
    }

    int32_t Solve(double* p, double* clock, double* err, uint8_t trackingCall = 0)
    {
        return SolveFirstFix(&engine_, &t_->kalmanMatrices, &t_->kalmanCovariances, p, clock, err, trackingCall);
    }

    std::unique_ptr<VlTracking> t_;
    VlNavEngineFields engine_ = {};
    NavFixRecord fix_ = {};
    double truth_[3];
};

TEST_F(FirstFix, ConvergesFromAFarPriorAndRecoversTheBiasModuloAMillisecond)
{
    // That is 74,948.1 + 899,377.4 = 974,325.5 m; the stored ranges keep no whole milliseconds, so
    // the clock is known up to a multiple of kM.
    const double bias = 2.5e-4 * kC + 3.0 * kM;  // several whole milliseconds plus a fraction
    MakeRows(8, bias, 0.0, 1);
    double p[3] = {truth_[0] + 20000.0, truth_[1] - 15000.0, truth_[2] + 10000.0};
    double clock = 0.0, err = 0.0;
    ASSERT_EQ(Solve(p, &clock, &err), 0);
    EXPECT_LT(Dist(p, truth_), 0.1);  // single-precision code-phase ranges
    // Folds the difference to within half a millisecond of zero; otherwise a remainder just below
    // kM would count as a large error.
    double d = std::fmod(clock - bias, kM);
    if (d > kM / 2) d -= kM;
    if (d < -kM / 2) d += kM;
    EXPECT_NEAR(d, 0.0, 0.1);
    EXPECT_EQ(err, 19.9);  // the filter set-up's call
    EXPECT_GT(fix_.accuracyHorizontal, 0.0f);
    EXPECT_EQ(t_->kalmanMatrices.lsqResidualCount, 8.0);
}

TEST_F(FirstFix, FourSatellitesReportAtLeastFifteenMetres)
{
    // Four rows for four unknowns leave residuals near zero whatever the 8 m noise did to the
    // position, so they cannot reveal the error and the 15 m floor shows.
    MakeRows(4, 1000.0, 8.0, 2);
    double p[3] = {truth_[0] + 100.0, truth_[1], truth_[2]};
    double clock = 0.0, err = 0.0;
    ASSERT_EQ(Solve(p, &clock, &err, 1), 0);
    EXPECT_EQ(err, 15.0);
    // The first call overwrote p with its solution, so the start is put back.
    std::memcpy(p, truth_, sizeof p);
    Solve(p, &clock, &err, 0);
    EXPECT_EQ(err, 19.9);
}

TEST_F(FirstFix, FewerThanThreeRowsChangeNothing)
{
    // One row below the minimum; p, clock and err hold marker values that would betray a write on
    // the early exit.
    MakeRows(2, 0.0, 0.0, 3);
    double p[3] = {1.0, 2.0, 3.0};
    double clock = 7.0, err = 8.0;
    EXPECT_EQ(Solve(p, &clock, &err), -6);
    EXPECT_EQ(p[0], 1.0);
    EXPECT_EQ(clock, 7.0);
    EXPECT_EQ(err, 8.0);
    // Six rows pass the count check, which leaves the non-finite coordinate as the cause of the
    // -1.
    MakeRows(6, 0.0, 0.0, 3);
    p[1] = NAN;
    EXPECT_EQ(Solve(p, &clock, &err), -1);
    EXPECT_EQ(clock, 7.0);
}

TEST_F(FirstFix, AGrossErrorIsRejectedAndTheFixStaysGood)
{
    MakeRows(9, 5000.0, 3.0, 4, 5, 900.0);
    double p[3] = {truth_[0] + 500.0, truth_[1] + 500.0, truth_[2]};
    double clock = 0.0, err = 0.0;
    ASSERT_EQ(Solve(p, &clock, &err), 0);
    EXPECT_EQ(t_->kalmanMatrices.lsqResidualCount, 8.0);
    EXPECT_LT(Dist(p, truth_), 25.0);
}

// The largest-residual test compares with the sample deviation of the
// other misclosures: plain noise is (almost) never rejected. With the
// deviation divided by c' - 1 instead, about a third of these epochs lose a row.
TEST_F(FirstFix, PlainNoiseIsNotRejected)
{
    int rejectedEpochs = 0;
    for (uint64_t seed = 10; seed < 60; ++seed) {
        // Noise of 60 m carries some errors past the 100 m rejection minimum, so the ratio test
        // has to keep the rows. Up to 5 of the 50 seeds may still lose one.
        MakeRows(10, 1234.0, 60.0, seed);
        double p[3] = {truth_[0], truth_[1], truth_[2]};
        double clock = 0.0, err = 0.0;
        Solve(p, &clock, &err);
        if (t_->kalmanMatrices.lsqResidualCount < 10.0) ++rejectedEpochs;
    }
    EXPECT_LE(rejectedEpochs, 5);
}

TEST_F(FirstFix, BlunderScreenFlagsARowAgainstTheStoredFixes)
{
    MakeRows(8, 0.0, 1.0, 5);
    t_->epochTime = AgpsTime{2190, 1000, 0};
    VlNavStoredFix stored = {};
    stored.valid = 1;
    stored.time = AgpsTime{2190, 990, 0};
    std::memcpy(stored.ecef, truth_, sizeof truth_);
    engine_.lastGoodFix = stored;
    engine_.lastFix = stored;
    double measured[8];
    // The 20 m shared by the rows acts like a receiver clock offset and must not be flagged,
    // unlike the 9000 m on row 2.
    for (int i = 0; i < 8; ++i) measured[i] = Dist(t_->rowSatEcefPos[i], truth_) - t_->rows.satClockTerm[i] * kC + 20.0;
    measured[2] += 9000.0;
    const int16_t rejected[8] = {};
    uint32_t mask = 0;
    VlNavBlunderDetect(&engine_, measured, rejected, &mask);
    EXPECT_EQ(mask, 1u << 2);
    // A reference older than an hour is dropped.
    engine_.lastGoodFix.time.seconds = 1000 - 3600;
    // The age is 1000 - (-2600) = 3600 s, so exactly one hour already counts as too old. Just
    // lastGoodFix was aged, yet both valid flags must fall, and without a reference the mask is
    // empty.
    VlNavBlunderDetect(&engine_, measured, rejected, &mask);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(engine_.lastGoodFix.valid, 0);
    EXPECT_EQ(engine_.lastFix.valid, 0);
}

TEST_F(FirstFix, ThreeSatellitesSolveWithTheAltitudeRow)
{
    // Three ranges cannot fix four unknowns; the height row supplies the fourth equation.
    MakeRows(3, 777.0, 0.0, 6);
    t_->rows.entries[1].snr = 30.0f;
    t_->rows.entries[2].snr = 20.0f;  // spread above 3 dB: the height row is used
    double lla[3];
    Ecef2LlaC(truth_, lla);
    t_->altitudeHintM = static_cast<int16_t>(std::lround(lla[2]));
    double p[3] = {truth_[0] + 300.0, truth_[1] - 200.0, truth_[2] + 100.0};
    double clock = 0.0, err = 0.0;
    ASSERT_EQ(Solve(p, &clock, &err, 1), 0);
    EXPECT_LT(Dist(p, truth_), 1.0);  // the hint is the truth's height to the metre
    EXPECT_EQ(err, 15.0);             // four rows with the height row: at least 15 m
    EXPECT_EQ(t_->kalmanMatrices.lsqResidualCount, 4.0);
}

TEST_F(FirstFix, AReferenceThatDisagreesWithMostStrongRowsIsDropped)
{
    // Two rows agree with the stored fix and four miss it by 300 km or more, so the fix is
    // distrusted and no row is flagged.
    MakeRows(6, 0.0, 0.0, 7);
    t_->epochTime = AgpsTime{2190, 1000, 0};
    VlNavStoredFix stored = {};
    stored.valid = 1;
    stored.time = AgpsTime{2190, 990, 0};
    std::memcpy(stored.ecef, truth_, sizeof truth_);
    engine_.lastGoodFix = stored;
    engine_.lastFix = stored;
    double measured[6];
    const double jumps[6] = {0.0, 0.0, 3e5, -4e5, 5e5, -6e5};  // four rows far off: the reference is wrong
    for (int i = 0; i < 6; ++i)
        measured[i] = Dist(t_->rowSatEcefPos[i], truth_) - t_->rows.satClockTerm[i] * kC + jumps[i];
    const int16_t rejected[6] = {};
    uint32_t mask = 0;
    VlNavBlunderDetect(&engine_, measured, rejected, &mask);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(engine_.lastGoodFix.valid, 0);
    EXPECT_EQ(engine_.lastFix.valid, 0);
}

TEST_F(FirstFix, MoreThanFifteenSatellitesUseTheFirstFifteen)
{
    MakeRows(18, 4321.0, 0.0, 8);
    double p[3] = {truth_[0] + 50.0, truth_[1], truth_[2] - 50.0};
    double clock = 0.0, err = 0.0;
    ASSERT_EQ(Solve(p, &clock, &err), 0);
    EXPECT_EQ(t_->kalmanMatrices.lsqResidualCount, 15.0);
    EXPECT_LT(Dist(p, truth_), 0.1);
}

TEST_F(FirstFix, StoredFixesSurviveAWeekRollover)
{
    MakeRows(6, 0.0, 0.0, 9);
    // Seconds alone would give an age of 10 - 604790 = -604780 s, so the week number has to enter
    // the difference.
    t_->epochTime = AgpsTime{2191, 10, 0};
    VlNavStoredFix stored = {};
    stored.valid = 1;
    stored.time = AgpsTime{2190, 604790, 0};  // 20 s before the epoch
    std::memcpy(stored.ecef, truth_, sizeof truth_);
    engine_.lastGoodFix = stored;
    engine_.lastFix = stored;
    double measured[6];
    for (int i = 0; i < 6; ++i) measured[i] = Dist(t_->rowSatEcefPos[i], truth_) - t_->rows.satClockTerm[i] * kC;
    const int16_t rejected[6] = {};
    // Starts nonzero so that the expected 0 proves the call writes the mask.
    uint32_t mask = 1;
    VlNavBlunderDetect(&engine_, measured, rejected, &mask);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(engine_.lastGoodFix.valid, 1);
    EXPECT_EQ(engine_.lastFix.valid, 1);
}

TEST_F(FirstFix, AltitudePointLiesAtTheHintHeight)
{
    // The truth lies at 500 m, so the point must keep the latitude while dropping to the hinted
    // height; radius is its distance from the Earth's centre.
    t_->altitudeHintM = 250;
    double lla[3], point[3], radius = 0.0;
    int16_t row = 1;
    EXPECT_EQ(GetFFExtAltitude(t_.get(), truth_, lla, point, 1, &radius, 3, 1, &row), 0);
    double back[3];
    Ecef2LlaC(point, back);
    EXPECT_NEAR(back[2], 250.0, 1e-6);
    EXPECT_NEAR(back[0], lla[0], 1e-12);
    EXPECT_NEAR(radius, std::sqrt(point[0] * point[0] + point[1] * point[1] + point[2] * point[2]), 1e-9);
}

}  // namespace

namespace {

// The weighted solve for the clock-only and the coarse-time unknowns: an
// exact system gives back its unknowns, and a perturbed one leaves
// residuals that the weighted normal equations annihilate (H^T W r = 0).
TEST(FirstFixLms, WeightedSolveOfFourAndFiveUnknowns)
{
    auto t = std::make_unique<VlTracking>();
    std::memset(t.get(), 0, sizeof(VlTracking));
    TrackKalmanMatrices* m = &t->kalmanMatrices;
    TrackKalmanCovariances* c = &t->kalmanCovariances;
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double truth[5] = {120.0, -45.0, 310.0, 2.5e4, 1.7};
    for (int16_t solved : {int16_t{4}, int16_t{5}}) {
        for (double perturbation : {0.0, 3.0}) {
            SCOPED_TRACE(testing::Message() << solved << " " << perturbation);
            const int rows = 9, dropped = 1;
            m->n = solved;
            m->H = dmatrix2(rows, solved, m->storageH.bytes);
            m->Z = dmatrix2(rows, 2, m->storageZ.bytes);
            c->Rv = dmatrix2(rows, rows, c->storageRv.bytes);
            MzeroD(c->Rv, rows, rows);
            for (int i = 1; i <= rows; ++i) {
                double z = 0.0;
                for (int k = 1; k <= solved; ++k) {
                    // Unit lines of sight, the clock, range rates of hundreds of m/s.
                    m->H[i][k] = k <= 3 ? unit(gen) : (k == 4 ? 1.0 : 800.0 * unit(gen));
                    z += m->H[i][k] * truth[k - 1];
                }
                m->Z[i][1] = z + perturbation * unit(gen);
                c->Rv[i][i] = 1.0 / (25.0 + 100.0 * i);
            }
            // The last row is dropped by the count.
            m->Z[rows][1] = 1e9;
            // Set again in each round, because the solve lowers m to the rows it used, here 9 - 1
            // = 8.
            m->m = rows;
            ASSERT_EQ(CalcFirstFixLMS(m, c, dropped, 0, 0, solved, 0), 0);
            const int used = rows - dropped;
            EXPECT_EQ(m->m, used);
            EXPECT_EQ(m->lsqResidualCount, used);
            for (int k = 1; k <= solved; ++k) {
                if (perturbation == 0.0) {
                    EXPECT_NEAR(m->X[k][1], truth[k - 1], 1e-6 * (1.0 + std::fabs(truth[k - 1])));
                }
                long double s = 0.0L;
                for (int i = 1; i <= used; ++i) {
                    double hx = 0.0;
                    for (int j = 1; j <= solved; ++j) hx += m->H[i][j] * m->X[j][1];
                    const double r = m->Z[i][1] - hx;
                    // The stored residuals count from 0 while H, Z and X count from 1, hence the i
                    // - 1.
                    EXPECT_NEAR(m->lsqResidual[i - 1], r, 1e-6);
                    s += static_cast<long double>(m->H[i][k]) * c->Rv[i][i] * r;
                }
                EXPECT_NEAR(static_cast<double>(s), 0.0, 1e-7) << k;
            }
        }
    }
    // Six unknowns exceed the limit, so the call fails before the row count matters.
    m->m = 9;
    EXPECT_EQ(CalcFirstFixLMS(m, c, 0, 0, 0, 6, 0), -1);
    m->m = 4;
    EXPECT_EQ(CalcFirstFixLMS(m, c, 0, 0, 0, 5, 0), -6);  // fewer rows than unknowns
}

}  // namespace
