// Acceleration sensor: the driver reports per axis whether the operator's
// movements passed it; the worker polls until one reading has all three, then
// the operator gives the verdict. A device that does not open or enable, or
// axes that never all pass within kGsensorPollLimitMs, end the polling.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "linetest/fb_graphics.h"
#include "linetest/items/hw_item_support.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"

namespace {

// Drives the sensor from a worker thread that draws its own screen, while the item's entry point
// waits for it. The worker opens and enables the device, draws the info and axis rows, then reads
// three flag characters per poll until they are all '1' or time runs out, and disables and closes
// the device. Its findings reach the operator only on the screen: the verdict comes from the key
// wait that starts after the join.
constexpr const char* kDevice = "/dev/lis3dh_acc";
constexpr int64_t kPollMs = 200;
constexpr const char* kPassed = "passed\xEF\xBC\x81";  // fullwidth "!"

int SetEnable(int fd, int on) { return lt_os_ioctl(fd, kGsensorEnable, &on); }

}  // namespace

void* gsensor_thread(void*) {
  int fd = lt_os_open(kDevice, O_RDWR, 0);
  // Saved at once, since the log call below may change errno.
  const int open_errno = errno;
  LT_LOGD("Open %s fd:%d\n", kDevice, fd);
  int row = 2;
  char info[33] = {};
  bool usable = fd >= 0;
  if (fd >= 0 && SetEnable(fd, 1) < 0) {
    LT_LOGD("Set G-sensor enable error: %s\n", strerror(errno));
    lt_os_close(fd);
    fd = -1;
    usable = false;
  } else if (fd >= 0 && lt_os_ioctl(fd, kGsensorDevInfo, info) < 0) {
    // Missing device info is only logged; the axes can still be tested.
    LT_LOGD("[%s]: Get device info error. %s]\n", "gsensor_get_devinfo", strerror(errno));
  }
  info[32] = '\0';
  if (!usable) {
    if (fd < 0) LT_LOGD("Set G-sensor enable error: %s\n", strerror(open_errno));
    ui_set_color(2);
    ui_draw_text_at(row++, 0, "open gsensor failed!!!");
  }
  ui_set_color(0);
  row = ui_draw_text_at(row, 0, "gsensor info:");
  row = ui_draw_text_at(row, 0, info[0] ? info : " ");
  ++row;
  row = ui_draw_text_at(row, 0, "Acceleration sensor testing...");
  row = ui_draw_text_at(row, 0, "Please vertical and horizontal display level of mobile phone\xEF\xBC\x81");
  const int axis_row = row;
  ui_set_color(4);
  ui_draw_text_at(axis_row, 0, "X Axis:");
  ui_draw_text_at(axis_row + 1, 0, "Y Axis:");
  ui_draw_text_at(axis_row + 2, 0, "Z Axis:");
  fb_present();
  if (!usable) return nullptr;  // nothing will ever pass: no polling

  const int64_t give_up = lt_os_wall_ms() + kGsensorPollLimitMs;
  for (;;) {
    char tmp[4] = {'0', '0', '0', '\0'};
    // A failed read counts as no axis passed, and polling goes on.
    if (lt_os_ioctl(fd, kGsensorAxes, tmp) < 0) memcpy(tmp, "000", 3);
    tmp[3] = '\0';
    LT_LOGD("[%s] okb-tmp =%s\n", "gsensor_get_data", tmp);
    int data[3];
    for (int i = 0; i < 3; ++i) data[i] = tmp[i] - '0';
    LT_LOGD("[%s] okb-data[0] =%d,data[1] =%d,data[2] =%d\n", "gsensor_get_data", data[0], data[1], data[2]);
    LT_LOGD("[%s] data[0]=%d,data[1]=%d,data[2]=%d\n", "gsensor_thread", data[0], data[1], data[2]);
    static const char* const kPassLogs[3] = {"[%s] x_pass\n", "[%s] y_pass\n", "[%s] z_pass\n"};
    for (int i = 0; i < 3; ++i) {
      // A mark stays on screen once drawn, even if a later reading no longer has that axis at '1'.
      if (tmp[i] != '1') continue;
      LT_LOGD(kPassLogs[i], "gsensor_thread");
      ui_set_color(4);
      ui_draw_text_at(axis_row + i, 5, kPassed);
      fb_present();
    }
    // Only the current reading counts: "111" gives 1 & 1 & 1 = 1 and ends the loop, "101" gives 0
    // and polls on.
    if (data[0] & data[1] & data[2]) break;
    // Checked after the axes, so at least one reading is taken and judged first.
    if (lt_os_wall_ms() >= give_up) {
      LT_LOGD("[%s] axes not all passed in time\n", "gsensor_thread");
      break;
    }
    lt_os_sleep_ms(kPollMs);
  }
  if (SetEnable(fd, 0) < 0) LT_LOGD("Set G-sensor disable error: %s\n", strerror(errno));
  lt_os_close(fd);
  return nullptr;
}

int test_gsensor_start(void) {
  ui_clear_screen();
  ui_draw_title("> test gsensor");
  item_worker w;
  // Joined only if it started; either way the operator is asked.
  if (item_worker_start(&w, gsensor_thread, nullptr) == 0) item_worker_join(&w);
  return ui_wait_result("success", "fail", "back");
}
