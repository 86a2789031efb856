/*
 * The tests compare what the almanac readers, writers and manager callbacks produce with golden
 * fixtures and with collections built by hand from the built-in almanac. Two paths are followed:
 * bytes or text through a loader into a collection, and a collection through Set, Save, Load and
 * Set again. A satellite mark is the thread between them, since it travels in a file as health 25
 * and becomes a markMask bit with health 0 once Set has stored the record. Refusal tests start
 * from a recognisable collection and check afterwards whether it was kept, emptied or replaced.
 * Tests that depend on short week numbers need the engine clock pinned first, which their test
 * class does.
 */
#include "engine/aiding/almanac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/aiding/almanac_builtin.h"
#include "engine/aiding/testing/fixtures.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

// The collection of the golden files (see testdata/almanac_fixtures.py): the
// built-in almanac with slot 5 replaced and slot 9 marked (health 25).
AlmanacData Slot5()
{
    // Apart from PRN and health, these values all differ from the built-in slot 5, so a slot
    // wrongly filled from the built-in almanac shows up. Several fields are negative, which makes
    // a reader that loses the sign of a narrow field fail as well.
    return AlmanacData{.prn = 5,
                       .health = 0,
                       .week = 2300,
                       .toa = 100,
                       .e = 12345,
                       .deltaI = -2222,
                       .m0 = 3333333,
                       .sqrtA = 10554000,
                       .omega0 = -4444444,
                       .omegaDot = -700,
                       .omega = 5555555,
                       .af0 = -777,
                       .af1 = -3};
}

// The orbit and clock terms stay those of the built-in record; health, week and toa change. The
// health value is the file form of a mark, which Set later turns into bit 8 of markMask.
AlmanacData Slot9()
{
    AlmanacData r = VlAlmDefined[9];
    r.health = VL_ALMANAC_HEALTH_MARK;
    r.week = 2300;
    r.toa = 100;
    return r;
}

// Only the records and the count are filled; valid, week and markMask stay 0. Tests that load
// through a path which computes the week therefore compare with SameRecords and check the head
// fields one by one. The count of 30 is simply the value stored in the golden file, not the number
// of usable records, which is 29.
VlAgpsAlmanacCollection GoldenCollection()
{
    VlAgpsAlmanacCollection c{};
    memcpy(c.records, VlAlmDefined, sizeof c.records);
    c.records[5] = Slot5();
    c.records[9] = Slot9();
    c.count = 30;
    return c;
}

// Field by field: the record has padding bytes.
bool SameRecord(const AlmanacData& a, const AlmanacData& b)
{
    return a.prn == b.prn && a.health == b.health && a.week == b.week && a.toa == b.toa && a.e == b.e &&
           a.deltaI == b.deltaI && a.m0 == b.m0 && a.sqrtA == b.sqrtA && a.omega0 == b.omega0 &&
           a.omegaDot == b.omegaDot && a.omega == b.omega && a.af0 == b.af0 && a.af1 == b.af1;
}

// The second argument must point to VL_AIDING_SLOT_COUNT records, because the loop has no other
// bound. Slot 0 is compared too, so a collection filled by Set, which leaves slot 0 alone, does
// not match the built-in table here.
bool SameRecords(const VlAgpsAlmanacCollection& a, const AlmanacData* b)
{
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        if (!SameRecord(a.records[i], b[i])) return false;
    }
    return true;
}

bool SameRecords(const VlAgpsAlmanacCollection& a, const VlAgpsAlmanacCollection& b)
{
    return SameRecords(a, b.records);
}

// Compares the four head fields as well as the records, which is what a test needs to claim that a
// refused load changed nothing.
bool SameCollection(const VlAgpsAlmanacCollection& a, const VlAgpsAlmanacCollection& b)
{
    return a.count == b.count && a.valid == b.valid && a.week == b.week && a.markMask == b.markMask &&
           SameRecords(a, b);
}

// Something recognisable, to see that a refused load keeps it.
VlAgpsAlmanacCollection Sentinel()
{
    VlAgpsAlmanacCollection c{};
    c.records[12] = VlAlmDefined[12];
    c.count = 1;
    c.valid = 1;
    c.week = 1817;
    // Satellite masks use bit prn - 1, so PRN 12 gives 1 << 11 = 0x800, in agreement with the one
    // record held.
    c.markMask = 0x800;
    return c;
}

// The pointer belongs to the string: it is good only while the string lives and is not modified,
// so callers pass a named string and not a temporary that ends before the call.
const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

// The loaders take 32-bit lengths, so the cast narrows size_t; the fixtures are far below that
// limit.
uint32_t Size(const std::string& s)
{
    return static_cast<uint32_t>(s.size());
}

AgpsTime Gps(uint16_t week, uint32_t seconds)
{
    return AgpsTime{.week = week, .seconds = seconds, .nanoseconds = 0};
}

constexpr const char* kPath = "/data/vl/online/Almanac.vl";

class AlmanacFiles : public VlAidingFileTest {
protected:
    AlmanacFiles() : VlAidingFileTest(kPath) {}
};

// Text readers widen weeks against the engine clock: pin it to week 2400.
class AlmanacText : public ::testing::Test {
protected:
    // A failed assertion here makes the framework skip the test body, so no test of this class
    // runs against an unpinned clock. With the clock at week 2400, a 10-bit week of 252 could mean
    // 1276, 2300 or 3324, and 2300 is the nearest at 100 weeks away.
    void SetUp() override
    {
        const AgpsTime now = Gps(2400, 0);
        ASSERT_EQ(VlTimeSystemSet(&now, 0), VL_OK);
    }
    // The clock setting is not tied to the test object, so it is undone here; otherwise week 2400
    // would carry over into tests that run later in the same process.
    void TearDown() override { VlTimeResetState(); }
};

// The records of the text fixtures, as raw fields (week 252 + 2048 = 2300,
// toa 147).
VlAgpsAlmanacCollection TextGolden()
{
    // The orbit and clock fields equal those of the built-in records for PRN 2, 17 and 30. Week,
    // toa and the health of PRN 30 differ, so the text readers must scale decimal numbers back to
    // exactly these raw integers. The toa comes from 602112 s / 4096 = 147.
    VlAgpsAlmanacCollection c{};
    c.records[2] = AlmanacData{.prn = 2,
                               .health = 0,
                               .week = 2300,
                               .toa = 147,
                               .e = 29137,
                               .deltaI = -492,
                               .m0 = -2312887,
                               .sqrtA = 10554653,
                               .omega0 = 4459686,
                               .omegaDot = -721,
                               .omega = -6333348,
                               .af0 = 555,
                               .af1 = 1};
    c.records[17] = AlmanacData{.prn = 17,
                                .health = 0,
                                .week = 2300,
                                .toa = 147,
                                .e = 20260,
                                .deltaI = 4665,
                                .m0 = 1891913,
                                .sqrtA = 10554625,
                                .omega0 = 1852495,
                                .omegaDot = -663,
                                .omega = -5571492,
                                .af0 = -143,
                                .af1 = -1};
    c.records[30] = AlmanacData{.prn = 30,
                                .health = 63,
                                .week = 2300,
                                .toa = 147,
                                .e = 2163,
                                .deltaI = 2506,
                                .m0 = -6202995,
                                .sqrtA = 10554546,
                                .omega0 = -3650665,
                                .omegaDot = -732,
                                .omega = -8185686,
                                .af0 = -83,
                                .af1 = -1};
    // Three records are present but PRN 30 has health 63 and is not counted. Two counted records
    // are enough for the valid flag.
    c.count = 2;
    c.valid = 1;
    c.week = 2300;
    return c;
}

