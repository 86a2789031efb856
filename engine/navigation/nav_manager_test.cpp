#include "engine/navigation/nav_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/aiding/testing/orbit_reference.h"
#include "engine/aiding/testing/rinex_nav.h"
#include "engine/navigation/nav_history_slot.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/wgs84.h"
#include "engine/testing/device_root.h"

namespace {

constexpr uint16_t kWeek = 2190;
constexpr double kToe = 518400.0;
constexpr double kPi = 3.141592653589793;

int32_t NeverExpired(void*, const AgpsTime*, uint32_t, uint32_t, uint32_t* pResult)
{
    *pResult = 0;
    return 0;
}

// The prediction over the shared broadcast file's first epoch, a receiver
// near Boulder, a history, and a cleared context.
class Manager : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string path = VlTestSharedFile("data/brdc0010.22n");
        std::vector<VlRinexNavRecord> all;
        ASSERT_TRUE(!path.empty() && VlRinexNavRead(path, nullptr, &all)) << "shared RINEX file not found";
        ASSERT_EQ(AdmInit(&adm_), 0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_EPHEMERIS, "Ephemeris", sizeof(VlAgpsEphemerisCollection), nullptr,
                           nullptr, nullptr, nullptr, NeverExpired, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_IONOSPHERE, "Ionosphere", sizeof(VlAgpsIonosphere), nullptr, nullptr,
                           nullptr, nullptr, NeverExpired, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_ALMANAC, "Almanac", sizeof(VlAgpsAlmanacCollection), nullptr, nullptr,
                           nullptr, nullptr, NeverExpired, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, 4, "LtEphemeris", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, VL_ADM_DEFAULT_ALLOWED), 0);
        void* p = nullptr;
        AdmGetDataPtr(&adm_, VL_AIDING_TYPE_EPHEMERIS, &p);
        eph_ = static_cast<VlAgpsEphemerisCollection*>(p);
        for (const VlRinexNavRecord& r : all) {
            if (r.toe != kToe || r.prn < 1 || r.prn > 32 || eph_->records[r.prn].prn != 0 || r.health != 0.0) continue;
            eph_->records[r.prn] = orbit_ref::ToPacked(r);
        }
        AdmGetDataPtr(&adm_, VL_AIDING_TYPE_IONOSPHERE, &p);
        static_cast<VlAgpsIonosphere*>(p)->week = kWeek;
        static_cast<VlAgpsIonosphere*>(p)->alpha0 = 13;
        ASSERT_EQ(VlPredictedSatInfoCreate(&info_, &adm_, VLAGPS_DEFAULT_AWT_ELEVATION_VALIDITY_PERIOD), 0);
        ASSERT_EQ(VlHistoryCreate(&history_, sizeof(NavHistorySlot), NAV_HISTORY_DEPTH), 0);
        const double lla[3] = {40.015 * kPi / 180.0, -105.27 * kPi / 180.0, 1655.0};
        Lla2EcefC(lla, user_);
        t_ = std::make_unique<VlTracking>();
        std::memset(t_.get(), 0, sizeof(VlTracking));
        pad_.assign(TrackingMngrMemSize(), 0);
        engine_.pTracking = t_.get();
    }
    void TearDown() override
    {
        VlHistoryDestroy(&history_);
        AdmDestroy(&adm_);
    }

    int32_t Create(const double* origin)
    {
        return VlTrackingCreate(t_.get(), pad_.data(), static_cast<uint32_t>(pad_.size()), &info_, 0.0f, origin[0],
                                origin[1], origin[2], history_, 0, 0, nullptr, 1, 1655, 0, 0, nullptr);
    }

    // A set of the given PRNs at kToe + 60 s with plausible code phases.
    void Fill(const std::vector<uint8_t>& prns, float snr = 45.0f)
    {
        std::memset(&set_, 0, sizeof set_);
        set_.time = AgpsTime{kWeek, static_cast<uint32_t>(kToe) + 60, 0};
        for (uint8_t prn : prns) {
            SVDataCoarse& m = set_.measurements[set_.count++];
            m.prn = prn;
            m.codePhase = 100.0f + prn;
            m.doppler = 1000.0f;
            m.snr = snr;
        }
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
        std::vector<uint8_t> out;
        double lla[3];
        Ecef2LlaC(user_, lla);
        for (uint8_t prn = 1; prn <= 32; ++prn) {
            if (eph_->records[prn].prn == 0) continue;
            VlSatPosVel s = {};
            double el = 0.0;
            uint32_t source = 0;
            const AgpsTime t = {kWeek, static_cast<uint32_t>(kToe) + 60, 0};
            VlPredictedSatInfo scratch = info_;
            if (VlGetSatsAboveHorizon(&scratch, prn, &s, user_, lla, &t, &el, VL_PRED_FLAG_EPHEMERIS, &source) >= 0 &&
                el > 0.05)
                out.push_back(prn);
        }
        return out;
    }

    VlAdm adm_ = {};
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
    EXPECT_NEAR(t_->ionosphereParams.alpha0, 13 * std::ldexp(1.0, -30), 1e-20);
    EXPECT_EQ(std::memcmp(t_->enuOriginEcef, user_, sizeof user_), 0);
    EXPECT_EQ(VlTrackingCreate(t_.get(), pad_.data(), 0, &info_, 0.0f, NAN, 0.0, 0.0, history_, 0, 0, nullptr, 1, 0, 0,
                               0, nullptr),
              -1);
    EXPECT_EQ(std::memcmp(t_->enuOriginEcef, user_, sizeof user_), 0);
    // Car platform: the entry speed in km/h x 1000.
    VlTrackingCreate(t_.get(), pad_.data(), 0, &info_, 0.0f, 1e6, 0.0, 0.0, history_, 2, 3600, nullptr, 1, 0, 0, 0,
                     nullptr);
    EXPECT_NEAR(t_->staticSpeedThreshold, 1.0f, 1e-6);
    VlTrackingCreate(t_.get(), pad_.data(), 0, &info_, 0.0f, 1e6, 0.0, 0.0, history_, 7, 0, nullptr, 1, 0, 0, 0,
                     nullptr);
    EXPECT_EQ(t_->platformType, 0u);
    // Without an ionosphere record the conversion's failure comes back.
    VlPredictedSatInfo none = {};
    EXPECT_LT(VlTrackingCreate(t_.get(), pad_.data(), 0, &none, 0.0f, 1e6, 0.0, 0.0, history_, 0, 0, nullptr, 1, 0, 0,
                               0, nullptr),
              0);
}

