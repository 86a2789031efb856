/*
 * Drives the pcm_* calls against a throwaway directory tree and checks both their results and the
 * log they leave. SetUp builds the tree and points LINETEST_ROOT at it; a test then places a
 * device node or a settings file with Write before it calls pcm_open, and Log reads back what the
 * calls recorded. TearDown removes the tree and the variable, so no test sees another's files.
 */
#include "platform/tinyalsa/asoundlib.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class Pcm : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/tinyalsa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    mkdir((root_ + "/.host").c_str(), 0755);
    mkdir((root_ + "/dev").c_str(), 0755);
    mkdir((root_ + "/dev/snd").c_str(), 0755);
    setenv("LINETEST_ROOT", root_.c_str(), 1);
    config_.channels = 2;
    config_.rate = 32000;
    config_.period_size = 7680;
    config_.period_count = 2;
    config_.format = PCM_FORMAT_S16_LE;
  }
  void TearDown() override {
    // rmdir removes only empty directories: the files go first, then the directories from the
    // deepest up to the root.
    for (const char* f : {"/.host/pcm.log", "/.host/pcm.conf", "/dev/snd/pcmC1D4p"}) unlink((root_ + f).c_str());
    for (const char* d : {"/dev/snd", "/dev", "/.host", ""}) rmdir((root_ + d).c_str());
    unsetenv("LINETEST_ROOT");
  }
  void Write(const std::string& p, const std::string& text) { std::ofstream(root_ + p) << text; }
  std::string Log() {
    std::ifstream f(root_ + "/.host/pcm.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string root_;
  pcm_config config_ = {};
};

TEST_F(Pcm, MissingDeviceGivesAnObjectCarryingItsError) {
  pcm* p = pcm_open(1, 4, PCM_OUT, &config_);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(pcm_is_ready(p));
  EXPECT_NE(std::string(pcm_get_error(p)).find("/dev/snd/pcmC1D4p"), std::string::npos) << pcm_get_error(p);
  EXPECT_LT(pcm_start(p), 0);
  EXPECT_EQ(pcm_close(p), 0);
  // The refused start leaves no line of its own, while the close of a device that was not ready is
  // still logged, as idle.
  EXPECT_EQ(Log(), "open 1 4 not-ready 2 ch 32000 Hz\nclose 1 4 idle\n");
}

TEST_F(Pcm, PresentDeviceOpensStartsAndCloses) {
  // An empty regular file is enough for the device to count as present.
  Write("/dev/snd/pcmC1D4p", "");
  pcm* p = pcm_open(1, 4, PCM_OUT, &config_);
  ASSERT_TRUE(pcm_is_ready(p));
  EXPECT_EQ(pcm_start(p), 0);
  pcm_close(p);
  EXPECT_EQ(Log(), "open 1 4 ready 2 ch 32000 Hz\nstart 1 4 ok\nclose 1 4 running\n");
}

TEST_F(Pcm, RefusedStartSetsTheErrorText) {
  Write("/dev/snd/pcmC1D4p", "");
  Write("/.host/pcm.conf", "start fail\n");
  pcm* p = pcm_open(1, 4, PCM_OUT, &config_);
  ASSERT_TRUE(pcm_is_ready(p));
  EXPECT_LT(pcm_start(p), 0);
  EXPECT_NE(std::string(pcm_get_error(p)).find("cannot start"), std::string::npos);
  pcm_close(p);
}

TEST_F(Pcm, NoConfigurationIsNotReady) {
  Write("/dev/snd/pcmC1D4p", "");
  pcm* p = pcm_open(1, 4, PCM_OUT, nullptr);
  EXPECT_FALSE(pcm_is_ready(p));
  pcm_close(p);
}

}  // namespace
