// The test tool's operating-system layer: every file, device, clock, sleep,
// thread and shell contact of linetest passes through here.
// Off the phone, every fixed path is put under $LINETEST_ROOT (the tool refuses to
// start without it), the framebuffer, console and input devices are files whose
// requests this layer answers, and shell commands go to a recording stand-in.
// Must never run a real shell command or reach a path outside the root.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

// Long waits of the tool, real values (ms); tests shorten them through the time scale.
struct lt_os_timing {
  int64_t modem_open_retry_ms;  // pause before opening a modem channel again
  int64_t modem_default_wait_ms;  // first-byte wait of an AT command without its own
  int64_t db_busy_ms;           // how long a locked result database is waited for
};
extern lt_os_timing g_lt_timing;

// Start-up: 0, or -1 when the root is missing or refused: "/", not absolute, holding
// a ".." component, or resolving to "/" through links (platform/android/device_root.h,
// the one root lookup of the tool and its stand-ins). Idempotent.
int lt_os_init(void);
const char* lt_os_root(void);
// Off the phone: 0 when the root holds what the tool cannot run without (the
// framebuffer file and an input device with its name), else -1 with what is missing
// in what (n bytes). Without them the tool would show nothing and wait for keys
// for ever. On the phone always 0.
int lt_os_root_usable(char* what, size_t n);

// Root-prefixed form of an absolute path; -1 for a relative path, a ".."
// component or a result longer than n.
int lt_os_path(const char* path, char* out, size_t n);

// The real path of a phone path for the libraries that open files by name (the
// loader, SQLite): its folder resolved beneath the root (links on the way stay
// inside it), its last name not a link (it may be missing). 0, or -1.
int lt_os_resolved_path(const char* path, char* out, size_t n);

// Files and devices, paths as on the phone. Same results as the C calls, except
// that off the phone every path resolves beneath the root (a link on the way stays
// inside it) and a link as the last name is not followed (ELOOP): the tool acts
// on a link, never through it.

int lt_os_open(const char* path, int flags, int mode);
int lt_os_close(int fd);
long lt_os_read(int fd, void* buf, size_t n);
long lt_os_write(int fd, const void* buf, size_t n);
int lt_os_ioctl(int fd, unsigned long request, void* arg);
void* lt_os_mmap(size_t length, int fd);  // shared read-write; null on failure
void lt_os_munmap(void* p, size_t length);
// Waits for readable descriptors like poll(); timeout in tool time (ms, -1: none).
int lt_os_poll(struct pollfd* fds, int n, int64_t timeout_ms);
// Opens a directory of the phone's tree and lists its entries; -1 when missing.
// fn gets each name (not "." or ".."), returns 0 to go on.
int lt_os_list_dir(const char* path, int (*fn)(const char* name, void* arg), void* arg);
int lt_os_unlink(const char* path);
int lt_os_mkdir(const char* path, int mode);
// Sets the mode of a file or directory, never through a link; 0 or -1.
int lt_os_chmod(const char* path, int mode);
// Creates a missing file with exactly this mode (an existing one is left alone); 0 or -1.
int lt_os_create(const char* path, int mode);
long lt_os_readlink(const char* path, char* buf, size_t n);
// Size of the file system holding path: total blocks and block size (bytes); 0 or -1.
// Off the phone the answer comes from "<root>/.host/statfs" lines
// "<phone path> <blocks> <block size>": the machine's own disks are never read.
int lt_os_statfs(const char* path, uint64_t* blocks, uint64_t* block_size);
// Flushes file systems; off the phone only recorded in "<root>/.host/sync.log".
void lt_os_sync(void);

// Shared libraries under the root; null (and lt_os_dlerror) on failure.
void* lt_os_dlopen(const char* path);
void* lt_os_dlsym(void* lib, const char* name);
const char* lt_os_dlerror(void);

// Time, all on one scale: scale 10 makes every sleep, time-out and the wall clock
// run ten times as fast. Only tests set it.
void lt_os_set_time_scale(double scale);
double lt_os_time_scale(void);
int64_t lt_os_real_ms(int64_t tool_ms);  // a tool duration in real ms
void lt_os_sleep_ms(int64_t ms);
int64_t lt_os_wall_ms(void);  // tool wall clock, ms since 1970

// Threads: a joinable thread that nobody joins; 0 or -1.
int lt_os_thread_start(void* (*fn)(void*), void* arg);
// A detached thread named name (cut to 15 bytes) whose handle goes to *out; 0 or -1.
int lt_os_thread_start_named(const char* name, void* (*fn)(void*), void* arg, pthread_t* out);
// Waits for a post of sem for at most timeout_ms of tool time; 0, or -1 on time-out.
int lt_os_sem_wait(sem_t* sem, int64_t timeout_ms);

// Shell: the command's exit status, -1 when it cannot be run.
int lt_os_system(const char* cmd);

// Power off after flushing file systems; returns only when that was refused.
int lt_os_power_off(void);

// One line of the draw transcript (off the phone: "<root>/.host/draw.log").
void lt_os_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
