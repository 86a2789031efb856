// The tool's OS layer; below the phone's road is the plain C call, off the phone
// the stand-ins described here. Divisions, in this order:
//  1. state and the device stand-ins' requests (framebuffer, console, input);
//  2. start-up, the root (platform/android/device_root.h holds its one lookup) and paths;
//  3. descriptors: open (with the diagnostic device's busy answers), read, write,
//     ioctl, mmap, poll;
//  4. the file system: directories, unlink, mkdir, modes, links, sizes, sync, libraries;
//  5. time, threads and semaphores, power;
//  6. the draw transcript;
//  7. host files (host_files.h): the one set of "<root>/.host/" helpers that this
//     file, the shell stand-in and the device stand-ins use;
//  8. resolving beneath the root: the one way every path above reaches a file.
//
// Devices off the phone:
//  - "/dev/graphics/fb0" is a file of two pages; its geometry comes from
//    "<root>/.host/fb0.info" (lines "xres N", "yres N", "bpp N"; default 480 x 800 x 16;
//    "line_length N" a padded row in bytes; "pages 1" a device without a second page)
//    and each pan is written to "<root>/.host/fb0.var" ("yoffset N").
//  - "/dev/tty0" is a file; mode switches are appended to "<root>/.host/tty0.log".
//  - "/dev/input/eventN" are files the harness appends 16-byte events to; each
//    descriptor starts at the end and reads on, so every reader gets every event.
//    The name is in "/sys/class/input/eventN/device/name", the axes in
//    ".../device/abs" (lines "code min max").
#include "linetest/platform/lt_os.h"

#include <android/log.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#ifdef __ANDROID__
#include <sys/reboot.h>
#endif
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "linetest/platform/device_standins.h"
#include "linetest/platform/host_files.h"
#include "platform/android/device_root.h"

lt_os_timing g_lt_timing = {
    .modem_open_retry_ms = 1000 * 1000,  // the modem driver may come up late
    .modem_default_wait_ms = 5 * 1000,
    .db_busy_ms = 3 * 1000,
};

// ---- 1. state and the device stand-ins' requests ----

