/*
 * Checks the rasteriser's colour arithmetic and its drawing calls against exact values. The
 * arithmetic tests call the conversion and blend functions directly. The drawing tests attach a
 * zero-filled Canvas to a fresh Ctx, set state through the context's slots, draw with recti and
 * read the pixels back. The context borrows pixel memory, so a Canvas or texture array has to live
 * until the last draw that uses it.
 */
#include "platform/pixelflinger/pixelflinger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// s.data points into mem, so mem must not be resized after construction, and a copied Canvas would
// still draw into the first one's memory.
struct Canvas {
  std::vector<uint8_t> mem;
  GGLSurface s{};
  Canvas(uint32_t w, uint32_t h, int32_t format) {
    // Formats other than RGB565 get four bytes per pixel; an alpha surface is therefore built by
    // hand in the glyph test.
    uint32_t bpp = format == GGL_PIXEL_FORMAT_RGB_565 ? 2 : 4;
    mem.assign(static_cast<size_t>(w) * h * bpp, 0);
    // The stride equals the width, with no padding, which lets the two readers index by width.
    s = GGLSurface{.size = sizeof(GGLSurface), .width = w, .height = h, .stride = static_cast<int32_t>(w),
                   .data = mem.data(), .format = format};
  }
  uint16_t At565(int x, int y) const {
    uint16_t v;
    std::memcpy(&v, &mem[(static_cast<size_t>(y) * s.width + x) * 2], 2);
    return v;
  }
  const uint8_t* At8888(int x, int y) const { return &mem[(static_cast<size_t>(y) * s.width + x) * 4]; }
};

struct Ctx {
  GGLContext* c = nullptr;
  Ctx() { EXPECT_EQ(gglInit(&c), 0); }
  ~Ctx() { gglUninit(c); }
  // Full scale lands exactly on 1.0: 255 * 257 + 1 = 65536. Zero becomes 1, which still rounds
  // back to 0.
  void Color(int r, int g, int b, int a) {
    // The tool's mapping of 8-bit components to 16.16.
    GGLfixed v[4] = {r * 257 + 1, g * 257 + 1, b * 257 + 1, a * 257 + 1};
    c->color4xv(c, v);
  }
};

TEST(PixelFlinger, FixedComponentsOfTheToolMapBackExactly) {
  for (int v = 0; v < 256; ++v) EXPECT_EQ(gglFixedTo8(v * 257 + 1), v) << v;
  EXPECT_EQ(gglFixedTo8(-5), 0);
  EXPECT_EQ(gglFixedTo8(0x20000), 255);
}

TEST(PixelFlinger, Rgb565RoundTripsEveryRepresentableColour) {
  // The counter is wider than 16 bits because a uint16_t would wrap to 0 and never reach 65536.
  for (uint32_t p = 0; p < 65536; ++p) {
    uint8_t r, g, b;
    gglUnpack565(static_cast<uint16_t>(p), &r, &g, &b);
    ASSERT_EQ(gglPack565(r, g, b), p);
  }
  EXPECT_EQ(gglPack565(255, 255, 255), 0xFFFF);
  EXPECT_EQ(gglPack565(255, 0, 0), 0xF800);
  // Values between the steps: 33 gives (33 * 31 + 127) / 255 = 4, 16 gives (16 * 63 + 127) / 255 =
  // 4 and 28 gives (28 * 31 + 127) / 255 = 3.
  EXPECT_EQ(gglPack565(33, 16, 28), (4u << 11) | (4u << 5) | 3u);
}

TEST(PixelFlinger, BlendIsExactAtTheEnds) {
  struct Case { uint8_t s, d, a, want; } cases[] = {
      {200, 10, 255, 200}, {200, 10, 0, 10}, {255, 0, 128, 128}, {0, 255, 128, 127}, {100, 100, 77, 100},
  };
  for (const auto& k : cases) EXPECT_EQ(gglBlend8(k.s, k.d, k.a), k.want);
}

TEST(PixelFlinger, FillIsClippedAndEndExclusive) {
  Canvas cv(8, 6, GGL_PIXEL_FORMAT_RGBA_8888);
  Ctx x;
  x.c->colorBuffer(x.c, &cv.s);
  x.Color(10, 20, 30, 255);
  // Left is clipped from -3 to 0 and bottom from 100 to 6, which leaves columns 0 and 1 of rows 4
  // and 5.
  x.c->recti(x.c, -3, 4, 2, 100);
  for (int y = 0; y < 6; ++y)
    for (int i = 0; i < 8; ++i) {
      bool in = i < 2 && y >= 4;
      EXPECT_EQ(cv.At8888(i, y)[0], in ? 10 : 0) << i << "," << y;
      EXPECT_EQ(cv.At8888(i, y)[3], in ? 255 : 0);
    }
}

