// The autonomous cold start end to end: the daemon under an empty device
// root (no aiding files, no position, no time, no calibrated drift) on the
// simulated chip with eight satellites in view. Its NMEA must show
// "CS-Unified", the search finding the sky's satellites, then "TS"; the
// engine's time after "TS" is checked against the scenario's truth, never
// against the engine's own arithmetic. After "TS" the download captures
// must start on the scenario's subframe grid and the ephemerides decoded
// from them must be the scenario's. The chip runs in real time: label
// "e2e". Measured figures go to standard output ("e2e figure: ...").
//
// The test binary is its own daemon: started with SKYTRACE_COLD_START_DAEMON
// it runs the product's VlDaemonMain untouched (nothing seeded) beside a
// watcher that reports on standard error what NMEA cannot carry: every new
// calibration (tick, the chip's receiver time of it, the engine's GPS time
// of it, the uncertainty in us), every capture, every ephemeris record the
// engine comes to hold and, every 100 ms, the engine clock beside the
// chip's receiver time (and the monotonic clock) of the same moment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef SKYTRACE_TEST_DAEMON
#define SKYTRACE_TEST_DAEMON "/proc/self/exe"
#endif

#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/core/daemon.h"
#include "engine/core/flow_manager.h"
#include "engine/modes/e2e/e2e_run.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/os/os_timing.h"
#include "platform/vlbdrv/vlbdrv.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDaemonSwitch = "SKYTRACE_COLD_START_DAEMON";
constexpr double kWeekSeconds = 604800.0;
constexpr double kTimeBoundS = 0.025;               // the engine's time against the truth
constexpr double kDopplerBoundHz = 500.0;           // a found satellite's carrier against its truth
constexpr uint32_t kTimeSyncUncertaintyUs = 10000;  // the calibration "TS" stamps

// ---- The daemon side ----

void Watch(VlAgpsData* p)
{
    VlHardwareTimeRef last{};
    uint32_t lastUs = 0;
    uint64_t lastCapture = 0;
    std::vector<EphemerisData> lastEphemeris(33);
    auto nextClock = std::chrono::steady_clock::now();
    while (FmRunningRecord() == p && !FmStopStarted()) {
        VlHardwareTimeRef cal{};
        AgpsTime uncertainty{};
        VlLockHandle lock = p->service.timeLock;
        if (lock != nullptr) VlLock(lock);
        cal = p->calibrationTime;
        uncertainty = p->calibrationUncertainty;
        if (lock != nullptr) VlLockRelease(lock);
        uint32_t us = 0;
        if (VlTimeOffsetGetUS(&uncertainty, &us) < 0) us = UINT32_MAX;
        if (cal.ticks != last.ticks || cal.seconds != last.seconds || cal.nanoseconds != last.nanoseconds ||
            us != lastUs) {
            std::fprintf(stderr, "cold calibration: %llu %.9f %u %u %u %u\n",
                         static_cast<unsigned long long>(cal.ticks), VlbdrvReceiverTime(cal.ticks), cal.week,
                         cal.seconds, cal.nanoseconds, us);
            last = cal;
            lastUs = us;
        }
        const VlbdrvCapture capture = VlbdrvLastCapture();
        if (capture.armed && capture.startTick != lastCapture) {
            std::fprintf(stderr, "cold capture: %.9f %d %zu\n", capture.startRx, capture.lengthMs,
                         capture.channels.size());
            for (const VlbdrvChannel& ch : capture.channels) {
                std::fprintf(stderr, "cold channel: %d %.2f\n", ch.prn, ch.carrierHz);
            }
            lastCapture = capture.startTick;
        }
        // The ephemerides the engine holds in its aiding data manager, each
        // record's bytes whenever it changes.
        // The aiding lock only for the read: held across the sleep below it
        // would starve the flow manager.
        void* held = nullptr;
        std::vector<EphemerisData> records;
        {
            const VlAgpsLockScope aiding(p->admLock);
            if (p->adm != nullptr && AdmGetDataPtr(p->adm, VL_AIDING_TYPE_EPHEMERIS, &held) >= 0 && held != nullptr) {
                const auto* c = static_cast<const VlAgpsEphemerisCollection*>(held);
                records.assign(c->records, c->records + VL_AIDING_SLOT_COUNT);
            }
        }
        if (!records.empty()) {
            for (int prn = 1; prn <= 32; ++prn) {
                const EphemerisData& r = records[prn];
                if (r.prn == 0 || std::memcmp(&r, &lastEphemeris[prn], sizeof r) == 0) continue;
                lastEphemeris[prn] = r;
                std::string hex;
                const auto* b = reinterpret_cast<const uint8_t*>(&r);
                for (size_t i = 0; i < sizeof r; ++i) {
                    char x[3];
                    std::snprintf(x, sizeof x, "%02x", b[i]);
                    hex += x;
                }
                std::fprintf(stderr, "cold ephemeris: %d %s\n", prn, hex.c_str());
            }
        }
        if (std::chrono::steady_clock::now() >= nextClock) {
            AgpsTime engine{};
            const uint64_t tick = VlbdrvCounterNow();
            VlTimeSystemGet(&engine);
            const double mono =
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            std::fprintf(stderr, "cold clock: %.9f %u %u %u %.6f\n", VlbdrvReceiverTime(tick), engine.week,
                         engine.seconds, engine.nanoseconds, mono);
            nextClock += 100ms;
        }
        usleep(2000);
    }
}

