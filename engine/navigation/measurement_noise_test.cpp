/*
 * Checks the noise, innovation and standing functions against numbers worked out by hand, on small
 * sets of at most eight rows. The helpers zero a set and lay out its matrices; a test then fills
 * rows and state, makes the call and reads the result back, mostly from the diagonals. Matrices
 * count from 1 and row entries from 0, so entry i normally belongs to diagonal i + 1. Several
 * tests call repeatedly on one set, and their later expectations rest on what the earlier calls
 * left, so the order of the statements matters.
 */
#include "engine/navigation/measurement_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "engine/navigation/tracking_kalman.h"

namespace {

TEST(FirstFixWeights, BySnrBandsWithRejectedRowsLeftOut)
{
    auto cov = std::make_unique<TrackKalmanCovariances>();
    cov->Rv = dmatrix2(8, 8, cov->storageRv.bytes);
    MzeroD(cov->Rv, 8, 8);
    cov->m = 8;
    TrackUtilData rows = {};
    // 32 and 15 sit exactly on band limits. The comparisons are strict, so both fall into the next
    // weaker band.
    const float snr[7] = {45.0f, 32.0f, 30.0f, 20.0f, 17.0f, 15.0f, 40.0f};
    for (int i = 0; i < 7; ++i) rows.entries[i].snr = snr[i];
    rows.usedCount = 7;
    // The third row is rejected, and the accepted ones close up behind it: entry 3 (SNR 20) lands
    // on diagonal 3, entry 6 on diagonal 6. Diagonal 7 therefore keeps its zero, although seven
    // rows are in use.
    const int16_t flags[7] = {0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(SetR_FF(cov.get(), &rows, flags), 0);
    // sigma 7, 15 (32 is not above 32), -, 20, 40, 70, 7 metres.
    const double expected[7] = {1.0 / 49, 1.0 / 225, 1.0 / 400, 1.0 / 1600, 1.0 / 4900, 1.0 / 49, 0.0};
    for (int i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(cov->Rv[i + 1][i + 1], expected[i]) << i;
    EXPECT_NEAR(kFirstFixWeightWeak, 0.000204, 1e-6);
    EXPECT_EQ(cov->Rv[1][2], 0.0);
}

TEST(FirstFixWeights, RowsBeyondTheMatrixAreNotWritten)
{
    auto cov = std::make_unique<TrackKalmanCovariances>();
    cov->Rv = dmatrix2(3, 3, cov->storageRv.bytes);
    MzeroD(cov->Rv, 3, 3);
    // The storage is 3 x 3 but m says 2, so an overrun by one row would show up in Rv[3][3] while
    // still staying inside the matrix. Five used rows against m = 2 leave two to be written.
    cov->m = 2;
    TrackUtilData rows = {};
    rows.usedCount = 5;
    for (int i = 0; i < 5; ++i) rows.entries[i].snr = 40.0f;
    const int16_t flags[5] = {};
    SetR_FF(cov.get(), &rows, flags);
    EXPECT_EQ(cov->Rv[3][3], 0.0);
    EXPECT_EQ(cov->Rv[2][2], 1.0 / 49);
    cov->Rv = nullptr;
    EXPECT_EQ(SetR_FF(cov.get(), &rows, flags), -1);
}

// Gives a covariance set for m rows with R and Q cleared. The order counts: the memset wipes the
// matrix pointers too, so the layout has to follow it, and MzeroD needs the pointers which the
// layout sets. Rrv is 2m + 1 square because the combined filter holds ranges and Dopplers in one
// matrix.
std::unique_ptr<TrackKalmanCovariances> Cov(int m)
{
    auto cov = std::make_unique<TrackKalmanCovariances>();
    std::memset(cov.get(), 0, sizeof *cov);
    EXPECT_EQ(VlTrackingLayoutCovariances(cov.get(), m), 0);
    MzeroD(cov->Rv, m + 1, m + 1);
    MzeroD(cov->Rrv, 2 * m + 1, 2 * m + 1);
    MzeroD(cov->Qv, 12, 12);
    MzeroD(cov->Qrv, 12, 12);
    return cov;
}

// Same order as in Cov: wipe first, then lay out. The pass gets 2 x rows + 1 measurement rows,
// matching the size of Rrv. F and K are cleared by the tests that use them.
std::unique_ptr<TrackKalmanMatrices> Mat(int rows)
{
    auto mat = std::make_unique<TrackKalmanMatrices>();
    std::memset(mat.get(), 0, sizeof *mat);
    EXPECT_EQ(VlTrackingLayoutPass(mat.get(), 2 * rows + 1, rows), 0);
    return mat;
}

TEST(ProcessNoise, OnlyAccelerationAndDriftRateDiagonals)
{
    auto cov = Cov(4);
    ASSERT_EQ(SetQ_QV(cov.get(), 2.0), 0);
    EXPECT_DOUBLE_EQ(cov->Qv[3][3], 1.0);
    EXPECT_DOUBLE_EQ(cov->Qv[9][9], 0.2);
    EXPECT_DOUBLE_EQ(cov->Qv[12][12], 2.0);
    EXPECT_DOUBLE_EQ(cov->Qrv[6][6], 0.02);
    EXPECT_DOUBLE_EQ(cov->Qrv[12][12], 0.2);
    EXPECT_EQ(cov->Qv[1][1], 0.0);
    EXPECT_EQ(cov->Qv[2][3], 0.0);
    // The four factors scale the diagonals of Qrv. With dt = 1 the third gives 30 x 0.01 = 0.3 on
    // 9 and the fourth 40 x 0.1 = 4.0 on 12; the same two rates times dt = 2 give the 0.02 and 0.2
    // above.
    ASSERT_EQ(SetQR_QV_2(cov.get(), 1.0, 10, 20, 30, 40, 0), 0);
    EXPECT_DOUBLE_EQ(cov->Qv[3][3], 1.0);  // velocity Q untouched without the flag
    EXPECT_DOUBLE_EQ(cov->Qrv[9][9], 0.3);
    EXPECT_DOUBLE_EQ(cov->Qrv[12][12], 4.0);
    ASSERT_EQ(SetQR_QV_2(cov.get(), 1.0, 10, 20, 30, 40, 1), 0);
    EXPECT_DOUBLE_EQ(cov->Qv[6][6], 0.1);
    EXPECT_DOUBLE_EQ(cov->Qv[12][12], 2.0);
}

TEST(MeasurementNoise, VelocityPassClassesAtLowSpeed)
{
    auto cov = Cov(6);
    TrackUtilData rows{};
    const float snr[6] = {34, 31, 28, 24, 19, 10};
    for (int i = 0; i < 6; ++i) {
        rows.entries[i].snr = snr[i];
        rows.entries[i].kind = 1;
    }
    rows.usedCount = 6;
    ASSERT_EQ(SetRv_KalmanV(cov.get(), &rows, 1.0), 0);
    // Squares of the sigmas 0.4, 0.6, 0.8, 1.0, 1.0 and 1.5 m/s. The entries at SNR 24 and 19
    // share one value at this speed. At 5 m/s a further term is added before squaring, small for a
    // strong signal and large for a weak one.
    const double want[6] = {0.16, 0.36, 0.64, 1.0, 1.0, 2.25};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(cov->Rv[i + 1][i + 1], want[i], 1e-12) << i;
    ASSERT_EQ(SetRv_KalmanV(cov.get(), &rows, 5.0), 0);
    EXPECT_NEAR(cov->Rv[1][1], 0.25, 1e-12);  // (0.1 + 0.4)^2
    EXPECT_NEAR(cov->Rv[6][6], 36.0, 1e-12);  // (4.5 + 1.5)^2
}

TEST(MeasurementNoise, KindZeroGetsTenDecibelsInBothDopplerTables)
{
    auto cov = Cov(1);
    TrackUtilData rows{};
    // With the ten added, 25 counts as 35. That is above the first table's top limit of 33, but
    // not above the second table's 35, so the second call drops one class. At 26 the sum is 36 and
    // the top class applies there as well.
    rows.entries[0].snr = 25.0f;
    rows.entries[0].kind = 0;
    rows.usedCount = 1;
    ASSERT_EQ(SetRv_KalmanV(cov.get(), &rows, 1.0), 0);
    EXPECT_NEAR(cov->Rv[1][1], 0.16, 1e-12);  // above 33
    ASSERT_EQ(SetRV_for_KalmanRV(cov.get(), &rows, 1.0), 0);
    EXPECT_NEAR(cov->Rv[1][1], 0.25, 1e-12);  // above 30: (0.2 x 0.5 + 0.4)^2
    rows.entries[0].snr = 26.0f;
    ASSERT_EQ(SetRV_for_KalmanRV(cov.get(), &rows, 1.0), 0);
    EXPECT_NEAR(cov->Rv[1][1], 0.16, 1e-12);
}

// The variance is the larger of the SNR class and the square of an elevation floor. The floor
// index is the elevation in steps of 5: 2 gives 0, 12.4 gives 2, 60 gives 12, and 80 would give 16
// but is capped. In the last case the class yields 0.9^2 = 0.81, below the floor's 1.5^2 = 2.25.
TEST(MeasurementNoise, ElevationFloorsWin)
{
    // At 1 m/s (speed factor 0.5); expected values worked out from the tables.
    struct Case {
        uint8_t kind;
        float snr;
        double elevation;
        double rrv, rv;
    } cases[] = {
        {1, 40.0f, 2.0, 1225.0, 4.0},     // index 0: floors 35 m and 2 m/s win
        {1, 40.0f, 60.0, 100.0, 0.16},    // index 12: the classes
        {0, 17.0f, 45.0, 289.0, 0.4225},  // other kinds above 15: 289, (0.3 x 0.5 + 0.5)^2
        {0, 5.0f, 80.0, 4900.0, 1.69},    // weakest class, index capped at 15: (0.4 x 0.5 + 1.1)^2
        {1, 22.0f, 12.4, 900.0, 2.25},    // index 2: floor 1.5 m/s beats (0.4 x 0.5 + 0.7)^2
    };
    for (const auto& c : cases) {
        auto cov = Cov(1);
        TrackUtilData rows{};
        rows.entries[0].kind = c.kind;
        rows.entries[0].snr = c.snr;
        rows.elevation[0] = c.elevation;
        rows.usedCount = 1;
        // A leftover value, put there to show that the combined call also clears aux.
        cov->aux[1][1] = 5.0;
        ASSERT_EQ(SetR_RV_DCOR_E4(cov.get(), &rows, 1.0), 0);
        EXPECT_NEAR(cov->Rrv[1][1], c.rrv, 1e-9) << c.elevation;
        EXPECT_NEAR(cov->Rv[1][1], c.rv, 1e-9) << c.elevation;
        EXPECT_EQ(cov->aux[1][1], 0.0);
        // No variance can be negative, so finding -1 again proves that the Doppler-only call did
        // not write the range part.
        cov->Rrv[1][1] = -1.0;
        ASSERT_EQ(Set_RV_DCOR_E4(cov.get(), &rows, 1.0), 0);
        EXPECT_EQ(cov->Rrv[1][1], -1.0);  // Doppler noise only
        EXPECT_NEAR(cov->Rv[1][1], c.rv, 1e-9) << c.elevation;
    }
}

TEST(MeasurementNoise, ClockJumpAndPartialCorrection)
{
    auto mat = Mat(4);
    MzeroD(mat->F, 12, 12);
    SetFmat(mat.get(), 1.0);
    TrackUtilData rows{};
    rows.usedCount = 4;
    double sort[60];
    double corr = 0.0, spread = 0.0;
    int16_t jump = -1;
    for (int k = 1; k <= 4; ++k) mat->nuRange[k][1] = 5000.0;
    // The drift moves the state by the dt argument: 2.0 x 1.5 = 3.0 on the bias X[10]. The
    // prediction is then rebuilt through F, which was set for a step of 1.0, and adds another 2.0
    // x 1.0.
    mat->X[11][1] = 2.0;
    ASSERT_EQ(CheckClockBiasCorrectionRange(mat.get(), &rows, &corr, &jump, sort, 1.5, &spread), 0);
    EXPECT_EQ(jump, 1);
    EXPECT_EQ(corr, 5000.0);
    EXPECT_DOUBLE_EQ(mat->X[10][1], 3.0);
    EXPECT_DOUBLE_EQ(mat->Xp[10][1], 3.0 + 2.0);
    for (int k = 1; k <= 4; ++k) {
        EXPECT_EQ(mat->nuRange[k][1], 0.0);
        EXPECT_EQ(mat->nuRangeCorrected[k][1], 0.0);
    }
    // The median of 100 is far below the 3000 m limit, so no jump is declared. The spread of 25
    // equals the mean distance from the median, (0 + 0 + 0 + 100) / 4. The correction of 50 is
    // taken off only in nuRangeCorrected (200 - 50 = 150); nuRange keeps the raw innovation.
    const double v[4] = {100, 100, 100, 200};
    for (int k = 1; k <= 4; ++k) mat->nuRange[k][1] = v[k - 1];
    ASSERT_EQ(CheckClockBiasCorrectionRange(mat.get(), &rows, &corr, &jump, sort, 1.0, &spread), 0);
    EXPECT_EQ(jump, 0);
    EXPECT_EQ(spread, 25.0);
    EXPECT_EQ(corr, 50.0);
    EXPECT_EQ(mat->nuRangeCorrected[4][1], 150.0);
    EXPECT_EQ(mat->nuRange[4][1], 200.0);
}

TEST(MeasurementNoise, DominantRowIncludingTheLastIsDeweighted)
{
    auto mat = Mat(5);
    auto cov = Cov(5);
    MzeroD(mat->K, 12, 5);
    // Through the gain of 0.2 the rows move the state by 0.2, 0.2, 0.2, 0.2 and 10 m. The limit is
    // max(3 x 0.2, 3) = 3 m, so the fifth row alone is dominant. It is placed last to catch a
    // search that stops one row short.
    const double nuRange[5] = {1, 1, 1, 1, 50};
    for (int j = 1; j <= 5; ++j) {
        mat->K[1][j] = 0.2;
        mat->K[4][j] = -0.1;
        mat->nuRange[j][1] = nuRange[j - 1];
        cov->Rrv[j][j] = 100.0;
    }
    double contrib[60] = {};
    int16_t changed = 0;
    // Epoch count 11 with a zero gate lets R be changed; the second call shows that 10 is still
    // too young.
    ASSERT_EQ(Adjust_R_by_CoordR(cov.get(), mat.get(), contrib, 5, 11, 0.0f, &changed), 0);
    EXPECT_EQ(changed, 1);
    // The dominant row gets twice its squared innovation, 2 x 50^2 = 5000, and is then halved,
    // just as row 1 goes from 100 to 50.
    EXPECT_DOUBLE_EQ(cov->Rrv[5][5], 2.0 * 2500.0 / 2.0);
    EXPECT_DOUBLE_EQ(cov->Rrv[1][1], 50.0);
    // Young filter or an open gate: contributions only.
    auto cov2 = Cov(5);
    for (int j = 1; j <= 5; ++j) cov2->Rrv[j][j] = 100.0;
    changed = 0;
    ASSERT_EQ(Adjust_R_by_CoordR(cov2.get(), mat.get(), contrib, 5, 10, 0.0f, &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(cov2->Rrv[5][5], 100.0);
    // correctionSize counts from 0, so index 4 is the fifth row: 0.2 x 50 = 10.
    EXPECT_DOUBLE_EQ(mat->correctionSize[4], 10.0);
    int16_t index = 0;
    // A single value is its own median, which puts the limit at 3 x 9 = 27, beyond what the
    // contributions here reach.
    double few[1] = {9.0};
    EXPECT_EQ(CheckCorR(mat.get(), few, 1, &index), 0);
}

// The range factor is 20 / speed, with the speed held at 0.7 or more, and it stops at 1.8 m/s;
// kvraMode gives 4 at 1 m/s. altSigma is an integer and takes the factor truncated: 20 / 0.7 =
// 28.57 becomes 28, and 3 x 28 = 84. Its sign is dropped (-3 gives 12), and 2000 x 20 = 40000
// would overflow 16 bits, so it is capped at 32766.
TEST(MeasurementNoise, LowSpeedInflatesRangesAndAltitudeWeight)
{
    struct Case {
        double speed;
        uint8_t kvra;
        double factor;
        int16_t weightIn, weightOut;
    } cases[] = {{1.0, 0, 20.0, 3, 60},
                 {0.5, 0, 20.0 / 0.7, 3, 84},
                 {1.0, 1, 4.0, -3, 12},
                 {1.0, 0, 20.0, 2000, 32766},
                 {2.0, 0, 1.0, 7, 7}};
    for (const auto& c : cases) {
        auto t = std::make_unique<VlTracking>();
        std::memset(t.get(), 0, sizeof *t);
        ASSERT_EQ(VlTrackingLayoutCovariances(&t->kalmanCovariances, 3), 0);
        for (int i = 1; i <= 3; ++i) t->kalmanCovariances.Rrv[i][i] = 10.0;
        t->velTraject.e[VL_TRAJECT_VEL_EAST] = c.speed;
        t->kvraMode = c.kvra;
        t->altSigma = c.weightIn;
        ASSERT_EQ(SetRRinLowVel(t.get()), 0);
        EXPECT_DOUBLE_EQ(t->kalmanCovariances.Rrv[3][3], 10.0 * c.factor) << c.speed;
        EXPECT_EQ(t->altSigma, c.weightOut) << c.speed;
    }
}

TEST(MeasurementNoise, DopplerInnovationsAndStaticCounter)
{
    auto mat = Mat(4);
    TrackUtilData rows{};
    rows.usedCount = 4;
    const float rate[4] = {10.0f, 10.1f, 9.9f, 10.2f};
    for (int k = 1; k <= 4; ++k) {
        rows.entries[k - 1].rangeRate = rate[k - 1];
        mat->Z[k][1] = 1.0;
        // Column 11 is the drift, and the rest of the predicted state is zero, so the drift alone
        // makes up the predicted Doppler. The call replaces the 8.0 set below by the mean of z,
        // hence innovations that centre on zero.
        mat->H[k][11] = 1.0;
    }
    mat->Xp[11][1] = 8.0;
    double sort[60], median = 0, mean = 0, sz = 0, snu = 0;
    // Two static epochs have already been counted. The third raises the flag and puts the counter
    // back to 0.
    float counter = 2.0f;
    int16_t flag = 0;
    ASSERT_EQ(UpdateVelErrors(mat.get(), &rows, KAL_KIND_VELOCITY, sort, &median, &mean, &sz, &snu, &counter, &flag),
              0);
    // z = rate - 1; spread of z about 0.13 < 0.4 with 4 rows: the third static epoch.
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(counter, 0.0f);
    EXPECT_NEAR(mean, 9.05, 1e-6);
    EXPECT_NEAR(mat->Xp[11][1], 9.05, 1e-6);
    EXPECT_NEAR(median, 0.0, 1e-6);  // nu = z - mean's drift; median of {-.05, .05, -.15, .15}
    const double zs[4] = {9.0, 9.1, 8.9, 9.2};
    double ss = 0.0;
    for (double z : zs) ss += (z - 9.05) * (z - 9.05);
    EXPECT_NEAR(sz, std::sqrt(ss / 3.0), 1e-6);
    EXPECT_NEAR(snu, std::sqrt(ss / 3.0), 1e-6);
    // Without used rows the call still succeeds and must report a mean of 0 instead of the 9.05
    // left from the call before.
    TrackUtilData none{};
    ASSERT_EQ(UpdateVelErrors(mat.get(), &none, KAL_KIND_VELOCITY, sort, &median, &mean, &sz, &snu, &counter, &flag),
              0);
    EXPECT_EQ(mean, 0.0);
}

namespace standing {

std::unique_ptr<VlTracking> Context(uint32_t platform)
{
    auto t = std::make_unique<VlTracking>();
    std::memset(t.get(), 0, sizeof *t);
    EXPECT_EQ(VlTrackingLayoutCovariances(&t->kalmanCovariances, 5), 0);
    t->rows.count = 5;
    t->rows.usedCount = 5;
    for (int i = 0; i < 5; ++i) t->rows.entries[i].snr = 40.0f;
    t->platformType = platform;
    // A quality of 0.2 keeps the Doppler factor at 1, so tests that don't change it see no
    // widening.
    t->velQuality = 0.2;
    return t;
}

// Runs one epoch and returns the standing level. filterInitFlag is cleared after the call, so a
// test that sets it starts the filter in its first epoch only, and the counters then build up from
// call to call.
double Epoch(VlTracking* t, double vEast)
{
    t->velTraject.e[VL_TRAJECT_VEL_EAST] = vEast;
    EXPECT_EQ(DetectStandingWithMemoryN(t, 0), 0);
    t->filterInitFlag = 0;
    return t->standingFlag;
}

}  // namespace standing

TEST(StandingDetection, SettlesAfterTwentyOneSlowEpochsAndDropsWhenMoving)
{
    auto t = standing::Context(0);
    t->filterInitFlag = 1;
    for (int i = 1; i <= 20; ++i) EXPECT_EQ(standing::Epoch(t.get(), 0.1), 0.0) << i;
    EXPECT_EQ(standing::Epoch(t.get(), 0.1), 2.0);
    EXPECT_EQ(standing::Epoch(t.get(), 0.1), 2.0);
    EXPECT_EQ(standing::Epoch(t.get(), 1.5), 1.0);  // above the upper threshold
    // The level falls one step per epoch at this speed, 2 to 1 to 0. Coming back takes three slow
    // epochs, not the 21 needed after the start.
    EXPECT_EQ(standing::Epoch(t.get(), 1.5), 0.0);
    EXPECT_EQ(standing::Epoch(t.get(), 0.1), 0.0);
    EXPECT_EQ(standing::Epoch(t.get(), 0.1), 0.0);
    EXPECT_EQ(standing::Epoch(t.get(), 0.1), 2.0);  // low-speed counter above 2 again
    EXPECT_EQ(standing::Epoch(t.get(), 2.5), 0.0);  // fast: straight to 0
    EXPECT_FLOAT_EQ(t->staticSpeedThreshold, 0.5f);
}

TEST(StandingDetection, PlatformOneNeverRises)
{
    auto t = standing::Context(1);
    t->filterInitFlag = 1;
    // Forty epochs at rest are nearly twice what platform 0 needs to reach level 2.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(standing::Epoch(t.get(), 0.0), 0.0);
    EXPECT_FLOAT_EQ(t->staticSpeedThreshold, 0.3f);
}

// The factor grows in steps with velQuality, from 1 up to 1000. forceDopplerWide gives 1000 even
// at a good quality, while with only three rows a quality of 10 gives just 8.
TEST(StandingDetection, DopplerRowsOfTheCombinedFilterByVelocityQuality)
{
    struct Case {
        double quality;
        int16_t entries;
        uint8_t wide;
        double factor;
    } cases[] = {{0.2, 5, 0, 1.0},  {0.7, 5, 0, 8.0},    {2.0, 5, 0, 16.0}, {10.0, 5, 0, 1000.0},
                 {3.0, 5, 0, 32.0}, {0.2, 5, 1, 1000.0}, {10.0, 3, 0, 8.0}};
    for (const auto& c : cases) {
        auto t = standing::Context(0);
        t->filterInitFlag = 1;
        t->velQuality = c.quality;
        t->rows.count = c.entries;
        t->forceDopplerWide = c.wide;
        standing::Epoch(t.get(), 0.1);
        EXPECT_EQ(t->dopplerFactor, c.factor) << c.quality;
        const TrackKalmanCovariances& cov = t->kalmanCovariances;
        // The Doppler rows follow the five range rows in Rrv, so the first is at 5 + 1. It holds
        // the Doppler variance times the factor, for example 8 x 0.16 = 1.28 at quality 0.7.
        EXPECT_DOUBLE_EQ(cov.Rrv[5 + 1][5 + 1], c.factor * cov.Rv[1][1]);
        EXPECT_DOUBLE_EQ(cov.Rv[1][1], 0.16);  // SNR 40 above 35
    }
}

TEST(StandingDetection, ResetRestartsTheRing)
{
    auto t = standing::Context(0);
    t->standingFlag = 2.0;
    // The ring position counts from 1, so a reset puts it to 1 and not to 0. standingLastSpeed
    // comes out at 0.5, the same as the threshold set here.
    t->standingRingPos = 3;
    t->standingWindow = 6;
    t->staticSpeedThreshold = 0.5f;
    VlNavEngineFields engine{};
    engine.pTracking = t.get();
    ASSERT_EQ(ResetStanding(&engine), 0);
    EXPECT_EQ(t->standingFlag, 0.0);
    EXPECT_EQ(t->standingRingPos, 1);
    EXPECT_EQ(t->standingWindow, 0);
    EXPECT_EQ(t->standingLastSpeed, 0.5);
}

}  // namespace

// The satellite clock term is kept in seconds; the innovation is in metres.
TEST(MeasurementNoise, RangeInnovationsTakeTheSatelliteClockInMetres)
{
    auto mat = Mat(3);
    TrackUtilData rows{};
    rows.count = rows.usedCount = 3;
    rows.excluded[1] = TRACK_UTIL_EXCLUDED;       // left out while the rows were formed
    const double clock[3] = {1e-4, 5e-4, -2e-4};  // s
    const double range[3] = {2.1e7, 2.2e7, 2.3e7};
    for (int i = 0; i < 3; ++i) rows.satClockTerm[i] = clock[i];
    mat->predRange[1][1] = range[0];
    // predRange and the measured values go by used position, satClockTerm by row entry, so
    // position 2 must pair with entry 2 once entry 1 is skipped. Taking entry 1's clock instead
    // would shift the innovation by 7e-4 s x c, about 210 km.
    mat->predRange[2][1] = range[2];
    mat->Xp[10][1] = 1500.0;
    // Measured: the geometric range less the satellite clock, plus the bias and 7 m.
    const double c = 299792458.0;
    const double measured[2] = {range[0] - clock[0] * c + 1500.0 + 7.0, range[2] - clock[2] * c + 1500.0 - 4.0};
    ASSERT_EQ(UpdateRangeErrors(mat.get(), &rows, measured), 0);
    EXPECT_NEAR(mat->nuRange[1][1], 7.0, 1e-6);
    EXPECT_NEAR(mat->nuRange[2][1], -4.0, 1e-6);
}
