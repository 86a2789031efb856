// Divisions: tables; start-up and background threads; menus; screens.
#include "linetest/menus.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "linetest/fb_graphics.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/modem.h"
#include "linetest/platform/lt_os.h"
#include "linetest/result_db.h"
#include "linetest/ui.h"
#include "platform/android/properties.h"

// Ties the test items to their menus, stored verdicts and screens. Start-up loads the verdicts
// from the database into memory, starts the background threads and enters the root menu, whose
// entries run the other screens. A verdict from a single test or the automatic run passes through
// one store step, which writes the database before memory; the report reads memory only. An item's
// position is its identity: the result table, the item menu and the background table's indexes
// must agree.
test_item_row test_item_result[kTestItemCount] = {
    {"TEST_LCD", 0},    {"TEST_VB_BL", 0},   {"TEST_KEY", 0},    {"TEST_FCAMERA", 0},
    {"TEST_BCAMERA", 0}, {"TEST_PHONE_LOOPBACK", 0}, {"TEST_RECEIVER", 0}, {"TEST_CHARGE", 0},
    {"TEST_SDCARD", 0}, {"TEST_SIMCARD", 0}, {"TEST_HEADSET", 0}, {"TEST_FM", 0},
    {"TEST_GSENSOR", 0}, {"TEST_BT", 0},     {"TEST_WIFI", 0},   {"TEST_GPS", 0},
};

const menu_entry root_menu_table[6] = {
    {.label = "> phone auto test", .run = auto_all_test},
    {.label = "> phone single test item", .run = show_phone_test_menu},
    {.label = "> test report", .run = show_test_report},
    {.label = "> version", .run = show_phone_version},
    {.label = "> phone calibration information", .run = show_calibration_info},
    {.label = "< shutdown", .run = phone_shutdown},
};

// Entry i must be the item of row i in test_item_result, because the menu position is used
// directly as the index for storing. The last entry has no function and must stay at
// kTestItemCount, where the menu loop tests for it.
const menu_entry phone_test_menu_table[kTestItemCount + 1] = {
    {.label = "> test lcd", .run = test_lcd_start},
    {.label = "> test vibration&backlight", .run = test_vb_bl_start},
    {.label = "> test key", .run = test_key_start},
    {.label = "> test front camera", .run = test_fcamera_start},
    {.label = "> test back camera", .run = test_bcamera_start},
    {.label = "> test phone loopback", .run = test_loopback_start},
    {.label = "> test receiver", .run = test_receiver_start},
    {.label = "> test charge", .run = test_charge_start},
    {.label = "> test sdcard", .run = test_sdcard_start},
    {.label = "> test sim card", .run = test_sim_start},
    {.label = "> test headset", .run = test_headset_start},
    {.label = "> test FM", .run = test_fm_start},
    {.label = "> test gsensor", .run = test_gsensor_start},
    {.label = "> test bluetooth", .run = test_bt_start},
    {.label = "> test Wi-Fi", .run = test_wifi_start},
    {.label = "> test gps", .run = test_gps_start},
    {.label = "< go back", .run = nullptr},
};

// Items listed here are skipped by the first pass of the automatic test and asked for their result
// afterwards, in this order. Wi-Fi comes before Bluetooth, the same order in which the background
// thread runs them.
const auto_background_item auto_background_table[kBackgroundItemCount] = {
    {.index = 8, .get_result = sdcard_auto_result},
    {.index = 9, .get_result = sim_auto_result},
    {.index = 14, .get_result = wifi_auto_result},
    {.index = 13, .get_result = bt_auto_result},
    {.index = 15, .get_result = gps_auto_result},
};

