// Connectivity-chip log capture: a thread that copies the chip's diagnostic log
// device (named by ro.modem.wcn.diag) into time-stamped files of at most 5 MiB
// under "/data/slog/factorytestlog". At the end of the data it waits before reading
// again instead of spinning. Directories get owner and group modes; files are
// opened for appending without following a link.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "linetest/items/cp2_log.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"
#include "platform/android/properties.h"

namespace {

constexpr const char* kLogDir = "/data/slog";
constexpr const char* kLogSubDir = "/factorytestlog";
constexpr size_t kReadBytes = 32768;
constexpr long kFileLimitBytes = 5 * 1024 * 1024;
constexpr int kOpenAttempts = 6;
constexpr int64_t kRetryMs = 1000;
constexpr int64_t kIdleMs = 200;  // nothing to read: the device has no more for now
constexpr int kDirMode = 0770;
constexpr int kFileMode = 0640;

// The directory under the root, made when missing; false when it cannot be made.
bool MakeDir(const char* path) {
  if (lt_os_mkdir(path, kDirMode) == 0 || errno == EEXIST) return true;
  LT_LOGD("mkdir %s failed\n", path);
  return false;
}

int OpenLog(const char* name) {
  if (!*name) return -1;
  return lt_os_open(name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, kFileMode);
}

}  // namespace

int cp2_log_make_path(char* buf, int with_time) {
  buf[0] = '\0';
  char dir[32];  // "/data/slog/factorytestlog"
  snprintf(dir, sizeof dir, "%s%s", kLogDir, kLogSubDir);
  if (!MakeDir(kLogDir) || !MakeDir(dir)) return 0;
  if (!with_time) {
    snprintf(buf, 128, "%s", dir);
    return 0;
  }
  time_t now = static_cast<time_t>(lt_os_wall_ms() / 1000);
  struct tm t;
  localtime_r(&now, &t);
  unsigned year = static_cast<unsigned>(t.tm_year) % 100u;
  int len = snprintf(buf, 128, "%s/mmi_cp2-20%02u-%02d-%02d-%02d-%02d-%02d.log", dir, year, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
  if (len < 0 || len >= 128) {
    buf[0] = '\0';
    return 0;
  }
  LT_LOGD("the log file name is : %s\n", buf);
  return 0;
}

void* test_get_cp2_log(void*) {
  char name[128];
  cp2_log_make_path(name, 1);
  int out = OpenLog(name);
  if (out < 0) {
    LT_LOGD("%s:open %s failed\n", "test_get_cp2_log", name);
    return nullptr;
  }
  char value[PROPERTY_VALUE_MAX];
  property_get("ro.modem.wcn.enable", value, "");
  bool enabled = atoi(value) != 0;
  LT_LOGD("Init %s state is '%s'.\n", "cp2", enabled ? "enable" : "disable");
  if (!enabled) {
    lt_os_close(out);
    return nullptr;
  }
  char device[PROPERTY_VALUE_MAX];
  property_get("ro.modem.wcn.diag", device, "not_find");
  int in = -1;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    in = lt_os_open(device, O_RDWR, 0);
    if (in >= 0 || (errno != EINTR && errno != EAGAIN) || attempt == kOpenAttempts) break;
    lt_os_sleep_ms(kRetryMs);
  }
  if (in < 0) {
    LT_LOGD("Unable to open log device '%s'.\n", device);
    lt_os_close(out);
    return nullptr;
  }
  LT_LOGD("test cp2 log state is on\n");
  static char buf[kReadBytes];
  long total = 0;
  for (;;) {
    long n = lt_os_read(in, buf, sizeof buf);
    if (n <= 0) {
      lt_os_sleep_ms(kIdleMs);  // end of data or an error: nothing to copy yet
      continue;
    }
    if (lt_os_write(out, buf, static_cast<size_t>(n)) != n) {
      lt_os_close(out);
      lt_os_sleep_ms(kRetryMs);
      out = OpenLog(name);
      if (out < 0) {
        LT_LOGD("%s:open %s failed\n", "test_get_cp2_log", name);
        lt_os_close(in);
        return nullptr;
      }
      continue;  // the block that failed is not written again
    }
    total += n;
    if (total >= kFileLimitBytes) {
      lt_os_close(out);
      cp2_log_make_path(name, 1);
      out = OpenLog(name);
      if (out < 0) {
        LT_LOGD("%s:open %s failed\n", "test_get_cp2_log", name);
        lt_os_close(in);
        return nullptr;
      }
      total = 0;
    }
  }
}
