// The hardware items (display, vibrator and lights, keys, cameras, loopback,
// receiver, charging, SD card, SIM, headset, FM, sensor) end to end: linetest as
// a program under a fresh device root, each item opened from the single-item
// menu against its stand-ins (sysfs files, device requests, the camera test
// library, the shell stand-in's tools, the scripted modem), driven by key events
// and judged by the stored verdict and the stand-ins' records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
constexpr const char* kHeadsetKeys = "event1";
constexpr const char* kOk = "\r\nOK\r\n";

// The values do two jobs: OpenItem moves down the menu that many times, and the case's item
// indexes kDbNames. Enum, menu and name table must keep the same order.
enum Item {
  kLcd = 0, kVbBl, kKey, kFrontCamera, kBackCamera, kLoopback, kReceiver, kCharge,
  kSdcard, kSim, kHeadset, kFm, kGsensor,
};
constexpr const char* kDbNames[] = {"TEST_LCD", "TEST_VB_BL", "TEST_KEY", "TEST_FCAMERA", "TEST_BCAMERA",
                                    "TEST_PHONE_LOOPBACK", "TEST_RECEIVER", "TEST_CHARGE", "TEST_SDCARD",
                                    "TEST_SIMCARD", "TEST_HEADSET", "TEST_FM", "TEST_GSENSOR"};

class ItemsRun;
struct item_case;
void PrintTo(const item_case& c, std::ostream* os);
using Step = void (*)(ItemsRun*);

struct item_case {
  const char* name;
  int item;
  int verdict;    // stored result the case ends with (0: back, nothing stored)
  double scale;   // tool time scale
  Step setup;     // before the tool starts (nullptr: nothing)
  Step act;       // once the item was opened
  Step check;     // after the item returned (nullptr: nothing)
};

// GoogleTest finds this by the argument type. Without it a failing case would be shown as the raw
// bytes of the struct, pointers included.
void PrintTo(const item_case& c, std::ostream* os) { *os << c.name; }

class ItemsRun : public LtToolSession, public ::testing::WithParamInterface<item_case> {
 public:
  ItemsRun()
      : LtToolSession({.program = LINETEST_BIN, .fbshot = LINETEST_FBSHOT_BIN, .testdata = LINETEST_TESTDATA,
                       .wait_ms = kWaitMs}) {}
  void SetUp() override {
    LtToolSession::SetUp();
    // A failed ASSERT in the base SetUp leaves just that function, so it has to be looked for here
    // before the session is used.
    if (HasFatalFailure()) return;
    // These are the defaults of a healthy phone with one SIM slot. They are laid down before the
    // case's set-up runs, so a set-up can replace the properties or script another answer for the
    // same command.
    props_ = "ro.modem.w.count=1\nro.hardware=halvex\n";
    for (const char* cmd : {"AT", "AT+SFUN=2", "AT+SPVLOOP=0,0,0,0,0,0", "AT+SPVLOOP=1,1,8,2,3,0",
                            "AT+SPVLOOP=1,2,8,2,3,0", "AT+SPVLOOP=1,4,8,2,3,0"})
      lt_modem_script(&modem_, cmd, kOk);
    lt_modem_script(&modem_, "AT+CGMR", "\r\nHVX_W14.20\r\n\r\nOK\r\n");
    lt_modem_script(&modem_, "AT+SGMR=0,0,3,0", "\r\n+SGMR: BIT0:GSM Pass\r\nOK\r\n");
    lt_modem_script(&modem_, "AT+SGMR=0,0,3,1", "\r\n+SGMR: BIT0:W1 Pass\r\nOK\r\n");
    lt_modem_script(&modem_, "AT+EUICC?", "\r\n+EUICC: 0,0,1\r\n\r\nOK\r\n");
  }

