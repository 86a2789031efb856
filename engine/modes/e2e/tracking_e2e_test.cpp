// The seeded tracking start end to end: the daemon under a device root on the
// simulated chip, its NMEA read from the loopback TCP channel and checked
// against the scenario's truth, never against the engine's own arithmetic.
// The chip runs in real time: label "e2e". Measured figures go to standard
// output ("e2e figure: ...").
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

constexpr double kCaptureFraction = 0.68;  // s into the GPS second

using e2e::Error3d;
using e2e::Seconds;

double ErrorHorizontal(const e2e::Gga& g, const sim::SimRxTruth& truth)
{
    double n = 0, e = 0;
    e2e::NorthEast(truth.lat, truth.lon, g.lat, g.lon, &n, &e);
    return std::hypot(n, e);
}

// The captures the chip took: start (receiver s) and length (ms).
struct Capture {
    double startRx;
    int lengthMs;
};
std::vector<Capture> Captures(const std::string& err)
{
    std::vector<Capture> out;
    for (const auto& v : e2e::WatcherLines(err, "capture")) {
        if (v.size() >= 3) out.push_back({v[1], static_cast<int>(v[2])});
    }
    return out;
}

// Distance (s) of a GPS time from the capture grid n + 0.68 s.
double OffGrid(double gps)
{
    double f = gps - std::floor(gps) - kCaptureFraction;
    if (f > 0.5) f -= 1.0;
    if (f < -0.5) f += 1.0;
    return std::fabs(f);
}

class TrackingE2e : public ::testing::Test {
protected:
    void Open(const char* scenario)
    {
        path_ = e2e::ScenarioPath(scenario);
        sky_ = std::make_unique<e2e::Sky>(path_);
        ASSERT_TRUE(sky_->Ok()) << sky_->Why();
        run_ = std::make_unique<e2e::TrackingRun>(*sky_, path_, 0.0);
        ASSERT_TRUE(run_->Seeded());
        ASSERT_TRUE(run_->Start()) << run_->Err();
    }
    void TearDown() override
    {
        if (run_ != nullptr) {
            run_->Stop();
            if (HasFailure()) {
                std::printf("%s\n", run_->Diagnosis(true, 40000).c_str());
            }
        }
    }
    bool FirstFix(std::chrono::milliseconds bound, e2e::Gga* pFix) { return run_->FirstFix(bound, pFix); }
    sim::SimRxTruth Truth() const { return sky_->ReceiverAtGps(0.0); }
    void CheckFirstFix();
    void CheckMinute(const char* scenario);
    void CheckOutage(const char* scenario);

    std::string path_;
    std::unique_ptr<e2e::Sky> sky_;
    std::unique_ptr<e2e::TrackingRun> run_;
};

// "TRK", then the first valid fix within 3 s of it, on the truth to 20 m,
// from captures that the engine's time puts at n + 0.68 s of GPS time to
// within 1 us of the scenario's.
TEST_F(TrackingE2e, SeededStartSendsTrkAndFixesOnTheTruthWithinThreeSeconds)
{
    ASSERT_NO_FATAL_FAILURE(Open("tracking.txt"));
    CheckFirstFix();
}

// The same start with the receiver clock drifting by 0.3 ppm (known from the
// drift file): the channels must take the drift out with the Doppler.
TEST_F(TrackingE2e, SeededStartWithADriftingClockFixesOnTheTruth)
{
    ASSERT_NO_FATAL_FAILURE(Open("tracking-drift.txt"));
    CheckFirstFix();
}

