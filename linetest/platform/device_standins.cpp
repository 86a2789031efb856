// Sensor conf lines: "enable fail", "info <text>", "axes <three of 0/1>".
// FM conf lines: "station <freq 100 kHz> <raw strength>" (any number), and
// "fail <enable|disable|mute|unmute|seek|tune|rssi>".
#include "linetest/platform/device_standins.h"

#include "linetest/platform/host_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Request codes are compared as whole values; one that is not listed for the device fails with
// ENOTTY.
constexpr unsigned long kAccelEnable = 0x40044D02;
constexpr unsigned long kAccelInfo = 0x80204DFF;
constexpr unsigned long kAccelAxes = 0x40044D16;
constexpr unsigned long kFmEnable = 0x40045200;
constexpr unsigned long kFmTune = 0x40045202;
constexpr unsigned long kFmSeek = 0x40105204;
constexpr unsigned long kFmMute = 0x40045207;
constexpr unsigned long kFmRssi = 0x4004520A;

// Guards g_fm_tuned and keeps the FM requests, with their log entries, one at a time.
std::mutex g_lock;
int g_fm_tuned = 0;  // 100 kHz units; 0 before any tune

// A conf file that cannot be read yields no lines, so the defaults apply and no failure is
// simulated.
std::vector<std::string> ConfLines(const char* name) { return lt_host_lines(lt_host_read(lt_host_path(name))); }

// Value of the first "key value" line, or dflt.
std::string ConfValue(const std::vector<std::string>& lines, const std::string& key, const std::string& dflt) {
  // The space is part of the match, so a longer word starting with the key does not count. For the
  // key "axes", "axes 101" gives "101".
  for (const auto& l : lines)
    if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
  return dflt;
}

// Compares whole lines, so "fail unmute" does not also make "mute" fail.
bool Fails(const std::vector<std::string>& lines, const std::string& op) {
  for (const auto& l : lines)
    if (l == "fail " + op) return true;
  return false;
}

void Record(const char* name, const std::string& text) {
  if (!lt_host_write(lt_host_path(name), text + "\n", true)) { /* a lost record shows up in the test that reads it */ }
}

int Refuse(int err) {
  errno = err;
  return -1;
}

int AccelIoctl(unsigned long request, void* arg) {
  const char* log = "lis3dh_acc.log";
  auto conf = ConfLines("lis3dh_acc.conf");
  if (request == kAccelEnable) {
    int on = *static_cast<int*>(arg);
    // Recorded before the answer is chosen, so a refused request appears in the log too.
    Record(log, "enable " + std::to_string(on));
    return ConfValue(conf, "enable", "ok") == "fail" ? Refuse(EIO) : 0;
  }
  if (request == kAccelInfo) {
    Record(log, "info");
    // The caller's buffer must hold 32 bytes; a longer text is cut to 31 characters and the NUL.
    snprintf(static_cast<char*>(arg), 32, "%s", ConfValue(conf, "info", "LIS3DH accelerometer").c_str());
    return 0;
  }
  if (request == kAccelAxes) {
    std::string axes = ConfValue(conf, "axes", "000");
    // Forces exactly three characters, so "1" becomes "100" and a longer text is cut. The copy
    // below therefore always has four bytes to take, the NUL included.
    axes.resize(3, '0');
    Record(log, "axes " + axes);
    memcpy(arg, axes.c_str(), 4);
    return 0;
  }
  return Refuse(ENOTTY);
}

int FmIoctl(unsigned long request, void* arg) {
  const char* log = "tarvo_fm.log";
  auto conf = ConfLines("tarvo_fm.conf");
  std::vector<std::pair<int, int>> stations;  // frequency, raw strength
  for (const auto& l : conf) {
    int f, s;
    // Lines that do not give both numbers, such as "fail tune", are passed over.
    if (sscanf(l.c_str(), "station %d %d", &f, &s) == 2) stations.emplace_back(f, s);
  }
  std::lock_guard<std::mutex> l(g_lock);
  if (request == kFmEnable) {
    int on = *static_cast<int*>(arg);
    Record(log, "enable " + std::to_string(on));
    return Fails(conf, on ? "enable" : "disable") ? Refuse(EIO) : 0;
  }
  if (request == kFmMute) {
    int sound = *static_cast<int*>(arg);
    Record(log, "mute " + std::to_string(sound));
    // A nonzero argument turns the sound on, so it is checked against "unmute", and 0 against
    // "mute".
    return Fails(conf, sound ? "unmute" : "mute") ? Refuse(EIO) : 0;
  }
  if (request == kFmTune) {
    int freq = *static_cast<int*>(arg);
    Record(log, "tune " + std::to_string(freq));
    if (Fails(conf, "tune")) return Refuse(EIO);
    // Reached only on success: a refused tune leaves the former frequency in force for the signal
    // strength request.
    g_fm_tuned = freq;
    return 0;
  }
  if (request == kFmSeek) {
    // The caller passes at least four 32-bit values: the start frequency, the direction (1 is up,
    // anything else down), a value that is just logged, and the place for the station found.
    auto* block = static_cast<int32_t*>(arg);
    Record(log, "seek " + std::to_string(block[0]) + " " + std::to_string(block[1]) + " " +
                          std::to_string(block[2]));
    if (Fails(conf, "seek")) return Refuse(EIO);
    int best = 0;
    for (const auto& s : stations) {
      bool ahead = block[1] == 1 ? s.first > block[0] : s.first < block[0];
      // Keeps the nearest station strictly beyond the start, in whatever order the conf lists
      // them. With 881, 950 and 1017, seeking from 900 finds 950 upwards and 881 downwards; from
      // 950 upwards it finds 1017.
      if (ahead && (best == 0 || (block[1] == 1 ? s.first < best : s.first > best))) best = s.first;
    }
    // The search does not wrap around at the end of the band. A hit does not change g_fm_tuned
    // either, so reading the new station's strength takes a tune first.
    if (best == 0) return Refuse(ETIMEDOUT);
    block[3] = best;
    return 0;
  }
  if (request == kFmRssi) {
    if (Fails(conf, "rssi")) return Refuse(EIO);
    int raw = 0;  // nothing on this frequency: no reading
    for (const auto& s : stations)
      if (s.first == g_fm_tuned) raw = s.second;
    *static_cast<int*>(arg) = raw;
    Record(log, "rssi " + std::to_string(raw));
    return 0;
  }
  return Refuse(ENOTTY);
}

}  // namespace

// Expects the path as the phone names it, without the test root in front; the match is exact.
int lt_standin_kind(const char* path) {
  if (strcmp(path, "/dev/lis3dh_acc") == 0) return kStandinAccel;
  if (strcmp(path, "/dev/Tarvo_FM") == 0) return kStandinFm;
  return kStandinNone;
}

int lt_standin_ioctl(int kind, unsigned long request, void* arg) {
  // Checked here once because the handlers write through or read from arg without looking.
  if (!arg) return Refuse(EFAULT);
  if (kind == kStandinAccel) return AccelIoctl(request, arg);
  if (kind == kStandinFm) return FmIoctl(request, arg);
  return Refuse(ENOTTY);
}
