/*
 * Checks the text helpers on small literals, from searching, copying, comparing and tokenizing up
 * to parsing numbers and GPS times. Each test works on its own local buffers, so the order of
 * tests does not matter. The parsing tests mostly run tables of cases that pair a text with the
 * result code and the value left in the output. Both are checked because several conversions store
 * a value even when they report an error, and callers can see it.
 */
#include "engine/runtime/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/runtime/status.h"

namespace {

TEST(Text, LengthAndSearchesHandleNull)
{
    EXPECT_EQ(VlStringLength("hello"), 5u);
    EXPECT_EQ(VlStringLength(nullptr), 0u);
    const char* s = "a,b;c,d";
    EXPECT_EQ(VlStringFindChar(s, ','), s + 1);
    EXPECT_EQ(VlStringFindLastChar(s, ','), s + 5);
    EXPECT_EQ(VlStringFindCharSet(s, ";"), s + 3);
    EXPECT_EQ(VlStringFindString(s, "c,d"), s + 4);
    EXPECT_EQ(VlStringFindChar(s, 'x'), nullptr);
    EXPECT_EQ(VlStringFindChar(nullptr, 'x'), nullptr);
    EXPECT_EQ(VlStringFindCharSet(s, nullptr), nullptr);
    EXPECT_EQ(VlStringFindString(nullptr, "a"), nullptr);
}

TEST(Text, CopyOfPartOfATextAddsNoTerminator)
{
    char b[8];
    // The filler makes each byte the copy writes, or leaves alone, visible afterwards.
    std::memset(b, 'x', sizeof b);
    ASSERT_EQ(VlStringCopy(b, "hello", 3), VL_OK);
    // Three characters arrive and the fourth byte is still filler. The explicit length is needed
    // because nothing terminates the buffer yet.
    EXPECT_EQ(std::string(b, 4), "helx");
    // A count of 0 means the whole text with its terminator, not an empty copy.
    ASSERT_EQ(VlStringCopy(b, "hello", 0), VL_OK);
    EXPECT_STREQ(b, "hello");
    std::memset(b, 'x', sizeof b);
    ASSERT_EQ(VlStringCopy(b, "hi", 6), VL_OK);  // more than needed: whole text, terminated
    EXPECT_STREQ(b, "hi");
    // "hi" and its terminator take bytes 0 to 2. Byte 3 is still filler, so a count of 6 does not
    // pad with zeros as strncpy would.
    EXPECT_EQ(b[3], 'x');
    EXPECT_EQ(VlStringCopy(nullptr, "a", 0), VL_ERR_ARGUMENT);
    char c[16] = "ab";
    EXPECT_EQ(VlStringConcat(c, "cd"), c);
    EXPECT_STREQ(c, "abcd");
    EXPECT_EQ(VlStringConcat(c, nullptr), nullptr);
}

TEST(Text, EqualComparesTheLongerLengthWhenNIsZero)
{
    // With n at 0 three characters are compared, so the terminator of "ab" meets 'c' and sorts
    // first. With n at 2 the same pair is equal.
    EXPECT_EQ(VlStringEqual("ab", "abc", 0), VL_STRING_BEFORE);
    EXPECT_EQ(VlStringEqual("abc", "ab", 0), VL_STRING_AFTER);
    EXPECT_EQ(VlStringEqual("ab", "abc", 2), VL_STRING_EQUAL);
    EXPECT_EQ(VlStringEqual("abc", "abc", 0), VL_STRING_EQUAL);
    EXPECT_EQ(VlStringEqual("b", "a", 1), VL_STRING_AFTER);
    EXPECT_EQ(VlStringEqual(nullptr, "a", 1), VL_ERR_ARGUMENT);
}

TEST(Text, FormatReportsTheFullLength)
{
    char b[6];
    // "42-long text" has 12 characters, while the six bytes hold five and a terminator. A result
    // not below the buffer size therefore tells the caller that the text was cut.
    EXPECT_EQ(VlStringFormat(b, sizeof b, "%d-%s", 42, "long text"), 12);
    EXPECT_STREQ(b, "42-lo");
    EXPECT_EQ(VlStringFormat(b, sizeof b, "%s", "ok"), 2);
    EXPECT_EQ(VlStringFormat(nullptr, 4, "x"), 0);
}

TEST(Text, TokenizerSplitsInPlaceAndRestoresTheText)
{
    char text[] = "a::b";
    VlStringTokenizer tok{};
    ASSERT_EQ(VlStringTokenizerInit(&tok, text, ":", nullptr), VL_OK);
    char* token = nullptr;
    ASSERT_EQ(VlStringTokenizerNext(&tok, &token), VL_OK);
    EXPECT_STREQ(token, "a");
    ASSERT_EQ(VlStringTokenizerNext(&tok, &token), VL_OK);
    EXPECT_STREQ(token, "b");
    // The double colon gave no empty token between "a" and "b". Once the last token has reached
    // the end of the text, the next call reports the range error.
    EXPECT_EQ(VlStringTokenizerNext(&tok, &token), VL_ERR_RANGE);
    EXPECT_STREQ(text, "a::b");
}

TEST(Text, TokenizerReportsTrailingSeparatorsAsNoToken)
{
    char text[] = ",x, ,";
    VlStringTokenizer tok{};
    ASSERT_EQ(VlStringTokenizerInit(&tok, text, ", ", ""), VL_OK);
    char* token = nullptr;
    ASSERT_EQ(VlStringTokenizerNext(&tok, &token), VL_OK);
    EXPECT_STREQ(token, "x");
    // After "x" only separators remain, which is reported once as not found and then as out of
    // range. A loop over tokens has to stop on either code.
    EXPECT_EQ(VlStringTokenizerNext(&tok, &token), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlStringTokenizerNext(&tok, &token), VL_ERR_RANGE);
    EXPECT_STREQ(text, ",x, ,");
    EXPECT_EQ(VlStringTokenizerInit(&tok, nullptr, ",", ""), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlStringTokenizerNext(&tok, nullptr), VL_ERR_ARGUMENT);
}

TEST(Text, TokenizerKeepsAtMostFifteenSeparators)
{
    char text[] = "a0b";
    VlStringTokenizer tok{};
    // A to O fill the fifteen places and '0' is the sixteenth. It is the only one that occurs in
    // the text, so keeping it would split "a0b" into "a" and "b".
    ASSERT_EQ(VlStringTokenizerInit(&tok, text, "ABCDEFGHIJKLMNO0", ""), VL_OK);
    EXPECT_EQ(std::strlen(tok.separators), 15u);
    char* token = nullptr;
    ASSERT_EQ(VlStringTokenizerNext(&tok, &token), VL_OK);
    EXPECT_STREQ(token, "a0b");  // the sixteenth separator was dropped
}

TEST(Text, DigitsDependOnTheBase)
{
    uint32_t d = 0;
    EXPECT_EQ(VlStringCharToDigit('7', 8, &d), VL_OK);
    EXPECT_EQ(d, 7u);
    EXPECT_EQ(VlStringCharToDigit('8', 8, &d), VL_ERR_BAD_NUMBER);
    EXPECT_EQ(VlStringCharToDigit('9', 10, &d), VL_OK);
    EXPECT_EQ(VlStringCharToDigit('a', 10, &d), VL_ERR_BAD_NUMBER);
    EXPECT_EQ(VlStringCharToDigit('f', 16, &d), VL_OK);
    EXPECT_EQ(d, 15u);
    EXPECT_EQ(VlStringCharToDigit('B', 16, &d), VL_OK);
    EXPECT_EQ(d, 11u);
    EXPECT_EQ(VlStringCharToDigit('g', 16, &d), VL_ERR_BAD_NUMBER);
}

TEST(Text, UnsignedTextWithPrefixesAndUnits)
{
    struct Case {
        const char* text;
        int32_t result;
        uint32_t value;
    };
    // A leading zero does not mean octal, and a unit multiplies the number: "5M" is 5 x 60 and "2
    // KB" is 2 x 1024, blank allowed. Rejected texts still store the digits read before the
    // offending character, such as 4 for "4 2". The wrap past 32 bits is reported as success.
    const Case cases[] = {
        {"0x1F", VL_OK, 31},
        {"0X1f", VL_OK, 31},
        {"010", VL_OK, 10},
        {" 42 ", VL_OK, 42},
        {"\t7\t", VL_OK, 7},
        {"", VL_OK, 0},
        {"0", VL_OK, 0},
        {"+5", VL_OK, 5},
        {"5M", VL_OK, 300},
        {"2 KB", VL_OK, 2048},
        {"5MSEC", VL_OK, 10},
        {"1W", VL_OK, 604800},
        {"1.5", VL_ERR_BAD_NUMBER, 1},
        {"-3", VL_ERR_BAD_NUMBER, 0},
        {"5Q", VL_ERR_BAD_NUMBER, 5},
        {"4 2", VL_ERR_BAD_NUMBER, 4},
        {"4294967296", VL_OK, 0},  // wraps at 32 bits
    };
    for (const Case& c : cases) {
        // No case expects this start value, so a conversion that stores nothing fails the check.
        uint32_t v = 12345;
        EXPECT_EQ(VlStringToU32(c.text, &v), c.result) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
    uint32_t v = 0;
    EXPECT_EQ(VlStringToU32(nullptr, &v), VL_ERR_ARGUMENT);
}

TEST(Text, NarrowConversionsStoreTheTruncatedValue)
{
    uint16_t w = 0;
    EXPECT_EQ(VlStringToU16("70000", &w), VL_ERR_ARGUMENT);
    // 70000 - 65536 = 4464: the low 16 bits are stored although the call reports an error.
    // Likewise 300 leaves 44 in a byte below.
    EXPECT_EQ(w, 4464);
    EXPECT_EQ(VlStringToU16("65535", &w), VL_OK);
    EXPECT_EQ(w, 65535);
    uint8_t b = 0;
    EXPECT_EQ(VlStringToU8("300", &b), VL_ERR_ARGUMENT);
    EXPECT_EQ(b, 44);
    EXPECT_EQ(VlStringToU8("0xFF", &b), VL_OK);
    EXPECT_EQ(b, 255);
    EXPECT_EQ(VlStringToU8("x", &b), VL_ERR_BAD_NUMBER);
}

TEST(Text, SignedText)
{
    struct Case {
        const char* text;
        int32_t result;
        int32_t value;
    };
    // The sign comes before the hex prefix, and the lowest value is accepted although its
    // magnitude does not fit a positive int32_t.
    const Case cases[] = {
        {"-12", VL_OK, -12},   {"12x", VL_ERR_BAD_NUMBER, 12}, {" 7 ", VL_OK, 7},
        {"-0x10", VL_OK, -16}, {"3.9", VL_ERR_BAD_NUMBER, 3},  {"-2147483648", VL_OK, INT32_MIN},
    };
    for (const Case& c : cases) {
        int32_t v = 99;
        EXPECT_EQ(VlStringToS32(c.text, &v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(Text, SixtyFourBitText)
{
    uint64_t v = 0;
    EXPECT_EQ(VlStringToU64("1234567890", &v), VL_OK);
    EXPECT_EQ(v, 1234567890u);
    EXPECT_EQ(VlStringToU64("0x123456789", &v), VL_OK);
    EXPECT_EQ(v, 0x123456789u);
    EXPECT_EQ(VlStringToU64("18446744073709551615", &v), VL_OK);
    EXPECT_EQ(v, UINT64_MAX);
    // A fraction is cut off and accepted here, whereas the 32-bit forms refuse one.
    EXPECT_EQ(VlStringToU64("12.75", &v), VL_OK);
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(VlStringToU64("12z", &v), VL_ERR_BAD_NUMBER);
}

TEST(Text, FloatingPointText)
{
    struct Case {
        const char* text;
        double value;
    };
    // Only a lowercase exponent counts: "1.5E2" stays 1.5, while another trailing letter gives 0.
    // Every case returns VL_OK, so the result code does not tell unreadable text from a real zero.
    const Case cases[] = {
        {"1.5e+02", 150.0},
        {"1.5E2", 1.5},
        {"1.5x", 0.0},
        {"-2.25", -2.25},
        {"  3.5", 3.5},
        {"1e-3", 0.001},
        {"+.5", 0.5},
        {"", 0.0},
        // An exponent too long for any count saturates instead of overflowing.
        {"2e+99999999999", HUGE_VAL},
        {"2e-99999999999", 0.0},
    };
    for (const Case& c : cases) {
        double d = 99;
        EXPECT_EQ(VlStringToDouble(c.text, &d), VL_OK);
        EXPECT_DOUBLE_EQ(d, c.value) << c.text;
    }
    float f = 99;
    EXPECT_EQ(VlStringToFloat("0.125", &f), VL_OK);
    EXPECT_FLOAT_EQ(f, 0.125f);
    EXPECT_EQ(VlStringToFloat(" 1", &f), VL_OK);  // the float form skips no blanks
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(VlStringToDouble(nullptr, nullptr), VL_ERR_ARGUMENT);
}

TEST(Text, GpsTimeTextSumsItsTerms)
{
    struct Case {
        const char* text;
        int32_t result;
        uint16_t week;
        uint32_t seconds;
        uint32_t ns;
    };
    // A number without a unit counts as milliseconds, so "500" is 500000000 ns. An unknown unit is
    // an error but its number is still added as milliseconds. A blank ends the sum: "2H 30M" gives
    // 7200 seconds, without the 30 minutes.
    const Case cases[] = {
        {"1W2D", VL_OK, 1, 172800, 0},           {"500", VL_OK, 0, 0, 500000000}, {"30S", VL_OK, 0, 30, 0},
        {"1X", VL_ERR_NOT_FOUND, 0, 0, 1000000}, {"2H 30M", VL_OK, 0, 7200, 0},   {"250USEC", VL_OK, 0, 0, 250000},
        {"1.5SEC", VL_OK, 0, 1, 500000000},
    };
    for (const Case& c : cases) {
        AgpsTime t{};
        EXPECT_EQ(VlStringToGpsTime(c.text, &t), c.result) << c.text;
        EXPECT_EQ(t.week, c.week) << c.text;
        EXPECT_EQ(t.seconds, c.seconds) << c.text;
        // One nanosecond of slack allows for rounding of fractional terms; weeks and seconds must
        // match exactly.
        EXPECT_NEAR(t.nanoseconds, c.ns, 1) << c.text;
    }
}

TEST(Text, GpsTimeToText)
{
    // The call takes no buffer size, so this constant must cover the longest text, the 33
    // characters of the last case plus a terminator.
    char b[VL_GPS_TIME_TEXT_MAX];
    EXPECT_EQ(VlStringGpsTimeToString(0, 0, 0, b), VL_OK);
    EXPECT_STREQ(b, "0NSEC");
    // Zero terms are left out, except that an all-zero time still prints its nanoseconds.
    EXPECT_EQ(VlStringGpsTimeToString(1, 0, 5, b), VL_OK);
    EXPECT_STREQ(b, "1W5NSEC");
    EXPECT_EQ(VlStringGpsTimeToString(65535, 4294967295u, 4294967295u, b), VL_OK);
    EXPECT_STREQ(b, "65535W4294967295SEC4294967295NSEC");
}

TEST(Text, UnitTableHasItsThirteenRows)
{
    uint32_t n = 0;
    ASSERT_EQ(VlLookupCount(gValueType, &n), VL_OK);
    EXPECT_EQ(n, 13u);
    VlLookupValue v = 0;
    ASSERT_EQ(VlLookupGet(gValueType, "Y", nullptr, &v, nullptr), VL_OK);
    // 31449600 is 52 x 604800, so this row is exactly 52 weeks, or 364 days.
    EXPECT_EQ(v, 31449600);
}

}  // namespace
