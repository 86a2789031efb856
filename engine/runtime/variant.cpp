// Variant conversion: from text by destination type, and between the integer
// types (low bits kept, sign or zero extension by the source's signedness).
#include "engine/runtime/variant.h"

#include "engine/runtime/context.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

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
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A signed decimal integer at *pp (blanks and a sign before it); wraps at
// 32 bits like the C library's scanners do on the phone. false when no digit.
bool ScanInt(const char** pp, uint32_t* pValue)
{
    const char* p = *pp;
    while (IsBlank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!IsDigit(*p)) return false;
    uint32_t v = 0;
    while (IsDigit(*p)) v = v * 10u + static_cast<uint32_t>(*p++ - '0');
    *pValue = negative ? 0u - v : v;
    *pp = p;
    return true;
}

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
    char unit[kUnitWordMax + 1] = {};
    for (uint32_t n = 0; n < kUnitWordMax && *p != '\0' && !IsBlank(*p); ++n) unit[n] = *p++;
    uint32_t factor = 1;
    VlLookupValue row = 0;
    if (unit[0] != '\0' && VlLookupGet(VlVariantTables::gValueType, unit, nullptr, &row, nullptr) == VL_OK) {
        factor = static_cast<uint32_t>(row);
    }
    *pValue = number * factor;  // unsigned product: wraps instead of overflowing
    return VL_OK;
}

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
        if (ScanInt(&p, &seconds) && *p == '.') {
            ++p;
            ScanInt(&p, &nanoseconds);
        }
    }
    pTime->week = static_cast<uint16_t>(week);
    pTime->seconds = seconds;
    pTime->nanoseconds = nanoseconds;
    return VL_OK;
}

int32_t FromText(const VlVariant* from, VlVariant* to)
{
    const char* text = from->value.text;
    uint32_t named = 0;
    switch (to->type) {
        case VL_VARIANT_U32:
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
        case VL_VARIANT_TEXT:
            *to = *from;
            return VL_OK;
        default:
            return VL_ERR_NOT_SUPPORTED;
    }
}

bool IsInteger(uint32_t type)
{
    return type >= VL_VARIANT_U32 && type <= VL_VARIANT_S8;
}
bool IsSigned(uint32_t type)
{
    return type >= VL_VARIANT_S32 && type <= VL_VARIANT_S8;
}

int32_t FromInteger(const VlVariant* from, VlVariant* to)
{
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
        default:
            v = from->value.s8;
            break;
    }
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
        case VL_VARIANT_FLOAT:
            to->value.f32 =
                IsSigned(from->type) ? static_cast<float>(static_cast<int32_t>(bits)) : static_cast<float>(bits);
            return VL_OK;
        case VL_VARIANT_DOUBLE:
            to->value.f64 =
                IsSigned(from->type) ? static_cast<double>(static_cast<int32_t>(bits)) : static_cast<double>(bits);
            return VL_OK;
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
    return VL_ERR_NOT_SUPPORTED;
}
