/*
 * Tests the height database on small files built from a known terrain function and written under a
 * per-test device root. The base fixture builds, writes and opens such a file, then compares
 * heights and qualities with the same function, with an independently decoded stream or with fixed
 * numbers. One derived fixture opens a block of 3 x 3 tiles and follows neighbour scheduling, the
 * notification and the maintenance load through the fields of the database itself. The other keeps
 * an intact image and opens copies of it that were cut or overwritten. One handle is shared by a
 * fixture's helpers, so a test that opens a second file must destroy the first database
 * beforehand.
 */
#include "engine/aiding/height_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/aiding/testing/height_db_builder.h"
#include "engine/runtime/binary_data.h"
#include "engine/runtime/context.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

using vltest::HeightDbImage;
using vltest::HeightDbLayout;
using vltest::HeightDbPlaced;
using vltest::HeightDbTile;
using vltest::HeightTileCoding;

constexpr const char* kDbPath = "/data/vl/Hypso.db";

// Terrain with relief in both directions and within each tile (50 to 950 m),
// so swapped axes or rows show.
double Terrain(double lat, double lon)
{
    return 500.0 + 200.0 * std::sin(lat * 3.0) + 150.0 * std::cos(lon * 2.0) + 100.0 * std::sin((lat + 2 * lon) * 20.0);
}

// Scale, offset, constant, stream and cookie override keep the builder's defaults here; a test
// that needs other values sets them on the returned tile before it builds the file.
HeightDbTile Tile(uint8_t sLat, uint8_t sLon, uint8_t tLat, uint8_t tLon, HeightTileCoding coding,
                  uint8_t quality = 200)
{
    HeightDbTile t;
    t.sectorLat = sLat;
    t.sectorLon = sLon;
    t.tileLat = tLat;
    t.tileLon = tLon;
    t.coding = coding;
    t.quality = quality;
    return t;
}

// Only the tile's four indices are used, so a tile that was never put in the file can be passed to
// aim a query at an absent tile or sector.
VlHeightPosition At(const HeightDbLayout& l, const HeightDbTile& t, uint32_t r, uint32_t c)
{
    return {vltest::CellLatitude(l, t.sectorLat, t.tileLat, r), vltest::CellLongitude(l, t.sectorLon, t.tileLon, c),
            0.0};
}

class HeightDatabaseTest : public VlDeviceRootTest {
protected:
    // The database goes before the device root that holds its file. The null check is needed
    // because a destroy of a null handle is an error, and tests whose last open failed end with no
    // database.
    void TearDown() override
    {
        if (db_ != nullptr) {
            EXPECT_EQ(VlHeightDatabaseDestroy(&db_), VL_OK);
        }
        VlDeviceRootTest::TearDown();
    }

    // The string is made from an iterator range, so zero bytes inside the image are kept. A failed
    // assertion leaves this helper only; the calling function runs on.
    void Write(const std::vector<uint8_t>& bytes)
    {
        ASSERT_TRUE(DeviceRoot().WriteFile(kDbPath, std::string(bytes.begin(), bytes.end())));
    }

    // Builds, writes and opens; the test fails when any step does.
    void Open(const HeightDbLayout& l, const std::vector<HeightDbTile>& tiles,
              const vltest::HeightFunction& f = Terrain)
    {
        // Layout, tiles and image are kept for the test body; placed and streams in the image are
        // indexed in the order of the tiles given. The handle is overwritten below without a
        // destroy, so a loop must destroy the previous database first.
        layout_ = l;
        tiles_ = tiles;
        std::string error;
        ASSERT_TRUE(vltest::BuildHeightDb(l, tiles, f, &image_, &error)) << error;
        Write(image_.bytes);
        ASSERT_EQ(VlHeightDatabaseCreate(&db_, kDbPath), VL_OK);
    }

    int32_t Get(const VlHeightPosition& p, int16_t* pHeight, int16_t* pQuality)
    {
        return VlHeightDatabaseGet(db_, &p, pHeight, pQuality);
    }

    HeightDbLayout layout_;
    std::vector<HeightDbTile> tiles_;
    HeightDbImage image_;
    VlHeightDatabase* db_ = nullptr;
};

// ---- Answers ----

TEST_F(HeightDatabaseTest, RawTilesAnswerEveryCellExactlyInEitherByteOrder)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        if (db_ != nullptr) VlHeightDatabaseDestroy(&db_);
        HeightDbLayout l;
        l.bigEndian = big;
        // Quality 77 differs from the 200 of the second tile, so an answer taken from the wrong
        // tile entry shows in the quality as well as in the height.
        const HeightDbTile t = Tile(70, 50, 1, 2, HeightTileCoding::Raw, 77);
        Open(l, {t, Tile(70, 50, 3, 3, HeightTileCoding::Raw)});
        const std::vector<int16_t> expected = vltest::TileHeights(l, t, Terrain);
        for (uint32_t r = 0; r < l.cellsLat; ++r) {
            for (uint32_t c = 0; c < l.cellsLon; ++c) {
                int16_t h = 0, q = 0;
                ASSERT_EQ(Get(At(l, t, r, c), &h, &q), VL_OK) << r << "," << c;
                // The expected heights run along longitude first, unlike the file: row 1, column 2
                // is element 1 * 40 + 2 = 42 here but 2 * 24 + 1 = 49 in the stored tile.
                EXPECT_EQ(h, expected[r * l.cellsLon + c]) << r << "," << c;
                EXPECT_EQ(q, 77);
            }
        }
    }
}

TEST_F(HeightDatabaseTest, RawElementOrderIsLongitudeThenLatitude)
{
    // 2 cells in latitude, 3 in longitude, stored 10, 20, 11, 21, 12, 22.
    HeightDbLayout l;
    // Unequal sides are needed to tell the two storage orders apart by position, and so few cells
    // let the whole tile be written out by hand.
    l.cellsLat = 2;
    l.cellsLon = 3;
    l.arcLat = 240;
    l.arcLon = 240;
    const HeightDbTile t = Tile(10, 10, 0, 0, HeightTileCoding::Raw);
    // Turns a position back into its cell: the distance from -90 or -180 divided by the cell size
    // is the grid index over the globe, and the remainder by the cells per tile is the row or
    // column. Rounding absorbs a quotient just below a whole number. Row 1, column 2 gives 10 + 10
    // + 2 = 22.
    auto f = [&l](double lat, double lon) {
        const long r = std::lround((lat + 90.0) / (l.arcLat / 3600.0)) % l.cellsLat;
        const long c = std::lround((lon + 180.0) / (l.arcLon / 3600.0)) % l.cellsLon;
        return 10.0 + 10.0 * r + c;
    };
    Open(l, {t}, f);
    const uint32_t data = image_.placed[0].dataAt;
    int16_t stored[6];
    // Copied out rather than read through a cast pointer, since the data offset need not be
    // aligned for 16-bit values.
    memcpy(stored, image_.bytes.data() + data, sizeof stored);
    EXPECT_EQ(std::vector<int16_t>(stored, stored + 6), (std::vector<int16_t>{10, 20, 11, 21, 12, 22}));
    int16_t h = 0, q = 0;
    // Row 1, column 1 is element 1 * 2 + 1 = 3, which holds 21. Read in the other order it would
    // be element 1 * 3 + 1 = 4, which holds 12.
    ASSERT_EQ(Get(At(l, t, 1, 1), &h, &q), VL_OK);
    EXPECT_EQ(h, 21);
}

