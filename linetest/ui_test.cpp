/*
 * Runs the text UI against a test device root and checks return values together with the
 * transcript, in which drawn text and key waits appear as lines. Drawing tests mark the transcript
 * length, make a call and compare the text lines added since. Calls that flush the queue before
 * waiting get their keys from a second thread, which holds them back until a new wait line
 * appears. The key queue and menu model are process-wide, so the queue is emptied before each
 * test.
 */
#include "linetest/ui.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "linetest/fb_graphics.h"
#include "linetest/testing/device_root.h"

namespace {

class Ui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lt_test_process_root();
    ASSERT_EQ(fb_open(), 0);
    // The grid is set here rather than through ui_screen_init, which would also start the input
    // thread; the keys then come from the tests alone.
    text_rows = fb_height() / kTextRowHeight;
    text_cols = fb_width() / kTextColWidth;
    // Without visible text every key maps to NO_ACTION, and the menu tests would wait forever.
    ui_set_text_visible(1);
  }
  void SetUp() override { ui_flush_keys(); }
  // Text lines drawn since the transcript had `from` lines.
  static std::vector<std::string> TextsSince(size_t from) {
    std::vector<std::string> all = lt_transcript(lt_test_process_root()), out;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].rfind("text ", 0) == 0) out.push_back(all[i]);
    return out;
  }
  static size_t Mark() { return lt_transcript(lt_test_process_root()).size(); }
  // Keys queued by another thread once the main side waits again (after any flush).
  static std::thread PushAfterNextWait(std::vector<int> keys) {
    // Counted on the calling thread before the new one starts, so a wait that begins at once is
    // still noticed.
    int waits = lt_count_lines(lt_transcript(lt_test_process_root()), "wait-key");
    return std::thread([waits, keys] {
      while (lt_count_lines(lt_transcript(lt_test_process_root()), "wait-key") == waits) std::this_thread::yield();
      // The wait line is written after the caller's flush, so these keys survive it.
      for (int k : keys) ui_queue_key(k);
    });
  }
};

TEST_F(Ui, TextOfExactlyTheColumnCountFillsOneRow) {
  ui_set_color(0);
  const int cols = fb_width() / kTextColWidth;  // 26 on 480 pixels
  size_t m = Mark();
  EXPECT_EQ(ui_draw_text_at(3, 0, std::string(cols, 'x').c_str()), 4);
  EXPECT_EQ(TextsSince(m).size(), 1u);
  m = Mark();
  EXPECT_EQ(ui_draw_text_at(3, 0, std::string(cols + 1, 'x').c_str()), 5);
  auto texts = TextsSince(m);
  ASSERT_EQ(texts.size(), 2u);
  // Row 3 has its baseline at 3 * 35 + 34 = 139; the overflow goes one row lower, to 174.
  EXPECT_EQ(texts[0], "text 0 139 #ffffffff \"" + std::string(cols, 'x') + "\"");
  EXPECT_EQ(texts[1], "text 0 174 #ffffffff \"x\"");
  EXPECT_EQ(ui_draw_text_at(7, 0, ""), 7);
}

TEST_F(Ui, MultiByteTextWrapsTenCharactersEarlier) {
  ui_set_color(0);
  const int per_row = fb_width() / kTextColWidth - 10;  // 16
  std::string text;
  // One three-byte character more than a row holds, so the text takes rows 2 and 3 and the call
  // returns 4.
  for (int i = 0; i < per_row + 1; ++i) text += "\xE4\xB8\xAD";
  size_t m = Mark();
  EXPECT_EQ(ui_draw_text_at(2, 1, text.c_str()), 4);
  auto texts = TextsSince(m);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "text 18 139 #ffffffff \"\xE4\xB8\xAD\"");  // the column offset stays
  EXPECT_EQ(utf8_byte_len(text.c_str(), 2), 6);
  // Lengths of one, two and three bytes in one string.
  EXPECT_EQ(utf8_char_count("a\xC3\xA9\xE4\xB8\xAD"), 3);
}

TEST_F(Ui, KeyQueueIsFirstInFirstOutAndDropsWhenFull) {
  ui_queue_key(114);
  ui_queue_key(115);
  EXPECT_EQ(ui_wait_key(), 114);
  EXPECT_EQ(ui_wait_key(), 115);
  for (int i = 0; i < kKeyQueueSize; ++i) ui_queue_key(1);
  ui_push_result_key(2);  // lost: the queue is full
  EXPECT_EQ(ui_queued_keys(), kKeyQueueSize);
  ui_flush_keys();
  EXPECT_EQ(ui_queued_keys(), 0);
}

TEST_F(Ui, ResultKeysMapVerdicts) {
  ui_push_result_key(1);
  ui_push_result_key(2);
  ui_push_result_key(0);
  // A verdict that is neither 1 nor 2 gives the back key, just as 0 does.
  ui_push_result_key(-1);
  EXPECT_EQ(ui_wait_key(), KEY_CODE_HOMEPAGE);
  EXPECT_EQ(ui_wait_key(), KEY_CODE_MENU);
  EXPECT_EQ(ui_wait_key(), KEY_CODE_BACK);
  EXPECT_EQ(ui_wait_key(), KEY_CODE_BACK);
}

