/*
 * Converts text to numbers and GPS time offsets, writes such offsets as text, puts null checks
 * around the string primitives and cuts text into tokens in place. The integer conversions skip
 * blanks, let SkipPrefix pick the base and take digits from VlStringCharToDigit, but differ in how
 * they treat what follows: the 32-bit unsigned form looks it up as a unit, the signed form refuses
 * it, and the 64-bit form ignores it after a blank or a point. The 16-bit and 8-bit forms narrow
 * the next wider result. Real numbers and time terms go through ParseReal. State between calls
 * lives only in the caller's VlStringTokenizer.
 */
#include "engine/runtime/text.h"

#include <cstdio>

#include "engine/runtime/os/os_string.h"
#include "engine/runtime/status.h"

// Divisions: text, tokenizer, number text, GPS time text.

const VlLookupRow gValueType[] = {
    {.name = "Y", .value = 31449600},  // 52 weeks
    {.name = "W", .value = 604800},   {.name = "D", .value = 86400}, {.name = "H", .value = 3600},
    {.name = "M", .value = 60},       {.name = "S", .value = 1},     {.name = "GB", .value = 1073741824},
    {.name = "MB", .value = 1048576}, {.name = "KB", .value = 1024}, {.name = "SEC", .value = 1},
    {.name = "MSEC", .value = 2},     {.name = "USEC", .value = 3},  {.name = "NSEC", .value = 4},
    {.name = nullptr, .value = 0},
};

namespace {

bool IsBlank(char c)
{
    // Only space and tab count; a line break ends a number like any other foreign character.
    return c == ' ' || c == '\t';
}

bool OnlyBlanks(const char* p)
{
    while (IsBlank(*p)) p++;
    return *p == '\0';
}

bool InSet(const char* set, char c)
{
    // The terminator is never a member, so an empty set matches nothing.
    for (; *set != '\0'; set++) {
        if (*set == c) return true;
    }
    return false;
}

void CopySet(char* dst, const char* src)
{
    // Takes at most VL_TOKENIZER_SET_MAX characters and drops the rest, leaving room for the
    // terminator. A null source gives an empty set.
    uint32_t n = 0;
    if (src != nullptr) {
        for (; n < VL_TOKENIZER_SET_MAX && src[n] != '\0'; n++) dst[n] = src[n];
    }
    dst[n] = '\0';
}

// Prefix rules shared by the unsigned conversions: leading blanks, "0x",
// a single leading "0", "+". Returns the first digit; *pDone when the text
// is empty or a lone "0" (value 0, status 0).
const char* SkipPrefix(const char* p, uint32_t* pBase, bool* pDone)
{
    *pDone = false;
    *pBase = 10;
    while (IsBlank(*p)) p++;
    if (*p == '\0') {
        *pDone = true;
        return p;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        *pBase = 16;
        return p + 2;
    }
    if (p[0] == '0') {
        if (p[1] == '\0') {
            *pDone = true;
            return p;
        }
        // A leading zero does not select octal: "010" is read as decimal 10. Skipping it also lets
        // "0 KB" reach the unit lookup with value 0.
        return p + 1;
    }
    if (p[0] == '+') return p + 1;
    return p;
}

// Floating-point text: sign, integer, fraction, exponent. *ppEnd is where
// parsing stopped. Float and double differ only in the sum's precision.
template <typename T>
T ParseReal(const char* p, const char** ppEnd)
{
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        p++;
    }
    T value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<T>(*p - '0');
        p++;
    }
    if (*p == '.') {
        p++;
        // The place value stays a double even for float, so only the sum is rounded to T. For
        // "1.25" the steps are 1, then 0.2, then 0.05.
        double place = 0.1;
        while (*p >= '0' && *p <= '9') {
            value += static_cast<T>((*p - '0') * place);
            place *= 0.1;
            p++;
        }
    }
    if (*p == 'e' || *p == 'E') {
        p++;
        // The character after the letter is the exponent's sign, whatever
        // it is ("1.5E2": '2' taken as a positive sign, no digits).
        const bool negativeExp = *p == '-';
        if (*p != '\0') p++;
        int32_t exponent = 0;
        while (*p >= '0' && *p <= '9') {
            // Past 400 the scale is already infinite or zero: stop counting
            // before the count itself overflows.
            if (exponent < 400) exponent = exponent * 10 + (*p - '0');
            p++;
        }
        double scale = 1.0;
        // The digit guard above lets a count below 400 take one more digit, so the exponent can
        // reach 3999; the second bound keeps this loop at 400 rounds.
        for (int32_t i = 0; i < exponent && i < 400; i++) scale *= 10.0;
        // "2e-3" builds a scale of 1000 and multiplies by its inverse, giving 0.002 up to
        // rounding.
        value = negativeExp ? static_cast<T>(value * (1.0 / scale)) : static_cast<T>(value * scale);
    }
    *ppEnd = p;
    return negative ? -value : value;
}

}  // namespace

