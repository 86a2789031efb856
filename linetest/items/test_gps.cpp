// GPS item: the GPS HAL module started cold (logs, the engine's data directory and
// the outside daemon's factory run first), its satellite reports counted by the
// callbacks, and the item's screen with a display worker that ends the operator's
// wait with a verdict key. The GPS is opened once in the background at start.
// The worker's verdict is queued only after the key queue was emptied, so it is
// never lost. The open, stop and close steps run under the open lock: the
// background open and the item never drive the HAL at the same time.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "linetest/fb_graphics.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"
#include "platform/android/gps.h"
#include "platform/android/power.h"

namespace {

constexpr int64_t kSearchLimitS = 30;  // seconds from the open to a verdict without satellites
constexpr int64_t kTickMs = 1000;
constexpr int64_t kWorkerEndWaitMs = 5000;      // the display worker leaves within a tick
constexpr int64_t kBackgroundWaitMs = 60 * 1000;  // the background open, tool time
constexpr int64_t kPollMs = 100;
constexpr const char* kWakeLockName = "gps_native_test";

struct gps_state {
  std::mutex open_lock;  // the HAL steps; taken alone, never with the worker lock
  const GpsInterface* sGpsIntrfc = nullptr;
  std::atomic<bool> opened{false};
  std::atomic<int64_t> open_time_s{0};
  std::atomic<int> display_count{0};
  std::atomic<int> auto_count{0};
  std::atomic<int> opens_done{0};
  std::atomic<bool> show_run{false};
  int countdown = 0;
  std::mutex worker_lock;
  std::condition_variable worker_cv;
  bool worker_live = false;
};
gps_state g_gps;

int64_t NowS() { return lt_os_wall_ms() / 1000; }

void location_callback(GpsLocation* loc) {
  LT_LOGD("%s enter \n\n", "location_callback");
  LT_LOGD("loc: latitude  = %02f\n\n", loc->latitude);
  LT_LOGD("loc: longitude = %02f\n\n", loc->longitude);
  LT_LOGD("loc: altitude  = %02f\n\n", loc->altitude);
  LT_LOGD("loc: speed     = %02f\n\n", static_cast<double>(loc->speed));
  LT_LOGD("loc: bearing   = %02f\n\n", static_cast<double>(loc->bearing));
  LT_LOGD("loc: accuracy  = %02f\n\n", static_cast<double>(loc->accuracy));
  LT_LOGD("%s exit \n\n", "location_callback");
}

void status_callback(GpsStatus* status) {
  LT_LOGD("%s enter \n\n", "status_callback");
  LT_LOGD("GpsStatus: status  = %d\n\n", status->status);
  LT_LOGD("%s exit \n\n", "status_callback");
}

void sv_status_callback(GpsSvStatus* sv) {
  LT_LOGD("%s enter \n\n", "sv_status_callback");
  g_gps.display_count = sv->num_svs;
  g_gps.auto_count = sv->num_svs;
  LT_LOGD("GpsSvStatus: num_svs  = %d\n\n", sv->num_svs);
  for (int i = 0; i < sv->num_svs && i < GPS_MAX_SVS; ++i) {
    const GpsSvInfo& s = sv->sv_list[i];
    LT_LOGD("GpsSvStatus lst[%d]: prn       = %d\n\n", i, s.prn);
    LT_LOGD("GpsSvStatus lst[%d]: snr       = %02f\n\n", i, static_cast<double>(s.snr));
    LT_LOGD("GpsSvStatus lst[%d]: elevation = %02f\n\n", i, static_cast<double>(s.elevation));
    LT_LOGD("GpsSvStatus lst[%d]: azimuth   = %02f\n\n", i, static_cast<double>(s.azimuth));
  }
  LT_LOGD("%s exit \n\n", "sv_status_callback");
}

void nmea_callback(int64_t, const char* nmea, int length) {
  LT_LOGD("%s enter \n\n", "nmea_callback");
  if (nmea && length) LT_LOGD("length = %d, nmea = %s\n\n", length, nmea);
  LT_LOGD("%s exit \n\n", "nmea_callback");
}

void set_capabilities_callback(uint32_t cap) {
  LT_LOGD("%s enter \n\n", "set_capabilities_callback");
  LT_LOGD("%s cap = %d\n\n", "set_capabilities_callback", static_cast<int>(cap));
  LT_LOGD("%s exit \n\n", "set_capabilities_callback");
}

void acquire_wakelock_callback() {
  LT_LOGD("%s enter \n\n", "acquire_wakelock_callback");
  acquire_wake_lock(PARTIAL_WAKE_LOCK, kWakeLockName);
  LT_LOGD("%s exit \n\n", "acquire_wakelock_callback");
}

void release_wakelock_callback() {
  LT_LOGD("%s enter \n\n", "release_wakelock_callback");
  release_wake_lock(kWakeLockName);
  LT_LOGD("%s exit \n\n", "release_wakelock_callback");
}

struct thread_body {
  void (*start)(void*);
  void* arg;
};

void* gps_thread_callback_stub(void* p) {
  LT_LOGD("%s enter \n\n", "gps_thread_callback_stub");
  thread_body body = *static_cast<thread_body*>(p);
  delete static_cast<thread_body*>(p);
  body.start(body.arg);
  LT_LOGD("%s exit \n\n", "gps_thread_callback_stub");
  return nullptr;
}

// The HAL names the thread and wants its handle back, so this one is made here.
pthread_t create_thread_callback(const char* name, void (*start)(void*), void* arg) {
  LT_LOGD("%s enter \n\n", "create_thread_callback");
  pthread_t t{};
  auto* body = new thread_body{start, arg};
  if (lt_os_thread_start_named(name, gps_thread_callback_stub, body, &t) != 0) {
    delete body;
    t = pthread_t{};
  }
  LT_LOGD("%s exit \n\n", "create_thread_callback");
  return t;
}

void request_utc_time_callback() {
  LT_LOGD("%s enter \n\n", "request_utc_time_callback");
  LT_LOGD("%s exit \n\n", "request_utc_time_callback");
}

GpsCallbacks sGpsCallbacks = {
    .size = sizeof(GpsCallbacks),
    .location_cb = location_callback,
    .status_cb = status_callback,
    .sv_status_cb = sv_status_callback,
    .nmea_cb = nmea_callback,
    .set_capabilities_cb = set_capabilities_callback,
    .acquire_wakelock_cb = acquire_wakelock_callback,
    .release_wakelock_cb = release_wakelock_callback,
    .create_thread_cb = create_thread_callback,
    .request_utc_time_cb = request_utc_time_callback,
};

void gps_show_result(int kind) {
  LT_LOGD("%s enter \n\n", "gps_show_result");
  char text[64];
  if (kind == 1) {
    snprintf(text, sizeof text, "passed!");
  } else if (kind == 0) {
    snprintf(text, sizeof text, "failed!");
  } else if (kind == 2) {
    snprintf(text, sizeof text, "%s, %ds", "Scaning...", g_gps.countdown);
  } else {
    LT_LOGD("%s, wrong show result !!!\n\n", "gps_show_result");
    return;
  }
  ui_fill_rows(2, 10);
  ui_set_color(0);
  ui_draw_text_at(3, 0, text);
  fb_present();
  LT_LOGD("%s exit \n\n", "gps_show_result");
}

void* processThread_show(void*) {
  LT_LOGD("%s enter \n\n", "processThread_show");
  g_gps.countdown = static_cast<int>(kSearchLimitS);
  while (g_gps.show_run) {
    int64_t now = NowS();
    LT_LOGD("now_time = %lld, open_time=%lld \n\n", static_cast<long long>(now),
            static_cast<long long>(g_gps.open_time_s.load()));
    if (g_gps.display_count > 0) {
      gps_show_result(1);
      LT_LOGD("GPS Test PASS Catch the Star\n\n");
      ui_push_result_key(2);
      lt_os_sleep_ms(kTickMs);
      break;
    }
    if (now - g_gps.open_time_s > kSearchLimitS) {
      gps_show_result(0);
      LT_LOGD("GPS Test FAILED\n\n");
      ui_push_result_key(1);
      lt_os_sleep_ms(kTickMs);
      break;
    }
    gps_show_result(2);
    LT_LOGD("GPS Testing ......\n\n");
    lt_os_sleep_ms(kTickMs);
    --g_gps.countdown;
  }
  LT_LOGD("%s exit \n\n", "processThread_show");
  std::lock_guard<std::mutex> l(g_gps.worker_lock);
  g_gps.worker_live = false;
  g_gps.worker_cv.notify_all();
  return nullptr;
}

// The verdict keys only; the queue was emptied before the worker started, so an
// early verdict of the worker is still there.
int WaitVerdict() {
  for (;;) {
    switch (ui_wait_key()) {
      case KEY_CODE_BACK: return 0;
      case KEY_CODE_HOMEPAGE: return 1;
      case KEY_CODE_MENU: return 2;
      default: break;
    }
  }
}

void WaitWorkerEnd() {
  std::unique_lock<std::mutex> l(g_gps.worker_lock);
  if (!g_gps.worker_cv.wait_for(l, std::chrono::milliseconds(lt_os_real_ms(kWorkerEndWaitMs)),
                                [] { return !g_gps.worker_live; }))
    LT_LOGE("%s display worker still running\n\n", "test_gps_start");
}

int gpsStop() {
  std::lock_guard<std::mutex> open(g_gps.open_lock);
  LT_LOGD("%s enter \n\n", "gpsStop");
  int r = g_gps.sGpsIntrfc ? g_gps.sGpsIntrfc->stop() : -1;
  LT_LOGD("sGpsIntrfc->stop()  %d \n\n", r);
  g_gps.display_count = 0;
  LT_LOGD("%s exit \n\n", "gpsStop");
  return r;
}

int gpsClose() {
  std::lock_guard<std::mutex> open(g_gps.open_lock);
  LT_LOGD("%s enter \n\n", "gpsClose");
  if (g_gps.sGpsIntrfc) g_gps.sGpsIntrfc->cleanup();
  g_gps.sGpsIntrfc = nullptr;
  g_gps.opened = false;
  LT_LOGD("%s exit \n\n", "gpsClose");
  return 0;
}

int OpenSteps() {
  if (g_gps.opened) {
    LT_LOGD("%s Gps is already enabled \n\n", "gpsOpen");
    return 0;
  }
  lt_os_unlink("/data/gps_outdirfile.txt");
  lt_os_system("rm /data/gps/log/*");
  lt_os_system("rm -rf /data/vl/");
  int rc = lt_os_system("glgps -c /system/etc/gpsconfig.xml Factory_High_SNR > /data/gps_outdirfile.txt");
  if (rc < 0) {
    LT_LOGD("%s system glgps config error =%d \n\n", "gpsOpen", rc);
    return -1;
  }
  const hw_module_t* module = nullptr;
  hw_device_t* device = nullptr;
  if (hw_get_module(GPS_HARDWARE_MODULE_ID, &module) != 0) {
    LT_LOGD("%scall get_gps_interface() failed \n\n", "gpsOpen");
    return -1;
  }
  LT_LOGD("%s call hw_get_module() success \n\n", "gpsOpen");
  if (module->methods->open(module, GPS_HARDWARE_MODULE_ID, &device) != 0 || !device) {
    LT_LOGD("%scall get_gps_interface() failed \n\n", "gpsOpen");
    return -1;
  }
  LT_LOGD("%scall open() GPS MODULE success \n\n", "gpsOpen");
  g_gps.sGpsIntrfc = reinterpret_cast<gps_device_t*>(device)->get_gps_interface(reinterpret_cast<gps_device_t*>(device));
  if (!g_gps.sGpsIntrfc) {
    LT_LOGD("%scall get_gps_interface() failed \n\n", "gpsOpen");
    return -1;
  }
  LT_LOGD("%scall get_gps_interface() success \n\n", "gpsOpen");
  g_gps.sGpsIntrfc->cleanup();
  if (g_gps.sGpsIntrfc->init(&sGpsCallbacks) != 0) {
    LT_LOGD("sGpsIntrfc->init(&sGpsCallbacks) failed \n\n");
    return -1;
  }
  // Cleared before the start: a module may report satellites from its own
  // thread before start() returns, and clearing after it would lose them.
  g_gps.display_count = 0;
  int start = g_gps.sGpsIntrfc->start();
  if (start != 0) {
    LT_LOGD("sGpsIntrfc->start() failed ret = %d \n\n", start);
  } else {
    LT_LOGD("sGpsIntrfc->start()  %s \n\n", "success");
  }
  g_gps.open_time_s = NowS();
  g_gps.opened = true;
  LT_LOGD("gOpenTime=%lld \n\n", static_cast<long long>(g_gps.open_time_s.load()));
  return 0;
}

// The background open has ended and its verdict is known: a satellite, no GPS, or the search time passed.
bool AutoResultKnown() {
  if (g_gps.opens_done == 0) return false;
  return g_gps.auto_count >= 1 || !g_gps.opened || NowS() - g_gps.open_time_s > kSearchLimitS;
}

}  // namespace

