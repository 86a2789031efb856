/*
 * Checks the TLM collection from its byte layout up to its use by the aiding data manager. File
 * and image tests decode fixtures, compare them with one expected collection and compare saved
 * bytes with the little-endian fixture. The damage tests load into a recognisable collection and
 * expect it back unchanged. The callback tests then call set, clear and the age checks directly on
 * a local collection, and the last test runs them through a real manager, with static assertions
 * tying their signatures to its callback types.
 */
#include "engine/aiding/tlm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "engine/aiding/adm.h"
#include "engine/aiding/testing/fixtures.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

// The collection of the golden files (see testdata/collection_fixtures.py).
VlAgpsTlmCollection Golden()
{
    // The valid flag stays 0 because neither file nor image carries it, so a load into a zeroed
    // collection must compare equal.
    VlAgpsTlmCollection c{};
    c.count = 2;
    c.records[0] = TlmData{.prn = 1, .state = 1, .tlmWord = 0x22C000A5, .time = {2190, 345600, 125000000}};
    c.records[6] = TlmData{.prn = 7, .state = 1, .tlmWord = 0x22C00F0F, .time = {2190, 345606, 0}};
    // State 0 keeps this record out of the count of 2, yet it must survive a load and a save. It
    // sits in the last slot and in the last nanosecond of its week, the upper ends of the ranges.
    c.records[32] = TlmData{.prn = 33, .state = 0, .tlmWord = 0x12345678, .time = {2189, 604799, 999999999}};
    return c;
}

// Count, flag and a slot that is empty in Golden are all set, so a failed load that replaces any
// part of the collection shows up in Same.
VlAgpsTlmCollection Sentinel()
{
    VlAgpsTlmCollection c{};
    c.count = 1;
    c.valid = 1;
    c.records[11] = TlmData{.prn = 12, .state = 1, .tlmWord = 0x22C00001, .time = {2100, 60, 0}};
    return c;
}

// Field by field: the records have padding.
bool Same(const VlAgpsTlmCollection& a, const VlAgpsTlmCollection& b)
{
    if (a.count != b.count || a.valid != b.valid) return false;
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        const TlmData& x = a.records[i];
        const TlmData& y = b.records[i];
        if (x.prn != y.prn || x.state != y.state || x.tlmWord != y.tlmWord || x.time.week != y.time.week ||
            x.time.seconds != y.time.seconds || x.time.nanoseconds != y.time.nanoseconds) {
            return false;
        }
    }
    return true;
}

const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

constexpr const char* kPath = "/data/vl/online/TLM.vl";

// The base class gets the path once, so Put places each fixture where the loads and saves under
// test look for it.
class TlmFiles : public VlAidingFileTest {
protected:
    TlmFiles() : VlAidingFileTest(kPath) {}
};

