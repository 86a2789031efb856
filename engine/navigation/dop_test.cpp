/*
 * Checks the DOPs, error ellipse, least-squares accuracies and range residual against values
 * computed separately in this file. Inverse and ReferenceDops recompute the normal-matrix inverse
 * in long double, and LosRows supplies the same geometry as plain rows. The Dop fixture gives its
 * tests a zeroed tracking context, a fixed origin and ten satellites; tests then lay the matrices
 * they need over the context's storage, as a caller of the code under test must.
 */
#include "engine/navigation/dop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/navigation/wgs84.h"

namespace {

// Independent inverse: Gaussian elimination with partial pivoting in long double.
std::vector<long double> Inverse(std::vector<long double> a, int n)
{
    std::vector<long double> inv(n * n, 0.0L);
    for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0L;
    for (int c = 0; c < n; ++c) {
        // The largest remaining entry of the column becomes the pivot, which keeps division by
        // small numbers out of poor geometries. A singular matrix is not detected, so callers must
        // pass an invertible one.
        int p = c;
        for (int r = c + 1; r < n; ++r) {
            if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
        }
        for (int k = 0; k < n; ++k) {
            std::swap(a[c * n + k], a[p * n + k]);
            std::swap(inv[c * n + k], inv[p * n + k]);
        }
        // Saved before the row is scaled, because a[c * n + c] itself changes to 1 during the
        // loop.
        const long double d = a[c * n + c];
        for (int k = 0; k < n; ++k) {
            a[c * n + k] /= d;
            inv[c * n + k] /= d;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            // Also saved first: the loop clears this entry when k reaches c.
            const long double f = a[r * n + c];
            for (int k = 0; k < n; ++k) {
                a[r * n + k] -= f * a[c * n + k];
                inv[r * n + k] -= f * inv[c * n + k];
            }
        }
    }
    return inv;
}

// DOPs of rows (north, east, up, clock) by the textbook formula.
void ReferenceDops(const std::vector<std::vector<double>>& g, double* hdop, double* pdop, double* vdop)
{
    // A flattened 4 x 4 matrix, so the north, east and up variances of its inverse sit at indices
    // 0, 5 and 10.
    std::vector<long double> n(16, 0.0L);
    for (const auto& row : g) {
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) n[i * 4 + j] += static_cast<long double>(row[i]) * row[j];
        }
    }
    const std::vector<long double> q = Inverse(n, 4);
    *hdop = static_cast<double>(std::sqrt(q[0] + q[5]));
    *pdop = static_cast<double>(std::sqrt(q[0] + q[5] + q[10]));
    *vdop = static_cast<double>(std::sqrt(q[10]));
}

// The directions are not negated as they are in SetLosRow; that changes only the position-clock
// terms, so the DOPs still have to agree.
std::vector<std::vector<double>> LosRows(const double (*sats)[3], int n)
{
    std::vector<std::vector<double>> g;
    for (int i = 0; i < n; ++i) {
        const double r = std::sqrt(sats[i][0] * sats[i][0] + sats[i][1] * sats[i][1] + sats[i][2] * sats[i][2]);
        g.push_back({sats[i][0] / r, sats[i][1] / r, sats[i][2] / r, 1.0});
    }
    return g;
}

class Dop : public testing::Test {
protected:
    void SetUp() override
    {
        t_ = std::make_unique<VlTracking>();
        // Zero bytes leave the matrix and fix record pointers null, so each test has to set those
        // its call checks.
        std::memset(t_.get(), 0, sizeof(VlTracking));
        // Latitude and longitude in radians, about 48.1 and 11.5 degrees, and height in metres.
        const double lla[3] = {0.84, 0.2, 500.0};
        Lla2EcefC(lla, origin_);
        // The seed is fixed, but the standard leaves the distribution's algorithm to the library,
        // so the satellites may differ between platforms. Expected values are therefore computed
        // from sats_ and not written as constants.
        std::mt19937_64 rng(3);
        // Elevations from about 9 to 86 degrees keep every satellite above the horizon.
        std::uniform_real_distribution<double> az(0.0, 2 * std::numbers::pi), el(0.15, 1.5);
        for (int i = 0; i < 10; ++i) {
            const double e = el(rng), a = az(rng), r = 2.2e7;
            sats_[i][0] = r * std::cos(e) * std::cos(a);
            sats_[i][1] = r * std::cos(e) * std::sin(a);
            sats_[i][2] = r * std::sin(e);
        }
    }
    std::unique_ptr<VlTracking> t_;
    double origin_[3];
    double sats_[10][3];
};

