// LCD colours: the whole screen in each colour for the operator to judge.
#include "linetest/fb_graphics.h"
#include "linetest/items/items.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"

namespace {

struct colour {
  int r, g, b;
};
constexpr colour kColours[] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
constexpr int64_t kHoldMs = 500;

}  // namespace

int test_lcd_start(void) {
  ui_clear_screen();
  for (const colour& c : kColours) {
    ui_fill_screen(c.r, c.g, c.b);
    fb_present();
    lt_os_sleep_ms(kHoldMs);
  }
  ui_clear_screen();
  ui_draw_title("> test lcd");
  ui_set_color(0);
  ui_draw_text_at(3, 0, "test test finished");
  return ui_wait_result("success", "fail", "back");
}
