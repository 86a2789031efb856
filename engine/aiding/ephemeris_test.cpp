/*
 * Exercises the ephemeris collection against golden files, hand-built records and a real broadcast
 * file. Prn5 and Prn17 are the two records the golden files hold, GoldenCollection puts them in
 * their slots, and Sentinel is the collection a refused load has to leave alone. File tests go
 * through one path, image and record tests through plain buffers. The engineering-unit tests need
 * the engine time set first, because a 10-bit week is widened against it, and the fixture resets
 * it afterwards. The last group calls the manager callbacks with chosen times, so ages can be
 * worked out by hand.
 */
#include "engine/aiding/ephemeris.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/aiding/testing/fixtures.h"
#include "engine/aiding/testing/rinex_nav.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

// The callbacks fit the manager's slots.
static_assert(std::is_same_v<decltype(&VlAidingEphemerisGetTime), VlAdmGetTimeFn>);
static_assert(std::is_same_v<decltype(&VlAidingEphemerisSet), VlAdmSetFn>);
static_assert(std::is_same_v<decltype(&VlAidingEphemerisClear), VlAdmClearFn>);
// IsRequired and IsExpired share one function type, so these checks cannot tell if the two are
// swapped when registered; only the signature is proved here.
static_assert(std::is_same_v<decltype(&VlAidingEphemerisIsRequired), VlAdmCheckFn>);
static_assert(std::is_same_v<decltype(&VlAidingEphemerisIsExpired), VlAdmCheckFn>);

// The records of the golden files (see testdata/collection_fixtures.py).
EphemerisData Prn5()
{
    // The usable record: healthy, PRN in range, week set. Its toe is 7200 x 16 = 115200 s into
    // week 2190. Many fields are negative, so a codec that loses a sign or mixes up byte order
    // changes the record.
    return EphemerisData{.prn = 5,
                         .health = 0,
                         .iode = 77,
                         .toe = 7200,
                         .week = 2190,
                         .crc = -1234,
                         .crs = 2345,
                         .cic = -12,
                         .cis = 34,
                         .cuc = -4567,
                         .cus = 5678,
                         .e = 0x0123ABCD,
                         .m0 = -0x12345678,
                         .sqrtA = 0xA10D1234,
                         .deltaN = 0x1234,
                         .omega0 = -0x23456789,
                         .omegaDot = -0x5A5A5,
                         .i0 = 0x28F5C28F,
                         .idot = -0x321,
                         .omega = 0x3456789A,
                         .tgd = -11,
                         .toc = 7200,
                         .af0 = -0x12345,
                         .af1 = -0x22,
                         .af2 = 3};
}

// The unusable partner of Prn5: health 1 keeps it out of the count although PRN and week are
// acceptable. Several fields sit at their limits (m0 0x7FFFFFFF, deltaN -0x8000, tgd 127, af2
// -128), and i0 0x9ABCDEF0 has its top bit set, so it survives only as unsigned. Its toe is 7425 x
// 16 = 118800 s into week 2189.
EphemerisData Prn17()
{
    return EphemerisData{.prn = 17,
                         .health = 1,
                         .iode = 200,
                         .toe = 7425,
                         .week = 2189,
                         .crc = 1,
                         .crs = -2,
                         .cic = 3,
                         .cis = -4,
                         .cuc = 5,
                         .cus = -6,
                         .e = 0x00FEDCBA,
                         .m0 = 0x7FFFFFFF,
                         .sqrtA = 0xA10D0000,
                         .deltaN = -0x8000,
                         .omega0 = 0x11111111,
                         .omegaDot = -1,
                         .i0 = 0x9ABCDEF0,
                         .idot = 0x1FFF,
                         .omega = -0x7FFFFFFF,
                         .tgd = 127,
                         .toc = 7425,
                         .af0 = 0x1FFFFF,
                         .af1 = 0x7FFF,
                         .af2 = -128};
}

// What a golden file must load as. The count is 1, not 2, because PRN 17 is unhealthy.
// Value-initialising zeroes the other slots, the reserved bytes and the disabled flag, which the
// bytewise comparison also covers.
VlAgpsEphemerisCollection GoldenCollection()
{
    VlAgpsEphemerisCollection c{};
    c.count = 1;
    c.records[5] = Prn5();
    c.records[17] = Prn17();
    return c;
}