TEST_F(Ui, WaitKeyExSkipsTouchPresses) {
  ui_queue_key(KEY_CODE_BTN_TOUCH);
  ui_queue_key(KEY_CODE_BTN_TOUCH);
  ui_queue_key(116);
  // Both touches are consumed on the way to 116, while plain ui_wait_key below returns a touch
  // like any other key.
  EXPECT_EQ(ui_wait_key_ex(), 116);
  ui_queue_key(KEY_CODE_BTN_TOUCH);
  EXPECT_EQ(ui_wait_key(), KEY_CODE_BTN_TOUCH);
}

TEST_F(Ui, WaitKeyBlocksUntilAWorkerPushes) {
  // Passes whichever thread comes first, because the wait checks the count before it sleeps.
  std::thread worker([] { ui_push_result_key(2); });
  EXPECT_EQ(ui_wait_key(), KEY_CODE_MENU);
  worker.join();
}

TEST_F(Ui, KeysMapToMenuActionsOnlyWhileTextIsVisible) {
  struct Case {
    int key, action;
  } cases[] = {{114, HIGHLIGHT_DOWN}, {115, HIGHLIGHT_UP}, {116, SELECT_ITEM}, {158, GO_BACK}, {139, NO_ACTION},
               {103, NO_ACTION}, {330, NO_ACTION}};
  for (const auto& c : cases) {
    EXPECT_EQ(device_handle_key(c.key, 1), c.action) << c.key;
    EXPECT_EQ(device_handle_key(c.key, 0), NO_ACTION) << c.key;
  }
}

TEST_F(Ui, WaitResultIgnoresMenuAndTouchKeys) {
  // The first four keys are no answers, so the wait goes on until the fifth gives 1.
  std::thread pusher = PushAfterNextWait({114, 115, 116, KEY_CODE_BTN_TOUCH, KEY_CODE_HOMEPAGE});
  EXPECT_EQ(ui_wait_result("success", "fail", "back"), 1);
  pusher.join();
}

TEST_F(Ui, WaitResultDropsKeysQueuedBeforeIt) {
  ui_queue_key(KEY_CODE_MENU);
  std::thread pusher = PushAfterNextWait({KEY_CODE_BACK});
  // The key queued earlier would have given 2; getting 0 shows that it was flushed.
  EXPECT_EQ(ui_wait_result("success", "fail", "back"), 0);
  pusher.join();
}

TEST_F(Ui, MenuHighlightWrapsBothWaysAndSelects) {
  const char* items[] = {"> a", "> b", "> c", nullptr};
  EXPECT_EQ(ui_menu_open("* t ", items, 7), 0);  // no such row: the first
  EXPECT_EQ(ui_update_menu(-1), 2);
  EXPECT_EQ(ui_update_menu(3), 0);
  ui_menu_close();
  // Up from the first row: the last; down twice: wraps to 1; the menu key does nothing.
  std::thread pusher = PushAfterNextWait({115, 139, 114, 114, 116});
  // The highlight goes from 0 to 2, then 0, then 1, where the power key selects.
  EXPECT_EQ(ui_menu_choose("* t ", items, 1, 0), 1);
  pusher.join();
}

TEST_F(Ui, MenuBackReturnsOnlyWhenAllowed) {
  const char* items[] = {"> a", "> b", nullptr};
  std::thread pusher = PushAfterNextWait({158});
  // Back gives -1 although row 1 is highlighted.
  EXPECT_EQ(ui_menu_choose("* t ", items, 0, 1), -1);
  pusher.join();
  pusher = PushAfterNextWait({158, 116});
  // Here back is ignored and leaves the highlight alone, so the power key selects the initial row.
  EXPECT_EQ(ui_menu_choose("* t ", items, 1, 1), 1);
  pusher.join();
}

TEST_F(Ui, MenuCutsTheTitleAndLongRows) {
  const std::string long_row(70, 'r');
  const char* items[] = {long_row.c_str(), nullptr};
  size_t m = Mark();
  ui_menu_open(std::string(40, 't').c_str(), items, 0);
  ui_menu_close();
  auto texts = TextsSince(m);
  ASSERT_GE(texts.size(), 2u);
  // The title comes first, cut to one column less than the grid, in palette entry 8 (235, 214, 228
  // is ebd6e4).
  EXPECT_EQ(texts[0], "text 0 52 #ebd6e4ff \"" + std::string(text_cols - 1, 't') + "\"");
  // The empty rows 0 and 1 draw no text, so the item is next, on row 2 with its baseline at 104.
  // It is highlighted, hence palette entry 10, and its 70 characters are cut to 63.
  EXPECT_EQ(texts[1], "text 0 104 #11090eff \"" + std::string(63, 'r') + "\"");
}

}  // namespace
