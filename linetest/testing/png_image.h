// Test fixture: reads a PNG (8-bit RGB or RGBA) into RGB bytes for comparison.
#pragma once

#include <string>
#include <vector>

struct lt_image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;  // width * height * 3
};

bool lt_png_read(const std::string& path, lt_image* out);
// Number of pixels that differ.
long lt_image_diff(const lt_image& a, const lt_image& b);
