// Links planted in the device root at each fixed folder and file the tool works
// on: what the tool does there stays inside the root, and a marker tree beside
// the root is the same before and after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "linetest/platform/host_files.h"
#include "linetest/platform/lt_os.h"
#include "linetest/result_db.h"
#include "linetest/testing/device_root.h"

namespace {

namespace fs = std::filesystem;

const lt_device_root& Root() { return lt_test_process_root(); }

// A folder outside the root that a link points to, holding what the tool's
// commands would reach through it.
std::string MakeMarkers(const std::string& name) {
  const std::string dir = Root().parent + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir + "/sub");
  for (const char* f : {"/a", "/bt_config.xml", "/engtest.db", "/sub/b", "/wifi"})
    EXPECT_TRUE(lt_write_file(dir + f, "hello"));  // 5 bytes, as the framebuffer case had
  chmod(dir.c_str(), 0700);
  return dir;
}

// Probed here on its own: an emulator or an older kernel leaves the walk alone.
bool KernelHasOpenat2() {
  struct {
    uint64_t flags, mode, resolve;
  } how = {O_PATH | O_CLOEXEC, 0, 0};
  long fd = syscall(437, AT_FDCWD, "/", &how, sizeof how);  // openat2
  if (fd >= 0) close(static_cast<int>(fd));
  return fd >= 0;
}

void RunWifiPreparation() {  // the wifi item's commands before it starts the supplicant
  for (const char* cmd : {"mkdir /data/misc/", "chmod 1771 /data/misc", "mkdir /data/misc/wifi",
                          "chmod 0770 /data/misc/wifi", "mkdir /data/misc/wifi/sockets",
                          "chmod 0770 /data/misc/wifi/sockets",
                          "cp /system/etc/wifi/wpa_supplicant.conf /data/misc/wifi/",
                          "echo \"sta_mode\" > /data/misc/wifi/fwpath", "chmod 0660 /data/misc/wifi/fwpath",
                          "chmod 0660 /data/misc/wifi/wpa_supplicant.conf"})
    lt_os_system(cmd);
}

void RunGpsCleanUp() {
  lt_os_unlink("/data/gps_outdirfile.txt");
  lt_os_system("rm /data/gps/log/*");
  lt_os_system("rm -rf /data/vl/");
  lt_os_system("glgps -c /system/etc/gpsconfig.xml Factory_High_SNR > /data/gps_outdirfile.txt");
}

void RunBtCleanUp() {
  for (const char* cmd : {"rm -f /data/misc/bluedroid/bt_config.xml", "rm -f /data/misc/bluedroid/bt_config.new",
                          "rm -f /data/misc/bluedroid/bt_config.old"})
    lt_os_system(cmd);
}

void RunResultDb() {
  eng_sqlite_create();
  eng_sql_factorytest_set("GPS", 1, 0);
}

void OpenAndWrite(const char* path, int flags) {
  int fd = lt_os_open(path, flags, 0640);
  if (fd >= 0) {
    EXPECT_EQ(lt_os_write(fd, "1\n", 2), 2);
    lt_os_close(fd);
  }
}

void RunFramebuffer() { OpenAndWrite("/dev/graphics/fb0", O_RDWR); }
void RunBacklight() { OpenAndWrite("/sys/class/backlight/hlvx_backlight/brightness", O_WRONLY | O_TRUNC); }
void RunVibrator() { OpenAndWrite("/sys/class/timed_output/vibrator/enable", O_WRONLY | O_TRUNC); }
void RunSdcard() { OpenAndWrite("/sdcard/test.txt", O_WRONLY | O_CREAT | O_TRUNC); }

void RunLogFolder() {
  lt_os_mkdir("/data/slog", 0770);
  lt_os_mkdir("/data/slog/factorytestlog", 0770);
  OpenAndWrite("/data/slog/factorytestlog/cp2.log", O_WRONLY | O_CREAT | O_TRUNC);
  lt_os_chmod("/data/slog", 0777);
}

struct link_case {
  const char* at;  // phone path of the link
  bool to_file;    // to the marker file "a" rather than to the marker folder
  bool relative;   // "../" up to the folder beside the root rather than its absolute path
  void (*run)();
};