TEST_F(TlmFiles, LoadsEitherByteOrderAndSavesTheGoldenFile)
{
    for (const char* fixture : {"tlm_le.vl", "tlm_be.vl"}) {
        Put(fixture);
        VlAgpsTlmCollection c{};
        ASSERT_EQ(VlAidingTlmLoad(&c, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK) << fixture;
        EXPECT_TRUE(Same(c, Golden())) << fixture;
    }
    // Saving writes little-endian only, so the result is compared with the little-endian fixture
    // although both byte orders were loaded above.
    const VlAgpsTlmCollection c = Golden();
    ASSERT_EQ(VlAidingTlmSave(&c, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK);
    std::string saved;
    ASSERT_TRUE(DeviceRoot().ReadFile(kPath, &saved));
    EXPECT_EQ(saved.size(), VL_TLM_FILE_SIZE);
    EXPECT_EQ(saved, VlAidingFixture("tlm_le.vl"));
}

TEST_F(TlmFiles, FileLoadKeepsTheValidFlagAndTheStoredCount)
{
    Put("tlm_le.vl");
    VlAgpsTlmCollection c{};
    // Set beforehand because the file load starts from the caller's collection: the flag must
    // outlive the load, while the count of 2 comes from the file.
    c.valid = 1;
    ASSERT_EQ(VlAidingTlmLoadVlBinary(&c, kPath), VL_OK);
    EXPECT_EQ(c.valid, 1);
    EXPECT_EQ(c.count, 2);
}

TEST_F(TlmFiles, DamagedFilesLeaveTheCollectionAsItWas)
{
    for (const char* fixture : {"tlm_truncated.vl", "tlm_bad_prn.vl", "ionosphere_bad_magic.vl"}) {
        Put(fixture);
        VlAgpsTlmCollection c = Sentinel();
        EXPECT_LT(VlAidingTlmLoad(&c, kPath, VL_AIDING_FORMAT_VL_BINARY), 0) << fixture;
        EXPECT_TRUE(Same(c, Sentinel())) << fixture;
    }
    std::string badCount = VlAidingFixture("tlm_le.vl");
    // Byte 16 is the first one after the 16-byte header, the count; 34 is one more than the 33
    // slots. The records themselves stay good, so only the count check can refuse the file.
    badCount[16] = 34;
    ASSERT_TRUE(DeviceRoot().WriteFile(kPath, badCount));
    VlAgpsTlmCollection c = Sentinel();
    EXPECT_EQ(VlAidingTlmLoad(&c, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_ERR_RANGE);
    EXPECT_TRUE(Same(c, Sentinel()));
}

TEST_F(TlmFiles, OnlyTheOwnFormatWithAPath)
{
    VlAgpsTlmCollection c = Sentinel();
    EXPECT_EQ(VlAidingTlmLoad(&c, "", VL_AIDING_FORMAT_VL_BINARY), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingTlmLoad(&c, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingTlmSave(&c, kPath, VL_AIDING_FORMAT_TEXT), VL_ERR_ARGUMENT);
    // The refused save must return before it opens anything, so no file may have appeared.
    EXPECT_FALSE(DeviceRoot().Exists(kPath));
}

// The fixture differs from the big-endian file: only its TLM word follows the header's order.
// Swapping the time fields as well would give wrong weeks and seconds.
TEST(TlmImage, TimeFieldsStayLittleEndianBehindABigEndianHeader)
{
    const std::string image = VlAidingFixture("tlm_image_be.vl");
    VlAgpsTlmCollection c{};
    ASSERT_EQ(VlAidingTlmLoadVlBinaryFromBuf(&c, Bytes(image), image.size()), VL_OK);
    EXPECT_TRUE(Same(c, Golden()));

    // With a little-endian header both layouts are the same bytes, so the file fixture serves as
    // an image too, and the saved image must equal it.
    const std::string le = VlAidingFixture("tlm_le.vl");
    ASSERT_EQ(VlAidingTlmLoadVlBinaryFromBuf(&c, Bytes(le), le.size()), VL_OK);
    EXPECT_TRUE(Same(c, Golden()));
    uint8_t buffer[VL_TLM_FILE_SIZE];
    uint32_t length = sizeof buffer;
    ASSERT_EQ(VlAidingTlmSaveVlBinaryToBuf(&c, buffer, &length), VL_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), le);
}

TEST(TlmImage, DamagedImagesLeaveTheCollectionAsItWas)
{
    const std::string good = VlAidingFixture("tlm_le.vl");
    // Cutting at 300 bytes leaves 283 after header and count, which is 17 whole records and part
    // of the next, so decoding fails after many slots were already filled in the local copy.
    for (const std::string& image : {good.substr(0, 300), VlAidingFixture("tlm_bad_prn.vl"), "XX" + good.substr(2)}) {
        VlAgpsTlmCollection c = Sentinel();
        EXPECT_LT(VlAidingTlmLoadVlBinaryFromBuf(&c, Bytes(image), image.size()), 0);
        EXPECT_TRUE(Same(c, Sentinel()));
    }
}

TEST(TlmSet, RecordForPrnOneLandsInSlotZeroAndIsTestedByMaskBitZero)
{
    VlAgpsTlmCollection c{};
    const TlmData r{.prn = 1, .state = 1, .tlmWord = 0x22C00000, .time = {2190, 1000, 0}};
    uint8_t changed = 0;
    ASSERT_EQ(VlAidingTlmSet(&c, 2, &r, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(c.records[0].prn, 1);
    EXPECT_EQ(c.count, 1);
    EXPECT_EQ(c.valid, 0);  // two valid records are needed

    // 1900 - 1000 gives an age of 900 s, exactly the period, which is not yet due; one second more
    // makes it 901 and sets the bit.
    AgpsTime now{.week = 2190, .seconds = 1000 + 900, .nanoseconds = 0};
    uint32_t required = 0;
    ASSERT_EQ(VlAidingTlmIsRequired(&c, &now, 900, 0x3, &required), VL_OK);
    EXPECT_EQ(required, 0x2u);  // PRN 2 has no record; PRN 1 exactly at the period
    now.seconds += 1;
    ASSERT_EQ(VlAidingTlmIsExpired(&c, &now, 900, 0x1, &required), VL_OK);
    EXPECT_EQ(required, 0x1u);
}

TEST(TlmSet, ValidFlagOnceTwoRecordsAreValidAndRefusedPrns)
{
    VlAgpsTlmCollection source{};
    source.records[2] = TlmData{.prn = 3, .state = 1, .tlmWord = 1, .time = {2190, 0, 0}};
    source.records[4] = TlmData{.prn = 5, .state = 1, .tlmWord = 2, .time = {2190, 0, 0}};
    // PRN 40 is out of range and is skipped without failing the call, as the two good records were
    // stored. The source's own count is left at 0 to show that it is not consulted.
    source.records[5] = TlmData{.prn = 40, .state = 1, .tlmWord = 3, .time = {2190, 0, 0}};
    VlAgpsTlmCollection c{};
    uint8_t changed = 0;
    ASSERT_EQ(VlAidingTlmSet(&c, 1, &source, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.valid, 1);

    const TlmData bad{.prn = 34, .state = 1, .tlmWord = 0, .time = {}};
    // The variable still holds 1 from the call before, so the 0 expected next proves that a
    // refused set resets it.
    EXPECT_EQ(VlAidingTlmSet(&c, 2, &bad, nullptr, 0, &changed), VL_ERR_AIDING_REFUSED);
    EXPECT_EQ(changed, 0);
    const VlAgpsTlmCollection empty{};
    EXPECT_EQ(VlAidingTlmSet(&c, 1, &empty, nullptr, 0, &changed), VL_ERR_AIDING_REFUSED);
    EXPECT_EQ(VlAidingTlmSet(&c, 9, &empty, nullptr, 0, &changed), VL_ERR_NOT_SUPPORTED);
    // Starts from non-zero fields so that the callback has to overwrite them.
    AgpsTime t{.week = 5, .seconds = 5, .nanoseconds = 5};
    ASSERT_EQ(VlAidingTlmGetTime(&c, &t), VL_OK);
    EXPECT_EQ(VlTimeIsZERO(&t), 1);
}

TEST(TlmClear, EmptiesOnlyTheChosenSatellites)
{
    VlAgpsTlmCollection c = Golden();
    ASSERT_EQ(VlAidingTlmClear(&c, 1u << 6), VL_OK);  // PRN 7
    EXPECT_EQ(c.records[6].prn, 0);
    EXPECT_EQ(c.records[6].state, 0);
    EXPECT_EQ(c.records[0].prn, 1);
    EXPECT_EQ(c.records[0].state, 1);
    EXPECT_EQ(c.count, 1);
    // The count reaches 0 although a 32-bit mask has no bit for PRN 33: that record has state 0
    // and was never counted.
    ASSERT_EQ(VlAidingTlmClear(&c, 0xFFFFFFFFu), VL_OK);
    EXPECT_EQ(c.records[0].prn, 0);
    EXPECT_EQ(c.count, 0);
}

TEST(TlmValidity, DropsOldRecordsAndInvalidates)
{
    VlAgpsTlmCollection c = Golden();
    // PRN 1 was seen at 345600.125 and is 15.875 s old, beyond the 12 s allowed; PRN 7 is 10 s old
    // and stays. PRN 33 fails on its state, whatever its age.
    const AgpsTime now{.week = 2190, .seconds = 345606 + 10, .nanoseconds = 0};
    uint8_t valid = 0;
    ASSERT_EQ(VlAidingTlmIsValid(&c, &now, 12, &valid), VL_OK);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(c.records[0].prn, 0);  // 16 s old
    EXPECT_EQ(c.records[6].prn, 7);
    // Runs on the collection already thinned out above: PRN 7 is the only record left, and at 10 s
    // it fails a period of 1 s.
    EXPECT_EQ(VlAidingTlmIsValid(&c, &now, 1, &valid), VL_ERR_TLM_NONE_VALID);
    EXPECT_EQ(valid, 0);

    c = Golden();
    ASSERT_EQ(VlTlmInvalidateSatellites(&c), VL_OK);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(c.records[0].state, 0);
}

}  // namespace

namespace {

// A changed parameter list in tlm.h or in the manager stops the build here, next to the names
// concerned. The two age checks share one callback type.
static_assert(std::is_same_v<decltype(&VlAidingTlmGetTime), VlAdmGetTimeFn>);
static_assert(std::is_same_v<decltype(&VlAidingTlmSet), VlAdmSetFn>);
static_assert(std::is_same_v<decltype(&VlAidingTlmClear), VlAdmClearFn>);
static_assert(std::is_same_v<decltype(&VlAidingTlmIsRequired), VlAdmCheckFn>);
static_assert(std::is_same_v<decltype(&VlAidingTlmIsExpired), VlAdmCheckFn>);

// Two keys for the same data: registration and periods use the entry number, the calls that set,
// clear and query use the bit.
constexpr uint32_t kTlmBit = 1024;
constexpr uint32_t kTlmEntry = 11;

TEST(TlmThroughTheManager, ClearingOneSatelliteKeepsTheOthersWords)
{
    auto adm = std::make_unique<VlAdm>();
    ASSERT_EQ(AdmInit(adm.get()), VL_OK);
    ASSERT_EQ(VlAdmSet(adm.get(), kTlmEntry, "TLM", sizeof(VlAgpsTlmCollection), VlAidingTlmGetTime, VlAidingTlmSet,
                       VlAidingTlmClear, VlAidingTlmIsRequired, VlAidingTlmIsExpired, nullptr),
              VL_OK);
    ASSERT_EQ(
        VlAdmPeriodsSet(adm.get(), kTlmEntry, VLAGPS_DEFAULT_TLM_EXPIRATION_PERIOD, VLAGPS_DEFAULT_TLM_UPDATE_PERIOD,
                        VLAGPS_DEFAULT_TLM_PENDING_REQUEST_PERIOD, VLAGPS_DEFAULT_TLM_REFRESH_PERIOD),
        VL_OK);
    ASSERT_EQ(AdmSetDataTypesAllowed(adm.get(), kTlmBit), VL_OK);
    const VlAgpsTlmCollection source = Golden();
    const VlAidingPayload payload{.kind = 1, .pSource = &source};
    const AgpsTime now{.week = 2190, .seconds = 345610, .nanoseconds = 0};
    uint8_t changed = 0;
    ASSERT_EQ(AdmSetData(adm.get(), kTlmBit, 0, &payload, &now, &changed), VL_OK);
    EXPECT_EQ(changed, 1);

    ASSERT_EQ(AdmClearData(adm.get(), kTlmBit, 1u << 6), VL_OK);  // PRN 7 only
    void* pData = nullptr;
    ASSERT_EQ(AdmGetDataPtr(adm.get(), kTlmBit, &pData), VL_OK);
    // This is the manager's own collection, filled through the set callback, so it shows what the
    // clear did there and not in the source.
    const auto* pColl = static_cast<const VlAgpsTlmCollection*>(pData);
    EXPECT_EQ(pColl->records[6].prn, 0);
    EXPECT_EQ(pColl->records[0].prn, 1);
    EXPECT_EQ(pColl->count, 1);

    // The manager answers with the data type's bit, not with satellites: 0 while PRN 1's word is
    // young enough, kTlmBit once the cleared PRN 7 is asked for.
    uint32_t required = 0;
    ASSERT_EQ(AdmIsUpdateRequired(adm.get(), kTlmBit, &now, &required, 1u << 0), VL_OK);
    EXPECT_EQ(required, 0u);  // PRN 1's word is 10 s old
    ASSERT_EQ(AdmIsUpdateRequired(adm.get(), kTlmBit, &now, &required, 1u << 6), VL_OK);
    EXPECT_EQ(required, kTlmBit);
    EXPECT_EQ(AdmDestroy(adm.get()), VL_OK);
}

}  // namespace
