/*
 * These tests drive the tile decoder with streams made on the spot: Pattern makes the samples,
 * Encode turns them into a JPEG, and Decoder.Run decodes it into a grid the test sized and
 * prefilled. Correct output is judged against a reference decode of the same stream, and refusals
 * by a zero count plus an untouched grid. Many cases start from a good stream and patch, cut or
 * mutate its bytes, using FrameBody to find the frame header. The last tests cover the row array
 * on its own.
 */
#include "engine/aiding/height_tile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/aiding/testing/height_db_builder.h"
#include "engine/runtime/status.h"

namespace {

// A smooth gradient with some texture, so every block has AC energy.
std::vector<uint8_t> Pattern(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> s(static_cast<size_t>(width) * height);
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t c = 0; c < width; ++c) {
            // Row 2, column 5 gives 14 + 15 + 10 = 39. Samples wrap at 256 only in larger images:
            // a 21 x 13 pattern peaks below 160, so it has no sharp wrap edge that would upset a
            // tolerance check.
            s[static_cast<size_t>(r) * width + c] = static_cast<uint8_t>((r * 7 + c * 3 + (r * c) % 11) & 0xFF);
        }
    }
    return s;
}

std::vector<uint8_t> Encode(uint32_t width, uint32_t height, const vltest::JpegOptions& o = {})
{
    std::vector<uint8_t> stream;
    // EXPECT rather than ASSERT, because ASSERT returns from a void function and this one returns
    // the stream. A failed encode therefore carries on, with whatever the stream then holds.
    EXPECT_TRUE(vltest::JpegEncode(Pattern(width, height), width, height, o, &stream));
    return stream;
}

// The decoder with a row array of its own, as the database calls it.
struct Decoder {
    uint8_t** rows = nullptr;
    // Eight rows of 64 samples cover the widest image in these tests. A test passes its own width
    // when the row width itself is under test.
    explicit Decoder(uint32_t width = 64) { EXPECT_EQ(VlJpegAllocArray(width, 8, &rows), VL_OK); }
    ~Decoder() { VlJpegFreeArray(&rows); }
    uint32_t Run(const std::vector<uint8_t>& stream, std::vector<uint8_t>* pGrid)
    {
        // The odd start value exposes a decoder that returns without setting the count. The result
        // must be VL_OK even for a refused stream, since refusals show only as a count of 0.
        uint32_t written = 0xDEADBEEF;
        EXPECT_EQ(VlJpegDecompressFromBuff(stream.data(), static_cast<uint32_t>(stream.size()), pGrid->data(),
                                           static_cast<uint32_t>(pGrid->size()), rows, &written),
                  VL_OK);
        return written;
    }
};

TEST(HeightTileDecoder, DecodesAGrayscaleBaselineStreamLikeTheReference)
{
    const std::vector<uint8_t> stream = Encode(8, 8);
    std::vector<uint8_t> reference;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(vltest::JpegReferenceDecode(stream, &reference, &w, &h));
    // 0xAA (170) lies far above this pattern's samples, which stay at or below 80, so a byte the
    // decoder left alone shows up in the comparison.
    std::vector<uint8_t> grid(64, 0xAA);
    Decoder d;
    EXPECT_EQ(d.Run(stream, &grid), 64u);
    EXPECT_EQ(grid, reference);
}

TEST(HeightTileDecoder, PlacesRowKAtKTimesTheWidth)
{
    // Not a multiple of 8 in either direction: edge blocks are cropped.
    const uint32_t width = 21, height = 13;
    vltest::JpegOptions o;
    o.quality = 100;
    const std::vector<uint8_t> stream = Encode(width, height, o);
    std::vector<uint8_t> reference;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(vltest::JpegReferenceDecode(stream, &reference, &w, &h));
    // Exactly 21 * 13 = 273 bytes. Rows placed at the padded block width of 24 would need 312, so
    // a wrong stride cannot pass.
    std::vector<uint8_t> grid(width * height);
    Decoder d;
    EXPECT_EQ(d.Run(stream, &grid), width * height);
    EXPECT_EQ(grid, reference);
    // Quality 100 keeps the pattern within a couple of levels.
    const std::vector<uint8_t> original = Pattern(width, height);
    // This compares with the source samples instead of the reference decode, so an error shared by
    // both decoders would still show.
    for (size_t i = 0; i < grid.size(); ++i) EXPECT_NEAR(grid[i], original[i], 3) << i;
}