uint32_t VlStringLength(const char* s)
{
    if (s == nullptr) return 0;
    uint32_t n = 0;
    while (s[n] != '\0') n++;
    return n;
}

char* VlStringFindChar(const char* s, char c)
{
    // The search and concatenation wrappers answer null arguments themselves, so the VlOsString
    // functions receive real pointers only.
    if (s == nullptr) return nullptr;
    return VlOsStringFindChar(s, c);
}

char* VlStringFindLastChar(const char* s, char c)
{
    if (s == nullptr) return nullptr;
    return VlOsStringFindLastChar(s, c);
}

char* VlStringFindCharSet(const char* s, const char* set)
{
    if (s == nullptr || set == nullptr) return nullptr;
    return VlOsStringFindCharSet(s, set);
}

char* VlStringFindString(const char* s, const char* pattern)
{
    if (s == nullptr || pattern == nullptr) return nullptr;
    return VlOsStringFindString(s, pattern);
}

int32_t VlStringCopy(char* dst, const char* src, uint32_t n)
{
    if (dst == nullptr || src == nullptr) return VL_ERR_ARGUMENT;
    const uint32_t length = VlStringLength(src);
    // For "abc" an n of 4 or more, or 0, copies four bytes with the terminator, so dst must have
    // room for them. An n of 3 copies the letters alone.
    if (n == 0 || n >= length + 1) return VlOsStringCopy(dst, src, length + 1);
    return VlOsStringCopy(dst, src, n);
}

char* VlStringConcat(char* dst, const char* src)
{
    if (dst == nullptr || src == nullptr) return nullptr;
    return VlOsStringConcat(dst, src);
}

int32_t VlStringEqual(const char* a, const char* b, uint32_t n)
{
    if (a == nullptr || b == nullptr) return VL_ERR_ARGUMENT;
    if (n == 0) {
        const uint32_t la = VlStringLength(a);
        const uint32_t lb = VlStringLength(b);
        // Taking the longer length makes "ab" differ from "abc"; with the shorter one a prefix
        // would count as equal.
        n = la > lb ? la : lb;
    }
    return VlOsStringEqual(a, b, n);
}

int32_t VlStringFormatV(char* buffer, uint32_t size, const char* format, va_list args)
{
    if (buffer == nullptr || format == nullptr) return 0;
    // vsnprintf uses up args, so a caller needing them again must make a copy with va_copy first.
    const int n = std::vsnprintf(buffer, size, format, args);
    return n < 0 ? 0 : n;
}

int32_t VlStringFormat(char* buffer, uint32_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t n = VlStringFormatV(buffer, size, format, args);
    va_end(args);
    return n;
}

int32_t VlStringTokenizerInit(VlStringTokenizer* pTok, char* text, const char* separators, const char* quotes)
{
    if (pTok == nullptr || text == nullptr || separators == nullptr) return VL_ERR_ARGUMENT;
    pTok->text = text;
    // The length is taken once, so the text must not be shortened or extended while it is being
    // split.
    pTok->length = VlStringLength(text);
    CopySet(pTok->separators, separators);
    CopySet(pTok->quotes, quotes);
    pTok->position = 0;
    pTok->saved = '\0';
    return VL_OK;
}

int32_t VlStringTokenizerNext(VlStringTokenizer* pTok, char** ppToken)
{
    if (pTok == nullptr || ppToken == nullptr || pTok->text == nullptr) return VL_ERR_ARGUMENT;
    if (pTok->position >= pTok->length) return VL_ERR_RANGE;
    char* text = pTok->text;
    uint32_t pos = pTok->position;
    // Puts back the separator that the previous call overwrote. Position 0 can only mean the first
    // call, because a token has at least one character and moves the position on.
    if (pos != 0) text[pos] = pTok->saved;
    while (pos < pTok->length && InSet(pTok->separators, text[pos])) pos++;
    if (pos >= pTok->length) {
        // Moving to the end makes later calls return VL_ERR_RANGE. For "a," the first call gives
        // "a", the second VL_ERR_NOT_FOUND, the third VL_ERR_RANGE.
        pTok->position = pTok->length;
        return VL_ERR_NOT_FOUND;
    }
    const uint32_t start = pos;
    while (pos < pTok->length && !InSet(pTok->separators, text[pos])) pos++;
    *ppToken = text + start;
    // A token that reaches the end uses the text's own terminator: nothing is cut, so nothing
    // remains to be restored.
    if (pos < pTok->length) {
        pTok->saved = text[pos];
        text[pos] = '\0';
    }
    pTok->position = pos;
    return VL_OK;
}

