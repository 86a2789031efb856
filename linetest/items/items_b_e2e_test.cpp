// The radio items (Bluetooth, Wi-Fi, GPS), the log capture and the automatic test,
// end to end: linetest as a program under a fresh device root with the stand-in
// HAL modules linked into "/system/lib/hw/", the radio shell tools scripted
// through "<root>/.host/", keys through the input device file. Each case has a time
// limit. The golden results screen (testdata/auto_results.png and .draw) is
// rewritten with LINETEST_UPDATE_GOLDEN=1; look at the picture before keeping it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "linetest/testing/device_root.h"
#include "linetest/testing/fake_modem.h"
#include "linetest/testing/tool_process.h"
#include "linetest/testing/tool_session.h"

namespace {

constexpr int kWaitMs = 30000;  // real ms; generous: the tool shares the machine with a parallel run
constexpr int kRowBt = 13;
constexpr int kRowWifi = 14;
constexpr int kRowGps = 15;
constexpr const char* kScanResults =
    "00:11:22:33:44:55\t2437\t-45\t[WPA2-PSK-CCMP][ESS]\tlinefloor\n"
    "66:77:88:99:aa:bb\t5180\t-61\t[ESS]\tguest\n";

class RadioRun;
using Step = void (*)(RadioRun*);

struct radio_case {
  const char* name;
  int row;          // single-item menu row
  int verdict;      // the item's test_result (-1: the GPS could not be started)
  int stored;       // TEST_* value in the database afterwards
  const char* text;  // a line the item's screen shows ("" none)
  Step setup;       // before the tool starts
  Step act;         // once the item was chosen (nullptr: nothing)
};

void PrintTo(const radio_case& c, std::ostream* os) { *os << c.name; }

class RadioRun : public LtToolSession, public ::testing::WithParamInterface<radio_case> {
 public:
  RadioRun()
      : LtToolSession({.program = LINETEST_BIN, .fbshot = LINETEST_FBSHOT_BIN, .testdata = LINETEST_TESTDATA,
                       .wait_ms = kWaitMs}) {}
  void SetUp() override {
    LtToolSession::SetUp();
    if (HasFatalFailure()) return;
    lt_write_props(root_, "ro.modem.w.count=1\nro.hardware=halvex\n");
    lt_modem_script(&modem_, "AT", "\r\nOK\r\n");
  }

  // Files the tool may read while it runs are written whole.
  void Put(const std::string& p, const std::string& text) { PutWhole(p, text); }
  void Host(const std::string& name, const std::string& text) { Put("/.host/" + name, text); }
  void Module(const char* id, const char* built) {
    mkdir(Path("/system/lib").c_str(), 0755);
    mkdir(Path("/system/lib/hw").c_str(), 0755);
    ASSERT_EQ(symlink(built, Path(std::string("/system/lib/hw/") + id + ".default.so").c_str()), 0);
  }
  void Radios() {
    Module("gps", LT_HAL_GPS_MODULE);
    Module("bluetooth", LT_HAL_BT_MODULE);
    Put("/system/etc/gpsconfig.xml", "<glgps/>\n");
  }
  void WifiTools() {
    Put("/system/etc/wifi/wpa_supplicant.conf", "ctrl_interface=wlan0\nupdate_config=1\n");
    Put("/system/lib/modules/hlvxwl.ko", "module");
    Put("/sys/class/net/wlan0/address", "40:45:da:00:11:22\n");
    Host("wpa_scan_results.txt", kScanResults);
  }

