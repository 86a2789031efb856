// OS layer: the device root. Every fixed absolute path of the engine
// ("/data/vl/", "/system/etc/", "/dev/vlbdrv" ...) goes through VlOsRootPath,
// which puts $SKYTRACE_ROOT in front of it. Unset or empty, paths are the
// phone's. Never touches the file system itself.
#pragma once

#include <cstdint>

// Writes root + aPath into pOut (size bytes with terminator) and returns the
// length written. Under a root a relative path is taken from the root's top
// folder, where the daemon runs on the phone; without one it is copied
// unchanged. -1 for null
// arguments, -8 when the result does not fit, -10 when a root is set and an
// absolute path has a ".." component (it could leave the root); pOut then
// holds "".
int32_t VlOsRootPath(const char* aPath, char* pOut, uint32_t size);

// Current root ("" when none). The text stays valid until the next
// VlOsRootSet.
const char* VlOsRootGet();

// Sets the root for this process and for the programs it starts
// (SKYTRACE_ROOT in the environment); null or "" removes it. Tests give each
// run its own root with it. Call it before starting threads that use paths.
int32_t VlOsRootSet(const char* aRoot);

// Opens aPath (open(2) flags and mode) so that nothing leads out of the
// root: neither "..", nor a link in any folder or at the last name, nor an
// absolute link target. With openat2 links resolve as if the root were "/";
// a kernel without it gets a walk that refuses every link. No root: a plain
// open. The descriptor is close-on-exec; -1 with errno on failure (EACCES for
// a ".." under a root).
int VlOsRootOpen(const char* aPath, int flags, unsigned mode);

// Opens, as VlOsRootOpen does (O_PATH), the folder holding aPath's last name
// and copies that name into leaf (size bytes): for calls that act on a name
// itself (unlink, rename, mkdir, mkfifo). -1 with errno; ENAMETOOLONG when
// the name does not fit, EINVAL when there is none ("/", ".").
int VlOsRootOpenParent(const char* aPath, char* leaf, unsigned size);

// Tests: resolve by the walk alone, as on a kernel without openat2.
void VlOsRootWalkOnly(bool on);
