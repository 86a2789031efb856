/*
 * Checks the three byte forms of AgpsTime against literal byte strings and then reads them back,
 * so that a writer and a reader sharing the same mistake still fail. The buffer tests work on
 * local arrays; the file tests write under the device root, close the file, inspect its bytes and
 * reopen it for reading.
 */
#include "engine/runtime/gps_time_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/runtime/files.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

// Ten different byte values, so a swapped, lost or misplaced byte shows up in a comparison.
const AgpsTime kTime = {.week = 0x0102, .seconds = 0x03040506, .nanoseconds = 0x0708090A};

void ExpectSame(const AgpsTime& a, const AgpsTime& b)
{
    EXPECT_EQ(a.week, b.week);
    EXPECT_EQ(a.seconds, b.seconds);
    EXPECT_EQ(a.nanoseconds, b.nanoseconds);
}

TEST(GpsTimeCodec, BufferFormIsTenLittleEndianBytes)
{
    uint8_t buf[16] = {};
    // An odd start offset proves that the codec honours the cursor and needs no alignment.
    uint32_t cursor = 3;
    ASSERT_EQ(AgpsTimeWriteToBuf(buf, sizeof buf, &cursor, &kTime), 10);
    EXPECT_EQ(cursor, 13u);
    const uint8_t want[10] = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0A, 0x09, 0x08, 0x07};
    EXPECT_EQ(std::memcmp(buf + 3, want, 10), 0);
    AgpsTime back{};
    cursor = 3;
    ASSERT_EQ(AgpsTimeReadFromBuf(buf, sizeof buf, &cursor, &back), 10);
    ExpectSame(back, kTime);
}

TEST(GpsTimeCodec, BufferFormNeverPassesTheBufferEnd)
{
    uint8_t buf[12] = {};
    uint32_t cursor = 3;  // 9 bytes left
    AgpsTime t = kTime;
    EXPECT_EQ(AgpsTimeWriteToBuf(buf, sizeof buf, &cursor, &t), 0);
    EXPECT_EQ(AgpsTimeReadFromBuf(buf, sizeof buf, &cursor, &t), 0);
    EXPECT_EQ(cursor, 3u);
    ExpectSame(t, kTime);
    // Past the end of the 12 bytes: an unsigned size minus cursor would wrap here, so this covers
    // the separate cursor check.
    cursor = 40;
    EXPECT_EQ(AgpsTimeReadFromBuf(buf, sizeof buf, &cursor, &t), 0);
    EXPECT_EQ(AgpsTimeReadFromBuf(nullptr, sizeof buf, &cursor, &t), 0);
}

class GpsTimeCodecFiles : public VlDeviceRootTest {
protected:
    // A failed open is recorded but does not stop the test; the null handle is returned to the
    // caller.
    VlFileHandle Open(const char* path, uint32_t access)
    {
        VlFileHandle f = nullptr;
        EXPECT_EQ(VlFileOpen(path, &f, VLFILE_TYPE_BINARY, access), VL_OK);
        return f;
    }
};

TEST_F(GpsTimeCodecFiles, RawFormIsTheTwelveByteImage)
{
    VlFileHandle f = Open("/raw.bin", VLFILE_ACCESS_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(AgpsTimeWriteToFile(f, &kTime), 12);
    VlFileClose(&f);
    std::string bytes;
    ASSERT_TRUE(DeviceRoot().ReadFile("/raw.bin", &bytes));
    // The explicit length is needed because the text holds zero bytes, at which a plain C string
    // would end after two characters.
    const std::string want("\x02\x01\x00\x00\x06\x05\x04\x03\x0A\x09\x08\x07", 12);
    EXPECT_EQ(bytes, want);

    f = Open("/raw.bin", VLFILE_ACCESS_READ);
    AgpsTime back{};
    EXPECT_EQ(AgpsTimeReadFromFile(f, &back), 12);
    ExpectSame(back, kTime);
    AgpsTime untouched = kTime;
    EXPECT_EQ(AgpsTimeReadFromFile(f, &untouched), 0);  // at the end
    ExpectSame(untouched, kTime);
    VlFileClose(&f);
    EXPECT_EQ(AgpsTimeReadFromFile(nullptr, &back), VL_ERR_ARGUMENT);
}

TEST_F(GpsTimeCodecFiles, ExFormFollowsTheHeaderByteOrder)
{
    // One value is written in both byte orders; only the header flag differs between the passes.
    for (uint32_t littleEndian : {1u, 0u}) {
        VlAgpsHeader header{};
        header.littleEndian = littleEndian;
        VlFileHandle f = Open("/ex.bin", VLFILE_ACCESS_WRITE);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(AgpsTimeWriteToFileEx(f, &kTime, &header), 10);
        VlFileClose(&f);
        std::string bytes;
        ASSERT_TRUE(DeviceRoot().ReadFile("/ex.bin", &bytes));
        const std::string le("\x02\x01\x06\x05\x04\x03\x0A\x09\x08\x07", 10);
        const std::string be("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A", 10);
        EXPECT_EQ(bytes, littleEndian != 0 ? le : be);

        f = Open("/ex.bin", VLFILE_ACCESS_READ);
        AgpsTime back{};
        EXPECT_EQ(AgpsTimeReadFromFileEx(f, &back, &header), 10);
        ExpectSame(back, kTime);
        VlFileClose(&f);
    }
    // The file still holds 10 bytes from the last pass, so the 0 comes from the null header and
    // not from an empty file.
    VlFileHandle f = Open("/ex.bin", VLFILE_ACCESS_READ);
    AgpsTime t{};
    EXPECT_EQ(AgpsTimeReadFromFileEx(f, &t, nullptr), 0);
    VlFileClose(&f);
}

}  // namespace