void TrackingE2e::CheckFirstFix()
{
    e2e::Gga first;
    ASSERT_TRUE(FirstFix(12s, &first)) << "no valid fix";
    e2e::Clock::time_point trk{};
    ASSERT_TRUE(run_->FirstWith("$PVLDS,TRK,", &trk));
    const double toFix = Seconds(first.at - trk);
    const double error = Error3d(first, Truth());
    std::printf("e2e figure: first fix %.2f s after TRK, %d satellites, error %.1f m (horizontal %.1f m)\n", toFix,
                first.sats, error, ErrorHorizontal(first, Truth()));
    EXPECT_LT(toFix, 3.0);
    EXPECT_GE(first.sats, 4);
    EXPECT_LT(error, 20.0);

    run_->ReadFor(2s);
    const std::vector<Capture> captures = Captures(run_->Err());
    ASSERT_GE(captures.size(), 3u);
    double worst = 0.0;
    for (size_t i = 0; i < captures.size(); ++i) {
        worst = std::max(worst, OffGrid(sky_->GpsOfRx(captures[i].startRx)));
        if (i > 0) {
            EXPECT_NEAR(captures[i].startRx - captures[i - 1].startRx, 1.0, 1e-4) << i;
        }
    }
    std::printf("e2e figure: %zu captures, worst time error against n + 0.68 s %.0f ns\n", captures.size(), worst * 1e9);
    EXPECT_LT(worst, 1e-6);
    // The fix is stamped in UTC: its capture's time (the last one started
    // before the fix arrived: the chip's clock starts with the daemon) less
    // the 18 leap seconds the sky broadcasts, at most a second later.
    const double arrival = Seconds(first.at - run_->Started());
    double captureUtc = -1.0;
    for (const Capture& c : captures) {
        if (c.startRx < arrival)
            captureUtc = static_cast<double>(sky_->Scenario().startWhole) + sky_->GpsOfRx(c.startRx) - 18.0;
    }
    ASSERT_GE(captureUtc, 0.0) << "no capture before the first fix";
    const double late = std::remainder(first.utcSecondOfDay - captureUtc, 86400.0);
    EXPECT_GE(late, -0.5) << "first fix at " << first.utcSecondOfDay << " s of the UTC day";
    EXPECT_LT(late, 1.0) << "first fix at " << first.utcSecondOfDay << " s of the UTC day";
}

// A minute of tracking in one session: a valid fix every second of output,
// the horizontal RMS under 5 m, the capture grid held. With the drifting
// clock the navigation's clock state must follow the engine's drift-corrected
// time, or the predicted code phases walk out of the strips' gates.
TEST_F(TrackingE2e, FixesAtOneHertzForAMinuteWithHorizontalRmsUnderFiveMetres)
{
    CheckMinute("tracking.txt");
}

TEST_F(TrackingE2e, FixesAtOneHertzForAMinuteWithADriftingClock)
{
    CheckMinute("tracking-drift.txt");
}

void TrackingE2e::CheckMinute(const char* scenario)
{
    ASSERT_NO_FATAL_FAILURE(Open(scenario));
    e2e::Gga first;
    ASSERT_TRUE(FirstFix(12s, &first)) << "no valid fix";
    run_->ReadFor(61s);
    std::vector<e2e::Gga> fixes;
    bool started = false;
    for (const e2e::Gga& g : run_->Ggas()) {
        started = started || g.quality == 1;
        if (started) fixes.push_back(g);
    }
    ASSERT_GE(fixes.size(), 60u);
    fixes.resize(60);
    double sum = 0.0, worst = 0.0;
    int valid = 0;
    for (size_t i = 0; i < fixes.size(); ++i) {
        const e2e::Gga& g = fixes[i];
        EXPECT_EQ(g.quality, 1) << "output " << i;
        if (i > 0) {
            double step = g.utcSecondOfDay - fixes[i - 1].utcSecondOfDay;
            if (step < 0) step += 86400.0;
            EXPECT_NEAR(step, 1.0, 0.05) << "output " << i;
        }
        if (g.quality != 1) continue;
        ++valid;
        const double h = ErrorHorizontal(g, Truth());
        sum += h * h;
        worst = std::max(worst, Error3d(g, Truth()));
    }
    ASSERT_GT(valid, 0);
    const double rms = std::sqrt(sum / valid);
    int restarts = 0;
    for (const e2e::Line& l : run_->Lines()) {
        if (l.at > first.at && l.text.rfind("$PVLDS,TRK,", 0) == 0) ++restarts;
    }
    std::printf("e2e figure: %s: %d of 60 outputs valid, horizontal RMS %.2f m, worst 3-D error %.1f m, %d restarts\n",
                scenario, valid, rms, worst, restarts);
    EXPECT_LT(rms, 5.0);
    EXPECT_EQ(restarts, 0);  // one tracking session from the first fix on
    double grid = 0.0;
    for (const Capture& c : Captures(run_->Err())) grid = std::max(grid, OffGrid(sky_->GpsOfRx(c.startRx)));
    std::printf("e2e figure: %s: worst capture time error after a minute %.0f ns\n", scenario, grid * 1e9);
    EXPECT_LT(grid, 1e-6);
}

