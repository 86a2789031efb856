// Variant conversion: from text by destination type, and between the integer
// types (low bits kept, sign or zero extension by the source's signedness);
// variant fields in buffers.
#include "engine/runtime/variant.h"

#include <cstring>

#include "engine/runtime/binary_data.h"
#include "engine/runtime/context.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

// Names are tried before number parsing, so a whole text equal to one becomes its number. Numbers
// repeat (0 stands for VLLOG_NONE, VlIdleModePriority and EVlThreadPriorityLowest), so the table
// can't be turned back from number to name. Lookups pass no row count: keep the null row last.
const VlLookupRow gOptionalTextValues[] = {
    {"VLLOG_NONE", 0},
    {"VLLOG_FATAL", 1},
    {"VLLOG_ERROR", 2},
    {"VLLOG_WARNING", 3},
    {"VLLOG_INFO", 4},
    {"VLLOG_DEBUG1", 5},
    {"VLLOG_DEBUG2", 6},
    {"VLLOG_DEBUG3", 7},
    {"VLLOG_DEBUG4", 8},
    {"VLLOG_DEBUG5", 9},
    {"VLLOG_MAX_LEVEL", 10},
    {"VlIdleModePriority", 0},
    {"EVlThreadPriorityLowest", 0},
    {"EVlThreadPriorityVeryLow", 1},
    {"EVlThreadPriorityLow", 2},
    {"EVlThreadPriorityBelowNormal", 3},
    {"EVlThreadPriorityNormal", 4},
    {"EVlThreadPriorityAboveNormal", 5},
    {"EVlThreadPriorityHigh", 6},
    {"EVlThreadPriorityVeryHigh", 7},
    {"EVlThreadPriorityHighest", 8},
    {"EEphemShortTerm", 1},
    {"EEphemLongTerm", 2},
    {"VlIdleModeStandby", 1},
    {nullptr, 0},
};

namespace VlVariantTables {
// Factors for TextToSigned, to seconds for the time words and to bytes for the size words. M is 60
// while MB is 1048576.
const VlLookupRow gValueType[] = {
    {"Y", 31449600},  // 52 weeks, not 365 days
    {"W", 604800},      {"D", 86400},    {"H", 3600},  {"M", 60},    {"S", 1},
    {"GB", 1073741824}, {"MB", 1048576}, {"KB", 1024}, {nullptr, 0},
};
}  // namespace VlVariantTables

