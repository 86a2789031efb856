/*
 * Checks the input layer against made-up devices under a test root that the whole process shares.
 * Most tests open a node, feed decoded events straight to input_handle_event and compare the keys
 * left in the queue, so the descriptor serves mainly to pick the touch record. Reading and polling
 * are covered by the test that opens devices by name. State is cleared before each test, while
 * devices added by earlier tests remain in the root.
 */
#include "linetest/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linetest/fb_graphics.h"
#include "linetest/platform/lt_os.h"
#include "linetest/testing/device_root.h"
#include "linetest/ui.h"

namespace {

// Touch panel: 0..1439 x 0..2559 on the 480 x 800 screen; virtual keys below the
// screen area in panel space, as phones print them.
constexpr const char* kVirtualKeys =
    "# menu, home, back\n"
    "0x01:139:80:830:120:60:0x01:172:240:830:120:60\n"
    "0x01:158:400:830:120:60\n";

class Input : public ::testing::Test {
 protected:
  // The framebuffer must be open before any touch is fed, because positions are scaled by its
  // width and height.
  static void SetUpTestSuite() {
    const lt_device_root& root = lt_test_process_root();
    ASSERT_EQ(fb_open(), 0);
    ASSERT_TRUE(lt_add_input_device(root, "event0", "sprd-keypad"));
    ASSERT_TRUE(lt_add_input_device(root, "event1", "synaptics_dsx",
                                    {{ABS_CODE_MT_POSITION_X, 0, 1440}, {ABS_CODE_MT_POSITION_Y, 0, 2400}},
                                    kVirtualKeys));
  }
  // Touch records are found by descriptor number, and the system reuses closed numbers. Without
  // the reset, a new device could inherit the axes and keys of an earlier one.
  void SetUp() override {
    input_reset_for_test();
    ui_flush_keys();
  }
  static int Open(const char* node) { return lt_os_open((std::string("/dev/input/") + node).c_str(), O_RDONLY, 0); }
  // Works on a local event because the handler may rewrite it into a key; the result is visible
  // only through the queue.
  static void Feed(int fd, uint16_t type, uint16_t code, int32_t value) {
    input_event16 ev{0, 0, type, code, value};
    input_handle_event(fd, &ev);
  }
  static std::vector<int> Drain() {
    std::vector<int> keys;
    while (ui_queued_keys() > 0) keys.push_back(ui_wait_key());
    return keys;
  }
  // A protocol-B touch at panel (x, y): down with a press key, then lift.
  static void TouchAt(int fd, int x, int y) {
    Feed(fd, EV_TYPE_ABS, ABS_CODE_MT_SLOT, 0);
    Feed(fd, EV_TYPE_ABS, ABS_CODE_MT_TRACKING_ID, 12);
    Feed(fd, EV_TYPE_ABS, ABS_CODE_MT_POSITION_X, x);
    Feed(fd, EV_TYPE_ABS, ABS_CODE_MT_POSITION_Y, y);
    // This press is queued like any key. The flush at the lift must remove it, which is why the
    // touch tests expect the virtual key alone.
    Feed(fd, EV_TYPE_KEY, KEY_CODE_BTN_TOUCH, 1);
    Feed(fd, EV_TYPE_SYN, SYN_CODE_REPORT, 0);
    Feed(fd, EV_TYPE_ABS, ABS_CODE_MT_TRACKING_ID, -1);
    Feed(fd, EV_TYPE_KEY, KEY_CODE_BTN_TOUCH, 0);
    Feed(fd, EV_TYPE_SYN, SYN_CODE_REPORT, 0);
  }
};

// Covers both directions and the limit itself: 2 and 2 pass it, while 3 alone does not. The sync
// event between the first two steps must not clear the sum.
TEST_F(Input, TrackballQueuesOneKeyPastThreeUnits) {
  int fd = Open("event0");
  Feed(fd, EV_TYPE_REL, REL_CODE_Y, 2);
  Feed(fd, EV_TYPE_SYN, SYN_CODE_REPORT, 0);
  Feed(fd, EV_TYPE_REL, REL_CODE_Y, 2);
  EXPECT_EQ(Drain(), std::vector<int>{KEY_CODE_DOWN});
  Feed(fd, EV_TYPE_REL, REL_CODE_Y, 3);
  EXPECT_TRUE(Drain().empty());
  Feed(fd, EV_TYPE_KEY, 114, 0);  // any other event restarts the sum
  // From zero, two steps of -2 reach -4 and give the up key. Had the earlier 3 been kept, the sum
  // would end at -1 and no key would come.
  Feed(fd, EV_TYPE_REL, REL_CODE_Y, -2);
  Feed(fd, EV_TYPE_REL, REL_CODE_Y, -2);
  EXPECT_EQ(Drain(), std::vector<int>{KEY_CODE_UP});
  lt_os_close(fd);
}

TEST_F(Input, PressesAndRepeatsQueueButReleasesDoNot) {
  int fd = Open("event0");
  Feed(fd, EV_TYPE_KEY, 116, 1);
  Feed(fd, EV_TYPE_KEY, 116, 2);
  Feed(fd, EV_TYPE_KEY, 116, 0);
  Feed(fd, EV_TYPE_KEY, 800, 1);  // past the key range
  EXPECT_EQ(Drain(), (std::vector<int>{116, 116}));
  lt_os_close(fd);
}

TEST_F(Input, TouchEndingOnBackLeavesOnlyTheBackKey) {
  int fd = Open("event1");
  // 1200 * 480 / 1440 is 400 and 2490 * 800 / 2400 is 830, the exact centre of the back key.
  TouchAt(fd, 1200, 2490);  // screen (400, 830): the back key
  EXPECT_EQ(Drain(), std::vector<int>{KEY_CODE_BACK});
  const touch_record* t = touch_find_record(fd);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->is_touch);
  EXPECT_EQ(t->key_count, 3);
  EXPECT_EQ(t->touch_down, 0);
  lt_os_close(fd);
}

