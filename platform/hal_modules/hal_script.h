// Script and record files of the stand-in HAL modules, under the device root
// (device_root.h): "<root>/.host/<name>". Each module reads
// its script afresh on each call and appends one line per call to its record.
// Never follows a link when writing; blocks only where a script asks it to.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/android/device_root.h"

namespace hal_script {

// "" without a root: every open of it fails.
inline std::string HostPath(const char* name) {
  char path[PATH_MAX];
  std::string phone = std::string("/.host/") + name;
  return device_root_path(phone.c_str(), path, sizeof path) == 0 ? path : "";
}

inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Value of the line "key N" of the script, or dflt.
inline int Number(const char* script, const char* key, int dflt) {
  size_t k = strlen(key);
  for (const auto& l : Lines(HostPath(script)))
    if (l.compare(0, k, key) == 0 && l.size() > k && l[k] == ' ') return atoi(l.c_str() + k + 1);
  return dflt;
}

inline bool Has(const char* script, const char* line) {
  for (const auto& l : Lines(HostPath(script)))
    if (l == line) return true;
  return false;
}

// The rest of the line "key ..." of the script, or "".
inline std::string Text(const char* script, const char* key) {
  size_t k = strlen(key);
  for (const auto& l : Lines(HostPath(script)))
    if (l.compare(0, k, key) == 0 && l.size() > k && l[k] == ' ') return l.substr(k + 1);
  return "";
}

// A script line "wait_for NAME" holds the caller until "<root>/.host/NAME" exists (at
// most a minute), so a test can act while the module's work is under way; true when
// the caller was held.
inline bool HoldWhileScripted(const char* script) {
  std::string gate = Text(script, "wait_for");
  if (gate.empty() || gate.find('/') != std::string::npos) return false;
  const std::string path = HostPath(gate.c_str());
  for (int waited_ms = 0; access(path.c_str(), F_OK) != 0 && waited_ms < 60 * 1000; waited_ms += 10) usleep(10 * 1000);
  return true;
}

inline void Record(const char* name, const std::string& line) {
  int fd = open(HostPath(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  std::string l = line + "\n";
  if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) { /* a lost record shows in the test */ }
  close(fd);
}

}  // namespace hal_script
