// Divisions: palette and geometry; key queue; drawing helpers; screen model and
// menus. The menu model is only touched under g_ui_lock, the queue under g_key_lock.
#include "linetest/ui.h"

#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>

#include "linetest/fb_graphics.h"
#include "linetest/input.h"
#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"

// Size of the menu grid in rows and columns. Both stay zero until ui_screen_init sets them, and
// while either is zero ui_menu_open returns 0 without touching the model and ui_menu_close does
// nothing.
int text_rows = 0;
int text_cols = 0;

namespace {

struct rgb {
  int r, g, b;
};
constexpr rgb kPalette[] = {
    {255, 255, 255},  // 0 normal text
    {0, 0, 0},        // 1 black
    {255, 0, 0},      // 2 fail texts
    {0, 0, 255},      // 3 blue
    {0, 255, 0},      // 4 pass texts
    {33, 16, 28},     // 5 screen background
    {255, 255, 255},  // 6 menu rows, separator
    {62, 30, 51},     // 7 title and prompt bar
    {235, 214, 228},  // 8 bar text
    {201, 143, 182},  // 9 highlight band
    {17, 9, 14},      // 10 highlighted row text
};
constexpr int kBarHeight = 70;  // pixels of the title and prompt bars

// Text row i on screen shows menu[i], so items start at menu_top, and menu_sel counts from there,
// not from the top of the screen. With menu_top 2, the two empty rows above the items cover the 70
// pixels of the title bar.
struct ui_model {
  char title[192];
  char menu[kTextMaxRows][192];
  int menu_top;
  int menu_items;
  int menu_sel;
  int show_menu;
  int text_visible;
};
ui_model g_ui = {};
std::mutex g_ui_lock;

// keys[0] is the oldest key and only the first count entries are valid.
struct key_queue {
  int keys[kKeyQueueSize];
  int count;
};
key_queue g_keys = {};
std::mutex g_key_lock;
std::condition_variable g_key_cond;

// Copies at most chars characters and always terminates out. The byte cap leaves room for the
// terminator: 63 three-byte characters need 189 bytes and fit a 192-byte row.
void CopyCut(char* out, size_t n, const char* text, int chars) {
  int bytes = utf8_byte_len(text, chars);
  if (static_cast<size_t>(bytes) >= n) bytes = static_cast<int>(n) - 1;
  memcpy(out, text, static_cast<size_t>(bytes));
  out[bytes] = '\0';
}

void* ProgressThread(void*) {
  // The tool never shows a progress indicator; nothing to animate.
  return nullptr;
}

}  // namespace

// The one bits after the top bit of a lead byte give the sequence length: 0xE4 is 11100100, so two
// more bits are set and len is 3. A stray continuation byte counts as one character.
int utf8_char_count(const char* text) {
  int count = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++count) {
    int len = 1;
    if (*p & 0x80)
      for (unsigned m = 0x40; (*p & m) && m; m >>= 1) ++len;
    // Testing *p at each step stops at the terminator when the last sequence is cut short, so p
    // never passes the end of the string.
    for (int i = 0; i < len && *p; ++i) ++p;
  }
  return count;
}

// Steps exactly as utf8_char_count does, so the two agree on where characters end. Gives the whole
// length when text has fewer than chars characters.
int utf8_byte_len(const char* text, int chars) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (int c = 0; c < chars && *p; ++c) {
    int len = 1;
    if (*p & 0x80)
      for (unsigned m = 0x40; (*p & m) && m; m >>= 1) ++len;
    for (int i = 0; i < len && *p; ++i) ++p;
  }
  return static_cast<int>(p - reinterpret_cast<const unsigned char*>(text));
}

