/*
 * Checks property_get against a build.prop written into a temporary device root, then checks that
 * the wake-lock and module calls obey the same root. Each test writes the file it needs through
 * Write, or none, and the fixture points LINETEST_ROOT at the new directory before the test body
 * runs.
 */
#include "platform/android/properties.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/android/hardware.h"
#include "platform/android/power.h"

namespace {

// TearDown removes only build.prop and two directories, and rmdir fails on a directory that is not
// empty, so a test that creates anything else must delete it itself.
class Properties : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/props-XXXXXX";
    root_ = mkdtemp(tmpl);
    mkdir((root_ + "/system").c_str(), 0755);
    setenv("LINETEST_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::remove((root_ + "/system/build.prop").c_str());
    rmdir((root_ + "/system").c_str());
    rmdir(root_.c_str());
    unsetenv("LINETEST_ROOT");
  }
  void Write(const char* text) {
    FILE* f = std::fopen((root_ + "/system/build.prop").c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
  }
  std::string root_;
};

TEST_F(Properties, ReadsTheExactKeyAndSkipsComments) {
  // Two decoys precede the real line: a comment holding the key, and a longer key that begins with
  // it.
  Write("# ro.hardware=wrong\nro.hardware.x=no\nro.hardware=halvex\nro.sf.lcd_density=240\n");
  char v[PROPERTY_VALUE_MAX];
  EXPECT_EQ(property_get("ro.hardware", v, "d"), 6);
  EXPECT_STREQ(v, "halvex");
  property_get("ro.sf.lcd_density", v, "0");
  EXPECT_STREQ(v, "240");
}

TEST_F(Properties, FallsBackToTheDefaultAndCutsLongValues) {
  Write(("ro.long=" + std::string(200, 'x') + "\n").c_str());
  char v[PROPERTY_VALUE_MAX];
  EXPECT_EQ(property_get("ro.missing", v, "0"), 1);
  EXPECT_STREQ(v, "0");
  EXPECT_EQ(property_get("ro.missing", v, nullptr), 0);
  // 200 characters are cut to 91, and the returned length is that of the cut value, not of the
  // original.
  EXPECT_EQ(property_get("ro.long", v, ""), PROPERTY_VALUE_MAX - 1);
}

// Every stand-in takes its root from the one lookup: a root that is refused there
// ("..", "/", relative) is no root for any of them, and nothing is read or written.
TEST_F(Properties, StandInsActOnNothingUnderARefusedRoot) {
  Write("ro.hardware=halvex\n");
  mkdir((root_ + "/sub").c_str(), 0755);
  mkdir((root_ + "/.host").c_str(), 0755);
  char v[PROPERTY_VALUE_MAX];
  // The first path leads back to root_, where build.prop says halvex, so reading "default" shows
  // that the path was refused rather than merely empty. That is why sub has to exist.
  for (const std::string& bad : {root_ + "/sub/..", std::string("/"), std::string("relative")}) {
    setenv("LINETEST_ROOT", bad.c_str(), 1);
    property_get("ro.hardware", v, "default");
    EXPECT_STREQ(v, "default") << bad;
    EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "probe"), -1) << bad;
    const hw_module_t* module = nullptr;
    EXPECT_EQ(hw_get_module("gps", &module), -ENOENT) << bad;
  }
  struct stat st;
  EXPECT_NE(stat((root_ + "/.host/wake_lock.log").c_str(), &st), 0);
  // The same files with the accepted root now give the value and a record, so the failures above
  // came from the root alone.
  setenv("LINETEST_ROOT", root_.c_str(), 1);
  property_get("ro.hardware", v, "default");
  EXPECT_STREQ(v, "halvex");
  EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "probe"), 0);
  // The log goes first, since its directory must be empty for rmdir.
  std::remove((root_ + "/.host/wake_lock.log").c_str());
  rmdir((root_ + "/.host").c_str());
  rmdir((root_ + "/sub").c_str());
}

// SetUp creates the system directory but no build.prop, so the open itself fails.
TEST_F(Properties, NoFileGivesTheDefault) {
  char v[PROPERTY_VALUE_MAX];
  property_get("ro.modem.w.count", v, "");
  EXPECT_STREQ(v, "");
}

}  // namespace
