// Rectangles are walked pixel by pixel; a fragment is the current colour or a
// texel (texture environment REPLACE: an alpha texture keeps the colour and
// gives the alpha), then blended into the colour buffer with integer factors.
#include "platform/pixelflinger/pixelflinger.h"

#include <cstdlib>
#include <cstring>

namespace {

GGLState& St(GGLContext* c) { return c->state; }

// Copies the surface record, not the pixels: the caller may drop the record, but the memory at its
// data pointer must stay valid while rectangles are drawn. A null surface leaves a zeroed record
// whose null data makes SlotRecti return early.
void SlotColorBuffer(GGLContext* c, const GGLSurface* s) {
  if (s) {
    St(c).color_buffer = *s;
  } else {
    St(c).color_buffer = GGLSurface{};
  }
}

void SlotActiveTexture(GGLContext*, uint32_t) {}

// Unbinding clears has_texture and leaves the old texture record in place. SlotRecti tests the
// flag before Fragment reads that record, so the stale data pointer is not followed.
void SlotBindTexture(GGLContext* c, const GGLSurface* s) {
  St(c).has_texture = s != nullptr && s->data != nullptr;
  if (St(c).has_texture) St(c).texture = *s;
}

// The value is stored unchecked. Fragment compares it with GGL_MODULATE and treats other values as
// replace.
void SlotTexEnvi(GGLContext* c, int32_t target, int32_t pname, int32_t param) {
  if (target == GGL_TEXTURE_ENV && pname == GGL_TEXTURE_ENV_MODE) St(c).env_mode = param;
}

// Only one-to-one generation exists: texel = pixel + origin.
void SlotTexGeni(GGLContext*, int32_t, int32_t, int32_t) {}

void SlotTexCoord2i(GGLContext* c, int32_t x, int32_t y) {
  St(c).tex_x = x;
  St(c).tex_y = y;
}

// Capabilities other than these two are ignored without an error.
void SetCap(GGLContext* c, int32_t cap, bool on) {
  if (cap == GGL_TEXTURE_2D) St(c).texturing = on;
  if (cap == GGL_BLEND) St(c).blending = on;
}
void SlotEnable(GGLContext* c, int32_t cap) { SetCap(c, cap, true); }
void SlotDisable(GGLContext* c, int32_t cap) { SetCap(c, cap, false); }

void SlotBlendFunc(GGLContext* c, int32_t src, int32_t dst) {
  St(c).blend_src = src;
  St(c).blend_dst = dst;
}

// The conversion to 8 bits happens here, once per colour change, so the pixel loop works on bytes
// alone.
void SlotColor4xv(GGLContext* c, const GGLfixed* rgba) {
  for (int i = 0; i < 4; ++i) St(c).color[i] = gglFixedTo8(rgba[i]);
}

// Zero marks a format that cannot be drawn to; SlotRecti refuses such a colour buffer before it
// touches memory.
uint32_t BytesPerPixel(int32_t format) {
  switch (format) {
    case GGL_PIXEL_FORMAT_RGBA_8888: return 4;
    case GGL_PIXEL_FORMAT_RGB_565: return 2;
    case GGL_PIXEL_FORMAT_A_8: return 1;
    default: return 0;
  }
}

// Makes no bounds check: Fragment and SlotRecti must pass coordinates inside the surface. The
// stride counts pixels, so it is scaled together with x: in RGB565 with stride 8, pixel (3, 2)
// starts at byte (2 * 8 + 3) * 2 = 38.
void ReadPixel(const GGLSurface& s, int32_t x, int32_t y, uint8_t out[4]) {
  const uint8_t* p = s.data + (static_cast<size_t>(y) * s.stride + x) * BytesPerPixel(s.format);
  switch (s.format) {
    case GGL_PIXEL_FORMAT_RGBA_8888:
      std::memcpy(out, p, 4);
      break;
    case GGL_PIXEL_FORMAT_RGB_565: {
      uint16_t w;
      // Copied bytewise because the data pointer need not be aligned for a 16-bit read.
      std::memcpy(&w, p, 2);
      gglUnpack565(w, &out[0], &out[1], &out[2]);
      // RGB565 stores no alpha, so its pixels count as opaque.
      out[3] = 255;
      break;
    }
    case GGL_PIXEL_FORMAT_A_8:
      out[0] = out[1] = out[2] = 0;
      out[3] = p[0];
      break;
    default:
      out[0] = out[1] = out[2] = out[3] = 0;
  }
}

void WritePixel(const GGLSurface& s, int32_t x, int32_t y, const uint8_t in[4]) {
  uint8_t* p = s.data + (static_cast<size_t>(y) * s.stride + x) * BytesPerPixel(s.format);
  switch (s.format) {
    case GGL_PIXEL_FORMAT_RGBA_8888:
      std::memcpy(p, in, 4);
      break;
    case GGL_PIXEL_FORMAT_RGB_565: {
      uint16_t w = gglPack565(in[0], in[1], in[2]);
      std::memcpy(p, &w, 2);
      break;
    }
    case GGL_PIXEL_FORMAT_A_8:
      p[0] = in[3];
      break;
    default:
      break;
  }
}

// Factors are fractions of 255. Alpha 128 gives 128 for GGL_SRC_ALPHA and 127 for
// GGL_ONE_MINUS_SRC_ALPHA, which together make exactly 255. An unlisted factor acts as one.
uint32_t Factor(int32_t f, uint8_t a) {
  switch (f) {
    case GGL_ZERO: return 0;
    case GGL_SRC_ALPHA: return a;
    case GGL_ONE_MINUS_SRC_ALPHA: return 255u - a;
    default: return 255;  // GGL_ONE
  }
}

// The fragment of pixel (x, y); false when the texel lies outside the texture.
bool Fragment(const GGLState& st, int32_t x, int32_t y, uint8_t out[4]) {
  if (!st.texturing) {
    std::memcpy(out, st.color, 4);
    return true;
  }
  const GGLSurface& t = st.texture;
  int32_t s = x + st.tex_x;
  int32_t u = y + st.tex_y;
  // Texels outside are neither clamped nor repeated: SlotRecti skips the pixel and the colour
  // buffer keeps its value there.
  if (s < 0 || u < 0 || s >= static_cast<int32_t>(t.width) || u >= static_cast<int32_t>(t.height)) return false;
  uint8_t texel[4];
  ReadPixel(t, s, u, texel);
  if (t.format == GGL_PIXEL_FORMAT_A_8) {
    std::memcpy(out, st.color, 3);
    // With a destination of 0 the blend is a rounded product: texel alpha 128 and colour alpha 128
    // give (128 * 128 + 127) / 255 = 64.
    out[3] = st.env_mode == GGL_MODULATE ? gglBlend8(texel[3], 0, st.color[3]) : texel[3];
    return true;
  }
  if (st.env_mode == GGL_MODULATE) {
    for (int i = 0; i < 4; ++i) out[i] = gglBlend8(texel[i], 0, st.color[i]);
  } else {
    std::memcpy(out, texel, 4);
  }
  return true;
}

void SlotRecti(GGLContext* c, int32_t l, int32_t t, int32_t r, int32_t b) {
  const GGLState& st = St(c);
  const GGLSurface& cb = st.color_buffer;
  if (!cb.data || BytesPerPixel(cb.format) == 0) return;
  if (st.texturing && !st.has_texture) return;
  // Clipping moves the bounds only. x and y remain colour buffer coordinates, so a rectangle cut
  // at the left still shows the texels that belong to its visible part. An empty or inverted
  // rectangle runs no loop.
  if (l < 0) l = 0;
  if (t < 0) t = 0;
  if (r > static_cast<int32_t>(cb.width)) r = static_cast<int32_t>(cb.width);
  if (b > static_cast<int32_t>(cb.height)) b = static_cast<int32_t>(cb.height);
  for (int32_t y = t; y < b; ++y) {
    for (int32_t x = l; x < r; ++x) {
      uint8_t src[4];
      if (!Fragment(st, x, y, src)) continue;
      if (st.blending) {
        uint8_t dst[4];
        ReadPixel(cb, x, y, dst);
        // Both factors are taken before the loop below, which overwrites src, alpha included.
        uint32_t fs = Factor(st.blend_src, src[3]);
        uint32_t fd = Factor(st.blend_dst, src[3]);
        for (int i = 0; i < 4; ++i) {
          // Adding 127 rounds to the nearest value. With both factors at one the sum can pass 255,
          // as 200 + 100 = 300 does; the clamp stores 255 where a bare cast would wrap to 44.
          uint32_t v = (src[i] * fs + dst[i] * fd + 127u) / 255u;
          src[i] = static_cast<uint8_t>(v > 255u ? 255u : v);
        }
      }
      WritePixel(cb, x, y, src);
    }
  }
}

}  // namespace

