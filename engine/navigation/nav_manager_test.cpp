/*
 * Drives the navigation manager at two levels against broadcast ephemerides. The first fixture
 * builds a prediction, a history, a work pad and a context, then calls the context creation and
 * single state actions directly and reads their results from the context. The second runs whole
 * epochs from a simulated sky through the tracking and coarse-time entries and compares the fixes
 * with the sky's known truth. State carries from epoch to epoch in the context and history, so a
 * test that needs a clean start creates them again. The hook table is global and is saved and
 * restored around each test of the second fixture.
 */
#include "engine/navigation/nav_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/aiding/testing/orbit_reference.h"
#include "engine/aiding/testing/rinex_nav.h"
#include "engine/navigation/coarse_time.h"
#include "engine/navigation/filter_setup.h"
#include "engine/navigation/nav_history_slot.h"
#include "engine/navigation/range_velocity_kalman.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/testing/broadcast_aiding.h"
#include "engine/navigation/testing/tracking_sky.h"
#include "engine/navigation/tracking_hooks.h"
#include "engine/navigation/wgs84.h"
#include "engine/testing/device_root.h"

namespace {

constexpr uint16_t kWeek = 2190;
// Second of the GPS week: 518400 = 6 × 86400, midnight at the start of the week's last day.
constexpr double kToe = 518400.0;

// The prediction over the shared broadcast file's first epoch, a receiver
// near Boulder, a history, and a cleared context.
class Manager : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion inside the loader only leaves the loader, so the macro is needed to
        // stop SetUp before the records are used.
        ASSERT_NO_FATAL_FAILURE(ffaiding::LoadBroadcastAiding(&adm_, &eph_));
        void* p = nullptr;
        AdmGetDataPtr(&adm_, VL_AIDING_TYPE_IONOSPHERE, &p);
        // The ionosphere record gets the test's week and a known integer alpha0, which the
        // creation test later expects back scaled by 2^-30.
        static_cast<VlAgpsIonosphere*>(p)->week = kWeek;
        static_cast<VlAgpsIonosphere*>(p)->alpha0 = 13;
        ASSERT_EQ(VlPredictedSatInfoCreate(&info_, &adm_, VLAGPS_DEFAULT_AWT_ELEVATION_VALIDITY_PERIOD), 0);
        ASSERT_EQ(VlHistoryCreate(&history_, sizeof(NavHistorySlot), NAV_HISTORY_DEPTH), 0);
        // Latitude and longitude must be in radians and height in metres. The resulting ECEF
        // position serves as both the receiver's place and the usual origin.
        const double lla[3] = {40.015 * std::numbers::pi / 180.0, -105.27 * std::numbers::pi / 180.0, 1655.0};
        Lla2EcefC(lla, user_);
        t_ = std::make_unique<VlTracking>();
        // Creation does not reset every field even with its clear flag set, since bias and drift
        // survive it, so the context has to start from zeroed memory.
        std::memset(t_.get(), 0, sizeof(VlTracking));
        // The pad has exactly the size the manager publishes, so an action that demanded more than
        // that would fail in these tests.
        pad_.assign(TrackingMngrMemSize(), 0);
        // The state actions receive the engine fields, not the context, and reach the context
        // through this pointer.
        engine_.pTracking = t_.get();
    }
    void TearDown() override
    {
        VlHistoryDestroy(&history_);
        AdmDestroy(&adm_);
    }

    // Creates with clear flag 1 and create flags 0, meaning the clock drift is kept and the time
    // is not restored from the history. Platform type and entry speed are 0, and the altitude hint
    // of 1655 m matches the receiver's height.
    int32_t Create(const double* origin)
    {
        return VlTrackingCreate(t_.get(), pad_.data(), static_cast<uint32_t>(pad_.size()), &info_, 0.0f, origin[0],
                                origin[1], origin[2], history_, 0, 0, nullptr, 1, 1655, 0, 0, nullptr);
    }

    // A set of the given PRNs at kToe + 60 s with plausible code phases.
    void Fill(const std::vector<uint8_t>& prns, float snr = 45.0f)
    {
        std::memset(&set_, 0, sizeof set_);
        // One minute after the ephemerides' reference time, the same instant that Visible() uses,
        // so both judge the same sky.
        set_.time = AgpsTime{kWeek, static_cast<uint32_t>(kToe) + 60, 0};
        for (uint8_t prn : prns) {
            SVDataCoarse& m = set_.measurements[set_.count++];
            m.prn = prn;
            // The code phase depends on the PRN so that a range can be traced to its satellite.
            // PRN 5 gets 105 chips, about 30770 m, and a row holding another satellite's range
            // would not match.
            m.codePhase = 100.0f + prn;
            m.doppler = 1000.0f;
            m.snr = snr;
        }
        // The context holds a pointer to set_, and the preparation removes entries from it in
        // place. Fill must therefore run again before an epoch that follows a screened one.
        t_->epochRawResults = &set_;
    }

    uint32_t HistoryCount()
    {
        uint32_t n = 0;
        VlHistoryCount(history_, &n);
        return n;
    }

    // The PRNs above the horizon at the set's time.
    std::vector<uint8_t> Visible()
    {
        // PRNs are collected in ascending order, and so is the set that Fill makes from them. The
        // tests depend on this when they compare row j with visible[j].
        std::vector<uint8_t> out;
        double lla[3];
        Ecef2LlaC(user_, lla);
        for (uint8_t prn = 1; prn <= 32; ++prn) {
            // Records are indexed by PRN, and a stored PRN of 0 means there is no ephemeris for
            // it.
            if (eph_->records[prn].prn == 0) continue;
            VlSatPosVel s = {};
            double el = 0.0;
            uint32_t source = 0;
            const AgpsTime t = {kWeek, static_cast<uint32_t>(kToe) + 60, 0};
            // The query works on a copy, so what it writes into the prediction record itself does
            // not alter the starting state of the preparation under test.
            VlPredictedSatInfo scratch = info_;
            // The elevation margin keeps a satellite right at the horizon out of the list, where a
            // tiny difference could make this query and the preparation disagree about it.
            if (VlGetSatsAboveHorizon(&scratch, prn, &s, user_, lla, &t, &el, VL_PRED_FLAG_EPHEMERIS, &source) >= 0 &&
                el > 0.05)
                out.push_back(prn);
        }
        return out;
    }

    VlAdm adm_ = {};
    // Filled by the loader together with adm_. TearDown destroys adm_ and the history but does not
    // release this pointer separately.
    VlAgpsEphemerisCollection* eph_ = nullptr;
    VlPredictedSatInfo info_ = {};
    VlHistory* history_ = nullptr;
    std::unique_ptr<VlTracking> t_;
    std::vector<uint8_t> pad_;
    VlNavEngineFields engine_ = {};
    RawResults set_ = {};
    double user_[3];
};

