// Shared pieces of the hardware items (display, camera, audio, FM, charging, SD
// card, SIM, sensor): decimal sysfs readers and writers, workers that the main
// thread waits for, the interfaces of the items beside their entry points, and
// the time limits the items add to the phone's waits.
// Reaches files only through linetest/platform; draws nothing itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Time limits (tool ms): a wait on hardware never lasts for ever.
constexpr int64_t kKeyTestIdleLimitMs = 30 * 1000;      // key test: no new key for this long fails it
constexpr int64_t kGsensorPollLimitMs = 30 * 1000;      // sensor test: axes polled at most this long
constexpr int64_t kPlaybackRetryPauseMs = 200;          // a failed or instant playback run is not repeated at once

// A worker the main thread starts and later waits for.
struct item_worker {
  std::mutex lock;
  std::condition_variable ended_cond;
  bool running = false;
  void* (*fn)(void*) = nullptr;
  void* arg = nullptr;
};
// 0, or -1 when the thread cannot be started.
int item_worker_start(item_worker* w, void* (*fn)(void*), void* arg);
// Returns once the worker's function has returned (at once when none runs).
void item_worker_join(item_worker* w);

// Reads up to 8 bytes of decimal text: the value; 0 when the read fails; -1 when
// the file cannot be opened. who names the caller in the log.
int sysfs_read_int(const char* who, const char* path);
// Writes value as decimal text: 0, or -1 when the file cannot be opened.
int sysfs_write_int(const char* who, const char* path, int value);
// Reads up to n - 1 bytes of text from the start of path into buf: the count, -1
// when the file cannot be opened or read.
long sysfs_read_text(const char* path, char* buf, unsigned long n);

// Vibrator and backlights.
int enable_vibrator(int ms);
int max_lcd_backlight(void);
int max_key_backlight(void);
int en_lcd_backlight(int value);
int en_key_backlight(int value);

// Acceleration sensor.
void* gsensor_thread(void*);
constexpr unsigned long kGsensorEnable = 0x40044D02;   // int: 1 on, 0 off
constexpr unsigned long kGsensorDevInfo = 0x80204DFF;  // 32-byte text
constexpr unsigned long kGsensorAxes = 0x40044D16;     // 4-byte text, "1" per passed axis

// Audio.
struct playback_arg {
  int mode;  // 0 speaker, 1 receiver, 3 FM
  std::atomic<int> stop;
};
void* playback_thread(void*);
int get_card_num_by_name(const char* name);
void* headset_check_thread(void*);
int headset_wait_result_key(void);

// FM radio.
int fm_close(void);
constexpr unsigned long kFmEnable = 0x40045200;
constexpr unsigned long kFmTune = 0x40045202;
constexpr unsigned long kFmSeek = 0x40105204;
constexpr unsigned long kFmMute = 0x40045207;
constexpr unsigned long kFmRssi = 0x4004520A;

// Charging.
float charge_get_batvol(void);
float charge_get_chrvol(void);
int charge_get_chrcur(char* out32);
int charge_get_usbin(void);
int charge_get_acin(void);
void* charge_show_thread(void*);
int charge_wait_result_key(void);

// SIM.
void* sim_check_thread(void*);