int RunDaemon()
{
    gVlDaemonWaits = {.pollUs = 200000, .pollStepUs = 20000, .exitSleepUs = 100000, .stopWaitUs = 10000000};
    VlOsWaitSet(VL_OS_WAIT_THREAD_STOP_US, 3000000);
    VlOsWaitSet(VL_OS_WAIT_JOBS_LIMIT_US, 3000000);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    std::thread([] {
        VlAgpsData* p = nullptr;
        for (int i = 0; i < 4000 && p == nullptr; ++i) {
            p = FmRunningRecord();
            if (p == nullptr) usleep(2000);
        }
        if (p != nullptr) Watch(p);
    }).detach();
    VlModesInstall();
    return VlDaemonMain();
}

// ---- The test side ----

struct Calibration {
    double rx;  // chip receiver time of the tick (s)
    uint32_t week, seconds, nanoseconds, uncertaintyUs;
};
struct ClockReading {
    double rx;
    uint32_t week, seconds, nanoseconds;
};

std::vector<std::vector<std::string>> Words(const std::string& err, const std::string& key)
{
    std::vector<std::vector<std::string>> out;
    std::stringstream ss(err);
    std::string line;
    while (std::getline(ss, line)) {
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        std::stringstream ws(line.substr(at + key.size()));
        std::vector<std::string> w;
        std::string x;
        while (ws >> x) w.push_back(x);
        out.push_back(w);
    }
    return out;
}

std::vector<Calibration> Calibrations(const std::string& err)
{
    std::vector<Calibration> out;
    for (const auto& w : Words(err, "cold calibration: ")) {
        if (w.size() < 6) continue;
        out.push_back({std::atof(w[1].c_str()), static_cast<uint32_t>(std::stoul(w[2])),
                       static_cast<uint32_t>(std::stoul(w[3])), static_cast<uint32_t>(std::stoul(w[4])),
                       static_cast<uint32_t>(std::stoul(w[5]))});
    }
    return out;
}

std::vector<ClockReading> ClockReadings(const std::string& err)
{
    std::vector<ClockReading> out;
    for (const auto& w : Words(err, "cold clock: ")) {
        if (w.size() < 4) continue;
        out.push_back({std::atof(w[0].c_str()), static_cast<uint32_t>(std::stoul(w[1])),
                       static_cast<uint32_t>(std::stoul(w[2])), static_cast<uint32_t>(std::stoul(w[3]))});
    }
    return out;
}

// Engine time of week minus the truth's (s), folded into half a week either side.
double TowError(const e2e::Sky& sky, double rx, uint32_t seconds, uint32_t nanoseconds)
{
    const double truth =
        std::fmod(static_cast<double>(sky.Scenario().startWhole % 604800) + sky.GpsOfRx(rx), kWeekSeconds);
    return std::remainder(seconds + nanoseconds * 1e-9 - truth, kWeekSeconds);
}

