/*
 * Exercises the Doppler and range gates, the big-range-error watch and the row remover on small
 * hand-filled matrix sets. Tests build a Bench, which clears a tracking context and lays its
 * matrices, then write innovations, residuals or variances straight into them, call the function
 * under test and check its outputs together with the context fields it updates. Matrix rows and
 * columns count from 1 while the flag vectors and satIndex count from 0, so matrix row i pairs
 * with entry i - 1. State carries over between calls on the same Bench, which the multi-epoch and
 * two-pass tests depend on.
 */
#include "engine/navigation/measurement_gates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/navigation/tracking_kalman.h"

namespace {

// A context with the matrix and covariance sets laid for rows rows.
struct Bench {
    // Owns the context; mat() and cov() return references into it, so they stay valid only as long
    // as the Bench lives.
    std::unique_ptr<VlTracking> t = std::make_unique<VlTracking>();
    TrackKalmanMatrices& mat() { return t->kalmanMatrices; }
    TrackKalmanCovariances& cov() { return t->kalmanCovariances; }
    explicit Bench(int32_t rows)
    {
        // Must precede the two layout calls, because clearing the context afterwards would wipe
        // what they set up inside the matrix and covariance sets.
        std::memset(t.get(), 0, sizeof(VlTracking));
        EXPECT_EQ(VlTrackingLayoutCovariances(&cov(), rows), 0);
        // Leaves room for one range row and one Doppler row per satellite plus two more, the same
        // count the clearing loop below runs over.
        EXPECT_EQ(VlTrackingLayoutPass(&mat(), 2 * rows + 2, rows), 0);
        for (int32_t i = 1; i <= 2 * rows + 2; ++i) {
            mat().nu[i][1] = 0.0;
            mat().nuRange[i][1] = 0.0;
            mat().Z[i][1] = 0.0;
            for (int32_t j = 1; j <= KAL_STATES; ++j) mat().H[i][j] = 0.0;
        }
        MzeroD(mat().X, KAL_STATES, 1);
        // Starts with every satellite present: entry i names satellite i + 1. A -1 in this list
        // later marks a rejected satellite.
        for (int32_t i = 0; i < kGateFlagRows; ++i) mat().satIndex[i] = static_cast<int16_t>(i + 1);
    }
    void Innovations(const std::vector<double>& v)
    {
        // Element 0 lands in row 1. Nothing checks the length, so v must not hold more values than
        // the rows laid.
        for (size_t i = 0; i < v.size(); ++i) mat().nu[i + 1][1] = v[i];
    }
    void RangeInnovations(const std::vector<double>& v)
    {
        for (size_t i = 0; i < v.size(); ++i) mat().nuRange[i + 1][1] = v[i];
    }
    int32_t Flagged(const int16_t* flags, int32_t rows) const
    {
        int32_t n = 0;
        for (int32_t i = 0; i < rows; ++i) n += flags[i] == 1 ? 1 : 0;
        return n;
    }
};

}  // namespace