TEST_F(Dop, FewerThanEightSatellitesGetTheHeightRowAndASecondSetWithoutTheLast)
{
    double h = 0, p = 0, v = 0;
    ASSERT_EQ(CalcTrackingHDOP(t_.get(), &t_->kalmanMatrices, &h, &p, &v, 6, sats_, origin_, 0), 0);
    auto g = LosRows(sats_, 6);
    g.push_back({0.0, 0.0, 1.0, 0.0});
    double rh, rp, rv;
    ReferenceDops(g, &rh, &rp, &rv);
    EXPECT_NEAR(h, rh, 1e-9);
    EXPECT_NEAR(p, rp, 1e-9);
    EXPECT_NEAR(v, rv, 1e-9);
    // The reduced set drops the last satellite, not the height row: five satellites plus that row
    // make six.
    auto g5 = LosRows(sats_, 5);
    g5.push_back({0.0, 0.0, 1.0, 0.0});
    ReferenceDops(g5, &rh, &rp, &rv);
    EXPECT_NEAR(t_->velHdopLessOne, rh, 1e-9);
    EXPECT_NEAR(t_->vdopTrackLessOne, rv, 1e-9);
    EXPECT_EQ(t_->dopSatCount, 6);
}

// Three satellites alone leave four unknowns undetermined; the height row makes the matrix
// invertible.
TEST_F(Dop, ThreeSatellitesWithoutTheAltitudeRowGetTheFourthRow)
{
    double h = 0, p = 0, v = 0;
    CalcTrackingHDOP(t_.get(), &t_->kalmanMatrices, &h, &p, &v, 3, sats_, origin_, 0);
    auto g = LosRows(sats_, 3);
    g.push_back({0.0, 0.0, 1.0, 0.0});
    double rh, rp, rv;
    ReferenceDops(g, &rh, &rp, &rv);
    EXPECT_NEAR(h, rh, 1e-10 * rh);  // a poor geometry: relative
    EXPECT_NEAR(p, rp, 1e-10 * rp);
}

TEST_F(Dop, EightOrMoreUseThePlainGeometryAndCopyTheFirstSet)
{
    double h = 0, p = 0, v = 0;
    CalcTrackingHDOP(t_.get(), &t_->kalmanMatrices, &h, &p, &v, 9, sats_, origin_, 0);
    double rh, rp, rv;
    ReferenceDops(LosRows(sats_, 9), &rh, &rp, &rv);
    EXPECT_NEAR(h, rh, 1e-9);
    EXPECT_NEAR(p, rp, 1e-9);
    EXPECT_NEAR(v, rv, 1e-9);
    // Exact equality is right here, since from eight satellites up the values are copied and not
    // computed again.
    EXPECT_EQ(t_->velHdopLessOne, h);
    EXPECT_EQ(t_->pdopTrackLessOne, p);
}

TEST_F(Dop, ThreeSatellitesWithTheAltitudeRowLookAtTheEarthsCentre)
{
    double h = 0, p = 0, v = 0;
    CalcTrackingHDOP(t_.get(), &t_->kalmanMatrices, &h, &p, &v, 3, sats_, origin_, 1);
    auto g = LosRows(sats_, 3);
    const double centre[3] = {0, 0, 0};
    double c[3];
    Ecef2EnuCoord(centre, origin_, c);
    const double r = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    // The clock column is 0 because the distance to the Earth's centre does not depend on the
    // receiver clock.
    g.push_back({c[0] / r, c[1] / r, c[2] / r, 0.0});
    double rh, rp, rv;
    ReferenceDops(g, &rh, &rp, &rv);
    EXPECT_NEAR(h, rh, 1e-10 * rh);  // a poor geometry: relative
    EXPECT_NEAR(v, rv, 1e-10 * rv);
    // Two satellites are too few, so the call must return before it writes; 7.0 is just a
    // recognisable starting value.
    double unchanged = 7.0;
    CalcTrackingHDOP(t_.get(), &t_->kalmanMatrices, &unchanged, &p, &v, 2, sats_, origin_, 0);
    EXPECT_EQ(unchanged, 7.0);
}

