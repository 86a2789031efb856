// SIM cards: each slot's state from the modem ("AT+EUICC?" on the slot's
// channel). A slot passes only on an answer that states it; a phone without
// slots has nothing that passed.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "linetest/fb_graphics.h"
#include "linetest/items/hw_item_support.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/menus.h"
#include "linetest/modem.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"
#include "platform/android/properties.h"

namespace {

constexpr const char* kSlotLabels[kModemChannels] = {"Test SIM1", "Test SIM2"};
constexpr int64_t kFirstWaitMs = 200;
constexpr int64_t kShowMs = 1000;
constexpr int kAnswerBytes = 512;

std::atomic<int> g_sim_run{0};
int s_sim_state = TEST_RESULT_FAIL;

// Slots as the modem start-up opens channels for them: 1 or 2, else none.
int SlotCount() {
  char value[PROPERTY_VALUE_MAX];
  property_get("ro.modem.w.count", value, "");
  int n = atoi(value);
  return n == 1 || n == 2 ? n : 0;
}

// One slot's state: -1 when the modem gives no answer stating it.
bool SlotPassed(int i) {
  const int fd = modem_channel_fd(i);
  char answer[kAnswerBytes];
  int state = -1, pin = -1, type = -1;
  // A closed channel is not asked: the command would go to another slot's channel.
  if (fd >= 0 && modem_send_at(fd, "AT+EUICC?", answer, sizeof answer, 0) >= 0) {
    char* cursor = answer;
    if (at_resp_skip_prefix(&cursor) == 0 && at_resp_next_int(&cursor, &state) == 0) {
      at_resp_next_int(&cursor, &pin);
      at_resp_next_int(&cursor, &type);
    } else {
      state = -1;
    }
  }
  LT_LOGD("get sim%d, state=%d, pin=%d, type=%d\n\n", i, state, pin, type);
  return state == 0 || (state == 2 && type != 255);
}

// The checks; draw false: the automatic test's silent run. Returns the verdict,
// or -1 when the run flag ended them first.
int SimCheck(bool draw) {
  lt_os_sleep_ms(kFirstWaitMs);
  const int slots = SlotCount();
  int row = 3, passed = 0;
  for (int i = 0; i < slots; ++i) {
    if (draw && g_sim_run.load() != 1) return -1;
    if (i == 0) {
      const int ch0 = modem_channel_fd(0);
      if (ch0 >= 0) {
        modem_send_at(ch0, "AT+EUICC?", nullptr, 0, 0);
        modem_send_at(ch0, "AT+EUICC?", nullptr, 0, 0);
      }
    }
    bool ok = SlotPassed(i);
    passed += ok;
    if (draw) {
      ui_set_color(0);
      ui_draw_text_at(row + 1, 0, kSlotLabels[i]);
      ui_set_color(ok ? 4 : 2);
      ui_draw_text_at(row + 2, 0, ok ? "success" : "fail");
      row += 3;
    }
  }
  if (draw && g_sim_run.load() != 1) return -1;
  return slots > 0 && passed == slots ? TEST_RESULT_PASS : TEST_RESULT_FAIL;
}

// The operator's or the worker's result key; the prompt bar is already shown.
int WaitResultKey() {
  for (;;) {
    switch (ui_wait_key()) {
      case KEY_CODE_BACK: return TEST_RESULT_NA;
      case KEY_CODE_HOMEPAGE: return TEST_RESULT_FAIL;
      case KEY_CODE_MENU: return TEST_RESULT_PASS;
      default: break;
    }
  }
}

}  // namespace

void* sim_check_thread(void*) {
  int verdict = SimCheck(true);
  if (verdict < 0) return nullptr;  // left with a key: that key's verdict holds
  s_sim_state = verdict;
  const int row = 3 + 3 * SlotCount();
  ui_set_color(verdict == TEST_RESULT_PASS ? 4 : 2);
  ui_draw_text_at(row + 1, 0, verdict == TEST_RESULT_PASS ? "passed!" : "failed!");
  ui_push_result_key(verdict);
  ui_fill_rows(2, 1);
  ui_set_color(0);
  ui_draw_text_at(2, 0, "SIM result:");
  fb_present();
  lt_os_sleep_ms(kShowMs);
  return nullptr;
}

int sim_auto_result(void) {
  s_sim_state = SimCheck(false);
  LT_LOGD("s_sim_state = %d\n\n", s_sim_state);
  return s_sim_state;
}

int test_sim_start(void) {
  ui_clear_screen();
  ui_draw_title("> test sim card");
  ui_set_color(8);
  ui_draw_text_at(2, 0, "Testing SIM...");
  // Drawn before the worker starts: from then on only the worker draws.
  ui_show_prompt_bar("success", "fail", "back");
  ui_flush_keys();
  g_sim_run = 1;
  item_worker w;
  bool started = item_worker_start(&w, sim_check_thread, nullptr) == 0;
  int verdict = WaitResultKey();
  g_sim_run = 0;
  if (started) item_worker_join(&w);
  return verdict;
}
