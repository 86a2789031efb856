// The autonomous search on the simulated sky: passes of SnapProcessSM through
// the engine core's search set-up, snap service and the chip, job 16 on its
// own "JENF" over what it copied, and the satellites results list it leaves,
// checked against the scenario's truth. The engine knows nothing: no drift
// calibration, no position, no time, no ephemeris.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/agps_init.h"
#include "engine/core/snap_detection.h"
#include "engine/core/snap_test_rig.h"
#include "engine/modes/autonomous/autonomous_search.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/event.h"
#include "engine/runtime/jobs_executor.h"
#include "sim/scenario.h"

namespace {

// Of the nominal constellation (PRNs 1 to 30): a search that reports 31 or
// 32 has found noise.
const std::vector<int> kSkyPrns = {2, 5, 9, 13, 17, 21, 26, 30};
constexpr double kSkyDriftPpm = 0.6;
// The job ends on its own; this only bounds a broken one (us).
constexpr int32_t kJobBoundUs = 120 * 1000 * 1000;
// The first searches integrate 16-ms blocks: 62.5-Hz bins, and a data-bit
// edge inside a block spreads the peak into the neighbouring bin, so a
// satellite may be reported a bin off its own: one and a half bins.
constexpr double kDopplerToleranceHz = 93.75;

double ChipDistance(double a, double b)
{
    const double d = std::fmod(std::fabs(a - b), 1023.0);
    return std::min(d, 1023.0 - d);
}

bool InSky(int prn)
{
    return std::find(kSkyPrns.begin(), kSkyPrns.end(), prn) != kSkyPrns.end();
}

// A fixed start, so that the chip and the truth agree on the time.
std::string SkyText()
{
    std::string text = "start = 2400 200000\nposition = 35 139 50\nelevation_mask = -90\n";
    text += "clock_drift = " + std::to_string(kSkyDriftPpm) + "\nsatellites =";
    for (int p : kSkyPrns) text += " " + std::to_string(p);
    text += "\ncn0 = 45\nseed = 5\n";
    return text;
}

class AutonomousSearchSky : public FmChipTest {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("SKYTRACE_SKY");
        savedSky_ = old != nullptr ? old : "";
        hadSky_ = old != nullptr;
        skyPath_ = ::testing::TempDir() + "autosearch_sky_" + std::to_string(::getpid()) + ".txt";
        std::ofstream(skyPath_) << SkyText();
        ::setenv("SKYTRACE_SKY", skyPath_.c_str(), 1);
        FmChipTest::SetUp();
        std::string error;
        sim::SimScenario sc;
        ASSERT_TRUE(sim::SimScenarioLoad(skyPath_, sc, error)) << error;
        ASSERT_TRUE(sim::SimWorldMake(sc, world_, error)) << error;

        VlDefaultsThresholds(&data_->thresholds);
        // The crystal as the engine's defaults describe it, never calibrated.
        data_->driftInvalid = 1;
        data_->driftFilePresent = 0;
        data_->tcxoAgeingErr = 2.0f;
        data_->tcxoProductionErr = 2.0f;
        data_->tcxoTemperatureErr = 0.3f;
        data_->sampleBuffer = buffer_;
        data_->sampleBufferSize = kBufferBytes;
        VlAutonomousReset();
        VlAutonomousSearchJobReset(Data());
        VlAutonomousOf(Data())->workingSatLimit = 10;
        ASSERT_EQ(VlEventCreate(&data_->aidedNcfixEndEvent, "AidedNcfixEndEvent"), 0);
        ASSERT_EQ(VlLockCreate(&data_->aidedNcfixResultsLock, "AidedNcfixResultsLock"), 0);

        NcfixProfile profile;
        FmNcfixProfileFromThresholds(&data_->thresholds, &profile);
        ASSERT_EQ(VlJobsExecutorCreate(&data_->jenf, 4, nullptr, nullptr), 0);
        ASSERT_EQ(VlJobsExecutorSetHandler(data_->jenf, FM_JOB_PROCESS_SNAP, vlmodes::HandleProcessSnap, Data(),
                                           AutonomousNCFIX_MemSize(&profile), 0, 0, 0),
                  0);
        ASSERT_EQ(VlJobsExecutorStart(data_->jenf, 0, 0, "JENF", 0, 0), 0);

        // Nothing can be predicted without a position; the recovery hands on.
        seams_ = kVlModeSeamsDefault;
        seams_.calcAidingTracking = [](VlTracking*, const AgpsTime*, double, AgpsAiding* pList, int32_t) -> int32_t {
            *pList = AgpsAiding{};
            return -6;
        };
        seams_.handleHardwareRecovery = [](void*, void*, int32_t prev) -> int32_t { return prev; };
        gVlModeSeams = &seams_;
    }
    void TearDown() override
    {
        gVlModeSeams = &kVlModeSeamsDefault;
        if (data_->jenf != nullptr) {
            VlJobsExecutorStop(data_->jenf);
            VlJobsExecutorDestroy(&data_->jenf);
        }
        VlEventDestroy(&data_->aidedNcfixEndEvent);
        VlLockDestroy(&data_->aidedNcfixResultsLock);
        VlAutonomousSearchJobReset(Data());
        VlAutonomousReset();
        data_->sampleBuffer = nullptr;
        FmChipTest::TearDown();
        if (hadSky_)
            ::setenv("SKYTRACE_SKY", savedSky_.c_str(), 1);
        else
            ::unsetenv("SKYTRACE_SKY");
        std::remove(skyPath_.c_str());
    }

