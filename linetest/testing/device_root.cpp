/*
 * Builds a throwaway directory tree shaped like a device's file system and lets tests plant files,
 * feed input events and inspect what was written. lt_root_make creates a tree and lt_root_remove
 * deletes it, while lt_test_process_root keeps one for the whole process and points LINETEST_ROOT
 * at it before calling lt_os_init. The input helpers need an order: lt_add_input_device creates
 * the node that lt_send_event and lt_send_key append to. Results are read back through plain
 * files, either as a snapshot of a folder or as the finished lines of the draw log.
 */
#include "linetest/testing/device_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "linetest/platform/lt_os.h"

namespace {

// Makes each prefix that ends before a slash, then the whole path: "/a/b" gives "/a" and "/a/b".
// Starting at 1 skips the empty prefix before the leading slash. Results are ignored because
// existing folders are normal; a real failure shows when a file is written there.
void MkdirP(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// Appends paths relative to base, a folder before its contents, in whatever order readdir gives. A
// folder that cannot be opened adds nothing.
void Walk(const std::string& base, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = opendir((base + "/" + rel).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    out->push_back(r);
    struct stat st;
    // lstat does not follow links, so a link to a folder is listed but not entered, which also
    // rules out loops.
    if (lstat((base + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Walk(base, r, out);
  }
  closedir(d);
}

// Deletes contents before their folder, since rmdir needs it empty. A link is unlinked itself and
// its target is left alone.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Names are gathered first so that nothing is deleted while the folder is being read, and its
    // handle is closed before the recursion.
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    for (const auto& n : names) RemoveTree(path + "/" + n);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

bool lt_write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the expression so the file is closed even after a short write. Its
  // result counts because buffered bytes may fail only when flushed.
  return std::fclose(f) == 0 && ok;
}

// A missing file and an empty one both give "", so use lt_file_exists where the difference
// matters.
std::string lt_read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

bool lt_file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Plain joining: path must begin with a slash.
std::string lt_root_path(const lt_device_root& root, const std::string& path) { return root.dir + path; }

bool lt_root_make(lt_device_root* root, int bpp) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/linetest-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer ending in a
  // null byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return false;
  // The root sits one level below the temporary folder, leaving tests a place outside the root
  // that is still removed with it. parent is set before the later steps, so lt_root_remove can
  // clean up a partly built tree.
  root->parent = buf.data();
  root->dir = root->parent + "/root";
  for (const char* d : {"/dev/graphics", "/dev/input", "/.host", "/productinfo", "/proc", "/system",
                        "/sys/class/input", "/sys/board_properties", "/data"})
    MkdirP(root->dir + d);
  char info[64];
  std::snprintf(info, sizeof info, "xres 480\nyres 800\nbpp %d\n", bpp);
  // The fb0 file is zero-filled and holds twice 480 x 800 pixels: at 32 bpp that is 480 * 800 * 4
  // * 2 = 3072000 bytes.
  return lt_write_file(root->dir + "/.host/fb0.info", info) &&
         lt_write_file(root->dir + "/dev/graphics/fb0", std::string(480u * 800u * (bpp / 8) * 2, '\0')) &&
         lt_write_file(root->dir + "/dev/tty0", "");
}

void lt_root_remove(lt_device_root* root) {
  // An empty parent means nothing was made or it is already gone, so a second call does nothing.
  if (!root->parent.empty()) RemoveTree(root->parent);
  root->parent.clear();
  root->dir.clear();
}

const lt_device_root& lt_test_process_root() {
  // The static initializer runs once, on the first call; later calls return the same root with
  // whatever earlier tests left in it.
  static lt_device_root root = [] {
    lt_device_root r;
    lt_root_make(&r);
    setenv("LINETEST_ROOT", r.dir.c_str(), 1);
    lt_os_init();
    return r;
  }();
  // Registered after root is constructed, so at exit the handler runs before root's destructor and
  // still finds its paths intact.
  static bool cleanup = [] {
    std::atexit([] { lt_root_remove(&root); });
    return true;
  }();
  (void)cleanup;
  return root;
}

void lt_write_props(const lt_device_root& root, const std::string& lines) {
  lt_write_file(root.dir + "/system/build.prop", lines);
}

bool lt_add_input_device(const lt_device_root& root, const std::string& node, const std::string& name,
                         const std::vector<lt_abs_range>& axes, const std::string& virtual_keys) {
  std::string sys = root.dir + "/sys/class/input/" + node + "/device";
  MkdirP(sys);
  std::string abs;
  // One line per axis, as code, minimum and maximum: code 53 with range 0 to 479 becomes "53 0
  // 479".
  for (const auto& a : axes) abs += std::to_string(a.code) + " " + std::to_string(a.min) + " " + std::to_string(a.max) + "\n";
  bool ok = lt_write_file(sys + "/name", name + "\n") && lt_write_file(sys + "/abs", abs);
  // This file is named after the device name, not the node.
  if (!virtual_keys.empty()) ok = ok && lt_write_file(root.dir + "/sys/board_properties/virtualkeys." + name, virtual_keys);
  // The node last: the tool lists /dev/input and must find a complete device.
  return ok && lt_write_file(root.dir + "/dev/input/" + node, "");
}

// Packs the 16-byte event by hand: seconds, microseconds, type, code, value. Fixed offsets keep
// this layout on 64-bit hosts too, where the native struct is larger.
bool lt_send_event(const lt_device_root& root, const std::string& node, uint16_t type, uint16_t code, int32_t value) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  unsigned char raw[16];
  auto put32 = [&raw](int at, uint32_t v) {
    // Lowest byte first, so 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) raw[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, static_cast<uint32_t>(ts.tv_sec));
  put32(4, static_cast<uint32_t>(ts.tv_nsec / 1000));
  raw[8] = static_cast<unsigned char>(type);
  raw[9] = static_cast<unsigned char>(type >> 8);
  raw[10] = static_cast<unsigned char>(code);
  raw[11] = static_cast<unsigned char>(code >> 8);
  put32(12, static_cast<uint32_t>(value));
  // There is no O_CREAT, so an unknown node returns false. O_APPEND puts each event after the
  // earlier ones.
  int fd = open((root.dir + "/dev/input/" + node).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw);  // one write: readers never see half
  close(fd);
  return ok;
}

// Sends press, sync, release, sync; type 1 is a key event and type 0 a sync that closes each
// report. The first failed write stops the rest.
bool lt_send_key(const lt_device_root& root, const std::string& node, int code) {
  return lt_send_event(root, node, 1, static_cast<uint16_t>(code), 1) && lt_send_event(root, node, 0, 0, 0) &&
         lt_send_event(root, node, 1, static_cast<uint16_t>(code), 0) && lt_send_event(root, node, 0, 0, 0);
}

std::vector<std::string> lt_list_tree(const std::string& folder) {
  std::vector<std::string> out;
  Walk(folder, "", &out);
  // readdir order is arbitrary; sorting makes two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Maps each path to its mode and, for regular files, its content, so comparing two results shows
// what was added, removed or changed. The folder itself appears as ".". Links and other special
// files are recorded by mode alone.
std::map<std::string, std::string> lt_tree_state(const std::string& folder) {
  std::map<std::string, std::string> seen;
  std::vector<std::string> names = lt_list_tree(folder);
  names.insert(names.begin(), ".");
  for (const std::string& rel : names) {
    const std::string path = folder + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      const std::string bytes = lt_read_file(path);
      // Content up to 64 bytes is kept readable; longer content becomes its size and a hash.
      // std::hash need not agree between runs, so compare snapshots only within one process.
      v += " " + (bytes.size() <= 64 ? bytes : std::to_string(bytes.size()) + " bytes #" +
                                                   std::to_string(std::hash<std::string>()(bytes)));
    }
    seen[rel] = v;
  }
  return seen;
}

// Tests pred before looking at the clock, so even a timeout of 0 checks it.
bool lt_wait_until(bool (*pred)(void*), void* arg, int timeout_ms) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (pred(arg)) return true;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
    long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // One last test catches a condition that came true after the previous one.
    if (ms > timeout_ms) return pred(arg);
    usleep(2000);  // polling a file the tool writes
  }
}

// Returns only lines ended by a newline: "a\nb\nc" gives a and b. A log that does not exist yet
// gives an empty list.
std::vector<std::string> lt_transcript(const lt_device_root& root) {
  std::string text = lt_read_file(root.dir + "/.host/draw.log");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // a line still being written
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Counts exact whole-line matches, not lines that merely contain the text.
int lt_count_lines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}
