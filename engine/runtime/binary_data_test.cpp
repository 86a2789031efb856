/*
 * Checks the file records, typed file fields, byte flips and buffer cursor codec against fixed
 * bytes as well as by round trips, so a writer and a reader that share the same mistake still
 * fail. File tests name paths under /data/vl and look at the results through Real(), while buffer
 * tests need only local arrays. WriteFields and ExpectFields are two halves of one layout, which
 * the two .bin fixtures also hold, so a change to one needs the others changed too. The last tests
 * repeat a save and an open with injected system call failures and check what is left on disk.
 */
#include "engine/runtime/binary_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/runtime/status.h"
#include "engine/runtime/testdata/temp_root.h"
#include "engine/testing/fault_injection.h"

namespace fs = std::filesystem;

namespace {

using BinaryDataFile = RtDataTempRoot;

// The body of fields_le.bin / fields_be.bin.
int32_t WriteFields(VlBinaryDataFile* f)
{
    // The multi-byte integers have no repeated bytes, so a swapped order cannot read back as the
    // same value. 1.5 and -2.25 are exact in binary, which lets the reader compare them with plain
    // equality.
    const uint8_t byte = 0xA5;
    const uint16_t word = 0x1234;
    const uint32_t longValue = 0x89ABCDEF;
    const float single = 1.5f;
    const double dbl = -2.25;
    // Each step runs only while r is VL_OK, so the result is the error of the first field that
    // failed.
    int32_t r = VlBinaryDataFileWriteByte(f, &byte);
    if (r == VL_OK) r = VlBinaryDataFileWriteWord(f, &word);
    if (r == VL_OK) r = VlBinaryDataFileWriteLong(f, &longValue);
    if (r == VL_OK) r = VlBinaryDataFileWriteFloat(f, &single);
    if (r == VL_OK) r = VlBinaryDataFileWriteDouble(f, &dbl);
    if (r == VL_OK) r = VlBinaryDataFileWriteString(f, "GPS", 3);
    return r;
}

// Reads the fields in the order WriteFields writes them; the format has no field markers, so any
// other order would misread every later value. The ASSERT macros leave only this helper on
// failure, and the calling test carries on.
void ExpectFields(VlBinaryDataFile* f)
{
    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t longValue = 0;
    float single = 0;
    double dbl = 0;
    // Room for "GPS", its terminator and spare bytes, so the capacity cut does not come into play
    // here.
    char text[8];
    ASSERT_EQ(VlBinaryDataFileReadByte(f, &byte), VL_OK);
    ASSERT_EQ(VlBinaryDataFileReadWord(f, &word), VL_OK);
    ASSERT_EQ(VlBinaryDataFileReadLong(f, &longValue), VL_OK);
    ASSERT_EQ(VlBinaryDataFileReadFloat(f, &single), VL_OK);
    ASSERT_EQ(VlBinaryDataFileReadDouble(f, &dbl), VL_OK);
    ASSERT_EQ(VlBinaryDataFileReadString(f, text, sizeof text), VL_OK);
    EXPECT_EQ(byte, 0xA5);
    EXPECT_EQ(word, 0x1234);
    EXPECT_EQ(longValue, 0x89ABCDEFu);
    EXPECT_EQ(single, 1.5f);
    EXPECT_EQ(dbl, -2.25);
    EXPECT_STREQ(text, "GPS");
    // The string must have consumed its count byte and all three 16-bit units, which leaves the
    // position at the end of the file. One more byte then gives -17.
    EXPECT_EQ(VlBinaryDataFileReadByte(f, &byte), VL_ERR_BINARY_TRANSFER) << "nothing behind the fields";
}

// Pairs the flag put into the header before creating with the fixture file that must result.
struct OrderCase {
    uint32_t littleEndian;
    const char* fixture;
};
constexpr OrderCase kOrders[] = {{1, "fields_le.bin"}, {0, "fields_be.bin"}};

TEST_F(BinaryDataFile, WritesBothByteOrdersByteForByte)
{
    for (const OrderCase& c : kOrders) {
        VlBinaryDataFile f{};
        // Create takes the byte order from the record, so it has to be set before the open. A
        // zeroed record would mean big-endian.
        f.header.littleEndian = c.littleEndian;
        ASSERT_EQ(VlBinaryDataFileOpen(&f, "/data/vl/fields.vlb", "TEST", VL_BINARY_MODE_CREATE), VL_OK);
        ASSERT_EQ(WriteFields(&f), VL_OK);
        // The final path gets the new content only at the close, so the bytes can be compared only
        // after it.
        ASSERT_EQ(VlBinaryDataFileClose(&f), VL_OK);
        EXPECT_EQ(Bytes(Real("/data/vl/fields.vlb")), Bytes(FixturePath(c.fixture))) << c.fixture;
    }
}

TEST_F(BinaryDataFile, ReadsBothByteOrderFixtures)
{
    for (const OrderCase& c : kOrders) {
        Place(c.fixture, "/data/vl/fields.vlb");
        VlBinaryDataFile f{};
        ::testing::internal::CaptureStderr();
        // The fixture carries the tag TEST while ALMN is asked for. The mismatch is only logged,
        // so a caller that cares about the tag must compare header.tag itself.
        ASSERT_EQ(VlBinaryDataFileOpen(&f, "/data/vl/fields.vlb", "ALMN", VL_BINARY_MODE_READ), VL_OK)
            << "the tag asked for is not compared";
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("tag TEST where ALMN was asked for"), std::string::npos) << log;
        // The record started zeroed, so a 1 here can only have come from the file's header.
        EXPECT_EQ(f.header.littleEndian, c.littleEndian);
        EXPECT_EQ(0, memcmp(f.header.tag, "TEST", 4));
        EXPECT_EQ(f.header.version, 1);
        ExpectFields(&f);
        EXPECT_EQ(VlBinaryDataFileClose(&f), VL_OK);
        EXPECT_EQ(f.isOpen, 0);
    }
}