TEST_F(Manager, CreateSetsTheStartValuesAndRefusesNonFiniteInput)
{
    // Bias and drift are set before the creation because they have to survive it. With bit 0 of
    // the create flags clear, a new context goes on with the known receiver clock.
    t_->clockBiasM = 12.0;
    t_->clockDriftD = 0.5;
    ASSERT_EQ(Create(user_), 0);
    EXPECT_EQ(t_->filterInitPending, 1);
    EXPECT_EQ(t_->fixAccuracy, 30.0f);
    EXPECT_EQ(t_->clockBiasM, 12.0);
    EXPECT_EQ(t_->clockDriftD, 0.5);
    EXPECT_EQ(t_->altitudeAidingMode, 1);
    EXPECT_EQ(t_->altitudeHintM, 1655);
    EXPECT_NEAR(t_->staticSpeedThreshold, 0.3f, 1e-7);
    EXPECT_NEAR(t_->tropoParams.hw, 11.571616, 1e-5);
    // The record's integer 13 is in units of 2^-30, so the converted coefficient is about 1.21e-8.
    EXPECT_NEAR(t_->ionosphereParams.alpha0, 13 * std::ldexp(1.0, -30), 1e-20);
    EXPECT_EQ(std::memcmp(t_->enuOriginEcef, user_, sizeof user_), 0);
    // The NaN origin is refused with -1. The comparison after it shows that the refusal comes
    // before the stored origin is touched.
    EXPECT_EQ(VlTrackingCreate(t_.get(), pad_.data(), 0, &info_, 0.0f, NAN, 0.0, 0.0, history_, 0, 0, nullptr, 1, 0, 0,
                               0, nullptr),
              -1);
    EXPECT_EQ(std::memcmp(t_->enuOriginEcef, user_, sizeof user_), 0);
    // Car platform: the entry speed in km/h x 1000.
    VlTrackingCreate(t_.get(), pad_.data(), 0, &info_, 0.0f, 1e6, 0.0, 0.0, history_, 2, 3600, nullptr, 1, 0, 0, 0,
                     nullptr);
    // An entry speed of 3600 stands for 3.6 km/h, which is 1.0 m/s. Platform 0 with no entry speed
    // gave 0.3 m/s above.
    EXPECT_NEAR(t_->staticSpeedThreshold, 1.0f, 1e-6);
    // Platform type 7 is not taken over: the context holds type 0 afterwards.
    VlTrackingCreate(t_.get(), pad_.data(), 0, &info_, 0.0f, 1e6, 0.0, 0.0, history_, 7, 0, nullptr, 1, 0, 0, 0,
                     nullptr);
    EXPECT_EQ(t_->platformType, 0u);
    // Without an ionosphere record the conversion's failure comes back.
    VlPredictedSatInfo none = {};
    // An empty prediction record has no ionosphere data to convert. The origin and drift are valid
    // here, so the negative result comes from the conversion and not from the argument check.
    EXPECT_LT(VlTrackingCreate(t_.get(), pad_.data(), 0, &none, 0.0f, 1e6, 0.0, 0.0, history_, 0, 0, nullptr, 1, 0, 0,
                               0, nullptr),
              0);
}

TEST_F(Manager, PreparationFormsOneRowPerVisibleSatellite)
{
    ASSERT_EQ(Create(user_), 0);
    const std::vector<uint8_t> visible = Visible();
    // Guards against a vacuous pass: with few or no satellites the loop over the rows would check
    // next to nothing.
    ASSERT_GE(visible.size(), 6u);
    Fill(visible);
    ASSERT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), 0);
    ASSERT_EQ(t_->rows.count, static_cast<int16_t>(visible.size()));
    EXPECT_EQ(t_->rows.usedCount, t_->rows.count);
    // The preparation also stores the epoch's set in the history, one slot for this first epoch.
    EXPECT_EQ(HistoryCount(), 1u);
    for (int j = 0; j < t_->rows.count; ++j) {
        EXPECT_EQ(t_->rows.prnList[j], visible[j]);
        EXPECT_EQ(t_->rows.entries[j].prn, visible[j]);
        // The row's satellite is its PRN's state, and the range is corrected.
        EXPECT_EQ(std::memcmp(t_->rowSatEcefPos[j], t_->epochSatStates[visible[j]].position, 24), 0);
        // One C/A code chip is 299792458 / 1023000, about 293.052 m long, which turns the code
        // phase into the uncorrected range.
        const float raw = (100.0f + visible[j]) * 293.05225f;
        EXPECT_LT(t_->rows.entries[j].range, raw);
        EXPECT_GT(t_->rows.entries[j].range, raw - 60.0f);
        // The delay is filed by PRN and must equal what was taken off the row's range. PRN 32 has
        // a raw range of 132 × 293.05225 = 38682.9 m, where neighbouring floats lie about 0.004 m
        // apart, hence the tolerance of 0.01 m.
        EXPECT_NEAR(t_->prnAtmosphericDelay[visible[j]], raw - t_->rows.entries[j].range, 1e-2);
        EXPECT_GT(t_->rows.elevation[j], 0.0);
    }
    EXPECT_EQ(t_->filterState, 0);
}