namespace {

constexpr uint32_t kUnitWordMax = 7;  // characters; the field holds 8 bytes

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Plain range test: independent of the locale, and valid for negative char values, which isdigit
// doesn't accept.
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A signed decimal integer at *pp (blanks and a sign before it); wraps at
// 32 bits like the C library's scanners do on the phone. false when no digit.
bool ScanInt(const char** pp, uint32_t* pValue)
{
    // Works on a copy: a failed scan leaves both *pp and *pValue untouched, and TextToGpsTime
    // relies on that to keep its zeros.
    const char* p = *pp;
    while (IsBlank(*p)) ++p;
    bool negative = false;
    // Either sign is consumed, but only '-' sets the flag. No blank may follow it: "- 5" fails at
    // the digit test.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!IsDigit(*p)) return false;
    // Unsigned so that wrapping is defined: "4294967297" gives 1 and "-1" gives 0xFFFFFFFF.
    // Scanning stops at the first non-digit and leaves the rest to the caller.
    uint32_t v = 0;
    while (IsDigit(*p)) v = v * 10u + static_cast<uint32_t>(*p++ - '0');
    *pValue = negative ? 0u - v : v;
    *pp = p;
    return true;
}

// Callers rule out a null text first. On false *pValue keeps its old value, so the same text can
// go on to a number parser.
bool LookupName(const char* text, uint32_t* pValue)
{
    VlLookupValue value = 0;
    if (VlLookupGet(gOptionalTextValues, text, nullptr, &value, nullptr) != VL_OK) return false;
    *pValue = static_cast<uint32_t>(value);
    return true;
}

// Signed text with an optional unit word: -2 without a leading number.
int32_t TextToSigned(const char* text, uint32_t* pValue)
{
    if (text == nullptr) return VL_ERR_NOT_SUPPORTED;
    if (LookupName(text, pValue)) return VL_OK;
    const char* p = text;
    uint32_t number = 0;
    if (!ScanInt(&p, &number)) return VL_ERR_NOT_SUPPORTED;
    while (IsBlank(*p)) ++p;
    // Zero-filled, and at most seven characters are copied, so the last byte stays 0 and ends the
    // word.
    char unit[kUnitWordMax + 1] = {};
    // A longer word is cut at seven characters, and whatever follows the word is ignored: "5 M
    // later" reads as 300.
    for (uint32_t n = 0; n < kUnitWordMax && *p != '\0' && !IsBlank(*p); ++n) unit[n] = *p++;
    // An unknown unit is no error, its number just stays unscaled. "-2 H" is 4294967294 * 3600,
    // which wraps to the bits of -7200; "4 GB" wraps to 0.
    uint32_t factor = 1;
    VlLookupValue row = 0;
    if (unit[0] != '\0' && VlLookupGet(VlVariantTables::gValueType, unit, nullptr, &row, nullptr) == VL_OK) {
        factor = static_cast<uint32_t>(row);
    }
    *pValue = number * factor;  // unsigned product: wraps instead of overflowing
    return VL_OK;
}

// Reads "week:seconds.nanoseconds", of which only the week is required. The part behind the dot is
// a whole count, not a decimal fraction: "2000:30.5" means 5 nanoseconds.
int32_t TextToGpsTime(const char* text, AgpsTime* pTime)
{
    if (text == nullptr) return VL_ERR_NOT_SUPPORTED;
    const char* p = text;
    uint32_t week = 0;
    uint32_t seconds = 0;
    uint32_t nanoseconds = 0;
    if (!ScanInt(&p, &week)) return VL_ERR_NOT_SUPPORTED;
    // Fields the text leaves out stay 0.
    if (*p == ':') {
        ++p;
        // The dot counts only after seconds were scanned. "2000:x" still succeeds, with seconds
        // and nanoseconds 0.
        if (ScanInt(&p, &seconds) && *p == '.') {
            ++p;
            ScanInt(&p, &nanoseconds);
        }
    }
    // Keeps the low 16 bits, so week 65537 becomes 1. Seconds aren't held to the length of a week.
    pTime->week = static_cast<uint16_t>(week);
    pTime->seconds = seconds;
    pTime->nanoseconds = nanoseconds;
    return VL_OK;
}

// The destination type picks the parser. Unsigned types try the names and then the text.h parsers,
// which take no unit words from this file; signed types go through TextToSigned.
int32_t FromText(const VlVariant* from, VlVariant* to)
{
    const char* text = from->value.text;
    uint32_t named = 0;
    switch (to->type) {
        case VL_VARIANT_U32:
            // The comma expression stores the value, then returns VL_OK. A null text skips the
            // name lookup and is left to the parser, whose code is returned.
            if (text != nullptr && LookupName(text, &named)) return to->value.u32 = named, VL_OK;
            return VlStringToU32(text, &to->value.u32);
        case VL_VARIANT_U16:
            if (text != nullptr && LookupName(text, &named)) return to->value.u16 = static_cast<uint16_t>(named), VL_OK;
            return VlStringToU16(text, &to->value.u16);
        case VL_VARIANT_U8:
            if (text != nullptr && LookupName(text, &named)) return to->value.u8 = static_cast<uint8_t>(named), VL_OK;
            return VlStringToU8(text, &to->value.u8);
        case VL_VARIANT_U64:
            if (text != nullptr && LookupName(text, &named)) return to->value.u64 = named, VL_OK;
            return VlStringToU64(text, &to->value.u64);
        case VL_VARIANT_S32:
        case VL_VARIANT_S16:
        case VL_VARIANT_S8: {
            // Scanned into a local, so a failure leaves the destination alone. The narrower types
            // keep the low bits: "300" into S8 gives 44, "40000" into S16 gives -25536.
            uint32_t bits = 0;
            const int32_t result = TextToSigned(text, &bits);
            if (result != VL_OK) return result;
            if (to->type == VL_VARIANT_S32) to->value.s32 = static_cast<int32_t>(bits);
            if (to->type == VL_VARIANT_S16) to->value.s16 = static_cast<int16_t>(bits);
            if (to->type == VL_VARIANT_S8) to->value.s8 = static_cast<int8_t>(bits);
            return VL_OK;
        }
        case VL_VARIANT_FLOAT:
            if (text == nullptr) return VL_ERR_NOT_SUPPORTED;
            VlStringToFloat(text, &to->value.f32);
            return VL_OK;
        case VL_VARIANT_DOUBLE:
            if (text == nullptr) return VL_ERR_NOT_SUPPORTED;
            VlStringToDouble(text, &to->value.f64);
            return VL_OK;
        // Only these four words are accepted; a number such as "1" is refused and the destination
        // stays as it was.
        case VL_VARIANT_BOOL:
            if (text == nullptr) return VL_ERR_NOT_SUPPORTED;
            if (VlStringEqual(text, "TRUE", 0) == VL_STRING_EQUAL || VlStringEqual(text, "ON", 0) == VL_STRING_EQUAL) {
                return to->value.boolean = 1, VL_OK;
            }
            if (VlStringEqual(text, "FALSE", 0) == VL_STRING_EQUAL ||
                VlStringEqual(text, "OFF", 0) == VL_STRING_EQUAL) {
                return to->value.boolean = 0, VL_OK;
            }
            return VL_ERR_NOT_SUPPORTED;
        case VL_VARIANT_GPS_TIME:
            return TextToGpsTime(text, &to->value.time);
        case VL_VARIANT_CONTEXT:
            // An unregistered name leaves a null context and still succeeds.
            to->value.context = nullptr;
            if (text != nullptr) VlContextGet(text, &to->value.context);
            return VL_OK;
        // Copies the pointer, not the characters: both variants then depend on the same storage
        // staying alive.
        case VL_VARIANT_TEXT:
            *to = *from;
            return VL_OK;
        default:
            return VL_ERR_NOT_SUPPORTED;
    }
}

// Relies on the enum order, U32 (1) through S8 (6). U64 is 13 and falls outside, so it can't be a
// conversion source.
bool IsInteger(uint32_t type)
{
    return type >= VL_VARIANT_U32 && type <= VL_VARIANT_S8;
}
// Relies on S32, S16 and S8 being neighbours (4 to 6) in the enum.
bool IsSigned(uint32_t type)
{
    return type >= VL_VARIANT_S32 && type <= VL_VARIANT_S8;
}

int32_t FromInteger(const VlVariant* from, VlVariant* to)
{
    // Wide enough to hold each of the six source types exactly, with its sign.
    int64_t v = 0;
    switch (from->type) {
        case VL_VARIANT_U32:
            v = from->value.u32;
            break;
        case VL_VARIANT_U16:
            v = from->value.u16;
            break;
        case VL_VARIANT_U8:
            v = from->value.u8;
            break;
        case VL_VARIANT_S32:
            v = from->value.s32;
            break;
        case VL_VARIANT_S16:
            v = from->value.s16;
            break;
        // Only S8 is left here, because VlVariantConvert checks IsInteger before calling.
        default:
            v = from->value.s8;
            break;
    }
    // The sign extension is now in the bits: S8 -1 is 0xFFFFFFFF and U8 255 is 0x000000FF. Into
    // U16 they become 65535 and 255.
    const uint32_t bits = static_cast<uint32_t>(v);
    switch (to->type) {
        case VL_VARIANT_U32:
            to->value.u32 = bits;
            return VL_OK;
        case VL_VARIANT_S32:
            to->value.s32 = static_cast<int32_t>(bits);
            return VL_OK;
        case VL_VARIANT_U16:
            to->value.u16 = static_cast<uint16_t>(bits);
            return VL_OK;
        case VL_VARIANT_S16:
            to->value.s16 = static_cast<int16_t>(bits);
            return VL_OK;
        case VL_VARIANT_U8:
            to->value.u8 = static_cast<uint8_t>(bits);
            return VL_OK;
        case VL_VARIANT_S8:
            to->value.s8 = static_cast<int8_t>(bits);
            return VL_OK;
        case VL_VARIANT_BOOL:
            to->value.boolean = static_cast<uint8_t>(bits);
            return VL_OK;  // 256 is false
        // Signedness comes from the source, since the bits alone can't tell: S32 -1 must become
        // -1.0, not 4294967295. Beyond 24 significant bits a float rounds, so 16777217 becomes
        // 16777216.
        case VL_VARIANT_FLOAT:
            to->value.f32 =
                IsSigned(from->type) ? static_cast<float>(static_cast<int32_t>(bits)) : static_cast<float>(bits);
            return VL_OK;
        case VL_VARIANT_DOUBLE:
            to->value.f64 =
                IsSigned(from->type) ? static_cast<double>(static_cast<int32_t>(bits)) : static_cast<double>(bits);
            return VL_OK;
        // U64 ends here too: text converts to it, an integer doesn't.
        default:
            return VL_ERR_NOT_SUPPORTED;
    }
}

}  // namespace