namespace {

constexpr const char* kRootTitle = "* halvex factory test ";
constexpr const char* kItemTitle = "* phone test item ";

struct verdict_look {
  int palette;
  const char* word;
};
// Any value other than pass or fail, such as the 0 of an untested item, is shown as NA.
verdict_look LookOf(int result) {
  if (result == TEST_RESULT_PASS) return {4, "success"};
  if (result == TEST_RESULT_FAIL) return {2, "fail"};
  return {0, "NA"};
}

bool IsBackground(int id) {
  for (const auto& b : auto_background_table)
    if (b.index == id) return true;
  return false;
}

void StoreIfNew(const char* who, int index, int r) {
  LT_LOGD("[%s] result=%d, value=%d\n\n", who, r, test_item_result[index].result);
  // Only a pass or fail that differs from memory is written, so leaving an item with "back" keeps
  // its earlier verdict. After a failed write memory still holds the old value, so the same
  // verdict is tried again next time.
  if ((r == TEST_RESULT_FAIL || r == TEST_RESULT_PASS) && r != test_item_result[index].result &&
      store_result(index, r) != 0)
    LT_LOGE("[%s] verdict %d of %s is not stored; the old one stays\n\n", who, r, test_item_result[index].name);
}

}  // namespace

void* bt_wifi_background_thread(void*) {
  LT_LOGD("==== eng_bt_wifi_start ====\n\n");
  // The two run one after the other on this thread, so Bluetooth discovery begins only when the
  // Wi-Fi scan has ended and its driver removal has been attempted.
  eng_wifi_scan_start();
  bt_run_discovery_test();
  LT_LOGD("==== eng_bt_wifi_end ====\n\n");
  return nullptr;
}

void* test_gps_open(void*) {
  // The outcome is only logged; the GPS verdict is asked for separately through gps_auto_result.
  int rc = gpsOpen();
  if (rc < 0) {
    LT_LOGD("%s gps open error = %d \n\n", "test_gps_open", rc);
  } else {
    LT_LOGD("%s gps open success \n\n", "test_gps_open");
  }
  return nullptr;
}

namespace {

const char* const* Labels(const menu_entry* table, int n, const char** out) {
  // The list ends with a null pointer, so out needs n + 1 slots: 7 for the 6 root entries.
  for (int i = 0; i < n; ++i) out[i] = table[i].label;
  out[n] = nullptr;
  return out;
}

}  // namespace

// Memory follows the database: a verdict that was not written is not shown as stored.
int store_result(int index, int r) {
  if (eng_sql_factorytest_set(test_item_result[index].name, r, index) != 0) {
    LT_LOGE("[%s] result of %s not stored\n\n", "store_result", test_item_result[index].name);
    return -1;
  }
  test_item_result[index].result = r;
  return 0;
}

int test_init(void) {
  int rc = 0;
  // A failed creation does not stop the loading: the loop still gives every row a value, and the
  // failure is reported only in the return code.
  if (eng_sqlite_create() != 0) {
    LT_LOGD("[%s]: sqilte create failed!\n", "test_init");
    rc = -1;
  }
  LT_LOGD("=== show test result ===\n\n");
  for (int i = 0; i < kTestItemCount; ++i) {
    int r = kDbNoValue;
    int read = eng_sql_factorytest_read(test_item_result[i].name, &r);
    // Memory gets 0 here but the database is not touched, unlike the out-of-range case below,
    // which overwrites the stored value.
    if (read < 0) {
      // Unreadable is not absent: the stored verdict stays for a later start.
      LT_LOGE("[%s] %s unreadable, shown as not tested\n\n", "test_init", test_item_result[i].name);
      test_item_result[i].result = 0;
    } else if (static_cast<unsigned>(r) > 2u) {
      // The unsigned comparison catches negative values as well: -1 becomes a huge number, above
      // 2. Memory is set to 0 even if this write fails.
      if (eng_sql_factorytest_set(test_item_result[i].name, 0, i) != 0)
        LT_LOGE("[%s] reset of %s not stored\n\n", "test_init", test_item_result[i].name);
      test_item_result[i].result = 0;
    } else {
      test_item_result[i].result = r;
    }
    LT_LOGD("<%d>-%s,%d\n\n", i, test_item_result[i].name, test_item_result[i].result);
  }
  return rc;
}