TEST_F(Manager, AFailedPredictionIsMarkedAndTheRowsStayAligned)
{
    ASSERT_EQ(Create(user_), 0);
    std::vector<uint8_t> visible = Visible();
    ASSERT_GE(visible.size(), 6u);
    // A satellite without ephemeris in second place: its prediction fails.
    uint8_t missing = 0;
    for (uint8_t prn = 1; prn <= 32 && missing == 0; ++prn) {
        if (eph_->records[prn].prn == 0) missing = prn;
    }
    ASSERT_NE(missing, 0);
    std::vector<uint8_t> prns = visible;
    // Placed at index 1, the failing satellite has good ones on both sides. If its row were left
    // in, or only some of the arrays closed the gap, the rows after it would shift against their
    // PRNs.
    prns.insert(prns.begin() + 1, missing);
    Fill(prns);
    // A stale state from an earlier epoch: only the velocity test of the
    // row builder would let it through.
    VlSatPosVel& stale = t_->epochSatStates[missing];
    // The old state has a matching PRN and a non-zero velocity, so it looks usable unless the
    // failed prediction clears it.
    stale.prn = missing;
    stale.velocity[0] = 100.0;
    stale.velocity[1] = 200.0;
    stale.velocity[2] = 300.0;
    ASSERT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), 0);
    ASSERT_EQ(t_->rows.count, static_cast<int16_t>(visible.size()));
    for (int j = 0; j < t_->rows.count; ++j) {
        EXPECT_EQ(t_->rows.prnList[j], visible[j]);
        EXPECT_EQ(t_->rows.entries[j].prn, visible[j]) << j;
    }
    // The failed prediction must leave zeros in the state, not the values of the earlier epoch.
    EXPECT_EQ(t_->epochSatStates[missing].position[0], 0.0);
    EXPECT_EQ(t_->epochSatStates[missing].velocity[2], 0.0);
}

TEST_F(Manager, WeakEpochsFailAndTheThirdEmptiesTheHistory)
{
    ASSERT_EQ(Create(user_), 0);
    Fill(Visible());
    ASSERT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), 0);
    ASSERT_EQ(HistoryCount(), 1u);
    for (int epoch = 1; epoch <= 3; ++epoch) {
        // The set is filled anew on each pass because the screen empties it. A signal value of 0.4
        // lies just below the limit of 0.5, so no entry remains.
        Fill(Visible(), 0.4f);
        EXPECT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), -6);
        EXPECT_EQ(t_->emptyEpochs, epoch);
        EXPECT_EQ(t_->filterState, -1);
        EXPECT_EQ(set_.count, 0);
        // The slot stored by the good epoch outlives two failed epochs. The third failure in a row
        // discards it, so that later epochs do not build on old measurements.
        EXPECT_EQ(HistoryCount(), epoch < 3 ? 1u : 0u) << epoch;
    }
}

TEST_F(Manager, UnreadableMeasurementsAreDroppedWithTheWeakOnes)
{
    ASSERT_EQ(Create(user_), 0);
    const std::vector<uint8_t> visible = Visible();
    Fill(visible);
    // A NaN compares false against any limit, so a plain range test could let it through. One
    // unreadable value is put in the code phase and one in the Doppler to cover both fields.
    set_.measurements[0].codePhase = NAN;
    set_.measurements[1].doppler = INFINITY;
    ASSERT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), 0);
    // Exactly the two spoiled entries leave the set, and the rest of the epoch still goes through.
    EXPECT_EQ(set_.count, visible.size() - 2);
    EXPECT_EQ(t_->rows.count, static_cast<int16_t>(visible.size() - 2));
}

TEST_F(Manager, NoOriginNoPrediction)
{
    const double zero[3] = {0.0, 0.0, 0.0};
    // Creation accepts an origin at the Earth's centre. It is the preparation that refuses to work
    // from it.
    ASSERT_EQ(Create(zero), 0);
    Fill(Visible());
    EXPECT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), -6);
    EXPECT_EQ(t_->filterState, -1);
    EXPECT_EQ(HistoryCount(), 1u);  // the set was kept before the origin was looked at
}

// Pinned: the coarse-time initial position predicts from the Earth's
// centre, whatever the origin.
TEST_F(Manager, CoarseInitialPositionPredictsFromTheEarthsCentre)
{
    ASSERT_EQ(Create(user_), 0);
    // Both flags are set here. The origin stays at the valid receiver position, so a prediction
    // from the receiver would give local vectors far shorter than the distance from the centre.
    t_->coarseInitialPosition = 1;
    t_->noReference = 1;
    Fill(Visible());
    ASSERT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), 0);
    ASSERT_GT(t_->rows.count, 0);
    for (int j = 0; j < t_->rows.count; ++j) {
        const double* s = t_->rowSatEcefPos[j];
        const double fromCentre = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        // The local position is relative to (0, 0, 0): its length is the
        // satellite's distance from the centre.
        const double* v = t_->rowSatLocalPos[j];
        EXPECT_NEAR(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), fromCentre, 1e-3);
    }
}

TEST_F(Manager, RunsInAPadOfExactlyThePublishedSizeAndRefusesAShortOne)
{
    ASSERT_EQ(Create(user_), 0);
    Fill(Visible());
    EXPECT_EQ(VlStateMachineRun(&PrepareForNavSolutionSM, &engine_, 0, nullptr, nullptr), 0);
    // Re-binding keeps the same memory but declares only 40 bytes. The preparation must return the
    // pad's own code, not the -6 used for missing measurements.
    VlTrackingSetWorkPadParams(t_.get(), pad_.data(), 40, &info_, history_, nullptr);
    EXPECT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), -108);
}

TEST_F(Manager, KalmanInitDecision)
{
    ASSERT_EQ(Create(user_), 0);
    t_->filterInitPending = 0;
    t_->epochCount = 0;
    // With no epoch counted yet, the previous result is passed through unchanged and a filter
    // start is requested.
    EXPECT_EQ(TrackingNavSolutionKalInit(nullptr, &engine_, -6), -6);
    EXPECT_EQ(t_->filterInitPending, 1);
    t_->epochCount = 5;
    t_->resetAllowed = 1;
    // The request from the first call is still pending. With five epochs counted and resets
    // allowed it stays pending.
    TrackingNavSolutionKalInit(nullptr, &engine_, 0);
    EXPECT_EQ(t_->filterInitPending, 1);
    // The same state with resets forbidden withdraws the pending start, so the filter carries on
    // as it is.
    t_->resetAllowed = 0;
    TrackingNavSolutionKalInit(nullptr, &engine_, 0);
    EXPECT_EQ(t_->filterInitPending, 0);
}

