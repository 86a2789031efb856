#include "engine/runtime/os/os_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/runtime/status.h"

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
    const char* prefix = aPath[0] == '/' ? s.root : "";
    if (prefix[0] != '\0' && HasParentComponent(aPath)) {
        pOut[0] = '\0';
        return VL_ERR_ACCESS;
    }
    const int n = std::snprintf(pOut, size, "%s%s", prefix, aPath);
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