TEST(ErrorEllipse, AxesAreTheEigenvaluesOfTheCovariance)
{
    double a = 0, b = 0;
    // With no cross term the axes are plain square roots, 3 and 2 exactly, and the larger comes
    // first although it was passed second.
    VlNavCalErrEllipse(4.0, 9.0, 0.0, &a, &b);
    EXPECT_EQ(a, 3.0);
    EXPECT_EQ(b, 2.0);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.1, 50.0), c(-1.0, 1.0);
    for (int i = 0; i < 100; ++i) {
        // Keeping |sxy| below 0.99 of sqrt(sxx * syy) makes the covariance positive definite, so
        // mid - rad stays above zero and its root is real.
        const double sxx = u(rng), syy = u(rng), sxy = c(rng) * std::sqrt(sxx * syy) * 0.99;
        VlNavCalErrEllipse(sxx, syy, sxy, &a, &b);
        // Closed form of the eigenvalues of a symmetric 2 x 2 matrix, mid plus and minus rad,
        // independent of the rotation used by the code under test.
        const double mid = (sxx + syy) / 2, rad = std::sqrt((sxx - syy) * (sxx - syy) / 4 + sxy * sxy);
        EXPECT_NEAR(a, std::sqrt(mid + rad), 1e-9);
        EXPECT_NEAR(b, std::sqrt(mid - rad), 1e-9);
    }
}