// A steady filter starts again from the first fix after a time step longer
// than its prediction bridges, or when its range watch has declared it
// broken for three epochs; then with fresh gates and watch. Not while the
// caller forbids a reset.
TEST_F(Manager, ALongGapOrABrokenFilterStartsTheFilterAgain)
{
    struct Case {
        const char* name;
        double step;  // s between the epochs
        int16_t firstFixFailed, failedEpochs, resetAllowed;
        // The expected start request after the call. The cases sit on both sides of each limit: a
        // step of exactly 5 s is still bridged while 6 s is not, and two broken epochs are
        // tolerated while the third restarts.
        int16_t pending;
    } cases[] = {
        {"steady", 1.0, 0, 0, 1, 0},         {"gap of 5 s", 5.0, 0, 0, 1, 0},
        {"gap of 6 s", 6.0, 0, 0, 1, 1},     {"gap of 60 s", 60.0, 0, 0, 1, 1},
        {"gap, no reset", 60.0, 0, 0, 0, 0}, {"broken 2 epochs", 1.0, 1, 2, 1, 0},
        {"broken 3 epochs", 1.0, 1, 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Create(user_), 0);
        t_->epochCount = 20;
        // The filter must look settled, with many epochs behind it and no start pending. Otherwise
        // the start-up rules would decide the outcome instead of the gap and the range watch.
        t_->filterEpochCount = 20;
        t_->filterInitPending = 0;
        t_->firstFixFailed = c.firstFixFailed;
        t_->regressionFallback = c.firstFixFailed;
        t_->failedEpochs = c.failedEpochs;
        t_->resetAllowed = c.resetAllowed;
        // Leftovers of a bad range watch, different from the fresh values 0 and 1, so that their
        // reset on a restart can be seen.
        t_->bigRangeShare = 2.4f;
        t_->bigRangeFilterOk = 0;
        t_->prevEpochTime = AgpsTime{kWeek, static_cast<uint32_t>(kToe) + 60, 0};
        t_->epochTime = t_->prevEpochTime;
        // The step is added with the time routine to a copy of the previous epoch's time, so the
        // difference between the two is exactly the case's step.
        VlTimeAdd(&t_->epochTime, c.step);
        TrackingNavSolutionKalInit(nullptr, &engine_, 0);
        EXPECT_EQ(t_->filterInitPending, c.pending);
        // A restart has to clear the failure marks, the filter's age and the range watch together.
        // A mark left behind could condemn the new filter in its first epochs.
        if (c.pending == 1) {
            EXPECT_EQ(t_->firstFixFailed, 0);
            EXPECT_EQ(t_->regressionFallback, 0);
            EXPECT_EQ(t_->filterEpochCount, 0);
            EXPECT_EQ(t_->bigRangeShare, 0.0f);
            EXPECT_EQ(t_->bigRangeFilterOk, 1);
        }
    }
}

TEST(NavigationContext, SizeIsTheRecordsSize)
{
    EXPECT_EQ(VlTrackingSizeOf(), sizeof(VlTracking));
}

}  // namespace

// ---- The tracking entry on a simulated sky ----------------------------------------

namespace {

using tracking_sky::Distance;
using tracking_sky::Noise;
using tracking_sky::Sky;

// Five minutes after the ephemerides' reference time.
constexpr double kSkySow = kToe + 300.0;  // s of week of the scenario's start

// The truth is given as north, east, up in m/s, the same order as the velocity handed to Start.
double SpeedError(const NavFixRecord& f, const double* truth)
{
    return std::sqrt(std::pow(f.velNorth - truth[0], 2) + std::pow(f.velEast - truth[1], 2) +
                     std::pow(f.velUp - truth[2], 2));
}

}  // namespace

// A sky with the track bookkeeping wired, a receiver near Boulder and a
// context whose origin is 3 km off (a first fix must find the position).
class TrackingEntry : public testing::Test {
protected:
    // Tests overwrite entries of the global hook table. Saving it here and restoring it in
    // TearDown keeps a replaced hook out of later tests, even when a test stops at a fatal
    // assertion.
    void SetUp() override { saved_ = gVlTrackingHooks; }
    void TearDown() override { gVlTrackingHooks = saved_; }

    // A fresh sky (empty history) with ephemerides of toe, and the context.
    void Start(const double* velNeu, double toe = kToe, uint16_t week = kWeek, double bias = 1234.0,
               double drift = 50.0)
    {
        // Start may be called several times in one test. A new sky then replaces the old one, so
        // no history or filter state passes from case to case.
        sky_ = std::make_unique<Sky>();
        std::string error;
        ASSERT_TRUE(sky_->Open(toe, week, &error)) << error;
        sky_->SetReceiver(40.015, -105.27, 1655.0, velNeu, bias, drift);
        double origin[3];
        // The receiver has to be set before the truth is asked for. The shift is 3000 m along the
        // ECEF X axis, far beyond the accepted errors, so a fix that merely returned the origin
        // would fail.
        sky_->TruthAt(0.0, origin);
        origin[0] += 3000.0;
        ASSERT_EQ(sky_->Create(origin), 0);
    }

    // Metres a fix may be off: the filter settles over its first epochs.
    static double Limit(int epoch) { return epoch < 5 ? 15.0 : 10.0; }

    // The time is in seconds since the scenario's start. Tests with one epoch per second pass
    // their epoch number directly. The result is the three-dimensional distance in metres.
    double PositionError(const NavFixRecord& f, double t) const
    {
        double truth[3];
        sky_->TruthAt(t, truth);
        const double p[3] = {f.ecefX, f.ecefY, f.ecefZ};
        return Distance(p, truth);
    }