TEST(HeightTileDecoder, DeliversOnlyTheWholeRowsThatFitTheGrid)
{
    const std::vector<uint8_t> stream = Encode(16, 16);
    std::vector<uint8_t> reference;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(vltest::JpegReferenceDecode(stream, &reference, &w, &h));
    // 100 bytes hold six rows of 16 (96 bytes) and leave 4 over. Those 4 must keep 0x55, because a
    // partial row is never delivered.
    std::vector<uint8_t> grid(100, 0x55);
    Decoder d;
    EXPECT_EQ(d.Run(stream, &grid), 96u);
    EXPECT_TRUE(std::equal(grid.begin(), grid.begin() + 96, reference.begin()));
    for (size_t i = 96; i < 100; ++i) EXPECT_EQ(grid[i], 0x55);
}

TEST(HeightTileDecoder, GridSmallerThanOneRowGetsNothing)
{
    const std::vector<uint8_t> stream = Encode(16, 16);
    // One byte short of a single 16-sample row.
    std::vector<uint8_t> grid(15, 0x55);
    Decoder d;
    EXPECT_EQ(d.Run(stream, &grid), 0u);
    EXPECT_EQ(grid, std::vector<uint8_t>(15, 0x55));
}

// One kind of stream the decoder must refuse; the name becomes the suffix of the generated test's
// name, so it must hold only characters gtest accepts there.
struct RefusedCase {
    const char* name;
    vltest::JpegOptions options;
};

class HeightTileRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HeightTileRefused, WritesNoRow)
{
    const std::vector<uint8_t> stream = Encode(16, 16, GetParam().options);
    // Without this check an encoder that produced nothing would make the test pass, since an empty
    // stream also yields no rows.
    ASSERT_GT(stream.size(), 4u);
    std::vector<uint8_t> grid(256, 0x77);
    Decoder d;
    EXPECT_EQ(d.Run(stream, &grid), 0u);
    EXPECT_EQ(grid, std::vector<uint8_t>(256, 0x77));
}

