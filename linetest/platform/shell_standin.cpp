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
  int status = quoted ? kUnknown : Run(args);
  char path[1024];
  snprintf(path, sizeof path, "%s/.host/shell.log", lt_os_root());
  if (FILE* f = fopen(path, "a")) {
    fprintf(f, "%s => %d\n", cmd, status);
    fclose(f);
  }
  return status;
}
