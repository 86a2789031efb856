/*
 * Appends a line to the log under the device root for each accepted wake-lock call. Both public
 * functions end in Record and no state is kept, so a release is recorded without a matching
 * acquire.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/android/device_root.h"
#include "platform/android/power.h"

namespace {

int Record(const char* what, const char* id) {
  // A space or newline in the id would blur the one-record-per-line format.
  if (!id || !*id || strpbrk(id, "\n ")) return -1;
  char path[PATH_MAX], line[256];
  if (device_root_path("/.host/wake_lock.log", path, sizeof path) != 0) return -1;
  int len = snprintf(line, sizeof line, "%s %s\n", what, id);
  if (len < 0 || static_cast<size_t>(len) >= sizeof line) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  // A single write on an O_APPEND descriptor puts the record at the file's end; a short write
  // counts as failure.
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
