/*
 * Checks the tracking filter's steps against hand-worked values and against a plain reference
 * filter built here on nested vectors. Most tests take a fresh, cleared matrix set, plant inputs
 * directly in its matrices, call one step and read the result back from the same set. The set is
 * the state the steps share, so the long filter test must run prediction, gain, state update and
 * covariance update in that order. The extrapolation test needs no set, just a byte buffer and a
 * fix record. Library matrices are indexed from 1 and the reference ones from 0.
 */
#include "engine/navigation/tracking_kalman.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/navigation/snap_time.h"
#include "engine/navigation/wgs84.h"

namespace {

// Four blocks of three: east, north, up and clock, each holding a value, its rate and its
// acceleration. In one-based rows the blocks start at 1, 4, 7 and 10, so row 8 is the up velocity
// and row 11 the clock drift.
constexpr int kN = 12;
using Mat = std::vector<std::vector<double>>;

Mat Zeros(int r, int c)
{
    return Mat(static_cast<size_t>(r), std::vector<double>(static_cast<size_t>(c), 0.0));
}

// The inner loop runs over the rows of b, so a must have as many columns as b has rows; sizes are
// not checked.
Mat Mul(const Mat& a, const Mat& b)
{
    Mat c = Zeros(static_cast<int>(a.size()), static_cast<int>(b[0].size()));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b[0].size(); ++j)
            for (size_t k = 0; k < b.size(); ++k) c[i][j] += a[i][k] * b[k][j];
    return c;
}

Mat T(const Mat& a)
{
    Mat t = Zeros(static_cast<int>(a[0].size()), static_cast<int>(a.size()));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
    return t;
}

// Inverse by Gauss-Jordan with partial pivoting (independent of the dsp solver).
Mat Inv(Mat a)
{
    const size_t n = a.size();
    Mat inv = Zeros(static_cast<int>(n), static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
    for (size_t c = 0; c < n; ++c) {
        size_t p = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        std::swap(a[c], a[p]);
        std::swap(inv[c], inv[p]);
        // Copied before the loop: at j == c the pivot element itself becomes 1, and the later
        // columns still need the old value.
        const double d = a[c][c];
        for (size_t j = 0; j < n; ++j) {
            a[c][j] /= d;
            inv[c][j] /= d;
        }
        for (size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            // Copied for the same reason as the pivot: the element is cancelled to zero at j == c,
            // partway through the row.
            const double f = a[r][c];
            for (size_t j = 0; j < n; ++j) {
                a[r][j] -= f * a[c][j];
                inv[r][j] -= f * inv[c][j];
            }
        }
    }
    return inv;
}

// A product of a matrix with its own transpose has no negative eigenvalues, and adding n to the
// diagonal lifts them all to at least n before scaling. With n = 12 and scale 10 they are at least
// 120, apart from rounding.
Mat RandomSpd(std::mt19937& rng, int n, double scale)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Mat a = Zeros(n, n);
    for (auto& row : a)
        for (auto& v : row) v = u(rng);
    Mat p = Mul(a, T(a));
    for (int i = 0; i < n; ++i) p[static_cast<size_t>(i)][static_cast<size_t>(i)] += n;
    for (auto& row : p)
        for (auto& v : row) v *= scale;
    return p;
}

Mat FromRow(VlRowMatrix m, int r, int c)
{
    Mat out = Zeros(r, c);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) out[static_cast<size_t>(i)][static_cast<size_t>(j)] = m[i + 1][j + 1];
    return out;
}

// The target must already be laid out with at least the size of a, because only elements are
// written, each shifted by one in both indices.
void ToRow(VlRowMatrix m, const Mat& a)
{
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a[0].size(); ++j) m[i + 1][j + 1] = a[i][j];
}

// Largest absolute difference divided by the largest magnitude in b, not an element-by-element
// ratio, so tiny entries do not dominate. The reference b needs at least one nonzero entry.
double MaxRelDiff(const Mat& a, const Mat& b)
{
    double scale = 0.0;
    double diff = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a[0].size(); ++j) {
            scale = std::max(scale, std::fabs(b[i][j]));
            diff = std::max(diff, std::fabs(a[i][j] - b[i][j]));
        }
    return diff / scale;
}