TEST_F(HeightDatabaseTest, ConstantTileAnswersItsHeightAndQualityEverywhere)
{
    HeightDbLayout l;
    HeightDbTile t = Tile(60, 40, 2, 1, HeightTileCoding::Constant, 33);
    // A negative height checks the sign: -412 is held as 0xFE64 in the low 16 bits of the entry's
    // value, with no tile data behind it.
    t.constant = -412;
    HeightDbTile unknown = Tile(60, 40, 2, 2, HeightTileCoding::Constant, 33);
    unknown.constant = VL_HEIGHT_UNKNOWN;
    Open(l, {t, unknown});
    // The first and last row and column, 0 and 23 by 0 and 39, plus one between, since a constant
    // tile has to answer alike over its whole area.
    for (uint32_t r : {0u, 11u, 23u}) {
        for (uint32_t c : {0u, 20u, 39u}) {
            int16_t h = 0, q = 0;
            ASSERT_EQ(Get(At(l, t, r, c), &h, &q), VL_OK);
            EXPECT_EQ(h, -412);
            EXPECT_EQ(q, 33);
        }
    }
    int16_t h = 0, q = 0;
    // An unknown constant is still a tile that answered, so the call succeeds; the quality becomes
    // -1 although the entry carries 33.
    ASSERT_EQ(Get(At(l, unknown, 5, 5), &h, &q), VL_OK);
    EXPECT_EQ(h, VL_HEIGHT_UNKNOWN);
    EXPECT_EQ(q, VL_HEIGHT_QUALITY_UNKNOWN);
}

TEST_F(HeightDatabaseTest, JpegTilesAnswerScaledSamplesOfTheirStream)
{
    for (bool jfif : {false, true}) {
        SCOPED_TRACE(jfif ? "with JFIF APP0" : "plain");
        if (db_ != nullptr) VlHeightDatabaseDestroy(&db_);
        HeightDbLayout l;
        l.jfif = jfif;
        l.bigEndian = jfif;  // scale and offset follow the header's order
        HeightDbTile t = Tile(66, 60, 0, 3, HeightTileCoding::Jpeg, 150);
        // With scale 4 and offset -20 the terrain's 50 to 950 m become samples 17.5 to 242.5, so
        // they fit in one byte without clipping.
        t.scale = 4;
        t.offset = -20;
        // A second JPEG tile with another scale and offset, so that values taken from the wrong
        // tile's data would change the heights.
        HeightDbTile other = Tile(66, 60, 1, 0, HeightTileCoding::Jpeg);
        other.scale = 3;
        other.offset = 100;
        Open(l, {t, other});
        // The stream as the database reassembles it, decoded independently.
        std::vector<uint8_t> samples;
        uint32_t w = 0, hh = 0;
        // Stream 0 belongs to the first tile given to the builder. Decoding it apart from the
        // database separates the two checks below: exact agreement with the decoded samples, and
        // only a tolerance against the terrain, because JPEG loses detail.
        ASSERT_TRUE(vltest::JpegReferenceDecode(image_.streams[0], &samples, &w, &hh));
        ASSERT_EQ(w, l.cellsLon);
        ASSERT_EQ(hh, l.cellsLat);
        const std::vector<int16_t> truth = vltest::TileHeights(l, t, Terrain);
        for (uint32_t r = 0; r < l.cellsLat; ++r) {
            for (uint32_t c = 0; c < l.cellsLon; ++c) {
                int16_t h = 0, q = 0;
                ASSERT_EQ(Get(At(l, t, r, c), &h, &q), VL_OK);
                // A sample of 130, for example, must answer 4 * 130 - 20 = 500 m.
                EXPECT_EQ(h, 4 * samples[r * l.cellsLon + c] - 20) << r << "," << c;
                EXPECT_EQ(q, 150);
                // JPEG at quality 95 stays within a few levels of the terrain
                // (4 m per level, plus the rounding of the sample).
                EXPECT_NEAR(h, truth[r * l.cellsLon + c], 4 * 4 + 2) << r << "," << c;
            }
        }
    }
}

TEST_F(HeightDatabaseTest, JpegSampleIsScaledAndOffsetIn16Bits)
{
    // A flat image of sample 150, scale 2, offset -100: 200 m.
    HeightDbLayout l;
    vltest::JpegOptions o;
    // At quality 100 the flat image comes back as exactly 150, so the height can be compared for
    // equality: 150 * 2 - 100 = 200.
    o.quality = 100;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(
        vltest::JpegEncode(std::vector<uint8_t>(l.cellsLat * l.cellsLon, 150), l.cellsLon, l.cellsLat, o, &stream));
    HeightDbTile t = Tile(70, 70, 1, 1, HeightTileCoding::Stream, 9);
    t.stream = stream;
    t.scale = 2;
    t.offset = -100;
    Open(l, {t});
    int16_t h = 0, q = 0;
    ASSERT_EQ(Get(At(l, t, 7, 13), &h, &q), VL_OK);
    EXPECT_EQ(h, 200);
    EXPECT_EQ(q, 9);
}

// A frame of the tile's area in another shape (rows x width == the grid, but
// not cells in latitude x cells in longitude) is no tile.
TEST_F(HeightDatabaseTest, JpegFrameOfAnotherShapeIsNoTile)
{
    HeightDbLayout l;  // 40 longitude x 24 latitude cells
    struct Shape {
        uint32_t width, height;
        int32_t expected;
    };
    // Each shape has 960 samples, as 40 x 24, 80 x 12, 24 x 40 and 20 x 48 all multiply to that,
    // so comparing the number of samples alone would accept the wrong ones. Width and height have
    // to match separately.
    for (const Shape& shape : {Shape{40, 24, VL_OK}, Shape{80, 12, VL_ERR_NOT_FOUND}, Shape{24, 40, VL_ERR_NOT_FOUND},
                               Shape{20, 48, VL_ERR_NOT_FOUND}}) {
        vltest::JpegOptions o;
        o.quality = 100;
        std::vector<uint8_t> stream;
        ASSERT_TRUE(vltest::JpegEncode(std::vector<uint8_t>(shape.width * shape.height, 150), shape.width, shape.height,
                                       o, &stream));
        HeightDbTile t = Tile(70, 70, 1, 1, HeightTileCoding::Stream, 9);
        t.stream = stream;
        t.scale = 2;
        t.offset = -100;
        if (db_ != nullptr) VlHeightDatabaseDestroy(&db_);
        Open(l, {t});
        int16_t h = 0, q = 0;
        EXPECT_EQ(Get(At(l, t, 7, 13), &h, &q), shape.expected) << shape.width << " x " << shape.height;
        // A refused frame must leave the unknown height, not the 200 m that its samples would
        // give.
        EXPECT_EQ(h, shape.expected == VL_OK ? 200 : VL_HEIGHT_UNKNOWN) << shape.width << " x " << shape.height;
    }
}

