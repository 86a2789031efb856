// Vibrator with the LCD and key backlights: the vibrator runs while both lights
// step down from their maximum; the operator judges.
#include "linetest/fb_graphics.h"
#include "linetest/items/hw_item_support.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"

namespace {

// Runs the vibrator and dims the LCD and key backlights together, all through sysfs files. The
// item reads both maxima first, starts one timed vibration, then lowers the lights in five steps
// while it lasts. Nothing is measured: the verdict is the operator's answer at the end.
constexpr const char* kVibrator = "/sys/class/timed_output/vibrator/enable";
constexpr const char* kLcdMax = "/sys/class/backlight/hlvx_backlight/max_brightness";
constexpr const char* kLcd = "/sys/class/backlight/hlvx_backlight/brightness";
constexpr const char* kKeyMax = "/sys/class/leds/keyboard-backlight/max_brightness";
constexpr const char* kKey = "/sys/class/leds/keyboard-backlight/brightness";
// Matches the length of the dimming loop: 5 steps of kStepMs, 500 ms each, make 2500 ms.
constexpr int kVibrateMs = 2500;
constexpr int64_t kStepMs = 500;

}  // namespace

int enable_vibrator(int ms) { return sysfs_write_int("enable_vibrator", kVibrator, ms); }
int max_lcd_backlight(void) { return sysfs_read_int("max_lcd_backlight", kLcdMax); }
int max_key_backlight(void) { return sysfs_read_int("max_key_backlight", kKeyMax); }
int en_lcd_backlight(int value) { return sysfs_write_int("en_lcd_backlight", kLcd, value); }
int en_key_backlight(int value) { return sysfs_write_int("en_key_backlight", kKey, value); }

int test_vb_bl_start(void) {
  int key_max = max_key_backlight();
  int lcd_max = max_lcd_backlight();
  LT_LOGD("[%s]: key_max=%d, lcd_max=%d\n\n", "test_vb_bl_start", key_max, lcd_max);
  ui_clear_screen();
  ui_draw_title("> test vibration&backlight");
  ui_set_color(8);
  ui_draw_text_at(3, 0, "Please check backlight&brightness");
  ui_draw_text_at(4, 0, "start vibrate");
  fb_present();
  enable_vibrator(kVibrateMs);
  for (int i = 0; i < 5; ++i) {
    // Each step halves the level, rounding down: a maximum of 255 gives 255, 127, 63, 31, 15.
    en_lcd_backlight(lcd_max >> i);
    en_key_backlight(key_max >> i);
    lt_os_sleep_ms(kStepMs);
  }
  ui_draw_text_at(5, 0, "end vibrate");
  // The LCD goes back to full brightness before the operator is asked, while the key light is
  // switched off.
  en_lcd_backlight(lcd_max);
  en_key_backlight(0);
  return ui_wait_result("success", "fail", "back");
}