namespace {

// On the phone the devices are real: no stand-in answers their requests.
#ifdef __ANDROID__
constexpr bool kOnPhone = true;
#else
constexpr bool kOnPhone = false;
#endif

enum class Kind : uint8_t { kPlain, kFramebuffer, kConsole, kInput, kSensor, kFmRadio };
constexpr int kMaxFds = 1024;

struct FbGeometry {
  uint32_t xres, yres, bpp;
  uint32_t line_length;  // bytes per row, padding included
  uint32_t pages;        // 1 or 2
};

struct OsState {
  std::mutex lock;
  bool ready = false;
  char root[512] = "";
  int root_fd = -1;  // O_PATH descriptor of the root, every path resolved beneath it
  Kind kinds[kMaxFds] = {};
  char input_names[kMaxFds][32] = {};  // "eventN" of an input descriptor
  uint32_t fb_yoffset = 0;
  int inotify_fd = -1;
  int trace_fd = -1;
  // Tool time = wall_base + (monotonic - mono_base) * scale.
  double scale = 1.0;
  int64_t wall_base_ms = 0;
  int64_t mono_base_ms = 0;
};
OsState g_os;

int64_t ClockMs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A time in seconds as time_t: 32 bits on the phone, so a limit past 2038 is held at
// its end rather than wrapped round into the past.
time_t HeldSeconds(int64_t s) {
  return s > std::numeric_limits<time_t>::max() ? std::numeric_limits<time_t>::max() : static_cast<time_t>(s);
}

void AppendLine(const char* host_file, const char* text) {
  if (!lt_host_write(lt_host_path(host_file), text, true)) { /* a record line lost is only a record lost */ }
}

FbGeometry FbInfo() {
  FbGeometry g{};
  g.xres = static_cast<uint32_t>(lt_host_number("fb0.info", "xres", 480));
  g.yres = static_cast<uint32_t>(lt_host_number("fb0.info", "yres", 800));
  g.bpp = static_cast<uint32_t>(lt_host_number("fb0.info", "bpp", 16));
  if (g.bpp != 16 && g.bpp != 32) g.bpp = 16;
  long line = lt_host_number("fb0.info", "line_length", 0);
  const uint64_t row = static_cast<uint64_t>(g.xres) * (g.bpp / 8);
  g.line_length = line >= 0 && static_cast<uint64_t>(line) >= row && line < 65536 ? static_cast<uint32_t>(line)
                                                                                : static_cast<uint32_t>(row);
  g.pages = lt_host_number("fb0.info", "pages", 2) == 1 ? 1 : 2;
  return g;
}

// The driver's buffer length is a 32-bit field: a geometry past it holds only what
// the field keeps, and the tool must notice that its pages do not fit.
uint32_t FbBytes(const FbGeometry& g) {
  return static_cast<uint32_t>(static_cast<uint64_t>(g.line_length) * g.yres * g.pages);
}

Kind KindOf(int fd) {
  if (fd < 0 || fd >= kMaxFds) return Kind::kPlain;
  std::lock_guard<std::mutex> l(g_os.lock);
  return g_os.kinds[fd];
}

void WritePan(uint32_t yoffset) {
  const std::string path = lt_host_path("fb0.var");
  const std::string tmp = path + ".tmp";
  if (lt_host_write(tmp, "yoffset " + std::to_string(yoffset) + "\n", false))
    rename(tmp.c_str(), path.c_str());  // the screenshot tool never sees half a file
}

int FbIoctl(unsigned long request, void* arg) {
  FbGeometry g = FbInfo();
  if (request == FBIOGET_FSCREENINFO) {
    auto* fix = static_cast<fb_fix_screeninfo*>(arg);
    memset(fix, 0, sizeof *fix);
    snprintf(fix->id, sizeof fix->id, "linetest-fb");
    fix->smem_len = FbBytes(g);
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = FB_VISUAL_TRUECOLOR;
    fix->line_length = g.line_length;
    return 0;
  }
  if (request == FBIOGET_VSCREENINFO) {
    auto* var = static_cast<fb_var_screeninfo*>(arg);
    memset(var, 0, sizeof *var);
    var->xres = var->xres_virtual = g.xres;
    var->yres = g.yres;
    var->yres_virtual = g.yres * g.pages;
    var->bits_per_pixel = g.bpp;
    if (g.bpp == 16) {
      var->red = {11, 5, 0};
      var->green = {5, 6, 0};
      var->blue = {0, 5, 0};
    } else {
      var->red = {0, 8, 0};
      var->green = {8, 8, 0};
      var->blue = {16, 8, 0};
      var->transp = {24, 8, 0};
    }
    std::lock_guard<std::mutex> l(g_os.lock);
    var->yoffset = g_os.fb_yoffset;
    return 0;
  }
  if (request == FBIOPUT_VSCREENINFO || request == FBIOPAN_DISPLAY) {
    auto* var = static_cast<fb_var_screeninfo*>(arg);
    if (var->yoffset + g.yres > g.yres * g.pages || var->xres != g.xres || var->yres != g.yres) {
      errno = EINVAL;
      return -1;
    }
    {
      std::lock_guard<std::mutex> l(g_os.lock);
      g_os.fb_yoffset = var->yoffset;
    }
    WritePan(var->yoffset);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

int ConsoleIoctl(unsigned long request, void* arg) {
  if (request != KDSETMODE) {
    errno = ENOTTY;
    return -1;
  }
  long mode = reinterpret_cast<intptr_t>(arg);
  const char* text = mode == KD_GRAPHICS ? "KDSETMODE KD_GRAPHICS\n"
                     : mode == KD_TEXT   ? "KDSETMODE KD_TEXT\n"
                                         : nullptr;
  if (!text) {
    errno = EINVAL;
    return -1;
  }
  AppendLine("tty0.log", text);
  return 0;
}

FILE* OpenRead(const char* full) {
  int fd = lt_beneath_open(full, O_RDONLY, 0);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "r");
  if (!f && fd >= 0) close(fd);
  return f;
}

void InputSysPath(int fd, const char* leaf, char* out, size_t n) {
  char name[32];
  {
    std::lock_guard<std::mutex> l(g_os.lock);
    memcpy(name, g_os.input_names[fd], sizeof name);
  }
  snprintf(out, n, "%s/sys/class/input/%s/device/%s", g_os.root, name, leaf);
}

int InputIoctl(int fd, unsigned long request, void* arg) {
  if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) == _IOC_NR(EVIOCGNAME(0)) && _IOC_DIR(request) == _IOC_READ) {
    size_t len = _IOC_SIZE(request);
    char path[700], name[256] = "";
    InputSysPath(fd, "name", path, sizeof path);
    FILE* f = OpenRead(path);
    if (!f) {
      errno = ENOENT;
      return -1;
    }
    if (!fgets(name, sizeof name, f)) name[0] = '\0';
    fclose(f);
    name[strcspn(name, "\r\n")] = '\0';
    size_t n = strlen(name) + 1;
    if (n > len) n = len;
    if (n == 0) return 0;
    memcpy(arg, name, n);
    static_cast<char*>(arg)[n - 1] = '\0';
    return static_cast<int>(n);
  }
  if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) >= 0x40 && _IOC_NR(request) < 0x40 + ABS_CNT &&
      _IOC_DIR(request) == _IOC_READ) {
    unsigned code = _IOC_NR(request) - 0x40;
    auto* abs = static_cast<input_absinfo*>(arg);
    memset(abs, 0, sizeof *abs);
    char path[700];
    InputSysPath(fd, "abs", path, sizeof path);
    FILE* f = OpenRead(path);
    if (!f) return 0;
    unsigned c;
    int mn, mx;
    while (fscanf(f, "%u %d %d", &c, &mn, &mx) == 3)
      if (c == code) {
        abs->minimum = mn;
        abs->maximum = mx;
      }
    fclose(f);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

bool InputReady(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  off_t at = lseek(fd, 0, SEEK_CUR);
  return at >= 0 && st.st_size - at >= 16;
}

int InputWatch() {
  std::lock_guard<std::mutex> l(g_os.lock);
  if (g_os.inotify_fd < 0) {
    g_os.inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    char dir[600];
    snprintf(dir, sizeof dir, "%s/dev/input", g_os.root);
    if (g_os.inotify_fd >= 0) inotify_add_watch(g_os.inotify_fd, dir, IN_MODIFY | IN_CREATE);
  }
  return g_os.inotify_fd;
}

}  // namespace

