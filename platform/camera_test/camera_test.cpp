// Camera test library stand-in, loaded by the test tool with dlopen: the three
// entry points it looks up, recording each call in "<root>/.host/camera.log"
// (the device root of device_root.h). "<root>/.host/camera.conf" lines "init N" and
// "flash N" give those calls' answers (default 0). Built three times: complete,
// without eng_test_camera_init, and without eng_test_flashlight_ctrl.
// Shows no preview: there is no camera off the phone.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/android/device_root.h"

namespace {

void Record(const char* what, int value) {
  char path[PATH_MAX];
  if (device_root_path("/.host/camera.log", path, sizeof path) != 0) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  char line[64];
  int n = value < 0 ? snprintf(line, sizeof line, "%s\n", what) : snprintf(line, sizeof line, "%s %d\n", what, value);
  if (n > 0 && write(fd, line, static_cast<size_t>(n)) != n) {
    // A lost record shows up in the test that reads it.
  }
  close(fd);
}

int Answer(const char* key) {
  char path[PATH_MAX];
  if (device_root_path("/.host/camera.conf", path, sizeof path) != 0) return 0;
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char k[32];
  int v, result = 0;
  while (fscanf(f, "%31s %d", k, &v) == 2)
    if (strcmp(k, key) == 0) result = v;
  fclose(f);
  return result;
}

}  // namespace

extern "C" {

#ifndef CAMERA_TEST_NO_INIT
__attribute__((visibility("default"))) int eng_test_camera_init(int camera) {
  Record("init", camera);
  return Answer("init");
}
#endif

#ifndef CAMERA_TEST_NO_FLASH
__attribute__((visibility("default"))) int eng_test_flashlight_ctrl(int mode) {
  Record("flash", mode);
  return Answer("flash");
}
#endif

__attribute__((visibility("default"))) void eng_test_camera_close(void) { Record("close", -1); }

}  // extern "C"
