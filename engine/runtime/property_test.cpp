#include "engine/runtime/property.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/runtime/status.h"
#include "engine/runtime/testdata/temp_root.h"
#include "engine/runtime/testdata/test_tree.h"

namespace {

VlVariant Text(const char* text)
{
    VlVariant v;
    memset(&v, 0, sizeof v);
    v.type = VL_VARIANT_TEXT;
    v.value.text = text;
    return v;
}

class Property : public ::testing::Test {
protected:
    int32_t Set(const char* path, const char* text)
    {
        const VlVariant v = Text(text);
        return VlPropertySet(gTestRoot, path, &v, &config_);
    }
    TestHardware hardware_{};
    TestConfig config_{.hardware = &hardware_};
};

TEST_F(Property, PathErrorsOfSetAndGet)
{
    struct Case {
        const char* path;
        int32_t set;
        int32_t get;
    };
    const Case cases[] = {
        {"CONFIG", VL_ERR_PROP_NO_SETTER, VL_ERR_PROP_NO_GETTER},
        {"CONFIG/NOPE", VL_ERR_NOT_FOUND, VL_ERR_NOT_FOUND},
        {"CONFIG/PERIOD/MORE", VL_ERR_PROP_BELOW_LEAF_SET, VL_ERR_PROP_BELOW_LEAF_GET},
        {"config/log/level", VL_ERR_NOT_FOUND, VL_ERR_NOT_FOUND},
        {"/CONFIG/PERIOD", VL_ERR_NOT_FOUND, VL_ERR_NOT_FOUND},
        {"CONFIG//PERIOD", VL_ERR_NOT_FOUND, VL_ERR_NOT_FOUND},
        {"CONFIG/PERIOD/", VL_ERR_PROP_BELOW_LEAF_SET, VL_ERR_PROP_BELOW_LEAF_GET},
        {"CONFIG/LOG/", VL_ERR_NOT_FOUND, VL_ERR_NOT_FOUND},
        {"CONFIG/PERIO", VL_ERR_NOT_FOUND, VL_ERR_NOT_FOUND},
        {"CONFIG/VERSION", VL_ERR_PROP_NO_SETTER, VL_OK},
        {"CONFIG/HIDDEN/SECRET", VL_OK, VL_ERR_PROP_NO_GETTER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Set(c.path, "5"), c.set) << c.path;
        VlVariant v{};
        EXPECT_EQ(VlPropertyGet(gTestRoot, c.path, &v, &config_), c.get) << c.path;
    }
}

TEST_F(Property, NullArguments)
{
    VlVariant v = Text("1");
    EXPECT_EQ(VlPropertySet(nullptr, "CONFIG/PERIOD", &v, &config_), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPropertySet(gTestRoot, nullptr, &v, &config_), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/PERIOD", nullptr, &config_), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/PERIOD", &v, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPropertyGet(gTestRoot, "CONFIG/PERIOD", nullptr, &config_), VL_ERR_ARGUMENT);
}

TEST_F(Property, RangeAndNamesOfTheLogLevel)
{
    config_.logLevel = 5;
    EXPECT_EQ(Set("CONFIG/LOG/LEVEL", "12"), VL_OK) << "dropped, still 0";
    EXPECT_EQ(config_.logLevel, 5);
    EXPECT_EQ(config_.writes, 0) << "the setter was not called";
    EXPECT_EQ(Set("CONFIG/LOG/LEVEL", "VLLOG_DEBUG3"), VL_OK);
    EXPECT_EQ(config_.logLevel, 7);
    EXPECT_EQ(Set("CONFIG/LOG/LEVEL", "9"), VL_OK);
    EXPECT_EQ(config_.logLevel, 9);
    EXPECT_EQ(Set("CONFIG/LOG/LEVEL", "VLLOG_MAX_LEVEL"), VL_OK) << "10 is out of range and not listed";
    EXPECT_EQ(config_.logLevel, 9);
}

TEST_F(Property, ADroppedValueIsLogged)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Set("CONFIG/LOG/LEVEL", "12"), VL_OK);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("property CONFIG/LOG/LEVEL: value \"12\" out of range or not allowed, dropped"),
              std::string::npos)
        << log;
}