int start_bt_wifi_thread(void) { return lt_os_thread_start(bt_wifi_background_thread, nullptr); }
int start_gps_open_thread(void) { return lt_os_thread_start(test_gps_open, nullptr); }

void linetest_start(void) {
  if (lt_os_thread_start(test_get_cp2_log, nullptr) != 0) {
    LT_LOGD("creat get cp2_bt log thread failed\n\n");
  } else {
    LT_LOGD("creat thread ok\n\n");
  }
  LT_LOGD("==== factory test start ====\n\n");
  ui_screen_init();
  ui_reset_background();
  // The verdicts must be in memory before the menu opens, since the report and the store step both
  // read them there. A failure here does not stop start-up.
  test_init();
  start_modem_init_thread();
  start_bt_wifi_thread();
  start_gps_open_thread();
  ui_set_text_visible(1);
  show_root_menu();
}

void show_root_menu(void) {
  const char* labels[7];
  Labels(root_menu_table, 6, labels);
  int chosen = -1;
  for (;;) {
    chosen = ui_menu_choose(kRootTitle, labels, 1, chosen);
    LT_LOGD("[%s] chosen_item = %d\n\n", "show_root_menu", chosen);
    // A negative choice is simply ignored here, so the root menu cannot be left; in the item menu
    // it means going back.
    if (chosen >= 0 && chosen <= 5 && root_menu_table[chosen].run) {
      LT_LOGD("[%s] select menu = <%s>\n\n", "show_root_menu", root_menu_table[chosen].label);
      root_menu_table[chosen].run();
    }
  }
}

int show_phone_test_menu(void) {
  const char* labels[kTestItemCount + 2];
  Labels(phone_test_menu_table, kTestItemCount + 1, labels);
  int chosen = -1;
  for (;;) {
    chosen = ui_menu_choose(kItemTitle, labels, 0, chosen);
    LT_LOGD("[%s] chosen_item = %d\n\n", "show_phone_test_menu", chosen);
    if (chosen < 0) return 0;
    LT_LOGD("[%s] select menu = <%s>\n\n", "show_phone_test_menu", phone_test_menu_table[chosen].label);
    // Must come before the call below, because the "go back" entry has a null function.
    if (chosen == kTestItemCount) return 0;
    int r = phone_test_menu_table[chosen].run();
    StoreIfNew("show_phone_test_menu", chosen, r);
  }
}

int auto_all_test(void) {
  for (int id = 0; id < kTestItemCount; ++id) {
    // Background items are not run on screen here; the loop further down collects their verdicts
    // once the operator has finished the others.
    if (IsBackground(id)) {
      LT_LOGD("break, id=%d\n", id);
      continue;
    }
    LT_LOGD("Do, id=%d\n", id);
    int r = phone_test_menu_table[id].run();
    StoreIfNew("auto_all_test", id, r);
  }
  ui_clear_screen();
  ui_draw_title("> test results");
  fb_present();
  int row = 3;
  for (const auto& b : auto_background_table) {
    int r = b.get_result();  // waits, within its own limit, for background work still running
    StoreIfNew("auto_all_test", b.index, r);
    // Unlike the report, this knows no NA: whatever is not a pass is shown as a failure, even if
    // it was not stored as one.
    verdict_look look = r == TEST_RESULT_PASS ? verdict_look{4, "success"} : verdict_look{2, "fail"};
    ui_set_color(look.palette);
    char line[128];
    // Adding 1 skips the menu's ">" mark but keeps the space after it: "> test sdcard" becomes "
    // test sdcard: success".
    snprintf(line, sizeof line, "%s: %s", phone_test_menu_table[b.index].label + 1, look.word);
    row = ui_draw_text_at(row, 0, line);
    fb_present();
  }
  ui_set_color(0);
  ui_draw_text_at(row + 1, 0, "press any key to continue");
  fb_present();
  ui_wait_key_ex();
  return 0;
}

