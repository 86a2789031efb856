// OS layer of the files module: stdio, unlink, rename, mkdir, stat, statfs,
// scandir and readlink, each path mapped under the device root first.
#include "engine/runtime/os/os_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/os/os_fault.h"
#include "engine/runtime/os/os_root.h"
#include "engine/runtime/status.h"

namespace {

FILE* Stream(VlFileHandle handle)
{
    return reinterpret_cast<FILE*>(handle);
}

// Mapped paths may be longer than the engine's 260 characters: the root is ours.
constexpr uint32_t kMappedPathSize = 4096;

struct MappedPath {
    char text[kMappedPathSize];
};

int32_t Map(const char* path, MappedPath* pOut)
{
    if (path == nullptr) return VL_ERR_ARGUMENT;
    return VlOsRootPath(path, pOut->text, sizeof pOut->text) < 0 ? VL_ERR_ARGUMENT : VL_OK;
}

int32_t LastError()
{
    const int32_t code = ConvertError(errno);
    return code < 0 ? code : VL_ERR_FAILED;
}

int SortAlphabetically(const struct dirent** a, const struct dirent** b)
{
    return strcmp((*a)->d_name, (*b)->d_name);
}

}  // namespace

int32_t VlOsFileMapPath(const char* path, char* out, uint32_t size)
{
    if (path == nullptr || out == nullptr) return VL_ERR_ARGUMENT;
    return VlOsRootPath(path, out, size) < 0 ? VL_ERR_ARGUMENT : VL_OK;
}

int32_t VlOsFileOpen(const char* path, const char* mode, VlFileHandle* pHandle)
{
    if (pHandle == nullptr || mode == nullptr) return VL_ERR_ARGUMENT;
    *pHandle = nullptr;
    MappedPath mapped;
    if (Map(path, &mapped) < 0) return VL_ERR_ARGUMENT;
    // glibc ignores "t"; keep it out of the C library's sight all the same.
    char cmode[8];
    uint32_t n = 0;
    for (const char* c = mode; *c != '\0' && n + 1 < sizeof cmode; ++c) {
        if (*c != 't') cmode[n++] = *c;
    }
    cmode[n] = '\0';
    if (VlOsFaultCheck(VL_OS_FAULT_OPEN)) {
        errno = EIO;
        return LastError();
    }
    FILE* stream = fopen(mapped.text, cmode);
    if (stream == nullptr) return LastError();
    *pHandle = reinterpret_cast<VlFileHandle>(stream);
    return VL_OK;
}

int32_t VlOsFileClose(VlFileHandle handle)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    // fclose releases the stream even when it fails: so does an injected fault.
    const bool injected = VlOsFaultCheck(VL_OS_FAULT_CLOSE);
    const bool closed = fclose(Stream(handle)) == 0;
    if (injected) errno = ENOSPC;
    return closed && !injected ? VL_OK : VL_ERR_FAILED;
}

int32_t VlOsFileFlush(VlFileHandle handle)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    return fflush(Stream(handle)) == 0 ? VL_OK : VL_ERR_FAILED;
}

int32_t VlOsFileSync(VlFileHandle handle)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    if (fflush(Stream(handle)) != 0) return VL_ERR_FAILED;
    return fsync(fileno(Stream(handle))) == 0 ? VL_OK : VL_ERR_FAILED;
}

uint32_t VlOsFileRead(void* buffer, uint32_t itemSize, uint32_t count, VlFileHandle handle)
{
    if (buffer == nullptr || handle == nullptr) return 0;
    return static_cast<uint32_t>(fread(buffer, itemSize, count, Stream(handle)));
}

uint32_t VlOsFileWrite(const void* buffer, uint32_t itemSize, uint32_t count, VlFileHandle handle)
{
    if (buffer == nullptr || handle == nullptr) return 0;
    if (VlOsFaultCheck(VL_OS_FAULT_WRITE)) {
        errno = ENOSPC;
        return 0;
    }
    return static_cast<uint32_t>(fwrite(buffer, itemSize, count, Stream(handle)));
}

int32_t VlOsFileSeek(VlFileHandle handle, int32_t offset, int32_t origin)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    const int whence = origin == 1 ? SEEK_END : origin == 2 ? SEEK_CUR : SEEK_SET;
    return fseek(Stream(handle), offset, whence) == 0 ? VL_OK : VL_ERR_FAILED;
}

int32_t VlOsFileTell(VlFileHandle handle)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    const long position = ftell(Stream(handle));
    if (position < 0 || position > INT32_MAX) return VL_ERR_FAILED;
    return static_cast<int32_t>(position);
}

int32_t VlOsFileDelete(const char* path)
{
    MappedPath mapped;
    if (Map(path, &mapped) < 0) return VL_ERR_ARGUMENT;
    return unlink(mapped.text) == 0 ? VL_OK : LastError();
}

