// Charging: battery and charger readings once a second; passes by itself after
// three readings with a charger; the pass key does nothing while not charging.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "linetest/fb_graphics.h"
#include "linetest/items/hw_item_support.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/menus.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"

namespace {

// The voltage files are taken as whole thousandths of a volt, the current stays text, and an
// online file counts as a charger when it reads 1.
constexpr const char* kBatVol = "/sys/class/power_supply/battery/real_time_voltage";
constexpr const char* kChrVol = "/sys/class/power_supply/battery/charger_voltage";
constexpr const char* kChrCur = "/sys/class/power_supply/battery/real_time_current";
constexpr const char* kUsbOnline = "/sys/class/power_supply/usb/online";
constexpr const char* kAcOnline = "/sys/class/power_supply/ac/online";
constexpr int64_t kReadingMs = 1000;
constexpr int kReadingsToPass = 3;

// Set to 1 by the item and cleared once a verdict is in; the worker looks at it only between
// readings.
std::atomic<int> g_charge_run{0};
// Written by the worker and read by the key wait on the item's thread, hence atomic.
std::atomic<int> g_charging{0};

// The file's decimal text (16 bytes at most) into buf; false when it cannot be read.
bool ReadText(const char* path, char* buf, unsigned long n) { return sysfs_read_text(path, buf, n) > 0; }

// Scales the integer text by 0.001, so "4012" gives 4.012 and is shown as 4.01 V. An unreadable
// file gives 0, which looks the same as a real zero.
float ReadVolts(const char* who, const char* path) {
  char buf[17];
  if (!ReadText(path, buf, sizeof buf)) return 0;
  int mv = atoi(buf);
  float v = static_cast<float>(mv) * 0.001f;
  LT_LOGD("[%s]: buffer=%s; voltage=%d; vol=%f\n\n", who, buf, mv, static_cast<double>(v));
  return v;
}

}  // namespace

float charge_get_batvol(void) { return ReadVolts("charge_get_batvol", kBatVol); }
float charge_get_chrvol(void) { return ReadVolts("charge_get_chrvol", kChrVol); }

// The result is the text in out32, which must hold 32 bytes; the return value is 0 on both paths.
// Text is left empty when the file cannot be read.
int charge_get_chrcur(char* out32) {
  out32[0] = '\0';
  char buf[17];
  if (!ReadText(kChrCur, buf, sizeof buf)) return 0;
  // Cuts the line end so that the unit can follow the number on the same row.
  buf[strcspn(buf, "\r\n")] = '\0';
  snprintf(out32, 32, "%s", buf);
  LT_LOGD("[%s]: current=%s;\n\n", "charge_get_chrcur", out32);
  return 0;
}

// An unreadable file gives 0, so it counts as no charger.
int charge_get_usbin(void) {
  char buf[17];
  if (!ReadText(kUsbOnline, buf, sizeof buf)) return 0;
  int v = atoi(buf);
  LT_LOGD("[%s]: buffer=%s; usbin=%d;\n\n", "charge_get_usbin", buf, v);
  return v;
}

int charge_get_acin(void) {
  char buf[17];
  if (!ReadText(kAcOnline, buf, sizeof buf)) return 0;
  int v = atoi(buf);
  LT_LOGD("[%s]: buffer=%s; acin=%d;\n\n", "charge_get_acin", buf, v);
  return v;
}

// Worker loop: reads everything, redraws from row 3, then sleeps a second. It ends when the run
// flag is cleared or after it has pushed the pass itself.
void* charge_show_thread(void*) {
  int readings = 0;
  char line[96];
  while (g_charge_run.load() == 1) {
    float bat = charge_get_batvol();
    float chr = charge_get_chrvol();
    int usb = charge_get_usbin();
    int ac = charge_get_acin();
    char current[32];
    charge_get_chrcur(current);
    g_charging = usb == 1 || ac == 1;
    int row = 3;
    ui_set_color(0);
    snprintf(line, sizeof line, "%s%.2f %s", "Battery voltage:", static_cast<double>(bat), "V");
    row = ui_draw_text_at(row, 0, line);
    if (g_charging.load()) {
      ui_set_color(4);
      row = ui_draw_text_at(row, 0, "current is charging...");
      ui_show_prompt_bar("success", "fail", "back");
    } else {
      ui_set_color(2);
      row = ui_draw_text_at(row, 0, "current isn't charging");
      // A reading without a charger starts the count again, so the passing readings must follow
      // one another.
      readings = 0;
      ui_show_prompt_bar(nullptr, "fail", "back");
    }
    ui_set_color(0);
    if (usb == 1) {
      snprintf(line, sizeof line, "%s%s", "Type of charger:", "USB");
      row = ui_draw_text_at(row, 0, line);
    } else if (ac == 1) {
      row = ui_draw_text_at(row, 0, "Charger Type: AC");
    } else {
      // Leaves the charger type's row blank when neither source reads 1.
      ++row;
    }
    if (usb != 0 || ac != 0) {
      snprintf(line, sizeof line, "%s%.2f %s", "Charging voltage:", static_cast<double>(chr), "V");
      row = ui_draw_text_at(row, 0, line);
      // Only text that starts with a digit gets the unit: "450" is shown as 450mA, while "-120" or
      // empty text is shown as it stands.
      if (isdigit(static_cast<unsigned char>(current[0]))) {
        snprintf(line, sizeof line, "%s%s%s", "Charging current:", current, "mA");
      } else {
        snprintf(line, sizeof line, "%s%s", "Charging current:", current);
      }
      row = ui_draw_text_at(row, 0, line);
      ++readings;
    }
    // With a steady charger this is reached on the third pass, about two seconds after the first
    // reading.
    if (readings >= kReadingsToPass) {
      ui_push_result_key(TEST_RESULT_PASS);
      ui_set_color(4);
      ui_draw_text_at(row, 0, "passed!");
      fb_present();
      // Keeps the passed message up for a second, because the item joins this thread before it
      // returns.
      lt_os_sleep_ms(kReadingMs);
      break;
    }
    fb_present();
    lt_os_sleep_ms(kReadingMs);
    ui_fill_rows(3, row - 3);
  }
  return nullptr;
}

int charge_wait_result_key(void) {
  ui_flush_keys();
  for (;;) {
    int key = ui_wait_key();
    // Must come before the pass check below: it drops the pass key while the latest reading shows
    // no charger.
    if (key == KEY_CODE_MENU && g_charging.load() == 0) continue;
    if (key == KEY_CODE_BACK) return TEST_RESULT_NA;
    if (key == KEY_CODE_HOMEPAGE) return TEST_RESULT_FAIL;
    if (key == KEY_CODE_MENU) return TEST_RESULT_PASS;
  }
}

int test_charge_start(void) {
  ui_clear_screen();
  ui_draw_title("> test charge");
  LT_LOGD("%s start\n", "test_charge_start");
  // Clears what an earlier run left, so the pass key stays dead until a new reading finds a
  // charger.
  g_charging = 0;
  // Has to be set before the worker starts, or its loop could end at once.
  g_charge_run = 1;
  item_worker w;
  bool started = item_worker_start(&w, charge_show_thread, nullptr) == 0;
  // If the worker did not start, the charging flag stays 0 and only the fail and back keys end the
  // item.
  int verdict = charge_wait_result_key();
  g_charge_run = 0;
  // Waits out the worker's current pass, sleep included, so it no longer draws once the item has
  // returned.
  if (started) item_worker_join(&w);
  LT_LOGD("%s end\n", "test_charge_start");
  return verdict;
}
