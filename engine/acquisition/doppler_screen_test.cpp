/*
 * Exercises the Doppler screening on hand-made tables and on a simulated sky. The table tests
 * write one row of window flags and compare every column with the band rule, while guard bytes
 * around the table reveal stray writes. The filter tests then turn those rows into an aiding list.
 * The sky tests run the chain in its required order: predicted states and simulated Dopplers go
 * into the coarse search, which fills a record and a cell mask, and both are then handed to the
 * band calculation of a satellite that was not measured.
 */
#include "engine/acquisition/doppler_screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "engine/navigation/testing/first_fix_sky.h"

namespace {

// The table between two guard blocks, so a write outside it shows.
struct GuardedTable {
    uint8_t before[64];
    SvDoppHypoTable table;
    uint8_t after[64];
    GuardedTable()
    {
        // The fill covers guards and table together, so the table must be zeroed afterwards; in
        // the other order it would start as 0xEE. All members are bytes, so there is no padding to
        // consider.
        std::memset(this, 0xEE, sizeof *this);
        std::memset(&table, 0, sizeof table);
    }
    bool GuardsIntact() const
    {
        // One index serves both guards because they have the same length.
        for (int i = 0; i < 64; ++i)
            if (before[i] != 0xEE || after[i] != 0xEE) return false;
        return true;
    }
};

TEST(DopplerScreen, HypothesisRowAllowsTheWindowsThatTouchTheBand)
{
    const struct {
        float low, high;
        // Column 14 is the 0 Hz centre. For the band -1200 to 2500, column 12 reaches only -2000 +
        // 700 = -1300 and stays out, while column 17 starts at 3000 - 700 = 2300 and is in.
        int first, last;  // allowed columns; first > last: none
    } cases[] = {
        {-1200.0f, 2500.0f, 13, 17},  // centres -1000 .. 3000 reach the band within 700 Hz
        {-700.0f, -700.0f, 13, 14},   // exactly 700 Hz from -1000 and from 0
        {-699.0f, 699.0f, 13, 15},    {-299.0f, 299.0f, 14, 14},
        {-20000.0f, 20000.0f, 0, 28}, {15000.0f, 16000.0f, 29, 28},  // 14000 + 700 reaches 14700 < 15000: none
        {300.0f, -300.0f, 14, 14},                                   // low above high: only windows near both
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << " " << c.high);
        GuardedTable g;
        // PRN 5 owns row 4. Filling it with 7 proves that the call writes the zeros of refused
        // windows as well as the ones.
        std::memset(g.table.rows[4], 7, kDoppHypoCols);
        ASSERT_EQ(SetSvDoppHypoTbl(5, &g.table, c.low, c.high), 0);
        const int first = c.first;
        const int last = c.last;
        for (int j = 0; j < kDoppHypoCols; ++j) {
            const double centre = -14000.0 + 1000.0 * j;
            const bool expected = j >= first && j <= last;
            // Independent form: the window's 1400-Hz reach overlaps the band.
            const bool overlap = centre + 700.0 >= c.low && centre - 700.0 <= c.high;
            // Checks the hand-written column limits against the formula first, so a mistake in the
            // case list is not blamed on the function.
            EXPECT_EQ(expected, overlap) << j;
            EXPECT_EQ(g.table.rows[4][j], expected ? 1 : 0) << j;
        }
        EXPECT_TRUE(g.GuardsIntact());
    }
}

TEST(DopplerScreen, RowsOutsideThirtyThreePrnsAreRefused)
{
    GuardedTable g;
    EXPECT_EQ(SetSvDoppHypoTbl(33, &g.table, -1e5f, 1e5f), 0);
    // The last byte of the table: PRN 33 is row 32, and the band is wide enough to allow all 29
    // columns.
    EXPECT_EQ(g.table.rows[32][28], 1);
    // PRN 0 would address the 29 bytes before the table and PRN 34 the 29 bytes after it, both
    // inside the 64-byte guards.
    for (int prn : {0, 34, -1, 255}) {
        EXPECT_EQ(SetSvDoppHypoTbl(prn, &g.table, -1e5f, 1e5f), VL_DOPP_SCREEN_INVALID);
        EXPECT_EQ(ResetSvDoppHypTblLine(&g.table, prn), VL_DOPP_SCREEN_INVALID);
    }
    EXPECT_TRUE(g.GuardsIntact());
    EXPECT_EQ(ResetSvDoppHypTblLine(&g.table, 33), 0);
    EXPECT_EQ(g.table.rows[32][28], 0);
}

