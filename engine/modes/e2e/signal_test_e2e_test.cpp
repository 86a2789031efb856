// The signal test end to end: the seeded daemon under a device root on the
// simulated chip with a one-satellite sky, the signal-test command ("ST",
// command 22) on its standard input, and its SAT-INFO-RESULT messages read
// as GSV sentences from the NMEA channel. The reports are checked against
// the sky (its one PRN, its outage), not against the engine's arithmetic.
// Real time: label "e2e".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/modes/e2e/e2e_run.h"

namespace {

using namespace std::chrono_literals;

using e2e::Seconds;

// One SAT-INFO-RESULT as the NMEA protocol writes it: a single GSV sentence
// with the count and, for a satellite, PRN, elevation, azimuth and level.
struct Report {
    double at;  // s since the daemon's start
    int count = -1;
    int prn = 0, elevation = -1, azimuth = -1, level = -1;
};

bool ParseReport(const e2e::Line& l, double at, Report* pOut)
{
    if (l.text.rfind("$GPGSV,", 0) != 0 || !e2e::ChecksumOk(l.text)) return false;
    const std::vector<std::string> f = e2e::Fields(l.text);
    if (f.size() < 4 || f[1] != "1" || f[2] != "1") return false;
    Report r;
    r.at = at;
    r.count = std::atoi(f[3].c_str());
    if (r.count == 1) {
        if (f.size() < 8) return false;
        r.prn = std::atoi(f[4].c_str());
        r.elevation = std::atoi(f[5].c_str());
        r.azimuth = std::atoi(f[6].c_str());
        r.level = std::atoi(f[7].c_str());
    }
    *pOut = r;
    return true;
}

class SignalTestE2e : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (run_ == nullptr) return;
        run_->Stop();
        if (!HasFailure()) return;
        std::printf("%s\n", run_->Diagnosis(false).c_str());
        // The NMEA, each run of equal sentences once with its count.
        std::string last;
        int repeated = 0;
        for (const e2e::Line& l : run_->Lines()) {
            if (l.text == last) {
                ++repeated;
                continue;
            }
            if (repeated > 0) std::printf("  (%d more)\n", repeated);
            repeated = 0;
            last = l.text;
            std::printf("%.3f %s\n", Seconds(l.at - run_->Started()), l.text.c_str());
        }
    }

    std::string path_;
    std::unique_ptr<e2e::Sky> sky_;
    std::unique_ptr<e2e::TrackingRun> run_;
};