TEST_F(HeightDatabaseTest, IndicesOfAPositionFollowTheGrid)
{
    HeightDbLayout l;
    Open(l, {Tile(0, 0, 0, 0, HeightTileCoding::Raw)});
    struct Case {
        uint8_t sLat, sLon, tLat, tLon, r, c;
    };
    // The cases take the first cell of the grid, the last row and column of a tile (23 and 39),
    // where a shift must not carry into the next tile, and sectors with high indices.
    for (const Case& k : {Case{0, 0, 0, 0, 0, 0}, Case{56, 67, 3, 2, 23, 39}, Case{111, 134, 0, 3, 12, 1},
                          Case{20, 100, 2, 1, 5, 30}}) {
        const VlHeightPosition p = {vltest::CellLatitude(l, k.sLat, k.tLat, k.r),
                                    vltest::CellLongitude(l, k.sLon, k.tLon, k.c), 0.0};
        // A little off the grid point still snaps to it.
        for (double d : {0.0, 0.4 / 60.0, -0.4 / 60.0}) {
            VlHeightIndices idx{};
            // The shift is 0.4 of a cell and runs in opposite directions on the two axes. In the
            // first case it puts one coordinate just beyond -90 or -180, and rounding still has to
            // give index 0 there instead of an error or a wrapped index.
            ASSERT_EQ(VlHeightDatabaseIndices(db_, p.latitude + d, p.longitude - d, &idx), VL_OK);
            EXPECT_EQ(idx.sectorLat, k.sLat);
            EXPECT_EQ(idx.sectorLon, k.sLon);
            EXPECT_EQ(idx.tileLat, k.tLat);
            EXPECT_EQ(idx.tileLon, k.tLon);
            EXPECT_EQ(idx.cellLat, k.r);
            EXPECT_EQ(idx.cellLon, k.c);
        }
    }
}

TEST_F(HeightDatabaseTest, RefusesBadArgumentsAndPositions)
{
    Open(HeightDbLayout{}, {Tile(0, 0, 0, 0, HeightTileCoding::Raw)});
    int16_t h = 1, q = 1;
    const VlHeightPosition p{10.0, 10.0, 0.0};
    // Null arguments answer VL_ERR_FAILED, which keeps them apart from the VL_ERR_ARGUMENT of an
    // unusable position below.
    EXPECT_EQ(VlHeightDatabaseGet(nullptr, &p, &h, &q), VL_ERR_FAILED);
    EXPECT_EQ(VlHeightDatabaseGet(db_, nullptr, &h, &q), VL_ERR_FAILED);
    EXPECT_EQ(VlHeightDatabaseGet(db_, &p, nullptr, &q), VL_ERR_FAILED);
    EXPECT_EQ(VlHeightDatabaseGet(db_, &p, &h, nullptr), VL_ERR_FAILED);
    // The last two positions hold finite numbers, yet they are far too large to become grid
    // indices and must be refused like NaN and infinity.
    for (const VlHeightPosition& bad : {VlHeightPosition{NAN, 0, 0}, VlHeightPosition{0, INFINITY, 0},
                                        VlHeightPosition{1e308, 0, 0}, VlHeightPosition{0, -1e308, 0}}) {
        // Set again for each position, so that the unknown values written by the previous call
        // cannot satisfy the checks.
        h = 1;
        q = 1;
        EXPECT_EQ(VlHeightDatabaseGet(db_, &bad, &h, &q), VL_ERR_ARGUMENT);
        EXPECT_EQ(h, VL_HEIGHT_UNKNOWN);
        EXPECT_EQ(q, VL_HEIGHT_QUALITY_UNKNOWN);
    }
    EXPECT_EQ(VlHeightDatabaseLoad(nullptr), VL_ERR_FAILED);
    EXPECT_EQ(VlHeightDatabaseCreate(nullptr, kDbPath), VL_ERR_FAILED);
    VlHeightDatabase* other = nullptr;
    EXPECT_EQ(VlHeightDatabaseCreate(&other, nullptr), VL_ERR_FAILED);
    EXPECT_EQ(VlHeightDatabaseDestroy(&other), VL_ERR_FAILED);
    EXPECT_EQ(VlHeightDatabaseDestroy(nullptr), VL_ERR_FAILED);
}

// ---- Missing tiles ----

TEST_F(HeightDatabaseTest, TilesThatCannotBeLoadedAnswerNoHeight)
{
    HeightDbLayout l;
    HeightDbTile badCookie = Tile(50, 50, 0, 2, HeightTileCoding::Raw);
    // The cookie index takes the seven bits 9 to 15 of the flags, so 100 can be stored; the tile
    // that names it has to be refused at load.
    badCookie.cookieOverride = 100;
    Open(l, {Tile(50, 50, 0, 0, HeightTileCoding::NoData), Tile(50, 50, 0, 1, HeightTileCoding::UnknownKind), badCookie,
             Tile(50, 50, 3, 3, HeightTileCoding::Raw)});
    int16_t h = 0, q = 0;
    // No-data: -1 at its first load, then -9 from the ring.
    EXPECT_EQ(Get(At(l, tiles_[0], 3, 3), &h, &q), VL_ERR_ARGUMENT);
    EXPECT_EQ(Get(At(l, tiles_[0], 3, 3), &h, &q), VL_ERR_NOT_FOUND);
    // Unlike the no-data tile, these two give VL_ERR_NOT_FOUND from their first load on, so one
    // query each is enough.
    EXPECT_EQ(Get(At(l, tiles_[1], 3, 3), &h, &q), VL_ERR_NOT_FOUND);
    EXPECT_EQ(Get(At(l, tiles_[2], 3, 3), &h, &q), VL_ERR_NOT_FOUND);
    // Absent from its sector's list, and a sector absent from the index.
    EXPECT_EQ(Get(At(l, Tile(50, 50, 2, 2, HeightTileCoding::Raw), 3, 3), &h, &q), VL_ERR_NOT_FOUND);
    EXPECT_EQ(Get(At(l, Tile(51, 50, 0, 0, HeightTileCoding::Raw), 3, 3), &h, &q), VL_ERR_NOT_FOUND);
    EXPECT_EQ(h, VL_HEIGHT_UNKNOWN);
    EXPECT_EQ(q, VL_HEIGHT_QUALITY_UNKNOWN);
    // A good tile of the same sector still loads after the failures, so they have not spoilt the
    // sector or the cache.
    EXPECT_EQ(Get(At(l, tiles_[3], 3, 3), &h, &q), VL_OK);
}