struct Sets {
    TrackKalmanMatrices mat;
    TrackKalmanCovariances cov;
    std::vector<uint8_t> pad = std::vector<uint8_t>(400000);
    // Each call gives a view that starts at the beginning of the buffer. The view does not own the
    // bytes, so the set must outlive it.
    VlWorkPad Pad() { return VlWorkPad{.cursor = pad.data(), .remaining = static_cast<uint32_t>(pad.size())}; }
};

std::unique_ptr<Sets> MakeSets(int rows)
{
    auto s = std::make_unique<Sets>();
    std::memset(&s->mat, 0, sizeof s->mat);
    std::memset(&s->cov, 0, sizeof s->cov);
    // Room for a range row and a Doppler row per satellite plus one extra: 13 rows for 6
    // satellites. EXPECT is used because ASSERT can only return from a void function.
    EXPECT_EQ(VlTrackingLayoutPass(&s->mat, 2 * rows + 1, rows), 0);
    EXPECT_EQ(VlTrackingLayoutCovariances(&s->cov, rows), 0);
    MzeroD(s->mat.F, kN, kN);
    return s;
}

// With no room for float copies, the steps that take a pad fall back to double precision.
const VlWorkPad kNoPad = {.cursor = nullptr, .remaining = 0};

}  // namespace

TEST(TrackingKalman, TransitionIsConstantAccelerationPerBlock)
{
    auto s = MakeSets(4);
    ASSERT_EQ(SetFmat(&s->mat, 1.0), 0);
    for (int i = 1; i <= kN; ++i) {
        for (int j = 1; j <= kN; ++j) {
            // Integer division gives the block number. Row 3 and column 4 fall in blocks 0 and 1,
            // so that element must be 0 even though j == i + 1.
            const int bi = (i - 1) / 3;
            const int bj = (j - 1) / 3;
            double want = 0.0;
            if (bi == bj && j == i) want = 1.0;
            if (bi == bj && j == i + 1) want = 1.0;
            if (bi == bj && j == i + 2) want = 0.5;
            EXPECT_EQ(s->mat.F[i][j], want) << i << "," << j;
            EXPECT_EQ(s->mat.Ft[j][i], want);
        }
    }
}

TEST(TrackingKalman, InitialCovarianceTable)
{
    struct Case {
        // The spread matters only for kind 1, where 5.0 lowers the diagonals from 250 to 140 and
        // from 9 to 1; kind 0 gives the same values either way.
        uint8_t kind;
        double spread;
        double prv, pv;
    } cases[] = {{0, 0.0, 2500, 100}, {0, 5.0, 2500, 100}, {1, 0.0, 250, 9}, {1, 5.0, 140, 1}};
    for (const auto& c : cases) {
        auto s = MakeSets(4);
        // A planted off-diagonal value, to show that initialisation clears the rest of the matrix
        // as well as setting the diagonal.
        s->cov.Pv[1][2] = 7.0;
        ASSERT_EQ(KalInitP(&s->cov, c.kind, c.spread), 0);
        EXPECT_EQ(s->cov.Prv[5][5], c.prv);
        EXPECT_EQ(s->cov.Pv[12][12], c.pv);
        EXPECT_EQ(s->cov.Pv[1][2], 0.0);
    }
}

