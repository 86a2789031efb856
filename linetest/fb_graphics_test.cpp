#include "linetest/fb_graphics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linetest/bitmap_font.h"
#include "linetest/testing/device_root.h"
#include "linetest/testing/tool_process.h"

namespace {

int g_presents = 0;
void Present() {
  fb_present();
  ++g_presents;
}

class FbGraphics : public ::testing::Test {
 protected:
  void SetUp() override {
    lt_test_process_root();
    ASSERT_EQ(fb_open(), 0);
  }
  void TearDown() override { fb_close(); }
  // Pixel of the shown page, 16-bit framebuffer.
  static uint16_t Shown(int x, int y) {
    static std::string fb;
    static int reads_at = -1;
    if (reads_at != g_presents) {  // read the file again after each present
      fb = lt_read_file(lt_test_process_root().dir + "/dev/graphics/fb0");
      reads_at = g_presents;
    }
    size_t page = fb_current_page() * 480u * 800u * 2u;
    uint16_t v;
    std::memcpy(&v, &fb[page + (static_cast<size_t>(y) * 480 + x) * 2], 2);
    return v;
  }
};

TEST_F(FbGraphics, FontHoldsAsciiThenGb2312InItsOrder) {
  ASSERT_EQ(g_font.count, kFontGlyphCount);
  EXPECT_EQ(g_font.ascent, 33);
  EXPECT_EQ(g_font.code_points[0], 32u);
  EXPECT_EQ(g_font.code_points[94], 126u);
  EXPECT_EQ(g_font.code_points[95], 0x3000u);  // GB2312 0xA1A1, the ideographic space
  EXPECT_EQ(g_font.code_points[96], 0x3001u);  // 0xA1A2
  EXPECT_EQ(g_font.code_points[95 + 682], 0x554Au);  // 0xB0A1, the first hanzi, after the 682 symbols
  EXPECT_EQ(g_font.code_points[kFontGlyphCount - 1], 0x9F44u);  // 0xF7FE, the last hanzi
}

TEST_F(FbGraphics, GlyphsHaveTheirCellSizesAndInk) {
  int a = font_find_glyph("A");
  EXPECT_EQ(a, 33);
  EXPECT_EQ(g_font.widths[a], 18);
  EXPECT_EQ(g_font.heights[a], 35);
  int zhong = font_find_glyph("\xE4\xB8\xAD");  // U+4E2D
  EXPECT_GT(zhong, 94);
  EXPECT_EQ(g_font.widths[zhong], 29);
  auto ink = [](int glyph) {
    int n = 0;
    for (int i = 0; i < g_font.widths[glyph] * 35; ++i) n += g_font.bitmaps[glyph][i] == 255;
    return n;
  };
  EXPECT_EQ(ink(0), 0);  // space
  EXPECT_GT(ink(a), 40);
  EXPECT_GT(ink(zhong), 40);
  // The vertical stroke of U+4E2D runs through the middle column of its cell.
  int mid = 0;
  for (int y = 0; y < 35; ++y) mid += g_font.bitmaps[zhong][y * 29 + 14] == 255 || g_font.bitmaps[zhong][y * 29 + 13] == 255;
  EXPECT_GT(mid, 15);
  EXPECT_EQ(font_find_glyph("\xF0\x9F\x98\x80"), 0);  // not in the font: the space glyph
}

// Glyphs cut at their cell made "item" read "itern". Every glyph keeps its ink off
// the cell's last column (so neighbours never touch) and at or above the row the
// drawing code takes as the baseline (cell top + 33); Latin letters share one baseline.
TEST_F(FbGraphics, EveryGlyphFitsItsCellAtTheDrawingBaseline) {
  int touching_right = 0, below_baseline = 0;
  std::string offenders;
  for (int glyph = 0; glyph < g_font.count; ++glyph) {
    const int w = g_font.widths[glyph], h = g_font.heights[glyph];
    bool right = false, below = false;
    for (int y = 0; y < h; ++y) {
      right |= g_font.bitmaps[glyph][y * w + w - 1] != 0;
      for (int x = 0; x < w && y > kFontAscent; ++x) below |= g_font.bitmaps[glyph][y * w + x] != 0;
    }
    touching_right += right;
    below_baseline += below;
    if ((right || below) && glyph < kFontAsciiGlyphs) offenders += static_cast<char>(g_font.code_points[glyph]);
  }
  EXPECT_EQ(touching_right, 0) << "ASCII among them: " << offenders;
  EXPECT_EQ(below_baseline, 0) << "ASCII among them: " << offenders;
  auto bottom_row = [](char c) {
    char s[2] = {c, 0};
    int glyph = font_find_glyph(s), last = -1;
    for (int y = 0; y < 35; ++y)
      for (int x = 0; x < 18; ++x)
        if (g_font.bitmaps[glyph][y * 18 + x]) last = y;
    return last;
  };
  auto ink_columns = [](char c) {
    char s[2] = {c, 0};
    int glyph = font_find_glyph(s), first = 18, last = -1;
    for (int y = 0; y < 35; ++y)
      for (int x = 0; x < 18; ++x)
        if (g_font.bitmaps[glyph][y * 18 + x]) first = std::min(first, x), last = std::max(last, x);
    return last - first + 1;
  };
  for (char c : {'M', 'm', 'W', 'w', 'O', 'Q', '%', '&', '@', 'x', '1'}) {
    EXPECT_EQ(bottom_row(c) - (c == 'Q' || c == '@') * (bottom_row(c) - bottom_row('A')), bottom_row('A')) << c;
    if (c != '1') {
      EXPECT_GE(ink_columns(c), 10) << c << " squeezed";  // wide letters stay wide
    }
  }
  EXPECT_GT(bottom_row('p'), bottom_row('A'));  // descenders go below the letters' baseline
}

// The font is rendered at build time; every build must carry the same one (FreeType
// rounds differently on 32 bits, so a generator run on the phone's processor gave
// other pixels for some hanzi). One FNV-1a hash per hundred glyphs, code points and
// pixels, against the golden list.
TEST_F(FbGraphics, FontIsTheGoldenOneOnEveryBuild) {
  constexpr int kGroup = 100;
  std::string hashes;
  for (int first = 0; first < g_font.count; first += kGroup) {
    uint64_t h = 0xcbf29ce484222325u;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 0x100000001b3u; };
    for (int glyph = first; glyph < std::min(first + kGroup, g_font.count); ++glyph) {
      for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(g_font.code_points[glyph] >> (8 * i)));
      for (int i = 0; i < g_font.widths[glyph] * g_font.heights[glyph]; ++i) mix(g_font.bitmaps[glyph][i]);
    }
    char line[64];
    snprintf(line, sizeof line, "%d %016llx\n", first, static_cast<unsigned long long>(h));
    hashes += line;
  }
  const std::string golden = std::string(LINETEST_TESTDATA) + "/bitmap_font.fnv";
  if (getenv("LINETEST_UPDATE_GOLDEN")) lt_write_file(golden, hashes);
  EXPECT_EQ(hashes, lt_read_file(golden)) << "lines name the first glyph of each hundred";
}

