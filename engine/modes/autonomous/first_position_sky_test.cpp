// Job 17 on the simulated sky: the best measurement set and the
// bit-synchronised candidates of satellites the simulator observes from a
// receiver at a known place with a known clock offset and drift; the
// position, bias and drift the job leaves are checked against the
// simulator's truth. Also the DOP gate by satellite count, the job's
// refusal without three candidates, the cut of a running subframe capture
// and the restart after too many stored ephemerides.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/core/flow_manager.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/first_position.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/navigation/first_fix_autonomous.h"
#include "engine/navigation/sim_tests/first_fix_places.h"
#include "engine/navigation/sim_tests/nav_sky.h"
#include "engine/navigation/testing/first_fix_handover.h"

namespace {

constexpr double kTRef = 60.0;  // s after the start
constexpr double kMinElevationDeg = 15.0;
constexpr double kA = 6378137.0;  // WGS-84
constexpr double kF = 1.0 / 298.257223563;

// WGS-84 geodetic (rad, rad, m) to ECEF, written here apart from the engine.
void ToEcef(const double* lla, double* out)
{
    const double e2 = kF * (2.0 - kF);
    const double s = std::sin(lla[0]);
    const double n = kA / std::sqrt(1.0 - e2 * s * s);
    out[0] = (n + lla[2]) * std::cos(lla[0]) * std::cos(lla[1]);
    out[1] = (n + lla[2]) * std::cos(lla[0]) * std::sin(lla[1]);
    out[2] = (n * (1.0 - e2) + lla[2]) * s;
}

int32_t NeverExpired(void*, const AgpsTime*, uint32_t, uint32_t, uint32_t* pResult)
{
    *pResult = 0;
    return 0;
}

struct CutLog {
    std::vector<uint32_t> lengths;
};
CutLog* gCuts = nullptr;

class FirstPositionSkyTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlAutonomousReset();
        gCuts = &cuts_;
        seams_ = *gVlModeSeams;
        seams_.snapCancelAt = [](VlAgpsData*, uint32_t lengthMs) -> int32_t {
            gCuts->lengths.push_back(lengthMs);
            return 0;
        };
        gVlModeSeams = &seams_;
        savedAdm_ = data_->adm;
        savedInfo_ = data_->predictedSatInfo;
        ASSERT_EQ(AdmInit(&adm_), 0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_EPHEMERIS, "Ephemeris", sizeof(VlAgpsEphemerisCollection), nullptr,
                           nullptr, nullptr, nullptr, NeverExpired, nullptr),
                  0);
        ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, VL_AIDING_TYPE_EPHEMERIS), 0);
        place_ = {40.015, -105.27, 2300, 345600.0, 1e-4, 0.5};
        sky_ = ffplaces::OpenAt(place_);
        ASSERT_NE(sky_, nullptr);
        void* pColl = nullptr;
        ASSERT_EQ(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_EPHEMERIS, &pColl), 0);
        std::memcpy(pColl, sky_->Ephemerides(), sizeof(VlAgpsEphemerisCollection));
        data_->adm = &adm_;
        data_->predictedSatInfo = sky_->Prediction();
        above_ = ffplaces::Highest(sky_->Observe(kTRef), kMinElevationDeg);
        ASSERT_GE(above_.size(), 6u);
        pad_.assign(NavFirstFixAutonomous_MemSize() + 64, 0xA5);
    }
    void TearDown() override
    {
        data_->adm = savedAdm_;
        data_->predictedSatInfo = savedInfo_;
        AdmDestroy(&adm_);
        VlAutonomousReset();
        gCuts = nullptr;
        VlModeTest::TearDown();
    }

    // The best set and the candidates of the PRNs, as the frame jobs and the
    // snap service leave them once the bit timing of each is known.
    void Sky(const std::vector<uint8_t>& prns)
    {
        ffhand::SkyView view{
            [this](uint8_t prn, double t) { return Of(prn, t).pseudorange; },
            [this](uint8_t prn, double t) { return Of(prn, t).doppler; },
            [this](double t) { return ffplaces::Stamp(*sky_, t); },
        };
        ffhand::Build(prns, view, kTRef, &h_);
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.initialPosList = h_.list;
        std::memcpy(a.bitEdgeByPrn, h_.timeSyncRef, sizeof a.bitEdgeByPrn);
        std::memcpy(a.timeByPrn, h_.measTimes, sizeof a.timeByPrn);
        a.ephemerisReferenceTime = h_.time;
        data_->search.bestResults = h_.meas;
        data_->stateFlags = FM_AUTO_FIRST_POSITION_REQUIRED | FM_AUTO_BEST_SNAP_SAVED;
        data_->agpsElevationLimitDeg[0] = 5;
        data_->dopFailureCount = 0;
    }
    std::vector<uint8_t> Pick(std::initializer_list<size_t> indices) const
    {
        std::vector<uint8_t> v;
        for (size_t i : indices) v.push_back(above_.at(i));
        return v;
    }
    int32_t RunJob()
    {
        VlJob& job = VlAutonomousOf(data_)->initialPositionJobs[0];
        job.cancel = 0;
        return vlmodes::HandleInitialPosition(data_, &job, pad_.data(), NavFirstFixAutonomous_MemSize());
    }
    bool Accepted() const { return (data_->stateFlags.load() & FM_AUTO_FIRST_POSITION_REQUIRED) == 0; }
    bool PadUntouched() const
    {
        for (uint8_t b : pad_)
            if (b != 0xA5) return false;
        return true;
    }

    const navsky::Observation& Of(uint8_t prn, double t)
    {
        auto it = epochs_.find(t);
        if (it == epochs_.end()) it = epochs_.emplace(t, sky_->Observe(t)).first;
        const navsky::Observation* o = ffplaces::Find(it->second, prn);
        EXPECT_NE(o, nullptr) << "PRN " << int(prn) << " not in view";
        return o != nullptr ? *o : missing_;
    }

    VlModeSeams seams_{};
    CutLog cuts_;
    VlAdm adm_{};
    VlAdm* savedAdm_ = nullptr;
    void* savedInfo_ = nullptr;
    ffplaces::Place place_{};
    std::unique_ptr<navsky::Sky> sky_;
    std::vector<uint8_t> above_;
    std::map<double, std::vector<navsky::Observation>> epochs_;
    navsky::Observation missing_{};
    ffhand::Handover h_{};
    std::vector<uint8_t> pad_;
};

