// Leaving tracking and coming back end to end: the daemon under a seeded
// device root on the simulated chip, its NMEA and the watcher's lines checked
// against the scenario's truth. A long loss of the whole sky makes tracking
// give up for the hot start, whose fix after the sky's return hands back to
// tracking on a coarse time; an almanac that contradicts the ephemeris is
// erased by tracking's first cycle. The chip runs in real time: label "e2e".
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

class HotStartE2e : public ::testing::Test {
protected:
    // Seeds the root; the test may change its files before Start().
    void Seed(const char* scenario)
    {
        path_ = e2e::ScenarioPath(scenario);
        sky_ = std::make_unique<e2e::Sky>(path_);
        ASSERT_TRUE(sky_->Ok()) << sky_->Why();
        run_ = std::make_unique<e2e::TrackingRun>(*sky_, path_, 0.0);
        ASSERT_TRUE(run_->Seeded());
    }
    void Start() { ASSERT_TRUE(run_->Start()) << run_->Err(); }
    void TearDown() override
    {
        if (run_ == nullptr) return;
        run_->Stop();
        if (HasFailure()) std::printf("%s\n", run_->Diagnosis().c_str());
    }
    // Seconds since the daemon's start of a line's arrival.
    double At(const e2e::Line& l) const { return Seconds(l.at - run_->Started()); }
    // Arrival (s since the start) of the first line starting with the text
    // at or after `from`, or a negative value.
    double FirstAfter(const std::string& prefix, double from) const
    {
        for (const e2e::Line& l : run_->Lines()) {
            if (l.text.rfind(prefix, 0) == 0 && At(l) >= from) return At(l);
        }
        return -1.0;
    }
    void ReadUntilSecond(double second)
    {
        const auto left = std::chrono::milliseconds(static_cast<int>(second * 1000)) -
                          std::chrono::duration_cast<std::chrono::milliseconds>(e2e::Clock::now() - run_->Started());
        if (left > 0ms) run_->ReadFor(left);
    }
    bool FirstFix(std::chrono::milliseconds bound) { return run_->FirstFix(bound); }

    std::string path_;
    std::unique_ptr<e2e::Sky> sky_;
    std::unique_ptr<e2e::TrackingRun> run_;
};

// Every signal gone for 82 s. Tracking does not count a cycle whose fix
// fails with two satellites or fewer as failed, so no number of failed
// cycles ends it; its exit table does: each second without a satellite adds
// 10 (20 while the hold-off of the first 30 cycles lasts), the code windows
// widen at 300 and tracking is left for the hot start at 900, some 70 s
// into the loss. The hot start ("HS") captures within 3.5 s, keeps trying in
// the dark, fixes on the truth within 6 s of the sky's return and hands over
// to tracking ("TRK") on a coarse time, which the HOW verification confirms.
TEST_F(HotStartE2e, ALongLossOfTheSkyLeadsToTheHotStartWhoseFixHandsBackToCoarseTimeTracking)
{
    ASSERT_NO_FATAL_FAILURE(Seed("tracking-long-outage.txt"));
    ASSERT_NO_FATAL_FAILURE(Start());
    const double outageStart = sky_->Scenario().outageStart;
    const double outageEnd = outageStart + sky_->Scenario().outageDuration;
    ASSERT_TRUE(FirstFix(12s)) << "no valid fix before the loss";
    ReadUntilSecond(outageEnd + 14.0);

    // The first mode start after the loss began is the hot start's.
    double hs = -1.0;
    std::string firstMode;
    for (const e2e::Line& l : run_->Lines()) {
        if (At(l) < outageStart || l.text.rfind("$PVLDS,", 0) != 0) continue;
        const std::vector<std::string> f = e2e::Fields(l.text);
        if (f.size() < 2) continue;
        const std::string& text = f[1];
        if (text == "HS" || text == "Unifie-HS" || text == "CS-Unified" || text == "CS" || text == "TRK") {
            firstMode = text;
            hs = At(l);
            break;
        }
    }
    ASSERT_EQ(firstMode, "HS");
    std::printf("e2e figure: HS %.2f s into the %.0f-s loss\n", hs - outageStart, outageEnd - outageStart);
    EXPECT_LT(hs, outageEnd);

    // Its first capture: the chip's receiver time runs with the daemon's start.
    double capture = -1.0;
    for (const auto& v : e2e::WatcherLines(run_->Err(), "capture")) {
        if (v.size() >= 2 && v[1] >= hs - 0.05) {
            capture = v[1];
            break;
        }
    }
    ASSERT_GT(capture, 0.0) << "no capture after HS";
    std::printf("e2e figure: first hot-start capture %.2f s after HS\n", capture - hs);
    EXPECT_LT(capture - hs, 3.5);

    // The first valid fix after the return, on the truth.
    e2e::Gga fix;
    bool found = false;
    for (const e2e::Gga& g : run_->Ggas()) {
        if (Seconds(g.at - run_->Started()) > outageEnd && g.quality == 1) {
            fix = g;
            found = true;
            break;
        }
    }
    ASSERT_TRUE(found) << "no valid fix after the sky's return";
    const double afterReturn = Seconds(fix.at - run_->Started()) - outageEnd;
    const double error = Error3d(fix, sky_->ReceiverAtGps(sky_->GpsOfRx(outageEnd + afterReturn)));
    std::printf("e2e ttff: %.2f s\n", afterReturn);
    std::printf("e2e figure: first fix after the return: %d satellites, error %.1f m\n", fix.sats, error);
    EXPECT_LT(afterReturn, 6.0);
    EXPECT_GE(fix.sats, 4);
    EXPECT_LT(error, 50.0);

    // Tracking again, started while the coarse-time flag is set.
    const double trk = FirstAfter("$PVLDS,TRK,", hs);
    ASSERT_GT(trk, hs) << "no TRK after HS";
    double set = -1.0, cleared = -1.0;
    for (const auto& v : e2e::WatcherLines(run_->Err(), "coarse time")) {
        if (v.size() < 2) continue;
        if (v[0] == 1 && v[1] >= hs && set < 0) set = v[1];
        if (v[0] == 0 && set >= 0 && cleared < 0) cleared = v[1];
    }
    std::printf("e2e figure: TRK %.2f s after HS; coarse time from %.2f s to %.2f s\n", trk - hs, set, cleared);
    ASSERT_GT(set, 0.0) << "the hot start's fix left no coarse time";
    EXPECT_LE(set, trk + 0.1);
    EXPECT_TRUE(cleared < 0 || cleared > trk);
}