// ---- Own binary file ----

TEST_F(AlmanacFiles, OwnBinaryFileInEitherByteOrderLoadsTheGoldenCollection)
{
    // The same call reads both files without being told the byte order, so the reader has to take
    // it from the file header.
    for (const char* fixture : {"almanac_le.vl", "almanac_be.vl"}) {
        Put(fixture);
        VlAgpsAlmanacCollection c{};
        ASSERT_EQ(VlAidingAlmanacLoad(&c, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK) << fixture;
        EXPECT_TRUE(SameRecords(c, GoldenCollection())) << fixture;
        // The count is taken from the file as stored. It is not recomputed here, unlike in the
        // loader for memory images, which reports 29 for the same bytes. With 30, the slots looked
        // at for the week are 0 to 29, and slot 29 holds week 1817; the 2300 of slots 5 and 9
        // comes earlier and is passed over.
        EXPECT_EQ(c.count, 30) << fixture;
        // The week of the last usable record among the first count slots.
        EXPECT_EQ(c.week, 1817) << fixture;
        // The mark comes back only through Set.
        EXPECT_EQ(c.markMask, 0u) << fixture;
        // A loader hands the health value through untouched. A caller that used the loaded
        // collection without Set would see satellite 9 as unhealthy.
        EXPECT_EQ(c.records[9].health, VL_ALMANAC_HEALTH_MARK) << fixture;
    }
}

// The markMask is 0 here, so slot 9 reaches the file through its own health of 25. Comparing all
// bytes pins the layout: 16 header bytes, one count byte, then 33 records of 37 bytes, 1238 in
// total, in little-endian order.
TEST_F(AlmanacFiles, OwnBinarySaveWritesTheGoldenLittleEndianFile)
{
    const VlAgpsAlmanacCollection c = GoldenCollection();
    ASSERT_EQ(VlAidingAlmanacSave(&c, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK);
    EXPECT_EQ(Saved(), VlAidingFixture("almanac_le.vl"));
}

TEST_F(AlmanacFiles, MarkedSatelliteIsSavedWithHealthMarkAndRestoredBySet)
{
    Put("almanac_le.vl");
    VlAgpsAlmanacCollection loaded{};
    ASSERT_EQ(VlAidingAlmanacLoadVlBinary(&loaded, kPath), VL_OK);
    VlAgpsAlmanacCollection held{};
    uint8_t changed = 0;
    // The second argument tells Set what the source pointer is: 1 for a whole collection, 2 for a
    // single record. A wrong pair would make it read the source as the wrong type.
    ASSERT_EQ(VlAidingAlmanacSet(&held, 1, &loaded, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(held.records[9].health, 0);
    // Bits 7 and 8 stand for PRN 8 and PRN 9. Both came from the file with health 25, and Set
    // moved that into the mask and left health 0.
    EXPECT_EQ(held.markMask, (1u << 7) | (1u << 8));  // the built-in PRN 8 is marked too

    // Saved again: health 25 for the marked satellite, byte for byte the file.
    held.count = 30;
    ASSERT_EQ(VlAidingAlmanacSaveVlBinary(&held, kPath), VL_OK);
    const std::string saved = Saved();
    const std::string golden = VlAidingFixture("almanac_le.vl");
    ASSERT_EQ(saved.size(), golden.size());
    // Slot 0 is not stored by Set; everything from slot 1 on is.
    constexpr size_t kSlot1 = 16 + 1 + VL_ALMANAC_RECORD_SIZE;
    EXPECT_EQ(saved.substr(kSlot1), golden.substr(kSlot1));

    VlAgpsAlmanacCollection again{};
    ASSERT_EQ(VlAidingAlmanacLoadVlBinary(&again, kPath), VL_OK);
    VlAgpsAlmanacCollection heldAgain{};
    // The second round proves that the mark survives any number of save and load cycles, as long
    // as Set follows the load.
    ASSERT_EQ(VlAidingAlmanacSet(&heldAgain, 1, &again, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(heldAgain.markMask, (1u << 7) | (1u << 8));
}

TEST_F(AlmanacFiles, EmptySlotsOfTheFileComeFromTheBuiltInAlmanac)
{
    Put("almanac_sparse.vl");
    VlAgpsAlmanacCollection c{};
    ASSERT_EQ(VlAidingAlmanacLoadVlBinary(&c, kPath), VL_OK);
    const AlmanacData slot5 = Slot5();
    EXPECT_TRUE(SameRecord(c.records[5], slot5));
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        if (i == 5) continue;
        EXPECT_TRUE(SameRecord(c.records[i], VlAlmDefined[i])) << "slot " << i;
    }
    // Filling the empty slots does not change the count: all 33 slots now hold a record, yet the
    // file's count of 1 stands. Code that wants to know what the file itself supplied can still
    // tell.
    EXPECT_EQ(c.count, 1);
}

TEST_F(AlmanacFiles, FileThatCannotBeOpenedGivesTheBuiltInAlmanacAndTheError)
{
    struct Case {
        const char* fixture;  // null: no file
        int32_t expected;
    };
    // The case without a file has to come first, because Put leaves a file at the path for the
    // following case. A wrong header is treated like a missing file: the error is returned, and
    // the records are usable all the same.
    for (const Case& k : {Case{nullptr, VL_ERR_FILE_NOT_FOUND}, Case{"almanac_bad_header.vl", -20}}) {
        if (k.fixture != nullptr) Put(k.fixture);
        VlAgpsAlmanacCollection c = Sentinel();
        EXPECT_EQ(VlAidingAlmanacLoad(&c, kPath, VL_AIDING_FORMAT_VL_BINARY), k.expected);
        EXPECT_TRUE(SameRecords(c, VlAlmDefined));
        EXPECT_EQ(c.count, 0);  // loaded into an empty collection

        // The direct reader replaces just the records. The general loader begins with an emptied
        // collection, hence the count of 0 above against the 1 kept here.
        VlAgpsAlmanacCollection direct = Sentinel();
        EXPECT_EQ(VlAidingAlmanacLoadVlBinary(&direct, kPath), k.expected);
        EXPECT_TRUE(SameRecords(direct, VlAlmDefined));
        EXPECT_EQ(direct.count, 1);  // the rest of the head stays
        EXPECT_EQ(direct.markMask, 0x800u);
    }
}

// Once the header has been accepted, a fault in the body is handled differently from a failed
// open: no built-in records are put in and the old contents stay. A reader must therefore check
// the whole body before it changes the caller's collection.
TEST_F(AlmanacFiles, DamagedBodyIsRefusedAndLeavesTheCollectionAsItWas)
{
    const std::string golden = VlAidingFixture("almanac_le.vl");
    std::string wrongSlot = golden;
    // A record starts with its PRN byte, so offset 16 + 1 + 6 * 37 = 239 is the PRN of slot 6. The
    // value 7 is a legal PRN, which shows that the reader checks it against the slot and not just
    // against the range.
    wrongSlot[16 + 1 + 6 * VL_ALMANAC_RECORD_SIZE] = 7;  // slot 6 claims PRN 7
    struct Case {
        const char* name;
        std::string bytes;
        int32_t expected;
    };
    // The count case overwrites byte 16 with 0x22 = 34, one more than the 33 slots. Structural
    // faults give VL_ERR_FAILED, while a readable record with an impossible PRN gives
    // VL_ERR_RANGE.
    const Case cases[] = {
        {"truncated", VlAidingFixture("almanac_truncated.vl"), VL_ERR_FAILED},
        {"header only", golden.substr(0, 16), VL_ERR_FAILED},
        {"PRN 40", VlAidingFixture("almanac_bad_prn.vl"), VL_ERR_RANGE},
        {"PRN in the wrong slot", wrongSlot, VL_ERR_RANGE},
        {"count 34", golden.substr(0, 16) + std::string(1, '\x22') + golden.substr(17), VL_ERR_FAILED},
    };
    for (const Case& k : cases) {
        PutBytes(k.bytes);
        VlAgpsAlmanacCollection c = Sentinel();
        EXPECT_EQ(VlAidingAlmanacLoad(&c, kPath, VL_AIDING_FORMAT_VL_BINARY), k.expected) << k.name;
        EXPECT_TRUE(SameCollection(c, Sentinel())) << k.name;
        // The same collection is used for the second call, which is sound because the check before
        // it has shown that the first call left it alone.
        EXPECT_EQ(VlAidingAlmanacLoadVlBinary(&c, kPath), k.expected) << k.name;
        EXPECT_TRUE(SameCollection(c, Sentinel())) << k.name;
    }
}

TEST_F(AlmanacFiles, OwnBinaryReaderAcceptsAnyTag)
{
    std::string bytes = VlAidingFixture("almanac_le.vl");
    // The tag occupies bytes 4 to 7 of the header. The replacement has the same length, so nothing
    // after it moves.
    bytes.replace(4, 4, "EPHE");
    PutBytes(bytes);
    VlAgpsAlmanacCollection c{};
    ASSERT_EQ(VlAidingAlmanacLoadVlBinary(&c, kPath), VL_OK);
    EXPECT_TRUE(SameRecords(c, GoldenCollection()));
}

// ---- Raw binary file ----

VlAgpsAlmanacCollection RawGolden()
{
    VlAgpsAlmanacCollection c = GoldenCollection();
    for (AlmanacData& r : c.records) r.week = 2300;  // the file's week
    c.week = 2300;
    return c;
}

TEST_F(AlmanacFiles, RawFileLoadsTheGoldenCollectionWithTheFileWeek)
{
    Put("almanac_raw.bin");
    VlAgpsAlmanacCollection c{};
    ASSERT_EQ(VlAidingAlmanacLoad(&c, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_OK);
    EXPECT_TRUE(SameCollection(c, RawGolden()));
}

// The writer has one week to store and takes it from the collection head, not from the records.
// Here both are 2300, so the golden file is met exactly.
TEST_F(AlmanacFiles, RawSaveWritesTheLayoutTheReaderReads)
{
    const VlAgpsAlmanacCollection c = RawGolden();
    ASSERT_EQ(VlAidingAlmanacSave(&c, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_OK);
    EXPECT_EQ(Saved(), VlAidingFixture("almanac_raw.bin"));
}

TEST_F(AlmanacFiles, DamagedRawFileIsRefusedAndLeavesTheCollectionAsItWas)
{
    const std::string golden = VlAidingFixture("almanac_raw.bin");
    std::string prn40 = golden;
    // The raw head is 13 bytes long and each record begins with its PRN, so this byte is the PRN
    // of slot 7.
    prn40[13 + 7 * VL_ALMANAC_RAW_RECORD_SIZE] = 40;
    struct Case {
        const char* name;
        std::string bytes;
        int32_t expected;
    };
    // The short record lacks just its last byte, and the head is cut at 10 of its 13 bytes. Both
    // must be noticed before anything is stored, since the collection is expected to be unchanged.
    const Case cases[] = {
        {"count 34", VlAidingFixture("almanac_bad_count.bin"), VL_ERR_FAILED},
        {"short record", golden.substr(0, golden.size() - 1), VL_ERR_FAILED},
        {"head only", golden.substr(0, 10), VL_ERR_FAILED},
        {"PRN 40", prn40, VL_ERR_RANGE},
    };
    for (const Case& k : cases) {
        PutBytes(k.bytes);
        VlAgpsAlmanacCollection c = Sentinel();
        EXPECT_EQ(VlAidingAlmanacLoad(&c, kPath, VL_AIDING_FORMAT_RAW_BINARY), k.expected) << k.name;
        EXPECT_TRUE(SameCollection(c, Sentinel())) << k.name;
    }
}

// The raw format has no built-in fallback. The old contents are gone as well, so after this error
// the caller holds an empty collection, whereas a damaged raw file would have left the old one in
// place.
TEST_F(AlmanacFiles, MissingRawFileGivesTheOpenErrorAndAnEmptyCollection)
{
    VlAgpsAlmanacCollection c = Sentinel();
    EXPECT_EQ(VlAidingAlmanacLoad(&c, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_ERR_FILE_NOT_FOUND);
    EXPECT_TRUE(SameCollection(c, VlAgpsAlmanacCollection{}));
}

// ---- Every format back and forth ----

// What Set leaves: marks restored, counts recomputed.
VlAgpsAlmanacCollection HeldCollection()
{
    VlAgpsAlmanacCollection source = GoldenCollection();
    VlAgpsAlmanacCollection held{};
    uint8_t changed = 0;
    // EXPECT is used because the fatal ASSERT macros return without a value and cannot stand in a
    // function that returns a collection.
    EXPECT_EQ(VlAidingAlmanacSet(&held, 1, &source, nullptr, 0, &changed), VL_OK);
    return held;
}

// Each round goes from the held collection to a file, back into a loaded collection and through
// Set into a third one. The last step is needed for a fair comparison, since the file form of a
// marked record has health 25 where the held form has health 0.
TEST_F(AlmanacFiles, EveryFileFormatReadsBackWhatItWrote)
{
    const VlAgpsAlmanacCollection held = HeldCollection();
    for (uint32_t fileType : {VL_AIDING_FILE_VL, VL_AIDING_FILE_VL_Z, VL_AIDING_FILE_BINARY, VL_AIDING_FILE_BIN_Z}) {
        VlAidingLoadFormat format{};
        ASSERT_EQ(VlAidingConvertFileType(fileType, &format), VL_OK);
        ASSERT_EQ(VlAidingAlmanacSave(&held, kPath, format), VL_OK) << fileType;
        VlAgpsAlmanacCollection loaded{};
        ASSERT_EQ(VlAidingAlmanacLoad(&loaded, kPath, format), VL_OK) << fileType;
        VlAgpsAlmanacCollection back{};
        uint8_t changed = 0;
        ASSERT_EQ(VlAidingAlmanacSet(&back, 1, &loaded, nullptr, 0, &changed), VL_OK);
        // Starts at 1 because Set does not store slot 0.
        for (uint32_t prn = 1; prn <= VL_GPS_MAX_PRN; ++prn) {
            AlmanacData expected = held.records[prn];
            // The raw layout has one week for the whole file and no marks.
            if (format == VL_AIDING_FORMAT_RAW_BINARY) expected.week = held.week;
            EXPECT_TRUE(SameRecord(back.records[prn], expected)) << fileType << " PRN " << prn;
        }
        if (format == VL_AIDING_FORMAT_VL_BINARY) {
            EXPECT_EQ(back.markMask, held.markMask);
        }
        EXPECT_EQ(loaded.count, held.count) << fileType;
    }
}

// Callers can tell two kinds of refusal apart: the text format is known but not supported for
// files, while SEM, YUMA, an empty path and null pointers count as bad arguments. The single
// comparison at the end covers every call made with this collection.
TEST_F(AlmanacFiles, TextAndUnknownFormatsAreRefusedWithoutTouchingTheCollection)
{
    VlAgpsAlmanacCollection c = Sentinel();
    EXPECT_EQ(VlAidingAlmanacLoad(&c, kPath, VL_AIDING_FORMAT_TEXT), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(VlAidingAlmanacSave(&c, kPath, VL_AIDING_FORMAT_TEXT), VL_ERR_NOT_SUPPORTED);
    // SEM and YUMA are read from memory only.
    EXPECT_EQ(VlAidingAlmanacLoad(&c, kPath, VL_AIDING_FORMAT_SEM), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingAlmanacLoad(&c, kPath, VL_AIDING_FORMAT_YUMA), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingAlmanacLoad(&c, "", VL_AIDING_FORMAT_VL_BINARY), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingAlmanacLoad(nullptr, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingAlmanacSave(&c, nullptr, VL_AIDING_FORMAT_VL_BINARY), VL_ERR_ARGUMENT);
    EXPECT_TRUE(SameCollection(c, Sentinel()));
}

TEST_F(AlmanacFiles, SingleRecordFileFunctionsUseTheHeaderOrder)
{
    VlBinaryDataFile file{};
    file.header.littleEndian = 0;
    ASSERT_EQ(VlBinaryDataFileOpen(&file, kPath, VL_AGPS_TAG_ALMANAC, VL_BINARY_MODE_CREATE), VL_OK);
    // Set on both sides of the open, so that the record writer, which takes the byte order from
    // this header, works in big-endian order whatever the open left in the field.
    file.header.littleEndian = 0;
    AlmanacData r = Slot5();
    // The last argument is the mark mask, and bit 4 is PRN 5. The record in memory keeps health 0
    // while health 25 goes to the file. The result is the number of bytes written, which is 37
    // even for the empty record that follows.
    EXPECT_EQ(AlmanacDataWriteToFileEx(file.file, &r, &file, 1u << 4), 37);
    AlmanacData empty{};
    EXPECT_EQ(AlmanacDataWriteToFileEx(file.file, &empty, &file, 0), 37);
    ASSERT_EQ(VlBinaryDataFileClose(&file), VL_OK);

    VlBinaryDataFile in{};
    ASSERT_EQ(VlBinaryDataFileOpen(&in, kPath, VL_AGPS_TAG_ALMANAC, VL_BINARY_MODE_READ), VL_OK);
    EXPECT_EQ(in.header.littleEndian, 0u);
    AlmanacData back{};
    // The last argument is the slot number. It matters when the stored record is empty, because it
    // then chooses the built-in record to return, as the read for slot 7 shows. A result of 0
    // means that no whole record was left.
    EXPECT_EQ(AlmanacDataReadFromFileEx(in.file, &back, &in, 5), 37);
    r.health = VL_ALMANAC_HEALTH_MARK;  // written for the marked satellite
    EXPECT_TRUE(SameRecord(back, r));
    EXPECT_EQ(AlmanacDataReadFromFileEx(in.file, &back, &in, 7), 37);
    EXPECT_TRUE(SameRecord(back, VlAlmDefined[7]));                   // empty: built-in of the slot
    EXPECT_EQ(AlmanacDataReadFromFileEx(in.file, &back, &in, 8), 0);  // end of file
    VlBinaryDataFileClose(&in);
}

// ---- Memory images ----

TEST(AlmanacImage, SaveWritesTheGoldenImageAndEitherOrderLoadsIt)
{
    const VlAgpsAlmanacCollection c = GoldenCollection();
    uint8_t image[VL_ALMANAC_FILE_SIZE + 8] = {};
    // The length works both ways: on entry it is the room in the buffer, on return the bytes
    // written. The 8 spare bytes show that the returned value is the image size and not the
    // capacity.
    uint32_t length = sizeof image;
    ASSERT_EQ(VlAidingAlmanacSaveVlBinaryToBuf(&c, image, &length), VL_OK);
    ASSERT_EQ(length, VL_ALMANAC_FILE_SIZE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image), length), VlAidingFixture("almanac_le.vl"));

    for (const char* fixture : {"almanac_le.vl", "almanac_be.vl"}) {
        const std::string bytes = VlAidingFixture(fixture);
        // Loading over a filled collection checks that its count and its mark of PRN 12 do not
        // survive an accepted image.
        VlAgpsAlmanacCollection loaded = Sentinel();
        ASSERT_EQ(VlAidingAlmanacLoadFromBuf(&loaded, Bytes(bytes), Size(bytes), VL_AIDING_FORMAT_VL_BINARY), VL_OK);
        EXPECT_TRUE(SameRecords(loaded, c)) << fixture;
        // Of the 32 satellites, PRN 3 (health 255), PRN 8 and PRN 9 (both health 25) are left out,
        // which gives 29. Slot 0 repeats PRN 1 and adds nothing, and the 30 stored in the image is
        // not used.
        EXPECT_EQ(loaded.count, 29) << fixture;  // recounted: slot 9 still holds health 25
        EXPECT_EQ(loaded.markMask, 0u) << fixture;
    }
}

// The memory loader reports what the image holds, with no built-in records in the gaps. The file
// loader fills the same gaps, so the two results for one set of bytes are not interchangeable.
TEST(AlmanacImage, ImageKeepsEmptySlotsEmpty)
{
    const std::string bytes = VlAidingFixture("almanac_sparse.vl");
    VlAgpsAlmanacCollection c{};
    ASSERT_EQ(VlAidingAlmanacLoadVlBinaryFromBuf(&c, Bytes(bytes), Size(bytes)), VL_OK);
    EXPECT_EQ(c.records[0].prn, 0);
    EXPECT_EQ(c.records[6].prn, 0);
    const AlmanacData slot5 = Slot5();
    EXPECT_TRUE(SameRecord(c.records[5], slot5));
    EXPECT_EQ(c.count, 1);
}

// A bad header leaves the collection alone here, in contrast to the file loader, which answers the
// same -20 with the built-in almanac. Ten bytes cannot hold the 16-byte header and give that same
// code.
TEST(AlmanacImage, BadImageIsRefusedAndLeavesTheCollectionAsItWas)
{
    const std::string golden = VlAidingFixture("almanac_le.vl");
    struct Case {
        const char* name;
        std::string bytes;
        int32_t expected;
    };
    const Case cases[] = {
        {"bad header", VlAidingFixture("almanac_bad_header.vl"), -20},
        {"shorter than a header", golden.substr(0, 10), -20},
        {"truncated", VlAidingFixture("almanac_truncated.vl"), VL_ERR_FAILED},
        {"PRN 40", VlAidingFixture("almanac_bad_prn.vl"), VL_ERR_RANGE},
    };
    for (const Case& k : cases) {
        VlAgpsAlmanacCollection c = Sentinel();
        EXPECT_EQ(VlAidingAlmanacLoadFromBuf(&c, Bytes(k.bytes), Size(k.bytes), VL_AIDING_FORMAT_VL_BINARY), k.expected)
            << k.name;
        EXPECT_TRUE(SameCollection(c, Sentinel())) << k.name;
    }
}

TEST(AlmanacImage, SaveRefusesABufferTooSmall)
{
    const VlAgpsAlmanacCollection c = GoldenCollection();
    uint8_t image[VL_ALMANAC_FILE_SIZE] = {};
    uint32_t length = VL_ALMANAC_FILE_SIZE - 1;
    EXPECT_EQ(VlAidingAlmanacSaveVlBinaryToBuf(&c, image, &length), VL_ERR_FAILED);
    // The length is set to 0 on failure, so a caller that goes on to send length bytes sends none.
    EXPECT_EQ(length, 0u);
}

TEST(AlmanacImage, RawImageAndOtherFormatsOfTheMemoryLoader)
{
    const std::string raw = VlAidingFixture("almanac_raw.bin");
    VlAgpsAlmanacCollection c{};
    ASSERT_EQ(VlAidingAlmanacLoadFromBuf(&c, Bytes(raw), Size(raw), VL_AIDING_FORMAT_RAW_BINARY), VL_OK);
    EXPECT_TRUE(SameCollection(c, RawGolden()));

    VlAgpsAlmanacCollection s = Sentinel();
    // The text format is accepted with VL_OK although nothing is loaded, where the file loader
    // refuses it. Success from the memory loader is therefore no proof that the collection was
    // filled.
    EXPECT_EQ(VlAidingAlmanacLoadFromBuf(&s, Bytes(raw), Size(raw), VL_AIDING_FORMAT_TEXT), VL_OK);
    EXPECT_TRUE(SameCollection(s, Sentinel()));  // text: nothing read
    EXPECT_EQ(VlAidingAlmanacLoadFromBuf(&s, Bytes(raw), Size(raw), VL_AIDING_FORMAT_SEM), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingAlmanacLoadFromBuf(&s, nullptr, 0, VL_AIDING_FORMAT_VL_BINARY), VL_ERR_ARGUMENT);
}

TEST(AlmanacImage, RecordCodecMovesThirtySevenBytesInEitherOrder)
{
    const AlmanacData r = Slot5();
    // A flag of 1 selects little-endian order and 0 big-endian. Week 2300 is 0x08FC, so bytes 2
    // and 3 are FC 08 in the first case and 08 FC in the second.
    for (uint32_t flag : {1u, 0u}) {
        uint8_t buf[VL_ALMANAC_RECORD_SIZE] = {};
        uint32_t cursor = 0;
        EXPECT_EQ(AlmanacDataWriteToBufEx(buf, sizeof buf, &cursor, &r, &flag, 0), 37);
        // week at bytes 2..3 in the chosen order
        EXPECT_EQ(flag != 0 ? buf[2] | buf[3] << 8 : buf[3] | buf[2] << 8, 2300);
        // The cursor is shared by writer and reader and moves on with each record, so it has to go
        // back to 0 before the same bytes are read again.
        cursor = 0;
        AlmanacData back{};
        EXPECT_EQ(AlmanacDataReadFromBufEx(buf, sizeof buf, &cursor, &back, &flag), 37);
        EXPECT_TRUE(SameRecord(back, r));
        cursor = 0;
        // One byte too few gives 0, not a partly read record; the bound is checked against the
        // size passed in.
        EXPECT_EQ(AlmanacDataReadFromBufEx(buf, sizeof buf - 1, &cursor, &back, &flag), 0);
    }
}

// ---- SEM and YUMA text ----

TEST_F(AlmanacText, SemTextGivesTheGoldenRecordsWithTheFullWeek)
{
    const std::string text = VlAidingFixture("almanac_sem.txt");
    ASSERT_FALSE(text.empty());
    // The starting collection holds PRN 12, which the text does not contain. A match with the
    // golden collection shows that the reader replaces the contents and does not merge into them.
    VlAgpsAlmanacCollection c = Sentinel();
    ASSERT_EQ(VlAidingAlmanacLoadSemFromBuf(&c, text.data(), Size(text)), VL_OK);
    EXPECT_TRUE(SameCollection(c, TextGolden()));
}

TEST_F(AlmanacText, YumaTextGivesTheGoldenRecordsWithTheFullWeek)
{
    const std::string text = VlAidingFixture("almanac_yuma.txt");
    ASSERT_FALSE(text.empty());
    VlAgpsAlmanacCollection c = Sentinel();
    ASSERT_EQ(VlAidingAlmanacLoadYumaFromBuf(&c, text.data(), Size(text)), VL_OK);
    EXPECT_TRUE(SameCollection(c, TextGolden()));

    // Lines ended by LF alone read the same.
    std::string lf;
    for (char ch : text) {
        if (ch != '\r') lf += ch;
    }
    VlAgpsAlmanacCollection d{};
    ASSERT_EQ(VlAidingAlmanacLoadYumaFromBuf(&d, lf.data(), Size(lf)), VL_OK);
    EXPECT_TRUE(SameCollection(d, TextGolden()));
}

TEST_F(AlmanacText, BroadcastWeekIsWidenedToTheWeekNearestTheEngineClock)
{
    // A fixed +1024 would give week 1276 (2004) for a 2024 almanac.
    const std::string text = "1 X\n252 602112\n2 42 0 0.01 0.005 -2.6E-9 5153.6 0.5 -0.7 -0.2 0.0005 0 0 11\n";
    VlAgpsAlmanacCollection c{};
    ASSERT_EQ(VlAidingAlmanacLoadSemFromBuf(&c, text.data(), Size(text)), VL_OK);
    EXPECT_EQ(c.week, 2300);
    EXPECT_EQ(c.records[2].week, 2300);

    // A week given in full is kept.
    const std::string full = "1 X\n2301 602112\n2 42 0 0.01 0.005 -2.6E-9 5153.6 0.5 -0.7 -0.2 0.0005 0 0 11\n";
    ASSERT_EQ(VlAidingAlmanacLoadSemFromBuf(&c, full.data(), Size(full)), VL_OK);
    EXPECT_EQ(c.records[2].week, 2301);
}

TEST_F(AlmanacText, TenBitWeeksOfBinaryRecordsAndOfSetAreWidenedToo)
{
    // Slot 5 of the image holds week 252 (bytes 2..3 of its record).
    std::string image = VlAidingFixture("almanac_le.vl");
    // Slot 5 begins at 16 + 1 + 5 * 37 = 202 and its week at 204. The stored week 2300 already has
    // 252 as its low byte, so clearing the high byte at 205 is what cuts it down to ten bits.
    const size_t week = 16 + 1 + 5 * VL_ALMANAC_RECORD_SIZE + 2;
    image[week] = static_cast<char>(252);
    image[week + 1] = 0;
    VlAgpsAlmanacCollection c{};
    ASSERT_EQ(VlAidingAlmanacLoadVlBinaryFromBuf(&c, Bytes(image), Size(image)), VL_OK);
    EXPECT_EQ(c.records[5].week, 2300);
    EXPECT_EQ(c.records[1].week, 1817);  // full weeks stay

    VlAgpsAlmanacCollection held{};
    AlmanacData r = VlAlmDefined[4];
    r.week = 252;
    uint8_t changed = 0;
    // A single record carries its own PRN, and Set uses it to pick the slot, here 4. Widening
    // happens before the week is stored, so the head week is the full number too.
    ASSERT_EQ(VlAidingAlmanacSet(&held, 2, &r, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(held.records[4].week, 2300);
    EXPECT_EQ(held.week, 2300);
}

// Week 0 of a stored record means not set: it stays 0, as the ephemeris
// collection keeps it, rather than becoming a real week near the clock.
TEST_F(AlmanacText, StoredWeekZeroStaysZero)
{
    std::string image = VlAidingFixture("almanac_le.vl");
    // Offset 204 is the low byte of the week in slot 5. The loader accepts such a record and keeps
    // it; the refusal comes one step later, when Set is asked to store it.
    const size_t week = 16 + 1 + 5 * VL_ALMANAC_RECORD_SIZE + 2;
    image[week] = 0;
    image[week + 1] = 0;
    VlAgpsAlmanacCollection c{};
    ASSERT_EQ(VlAidingAlmanacLoadVlBinaryFromBuf(&c, Bytes(image), Size(image)), VL_OK);
    EXPECT_EQ(c.records[5].week, 0);
    EXPECT_EQ(c.records[1].week, 1817);
    // and Set refuses it as a record without a week
    uint8_t changed = 0;
    VlAgpsAlmanacCollection held{};
    EXPECT_EQ(VlAidingAlmanacSet(&held, 2, &c.records[5], nullptr, 0, &changed), VL_ERR_AIDING_REFUSED);
    EXPECT_EQ(changed, 0);
}

TEST_F(AlmanacText, EightBitWeekOfTheBroadcastPageIsWidenedBySet)
{
    // The page decoder gives WNa modulo 256: 2400 arrives as 96, which read
    // as a 10-bit week would be 2144, an almanac five years old.
    VlAgpsAlmanacCollection held{};
    AlmanacData r = VlAlmDefined[4];
    r.week = 2400 % 256;
    uint8_t changed = 0;
    ASSERT_EQ(VlAidingAlmanacSet(&held, 2, &r, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(held.records[4].week, 2400);
    EXPECT_EQ(held.week, 2400);
    // A 10-bit week of a recent almanac gives the same full week.
    r.week = 2390 % 1024;
    ASSERT_EQ(VlAidingAlmanacSet(&held, 2, &r, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(held.records[4].week, 2390);
    // Fresh from the page, it is not expired.
    r.week = 2400 % 256;
    r.toa = 0;
    ASSERT_EQ(VlAidingAlmanacSet(&held, 2, &r, nullptr, 0, &changed), VL_OK);
    const AgpsTime now = Gps(2400, 3600);
    uint32_t expired = 0;
    // The limit of 31449600 s is 52 weeks and the record is 3600 s old. Had the week been widened
    // to 2144 it would be 256 weeks old, and the bit for PRN 4 would be set.
    ASSERT_EQ(VlAidingAlmanacIsExpired(&held, &now, 31449600, 1u << 3, &expired), VL_OK);  // PRN 4
    EXPECT_EQ(expired, 0u);
}

TEST_F(AlmanacText, DamagedTextIsRefusedAndLeavesTheCollectionAsItWas)
{
    const std::string sem = VlAidingFixture("almanac_sem.txt");
    const std::string yuma = VlAidingFixture("almanac_yuma.txt");
    const std::string record = "2 42 0 0.01 0.005 -2.6E-9 5153.6 0.5 -0.7 -0.2 0.0005 0 0 11\n";
    std::string yumaBadId = yuma;
    // The replacement has the same length as the text it covers. If the fixture's wording changed,
    // find would return npos and replace would throw, so the test would fail and not quietly run
    // on undamaged text.
    yumaBadId.replace(yumaBadId.find("ID:                         17"), 30, "ID:                         33");
    std::string yumaNoColon = yuma;
    yumaNoColon.replace(yumaNoColon.find("Health:"), 7, "Health ");
    struct Case {
        const char* name;
        bool isSem;
        std::string text;
        int32_t expected;
    };
    // The bad number comes from joining 0.0x1 with the record from its tenth character on, giving
    // 0.0x101. A toa of 1048576 s is 256 units of 4096 s, beyond both the 604800 s of a week and
    // an 8-bit field. Empty text is a failed read, not a bad argument, since its pointer is not
    // null.
    const Case cases[] = {
        {"SEM truncated", true, sem.substr(0, sem.find("\r\n17\r\n")), VL_ERR_FAILED},
        {"SEM empty", true, "", VL_ERR_FAILED},
        {"SEM bad number", true, "1 X\n252 602112\n2 42 0 0.0x1" + record.substr(9), VL_ERR_BAD_NUMBER},
        {"SEM PRN 33", true, "1 X\n252 602112\n33" + record.substr(1), VL_ERR_RANGE},
        {"SEM count 33", true, "33 X\n252 602112\n" + record, VL_ERR_RANGE},
        {"SEM toa beyond a week", true, "1 X\n252 1048576\n" + record, VL_ERR_RANGE},
        {"SEM af1 out of range", true,
         "1 X\n252 602112\n2 42 0 0.01 0.005 -2.6E-9 5153.6 0.5 -0.7 -0.2 0.0005 1 0 11\n", VL_ERR_RANGE},
        {"YUMA truncated", false, yuma.substr(0, yuma.find("Af0(s)")), VL_ERR_FAILED},
        {"YUMA empty", false, "", VL_ERR_FAILED},
        {"YUMA PRN 33", false, yumaBadId, VL_ERR_RANGE},
        {"YUMA line without colon", false, yumaNoColon, VL_ERR_FAILED},
    };
    for (const Case& k : cases) {
        VlAgpsAlmanacCollection c = Sentinel();
        const int32_t r = k.isSem ? VlAidingAlmanacLoadSemFromBuf(&c, k.text.data(), Size(k.text))
                                  : VlAidingAlmanacLoadYumaFromBuf(&c, k.text.data(), Size(k.text));
        EXPECT_EQ(r, k.expected) << k.name;
        EXPECT_TRUE(SameCollection(c, Sentinel())) << k.name;
    }
}

TEST_F(AlmanacText, ReaderStopsAtTheGivenLength)
{
    // The text need not be terminated: the reader never looks past length.
    const std::string text = VlAidingFixture("almanac_sem.txt");
    std::string unterminated = text + "9 9 9 9";
    VlAgpsAlmanacCollection c{};
    // The length passed is that of the proper text, although the buffer goes on with more digits.
    // Without the bound, the last number of the text could run into them.
    ASSERT_EQ(VlAidingAlmanacLoadSemFromBuf(&c, unterminated.data(), Size(text)), VL_OK);
    EXPECT_TRUE(SameCollection(c, TextGolden()));
}

// ---- Manager callbacks ----

TEST(AlmanacCallbacks, SetStoresCheckedRecordsBySlot)
{
    VlAgpsAlmanacCollection c{};
    // Starts at 9 so that the test can tell a value written by Set from one left untouched.
    uint8_t changed = 9;
    AlmanacData r = VlAlmDefined[4];
    EXPECT_EQ(VlAidingAlmanacSet(&c, 2, &r, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(c.records[4].prn, 4);
    EXPECT_EQ(c.count, 1);
    EXPECT_EQ(c.valid, 0);  // one record is not enough
    EXPECT_EQ(c.week, 1817);
    r = VlAlmDefined[6];
    EXPECT_EQ(VlAidingAlmanacSet(&c, 2, &r, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.valid, 1);

    struct Refused {
        uint8_t prn;
        uint16_t week;
    };
    // One case each for a PRN below the range, a PRN above it and a missing week. Each refusal
    // must also write 0 to changed, which still holds 1 from the last successful call when the
    // loop begins.
    for (const Refused& k : {Refused{0, 1817}, Refused{33, 1817}, Refused{7, 0}}) {
        const VlAgpsAlmanacCollection before = c;
        AlmanacData bad = VlAlmDefined[7];
        bad.prn = k.prn;
        bad.week = k.week;
        EXPECT_EQ(VlAidingAlmanacSet(&c, 2, &bad, nullptr, 0, &changed), VL_ERR_AIDING_REFUSED);
        EXPECT_EQ(changed, 0);
        EXPECT_TRUE(SameCollection(c, before));
    }
    // The record is a good one, so the refusal is due to the source kind 3 alone, and it has its
    // own error code.
    EXPECT_EQ(VlAidingAlmanacSet(&c, 3, &r, nullptr, 0, &changed), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(changed, 0);
}

TEST(AlmanacCallbacks, WholeCollectionWithNothingStorableReportsTheLastRefusal)
{
    VlAgpsAlmanacCollection c{};
    VlAgpsAlmanacCollection source{};
    uint8_t changed = 0;
    // Empty slots are skipped without being treated as refusals, so an empty source succeeds and
    // changes nothing. An error comes back when there was something to store and none of it was
    // accepted.
    EXPECT_EQ(VlAidingAlmanacSet(&c, 1, &source, nullptr, 0, &changed), VL_OK);  // nothing non-empty
    EXPECT_EQ(changed, 0);
    source.records[3] = VlAlmDefined[3];
    source.records[3].week = 0;
    EXPECT_EQ(VlAidingAlmanacSet(&c, 1, &source, nullptr, 0, &changed), VL_ERR_AIDING_REFUSED);
    EXPECT_EQ(changed, 0);
}

TEST(AlmanacCallbacks, MarkedRecordIsRequiredRightAfterItsUpdate)
{
    VlAgpsAlmanacCollection c{};
    uint8_t changed = 0;
    AlmanacData r = VlAlmDefined[8];  // health 25
    ASSERT_EQ(VlAidingAlmanacSet(&c, 2, &r, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(c.records[8].health, 0);
    EXPECT_EQ(c.markMask, 1u << 7);
    // Toa counts in units of 4096 s, so this is one second after the time of the record. Age
    // cannot be the reason for the request: the limit of 1814400 s is three weeks, and the mark
    // alone sets the bit.
    const AgpsTime justAfter = Gps(1818, 15 * 4096 + 1);
    uint32_t required = 0;
    EXPECT_EQ(VlAidingAlmanacIsRequired(&c, &justAfter, 1814400, 1u << 7, &required), VL_OK);
    EXPECT_EQ(required, 1u << 7);
    uint32_t expired = 0;
    EXPECT_EQ(VlAidingAlmanacIsExpired(&c, &justAfter, 31449600, 1u << 7, &expired), VL_OK);
    EXPECT_EQ(expired, 0u);  // usable meanwhile

    // Stored again with a plain health: the mark goes.
    r.health = 0;
    ASSERT_EQ(VlAidingAlmanacSet(&c, 2, &r, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(c.markMask, 0u);
    EXPECT_EQ(VlAidingAlmanacIsRequired(&c, &justAfter, 1814400, 1u << 7, &required), VL_OK);
    EXPECT_EQ(required, 0u);
}

TEST(AlmanacCallbacks, RequiredAndExpiredFollowEmptinessHealthAndAge)
{
    VlAgpsAlmanacCollection c{};
    uint8_t changed = 0;
    VlAgpsAlmanacCollection builtIn{};
    memcpy(builtIn.records, VlAlmDefined, sizeof builtIn.records);
    ASSERT_EQ(VlAidingAlmanacSet(&c, 1, &builtIn, nullptr, 0, &changed), VL_OK);
    // Clearing works on a mask with bit prn - 1, so bit 9 empties slot 10 after the whole table
    // has been stored.
    ASSERT_EQ(VlAidingAlmanacClear(&c, 1u << 9), VL_OK);  // PRN 10 empty

    const uint32_t prn1 = 1u << 0, prn3 = 1u << 2, prn10 = 1u << 9;
    const uint32_t mask = prn1 | prn3 | prn10;
    const uint32_t period = 1000;  // s
    const uint32_t prn1Time = 144 * 4096;
    struct Case {
        uint32_t seconds;  // of week 1817
        uint32_t required;
        uint32_t expired;
    };
    // PRN 3: unhealthy (expired, not required while young); PRN 10: empty.
    const Case cases[] = {
        {prn1Time + period, prn10, prn3 | prn10},  // exactly at the limit: not past
        {prn1Time + period + 1, prn1 | prn10, prn1 | prn3 | prn10},
    };
    for (const Case& k : cases) {
        const AgpsTime now = Gps(1817, k.seconds);
        uint32_t required = 0, expired = 0;
        EXPECT_EQ(VlAidingAlmanacIsRequired(&c, &now, period, mask, &required), VL_OK);
        EXPECT_EQ(VlAidingAlmanacIsExpired(&c, &now, period, mask, &expired), VL_OK);
        EXPECT_EQ(required, k.required) << k.seconds;
        EXPECT_EQ(expired, k.expired) << k.seconds;
    }
    uint32_t expired = 7;
    const AgpsTime now = Gps(2400, 0);
    // With no satellite asked for, the output is still written, so the 7 it started with becomes
    // 0.
    EXPECT_EQ(VlAidingAlmanacIsExpired(&c, &now, period, 0, &expired), VL_OK);
    EXPECT_EQ(expired, 0u);
}

TEST(AlmanacCallbacks, ClearEmptiesTheSatellitesAndTheValidFlagButKeepsTheCount)
{
    VlAgpsAlmanacCollection c{};
    uint8_t changed = 0;
    VlAgpsAlmanacCollection builtIn{};
    memcpy(builtIn.records, VlAlmDefined, sizeof builtIn.records);
    ASSERT_EQ(VlAidingAlmanacSet(&c, 1, &builtIn, nullptr, 0, &changed), VL_OK);
    const uint8_t count = c.count;
    ASSERT_EQ(c.valid, 1);
    ASSERT_EQ(c.markMask, 1u << 7);
    // The valid flag drops although 30 satellites remain, and the count still includes what was
    // removed, so neither says how many records are left after a clear. The mark of PRN 8 goes
    // with its record and cannot stick to a later one in the same slot.
    EXPECT_EQ(VlAidingAlmanacClear(&c, (1u << 2) | (1u << 7)), VL_OK);
    EXPECT_EQ(c.records[3].prn, 0);
    EXPECT_EQ(c.records[8].prn, 0);
    EXPECT_EQ(c.valid, 0);
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.markMask, 0u);
}

TEST(AlmanacCallbacks, TimeOfTheSetIsTheOldestRecord)
{
    VlAgpsAlmanacCollection c{};
    AgpsTime t{};
    EXPECT_EQ(VlAidingAlmanacGetTime(&c, &t), VL_OK);
    // An empty collection is not an error: the call succeeds with a zero time, which callers have
    // to test for.
    EXPECT_EQ(VlTimeIsZERO(&t), 1);  // nothing held

    // A later week with a small toa first, then an earlier week with a large
    // toa: the earlier week is the older record.
    c.records[3] = VlAlmDefined[3];    // 1818, toa 15
    c.records[20] = VlAlmDefined[20];  // 1817, toa 144
    c.records[25] = VlAlmDefined[25];
    c.records[25].week = 1819;
    c.records[25].toa = 1;
    // The records were put in place directly and the count is still 0, so the answer has to come
    // from the slots themselves. Week is compared before toa: 1817 with toa 144 is older than 1819
    // with toa 1, although its seconds of week are the largest.
    EXPECT_EQ(VlAidingAlmanacGetTime(&c, &t), VL_OK);
    EXPECT_EQ(t.week, 1817);
    EXPECT_EQ(t.seconds, 144u * 4096u);
}

TEST(AlmanacCallbacks, MissingBufferIsAnErrorNotAReport)
{
    // The built-in almanac's manager entry has no buffer.
    AgpsTime t{};
    const AgpsTime now = Gps(2400, 0);
    uint32_t out = 5;
    uint8_t changed = 0;
    const AlmanacData r = VlAlmDefined[1];
    // Just the return codes are checked. A caller must look at them before it uses an output, or a
    // failed query could pass for a report that nothing is needed.
    EXPECT_EQ(VlAidingAlmanacGetTime(nullptr, &t), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingAlmanacSet(nullptr, 2, &r, nullptr, 0, &changed), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingAlmanacClear(nullptr, 1), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingAlmanacIsRequired(nullptr, &now, 1, 1, &out), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingAlmanacIsExpired(nullptr, &now, 1, 1, &out), VL_ERR_ARGUMENT);
}

TEST(AlmanacCallbacks, ValidityCheckAndInvalidation)
{
    VlAgpsAlmanacCollection c{};
    uint8_t valid = 9;
    // With a count of 0 there is nothing to examine, and the result is both an error code and a
    // cleared flag.
    EXPECT_EQ(VlAidingAlmanacIsValid(&c, nullptr, 0, &valid), -20);
    EXPECT_EQ(valid, 0);

    c.count = 3;
    c.records[0] = VlAlmDefined[0];
    c.records[1] = VlAlmDefined[1];
    c.records[1].week = 0;  // not counted, emptied
    c.records[2] = VlAlmDefined[2];
    // The check changes the collection: of the first three slots it empties slot 1, whose week is
    // 0, and the two records left in slots 0 and 2 make the set valid.
    EXPECT_EQ(VlAidingAlmanacIsValid(&c, nullptr, 0, &valid), VL_OK);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(c.records[1].prn, 0);

    // The slots are not zeroed. Each gets its own index as PRN and a health of 1, so an
    // invalidated satellite reads as present but unhealthy, where a cleared one reads as empty.
    EXPECT_EQ(VlAlmanacInvalidateSatellites(&c), VL_OK);
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        EXPECT_EQ(c.records[i].prn, i);
        EXPECT_EQ(c.records[i].health, 1);
    }
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(c.valid, 0);
}

TEST(AlmanacBuiltIn, HoldsThePublishedRecords)
{
    EXPECT_TRUE(SameRecord(VlAlmDefined[0], VlAlmDefined[1]));
    for (uint32_t i = 1; i < VL_AIDING_SLOT_COUNT; ++i) {
        EXPECT_EQ(VlAlmDefined[i].prn, i);
        const bool odd = i == 3 || i == 8;
        EXPECT_EQ(VlAlmDefined[i].week, odd ? 1818 : 1817) << i;
        EXPECT_EQ(VlAlmDefined[i].toa, odd ? 15 : 144) << i;
        // A sqrtA at or below this threshold would make a built-in record look empty, and these
        // records are the ones used to fill empty slots.
        EXPECT_GT(VlAlmDefined[i].sqrtA, VL_ALMANAC_EMPTY_SQRTA) << i;
    }
    // The remaining checks pick single values, among them the two unhealthy records other tests
    // count on and the e of 45586, which would turn negative if the field were read as signed
    // 16-bit.
    EXPECT_EQ(VlAlmDefined[3].health, 255);
    EXPECT_EQ(VlAlmDefined[8].health, VL_ALMANAC_HEALTH_MARK);
    EXPECT_EQ(VlAlmDefined[32].af1, 2);
    EXPECT_EQ(VlAlmDefined[21].e, 45586);
    EXPECT_EQ(VlAlmDefined[13].sqrtA, 10559218u);
}

}  // namespace