TEST_F(FirstPositionSkyTest, PositionBiasAndDriftMatchTheSimulatedReceiver)
{
    struct Case {
        std::vector<size_t> pick;
        double maxError;  // m: the solver's expected error with that many satellites
    };
    const Case cases[] = {{{0, 1, 2, 3}, 200.0}, {{0, 1, 2, 3, 4, 5}, 100.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pick.size());
        VlAutonomousReset();
        std::vector<uint8_t> prns;
        for (size_t i : c.pick) prns.push_back(above_.at(i));
        Sky(prns);
        data_->active.hdopLimit = 50.0f;
        EXPECT_EQ(RunJob(), 0);
        const VlAutonomousRegion& a = *VlAutonomousOf(data_);
        ASSERT_TRUE(Accepted());
        EXPECT_EQ(a.autonomousEphemerisState.load(), FM_AUTO_EPH_FIRST_POSITION_DONE);
        EXPECT_EQ(a.positionSourceState, 3);
        EXPECT_EQ(a.firstPositionValid, 1);
        EXPECT_EQ(a.firstEphemerisFlag, 1);
        double ecef[3];
        ToEcef(a.firstPositionLla, ecef);
        const navsky::Truth truth = sky_->TruthAt(kTRef);
        const double d[3] = {ecef[0] - truth.ecef[0], ecef[1] - truth.ecef[1], ecef[2] - truth.ecef[2]};
        EXPECT_LT(navsky::Norm(d), c.maxError);
        // The bias in ms: the receiver's offset less the 20-ms convention of
        // the sync counts, split into whole ms and ns.
        EXPECT_GE(a.firstPositionBiasNs, 0);
        EXPECT_LT(a.firstPositionBiasNs, 1000000);
        const double biasMs = a.firstPositionBiasMs + a.firstPositionBiasNs * 1e-6;
        EXPECT_NEAR(biasMs, (truth.clockOffset - 0.02) * 1000.0, (c.maxError + 50.0) / navsky::kC * 2000.0);
        // Drift in ppm: the receiver clock's, the sign of a fast clock.
        EXPECT_NEAR(a.firstPositionDriftPpm, truth.clockDrift * 1e6, 5.0 / navsky::kL1 * 1e6);
        EXPECT_EQ(a.firstPositionSet.count, prns.size());
        EXPECT_TRUE(cuts_.lengths.empty());  // no subframe capture was running
    }
}