    std::unique_ptr<Sky> sky_;
    VlTrackingHooks saved_ = {};
};

// Truth velocities: moving in two directions and standing, several noise seeds.
TEST_F(TrackingEntry, FirstEpochFixesPositionVelocityAndGeometry)
{
    // North, east and up in m/s. This one moves at about 14.9 m/s.
    const double moving[3] = {10.0, -11.0, 0.0};
    const double standing[3] = {0.0, 0.0, 0.0};
    const double climbing[3] = {-14.0, 3.0, 0.5};
    struct Case {
        const double* vel;
        uint64_t seed;
    } cases[] = {{moving, 1}, {moving, 2}, {moving, 3}, {standing, 4}, {standing, 5}, {climbing, 6}, {climbing, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        Start(c.vel);
        NavFixRecord fix;
        // The noise is 3 m on the ranges and 0.05 m/s on the Dopplers. The seed makes a failing
        // case repeatable.
        const RawResults set = sky_->MakeSet(kSkySow, 0.0, Noise{3.0, 0.05}, c.seed);
        ASSERT_GE(set.count, 8);
        EXPECT_EQ(sky_->Run(set, &fix), 0);
        EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
        EXPECT_LT(PositionError(fix, 0.0), 10.0);
        // Compares pointers, not values: it picks the cases that use the standing array. For these
        // the reported velocity must be exactly zero, not just small.
        if (c.vel == standing) {
            EXPECT_EQ(fix.velNorth, 0.0);
            EXPECT_EQ(fix.velEast, 0.0);
            EXPECT_EQ(fix.velUp, 0.0);
        } else {
            EXPECT_LT(SpeedError(fix, c.vel), 0.2);
        }
        // With plain noise no satellite may be rejected.
        EXPECT_EQ(fix.satsUsed, set.count);
        EXPECT_GT(fix.hdop, 0.3);
        EXPECT_LT(fix.hdop, 3.0);
        // PDOP combines the horizontal and vertical parts as the root of their squares, so it
        // cannot be below HDOP.
        EXPECT_GE(fix.pdop, fix.hdop);
        EXPECT_LT(fix.pdop, 5.0);
        EXPECT_GT(fix.vdop, 0.0);
        EXPECT_GT(fix.accuracyHorizontal, 0.0f);
        EXPECT_LT(fix.accuracyHorizontal, 100.0f);
        EXPECT_GT(fix.accuracy3d, fix.accuracyHorizontal);
        EXPECT_EQ(fix.time.seconds, static_cast<uint32_t>(kSkySow));
    }
}

TEST_F(TrackingEntry, WithoutAUsableVelocityTheFirstEpochFallsBackToTheRegression)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    Start(moving);
    NavFixRecord fix;
    // Dopplers 30 m/s apart: the first-fix velocity is refused.
    EXPECT_EQ(sky_->Run(sky_->MakeSet(kSkySow, 0.0, Noise{3.0, 30.0}, 9), &fix), -6);
    EXPECT_EQ(sky_->Tracking()->regressionFallback, 1);
    EXPECT_EQ(fix.status, NAV_FIX_STATUS_NO_FIX);
    EXPECT_NE(fix.fixFlags & NAV_FIX_FLAG_REGRESSION, 0);
    // The start request must outlast the failed epoch, because it lets the following epoch start
    // the filter.
    EXPECT_EQ(sky_->Tracking()->filterInitPending, 1);
    // Good Dopplers in the next epoch start the filter.
    EXPECT_EQ(sky_->Run(sky_->MakeSet(kSkySow, 1.0, Noise{3.0, 0.05}, 10), &fix), 0);
    EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
    EXPECT_LT(PositionError(fix, 1.0), 10.0);
    EXPECT_LT(SpeedError(fix, moving), 0.2);
}

// Epoch by epoch on a straight road and standing still: every epoch a fix,
// the filters' velocity against the truth.
TEST_F(TrackingEntry, SteadyTrackingFollowsTheTruth)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    const double standing[3] = {0.0, 0.0, 0.0};
    for (const double* vel : {moving, standing}) {
        Start(vel);
        double sum = 0.0;
        int counted = 0;
        for (int k = 0; k < 60; ++k) {
            SCOPED_TRACE(k);
            NavFixRecord fix;
            // The seed changes with the epoch, so the noise is independent from second to second
            // yet the same in each run.
            ASSERT_EQ(sky_->Run(sky_->MakeSet(kSkySow, k, Noise{3.0, 0.05}, 200 + k), &fix), 0);
            ASSERT_EQ(fix.status, NAV_FIX_STATUS_VALID);
            const double e = PositionError(fix, k);
            EXPECT_LT(e, Limit(k));
            // The filter's own velocity is read here, not the fix's, because the fix reports zero
            // when standing and would hide a drifting filter.
            const VlUserPosTraject& v = sky_->Tracking()->velTraject;
            EXPECT_NEAR(v.e[VL_TRAJECT_VEL_NORTH], vel[0], 0.3);
            EXPECT_NEAR(v.e[VL_TRAJECT_VEL_EAST], vel[1], 0.3);
            // The first ten epochs are left out while the filter settles, so epochs 10 to 59 give
            // 50 samples. Noise of 3 m at an HDOP of 0.8 means about 2.4 m horizontally. The limit
            // of 5 m applies to the full three-dimensional error.
            if (k >= 10) {
                sum += e * e;
                ++counted;
            }
            // Standing still takes some epochs to be recognised, so it is only required from epoch
            // 25 on. From then the fix must report exactly zero horizontal velocity.
            if (vel == standing && k >= 25) {
                EXPECT_GT(sky_->Tracking()->standingFlag, 1.0);
                EXPECT_EQ(fix.velNorth, 0.0);
                EXPECT_EQ(fix.velEast, 0.0);
            }
        }
        // 3 m range noise over ten satellites (HDOP about 0.8).
        EXPECT_LT(std::sqrt(sum / counted), 5.0);
    }
}

