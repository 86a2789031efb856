/*
 * Runs the property engine over one shared test tree, gTestRoot, with a TestConfig as the context
 * its accessors read and write. Sets go in as text or as typed variants, and many are judged
 * twice, by the returned code and by the field afterwards, because a dropped value also returns 0.
 * Serialiser tests compare the text down to its tabs, and save tests add what is left on disk
 * under a temporary root. Later tests sweep buffer sizes and injected faults to show that a
 * failure leaves nothing half done. Fixtures are rebuilt for each test, but the steps inside one
 * test often build on each other.
 */
#include "engine/runtime/property.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "engine/runtime/status.h"
#include "engine/runtime/testdata/temp_root.h"
#include "engine/runtime/testdata/test_tree.h"
#include "engine/runtime/text.h"
#include "engine/testing/fault_injection.h"

namespace {

// The variant borrows the pointer, so the characters must outlive it. Null is passed on as it is,
// which SetterAndGetterResultsPassThrough needs.
VlVariant Text(const char* text)
{
    VlVariant v;
    // Clears padding and unused union bytes too, which setting the type and the pointer alone
    // would leave indeterminate.
    memset(&v, 0, sizeof v);
    v.type = VL_VARIANT_TEXT;
    v.value.text = text;
    return v;
}

// GoogleTest builds a new object for each test, so values and the write counter never carry over
// from one test to the next.
class Property : public ::testing::Test {
protected:
    // Takes the same route as a caller with text: path lookup, conversion, check, setter. VL_OK
    // does not prove that the value was stored, so tests that care also read config_.
    int32_t Set(const char* path, const char* text)
    {
        const VlVariant v = Text(text);
        return VlPropertySet(gTestRoot, path, &v, &config_);
    }
    // config_ holds a pointer to this object, so it is declared first and destroyed last.
    TestHardware hardware_{};
    TestConfig config_{.hardware = &hardware_};
};

// Path lookup is shared in spirit by set and get, yet some failures have a separate code for each,
// so both are run on every path.
TEST_F(Property, PathErrorsOfSetAndGet)
{
    struct Case {
        const char* path;
        int32_t set;
        int32_t get;
    };
    // Components match whole and case-sensitively: PERIO does not find PERIOD. A leading or
    // doubled slash makes an empty component, which no row matches. A trailing slash does too, but
    // the result depends on where it lands: after the leaf PERIOD it asks for something below a
    // leaf, after the table LOG it is a row not found. CONFIG alone is found but has no accessors.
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
        // Only CONFIG/HIDDEN/SECRET takes the value; the other paths fail whatever the text is.
        EXPECT_EQ(Set(c.path, "5"), c.set) << c.path;
        VlVariant v{};
        EXPECT_EQ(VlPropertyGet(gTestRoot, c.path, &v, &config_), c.get) << c.path;
    }
}

// One argument is null at a time and the rest are good, so each refusal can only come from that
// argument.
TEST_F(Property, NullArguments)
{
    VlVariant v = Text("1");
    EXPECT_EQ(VlPropertySet(nullptr, "CONFIG/PERIOD", &v, &config_), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPropertySet(gTestRoot, nullptr, &v, &config_), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/PERIOD", nullptr, &config_), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/PERIOD", &v, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPropertyGet(gTestRoot, "CONFIG/PERIOD", nullptr, &config_), VL_ERR_ARGUMENT);
}

