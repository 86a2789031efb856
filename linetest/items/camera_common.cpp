/*
 * Loads the camera library chosen by a system property and gives the camera items a common ending.
 * A library handle from camera_lib_open is what camera_lib_symbol needs to look up entry points,
 * so a null handle has to be caught in between. The verdict is drawn, presented and held for a
 * second before it is returned.
 */
#include "linetest/items/camera_common.h"

#include <stdio.h>
#include <string.h>

#include "linetest/fb_graphics.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/menus.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"
#include "platform/android/properties.h"

namespace {

constexpr const char* kLibDir = "/system/lib/hw/";
constexpr size_t kLibPathBytes = 60;
constexpr int64_t kVerdictMs = 1000;

}  // namespace

void* camera_lib_open(void) {
  char hw[PROPERTY_VALUE_MAX];
  property_get("ro.hardware", hw, "");
  // The property names a file of the library folder, nothing else.
  if (!hw[0] || strchr(hw, '/') || strstr(hw, "..")) {
    LT_LOGD("[%s]: refused ro.hardware \"%s\"\n", "camera_lib_open", hw);
    return nullptr;
  }
  char path[kLibPathBytes];
  int len = snprintf(path, sizeof path, "%scamera.%s.so", kLibDir, hw);
  // The fixed parts take 25 characters, so a property of up to 34 fits; a longer one is refused
  // rather than cut to another file's name.
  if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
    LT_LOGD("[%s]: library path too long\n", "camera_lib_open");
    return nullptr;
  }
  void* lib = lt_os_dlopen(path);
  if (!lib) LT_LOGD("[%s]: %s\n", "camera_lib_open", lt_os_dlerror());
  return lib;
}

void* camera_lib_symbol(void* lib, const char* name) { return lt_os_dlsym(lib, name); }

int camera_show_verdict(int verdict) {
  if (verdict == TEST_RESULT_PASS) {
    ui_set_color(4);
    ui_draw_text_at(3, 0, "passed!");
  } else if (verdict == TEST_RESULT_NA) {
    ui_set_color(0);
    ui_draw_text_at(3, 0, "testing not finished!");
  } else {
    // Any other value becomes a fail, so callers get one of three results.
    verdict = TEST_RESULT_FAIL;
    ui_set_color(2);
    ui_draw_text_at(3, 0, "failed!");
  }
  fb_present();
  lt_os_sleep_ms(kVerdictMs);
  return verdict;
}