  // ---- the device root ----
  void CopyIn(const std::string& from, const std::string& p) { Put(p, lt_read_file(from)); }
  // A PCM WAV of ms milliseconds (8 kHz, mono, 16-bit).
  void Wav(const std::string& p, int ms) {
    // Two bytes per sample: 400 ms gives 8000 * 2 * 400 / 1000 = 6400 bytes of data.
    const uint32_t rate = 8000, data = rate * 2 * static_cast<uint32_t>(ms) / 1000;
    std::string h = "RIFF....WAVEfmt ";
    // Appends the low n bytes of v, lowest first, as WAV wants them; 8000 (0x1F40) in four bytes
    // becomes 40 1F 00 00.
    auto put = [&h](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) h += static_cast<char>(v >> (8 * i));
    };
    // The four dots hold the place of the RIFF size, which is left at zero. The string is built
    // with an explicit length because a literal would end at its first zero byte.
    h.replace(4, 4, std::string(4, '\0'));
    // In order: length of the format block, PCM, one channel, sample rate, bytes per second
    // (16000), bytes per frame, bits per sample.
    put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
    h += "data";
    put(data, 4);
    Put(p, h + std::string(data, '\0'));
  }
  // The card's own directory is card0 in each case; only the link through which the tool looks up
  // the number varies. The sample lasts long enough for a verdict to arrive while it plays.
  void SoundCard(const std::string& link_target) {
    Put("/proc/asound/card0/id", "hlvxphone\n");
    ASSERT_EQ(symlink(link_target.c_str(), Path("/proc/asound/hlvxphone").c_str()), 0);
    Wav("/system/media/engtest_sample.wav", 400);
  }

  // ---- the tool ----
  void Start() {
    // The properties are written this late so that a change made by the set-up still reaches the
    // tool, which starts on the next line.
    lt_write_props(root_, props_);
    LtToolSession::Start(GetParam().scale);
  }
  // Opens the item from the single-item menu; the transcript mark is set just before.
  void OpenItem(int item) {
    // 114 moves down one row and 116 opens the row. kFrontCamera is 3, so three moves lead to it
    // from the top of the single-item menu.
    Key(114);  // "> phone single test item"
    Key(116);
    for (int i = 0; i < item; ++i) Key(114);
    // Taken before the last key press: whatever the item draws lies behind the mark, and menu
    // lines drawn earlier cannot satisfy a wait.
    mark_ = lt_transcript(root_).size();
    Send(116);
  }
  // Index of the first transcript line after the mark (or after `from`) holding text.
  bool WaitLine(const std::string& text, size_t* at = nullptr, size_t from = 0) {
    // The search returns the first match, so a line that was drawn long ago still counts. To wait
    // for a repeated text, pass the index of a line known to come before the repeat.
    long found = LtToolSession::WaitLine(text, std::max(from, mark_), false);
    if (at) *at = found < 0 ? 0 : static_cast<size_t>(found);
    return found >= 0;
  }
  // The item waits for the operator (a key wait after the given text).
  // (The text may come from a worker drawing while the main thread already waits.)
  void WaitPrompt(const std::string& after = "") {
    // Both searches start at the mark and not one after the other, so the prompt may stand before
    // or after the text.
    if (!after.empty()) {
      ASSERT_TRUE(WaitLine(after)) << "no " << after;
    }
    ASSERT_TRUE(WaitLine("wait-key")) << "no prompt";
  }
  // Sends the operator's key once the item is known to wait for one: 139 passes, 172 fails and 158
  // goes back.
  void Verdict(int code, const std::string& after = "") {
    WaitPrompt(after);
    Send(code);
  }
  // The item returned: the single-item menu is drawn again.
  void WaitItemEnd() { ASSERT_TRUE(WaitLine("\"* phone test item \"")) << "item did not return"; }
  std::string Texts() { return LtToolSession::Texts(mark_); }
  bool Drawn(const std::string& text) { return Texts().find(text) != std::string::npos; }
  // Keeps just the loopback commands, in the order received, so the modem traffic of the tool's
  // start does not disturb the comparison.
  std::vector<std::string> ModemLoops() {
    std::vector<std::string> loops;
    for (const auto& c : lt_modem_received(&modem_))
      if (c.rfind("AT+SPVLOOP", 0) == 0) loops.push_back(c);
    return loops;
  }
  // The audio tools' lines of the shell record.
  std::vector<std::string> ShellLines() {
    // A line counts when it begins with "tiny", which takes in tinymix and tinyplay and leaves out
    // commands such as insmod or mount.
    std::vector<std::string> lines;
    std::string text = Read("/.host/shell.log");
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      if (text.compare(at, 4, "tiny") == 0) lines.push_back(text.substr(at, nl - at));
    return lines;
  }

  // Whole text of the property file. A set-up that assigns it must repeat the lines it still
  // needs, as NoSimSlots does with ro.hardware.
  std::string props_;
  // Number of transcript lines that existed just before the item was opened; the waits and the
  // checks of drawn text begin there.
  size_t mark_ = 0;
};

// ---- set-ups ----

