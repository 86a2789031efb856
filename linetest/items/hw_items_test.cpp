// The hardware items' pieces that no screen shows, in-process under the test
// process's root: the sysfs readers, the sound-card link, the FM path's PCM and
// mixer routes, the background results of the automatic test, the device
// stand-ins and the shell stand-in's commands of these items.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "linetest/items/hw_item_support.h"
#include "linetest/items/items.h"
#include "linetest/modem.h"
#include "linetest/platform/lt_os.h"
#include "linetest/testing/device_root.h"
#include "linetest/testing/fake_modem.h"

namespace {

const lt_device_root& Root() { return lt_test_process_root(); }
std::string P(const std::string& p) { return Root().dir + p; }
// Makes every parent directory of a full path. The scan starts behind the slash that follows the
// root, so for /dev/snd/pcmC0D4p it makes dev and dev/snd and leaves the last name alone. A
// directory that exists makes mkdir fail, which does no harm here.
void MkdirFor(const std::string& full) {
  for (size_t i = Root().dir.size() + 1; i < full.size(); ++i)
    if (full[i] == '/') mkdir(full.substr(0, i).c_str(), 0755);
}
void Put(const std::string& p, const std::string& text) {
  MkdirFor(P(p));
  ASSERT_TRUE(lt_write_file(P(p), text));
}
// The old name is removed first because symlink refuses one that exists. The target is stored as
// plain text and need not exist, which lets a case point at card3 without such a card.
void Link(const std::string& p, const std::string& target) {
  MkdirFor(P(p));
  unlink(P(p).c_str());
  ASSERT_EQ(symlink(target.c_str(), P(p).c_str()), 0);
}
void Clear(const std::string& p) { unlink(P(p).c_str()); }

class HwItems : public ::testing::Test {
 protected:
  void SetUp() override {
    Root();
    lt_os_set_time_scale(100);
    for (const char* f : {"/.host/shell.log", "/.host/pcm.log", "/.host/pcm.conf", "/.host/mounts", "/.host/modules",
                          "/.host/tarvo_fm.log", "/.host/tarvo_fm.conf", "/.host/lis3dh_acc.log"})
      Clear(f);
  }
  // The time scale is process-wide; it goes back to 1 for tests outside this fixture.
  void TearDown() override { lt_os_set_time_scale(1); }
  // Splits a record into lines without their newline. Text after the last newline is not returned.
  std::vector<std::string> Lines(const std::string& p) {
    std::vector<std::string> out;
    std::string text = lt_read_file(P(p));
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }
};

// Three states must stay apart: no file gives -1, an empty file reads zero bytes and gives 0, and
// "255\n" gives 255.
TEST_F(HwItems, SysfsReadersTellMissingFromUnreadable) {
  Clear("/sys/class/leds/keyboard-backlight/max_brightness");
  EXPECT_EQ(max_key_backlight(), -1);
  Put("/sys/class/leds/keyboard-backlight/max_brightness", "");
  EXPECT_EQ(max_key_backlight(), 0);
  Put("/sys/class/leds/keyboard-backlight/max_brightness", "255\n");
  EXPECT_EQ(max_key_backlight(), 255);
}

// Writing 15 over 255 without truncating the file would leave 155.
TEST_F(HwItems, WritersLeaveOnlyTheNewValue) {
  Put("/sys/class/backlight/hlvx_backlight/brightness", "255");
  ASSERT_EQ(en_lcd_backlight(15), 0);
  EXPECT_EQ(lt_read_file(P("/sys/class/backlight/hlvx_backlight/brightness")), "15");
  Clear("/sys/class/timed_output/vibrator/enable");
  EXPECT_EQ(enable_vibrator(2500), -1);
}

// The accepted form is "card" and one digit. card10 has six characters, cardX has five but no
// digit, and disk1 has the wrong start; all of them give -1, as does a missing link.
TEST_F(HwItems, SoundCardComesFromAFiveCharacterLink) {
  struct {
    const char* target;
    int card;
  } cases[] = {{"card3", 3}, {"card0", 0}, {"card10", -1}, {"cardX", -1}, {"disk1", -1}};
  for (const auto& c : cases) {
    Link("/proc/asound/hlvxphone", c.target);
    EXPECT_EQ(get_card_num_by_name("hlvxphone"), c.card) << c.target;
  }
  Clear("/proc/asound/hlvxphone");
  EXPECT_EQ(get_card_num_by_name("hlvxphone"), -1);
}

// One way through FM playback: whether the PCM node exists, whether its start is refused, the
// exact PCM record expected, and whether the mixer commands run at all.
struct fm_path_case {
  const char* name;
  bool pcm_node;
  bool start_refused;
  std::vector<std::string> pcm_log;
  bool routed;
};

class FmPath : public HwItems, public ::testing::WithParamInterface<fm_path_case> {};

TEST_P(FmPath, OpensThePcmBeforeRoutingAndClosesItLast) {
  const fm_path_case& c = GetParam();
  Link("/proc/asound/hlvxphone", "card0");
  Put("/proc/asound/card0/id", "hlvxphone\n");
  // The node name carries card 0 and device 4, the same pair as in the "open 0 4" lines of the
  // record.
  if (c.pcm_node) {
    Put("/dev/snd/pcmC0D4p", "");
  } else {
    Clear("/dev/snd/pcmC0D4p");
  }
  if (c.start_refused) Put("/.host/pcm.conf", "start fail\n");
  playback_arg arg = {.mode = 3, .stop = 0};
  std::thread worker([&arg] { playback_thread(&arg); });
  // A stop set too early could end the worker before it routes anything, so a routed case first
  // waits for the shell record. In the other cases no record will come and there is nothing to
  // wait for.
  if (c.routed) {
    ASSERT_TRUE(lt_wait_until([](void*) { return lt_file_exists(P("/.host/shell.log")); }, nullptr, 10000));
  }
  arg.stop = 1;
  worker.join();
  EXPECT_EQ(Lines("/.host/pcm.log"), c.pcm_log);
  std::vector<std::string> shell = Lines("/.host/shell.log");
  if (!c.routed) {
    EXPECT_TRUE(shell.empty());
    return;
  }
  // The route is switched off in the reverse order of switching on: 78 then 97 on, 97 then 78 off.
  // First and last line are compared, so commands between them are allowed.
  ASSERT_GE(shell.size(), 2u);
  EXPECT_EQ(shell.front(), "tinymix -D 0 0 2;tinymix -D 0 78 1;tinymix -D 0 97 1; => 0");
  EXPECT_EQ(shell.back(), "tinymix -D 0 97 0;tinymix -D 0 78 0; => 0");
}

INSTANTIATE_TEST_SUITE_P(
    Playback, FmPath,
    ::testing::Values(
        fm_path_case{"Routed", true, false, {"open 0 4 ready 2 ch 32000 Hz", "start 0 4 ok", "close 0 4 running"}, true},
        fm_path_case{"NoPcmDevice", false, false, {"open 0 4 not-ready 2 ch 32000 Hz", "close 0 4 idle"}, false},
        fm_path_case{"StartRefused", true, true, {"open 0 4 ready 2 ch 32000 Hz", "start 0 4 fail", "close 0 4 idle"},
                     false}),
    [](const ::testing::TestParamInfo<fm_path_case>& i) { return std::string(i.param.name); });

TEST_F(HwItems, SdCardBackgroundResultOnlyNeedsTheBlockDevice) {
  Clear("/dev/block/mmcblk1p1");
  EXPECT_EQ(sdcard_auto_result(), 1);
  Put("/dev/block/mmcblk1p1", "");
  EXPECT_EQ(sdcard_auto_result(), 2);
}

// The answers for the channel's start are scripted first, because modem_init_thread is called
// directly here and has to finish before the channel's descriptor can be checked.
TEST_F(HwItems, SimBackgroundResultNeedsAnAnswerStatingEachSlot) {
  lt_fake_modem modem;
  ASSERT_TRUE(lt_modem_start(&modem, P("/dev/stty_w1")));
  for (const char* cmd : {"AT", "AT+SFUN=2", "AT+CGMR", "AT+SGMR=0,0,3,0", "AT+SGMR=0,0,3,1"})
    lt_modem_script(&modem, cmd, "\r\nOK\r\n");
  lt_write_props(Root(), "ro.modem.w.count=1\n");
  modem_reset_for_test();
  modem_init_thread(nullptr);
  ASSERT_GE(modem_channel_fd(0), 0);
  // Pairs of answer and verdict, 2 for pass and 1 for fail. A first field of 0 or 2 passes when
  // the last one is 1; 255 in the last field fails, and so does a first field of 1. An OK without
  // a state must not pass.
  struct {
    const char* answer;
    int verdict;
  } cases[] = {
      {"\r\n+EUICC: 0,0,1\r\n\r\nOK\r\n", 2},  {"\r\n+EUICC: 2,1,1\r\n\r\nOK\r\n", 2},
      {"\r\n+EUICC: 2,1,255\r\n\r\nOK\r\n", 1}, {"\r\n+EUICC: 1,0,1\r\n\r\nOK\r\n", 1},
      {"\r\nOK\r\n", 1},                         // no state at all
      {"\r\n+EUICC:\r\n\r\nOK\r\n", 1},          // no fields
      {"\r\nERROR\r\n", 1},
  };
  for (const auto& c : cases) {
    lt_modem_script(&modem, "AT+EUICC?", c.answer);
    EXPECT_EQ(sim_auto_result(), c.verdict) << c.answer;
  }
  // A phone whose property names no slot has nothing that passed.
  lt_modem_script(&modem, "AT+EUICC?", "\r\n+EUICC: 0,0,1\r\n\r\nOK\r\n");
  lt_write_props(Root(), "ro.modem.w.count=0\n");
  EXPECT_EQ(sim_auto_result(), 1);
  // The properties and modem state are shared by the process, so both are put back before the
  // scripted modem stops.
  lt_write_props(Root(), "");
  modem_reset_for_test();
  lt_modem_stop(&modem);
}

// The request takes the start frequency and direction and returns the station in its fourth
// element. From 930, up finds 950 and down finds 900; above 1015 there is no station, so the seek
// fails with ETIMEDOUT. The strength read afterwards is that of the tuned station.
TEST_F(HwItems, FmStandInSeeksEitherWayAndRefusesUnknownRequests) {
  Put("/dev/Tarvo_FM", "");
  Put("/.host/tarvo_fm.conf", "station 950 -90\nstation 1015 -100\nstation 900 -80\n");
  int fd = lt_os_open("/dev/Tarvo_FM", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  int32_t up[4] = {930, 1, 6000, 0};
  ASSERT_EQ(lt_os_ioctl(fd, kFmSeek, up), 0);
  EXPECT_EQ(up[3], 950);
  int32_t down[4] = {930, 0, 6000, 0};
  ASSERT_EQ(lt_os_ioctl(fd, kFmSeek, down), 0);
  EXPECT_EQ(down[3], 900);
  int32_t none[4] = {1015, 1, 6000, 0};
  EXPECT_EQ(lt_os_ioctl(fd, kFmSeek, none), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  int v = 1015;
  ASSERT_EQ(lt_os_ioctl(fd, kFmTune, &v), 0);
  ASSERT_EQ(lt_os_ioctl(fd, kFmRssi, &v), 0);
  EXPECT_EQ(v, -100);
  EXPECT_EQ(lt_os_ioctl(fd, 0x4004520F, &v), -1);
  EXPECT_EQ(errno, ENOTTY);
  lt_os_close(fd);
}

// Status 127 marks a line that is refused as a whole, while 1 and 32 come from a command that was
// accepted and failed. The insmod with a relative path is therefore 127, not 1.
TEST_F(HwItems, ShellStandInRunsOnlyWholeLinesOfItsTools) {
  Put("/system/lib/modules/tarvo_fm.ko", "m");
  EXPECT_EQ(lt_os_system("insmod /system/lib/modules/tarvo_fm.ko"), 0);
  EXPECT_EQ(lt_os_system("insmod /system/lib/modules/tarvo_fm.ko"), 1);  // already loaded
  EXPECT_EQ(lt_os_system("insmod /system/lib/modules/none.ko"), 1);
  Put("/dev/block/mmcblk1p1", "");
  mkdir(P("/sdcard").c_str(), 0755);
  EXPECT_EQ(lt_os_system("mount -t vfat /dev/block/mmcblk1p1  /sdcard"), 0);
  EXPECT_EQ(lt_os_system("mount -t vfat /dev/block/mmcblk1p1  /sdcard"), 32);  // busy
  EXPECT_EQ(lt_os_system("umount /sdcard"), 0);
  EXPECT_EQ(lt_os_system("umount /sdcard"), 1);
  // Another command joined to an audio line is not run, nor is the line.
  Put("/data/keep", "x");
  Put("/proc/asound/card0/id", "hlvxphone\n");
  EXPECT_EQ(lt_os_system("tinymix -D 0 89 1;rm -rf /data/keep"), 127);
  EXPECT_TRUE(lt_file_exists(P("/data/keep")));
  EXPECT_EQ(lt_os_system("tinymix -D 0 89 1;tinymix -D 7 89 1"), 1);  // no card 7: status of the last
  EXPECT_EQ(lt_os_system("tinyplay /system/media/none.wav -D 0"), 1);
  EXPECT_EQ(lt_os_system("insmod ../x.ko"), 127);
}

TEST_F(HwItems, WifiFileHelpersReadWholeFilesOrNothing) {
  Put("/data/misc/wifi/probe.txt", "MAC: 00:11:22:33:44:55\n");
  // "MAC: " is 5 characters, the address 17 and the newline 1, which makes 23.
  EXPECT_EQ(file_get_size("/data/misc/wifi/probe.txt"), 23);
  EXPECT_EQ(file_get_size("/data/misc/wifi/missing.txt"), 0);

  int fd = lt_os_open("/data/misc/wifi/probe.txt", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  char buf[32] = {};
  EXPECT_EQ(file_read_all(fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "MAC:");
  EXPECT_EQ(file_read_all(fd, buf, 21), 0) << "19 bytes are left: fewer than asked";
  EXPECT_EQ(file_read_all(fd, buf, 0), 0) << "nothing asked, nothing read";
  lt_os_close(fd);

  // A pipe hands the bytes over in pieces: all of them still arrive.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The bytes come in three writes of two, so one read may return fewer than six. The helper has
  // to go on reading until it has the full count.
  std::thread writer([&] {
    for (const char* piece : {"ab", "cd", "ef"}) {
      EXPECT_EQ(write(ends[1], piece, 2), 2);
      std::this_thread::yield();
    }
    close(ends[1]);
  });
  EXPECT_EQ(file_read_all(ends[0], buf, 6), 6);
  writer.join();
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  close(ends[0]);
}

}  // namespace
