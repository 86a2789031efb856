// Aiding while tracking end to end: a seeded tracking start whose stored
// ephemerides lack two satellites of the sky. Tracking must find the two
// with its NCFIX search (their almanac predictions are all it has) and then
// take the subframe captures of ephemeris subframes 1 to 3 aimed at them:
// the other six satellites have their ephemerides, so a subframe capture is
// taken for the two found ones only; their ephemerides are decoded from it,
// stored and used in the fixes. Real time: label "e2e".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
        if (!stopped_) run_->Stop();
        if (HasFailure()) std::printf("%s\n", run_->Diagnosis().c_str());
    }

    int Stop()
    {
        stopped_ = true;
        return run_->Stop();
    }

    bool stopped_ = false;
    std::string path_;
    std::unique_ptr<e2e::Sky> sky_;
    std::unique_ptr<e2e::TrackingRun> run_;
};

// Two of the eight satellites in view start without an ephemeris: the first
// fixes use the other six; the search finds the two, a capture of their
// subframes ("FN, 0k") is taken, their ephemerides are decoded from the
// signal and stored, and within about a minute the fixes use all eight. The
// per-block fixes of the download capture keep the output going throughout:
// no gap between valid fixes as long as the capture itself.
TEST_F(AidingWhileTrackingE2e, WithheldEphemeridesAreDownloadedStoredAndUsedWhileTheFixesGoOn)
{
    const std::vector<int> withheld = {14, 23};
    ASSERT_NO_FATAL_FAILURE(Open("tracking.txt", e2e::RunOptions{.withheldEphemerides = withheld}));
    const size_t inView = sky_->World().satellites.size();
    ASSERT_EQ(inView, 8u);
    e2e::Gga firstFix;
    ASSERT_TRUE(run_->FirstFix(20s, &firstFix)) << "no valid fix";
    std::printf("e2e ttff: %.2f s\n", Seconds(firstFix.at - run_->Started()));
    EXPECT_LE(firstFix.sats, static_cast<int>(inView - withheld.size())) << "a withheld satellite in the first fix";
    auto allInView = [inView](const std::vector<e2e::Line>& lines) {
        for (const e2e::Line& l : lines) {
            e2e::Gga g;
            if (ParseGga(l, &g) && g.quality == 1 && g.sats >= static_cast<int>(inView)) return true;
        }
        return false;
    };
    const bool used = run_->ReadUntil(90s, allInView);
    run_->ReadFor(5s);  // the fixes after it go on too

    // Figures: seconds since the daemon's start.
    auto since = [this](const char* text) {
        e2e::Clock::time_point at{};
        return run_->FirstWith(text, &at) ? Seconds(at - run_->Started()) : -1.0;
    };
    const double captured = since("$PVLDS,FN, 0");
    double stored = -1.0;  // the first "Ephemeris received" after the capture (the first is the seeded file's)
    double eight = -1.0;
    for (const e2e::Line& l : run_->Lines()) {
        const double t = Seconds(l.at - run_->Started());
        if (stored < 0 && captured >= 0 && t >= captured && l.text.rfind("$PVLDS,Ephemeris received", 0) == 0)
            stored = t;
        e2e::Gga g;
        if (eight < 0 && ParseGga(l, &g) && g.quality == 1 && g.sats >= static_cast<int>(inView)) eight = t;
    }
    const double first = Seconds(firstFix.at - run_->Started());
    // The valid fixes from the first on: none lost, their longest gap, and
    // the error of those that use all eight.
    double gap = 0.0, gapEnd = 0.0, worst = 0.0;
    int lost = 0, steps = 0;
    const e2e::Gga* previous = nullptr;
    const std::vector<e2e::Gga> ggas = run_->Ggas();
    for (const e2e::Gga& g : ggas) {
        if (g.at < firstFix.at) continue;
        if (g.quality != 1) {
            ++lost;
            continue;
        }
        if (previous != nullptr) {
            if (Seconds(g.at - previous->at) > gap) {
                gap = Seconds(g.at - previous->at);
                gapEnd = Seconds(g.at - run_->Started());
            }
            double step = g.utcSecondOfDay - previous->utcSecondOfDay;
            if (step < 0) step += 86400.0;
            if (std::fabs(step - 1.0) > 0.05) ++steps;
        }
        previous = &g;
        if (g.sats >= static_cast<int>(inView)) worst = std::max(worst, e2e::Error3d(g, sky_->ReceiverAtGps(0.0)));
    }
    std::printf(
        "e2e figure: first fix %.1f s, subframe capture %.1f s, ephemeris stored %.1f s, first %zu-satellite fix "
        "%.1f s (%.1f s after the first fix); longest gap between valid fixes %.2f s (ending at %.1f s), "
        "%d invalid outputs, worst 3-D error with all satellites %.1f m\n",
        first, captured, stored, inView, eight, eight >= 0 ? eight - first : -1.0, gap, gapEnd, lost, worst);
    EXPECT_GE(captured, 0.0) << "no subframe capture for the withheld satellites";
    EXPECT_GE(stored, 0.0) << "no ephemeris stored after the capture";
    ASSERT_TRUE(used) << "no fix with all " << inView << " satellites";
    EXPECT_LE(eight - first, 75.0);
    EXPECT_EQ(lost, 0) << "outputs without a fix after the first fix";
    EXPECT_EQ(steps, 0) << "fixes not one second of UTC apart";
    // The download capture is 5.32 s long; its per-block fixes run at the
    // tracking rate, and no gap may be as long as the capture.
    EXPECT_LT(gap, 5.32);
    EXPECT_LT(worst, 20.0);

    // The ephemerides the engine stored under its root: the two withheld
    // ones now decoded from the signal, field by field the scenario's.
    ASSERT_EQ(Stop(), 0);
    VlAgpsEphemerisCollection kept{};
    ASSERT_EQ(VlAidingEphemerisLoad(&kept, "/data/VorLane/online/Ephemeris.vl", VL_AIDING_FORMAT_VL_BINARY), 0);
    for (const sim::SimEphemeris& e : sky_->World().satellites) {
        SCOPED_TRACE(testing::Message() << "PRN " << e.prn);
        const EphemerisData& d = kept.records[e.prn];
        e2e::ExpectSameEphemeris(d, e);
    }
}

}  // namespace
