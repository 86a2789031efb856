// The linetest program: the OS layer first (off the phone it needs its root),
// then start-up, which ends in the root menu and never returns.
#include <stdio.h>

#include "linetest/menus.h"
#include "linetest/platform/lt_os.h"

int main() {
  if (lt_os_init() != 0) {
    fprintf(stderr, "linetest: LINETEST_ROOT must name the device root directory\n");
    return 2;
  }
  linetest_start();
}
