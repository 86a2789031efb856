// The device root of the test tool off the phone: the one lookup of $LINETEST_ROOT
// that the tool's OS layer and every stand-in of platform/ share. A root is taken
// only when it is an absolute path without a ".." component that names a
// directory other than "/" (links resolved); otherwise there is no root and the
// stand-ins act on nothing. Header only, so loadable stand-in modules need no
// library; never writes.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// 0 with the root, links resolved, in out (n bytes); -1 when dir is refused.
inline int device_root_check(const char* dir, char* out, size_t n) {
  if (!dir || dir[0] != '/' || !out || n == 0) return -1;
  for (const char* p = dir; (p = strstr(p, "..")) != nullptr; p += 2) {
    bool starts = p == dir || p[-1] == '/';
    bool ends = p[2] == '/' || p[2] == '\0';
    if (starts && ends) return -1;
  }
  char resolved[PATH_MAX];
  struct stat st;
  if (!realpath(dir, resolved) || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  if (strcmp(resolved, "/") == 0 || strlen(resolved) >= n) return -1;
  memcpy(out, resolved, strlen(resolved) + 1);
  return 0;
}

// The root named by $LINETEST_ROOT, checked as above; 0 or -1 (unset or refused).
inline int device_root_lookup(char* out, size_t n) { return device_root_check(getenv("LINETEST_ROOT"), out, n); }

// Root-prefixed form of a phone path ("/..."): 0, or -1 without a root or for a
// relative path, a ".." component or a result longer than n.
inline int device_root_path(const char* path, char* out, size_t n) {
  char root[PATH_MAX];
  if (!path || path[0] != '/' || device_root_lookup(root, sizeof root) != 0) return -1;
  for (const char* p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
    bool starts = p[-1] == '/';
    bool ends = p[2] == '/' || p[2] == '\0';
    if (starts && ends) return -1;
  }
  size_t a = strlen(root), b = strlen(path);
  if (a + b + 1 > n) return -1;
  memcpy(out, root, a);
  memcpy(out + a, path, b + 1);
  return 0;
}
