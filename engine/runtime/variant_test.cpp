/*
 * Pins down how VlVariantConvert turns one tagged value into another, and how BufWriteVariant and
 * BufReadVariant carry such values through a byte buffer. A conversion test names the wanted type
 * in the destination before the call and afterwards reads the union member that matches it. A
 * buffer test writes a field at a cursor, compares the raw bytes and reads them back from the same
 * start. The context registry is the one piece of state that outlives a test, so the test that
 * uses it clears it before and after.
 */
#include "engine/runtime/variant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/runtime/binary_data.h"
#include "engine/runtime/context.h"
#include "engine/runtime/status.h"

namespace {

// Stores the pointer without copying the characters, so the string must outlive the variant; the
// literals used here do.
VlVariant Text(const char* text)
{
    VlVariant v;
    memset(&v, 0, sizeof v);
    v.type = VL_VARIANT_TEXT;
    v.value.text = text;
    return v;
}

// The type is an input of the conversion, while the 0xCC fill makes a value that was never written
// stand out: an untouched u8 reads 204, not a plausible 0. Where the result serves as a source,
// the caller has to set the value member itself.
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
    // The destination's type selects the conversion, so a wider result needs a newly prepared
    // destination; the names work for signed and unsigned types alike.
    to = To(VL_VARIANT_S32);
    from = Text("EVlThreadPriorityHigh");
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.s32, 6);
    from = Text("vllog_info");
    to = To(VL_VARIANT_U8);
    // Just the sign of the result is checked, which leaves open which error code an unmatched name
    // gives for an unsigned destination.
    EXPECT_LT(VlVariantConvert(&from, &to), 0) << "names are case-sensitive";
}

// The leading number is multiplied by the factor of the unit behind it: 2D is 2 * 86400 = 172800,
// 4KB is 4 * 1024, and 1Y is 364 days of 86400 seconds = 31449600. An unknown unit counts as
// factor 1, so 3XYZ is still 3, while a text with no leading number is refused.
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
        // After a refusal the test makes no claim about what the destination holds.
        if (c.result == VL_OK) {
            EXPECT_EQ(to.value.s32, c.value) << c.text;
        }
    }
}

// The same text takes a different path depending on the destination: unsigned types refuse the
// minus sign, signed ones accept it.
TEST(VariantConvert, NegativeTextFailsUnsignedButNotSigned16)
{
    VlVariant from = Text("-12");
    VlVariant to = To(VL_VARIANT_U32);
    EXPECT_EQ(VlVariantConvert(&from, &to), VL_ERR_BAD_NUMBER) << "the parser's own code";
    to = To(VL_VARIANT_S16);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.s16, -12);
    to = To(VL_VARIANT_S8);
    // 300 is 0x12C and its low byte 0x2C is 44, so a signed 8-bit destination reports success with
    // a changed value. A caller that needs a range check must convert to a wider type first.
    from = Text("300");
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.s8, static_cast<int8_t>(300)) << "truncated to 8 bits";
}

TEST(VariantConvert, UnsignedTextsUseTheNumberParsers)
{
    // The unsigned path understands a hexadecimal prefix: 0x10 is 16.
    VlVariant from = Text("0x10");
    VlVariant to = To(VL_VARIANT_U32);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.u32, 16u);
    // 70000 is above 65535 and is refused here, whereas the signed 8-bit case above truncates
    // silently.
    from = Text("70000");
    to = To(VL_VARIANT_U16);
    EXPECT_EQ(VlVariantConvert(&from, &to), VL_ERR_ARGUMENT) << "does not fit 16 bits";
    // This value is larger than 32 bits can hold, so it comes out right only if the whole path
    // works in 64 bits.
    from = Text("1234567890123");
    to = To(VL_VARIANT_U64);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.u64, 1234567890123ull);
    // The destination still asks for 64 bits from the step before; symbolic names are resolved for
    // that width too.
    from = Text("VLLOG_DEBUG5");
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.u64, 9ull);
}

// The match is exact and case-sensitive. Digits are refused as well, so "1" is no way to say true
// even though the integer types accept it.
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

// A text without a number gives 0 and VL_OK, so a caller cannot tell "x" from "0" by the result
// code.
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