// Both ways of resolving: openat2 inside the root, and the walk that refuses links.
class LinetestRootLinks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Root();
    lt_beneath_walk_only(GetParam());
  }
  void TearDown() override { lt_beneath_walk_only(false); }
};

TEST_P(LinetestRootLinks, NothingOutsideTheRootIsTouchedThroughALink) {
  const link_case cases[] = {
      {"/data/vl", false, false, RunGpsCleanUp},
      {"/data/vl", false, true, RunGpsCleanUp},
      {"/data/gps/log", false, false, RunGpsCleanUp},
      {"/data/gps", false, false, RunGpsCleanUp},
      {"/data/gps_outdirfile.txt", true, false, RunGpsCleanUp},
      {"/data/misc/bluedroid", false, false, RunBtCleanUp},
      {"/data/misc/bluedroid/bt_config.xml", true, false, RunBtCleanUp},
      {"/data/misc", false, false, RunWifiPreparation},
      {"/data/misc", false, true, RunWifiPreparation},
      {"/data/misc/wifi", false, false, RunWifiPreparation},
      {"/data/misc/wifi/fwpath", true, false, RunWifiPreparation},
      {"/data/misc/wifi/wpa_supplicant.conf", true, false, RunWifiPreparation},
      {"/productinfo", false, false, RunResultDb},
      {"/productinfo", false, true, RunResultDb},
      {"/productinfo/engtest.db", true, false, RunResultDb},
      {"/dev/graphics/fb0", true, false, RunFramebuffer},
      {"/dev/graphics", false, false, RunFramebuffer},
      {"/sys/class/backlight/hlvx_backlight/brightness", true, false, RunBacklight},
      {"/sys/class/timed_output/vibrator/enable", true, false, RunVibrator},
      {"/sdcard", false, false, RunSdcard},
      {"/data/slog", false, false, RunLogFolder},
      {"/data/slog/factorytestlog", false, false, RunLogFolder},
  };
  fs::create_directories(Root().dir + "/system/etc/wifi");
  ASSERT_TRUE(lt_write_file(Root().dir + "/system/etc/wifi/wpa_supplicant.conf", "ctrl_interface=wlan0\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.at) + (c.relative ? " (relative link)" : ""));
    const std::string markers = MakeMarkers("outside");
    const auto before = lt_tree_state(markers);
    const std::string link = Root().dir + c.at;
    // What the link replaces is put aside and brought back: other tests use the root too.
    const std::string aside = Root().parent + "/aside";
    fs::remove_all(aside);
    fs::create_directories(fs::path(link).parent_path());
    if (fs::exists(fs::symlink_status(link))) fs::rename(link, aside);
    std::string target = (c.to_file ? markers + "/a" : markers);
    if (c.relative) {
      std::string up;
      for (const char* p = c.at; *p; ++p) up += *p == '/' ? "../" : "";
      target = up + "outside" + (c.to_file ? "/a" : "");  // from the link's folder up past the root
    }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    c.run();
    EXPECT_EQ(lt_tree_state(markers), before);
    fs::remove_all(link);
    if (fs::exists(fs::symlink_status(aside))) fs::rename(aside, link);
  }
}

// A link made for the phone's tree ("/data/real") resolves inside the root with
// openat2; the walk refuses it. Either way the machine's own "/data" is not reached.
TEST_P(LinetestRootLinks, ALinkInsideTheRootResolvesThereOrIsRefused) {
  const std::string real = Root().dir + "/data/real", link = Root().dir + "/data/inroot";
  fs::remove_all(real);
  fs::remove(link);
  fs::create_directories(real);
  ASSERT_EQ(symlink("/data/real", link.c_str()), 0);
  const int status = lt_os_system("echo x > /data/inroot/f");
  if (GetParam() || !KernelHasOpenat2()) {
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(lt_file_exists(real + "/f"));
  } else {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lt_read_file(real + "/f"), "x\n");
  }
  EXPECT_FALSE(lt_file_exists("/data/real/f"));
  fs::remove(link);
  fs::remove_all(real);
}

INSTANTIATE_TEST_SUITE_P(Resolving, LinetestRootLinks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Walk" : "InRoot"; });

}  // namespace
