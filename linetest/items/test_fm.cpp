// FM radio: with a headset as antenna, seek up from 87.8 MHz, tune to the station
// found and pass on a signal of at least -110 dBm. No operator verdict.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "linetest/fb_graphics.h"
#include "linetest/items/hw_item_support.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/menus.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"

namespace {

// Runs the radio check from start to end in the caller's thread, with the open descriptors in
// file-level variables that the helpers share. The headset switch is read and closed before the
// radio device is opened. The radio is then enabled, made to seek, tuned and asked for its signal
// level, and closed before the result is drawn. A request that fails once the radio is enabled
// goes through one helper that draws the failure, closes the radio and returns the fail verdict.
constexpr const char* kModuleLoad = "insmod /system/lib/modules/tarvo_fm.ko";
constexpr const char* kDevice = "/dev/Tarvo_FM";
constexpr const char* kHeadsetState = "/sys/class/switch/h2w/state";
constexpr int64_t kReadMs = 1000;
constexpr int kWeakestDbm = -110;

int g_fm_fd = -1;
int g_fm_headset_fd = -1;

// Hands the driver the address of the local copy, so anything written back is lost; seek and
// signal reading call the ioctl directly because they need the answer.
int Request(unsigned long request, int value) { return lt_os_ioctl(g_fm_fd, request, &value); }

int Fail() {
  // Holds the screen for a second so that text drawn just before can be read.
  lt_os_sleep_ms(kReadMs);
  return TEST_RESULT_FAIL;
}

// Mute, seek, tune and signal-reading failures show this same text; the actual cause goes only to
// the log.
int WeakSignal(const char* why) {
  LT_LOGD("%s", why);
  ui_fill_rows(4, 1);
  fb_present();
  ui_fill_rows(6, 2);
  ui_set_color(2);
  ui_draw_text_at(6, 0, "Weak signal, search timeout");
  ui_draw_text_at(7, 0, "The radio test failed");
  fb_present();
  fm_close();
  return Fail();
}

void CloseHeadset() {
  if (g_fm_headset_fd < 0) {
    LT_LOGD("headset device already close !\n");
    return;
  }
  lt_os_close(g_fm_headset_fd);
  g_fm_headset_fd = -1;
}

}  // namespace

int fm_close(void) {
  // Disabling needs the open descriptor, so it comes before the close; g_fm_fd goes back to -1
  // only when both steps succeed.
  if (Request(kFmEnable, 0) < 0) {
    LT_LOGD("FM disable faile!\n");
    return -1;
  }
  if (lt_os_close(g_fm_fd) != 0) {
    LT_LOGD("FM close faile! errno[%d] = %s\n", errno, strerror(errno));
    return -1;
  }
  LT_LOGD("FM close success !\n");
  g_fm_fd = -1;
  return 0;
}

