// Recording stand-in for the shell: off the phone no command is ever run.
// Each call is appended to "<root>/.host/shell.log" as "<command> => <status>".
// The few commands the tool's items use act on files under the root; anything
// else (or any argument it cannot place under the root) fails with 127.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "linetest/platform/lt_os.h"

namespace {

constexpr int kUnknown = 127;

bool Rooted(const std::string& path, std::string* out) {
  char full[1024];
  if (lt_os_path(path.c_str(), full, sizeof full) != 0) return false;
  *out = full;
  return true;
}

int MkdirP(const std::string& full, bool parents) {
  if (!parents) return mkdir(full.c_str(), 0755) == 0 ? 0 : 1;
  std::string at;
  size_t root_len = strlen(lt_os_root());
  for (size_t i = root_len + 1; i <= full.size(); ++i) {
    if (i == full.size() || full[i] == '/') {
      at = full.substr(0, i);
      if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return 1;
    }
  }
  return 0;
}

int RemoveTree(const std::string& full, bool recursive) {
  struct stat st;
  if (lstat(full.c_str(), &st) != 0) return 1;
  if (S_ISDIR(st.st_mode)) {
    if (!recursive) return 1;
    std::vector<std::string> names;
    // List through the real path: it is already under the root.
    if (DIR* d = opendir(full.c_str())) {
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
      closedir(d);
    }
    int rc = 0;
    for (const auto& n : names) rc |= RemoveTree(full + "/" + n, true);
    return rmdir(full.c_str()) == 0 ? rc : 1;
  }
  return unlink(full.c_str()) == 0 ? 0 : 1;
}

int WriteFile(const std::string& full, const std::string& text, bool append) {
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return 1;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? 0 : 1;
}

int CopyFile(const std::string& from, const std::string& to) {
  FILE* in = fopen(from.c_str(), "rb");
  if (!in) return 1;
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
  fclose(in);
  struct stat st;
  std::string dst = to;
  if (stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dst += from.substr(from.find_last_of('/'));
  return WriteFile(dst, data, false);
}

int Run(const std::vector<std::string>& a) {
  if (a.empty()) return kUnknown;
  std::string p, q;
  const std::string& cmd = a[0];
  if (cmd == "sync" && a.size() == 1) return 0;
  if (cmd == "chmod" && a.size() == 3) {
    char* end = nullptr;
    long mode = strtol(a[1].c_str(), &end, 8);
    if (*end || mode < 0 || mode > 07777 || !Rooted(a[2], &p)) return kUnknown;
    return chmod(p.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : 1;
  }
  if (cmd == "mkdir" && (a.size() == 2 || (a.size() == 3 && a[1] == "-p"))) {
    if (!Rooted(a.back(), &p)) return kUnknown;
    return MkdirP(p, a.size() == 3);
  }
  if (cmd == "rm" && a.size() >= 2) {
    size_t i = 1;
    bool recursive = false, force = false;
    for (; i < a.size() && a[i][0] == '-'; ++i) {
      if (a[i].find_first_not_of("-rfR") != std::string::npos) return kUnknown;
      recursive |= a[i].find_first_of("rR") != std::string::npos;
      force |= a[i].find('f') != std::string::npos;
    }
    if (i == a.size()) return kUnknown;
    int rc = 0;
    for (; i < a.size(); ++i) {
      if (!Rooted(a[i], &p)) return kUnknown;
      struct stat st;
      if (force && lstat(p.c_str(), &st) != 0) continue;
      rc |= RemoveTree(p, recursive);
    }
    return rc;
  }
  if (cmd == "cp" && a.size() == 3) {
    if (!Rooted(a[1], &p) || !Rooted(a[2], &q)) return kUnknown;
    return CopyFile(p, q);
  }
  if (cmd == "echo" && a.size() >= 3 && (a[a.size() - 2] == ">" || a[a.size() - 2] == ">>")) {
    if (!Rooted(a.back(), &p)) return kUnknown;
    std::string text;
    for (size_t i = 1; i + 2 < a.size(); ++i) text += (i > 1 ? " " : "") + a[i];
    return WriteFile(p, text + "\n", a[a.size() - 2] == ">>");
  }
  if (cmd == "cat" && a.size() == 2) {
    if (!Rooted(a[1], &p)) return kUnknown;
    return access(p.c_str(), R_OK) == 0 ? 0 : 1;
  }
  return kUnknown;
}


// ---- hardware items: modules, the SD card mount, tinymix and tinyplay ----
// insmod <module>: 0 when the module file exists under the root and is not
//   loaded yet (loaded ones are listed in "<root>/.host/modules"), else 1.
// mount -t vfat <device> <dir>: 0 when both exist and dir is free (mounts are
//   listed in "<root>/.host/mounts"), else 32; umount <dir>: 0 when mounted.
// tinymix -D <card> <control> <value>: 0 when "/proc/asound/card<card>" exists.
// tinyplay <file> -D <card>: "plays" for the WAV's duration on the tool's time
//   scale; 0 when file and card exist and the file is a PCM WAV, else 1.
// A line of these commands joined by ";" runs them in order; status of the last.

std::vector<std::string> HostList(const char* name) {
  std::vector<std::string> lines;
  std::string path = std::string(lt_os_root()) + "/.host/" + name;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, f)) {
      line[strcspn(line, "\n")] = '\0';
      lines.emplace_back(line);
    }
    fclose(f);
  }
  return lines;
}

