#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/android/power.h"

namespace {

int Record(const char* what, const char* id) {
  if (!id || !*id || strpbrk(id, "\n ")) return -1;
  const char* root = getenv("LINETEST_ROOT");
  if (!root || !*root) root = getenv("SKYTRACE_ROOT");
  char path[1024], line[256];
  snprintf(path, sizeof path, "%s/.host/wake_lock.log", root ? root : "");
  int len = snprintf(line, sizeof line, "%s %s\n", what, id);
  if (len < 0 || static_cast<size_t>(len) >= sizeof line) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  bool ok = write(fd, line, static_cast<size_t>(len)) == len;
  close(fd);
  return ok ? 0 : -1;
}

}  // namespace

int acquire_wake_lock(int lock, const char* id) {
  if (lock != PARTIAL_WAKE_LOCK && lock != FULL_WAKE_LOCK) return -1;
  return Record("acquire", id);
}

int release_wake_lock(const char* id) { return Record("release", id); }
