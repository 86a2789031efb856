/*
 * Checks the 16-byte aiding header through memory images: the listed tags are written and read
 * back, and a header with another collection's tag is still accepted.
 */
#include "engine/aiding/aiding_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/runtime/binary_data.h"

namespace {

TEST(AidingHeader, EveryTagInUseRoundTripsThroughAMemoryImage)
{
    for (const char* tag : {VL_AGPS_TAG_ALMANAC, VL_AGPS_TAG_EPHEMERIS, VL_AGPS_TAG_IONOSPHERE, VL_AGPS_TAG_TLM,
                            VL_AGPS_TAG_BITS, VL_AGPS_TAG_POSITION, VL_AGPS_TAG_HEIGHT_DB}) {
        uint8_t image[VL_AGPS_HEADER_SIZE];
        VlBinaryDataFile writer{};
        writer.header.littleEndian = 1;
        uint32_t cursor = 0;
        ASSERT_EQ(VlBinaryBufHeaderWrite(&writer, image, sizeof image, tag, &cursor), 0) << tag;
        const std::string expected = std::string("VLLE") + tag + "001";
        // Four characters of magic and byte order, four of tag and three of version make the 11
        // compared here.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(image), 11), expected) << tag;
        EXPECT_EQ(image[15], 0x1A);
        VlBinaryDataFile reader{};
        // The cursor still holds the writer's end. The check below expects 16 and not 32, so
        // reading has to start at the front of the image.
        ASSERT_EQ(VlBinaryBufHeaderRead(&reader, image, sizeof image, &cursor), 0) << tag;
        // The tag has no terminator in the header, so its length is given.
        EXPECT_EQ(std::string(reader.header.tag, 4), tag);
        EXPECT_EQ(reader.header.littleEndian, 1u);
        EXPECT_EQ(reader.header.version, 1);
        EXPECT_EQ(cursor, VL_AGPS_HEADER_SIZE);
    }
}

TEST(AidingHeader, AnotherTypesTagIsStillAccepted)
{
    // Readers of one collection accept a header of any tag: the tag is not checked.
    uint8_t image[VL_AGPS_HEADER_SIZE];
    VlAgpsHeader written{};
    written.littleEndian = 0;
    memcpy(written.tag, VL_AGPS_TAG_EPHEMERIS, 4);
    written.version = 1;
    ASSERT_EQ(WriteVlAgpsHeaderToBuf(image, &written), 16);
    VlBinaryDataFile reader{};
    uint32_t cursor = 0;
    ASSERT_EQ(VlBinaryBufHeaderRead(&reader, image, sizeof image, &cursor), 0);
    EXPECT_EQ(reader.header.littleEndian, 0u) << "a big-endian body follows";
}

}  // namespace