void HostListWrite(const char* name, const std::vector<std::string>& lines) {
  std::string path = std::string(lt_os_root()) + "/.host/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    // A short list shows up in the test that reads it.
  }
  close(fd);
}

bool CardExists(const std::string& card) {
  std::string p;
  return card.find_first_not_of("0123456789") == std::string::npos && !card.empty() &&
         Rooted("/proc/asound/card" + card, &p) && access(p.c_str(), F_OK) == 0;
}

// Duration of a PCM WAV file in ms; -1 when it is not one.
int64_t WavDurationMs(const std::string& full) {
  FILE* f = fopen(full.c_str(), "rb");
  if (!f) return -1;
  unsigned char h[12];
  int64_t ms = -1;
  uint32_t byte_rate = 0;
  auto le32 = [](const unsigned char* b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; };
  if (fread(h, 1, 12, f) == 12 && memcmp(h, "RIFF", 4) == 0 && memcmp(h + 8, "WAVE", 4) == 0) {
    unsigned char c[8];
    while (fread(c, 1, 8, f) == 8) {
      uint32_t size = le32(c + 4);
      if (memcmp(c, "fmt ", 4) == 0 && size >= 16) {
        unsigned char fmt[16];
        if (fread(fmt, 1, 16, f) != 16) break;
        byte_rate = le32(fmt + 8);
        if (fseek(f, static_cast<long>(size - 16 + (size & 1)), SEEK_CUR) != 0) break;
      } else if (memcmp(c, "data", 4) == 0) {
        if (byte_rate) ms = static_cast<int64_t>(size) * 1000 / byte_rate;
        break;
      } else if (fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
        break;
      }
    }
  }
  fclose(f);
  return ms;
}