    // One capture-and-post pass and the job's end; each of its results
    // sorted into the sky (checked on the truth of its capture) or not.
    void SearchPass()
    {
        ASSERT_EQ(VlStateMachineRun(&kVlSnapProcessMachine, Data(), 0, nullptr, nullptr), 0);
        ASSERT_NE(data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING, 0u);
        const VlbdrvCapture cap = VlbdrvLastCapture();
        ASSERT_EQ(VlEventWait(data_->aidedNcfixEndEvent, kJobBoundUs), 0);
        ASSERT_EQ(VlJobsExecutorWaitForJobs(data_->jenf, FM_JOB_PROCESS_SNAP, VL_JOB_TYPE_NONE), 0);
        EXPECT_EQ(data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING, 0u);
        const AutonomousSearchJob& j = *VlAutonomousSearchJobOf(Data());
        EXPECT_EQ(j.result, 0);
        EXPECT_EQ(cap.kind, 0);
        EXPECT_EQ(cap.bits, 2);
        // What the job searched lies within what it carried, and that within the capture.
        EXPECT_LE(static_cast<uint32_t>(j.integrationMs) * FM_AUTO_SEARCH_BYTES_PER_MS, j.sampleCount);
        EXPECT_LE(j.sampleCount, FM_AUTO_SEARCH_SAMPLE_BYTES);
        EXPECT_LE(j.request.snapLength, static_cast<uint32_t>(cap.lengthMs));
        EXPECT_LE(j.results.count, FM_AUTO_SEARCH_MAX_REPORTED);
        const VlHardwareTimeRef& stamp = data_->snapRequest.startStamp;
        EXPECT_EQ(j.results.time.seconds, stamp.seconds);
        // The search measures code phases from the first sample, which falls
        // inside a receiver millisecond.
        sim::SimRxTruth rx{};
        const std::vector<sim::SimSatTruth> truth = sim::SimTruthAt(world_, cap.startRx, &rx);
        const double intoMs = std::fmod(cap.startRx * 1000.0, 1.0);
        for (uint16_t i = 0; i < j.results.count; ++i) {
            const SVDataCoarse& m = j.results.measurements[i];
            if (!InSky(m.prn)) {
                strongestOther_ = std::max(strongestOther_, m.snr);
                continue;
            }
            const sim::SimSatTruth* t = nullptr;
            for (const auto& s : truth)
                if (s.prn == m.prn) t = &s;
            ASSERT_NE(t, nullptr) << int(m.prn);
            const double codePhase = std::fmod(t->codePhase - intoMs * 1023.0 + 2046.0, 1023.0);
            // Half a sample of the 1024-sample grid (a chip each), plus half
            // the code's travel over the searched span (1540 carrier cycles a chip).
            const double chips = 0.5 + std::fabs(t->doppler) / 1540.0 * j.integrationMs * 1e-3 / 2;
            EXPECT_LT(ChipDistance(m.codePhase, codePhase), chips) << "PRN " << int(m.prn);
            EXPECT_LT(std::fabs(m.doppler - t->doppler), kDopplerToleranceHz)
                << "PRN " << int(m.prn) << " found at " << m.doppler << " Hz, truth " << t->doppler << " Hz";
            weakestTrue_ = std::min(weakestTrue_, m.snr);
            reported_.push_back({m, j.results.time});
        }
    }

    std::string skyPath_, savedSky_;
    bool hadSky_ = false;
    sim::SimWorld world_;
    VlModeSeams seams_{};
    std::vector<std::pair<SVDataCoarse, AgpsTime>> reported_;  // sky satellites the jobs reported
    float weakestTrue_ = 1e9f;
    float strongestOther_ = -1e9f;
};

TEST_F(AutonomousSearchSky, SearchesFindTheSkyFromNothing)
{
    // Nothing listed: a pass searches every PRN not yet found, at most nine reported.
    std::vector<int> found;
    for (int pass = 0; pass < 3 && found.size() < kSkyPrns.size(); ++pass) {
        SCOPED_TRACE(pass);
        SearchPass();
        found.clear();
        for (const FmSatResult& r : data_->satResults.records)
            if (r.prn != 0 && InSky(r.prn)) found.push_back(r.prn);
    }
    EXPECT_GE(found.size(), kSkyPrns.size() - 1) << "the searches left more than one satellite of the sky";
    // Whatever else was reported is weaker than every true detection.
    EXPECT_LT(strongestOther_, weakestTrue_);
    // The list holds what the jobs reported, with the time of its capture,
    // and each satellite is a download candidate of every subframe.
    for (int prn : found) {
        SCOPED_TRACE("PRN " + std::to_string(prn));
        const FmSatResult& r = data_->satResults.records[prn - 1];
        const auto it =
            std::find_if(reported_.begin(), reported_.end(), [&](const auto& e) { return e.first.prn == prn; });
        ASSERT_NE(it, reported_.end());
        EXPECT_FLOAT_EQ(r.doppler, it->first.doppler);
        EXPECT_EQ(r.time.seconds, it->second.seconds);
        EXPECT_EQ(r.time.week, it->second.week);
        for (const std::atomic<uint32_t>& mask : VlAutonomousOf(Data())->subframeCandidateMask)
            EXPECT_NE(mask.load() & (1u << (prn - 1)), 0u);
    }
}

}  // namespace
#endif  // SKYTRACE_HAVE_VLBDRV