int32_t VlStringCharToDigit(char c, uint32_t base, uint32_t* pDigit)
{
    if (pDigit == nullptr) return VL_ERR_ARGUMENT;
    // Digits 0 to 7 pass for whatever base is given, 8 and 9 need base 10 or 16, and letters need
    // 16. *pDigit is left alone on failure.
    if (c >= '0' && c <= '7') {
        *pDigit = static_cast<uint32_t>(c - '0');
    } else if ((c == '8' || c == '9') && (base == 10 || base == 16)) {
        *pDigit = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
        *pDigit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
        *pDigit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
        return VL_ERR_BAD_NUMBER;
    }
    return VL_OK;
}

int32_t VlStringToU32(const char* text, uint32_t* pValue)
{
    if (text == nullptr || pValue == nullptr) return VL_ERR_ARGUMENT;
    *pValue = 0;
    const char* p = text;
    while (IsBlank(*p)) p++;
    // Checked here because SkipPrefix accepts "+" but knows nothing of a minus sign.
    if (*p == '-') return VL_ERR_BAD_NUMBER;
    uint32_t base = 10;
    bool done = false;
    p = SkipPrefix(p, &base, &done);
    if (done) return VL_OK;
    uint32_t value = 0;
    uint32_t digit = 0;
    // Digits win over units: "0x1D" is 29, not one day. Values beyond 32 bits wrap.
    while (*p != '\0' && VlStringCharToDigit(*p, base, &digit) == VL_OK) {
        value = value * base + digit;
        p++;
    }
    *pValue = value;
    if (OnlyBlanks(p)) return VL_OK;
    // A unit suffix, possibly after blanks ("2 KB").
    while (IsBlank(*p)) p++;
    VlLookupValue multiplier = 0;
    // "2 KB" becomes 2 * 1024 = 2048. With an unknown suffix the call fails, but *pValue already
    // holds the plain number.
    if (VlLookupGet(gValueType, p, nullptr, &multiplier, nullptr) != VL_OK) return VL_ERR_BAD_NUMBER;
    *pValue = value * static_cast<uint32_t>(multiplier);
    return VL_OK;
}

int32_t VlStringToU16(const char* text, uint16_t* pValue)
{
    if (pValue == nullptr) return VL_ERR_ARGUMENT;
    uint32_t v = 0;
    const int32_t r = VlStringToU32(text, &v);
    // If the 32-bit conversion fails, *pValue is not touched. A value that is merely too large is
    // stored cut to its low 16 bits, so 65536 leaves 0 with VL_ERR_ARGUMENT.
    if (r != VL_OK) return r;
    *pValue = static_cast<uint16_t>(v);
    return v > UINT16_MAX ? VL_ERR_ARGUMENT : VL_OK;
}

int32_t VlStringToU8(const char* text, uint8_t* pValue)
{
    if (pValue == nullptr) return VL_ERR_ARGUMENT;
    uint16_t v = 0;
    const int32_t r = VlStringToU16(text, &v);
    *pValue = static_cast<uint8_t>(v);
    // Unlike the 16-bit form, the output is written before this check, so it changes on failure
    // too: "300" leaves 44 with VL_ERR_ARGUMENT.
    if (r != VL_OK) return r;
    return v > UINT8_MAX ? VL_ERR_ARGUMENT : VL_OK;
}

int32_t VlStringToS32(const char* text, int32_t* pValue)
{
    if (text == nullptr || pValue == nullptr) return VL_ERR_ARGUMENT;
    *pValue = 0;
    const char* p = text;
    while (IsBlank(*p)) p++;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    uint32_t base = 10;
    bool done = false;
    p = SkipPrefix(p, &base, &done);
    if (done) return VL_OK;
    uint32_t value = 0;  // wraps like the unsigned form
    uint32_t digit = 0;
    // Units are not accepted here. "12.5" and "2 KB" store 12 and 2 and return VL_ERR_BAD_NUMBER.
    while (*p != '\0' && !IsBlank(*p) && *p != '.') {
        if (VlStringCharToDigit(*p, base, &digit) != VL_OK) {
            *pValue = static_cast<int32_t>(negative ? 0u - value : value);
            return VL_ERR_BAD_NUMBER;
        }
        value = value * base + digit;
        p++;
    }
    *pValue = static_cast<int32_t>(negative ? 0u - value : value);
    return OnlyBlanks(p) ? VL_OK : VL_ERR_BAD_NUMBER;
}