// A caller that never runs the aiding prediction leaves the satellite
// prediction in its start stage, whose full predictions give no acceleration
// estimate; after the young-track epochs the states must still be predicted
// in full rather than extrapolated without one.
TEST_F(TrackingEntry, StatesWithoutAnAccelerationEstimateArePredictedInFull)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    Start(moving);
    sky_->clearKalmanStage = false;
    // 45 epochs run well past the first 20, in which every satellite gets the full prediction
    // anyway. Only the later ones exercise the choice between full prediction and extrapolation.
    for (int k = 0; k < 45; ++k) {
        SCOPED_TRACE(k);
        NavFixRecord fix;
        ASSERT_EQ(sky_->Run(sky_->MakeSet(kSkySow, k, Noise{3.0, 0.05}, 900 + k), &fix), 0);
        EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
        EXPECT_LT(PositionError(fix, k), Limit(k));
        EXPECT_LT(SpeedError(fix, moving), 0.5);
    }
    // Confirms that the stage stayed set through the run, without which the test would not have
    // covered its condition.
    EXPECT_EQ(sky_->Tracking()->predictedSatInfo->kalmanStage, 1);
}

TEST_F(TrackingEntry, ARangeBlunderIsMasked)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    Start(moving);
    int blunderPrn = 0;
    for (int k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        NavFixRecord fix;
        const RawResults clean = sky_->MakeSet(kSkySow, k, Noise{3.0, 0.05}, 300 + k);
        // The satellite is remembered by PRN from the first epoch, since its position in the set
        // could change as others rise or set.
        if (blunderPrn == 0) blunderPrn = clean.measurements[2].prn;
        // Epoch and seed are the same as for the clean set, so the 1000 m on one satellite is the
        // only difference. Until epoch 20 the filter sees good ranges and can settle.
        const RawResults set =
            k >= 20 ? sky_->MakeSet(kSkySow, k, Noise{3.0, 0.05}, 300 + k, 0.0, blunderPrn, 1000.0) : clean;
        ASSERT_EQ(sky_->Run(set, &fix), 0);
        EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
        EXPECT_LT(PositionError(fix, k), Limit(k));
        if (k >= 20) {
            EXPECT_GE(sky_->Tracking()->rejectedRows[1], 1);
        }
    }
}

TEST_F(TrackingEntry, AClockJumpIsFlaggedWithoutAPositionJump)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    struct Case {
        double step;   // m
        bool flagged;  // a whole millisecond cannot be seen in the code phase
    } cases[] = {{29979.2458, true}, {299792.458, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Start(moving);
        for (int k = 0; k < 40; ++k) {
            SCOPED_TRACE(k);
            NavFixRecord fix;
            // The step stays in the measurements from epoch 25 to the end, so a filter that had
            // not absorbed it would flag it again in epoch 26.
            const RawResults set = sky_->MakeSet(kSkySow, k, Noise{3.0, 0.05}, 400 + k, k >= 25 ? c.step : 0.0);
            ASSERT_EQ(sky_->Run(set, &fix), 0);
            EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
            EXPECT_LT(PositionError(fix, k), Limit(k));
            // Flagged once: the filter's bias takes the jump.
            EXPECT_EQ(sky_->Tracking()->clockJumpFlag, k == 25 && c.flagged ? 1 : 0);
        }
    }
}

TEST_F(TrackingEntry, EpochsWithoutSatellitesPredictThenRestart)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    Start(moving);
    float lastAccuracy = 0.0f;
    for (int k = 0; k < 45; ++k) {
        SCOPED_TRACE(k);
        NavFixRecord fix;
        // Epochs 30 to 34 have no satellites. The first three are predicted and the next two give
        // no fix. Epoch 35 has satellites again but is left unchecked as the restart, and from 36
        // on normal fixes are required.
        const bool empty = k >= 30 && k < 35;
        RawResults set = sky_->MakeSet(kSkySow, k, Noise{3.0, 0.05}, 500 + k);
        if (empty) {
            set.count = 0;
            set.valid = 0;
        }
        const int32_t rc = sky_->Run(set, &fix);
        const float accuracy = fix.accuracy3d;
        if (k < 30 || k >= 36) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
            EXPECT_LT(PositionError(fix, k), Limit(k));
        } else if (k < 33) {
            // Prediction on the last velocity.
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
            EXPECT_NE(fix.fixFlags & NAV_FIX_FLAG_PREDICTION_ONLY, 0);
            EXPECT_EQ(fix.satsUsed, 0);
            EXPECT_LT(PositionError(fix, k), 15.0);
            // The accuracy grows with the time predicted.
            EXPECT_GT(fix.accuracy3d, lastAccuracy);
            EXPECT_GT(fix.accuracyHorizontal, 0.0f);
            EXPECT_GT(fix.accuracyVertical, 0.0f);
        } else if (k < 35) {
            // Three failures in a row ask for a restart: no fix until then.
            EXPECT_LT(rc, 0);
            EXPECT_EQ(fix.status, NAV_FIX_STATUS_NO_FIX);
            // The pending start lets the filter begin afresh once satellites return, instead of
            // going on from a stale prediction.
            EXPECT_EQ(sky_->Tracking()->filterInitPending, 1);
        }
        // Kept for each epoch, so epoch 30 is compared with the last measured fix and 31 and 32
        // with the prediction before them.
        lastAccuracy = accuracy;
    }
}

