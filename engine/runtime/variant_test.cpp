#include "engine/runtime/variant.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/runtime/context.h"
#include "engine/runtime/status.h"

namespace {

VlVariant Text(const char* text)
{
    VlVariant v;
    memset(&v, 0, sizeof v);
    v.type = VL_VARIANT_TEXT;
    v.value.text = text;
    return v;
}

VlVariant To(uint32_t type)
{
    VlVariant v;
    memset(&v, 0xCC, sizeof v);
    v.type = type;
    return v;
}

TEST(VariantConvert, SymbolicNamesBecomeNumbers)
{
    VlVariant to = To(VL_VARIANT_U8);
    VlVariant from = Text("VLLOG_INFO");
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.u8, 4);
    from = Text("VLLOG_NONE");
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.u8, 0);
    to = To(VL_VARIANT_S32);
    from = Text("EVlThreadPriorityHigh");
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.s32, 6);
    from = Text("vllog_info");
    to = To(VL_VARIANT_U8);
    EXPECT_LT(VlVariantConvert(&from, &to), 0) << "names are case-sensitive";
}

TEST(VariantConvert, SignedTextsTakeUnitWords)
{
    struct Case {
        const char* text;
        int32_t result;
        int32_t value;
    };
    const Case cases[] = {
        {"90S", VL_OK, 90},
        {"90", VL_OK, 90},
        {"90 S", VL_OK, 90},
        {"2D", VL_OK, 172800},
        {"3XYZ", VL_OK, 3},
        {"1Y", VL_OK, 31449600},
        {"4KB", VL_OK, 4096},
        {"-5", VL_OK, -5},
        {"-2H", VL_OK, -7200},
        {"abc", VL_ERR_NOT_SUPPORTED, 0},
        {"", VL_ERR_NOT_SUPPORTED, 0},
        {"7 SECONDSXXLONG", VL_OK, 7},  // unit word cut to 7 characters: not a unit, factor 1
    };
    for (const Case& c : cases) {
        VlVariant from = Text(c.text);
        VlVariant to = To(VL_VARIANT_S32);
        EXPECT_EQ(VlVariantConvert(&from, &to), c.result) << c.text;
        if (c.result == VL_OK) {
            EXPECT_EQ(to.value.s32, c.value) << c.text;
        }
    }
}

TEST(VariantConvert, NegativeTextFailsUnsignedButNotSigned16)
{
    VlVariant from = Text("-12");
    VlVariant to = To(VL_VARIANT_U32);
    EXPECT_EQ(VlVariantConvert(&from, &to), VL_ERR_BAD_NUMBER) << "the parser's own code";
    to = To(VL_VARIANT_S16);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.s16, -12);
    to = To(VL_VARIANT_S8);
    from = Text("300");
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.s8, static_cast<int8_t>(300)) << "truncated to 8 bits";
}

TEST(VariantConvert, UnsignedTextsUseTheNumberParsers)
{
    VlVariant from = Text("0x10");
    VlVariant to = To(VL_VARIANT_U32);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.u32, 16u);
    from = Text("70000");
    to = To(VL_VARIANT_U16);
    EXPECT_EQ(VlVariantConvert(&from, &to), VL_ERR_ARGUMENT) << "does not fit 16 bits";
    from = Text("1234567890123");
    to = To(VL_VARIANT_U64);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.u64, 1234567890123ull);
    from = Text("VLLOG_DEBUG5");
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.u64, 9ull);
}

TEST(VariantConvert, BoolTakesFourExactWords)
{
    struct Case {
        const char* text;
        int32_t result;
        uint8_t value;
    };
    const Case cases[] = {{"TRUE", VL_OK, 1},
                          {"ON", VL_OK, 1},
                          {"FALSE", VL_OK, 0},
                          {"OFF", VL_OK, 0},
                          {"On", VL_ERR_NOT_SUPPORTED, 0},
                          {"true", VL_ERR_NOT_SUPPORTED, 0},
                          {"1", VL_ERR_NOT_SUPPORTED, 0},
                          {"ONE", VL_ERR_NOT_SUPPORTED, 0}};
    for (const Case& c : cases) {
        VlVariant from = Text(c.text);
        VlVariant to = To(VL_VARIANT_BOOL);
        EXPECT_EQ(VlVariantConvert(&from, &to), c.result) << c.text;
        if (c.result == VL_OK) {
            EXPECT_EQ(to.value.boolean, c.value) << c.text;
        }
    }
}

TEST(VariantConvert, FloatingTextsAlwaysSucceed)
{
    VlVariant from = Text("1.5");
    VlVariant to = To(VL_VARIANT_DOUBLE);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.f64, 1.5);
    to = To(VL_VARIANT_FLOAT);
    from = Text("x");
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.f32, 0.0f);
}

TEST(VariantConvert, GpsTimeTextNanosecondsAreACount)
{
    VlVariant from = Text("1730:86400.5");
    VlVariant to = To(VL_VARIANT_GPS_TIME);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.time.week, 1730);
    EXPECT_EQ(to.value.time.seconds, 86400u);
    EXPECT_EQ(to.value.time.nanoseconds, 5u);
    from = Text("1730");
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.time.seconds, 0u) << "fields left out are zero";
    from = Text(":5");
    EXPECT_EQ(VlVariantConvert(&from, &to), VL_ERR_NOT_SUPPORTED);
}

