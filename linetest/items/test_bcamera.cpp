// Back camera: live preview with the flash on; the operator judges.
#include "linetest/items/camera_common.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/menus.h"
#include "linetest/ui.h"

// Finds each camera entry point by name at run time and has the camera running before it asks the
// operator. A missing library, a missing init or flash symbol, or a non-zero return from init ends
// the item as a failure with no question asked.
int test_bcamera_start(void) {
  const char* me = "test_bcamera_start";
  ui_clear_screen();
  ui_draw_title("> test back camera");
  LT_LOGD("%s enter\n", me);
  void* lib = camera_lib_open();
  if (!lib) {
    LT_LOGD("%s fail dlopen \n", me);
    return camera_show_verdict(TEST_RESULT_FAIL);
  }
  auto init = reinterpret_cast<camera_init_fn>(camera_lib_symbol(lib, "eng_test_camera_init"));
  if (!init) {
    LT_LOGD("%s fail to find eng_test_camera_init() \n", me);
    return camera_show_verdict(TEST_RESULT_FAIL);
  }
  if (init(0) != 0) {
    LT_LOGD("%s fail to call eng_test_camera_init \n", me);
    return camera_show_verdict(TEST_RESULT_FAIL);
  }
  auto flash = reinterpret_cast<flashlight_ctrl_fn>(camera_lib_symbol(lib, "eng_test_flashlight_ctrl"));
  if (!flash) {
    LT_LOGD("%s fail to find eng_test_flashlight_ctrl() \n", me);
    return camera_show_verdict(TEST_RESULT_FAIL);
  }
  // A flash that does not switch on is only logged; the operator still judges.
  if (flash(2) != 0) LT_LOGD("%s fail to open flash light \n", me);
  LT_LOGD("%s start preview with Back camera\n", me);
  int verdict = ui_wait_result("success", "fail", "back");
  // The verdict is already held in a local, so trouble with the flash or the close symbol is
  // logged without changing it.
  if (flash(0) != 0) LT_LOGD("%s jmv fail to close flash light \n", me);
  auto close = reinterpret_cast<camera_close_fn>(camera_lib_symbol(lib, "eng_test_camera_close"));
  if (close) {
    close();
  } else {
    LT_LOGD("%s fail to find eng_test_camera_close \n", me);
  }
  return camera_show_verdict(verdict);
}