TEST_F(FirstPositionSkyTest, ThreeSatellitesMeetTheConfiguredLimitFourSatellitesSeven)
{
    struct Case {
        std::vector<size_t> pick;
        float configuredLimit;
        bool accepted;
    };
    const Case cases[] = {
        {{0, 1, 3}, 0.05f, false},     // below any three-satellite HDOP
        {{0, 1, 3}, 99.0f, true},      //
        {{0, 1, 2, 3}, 0.05f, true},   // four: 7.0 whatever is configured
        {{0, 1, 2, 3}, 99.0f, true},   //
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pick.size() << " sats, limit " << c.configuredLimit);
        VlAutonomousReset();
        std::vector<uint8_t> prns;
        for (size_t i : c.pick) prns.push_back(above_.at(i));
        Sky(prns);
        data_->active.hdopLimit = c.configuredLimit;
        EXPECT_EQ(RunJob(), 0);
        EXPECT_EQ(Accepted(), c.accepted);
        EXPECT_EQ(data_->dopFailureCount, c.accepted ? 0 : 1);
        const VlAutonomousRegion& a = *VlAutonomousOf(data_);
        EXPECT_EQ(a.firstPositionValid, c.accepted ? 1 : 0);
        if (!c.accepted) {
            // The candidates get new bit-synchronisation captures.
            uint32_t mask = 0;
            for (uint8_t prn : prns) mask |= 1u << (prn - 1);
            EXPECT_EQ(a.bitSyncRequiredMask.load() & mask, mask);
        }
    }
}

TEST_F(FirstPositionSkyTest, FewerThanThreeCandidatesNeverReachTheSolver)
{
    Sky(Pick({0, 1, 2, 3}));
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    // Two of four have no bit timing (usable flag or sync frames missing).
    a.initialPosList.entries[1].valid = 0;
    a.initialPosList.entries[3].frames[kInitialPosFrames - 1].seconds = 0;
    a.initialPosList.entries[3].frames[kInitialPosFrames - 1].nanoseconds = 0;
    EXPECT_EQ(RunJob(), 0);
    EXPECT_TRUE(PadUntouched());  // the solver clears its pad first
    EXPECT_FALSE(Accepted());
    EXPECT_EQ(a.autonomousEphemerisState.load(), FM_AUTO_EPH_FIRST_POSITION_DONE);
    EXPECT_EQ(a.initialPosList.count, 2);  // compacted
    EXPECT_EQ(a.initialPosList.entries[0].prn, above_[0]);
    EXPECT_EQ(a.initialPosList.entries[1].prn, above_[2]);
}

