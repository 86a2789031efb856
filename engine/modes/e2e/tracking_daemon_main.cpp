// The daemon as the end-to-end runs start it: the product's VlDaemonMain with
// the test daemon's short waits, and one seed the files cannot carry: once
// the engine's first pass has its initial aiding (on the flow-manager
// thread, through the wait seam), the engine's time reference and
// calibration become the simulated chip's tick with the scenario's GPS time
// of that tick, at 1 us (the sky of SKYTRACE_SKY, which must have a fixed
// start so that this process and the chip agree).
// While it runs, a watcher reports on standard error what the test checks
// against the scenario and cannot read from NMEA: every new calibration
// (tick, its receiver time, the engine's GPS time of it, the uncertainty
// in us, the receiver time when it was seen), every new capture (start
// tick and receiver time, length, channels, gates, then one line per channel:
// PRN, code phase, carrier, migration), and every change of the coarse-time
// flag (set by a start mode's fix until the HOW verification confirms the
// time: the flag, then the receiver time when it was seen). Test code only.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/core/daemon.h"
#include "engine/core/engine_time.h"
#include "engine/core/flow_manager.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/os/os_timing.h"
#include "platform/vlbdrv/vlbdrv.h"
#include "sim/scenario.h"

namespace {

constexpr int64_t kWeek = 604800;

VlAgpsData* WaitRunning()
{
    for (int i = 0; i < 4000; ++i) {
        VlAgpsData* p = FmRunningRecord();
        if (p != nullptr) return p;
        usleep(2000);
    }
    return nullptr;
}

// GPS time (s since the GPS epoch, whole and fraction) of a chip tick.
bool GpsOfTick(const sim::SimScenario& sc, uint64_t tick, int64_t* pWhole, double* pFraction)
{
    const double rx = VlbdrvReceiverTime(tick);
    double t = rx;
    for (int i = 0; i < 4; ++i) t = rx - sim::SimReceiverAt(sc, t).clockOffset;
    const double whole = std::floor(t);
    *pWhole = sc.startWhole + static_cast<int64_t>(whole);
    *pFraction = t - whole;
    return std::isfinite(t);
}

sim::SimScenario gScenario;
bool gHaveScenario = false;
std::atomic<bool> gSeeded{false};
VlModeSeams gSeams;
int32_t (*gWait)(VlAgpsData*, uint32_t, uint32_t) = nullptr;

// On "_FM_" while the first pass waits for its initial aiding, so before any
// assessment and with nothing else touching the time: the engine's time
// reference and calibration become the chip's tick with its scenario GPS
// time (1 us), and the engine clock reads that GPS time. A start from a
// rough time (as a saved time or the network gives it) takes the time
// SKYTRACE_E2E_SEED_OFFSET_S off the truth with SKYTRACE_E2E_SEED_UNCERTAINTY_US.
double EnvNumber(const char* name, double otherwise)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atof(v) : otherwise;
}

void SeedCalibration(VlAgpsData* p)
{
    const uint64_t tick = VlbdrvCounterNow();
    int64_t whole = 0;
    double fraction = 0.0;
    if (!GpsOfTick(gScenario, tick, &whole, &fraction)) return;
    const double offset = EnvNumber("SKYTRACE_E2E_SEED_OFFSET_S", 0.0);
    const auto uncertaintyUs = static_cast<uint32_t>(EnvNumber("SKYTRACE_E2E_SEED_UNCERTAINTY_US", 1.0));
    fraction += offset - std::floor(offset);
    whole += static_cast<int64_t>(std::floor(offset));
    if (fraction >= 1.0) {
        fraction -= 1.0;
        whole += 1;
    }
    int64_t ns = std::llround(fraction * 1e9);
    if (ns >= 1000000000) {
        ns -= 1000000000;
        whole += 1;
    }
    const VlHardwareTimeRef ref{.ticks = tick,
                                .week = static_cast<uint16_t>(whole / kWeek),
                                .seconds = static_cast<uint32_t>(whole % kWeek),
                                .nanoseconds = static_cast<uint32_t>(ns)};
    const AgpsTime gps{.week = ref.week, .seconds = ref.seconds, .nanoseconds = ref.nanoseconds};
    VlTimeSystemSet(&gps, 1);
    VlLockHandle lock = p->service.timeLock;
    if (lock != nullptr) VlLock(lock);
    p->engineTime = ref;
    if (lock != nullptr) VlLockRelease(lock);
    const int32_t rc = UpdateCalibrationTimeUS(p, ref, uncertaintyUs);
    std::fprintf(stderr, "e2e seed: calibration %u %u.%09u at tick %llu (%d)\n", ref.week, ref.seconds,
                 ref.nanoseconds, static_cast<unsigned long long>(tick), static_cast<int>(rc));
}

