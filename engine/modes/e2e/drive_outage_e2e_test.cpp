// The seeded daemon on the turning drive (sim/scenarios/circle.txt: a 100-m
// circle at 7.8 m/s) with every signal gone for 30 s while it turns, its
// GGA sentences read from the TCP channel and checked against the
// scenario's truth: no GPS fix in the gap (a dead-reckoned output, quality
// 6, says what it is), a valid fix again within 10 s of the signals'
// return, and the fixes after it on the truth. The NMEA carries no accuracy
// (no GST), so the fixes are held to a fixed bound. Real time: label "e2e".
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "engine/modes/e2e/e2e_run.h"

namespace {

using namespace std::chrono_literals;
using e2e::Seconds;

constexpr double kLeapSeconds = 18.0;      // GPS - UTC in the nominal sky's UTC parameters
constexpr int64_t kStart = 2400LL * 604800 + 522000;
constexpr double kOutageStart = 40.0;      // receiver s after the start
constexpr double kOutage = 30.0;           // s
constexpr double kBackWithin = 10.0;       // s after the signals' return
constexpr double kAfterBound = 30.0;       // m, a fix after the gap from the truth

// The circle's sky with the outage, from a fixed start the truth knows.
std::string CircleWithOutage()
{
    const std::string path =
        e2e::ScenarioStartingAt(std::string(SKYTRACE_SIM_SCENARIOS) + "/circle.txt", kStart, "drive-outage");
    if (path.empty()) return path;
    std::ofstream out(path, std::ios::app);
    out << "outage = " << kOutageStart << " " << kOutage << "\n";
    return out ? path : std::string();
}

TEST(DriveOutageE2e, ThirtySecondsWithoutSignalsOnTheCircleFixesAgainOnTheTruth)
{
    const std::string path = CircleWithOutage();
    ASSERT_FALSE(path.empty());
    e2e::Sky sky(path);
    ASSERT_TRUE(sky.Ok()) << sky.Why();
    e2e::TrackingRun run(sky, path, 0.0);
    ASSERT_TRUE(run.Seeded());
    ASSERT_TRUE(run.Start()) << run.Err();
    e2e::Gga first;
    const bool fixed = run.FirstFix(12s, &first);
    const double back = kOutageStart + kOutage;
    if (fixed) {
        run.ReadFor(std::chrono::milliseconds(static_cast<int>((back + 40.0) * 1000)) -
                    std::chrono::duration_cast<std::chrono::milliseconds>(e2e::Clock::now() - run.Started()));
    }
    run.Stop();
    ASSERT_TRUE(fixed) << "no valid fix before the gap\n" << run.Diagnosis(true, 40000);

    const double startUtc = std::fmod(static_cast<double>(kStart) - kLeapSeconds, 86400.0);
    int validInGap = 0, reckoned = 0, after = 0, far = 0;
    double again = -1.0, worst = 0.0, worstReckoned = 0.0;
    for (const e2e::Gga& g : run.Ggas()) {
        if (g.quality < 1) continue;
        // The time of the fix on the sky's clock.
        const double t = std::remainder(g.utcSecondOfDay - startUtc, 86400.0);
        const sim::SimRxTruth truth = sky.ReceiverAtGps(t);
        double n = 0.0, e = 0.0;
        e2e::NorthEast(truth.lat, truth.lon, g.lat, g.lon, &n, &e);
        const double error = std::hypot(n, e);
        if (t >= kOutageStart + 1.0 && t < back) {
            validInGap += g.quality == 1 ? 1 : 0;
            reckoned += g.quality == 6 ? 1 : 0;
            if (g.quality == 6) worstReckoned = std::fmax(worstReckoned, error);
        }
        if (t < back) continue;
        if (again < 0.0) again = t - back;
        worst = std::fmax(worst, error);
        ++after;
        far += error > kAfterBound ? 1 : 0;
    }
    std::printf("e2e figure: circle, 30-s outage: %d GPS fixes and %d dead-reckoned (the worst %.1f m off) in the "
                "gap; valid again %.1f s after it; %d fixes after it, the worst %.1f m off\n",
                validInGap, reckoned, worstReckoned, again, after, worst);
    EXPECT_EQ(validInGap, 0) << "GPS fixes without signals";
    EXPECT_GE(again, 0.0) << "no valid fix after the gap";
    EXPECT_LE(again, kBackWithin) << "s to the first valid fix after the gap";
    EXPECT_GE(after, 20);
    EXPECT_EQ(far, 0) << "fixes after the gap more than " << kAfterBound << " m off";
    if (HasFailure()) std::printf("%s\n", run.Diagnosis(true, 40000).c_str());
}

}  // namespace