// The two weights add up to 255, so the result cannot exceed 255 and needs no clamp.
uint8_t gglBlend8(uint8_t s, uint8_t d, uint8_t a) {
  return static_cast<uint8_t>((s * a + d * (255u - a) + 127u) / 255u);
}

uint16_t gglPack565(uint8_t r, uint8_t g, uint8_t b) {
  uint32_t r5 = (r * 31u + 127u) / 255u;
  uint32_t g6 = (g * 63u + 127u) / 255u;
  uint32_t b5 = (b * 31u + 127u) / 255u;
  return static_cast<uint16_t>((r5 << 11) | (g6 << 5) | b5);
}

// Filling the low bits with the top ones makes full scale reach 255: five bits of 31 give 248 | 7
// = 255, and 4 gives 32 | 1 = 33.
void gglUnpack565(uint16_t p, uint8_t* r, uint8_t* g, uint8_t* b) {
  uint32_t r5 = (p >> 11) & 31u, g6 = (p >> 5) & 63u, b5 = p & 31u;
  *r = static_cast<uint8_t>((r5 << 3) | (r5 >> 2));
  *g = static_cast<uint8_t>((g6 << 2) | (g6 >> 4));
  *b = static_cast<uint8_t>((b5 << 3) | (b5 >> 2));
}

