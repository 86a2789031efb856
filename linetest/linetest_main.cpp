// The linetest program: the OS layer first (off the phone it needs its root),
// then start-up, which ends in the root menu and never returns.
#include <stdio.h>

#include "linetest/menus.h"
#include "linetest/platform/lt_os.h"

int main() {
  if (lt_os_init() != 0) {
    fprintf(stderr,
            "linetest: LINETEST_ROOT must name the device root directory: an absolute path without \"..\",\n"
            "  not \"/\" nor a link to it (see the README, \"Running linetest by hand\")\n");
    return 2;
  }
  char missing[160];
  if (lt_os_root_usable(missing, sizeof missing) != 0) {
    fprintf(stderr, "linetest: the device root %s is not usable: %s (see the README, \"Running linetest by hand\")\n",
            lt_os_root(), missing);
    return 2;
  }
  linetest_start();
}
