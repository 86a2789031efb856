// The unified hot start from boot end to end: the daemon under a device root
// whose state files hold ephemerides, ionosphere, the scenario's drift and a
// reference position an hour old, with the clock seeded 1.5 s off the truth
// and 2 s uncertain (as a saved time gives it). Enough satellites take the
// coarse time synchronisation; four or five the fine one with the HOW; wrong
// aiding leaves for the autonomous start. NMEA is read from the TCP channel
// and checked against the scenario's truth. Label "e2e".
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

using e2e::Error3d;
using e2e::Seconds;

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

class UnifiedStartE2e : public ::testing::Test {
protected:
    void Open(const char* scenario, e2e::RunOptions o)
    {
        path_ = e2e::ScenarioPath(scenario);
        sky_ = std::make_unique<e2e::Sky>(path_);
        ASSERT_TRUE(sky_->Ok()) << sky_->Why();
        o.lastposAgeS = 3600.0;
        o.seedOffsetS = kClockOffsetS;
        o.seedUncertaintyUs = 2000000;
        run_ = std::make_unique<e2e::TrackingRun>(*sky_, path_, o);
        ASSERT_TRUE(run_->Seeded());
        ASSERT_TRUE(run_->Start()) << run_->Err();
    }
    void TearDown() override
    {
        if (run_ == nullptr) return;
        run_->Stop();
        if (HasFailure()) std::printf("%s\n", run_->Diagnosis().c_str());
    }
    // Reads until a status line holding the text arrives.
    bool WaitStatus(const std::string& status, std::chrono::milliseconds bound)
    {
        const std::string key = "$PVLDS," + status + ",";
        return run_->ReadUntil(bound, [&key](const std::vector<e2e::Line>& lines) {
            return std::any_of(lines.begin(), lines.end(),
                               [&key](const e2e::Line& l) { return l.text.find(key) != std::string::npos; });
        });
    }
    bool FirstFix(std::chrono::milliseconds bound, e2e::Gga* pFix) { return run_->FirstFix(bound, pFix); }
    double Since(const std::string& status) const
    {
        e2e::Clock::time_point at{};
        return run_->FirstWith("$PVLDS," + status + ",", &at) ? Seconds(at - run_->Started()) : -1.0;
    }
    sim::SimRxTruth Truth() const { return sky_->ReceiverAtGps(0.0); }

    static constexpr double kClockOffsetS = 1.5;
    std::string path_;
    std::unique_ptr<e2e::Sky> sky_;
    std::unique_ptr<e2e::TrackingRun> run_;
};

// Eight satellites: the detection capture finds at least six, the coarse
// time synchronisation solves position and time together, the first fix
// comes within 5 s of the pass, then tracking.
TEST_F(UnifiedStartE2e, EnoughSatellitesTakeTheCoarseTimeAndFixWithinFiveSeconds)
{
    ASSERT_NO_FATAL_FAILURE(Open("tracking.txt", {}));
    ASSERT_TRUE(WaitStatus("Unifie-HS", 10s)) << "no unified hot start";
    ASSERT_TRUE(WaitStatus("COARSE-TS", 15s)) << "no coarse time synchronisation";
    e2e::Gga first;
    ASSERT_TRUE(FirstFix(20s, &first)) << "no valid fix";
    const double pass = Since("Unifie-HS");
    const double fix = Seconds(first.at - run_->Started());
    const double error = Error3d(first, Truth());
    std::printf("e2e figure: unified hot start at %.2f s, coarse time at %.2f s, first fix %.2f s after the pass, "
                "%d satellites, error %.1f m\n",
                pass, Since("COARSE-TS"), fix - pass, first.sats, error);
    std::printf("e2e ttff: %.2f s\n", fix);
    EXPECT_LT(fix - pass, 5.0);
    EXPECT_LT(error, 50.0);
    // The detection capture is cut once enough satellites are found: it asks
    // for the whole buffer (8192 ms) and the fix comes before that could end.
    const std::vector<Capture> captures = Captures(run_->Err());
    ASSERT_FALSE(captures.empty());
    EXPECT_EQ(captures.front().lengthMs, 8192);
    EXPECT_LT(fix - pass, captures.front().lengthMs / 1000.0);
    ASSERT_TRUE(WaitStatus("TRK", 10s)) << "no tracking after the coarse fix";
}

