/*
 * Checks the navigation bits set against golden fixture bytes and against sets built in memory.
 * Golden holds the content that the fixtures must decode to, Sentinel a different set that a
 * refused load must leave alone, and Same compares two sets. The file tests put a fixture at one
 * device path, load it, save it back to the same path and compare the bytes; the image test does
 * the same through a buffer. The remaining tests drive the manager callbacks on a local set and
 * follow its time, satellite mask and subframe bytes through set, queries and clear.
 */
#include "engine/aiding/gps_bits.h"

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

// The callbacks fit the manager's slots.
static_assert(std::is_same_v<decltype(&VlAidingBitsGetTime), VlAdmGetTimeFn>);
static_assert(std::is_same_v<decltype(&VlAidingBitsSet), VlAdmSetFn>);
static_assert(std::is_same_v<decltype(&VlAidingBitsClear), VlAdmClearFn>);
static_assert(std::is_same_v<decltype(&VlAidingBitsIsRequired), VlAdmCheckFn>);
static_assert(std::is_same_v<decltype(&VlAidingBitsIsExpired), VlAdmCheckFn>);

// The set of the golden files (see testdata/collection_fixtures.py).
VlGpsBits Golden()
{
    VlGpsBits b{};
    b.time = AgpsTime{.week = 2190, .seconds = 432000, .nanoseconds = 500};
    // Bit PRN - 1: PRN 3 sits at bit 2 and PRN 32 at bit 31, the top of the mask.
    b.satelliteMask = (1u << 2) | (1u << 31);
    for (uint32_t prn : {3u, 32u}) {
        for (uint32_t sub = 0; sub < 3; ++sub) {
            for (uint32_t i = 0; i < 30; ++i) {
                // The sum is cut to a byte: PRN 3, sub 2, byte 29 gives 21 + 62 + 87 = 170, while
                // PRN 32 at the same place gives 373, stored as 117. Satellite, subframe and
                // position all shift the pattern, so exchanged blocks do not compare equal.
                b.subframes[prn][sub][i] = static_cast<uint8_t>(prn * 7 + sub * 31 + i * 3);
            }
        }
    }
    return b;
}

// Differs from Golden in the week, seconds, nanoseconds, mask and blocks, so a refused load that
// had written even one of them would show up in Same.
VlGpsBits Sentinel()
{
    VlGpsBits b{};
    b.time = AgpsTime{.week = 2000, .seconds = 1, .nanoseconds = 0};
    b.satelliteMask = 1u << 9;
    memset(b.subframes[10], 0x5A, sizeof b.subframes[10]);
    return b;
}

// Field by field: the set has padding.
bool Same(const VlGpsBits& a, const VlGpsBits& b)
{
    return a.time.week == b.time.week && a.time.seconds == b.time.seconds && a.time.nanoseconds == b.time.nanoseconds &&
           a.satelliteMask == b.satelliteMask && memcmp(a.subframes, b.subframes, sizeof a.subframes) == 0;
}

const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

constexpr const char* kPath = "/data/vl/online/Bits.vl";

class BitsFiles : public VlAidingFileTest {
protected:
    BitsFiles() : VlAidingFileTest(kPath) {}
};

struct FormatCase {
    VlAidingLoadFormat format;
    const char* fixture;
};

TEST_F(BitsFiles, RawAndOwnFilesRoundTripTheGoldenBytes)
{
    for (const FormatCase& fc :
         {FormatCase{VL_AIDING_FORMAT_RAW_BINARY, "bits.bin"}, FormatCase{VL_AIDING_FORMAT_VL_BINARY, "bits_le.vl"}}) {
        Put(fc.fixture);
        VlGpsBits b{};
        ASSERT_EQ(VlAidingBitsLoad(&b, kPath, fc.format), VL_OK) << fc.fixture;
        EXPECT_TRUE(Same(b, Golden())) << fc.fixture;
        // Saving goes over the loaded file, and the result is held against the fixture again;
        // comparing only load with save would let the same layout mistake in both pass.
        ASSERT_EQ(VlAidingBitsSave(&b, kPath, fc.format), VL_OK) << fc.fixture;
        EXPECT_EQ(Saved(), VlAidingFixture(fc.fixture));
    }
}

