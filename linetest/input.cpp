// Divisions: devices and reading; the input thread; touch records and gestures;
// virtual keys files.
#include "linetest/input.h"

#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "linetest/fb_graphics.h"
#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"

namespace {

// The first count entries of fds are filled and no others, so poll and the read loop can take the
// array with count as its length.
struct input_devices {
  pollfd fds[kMaxInputDevices];
  int count;
};
input_devices g_dev = {};

struct touch_state {
  int initialised;
  touch_record records[kMaxTouchDevices];
};
touch_state g_touch = {};
int g_trackball_sum = 0;

// Entries not starting with "event", those past the sixteenth device and those that fail to open
// are skipped. Each of these cases returns 0, so one bad node does not count as a failure of the
// listing.
int OpenEventEntry(const char* name, void*) {
  if (strncmp(name, "event", 5) != 0 || g_dev.count >= kMaxInputDevices) return 0;
  char path[300];
  snprintf(path, sizeof path, "/dev/input/%s", name);
  fprintf(stderr, "/dev/input/fth %s\n", name);
  int fd = lt_os_open(path, O_RDONLY, 0);
  if (fd < 0) return 0;
  g_dev.fds[g_dev.count] = pollfd{.fd = fd, .events = POLLIN, .revents = 0};
  ++g_dev.count;
  return 0;
}

void LoadVirtualKeys(touch_record* t) {
  char name[256];
  if (lt_os_ioctl(t->fd, EVIOCGNAME(sizeof name), name) < 0) {
    __android_log_print(ANDROID_LOG_WARN, "FACTORY", "[Touch] Could not find virtual keys device name\n\n");
    return;
  }
  char path[400];
  snprintf(path, sizeof path, "/sys/board_properties/virtualkeys.%s", name);
  __android_log_print(ANDROID_LOG_WARN, "FACTORY", "[Touch] Loading virtual keys file: %s\n\n", path);
  int fd = lt_os_open(path, O_RDONLY, 0);
  if (fd < 0) {
    __android_log_print(ANDROID_LOG_WARN, "FACTORY", "[Touch] Could not open virtual keys file\n\n");
    return;
  }
  // Room for eight lines of 320 characters with their newlines plus a terminator, the same line
  // limits touch_parse_virtual_keys applies.
  char text[8 * 321 + 1];
  long n = 0, r;
  while (n < static_cast<long>(sizeof text) - 1 && (r = lt_os_read(fd, text + n, sizeof text - 1 - n)) > 0) n += r;
  lt_os_close(fd);
  text[n] = '\0';
  t->key_count = touch_parse_virtual_keys(text, t->keys);
}

// Finds the record of fd or claims the first free one. Devices that are not touch panels take a
// record too, with is_touch 0, so their axes are queried once and later events return early. Null
// means all records are taken.
touch_record* RecordFor(int fd) {
  touch_record* free_rec = nullptr;
  for (touch_record& t : g_touch.records) {
    if (t.fd == fd) return &t;
    if (t.fd < 0 && !free_rec) free_rec = &t;
  }
  if (!free_rec) {
    LT_LOGE("[Touch] Maximum # of input devices reached\n\n");
    return nullptr;
  }
  touch_record* t = free_rec;
  *t = touch_record{};
  t->fd = fd;
  // -1 stands for no contact, so the first real id counts as a finger going down and a stray -1
  // does not lower contacts.
  t->last_tracking_id = -1;
  // Zeroed so that a failed query leaves minimum equal to maximum. The device then counts as no
  // touch panel, and the scaling never divides by a zero range.
  input_absinfo ax = {}, ay = {};
  lt_os_ioctl(fd, EVIOCGABS(ABS_CODE_MT_POSITION_X), &ax);
  lt_os_ioctl(fd, EVIOCGABS(ABS_CODE_MT_POSITION_Y), &ay);
  t->x_min = ax.minimum;
  t->x_max = ax.maximum;
  t->y_min = ay.minimum;
  t->y_max = ay.maximum;
  t->is_touch = t->x_min != t->x_max && t->y_min != t->y_max;
  if (t->is_touch) LoadVirtualKeys(t);
  return t;
}

// Turns the lifting event into a key press when the last position lies strictly inside a key's
// rectangle. A key 120 wide centred at 400 takes x from 341 to 459. If keys overlap, the last
// match wins. The rewritten event goes back through input_handle_event, which queues it after the
// flush here, so the flush must not move behind that queueing.
void Gesture(touch_record* t, input_event16* ev) {
  for (int i = 0; i < t->key_count; ++i) {
    const virtual_key& k = t->keys[i];
    if (abs(k.centre_x - t->x) < k.width / 2 && abs(k.centre_y - t->y) < k.height / 2) {
      ev->type = EV_TYPE_KEY;
      ev->code = static_cast<uint16_t>(k.code);
      ev->value = 2;
    }
  }
  t->touch_down = 0;
  ui_flush_keys();  // the virtual key is the only key left of the touch
}

}  // namespace