int32_t VlOsFifoCreate(const char* path, uint32_t mode)
{
    MappedPath mapped;
    if (Map(path, &mapped) < 0) return VL_ERR_ARGUMENT;
    unlink(mapped.text);
    if (mkfifo(mapped.text, static_cast<mode_t>(mode)) != 0) return LastError();
    // mkfifo applies the umask; the mode asked for is the one wanted.
    if (chmod(mapped.text, static_cast<mode_t>(mode)) != 0) return LastError();
    return VL_OK;
}

int32_t VlOsFileRename(const char* oldPath, const char* newPath)
{
    MappedPath from;
    MappedPath to;
    if (Map(oldPath, &from) < 0 || Map(newPath, &to) < 0) return VL_ERR_ARGUMENT;
    if (VlOsFaultCheck(VL_OS_FAULT_RENAME)) {
        errno = EIO;
        return LastError();
    }
    return rename(from.text, to.text) == 0 ? VL_OK : LastError();
}

int32_t VlOsFileMkDir(const char* path)
{
    MappedPath mapped;
    if (Map(path, &mapped) < 0) return VL_ERR_ARGUMENT;
    return mkdir(mapped.text, 0777) == 0 ? VL_OK : LastError();
}

static_assert(VL_OS_FILE_ACCESS_EXISTS == F_OK && VL_OS_FILE_ACCESS_READ == R_OK && VL_OS_FILE_ACCESS_WRITE == W_OK,
              "the access modes are the system's bits");

int32_t VlOsFileAccess(const char* path, uint32_t mode)
{
    if ((mode & ~(VL_OS_FILE_ACCESS_READ | VL_OS_FILE_ACCESS_WRITE)) != 0) return VL_ERR_ARGUMENT;
    MappedPath mapped;
    if (Map(path, &mapped) < 0) return VL_ERR_ARGUMENT;
    if (access(mapped.text, static_cast<int>(mode)) == 0) return VL_OK;
    // A read-only file system refuses a write as a permission does.
    return errno == EROFS ? VL_ERR_ACCESS : LastError();
}

int32_t VlOsFileSize(const char* path, uint64_t* pSize)
{
    if (pSize == nullptr) return VL_ERR_ARGUMENT;
    MappedPath mapped;
    if (Map(path, &mapped) < 0) return VL_ERR_ARGUMENT;
    struct stat info;
    if (stat(mapped.text, &info) != 0) return LastError();
    *pSize = static_cast<uint64_t>(info.st_size);
    return VL_OK;
}

int32_t VlOsFileFreeSpace(const char* path, uint64_t* pBlockSize, uint64_t* pFreeBlocks)
{
    if (pBlockSize == nullptr || pFreeBlocks == nullptr) return VL_ERR_ARGUMENT;
    MappedPath mapped;
    if (Map(path, &mapped) < 0) return VL_ERR_ARGUMENT;
    struct statfs info;
    if (statfs(mapped.text, &info) != 0) return LastError();
    *pBlockSize = static_cast<uint64_t>(info.f_bsize);
    *pFreeBlocks = static_cast<uint64_t>(info.f_bfree);
    return VL_OK;
}

int32_t VlOsDirScan(const char* folder, VlOsDirList* pList)
{
    if (pList == nullptr) return VL_ERR_ARGUMENT;
    pList->names = nullptr;
    pList->count = 0;
    MappedPath mapped;
    if (Map(folder, &mapped) < 0) return VL_ERR_ARGUMENT;
    struct dirent** entries = nullptr;
    const int n = scandir(mapped.text, &entries, nullptr, SortAlphabetically);
    if (n < 0) return LastError();
    // Keep only the names: one block of pointers, each name its own copy.
    char** names = n > 0 ? static_cast<char**>(calloc(static_cast<size_t>(n), sizeof(char*))) : nullptr;
    int32_t result = VL_OK;
    for (int i = 0; i < n; ++i) {
        if (names != nullptr) {
            names[i] = strdup(entries[i]->d_name);
            if (names[i] == nullptr) result = VL_ERR_NO_MEMORY;
        }
        free(entries[i]);
    }
    free(entries);
    if (n > 0 && names == nullptr) return VL_ERR_NO_MEMORY;
    pList->names = names;
    pList->count = n;
    if (result < 0) {
        VlOsDirFree(pList);
        return result;
    }
    return VL_OK;
}

void VlOsDirFree(VlOsDirList* pList)
{
    if (pList == nullptr || pList->names == nullptr) return;
    for (int32_t i = 0; i < pList->count; ++i) free(pList->names[i]);
    free(pList->names);
    pList->names = nullptr;
    pList->count = 0;
}

int32_t VlOsReadLink(const char* linkPath, char* buffer, uint32_t size)
{
    if (linkPath == nullptr || buffer == nullptr || size == 0) return VL_ERR_ARGUMENT;
    const ssize_t n = readlink(linkPath, buffer, size - 1);
    if (n < 0) {
        buffer[0] = '\0';
        return LastError();
    }
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
}
