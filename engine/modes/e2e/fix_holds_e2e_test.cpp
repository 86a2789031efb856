// The fix holds: the daemon from an empty root on the simulated chip, and
// started again on the root a run left behind, its NMEA read from the TCP
// channel and checked against the scenario's truth (e2e::Sky, never the
// engine's arithmetic): how soon it fixes, that it keeps the fix second
// after second, how far the fixes lie from the truth, the speed it reports,
// how often it sends its own status sentences. Real time: label "e2e".
// Figures go to standard output ("e2e figure: ..."; "e2e ttff: ..." is the
// restart's, which bench/ttff/run measures).
//
// The test binary is its own daemon: with SKYTRACE_FIX_HOLDS_DAEMON set it
// runs the product's VlDaemonMain untouched, nothing seeded, with the test
// daemon's short waits.
//
// Skies are copies of sim/scenarios' files whose start is the wall clock's
// GPS second, as "start = now" gives, but written down so that the test's
// truth and the chip's agree; each start of the daemon gets its own copy,
// taken on a whole second, so a restarted daemon sees the sky go on (a
// few tens of ms behind the wall clock, as its process starts). The nominal
// constellation is referred to the 2-hour epoch at or before a copy's start:
// a restart across that boundary sees the same elements at a new toe, so
// every satellite elsewhere under a new IODE, not the sky the first run
// saved. The restart tests wait for an epoch with room for both starts.
// The drive is not run by default yet: the engine loses the car at its
// clock's drift ramp (run it with --gtest_also_run_disabled_tests).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#ifndef SKYTRACE_TEST_DAEMON
#define SKYTRACE_TEST_DAEMON "/proc/self/exe"
#endif

#include "engine/core/daemon.h"
#include "engine/modes/e2e/e2e_run.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/os/os_timing.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::Seconds;

constexpr const char* kDaemonSwitch = "SKYTRACE_FIX_HOLDS_DAEMON";
constexpr double kLeapSeconds = 18.0;          // GPS - UTC in the nominal sky's UTC parameters
constexpr double kKnot = 1852.0 / 3600.0;      // m/s
constexpr int64_t kNominalEpochS = 7200;       // the nominal constellation's toe grid

// ---- The daemon side ----

int RunDaemon()
{
    gVlDaemonWaits = {.pollUs = 200000, .pollStepUs = 20000, .exitSleepUs = 100000, .stopWaitUs = 10000000};
    VlOsWaitSet(VL_OS_WAIT_THREAD_STOP_US, 3000000);
    VlOsWaitSet(VL_OS_WAIT_JOBS_LIMIT_US, 3000000);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    VlModesInstall();
    return VlDaemonMain();
}

// ---- Skies ----

// Waits for the next whole second of the wall clock (and 20 ms), then gives
// its GPS time: a sky starting then is the wall clock's to a few tens of ms.
int64_t GpsNowOnTheSecond()
{
    const auto now = std::chrono::system_clock::now();
    const auto next = std::chrono::ceil<std::chrono::seconds>(now) + 20ms;
    std::this_thread::sleep_until(next);
    return sim::SimGpsNow();
}

// A copy of a file of sim/scenarios starting now.
std::string SkyNow(const char* name, const char* tag)
{
    return e2e::ScenarioStartingAt(std::string(SKYTRACE_SIM_SCENARIOS) + "/" + name, GpsNowOnTheSecond(), tag);
}

// Waits until the nominal constellation's epoch has `needS` left.
void WaitForRoomInTheEpoch(int64_t needS)
{
    const int64_t left = kNominalEpochS - sim::SimGpsNow() % kNominalEpochS;
    if (left >= needS) return;
    std::printf("e2e figure: waiting %lld s for the next 2-hour epoch of the nominal sky\n",
                static_cast<long long>(left + 2));
    std::this_thread::sleep_for(std::chrono::seconds(left + 2));
}

