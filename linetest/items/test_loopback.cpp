// Phone loopback: the modem loops the main microphone to the speaker.
#include "linetest/fb_graphics.h"
#include "linetest/items/items.h"
#include "linetest/modem.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"

// Switches the loop off and waits half a second before turning it on, so that it starts afresh,
// then switches it off again after the verdict, whatever that is.
int test_loopback_start(void) {
  ui_clear_screen();
  ui_draw_title("> test phone loopback");
  ui_fill_rows(3, 2);
  ui_set_color(0);
  ui_draw_text_at(3, 0, "Mic&Speaker testing...");
  fb_present();
  at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
  lt_os_sleep_ms(500);
  at_cmd_audio_loop(1, 1, 8, 2, 3, 0);
  int verdict = ui_wait_result("success", "fail", "back");
  at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
  return verdict;
}
