// linetest as a program under a fresh device root: a scripted operator session
// through its real channels (input device files, the framebuffer file, the modem
// terminal, the result database) with the items' stand-ins under the root, ended by its pid.
// The golden root menu (testdata/root_menu.png and .draw) is rewritten by running
// this test with LINETEST_UPDATE_GOLDEN=1; look at the picture before keeping it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "linetest/testing/device_root.h"
#include "linetest/testing/fake_modem.h"
#include "linetest/testing/tool_process.h"
#include "linetest/testing/tool_session.h"

namespace {

constexpr int kWaitMs = 20000;  // generous: the tool shares the machine with a parallel test run
constexpr const char* kTouch = "event1";
constexpr const char* kVirtualKeys = "0x01:139:80:830:120:60:0x01:172:240:830:120:60:0x01:158:400:830:120:60\n";

class EndToEnd : public LtToolSession {
 protected:
  EndToEnd()
      : LtToolSession({.program = LINETEST_BIN, .fbshot = LINETEST_FBSHOT_BIN, .testdata = LINETEST_TESTDATA,
                       .wait_ms = kWaitMs}) {}
  void SetUp() override {
    LtToolSession::SetUp();
    if (HasFatalFailure()) return;
    lt_write_props(root_,
                   "ro.modem.w.count=1\n"
                   "ro.build.version.release=4.4.2\n"
                   "ro.build.description=halvex-user 4.4.2 KOT49H 20261221 release-keys\n"
                   "ro.sf.lcd_density=240\n"
                   "ro.hardware=halvex\n");
    lt_write_file(root_.dir + "/proc/version",
                  "Linux version 3.4.67-halvex (builder@line) (gcc version 4.7) #1 SMP PREEMPT\n");
    ASSERT_TRUE(lt_add_input_device(root_, kTouch, "synaptics_dsx",
                                    {{0x35, 0, 1440}, {0x36, 0, 2400}}, kVirtualKeys));
    lt_modem_script(&modem_, "AT", "\r\nOK\r\n");
    lt_modem_script(&modem_, "AT+SFUN=2", "\r\nOK\r\n");
    lt_modem_script(&modem_, "AT+CGMR", "\r\nHVX_W14.20_MOCOR_P3\r\n\r\nOK\r\n");
    lt_modem_script(&modem_, "AT+SGMR=0,0,3,0", "\r\n+SGMR: BIT0:GSM Pass BIT1:DCS Fail\r\nOK\r\n");
    lt_modem_script(&modem_, "AT+SGMR=0,0,3,1", "\r\n+SGMR: BIT0:W1 Pass\r\nOK\r\n");
  }