// The table starts zeroed, so no candidate is marked done until a test sets its flag in the tail.
// Numbers are stored as given, including ones that are not valid PRNs.
NcfixCandidateTable Candidates(const std::vector<int16_t>& prns)
{
    NcfixCandidateTable t = {};
    for (int16_t p : prns) t.prns[t.count++] = p;
    return t;
}

TEST(DopplerScreen, FilterFollowsTheSearchWindowOrder)
{
    // PRN 1 + j allows only column j; window w must pick the PRN of the
    // column of its centre: 0, +1, -1, +2, -2 ... kHz.
    std::vector<int16_t> prns;
    for (int j = 0; j < kDoppHypoCols; ++j) prns.push_back(static_cast<int16_t>(1 + j));
    const NcfixCandidateTable cands = Candidates(prns);
    GuardedTable g;
    // A diagonal table makes the chosen column readable from the output: row j belongs to PRN 1 +
    // j and allows column j alone.
    for (int j = 0; j < kDoppHypoCols; ++j) g.table.rows[j][j] = 1;
    int centre[kDoppHypoCols + 1] = {};
    // Even windows go up and odd ones down: w = 1 gives 0, w = 2 gives +1, w = 3 gives -1 and w =
    // 29 gives -14. The expected PRNs are therefore 15, 16, 14 and so on, down to 1.
    for (int w = 1; w <= kDoppHypoCols; ++w) centre[w] = (w % 2 == 0 ? 1 : -1) * (w / 2);
    for (int w = 1; w <= kDoppHypoCols; ++w) {
        AgpsAiding aiding;
        // The non-zero fill, like the count of 99, exposes fields the call leaves unwritten.
        std::memset(&aiding, 0x5A, sizeof aiding);
        uint16_t count = 99;
        ASSERT_EQ(FilterSvIdDopplerByTable(&cands, &g.table, &aiding, nullptr, 0, 0, 1234.5f, w, &count), 0);
        ASSERT_EQ(count, 1) << w;
        EXPECT_EQ(aiding.count, 1);
        EXPECT_EQ(aiding.entries[0].prn, 1 + 14 + centre[w]) << w;
        EXPECT_EQ(aiding.entries[0].doppler, 1234.5f);
        EXPECT_EQ(aiding.entries[1].prn, 0);  // the list was cleared
    }
    AgpsAiding aiding = {};
    uint16_t count = 0;
    // Window 30 would mean a centre of +15 kHz, column 29, one past the end of a row.
    for (int w : {0, -1, 30})
        EXPECT_EQ(FilterSvIdDopplerByTable(&cands, &g.table, &aiding, nullptr, 0, 0, 0.0f, w, &count),
                  VL_DOPP_SCREEN_INVALID);
    EXPECT_TRUE(g.GuardsIntact());
}

