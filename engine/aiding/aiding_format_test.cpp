/*
 * Checks the file-type tables, the image sizes, the week widening and the refusals of the
 * long-term ephemeris functions. Names are followed through the lookup table to their number and
 * on to the load format, the same path a caller takes. The week tests either pass the reference in
 * or set the engine clock first, so their expected values do not depend on the build date.
 */
#include "engine/aiding/aiding_format.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/status.h"

namespace {

TEST(AidingFileType, NamesMapToTheirLoadFormats)
{
    struct Case {
        const char* name;
        VlAidingLoadFormat format;
    };
    for (const Case& c : {Case{"BINARY", VL_AIDING_FORMAT_RAW_BINARY}, Case{"TEXT", VL_AIDING_FORMAT_TEXT},
                          Case{"VL", VL_AIDING_FORMAT_VL_BINARY}, Case{"SEM", VL_AIDING_FORMAT_SEM},
                          Case{"YUMA", VL_AIDING_FORMAT_YUMA}, Case{"BIN.Z", VL_AIDING_FORMAT_RAW_BINARY},
                          Case{"TXT.Z", VL_AIDING_FORMAT_TEXT}, Case{"VL.Z", VL_AIDING_FORMAT_VL_BINARY}}) {
        // As uint32_t, -1 lies far beyond the format table, so a lookup that returned VL_OK
        // without writing a number would fail in the conversion.
        VlLookupValue number = -1;
        ASSERT_EQ(VlLookupGet(gAidingFileType, c.name, nullptr, &number, nullptr), VL_OK) << c.name;
        VlAidingLoadFormat format = VL_AIDING_FORMAT_YUMA;
        ASSERT_EQ(VlAidingConvertFileType(static_cast<uint32_t>(number), &format), VL_OK) << c.name;
        EXPECT_EQ(format, c.format) << c.name;
    }
    uint32_t rows = 0;
    ASSERT_EQ(VlLookupCount(gAidingFileType, &rows), VL_OK);
    // The closing null-name row is not counted.
    EXPECT_EQ(rows, 8u);
    const char* name = nullptr;
    ASSERT_EQ(VlLookupGetByIndex(gAidingFileType, 3, nullptr, &name), VL_OK);
    EXPECT_STREQ(name, "SEM");  // table order, not number order
    VlAidingLoadFormat format{};
    // The table covers 0 to 7, so 8 is the first number refused.
    EXPECT_EQ(VlAidingConvertFileType(8, &format), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(VlAidingConvertFileType(0, nullptr), VL_ERR_ARGUMENT);
}

TEST(AidingBufSize, ImageSizesPerMessageAndFileType)
{
    EXPECT_EQ(VlAidingBufSize(1, VL_AIDING_FILE_VL), 2035u);
    EXPECT_EQ(VlAidingBufSize(16, VL_AIDING_FILE_VL), 2035u);
    EXPECT_EQ(VlAidingBufSize(1, VL_AIDING_FILE_BINARY), 0u);
    // The numbers left out, 3 to 5, are the ".Z" types, which have no almanac image.
    for (uint32_t t : {0u, 1u, 2u, 6u, 7u}) EXPECT_EQ(VlAidingBufSize(2, t), 1344u) << t;
    EXPECT_EQ(VlAidingBufSize(2, VL_AIDING_FILE_VL_Z), 0u);
    EXPECT_EQ(VlAidingBufSize(5, VL_AIDING_FILE_VL_Z), 405504u);
    EXPECT_EQ(VlAidingBufSize(5, VL_AIDING_FILE_SEM), 0u);
    EXPECT_EQ(VlAidingBufSize(6, VL_AIDING_FILE_VL), 28u);
    EXPECT_EQ(VlAidingBufSize(32, VL_AIDING_FILE_VL), 20u);
    EXPECT_EQ(VlAidingBufSize(9, VL_AIDING_FILE_VL), 0u);
}

TEST(AidingWeeks, WidenToTheNearestFullWeekNotAFixedOffset)
{
    struct Case {
        uint16_t week;
        uint32_t modulus;
        uint16_t reference;
        uint16_t expected;
    };
    // For 255 modulo 256 near 2190, diff is 1935 and k is 2063 / 256 = 8, giving 2303. That is 113
    // weeks away, while 2047 would be 143.
    for (const Case& c : {
             Case{142, 1024, 2190, 2190},   // 2022: second roll-over era
             Case{1023, 1024, 2049, 2047},  // just before the 2019 roll-over, seen after it
             Case{1, 1024, 2047, 2049},     // just after it, seen before it
             Case{500, 1024, 1500, 1524},
             Case{142, 1024, 0, 142},     // nothing to go by: as sent
             Case{142, 256, 2190, 2190},  // 8-bit almanac and ionosphere weeks
             Case{255, 256, 2190, 2303},
             Case{0, 256, 2300, 2304},
         }) {
        EXPECT_EQ(VlAidingWidenWeek(c.week, c.modulus, c.reference), c.expected)
            << c.week << " mod " << c.modulus << " near " << c.reference;
    }
}

TEST(AidingWeeks, FullWeekKeepsZeroAndFullWeeksAndWidensTheRest)
{
    AgpsTime t{};
    // Both truncated forms below stand for this week: 352 + 2 * 1024 and 96 + 9 * 256 are 2400.
    VlTimeSet(&t, 2400, 1000, 0);
    ASSERT_EQ(VlTimeSystemSet(&t, 0), VL_OK);
    EXPECT_EQ(VlAidingFullWeek(0, 1024), 0);  // not set, not week 2048
    EXPECT_EQ(VlAidingFullWeek(0, 256), 0);
    EXPECT_EQ(VlAidingFullWeek(1024, 1024), 1024);
    EXPECT_EQ(VlAidingFullWeek(2190, 1024), 2190);
    EXPECT_EQ(VlAidingFullWeek(352, 1024), 2400);
    EXPECT_EQ(VlAidingFullWeek(96, 256), 2400);
    EXPECT_EQ(VlAidingFullWeek(300, 256), 300);  // at or above the modulus: already full
    // The clock is state shared by the whole test program; left set, it would become the reference
    // week of later tests.
    VlTimeResetState();
}

TEST(AidingWeeks, ReferenceIsTheEngineClockOrTheBuildDate)
{
    const uint16_t build = VlAidingBuildWeek();
    // A lower bound only, since the value moves with the day of the build.
    EXPECT_GT(build, 2300);  // built after 2024
    AgpsTime t{};
    VlTimeSet(&t, 2190, 1000, 0);
    ASSERT_EQ(VlTimeSystemSet(&t, 0), VL_OK);
    EXPECT_EQ(VlAidingReferenceWeek(), 2190);
    EXPECT_EQ(VlAidingWidenWeekNow(142, 1024), 2190);
    VlTimeResetState();
}

TEST(AidingLongTermEphemeris, IsNotSupported)
{
    // The null collection is fine here because the function ignores its arguments.
    EXPECT_EQ(VlAidingLongTermEphemerisLoad(nullptr, "x", VL_AIDING_FORMAT_VL_BINARY), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(VlAidingLongTermEphemerisSave(nullptr, "x", VL_AIDING_FORMAT_VL_BINARY), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(VlLongTermEphemerisSizeOfGlobals(), 0u);
}

}  // namespace