void Lights(ItemsRun* t) {
  t->Put("/sys/class/timed_output/vibrator/enable", "0");
  t->Put("/sys/class/backlight/hlvx_backlight/max_brightness", "255\n");
  t->Put("/sys/class/backlight/hlvx_backlight/brightness", "100");
  t->Put("/sys/class/leds/keyboard-backlight/max_brightness", "100\n");
  t->Put("/sys/class/leds/keyboard-backlight/brightness", "100");
}
// The tool looks for camera.<ro.hardware>.so, and the default properties name halvex.
void CameraLib(ItemsRun* t) { t->CopyIn(CAMERA_TEST_LIB, "/system/lib/hw/camera.halvex.so"); }
void CameraLibNoInit(ItemsRun* t) { t->CopyIn(CAMERA_TEST_LIB_NOINIT, "/system/lib/hw/camera.halvex.so"); }
void CameraLibNoFlash(ItemsRun* t) { t->CopyIn(CAMERA_TEST_LIB_NOFLASH, "/system/lib/hw/camera.halvex.so"); }
void CameraPropertyLeavesFolder(ItemsRun* t) {
  // A library where the property would lead: it must never be loaded.
  t->CopyIn(CAMERA_TEST_LIB, "/data/evil/camera.so");
  // The ordinary library is there as well, so the empty camera log that the check asks for also
  // rules out a fallback to it.
  t->CopyIn(CAMERA_TEST_LIB, "/system/lib/hw/camera.halvex.so");
  t->props_ = "ro.modem.w.count=1\nro.hardware=../../../data/evil/x\n";
}
// This path stays below the library folder and the file exists, yet the slash in the property
// alone must be enough for a refusal.
void CameraPropertyNamesSubfolder(ItemsRun* t) {
  t->CopyIn(CAMERA_TEST_LIB, "/system/lib/hw/camera.sub/x.so");
  t->CopyIn(CAMERA_TEST_LIB, "/system/lib/hw/camera.halvex.so");
  t->props_ = "ro.modem.w.count=1\nro.hardware=sub/x\n";
}
// The path comes to 22 + 40 + 3 = 65 characters. A library really lies there, so the failure is
// due to the length and not to a missing file.
void CameraPropertyTooLong(ItemsRun* t) {
  std::string hw(40, 'h');
  t->CopyIn(CAMERA_TEST_LIB, "/system/lib/hw/camera." + hw + ".so");
  t->props_ = "ro.modem.w.count=1\nro.hardware=" + hw + "\n";
}
void Card0(ItemsRun* t) { t->SoundCard("card0"); }
// Six characters instead of five: the lookup gives -1, and ReceiverWithoutCard expects that number
// in the commands.
void CardLinkTooLong(ItemsRun* t) { t->SoundCard("card10"); }
// The voltages are in thousandths of a volt: 4012 is drawn as 4.01 V and 5050 as 5.05 V. The two
// online files decide between USB, AC and not charging.
void Charger(ItemsRun* t, const char* usb, const char* ac, const char* current) {
  t->Put("/sys/class/power_supply/battery/real_time_voltage", "4012\n");
  t->Put("/sys/class/power_supply/battery/charger_voltage", "5050\n");
  t->Put("/sys/class/power_supply/battery/real_time_current", current);
  t->Put("/sys/class/power_supply/usb/online", usb);
  t->Put("/sys/class/power_supply/ac/online", ac);
}
void UsbCharger(ItemsRun* t) { Charger(t, "1\n", "0\n", "450\n"); }
// The current is text and not a number here, to show that it is drawn as it stands.
void AcCharger(ItemsRun* t) { Charger(t, "0\n", "1\n", "n/a\n"); }
void NoCharger(ItemsRun* t) { Charger(t, "0\n", "0\n", "0\n"); }
void SdCard(ItemsRun* t) {
  t->Put("/dev/block/mmcblk1p1", "");
  mkdir(t->Path("/sdcard").c_str(), 0755);
  t->Put("/.host/statfs", "/sdcard 1953024 4096\n");  // 7629 MiB; never the machine's own disk
}
// The name of the test file already exists as a link to a file beside the device root. Writing
// through it would replace "keep". SdCard has to run first because it makes the directory the link
// goes into.
void SdCardWithPlantedLink(ItemsRun* t) {
  SdCard(t);
  ASSERT_TRUE(lt_write_file(t->root_.parent + "/outside", "keep"));
  ASSERT_EQ(symlink((t->root_.parent + "/outside").c_str(), t->Path("/sdcard/test.txt").c_str()), 0);
}
void NoSdCard(ItemsRun* t) { mkdir(t->Path("/sdcard").c_str(), 0755); }
// Scripting the command again replaces the default answer from SetUp; the 255 in the last field is
// what makes the slot fail.
void SimRejected(ItemsRun* t) { lt_modem_script(&t->modem_, "AT+EUICC?", "\r\n+EUICC: 2,0,255\r\n\r\nOK\r\n"); }
void SimLocked(ItemsRun* t) { lt_modem_script(&t->modem_, "AT+EUICC?", "\r\n+EUICC: 2,1,1\r\n\r\nOK\r\n"); }
void SimEmptyAnswer(ItemsRun* t) { lt_modem_script(&t->modem_, "AT+EUICC?", kOk); }
void SimSilent(ItemsRun* t) { lt_modem_script(&t->modem_, "AT+EUICC?", ""); }
void NoSimSlots(ItemsRun* t) { t->props_ = "ro.modem.w.count=0\nro.hardware=halvex\n"; }
// Two separate sources: the switch file says whether a headset is plugged in, and the added input
// device delivers its hook key.
void Headset(ItemsRun* t, const char* state) {
  t->Put("/sys/class/switch/h2w/state", state);
  ASSERT_TRUE(lt_add_input_device(t->root_, kHeadsetKeys, "headset-keyboard"));
}
void HeadsetWithMic(ItemsRun* t) { Headset(t, "1\n"); }
void HeadsetUnplugged(ItemsRun* t) { Headset(t, "0\n"); }
// The switch state matters to the radio too, as the item refuses to go on without a headset. Each
// station line gives a frequency in tenths of a MHz and a strength, so 981 is 98.1 MHz.
void Radio(ItemsRun* t, const char* state, const char* conf) {
  t->Put("/sys/class/switch/h2w/state", state);
  t->Put("/system/lib/modules/tarvo_fm.ko", "module");
  t->Put("/dev/Tarvo_FM", "");
  t->Put("/.host/tarvo_fm.conf", conf);
}
void RadioStation(ItemsRun* t) { Radio(t, "1\n", "station 981 -100\n"); }
// Exactly at the limit, which still passes; RadioTooWeak at -111 is the first value that fails.
void RadioWeakest(ItemsRun* t) { Radio(t, "1\n", "station 1015 -110\n"); }
void RadioTooWeak(ItemsRun* t) { Radio(t, "1\n", "station 981 -111\n"); }
// As a number 0 lies above -110, so a bare comparison would take it for a strong signal. It has to
// count as no reading.
void RadioNoReading(ItemsRun* t) { Radio(t, "1\n", "station 981 0\n"); }
void RadioNothingFound(ItemsRun* t) { Radio(t, "1\n", ""); }
void RadioNoHeadset(ItemsRun* t) { Radio(t, "0\n", "station 981 -100\n"); }
// The three digits stand for X, Y and Z, with 1 for an axis that passed.
void Sensor(ItemsRun* t, const char* axes) {
  t->Put("/dev/lis3dh_acc", "");
  t->Put("/.host/lis3dh_acc.conf", std::string("info LIS3DH rev 2\naxes ") + axes + "\n");
}
void SensorPasses(ItemsRun* t) { Sensor(t, "111"); }
void SensorZNeverPasses(ItemsRun* t) { Sensor(t, "110"); }
// Writes the same settings file a second time, so the refusal replaces what Sensor put there while
// the device node stays.
void SensorRefusesEnable(ItemsRun* t) {
  Sensor(t, "111");
  t->Put("/.host/lis3dh_acc.conf", "enable fail\naxes 111\n");
}

