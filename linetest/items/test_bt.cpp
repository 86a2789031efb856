// Bluetooth item: a discovery sequence through the Bluetooth HAL module (adapter on,
// two discovery runs, adapter off), the device list it fills and the item's screen.
// The sequence runs once in the background at start and again for the item; the
// list is kept for the whole run, but the item passes only on devices its own
// sequence reported. Every wait on the stack has a time limit on the tool's scale.
// One sequence runs at a time (the run lock): the item's waits for the background
// one, which would otherwise empty its semaphore and take its sequence number. A
// sequence that fails part-way cleans the HAL up, so the next one starts afresh.
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "linetest/fb_graphics.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"
#include "platform/android/bluetooth.h"

namespace {

constexpr int kMaxDevices = 10;
constexpr int kMaxShownDevices = 5;
constexpr int kNameMax = 248;  // characters of a device name kept
constexpr int64_t kStackWaitMs = 30 * 1000;   // adapter on/off or a discovery stop, tool time
constexpr int64_t kBackgroundWaitMs = 150 * 1000;  // the whole background sequence, tool time
constexpr int64_t kPollMs = 100;
constexpr const char* kMacFile = "/data/misc/bluedroid/btmac.txt";

struct bt_device {
  uint8_t addr[6];
  char addr_text[18];
  char name[kNameMax + 1];
  int seen_in;  // the last sequence that reported it
};

struct bt_state {
  std::mutex run_lock;  // held for a whole sequence; only the sequence's thread holds it
  const bt_interface_t* iface = nullptr;
  bool initialised = false;  // init succeeded and no cleanup since
  std::atomic<bool> adapter_on{false};
  std::atomic<int> last_status{0};  // also set by a cancel from the stack's thread
  sem_t sem;
  bool sem_ready = false;
  std::mutex list_lock;  // callbacks append on the stack's threads
  bt_device devices[kMaxDevices];
  int count = 0;
  std::atomic<int> sequence{0};
  std::atomic<int> sequences_done{0};
  char local_addr[18] = "";
};
bt_state g_bt;

const char* StatusName(int s) {
  switch (s) {
    case BT_STATUS_FAIL: return "BT_STATUS_FAIL";
    case BT_STATUS_NOT_READY: return "BT_STATUS_NOT_READY";
    case BT_STATUS_NOMEM: return "BT_STATUS_NOMEM";
    case BT_STATUS_BUSY: return "BT_STATUS_BUSY";
    case BT_STATUS_DONE: return "BT_STATUS_DONE";
    case BT_STATUS_UNSUPPORTED: return "BT_STATUS_UNSUPPORTED";
    default: return "unknown status code";
  }
}

void bt_check_status(int s) {
  if (s == 0) {
    LT_LOGD("HAL REQUEST SUCCESS\n");
  } else {
    LT_LOGD("HAL REQUEST FAILED status : %d (%s)\n", s, StatusName(s));
  }
}

int eng_bt_cancel_discovery() {
  if (!g_bt.adapter_on) {
    LT_LOGD("Bluetooth must be enabled for bt cancel discovery to work.\n");
    return g_bt.last_status;
  }
  g_bt.last_status = g_bt.iface->cancel_discovery();
  bt_check_status(g_bt.last_status);
  return g_bt.last_status;
}

void bt_adapter_state_cb(int state) {
  LT_LOGD("ADAPTER STATE UPDATED : %s\n", state ? "ON" : "OFF");
  if (state == BT_STATE_ON) {
    LT_LOGD(":::::::::::::::state = BT_STATE_ON:::::::::::::::::::::::::::::::::\n");
    g_bt.adapter_on = true;
  } else {
    LT_LOGD(":::::::::::::::state = BT_STATE_OFF::::::::::::::::::::::::::::::::\n");
    g_bt.adapter_on = false;
  }
  sem_post(&g_bt.sem);
}

void bt_discovery_state_cb(int state) {
  if (state == BT_DISCOVERY_STARTED) {
    LT_LOGD("BT Discovery State Changed: BT_DISCOVERY_STARTED\n");
  } else if (state == BT_DISCOVERY_STOPPED) {
    LT_LOGD("BT Discovery State Changed: BT_DISCOVERY_STOPPED\n");
    sem_post(&g_bt.sem);
  } else {
    LT_LOGD("BT Discovery State Changed: BT_DISCOVERY_ERROR\n");
  }
}

void bt_device_found_cb(int num_properties, bt_property_t* properties) {
  bt_device dev{};
  bool have_addr = false;
  for (int i = 0; i < num_properties && properties; ++i) {
    const bt_property_t& p = properties[i];
    if (p.type == BT_PROPERTY_BDNAME && p.val && p.len > 0) {
      int n = p.len > kNameMax ? kNameMax : p.len;
      memcpy(dev.name, p.val, static_cast<size_t>(n));
      dev.name[n] = '\0';
    } else if (p.type == BT_PROPERTY_BDADDR && p.val && p.len >= 6) {
      memcpy(dev.addr, p.val, 6);
      have_addr = true;
    }
  }
  if (!have_addr) return;
  snprintf(dev.addr_text, sizeof dev.addr_text, "%02X:%02X:%02X:%02X:%02X:%02X", dev.addr[0], dev.addr[1],
           dev.addr[2], dev.addr[3], dev.addr[4], dev.addr[5]);
  dev.seen_in = g_bt.sequence;
  {
    std::lock_guard<std::mutex> l(g_bt.list_lock);
    for (int i = 0; i < g_bt.count; ++i) {
      if (memcmp(g_bt.devices[i].addr, dev.addr, 6) == 0) {
        g_bt.devices[i].seen_in = dev.seen_in;  // known: only this sequence's mark
        return;
      }
    }
    if (g_bt.count >= kMaxDevices) return;
    g_bt.devices[g_bt.count++] = dev;
  }
  LT_LOGD("mmi_bt: Insert the new bt mac : %s name: %s\n", dev.addr_text, dev.name);
  LT_LOGD("mmi_bt:::::::Found the first device && eng_bt_cancel_discovery():::::::::::::::::::::::::\n");
  eng_bt_cancel_discovery();
}

bt_callbacks_t bt_test_callbacks = {
    .size = sizeof(bt_callbacks_t),
    .adapter_state_changed_cb = bt_adapter_state_cb,
    .adapter_properties_cb = nullptr,
    .remote_device_properties_cb = nullptr,
    .device_found_cb = bt_device_found_cb,
    .discovery_state_changed_cb = bt_discovery_state_cb,
    .unused = {},
};

void eng_bt_init() {
  LT_LOGD("INIT BT Start\n");
  g_bt.last_status = g_bt.iface->init(&bt_test_callbacks);
  g_bt.initialised = g_bt.last_status == 0;
  LT_LOGD("INIT BT End\n");
  bt_check_status(g_bt.last_status);
}

void eng_bt_enable() {
  LT_LOGD("ENABLE BT\n");
  if (g_bt.adapter_on) {
    LT_LOGD("Bluetooth is already enabled\n");
  } else {
    g_bt.last_status = g_bt.iface->enable();
  }
  bt_check_status(g_bt.last_status);
}

void eng_bt_disable() {
  LT_LOGD("DISABLE BT\n");
  if (!g_bt.adapter_on) {
    LT_LOGD("Bluetooth is already disabled\n");
  } else {
    g_bt.last_status = g_bt.iface->disable();
  }
  bt_check_status(g_bt.last_status);
}

void eng_bt_start_discovery() {
  if (!g_bt.adapter_on) {
    LT_LOGD("Bluetooth must be enabled for bt scan to work.\n");
  } else {
    g_bt.last_status = g_bt.iface->start_discovery();
  }
  bt_check_status(g_bt.last_status);
}

void eng_bt_cleanup() {
  LT_LOGD("CLEANUP BT\n");
  g_bt.iface->cleanup();
  g_bt.initialised = false;
  bt_check_status(g_bt.last_status);
}

int bt_hal_load() {
  LT_LOGD("Loading HAL lib + extensions\n");
  const hw_module_t* module = nullptr;
  hw_device_t* device = nullptr;
  int err = hw_get_module(BT_HARDWARE_MODULE_ID, &module);
  if (err == 0) err = module->methods->open(module, BT_STACK_MODULE_ID, &device);
  if (err == 0) {
    g_bt.iface = reinterpret_cast<bluetooth_device_t*>(device)->get_bluetooth_interface();
    if (!g_bt.iface) err = -EINVAL;
  }
  LT_LOGD("HAL library loaded (%s)\n", strerror(err < 0 ? -err : err));
  if (err < 0) {
    LT_LOGD("BT MMI:HAL failed to initialize, exit\n\n");
    return -1;
  }
  eng_bt_init();
  if (g_bt.last_status == 0) eng_bt_enable();
  return g_bt.last_status != 0 ? -1 : 0;
}

void bt_hal_unload() {
  LT_LOGD("Unloading HAL lib\n");
  g_bt.iface = nullptr;
  LT_LOGD("HAL library unloaded (%s)\n", strerror(0));
}

// One semaphore post, or false when the stack stayed silent for the time limit.
bool WaitStack(const char* what) {
  if (lt_os_sem_wait(&g_bt.sem, kStackWaitMs) == 0) return true;
  LT_LOGE("mmi_bt: no %s from the stack in %lld ms\n", what, static_cast<long long>(kStackWaitMs));
  return false;
}

bool HasDeviceOf(int sequence) {
  std::lock_guard<std::mutex> l(g_bt.list_lock);
  for (int i = 0; i < g_bt.count; ++i)
    if (g_bt.devices[i].seen_in == sequence) return true;
  return false;
}

int DeviceCount() {
  std::lock_guard<std::mutex> l(g_bt.list_lock);
  return g_bt.count;
}

// The local address from the stack's file, else a random one of the form the stack would make.
void bt_show_local_mac() {
  ui_set_color(0);
  ui_draw_text_at(2, 0, "Scaning...");
  fb_present();
  int fd = lt_os_open(kMacFile, O_RDONLY | O_NOFOLLOW, 0);
  long n = fd >= 0 ? lt_os_read(fd, g_bt.local_addr, 17) : -1;
  if (fd >= 0) lt_os_close(fd);
  if (n == 17) {
    g_bt.local_addr[17] = '\0';
    LT_LOGD("Local MAC address:%s\n", g_bt.local_addr);
  } else {
    if (fd < 0) LT_LOGD("the mac file %s: %s is not exists\n", "read_local_bt_mac", kMacFile);
    unsigned seed = static_cast<unsigned>(lt_os_wall_ms() / 1000) ^ static_cast<unsigned>(lt_os_wall_ms());
    unsigned c = static_cast<unsigned>(rand_r(&seed)), d = static_cast<unsigned>(rand_r(&seed));
    snprintf(g_bt.local_addr, sizeof g_bt.local_addr, "00:%02x:%02x:%02x:%02x:%02x", (c >> 8) & 0xFF,
             (c >> 16) & 0xFF, d & 0xFF, (d >> 8) & 0xFF, (d >> 16) & 0xFF);
    LT_LOGD("Randomly generated MAC address:%s\n", g_bt.local_addr);
  }
  ui_set_color(5);
  ui_fill_rows(2, 1);
  ui_set_color(0);
  ui_draw_text_at(2, 0, "Bluetooth MAC:");
  ui_draw_text_at(3, 0, g_bt.local_addr);
  fb_present();
}

void bt_log_devices() {
  std::lock_guard<std::mutex> l(g_bt.list_lock);
  LT_LOGD(":::::::::::::::::::::::::::::::::::::::::::::::\n");
  LT_LOGD("The Discoveryed Bluetooth Device List:\n");
  for (int i = 0; i < g_bt.count; ++i)
    LT_LOGD("Number:%02X  MAC: %s Name: %s \n", i, g_bt.devices[i].addr_text, g_bt.devices[i].name);
}

void bt_show_devices(bool passed) {
  int row = 4;
  {
    std::lock_guard<std::mutex> l(g_bt.list_lock);
    for (int i = 0; i < g_bt.count; ++i) {
      if (i == kMaxShownDevices) {
        ui_set_color(0);
        row = ui_draw_text_at(row, 0, "... ...");
        break;
      }
      char line[32];
      snprintf(line, sizeof line, "%s :", g_bt.devices[i].addr_text);
      ui_set_color(4);
      row = ui_draw_text_at(row, 0, line);
      ui_set_color(0);
      if (g_bt.devices[i].name[0]) row = ui_draw_text_at(row, 0, g_bt.devices[i].name);
      LT_LOGD("Display->Number:%02X  MAC: %s Name: %s \n", i, g_bt.devices[i].addr_text, g_bt.devices[i].name);
    }
  }
  ui_set_color(passed ? 4 : 2);
  ui_draw_text_at(row, 0, passed ? "passed!" : "failed!");
  fb_present();
}

// Undoes what a failed load left: the HAL initialised (and maybe enabled), the interface held.
void bt_hal_unload_after_failure() {
  if (g_bt.iface && g_bt.initialised) {
    if (g_bt.adapter_on) {
      g_bt.last_status = 0;
      eng_bt_disable();
      if (g_bt.last_status == 0) WaitStack("adapter off");
    }
    eng_bt_cleanup();
  }
  g_bt.adapter_on = false;
  bt_hal_unload();
}

// One whole sequence; *sequence gets its number (the mark of the devices it reported).
int RunSequence(int* sequence) {
  if (!g_bt.run_lock.try_lock()) {
    LT_LOGD("mmi_bt: waiting for the running sequence\n");
    g_bt.run_lock.lock();
  }
  std::lock_guard<std::mutex> run(g_bt.run_lock, std::adopt_lock);
  LT_LOGD(":::::::::::::::::::::::::::::::::::::::::::::::::::\n");
  LT_LOGD("v17 fth  Bluedroid test app starting\n");
  lt_os_system("rm -f /data/misc/bluedroid/bt_config.xml");
  lt_os_system("rm -f /data/misc/bluedroid/bt_config.new");
  lt_os_system("rm -f /data/misc/bluedroid/bt_config.old");
  if (!g_bt.sem_ready) {
    sem_init(&g_bt.sem, 0, 0);
    g_bt.sem_ready = true;
  }
  while (sem_trywait(&g_bt.sem) == 0) {
  }  // late posts of an earlier sequence that timed out
  *sequence = ++g_bt.sequence;
  g_bt.last_status = 0;
  int rc = -1;
  if (bt_hal_load() != 0) {
    bt_hal_unload_after_failure();
    ++g_bt.sequences_done;
    return -1;
  }
  if (WaitStack("adapter on")) {
    LT_LOGD(":::::::::: BT_STATE_ON  && start: eng_bt_start_discovery();:::::::::::::::::::::::::::::::::::::::::::::\n");
    // A discovery the stack refused never ends: nothing to wait for.
    eng_bt_start_discovery();
    LT_LOGD(":::::::::: sleep after && start first: eng_bt_cancel_discovery();:::::::::::::::::::::::::::::::::::::::::\n");
    if (g_bt.last_status == 0 && WaitStack("end of the first discovery")) {
      eng_bt_start_discovery();
      LT_LOGD(":::::::::: sleep after && start second: eng_bt_cancel_discovery();:::::::::::::::::::::::::::::::::::::::::\n");
      if (g_bt.last_status == 0 && WaitStack("end of the second discovery")) rc = 0;
    }
  }
  LT_LOGD("::::::::::BT_DISCOVERY_STOPPED && start : eng_bt_disable ;::::::::::::::::::::::::::::::::::::\n");
  bool was_on = g_bt.adapter_on;
  g_bt.last_status = 0;
  eng_bt_disable();
  if (was_on && (g_bt.last_status != 0 || !WaitStack("adapter off"))) rc = -1;
  LT_LOGD("::::::::::get BT_STATE_OFF sem 3 && start : cleanup and unload HAL ;:::::::::::::::::::::::::::::::::::::::::\n");
  eng_bt_cleanup();
  g_bt.adapter_on = false;
  bt_hal_unload();
  LT_LOGD("Bluedroid test app eixt!\n");
  ++g_bt.sequences_done;
  return rc;
}

}  // namespace

int bt_run_discovery_test(void) {
  int sequence = 0;
  return RunSequence(&sequence);
}

int test_bt_start(void) {
  LT_LOGD("==================%s enter:====================\n", "test_bt_start");
  ui_clear_screen();
  ui_draw_title("> test bluetooth");
  ui_set_color(0);
  ui_draw_text_at(2, 0, "Scaning...");
  fb_present();
  int sequence = 0;
  RunSequence(&sequence);
  bool passed = HasDeviceOf(sequence);  // not on devices an earlier sequence left in the list
  bt_show_local_mac();
  bt_log_devices();
  bt_show_devices(passed);
  lt_os_sleep_ms(1000);
  return passed ? 2 : 1;
}

int bt_auto_result(void) {
  // The background sequence may still be running when the automatic test asks.
  for (int64_t waited = 0; g_bt.sequences_done == 0 && waited < kBackgroundWaitMs; waited += kPollMs)
    lt_os_sleep_ms(kPollMs);
  return DeviceCount() > 0 ? 2 : 1;
}