// The steps run in order, each starting from the level the last one left. Numbers and listed names
// both reach the row: VLLOG_DEBUG3 stores 7, while 12 and the name for 10 are dropped with VL_OK.
TEST_F(Property, RangeAndNamesOfTheLogLevel)
{
    // A start value unlike any text below makes an unwanted write visible.
    config_.logLevel = 5;
    EXPECT_EQ(Set("CONFIG/LOG/LEVEL", "12"), VL_OK) << "dropped, still 0";
    EXPECT_EQ(config_.logLevel, 5);
    // The counter tells a dropped value from a setter that was called and wrote the old 5 again.
    EXPECT_EQ(config_.writes, 0) << "the setter was not called";
    EXPECT_EQ(Set("CONFIG/LOG/LEVEL", "VLLOG_DEBUG3"), VL_OK);
    EXPECT_EQ(config_.logLevel, 7);
    EXPECT_EQ(Set("CONFIG/LOG/LEVEL", "9"), VL_OK);
    EXPECT_EQ(config_.logLevel, 9);
    EXPECT_EQ(Set("CONFIG/LOG/LEVEL", "VLLOG_MAX_LEVEL"), VL_OK) << "10 is out of range and not listed";
    // Still the 9 of the step before, so the refused name changed nothing.
    EXPECT_EQ(config_.logLevel, 9);
}

TEST_F(Property, ADroppedValueIsLogged)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Set("CONFIG/LOG/LEVEL", "12"), VL_OK);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The message must quote the full path and the caller's own text. It is searched for, not
    // compared whole, so a prefix or other log lines do no harm.
    EXPECT_NE(log.find("property CONFIG/LOG/LEVEL: value \"12\" out of range or not allowed, dropped"),
              std::string::npos)
        << log;
}

// An unknown word fails in the conversion and returns an error. That differs from 12 for the log
// level, which converts well, fails the check after it and returns VL_OK.
TEST_F(Property, BoolWithAListAcceptsOnlyItsWords)
{
    config_.enabled = 1;
    EXPECT_EQ(Set("CONFIG/ENABLED", "OFF"), VL_OK);
    EXPECT_EQ(config_.enabled, 0);
    EXPECT_EQ(Set("CONFIG/ENABLED", "maybe"), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(config_.enabled, 0);
}

// The allowed list holds words, but a typed bool has none. Treating its union as text would use
// the 1 as a pointer, so the list must be passed over here.
TEST_F(Property, TypedValueForAListedRowIsApplied)
{
    VlVariant v{};
    v.type = VL_VARIANT_BOOL;
    v.value.boolean = 1;
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/ENABLED", &v, &config_), VL_OK);
    EXPECT_EQ(config_.enabled, 1) << "no text to compare: the value is not read as text";
}

// A value already in the row's type needs no conversion but must not skip the range check. Both
// limits are inclusive: 2.0 is above 1.5 and dropped, -1.5 is kept.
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

// The setter is promised a value of the row's type, so the caller's S8 is converted before the
// setter sees it.
TEST_F(Property, IntegerValuesAreConvertedToTheRowsType)
{
    VlVariant v{};
    v.type = VL_VARIANT_S8;
    v.value.s8 = 3;
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/LOG/LEVEL", &v, &config_), VL_OK);
    EXPECT_EQ(config_.logLevel, 3);
}

// Accessor errors come back unchanged. A null text gets past the engine's check for unwritable
// texts, so the code seen is the setter's and not VL_ERR_PROPERTY_BAD_TEXT.
TEST_F(Property, SetterAndGetterResultsPassThrough)
{
    VlVariant v{};
    v.type = VL_VARIANT_U8;
    EXPECT_EQ(VlPropertyGet(gTestRoot, "CONFIG/HIDDEN/BROKEN", &v, &config_), VL_ERR_FAILED);
    const VlVariant nullText = Text(nullptr);
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/NAME", &nullText, &config_), VL_ERR_ARGUMENT) << "the setter's code";
}

// Calls the check directly, without path or conversion. A row with neither flag accepts anything.
// A text row with a list compares the value's own text when no source text is given, and case
// counts: ON passes, on does not.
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

// Along a named path each level adds two tabs, starting from one: CONFIG has 1, LOG 3, the leaf 5.
// Readers of the files may not care, but the exact layout is pinned here.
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
    // The length leaves out the terminating zero, which is nevertheless written.
    EXPECT_EQ(length, strlen(buffer));
}

