// OS layer of the files module: stdio, unlink, rename, mkdir, stat, statfs,
// readdir and readlink. Every path is resolved beneath the device root
// (os_root.h), so a link planted in the root never leads out of it.
#include "engine/runtime/os/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/os/os_fault.h"
#include "engine/runtime/os/os_root.h"
#include "engine/runtime/status.h"

namespace {

// Reverses the cast made in VlOsFileOpen. It does no null check, so callers test the handle first.
FILE* Stream(VlFileHandle handle)
{
    return reinterpret_cast<FILE*>(handle);
}

// Must run before any other call can change errno. A code that does not convert to a negative
// value becomes VL_ERR_FAILED, so a failure is not reported as success.
int32_t LastError()
{
    const int32_t code = ConvertError(errno);
    return code < 0 ? code : VL_ERR_FAILED;
}

// qsort passes pointers to the array's elements, hence the extra level of indirection. strcmp
// orders by byte value, so "Zebra" comes before "apple".
int SortAlphabetically(const void* a, const void* b)
{
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// ".." under a root is refused as an argument before the file system is asked.
bool HasParent(const char* path)
{
    // Only the return code matters, so a tiny buffer is enough. Any code other than VL_ERR_ACCESS
    // is read as "no parent step".
    char ignored[8];
    return VlOsRootPath(path, ignored, sizeof ignored) == VL_ERR_ACCESS;
}

// Used after a failed OpenPath or OpenParent to tell a bad argument from a file system error.
// errno is saved first because HasParent may overwrite it.
int32_t LastErrorOr(const char* path)
{
    const int saved = errno;
    if (path == nullptr || HasParent(path)) return VL_ERR_ARGUMENT;
    errno = saved;
    return LastError();
}

// open(2) flags of a stdio mode text, -1 for one fopen would refuse.
int OpenFlags(const char* mode)
{
    // An empty mode falls to the default case and returns before the loop, which would otherwise
    // start past the terminator.
    int flags = 0;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    for (const char* c = mode + 1; *c != '\0'; ++c) {
        // Replaces the access mode but keeps the other flags: "w+" turns O_WRONLY | O_CREAT |
        // O_TRUNC into O_RDWR | O_CREAT | O_TRUNC.
        if (*c == '+') flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
        if (*c == 'x') flags |= O_EXCL;
    }
    return flags;
}

// Owns a descriptor and closes it at the end of the scope. Pass it by pointer, since a copy would
// close the same descriptor again. A return expression such as LastError() is evaluated before the
// destructor runs, so close cannot disturb the errno it reads.
struct Opened {
    int fd = -1;
    ~Opened()
    {
        if (fd >= 0) close(fd);
    }
};

// The file itself (links inside the root followed), for stat and access.
int32_t OpenPath(const char* path, Opened* pOut)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // O_PATH needs no read or write permission on the file itself, so size and access can be asked
    // of a file this process may not read.
    pOut->fd = VlOsRootOpen(path, O_PATH, 0);
    return pOut->fd < 0 ? -1 : 0;
}

// An open folder plus the last name in it. The *at calls act on this pair, so the folder is not
// looked up again by its path between the check and the operation.
struct Parent {
    Opened fd;
    char leaf[NAME_MAX + 1];
};

int32_t OpenParent(const char* path, Parent* pOut)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    pOut->fd.fd = VlOsRootOpenParent(path, pOut->leaf, sizeof pOut->leaf);
    return pOut->fd.fd < 0 ? -1 : 0;
}