// The channels of the last HOW capture (13312 ms of strips) the watcher saw
// before `end` in its output: PRN and the carrier (Hz) it removes.
struct HowCapture {
    double startRx = -1;
    std::vector<std::pair<int, double>> channels;
};
HowCapture LastHowCapture(const std::string& err, size_t end)
{
    HowCapture last;
    HowCapture current;
    std::stringstream ss(err.substr(0, end));
    std::string line;
    while (std::getline(ss, line)) {
        double rx = 0;
        int length = 0, prn = 0;
        size_t count = 0;
        double carrier = 0;
        if (std::sscanf(line.c_str(), "cold capture: %lf %d %zu", &rx, &length, &count) == 3) {
            if (current.startRx >= 0) last = current;
            current = HowCapture{};
            if (length == 13312) current.startRx = rx;
        } else if (current.startRx >= 0 && std::sscanf(line.c_str(), "cold channel: %d %lf", &prn, &carrier) == 2) {
            current.channels.emplace_back(prn, carrier);
        }
    }
    return current.startRx >= 0 ? current : last;
}

// Where the line of the calibration stamped by "TS" starts, or npos.
size_t StampedLine(const std::string& err)
{
    const std::string key = "cold calibration: ";
    for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
        const size_t end = err.find('\n', at);
        if (end == std::string::npos) break;
        const std::vector<Calibration> one = Calibrations(err.substr(at, end - at));
        if (!one.empty() && one.front().uncertaintyUs == kTimeSyncUncertaintyUs) return at;
    }
    return std::string::npos;
}

TEST(ColdStartE2e, EmptyRootSearchesThenSetsTimeFromBits)
{
    const std::string path = e2e::ScenarioPath("tracking.txt");
    const e2e::Sky sky(path);
    ASSERT_TRUE(sky.Ok()) << sky.Why();
    std::set<int> inView;
    for (const sim::SimEphemeris& e : sky.World().satellites) inView.insert(e.prn);
    ASSERT_EQ(inView.size(), 8u);

    // Nothing seeded: only the shipped configuration and the chip.
    VlDaemonProcess daemon(true, 0, false);
    ASSERT_TRUE(daemon.Start({{"SKYTRACE_SKY", path}, {kDaemonSwitch, "1"}}));
    // The search, the HOW capture and the decoding take tens of seconds;
    // a failed HOW capture starts the mode again.
    const bool synced = daemon.WaitFor("$PVLDS,TS,", 150s);
    // Let the watcher read the engine clock for a second after "TS".
    const auto settle = std::chrono::steady_clock::now() + 10s;
    while (synced && std::chrono::steady_clock::now() < settle) {
        const std::string err = daemon.Err();
        const size_t at = StampedLine(err);
        if (at != std::string::npos && ClockReadings(err.substr(at)).size() >= 10) break;
        std::this_thread::sleep_for(50ms);
    }
    daemon.Signal(SIGTERM);
    daemon.Wait(30s);
    const std::string out = daemon.Out();
    const std::string err = daemon.Err();
    ASSERT_TRUE(synced) << "no \"TS\" on the NMEA channel\n" << out.substr(0, 4000);

    // "CS-Unified" first, then "TS".
    const size_t ts = out.find("$PVLDS,TS,");
    const size_t cs = out.find("$PVLDS,CS-Unified,");
    ASSERT_NE(cs, std::string::npos);
    EXPECT_LT(cs, ts);
    const size_t behind = StampedLine(err);
    ASSERT_NE(behind, std::string::npos) << "no calibration stamped by the time synchronisation";

    // The search's satellites are what the HOW capture that gave "TS" was
    // aimed at: each a satellite of the sky, on its true Doppler (the chip's
    // clock does not drift); the noise channel removes no carrier.
    const HowCapture how = LastHowCapture(err, behind);
    ASSERT_GE(how.startRx, 0.0) << "no HOW capture seen";
    sim::SimRxTruth rxTruth{};
    const std::vector<sim::SimSatTruth> truth = sim::SimTruthAt(sky.World(), how.startRx, &rxTruth);
    std::string foundText;
    double worstDopplerHz = 0;
    size_t found = 0;
    for (const auto& [prn, carrier] : how.channels) {
        if (std::fabs(carrier) < 0.5) continue;  // the noise channel
        ++found;
        foundText += " " + std::to_string(prn);
        EXPECT_EQ(inView.count(prn), 1u) << "PRN " << prn << " is not in the sky";
        const auto t =
            std::find_if(truth.begin(), truth.end(), [&](const sim::SimSatTruth& x) { return x.prn == prn; });
        if (t == truth.end()) continue;
        worstDopplerHz = std::max(worstDopplerHz, std::fabs(carrier - t->doppler));
        EXPECT_NEAR(carrier, t->doppler, kDopplerBoundHz) << "PRN " << prn;
    }
    std::printf("e2e figure: cold start HOW capture on PRNs%s, worst Doppler error %.1f Hz\n", foundText.c_str(),
                worstDopplerHz);
    EXPECT_GE(found, 5u) << foundText;

    // The calibration "TS" stamps (10 ms): the engine's GPS time of the
    // capture's tick against the truth of that tick.
    const std::vector<Calibration> stampedCal = Calibrations(err.substr(behind, err.find('\n', behind) - behind));
    ASSERT_FALSE(stampedCal.empty());
    const Calibration* stamped = &stampedCal.front();
    const double calError = TowError(sky, stamped->rx, stamped->seconds, stamped->nanoseconds);
    std::printf("e2e figure: cold start TS calibration error %.3f ms (engine week %u, truth week %lld)\n",
                calError * 1e3, stamped->week, static_cast<long long>(sky.Scenario().startWhole / 604800));
    EXPECT_LT(std::fabs(calError), kTimeBoundS);

    // The engine clock after "TS", read beside the chip's receiver time.
    std::vector<double> errors;
    // The watcher writes in order: the readings behind the stamped
    // calibration's line were taken after "TS" set the clock.
    std::string shown;
    for (const ClockReading& c : ClockReadings(err.substr(behind))) {
        errors.push_back(TowError(sky, c.rx, c.seconds, c.nanoseconds));
        if (errors.size() <= 5) {
            char text[128];
            std::snprintf(text, sizeof text, "rx %.3f engine %u %u.%09u error %.3f s\n", c.rx, c.week, c.seconds,
                          c.nanoseconds, errors.back());
            shown += text;
        }
    }
    ASSERT_FALSE(errors.empty()) << "no reading of the engine clock after TS";
    double worst = 0;
    for (double e : errors) worst = std::max(worst, std::fabs(e));
    std::printf("e2e figure: cold start engine clock after TS: %zu readings, worst %.3f ms\n", errors.size(),
                worst * 1e3);
    EXPECT_LT(worst, kTimeBoundS) << shown;
}