TEST_F(Input, TouchPositionsCountFromThePanelsMinimum) {
  // A panel whose axes start at 300: its minimum is the screen's left and top edge.
  ASSERT_TRUE(lt_add_input_device(lt_test_process_root(), "event3", "offset_panel",
                                  {{ABS_CODE_MT_POSITION_X, 300, 1740}, {ABS_CODE_MT_POSITION_Y, 300, 2700}},
                                  kVirtualKeys));
  int fd = Open("event3");
  // The minimum comes off first: (1500 - 300) * 480 / 1440 is 400. Measured from 0, the point
  // would miss the key, which reaches less than 60 pixels sideways and 30 up or down.
  TouchAt(fd, 1500, 2790);  // screen (400, 830): the back key; from 0 it would be (500, 930)
  EXPECT_EQ(Drain(), std::vector<int>{KEY_CODE_BACK});
  lt_os_close(fd);
}

TEST_F(Input, TouchOutsideEveryKeyQueuesNothing) {
  int fd = Open("event1");
  ui_queue_key(114);  // the lift empties the queue
  // Lands at screen (240, 400), in line with the home key but 430 pixels above its centre.
  TouchAt(fd, 720, 1200);
  EXPECT_TRUE(Drain().empty());
  lt_os_close(fd);
}

TEST_F(Input, ProtocolATouchOnMenuGivesMenu) {
  int fd = Open("event1");
  // No tracking id is sent, so contacts stays 0 and the contact reports decide when the touch
  // starts and ends.
  Feed(fd, EV_TYPE_ABS, ABS_CODE_MT_POSITION_X, 240);  // screen 80
  Feed(fd, EV_TYPE_ABS, ABS_CODE_MT_POSITION_Y, 2490);
  Feed(fd, EV_TYPE_SYN, SYN_CODE_MT_REPORT, 0);
  Feed(fd, EV_TYPE_SYN, SYN_CODE_REPORT, 0);
  EXPECT_EQ(touch_find_record(fd)->touch_down, 1);
  Feed(fd, EV_TYPE_SYN, SYN_CODE_MT_REPORT, 0);  // empty frame: the finger is up
  Feed(fd, EV_TYPE_SYN, SYN_CODE_REPORT, 0);
  EXPECT_EQ(Drain(), std::vector<int>{KEY_CODE_MENU});
  lt_os_close(fd);
}

