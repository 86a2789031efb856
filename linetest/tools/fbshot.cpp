// Writes the page the framebuffer shows as a PNG: linetest_fbshot <root> <out.png>.
// Reads the host framebuffer of a device root: "<root>/dev/graphics/fb0" (two
// pages), its geometry "<root>/.host/fb0.info" (rows may be padded: "line_length")
// and the pan "<root>/.host/fb0.var".
#include <png.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The last line with the key wins. A file that cannot be opened or lacks the key gives dflt, and
// reading stops at the first pair that is not a word and a number, so keys after it are not seen.
long KeyValue(const std::string& path, const char* key, long dflt) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return dflt;
  char k[64];
  long v, result = dflt;
  while (std::fscanf(f, "%63s %ld", k, &v) == 2)
    if (std::strcmp(k, key) == 0) result = v;
  std::fclose(f);
  return result;
}

}  // namespace

// Checks the geometry, reads the visible page, widens it to 8-bit RGB and writes it out. Exit
// status 2 means wrong arguments, 1 a failure on the way, 0 a finished picture.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <root> <out.png>\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  long xres = KeyValue(root + "/.host/fb0.info", "xres", 480);
  long yres = KeyValue(root + "/.host/fb0.info", "yres", 800);
  long bpp = KeyValue(root + "/.host/fb0.info", "bpp", 16);
  if (bpp != 16 && bpp != 32) bpp = 16;
  long yoffset = KeyValue(root + "/.host/fb0.var", "yoffset", 0);
  // Only a pan to the start of the first or the second page is accepted, so the page read is never
  // a mix of both.
  if (xres <= 0 || yres <= 0 || (yoffset != 0 && yoffset != yres)) {
    std::fprintf(stderr, "fbshot: bad geometry\n");
    return 1;
  }
  // Sizes in 64 bits and checked against the file before anything is allocated: on
  // 32 bits a product of the geometry's numbers wraps round.
  const uint64_t bytes = static_cast<uint64_t>(bpp / 8);
  long line = KeyValue(root + "/.host/fb0.info", "line_length", 0);
  // line_length counts only if it can hold a row and is below 65536. For 480 pixels of 16 bits a
  // row needs 960 bytes: 1024 is taken as padded, while 900 or 0 falls back to 960.
  const uint64_t row = line > 0 && static_cast<uint64_t>(line) >= static_cast<uint64_t>(xres) * bytes && line < 65536
                           ? static_cast<uint64_t>(line)
                           : static_cast<uint64_t>(xres) * bytes;
  const uint64_t page = row * static_cast<uint64_t>(yres);
  const uint64_t from = static_cast<uint64_t>(yoffset) * row;
  const std::string fb_path = root + "/dev/graphics/fb0";
  struct stat st;
  // The picture takes at most 1.5 times the page.
  if (stat(fb_path.c_str(), &st) != 0 || from + page > static_cast<uint64_t>(st.st_size) || page > SIZE_MAX / 2) {
    std::fprintf(stderr, "fbshot: the framebuffer holds no page of that geometry\n");
    return 1;
  }
  std::vector<unsigned char> pix(static_cast<size_t>(page));
  FILE* fb = std::fopen(fb_path.c_str(), "rb");
  if (!fb || fseeko(fb, static_cast<off_t>(from), SEEK_SET) != 0 || std::fread(pix.data(), 1, pix.size(), fb) != pix.size()) {
    std::fprintf(stderr, "fbshot: cannot read the framebuffer\n");
    if (fb) std::fclose(fb);
    return 1;
  }
  std::fclose(fb);
  std::vector<unsigned char> rgb(static_cast<size_t>(xres) * yres * 3);
  for (size_t i = 0; i < static_cast<size_t>(xres) * yres; ++i) {
    const unsigned char* at = &pix[(i / xres) * row + (i % xres) * bytes];
    if (bpp == 16) {
      // Low byte first, red in the top five bits: the bytes 00 F8 give 0xF800, which is full red.
      unsigned p = at[0] | (at[1] << 8);
      unsigned r = (p >> 11) & 31, g = (p >> 5) & 63, b = p & 31;
      // The top bits are repeated in the low ones so that full scale stays full: 31 becomes 248 |
      // 7 = 255, where the shift alone would stop at 248. Green does the same with 6 bits, 63
      // giving 252 | 3 = 255.
      rgb[3 * i] = static_cast<unsigned char>((r << 3) | (r >> 2));
      rgb[3 * i + 1] = static_cast<unsigned char>((g << 2) | (g >> 4));
      rgb[3 * i + 2] = static_cast<unsigned char>((b << 3) | (b >> 2));
    } else {
      // At 32 bits the first three bytes are taken as red, green and blue in that order, and the
      // fourth is left out.
      std::memcpy(&rgb[3 * i], at, 3);
    }
  }
  FILE* out = std::fopen(argv[2], "wb");
  if (!out) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng jumps back here when a later call fails, so this stands before the first write. rgb was
  // built earlier, so the jump skips no destructor.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return 1;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, static_cast<png_uint_32>(xres), static_cast<png_uint_32>(yres), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (long y = 0; y < yres; ++y) png_write_row(png, &rgb[static_cast<size_t>(y) * xres * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes what is still buffered, so a disk that fills up at the end is reported as a
  // failure here.
  return std::fclose(out) == 0 ? 0 : 1;
}