int show_test_report(void) {
  ui_clear_screen();
  ui_draw_title("> test report");
  int row = 2;
  for (int i = 0; i < kTestItemCount; ++i) {
    LT_LOGD("<%d>-%s,%d\n\n", i, test_item_result[i].name, test_item_result[i].result);
    verdict_look look = LookOf(test_item_result[i].result);
    ui_set_color(look.palette);
    char line[128];
    snprintf(line, sizeof line, "%s: %s", phone_test_menu_table[i].label + 1, look.word);
    row = ui_draw_text_at(row, 0, line);
  }
  fb_present();
  ui_wait_key();
  return 0;
}

int show_phone_version(void) {
  ui_clear_screen();
  ui_draw_title("=== phone software version ===");
  ui_set_color(0);
  char prop[PROPERTY_VALUE_MAX];
  char line[256];
  // The empty default leaves a missing property as an empty string, so the line then reads just
  // "Android ".
  property_get("ro.build.version.release", prop, "");
  snprintf(line, sizeof line, "Android %s", prop);
  int row = ui_draw_text_at(3, 0, line);
  property_get("ro.build.description", prop, "");
  row = ui_draw_text_at(row + 1, 0, prop);
  ++row;
  int fd = lt_os_open("/proc/version", O_RDONLY, 0);
  if (fd < 0) {
    LT_LOGD("open %s fail!\n", "/proc/version");
  } else {
    char text[256];
    // One byte is held back for the terminator; a failed or empty read gives an empty text, which
    // still takes up its place on the screen.
    long n = lt_os_read(fd, text, sizeof text - 1);
    lt_os_close(fd);
    text[n > 0 ? n : 0] = '\0';
    text[strcspn(text, "\n")] = '\0';  // the kernel ends its line with a newline
    row = ui_draw_text_at(row, 0, text) + 1;
  }
  ui_draw_text_at(row, 0, modem_version_text());
  fb_present();
  ui_wait_key();
  return 0;
}

namespace {

// Draws the segments of a calibration text; returns the row after the last one.
int DrawCalibration(const char* text, bool coloured) {
  // A segment runs from just after a colon to the next "BIT" or the end of the text; the label
  // before the colon is not drawn. "BIT1: Pass BIT2: Fail" gives " Pass " and " Fail". A text
  // without a colon draws nothing and returns row 2.
  int row = 2;
  const char* p = text;
  for (;;) {
    const char* colon = strchr(p, ':');
    if (!colon) break;
    const char* start = colon + 1;
    const char* bit = strstr(start, "BIT");
    size_t n = bit ? static_cast<size_t>(bit - start) : strlen(start);
    char line[512];
    // An overlong segment is cut to 511 characters for display, but the next one is still found,
    // since p moves to the "BIT" in the full text.
    if (n > sizeof line - 1) n = sizeof line - 1;
    memcpy(line, start, n);
    line[n] = '\0';
    LT_LOGD("<%s>\n", line);
    int palette = 0;
    // "Fail" is tested first, so a segment containing both words gets the failure colour.
    if (coloured && strstr(line, "Fail")) palette = 2;
    else if (coloured && strstr(line, "Pass")) palette = 4;
    ui_set_color(palette);
    row = ui_draw_text_at(row, 0, line);
    if (!bit) break;
    p = bit;
  }
  return row;
}

void CalibrationPage(const char* title, const char* text, bool coloured) {
  ui_clear_screen();
  ui_draw_title(title);
  ui_set_color(0);
  int row = DrawCalibration(text, coloured);
  // Resets the colour, which the last segment may have left at the pass or fail palette.
  ui_set_color(0);
  ui_draw_text_at(row + 1, 0, "press any key to continue");
  fb_present();
  ui_wait_key_ex();
}

}  // namespace

int show_calibration_info(void) {
  // The pages come one after the other, each waiting for a key. Only the GSM page colours its
  // segments by result.
  CalibrationPage("> GSM calibration information", modem_gsm_cali_text(), true);
  CalibrationPage("> WCDMA calibration information", modem_wcdma_cali_text(), false);
  return 0;
}

int phone_shutdown(void) {
  lt_os_power_off();  // flushes the file systems first
  return 0;
}
