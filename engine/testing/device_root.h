// Shared test support of the engine: a temporary device root per test (so
// tests run in parallel and never touch the machine's paths), helpers to
// make and read files under it, shortening of the OS layer's long waits for
// one test, and the location of the shared reference data. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/runtime/os/os_timing.h"

// Creates a fresh directory under $TMPDIR (or /tmp), makes it the device
// root of this process (VlOsRootSet, which also exports SKYTRACE_ROOT to
// child processes) and removes it with everything inside at the end; the
// previous root comes back.
class VlScopedDeviceRoot {
public:
    VlScopedDeviceRoot();
    ~VlScopedDeviceRoot();
    VlScopedDeviceRoot(const VlScopedDeviceRoot&) = delete;
    VlScopedDeviceRoot& operator=(const VlScopedDeviceRoot&) = delete;

    // The root directory itself (no trailing "/"); empty when creation failed.
    const std::string& Root() const { return root_; }
    // Where a fixed device path ("/data/vl/online/stasync") lies on this
    // machine.
    std::string Path(const std::string& devicePath) const;
    // Creates the directories of a device path ending in "/" (or the parent
    // directories of a file path); true on success.
    bool MakeDirs(const std::string& devicePath) const;
    // Writes a whole file (directories made as needed); true on success.
    bool WriteFile(const std::string& devicePath, const std::string& bytes) const;
    // Reads a whole file; false when it cannot be read.
    bool ReadFile(const std::string& devicePath, std::string* pBytes) const;
    bool Exists(const std::string& devicePath) const;

private:
    std::string root_;
    std::string previous_;
};

// Fixture for tests that touch device paths: each test has its own root;
// the OS layer's clock offset and waits are back to their defaults after it,
// and no fault injection stays armed.
class VlDeviceRootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const VlScopedDeviceRoot& DeviceRoot() const { return *root_; }

private:
    VlScopedDeviceRoot* root_ = nullptr;
};

// Sets one wait of the OS timing table for the scope, then restores it.
class VlScopedOsWait {
public:
    VlScopedOsWait(VlOsWaitId id, uint32_t value);
    ~VlScopedOsWait();
    VlScopedOsWait(const VlScopedOsWait&) = delete;
    VlScopedOsWait& operator=(const VlScopedOsWait&) = delete;

private:
    VlOsWaitId id_;
    uint32_t saved_;
};

// Path of a file in the shared reference folder ($SKYTRACE_SHARED, else
// <repo>/../shared); empty when the file is not there, and tests then fail:
// the shared data is always beside the project.
std::string VlTestSharedFile(const std::string& relativePath);
