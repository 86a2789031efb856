// Text UI: text geometry, palette, drawing helpers, menus and the key queue.
// Owns the menu model (UI lock) and the key queue (its own lock and condition);
// the input thread and workers only queue keys, the main thread draws and waits.
// Draws through fb_graphics; never presents unless a call says so; never holds
// both locks at once.
#pragma once

constexpr int kTextRowHeight = 35;  // pixels; row r has its baseline at r * 35 + 34
constexpr int kTextColWidth = 18;   // pixels; column c starts at c * 18
constexpr int kTextMaxRows = 32;
constexpr int kTextMaxCols = 63;
constexpr int kKeyQueueSize = 256;

// Key codes (Linux input codes).
constexpr int KEY_CODE_UP = 103;
constexpr int KEY_CODE_DOWN = 108;
constexpr int KEY_CODE_VOLUMEDOWN = 114;
constexpr int KEY_CODE_VOLUMEUP = 115;
constexpr int KEY_CODE_POWER = 116;
constexpr int KEY_CODE_MENU = 139;      // result: pass
constexpr int KEY_CODE_BACK = 158;      // result: back
constexpr int KEY_CODE_HOMEPAGE = 172;  // result: fail
constexpr int KEY_CODE_BTN_TOUCH = 330;

// Menu actions of device_handle_key.
constexpr int NO_ACTION = -1;
constexpr int HIGHLIGHT_UP = -2;
constexpr int HIGHLIGHT_DOWN = -3;
constexpr int SELECT_ITEM = -4;
constexpr int GO_BACK = -5;

extern int text_rows;
extern int text_cols;

void ui_screen_init(void);
void ui_set_text_visible(int visible);
int ui_text_visible(void);
void ui_reset_background(void);

int ui_wait_key(void);
int ui_wait_key_ex(void);
void ui_flush_keys(void);
void ui_queue_key(int code);  // input thread: a key press; dropped when the queue is full
void ui_push_result_key(int verdict);
int ui_queued_keys(void);
int device_handle_key(int key, int visible);

void ui_set_color(int index);
int ui_draw_text_at(int row, int col, const char* text);
void ui_draw_text_row(int row, const char* text);
void ui_fill_rows(int first, int count);
void ui_fill_screen(int r, int g, int b);
void ui_draw_title(const char* text);
void ui_draw_prompt_bar(const char* left, const char* centre, const char* right);
void ui_show_prompt_bar(const char* left, const char* centre, const char* right);
int ui_wait_result(const char* left, const char* centre, const char* right);
void ui_clear_screen(void);
void ui_draw_screen(void);
void ui_redraw(void);

int ui_menu_open(const char* title, const char* const* items, int initial);
int ui_update_menu(int sel);
void ui_menu_close(void);
int ui_menu_choose(const char* title, const char* const* items, int back_ignored, int initial);

int utf8_char_count(const char* text);
int utf8_byte_len(const char* text, int chars);
