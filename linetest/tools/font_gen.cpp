// Build-time generator of the tool's bitmap font: renders ASCII 32-126 into 18 x 35
// cells (from the collection's monospaced face when it has one) and the GB2312
// repertoire (in GB2312 order, as Unicode code points) into 29 x 35 cells from an
// installed font, every glyph fitted into its cell, and writes the run-length-coded
// blob as a C++ source. Usage: linetest_font_gen <font file> <output .cpp>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kAsciiW = 18;
constexpr int kAsciiH = 35;
constexpr int kCjkW = 29;
constexpr int kCjkH = 35;
constexpr int kGlyphCount = 7540;
constexpr int kPixelSize = 28;  // em size in pixels: CJK glyphs fill 28 of 29 columns
constexpr int kMinPixelSize = 12;
// The drawing code puts a cell's top 33 rows above the baseline it is given (CJK
// height minus 2): that row is the bottom of the em box, where CJK glyphs stand and
// Latin text has its descender line. Ink never reaches below it, and never the
// cell's last column, so neighbouring cells never touch.
constexpr int kApiBaselineRow = 33;

// Row of the glyphs' own (Latin) baseline: the em box's ascender rows below the top,
// so the descender line falls on the API's baseline row.
int g_baseline_row = 27;
std::vector<uint32_t> CodePoints() {
  std::vector<uint32_t> cps;
  for (uint32_t c = 32; c <= 126; ++c) cps.push_back(c);
  iconv_t cd = iconv_open("UTF-32LE", "GB2312");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  for (int row = 0xA1; row <= 0xF7; ++row)
    for (int col = 0xA1; col <= 0xFE; ++col) {
      char in[2] = {static_cast<char>(row), static_cast<char>(col)};
      unsigned char out[8];
      char* ip = in;
      char* op = reinterpret_cast<char*>(out);
      size_t il = 2, ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != 4) continue;
      cps.push_back(out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<uint32_t>(out[3]) << 24));
    }
  iconv_close(cd);
  return cps;
}

// Renders one glyph into a w x h cell of 0/1 pixels, centred on its advance, at the
// largest size from kPixelSize down at which its ink fits: columns 0 to w - 2, rows 0
// to kApiBaselineRow. False when it fits at no size.
bool Render(FT_Face face, uint32_t cp, int w, int h, std::vector<uint8_t>* pixels) {
  size_t base = pixels->size();
  pixels->resize(base + static_cast<size_t>(w) * h, 0);
  if (cp == 32) return true;
  for (int size = kPixelSize; size >= kMinPixelSize; --size) {
    if (FT_Set_Pixel_Sizes(face, 0, size) != 0) return false;
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) return true;  // not in the font: blank
    FT_GlyphSlot g = face->glyph;
    const int width = static_cast<int>(g->bitmap.width), rows = static_cast<int>(g->bitmap.rows);
    const int usable = w - 1;
    const int advance = static_cast<int>(g->advance.x >> 6);
    int x0 = (usable - advance) / 2 + g->bitmap_left;
    if (x0 + width > usable) x0 = usable - width;
    if (x0 < 0) x0 = 0;
    // A smaller size keeps the baseline: shrunk glyphs stand where the others do.
    const int y0 = g_baseline_row - g->bitmap_top;
    if (width > usable || y0 < 0 || y0 + rows > kApiBaselineRow + 1) continue;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < width; ++c)
        if (g->bitmap.buffer[r * g->bitmap.pitch + c] >= 128)
          (*pixels)[base + static_cast<size_t>(y0 + r) * w + static_cast<size_t>(x0 + c)] = 1;
    return true;
  }
  return false;
}

// Advance of a character in pixels at kPixelSize; -1 when it cannot be loaded.
long Advance(FT_Face face, uint32_t cp) {
  if (FT_Set_Pixel_Sizes(face, 0, kPixelSize) != 0 || FT_Load_Char(face, cp, FT_LOAD_DEFAULT) != 0) return -1;
  return face->glyph->advance.x >> 6;
}

// The face of a collection whose Latin letters all advance alike (ASCII cells are all
// alike; CJK collections do not flag such a face fixed-width), else the first face.
FT_Face AsciiFace(FT_Library lib, const char* file, FT_Face fallback) {
  FT_Face face;
  for (FT_Long i = 0; i < fallback->num_faces; ++i) {
    if (FT_New_Face(lib, file, i, &face) != 0) continue;
    long m = Advance(face, 'M');
    if (m > 0 && m == Advance(face, 'i') && m == Advance(face, 'W')) return face;
    FT_Done_Face(face);
  }
  return fallback;
}

void Word(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <font file> <output .cpp>\n", argv[0]);
    return 2;
  }
  std::vector<uint32_t> cps = CodePoints();
  if (static_cast<int>(cps.size()) != kGlyphCount) {
    std::fprintf(stderr, "font_gen: %zu code points, want %d (iconv GB2312?)\n", cps.size(), kGlyphCount);
    return 1;
  }
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) || FT_New_Face(lib, argv[1], 0, &face) || FT_Set_Pixel_Sizes(face, 0, kPixelSize)) {
    std::fprintf(stderr, "font_gen: cannot load %s\n", argv[1]);
    return 1;
  }
  // The em box (ascender and descender rows) ends on the API's baseline row.
  g_baseline_row = kApiBaselineRow + 1 + static_cast<int>(face->size->metrics.descender >> 6);
  if (g_baseline_row > kApiBaselineRow) g_baseline_row = kApiBaselineRow;
  FT_Face ascii = AsciiFace(lib, argv[1], face);
  std::vector<uint8_t> pixels;
  for (int i = 0; i < kGlyphCount; ++i) {
    bool ok = i < 95 ? Render(ascii, cps[i], kAsciiW, kAsciiH, &pixels) : Render(face, cps[i], kCjkW, kCjkH, &pixels);
    if (!ok) {
      std::fprintf(stderr, "font_gen: U+%04X fits its cell at no size\n", cps[i]);
      return 1;
    }
  }
  if (ascii != face) FT_Done_Face(ascii);
  std::vector<uint8_t> blob;
  for (uint32_t v : {uint32_t{kGlyphCount}, uint32_t{kAsciiW}, uint32_t{kAsciiH}, uint32_t{kCjkW}, uint32_t{kCjkH}})
    Word(&blob, v);
  for (uint32_t cp : cps) Word(&blob, cp);
  for (size_t i = 0; i < pixels.size();) {
    uint8_t ink = pixels[i];
    size_t n = 1;
    while (i + n < pixels.size() && pixels[i + n] == ink && n < 127) ++n;
    blob.push_back(static_cast<uint8_t>((ink ? 0x80 : 0) | n));
    i += n;
  }
  blob.push_back(0);

  FILE* f = std::fopen(argv[2], "w");
  if (!f) return 1;
  std::fprintf(f, "// Generated by linetest_font_gen from %s; do not edit.\n", argv[1]);
  std::fprintf(f, "#include \"linetest/bitmap_font.h\"\n\nextern const unsigned char bitmap_font[] = {\n");
  for (size_t i = 0; i < blob.size(); ++i) std::fprintf(f, "%u,%s", blob[i], (i % 24 == 23) ? "\n" : "");
  std::fprintf(f, "\n};\nextern const size_t bitmap_font_size = %zu;\n", blob.size());
  bool ok = std::fclose(f) == 0;
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return ok ? 0 : 1;
}