// ---- 2. start-up, the root and paths ----

int lt_os_init(void) {
  std::lock_guard<std::mutex> l(g_os.lock);
  if (g_os.ready) return 0;
  const char* named = getenv("LINETEST_ROOT");
  if (kOnPhone && (!named || !*named)) {  // the phone's own paths
    g_os.root[0] = '\0';
    g_os.ready = true;
    return 0;
  }
  // Room is left for the longest phone path put under it.
  if (device_root_lookup(g_os.root, sizeof g_os.root - 64) != 0) {
    g_os.root[0] = '\0';
    return -1;
  }
  g_os.root_fd = open(g_os.root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_os.root_fd < 0) {
    g_os.root[0] = '\0';
    return -1;
  }
  mkdirat(g_os.root_fd, ".host", 0750);
  const char* scale = getenv("LINETEST_TIME_SCALE");
  double s = scale ? atof(scale) : 1.0;
  g_os.scale = s > 0 ? s : 1.0;
  g_os.wall_base_ms = ClockMs(CLOCK_REALTIME);
  g_os.mono_base_ms = ClockMs(CLOCK_MONOTONIC);
  g_os.ready = true;
  // The tool logs at debug priority; off the phone nobody filters with logcat.
  __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
  return 0;
}

const char* lt_os_root(void) { return g_os.root; }

int lt_os_root_usable(char* what, size_t n) {
  if (kOnPhone) return 0;
  char full[1024];
  struct stat st;
  if (lt_os_path("/dev/graphics/fb0", full, sizeof full) != 0 || lt_beneath_stat(full, &st) != 0 ||
      !S_ISREG(st.st_mode)) {  // a link is no framebuffer: the tool never writes through it
    snprintf(what, n, "no framebuffer file /dev/graphics/fb0");
    return -1;
  }
  // An input device is a node "/dev/input/eventN" with "/sys/class/input/eventN/device/name".
  struct Found {
    bool any;
  } found{false};
  lt_os_list_dir("/dev/input", [](const char* name, void* arg) {
    char sys[256], path[1024];
    snprintf(sys, sizeof sys, "/sys/class/input/%s/device/name", name);
    struct stat s;
    if (strncmp(name, "event", 5) == 0 && lt_os_path(sys, path, sizeof path) == 0 && lt_beneath_stat(path, &s) == 0)
      static_cast<Found*>(arg)->any = true;
    return static_cast<Found*>(arg)->any ? 1 : 0;
  }, &found);
  if (!found.any) {
    snprintf(what, n, "no input device /dev/input/eventN with /sys/class/input/eventN/device/name");
    return -1;
  }
  return 0;
}