// Comparing raw bytes works because the struct is packed: there is no padding that could hold
// stray values.
bool SameRecord(const EphemerisData& a, const EphemerisData& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// Stricter than comparing records: count, reserved bytes, disabled flag and unused slots must
// match too.
bool SameCollection(const VlAgpsEphemerisCollection& a, const VlAgpsEphemerisCollection& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// A collection with something in it, to see that failed loads keep it.
VlAgpsEphemerisCollection Sentinel()
{
    // Slot 9 is empty in GoldenCollection, which uses slots 5 and 17. A load that fails halfway
    // therefore shows up either as a lost record 9 or as a new record 5 or 17.
    VlAgpsEphemerisCollection c{};
    c.records[9] = Prn5();
    c.records[9].prn = 9;
    c.count = 1;
    return c;
}

// A packed field by value: gtest binds references, which packed fields
// cannot give.
template <typename T>
T V(T value)
{
    return value;
}

// The pointer borrows the string's storage, so the string must outlive the call it is passed to.
const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

constexpr const char* kPath = "/data/vl/online/Ephemeris.vl";

// Hands kPath to the base fixture, so Put and Saved work on the same path that the tests give to
// load and save.
class EphemerisFiles : public VlAidingFileTest {
protected:
    EphemerisFiles() : VlAidingFileTest(kPath) {}
};

// ---- Formats ----

TEST_F(EphemerisFiles, OwnBinaryFileInEitherByteOrderLoadsTheGoldenRecords)
{
    for (const char* fixture : {"ephemeris_le.vl", "ephemeris_be.vl"}) {
        Put(fixture);
        // Starts empty on each pass, so the big-endian file cannot pass on records left over from
        // the little-endian one.
        VlAgpsEphemerisCollection c{};
        ASSERT_EQ(VlAidingEphemerisLoad(&c, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK) << fixture;
        EXPECT_TRUE(SameCollection(c, GoldenCollection())) << fixture;
    }
}

TEST_F(EphemerisFiles, OwnBinarySaveWritesTheGoldenLittleEndianFile)
{
    const VlAgpsEphemerisCollection c = GoldenCollection();
    ASSERT_EQ(VlAidingEphemerisSave(&c, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK);
    const std::string saved = Saved();
    EXPECT_EQ(saved.size(), VL_EPHEMERIS_FILE_SIZE);
    // Comparing with the stored fixture, rather than loading the file back, pins the layout
    // itself: a matching mistake in both save and load would survive a round trip.
    EXPECT_EQ(saved, VlAidingFixture("ephemeris_le.vl"));
}

TEST_F(EphemerisFiles, RawBinaryRoundTripsAndGivesEveryRecordTheFileWeek)
{
    Put("ephemeris_raw.bin");
    // Starting from the sentinel shows that a good load replaces the whole collection: record 9
    // must be gone for the comparison below to hold.
    VlAgpsEphemerisCollection c = Sentinel();
    ASSERT_EQ(VlAidingEphemerisLoad(&c, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_OK);
    VlAgpsEphemerisCollection expected = GoldenCollection();
    // The golden weeks are 2190 and 2189, so PRN 17 comes back one week later than it went in. Its
    // other fields must be unchanged.
    expected.records[17].week = 2190;  // the raw file carries one week: the highest
    EXPECT_TRUE(SameCollection(c, expected));
    EXPECT_EQ(V(c.count), 1);

    ASSERT_EQ(VlAidingEphemerisSave(&c, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_OK);
    const std::string saved = Saved();
    EXPECT_EQ(saved.size(), VL_EPHEMERIS_RAW_FILE_SIZE);
    EXPECT_EQ(saved, VlAidingFixture("ephemeris_raw.bin"));
}

TEST(EphemerisImage, RoundTripsInEitherByteOrder)
{
    for (const char* fixture : {"ephemeris_le.vl", "ephemeris_be.vl"}) {
        const std::string image = VlAidingFixture(fixture);
        VlAgpsEphemerisCollection c{};
        ASSERT_EQ(VlAidingEphemerisLoadVlBinaryFromBuf(&c, Bytes(image), image.size()), VL_OK) << fixture;
        EXPECT_TRUE(SameCollection(c, GoldenCollection())) << fixture;
    }
    const VlAgpsEphemerisCollection c = GoldenCollection();
    uint8_t buffer[VL_EPHEMERIS_FILE_SIZE];
    // Carries the buffer's size in and the bytes written out, so it has to be set before the call.
    uint32_t length = sizeof buffer;
    ASSERT_EQ(VlAidingEphemerisSaveVlBinaryToBuf(&c, buffer, &length), VL_OK);
    EXPECT_EQ(length, VL_EPHEMERIS_FILE_SIZE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), VlAidingFixture("ephemeris_le.vl"));
}

TEST(EphemerisImage, ImageLoadRecountsUsableRecords)
{
    std::string image = VlAidingFixture("ephemeris_le.vl");
    // Byte 16 is the first after the header and holds the count. A size of 2030 is 16 + 1 + 33 x
    // 61, so the reserved bytes and the disabled flag of the collection are not in the image.
    image[16] = 7;  // stored count is not trusted in an image
    VlAgpsEphemerisCollection c{};
    ASSERT_EQ(VlAidingEphemerisLoadVlBinaryFromBuf(&c, Bytes(image), image.size()), VL_OK);
    EXPECT_EQ(V(c.count), 1);
}

// Week 0 of a stored record means not set and stays 0 (the almanac keeps it
// the same way): the record is then not usable.
TEST(EphemerisImage, StoredWeekZeroStaysZero)
{
    AgpsTime now{};
    // Week 2400 makes a wrong widening visible: taken as a 10-bit week, 0 would become 2048, the
    // nearest multiple of 1024.
    VlTimeSet(&now, 2400, 0, 0);
    ASSERT_EQ(VlTimeSystemSet(&now, 0), VL_OK);
    std::string image = VlAidingFixture("ephemeris_le.vl");
    // Header 16, count 1, five records of 61 bytes, then 5 bytes for PRN, health, IODE and the two
    // of toe: the week of slot 5 starts at 327.
    const size_t week = 16 + 1 + 5 * VL_EPHEMERIS_RECORD_SIZE + 5;
    image[week] = 0;
    image[week + 1] = 0;
    VlAgpsEphemerisCollection c{};
    ASSERT_EQ(VlAidingEphemerisLoadVlBinaryFromBuf(&c, Bytes(image), image.size()), VL_OK);
    // The engine time is shared state, so it is put back before other tests can depend on it.
    VlTimeResetState();
    EXPECT_EQ(V(c.records[5].prn), 5);
    EXPECT_EQ(V(c.records[5].week), 0);
    EXPECT_EQ(CheckEphemerisValidity(&c.records[5]), 0);
    // PRN 5 was the one usable record, so losing its week takes the count from 1 to 0.
    EXPECT_EQ(V(c.count), 0);
}

TEST(EphemerisImage, SaveIntoTooSmallABufferFails)
{
    const VlAgpsEphemerisCollection c = GoldenCollection();
    uint8_t buffer[VL_EPHEMERIS_FILE_SIZE];
    // Less than the 2030 bytes needed. The save must also set the length to 0, so a caller who
    // looks only at the length sees nothing to send.
    uint32_t length = 1000;
    EXPECT_EQ(VlAidingEphemerisSaveVlBinaryToBuf(&c, buffer, &length), VL_ERR_FAILED);
    EXPECT_EQ(length, 0u);
}

TEST(EphemerisRecord, OneRecordRoundTripsInBothOrders)
{
    // Flag 1 is little-endian and 0 the other order. Prn17 is used for its extreme values, which
    // exercise the sign and top bits of the fields.
    for (uint32_t flag : {0u, 1u}) {
        uint8_t buf[VL_EPHEMERIS_RECORD_SIZE];
        uint32_t cursor = 0;
        const EphemerisData r = Prn17();
        ASSERT_EQ(EphemerisDataWriteToBufEx(buf, sizeof buf, &cursor, &r, &flag), 61);
        EphemerisData back{};
        // The write has moved the cursor past the record, so it must go back to 0 or the read
        // would run off the 61-byte buffer.
        cursor = 0;
        ASSERT_EQ(EphemerisDataReadFromBufEx(buf, sizeof buf, &cursor, &back, &flag), 61);
        EXPECT_TRUE(SameRecord(back, r)) << flag;
    }
    // Field order: PRN, health, IODE, then toe high byte last (little-endian).
    uint8_t buf[VL_EPHEMERIS_RECORD_SIZE];
    uint32_t cursor = 0;
    const uint32_t le = 1;
    const EphemerisData r = Prn5();
    EphemerisDataWriteToBufEx(buf, sizeof buf, &cursor, &r, &le);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(buf[2], 77);
    // 7200 is 0x1C20, so byte 3 is 0x20 and byte 4 is 0x1C. Together with af2 in byte 60, the last
    // one, this fixes both ends of the record.
    EXPECT_EQ(buf[3], 7200 & 0xFF);
    EXPECT_EQ(buf[4], 7200 >> 8);
    EXPECT_EQ(buf[60], 3);
}

// ---- Files from outside are checked ----

struct BadFileCase {
    // One damaged file, the format it is loaded as and the exact status expected, so a file
    // refused for the wrong reason also fails.
    const char* fixture;
    VlAidingLoadFormat format;
    int32_t expected;
};

// Adds the parameter to the file fixture, so each bad file runs as a test of its own with the same
// path handling.
class EphemerisBadFiles : public EphemerisFiles, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(EphemerisBadFiles, AreRefusedAndLeaveTheCollectionAsItWas)
{
    Put(GetParam().fixture);
    VlAgpsEphemerisCollection c = Sentinel();
    EXPECT_EQ(VlAidingEphemerisLoad(&c, kPath, GetParam().format), GetParam().expected);
    EXPECT_TRUE(SameCollection(c, Sentinel()));
}

// The statuses separate three kinds of damage: too few bytes give VL_ERR_FAILED, a count or PRN
// out of range VL_ERR_RANGE, and an unrecognised header VL_ERR_BINARY_HEADER.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, EphemerisBadFiles,
    ::testing::Values(BadFileCase{"ephemeris_truncated.vl", VL_AIDING_FORMAT_VL_BINARY, VL_ERR_FAILED},
                      BadFileCase{"ephemeris_bad_count.vl", VL_AIDING_FORMAT_VL_BINARY, VL_ERR_RANGE},
                      BadFileCase{"ephemeris_bad_prn.vl", VL_AIDING_FORMAT_VL_BINARY, VL_ERR_RANGE},
                      BadFileCase{"ionosphere_bad_magic.vl", VL_AIDING_FORMAT_VL_BINARY, VL_ERR_BINARY_HEADER},
                      BadFileCase{"ephemeris_raw_prn40.bin", VL_AIDING_FORMAT_RAW_BINARY, VL_ERR_RANGE},
                      BadFileCase{"ephemeris_raw_truncated.bin", VL_AIDING_FORMAT_RAW_BINARY, VL_ERR_FAILED}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) {
        std::string name = info.param.fixture;
        // Test names may hold only letters, digits and underscores, so "ephemeris_bad_prn.vl"
        // becomes "ephemeris_bad_prn_vl". Names must also be unique, so a fixture listed twice
        // would need something more in its name. The cast is there because isalnum is undefined
        // for negative char values.
        for (char& ch : name) {
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(EphemerisImage, DamagedImagesAreRefusedAndLeaveTheCollectionAsItWas)
{
    const std::string good = VlAidingFixture("ephemeris_le.vl");
    const std::string cases[] = {
        good.substr(0, 1000),                     // truncated
        VlAidingFixture("ephemeris_bad_prn.vl"),  // PRN 40 in a slot
        VlAidingFixture("ephemeris_bad_count.vl"),
        "XX" + good.substr(2),  // not a header
    };
    for (const std::string& image : cases) {
        VlAgpsEphemerisCollection c = Sentinel();
        // Accepts any negative status, since the four cases fail for different reasons; what they
        // share is that the collection stays as it was.
        EXPECT_LT(VlAidingEphemerisLoadVlBinaryFromBuf(&c, Bytes(image), image.size()), 0);
        EXPECT_TRUE(SameCollection(c, Sentinel()));
    }
    // Claiming fewer bytes than are there is a truncated image too.
    VlAgpsEphemerisCollection c = Sentinel();
    // One byte short of 2030. The memory behind the pointer is complete, so only the size argument
    // can cause the refusal.
    EXPECT_EQ(VlAidingEphemerisLoadVlBinaryFromBuf(&c, Bytes(good), 2029), VL_ERR_FAILED);
    EXPECT_TRUE(SameCollection(c, Sentinel()));
}

TEST_F(EphemerisFiles, MissingFileGivesAnEmptyCollection)
{
    for (VlAidingLoadFormat format : {VL_AIDING_FORMAT_VL_BINARY, VL_AIDING_FORMAT_RAW_BINARY}) {
        // Nothing is put at the path here. Unlike a damaged file, an absent one must clear the
        // sentinel and still report an error, so callers cannot read the error as "collection
        // kept".
        VlAgpsEphemerisCollection c = Sentinel();
        EXPECT_EQ(VlAidingEphemerisLoad(&c, kPath, format), VL_ERR_FILE_NOT_FOUND);
        const VlAgpsEphemerisCollection empty{};
        EXPECT_TRUE(SameCollection(c, empty));
    }
}

TEST_F(EphemerisFiles, TextAndUnknownFormatsAreRefusedWithoutTouchingTheCollection)
{
    // A good file is in place, so each refusal must come from the format. Had the file been
    // missing, an attempted load would have emptied the collection and the sentinel check would
    // fail.
    Put("ephemeris_le.vl");
    VlAgpsEphemerisCollection c = Sentinel();
    EXPECT_EQ(VlAidingEphemerisLoad(&c, kPath, VL_AIDING_FORMAT_TEXT), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(VlAidingEphemerisLoad(&c, kPath, VL_AIDING_FORMAT_SEM), VL_ERR_ARGUMENT);
    EXPECT_TRUE(SameCollection(c, Sentinel()));
    EXPECT_EQ(VlAidingEphemerisSave(&c, kPath, VL_AIDING_FORMAT_TEXT), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(VlAidingEphemerisLoad(nullptr, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingEphemerisLoad(&c, nullptr, VL_AIDING_FORMAT_VL_BINARY), VL_ERR_ARGUMENT);
}

TEST_F(EphemerisFiles, SavingOverAnOldFileReplacesItWhole)
{
    Put("ephemeris_raw.bin");  // longer garbage for the own format
    const VlAgpsEphemerisCollection c = GoldenCollection();
    ASSERT_EQ(VlAidingEphemerisSaveVlBinary(&c, kPath), VL_OK);
    EXPECT_EQ(Saved(), VlAidingFixture("ephemeris_le.vl"));
}

// ---- Engineering units ----

class EngineTimeAt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Week 2190 is sent as 2190 - 2 x 1024 = 142, and only an engine time near it lets the
        // reader pick the right full week. 518400 s is six whole days into the week.
        AgpsTime t{};
        VlTimeSet(&t, 2190, 518400, 0);  // 2022-01-01, the day of the broadcast file
        ASSERT_EQ(VlTimeSystemSet(&t, 0), VL_OK);
    }
    // Without the reset, later tests would inherit week 2190 and could widen weeks they should
    // not.
    void TearDown() override { VlTimeResetState(); }
};

using EphemerisEngineering = EngineTimeAt;

TEST_F(EphemerisEngineering, WrongLengthConvertsNothing)
{
    uint8_t src[VL_EPHEMERIS_ENGINEERING_SIZE] = {};
    EphemerisData r = Prn5();
    // 191 is one byte short of the 192 required. The record must keep its old value, so the length
    // has to be checked before the first field is written.
    EXPECT_EQ(VlDmbEphemerisReadFromBuf(src, 191, &r), VL_ERR_AIDING_LENGTH);
    EXPECT_TRUE(SameRecord(r, Prn5()));
}

TEST_F(EphemerisEngineering, IodeIodcMismatchOrPrnZeroFillsTheRecordAndAnswersMinusOne)
{
    VlRinexNavRecord rinex;
    rinex.prn = 7;
    rinex.week = 2190;
    rinex.iode = 5;
    // Differs from the IODE of 5, which is the only thing wrong with this record. The checks after
    // the call show that VL_ERR_ARGUMENT does not mean an untouched output: callers must go by the
    // status, not by the record looking filled.
    rinex.iodc = 6;
    rinex.sqrtA = 5153.7;
    uint8_t src[VL_EPHEMERIS_ENGINEERING_SIZE];
    VlRinexToEngineeringRecord(rinex, src);
    EphemerisData r{};
    EXPECT_EQ(VlDmbEphemerisReadFromBuf(src, sizeof src, &r), VL_ERR_ARGUMENT);
    EXPECT_EQ(V(r.prn), 7);
    EXPECT_EQ(V(r.iode), 5);
    EXPECT_NE(V(r.sqrtA), 0u);

    // IODE and IODC now agree, so PRN 0 alone must cause the second refusal. Restoring PRN 7 then
    // gives VL_OK, which shows that nothing else was wrong.
    rinex.iodc = 5;
    rinex.prn = 0;
    VlRinexToEngineeringRecord(rinex, src);
    EXPECT_EQ(VlDmbEphemerisReadFromBuf(src, sizeof src, &r), VL_ERR_ARGUMENT);
    rinex.prn = 7;
    VlRinexToEngineeringRecord(rinex, src);
    EXPECT_EQ(VlDmbEphemerisReadFromBuf(src, sizeof src, &r), VL_OK);
}

// A PRN no slot can hold is refused where it is read, not left to the
// collection's Set; the record is filled all the same.
TEST_F(EphemerisEngineering, PrnOutsideOneToThirtyTwoIsRefusedWhereItIsRead)
{
    VlRinexNavRecord rinex;
    rinex.week = 2190;
    rinex.iode = rinex.iodc = 9;
    rinex.sqrtA = 5153.7;
    uint8_t src[VL_EPHEMERIS_ENGINEERING_SIZE];
    struct Case {
        int16_t prn;
        int32_t expected;
    };
    // 1 and 32 are the accepted ends and 33 the first value beyond. 288 is 256 + 32, so its low
    // byte is a valid 32: testing the PRN after cutting it to 8 bits would let it through.
    for (const Case& c : {Case{1, VL_OK}, Case{32, VL_OK}, Case{33, VL_ERR_ARGUMENT}, Case{40, VL_ERR_ARGUMENT},
                          Case{255, VL_ERR_ARGUMENT}, Case{288, VL_ERR_ARGUMENT}, Case{-5, VL_ERR_ARGUMENT}}) {
        rinex.prn = c.prn;
        VlRinexToEngineeringRecord(rinex, src);
        // the PRN field is a signed 16-bit word: write it whole
        src[0] = static_cast<uint8_t>(static_cast<uint16_t>(c.prn) & 0xFF);
        // High byte second, as the record is little-endian: -5 is 0xFFFB and goes out as FB FF.
        src[1] = static_cast<uint8_t>(static_cast<uint16_t>(c.prn) >> 8);
        EphemerisData r{};
        EXPECT_EQ(VlDmbEphemerisReadFromBuf(src, sizeof src, &r), c.expected) << "PRN " << c.prn;
        EXPECT_EQ(V(r.iode), 9) << "PRN " << c.prn;  // filled in every case
        EXPECT_NE(V(r.sqrtA), 0u) << "PRN " << c.prn;
    }
}

TEST_F(EphemerisEngineering, TenBitWeekBecomesTheNearestFullWeekNotWeekPlus1024)
{
    VlRinexNavRecord rinex;
    rinex.prn = 3;
    rinex.week = 2190;  // sent as 142
    uint8_t src[VL_EPHEMERIS_ENGINEERING_SIZE];
    VlRinexToEngineeringRecord(rinex, src);
    EphemerisData r{};
    ASSERT_EQ(VlDmbEphemerisReadFromBuf(src, sizeof src, &r), VL_OK);
    // 142 + 2 x 1024 = 2190 is the candidate nearest the engine time; adding 1024 just once would
    // give 1166.
    EXPECT_EQ(V(r.week), 2190);
}

TEST_F(EphemerisEngineering, OutOfRangeValuesSaturateInsteadOfWrapping)
{
    VlRinexNavRecord rinex;
    rinex.prn = 3;
    rinex.week = 2190;
    // 5000 x 32 = 160000, far above 32767. Wrapped to 16 bits it would be a plausible but wrong
    // 28928.
    rinex.crc = 5000.0;  // x 32 does not fit 16 bits
    rinex.af2 = -1.0;    // far beyond 8 bits of 2^-55
    rinex.e = -0.5;      // unsigned field
    rinex.m0 = std::nan("");
    uint8_t src[VL_EPHEMERIS_ENGINEERING_SIZE];
    VlRinexToEngineeringRecord(rinex, src);
    EphemerisData r{};
    // Clamping is not reported: the call answers VL_OK, so a caller cannot tell from the status
    // that a value was limited.
    ASSERT_EQ(VlDmbEphemerisReadFromBuf(src, sizeof src, &r), VL_OK);
    EXPECT_EQ(V(r.crc), 32767);
    EXPECT_EQ(V(r.af2), -128);
    EXPECT_EQ(V(r.e), 0u);
    // NaN has no nearest limit, so it is stored as 0 instead of going through an undefined
    // conversion to integer.
    EXPECT_EQ(V(r.m0), 0);
}

// The real broadcast file: every field within one unit of its scale factor.
TEST_F(EphemerisEngineering, RealBroadcastEphemeridesKeepEveryFieldWithinOneUnit)
{
    const std::string path = VlTestSharedFile("data/brdc0010.22n");
    if (path.empty()) FAIL() << "shared broadcast file absent";
    VlRinexNavHeader header;
    std::vector<VlRinexNavRecord> records;
    ASSERT_TRUE(VlRinexNavRead(path, &header, &records));
    // Guards against a parser that returns almost nothing, which would let the loop below pass
    // with hardly a check.
    ASSERT_GT(records.size(), 100u);

    // The packed angles are in semicircles and the file's in radians, so the angle scales below
    // are multiplied by pi. It must be this rounded value, the one the interface defines.
    const double pi = 3.1415926535898;  // GPS value of pi (IS-GPS-200)
    VlAgpsEphemerisCollection coll{};
    const AgpsTime caller{.week = 2190, .seconds = 518400, .nanoseconds = 0};
    for (const VlRinexNavRecord& rinex : records) {
        SCOPED_TRACE("PRN " + std::to_string(rinex.prn) + " toe " + std::to_string(rinex.toe));
        uint8_t src[VL_EPHEMERIS_ENGINEERING_SIZE];
        VlRinexToEngineeringRecord(rinex, src);
        EphemerisData r{};
        ASSERT_EQ(VlDmbEphemerisReadFromBuf(src, sizeof src, &r), VL_OK);
        // One unit of the field's scale, and a little for the decimal divisors.
        auto near = [](double packed, double scale, double value) {
            // A whole unit rather than half leaves room for truncation as well as rounding. For
            // crc the unit is 2^-5 = 0.03125 m, so a packed -1234 stands for -38.5625 m and may
            // differ from the file by that much.
            return std::fabs(packed * scale - value) <= scale * 1.0001;
        };
        EXPECT_EQ(V(r.prn), rinex.prn);
        EXPECT_EQ(V(r.week), static_cast<uint16_t>(rinex.week));
        EXPECT_EQ(V(r.iode), static_cast<uint8_t>(rinex.iode));
        EXPECT_EQ(V(r.health), static_cast<uint8_t>(rinex.health));
        EXPECT_TRUE(near(r.toe, 16.0, rinex.toe));
        EXPECT_TRUE(near(r.toc, 16.0, rinex.TocSecondsOfWeek()));
        EXPECT_TRUE(near(r.crc, 0x1p-5, rinex.crc));
        EXPECT_TRUE(near(r.crs, 0x1p-5, rinex.crs));
        EXPECT_TRUE(near(r.cic, 0x1p-29, rinex.cic));
        EXPECT_TRUE(near(r.cis, 0x1p-29, rinex.cis));
        EXPECT_TRUE(near(r.cuc, 0x1p-29, rinex.cuc));
        EXPECT_TRUE(near(r.cus, 0x1p-29, rinex.cus));
        EXPECT_TRUE(near(r.e, 0x1p-33, rinex.e));
        EXPECT_TRUE(near(r.sqrtA, 0x1p-19, rinex.sqrtA));
        // Angles from here to idot use the pi factor; tgd and the clock terms after them are in
        // seconds and do not.
        EXPECT_TRUE(near(r.m0, 0x1p-31 * pi, rinex.m0));
        EXPECT_TRUE(near(r.omega0, 0x1p-31 * pi, rinex.omega0));
        EXPECT_TRUE(near(r.i0, 0x1p-31 * pi, rinex.i0));
        EXPECT_TRUE(near(r.omega, 0x1p-31 * pi, rinex.omega));
        EXPECT_TRUE(near(r.deltaN, 0x1p-43 * pi, rinex.deltaN));
        EXPECT_TRUE(near(r.omegaDot, 0x1p-43 * pi, rinex.omegaDot));
        EXPECT_TRUE(near(r.idot, 0x1p-43 * pi, rinex.idot));
        EXPECT_TRUE(near(r.tgd, 0x1p-31, rinex.tgd));
        EXPECT_TRUE(near(r.af0, 0x1p-31, rinex.af0));
        EXPECT_TRUE(near(r.af1, 0x1p-43, rinex.af1));
        EXPECT_TRUE(near(r.af2, 0x1p-55, rinex.af2));

        uint8_t changed = 0;
        // The collection keeps one record per PRN, so later ephemerides of a satellite replace
        // earlier ones as the loop goes on.
        ASSERT_EQ(VlAidingEphemerisSet(&coll, 2, &r, &caller, 14400, &changed), VL_OK);
        EXPECT_EQ(changed, 1);
        // A healthy record is stored byte for byte. An unhealthy one takes the caller's week and
        // toe (518400 / 16 = 32400), so it may differ from r.
        EXPECT_TRUE(SameRecord(coll.records[rinex.prn], r) || r.health != 0);
    }
    EXPECT_GE(coll.count, 25);
}

// ---- Manager callbacks ----

TEST(EphemerisSet, UnhealthyRecordTakesTheCallersWeekAndToeSoItExpiresFromThen)
{
    VlAgpsEphemerisCollection coll{};
    EphemerisData r = Prn17();  // health 1
    // 100000 is a multiple of 16, so the stored toe of 6250 stands for exactly the caller's second
    // and the ages below are not shifted by rounding.
    const AgpsTime caller{.week = 2200, .seconds = 100000, .nanoseconds = 0};
    uint8_t changed = 0;
    ASSERT_EQ(VlAidingEphemerisSet(&coll, 2, &r, &caller, 14400, &changed), VL_OK);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(V(coll.records[17].week), 2200);
    EXPECT_EQ(V(coll.records[17].toe), 100000 / 16);
    EXPECT_EQ(V(coll.count), 0);  // not usable

    // With a count of 0 IsExpired reports every satellite without looking at the slots, which
    // would hide the age being tested.
    coll.count = 1;  // so that IsExpired looks at the records
    uint32_t expired = 0;
    AgpsTime now = caller;
    // Age 14000 s is inside the period of 14400. The further 1000 s below bring it to 15000 and
    // set bit 16, which stands for PRN 17: bit n is PRN n + 1.
    now.seconds += 14000;
    ASSERT_EQ(VlAidingEphemerisIsExpired(&coll, &now, 14400, 1u << 16, &expired), VL_OK);
    EXPECT_EQ(expired, 0u);
    now.seconds += 1000;
    ASSERT_EQ(VlAidingEphemerisIsExpired(&coll, &now, 14400, 1u << 16, &expired), VL_OK);
    EXPECT_EQ(expired, 1u << 16);
}

// An answer that arrives before the engine knows the time (the stored file
// read back at start-up) leaves the unhealthy record timed as it was: timed
// from week 0 it would be due for renewal at once.
TEST(EphemerisSet, UnhealthyRecordKeepsItsOwnTimeWhileTheCallersIsNotSet)
{
    VlAgpsEphemerisCollection coll{};
    const EphemerisData r = Prn17();  // health 1, week 2189, toe 7425 (118800 s)
    const AgpsTime unset{};
    uint8_t changed = 0;
    ASSERT_EQ(VlAidingEphemerisSet(&coll, 2, &r, &unset, 14400, &changed), VL_OK);
    EXPECT_EQ(changed, 1);
    // The whole record must match, so neither week 2189 nor toe 7425 has been replaced by the
    // unset time.
    EXPECT_TRUE(SameRecord(coll.records[17], r));
    // 7200 s after its toe it is not yet due; one second later it is.
    uint32_t required = 0;
    AgpsTime now{.week = 2189, .seconds = 118800 + 7200, .nanoseconds = 0};
    // The count is 0 here, as the only record is unhealthy, yet the slot's own age decides.
    // IsRequired does not fall back to reporting everything the way IsExpired does.
    ASSERT_EQ(VlAidingEphemerisIsRequired(&coll, &now, 7200, 1u << 16, &required), VL_OK);
    EXPECT_EQ(required, 0u);
    now.seconds += 1;
    ASSERT_EQ(VlAidingEphemerisIsRequired(&coll, &now, 7200, 1u << 16, &required), VL_OK);
    EXPECT_EQ(required, 1u << 16);
}

TEST(EphemerisSet, RefusedRecordsAndKinds)
{
    VlAgpsEphemerisCollection coll = Sentinel();
    const AgpsTime caller{.week = 2200, .seconds = 0, .nanoseconds = 0};
    // Starts at 1 so that a refusal has to clear it; left alone, it would tell the manager that
    // something was stored.
    uint8_t changed = 1;

    VlAgpsEphemerisCollection source{};
    source.records[3] = Prn5();
    // PRN 40 fits no slot, wherever the record sits in the source.
    source.records[3].prn = 40;
    EXPECT_EQ(VlAidingEphemerisSet(&coll, 1, &source, &caller, 0, &changed), VL_ERR_AIDING_REFUSED);
    EXPECT_EQ(changed, 0);

    EphemerisData noWeek = Prn5();
    noWeek.week = 0;
    EXPECT_EQ(VlAidingEphemerisSet(&coll, 2, &noWeek, &caller, 0, &changed), VL_ERR_AIDING_REFUSED);

    // An empty source is not an error: the answer is VL_OK with nothing changed, and it must not
    // wipe what the collection holds.
    const VlAgpsEphemerisCollection empty{};
    EXPECT_EQ(VlAidingEphemerisSet(&coll, 1, &empty, &caller, 0, &changed), VL_OK);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(VlAidingEphemerisSet(&coll, 3, &empty, &caller, 0, &changed), VL_ERR_NOT_SUPPORTED);
    // Checked once after all four calls, so it covers the refusals, the empty source and the
    // unknown kind together.
    EXPECT_TRUE(SameCollection(coll, Sentinel()));
}

TEST(EphemerisSet, WholeCollectionIsStoredByPrnAndRecounted)
{
    VlAgpsEphemerisCollection coll{};
    const VlAgpsEphemerisCollection source = GoldenCollection();
    const AgpsTime caller{.week = 2190, .seconds = 0, .nanoseconds = 0};
    uint8_t changed = 0;
    ASSERT_EQ(VlAidingEphemerisSet(&coll, 1, &source, &caller, 0, &changed), VL_OK);
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(SameRecord(coll.records[5], Prn5()));
    // Only the PRN is compared, because record 17 is unhealthy and has taken the caller's week and
    // toe.
    EXPECT_EQ(V(coll.records[17].prn), 17);
    EXPECT_EQ(V(coll.count), 1);
}

TEST_F(EngineTimeAt, DecodersTenBitWeekIsStoredAsAFullWeek)
{
    VlAgpsEphemerisCollection coll{};
    EphemerisData r = Prn5();
    // Gives 142. Set widens it against the engine time from the fixture, so the stored record
    // differs from the one passed in by its week.
    r.week = 2190 % 1024;  // as the subframe merger writes it
    const AgpsTime caller{.week = 2190, .seconds = 0, .nanoseconds = 0};
    uint8_t changed = 0;
    ASSERT_EQ(VlAidingEphemerisSet(&coll, 2, &r, &caller, 0, &changed), VL_OK);
    EXPECT_EQ(V(coll.records[5].week), 2190);
}

TEST(EphemerisGetTime, GivesTheOldestUsableRecordAcrossWeeks)
{
    VlAgpsEphemerisCollection coll{};
    coll.records[2] = Prn5();
    coll.records[2].prn = 2;
    coll.records[2].week = 2200;
    coll.records[2].toe = 100;
    coll.records[4] = Prn5();
    coll.records[4].prn = 4;
    // Comparing toe alone would pick PRN 2 with 100. The week has to be compared first, which
    // makes PRN 4 the older one.
    coll.records[4].week = 2199;  // older, though its toe is larger
    coll.records[4].toe = 30000;
    coll.records[6] = Prn17();  // unhealthy and oldest: not counted
    coll.records[6].prn = 6;
    coll.records[6].week = 2100;
    AgpsTime t{};
    ASSERT_EQ(VlAidingEphemerisGetTime(&coll, &t), VL_OK);
    EXPECT_EQ(t.week, 2199);
    EXPECT_EQ(t.seconds, 30000u * 16u);

    const VlAgpsEphemerisCollection empty{};
    // The callback takes a plain void*, so the const has to be cast away. With no usable record
    // the call still succeeds, and the zero time is what tells the caller there is none.
    ASSERT_EQ(VlAidingEphemerisGetTime(const_cast<VlAgpsEphemerisCollection*>(&empty), &t), VL_OK);
    EXPECT_EQ(VlTimeIsZERO(&t), 1);
    EXPECT_EQ(VlAidingEphemerisGetTime(nullptr, &t), VL_ERR_ARGUMENT);
}

TEST(EphemerisExpiry, EmptyCollectionReportsEverySatellite)
{
    VlAgpsEphemerisCollection coll{};
    const AgpsTime now{.week = 2190, .seconds = 0, .nanoseconds = 0};
    uint32_t expired = 0;
    // The mask asks for PRN 1 only, yet all 32 bits come back: with nothing usable the mask is not
    // applied, and callers must expect bits they did not ask for.
    ASSERT_EQ(VlAidingEphemerisIsExpired(&coll, &now, 14400, 1, &expired), VL_OK);
    EXPECT_EQ(expired, 0xFFFFFFFFu);
}

TEST(EphemerisExpiry, UsableCollectionNeverReportsEmptySlotsAndCountsFutureToeAsExpired)
{
    VlAgpsEphemerisCollection coll = GoldenCollection();  // PRN 5 toe 7200 x 16, week 2190
    const AgpsTime now{.week = 2190, .seconds = 7200 * 16, .nanoseconds = 0};
    uint32_t expired = 0;
    // The mask leaves out bit 16 because PRN 17 is a week old: 604800 + 115200 - 118800 = 601200
    // s, well past 14400. PRN 5 has age 0, and the empty slots stay unreported.
    ASSERT_EQ(VlAidingEphemerisIsExpired(&coll, &now, 14400, 0xFFFFFFFFu & ~(1u << 16), &expired), VL_OK);
    EXPECT_EQ(expired, 0u);

    // The toe now lies 604800 s after the current time. Such a record counts as expired rather
    // than as very fresh.
    coll.records[5].week = 2191;  // a week ahead
    ASSERT_EQ(VlAidingEphemerisIsExpired(&coll, &now, 14400, 1u << 4, &expired), VL_OK);
    EXPECT_EQ(expired, 1u << 4);
}

TEST(EphemerisRequired, EmptySlotOrPastTheUpdatePeriod)
{
    VlAgpsEphemerisCollection coll = GoldenCollection();
    AgpsTime now{.week = 2190, .seconds = 7200 * 16 + 7200, .nanoseconds = 0};
    // Starts with stray bits set, so the call must assign its result and not merely add bits to
    // it.
    uint32_t required = 0xFFFF;
    // Bit n stands for PRN n + 1, so bits 4 and 5 select slots 5 and 6.
    const uint32_t mask = (1u << 4) | (1u << 5);  // PRN 5 present, PRN 6 empty
    ASSERT_EQ(VlAidingEphemerisIsRequired(&coll, &now, 7200, mask, &required), VL_OK);
    EXPECT_EQ(required, 1u << 5);  // exactly at the period: not yet
    now.seconds += 1;
    ASSERT_EQ(VlAidingEphemerisIsRequired(&coll, &now, 7200, mask, &required), VL_OK);
    EXPECT_EQ(required, mask);
}

TEST(EphemerisHelpers, ClearInvalidateAndValidity)
{
    VlAgpsEphemerisCollection coll = GoldenCollection();
    // Clearing slot 5 also has to refresh the count: PRN 17 remains but is unhealthy, so nothing
    // usable is left.
    ASSERT_EQ(VlAidingEphemerisClear(&coll, 1u << 4), VL_OK);
    EXPECT_EQ(V(coll.records[5].prn), 0);
    EXPECT_EQ(V(coll.records[17].prn), 17);
    EXPECT_EQ(V(coll.count), 0);

    ASSERT_EQ(VlEphemerisInvalidateSatellites(&coll), VL_OK);
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        // Slot 0 gets PRN 0 and so stays unacceptable; the other slots have valid PRNs and are
        // held back by their health and missing or old week alone.
        EXPECT_EQ(V(coll.records[i].prn), i);
        EXPECT_EQ(V(coll.records[i].health), 1);
    }
    uint8_t valid = 1;
    // A null time and a period of 0 are accepted, so the verdict here rests on the number of
    // usable records and not on their age.
    EXPECT_EQ(VlAidingEphemerisIsValid(&coll, nullptr, 0, &valid), VL_ERR_AIDING_INVALID);
    EXPECT_EQ(valid, 0);
    // Exactly five, the least that counts as valid. Copying Prn5 overwrites the health of 1 set
    // above, while slots 6 to 32 stay unhealthy and do not add to the count.
    for (uint8_t prn = 1; prn <= 5; ++prn) {
        coll.records[prn] = Prn5();
        coll.records[prn].prn = prn;
    }
    EXPECT_EQ(VlAidingEphemerisIsValid(&coll, nullptr, 0, &valid), VL_OK);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(SetEphCollCount(&coll), 5);

    EXPECT_EQ(VlEphemerisCollecationEnableDisable(&coll, 1), VL_OK);
    EXPECT_EQ(V(coll.disabled), 1);
    EphemerisData r = Prn5();
    EXPECT_EQ(CheckEphemerisValidity(&r), 1);
    // The first PRN past the last slot; the record is otherwise the one just accepted, so the PRN
    // alone decides.
    r.prn = 33;
    EXPECT_EQ(CheckEphemerisValidity(&r), 0);
}

}  // namespace