void input_decode_event(const unsigned char* raw, input_event16* ev) {
  auto u32 = [raw](int at) {
    // The top byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted
    // by 24 does not fit a signed int.
    return raw[at] | (raw[at + 1] << 8) | (raw[at + 2] << 16) | (static_cast<uint32_t>(raw[at + 3]) << 24);
  };
  ev->sec = u32(0);
  ev->usec = u32(4);
  ev->type = static_cast<uint16_t>(raw[8] | (raw[9] << 8));
  ev->code = static_cast<uint16_t>(raw[10] | (raw[11] << 8));
  ev->value = static_cast<int32_t>(u32(12));
}

// Appends to the device list without clearing it first. The result is 0 even when nothing opened,
// so callers learn that from input_device_count.
int input_open_devices(void) {
  lt_os_list_dir("/dev/input", OpenEventEntry, nullptr);
  return 0;
}

int input_device_count(void) { return g_dev.count; }

// Returns the descriptor the event came from, or -1 when dont_wait is set and no whole event could
// be read. One event is taken per call, from the lowest ready index; other ready devices show up
// again at the next poll.
int input_wait_event(input_event16* ev, int dont_wait) {
  for (;;) {
    int ready = lt_os_poll(g_dev.fds, g_dev.count, dont_wait ? 0 : -1);
    if (ready <= 0) {
      if (dont_wait || g_dev.count == 0) return -1;
      continue;
    }
    for (int i = 0; i < g_dev.count; ++i) {
      if (!(g_dev.fds[i].revents & POLLIN)) continue;
      unsigned char raw[kInputEventBytes];
      long got = 0;
      // A read may deliver only part of the 16 bytes, so the pieces are gathered. If the data ends
      // early they are dropped and the next device is tried.
      while (got < kInputEventBytes) {
        long r = lt_os_read(g_dev.fds[i].fd, raw + got, sizeof raw - got);
        if (r <= 0) break;
        got += r;
      }
      if (got == kInputEventBytes) {
        input_decode_event(raw, ev);
        return g_dev.fds[i].fd;
      }
    }
    if (dont_wait) return -1;
  }
}

// Touch goes first because it may rewrite ev into a virtual key that the last lines then queue.
// Vertical motion adds up until it passes 3 either way: 2 and 2 give 4, one down key, and the sum
// restarts. Sync events keep the sum; any other event clears it.
void input_handle_event(int fd, input_event16* ev) {
  if (fd >= 0) touch_handle_event(fd, ev);
  if (ev->type == EV_TYPE_REL && ev->code == REL_CODE_Y) {
    g_trackball_sum += ev->value;
    if (g_trackball_sum > 3) {
      *ev = input_event16{ev->sec, ev->usec, EV_TYPE_KEY, KEY_CODE_DOWN, 1};
      g_trackball_sum = 0;
    } else if (g_trackball_sum < -3) {
      *ev = input_event16{ev->sec, ev->usec, EV_TYPE_KEY, KEY_CODE_UP, 1};
      g_trackball_sum = 0;
    }
  } else if (ev->type != EV_TYPE_SYN) {
    g_trackball_sum = 0;
  }
  if (ev->type != EV_TYPE_KEY || ev->code >= 768) return;
  if (ev->value > 0) ui_queue_key(ev->code);
}

void* ui_input_thread(void*) {
  if (g_dev.count == 0) return nullptr;  // nothing to read: the queue stays fed by workers only
  for (;;) {
    input_event16 ev;
    int fd = input_wait_event(&ev, 0);
    if (fd < 0) continue;
    input_handle_event(fd, &ev);
  }
}