// The almanac the root holds: each PRN's record (prn 0 when empty).
bool StoredAlmanac(VlAgpsAlmanacCollection* pOut)
{
    *pOut = VlAgpsAlmanacCollection{};
    return VlAidingAlmanacLoad(pOut, "/data/VorLane/online/Almanac.vl", VL_AIDING_FORMAT_VL_BINARY) >= 0;
}

bool SameRecord(const AlmanacData& a, const AlmanacData& b)
{
    return a.prn == b.prn && a.health == b.health && a.week == b.week && a.toa == b.toa && a.e == b.e &&
           a.deltaI == b.deltaI && a.m0 == b.m0 && a.sqrtA == b.sqrtA && a.omega0 == b.omega0 &&
           a.omegaDot == b.omegaDot && a.omega == b.omega && a.af0 == b.af0 && a.af1 == b.af1;
}

// Tracking's first cycle compares the satellites the almanac puts above the
// horizon with those the ephemeris puts above 3 degrees. Four satellites in
// view whose almanac has them half an orbit away (mean anomaly + 180
// degrees: the point opposite their true one, under the horizon) make it
// wrong: it is erased and the stored file loses those records. The same run
// with the true almanac keeps the file's records.
TEST_F(HotStartE2e, TrackingErasesAnAlmanacThatContradictsTheEphemerisAndKeepsATrueOne)
{
    struct Case {
        const char* name;
        int corrupted;  // satellites in view given a wrong almanac
        bool erased;
    };
    const Case cases[] = {{"four satellites wrong", 4, true}, {"true almanac", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Seed("tracking.txt"));
        // The satellites in view over the first minute, highest first.
        std::vector<sim::SimSatTruth> inView;
        sim::SimRxTruth rx{};
        for (const sim::SimSatTruth& s : sim::SimTruthAt(sky_->World(), 0.0, &rx)) {
            if (s.elevation > 15.0) inView.push_back(s);
        }
        std::sort(inView.begin(), inView.end(),
                  [](const sim::SimSatTruth& a, const sim::SimSatTruth& b) { return a.elevation > b.elevation; });
        ASSERT_GE(inView.size(), 5u);
        VlAgpsAlmanacCollection seeded{};
        ASSERT_TRUE(StoredAlmanac(&seeded));
        std::vector<int> changed;
        for (int i = 0; i < c.corrupted; ++i) {
            AlmanacData& a = seeded.records[inView[i].prn];
            ASSERT_EQ(a.prn, inView[i].prn);
            constexpr int32_t kHalfCircle = 1 << 23;  // 1 semicircle in 2^-23 sc
            a.m0 = a.m0 > 0 ? a.m0 - kHalfCircle : a.m0 + kHalfCircle;
            changed.push_back(inView[i].prn);
        }
        ASSERT_EQ(VlAidingAlmanacSave(&seeded, "/data/VorLane/online/Almanac.vl", VL_AIDING_FORMAT_VL_BINARY), 0);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(FirstFix(12s)) << "no valid fix";
        // The check runs in the first cycle; the maintenance thread then saves.
        auto stillSeeded = [&]() {
            VlAgpsAlmanacCollection now{};
            if (!StoredAlmanac(&now)) return false;
            for (const sim::SimSatTruth& s : inView) {
                if (!SameRecord(now.records[s.prn], seeded.records[s.prn])) return false;
            }
            return true;
        };
        const auto end = e2e::Clock::now() + (c.erased ? 20s : 8s);
        bool kept = true;
        while (e2e::Clock::now() < end && kept) {
            run_->ReadFor(500ms);
            kept = stillSeeded();
        }
        EXPECT_EQ(!kept, c.erased);
        if (c.erased) {
            VlAgpsAlmanacCollection now{};
            ASSERT_TRUE(StoredAlmanac(&now));
            for (int prn : changed) {
                EXPECT_FALSE(SameRecord(now.records[prn], seeded.records[prn])) << "PRN " << prn;
            }
        }
        // Tracking goes on fixing after the erasure.
        const size_t before = run_->Ggas().size();
        run_->ReadFor(4s);
        int valid = 0;
        const std::vector<e2e::Gga> ggas = run_->Ggas();
        for (size_t i = before; i < ggas.size(); ++i) valid += ggas[i].quality == 1 ? 1 : 0;
        EXPECT_GE(valid, 3);
        int starts = 0;
        for (const e2e::Line& l : run_->Lines()) starts += l.text.rfind("$PVLDS,TRK,", 0) == 0 ? 1 : 0;
        std::printf("e2e figure: %s: stored almanac %s, %d tracking starts\n", c.name, kept ? "kept" : "erased",
                    starts);
        if (HasFailure()) return;
        run_->Stop();
        run_.reset();
    }
}

}  // namespace
