// Recording stand-in for the shell: off the phone no command is ever run.
// Each call is appended to "<root>/.host/shell.log" as "<command> => <status>".
// The few commands the tool's items use act on files under the root; anything
// else (or any argument it cannot place under the root) fails with 127.
// Divisions, in this order:
//  1. the one tokenizer: a line becomes commands (split at ";") of words (split at
//     blanks, a double-quoted run one word); any other shell syntax is refused;
//  2. path and file-system helpers (files themselves: host_files.h, shared with the
//     OS layer);
//  3. the commands, one function each: the file tools (mkdir, rm, cp, echo, cat,
//     chmod, chown, sync), the hardware items' tools (insmod, mount, umount, tinymix,
//     tinyplay) and the radio items' tools (rmmod, wpa_supplicant, wpa_cli, glgps);
//  4. the command table and lt_os_system, which looks each command up in it.
// State of the tools lives in "<root>/.host/": "modules" (loaded modules),
// "mounts", "wpa_supplicant.running", "scans"; scripts "wpa_cli.script" (lines
// "scan N" the status of scan, "results_from K" the K-th scan and later find the
// access points of "wpa_scan_results.txt" (default 1), "wait_for NAME" each scan
// waits, up to a minute of tool time, for "<root>/.host/NAME") and "glgps.script"
// ("status N"). Every path resolves beneath the root (host_files.h); rm, chmod,
// redirections and copies act on a link, never through it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "linetest/platform/host_files.h"
#include "linetest/platform/lt_os.h"

namespace {

constexpr int kUnknown = 127;
using Words = std::vector<std::string>;

// ---- 1. the tokenizer ----

// Commands of the line; false on an unclosed quote or on shell syntax the tools
// never use: quotes other than double ones, "`", "$", "|", "<", "\" outside quotes,
// "&" other than a last word of its own, ">" or ">>" inside a word.
bool Tokenize(const char* line, std::vector<Words>* commands) {
  Words words;
  std::string w;
  bool in_word = false, quoted = false;
  auto end_word = [&] {
    if (in_word) words.push_back(w);
    w.clear();
    in_word = false;
  };
  auto end_command = [&] {
    end_word();
    if (!words.empty()) commands->push_back(words);
    words.clear();
  };
  for (const char* p = line; *p; ++p) {
    const char c = *p;
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (quoted) {
      w += c;
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == ';') {
      end_command();
    } else if (strchr("'`$|<\\\n", c)) {
      return false;
    } else if (c == '>' || c == '&') {
      if (in_word && w != ">") return false;  // "a>b", "a&"
      w += c;
      in_word = true;
    } else {
      if (in_word && (w == ">" || w == ">>" || w == "&")) return false;  // ">b"
      w += c;
      in_word = true;
    }
  }
  if (quoted) return false;
  end_command();
  return true;
}

// ---- 2. paths and the file system ----

bool Rooted(const std::string& path, std::string* out) {
  char full[1024];
  if (lt_os_path(path.c_str(), full, sizeof full) != 0) return false;
  *out = full;
  return true;
}

bool Exists(const std::string& full) {
  struct stat st;
  return lt_beneath_stat(full, &st) == 0;
}

bool Readable(const std::string& full) {
  int fd = lt_beneath_open(full, O_RDONLY | O_NONBLOCK, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

bool ParseMode(const std::string& text, long* mode) {
  char* end = nullptr;
  *mode = strtol(text.c_str(), &end, 8);
  return !text.empty() && !*end && *mode >= 0 && *mode <= 07777;
}

int MkdirP(const std::string& full, bool parents) {
  if (!parents) return lt_beneath_mkdir(full, 0755) == 0 ? 0 : 1;
  for (size_t i = strlen(lt_os_root()) + 1; i <= full.size(); ++i)
    if (i == full.size() || full[i] == '/')
      if (lt_beneath_mkdir(full.substr(0, i), 0755) != 0 && errno != EEXIST) return 1;
  return 0;
}

// Names in a directory (a real path), without "." and "..".
Words Entries(const std::string& full) {
  Words names;
  int fd = lt_beneath_open(full, O_RDONLY | O_DIRECTORY, 0);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    if (fd >= 0) close(fd);
    return names;
  }
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  closedir(d);
  return names;
}

int RemoveTree(const std::string& full, bool recursive) {
  struct stat st;
  if (lt_beneath_stat(full, &st) != 0) return 1;
  if (!S_ISDIR(st.st_mode)) return lt_beneath_remove(full, false) == 0 ? 0 : 1;  // a link itself
  if (!recursive) return 1;
  int rc = 0;
  for (const auto& n : Entries(full)) rc |= RemoveTree(full + "/" + n, true);
  return lt_beneath_remove(full, true) == 0 ? rc : 1;
}

// Applies fn to each entry of dir (phone path); 1 when there is none.
int EachEntry(const std::string& dir, int (*fn)(const std::string& full, long arg), long arg) {
  std::string full;
  if (!Rooted(dir, &full)) return kUnknown;
  Words names = Entries(full);
  if (names.empty()) return 1;
  int rc = 0;
  for (const auto& n : names) rc |= fn(full + "/" + n, arg);
  return rc;
}

bool IsGlob(const std::string& s) { return s.size() > 2 && s.compare(s.size() - 2, 2, "/*") == 0; }
std::string GlobDir(const std::string& s) { return s.substr(0, s.size() - 2); }

// "> path" or ">> path" at the end of a command: writes text there.
int Redirect(const Words& a, const std::string& text) {
  std::string full;
  if (!Rooted(a.back(), &full)) return kUnknown;
  return lt_host_write(full, text, a[a.size() - 2] == ">>") ? 0 : 1;
}
bool Redirected(const Words& a) { return a.size() >= 3 && (a[a.size() - 2] == ">" || a[a.size() - 2] == ">>"); }

// The module file's base name without ".ko".
std::string ModuleName(const std::string& line) {
  std::string base = line.substr(line.find_last_of('/') + 1);
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".ko") == 0) base.resize(base.size() - 3);
  return base;
}