TEST(TrackingKalman, StateMapsOntoTrajectoryAndBack)
{
    auto s = MakeSets(4);
    VlUserPosTraject t{};
    // Twelve distinct values, so any two states swapped in the mapping would show.
    for (int i = 0; i < 12; ++i) t.e[i] = 10.0 + i;
    ASSERT_EQ(InitKStateVector(&s->mat, &t), 0);
    EXPECT_EQ(s->mat.X[1][1], t.e[VL_TRAJECT_EAST]);
    EXPECT_EQ(s->mat.X[4][1], t.e[VL_TRAJECT_NORTH]);
    EXPECT_EQ(s->mat.X[8][1], t.e[VL_TRAJECT_VEL_UP]);
    EXPECT_EQ(s->mat.X[11][1], t.e[VL_TRAJECT_DRIFT]);
    EXPECT_EQ(s->mat.X[12][1], t.e[VL_TRAJECT_DRIFT_RATE]);
    VlUserPosTraject back{};
    ASSERT_EQ(UpdateUserPosByStateVector(&s->mat, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0);
}

// Prediction, gain and update against an independent filter; the float
// path (pad) and the double path (no pad) agree to single precision.
TEST(TrackingKalman, StepsMatchIndependentFilterInBothPrecisions)
{
    // The fixed seed makes the run repeatable; the draws below share one generator, so reordering
    // them changes the matrices.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int m = 6;
    const Mat P0 = RandomSpd(rng, kN, 10.0);
    const Mat Q = RandomSpd(rng, kN, 0.1);
    Mat H = Zeros(m, kN);
    for (auto& row : H)
        for (auto& v : row) v = u(rng);
    Mat R = Zeros(m, m);
    for (int i = 0; i < m; ++i) R[static_cast<size_t>(i)][static_cast<size_t>(i)] = 1.0 + i;
    Mat x = Zeros(kN, 1);
    for (auto& r : x) r[0] = 10.0 * u(rng);
    Mat nu = Zeros(m, 1);
    for (auto& r : nu) r[0] = u(rng);

    const double dt = 0.8;
    Mat F = Zeros(kN, kN);
    for (int b = 0; b < 4; ++b) {
        for (int i = 0; i < 3; ++i) F[static_cast<size_t>(3 * b + i)][static_cast<size_t>(3 * b + i)] = 1.0;
        // For dt = 0.8 a block's first row is 1, 0.8, 0.32 and its second 0, 1, 0.8.
        F[static_cast<size_t>(3 * b)][static_cast<size_t>(3 * b + 1)] = dt;
        F[static_cast<size_t>(3 * b + 1)][static_cast<size_t>(3 * b + 2)] = dt;
        F[static_cast<size_t>(3 * b)][static_cast<size_t>(3 * b + 2)] = dt * dt / 2;
    }
    Mat Pp = Mul(Mul(F, P0), T(F));
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) Pp[static_cast<size_t>(i)][static_cast<size_t>(j)] += Q[i][j];
    const Mat xp = Mul(F, x);
    // Innovation covariance S = H Pp Ht + R. The positive diagonal of R keeps it invertible, and
    // the gain is then Pp Ht times the inverse of S.
    Mat S = Mul(Mul(H, Pp), T(H));
    for (int i = 0; i < m; ++i) S[static_cast<size_t>(i)][static_cast<size_t>(i)] += R[i][i];
    const Mat K = Mul(Mul(Pp, T(H)), Inv(S));
    Mat xu = Mul(K, nu);
    for (int i = 0; i < kN; ++i) xu[static_cast<size_t>(i)][0] += xp[i][0];
    Mat Pu = Pp;
    // Pp - K H Pp is the covariance update (I - K H) Pp, multiplied out.
    const Mat KHP = Mul(Mul(K, H), Pp);
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) Pu[static_cast<size_t>(i)][static_cast<size_t>(j)] -= KHP[i][j];

    Mat results[2][4];
    // Path 0 works in single precision on the pad, path 1 in double without one; each gets its own
    // set so nothing carries over.
    for (int path = 0; path < 2; ++path) {
        auto s = MakeSets(m);
        // Clearing has to come before P0 and Q are loaded, or it would wipe them.
        ASSERT_EQ(ZeroCovMatrixes(&s->mat, &s->cov, 1), 0);
        ASSERT_EQ(SetFmat(&s->mat, dt), 0);
        ToRow(s->cov.Pv, P0);
        ToRow(s->cov.Qv, Q);
        ToRow(s->mat.X, x);
        const VlWorkPad pad = path == 0 ? s->Pad() : kNoPad;
        ASSERT_EQ(PredictKalmanVStateCovar(&s->mat, &s->cov, 0, pad), 0);
        // Copied out now because Pv is updated in place: it holds the predicted covariance here
        // and the updated one after the last step.
        results[path][0] = FromRow(s->cov.Pv, kN, kN);
        ToRow(s->mat.H, H);
        ToRow(s->cov.Rv, R);
        ToRow(s->mat.nu, nu);
        s->mat.m = m;
        ASSERT_EQ(CalcKalmanGain(&s->mat, &s->cov, KAL_KIND_VELOCITY, 0, 0, 0, 0, pad), 0);
        results[path][1] = FromRow(s->mat.K, kN, m);
        TrackUtilData rows{};
        // The row count the updates start from; the zero arguments that follow mean no rows are
        // rejected.
        rows.usedCount = m;
        ASSERT_EQ(UpdateStateVecbyInnovation(&s->mat, &rows, KAL_KIND_VELOCITY, 0, 0, 0), 0);
        results[path][2] = FromRow(s->mat.X, kN, 1);
        ASSERT_EQ(UpdatePcovMatrix(&s->mat, &s->cov, &rows, KAL_KIND_VELOCITY, 0, 0, pad), 0);
        results[path][3] = FromRow(s->cov.Pv, kN, kN);
    }
    const Mat* want[4] = {&Pp, &K, &xu, &Pu};
    // Double path: rounding only; float path: single precision over 12 states.
    for (int k = 0; k < 4; ++k) {
        EXPECT_LT(MaxRelDiff(results[1][k], *want[k]), 1e-10) << k;
        EXPECT_LT(MaxRelDiff(results[0][k], *want[k]), 1e-5) << k;
        EXPECT_LT(MaxRelDiff(results[0][k], results[1][k]), 1e-5) << k;
        // Had the pad been too small, both paths would have run in double and the difference would
        // be exactly zero.
        EXPECT_GT(MaxRelDiff(results[0][k], results[1][k]), 0.0) << "the pad path ran in single precision";
    }
}

