// Front camera: live preview; the operator judges. A library without the init
// entry point still gets the operator's verdict.
#include "linetest/items/camera_common.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/menus.h"
#include "linetest/ui.h"

// Opens the camera library, starts the preview through a symbol looked up by name, and waits until
// a key gives the verdict. A library that does not open, or an init that returns non-zero, fails
// the item without asking the operator.
int test_fcamera_start(void) {
  const char* me = "test_fcamera_start";
  LT_LOGD("%s enter\n", me);
  ui_clear_screen();
  ui_draw_title("> test front camera");
  void* lib = camera_lib_open();
  if (!lib) {
    LT_LOGD("%s fail dlopen \n", me);
    return camera_show_verdict(TEST_RESULT_FAIL);
  }
  auto init = reinterpret_cast<camera_init_fn>(camera_lib_symbol(lib, "eng_test_camera_init"));
  if (init && init(1) != 0) {
    LT_LOGD("%s jmv fail to call eng_test_camera_init \n", me);
    return camera_show_verdict(TEST_RESULT_FAIL);
  }
  LT_LOGD("%s start preview with front camera\n", me);
  int verdict = ui_wait_result("success", "fail", "back");
  auto close = reinterpret_cast<camera_close_fn>(camera_lib_symbol(lib, "eng_test_camera_close"));
  // The close symbol may be absent; the operator's verdict stands either way.
  if (close) close();
  return camera_show_verdict(verdict);
}