// ---- operator actions ----

void Pass(ItemsRun* t) { t->Verdict(139); }
void Fail(ItemsRun* t) { t->Verdict(172); }
void Back(ItemsRun* t) { t->Verdict(158); }
void Nothing(ItemsRun*) {}
// The loop sends five different keys, since 139 comes twice; 172 is the sixth and ends the item.
// If the repeat were counted, the item would end before 172 was pressed.
void AllSixKeys(ItemsRun* t) {
  t->WaitPrompt("\"volume down\"");
  for (int code : {114, 115, 139, 139, 116, 158}) t->Key(code);  // menu twice counts once
  t->Send(172);
}
// All keys but 172, which KeysFailed then expects in red as "homepage". No key follows, so the
// item has to end through its idle limit of 30 s of tool time, about one real second at this
// case's scale of 30.
void FiveKeysThenNothing(ItemsRun* t) {
  t->WaitPrompt("\"volume down\"");
  for (int code : {114, 115, 116, 139, 158}) t->Key(code);
}
// The pass key must leave the item waiting. Had it been accepted, the stored verdict would be 2
// and not the 1 the case expects.
void PassKeyIgnoredThenFail(ItemsRun* t) {
  t->WaitPrompt("current isn't charging");
  t->Send(139);  // not charging: no pass
  t->Verdict(172);
}
void BackWhileAsking(ItemsRun* t) { t->Verdict(158); }
// The verdict while the sample plays (the worker has found the card).
void WhilePlaying(ItemsRun* t, int code) {
  ASSERT_TRUE(t->WaitForOutput("get_card_num_by_name: open"));
  t->Verdict(code);
}
void PassWhilePlaying(ItemsRun* t) { WhilePlaying(t, 139); }
void FailWhilePlaying(ItemsRun* t) { WhilePlaying(t, 172); }
void BackWhilePlaying(ItemsRun* t) { WhilePlaying(t, 158); }
// The verdict once the headset was seen.
void FailPlugged(ItemsRun* t) { t->Verdict(172, "\"Headset key status:Up\""); }
void BackPlugged(ItemsRun* t) { t->Verdict(158, "\"Headset key status:Up\""); }
void HookKeyThenPass(ItemsRun* t) {
  ASSERT_TRUE(t->WaitLine("\"Headset key status:Up\""));
  // Type 1 is a key event and 226 the media key; the value is 1 for press, 2 for auto-repeat and 0
  // for release.
  ASSERT_TRUE(lt_send_event(t->root_, kHeadsetKeys, 1, 226, 1));
  ASSERT_TRUE(t->WaitLine("\"Headset key status:Down\""));
  ASSERT_TRUE(lt_send_event(t->root_, kHeadsetKeys, 1, 226, 2));  // auto-repeat: nothing
  ASSERT_TRUE(lt_send_event(t->root_, kHeadsetKeys, 1, 226, 0));
  // "Up" was already drawn when the headset was seen, so a plain wait would match that old line.
  // Searching from the "Down" line accepts only the "Up" that follows the release.
  size_t down = 0;
  ASSERT_TRUE(t->WaitLine("\"Headset key status:Down\"", &down));
  ASSERT_TRUE(t->WaitLine("\"Headset key status:Up\"", nullptr, down));
  t->Verdict(139);
}
void PlugInThenPass(ItemsRun* t) {
  t->WaitPrompt("\"Please insert the Headset!\"");
  // The count is taken before the key is sent. One more wait than this shows that the item has
  // consumed the pass key and is waiting again, and only then is the headset plugged in.
  int waits = t->Waits();
  t->Send(139);  // no headset: no pass, the wait goes on
  ASSERT_TRUE(t->WaitForWait(waits + 1));
  t->Put("/sys/class/switch/h2w/state", "1\n");
  ASSERT_TRUE(t->WaitLine("\"Headset inserted!\""));
  t->Send(139);
}

// ---- checks ----