  bool Gone(const std::string& host) {
    std::string p = Path("/.host/" + host);
    return WaitFor([](LtToolSession*, const void* a) { return !lt_file_exists(*static_cast<const std::string*>(a)); },
                   &p);
  }
  // The row is written just after the verdict is logged.
  bool WaitForDb(const char* name, int value) {
    struct A {
      const char* name;
      int value;
    } a{name, value};
    return WaitFor([](LtToolSession* s, const void* p) {
      auto* x = static_cast<const A*>(p);
      return s->DbValue(x->name) == x->value;
    }, &a);
  }
  // Background work started at start has ended: the Wi-Fi scan and Bluetooth sequence, the GPS open.
  void BackgroundDone() {
    ASSERT_TRUE(WaitForOutput("==== eng_bt_wifi_end ====")) << Output();
    ASSERT_TRUE(WaitForOutput("test_gps_open gps open")) << Output();
  }
  // From the root menu into the single-item menu and onto row (upwards, wrapping).
  void ToItem(int row) {
    Key(114);
    Key(116);
    for (int i = 0; i < kTestRows - row; ++i) Key(115);
  }
  static constexpr int kTestRows = 17;
  static int64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

const radio_case kCases[] = {
    // Bluetooth.
    {.name = "BluetoothPassesOnADeviceFound", .row = kRowBt, .verdict = 2, .stored = 2,
     .text = "#00ff00ff \"passed!\"",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->Host("bt.script", "device * 11:22:33:44:55:66 line headset\n");
     },
     .act = nullptr},
    {.name = "BluetoothFailsWithoutDevices", .row = kRowBt, .verdict = 1, .stored = 1,
     .text = "text 0 139 #ffffffff \"00:",  // no address file: a made-up local address
     .setup = [](RadioRun* r) { r->Radios(); }, .act = nullptr},
    {.name = "BluetoothFailsOnDevicesLeftFromTheBackgroundScan", .row = kRowBt, .verdict = 1, .stored = 1,
     .text = "#ff0000ff \"failed!\"",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->Host("bt.script", "device 1 11:22:33:44:55:66 gone since start\n");  // the background's first run only
     },
     .act = nullptr},
    {.name = "BluetoothPassesOnADeviceOfTheSecondDiscoveryRun", .row = kRowBt, .verdict = 2, .stored = 2,
     .text = "#00ff00ff \"77:22:33:44:55:66 :\"",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->Host("bt.script", "device 4 77:22:33:44:55:66 late phone\n");  // the item's second run
     },
     .act = nullptr},
    {.name = "BluetoothEndsWhenTheStackNeverReportsTheAdapterOn", .row = kRowBt, .verdict = 1, .stored = 1,
     .text = "#ff0000ff \"failed!\"",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->Host("bt.script", "mute on\ndevice * 11:22:33:44:55:66 never seen\n");
     },
     .act = nullptr},
    {.name = "BluetoothEndsWhenADiscoveryNeverStops", .row = kRowBt, .verdict = 2, .stored = 2,
     .text = "#00ff00ff \"passed!\"",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->Host("bt.script", "mute stop\ndevice * 11:22:33:44:55:66 first run only\n");
     },
     .act = nullptr},
    {.name = "BluetoothFailsWithoutItsModule", .row = kRowBt, .verdict = 1, .stored = 1,
     .text = "#ff0000ff \"failed!\"", .setup = [](RadioRun* r) { r->Module("gps", LT_HAL_GPS_MODULE); }, .act = nullptr},
    // Wi-Fi.
    {.name = "WifiPassesOnAScanWithAccessPoints", .row = kRowWifi, .verdict = 2, .stored = 2,
     .text = "#ffffffff \"WIFI PASS...\"",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->WifiTools();
     },
     .act = nullptr},
    {.name = "WifiFailsWhenNoScanReturnsResults", .row = kRowWifi, .verdict = 1, .stored = 1,
     .text = "#ffffffff \"WIFI Test Error!!\"",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->WifiTools();
       r->Host("wpa_cli.script", "results_from 1000\n");
     },
     .act = nullptr},
    {.name = "WifiFailsWithoutItsConfiguration", .row = kRowWifi, .verdict = 1, .stored = 1,
     .text = "#ffffffff \"WIFI Test Error!!\"",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->WifiTools();
       unlink(r->Path("/system/etc/wifi/wpa_supplicant.conf").c_str());
     },
     .act = nullptr},
    {.name = "WifiFailsWhenTheScanFileCannotBeParsed", .row = kRowWifi, .verdict = 1, .stored = 1,
     .text = "#ffffffff \"WIFI Test Error!!\"",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->WifiTools();
       std::string huge;
       while (huge.size() < 70 * 1024) huge += "00:11:22:33:44:55\t2437\t-45\t[ESS]\tfloor\n";
       r->Host("wpa_scan_results.txt", huge);
     },
     .act = nullptr},
    // GPS.
    {.name = "GpsPassesAtOnceOnSatellitesSeenBeforeTheItem", .row = kRowGps, .verdict = 2, .stored = 2,
     .text = "#ffffffff \"passed!\"",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->Host("gps.sv", "sv 4\n");
     },
     .act = nullptr},
    {.name = "GpsPassesOnSatellitesReportedWhileItStarts", .row = kRowGps, .verdict = 2, .stored = 2,
     .text = "#ffffffff \"passed!\"",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->Host("gps.script", "start-sv 5\n");
     },
     .act = nullptr},
    {.name = "GpsPassesOnSatellitesDuringTheSearch", .row = kRowGps, .verdict = 2, .stored = 2,
     .text = "#ffffffff \"passed!\"",
     .setup = [](RadioRun* r) { r->Radios(); },
     .act = [](RadioRun* r) {
       ASSERT_TRUE(r->WaitForText("\"Scaning..., ")) << r->Texts(0);
       r->Host("gps.sv", "sv 3\n");
     }},
    {.name = "GpsFailsWhenNoSatelliteComesInThirtySeconds", .row = kRowGps, .verdict = 1, .stored = 1,
     .text = "#ffffffff \"failed!\"", .setup = [](RadioRun* r) { r->Radios(); }, .act = nullptr},
    {.name = "GpsLeftWithBackKeepsTheStoredResult", .row = kRowGps, .verdict = 0, .stored = 0,
     .text = "\"Scaning..., ",
     .setup = [](RadioRun* r) { r->Radios(); },
     .act = [](RadioRun* r) {
       ASSERT_TRUE(r->WaitForText("\"Scaning..., ")) << r->Texts(0);
       r->Send(158);
     }},
    {.name = "GpsCannotStartWithoutItsModule", .row = kRowGps, .verdict = -1, .stored = 0, .text = "",
     .setup = [](RadioRun* r) { r->Module("bluetooth", LT_HAL_BT_MODULE); }, .act = nullptr},
    {.name = "GpsCannotStartWhenTheDaemonCannotRun", .row = kRowGps, .verdict = -1, .stored = 0, .text = "",
     .setup = [](RadioRun* r) {
       r->Radios();
       r->Host("glgps.script", "status -1\n");
     },
     .act = nullptr},
};

