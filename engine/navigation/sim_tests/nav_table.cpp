// The navigation manager on the simulated sky, epoch by epoch: one row per
// situation, each with its limits. Truth comes from the scenario; the fixes
// are judged against it, never against the engine's own arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "engine/navigation/sim_tests/nav_sky.h"

namespace {

using navsky::kC;

const std::string kScenario = std::string(NAV_SIM_SCENARIOS) + "/nav-table.txt";

struct EpochResult {
    double t;
    int32_t rc;
    NavFixRecord fix;
    navsky::Truth truth;
    double horizontalError;  // m
    double verticalError;    // m, fix minus truth
    double error3d;
    double speed;     // m/s, horizontal of the fix
    double standing;  // the context's standing flag after the epoch
    int16_t altHold;  // the context's altitude hold after the epoch
    uint32_t statusWord;
    bool valid;  // status 0
};

// Errors of a fix against the truth, in the truth's local frame.
void Judge(const navsky::Truth& truth, EpochResult* r)
{
    r->valid = r->fix.status == NAV_FIX_STATUS_VALID;
    const double d[3] = {r->fix.ecefX - truth.ecef[0], r->fix.ecefY - truth.ecef[1], r->fix.ecefZ - truth.ecef[2]};
    double neu[3];
    navsky::LocalOfEcef(d, truth.lla[0] * std::numbers::pi / 180.0, truth.lla[1] * std::numbers::pi / 180.0, neu);
    const double n = neu[0], e = neu[1], u = neu[2];
    r->horizontalError = std::hypot(n, e);
    r->verticalError = u;
    r->error3d = std::sqrt(n * n + e * e + u * u);
    r->speed = std::hypot(r->fix.velNorth, r->fix.velEast);
}

// Heading difference in degrees, folded into [0, 180].
double HeadingError(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

struct RunSpec {
    // Per epoch: which satellites the records hold, and a change of the
    // records before they are formed (blunders); an empty set for none.
    std::function<void(double t, std::vector<navsky::Observation>*)> shape;
    // Per epoch: the set's time (for time faults), after the records are formed.
    std::function<void(double t, RawResults*)> stamp;
    uint32_t platformType = 0;
    navsky::NoiseModel noise;
    uint64_t seed = 1;
};

std::vector<EpochResult> Drive(navsky::Sky& sky, int epochs, const RunSpec& run)
{
    navsky::Runner runner;
    const navsky::Truth t0 = sky.TruthAt(0.0);
    // The seed position of a warm receiver: 50 m off.
    const double origin[3] = {t0.ecef[0] + 30.0, t0.ecef[1] - 30.0, t0.ecef[2] + 25.0};
    EXPECT_GE(
        runner.Start(sky.Prediction(), origin, t0.clockDrift * kC, run.platformType, static_cast<int16_t>(t0.lla[2])),
        0);
    std::mt19937_64 rng(run.seed);
    std::vector<EpochResult> out;
    for (int k = 0; k < epochs; ++k) {
        const double t = k;
        std::vector<navsky::Observation> obs = sky.Observe(t);
        if (run.shape) run.shape(t, &obs);
        RawResults set;
        sky.Measure(t, obs, run.noise, &rng, &set);
        if (run.stamp) run.stamp(t, &set);
        EpochResult r = {};
        r.t = t;
        r.rc = runner.Epoch(set, &r.fix);
        r.truth = sky.TruthAt(t);
        Judge(r.truth, &r);
        r.standing = runner.Context()->standingFlag;
        r.altHold = runner.Context()->altHold;
        r.statusWord = runner.StatusWord();
        out.push_back(r);
    }
    return out;
}

// The n highest satellites of the first epoch, kept for the whole run.
std::vector<int> Highest(navsky::Sky& sky, size_t n)
{
    std::vector<navsky::Observation> obs = sky.Observe(0.0);
    std::sort(obs.begin(), obs.end(), [](const auto& a, const auto& b) { return a.elevationDeg > b.elevationDeg; });
    std::vector<int> prns;
    for (size_t i = 0; i < obs.size() && i < n; ++i) prns.push_back(obs[i].prn);
    return prns;
}

void Keep(const std::vector<int>& prns, std::vector<navsky::Observation>* obs)
{
    obs->erase(std::remove_if(obs->begin(), obs->end(),
                              [&](const navsky::Observation& o) {
                                  return std::find(prns.begin(), prns.end(), o.prn) == prns.end();
                              }),
               obs->end());
}

double Rms(const std::vector<double>& v)
{
    double s = 0.0;
    for (double x : v) s += x * x;
    return v.empty() ? 0.0 : std::sqrt(s / v.size());
}

TEST(NavigationTable, StaticEightSatellites)
{
    navsky::Sky sky;
    ASSERT_TRUE(sky.Open(kScenario));
    const std::vector<int> prns = Highest(sky, 8);
    ASSERT_EQ(prns.size(), 8u);
    RunSpec run;
    run.shape = [&](double, std::vector<navsky::Observation>* obs) { Keep(prns, obs); };
    const std::vector<EpochResult> r = Drive(sky, 300, run);
    int firstStanding = -1, notValid = 0, moving = 0, within = 0, judged = 0;
    std::vector<double> horizontal;
    for (size_t k = 0; k < r.size(); ++k) {
        if (r[k].fix.status != NAV_FIX_STATUS_VALID) ++notValid;
        if (firstStanding < 0 && r[k].standing > 0.0) firstStanding = static_cast<int>(k);
        // The standstill detector needs its epochs; from then on the velocity is held at zero.
        if (firstStanding >= 0 && (r[k].fix.velNorth != 0.0 || r[k].fix.velEast != 0.0 || r[k].fix.velUp != 0.0))
            ++moving;
        if (k >= 30) {
            horizontal.push_back(r[k].horizontalError);
            ++judged;
            if (r[k].horizontalError <= 2.0 * r[k].fix.accuracyHorizontal) ++within;
        }
    }
    EXPECT_EQ(notValid, 0) << "epochs without status 0";
    EXPECT_GE(firstStanding, 0) << "standing never engaged";
    EXPECT_LE(firstStanding, 30) << "standing engaged late";
    EXPECT_EQ(moving, 0) << "epochs with a velocity once standing";
    EXPECT_LT(Rms(horizontal), 3.0) << "horizontal RMS after 30 epochs (5 m range noise)";
    std::printf("static: standing from epoch %d, horizontal RMS %.2f m, %d of %d within twice the accuracy\n",
                firstStanding, Rms(horizontal), within, judged);
    EXPECT_GE(within, 0.9 * judged) << "errors within twice the horizontal accuracy: " << within << " of " << judged;
}

// East at 15 m/s, a 90-degree curve, on, a stop of 30 s, a restart. The
// curve (2 degrees per second) and the braking and starting (1 m/s^2) are a
// road's; the fix's heading follows the drive smoothing, which lags about
// one epoch, so sharper manoeuvres are judged by their own numbers.
std::vector<navsky::Leg> DriveProfile()
{
    return {{0.0, 15.0, 0.0}, {60.0, 15.0, 0.0}, {45.0, 15.0, 2.0}, {30.0, 15.0, 0.0},
            {15.0, 0.0, 0.0}, {30.0, 0.0, 0.0},  {15.0, 15.0, 0.0}, {40.0, 15.0, 0.0}};
}
constexpr double kStopStart = 150.0, kStopEnd = 180.0;

TEST(NavigationTable, DriveTurnStopRestart)
{
    navsky::Sky sky;
    ASSERT_TRUE(sky.Open(kScenario));
    sky.SetMotion(90.0, DriveProfile());
    RunSpec run;
    run.platformType = 2;
    const std::vector<EpochResult> r = Drive(sky, 235, run);
    double worstSpeed = 0.0, worstHeading = 0.0, worstStopSpeed = 0.0, worstStopMove = 0.0;
    int notStanding = 0, invalid = 0;
    const EpochResult* held = nullptr;
    for (const EpochResult& e : r) {
        if (!e.valid) ++invalid;
        if (e.t > 15.0 && e.truth.speed > 5.0 && e.valid) {
            worstSpeed = std::max(worstSpeed, std::fabs(e.speed - e.truth.speed));
            worstHeading = std::max(worstHeading, HeadingError(e.fix.heading, e.truth.headingDeg));
        }
        // The stop, once the receiver has come to rest for a few epochs.
        if (e.t >= kStopStart + 5.0 && e.t < kStopEnd) {
            if (!(e.standing > 0.0)) ++notStanding;
            if (!e.valid) continue;
            worstStopSpeed = std::max(worstStopSpeed, std::hypot(e.speed, e.fix.velUp));
            if (held == nullptr) held = &e;
            const double d[3] = {e.fix.ecefX - held->fix.ecefX, e.fix.ecefY - held->fix.ecefY,
                                 e.fix.ecefZ - held->fix.ecefZ};
            worstStopMove = std::max(worstStopMove, navsky::Norm(d));
        }
    }
    EXPECT_EQ(invalid, 0) << "epochs without a fix";
    EXPECT_LT(worstSpeed, 0.3) << "speed error above 5 m/s after epoch 15";
    std::printf("drive: worst speed error %.3f m/s, worst heading error %.2f deg\n", worstSpeed, worstHeading);
    EXPECT_LT(worstHeading, 3.0) << "heading error (degrees) above 5 m/s after epoch 15";
    EXPECT_EQ(worstStopSpeed, 0.0) << "velocity during the stop";
    EXPECT_EQ(notStanding, 0) << "stop epochs without standing";
    EXPECT_LT(worstStopMove, 0.01) << "the held position moved during the stop (m)";
}

// Manoeuvres no road allows: a 90-degree corner taken in one second and a
// stop from 15 m/s in no time. Most rows fail the velocity gates at the
// corner, so the velocity filter has to recover through the regression over
// the history; then it must follow the truth again, and the stop must end in
// a held standstill, not in the velocity it had before.
TEST(NavigationTable, SharpCornerAndSuddenStop)
{
    navsky::Sky sky;
    ASSERT_TRUE(sky.Open(kScenario));
    constexpr double kCorner = 60.0, kStop = 121.0, kEnd = 180.0;
    sky.SetMotion(90.0, {{0.0, 15.0, 0.0},
                         {kCorner, 15.0, 0.0},
                         {1.0, 15.0, 90.0},
                         {kStop - kCorner - 1.0, 15.0, 0.0},
                         {0.0, 0.0, 0.0},
                         {kEnd - kStop, 0.0, 0.0}});
    RunSpec run;
    run.platformType = 2;
    const std::vector<EpochResult> r = Drive(sky, static_cast<int>(kEnd), run);
    double worstVelocity = 0.0, worstStopSpeed = 0.0;
    int invalid = 0, notStanding = 0, firstStanding = -1;
    for (const EpochResult& e : r) {
        if (!e.valid) ++invalid;
        // Moving, away from the manoeuvres by a few epochs: the fix's velocity against the truth.
        const bool settled = (e.t >= 5.0 && e.t < kCorner) || (e.t >= kCorner + 6.0 && e.t < kStop);
        if (settled && e.valid)
            worstVelocity = std::max(worstVelocity,
                                     std::hypot(e.fix.velNorth - e.truth.velNeu[0], e.fix.velEast - e.truth.velNeu[1]));
        if (e.t >= kStop && firstStanding < 0 && e.standing > 0.0) firstStanding = static_cast<int>(e.t - kStop);
        if (e.t >= kStop + 8.0) {
            if (!(e.standing > 0.0)) ++notStanding;
            if (e.valid) worstStopSpeed = std::max(worstStopSpeed, std::hypot(e.speed, e.fix.velUp));
        }
    }
    std::printf("sharp manoeuvres: worst velocity error %.3f m/s, standing %d s after the stop\n", worstVelocity,
                firstStanding);
    EXPECT_EQ(invalid, 0) << "epochs without a fix";
    EXPECT_LT(worstVelocity, 0.5) << "velocity error (m/s) once the corner is some epochs behind";
    EXPECT_GE(firstStanding, 0) << "standing never engaged after the stop";
    EXPECT_LE(firstStanding, 8) << "standing engaged late (s after the stop)";
    EXPECT_EQ(notStanding, 0) << "stop epochs without standing";
    EXPECT_EQ(worstStopSpeed, 0.0) << "velocity during the stop (m/s)";
}

// Driving at 10 m/s north, six satellites, then the three highest for
// 120 s, then six again; climbRate: the road's climb during the three.
std::vector<EpochResult> ThreeBetweenSix(double climbRate)
{
    navsky::Sky sky;
    EXPECT_TRUE(sky.Open(kScenario));
    sky.SetMotion(0.0, {{0.0, 10.0, 0.0}, {60.0, 10.0, 0.0}, {120.0, 10.0, 0.0, climbRate}, {120.0, 10.0, 0.0}});
    const std::vector<int> six = Highest(sky, 6);
    EXPECT_EQ(six.size(), 6u);
    const std::vector<int> three(six.begin(), six.begin() + std::min<size_t>(3, six.size()));
    RunSpec run;
    run.shape = [&](double t, std::vector<navsky::Observation>* obs) {
        Keep(t >= 60.0 && t < 180.0 ? three : six, obs);
    };
    return Drive(sky, 300, run);
}

// On a level road the held altitude is right: the hold engages and the
// three satellites keep the horizontal position.
TEST(NavigationTable, ThreeSatellitesBetweenSix)
{
    const std::vector<EpochResult> r = ThreeBetweenSix(0.0);
    int holdEpochs = 0, invalid = 0;
    double worstHorizontal = 0.0;
    for (const EpochResult& e : r) {
        if (!e.valid) ++invalid;
        if (e.t >= 65.0 && e.t < 180.0) {
            if (e.altHold != 0) ++holdEpochs;
            if (e.valid) worstHorizontal = std::max(worstHorizontal, e.horizontalError);
        }
    }
    EXPECT_EQ(invalid, 0) << "epochs without a fix";
    EXPECT_GT(holdEpochs, 100) << "epochs with the altitude hold of 115";
    EXPECT_LT(worstHorizontal, 30.0) << "horizontal error on three satellites (m)";
    std::printf("three satellites: %d hold epochs, worst horizontal %.1f m\n", holdEpochs, worstHorizontal);
}

// The road climbs 80 m while the altitude is held, which the hold cannot
// follow: the altitude error builds and is corrected once six are back.
TEST(NavigationTable, AnAltitudeErrorBuiltOnThreeSatellitesIsCorrected)
{
    const std::vector<EpochResult> r = ThreeBetweenSix(80.0 / 120.0);
    int invalid = 0, endFixes = 0;
    double endVertical = 0.0, worstVerticalAtSwitch = 0.0;
    for (const EpochResult& e : r) {
        if (!e.valid) ++invalid;
        if (e.t >= 175.0 && e.t < 180.0)
            worstVerticalAtSwitch = std::max(worstVerticalAtSwitch, std::fabs(e.verticalError));
        if (e.valid && e.t >= 280.0) ++endFixes;
        if (e.valid && e.t >= 280.0) endVertical = std::max(endVertical, std::fabs(e.verticalError));
    }
    EXPECT_EQ(invalid, 0) << "epochs without a fix";
    EXPECT_GT(worstVerticalAtSwitch, 40.0) << "the climb did not build an altitude error on three satellites";
    EXPECT_EQ(endFixes, 20) << "fixes in the last 20 epochs";
    EXPECT_LT(endVertical, 25.0) << "altitude error 100 s after six satellites returned (m)";
    std::printf("altitude error: %.1f m at the switch, at most %.1f m in the last 20 epochs\n", worstVerticalAtSwitch,
                endVertical);
}

// The static base of the fault rows: 8 satellites, 120 s.
struct FaultRow {
    const char* name;
    int epochs;
    int startWeek;
    double startTow;
    std::function<void(double, std::vector<navsky::Observation>*)> shape;
    std::function<void(double, RawResults*)> stamp;
    std::function<void(const std::vector<EpochResult>&)> check;
};

TEST(NavigationTable, Faults)
{
    const FaultRow rows[] = {
        {"a satellite 1000 m off", 120, 0, 0.0,
         [](double t, std::vector<navsky::Observation>* obs) {
             if (t >= 40.0 && t < 80.0 && !obs->empty()) (*obs)[0].pseudorange += 1000.0;
         },
         nullptr,
         [](const std::vector<EpochResult>& r) {
             double worst = 0.0;
             int invalid = 0;
             for (const EpochResult& e : r) {
                 if (e.t < 40.0 || e.t >= 80.0) continue;
                 if (!e.valid) ++invalid;
                 if (e.valid) worst = std::max(worst, e.error3d);
             }
             EXPECT_EQ(invalid, 0) << "epochs without a fix during the blunder";
             EXPECT_LT(worst, 15.0) << "3-D error with the blunder (m)";
             std::printf("blunder: worst 3-D error %.1f m\n", worst);
         }},
        // A receiver clock that jumps by 1 ms moves the time tag by 1 ms; the
        // code phases, taken modulo one millisecond of light, do not change.
        // The engine then sees each range move only by its rate times 1 ms
        // (see the test below), far inside the noise and the 3 km median
        // innovation a clock jump needs: nothing can flag it, and the
        // position must not step.
        {"a 1 ms clock jump", 120, 0, 0.0, nullptr,
         [](double t, RawResults* set) {
             if (t >= 60.0) VlTimeAdd(&set->time, 1e-3);
         },
         [](const std::vector<EpochResult>& r) {
             double worstJump = 0.0;
             for (size_t k = 1; k < r.size(); ++k) {
                 if (r[k].t >= 60.0 && r[k].valid && r[k - 1].valid) {
                     const double d[3] = {r[k].fix.ecefX - r[k - 1].fix.ecefX, r[k].fix.ecefY - r[k - 1].fix.ecefY,
                                          r[k].fix.ecefZ - r[k - 1].fix.ecefZ};
                     worstJump = std::max(worstJump, navsky::Norm(d));
                 }
             }
             EXPECT_LT(worstJump, 10.0) << "position step after the clock jump (m)";
             std::printf("clock jump: largest step %.2f m\n", worstJump);
         }},
        // The first three empty epochs are predictions; after that the
        // history is emptied and the filter waits for a restart: no fix, and
        // never a wrong one.
        {"5 epochs without satellites", 90, 0, 0.0,
         [](double t, std::vector<navsky::Observation>* obs) {
             if (t >= 50.0 && t < 55.0) obs->clear();
         },
         nullptr,
         [](const std::vector<EpochResult>& r) {
             int notPredicted = 0, validLate = 0, invalidAfter = 0;
             double worst = 0.0;
             for (const EpochResult& e : r) {
                 if (e.t >= 50.0 && e.t < 53.0) {
                     if (e.fix.status != NAV_FIX_STATUS_VALID || (e.fix.fixFlags & NAV_FIX_FLAG_PREDICTION_ONLY) == 0)
                         ++notPredicted;
                     if (e.valid) worst = std::max(worst, e.error3d);
                 }
                 if (e.t >= 53.0 && e.t < 55.0 && (e.valid || e.rc >= 0)) ++validLate;
                 if (e.t >= 56.0 && !e.valid) ++invalidAfter;
                 if (e.t >= 55.0 && e.valid) worst = std::max(worst, e.error3d);
             }
             EXPECT_EQ(notPredicted, 0) << "the first empty epochs not given as a prediction";
             EXPECT_EQ(validLate, 0) << "a fix without measurements after the history was emptied";
             EXPECT_EQ(invalidAfter, 0) << "epochs without a fix after the satellites returned";
             EXPECT_LT(worst, 20.0) << "3-D error during and after the gap (m)";
             std::printf("empty epochs: worst 3-D error %.1f m\n", worst);
         }},
        {"time going backwards", 90, 0, 0.0, nullptr,
         [](double t, RawResults* set) {
             if (t == 50.0) VlTimeAdd(&set->time, -3.0);
         },
         [](const std::vector<EpochResult>& r) {
             double worst = 0.0;
             int invalid = 0;
             for (const EpochResult& e : r) {
                 if (e.t <= 50.0) continue;
                 if (!e.valid) ++invalid;
                 if (e.valid) worst = std::max(worst, e.error3d);
             }
             EXPECT_EQ(invalid, 0) << "epochs without a fix after the backward step";
             EXPECT_LT(worst, 15.0) << "3-D error after the backward step (m)";
             std::printf("time backwards: worst 3-D error %.1f m\n", worst);
             // The backward epoch is no valid fix at the stale time.
             const EpochResult& b = r[50];
             EXPECT_TRUE(b.rc < 0 || b.fix.status != NAV_FIX_STATUS_VALID || b.error3d < 15.0);
         }},
        {"a week rollover", 150, 2300, 604750.0, nullptr, nullptr,
         [](const std::vector<EpochResult>& r) {
             int notValid = 0;
             double worst = 0.0;
             for (const EpochResult& e : r) {
                 if (e.fix.status != NAV_FIX_STATUS_VALID) ++notValid;
                 if (e.t >= 30.0 && e.valid) worst = std::max(worst, e.error3d);
             }
             EXPECT_EQ(notValid, 0) << "epochs without status 0";
             EXPECT_LT(worst, 15.0) << "3-D error across the week (m)";
             std::printf("week rollover: worst 3-D error %.1f m\n", worst);
             EXPECT_EQ(r.back().fix.time.week, 2301);
         }},
    };
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        navsky::Sky sky;
        ASSERT_TRUE(sky.Open(kScenario, row.startWeek, row.startTow));
        const std::vector<int> prns = Highest(sky, 8);
        RunSpec run;
        run.shape = [&](double t, std::vector<navsky::Observation>* obs) {
            Keep(prns, obs);
            if (row.shape) row.shape(t, obs);
        };
        run.stamp = row.stamp;
        row.check(Drive(sky, row.epochs, run));
    }
}

// What a 1 ms receiver clock jump leaves in the records: a whole code
// period in the ranges, which the code phases do not show, and a tag step
// that moves every satellite's predicted range by its range rate times 1 ms.
TEST(NavigationTable, AOneMillisecondClockJumpMovesTheRangesByUnderAMetre)
{
    navsky::Sky sky;
    ASSERT_TRUE(sky.Open(kScenario));
    const std::vector<navsky::Observation> obs = sky.Observe(60.0);
    ASSERT_FALSE(obs.empty());
    double largest = 0.0;
    for (const navsky::Observation& o : obs) {
        // The satellite's own range rate: the receiver drift moves the clock, not the tag.
        largest = std::max(largest, std::fabs(o.rangeRate - kC * sky.TruthAt(60.0).clockDrift) * 1e-3);
    }
    EXPECT_GT(largest, 0.1);
    EXPECT_LT(largest, 1.0) << "range change of a 1 ms tag step (m)";
}

}  // namespace