// Epochs missing for longer than the prediction bridges: the epoch after
// the gap starts the filter again from its first fix (fixes at once, near
// the truth); a short gap is bridged.
TEST_F(TrackingEntry, AGapInTheEpochsStartsTheFilterAgainOnlyWhenLong)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    // Counts missing epochs, and the time step is one second longer. With 3 missing, epoch 33
    // follows 29 after 4 s, below the 5 s limit. With 20 missing, epoch 50 follows 29 after 21 s
    // and restarts the filter.
    for (int gap : {3, 20}) {
        SCOPED_TRACE(gap);
        Start(moving);
        for (int k = 0; k < 45 + gap; ++k) {
            if (k >= 30 && k < 30 + gap) continue;
            SCOPED_TRACE(k);
            NavFixRecord fix;
            const int32_t rc = sky_->Run(sky_->MakeSet(kSkySow, k, Noise{3.0, 0.05}, 700 + k), &fix);
            // The first five epochs still run, because the filter needs them, but their results
            // are not checked.
            if (k < 5) continue;
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
            EXPECT_LT(PositionError(fix, k), Limit(k));
            if (k == 30 + gap) {
                // In the first epoch after the gap the flag tells a restart from the least-squares
                // fix from a bridged gap. The fix itself has to be good in both cases.
                EXPECT_EQ(sky_->Tracking()->lsqStartFlag, gap > 5 ? 1 : 0);
            }
        }
    }
}

TEST_F(TrackingEntry, TimeGoingBackwardsDoesNotBreakTheTrack)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    Start(moving);
    for (int k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        NavFixRecord fix;
        // Epoch 20 carries the time of epoch 18.
        const double t = k == 20 ? 18.0 : k;
        const int32_t rc = sky_->Run(sky_->MakeSet(kSkySow, t, Noise{3.0, 0.05}, 600 + k), &fix);
        // The result of the repeated time is left open. The time goes from 19 back to 18 and then
        // forward by 3 s to 21. Epochs 21 to 23 are allowed for recovery, and from 24 on full
        // accuracy is required.
        if (k == 20) continue;
        if (k > 23) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
            EXPECT_LT(PositionError(fix, k), Limit(k));
        }
    }
}

TEST_F(TrackingEntry, TheTrackCrossesTheWeekRollover)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    // Ephemerides of 22:00 on the last day of week 2190; the run crosses midnight.
    Start(moving, 597600.0, kWeek);
    // The run starts at second 604785, 15 s before the week's end. Epoch 15 falls on 604800, which
    // is second 0 of the following week, so the fix's week number must change exactly there.
    const double sow0 = 604800.0 - 15.0;
    for (int k = 0; k < 30; ++k) {
        SCOPED_TRACE(k);
        NavFixRecord fix;
        ASSERT_EQ(sky_->Run(sky_->MakeSet(sow0, k, Noise{3.0, 0.05}, 700 + k), &fix), 0);
        EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
        EXPECT_LT(PositionError(fix, k), Limit(k));
        EXPECT_EQ(fix.time.week, k < 15 ? kWeek : kWeek + 1);
    }
}

TEST_F(TrackingEntry, TakesTheCallsOptionsAndHandsBackTheStatusWord)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    Start(moving);
    const RawResults set = sky_->MakeSet(kSkySow, 0.0, Noise{3.0, 0.05}, 21);
    NavFixRecord fix = {};
    float accuracy = 0.0f, altitude = 0.0f;
    int16_t altitudeOut = 0;
    // A status bit that belongs to the caller. It must come back unchanged while the entry sets
    // and clears its own bit beside it.
    uint32_t status = 0x20000;
    // One value below the accepted range, one inside and one above. 0.5 is raised to 0.7, 2.0 is
    // taken as it is and 9.0 is cut to 6.5. The fourth limit in the context, 7.0, is not among the
    // caller's three.
    VlNavOutputParams params = {.dopLimits = {0.5f, 2.0f, 9.0f}, .option = 0};
    VlTracking* t = sky_->Tracking();
    // The data age of 1500 ms exceeds the limit of 1000 ms, so an age of zero is stored. The
    // second call's 800 ms is accepted and becomes 0.8 s.
    EXPECT_EQ(VlTrackingNavigationPosition(sky_->Engine(), 0, &set, &fix, &accuracy, VlNavReferenceBlock{}, 1,
                                           kNavModeResetAllowed, 0, 1500, &altitude, &altitudeOut, &status, &params),
              0);
    EXPECT_EQ(t->regressionDopLimits[0], 0.7f);
    EXPECT_EQ(t->regressionDopLimits[1], 2.0f);
    EXPECT_EQ(t->regressionDopLimits[2], 6.5f);
    EXPECT_EQ(t->regressionDopLimits[3], 7.0f);
    EXPECT_EQ(t->dataAgeS, 0.0);
    EXPECT_EQ(accuracy, t->fixAccuracy);
    // The filter was just started: the caller is asked for the bias.
    EXPECT_EQ(status, 0x20000u | kNavStatusLargeBias);

    // Asked for, the bias goes into the fix and out of both filters.
    const RawResults next = sky_->MakeSet(kSkySow, 1.0, Noise{3.0, 0.05}, 22);
    // Read before the second call to prove that there is a considerable bias to hand over.
    // Otherwise the zeros expected afterwards would show nothing.
    const double bias = t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS];
    EXPECT_GT(std::fabs(bias), 100.0);
    EXPECT_EQ(VlTrackingNavigationPosition(sky_->Engine(), 0, &next, &fix, &accuracy, VlNavReferenceBlock{}, 1,
                                           kNavModeResetAllowed | kNavModeReportClockBias, 0, 800, &altitude,
                                           &altitudeOut, &status, &params),
              0);
    EXPECT_NEAR(t->dataAgeS, 0.8, 1e-12);
    EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
    EXPECT_NEAR(fix.clockBias, 1234.0 + 50.0, 15.0);  // the truth's bias one second on
    // Once reported, the bias must leave both filters, or it would be counted again in the next
    // epoch. The request bit in the status word goes out with it.
    EXPECT_EQ(t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS], 0.0);
    EXPECT_EQ(t->velTraject.e[VL_TRAJECT_CLOCK_BIAS], 0.0);
    EXPECT_EQ(status & kNavStatusLargeBias, 0u);
    EXPECT_EQ(status & 0x20000u, 0x20000u);

    // A pad below the manager's size is refused before anything is done;
    // missing arguments too.
    VlTrackingSetWorkPadParams(t, t->workPad, TrackingMngrMemSize() - 1, nullptr, t->navHistory, nullptr);
    EXPECT_EQ(VlTrackingNavigationPosition(sky_->Engine(), 0, &next, &fix, &accuracy, VlNavReferenceBlock{}, 1,
                                           kNavModeResetAllowed, 0, 0, &altitude, &altitudeOut, &status, &params),
              -5);
    // The pad is still too short at this point, yet the result is -1 and not -5: missing arguments
    // are looked at before the pad.
    EXPECT_EQ(VlTrackingNavigationPosition(sky_->Engine(), 0, nullptr, &fix, &accuracy, VlNavReferenceBlock{}, 1,
                                           kNavModeResetAllowed, 0, 0, &altitude, &altitudeOut, &status, &params),
              -1);
}