TEST_P(RadioRun, ItemReachesItsVerdict) {
  const radio_case& c = GetParam();
  c.setup(this);
  if (HasFatalFailure()) return;
  // A slow scale for the GPS's thirty seconds when satellites are fed while it searches.
  Start(c.row == kRowGps && c.act ? 4 : 20);
  BackgroundDone();
  if (HasFatalFailure()) return;
  ToItem(c.row);
  size_t mark = lt_transcript(root_).size();
  Send(116);
  if (c.act) c.act(this);
  if (HasFatalFailure()) return;
  const std::string done = "[show_phone_test_menu] result=" + std::to_string(c.verdict) + ",";
  ASSERT_TRUE(WaitForOutput(done)) << Output();
  const char* name = c.row == kRowBt ? "TEST_BT" : c.row == kRowWifi ? "TEST_WIFI" : "TEST_GPS";
  EXPECT_TRUE(WaitForDb(name, c.stored)) << name << " = " << DbValue(name);
  if (*c.text) {
    EXPECT_NE(Texts(mark).find(c.text), std::string::npos) << Texts(mark);
  }
}

INSTANTIATE_TEST_SUITE_P(Radio, RadioRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<radio_case>& i) { return std::string(i.param.name); });

// The screens and records the radio items leave, beyond their verdicts.
class RadioDetails : public RadioRun {};