// access(2) on an opened file: faccessat2 knows an empty path; older kernels
// get the descriptor's name in /proc.
int AccessOpened(int fd, int mode)
{
    // The empty name with AT_EMPTY_PATH asks about the descriptor itself. Only EINVAL and ENOSYS
    // lead to the fallback; other errors, such as EACCES, are real answers.
    if (faccessat(fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    return access(name, mode);
}

}  // namespace

int32_t VlOsFileMapPath(const char* path, char* out, uint32_t size)
{
    if (path == nullptr || out == nullptr) return VL_ERR_ARGUMENT;
    // Works on the text alone and opens nothing. Every failure of the mapping is folded into
    // VL_ERR_ARGUMENT.
    return VlOsRootPath(path, out, size) < 0 ? VL_ERR_ARGUMENT : VL_OK;
}

int32_t VlOsFileOpen(const char* path, const char* mode, VlFileHandle* pHandle)
{
    if (pHandle == nullptr || mode == nullptr) return VL_ERR_ARGUMENT;
    *pHandle = nullptr;
    if (path == nullptr || HasParent(path)) return VL_ERR_ARGUMENT;
    // glibc ignores "t"; keep it out of the C library's sight all the same.
    char cmode[8];
    uint32_t n = 0;
    // Keeps at most seven characters and the terminator. "wt" becomes "w" and "rb+" stays as it
    // is; text beyond the seventh kept character is dropped.
    for (const char* c = mode; *c != '\0' && n + 1 < sizeof cmode; ++c) {
        if (*c != 't') cmode[n++] = *c;
    }
    cmode[n] = '\0';
    const int flags = OpenFlags(cmode);
    if (flags < 0) return VL_ERR_ARGUMENT;
    // Checked after the arguments, so refused arguments do not count as calls, and before the
    // open, so an injected failure creates or truncates nothing.
    if (VlOsFaultCheck(VL_OS_FAULT_OPEN)) {
        errno = EIO;
        return LastError();
    }
    const int fd = VlOsRootOpen(path, flags, 0666);
    if (fd < 0) return LastError();
    FILE* stream = fdopen(fd, cmode);
    if (stream == nullptr) {
        // Read before close, which may change errno. Until fdopen succeeds the descriptor is still
        // ours to close; afterwards fclose closes it.
        const int32_t code = LastError();
        close(fd);
        return code;
    }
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
    // fsync sees only what the kernel holds, so stdio's own buffer has to be pushed out first.
    if (fflush(Stream(handle)) != 0) return VL_ERR_FAILED;
    return fsync(fileno(Stream(handle))) == 0 ? VL_OK : VL_ERR_FAILED;
}

uint32_t VlOsFileRead(void* buffer, uint32_t itemSize, uint32_t count, VlFileHandle handle)
{
    if (buffer == nullptr || handle == nullptr) return 0;
    // Counts whole items: with 10 bytes left and an item size of 4 the result is 2. A result of 0
    // may be the end of the file, an error or a null argument.
    return static_cast<uint32_t>(fread(buffer, itemSize, count, Stream(handle)));
}

uint32_t VlOsFileWrite(const void* buffer, uint32_t itemSize, uint32_t count, VlFileHandle handle)
{
    if (buffer == nullptr || handle == nullptr) return 0;
    // Returns before fwrite, so nothing of a refused write reaches the stream's buffer.
    if (VlOsFaultCheck(VL_OS_FAULT_WRITE)) {
        errno = ENOSPC;
        return 0;
    }
    return static_cast<uint32_t>(fwrite(buffer, itemSize, count, Stream(handle)));
}

int32_t VlOsFileSeek(VlFileHandle handle, int32_t offset, int32_t origin)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    // The numbering differs from stdio's, where 1 is SEEK_CUR and 2 is SEEK_END, so it must be
    // translated. Any value other than 1 or 2 seeks from the start.
    const int whence = origin == 1 ? SEEK_END : origin == 2 ? SEEK_CUR : SEEK_SET;
    return fseek(Stream(handle), offset, whence) == 0 ? VL_OK : VL_ERR_FAILED;
}

int32_t VlOsFileTell(VlFileHandle handle)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    const long position = ftell(Stream(handle));
    // A position above 2147483647 does not fit the result and is reported as a failure instead of
    // wrapping to a negative number.
    if (position < 0 || position > INT32_MAX) return VL_ERR_FAILED;
    return static_cast<int32_t>(position);
}

int32_t VlOsFileDelete(const char* path)
{
    Parent parent;
    if (OpenParent(path, &parent) < 0) return LastErrorOr(path);
    // Removes the name itself: a link goes and its target stays. With flags 0 a folder is refused.
    return unlinkat(parent.fd.fd, parent.leaf, 0) == 0 ? VL_OK : LastError();
}