// Every signal gone from 12 s to 20 s: no output inside the gap claims a
// valid fix (the engine bridges it by dead reckoning), and valid fixes come
// back within 3 s of the sky's return, in the same tracking session. The
// figures say whether tracking was left for the hot start.
TEST_F(TrackingE2e, AnEightSecondOutageGivesNoFalseFixAndTrackingRecovers)
{
    CheckOutage("tracking-outage.txt");
}

// The same gap on the drifting clock: the receiver's time and the
// navigation's clock must agree through it, or the sky comes back outside
// the predicted code windows.
TEST_F(TrackingE2e, AnEightSecondOutageOnADriftingClockRecovers)
{
    CheckOutage("tracking-drift-outage.txt");
}

void TrackingE2e::CheckOutage(const char* scenario)
{
    ASSERT_NO_FATAL_FAILURE(Open(scenario));
    const double outageStart = sky_->Scenario().outageStart;
    const double outageEnd = outageStart + sky_->Scenario().outageDuration;
    e2e::Gga first;
    ASSERT_TRUE(FirstFix(12s, &first)) << "no valid fix before the gap";
    ASSERT_LT(Seconds(first.at - run_->Started()), outageStart);
    const double back = outageEnd + 3.0;
    run_->ReadFor(std::chrono::milliseconds(static_cast<int>((back + 1.0) * 1000)) -
                  std::chrono::duration_cast<std::chrono::milliseconds>(e2e::Clock::now() - run_->Started()));
    // An output reports the capture of about 0.6 s before it, the latest one
    // of the gap more than a second after it began.
    int inGap = 0, validInGap = 0;
    double recovered = 0.0;
    for (const e2e::Gga& g : run_->Ggas()) {
        const double at = Seconds(g.at - run_->Started());
        if (at >= outageStart + 1.0 && at < outageEnd + 0.5) {
            ++inGap;
            validInGap += g.quality == 1 ? 1 : 0;
        }
        if (at >= outageEnd + 0.5 && recovered == 0.0 && g.quality == 1) recovered = at;
    }
    int exits = 0, restarts = 0;
    for (const auto& v : e2e::WatcherLines(run_->Err(), "calibration")) exits += v.size() >= 7 && v[5] == 1000 ? 1 : 0;
    for (const e2e::Line& l : run_->Lines()) {
        if (l.at > first.at && l.text.rfind("$PVLDS,TRK,", 0) == 0) ++restarts;
    }
    std::printf("e2e figure: %s: %d outputs in the gap, %d valid; valid again %.2f s after the gap; %d exits to hot "
                "start, %d tracking restarts\n",
                scenario, inGap, validInGap, recovered - outageEnd, exits, restarts);
    EXPECT_GE(inGap, 6);
    EXPECT_EQ(validInGap, 0);
    EXPECT_GT(recovered, 0.0);
    EXPECT_LT(recovered, back);
}

}  // namespace