Words HostList(const char* name) { return lt_host_lines(lt_host_read(lt_host_path(name))); }

void HostListWrite(const char* name, const Words& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  if (!lt_host_write(lt_host_path(name), text, false)) { /* a short list shows up in the test that reads it */ }
}

bool CardExists(const std::string& card) {
  std::string p;
  return !card.empty() && card.find_first_not_of("0123456789") == std::string::npos &&
         Rooted("/proc/asound/card" + card, &p) && Exists(p);
}

// Duration of a PCM WAV file in ms; -1 when it is not one.
int64_t WavDurationMs(const std::string& full) {
  const std::string data = lt_host_read(full);
  auto le32 = [&data](size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(data.data() + at);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  };
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) return -1;
  uint32_t byte_rate = 0;
  for (size_t at = 12; at + 8 <= data.size();) {
    uint32_t size = le32(at + 4);
    if (data.compare(at, 4, "fmt ") == 0 && size >= 16 && at + 8 + 16 <= data.size()) {
      byte_rate = le32(at + 8 + 8);
    } else if (data.compare(at, 4, "data") == 0) {
      return byte_rate ? static_cast<int64_t>(size) * 1000 / byte_rate : -1;
    }
    at += 8 + static_cast<size_t>(size) + (size & 1);
  }
  return -1;
}

// ---- 3. the commands ----

int Sync(const Words& a) { return a.size() == 1 ? 0 : kUnknown; }

int Mkdir(const Words& a) {
  std::string p;
  if (!(a.size() == 2 || (a.size() == 3 && a[1] == "-p")) || !Rooted(a.back(), &p)) return kUnknown;
  return MkdirP(p, a.size() == 3);
}

