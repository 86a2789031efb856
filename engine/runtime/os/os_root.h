// OS layer: the device root. Every fixed absolute path of the engine
// ("/data/vl/", "/system/etc/", "/dev/vlbdrv" ...) goes through VlOsRootPath,
// which puts $SKYTRACE_ROOT in front of it. Unset or empty, paths are the
// phone's. Never touches the file system itself.
#pragma once

#include <cstdint>

// Writes root + aPath into pOut (size bytes with terminator) and returns the
// length written. Relative paths are copied unchanged. -1 for null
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
