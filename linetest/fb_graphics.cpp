// Divisions: font decoding; UTF-8; framebuffer open/close/present; drawing.
#include "linetest/fb_graphics.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "linetest/bitmap_font.h"
#include "linetest/platform/lt_os.h"

// Turns drawing calls into pixels on the framebuffer by way of a private back buffer. fb_open
// decodes the font, takes over the console, maps the device and points the rasteriser at the back
// buffer; fills, blits and text then change only that buffer until fb_present copies it to the
// hidden page and pans there. The device state lives in g_fb and the decoded font in g_font, which
// outlives fb_close. Colour and texture state persist in the rasteriser between calls, so each
// drawing function sets the texture mode it needs.
font_glyphs g_font = {};

namespace {

struct fb_state {
  GGLContext* gl;
  int fb_fd;
  int tty_fd;
  fb_fix_screeninfo fix;
  fb_var_screeninfo vi;
  uint8_t* mem;
  size_t mem_len;
  size_t page_bytes;  // line_length x yres: a page with the rows' padding
  GGLSurface pages[2];
  GGLSurface back;
  int page;
  uint8_t color[4];
};
// Descriptors of -1 and null pointers mean "not held"; Release relies on these values to know what
// to give back.
fb_state g_fb = {.gl = nullptr, .fb_fd = -1, .tty_fd = -1, .fix = {}, .vi = {}, .mem = nullptr, .mem_len = 0,
                 .page_bytes = 0, .pages = {}, .back = {}, .page = 0, .color = {0, 0, 0, 255}};

constexpr int kAsciiCell = kFontAsciiWidth * kFontHeight;  // 630 pixels
constexpr int kCjkCell = kFontCjkWidth * kFontHeight;      // 1015 pixels

// Reads a little-endian word at any alignment. The top byte is cast first because shifting it as
// an int could reach the sign bit.
uint32_t Word(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct utf8_step_row {
  unsigned lead_mask, lead_value, shift, value_mask, minimum;
};
// Row k (from 1) describes k-byte sequences: the lead byte must match, value_mask strips the
// lead's marker bits from the gathered value, and anything below minimum is an overlong form. The
// zero mask ends the table.
constexpr utf8_step_row utf8_step[] = {
    {0x80, 0x00, 0, 0x7F, 0},
    {0xE0, 0xC0, 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 12, 0xFFFF, 0x800},
    {0xF8, 0xF0, 18, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 24, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 30, 0x7FFFFFFF, 0x4000000},
    {0, 0, 0, 0, 0},
};

void TraceColor(char* out, size_t n) {
  snprintf(out, n, "#%02x%02x%02x%02x", g_fb.color[0], g_fb.color[1], g_fb.color[2], g_fb.color[3]);
}

// Works from any half-finished fb_open and can run twice, since each resource is reset once given
// back. The rasteriser context stays for the next fb_open.
void Release() {
  if (g_fb.mem) lt_os_munmap(g_fb.mem, g_fb.mem_len);
  g_fb.mem = nullptr;
  free(g_fb.back.data);
  g_fb.back = GGLSurface{};
  if (g_fb.fb_fd >= 0) lt_os_close(g_fb.fb_fd);
  g_fb.fb_fd = -1;
  if (g_fb.tty_fd >= 0) lt_os_close(g_fb.tty_fd);
  g_fb.tty_fd = -1;
}

}  // namespace

int font_load(const unsigned char* blob, size_t size) {
  if (g_font.count) return 0;
  if (size < 20) return -1;
  uint32_t count = Word(blob);
  // The cell sizes must equal the constants because the pixel offsets below are computed from
  // them. The count is compared first, so 20 + 4 * count is 30180 here and cannot wrap.
  if (count != kFontGlyphCount || Word(blob + 4) != kFontAsciiWidth || Word(blob + 8) != kFontHeight ||
      Word(blob + 12) != kFontCjkWidth || Word(blob + 16) != kFontHeight || size < 20 + 4 * count) {
    return -1;
  }
  auto** bitmaps = static_cast<uint8_t**>(calloc(count, sizeof(uint8_t*)));
  auto* widths = static_cast<int*>(calloc(count, sizeof(int)));
  auto* heights = static_cast<int*>(calloc(count, sizeof(int)));
  auto* cps = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
  bool ok = bitmaps && widths && heights && cps;
  for (uint32_t i = 0; ok && i < count; ++i) {
    widths[i] = i < kFontAsciiGlyphs ? kFontAsciiWidth : kFontCjkWidth;
    heights[i] = kFontHeight;
    // Zeroed cells are already blank, so only ink runs need writing. After a failed allocation the
    // remaining pointers stay null, which the cleanup can pass to free.
    bitmaps[i] = static_cast<uint8_t*>(calloc(static_cast<size_t>(widths[i]) * kFontHeight, 1));
    ok = bitmaps[i] != nullptr;
    cps[i] = Word(blob + 20 + 4 * i);
  }
  const size_t total = static_cast<size_t>(kFontAsciiGlyphs) * kAsciiCell +
                       static_cast<size_t>(count - kFontAsciiGlyphs) * kCjkCell;
  size_t p = 0;
  // Run-length stream over all cells laid end to end: bit 7 is ink, the low seven bits the length,
  // so 0x85 is five ink pixels. A zero byte or the end of the blob stops it, and pixels not
  // reached stay blank. A run may cross into the next glyph.
  for (size_t at = 20 + 4 * static_cast<size_t>(count); ok && at < size && blob[at] != 0; ++at) {
    unsigned run = blob[at] & 0x7F;
    bool ink = blob[at] & 0x80;
    if (p + run > total) {
      ok = false;  // runs past the last glyph: a broken blob
      break;
    }
    for (unsigned k = 0; k < run; ++k, ++p) {
      if (!ink) continue;
      // The two cell sizes need separate arithmetic. Pixel 700 is glyph 1, offset 70 (row 3,
      // column 16); pixel 60900 is 1050 past the ASCII part, so glyph 96, offset 35.
      if (p < static_cast<size_t>(kFontAsciiGlyphs) * kAsciiCell) {
        bitmaps[p / kAsciiCell][p % kAsciiCell] = 255;
      } else {
        size_t q = p - static_cast<size_t>(kFontAsciiGlyphs) * kAsciiCell;
        bitmaps[kFontAsciiGlyphs + q / kCjkCell][q % kCjkCell] = 255;
      }
    }
  }
  if (!ok) {
    for (uint32_t i = 0; bitmaps && i < count; ++i) free(bitmaps[i]);
    free(bitmaps);
    free(widths);
    free(heights);
    free(cps);
    return -1;
  }
  // Published only when complete: a non-zero count is what marks the font as loaded.
  g_font = font_glyphs{.count = static_cast<int>(count), .bitmaps = bitmaps, .widths = widths, .heights = heights,
                       .code_points = cps, .ascent = kFontHeight - 2};
  return 0;
}

// Returns the bytes used, 0 if the input ends inside a sequence, or minus the bytes examined if it
// is malformed; *out is written only on success. For E4 B8 AD the value grows from 0xE4 to 0x3938
// to 0xE4E2D, and the third row's mask leaves 0x4E2D.
int utf8_decode_char(unsigned* out, const char* s, int n) {
  if (n <= 0) return 0;
  unsigned c0 = static_cast<unsigned char>(s[0]);
  unsigned value = c0;
  int k = 1;
  for (const utf8_step_row* row = utf8_step; row->lead_mask; ++row, ++k) {
    if ((c0 & row->lead_mask) == row->lead_value) {
      value &= row->value_mask;
      if (value < row->minimum) return -k;
      *out = value;
      return k;
    }
    if (n <= k) return 0;
    // The XOR turns a continuation byte 10xxxxxx into its six payload bits; any other byte leaves
    // something in the top two.
    unsigned next = static_cast<unsigned char>(s[k]) ^ 0x80;
    if (next & 0xC0) return -k;
    value = (value << 6) | next;
  }
  return -k;
}

// Returns 0, the space glyph, for a missing or undecodable character too. The CJK part follows
// GB2312 order rather than code point order, hence the linear scan.
int font_find_glyph(const char* s) {
  unsigned cp = 0;
  if (utf8_decode_char(&cp, s, static_cast<int>(strlen(s))) <= 0) return 0;
  for (int i = 0; i < g_font.count; ++i)
    if (g_font.code_points[i] == cp) return i;
  return 0;
}

int fb_open(void) {
  if (!g_fb.gl && gglInit(&g_fb.gl) != 0) return -1;
  if (font_load(bitmap_font, bitmap_font_size) != 0) {
    fprintf(stderr, "bad built-in font\n");
    return -1;
  }
  g_fb.tty_fd = lt_os_open("/dev/tty0", O_RDWR | O_SYNC, 0);
  // A console that cannot be opened is only reported, but one that opens and refuses graphics mode
  // ends the call.
  if (g_fb.tty_fd < 0) {
    perror("can't open /dev/tty0");
  } else if (lt_os_ioctl(g_fb.tty_fd, KDSETMODE, reinterpret_cast<void*>(static_cast<intptr_t>(KD_GRAPHICS))) != 0) {
    perror("failed KDSETMODE to KD_GRAPHICS on tty0");
    Release();
    return -1;
  }
  g_fb.fb_fd = lt_os_open("/dev/graphics/fb0", O_RDWR, 0);
  if (g_fb.fb_fd < 0) {
    perror("cannot open fb0");
    Release();
    return -1;
  }
  perror("can open fb0");
  if (lt_os_ioctl(g_fb.fb_fd, FBIOGET_FSCREENINFO, &g_fb.fix) < 0 ||
      lt_os_ioctl(g_fb.fb_fd, FBIOGET_VSCREENINFO, &g_fb.vi) < 0) {
    perror("failed to get fb0 info");
    Release();
    return -1;
  }
  g_fb.mem_len = g_fb.fix.smem_len;
  g_fb.mem = static_cast<uint8_t*>(lt_os_mmap(g_fb.mem_len, g_fb.fb_fd));
  const uint32_t bytes = g_fb.vi.bits_per_pixel == 16 ? 2 : 4;
  // Rows may be padded: the driver's line length is the stride, never xres.
  const uint32_t stride = g_fb.fix.line_length / bytes;
  // In 64 bits: on the phone a size_t product of two driver fields wraps round.
  const uint64_t page_bytes = static_cast<uint64_t>(g_fb.fix.line_length) * g_fb.vi.yres;
  if (!g_fb.mem) {
    perror("failed to mmap framebuffer");
    Release();
    return -1;
  }
  // Rows must hold whole pixels and the full visible width, and both pages must lie in the
  // mapping. With 1024-byte rows at 16 bits the stride is 512 pixels for 480 visible.
  if (stride < g_fb.vi.xres || g_fb.fix.line_length % bytes != 0 || g_fb.mem_len < 2 * page_bytes) {
    fprintf(stderr, "framebuffer: %u bytes hold no two pages of %u rows of %u bytes\n", g_fb.fix.smem_len,
            g_fb.vi.yres, g_fb.fix.line_length);
    Release();
    return -1;
  }
  g_fb.page_bytes = static_cast<size_t>(page_bytes);  // fits: two pages lie within the mapping
  const int32_t format = bytes == 2 ? GGL_PIXEL_FORMAT_RGB_565 : GGL_PIXEL_FORMAT_RGBA_8888;
  for (int i = 0; i < 2; ++i) {
    g_fb.pages[i] = GGLSurface{.size = sizeof(GGLSurface), .width = g_fb.vi.xres, .height = g_fb.vi.yres,
                               .stride = static_cast<int32_t>(stride), .data = g_fb.mem + i * g_fb.page_bytes,
                               .format = format};
  }
  // The back buffer shares the pages' geometry, padding included, so that fb_present can use one
  // memcpy.
  g_fb.back = g_fb.pages[0];
  g_fb.back.data = static_cast<uint8_t*>(calloc(g_fb.page_bytes, 1));
  if (!g_fb.back.data) {
    perror("failed to allocate back buffer");
    Release();
    return -1;
  }
  fprintf(stderr, "framebuffer: fd %d (%d x %d)\n", g_fb.fb_fd, g_fb.vi.xres, g_fb.vi.yres);
  // Page 0 is shown first, so the first fb_present fills page 1.
  g_fb.page = 0;
  g_fb.vi.yoffset = 0;
  lt_os_ioctl(g_fb.fb_fd, FBIOPUT_VSCREENINFO, &g_fb.vi);
  GGLContext* gl = g_fb.gl;
  gl->colorBuffer(gl, &g_fb.back);
  gl->activeTexture(gl, 0);
  gl->enable(gl, GGL_BLEND);
  gl->blendFunc(gl, GGL_SRC_ALPHA, GGL_ONE_MINUS_SRC_ALPHA);
  return 0;
}

void fb_close(void) {
  // Text mode must be restored before Release closes the console descriptor.
  if (g_fb.tty_fd >= 0) lt_os_ioctl(g_fb.tty_fd, KDSETMODE, reinterpret_cast<void*>(static_cast<intptr_t>(KD_TEXT)));
  Release();
}

int fb_width(void) { return static_cast<int>(g_fb.vi.xres); }
int fb_height(void) { return static_cast<int>(g_fb.vi.yres); }
int fb_current_page(void) { return g_fb.page; }

void fb_present(void) {
  if (!g_fb.back.data) return;
  // The copy goes to the hidden page and the pan follows, so a half-copied frame is not shown.
  // With 800 rows yoffset alternates between 800 and 0.
  g_fb.page = 1 - g_fb.page;
  memcpy(g_fb.pages[g_fb.page].data, g_fb.back.data, g_fb.page_bytes);
  g_fb.vi.yoffset = static_cast<uint32_t>(g_fb.page) * g_fb.vi.yres;
  if (lt_os_ioctl(g_fb.fb_fd, FBIOPUT_VSCREENINFO, &g_fb.vi) < 0) perror("active fb swap failed");
  lt_os_trace("present %d", g_fb.page);
}

void fb_set_color(int r, int g, int b, int a) {
  const int in[4] = {r, g, b, a};
  GGLfixed v[4];
  for (int i = 0; i < 4; ++i) {
    int c = in[i] < 0 ? 0 : in[i] > 255 ? 255 : in[i];
    g_fb.color[i] = static_cast<uint8_t>(c);
    v[i] = c * 257 + 1;  // 16.16, 255 -> 1.0
  }
  if (g_fb.gl) g_fb.gl->color4xv(g_fb.gl, v);
}

// x2 and y2 are exclusive. Texturing is switched off because blits and text leave it enabled.
void fb_fill_rect(int x1, int y1, int x2, int y2) {
  if (!g_fb.gl) return;
  char c[16];
  TraceColor(c, sizeof c);
  lt_os_trace("fill %d %d %d %d %s", x1, y1, x2, y2, c);
  g_fb.gl->disable(g_fb.gl, GGL_TEXTURE_2D);
  g_fb.gl->recti(g_fb.gl, x1, y1, x2, y2);
}

void fb_blit_surface(const GGLSurface* surface, int sx, int sy, int w, int h, int dx, int dy) {
  GGLContext* gl = g_fb.gl;
  if (!gl || !surface) return;
  lt_os_trace("blit %d %d %d %d %d %d", sx, sy, w, h, dx, dy);
  gl->bindTexture(gl, surface);
  gl->texEnvi(gl, GGL_TEXTURE_ENV, GGL_TEXTURE_ENV_MODE, GGL_REPLACE);
  gl->texGeni(gl, GGL_S, GGL_TEXTURE_GEN_MODE, GGL_ONE_TO_ONE);
  gl->texGeni(gl, GGL_T, GGL_TEXTURE_GEN_MODE, GGL_ONE_TO_ONE);
  gl->enable(gl, GGL_TEXTURE_2D);
  // One-to-one mapping adds this offset to the screen position to find the texel: with sx 1 and dx
  // 50 it is -49, so screen column 50 reads image column 1.
  gl->texCoord2i(gl, sx - dx, sy - dy);
  gl->recti(gl, dx, dy, dx + w, dy + h);
}

int surface_width(const GGLSurface* surface) { return surface ? static_cast<int>(surface->width) : 0; }
int surface_height(const GGLSurface* surface) { return surface ? static_cast<int>(surface->height) : 0; }

// y is the baseline, and the result is the pen position after the last cell drawn. The alpha-only
// glyph texture lets the current colour through where there is ink and leaves the background
// elsewhere.
int fb_draw_text(int x, int y, const char* text) {
  GGLContext* gl = g_fb.gl;
  if (!gl || !text || !g_font.count) return x;
  char c[16];
  TraceColor(c, sizeof c);
  lt_os_trace("text %d %d %s \"%s\"", x, y, c, text);
  const int top = y - g_font.ascent;
  gl->texEnvi(gl, GGL_TEXTURE_ENV, GGL_TEXTURE_ENV_MODE, GGL_REPLACE);
  gl->texGeni(gl, GGL_S, GGL_TEXTURE_GEN_MODE, GGL_ONE_TO_ONE);
  gl->texGeni(gl, GGL_T, GGL_TEXTURE_GEN_MODE, GGL_ONE_TO_ONE);
  gl->enable(gl, GGL_TEXTURE_2D);
  int left = static_cast<int>(strlen(text));
  const char* s = text;
  while (left > 0) {
    unsigned char b = static_cast<unsigned char>(*s);
    if (b >= 1 && b <= 31) {  // control characters take no cell
      ++s;
      --left;
      continue;
    }
    unsigned cp;
    int n = utf8_decode_char(&cp, s, left);
    // A malformed or cut sequence ends the drawing but keeps what came before: "ab" plus two bytes
    // of a three-byte character, from x 0, returns 36.
    if (n <= 0) break;
    int glyph = font_find_glyph(s);
    GGLSurface tex{.size = sizeof(GGLSurface), .width = static_cast<uint32_t>(g_font.widths[glyph]),
                   .height = static_cast<uint32_t>(g_font.heights[glyph]), .stride = g_font.widths[glyph],
                   .data = g_font.bitmaps[glyph], .format = GGL_PIXEL_FORMAT_A_8};
    gl->bindTexture(gl, &tex);
    // Maps the cell's top left corner to texel 0,0; for baseline 100 top is 67, so the offset is
    // -67.
    gl->texCoord2i(gl, -x, -top);
    gl->recti(gl, x, top, x + g_font.widths[glyph], top + g_font.heights[glyph]);
    x += g_font.widths[glyph];
    s += n;
    left -= n;
  }
  return x;
}