TEST_F(HeightDatabaseTest, AFailedTileStaysMissingOnlyInItsOwnSector)
{
    // The same tile indices in two sectors: one absent, one present.
    HeightDbLayout l;
    const HeightDbTile present = Tile(41, 31, 1, 1, HeightTileCoding::Raw);
    Open(l, {Tile(40, 30, 0, 0, HeightTileCoding::Raw), present});
    int16_t h = 0, q = 0;
    EXPECT_EQ(Get(At(l, Tile(40, 30, 1, 1, HeightTileCoding::Raw), 5, 5), &h, &q), VL_ERR_NOT_FOUND);
    // The first query has put tile (1, 1) of sector (40, 30) in the list of failed tiles. Were the
    // sector not compared too, this query would be answered from that list with VL_ERR_NOT_FOUND.
    ASSERT_EQ(Get(At(l, present, 5, 5), &h, &q), VL_OK);
    EXPECT_EQ(h, vltest::TileHeights(l, present, Terrain)[5 * l.cellsLon + 5]);
}

TEST_F(HeightDatabaseTest, AFailedTileIsRetriedOnlyAfterTenLaterFailures)
{
    HeightDbLayout l;
    HeightDbTile flaky = Tile(45, 45, 2, 2, HeightTileCoding::Raw);
    // Gives a raw tile a cookie of unknown kind, so the load fails although the tile's data is in
    // place.
    flaky.cookieOverride = static_cast<int>(vltest::kCookieUnknown);
    Open(l, {flaky});
    int16_t h = 0, q = 0;
    const VlHeightPosition p = At(l, flaky, 10, 10);  // the middle: no prefetch
    EXPECT_EQ(Get(p, &h, &q), VL_ERR_NOT_FOUND);
    // The file is repaired; the tile stays missing while it is in the ring.
    flaky.cookieOverride = -1;
    HeightDbImage repaired;
    std::string error;
    ASSERT_TRUE(vltest::BuildHeightDb(l, {flaky}, Terrain, &repaired, &error)) << error;
    // The file is replaced under the open database. The last query can therefore succeed only if a
    // load reads the tile's entry, with its cookie index, from the file again.
    Write(repaired.bytes);
    // Ten other tiles of the sector that are not in its list.
    std::vector<HeightDbTile> absent;
    // Collects (0, 0) to (2, 1): four tiles, four and two, which makes the ten that fill the ring
    // once.
    for (uint8_t tLat = 0; tLat < 4 && absent.size() < 10; ++tLat) {
        for (uint8_t tLon = 0; tLon < 4 && absent.size() < 10; ++tLon) {
            if (tLat != 2 || tLon != 2) absent.push_back(Tile(45, 45, tLat, tLon, HeightTileCoding::Raw));
        }
    }
    for (size_t i = 0; i < absent.size(); ++i) {
        // The tile is asked for before each further failure. The ring holds ten entries, so it is
        // still remembered after nine later failures, and the tenth overwrites it. Answers from
        // the ring must not enter the tile again, or it would never drop out.
        EXPECT_EQ(Get(p, &h, &q), VL_ERR_NOT_FOUND) << "after " << i << " later failures";
        EXPECT_EQ(Get(At(l, absent[i], 10, 10), &h, &q), VL_ERR_NOT_FOUND);
    }
    EXPECT_EQ(Get(p, &h, &q), VL_OK);
}

// ---- Cache ----

TEST_F(HeightDatabaseTest, FifthTileReplacesASlotNeitherCurrentNorLastFilled)
{
    HeightDbLayout l;
    std::vector<HeightDbTile> tiles;
    // Four tiles side by side in longitude, then a fifth that would repeat the first; the next
    // line moves it one tile north to (1, 0), which also makes it recognisable by its latitude
    // index.
    for (uint8_t i = 0; i < 5; ++i) tiles.push_back(Tile(80, 80, 0, i % 4, HeightTileCoding::Raw));
    tiles[4].tileLat = 1;
    Open(l, tiles);
    int16_t h = 0, q = 0;
    // Loads fill the slots in order, so tile i sits in slot i. The queried cells are in the middle
    // of the tiles, so no neighbour is scheduled that could take a slot.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Get(At(l, tiles[i], 10, 20), &h, &q), VL_OK);
    EXPECT_EQ(db_->filledSlots, 4);
    EXPECT_EQ(db_->lastFilledSlot, 3);
    ASSERT_EQ(Get(At(l, tiles[0], 10, 20), &h, &q), VL_OK);  // from the cache
    EXPECT_EQ(db_->currentSlot, 0);
    ASSERT_EQ(Get(At(l, tiles[4], 10, 20), &h, &q), VL_OK);
    // Slot 0 is current and slot 3 last filled: tile 1's slot gives way.
    EXPECT_EQ(db_->lastFilledSlot, 1);
    // Only the fifth tile has latitude index 1, so this shows that it took the slot; the two
    // checks after it show that the current and the last filled slot kept their tiles.
    EXPECT_EQ(db_->slots[1].entry.latIndex, 1);
    EXPECT_EQ(db_->slots[0].entry.lonIndex, 0);
    EXPECT_EQ(db_->slots[3].entry.lonIndex, 3);
    // Cached tiles answer without the file.
    ASSERT_TRUE(DeviceRoot().WriteFile(kDbPath, ""));
    // Tile 1 is left out because its slot was given to the fifth tile.
    for (int i : {0, 2, 3, 4}) {
        ASSERT_EQ(Get(At(l, tiles[i], 12, 21), &h, &q), VL_OK) << i;
        EXPECT_EQ(h, vltest::TileHeights(l, tiles[i], Terrain)[12 * l.cellsLon + 21]);
    }
    // The evicted tile needs the file again, which is now empty. Which error results is left open;
    // it must not answer.
    EXPECT_NE(Get(At(l, tiles[1], 12, 21), &h, &q), VL_OK);
}

// ---- Prefetch and the maintenance load ----

struct NotifyLog {
    // The callback is a plain function pointer that receives only the engine record, so it has no
    // way to reach the fixture and must log into static members. The count is atomic so that it
    // may also be raised from another thread.
    static std::atomic<int> calls;
    static void* record;
    static int32_t Notify(void* pRecord)
    {
        ++calls;
        record = pRecord;
        return VL_OK;
    }
};
std::atomic<int> NotifyLog::calls{0};
void* NotifyLog::record = nullptr;

// Opens a block of 3 x 3 tiles in one sector. The centre tile, index 4, has a neighbour on each
// side, while tiles on the rim have neighbours that the file lacks.
class HeightPrefetchTest : public HeightDatabaseTest {
protected:
    void SetUp() override
    {
        HeightDatabaseTest::SetUp();
        // Static members outlive a test, so counts left by an earlier one are cleared here.
        NotifyLog::calls = 0;
        NotifyLog::record = nullptr;
        // Only the address of this member matters: the callback must receive exactly the record
        // registered under this name.
        ASSERT_EQ(VlContextRegister("AGPS", &engineRecord_), 0);
        for (uint8_t tLat = 0; tLat < 3; ++tLat) {
            for (uint8_t tLon = 0; tLon < 3; ++tLon) tiles.push_back(Tile(60, 60, tLat, tLon, HeightTileCoding::Raw));
        }
        Open(l, tiles);
        ASSERT_EQ(VlHeightDatabaseSetLoadingNotify(db_, NotifyLog::Notify), VL_OK);
    }
    void TearDown() override
    {
        // The registration points at a member of this fixture, so it is removed before the fixture
        // goes away.
        VlContextClear();
        HeightDatabaseTest::TearDown();
    }
    // Pending positions as tile indices, in order.
    std::vector<std::pair<int, int>> PendingTiles()
    {
        std::vector<std::pair<int, int>> out;
        for (const VlHeightPosition& p : db_->pending) {
            // A position of 0, 0 marks an unused entry. The tiles of these tests lie away from
            // that point, so no real entry is skipped. The result names tiles without their
            // sector, which is enough as long as the neighbours stay in sector (60, 60).
            if (p.latitude == 0.0 && p.longitude == 0.0) continue;
            VlHeightIndices idx{};
            EXPECT_EQ(VlHeightDatabaseIndices(db_, p.latitude, p.longitude, &idx), VL_OK);
            out.emplace_back(idx.tileLat, idx.tileLon);
        }
        return out;
    }
    HeightDbLayout l;
    std::vector<HeightDbTile> tiles;  // 3 x 3 tiles, index tLat * 3 + tLon
    int engineRecord_ = 0;
};

