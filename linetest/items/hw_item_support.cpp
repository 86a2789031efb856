/*
 * Runs a function on a thread of its own while another thread can wait for its end, and moves
 * small decimal numbers and short text between files and callers. The running flag, guarded by the
 * worker's lock, is set before the thread starts and cleared after the function returns, so a join
 * straight after a start does not slip past it. The file helpers open, transfer once and close
 * within a call and keep no state.
 */
#include "linetest/items/hw_item_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"

namespace {

void* WorkerMain(void* p) {
  auto* w = static_cast<item_worker*>(p);
  w->fn(w->arg);
  // The lock is held across notify_all, so a waiting joiner cannot return before the notification
  // is finished.
  std::lock_guard<std::mutex> l(w->lock);
  w->running = false;
  w->ended_cond.notify_all();
  return nullptr;
}

}  // namespace

int item_worker_start(item_worker* w, void* (*fn)(void*), void* arg) {
  {
    std::lock_guard<std::mutex> l(w->lock);
    w->fn = fn;
    w->arg = arg;
    w->running = true;
  }
  if (lt_os_thread_start(WorkerMain, w) == 0) return 0;
  std::lock_guard<std::mutex> l(w->lock);
  w->running = false;
  return -1;
}

void item_worker_join(item_worker* w) {
  std::unique_lock<std::mutex> l(w->lock);
  w->ended_cond.wait(l, [w] { return !w->running; });
}

int sysfs_read_int(const char* who, const char* path) {
  int fd = lt_os_open(path, O_RDONLY, 0);
  if (fd < 0) {
    LT_LOGD("[%s]: open %s fail\n", who, path);
    return -1;
  }
  // Eight bytes at most are read and the ninth stays for the terminator; "255\n" gives 255, as
  // atoi stops at the newline.
  char buf[9] = {};
  long n = lt_os_read(fd, buf, 8);
  lt_os_close(fd);
  if (n <= 0) {
    LT_LOGD("[%s]: read fail, ret=%ld\n", who, n);
    return 0;
  }
  buf[n] = '\0';
  return atoi(buf);
}

int sysfs_write_int(const char* who, const char* path, int value) {
  // Truncating: a shorter value must not leave digits of the last one behind.
  int fd = lt_os_open(path, O_RDWR | O_TRUNC, 0);
  if (fd < 0) {
    LT_LOGD("[%s]: open %s fail\n", who, path);
    return -1;
  }
  char buf[8];
  int len = snprintf(buf, sizeof buf, "%d", value);
  if (len > 0 && lt_os_write(fd, buf, static_cast<size_t>(len)) != len) LT_LOGD("[%s]: write fail\n", who);
  lt_os_close(fd);
  return 0;
}

long sysfs_read_text(const char* path, char* buf, unsigned long n) {
  if (n == 0) return -1;
  buf[0] = '\0';
  int fd = lt_os_open(path, O_RDONLY, 0);
  if (fd < 0) return -1;
  long got = lt_os_read(fd, buf, n - 1);
  lt_os_close(fd);
  if (got < 0) return -1;
  buf[got] = '\0';
  return got;
}
