// The built-in bitmap font blob, generated at build time (see tools/font_gen.cpp):
// header words, code-point table and pixel runs, all little-endian. Read-only data.
#pragma once

#include <cstddef>

extern const unsigned char bitmap_font[];
extern const size_t bitmap_font_size;