// The flag threshold is not always the reported gate. In the "mostly small" case the gate is 4.0,
// yet the 5.0 row stays unflagged and only -7.0 and 6.5 count.
TEST(DopplerGate, FollowsTheFilterAgeAndTheShareOfLargeInnovations)
{
    struct Case {
        const char* what;
        int32_t epoch;
        std::vector<double> nu;
        uint8_t wide;
        int16_t widening;
        double gate;
        double factor;
        int32_t flagged;
    } cases[] = {
        // Start-up: 7 m/s whatever the innovations; 1.5 x with the bad-velocity widening.
        {"startup", 2, {0.1, 0.2, 0.3, -12.0}, 0, 0, 7.0, 1.0, 1},
        {"startup widened", 1, {0.1, 0.2, 0.3, 0.1}, 0, 1, 10.5, 1.0, 0},
        // 7 of 10 below 3.5: rows above 1.5 x 4.0 = 6.0 are flagged.
        {"mostly small", 3, {0.1, -0.2, 3.0, 1.0, -3.4, 0.5, 2.0, 5.0, -7.0, 6.5}, 0, 0, 4.0, 1.0, 2},
        // 5 small of 10; 2 above the gate: share 0.2 gives 2.0.
        {"factor 2", 10, {4.5, -4.2, 3.6, 3.7, 3.8, 0.1, 0.2, 0.3, 0.4, 0.5}, 0, 0, 4.0, 2.0, 2},
        // 4 small of 10; 4 above: 0.4 gives 2.5.
        {"factor 2.5", 10, {4.5, -4.2, 4.6, 4.7, 3.8, 3.9, 0.2, 0.3, 0.4, 0.5}, 0, 0, 4.0, 2.5, 4},
        // 5 of 10 above: the gate doubles and rows above 8 m/s are flagged.
        {"factor 3", 10, {4.5, -4.2, 4.6, 9.7, -8.8, 3.9, 0.2, 0.3, 0.4, 3.6}, 0, 0, 8.0, 3.0, 2},
        // Wide-gate mode: at least 7 m/s.
        {"wide", 10, {0.1, 0.2, 0.3, 0.1}, 1, 0, 7.0, 1.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t rows = static_cast<int32_t>(c.nu.size());
        Bench b(rows);
        b.Innovations(c.nu);
        // Set after the Bench is built, since its constructor clears the context. The widening
        // case travels in velStatusWord.
        b.t->wideGateMode = c.wide;
        b.t->velStatusWord = c.widening;
        double gate = 0.0, seed = 0.0, factor = 0.0;
        ASSERT_EQ(CheckDopplerJump(b.t.get(), &b.mat(), &gate, &seed, 0.0, rows, c.epoch, &factor), 0);
        EXPECT_DOUBLE_EQ(gate, c.gate);
        EXPECT_DOUBLE_EQ(b.t->dopplerGate, c.gate);
        EXPECT_DOUBLE_EQ(factor, c.factor);
        EXPECT_EQ(b.Flagged(b.mat().outlierFlagsA, rows), c.flagged);
    }
}

// Loads stale values first so that a reset can be told from a field that was zero anyway. The
// smoothed quality returns to 0.3 rather than zero, and the previous speed becomes sqrt(9 + 16) =
// 5.
TEST(DopplerGate, StartUpResetsTheTrackBookkeeping)
{
    Bench b(4);
    b.mat().X[2][1] = 3.0;  // east
    b.mat().X[5][1] = 4.0;  // north
    b.t->velQualitySmoothed = 5.0;
    b.t->badVelocityCounter = 7;
    b.t->speedChangeCounters[1] = 3;
    double gate = 0.0, seed = 0.0, factor = 0.0;
    CheckDopplerJump(b.t.get(), &b.mat(), &gate, &seed, 0.0, 4, 1, &factor);
    EXPECT_DOUBLE_EQ(b.t->velQualitySmoothed, 0.3);
    // The heading is atan2(north, east), so it is measured from the east axis and not as a compass
    // bearing.
    EXPECT_DOUBLE_EQ(b.t->absorberHeading, std::atan2(4.0, 3.0));
    EXPECT_DOUBLE_EQ(b.t->absorberHeadingCopy, std::atan2(4.0, 3.0));
    EXPECT_EQ(b.t->badVelocityCounter, 0);
    EXPECT_EQ(b.t->speedChangeCounters[1], 0);
    EXPECT_DOUBLE_EQ(b.t->speedChangePrevSpeed, 5.0);
}

TEST(SecondDopplerGate, FollowsSpeedAccelerationAndTheResiduals)
{
    struct Case {
        const char* what;
        int32_t left;
        int32_t firstRows;
        double residual;  // every post-fit residual (m/s)
        double speed;
        double acceleration;
        double gate;
    } cases[] = {
        // 10 rows left of 12, mean 0.3 at 10 m/s: min(2.5, max(0.6, 1.2)).
        {"fast", 10, 12, 0.3, 10.0, 0.0, 1.2},
        {"accelerating", 6, 6, 1.5, 4.0, 0.5, 2.5},         // max(2, 1) + 0.5 against max(3.0, 1.42)
        {"slow", 6, 6, 0.5, 1.0, 0.0, 1.2},                 // 1.2 against max(1.0, 1.42)
        {"medium", 5, 5, 1.5, 2.25, 0.0, 1.5},              // sqrt(2.25)
        {"four rows", 4, 4, 0.2, 9.0, 0.0, 1.89464570814},  // the table's floor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b(c.firstRows);
        // H picks the drift only; Z = residual with X = 0.
        for (int32_t i = 1; i <= c.left; ++i) {
            b.mat().H[i][11] = 1.0;
            // Alternating signs force the gate to work on magnitudes: with an even number of rows
            // the signed mean would be zero.
            b.mat().Z[i][1] = (i % 2 == 0 ? -1.0 : 1.0) * c.residual;
        }
        int16_t flagged = -1;
        double gate = 0.0;
        double sort[60] = {};
        // The argument after the gate is the number of rows the first pass removed, for example 12
        // - 10 = 2 in the "fast" case.
        ASSERT_EQ(UpdateVelErrorsSecondRepeat(&b.mat(), c.left, c.firstRows, c.speed, c.acceleration, sort, &flagged,
                                              &gate, c.firstRows - c.left, 0, 0),
                  0);
        EXPECT_NEAR(gate, c.gate, 1e-9);
        // The comparison is strict: in the "medium" case a residual of 1.5 equals the gate of 1.5
        // and is not flagged.
        EXPECT_EQ(flagged, c.residual > c.gate ? c.left : 0);
        EXPECT_DOUBLE_EQ(b.mat().nu[1][1], c.residual);  // replaced by |v|
    }
}

TEST(SecondDopplerGate, GivesBackTheSmallestResidualsWhenTooFewRowsWouldRemain)
{
    Bench b(5);
    const double residuals[5] = {0.1, 3.0, 4.0, 5.0, 6.0};
    for (int32_t i = 1; i <= 5; ++i) {
        b.mat().H[i][11] = 1.0;
        b.mat().Z[i][1] = residuals[i - 1];
    }
    int16_t flagged = 0;
    double gate = 0.0;
    double sort[60] = {};
    // Gate min(1.2, max(2 x 3.62, 1.62)) = 1.2 flags four rows; the loop gives
    // back 3.0 and 4.0 until no more than half the rows are flagged.
    UpdateVelErrorsSecondRepeat(&b.mat(), 5, 5, 0.5, 0.0, sort, &flagged, &gate, 0, 0, 0);
    // Four flagged of five is too many; giving back 3.0 leaves three, still above half, and giving
    // back 4.0 leaves two, where the loop stops.
    EXPECT_EQ(flagged, 2);
    // The gate moves to just under the smallest residual still flagged, so comparing against it
    // selects the same rows as the flags: 5.0 and 6.0 exceed it, 4.0 does not.
    EXPECT_NEAR(gate, 5.0 - 1e-6, 1e-12);
    const int16_t expected[5] = {0, 0, 0, 1, 1};
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(b.mat().outlierFlagsB[i], expected[i]) << i;
}

// Epochs 10 and 11 straddle the end of start-up. Within start-up the tight gate needs enough rows
// as well as few large innovations: two large of ten give 80 m, three of ten or a clean set of six
// give 200 m.
TEST(RangeGate, FollowsTheFilterAgeAndTheSatelliteCount)
{
    struct Case {
        const char* what;
        int32_t epoch;
        int32_t rows;
        int32_t large;  // innovations of 100 m
        uint8_t wide;
        float gate;
    } cases[] = {
        {"startup", 10, 6, 0, 0, 200.0f},
        {"startup tight", 10, 10, 2, 0, 80.0f},
        {"startup too many large", 10, 10, 3, 0, 200.0f},
        {"steady", 11, 8, 0, 0, 60.0f},
        {"three satellites", 11, 3, 0, 0, 120.0f},
        {"wide", 30, 8, 0, 1, 200.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b(c.rows);
        for (int32_t i = 1; i <= c.rows; ++i) b.mat().nuRange[i][1] = i <= c.large ? 100.0 : 5.0;
        b.t->wideGateMode = c.wide;
        // A nonzero preset separates clearing from leaving alone: start-up must zero the counter,
        // while later epochs must keep the 3.
        b.t->bigRangeSituation = 3;
        float gate = 0.0f;
        ASSERT_EQ(CheckRangeJump(&gate, c.rows, c.epoch, b.t.get()), 0);
        EXPECT_EQ(gate, c.gate);
        EXPECT_EQ(b.t->bigRangeSituation, c.epoch <= 10 ? 0 : 3);
    }
}

TEST(BigRangeErrors, TheSituationIsConfirmedOnceItsCounterExceedsTwo)
{
    Bench b(8);
    // Every innovation beyond twice the gate.
    b.RangeInnovations({500, 500, 500, 500, 500, 500, 500, 500});
    // Nonzero off-diagonals show that the whole block is scaled and not just its diagonal: 10 and
    // 1 end as 40 and 4, which keeps the correlation at 0.1.
    for (int32_t i = 1; i <= KAL_STATES; ++i)
        for (int32_t j = 1; j <= KAL_STATES; ++j) b.cov().Prv[i][j] = i == j ? 10.0 : 1.0;
    int16_t marker = 0, ok = 1;
    std::vector<int16_t> afterIncrement;
    std::vector<int16_t> markers;
    for (int epoch = 0; epoch < 5; ++epoch) {
        // The gate starts afresh at 60 m each epoch, while the counters and the covariance carry
        // over in the context.
        float gate = 60.0f;
        const int16_t before = b.t->bigRangeSituation;
        ASSERT_EQ(DetectBigRangeErrorsSituation(b.t.get(), &b.mat(), &b.cov(), nullptr, 0.0, 8, &gate, &marker, &ok),
                  0);
        // The counter is read before the call and shifted by 2, so start values 0, 1, 2, 3, 4 are
        // recorded as 2 to 6. The marker turns 1 in the epochs that start with 3 and 4.
        afterIncrement.push_back(static_cast<int16_t>(before + 2));
        markers.push_back(marker);
        EXPECT_EQ(b.t->fixAccuracy, NAV_FIX_ACCURACY_FAILED);
        if (marker == 1) {
            EXPECT_FLOAT_EQ(gate, 180.0f);  // tripled, not doubled again
            EXPECT_EQ(b.cov().Qrv[12][12], 2.0);
        }
    }
    // The counter runs 2, 3, 4, ...: it exceeds 2 from the fourth epoch on.
    EXPECT_EQ(afterIncrement, (std::vector<int16_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(markers, (std::vector<int16_t>{0, 0, 0, 1, 1}));
    // Two confirmed epochs leave the hold just one below its full value of 7, not two.
    EXPECT_EQ(b.t->bigRangeHold, kBigRangeHoldEpochs - 1);
    EXPECT_DOUBLE_EQ(b.cov().Prv[1][1], 40.0);  // doubled twice
    EXPECT_DOUBLE_EQ(b.cov().Prv[1][2], 4.0);
    // The share restarts while the counter is low, then grows by 1 per
    // epoch: it passes 2 in the fifth epoch.
    EXPECT_EQ(ok, 0);
}

// With small innovations the hold alone keeps the effects going: it counts down from 4 to 3, the
// fix accuracy is still marked failed and the filter remains valid.
TEST(BigRangeErrors, AQuietEpochDuringTheHoldDoublesTheGate)
{
    Bench b(8);
    b.RangeInnovations({5, 5, 5, 5, 5, 5, 5, 5});
    b.t->bigRangeHold = 4;
    b.t->fixAccuracy = 1.0f;
    float gate = 60.0f;
    int16_t marker = 0, ok = 1;
    DetectBigRangeErrorsSituation(b.t.get(), &b.mat(), &b.cov(), nullptr, 0.0, 8, &gate, &marker, &ok);
    EXPECT_EQ(marker, 0);
    EXPECT_FLOAT_EQ(gate, 120.0f);
    EXPECT_EQ(b.t->bigRangeHold, 3);
    EXPECT_EQ(b.t->fixAccuracy, NAV_FIX_ACCURACY_FAILED);
    EXPECT_EQ(ok, 1);
    // A clock-bias correction above 150 m alone is a situation.
    Bench c(8);
    c.RangeInnovations({5, 5, 5, 5, 5, 5, 5, 5});
    gate = 60.0f;
    // The counter is preset to 3, already past the confirmation limit, so one call is enough. The
    // 5 m innovations are harmless, which leaves the 151 m correction as the sole trigger.
    c.t->bigRangeSituation = 3;
    DetectBigRangeErrorsSituation(c.t.get(), &c.mat(), &c.cov(), nullptr, 151.0, 8, &gate, &marker, &ok);
    EXPECT_EQ(marker, 1);
}

// Each value encodes where it came from, so a misplaced row or column shows at once: after the
// removal Rv[2][3] must be 35, the old row 3, column 5.
TEST(RowRemoval, VelocityRowsLeaveEveryMatrix)
{
    Bench b(5);
    for (int32_t i = 1; i <= 5; ++i) {
        b.mat().H[i][2] = 10.0 * i;
        b.mat().Z[i][1] = 100.0 * i;
        b.mat().nuSaved[i][1] = 1000.0 * i;
        for (int32_t j = 1; j <= 5; ++j) b.cov().Rv[i][j] = 10.0 * i + j;
    }
    b.Innovations({0.5, 9.0, 0.2, -9.5, 0.1});
    int16_t first = 0, second = -1;
    ASSERT_EQ(UpdateMatrixesByOutlyersThreshCheck(&b.mat(), &b.cov(), nullptr, 5, &first, &second, kGateKindVelocity, 0,
                                                  0.0f, 4.0, b.mat().outlierFlagsA, nullptr, 0, 0),
              0);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
    // Rows 1, 3, 5 stay, in order.
    const int32_t kept[3] = {1, 3, 5};
    for (int32_t k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(b.mat().H[k + 1][2], 10.0 * kept[k]);
        EXPECT_DOUBLE_EQ(b.mat().Z[k + 1][1], 100.0 * kept[k]);
        for (int32_t j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(b.cov().Rv[k + 1][j + 1], 10.0 * kept[k] + kept[j]);
    }
    EXPECT_DOUBLE_EQ(b.mat().nuSaved[2][1], 2000.0);  // untouched in the first pass
    // Matrix rows 2 and 4 map to entries 1 and 3. The velocity kind marks entries but does not
    // close the gaps, so later passes can still find the satellite behind a compacted row.
    EXPECT_EQ(b.mat().satIndex[1], -1);
    EXPECT_EQ(b.mat().satIndex[3], -1);
    EXPECT_EQ(b.mat().satIndex[2], 3);

    // Second pass: compacted rows; the second remaining row is satellite 3.
    b.Innovations({0.1, 7.0, 0.2});
    UpdateMatrixesByOutlyersThreshCheck(&b.mat(), &b.cov(), nullptr, 3, &first, &second, kGateKindVelocity, 1, 0.0f,
                                        4.0, b.mat().outlierFlagsB, nullptr, 0, 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(b.mat().satIndex[2], -1);
    EXPECT_EQ(b.mat().satIndex[4], 5);
    // The saved column still held all its original rows, so dropping row 2 moves the 3000 of row 3
    // up.
    EXPECT_DOUBLE_EQ(b.mat().nuSaved[2][1], 3000.0);  // compacted with the rows
}

// The expected 20000 is 2 x 100^2, under the keep limit of 45000. The same rule gives 2 x 160^2 =
// 51200 for 160 m, which is over it, so that row goes.
TEST(RowRemoval, RangeRowsAreDeweightedOrRemovedAndRejectedDopplerRowsFollow)
{
    struct Case {
        const char* what;
        double innovation;  // row 2's, m
        int16_t marker;
        int16_t hold;
        int16_t rangeRemoved;
        double variance;  // row 2's after the call (when kept)
    } cases[] = {
        {"100 m at 80 stays", 100.0, 0, 0, 0, 20000.0},
        {"160 m leaves", 160.0, 0, 0, 1, 0.0},
        {"marker removes", 100.0, 1, 0, 1, 0.0},
        {"hold scales the Doppler block", 100.0, 0, 2, 0, 20000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        constexpr int32_t n = 4;
        Bench b(n);
        for (int32_t i = 1; i <= 2 * n; ++i) {
            // Tags each row with its original number; rows 1 to 4 are ranges and rows 5 to 8 are
            // the Doppler rows of the same satellites.
            b.mat().H[i][1] = i;
            b.cov().Rrv[i][i] = 25.0;
        }
        b.RangeInnovations({1.0, c.innovation, -2.0, 3.0});
        b.Innovations({0.1, 0.2, 0.3, 0.4});
        b.mat().satIndex[2] = -1;  // the velocity filter rejected the third satellite
        int16_t d = 0, r = 0;
        ASSERT_EQ(UpdateMatrixesByOutlyersThreshCheck(&b.mat(), &b.cov(), nullptr, n, &d, &r, kGateKindRange, 0, 80.0f,
                                                      4.0, nullptr, b.mat().outlierFlagsA, c.marker, c.hold),
                  0);
        EXPECT_EQ(d, 1);
        EXPECT_EQ(r, c.rangeRemoved);
        // The Doppler block starts right after the surviving range rows, so it moves up by one
        // when a range row leaves.
        const int32_t ranges = n - r;
        if (r == 0) {
            EXPECT_DOUBLE_EQ(b.cov().Rrv[2][2], c.variance);
            EXPECT_DOUBLE_EQ(b.mat().nuRange[2][1], c.innovation);
        } else {
            EXPECT_DOUBLE_EQ(b.mat().nuRange[2][1], -2.0);
            EXPECT_DOUBLE_EQ(b.mat().H[2][1], 3.0);
        }
        // Doppler rows 5, 6, 8 stay (row 7 was the rejected satellite's).
        const double scale = c.hold > 0 ? 100.0 * c.hold : 1.0;
        const double dopplerRows[3] = {5.0, 6.0, 8.0};
        for (int32_t k = 0; k < 3; ++k) {
            EXPECT_DOUBLE_EQ(b.mat().H[ranges + k + 1][1], dopplerRows[k]);
            EXPECT_DOUBLE_EQ(b.cov().Rrv[ranges + k + 1][ranges + k + 1], 25.0 * scale);
        }
        EXPECT_DOUBLE_EQ(b.mat().nu[3][1], 0.4);
        // Unlike the velocity kind, the range kind closes the gap in the satellite list, so
        // satellite 4 moves into entry 2.
        EXPECT_EQ(b.mat().satIndex[2], 4);
    }
}

TEST(GateHelpers, ThresholdAndSmallestFlagged)
{
    Bench b(4);
    b.Innovations({-3.0, 1.0, 5.0, -2.5});
    int16_t flags[4] = {};
    int16_t count = 0;
    UpdateThreshVectorsUtility(b.mat().nu, flags, 4, 2.0, &count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(flags[1], 0);
    // The 99 is a sentinel: the helper must overwrite it when a row is flagged and leave it alone
    // when none is. Rows 1, 3 and 4 are flagged here, and row 4 has the smallest magnitude.
    int32_t index = 99;
    double value = 0.0;
    FindMinIndxVectorsUtility(b.mat().nu, flags, 4, &index, &value);
    EXPECT_EQ(index, 4);
    EXPECT_DOUBLE_EQ(value, 2.5);
    const int16_t none[4] = {};
    index = 99;
    FindMinIndxVectorsUtility(b.mat().nu, none, 4, &index, &value);
    EXPECT_EQ(index, 99);
    b.mat().X[2][1] = 3.0;
    b.mat().X[5][1] = -4.0;
    double speed = 0.0;
    LimitVertVelocity(&b.mat(), 1.0, 2.0, 0, &speed);
    // The speed of 5 lies above both limit arguments, 1 and 2, and still comes back unclamped.
    EXPECT_DOUBLE_EQ(speed, 5.0);
}
