// Stand-in items (Bluetooth, Wi-Fi, GPS, log capture) until their tests exist: each shows its name and takes the
// operator's verdict from the result keys; background results report a failure,
// since nothing was checked.
#include "linetest/items/items.h"

#include "linetest/lt_log.h"
#include "linetest/ui.h"

namespace {

int AskVerdict(const char* title) {
  ui_clear_screen();
  ui_draw_title(title);
  ui_set_color(0);
  ui_draw_text_at(3, 0, "no test yet");
  ui_draw_text_at(4, 0, "give a verdict");
  return ui_wait_result("success", "fail", "back");
}

}  // namespace

int test_bt_start(void) { return AskVerdict("test bluetooth"); }
int test_wifi_start(void) { return AskVerdict("test Wi-Fi"); }
int test_gps_start(void) { return AskVerdict("test gps"); }
int wifi_auto_result(void) { return 1; }
int bt_auto_result(void) { return 1; }
int gps_auto_result(void) { return 1; }
void* test_get_cp2_log(void*) { return nullptr; }
int eng_wifi_scan_start(void) { return -1; }
int bt_run_discovery_test(void) { return -1; }
int gpsOpen(void) { return -1; }
