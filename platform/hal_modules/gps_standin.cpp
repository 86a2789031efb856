// Stand-in GPS HAL module. Script "<root>/.host/gps.script": lines "init N",
// "start N", "stop N" give those calls' results (default 0). While started, a
// reporter thread (made through the user's create_thread_cb) takes the file
// "<root>/.host/gps.sv" whenever it appears (it is consumed) and reports each of its
// lines: "sv N" (N satellites), "status N", "nmea TEXT", "loc LAT LON ALT".
// "start-sv N" reports N satellites from inside start(), before it returns, as a
// module whose engine is already running may. "wait_for NAME" holds init until
// "<root>/.host/NAME" exists (a test acts while an open is under way). A call that
// comes while another one is still running (two threads driving the module at once)
// is recorded as "overlap <call>". Calls are recorded in "<root>/.host/gps_hal.log".
// Takes the wake lock while started.
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/android/gps.h"
#include "platform/hal_modules/hal_module.h"
#include "platform/hal_modules/hal_script.h"

namespace {

constexpr const char* kScript = "gps.script";
constexpr const char* kRecord = "gps_hal.log";
constexpr auto kPollPeriod = std::chrono::milliseconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);

struct GpsModule {
  std::mutex lock;
  std::condition_variable cv;
  GpsCallbacks cb{};
  bool have_cb = false;
  bool running = false;
  bool reporter_live = false;
};
GpsModule g_gps;
std::atomic<int> g_calls_running{0};

// Marks one interface call as running for its scope; records an overlap.
struct CallScope {
  explicit CallScope(const char* what) {
    hal_script::Record(kRecord, what);
    if (g_calls_running.fetch_add(1) > 0) hal_script::Record(kRecord, std::string("overlap ") + what);
  }
  ~CallScope() { g_calls_running.fetch_sub(1); }
};

void Report(const GpsCallbacks& cb, const std::string& line) {
  if (line.rfind("sv ", 0) == 0) {
    GpsSvStatus s{};
    s.size = sizeof s;
    s.num_svs = atoi(line.c_str() + 3);
    if (s.num_svs < 0) s.num_svs = 0;
    if (s.num_svs > GPS_MAX_SVS) s.num_svs = GPS_MAX_SVS;
    for (int i = 0; i < s.num_svs; ++i)
      s.sv_list[i] = {.size = sizeof(GpsSvInfo), .prn = i + 1, .snr = 40.0f, .elevation = 45.0f, .azimuth = 90.0f};
    if (cb.sv_status_cb) cb.sv_status_cb(&s);
  } else if (line.rfind("status ", 0) == 0) {
    GpsStatus s{.size = sizeof(GpsStatus), .status = static_cast<uint16_t>(atoi(line.c_str() + 7))};
    if (cb.status_cb) cb.status_cb(&s);
  } else if (line.rfind("nmea ", 0) == 0) {
    std::string text = line.substr(5);
    if (cb.nmea_cb) cb.nmea_cb(0, text.c_str(), static_cast<int>(text.size()));
  } else if (line.rfind("loc ", 0) == 0) {
    GpsLocation loc{};
    loc.size = sizeof loc;
    sscanf(line.c_str() + 4, "%lf %lf %lf", &loc.latitude, &loc.longitude, &loc.altitude);
    if (cb.location_cb) cb.location_cb(&loc);
  }
}

void Reporter(void*) {
  const std::string path = hal_script::HostPath("gps.sv");
  const std::string taken = path + ".taken";
  std::unique_lock<std::mutex> l(g_gps.lock);
  while (g_gps.running) {
    GpsCallbacks cb = g_gps.cb;
    l.unlock();
    if (rename(path.c_str(), taken.c_str()) == 0) {
      for (const auto& line : hal_script::Lines(taken)) Report(cb, line);
      unlink(taken.c_str());
    }
    l.lock();
    g_gps.cv.wait_for(l, kPollPeriod, [] { return !g_gps.running; });
  }
  g_gps.reporter_live = false;
  g_gps.cv.notify_all();
}

int Init(GpsCallbacks* callbacks) {
  CallScope call("init");
  hal_script::HoldWhileScripted(kScript);
  int rc = hal_script::Number(kScript, "init", 0);
  if (rc != 0 || !callbacks) return rc ? rc : -1;
  std::lock_guard<std::mutex> l(g_gps.lock);
  g_gps.cb = *callbacks;
  g_gps.have_cb = true;
  return 0;
}

int Start() {
  CallScope call("start");
  int rc = hal_script::Number(kScript, "start", 0);
  if (rc != 0) return rc;
  GpsCallbacks cb;
  {
    std::lock_guard<std::mutex> l(g_gps.lock);
    if (!g_gps.have_cb || g_gps.running) return g_gps.have_cb ? 0 : -1;
    g_gps.running = true;
    g_gps.reporter_live = true;
    cb = g_gps.cb;
  }
  if (cb.acquire_wakelock_cb) cb.acquire_wakelock_cb();
  if (cb.create_thread_cb) cb.create_thread_cb("gps_standin", Reporter, nullptr);
  const int early = hal_script::Number(kScript, "start-sv", 0);
  if (early > 0) Report(cb, "sv " + std::to_string(early));
  return 0;
}

// Ends the reporter; true when it ran.
bool EndReporter() {
  std::unique_lock<std::mutex> l(g_gps.lock);
  if (!g_gps.running) return false;
  g_gps.running = false;
  g_gps.cv.notify_all();
  g_gps.cv.wait_for(l, kStopWait, [] { return !g_gps.reporter_live; });
  return true;
}

int Stop() {
  CallScope call("stop");
  if (EndReporter() && g_gps.cb.release_wakelock_cb) g_gps.cb.release_wakelock_cb();
  return hal_script::Number(kScript, "stop", 0);
}

void Cleanup() {
  CallScope call("cleanup");
  if (EndReporter() && g_gps.cb.release_wakelock_cb) g_gps.cb.release_wakelock_cb();
  std::lock_guard<std::mutex> l(g_gps.lock);
  g_gps.have_cb = false;
}

constexpr GpsInterface kInterface = {
    .size = sizeof(GpsInterface), .init = Init, .start = Start, .stop = Stop, .cleanup = Cleanup};

const GpsInterface* GetInterface(gps_device_t*) { return &kInterface; }

gps_device_t g_device = {.common = {}, .get_gps_interface = GetInterface};

int OpenDevice(const hw_module_t* module, const char* id, hw_device_t** device) {
  return hal_module::OpenDevice(module, id, GPS_HARDWARE_MODULE_ID, &g_device, device);
}
hw_module_methods_t g_methods = {.open = OpenDevice};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) hw_module_t HMI =
    hal_module::Record(GPS_HARDWARE_MODULE_ID, "stand-in GPS module", &g_methods);
}  // extern "C"