TEST_F(HeightPrefetchTest, InnerPartOfATileSchedulesNothing)
{
    int16_t h = 0, q = 0;
    // The limits are 0.2 and 0.8 of the cells: 4.8 and 19.2 of 24 rows, 8 and 32 of 40 columns.
    // Row 12, column 20 lies between them on both axes.
    ASSERT_EQ(Get(At(l, tiles[4], 12, 20), &h, &q), VL_OK);
    EXPECT_EQ(db_->loading, 0);
    EXPECT_TRUE(PendingTiles().empty());
    EXPECT_EQ(NotifyLog::calls, 0);
}

TEST_F(HeightPrefetchTest, SouthernEdgeSchedulesTheSouthernNeighbour)
{
    // Latitude 10 % (cell 2 of 24), longitude 50 % (cell 20 of 40).
    int16_t h = 0, q = 0;
    ASSERT_EQ(Get(At(l, tiles[4], 2, 20), &h, &q), VL_OK);
    EXPECT_EQ(PendingTiles(), (std::vector<std::pair<int, int>>{{0, 1}}));
    EXPECT_EQ(db_->loading, 1);
    EXPECT_EQ(NotifyLog::calls, 1);
    EXPECT_EQ(NotifyLog::record, &engineRecord_);
    // The queued position is the queried one moved by a whole tile, 24 cells of 60 arc-seconds or
    // 0.4 degrees, and not a corner or the centre of the neighbour.
    EXPECT_DOUBLE_EQ(db_->pending[0].latitude, At(l, tiles[4], 2, 20).latitude - 0.4);
}

TEST_F(HeightPrefetchTest, SouthEastCornerSchedulesSouthEastAndDiagonal)
{
    // Latitude 10 %, longitude 90 % (cell 36 of 40).
    int16_t h = 0, q = 0;
    ASSERT_EQ(Get(At(l, tiles[4], 2, 36), &h, &q), VL_OK);
    // At a corner the order is the neighbour in latitude, the one in longitude, then the diagonal
    // one.
    EXPECT_EQ(PendingTiles(), (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {0, 2}}));
    // While the load is pending, queries decide nothing more.
    ASSERT_EQ(Get(At(l, tiles[4], 22, 2), &h, &q), VL_OK);
    // Row 22, column 2 is the north-west corner and would ask for (2, 1), (1, 0) and (2, 0). The
    // loading flag is still set, so the list stays as it was and nobody is told again.
    EXPECT_EQ(PendingTiles(), (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {0, 2}}));
    EXPECT_EQ(NotifyLog::calls, 1);
}

TEST_F(HeightPrefetchTest, NewTileEnteredInItsSouthWestCornerWaitsForAnotherZone)
{
    int16_t h = 0, q = 0;
    // A slot keeps the zone of its last decision, and a query decides anew only when the zone
    // changes. The south-west corner has zone 0, the same as a freshly loaded tile, so entering
    // there counts as no change.
    ASSERT_EQ(Get(At(l, tiles[4], 1, 1), &h, &q), VL_OK);
    EXPECT_EQ(db_->loading, 0);
    ASSERT_EQ(Get(At(l, tiles[4], 1, 2), &h, &q), VL_OK);  // same zone
    EXPECT_EQ(db_->loading, 0);
    // Column 20 leaves the corner for the middle of the southern edge. The zone differs now, and
    // the southern neighbour is queued.
    ASSERT_EQ(Get(At(l, tiles[4], 1, 20), &h, &q), VL_OK);  // south, middle
    EXPECT_EQ(PendingTiles(), (std::vector<std::pair<int, int>>{{0, 1}}));
}

TEST_F(HeightPrefetchTest, MaintenanceLoadFillsTheCacheAndClearsThePendingList)
{
    int16_t h = 0, q = 0;
    ASSERT_EQ(Get(At(l, tiles[4], 22, 37), &h, &q), VL_OK);  // north-east corner
    EXPECT_EQ(PendingTiles(), (std::vector<std::pair<int, int>>{{2, 1}, {1, 2}, {2, 2}}));
    const uint16_t current = db_->currentSlot;
    EXPECT_EQ(VlHeightDatabaseLoad(db_), VL_OK);
    EXPECT_EQ(db_->loading, 0);
    EXPECT_TRUE(PendingTiles().empty());
    // The queried tile and its three neighbours fill the four slots exactly, and the current slot
    // must not move, because the load runs on behalf of later queries and not of a new position.
    EXPECT_EQ(db_->filledSlots, 4);
    EXPECT_EQ(db_->currentSlot, current);
    // The neighbours answer from the cache, even with the file gone.
    ASSERT_TRUE(DeviceRoot().WriteFile(kDbPath, ""));
    // By index tLat * 3 + tLon these are (1, 2), (2, 1) and (2, 2), the three tiles that were
    // pending.
    for (int i : {5, 7, 8}) {
        ASSERT_EQ(Get(At(l, tiles[i], 3, 3), &h, &q), VL_OK) << i;
        EXPECT_EQ(h, vltest::TileHeights(l, tiles[i], Terrain)[3 * l.cellsLon + 3]);
    }
    // Cell (3, 3) is in the south-west corner of tiles not queried before, so the loop above
    // queued nothing. With the file empty, a load that tried to read a tile would fail here.
    EXPECT_EQ(VlHeightDatabaseLoad(db_), VL_OK);  // nothing pending
}

TEST_F(HeightPrefetchTest, MaintenanceLoadReturnsTheLastTilesResult)
{
    // East of tile (1, 2) lies tile (1, 3), which the sector's list lacks.
    int16_t h = 0, q = 0;
    // Row 12 is in the middle and column 37 at the eastern edge, so the eastern neighbour alone is
    // queued, and the result of the load is that tile's.
    ASSERT_EQ(Get(At(l, tiles[5], 12, 37), &h, &q), VL_OK);
    EXPECT_EQ(PendingTiles(), (std::vector<std::pair<int, int>>{{1, 3}}));
    EXPECT_EQ(VlHeightDatabaseLoad(db_), VL_ERR_NOT_FOUND);
    // The flag and the list are cleared even though the load failed; otherwise no later query
    // could schedule anything.
    EXPECT_EQ(db_->loading, 0);
    EXPECT_TRUE(PendingTiles().empty());
}

