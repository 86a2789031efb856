// Aiding while tracking end to end: a seeded tracking start whose stored
// ephemerides lack two satellites of the sky. Tracking must find the two
// with its NCFIX search (their almanac predictions are all it has) and then
// take the subframe captures of ephemeris subframes 1 to 3 aimed at them:
// the other six satellites have their ephemerides, so a subframe capture is
// taken for the two found ones only. Real time: label "e2e".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/modes/e2e/e2e_run.h"

namespace {

using namespace std::chrono_literals;

using e2e::Seconds;

class AidingWhileTrackingE2e : public ::testing::Test {
protected:
    void Open(const char* scenario, const e2e::RunOptions& options)
    {
        path_ = e2e::ScenarioPath(scenario);
        sky_ = std::make_unique<e2e::Sky>(path_);
        ASSERT_TRUE(sky_->Ok()) << sky_->Why();
        run_ = std::make_unique<e2e::TrackingRun>(*sky_, path_, options);
        ASSERT_TRUE(run_->Seeded());
        ASSERT_TRUE(run_->Start()) << run_->Err();
    }
    void TearDown() override
    {
        if (run_ == nullptr) return;
        run_->Stop();
        if (HasFailure()) std::printf("%s\n", run_->Diagnosis().c_str());
    }

    std::string path_;
    std::unique_ptr<e2e::Sky> sky_;
    std::unique_ptr<e2e::TrackingRun> run_;
};

// Two of the eight satellites in view start without an ephemeris: the first
// fixes use the other six; within a minute the search has found the two and
// a capture of their subframes ("FN, 0k") is taken.
TEST_F(AidingWhileTrackingE2e, WithheldSatellitesAreFoundAndASubframeCaptureIsTaken)
{
    const std::vector<int> withheld = {14, 23};
    ASSERT_NO_FATAL_FAILURE(Open("tracking.txt", e2e::RunOptions{.withheldEphemerides = withheld}));
    ASSERT_EQ(sky_->World().satellites.size(), 8u);
    e2e::Gga firstFix;
    ASSERT_TRUE(run_->FirstFix(20s, &firstFix)) << "no valid fix";
    auto subframeCapture = [](const std::vector<e2e::Line>& lines) {
        for (const e2e::Line& l : lines) {
            if (l.text.rfind("$PVLDS,FN, 0", 0) == 0) return true;
        }
        return false;
    };
    const bool captured = run_->ReadUntil(60s, subframeCapture);
    EXPECT_LE(firstFix.sats, static_cast<int>(sky_->World().satellites.size() - withheld.size()))
        << "a withheld satellite in the first fix";
    e2e::Clock::time_point at{};
    const bool any = run_->FirstWith("$PVLDS,FN, ", &at);
    std::printf("e2e figure: first subframe capture %.1f s after the first fix\n",
                any ? Seconds(at - firstFix.at) : -1.0);
    EXPECT_TRUE(captured) << "no subframe capture for the withheld satellites";
}

}  // namespace