TEST_F(BitsFiles, BodyIsLittleEndianEvenBehindABigEndianHeader)
{
    std::string own = VlAidingFixture("bits_le.vl");
    // Only a header byte changes, the body bytes stay as they were. Getting Golden back shows that
    // the byte order named in the header does not reach the body.
    own[2] = 'B';
    ASSERT_TRUE(DeviceRoot().WriteFile(kPath, own));
    VlGpsBits b{};
    ASSERT_EQ(VlAidingBitsLoad(&b, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK);
    EXPECT_TRUE(Same(b, Golden()));
}

TEST_F(BitsFiles, ABodyCutShortIsRefusedAndTheSetKept)
{
    Put("bits_truncated.bin");
    VlGpsBits b = Sentinel();
    EXPECT_EQ(VlAidingBitsLoad(&b, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_ERR_FAILED);
    EXPECT_TRUE(Same(b, Sentinel()));

    const std::string own = VlAidingFixture("bits_le.vl");
    // 2000 bytes cannot hold the 2984-byte body, even before the header is counted.
    ASSERT_TRUE(DeviceRoot().WriteFile(kPath, own.substr(0, 2000)));
    EXPECT_EQ(VlAidingBitsLoad(&b, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_ERR_FAILED);
    EXPECT_TRUE(Same(b, Sentinel()));
}

TEST_F(BitsFiles, PathAndFormatChecks)
{
    VlGpsBits b = Sentinel();
    EXPECT_EQ(VlAidingBitsLoad(&b, "", VL_AIDING_FORMAT_RAW_BINARY), VL_ERR_FAILED);
    EXPECT_EQ(VlAidingBitsLoad(nullptr, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingBitsLoad(&b, kPath, VL_AIDING_FORMAT_SEM), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingBitsSave(&b, kPath, VL_AIDING_FORMAT_TEXT), VL_ERR_NOT_SUPPORTED);
    // Refusing a text load still zeroes the set's time, so b is no longer the Sentinel from here
    // on.
    EXPECT_EQ(VlAidingBitsLoad(&b, kPath, VL_AIDING_FORMAT_TEXT), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(VlTimeIsZERO(&b.time), 1);
    // Nothing was put at kPath in this test, so a supported format gets as far as the missing
    // file.
    EXPECT_EQ(VlAidingBitsLoad(&b, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_ERR_FILE_NOT_FOUND);
}

TEST(BitsImage, RoundTripsAndRefusesAShortImage)
{
    const std::string body = VlAidingFixture("bits.bin");
    VlGpsBits b{};
    ASSERT_EQ(VlAidingBitsLoadFromBuf(&b, Bytes(body), body.size()), VL_OK);
    EXPECT_TRUE(Same(b, Golden()));
    auto buffer = std::make_unique<uint8_t[]>(VL_BITS_BODY_SIZE);
    // Passed in as the room in the buffer and read back as the bytes written.
    uint32_t length = VL_BITS_BODY_SIZE;
    ASSERT_EQ(VlAidingBitsSaveToBuf(&b, buffer.get(), &length), VL_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.get()), length), body);

    VlGpsBits kept = Sentinel();
    EXPECT_EQ(VlAidingBitsLoadFromBuf(&kept, Bytes(body), 100), VL_ERR_FAILED);
    EXPECT_TRUE(Same(kept, Sentinel()));
    EXPECT_EQ(VlAidingBitsLoadFromBuf(nullptr, Bytes(body), 100), VL_ERR_NOT_SUPPORTED);
}

TEST(BitsSet, SubframesOfOnePrnAreStoredAndNoLongerRequired)
{
    VlGpsBits b{};
    const AgpsTime caller{.week = 2190, .seconds = 600, .nanoseconds = 0};
    VlGpsBitsSubframe sub{};
    sub.prn = 7;
    for (uint8_t index = 0; index < 3; ++index) {
        sub.index = index;
        memset(sub.data, 0x10 + index, sizeof sub.data);
        uint8_t changed = 0;
        ASSERT_EQ(VlAidingBitsSet(&b, 2, &sub, &caller, 0, &changed), VL_OK);
        EXPECT_EQ(changed, 1);
    }
    EXPECT_EQ(b.subframes[7][2][29], 0x12);
    EXPECT_EQ(b.satelliteMask, 1u << 6);
    AgpsTime t{};
    ASSERT_EQ(VlAidingBitsGetTime(&b, &t), VL_OK);
    EXPECT_EQ(t.seconds, 600u);

    uint32_t required = 0;
    // PRN 7, 1 and 21. Only PRN 7 has been stored, so bits 0 and 20 must remain in both answers.
    const uint32_t chosen = (1u << 6) | (1u << 0) | (1u << 20);
    ASSERT_EQ(VlAidingBitsIsRequired(&b, &caller, 0, chosen, &required), VL_OK);
    EXPECT_EQ(required, (1u << 0) | (1u << 20));
    ASSERT_EQ(VlAidingBitsIsExpired(&b, &caller, 0, chosen, &required), VL_OK);
    EXPECT_EQ(required, (1u << 0) | (1u << 20));
}

TEST(BitsSet, UnkeptSubframesAnswerButTheTimeHasAlreadyMoved)
{
    struct Case {
        uint8_t index;
        uint8_t prn;
        int32_t expected;
    };
    // Indices 3 and 4 are subframes 4 and 5, which the set does not keep; index 5 is no subframe
    // at all. PRN 33 and 0 lie on either side of the valid 1 to 32.
    for (const Case& c : {Case{3, 7, VL_ERR_NOT_SUPPORTED}, Case{4, 7, VL_ERR_NOT_SUPPORTED}, Case{5, 7, VL_ERR_FAILED},
                          Case{0, 33, VL_ERR_AIDING_REFUSED}, Case{0, 0, VL_ERR_AIDING_REFUSED}}) {
        VlGpsBits b = Sentinel();
        VlGpsBitsSubframe sub{};
        sub.prn = c.prn;
        sub.index = c.index;
        const AgpsTime caller{.week = 2190, .seconds = 42, .nanoseconds = 0};
        // Starts at 1 so that the check for 0 proves the call wrote it.
        uint8_t changed = 1;
        EXPECT_EQ(VlAidingBitsSet(&b, 2, &sub, &caller, 0, &changed), c.expected) << int(c.index);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(b.time.seconds, 42u);
        EXPECT_EQ(b.satelliteMask, Sentinel().satelliteMask);
    }
    VlGpsBits b{};
    const VlGpsBits source = Golden();
    const AgpsTime caller{.week = 2190, .seconds = 42, .nanoseconds = 0};
    uint8_t changed = 0;
    ASSERT_EQ(VlAidingBitsSet(&b, 1, &source, &caller, 0, &changed), VL_OK);
    EXPECT_TRUE(Same(b, Golden()));  // a whole set brings its own time
    EXPECT_EQ(VlAidingBitsSet(&b, 7, &source, &caller, 0, &changed), VL_ERR_NOT_SUPPORTED);
}

TEST(BitsClear, DropsOnlyTheChosenSatellites)
{
    VlGpsBits b = Golden();
    ASSERT_EQ(VlAidingBitsClear(&b, 1u << 2), VL_OK);
    EXPECT_EQ(b.satelliteMask, 1u << 31);
    EXPECT_EQ(b.subframes[3][0][0], Golden().subframes[3][0][0]);  // bytes stay
    uint8_t valid = 0;
    // PRN 32 is still in the mask, and the set counts as valid with a null time and a period of 0.
    EXPECT_EQ(VlAidingBitsIsValid(&b, nullptr, 0, &valid), VL_OK);
    EXPECT_EQ(valid, 1);
}

}  // namespace