TEST(TrackingKalman, GainRefusesWhenNoRowsRemain)
{
    auto s = MakeSets(4);
    s->mat.K[1][1] = 42.0;
    // Four rejected rows out of four leave none to solve for. The planted 42 shows that the gain
    // is left as it was.
    EXPECT_EQ(CalcKalmanGain(&s->mat, &s->cov, KAL_KIND_VELOCITY, 4, 0, 0, 0, s->Pad()), -6);
    EXPECT_EQ(s->mat.K[1][1], 42.0);
}

TEST(TrackingKalman, FillRowsSkipsExcludedEntriesAndKeepsDopplerBlockStart)
{
    auto s = MakeSets(3);
    ASSERT_EQ(ZeroMatrixes(&s->mat, KAL_KIND_COMBINED), 0);
    TrackUtilData rows{};
    rows.count = 3;
    rows.usedCount = 2;
    VlSatPosVel states[33]{};
    // Each satellite lies on one local axis (north, east, up), so its line of sight is a unit
    // vector and the expected row entries are plain -1.
    double pos[3][3] = {{20e6, 0, 0}, {0, 20e6, 0}, {0, 0, 20e6}};
    double vel[3][3] = {{100, 0, 0}, {0, 200, 0}, {0, 0, 300}};
    for (int i = 0; i < 3; ++i) {
        rows.entries[i].prn = static_cast<uint8_t>(5 + i);
        states[5 + i].prn = static_cast<uint8_t>(5 + i);
    }
    // Dropping the first entry must agree with usedCount: 3 listed, 2 used.
    rows.excluded[0] = TRACK_UTIL_EXCLUDED;
    int16_t count = -1;
    ASSERT_EQ(FillHvMatrix(&s->mat, &rows, states, pos, vel, KAL_KIND_COMBINED, &count), 0);
    EXPECT_EQ(count, 0);
    // Entry 2 (east) becomes row 1, entry 3 (up) row 2; Doppler rows at 3 + k.
    EXPECT_DOUBLE_EQ(s->mat.H[1][1], -1.0);
    EXPECT_DOUBLE_EQ(s->mat.H[1][10], 1.0);
    EXPECT_DOUBLE_EQ(s->mat.H[2][7], -1.0);
    // The Doppler block starts after the 3 listed entries, not after the 2 used ones, so its rows
    // are 4 and 5 and row 3 is skipped.
    EXPECT_DOUBLE_EQ(s->mat.H[4][2], -1.0);
    EXPECT_DOUBLE_EQ(s->mat.H[5][8], -1.0);
    EXPECT_DOUBLE_EQ(s->mat.H[5][11], 1.0);
    // Velocity projected on the line of sight: 200 along east for a satellite due east gives a
    // range rate of 200.
    EXPECT_DOUBLE_EQ(s->mat.Z[1][1], 200.0);
    EXPECT_DOUBLE_EQ(s->mat.Z[2][1], 300.0);
    EXPECT_DOUBLE_EQ(s->mat.predRange[2][1], 20e6);

    auto v = MakeSets(3);
    ASSERT_EQ(ZeroMatrixes(&v->mat, KAL_KIND_VELOCITY), 0);
    ASSERT_EQ(FillHvMatrix(&v->mat, &rows, states, pos, vel, KAL_KIND_VELOCITY, &count), 0);
    // The velocity kind reports its rows through the count, while the combined kind above
    // overwrote the -1 with 0.
    EXPECT_EQ(count, 2);
    EXPECT_DOUBLE_EQ(v->mat.H[1][2], -1.0);
    EXPECT_DOUBLE_EQ(v->mat.G[2][3], -1.0);
}

