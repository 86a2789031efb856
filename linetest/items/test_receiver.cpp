// Receiver: the sample plays through the earpiece until the operator's verdict;
// the verdict returns once the current playback has ended and the route is off.
#include "linetest/items/hw_item_support.h"
#include "linetest/items/items.h"
#include "linetest/ui.h"

int test_receiver_start(void) {
  ui_clear_screen();
  ui_draw_title("> test receiver");
  ui_set_color(0);
  ui_draw_text_at(3, 0, "Receiver is working...");
  playback_arg arg = {.mode = 1, .stop = 0};
  item_worker w;
  bool started = item_worker_start(&w, playback_thread, &arg) == 0;
  int verdict = ui_wait_result("success", "fail", "back");
  arg.stop = 1;
  if (started) item_worker_join(&w);
  return verdict;
}