int32_t VlVariantConvert(const VlVariant* from, VlVariant* to)
{
    if (from == nullptr || to == nullptr) return VL_ERR_ARGUMENT;
    if (from->type == VL_VARIANT_TEXT) return FromText(from, to);
    if (IsInteger(from->type)) return FromInteger(from, to);
    // Other sources are refused even when both types are equal, such as bool to bool.
    return VL_ERR_NOT_SUPPORTED;
}

// ---- Variant fields in buffers ----

namespace {

constexpr uint32_t kTypeSize = 4;
constexpr uint32_t kNumberTextSize = 32;  // "%.17g" of any double fits

// Width of an integer field; 0 for the types that are not stored as one.
uint32_t IntegerWidth(uint32_t type)
{
    switch (type) {
        case VL_VARIANT_U32:
        case VL_VARIANT_S32:
            return 4;
        case VL_VARIANT_U16:
        case VL_VARIANT_S16:
            return 2;
        case VL_VARIANT_U8:
        case VL_VARIANT_S8:
            return 1;
        default:
            return 0;
    }
}

bool IsTextField(uint32_t type)
{
    return type == VL_VARIANT_TEXT || type == VL_VARIANT_FLOAT || type == VL_VARIANT_DOUBLE || type == VL_VARIANT_BOOL;
}

// Leaves the cursor past the end, where Left gives 0. Later variant reads and writes with the same
// cursor then fail as well, so one bad field stops the sequence.
int32_t Refuse(uint32_t* pCursor, int32_t code)
{
    *pCursor = VL_BUF_CURSOR_OVERRUN;
    return code;
}

// Bytes left behind the cursor (0 once it has overrun).
uint32_t Left(uint32_t size, uint32_t cursor)
{
    // Without the test the unsigned difference would wrap: size 10 with cursor 12 would seem to
    // leave 4294967294 bytes.
    return cursor <= size ? size - cursor : 0;
}

}  // namespace

