/*
 * Redirects device paths into a temporary directory and puts global OS-layer state back
 * afterwards. The constructor saves the current root, makes a directory and installs it; the
 * destructor reverses this. File helpers all map through Path, so the tree they touch is the one
 * the OS layer resolves to. The fixture owns one such root per test.
 */
#include "engine/testing/device_root.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/runtime/os/os_fault.h"
#include "engine/runtime/os/os_root.h"
#include "engine/runtime/os/os_time.h"

namespace {

// Returning the result of std::remove makes nftw stop at the first entry that cannot be deleted.
// std::remove handles files and empty directories alike.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return std::remove(path);
}

std::string TempBase()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

bool MakeDirsAt(const std::string& dir)
{
    if (dir.empty()) return true;
    // Starting at 1 skips a leading "/", which would otherwise give an empty first part. "/a/b"
    // makes "/a", then "/a/b".
    size_t pos = 1;
    while (pos <= dir.size()) {
        pos = dir.find('/', pos);
        if (pos == std::string::npos) pos = dir.size();
        const std::string part = dir.substr(0, pos);
        // EEXIST counts as success, since parents are often there from an earlier call.
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        pos++;
    }
    return true;
}

}  // namespace

VlScopedDeviceRoot::VlScopedDeviceRoot()
{
    previous_ = VlOsRootGet();
    std::string pattern = TempBase() + "/skytrace-root-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary device root under " << TempBase();
        return;
    }
    root_ = pattern;
    VlOsRootSet(root_.c_str());
}

VlScopedDeviceRoot::~VlScopedDeviceRoot()
{
    VlOsRootSet(previous_.empty() ? nullptr : previous_.c_str());
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed.
    // FTW_PHYS does not follow symbolic links, so their targets outside the root are left alone.
    if (!root_.empty()) nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string VlScopedDeviceRoot::Path(const std::string& devicePath) const
{
    // Relative and empty paths pass through unchanged, outside the root.
    if (devicePath.empty() || devicePath[0] != '/') return devicePath;
    return root_ + devicePath;
}

bool VlScopedDeviceRoot::MakeDirs(const std::string& devicePath) const
{
    const std::string full = Path(devicePath);
    // Cutting at the last "/" serves both forms: "/system/etc/" keeps "etc", while "/system/etc/x"
    // drops only "x".
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos) return true;
    return MakeDirsAt(full.substr(0, slash));
}

bool VlScopedDeviceRoot::WriteFile(const std::string& devicePath, const std::string& bytes) const
{
    if (!MakeDirs(devicePath)) return false;
    std::ofstream out(Path(devicePath), std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

bool VlScopedDeviceRoot::ReadFile(const std::string& devicePath, std::string* pBytes) const
{
    std::ifstream in(Path(devicePath), std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *pBytes = s.str();
    return true;
}

bool VlScopedDeviceRoot::Exists(const std::string& devicePath) const
{
    struct stat st {};
    return stat(Path(devicePath).c_str(), &st) == 0;
}

void VlDeviceRootTest::SetUp()
{
    root_ = new VlScopedDeviceRoot();
}

void VlDeviceRootTest::TearDown()
{
    // Deleting the root reinstalls the previous one and removes the directory.
    delete root_;
    root_ = nullptr;
    VlOsTimeOffsetReset();
    VlOsWaitResetDefaults();
    VlOsFaultDisarmAll();  // a failed test must not leave faults armed for the next
}

// The old value is read in the initializer list, before the body overwrites it.
VlScopedOsWait::VlScopedOsWait(VlOsWaitId id, uint32_t value) : id_(id), saved_(VlOsWaitGet(id))
{
    VlOsWaitSet(id, value);
}

VlScopedOsWait::~VlScopedOsWait()
{
    VlOsWaitSet(id_, saved_);
}

std::string VlTestSharedFile(const std::string& relativePath)
{
    std::string base;
    const char* shared = std::getenv("SKYTRACE_SHARED");
    if (shared != nullptr && shared[0] != '\0') {
        base = shared;
    } else {
        // This file lies at <repo>/engine/testing/.
        std::string here = __FILE__;
        // Three cuts drop the file name, "testing" and "engine". A path that runs out of slashes
        // becomes ".", so a relative "engine/testing/device_root.cpp" gives "./../shared".
        for (int i = 0; i < 3; i++) {
            const size_t slash = here.rfind('/');
            here = slash == std::string::npos ? std::string(".") : here.substr(0, slash);
        }
        base = here + "/../shared";
    }
    const std::string path = base + "/" + relativePath;
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}