uint8_t gglFixedTo8(GGLfixed v) {
  if (v <= 0) return 0;
  if (v >= 65536) return 255;
  // 32768 is half of the divisor 65536, so the shift rounds: an input of 32768 (0.5) gives 8388608
  // >> 16 = 128.
  return static_cast<uint8_t>((static_cast<int64_t>(v) * 255 + 32768) >> 16);
}

// State and slot table share one heap block, which gglUninit releases. On failure *context is left
// unwritten.
int32_t gglInit(GGLContext** context) {
  auto* c = static_cast<GGLContext*>(std::calloc(1, sizeof(GGLContext)));
  if (!c) return -1;
  *c = GGLContext{
      .colorBuffer = SlotColorBuffer,
      .activeTexture = SlotActiveTexture,
      .bindTexture = SlotBindTexture,
      .texEnvi = SlotTexEnvi,
      .texGeni = SlotTexGeni,
      .texCoord2i = SlotTexCoord2i,
      .enable = SlotEnable,
      .disable = SlotDisable,
      .blendFunc = SlotBlendFunc,
      .color4xv = SlotColor4xv,
      .recti = SlotRecti,
      .state = GGLState{},
  };
  // One and zero make blending, once enabled, behave as a plain copy until blendFunc is called.
  // The starting colour is opaque black.
  c->state.blend_src = GGL_ONE;
  c->state.blend_dst = GGL_ZERO;
  c->state.env_mode = GGL_REPLACE;
  c->state.color[3] = 255;
  *context = c;
  return 0;
}

// Frees the context alone; surface and texture pixels belong to the caller. A null context is
// accepted, as free ignores it.
int32_t gglUninit(GGLContext* context) {
  std::free(context);
  return 0;
}