// Tries each length from 0 up to one byte short of the whole file. The header takes 16 bytes and
// the fields 1 + 2 + 4 + 4 + 8 + 7 = 26, so the full file has 42. A cut at 20 loses the long at
// offsets 19 to 22, and a cut at 41 loses only the second byte of the last character.
TEST_F(BinaryDataFile, EveryCutOfAFileGivesAnErrorNeverGarbage)
{
    const auto full = Bytes(FixturePath("fields_le.bin"));
    for (size_t cut = 0; cut < full.size(); ++cut) {
        // Built from iterators, because the file contains zero bytes that would end a plain C
        // string early.
        WriteFile("/data/vl/cut.vlb", std::string(full.begin(), full.begin() + static_cast<long>(cut)));
        VlBinaryDataFile f{};
        const int32_t opened = VlBinaryDataFileOpen(&f, "/data/vl/cut.vlb", "TEST", VL_BINARY_MODE_READ);
        // Below 16 bytes the open itself fails and leaves the record closed, so there is nothing
        // to close before the next round.
        if (cut < VL_AGPS_HEADER_SIZE) {
            EXPECT_EQ(opened, VL_ERR_BINARY_HEADER) << cut;
            EXPECT_EQ(f.isOpen, 0);
            continue;
        }
        ASSERT_EQ(opened, VL_OK);
        uint8_t byte;
        uint16_t word;
        uint32_t longValue;
        float single;
        double dbl;
        char text[8];
        // The first short field stops the chain and its code is kept. The variables are never
        // inspected, since a failed read promises nothing about them.
        int32_t r = VlBinaryDataFileReadByte(&f, &byte);
        if (r == VL_OK) r = VlBinaryDataFileReadWord(&f, &word);
        if (r == VL_OK) r = VlBinaryDataFileReadLong(&f, &longValue);
        if (r == VL_OK) r = VlBinaryDataFileReadFloat(&f, &single);
        if (r == VL_OK) r = VlBinaryDataFileReadDouble(&f, &dbl);
        if (r == VL_OK) r = VlBinaryDataFileReadString(&f, text, sizeof text);
        EXPECT_EQ(r, VL_ERR_BINARY_TRANSFER) << "cut at " << cut;
        VlBinaryDataFileClose(&f);
    }
}