TEST(VariantConvert, ContextNamesAreLookedUp)
{
    static int object;
    VlContextClear();
    ASSERT_EQ(VlContextRegister("AGPS", &object), VL_OK);
    VlVariant from = Text("AGPS");
    VlVariant to = To(VL_VARIANT_CONTEXT);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.context, &object);
    from = Text("NOBODY");
    EXPECT_EQ(VlVariantConvert(&from, &to), VL_OK) << "an unknown name still succeeds";
    EXPECT_EQ(to.value.context, nullptr);
    VlContextClear();
}

TEST(VariantConvert, TextToTextCopiesThePointer)
{
    const char* text = "hello";
    VlVariant from = Text(text);
    VlVariant to = To(VL_VARIANT_TEXT);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.text, text);
}

TEST(VariantConvert, IntegersKeepLowBitsAndExtendBySourceSign)
{
    struct Case {
        uint32_t fromType;
        int64_t fromValue;
        uint32_t toType;
        uint64_t expectBits;  // compared in the destination's width
    };
    const Case cases[] = {
        {VL_VARIANT_U32, 70000, VL_VARIANT_U16, 4464},     {VL_VARIANT_S8, -1, VL_VARIANT_U32, 4294967295u},
        {VL_VARIANT_S16, -2, VL_VARIANT_S32, 0xFFFFFFFEu}, {VL_VARIANT_U16, 0xFFFF, VL_VARIANT_S32, 0xFFFF},
        {VL_VARIANT_U8, 0xFF, VL_VARIANT_S16, 0xFF},       {VL_VARIANT_S8, -1, VL_VARIANT_U16, 0xFFFF},
        {VL_VARIANT_U32, 256, VL_VARIANT_BOOL, 0},         {VL_VARIANT_U32, 3, VL_VARIANT_BOOL, 3},
    };
    for (const Case& c : cases) {
        VlVariant from = To(c.fromType);
        switch (c.fromType) {
            case VL_VARIANT_U32:
                from.value.u32 = static_cast<uint32_t>(c.fromValue);
                break;
            case VL_VARIANT_U16:
                from.value.u16 = static_cast<uint16_t>(c.fromValue);
                break;
            case VL_VARIANT_U8:
                from.value.u8 = static_cast<uint8_t>(c.fromValue);
                break;
            case VL_VARIANT_S16:
                from.value.s16 = static_cast<int16_t>(c.fromValue);
                break;
            default:
                from.value.s8 = static_cast<int8_t>(c.fromValue);
                break;
        }
        VlVariant to = To(c.toType);
        ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
        uint64_t bits = 0;
        switch (c.toType) {
            case VL_VARIANT_U32:
            case VL_VARIANT_S32:
                bits = to.value.u32;
                break;
            case VL_VARIANT_U16:
            case VL_VARIANT_S16:
                bits = to.value.u16;
                break;
            default:
                bits = to.value.u8;
                break;
        }
        EXPECT_EQ(bits, c.expectBits) << c.fromType << " -> " << c.toType;
    }
}

TEST(VariantConvert, IntegersToFloatingFollowTheSourceSign)
{
    VlVariant from = To(VL_VARIANT_S32);
    from.value.s32 = -3;
    VlVariant to = To(VL_VARIANT_DOUBLE);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.f64, -3.0);
    from = To(VL_VARIANT_U32);
    from.value.u32 = 0xFFFFFFFF;
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.f64, 4294967295.0);
}

TEST(VariantConvert, RefusesPairsWithoutAConversion)
{
    struct Case {
        uint32_t fromType;
        uint32_t toType;
    };
    const Case cases[] = {{VL_VARIANT_FLOAT, VL_VARIANT_DOUBLE},
                          {VL_VARIANT_TEXT, VL_VARIANT_TABLE},
                          {VL_VARIANT_U32, VL_VARIANT_TEXT},
                          {VL_VARIANT_U32, VL_VARIANT_U64},
                          {VL_VARIANT_BOOL, VL_VARIANT_U8},
                          {VL_VARIANT_GPS_TIME, VL_VARIANT_GPS_TIME},
                          {VL_VARIANT_TEXT, 99}};
    for (const Case& c : cases) {
        VlVariant from = To(c.fromType);
        if (c.fromType == VL_VARIANT_TEXT) from.value.text = "1";
        VlVariant to = To(c.toType);
        EXPECT_EQ(VlVariantConvert(&from, &to), VL_ERR_NOT_SUPPORTED) << c.fromType << " -> " << c.toType;
    }
    VlVariant v = To(VL_VARIANT_U8);
    EXPECT_EQ(VlVariantConvert(nullptr, &v), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlVariantConvert(&v, nullptr), VL_ERR_ARGUMENT);
}

TEST(VariantConvert, NullTextIsRefusedNotRead)
{
    const VlVariant from = Text(nullptr);
    for (uint32_t type : {VL_VARIANT_S32, VL_VARIANT_BOOL, VL_VARIANT_DOUBLE, VL_VARIANT_GPS_TIME}) {
        VlVariant to = To(type);
        EXPECT_EQ(VlVariantConvert(&from, &to), VL_ERR_NOT_SUPPORTED) << type;
    }
    VlVariant to = To(VL_VARIANT_U32);
    EXPECT_LT(VlVariantConvert(&from, &to), 0);
}

}  // namespace