// With more range than Doppler rejections the Doppler block moves down over
// itself; it must keep its values (copy backwards).
TEST(TrackingKalman, CombinedInnovationBlockMoveKeepsDopplerValues)
{
    struct Case {
        int used, b, c, d;
    } cases[] = {{5, 0, 0, 0}, {5, 1, 0, 1}, {5, 0, 2, 0}, {5, 2, 1, 1}, {4, 0, 4, 0}};
    for (const auto& c : cases) {
        auto s = MakeSets(c.used);
        TrackUtilData rows{};
        rows.usedCount = static_cast<int16_t>(c.used);
        // Rows left per block: b Doppler rejections, c range rejections and d extra range rows.
        // For {5, 0, 2, 0} there are 5 Doppler and 3 range rows, so Doppler rows 1 to 5 move to 4
        // to 8. A forward copy would overwrite row 4 with 101 before it was read, and row 7 would
        // get 101 instead of 104.
        const int dop = c.used - c.b;
        const int rng = c.used - c.c + c.d;
        for (int j = 1; j <= dop; ++j) s->mat.nu[j][1] = 100.0 + j;
        for (int j = 1; j <= rng; ++j) s->mat.nuRange[j][1] = -1.0 * j;
        s->mat.m = static_cast<int16_t>(dop + rng);
        // A zero gain keeps the planted innovations out of the state, leaving just the block move
        // to check.
        MzeroD(s->mat.K, kN, dop + rng);
        ASSERT_EQ(UpdateStateVecbyInnovation(&s->mat, &rows, KAL_KIND_COMBINED, c.b, c.c, c.d), 0);
        for (int j = 1; j <= rng; ++j) EXPECT_EQ(s->mat.nu[j][1], -1.0 * j);
        for (int j = 1; j <= dop; ++j) EXPECT_EQ(s->mat.nu[rng + j][1], 100.0 + j) << c.used << c.b << c.c << c.d;
    }
    auto s = MakeSets(4);
    TrackUtilData rows{};
    rows.usedCount = 4;
    // Four used with one rejection in each block needs 3 + 3 = 6 rows, so a row count of 5 is
    // inconsistent and both updates refuse it.
    s->mat.m = 5;
    EXPECT_EQ(UpdateStateVecbyInnovation(&s->mat, &rows, KAL_KIND_COMBINED, 1, 1, 0), -6);
    EXPECT_EQ(UpdatePcovMatrix(&s->mat, &s->cov, &rows, KAL_KIND_COMBINED, 1, 1, s->Pad()), -6);
}