TEST_F(HeightPrefetchTest, NeighboursAlreadyCachedOrMissingAreNotQueued)
{
    int16_t h = 0, q = 0;
    ASSERT_EQ(Get(At(l, tiles[0], 12, 20), &h, &q), VL_OK);  // cache the southern neighbour
    // The western neighbour lies in a sector the index lacks: remembered as missing.
    EXPECT_EQ(Get(At(l, Tile(60, 59, 1, 3, HeightTileCoding::Raw), 12, 20), &h, &q), VL_ERR_NOT_FOUND);
    // Tile 3 is (1, 0), with tile 0 to its south, tile 6 to its north and the missing tile of
    // sector (60, 59) to its west. The queries that follow visit these edges one after the other.
    ASSERT_EQ(Get(At(l, tiles[3], 2, 2), &h, &q), VL_OK);  // south-west corner of a fresh tile: zone 0
    ASSERT_EQ(Get(At(l, tiles[3], 2, 3), &h, &q), VL_OK);
    EXPECT_EQ(db_->loading, 0);
    ASSERT_EQ(Get(At(l, tiles[3], 12, 2), &h, &q), VL_OK);  // west, middle: only the missing tile
    EXPECT_EQ(db_->loading, 0);
    ASSERT_EQ(Get(At(l, tiles[3], 2, 20), &h, &q), VL_OK);  // south, middle: cached
    EXPECT_EQ(db_->loading, 0);
    EXPECT_EQ(NotifyLog::calls, 0);
    // The decisions that found nothing to load must not block later ones: a neighbour neither
    // cached nor remembered as missing is still queued.
    ASSERT_EQ(Get(At(l, tiles[3], 22, 20), &h, &q), VL_OK);  // north, middle: tile 6 is queued
    EXPECT_EQ(PendingTiles(), (std::vector<std::pair<int, int>>{{2, 0}}));
}

TEST_F(HeightPrefetchTest, QueriesAndMaintenanceLoadsMayRunAtOnce)
{
    // One thread walks across the tiles while another runs the maintenance
    // load: every answer must match the terrain (the sanitizer builds watch
    // the shared cache).
    std::atomic<bool> done{false};
    std::thread maintenance([&] {
        while (!done) VlHeightDatabaseLoad(db_);
    });
    std::vector<std::vector<int16_t>> truth;
    for (const HeightDbTile& t : tiles) truth.push_back(vltest::TileHeights(l, t, Terrain));
    // Mismatches are counted instead of asserted, because an assertion would leave the function
    // while the thread is still joinable, and destroying such a thread ends the program.
    int failures = 0;
    for (int pass = 0; pass < 4; ++pass) {
        for (uint32_t i = 0; i < tiles.size(); ++i) {
            for (uint32_t r = 0; r < l.cellsLat; r += 3) {
                // Multiplying by 7 spreads the columns: in pass 0 rows 0, 3, 6 and 9 use columns
                // 0, 21, 2 and 23. The walk thus crosses edge and middle zones and gives the other
                // thread tiles to load.
                const uint32_t c = (r * 7 + pass) % l.cellsLon;
                int16_t h = 0, q = 0;
                if (Get(At(l, tiles[i], r, c), &h, &q) != VL_OK || h != truth[i][r * l.cellsLon + c]) ++failures;
            }
        }
    }
    // Must come before the join, since the other thread loops until it sees the flag.
    done = true;
    maintenance.join();
    EXPECT_EQ(failures, 0);
}

// ---- Damaged and hostile files ----