// The digits behind the point are a whole number of nanoseconds, not a decimal fraction: ".5"
// means 5 ns, not 500000000 ns.
TEST(VariantConvert, GpsTimeTextNanosecondsAreACount)
{
    VlVariant from = Text("1730:86400.5");
    VlVariant to = To(VL_VARIANT_GPS_TIME);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.time.week, 1730);
    EXPECT_EQ(to.value.time.seconds, 86400u);
    EXPECT_EQ(to.value.time.nanoseconds, 5u);
    // The destination still holds 86400 seconds from the first conversion, so the zero expected
    // below shows that omitted fields are overwritten rather than left alone.
    from = Text("1730");
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.time.seconds, 0u) << "fields left out are zero";
    // Later fields may be left out, but the week in front may not.
    from = Text(":5");
    EXPECT_EQ(VlVariantConvert(&from, &to), VL_ERR_NOT_SUPPORTED);
}

TEST(VariantConvert, ContextNamesAreLookedUp)
{
    static int object;
    // The registry is shared by the whole process; clearing it first keeps entries of earlier
    // tests from affecting the lookup.
    VlContextClear();
    ASSERT_EQ(VlContextRegister("AGPS", &object), VL_OK);
    VlVariant from = Text("AGPS");
    VlVariant to = To(VL_VARIANT_CONTEXT);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.context, &object);
    // The destination still points to the object, so the null expected below must have been
    // written by this lookup. Callers have to test the pointer, since the result code does not
    // reveal a missing name.
    from = Text("NOBODY");
    EXPECT_EQ(VlVariantConvert(&from, &to), VL_OK) << "an unknown name still succeeds";
    EXPECT_EQ(to.value.context, nullptr);
    VlContextClear();
}

// EXPECT_EQ on two char pointers compares addresses, not characters. The destination borrows the
// source's string and is valid only as long as that string is.
TEST(VariantConvert, TextToTextCopiesThePointer)
{
    const char* text = "hello";
    VlVariant from = Text(text);
    VlVariant to = To(VL_VARIANT_TEXT);
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.text, text);
}

// Narrowing drops the high bits: 70000 - 65536 = 4464. Widening extends by the source's sign, so
// S8 -1 fills 32 bits with ones while U16 0xFFFF stays 65535 in an S32. BOOL takes the low byte as
// it is: 256 becomes 0, which is false, and 3 stays 3 instead of becoming 1.
TEST(VariantConvert, IntegersKeepLowBitsAndExtendBySourceSign)
{
    struct Case {
        uint32_t fromType;
        int64_t fromValue;
        uint32_t toType;
        // Holding unsigned bits lets one column serve signed and unsigned destinations; -2 in 32
        // bits is 0xFFFFFFFE.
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
        // Just the member of the source's own width is set, and the bytes above it keep the 0xCC
        // fill. A conversion that read too wide would therefore produce a wrong value.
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
        // The result is read in the destination's width, because the bytes above a narrow result
        // may still hold the fill. Signed results are read through the unsigned member of the same
        // width, which shares their storage.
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
    // Taken as signed, these bits would give -1.0. A double represents every 32-bit integer
    // exactly, so comparing for equality is sound.
    from.value.u32 = 0xFFFFFFFF;
    ASSERT_EQ(VlVariantConvert(&from, &to), VL_OK);
    EXPECT_EQ(to.value.f64, 4294967295.0);
}

// A conversion that looks harmless may still not exist: float to double, U32 to U64, and even a
// GPS time to its own type are refused. Callers must not count on widening or same-type copies,
// although text to text does work.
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
        // Without this the source would keep the 0xCC fill as its string pointer. A valid number
        // text also makes sure that the refusal comes from the type pair and not from the content.
        if (c.fromType == VL_VARIANT_TEXT) from.value.text = "1";
        VlVariant to = To(c.toType);
        EXPECT_EQ(VlVariantConvert(&from, &to), VL_ERR_NOT_SUPPORTED) << c.fromType << " -> " << c.toType;
    }
    VlVariant v = To(VL_VARIANT_U8);
    // A missing variant has its own code, distinct from that of an unsupported pair.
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
    // For an unsigned destination the number parser's own code may come back, so the test asks
    // only for a failure.
    VlVariant to = To(VL_VARIANT_U32);
    EXPECT_LT(VlVariantConvert(&from, &to), 0);
}

}  // namespace

