// The HAL loader and the wake-lock records against a temporary root of their own.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/android/hardware.h"
#include "platform/android/power.h"

namespace {

std::string Slurp(const std::string& path) {
  std::string s;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

// Gives each test a fresh directory tree as device root. The loader's table outlives a test, but
// only successful loads enter it, and no test here loads a module.
class HalRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal pointer.
    char tmpl[] = "/tmp/hal-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Parents come before children because mkdir creates one level at a time.
    for (const char* d : {"/.host", "/system", "/system/lib", "/system/lib/hw"}) mkdir((root_ + d).c_str(), 0755);
    setenv("LINETEST_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing.
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(HalRoot, LoaderFindsNoModuleOutsideItsFolder) {
  const hw_module_t* m = nullptr;
  // The module folder exists but is empty, hence -ENOENT; the ids below are refused before a path
  // is built.
  EXPECT_EQ(hw_get_module("gps", &m), -ENOENT);
  EXPECT_EQ(hw_get_module("../gps", &m), -EINVAL);
  EXPECT_EQ(hw_get_module("", &m), -EINVAL);
  EXPECT_EQ(hw_get_module(nullptr, &m), -EINVAL);
}

TEST_F(HalRoot, LoaderRefusesAFileThatIsNoModule) {
  // With no build.prop, ro.hardware is empty and only the default name is tried. The file is
  // regular, so ModulePath accepts it and the failure comes from dlopen: -EINVAL, not -ENOENT.
  FILE* f = fopen((root_ + "/system/lib/hw/bluetooth.default.so").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("not a library\n", f);
  fclose(f);
  const hw_module_t* m = nullptr;
  EXPECT_EQ(hw_get_module("bluetooth", &m), -EINVAL);
}

TEST_F(HalRoot, WakeLocksAreRecordedInOrder) {
  EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "gps_native_test"), 0);
  EXPECT_EQ(release_wake_lock("gps_native_test"), 0);
  EXPECT_EQ(acquire_wake_lock(7, "bad_kind"), -1);
  EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "two words"), -1);
  // The exact match also shows that the two refused calls left no line behind.
  EXPECT_EQ(Slurp(root_ + "/.host/wake_lock.log"), "acquire gps_native_test\nrelease gps_native_test\n");
}

TEST_F(HalRoot, WakeLockRecordNeverFollowsALink) {
  std::string target = root_ + "/elsewhere";
  // The link's target does not exist, so an open that followed it would create the file; the
  // access check shows that none appeared.
  ASSERT_EQ(symlink(target.c_str(), (root_ + "/.host/wake_lock.log").c_str()), 0);
  EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "gps_native_test"), -1);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

}  // namespace
