// VlVariant, the typed value of a property, and VlVariantConvert, which turns
// a text (or an integer) into the type a property row declares. Knows nothing
// of the engine's tree beyond the symbolic number names configuration texts may
// use; also the variant field form of buffers. Uses text.h (number parsers),
// lookup.h, context.h and binary_data.h (buffer cursor codec). Never allocates
// and never owns the text a variant points to.
#pragma once

#include <cstdint>

#include "engine/runtime/gps_time.h"
#include "engine/runtime/lookup.h"

enum VlVariantType : uint32_t {
    VL_VARIANT_TEXT = 0,
    VL_VARIANT_U32 = 1,
    VL_VARIANT_U16 = 2,
    VL_VARIANT_U8 = 3,
    VL_VARIANT_S32 = 4,
    VL_VARIANT_S16 = 5,
    VL_VARIANT_S8 = 6,
    VL_VARIANT_FLOAT = 7,
    VL_VARIANT_DOUBLE = 8,
    VL_VARIANT_BOOL = 9,
    VL_VARIANT_TABLE = 10,
    VL_VARIANT_GPS_TIME = 11,
    VL_VARIANT_CONTEXT = 12,
    VL_VARIANT_U64 = 13,
};

struct VlVariant {
    uint32_t type;  // VlVariantType
    union {
        const char* text;  // not owned: points into the producer's storage
        uint32_t u32;
        uint16_t u16;
        uint8_t u8;
        int32_t s32;
        int16_t s16;
        int8_t s8;
        float f32;
        double f64;
        uint8_t boolean;  // 1 true, 0 false
        AgpsTime time;    // extends past eight bytes; the record is sized for it
        void* context;    // a registered context
        uint64_t u64;
    } value;
};

// Symbolic number names of configuration texts (log levels, thread
// priorities, ephemeris kinds, idle modes), exact and case-sensitive.
extern const VlLookupRow gOptionalTextValues[];

namespace VlVariantTables {
// Unit words of signed conversions (Y is 52 weeks). Not the namesake table of
// text.h, which has four more rows.
extern const VlLookupRow gValueType[];
}  // namespace VlVariantTables

// The caller sets to->type first. 0 done; -1 null argument; -2 pair not
// convertible or text unfit for the type; unsigned parse failures pass the
// parser's code on.
int32_t VlVariantConvert(const VlVariant* from, VlVariant* to);

// Variant fields in a buffer (the buffer cursor codec of binary_data.h): a
// u32 little-endian type, then the value. Integers of 32, 16 and 8 bits
// little-endian in their width; a GPS time in BufWriteAgpsTime's 10 bytes;
// text, float and double (as "%.9g" / "%.17g") and bool ("TRUE" / "FALSE")
// as a u32 length, the characters and a zero byte behind them. Other types
// (table, context, 64 bits) have no field form.
// Results: the bytes moved; -1 null argument; -2 no field form, or (reading)
// a text that does not end in its zero or a bool other than the two words;
// -8 when the field would pass size. On -2 and -8 nothing is stored and the
// cursor becomes VL_BUF_CURSOR_OVERRUN. A text read points into the buffer.
int32_t BufWriteVariant(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const VlVariant* pValue);
int32_t BufReadVariant(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, VlVariant* pValue);