int test_fm_start(void) {
  ui_clear_screen();
  ui_draw_title("> test FM");
  lt_os_system(kModuleLoad);  // fails when already loaded, which is fine

  if (g_fm_headset_fd > 0) {
    LT_LOGD("headset device already open !\n");
    return Fail();
  }
  g_fm_headset_fd = lt_os_open(kHeadsetState, O_RDONLY, 0);
  if (g_fm_headset_fd < 0) {
    LT_LOGD("headset device open faile! errno[%d] = %s\n", errno, strerror(errno));
    return Fail();
  }
  LT_LOGD("open headset device success, fd =  %d\n", g_fm_headset_fd);
  char buf[9] = {};
  long n = lt_os_read(g_fm_headset_fd, buf, 8);
  // A failed read leaves this at 0 and so counts as no headset.
  int state = 0;
  if (n < 0) {
    LT_LOGD("%s: read fd fail error[%d]=%s\n", "fm_check_headset", errno, strerror(errno));
  } else {
    // At most 8 bytes were read into 9, so the terminator fits even at n = 8.
    buf[n] = '\0';
    state = atoi(buf);
  }
  if (state == 0) {
    LT_LOGD("%s:%d headset out\n", "test_fm_start", 294);
    ui_fill_rows(3, 1);
    ui_set_color(2);
    ui_draw_text_at(3, 0, "Please insert the Headset!");
    fb_present();
    CloseHeadset();
    return Fail();
  }
  CloseHeadset();
  LT_LOGD("%s:%d headset in\n", "test_fm_start", 308);
  ui_fill_rows(3, 1);
  ui_set_color(4);
  ui_draw_text_at(3, 0, "Headset inserted!");
  fb_present();
  ui_fill_rows(4, 1);
  ui_set_color(4);
  ui_draw_text_at(4, 0, "Searching...");
  fb_present();

  g_fm_fd = lt_os_open(kDevice, O_RDONLY, 0);
  if (g_fm_fd < 0) {
    LT_LOGD("FM open faile! errno[%d] = %s\n", errno, strerror(errno));
    return Fail();
  }
  LT_LOGD("FM open success ! fd = %d\n", g_fm_fd);
  if (Request(kFmEnable, 1) < 0) {
    LT_LOGD("FM enable faile!\n");
    // Closed directly, as fm_close would first send a disable request to a radio that was not
    // enabled.
    if (lt_os_close(g_fm_fd) != 0) LT_LOGD("FM close faile! errno[%d] = %s\n", errno, strerror(errno));
    g_fm_fd = -1;
    return Fail();
  }
  if (Request(kFmMute, 0) < 0) return WeakSignal("FM set mute faile!\n");

  // Seek block: frequency (100 kHz units), direction (1 up), time-out (ms), and
  // the frequency found, returned by the driver in the last word.
  int32_t seek[4] = {878, 1, 6000, 0};
  LT_LOGD("(before seek)freq=%d direction=%d timeout=%d reserve=%d\n", seek[0], seek[1], seek[2], seek[3]);
  int rc = lt_os_ioctl(g_fm_fd, kFmSeek, seek);
  LT_LOGD("(after seek)freq=%d direction=%d timeout=%d reserve=%d result=%d\n", seek[0], seek[1], seek[2], seek[3],
          rc);
  if (rc != 0) return WeakSignal("FM seek timeout!\n");
  const int found = seek[3];
  LT_LOGD("FM seek success. freq = %d\n", found);
  // The station found, not the block: its first word is where the seek began.
  if (Request(kFmTune, found) < 0) return WeakSignal("FM set tune faile!\n");
  if (Request(kFmMute, 1) < 0) return WeakSignal("FM set unmute faile!\n");
  int raw = 0;
  if (lt_os_ioctl(g_fm_fd, kFmRssi, &raw) < 0) return WeakSignal("FM get rssi faile!\n");
  // Takes the low byte as a negative level, whether or not the driver sign-extended it: raw -90
  // gives 90 and so -90, and raw 166 gives -166 & 0xFF = 90, again -90. A raw 0 stays 0.
  const int strength = -((-raw) & 0xFF);
  LT_LOGD("FM get freq = %d, rssi = %d\n", found, strength);
  if (fm_close() != 0) return Fail();

  ui_fill_rows(4, 1);
  fb_present();
  char line[96];
  ui_set_color(4);
  // The value is in tenths of a MHz: 1017 prints as 101.7MHz.
  snprintf(line, sizeof line, "%s:%d.%dMHz", "Set frequency", found / 10, found % 10);
  int row = ui_draw_text_at(4, 0, line);
  snprintf(line, sizeof line, "%s:%d(dBm)", "Signal strength", strength);
  row = ui_draw_text_at(row, 0, line);
  // The upper bound makes a level of 0 fail as well.
  const bool pass = strength >= kWeakestDbm && strength <= -1;
  if (pass) {
    snprintf(line, sizeof line, "%s>=-110(dBm)", "Signal strength");
    row = ui_draw_text_at(row, 0, line);
    ui_draw_text_at(row, 0, "The radio test passed");
  } else {
    ui_set_color(2);
    snprintf(line, sizeof line, "%s<-110(dBm)", "Signal strength");
    row = ui_draw_text_at(row, 0, line);
    ui_draw_text_at(row, 0, "The radio test failed");
  }
  fb_present();
  lt_os_sleep_ms(kReadMs);
  return pass ? TEST_RESULT_PASS : TEST_RESULT_FAIL;
}