TEST_F(Property, BoolWithAListAcceptsOnlyItsWords)
{
    config_.enabled = 1;
    EXPECT_EQ(Set("CONFIG/ENABLED", "OFF"), VL_OK);
    EXPECT_EQ(config_.enabled, 0);
    EXPECT_EQ(Set("CONFIG/ENABLED", "maybe"), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(config_.enabled, 0);
}

TEST_F(Property, TypedValueForAListedRowIsApplied)
{
    VlVariant v{};
    v.type = VL_VARIANT_BOOL;
    v.value.boolean = 1;
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/ENABLED", &v, &config_), VL_OK);
    EXPECT_EQ(config_.enabled, 1) << "no text to compare: the value is not read as text";
}

TEST_F(Property, SameTypeValuesAreCheckedToo)
{
    VlVariant v{};
    v.type = VL_VARIANT_DOUBLE;
    v.value.f64 = 2.0;
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/NAV/DRIFT-LIMIT", &v, &config_), VL_OK);
    EXPECT_EQ(config_.driftLimit, 0.0) << "above 1.5: dropped";
    v.value.f64 = -1.5;
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/NAV/DRIFT-LIMIT", &v, &config_), VL_OK);
    EXPECT_EQ(config_.driftLimit, -1.5) << "the limit itself is in range";
}

TEST_F(Property, IntegerValuesAreConvertedToTheRowsType)
{
    VlVariant v{};
    v.type = VL_VARIANT_S8;
    v.value.s8 = 3;
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/LOG/LEVEL", &v, &config_), VL_OK);
    EXPECT_EQ(config_.logLevel, 3);
}

TEST_F(Property, SetterAndGetterResultsPassThrough)
{
    VlVariant v{};
    v.type = VL_VARIANT_U8;
    EXPECT_EQ(VlPropertyGet(gTestRoot, "CONFIG/HIDDEN/BROKEN", &v, &config_), VL_ERR_FAILED);
    const VlVariant nullText = Text(nullptr);
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/NAME", &nullText, &config_), VL_ERR_ARGUMENT) << "the setter's code";
}

TEST_F(Property, CheckRangeWithoutRangeOrList)
{
    const VlPropertyEntry row = {.name = "X", .type = VL_VARIANT_U32};
    VlVariant v{};
    v.type = VL_VARIANT_U32;
    EXPECT_EQ(VlPropertyCheckRange(&row, &v, nullptr), 1);
    const VlPropertyEntry textRow = {
        .flags = VL_PROPERTY_ALLOWED_VALUES, .name = "T", .type = VL_VARIANT_TEXT, .allowedValues = kTestBoolWords};
    VlVariant t = Text("ON");
    EXPECT_EQ(VlPropertyCheckRange(&textRow, &t, nullptr), 1);
    t = Text("on");
    EXPECT_EQ(VlPropertyCheckRange(&textRow, &t, nullptr), 0);
}

TEST_F(Property, SerialisesABranchWithItsIndentation)
{
    config_.logLevel = 7;
    char buffer[512];
    uint32_t length = 0;
    ASSERT_EQ(VlPropertySerialize(gTestRoot, "CONFIG/LOG", 0, buffer, sizeof buffer, &length, &config_), VL_OK);
    const std::string expected =
        "\n<VORLANE>"
        "\n\t<CONFIG>"
        "\n\t\t\t<LOG>"
        "\n\t\t\t\t\t<PROPERTY NAME = \"LEVEL\" VALUE = \"7\"/>"
        "\n\t\t\t</LOG>"
        "\n\t</CONFIG>"
        "\n</VORLANE>";
    EXPECT_EQ(std::string(buffer, length), expected);
    EXPECT_EQ(length, strlen(buffer));
}

TEST_F(Property, SerialisesALeafAndEveryValueForm)
{
    strcpy(config_.name, "100% sure");
    config_.time = AgpsTime{.week = 2300, .seconds = 5, .nanoseconds = 42};
    config_.drift = 0.5;
    config_.period = -3;
    char buffer[512];
    uint32_t length = 0;
    struct Case {
        const char* path;
        const char* leaf;
    };
    const Case cases[] = {
        {"CONFIG/NAME", "<PROPERTY NAME = \"NAME\" VALUE = \"100% sure\"/>"},
        {"CONFIG/TIME", "<PROPERTY NAME = \"TIME\" VALUE = \"2300:5.000000042\"/>"},
        {"CONFIG/DRIFT", "<PROPERTY NAME = \"DRIFT\" VALUE = \"0.500000\"/>"},
        {"CONFIG/PERIOD", "<PROPERTY NAME = \"PERIOD\" VALUE = \"-3\"/>"},
        {"CONFIG/ENABLED", "<PROPERTY NAME = \"ENABLED\" VALUE = \"FALSE\"/>"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(VlPropertySerialize(gTestRoot, c.path, 0, buffer, sizeof buffer, &length, &config_), VL_OK) << c.path;
        const std::string expected =
            std::string("\n<VORLANE>\n\t<CONFIG>\n\t\t\t") + c.leaf + "\n\t</CONFIG>\n</VORLANE>";
        EXPECT_EQ(std::string(buffer, length), expected) << c.path;
    }
}

TEST_F(Property, SerialisingTheWholeTreeLeavesUnreadableRowsOut)
{
    char buffer[2048];
    uint32_t length = 0;
    ASSERT_EQ(VlPropertySerialize(gTestRoot, nullptr, 0, buffer, sizeof buffer, &length, &config_), VL_OK);
    const std::string text(buffer, length);
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_EQ(text.find("BROKEN"), std::string::npos);
    EXPECT_NE(text.find("\n\t\t\t\t<HIDDEN>\n\t\t\t\t</HIDDEN>"), std::string::npos);
    EXPECT_NE(text.find("\n\t\t<CONFIG>"), std::string::npos) << "whole-table rows at d + 2";
}

TEST_F(Property, SerialiseFailures)
{
    char buffer[512];
    uint32_t length = 0;
    EXPECT_EQ(VlPropertySerialize(gTestRoot, "CONFIG/LOG", 0, buffer, 10, &length, &config_), VL_ERR_NO_MEMORY);
    EXPECT_EQ(VlPropertySerialize(gTestRoot, "CONFIG/NOPE", 0, buffer, sizeof buffer, &length, &config_),
              VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlPropertySerialize(gTestRoot, "CONFIG/PERIOD/X", 0, buffer, sizeof buffer, &length, &config_),
              VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPropertySerialize(gTestRoot, "CONFIG/HIDDEN/SECRET", 0, buffer, sizeof buffer, &length, &config_),
              VL_ERR_PROP_NO_GETTER);
    EXPECT_EQ(VlPropertySerialize(nullptr, nullptr, 0, buffer, sizeof buffer, &length, &config_), VL_ERR_ARGUMENT);
}

TEST_F(Property, AFullBufferNeverLeavesHalfALeaf)
{
    char full[4096];
    uint32_t fullLength = 0;
    ASSERT_EQ(VlPropertySerialize(gTestRoot, nullptr, 0, full, sizeof full, &fullLength, &config_), VL_OK);
    for (uint32_t size = 1; size <= fullLength; ++size) {
        char buffer[4096];
        memset(buffer, 0x7E, sizeof buffer);
        uint32_t length = 0;
        EXPECT_EQ(VlPropertySerialize(gTestRoot, nullptr, 0, buffer, size, &length, &config_), VL_ERR_NO_MEMORY)
            << size;
        EXPECT_LT(length, size);
        EXPECT_EQ(buffer[size], 0x7E) << "nothing behind the buffer";
    }
    uint32_t length = 0;
    char exact[4096];
    EXPECT_EQ(VlPropertySerialize(gTestRoot, nullptr, 0, exact, fullLength + 1, &length, &config_), VL_OK);
}

using PropertySave = RtDataTempRoot;

TEST_F(PropertySave, WritesTheSerialisedBranch)
{
    TestHardware hardware{};
    TestConfig config{.hardware = &hardware};
    config.period = 60;
    ASSERT_EQ(VlPropertySave(gTestRoot, "CONFIG/PERIOD", 0, "/data/vl/period.xml", 1024, &config), VL_OK);
    EXPECT_EQ(ReadFile("/data/vl/period.xml"),
              "\n<VORLANE>\n\t<CONFIG>\n\t\t\t<PROPERTY NAME = \"PERIOD\" VALUE = \"60\"/>\n\t</CONFIG>\n</VORLANE>");
    EXPECT_FALSE(std::filesystem::exists(Real("/data/vl/period.xml.tmp")));
}

TEST_F(PropertySave, ABranchTooLargeLeavesTheOldFile)
{
    TestHardware hardware{};
    TestConfig config{.hardware = &hardware};
    WriteFile("/data/vl/state.xml", "previous");
    EXPECT_EQ(VlPropertySave(gTestRoot, "CONFIG", 0, "/data/vl/state.xml", 64, &config), VL_ERR_NO_MEMORY);
    EXPECT_EQ(ReadFile("/data/vl/state.xml"), "previous");
}

TEST_F(PropertySave, NoFileFlagOnlySerialises)
{
    TestHardware hardware{};
    TestConfig config{.hardware = &hardware};
    EXPECT_EQ(VlPropertySave(gTestRoot, "CONFIG", 1, "/data/vl/none.xml", 1024, &config), VL_OK);
    EXPECT_FALSE(std::filesystem::exists(Real("/data/vl/none.xml")));
    EXPECT_EQ(VlPropertySave(gTestRoot, nullptr, 0, "/data/vl/none.xml", 1024, &config), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPropertySave(gTestRoot, "CONFIG", 0, "/data/nofolder/x.xml", 1024, &config), VL_ERR_FILE_OPEN);
}

}  // namespace