TEST(DopplerScreen, FilterClearsConfirmedSatellitesAndSkipsBadCandidates)
{
    // 40, 0 and -5 have no usable table row, and they stand between good candidates to show that
    // skipping one does not end the scan.
    const NcfixCandidateTable cands = Candidates({3, 40, 7, 0, -5, 12});
    GuardedTable g;
    // A band of 500 Hz each side opens columns 13 to 15, so window 1, centred at 0 Hz, is allowed
    // for all three.
    for (int prn : {3, 7, 12}) SetSvDoppHypoTbl(prn, &g.table, -500.0f, 500.0f);
    SVDataCoarse found[3] = {};
    found[0].prn = 7;
    found[0].status = VL_MEASURE_CONFIRMED;
    found[1].prn = 12;
    found[1].status = VL_MEASURE_FOUND;  // found, not confirmed: kept
    // Confirmed, but PRN 60 has no row that could be cleared.
    found[2].prn = 60;
    found[2].status = VL_MEASURE_CONFIRMED;
    AgpsAiding aiding = {};
    uint16_t count = 0;
    ASSERT_EQ(FilterSvIdDopplerByTable(&cands, &g.table, &aiding, found, 3, 1, -250.0f, 1, &count), 0);
    // PRN 7 is already missing from this list, so its row is cleared before the candidates are
    // filtered. The rest keep the candidate order.
    ASSERT_EQ(count, 2);
    EXPECT_EQ(aiding.entries[0].prn, 3);
    EXPECT_EQ(aiding.entries[1].prn, 12);
    for (int j = 0; j < kDoppHypoCols; ++j) EXPECT_EQ(g.table.rows[6][j], 0);
    // Without the flag the confirmed satellite's row stays.
    SetSvDoppHypoTbl(7, &g.table, -500.0f, 500.0f);
    ASSERT_EQ(FilterSvIdDopplerByTable(&cands, &g.table, &aiding, found, 3, 0, -250.0f, 1, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(g.GuardsIntact());
}

TEST(DopplerScreen, ResetGivesEveryOpenCandidateACentredBand)
{
    NcfixCandidateTable cands = Candidates({4, 9, 33, 17});
    // The done flag of candidate i is tail[i + 2]; PRN 9 has index 1.
    cands.tail[1 + 2] = 1;  // PRN 9 done
    GuardedTable g;
    // Starting from all ones shows that rows receiving no band are cleared.
    std::memset(g.table.rows, 1, sizeof g.table.rows);
    ASSERT_EQ(ResetSvDoppHypoTbl(&cands, &g.table, 4000.0f, 1000.0f), 0);
    for (int prn = 1; prn <= 33; ++prn) {
        for (int j = 0; j < kDoppHypoCols; ++j) {
            const double centre = -14000.0 + 1000.0 * j;
            // PRN 33 is a candidate and has a row, yet it is expected to stay closed like the
            // finished PRN 9.
            const bool open = prn == 4 || prn == 17;
            // The band is 4000 + 1000 = 5000 Hz each way, and with the 700 Hz margin the centres
            // from -5000 to 5000 are open, columns 9 to 19.
            const bool inBand = std::fabs(centre) <= 5000.0 + 700.0;
            EXPECT_EQ(g.table.rows[prn - 1][j], open && inBand ? 1 : 0) << prn << " " << j;
        }
    }
    EXPECT_TRUE(g.GuardsIntact());
}

TEST(DopplerScreen, ValidityOfRequestedSatellites)
{
    // States are indexed by the PRN itself, so slot 0 is unused and 32 is the last valid index.
    VlSatPosVel states[33] = {};
    for (int prn = 1; prn <= 32; ++prn) states[prn].position[0] = 2.6e7;
    states[5].position[0] = 0.5e-7;  // never predicted
    states[6].position[1] = 2e12;    // beyond any orbit
    NcfixCandidateTable cands = Candidates({1, 2, 3});
    cands.tail[2 + 2] = 1;  // PRN 3 done
    // PRNs 4 and 32 are not candidates and still pass: being absent from the list does not refuse
    // a satellite, only a done flag does.
    const struct {
        int prn;
        int32_t rc;
    } cases[] = {{1, 0}, {2, 0}, {3, -6}, {5, -6}, {6, -6}, {4, 0}, {32, 0}, {33, -6}, {37, -6}, {0, -6}, {255, -6}};
    for (const auto& c : cases) EXPECT_EQ(CheckShortSvIdValidity(&cands, c.prn, states), c.rc) << c.prn;

    AgpsAiding req = {};
    const uint8_t reqPrns[] = {1, 5, 6, 36, 3};
    for (uint8_t p : reqPrns) req.entries[req.count++].prn = p;
    // The counter is added to by each call and never reset there, so it has to start at zero.
    uint8_t invalid = 0;
    // PRN 1 passes, 5 and 6 fail on their states, 36 is out of range, and 3 is done. Only the
    // state failures are counted.
    const int32_t expected[] = {0, -6, -6, -6, -6};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(CheckReqSvIdValidity(&cands, &req, i, states, &invalid), expected[i]) << i;
    EXPECT_EQ(invalid, 2);  // the two invalid states; PRN 36 has none to judge
    // The list holds five entries, so index 5 is the first one past its end.
    EXPECT_EQ(CheckReqSvIdValidity(&cands, &req, 5, states, &invalid), -6);
    EXPECT_EQ(CheckReqSvIdValidity(&cands, &req, -1, states, &invalid), -6);
    EXPECT_EQ(CheckReqSvIdValidity1(&cands, reqPrns, 5, 0, states, &invalid), 0);
    EXPECT_EQ(CheckReqSvIdValidity1(&cands, reqPrns, 5, 5, states, &invalid), -6);
}

TEST(DopplerScreen, SphereAndVectorHelpers)
{
    // Chosen for its exact length: 9 + 16 + 144 = 169, the square of 13.
    const double v[3] = {3.0, 4.0, 12.0};
    double u[3];
    EXPECT_DOUBLE_EQ(NormalizeVec(v, u), 12.0 / 13.0);
    EXPECT_DOUBLE_EQ(u[0], 3.0 / 13.0);
    double r, az, polar;
    Xyz2Sphere(v, &r, &az, &polar);
    EXPECT_DOUBLE_EQ(r, 13.0);
    EXPECT_NEAR(az, std::atan(4.0 / 3.0), 1e-15);
    EXPECT_NEAR(polar, std::acos(12.0 / 13.0), 1e-15);
    double back[3];
    Sphere2Xyz(back, r, az, polar);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], v[k], 1e-12);
    const double a[3] = {1.0, 0.0, 0.0};
    // Not a unit vector, so the expected cosine of 45 degrees appears only if the lengths are
    // divided out.
    const double b[3] = {1.0, 1.0, 0.0};
    float c = 0.0f;
    DotProductVecforAngle(a, b, &c);
    EXPECT_NEAR(c, std::sqrt(0.5), 1e-7);
}