// Builds options inside an expression, so that each case fits in the Values list. The lambdas
// capture nothing, which is what lets them convert to a plain function pointer.
vltest::JpegOptions With(void (*set)(vltest::JpegOptions*))
{
    vltest::JpegOptions o;
    set(&o);
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HeightTileRefused,
    ::testing::Values(RefusedCase{"Progressive", With([](vltest::JpegOptions* o) { o->progressive = true; })},
                      RefusedCase{"Arithmetic", With([](vltest::JpegOptions* o) { o->arithmetic = true; })},
                      RefusedCase{"ProgressiveArithmetic", With([](vltest::JpegOptions* o) {
                                      o->progressive = true;
                                      o->arithmetic = true;
                                  })},
                      RefusedCase{"ThreeComponents", With([](vltest::JpegOptions* o) { o->components = 3; })},
                      RefusedCase{"Comment", With([](vltest::JpegOptions* o) { o->comment = "height"; })},
                      RefusedCase{"App1", With([](vltest::JpegOptions* o) { o->app1 = "Exif"; })}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(HeightTileDecoder, AcceptsAJfifApp0)
{
    vltest::JpegOptions o;
    o.jfif = true;
    const std::vector<uint8_t> stream = Encode(16, 16, o);
    // Bytes 0 and 1 are the SOI marker, so the APP0 marker sits at 2 and 3 and its length at 4 and
    // 5. The length counts its own two bytes: 16 - 2 = 14, exactly VL_JPEG_APP0_MAX_DATA.
    ASSERT_EQ(stream[2], 0xFF);
    ASSERT_EQ(stream[3], 0xE0);
    ASSERT_EQ(stream[5], 16);  // length 16: 14 data bytes
    std::vector<uint8_t> grid(256);
    Decoder d;
    EXPECT_EQ(d.Run(stream, &grid), 256u);
}

TEST(HeightTileDecoder, RefusesALongerApp0)
{
    // A JFIF APP0 grown by two bytes: 16 data bytes.
    vltest::JpegOptions o;
    o.jfif = true;
    std::vector<uint8_t> stream = Encode(16, 16, o);
    stream[5] = 18;
    // The length field starts at 4 and covered 16 bytes, so the old segment ended at 20. Adding
    // two bytes there matches the new length of 18 and keeps the stream well formed: only the
    // segment's size can cause the refusal.
    stream.insert(stream.begin() + 20, {0, 0});
    std::vector<uint8_t> grid(256, 1);
    Decoder d;
    EXPECT_EQ(d.Run(stream, &grid), 0u);
}

// Offset of the SOF0 segment's body (precision byte).
size_t FrameBody(const std::vector<uint8_t>& s)
{
    // The search starts behind the SOI. From the marker, two bytes of marker and two of length
    // lead to the body, so a real result is at least 6 and 0 can stand for "not found".
    for (size_t i = 2; i + 1 < s.size(); ++i) {
        if (s[i] == 0xFF && s[i + 1] == 0xC0) return i + 4;
    }
    return 0;
}

TEST(HeightTileDecoder, RefusesFramesOutsideEightBitsAndTheSizeLimit)
{
    const std::vector<uint8_t> good = Encode(16, 16);
    const size_t body = FrameBody(good);
    ASSERT_NE(body, 0u);
    struct Patch {
        size_t at;
        std::vector<uint8_t> bytes;
    };
    // The body holds the precision in byte 0, the height in bytes 1 and 2 and the width in bytes 3
    // and 4, high byte first. 0xFFDD is 65501, one above VL_JPEG_MAX_DIMENSION.
    const std::vector<Patch> patches = {
        {body, {12}},              // 12-bit precision
        {body + 1, {0xFF, 0xDD}},  // height 65501
        {body + 3, {0xFF, 0xDD}},  // width 65501
        {body + 3, {0x00, 0x00}},  // width 0
    };
    Decoder d;
    for (const Patch& p : patches) {
        // Each patch starts from the good stream, so one refusal cannot be caused by an earlier
        // patch.
        std::vector<uint8_t> stream = good;
        std::copy(p.bytes.begin(), p.bytes.end(), stream.begin() + static_cast<long>(p.at));
        std::vector<uint8_t> grid(256, 9);
        EXPECT_EQ(d.Run(stream, &grid), 0u) << p.at;
        EXPECT_EQ(grid, std::vector<uint8_t>(256, 9));
    }
}

TEST(HeightTileDecoder, StreamCutInItsEntropyDataStillGivesEveryRow)
{
    const std::vector<uint8_t> whole = Encode(32, 32);
    size_t sos = 0;
    for (size_t i = 2; i + 1 < whole.size(); ++i) {
        // The last match wins. Inside entropy data a 0xFF is followed by a stuffed zero or a
        // restart marker, so FF DA cannot appear there by chance.
        if (whole[i] == 0xFF && whole[i + 1] == 0xDA) sos = i;
    }
    ASSERT_NE(sos, 0u);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(sos + (whole.size() - sos) / 2));
    std::vector<uint8_t> grid(32 * 32);
    Decoder d;
    // libjpeg pads missing entropy data and only warns, so the count is still 32 * 32 = 1024. The
    // samples are not compared, as the padded part is not the original image.
    EXPECT_EQ(d.Run(cut, &grid), 32u * 32u);
}

TEST(HeightTileDecoder, HeaderCutShortGivesNothing)
{
    const std::vector<uint8_t> whole = Encode(16, 16);
    Decoder d;
    // The lengths run from nothing, through the SOI alone, to a frame header that ends after the
    // first byte of its height.
    for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{10}, FrameBody(whole) + 2}) {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(length));
        // An empty vector may return a null data pointer, which would test the argument check
        // instead. The decoder is still told the true length, which is why Run is not used here.
        cut.resize(std::max<size_t>(cut.size(), 1));
        std::vector<uint8_t> grid(256, 3);
        uint32_t written = 1;
        EXPECT_EQ(
            VlJpegDecompressFromBuff(cut.data(), static_cast<uint32_t>(length), grid.data(), 256, d.rows, &written),
            VL_OK);
        EXPECT_EQ(written, 0u) << length;
    }
}