int32_t VlStringToU64(const char* text, uint64_t* pValue)
{
    if (text == nullptr || pValue == nullptr) return VL_ERR_ARGUMENT;
    *pValue = 0;
    const char* p = text;
    while (IsBlank(*p)) p++;
    if (*p == '-') return VL_ERR_BAD_NUMBER;
    uint32_t base = 10;
    bool done = false;
    p = SkipPrefix(p, &base, &done);
    if (done) return VL_OK;
    uint64_t value = 0;
    uint32_t digit = 0;
    // A blank or point ends the number and the rest is not looked at: "12.5" gives 12 with VL_OK,
    // while "12KB" fails with 12 stored.
    while (*p != '\0' && !IsBlank(*p) && *p != '.') {
        if (VlStringCharToDigit(*p, base, &digit) != VL_OK) {
            *pValue = value;
            return VL_ERR_BAD_NUMBER;
        }
        value = value * base + digit;
        p++;
    }
    *pValue = value;
    return VL_OK;
}

int32_t VlStringToFloat(const char* text, float* pValue)
{
    if (text == nullptr || pValue == nullptr) return VL_ERR_ARGUMENT;
    const char* end = nullptr;
    const float v = ParseReal<float>(text, &end);
    *pValue = *end == '\0' ? v : 0.0f;
    return VL_OK;
}

int32_t VlStringToDouble(const char* text, double* pValue)
{
    if (text == nullptr || pValue == nullptr) return VL_ERR_ARGUMENT;
    const char* p = text;
    while (IsBlank(*p)) p++;
    // Blanks before the number are skipped, but one after it stops the parser short of the
    // terminator and gives 0.0.
    const char* end = nullptr;
    const double v = ParseReal<double>(p, &end);
    *pValue = *end == '\0' ? v : 0.0;
    return VL_OK;
}

int32_t VlStringToGpsTime(const char* text, AgpsTime* pTime)
{
    if (text == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    constexpr uint32_t kUnitMax = 19;  // capital letters kept; longer runs are cut
    VlTimeZERO(pTime);
    int32_t result = VL_OK;
    const char* p = text;
    // Runs at least once, so empty text adds zero and succeeds. "1W2D" adds 604800 and 86400
    // seconds.
    do {
        while (IsBlank(*p)) p++;
        const char* end = nullptr;
        const double number = ParseReal<double>(p, &end);
        p = end;
        char unit[kUnitMax + 1];
        uint32_t n = 0;
        while (*p >= 'A' && *p <= 'Z') {
            // Surplus letters are dropped but still stepped over, so the next term starts in the
            // right place.
            if (n < kUnitMax) unit[n++] = *p;
            p++;
        }
        unit[n] = '\0';
        double scale = 0.001;  // no unit: milliseconds
        if (n != 0) {
            VlLookupValue v = 0;
            if (VlLookupGet(gValueType, unit, nullptr, &v, nullptr) != VL_OK) {
                // The scale stays at 0.001 and parsing goes on; later good terms do not clear the
                // error.
                result = VL_ERR_NOT_FOUND;
            } else if (v == 2) {
                scale = 0.001;
            } else if (v == 3) {
                scale = 1e-6;
            } else if (v == 4) {
                scale = 1e-9;
            } else {
                scale = static_cast<double>(v);
            }
        }
        VlTimeAdd(pTime, number * scale);
    } while (*p >= '0' && *p <= '9');
    return result;
}

int32_t VlStringGpsTimeToString(uint16_t week, uint32_t seconds, uint32_t nanoseconds, char* buffer)
{
    if (buffer == nullptr) return VL_ERR_ARGUMENT;
    int n = 0;
    buffer[0] = '\0';
    // The longest text, 5 digits and "W", 10 and "SEC", 10 and "NSEC", has 33 characters, so n
    // stays below VL_GPS_TIME_TEXT_MAX and the remaining size cannot go negative.
    if (week != 0) n += std::snprintf(buffer + n, VL_GPS_TIME_TEXT_MAX - n, "%uW", week);
    if (seconds != 0) n += std::snprintf(buffer + n, VL_GPS_TIME_TEXT_MAX - n, "%uSEC", seconds);
    if (nanoseconds != 0) n += std::snprintf(buffer + n, VL_GPS_TIME_TEXT_MAX - n, "%uNSEC", nanoseconds);
    if (n == 0) std::snprintf(buffer, VL_GPS_TIME_TEXT_MAX, "0NSEC");
    return VL_OK;
}