int gpsOpen(void) {
  if (!g_gps.open_lock.try_lock()) {
    LT_LOGD("%s waiting for the running open \n\n", "gpsOpen");
    g_gps.open_lock.lock();
  }
  std::lock_guard<std::mutex> open(g_gps.open_lock, std::adopt_lock);
  g_gps.auto_count = 0;
  LT_LOGD("%s enter \n\n", "gpsOpen");
  int rc = OpenSteps();
  if (rc == 0) LT_LOGD("%s exit \n\n", "gpsOpen");
  ++g_gps.opens_done;
  return rc;
}

int test_gps_start(void) {
  LT_LOGD("%s enter \n\n", "test_gps_start");
  LT_LOGD("%s V0002 \n\n", "test_gps_start");
  ui_clear_screen();
  ui_draw_title("> test gps");
  int rc = gpsOpen();
  if (rc < 0) {
    LT_LOGD("%s gps open error = %d \n\n", "test_gps_start", rc);
    return -1;
  }
  ui_flush_keys();  // before the worker can queue its verdict
  g_gps.show_run = true;
  {
    std::lock_guard<std::mutex> l(g_gps.worker_lock);
    g_gps.worker_live = true;
  }
  if (lt_os_thread_start(processThread_show, nullptr) != 0) {
    std::lock_guard<std::mutex> l(g_gps.worker_lock);
    g_gps.worker_live = false;
  }
  int verdict = WaitVerdict();
  g_gps.show_run = false;
  WaitWorkerEnd();
  gpsStop();
  gpsClose();
  return verdict;
}

int gps_auto_result(void) {
  for (int64_t waited = 0; !AutoResultKnown() && waited < kBackgroundWaitMs; waited += kPollMs)
    lt_os_sleep_ms(kPollMs);
  return g_gps.auto_count >= 1 ? 2 : 1;
}