// Works in two steps: first the value's text form and the whole field size, then the writes, so a
// refused field leaves no partial bytes.
int32_t BufWriteVariant(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const VlVariant* pValue)
{
    if (pBuf == nullptr || pCursor == nullptr || pValue == nullptr) return VL_ERR_ARGUMENT;
    const uint32_t type = pValue->type;
    const uint32_t width = IntegerWidth(type);
    const char* text = nullptr;
    // Declared outside the branches because text may point into it until the memcpy below.
    char number[kNumberTextSize];
    if (type == VL_VARIANT_TEXT) {
        // A null text is written as an empty one and reads back as "", not as null.
        text = pValue->value.text != nullptr ? pValue->value.text : "";
    } else if (type == VL_VARIANT_FLOAT) {
        // Nine significant digits bring a float back exactly; a double needs 17.
        VlStringFormat(number, sizeof number, "%.9g", static_cast<double>(pValue->value.f32));
        text = number;
    } else if (type == VL_VARIANT_DOUBLE) {
        VlStringFormat(number, sizeof number, "%.17g", pValue->value.f64);
        text = number;
    } else if (type == VL_VARIANT_BOOL) {
        text = pValue->value.boolean != 0 ? "TRUE" : "FALSE";
    } else if (width == 0 && type != VL_VARIANT_GPS_TIME) {
        return Refuse(pCursor, VL_ERR_NOT_SUPPORTED);
    }
    uint64_t need = kTypeSize;
    uint32_t length = 0;
    if (text != nullptr) {
        while (text[length] != '\0' && length < INT32_MAX) ++length;
        // Length word, characters and closing zero: "TRUE" takes 4 + 4 + 4 + 1 = 13 bytes with its
        // type. The stored length leaves out the zero.
        need += 4ull + length + 1;
    } else {
        need += type == VL_VARIANT_GPS_TIME ? VL_BUF_AGPS_TIME_SIZE : width;
    }
    // The second limit keeps the returned size positive as an int32_t, since negative results are
    // error codes.
    if (need > Left(size, *pCursor) || need > INT32_MAX) return Refuse(pCursor, VL_ERR_RANGE);

    BufWriteLong(pBuf, size, pCursor, type);
    if (text != nullptr) {
        BufWriteLong(pBuf, size, pCursor, length);
        memcpy(pBuf + *pCursor, text, length);
        *pCursor += length;
        BufWriteByte(pBuf, size, pCursor, 0);
    } else if (type == VL_VARIANT_GPS_TIME) {
        BufWriteAgpsTime(pBuf, size, pCursor, &pValue->value.time);
    } else if (width == 4) {
        // Signed values go out through the unsigned union member of the same width. The bits are
        // the same, and the type word preserves the signedness: S16 -2 is stored as 0xFFFE.
        BufWriteLong(pBuf, size, pCursor, pValue->value.u32);
    } else if (width == 2) {
        BufWriteWord(pBuf, size, pCursor, pValue->value.u16);
    } else {
        BufWriteByte(pBuf, size, pCursor, pValue->value.u8);
    }
    return static_cast<int32_t>(need);
}