TEST_F(TrackingEntry, TheCoarseTimeEntryRunsItsMachine)
{
    // The table is expected to come with the coarse-time machine already wired, without any set-up
    // by the test.
    EXPECT_EQ(gVlTrackingHooks.coarseTimeNavSolutionSM, &CoarseTimeNavSolutionSM);
    const double moving[3] = {10.0, -11.0, 0.0};
    Start(moving);
    const RawResults set = sky_->MakeSet(kSkySow, 0.0, Noise{3.0, 0.05}, 23);
    NavFixRecord fix = {};
    float accuracy = 0.0f;
    // Without the machine there is no coarse-time solution.
    gVlTrackingHooks.coarseTimeNavSolutionSM = nullptr;
    // Mode word 0x2000 is bit 13. The context then holds 0x2001, with bit 0 added to the caller's
    // word. Options, data age and accuracy are handled even though no machine runs.
    EXPECT_EQ(VlOffboardNavigationPosition(sky_->Engine(), 0, &set, &fix, &accuracy, 1, 0x2000, 100), -6);
    EXPECT_EQ(sky_->Tracking()->coarseModeFlag13, 1);
    EXPECT_EQ(sky_->Tracking()->navModeFlags, 0x2001u);
    EXPECT_NEAR(sky_->Tracking()->dataAgeS, 0.1, 1e-12);
    EXPECT_EQ(accuracy, sky_->Tracking()->fixAccuracy);
    // Wired, the set with the exact time gives a fix at the truth.
    gVlTrackingHooks = saved_;
    fix = {};
    // The mode word is 0 this time, so the solution runs without the coarse bits. Its limit of 30
    // m is wider than the 10 m asked of a tracking first fix.
    const int32_t rc = VlOffboardNavigationPosition(sky_->Engine(), 0, &set, &fix, &accuracy, 1, 0, 100);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fix.status, NAV_FIX_STATUS_VALID);
    EXPECT_LT(PositionError(fix, 0.0), 30.0);
}

TEST_F(TrackingEntry, AVeryPoorVelocityResetsTheVelocityFilterAndMarksTheFix)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    Start(moving);
    NavFixRecord fix;
    ASSERT_EQ(sky_->Run(sky_->MakeSet(kSkySow, 0.0, Noise{3.0, 0.05}, 31), &fix), 0);
    EXPECT_EQ(fix.fixFlags & NAV_FIX_FLAG_VELOCITY_UNRELIABLE, 0);
    // Replaced only after a normal first epoch, so that a running velocity filter exists to be
    // reset. The lambda captures nothing, as it must to convert to a plain function pointer, and
    // it reports a poor quality of 9.5 with status 1.
    gVlTrackingHooks.calcVBQualParamas = [](VlTracking*, TrackKalmanMatrices*, TrackKalmanCovariances*,
                                            const VlVelQualityArgs*, double* pQuality, double*, int16_t* pStatus) {
        *pQuality = 9.5;
        *pStatus = 1;
        return 0;
    };
    // The return value is not checked, since only the filter reset and the mark in the fix matter
    // here.
    sky_->Run(sky_->MakeSet(kSkySow, 1.0, Noise{3.0, 0.05}, 32), &fix);
    const VlTracking* t = sky_->Tracking();
    EXPECT_EQ(t->velFilterReset, 1);
    // The covariance is indexed from 1. A reset leaves 100 on the diagonal and zeros elsewhere, so
    // no correlation learned by the old filter remains.
    for (int i = 1; i <= KAL_STATES; ++i)
        for (int j = 1; j <= KAL_STATES; ++j) EXPECT_EQ(t->kalmanCovariances.Pv[i][j], i == j ? 100.0 : 0.0);
    EXPECT_NE(fix.fixFlags & NAV_FIX_FLAG_VELOCITY_UNRELIABLE, 0);
}

TEST_F(TrackingEntry, TheVelocityStateSkipsAStartAndFailsADroppedFilter)
{
    const double moving[3] = {10.0, -11.0, 0.0};
    Start(moving);
    VlTracking* t = sky_->Tracking();
    // No epoch has run, so the state actions are called on a freshly created context. While a
    // start is pending, both filter states return 0, and the velocity state leaves its trajectory
    // unchanged byte for byte.
    t->filterInitPending = 1;
    t->fixAccuracy = 3.0f;
    const VlUserPosTraject before = t->velTraject;
    EXPECT_EQ(RunKalmanVelocity(nullptr, sky_->Engine(), 0), 0);
    EXPECT_EQ(std::memcmp(&before, &t->velTraject, sizeof before), 0);
    EXPECT_EQ(RunKalmanCombinedRangeVelocity(nullptr, sky_->Engine(), 0), 0);
    // The start request is still set, so this also shows that a dropped filter takes precedence
    // over a pending start.
    t->filterState = -1;
    EXPECT_EQ(RunKalmanVelocity(nullptr, sky_->Engine(), 0), -6);
    EXPECT_EQ(t->fixAccuracy, NAV_FIX_ACCURACY_FAILED);
    // Put back to a good value, because the first failure has already overwritten it and the
    // second state's own write could not be seen otherwise.
    t->fixAccuracy = 3.0f;
    EXPECT_EQ(RunKalmanCombinedRangeVelocity(nullptr, sky_->Engine(), 0), -6);
    EXPECT_EQ(t->fixAccuracy, NAV_FIX_ACCURACY_FAILED);
    EXPECT_EQ(FusionKalmanFilters(nullptr, sky_->Engine(), 0), -6);
}
