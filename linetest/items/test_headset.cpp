// Headset: insertion and microphone type from the headset switch, the hook key
// from the headset's key device, and the modem's headset loopback; the operator
// gives the verdict. Without a headset the pass key does nothing.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>

#include "linetest/fb_graphics.h"
#include "linetest/input.h"
#include "linetest/items/hw_item_support.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/menus.h"
#include "linetest/modem.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"

namespace {

// Splits the item between a worker and the caller's thread, which share a run flag and the last
// headset state. The worker polls the switch, redraws and sets the modem loop when the state
// changes, and follows the hook key while a headset is in. The caller's thread waits for a verdict
// key and consults the shared state before it accepts a pass. It then clears the run flag and
// joins the worker, which turns the loop off and closes its descriptors on the way out.
constexpr const char* kState = "/sys/class/switch/h2w/state";
constexpr const char* kKeyDevice = "headset-keyboard";
constexpr int kHookKeyMedia = 226;
constexpr int kHookKeyEnd = 107;
constexpr int64_t kNoHeadsetPollMs = 200;
constexpr int64_t kKeyWaitMs = 500;
constexpr const char* kKeyLabel = "Headset key status:";

std::atomic<int> g_headset_run{0};
// Below 1 means no headset, and blocks the pass key.
std::atomic<int> g_headset_state{-1};  // last state read by the worker

// The state from the start of the file (opened afresh: sysfs gives its value
// from offset 0); false on a read error.
bool ReadState(int* state) {
  char buf[9];
  if (sysfs_read_text(kState, buf, sizeof buf) < 0) {
    LT_LOGD("[%s]: read fd fail error[%d]=%x\n", "headset_check_thread", errno, errno);
    return false;
  }
  *state = atoi(buf);
  return true;
}

void DrawKeyStatus(int row, const char* status) {
  char line[64];
  snprintf(line, sizeof line, "%s%s", kKeyLabel, status);
  ui_fill_rows(row, 1);
  ui_set_color(0);
  ui_draw_text_at(row, 0, line);
  fb_present();
}

}  // namespace

void* headset_check_thread(void*) {
  const char* me = "headset_check_thread";
  // With -1 the first successful read of 0 is also a change, so the prompt to insert a headset
  // gets drawn.
  int state = -1, hook = -1;
  int key_fd = -1;
  int state_fd = lt_os_open(kState, O_RDONLY, 0);
  // Rows to clear at the next change; area_last follows what was drawn, 6 with a headset and 3
  // without.
  int area_first = 3, area_last = 4, key_row = 4;
  if (state_fd < 0) {
    LT_LOGD("[%s]: open %s fail\n", me, kState);
    goto end;
  }
  key_fd = input_open_by_name(O_RDONLY, kKeyDevice);
  if (key_fd < 0) {
    LT_LOGD("[%s]: open %s fail\n", me, kKeyDevice);
    goto end;
  }
  while (g_headset_run.load() == 1) {
    // Preset to the old state, so a failed read looks like no change.
    int now = state;
    ReadState(&now);
    LT_LOGD("[%s]:%d-%d\n\n", me, now, state);
    if (now != state) {
      ui_fill_rows(area_first, area_last - area_first + 1);
      ui_set_color(0);
      state = now;
      g_headset_state = state;
      if (state == 1 || state == 2) {
        ui_draw_text_at(3, 0, "Headset inserted!");
        ui_draw_text_at(4, 0, state == 1 ? "Headset microphone" : "Headset without microphone");
        ui_draw_text_at(5, 0, "Mic&Headset testing....");
        key_row = 6;
        area_last = 6;
        DrawKeyStatus(key_row, "Up");
        ui_show_prompt_bar("success", "fail", "back");
        if (state == 1) {
          at_cmd_audio_loop(1, 2, 8, 2, 3, 0);
        } else {
          at_cmd_audio_loop(1, 4, 8, 2, 3, 0);
        }
      } else if (state == 0) {
        ui_draw_text_at(3, 0, "Please insert the Headset!");
        area_last = 3;
        ui_show_prompt_bar(nullptr, "fail", "back");
        at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
      }
      fb_present();
    }
    // Without a headset the key device is not read, so this sleep paces the loop.
    if (state < 1) {
      if (hook < 1) hook = -1;
      lt_os_sleep_ms(kNoHeadsetPollMs);
      continue;
    }
    pollfd p = {.fd = key_fd, .events = POLLIN, .revents = 0};
    // The time-out brings the loop back to the run flag and the switch even when no key comes.
    if (lt_os_poll(&p, 1, kKeyWaitMs) <= 0) continue;
    unsigned char raw[kInputEventBytes];
    long n = lt_os_read(key_fd, raw, sizeof raw);
    if (n < kInputEventBytes) {
      LT_LOGD("%s: read event too small %ld\n", "headset_keypressed", n);
      continue;
    }
    input_event16 ev;
    input_decode_event(raw, &ev);
    LT_LOGD("[%s]: type=%d; value=%d; code=%d\n\n", "headset_keypressed", ev.type, ev.value, ev.code);
    // Other events become -1 and are dropped below, as is a value equal to the last one.
    int value = ev.type == EV_TYPE_KEY && (ev.code == kHookKeyMedia || ev.code == kHookKeyEnd) ? ev.value : -1;
    LT_LOGD("[%s]: ret=%d\n\n", "headset_keypressed", value);
    if (value < 0 || value == hook) continue;
    hook = value;
    if (value == 0) {
      DrawKeyStatus(key_row, "Up");
    } else if (value == 1) {
      DrawKeyStatus(key_row, "Down");
    } else {
      fb_present();
    }
  }
end:
  // Also reached when an open failed, so the loop is switched off on each way out.
  at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
  if (state_fd >= 0) lt_os_close(state_fd);
  if (key_fd >= 0) lt_os_close(key_fd);
  return nullptr;
}

// Drops keys queued earlier, then waits; unrelated keys, and a pass without a headset, keep it
// waiting.
int headset_wait_result_key(void) {
  ui_flush_keys();
  for (;;) {
    int key = ui_wait_key();
    // No headset seen (unplugged, or no state at all): nothing to pass.
    if (key == KEY_CODE_MENU && g_headset_state.load() < 1) continue;
    if (key == KEY_CODE_BACK) return TEST_RESULT_NA;
    if (key == KEY_CODE_HOMEPAGE) return TEST_RESULT_FAIL;
    if (key == KEY_CODE_MENU) return TEST_RESULT_PASS;
  }
}

int test_headset_start(void) {
  ui_clear_screen();
  ui_draw_title("> test headset");
  fb_present();
  // Both are set before the worker starts: an old state could let a pass through, and a run flag
  // of 0 would end its loop at once.
  g_headset_state = -1;
  g_headset_run = 1;
  item_worker w;
  bool started = item_worker_start(&w, headset_check_thread, nullptr) == 0;
  int verdict = headset_wait_result_key();
  g_headset_run = 0;
  if (started) item_worker_join(&w);
  return verdict;
}