TEST_F(Manager, PreparationFormsOneRowPerVisibleSatellite)
{
    ASSERT_EQ(Create(user_), 0);
    const std::vector<uint8_t> visible = Visible();
    ASSERT_GE(visible.size(), 6u);
    Fill(visible);
    ASSERT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), 0);
    ASSERT_EQ(t_->rows.count, static_cast<int16_t>(visible.size()));
    EXPECT_EQ(t_->rows.usedCount, t_->rows.count);
    EXPECT_EQ(HistoryCount(), 1u);
    for (int j = 0; j < t_->rows.count; ++j) {
        EXPECT_EQ(t_->rows.prnList[j], visible[j]);
        EXPECT_EQ(t_->rows.entries[j].prn, visible[j]);
        // The row's satellite is its PRN's state, and the range is corrected.
        EXPECT_EQ(std::memcmp(t_->rowSatEcefPos[j], t_->epochSatStates[visible[j]].position, 24), 0);
        const float raw = (100.0f + visible[j]) * 293.05225f;
        EXPECT_LT(t_->rows.entries[j].range, raw);
        EXPECT_GT(t_->rows.entries[j].range, raw - 60.0f);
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
    prns.insert(prns.begin() + 1, missing);
    Fill(prns);
    // A stale state from an earlier epoch: only the velocity test of the
    // row builder would let it through.
    VlSatPosVel& stale = t_->epochSatStates[missing];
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
        Fill(Visible(), 0.4f);
        EXPECT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), -6);
        EXPECT_EQ(t_->emptyEpochs, epoch);
        EXPECT_EQ(t_->filterState, -1);
        EXPECT_EQ(set_.count, 0);
        EXPECT_EQ(HistoryCount(), epoch < 3 ? 1u : 0u) << epoch;
    }
}

TEST_F(Manager, UnreadableMeasurementsAreDroppedWithTheWeakOnes)
{
    ASSERT_EQ(Create(user_), 0);
    const std::vector<uint8_t> visible = Visible();
    Fill(visible);
    set_.measurements[0].codePhase = NAN;
    set_.measurements[1].doppler = INFINITY;
    ASSERT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), 0);
    EXPECT_EQ(set_.count, visible.size() - 2);
    EXPECT_EQ(t_->rows.count, static_cast<int16_t>(visible.size() - 2));
}

TEST_F(Manager, NoOriginNoPrediction)
{
    const double zero[3] = {0.0, 0.0, 0.0};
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
    VlTrackingSetWorkPadParams(t_.get(), pad_.data(), 40, &info_, history_, nullptr);
    EXPECT_EQ(PrepareForNavSolutionCalculation(nullptr, &engine_, 0), -108);
}

TEST_F(Manager, KalmanInitDecision)
{
    ASSERT_EQ(Create(user_), 0);
    t_->filterInitPending = 0;
    t_->epochCount = 0;
    EXPECT_EQ(TrackingNavSolutionKalInit(nullptr, &engine_, -6), -6);
    EXPECT_EQ(t_->filterInitPending, 1);
    t_->epochCount = 5;
    t_->resetAllowed = 1;
    TrackingNavSolutionKalInit(nullptr, &engine_, 0);
    EXPECT_EQ(t_->filterInitPending, 1);
    t_->resetAllowed = 0;
    TrackingNavSolutionKalInit(nullptr, &engine_, 0);
    EXPECT_EQ(t_->filterInitPending, 0);
}

TEST(NavigationContext, SizeIsTheRecordsSize)
{
    EXPECT_EQ(VlTrackingSizeOf(), sizeof(VlTracking));
}

}  // namespace