// Least-squares accuracy in the local frame: C = (H^T W H)^-1 in ECEF,
// rotated north, east, up, against a direct computation; with the clock
// column alone and with the coarse time's fifth (range-rate) column, whose
// correlation with the position widens the position block.
TEST_F(Dop, LeastSquaresAccuraciesAreThoseOfTheLocalFrame)
{
    for (int16_t solved : {int16_t{4}, int16_t{5}}) {
        SCOPED_TRACE(solved);
        TrackKalmanMatrices& m = t_->kalmanMatrices;
        TrackKalmanCovariances& c = t_->kalmanCovariances;
        NavFixRecord fix = {};
        t_->fixRecord = &fix;
        const int n = 7;
        // The column count has to match solved, because the storage is laid out again for each
        // pass.
        m.H = dmatrix2(n, solved, m.storageH.bytes);
        c.Rv = dmatrix2(n, n, c.storageRv.bytes);
        MzeroD(c.Rv, n, n);
        double lla[3];
        Ecef2LlaC(origin_, lla);
        const double sl = std::sin(lla[0]), cl = std::cos(lla[0]), so = std::sin(lla[1]), co = std::cos(lla[1]);
        std::vector<long double> normal(solved * solved, 0.0L);
        // Inverse variances for standard deviations of 7, 15, 7, 20, 7, 40 and 7 m. They differ so
        // that a result which ignored the weights would not match.
        const double w[7] = {1.0 / 49, 1.0 / 225, 1.0 / 49, 1.0 / 400, 1.0 / 49, 1.0 / 1600, 1.0 / 49};
        const double rates[7] = {-620.0, 310.0, 45.0, -150.0, 800.0, -333.0, 12.0};  // m/s
        for (int i = 0; i < n; ++i) {
            // A local line of sight turned into ECEF.
            const double nn = sats_[i][0], ee = sats_[i][1], uu = sats_[i][2];
            const double r = std::sqrt(nn * nn + ee * ee + uu * uu);
            const double x = (-sl * co * nn - so * ee + cl * co * uu) / r;
            const double y = (-sl * so * nn + co * ee + cl * so * uu) / r;
            const double z = (cl * nn + sl * uu) / r;
            // Derivatives of the range by position, clock and time; the fifth entry is used only
            // when solved is 5.
            const double row[5] = {-x, -y, -z, 1.0, rates[i]};
            for (int k = 0; k < solved; ++k) m.H[i + 1][k + 1] = row[k];
            c.Rv[i + 1][i + 1] = w[i];
            for (int a = 0; a < solved; ++a) {
                for (int b = 0; b < solved; ++b)
                    normal[a * solved + b] += static_cast<long double>(row[a]) * w[i] * row[b];
            }
        }
        m.m = n;
        m.n = solved;
        std::memcpy(m.lsqPosition, origin_, sizeof origin_);
        // Two residuals, 3 and 4, give (9 + 16) / 2 = 12.5.
        m.lsqResidualCount = 2;
        m.lsqResidual[0] = 3.0;
        m.lsqResidual[1] = 4.0;
        ASSERT_EQ(VlNavLsqErrEst(&m, &c, solved, 0, t_.get()), 0);
        const std::vector<long double> q = Inverse(normal, solved);
        const double rot[3][3] = {{-sl * co, -sl * so, cl}, {-so, co, 0.0}, {cl * co, cl * so, sl}};
        double local[3][3] = {};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                for (int a = 0; a < 3; ++a) {
                    for (int b = 0; b < 3; ++b)
                        local[i][j] += rot[i][a] * static_cast<double>(q[a * solved + b]) * rot[j][b];
                }
            }
        }
        // The accuracies are stored as float, hence the wider tolerance than for the ellipse axis,
        // which is kept as double.
        EXPECT_NEAR(fix.accuracyHorizontal, std::sqrt(local[0][0] + local[1][1]), 1e-4);
        EXPECT_NEAR(fix.accuracyVertical, std::sqrt(local[2][2]), 1e-4);
        EXPECT_NEAR(fix.accuracy3d, std::sqrt(local[0][0] + local[1][1] + local[2][2]), 1e-4);
        const double mid = (local[0][0] + local[1][1]) / 2;
        const double rad =
            std::sqrt((local[0][0] - local[1][1]) * (local[0][0] - local[1][1]) / 4 + local[0][1] * local[0][1]);
        EXPECT_NEAR(fix.errorEllipseMajor, std::sqrt(mid + rad), 1e-6);
        EXPECT_DOUBLE_EQ(fix.lsqMeanSquareResidual, 12.5);
    }
    // No more than position, clock and time: the storage is laid for five.
    TrackKalmanMatrices& m = t_->kalmanMatrices;
    m.m = 7;
    EXPECT_EQ(VlNavLsqErrEst(&m, &t_->kalmanCovariances, 6, 0, t_.get()), -1);
    EXPECT_EQ(VlNavLsqErrEst(&m, &t_->kalmanCovariances, 2, 0, t_.get()), -1);
}

TEST_F(Dop, NegativeVarianceLeavesTheFixUnchanged)
{
    TrackKalmanMatrices& m = t_->kalmanMatrices;
    TrackKalmanCovariances& c = t_->kalmanCovariances;
    NavFixRecord fix = {};
    fix.accuracyHorizontal = 42.0f;
    t_->fixRecord = &fix;
    const int n = 5;
    m.H = dmatrix2(n, 4, m.storageH.bytes);
    c.Rv = dmatrix2(n, n, c.storageRv.bytes);
    MzeroD(c.Rv, n, n);
    for (int i = 0; i < n; ++i) {
        const double r = std::sqrt(sats_[i][0] * sats_[i][0] + sats_[i][1] * sats_[i][1] + sats_[i][2] * sats_[i][2]);
        for (int k = 0; k < 3; ++k) m.H[i + 1][k + 1] = sats_[i][k] / r;
        m.H[i + 1][4] = 1.0;
        // With all weights at -1 the normal matrix is the negative of an invertible one, so the
        // inversion succeeds and the sign check has to reject the result. The rows need no
        // rotation into ECEF, since a rotation cannot make a negative covariance positive.
        c.Rv[i + 1][i + 1] = -1.0;  // negative weights: a negative covariance
    }
    m.m = n;
    m.n = 4;
    std::memcpy(m.lsqPosition, origin_, sizeof origin_);
    // The error must come before the first write to the fix, which is why 42 survives.
    EXPECT_EQ(VlNavLsqErrEst(&m, &c, 4, 0, t_.get()), -6);
    EXPECT_EQ(fix.accuracyHorizontal, 42.0f);
}