int lt_os_path(const char* path, char* out, size_t n) {
  if (!path || path[0] != '/' || !g_os.ready) return -1;
  for (const char* p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
    bool starts = p[-1] == '/';
    bool ends = p[2] == '/' || p[2] == '\0';
    if (starts && ends) return -1;
  }
  int len = snprintf(out, n, "%s%s", g_os.root, path);
  return len < 0 || static_cast<size_t>(len) >= n ? -1 : 0;
}

// ---- 3. descriptors ----

// ---- the connectivity chip's diagnostic device (log capture): a device node
// "/dev/NAME" answers "try again" to as many opens as "<root>/.host/busy.NAME" counts. ----
static bool RadioDeviceBusy(const char* path) {
  if (strncmp(path, "/dev/", 5) != 0 || strchr(path + 5, '/')) return false;
  const std::string host = lt_host_path((std::string("busy.") + (path + 5)).c_str());
  int fd = lt_beneath_open(host, O_RDWR, 0);
  if (fd < 0) return false;
  char text[32] = "";
  long n = read(fd, text, sizeof text - 1);
  int left = n > 0 ? atoi(text) : 0;
  if (left > 0) {
    int len = snprintf(text, sizeof text, "%d\n", left - 1);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len) left = 0;
  }
  close(fd);
  return left > 0;
}
// ---- end of the diagnostic device ----

// The harness's modem channels are links from "/dev/NAME" to a pseudo-terminal
// "/dev/pts/N": the one link out of the root that is followed, and only to a terminal.
static int OpenTerminalLink(const char* path, const char* full, int flags) {
  lt_beneath at;
  char target[64];
  if (strncmp(path, "/dev/", 5) != 0 || (flags & O_CREAT) || !lt_beneath_parent(full, &at)) return -1;
  long n = readlinkat(at.dir, at.leaf.c_str(), target, sizeof target - 1);
  if (n <= 0) return -1;
  target[n] = '\0';
  struct stat st;
  if (strncmp(target, "/dev/pts/", 9) != 0 || strchr(target + 9, '/') || stat(target, &st) != 0 ||
      !S_ISCHR(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  return open(target, flags | O_NOFOLLOW | O_CLOEXEC);
}

int lt_os_open(const char* path, int flags, int mode) {
  char full[1024];
  if (lt_os_path(path, full, sizeof full) != 0) {
    errno = EACCES;
    return -1;
  }
  Kind kind = Kind::kPlain;
  const char* input_name = nullptr;
  if (kOnPhone) return open(full, flags | O_CLOEXEC, mode);
  if (strcmp(path, "/dev/graphics/fb0") == 0) kind = Kind::kFramebuffer;
  if (strcmp(path, "/dev/tty0") == 0) kind = Kind::kConsole;
  if (strncmp(path, "/dev/input/", 11) == 0 && strchr(path + 11, '/') == nullptr) {
    kind = Kind::kInput;
    input_name = path + 11;
  }
  // ---- device stand-ins of the hardware items (device_standins.h) ----
  if (lt_standin_kind(path) == kStandinAccel) kind = Kind::kSensor;
  if (lt_standin_kind(path) == kStandinFm) kind = Kind::kFmRadio;
  // ---- end of the device stand-ins of the hardware items ----
  if (RadioDeviceBusy(path)) {  // the diagnostic device, see above
    errno = EAGAIN;
    return -1;
  }
  int fd = lt_beneath_open(full, flags & ~O_SYNC, mode);
  if (fd < 0 && errno == ELOOP) fd = OpenTerminalLink(path, full, flags & ~O_SYNC);
  if (fd < 0) return -1;
  if (fd >= kMaxFds) {
    close(fd);
    errno = EMFILE;
    return -1;
  }
  if (kind == Kind::kFramebuffer) {
    const off_t want = FbBytes(FbInfo());
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_size < want && ftruncate(fd, want) != 0)) {
      close(fd);
      return -1;
    }
  }
  if (kind == Kind::kInput) lseek(fd, 0, SEEK_END);  // a device shows only what comes after opening
  std::lock_guard<std::mutex> l(g_os.lock);
  g_os.kinds[fd] = kind;
  if (input_name) snprintf(g_os.input_names[fd], sizeof g_os.input_names[fd], "%s", input_name);
  return fd;
}

