// The six hardware keys: each must be pressed once (virtual keys count). A key
// that never arrives would keep the line waiting, so the test fails once no new
// key has come for kKeyTestIdleLimitMs.
#include <atomic>

#include "linetest/fb_graphics.h"
#include "linetest/items/hw_item_support.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/menus.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"

namespace {

struct key_test_entry {
  int code;
  int pressed;
  const char* label;
};
key_test_entry g_key_rows[] = {
    {.code = 114, .pressed = 0, .label = "volume down"}, {.code = 115, .pressed = 0, .label = "volume up"},
    {.code = 116, .pressed = 0, .label = "power"},       {.code = 139, .pressed = 0, .label = "menu"},
    {.code = 158, .pressed = 0, .label = "back"},        {.code = 172, .pressed = 0, .label = "homepage"},
};
constexpr int kRows = sizeof g_key_rows / sizeof g_key_rows[0];
constexpr int kTimeTick = -1;  // queued by the watch, never by a device
constexpr int64_t kWatchStepMs = 100;

std::atomic<int64_t> g_deadline_ms{0};
std::atomic<int> g_watch_run{0};

// Wakes the key wait once per deadline that passes.
void* KeyWatch(void*) {
  int64_t woken_for = -1;
  while (g_watch_run.load() == 1) {
    int64_t deadline = g_deadline_ms.load();
    if (lt_os_wall_ms() >= deadline && deadline != woken_for) {
      woken_for = deadline;
      ui_queue_key(kTimeTick);
    }
    lt_os_sleep_ms(kWatchStepMs);
  }
  return nullptr;
}

}  // namespace

int test_key_start(void) {
  LT_LOGD("[%s]: start\n\n", "test_key_start");
  ui_clear_screen();
  ui_draw_title("> test key");
  ui_set_color(0);
  ui_draw_text_at(2, 0, "please click the following buttons:");
  for (auto& r : g_key_rows) r.pressed = 0;
  ui_flush_keys();
  g_deadline_ms = lt_os_wall_ms() + kKeyTestIdleLimitMs;
  g_watch_run = 1;
  item_worker watch;
  item_worker_start(&watch, KeyWatch, nullptr);
  int verdict = TEST_RESULT_PASS;
  for (;;) {
    int done = 0;
    for (int i = 0; i < kRows; ++i) {
      ui_set_color(g_key_rows[i].pressed ? 4 : 2);
      ui_draw_text_at(3 + i, 0, g_key_rows[i].label);
      done += g_key_rows[i].pressed;
    }
    fb_present();
    if (done == kRows) break;
    int key = ui_wait_key();
    LT_LOGD("[%s]:key = %d\n\n", "test_key_start", key);
    if (key == kTimeTick) {
      if (lt_os_wall_ms() < g_deadline_ms.load()) continue;
      LT_LOGD("[%s]: no new key in time\n\n", "test_key_start");
      verdict = TEST_RESULT_FAIL;
      break;
    }
    for (auto& r : g_key_rows)
      if (r.code == key && !r.pressed) {
        r.pressed = 1;
        g_deadline_ms = lt_os_wall_ms() + kKeyTestIdleLimitMs;
      }
  }
  g_watch_run = 0;
  item_worker_join(&watch);
  ui_set_color(verdict == TEST_RESULT_PASS ? 4 : 2);
  ui_draw_text_at(3 + kRows + 1, 0, verdict == TEST_RESULT_PASS ? "passed!" : "failed!");
  fb_present();
  return verdict;
}