TEST(PixelFlinger, BlendedFillOn565MatchesTheFormula) {
  Canvas cv(4, 1, GGL_PIXEL_FORMAT_RGB_565);
  Ctx x;
  x.c->colorBuffer(x.c, &cv.s);
  x.Color(0, 0, 255, 255);
  // Drawn before blending is enabled, so the row starts as pure blue whatever the blend factors
  // are.
  x.c->recti(x.c, 0, 0, 4, 1);
  x.c->enable(x.c, GGL_BLEND);
  x.c->blendFunc(x.c, GGL_SRC_ALPHA, GGL_ONE_MINUS_SRC_ALPHA);
  x.Color(255, 0, 0, 128);
  x.c->recti(x.c, 1, 0, 3, 1);
  EXPECT_EQ(cv.At565(0, 0), 0x001F);
  // Red becomes 128 and blue 127, which pack to 16 and 15 in five bits: the word 0x800F.
  EXPECT_EQ(cv.At565(1, 0), gglPack565(gglBlend8(255, 0, 128), 0, gglBlend8(0, 255, 128)));
  EXPECT_EQ(cv.At565(3, 0), 0x001F);
}

TEST(PixelFlinger, AlphaTextureDrawsInkInTheColourAndLeavesBlanks) {
  Canvas cv(6, 3, GGL_PIXEL_FORMAT_RGBA_8888);
  // A non-zero background, alpha included, tells an untouched pixel from one overwritten with
  // zeros.
  for (size_t i = 0; i < cv.mem.size(); ++i) cv.mem[i] = 50;
  uint8_t glyph[2 * 2] = {255, 0, 0, 255};
  GGLSurface tex{.size = sizeof(GGLSurface), .width = 2, .height = 2, .stride = 2, .data = glyph,
                 .format = GGL_PIXEL_FORMAT_A_8};
  Ctx x;
  x.c->colorBuffer(x.c, &cv.s);
  x.c->enable(x.c, GGL_BLEND);
  x.c->blendFunc(x.c, GGL_SRC_ALPHA, GGL_ONE_MINUS_SRC_ALPHA);
  x.Color(0, 255, 0, 255);
  x.c->bindTexture(x.c, &tex);
  x.c->texEnvi(x.c, GGL_TEXTURE_ENV, GGL_TEXTURE_ENV_MODE, GGL_REPLACE);
  x.c->enable(x.c, GGL_TEXTURE_2D);
  x.c->texCoord2i(x.c, -3, -1);  // glyph placed at (3, 1)
  x.c->recti(x.c, 3, 1, 5, 3);
  const uint8_t ink[4] = {0, 255, 0, 255};
  const uint8_t bg[4] = {50, 50, 50, 50};
  // Texel alpha 255 gives factors 255 and 0, so the ink replaces all four bytes; alpha 0 gives 0
  // and 255, so the background returns unchanged.
  EXPECT_EQ(std::memcmp(cv.At8888(3, 1), ink, 4), 0);
  EXPECT_EQ(std::memcmp(cv.At8888(4, 1), bg, 4), 0);
  EXPECT_EQ(std::memcmp(cv.At8888(3, 2), bg, 4), 0);
  EXPECT_EQ(std::memcmp(cv.At8888(4, 2), ink, 4), 0);
  EXPECT_EQ(std::memcmp(cv.At8888(2, 1), bg, 4), 0);
}

TEST(PixelFlinger, BlitCopiesAnAreaOfAnImage) {
  Canvas img(4, 4, GGL_PIXEL_FORMAT_RGB_565);
  for (int i = 0; i < 16; ++i) {
    // Each source pixel holds 0x1000 plus its index, so a copied value tells where it came from.
    uint16_t v = static_cast<uint16_t>(0x1000 + i);
    std::memcpy(&img.mem[i * 2], &v, 2);
  }
  Canvas cv(5, 5, GGL_PIXEL_FORMAT_RGB_565);
  Ctx x;
  x.c->colorBuffer(x.c, &cv.s);
  x.c->bindTexture(x.c, &img.s);
  x.c->enable(x.c, GGL_TEXTURE_2D);
  x.c->texCoord2i(x.c, 1 - 3, 2 - 0);  // source (1, 2) lands at (3, 0)
  x.c->recti(x.c, 3, 0, 5, 2);
  // Pixel (3, 0) reads texel (1, 2), index 2 * 4 + 1 = 9; pixel (4, 1) reads texel (2, 3), index
  // 14.
  EXPECT_EQ(cv.At565(3, 0), 0x1000 + 2 * 4 + 1);
  EXPECT_EQ(cv.At565(4, 1), 0x1000 + 3 * 4 + 2);
  EXPECT_EQ(cv.At565(2, 0), 0);
}

TEST(PixelFlinger, DrawsNothingWithoutBufferOrTexture) {
  Canvas cv(2, 2, GGL_PIXEL_FORMAT_RGBA_8888);
  Ctx x;
  // White, so a pixel drawn by mistake could not pass for the zero fill.
  x.Color(255, 255, 255, 255);
  x.c->recti(x.c, 0, 0, 2, 2);  // no colour buffer yet: must not crash
  x.c->colorBuffer(x.c, &cv.s);
  x.c->enable(x.c, GGL_TEXTURE_2D);
  x.c->recti(x.c, 0, 0, 2, 2);
  for (uint8_t b : cv.mem) EXPECT_EQ(b, 0);
}

}  // namespace