  // A finger on the panel at screen (x, y) and off again; then waits until the
  // transcript shows `line` followed by a wait for a key. (The touch press itself
  // may or may not be taken as a key before the lift empties the queue.)
  void Touch(int x, int y, const std::string& line) {
    size_t mark = lt_transcript(root_).size();
    int px = x * 1440 / 480, py = y * 2400 / 800;
    for (auto e : std::vector<std::vector<int>>{{3, 0x2f, 0}, {3, 0x39, 7}, {3, 0x35, px}, {3, 0x36, py},
                                                {1, 330, 1}, {0, 0, 0}, {3, 0x39, -1}, {1, 330, 0}, {0, 0, 0}})
      ASSERT_TRUE(lt_send_event(root_, kTouch, static_cast<uint16_t>(e[0]), static_cast<uint16_t>(e[1]), e[2]));
    struct Arg {
      EndToEnd* self;
      size_t mark;
      const std::string* line;
    } arg{this, mark, &line};
    ASSERT_TRUE(lt_wait_until([](void* a) {
      auto* x = static_cast<Arg*>(a);
      std::vector<std::string> t = lt_transcript(x->self->root_);
      for (size_t i = x->mark; i < t.size(); ++i)
        if (t[i] == *x->line) return std::find(t.begin() + static_cast<long>(i), t.end(), "wait-key") != t.end();
      return false;
    }, &arg, kWaitMs)) << "no " << line;
  }
  // ---- stand-ins under the root ----
  // The radio tools' files, so that every command the background Wi-Fi, Bluetooth
  // and GPS work runs at start succeeds (the HAL modules are not needed for that).
  void RadioTools() {
    Put("/system/etc/gpsconfig.xml", "<glgps/>\n");
    Put("/data/gps/log/gl-0001.txt", "old log");
    Put("/system/etc/wifi/wpa_supplicant.conf", "ctrl_interface=wlan0\nupdate_config=1\n");
    Put("/system/lib/modules/hlvxwl.ko", "module");
    Put("/sys/class/net/wlan0/address", "40:45:da:00:11:22\n");
    Put("/.host/wpa_scan_results.txt", "00:11:22:33:44:55\t2437\t-45\t[WPA2-PSK-CCMP][ESS]\tlinefloor\n");
  }
  // Every descriptor the tool holds names its root (every path is resolved beneath
  // it), a file under it, its terminal or a pipe.
  void ExpectOnlyRootFilesOpen() {
    std::string dir = "/proc/" + std::to_string(tool_.pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[1024];
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      std::string t = target;
      bool ok = t == root_.dir || t.rfind(root_.dir + "/", 0) == 0 || t.rfind("/dev/pts/", 0) == 0 || t.rfind("pipe:", 0) == 0 ||
                t.rfind("anon_inode:", 0) == 0 || t == "/dev/null" || t == out_ + "/linetest.out";
      EXPECT_TRUE(ok) << "fd " << e->d_name << " -> " << t;
    }
    closedir(d);
  }
};

TEST_F(EndToEnd, ScriptedSessionThroughMenusItemsAndVersion) {
  RadioTools();
  ASSERT_NO_FATAL_FAILURE(Start(4));

  // The root menu: draw transcript and picture against the golden files.
  std::vector<std::string> lines = lt_transcript(root_);
  std::string drawn;
  for (const auto& l : lines) drawn += l + "\n";
  ASSERT_NO_FATAL_FAILURE(ExpectGolden("root_menu", drawn, "root menu differs"));
  EXPECT_EQ(lt_read_file(root_.dir + "/.host/tty0.log"), "KDSETMODE KD_GRAPHICS\n");

  // First start: every item stored as not tested.
  for (const char* name : {"TEST_LCD", "TEST_VB_BL", "TEST_KEY", "TEST_GPS"}) EXPECT_EQ(DbValue(name), 0) << name;

  // Volume keys move the highlight and wrap; power selects.
  size_t mark = lt_transcript(root_).size();
  Key(114);
  Key(115);
  Key(115);  // from the first row up to "< shutdown"
  std::vector<std::string> all = lt_transcript(root_);
  std::vector<std::string> moved(all.begin() + static_cast<long>(mark), all.end());
  EXPECT_EQ(lt_count_lines(moved, "fill 0 105 480 141 #c98fb6ff"), 1);  // band on row 3
  EXPECT_EQ(lt_count_lines(moved, "fill 0 245 480 281 #c98fb6ff"), 1);  // band on row 7
  EXPECT_EQ(lt_count_lines(moved, "text 0 279 #11090eff \"< shutdown\""), 1);
  Key(114);
  Key(114);
  mark = lt_transcript(root_).size();
  Key(116);  // "> phone single test item"
  EXPECT_NE(Texts(mark).find("\"* phone test item \""), std::string::npos);

  // The display passed through the touch panel's "menu" key.
  Key(116);
  Touch(80, 830, "text 0 104 #11090eff \"> test lcd\"");  // back in the menu on that row
  EXPECT_EQ(DbValue("TEST_LCD"), 2);
  // Vibration and lights left with back: nothing stored, and the menu reopens on
  // the item just run; then failed with the home key.
  Key(114);
  Key(116);
  mark = lt_transcript(root_).size();
  Key(158);
  EXPECT_EQ(DbValue("TEST_VB_BL"), 0);
  EXPECT_NE(Texts(mark).find("text 0 139 #11090eff \"> test vibration&backlight\""), std::string::npos)
      << Texts(mark);
  Key(116);
  Key(172);
  EXPECT_EQ(DbValue("TEST_VB_BL"), 1);
  // The key test passes once each of its six keys came, the menu, back and home
  // keys from the touch panel's virtual keys.
  Key(114);
  mark = lt_transcript(root_).size();
  Key(116);
  EXPECT_NE(Texts(mark).find("\"please click the following\""), std::string::npos) << Texts(mark);
  Key(114);
  Key(115);
  Key(116);
  Touch(80, 830, "text 0 244 #00ff00ff \"menu\"");
  Touch(400, 830, "text 0 279 #00ff00ff \"back\"");
  Touch(240, 830, "text 0 174 #11090eff \"> test key\"");  // the last key ends it, back on its row
  EXPECT_NE(Texts(mark).find("#00ff00ff \"passed!\""), std::string::npos) << Texts(mark);
  EXPECT_EQ(DbValue("TEST_KEY"), 2);

  // Back to the root menu, which reopens on its last row; then the version screen.
  Key(158);
  ASSERT_TRUE(lt_modem_wait_for(&modem_, "AT+SGMR=0,0,3,1", kWaitMs));
  Key(114);
  Key(114);
  mark = lt_transcript(root_).size();
  Key(116);
  std::string version = Texts(mark);
  EXPECT_NE(version.find("\"=== phone software version ===\""), std::string::npos) << version;
  EXPECT_NE(version.find("text 0 139 #ffffffff \"Android 4.4.2\""), std::string::npos);
  EXPECT_NE(version.find("text 0 209 #ffffffff \"halvex-user 4.4.2 KOT49H 2\""), std::string::npos);
  EXPECT_NE(version.find("\"Linux version 3.4.67-halve\""), std::string::npos);
  EXPECT_NE(version.find("#ffffffff \"HVX_W14.20_MOCOR_P3\""), std::string::npos) << version;
  EXPECT_EQ(Screenshot(out_ + "/version.png"), 0);
  Key(330);  // any key, a touch press too, leaves the version screen

  // The modem saw exactly the start-up commands, in order.
  EXPECT_EQ(lt_modem_received(&modem_),
            (std::vector<std::string>{"AT", "AT+SFUN=2", "AT+CGMR", "AT+SGMR=0,0,3,0", "AT+SGMR=0,0,3,1"}));

  // Nothing outside the root: no open file elsewhere, nothing written beside it.
  ASSERT_TRUE(WaitForOutput("==== eng_bt_wifi_end ====")) << Output();
  ASSERT_TRUE(WaitForOutput("test_gps_open gps ")) << Output();
  ExpectOnlyRootFilesOpen();
  EXPECT_EQ(lt_list_tree(root_.parent).front(), "root");
  for (const auto& p : lt_list_tree(root_.parent)) EXPECT_EQ(p.rfind("root", 0), 0u) << p;
  // The shell stand-in fails (127) any command with a path it cannot place under the
  // root; with the radio tools in place every command, the database's and the
  // background Wi-Fi, Bluetooth and GPS ones, succeeds and acted under the root.
  // The one exception: the Wi-Fi driver is unloaded before it is first loaded,
  // which fails as nothing is loaded yet.
  std::string shell = lt_read_file(root_.dir + "/.host/shell.log");
  EXPECT_EQ(shell.find("engtest.db"), std::string::npos) << shell;  // created with its mode
  std::vector<std::string> failed;
  int commands = 0;
  for (size_t at = 0, end; (end = shell.find(" => ", at)) != std::string::npos; at = shell.find('\n', end) + 1) {
    ++commands;
    if (shell.compare(end, 6, " => 0\n") != 0) failed.push_back(shell.substr(at, shell.find('\n', end) - at));
  }
  EXPECT_GT(commands, 20) << shell;
  EXPECT_EQ(failed, std::vector<std::string>{"rmmod hlvxwl => 1"}) << shell;
  EXPECT_LT(shell.find("rmmod hlvxwl => 1\n"), shell.find("insmod /system/lib/modules/hlvxwl.ko => 0\n")) << shell;
  for (const char* cmd : {"mkdir /data/misc/wifi => 0", "rm -f /data/misc/bluedroid/bt_config.xml => 0",
                          "> /data/gps_outdirfile.txt => 0"})
    EXPECT_NE(shell.find(cmd), std::string::npos) << cmd << "\n" << shell;
  struct stat st;
  ASSERT_EQ(stat((root_.dir + "/productinfo/engtest.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(stat((root_.dir + "/data/misc/wifi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(lt_read_file(root_.dir + "/data/misc/wifi/fwpath"), "sta_mode\n");
  EXPECT_FALSE(lt_file_exists(root_.dir + "/data/gps/log/gl-0001.txt"));
  EXPECT_TRUE(lt_file_exists(root_.dir + "/data/gps_outdirfile.txt"));

  // The harness ends it by its pid.
  ASSERT_TRUE(lt_tool_running(&tool_));
  int status = lt_tool_stop(&tool_);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(EndToEnd, AutomaticTestReportAndCalibrationScreens) {
  // Stand-ins that make every verdict certain: a USB charger, the sensor with all
  // three axes, the modem's loopback and SIM answers, an SD card; no camera
  // library, no headset, no radio tools or modules.
  Put("/sys/class/power_supply/battery/real_time_voltage", "4012\n");
  Put("/sys/class/power_supply/battery/charger_voltage", "5050\n");
  Put("/sys/class/power_supply/battery/real_time_current", "450\n");
  Put("/sys/class/power_supply/usb/online", "1\n");
  Put("/sys/class/power_supply/ac/online", "0\n");
  Put("/dev/lis3dh_acc", "");
  Put("/.host/lis3dh_acc.conf", "info LIS3DH rev 2\naxes 111\n");
  Put("/dev/block/mmcblk1p1", "");
  mkdir((root_.dir + "/sdcard").c_str(), 0755);
  for (const char* cmd : {"AT+SPVLOOP=0,0,0,0,0,0", "AT+SPVLOOP=1,1,8,2,3,0"})
    lt_modem_script(&modem_, cmd, "\r\nOK\r\n");
  lt_modem_script(&modem_, "AT+EUICC?", "\r\n+EUICC: 0,0,1\r\n\r\nOK\r\n");
  ASSERT_NO_FATAL_FAILURE(Start(4));
  ASSERT_TRUE(lt_modem_wait_for(&modem_, "AT+SGMR=0,0,3,1", kWaitMs));

  // The automatic test runs the eleven items that need the operator, in order
  // (each title after the one before), and never the five background ones.
  struct step {
    const char* title;
    std::vector<int> keys;  // the operator's keys once the item waits (none: it ends by itself)
  };
  const step steps[] = {
      {"\"> test lcd\"", {139}},
      {"\"> test vibration&backlight\"", {172}},
      {"\"> test key\"", {114, 115, 116, 139, 158, 172}},
      {"\"> test front camera\"", {}},  // no camera library: fails by itself
      {"\"> test back camera\"", {}},
      {"\"> test phone loopback\"", {139}},
      {"\"> test receiver\"", {172}},
      {"\"> test charge\"", {}},  // passes by itself on the USB charger's readings
      {"\"> test headset\"", {158}},
      {"\"> test FM\"", {}},  // no headset: fails by itself
      {"\"> test gsensor\"", {139}},
  };
  size_t mark = lt_transcript(root_).size();
  Send(116);
  size_t at = mark;
  for (const step& s : steps) {
    long title = WaitLine(s.title, at, false);
    ASSERT_GE(title, 0) << "no " << s.title << " after line " << at << "\n" << Texts(mark);
    at = static_cast<size_t>(title) + 1;
    if (s.keys.empty()) continue;
    ASSERT_GE(WaitLine("wait-key", at, false), 0) << s.title << " never waited";
    for (size_t k = 0; k + 1 < s.keys.size(); ++k) Key(s.keys[k]);
    Send(s.keys.back());
  }
  long results = WaitLine("\"> test results\"", at, false);
  ASSERT_GE(results, 0) << Texts(mark);
  ASSERT_GE(WaitLine("\"press any key to continue\"", static_cast<size_t>(results), true), 0)
      << Texts(static_cast<size_t>(results));
  std::string texts = Texts(mark);
  for (const char* title : {"\"> test sdcard\"", "\"> test sim card\"", "\"> test bluetooth\"",
                            "\"HalveX WIFI Test....\"", "\"> test gps\""})
    EXPECT_EQ(texts.find(title), std::string::npos) << title;
  // Background results, in the order SD card, SIM, Wi-Fi, Bluetooth, GPS.
  const std::string want_results = "text 0 139 #00ff00ff \" test sdcard: success\"\n"
                                   "text 0 174 #00ff00ff \" test sim card: success\"\n"
                                   "text 0 209 #ff0000ff \" test Wi-Fi: fail\"\n"
                                   "text 0 244 #ff0000ff \" test bluetooth: fail\"\n"
                                   "text 0 279 #ff0000ff \" test gps: fail\"\n"
                                   "text 0 349 #ffffffff \"press any key to continue\"\n";
  texts = Texts(static_cast<size_t>(results));
  EXPECT_NE(texts.find(want_results), std::string::npos) << texts;
  // Stored: pass 2, fail 1, left with back 0 (nothing stored).
  const std::vector<std::pair<const char*, int>> stored = {
      {"TEST_LCD", 2},      {"TEST_VB_BL", 1},  {"TEST_KEY", 2},     {"TEST_FCAMERA", 1},
      {"TEST_BCAMERA", 1},  {"TEST_PHONE_LOOPBACK", 2}, {"TEST_RECEIVER", 1}, {"TEST_CHARGE", 2},
      {"TEST_SDCARD", 2},   {"TEST_SIMCARD", 2}, {"TEST_HEADSET", 0}, {"TEST_FM", 1},
      {"TEST_GSENSOR", 2},  {"TEST_BT", 1},     {"TEST_WIFI", 1},    {"TEST_GPS", 1}};
  for (const auto& [name, value] : stored) EXPECT_EQ(DbValue(name), value) << name;
  Key(330);  // skipped: touch presses do not leave the results
  Key(114);  // any other key does

  // The report shows each stored verdict in its colour.
  Key(114);
  Key(114);
  mark = lt_transcript(root_).size();
  Key(116);
  texts = Texts(mark);
  // Success green, fail red, not stored (NA) white; long rows wrap.
  const std::string want_report = "text 0 104 #00ff00ff \" test lcd: success\"\n"
                                  "text 0 139 #ff0000ff \" test vibration&backlight:\"\n"
                                  "text 0 174 #ff0000ff \" fail\"\n"
                                  "text 0 209 #00ff00ff \" test key: success\"\n"
                                  "text 0 244 #ff0000ff \" test front camera: fail\"\n"
                                  "text 0 279 #ff0000ff \" test back camera: fail\"\n"
                                  "text 0 314 #00ff00ff \" test phone loopback: succ\"\n"
                                  "text 0 349 #00ff00ff \"ess\"\n"
                                  "text 0 384 #ff0000ff \" test receiver: fail\"\n"
                                  "text 0 419 #00ff00ff \" test charge: success\"\n"
                                  "text 0 454 #00ff00ff \" test sdcard: success\"\n"
                                  "text 0 489 #00ff00ff \" test sim card: success\"\n"
                                  "text 0 524 #ffffffff \" test headset: NA\"\n"
                                  "text 0 559 #ff0000ff \" test FM: fail\"\n"
                                  "text 0 594 #00ff00ff \" test gsensor: success\"\n"
                                  "text 0 629 #ff0000ff \" test bluetooth: fail\"\n"
                                  "text 0 664 #ff0000ff \" test Wi-Fi: fail\"\n"
                                  "text 0 699 #ff0000ff \" test gps: fail\"\n";
  EXPECT_NE(texts.find(want_report), std::string::npos) << texts;
  Key(139);

  // Calibration: GSM segments coloured by their verdict, WCDMA all white.
  Key(114);
  Key(114);
  mark = lt_transcript(root_).size();
  Key(116);
  texts = Texts(mark);
  EXPECT_NE(texts.find("#00ff00ff \"GSM Pass \""), std::string::npos) << texts;
  EXPECT_NE(texts.find("#ff0000ff \"DCS Fail\""), std::string::npos) << texts;
  mark = lt_transcript(root_).size();
  Key(139);
  texts = Texts(mark);
  EXPECT_NE(texts.find("#ffffffff \"W1 Pass\""), std::string::npos) << texts;
  Key(139);

  // Shutdown flushes and asks for power-off; off the phone that is only recorded.
  Key(114);
  Key(116);
  EXPECT_EQ(lt_read_file(root_.dir + "/.host/power.log"), "power-off\n");
  EXPECT_TRUE(lt_tool_running(&tool_));
}

}  // namespace
