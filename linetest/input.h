// Input devices, key events and touch virtual keys.
// Owns the open event devices, the touch records and the trackball sum; the input
// thread is their only user. It turns trackball motion into up/down keys and a
// touch that ends on a virtual key into that key, and queues key presses (ui.h).
// Reaches devices only through linetest/platform; shares nothing but the key queue.
#pragma once

#include <cstdint>

// A Linux input event as a 32-bit system lays it out (16 bytes, read field by field).
struct input_event16 {
  uint32_t sec;
  uint32_t usec;
  uint16_t type;
  uint16_t code;
  int32_t value;
};

static_assert(sizeof(input_event16) == 16, "no padding: decoded field by field, but kept to the wire size");

constexpr uint16_t EV_TYPE_SYN = 0;
constexpr uint16_t EV_TYPE_KEY = 1;
constexpr uint16_t EV_TYPE_REL = 2;
constexpr uint16_t EV_TYPE_ABS = 3;
constexpr uint16_t SYN_CODE_REPORT = 0;
constexpr uint16_t SYN_CODE_MT_REPORT = 2;
constexpr uint16_t REL_CODE_Y = 1;
constexpr uint16_t ABS_CODE_MT_SLOT = 0x2f;
constexpr uint16_t ABS_CODE_MT_POSITION_X = 0x35;
constexpr uint16_t ABS_CODE_MT_POSITION_Y = 0x36;
constexpr uint16_t ABS_CODE_MT_TRACKING_ID = 0x39;
constexpr int kInputEventBytes = 16;
constexpr int kMaxInputDevices = 16;
constexpr int kMaxTouchDevices = 8;
constexpr int kMaxVirtualKeys = 8;

struct virtual_key {
  int code;
  int centre_x, centre_y, width, height;  // screen pixels
};

struct touch_record {
  int fd;  // -1: free
  int is_touch;
  int x_min, x_max, y_min, y_max;
  int got_x, got_y, mt_report, tracking_seen;
  int start_slot, cur_slot, contacts, last_tracking_id;
  int touch_down, x, y, start_x, start_y;
  virtual_key keys[kMaxVirtualKeys];
  int key_count;
};

int input_open_devices(void);
int input_device_count(void);
int input_wait_event(input_event16* ev, int dont_wait);
void* ui_input_thread(void*);
// One event as the input thread handles it: touch, trackball, then the key queue.
void input_handle_event(int fd, input_event16* ev);
void touch_handle_event(int fd, input_event16* ev);
int input_open_by_name(int flags, const char* name);
// The touch record of fd (null when none); for tests and diagnostics.
const touch_record* touch_find_record(int fd);
// Parses the text of a virtual keys file into keys; returns the key count.
int touch_parse_virtual_keys(const char* text, virtual_key* keys);
// Frees every touch record, the trackball sum and the device list (tests only).
void input_reset_for_test(void);
// Decodes 16 raw bytes (little-endian fields) into an event.
void input_decode_event(const unsigned char* raw, input_event16* ev);