TEST(TrackingKalman, EmptyListFallsBackToThePrediction)
{
    auto s = MakeSets(4);
    for (int i = 1; i <= kN; ++i) s->mat.Xp[i][1] = i;
    int16_t flag = 5;
    // A non-empty list returns 0 and leaves the flag alone.
    EXPECT_EQ(CheckSatPosListDecide(&s->mat, 3, &flag), 0);
    EXPECT_EQ(flag, 5);
    // An empty list clears the flag and copies the prediction into the state, but with
    // accelerations zeroed: rows 3, 9 and 12 become 0 while rows 2 and 11 keep their values.
    EXPECT_EQ(CheckSatPosListDecide(&s->mat, 0, &flag), -6);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(s->mat.X[2][1], 2.0);
    EXPECT_EQ(s->mat.X[3][1], 0.0);
    EXPECT_EQ(s->mat.X[9][1], 0.0);
    EXPECT_EQ(s->mat.X[12][1], 0.0);
    EXPECT_EQ(s->mat.X[11][1], 11.0);
}

TEST(TrackingKalman, NonStatePredictionGivesDisplacement)
{
    auto s = MakeSets(4);
    ASSERT_EQ(ZeroCovMatrixes(&s->mat, &s->cov, 1), 0);
    ASSERT_EQ(SetFmat(&s->mat, 2.0), 0);
    const double v[3] = {3.0, -4.0, 0.5};
    // Velocity comes in as north, east, up but the state puts east first, so 3 m/s north over 2 s
    // lands in row 4 as 6 and -4 east in row 1 as -8. Positions start from zero, whereas the clock
    // starts from its bias: 100 + 2 * 2 = 104.
    ASSERT_EQ(PredictKalmanNonStateCovar2(&s->mat, v, 100.0, 2.0), 0);
    EXPECT_DOUBLE_EQ(s->mat.Xp[4][1], 6.0);
    EXPECT_DOUBLE_EQ(s->mat.Xp[1][1], -8.0);
    EXPECT_DOUBLE_EQ(s->mat.Xp[7][1], 1.0);
    EXPECT_DOUBLE_EQ(s->mat.Xp[10][1], 104.0);
}

TEST(TrackingKalman, OutputExtrapolationUsesItsOwnPad)
{
    // Exactly the required size; the call with one byte less must fail.
    std::vector<uint8_t> pad(kTrackingPredictionMemSize);
    const double lla[3] = {0.7, 0.2, 100.0};
    double ref[3];
    Lla2EcefC(lla, ref);
    NavFixRecord fix{};
    fix.velNorth = 10.0;
    fix.pdop = 2.5;
    fix.altitude = 100.0;
    fix.status = 2;
    NavFixRecord before = fix;
    // A zero time step is refused, and the record must stay byte for byte the same.
    EXPECT_EQ(TrackPredictNonKalmanStateUpdate2(pad.data(), pad.size(), ref, 0.0, &fix, 0, 5), -6);
    EXPECT_EQ(std::memcmp(&before, &fix, sizeof fix), 0);
    EXPECT_EQ(TrackPredictNonKalmanStateUpdate2(pad.data(), pad.size() - 1, ref, 1.0, &fix, 0, 5), -6);
    EXPECT_EQ(TrackPredictNonKalmanStateUpdate2(pad.data(), pad.size(), ref, 1.0, &fix, 1, 5), -6);
    // 10 m/s north for 2 s. Success resets the status from 2 to 0, takes the satellite count from
    // the last argument and carries the old pdop into pdop2.
    ASSERT_EQ(TrackPredictNonKalmanStateUpdate2(pad.data(), pad.size(), ref, 2.0, &fix, 0, 5), 0);
    EXPECT_EQ(fix.status, 0u);
    EXPECT_EQ(fix.satsUsed, 5);
    EXPECT_EQ(fix.pdop2, 2.5);
    EXPECT_EQ(fix.fixFlags & NAV_FIX_FLAG_EXTRAPOLATED, NAV_FIX_FLAG_EXTRAPOLATED);
    // 20 m north along the meridian: the latitude grows by about 20 / 6.37e6 rad.
    const double moved =
        std::sqrt(std::pow(fix.ecefX - ref[0], 2) + std::pow(fix.ecefY - ref[1], 2) + std::pow(fix.ecefZ - ref[2], 2));
    // Rotating the local step into ECEF keeps its length, so the straight-line distance is 20 m to
    // within rounding.
    EXPECT_NEAR(moved, 20.0, 1e-6);
    EXPECT_GT(fix.latitude, 0.7);
    EXPECT_NEAR(fix.longitude, 0.2, 1e-12);
}
