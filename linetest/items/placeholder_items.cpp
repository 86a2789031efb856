// Stand-in items (display, camera, audio, FM, charge, SD card, SIM) until their tests exist: each shows its name and takes the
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

int test_lcd_start(void) { return AskVerdict("test lcd"); }
int test_vb_bl_start(void) { return AskVerdict("test vibration&backlight"); }
int test_key_start(void) { return AskVerdict("test key"); }
int test_fcamera_start(void) { return AskVerdict("test front camera"); }
int test_bcamera_start(void) { return AskVerdict("test back camera"); }
int test_loopback_start(void) { return AskVerdict("test phone loopback"); }
int test_receiver_start(void) { return AskVerdict("test receiver"); }
int test_charge_start(void) { return AskVerdict("test charge"); }
int test_sdcard_start(void) { return AskVerdict("test sdcard"); }
int test_sim_start(void) { return AskVerdict("test sim card"); }
int test_headset_start(void) { return AskVerdict("test headset"); }
int test_fm_start(void) { return AskVerdict("test FM"); }
int test_gsensor_start(void) { return AskVerdict("test gsensor"); }
int sdcard_auto_result(void) { return 1; }
int sim_auto_result(void) { return 1; }