// The framebuffer is opened first because the grid is computed from its size, and the input thread
// starts only after the grid is set. A failed open is logged and the rest still runs.
void ui_screen_init(void) {
  if (fb_open() != 0) LT_LOGE("[%s] no framebuffer: nothing can be shown\n\n", "ui_screen_init");
  input_open_devices();
  int rows = fb_height() / kTextRowHeight;
  int cols = fb_width() / kTextColWidth;
  LT_LOGD("fb_h=%d, rows=%d\n\n", fb_height(), rows);
  LT_LOGD("fb_w=%d, cols=%d\n\n", fb_width(), cols);
  // ui_menu_open bounds its rows by text_rows alone, so this cap is what keeps it inside the
  // kTextMaxRows rows of the model.
  text_rows = rows > kTextMaxRows ? kTextMaxRows : rows;
  text_cols = cols > kTextMaxCols ? kTextMaxCols : cols;
  lt_os_thread_start(ProgressThread, nullptr);
  lt_os_thread_start(ui_input_thread, nullptr);
}

void ui_set_text_visible(int visible) {
  std::lock_guard<std::mutex> l(g_ui_lock);
  g_ui.text_visible = visible;
}

int ui_text_visible(void) {
  int v;
  {
    // The inner scope releases the lock before the log call.
    std::lock_guard<std::mutex> l(g_ui_lock);
    v = g_ui.text_visible;
  }
  LT_LOGD("ui_text_visible %d\n\n", v);
  return v;
}

void ui_reset_background(void) {
  std::lock_guard<std::mutex> l(g_ui_lock);
  // ui_redraw takes no lock itself: the mutex is not recursive, so locking again inside it would
  // deadlock this caller and the menu calls.
  ui_redraw();
}

// ---- key queue ----

static int WaitKey(const char* who, bool skip_touch) {
  for (;;) {
    // Traced before each wait, also after a skipped touch. The tests count these lines to learn
    // that a caller has reached its wait.
    lt_os_trace("wait-key");
    int key;
    {
      std::unique_lock<std::mutex> l(g_key_lock);
      // The predicate covers keys queued before the wait began as well as spurious wakeups.
      g_key_cond.wait(l, [] { return g_keys.count > 0; });
      key = g_keys.keys[0];
      // count drops before the size is computed, so with three keys queued the two remaining ones
      // move down.
      memmove(g_keys.keys, g_keys.keys + 1, sizeof(int) * static_cast<size_t>(--g_keys.count));
    }
    if (skip_touch && key == KEY_CODE_BTN_TOUCH) {
      LT_LOGD("[%s]: skip key=%d\n\n", who, key);
      continue;
    }
    LT_LOGD("[%s]: key=%d\n\n", who, key);
    return key;
  }
}

int ui_wait_key(void) { return WaitKey("ui_wait_key", false); }
int ui_wait_key_ex(void) { return WaitKey("ui_wait_key_ex", true); }

void ui_flush_keys(void) {
  std::lock_guard<std::mutex> l(g_key_lock);
  g_keys.count = 0;
}

void ui_queue_key(int code) {
  std::lock_guard<std::mutex> l(g_key_lock);
  // A full queue keeps its older keys and loses the new one.
  if (g_keys.count >= kKeyQueueSize) return;
  g_keys.keys[g_keys.count++] = code;
  g_key_cond.notify_all();
}

// Inverse of ui_wait_result: 1 and 2 come back as the same numbers there, and any other verdict
// comes back as 0.
void ui_push_result_key(int verdict) {
  ui_queue_key(verdict == 1 ? KEY_CODE_HOMEPAGE : verdict == 2 ? KEY_CODE_MENU : KEY_CODE_BACK);
}

int ui_queued_keys(void) {
  std::lock_guard<std::mutex> l(g_key_lock);
  return g_keys.count;
}

int device_handle_key(int key, int visible) {
  if (!visible) return NO_ACTION;
  switch (key) {
    case KEY_CODE_VOLUMEDOWN: return HIGHLIGHT_DOWN;
    case KEY_CODE_VOLUMEUP: return HIGHLIGHT_UP;
    case KEY_CODE_POWER: return SELECT_ITEM;
    case KEY_CODE_BACK: return GO_BACK;
    default: return NO_ACTION;
  }
}

// ---- drawing helpers ----

void ui_set_color(int index) {
  // An index outside the palette selects black.
  rgb c = index >= 0 && index < static_cast<int>(sizeof kPalette / sizeof kPalette[0]) ? kPalette[index] : rgb{0, 0, 0};
  fb_set_color(c.r, c.g, c.b, 255);
}

