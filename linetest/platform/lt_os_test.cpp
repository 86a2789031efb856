#include "linetest/platform/lt_os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "linetest/testing/device_root.h"
#include "linetest/testing/tool_process.h"

#include <thread>

namespace {

const lt_device_root& Root() { return lt_test_process_root(); }

class LinetestOs : public ::testing::Test {
 protected:
  void SetUp() override { Root(); }
};

TEST_F(LinetestOs, PutsEveryPathUnderTheRootAndRefusesEscapes) {
  char out[512];
  ASSERT_EQ(lt_os_path("/productinfo/engtest.db", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), Root().dir + "/productinfo/engtest.db");
  EXPECT_EQ(lt_os_path("relative/path", out, sizeof out), -1);
  EXPECT_EQ(lt_os_path("/sys/../../etc/passwd", out, sizeof out), -1);
  EXPECT_EQ(lt_os_path("/sys/board_properties/virtualkeys.a/..", out, sizeof out), -1);
  EXPECT_EQ(lt_os_path("/data/file..name", out, sizeof out), 0);  // dots inside a name are fine
  EXPECT_EQ(lt_os_path("/x", out, 4), -1);
  EXPECT_LT(lt_os_open("/../escape", O_RDONLY, 0), 0);
}

TEST_F(LinetestOs, ProgramRefusesToStartWithoutItsRoot) {
  lt_device_root scratch;
  ASSERT_TRUE(lt_root_make(&scratch));
  std::string out = scratch.parent + "/out.txt";
  EXPECT_EQ(lt_run_and_wait(LINETEST_BIN, nullptr, out), 2);
  EXPECT_NE(lt_read_file(out).find("LINETEST_ROOT"), std::string::npos);
  EXPECT_EQ(lt_run_and_wait(LINETEST_BIN, "relative/root", out), 2);
  lt_root_remove(&scratch);
}

TEST_F(LinetestOs, FramebufferRequestsAreAnsweredAndPansRecorded) {
  int fd = lt_os_open("/dev/graphics/fb0", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  fb_fix_screeninfo fix;
  fb_var_screeninfo var;
  ASSERT_EQ(lt_os_ioctl(fd, FBIOGET_FSCREENINFO, &fix), 0);
  ASSERT_EQ(lt_os_ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
  EXPECT_EQ(var.xres, 480u);
  EXPECT_EQ(var.yres, 800u);
  EXPECT_EQ(var.yres_virtual, 1600u);
  EXPECT_EQ(var.bits_per_pixel, 16u);
  EXPECT_EQ(fix.line_length, 960u);
  EXPECT_EQ(fix.smem_len, 480u * 800u * 2u * 2u);
  var.yoffset = 800;
  ASSERT_EQ(lt_os_ioctl(fd, FBIOPUT_VSCREENINFO, &var), 0);
  EXPECT_EQ(lt_read_file(Root().dir + "/.host/fb0.var"), "yoffset 800\n");
  var.yoffset = 1600;  // past the second page
  EXPECT_EQ(lt_os_ioctl(fd, FBIOPUT_VSCREENINFO, &var), -1);
  void* mem = lt_os_mmap(fix.smem_len, fd);
  ASSERT_NE(mem, nullptr);
  lt_os_munmap(mem, fix.smem_len);
  lt_os_close(fd);
}

TEST_F(LinetestOs, InputDevicesGiveEveryReaderEveryEventAfterItOpened) {
  ASSERT_TRUE(lt_add_input_device(Root(), "event7", "sprd-keypad", {{ABS_MT_POSITION_X, 0, 719}}));
  ASSERT_TRUE(lt_send_event(Root(), "event7", EV_KEY, 114, 1));  // before anybody opened: not seen
  int a = lt_os_open("/dev/input/event7", O_RDONLY, 0);
  int b = lt_os_open("/dev/input/event7", O_RDONLY, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  EXPECT_EQ(lt_os_poll(p, 2, 0), 0);
  ASSERT_TRUE(lt_send_event(Root(), "event7", EV_KEY, 116, 1));
  EXPECT_EQ(lt_os_poll(p, 2, 1000), 2);
  for (int fd : {a, b}) {
    unsigned char raw[16];
    ASSERT_EQ(lt_os_read(fd, raw, 16), 16);
    EXPECT_EQ(raw[10] | (raw[11] << 8), 116);
  }
  char name[64] = "";
  EXPECT_EQ(lt_os_ioctl(a, EVIOCGNAME(sizeof name), name), 12);
  EXPECT_STREQ(name, "sprd-keypad");
  input_absinfo abs{};
  EXPECT_EQ(lt_os_ioctl(a, EVIOCGABS(ABS_MT_POSITION_X), &abs), 0);
  EXPECT_EQ(abs.maximum, 719);
  lt_os_close(a);
  lt_os_close(b);
}

TEST_F(LinetestOs, PollWakesWhenAnEventArrivesLater) {
  ASSERT_TRUE(lt_add_input_device(Root(), "event8", "late"));
  int fd = lt_os_open("/dev/input/event8", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  std::thread writer([] { lt_send_event(Root(), "event8", EV_KEY, 115, 1); });
  pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(lt_os_poll(&p, 1, 10000), 1);
  writer.join();
  lt_os_close(fd);
}

TEST_F(LinetestOs, ConsoleModeSwitchesAreRecorded) {
  int fd = lt_os_open("/dev/tty0", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  std::string before = lt_read_file(Root().dir + "/.host/tty0.log");
  EXPECT_EQ(lt_os_ioctl(fd, 0x4B3A /* KDSETMODE */, reinterpret_cast<void*>(1)), 0);
  EXPECT_EQ(lt_os_ioctl(fd, 0x4B3A, reinterpret_cast<void*>(0)), 0);
  EXPECT_EQ(lt_os_ioctl(fd, 0x4B3A, reinterpret_cast<void*>(7)), -1);
  EXPECT_EQ(lt_read_file(Root().dir + "/.host/tty0.log"), before + "KDSETMODE KD_GRAPHICS\nKDSETMODE KD_TEXT\n");
  lt_os_close(fd);
}

TEST_F(LinetestOs, ShellStandInActsUnderTheRootAndRecordsEveryCall) {
  struct Case {
    const char* cmd;
    int status;
  } cases[] = {
      {"mkdir -p /data/slog/x", 0},
      {"echo hello world > /data/slog/x/f.txt", 0},
      {"cp /data/slog/x/f.txt /data/slog/g.txt", 0},
      {"chmod 640 /data/slog/g.txt", 0},
      {"cat /data/slog/g.txt", 0},
      {"rm -rf /data/slog/x", 0},
      {"rm /data/none", 1},
      {"rm -f /data/none", 0},
      {"reboot", 127},
      {"dd if=/dev/zero of=/dev/block/mmcblk0", 127},
      {"rm -rf /../../tmp", 127},
      {"echo x; rm -rf /", 127},
      {"chmod 777 relative", 127},
  };
  for (const auto& c : cases) EXPECT_EQ(lt_os_system(c.cmd), c.status) << c.cmd;
  EXPECT_EQ(lt_read_file(Root().dir + "/data/slog/g.txt"), "hello world\n");
  EXPECT_FALSE(lt_file_exists(Root().dir + "/data/slog/x"));
  struct stat st;
  ASSERT_EQ(stat((Root().dir + "/data/slog/g.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::string log = lt_read_file(Root().dir + "/.host/shell.log");
  EXPECT_NE(log.find("reboot => 127\n"), std::string::npos);
  EXPECT_NE(log.find("mkdir -p /data/slog/x => 0\n"), std::string::npos);
}

TEST_F(LinetestOs, SleepsTimeOutsAndTheClockShareOneScale) {
  lt_os_set_time_scale(1000);
  auto t0 = std::chrono::steady_clock::now();
  int64_t w0 = lt_os_wall_ms();
  lt_os_sleep_ms(2000);  // two tool seconds: 2 ms real
  int64_t w1 = lt_os_wall_ms();
  auto real = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(real, std::chrono::milliseconds(1000));
  EXPECT_GE(w1 - w0, 2000);
  EXPECT_EQ(lt_os_real_ms(5000), 5);
  lt_os_set_time_scale(1);
  EXPECT_EQ(lt_os_real_ms(5000), 5000);
  EXPECT_GE(lt_os_wall_ms(), w1);  // changing the scale never turns the clock back
}

}  // namespace