TEST_F(FbGraphics, RejectsABrokenFontBlob) {
  // Already loaded: a second load keeps the first. A fresh decode of a cut blob is
  // checked through a copy with a wrong glyph count.
  std::string blob(reinterpret_cast<const char*>(bitmap_font), 64);
  blob[0] = 1;
  font_glyphs saved = g_font;
  g_font.count = 0;
  EXPECT_EQ(font_load(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()), -1);
  EXPECT_EQ(font_load(reinterpret_cast<const unsigned char*>(blob.data()), 10), -1);
  g_font = saved;
}

TEST_F(FbGraphics, Utf8DecodingFollowsTheStepTable) {
  struct Case {
    const char* bytes;
    int n;
    int result;
    unsigned value;
  } cases[] = {
      {"A", 1, 1, 'A'},
      {"\xC3\xA9", 2, 2, 0xE9},
      {"\xE4\xB8\xAD", 3, 3, 0x4E2D},
      {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
      {"\xE4\xB8", 2, 0, 0},       // ends inside the sequence
      {"\xC0\x80", 2, -2, 0},      // overlong NUL
      {"\xE4\x41\xAD", 3, -1, 0},  // second byte is no continuation
      {"\xFF\xBF\xBF\xBF\xBF\xBF\xBF", 7, -7, 0},
  };
  for (const auto& c : cases) {
    unsigned v = 0;
    EXPECT_EQ(utf8_decode_char(&v, c.bytes, c.n), c.result) << c.bytes;
    if (c.result > 0) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST_F(FbGraphics, TextDrawsGlyphInkInTheColourAndAdvancesByCell) {
  fb_set_color(0, 0, 0, 255);
  fb_fill_rect(0, 0, fb_width(), fb_height());
  fb_set_color(255, 0, 0, 255);
  EXPECT_EQ(fb_draw_text(10, 100, "A\x01\xE4\xB8\xAD"), 10 + 18 + 29);  // control byte takes no cell
  EXPECT_EQ(fb_draw_text(0, 200, "ab\xE4\xB8"), 36);                    // stops inside the sequence
  Present();
  int a = font_find_glyph("A");
  for (int y = 0; y < 35; ++y)
    for (int x = 0; x < 18; ++x) {
      uint16_t want = g_font.bitmaps[a][y * 18 + x] ? 0xF800 : 0x0000;
      ASSERT_EQ(Shown(10 + x, 100 - 33 + y), want) << x << "," << y;
    }
}

TEST_F(FbGraphics, PresentAlternatesPagesAndPans) {
  int first = fb_current_page();
  fb_set_color(0, 0, 255, 255);
  fb_fill_rect(0, 0, 4, 4);
  Present();
  EXPECT_EQ(fb_current_page(), 1 - first);
  EXPECT_EQ(lt_read_file(lt_test_process_root().dir + "/.host/fb0.var"),
            "yoffset " + std::to_string((1 - first) * 800) + "\n");
  EXPECT_EQ(Shown(0, 0), 0x001F);
  Present();
  EXPECT_EQ(fb_current_page(), first);
  EXPECT_EQ(Shown(3, 3), 0x001F);  // the back buffer is copied whole each time
  std::string tty = lt_read_file(lt_test_process_root().dir + "/.host/tty0.log");
  EXPECT_NE(tty.find("KDSETMODE KD_GRAPHICS\n"), std::string::npos);
}

TEST_F(FbGraphics, ThirtyTwoBitFramebufferCopiesFourBytesAPixel) {
  fb_close();
  const std::string& root = lt_test_process_root().dir;
  lt_write_file(root + "/.host/fb0.info", "xres 480\nyres 800\nbpp 32\n");
  ASSERT_EQ(fb_open(), 0);
  fb_set_color(1, 2, 3, 255);
  fb_fill_rect(0, 0, 480, 800);
  Present();
  std::string fb = lt_read_file(root + "/dev/graphics/fb0");
  ASSERT_EQ(fb.size(), 480u * 800u * 4u * 2u);
  size_t page = fb_current_page() * 480u * 800u * 4u;
  size_t last = page + 480u * 800u * 4u - 4;
  EXPECT_EQ(fb.substr(last, 4), std::string("\x01\x02\x03\xFF", 4));
  fb_close();
  lt_write_file(root + "/.host/fb0.info", "xres 480\nyres 800\nbpp 16\n");
  ASSERT_EQ(fb_open(), 0);
}

// A driver may pad its rows: every row starts line_length bytes after the last.
TEST_F(FbGraphics, PaddedRowsAreDrawnAtTheDriversLineLength) {
  fb_close();
  const std::string& root = lt_test_process_root().dir;
  lt_write_file(root + "/.host/fb0.info", "xres 480\nyres 800\nbpp 16\nline_length 1024\n");
  ASSERT_EQ(fb_open(), 0);
  fb_set_color(0, 0, 0, 255);
  fb_fill_rect(0, 0, 480, 800);
  fb_set_color(255, 0, 0, 255);
  fb_fill_rect(10, 20, 11, 21);
  fb_fill_rect(479, 799, 480, 800);
  fb_present();
  std::string fb = lt_read_file(root + "/dev/graphics/fb0");
  const size_t page = static_cast<size_t>(fb_current_page()) * 1024u * 800u;
  ASSERT_GE(fb.size(), 2u * 1024u * 800u);
  auto at = [&](size_t offset) {
    uint16_t v;
    std::memcpy(&v, &fb[page + offset], 2);
    return v;
  };
  EXPECT_EQ(at(20u * 1024u + 10u * 2u), 0xF800);
  EXPECT_EQ(at(20u * 960u + 10u * 2u), 0x0000) << "drawn at xres, not at the line length";
  EXPECT_EQ(at(799u * 1024u + 479u * 2u), 0xF800);  // the last pixel, at the end of the padded page
  fb_close();
  lt_write_file(root + "/.host/fb0.info", "xres 480\nyres 800\nbpp 16\n");
  ASSERT_EQ(fb_open(), 0);
}

TEST_F(FbGraphics, RefusesAFramebufferWithoutASecondPage) {
  fb_close();
  const std::string& root = lt_test_process_root().dir;
  lt_write_file(root + "/.host/fb0.info", "xres 480\nyres 800\nbpp 16\npages 1\n");
  EXPECT_EQ(fb_open(), -1);
  lt_write_file(root + "/.host/fb0.info", "xres 480\nyres 800\nbpp 16\n");
  ASSERT_EQ(fb_open(), 0);
}

// Rows times lines past 4 GiB: on 32 bits the page size wrapped round to a few
// kilobytes, the driver's small buffer seemed to hold both pages and drawing ran far
// past it; the screenshot tool read past its copy of the page. Every build refuses
// such a geometry, in both programs.
TEST_F(FbGraphics, RefusesPagesPastFourGiB) {
  fb_close();
  const lt_device_root& root = lt_test_process_root();
  lt_write_file(root.dir + "/.host/fb0.info", "xres 480\nyres 65541\nbpp 32\nline_length 65532\n");
  EXPECT_EQ(fb_open(), -1);
  const std::string shot = root.parent + "/past-4-GiB.png";
  EXPECT_EQ(lt_run_program({LINETEST_FBSHOT_BIN, root.dir, shot}), 1);
  EXPECT_FALSE(lt_file_exists(shot));
  lt_write_file(root.dir + "/.host/fb0.info", "xres 480\nyres 800\nbpp 16\n");
  ASSERT_EQ(fb_open(), 0);
}

TEST_F(FbGraphics, BlitCopiesAnImageArea) {
  uint16_t img[2 * 2] = {0x1111, 0x2222, 0x3333, 0x4444};
  GGLSurface s{.size = sizeof(GGLSurface), .width = 2, .height = 2, .stride = 2,
               .data = reinterpret_cast<uint8_t*>(img), .format = GGL_PIXEL_FORMAT_RGB_565};
  EXPECT_EQ(surface_width(&s), 2);
  EXPECT_EQ(surface_height(nullptr), 0);
  fb_blit_surface(&s, 1, 0, 1, 2, 50, 60);
  Present();
  EXPECT_EQ(Shown(50, 60), 0x2222);
  EXPECT_EQ(Shown(50, 61), 0x4444);
}

}  // namespace