// Splits text into rows by character count and returns the row after the last one drawn. On 480
// pixels a row takes 26 ASCII characters, so 27 use two rows; empty text returns row unchanged.
int ui_draw_text_at(int row, int col, const char* text) {
  const int bytes = static_cast<int>(strlen(text));
  const int chars = utf8_char_count(text);
  int piece = fb_width() / kTextColWidth;  // not capped at the column limit
  // Byte and character counts differ as soon as one character is multi-byte. On 480 pixels 16
  // characters remain, and 16 cells of 29 pixels take 464.
  if (chars != bytes) piece -= 10;          // wide glyphs: fewer per row
  if (piece < 1) piece = 1;
  const char* p = text;
  int left = chars;
  while (left > 0) {
    int n = left < piece ? left : piece;
    int len = utf8_byte_len(p, n);
    char line[256];
    if (len > 255) len = 255;
    memcpy(line, p, static_cast<size_t>(len));
    line[len] = '\0';
    fb_draw_text(col * kTextColWidth, row * kTextRowHeight + kTextRowHeight - 1, line);
    p += len;
    left -= n;
    ++row;
  }
  return row;
}

void ui_draw_text_row(int row, const char* text) {
  if (text && *text) fb_draw_text(0, row * kTextRowHeight + kTextRowHeight - 1, text);
}

void ui_fill_rows(int first, int count) {
  ui_set_color(5);
  // The last two arguments are the right and bottom edges, not a width and height.
  fb_fill_rect(0, first * kTextRowHeight, fb_width(), (first + count) * kTextRowHeight);
}

void ui_fill_screen(int r, int g, int b) {
  fb_set_color(r, g, b, 255);
  fb_fill_rect(0, 0, fb_width(), fb_height());
}

void ui_draw_title(const char* text) {
  ui_set_color(7);
  fb_fill_rect(0, 0, fb_width(), kBarHeight);
  ui_set_color(8);
  fb_draw_text(0, 52, text);
}

void ui_draw_prompt_bar(const char* left, const char* centre, const char* right) {
  const int w = fb_width(), h = fb_height();
  ui_set_color(7);
  fb_fill_rect(0, h - kBarHeight, w, h);
  ui_set_color(8);
  if (left) fb_draw_text(0, h - 17, left);
  // A four-column label is 72 pixels wide, so 36 to the left of the middle centres it and 72 from
  // the edge sets it flush right.
  if (centre) fb_draw_text(w / 2 - 36, h - 17, centre);
  if (right) fb_draw_text(w - 72, h - 17, right);
}

void ui_show_prompt_bar(const char* left, const char* centre, const char* right) {
  if (!left && !centre && !right) return;
  ui_draw_prompt_bar(left, centre, right);
  fb_present();
}

int ui_wait_result(const char* left, const char* centre, const char* right) {
  ui_show_prompt_bar(left, centre, right);
  // Flushed after the bar is shown, so a key pressed earlier cannot answer this prompt.
  ui_flush_keys();
  for (;;) {
    switch (ui_wait_key()) {
      case KEY_CODE_BACK: return 0;
      case KEY_CODE_HOMEPAGE: return 1;
      case KEY_CODE_MENU: return 2;
      default: break;
    }
  }
}

void ui_clear_screen(void) {
  ui_set_color(5);
  fb_fill_rect(0, 0, fb_width(), fb_height());
}

// ---- screen model and menus ----

void ui_draw_screen(void) {
  ui_clear_screen();
  if (!g_ui.text_visible) return;
  ui_set_color(5);
  fb_fill_rect(0, 0, fb_width(), fb_height());
  if (!g_ui.show_menu) return;
  ui_draw_title(g_ui.title);
  const int band = g_ui.menu_top + g_ui.menu_sel;
  ui_set_color(9);
  // The band reaches one pixel into the next row: for row 2 it covers y 70 up to 106.
  fb_fill_rect(0, band * kTextRowHeight, fb_width(), (band + 1) * kTextRowHeight + 1);
  const int last = g_ui.menu_top + g_ui.menu_items;
  // Starts at row 0 so that i is both the screen row and the menu index; the rows above menu_top
  // are empty and draw nothing.
  for (int i = 0; i < last; ++i) {
    ui_set_color(i == band ? 10 : 6);
    ui_draw_text_row(i, g_ui.menu[i]);
  }
  ui_set_color(6);
  // A two-pixel separator below the items: with three items last is 5, so it spans y 191 to 193.
  fb_fill_rect(0, last * kTextRowHeight + 16, fb_width(), last * kTextRowHeight + 18);
}

