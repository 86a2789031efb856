// Test fixture: one operator session of linetest as a program: a fresh device root
// with a keypad, an output folder, the scripted modem and the tool process, stopped
// in TearDown (the folders are kept when the test failed). Keys go in through the
// input device file; the tool's state is read from its draw transcript, its output
// and its result database. Each suite adds its own properties, files and scripts.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "linetest/testing/device_root.h"
#include "linetest/testing/fake_modem.h"
#include "linetest/testing/tool_process.h"

struct lt_session_setup {
  const char* program;   // the linetest binary
  const char* fbshot;    // the screenshot tool
  const char* testdata;  // folder of the golden files
  int wait_ms;           // real ms after which any wait gives up
};

class LtToolSession : public ::testing::Test {
 public:
  static constexpr const char* kKeys = "event0";  // the keypad

  explicit LtToolSession(const lt_session_setup& setup) : setup_(setup) {}

  // The root with the keypad, the output folder and the modem on the tool's terminal
  // (nothing scripted yet).
  void SetUp() override;
  void TearDown() override;

  // ---- the device root ----
  std::string Path(const std::string& p) const { return root_.dir + p; }
  std::string Read(const std::string& p) const { return lt_read_file(Path(p)); }
  // Writes the file under the root, making its folders.
  void Put(const std::string& p, const std::string& text);
  // The same, whole or not at all (a file the running tool may read any time).
  void PutWhole(const std::string& p, const std::string& text);

  // ---- the tool ----
  // Starts the tool (time scale as lt_tool_start) and waits for its first wait for a key.
  void Start(double scale);
  std::string Output() const { return lt_read_file(out_ + "/linetest.out"); }
  // Polls pred(this, arg) until it holds or the wait gives up; true when it held.
  bool WaitFor(bool (*pred)(LtToolSession*, const void*), const void* arg);
  bool WaitForOutput(const std::string& text);
  // Some "text" transcript line holds text.
  bool WaitForText(const std::string& text);

  // ---- keys and the transcript ----
  int Waits() { return lt_count_lines(lt_transcript(root_), "wait-key"); }
  // Waits until the tool waits for a key for the n-th time.
  bool WaitForWait(int n);
  // One key, then the tool's next wait for a key.
  void Key(int code);
  // One key, not waiting for anything.
  void Send(int code) { ASSERT_TRUE(lt_send_key(root_, kKeys, code)); }
  // Index of the first transcript line from `from` on that holds `text` (or, with
  // then_wait, that is followed by a wait for a key); -1 when none came in time.
  long WaitLine(const std::string& text, size_t from, bool then_wait);
  // The "text" lines of the transcript from line `from` on, one a line.
  std::string Texts(size_t from);

  // ---- records ----
  // The stored value of a TEST_* row; -100 when there is none.
  int DbValue(const char* name);
  // Screenshot of the framebuffer into file; the exit status of the screenshot tool.
  int Screenshot(const std::string& file);
  // The transcript lines drawn and the framebuffer against testdata/<name>.draw and
  // .png (the screenshot is kept as <out>/<name>.png); LINETEST_UPDATE_GOLDEN=1
  // rewrites the golden files. what names the screen in the message.
  void ExpectGolden(const std::string& name, const std::string& drawn, const std::string& what);

  const lt_session_setup setup_;
  lt_device_root root_;
  std::string out_;
  lt_fake_modem modem_;
  lt_tool_process tool_;
};
