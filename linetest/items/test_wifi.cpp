// Wi-Fi item: a scan done with the platform's shell tools (driver reload,
// wpa_supplicant, wpa_cli writing the scan file), the scan file parsed into a
// table of at most 10 rows, and the item's screen. Status and table are guarded by
// the Wi-Fi lock. A scan whose file cannot be parsed counts as failed.
// Directories and files of the scan get owner and group modes, never world-writable.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "linetest/fb_graphics.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"

namespace {

constexpr int kRows = 10;
constexpr int kFields = 10;
constexpr int kScanTries = 5;
constexpr int kShowTries = 7;
constexpr long kEnoughScanBytes = 110;  // the "MAC: " line and the header alone stay below
constexpr long kScanFileMaxBytes = 64 * 1024;  // ten shown rows; anything larger is not a scan file
constexpr int64_t kSupplicantStartMs = 2000;
constexpr int64_t kScanWaitMs = 1000;
constexpr int64_t kBackgroundWaitMs = 60 * 1000;  // the background scan, tool time
constexpr int64_t kPollMs = 100;
constexpr const char* kScanFile = "/data/misc/wifi/wifi_test.txt";
constexpr char kHeaderText[] = "bssid\tfreq\tsignal\tssid";

constexpr const char* kPrepareCommands[] = {
    "mkdir /data/misc/",
    "chown system.misc /data/misc/",
    "chmod 1771 /data/misc",
    "mkdir /data/misc/wifi",
    "chown wifi.wifi /data/misc/wifi",
    "chmod 0770 /data/misc/wifi",
    "mkdir /data/misc/wifi/sockets",
    "chown wifi.wifi /data/misc/wifi/sockets",
    "chmod 0770 /data/misc/wifi/sockets",
    "cp /system/etc/wifi/wpa_supplicant.conf /data/misc/wifi/",
    "chown system.wifi /data/misc/wifi/wpa_supplicant.conf",
    "echo \"sta_mode\" > /data/misc/wifi/fwpath",
    "chown wifi.wifi /data/misc/wifi/fwpath",
    // Files only: the sockets directory keeps its search permission.
    "chmod 0660 /data/misc/wifi/wpa_supplicant.conf",
    "chmod 0660 /data/misc/wifi/fwpath",
};

struct wifi_table {
  char* fields[kRows][kFields];
  bool header[kRows];
};

struct wifi_state {
  std::mutex scan_lock;  // one scan at a time; taken before the Wi-Fi lock, never after it
  std::mutex lock;  // the Wi-Fi lock: status, table and the file copy
  int status = 0;   // 0 not scanned, 1 done, -1 failed
  wifi_table table{};
  std::string copy;  // the scan file with a NUL; the table points into it
  char header_text[sizeof kHeaderText];
};
wifi_state g_wifi;

const char* FindChar(const char* s, char c) { return strchr(s, c); }

bool Exists(const char* path) {
  int fd = lt_os_open(path, O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  lt_os_close(fd);
  return true;
}

// Reads the whole file (at most max + 1 bytes, to tell an oversized one); false when it cannot be opened.
bool ReadFile(const char* path, std::string* out, long max) {
  out->clear();
  int fd = lt_os_open(path, O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  char buf[4096];
  long n;
  while (static_cast<long>(out->size()) <= max && (n = lt_os_read(fd, buf, sizeof buf)) > 0)
    out->append(buf, static_cast<size_t>(n));
  lt_os_close(fd);
  return true;
}


int wifi_run_scan() {
  for (const char* cmd : kPrepareCommands) lt_os_system(cmd);
  if (!Exists("/data/misc/wifi/fwpath") || !Exists("/data/misc/wifi/wpa_supplicant.conf")) {
    lt_os_system("echo \"Wifi cfg file err\n\" > /data/local/tmp/wifi_test.txt");
    LT_LOGD("Wifi cfg file err\n\n");
    return -1;
  }
  lt_os_system("rmmod hlvxwl");
  lt_os_system("insmod /system/lib/modules/hlvxwl.ko");
  lt_os_system("wpa_supplicant -iwlan0 -Dnl80211 -c/data/misc/wifi/wpa_supplicant.conf -dd &");
  lt_os_sleep_ms(kSupplicantStartMs);
  for (int i = 0; i < kScanTries; ++i) {
    if (lt_os_system("wpa_cli -iwlan0 -p/data/misc/wifi/sockets scan") < 0) {
      LT_LOGE("MMI wifi error: wpa_cli scan!\n\n");
      return -1;
    }
    lt_os_sleep_ms(kScanWaitMs);
    lt_os_system("echo -n \"MAC: \" > /data/misc/wifi/wifi_test.txt");
    lt_os_system("cat /sys/class/net/wlan0/address >> /data/misc/wifi/wifi_test.txt");
    if (lt_os_system("wpa_cli -iwlan0 -p/data/misc/wifi/sockets scan_results >> /data/misc/wifi/wifi_test.txt") < 0) {
      LT_LOGE("MMI wifi error: wpa_cli scan_results!\n\n");
      return -1;
    }
    if (file_get_size(kScanFile) > kEnoughScanBytes) return 0;
  }
  LT_LOGE("MMI wifi error: no result!\n\n");
  return -1;
}

// Under the Wi-Fi lock.
int wifi_parse_results(wifi_table* table) {
  memset(table, 0, sizeof *table);
  std::string& copy = g_wifi.copy;
  copy.clear();
  const long size = file_get_size(kScanFile);
  if (size == 0) return -1;
  if (size > kScanFileMaxBytes) {
    LT_LOGD("MMI wifi wifitest file too large!\n\n");
    return -1;
  }
  int fd = lt_os_open(kScanFile, O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0) return -1;
  copy.resize(static_cast<size_t>(size) + 1);
  const long got = file_read_all(fd, copy.data(), size);
  lt_os_close(fd);
  if (got != size) {
    copy.clear();
    return -1;
  }
  copy[static_cast<size_t>(size)] = '\0';
  LT_LOGD("MMI wifi wifitest filedata: %s\n\n", copy.c_str());
  char* p = copy.data();
  for (int row = 0; row < kRows && *p; ++row) {
    char* line = p;
    char* nl = const_cast<char*>(FindChar(p, '\n'));
    if (nl) {
      *nl = '\0';
      p = nl + 1;
    } else {
      p += strlen(p);
    }
    if (FindChar(line, '/')) {
      memcpy(g_wifi.header_text, kHeaderText, sizeof kHeaderText);
      line = g_wifi.header_text;
      table->header[row] = true;
    }
    if (FindChar(line, '\t')) {
      for (int f = 0; f < kFields && line; ++f) {
        table->fields[row][f] = line;
        char* tab = const_cast<char*>(FindChar(line, '\t'));
        if (tab) *tab = '\0';
        line = tab ? tab + 1 : nullptr;
      }
    } else if (strlen(line) > 5 && !strstr(line, "Selected")) {
      table->fields[row][0] = line;
    }
  }
  LT_LOGD("MMI wifi wifitest resort data:\n\n");
  for (int i = 0; i < kRows; ++i)
    for (int j = 0; j < kFields; ++j)
      if (table->fields[i][j] && *table->fields[i][j]) LT_LOGD("i=%d j=%d:%s\n", i, j, table->fields[i][j]);
  return 0;
}

int WifiStatus() {
  std::lock_guard<std::mutex> l(g_wifi.lock);
  return g_wifi.status;
}

// Under the Wi-Fi lock.
void wifi_show_table() {
  LT_LOGD("MMI wifi in eng_wifi_show\n\n");
  int draw_row = 2;
  for (int i = 0; i < kRows; ++i) {
    char* const* f = g_wifi.table.fields[i];
    if (!f[0]) continue;
    ui_set_color(i % 3 + 2);
    bool only_first = true;
    for (int j = 1; j < kFields; ++j) only_first &= f[j] == nullptr;
    if (only_first) {
      ui_draw_text_at(draw_row, 1, f[0]);
    } else {
      int col = 1;
      for (int j = 0; j < kFields && f[j]; ++j) {
        if (f[j][0] != '[') {
          ui_draw_text_at(draw_row, col, f[j]);
          col += utf8_char_count(f[j]) + (g_wifi.table.header[i] ? 2 : 1);
        }
        if (j == 1) {  // after the frequency: the rest on the next row
          ++draw_row;
          col = 1;
        }
      }
    }
    ++draw_row;
    fb_present();
  }
}

}  // namespace

long file_get_size(const char* path) {
  std::string data;
  return ReadFile(path, &data, kScanFileMaxBytes) ? static_cast<long>(data.size()) : 0;
}

long file_read_all(int fd, void* buf, long n) {
  char* p = static_cast<char*>(buf);
  long done = 0;
  while (done < n) {
    long got = lt_os_read(fd, p + done, static_cast<size_t>(n - done));
    if (got <= 0) return 0;
    done += got;
  }
  return n;
}

int eng_wifi_scan_start(void) {
  // The item's scan waits for the background one: both drive the same driver and files.
  if (!g_wifi.scan_lock.try_lock()) {
    LT_LOGD("MMI wifi: waiting for the running scan\n\n");
    g_wifi.scan_lock.lock();
  }
  std::lock_guard<std::mutex> scan(g_wifi.scan_lock, std::adopt_lock);
  if (wifi_run_scan() != 0) {
    std::lock_guard<std::mutex> l(g_wifi.lock);
    g_wifi.status = -1;
    LT_LOGE("MMI:eng_wifi_test fail!\n\n");
  } else {
    std::lock_guard<std::mutex> l(g_wifi.lock);
    // A scan file that cannot be read back is no list of access points.
    if (wifi_parse_results(&g_wifi.table) == 0) {
      g_wifi.status = 1;
    } else {
      g_wifi.status = -1;
      LT_LOGE("MMI:eng_wifi_test parse fail!\n\n");
    }
  }
  LT_LOGD("%s End\n", "eng_wifi_scan_start");
  if (lt_os_system("wpa_cli -iwlan0 -p/data/misc/wifi/sockets terminate") < 0)
    LT_LOGD("MMI wifi error: wpa_cli terminate!\n\n");
  if (lt_os_system("rmmod hlvxwl") != 0) LT_LOGD("MMI wifi error: rmmod hlvxwl!\n\n");
  lt_os_system("rm -f /data/misc/wifi/wifi_test.txt");
  return 0;
}

int test_wifi_start(void) {
  LT_LOGD("%s enter\n", "test_wifi_start");
  const int row = fb_height() / 70, col = fb_width() / 36;
  ui_clear_screen();
  ui_draw_title("HalveX WIFI Test....");
  ui_set_color(0);
  ui_draw_text_at(2, 0, "Scaning...");
  fb_present();
  eng_wifi_scan_start();
  for (int i = 0; i < kShowTries; ++i) {
    std::unique_lock<std::mutex> l(g_wifi.lock);
    if (g_wifi.status == -1) {
      l.unlock();
      LT_LOGE("MMI wifi: system fun error!\n\n");
      ui_set_color(0);
      ui_draw_text_at(row, col - 8, "WIFI Test Error!!");
      fb_present();
      return 1;
    }
    if (g_wifi.status == 1) {
      wifi_show_table();
      lt_os_system("rm -f /data/misc/wifi/wifi_test.txt");
      l.unlock();
      ui_set_color(0);
      ui_draw_text_at(row, col - 6, "WIFI PASS...");
      fb_present();
      lt_os_sleep_ms(1000);
      return 2;
    }
    l.unlock();
    ui_set_color(0);
    ui_draw_text_at(row - 3, col - 9, "Please Waiting....");
    fb_present();
    lt_os_sleep_ms(1000);
  }
  LT_LOGE("MMI wifi: system fun time out!\n\n");
  ui_set_color(0);
  ui_draw_text_at(row, col - 15, "Time Out, Rechoose wifi item!!");
  fb_present();
  return 1;
}

int wifi_auto_result(void) {
  // The background scan may still be running when the automatic test asks.
  for (int64_t waited = 0; WifiStatus() == 0 && waited < kBackgroundWaitMs; waited += kPollMs)
    lt_os_sleep_ms(kPollMs);
  return WifiStatus() == 1 ? 2 : 1;
}