// The command starts the test: a report about every second naming the
// source's one satellite with a steady level (the +/-3 dB hold), the empty
// report while the source is off, and the satellite found again after it.
TEST_F(SignalTestE2e, ReportsTheSourceEverySecondEmptyWhileItIsOffAndFindsItAgain)
{
    path_ = e2e::ScenarioPath("signal-test.txt");
    sky_ = std::make_unique<e2e::Sky>(path_);
    ASSERT_TRUE(sky_->Ok()) << sky_->Why();
    ASSERT_EQ(sky_->World().satellites.size(), 1u);
    const int prn = sky_->World().satellites.front().prn;
    const double offFrom = sky_->Scenario().outageStart;
    const double offTo = offFrom + sky_->Scenario().outageDuration;
    ASSERT_GT(offFrom, 15.0);
    run_ = std::make_unique<e2e::TrackingRun>(*sky_, path_, 0.0);
    ASSERT_TRUE(run_->Seeded());
    ASSERT_TRUE(run_->Start()) << run_->Err();
    // Once the first pass has its initial aiding (and the engine its seeded
    // time): the test needs the engine's time for its captures.
    ASSERT_TRUE(run_->ReadUntil(20s, [](const std::vector<e2e::Line>& lines) {
        for (const e2e::Line& l : lines) {
            if (l.text.rfind("$PVLDS,Ephemeris received,", 0) == 0) return true;
        }
        return false;
    })) << "no initial aiding";
    run_->ReadFor(1s);
    ASSERT_TRUE(run_->Send("$PVLDC,ST*00"));
    const double sentAt = Seconds(e2e::Clock::now() - run_->Started());
    run_->ReadFor(std::chrono::milliseconds(static_cast<int>((offTo + 12.0) * 1000)) -
                  std::chrono::duration_cast<std::chrono::milliseconds>(e2e::Clock::now() - run_->Started()));

    // The navigation output sends its own satellite list (one sentence for
    // one satellite) right after its position sentences and their status:
    // that one is not the test's.
    std::vector<Report> reports;
    bool afterNavigation = false;
    for (const e2e::Line& l : run_->Lines()) {
        Report r;
        const double at = Seconds(l.at - run_->Started());
        if (ParseReport(l, at, &r)) {
            if (at > sentAt && !afterNavigation) reports.push_back(r);
            afterNavigation = false;
            continue;
        }
        afterNavigation = (l.text.rfind("$GP", 0) == 0 && l.text.rfind("$GPGSV", 0) != 0) ||
                          l.text.rfind("$PVLDS,PVA,", 0) == 0 || l.text.rfind("$PVLDS,PNV,", 0) == 0;
    }
    // The test computes no position: no GGA may claim a fix without one (a
    // quality above 0 with an empty position or one at 0, 0).
    int falseFixes = 0;
    std::string firstFalseFix;
    for (const e2e::Line& l : run_->Lines()) {
        if (l.text.rfind("$GPGGA,", 0) != 0 || !e2e::ChecksumOk(l.text)) continue;
        const std::vector<std::string> f = e2e::Fields(l.text);
        if (f.size() < 7 || std::atoi(f[6].c_str()) <= 0) continue;
        e2e::Gga g;
        if (e2e::ParseGga(l, &g) && (std::fabs(g.lat) > 1e-6 || std::fabs(g.lon) > 1e-6)) continue;
        if (falseFixes++ == 0) firstFalseFix = l.text;
    }
    EXPECT_EQ(falseFixes, 0) << "first: " << firstFalseFix;
    // Before the source goes off: from the first report of the satellite on,
    // one report a second, each naming it, at 0 elevation and azimuth.
    std::vector<Report> before, off, after;
    for (const Report& r : reports) {
        if (r.at < offFrom + 0.5) {
            before.push_back(r);
        } else if (r.at >= offFrom + 1.5 && r.at < offTo + 0.5) {
            off.push_back(r);
        } else if (r.at >= offTo + 0.5) {
            after.push_back(r);
        }
    }
    auto firstFound = std::find_if(before.begin(), before.end(), [](const Report& r) { return r.count == 1; });
    ASSERT_NE(firstFound, before.end()) << "the satellite was never reported before the outage";
    const double span = offFrom - firstFound->at;
    int found = 0, levelChanges = 0, lowest = 1000, highest = -1;
    int previous = -1;
    for (auto it = firstFound; it != before.end(); ++it) {
        if (it->count != 1) continue;
        ++found;
        EXPECT_EQ(it->prn, prn);
        EXPECT_EQ(it->elevation, 0);
        EXPECT_EQ(it->azimuth, 0);
        lowest = std::min(lowest, it->level);
        highest = std::max(highest, it->level);
        if (previous >= 0 && it->level != previous) ++levelChanges;
        previous = it->level;
    }
    std::printf("e2e figure: signal test: first report %.1f s after the command, %d reports of PRN %d in %.1f s, "
                "levels %d..%d dB, %d changes; %zu reports while off; %zu after\n",
                firstFound->at - sentAt, found, prn, span, lowest, highest, levelChanges, off.size(), after.size());
    ASSERT_GT(span, 5.0) << "the satellite was found too late to judge the rate";
    // One 512-ms capture a report: about one a second, never far fewer.
    EXPECT_GE(found, static_cast<int>(span * 0.7));
    EXPECT_LE(found, static_cast<int>(span * 2.5) + 1);
    // A steady source at a fixed level: the hold keeps the report steady.
    EXPECT_LE(levelChanges, found / 4);
    EXPECT_LE(highest - lowest, 6);
    EXPECT_GT(lowest, 20);  // the reported level is the measured SNR plus 20 dB
    // While the source is off: empty reports only, and at least some.
    ASSERT_FALSE(off.empty()) << "nothing reported while the source was off";
    for (const Report& r : off) EXPECT_EQ(r.count, 0) << "at " << r.at << " s";
    // Found again after it came back.
    auto again = std::find_if(after.begin(), after.end(), [](const Report& r) { return r.count == 1; });
    ASSERT_NE(again, after.end()) << "the satellite was not found again";
    EXPECT_EQ(again->prn, prn);
    std::printf("e2e figure: signal test: found again %.1f s after the source came back\n", again->at - offTo);
}

}  // namespace