// "chmod MODE path" or "chmod MODE dir/*" (each entry; links are left alone).
int Chmod(const Words& a) {
  long mode;
  std::string p;
  if (a.size() != 3 || !ParseMode(a[1], &mode)) return kUnknown;
  if (IsGlob(a[2]))
    return EachEntry(GlobDir(a[2]), [](const std::string& full, long m) {
      return lt_beneath_chmod(full, static_cast<int>(m)) == 0 ? 0 : 1;
    }, mode);
  if (!Rooted(a[2], &p)) return kUnknown;
  return lt_beneath_chmod(p, static_cast<int>(mode)) == 0 ? 0 : 1;
}

int Chown(const Words& a) {
  std::string p;
  if (a.size() != 3 || !Rooted(a[2], &p)) return kUnknown;
  return Exists(p) ? 0 : 1;  // owners mean nothing off the phone
}

// "rm dir/*" (each entry, no directories), or "rm [-rfR] path...".
int Rm(const Words& a) {
  if (a.size() == 2 && IsGlob(a[1]))
    return EachEntry(GlobDir(a[1]), [](const std::string& full, long) { return RemoveTree(full, false); }, 0);
  size_t i = 1;
  bool recursive = false, force = false;
  for (; i < a.size() && a[i][0] == '-'; ++i) {
    if (a[i].find_first_not_of("-rfR") != std::string::npos) return kUnknown;
    recursive |= a[i].find_first_of("rR") != std::string::npos;
    force |= a[i].find('f') != std::string::npos;
  }
  if (i == a.size()) return kUnknown;
  int rc = 0;
  std::string p;
  for (; i < a.size(); ++i) {
    if (!Rooted(a[i], &p)) return kUnknown;
    if (force && !Exists(p)) continue;
    rc |= RemoveTree(p, recursive);
  }
  return rc;
}

