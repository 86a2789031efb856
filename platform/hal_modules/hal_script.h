// Script and record files of the stand-in HAL modules, under the device root
// ($LINETEST_ROOT, else $SKYTRACE_ROOT): "<root>/.host/<name>". Each module reads
// its script afresh on each call and appends one line per call to its record.
// Never follows a link when writing; never blocks.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace hal_script {

inline std::string HostPath(const char* name) {
  const char* root = getenv("LINETEST_ROOT");
  if (!root || !*root) root = getenv("SKYTRACE_ROOT");
  return std::string(root ? root : "") + "/.host/" + name;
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

inline void Record(const char* name, const std::string& line) {
  int fd = open(HostPath(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  std::string l = line + "\n";
  if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) { /* a lost record shows in the test */ }
  close(fd);
}

}  // namespace hal_script
