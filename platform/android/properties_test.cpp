#include "platform/android/properties.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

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
  EXPECT_EQ(property_get("ro.long", v, ""), PROPERTY_VALUE_MAX - 1);
}

TEST_F(Properties, NoFileGivesTheDefault) {
  char v[PROPERTY_VALUE_MAX];
  property_get("ro.modem.w.count", v, "");
  EXPECT_STREQ(v, "");
}

}  // namespace
