// Operating-system layer of the files module: the only file code that calls
// the C library (stdio streams, unlink, rename, mkdir, stat, statfs, readdir,
// readlink, fsync). Every path is resolved beneath the device root here (no
// link leads out of it), so callers pass the phone's paths. Returns engine
// status codes (errno mapped through ConvertError); never allocates except
// the directory list it returns.
// Open, write, close and rename pass the fault-injection checks (os_fault.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Opaque stdio stream; only os_file.cpp knows it is a FILE.
struct VlOsFileStream;
using VlFileHandle = VlOsFileStream*;

// Path buffers of the engine hold 260 bytes.
constexpr uint32_t VL_OS_PATH_MAX = 260;

// Opens with a stdio mode text ("rb", "wt", "rb+"...); -1 bad argument, else
// the mapped errno when the open fails (the handle is then null).
int32_t VlOsFileOpen(const char* path, const char* mode, VlFileHandle* pHandle);
// The stream is released whatever the result (as fclose does): a handle is
// never closed twice. 0, or -3 when buffered data could not be written.
int32_t VlOsFileClose(VlFileHandle handle);
int32_t VlOsFileFlush(VlFileHandle handle);  // 0, or -3
// Flushes and asks the kernel to put the data on the disk; 0, or -3.
int32_t VlOsFileSync(VlFileHandle handle);
// Whole items moved.
uint32_t VlOsFileRead(void* buffer, uint32_t itemSize, uint32_t count, VlFileHandle handle);
uint32_t VlOsFileWrite(const void* buffer, uint32_t itemSize, uint32_t count, VlFileHandle handle);
// origin: 0 start, 1 end, 2 current; 0 or -3.
int32_t VlOsFileSeek(VlFileHandle handle, int32_t offset, int32_t origin);
// Current position (bytes), or -3.
int32_t VlOsFileTell(VlFileHandle handle);

// Modes of VlOsFileAccess: existence alone, or any of the bits together.
constexpr uint32_t VL_OS_FILE_ACCESS_EXISTS = 0;
constexpr uint32_t VL_OS_FILE_ACCESS_READ = 4;
constexpr uint32_t VL_OS_FILE_ACCESS_WRITE = 2;
// Whether path (under the device root) exists and allows every access of
// mode to this process: 0 yes, -31 it does not exist, -10 an access is
// refused (also a read-only file system), -1 a null path, a path the root
// refuses or an unknown mode bit, else the mapped error.
int32_t VlOsFileAccess(const char* path, uint32_t mode);

int32_t VlOsFileDelete(const char* path);
// Makes a FIFO at path (anything there before is removed) with the given
// permission bits, exactly, whatever the umask.
int32_t VlOsFifoCreate(const char* path, uint32_t mode);
int32_t VlOsFileRename(const char* oldPath, const char* newPath);
int32_t VlOsFileMkDir(const char* path);  // one folder, mode 0777
int32_t VlOsFileSize(const char* path, uint64_t* pSize);
int32_t VlOsFileFreeSpace(const char* path, uint64_t* pBlockSize, uint64_t* pFreeBlocks);

// Directory listing sorted alphabetically. The list is released with
// VlOsDirFree; the names stay valid until then.
struct VlOsDirList {
    char** names;  // null when count is 0
    int32_t count;
};
int32_t VlOsDirScan(const char* folder, VlOsDirList* pList);
void VlOsDirFree(VlOsDirList* pList);

// Target of a symbolic link (a kernel path: not under the device root),
// terminated and cut to size - 1; the length, or a negative code.
int32_t VlOsReadLink(const char* linkPath, char* buffer, uint32_t size);

// The path the C library gets for path: absolute paths under the device root.
// -1 when the result does not fit size bytes.
int32_t VlOsFileMapPath(const char* path, char* out, uint32_t size);