int Cp(const Words& a) {
  std::string from, to;
  if (a.size() != 3 || !Rooted(a[1], &from) || !Rooted(a[2], &to)) return kUnknown;
  struct stat st;
  if (lt_beneath_stat(from, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
  if (lt_beneath_stat(to, &st) == 0 && S_ISDIR(st.st_mode)) to += from.substr(from.find_last_of('/'));
  return lt_host_write(to, lt_host_read(from), false) ? 0 : 1;
}

// "echo [-n] words > path" or ">> path".
int Echo(const Words& a) {
  if (!Redirected(a) || a.size() < 3) return kUnknown;
  size_t i = 1;
  bool newline = true;
  if (a.size() > 3 && a[1] == "-n") newline = false, ++i;
  std::string text;
  for (size_t k = i; k + 2 < a.size(); ++k) text += (k > i ? " " : "") + a[k];
  return Redirect(a, newline ? text + "\n" : text);
}

// "cat path" (0 when it can be read) or "cat path >> other".
int Cat(const Words& a) {
  std::string p;
  if ((a.size() != 2 && !(a.size() == 4 && a[2] == ">>")) || !Rooted(a[1], &p)) return kUnknown;
  if (a.size() == 2) return Readable(p) ? 0 : 1;
  return Exists(p) ? Redirect(a, lt_host_read(p)) : 1;
}

// insmod <module>: 0 when the module file exists under the root and is not loaded yet.
int Insmod(const Words& a) {
  std::string p;
  if (a.size() != 2 || !Rooted(a[1], &p)) return kUnknown;
  if (!Readable(p)) return 1;
  Words loaded = HostList("modules");
  for (const auto& m : loaded)
    if (m == a[1]) return 1;  // already loaded
  loaded.push_back(a[1]);
  HostListWrite("modules", loaded);
  return 0;
}

int Rmmod(const Words& a) {
  if (a.size() != 2) return kUnknown;
  Words kept;
  bool found = false;
  for (const auto& l : HostList("modules")) {
    if (ModuleName(l) == a[1]) found = true;
    else if (!l.empty()) kept.push_back(l);
  }
  if (!found) return 1;
  HostListWrite("modules", kept);
  return 0;
}

bool ModuleLoaded(const std::string& name) {
  for (const auto& l : HostList("modules"))
    if (ModuleName(l) == name) return true;
  return false;
}

// mount -t vfat <device> <dir>: 0 when both exist and dir is free, else 32.
int Mount(const Words& a) {
  std::string p, q;
  if (a.size() != 5 || a[1] != "-t") return kUnknown;
  if (!Rooted(a[3], &p) || !Rooted(a[4], &q)) return kUnknown;
  struct stat st;
  if (!Exists(p) || lt_beneath_stat(q, &st) != 0 || !S_ISDIR(st.st_mode)) return 32;
  Words mounts = HostList("mounts");
  for (const auto& m : mounts)
    if (m.substr(m.find(' ') + 1) == a[4]) return 32;  // busy
  mounts.push_back(a[3] + " " + a[4]);
  HostListWrite("mounts", mounts);
  return 0;
}

int Umount(const Words& a) {
  if (a.size() != 2) return kUnknown;
  Words mounts = HostList("mounts");
  for (size_t i = 0; i < mounts.size(); ++i)
    if (mounts[i].substr(mounts[i].find(' ') + 1) == a[1]) {
      mounts.erase(mounts.begin() + static_cast<long>(i));
      HostListWrite("mounts", mounts);
      return 0;
    }
  return 1;
}

// tinymix -D <card> <control> <value>: 0 when "/proc/asound/card<card>" exists.
int Tinymix(const Words& a) {
  if (a.size() != 5 || a[1] != "-D") return kUnknown;
  return CardExists(a[2]) ? 0 : 1;
}

// tinyplay <file> -D <card>: "plays" for the WAV's duration on the tool's time scale.
int Tinyplay(const Words& a) {
  std::string p;
  if (a.size() != 4 || a[2] != "-D" || !Rooted(a[1], &p)) return kUnknown;
  int64_t ms = CardExists(a[3]) ? WavDurationMs(p) : -1;
  if (ms < 0) return 1;
  lt_os_sleep_ms(ms);
  return 0;
}

// Started in the background: the shell reports 0 whatever the supplicant does.
int WpaSupplicant(const Words& a) {
  std::string p;
  if (a.size() != 6 || a[1] != "-iwlan0" || a[2] != "-Dnl80211" || a[5] != "&" || a[3].rfind("-c", 0) != 0)
    return kUnknown;
  if (Rooted(a[3].substr(2), &p) && Exists(p) && ModuleLoaded("hlvxwl"))
    lt_host_write(lt_host_path("wpa_supplicant.running"), "wlan0\n", false);
  return 0;
}

constexpr int64_t kWpaGateWaitMs = 60 * 1000;  // tool time
constexpr int64_t kWpaGatePollMs = 50;

int WpaCli(const Words& a) {
  if (a.size() < 4 || a[1] != "-iwlan0" || a[2] != "-p/data/misc/wifi/sockets") return kUnknown;
  const bool running = Exists(lt_host_path("wpa_supplicant.running"));
  const std::string& what = a[3];
  if (what == "scan" && a.size() == 4) {
    if (!running) return 1;
    std::string gate = lt_host_value("wpa_cli.script", "wait_for", "");
    if (!gate.empty() && gate.find('/') == std::string::npos)
      for (int64_t waited = 0; !Exists(lt_host_path(gate.c_str())) && waited < kWpaGateWaitMs;
           waited += kWpaGatePollMs)
        lt_os_sleep_ms(kWpaGatePollMs);
    long scans = lt_host_number("scans", "count", 0) + 1;
    lt_host_write(lt_host_path("scans"), "count " + std::to_string(scans) + "\n", false);
    return static_cast<int>(lt_host_number("wpa_cli.script", "scan", 0));
  }
  if (what == "scan_results" && a.size() == 6 && a[4] == ">>") {
    if (!running) return 1;
    std::string text = "bssid / frequency / signal level / flags / ssid\n";
    if (lt_host_number("scans", "count", 0) >= lt_host_number("wpa_cli.script", "results_from", 1))
      text += lt_host_read(lt_host_path("wpa_scan_results.txt"));
    return Redirect(a, text);
  }
  if (what == "terminate" && a.size() == 4) {
    if (!running) return 1;
    lt_beneath_remove(lt_host_path("wpa_supplicant.running"), false);
    return 0;
  }
  return kUnknown;
}

// glgps -c <config> <mode> > <file>: the outside daemon's factory run.
int Glgps(const Words& a) {
  std::string p;
  if (a.size() != 6 || a[1] != "-c" || a[4] != ">" || !Rooted(a[2], &p)) return kUnknown;
  int rc = static_cast<int>(lt_host_number("glgps.script", "status", Exists(p) ? 0 : 1));
  Redirect(a, "glgps " + a[3] + (rc == 0 ? " done\n" : " failed\n"));
  return rc;
}

// ---- 4. the command table ----

struct shell_command {
  const char* name;
  int (*run)(const Words& args);
  bool in_lists;  // may be one of several commands of a line joined by ";"
};

constexpr shell_command kCommands[] = {
    {.name = "sync", .run = Sync, .in_lists = false},
    {.name = "mkdir", .run = Mkdir, .in_lists = false},
    {.name = "chmod", .run = Chmod, .in_lists = false},
    {.name = "chown", .run = Chown, .in_lists = false},
    {.name = "rm", .run = Rm, .in_lists = false},
    {.name = "cp", .run = Cp, .in_lists = false},
    {.name = "echo", .run = Echo, .in_lists = false},
    {.name = "cat", .run = Cat, .in_lists = false},
    {.name = "insmod", .run = Insmod, .in_lists = true},
    {.name = "rmmod", .run = Rmmod, .in_lists = false},
    {.name = "mount", .run = Mount, .in_lists = true},
    {.name = "umount", .run = Umount, .in_lists = true},
    {.name = "tinymix", .run = Tinymix, .in_lists = true},
    {.name = "tinyplay", .run = Tinyplay, .in_lists = true},
    {.name = "wpa_supplicant", .run = WpaSupplicant, .in_lists = false},
    {.name = "wpa_cli", .run = WpaCli, .in_lists = false},
    {.name = "glgps", .run = Glgps, .in_lists = false},
};

const shell_command* Find(const std::string& name) {
  for (const auto& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Status of the line: that of its last command; 127 for anything not in the table.
int RunLine(const char* line) {
  std::vector<Words> commands;
  if (!Tokenize(line, &commands) || commands.empty()) return kUnknown;
  for (const Words& cmd : commands) {
    const shell_command* c = Find(cmd[0]);
    if (!c || (commands.size() > 1 && !c->in_lists)) return kUnknown;
    for (size_t i = 0; i + 1 < cmd.size(); ++i)
      if (cmd[i] == "&" || ((cmd[i] == ">" || cmd[i] == ">>") && i + 2 != cmd.size())) return kUnknown;
    if (cmd.back() == "&" && c->run != WpaSupplicant) return kUnknown;
  }
  int status = kUnknown;
  for (const Words& cmd : commands) status = Find(cmd[0])->run(cmd);
  return status;
}

}  // namespace

int lt_os_system(const char* cmd) {
  if (!cmd) return -1;
#ifdef __ANDROID__
  return system(cmd);  // the phone's shell
#endif
  int status = RunLine(cmd);
  if (!lt_host_write(lt_host_path("shell.log"), std::string(cmd) + " => " + std::to_string(status) + "\n", true)) {
    // A lost record shows up in the test that reads it.
  }
  return status;
}