// GPS seconds since the scenario's start folded into [-3, 3) around the
// nearest 6-s subframe epoch (the scenario starts on one).
double FromSubframeEpoch(double gpsSinceStart)
{
    return gpsSinceStart - 6.0 * std::floor((gpsSinceStart + 3.0) / 6.0);
}

// The captures the watcher saw: start (receiver s) and length (ms).
std::vector<std::pair<double, int>> Captures(const std::string& err)
{
    std::vector<std::pair<double, int>> out;
    for (const auto& w : Words(err, "cold capture: ")) {
        if (w.size() >= 2) out.emplace_back(std::atof(w[0].c_str()), std::atoi(w[1].c_str()));
    }
    return out;
}

// The last record of each PRN the watcher saw the engine hold.
std::vector<EphemerisData> HeldEphemerides(const std::string& err)
{
    std::vector<EphemerisData> out(33);
    for (const auto& w : Words(err, "cold ephemeris: ")) {
        if (w.size() < 2 || w[1].size() != 2 * sizeof(EphemerisData)) continue;
        const int prn = std::atoi(w[0].c_str());
        if (prn < 1 || prn > 32) continue;
        auto* b = reinterpret_cast<uint8_t*>(&out[prn]);
        for (size_t i = 0; i < sizeof(EphemerisData); ++i)
            b[i] = static_cast<uint8_t>(std::stoul(w[1].substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

// Receiver time (s) of a moment on the monotonic clock, from the watcher's
// readings of both.
double RxAtMono(const std::string& err, double mono)
{
    double rx = -1, best = 1e9;
    for (const auto& w : Words(err, "cold clock: ")) {
        if (w.size() < 5) continue;
        const double m = std::atof(w[4].c_str());
        if (std::fabs(m - mono) < best) {
            best = std::fabs(m - mono);
            rx = std::atof(w[0].c_str()) + (mono - m);
        }
    }
    return rx;
}

double MonoNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// From an empty root to tracking: download captures timed on the subframes
// of the scenario's GPS time, each announced by "FN", the ephemerides
// decoded from them stored as the scenario sends them, the first fix from
// them with the calibration stamped to 1 us, then tracking.
TEST(ColdStartE2e, EmptyRootDownloadsTheEphemeridesThenFixesAndTracks)
{
    const std::string path = e2e::ScenarioPath("tracking.txt");
    const e2e::Sky sky(path);
    ASSERT_TRUE(sky.Ok()) << sky.Why();
    ASSERT_EQ(sky.World().satellites.size(), 8u);

    VlDaemonProcess daemon(true, 0, false);
    const double started = MonoNow();
    ASSERT_TRUE(daemon.Start({{"SKYTRACE_SKY", path}, {kDaemonSwitch, "1"}}));
    // Search, HOW capture and a frame of 6-s download cycles: well inside the
    // download loop's own 900-s limit.
    const bool stored = daemon.WaitFor("cold ephemeris: ", 400s);
    // The first fix waits for a frame of subframes from enough satellites,
    // tracking for the start that follows it.
    double fixedAt = -1;
    e2e::Gga first;
    auto firstFix = [&](const std::string& out) {
        std::stringstream ss(out);
        std::string line;
        while (std::getline(ss, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            e2e::Gga g;
            if (e2e::ParseGga(e2e::Line{{}, line}, &g) && g.quality > 0) {
                first = g;
                return true;
            }
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 240s;
    while (stored && std::chrono::steady_clock::now() < until && fixedAt < 0) {
        if (firstFix(daemon.Out())) fixedAt = MonoNow();
        std::this_thread::sleep_for(100ms);
    }
    const bool tracking = fixedAt >= 0 && daemon.WaitFor("$PVLDS,TRK,", 120s);
    daemon.Signal(SIGTERM);
    daemon.Wait(30s);
    const std::string out = daemon.Out();
    const std::string err = daemon.Err();
    std::string statuses;
    std::vector<int> fn;
    {
        std::stringstream ss(out);
        std::string line;
        bool synced = false;
        while (std::getline(ss, line)) {
            if (line.rfind("$PVLDS,", 0) != 0) continue;
            statuses += line + "\n";
            if (line.rfind("$PVLDS,TS,", 0) == 0) synced = true;
            // A restart searches and synchronises again; after the first fix
            // the subframe captures are tracking's.
            if (line.rfind("$PVLDS,CS-Unified,", 0) == 0 || line.rfind("$PVLDS,HS,", 0) == 0 ||
                line.rfind("$PVLDS,TRK,", 0) == 0)
                synced = false;
            int k = -1;
            // Download captures only ("FN, %02d"), not the HOW capture's "FN, %02d [DBS, ...]".
            if (synced && std::sscanf(line.c_str(), "$PVLDS,FN, %d,", &k) == 1 && line.find('[') == std::string::npos)
                fn.push_back(k);
        }
    }
    ASSERT_TRUE(stored) << "no ephemeris stored\n" << statuses.substr(0, 8000);
    ASSERT_GE(fixedAt, 0.0) << "no first fix\n" << statuses.substr(0, 8000);
    std::printf("e2e ttff: %.2f s\n", fixedAt - started);
    EXPECT_LT(fixedAt - started, 900.0);
    {
        const sim::SimRxTruth truth = sky.ReceiverAtGps(0.0);
        double north = 0, east = 0;
        e2e::NorthEast(truth.lat, truth.lon, first.lat, first.lon, &north, &east);
        std::printf("e2e figure: cold start first fix error %.1f m horizontal, %.1f m vertical, %d satellites\n",
                    std::hypot(north, east), first.height - truth.height, first.sats);
        EXPECT_LT(std::hypot(north, east), 100.0);
        EXPECT_LT(std::fabs(first.height - truth.height), 150.0);
        EXPECT_GE(first.sats, 4);
    }
    // The first fix stamps the calibration with 1 us, and it holds.
    bool microsecond = false;
    for (const Calibration& c : Calibrations(err)) {
        if (c.uncertaintyUs != 1 || microsecond) continue;
        microsecond = true;
        const double off = TowError(sky, c.rx, c.seconds, c.nanoseconds);
        std::printf("e2e figure: cold start first fix calibration %.2f us from the truth\n", off * 1e6);
        EXPECT_LT(std::fabs(off), 5e-6);
    }
    EXPECT_TRUE(microsecond) << "no calibration of 1 us";
    EXPECT_TRUE(tracking) << "no \"TRK\" after the first fix\n" << statuses.substr(0, 8000);

    // The download captures start on the subframe grid of the scenario's GPS
    // time: 0.04 s before a subframe (subframe 1, 6220 ms) or 1.18 s after
    // one (the others); the engine's time after "TS" is good to 25 ms.
    std::vector<int> aimed;
    std::string seen;
    size_t captures = 0;
    for (const auto& [rx, length] : Captures(err)) {
        if (length == 13312) aimed.clear();  // a new HOW capture: the announced ones start again
        if (length != 6220 && length != 5020 && length != 3072) continue;
        ++captures;
        const double gps = sky.GpsOfRx(rx);
        const double phase = FromSubframeEpoch(gps);
        // Subframe 1 captures start before their subframe; a 3072-ms one
        // (nothing due) may be of either kind.
        const bool early = length == 6220 || (length == 3072 && phase < 0.5);
        const double expected = early ? -0.04 : 1.18;
        char text[96];
        std::snprintf(text, sizeof text, "GPS %.3f s, %d ms, %+.4f s from its subframe\n", gps, length, phase);
        seen += text;
        EXPECT_NEAR(phase, expected, kTimeBoundS) << text;
        // "FN" names the subframe of the instant 0.68 s after the grid epoch.
        const double instant = gps + (early ? 0.72 : -0.5);
        aimed.push_back(static_cast<int>(std::floor(std::fmod(instant + 1e-6, 30.0) / 6.0)));
    }
    ASSERT_GT(captures, 0u) << "no download capture seen\n" << statuses.substr(0, 8000);
    std::printf("e2e figure: cold start %zu download captures on the subframe grid\n", captures);
    // The last run's announcements against its captures (the last one may
    // have been cut off before its status went out).
    const size_t n = std::min(aimed.size(), fn.size());
    EXPECT_GE(n + 1, aimed.size()) << seen;
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(fn[i], aimed[i]) << "capture " << i << "\n" << seen;

    // The ephemerides the engine decoded and stored in its aiding data
    // manager (the daemon keeps no ephemeris file of its own): the
    // scenario's, field by field.
    const std::vector<EphemerisData> kept = HeldEphemerides(err);
    size_t decoded = 0;
    std::string prns;
    for (const sim::SimEphemeris& e : sky.World().satellites) {
        const EphemerisData& d = kept[e.prn];
        if (d.prn == 0) continue;
        ++decoded;
        prns += " " + std::to_string(e.prn);
        SCOPED_TRACE(testing::Message() << "PRN " << e.prn);
        e2e::ExpectSameEphemeris(d, e);
    }
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        const bool inSky = std::any_of(sky.World().satellites.begin(), sky.World().satellites.end(),
                                       [prn](const sim::SimEphemeris& e) { return e.prn == prn; });
        if (!inSky) {
            EXPECT_EQ(kept[prn].prn, 0) << "PRN " << +prn << " is not in the sky";
        }
    }
    std::printf("e2e figure: cold start ephemerides decoded from the signal and stored: %zu (PRNs%s)\n", decoded,
                prns.c_str());
    EXPECT_GE(decoded, 1u);

    // When the signal held the fourth satellite's subframes 1 to 3: each of
    // the three sent whole after the first HOW capture began (the search had
    // found them all by then; the engine joins subframes of one issue across
    // frames), as each satellite's signal reaches the receiver.
    const HowCapture how = LastHowCapture(err, err.find("cold capture: ", err.find(" 13312 ") + 1));
    if (how.startRx >= 0) {
        std::vector<double> complete;
        for (const sim::SimSatTruth& t : sim::SimTruthAt(sky.World(), how.startRx, nullptr)) {
            // Frames start on whole 30 s of the week.
            const double base = static_cast<double>(sky.Scenario().startWhole % 30);
            const double sent = base + t.transmitTime;
            double last = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double start = 30.0 * std::ceil((sent - 6.0 * k) / 30.0) + 6.0 * k;
                last = std::max(last, start + 6.0);
            }
            complete.push_back(last - base + (how.startRx - t.transmitTime));
        }
        std::sort(complete.begin(), complete.end());
        if (complete.size() >= 4) {
            std::printf(
                "e2e figure: cold start fourth satellite's subframes 1-3 complete in the signal at receiver "
                "time %.2f s (%.2f s after the first HOW capture began)\n",
                complete[3], complete[3] - how.startRx);
            std::printf("e2e figure: cold start first fix %.2f s after that\n", RxAtMono(err, fixedAt) - complete[3]);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (std::getenv(kDaemonSwitch) != nullptr) std::exit(RunDaemon());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
