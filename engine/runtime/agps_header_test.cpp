/*
 * Checks the 16-byte header codec on memory buffers, first against fixture files stored beside the
 * test and then by round trips and altered copies. The encoding cases pin down how versions and
 * tags are padded, cut or refused, and the decoding cases show which bytes decide whether a header
 * is accepted. The functions that work on an open file are called with a null handle only.
 */
#include "engine/runtime/agps_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Fixture(const char* name)
{
    // Found relative to this source file, so the working directory does not matter. A fixture that
    // cannot be opened gives an empty vector, which the size checks in the tests catch.
    const auto path = std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

VlAgpsHeader Header(uint32_t littleEndian, const char* tag, uint16_t version)
{
    VlAgpsHeader h{};
    h.littleEndian = littleEndian;
    // Copies at most four characters and no terminator; a shorter tag keeps the zeros set above.
    memcpy(h.tag, tag, strnlen(tag, 4));
    h.version = version;
    return h;
}

TEST(AgpsHeader, EncodesTheFixtureBytes)
{
    const auto expected = Fixture("header_almn_le.bin");
    ASSERT_EQ(expected.size(), VL_AGPS_HEADER_SIZE);
    uint8_t bytes[VL_AGPS_HEADER_SIZE];
    const VlAgpsHeader h = Header(1, "ALMN", 1);
    ASSERT_EQ(WriteVlAgpsHeaderToBuf(bytes, &h), 16);
    EXPECT_EQ(0, memcmp(bytes, expected.data(), sizeof bytes));
}

TEST(AgpsHeader, DecodesBigEndianFixture)
{
    const auto bytes = Fixture("header_ephe_be.bin");
    ASSERT_EQ(bytes.size(), VL_AGPS_HEADER_SIZE);
    VlAgpsHeader h{};
    ASSERT_EQ(ReadVlAgpsHeaderFromBuf(bytes.data(), &h), 16);
    EXPECT_EQ(h.littleEndian, 0u);
    EXPECT_EQ(std::string(h.tag, 4), "EPHE");
    EXPECT_EQ(h.tagEnd, 0);
    // The digits "042" give 48 * 100 + 52 * 10 + 50 = 5370, less the bias of 5328.
    EXPECT_EQ(h.version, 42);
}

TEST(AgpsHeader, VersionDigitsArePaddedOrCut)
{
    struct Case {
        uint16_t version;
        const char* digits;  // bytes 8 to 10
    };
    // 1234 first fills bytes 8 to 11, then byte 11 is zeroed, so a reader would see version 123.
    for (const Case& c : {Case{1, "001"}, Case{42, "042"}, Case{999, "999"}, Case{1234, "123"}}) {
        uint8_t bytes[VL_AGPS_HEADER_SIZE];
        const VlAgpsHeader h = Header(1, "IONO", c.version);
        ASSERT_EQ(WriteVlAgpsHeaderToBuf(bytes, &h), 16) << c.version;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 8), 3), c.digits) << c.version;
        EXPECT_EQ(bytes[11], 0) << "the fourth digit is overwritten";
        EXPECT_EQ(bytes[15], 0x1A);
    }
}

TEST(AgpsHeader, RefusesVersionOfFiveDigits)
{
    uint8_t bytes[VL_AGPS_HEADER_SIZE];
    // The smallest version with five digits.
    const VlAgpsHeader h = Header(1, "ALMN", 10000);
    EXPECT_EQ(WriteVlAgpsHeaderToBuf(bytes, &h), 0);
}

TEST(AgpsHeader, ShortTagIsZeroPadded)
{
    uint8_t bytes[VL_AGPS_HEADER_SIZE];
    // A non-zero background, so the zeros expected in the tag must have been written by the
    // encoder.
    memset(bytes, 0xEE, sizeof bytes);
    VlAgpsHeader h{};
    h.littleEndian = 1;
    h.tag[0] = 'A';
    h.tag[1] = 'B';
    h.tag[3] = 'Z';  // behind the end of the text: not copied
    h.version = 1;
    ASSERT_EQ(WriteVlAgpsHeaderToBuf(bytes, &h), 16);
    const uint8_t tag[4] = {'A', 'B', 0, 0};
    EXPECT_EQ(0, memcmp(bytes + 4, tag, 4));
}

TEST(AgpsHeader, RoundTripsBothByteOrders)
{
    for (uint32_t le : {0u, 1u}) {
        uint8_t bytes[VL_AGPS_HEADER_SIZE];
        const VlAgpsHeader in = Header(le, "GPOS", 7);
        ASSERT_EQ(WriteVlAgpsHeaderToBuf(bytes, &in), 16);
        VlAgpsHeader out{};
        ASSERT_EQ(ReadVlAgpsHeaderFromBuf(bytes, &out), 16);
        EXPECT_EQ(out.littleEndian, le);
        EXPECT_EQ(0, memcmp(out.tag, "GPOS", 4));
        EXPECT_EQ(out.version, 7);
    }
}

TEST(AgpsHeader, RefusesBadMagicAndByteOrder)
{
    const auto good = Fixture("header_almn_le.bin");
    ASSERT_EQ(good.size(), VL_AGPS_HEADER_SIZE);
    struct Case {
        uint32_t offset;
        uint8_t byte;
    };
    // One byte is damaged at a time; the last case shows that the order letters are
    // case-sensitive.
    for (const Case& c : {Case{0, 'X'}, Case{1, 'M'}, Case{2, 'X'}, Case{3, 'X'}, Case{2, 'l'}}) {
        auto bytes = good;
        bytes[c.offset] = c.byte;
        VlAgpsHeader h{};
        EXPECT_EQ(ReadVlAgpsHeaderFromBuf(bytes.data(), &h), 0) << c.offset;
    }
}

TEST(AgpsHeader, AcceptsAnyTagAndOddDigits)
{
    auto bytes = Fixture("header_almn_le.bin");
    ASSERT_EQ(bytes.size(), VL_AGPS_HEADER_SIZE);
    bytes[8] = 'x';  // not a digit: a meaningless version, still accepted
    bytes[15] = 0;   // the end byte is not checked either
    VlAgpsHeader h{};
    EXPECT_EQ(ReadVlAgpsHeaderFromBuf(bytes.data(), &h), 16);
    // With 'x' = 120 this is 12000 + 480 + 49 - 5328 = 7201.
    EXPECT_EQ(h.version, static_cast<uint16_t>('x' * 100 + '0' * 10 + '1' - 5328));
}

TEST(AgpsHeader, NullArgumentsGiveZero)
{
    uint8_t bytes[VL_AGPS_HEADER_SIZE] = {};
    VlAgpsHeader h{};
    EXPECT_EQ(WriteVlAgpsHeaderToBuf(nullptr, &h), 0);
    EXPECT_EQ(WriteVlAgpsHeaderToBuf(bytes, nullptr), 0);
    EXPECT_EQ(ReadVlAgpsHeaderFromBuf(nullptr, &h), 0);
    EXPECT_EQ(ReadVlAgpsHeaderFromBuf(bytes, nullptr), 0);
    EXPECT_EQ(ReadVlAgpsHeader(nullptr, &h), 0);
    EXPECT_EQ(WriteVlAgpsHeader(nullptr, &h), 0);
}

}  // namespace