// GPS seconds since the sky's start of a UTC time of day (a GGA's or RMC's).
double GpsOfUtc(const e2e::Sky& sky, double utcSecondOfDay)
{
    const double startUtc = std::fmod(static_cast<double>(sky.Scenario().startWhole) - kLeapSeconds, 86400.0);
    return std::remainder(utcSecondOfDay - startUtc, 86400.0);
}

double ErrorHorizontal(const e2e::Gga& g, const sim::SimRxTruth& truth)
{
    double n = 0, e = 0;
    e2e::NorthEast(truth.lat, truth.lon, g.lat, g.lon, &n, &e);
    return std::hypot(n, e);
}

// The truth's speed over the ground (m/s): its velocity less the local up.
double GroundSpeed(const sim::SimRxTruth& t)
{
    const double lat = t.lat * std::numbers::pi / 180.0, lon = t.lon * std::numbers::pi / 180.0;
    const double up[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    const double v2 = t.vel[0] * t.vel[0] + t.vel[1] * t.vel[1] + t.vel[2] * t.vel[2];
    const double vu = t.vel[0] * up[0] + t.vel[1] * up[1] + t.vel[2] * up[2];
    return std::sqrt(std::max(0.0, v2 - vu * vu));
}

// ---- Metrics ----

// The value below which a share p of the values lie (nearest rank).
double Quantile(std::vector<double> v, double p)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

bool Valid(const e2e::Gga& g)
{
    return g.quality >= 1;
}

// The seconds after a first fix that hold a valid fix: one slot for each
// second of the fixes' own time (a client's second), from the first fix's.
// A valid sentence that arrived more than 2.5 s after the one before it does
// not hold its second either: the client waited for it.
struct Hold {
    int slots = 0;
    int valid = 0;
    int cuts = 0;         // runs of slots without a valid fix
    int longestCutS = 0;
    double Share() const { return slots > 0 ? static_cast<double>(valid) / slots : 0.0; }
};

Hold HoldAfter(const std::vector<e2e::Gga>& ggas, Clock::time_point first, int slots)
{
    std::vector<bool> seen(static_cast<size_t>(std::max(slots, 0)), false);
    double firstSecond = -1;
    Clock::time_point last = first;
    for (const e2e::Gga& g : ggas) {
        if (!Valid(g) || g.at < first) continue;
        if (firstSecond < 0) firstSecond = g.utcSecondOfDay;
        const double k = std::remainder(g.utcSecondOfDay - firstSecond, 86400.0);
        const bool prompt = Seconds(g.at - last) <= 2.5;
        last = g.at;
        if (prompt && k >= 0 && k < slots) seen[static_cast<size_t>(k)] = true;
    }
    Hold h;
    h.slots = slots;
    int cut = 0;
    for (bool s : seen) {
        h.valid += s ? 1 : 0;
        cut = s ? 0 : cut + 1;
        if (cut == 1) ++h.cuts;
        h.longestCutS = std::max(h.longestCutS, cut);
    }
    return h;
}

// The most own status sentences that arrived within any 100 ms.
int MostStatusesIn100Ms(const std::vector<e2e::Line>& lines)
{
    std::vector<Clock::time_point> at;
    for (const e2e::Line& l : lines) {
        if (l.text.rfind("$PVLDS,", 0) == 0) at.push_back(l.at);
    }
    int most = 0;
    for (size_t i = 0, j = 0; j < at.size(); ++j) {
        while (at[j] - at[i] >= 100ms) ++i;
        most = std::max(most, static_cast<int>(j - i + 1));
    }
    return most;
}

std::vector<e2e::Gga> ValidFrom(const std::vector<e2e::Gga>& ggas, Clock::time_point first)
{
    std::vector<e2e::Gga> out;
    for (const e2e::Gga& g : ggas) {
        if (Valid(g) && g.at >= first) out.push_back(g);
    }
    return out;
}

// ---- The runs ----

class FixHoldsE2e : public ::testing::Test {
protected:
    void TearDown() override
    {
        run_.Stop();
        if (HasFailure()) {
            if (!earlier_.empty()) std::printf("---- the first start ----\n%s\n", earlier_.c_str());
            std::printf("---- the last start ----\n%s\n", run_.Diagnosis(true, 40000).c_str());
        }
    }
    // Starts the daemon on the root under a sky copied now; its truth in sky_.
    void StartOn(const char* scenario, const char* tag)
    {
        const std::string path = SkyNow(scenario, tag);
        ASSERT_FALSE(path.empty()) << "cannot copy " << scenario;
        sky_ = std::make_unique<e2e::Sky>(path);
        ASSERT_TRUE(sky_->Ok()) << sky_->Why();
        ASSERT_TRUE(run_.Start(path)) << run_.Err();
    }
    // Ends the running start with Ctrl-C, as a user does; keeps its diagnosis.
    void StopWithCtrlC()
    {
        EXPECT_EQ(run_.Stop(SIGINT), 0) << "the daemon's exit status after SIGINT";
        earlier_ = run_.Diagnosis(true, 30000);
    }
    struct ColdCase {
        const char* scenario;  // in sim/scenarios
        int runS;              // from the daemon's start
        bool moving;           // the speed against the truth's, else near zero
    };
    void ColdStartHolds(const ColdCase& c);

    e2e::RootRun run_{kDaemonSwitch};
    std::unique_ptr<e2e::Sky> sky_;
    std::string earlier_;
};

// From an empty root: the first fix, then a fix every second on the truth.
// Bounds: 45 s to the first fix leaves about 10 s over the 30-40 s the
// search, the time from the bits and a frame of ephemeris download take on
// these skies; 99% of the seconds lets through a second or two lost in ten
// minutes, not a cut; 5 m median and 10 m at the 95th percentile are what
// code-phase fixes on 8 or more satellites under the sky's modelled
// atmosphere give once the filter has settled; a static receiver's speed
// stays under 0.5 kn (0.26 m/s) but for a rare noisy fix; the engine sends
// at most two status sentences together (a mode's end and the next's start).
void FixHoldsE2e::ColdStartHolds(const ColdCase& c)
{
    ASSERT_NO_FATAL_FAILURE(StartOn(c.scenario, "cold"));
    e2e::NmeaChannel& nmea = run_.Nmea();
    const auto end = run_.Started() + std::chrono::seconds(c.runS);
    e2e::Gga first;
    const bool fixed = nmea.FirstFix(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()), &first);
    if (fixed) nmea.ReadFor(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    run_.Stop(SIGINT);
    ASSERT_TRUE(fixed) << "no valid fix in " << c.runS << " s";

    const double ttff = Seconds(first.at - run_.Started());
    const Hold hold = HoldAfter(nmea.Ggas(), first.at, static_cast<int>(Seconds(end - first.at)));
    std::vector<double> errors;
    int fewSats = 0, leastSats = 99, reckoned = 0;
    for (const e2e::Gga& g : ValidFrom(nmea.Ggas(), first.at)) {
        errors.push_back(ErrorHorizontal(g, sky_->ReceiverAtGps(GpsOfUtc(*sky_, g.utcSecondOfDay))));
        fewSats += g.sats < 4 ? 1 : 0;
        leastSats = std::min(leastSats, g.sats);
        reckoned += g.quality == 6 ? 1 : 0;
    }
    std::printf("e2e figure: %s: first fix %.1f s after the start; a valid fix in %d of %d s after it (%.1f%%), "
                "%d cuts, the longest %d s\n",
                c.scenario, ttff, hold.valid, hold.slots, 100.0 * hold.Share(), hold.cuts, hold.longestCutS);
    std::printf("e2e figure: %s: %zu valid fixes, horizontal error median %.2f m, 95th percentile %.2f m, "
                "fewest satellites %d\n",
                c.scenario, errors.size(), Quantile(errors, 0.5), Quantile(errors, 0.95), leastSats);
    EXPECT_LE(ttff, 45.0);
    EXPECT_GE(hold.Share(), 0.99);
    EXPECT_LE(Quantile(errors, 0.5), 5.0);
    EXPECT_LE(Quantile(errors, 0.95), 10.0);
    // GGA carries no held-altitude mark: a valid fix is a 3-D one.
    EXPECT_EQ(fewSats, 0) << "valid fixes with fewer than 4 satellites, the fewest " << leastSats << "; "
                          << reckoned << " valid fixes dead-reckoned (quality 6)";

    int speeds = 0, good = 0;
    double worst = 0;
    for (const e2e::Rmc& r : nmea.Rmcs()) {
        if (!r.valid || r.at < first.at) continue;
        const double truth = GroundSpeed(sky_->ReceiverAtGps(GpsOfUtc(*sky_, r.utcSecondOfDay)));
        const double off = c.moving ? std::fabs(r.speedKnots * kKnot - truth) : r.speedKnots;
        if (c.moving && truth <= 1.0) continue;
        ++speeds;
        good += off < (c.moving ? 1.0 : 0.5) ? 1 : 0;
        worst = std::max(worst, off);
    }
    const double share = speeds > 0 ? static_cast<double>(good) / speeds : 0.0;
    std::printf("e2e figure: %s: speed %s in %d of %d fixes (%.1f%%), worst %.2f %s\n", c.scenario,
                c.moving ? "within 1 m/s of the truth's" : "under 0.5 kn", good, speeds, 100.0 * share, worst,
                c.moving ? "m/s off" : "kn");
    EXPECT_GE(speeds, c.moving ? 20 : 100) << "too few fixes to judge the speed";
    EXPECT_GE(share, 0.95);

    const int statuses = MostStatusesIn100Ms(nmea.Lines());
    std::printf("e2e figure: %s: at most %d status sentences in 100 ms\n", c.scenario, statuses);
    EXPECT_LE(statuses, 2);
}

TEST_F(FixHoldsE2e, ColdStartFixesWithinFortyFiveSecondsAndHoldsTenMinutesOnTheTruth)
{
    ColdStartHolds({.scenario = "default.txt", .runS = 600, .moving = false});
}

// The drive ends about 97 s after the start (876 m at 15 m/s, a turn and
// 876 m at 25 m/s, braking at 3 m/s2) and the first fix comes after 30-40 s:
// three minutes hold a minute of driving, the stop and a minute and a half
// parked. The 5% of fixes the speed may miss cover the filter's few seconds
// at the legs' speed changes.
TEST_F(FixHoldsE2e, ColdStartOnADriveFollowsTheTruthsSpeedAndHolds)
{
    ColdStartHolds({.scenario = "drive.txt", .runS = 180, .moving = true});
}

// Ten minutes before the end of a GPS week (sim/scenarios/week-end.txt, a
// fixed start, not the wall clock's): the cold start fixes and tracks on
// across the week's end. GGA's time of day cannot show a fix a week (or a
// day) off; RMC's date can: every valid RMC carries the truth's UTC date of
// its time of day, which turns to the next day 18 s after the week's end.
TEST_F(FixHoldsE2e, ColdStartTracksAcrossTheWeeksEndWithTheRightDates)
{
    const std::string path = std::string(SKYTRACE_SIM_SCENARIOS) + "/week-end.txt";
    sky_ = std::make_unique<e2e::Sky>(path);
    ASSERT_TRUE(sky_->Ok()) << sky_->Why();
    const int64_t toWeekEnd = sim::kSecondsPerWeek - sky_->Scenario().startWhole % sim::kSecondsPerWeek;
    ASSERT_EQ(toWeekEnd, 600);
    ASSERT_TRUE(run_.Start(path)) << run_.Err();
    e2e::NmeaChannel& nmea = run_.Nmea();
    const auto end = run_.Started() + std::chrono::seconds(toWeekEnd + 120);
    e2e::Gga first;
    const bool fixed = nmea.FirstFix(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()), &first);
    if (fixed) nmea.ReadFor(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    run_.Stop(SIGINT);
    ASSERT_TRUE(fixed) << "no valid fix";

    const Hold hold = HoldAfter(nmea.Ggas(), first.at, static_cast<int>(Seconds(end - first.at)));
    std::vector<double> errors;
    for (const e2e::Gga& g : ValidFrom(nmea.Ggas(), first.at)) {
        errors.push_back(ErrorHorizontal(g, sky_->ReceiverAtGps(GpsOfUtc(*sky_, g.utcSecondOfDay))));
    }
    // The truth's date: the GPS epoch's day plus the whole UTC days to the fix.
    const std::chrono::sys_days gpsEpoch = std::chrono::year{1980} / 1 / 6;
    int dated = 0, wrongDates = 0, nextDay = 0;
    std::string firstWrong;
    for (const e2e::Line& l : nmea.Lines()) {
        e2e::Rmc r;
        if (!e2e::ParseRmc(l, &r) || !r.valid) continue;
        const std::vector<std::string> f = e2e::Fields(l.text);
        const double utc = static_cast<double>(sky_->Scenario().startWhole) + GpsOfUtc(*sky_, r.utcSecondOfDay) -
                           kLeapSeconds;
        const std::chrono::year_month_day day{gpsEpoch +
                                              std::chrono::days{static_cast<int64_t>(std::floor(utc / 86400.0))}};
        char want[16];
        std::snprintf(want, sizeof want, "%02u%02u%02d", static_cast<unsigned>(day.day()),
                      static_cast<unsigned>(day.month()), static_cast<int>(day.year()) % 100);
        ++dated;
        nextDay += std::string(want) == "030127" ? 1 : 0;
        if (f.size() > 9 && f[9] == want) continue;
        if (wrongDates++ == 0) firstWrong = l.text + " (the truth's date " + want + ")";
    }
    std::printf("e2e figure: week's end: first fix %.1f s after the start; a valid fix in %d of %d s after it "
                "(%.1f%%), the longest cut %d s; horizontal error median %.2f m; %d of %d dates wrong\n",
                Seconds(first.at - run_.Started()), hold.valid, hold.slots, 100.0 * hold.Share(), hold.longestCutS,
                Quantile(errors, 0.5), wrongDates, dated);
    EXPECT_GE(hold.Share(), 0.99);
    EXPECT_LE(Quantile(errors, 0.95), 10.0);
    EXPECT_GE(nextDay, 60) << "the run did not track into the next UTC day";
    EXPECT_EQ(wrongDates, 0) << "the first: " << firstWrong;
}

// A cold start run until it has tracked for 60 s (its saved files then hold
// the ephemerides, the position, the time and the drift), stopped with
// Ctrl-C, then started again on the same root: 10 s to the first fix is a
// start from stored ephemerides on a sky whose time goes on, well short of
// a search. The restart's read goes past the bound to tell late from never.
TEST_F(FixHoldsE2e, RestartAfterTrackingFixesWithinTenSeconds)
{
    constexpr auto kFirstFixBound = 90s;   // twice the cold start's: this start only prepares the root
    constexpr auto kTrackBound = 150s;     // after its first fix; 60 s of fixes, lost seconds aside
    constexpr auto kRestartBound = 90s;
    constexpr int kTrackedS = 60;
    WaitForRoomInTheEpoch(90 + 150 + 30 + 90 + 10);

    ASSERT_NO_FATAL_FAILURE(StartOn("default.txt", "first"));
    e2e::Gga first;
    ASSERT_TRUE(run_.Nmea().FirstFix(kFirstFixBound, &first)) << "the first start did not fix";
    // Tracked: valid fixes from the tracking mode's start on (its "TRK"
    // status), not the start mode's fixes before it.
    auto tracked = [&first](const std::vector<e2e::Line>& lines) {
        int n = 0;
        bool tracking = false;
        for (const e2e::Line& l : lines) {
            if (l.at < first.at) continue;
            tracking = tracking || l.text.rfind("$PVLDS,TRK,", 0) == 0;
            e2e::Gga g;
            n += tracking && e2e::ParseGga(l, &g) && Valid(g) ? 1 : 0;
        }
        return n >= kTrackedS;
    };
    const bool trackedEnough = run_.Nmea().ReadUntil(kTrackBound, tracked);
    const double trackedFor = Seconds(Clock::now() - first.at);
    std::printf("e2e figure: first start fixed %.1f s after its start, %s tracked 60 s %.1f s after that\n",
                Seconds(first.at - run_.Started()), trackedEnough ? "had" : "had not", trackedFor);
    EXPECT_TRUE(trackedEnough) << "the first start tracked fewer than 60 valid fixes in "
                               << Seconds(kTrackBound) << " s after its first fix";
    ASSERT_NO_FATAL_FAILURE(StopWithCtrlC());

    ASSERT_NO_FATAL_FAILURE(StartOn("default.txt", "second"));
    e2e::Gga again;
    const bool fixed = run_.Nmea().FirstFix(kRestartBound, &again);
    ASSERT_TRUE(fixed) << "the restart did not fix in " << Seconds(kRestartBound) << " s";
    const double ttff = Seconds(again.at - run_.Started());
    const double error = ErrorHorizontal(again, sky_->ReceiverAtGps(GpsOfUtc(*sky_, again.utcSecondOfDay)));
    std::printf("e2e ttff: %.2f s\n", ttff);
    std::printf("e2e figure: restart's first fix %.1f m from the truth, %d satellites\n", error, again.sats);
    EXPECT_LE(ttff, 10.0);
    // One fix from a few seconds of measurements, before the filter settles.
    EXPECT_LT(error, 30.0);
    EXPECT_GE(again.sats, 4);
}

// A cold start stopped about 2 s after its first fix, before tracking saved
// much: the restart on its root still fixes, and then keeps the fix, no
// second cut: every one of 90 seconds (99% of 90 leaves none out). Its first
// fix may need a download again, so twice the cold start's 45 s.
TEST_F(FixHoldsE2e, RestartFromARootStoppedJustAfterTheFirstFixFixesAndHolds)
{
    constexpr auto kFirstFixBound = 90s;
    constexpr auto kRestartBound = 90s;
    constexpr int kHoldS = 90;
    WaitForRoomInTheEpoch(90 + 2 + 30 + 90 + kHoldS + 10);

    ASSERT_NO_FATAL_FAILURE(StartOn("default.txt", "first"));
    e2e::Gga first;
    ASSERT_TRUE(run_.Nmea().FirstFix(kFirstFixBound, &first)) << "the first start did not fix";
    run_.Nmea().ReadFor(2s);
    std::printf("e2e figure: first start fixed %.1f s after its start, stopped %.1f s after that\n",
                Seconds(first.at - run_.Started()), Seconds(Clock::now() - first.at));
    ASSERT_NO_FATAL_FAILURE(StopWithCtrlC());

    ASSERT_NO_FATAL_FAILURE(StartOn("default.txt", "second"));
    e2e::Gga again;
    ASSERT_TRUE(run_.Nmea().FirstFix(kRestartBound, &again))
        << "the restart did not fix in " << Seconds(kRestartBound) << " s";
    run_.Nmea().ReadFor(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(kHoldS + 1) - (Clock::now() - again.at)));
    const Hold hold = HoldAfter(run_.Nmea().Ggas(), again.at, kHoldS);
    std::printf("e2e figure: restart fixed %.1f s after its start; a valid fix in %d of %d s after it, %d cuts, "
                "the longest %d s\n",
                Seconds(again.at - run_.Started()), hold.valid, hold.slots, hold.cuts, hold.longestCutS);
    EXPECT_GE(hold.Share(), 0.99);
}

}  // namespace

int main(int argc, char** argv)
{
    if (std::getenv(kDaemonSwitch) != nullptr) std::exit(RunDaemon());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