TEST_F(Dop, BroadcastEphemerisDopUsesTheMaskedSatellites)
{
    VlSatPosVel states[VL_TRACKING_PRNS] = {};
    TrackUtilData rows = {};
    double ecef[6][3];
    for (int i = 0; i < 6; ++i) {
        rows.prnList[i] = static_cast<int16_t>(i + 1);
        // States are looked up by PRN, so entry 0 stays unused, while prnList and ecef are filled
        // by row.
        states[i + 1].prn = static_cast<uint8_t>(i + 1);
        const double dir[3] = {sats_[i][0], sats_[i][1], sats_[i][2]};
        // local to ECEF: origin + R^T local
        double lla[3];
        Ecef2LlaC(origin_, lla);
        const double sl = std::sin(lla[0]), cl = std::cos(lla[0]), so = std::sin(lla[1]), co = std::cos(lla[1]);
        ecef[i][0] = origin_[0] - sl * co * dir[0] - so * dir[1] + cl * co * dir[2];
        ecef[i][1] = origin_[1] - sl * so * dir[0] + co * dir[1] + cl * so * dir[2];
        ecef[i][2] = origin_[2] + cl * dir[0] + sl * dir[2];
    }
    rows.count = 6;
    rows.excluded[5] = -1;
    VlBcEphemerisDop r = {};
    r.prnMask = 0x1F;  // PRN 1..5; 6 is marked anyway
    ASSERT_EQ(CalcHDOP_BCEphemeris(states, &t_->kalmanMatrices, &rows, ecef, &r, origin_, 0), 0);
    double rh, rp, rv;
    ReferenceDops(LosRows(sats_, 5), &rh, &rp, &rv);
    // Looser than the direct DOP tests because the directions pass through ECEF coordinates of
    // millions of metres and back.
    EXPECT_NEAR(r.hdop, rh, 1e-6);
    EXPECT_NEAR(r.pdop, rp, 1e-6);
    // Only PRN 1 and 2 remain. The earlier good HDOP in r must be replaced by 99, not left
    // standing.
    r.prnMask = 0x3;
    EXPECT_EQ(CalcHDOP_BCEphemeris(states, &t_->kalmanMatrices, &rows, ecef, &r, origin_, 0), -6);
    EXPECT_EQ(r.hdop, 99.0);
}

TEST_F(Dop, MeanSquareResidualOverTheRowsNotMarked)
{
    TrackKalmanMatrices& m = t_->kalmanMatrices;
    NavFixRecord fix = {};
    t_->fixRecord = &fix;
    m.predRange = dmatrix2(3, 1, m.storagePredRange.bytes);
    // Twelve rows so that the clock state at row 10 exists.
    m.X = dmatrix2(12, 1, m.storageX.bytes);
    MzeroD(m.X, 12, 1);
    m.X[10][1] = 100.0;
    TrackUtilData rows = {};
    rows.usedCount = 3;
    const double measured[3] = {1000.0, 2000.0, 3000.0};
    const double predicted[3] = {898.0, 1897.0, 0.0};
    for (int i = 0; i < 3; ++i) m.predRange[i + 1][1] = predicted[i];
    rows.satClockTerm[0] = 1.0 / 299792458.0;  // the row keeps its clock correction in seconds: 1 m
    // If this row were counted, its residual of 3000 - 0 - 100 = 2900 would swamp the other two.
    rows.excluded[2] = -1;
    EXPECT_EQ(VlCalPsrResidual(&m, &rows, measured, t_.get()), 0);
    // (1000 - 898 - 100 + 1)^2 = 9, (2000 - 1897 - 100)^2 = 9.
    EXPECT_NEAR(fix.lsqMeanSquareResidual, 9.0, 1e-9);
}

}  // namespace
