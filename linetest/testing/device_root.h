// Test fixture: a fresh device root for linetest under its own temporary parent
// folder (so a test can tell whether anything was written beside the root), with
// the host framebuffer, input devices, properties and /proc/version in place.
// Also the helpers that feed input events and read the tool's records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct lt_device_root {
  std::string parent;  // temporary folder holding only the root (and test outputs we name)
  std::string dir;     // the root: $LINETEST_ROOT
};

struct lt_abs_range {
  int code, min, max;
};

// Creates the root with a 480 x 800 framebuffer of bpp bits; false on failure.
bool lt_root_make(lt_device_root* root, int bpp = 16);
void lt_root_remove(lt_device_root* root);
// The process-wide root of in-process tests: made once, LINETEST_ROOT set, OS layer started.
const lt_device_root& lt_test_process_root();

std::string lt_root_path(const lt_device_root& root, const std::string& path);
bool lt_write_file(const std::string& path, const std::string& text);
std::string lt_read_file(const std::string& path);
bool lt_file_exists(const std::string& path);
void lt_write_props(const lt_device_root& root, const std::string& lines);

// An input device "eventN" with its name, axes and (optional) virtual keys file.
bool lt_add_input_device(const lt_device_root& root, const std::string& node, const std::string& name,
                         const std::vector<lt_abs_range>& axes = {}, const std::string& virtual_keys = "");
// Appends one 16-byte event to the device.
bool lt_send_event(const lt_device_root& root, const std::string& node, uint16_t type, uint16_t code, int32_t value);
// Press and release of a key, each followed by a report.
bool lt_send_key(const lt_device_root& root, const std::string& node, int code);

// Every path below folder, relative to it, sorted.
std::vector<std::string> lt_list_tree(const std::string& folder);
// The folder (".") and every entry below it, links not followed: its mode, and a
// file's bytes (a long file by its size and hash). Equal before and after: untouched.
std::map<std::string, std::string> lt_tree_state(const std::string& folder);
// Polls until pred() holds or timeout_ms passes (real time); true when it held.
bool lt_wait_until(bool (*pred)(void*), void* arg, int timeout_ms);
// Lines of the tool's draw transcript.
std::vector<std::string> lt_transcript(const lt_device_root& root);
int lt_count_lines(const std::vector<std::string>& lines, const std::string& line);