TEST_F(Input, NinthTouchDeviceIsIgnored) {
  std::vector<int> fds;
  for (int i = 0; i < 9; ++i) {
    std::string node = "event" + std::to_string(20 + i);
    ASSERT_TRUE(lt_add_input_device(lt_test_process_root(), node, "panel" + std::to_string(i),
                                    {{ABS_CODE_MT_POSITION_X, 0, 100}, {ABS_CODE_MT_POSITION_Y, 0, 100}}));
    fds.push_back(Open(node.c_str()));
    // A bare sync event is enough to claim a record. All nine descriptors stay open so that their
    // numbers differ.
    Feed(fds.back(), EV_TYPE_SYN, SYN_CODE_REPORT, 0);
  }
  for (int i = 0; i < 8; ++i) EXPECT_NE(touch_find_record(fds[i]), nullptr);
  EXPECT_EQ(touch_find_record(fds[8]), nullptr);
  Feed(fds[8], EV_TYPE_KEY, 115, 1);  // its keys still reach the queue
  EXPECT_EQ(Drain(), std::vector<int>{115});
  for (int fd : fds) lt_os_close(fd);
}

TEST_F(Input, VirtualKeysFileSkipsGroupsThatAreNotKeys) {
  virtual_key keys[kMaxVirtualKeys];
  const char* text =
      "0x02:1:2:3:4:5\n"
      "# 0x01:99:0:0:0:0\n"
      "0x01:158:400:830:120:60:0x01:139:80:830:120:60\n";
  ASSERT_EQ(touch_parse_virtual_keys(text, keys), 2);
  EXPECT_EQ(keys[0].code, 158);
  EXPECT_EQ(keys[0].centre_x, 400);
  EXPECT_EQ(keys[1].code, 139);
  EXPECT_EQ(keys[1].height, 60);
  // Nine groups take 153 characters on one line, well below the line limit, so it is the key limit
  // that stops the parser at eight.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "0x01:" + std::to_string(100 + i) + ":1:1:1:1:";
  EXPECT_EQ(touch_parse_virtual_keys(nine.c_str(), keys), kMaxVirtualKeys);
}

TEST_F(Input, DevicesAreOpenedByNameAndEventsReadFromFiles) {
  const lt_device_root& root = lt_test_process_root();
  input_open_devices();
  // Only a lower bound holds, since other tests may have added nodes to the shared root.
  EXPECT_GE(input_device_count(), 2);
  int fd = input_open_by_name(O_RDONLY, "synaptics_dsx");
  EXPECT_GE(fd, 0);
  EXPECT_EQ(input_open_by_name(O_RDONLY, "headset-keyboard"), -1);
  lt_os_close(fd);
  input_event16 ev{};
  EXPECT_EQ(input_wait_event(&ev, 1), -1);
  ASSERT_TRUE(lt_send_event(root, "event0", EV_TYPE_KEY, 114, 1));
  EXPECT_GE(input_wait_event(&ev, 0), 0);
  EXPECT_EQ(ev.type, EV_TYPE_KEY);
  EXPECT_EQ(ev.code, 114);
  EXPECT_EQ(ev.value, 1);
}

TEST_F(Input, DecodesTheSixteenByteLayout) {
  // The four 0xFF bytes check that value comes out signed, as -1, which is what a lifted finger
  // sends.
  const unsigned char raw[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0x39, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  input_event16 ev{};
  input_decode_event(raw, &ev);
  EXPECT_EQ(ev.sec, 1u);
  EXPECT_EQ(ev.usec, 2u);
  EXPECT_EQ(ev.type, EV_TYPE_ABS);
  EXPECT_EQ(ev.code, ABS_CODE_MT_TRACKING_ID);
  EXPECT_EQ(ev.value, -1);
}

}  // namespace
