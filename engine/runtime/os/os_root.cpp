#include "engine/runtime/os/os_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/runtime/status.h"

// Older kernel headers know no openat2: the walk serves alone then.
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace {

constexpr const char* kRootVariable = "SKYTRACE_ROOT";
constexpr size_t kRootMax = 4096;

// The environment is read once; later changes come through VlOsRootSet, so
// threads resolving paths never race with setenv.
struct RootState {
    std::mutex lock;
    bool loaded = false;
    char root[kRootMax] = {};
};

RootState& State()
{
    static RootState state;
    return state;
}

void StoreRoot(RootState& s, const char* aRoot)
{
    s.root[0] = '\0';
    if (aRoot == nullptr) return;
    size_t n = std::strlen(aRoot);
    while (n > 1 && aRoot[n - 1] == '/') n--;  // "/tmp/r/" + "/data" must not double the slash
    if (n == 1 && aRoot[0] == '/') n = 0;      // root "/" is the phone's layout
    if (n >= kRootMax) n = kRootMax - 1;
    std::memcpy(s.root, aRoot, n);
    s.root[n] = '\0';
}

// True when a "/"-separated component of path is "..": under a root such a
// path could climb out of it.
bool HasParentComponent(const char* path)
{
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/') ++p;
        const char* start = p;
        while (*p != '\0' && *p != '/') ++p;
        if (p - start == 2 && start[0] == '.' && start[1] == '.') return true;
    }
    return false;
}

void LoadOnce(RootState& s)
{
    if (s.loaded) return;
    StoreRoot(s, std::getenv(kRootVariable));
    s.loaded = true;
}

}  // namespace

int32_t VlOsRootPath(const char* aPath, char* pOut, uint32_t size)
{
    if (aPath == nullptr || pOut == nullptr || size == 0) return VL_ERR_ARGUMENT;
    RootState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    LoadOnce(s);
    const bool rooted = s.root[0] != '\0';
    if (rooted && HasParentComponent(aPath)) {
        pOut[0] = '\0';
        return VL_ERR_ACCESS;
    }
    const char* separator = rooted && aPath[0] != '/' ? "/" : "";
    const int n = std::snprintf(pOut, size, "%s%s%s", rooted ? s.root : "", separator, aPath);
    if (n < 0 || static_cast<uint32_t>(n) >= size) {
        pOut[0] = '\0';
        return VL_ERR_RANGE;
    }
    return n;
}

const char* VlOsRootGet()
{
    RootState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    LoadOnce(s);
    return s.root;
}

int32_t VlOsRootSet(const char* aRoot)
{
    if (aRoot != nullptr && std::strlen(aRoot) >= kRootMax) return VL_ERR_RANGE;
    RootState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    StoreRoot(s, aRoot);
    s.loaded = true;
    if (aRoot == nullptr || aRoot[0] == '\0') {
        unsetenv(kRootVariable);
    } else {
        setenv(kRootVariable, aRoot, 1);
    }
    return VL_OK;
}

namespace {

std::atomic<bool> gWalkOnly{false};

// Closes a descriptor when it goes out of scope, unless released.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
        }
    }
    int Release()
    {
        const int out = fd;
        fd = -1;
        return out;
    }
};

// The root as it stands now, copied so that no lock is held over system calls.
bool CopyRoot(char* out)
{
    RootState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    LoadOnce(s);
    std::memcpy(out, s.root, kRootMax);
    return out[0] != '\0';
}

int OpenInRootByKernel(int rootFd, const char* relative, int flags, unsigned mode)
{
#if defined(SYS_openat2) && defined(RESOLVE_IN_ROOT)
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    // open(2) adds O_LARGEFILE on 32-bit systems itself; openat2 does not.
    how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags | O_LARGEFILE));
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, rootFd, relative, &how, sizeof how));
#else
    (void)rootFd, (void)relative, (void)flags, (void)mode;
    errno = ENOSYS;
    return -1;
#endif
}

// One name after another, none of them a link.
int OpenInRootByWalk(int rootFd, const char* relative, int flags, unsigned mode)
{
    Descriptor dir;
    dir.fd = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (dir.fd < 0) return -1;
    const char* p = relative;
    char name[NAME_MAX + 1];
    for (;;) {
        while (*p == '/') ++p;
        const char* start = p;
        while (*p != '\0' && *p != '/') ++p;
        const size_t length = static_cast<size_t>(p - start);
        const char* rest = p;
        while (*rest == '/') ++rest;
        const bool last = *rest == '\0';
        if (length > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(name, start, length);
        name[length] = '\0';
        if (length == 0) std::strcpy(name, ".");
        if (last) {
            // A trailing "/" asks for a folder, as the kernel would.
            const int lastFlags = flags | O_NOFOLLOW | O_CLOEXEC | (*p == '/' ? O_DIRECTORY : 0);
            Descriptor out;
            out.fd = openat(dir.fd, name, lastFlags, mode);
            if (out.fd < 0) return -1;
            struct stat info;
            // O_PATH with O_NOFOLLOW opens a link itself: refuse it as well.
            if ((flags & O_PATH) != 0 && (fstat(out.fd, &info) != 0 || S_ISLNK(info.st_mode))) {
                errno = ELOOP;
                return -1;
            }
            return out.Release();
        }
        if (std::strcmp(name, ".") == 0) continue;
        const int next = openat(dir.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        close(dir.fd);
        dir.fd = next;
    }
}

}  // namespace

int VlOsRootOpen(const char* aPath, int flags, unsigned mode)
{
    if (aPath == nullptr || aPath[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    static thread_local char root[kRootMax];
    if (!CopyRoot(root)) return open(aPath, flags | O_CLOEXEC, mode);
    if (HasParentComponent(aPath)) {
        errno = EACCES;
        return -1;
    }
    Descriptor rootFd;
    rootFd.fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd.fd < 0) return -1;
    const char* relative = aPath;
    while (*relative == '/') ++relative;
    if (*relative == '\0') relative = ".";
    if (!gWalkOnly.load()) {
        // EAGAIN: a rename raced the lookup, which the kernel will not vouch for.
        int fd = -1;
        for (int attempt = 0; attempt < 3; ++attempt) {
            fd = OpenInRootByKernel(rootFd.fd, relative, flags | O_CLOEXEC, mode);
            if (fd >= 0 || errno != EAGAIN) break;
        }
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;  // EPERM: a seccomp filter
    }
    return OpenInRootByWalk(rootFd.fd, relative, flags, mode);
}

int VlOsRootOpenParent(const char* aPath, char* leaf, unsigned size)
{
    if (aPath == nullptr || leaf == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    size_t end = std::strlen(aPath);
    while (end > 0 && aPath[end - 1] == '/') --end;
    size_t start = end;
    while (start > 0 && aPath[start - 1] != '/') --start;
    const size_t length = end - start;
    if (length == 0 || (length == 1 && aPath[start] == '.') ||
        (length == 2 && aPath[start] == '.' && aPath[start + 1] == '.')) {
        errno = EINVAL;
        return -1;
    }
    if (length >= size || start >= kRootMax) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(leaf, aPath + start, length);
    leaf[length] = '\0';
    char folder[kRootMax];
    std::memcpy(folder, aPath, start);
    folder[start] = '\0';
    if (start == 0) std::strcpy(folder, aPath[0] == '/' ? "/" : ".");
    return VlOsRootOpen(folder, O_PATH | O_DIRECTORY, 0);
}

void VlOsRootWalkOnly(bool on)
{
    gWalkOnly.store(on);
}