TEST(DopplerScreen, WedgeBetweenTwoSatellitesAcrossTheSeam)
{
    VlSatPosVel states[33] = {};
    const double r = 2.656e7;
    // Satellites i and j at azimuths +170 and -170 degrees on the equator:
    // halfway is 180 degrees, where satellite k stands.
    Sphere2Xyz(states[1].position, r, 170.0 * std::numbers::pi / 180.0, std::numbers::pi / 2.0);
    Sphere2Xyz(states[2].position, r, -170.0 * std::numbers::pi / 180.0, std::numbers::pi / 2.0);
    Sphere2Xyz(states[3].position, r, std::numbers::pi, std::numbers::pi / 2.0);
    // Starts away from the expected zero, so an output left unwritten would fail.
    double angle = 1.0;
    double half = 0.0;
    ASSERT_EQ(Calc_angle_of_wedge(&angle, &half, states, 0, 3, 0.0, 1, 2), 0);
    // Plain averaging of +170 and -170 would give 0 degrees, the opposite side of the sphere from
    // satellite k.
    EXPECT_NEAR(angle, 0.0, 1e-3);
    const double x = std::sqrt(0.9455138 * r * r) * 0.46684585 / 2.56e7;
    EXPECT_NEAR(half, 2.0 * std::asin(x), 1e-6);
    // The array has indices 0 to 32, so PRN 33 would read past it.
    EXPECT_EQ(Calc_angle_of_wedge(&angle, &half, states, 0, 33, 0.0, 1, 2), VL_DOPP_SCREEN_INVALID);
    EXPECT_EQ(Calc_angle_of_wedge(&angle, &half, states, 0, 3, 0.0, 0, 2), VL_DOPP_SCREEN_INVALID);
}

// Dopplers of a simulated sky: the coarse position lands near the truth
// and the band of a further satellite holds its true Doppler.
class DopplerScreenSky : public ffsky::Sky {
protected:
    static constexpr double kT = ffsky::kToe + 60.0;

    void States(const ffsky::Receiver& rx)
    {
        for (uint8_t prn = 1; prn <= 32; ++prn) {
            // A PRN without orbit parameters keeps its all-zero state.
            if (!have_[prn]) continue;
            const double h = 0.5;
            // The satellite is taken 75 ms before reception, roughly the travel time of the
            // signal. Velocity is the central difference of two positions one second apart.
            const orbit_ref::Result a = orbit_ref::Compute(params_[prn], kT - 0.075 - h);
            const orbit_ref::Result b = orbit_ref::Compute(params_[prn], kT - 0.075 + h);
            const orbit_ref::Result c = orbit_ref::Compute(params_[prn], kT - 0.075);
            for (int k = 0; k < 3; ++k) {
                states_[prn].position[k] = c.pos[k];
                states_[prn].velocity[k] = (b.pos[k] - a.pos[k]) / (2.0 * h);
            }
        }
        (void)rx;
    }

    VlSatPosVel states_[33] = {};
};

