/*
 * Decodes PNG files into packed RGB with libpng's simplified API and counts the pixels in which
 * two such pictures differ.
 */
#include "linetest/testing/png_image.h"

#include <png.h>

#include <cstdio>

bool lt_png_read(const std::string& path, lt_image* out) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  out->width = static_cast<int>(img.width);
  out->height = static_cast<int>(img.height);
  // The zeros matter for pictures with alpha: with no background colour given, libpng blends onto
  // what the buffer holds, here black.
  out->rgb.assign(PNG_IMAGE_SIZE(img), 0);
  bool ok = png_image_finish_read(&img, nullptr, out->rgb.data(), 0, nullptr) != 0;
  png_image_free(&img);
  return ok;
}

// Different sizes give -1, so a check for 0 fails on them too. A pixel counts once however many of
// its channels differ.
long lt_image_diff(const lt_image& a, const lt_image& b) {
  if (a.width != b.width || a.height != b.height) return -1;
  long diff = 0;
  for (size_t i = 0; i + 2 < a.rgb.size(); i += 3)
    diff += a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2];
  return diff;
}