// Five satellites: the fine time synchronisation with the HOW, its 5120-ms
// capture, the time corrected to the millisecond and a fix within 15 s.
TEST_F(UnifiedStartE2e, FiveSatellitesTakeTheFineTimeAndFixWithinFifteenSeconds)
{
    ASSERT_NO_FATAL_FAILURE(Open("unified-five.txt", {}));
    ASSERT_TRUE(WaitStatus("Unifie-HS", 10s)) << "no unified hot start";
    ASSERT_TRUE(WaitStatus("Fine-TS", 20s)) << "no fine time synchronisation";
    e2e::Gga first;
    ASSERT_TRUE(FirstFix(30s, &first)) << "no valid fix";
    const double pass = Since("Unifie-HS");
    const double fix = Seconds(first.at - run_->Started());
    std::printf("e2e figure: unified hot start at %.2f s, fine time at %.2f s, first fix %.2f s after the pass, "
                "%d satellites, error %.1f m\n",
                pass, Since("Fine-TS"), fix - pass, first.sats, Error3d(first, Truth()));
    std::printf("e2e ttff: %.2f s\n", fix);
    EXPECT_LT(fix - pass, 15.0);
    // The HOW capture starts 1.66 s before a subframe edge of the engine's
    // clock (which runs kClockOffsetS ahead of the truth until corrected).
    const double startWhole = static_cast<double>(sky_->Scenario().startWhole);
    bool long5120 = false;
    for (const Capture& c : Captures(run_->Err())) {
        if (c.lengthMs != 5120 || long5120) continue;
        long5120 = true;
        const double engineStart = startWhole + sky_->GpsOfRx(c.startRx) + kClockOffsetS;
        const double past = std::fmod(engineStart + 1.66, 6.0);
        EXPECT_LT(std::min(past, 6.0 - past), 2e-3) << "capture at " << std::fmod(engineStart, 6.0) << " s of 6";
    }
    EXPECT_TRUE(long5120) << "no 5120-ms HOW capture";
    // The HOW's time: the first calibration stated to the millisecond is
    // within a millisecond of the truth.
    bool corrected = false;
    for (const auto& v : e2e::WatcherLines(run_->Err(), "calibration")) {
        if (v.size() < 7 || v[5] > 1000.0 || corrected) continue;
        corrected = true;
        const double engine = v[2] * 604800.0 + v[3] + v[4] * 1e-9;
        EXPECT_LT(std::fabs(engine - (startWhole + sky_->GpsOfRx(v[1]))), 1e-3);
    }
    EXPECT_TRUE(corrected) << "the time was never stated to the millisecond";
}

// Aiding that names the wrong orbits and a position 300 km off: the
// detection finds nothing it was told to expect and the engine leaves for
// the autonomous start. The aiding check after a failed unified hot start
// runs no sooner than 60 s after the first failure armed it, so the bound
// leaves room for that and the passes around it.
TEST_F(UnifiedStartE2e, WrongAidingLeavesForTheAutonomousStart)
{
    ASSERT_NO_FATAL_FAILURE(
        Open("tracking.txt", e2e::RunOptions{.refOffsetNorthM = 300000.0, .swappedEphemerides = true}));
    ASSERT_TRUE(WaitStatus("CS-Unified", 150s)) << "no autonomous start";
    std::printf("e2e figure: wrong aiding: unified hot start at %.2f s, autonomous start at %.2f s\n",
                Since("Unifie-HS"), Since("CS-Unified"));
}

}  // namespace