// Reads into a local variant and a local cursor and publishes both only at the end, so a refusal
// never leaves a half-filled value.
int32_t BufReadVariant(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, VlVariant* pValue)
{
    if (pBuf == nullptr || pCursor == nullptr || pValue == nullptr) return VL_ERR_ARGUMENT;
    const uint32_t start = *pCursor;
    if (Left(size, start) < kTypeSize) return Refuse(pCursor, VL_ERR_RANGE);
    uint32_t cursor = start;
    const uint32_t type = BufReadLong(pBuf, size, &cursor);
    const uint32_t width = IntegerWidth(type);
    VlVariant read;
    // Clears the union bytes a narrow value doesn't cover, and presets boolean to 0, which is why
    // "FALSE" needs no store below.
    memset(&read, 0, sizeof read);
    read.type = type;
    if (IsTextField(type)) {
        const char* text = nullptr;
        uint32_t length = 0;
        const int32_t got = BufReadString(pBuf + cursor, Left(size, cursor), &text, &length);
        if (got < 0) return Refuse(pCursor, got);
        cursor += static_cast<uint32_t>(got);
        // The closing zero isn't part of the bytes counted in got. It has to be confirmed before
        // the number parsers and strcmp run, as they look for the end of the text.
        if (Left(size, cursor) < 1) return Refuse(pCursor, VL_ERR_RANGE);
        // The zero behind the characters, and none among them: the text is what was written.
        if (pBuf[cursor] != 0 || memchr(text, 0, length) != nullptr) return Refuse(pCursor, VL_ERR_NOT_SUPPORTED);
        cursor += 1;
        if (type == VL_VARIANT_TEXT) {
            read.value.text = text;
        } else if (type == VL_VARIANT_FLOAT) {
            VlStringToFloat(text, &read.value.f32);
        } else if (type == VL_VARIANT_DOUBLE) {
            // The exact words only: "ON", which text conversion accepts, is refused here.
            VlStringToDouble(text, &read.value.f64);
        } else if (strcmp(text, "TRUE") == 0) {
            read.value.boolean = 1;
        } else if (strcmp(text, "FALSE") != 0) {
            return Refuse(pCursor, VL_ERR_NOT_SUPPORTED);
        }
    } else if (type == VL_VARIANT_GPS_TIME) {
        if (Left(size, cursor) < VL_BUF_AGPS_TIME_SIZE) return Refuse(pCursor, VL_ERR_RANGE);
        BufReadAgpsTime(pBuf, size, &cursor, &read.value.time);
    } else if (width != 0) {
        if (Left(size, cursor) < width) return Refuse(pCursor, VL_ERR_RANGE);
        if (width == 4) {
            read.value.u32 = BufReadLong(pBuf, size, &cursor);
        } else if (width == 2) {
            read.value.u16 = BufReadWord(pBuf, size, &cursor);
        } else {
            read.value.u8 = BufReadByte(pBuf, size, &cursor);
        }
    } else {
        // The size of an unknown type can't be told, so the field can't be skipped either.
        return Refuse(pCursor, VL_ERR_NOT_SUPPORTED);
    }
    *pValue = read;
    *pCursor = cursor;
    // Type word included: a U8 field returns 5, a GPS time 14.
    return static_cast<int32_t>(cursor - start);
}