TEST_F(BinaryDataFile, StringLongerThanTheBufferIsCutInsideIt)
{
    VlBinaryDataFile f{};
    f.header.littleEndian = 1;
    ASSERT_EQ(VlBinaryDataFileOpen(&f, "/data/vl/s.vlb", "TEST", VL_BINARY_MODE_CREATE), VL_OK);
    ASSERT_EQ(VlBinaryDataFileWriteString(&f, "ABCDEFGHIJ", 10), VL_OK);
    // A known byte straight behind the string shows where the reader stands after cutting it.
    const uint8_t marker = 0x77;
    ASSERT_EQ(VlBinaryDataFileWriteByte(&f, &marker), VL_OK);
    ASSERT_EQ(VlBinaryDataFileClose(&f), VL_OK);

    ASSERT_EQ(VlBinaryDataFileOpen(&f, "/data/vl/s.vlb", "TEST", VL_BINARY_MODE_READ), VL_OK);
    // One byte more than the capacity passed below; the extra one is a guard.
    char text[5 + 1];
    // The fill makes both a missing terminator and a write into the guard byte visible.
    memset(text, '#', sizeof text);
    ASSERT_EQ(VlBinaryDataFileReadString(&f, text, 5), VL_OK);
    EXPECT_STREQ(text, "ABCD") << "capacity 5 holds four characters and the terminator";
    EXPECT_EQ(text[5], '#') << "nothing written behind the capacity";
    uint8_t next = 0;
    ASSERT_EQ(VlBinaryDataFileReadByte(&f, &next), VL_OK);
    EXPECT_EQ(next, 0x77) << "positioned behind all ten units";
    VlBinaryDataFileClose(&f);
}

// The count is one byte, so 255 is the longest text; 256 would be stored as 0 and leave its units
// to be read as the next fields.
TEST_F(BinaryDataFile, RefusesTextsTooLongForTheCountByte)
{
    VlBinaryDataFile f{};
    f.header.littleEndian = 1;
    ASSERT_EQ(VlBinaryDataFileOpen(&f, "/data/vl/s.vlb", "TEST", VL_BINARY_MODE_CREATE), VL_OK);
    const std::string text(256, 'x');
    EXPECT_EQ(VlBinaryDataFileWriteString(&f, text.c_str(), 256), VL_ERR_RANGE);
    // A refused length does not count as a failed write, so closing still puts the file in place.
    // Its size shows that not even the count byte was written.
    VlBinaryDataFileClose(&f);
    uint32_t size = 0;
    ASSERT_EQ(VlFileSize("/data/vl/s.vlb", &size), VL_OK);
    EXPECT_EQ(size, VL_AGPS_HEADER_SIZE);
}

// Covers both ways to end a save: discarding leaves the old file and removes the temporary one,
// closing replaces the old file.
TEST_F(BinaryDataFile, CreatingKeepsTheOldFileUntilClosed)
{
    Place("fields_le.bin", "/data/vl/keep.vlb");
    const auto old = Bytes(Real("/data/vl/keep.vlb"));
    VlBinaryDataFile f{};
    f.header.littleEndian = 1;
    ASSERT_EQ(VlBinaryDataFileOpen(&f, "/data/vl/keep.vlb", "ALMN", VL_BINARY_MODE_CREATE), VL_OK);
    const uint32_t v = 1;
    ASSERT_EQ(VlBinaryDataFileWriteLong(&f, &v), VL_OK);
    EXPECT_EQ(Bytes(Real("/data/vl/keep.vlb")), old) << "a crash mid-save leaves the old file";
    ASSERT_EQ(VlBinaryDataFileDiscard(&f), VL_OK);
    EXPECT_EQ(Bytes(Real("/data/vl/keep.vlb")), old);
    EXPECT_FALSE(fs::exists(Real("/data/vl/keep.vlb.tmp")));

    // The same record can be opened again after a discard, and its byte order flag is still set
    // from before.
    ASSERT_EQ(VlBinaryDataFileOpen(&f, "/data/vl/keep.vlb", "ALMN", VL_BINARY_MODE_CREATE), VL_OK);
    ASSERT_EQ(VlBinaryDataFileWriteLong(&f, &v), VL_OK);
    ASSERT_EQ(VlBinaryDataFileClose(&f), VL_OK);
    // 16 header bytes and one 4-byte long: the old 42-byte content is replaced as a whole, not
    // overwritten in part.
    EXPECT_EQ(Bytes(Real("/data/vl/keep.vlb")).size(), VL_AGPS_HEADER_SIZE + 4);
}