TEST_F(RadioDetails, WifiShowsTheHeaderAndAccessPointsWithoutFlagsInModesNobodyElseCanWrite) {
  Radios();
  WifiTools();
  std::string many = kScanResults;
  for (int i = 3; i <= 10; ++i) many += "02:00:00:00:00:0" + std::to_string(i - 1) + "\t2412\t-70\t[ESS]\tap" + std::to_string(i) + "\n";
  Host("wpa_scan_results.txt", many);
  Start(20);
  BackgroundDone();
  ToItem(kRowWifi);
  size_t mark = lt_transcript(root_).size();
  Send(116);
  ASSERT_TRUE(WaitForOutput("[show_phone_test_menu] result=2,")) << Output();
  std::string t = Texts(mark);
  for (const char* word : {"\"bssid\"", "\"freq\"", "\"signal\"", "\"ssid\"", "\"00:11:22:33:44:55\"", "\"linefloor\"",
                           "\"MAC: 40:45:da:00:11:22\""})
    EXPECT_NE(t.find(word), std::string::npos) << word << "\n" << t;
  EXPECT_EQ(t.find("[ESS]"), std::string::npos) << t;
  // Ten lines reach the table: the address line, the header and eight access points (up to 02:..:07).
  EXPECT_NE(t.find("\"02:00:00:00:00:07\""), std::string::npos) << t;
  EXPECT_EQ(t.find("\"02:00:00:00:00:08\""), std::string::npos) << t;
  struct stat st;
  ASSERT_EQ(lstat(Path("/data/misc/wifi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  ASSERT_EQ(lstat(Path("/data/misc/wifi/sockets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u) << "the sockets directory lost its search permission";
  ASSERT_EQ(lstat(Path("/data/misc/wifi/fwpath").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  ASSERT_EQ(lstat(Path("/data/misc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);
  EXPECT_FALSE(lt_file_exists(Path("/data/misc/wifi/wifi_test.txt")));  // removed after each scan
  EXPECT_EQ(lt_read_file(Path("/data/misc/wifi/fwpath")), "sta_mode\n");
  EXPECT_NE(lt_read_file(Path("/.host/shell.log")).find("wpa_cli -iwlan0 -p/data/misc/wifi/sockets terminate => 0"),
            std::string::npos);
}

// Links planted at the folders the radio items clean up, prepare and record into
// point out of the root: the whole run (background Bluetooth, Wi-Fi and GPS, then
// the Wi-Fi item and its stored result) leaves what they point to as it was.
TEST_F(RadioDetails, LinksOutOfTheRootLeaveWhatTheyPointToUntouched) {
  Radios();
  WifiTools();
  const std::string outside = root_.parent + "/outside";
  for (const char* d : {"/vl/sub", "/log", "/misc/bluedroid", "/misc/wifi", "/productinfo"})
    ASSERT_EQ(system(("mkdir -p '" + outside + d + "'").c_str()), 0);
  for (const char* f : {"/vl/sub/a", "/log/gl-0001.txt", "/misc/bluedroid/bt_config.xml", "/misc/wifi/fwpath",
                        "/productinfo/engtest.db"})
    ASSERT_TRUE(lt_write_file(outside + f, "hello"));
  ASSERT_EQ(system(("rm -rf '" + Path("/productinfo") + "'").c_str()), 0);
  mkdir(Path("/data/gps").c_str(), 0755);
  for (const auto& [at, to] : {std::pair<const char*, const char*>{"/data/vl", "/vl"}, {"/data/gps/log", "/log"},
                               {"/data/misc", "/misc"}, {"/productinfo", "/productinfo"}})
    ASSERT_EQ(symlink((outside + to).c_str(), Path(at).c_str()), 0) << at;
  const auto before = lt_tree_state(outside);
  Start(20);
  BackgroundDone();
  ToItem(kRowWifi);
  Send(116);
  ASSERT_TRUE(WaitForOutput("[show_phone_test_menu] result=")) << Output();
  ASSERT_TRUE(WaitForOutput("eng_sql_factorytest_set")) << Output();  // its result stored, or refused
  lt_tool_stop(&tool_);
  EXPECT_EQ(lt_tree_state(outside), before);
}

TEST_F(RadioDetails, BluetoothListsEachDeviceOnceAndShowsFiveOfSix) {
  Radios();
  std::string script;
  for (int i = 1; i <= 6; ++i) script += "device * 11:22:33:44:55:6" + std::to_string(i) + " unit " + std::to_string(i) + "\n";
  script += "device * 11:22:33:44:55:61 unit 1 again\n";
  Host("bt.script", script);
  Put("/data/misc/bluedroid/btmac.txt", "40:45:DA:12:34:56");
  Put("/data/misc/bluedroid/bt_config.xml", "<stale/>");
  Start(20);
  BackgroundDone();
  EXPECT_FALSE(lt_file_exists(Path("/data/misc/bluedroid/bt_config.xml")));
  ToItem(kRowBt);
  size_t mark = lt_transcript(root_).size();
  Send(116);
  ASSERT_TRUE(WaitForOutput("[show_phone_test_menu] result=2,")) << Output();
  std::string t = Texts(mark);
  EXPECT_NE(t.find("\"40:45:DA:12:34:56\""), std::string::npos) << t;
  EXPECT_NE(t.find("\"11:22:33:44:55:65 :\""), std::string::npos) << t;
  EXPECT_EQ(t.find("\"11:22:33:44:55:66 :\""), std::string::npos) << t;
  EXPECT_NE(t.find("\"... ...\""), std::string::npos) << t;
  EXPECT_EQ(lt_count_lines(lt_transcript(root_), "text 0 174 #00ff00ff \"11:22:33:44:55:61 :\""), 1);
  // Every new device cancels the discovery it came in; each sequence runs two.
  std::string hal = lt_read_file(Path("/.host/bt_hal.log"));
  EXPECT_NE(hal.find("start_discovery 4\n"), std::string::npos) << hal;
  EXPECT_NE(hal.find("cancel_discovery\n"), std::string::npos) << hal;
}

// A sequence that fails part-way leaves the stack cleaned up, so the next one can
// initialise it again; the stand-in refuses (and records) a second init. hal holds
// the background sequence's calls, then the item's.
void BluetoothFailsAndCleansUp(RadioRun* r, const char* script, const char* hal) {
  r->Radios();
  r->Host("bt.script", script);
  r->Start(20);
  r->BackgroundDone();
  r->ToItem(kRowBt);
  r->Send(116);
  ASSERT_TRUE(r->WaitForOutput("[show_phone_test_menu] result=1,")) << r->Output();
  EXPECT_EQ(lt_read_file(r->Path("/.host/bt_hal.log")), hal);
}

TEST_F(RadioDetails, BluetoothCleansUpAfterAFailedEnable) {
  BluetoothFailsAndCleansUp(this, "enable 1\n", "init\nenable\ncleanup\ninit\nenable\ncleanup\n");
}

TEST_F(RadioDetails, BluetoothEndsAtOnceWhenTheStackRefusesADiscovery) {
  BluetoothFailsAndCleansUp(
      this, "start_discovery 1\n",
      "init\nenable\nstart_discovery 1\ndisable\ncleanup\ninit\nenable\nstart_discovery 2\ndisable\ncleanup\n");
}

TEST_F(RadioDetails, BluetoothCleansUpWhenTheStackRefusesToDisable) {
  BluetoothFailsAndCleansUp(this, "disable 1\n",
                            "init\nenable\nstart_discovery 1\nstart_discovery 2\ndisable\ncleanup\n"
                            "init\nenable\nstart_discovery 3\nstart_discovery 4\ndisable\ncleanup\n");
}

// The item chosen while the background sequence is still discovering waits for it:
// both would use one semaphore, one sequence number and one initialised stack.
TEST_F(RadioDetails, BluetoothItemWaitsForTheBackgroundSequence) {
  Radios();
  Host("bt.script", "wait_for bt.go\ndevice * 11:22:33:44:55:66 line headset\n");
  Start(20);
  ASSERT_TRUE(WaitFor([](LtToolSession* s, const void*) {
    return lt_read_file(static_cast<RadioRun*>(s)->Path("/.host/bt_hal.log")).find("start_discovery 1") !=
           std::string::npos;
  }, nullptr)) << Output();
  ToItem(kRowBt);
  Send(116);
  ASSERT_TRUE(WaitForOutput("mmi_bt: waiting for the running sequence")) << Output();
  Host("bt.go", "");
  ASSERT_TRUE(WaitForOutput("[show_phone_test_menu] result=2,")) << Output();
  std::string hal = lt_read_file(Path("/.host/bt_hal.log"));
  EXPECT_EQ(hal.find("double init"), std::string::npos) << hal;
  EXPECT_LT(hal.find("cleanup\n"), hal.find("start_discovery 3\n")) << hal;
}

// The item chosen while the background open is still in the module's init does not
// drive the module from a second thread; it finds the GPS open.
TEST_F(RadioDetails, GpsItemWaitsForTheBackgroundOpen) {
  Radios();
  Host("gps.script", "wait_for gps.go\n");
  Start(20);
  ASSERT_TRUE(WaitFor([](LtToolSession* s, const void*) {
    return lt_read_file(static_cast<RadioRun*>(s)->Path("/.host/gps_hal.log")).find("init") != std::string::npos;
  }, nullptr)) << Output();
  ToItem(kRowGps);
  Send(116);
  ASSERT_TRUE(WaitForOutput("gpsOpen waiting for the running open")) << Output();
  Host("gps.go", "");
  ASSERT_TRUE(WaitForOutput("[show_phone_test_menu] result=1,")) << Output();
  EXPECT_EQ(lt_read_file(Path("/.host/gps_hal.log")), "cleanup\ninit\nstart\nstop\ncleanup\n");
}

// A scan chosen while the background scan runs starts after it ended, not inside it.
TEST_F(RadioDetails, WifiItemWaitsForTheBackgroundScan) {
  Radios();
  WifiTools();
  Host("wpa_cli.script", "wait_for wifi.go\n");
  Start(4);  // the held scan waits a minute of tool time: long enough to choose the item
  ASSERT_TRUE(WaitFor([](LtToolSession* s, const void*) {
    // The supplicant runs: the scan is next, and it is held (a command is logged when it ends).
    return lt_file_exists(static_cast<RadioRun*>(s)->Path("/.host/wpa_supplicant.running"));
  }, nullptr)) << Output();
  ToItem(kRowWifi);
  Send(116);
  ASSERT_TRUE(WaitForOutput("MMI wifi: waiting for the running scan")) << Output();
  Host("wifi.go", "");
  ASSERT_TRUE(WaitForOutput("[show_phone_test_menu] result=2,")) << Output();
  std::string shell = lt_read_file(Path("/.host/shell.log"));
  size_t first_end = shell.find("sockets terminate => 0\n");
  ASSERT_NE(first_end, std::string::npos) << shell;
  EXPECT_LT(first_end, shell.find("mkdir /data/misc/wifi =>", shell.find("mkdir /data/misc/wifi =>") + 1)) << shell;
}

TEST_F(RadioDetails, GpsStartsColdAndHoldsTheWakeLockWhileStarted) {
  Radios();
  Put("/data/vl/online/lastpos", "stale");
  Put("/data/gps/log/gl-0001.txt", "old log");
  Start(20);
  BackgroundDone();
  EXPECT_FALSE(lt_file_exists(Path("/data/vl")));
  EXPECT_FALSE(lt_file_exists(Path("/data/gps/log/gl-0001.txt")));
  EXPECT_TRUE(lt_file_exists(Path("/data/gps/log")));
  EXPECT_EQ(lt_read_file(Path("/data/gps_outdirfile.txt")), "glgps Factory_High_SNR done\n");
  EXPECT_EQ(lt_read_file(Path("/.host/wake_lock.log")), "acquire gps_native_test\n");
  ToItem(kRowGps);
  Send(116);
  ASSERT_TRUE(WaitForOutput("[show_phone_test_menu] result=1,")) << Output();
  EXPECT_EQ(lt_read_file(Path("/.host/wake_lock.log")), "acquire gps_native_test\nrelease gps_native_test\n");
  EXPECT_EQ(lt_read_file(Path("/.host/gps_hal.log")), "cleanup\ninit\nstart\nstop\ncleanup\n");
}

TEST_F(RadioDetails, LogCaptureCopiesTheChipLogIntoAFileOnlyItsGroupCanRead) {
  lt_write_props(root_, "ro.modem.w.count=1\nro.modem.wcn.enable=1\nro.modem.wcn.diag=/dev/slog_wcn\n");
  Put("/dev/slog_wcn", "wcn boot\n");
  Start(20);
  const std::string dir = Path("/data/slog/factorytestlog");
  struct Arg {
    std::string dir, want;
  } arg{dir, "wcn boot\n"};
  auto has = [](void* a) {
    auto* x = static_cast<Arg*>(a);
    for (const auto& f : lt_list_tree(x->dir))
      if (lt_read_file(x->dir + "/" + f) == x->want) return true;
    return false;
  };
  ASSERT_TRUE(lt_wait_until(has, &arg, kWaitMs)) << Output();
  FILE* dev = fopen(Path("/dev/slog_wcn").c_str(), "ab");
  ASSERT_NE(dev, nullptr);
  fputs("wcn bt on\n", dev);
  fclose(dev);
  arg.want = "wcn boot\nwcn bt on\n";
  ASSERT_TRUE(lt_wait_until(has, &arg, kWaitMs)) << Output();
  std::vector<std::string> files = lt_list_tree(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("mmi_cp2-20", 0), 0u) << files[0];
  struct stat st;
  ASSERT_EQ(lstat((dir + "/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_NE(Output().find("Init cp2 state is 'enable'."), std::string::npos);
}

TEST_F(RadioDetails, LogCaptureOpensABusyDeviceOnALaterAttempt) {
  lt_write_props(root_, "ro.modem.w.count=1\nro.modem.wcn.enable=1\nro.modem.wcn.diag=/dev/slog_wcn\n");
  Put("/dev/slog_wcn", "late wcn\n");
  Host("busy.slog_wcn", "5\n");  // five attempts of six answered "try again"
  Start(20);
  ASSERT_TRUE(WaitForOutput("test cp2 log state is on")) << Output();
  EXPECT_EQ(lt_read_file(Path("/.host/busy.slog_wcn")), "0\n");
}

TEST_F(RadioDetails, LogCaptureGivesUpOnADeviceBusySixTimes) {
  lt_write_props(root_, "ro.modem.w.count=1\nro.modem.wcn.enable=1\nro.modem.wcn.diag=/dev/slog_wcn\n");
  Put("/dev/slog_wcn", "never copied\n");
  Host("busy.slog_wcn", "6\n");
  Start(20);
  ASSERT_TRUE(WaitForOutput("Unable to open log device '/dev/slog_wcn'.")) << Output();
  EXPECT_EQ(Output().find("test cp2 log state is on"), std::string::npos);
}

TEST_F(RadioDetails, LogCaptureDisabledLeavesOnlyAnEmptyFile) {
  Put("/dev/slog_wcn", "never copied\n");
  lt_write_props(root_, "ro.modem.w.count=1\nro.modem.wcn.diag=/dev/slog_wcn\n");
  Start(20);
  ASSERT_TRUE(WaitForOutput("Init cp2 state is 'disable'.")) << Output();
  const std::string dir = Path("/data/slog/factorytestlog");
  std::vector<std::string> files = lt_list_tree(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(lt_read_file(dir + "/" + files[0]), "");
}

// The automatic test with every radio scripted to pass: the Wi-Fi scan is held
// back until the results screen has drawn the lines before it, so the background
// results are still pending when the automatic test asks for them.
TEST_F(RadioDetails, AutomaticTestWaitsForTheBackgroundResults) {
  Radios();
  WifiTools();
  Host("wpa_cli.script", "wait_for wifi.go\n");
  Host("bt.script", "device * 11:22:33:44:55:66 line headset\n");
  Host("gps.sv", "sv 5\n");
  Start(20);
  ASSERT_TRUE(Gone("gps.sv")) << Output();
  Send(116);  // "> phone auto test"
  // Every item that waits for the operator gets the fail key until the results show.
  const std::string title = "\"> test results\"";
  int answered = 1;
  auto shown = [&] { return Texts(0).find(title) != std::string::npos; };
  for (int64_t start = Now(); !shown() && Now() - start < kWaitMs * 2;) {
    struct A {
      int answered;
      const std::string* title;
    } a{answered, &title};
    WaitFor([](LtToolSession* r, const void* p) {
      auto* x = static_cast<const A*>(p);
      return r->Waits() > x->answered || r->Texts(0).find(*x->title) != std::string::npos;
    }, &a);
    if (shown()) break;
    answered = Waits();
    Send(172);
  }
  ASSERT_TRUE(WaitForText(" test sim card: ")) << Texts(0);
  size_t mark = 0;
  {
    std::vector<std::string> t = lt_transcript(root_);
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i].find(title) != std::string::npos) mark = i;
  }
  EXPECT_EQ(Texts(mark).find(" test Wi-Fi: "), std::string::npos) << "read before the scan ended\n" << Texts(mark);
  Host("wifi.go", "");
  ASSERT_TRUE(WaitForText("\"press any key to continue\"")) << Texts(mark);
  std::string t = Texts(mark);
  EXPECT_NE(t.find("#00ff00ff \" test Wi-Fi: success\""), std::string::npos) << t;
  EXPECT_NE(t.find("#00ff00ff \" test bluetooth: success\""), std::string::npos) << t;
  EXPECT_NE(t.find("#00ff00ff \" test gps: success\""), std::string::npos) << t;
  EXPECT_TRUE(WaitForDb("TEST_WIFI", 2)) << DbValue("TEST_WIFI");
  EXPECT_TRUE(WaitForDb("TEST_BT", 2)) << DbValue("TEST_BT");
  EXPECT_TRUE(WaitForDb("TEST_GPS", 2)) << DbValue("TEST_GPS");
  EXPECT_TRUE(WaitForDb("TEST_LCD", 1)) << DbValue("TEST_LCD");  // the fail key

  // The results screen against the golden files: its draw lines and its picture.
  // Shown and waiting for a key.
  ASSERT_GE(WaitLine("\"press any key to continue\"", 0, true), 0);
  std::vector<std::string> all = lt_transcript(root_);
  std::string drawn;
  for (size_t i = mark > 0 ? mark - 2 : 0; i < all.size(); ++i)
    if (all[i] != "wait-key") drawn += (all[i].rfind("present ", 0) == 0 ? "present" : all[i]) + "\n";  // page varies
  ExpectGolden("auto_results", drawn, "results differ");
}

}  // namespace