// A path may end at a leaf, which then stands alone inside its parents, here at three tabs under
// CONFIG.
TEST_F(Property, SerialisesALeafAndEveryValueForm)
{
    // The percent sign must come out as data; it would be mangled if the value were used as a
    // print format.
    strcpy(config_.name, "100% sure");
    // Nanoseconds are padded to nine digits: 42 becomes .000000042, where unpadded digits would
    // read as .42.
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

// The text of DRIFT as the serialiser writes it; found false when the leaf
// was left out.
std::string DriftText(TestConfig* config, bool* pFound)
{
    char buffer[512];
    uint32_t length = 0;
    *pFound = false;
    // A failed call and a leaf left out both end with *pFound false, so a caller cannot tell them
    // apart.
    if (VlPropertySerialize(gTestRoot, "CONFIG/DRIFT", 0, buffer, sizeof buffer, &length, config) != VL_OK) return "";
    const std::string text(buffer, length);
    const std::string mark = "VALUE = \"";
    // The path names a single leaf, so the first VALUE in the text is the one wanted.
    const size_t at = text.find(mark);
    if (at == std::string::npos) return "";
    const size_t end = text.find('"', at + mark.size());
    *pFound = true;
    return text.substr(at + mark.size(), end - at - mark.size());
}

// Numbers are never written cut: "%f" wherever its text fits the 100-byte
// buffer (as the files always were), else a "%g" form that the engine's
// reader turns back into the very same value, else the leaf is left out.
TEST_F(Property, NumbersAreNeverWrittenCut)
{
    // kText compares the whole text and kFixedWhole the shape of a long "%f" form.
    // kReadsBackOrAbsent allows either outcome the engine promises: a text that reads back
    // exactly, or no leaf.
    enum Expect { kText, kFixedWhole, kReadsBackOrAbsent, kAbsent };
    struct Case {
        double value;
        Expect expect;
        const char* text;
    };
    const double huge = std::numeric_limits<double>::max();
    // The edge lies at 99 characters plus the zero. 1e91 just fits; 1e92 has one digit more and
    // -1e91 a sign more, so both need 100 characters and fall to the "%g" form.
    const Case cases[] = {
        {0.5, kText, "0.500000"},
        {-0.125, kText, "-0.125000"},
        {1e91, kFixedWhole, nullptr},  // 92 digits and six decimals: 99 characters, the last that fit
        {1e92, kReadsBackOrAbsent, nullptr},
        {-1e91, kReadsBackOrAbsent, nullptr},
        {-1e92, kReadsBackOrAbsent, nullptr},
        {1.2345678901234567e200, kReadsBackOrAbsent, nullptr},
        {huge, kText, "1.7976931348623157e+308"},
        {-huge, kText, "-1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), kAbsent, nullptr},
        {std::numeric_limits<double>::infinity(), kAbsent, nullptr},
    };
    for (const Case& c : cases) {
        config_.drift = c.value;
        bool found = false;
        const std::string text = DriftText(&config_, &found);
        EXPECT_LT(text.size(), VL_PROPERTY_NUMBER_TEXT_SIZE) << c.value;
        switch (c.expect) {
            case kText:
                EXPECT_TRUE(found) << c.value;
                EXPECT_EQ(text, c.text);
                break;
            case kFixedWhole:
                EXPECT_TRUE(found) << c.value;
                EXPECT_EQ(text.size(), 99u) << text;
                // 1e91 has no exact double, so its later digits are not all zeros. Only the first
                // 17 digits and the decimals are compared.
                EXPECT_EQ(text.substr(0, 17), "10000000000000000") << text;
                EXPECT_EQ(text.substr(text.size() - 7), ".000000") << text;
                break;
            case kAbsent:
                EXPECT_FALSE(found) << "no text reads back as " << c.value;
                break;
            case kReadsBackOrAbsent:
                if (found) {
                    double back = 0;
                    // Uses the engine's own reader, since that is what must recover the value, and
                    // then asks for exact equality with no tolerance.
                    VlStringToDouble(text.c_str(), &back);
                    EXPECT_EQ(back, c.value) << text;
                }
                break;
        }
    }
    // What is written reads back through a set as the very value.
    for (const double v : {huge, -huge}) {
        config_.drift = v;
        bool found = false;
        const std::string text = DriftText(&config_, &found);
        // Cleared first, so that a set which was dropped with VL_OK would show.
        config_.drift = 0;
        ASSERT_EQ(Set("CONFIG/DRIFT", text.c_str()), VL_OK);
        EXPECT_EQ(config_.drift, v) << text;
    }
}

// The serialiser leaves out a text it could not write back (a getter's
// field filled by another road than a set).
TEST_F(Property, SerialiserLeavesOutTextsThatWouldBreakTheirAttribute)
{
    // Copied straight into the field because a set would refuse it. Written out, its first quote
    // would end VALUE after the 2 and the rest would become a second NAME attribute holding
    // LOG/LEVEL.
    strcpy(config_.name, "2\" NAME=\"LOG/LEVEL");
    char buffer[2048];
    uint32_t length = 0;
    ASSERT_EQ(VlPropertySerialize(gTestRoot, "CONFIG", 0, buffer, sizeof buffer, &length, &config_), VL_OK);
    const std::string text(buffer, length);
    EXPECT_EQ(text.find("NAME = \"NAME\""), std::string::npos) << text;
    EXPECT_NE(text.find("NAME = \"PERIOD\""), std::string::npos) << "the other leaves stay";
    EXPECT_EQ(Set("CONFIG/NAME", "a\nb"), VL_ERR_PROPERTY_BAD_TEXT);
    // Rows of other types are not concerned: their text is converted, never kept.
    EXPECT_EQ(Set("CONFIG/PERIOD", "7\t"), VL_OK);
    EXPECT_EQ(config_.period, 7);
}

// The value-to-text forms of the serialiser and the XML writer differ only
// where they always did: GPS time, context and 64-bit values.
TEST(PropertyValueText, SerialiserAndXmlFormsDifferOnlyWhereTheyMust)
{
    struct Case {
        VlVariant value;
        const char* serialised;  // null: no text form (-3)
        // Null means -3 here as well, while "" means success with an empty value. A U64 therefore
        // fails for the serialiser but gives VL_OK and "" for XML.
        const char* xml;
    };
    // Starts from all zero bytes, so types whose setter does nothing, such as VL_VARIANT_TABLE,
    // still hold a defined value.
    auto make = [](uint32_t type, auto setter) {
        VlVariant v;
        memset(&v, 0, sizeof v);
        v.type = type;
        setter(v);
        return v;
    };
    // The integers sit at or near the ends of their types to expose a wrong width or sign:
    // 4000000000 printed as signed 32-bit would be -294967296.
    const Case cases[] = {
        {make(VL_VARIANT_U32, [](VlVariant& v) { v.value.u32 = 4000000000u; }), "4000000000", "4000000000"},
        {make(VL_VARIANT_S32, [](VlVariant& v) { v.value.s32 = -2147483647 - 1; }), "-2147483648", "-2147483648"},
        {make(VL_VARIANT_U16, [](VlVariant& v) { v.value.u16 = 65535; }), "65535", "65535"},
        {make(VL_VARIANT_S16, [](VlVariant& v) { v.value.s16 = -32768; }), "-32768", "-32768"},
        {make(VL_VARIANT_U8, [](VlVariant& v) { v.value.u8 = 255; }), "255", "255"},
        {make(VL_VARIANT_S8, [](VlVariant& v) { v.value.s8 = -128; }), "-128", "-128"},
        {make(VL_VARIANT_FLOAT, [](VlVariant& v) { v.value.f32 = 0.25f; }), "0.250000", "0.250000"},
        {make(VL_VARIANT_BOOL, [](VlVariant& v) { v.value.boolean = 1; }), "TRUE", "TRUE"},
        {make(VL_VARIANT_TEXT, [](VlVariant& v) { v.value.text = nullptr; }), "", ""},
        {make(VL_VARIANT_TEXT, [](VlVariant& v) { v.value.text = "a\"b"; }), nullptr, nullptr},
        {make(VL_VARIANT_GPS_TIME,
              [](VlVariant& v) {
                  v.value.time.week = 2300;
                  v.value.time.seconds = 1;
                  v.value.time.nanoseconds = 2;
              }),
         "2300:1.000000002", ""},
        {make(VL_VARIANT_TABLE, [](VlVariant&) {}), "", ""},
        {make(VL_VARIANT_U64, [](VlVariant& v) { v.value.u64 = 1; }), nullptr, ""},
        {make(VL_VARIANT_CONTEXT, [](VlVariant&) {}), nullptr, ""},
    };
    for (const Case& c : cases) {
        for (const uint32_t form : {VL_PROPERTY_TEXT_SERIALIZE, VL_PROPERTY_TEXT_XML}) {
            const char* want = form == VL_PROPERTY_TEXT_XML ? c.xml : c.serialised;
            // The result may point into this array, so it is compared before the array goes out of
            // scope.
            char number[VL_PROPERTY_NUMBER_TEXT_SIZE];
            const char* text = nullptr;
            const int32_t result = VlPropertyValueText(&c.value, form, number, &text);
            if (want == nullptr) {
                EXPECT_EQ(result, VL_ERR_PROPERTY_NO_TEXT_FORM) << c.value.type << " " << form;
            } else {
                ASSERT_EQ(result, VL_OK) << c.value.type << " " << form;
                EXPECT_STREQ(text, want) << c.value.type << " " << form;
            }
        }
    }
}

// With a null path, rows that cannot be read are skipped and the call still succeeds. SECRET has
// no getter and BROKEN's getter fails, so HIDDEN stays as an empty element. Indentation starts at
// two tabs here, not one as for a named path.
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

// The 10 bytes cannot hold even the opening line: a newline and <VORLANE> take all 10 and leave no
// room for the zero. A path below a leaf gives VL_ERR_ARGUMENT here, unlike the separate codes of
// set and get. An unreadable leaf is an error once it is named.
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
    // Every size up to fullLength is too small, because the terminating zero needs one byte more.
    for (uint32_t size = 1; size <= fullLength; ++size) {
        char buffer[4096];
        // A known fill makes a write past the given size visible in buffer[size], which still lies
        // inside the real array.
        memset(buffer, 0x7E, sizeof buffer);
        uint32_t length = 0;
        EXPECT_EQ(VlPropertySerialize(gTestRoot, nullptr, 0, buffer, size, &length, &config_), VL_ERR_NO_MEMORY)
            << size;
        // The length is set on failure too and leaves room for the zero, though the text must not
        // be used.
        EXPECT_LT(length, size);
        EXPECT_EQ(buffer[size], 0x7E) << "nothing behind the buffer";
    }
    uint32_t length = 0;
    char exact[4096];
    // One byte above the text length is exactly enough.
    EXPECT_EQ(VlPropertySerialize(gTestRoot, nullptr, 0, exact, fullLength + 1, &length, &config_), VL_OK);
}

using PropertySave = RtDataTempRoot;

TEST_F(PropertySave, WritesTheSerialisedBranch)
{
    // The members of Property are not reachable from this fixture, so each save test builds its
    // own pair; hardware must outlive config.
    TestHardware hardware{};
    TestConfig config{.hardware = &hardware};
    config.period = 60;
    ASSERT_EQ(VlPropertySave(gTestRoot, "CONFIG/PERIOD", 0, "/data/vl/period.xml", 1024, &config), VL_OK);
    EXPECT_EQ(ReadFile("/data/vl/period.xml"),
              "\n<VORLANE>\n\t<CONFIG>\n\t\t\t<PROPERTY NAME = \"PERIOD\" VALUE = \"60\"/>\n\t</CONFIG>\n</VORLANE>");
    // The text is first written beside the target under this name, and the rename must leave none
    // of it behind.
    EXPECT_FALSE(std::filesystem::exists(Real("/data/vl/period.xml.tmp")));
}

// The branch is serialised in memory first, so 64 bytes run out before the old file is touched.
TEST_F(PropertySave, ABranchTooLargeLeavesTheOldFile)
{
    TestHardware hardware{};
    TestConfig config{.hardware = &hardware};
    WriteFile("/data/vl/state.xml", "previous");
    EXPECT_EQ(VlPropertySave(gTestRoot, "CONFIG", 0, "/data/vl/state.xml", 64, &config), VL_ERR_NO_MEMORY);
    EXPECT_EQ(ReadFile("/data/vl/state.xml"), "previous");
}

// A save needs a path even though the serialiser takes null for the whole tree. A missing folder
// is not created: the open fails.
TEST_F(PropertySave, NoFileFlagOnlySerialises)
{
    TestHardware hardware{};
    TestConfig config{.hardware = &hardware};
    EXPECT_EQ(VlPropertySave(gTestRoot, "CONFIG", 1, "/data/vl/none.xml", 1024, &config), VL_OK);
    EXPECT_FALSE(std::filesystem::exists(Real("/data/vl/none.xml")));
    EXPECT_EQ(VlPropertySave(gTestRoot, nullptr, 0, "/data/vl/none.xml", 1024, &config), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlPropertySave(gTestRoot, "CONFIG", 0, "/data/nofolder/x.xml", 1024, &config), VL_ERR_FILE_OPEN);
}

// Every allocation, open, write, close and rename of a save, failed one at
// a time: an error each time, no block left, the old file whole and no
// temporary file behind.
TEST_F(PropertySave, FailsCleanlyAtEveryCall)
{
    TestHardware hardware{};
    TestConfig config{.hardware = &hardware};
    config.period = 60;
    strcpy(config.name, "saved");
    for (const VlOsFaultKind kind :
         {VL_OS_FAULT_ALLOC, VL_OS_FAULT_OPEN, VL_OS_FAULT_WRITE, VL_OS_FAULT_CLOSE, VL_OS_FAULT_RENAME}) {
        // Restored for each kind, because the fault-free run of the kind before replaced the file
        // with a good save.
        WriteFile("/data/vl/state.xml", "previous");
        const uint32_t failed = VlFailEachCall(
            kind, VL_OS_FAULT_THIS_THREAD,
            [&] { return VlPropertySave(gTestRoot, "CONFIG", 0, "/data/vl/state.xml", 4096, &config); },
            [&](const VlFaultRun& run) {
                EXPECT_EQ(run.blocksLeak, 0) << VlFaultKindName(kind) << " " << run.nth;
                EXPECT_FALSE(std::filesystem::exists(Real("/data/vl/state.xml.tmp")))
                    << VlFaultKindName(kind) << " " << run.nth;
                if (run.injected) {
                    // Only the sign is checked, since the code differs with the call that failed.
                    EXPECT_LT(run.result, 0) << VlFaultKindName(kind) << " " << run.nth;
                    EXPECT_EQ(ReadFile("/data/vl/state.xml"), "previous") << VlFaultKindName(kind) << " " << run.nth;
                } else {
                    EXPECT_EQ(run.result, VL_OK) << VlFaultKindName(kind);
                    EXPECT_NE(ReadFile("/data/vl/state.xml").find("VALUE = \"saved\""), std::string::npos);
                }
            });
        // Without at least one injected failure the checks above would pass while proving nothing
        // about this kind.
        EXPECT_GE(failed, 1u) << VlFaultKindName(kind);
    }
}

}  // namespace