// Callers that share the model with other threads must hold g_ui_lock across this call.
void ui_redraw(void) {
  ui_draw_screen();
  fb_present();
}

int ui_menu_open(const char* title, const char* const* items, int initial) {
  std::lock_guard<std::mutex> l(g_ui_lock);
  if (text_rows <= 0 || text_cols <= 0) return 0;
  g_ui.menu[0][0] = g_ui.menu[1][0] = '\0';
  CopyCut(g_ui.title, sizeof g_ui.title, title, text_cols - 1);
  g_ui.menu_top = 2;
  int n = 0;
  // items ends with a null pointer; entries beyond the rows left under the title are dropped.
  while (items[n] && n < text_rows - 2) {
    int chars = utf8_char_count(items[n]);
    CopyCut(g_ui.menu[2 + n], sizeof g_ui.menu[0], items[n], chars > 64 ? 63 : chars);
    ++n;
  }
  g_ui.menu_items = n;
  g_ui.show_menu = 1;
  // An initial row that does not exist falls back to the first.
  g_ui.menu_sel = initial >= 0 && initial < n ? initial : 0;
  ui_redraw();
  return g_ui.menu_sel;
}

// Returns the row really highlighted, which the caller must keep as its new position. With three
// items -1 becomes 2 and 3 becomes 0; larger overshoots also land on the far end rather than
// wrapping by remainder.
int ui_update_menu(int sel) {
  LT_LOGD("%s: %d\n\n", "ui_update_menu", sel);
  std::lock_guard<std::mutex> l(g_ui_lock);
  if (!g_ui.show_menu || g_ui.menu_items <= 0) return g_ui.menu_sel;
  if (sel < 0) sel = g_ui.menu_items - 1;
  if (sel >= g_ui.menu_items) sel = 0;
  // An unchanged row, as in a one-item menu, costs no redraw.
  if (sel != g_ui.menu_sel) {
    g_ui.menu_sel = sel;
    ui_redraw();
  }
  return g_ui.menu_sel;
}

void ui_menu_close(void) {
  std::lock_guard<std::mutex> l(g_ui_lock);
  if (g_ui.show_menu && text_rows > 0 && text_cols > 0) {
    g_ui.show_menu = 0;
    ui_redraw();
  }
}

// Runs a menu until a row is selected, giving its index in items, or until back is accepted,
// giving -1. Keys queued before the call are discarded.
int ui_menu_choose(const char* title, const char* const* items, int back_ignored, int initial) {
  ui_flush_keys();
  int sel = ui_menu_open(title, items, initial);
  int chosen = -1;
  for (;;) {
    int key = ui_wait_key();
    LT_LOGD("ui_wait_key is %d\n\n", key);
    // Visibility is read anew for each key; while text is hidden every key maps to NO_ACTION and
    // the loop keeps waiting.
    int action = device_handle_key(key, ui_text_visible());
    LT_LOGD("device_handle_key %d\n\n", action);
    if (action == GO_BACK) {
      LT_LOGD("GO_BACK\n\n");
      if (back_ignored) continue;
      ui_menu_close();
      return -1;
    }
    if (action == SELECT_ITEM) {
      LT_LOGD("SELECT_ITEM\n\n");
      chosen = sel;
      break;
    }
    if (action == HIGHLIGHT_DOWN) {
      LT_LOGD("HIGHLIGHT_DOWN\n\n");
      sel = ui_update_menu(sel + 1);
    } else if (action == HIGHLIGHT_UP) {
      LT_LOGD("HIGHLIGHT_UP\n\n");
      sel = ui_update_menu(sel - 1);
    } else {
      LT_LOGD("NO_ACTION\n");
    }
  }
  ui_menu_close();
  return chosen;
}