TEST_F(DopplerScreenSky, CoarsePositionAndBandsFromMeasuredDopplers)
{
    const struct {
        double lat, lon;
        size_t measured;
    } cases[] = {{40.015, -105.27, 6}, {-33.9, 18.4, 5}, {45.0, 10.0, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon);
        ffsky::Receiver rx = {};
        ffsky::GeodeticToEcef(c.lat, c.lon, 0.0, rx.ecef);
        rx.drift = -0.8e-6;
        rx.t0 = kT;
        States(rx);
        const std::vector<uint8_t> visible = Visible(rx.ecef, kT, 10.0 * std::numbers::pi / 180.0);
        // Strictly more than the measured number, because the next visible satellite is used below
        // as the unmeasured one.
        ASSERT_GT(visible.size(), c.measured);
        SVDataCoarse meas[VL_RAW_RESULTS_MAX] = {};
        int16_t index[kFfDoppCheckSats];
        for (size_t i = 0; i < c.measured; ++i) {
            meas[i].prn = visible[i];
            meas[i].doppler = static_cast<float>(Doppler(visible[i], rx, kT));
            meas[i].snr = 40.0f;
            index[i] = static_cast<int16_t>(i);
        }
        const NcfixCandidateTable cands = Candidates({1, 2});
        DoppSpCheckRecord record = {};
        DoppCellMask mask = {};
        ASSERT_EQ(
            CoarsPosSrchEqDoppSprd(&record, &mask, meas, index, states_, static_cast<int32_t>(c.measured), &cands), 0);
        // Great-circle angle between the found point and the truth.
        const double la = c.lat * std::numbers::pi / 180.0;
        const double lo = c.lon * std::numbers::pi / 180.0;
        const double cosd = std::sin(la) * std::sin(record.latitude) +
                            std::cos(la) * std::cos(record.latitude) * std::cos(lo - record.longitude);
        // Rounding can push the cosine slightly above 1, where acos would return NaN; fmin
        // prevents that.
        EXPECT_LT(std::acos(std::fmin(1.0, cosd)) * 180.0 / std::numbers::pi, 10.0);  // within two cells
        // The truth's cell is admissible.
        const int row = static_cast<int>(std::lround((c.lat + 87.5) / 5.0));
        // Columns are 5 degrees apart starting at longitude 0: -105.27 becomes 254.73 and then
        // column 51. The final modulo folds a longitude such as 358, which rounds to 72, back to
        // column 0.
        const int col = static_cast<int>(std::lround(std::fmod(c.lon + 360.0, 360.0) / 5.0)) % 72;
        // Row centres start at -87.5 degrees, so latitude 40.015 gives 25.503 and row 26, centred
        // at 42.5.
        EXPECT_EQ(mask.cells[row][col], 1);

        // A satellite not measured: its true Doppler's window is allowed,
        // and the band is narrower than the whole table.
        const uint8_t extra = visible[c.measured];
        GuardedTable g;
        ASSERT_EQ(DisqualSatByDoppler(&record, &mask, extra, states_, &cands, &g.table), 0);
        const double truth = Doppler(extra, rx, kT);
        // The nearest centre is at most 500 Hz away, inside the 700 Hz margin, so this window must
        // be open whenever the band contains the true Doppler.
        const int truthCol = static_cast<int>(std::lround((truth + 14000.0) / 1000.0));
        ASSERT_GE(truthCol, 0);
        ASSERT_LT(truthCol, kDoppHypoCols);
        EXPECT_EQ(g.table.rows[extra - 1][truthCol], 1) << truth;
        int allowed = 0;
        // The flags are 0 or 1, so their sum is the number of open windows.
        for (int j = 0; j < kDoppHypoCols; ++j) allowed += g.table.rows[extra - 1][j];
        EXPECT_LT(allowed, kDoppHypoCols);
        EXPECT_TRUE(g.GuardsIntact());
        // An invalid state is refused.
        EXPECT_EQ(DisqualSatByDoppler(&record, &mask, 33, states_, &cands, &g.table), VL_DOPP_SCREEN_NO_STATE);
    }
}

TEST(DopplerScreen, CoarseSearchRefusesTooFewOrTooManyMeasurements)
{
    VlSatPosVel states[33] = {};
    // Every PRN gets a valid state, which leaves the count as the only reason for the first two
    // refusals.
    for (int prn = 1; prn <= 32; ++prn) states[prn].position[0] = 2.6e7;
    SVDataCoarse meas[VL_RAW_RESULTS_MAX] = {};
    for (int i = 0; i < VL_RAW_RESULTS_MAX; ++i) meas[i].prn = static_cast<uint8_t>(1 + i % 32);
    int16_t index[20] = {};
    DoppSpCheckRecord record = {};
    DoppCellMask mask = {};
    const NcfixCandidateTable cands = Candidates({});
    EXPECT_EQ(CoarsPosSrchEqDoppSprd(&record, &mask, meas, index, states, 1, &cands), -6);
    // 1 and 16 are the nearest counts outside the accepted 2 to 15.
    EXPECT_EQ(CoarsPosSrchEqDoppSprd(&record, &mask, meas, index, states, 16, &cands), -6);
    // Bad indices are refused, not read.
    index[1] = 40;
    EXPECT_EQ(PrepareForDoppSpCheck(&record, meas, index, states, 2, 0, &cands), -6);
    // Satellites without states are left out; two are needed.
    index[1] = 1;
    // The count of 2 is legal, but PRN 40 has no state, which leaves one usable measurement.
    meas[1].prn = 40;
    EXPECT_EQ(PrepareForDoppSpCheck(&record, meas, index, states, 2, 0, &cands), -6);
}

}  // namespace
