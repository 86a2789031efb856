// Framebuffer graphics and the built-in bitmap font.
// Owns the framebuffer (two pages and a back buffer), the rasteriser context and
// the decoded font; draws rectangles, images and UTF-8 text into the back buffer
// through pixelflinger and shows it with one copy and one pan (fb_present).
// Reaches devices only through linetest/platform; never draws to a shown page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pixelflinger/pixelflinger.h"

constexpr int kFontGlyphCount = 7540;
constexpr int kFontAsciiGlyphs = 95;  // code points 32-126, glyphs 0-94
constexpr int kFontAsciiWidth = 18;   // pixels
constexpr int kFontCjkWidth = 29;     // pixels
constexpr int kFontHeight = 35;       // pixels, both kinds
constexpr int kFontAscent = 33;       // cell top = baseline - 33

// Decoded font: one 8-bit alpha bitmap (255 ink, 0 blank) per glyph.
struct font_glyphs {
  int count;
  uint8_t** bitmaps;
  int* widths;
  int* heights;
  uint32_t* code_points;
  int ascent;
};
extern font_glyphs g_font;

// Decodes a font blob into g_font (once; later calls return 0 at once); 0 or -1.
int font_load(const unsigned char* blob, size_t size);

int fb_open(void);
void fb_close(void);
int fb_width(void);
int fb_height(void);
void fb_present(void);
int fb_current_page(void);
void fb_set_color(int r, int g, int b, int a);
void fb_fill_rect(int x1, int y1, int x2, int y2);
void fb_blit_surface(const GGLSurface* surface, int sx, int sy, int w, int h, int dx, int dy);
int surface_width(const GGLSurface* surface);
int surface_height(const GGLSurface* surface);
int fb_draw_text(int x, int baseline_y, const char* text);

int utf8_decode_char(unsigned* out, const char* s, int n);
int font_find_glyph(const char* s);
