// Files of the OS layer's stand-ins off the phone: the root's "<root>/.host/" records
// and scripts, and whole-file reads and writes of paths already under the root.
// The one set of file helpers that lt_os.cpp, shell_standin.cpp and
// device_standins.cpp share; implemented in lt_os.cpp. Never follows a link when
// reading or writing; never reaches outside the root.
// Real paths are resolved beneath the root as ".." is: a link on the way resolves
// inside the root (openat2's RESOLVE_IN_ROOT; where the kernel lacks it, a walk that
// refuses every link), and the last name is never followed.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

// The directory holding a real path's last name, resolved beneath the root.
struct lt_beneath {
  int dir = -1;      // O_PATH descriptor of that directory
  std::string leaf;  // the last name ("." for the root itself)
  lt_beneath() = default;
  lt_beneath(const lt_beneath&) = delete;
  lt_beneath& operator=(const lt_beneath&) = delete;
  ~lt_beneath();
};
// False (errno set) when full is not under the root or its directory cannot be resolved.
bool lt_beneath_parent(const std::string& full, lt_beneath* at);
// open() of a real path beneath the root, the last name never followed; -1 on failure.
int lt_beneath_open(const std::string& full, int flags, int mode);
// lstat() of a real path beneath the root; 0 or -1.
int lt_beneath_stat(const std::string& full, struct stat* st);
// unlink() (or rmdir() when dir) of a real path beneath the root; 0 or -1.
int lt_beneath_remove(const std::string& full, bool dir);
// mkdir() of a real path beneath the root; 0 or -1.
int lt_beneath_mkdir(const std::string& full, int mode);
// Sets the mode of a real path beneath the root; a link is refused, never followed.
int lt_beneath_chmod(const std::string& full, int mode);
// Tests: resolve by the walk alone, as on a kernel without openat2.
void lt_beneath_walk_only(bool on);

// "<root>/.host/<name>".
std::string lt_host_path(const char* name);
// The whole file (a real path), "" when it cannot be read.
std::string lt_host_read(const std::string& full);
// Writes (or appends) text to a real path, mode 0640; false when it could not.
bool lt_host_write(const std::string& full, const std::string& text, bool append);
// The text split at newlines (no empty last line).
std::vector<std::string> lt_host_lines(const std::string& text);
// The rest of the first line "key ..." of "<root>/.host/<name>", or dflt.
std::string lt_host_value(const char* name, const std::string& key, const std::string& dflt);
// The number of that line, or dflt.
long lt_host_number(const char* name, const std::string& key, long dflt);