int HardwareCommand(const std::vector<std::string>& a) {
  std::string p, q;
  const std::string& cmd = a[0];
  if (cmd == "insmod" && a.size() == 2) {
    if (!Rooted(a[1], &p)) return kUnknown;
    if (access(p.c_str(), R_OK) != 0) return 1;
    auto loaded = HostList("modules");
    for (const auto& m : loaded)
      if (m == a[1]) return 1;  // already loaded
    loaded.push_back(a[1]);
    HostListWrite("modules", loaded);
    return 0;
  }
  if (cmd == "mount" && a.size() == 5 && a[1] == "-t") {
    if (!Rooted(a[3], &p) || !Rooted(a[4], &q)) return kUnknown;
    struct stat st;
    if (access(p.c_str(), F_OK) != 0 || stat(q.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 32;
    auto mounts = HostList("mounts");
    for (const auto& m : mounts)
      if (m.substr(m.find(' ') + 1) == a[4]) return 32;  // busy
    mounts.push_back(a[3] + " " + a[4]);
    HostListWrite("mounts", mounts);
    return 0;
  }
  if (cmd == "umount" && a.size() == 2) {
    auto mounts = HostList("mounts");
    for (size_t i = 0; i < mounts.size(); ++i)
      if (mounts[i].substr(mounts[i].find(' ') + 1) == a[1]) {
        mounts.erase(mounts.begin() + static_cast<long>(i));
        HostListWrite("mounts", mounts);
        return 0;
      }
    return 1;
  }
  if (cmd == "tinymix" && a.size() == 5 && a[1] == "-D") return CardExists(a[2]) ? 0 : 1;
  if (cmd == "tinyplay" && a.size() == 4 && a[2] == "-D") {
    if (!Rooted(a[1], &p)) return kUnknown;
    int64_t ms = CardExists(a[3]) ? WavDurationMs(p) : -1;
    if (ms < 0) return 1;
    lt_os_sleep_ms(ms);
    return 0;
  }
  return -1;  // not one of these
}

// True when every command of the line is one of the above; *status is then set.
bool HardwareItemsLine(const char* line, int* status) {
  if (strpbrk(line, "'\"`$|&<>\\")) return false;
  std::vector<std::vector<std::string>> cmds;
  std::string text = line;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> args;
    const std::string seg = text.substr(at, end - at);
    size_t i = 0;
    while (i < seg.size()) {
      while (i < seg.size() && (seg[i] == ' ' || seg[i] == '\t')) ++i;
      size_t s = i;
      while (i < seg.size() && seg[i] != ' ' && seg[i] != '\t') ++i;
      if (i > s) args.push_back(seg.substr(s, i - s));
    }
    if (!args.empty()) {
      static const char* const kMine[] = {"insmod", "mount", "umount", "tinymix", "tinyplay"};
      bool mine = false;
      for (const char* m : kMine) mine |= args[0] == m;
      if (!mine) return false;
      cmds.push_back(args);
    }
    at = end + 1;
  }
  if (cmds.empty()) return false;
  for (const auto& c : cmds) {
    *status = HardwareCommand(c);
    if (*status < 0) *status = kUnknown;
  }
  return true;
}
// ---- end of the hardware items' commands ----

// ---- radio items: Wi-Fi driver removal, wpa_supplicant, wpa_cli, glgps, and the
// shell forms the radio items use (quoted echo, "cat >>", globbed chmod and rm).
// State in "<root>/.host/": "modules" (loaded modules, as insmod above lists them),
// "wpa_supplicant.running", "scans". Scripts: "wpa_cli.script" lines "scan N"
// (status of scan), "results_from K" (the K-th scan and later find the access points
// of "wpa_scan_results.txt"; default 1), "wait_for NAME" (each scan waits, up to a
// minute of tool time, for "<root>/.host/NAME"); "glgps.script" line "status N".
// Redirections never follow a link.

std::string RadioHostFile(const char* name) { return std::string(lt_os_root()) + "/.host/" + name; }

std::string RadioReadAll(const std::string& full) {
  std::string data;
  int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

bool RadioExists(const std::string& full) {
  struct stat st;
  return lstat(full.c_str(), &st) == 0;
}

int RadioRedirect(const std::string& path, const std::string& text, bool append) {
  std::string full;
  if (!Rooted(path, &full)) return kUnknown;
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0640);
  if (fd < 0) return 1;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? 0 : 1;
}

std::vector<std::string> RadioLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The rest of the line "key ..." of a host script, or "" when there is none.
std::string RadioScript(const char* script, const std::string& key) {
  for (const auto& l : RadioLines(RadioReadAll(RadioHostFile(script))))
    if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
  return "";
}

int RadioScriptNumber(const char* script, const std::string& key, int dflt) {
  std::string v = RadioScript(script, key);
  return v.empty() ? dflt : atoi(v.c_str());
}

// Words, a double-quoted run taken as one word (quotes dropped); false on an unclosed quote.
bool RadioWords(const char* cmd, std::vector<std::string>* out) {
  std::string w;
  bool in_word = false, quoted = false;
  for (const char* p = cmd;; ++p) {
    if (*p == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      w += *p;
      in_word = true;
    } else if (in_word) {
      out->push_back(w);
      w.clear();
      in_word = false;
    }
    if (!*p) break;
  }
  return !quoted;
}

// A modules line names the module file; its name is the file's base without ".ko".
std::string ModuleName(const std::string& line) {
  std::string base = line.substr(line.find_last_of('/') + 1);
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".ko") == 0) base.resize(base.size() - 3);
  return base;
}