TEST(HeightTileDecoder, HugeDeclaredImageStopsWhenTheGridIsFull)
{
    // A frame of 64 x 65500 with almost no entropy data: the decode ends with
    // the grid, not after 65500 rows.
    std::vector<uint8_t> stream = Encode(64, 8);
    const size_t body = FrameBody(stream);
    // 0xFFDC is 65500, the largest height accepted, so the frame is not refused for its size.
    stream[body + 1] = 0xFF;
    stream[body + 2] = 0xDC;
    std::vector<uint8_t> grid(64 * 40);
    Decoder d;
    EXPECT_EQ(d.Run(stream, &grid), 64u * 40u);
}

TEST(HeightTileDecoder, SurvivesDamagedStreams)
{
    // Deterministic mutations of a valid stream: every one must come back
    // inside the grid (the sanitizer build checks every access).
    const std::vector<uint8_t> good = Encode(24, 16);
    Decoder d;
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // The low bits of this generator repeat after very few steps, so they are dropped. The
        // fixed seed makes a failing round repeatable.
        return seed >> 8;
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> stream = good;
        const int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) stream[next() % stream.size()] = static_cast<uint8_t>(next());
        // Every fifth round also cuts the stream, to between 2 bytes and one less than its full
        // size.
        if (round % 5 == 0) stream.resize(2 + next() % (stream.size() - 2));
        // The undamaged image needs 384 bytes; the 5 spare ones leave a remainder that must not
        // receive part of a row.
        std::vector<uint8_t> grid(24 * 16 + 5);
        const uint32_t written = d.Run(stream, &grid);
        // A damaged frame may change the width, never the grid's bound.
        EXPECT_LE(written, grid.size());
    }
}

TEST(HeightTileDecoder, RowsPassThroughTheCallersRowArray)
{
    // The decoder works in the row array: afterwards its rows hold decoded
    // rows of the image, not what was there before.
    const std::vector<uint8_t> stream = Encode(8, 8);
    std::vector<uint8_t> reference;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(vltest::JpegReferenceDecode(stream, &reference, &w, &h));
    Decoder d(8);
    // 0xEE (238) is above every sample of the pattern, so a match below cannot come from the
    // prefill.
    for (uint32_t i = 0; i < 8; ++i) memset(d.rows[i], 0xEE, 8);
    std::vector<uint8_t> grid(64);
    EXPECT_EQ(d.Run(stream, &grid), 64u);
    EXPECT_EQ(grid, reference);
    bool used = false;
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t r = 0; r < 8; ++r) {
            // Any array row may match any image row, because the test does not fix which row is
            // decoded where.
            if (memcmp(d.rows[i], reference.data() + r * 8, 8) == 0) used = true;
        }
    }
    EXPECT_TRUE(used);
}

TEST(HeightTileDecoder, ImageWiderThanTheRowArrayGivesNoRows)
{
    const std::vector<uint8_t> stream = Encode(16, 8);
    std::vector<uint8_t> grid(256, 0xAA);
    Decoder narrow(8);
    EXPECT_EQ(narrow.Run(stream, &grid), 0u);
    EXPECT_EQ(grid, std::vector<uint8_t>(256, 0xAA));  // nothing written
    Decoder wide(16);
    // The same stream decodes with 16-sample rows (16 * 8 = 128 bytes), so the refusal above came
    // from the row width alone.
    EXPECT_EQ(wide.Run(stream, &grid), 128u);
}