void touch_handle_event(int fd, input_event16* ev) {
  if (!g_touch.initialised) {
    // Zeroed records would all seem to belong to descriptor 0, so they are marked free before the
    // first lookup.
    for (touch_record& t : g_touch.records) t.fd = -1;
    g_touch.initialised = 1;
  }
  touch_record* t = RecordFor(fd);
  if (!t || !t->is_touch) return;
  if (ev->type == EV_TYPE_ABS) {
    if (ev->code == ABS_CODE_MT_SLOT) {
      t->cur_slot = ev->value;
      if (t->start_slot == -1) t->start_slot = ev->value;
    } else if (ev->code == ABS_CODE_MT_TRACKING_ID) {
      t->tracking_seen = 1;
      t->start_slot = t->cur_slot = 0;
      // Only a changed id moves the contact count: 12 after -1 raises it to 1, the following -1
      // brings it back to 0.
      if (ev->value != t->last_tracking_id) {
        t->last_tracking_id = ev->value;
        t->contacts += ev->value < 0 ? -1 : 1;
      }
    } else if ((t->contacts != 0 && t->cur_slot == t->start_slot) ||
               (t->contacts == 0 && !(t->got_x && t->got_y))) {
      // With contacts counted, only the starting slot moves the position. Without tracking ids,
      // the first x and y of a frame are kept and further fingers are ignored.
      const int w = fb_width(), h = fb_height();
      if (ev->code == ABS_CODE_MT_POSITION_X) {
        t->got_x = 1;
        // Panel units become pixels: 1200 on an axis of 0 to 1440 and a 480 pixel screen gives
        // 400. The product is formed in 64 bits to avoid overflow.
        t->x = static_cast<int>(static_cast<int64_t>(ev->value - t->x_min) * w / (t->x_max - t->x_min));
      } else if (ev->code == ABS_CODE_MT_POSITION_Y) {
        t->got_y = 1;
        t->y = static_cast<int>(static_cast<int64_t>(ev->value - t->y_min) * h / (t->y_max - t->y_min));
      }
    }
    return;
  }
  if (ev->type != EV_TYPE_SYN) return;
  if (ev->code == SYN_CODE_MT_REPORT) {
    if (!t->touch_down && t->got_x && t->got_y) {
      t->start_x = t->x;
      t->start_y = t->y;
      t->touch_down = 1;
    }
    t->mt_report = 1;
    return;
  }
  if (ev->code != SYN_CODE_REPORT) return;
  if (!t->touch_down && t->tracking_seen) {
    t->start_x = t->x;
    t->start_y = t->y;
    t->touch_down = 1;
  }
  // Panels that send contact reports signal a lift by a frame without any position; the others by
  // a tracking id of -1 within the frame.
  bool lifted = t->mt_report ? (!t->got_x && !t->got_y)
                             : (t->tracking_seen && t->cur_slot == t->start_slot && t->last_tracking_id == -1);
  if (lifted) {
    Gesture(t, ev);
    t->start_slot = 0;
  }
  // Frame flags end with each report, but x and y stay, since a lifting frame carries no position
  // and Gesture needs the last one.
  t->got_x = t->got_y = t->mt_report = t->tracking_seen = 0;
}

const touch_record* touch_find_record(int fd) {
  for (const touch_record& t : g_touch.records)
    if (g_touch.initialised && t.fd == fd) return &t;
  return nullptr;
}

// Reads groups of six fields: type, code, centre x, centre y, width, height.
// "0x01:158:400:830:120:60" becomes key 158 at (400, 830), 120 by 60. A group may run across
// lines, as in_group is not reset. Fields are stored six at a time, so taken stays a multiple of 6
// and keys needs room for kMaxVirtualKeys.
int touch_parse_virtual_keys(const char* text, virtual_key* keys) {
  char fields[kMaxVirtualKeys * 6][32];
  int taken = 0;
  char group[6][32];
  int in_group = 0;
  int lines = 0;
  const char* p = text;
  while (*p && lines < 8 && taken < kMaxVirtualKeys * 6) {
    const char* end = strchr(p, '\n');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    char line[321];
    size_t keep = len < 320 ? len : 320;
    memcpy(line, p, keep);
    line[keep] = '\0';
    // Steps over the full line, so the part cut off after 320 characters is not taken for a new
    // line.
    p += len + (end ? 1 : 0);
    if (line[0] == '#') continue;
    ++lines;
    char* save = nullptr;
    for (char* f = strtok_r(line, ":", &save); f && taken < kMaxVirtualKeys * 6; f = strtok_r(nullptr, ":", &save)) {
      snprintf(group[in_group], sizeof group[0], "%s", f);
      if (++in_group < 6) continue;
      in_group = 0;
      if (strcmp(group[0], "0x01") != 0) continue;  // not a key group: skipped whole
      for (int i = 0; i < 6; ++i) memcpy(fields[taken++], group[i], sizeof group[0]);
    }
  }
  int count = taken / 6;
  for (int k = 0; k < count; ++k) {
    keys[k] = virtual_key{.code = atoi(fields[k * 6 + 1]), .centre_x = atoi(fields[k * 6 + 2]),
                          .centre_y = atoi(fields[k * 6 + 3]), .width = atoi(fields[k * 6 + 4]),
                          .height = atoi(fields[k * 6 + 5])};
  }
  return count;
}

namespace {
struct by_name {
  int flags;
  const char* name;
  int fd;
};
int TryEntry(const char* entry, void* arg) {
  auto* s = static_cast<by_name*>(arg);
  char path[300];
  snprintf(path, sizeof path, "/dev/input/%s", entry);
  int fd = lt_os_open(path, s->flags, 0);
  if (fd < 0) return 0;
  char name[128] = "";
  if (lt_os_ioctl(fd, EVIOCGNAME(127), name) >= 0 && strcmp(name, s->name) == 0) {
    // On a match the descriptor stays open and belongs to the caller of input_open_by_name; the
    // others are closed below.
    s->fd = fd;
    return 1;
  }
  lt_os_close(fd);
  return 0;
}
}  // namespace

int input_open_by_name(int flags, const char* name) {
  by_name s{flags, name, -1};
  lt_os_list_dir("/dev/input", TryEntry, &s);
  return s.fd;
}

void input_reset_for_test(void) {
  for (int i = 0; i < g_dev.count; ++i) lt_os_close(g_dev.fds[i].fd);
  g_dev = input_devices{};
  g_touch = touch_state{};
  g_trackball_sum = 0;
}