void Put32At(std::vector<uint8_t>* b, size_t at, uint32_t v)
{
    // Writes the low byte first: 0x80000000 becomes 00 00 00 80. The four bytes must already lie
    // within the vector, as nothing is appended.
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Only the low 16 bits are kept, low byte first, so 0x7F << 9 = 0xFE00 is written as 00 FE.
void Put16At(std::vector<uint8_t>* b, size_t at, uint32_t v)
{
    (*b)[at] = static_cast<uint8_t>(v);
    (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Builds one image with a raw tile and a JPEG tile in one sector and a constant tile in another,
// but opens nothing. Tests copy the image, damage the copy and open that, so the intact offsets in
// the image stay valid for finding the bytes to change.
class HeightDamagedTest : public HeightDatabaseTest {
protected:
    void SetUp() override
    {
        HeightDatabaseTest::SetUp();
        HeightDbTile jpeg = Tile(30, 30, 0, 1, HeightTileCoding::Jpeg);
        jpeg.scale = 4;
        good = {Tile(30, 30, 0, 0, HeightTileCoding::Raw), jpeg, Tile(31, 30, 2, 2, HeightTileCoding::Constant)};
        std::string error;
        ASSERT_TRUE(vltest::BuildHeightDb(l, good, Terrain, &image, &error)) << error;
    }
    // Returns the result of the open for the test to judge, and checks that a failed open leaves a
    // null handle. Layout and tiles come from this fixture's own members, not from those that the
    // base fixture's open fills.
    int32_t OpenBytes(const std::vector<uint8_t>& bytes)
    {
        if (db_ != nullptr) VlHeightDatabaseDestroy(&db_);
        EXPECT_TRUE(DeviceRoot().WriteFile(kDbPath, std::string(bytes.begin(), bytes.end())));
        const int32_t r = VlHeightDatabaseCreate(&db_, kDbPath);
        if (r != VL_OK) {
            EXPECT_EQ(db_, nullptr);
        }
        return r;
    }
    HeightDbLayout l;
    std::vector<HeightDbTile> good;
    HeightDbImage image;
};

TEST_F(HeightDamagedTest, OpenRefusesBadHeadersSizesAndOffsets)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>*)> damage;
        int32_t expected;
    };
    const uint32_t size = static_cast<uint32_t>(image.bytes.size());
    // A field or table that ends early gives VL_ERR_BINARY_TRANSFER, as with 0xFFFF cookie sizes,
    // which need 131070 bytes. A geometry value, size or offset that was read whole but cannot
    // hold gives VL_ERR_RANGE. 257 cells is one more than an 8-bit cell index can address.
    const std::vector<Case> cases = {
        {"bad magic", [](std::vector<uint8_t>* b) { (*b)[0] = 'X'; }, VL_ERR_BINARY_HEADER},
        {"bad byte order", [](std::vector<uint8_t>* b) { (*b)[2] = 'X'; }, VL_ERR_BINARY_HEADER},
        {"header only", [](std::vector<uint8_t>* b) { b->resize(16); }, VL_ERR_BINARY_TRANSFER},
        {"zero tiles per sector", [](std::vector<uint8_t>* b) { (*b)[16] = 0; }, VL_ERR_RANGE},
        {"zero cells", [](std::vector<uint8_t>* b) { Put16At(b, 20, 0); }, VL_ERR_RANGE},
        {"too many cells", [](std::vector<uint8_t>* b) { Put16At(b, 18, 257); }, VL_ERR_RANGE},
        {"zero cell size", [](std::vector<uint8_t>* b) { (*b)[23] = 0; }, VL_ERR_RANGE},
        {"root beyond the file", [size](std::vector<uint8_t>* b) { Put32At(b, 24, size + 1); }, VL_ERR_RANGE},
        {"root far beyond", [](std::vector<uint8_t>* b) { Put32At(b, 24, 0xFFFFFFF0u); }, VL_ERR_RANGE},
        {"list base far beyond", [](std::vector<uint8_t>* b) { Put32At(b, 28, 0x80000000u); }, VL_ERR_RANGE},
        {"data base far beyond", [](std::vector<uint8_t>* b) { Put32At(b, 32, 0xFFFFFFFFu); }, VL_ERR_RANGE},
        {"no cookies", [](std::vector<uint8_t>* b) { Put16At(b, 36, 0); }, VL_ERR_ARGUMENT},
        {"more cookie sizes than the file holds", [](std::vector<uint8_t>* b) { Put16At(b, 36, 0xFFFF); },
         VL_ERR_BINARY_TRANSFER},
        {"cookie size beyond the file", [](std::vector<uint8_t>* b) { Put16At(b, 38, 0xFFFF); }, VL_ERR_RANGE},
        {"no sectors", [this](std::vector<uint8_t>* b) { Put16At(b, image.rootOffset, 0); }, VL_ERR_ARGUMENT},
        {"sector count beyond the file", [this](std::vector<uint8_t>* b) { Put16At(b, image.rootOffset, 0xFFFF); },
         VL_ERR_RANGE},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so its result comes from one damage alone.
        std::vector<uint8_t> bytes = image.bytes;
        c.damage(&bytes);
        EXPECT_EQ(OpenBytes(bytes), c.expected) << c.name;
    }
    HeightDbLayout none = l;
    none.noCookies = true;
    HeightDbImage empty;
    std::string error;
    ASSERT_TRUE(vltest::BuildHeightDb(none, good, Terrain, &empty, &error));
    EXPECT_EQ(OpenBytes(empty.bytes), VL_ERR_ARGUMENT);
    // The failed open before this has left the handle null, so no database is lost by passing it
    // again.
    EXPECT_EQ(VlHeightDatabaseCreate(&db_, "/data/vl/nothing.db"), VL_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(db_, nullptr);
}

TEST_F(HeightDamagedTest, EveryTruncationFailsCleanly)
{
    // Each prefix of the file: the open fails, or queries give an answer or
    // an error, never a fault (the sanitizer build checks every access).
    for (size_t length = 0; length <= image.bytes.size(); ++length) {
        const std::vector<uint8_t> cut(image.bytes.begin(), image.bytes.begin() + static_cast<long>(length));
        if (OpenBytes(cut) != VL_OK) continue;
        // The root index, cookies and tile lists lie before the tile data. An open that succeeds
        // on a shorter file would have accepted an offset or size pointing past its end.
        EXPECT_GE(length, image.tileDataBase) << "opened without its index";
        for (const HeightDbTile& t : good) {
            int16_t h = 0, q = 0;
            const int32_t r = Get(At(l, t, 4, 5), &h, &q);
            if (r != VL_OK) {
                EXPECT_EQ(h, VL_HEIGHT_UNKNOWN);
                EXPECT_EQ(q, VL_HEIGHT_QUALITY_UNKNOWN);
            }
        }
    }
}

TEST_F(HeightDamagedTest, DamagedTileListsAndDataOffsetsGiveErrors)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>*)> damage;
        size_t tile;
        int32_t expected;
    };
    // The root index starts with a 16-bit sector count, followed by 8-byte entries. Within an
    // entry the tile count is at byte 2 and the list offset at byte 4.
    const uint32_t firstSector = image.rootOffset + 2;
    // The large offsets test the addition: 0xFFFFFFF8 plus the list base wraps in 32 bits to 8
    // bytes before the base, which is inside the file again. The range has to be checked so that
    // the wrap cannot hide it. Flags of 0x7F << 9 name cookie 127 with the constant bit clear.
    const std::vector<Case> cases = {
        {"list offset overflows", [&](std::vector<uint8_t>* b) { Put32At(b, firstSector + 4, 0xFFFFFFF8u); }, 0,
         VL_ERR_RANGE},
        {"tile count beyond the file", [&](std::vector<uint8_t>* b) { Put16At(b, firstSector + 2, 0xFFFF); }, 0,
         VL_ERR_RANGE},
        {"data offset overflows",
         [&](std::vector<uint8_t>* b) { Put32At(b, image.placed[0].entryAt + 4, 0xFFFFFFFFu); }, 0, VL_ERR_RANGE},
        {"data offset beyond the file",
         [&](std::vector<uint8_t>* b) { Put32At(b, image.placed[1].entryAt + 4, 0x7FFFFFF0u); }, 1, VL_ERR_RANGE},
        {"cookie index beyond the table",
         [&](std::vector<uint8_t>* b) { Put16At(b, image.placed[0].entryAt + 2, 0x7F << 9); }, 0, VL_ERR_NOT_FOUND},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = image.bytes;
        c.damage(&bytes);
        // The open reads the root index but not the tile lists or tile data, so it succeeds and
        // the damage shows at the first query.
        ASSERT_EQ(OpenBytes(bytes), VL_OK) << c.name;
        int16_t h = 0, q = 0;
        EXPECT_EQ(Get(At(l, good[c.tile], 4, 5), &h, &q), c.expected) << c.name;
        EXPECT_EQ(h, VL_HEIGHT_UNKNOWN);
        // Whatever the first error was, the second query is answered from the list of failed tiles
        // and gives VL_ERR_NOT_FOUND.
        EXPECT_EQ(Get(At(l, good[c.tile], 4, 5), &h, &q), VL_ERR_NOT_FOUND) << c.name << ": remembered";
    }
}

TEST_F(HeightDamagedTest, RawTileCutInItsSecondHalfKeepsZerosThere)
{
    // The raw tile is the first data: cut the file inside its second half.
    const HeightDbPlaced& raw = image.placed[0];
    std::vector<uint8_t> bytes = image.bytes;
    Put32At(&bytes, image.placed[1].entryAt + 4, 0);  // keep the JPEG entry inside the file
    bytes.resize(raw.dataAt + raw.dataSize * 3 / 4);
    ASSERT_EQ(OpenBytes(bytes), VL_OK);
    const std::vector<int16_t> truth = vltest::TileHeights(l, good[0], Terrain);
    int16_t h = 0, q = 0;
    // Element c * 24 + r: column 0 lies in the first half, column 39 past the cut.
    ASSERT_EQ(Get(At(l, good[0], 4, 0), &h, &q), VL_OK);
    EXPECT_EQ(h, truth[4 * l.cellsLon]);
    // Row 4 of column 39 is element 39 * 24 + 4 = 940 of 960, beyond the cut at element 720. The
    // tile still counts as loaded, so the cell answers VL_OK with height 0.
    ASSERT_EQ(Get(At(l, good[0], 4, 39), &h, &q), VL_OK);
    EXPECT_EQ(h, 0);
    // Cut inside its first half: no tile.
    bytes.resize(raw.dataAt + raw.dataSize / 4);
    ASSERT_EQ(OpenBytes(bytes), VL_OK);
    // Element 4 itself lies before this cut, but the tile is refused as a whole because its first
    // half is incomplete.
    EXPECT_EQ(Get(At(l, good[0], 4, 0), &h, &q), VL_ERR_NOT_FOUND);
}

