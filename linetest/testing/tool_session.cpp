/*
 * Drives one run of the tool from a test and reads back what it did. Keys go in as input events,
 * and progress is seen by polling the transcript or the output file until a condition holds or the
 * session's limit passes. The root, output folder and modem link must stand before the tool is
 * started, as it is given paths in them. Counting the tool's waits for a key before and after an
 * event is what keeps test and tool in step.
 */
#include "linetest/testing/tool_session.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "linetest/testing/png_image.h"

void LtToolSession::SetUp() {
  ASSERT_TRUE(lt_root_make(&root_));
  char tmpl[] = "/tmp/linetest-out-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  out_ = tmpl;
  ASSERT_TRUE(lt_add_input_device(root_, kKeys, "sprd-keypad"));
  ASSERT_TRUE(lt_modem_start(&modem_, root_.dir + "/dev/stty_w1"));
}

void LtToolSession::TearDown() {
  // The tool goes first, so that it does not run on without its modem or while its folders are
  // being removed.
  if (tool_.pid > 0) lt_tool_stop(&tool_);
  lt_modem_stop(&modem_);
  if (HasFailure()) {
    fprintf(stderr, "tool output kept in %s, root in %s\n", out_.c_str(), root_.dir.c_str());
    return;
  }
  lt_root_remove(&root_);
  // The output folder is dressed up as a root, parent and dir alike, to reuse the same removal.
  lt_device_root out{out_, out_};
  lt_root_remove(&out);
}

void LtToolSession::Put(const std::string& p, const std::string& text) {
  std::string full = Path(p);
  // Begins past the root and the leading slash of p: "/a/b/c" makes a, then a/b. The result of
  // mkdir is ignored because a folder may exist already; one that could not be made shows up as a
  // failed write.
  for (size_t i = root_.dir.size() + 1; i < full.size(); ++i)
    if (full[i] == '/') mkdir(full.substr(0, i).c_str(), 0755);
  ASSERT_TRUE(lt_write_file(full, text)) << p;
}

void LtToolSession::PutWhole(const std::string& p, const std::string& text) {
  std::string full = Path(p);
  for (size_t i = 1; i < full.size(); ++i)
    if (full[i] == '/') mkdir(full.substr(0, i).c_str(), 0755);
  ASSERT_TRUE(lt_write_file(full + ".part", text));
  ASSERT_EQ(rename((full + ".part").c_str(), full.c_str()), 0);  // whole or not at all
}

void LtToolSession::Start(double scale) {
  ASSERT_TRUE(lt_tool_start(&tool_, setup_.program, root_.dir, out_ + "/linetest.out", scale));
  ASSERT_TRUE(WaitForWait(1)) << Output();
}

bool LtToolSession::WaitFor(bool (*pred)(LtToolSession*, const void*), const void* arg) {
  // lt_wait_until takes a plain function pointer, so its lambda can capture nothing and gets its
  // state through the void pointer. The struct may live on the stack because the call returns only
  // when polling is over.
  struct A {
    LtToolSession* self;
    bool (*pred)(LtToolSession*, const void*);
    const void* arg;
  } a{this, pred, arg};
  return lt_wait_until([](void* p) {
    auto* x = static_cast<A*>(p);
    return x->pred(x->self, x->arg);
  }, &a, setup_.wait_ms);
}

bool LtToolSession::WaitForOutput(const std::string& text) {
  return WaitFor([](LtToolSession* s, const void* a) {
    return s->Output().find(*static_cast<const std::string*>(a)) != std::string::npos;
  }, &text);
}

bool LtToolSession::WaitForText(const std::string& text) {
  return WaitFor([](LtToolSession* s, const void* a) {
    return s->Texts(0).find(*static_cast<const std::string*>(a)) != std::string::npos;
  }, &text);
}

bool LtToolSession::WaitForWait(int n) {
  return WaitFor([](LtToolSession* s, const void* a) { return s->Waits() >= *static_cast<const int*>(a); }, &n);
}

void LtToolSession::Key(int code) {
  // Counted before the key is sent: with 3 waits so far, Key returns at the 4th. Counted
  // afterwards, the 4th might be included already and the test would wait for a 5th.
  int before = Waits();
  ASSERT_TRUE(lt_send_key(root_, kKeys, code));
  ASSERT_TRUE(WaitForWait(before + 1)) << "no wait after key " << code;
}

// Each poll reads the transcript afresh and searches again from the same line. The index returned
// counts from the start of the transcript, not from `from`. With then_wait, a match that no
// "wait-key" line follows yet is passed over until a later poll finds one.
long LtToolSession::WaitLine(const std::string& text, size_t from, bool then_wait) {
  struct A {
    LtToolSession* self;
    const std::string* text;
    size_t from;
    bool then_wait;
    long found;
  } a{this, &text, from, then_wait, -1};
  lt_wait_until([](void* p) {
    auto* x = static_cast<A*>(p);
    std::vector<std::string> t = lt_transcript(x->self->root_);
    for (size_t i = x->from; i < t.size(); ++i)
      if (t[i].find(*x->text) != std::string::npos &&
          (!x->then_wait || std::find(t.begin() + static_cast<long>(i), t.end(), "wait-key") != t.end())) {
        x->found = static_cast<long>(i);
        return true;
      }
    return false;
  }, &a, setup_.wait_ms);
  return a.found;
}

std::string LtToolSession::Texts(size_t from) {
  std::vector<std::string> t = lt_transcript(root_);
  std::string out;
  for (size_t i = from; i < t.size(); ++i)
    if (t[i].rfind("text ", 0) == 0) out += t[i] + "\n";
  return out;
}

int LtToolSession::DbValue(const char* name) {
  sqlite3* db = nullptr;
  int v = -100;
  // Read-only mode does not create a missing database. The -100 stays for a missing file, table or
  // row alike: if the prepare fails, st is null and the step returns an error instead of a row.
  if (sqlite3_open_v2(Path("/productinfo/engtest.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM factorytest WHERE name=?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  // Needed after a failed open too, since SQLite usually hands out a handle even then; closing
  // null does nothing.
  sqlite3_close(db);
  return v;
}

int LtToolSession::Screenshot(const std::string& file) {
  return lt_run_program({setup_.fbshot, root_.dir, file});
}

void LtToolSession::ExpectGolden(const std::string& name, const std::string& drawn, const std::string& what) {
  const std::string golden_draw = std::string(setup_.testdata) + "/" + name + ".draw";
  const std::string golden_png = std::string(setup_.testdata) + "/" + name + ".png";
  const std::string shot = out_ + "/" + name + ".png";
  ASSERT_EQ(Screenshot(shot), 0);
  // In update mode the checks below still run, now against the files just written.
  if (getenv("LINETEST_UPDATE_GOLDEN")) {
    lt_write_file(golden_draw, drawn);
    lt_write_file(golden_png, lt_read_file(shot));
  }
  EXPECT_EQ(drawn, lt_read_file(golden_draw));
  lt_image want, got;
  ASSERT_TRUE(lt_png_read(golden_png, &want));
  ASSERT_TRUE(lt_png_read(shot, &got));
  EXPECT_EQ(lt_image_diff(want, got), 0) << what << " from " << golden_png << ", see " << shot;
}
