// The unified hot start from boot end to end: the daemon under a device root
// whose state files hold ephemerides, ionosphere, the scenario's drift and a
// reference position an hour old, with the clock seeded 1.5 s off the truth
// and 2 s uncertain (as a saved time gives it). Enough satellites take the
// coarse time synchronisation, whose time tracking then puts right with the
// HOW; four or five the fine one with the HOW; wrong aiding leaves for the
// autonomous start. NMEA is read from the TCP channel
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

// Eight satellites again, and tracking on the coarse time: the coarse fix
// leaves the engine's clock whole milliseconds off the truth. Tracking's HOW
// capture (3840 ms, starting 0.32 s before a subframe edge of the engine's
// clock) finds the HOW that many milliseconds away from 920 ms, the bias
// check moves the time by the difference onto the truth and clears the
// coarse-time flag, and the time stays there through the fixes that follow.
// The next HOW capture, now on the truth, verifies the time in fine time: no
// further one follows. The file host answers the maintenance rounds'
// requests with the stored files: answers that bring nothing new
// leave tracking running (on a coarse time an ended mode would be followed by
// the unified hot start again).
TEST_F(UnifiedStartE2e, EnoughSatellitesTrackUntilTheHowPutsTheTimeRight)
{
    ASSERT_NO_FATAL_FAILURE(Open("tracking.txt", {}));
    ASSERT_TRUE(WaitStatus("TRK", 30s)) << "no tracking after the unified hot start";
    e2e::Gga first;
    ASSERT_TRUE(FirstFix(5s, &first)) << "no valid fix";
    std::printf("e2e ttff: %.2f s\n", Seconds(first.at - run_->Started()));
    // The coarse-time flag: set by the coarse fix, cleared by the bias check
    // (receiver seconds of the watcher's sightings).
    double set = -1.0, cleared = -1.0;
    auto flag = [&]() {
        set = cleared = -1.0;
        for (const auto& v : e2e::WatcherLines(run_->Err(), "coarse time")) {
            if (v.size() < 2) continue;
            if (v[0] == 1 && set < 0) set = v[1];
            if (v[0] == 0 && set >= 0 && cleared < 0) cleared = v[1];
        }
        return cleared > 0;
    };
    run_->ReadUntil(60s, [&](const std::vector<e2e::Line>&) { return flag(); });
    ASSERT_GT(set, 0.0) << "the coarse fix left no coarse time";
    ASSERT_GT(cleared, 0.0) << "the coarse-time flag was never cleared";
    // The fine-time HOW capture after the correction, and captures enough
    // after it for another to have come had it failed (one every 12 s).
    auto fineHow = [&]() {
        for (const Capture& c : Captures(run_->Err())) {
            if (c.lengthMs == 3840 && c.startRx > cleared) return c.startRx;
        }
        return -1.0;
    };
    run_->ReadUntil(60s, [&](const std::vector<e2e::Line>&) {
        const std::vector<Capture> all = Captures(run_->Err());
        return fineHow() > 0 && !all.empty() && all.back().startRx > fineHow() + 15.0;
    });
    const double trk = Since("TRK");
    // Tracking lasts: no start mode follows it for 20 s.
    {
        e2e::Clock::time_point trkAt{};
        ASSERT_TRUE(run_->FirstWith("$PVLDS,TRK,", &trkAt));
        ASSERT_GT(Seconds(run_->Lines().back().at - trkAt), 20.0) << "the run ended too soon to show it";
        for (const e2e::Line& l : run_->Lines()) {
            if (l.at <= trkAt || Seconds(l.at - trkAt) > 20.0) continue;
            for (const char* start : {"$PVLDS,Unifie-HS,", "$PVLDS,HS,", "$PVLDS,CS-Unified,", "$PVLDS,CS,"}) {
                EXPECT_EQ(l.text.find(start), std::string::npos)
                    << "tracking ended " << Seconds(l.at - trkAt) << " s after it began: " << l.text;
            }
        }
    }

    // The engine's time against the truth at each calibration it stated.
    const double startWhole = static_cast<double>(sky_->Scenario().startWhole);
    struct Stated {
        double seenRx;
        double offsetS;  // engine minus truth
    };
    std::vector<Stated> stated;
    for (const auto& v : e2e::WatcherLines(run_->Err(), "calibration")) {
        if (v.size() < 7) continue;
        const double engine = v[2] * 604800.0 + v[3] + v[4] * 1e-9;
        stated.push_back({v[6], engine - (startWhole + sky_->GpsOfRx(v[1]))});
    }
    auto offsetAt = [&stated](double rx) {
        double offset = NAN;
        for (const Stated& s : stated) {
            if (s.seenRx <= rx) offset = s.offsetS;
        }
        return offset;
    };
    const double before = offsetAt(cleared - 0.05);
    ASSERT_TRUE(std::isfinite(before));
    // The HOW capture before the flag was cleared, on the engine's clock.
    double howStart = -1.0;
    for (const Capture& c : Captures(run_->Err())) {
        if (c.lengthMs == 3840 && c.startRx > set && c.startRx < cleared) howStart = c.startRx;
    }
    ASSERT_GT(howStart, 0.0) << "no 3840-ms HOW capture while the time was coarse";
    const double engineStart = startWhole + sky_->GpsOfRx(howStart) + offsetAt(howStart);
    const double past = std::fmod(engineStart + 0.32, 6.0);
    EXPECT_LT(std::min(past, 6.0 - past), 2e-3) << "HOW capture at " << std::fmod(engineStart, 6.0) << " s of 6";
    // The step the check took, and the bias it implies (920 ms minus the step).
    double after = NAN;
    for (const Stated& s : stated) {
        if (s.seenRx >= cleared - 0.05 && std::fabs(s.offsetS - before) > 5e-4) {
            after = s.offsetS;
            break;
        }
    }
    ASSERT_TRUE(std::isfinite(after)) << "the time did not move when the flag was cleared";
    const double stepMs = (after - before) * 1000.0;
    std::printf(
        "e2e figure: TRK at %.2f s, coarse time until %.2f s, HOW capture at %.2f s; time %.1f ms off, "
        "moved %.1f ms (HOW bias %.1f ms), then %.3f ms off\n",
        trk, cleared, howStart, before * 1000.0, stepMs, 920.0 - stepMs, after * 1000.0);
    EXPECT_GT(std::fabs(before), 1e-3) << "the coarse fix left the time right: nothing to show";
    // The clock was whole milliseconds off: the step takes all of them.
    EXPECT_LT(std::fabs(after), 0.5e-3);
    // Every time stated from then on stays on the truth.
    for (const Stated& s : stated) {
        if (s.seenRx > cleared + 0.05) {
            EXPECT_LT(std::fabs(s.offsetS), 0.5e-3) << "at " << s.seenRx << " s";
        }
    }
    EXPECT_GT(stated.back().seenRx, cleared + 2.0) << "no time stated after the correction";
    // The fine-time verification: its capture at 6n - 0.32 s of the truth,
    // and no HOW capture after it.
    const double fine = fineHow();
    ASSERT_GT(fine, 0.0) << "no HOW capture after the correction";
    const double finePast = std::fmod(startWhole + sky_->GpsOfRx(fine) + 0.32, 6.0);
    EXPECT_LT(std::min(finePast, 6.0 - finePast), 2e-3);
    const std::vector<Capture> captures = Captures(run_->Err());
    ASSERT_GT(captures.back().startRx, fine + 15.0) << "tracking stopped capturing";
    for (const Capture& c : captures) {
        if (c.startRx > fine) {
            EXPECT_NE(c.lengthMs, 3840) << "another HOW capture at " << c.startRx << " s: the time did not verify";
        }
    }
    std::printf("e2e figure: fine-time HOW capture at %.2f s, none after it until %.2f s\n", fine,
                captures.back().startRx);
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
