// Program start and menus: the item table, the root and single-item menus, the
// automatic test, the report, version and calibration screens and power-off.
// Runs on the main thread; the item table is only touched there. Verdicts are
// stored through result_db; screens are drawn with ui.
#pragma once

// test_result: 0 back / not tested ("NA"), 1 failed, 2 passed.
using test_result = int;
constexpr test_result TEST_RESULT_NA = 0;
constexpr test_result TEST_RESULT_FAIL = 1;
constexpr test_result TEST_RESULT_PASS = 2;

constexpr int kTestItemCount = 16;
constexpr int kBackgroundItemCount = 5;

struct test_item_row {
  const char* name;
  int result;
};
struct menu_entry {
  const char* label;
  int (*run)(void);
};
struct auto_background_item {
  int index;
  int (*get_result)(void);
};

extern test_item_row test_item_result[kTestItemCount];
extern const menu_entry root_menu_table[6];
extern const menu_entry phone_test_menu_table[kTestItemCount + 1];
extern const auto_background_item auto_background_table[kBackgroundItemCount];

int test_init(void);             // database and item table; 0, or -1 without a database
int store_result(int index, int r);  // 0, or -1 when the database refused the write
void linetest_start(void);       // start-up; ends in show_root_menu
[[noreturn]] void show_root_menu(void);
int show_phone_test_menu(void);
int auto_all_test(void);
int show_test_report(void);
int show_phone_version(void);
int show_calibration_info(void);
int phone_shutdown(void);
int start_bt_wifi_thread(void);   // starts bt_wifi_background_thread
int start_gps_open_thread(void);  // starts test_gps_open
void* bt_wifi_background_thread(void*);  // Wi-Fi scan, then Bluetooth discovery
void* test_gps_open(void*);              // opens the GPS once in the background