TEST_F(FirstPositionSkyTest, SuccessDuringASubframeCaptureCutsIt)
{
    struct Case {
        uint32_t snapKind;
        bool cancellable;
        uint8_t cutPending;
        bool cut;
    };
    const Case cases[] = {
        {FM_SNAP_KIND_SUBFRAME_SHORT, true, 0, true}, {FM_SNAP_KIND_SUBFRAME_LONG, true, 0, true},
        {FM_SNAP_KIND_SINGLE, true, 0, false},        {FM_SNAP_KIND_SUBFRAME_LONG, false, 0, false},
        {FM_SNAP_KIND_SUBFRAME_LONG, true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.snapKind << " flag " << c.cancellable << " pending "
                                        << int(c.cutPending));
        VlAutonomousReset();
        cuts_.lengths.clear();
        Sky(Pick({0, 1, 2, 3}));
        data_->active.hdopLimit = 50.0f;
        data_->snapKind = c.snapKind;
        data_->snapCancel = c.cutPending;
        if (c.cancellable) data_->stateFlags.fetch_or(FM_AUTO_CAPTURE_CANCELLABLE);
        EXPECT_EQ(RunJob(), 0);
        ASSERT_TRUE(Accepted());
        EXPECT_EQ(cuts_.lengths, c.cut ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
        if (c.cut) {
            EXPECT_EQ(data_->snapCancel, 1);  // the block wait then reports the cut
            EXPECT_EQ(data_->stateFlags.load() & FM_AUTO_CAPTURE_CANCELLABLE, 0u);
        }
    }
}

TEST_F(FirstPositionSkyTest, SevenStoredEphemeridesWithoutAPositionRestartTheMode)
{
    for (uint32_t stored : {6u, 7u}) {
        SCOPED_TRACE(stored);
        VlAutonomousReset();
        Sky(Pick({0, 1, 3}));
        data_->active.hdopLimit = 0.05f;  // the position is refused
        VlAutonomousOf(data_)->storedEphemerisCount[0] = stored;
        EXPECT_EQ(RunJob(), 0);
        EXPECT_FALSE(Accepted());
        EXPECT_EQ((data_->stateFlags.load() & FM_AUTO_EXIT_TO_FRESH) != 0, stored > 6);
    }
}

TEST_F(FirstPositionSkyTest, ACancelledJobLeavesEverythingAsItWas)
{
    Sky(Pick({0, 1, 2, 3}));
    VlJob& job = VlAutonomousOf(data_)->initialPositionJobs[1];
    job.cancel = 1;
    EXPECT_EQ(vlmodes::HandleInitialPosition(data_, &job, pad_.data(), NavFirstFixAutonomous_MemSize()), 0);
    EXPECT_TRUE(PadUntouched());
    EXPECT_FALSE(Accepted());
    EXPECT_EQ(VlAutonomousOf(data_)->autonomousEphemerisState.load(), FM_AUTO_EPH_UNKNOWN);
    // A header that is not one of the region's blocks is refused.
    VlJob stray{};
    EXPECT_EQ(vlmodes::HandleInitialPosition(data_, &stray, pad_.data(), NavFirstFixAutonomous_MemSize()), -1);
}

// The engine's job table runs job 17 on "JOBE" with a pad of the size the
// solver carves.
TEST_F(FirstPositionSkyTest, EngineJobTableRunsTheFirstPositionJob)
{
    const FmJobTypeRow& row = gFmJobTypes[FM_JOB_INITIAL_POSITION];
    EXPECT_EQ(row.onJenf, 0);
    ASSERT_EQ(row.workSize(data_), NavFirstFixAutonomous_MemSize());
    Sky(Pick({0, 1, 2, 3, 4}));
    data_->active.hdopLimit = 50.0f;
    std::vector<uint8_t> pad(row.workSize(data_));
    VlJob& job = VlAutonomousOf(data_)->initialPositionJobs[3];
    EXPECT_EQ(row.handler(data_, &job, pad.data(), static_cast<uint32_t>(pad.size())), 0);
    EXPECT_TRUE(Accepted());
    // One byte short of the carve: refused, nothing written past the pad.
    VlAutonomousReset();
    Sky(Pick({0, 1, 2, 3, 4}));
    EXPECT_EQ(row.handler(data_, &job, pad_.data(), NavFirstFixAutonomous_MemSize() - 8), 0);
    EXPECT_FALSE(Accepted());
    for (size_t i = NavFirstFixAutonomous_MemSize() - 8; i < pad_.size(); ++i) EXPECT_EQ(pad_[i], 0xA5) << i;
}

}  // namespace
#endif  // SKYTRACE_HAVE_VLBDRV