void FiveColours(ItemsRun* t) {
  std::vector<std::string> all = lt_transcript(t->root_);
  std::string fills;
  // Collects the colours of the full-screen fills. The prefix has 18 characters and substr(17)
  // keeps its last one, the "#", so an entry reads like "#ffffffff ".
  for (size_t i = t->mark_; i < all.size(); ++i)
    if (all[i].rfind("fill 0 0 480 800 #", 0) == 0) fills += all[i].substr(17) + " ";
  // White, black, red, green and blue must follow each other directly. Other fills may come before
  // or after them, since the list is searched and not compared whole.
  EXPECT_NE(fills.find("#ffffffff #000000ff #ff0000ff #00ff00ff #0000ffff"), std::string::npos) << fills;
}
void LightsEndUp(ItemsRun* t) {
  EXPECT_EQ(t->Read("/sys/class/timed_output/vibrator/enable"), "2500");
  EXPECT_EQ(t->Read("/sys/class/backlight/hlvx_backlight/brightness"), "255");
  EXPECT_EQ(t->Read("/sys/class/leds/keyboard-backlight/brightness"), "0");
  EXPECT_TRUE(t->Drawn("\"end vibrate\""));
}
void KeysPassed(ItemsRun* t) { EXPECT_TRUE(t->Drawn("#00ff00ff \"passed!\"")); }
void KeysFailed(ItemsRun* t) {
  EXPECT_TRUE(t->Drawn("#ff0000ff \"failed!\""));
  EXPECT_TRUE(t->Drawn("#ff0000ff \"homepage\""));
}
// The record is compared whole, so the order counts: the flash goes on after the preview starts
// and off before the camera is closed. Pass, fail and back share this check, as the clean-up must
// not depend on the key.
void BackCameraFlashAroundVerdict(ItemsRun* t) {
  EXPECT_EQ(t->Read("/.host/camera.log"), "init 0\nflash 2\nflash 0\nclose\n");
}
void BackCameraNotStarted(ItemsRun* t) {
  EXPECT_EQ(t->Read("/.host/camera.log"), "");
  EXPECT_TRUE(t->Drawn("#ff0000ff \"failed!\""));
}
void BackCameraNotClosed(ItemsRun* t) { EXPECT_EQ(t->Read("/.host/camera.log"), "init 0\n"); }
// The front camera is opened as 1 and the back camera as 0; no flash line may appear for the front
// one.
void FrontCameraPreviewed(ItemsRun* t) { EXPECT_EQ(t->Read("/.host/camera.log"), "init 1\nclose\n"); }
// Without an init function the front camera still asks the operator and closes afterwards, whereas
// the back camera fails at once in the same situation.
void FrontCameraClosedOnly(ItemsRun* t) { EXPECT_EQ(t->Read("/.host/camera.log"), "close\n"); }
void NotFinished(ItemsRun* t) { EXPECT_TRUE(t->Drawn("#ffffffff \"testing not finished!\"")); }
// The loop is switched off once before it is switched on and once at the end, whichever verdict
// was given.
void LoopOnThenOff(ItemsRun* t) {
  EXPECT_EQ(t->ModemLoops(), (std::vector<std::string>{"AT+SPVLOOP=0,0,0,0,0,0", "AT+SPVLOOP=1,1,8,2,3,0",
                                                       "AT+SPVLOOP=0,0,0,0,0,0"}));
}
// The route and the playback are one shell line, and "=> 0" is its recorded status.
void ReceiverPlayedThenRouteOff(ItemsRun* t) {
  std::vector<std::string> lines = t->ShellLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(),
            "tinymix -D 0 0 2;tinymix -D 0 89 1;tinyplay /system/media/engtest_sample.wav -D 0 => 0");
  // The verdict came back only after the playback ended and the route was off.
  EXPECT_EQ(lines.back(), "tinymix -D 0 89 0; => 0");
}
// The -1 of the failed lookup goes into the commands unchanged. They fail with status 1, yet the
// route is still switched off at the end.
void ReceiverWithoutCard(ItemsRun* t) {
  std::vector<std::string> lines = t->ShellLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(),
            "tinymix -D -1 0 2;tinymix -D -1 89 1;tinyplay /system/media/engtest_sample.wav -D -1 => 1");
  EXPECT_EQ(lines.back(), "tinymix -D -1 89 0; => 1");
}
// The current file holds "450\n"; the newline is dropped and the unit added. No key is sent in
// this case, so the pass comes from the readings alone.
void UsbShown(ItemsRun* t) {
  EXPECT_TRUE(t->Drawn("\"Type of charger:USB\""));
  EXPECT_TRUE(t->Drawn("\"Charging current:450mA\""));
  EXPECT_TRUE(t->Drawn("\"Battery voltage:4.01 V\""));
  EXPECT_TRUE(t->Drawn("#00ff00ff \"passed!\""));
}
// "n/a" is drawn without the mA that a numeric reading gets.
void AcShown(ItemsRun* t) {
  EXPECT_TRUE(t->Drawn("\"Charger Type: AC\""));
  EXPECT_TRUE(t->Drawn("\"Charging current:n/a\""));
  EXPECT_TRUE(t->Drawn("\"Charging voltage:5.05 V\""));
}
void SdWrittenAndUnmounted(ItemsRun* t) {
  EXPECT_TRUE(t->Drawn("#00ff00ff \"RW OK!\""));
  EXPECT_TRUE(t->Drawn("\"Memory card capacity:\""));
  // 1953024 blocks of 4096 bytes are 1953024 / 256 = 7629 units of 1048576 bytes, with nothing
  // left over.
  EXPECT_TRUE(t->Drawn("\"7629 MB\""));
  std::string data = t->Read("/sdcard/test.txt");
  ASSERT_EQ(data.size(), 512u);
  // The pattern counts from 0 to 255 twice. The cast is needed where char is signed, as the byte
  // 200 would otherwise compare as -56.
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(data[i]), i % 256) << i;
  struct stat st;
  ASSERT_EQ(stat(t->Path("/sdcard/test.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u) << "test file writable by others";
  // An empty mount record means the card was unmounted again. The test file can still be read
  // because /sdcard is an ordinary directory under the root.
  EXPECT_EQ(t->Read("/.host/mounts"), "");
}
void NoCardShown(ItemsRun* t) {
  EXPECT_TRUE(t->Drawn("#ff0000ff \"No memory card\""));
  EXPECT_TRUE(t->Drawn("#ff0000ff \"failed!\""));
}
void LinkNotFollowed(ItemsRun* t) {
  EXPECT_TRUE(t->Drawn("#ff0000ff \"RW FAIL!\""));
  EXPECT_EQ(lt_read_file(t->root_.parent + "/outside"), "keep");
}
// The properties name one slot, so a second one must not be drawn.
void OneSlotShown(ItemsRun* t) {
  EXPECT_TRUE(t->Drawn("\"Test SIM1\""));
  EXPECT_FALSE(t->Drawn("\"Test SIM2\""));
  EXPECT_TRUE(t->Drawn("\"SIM result:\""));
}
void SlotFailed(ItemsRun* t) {
  EXPECT_TRUE(t->Drawn("#ff0000ff \"fail\""));
  EXPECT_TRUE(t->Drawn("#ff0000ff \"failed!\""));
}
void NoSlotShown(ItemsRun* t) {
  EXPECT_FALSE(t->Drawn("\"Test SIM1\""));
  EXPECT_TRUE(t->Drawn("#ff0000ff \"failed!\""));
}
void NoSimResultPushed(ItemsRun* t) { EXPECT_FALSE(t->Drawn("\"SIM result:\"")); }
// The headset path uses 1,2 where the loopback item uses 1,1. Only the first and last commands are
// fixed, which leaves room for others between them.
void HeadsetLoops(ItemsRun* t) {
  std::vector<std::string> loops = t->ModemLoops();
  ASSERT_FALSE(loops.empty());
  EXPECT_EQ(loops.front(), "AT+SPVLOOP=1,2,8,2,3,0");
  EXPECT_EQ(loops.back(), "AT+SPVLOOP=0,0,0,0,0,0");
  EXPECT_TRUE(t->Drawn("\"Headset microphone\""));
}
void RadioTunedToFound(ItemsRun* t) {
  // The station found, not the seek's start frequency.
  EXPECT_EQ(t->Read("/.host/tarvo_fm.log"), "enable 1\nmute 0\nseek 878 1 6000\ntune 981\nmute 1\nrssi -100\nenable 0\n");
  EXPECT_TRUE(t->Drawn("#00ff00ff \"Set frequency:98.1MHz\""));
  EXPECT_TRUE(t->Drawn("\"Signal strength:-100(dBm)\""));
  EXPECT_TRUE(t->Drawn("\"The radio test passed\""));
}
void RadioAtLimit(ItemsRun* t) { EXPECT_TRUE(t->Drawn("\"Signal strength:-110(dBm)\"")); }
// Serves both the reading of -111 and the reading of 0, which must look the same to the operator.
void RadioWeakShown(ItemsRun* t) {
  EXPECT_TRUE(t->Drawn("#ff0000ff \"Signal strength<-110(dBm)\""));
  EXPECT_TRUE(t->Drawn("#ff0000ff \"The radio test failed\""));
}
void RadioTimedOut(ItemsRun* t) {
  EXPECT_TRUE(t->Drawn("#ff0000ff \"Weak signal, search timeou\""));  // the row wraps there
  std::string log = t->Read("/.host/tarvo_fm.log");
  // "enable 0" and its newline make nine characters, so this is the last line of the record.
  EXPECT_EQ(log.substr(log.size() - 9), "enable 0\n") << log;  // closed again
}
// The module is loaded before the headset is looked at, so it appears in the module record while
// the radio's own record stays empty.
void RadioNeverOpened(ItemsRun* t) {
  EXPECT_TRUE(t->Drawn("#ff0000ff \"Please insert the Headset!\""));
  EXPECT_EQ(t->Read("/.host/tarvo_fm.log"), "");
  EXPECT_EQ(t->Read("/.host/modules"), "/system/lib/modules/tarvo_fm.ko\n");
}
void AxesPassed(ItemsRun* t) {
  std::string texts = t->Texts();
  EXPECT_NE(texts.find("\"LIS3DH rev 2\""), std::string::npos) << texts;
  // The three bytes are the UTF-8 form of the full-width exclamation mark, U+FF01.
  EXPECT_NE(texts.find("\"passed\xEF\xBC\x81\""), std::string::npos) << texts;
  std::string log = t->Read("/.host/lis3dh_acc.log");
  // Only the two ends of the record are fixed; how often the axes are polled in between depends on
  // timing.
  EXPECT_EQ(log.substr(0, 9), "enable 1\n");
  EXPECT_EQ(log.substr(log.size() - 9), "enable 0\n");
}
void TwoAxesOnly(ItemsRun* t) {
  std::vector<std::string> all = lt_transcript(t->root_);
  // The row of each axis is learnt from its label, and -1 matches no drawn row until the label has
  // been seen.
  int axis_y[3] = {-1, -1, -1}, rows[3] = {0, 0, 0};
  const char* labels[3] = {"\"X Axis:\"", "\"Y Axis:\"", "\"Z Axis:\""};
  for (size_t i = t->mark_; i < all.size(); ++i)
    for (int a = 0; a < 3; ++a)
      if (all[i].find(labels[a]) != std::string::npos) sscanf(all[i].c_str(), "text %*d %d", &axis_y[a]);
  for (size_t i = t->mark_; i < all.size(); ++i)
    if (all[i].find("\"passed\xEF\xBC\x81\"") != std::string::npos) {
      // A "passed" text does not say which axis it belongs to, so its y is compared with the label
      // rows and counted for the axis that matches.
      int x = 0, y = 0;
      sscanf(all[i].c_str(), "text %d %d", &x, &y);
      EXPECT_EQ(x, 90);  // column 5
      for (int a = 0; a < 3; ++a) rows[a] += y == axis_y[a];
    }
  EXPECT_GT(rows[0], 0);
  EXPECT_GT(rows[1], 0);
  EXPECT_EQ(rows[2], 0) << "Z shown as passed";
  EXPECT_EQ(t->Read("/.host/lis3dh_acc.log").substr(0, 9), "enable 1\n");
}
// A missing device and a refused enable end in the same message, and in both cases the item still
// waits for the operator's verdict.
void SensorFailureShown(ItemsRun* t) { EXPECT_TRUE(t->Drawn("#ff0000ff \"open gsensor failed!!!\"")); }

// Most cases run at scale 4. The two that must outlast a 30 s limit of the tool, the missing key
// and the axis that never passes, run at 30 so that the limit passes within kWaitMs.
const item_case kCases[] = {
    {"LcdPass", kLcd, 2, 4, nullptr, Pass, FiveColours},
    {"LcdFail", kLcd, 1, 4, nullptr, Fail, nullptr},
    {"LcdBack", kLcd, 0, 4, nullptr, Back, nullptr},
    {"LightsPass", kVbBl, 2, 4, Lights, Pass, LightsEndUp},
    {"LightsFail", kVbBl, 1, 4, Lights, Fail, nullptr},
    {"LightsBack", kVbBl, 0, 4, Lights, Back, nullptr},
    {"LightsWithoutFilesStillAsk", kVbBl, 1, 4, nullptr, Fail, nullptr},
    {"KeysAllSixPass", kKey, 2, 4, nullptr, AllSixKeys, KeysPassed},
    {"KeysMissingOneFailsInTime", kKey, 1, 30, nullptr, FiveKeysThenNothing, KeysFailed},
    {"FrontCameraPass", kFrontCamera, 2, 4, CameraLib, Pass, FrontCameraPreviewed},
    {"FrontCameraFailByOperator", kFrontCamera, 1, 4, CameraLib, Fail, nullptr},
    {"FrontCameraBack", kFrontCamera, 0, 4, CameraLib, Back, NotFinished},
    {"FrontCameraWithoutLibraryFails", kFrontCamera, 1, 4, nullptr, Nothing, BackCameraNotStarted},
    {"FrontCameraWithoutInitStillAsks", kFrontCamera, 2, 4, CameraLibNoInit, Pass, FrontCameraClosedOnly},
    {"BackCameraPass", kBackCamera, 2, 4, CameraLib, Pass, BackCameraFlashAroundVerdict},
    {"BackCameraFailByOperator", kBackCamera, 1, 4, CameraLib, Fail, BackCameraFlashAroundVerdict},
    {"BackCameraBack", kBackCamera, 0, 4, CameraLib, Back, BackCameraFlashAroundVerdict},
    {"BackCameraWithoutInitFails", kBackCamera, 1, 4, CameraLibNoInit, Nothing, BackCameraNotStarted},
    {"BackCameraWithoutFlashFails", kBackCamera, 1, 4, CameraLibNoFlash, Nothing, BackCameraNotClosed},
    {"CameraPropertyOutsideFolderRefused", kBackCamera, 1, 4, CameraPropertyLeavesFolder, Nothing,
     BackCameraNotStarted},
    {"CameraPropertyWithSlashRefused", kBackCamera, 1, 4, CameraPropertyNamesSubfolder, Nothing,
     BackCameraNotStarted},
    {"CameraPathTooLongRefused", kBackCamera, 1, 4, CameraPropertyTooLong, Nothing, BackCameraNotStarted},
    {"LoopbackPass", kLoopback, 2, 4, nullptr, Pass, LoopOnThenOff},
    {"LoopbackFail", kLoopback, 1, 4, nullptr, Fail, LoopOnThenOff},
    {"LoopbackBack", kLoopback, 0, 4, nullptr, Back, LoopOnThenOff},
    {"ReceiverPass", kReceiver, 2, 4, Card0, PassWhilePlaying, ReceiverPlayedThenRouteOff},
    {"ReceiverFail", kReceiver, 1, 4, Card0, FailWhilePlaying, ReceiverPlayedThenRouteOff},
    {"ReceiverBack", kReceiver, 0, 4, Card0, BackWhilePlaying, ReceiverPlayedThenRouteOff},
    {"ReceiverCardLinkNotFiveCharacters", kReceiver, 1, 4, CardLinkTooLong, FailWhilePlaying, ReceiverWithoutCard},
    {"ChargeUsbPassesByItself", kCharge, 2, 4, UsbCharger, Nothing, UsbShown},
    {"ChargeAcPassesByItself", kCharge, 2, 4, AcCharger, Nothing, AcShown},
    {"ChargeNotChargingFails", kCharge, 1, 4, NoCharger, PassKeyIgnoredThenFail, nullptr},
    {"ChargeBack", kCharge, 0, 4, NoCharger, Back, nullptr},
    {"SdCardPass", kSdcard, 2, 4, SdCard, Nothing, SdWrittenAndUnmounted},
    {"SdCardMissingFails", kSdcard, 1, 4, NoSdCard, Nothing, NoCardShown},
    {"SdCardTestFileLinkNotFollowed", kSdcard, 1, 4, SdCardWithPlantedLink, Nothing, LinkNotFollowed},
    {"SimPass", kSim, 2, 4, nullptr, Nothing, OneSlotShown},
    {"SimLockedWithTypePasses", kSim, 2, 4, SimLocked, Nothing, OneSlotShown},
    {"SimRejectedTypeFails", kSim, 1, 4, SimRejected, Nothing, SlotFailed},
    {"SimEmptyAnswerFails", kSim, 1, 4, SimEmptyAnswer, Nothing, SlotFailed},
    {"SimWithoutSlotsFails", kSim, 1, 4, NoSimSlots, Nothing, NoSlotShown},
    {"SimBackBeforeChecksEnd", kSim, 0, 4, SimSilent, BackWhileAsking, NoSimResultPushed},
    {"HeadsetPassWithHookKey", kHeadset, 2, 4, HeadsetWithMic, HookKeyThenPass, HeadsetLoops},
    {"HeadsetFail", kHeadset, 1, 4, HeadsetWithMic, FailPlugged, HeadsetLoops},
    {"HeadsetBack", kHeadset, 0, 4, HeadsetWithMic, BackPlugged, HeadsetLoops},
    {"HeadsetPassOnlyOncePlugged", kHeadset, 2, 4, HeadsetUnplugged, PlugInThenPass, nullptr},
    {"RadioPassTunedToStationFound", kFm, 2, 4, RadioStation, Nothing, RadioTunedToFound},
    {"RadioWeakestStrengthPasses", kFm, 2, 4, RadioWeakest, Nothing, RadioAtLimit},
    {"RadioTooWeakFails", kFm, 1, 4, RadioTooWeak, Nothing, RadioWeakShown},
    {"RadioNoReadingFails", kFm, 1, 4, RadioNoReading, Nothing, RadioWeakShown},
    {"RadioSeekTimeoutFails", kFm, 1, 4, RadioNothingFound, Nothing, RadioTimedOut},
    {"RadioWithoutHeadsetFails", kFm, 1, 4, RadioNoHeadset, Nothing, RadioNeverOpened},
    {"SensorPass", kGsensor, 2, 4, SensorPasses, Pass, AxesPassed},
    {"SensorFail", kGsensor, 1, 4, SensorPasses, Fail, nullptr},
    {"SensorBack", kGsensor, 0, 4, SensorPasses, Back, nullptr},
    {"SensorMissingDeviceStillEnds", kGsensor, 1, 4, nullptr, Fail, SensorFailureShown},
    {"SensorRefusingEnableStillEnds", kGsensor, 1, 4, SensorRefusesEnable, Fail, SensorFailureShown},
    {"SensorAxisNeverPassingEndsInTime", kGsensor, 1, 30, SensorZNeverPasses, Fail, TwoAxesOnly},
};

TEST_P(ItemsRun, ReachesItsVerdict) {
  const item_case& c = GetParam();
  if (c.setup) c.setup(this);
  // An ASSERT that fails inside a helper returns from that helper alone. Without these checks the
  // test would go on with a broken set-up and report misleading failures.
  ASSERT_FALSE(HasFatalFailure());
  Start();
  ASSERT_FALSE(HasFatalFailure());
  OpenItem(c.item);
  ASSERT_FALSE(HasFatalFailure());
  c.act(this);
  ASSERT_FALSE(HasFatalFailure());
  WaitItemEnd();
  ASSERT_FALSE(HasFatalFailure());
  // After a back key the expected value is 0, so this also shows that nothing was stored.
  EXPECT_EQ(DbValue(kDbNames[c.item]), c.verdict);
  if (c.check) c.check(this);
}

// The case name becomes part of the test name and can be used in a filter. GoogleTest needs these
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(HardwareItems, ItemsRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<item_case>& info) { return std::string(info.param.name); });

}  // namespace