TEST(HeightTileDecoder, FrameSizeOfAcceptedStreamsOnly)
{
    const std::vector<uint8_t> stream = Encode(24, 16);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(VlJpegFrameSize(stream.data(), static_cast<uint32_t>(stream.size()), &w, &h), VL_OK);
    EXPECT_EQ(w, 24u);
    EXPECT_EQ(h, 16u);
    vltest::JpegOptions progressive;
    progressive.progressive = true;
    const std::vector<uint8_t> refused = Encode(24, 16, progressive);
    w = h = 7;
    EXPECT_EQ(VlJpegFrameSize(refused.data(), static_cast<uint32_t>(refused.size()), &w, &h), VL_ERR_ARGUMENT);
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(VlJpegFrameSize(nullptr, 10, &w, &h), VL_ERR_ARGUMENT);
}

TEST(HeightTileDecoder, RefusesMissingPointers)
{
    const std::vector<uint8_t> stream = Encode(8, 8);
    std::vector<uint8_t> grid(64);
    Decoder d;
    uint32_t written = 0;
    const uint32_t n = static_cast<uint32_t>(stream.size());
    EXPECT_EQ(VlJpegDecompressFromBuff(nullptr, n, grid.data(), 64, d.rows, &written), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlJpegDecompressFromBuff(stream.data(), n, nullptr, 64, d.rows, &written), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlJpegDecompressFromBuff(stream.data(), n, grid.data(), 64, nullptr, &written), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlJpegDecompressFromBuff(stream.data(), n, grid.data(), 64, d.rows, nullptr), VL_ERR_ARGUMENT);
    // A row array that exists but whose first row pointer is null counts as a missing pointer too.
    uint8_t* noRow[1] = {nullptr};
    EXPECT_EQ(VlJpegDecompressFromBuff(stream.data(), n, grid.data(), 64, noRow, &written), VL_ERR_ARGUMENT);
}

TEST(HeightTileRowArray, PointersAddressTheirRowsBehindThePointerBlock)
{
    uint8_t** rows = nullptr;
    ASSERT_EQ(VlJpegAllocArray(128, 8, &rows), VL_OK);
    ASSERT_NE(rows, nullptr);
    // 8 pointers then 8 rows of 128: 1056 bytes with 4-byte pointers.
    const uint8_t* base = reinterpret_cast<const uint8_t*>(rows);
    // The rows start directly behind the pointers. With 8-byte pointers that is offset 64, and the
    // block is 64 + 1024 = 1088 bytes.
    EXPECT_EQ(rows[0], base + 8 * sizeof(uint8_t*));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(rows[i], rows[0] + 128 * i);
        memset(rows[i], i, 128);  // the whole block is the caller's (ASan checks)
    }
    EXPECT_EQ(VlJpegFreeArray(&rows), VL_OK);
    EXPECT_EQ(rows, nullptr);
}

TEST(HeightTileRowArray, EdgeArguments)
{
    // Starts as a non-null value, so the null checked below must have been written by the call.
    uint8_t** rows = reinterpret_cast<uint8_t**>(&rows);
    EXPECT_EQ(VlJpegAllocArray(128, 0, &rows), VL_OK);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(VlJpegAllocArray(128, 8, nullptr), VL_ERR_ARGUMENT);
    // Eight rows of this width come to about 34 billion bytes, far beyond 32 bits; the size must
    // be refused, not wrapped.
    EXPECT_EQ(VlJpegAllocArray(0xFFFFFFFFu, 8, &rows), VL_ERR_RANGE);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(VlJpegFreeArray(nullptr), VL_ERR_ARGUMENT);
    // The array is null after the refused allocation, and freeing it reports that instead of
    // succeeding quietly.
    EXPECT_EQ(VlJpegFreeArray(&rows), VL_ERR_NULL_HANDLE);
}

}  // namespace