int lt_os_close(int fd) {
  if (fd >= 0 && fd < kMaxFds) {
    std::lock_guard<std::mutex> l(g_os.lock);
    g_os.kinds[fd] = Kind::kPlain;
  }
  return close(fd);
}

long lt_os_read(int fd, void* buf, size_t n) { return read(fd, buf, n); }
long lt_os_write(int fd, const void* buf, size_t n) { return write(fd, buf, n); }

int lt_os_ioctl(int fd, unsigned long request, void* arg) {
  switch (KindOf(fd)) {
    case Kind::kFramebuffer: return FbIoctl(request, arg);
    case Kind::kConsole: return ConsoleIoctl(request, arg);
    case Kind::kInput: return InputIoctl(fd, request, arg);
    case Kind::kSensor: return lt_standin_ioctl(kStandinAccel, request, arg);  // hardware items' stand-in
    case Kind::kFmRadio: return lt_standin_ioctl(kStandinFm, request, arg);    // hardware items' stand-in
    default: return ioctl(fd, request, arg);
  }
}

void* lt_os_mmap(size_t length, int fd) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void lt_os_munmap(void* p, size_t length) { munmap(p, length); }

int lt_os_poll(struct pollfd* fds, int n, int64_t timeout_ms) {
  bool any_input = false;
  for (int i = 0; i < n; ++i) any_input |= KindOf(fds[i].fd) == Kind::kInput;
  int64_t real = timeout_ms < 0 ? -1 : lt_os_real_ms(timeout_ms);
  if (!any_input) return poll(fds, static_cast<nfds_t>(n), real > INT32_MAX ? INT32_MAX : static_cast<int>(real));
  int watch = InputWatch();
  int64_t deadline = real < 0 ? -1 : ClockMs(CLOCK_MONOTONIC) + real;
  for (;;) {
    int ready = 0;
    for (int i = 0; i < n; ++i) {
      fds[i].revents = 0;
      if (KindOf(fds[i].fd) == Kind::kInput) {
        if (InputReady(fds[i].fd)) fds[i].revents = POLLIN;
      } else {
        pollfd one = fds[i];
        if (poll(&one, 1, 0) > 0) fds[i].revents = one.revents;
      }
      ready += fds[i].revents != 0;
    }
    if (ready) return ready;
    int64_t left = 1000;  // re-check at least each second in case a change was missed
    if (deadline >= 0) {
      left = deadline - ClockMs(CLOCK_MONOTONIC);
      if (left <= 0) return 0;
      if (left > 1000) left = 1000;
    }
    pollfd w = {.fd = watch, .events = POLLIN, .revents = 0};
    if (watch < 0 || poll(&w, 1, static_cast<int>(left)) > 0) {
      char drain[4096];
      while (watch >= 0 && read(watch, drain, sizeof drain) > 0) {
      }
      if (watch < 0) usleep(10 * 1000);
    }
  }
}

// ---- 4. the file system ----

int lt_os_list_dir(const char* path, int (*fn)(const char* name, void* arg), void* arg) {
  char full[1024];
  if (lt_os_path(path, full, sizeof full) != 0) return -1;
  int fd = lt_beneath_open(full, O_RDONLY | O_DIRECTORY, 0);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    if (fd >= 0) close(fd);
    return -1;
  }
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (fn(e->d_name, arg) != 0) break;
  }
  closedir(d);
  return 0;
}

int lt_os_unlink(const char* path) {
  char full[1024];
  if (lt_os_path(path, full, sizeof full) != 0) return -1;
  return lt_beneath_remove(full, false);
}