int32_t WaitAndSeed(VlAgpsData* pData, uint32_t timeoutUs, uint32_t type)
{
    const int32_t rc = gWait(pData, timeoutUs, type);
    if (!gSeeded.exchange(true)) SeedCalibration(pData);
    return rc;
}

// Reports changes until the engine stops; the calibration is copied under
// the engine's time lock, which its writers hold.
void Watch(VlAgpsData* p)
{
    VlHardwareTimeRef last{};
    uint32_t lastUs = 0;
    uint64_t lastCapture = 0;
    int lastCoarse = -1;
    while (FmRunningRecord() == p && !FmStopStarted()) {
        const int coarse = (p->stateFlags.load() & FM_STATE_START_SOLUTION) != 0 ? 1 : 0;
        if (coarse != lastCoarse) {
            std::fprintf(stderr, "e2e coarse time: %d %.6f\n", coarse, VlbdrvReceiverTime(VlbdrvCounterNow()));
            lastCoarse = coarse;
        }
        VlHardwareTimeRef now{};
        AgpsTime uncertainty{};
        VlLockHandle lock = p->service.timeLock;
        if (lock != nullptr) VlLock(lock);
        now = p->calibrationTime;
        uncertainty = p->calibrationUncertainty;
        if (lock != nullptr) VlLockRelease(lock);
        uint32_t us = 0;
        if (VlTimeOffsetGetUS(&uncertainty, &us) < 0) us = UINT32_MAX;
        if (now.ticks != last.ticks || now.seconds != last.seconds || now.nanoseconds != last.nanoseconds ||
            us != lastUs) {
            std::fprintf(stderr, "e2e calibration: %llu %.9f %u %u %u %u %.6f\n",
                         static_cast<unsigned long long>(now.ticks), VlbdrvReceiverTime(now.ticks), now.week,
                         now.seconds, now.nanoseconds, us, VlbdrvReceiverTime(VlbdrvCounterNow()));
            last = now;
            lastUs = us;
        }
        const VlbdrvCapture c = VlbdrvLastCapture();
        if (c.armed && c.startTick != lastCapture) {
            std::fprintf(stderr, "e2e capture: %llu %.9f %d %zu %d\n", static_cast<unsigned long long>(c.startTick),
                         c.startRx, c.lengthMs, c.channels.size(), c.gates);
            for (const VlbdrvChannel& ch : c.channels) {
                std::fprintf(stderr, "e2e channel: %d %.4f %.2f %d\n", ch.prn, ch.codePhaseChips, ch.carrierHz,
                             ch.migrationPeriodMs);
            }
            lastCapture = c.startTick;
        }
        usleep(5000);
    }
}

// SKYTRACE_E2E_LOG_LEVEL raises the log once the engine runs (diagnosis).
void WatchWhenRunning()
{
    VlAgpsData* p = WaitRunning();
    const double level = EnvNumber("SKYTRACE_E2E_LOG_LEVEL", -1.0);
    if (p != nullptr && level >= 0.0) VlLogLevelSet(static_cast<uint8_t>(level));
    if (p != nullptr) Watch(p);
}

}  // namespace

int main()
{
    gVlDaemonWaits = {.pollUs = 200000, .pollStepUs = 20000, .exitSleepUs = 100000, .stopWaitUs = 10000000};
    VlOsWaitSet(VL_OS_WAIT_THREAD_STOP_US, 3000000);
    VlOsWaitSet(VL_OS_WAIT_JOBS_LIMIT_US, 3000000);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    const char* sky = std::getenv("SKYTRACE_SKY");
    std::string why;
    gHaveScenario = sky != nullptr && sim::SimScenarioLoad(sky, gScenario, why) && !gScenario.startIsNow;
    if (gHaveScenario) {
        gSeams = *gVlModeSeams;
        gWait = gSeams.waitForInitialUpdate;
        gSeams.waitForInitialUpdate = WaitAndSeed;
        gVlModeSeams = &gSeams;
    } else {
        std::fprintf(stderr, "e2e seed: no scenario with a fixed start (%s): %s\n", sky != nullptr ? sky : "unset",
                     why.c_str());
    }
    std::thread(WatchWhenRunning).detach();
    VlModesInstall();
    std::exit(VlDaemonMain());
}