bool RadioModuleLoaded(const std::string& name) {
  for (const auto& l : RadioLines(RadioReadAll(RadioHostFile("modules"))))
    if (ModuleName(l) == name) return true;
  return false;
}

int RadioRmmod(const std::string& name) {
  std::string out;
  bool found = false;
  for (const auto& l : RadioLines(RadioReadAll(RadioHostFile("modules")))) {
    if (ModuleName(l) == name) found = true;
    else if (!l.empty()) out += l + "\n";
  }
  if (!found) return 1;
  return WriteFile(RadioHostFile("modules"), out, false);
}

// Applies fn to each entry of dir (phone path); 1 when there is none.
int RadioEachEntry(const std::string& dir, int (*fn)(const std::string& full, long arg), long arg) {
  std::string full;
  if (!Rooted(dir, &full)) return kUnknown;
  std::vector<std::string> names;
  if (DIR* d = opendir(full.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  if (names.empty()) return 1;
  int rc = 0;
  for (const auto& n : names) rc |= fn(full + "/" + n, arg);
  return rc;
}

bool EndsWithGlob(const std::string& s) { return s.size() > 2 && s.compare(s.size() - 2, 2, "/*") == 0; }

constexpr int64_t kWpaGateWaitMs = 60 * 1000;  // tool time
constexpr int64_t kWpaGatePollMs = 50;

int WpaCli(const std::vector<std::string>& a) {
  if (a.size() < 4 || a[1] != "-iwlan0" || a[2] != "-p/data/misc/wifi/sockets") return kUnknown;
  bool running = RadioExists(RadioHostFile("wpa_supplicant.running"));
  const std::string& what = a[3];
  if (what == "scan" && a.size() == 4) {
    if (!running) return 1;
    std::string gate = RadioScript("wpa_cli.script", "wait_for");
    if (!gate.empty() && gate.find('/') == std::string::npos)
      for (int64_t waited = 0; !RadioExists(RadioHostFile(gate.c_str())) && waited < kWpaGateWaitMs;
           waited += kWpaGatePollMs)
        lt_os_sleep_ms(kWpaGatePollMs);
    int scans = RadioScriptNumber("scans", "count", 0) + 1;
    WriteFile(RadioHostFile("scans"), "count " + std::to_string(scans) + "\n", false);
    return RadioScriptNumber("wpa_cli.script", "scan", 0);
  }
  if (what == "scan_results" && a.size() == 6 && a[4] == ">>") {
    if (!running) return 1;
    std::string text = "bssid / frequency / signal level / flags / ssid\n";
    if (RadioScriptNumber("scans", "count", 0) >= RadioScriptNumber("wpa_cli.script", "results_from", 1))
      text += RadioReadAll(RadioHostFile("wpa_scan_results.txt"));
    return RadioRedirect(a[5], text, true);
  }
  if (what == "terminate" && a.size() == 4) {
    if (!running) return 1;
    unlink(RadioHostFile("wpa_supplicant.running").c_str());
    return 0;
  }
  return kUnknown;
}

// The radio items' commands; false when the command is not one of them.
bool RadioItemsCommand(const char* cmd, int* status) {
  std::vector<std::string> a;
  if (!RadioWords(cmd, &a) || a.empty()) return false;
  std::string p;
  const std::string& c = a[0];
  if (c == "chown" && a.size() == 3) {
    *status = !Rooted(a[2], &p) ? kUnknown : RadioExists(p) ? 0 : 1;  // owners mean nothing off the phone
    return true;
  }
  if (c == "chmod" && a.size() == 3 && EndsWithGlob(a[2])) {
    char* end = nullptr;
    long mode = strtol(a[1].c_str(), &end, 8);
    if (*end || mode < 0 || mode > 07777) return *status = kUnknown, true;
    *status = RadioEachEntry(a[2].substr(0, a[2].size() - 2), [](const std::string& full, long m) {
      struct stat st;
      if (lstat(full.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return 1;
      return chmod(full.c_str(), static_cast<mode_t>(m)) == 0 ? 0 : 1;
    }, mode);
    return true;
  }
  if (c == "rm" && a.size() == 2 && EndsWithGlob(a[1])) {
    *status = RadioEachEntry(a[1].substr(0, a[1].size() - 2),
                             [](const std::string& full, long) { return RemoveTree(full, false); }, 0);
    return true;
  }
  if (c == "echo" && strchr(cmd, '"') && a.size() >= 4 && (a[a.size() - 2] == ">" || a[a.size() - 2] == ">>")) {
    size_t i = 1;
    bool newline = true;
    if (a[1] == "-n") newline = false, ++i;
    std::string text;
    for (size_t k = i; k + 2 < a.size(); ++k) text += (k > i ? " " : "") + a[k];
    *status = RadioRedirect(a.back(), newline ? text + "\n" : text, a[a.size() - 2] == ">>");
    return true;
  }
  if (c == "cat" && a.size() == 4 && a[2] == ">>") {
    if (!Rooted(a[1], &p)) return *status = kUnknown, true;
    *status = RadioExists(p) ? RadioRedirect(a[3], RadioReadAll(p), true) : 1;
    return true;
  }
  if (c == "rmmod" && a.size() == 2) {
    *status = RadioRmmod(a[1]);
    return true;
  }
  if (c == "wpa_supplicant" && a.size() == 6 && a[1] == "-iwlan0" && a[2] == "-Dnl80211" && a[5] == "&" &&
      a[3].rfind("-c", 0) == 0) {
    // Started in the background: the shell reports 0 whatever the supplicant does.
    if (Rooted(a[3].substr(2), &p) && RadioExists(p) && RadioModuleLoaded("hlvxwl"))
      WriteFile(RadioHostFile("wpa_supplicant.running"), "wlan0\n", false);
    *status = 0;
    return true;
  }
  if (c == "wpa_cli") {
    *status = WpaCli(a);
    return true;
  }
  if (c == "glgps" && a.size() == 6 && a[1] == "-c" && a[4] == ">") {
    if (!Rooted(a[2], &p)) return *status = kUnknown, true;
    int rc = RadioScriptNumber("glgps.script", "status", RadioExists(p) ? 0 : 1);
    RadioRedirect(a[5], "glgps " + a[3] + (rc == 0 ? " done\n" : " failed\n"), false);
    *status = rc;
    return true;
  }
  return false;
}
// ---- end of the radio items' commands ----
}  // namespace

int lt_os_system(const char* cmd) {
  if (!cmd) return -1;
#ifdef __ANDROID__
  return system(cmd);  // the phone's shell
#endif
  std::vector<std::string> args;
  bool quoted = strpbrk(cmd, "'\"`$;|&<\\") != nullptr;  // no shell syntax beyond ">" and ">>"
  const char* p = cmd;
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    const char* s = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    args.emplace_back(s, p);
  }
  int status = kUnknown;
  if (!HardwareItemsLine(cmd, &status) && !RadioItemsCommand(cmd, &status))  // item commands first
    status = quoted ? kUnknown : Run(args);
  char path[1024];
  snprintf(path, sizeof path, "%s/.host/shell.log", lt_os_root());
  if (FILE* f = fopen(path, "a")) {
    fprintf(f, "%s => %d\n", cmd, status);
    fclose(f);
  }
  return status;
}