TEST_F(HeightDamagedTest, JpegTileCutInItsEntropyDataStillAnswers)
{
    // Half of the entropy data behind the SOS segment (12 bytes) is cut off.
    const HeightDbPlaced& jpeg = image.placed[1];
    const std::vector<uint8_t>& stream = image.streams[1];
    size_t sos = 0;
    // Starts behind the cookie, which forms the head of the reassembled stream, and keeps the last
    // SOS marker found. Entropy-coded data stuffs a zero after each 0xFF byte, so the marker pair
    // cannot turn up inside the scan by chance.
    for (size_t i = image.cookie.size(); i + 1 < stream.size(); ++i) {
        if (stream[i] == 0xFF && stream[i + 1] == 0xDA) sos = i;
    }
    ASSERT_NE(sos, 0u);
    const size_t entropy = sos + 12 - image.cookie.size();  // within the tile's bytes behind scale and offset
    const size_t left = (stream.size() - image.cookie.size() - entropy) / 2;
    ASSERT_GT(left, 8u);
    std::vector<uint8_t> bytes = image.bytes;
    // The tile's data begins with scale and offset, two bytes each, and the stream without its
    // cookie follows; hence the 4.
    bytes.resize(jpeg.dataAt + 4 + entropy + left);
    ASSERT_EQ(OpenBytes(bytes), VL_OK);
    int16_t h = 0, q = 0;
    // Only the result is checked: what the decoder puts in the lost part of the image is not fixed
    // here.
    EXPECT_EQ(Get(At(l, good[1], 1, 1), &h, &q), VL_OK);
}

TEST_F(HeightDamagedTest, JpegTileThatDoesNotDecodeIsNotATile)
{
    // Cut before its scan: the decoder delivers no row, and the tile must not
    // answer the offset as if it were terrain.
    const HeightDbPlaced& jpeg = image.placed[1];
    std::vector<uint8_t> bytes = image.bytes;
    bytes.resize(jpeg.dataAt + 4 + 8);
    ASSERT_EQ(OpenBytes(bytes), VL_OK);
    int16_t h = 0, q = 0;
    // The tables come whole from the cookie, yet a header without any decoded row is not enough
    // for a tile.
    EXPECT_EQ(Get(At(l, good[1], 1, 1), &h, &q), VL_ERR_NOT_FOUND);
    EXPECT_EQ(h, VL_HEIGHT_UNKNOWN);
    EXPECT_EQ(q, VL_HEIGHT_QUALITY_UNKNOWN);
}

TEST_F(HeightDamagedTest, WrongJpegKindsAreRefused)
{
    // The same samples are encoded in three ways, so the kind of JPEG is what differs between the
    // rounds, not the picture.
    const std::vector<uint8_t> samples = vltest::TileSamples(l, good[1], Terrain);
    struct Kind {
        const char* name;
        vltest::JpegOptions options;
    };
    std::vector<Kind> kinds(3);
    kinds[0] = {"progressive", {}};
    kinds[0].options.progressive = true;
    kinds[1] = {"arithmetic", {}};
    kinds[1].options.arithmetic = true;
    kinds[2] = {"three components", {}};
    kinds[2].options.components = 3;
    for (Kind& k : kinds) {
        k.options.quality = 50;  // small enough for the stream buffer
        HeightDbTile t = Tile(30, 30, 3, 3, HeightTileCoding::Stream);
        ASSERT_TRUE(vltest::JpegEncode(samples, l.cellsLon, l.cellsLat, k.options, &t.stream)) << k.name;
        if (db_ != nullptr) VlHeightDatabaseDestroy(&db_);
        Open(l, {t, good[0]});
        int16_t h = 0, q = 0;
        EXPECT_EQ(Get(At(l, t, 5, 5), &h, &q), VL_ERR_NOT_FOUND) << k.name;
        EXPECT_EQ(h, VL_HEIGHT_UNKNOWN) << k.name;
        // The raw tile in the same file answers afterwards, so a refused stream leaves the
        // database usable.
        EXPECT_EQ(Get(At(l, good[0], 5, 5), &h, &q), VL_OK) << k.name;
    }
}

TEST_F(HeightDamagedTest, CookieLongerThanTheStreamBufferIsRefused)
{
    // 4 x 4 cells: a 16-byte stream buffer cannot take the tables cookie.
    HeightDbLayout small = l;
    small.cellsLat = 4;
    small.cellsLon = 4;
    HeightDbTile t = Tile(30, 30, 0, 0, HeightTileCoding::Raw);
    // The cookie decides the kind, so this tile, written as raw, is loaded as a JPEG. Its tables
    // have to be copied ahead of the tile's own bytes, and they do not fit into one byte per cell,
    // here 16.
    t.cookieOverride = static_cast<int>(vltest::kCookieJpegTables);
    std::string error;
    HeightDbImage img;
    ASSERT_TRUE(vltest::BuildHeightDb(small, {t}, Terrain, &img, &error)) << error;
    ASSERT_EQ(OpenBytes(img.bytes), VL_OK);
    int16_t h = 0, q = 0;
    // The query position has to be computed with the small layout, since the tile and sector sizes
    // change with the cells.
    EXPECT_EQ(Get(At(small, t, 1, 1), &h, &q), VL_ERR_RANGE);
}

TEST_F(HeightDamagedTest, MutatedFilesNeverFault)
{
    // Deterministic byte damage anywhere in the file.
    uint32_t seed = 777;
    // A fixed seed makes a failing round repeatable. The low 8 bits of the state are dropped
    // because in a generator modulo a power of two they repeat after short periods.
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes = image.bytes;
        // Damage starts at byte 16, behind the file header, so that rounds are not wasted on a bad
        // magic; the remainder keeps the index below the end of the file.
        for (int e = 0; e < 3; ++e) bytes[16 + next() % (bytes.size() - 16)] = static_cast<uint8_t>(next());
        if (OpenBytes(bytes) != VL_OK) continue;
        for (const HeightDbTile& t : good) {
            // Rows 1, 12 and 22 lie at the southern edge, in the middle and at the northern edge,
            // so the queries can also schedule neighbours.
            for (uint32_t r : {1u, 12u, 22u}) {
                int16_t h = 0, q = 0;
                // The result is ignored: damaged bytes may give an answer or an error, and the
                // test only asks that the call returns.
                Get(At(l, t, r, r + 5), &h, &q);
            }
        }
        // Runs the load on positions that were queued from damaged geometry, a path the queries
        // alone would not take.
        VlHeightDatabaseLoad(db_);
    }
}

}  // namespace
