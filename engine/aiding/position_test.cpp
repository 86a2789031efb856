/*
 * These tests drive the position's file, memory image and manager-style entry points and compare
 * the results with golden byte fixtures. The file tests run on a device root in which each test
 * writes the file it needs before loading it, while the image tests work on local buffers. Failure
 * cases start from a sentinel position and check that it is unchanged afterwards, which holds the
 * decoder to writing its output only after a complete body. Both byte orders are read, but saving
 * is expected to give the little-endian fixture byte for byte.
 */
#include "engine/aiding/position.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/aiding/testing/fixtures.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

// The position of the golden files (see testdata/collection_fixtures.py).
constexpr VlGpsPosition kGolden{.x = 4027893.0, .y = -307045.0, .z = 4919474.0};
// The fractions matter: a decoded body gives whole metres, so no successful read could produce
// these values by chance. They are exact in binary, which makes the equality checks reliable.
constexpr VlGpsPosition kSentinel{.x = 1.5, .y = 2.5, .z = 3.5};

void ExpectPosition(const VlGpsPosition& p, const VlGpsPosition& expected)
{
    EXPECT_EQ(p.x, expected.x);
    EXPECT_EQ(p.y, expected.y);
    EXPECT_EQ(p.z, expected.z);
}

// The pointer is borrowed from the string and holds only while that string lives unchanged.
const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

constexpr const char* kPath = "/data/vl/online/Position.vl";

class PositionFiles : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        // This gets the path of the file itself, yet OnlyTheOwnFormat expects nothing to exist
        // there, so only the folders above it may be created.
        ASSERT_TRUE(DeviceRoot().MakeDirs(kPath));
    }
};

TEST_F(PositionFiles, LoadsEitherByteOrderAndSavesTheGoldenFile)
{
    for (const char* fixture : {"position_le.vl", "position_be.vl"}) {
        ASSERT_TRUE(DeviceRoot().WriteFile(kPath, VlAidingFixture(fixture)));
        VlGpsPosition p{};
        ASSERT_EQ(VlAidingPositionLoad(&p, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK) << fixture;
        ExpectPosition(p, kGolden);
    }
    // Fractions are dropped toward zero on the way out.
    const VlGpsPosition p{.x = 4027893.9, .y = -307045.9, .z = 4919474.2};
    // The save replaces the big-endian fixture left by the loop, so the comparison below also
    // shows that the byte order of the old file is not carried over.
    ASSERT_EQ(VlAidingPositionSave(&p, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK);
    std::string saved;
    ASSERT_TRUE(DeviceRoot().ReadFile(kPath, &saved));
    EXPECT_EQ(saved, VlAidingFixture("position_le.vl"));
}

TEST_F(PositionFiles, TruncatedFileLeavesThePositionAsItWas)
{
    ASSERT_TRUE(DeviceRoot().WriteFile(kPath, VlAidingFixture("position_truncated.vl")));
    VlGpsPosition p = kSentinel;
    EXPECT_EQ(VlAidingPositionLoad(&p, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_ERR_FAILED);
    ExpectPosition(p, kSentinel);
}

TEST_F(PositionFiles, OnlyTheOwnFormat)
{
    VlGpsPosition p = kSentinel;
    EXPECT_EQ(VlAidingPositionLoad(&p, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(VlAidingPositionSave(&p, kPath, VL_AIDING_FORMAT_TEXT), VL_ERR_NOT_SUPPORTED);
    // This value is outside the three formats the switch names and lands in its default branch,
    // hence the argument error instead of "not supported".
    EXPECT_EQ(VlAidingPositionSave(&p, kPath, VL_AIDING_FORMAT_YUMA), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingPositionLoad(nullptr, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_ERR_ARGUMENT);
    // The refused saves must not have created the file on the way.
    EXPECT_FALSE(DeviceRoot().Exists(kPath));
}

TEST(PositionImage, TruncatesTowardZeroAndRoundTrips)
{
    // Each sign is covered: -0.9 must become 0 and not -1, and -6378137.5 must become -6378137,
    // which rounding down would get wrong.
    const VlGpsPosition p{.x = -0.9, .y = 1234.7, .z = -6378137.5};
    uint8_t image[VL_POSITION_IMAGE_SIZE];
    uint32_t length = sizeof image;
    ASSERT_EQ(VlAidingPositionSaveToBuf(&p, image, &length), VL_OK);
    EXPECT_EQ(length, 28u);
    VlGpsPosition back{};
    ASSERT_EQ(VlAidingPositionLoadFromBuf(&back, image, length), VL_OK);
    ExpectPosition(back, VlGpsPosition{.x = 0.0, .y = 1234.0, .z = -6378137.0});

    const std::string be = VlAidingFixture("position_be.vl");
    ASSERT_EQ(VlAidingPositionLoadFromBuf(&back, Bytes(be), be.size()), VL_OK);
    ExpectPosition(back, kGolden);

    VlGpsPosition kept = kSentinel;
    // One byte less than the 28-byte image: the header and two coordinates fit, and the third
    // lacks its last byte.
    EXPECT_EQ(VlAidingPositionLoadFromBuf(&kept, Bytes(be), 27), VL_ERR_FAILED);
    ExpectPosition(kept, kSentinel);
}

TEST(PositionImage, ACoordinateWithoutA32BitFormIsNotWritten)
{
    // 3.0e9 is above 2147483647, so the conversion refuses it and the encoder returns 0.
    const VlGpsPosition p{.x = 3.0e9, .y = 0.0, .z = 0.0};
    uint8_t image[VL_POSITION_IMAGE_SIZE];
    uint32_t length = sizeof image;
    EXPECT_EQ(VlAidingPositionSaveToBuf(&p, image, &length), VL_ERR_FAILED);
}

TEST(PositionEntryPoints, StoringThroughSetIsNotSupported)
{
    VlGpsPosition p = kSentinel;
    // It starts at 1 so that the clearing is visible; the same goes for the valid flag below.
    uint8_t changed = 1;
    EXPECT_EQ(VlAidingPositionSet(&p, 1, &kGolden, nullptr, 0, &changed), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(changed, 0);
    ExpectPosition(p, kSentinel);
    AgpsTime t{};
    EXPECT_EQ(VlAidingPositionGetTime(&p, &t), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(VlAidingPositionGetTime(nullptr, &t), VL_ERR_ARGUMENT);
    uint8_t valid = 1;
    EXPECT_EQ(VlAidingPositionIsValid(&p, &valid), VL_OK);
    EXPECT_EQ(valid, 0);
}

}  // namespace
