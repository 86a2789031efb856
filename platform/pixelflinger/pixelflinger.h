// pixelflinger: the small 2-D rasteriser the test tool draws through.
// Owns a context record (a table of drawing calls plus its state) and renders
// rectangles, optionally textured, into a colour buffer of RGB565 or RGBA8888.
// Blending is integer only, so every pixel is exact and the same on any CPU.
// Uses nothing but memory; never allocates outside gglInit, never blocks.
#pragma once

#include <cstddef>
#include <cstdint>

using GGLfixed = int32_t;  // 16.16: 1.0 = 65536

constexpr int32_t GGL_PIXEL_FORMAT_NONE = 0;
constexpr int32_t GGL_PIXEL_FORMAT_RGBA_8888 = 1;  // bytes R, G, B, A
constexpr int32_t GGL_PIXEL_FORMAT_RGB_565 = 4;    // native 16-bit word, red in the top bits
constexpr int32_t GGL_PIXEL_FORMAT_A_8 = 8;        // one alpha byte

// Capabilities, targets, parameters and values of the state calls.
constexpr int32_t GGL_TEXTURE_2D = 0x0DE1;
constexpr int32_t GGL_BLEND = 0x0BE2;
constexpr int32_t GGL_TEXTURE_ENV = 0x2300;
constexpr int32_t GGL_TEXTURE_ENV_MODE = 0x2200;
constexpr int32_t GGL_REPLACE = 0x1E01;
constexpr int32_t GGL_MODULATE = 0x2100;
constexpr int32_t GGL_S = 0x2000;
constexpr int32_t GGL_T = 0x2001;
constexpr int32_t GGL_TEXTURE_GEN_MODE = 0x2500;
constexpr int32_t GGL_ONE_TO_ONE = 0x8000;
constexpr int32_t GGL_ZERO = 0;
constexpr int32_t GGL_ONE = 1;
constexpr int32_t GGL_SRC_ALPHA = 0x0302;
constexpr int32_t GGL_ONE_MINUS_SRC_ALPHA = 0x0303;

struct GGLSurface {
  size_t size;      // bytes of this record
  uint32_t width;   // pixels
  uint32_t height;  // pixels
  int32_t stride;   // pixels per row
  uint8_t* data;
  int32_t format;   // GGL_PIXEL_FORMAT_*
};

struct GGLState {
  GGLSurface color_buffer;
  GGLSurface texture;   // texture bound to unit 0
  bool has_texture;
  bool texturing;       // GGL_TEXTURE_2D enabled
  bool blending;        // GGL_BLEND enabled
  int32_t blend_src;
  int32_t blend_dst;
  int32_t env_mode;     // GGL_REPLACE or GGL_MODULATE
  int32_t tex_x;        // texel s = x + tex_x
  int32_t tex_y;        // texel t = y + tex_y
  uint8_t color[4];     // current colour, 8-bit r, g, b, a
};

// The context: one slot per call. A slot never fails; a call the state does not
// allow (no colour buffer, no texture bound while texturing) draws nothing.
struct GGLContext {
  void (*colorBuffer)(GGLContext* c, const GGLSurface* surface);  // null: no buffer
  void (*activeTexture)(GGLContext* c, uint32_t unit);            // only unit 0 exists
  void (*bindTexture)(GGLContext* c, const GGLSurface* surface);  // null: unbind
  void (*texEnvi)(GGLContext* c, int32_t target, int32_t pname, int32_t param);
  void (*texGeni)(GGLContext* c, int32_t coord, int32_t pname, int32_t param);
  void (*texCoord2i)(GGLContext* c, int32_t x, int32_t y);  // texel origin offset
  void (*enable)(GGLContext* c, int32_t cap);
  void (*disable)(GGLContext* c, int32_t cap);
  void (*blendFunc)(GGLContext* c, int32_t src, int32_t dst);
  void (*color4xv)(GGLContext* c, const GGLfixed* rgba);  // four 16.16 components
  void (*recti)(GGLContext* c, int32_t l, int32_t t, int32_t r, int32_t b);  // r, b exclusive
  GGLState state;
};

// 0 on success, -1 when memory is short.
int32_t gglInit(GGLContext** context);
int32_t gglUninit(GGLContext* context);

// Exact 8-bit blend of one component: (s * a + d * (255 - a)) / 255, rounded.
uint8_t gglBlend8(uint8_t s, uint8_t d, uint8_t a);
// RGB565 word from 8-bit components (rounded) and back (bit replication).
uint16_t gglPack565(uint8_t r, uint8_t g, uint8_t b);
void gglUnpack565(uint16_t p, uint8_t* r, uint8_t* g, uint8_t* b);
// 16.16 component to 8 bits: 1.0 (and above) is 255, 0 and below is 0.
uint8_t gglFixedTo8(GGLfixed v);