int32_t VlOsFifoCreate(const char* path, uint32_t mode)
{
    Parent parent;
    if (OpenParent(path, &parent) < 0) return LastErrorOr(path);
    // The result is ignored because usually nothing is there. If something could not be removed,
    // such as a folder, mkfifoat then fails because the name exists.
    unlinkat(parent.fd.fd, parent.leaf, 0);
    if (mkfifoat(parent.fd.fd, parent.leaf, static_cast<mode_t>(mode)) != 0) return LastError();
    // mkfifo applies the umask; the mode asked for is the one wanted.
    if (fchmodat(parent.fd.fd, parent.leaf, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0) return LastError();
    return VL_OK;
}

int32_t VlOsFileRename(const char* oldPath, const char* newPath)
{
    Parent from;
    Parent to;
    if (OpenParent(oldPath, &from) < 0) return LastErrorOr(oldPath);
    if (OpenParent(newPath, &to) < 0) return LastErrorOr(newPath);
    // Both parents are already open here, so a bad path reports its own error and does not count
    // as a rename call.
    if (VlOsFaultCheck(VL_OS_FAULT_RENAME)) {
        errno = EIO;
        return LastError();
    }
    return renameat(from.fd.fd, from.leaf, to.fd.fd, to.leaf) == 0 ? VL_OK : LastError();
}

int32_t VlOsFileMkDir(const char* path)
{
    Parent parent;
    if (OpenParent(path, &parent) < 0) return LastErrorOr(path);
    return mkdirat(parent.fd.fd, parent.leaf, 0777) == 0 ? VL_OK : LastError();
}

// VlOsFileAccess hands its mode to the system call untranslated, which works only while these
// values match.
static_assert(VL_OS_FILE_ACCESS_EXISTS == F_OK && VL_OS_FILE_ACCESS_READ == R_OK && VL_OS_FILE_ACCESS_WRITE == W_OK,
              "the access modes are the system's bits");

int32_t VlOsFileAccess(const char* path, uint32_t mode)
{
    // Read and write together make 6, so a mode of 1 or 0x10 is refused. Existence is 0 and
    // passes.
    if ((mode & ~(VL_OS_FILE_ACCESS_READ | VL_OS_FILE_ACCESS_WRITE)) != 0) return VL_ERR_ARGUMENT;
    Opened file;
    if (OpenPath(path, &file) < 0) return LastErrorOr(path);
    if (AccessOpened(file.fd, static_cast<int>(mode)) == 0) return VL_OK;
    // A read-only file system refuses a write as a permission does.
    return errno == EROFS ? VL_ERR_ACCESS : LastError();
}

int32_t VlOsFileSize(const char* path, uint64_t* pSize)
{
    if (pSize == nullptr) return VL_ERR_ARGUMENT;
    Opened file;
    if (OpenPath(path, &file) < 0) return LastErrorOr(path);
    struct stat info;
    if (fstat(file.fd, &info) != 0) return LastError();
    *pSize = static_cast<uint64_t>(info.st_size);
    return VL_OK;
}

int32_t VlOsFileFreeSpace(const char* path, uint64_t* pBlockSize, uint64_t* pFreeBlocks)
{
    // Both outputs are written only on success. Free bytes are the product of the two: 1000 blocks
    // of 4096 bytes are 4096000.
    if (pBlockSize == nullptr || pFreeBlocks == nullptr) return VL_ERR_ARGUMENT;
    Opened file;
    if (OpenPath(path, &file) < 0) return LastErrorOr(path);
    struct statfs info;
    if (fstatfs(file.fd, &info) != 0) return LastError();
    *pBlockSize = static_cast<uint64_t>(info.f_bsize);
    *pFreeBlocks = static_cast<uint64_t>(info.f_bfree);
    return VL_OK;
}

int32_t VlOsDirScan(const char* folder, VlOsDirList* pList)
{
    if (pList == nullptr) return VL_ERR_ARGUMENT;
    // Emptied before anything can fail, so the caller may pass the list to VlOsDirFree whatever
    // the result.
    pList->names = nullptr;
    pList->count = 0;
    if (folder == nullptr || HasParent(folder)) return VL_ERR_ARGUMENT;
    const int fd = VlOsRootOpen(folder, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return LastError();
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int32_t code = LastError();
        close(fd);
        return code;
    }
    // One block of pointers, each name its own copy; grown as names come.
    int32_t result = VL_OK;
    size_t capacity = 0;
    size_t count = 0;
    char** names = nullptr;
    // Entries are not filtered, so "." and ".." are listed too when the file system reports them.
    for (struct dirent* entry = readdir(dir); entry != nullptr && result == VL_OK; entry = readdir(dir)) {
        if (count == capacity) {
            // Room goes 16, 32, 64 and so on; the 17th name causes the second allocation. The new
            // pointer is kept apart because a failed realloc leaves the old block valid, and it
            // must still be freed.
            const size_t grown = capacity == 0 ? 16 : capacity * 2;
            char** larger = static_cast<char**>(realloc(names, grown * sizeof(char*)));
            if (larger == nullptr) {
                result = VL_ERR_NO_MEMORY;
                break;
            }
            names = larger;
            capacity = grown;
        }
        names[count] = strdup(entry->d_name);
        if (names[count] == nullptr) {
            result = VL_ERR_NO_MEMORY;
            break;
        }
        // Counted only once its copy exists, so after a failed strdup the clean-up frees just the
        // finished names.
        ++count;
    }
    // Also closes fd, which the stream took over from fdopendir.
    closedir(dir);
    if (count > 0) qsort(names, count, sizeof(char*), SortAlphabetically);
    pList->names = count > 0 ? names : nullptr;
    pList->count = static_cast<int32_t>(count);
    // VlOsDirFree returns early on null names, so a block with no finished name in it has to be
    // freed here.
    if (count == 0) free(names);
    if (result < 0) {
        VlOsDirFree(pList);
        return result;
    }
    return VL_OK;
}

void VlOsDirFree(VlOsDirList* pList)
{
    // The fields are reset at the end, so a second call on the same list stops here.
    if (pList == nullptr || pList->names == nullptr) return;
    for (int32_t i = 0; i < pList->count; ++i) free(pList->names[i]);
    free(pList->names);
    pList->names = nullptr;
    pList->count = 0;
}

int32_t VlOsReadLink(const char* linkPath, char* buffer, uint32_t size)
{
    if (linkPath == nullptr || buffer == nullptr || size == 0) return VL_ERR_ARGUMENT;
    // readlink adds no terminator, so one byte is held back for it. With size 4 the target "/data"
    // gives "/da" and the result 3, the length after cutting.
    const ssize_t n = readlink(linkPath, buffer, size - 1);
    if (n < 0) {
        buffer[0] = '\0';
        return LastError();
    }
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
}