int lt_os_mkdir(const char* path, int mode) {
  char full[1024];
  if (lt_os_path(path, full, sizeof full) != 0) {
    errno = EACCES;
    return -1;
  }
  return lt_beneath_mkdir(full, mode);
}

int lt_os_chmod(const char* path, int mode) {
  char full[1024];
  if (lt_os_path(path, full, sizeof full) != 0) {
    errno = EACCES;
    return -1;
  }
  return lt_beneath_chmod(full, mode);
}

int lt_os_create(const char* path, int mode) {
  char full[1024];
  if (lt_os_path(path, full, sizeof full) != 0) {
    errno = EACCES;
    return -1;
  }
  int fd = lt_beneath_open(full, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return errno == EEXIST ? 0 : -1;
  int rc = fchmod(fd, static_cast<mode_t>(mode));  // the mode itself, whatever the umask
  close(fd);
  return rc;
}

long lt_os_readlink(const char* path, char* buf, size_t n) {
  char full[1024];
  if (lt_os_path(path, full, sizeof full) != 0) {
    errno = EACCES;
    return -1;
  }
  lt_beneath at;
  if (!lt_beneath_parent(full, &at)) return -1;
  return readlinkat(at.dir, at.leaf.c_str(), buf, n);
}

int lt_os_statfs(const char* path, uint64_t* blocks, uint64_t* block_size) {
  char full[1024];
  if (lt_os_path(path, full, sizeof full) != 0) {
    errno = EACCES;
    return -1;
  }
  if (kOnPhone) {
    struct statfs st;
    if (statfs(full, &st) != 0) return -1;
    *blocks = static_cast<uint64_t>(st.f_blocks);
    *block_size = static_cast<uint64_t>(st.f_bsize);
    return 0;
  }
  struct stat st;
  if (lt_beneath_stat(full, &st) != 0) return -1;
  for (const auto& line : lt_host_lines(lt_host_read(lt_host_path("statfs")))) {
    char name[512];
    unsigned long long b, s;
    if (sscanf(line.c_str(), "%511s %llu %llu", name, &b, &s) == 3 && strcmp(name, path) == 0) {
      *blocks = b;
      *block_size = s;
      return 0;
    }
  }
  errno = ENOSYS;
  return -1;
}

void lt_os_sync(void) {
  if (kOnPhone) {
    sync();
    return;
  }
  AppendLine("sync.log", "sync\n");  // the machine's disks are not the tool's to flush
}

void* lt_os_dlopen(const char* path) {
  char full[1024];
  if (lt_os_resolved_path(path, full, sizeof full) != 0) return nullptr;
  return dlopen(full, RTLD_NOW);
}

void* lt_os_dlsym(void* lib, const char* name) { return lib && name ? dlsym(lib, name) : nullptr; }

const char* lt_os_dlerror(void) {
  const char* e = dlerror();
  return e ? e : "no library";
}

// ---- 5. time, threads and semaphores, power ----

void lt_os_set_time_scale(double scale) {
  if (!(scale > 0)) return;
  int64_t wall = lt_os_wall_ms();
  std::lock_guard<std::mutex> l(g_os.lock);
  g_os.wall_base_ms = wall;
  g_os.mono_base_ms = ClockMs(CLOCK_MONOTONIC);
  g_os.scale = scale;
}

double lt_os_time_scale(void) {
  std::lock_guard<std::mutex> l(g_os.lock);
  return g_os.scale;
}

int64_t lt_os_real_ms(int64_t tool_ms) {
  if (tool_ms <= 0) return 0;
  return static_cast<int64_t>(std::ceil(static_cast<double>(tool_ms) / lt_os_time_scale()));
}

void lt_os_sleep_ms(int64_t ms) {
  int64_t real = lt_os_real_ms(ms);
  timespec ts = {.tv_sec = HeldSeconds(real / 1000), .tv_nsec = static_cast<long>(real % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t lt_os_wall_ms(void) {
  std::lock_guard<std::mutex> l(g_os.lock);
  if (g_os.wall_base_ms == 0) {
    g_os.wall_base_ms = ClockMs(CLOCK_REALTIME);
    g_os.mono_base_ms = ClockMs(CLOCK_MONOTONIC);
  }
  double run = static_cast<double>(ClockMs(CLOCK_MONOTONIC) - g_os.mono_base_ms) * g_os.scale;
  return g_os.wall_base_ms + static_cast<int64_t>(run);
}

int lt_os_thread_start(void* (*fn)(void*), void* arg) {
  pthread_t t;
  return pthread_create(&t, nullptr, fn, arg) == 0 ? 0 : -1;
}

int lt_os_thread_start_named(const char* name, void* (*fn)(void*), void* arg, pthread_t* out) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return -1;
  if (name) {
    char short_name[16];
    snprintf(short_name, sizeof short_name, "%s", name);
    pthread_setname_np(t, short_name);
  }
  if (out) *out = t;
  return 0;
}

int lt_os_sem_wait(sem_t* sem, int64_t timeout_ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t real = lt_os_real_ms(timeout_ms);
  int64_t sec = static_cast<int64_t>(ts.tv_sec) + real / 1000;
  ts.tv_nsec += static_cast<long>(real % 1000) * 1000000;
  if (ts.tv_nsec >= 1000000000) {
    sec += 1;
    ts.tv_nsec -= 1000000000;
  }
  ts.tv_sec = HeldSeconds(sec);
  for (;;) {
    if (sem_timedwait(sem, &ts) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int lt_os_power_off(void) {
  lt_os_sync();
#ifdef __ANDROID__
  return reboot(RB_POWER_OFF);
#endif
  AppendLine("power.log", "power-off\n");
  return -1;  // off the phone the machine stays on
}

// ---- 6. the draw transcript ----

void lt_os_trace(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (len < 0) return;
  if (static_cast<size_t>(len) > sizeof line - 2) len = sizeof line - 2;
  line[len++] = '\n';
  std::lock_guard<std::mutex> l(g_os.lock);
  if (!g_os.ready || kOnPhone) return;
  if (g_os.trace_fd < 0)
    g_os.trace_fd = lt_beneath_open(lt_host_path("draw.log"), O_WRONLY | O_CREAT | O_APPEND, 0640);
  if (g_os.trace_fd >= 0 && write(g_os.trace_fd, line, static_cast<size_t>(len)) != len) {
    // A short transcript shows up in the test that reads it.
  }
}

// ---- 7. host files (host_files.h) ----

std::string lt_host_path(const char* name) { return std::string(g_os.root) + "/.host/" + name; }

std::string lt_host_read(const std::string& full) {
  std::string data;
  int fd = lt_beneath_open(full, O_RDONLY, 0);
  if (fd < 0) return data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

bool lt_host_write(const std::string& full, const std::string& text, bool append) {
  int fd = lt_beneath_open(full, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0640);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());  // one write: no half lines
  close(fd);
  return ok;
}

std::vector<std::string> lt_host_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

std::string lt_host_value(const char* name, const std::string& key, const std::string& dflt) {
  for (const auto& l : lt_host_lines(lt_host_read(lt_host_path(name))))
    if (l.size() > key.size() && l.compare(0, key.size(), key) == 0 && l[key.size()] == ' ')
      return l.substr(key.size() + 1);
  return dflt;
}

long lt_host_number(const char* name, const std::string& key, long dflt) {
  std::string v = lt_host_value(name, key, "");
  return v.empty() ? dflt : atol(v.c_str());
}

// ---- 8. resolving beneath the root (host_files.h) ----

namespace {

#ifndef __NR_openat2
#define __NR_openat2 437  // one number on every architecture
#endif
struct OpenHow {  // struct open_how, which older headers lack
  uint64_t flags, mode, resolve;
};
constexpr uint64_t kResolveNoMagicLinks = 0x02, kResolveInRoot = 0x10;
std::atomic<bool> g_walk_only{false};  // the kernel (or its filter) has no openat2

// Directory rel of the root ("" the root itself) as an O_PATH descriptor: links on
// the way resolve inside the root, or (without openat2) are refused.
int OpenDirBeneath(int root, const std::string& rel) {
  if (rel.empty()) return fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (!g_walk_only.load()) {
    OpenHow how = {O_PATH | O_DIRECTORY | O_CLOEXEC, 0, kResolveInRoot | kResolveNoMagicLinks};
    long fd = syscall(__NR_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    g_walk_only = true;
  }
  int cur = fcntl(root, F_DUPFD_CLOEXEC, 0);
  for (size_t at = 0; cur >= 0 && at < rel.size();) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    const std::string name = rel.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    int next = openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (next >= 0 && (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode))) {
      close(next);
      next = -1;
      errno = ELOOP;
    }
    close(cur);
    cur = next;
  }
  return cur;
}

}  // namespace

void lt_beneath_walk_only(bool on) { g_walk_only = on; }

lt_beneath::~lt_beneath() {
  if (dir >= 0) close(dir);
}

bool lt_beneath_parent(const std::string& full, lt_beneath* at) {
  const std::string root = g_os.root;
  std::string rel;
  if (root.empty()) {
    if (!kOnPhone || full.empty() || full[0] != '/') {
      errno = EACCES;
      return false;
    }
    rel = full;  // the phone's own tree
  } else {
    if (g_os.root_fd < 0 || full.compare(0, root.size(), root) != 0 ||
        (full.size() > root.size() && full[root.size()] != '/')) {
      errno = EACCES;
      return false;
    }
    rel = full.substr(root.size());
  }
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  size_t first = rel.find_first_not_of('/');
  rel = first == std::string::npos ? "" : rel.substr(first);
  for (size_t p = 0; (p = rel.find("..", p)) != std::string::npos; p += 2)
    if ((p == 0 || rel[p - 1] == '/') && (p + 2 == rel.size() || rel[p + 2] == '/')) {
      errno = EACCES;
      return false;
    }
  const size_t cut = rel.find_last_of('/');
  const std::string dir = cut == std::string::npos ? "" : rel.substr(0, cut);
  at->leaf = rel.empty() ? "." : rel.substr(cut == std::string::npos ? 0 : cut + 1);
  if (root.empty()) {
    at->dir = open(("/" + dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else {
    at->dir = OpenDirBeneath(g_os.root_fd, dir);
  }
  return at->dir >= 0;
}

int lt_beneath_open(const std::string& full, int flags, int mode) {
  lt_beneath at;
  if (!lt_beneath_parent(full, &at)) return -1;
  return openat(at.dir, at.leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

int lt_beneath_stat(const std::string& full, struct stat* st) {
  lt_beneath at;
  if (!lt_beneath_parent(full, &at)) return -1;
  return fstatat(at.dir, at.leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int lt_beneath_remove(const std::string& full, bool dir) {
  lt_beneath at;
  if (!lt_beneath_parent(full, &at)) return -1;
  return unlinkat(at.dir, at.leaf.c_str(), dir ? AT_REMOVEDIR : 0);
}

int lt_beneath_mkdir(const std::string& full, int mode) {
  lt_beneath at;
  if (!lt_beneath_parent(full, &at)) return -1;
  return mkdirat(at.dir, at.leaf.c_str(), static_cast<mode_t>(mode));
}

int lt_beneath_chmod(const std::string& full, int mode) {
  int fd = lt_beneath_open(full, O_RDONLY | O_NONBLOCK, 0);  // a link fails here with ELOOP
  if (fd < 0) return -1;
  int rc = fchmod(fd, static_cast<mode_t>(mode));
  close(fd);
  return rc;
}

int lt_os_resolved_path(const char* path, char* out, size_t n) {
  char full[1024];
  if (lt_os_path(path, full, sizeof full) != 0) {
    errno = EACCES;
    return -1;
  }
  if (kOnPhone && g_os.root[0] == '\0') return snprintf(out, n, "%s", full) < static_cast<int>(n) ? 0 : -1;
  lt_beneath at;
  if (!lt_beneath_parent(full, &at)) return -1;
  struct stat st;
  if (fstatat(at.dir, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  char proc[32], dir[PATH_MAX];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", at.dir);
  long len = readlink(proc, dir, sizeof dir - 1);
  if (len <= 0) return -1;
  dir[len] = '\0';
  const size_t root_len = strlen(g_os.root);
  if (strncmp(dir, g_os.root, root_len) != 0 || (dir[root_len] != '\0' && dir[root_len] != '/')) {
    errno = EACCES;  // moved out from under the root meanwhile
    return -1;
  }
  int w = snprintf(out, n, "%s/%s", dir, at.leaf.c_str());
  if (w < 0 || static_cast<size_t>(w) >= n) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}