namespace {

// Zeroes the value, unlike To, because the buffer tests compare the union as a full 32-bit word
// even for narrower types.
VlVariant Of(uint32_t type)
{
    VlVariant v;
    memset(&v, 0, sizeof v);
    v.type = type;
    return v;
}

// Bytes of a field, from a string literal that may hold zeros.
template <size_t N>
std::vector<uint8_t> Bytes(const char (&literal)[N])
{
    // Leaves out the zero that the language adds to a literal, so a field that ends in a zero byte
    // must spell it out. The length comes from the array type, since strlen would stop at the
    // first zero inside the type word.
    return std::vector<uint8_t>(literal, literal + N - 1);
}

// A field is a 4-byte type word followed by the value in its own width, low byte first: U16 0xBEEF
// becomes 02 00 00 00 ef be, 6 bytes. A GPS time packs a 2-byte week, 4-byte seconds and 4-byte
// nanoseconds without padding, 14 bytes with its type word.
TEST(VariantBufferField, IntegersAndTimesInTheirWidthLittleEndian)
{
    struct Case {
        VlVariant value;
        std::vector<uint8_t> bytes;
    };
    VlVariant u32 = Of(VL_VARIANT_U32);
    u32.value.u32 = 0x01020304u;
    VlVariant s32 = Of(VL_VARIANT_S32);
    s32.value.s32 = -2;
    VlVariant u16 = Of(VL_VARIANT_U16);
    u16.value.u16 = 0xBEEF;
    VlVariant s16 = Of(VL_VARIANT_S16);
    s16.value.s16 = -300;
    VlVariant u8 = Of(VL_VARIANT_U8);
    u8.value.u8 = 0xA5;
    VlVariant s8 = Of(VL_VARIANT_S8);
    s8.value.s8 = -128;
    VlVariant time = Of(VL_VARIANT_GPS_TIME);
    time.value.time = {.week = 2100, .seconds = 345600, .nanoseconds = 999999999};
    const Case cases[] = {
        {u32, Bytes("\x01\0\0\0\x04\x03\x02\x01")},
        {s32, Bytes("\x04\0\0\0\xfe\xff\xff\xff")},
        {u16, Bytes("\x02\0\0\0\xef\xbe")},
        {s16, Bytes("\x05\0\0\0\xd4\xfe")},
        {u8, Bytes("\x03\0\0\0\xa5")},
        {s8, Bytes("\x06\0\0\0\x80")},
        {time, Bytes("\x0b\0\0\0\x34\x08\x00\x46\x05\x00\xff\xc9\x9a\x3b")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.type);
        uint8_t buffer[32];
        memset(buffer, 0xCC, sizeof buffer);
        // Starting at 3 puts the words at offsets that are not multiples of 4, and shows that the
        // cursor advances from where it stood.
        uint32_t cursor = 3;
        ASSERT_EQ(BufWriteVariant(buffer, sizeof buffer, &cursor, &c.value), static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(cursor, 3 + c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(buffer + 3, buffer + cursor), c.bytes);
        EXPECT_EQ(buffer[cursor], 0xCC) << "nothing written behind the field";

        // TABLE has no buffer form, so the type found afterwards must have come from the field.
        VlVariant back = Of(VL_VARIANT_TABLE);
        cursor = 3;
        ASSERT_EQ(BufReadVariant(buffer, sizeof buffer, &cursor, &back), static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(cursor, 3 + c.bytes.size());
        EXPECT_EQ(back.type, c.value.type);
        if (c.value.type == VL_VARIANT_GPS_TIME) {
            EXPECT_EQ(back.value.time.week, 2100);
            EXPECT_EQ(back.value.time.seconds, 345600u);
            EXPECT_EQ(back.value.time.nanoseconds, 999999999u);
        } else {
            EXPECT_EQ(back.value.u32 & 0xFFu, c.value.value.u32 & 0xFFu);
            // The mask keeps as many bytes as the value has: a 6-byte field shifts by 16 and
            // leaves 0xFFFF. The read must not spread the sign into the rest of the union, so S8
            // -128 comes back as 0x80. The 14-byte time cannot go through here, as 8 - 14 would
            // wrap and give an invalid shift.
            EXPECT_EQ(back.value.u32, c.value.value.u32 & (0xFFFFFFFFu >> (8 * (8 - c.bytes.size()))));
        }
    }
}

// Behind the type word come a 4-byte length that does not count the terminator, the characters,
// and a zero: "GPS" takes 4 + 4 + 3 + 1 = 12 bytes. Bools and floating values are spelled out as
// words or digits in the same form.
TEST(VariantBufferField, TextsFloatsAndBoolsAreTerminatedTexts)
{
    VlVariant text = Of(VL_VARIANT_TEXT);
    text.value.text = "GPS";
    VlVariant empty = Of(VL_VARIANT_TEXT);
    empty.value.text = nullptr;  // written as the empty text
    VlVariant yes = Of(VL_VARIANT_BOOL);
    yes.value.boolean = 3;  // any non-zero byte is true
    VlVariant no = Of(VL_VARIANT_BOOL);
    VlVariant f = Of(VL_VARIANT_FLOAT);
    f.value.f32 = -1.5f;
    VlVariant d = Of(VL_VARIANT_DOUBLE);
    d.value.f64 = 1575.42;
    struct Case {
        VlVariant value;
        std::vector<uint8_t> bytes;
    };
    // The double row leaves its bytes empty because its long decimal text is compared in the
    // switch below.
    const Case cases[] = {
        {text, Bytes("\0\0\0\0\x03\0\0\0GPS\0")},   {empty, Bytes("\0\0\0\0\0\0\0\0\0")},
        {yes, Bytes("\x09\0\0\0\x04\0\0\0TRUE\0")}, {no, Bytes("\x09\0\0\0\x05\0\0\0FALSE\0")},
        {f, Bytes("\x07\0\0\0\x04\0\0\0-1.5\0")},   {d, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.type);
        uint8_t buffer[48] = {};
        uint32_t cursor = 0;
        const int32_t written = BufWriteVariant(buffer, sizeof buffer, &cursor, &c.value);
        ASSERT_GT(written, 0);
        if (c.value.type != VL_VARIANT_DOUBLE) {
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + cursor), c.bytes);
        }
        VlVariant back = Of(VL_VARIANT_TABLE);
        // A separate read cursor has to end exactly where the writer stopped, which proves that
        // both sides agree on the field's length.
        uint32_t readCursor = 0;
        ASSERT_EQ(BufReadVariant(buffer, sizeof buffer, &readCursor, &back), written);
        EXPECT_EQ(readCursor, cursor);
        EXPECT_EQ(back.type, c.value.type);
        switch (c.value.type) {
            case VL_VARIANT_TEXT:
                EXPECT_STREQ(back.value.text, c.value.value.text != nullptr ? c.value.value.text : "");
                // Offset 8 is just behind the type and length words. Nothing is copied, so the
                // text is lost once the buffer is reused or goes away.
                EXPECT_EQ(back.value.text, reinterpret_cast<const char*>(buffer + 8)) << "points into the buffer";
                break;
            case VL_VARIANT_BOOL:
                // Passing through the word TRUE turns 3 into 1, whereas the integer conversion to
                // BOOL keeps the 3.
                EXPECT_EQ(back.value.boolean, c.value.value.boolean != 0 ? 1 : 0);
                break;
            case VL_VARIANT_FLOAT:
                EXPECT_EQ(back.value.f32, -1.5f);
                break;
            default:
                EXPECT_STREQ(reinterpret_cast<const char*>(buffer + 8), "1575.4200000000001");
                EXPECT_NEAR(back.value.f64, 1575.42, 1e-9);  // the engine's parser sums digit by digit
                break;
        }
    }
}

TEST(VariantBufferField, FieldsFollowEachOtherAndStopAtTheEnd)
{
    VlVariant a = Of(VL_VARIANT_U16);
    a.value.u16 = 7;
    VlVariant b = Of(VL_VARIANT_TEXT);
    b.value.text = "NMEA";
    // Sized for exactly one U16 field (4 + 2) and one four-letter text (4 + 4 + 4 + 1). A cursor
    // equal to the size is thus a valid end, and overrun begins with the next field.
    uint8_t buffer[6 + 13] = {};
    uint32_t cursor = 0;
    ASSERT_EQ(BufWriteVariant(buffer, sizeof buffer, &cursor, &a), 6);
    ASSERT_EQ(BufWriteVariant(buffer, sizeof buffer, &cursor, &b), 13);
    EXPECT_EQ(cursor, sizeof buffer);
    // One more field does not fit: refused, and the cursor overruns.
    EXPECT_EQ(BufWriteVariant(buffer, sizeof buffer, &cursor, &a), VL_ERR_RANGE);
    EXPECT_TRUE(VlBufCursorIsOverrun(cursor, sizeof buffer));

    // The refused write has marked the cursor itself, so it must be reset before the fields can be
    // read.
    cursor = 0;
    VlVariant v = Of(VL_VARIANT_TABLE);
    ASSERT_EQ(BufReadVariant(buffer, sizeof buffer, &cursor, &v), 6);
    EXPECT_EQ(v.value.u16, 7);
    ASSERT_EQ(BufReadVariant(buffer, sizeof buffer, &cursor, &v), 13);
    EXPECT_STREQ(v.value.text, "NMEA");
    EXPECT_EQ(BufReadVariant(buffer, sizeof buffer, &cursor, &v), VL_ERR_RANGE);
    EXPECT_STREQ(v.value.text, "NMEA") << "a refused read stores nothing";
    EXPECT_EQ(BufReadVariant(buffer, sizeof buffer, &cursor, &v), VL_ERR_RANGE) << "an overrun cursor stays refused";
}

// These failures mark the cursor as overrun even when the buffer has room, so the following calls
// on that cursor fail too.
TEST(VariantBufferField, RefusesTypesWithoutAFormAndDamagedFields)
{
    uint8_t buffer[32] = {};
    for (uint32_t type : {uint32_t{VL_VARIANT_TABLE}, uint32_t{VL_VARIANT_CONTEXT}, uint32_t{VL_VARIANT_U64}, 99u}) {
        SCOPED_TRACE(type);
        const VlVariant v = Of(type);
        uint32_t cursor = 0;
        EXPECT_EQ(BufWriteVariant(buffer, sizeof buffer, &cursor, &v), VL_ERR_NOT_SUPPORTED);
        EXPECT_EQ(cursor, VL_BUF_CURSOR_OVERRUN);
    }
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t result;
    };
    // VL_ERR_RANGE means the bytes ran out, VL_ERR_NOT_SUPPORTED that they are there but wrong:
    // "abc" at the very end lacks its zero, while in "abcd" another byte stands in its place. The
    // huge length checks that the bound holds without wrapping. Its literal is split because a hex
    // escape would swallow the letters a, b and c as further digits.
    const Case cases[] = {
        {"unknown type", Bytes("\x0a\0\0\0\0\0\0\0"), VL_ERR_NOT_SUPPORTED},
        {"short type word", Bytes("\x01\0\0"), VL_ERR_RANGE},
        {"short integer", Bytes("\x01\0\0\0\x01\x02\x03"), VL_ERR_RANGE},
        {"short time", Bytes("\x0b\0\0\0\x01\x02\x03\x04\x05\x06\x07\x08\x09"), VL_ERR_RANGE},
        {"length past the end",
         Bytes("\0\0\0\0\xff\xff\xff\x7f"
               "abc\0"),
         VL_ERR_RANGE},
        {"no zero behind the text", Bytes("\0\0\0\0\x03\0\0\0abc"), VL_ERR_RANGE},
        {"other byte behind the text", Bytes("\0\0\0\0\x03\0\0\0abcd"), VL_ERR_NOT_SUPPORTED},
        {"zero inside the text", Bytes("\0\0\0\0\x03\0\0\0a\0c\0"), VL_ERR_NOT_SUPPORTED},
        {"bool word in lower case", Bytes("\x09\0\0\0\x04\0\0\0true\0"), VL_ERR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The preset type and 77 reveal a read that stores something before it has accepted the
        // whole field.
        VlVariant v = Of(VL_VARIANT_U32);
        v.value.u32 = 77;
        uint32_t cursor = 0;
        EXPECT_EQ(BufReadVariant(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &cursor, &v), c.result);
        EXPECT_EQ(cursor, VL_BUF_CURSOR_OVERRUN);
        EXPECT_EQ(v.type, VL_VARIANT_U32);
        EXPECT_EQ(v.value.u32, 77u);
    }
    VlVariant v = Of(VL_VARIANT_U8);
    // Null arguments are the exception to the overrun rule: they are refused before the cursor is
    // touched, and the single check at the end covers all six calls.
    uint32_t cursor = 0;
    EXPECT_EQ(BufWriteVariant(nullptr, 4, &cursor, &v), VL_ERR_ARGUMENT);
    EXPECT_EQ(BufWriteVariant(buffer, 4, nullptr, &v), VL_ERR_ARGUMENT);
    EXPECT_EQ(BufWriteVariant(buffer, 4, &cursor, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(BufReadVariant(nullptr, 4, &cursor, &v), VL_ERR_ARGUMENT);
    EXPECT_EQ(BufReadVariant(buffer, 4, nullptr, &v), VL_ERR_ARGUMENT);
    EXPECT_EQ(BufReadVariant(buffer, 4, &cursor, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(cursor, 0u);
}

}  // namespace
