// Stand-in Bluetooth HAL module. Script "<root>/.host/bt.script":
//   "init N", "enable N", "disable N", "start_discovery N", "cancel_discovery N"
//                                 results of those calls (default 0); a call that
//                                 fails does nothing else
//   "wait_for NAME"               each discovery waits for "<root>/.host/NAME" before
//                                 it reports (a test acts while one runs)
//   "device RUN AA:BB:CC:DD:EE:FF NAME"  a device the RUN-th discovery (1-based, counted
//                                 over the process) reports; RUN "*" reports it in every run
//   "mute on" / "mute stop" / "mute off"  the stack never reports the adapter on, a
//                                 discovery stop, or the adapter off
// A discovery reports all its devices (a cancel that comes meanwhile takes effect
// after them) and stops when cancelled or after the stack's own time limit. Callbacks come on the module's own thread, one at a time.
// A second init without a cleanup between is refused (BT_STATUS_BUSY) and recorded
// as "double init". Calls are recorded in "<root>/.host/bt_hal.log".
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/android/bluetooth.h"
#include "platform/hal_modules/hal_module.h"
#include "platform/hal_modules/hal_script.h"

namespace {

constexpr const char* kScript = "bt.script";
constexpr const char* kRecord = "bt_hal.log";
constexpr auto kDiscoveryLimit = std::chrono::milliseconds(50);  // the stack's own end of a discovery
constexpr auto kReportGap = std::chrono::milliseconds(2);

struct BtModule {
  std::mutex lock;
  std::condition_variable cv;
  bt_callbacks_t cb{};
  bool have_cb = false;
  bool cancelled = false;
  int runs = 0;
  std::thread worker;
};
BtModule g_bt;

bt_callbacks_t Callbacks() {
  std::lock_guard<std::mutex> l(g_bt.lock);
  return g_bt.cb;
}

// Runs fn on the module's thread after the previous job has finished.
void Async(void (*fn)(int), int arg) {
  if (g_bt.worker.joinable()) g_bt.worker.join();
  {
    std::lock_guard<std::mutex> l(g_bt.lock);
    g_bt.cancelled = false;
  }
  g_bt.worker = std::thread(fn, arg);
}

void ReportState(int state) {
  if (hal_script::Has(kScript, state ? "mute on" : "mute off")) return;
  bt_callbacks_t cb = Callbacks();
  if (cb.adapter_state_changed_cb) cb.adapter_state_changed_cb(state);
}

bool ParseAddress(const std::string& text, bt_bdaddr_t* out) {
  unsigned b[6];
  if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) out->address[i] = static_cast<uint8_t>(b[i]);
  return true;
}

void Discover(int run) {
  bt_callbacks_t cb = Callbacks();
  if (cb.discovery_state_changed_cb) cb.discovery_state_changed_cb(BT_DISCOVERY_STARTED);
  if (hal_script::HoldWhileScripted(kScript)) hal_script::Record(kRecord, "released " + std::to_string(run));
  const std::string mine = "device " + std::to_string(run) + " ";
  for (const auto& line : hal_script::Lines(hal_script::HostPath(kScript))) {
    std::string rest;
    if (line.rfind(mine, 0) == 0) rest = line.substr(mine.size());
    else if (line.rfind("device * ", 0) == 0) rest = line.substr(9);
    else continue;
    bt_bdaddr_t addr;
    if (!ParseAddress(rest, &addr)) continue;
    std::string name = rest.size() > 18 ? rest.substr(18) : "";
    bt_property_t props[2] = {
        {.type = BT_PROPERTY_BDNAME, .len = static_cast<int>(name.size()), .val = name.data()},
        {.type = BT_PROPERTY_BDADDR, .len = 6, .val = addr.address},
    };
    if (cb.device_found_cb) cb.device_found_cb(2, props);
    std::this_thread::sleep_for(kReportGap);
  }
  {
    std::unique_lock<std::mutex> l(g_bt.lock);
    g_bt.cv.wait_for(l, kDiscoveryLimit, [] { return g_bt.cancelled; });
  }
  if (hal_script::Has(kScript, "mute stop")) return;
  if (cb.discovery_state_changed_cb) cb.discovery_state_changed_cb(BT_DISCOVERY_STOPPED);
}

int Init(bt_callbacks_t* callbacks) {
  hal_script::Record(kRecord, "init");
  {
    std::lock_guard<std::mutex> l(g_bt.lock);
    if (g_bt.have_cb) {
      hal_script::Record(kRecord, "double init");
      return BT_STATUS_BUSY;
    }
  }
  int rc = hal_script::Number(kScript, "init", 0);
  if (rc != 0) return rc;
  if (!callbacks || callbacks->size != sizeof(bt_callbacks_t)) return BT_STATUS_FAIL;
  std::lock_guard<std::mutex> l(g_bt.lock);
  if (g_bt.have_cb) {  // another thread's init came in between
    hal_script::Record(kRecord, "double init");
    return BT_STATUS_BUSY;
  }
  g_bt.cb = *callbacks;
  g_bt.have_cb = true;
  return 0;
}

int Enable() {
  hal_script::Record(kRecord, "enable");
  int rc = hal_script::Number(kScript, "enable", 0);
  if (rc != 0) return rc;
  Async([](int) { ReportState(BT_STATE_ON); }, 0);
  return 0;
}

int Disable() {
  hal_script::Record(kRecord, "disable");
  if (int rc = hal_script::Number(kScript, "disable", 0)) return rc;
  Async([](int) { ReportState(BT_STATE_OFF); }, 0);
  return 0;
}

int StartDiscovery() {
  int run;
  {
    std::lock_guard<std::mutex> l(g_bt.lock);
    run = ++g_bt.runs;
  }
  hal_script::Record(kRecord, "start_discovery " + std::to_string(run));
  if (int rc = hal_script::Number(kScript, "start_discovery", 0)) return rc;
  Async(Discover, run);
  return 0;
}

// May come from a callback on the module's own thread: only marks the run.
int CancelDiscovery() {
  hal_script::Record(kRecord, "cancel_discovery");
  if (int rc = hal_script::Number(kScript, "cancel_discovery", 0)) return rc;
  std::lock_guard<std::mutex> l(g_bt.lock);
  g_bt.cancelled = true;
  g_bt.cv.notify_all();
  return 0;
}

void Cleanup() {
  hal_script::Record(kRecord, "cleanup");
  {
    std::lock_guard<std::mutex> l(g_bt.lock);
    g_bt.cancelled = true;
    g_bt.cv.notify_all();
  }
  if (g_bt.worker.joinable()) g_bt.worker.join();
  std::lock_guard<std::mutex> l(g_bt.lock);
  g_bt.have_cb = false;
  g_bt.cb = bt_callbacks_t{};
}

constexpr bt_interface_t kInterface = {
    .size = sizeof(bt_interface_t),
    .init = Init,
    .enable = Enable,
    .disable = Disable,
    .cleanup = Cleanup,
    .start_discovery = StartDiscovery,
    .cancel_discovery = CancelDiscovery,
};

const bt_interface_t* GetInterface() { return &kInterface; }

bluetooth_device_t g_device = {.common = {}, .get_bluetooth_interface = GetInterface};

int OpenDevice(const hw_module_t* module, const char* id, hw_device_t** device) {
  return hal_module::OpenDevice(module, id, BT_STACK_MODULE_ID, &g_device, device);
}
hw_module_methods_t g_methods = {.open = OpenDevice};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) hw_module_t HMI =
    hal_module::Record(BT_HARDWARE_MODULE_ID, "stand-in Bluetooth module", &g_methods);
}  // extern "C"