TEST_F(BinaryDataFile, OpenFailures)
{
    VlBinaryDataFile f{};
    EXPECT_EQ(VlBinaryDataFileOpen(nullptr, "/data/vl/x", "TEST", 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlBinaryDataFileOpen(&f, nullptr, "TEST", 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlBinaryDataFileOpen(&f, "", "TEST", 0), VL_ERR_ARGUMENT);
    // Only modes 0 and 1 exist. A bad mode gives the header code -20, not the argument code.
    EXPECT_EQ(VlBinaryDataFileOpen(&f, "/data/vl/x", "TEST", 2), VL_ERR_BINARY_HEADER);
    EXPECT_EQ(VlBinaryDataFileOpen(&f, "/data/vl/missing", "TEST", 0), VL_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(VlBinaryDataFileOpen(&f, "/data/nofolder/new.vlb", "TEST", 1), VL_ERR_FILE_NOT_FOUND);
    // 9 + 250 = 259 characters, and the temporary name needs four more for ".tmp". The length is
    // refused at the open, before a save could get under way.
    const std::string longPath = "/data/vl/" + std::string(250, 'p');
    EXPECT_EQ(VlBinaryDataFileOpen(&f, longPath.c_str(), "TEST", 1), VL_ERR_ARGUMENT) << "no room for the save name";
    WriteFile("/data/vl/bad.vlb", "VLXXTEST001\0\0\0\0\x1a and more");
    EXPECT_EQ(VlBinaryDataFileOpen(&f, "/data/vl/bad.vlb", "TEST", 0), VL_ERR_BINARY_HEADER);
    // A failed open leaves the handle null, and the calls below rely on that to refuse the record
    // with the argument error.
    EXPECT_EQ(f.file, nullptr);
    uint8_t b;
    EXPECT_EQ(VlBinaryDataFileReadByte(&f, &b), VL_ERR_ARGUMENT) << "not open";
    EXPECT_EQ(VlBinaryDataFileSeek(&f, 0, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlBinaryDataFileClose(nullptr), VL_ERR_ARGUMENT);
}

TEST_F(BinaryDataFile, SeekPassesTheOrigin)
{
    Place("fields_be.bin", "/data/vl/f.vlb");
    VlBinaryDataFile f{};
    ASSERT_EQ(VlBinaryDataFileOpen(&f, "/data/vl/f.vlb", "TEST", VL_BINARY_MODE_READ), VL_OK);
    EXPECT_EQ(VlBinaryDataFileSeek(&f, 1, 3), VL_ERR_ARGUMENT);
    // Opening leaves the position at offset 16, behind the header. One byte forward skips the 0xA5
    // field and lands on the word.
    ASSERT_EQ(VlBinaryDataFileSeek(&f, 1, VLFILE_SEEK_CURRENT), VL_OK);
    uint16_t word = 0;
    ASSERT_EQ(VlBinaryDataFileReadWord(&f, &word), VL_OK);
    EXPECT_EQ(word, 0x1234);
    // The big-endian fixture stores the last character as 00 53, so its final byte is 'S'. In the
    // little-endian one it would be 0.
    ASSERT_EQ(VlBinaryDataFileSeek(&f, -1, VLFILE_SEEK_END), VL_OK);
    uint8_t last = 0;
    ASSERT_EQ(VlBinaryDataFileReadByte(&f, &last), VL_OK);
    EXPECT_EQ(last, 'S');
    VlBinaryDataFileClose(&f);
}

// Uses the header functions on a bare file handle. They return the bytes moved, 16 or 0, and not a
// status code, so a check against VL_OK would take a failure for success.
TEST_F(BinaryDataFile, HeaderOnAnOpenFileRoundTrips)
{
    VlFileHandle file = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/h.bin", &file, VLFILE_TYPE_BINARY, VLFILE_ACCESS_WRITE), VL_OK);
    VlAgpsHeader h{};
    h.littleEndian = 0;
    memcpy(h.tag, "BITS", 4);
    // A version other than the 1 that a created data file gets, to show that the value comes from
    // the caller's header.
    h.version = 3;
    EXPECT_EQ(WriteVlAgpsHeader(file, &h), 16);
    VlFileClose(&file);
    ASSERT_EQ(VlFileOpen("/data/vl/h.bin", &file, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ), VL_OK);
    VlAgpsHeader back{};
    EXPECT_EQ(ReadVlAgpsHeader(file, &back), 16);
    EXPECT_EQ(back.littleEndian, 0u);
    EXPECT_EQ(back.version, 3);
    EXPECT_EQ(ReadVlAgpsHeader(file, &back), 0) << "nothing left: short read";
    VlFileClose(&file);
}

// Mixes host, flipped and header order in one file. Nothing in the file marks the order of a
// field, so the reads must use the same forms in the same sequence.
TEST_F(BinaryDataFile, FileFieldsInEveryOrder)
{
    VlFileHandle file = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/f.bin", &file, VLFILE_TYPE_BINARY, VLFILE_ACCESS_WRITE), VL_OK);
    VlAgpsHeader be{};
    be.littleEndian = 0;
    const uint16_t w = 0x0102;
    const uint32_t l = 0x01020304;
    const uint64_t q = 0x0102030405060708ull;
    uint8_t block[4] = {1, 2, 3, 4};
    uint8_t scratch[4];
    EXPECT_EQ(WriteU16(file, &w), 2u);
    EXPECT_EQ(WriteU16Flip(file, &w), 2u);
    EXPECT_EQ(WriteU32Flip(file, &l), 4u);
    EXPECT_EQ(WriteU64Ex(file, &q, &be), 8u);
    EXPECT_EQ(WriteEx(file, block, scratch, 4, &be), 4u);
    EXPECT_EQ(WriteU32Ex(file, &l, nullptr), 0u) << "no header, no transfer";
    VlFileClose(&file);
    // The host-order word gives 2, 1 on a little-endian machine and the flipped one 1, 2. The Ex
    // block 1, 2, 3, 4 is stored reversed as 4, 3, 2, 1. The write with a null header adds
    // nothing, which leaves 2 + 2 + 4 + 8 + 4 = 20 bytes.
    const std::vector<uint8_t> expected = {2, 1, 1, 2, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 4, 3, 2, 1};
    EXPECT_EQ(Bytes(Real("/data/vl/f.bin")), expected);

    ASSERT_EQ(VlFileOpen("/data/vl/f.bin", &file, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ), VL_OK);
    uint16_t w1 = 0, w2 = 0;
    uint32_t l1 = 0;
    uint64_t q1 = 0;
    uint8_t b4[4];
    EXPECT_EQ(ReadU16(file, &w1), 2u);
    EXPECT_EQ(ReadU16Flip(file, &w2), 2u);
    EXPECT_EQ(ReadU32Flip(file, &l1), 4u);
    EXPECT_EQ(ReadU64Ex(file, &q1, &be), 8u);
    EXPECT_EQ(ReadEx(file, b4, 4, &be), 4u);
    EXPECT_EQ(w1, w);
    EXPECT_EQ(w2, w);
    EXPECT_EQ(l1, l);
    EXPECT_EQ(q1, q);
    // Reversed twice, once when written and once when read, the block is back in its first order.
    const uint8_t reversed[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, memcmp(b4, reversed, 4)) << "04 03 02 01 read from a big-endian file";
    uint32_t none = 0;
    // All 20 bytes are used up, so a field at the end of the file reports 0 bytes moved.
    EXPECT_EQ(ReadU32(file, &none), 0u);
    VlFileClose(&file);
}

TEST_F(BinaryDataFile, ReadExReversesABigEndianBlock)
{
    WriteFile("/data/vl/b.bin", std::string("\x01\x02\x03\x04", 4));
    VlFileHandle file = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/b.bin", &file, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ), VL_OK);
    // A zeroed header has littleEndian 0 and so counts as big-endian, which is what makes ReadEx
    // reverse the block.
    VlAgpsHeader be{};
    uint8_t out[4];
    EXPECT_EQ(ReadEx(file, out, 4, &be), 4u);
    const uint8_t expected[4] = {4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(out, expected, 4));
    VlFileClose(&file);
}

TEST(Flip, ReadsBigEndianBytes)
{
    // 0x3FC00000 is 1.5 as a float: exponent 127 for a factor of 1, and the top fraction bit adds
    // 0.5.
    const uint8_t bytes[8] = {0x3F, 0xC0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(FlipU16(bytes), 0x3FC0);
    EXPECT_EQ(FlipU32(bytes), 0x3FC00000u);
    EXPECT_EQ(FlipFloat(bytes), 1.5f);
    // 0xC002 followed by zeros is -2.25: sign bit set, exponent 1024 for a factor of 2, and a
    // fraction of 0.125, so -(1.125 x 2).
    const uint8_t dbl[8] = {0xC0, 0x02, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(FlipDouble(dbl), -2.25);
    uint64_t q = 0;
    const uint8_t qb[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    FlipU64(&q, qb);
    EXPECT_EQ(q, 0x0102030405060708ull);
    uint8_t out[3];
    const uint8_t in[3] = {1, 2, 3};
    // An odd length, where the middle byte stays in its place and the outer two change sides.
    FlipEx(in, out, 3);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(FlipU16(nullptr), 0);
    EXPECT_EQ(FlipU32(nullptr), 0u);
}

TEST(BufCodec, LongRoundTripsAndMovesTheCursorByFour)
{
    uint8_t buf[8] = {};
    // Starting at 2 shows that a long may sit at an offset not divisible by four, and that the
    // cursor counts from the start of the buffer.
    uint32_t cursor = 2;
    EXPECT_EQ(BufWriteLong(buf, sizeof buf, &cursor, 0xDEADBEEF), 4);
    EXPECT_EQ(cursor, 6u);
    EXPECT_EQ(buf[2], 0xEF) << "little-endian";
    cursor = 2;
    EXPECT_EQ(BufReadLong(buf, sizeof buf, &cursor), 0xDEADBEEFu);
    EXPECT_EQ(cursor, 6u);
}

TEST(BufCodec, ExFormsFollowTheFlag)
{
    uint8_t buf[4] = {};
    uint32_t cursor = 0;
    // The flag is passed by address because the Ex forms tell a missing flag from a flag of 0,
    // which means big-endian.
    const uint32_t be = 0;
    const uint32_t le = 1;
    EXPECT_EQ(BufWriteWordEx(buf, sizeof buf, &cursor, 0x1234, &be), 2);
    EXPECT_EQ(buf[0], 0x12) << "high byte first";
    EXPECT_EQ(BufWriteWordEx(buf, sizeof buf, &cursor, 0x1234, &le), 2);
    EXPECT_EQ(buf[2], 0x34);
    cursor = 0;
    EXPECT_EQ(BufReadWordEx(buf, sizeof buf, &cursor, &be), 0x1234);
    EXPECT_EQ(BufReadWordEx(buf, sizeof buf, &cursor, &le), 0x1234);
    cursor = 0;
    // A null flag is refused like an overrun, so the cursor is unusable afterwards and has to be
    // set again before another call.
    EXPECT_EQ(BufWriteLongEx(buf, sizeof buf, &cursor, 1, nullptr), 0) << "no flag, no write";
    EXPECT_EQ(buf[0], 0x12);
}

TEST(BufCodec, EveryFormMatchesTheFixtureBytes)
{
    uint8_t buf[32] = {};
    uint32_t cursor = 0;
    const uint32_t size = sizeof buf;
    BufWriteByte(buf, size, &cursor, 0xA5);
    BufWriteWordFlip(buf, size, &cursor, 0x1234);
    BufWriteLongFlip(buf, size, &cursor, 0x89ABCDEF);
    BufFillByte(buf, size, &cursor, 0xEE, 3);
    const AgpsTime t{.week = 2300, .seconds = 345600, .nanoseconds = 7};
    EXPECT_EQ(BufWriteAgpsTime(buf, size, &cursor, &t), 10);
    // The time is little-endian even behind flipped fields: 2300 is 0x08FC, stored FC 08, and
    // 345600 is 0x00054600, stored 00 46 05 00. In all 1 + 2 + 4 + 3 + 10 = 20 bytes.
    const std::vector<uint8_t> expected = {0xA5, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0xEE, 0xEE, 0xEE,
                                           0xFC, 0x08, 0x00, 0x46, 0x05, 0x00, 7,    0,    0,    0};
    ASSERT_EQ(cursor, expected.size());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + cursor), expected);
    cursor = 0;
    EXPECT_EQ(BufReadByte(buf, size, &cursor), 0xA5);
    EXPECT_EQ(BufReadWordFlip(buf, size, &cursor), 0x1234);
    EXPECT_EQ(BufReadLongFlip(buf, size, &cursor), 0x89ABCDEFu);
    // Steps over the three filler bytes by hand, from 7 to 10. Moving a cursor directly skips the
    // bounds check, so the caller must know that the bytes are there.
    cursor += 3;
    AgpsTime back{};
    EXPECT_EQ(BufReadAgpsTime(buf, size, &cursor, &back), 10);
    EXPECT_EQ(back.week, 2300);
    EXPECT_EQ(back.seconds, 345600u);
    EXPECT_EQ(back.nanoseconds, 7u);
}

TEST(BufCodec, NoFieldPassesTheEndOfTheBuffer)
{
    // A guard byte behind the buffer shows any write past its end.
    uint8_t area[8] = {0, 0, 0, 0, 0, 0, 0x5A, 0x5A};
    // The codec is told 6 although the array has 8 bytes, so a write past the stated end lands in
    // the guard bytes and not outside the array.
    const uint32_t size = 6;
    uint32_t cursor = 3;
    // 3 + 4 = 7 passes the size of 6. The three bytes that would still fit are left alone too: a
    // field is moved whole or not at all.
    EXPECT_EQ(BufWriteLong(area, size, &cursor, 0xFFFFFFFF), 0);
    EXPECT_TRUE(VlBufCursorIsOverrun(cursor, size));
    EXPECT_EQ(area[6], 0x5A);
    EXPECT_EQ(area[3], 0) << "nothing written at all";
    EXPECT_EQ(BufWriteByte(area, size, &cursor, 1), 0) << "an overrun cursor stays refused";

    // An overrun cursor never recovers by itself, so each case sets it afresh.
    cursor = 5;
    EXPECT_EQ(BufReadWord(area, size, &cursor), 0);
    EXPECT_TRUE(VlBufCursorIsOverrun(cursor, size));
    // A cursor equal to the size is a valid end position; it becomes an overrun only when one more
    // byte is asked for.
    cursor = 6;
    EXPECT_EQ(BufReadByte(area, size, &cursor), 0);
    EXPECT_TRUE(VlBufCursorIsOverrun(cursor, size));
    cursor = 0;
    EXPECT_EQ(BufFillByte(area, size, &cursor, 1, 7), 0);
    EXPECT_EQ(area[6], 0x5A);
    cursor = 0;
    AgpsTime t{};
    EXPECT_EQ(BufReadAgpsTime(area, size, &cursor, &t), 0);
    cursor = 2;
    // 2 + 4 = 6 is exactly the size. The limit is inclusive, so a decoder that consumes its whole
    // buffer does not end as overrun.
    EXPECT_EQ(BufWriteLong(area, size, &cursor, 1), 4) << "a field ending at the very end fits";
    EXPECT_EQ(cursor, size);
    EXPECT_FALSE(VlBufCursorIsOverrun(cursor, size));
}

TEST(BufCodec, StringLengthFromTheDataIsChecked)
{
    const uint8_t good[] = {3, 0, 0, 0, 'a', 'b', 'c'};
    const char* text = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(BufReadString(good, sizeof good, &text, &length), 7);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(text, length), "abc");
    // With 6 bytes, 2 remain behind the length word, fewer than the 3 it claims.
    EXPECT_EQ(BufReadString(good, sizeof good - 1, &text, &length), VL_ERR_RANGE) << "one character short";
    // In 32 bits this length plus 4 wraps round to 3, which would seem to fit into 5 bytes. A
    // check must therefore compare the length with what remains behind the length word.
    const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 'a'};
    EXPECT_EQ(BufReadString(huge, sizeof huge, &text, &length), VL_ERR_RANGE);
    // The pointer was set by the first, successful call, so a refusal also clears it and no stale
    // text remains.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(BufReadString(good, 3, &text, &length), VL_ERR_RANGE) << "no room for the length word";
}

TEST(BufHeader, ReadsAndWritesTheMemoryImage)
{
    uint8_t image[32] = {};
    VlBinaryDataFile f{};
    f.header.littleEndian = 1;
    // The starting value does not matter: the header calls set the cursor themselves, to 16 on
    // success and to 0 when the read fails.
    uint32_t cursor = 99;
    ASSERT_EQ(VlBinaryBufHeaderWrite(&f, image, sizeof image, "TLM_", &cursor), VL_OK);
    EXPECT_EQ(cursor, 16u);
    EXPECT_EQ(f.isOpen, 1);
    VlBinaryDataFile r{};
    ASSERT_EQ(VlBinaryBufHeaderRead(&r, image, sizeof image, &cursor), VL_OK);
    EXPECT_EQ(0, memcmp(r.header.tag, "TLM_", 4));
    EXPECT_EQ(r.header.version, 1);
    EXPECT_EQ(VlBinaryBufHeaderRead(&r, image, 15, &cursor), VL_ERR_BINARY_HEADER) << "image shorter than a header";
    EXPECT_EQ(cursor, 0u);
    // The earlier read had marked this record open; a failed one marks it closed again.
    EXPECT_EQ(r.isOpen, 0);
    // Damages the first byte of the header's leading mark, so an image of sufficient size is
    // refused for its content.
    image[0] = 'X';
    EXPECT_EQ(VlBinaryBufHeaderRead(&r, image, sizeof image, &cursor), VL_ERR_BINARY_HEADER);
    EXPECT_EQ(VlBinaryBufHeaderWrite(&f, image, 15, "TLM_", &cursor), VL_ERR_BINARY_HEADER);
}

// Every open, write, close and rename of a binary save, failed one at a
// time: the open or the close reports it, no block is left, the old file
// stays whole and no temporary file is kept.
TEST_F(BinaryDataFile, SavesFailCleanlyAtEveryCall)
{
    Place("fields_le.bin", "/data/vl/keep.vlb");
    const auto old = Bytes(Real("/data/vl/keep.vlb"));
    // For each kind of call the save is run repeatedly with a different call failing each time,
    // and also once with no failure, where run.injected is false.
    for (const VlOsFaultKind kind : {VL_OS_FAULT_OPEN, VL_OS_FAULT_WRITE, VL_OS_FAULT_CLOSE, VL_OS_FAULT_RENAME}) {
        const uint32_t failed = VlFailEachCall(
            kind, VL_OS_FAULT_THIS_THREAD,
            [&] {
                VlBinaryDataFile f{};
                f.header.littleEndian = 1;
                int32_t result = VlBinaryDataFileOpen(&f, "/data/vl/keep.vlb", "ALMN", VL_BINARY_MODE_CREATE);
                // Returns without closing, because a failed open has already cleaned up after
                // itself.
                if (result < 0) return result;
                // The write results are ignored on purpose. A write that falls short is remembered
                // in the record, and the close must report it and keep the old file.
                for (uint32_t i = 0; i < 8; ++i) {
                    const uint32_t v = 0x01020304u + i;
                    const double d = 0.5 + i;
                    VlBinaryDataFileWriteLong(&f, &v);
                    VlBinaryDataFileWriteDouble(&f, &d);
                }
                VlBinaryDataFileWriteString(&f, "a string field", 14);
                return VlBinaryDataFileClose(&f);
            },
            [&](const VlFaultRun& run) {
                EXPECT_EQ(run.blocksLeak, 0);
                EXPECT_FALSE(fs::exists(Real("/data/vl/keep.vlb.tmp"))) << VlFaultKindName(kind) << " " << run.nth;
                if (run.injected) {
                    EXPECT_LT(run.result, 0) << VlFaultKindName(kind) << " " << run.nth;
                    EXPECT_EQ(Bytes(Real("/data/vl/keep.vlb")), old) << VlFaultKindName(kind) << " " << run.nth;
                } else {
                    EXPECT_EQ(run.result, VL_OK) << VlFaultKindName(kind);
                    // header, 8 x (4 + 8), count byte and 14 units of 2
                    EXPECT_EQ(Bytes(Real("/data/vl/keep.vlb")).size(), VL_AGPS_HEADER_SIZE + 8 * 12 + 1 + 28);
                }
            });
        // Without this check the test would also pass if the save never made a call of this kind.
        EXPECT_GE(failed, 1u) << VlFaultKindName(kind);
        // The run without a failure has replaced the file, so the old content is put back before
        // the next kind compares against it.
        Place("fields_le.bin", "/data/vl/keep.vlb");
    }
}

// Reading under a failed open: the error, the record closed.
TEST_F(BinaryDataFile, AFailedOpenForReadingLeavesTheRecordClosed)
{
    Place("fields_le.bin", "/data/vl/f.vlb");
    VlFailEachCall(
        VL_OS_FAULT_OPEN, VL_OS_FAULT_THIS_THREAD,
        [&] {
            VlBinaryDataFile f{};
            const int32_t result = VlBinaryDataFileOpen(&f, "/data/vl/f.vlb", "TEST", VL_BINARY_MODE_READ);
            // If a failed open leaves the handle or the flag set, the error is turned into VL_OK,
            // which makes the check for a negative result fail below.
            if (result < 0) return f.file == nullptr && f.isOpen == 0 ? result : VL_OK;
            return VlBinaryDataFileClose(&f);
        },
        [&](const VlFaultRun& run) {
            EXPECT_EQ(run.blocksLeak, 0);
            if (run.injected) {
                EXPECT_LT(run.result, 0) << run.nth;
            } else {
                EXPECT_EQ(run.result, VL_OK);
            }
        });
}

}  // namespace
